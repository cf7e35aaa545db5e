// Peers' writes judged by their vector clocks alone (apply_remote_write), and merges of concurrent
// ones stamped with this node's clock (merge_concurrent_write). The cluster does not take writes
// this way: it applies a peer's version with apply_replica_version (remote_writes.cc), where
// version_wins decides the current version the same on every node whatever the arrival order.
// These stay as the store's clock-ordered interface, reached from tests only; each runs under the
// key's exclusive cell from its read of the current entry to its replacement.
#include <string>

#include "storage/causal_storage.h"
#include "storage/peer_writes.h"
#include "types/clock_bound.h"
#include "types/log.h"

namespace vessik {

using peer_writes::LogLevel;
using peer_writes::storage_event;
using peer_writes::version_of_tombstone;

Result<RemoteWriteOutcome> CausalStorage::apply_remote_write(std::string_view ns, std::string_view key, Json value,
                                                             VectorClock incoming_clock) {
  using Kind = RemoteWriteOutcome::Kind;
  FullKey full{std::string(ns), std::string(key)};
  WriterLock lock(cell_for(full)->mu);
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
        storage_event(LogLevel::kDebug, full, "Rejecting incoming write for ",
                      " - not causally later than its tombstone");
        return RemoteWriteOutcome{Kind::kRejected, version_of_tombstone(*tombstone), {}};
      case ClockOrdering::kEqual:
        storage_event(LogLevel::kTrace, full, "Ignoring incoming write for ", " - already have this version");
        return RemoteWriteOutcome{Kind::kIgnored, version_of_tombstone(*tombstone), {}};
      case ClockOrdering::kGreater: break;
    }
  }

  std::string distinction_id = engine_->value_to_distinction(value).id;
  std::string write_id = make_write_id(distinction_id, now);
  auto version =
      commit_locked(full, now, std::move(write_id), std::move(distinction_id),
                    std::make_shared<const Json>(std::move(value)), std::move(previous), std::move(incoming_clock));
  return RemoteWriteOutcome{Kind::kApplied, std::move(version), {}};
}

Result<VersionedValue> CausalStorage::merge_concurrent_write(std::string_view ns, std::string_view key,
                                                             const VersionedValue& reported_current,
                                                             Json incoming_value, VectorClock incoming_clock) {
  FullKey full{std::string(ns), std::string(key)};
  WriterLock lock(cell_for(full)->mu);
  const Timestamp now = Timestamp::unique_now();

  // Re-read under the exclusion: merging over a stale version would cut off whatever was written
  // since the conflict was reported.
  std::optional<VersionedValue> found = current_version(full);
  if (!found) {
    // Deleted since the conflict: as for any remote write, only one that causally follows the
    // delete may bring the key back. Otherwise nothing is stored and the delete is reported.
    auto tombstone = tombstones_.get(full);
    if (tombstone && compare_clocks(incoming_clock, tombstone->vector_clock) != ClockOrdering::kGreater) {
      storage_event(LogLevel::kDebug, full, "Rejecting incoming write for ",
                    " - not causally later than its tombstone");
      return version_of_tombstone(*tombstone);
    }
  }
  const VersionedValue& base = found ? *found : reported_current;

  VectorClock clock = base.vector_clock;
  clock.merge(incoming_clock);
  clock.increment(kLocalNode);
  if (!clock_within_bound(clock)) return fail(clock_bound_refusal(full, clock.clocks.size()));

  // The rule the cluster uses, from the merge's own clock reading: the merged version's write id
  // follows from the winner, so the incoming side has none yet, and an empty id loses every tie
  // (equal times keep the existing value).
  const bool incoming_wins = version_wins(now, {}, base.timestamp, base.write_id);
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

}  // namespace vessik
