/*
 * Keeps the epoch window. The constructor opens epoch 0, and each rotation drops the epoch leaving
 * the window and opens the next one. Lookups walk the window newest first, reading one epoch's
 * shard at a time. Rotation, consolidation and cold_get record actions under the archive root.
 */
#include "memory/cold_memory.h"

#include <algorithm>

namespace vessik {

namespace {
// Adds a signed duration and normalises nanos into [0, 1e9). For example, {5 s, 900000000 ns} plus
// 200 ms gives 1100000000 ns, carried to {6 s, 100000000 ns}. Likewise, {5 s, 100000000 ns} minus
// 300 ms truncates to 0 s and -300000000 ns, borrowed to {4 s, 800000000 ns}.
Timestamp add_nanos(Timestamp t, std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  int64_t seconds = t.seconds + ns / 1000000000;
  int64_t nanos = static_cast<int64_t>(t.nanos) + ns % 1000000000;
  if (nanos >= 1000000000) {
    ++seconds;
    nanos -= 1000000000;
  } else if (nanos < 0) {
    --seconds;
    nanos += 1000000000;
  }
  return Timestamp{seconds, static_cast<uint32_t>(nanos)};
}
}  // namespace

ColdMemory::ColdMemory(ColdConfig config, const DistinctionContext& context)
    : root_(context.roots[kArchivePosition]), engine_(context.engine), config_(config) {
  open_epoch(0);
}

std::shared_ptr<ColdTier> cold_memory_with_config(ColdConfig config, const DistinctionContext& context) {
  return std::make_shared<ColdTier>(config, context);
}

std::shared_ptr<ColdTier> cold_memory_new(const DistinctionContext& context) {
  return cold_memory_with_config(ColdConfig{}, context);
}

void record_cold_action(const ColdMemory& tier, const ColdMemoryAction& action) {
  (void)record_action(*tier.engine_, tier.root_, action);
}

void ColdMemory::open_epoch(uint64_t n) {
  ColdEpoch epoch;
  epoch.number = n;
  epoch.start = Timestamp::now();
  epoch.end = add_nanos(epoch.start, config_.epoch_duration);
  epochs_.insert_or_assign(n, std::move(epoch));
}

uint64_t ColdMemory::oldest_possible_epoch() const {
  const uint64_t keep = std::max<uint64_t>(config_.keep_epochs, 1);
  // With current 10 and keep 7, the window starts at 4 (epochs 4 to 10). With current 2 the test
  // fails and it starts at 0, avoiding unsigned underflow.
  return current_epoch_ + 1 >= keep ? current_epoch_ + 1 - keep : 0;
}

void cold_rotate_epoch(ColdMemory& tier) {
  const uint64_t c = tier.current_epoch_;
  record_cold_action(tier, cold_action::RotateEpoch{Timestamp::now()});
  // A window of zero would never drop anything and grow without bound; one epoch is the least kept.
  const uint64_t keep = std::max<uint64_t>(tier.config_.keep_epochs, 1);
  // With current 6 and keep 7 this erases epoch 0; opening 7 then leaves 1 to 7, the window
  // oldest_possible_epoch gives once current is 7.
  if (c + 1 >= keep) tier.epochs_.erase(c + 1 - keep);
  tier.open_epoch(c + 1);
  tier.current_epoch_ = c + 1;
}

void cold_consolidate_epoch(ColdMemory& tier, uint64_t n) {
  auto count = tier.epochs_.with_shard_read(n, [&](const auto& shard) -> std::optional<uint64_t> {
    auto it = shard.find(n);
    if (it == shard.end()) return std::nullopt;
    return it->second.count;
  });
  // The epoch's shard is released before the action is recorded.
  if (!count || *count < tier.config_.consolidation_threshold) return;
  record_cold_action(tier, cold_action::ConsolidateEpoch{"epoch_" + std::to_string(n)});
  // Consolidating only records the action and counts it; the epoch's entries and count are left as
  // they are.
  tier.consolidations_.fetch_add(1, std::memory_order_relaxed);
}

void cold_consolidate(ColdMemory& tier) {
  // The current epoch is still filling and is left alone.
  for (uint64_t n = tier.oldest_possible_epoch(); n < tier.current_epoch_; ++n) cold_consolidate_epoch(tier, n);
}

std::optional<std::string> cold_lookup_id(const ColdMemory& tier, const FullKey& key) {
  // n starts one past current and is decremented after each comparison, so epochs from current
  // down to the oldest inclusive are visited without unsigned wrap; the newest matching epoch
  // wins.
  for (uint64_t n = tier.current_epoch_ + 1; n-- > tier.oldest_possible_epoch();) {
    auto found = tier.epochs_.with_shard_read(n, [&](const auto& shard) -> std::optional<std::string> {
      auto it = shard.find(n);
      if (it == shard.end()) return std::nullopt;
      for (const auto& [id, entry] : it->second.entries)
        if (entry.ns == key.ns && entry.key == key.key) return id;
      return std::nullopt;
    });
    if (found) return found;
  }
  return std::nullopt;
}

std::optional<ColdEntry> cold_get(const ColdMemory& tier, const std::string& write_id) {
  // The Get is recorded before searching, so misses are recorded too.
  record_cold_action(tier, cold_action::Get{write_id});
  for (uint64_t n = tier.current_epoch_ + 1; n-- > tier.oldest_possible_epoch();) {
    auto found = tier.epochs_.with_shard_read(n, [&](const auto& shard) -> std::optional<ColdEntry> {
      auto it = shard.find(n);
      if (it == shard.end() || it->second.entries.empty()) return std::nullopt;
      auto e = it->second.entries.find(write_id);
      if (e == it->second.entries.end()) return std::nullopt;
      return e->second;
    });
    if (found) return found;
  }
  return std::nullopt;
}

}  // namespace vessik
