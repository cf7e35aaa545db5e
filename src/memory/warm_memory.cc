/*
 * Implements the warm tier with three structures: stripes keyed by a version's write identifier,
 * each keeping entries in a slot pool listed by last access time; key shards mapping a FullKey to
 * the identifier last put for it; and a bounded log `lru_` of (identifier, time) touches under its
 * own mutex. warm_put updates the key shard, then the entry's stripe, then counts an added entry
 * and may evict the entry with the oldest published access time. warm_get refreshes an entry's
 * time and re-sorts it. Both append to the touch log only after letting go of the stripe lock,
 * while warm_demotion_candidates looks entries up with the log's mutex held. Idle and demotion
 * candidates come out as identifier strings, and entries are removed through forget.
 */
#include "memory/warm_memory.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace vessik {

// Signed nanoseconds from `from` to `to`, computed in 128 bits and clamped to the int64 range.
// Example: from 1 s + 500 ns to 3 s + 200 ns gives 2000000000 − 300 = 1999999700.
int64_t nanos_between(Timestamp from, Timestamp to) {
  const __int128 d = (static_cast<__int128>(to.seconds) - from.seconds) * 1000000000 +
                     (static_cast<int64_t>(to.nanos) - static_cast<int64_t>(from.nanos));
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

WarmMemory::WarmMemory(WarmConfig config, const DistinctionContext& context)
    : root_(context.roots[kChroniclePosition]), engine_(context.engine), config_(config) {}

std::shared_ptr<WarmTier> warm_memory_with_config(WarmConfig config, const DistinctionContext& context) {
  return std::make_shared<WarmTier>(config, context);
}

std::shared_ptr<WarmTier> warm_memory_new(const DistinctionContext& context) {
  return warm_memory_with_config(WarmConfig{}, context);
}

uint32_t WarmMemory::find(const Stripe& s, const VersionId& id, size_t hash) {
  return find_slot<&Held::id>(s.index, s.entries, id, hash);
}

uint32_t WarmMemory::find_row(const KeyShard& shard, const FullKey& key, size_t hash) {
  return find_slot<&KeyRow::key>(shard.index, shard.rows, key, hash);
}

void WarmMemory::unlink(Stripe& s, uint32_t slot) { unlink_slot(s.entries, s.newest, s.oldest, slot); }

// Walks from the newest end past every entry accessed later than this one, so the list stays
// sorted even when times arrive out of order. Example: with times 9, 7, 5 from the newest end,
// inserting 7 stops at the existing 7 and links just newer than it, between 9 and 7.
void WarmMemory::link_by_access(Stripe& s, uint32_t slot) {
  const Timestamp& accessed = s.entries[slot].entry.last_accessed;
  // After the newest entry accessed no later than this one: an equal time goes after the others.
  uint32_t before = s.newest;
  while (before != kNoSlot && accessed < s.entries[before].entry.last_accessed) before = s.entries[before].older;
  link_slot_after(s.entries, s.newest, s.oldest, slot, before);
}

void WarmMemory::publish_oldest(Stripe& s) {
  // An empty stripe publishes kEmpty; a time with no nanosecond value publishes kEmpty − 1, so
  // that stripe still counts as holding entries.
  s.oldest_time.store(
      s.oldest == kNoSlot ? kEmpty : s.entries[s.oldest].entry.last_accessed.unix_nanos().value_or(kEmpty - 1),
      std::memory_order_relaxed);
}

// Leaves size_ to the caller: forget and evict_oldest each decrement it after letting the lock go.
void WarmMemory::remove(Stripe& s, uint32_t slot) {
  unlink(s, slot);
  s.index.erase(s.entries[slot].hash, slot);
  (void)s.entries.take(slot);
  publish_oldest(s);
}

std::optional<WarmEntry> WarmMemory::entry(const VersionId& write_id) const {
  const size_t hash = write_id.hash();
  Stripe& s = stripe_of(hash);
  MutexLock lock(s.mu);
  const uint32_t slot = find(s, write_id, hash);
  if (slot == kNoSlot) return std::nullopt;
  // Returns a copy made under the lock.
  return s.entries[slot].entry;
}

size_t WarmMemory::lru_length() const {
  MutexLock lock(lru_mu_);
  return lru_.size();
}

void record_warm_action(const WarmMemory& tier, const WarmMemoryAction& action) {
  (void)record_action(*tier.engine_, tier.root_, action);
}

void warm_touch(const WarmMemory& tier, const VersionId& write_id, Timestamp now) {
  MutexLock lock(tier.lru_mu_);
  // Each touch appends, so an identifier touched twice appears twice; beyond the configured
  // capacity the oldest touches are dropped from the front.
  tier.lru_.emplace_back(write_id, now);
  while (tier.lru_.size() > tier.config_.capacity) tier.lru_.pop_front();
}

std::optional<VersionId> warm_lookup_id(const WarmMemory& tier, const FullKey& key) {
  const size_t hash = FullKeyHash{}(key);
  // Keys are sharded by their own hash, independent of the stripe that holds the identifier's
  // entry.
  WarmMemory::KeyShard& shard = tier.key_index_[hash % WarmMemory::kStripes];
  MutexLock lock(shard.mu);
  const uint32_t slot = WarmMemory::find_row(shard, key, hash);
  if (slot == kNoSlot) return std::nullopt;
  return shard.rows[slot].id;
}

void warm_get(const WarmMemory& tier, const VersionId& write_id, Timestamp now) {
  // The presence test and the refresh under one hold of the entry's stripe, released before `lru`.
  {
    const size_t hash = write_id.hash();
    WarmMemory::Stripe& s = tier.stripe_of(hash);
    MutexLock lock(s.mu);
    const uint32_t slot = WarmMemory::find(s, write_id, hash);
    // An absent identifier returns with nothing recorded, touched or counted.
    if (slot == kNoSlot) return;
    WarmMemory::unlink(s, slot);
    // Unlinked before the time changes and relinked after, because link_by_access places the entry
    // by its new time.
    s.entries[slot].entry.last_accessed = now;
    WarmMemory::link_by_access(s, slot);
    WarmMemory::publish_oldest(s);
  }
  if (tier.recording()) record_warm_action(tier, warm_action::Get{write_id.text()});
  // Appended only after the stripe lock is let go.
  warm_touch(tier, write_id, now);
  tier.hits_.fetch_add(1, std::memory_order_relaxed);
}

void WarmMemory::evict_oldest(const VersionId& keep) const {
  // `keep` (the entry just put) is passed over where it is its stripe's oldest: it is the newest
  // entry unless access times tie. A stripe holding nothing else is passed; a stale published
  // time only costs another look; a tier emptied meanwhile by removals owes nothing.
  std::array<bool, kStripes> passed{};
  for (;;) {
    size_t pick = kStripes;
    int64_t best = kEmpty;
    for (size_t i = 0; i < kStripes; ++i) {
      const int64_t t = stripes_[i].oldest_time.load(std::memory_order_relaxed);
      // Only stripes not yet passed compete; an empty stripe publishes kEmpty and is never picked.
      if (!passed[i] && t < best) {
        best = t;
        pick = i;
      }
    }
    // Every stripe is passed or empty, so nothing is evicted and size_ stays where the caller's
    // add left it.
    if (pick == kStripes) return;
    Stripe& s = stripes_[pick];
    MutexLock lock(s.mu);
    uint32_t victim = s.oldest;
    // When `keep` is the stripe's oldest, the next newer entry is taken instead; a stripe holding
    // only `keep` yields kNoSlot and is passed.
    if (victim != kNoSlot && s.entries[victim].id == keep) victim = s.entries[victim].newer;
    if (victim == kNoSlot) {
      passed[pick] = true;
      continue;
    }
    remove(s, victim);
    lock.unlock();
    // Undoes the count of the caller's add only when an entry was really removed.
    size_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
}

void warm_put(const WarmMemory& tier, FullKey key, const VersionId& write_id, Timestamp version_time, Timestamp now) {
  // Recorded before any lock is taken.
  if (tier.recording()) record_warm_action(tier, warm_action::Put{write_id.text(), version_time});
  {
    const size_t hash = FullKeyHash{}(key);
    WarmMemory::KeyShard& shard = tier.key_index_[hash % WarmMemory::kStripes];
    MutexLock lock(shard.mu);
    const uint32_t row = WarmMemory::find_row(shard, key, hash);
    if (row != kNoSlot) {
      // The key now names the newest identifier put for it; the previous identifier's entry stays
      // in its stripe.
      shard.rows[row].id = write_id;
    } else {
      shard.index.insert(hash, shard.rows.add(WarmMemory::KeyRow{key, write_id, hash}));
    }
  }

  bool added = false;
  {
    const size_t hash = write_id.hash();
    WarmMemory::Stripe& s = tier.stripe_of(hash);
    MutexLock lock(s.mu);
    uint32_t slot = WarmMemory::find(s, write_id, hash);
    if (slot != kNoSlot) {
      WarmMemory::unlink(s, slot);
      // A repeat put of one identifier replaces its key and times and relinks it; size_ is
      // unchanged.
      s.entries[slot].entry = WarmEntry{std::move(key), version_time, now};
    } else {
      slot = s.entries.add(WarmMemory::Held{write_id, WarmEntry{std::move(key), version_time, now}, hash});
      s.index.insert(hash, slot);
      added = true;
    }
    WarmMemory::link_by_access(s, slot);
    WarmMemory::publish_oldest(s);
  }
  // Counted after the insert, so every removal owed finds an entry to take.
  if (added && tier.size_.fetch_add(1, std::memory_order_acq_rel) + 1 > tier.config_.capacity) {
    tier.evict_oldest(write_id);
  }
  warm_touch(tier, write_id, now);
}

std::vector<std::string> warm_idle_candidates(const WarmMemory& tier, size_t n, Timestamp now) {
  const int64_t threshold = tier.config_.idle_threshold.count();
  std::vector<std::pair<VersionId, int64_t>> idle;
  for (auto& s : tier.stripes_) {
    MutexLock lock(s.mu);
    // Oldest first: the idle entries are a prefix of the access order.
    for (uint32_t slot = s.oldest; slot != kNoSlot; slot = s.entries[slot].newer) {
      const WarmMemory::Held& h = s.entries[slot];
      const int64_t for_ns = nanos_between(h.entry.last_accessed, now);
      // The stripe is sorted by access time, so the first entry not idle past the threshold ends
      // the walk; an idle time equal to the threshold does not qualify.
      if (for_ns <= threshold) break;
      idle.emplace_back(h.id, for_ns);
    }
  }
  // Merges the stripes' findings longest idle first, ties keeping stripe order; the first n are
  // returned.
  std::stable_sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(std::min(n, idle.size()));
  for (size_t i = 0; i < idle.size() && i < n; ++i) out.push_back(idle[i].first.text());
  return out;
}

std::vector<std::pair<FullKey, std::string>> warm_demotion_candidates(const WarmMemory& tier, size_t n) {
  std::vector<std::pair<FullKey, std::string>> out;
  if (n == 0) return out;
  std::unordered_set<VersionId, VersionIdHash> seen;
  MutexLock lock(tier.lru_mu_);
  // Example: with 10 touches logged, n = 3 looks at most at the 6 newest; n = 6, over half, may
  // look at all 10.
  const size_t budget = n > tier.lru_.size() / 2 ? tier.lru_.size() : 2 * n;
  size_t looked = 0;
  for (auto it = tier.lru_.rbegin(); it != tier.lru_.rend() && looked < budget; ++it, ++looked) {
    const VersionId& id = it->first;
    // Skips repeat touches of one identifier.
    if (!seen.insert(id).second) continue;
    // Takes the identifier's stripe lock while lru_mu_ is held; touches of identifiers no longer
    // held are skipped.
    auto entry = tier.entry(id);
    if (!entry) continue;
    out.emplace_back(std::move(entry->key), id.text());
    if (out.size() == n) break;
  }
  return out;
}

bool WarmMemory::forget(const VersionId& write_id) const {
  {
    const size_t hash = write_id.hash();
    Stripe& s = stripe_of(hash);
    MutexLock lock(s.mu);
    const uint32_t slot = find(s, write_id, hash);
    if (slot == kNoSlot) return false;
    remove(s, slot);
  }
  // Decremented only after an entry was removed.
  size_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

void warm_evict_idle(WarmMemory& tier, const std::string& write_id) {
  // Recorded before the entry is removed; the counter grows whatever forget returns.
  record_warm_action(tier, warm_action::EvictIdle{write_id});
  tier.forget(VersionId(write_id));
  tier.idle_evictions_.fetch_add(1, std::memory_order_relaxed);
}

void warm_demote(WarmMemory& tier, const std::string& write_id) {
  // Recorded before the entry is removed; the counter grows whatever forget returns.
  record_warm_action(tier, warm_action::Demote{write_id});
  tier.forget(VersionId(write_id));
  tier.demotions_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vessik
