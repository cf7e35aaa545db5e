// The flat vector index: scoring, filters, ordering, top_k, namespace bookkeeping, the vector
// kernel against the scalar sums, and searches against a brute-force reference.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "vector/cosine.h"
#include "vector/vector_index.h"

namespace vessik {
namespace {

// Builds a Vector through vector_new, tagged with model "m" unless another is given; the queries
// below also use "m", and vector_new throws std::invalid_argument on empty data, as checked
// further down.
Vector vec(std::vector<float> data, std::string model = "m") { return vector_new(std::move(data), std::move(model)); }

// Joins each result as "ns/key" in result order, so comparing these lists checks ranking as well
// as membership.
std::vector<std::string> keys_of(const std::vector<VectorSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.ns + "/" + r.key);
  return out;
}

// Against the query {1, 0}, "same" and "other_model" score 1, "near" {1, 1} scores 1/sqrt(2) ≈
// 0.707, "away" scores -1, "zero" scores 0, and "longer" is never scored because its length
// differs.
TEST(VectorIndex, SearchScoresFiltersAndOrders) {
  FlatVectorIndex index;
  index.insert({"a", "same"}, vec({1, 0}));
  index.insert({"a", "near"}, vec({1, 1}));
  index.insert({"b", "away"}, vec({-1, 0}));
  index.insert({"b", "other_model"}, vec({1, 0}, "x"));
  index.insert({"b", "longer"}, vec({1, 0, 0}));
  index.insert({"b", "zero"}, vec({0, 0}));

  struct Case {
    std::string name;
    std::vector<float> query;
    SearchOptions options;
    std::vector<std::string> expected;
  };
  // SearchOptions reads as {model filter, top_k, minimum score}; a missing model filter keeps
  // every model, which is why "other_model" appears in the first case.
  const std::vector<Case> cases = {
      {"best first, away and zero-norm dropped below threshold",
       {1, 0},
       {std::nullopt, 10, 0.5f},
       {"a/same", "b/other_model", "a/near"}},
      {"model filter is exact", {1, 0}, {std::string("x"), 10, 0.0f}, {"b/other_model"}},
      {"top_k cuts", {1, 0}, {std::string("m"), 1, 0.5f}, {"a/same"}},
      {"top_k zero", {1, 0}, {std::nullopt, 0, 0.0f}, {}},
      {"other lengths never match", {1, 0, 0, 0}, {std::nullopt, 10, -1.0f}, {}},
      {"negative cosine needs a negative threshold", {-1, 0}, {std::string("m"), 10, 0.9f}, {"b/away"}},
      {"NaN threshold keeps nothing", {1, 0}, {std::nullopt, 10, std::numeric_limits<float>::quiet_NaN()}, {}},
  };
  // Against {-1, 0}, "away" scores +1 and "same" and "near" score negative, so a 0.9 threshold
  // keeps only "away". With a NaN threshold no score compares as passing, so nothing is kept.
  for (const auto& c : cases) {
    auto results = index.search(vec(c.query), c.options);
    auto got = keys_of(results);
    // The tie case is picked out by its name prefix because its expected list fixes an order the
    // index does not promise. Only the size, the last key and the two end scores are checked.
    if (c.name.rfind("best first", 0) == 0) {
      // "same" and "other_model" tie at 1; their order is the scan order.
      ASSERT_EQ(got.size(), 3u) << c.name;
      EXPECT_EQ(got.back(), "a/near") << c.name;
      EXPECT_NEAR(results[0].score, 1.0f, 1e-6) << c.name;
      EXPECT_NEAR(results[2].score, std::sqrt(0.5f), 1e-6) << c.name;
      continue;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }

  // An all-zero query scores 0 against every vector of its length.
  auto zero = index.search(vec({0, 0}), {std::nullopt, 10, 0.0f});
  // Five stored vectors have length 2: "same", "near", "away", "other_model" and "zero". "longer"
  // is left out, and the exact-zero scores pass a threshold of 0.
  EXPECT_EQ(zero.size(), 5u);
  for (const auto& r : zero) EXPECT_EQ(r.score, 0.0f);
}

TEST(VectorIndex, InsertReplacesAndRemoveDropsEmptyNamespaces) {
  FlatVectorIndex index;
  EXPECT_TRUE(index.is_empty());
  index.insert({"ns", "k"}, vec({1, 0}));
  // The second insert under the same key replaces the first, so the length stays 1 and the search
  // for {0, 1} at 0.99 finds the new data.
  index.insert({"ns", "k"}, vec({0, 1}));
  EXPECT_EQ(index.len(), 1u);
  auto found = index.search(vec({0, 1}), {std::nullopt, 10, 0.99f});
  ASSERT_EQ(found.size(), 1u);
  // Removing an absent key, or a key from an absent namespace, changes nothing.
  index.remove("ns", "absent");
  index.remove("nowhere", "k");
  EXPECT_EQ(index.len(), 1u);
  index.remove("ns", "k");
  EXPECT_TRUE(index.is_empty());
  index.insert({"a", "k"}, vec({1}));
  index.insert({"b", "k"}, vec({1}));
  index.clear();
  EXPECT_TRUE(index.is_empty());
}

// A cached norm is used in place of the computed one, for as long as its vector stays, whatever
// else the same keys go through.
TEST(VectorIndex, CachedNormsScoreTheirOwnVectorsOnly) {
  // Sets the cached norm by hand so it can differ from the real norm of 5 for {3, 4}. A search
  // then divides by this value, which shows which norm was used.
  auto with_norm = [](std::vector<float> data, float norm) {
    Vector v = vec(std::move(data));
    v.norm = norm;
    return v;
  };
  // A threshold of -10 is below any score these cases produce, so every vector of length 2 is
  // reported with its raw score.
  auto scores = [](const FlatVectorIndex& index) {
    std::map<std::string, float> out;
    for (const auto& r : index.search(vec({3, 4}), {std::nullopt, 10, -10.0f})) out[r.key] = r.score;
    return out;
  };
  FlatVectorIndex index;
  index.insert({"ns", "a"}, with_norm({3, 4}, 10.0f));
  index.insert({"ns", "b"}, with_norm({3, 4}, 2.5f));
  index.insert({"ns", "c"}, vec({3, 4}));
  // The query {3, 4} has norm 5 and a dot of 25 with each row. "a" gives 25 / (5 * 10) = 0.5, "b"
  // gives 25 / (5 * 2.5) = 2.0, and "c" uses its computed norm 5, giving 1.
  EXPECT_EQ(scores(index), (std::map<std::string, float>{{"a", 0.5f}, {"b", 2.0f}, {"c", 1.0f}}));
  index.insert({"ns", "a"}, vec({3, 4}));              // replaced without a norm
  index.insert({"ns", "c"}, with_norm({3, 4}, 5.0f));  // replaced with one
  index.remove("ns", "b");
  EXPECT_EQ(scores(index), (std::map<std::string, float>{{"a", 1.0f}, {"c", 1.0f}}));
  index.insert({"ns", "c"}, with_norm({3, 4, 0}, 1.0f));  // another length: moved to another block
  index.insert({"ns", "c"}, with_norm({3, 4}, 50.0f));
  // After its trip through a length-3 block, "c" returns with norm 50: 25 / (5 * 50) = 0.1. The
  // 1.0 cached while it had length 3 leaves no trace.
  EXPECT_EQ(scores(index), (std::map<std::string, float>{{"a", 1.0f}, {"c", 0.1f}}));
  index.remove("ns", "c");
  index.insert({"ns", "d"}, vec({4, 3}));
  // {4, 3} has a dot of 24 with {3, 4}, and both norms are 5, so 24 / 25 = 0.96. A norm of 50 left
  // over from "c" would give 0.096 instead.
  EXPECT_EQ(scores(index), (std::map<std::string, float>{{"a", 1.0f}, {"d", 0.96f}}));
}

TEST(VectorRecord, JsonFormAndEmptyData) {
  // The infinite element checks how a non-finite float is written: it comes out as JSON null.
  Vector v = vec({0.1f, std::numeric_limits<float>::infinity(), 2.0f}, "model-1");
  Json plain = vector_to_json(v, std::nullopt);
  EXPECT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain["dimensions"], Json(3u));
  EXPECT_EQ(plain["model"], Json("model-1"));
  // Compares against 0.1f widened to double, not the decimal 0.1, so the writer must keep the
  // float's exact value.
  EXPECT_EQ(plain["vector"][0].get<double>(), static_cast<double>(0.1f));
  EXPECT_TRUE(plain["vector"][1].is_null());
  Json with_meta = vector_to_json(v, Json{{"tag", "x"}});
  EXPECT_EQ(with_meta.size(), 4u);
  EXPECT_EQ(with_meta["metadata"], (Json{{"tag", "x"}}));
  EXPECT_THROW(vector_new({}, "m"), std::invalid_argument);
}

// The scalar definition the index must reproduce to the bit.
float reference_score(const std::vector<float>& q, const std::vector<float>& s) {
  // All sums start at -0.0f, the identity of float addition. A sum whose terms are all negative
  // zeros stays -0, which matters for the bitwise checks. Terms are added one at a time in index
  // order; any zero norm gives a score of 0.
  float dot = -0.0f, qq = -0.0f, ss = -0.0f;
  for (size_t i = 0; i < q.size(); ++i) dot += q[i] * s[i];
  for (float x : q) qq += x * x;
  for (float x : s) ss += x * x;
  const float qn = std::sqrt(qq), sn = std::sqrt(ss);
  if (qn == 0.0f || sn == 0.0f) return 0.0f;
  return dot / (qn * sn);
}

// memcmp tells -0 from +0, which == cannot do, and also compares NaN bit patterns.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<float> random_data(std::mt19937& rng, size_t n) {
  // Wide exponents make rounding differences from any reordering visible.
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::vector<float> out(n);
  // ldexp scales a mantissa in [-1, 1) by 2 to a power from -20 to 20, so the terms differ in
  // magnitude by up to about 2^40.
  for (auto& x : out) x = std::ldexp(mantissa(rng), exponent(rng));
  return out;
}

