// WarmMemory: access records (key, version time, last access) of versions that left the hot tier.
// It holds no values, so a warm lookup counts and refreshes but never answers a read.
// Lock rules: the database holds the tier behind an AsyncRwLock. warm_put, warm_lookup_id,
// warm_get and the two candidate queries run under the shared hold, so promotions never wait for
// each other; warm_evict_idle and warm_demote run under the exclusive hold. The entries are
// striped by identifier: a stripe's mutex guards its entries and their access order together, so
// one entry and its order element always change as one. At most one stripe lock is held at a time.
// `lru` has its own mutex; warm_demotion_candidates takes it and then stripes one at a time, and
// nothing takes a stripe and then `lru`, so the two orders never meet. The counters are atomic.
// Representation: a stripe keeps its entries in a slot pool, found by identifier through an
// open-addressing index and linked by slot number into a list in access-time order (oldest first;
// an access is nearly always the newest, so placing it is a step from the newest end); the key
// index is a sharded table of the same kind; identifiers are held as fixed-size ids. None of them
// allocates per entry.
// A full tier: the put that adds an entry counts it, and the one whose count went past the
// capacity removes the least recently accessed other entry (each stripe publishes its oldest
// access time; the smallest wins). Run one at a time this is exact; concurrent puts and gets may
// overlap by the calls in flight.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/actions.h"
#include "actions/roots.h"
#include "memory/slot_pool.h"
#include "runtime/async_rw_lock.h"
#include "types/records.h"
#include "types/thread_annotations.h"
#include "types/version_id.h"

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
  static constexpr size_t kStripes = 64;

  WarmMemory(WarmConfig config, const DistinctionContext& context);
  WarmMemory(const WarmMemory&) = delete;
  WarmMemory& operator=(const WarmMemory&) = delete;

  const WarmConfig& config() const { return config_; }
  uint64_t size() const { return size_.load(std::memory_order_acquire); }
  std::optional<WarmEntry> entry(const VersionId& write_id) const;
  std::optional<WarmEntry> entry(const std::string& write_id) const { return entry(VersionId(write_id)); }
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t demotions() const { return demotions_.load(std::memory_order_relaxed); }
  uint64_t idle_evictions() const { return idle_evictions_.load(std::memory_order_relaxed); }
  size_t lru_length() const;

  // Under the shared tier hold.
  friend std::optional<VersionId> warm_lookup_id(const WarmMemory& tier, const FullKey& key);
  // Counts a hit and refreshes the entry when the tier holds it; never yields a value. `now`: the
  // current time, read once by a caller that makes several steps.
  friend void warm_get(const WarmMemory& tier, const VersionId& write_id, Timestamp now);
  friend void warm_touch(const WarmMemory& tier, const VersionId& write_id, Timestamp now);
  // Records the version (its write identifier and timestamp) as accessed at `now` (a new entry, or
  // the held one refreshed); a new entry in a full tier removes the least recently accessed other one.
  friend void warm_put(const WarmMemory& tier, FullKey key, const VersionId& write_id, Timestamp version_time,
                       Timestamp now);
  // The identifiers idle for longer than the threshold at `now`, idlest first, at most n.
  friend std::vector<std::string> warm_idle_candidates(const WarmMemory& tier, size_t n, Timestamp now);
  // Up to n (key, identifier) pairs from the most recently touched end of `lru`, looking at no
  // more than 2n list elements.
  friend std::vector<std::pair<FullKey, std::string>> warm_demotion_candidates(const WarmMemory& tier, size_t n);

  // Under the exclusive tier hold.
  friend void warm_evict_idle(WarmMemory& tier, const std::string& write_id);
  friend void warm_demote(WarmMemory& tier, const std::string& write_id);

  friend void record_warm_action(const WarmMemory& tier, const WarmMemoryAction& action);

 private:
  static constexpr int64_t kEmpty = std::numeric_limits<int64_t>::max();
  struct Held {
    VersionId id;
    WarmEntry entry;
    size_t hash = 0;           // the id's
    uint32_t newer = kNoSlot;  // access order
    uint32_t older = kNoSlot;
  };
  struct alignas(64) Stripe {
    Mutex mu;
    // The access order runs from `oldest` to `newest` through the entries' links, sorted by last
    // access (equal times in the order they were set).
    SlotPool<Held> entries GUARDED_BY(mu);
    SlotIndex index GUARDED_BY(mu);  // by identifier
    uint32_t oldest GUARDED_BY(mu) = kNoSlot;
    uint32_t newest GUARDED_BY(mu) = kNoSlot;
    // `oldest`'s access time in nanoseconds; written under mu, read without.
    std::atomic<int64_t> oldest_time{kEmpty};
  };
  struct KeyRow {
    FullKey key;
    VersionId id;
    size_t hash = 0;
  };
  struct alignas(64) KeyShard {
    Mutex mu;
    SlotPool<KeyRow> rows GUARDED_BY(mu);  // rows are never removed
    SlotIndex index GUARDED_BY(mu);
  };

  Stripe& stripe_of(size_t id_hash) const { return stripes_[id_hash % kStripes]; }
  static uint32_t find(const Stripe& s, const VersionId& id, size_t hash) REQUIRES(s.mu);
  static void unlink(Stripe& s, uint32_t slot) REQUIRES(s.mu);
  // Places the entry in the access order by its last access.
  static void link_by_access(Stripe& s, uint32_t slot) REQUIRES(s.mu);
  static void publish_oldest(Stripe& s) REQUIRES(s.mu);
  static void remove(Stripe& s, uint32_t slot) REQUIRES(s.mu);
  // The key's row; kNoSlot when none.
  static uint32_t find_row(const KeyShard& shard, const FullKey& key, size_t hash) REQUIRES(shard.mu);
  // Removes the entry and its access-order element; true when it was held.
  bool forget(const VersionId& write_id) const;
  // Removes the least recently accessed entry other than `keep`, if there is one.
  void evict_oldest(const VersionId& keep) const;
  bool recording() const { return engine_->recording(); }

  Distinction root_;
  std::shared_ptr<Engine> engine_;
  mutable std::array<Stripe, kStripes> stripes_;
  mutable std::atomic<uint64_t> size_{0};
  mutable std::array<KeyShard, kStripes> key_index_;  // never cleaned up
  WarmConfig config_;
  mutable Mutex lru_mu_;
  // One element per touch, oldest at the front; may repeat identifiers and name removed entries.
  mutable std::deque<std::pair<VersionId, Timestamp>> lru_ GUARDED_BY(lru_mu_);
  mutable std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> demotions_{0};
  std::atomic<uint64_t> idle_evictions_{0};
};

