#include "storage/causal_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorl/src/primitives/canonical_json.h"
#include "types/clock_bound.h"

namespace vessik {

// Read access to the maps that no operation exposes.
class CausalStorageTestPeer {
 public:
  static std::optional<VersionedValue> version(const CausalStorage& s, const std::string& write_id) {
    if (auto record = s.versions_.get(VersionId(write_id))) return to_versioned(*record);
    return std::nullopt;
  }
  // The stored value a version holds, to see which versions share one.
  static const StoredValue* stored_value(const CausalStorage& s, const std::string& write_id) {
    auto record = s.versions_.get(VersionId(write_id));
    return record ? record->value.get() : nullptr;
  }
  static std::optional<JsonPtr> value(const CausalStorage& s, const std::string& distinction_id) {
    if (auto stored = s.value_store_.get(VersionId(distinction_id))) return stored->tree();
    return std::nullopt;
  }
  // The key's cell held as a writer holds it.
  static std::unique_lock<SharedMutex> hold_cell(const CausalStorage& s, const std::string& key) {
    return std::unique_lock(s.cell_for(FullKey{"ns", key})->mu);
  }
};

namespace {

using Kind = RemoteWriteOutcome::Kind;
using Peer = CausalStorageTestPeer;

std::shared_ptr<quorl::Engine> new_engine() {
  return std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
}

VectorClock clock(std::map<std::string, uint64_t> c) { return VectorClock{std::move(c)}; }

VersionedValue version(Json value, Timestamp ts, std::string write_id, std::optional<std::string> previous,
                       std::string distinction_id = "d") {
  return VersionedValue{std::make_shared<const Json>(std::move(value)),
                        ts,
                        std::move(write_id),
                        std::move(distinction_id),
                        std::move(previous),
                        VectorClock{}};
}

std::vector<std::string> history_values(CausalStorage& s, const std::string& key) {
  std::vector<std::string> out;
  auto history = s.storage_history("ns", key);
  for (const auto& e : history.value()) out.push_back(e.value.get<std::string>());
  return out;
}

TEST(WriteIdNanos, ExactInRangeZeroOutside) {
  struct Case {
    Timestamp t;
    int64_t expected;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {{0, 0}, 0},
      {{1, 5}, 1'000'000'005},
      {{-1, 500'000'000}, -500'000'000},
      {{-9'223'372'037, 145'224'192}, kMin},  // 1677-09-21T00:12:43.145224192Z
      {{-9'223'372'037, 145'224'191}, 0},
      {{9'223'372'036, 854'775'807}, kMax},  // 2262-04-11T23:47:16.854775807Z
      {{9'223'372'036, 854'775'808}, 0},
      {{-62'135'596'800, 0}, 0},  // year 1
  };
  for (const auto& c : cases) EXPECT_EQ(write_id_nanos(c.t), c.expected) << c.t.seconds << "." << c.t.nanos;
}

// A record holds its write id only when it does not follow from the value and the time, and its
// previous version as that version's record when it has one: every id comes back as given.
TEST(StoredVersions, IdsComeBackAsGivenWhateverFormTheyAreHeldIn) {
  const std::string digest(64, 'a');
  const Timestamp t{1'700'000'000, 5};
  const std::string nanos = std::to_string(write_id_nanos(t));
  auto value = StoredValue::make(VersionId(digest), std::make_shared<const Json>(1u));
  auto odd_value = StoredValue::make(VersionId("d"), std::make_shared<const Json>(1u));
  auto before = make_stored_version(value, {1, 0}, VersionId(digest + "_1000000000"), VersionId::absent(), {});
  struct Case {
    StoredValuePtr value;
    std::string write_id;
    std::optional<std::string> previous;
    StoredVersionPtr previous_record;
    VectorClock clock;
  };
  const Case cases[] = {
      {value, digest + "_" + nanos, std::nullopt, nullptr, {}},                      // a local write
      {value, "merge_" + digest + "_" + nanos, digest + "_1000000000", before, {}},  // a merge on a chain
      {value, digest + "_7", digest + "_1000000000", before, {}},                    // another time than its own
      {value, std::string(64, 'b') + "_" + nanos, "elsewhere", before, {}},          // a record of another id
      {value, "tombstone_ns:k_" + nanos, "never-written", nullptr, clock({{"n", 2}})},
      {odd_value, "d_" + nanos, std::nullopt, nullptr, clock({{"local", 1}})},
      {value, digest, "", nullptr, {}},
      // Clocks of one node are held apart from the ids: with either, at any counter, and a name
      // too long for that form; clocks of several nodes stay maps.
      {value, digest + "_" + nanos, digest + "_1000000000", before,
       clock({{"0f4c2a9e-3b1d-4e8f-9a7c-5d6e7f809a1b", 7}})},
      {value, digest + "_" + nanos, std::nullopt, nullptr, clock({{"", UINT64_MAX}})},
      {value, digest + "_" + nanos, std::nullopt, nullptr, clock({{std::string(256, 'n'), 1}})},
      {value, digest + "_" + nanos, "elsewhere", nullptr, clock({{"n", 3}})},
      {value, "given", std::nullopt, nullptr, clock({{"n", 4}})},
      {value, digest + "_" + nanos, std::nullopt, nullptr, clock({{"a", 1}, {"b", 2}})},
  };
  for (const auto& c : cases) {
    const VersionId previous = c.previous ? VersionId(*c.previous) : VersionId::absent();
    auto record = make_stored_version(c.value, t, VersionId(c.write_id), previous, c.clock, c.previous_record);
    const VersionedValue v = to_versioned(*record);
    EXPECT_EQ(v.write_id, c.write_id);
    EXPECT_EQ(v.previous_version, c.previous) << c.write_id;
    EXPECT_EQ(v.timestamp, t) << c.write_id;
    EXPECT_EQ(v.vector_clock, c.clock) << c.write_id;
    EXPECT_EQ(record->write_id(), VersionId(c.write_id));
  }
}

// Each record holds the one before it, so dropping the newest of a long chain frees the whole
// chain: one record after another, never a recursion as deep as the chain.
TEST(StoredVersions, ALongChainIsFreedWithoutRecursion) {
  auto value = StoredValue::make(VersionId(std::string(64, 'c')), std::make_shared<const Json>(nullptr));
  StoredVersionPtr head;
  for (int64_t i = 0; i < 1'000'000; ++i) {
    const Timestamp t{i, 0};
    const VersionId previous = head ? head->write_id() : VersionId::absent();
    head = make_stored_version(value, t, VersionId::timed(value->distinction(), write_id_nanos(t), false), previous, {},
                               head);
  }
  EXPECT_EQ(head->previous().text(), std::string(64, 'c') + "_999998000000000");
  head = nullptr;
  EXPECT_EQ(value->refs.load(), 1u);
}

TEST(CausalStorage, PutsFormAChainAndShareEqualContent) {
  CausalStorage s(new_engine());
  auto a = s.storage_put("ns", "k", Json("same")).value();
  auto b = s.storage_put("ns", "k", Json("same")).value();
  auto c = s.storage_put("ns", "k", Json("other")).value();

  EXPECT_FALSE(a.previous_version);
  EXPECT_EQ(b.previous_version, a.write_id);
  EXPECT_EQ(c.previous_version, b.write_id);
  EXPECT_TRUE(a.vector_clock.clocks.empty());
  EXPECT_EQ(a.write_id, a.distinction_id + "_" + std::to_string(write_id_nanos(a.timestamp)));
  EXPECT_EQ(a.distinction_id, b.distinction_id);
  EXPECT_NE(a.write_id, b.write_id);
  EXPECT_EQ(Peer::stored_value(s, a.write_id), Peer::stored_value(s, b.write_id));  // one stored value
  EXPECT_NE(Peer::stored_value(s, a.write_id), Peer::stored_value(s, c.write_id));
  EXPECT_EQ(*Peer::value(s, a.distinction_id).value(), Json("same"));
  EXPECT_LT(a.timestamp, b.timestamp);

  EXPECT_EQ(s.storage_get("ns", "k").value().write_id, c.write_id);
  EXPECT_EQ(s.causal_node_count(), 3u);
  EXPECT_EQ(s.causal_graph().parents_of(c.write_id), std::vector<std::string>{b.write_id});

  // Only a replaced version is handed back (parsed); the current one and a missing key give none.
  EXPECT_FALSE(s.storage_current_unless(FullKey{"ns", "k"}, c.write_id));
  EXPECT_FALSE(s.storage_current_unless(FullKey{"ns", "missing"}, c.write_id));
  auto newer = s.storage_current_unless(FullKey{"ns", "k"}, b.write_id);
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->write_id, c.write_id);
  EXPECT_EQ(*newer->value, Json("other"));
}

// Values are held in a compact form and rebuilt on read: every kind must come back as the same
// value of the same kinds, the ones the text reader refuses (nesting past its bound, bytes that are
// not UTF-8) included, through the current version, the history and a point-in-time read.
TEST(CausalStorage, ValuesComeBackExactlyAsPut) {
  Json deep = Json::array();
  for (int i = 0; i < 300; ++i) deep = Json::array({std::move(deep)});
  const Json values[] = {
      Json(nullptr),
      Json(true),
      Json(0u),
      Json(-1),
      Json(std::numeric_limits<uint64_t>::max()),
      Json(std::numeric_limits<int64_t>::min()),
      Json(1.0),
      Json(-0.0),
      Json(0.1),
      Json(1e300),
      Json("text with \"quotes\", \\, \n and \u00e9"),
      Json(std::string("nul \0 inside", 13)),
      Json(std::string("not utf-8: \xff\xfe")),
      Json::object({{"b", Json::array({1u, 2.5, "x"})}, {"a", Json::object()}}),
      deep,
  };
  CausalStorage s(new_engine());
  for (size_t i = 0; i < std::size(values); ++i) {
    const std::string key = "k" + std::to_string(i);
    const auto put = s.storage_put("ns", key, values[i]).value();
    const auto got = s.storage_get("ns", key).value();
    const auto at = s.storage_version_at("ns", key, put.timestamp).value();
    const auto history = s.storage_history("ns", key).value();
    ASSERT_EQ(history.size(), 1u);
    const std::string expected = quorl::canonical_json(values[i]);
    for (const Json* v : {got.value.get(), at.value.get(), &history[0].value}) {
      EXPECT_EQ(quorl::canonical_json(*v), expected) << i;
      EXPECT_EQ(v->type(), values[i].type()) << i;
    }
    EXPECT_TRUE(quorl::is_normalized_json(*got.value)) << i;
    EXPECT_EQ(got.write_id, put.write_id);
    EXPECT_EQ(got.distinction_id, put.distinction_id);
  }
}

TEST(CausalStorage, SameContentOnTwoKeysAtOnceGetsTwoWriteIds) {
  // Write identifiers come from a clock that never repeats an instant, so equal content written
  // to different keys cannot share an entry of the version map.
  CausalStorage s(new_engine());
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(s.storage_put("ns", "k" + std::to_string(i), Json(1)).value().write_id);
  EXPECT_EQ(s.causal_node_count(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(s.storage_history("ns", "k" + std::to_string(i)).value().size(), 1u);
  }
}

TEST(CausalStorage, HistoryIsOldestFirstWithDistinctionIds) {
  CausalStorage s(new_engine());
  auto a = s.storage_put("ns", "k", Json("a")).value();
  s.storage_put("ns", "k", Json("b")).value();
  s.storage_put("ns", "k", Json("c")).value();
  EXPECT_EQ(history_values(s, "k"), (std::vector<std::string>{"a", "b", "c"}));
  auto h = s.storage_history("ns", "k").value();
  EXPECT_EQ(h[0].version_id, a.distinction_id);
  EXPECT_EQ(h[0].timestamp, a.timestamp);
}

// Versions with equal timestamps keep the walk's order: the current one first, then (on a chain)
// the oldest ancestor, then the newer ones.
TEST(CausalStorage, EqualTimestampsKeepTheLifoWalkOrder) {
  struct Case {
    const char* name;
    int64_t ta, tb, tc;  // seconds of A (oldest), B, C (current)
    Timestamp at;
    std::vector<std::string> history;
    std::string version_at;
  };
  const Case cases[] = {
      {"all equal", 10, 10, 10, {10, 0}, {"C", "A", "B"}, "C"},
      {"current oldest", 10, 10, 5, {10, 0}, {"C", "A", "B"}, "A"},
      {"plain chain", 1, 2, 3, {2, 500}, {"A", "B", "C"}, "B"},
      {"exact timestamp", 1, 2, 3, {3, 0}, {"A", "B", "C"}, "C"},
  };
  for (const auto& c : cases) {
    CausalStorage s(new_engine());
    s.insert_version("ns", "k", version("A", {c.ta, 0}, "A", std::nullopt));
    s.insert_version("ns", "k", version("B", {c.tb, 0}, "B", "A"));
    s.insert_version("ns", "k", version("C", {c.tc, 0}, "C", "B"));
    EXPECT_EQ(history_values(s, "k"), c.history) << c.name;
    EXPECT_EQ(s.storage_version_at("ns", "k", c.at).value().write_id, c.version_at) << c.name;
    // The walk at once breaks ties the same way.
    auto now_history = s.try_storage_history("ns", "k");
    ASSERT_TRUE(now_history) << c.name;
    std::vector<std::string> now_values;
    for (const auto& e : now_history->value()) now_values.push_back(e.value.get<std::string>());
    EXPECT_EQ(now_values, c.history) << c.name;
    auto now_at = s.try_storage_version_at("ns", "k", c.at);
    ASSERT_TRUE(now_at) << c.name;
    EXPECT_EQ(now_at->value().write_id, c.version_at) << c.name;
  }
}

// The walks at once answer only while no writer holds the key, only up to their bound of
// versions, and never on an engine that records (recording would take the state's lock). The keys
// start on a replayed version whose write id has a colon (it could name a key's node in the graph),
// so they are walked, not indexed.
TEST(CausalStorage, WalksAtOnceGiveWayToWritersLongHistoriesAndRecording) {
  CausalStorage s(new_engine());
  for (const char* key : {"at_bound", "past_bound"}) {
    s.insert_version("ns", key, version(Json(-1), {1'000'000'000LL, 0}, std::string(key) + ":first", std::nullopt));
  }
  auto walk_now = [&](const std::string& key) {
    auto at = s.try_storage_version_at("ns", key, Timestamp::now());
    auto history = s.try_storage_history("ns", key);
    EXPECT_EQ(at.has_value(), history.has_value()) << key;
    return history ? std::optional<size_t>(history->value().size()) : std::nullopt;
  };
  const size_t bound = CausalStorage::kVersionsWalkedNow;
  for (size_t i = 1; i < bound; ++i) s.storage_put("ns", "at_bound", Json(i)).value();
  for (size_t i = 1; i <= bound; ++i) s.storage_put("ns", "past_bound", Json(i)).value();
  EXPECT_EQ(walk_now("at_bound"), std::optional<size_t>(bound));
  EXPECT_EQ(walk_now("past_bound"), std::nullopt);
  EXPECT_EQ(s.storage_history("ns", "past_bound").value().size(), bound + 1);
  {
    auto writer = Peer::hold_cell(s, "at_bound");
    EXPECT_EQ(walk_now("at_bound"), std::nullopt);
  }
  EXPECT_EQ(walk_now("at_bound"), std::optional<size_t>(bound));

  CausalStorage recorded(std::make_shared<quorl::Engine>(quorl::Engine::Mode::kRecording));
  recorded.storage_put("ns", "k", Json(1)).value();
  const auto state = recorded.causal_graph().state();
  EXPECT_FALSE(recorded.try_storage_history("ns", "k"));
  EXPECT_EQ(recorded.causal_graph().state(), state);
}

// One query for the whole walk keeps history and time-travel reads linear in the versions.
TEST(CausalStorage, WalkRecordsOneAncestorsQueryFromTheCurrentVersion) {
  CausalStorage walked(new_engine());
  CausalStorage manual(new_engine());
  for (auto* s : {&walked, &manual}) {
    s->insert_version("ns", "k", version("A", {1, 0}, "A", std::nullopt));
    s->insert_version("ns", "k", version("B", {2, 0}, "B", "A"));
    s->insert_version("ns", "k", version("C", {3, 0}, "C", "B"));
  }
  walked.storage_history("ns", "k").value();
  manual.causal_graph().ancestors("C");
  EXPECT_EQ(walked.causal_graph().state(), manual.causal_graph().state());
}

TEST(CausalStorage, VersionAtBeforeTheFirstVersionCarriesFlooredSeconds) {
  struct Case {
    Timestamp first;
    Timestamp at;
    int64_t seconds;
  };
  const Case cases[] = {
      {{2, 0}, {1, 900'000'000}, 1},
      {{0, 0}, {-1, 500'000'000}, -1},  // 1969-12-31T23:59:59.500Z
      {{-5, 0}, {-6, 0}, -6},
      {{1'704'067'300, 0}, {1'704'067'200, 0}, 1'704'067'200},
  };
  for (const auto& c : cases) {
    CausalStorage s(new_engine());
    s.insert_version("ns", "k", version("A", c.first, "A", std::nullopt));
    auto r = s.storage_version_at("ns", "k", c.at);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), DatabaseError::Kind::kNoValueAtTimestamp);
    EXPECT_EQ(r.error().timestamp(), c.seconds);
  }
}

TEST(CausalStorage, ReadsOfMissingOrTombstonedKeysAreKeyNotFound) {
  CausalStorage s(new_engine());
  s.storage_put("ns", "gone", Json(1)).value();
  EXPECT_TRUE(s.create_tombstone("ns", "gone", VectorClock{}, "peer"));
  for (const char* key : {"never", "gone"}) {
    auto get = s.storage_get("ns", key);
    auto at = s.storage_version_at("ns", key, Timestamp::now());
    auto history = s.storage_history("ns", key);
    ASSERT_FALSE(get.ok() || at.ok() || history.ok()) << key;
    auto at_now = s.try_storage_version_at("ns", key, Timestamp::now());
    auto history_now = s.try_storage_history("ns", key);
    ASSERT_TRUE(at_now && history_now) << key;
    ASSERT_FALSE(at_now->ok() || history_now->ok()) << key;
    for (const auto* e : {&get.error(), &at.error(), &history.error(), &at_now->error(), &history_now->error()}) {
      EXPECT_EQ(e->display(), std::string("Key '") + key + "' not found in namespace 'ns'");
    }
  }
}

TEST(CausalStorage, ReplayedVersionWithUnknownPreviousStillLinks) {
  CausalStorage s(new_engine());
  s.insert_version("ns", "k", version("B", {2, 0}, "B", "never-replayed"));
  EXPECT_EQ(s.causal_graph().parents_of("B"), std::vector<std::string>{"never-replayed"});
  EXPECT_EQ(history_values(s, "k"), std::vector<std::string>{"B"});
}

// Writes whose log append failed are taken back in whatever order their callers get there; a
// version that was written on top of them (and succeeded) ends up on the last surviving one.
TEST(CausalStorage, RollbackInAnyOrderLeavesTheSurvivorsChained) {
  for (bool newest_first : {true, false}) {
    CausalStorage s(new_engine());
    auto a = s.storage_put("ns", "k", Json("a")).value();
    auto b = s.storage_put("ns", "k", Json("b")).value();
    auto c = s.storage_put("ns", "k", Json("c")).value();
    auto d = s.storage_put("ns", "k", Json("d")).value();
    const FullKey key{"ns", "k"};
    if (newest_first) {
      s.storage_rollback(key, c);
      s.storage_rollback(key, b);
    } else {
      s.storage_rollback(key, b);
      s.storage_rollback(key, c);
    }
    EXPECT_EQ(history_values(s, "k"), (std::vector<std::string>{"a", "d"})) << newest_first;
    EXPECT_EQ(s.storage_get("ns", "k").value().previous_version, a.write_id) << newest_first;
    EXPECT_EQ(s.causal_node_count(), 2u) << newest_first;
    s.storage_rollback(key, d);
    EXPECT_EQ(s.storage_get("ns", "k").value().write_id, a.write_id) << newest_first;
    s.storage_rollback(key, a);
    EXPECT_FALSE(s.storage_get("ns", "k").ok()) << newest_first;
    EXPECT_EQ(s.causal_node_count(), 0u) << newest_first;
  }
}

TEST(CausalStorage, ListingsAndCounts) {
  CausalStorage s(new_engine());
  EXPECT_TRUE(s.storage_list_namespaces().empty());
  for (auto [ns, key] : {std::pair{"b", "kk"}, {"b", "k"}, {"a", "z"}, {"__views", "v"}, {"b", "k"}}) {
    s.storage_put(ns, key, Json(nullptr)).value();
  }
  EXPECT_EQ(s.storage_list_keys("b"), (std::vector<std::string>{"k", "kk"}));
  EXPECT_TRUE(s.storage_list_keys("none").empty());
  EXPECT_EQ(s.storage_list_namespaces(), (std::vector<std::string>{"__views", "a", "b"}));
  EXPECT_EQ(s.storage_key_count(), 4u);
  EXPECT_EQ(s.causal_node_count(), 5u);
  EXPECT_EQ(s.storage_namespace_count(), 3u);
  EXPECT_EQ(s.storage_namespace_size("b"), 2u);
  EXPECT_EQ(s.storage_namespace_size("none"), 0u);
  auto scan = s.storage_scan_namespace("b");
  EXPECT_EQ(scan.size(), 2u);
  EXPECT_TRUE(s.storage_scan_namespace("c").empty());
}

// The keys of `ns` in the order of the walk of every shard, which a query without a sort returns.
std::vector<std::string> walk_order(const CausalStorage& s, const std::string& ns) {
  std::vector<std::string> keys;
  s.for_each_current([&](const FullKey& k, const VersionedValue&) {
    if (k.ns == ns) keys.push_back(k.key);
  });
  return keys;
}

// A walk of one namespace meets its keys in the order of the walk of every shard, whether it reads
// the namespace's list (a small part of the store) or walks the shards (a large part), after
// removals that move entries within their shard; visiting shard by shard gives the same rows.
TEST(CausalStorage, NamespaceWalksKeepTheOrderOfTheWalkOfEveryShard) {
  CausalStorage s(new_engine());
  const std::pair<std::string, int> spaces[] = {{"big", 6000}, {"mid", 700}, {"tiny", 3}, {"", 40}, {"bi", 9}};
  for (const auto& [ns, n] : spaces) {
    for (int i = 0; i < n; ++i) s.storage_put(ns, "k" + std::to_string(i), Json(i)).value();
  }
  for (int i = 0; i < 6000; i += 5) s.create_tombstone("big", "k" + std::to_string(i), {}, "test").value();
  for (int i = 0; i < 700; i += 3) s.create_tombstone("mid", "k" + std::to_string(i), {}, "test").value();
  for (const auto& ns : {"big", "mid", "tiny", "", "bi", "none"}) {
    const std::vector<std::string> want = walk_order(s, ns);
    std::vector<std::string> whole, by_shard;
    s.storage_visit_namespace(ns, [&](const std::string& key, const VersionedValue& v) {
      whole.push_back(key);
      EXPECT_EQ(*v.value, *s.storage_get(ns, key)->value);
    });
    const auto keys = s.storage_namespace_keys(ns);
    for (size_t shard = 0; shard < s.storage_shard_count(); ++shard) {
      s.storage_visit_namespace_records(
          keys, shard, [&](const std::string& key, const StoredVersionPtr&) { by_shard.push_back(key); });
    }
    EXPECT_EQ(whole, want) << ns;
    EXPECT_EQ(by_shard, want) << ns;
    EXPECT_EQ(s.storage_scan_namespace(ns).size(), want.size()) << ns;
  }
}

// A walk of a small namespace reads about its own keys, the same beside no other key as beside many;
// one of a namespace that holds most of the store reads no more than the store.
TEST(CausalStorage, ANamespaceWalkReadsItsOwnKeysNotTheStore) {
  for (const int others : {0, 20'000}) {
    CausalStorage s(new_engine());
    for (int i = 0; i < 3; ++i) s.storage_put("tiny", "t" + std::to_string(i), Json(i)).value();
    std::vector<std::pair<FullKey, Json>> items;
    for (int i = 0; i < others; ++i)
      items.push_back({FullKey{"n" + std::to_string(i % 50), std::to_string(i)}, Json(i)});
    if (!items.empty()) s.storage_put_batch(std::move(items)).value();
    const uint64_t before = s.storage_entries_read();
    size_t rows = 0;
    s.storage_visit_namespace("tiny", [&](const std::string&, const VersionedValue&) { ++rows; });
    EXPECT_EQ(rows, 3u);
    EXPECT_LE(s.storage_entries_read() - before, 2u * 3u) << others << " other keys";
  }
  CausalStorage s(new_engine());
  for (int i = 0; i < 2000; ++i) s.storage_put(i % 10 ? "most" : "rest", std::to_string(i), Json(i)).value();
  const uint64_t before = s.storage_entries_read();
  s.storage_visit_namespace("most", [](const std::string&, const VersionedValue&) {});
  EXPECT_LE(s.storage_entries_read() - before, 2000u);
}

// Walks of a small namespace while its keys come and go and the rest of the store grows: every row
// is one of its own with its own value, each key once, and a key that stays is always met.
TEST(CausalStorage, NamespaceWalksRacingWritesSeeOnlyTheirOwnRows) {
  CausalStorage s(new_engine());
  std::vector<std::pair<FullKey, Json>> items;
  for (int i = 0; i < 5000; ++i) items.push_back({FullKey{"rest", std::to_string(i)}, Json(i)});
  for (int i = 0; i < 20; ++i) items.push_back({FullKey{"small", "stays" + std::to_string(i)}, Json("stays")});
  s.storage_put_batch(std::move(items)).value();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 300; ++round) {
      for (int i = 0; i < 10; ++i) s.storage_put("small", "comes" + std::to_string(i), Json("comes")).value();
      for (int i = 0; i < 10; ++i) s.create_tombstone("small", "comes" + std::to_string(i), {}, "test").value();
      s.storage_put("rest", "more" + std::to_string(round), Json(round)).value();
    }
    done = true;
  });
  int walks = 0;
  while (!done || walks < 10) {
    std::map<std::string, int> met;
    s.storage_visit_namespace("small", [&](const std::string& key, const VersionedValue& v) {
      ++met[key];
      EXPECT_EQ(*v.value, Json(key.rfind("stays", 0) == 0 ? "stays" : "comes")) << key;
    });
    int stays = 0;
    for (const auto& [key, n] : met) {
      EXPECT_EQ(n, 1) << key;
      stays += key.rfind("stays", 0) == 0;
    }
    EXPECT_EQ(stays, 20);
    ++walks;
  }
  writer.join();
}

// Keys taken out by tombstones among many others, in several namespaces whose names are prefixes
// of each other's: every other key stays readable and listed, and a removed key can come back.
TEST(CausalStorage, ManyKeysSurviveTheRemovalOfOthers) {
  CausalStorage s(new_engine());
  constexpr int kKeys = 4000;
  const std::string spaces[] = {"a", "ab", ""};
  auto key_of = [&](int i) { return FullKey{spaces[i % 3], std::string(i % 5, 'k') + std::to_string(i)}; };
  for (int i = 0; i < kKeys; ++i) s.storage_put(key_of(i).ns, key_of(i).key, Json(i)).value();
  std::map<std::string, std::vector<std::string>> listed;
  for (int i = 0; i < kKeys; ++i) {
    const FullKey k = key_of(i);
    if (i % 7 == 0 || i % 11 == 0) {
      EXPECT_TRUE(s.create_tombstone(k.ns, k.key, {}, "test"));
    } else {
      listed[k.ns].push_back(k.key);
    }
  }
  size_t live = 0;
  for (auto& [ns, keys] : listed) {
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(s.storage_list_keys(ns), keys) << ns;
    live += keys.size();
  }
  EXPECT_EQ(s.storage_key_count(), live);
  for (int i = 0; i < kKeys; ++i) {
    const FullKey k = key_of(i);
    auto got = s.storage_get(k.ns, k.key);
    ASSERT_EQ(got.ok(), i % 7 != 0 && i % 11 != 0) << i;
    if (got.ok()) {
      EXPECT_EQ(*got->value, Json(i));
    }
  }
  s.storage_put(key_of(7).ns, key_of(7).key, Json("back")).value();
  EXPECT_EQ(*s.storage_get(key_of(7).ns, key_of(7).key)->value, Json("back"));
  EXPECT_EQ(s.storage_key_count(), live + 1);
}

// The listings made at once give the listings' answers up to their bound and decline past it; a
// namespace emptied by tombstones is no longer listed or counted, and comes back with a new key.
TEST(CausalStorage, ListingsAtOnceStopAtTheirBoundAndEmptiedNamespacesGo) {
  CausalStorage s(new_engine());
  const size_t bound = CausalStorage::kListedNow;
  std::vector<std::pair<FullKey, Json>> items;
  for (size_t i = 0; i <= bound; ++i) items.push_back({FullKey{"big", std::to_string(i)}, Json(i)});
  items.push_back({FullKey{"small", "x"}, Json(1)});
  items.push_back({FullKey{"gone", "y"}, Json(2)});
  s.storage_put_batch(std::move(items)).value();

  EXPECT_FALSE(s.try_storage_list_keys("big"));
  EXPECT_EQ(s.storage_list_keys("big").size(), bound + 1);
  EXPECT_EQ(s.try_storage_list_keys("small"), std::optional(std::vector<std::string>{"x"}));
  EXPECT_EQ(s.try_storage_list_keys("none"), std::optional(std::vector<std::string>{}));
  EXPECT_TRUE(s.create_tombstone("big", "0", {}, "test"));
  EXPECT_EQ(s.try_storage_list_keys("big"), std::optional(s.storage_list_keys("big")));

  EXPECT_TRUE(s.create_tombstone("gone", "y", {}, "test"));
  EXPECT_EQ(s.storage_list_namespaces(), (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(s.try_storage_list_namespaces(), std::optional(s.storage_list_namespaces()));
  EXPECT_EQ(s.storage_namespace_count(), 2u);
  EXPECT_TRUE(s.storage_list_keys("gone").empty());
  s.storage_put("gone", "z", Json(3)).value();
  EXPECT_EQ(s.storage_list_namespaces(), (std::vector<std::string>{"big", "gone", "small"}));
  EXPECT_EQ(s.storage_list_keys("gone"), (std::vector<std::string>{"z"}));
}

TEST(CausalStorage, BatchStoresItemsInOrder) {
  CausalStorage s(new_engine());
  std::vector<std::pair<FullKey, Json>> items = {
      {{"ns", "k"}, Json(1)}, {{"ns", "k"}, Json(2)}, {{"ns", "j"}, Json(3)}};
  auto stored = s.storage_put_batch(std::move(items)).value();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1].previous_version, stored[0].write_id);
  EXPECT_FALSE(stored[2].previous_version);
  EXPECT_EQ(*s.storage_get("ns", "k").value().value, Json(2));
}

// A batch committed by key groups on several threads: its timestamps rise in item order and a
// key's items chain one after another. With single puts of its keys racing it (writers that do
// not take the write-order stripes), every chain still rises in time.
TEST(CausalStorage, SpreadBatchKeepsItemOrderAndChainsInTimeOrder) {
  constexpr int kKeys = 50, kItems = 600;
  auto spread = [](size_t n, quorl::FunctionRef<void(size_t)> piece) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) piece(i);
      });
    for (auto& t : threads) t.join();
  };
  for (const bool racing : {false, true}) {
    SCOPED_TRACE(racing ? "racing puts" : "alone");
    CausalStorage s(new_engine());
    std::vector<FullKey> keys;
    std::vector<VersionId> folded;
    std::vector<std::string> texts;
    std::vector<std::string> expected_ids;
    for (int i = 0; i < kItems; ++i) {
      keys.push_back({"ns", "k" + std::to_string(i * 7 % kKeys)});
      auto identity = s.identify_value(Json{{"i", i}});
      expected_ids.push_back(identity.distinction.id);
      folded.emplace_back(identity.distinction.id);
      texts.push_back(std::move(identity.text));
    }
    std::vector<CausalStorage::FoldedItem> items;
    for (int i = 0; i < kItems; ++i) items.push_back({&keys[i], &folded[i], texts[i], nullptr});
    std::atomic<bool> stop{false};
    std::thread racer([&] {
      for (int r = 0; racing && !stop.load(); ++r) (void)s.storage_put("ns", "k" + std::to_string(r % kKeys), Json(r));
    });
    std::vector<VersionedValue> stored;
    auto records = s.storage_put_batch_spread(items, nullptr, spread);
    ASSERT_TRUE(records);
    for (const auto& record : *records) stored.push_back(to_versioned(*record));
    stop = true;
    racer.join();

    ASSERT_EQ(stored.size(), static_cast<size_t>(kItems));
    std::map<std::string, size_t> last_of_key;
    for (int i = 0; i < kItems; ++i) {
      EXPECT_EQ(stored[i].distinction_id, expected_ids[i]) << i;
      EXPECT_EQ(*stored[i].value, (Json{{"i", i}})) << i;
      if (racing) continue;
      if (i > 0) {
        EXPECT_LT(stored[i - 1].timestamp, stored[i].timestamp) << i;
      }
      auto last = last_of_key.find(keys[i].key);
      if (last != last_of_key.end()) {
        EXPECT_EQ(stored[i].previous_version, stored[last->second].write_id) << i;
      }
      last_of_key[keys[i].key] = i;
    }
    for (int k = 0; k < kKeys; ++k) {
      auto versions = s.storage_versions("ns", "k" + std::to_string(k)).value();
      for (const auto& v : versions) {
        if (!v.previous_version) continue;
        auto previous = Peer::version(s, *v.previous_version);
        ASSERT_TRUE(previous);
        EXPECT_LT(previous->timestamp, v.timestamp) << v.write_id;
      }
    }
  }
}

TEST(RemoteWrites, ClockOutcomesAgainstTheCurrentVersion) {
  struct Case {
    VectorClock current;
    VectorClock incoming;
    Kind expected;
  };
  const Case cases[] = {
      {clock({{"a", 2}}), clock({{"a", 1}}), Kind::kRejected},
      {clock({{"a", 2}}), clock({{"a", 2}}), Kind::kIgnored},
      {clock({{"a", 2}}), clock({{"a", 3}}), Kind::kApplied},
      {clock({{"a", 2}}), clock({{"a", 1}, {"b", 1}}), Kind::kConflict},
      {VectorClock{}, clock({{"a", 1}}), Kind::kApplied},  // over a local (empty-clock) version
      {VectorClock{}, VectorClock{}, Kind::kIgnored},
  };
  for (const auto& c : cases) {
    CausalStorage s(new_engine());
    const auto before = c.current.clocks.empty()
                            ? s.storage_put("ns", "k", Json("old")).value()
                            : s.apply_remote_write("ns", "k", Json("old"), c.current).value().version;
    auto out = s.apply_remote_write("ns", "k", Json("new"), c.incoming).value();
    EXPECT_EQ(out.kind, c.expected);
    const auto now = s.storage_get("ns", "k").value();
    if (c.expected == Kind::kApplied) {
      EXPECT_EQ(out.version.previous_version, before.write_id);
      EXPECT_EQ(out.version.vector_clock, c.incoming);  // as received: no "local" entry
      EXPECT_EQ(now.write_id, out.version.write_id);
    } else {
      EXPECT_EQ(out.version.write_id, before.write_id);
      EXPECT_EQ(now.write_id, before.write_id);
      EXPECT_EQ(*now.value, Json("old"));
    }
    if (c.expected == Kind::kConflict) {
      EXPECT_EQ(out.incoming_clock, c.incoming);
    }
  }
}

TEST(RemoteWrites, FirstWriteOfAKeyIsAppliedWithoutPrevious) {
  CausalStorage s(new_engine());
  auto out = s.apply_remote_write("ns", "k", Json(1), clock({{"a", 1}})).value();
  EXPECT_EQ(out.kind, Kind::kApplied);
  EXPECT_FALSE(out.version.previous_version);
  EXPECT_EQ(out.version.vector_clock, clock({{"a", 1}}));
  EXPECT_EQ(out.version.write_id,
            out.version.distinction_id + "_" + std::to_string(write_id_nanos(out.version.timestamp)));
}

TEST(RemoteWrites, OnlyWritesCausallyAfterATombstoneBringTheKeyBack) {
  struct Case {
    VectorClock incoming;
    Kind expected;
  };
  // The tombstone's clock is {a: 1, local: 1}.
  const Case cases[] = {
      {clock({{"a", 1}}), Kind::kRejected},
      {clock({{"b", 1}}), Kind::kRejected},  // concurrent with the delete
      {clock({{"a", 1}, {"local", 1}}), Kind::kIgnored},
      {clock({{"a", 2}, {"local", 1}}), Kind::kApplied},
  };
  for (const auto& c : cases) {
    CausalStorage s(new_engine());
    s.apply_remote_write("ns", "k", Json("old"), clock({{"a", 1}})).value();
    EXPECT_TRUE(s.create_tombstone("ns", "k", VectorClock{}, "peer"));
    auto out = s.apply_remote_write("ns", "k", Json("new"), c.incoming).value();
    EXPECT_EQ(out.kind, c.expected);
    EXPECT_EQ(s.storage_get("ns", "k").ok(), c.expected == Kind::kApplied);
    if (c.expected == Kind::kApplied) {
      EXPECT_FALSE(out.version.previous_version);  // a new chain
    } else {
      EXPECT_EQ(out.version.distinction_id, "tombstone");
      EXPECT_EQ(out.version.vector_clock, clock({{"a", 1}, {"local", 1}}));
    }
    EXPECT_TRUE(s.has_tombstone("ns", "k"));
  }
}

TEST(Merges, ClockIsMergedThenLocalAdvanced) {
  CausalStorage s(new_engine());
  auto current = s.apply_remote_write("ns", "k", Json("old"), clock({{"a", 1}})).value().version;
  auto first = s.merge_concurrent_write("ns", "k", current, Json("new"), clock({{"b", 2}})).value();
  EXPECT_EQ(first.vector_clock, clock({{"a", 1}, {"b", 2}, {"local", 1}}));
  EXPECT_EQ(first.previous_version, current.write_id);
  EXPECT_EQ(*first.value, Json("new"));
  EXPECT_EQ(first.write_id, "merge_" + first.distinction_id + "_" + std::to_string(write_id_nanos(first.timestamp)));
  auto second = s.merge_concurrent_write("ns", "k", first, Json("newer"), clock({{"b", 1}})).value();
  EXPECT_EQ(second.vector_clock, clock({{"a", 1}, {"b", 2}, {"local", 2}}));
  EXPECT_EQ(s.storage_get("ns", "k").value().write_id, second.write_id);
  EXPECT_EQ(s.storage_history("ns", "k").value().size(), 3u);
}

TEST(Merges, ACurrentVersionFromTheFutureKeepsTheExistingValue) {
  CausalStorage s(new_engine());
  auto future = version("old", Timestamp{Timestamp::now().seconds + 3600, 0}, "F", std::nullopt);
  future.distinction_id = s.engine()->value_to_distinction(Json("old")).id;
  s.insert_version("ns", "k", future);
  auto merged = s.merge_concurrent_write("ns", "k", future, Json("new"), clock({{"b", 1}})).value();
  EXPECT_EQ(*merged.value, Json("old"));
  EXPECT_EQ(merged.write_id.rfind("merge_" + future.distinction_id + "_", 0), 0u);
}

TEST(Merges, AWriteThatLandedSinceTheConflictStaysOnTheChain) {
  CausalStorage s(new_engine());
  s.apply_remote_write("ns", "k", Json("v1"), clock({{"a", 1}})).value();
  auto conflict = s.apply_remote_write("ns", "k", Json("x"), clock({{"b", 1}})).value();
  ASSERT_EQ(conflict.kind, Kind::kConflict);
  auto landed = s.storage_put("ns", "k", Json("v2")).value();
  auto merged = s.merge_concurrent_write("ns", "k", conflict.version, Json("x"), conflict.incoming_clock).value();
  EXPECT_EQ(merged.previous_version, landed.write_id);
  EXPECT_EQ(history_values(s, "k"), (std::vector<std::string>{"v1", "v2", "x"}));
}

TEST(Merges, AKeyDeletedSinceTheConflictStaysDeletedUnlessTheWriteFollowsTheDelete) {
  struct Case {
    VectorClock incoming;
    bool revived;
  };
  // The conflict is {b: 1} against {a: 1}; the tombstone then carries {a: 1, local: 1}.
  const Case cases[] = {
      {clock({{"b", 1}}), false},
      {clock({{"a", 2}, {"b", 1}, {"local", 1}}), true},
  };
  for (const auto& c : cases) {
    CausalStorage s(new_engine());
    s.apply_remote_write("ns", "k", Json("v1"), clock({{"a", 1}})).value();
    auto conflict = s.apply_remote_write("ns", "k", Json("x"), clock({{"b", 1}})).value();
    ASSERT_EQ(conflict.kind, Kind::kConflict);
    EXPECT_TRUE(s.create_tombstone("ns", "k", VectorClock{}, "peer"));
    auto merged = s.merge_concurrent_write("ns", "k", conflict.version, Json("x"), c.incoming).value();
    EXPECT_EQ(s.storage_get("ns", "k").ok(), c.revived);
    EXPECT_EQ(merged.distinction_id == "tombstone", !c.revived);
  }
}

// A version this node makes may name no more nodes in its clock than a peer takes. Key "k" holds a
// peer's version whose clock names exactly that many; every road that would widen it is refused,
// leaving the key's versions, current value and the batch's other keys as they were; a writer
// already named in the clock still writes.
TEST(ClockBound, EveryRoadThatWouldWidenAClockPastTheBoundIsRefusedWithNothingStored) {
  const std::string me = "me";
  auto run_spread = [](size_t n, quorl::FunctionRef<void(size_t)> piece) {
    for (size_t i = 0; i < n; ++i) piece(i);
  };
  struct Road {
    const char* name;
    std::function<Result<Unit>(CausalStorage&, const VersionedValue& current)> write;
    size_t width;  // of the clock the refused write would have made
  };
  const std::vector<Road> roads = {
      {"put",
       [&](CausalStorage& s, const VersionedValue&) -> Result<Unit> {
         auto put = s.storage_put("ns", "k", Json("mine"), &me);
         if (!put) return fail(put.error());
         return Unit{};
       },
       kMaxClockEntries + 1},
      {"batch",
       [&](CausalStorage& s, const VersionedValue&) -> Result<Unit> {
         std::vector<std::pair<FullKey, Json>> items = {{{"ns", "k"}, Json("mine")}};
         auto put = s.storage_put_batch(std::move(items), &me);
         if (!put) return fail(put.error());
         return Unit{};
       },
       kMaxClockEntries + 1},
      {"spread batch",
       [&](CausalStorage& s, const VersionedValue&) -> Result<Unit> {
         const std::vector<FullKey> keys = {{"ns", "before"}, {"ns", "k"}, {"ns", "after"}, {"ns", "before"}};
         std::vector<VersionId> ids;
         std::vector<std::string> texts;
         for (int i = 0; i < 4; ++i) {
           ids.push_back(VersionId(s.fold_value(Json(i))));
           texts.push_back(std::to_string(i));
         }
         std::vector<CausalStorage::FoldedItem> items;
         for (size_t i = 0; i < keys.size(); ++i) items.push_back({&keys[i], &ids[i], texts[i], nullptr});
         auto put = s.storage_put_batch_spread(items, &me, run_spread);
         if (!put) return fail(put.error());
         return Unit{};
       },
       kMaxClockEntries + 1},
      {"merge",
       [&](CausalStorage& s, const VersionedValue& current) -> Result<Unit> {
         auto merged = s.merge_concurrent_write("ns", "k", current, Json("mine"), clock({{"x", 1}}));
         if (!merged) return fail(merged.error());
         return Unit{};
       },
       kMaxClockEntries + 2},
      {"tombstone",
       [&](CausalStorage& s, const VersionedValue& current) -> Result<Unit> {
         VectorClock later = current.vector_clock;
         later.increment("n0");
         auto deleted = s.create_tombstone("ns", "k", later, "peer");
         if (!deleted) return fail(deleted.error());
         return Unit{};
       },
       kMaxClockEntries + 1},
  };
  VectorClock full;
  for (size_t i = 0; i < kMaxClockEntries; ++i) full.clocks["n" + std::to_string(i)] = 1;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    CausalStorage s(new_engine());
    const Timestamp now = Timestamp::now();
    VersionedValue wide{std::make_shared<const Json>("wide"), now, "w-1", "", std::nullopt, full};
    ASSERT_EQ(s.apply_replica_version({"ns", "k"}, wide).value().kind, ReplicaOutcome::Kind::kApplied);
    const VersionedValue current = s.storage_get("ns", "k").value();
    const auto ids = s.storage_version_ids({"ns", "k"});

    auto refused = road.write(s, current);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DatabaseError::Kind::kInvalidData);
    EXPECT_TRUE(is_clock_bound_refusal(refused.error()));
    EXPECT_EQ(refused.error().display(),
              "Invalid data: Cannot write key 'k' in namespace 'ns': its vector clock would name " +
                  std::to_string(road.width) + " nodes, past the bound of 1024 (every node that wrote the key " +
                  "holds an entry, and peers refuse a wider clock)");
    EXPECT_EQ(s.storage_version_ids({"ns", "k"}), ids);
    EXPECT_EQ(s.storage_get("ns", "k").value().write_id, current.write_id);
    EXPECT_FALSE(s.has_tombstone("ns", "k"));
    EXPECT_EQ(s.storage_list_keys("ns"), std::vector<std::string>{"k"});
    EXPECT_EQ(s.causal_node_count(), ids.size());

    // A writer the clock already names adds no entry.
    auto named = s.storage_put("ns", "k", Json("theirs"), &full.clocks.begin()->first);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->vector_clock.clocks.size(), kMaxClockEntries);
  }
}

TEST(Tombstones, RemoveTheCurrentEntryAndKeepAVersion) {
  CausalStorage s(new_engine());
  auto current = s.apply_remote_write("n\"s", "k", Json(1), clock({{"a", 3}})).value().version;
  const auto nodes = s.causal_node_count();
  auto t = *s.create_tombstone("n\"s", "k", clock({{"b", 1}}), "peer-7");
  EXPECT_EQ(t.key, (FullKey{"n\"s", "k"}));
  EXPECT_EQ(t.vector_clock, clock({{"a", 3}, {"b", 1}, {"local", 1}}));
  EXPECT_EQ(t.deleted_by, "peer-7");
  EXPECT_GT(t.deleted_at, current.timestamp);
  EXPECT_FALSE(s.storage_get("n\"s", "k").ok());
  EXPECT_EQ(s.storage_key_count(), 0u);
  EXPECT_EQ(s.causal_node_count(), nodes);
  EXPECT_EQ(s.get_tombstone("n\"s", "k")->deleted_by, "peer-7");
  EXPECT_TRUE(Peer::version(s, current.write_id));

  // A later local write starts a new chain; the record stays.
  auto fresh = s.storage_put("n\"s", "k", Json(2)).value();
  EXPECT_FALSE(fresh.previous_version);
  EXPECT_TRUE(s.has_tombstone("n\"s", "k"));
}

TEST(Tombstones, VersionIdCarriesTheEscapedDebugKey) {
  CausalStorage s(new_engine());
  auto t = *s.create_tombstone("n\"s", "k", VectorClock{}, "peer");
  EXPECT_EQ(t.vector_clock, clock({{"local", 1}}));
  // The tombstone version is the only version of the key; find it through a rejected write.
  auto out = s.apply_remote_write("n\"s", "k", Json(1), VectorClock{}).value();
  EXPECT_EQ(out.kind, Kind::kRejected);
  const std::string prefix = "tombstone_FullKey { namespace: \"n\\\"s\", key: \"k\" }_";
  EXPECT_EQ(out.version.write_id.rfind(prefix, 0), 0u) << out.version.write_id;
}

TEST(Tombstones, RecordOperations) {
  CausalStorage s(new_engine());
  EXPECT_FALSE(s.get_tombstone("ns", "k"));
  s.storage_put("ns", "k", Json(1)).value();
  s.insert_tombstone(Tombstone{{"ns", "k"}, {5, 0}, clock({{"a", 1}}), "x"});
  s.insert_tombstone(Tombstone{{"ns", "k"}, {6, 0}, clock({{"a", 2}}), "y"});
  EXPECT_TRUE(s.storage_get("ns", "k").ok());  // inserting a record removes nothing
  EXPECT_EQ(s.get_tombstone("ns", "k")->deleted_by, "y");
  EXPECT_EQ(s.list_tombstones().size(), 1u);

  auto clocks = CausalStorage::collect_tombstone_clocks({Tombstone{{"ns", "k"}, {}, clock({{"a", 1}}), ""},
                                                         Tombstone{{"ns", "j"}, {}, clock({{"c", 1}}), ""},
                                                         Tombstone{{"ns", "k"}, {}, clock({{"b", 4}}), ""}});
  EXPECT_EQ(clocks.size(), 2u);
  EXPECT_EQ(clocks.at(FullKey{"ns", "k"}), clock({{"b", 4}}));
}

TEST(Snapshots, RoundTripKeepsCurrentAndHistory) {
  CausalStorage s(new_engine());
  for (const char* v : {"a1", "a2", "a3"}) s.storage_put("ns", "a", Json(v)).value();
  s.storage_put("ns", "b", Json("b1")).value();
  s.storage_put("ns", "gone", Json("g")).value();
  EXPECT_TRUE(s.create_tombstone("ns", "gone", VectorClock{}, "peer"));

  auto snap = s.export_snapshot();
  EXPECT_EQ(snap.current.size(), 2u);
  ASSERT_EQ(snap.history.size(), 2u);
  EXPECT_EQ(snap.history.at(FullKey{"ns", "a"}).size(), 3u);

  auto copy = CausalStorage::storage_from_snapshot(new_engine(), snap.current, snap.history);
  EXPECT_EQ(copy->storage_get("ns", "a").value().write_id, s.storage_get("ns", "a").value().write_id);
  EXPECT_EQ(history_values(*copy, "a"), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(history_values(*copy, "b"), std::vector<std::string>{"b1"});
  EXPECT_FALSE(copy->storage_get("ns", "gone").ok());
  EXPECT_FALSE(copy->has_tombstone("ns", "gone"));
  EXPECT_EQ(copy->causal_node_count(), 4u);
}

TEST(Snapshots, EdgesFollowListOrderNotPreviousFields) {
  FullKeyHistoryMap history;
  history[FullKey{"ns", "k"}] = {version("A", {1, 0}, "A", "C"), version("B", {2, 0}, "B", std::nullopt),
                                 version("C", {3, 0}, "C", "A")};
  FullKeyMap current{{FullKey{"ns", "k"}, version("C", {3, 0}, "C", "A")}};
  auto s = CausalStorage::storage_from_snapshot(new_engine(), current, history);
  EXPECT_EQ(s->causal_graph().parents_of("B"), std::vector<std::string>{"A"});
  EXPECT_EQ(s->causal_graph().parents_of("C"), std::vector<std::string>{"B"});
  EXPECT_TRUE(s->causal_graph().parents_of("A").empty());
}

TEST(Snapshots, ValuesAreFiledOnlyUnderTheirRecomputedDistinction) {
  auto engine = new_engine();
  const std::string honest = engine->value_to_distinction(Json("real")).id;
  const std::string claimed = engine->value_to_distinction(Json("other")).id;
  FullKeyMap current{{FullKey{"ns", "k"}, version("real", {1, 0}, "W", std::nullopt, claimed)}};
  FullKeyHistoryMap history{{FullKey{"ns", "k"}, {version("real", {1, 0}, "W", std::nullopt, claimed)}}};
  auto s = CausalStorage::storage_from_snapshot(engine, current, history);
  EXPECT_FALSE(Peer::value(*s, claimed));
  ASSERT_TRUE(Peer::value(*s, honest));
  EXPECT_EQ(*Peer::value(*s, honest).value(), Json("real"));
  // A later local put of "other" must get "other", not the peer's value.
  EXPECT_EQ(*s->storage_put("ns", "j", Json("other")).value().value, Json("other"));
}

TEST(CausalStorageStress, EveryKeyHistoryIsAChainEndingAtItsCurrentVersion) {
  CausalStorage s(new_engine());
  constexpr int kThreads = 8, kKeys = 12, kPerThread = 150;
  std::atomic<int> writes_per_key[kKeys] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int k = (t * 7 + i) % kKeys;
        const std::string key = "k" + std::to_string(k);
        if (i % 5 == 4) {
          (void)s.storage_history("ns", key);  // walks hold the key shared while writers wait
          (void)s.storage_version_at("ns", key, Timestamp::now());
          (void)s.try_storage_history("ns", key);  // the index read in place, beside its writers
          (void)s.try_storage_version_at("ns", key, Timestamp::now());
          continue;
        }
        // Equal content across keys and threads, so identifiers would collide without a unique clock.
        s.storage_put("ns", key, Json(i % 3)).value();
        writes_per_key[k].fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();

  uint64_t total = 0;
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "k" + std::to_string(k);
    const int n = writes_per_key[k].load();
    total += n;
    // Follow previous_version back from the current version: a chain of exactly n versions whose
    // timestamps fall strictly as we go back, ending at a version without a previous one.
    auto v = s.storage_get("ns", key).value();
    int length = 1;
    while (v.previous_version) {
      auto prev = Peer::version(s, *v.previous_version);
      ASSERT_TRUE(prev) << key;
      ASSERT_LT(prev->timestamp, v.timestamp) << key;
      v = *prev;
      ++length;
      ASSERT_LE(length, n) << key;
    }
    EXPECT_EQ(length, n) << key;
    auto history = s.storage_history("ns", key).value();
    ASSERT_EQ(history.size(), size_t(n)) << key;
    EXPECT_EQ(history.back().timestamp, s.storage_get("ns", key).value().timestamp) << key;
  }
  EXPECT_EQ(s.causal_node_count(), total);
}

// Keys enter and leave their namespaces through every road at once (puts, a spread batch, peers'
// writes, tombstones, rollbacks) while listings and counts run beside them: afterwards the
// namespaces, their counts and their keys are exactly what a walk over every current key finds.
TEST(CausalStorageStress, NamespaceListingsAgreeWithAWalkAfterAConcurrentMix) {
  CausalStorage s(new_engine());
  constexpr int kThreads = 6, kRounds = 400;
  const std::string spaces[] = {"a", "ab", "", "b", "__views"};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& ns : s.storage_list_namespaces()) (void)s.storage_list_keys(ns);
      (void)s.try_storage_list_keys("a");
      (void)s.try_storage_list_namespaces();
      (void)s.storage_namespace_count();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& ns = spaces[(t + i) % 5];
        const std::string key = std::to_string(i % 37);
        switch ((i + t) % 6) {
          case 0:
          case 1: s.storage_put(ns, key, Json(i)).value(); break;
          case 2: EXPECT_TRUE(s.create_tombstone(ns, key, {}, "test")); break;
          case 3: {
            // A first write of a key of its own, rolled back: the key goes again.
            const std::string own = "r" + std::to_string(t) + "_" + std::to_string(i);
            auto stored = s.storage_put(ns, own, Json(i)).value();
            if (i % 2) s.storage_rollback(FullKey{ns, own}, stored);
            break;
          }
          case 4:
            (void)s.apply_remote_write(ns, "p" + key, Json(i), clock({{"peer" + std::to_string(t), uint64_t(i + 1)}}));
            break;
          default: {
            const FullKey keys[] = {{spaces[(i + 1) % 5], "s" + key}, {spaces[(i + 2) % 5], "s" + key}};
            const VersionId distinction(s.fold_value(Json(i)));
            const std::string text = quorl::canonical_json(Json(i));
            std::vector<CausalStorage::FoldedItem> items;
            for (const auto& k : keys) items.push_back({&k, &distinction, text, nullptr});
            (void)s.storage_put_batch_spread(items, nullptr, [](size_t n, quorl::FunctionRef<void(size_t)> piece) {
              for (size_t g = 0; g < n; ++g) piece(g);
            });
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  reader.join();

  std::map<std::string, std::vector<std::string>> walked;
  s.for_each_current([&](const FullKey& k, const VersionedValue&) { walked[k.ns].push_back(k.key); });
  std::vector<std::string> names;
  for (auto& [ns, keys] : walked) {
    names.push_back(ns);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(s.storage_list_keys(ns), keys) << ns;
    EXPECT_EQ(s.storage_namespace_size(ns), keys.size()) << ns;
  }
  EXPECT_EQ(s.storage_list_namespaces(), names);
  EXPECT_EQ(s.storage_namespace_count(), names.size());
  for (const auto& ns : spaces) {
    if (!walked.count(ns)) {
      EXPECT_EQ(s.storage_namespace_size(ns), 0u) << ns;
    }
  }
}

}  // namespace
}  // namespace vessik
