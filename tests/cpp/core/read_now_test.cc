// Reads answered at once (the `_now` forms) against their asynchronous forms: the same answers and
// errors in every state a key can be in, none (with nothing changed) while a lock they need is
// held, and a miss's tier steps settled afterwards into the same tier state as the asynchronous
// read leaves.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/vessik.h"
#include "runtime/run_sync.h"
#include "support/vessik_access.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

VessikConfig quiet_config(uint64_t hot_capacity = 1000) {
  VessikConfig config;
  config.background_enabled = false;
  config.hot_capacity = hot_capacity;
  return config;
}

std::shared_ptr<Vessik> open_db(uint64_t hot_capacity = 1000) {
  return runtime::run_sync(Vessik::open_in_memory(quiet_config(hot_capacity)));
}

// Waits (with a deadline) until every read answered at once has had its tier steps run.
void wait_settled(const Vessik& db) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (VessikTestAccess::reads_unsettled(db) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "reads never settled";
    std::this_thread::sleep_for(1ms);
  }
}

// "value" or "<error display>", comparable across the two paths.
std::string shown(const Result<VersionedValue>& r) { return r ? r->value->dump() : "<" + r.error().display() + ">"; }

TEST(ReadNow, AnswersAsTheAsynchronousReadsDoInEveryKeyState) {
  auto db = open_db();
  auto put = [&](const std::string& key, Json value) {
    ASSERT_TRUE(runtime::run_sync(db->put_value("ns", key, std::move(value))).ok());
  };
  put("hot", Json(1));
  ASSERT_TRUE(db->put_batch_in_ns("ns", {{"store_only", Json("s")}}).ok());
  put("stale", Json("old"));
  ASSERT_TRUE(db->put_batch_in_ns("ns", {{"stale", Json("new")}}).ok());  // the hot entry is now old
  put("gone", Json(2));
  EXPECT_TRUE(VessikTestAccess::storage(*db)->create_tombstone("ns", "gone", VectorClock{{{"peer", 1}}}, "peer"));
  ASSERT_TRUE(runtime::run_sync(db->delete_key("ns", "nulled")).ok());
  ASSERT_TRUE(runtime::run_sync(db->put_value("other", "x", Json::array({1, 2}))).ok());

  struct Case {
    const char* key;
    const char* answer;
    bool present;
  };
  const Case cases[] = {
      {"hot", "1", true},         {"store_only", "\"s\"", true},
      {"stale", "\"new\"", true}, {"gone", "<Key 'gone' not found in namespace 'ns'>", false},
      {"nulled", "null", false},  {"missing", "<Key 'missing' not found in namespace 'ns'>", false},
  };
  for (const Case& c : cases) {
    // At once, then asynchronously, then at once again after the first read's promotion: the
    // tiers' state differs each time, the answer may not.
    for (int round = 0; round < 2; ++round) {
      auto now = db->lookup_now("ns", c.key);
      ASSERT_TRUE(now) << c.key;
      EXPECT_EQ(shown(*now), c.answer) << c.key;
      wait_settled(*db);
      EXPECT_EQ(shown(runtime::run_sync(db->lookup_tiered("ns", c.key))), c.answer) << c.key;
    }
    EXPECT_EQ(db->contains_now("ns", c.key), std::optional<bool>(c.present)) << c.key;
    EXPECT_EQ(db->contains("ns", c.key), c.present) << c.key;
  }

  for (const char* ns : {"ns", "other", "none"}) {
    EXPECT_EQ(db->list_keys_now(ns), std::optional(runtime::run_sync(db->list_keys(ns)))) << ns;
  }
  EXPECT_EQ(db->list_namespaces_now(), std::optional(std::vector<std::string>{"ns", "other"}));
  const DatabaseStats stats = db->stats();
  const std::optional<DatabaseStats> now = db->stats_now();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->key_count, stats.key_count);
  EXPECT_EQ(now->total_versions, stats.total_versions);
  EXPECT_EQ(now->namespace_count, stats.namespace_count);
}

// "value@timestamp version" of each entry, or "<error display>".
std::string shown(const Result<std::vector<HistoryEntry>>& r) {
  if (!r) return "<" + r.error().display() + ">";
  std::string out;
  for (const auto& e : *r) out += e.value.dump() + "@" + e.timestamp.to_rfc3339_offset() + " " + e.version_id + ";";
  return out;
}