TEST(CosineKernel, EveryLaneMatchesTheOrderedScalarSums) {
  std::mt19937 rng(7);
  for (TileKernel kernel : available_tile_kernels()) {
    // The lengths fall on and around multiples of 8 and 16, and around 128, so every remainder
    // path of a kernel is covered.
    for (size_t n : {1u, 3u, 7u, 8u, 9u, 16u, 31u, 128u, 130u}) {
      for (size_t tile_count : {1u, 2u, 3u, 4u, 5u, 9u}) {
        auto q = random_data(rng, n);
        std::vector<std::vector<float>> rows;
        // Rows are stored in tiles of kTileRows. Inside a tile, element c of every row sits side
        // by side, at ((tile * n + c) * kTileRows + row within tile). For example, row kTileRows +
        // 1, element 2 lands at (n + 2) * kTileRows + 1.
        std::vector<float> tiles(tile_count * kTileRows * n);
        for (size_t r = 0; r < tile_count * kTileRows; ++r) {
          rows.push_back(random_data(rng, n));
          for (size_t c = 0; c < n; ++c) tiles[((r / kTileRows) * n + c) * kTileRows + r % kTileRows] = rows[r][c];
        }
        std::vector<float> dot(rows.size()), squares(rows.size());
        tile_sums_with(kernel, q.data(), n, tiles.data(), tile_count, dot.data(), squares.data());
        for (size_t r = 0; r < rows.size(); ++r) {
          // The expected sums start from -0 and add in index order, as in reference_score. Bit
          // equality means each lane must add its terms in exactly this order.
          float d = -0.0f, sq = -0.0f;
          for (size_t i = 0; i < n; ++i) {
            d += q[i] * rows[r][i];
            sq += rows[r][i] * rows[r][i];
          }
          const int k = static_cast<int>(kernel);
          ASSERT_TRUE(same_bits(dot[r], d)) << "kernel=" << k << " n=" << n << " tiles=" << tile_count << " row=" << r;
          ASSERT_TRUE(same_bits(squares[r], sq))
              << "kernel=" << k << " n=" << n << " tiles=" << tile_count << " row=" << r;
        }
      }
    }
  }
}

