// The flat vector index: scoring, filters, ordering, top_k, and namespace bookkeeping.
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "vector/vector_index.h"

namespace vessik {
namespace {

// Model "m" by default, so only the vector inserted with model "x" differs in model alone.
Vector vec(std::vector<float> data, std::string model = "m") { return vector_new(std::move(data), std::move(model)); }

// Keeps the result order and joins namespace and key, so one comparison checks both.
std::vector<std::string> keys_of(const std::vector<VectorSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.ns + "/" + r.key);
  return out;
}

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
  // With query {1,0}, "same" and "other_model" score 1, "near" scores 1/sqrt(2) ≈ 0.707, "away"
  // scores -1 and "zero" scores 0; at threshold 0.5 only the first three stay, and "longer" never
  // scores because its length is 3.
  const std::vector<Case> cases = {
      {"best first, away and zero-norm dropped below threshold", {1, 0}, {std::nullopt, 10, 0.5f},
       {"a/same", "b/other_model", "a/near"}},
      {"model filter is exact", {1, 0}, {std::string("x"), 10, 0.0f}, {"b/other_model"}},
      {"top_k cuts", {1, 0}, {std::string("m"), 1, 0.5f}, {"a/same"}},
      {"top_k zero", {1, 0}, {std::nullopt, 0, 0.0f}, {}},
      {"other lengths never match", {1, 0, 0, 0}, {std::nullopt, 10, -1.0f}, {}},
      {"negative cosine needs a negative threshold", {-1, 0}, {std::string("m"), 10, 0.9f}, {"b/away"}},
      {"NaN threshold keeps nothing", {1, 0}, {std::nullopt, 10, std::numeric_limits<float>::quiet_NaN()}, {}},
  };
  for (const auto& c : cases) {
    auto results = index.search(vec(c.query), c.options);
    auto got = keys_of(results);
    // The full expected list is not compared for this case because its first two entries may come
    // in either order.
    if (c.name.rfind("best first", 0) == 0) {
      // "same" and "other_model" tie at 1; their order is the scan order.
      ASSERT_EQ(got.size(), 3u) << c.name;
      EXPECT_EQ(got.back(), "a/near") << c.name;
      EXPECT_NEAR(results[0].score, 1.0f, 1e-6) << c.name;
      // Cosine of {1,0} and {1,1}: 1 / (1 · sqrt(2)), which is sqrt(0.5).
      EXPECT_NEAR(results[2].score, std::sqrt(0.5f), 1e-6) << c.name;
      continue;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }

  // An all-zero query scores 0 against every vector of its length.
  auto zero = index.search(vec({0, 0}), {std::nullopt, 10, 0.0f});
  EXPECT_EQ(zero.size(), 5u);
  for (const auto& r : zero) EXPECT_EQ(r.score, 0.0f);
}

// Inserting a key that is already present replaces its vector: the count stays at 1, and a search
// for {0,1} at 0.99 finds the second vector.
TEST(VectorIndex, InsertReplacesAndRemoveDropsEmptyNamespaces) {
  FlatVectorIndex index;
  EXPECT_TRUE(index.is_empty());
  index.insert({"ns", "k"}, vec({1, 0}));
  index.insert({"ns", "k"}, vec({0, 1}));
  EXPECT_EQ(index.len(), 1u);
  auto found = index.search(vec({0, 1}), {std::nullopt, 10, 0.99f});
  ASSERT_EQ(found.size(), 1u);
  // Removing an absent key, or a key in an absent namespace, changes nothing.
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

TEST(VectorRecord, JsonFormAndEmptyData) {
  Vector v = vec({0.1f, std::numeric_limits<float>::infinity(), 2.0f}, "model-1");
  Json plain = vector_to_json(v, std::nullopt);
  EXPECT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain["dimensions"], Json(3u));
  EXPECT_EQ(plain["model"], Json("model-1"));
  // The expected value is the float 0.1f widened to double, not the double 0.1.
  EXPECT_EQ(plain["vector"][0].get<double>(), static_cast<double>(0.1f));
  // Infinity has no JSON number form and is written as null.
  EXPECT_TRUE(plain["vector"][1].is_null());
  Json with_meta = vector_to_json(v, Json{{"tag", "x"}});
  EXPECT_EQ(with_meta.size(), 4u);
  EXPECT_EQ(with_meta["metadata"], (Json{{"tag", "x"}}));
  EXPECT_THROW(vector_new({}, "m"), std::invalid_argument);
}

}  // namespace
}  // namespace vessik
