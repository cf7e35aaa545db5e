// Versions taken from peers: the rule that picks a key's current version must give the same
// answer on every node whatever order the versions arrive in, and keep the losers in history.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/causal_storage.h"

namespace vessik {
namespace {

using Kind = ReplicaOutcome::Kind;

std::shared_ptr<quorl::Engine> new_engine() {
  return std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
}

Timestamp at(int64_t seconds_from_now, uint32_t nanos = 0) {
  return Timestamp{Timestamp::now().seconds + seconds_from_now, nanos};
}

// A version as its writer made it: the write id is the writer's (distinction and time).
VersionedValue written(const std::string& value, Timestamp ts, std::map<std::string, uint64_t> clock,
                       std::string write_id = "") {
  if (write_id.empty()) write_id = value + "_" + std::to_string(write_id_nanos(ts));
  return VersionedValue{std::make_shared<const Json>(value), ts, std::move(write_id), "peer's id", std::nullopt,
                        VectorClock{std::move(clock)}};
}

std::set<std::string> history_values(CausalStorage& s) {
  std::set<std::string> out;
  auto versions = s.storage_versions("ns", "k");
  if (versions) {
    for (const auto& v : *versions) out.insert(v.value->get<std::string>());
  }
  return out;
}

TEST(VersionWins, LaterTimestampThenLargerWriteId) {
  struct Case {
    Timestamp a_time;
    const char* a_id;
    Timestamp b_time;
    const char* b_id;
    bool a_wins;
  };
  const Case cases[] = {
      {{10, 0}, "a", {9, 999'999'999}, "z", true},
      {{10, 0}, "z", {10, 1}, "a", false},
      {{10, 5}, "b", {10, 5}, "a", true},  // equal times: the id that sorts last
      {{10, 5}, "a", {10, 5}, "b", false},
      {{10, 5}, "a", {10, 5}, "a", false},        // a version does not win over itself
      {{10, 5}, "\xc3\xa9", {10, 5}, "z", true},  // bytes, not signed chars
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_wins(c.a_time, c.a_id, c.b_time, c.b_id), c.a_wins) << c.a_id << " vs " << c.b_id;
    if (std::string_view(c.a_id) != c.b_id || c.a_time != c.b_time) {
      EXPECT_NE(version_wins(c.b_time, c.b_id, c.a_time, c.a_id), c.a_wins) << "not antisymmetric";
    }
  }
}

// Three concurrent writes (and one that follows the first) in every arrival order: every store ends
// on the same current version, with the same write id, timestamp and clock, and keeps the others.
TEST(ReplicaVersions, EveryArrivalOrderConvergesAndKeepsTheLosers) {
  const std::vector<VersionedValue> versions = {
      written("a", at(-3), {{"A", 1}}),           // an older version of a2: history wherever it arrives
      written("b", at(-1), {{"B", 1}}),           // the latest: wins
      written("c", at(-1), {{"C", 1}}, "0_tie"),  // same time as b, smaller id
      written("a2", at(-2), {{"A", 2}}),          // follows a, still older than b
  };
  std::vector<size_t> order = {0, 1, 2, 3};
  do {
    CausalStorage s(new_engine());
    for (size_t i : order) ASSERT_TRUE(s.apply_replica_version({"ns", "k"}, versions[i]).ok());
    const auto current = s.storage_get("ns", "k").value();
    EXPECT_EQ(*current.value, Json("b"));
    EXPECT_EQ(current.write_id, versions[1].write_id);
    EXPECT_EQ(current.timestamp, versions[1].timestamp);
    EXPECT_EQ(current.vector_clock, versions[1].vector_clock);
    EXPECT_EQ(history_values(s), (std::set<std::string>{"a", "b", "c", "a2"}))
        << order[0] << order[1] << order[2] << order[3];
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(ReplicaVersions, OutcomesAndWhatTheyStore) {
  CausalStorage s(new_engine());
  const FullKey k{"ns", "k"};
  auto first = s.apply_replica_version(k, written("x", at(-5), {{"A", 1}})).value();
  EXPECT_EQ(first.kind, Kind::kApplied);
  EXPECT_FALSE(first.version.previous_version);
  EXPECT_EQ(first.version.distinction_id, s.fold_value(Json("x")));  // computed here, not the peer's

  // The same version again (a retried send): nothing new.
  auto again = s.apply_replica_version(k, written("x", at(-5), {{"A", 1}}, first.version.write_id)).value();
  EXPECT_EQ(again.kind, Kind::kIgnored);

  // Causally later and later in time: current, linked after the first.
  auto next = s.apply_replica_version(k, written("y", at(-4), {{"A", 2}})).value();
  EXPECT_EQ(next.kind, Kind::kApplied);
  EXPECT_FALSE(next.concurrent);
  EXPECT_EQ(next.version.previous_version, first.version.write_id);

  // Concurrent and older: kept in history only, superseded by the current version.
  auto lost = s.apply_replica_version(k, written("z", at(-6), {{"B", 1}})).value();
  EXPECT_EQ(lost.kind, Kind::kKept);
  EXPECT_TRUE(lost.concurrent);
  EXPECT_EQ(lost.superseded_by, next.version.write_id);
  EXPECT_EQ(s.storage_get("ns", "k").value().write_id, next.version.write_id);

  // Causally earlier (a version this node skipped): history too, without a conflict.
  auto earlier = s.apply_replica_version(k, written("v", at(-8), {{"A", 1}})).value();
  EXPECT_EQ(earlier.kind, Kind::kKept);
  EXPECT_FALSE(earlier.concurrent);
  EXPECT_EQ(history_values(s), (std::set<std::string>{"x", "y", "z", "v"}));

  // After a tombstone only a causally later version brings the key back.
  EXPECT_TRUE(s.create_tombstone("ns", "k", VectorClock{{{"A", 5}}}, "peer"));
  EXPECT_EQ(s.apply_replica_version(k, written("late", at(-1), {{"B", 2}})).value().kind, Kind::kRejected);
  EXPECT_EQ(s.apply_replica_version(k, written("back", at(-1), {{"A", 9}, {"local", 9}})).value().kind, Kind::kApplied);
}

TEST(ReplicaVersions, AVersionStampedFarAheadIsRefusedAndALocalWriteFollowsTheCurrentOne) {
  CausalStorage s(new_engine());
  const FullKey k{"ns", "k"};
  auto refused = s.apply_replica_version(k, written("far", at(kMaxReplicaClockLead.count() + 60), {{"A", 1}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), DatabaseError::Kind::kInvalidData);
  EXPECT_FALSE(s.storage_get("ns", "k").ok());

  // A peer whose clock runs a minute ahead: a local write on top still stands after its version,
  // so every node lets the local write win.
  auto ahead = s.apply_replica_version(k, written("ahead", at(60), {{"A", 1}})).value();
  const std::string node = "B";
  auto local = s.storage_put("ns", "k", Json("local"), &node).value();
  EXPECT_GT(local.timestamp, ahead.version.timestamp);
  EXPECT_EQ(local.previous_version, ahead.version.write_id);
  EXPECT_TRUE(version_wins(local.timestamp, local.write_id, ahead.version.timestamp, ahead.version.write_id));
  EXPECT_EQ(local.vector_clock, (VectorClock{{{"A", 1}, {"B", 1}}}));
}

TEST(ReplicaVersions, ReplayOfALosingVersionKeepsItInHistoryOnly) {
  CausalStorage s(new_engine());
  auto winner = written("win", at(-1), {{"A", 1}});
  s.insert_version("ns", "k", winner);
  s.insert_superseded_version("ns", "k", written("lose", at(-2), {{"B", 1}}), winner.write_id);
  EXPECT_EQ(*s.storage_get("ns", "k").value().value, Json("win"));
  EXPECT_EQ(history_values(s), (std::set<std::string>{"win", "lose"}));
}

// A version kept in history against one whose log append then failed (the other was current while
// its own append was pending) stays in the key's history after the rollback: judged again against
// what stands, as if it arrived then. Replay of a log that holds it but not the version it lost to
// judges it the same way, so the store is the same in memory and after reopening; and rolling back
// the kept version too, once it became current, brings back what stood before it.
TEST(ReplicaVersions, AVersionKeptAgainstOneRolledBackStaysInHistoryInMemoryAndOnReplay) {
  struct Case {
    const char* name;
    std::optional<int64_t> before;  // a version current before the failed one, at this time
    int64_t kept;                   // the kept version's time (the failed one is at -1)
    const char* current;            // after the rollback
  };
  const Case cases[] = {
      {"no version before: the kept one is current", std::nullopt, -3, "kept"},
      {"kept wins over the one before", -5, -3, "kept"},
      {"kept loses to the one before", -3, -5, "before"},
  };
  const FullKey k{"ns", "k"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<VersionedValue> before;
    if (c.before) before = written("before", at(*c.before), {{"A", 1}});
    const VersionedValue failed = written("failed", at(-1), {{"A", 2}});
    const VersionedValue kept = written("kept", at(c.kept), {{"B", 1}});
    const std::set<std::string> stands =
        c.before ? std::set<std::string>{"before", "kept"} : std::set<std::string>{"kept"};

    CausalStorage live(new_engine());
    if (before) {
      ASSERT_EQ(live.apply_replica_version(k, *before).value().kind, Kind::kApplied);
    }
    auto applied = live.apply_replica_version(k, failed).value();
    ASSERT_EQ(applied.kind, Kind::kApplied);
    auto lost = live.apply_replica_version(k, kept).value();
    ASSERT_EQ(lost.kind, Kind::kKept);
    live.storage_rollback(k, applied.version);
    EXPECT_EQ(*live.storage_get("ns", "k").value().value, Json(c.current));
    EXPECT_EQ(history_values(live), stands);
    EXPECT_EQ(live.causal_node_count(), stands.size());

    // The log holds the version before and the kept one, not the failed one.
    CausalStorage replayed(new_engine());
    if (before) replayed.insert_version("ns", "k", *before);
    const bool became_current = replayed.insert_superseded_version("ns", "k", kept, failed.write_id);
    EXPECT_EQ(became_current, std::string(c.current) == "kept");
    EXPECT_EQ(replayed.storage_get("ns", "k").value().write_id, live.storage_get("ns", "k").value().write_id);
    EXPECT_EQ(history_values(replayed), stands);
    EXPECT_EQ(replayed.causal_node_count(), stands.size());
    for (int64_t t : {-6, -4, -2, 0}) {
      auto in_live = live.storage_version_at("ns", "k", at(t));
      auto in_replayed = replayed.storage_version_at("ns", "k", at(t));
      ASSERT_EQ(in_live.ok(), in_replayed.ok()) << t;
      if (in_live) {
        EXPECT_EQ(in_live->write_id, in_replayed->write_id) << t;
      }
    }

    // The kept version's own append fails as well.
    live.storage_rollback(k, lost.version);
    EXPECT_EQ(live.storage_get("ns", "k").ok(), c.before.has_value());
    if (c.before) {
      EXPECT_EQ(history_values(live), std::set<std::string>{"before"});
    }
    EXPECT_EQ(live.causal_node_count(), c.before ? 1u : 0u);
  }
}

std::vector<std::string> history_ids(CausalStorage& s, const std::string& key) {
  std::vector<std::string> out;
  auto versions = s.storage_versions("ns", key);
  if (!versions) return {versions.error().display()};
  for (const auto& v : *versions)
    out.push_back(v.write_id + "<-" + v.previous_version.value_or("") + " " + v.value->dump());
  return out;
}

// Causal links join key nodes ("ns:key") in the graph that links versions, and no node gives a
// version such an id: one from a peer is refused before anything is stored or linked, whether it
// would be current or kept. A log an earlier build wrote may hold one: it replays as given, and the
// rollback of a version written on top of it leaves it, and its links as a key node, as they were.
TEST(ReplicaVersions, AVersionUnderAnIdWithAColonIsRefusedAndOneReplayedStays) {
  const FullKey k{"ns", "k"};
  const char* const ids[] = {
      "ns:q", "x:old", "ns:a:b", ":a", "a:", ":", "tombstone_FullKey { namespace: \"ns\", key: \"k\" }_5"};
  for (const char* id : ids) {
    for (const int64_t when : {-1, -9}) {
      SCOPED_TRACE(std::string(id) + (when == -1 ? ", the newest" : ", older than the current"));
      CausalStorage s(new_engine());
      ASSERT_EQ(s.apply_replica_version(k, written("k1", at(-5), {{"K", 1}})).value().kind, Kind::kApplied);
      s.causal_graph().add_node_with_parents("ns:q", {"ns:p"});  // put_with_causal_links links key nodes so
      const auto before = history_ids(s, "k");
      const uint64_t nodes = s.causal_node_count();
      auto taken = s.apply_replica_version(k, written("x", at(when), {{"X", 1}}, id));
      ASSERT_FALSE(taken.ok());
      EXPECT_EQ(taken.error().kind(), DatabaseError::Kind::kInvalidData);
      EXPECT_NE(taken.error().display().find("has a write id with a colon"), std::string::npos);
      EXPECT_EQ(history_ids(s, "k"), before);
      EXPECT_EQ(s.causal_node_count(), nodes);
      EXPECT_EQ(s.causal_graph().children_of("ns:p"), std::vector<std::string>{"ns:q"});
      EXPECT_EQ(s.causal_graph().parents_of("ns:q"), std::vector<std::string>{"ns:p"});
    }
  }
  CausalStorage s(new_engine());
  s.insert_version("ns", "k", written("old", at(-9), {{"O", 1}}, "ns:k"));
  s.causal_graph().add_node_with_parents("ns:j", {"ns:k"});
  const auto replayed = history_ids(s, "k");
  auto live = s.apply_replica_version(k, written("live", at(-1), {{"A", 1}})).value();
  ASSERT_EQ(live.kind, Kind::kApplied);
  ASSERT_EQ(live.version.previous_version, std::optional<std::string>("ns:k"));
  s.storage_rollback(k, live.version);
  EXPECT_EQ(history_ids(s, "k"), replayed);
  EXPECT_EQ(s.storage_get("ns", "k").value().write_id, "ns:k");
  EXPECT_EQ(s.causal_graph().children_of("ns:k"), std::vector<std::string>{"ns:j"});
}

// A copy of a write the store holds needs no fold: its distinction is the held one's, but only for
// that very write (same id, time and content).
TEST(ReplicaVersions, AHeldWritesDistinctionServesOnlyItsOwnCopies) {
  CausalStorage s(new_engine());
  const FullKey k{"ns", "k"};
  const VersionedValue v = written("v", at(-2), {{"A", 1}});
  const auto taken = s.apply_replica_version(k, v).value();
  ASSERT_EQ(taken.kind, Kind::kApplied);
  const std::string text = "\"v\"";
  VersionedValue later = v, other = v;
  later.timestamp = at(-1);
  other.value = std::make_shared<const Json>("w");
  EXPECT_EQ(s.held_distinction(v, text), taken.version.distinction_id);
  EXPECT_EQ(s.held_distinction(later, text), std::nullopt);
  EXPECT_EQ(s.held_distinction(other, "\"w\""), std::nullopt);
  EXPECT_EQ(s.held_distinction(written("u", at(-2), {{"A", 1}}), "\"u\""), std::nullopt);
}

}  // namespace
}  // namespace vessik
