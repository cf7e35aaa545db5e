/*
 * Tests the background passes that move entries between the warm, cold and deep tiers, the loops
 * that repeat those passes until a shutdown signal closes, and the defaults that a lifecycle
 * manager is built with. The Tiers fixture builds all four tiers on one distinction context. Each
 * pass is driven to completion with run_sync, and the tests then read the tiers' counters. The
 * loop tests instead poll with eventually and watch weak pointers, which shows when the tasks give
 * up their handles.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lifecycle/background_tasks.h"
#include "lifecycle/lifecycle_manager.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds; the deadline only keeps a broken build from hanging the suite.
bool eventually(const std::function<bool()>& done) {
  // Polling every millisecond against a twenty-second limit turns a hang into a failed assertion.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The defaults are a one-hour idle threshold, so nothing is idle, and a consolidation threshold of
// 100000, which empty epoch counts stay below.
struct Tiers {
  DistinctionContext ctx = distinction_context_new();
  TierHandles handles;

  explicit Tiers(std::chrono::nanoseconds idle_threshold = 3600s, uint64_t consolidation_threshold = 100000) {
    WarmConfig warm;
    warm.idle_threshold = idle_threshold;
    ColdConfig cold;
    cold.consolidation_threshold = consolidation_threshold;
    handles.hot = hot_memory_new(HotMemory::kDefaultCapacity, 2, ctx);
    handles.warm = warm_memory_with_config(warm, ctx);
    handles.cold = cold_memory_with_config(cold, ctx);
    handles.deep = deep_memory_new(ctx);
  }
  // These accessors call value() on a try_ hold, so they assume that no pass holds the tier at
  // that moment.
  WarmMemory& warm() { return *handles.warm->try_write().value(); }
  const ColdMemory& cold() { return *handles.cold->try_read().value(); }
  const DeepMemory& deep() { return *handles.deep->try_read().value(); }
  // Writes keys "0" to "n-1" in namespace "ns" with write ids "w0" onward, taking the warm write
  // hold once per put.
  void fill_warm(int n) {
    for (int i = 0; i < n; ++i) {
      VersionedValue v;
      v.write_id = "w" + std::to_string(i);
      warm_put(*handles.warm->try_write().value(), FullKey{"ns", std::to_string(i)}, v);
    }
  }
};

TEST(BackgroundTasks, IdleScanPass) {
  struct Case {
    int warm_entries;
    std::chrono::nanoseconds idle_threshold;
    uint64_t received_after_each[2];
  };
  // The pass limit is 10 and the counts are cumulative. With 15 idle entries the first pass moves
  // 10 and the second moves the remaining 5, so the expected counts are 10, then 15. The epoch
  // advances on every pass either way.
  const Case cases[] = {
      {0, 0ns, {0, 0}},     // nothing to evict; the epoch still rotates
      {15, 0ns, {10, 15}},  // ten per pass, idlest first
      {15, 3600s, {0, 0}},  // nothing is idle yet
  };
  for (const auto& c : cases) {
    Tiers t(c.idle_threshold);
    t.fill_warm(c.warm_entries);
    std::this_thread::sleep_for(1ms);  // so that a zero threshold finds every entry idle
    for (int pass = 0; pass < 2; ++pass) {
      runtime::run_sync(idle_scan_pass(t.handles, 10));
      EXPECT_EQ(t.cold().received(), c.received_after_each[pass]) << c.warm_entries << " pass " << pass;
      EXPECT_EQ(t.cold().current_epoch(), static_cast<uint64_t>(pass + 1));
    }
    // For example, 15 entries minus 15 received leaves 0 in warm, while 15 minus 0 leaves all 15.
    EXPECT_EQ(t.warm().size(), c.warm_entries - c.received_after_each[1]);
    EXPECT_EQ(t.warm().idle_evictions(), c.received_after_each[1]);
  }
}

TEST(BackgroundTasks, DemotionPass) {
  // A threshold of zero lets every epoch below the current one qualify for consolidation.
  Tiers t(3600s, /*consolidation_threshold=*/0);
  runtime::run_sync(warm_demotion_pass(t.handles, 10));  // empty warm tier: consolidation still runs
  EXPECT_EQ(t.warm().demotions(), 0u);
  EXPECT_EQ(t.cold().consolidations(), 0u) << "epoch 0 is current and never consolidated";

  runtime::run_sync(idle_scan_pass(t.handles, 10));  // opens epoch 1
  t.fill_warm(12);
  // Twelve entries with a limit of 10 give 10 demotions and leave 2. Epoch 0 is now below the
  // current epoch 1, so exactly one consolidation runs.
  runtime::run_sync(warm_demotion_pass(t.handles, 10));
  EXPECT_EQ(t.warm().demotions(), 10u);
  EXPECT_EQ(t.warm().size(), 2u);
  EXPECT_EQ(t.cold().consolidations(), 1u);
}

TEST(BackgroundTasks, SnapshotPassStoresLatestAndDatedGenome) {
  Tiers t;
  runtime::run_sync(genome_snapshot_pass(*t.handles.deep));
  auto names = t.deep().genome_names();
  ASSERT_EQ(names.size(), 2u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names[1], "latest");
  // rfind at position 0 only matches at the start, so this is a prefix check.
  EXPECT_EQ(names[0].rfind("genome_", 0), 0u);
  EXPECT_EQ(t.deep().genome(names[0]), t.deep().genome("latest"));

  struct Case {
    Timestamp at;
    std::string name;
  };
  // Adding 3661 seconds puts the time 1h 1m 1s past midnight, which gives 010101, and the
  // nanoseconds do not appear. Subtracting 1 second gives the 235959 of the day before.
  const Case cases[] = {
      {Timestamp{0, 0}, "genome_19700101_000000"},
      {Timestamp{1704067200 + 3661, 999999999}, "genome_20240101_010101"},
      {Timestamp{951782400 - 1, 0}, "genome_20000228_235959"},
  };
  for (const auto& c : cases) EXPECT_EQ(genome_snapshot_name(c.at), c.name);
}

