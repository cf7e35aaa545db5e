// The three periodic maintenance tasks of an open database: the idle scan (evicts idle warm
// entries, rotates the cold epochs), the warm demotion (demotes recently touched warm entries,
// consolidates cold epochs) and the genome snapshot (stores a genome in the deep tier).
// Each task runs one pass at once, then one per period (missed periods back to back), and ends at
// its next wait once the database's shutdown signal fires; a pass, once begun, runs to its end.
// The tasks hold the tiers and the store, never the database object, so they do not keep it
// alive; the database's release closes the signal, which only posts wake-ups and waits for nothing.
// Lock rule: a pass holds at most one tier lock at a time, except the idle scan's eviction step,
// which takes warm and then cold (both exclusive) and releases cold first.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <asio.hpp>

#include "memory/cold_memory.h"
#include "memory/deep_memory.h"
#include "memory/hot_memory.h"
#include "memory/warm_memory.h"
#include "runtime/shutdown_signal.h"

namespace vessik {

class CausalStorage;

struct BackgroundSettings {
  std::chrono::nanoseconds idle_scan_interval = std::chrono::seconds(300);
  std::chrono::nanoseconds demotion_interval = std::chrono::seconds(3600);
  std::chrono::nanoseconds snapshot_interval = std::chrono::seconds(86400);
  size_t idle_batch = 10;      // warm entries evicted per idle scan at most
  size_t demotion_batch = 10;  // warm entries demoted per demotion pass at most
};

// The handles the tasks keep for their whole life. `storage` is only kept alive, never used.
struct TierHandles {
  std::shared_ptr<HotTier> hot;
  std::shared_ptr<WarmTier> warm;
  std::shared_ptr<ColdTier> cold;
  std::shared_ptr<DeepTier> deep;
  std::shared_ptr<CausalStorage> storage;
};

// One pass of each task.
asio::awaitable<void> idle_scan_pass(const TierHandles& tiers, size_t batch);
asio::awaitable<void> warm_demotion_pass(const TierHandles& tiers, size_t batch);
asio::awaitable<void> genome_snapshot_pass(DeepTier& deep);

// The loops; each ends when `shutdown` fires, releasing what it holds.
asio::awaitable<void> idle_scan_loop(std::chrono::nanoseconds period, runtime::ShutdownReceiver shutdown,
                                     TierHandles tiers, size_t batch);
asio::awaitable<void> warm_demotion_loop(std::chrono::nanoseconds period, runtime::ShutdownReceiver shutdown,
                                         TierHandles tiers, size_t batch);
asio::awaitable<void> genome_snapshot_loop(std::chrono::nanoseconds period, runtime::ShutdownReceiver shutdown,
                                           std::shared_ptr<DeepTier> deep);

// Spawns the three loops, detached, on the process runtime, in the order idle scan, demotion,
// snapshot, and returns at once. The database object calls it at the end of an opening with its
// tier and store handles, its periods and a receiver of its shutdown signal:
//   start_background_tasks({hot, warm, cold, deep, storage}, settings, shutdown_tx.subscribe());
// The demotion task holds no deep handle and the snapshot task only the deep one.
void start_background_tasks(const TierHandles& tiers, const BackgroundSettings& settings,
                            const runtime::ShutdownReceiver& shutdown);

// "genome_" followed by the UTC time as %Y%m%d_%H%M%S.
std::string genome_snapshot_name(Timestamp at);

}  // namespace vessik