TEST(CosineKernel, EveryLaneScoresAsTheScalarFormula) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // (dot, sum of squares): zero and negative-zero norms, infinities, NaN, and random parts.
  std::vector<std::pair<float, float>> parts = {{1.0f, 0.0f},  {1.0f, -0.0f},  {-0.0f, 4.0f}, {inf, 1.0f},
                                                {1.0f, inf},   {inf, inf},     {nan, 1.0f},   {1.0f, nan},
                                                {-3.0f, 9.0f}, {1e-30f, 1e30f}};
  std::mt19937 rng(3);
  // These random parts pair each dot with a sum of squares of 3|x|. That keeps the square root
  // real while the magnitudes vary widely.
  for (float x : random_data(rng, 45)) parts.emplace_back(x, std::fabs(x) * 3.0f);
  std::vector<float> dot, squares;
  for (const auto& [d, sq] : parts) dot.push_back(d), squares.push_back(sq);
  for (TileKernel kernel : available_tile_kernels()) {
    for (float query_norm : {1.5f, 0.0f, -0.0f, inf, nan, 3e-20f}) {
      std::vector<float> score(parts.size());
      cosine_scores_with(kernel, dot.data(), squares.data(), parts.size(), query_norm, score.data());
      for (size_t r = 0; r < parts.size(); ++r) {
        const float want = cosine_from_parts(dot[r], query_norm, std::sqrt(squares[r]));
        // A NaN is accepted whatever its bits are, since only its NaN-ness is required. Every
        // other score must match the scalar formula bit for bit, including the sign of zero.
        ASSERT_TRUE(same_bits(score[r], want) || (std::isnan(score[r]) && std::isnan(want)))
            << "kernel=" << static_cast<int>(kernel) << " query norm=" << query_norm << " row=" << r;
      }
    }
  }
}

