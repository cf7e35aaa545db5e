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

size_t WarmMemory::lru_length() const {
  std::lock_guard lock(lru_mu_);
  return lru_.size();
}

void record_warm_action(const WarmMemory& tier, const WarmMemoryAction& action) {
  (void)record_action(*tier.engine_, tier.root_, action);
}

void warm_touch(const WarmMemory& tier, const std::string& write_id) {
  std::lock_guard lock(tier.lru_mu_);
  tier.lru_.emplace_back(write_id, Timestamp::now());
  while (tier.lru_.size() > tier.config_.capacity) tier.lru_.pop_front();
}

std::optional<std::string> warm_lookup_id(const WarmMemory& tier, const FullKey& key) {
  return tier.key_index_.get(key);
}

void warm_get(const WarmMemory& tier, const std::string& write_id) {
  // One exclusive hold of the entry's shard for the presence test and the refresh together; a
  // shared hold upgraded in place would wait on itself. The shard is released before `lru`.
  const Timestamp now = Timestamp::now();
  if (!tier.entries_.update(write_id, [&](WarmEntry& e) {
        std::lock_guard order(tier.order_mu_);
        tier.by_access_.erase({e.last_accessed, write_id});
        tier.by_access_.emplace(now, write_id);
        e.last_accessed = now;
      }))
    return;
  record_warm_action(tier, warm_action::Get{write_id});
  warm_touch(tier, write_id);
  tier.hits_.fetch_add(1, std::memory_order_relaxed);
}

void warm_put(WarmMemory& tier, FullKey key, const VersionedValue& version) {
  const std::string& id = version.write_id;
  record_warm_action(tier, warm_action::Put{id, version.timestamp});
  tier.key_index_.insert_or_assign(key, id);

  // The least recently accessed entry leaves a full tier.
  if (tier.entries_.size() >= tier.config_.capacity) {
    std::optional<std::string> oldest;
    {
      std::lock_guard order(tier.order_mu_);
      if (!tier.by_access_.empty()) {
        oldest = std::move(tier.by_access_.begin()->second);
        tier.by_access_.erase(tier.by_access_.begin());
      }
    }
    if (oldest) tier.entries_.erase(*oldest);
  }

  const Timestamp now = Timestamp::now();
  std::optional<WarmEntry> replaced = tier.entries_.get(id);
  tier.entries_.insert_or_assign(id, WarmEntry{std::move(key), version.timestamp, now});
  {
    std::lock_guard order(tier.order_mu_);
    if (replaced) tier.by_access_.erase({replaced->last_accessed, id});
    tier.by_access_.emplace(now, id);
  }
  warm_touch(tier, id);
}

std::vector<std::string> warm_idle_candidates(const WarmMemory& tier, size_t n, Timestamp now) {
  const int64_t threshold = tier.config_.idle_threshold.count();
  std::vector<std::pair<std::string, int64_t>> idle;
  tier.entries_.for_each([&](const std::string& id, const WarmEntry& e) {
    const int64_t for_ns = nanos_between(e.last_accessed, now);
    if (for_ns > threshold) idle.emplace_back(id, for_ns);
  });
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
    auto entry = tier.entries_.get(id);
    if (!entry) continue;
    out.emplace_back(std::move(entry->key), id);
    if (out.size() == n) break;
  }
  return out;
}

void WarmMemory::forget(const std::string& write_id) {
  std::optional<WarmEntry> taken = entries_.take(write_id);
  if (!taken) return;
  std::lock_guard order(order_mu_);
  by_access_.erase({taken->last_accessed, write_id});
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