TEST(ReadNow, WalksAnswerAsTheAsynchronousWalksDo) {
  auto db = open_db();
  std::vector<Timestamp> written;
  for (const char* v : {"a", "b", "c"}) {
    auto stored = runtime::run_sync(db->put_value("ns", "chain", Json(v)));
    ASSERT_TRUE(stored.ok());
    written.push_back(stored->timestamp);
  }
  ASSERT_TRUE(runtime::run_sync(db->put_value("ns", "gone", Json(1))).ok());
  EXPECT_TRUE(VessikTestAccess::storage(*db)->create_tombstone("ns", "gone", VectorClock{{{"peer", 1}}}, "peer"));
  const size_t bound = CausalStorage::kVersionsWalkedNow;
  for (size_t i = 0; i <= bound; ++i) {
    ASSERT_TRUE(runtime::run_sync(db->put_value("ns", "long", Json(i))).ok());
  }

  // Before the first version, on each version, between versions and after the last.
  std::vector<Timestamp> times{Timestamp{written[0].seconds - 1, 0}, Timestamp::now()};
  for (const auto& t : written) {
    times.push_back(t);
    times.push_back(Timestamp::from_unix_nanos(*t.unix_nanos() + 1));
  }
  for (const char* key : {"chain", "gone", "missing", "long"}) {
    auto history = db->history_now("ns", key);
    ASSERT_TRUE(history) << key;
    EXPECT_EQ(shown(*history), shown(runtime::run_sync(db->history("ns", key)))) << key;
    for (const auto& at : times) {
      auto found = db->get_at_now("ns", key, at);
      ASSERT_TRUE(found) << key << " " << at.to_rfc3339_offset();
      EXPECT_EQ(shown(*found), shown(runtime::run_sync(db->get_at("ns", key, at))))
          << key << " " << at.to_rfc3339_offset();
    }
  }
  EXPECT_EQ(shown(*db->get_at_now("ns", "chain", times[0])).substr(0, 25), "<No value for key 'chain'");
  // Past the bound of a walk at once, a chain is still read at once from the index.
  EXPECT_EQ(db->history_now("ns", "long")->value().size(), bound + 1);
}

// A read that finds the key's hot stripe held gives none and leaves the tier exactly as it was:
// the caller then takes the asynchronous read, which must not find a hit or miss counted twice.
TEST(ReadNow, BusyHotStripeGivesNoneAndChangesNothing) {
  auto db = open_db();
  ASSERT_TRUE(runtime::run_sync(db->put_value("ns", "k", Json("v"))).ok());
  auto& hot = *VessikTestAccess::hot(*db);
  const FullKey key{"ns", "k"};

  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    // The resolve callback runs under the key's stripe lock.
    (void)hot_put_resolved(hot, key, [&] {
      held.set_value();
      released.wait_for(10s);
      return HotVersion::of(*VessikTestAccess::storage(*db)->storage_get("ns", "k"));
    });
  });
  ASSERT_EQ(held.get_future().wait_for(10s), std::future_status::ready) << "the stripe was never held";
  const HotStats before = hot_stats(hot);
  EXPECT_FALSE(db->lookup_now("ns", "k"));
  EXPECT_EQ(hot_stats(hot), before);
  EXPECT_EQ(db->contains_now("ns", "k"), std::optional<bool>(true));  // the store alone answers
  release.set_value();
  holder.join();

  auto answered = db->lookup_now("ns", "k");
  ASSERT_TRUE(answered);
  EXPECT_EQ(shown(*answered), "\"v\"");
  EXPECT_EQ(hot_stats(hot).hits, before.hits + 1);
}

// The same reads through either path leave the hot and warm tiers in the same state: the same
// counts, the same keys cached and the same evictions handed to the warm tier.
TEST(ReadNow, MissesSettleIntoTheSameTiersAsTheAsynchronousPath) {
  const std::vector<std::string> keys{"a", "b", "c", "d"};
  const std::vector<std::string> reads{"a", "b", "c", "a", "d", "missing", "b", "b"};
  struct Seen {
    HotStats hot;
    std::vector<bool> cached;
    std::vector<bool> warm;
    uint64_t warm_size;
    bool operator==(const Seen&) const = default;
  };
  auto run = [&](bool at_once) {
    auto db = open_db(2);
    std::vector<std::pair<std::string, Json>> items;
    for (const auto& k : keys) items.emplace_back(k, Json(k));
    EXPECT_TRUE(db->put_batch_in_ns("ns", items).ok());  // in the store only
    for (const auto& k : reads) {
      if (at_once) {
        EXPECT_TRUE(db->lookup_now("ns", k)) << k;
        wait_settled(*db);
      } else {
        (void)runtime::run_sync(db->lookup_tiered("ns", k));
      }
    }
    Seen seen;
    seen.hot = hot_stats(*VessikTestAccess::hot(*db));
    auto warm = VessikTestAccess::warm(*db)->try_read();
    EXPECT_TRUE(warm);
    for (const auto& k : keys) {
      seen.cached.push_back(hot_get(*VessikTestAccess::hot(*db), FullKey{"ns", k}).has_value());
      seen.warm.push_back(warm_lookup_id(**warm, FullKey{"ns", k}).has_value());
    }
    seen.warm_size = (*warm)->size();
    return seen;
  };
  const Seen now = run(true);
  const Seen later = run(false);
  EXPECT_EQ(now, later);
  EXPECT_EQ(now.hot.evictions, 4u);
  EXPECT_EQ(now.cached, (std::vector<bool>{false, true, false, true}));
}

