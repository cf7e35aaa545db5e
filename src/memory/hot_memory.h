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
// Representation: each stripe keeps its entries in a slot pool linked into a recency list by slot
// number and found through an open-addressing index, so a cached version costs no allocation of
// its own; an entry holds the version's write identifier as a fixed-size id and the version itself
// as its owner keeps it (the store's shared immutable record), never a copy of its JSON tree.
// Lock rules: at most one stripe lock is held at a time, only for in-memory steps and the resolve
// callback of hot_put_resolved (which may read the store, never this tier), and no stripe lock is
// held while an action is recorded in the engine.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "actions/actions.h"
#include "actions/roots.h"
#include "memory/slot_pool.h"
#include "quorl/src/primitives/json_reader.h"
#include "types/records.h"
#include "types/thread_annotations.h"
#include "types/version_id.h"

namespace vessik {

struct HotStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
  uint64_t size = 0;
  uint64_t capacity = 0;
  bool operator==(const HotStats&) const = default;
};

// A cached version as its owner keeps it: a counted reference to an immutable object the tier never
// looks into, with what the tier needs of it (share it, drop it, read it back as a VersionedValue).
// The database hands in the store's own record; a version given as a VersionedValue is boxed.
class HeldVersion {
 public:
  struct Kind {
    void (*retain)(const void*) noexcept;
    void (*release)(const void*) noexcept;
    VersionedValue (*read)(const void*);
  };
  HeldVersion() noexcept = default;
  // Takes over one count of `object`.
  HeldVersion(const void* object, const Kind* kind) noexcept : p_(object), kind_(kind) {}
  HeldVersion(const HeldVersion& o) noexcept : p_(o.p_), kind_(o.kind_) {
    if (p_) kind_->retain(p_);
  }
  HeldVersion(HeldVersion&& o) noexcept : p_(std::exchange(o.p_, nullptr)), kind_(o.kind_) {}
  HeldVersion& operator=(HeldVersion o) noexcept {
    std::swap(p_, o.p_);
    std::swap(kind_, o.kind_);
    return *this;
  }
  ~HeldVersion() {
    if (p_) kind_->release(p_);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  const void* get() const noexcept { return p_; }
  VersionedValue read() const { return kind_->read(p_); }
  static HeldVersion boxed(VersionedValue version);

 private:
  const void* p_ = nullptr;
  const Kind* kind_ = nullptr;
};

// What a put places in the tier: the version's write identifier and timestamp, and the version.
struct HotVersion {
  VersionId write_id;
  Timestamp timestamp;
  HeldVersion held;
  static HotVersion of(VersionedValue version);
};

// What hot_put pushed out to make room. `key` is the key that was cached under the identifier, so
// a caller that hands the entry to the warm tier can file it under its own key.
struct HotEviction {
  VersionId write_id;
  Timestamp timestamp;  // the evicted version's
  FullKey key;
  HeldVersion held;
  VersionedValue version() const { return held.read(); }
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
  // another version (kOther) or not at all (kMiss), without reading the cached version. None when
  // the key's stripe lock was held: the tier was left untouched, so the caller may go on to hot_get.
  // `held`, when given, is the caller's version as the tier would hold it: the very same object
  // cached answers without comparing identifiers.
  enum class Probe { kMiss, kCurrent, kOther };
  friend std::optional<Probe> try_hot_probe(const HotMemory& tier, const FullKey& key, const VersionId& write_id,
                                            const void* held);
  friend HotStats hot_stats(const HotMemory& tier);
  // A new version of a cached key replaces the older one; a put of a key not cached into a full
  // tier evicts the least recently touched version.
  friend std::optional<HotEviction> hot_put(HotMemory& tier, FullKey key, VersionedValue version);
  // hot_put of the version `resolve` returns, called under the key's stripe lock: racing puts of
  // one key that each resolve the store's current version leave the newest one cached.
  friend std::optional<HotEviction> hot_put_resolved(HotMemory& tier, const FullKey& key,
                                                     quorl::FunctionRef<HotVersion()> resolve);

  friend void record_hot_action(const HotMemory& tier, const HotMemoryAction& action);

 private:
  static constexpr uint64_t kEmpty = std::numeric_limits<uint64_t>::max();

  struct Cached {
    FullKey key;
    VersionId write_id;
    Timestamp timestamp;
    HeldVersion held;  // empty in a free slot
    size_t hash = 0;   // the key's
    uint64_t tick = 0;
    uint32_t newer = kNoSlot;
    uint32_t older = kNoSlot;
  };
  struct alignas(64) Stripe {
    Mutex mu;
    // The recency list runs from `newest` to `oldest` through the entries' links.
    SlotPool<Cached> entries GUARDED_BY(mu);
    SlotIndex index GUARDED_BY(mu);  // by key
    uint32_t newest GUARDED_BY(mu) = kNoSlot;
    uint32_t oldest GUARDED_BY(mu) = kNoSlot;
    std::atomic<uint64_t> oldest_tick{kEmpty};  // tick of `oldest`; written under mu, read without
  };

  Stripe& stripe_of(size_t hash) const { return stripes_[hash % kStripes]; }
  static uint32_t find(const Stripe& s, const FullKey& key, size_t hash) REQUIRES(s.mu);
  static void unlink(Stripe& s, uint32_t slot) REQUIRES(s.mu);
  static void link_newest(Stripe& s, uint32_t slot) REQUIRES(s.mu);
  // Makes the entry the stripe's most recent.
  void touch(Stripe& s, uint32_t slot) const REQUIRES(s.mu);
  static void publish_oldest(Stripe& s) REQUIRES(s.mu);
  HotEviction evict_oldest();
  bool recording() const { return engine_->recording(); }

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

inline std::optional<HotMemory::Probe> try_hot_probe(const HotMemory& tier, const FullKey& key,
                                                     std::string_view write_id) {
  return try_hot_probe(tier, key, VersionId(write_id), nullptr);
}

// The tier as the database holds it: by counted reference, guarding itself.
using HotTier = HotMemory;
std::shared_ptr<HotTier> hot_memory_new(uint64_t capacity, uint64_t second_setting, const DistinctionContext& context);

}  // namespace vessik
