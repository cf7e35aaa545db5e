// Writes and deletes that come from peers: clock comparison, merges of concurrent writes and
// tombstones. Each runs under the key's exclusive cell from its clock read to the replacement (or
// removal) of the current entry, so a write is compared with the very version that it replaces.
#include <string>

#include "storage/causal_storage.h"
#include "types/log.h"

namespace vessik {
namespace {

using LogLevel = log::Level;
using log::Target;

void storage_event(LogLevel level, const FullKey& key, std::string_view before, std::string_view after) {
  if (!log::enabled(level)) return;
  std::string message(before);
  message += fullkey_debug(key);
  message += after;
  log::event(Target::kStorage, level, message);
}

// A delete stands in for the missing current version in outcomes against a tombstone.
VersionedValue version_of_tombstone(const Tombstone& t) {
  return VersionedValue{std::make_shared<const Json>(nullptr), t.deleted_at,
                        make_write_id("tombstone_" + fullkey_debug(t.key), t.deleted_at),
                        "tombstone", std::nullopt, t.vector_clock};
}

}  // namespace

Result<RemoteWriteOutcome> CausalStorage::apply_remote_write(std::string_view ns, std::string_view key, Json value,
                                                             VectorClock incoming_clock) {
  using Kind = RemoteWriteOutcome::Kind;
  FullKey full{std::string(ns), std::string(key)};
  auto cell = cell_for(full);
  std::unique_lock lock(cell->mu);
  const Timestamp now = Timestamp::unique_now();

  std::optional<std::string> previous;
  if (auto current = current_version(full)) {
    switch (compare_clocks(incoming_clock, current->vector_clock)) {
      case ClockOrdering::kLess:
        storage_event(LogLevel::kDebug, full, "Rejecting incoming write for ", " - causally earlier than current");
        return RemoteWriteOutcome{Kind::kRejected, std::move(*current), {}};
      case ClockOrdering::kEqual:
        storage_event(LogLevel::kTrace, full, "Ignoring incoming write for ", " - already have this version");
        return RemoteWriteOutcome{Kind::kIgnored, std::move(*current), {}};
      case ClockOrdering::kConcurrent:
        storage_event(LogLevel::kWarn, full, "Concurrent write conflict for ", " - requires merge strategy");
        return RemoteWriteOutcome{Kind::kConflict, std::move(*current), std::move(incoming_clock)};
      case ClockOrdering::kGreater:
        storage_event(LogLevel::kTrace, full, "Applying incoming write for ", " - causally later than current");
        previous = current->write_id;
        break;
    }
  } else if (auto tombstone = tombstones_.get(full)) {
    // Only a write that causally follows the delete may bring the key back.
    switch (compare_clocks(incoming_clock, tombstone->vector_clock)) {
      case ClockOrdering::kLess:
      case ClockOrdering::kConcurrent:
        storage_event(LogLevel::kDebug, full, "Rejecting incoming write for ", " - not causally later than its tombstone");
        return RemoteWriteOutcome{Kind::kRejected, version_of_tombstone(*tombstone), {}};
      case ClockOrdering::kEqual:
        storage_event(LogLevel::kTrace, full, "Ignoring incoming write for ", " - already have this version");
        return RemoteWriteOutcome{Kind::kIgnored, version_of_tombstone(*tombstone), {}};
      case ClockOrdering::kGreater:
        break;
    }
  }

  std::string distinction_id = engine_->value_to_distinction(value).id;
  std::string write_id = make_write_id(distinction_id, now);
  auto version = commit_locked(full, now, std::move(write_id), std::move(distinction_id),
                               std::make_shared<const Json>(std::move(value)), std::move(previous),
                               std::move(incoming_clock));
  return RemoteWriteOutcome{Kind::kApplied, std::move(version), {}};
}

Result<VersionedValue> CausalStorage::merge_concurrent_write(std::string_view ns, std::string_view key,
                                                             const VersionedValue& reported_current,
                                                             Json incoming_value, VectorClock incoming_clock) {
  FullKey full{std::string(ns), std::string(key)};
  auto cell = cell_for(full);
  std::unique_lock lock(cell->mu);
  const Timestamp now = Timestamp::unique_now();

  // Re-read under the exclusion: merging over a stale version would cut off whatever was written
  // since the conflict was reported.
  std::optional<VersionedValue> found = current_version(full);
  if (!found) {
    // Deleted since the conflict: as for any remote write, only one that causally follows the
    // delete may bring the key back. Otherwise nothing is stored and the delete is reported.
    auto tombstone = tombstones_.get(full);
    if (tombstone && compare_clocks(incoming_clock, tombstone->vector_clock) != ClockOrdering::kGreater) {
      storage_event(LogLevel::kDebug, full, "Rejecting incoming write for ", " - not causally later than its tombstone");
      return version_of_tombstone(*tombstone);
    }
  }
  const VersionedValue& base = found ? *found : reported_current;

  VectorClock clock = base.vector_clock;
  clock.merge(incoming_clock);
  clock.increment(kLocalNode);

  const bool incoming_wins = now > base.timestamp;
  JsonPtr winner = incoming_wins ? std::make_shared<const Json>(std::move(incoming_value)) : base.value;
  if (!winner) winner = std::make_shared<const Json>(nullptr);

  std::string distinction_id = engine_->value_to_distinction(*winner).id;
  std::string write_id = make_write_id("merge_" + distinction_id, now);
  auto version = commit_locked(full, now, std::move(write_id), std::move(distinction_id), std::move(winner),
                               base.write_id, std::move(clock));
  storage_event(LogLevel::kInfo, full, "Merged concurrent write for ",
                incoming_wins ? ": kept incoming value" : ": kept existing value");
  return version;
}

Tombstone CausalStorage::create_tombstone(std::string_view ns, std::string_view key, VectorClock clock,
                                          std::string deleted_by) {
  FullKey full{std::string(ns), std::string(key)};
  auto cell = cell_for(full);
  std::unique_lock lock(cell->mu);
  const Timestamp now = Timestamp::unique_now();

  VersionId previous = VersionId::absent();
  if (auto removed = current_state_.take(full)) {
    clock.merge(clock_of(**removed));
    previous = (*removed)->write_id;
    index_.forget(full);
  }
  clock.increment(kLocalNode);

  // The tombstone version lives in `versions` only: no graph node, no shared value.
  VersionId write_id(make_write_id("tombstone_" + fullkey_debug(full), now));
  file_version(make_stored_version(tombstone_value_, now, std::move(write_id), std::move(previous), clock));

  Tombstone tombstone{full, Timestamp::unique_now(), std::move(clock), std::move(deleted_by)};
  tombstones_.insert_or_assign(full, tombstone);
  if (log::enabled(LogLevel::kInfo)) {
    log::event(Target::kStorage, LogLevel::kInfo, "Created tombstone with vector clock",
               {{"key", fullkey_debug(full)}, {"deleted_by", tombstone.deleted_by}});
  }
  return tombstone;
}

bool CausalStorage::has_tombstone(std::string_view ns, std::string_view key) const {
  return tombstones_.contains(FullKey{std::string(ns), std::string(key)});
}

std::optional<Tombstone> CausalStorage::get_tombstone(std::string_view ns, std::string_view key) const {
  return tombstones_.get(FullKey{std::string(ns), std::string(key)});
}

void CausalStorage::insert_tombstone(Tombstone tombstone) {
  // Taken under the key's cell so that a remote write of the key sees it or not, never half.
  auto cell = cell_for(tombstone.key);
  std::unique_lock lock(cell->mu);
  FullKey key = tombstone.key;
  tombstones_.insert_or_assign(std::move(key), std::move(tombstone));
}

std::vector<Tombstone> CausalStorage::list_tombstones() const { return tombstones_.values(); }

std::unordered_map<FullKey, VectorClock, FullKeyHash> CausalStorage::collect_tombstone_clocks(
    std::vector<Tombstone> tombstones) {
  std::unordered_map<FullKey, VectorClock, FullKeyHash> clocks;
  for (auto& t : tombstones) clocks.insert_or_assign(std::move(t.key), std::move(t.vector_clock));
  return clocks;
}

}  // namespace vessik
