// ColdMemory: a window of numbered epochs, each with a table of cold entries. Every rotation opens
// the next epoch and drops the one that falls out of the window, so at most `keep_epochs` epochs
// exist: those numbered from current_epoch + 1 - keep_epochs (or 0) to current_epoch. Lookups and
// consolidation visit only that window, so their cost does not grow with uptime.
// Lock rules: the database holds the tier behind an AsyncRwLock. cold_lookup_id and cold_get run
// under the shared hold; rotation, consolidation and the idle scan's `received` count under the
// exclusive hold. Each search holds one epoch's map shard at a time, and nothing is held while an
// action is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "actions/actions.h"
#include "actions/roots.h"
#include "quorl/src/primitives/sharded_map.h"
#include "runtime/async_rw_lock.h"
#include "types/records.h"

namespace vessik {

struct ColdConfig {
  std::chrono::nanoseconds epoch_duration = std::chrono::seconds(86400);  // an epoch's start to end
  uint64_t keep_epochs = 7;                   // epochs kept after a rotation (at least one is)
  uint64_t consolidation_threshold = 100000;  // an epoch whose count reaches it is consolidated
  uint64_t fourth_setting = 2;                // kept as given; nothing reads it
};

struct ColdEntry {
  std::string ns;
  std::string key;
  std::string distinction_id;
  Timestamp archived_at;
  bool operator==(const ColdEntry&) const = default;
};

struct ColdEpoch {
  std::unordered_map<std::string, ColdEntry> entries;  // by write identifier
  uint64_t number = 0;
  uint64_t count = 0;
  Timestamp start;
  Timestamp end;
};

class ColdMemory {
 public:
  ColdMemory(ColdConfig config, const DistinctionContext& context);
  ColdMemory(const ColdMemory&) = delete;
  ColdMemory& operator=(const ColdMemory&) = delete;

  const ColdConfig& config() const { return config_; }
  uint64_t current_epoch() const { return current_epoch_; }
  bool has_epoch(uint64_t n) const { return epochs_.contains(n); }
  uint64_t epoch_count() const { return epochs_.size(); }
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  uint64_t consolidations() const { return consolidations_.load(std::memory_order_relaxed); }
  // Counts one warm entry evicted as idle by the maintenance scan; under the exclusive hold.
  void add_received(uint64_t n) { received_.fetch_add(n, std::memory_order_relaxed); }

  // Under the shared tier hold.
  friend std::optional<std::string> cold_lookup_id(const ColdMemory& tier, const FullKey& key);
  friend std::optional<ColdEntry> cold_get(const ColdMemory& tier, const std::string& write_id);

  // Under the exclusive tier hold.
  friend void cold_rotate_epoch(ColdMemory& tier);
  friend void cold_consolidate(ColdMemory& tier);
  friend void cold_consolidate_epoch(ColdMemory& tier, uint64_t n);

  friend void record_cold_action(const ColdMemory& tier, const ColdMemoryAction& action);

 private:
  // Only construction (epoch 0) and rotation (current + 1) open epochs, which keeps the window
  // the only place epochs can exist.
  void open_epoch(uint64_t n);
  uint64_t oldest_possible_epoch() const;

  Distinction root_;
  std::shared_ptr<Engine> engine_;
  quorl::ShardedMap<uint64_t, ColdEpoch> epochs_;
  ColdConfig config_;
  uint64_t current_epoch_ = 0;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> consolidations_{0};
};

using ColdTier = runtime::RwLocked<ColdMemory>;
std::shared_ptr<ColdTier> cold_memory_with_config(ColdConfig config, const DistinctionContext& context);
std::shared_ptr<ColdTier> cold_memory_new(const DistinctionContext& context);

}  // namespace vessik
