// The database's causal-link write and graph analytics, through the Vessik operations.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/vessik.h"
#include "runtime/run_sync.h"

namespace vessik {
namespace {

using Ids = std::vector<std::string>;

std::shared_ptr<Vessik> open_db() {
  VessikConfig config;
  config.background_enabled = false;
  return runtime::run_sync(Vessik::open_in_memory(config));
}

void link(Vessik& db, const std::string& ns, const std::string& key, Ids parents = {}) {
  auto linked = runtime::run_sync(db.put_with_causal_links(ns, key, Json(key), std::move(parents)));
  ASSERT_TRUE(linked.ok());
}

void embed(Vessik& db, const std::string& ns, const std::string& key, std::vector<float> data) {
  auto stored = runtime::run_sync(db.embed(ns, key, vector_new(std::move(data), "m"), std::nullopt));
  ASSERT_TRUE(stored.ok());
}

TEST(GraphOps, ConnectionNeedsAStoredValueAndAKeyNode) {
  auto db = open_db();
  link(*db, "ns", "a");
  link(*db, "ns", "b", {"a", "ghost"});  // a parent need not be stored
  ASSERT_TRUE(runtime::run_sync(db->put_value("ns", "plain", Json(1))).ok());
  struct Case {
    const char* a;
    const char* b;
    bool connected;
    std::optional<Ids> path;
  };
  const Case cases[] = {
      {"a", "b", true, Ids{"a", "b"}},
      {"b", "a", true, Ids{"b", "a"}},
      {"x", "x", true, Ids{"x"}},           // equal keys: nothing looked at
      {"a", "ghost", false, std::nullopt},  // a key node but no value
      {"a", "plain", false, std::nullopt},  // a value but no key node
      {"a", "missing", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::run_sync(db->are_connected("ns", c.a, c.b)), c.connected) << c.a << " " << c.b;
    EXPECT_EQ(runtime::run_sync(db->get_connection_path("ns", c.a, c.b)), c.path) << c.a << " " << c.b;
  }
}

TEST(GraphOps, PathKeysLoseOnlyTheirOwnNamespacePrefix) {
  // A namespace holding ":" must not be cut at its first ":".
  auto db = open_db();
  link(*db, "app:v2", "p");
  link(*db, "app:v2", "x:1", {"p"});
  link(*db, "app:v2", "y", {"p"});
  EXPECT_EQ(runtime::run_sync(db->get_connection_path("app:v2", "x:1", "y")), (Ids{"x:1", "p", "y"}));
}

TEST(GraphOps, RandomWalkWorkIsBounded) {
  auto db = open_db();
  link(*db, "ns", "a");
  link(*db, "ns", "b", {"a"});
  auto too_many = runtime::run_sync(db->random_walk_combinations(graph::kMaxWalkSteps, 2));
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().kind(), DatabaseError::Kind::kInvalidData);
  auto huge = runtime::run_sync(db->random_walk_combinations(UINT64_MAX, UINT64_MAX));
  EXPECT_FALSE(huge.ok());
  auto fine = runtime::run_sync(db->random_walk_combinations(1000, 1000));
  ASSERT_TRUE(fine.ok());
  for (const auto& w : *fine) EXPECT_EQ(w.path.size(), 1000u);
}

TEST(GraphOps, SimilarPairsAnchorOnEachKeysOwnVector) {
  auto db = open_db();
  // Two clusters of directions; "a1"/"a2" and "b1"/"b2" are near each other, the clusters far apart.
  // "a1" and "a3" are linked (parent and child), so they are never a pair.
  for (const char* key : {"a1", "a2", "a3", "b1", "b2", "novec"}) link(*db, "ns", key);
  link(*db, "ns", "a3", {"a1"});
  embed(*db, "ns", "a1", {1.0f, 0.0f, 0.0f});
  embed(*db, "ns", "a2", {0.99f, 0.1f, 0.0f});
  embed(*db, "ns", "a3", {0.98f, 0.0f, 0.1f});
  embed(*db, "ns", "b1", {0.0f, 1.0f, 0.0f});
  embed(*db, "ns", "b2", {0.0f, 0.99f, 0.1f});
  embed(*db, "other", "a9", {1.0f, 0.01f, 0.0f});  // no key node, so unconnected to every node
  embed(*db, "ns", "single", {1.0f});              // a one-element vector never anchors others

  const auto pairs = runtime::run_sync(db->find_similar_unconnected_pairs(std::string("ns"), 10, 0.9f));
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& p : pairs) {
    EXPECT_EQ(p.namespace_a, "ns");
    EXPECT_EQ(p.namespace_b, "ns");
    EXPECT_GE(p.similarity_score, 0.9f);
    got.insert(std::minmax(p.key_a, p.key_b));
  }
  EXPECT_EQ(got.size(), pairs.size()) << "a pair was reported twice";
  const std::set<std::pair<std::string, std::string>> expected{{"a1", "a2"}, {"a2", "a3"}, {"b1", "b2"}};
  EXPECT_EQ(got, expected);
  for (size_t i = 1; i < pairs.size(); ++i) EXPECT_GE(pairs[i - 1].similarity_score, pairs[i].similarity_score);

