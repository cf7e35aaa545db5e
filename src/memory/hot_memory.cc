#include "memory/hot_memory.h"

#include <utility>

namespace vessik {

HotMemory::HotMemory(uint64_t capacity, uint64_t second_setting, const DistinctionContext& context)
    : root_(context.roots[kTemperaturePosition]),
      engine_(context.engine),
      capacity_(capacity),
      second_setting_(second_setting) {}

std::shared_ptr<HotTier> hot_memory_new(uint64_t capacity, uint64_t second_setting, const DistinctionContext& context) {
  return std::make_shared<HotTier>(capacity, second_setting, context);
}

void record_hot_action(const HotMemory& tier, const HotMemoryAction& action) {
  (void)record_action(*tier.engine_, tier.root_, action);
}

void hot_touch(const HotMemory& tier, const std::string& write_id) {
  std::lock_guard lock(tier.lru_mu_);
  tier.lru_.touch(write_id);
}

std::optional<VersionedValue> hot_get(const HotMemory& tier, const FullKey& key) {
  // The index entry is held only for the copy of the identifier.
  auto id = tier.key_index_.get(key);
  if (!id) {
    tier.misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  record_hot_action(tier, hot_action::Get{*id});
  auto version = tier.entries_.with_shard_read(*id, [&](const auto& shard) -> std::optional<VersionedValue> {
    auto it = shard.find(*id);
    if (it == shard.end()) return std::nullopt;
    return it->second.version;
  });
  if (!version) {
    tier.misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  hot_touch(tier, *id);
  tier.hits_.fetch_add(1, std::memory_order_relaxed);
  return version;
}

std::optional<HotEviction> hot_put(HotMemory& tier, FullKey key, VersionedValue version) {
  std::string id = version.write_id;

  // A newer version of a cached key replaces the older one instead of taking a second slot.
  if (auto old = tier.key_index_.get(key); old && *old != id) {
    if (tier.entries_.erase(*old)) tier.size_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(tier.lru_mu_);
    tier.lru_.erase(*old);
  }
  record_hot_action(tier, hot_action::Put{id, Level::k3});
  tier.key_index_.insert_or_assign(key, id);

  std::optional<HotEviction> evicted;
  if (tier.size_.load(std::memory_order_relaxed) >= tier.capacity_ && !tier.entries_.contains(id)) {
    std::optional<std::string> victim;
    {
      std::lock_guard lock(tier.lru_mu_);
      if (const std::string* oldest = tier.lru_.oldest()) victim = *oldest;
    }
    if (victim) {
      if (auto taken = tier.entries_.take(*victim)) {
        tier.size_.fetch_sub(1, std::memory_order_relaxed);
        record_hot_action(tier, hot_action::Evict{*victim});
        // Only if the key still points at the victim: a later put of that key owns the mapping.
        tier.key_index_.with_shard_write(taken->key, [&](auto& shard) {
          auto it = shard.find(taken->key);
          if (it != shard.end() && it->second == *victim) shard.erase(it);
        });
        {
          std::lock_guard lock(tier.lru_mu_);
          tier.lru_.erase(*victim);
        }
        tier.evictions_.fetch_add(1, std::memory_order_relaxed);
        evicted = HotEviction{*victim, std::move(taken->version), std::move(taken->key)};
      }
    }
  }

  if (tier.entries_.insert_or_assign(id, HotMemory::Cached{std::move(version), std::move(key)}))
    tier.size_.fetch_add(1, std::memory_order_relaxed);
  hot_touch(tier, id);
  return evicted;
}

HotStats hot_stats(const HotMemory& tier) {
  return HotStats{tier.hits_.load(std::memory_order_relaxed), tier.misses_.load(std::memory_order_relaxed),
                  tier.evictions_.load(std::memory_order_relaxed), tier.size_.load(std::memory_order_relaxed),
                  tier.capacity_};
}

}  // namespace vessik
