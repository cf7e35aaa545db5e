// WarmMemory: access records (key, version time, last access) of versions that left the hot tier.
// It holds no values, so a warm lookup counts and refreshes but never answers a read.
// Lock rules: the database holds the tier behind an AsyncRwLock. warm_lookup_id, warm_get and the
// two candidate queries run under the shared hold; warm_put, warm_evict_idle and warm_demote under
// the exclusive hold. Under the shared hold the maps are sharded concurrent maps, `lru` has its own
// mutex and the counters are atomic. warm_get takes its entry's shard once, exclusively, and
// releases it before touching `lru`; warm_demotion_candidates takes the `lru` mutex and then map
// shards. Nothing takes a shard and then the mutex, so the two orders never meet.
// `by_access` orders the entries by last access, so a put into a full tier finds the entry to
// remove without scanning them all. warm_get refreshes it under its entry's shard (shard, then
// `order_mu`, a leaf lock); the exclusive-hold operations change it with no shard held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "actions/actions.h"
#include "actions/roots.h"
#include "quorl/src/primitives/sharded_map.h"
#include "runtime/async_rw_lock.h"
#include "types/records.h"

namespace vessik {

struct WarmConfig {
  // Entries not accessed for longer than this are idle.
  std::chrono::nanoseconds idle_threshold = std::chrono::seconds(3600);
  // The entry count at which a put first removes one; also the length limit of `lru`.
  uint64_t capacity = 10000;
  uint64_t third_setting = 10485760;  // kept as given; nothing reads it
};

struct WarmEntry {
  FullKey key;
  Timestamp timestamp;      // of the version that was put
  Timestamp last_accessed;  // of the put, then of each warm_get
};

class WarmMemory {
 public:
  WarmMemory(WarmConfig config, const DistinctionContext& context);
  WarmMemory(const WarmMemory&) = delete;
  WarmMemory& operator=(const WarmMemory&) = delete;

  const WarmConfig& config() const { return config_; }
  uint64_t size() const { return entries_.size(); }
  std::optional<WarmEntry> entry(const std::string& write_id) const { return entries_.get(write_id); }
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t demotions() const { return demotions_.load(std::memory_order_relaxed); }
  uint64_t idle_evictions() const { return idle_evictions_.load(std::memory_order_relaxed); }
  size_t lru_length() const;

  // Under the shared tier hold.
  friend std::optional<std::string> warm_lookup_id(const WarmMemory& tier, const FullKey& key);
  // Counts a hit and refreshes the entry when the tier holds it; never yields a value.
  friend void warm_get(const WarmMemory& tier, const std::string& write_id);
  friend void warm_touch(const WarmMemory& tier, const std::string& write_id);
  // The identifiers idle for longer than the threshold at `now`, idlest first, at most n.
  friend std::vector<std::string> warm_idle_candidates(const WarmMemory& tier, size_t n, Timestamp now);
  // Up to n (key, identifier) pairs from the most recently touched end of `lru`, looking at no
  // more than 2n list elements.
  friend std::vector<std::pair<FullKey, std::string>> warm_demotion_candidates(const WarmMemory& tier, size_t n);

  // Under the exclusive tier hold.
  friend void warm_put(WarmMemory& tier, FullKey key, const VersionedValue& version);
  friend void warm_evict_idle(WarmMemory& tier, const std::string& write_id);
  friend void warm_demote(WarmMemory& tier, const std::string& write_id);

  friend void record_warm_action(const WarmMemory& tier, const WarmMemoryAction& action);

 private:
  // Removes the entry and its access-order element. Under the exclusive hold.
  void forget(const std::string& write_id);

  Distinction root_;
  std::shared_ptr<Engine> engine_;
  // Mutable: warm_get refreshes last_accessed under the shared tier hold.
  mutable quorl::ShardedMap<std::string, WarmEntry> entries_;
  quorl::ShardedMap<FullKey, std::string, FullKeyHash> key_index_;  // never cleaned up
  WarmConfig config_;
  mutable std::mutex lru_mu_;
  // One element per touch, oldest at the front; may repeat identifiers and name removed entries.
  mutable std::deque<std::pair<std::string, Timestamp>> lru_;
  mutable std::mutex order_mu_;
  // (last_accessed, identifier) of every entry; under order_mu_.
  mutable std::set<std::pair<Timestamp, std::string>> by_access_;
  mutable std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> demotions_{0};
  std::atomic<uint64_t> idle_evictions_{0};
};

inline std::vector<std::string> warm_idle_candidates(const WarmMemory& tier, size_t n) {
  return warm_idle_candidates(tier, n, Timestamp::now());
}

using WarmTier = runtime::RwLocked<WarmMemory>;
std::shared_ptr<WarmTier> warm_memory_with_config(WarmConfig config, const DistinctionContext& context);
std::shared_ptr<WarmTier> warm_memory_new(const DistinctionContext& context);

// Nanoseconds from `from` to `to`, saturated to the int64 range.
int64_t nanos_between(Timestamp from, Timestamp to);

}  // namespace vessik
