// What a database on a directory takes of one key from its peers: a batch of versions it holds
// already costs no copy of the key's current value, a version kept against another whose append
// fails after its own succeeded stays in the key's history, and a version under a write id with a
// colon is refused alone: in memory and once the log is replayed.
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
std::vector<std::string> seen_of(Vessik& db, const std::string& key = "k", bool counted = true,
                                 const std::string& ns = "ns") {
  std::vector<std::string> seen;
  auto versions = VessikTestAccess::storage(db)->storage_versions(ns, key);
  if (!versions) return {versions.error().display()};
  for (const auto& v : *versions) {
    seen.push_back(v.write_id + "<-" + v.previous_version.value_or("") + " " + v.timestamp.to_rfc3339_z() + " " +
                   v.value->dump());
  }
  auto current = runtime::run_sync(db.lookup_tiered(ns, key));
  seen.push_back("current " + (current ? current->write_id : current.error().display()));
  for (const auto& v : *versions) {
    for (const Timestamp t : {v.timestamp, Timestamp::from_unix_nanos(*v.timestamp.unix_nanos() - 1)}) {
      auto found = runtime::run_sync(db.get_at(ns, key, t));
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

// Causal links join key nodes ("ns:key") in the graph that links versions, and no node gives a
// version such an id: a peer's version under an id with a colon is refused where the database takes
// it, before anything of it is stored or logged. The rest of its frame is taken (or, when the
// frame's append fails, rolled back whole), and neither the key's history, another key's, the
// count of versions nor the key nodes' links change, in memory and after reopening.
TEST(ReplicaTake, AVersionUnderAnIdWithAColonIsRefusedAndTheRestOfItsFrameTaken) {
  struct Case {
    const char* name;
    FullKey key;
    const char* id;     // the refused version's
    int64_t at;         // its time: before the key's durable version (it would be kept) or after all
    bool append_fails;  // the frame's other versions cannot be written
  };
  const Case cases[] = {
      {"older than the key's durable version", {"ns", "k"}, "x:old", -30, false},
      {"a key node's id, older", {"ns", "k"}, "ns:z", -30, false},
      {"two colons, the newest", {"ns", "k"}, "ns:a:b", -1, false},
      {"a linked key's node, the newest", {"ns", "k"}, "ns:p", -1, false},
      {"a linked key's node, the frame's append failing", {"ns", "k"}, "ns:q", -30, true},
      {"a linked node, a key of the empty namespace, the append failing", {"", "a"}, "ns:a", -30, true},
      {"the empty namespace's own node, the newest", {"", "a"}, ":a", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = testing::scratch_dir("colon_id");
    auto db = open_at(dir);
    ASSERT_TRUE(db);
    const FullKey p{"ns", "p"};
    ASSERT_TRUE(runtime::run_sync(db->take_replica(p, written(Json("p1"), at(-40), {{"P", 1}}, "p1"))));
    // The key nodes p -> q -> r and a -> b.
    ASSERT_TRUE(runtime::run_sync(db->put_with_causal_links("ns", "q", Json("q"), {"p"})));
    ASSERT_TRUE(runtime::run_sync(db->put_with_causal_links("ns", "r", Json("r"), {"q"})));
    ASSERT_TRUE(runtime::run_sync(db->put_value("ns", "a", Json("a"))));
    ASSERT_TRUE(runtime::run_sync(db->put_with_causal_links("ns", "b", Json("b"), {"a"})));
    ASSERT_TRUE(runtime::run_sync(db->take_replica(c.key, written(Json("before"), at(-20), {{"A", 1}}, "before"))));
    const auto connected = [&] {
      return std::vector<bool>{runtime::run_sync(db->are_connected("ns", "q", "p")),
                               runtime::run_sync(db->are_connected("ns", "r", "p")),
                               runtime::run_sync(db->are_connected("ns", "b", "a"))};
    };
    ASSERT_EQ(connected(), std::vector<bool>(3, true));
    const auto p_seen = seen_of(*db, "p", false);
    const uint64_t counted = db->stats().total_versions;

    VersionedValue refused = written(Json("refused"), at(c.at), {{"B", 1}}, "");
    refused.write_id = c.id;
    const std::vector<VersionedValue> frame{written(Json("g1"), at(-10), {{"A", 2}}, "g1"), refused,
                                            written(Json("g2"), at(-5), {{"A", 3}}, "g2")};
    if (c.append_fails) block_value_file(*db, dir, Json("g2"));
    const Outcomes outcomes = runtime::run_sync(db->take_replicas(c.key, frame));
    ASSERT_EQ(outcomes.size(), 3u);
    ASSERT_FALSE(outcomes[1].ok());
    EXPECT_EQ(outcomes[1].error().kind(), DatabaseError::Kind::kInvalidData);
    EXPECT_NE(outcomes[1].error().display().find("has a write id with a colon"), std::string::npos);
    EXPECT_EQ(outcomes[0].ok(), !c.append_fails);
    EXPECT_EQ(outcomes[2].ok(), !c.append_fails);

    const std::vector<std::string> stands =
        c.append_fails ? std::vector<std::string>{"before"} : std::vector<std::string>{"before", "g1", "g2"};
    auto values = [&] {
      std::vector<std::string> out;
      auto versions = VessikTestAccess::storage(*db)->storage_versions(c.key.ns, c.key.key);
      if (versions) {
        for (const auto& v : *versions) out.push_back(v.value->get<std::string>());
      }
      return out;
    };
    EXPECT_EQ(values(), stands);
    EXPECT_EQ(db->stats().total_versions, counted + stands.size() - 1);
    EXPECT_EQ(connected(), std::vector<bool>(3, true));
    // Causal links live in memory only: the versions are what a reopening must give back.
    const auto seen = seen_of(*db, c.key.key, false, c.key.ns);
    for (int life = 0; life < 2; ++life) {
      SCOPED_TRACE(life == 0 ? "in memory" : "reopened");
      EXPECT_EQ(values(), stands);
      EXPECT_EQ(runtime::run_sync(db->lookup_tiered(c.key.ns, c.key.key)).value().value->get<std::string>(),
                stands.back());
      EXPECT_EQ(seen_of(*db, c.key.key, false, c.key.ns), seen);
      EXPECT_EQ(seen_of(*db, "p", false), p_seen);
      db.reset();
      if (life == 0) {
        db = open_at(dir);
        ASSERT_TRUE(db);
      }
    }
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
  // Large only once written: each byte is escaped in six.
  frame.push_back(
      written(Json(std::string(DatabaseReplicas::kFoldApartBytes / 2, '\x01')), at(-9), {{"A", 11}}, "escaped"));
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