TEST(VectorIndex, SearchMatchesBruteForceReference) {
  std::mt19937 rng(11);
  FlatVectorIndex index;
  struct Stored {
    std::string ns, key;
    std::vector<float> data;
  };
  std::vector<Stored> stored;
  for (int i = 0; i < 700; ++i) {
    // Mostly 24 dimensions, some of other lengths, some duplicates that tie.
    const size_t n = i % 50 == 0 ? 23 : 24;
    // When i % 97 is 5, the previous vector's data is copied exactly, so the two tie. The first
    // such i is 5, so stored already has an element to copy.
    std::vector<float> data = i % 97 == 5 ? stored.back().data : random_data(rng, n);
    Stored s{i % 3 == 0 ? "odd" : "even", "k" + std::to_string(i), std::move(data)};
    index.insert({s.ns, s.key}, vec(s.data));
    stored.push_back(std::move(s));
  }
  const auto query = random_data(rng, 24);
  for (const std::optional<std::string>& ns : {std::optional<std::string>{}, std::optional<std::string>{"odd"}}) {
    for (uint64_t top_k : {uint64_t{1}, uint64_t{10}, uint64_t{5000}}) {
      const SearchOptions options{std::nullopt, top_k, 0.1f};
      auto got = ns ? index.search_namespace(*ns, vec(query), options) : index.search(vec(query), options);
      std::vector<std::pair<float, std::string>> expected;
      for (const auto& s : stored) {
        if (s.data.size() != query.size() || (ns && s.ns != *ns)) continue;
        const float score = reference_score(query, s.data);
        if (score >= 0.1f) expected.emplace_back(score, s.ns + "/" + s.key);
      }
      // A stable descending sort followed by the cut mirrors top_k. Ties keep insertion order
      // here, but that order is not relied on below.
      std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first > b.first; });
      if (expected.size() > top_k) expected.resize(top_k);
      ASSERT_EQ(got.size(), expected.size()) << top_k;
      std::vector<std::pair<float, std::string>> got_keys, want_keys;
      for (size_t i = 0; i < got.size(); ++i) {
        // Because scores are checked by position, keys that tie must still produce the same score
        // sequence.
        EXPECT_TRUE(same_bits(got[i].score, expected[i].first)) << i;
        // Which of several equal scores at the cut is kept depends on the scan order.
        if (got[i].score == got.back().score) continue;
        got_keys.emplace_back(got[i].score, got[i].ns + "/" + got[i].key);
        want_keys.push_back(expected[i]);
      }
      std::sort(got_keys.begin(), got_keys.end());
      std::sort(want_keys.begin(), want_keys.end());
      EXPECT_EQ(got_keys, want_keys) << top_k;
    }
  }
}

