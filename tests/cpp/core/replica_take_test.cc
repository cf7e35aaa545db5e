// What a database on a directory takes of one key from its peers: a batch of versions it holds
// already costs no copy of the key's current value, and a version kept against another whose append
// fails after its own succeeded stays in the key's history, in memory and once the log is replayed.
#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/database_replicas.h"
#include "core/vessik.h"
#include "persistence/value_store.h"
#include "persistence/wal_writer.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"
#include "support/test_support.h"
#include "support/vessik_access.h"

namespace vessik {
namespace {

namespace fs = std::filesystem;
using Kind = ReplicaOutcome::Kind;
using Outcomes = std::vector<Result<ReplicaOutcome>>;

std::shared_ptr<Vessik> open_at(const fs::path& dir) {
  VessikConfig config;
  config.background_enabled = false;
  auto db = runtime::run_sync(Vessik::open_with_persistence(dir.string(), config));
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().display());
  return db.ok() ? *db : nullptr;
}

Timestamp at(int64_t seconds_from_now) { return Timestamp{Timestamp::now().seconds + seconds_from_now, 0}; }

// A version as a peer wrote it.
VersionedValue written(Json value, Timestamp ts, std::map<std::string, uint64_t> clock, const std::string& name) {
  return VersionedValue{std::make_shared<const Json>(std::move(value)),
                        ts,
                        name + "_" + std::to_string(write_id_nanos(ts)),
                        "",
                        std::nullopt,
                        VectorClock{std::move(clock)}};
}

// The task started on the runtime; its result is waited for later.
std::future<Outcomes> started(asio::awaitable<Outcomes> task) {
  auto done = std::make_shared<std::promise<Outcomes>>();
  auto result = done->get_future();
  runtime::spawn(
      [](asio::awaitable<Outcomes> task, std::shared_ptr<std::promise<Outcomes>> done) -> asio::awaitable<void> {
        done->set_value(co_await std::move(task));
      }(std::move(task), done));
  return result;
}

std::vector<std::string> version_ids(Vessik& db) {
  return VessikTestAccess::storage(db)->storage_version_ids({"ns", "k"});
}

// What a reader sees of the key: each version's id, time and value in history order, the current
// version, and what get_at finds at each version's time and just before it; and the versions the
// store counts.
std::vector<std::string> seen_of(Vessik& db, const std::string& key = "k", bool counted = true) {
  std::vector<std::string> seen;
  auto versions = VessikTestAccess::storage(db)->storage_versions("ns", key);
  if (!versions) return {versions.error().display()};
  for (const auto& v : *versions) {
    seen.push_back(v.write_id + "<-" + v.previous_version.value_or("") + " " + v.timestamp.to_rfc3339_z() + " " +
                   v.value->dump());
  }
  auto current = runtime::run_sync(db.lookup_tiered("ns", key));
  seen.push_back("current " + (current ? current->write_id : current.error().display()));
  for (const auto& v : *versions) {
    for (const Timestamp t : {v.timestamp, Timestamp::from_unix_nanos(*v.timestamp.unix_nanos() - 1)}) {
      auto found = runtime::run_sync(db.get_at("ns", key, t));
      seen.push_back("at " + t.to_rfc3339_z() + " " + (found ? found->write_id : found.error().display()));
    }
  }
  if (counted) seen.push_back("counted " + std::to_string(db.stats().total_versions));
  return seen;
}

// Versions the node holds already, taken again as a batch while the key's current value is large:
// each is answered with itself, so what the batch holds until it is durable is what it brought, not
// a copy of the current value per version. The live road still answers with the current version.
TEST(ReplicaTake, ABatchOfVersionsHeldAlreadyHoldsNoCopyOfTheCurrentValue) {
  const fs::path dir = testing::scratch_dir("held_batch");
  auto db = open_at(dir);
  ASSERT_TRUE(db);
  std::vector<VersionedValue> frame;
  for (int i = 0; i < 40; ++i)
    frame.push_back(written(Json(i), at(-100 + i), {{"A", uint64_t(i + 1)}}, "v" + std::to_string(i)));
  for (const auto& taken : runtime::run_sync(db->take_replicas({"ns", "k"}, frame))) ASSERT_TRUE(taken.ok());
  const VersionedValue large = written(Json(std::string(1 << 20, 'x')), at(-1), {{"A", 100}}, "large");
  ASSERT_EQ(runtime::run_sync(db->take_replica({"ns", "k"}, large)).value().kind, Kind::kApplied);

  const Outcomes again = runtime::run_sync(db->take_replicas({"ns", "k"}, frame));
  ASSERT_EQ(again.size(), frame.size());
  for (size_t i = 0; i < frame.size(); ++i) {
    ASSERT_TRUE(again[i].ok());
    EXPECT_EQ(again[i]->kind, Kind::kIgnored);
    EXPECT_EQ(again[i]->version.write_id, frame[i].write_id);
    EXPECT_EQ(again[i]->version.value.get(), frame[i].value.get()) << "version " << i << " holds another value";
  }
  const auto live = runtime::run_sync(db->take_replica({"ns", "k"}, frame.front())).value();
  EXPECT_EQ(live.kind, Kind::kIgnored);
  EXPECT_EQ(live.version.write_id, runtime::run_sync(db->lookup_tiered("ns", "k")).value().write_id);
  EXPECT_EQ(*live.version.value, *large.value);
  db.reset();
  fs::remove_all(dir);
}

// A directory at the value file's temporary name that cannot be moved aside (every aside name is
// taken): the append of a version holding `value` fails.
void block_value_file(Vessik& db, const fs::path& dir, const Json& value) {
  fs::path blocked = persistence::value_file_path(dir / "values", VessikTestAccess::storage(db)->fold_value(value));
  blocked += ".tmp";
  fs::create_directories(blocked / "kept");
  for (int n = 1; n <= 100; ++n) fs::create_directories(blocked.string() + ".aside-" + std::to_string(n));
}

// One batch makes a version current while its append waits behind another; a second batch keeps its
// version in history against it and is logged; then the first batch's value cannot be written and
// it is rolled back. The kept version stays in the key's history, judged again against what stands,
// and the store counts what the history holds: in memory, and the same once the log is replayed.
TEST(ReplicaTake, AVersionKeptAgainstOneWhoseAppendFailedStaysInHistoryAndAfterReopening) {
  struct Case {
    const char* name;
    std::optional<int64_t> before;  // a durable version before the failed one, at this time
    int64_t kept;                   // the kept version's time; the failed one's is -1
    const char* current;            // the current value afterwards
  };
  const Case cases[] = {
      {"the failed version was the key's first", std::nullopt, -3, "kept"},
      {"the kept version wins over the one before", -5, -3, "kept"},
      {"the kept version loses to the one before", -3, -5, "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = testing::scratch_dir("kept_against_failed");
    auto db = open_at(dir);
    ASSERT_TRUE(db);
    const FullKey key{"ns", "k"};
    if (c.before) {
      ASSERT_TRUE(
          runtime::run_sync(db->take_replica(key, written(Json("before"), at(*c.before), {{"A", 1}}, "before"))));
    }
    const VersionedValue failed = written(Json("failed"), at(-1), {{"A", 2}}, "failed");
    const VersionedValue kept = written(Json("kept"), at(c.kept), {{"B", 1}}, "kept");
    block_value_file(*db, dir, *failed.value);

    // An entry reserved ahead of both holds their appends back until it is given up.
    VersionedValue ahead = written(Json("ahead"), at(-1), {}, "ahead");
    ahead.distinction_id = VessikTestAccess::storage(*db)->fold_value(*ahead.value);
    std::optional<persistence::WriteAheadLog::Ticket> hold;
    hold.emplace(VessikTestAccess::wal(*db)->reserve("ns", "other", ahead).value());
    auto first = started(db->take_replicas(key, {failed}));
    ASSERT_TRUE(testing::holds_within([&] {
      const auto ids = version_ids(*db);
      return !ids.empty() && ids.back() == failed.write_id;
    }));
    auto second = started(db->take_replicas(key, {kept}));
    ASSERT_TRUE(testing::holds_within([&] {
      const auto ids = version_ids(*db);
      return std::find(ids.begin(), ids.end(), kept.write_id) != ids.end();
    }));
    hold.reset();
    const Outcomes lost = testing::get_within(first);
    const Outcomes logged = testing::get_within(second);
    ASSERT_FALSE(lost.front().ok());
    ASSERT_TRUE(logged.front().ok());
    EXPECT_EQ(logged.front()->kind, Kind::kKept);

    const std::vector<std::string> seen = seen_of(*db);
    std::set<std::string> values;
    const auto versions = VessikTestAccess::storage(*db)->storage_versions("ns", "k");
    ASSERT_TRUE(versions.ok());
    for (const auto& v : *versions) values.insert(v.value->get<std::string>());
    const std::set<std::string> stands =
        c.before ? std::set<std::string>{"before", "kept"} : std::set<std::string>{"kept"};
    EXPECT_EQ(values, stands);
    EXPECT_EQ(runtime::run_sync(db->lookup_tiered("ns", "k")).value().value->get<std::string>(), c.current);
    EXPECT_EQ(seen.back(), "counted " + std::to_string(values.size()));

    db.reset();
    db = open_at(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(seen_of(*db), seen);
    db.reset();
    fs::remove_all(dir);
  }
}

// Causal links join key nodes ("ns:key") in the graph that links versions, and a peer chooses its
// write ids. A version of k under q's key node id, whose append fails, is rolled back without
// moving p's version that the key node links to it, nor the key node and its link: k stands as
// before, in memory and after reopening.
TEST(ReplicaTake, ARollbackUnderAKeyNodesIdMovesNothingOfAnotherKey) {
  for (const bool k_before : {true, false}) {
    SCOPED_TRACE(k_before ? "k held a version" : "k held none");
    const fs::path dir = testing::scratch_dir("rollback_key_node");
    auto db = open_at(dir);
    ASSERT_TRUE(db);
    auto named = [](Json value, int64_t seconds, std::map<std::string, uint64_t> clock, std::string id) {
      VersionedValue v = written(std::move(value), at(seconds), std::move(clock), "");
      v.write_id = std::move(id);
      return v;
    };
    const FullKey k{"ns", "k"}, p{"ns", "p"};
    ASSERT_TRUE(runtime::run_sync(db->take_replica(p, written(Json("p1"), at(-9), {{"P", 1}}, "p1"))));
    ASSERT_TRUE(runtime::run_sync(db->take_replica(p, named(Json("p2"), -8, {{"P", 2}}, "ns:p"))));
    ASSERT_TRUE(runtime::run_sync(db->put_with_causal_links("ns", "q", Json("q"), {"p"})));
    if (k_before) {
      ASSERT_TRUE(runtime::run_sync(db->take_replica(k, written(Json("k1"), at(-7), {{"K", 1}}, "k1"))));
    }
    const auto k_seen = seen_of(*db, "k", false);
    const auto p_seen = seen_of(*db, "p", false);
    ASSERT_TRUE(runtime::run_sync(db->are_connected("ns", "q", "p")));

    const VersionedValue failed = named(Json("f"), -1, {{"K", 2}}, "ns:q");
    block_value_file(*db, dir, *failed.value);
    const Outcomes lost = runtime::run_sync(db->take_replicas(k, {failed}));
    ASSERT_FALSE(lost.front().ok());
    EXPECT_EQ(seen_of(*db, "k", false), k_seen);
    EXPECT_EQ(seen_of(*db, "p", false), p_seen);
    EXPECT_TRUE(runtime::run_sync(db->are_connected("ns", "q", "p")));

    db.reset();
    db = open_at(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(seen_of(*db, "k", false), k_seen);
    EXPECT_EQ(seen_of(*db, "p", false), p_seen);
    db.reset();
    fs::remove_all(dir);
  }
}

// A node's takes fold each version ahead of the store step (a large value on the blocking pool, a
// version held already not at all), whatever distinction the peer sent: the outcomes and what is
// stored are the database's own road's. Once closed, the node's road takes nothing.
TEST(ReplicaTake, TheNodesRoadTakesAsTheDatabaseDoesAndNothingOnceClosed) {
  std::vector<VersionedValue> frame;
  for (int i = 0; i < 6; ++i) frame.push_back(written(Json(i), at(-50 + i), {{"A", uint64_t(i + 1)}}, "v"));
  frame.push_back(
      written(Json(std::string(DatabaseReplicas::kFoldApartBytes * 3 + 7, 'x')), at(-10), {{"A", 10}}, "large"));
  frame.push_back(written(Json("older"), at(-60), {{"B", 1}}, "older"));  // kept in history
  for (auto& v : frame) v.distinction_id = "a peer's claim";
  auto seen_and_outcomes = [](Vessik& db, const Outcomes& outcomes) {
    std::vector<std::string> seen = seen_of(db);
    for (const auto& o : outcomes) {
      seen.push_back(o ? std::to_string(int(o->kind)) + " " + o->version.write_id + " " + o->version.distinction_id
                       : o.error().display());
    }
    return seen;
  };
  const fs::path own_dir = testing::scratch_dir("own_road"), node_dir = testing::scratch_dir("node_road");
  auto own = open_at(own_dir);
  auto db = open_at(node_dir);
  ASSERT_TRUE(own && db);
  auto replicas = std::make_shared<DatabaseReplicas>(db, VessikTestAccess::storage(*db));
  for (int round = 0; round < 2; ++round) {  // the second brings versions held already
    SCOPED_TRACE(round);
    const auto expected = seen_and_outcomes(*own, runtime::run_sync(own->take_replicas({"ns", "k"}, frame)));
    EXPECT_EQ(seen_and_outcomes(*db, runtime::run_sync(replicas->take_all({"ns", "k"}, frame))), expected);
  }
  runtime::run_sync(replicas->close());
  const auto before = seen_of(*db);
  const Outcomes refused =
      runtime::run_sync(replicas->take_all({"ns", "k"}, {written(Json("late"), at(-1), {{"A", 20}}, "late")}));
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_FALSE(refused.front().ok());
  EXPECT_EQ(refused.front().error().display(), std::string("Storage error: ") + kNodeStoppedText);
  EXPECT_EQ(seen_of(*db), before);
  own.reset();
  db.reset();
  fs::remove_all(own_dir);
  fs::remove_all(node_dir);
}

}  // namespace
}  // namespace vessik
