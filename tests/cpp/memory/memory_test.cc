#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "memory/cold_memory.h"
#include "memory/deep_memory.h"
#include "memory/hot_memory.h"
#include "memory/warm_memory.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

// A context on an engine that keeps what it synthesizes, so recorded actions show in its count.
DistinctionContext recording_context() {
  return distinction_context_for_engine(std::make_shared<Engine>(Engine::Mode::kRecording));
}

FullKey key(const std::string& k) { return FullKey{"ns", k}; }

VersionedValue version(const std::string& write_id) {
  VersionedValue v;
  v.value = std::make_shared<const Json>(write_id);
  v.timestamp = Timestamp::now();
  v.write_id = write_id;
  v.distinction_id = "d";
  return v;
}

// ---- hot tier ----

TEST(HotMemory, NewTierMissRecordsNothing) {
  auto ctx = recording_context();
  HotMemory hot(5, 2, ctx);
  const uint64_t before = ctx.engine->distinction_count();
  EXPECT_EQ(hot_stats(hot), (HotStats{0, 0, 0, 0, 5}));
  EXPECT_FALSE(hot_get(hot, key("a")));
  EXPECT_EQ(hot_stats(hot).misses, 1u);
  EXPECT_EQ(ctx.engine->distinction_count(), before);
}

TEST(HotMemory, EvictsLeastRecentlyTouched) {
  auto ctx = recording_context();
  HotMemory hot(3, 2, ctx);
  for (const char* k : {"a", "b", "c"}) EXPECT_FALSE(hot_put(hot, key(k), version(std::string("w") + k)));
  ASSERT_TRUE(hot_get(hot, key("a")));  // a becomes the most recent, so b is now the oldest

  auto evicted = hot_put(hot, key("d"), version("wd"));
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->write_id.text(), "wb");
  EXPECT_EQ(evicted->version().write_id, "wb");
  EXPECT_EQ(evicted->key, key("b"));

  EXPECT_FALSE(hot_get(hot, key("b")));
  for (const char* k : {"a", "c", "d"}) EXPECT_TRUE(hot_get(hot, key(k))) << k;
  EXPECT_EQ(hot_stats(hot), (HotStats{4, 1, 1, 3, 3}));

  // Putting what is already cached never evicts, even in a full tier.
  EXPECT_FALSE(hot_put(hot, key("d"), version("wd")));
  EXPECT_EQ(hot_stats(hot).evictions, 1u);
}

TEST(HotMemory, NewVersionOfCachedKeyReplacesOld) {
  auto ctx = recording_context();
  HotMemory hot(2, 2, ctx);
  EXPECT_FALSE(hot_put(hot, key("other"), version("w0")));
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(hot_put(hot, key("k"), version("w" + std::to_string(i)))) << i;
  auto got = hot_get(hot, key("k"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->write_id, "w5");
  EXPECT_EQ(hot_stats(hot).size, 2u);
  EXPECT_EQ(hot_stats(hot).evictions, 0u);
  // The replaced identifiers left the recency list too: the next eviction takes "other", not w1.
  auto evicted = hot_put(hot, key("new"), version("wn"));
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->write_id.text(), "w0");
}

// Random puts of new and repeated versions: the tier never holds more than its capacity, and the
// keys that answer are exactly as many as the entries it reports.
TEST(HotMemory, SizeStaysConsistentUnderRandomPuts) {
  auto ctx = distinction_context_new();
  HotMemory hot(8, 2, ctx);
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) % 20; };
  for (int i = 0; i < 500; ++i) {
    const auto k = next();
    const bool repeat = next() % 4 == 0;
    (void)hot_put(hot, key(std::to_string(k)), version(repeat ? "r" + std::to_string(k) : "w" + std::to_string(i)));
    ASSERT_LE(hot_stats(hot).size, 8u) << i;
  }
  uint64_t answering = 0;
  for (int k = 0; k < 20; ++k) answering += hot_get(hot, key(std::to_string(k))).has_value();
  EXPECT_EQ(answering, hot_stats(hot).size);
  EXPECT_EQ(answering, 8u);
}