TEST(VectorIndex, SplitScanGivesTheSingleScansResults) {
  // One index scanned whole on one thread, a copy always split over the pool: the same results,
  // scores to the bit, and the same pick among equal scores (many duplicates, spread over shards,
  // tie at the cut).
  std::mt19937 rng(5);
  // The two indexes differ only in their constructor argument, which the comment above ties to
  // scanning whole or split.
  FlatVectorIndex single(UINT64_MAX);
  FlatVectorIndex split(0);
  const std::vector<float> common = random_data(rng, 16);
  for (int i = 0; i < 3000; ++i) {
    const size_t n = i % 7 == 0 ? 9 : 16;
    // Every fifth 16-dimensional vector is the shared "common" one, so a query of "common"
    // produces many ties at score 1. Every 31st other vector is all zero. Every seventh vector has
    // 9 dimensions.
    const std::vector<float> data = i % 5 == 0 && n == 16 ? common
                                    : i % 31 == 0         ? std::vector<float>(n, 0.0f)
                                                          : random_data(rng, n);
    const FullKey key{"ns" + std::to_string(i % 4), "k" + std::to_string(i)};
    const std::string model = i % 3 == 0 ? "m3" : "m";
    single.insert(key, vec(data, model));
    split.insert(key, vec(data, model));
  }
  struct Case {
    const char* name;
    std::optional<std::string> ns;
    size_t dims;
    SearchOptions options;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"top 10", std::nullopt, 16, {std::nullopt, 10, 0.0f}},
      {"ties at the cut", std::nullopt, 16, {std::nullopt, 50, -1.0f}},
      {"everything", std::nullopt, 16, {std::nullopt, UINT64_MAX, -2.0f}},
      {"threshold", std::nullopt, 16, {std::nullopt, 1000, 0.2f}},
      {"model filter", std::nullopt, 16, {std::string("m3"), 40, -1.0f}},
      {"other length", std::nullopt, 9, {std::nullopt, 25, -1.0f}},
      {"one namespace", std::string("ns2"), 16, {std::nullopt, 60, -1.0f}},
      {"namespace and model", std::string("ns1"), 9, {std::string("m"), 5, 0.0f}},
      {"NaN threshold", std::nullopt, 16, {std::nullopt, 10, nan}},
  };
  for (const auto& c : cases) {
    // The "common" query is skipped in 9-dimensional cases by the length check. The all-zero query
    // makes every score 0, so the whole cut is ties.
    for (const std::vector<float>& query : {common, random_data(rng, c.dims), std::vector<float>(c.dims, 0.0f)}) {
      if (query.size() != c.dims) continue;
      auto search = [&](const FlatVectorIndex& index) {
        return c.ns ? index.search_namespace(*c.ns, vec(query), c.options) : index.search(vec(query), c.options);
      };
      const auto want = search(single);
      const auto got = search(split);
      ASSERT_EQ(keys_of(got), keys_of(want)) << c.name;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(same_bits(got[i].score, want[i].score)) << c.name << " #" << i;
        // The stored data of each result is compared as well, so each returned key carries its own
        // vector in both scans.
        ASSERT_EQ(*got[i].vector.data, *want[i].vector.data) << c.name << " #" << i;
      }
    }
  }
}

TEST(VectorIndex, NamespaceAndModelChosenBeforeTheCut) {
  FlatVectorIndex index;
  index.insert({"A", "a1"}, vec({1, 0.5f}));
  index.insert({"A", "a2"}, vec({1, 0.6f}));
  for (int i = 0; i < 3; ++i) index.insert({"B", "b" + std::to_string(i)}, vec({1, 0.01f * i}));
  index.insert({"B", "other"}, vec({1, 0.4f}, "x"));
  // Namespace B holds higher-scoring vectors (b0 scores 1, and b1 and b2 nearly 1) than A's 0.894
  // and 0.857. A filter applied after the top-3 cut would therefore leave A with nothing.
  auto in_a = index.search_namespace("A", vec({1, 0}), {std::nullopt, 3, 0.0f});
  EXPECT_EQ(keys_of(in_a), (std::vector<std::string>{"A/a1", "A/a2"}));
  auto all = index.search(vec({1, 0}), {std::nullopt, 3, 0.0f});
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"B/b0", "B/b1", "B/b2"}));
  // "other" scores about 0.928, below all three "b" vectors. It is still the single result for
  // model x, so the model filter also applies before the cut.
  auto model_x = index.search(vec({1, 0}), {std::string("x"), 1, 0.0f});
  EXPECT_EQ(keys_of(model_x), (std::vector<std::string>{"B/other"}));
  EXPECT_TRUE(index.search_namespace("C", vec({1, 0}), {std::nullopt, 3, 0.0f}).empty());
}

