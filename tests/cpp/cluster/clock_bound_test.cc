// A key written by more distinct nodes than a vector clock may name: every node refuses the write
// that would pass the bound and all end with the same versions of the key. And a peer that refuses
// a message: it says why, so the writer's lines name the refusal and never call it unreachable.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "cluster_fixture.h"
#include "support/test_support.h"
#include "support/vessik_access.h"
#include "types/clock_bound.h"

namespace vessik::cluster_test {
namespace {

namespace fs = std::filesystem;

// A version as a peer wrote it after `entries` other nodes had written the key (its clock names them
// all); `id` is its write id.
VersionedValue written_after(size_t entries, const std::string& id) {
  VectorClock clock;
  for (size_t i = 0; i < entries; ++i) clock.clocks["writer-" + std::to_string(i)] = 1;
  return VersionedValue{std::make_shared<const Json>("wide"), Timestamp::now(), id, "", std::nullopt, std::move(clock)};
}

std::set<std::string> version_ids(const Member& m, const std::string& key) {
  auto ids = VessikTestAccess::storage(*m.db)->storage_version_ids({"ns", key});
  return {ids.begin(), ids.end()};
}

using Write = std::function<Result<Unit>(Vessik&)>;

template <class T>
Result<Unit> done(const Result<T>& r) {
  if (!r) return fail(r.error());
  return Unit{};
}

TEST(ClockBound, AWriteThatWouldPassTheBoundIsRefusedOnEveryRoadAndEveryNodeKeepsTheSameVersions) {
  ClusterLog events;
  const fs::path root = testing::scratch_dir("clock-bound");
  DirMember a{root / "a", fast_config(), {}};
  ASSERT_TRUE(a.start());
  Member b = start_member(a.m.addr());
  // The key reaches the bound on A, taken from a peer; anti-entropy brings it to B.
  const VersionedValue wide = written_after(kMaxClockEntries, "wide-1");
  ASSERT_TRUE(runtime::run_sync(a.m.db->take_replica({"ns", "k"}, wide)));
  ASSERT_TRUE(eventually([&] { return value_of(b, "k") == Json("wide"); }));
  const std::set<std::string> ids = version_ids(a.m, "k");

  const std::vector<std::pair<const char*, Write>> roads = {
      {"put", [](Vessik& db) { return done(runtime::run_sync(db.put_value("ns", "k", Json("mine")))); }},
      {"delete", [](Vessik& db) { return done(runtime::run_sync(db.delete_key("ns", "k"))); }},
      {"batch",
       [](Vessik& db) {
         std::vector<BatchItem> items;
         items.push_back({"ns", "batch-before", Json(1)});
         items.push_back({"ns", "k", Json("mine")});
         items.push_back({"ns", "batch-after", Json(2)});
         return done(runtime::run_sync(db.put_batch(std::move(items))));
       }},
      {"expiring put",
       [](Vessik& db) { return done(runtime::run_sync(db.put_expiring("ns", "k", Json("mine"), 10))); }},
      {"causal links",
       [](Vessik& db) {
         return done(runtime::run_sync(db.put_with_causal_links("ns", "k", Json("mine"), {"batch-before"})));
       }},
  };
  for (const Member* m : {&a.m, &b}) {
    for (const auto& [road, write] : roads) {
      SCOPED_TRACE(road);
      auto refused = write(*m->db);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(is_clock_bound_refusal(refused.error()));
      const std::string text = refused.error().display();
      EXPECT_NE(text.find("key 'k' in namespace 'ns'"), std::string::npos) << text;
      EXPECT_NE(text.find("would name 1025 nodes, past the bound of 1024"), std::string::npos) << text;
    }
  }
  // Writes of other keys still travel; once this one has, so would anything sent before it.
  put(a.m, "after", Json(1));
  put(b, "after-b", Json(2));
  ASSERT_TRUE(eventually([&] { return value_of(b, "after") == Json(1) && value_of(a.m, "after-b") == Json(2); }));
  for (const Member* m : {&a.m, &b}) {
    EXPECT_EQ(version_ids(*m, "k"), ids);
    EXPECT_EQ(value_of(*m, "k"), Json("wide"));
    EXPECT_FALSE(value_of(*m, "batch-before"));
    EXPECT_FALSE(value_of(*m, "batch-after"));
  }
  EXPECT_EQ(events.count(log::Level::kWarn, "Refused a message"), 0u);
  EXPECT_EQ(events.count(log::Level::kWarn, "refuses writes"), 0u);

  // Nothing of the refused writes is in A's log either.
  a.stop();
  auto reopened = runtime::run_sync(Vessik::open_with_persistence(a.dir.string(), quiet()));
  ASSERT_TRUE(reopened);
  auto storage = VessikTestAccess::storage(**reopened);
  auto logged = storage->storage_version_ids({"ns", "k"});
  EXPECT_EQ(std::set<std::string>(logged.begin(), logged.end()), ids);
  EXPECT_FALSE(storage->storage_get("ns", "batch-before"));
}

// A store that holds a version past the bound (written before the bound held, and read back from its
// log unbounded) offers it live and by anti-entropy: the peer answers each frame it cannot take with
// why, so the writer says the peer refuses, names the cause on a failed pass, and never calls it
// unreachable.
TEST(ClockBound, APeerThatRefusesAMessageSaysWhyAndTheWriterNeverCallsItUnreachable) {
  ClusterLog events;
  Member writer = start_member();
  Member peer = start_member(writer.addr());
  ASSERT_TRUE(eventually([&] { return knows(*writer.node, peer.node->node_id(), net::PeerStatus::kHealthy); }));
  const VersionedValue past = written_after(kMaxClockEntries + 1, "past-1");
  VessikTestAccess::storage(*writer.db)->insert_version("ns", "k", past);
  ClusterNode::replicate(writer.node, {"ns", "k"}, past);

  const std::string who = peer.node->node_id().short_text();
  const std::string cause = "vector clock holds more than 1024 entries";
  ASSERT_TRUE(eventually([&] {
    return !events.lines(log::Level::kWarn, "Peer " + who + " refuses writes from this node: ").empty() &&
           !events.lines(log::Level::kWarn, "Anti-entropy failed with " + who + ": ").empty();
  }));
  for (const auto& line : events.lines(log::Level::kWarn, "Peer " + who + " refuses writes from this node: ")) {
    EXPECT_NE(line.find(cause), std::string::npos) << line;
  }
  for (const auto& line : events.lines(log::Level::kWarn, "Anti-entropy failed with " + who + ": ")) {
    EXPECT_NE(line.find("the peer refused: Serialization error: " + cause), std::string::npos) << line;
  }
  EXPECT_EQ(events.count(log::Level::kWarn, "unreachable"), 0u);
  EXPECT_EQ(events.count(log::Level::kWarn, "reachable again"), 0u);
  EXPECT_GE(events.count(log::Level::kWarn, "Refused a message from "), 1u);
  EXPECT_FALSE(value_of(peer, "k"));
  // Other writes still reach the peer.
  put(writer, "other", Json(1));
  EXPECT_TRUE(eventually([&] { return value_of(peer, "other") == Json(1); }));
}

}  // namespace
}  // namespace vessik::cluster_test