// While a maintenance pass holds the warm tier exclusively, reads are still answered at once; their
// tier steps wait for the pass and then settle as usual.
TEST(ReadNow, SettlingWaitsForAMaintenancePassHoldingATier) {
  auto db = open_db(2);
  ASSERT_TRUE(db->put_batch_in_ns("ns", {{"a", Json(1)}, {"b", Json(2)}, {"c", Json(3)}}).ok());
  auto pass = VessikTestAccess::warm(*db)->try_write();
  ASSERT_TRUE(pass);
  for (const char* k : {"a", "b", "c"}) {
    auto answer = db->lookup_now("ns", k);
    ASSERT_TRUE(answer && *answer) << k;
  }
  pass.reset();
  wait_settled(*db);
  auto& hot = *VessikTestAccess::hot(*db);
  EXPECT_EQ(hot_stats(hot).size, 2u);
  EXPECT_EQ(hot_stats(hot).evictions, 1u);
  auto warm = VessikTestAccess::warm(*db)->try_read();
  ASSERT_TRUE(warm);
  EXPECT_TRUE(warm_lookup_id(**warm, FullKey{"ns", "a"}));  // a's eviction reached the warm tier
}

// Readers at once race writers, asynchronous readers and the settling of their own misses over a
// working set larger than the hot tier: every answer is a value the key held, a key's answers
// (and the histories walked at once) never go back in time for one reader, and once everything
// settled the hot tier holds exactly its capacity, each entry the store's current version.
TEST(ReadNow, RacingReadersWritersAndSettlingStayConsistent) {
  constexpr uint64_t kCapacity = 8;
  constexpr int kKeys = 32, kRounds = 300;
  auto db = open_db(kCapacity);
  for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(runtime::run_sync(db->put_value("ns", std::to_string(k), Json(0))).ok());

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kRounds; ++i) {
        const std::string key = std::to_string((i * 7 + w) % kKeys);
        if (w == 0) {
          if (!runtime::run_sync(db->put_value("ns", key, Json(i))).ok()) failed = true;
        } else {
          (void)runtime::run_sync(db->lookup_tiered("ns", key));
        }
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::vector<int64_t> last(kKeys, -1);
      for (int i = 0; i < kRounds * 4; ++i) {
        const int k = (i * 13 + r) % kKeys;
        auto answer = db->lookup_now("ns", std::to_string(k));
        if (!answer) continue;  // a busy lock: the caller would go asynchronous
        if (!*answer || !(*answer)->value->is_number()) {
          failed = true;
          continue;
        }
        const int64_t v = (*answer)->value->get<int64_t>();
        if (v < last[k] || v > kRounds) failed = true;
        last[k] = v;
        // A walk at once sees a whole chain: the key's values rise in time order, up to a
        // current version no older than the one just read.
        if (i % 4 != 0) continue;
        auto history = db->history_now("ns", std::to_string(k));
        if (!history) continue;
        if (!*history || (*history)->empty()) {
          failed = true;
          continue;
        }
        int64_t previous = -1;
        for (const auto& e : **history) {
          if (e.value.get<int64_t>() <= previous) failed = true;
          previous = e.value.get<int64_t>();
        }
        if (previous < v) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  wait_settled(*db);

  auto& hot = *VessikTestAccess::hot(*db);
  EXPECT_EQ(hot_stats(hot).size, kCapacity);
  uint64_t cached = 0;
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = std::to_string(k);
    auto probe =
        try_hot_probe(hot, FullKey{"ns", key}, VessikTestAccess::storage(*db)->storage_get("ns", key)->write_id);
    ASSERT_TRUE(probe);  // nothing holds a stripe any more
    if (*probe == HotMemory::Probe::kMiss) continue;
    ++cached;
    EXPECT_EQ(*probe, HotMemory::Probe::kCurrent) << key;
  }
  EXPECT_EQ(cached, kCapacity);
}

}  // namespace
}  // namespace vessik