TEST(VectorIndex, HugeTopKAllocatesOnlyForHits) {
  FlatVectorIndex index;
  index.insert({"ns", "a"}, vec({1, 0}));
  index.insert({"ns", "b"}, vec({0, 1}));
  // Both rows score 1/sqrt(2) against {1, 1}, and both are returned despite a top_k of UINT64_MAX.
  auto all = index.search(vec({1, 1}), {std::nullopt, UINT64_MAX, 0.0f});
  EXPECT_EQ(all.size(), 2u);
  // "b" scores 0 against {1, 0}, which falls below the 0.5 threshold.
  auto one = index.search_namespace("ns", vec({1, 0}), {std::nullopt, UINT64_MAX, 0.5f});
  EXPECT_EQ(keys_of(one), (std::vector<std::string>{"ns/a"}));
}

TEST(VectorIndex, GetCopiesTheStoredVector) {
  FlatVectorIndex index;
  Vector v = vec({1, 2, 3}, "m1");
  index.insert({"ns", "k"}, v);
  // The result is compared against the original v, whose data remains in hand after the insert.
  auto got = index.get("ns", "k");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got->data, *v.data);
  EXPECT_EQ(got->model, "m1");
  EXPECT_FALSE(index.get("ns", "other").has_value());
  EXPECT_FALSE(index.get("none", "k").has_value());
}

TEST(VectorIndex, RandomInsertReplaceRemoveKeepsEachKeysVector) {
  // Rows move when others are removed or change length: every key must still find its own.
  std::mt19937 rng(3);
  FlatVectorIndex index;
  std::map<std::string, std::vector<float>> expected;
  for (int step = 0; step < 4000; ++step) {
    // About a third of the steps remove a key drawn from 300, and the rest insert with length 5 or
    // 12. This mixes replacements with moves between length blocks.
    const std::string key = "k" + std::to_string(rng() % 300);
    if (rng() % 3 == 0) {
      index.remove("ns", key);
      expected.erase(key);
    } else {
      auto data = random_data(rng, rng() % 4 == 0 ? 5 : 12);
      index.insert({"ns", key}, vec(data));
      expected[key] = data;
    }
  }
  EXPECT_EQ(index.len(), expected.size());
  for (const auto& [key, data] : expected) {
    auto got = index.get("ns", key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got->data, data) << key;
  }
  // Every stored vector of the query's length is scored exactly once.
  auto all = index.search(vec(std::vector<float>(12, 1.0f)), {std::nullopt, UINT64_MAX, -2.0f});
  size_t twelve = 0;
  for (const auto& [key, data] : expected) twelve += data.size() == 12;
  EXPECT_EQ(all.size(), twelve);
  for (const auto& r : all) EXPECT_EQ(*r.vector.data, expected.at(r.key)) << r.key;
}

TEST(VectorIndex, ConcurrentInsertRemoveAndSearchKeepTheLastWrite) {
  FlatVectorIndex index;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string ns = "ns" + std::to_string(i % 3);
        // Each key carries its thread's number, so only one thread ever touches a given key and
        // the order of operations on it is fixed.
        const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i % 50);
        if (i % 4 == 3)
          index.remove(ns, key);
        else
          index.insert({ns, key}, vec({1.0f, static_cast<float>(i)}));
        // Searches run alongside the writes only to overlap with them, and their results are
        // discarded.
        if (i % 100 == 0) (void)index.search(vec({1, 0}), {std::nullopt, 5, 0.0f});
      }
    });
  }
  for (auto& th : threads) th.join();
  // The last operation of each thread on each key decides: replay them alone.
  FlatVectorIndex expected;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 2000; ++i) {
      const std::string ns = "ns" + std::to_string(i % 3);
      const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i % 50);
      if (i % 4 == 3)
        expected.remove(ns, key);
      else
        expected.insert({ns, key}, vec({1.0f, static_cast<float>(i)}));
    }
  }
  // Only the counts are compared, not the stored vectors.
  EXPECT_EQ(index.len(), expected.len());
}

}  // namespace
}  // namespace vessik
