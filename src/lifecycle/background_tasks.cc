/*
 * Each maintenance pass reads its candidates under a shared tier hold and drops that hold before
 * taking exclusive holds to act on them. It then ends with a cold-tier step that runs whether or
 * not there were candidates. A shared template turns a pass into a timer loop that stops on
 * shutdown. start_background_tasks gives each loop its own copy of the handles it needs.
 */
#include "lifecycle/background_tasks.h"

#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "runtime/interval.h"
#include "runtime/runtime.h"

namespace vessik {

using runtime::read_locked;
using runtime::write_locked;

std::string genome_snapshot_name(Timestamp at) {
  const std::time_t t = static_cast<std::time_t>(at.seconds);
  std::tm tm{};
  // gmtime_r gives UTC fields, so a time of 0 seconds yields "genome_19700101_000000"; the
  // nanosecond part is dropped.
  gmtime_r(&t, &tm);
  // Room for every int the fields could hold, not only for real dates.
  char buf[96];
  std::snprintf(buf, sizeof buf, "genome_%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

asio::awaitable<void> idle_scan_pass(const TierHandles& tiers, size_t batch) {
  (void)hot_stats(*tiers.hot);
  std::vector<std::string> candidates;
  {
    // The block ends the shared hold before the exclusive one below is requested, so the coroutine
    // never waits on its own read hold.
    auto warm = co_await read_locked(*tiers.warm);
    candidates = warm_idle_candidates(*warm, batch);
  }
  if (!candidates.empty()) {
    // Tier locks held together always go warm, then cold (then deep): here, and in the settling
    // of reads, which holds all three shared. So no cycle can form.
    auto warm = co_await write_locked(*tiers.warm);
    auto cold = co_await write_locked(*tiers.cold);
    for (const auto& id : candidates) {
      warm_evict_idle(*warm, id);
      // One count per evicted candidate id, taken while both holds are kept.
      cold->add_received(1);
    }
    // Released in reverse of taking: cold, then warm.
    cold.release();
    warm.release();
  }
  // Rotation runs on every pass, even when nothing was evicted, under a cold hold taken alone.
  auto cold = co_await write_locked(*tiers.cold);
  cold_rotate_epoch(*cold);
}

asio::awaitable<void> warm_demotion_pass(const TierHandles& tiers, size_t batch) {
  std::vector<std::pair<FullKey, std::string>> candidates;
  {
    auto warm = co_await read_locked(*tiers.warm);
    candidates = warm_demotion_candidates(*warm, batch);
  }
  if (!candidates.empty()) {
    auto warm = co_await write_locked(*tiers.warm);
    for (const auto& [key, id] : candidates) warm_demote(*warm, id);
  }
  auto cold = co_await write_locked(*tiers.cold);
  // Consolidation likewise runs on each pass, after the warm hold is gone.
  cold_consolidate(*cold);
}

asio::awaitable<void> genome_snapshot_pass(DeepTier& deep_tier) {
  // Built before the lock: the lock is held only for the two stores.
  Genome genome = genome_new();
  auto deep = co_await write_locked(deep_tier);
  // The lvalue is copied into the "latest" store and then moved into the dated one, so both hold
  // equal genomes; the name takes the time of storing.
  deep_store_genome(*deep, "latest", genome);
  deep_store_genome(*deep, genome_snapshot_name(Timestamp::now()), std::move(genome));
}

namespace {
template <class Pass>
asio::awaitable<void> run_periodically(std::chrono::nanoseconds period, runtime::ShutdownReceiver& shutdown,
                                       Pass pass) {
  // The timer is bound to the executor this coroutine runs on.
  runtime::Interval timer(co_await asio::this_coro::executor, period);
  while (co_await runtime::select_tick_or_shutdown(timer, shutdown) == runtime::Wake::kTick) co_await pass();
}
}  // namespace

asio::awaitable<void> idle_scan_loop(std::chrono::nanoseconds period, runtime::ShutdownReceiver shutdown,
                                     TierHandles tiers, size_t batch) {
  // The reference capture stays valid because tiers and batch live in this coroutine's frame until
  // the awaited run_periodically returns.
  co_await run_periodically(period, shutdown, [&] { return idle_scan_pass(tiers, batch); });
}

asio::awaitable<void> warm_demotion_loop(std::chrono::nanoseconds period, runtime::ShutdownReceiver shutdown,
                                         TierHandles tiers, size_t batch) {
  co_await run_periodically(period, shutdown, [&] { return warm_demotion_pass(tiers, batch); });
}

asio::awaitable<void> genome_snapshot_loop(std::chrono::nanoseconds period, runtime::ShutdownReceiver shutdown,
                                           std::shared_ptr<DeepTier> deep) {
  co_await run_periodically(period, shutdown, [&] { return genome_snapshot_pass(*deep); });
}

void start_background_tasks(const TierHandles& tiers, const BackgroundSettings& settings,
                            const runtime::ShutdownReceiver& shutdown) {
  runtime::spawn(idle_scan_loop(settings.idle_scan_interval, shutdown, tiers, settings.idle_batch));
  // The demotion loop gets a copy with the deep handle dropped, so it does not keep the deep tier
  // alive.
  TierHandles demotion = tiers;
  demotion.deep.reset();
  runtime::spawn(
      warm_demotion_loop(settings.demotion_interval, shutdown, std::move(demotion), settings.demotion_batch));
  runtime::spawn(genome_snapshot_loop(settings.snapshot_interval, shutdown, tiers.deep));
}

}  // namespace vessik
