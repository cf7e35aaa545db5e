#include "memory/hot_memory.h"

#include <algorithm>
#include <utility>

namespace vessik {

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

void HotMemory::publish_oldest(Stripe& s) {
  s.oldest.store(s.order.empty() ? kEmpty : s.order.back().tick, std::memory_order_relaxed);
}

void HotMemory::touch(Stripe& s, std::list<Cached>::iterator it) const {
  s.order.splice(s.order.begin(), s.order, it);
  it->tick = ticks_.fetch_add(1, std::memory_order_relaxed);
  publish_oldest(s);
}

std::optional<VersionedValue> hot_get(const HotMemory& tier, const FullKey& key) {
  auto& s = tier.stripe_of(key);
  std::optional<VersionedValue> found;
  {
    std::lock_guard lock(s.mu);
    auto it = s.index.find(key);
    if (it != s.index.end()) {
      found = it->second->version;
      tier.touch(s, it->second);
    }
  }
  if (!found) {
    tier.misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  record_hot_action(tier, hot_action::Get{found->write_id});
  tier.hits_.fetch_add(1, std::memory_order_relaxed);
  return found;
}

std::optional<HotMemory::Probe> try_hot_probe(const HotMemory& tier, const FullKey& key, std::string_view write_id) {
  auto& s = tier.stripe_of(key);
  std::optional<std::string> other;  // the cached identifier, copied only when it differs
  HotMemory::Probe probe = HotMemory::Probe::kMiss;
  {
    std::unique_lock lock(s.mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto it = s.index.find(key);
    if (it != s.index.end()) {
      tier.touch(s, it->second);
      const std::string& cached = it->second->version.write_id;
      probe = cached == write_id ? HotMemory::Probe::kCurrent : HotMemory::Probe::kOther;
      if (probe == HotMemory::Probe::kOther) other = cached;
    }
  }
  if (probe == HotMemory::Probe::kMiss) {
    tier.misses_.fetch_add(1, std::memory_order_relaxed);
    return probe;
  }
  record_hot_action(tier, hot_action::Get{other ? std::move(*other) : std::string(write_id)});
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
      const uint64_t t = s.oldest.load(std::memory_order_relaxed);
      if (t < best) {
        best = t;
        pick = &s;
      }
    }
    if (!pick) continue;
    std::unique_lock lock(pick->mu);
    if (pick->order.empty()) continue;
    Cached victim = std::move(pick->order.back());
    pick->index.erase(victim.key);
    pick->order.pop_back();
    publish_oldest(*pick);
    lock.unlock();
    evictions_.fetch_add(1, std::memory_order_relaxed);
    std::string id = victim.version.write_id;
    record_hot_action(*this, hot_action::Evict{id});
    return HotEviction{std::move(id), std::move(victim.version), std::move(victim.key)};
  }
}

std::optional<HotEviction> hot_put_resolved(HotMemory& tier, const FullKey& key,
                                            const std::function<VersionedValue()>& resolve) {
  auto& s = tier.stripe_of(key);
  std::string id;
  bool added = false;
  {
    std::lock_guard lock(s.mu);
    VersionedValue version = resolve();
    id = version.write_id;
    auto it = s.index.find(key);
    if (it != s.index.end()) {
      it->second->version = std::move(version);
      tier.touch(s, it->second);
    } else {
      s.order.push_front(HotMemory::Cached{key, std::move(version), 0});
      s.index.emplace(key, s.order.begin());
      tier.touch(s, s.order.begin());
      added = true;
    }
  }
  record_hot_action(tier, hot_action::Put{id, Level::k3});
  if (!added) return std::nullopt;
  // Counted after the insert, so every eviction owed finds an entry to take.
  if (tier.size_.fetch_add(1, std::memory_order_acq_rel) + 1 <= tier.limit_) return std::nullopt;
  tier.size_.fetch_sub(1, std::memory_order_acq_rel);
  return tier.evict_oldest();
}

std::optional<HotEviction> hot_put(HotMemory& tier, FullKey key, VersionedValue version) {
  return hot_put_resolved(tier, key, [&]() -> VersionedValue { return std::move(version); });
}

HotStats hot_stats(const HotMemory& tier) {
  return HotStats{tier.hits_.load(std::memory_order_relaxed), tier.misses_.load(std::memory_order_relaxed),
                  tier.evictions_.load(std::memory_order_relaxed), tier.size_.load(std::memory_order_relaxed),
                  tier.capacity_};
}

}  // namespace vessik
