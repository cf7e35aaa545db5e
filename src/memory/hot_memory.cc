/*
 * Implements the striped hot tier. A get, probe or put hashes the key to one stripe and works on
 * that stripe's slot pool, index and recency list under its mutex. It lets the lock go before
 * recording engine actions and bumping the atomic counters. Every touch stamps the entry with a
 * tick from the shared counter and republishes the stripe's oldest tick, which evict_oldest reads
 * without locks to choose a stripe. Versions handed in as plain VersionedValues are wrapped in a
 * counted Box whose Kind functions let HeldVersion share, drop and read them.
 */
#include "memory/hot_memory.h"

#include <algorithm>
#include <utility>

namespace vessik {

namespace {

// A VersionedValue of its own, counted, for a caller that hands the tier a version rather than a
// shared record of it.
struct Box {
  // Starts at one: the count that boxed hands to the HeldVersion it returns.
  mutable std::atomic<uint32_t> refs{1};
  VersionedValue version;
};

// The three functions HeldVersion calls through for a Box: retain adds a count, release deletes
// the Box when the count it removes was the last, and read returns a copy of the VersionedValue.
const HeldVersion::Kind kBoxKind{
    [](const void* p) noexcept { static_cast<const Box*>(p)->refs.fetch_add(1, std::memory_order_relaxed); },
    [](const void* p) noexcept {
      auto* box = const_cast<Box*>(static_cast<const Box*>(p));
      // acq_rel so the thread dropping the last count sees every earlier holder's use before
      // deleting.
      if (box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box;
    },
    [](const void* p) { return static_cast<const Box*>(p)->version; },
};

}  // namespace

HeldVersion HeldVersion::boxed(VersionedValue version) {
  auto* box = new Box;
  box->version = std::move(version);
  return HeldVersion(box, &kBoxKind);
}

HotVersion HotVersion::of(VersionedValue version) {
  // The identifier and timestamp are read here, before the version is moved into its box on the
  // next line.
  HotVersion out{VersionId(version.write_id), version.timestamp, {}};
  out.held = HeldVersion::boxed(std::move(version));
  return out;
}

// limit_ is the capacity raised to at least one, so with capacity 0 a put still leaves its own
// version cached and evicts another.
HotMemory::HotMemory(uint64_t capacity, uint64_t second_setting, const DistinctionContext& context)
    : root_(context.roots[kTemperaturePosition]),
      engine_(context.engine),
      capacity_(capacity),
      limit_(std::max<uint64_t>(capacity, 1)),
      second_setting_(second_setting) {}

std::shared_ptr<HotTier> hot_memory_new(uint64_t capacity, uint64_t second_setting, const DistinctionContext& context) {
  return std::make_shared<HotTier>(capacity, second_setting, context);
}

void record_hot_action(const HotMemory& tier, const HotMemoryAction& action) {
  (void)record_action(*tier.engine_, tier.root_, action);
}

uint32_t HotMemory::find(const Stripe& s, const FullKey& key, size_t hash) {
  return find_slot<&Cached::key>(s.index, s.entries, key, hash);
}

void HotMemory::unlink(Stripe& s, uint32_t slot) { unlink_slot(s.entries, s.newest, s.oldest, slot); }

void HotMemory::link_newest(Stripe& s, uint32_t slot) {
  link_slot_after(s.entries, s.newest, s.oldest, slot, s.newest);
}

void HotMemory::publish_oldest(Stripe& s) {
  // An empty stripe publishes kEmpty, which evict_oldest's strict comparison never picks.
  s.oldest_tick.store(s.oldest == kNoSlot ? kEmpty : s.entries[s.oldest].tick, std::memory_order_relaxed);
}

// The tick is taken under the stripe lock, so along a stripe's list ticks only grow toward the
// newest end and the oldest entry holds the stripe's smallest.
void HotMemory::touch(Stripe& s, uint32_t slot) const {
  if (s.newest != slot) {
    unlink(s, slot);
    link_newest(s, slot);
  }
  s.entries[slot].tick = ticks_.fetch_add(1, std::memory_order_relaxed);
  publish_oldest(s);
}

std::optional<VersionedValue> hot_get(const HotMemory& tier, const FullKey& key) {
  const size_t hash = FullKeyHash{}(key);
  auto& s = tier.stripe_of(hash);
  HeldVersion held;
  VersionId id;
  {
    MutexLock lock(s.mu);
    const uint32_t slot = HotMemory::find(s, key, hash);
    if (slot != kNoSlot) {
      // Copying the handle retains the version under the lock, so it stays alive for the read
      // after the lock is let go, even if a put replaces it or an eviction takes the entry
      // meanwhile.
      held = s.entries[slot].held;
      if (tier.recording()) id = s.entries[slot].write_id;
      tier.touch(s, slot);
    }
  }
  if (!held) {
    tier.misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (tier.recording()) record_hot_action(tier, hot_action::Get{id.text()});
  tier.hits_.fetch_add(1, std::memory_order_relaxed);
  // The VersionedValue is read back outside the lock.
  return held.read();
}

std::optional<HotMemory::Probe> try_hot_probe(const HotMemory& tier, const FullKey& key, const VersionId& write_id,
                                              const void* held) {
  const size_t hash = FullKeyHash{}(key);
  auto& s = tier.stripe_of(hash);
  std::optional<VersionId> other;  // the cached identifier, copied only when it differs and is recorded
  HotMemory::Probe probe = HotMemory::Probe::kMiss;
  {
    // Never waits: a held lock gives nullopt with no counts, recency or records changed.
    if (!s.mu.try_lock()) return std::nullopt;
    // adopt_lock hands the lock just taken to the guard for release.
    MutexLock lock(s.mu, std::adopt_lock);
    const uint32_t slot = HotMemory::find(s, key, hash);
    if (slot != kNoSlot) {
      tier.touch(s, slot);
      const HotMemory::Cached& c = s.entries[slot];
      // A caller passing the very object cached gets kCurrent by pointer; a boxed copy of the same
      // version matches only by write_id.
      const bool same = (held && c.held.get() == held) || c.write_id == write_id;
      probe = same ? HotMemory::Probe::kCurrent : HotMemory::Probe::kOther;
      if (!same && tier.recording()) other = c.write_id;
    }
  }
  if (probe == HotMemory::Probe::kMiss) {
    tier.misses_.fetch_add(1, std::memory_order_relaxed);
    return probe;
  }
  // Records the cached identifier: the caller's own on kCurrent, the differing one on kOther.
  if (tier.recording()) record_hot_action(tier, hot_action::Get{(other ? *other : write_id).text()});
  tier.hits_.fetch_add(1, std::memory_order_relaxed);
  return probe;
}

HotEviction HotMemory::evict_oldest() {
  // The caller owes one eviction and the tier holds at least one entry per eviction owed, so some
  // stripe is not empty; a stale published tick only costs another look.
  for (;;) {
    Stripe* pick = nullptr;
    uint64_t best = kEmpty;
    for (auto& s : stripes_) {
      const uint64_t t = s.oldest_tick.load(std::memory_order_relaxed);
      if (t < best) {
        best = t;
        pick = &s;
      }
    }
    // No stripe has published an entry yet; looks again until the entry the caller counted shows
    // up.
    if (!pick) continue;
    MutexLock lock(pick->mu);
    const uint32_t slot = pick->oldest;
    // The stripe emptied between the scan and the lock; picks again.
    if (slot == kNoSlot) continue;
    unlink(*pick, slot);
    pick->index.erase(pick->entries[slot].hash, slot);
    // take moves the entry out and frees its slot for reuse; the victim's held version goes to the
    // caller with it.
    Cached victim = pick->entries.take(slot);
    publish_oldest(*pick);
    // Let go before the engine record, since no stripe lock may be held while an action is
    // recorded.
    lock.unlock();
    evictions_.fetch_add(1, std::memory_order_relaxed);
    if (recording()) record_hot_action(*this, hot_action::Evict{victim.write_id.text()});
    return HotEviction{std::move(victim.write_id), victim.timestamp, std::move(victim.key), std::move(victim.held)};
  }
}

std::optional<HotEviction> hot_put_resolved(HotMemory& tier, const FullKey& key,
                                            quorl::FunctionRef<HotVersion()> resolve) {
  const size_t hash = FullKeyHash{}(key);
  auto& s = tier.stripe_of(hash);
  VersionId id;
  HeldVersion replaced;  // dropped after the lock is let go
  bool added = false;
  {
    MutexLock lock(s.mu);
    // resolve runs under the stripe lock, so among racing puts of this key the one that resolves
    // last also writes last.
    HotVersion version = resolve();
    if (tier.recording()) id = version.write_id;
    uint32_t slot = HotMemory::find(s, key, hash);
    if (slot != kNoSlot) {
      HotMemory::Cached& c = s.entries[slot];
      c.write_id = std::move(version.write_id);
      c.timestamp = version.timestamp;
      // The old version moves into `replaced` and is released only when the function returns,
      // after the lock.
      replaced = std::exchange(c.held, std::move(version.held));
    } else {
      slot = s.entries.add(
          HotMemory::Cached{key, std::move(version.write_id), version.timestamp, std::move(version.held), hash});
      s.index.insert(hash, slot);
      // Linked as newest, so touch finds it there and only stamps its tick and republishes.
      HotMemory::link_newest(s, slot);
      added = true;
    }
    tier.touch(s, slot);
  }
  if (tier.recording()) record_hot_action(tier, hot_action::Put{id.text(), Level::k3});
  if (!added) return std::nullopt;
  // Counted after the insert, so every eviction owed finds an entry to take.
  if (tier.size_.fetch_add(1, std::memory_order_acq_rel) + 1 <= tier.limit_) return std::nullopt;
  tier.size_.fetch_sub(1, std::memory_order_acq_rel);
  return tier.evict_oldest();
}

std::optional<HotEviction> hot_put(HotMemory& tier, FullKey key, VersionedValue version) {
  HotVersion boxed = HotVersion::of(std::move(version));
  // Called once, under the lock; it moves the box out.
  return hot_put_resolved(tier, key, [&]() -> HotVersion { return std::move(boxed); });
}

// Each counter is loaded on its own, so under concurrent calls the fields need not agree with each
// other.
HotStats hot_stats(const HotMemory& tier) {
  return HotStats{tier.hits_.load(std::memory_order_relaxed), tier.misses_.load(std::memory_order_relaxed),
                  tier.evictions_.load(std::memory_order_relaxed), tier.size_.load(std::memory_order_relaxed),
                  tier.capacity_};
}

}  // namespace vessik
