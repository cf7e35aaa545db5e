#include "memory/warm_memory.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace vessik {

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

WarmMemory::Stripe& WarmMemory::stripe_of(const std::string& write_id) const {
  return stripes_[std::hash<std::string>{}(write_id) % kStripes];
}

void WarmMemory::publish_oldest(Stripe& s) {
  s.oldest.store(s.by_access.empty() ? kEmpty : s.by_access.begin()->first.unix_nanos().value_or(kEmpty - 1),
                 std::memory_order_relaxed);
}

std::optional<WarmEntry> WarmMemory::entry(const std::string& write_id) const {
  Stripe& s = stripe_of(write_id);
  std::lock_guard lock(s.mu);
  auto it = s.entries.find(write_id);
  if (it == s.entries.end()) return std::nullopt;
  return it->second;
}

size_t WarmMemory::lru_length() const {
  std::lock_guard lock(lru_mu_);
  return lru_.size();
}

void record_warm_action(const WarmMemory& tier, const WarmMemoryAction& action) {
  (void)record_action(*tier.engine_, tier.root_, action);
}

void warm_touch(const WarmMemory& tier, const std::string& write_id, Timestamp now) {
  std::lock_guard lock(tier.lru_mu_);
  tier.lru_.emplace_back(write_id, now);
  while (tier.lru_.size() > tier.config_.capacity) tier.lru_.pop_front();
}

std::optional<std::string> warm_lookup_id(const WarmMemory& tier, const FullKey& key) {
  return tier.key_index_.get(key);
}

void warm_get(const WarmMemory& tier, const std::string& write_id, Timestamp now) {
  // The presence test and the refresh under one hold of the entry's stripe, released before `lru`.
  {
    WarmMemory::Stripe& s = tier.stripe_of(write_id);
    std::lock_guard lock(s.mu);
    auto it = s.entries.find(write_id);
    if (it == s.entries.end()) return;
    s.by_access.erase({it->second.last_accessed, write_id});
    s.by_access.emplace(now, write_id);
    it->second.last_accessed = now;
    WarmMemory::publish_oldest(s);
  }
  record_warm_action(tier, warm_action::Get{write_id});
  warm_touch(tier, write_id, now);
  tier.hits_.fetch_add(1, std::memory_order_relaxed);
}

void WarmMemory::evict_oldest(const std::string& keep) const {
  // `keep` (the entry just put) is passed over where it is its stripe's oldest: it is the newest
  // entry unless access times tie. A stripe holding nothing else is passed; a stale published
  // time only costs another look; a tier emptied meanwhile by removals owes nothing.
  std::array<bool, kStripes> passed{};
  for (;;) {
    size_t pick = kStripes;
    int64_t best = kEmpty;
    for (size_t i = 0; i < kStripes; ++i) {
      const int64_t t = stripes_[i].oldest.load(std::memory_order_relaxed);
      if (!passed[i] && t < best) {
        best = t;
        pick = i;
      }
    }
    if (pick == kStripes) return;
    Stripe& s = stripes_[pick];
    std::unique_lock lock(s.mu);
    auto victim = s.by_access.begin();
    if (victim != s.by_access.end() && victim->second == keep) ++victim;
    if (victim == s.by_access.end()) {
      passed[pick] = true;
      continue;
    }
    s.entries.erase(victim->second);
    s.by_access.erase(victim);
    publish_oldest(s);
    lock.unlock();
    size_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
}

void warm_put(const WarmMemory& tier, FullKey key, const VersionedValue& version, Timestamp now) {
  const std::string& id = version.write_id;
  record_warm_action(tier, warm_action::Put{id, version.timestamp});
  tier.key_index_.insert_or_assign(key, id);

  bool added;
  {
    WarmMemory::Stripe& s = tier.stripe_of(id);
    std::lock_guard lock(s.mu);
    auto [it, inserted] = s.entries.try_emplace(id, WarmEntry{std::move(key), version.timestamp, now});
    if (!inserted) {
      s.by_access.erase({it->second.last_accessed, id});
      it->second = WarmEntry{std::move(key), version.timestamp, now};
    }
    s.by_access.emplace(now, id);
    WarmMemory::publish_oldest(s);
    added = inserted;
  }
  // Counted after the insert, so every removal owed finds an entry to take.
  if (added && tier.size_.fetch_add(1, std::memory_order_acq_rel) + 1 > tier.config_.capacity) tier.evict_oldest(id);
  warm_touch(tier, id, now);
}

std::vector<std::string> warm_idle_candidates(const WarmMemory& tier, size_t n, Timestamp now) {
  const int64_t threshold = tier.config_.idle_threshold.count();
  std::vector<std::pair<std::string, int64_t>> idle;
  for (auto& s : tier.stripes_) {
    std::lock_guard lock(s.mu);
    for (const auto& [id, e] : s.entries) {
      const int64_t for_ns = nanos_between(e.last_accessed, now);
      if (for_ns > threshold) idle.emplace_back(id, for_ns);
    }
  }
  std::stable_sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(std::min(n, idle.size()));
  for (size_t i = 0; i < idle.size() && i < n; ++i) out.push_back(std::move(idle[i].first));
  return out;
}

std::vector<std::pair<FullKey, std::string>> warm_demotion_candidates(const WarmMemory& tier, size_t n) {
  std::vector<std::pair<FullKey, std::string>> out;
  if (n == 0) return out;
  std::unordered_set<std::string> seen;
  std::lock_guard lock(tier.lru_mu_);
  const size_t budget = n > tier.lru_.size() / 2 ? tier.lru_.size() : 2 * n;
  size_t looked = 0;
  for (auto it = tier.lru_.rbegin(); it != tier.lru_.rend() && looked < budget; ++it, ++looked) {
    const std::string& id = it->first;
    if (!seen.insert(id).second) continue;
    auto entry = tier.entry(id);
    if (!entry) continue;
    out.emplace_back(std::move(entry->key), id);
    if (out.size() == n) break;
  }
  return out;
}

bool WarmMemory::forget(const std::string& write_id) const {
  {
    Stripe& s = stripe_of(write_id);
    std::lock_guard lock(s.mu);
    auto it = s.entries.find(write_id);
    if (it == s.entries.end()) return false;
    s.by_access.erase({it->second.last_accessed, write_id});
    s.entries.erase(it);
    publish_oldest(s);
  }
  size_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

void warm_evict_idle(WarmMemory& tier, const std::string& write_id) {
  record_warm_action(tier, warm_action::EvictIdle{write_id});
  tier.forget(write_id);
  tier.idle_evictions_.fetch_add(1, std::memory_order_relaxed);
}

void warm_demote(WarmMemory& tier, const std::string& write_id) {
  record_warm_action(tier, warm_action::Demote{write_id});
  tier.forget(write_id);
  tier.demotions_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vessik