// Random puts (new versions, repeated versions) and gets against a plain recency list: every
// eviction takes the model's least recently touched key, and every get answers the model's version.
TEST(HotMemory, EvictionsAndAnswersFollowAPlainRecencyList) {
  auto ctx = distinction_context_new();
  constexpr size_t kCapacity = 8;
  HotMemory hot(kCapacity, 2, ctx);
  std::list<std::pair<std::string, std::string>> model;  // (key, write id), most recent first
  auto find = [&](const std::string& k) {
    return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == k; });
  };
  uint32_t seed = 777;
  auto next = [&](uint32_t n) { return seed = seed * 1103515245 + 12345, (seed >> 16) % n; };
  for (int i = 0; i < 3000; ++i) {
    const std::string k = std::to_string(next(20));
    auto it = find(k);
    if (next(3) == 0) {
      auto got = hot_get(hot, key(k));
      ASSERT_EQ(got.has_value(), it != model.end()) << i;
      if (!got) continue;
      EXPECT_EQ(got->write_id, it->second) << i;
      model.splice(model.begin(), model, it);
      continue;
    }
    // A repeated version keeps the cached identifier; otherwise a new one.
    const std::string id = it != model.end() && next(4) == 0 ? it->second : "w" + std::to_string(i);
    auto evicted = hot_put(hot, key(k), version(id));
    if (it != model.end()) {
      model.erase(it);
    } else if (model.size() == kCapacity) {
      ASSERT_TRUE(evicted) << i;
      EXPECT_EQ(evicted->key.key, model.back().first) << i;
      EXPECT_EQ(evicted->write_id.text(), model.back().second) << i;
      EXPECT_EQ(evicted->version().write_id, model.back().second) << i;
      model.pop_back();
      evicted.reset();
    }
    EXPECT_FALSE(evicted) << i;
    model.emplace_front(k, id);
  }
  EXPECT_EQ(hot_stats(hot).size, model.size());
}

