// HotMemory: the bounded cache of recent versions, the only tier that answers reads. It is striped
// by key: each stripe holds its keys' cached versions in recency order (front = most recently
// touched) under a mutex of its own, so gets and puts of keys in different stripes never wait for
// each other and no caller ever suspends on this tier.
// Eviction: a put of a key not cached into a full tier evicts the least recently touched version
// of the whole tier. Every touch takes a tick from one counter under its stripe's lock, so each
// stripe's oldest tick (published beside it) is increasing per stripe; the evictor picks the stripe
// with the smallest one. Run one at a time this is exact LRU; under concurrency it is LRU up to
// the touches in flight.
// Size: a put that adds a key counts it after inserting it, and the one whose count went past the
// capacity evicts exactly one entry, so the size may exceed the capacity only by puts in flight.
// Lock rules: at most one stripe lock is held at a time, only for in-memory steps and the resolve
// callback of hot_put_resolved (which may read the store, never this tier), and no stripe lock is
// held while an action is recorded in the engine.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "actions/actions.h"
#include "actions/roots.h"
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
  static constexpr size_t kStripes = 64;

  HotMemory(uint64_t capacity, uint64_t second_setting, const DistinctionContext& context);
  HotMemory(const HotMemory&) = delete;
  HotMemory& operator=(const HotMemory&) = delete;

  uint64_t capacity() const { return capacity_; }
  uint64_t second_setting() const { return second_setting_; }

  // All of these may run concurrently from any thread.
  friend std::optional<VersionedValue> hot_get(const HotMemory& tier, const FullKey& key);
  // For a caller that holds a version of the key already and must not wait: hot_get's counts and
  // recency change, reporting only whether the tier caches the key at `write_id` (kCurrent), at
  // another version (kOther) or not at all (kMiss), without copying the cached version. None when
  // the key's stripe lock was held: the tier was left untouched, so the caller may go on to hot_get.
  enum class Probe { kMiss, kCurrent, kOther };
  friend std::optional<Probe> try_hot_probe(const HotMemory& tier, const FullKey& key, std::string_view write_id);
  friend HotStats hot_stats(const HotMemory& tier);
  // A new version of a cached key replaces the older one; a put of a key not cached into a full
  // tier evicts the least recently touched version.
  friend std::optional<HotEviction> hot_put(HotMemory& tier, FullKey key, VersionedValue version);
  // hot_put of the version `resolve` returns, called under the key's stripe lock: racing puts of
  // one key that each resolve the store's current version leave the newest one cached.
  friend std::optional<HotEviction> hot_put_resolved(HotMemory& tier, const FullKey& key,
                                                     const std::function<VersionedValue()>& resolve);

  friend void record_hot_action(const HotMemory& tier, const HotMemoryAction& action);

 private:
  static constexpr uint64_t kEmpty = std::numeric_limits<uint64_t>::max();

  struct Cached {
    FullKey key;
    VersionedValue version;
    uint64_t tick;
  };
  struct alignas(64) Stripe {
    std::mutex mu;
    std::list<Cached> order;  // front = most recently touched; under mu
    std::unordered_map<FullKey, std::list<Cached>::iterator, FullKeyHash> index;  // under mu
    std::atomic<uint64_t> oldest{kEmpty};  // tick of order.back(); written under mu
  };

  Stripe& stripe_of(const FullKey& key) const { return stripes_[FullKeyHash{}(key) % kStripes]; }
  // Makes the entry the stripe's most recent. Under the stripe's lock.
  void touch(Stripe& s, std::list<Cached>::iterator it) const;
  static void publish_oldest(Stripe& s);
  HotEviction evict_oldest();

  Distinction root_;
  std::shared_ptr<Engine> engine_;
  uint64_t capacity_;
  uint64_t limit_;           // the capacity, at least one: a put always leaves its own version cached
  uint64_t second_setting_;  // kept as given; nothing reads it
  mutable std::array<Stripe, kStripes> stripes_;
  mutable std::atomic<uint64_t> ticks_{0};
  mutable std::atomic<uint64_t> hits_{0};
  mutable std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> evictions_{0};
  std::atomic<uint64_t> size_{0};
};

// The tier as the database holds it: by counted reference, guarding itself.
using HotTier = HotMemory;
std::shared_ptr<HotTier> hot_memory_new(uint64_t capacity, uint64_t second_setting, const DistinctionContext& context);

}  // namespace vessik