// The same steps for callers that hold identifiers as text or a whole version, or that have not
// read the clock.
inline void warm_get(const WarmMemory& tier, const std::string& write_id, Timestamp now) {
  warm_get(tier, VersionId(write_id), now);
}
inline void warm_get(const WarmMemory& tier, const std::string& write_id) {
  warm_get(tier, write_id, Timestamp::now());
}
inline void warm_touch(const WarmMemory& tier, const std::string& write_id, Timestamp now) {
  warm_touch(tier, VersionId(write_id), now);
}
inline void warm_touch(const WarmMemory& tier, const std::string& write_id) {
  warm_touch(tier, write_id, Timestamp::now());
}
inline void warm_put(const WarmMemory& tier, FullKey key, const VersionedValue& version, Timestamp now) {
  warm_put(tier, std::move(key), VersionId(version.write_id), version.timestamp, now);
}
inline void warm_put(const WarmMemory& tier, FullKey key, const VersionedValue& version) {
  warm_put(tier, std::move(key), version, Timestamp::now());
}

inline std::vector<std::string> warm_idle_candidates(const WarmMemory& tier, size_t n) {
  return warm_idle_candidates(tier, n, Timestamp::now());
}

using WarmTier = runtime::RwLocked<WarmMemory>;
std::shared_ptr<WarmTier> warm_memory_with_config(WarmConfig config, const DistinctionContext& context);
std::shared_ptr<WarmTier> warm_memory_new(const DistinctionContext& context);

// Nanoseconds from `from` to `to`, saturated to the int64 range.
int64_t nanos_between(Timestamp from, Timestamp to);

}  // namespace vessik