// Two-millisecond intervals let every loop run many times within the polling window.
BackgroundSettings fast_settings() {
  BackgroundSettings s;
  s.idle_scan_interval = 2ms;
  s.demotion_interval = 2ms;
  s.snapshot_interval = 2ms;
  return s;
}

TEST(BackgroundTasks, LoopsRunUntilTheSignalCloses) {
  std::weak_ptr<WarmTier> warm;
  std::weak_ptr<ColdTier> cold;
  std::weak_ptr<DeepTier> deep;
  {
    Tiers t;
    warm = t.handles.warm;
    cold = t.handles.cold;
    deep = t.handles.deep;
    // The sender is held in an optional so that reset() can destroy it inside the scope.
    // Destroying it is the only close this test performs.
    std::optional<runtime::ShutdownSender> shutdown(std::in_place);
    start_background_tasks(t.handles, fast_settings(), shutdown->subscribe());
    ASSERT_TRUE(eventually([&] {
      auto c = t.handles.cold->try_read();
      auto d = t.handles.deep->try_read();
      // Both reads use try_read, so a pass that holds a tier only makes the poll try again.
      return c && d && (*c)->current_epoch() >= 5 && (*d)->genome_count() >= 2;
    }));
    shutdown.reset();  // as when the database object is released
  }
  // The tasks held the last handles; they let go once they have seen the signal.
  EXPECT_TRUE(eventually([&] { return warm.expired() && cold.expired() && deep.expired(); }));
}

TEST(BackgroundTasks, PassBlockedOnALockCompletesBeforeTheTaskEnds) {
  Tiers t(/*idle_threshold=*/0ns);
  t.fill_warm(1);
  std::this_thread::sleep_for(1ms);
  auto cold = t.handles.cold;
  // While this write hold on cold is kept, the first idle pass cannot finish.
  auto held = cold->try_write();
  ASSERT_TRUE(held);
  std::weak_ptr<WarmTier> warm = t.handles.warm;
  runtime::ShutdownSender shutdown;
  // With a one-hour interval, any pass beyond the first would show as an epoch above 1.
  runtime::spawn(idle_scan_loop(1h, shutdown.subscribe(), t.handles, 10));
  // Clearing the fixture leaves the loop's copies as the only owners of warm, so warm expiring
  // means the task ended. The local cold keeps cold alive for the final read.
  t.handles = {};
  // The pass holds warm exclusively while it waits for cold.
  ASSERT_TRUE(eventually([&] {
    auto w = warm.lock();
    return w && !w->try_read();
  }));
  // The signal closes before the pass unblocks, yet the assertions expect that pass to finish.
  shutdown.close();
  held.reset();
  ASSERT_TRUE(eventually([&] { return warm.expired(); }));
  auto c = cold->try_read();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->received(), 1u);
  EXPECT_EQ((*c)->current_epoch(), 1u) << "the blocked pass ran to its end, and no further pass began";
}

TEST(LifecycleManager, BuiltWithFixedDefaults) {
  auto ctx = distinction_context_new();
  const uint64_t before = ctx.engine->distinction_count();
  LifecycleManager a = build_lifecycle(ctx, default_lifecycle_config());
  LifecycleManager b = build_lifecycle(ctx, default_lifecycle_config());
  EXPECT_EQ(ctx.engine->distinction_count(), before) << "rebuilding the roots adds nothing";
  EXPECT_EQ(a.root, ctx.roots[kLifecyclePosition]);
  EXPECT_EQ(a.engine, ctx.engine);
  EXPECT_NE(a.tracker, b.tracker) << "each database gets its own records";

  const LifecycleConfig& c = a.config;
  EXPECT_EQ(c.duration_1.count(), 300);
  EXPECT_EQ(c.duration_2.count(), 3600);
  EXPECT_EQ(c.duration_3.count(), 86400);
  EXPECT_DOUBLE_EQ(c.fraction, 0.8);
  EXPECT_EQ(c.duration_5.count(), 3600);
  EXPECT_EQ(c.duration_6.count(), 86400);
  EXPECT_TRUE(c.flag);

  auto tracker = a.tracker->try_read();
  ASSERT_TRUE(tracker);
  EXPECT_EQ((*tracker)->capacity(), 10000u);
  EXPECT_EQ((*tracker)->queue_limit(), 100u);
  EXPECT_TRUE((*tracker)->empty());

  auto scoring = a.scoring->try_read();
  ASSERT_TRUE(scoring);
  float sum = 0;
  for (float w : (*scoring)->weights) sum += w;
  // The weights are floats, so their sum is compared within 1e-6 rather than exactly.
  EXPECT_NEAR(sum, 1.0f, 1e-6);
  EXPECT_FLOAT_EQ((*scoring)->rate, 0.01f);
  EXPECT_TRUE((*scoring)->flag);

  auto thresholds = a.thresholds->try_read();
  ASSERT_TRUE(thresholds);
  // This matches the 100000 that Tiers passes as its default consolidation threshold.
  EXPECT_EQ((*thresholds)->counts[2], 100000u);
  EXPECT_FALSE(a.flag->load());
}

}  // namespace
}  // namespace vessik