  // Without a namespace, the hit in "other" pairs with the a-cluster keys that anchor on it.
  const auto all = runtime::run_sync(db->find_similar_unconnected_pairs(std::nullopt, 100, 0.9f));
  bool crossed = false;
  for (const auto& p : all) crossed |= p.namespace_a == "other" || p.namespace_b == "other";
  EXPECT_TRUE(crossed);
  // The scan stops at k pairs.
  EXPECT_EQ(runtime::run_sync(db->find_similar_unconnected_pairs(std::nullopt, 2, 0.0f)).size(), 2u);
  EXPECT_TRUE(runtime::run_sync(db->find_similar_unconnected_pairs(std::nullopt, 0, 0.0f)).empty());
}

TEST(GraphOps, PairKeysDoNotCollideAcrossTheSeparator) {
  // Joined with "::", the pairs (ns:x, ns:y::ns:z) and (ns:x::ns:y, ns:z) would both read
  // "ns:x::ns:y::ns:z" and one would be lost; tuples keep them apart, so all six pairs of the
  // four similar keys are reported.
  auto db = open_db();
  const char* keys[] = {"x", "y::ns:z", "x::ns:y", "z"};
  float tilt = 0.0f;
  for (const char* key : keys) {
    link(*db, "ns", key);
    embed(*db, "ns", key, {1.0f, tilt});
    tilt += 0.001f;
  }
  const auto pairs = runtime::run_sync(db->find_similar_unconnected_pairs(std::string("ns"), 100, 0.5f));
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& p : pairs) got.insert(std::minmax(p.key_a, p.key_b));
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(pairs.size(), 6u);
}

TEST(GraphOps, AnalysesRunWhileKeysAreLinked) {
  // Writers extend chains under a common hub while every analysis runs beside them; each call
  // completes and the final graph answers as built.
  auto db = open_db();
  link(*db, "ns", "hub");
  auto writer = [](std::shared_ptr<Vessik> db, int w) -> asio::awaitable<void> {
    for (int i = 0; i < 40; ++i) {
      Ids parents{i == 0 ? std::string("hub") : "w" + std::to_string(w) + "_" + std::to_string(i - 1)};
      auto linking = db->put_with_causal_links("ns", "w" + std::to_string(w) + "_" + std::to_string(i), Json(i),
                                               std::move(parents));
      EXPECT_TRUE((co_await std::move(linking)).ok());
    }
  };
  auto reader = [](std::shared_ptr<Vessik> db) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      auto testing = db->are_connected("ns", "w0_3", "w1_3");
      (void)co_await std::move(testing);
      auto finding = db->get_connection_path("ns", "w0_5", "w2_5");
      (void)co_await std::move(finding);
      auto ranking = db->get_highly_connected(std::nullopt, 3);
      (void)co_await std::move(ranking);
      auto walking = db->random_walk_combinations(20, 5);
      EXPECT_TRUE((co_await std::move(walking)).ok());
      auto pairing = db->find_similar_unconnected_pairs(std::nullopt, 5, 0.0f);
      (void)co_await std::move(pairing);
    }
  };
  auto all = [&]() -> asio::awaitable<void> {
    // The operators complete and cancel branches through slots that are not thread-safe, so the
    // branches share a strand; their analyses still run on the pool beside the writers.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          co_await (writer(db, 0) && writer(db, 1) && writer(db, 2) && reader(db) && reader(db));
        },
        asio::use_awaitable);
  };
  runtime::run_sync(all());
  EXPECT_EQ(runtime::run_sync(db->get_connection_path("ns", "w0_39", "w2_39")), (Ids{"w0_39", "hub", "w2_39"}));
  const auto top = runtime::run_sync(db->get_highly_connected(std::string("ns"), 1));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].key, "hub");
  EXPECT_EQ(top[0].children.size(), 120u);
}

}  // namespace
}  // namespace vessik
