// HotMemory: the bounded cache of recent versions, the only tier that answers reads. Versions by
// write identifier, an index from key to the cached identifier, and a recency list that picks the
// version to evict when the tier is full.
// Lock rules: the database holds the tier behind an AsyncRwLock. hot_get and hot_stats run under
// the shared hold, concurrently with each other, so the maps are sharded concurrent maps, the
// recency list has its own small mutex (held for one list update only) and the counters are
// atomic. hot_put runs under the exclusive hold. No tier-internal lock is held while an action is
// recorded in the engine, and no map shard is held while another is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "actions/actions.h"
#include "actions/roots.h"
#include "quorl/src/primitives/lru.h"
#include "quorl/src/primitives/sharded_map.h"
#include "runtime/async_rw_lock.h"
#include "types/records.h"

namespace vessik {

struct HotStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
  uint64_t size = 0;
  uint64_t capacity = 0;
  bool operator==(const HotStats&) const = default;
};

// What hot_put pushed out to make room. `key` is the key that was cached under the identifier, so
// a caller that hands the entry to the warm tier can file it under its own key.
struct HotEviction {
  std::string write_id;
  VersionedValue version;
  FullKey key;
};

class HotMemory {
 public:
  static constexpr uint64_t kDefaultCapacity = 1000;

  HotMemory(uint64_t capacity, uint64_t second_setting, const DistinctionContext& context);
  HotMemory(const HotMemory&) = delete;
  HotMemory& operator=(const HotMemory&) = delete;

  uint64_t capacity() const { return capacity_; }
  uint64_t second_setting() const { return second_setting_; }

  // Under the shared tier hold.
  friend std::optional<VersionedValue> hot_get(const HotMemory& tier, const FullKey& key);
  friend HotStats hot_stats(const HotMemory& tier);
  friend void hot_touch(const HotMemory& tier, const std::string& write_id);
  // Under the exclusive tier hold. A new version of a cached key replaces the older one; a put of
  // a key not cached into a full tier evicts the least recently touched version.
  friend std::optional<HotEviction> hot_put(HotMemory& tier, FullKey key, VersionedValue version);

  friend void record_hot_action(const HotMemory& tier, const HotMemoryAction& action);

 private:
  struct Cached {
    VersionedValue version;
    FullKey key;
  };

  Distinction root_;
  std::shared_ptr<Engine> engine_;
  quorl::ShardedMap<std::string, Cached> entries_;
  quorl::ShardedMap<FullKey, std::string, FullKeyHash> key_index_;
  uint64_t capacity_;
  uint64_t second_setting_;  // kept as given; nothing reads it
  mutable std::mutex lru_mu_;
  mutable quorl::LruList<std::string> lru_;  // front = most recently touched
  mutable std::atomic<uint64_t> hits_{0};
  mutable std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> evictions_{0};
  // Entries in `entries_`, kept beside it so puts need not sum every shard; changed only by
  // hot_put, under the exclusive hold.
  std::atomic<uint64_t> size_{0};
};

// The tier as the database holds it: behind its async read-write lock, by counted reference.
using HotTier = runtime::RwLocked<HotMemory>;
std::shared_ptr<HotTier> hot_memory_new(uint64_t capacity, uint64_t second_setting, const DistinctionContext& context);

}  // namespace vessik