// Gets, many at once, while the recency order is reordered.
TEST(HotMemory, ConcurrentLookups) {
  auto ctx = distinction_context_new();
  HotMemory hot(64, 2, ctx);
  for (int i = 0; i < 64; ++i) (void)hot_put(hot, key(std::to_string(i)), version("w" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        (void)hot_get(hot, key(std::to_string((i * 7 + t) % 80)));  // some keys are never cached
        if (i % 100 == 0) (void)hot_stats(hot);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto s = hot_stats(hot);
  EXPECT_EQ(s.hits + s.misses, 8u * 2000);
  EXPECT_EQ(s.size, 64u);
}

// Puts and gets from many threads at once, new keys into a full tier (every new key evicts one)
// and new versions of shared keys: when they are done the tier holds exactly its capacity, every
// eviction handed back one distinct version that no longer answers, and each shared key answers
// with one of the versions written for it.
TEST(HotMemory, ConcurrentPutsKeepSizeAndEvictionsExact) {
  auto ctx = distinction_context_new();
  constexpr uint64_t kCapacity = 50;
  constexpr int kThreads = 8, kEach = 1500, kShared = 10;
  HotMemory hot(kCapacity, 2, ctx);
  std::vector<std::vector<HotEviction>> evicted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool shared = i % 3 == 0;
        const std::string k =
            shared ? "shared" + std::to_string(i % kShared) : "t" + std::to_string(t) + "-" + std::to_string(i);
        auto out = hot_put(hot, key(k), version(k + "@" + std::to_string(t) + "-" + std::to_string(i)));
        if (out) evicted[t].push_back(std::move(*out));
        if (i % 7 == 0) (void)hot_get(hot, key("shared" + std::to_string(i % kShared)));
        ASSERT_LE(hot_stats(hot).size, kCapacity + kThreads);
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto stats = hot_stats(hot);
  EXPECT_EQ(stats.size, kCapacity);
  std::set<std::string> ids;
  for (const auto& list : evicted) {
    for (const auto& e : list) {
      EXPECT_EQ(e.write_id.text(), e.version().write_id);
      EXPECT_TRUE(e.write_id.text().starts_with(e.key.key + "@")) << e.write_id.text();
      EXPECT_TRUE(ids.insert(e.write_id.text()).second) << "evicted twice: " << e.write_id.text();
      if (!e.key.key.starts_with("shared")) {
        EXPECT_FALSE(hot_get(hot, e.key)) << e.key.key;
      }
    }
  }
  EXPECT_EQ(stats.evictions, ids.size());
  // Distinct keys put: the shared ones plus every thread's own; all but the capacity were evicted.
  const uint64_t distinct = kShared + kThreads * (kEach - (kEach + 2) / 3);
  EXPECT_GE(stats.evictions, distinct - kCapacity);
  uint64_t answering = 0;
  for (int k = 0; k < kShared; ++k) {
    if (auto got = hot_get(hot, key("shared" + std::to_string(k)))) {
      ++answering;
      EXPECT_TRUE(got->write_id.starts_with("shared" + std::to_string(k) + "@")) << got->write_id;
    }
  }
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      if (i % 3 != 0) answering += hot_get(hot, key("t" + std::to_string(t) + "-" + std::to_string(i))).has_value();
  EXPECT_EQ(answering, kCapacity);
}

// A probe counts and refreshes exactly as a get does: two tiers taken through the same touches,
// one by gets and one by probes, agree on their counts and on what a full tier evicts next.
TEST(HotMemory, ProbeCountsAndTouchesAsAGetDoes) {
  auto ctx = distinction_context_new();
  HotMemory by_get(3, 2, ctx), by_probe(3, 2, ctx);
  for (HotMemory* hot : {&by_get, &by_probe})
    for (const char* k : {"a", "b", "c"}) (void)hot_put(*hot, key(k), version(std::string("w") + k));
  struct Case {
    const char* key;
    const char* held_id;  // the version the caller holds
    HotMemory::Probe probe;
  };
  for (const Case& c : {Case{"a", "wa", HotMemory::Probe::kCurrent}, Case{"zz", "wzz", HotMemory::Probe::kMiss},
                        Case{"b", "w-newer", HotMemory::Probe::kOther}}) {
    (void)hot_get(by_get, key(c.key));
    EXPECT_EQ(try_hot_probe(by_probe, key(c.key), c.held_id), std::optional(c.probe)) << c.key;
  }
  EXPECT_EQ(hot_stats(by_get), hot_stats(by_probe));
  // c was touched least recently in both.
  EXPECT_EQ(hot_put(by_get, key("d"), version("wd"))->write_id.text(), "wc");
  EXPECT_EQ(hot_put(by_probe, key("d"), version("wd"))->write_id.text(), "wc");
}

// ---- warm tier ----

WarmConfig warm_config(uint64_t capacity, std::chrono::nanoseconds idle = 3600s) {
  WarmConfig c;
  c.capacity = capacity;
  c.idle_threshold = idle;
  return c;
}

TEST(WarmMemory, GetCountsAndRefreshesOnlyHeldEntries) {
  auto ctx = recording_context();
  WarmMemory warm(warm_config(10), ctx);
  warm_put(warm, key("a"), version("wa"));
  const Timestamp put_at = warm.entry("wa")->last_accessed;
  const uint64_t before = ctx.engine->distinction_count();

  warm_get(warm, "missing");
  EXPECT_EQ(warm.hits(), 0u);
  EXPECT_EQ(warm.lru_length(), 1u);
  EXPECT_EQ(ctx.engine->distinction_count(), before);

  warm_get(warm, "wa");
  EXPECT_EQ(warm.hits(), 1u);
  EXPECT_EQ(warm.lru_length(), 2u);
  EXPECT_GE(warm.entry("wa")->last_accessed, put_at);
  EXPECT_GT(ctx.engine->distinction_count(), before);
  EXPECT_EQ(warm_lookup_id(warm, key("a")), VersionId("wa"));
}

TEST(WarmMemory, FullTierDropsLeastRecentlyAccessed) {
  auto ctx = distinction_context_new();
  WarmMemory warm(warm_config(3), ctx);
  for (const char* k : {"a", "b", "c"}) {
    warm_put(warm, key(k), version(std::string("w") + k));
    std::this_thread::sleep_for(1ms);  // distinct access times
  }
  warm_get(warm, "wa");
  warm_put(warm, key("d"), version("wd"));
  EXPECT_EQ(warm.size(), 3u);
  EXPECT_FALSE(warm.entry("wb"));
  for (const char* id : {"wa", "wc", "wd"}) EXPECT_TRUE(warm.entry(id)) << id;
  // The index is never cleaned up: it still points at the dropped entry, which then finds nothing.
  EXPECT_EQ(warm_lookup_id(warm, key("b")), VersionId("wb"));
  EXPECT_LE(warm.lru_length(), 3u);
}

// The access order a full tier evicts by stays in step with re-puts, gets and removals.
TEST(WarmMemory, EvictionOrderFollowsRePutsGetsAndRemovals) {
  auto ctx = distinction_context_new();
  WarmMemory warm(warm_config(3), ctx);
  auto held = [&](std::initializer_list<const char*> ids) {
    std::string out;
    for (const char* id : {"wa", "wb", "wc", "wd", "we", "wf", "wg"})
      if (warm.entry(id)) out += id;
    std::string want;
    for (const char* id : ids) want += id;
    return out == want && warm.size() == ids.size();
  };
  auto pause = [] { std::this_thread::sleep_for(1ms); };  // distinct access times
  auto put = [&](const char* k) {
    warm_put(warm, key(k), version(std::string("w") + k));
    pause();
  };
  for (const char* k : {"a", "b", "c"}) put(k);
  put("a");  // the full tier drops its oldest entry, a itself, then holds a anew
  EXPECT_TRUE(held({"wa", "wb", "wc"}));
  warm_get(warm, "wb");
  pause();
  warm_demote(warm, "wc");
  put("d");  // room again: nothing dropped
  EXPECT_TRUE(held({"wa", "wb", "wd"}));
  put("e");  // a (re-put) is now older than b (got) and d
  EXPECT_TRUE(held({"wb", "wd", "we"}));
  warm_evict_idle(warm, "wb");
  put("f");
  put("g");  // drops d
  EXPECT_TRUE(held({"we", "wf", "wg"}));
}

// Access times that do not follow the order of the calls (a caller's clock reading taken before
// another's call): eviction and the idle scan still go by the times themselves. Enough entries
// that every stripe holds several.
TEST(WarmMemory, OrderFollowsAccessTimesNotCallOrder) {
  auto ctx = distinction_context_new();
  const Timestamp t0 = Timestamp::now();
  auto at = [&](int64_t s) { return Timestamp{t0.seconds + s, t0.nanos}; };
  constexpr int kEntries = 400;
  WarmMemory warm(warm_config(kEntries, 10s), ctx);
  auto id = [](int i) { return "w" + std::to_string(i); };
  // Entry i is accessed at 1000 - i: each call's time lies before the previous call's.
  for (int i = 0; i < kEntries; ++i) warm_put(warm, key(std::to_string(i)), VersionId(id(i)), at(0), at(1000 - i));
  // At 1000 - kEntries + 16, the last five put (the earliest accessed) are idle, idlest first.
  EXPECT_EQ(warm_idle_candidates(warm, 100, at(1000 - kEntries + 16)),
            (std::vector<std::string>{id(399), id(398), id(397), id(396), id(395)}));
  // A full tier drops the earliest access, the last entry put; a get moves an entry's time back.
  warm_put(warm, key("new"), VersionId("wn"), at(0), at(2000));
  EXPECT_FALSE(warm.entry(id(kEntries - 1)));
  warm_get(warm, VersionId(id(0)), at(1));
  warm_put(warm, key("new2"), VersionId("wn2"), at(0), at(2001));
  EXPECT_FALSE(warm.entry(id(0)));
  EXPECT_TRUE(warm.entry(id(kEntries - 2)));
  EXPECT_EQ(warm.size(), static_cast<uint64_t>(kEntries));
}

TEST(WarmMemory, IdleCandidates) {
  auto ctx = distinction_context_new();
  WarmMemory warm(warm_config(100), ctx);
  warm_put(warm, key("a"), version("wa"));
  const Timestamp at = warm.entry("wa")->last_accessed;
  struct Case {
    int64_t later_seconds;
    bool idle;
  };
  for (const Case c : {Case{3599, false}, Case{3600, false}, Case{3601, true}}) {
    Timestamp now{at.seconds + c.later_seconds, at.nanos};
    EXPECT_EQ(warm_idle_candidates(warm, 10, now).size(), c.idle ? 1u : 0u) << c.later_seconds;
  }

  WarmMemory many(warm_config(100, 0ns), ctx);
  std::vector<std::string> ids;
  for (int i = 0; i < 15; ++i) {
    ids.push_back("w" + std::to_string(i));
    warm_put(many, key(std::to_string(i)), version(ids.back()));
    std::this_thread::sleep_for(1ms);
  }
  const Timestamp later{Timestamp::now().seconds + 10, 0};
  auto idlest = warm_idle_candidates(many, 10, later);
  EXPECT_EQ(idlest, std::vector<std::string>(ids.begin(), ids.begin() + 10));
}

TEST(WarmMemory, DemotionCandidatesComeFromTheNewestTouches) {
  auto ctx = distinction_context_new();
  WarmMemory warm(warm_config(100), ctx);
  warm_put(warm, key("a"), version("a"));
  warm_put(warm, key("b"), version("b"));
  warm_get(warm, "a");
  warm_put(warm, key("c"), version("c"));  // lru, oldest first: a b a c
  using Pairs = std::vector<std::pair<FullKey, std::string>>;
  EXPECT_EQ(warm_demotion_candidates(warm, 2), (Pairs{{key("c"), "c"}, {key("a"), "a"}}));
  EXPECT_EQ(warm_demotion_candidates(warm, 10), (Pairs{{key("c"), "c"}, {key("a"), "a"}, {key("b"), "b"}}));

  warm_demote(warm, "c");
  warm_demote(warm, "c");
  warm_evict_idle(warm, "a");
  EXPECT_EQ(warm.demotions(), 2u);
  EXPECT_EQ(warm.idle_evictions(), 1u);
  EXPECT_EQ(warm_demotion_candidates(warm, 10), (Pairs{{key("b"), "b"}}));
}

// warm_get (entry shard, then the list) races the demotion query (the list, then entry shards):
// with either holding both at once in the wrong order this deadlocks.
TEST(WarmMemory, ConcurrentGetsAndDemotionQueries) {
  auto ctx = distinction_context_new();
  WarmMemory warm(warm_config(200), ctx);
  for (int i = 0; i < 50; ++i) warm_put(warm, key(std::to_string(i)), version("w" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        if ((i + t) % 3 == 0)
          (void)warm_demotion_candidates(warm, 10);
        else
          warm_get(warm, "w" + std::to_string((i * 13 + t) % 50));
        if (i % 50 == 0) (void)warm_idle_candidates(warm, 10);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(warm.hits(), 0u);
  EXPECT_LE(warm.lru_length(), 200u);
}

// Puts from many threads at once (they run under the tier's shared hold) into a full tier, racing
// gets and re-puts: every put of a new entry removes exactly one other, so the tier ends holding
// exactly its capacity, its count matches what it holds, and each entry left is one that was put.
TEST(WarmMemory, ConcurrentPutsKeepTheCountExact) {
  auto ctx = distinction_context_new();
  constexpr uint64_t kCapacity = 64;
  WarmMemory warm(warm_config(kCapacity), ctx);
  constexpr int kThreads = 8, kPerThread = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "w" + std::to_string(t) + "_" + std::to_string(i);
        warm_put(warm, key(id), version(id));
        if (i % 3 == 0) warm_put(warm, key(id), version(id));  // a re-put adds nothing
        warm_get(warm, "w" + std::to_string((t + 1) % kThreads) + "_" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(warm.size(), kCapacity);
  uint64_t held = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) held += warm.entry("w" + std::to_string(t) + "_" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(held, kCapacity);
  // The access order holds exactly the entries: another kCapacity puts replace every one of them.
  for (uint64_t i = 0; i < kCapacity; ++i)
    warm_put(warm, key("x" + std::to_string(i)), version("x" + std::to_string(i)));
  EXPECT_EQ(warm.size(), kCapacity);
  for (uint64_t i = 0; i < kCapacity; ++i) EXPECT_TRUE(warm.entry("x" + std::to_string(i))) << i;
}

// ---- cold tier ----

TEST(ColdMemory, RotationKeepsAWindowOfEpochs) {
  struct Case {
    uint64_t keep;
    int rotations;
    uint64_t first_kept;
  };
  const Case cases[] = {
      {7, 0, 0},   {7, 6, 0}, {7, 7, 1},
      {7, 20, 14}, {1, 5, 5}, {0, 5, 5},  // a window of zero still keeps the current epoch and nothing older
  };
  auto ctx = distinction_context_new();
  for (const auto& c : cases) {
    ColdConfig config;
    config.keep_epochs = c.keep;
    ColdMemory cold(config, ctx);
    for (int i = 0; i < c.rotations; ++i) cold_rotate_epoch(cold);
    const uint64_t current = static_cast<uint64_t>(c.rotations);
    EXPECT_EQ(cold.current_epoch(), current);
    EXPECT_EQ(cold.epoch_count(), current - c.first_kept + 1) << c.keep << "/" << c.rotations;
    EXPECT_TRUE(cold.has_epoch(c.first_kept));
    if (c.first_kept > 0) {
      EXPECT_FALSE(cold.has_epoch(c.first_kept - 1));
    }
  }
}

TEST(ColdMemory, LookupsFindNothingAndGetRecords) {
  auto ctx = recording_context();
  ColdMemory cold(ColdConfig{}, ctx);
  for (int i = 0; i < 3; ++i) cold_rotate_epoch(cold);
  const uint64_t before = ctx.engine->distinction_count();
  EXPECT_FALSE(cold_lookup_id(cold, key("a")));
  EXPECT_EQ(ctx.engine->distinction_count(), before);
  EXPECT_FALSE(cold_get(cold, "w"));
  EXPECT_GT(ctx.engine->distinction_count(), before);
}

TEST(ColdMemory, ConsolidationVisitsKeptEpochsBelowCurrent) {
  struct Case {
    uint64_t threshold;
    uint64_t keep;
    int rotations;
    uint64_t consolidations;
  };
  const Case cases[] = {
      {100000, 7, 5, 0},  // counts are 0, below the default threshold
      {0, 7, 0, 0},       // the current epoch is never consolidated
      {0, 7, 5, 5},       // epochs 0..4
      {0, 3, 10, 2},      // only epochs 8 and 9 still exist
  };
  auto ctx = distinction_context_new();
  for (const auto& c : cases) {
    ColdConfig config;
    config.consolidation_threshold = c.threshold;
    config.keep_epochs = c.keep;
    ColdMemory cold(config, ctx);
    for (int i = 0; i < c.rotations; ++i) cold_rotate_epoch(cold);
    cold_consolidate(cold);
    EXPECT_EQ(cold.consolidations(), c.consolidations) << c.threshold << "/" << c.keep << "/" << c.rotations;
  }
}

// ---- deep tier ----

TEST(DeepMemory, StoreReplacesByName) {
  auto ctx = recording_context();
  DeepMemory deep(DeepConfig{}, ctx);
  Genome first = genome_new();
  EXPECT_EQ(first.version, 1u);
  EXPECT_TRUE(first.traits.empty() && first.records.empty());
  EXPECT_LE(first.created_at, first.observed_at);

  const uint64_t before = ctx.engine->distinction_count();
  deep_store_genome(deep, "latest", first);
  Genome second = first;
  second.generation = 7;
  second.records.push_back({"a", "b", "c", 1});
  deep_store_genome(deep, "latest", second);
  EXPECT_EQ(deep.genome_count(), 1u);
  EXPECT_EQ(deep.genome("latest"), second);
  EXPECT_GT(ctx.engine->distinction_count(), before);
}

}  // namespace
}  // namespace vessik
