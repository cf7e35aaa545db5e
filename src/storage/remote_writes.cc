// Versions and deletes that come from peers, as the cluster takes them: a peer's version is current
// or kept in history by version_wins, the same rule on every node; deletes become tombstones. Each
// runs under the key's exclusive cell from its read of the current entry to its replacement (or
// removal), so a version is compared with the very version that it replaces.
#include <algorithm>
#include <cassert>
#include <string>

#include "storage/causal_storage.h"
#include "storage/peer_writes.h"
#include "types/clock_bound.h"
#include "types/log.h"

namespace vessik {

using peer_writes::LogLevel;
using peer_writes::storage_event;
using peer_writes::Target;
using peer_writes::version_of_tombstone;

std::optional<std::string> peer_clock_refusal(const VectorClock& clock) {
  for (const auto& [node, counter] : clock.clocks) {
    if (counter >= kMaxPeerClockCounter) {
      return "carries a vector clock counter at the top of its range (" + std::to_string(counter) + " for " + node +
             ")";
    }
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kMergePrefix = "merge_";
constexpr size_t kDistinctionDigits = 64;

// A write id of the form this system makes from a version's value and time, "[merge_]D_N" (D the
// value's distinction in 64 lowercase hex digits, N the time in nanoseconds): the id that form
// requires of this version. None for an id of any other form (taken as given).
std::optional<std::string> id_required(std::string_view write_id, const VersionedValue& version) {
  std::string_view rest = write_id;
  const bool merge = rest.starts_with(kMergePrefix);
  if (merge) rest.remove_prefix(kMergePrefix.size());
  if (rest.size() <= kDistinctionDigits + 1 || rest[kDistinctionDigits] != '_') return std::nullopt;
  for (size_t i = 0; i < kDistinctionDigits; ++i) {
    const char c = rest[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  for (size_t i = kDistinctionDigits + 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (!((c >= '0' && c <= '9') || (c == '-' && i == kDistinctionDigits + 1))) return std::nullopt;
  }
  return make_write_id(merge ? std::string(kMergePrefix) + version.distinction_id : version.distinction_id,
                       version.timestamp);
}

}  // namespace

bool version_wins(const Timestamp& a_time, std::string_view a_write_id, const Timestamp& b_time,
                  std::string_view b_write_id) {
  if (a_time != b_time) return a_time > b_time;
  return a_write_id > b_write_id;
}

Result<ReplicaOutcome> CausalStorage::apply_replica_version(const FullKey& key, VersionedValue incoming) {
  return apply_replica_version(key, std::move(incoming), HeldAnswer::kCurrent);
}

std::optional<std::string> CausalStorage::held_distinction(const VersionedValue& version, std::string_view text) const {
  const StoredVersionPtr held = versions_.get(VersionId(version.write_id));
  // A delete's record holds no content of a write.
  if (!held || held->value.get() == tombstone_value_.get() || held->timestamp() != version.timestamp) {
    return std::nullopt;
  }
  const auto own = held->value->canonical_text();
  if (!own || *own != text) return std::nullopt;
  return held->value->distinction().text();
}

Result<ReplicaOutcome> CausalStorage::apply_replica_version(const FullKey& key, VersionedValue incoming,
                                                            HeldAnswer held_answer, ContentId content) {
  using Kind = ReplicaOutcome::Kind;
  if (!incoming.value) incoming.value = std::make_shared<const Json>(nullptr);
  const Timestamp now = Timestamp::now();
  if (auto lead = incoming.timestamp.unix_nanos(), local = now.unix_nanos();
      !lead || !local || *lead - *local > std::chrono::nanoseconds(kMaxReplicaClockLead).count()) {
    return fail(DatabaseError::invalid_data("Version " + incoming.write_id + " of " + fullkey_debug(key) +
                                            " is stamped too far ahead of this node's clock (more than " +
                                            std::to_string(kMaxReplicaClockLead.count()) + " s)"));
  }
  if (auto bad = peer_clock_refusal(incoming.vector_clock)) {
    return fail(DatabaseError::invalid_data("Version " + incoming.write_id + " of " + fullkey_debug(key) + " " + *bad));
  }
  // Causal links join key nodes ("ns:key") in the graph that links versions: a version under such
  // an id would take part in their links, and their links in its history. No node makes one, so it
  // is refused before anything of it is read, its value unfolded.
  if (may_name_key_node(incoming.write_id)) {
    return fail(DatabaseError::invalid_data("Version " + incoming.write_id + " of " + fullkey_debug(key) +
                                            " has a write id with a colon, which no node gives a version"));
  }
  // A peer's content id is not trusted.
  if (content == ContentId::kFromPeer) incoming.distinction_id = fold_value(*incoming.value);
  if (auto required = id_required(incoming.write_id, incoming); required && *required != incoming.write_id) {
    return fail(DatabaseError::invalid_data("Version " + incoming.write_id + " of " + fullkey_debug(key) +
                                            " has the write id of another value or time"));
  }
  WriterLock lock(cell_for(key)->mu);

  auto current = current_record(key);
  if (auto held = versions_.get(VersionId(incoming.write_id))) {
    // The same write arriving again (by another road, or from another peer) has the same value and
    // time; anything else under its id is another write reusing it.
    if (held->timestamp() != incoming.timestamp || held->value->distinction().text() != incoming.distinction_id) {
      return fail(DatabaseError::invalid_data("Version " + incoming.write_id + " of " + fullkey_debug(key) +
                                              " reuses the write id of another version held here"));
    }
    storage_event(LogLevel::kTrace, key, "Ignoring incoming write for ", " - already have this version");
    if (held_answer == HeldAnswer::kIncoming || !current)
      return ReplicaOutcome{Kind::kIgnored, std::move(incoming), {}, false};
    return ReplicaOutcome{Kind::kIgnored, to_versioned(*current), {}, false};
  }
  std::optional<std::string> previous;
  bool concurrent = false;
  if (current) {
    const ClockOrdering order = compare_clocks(incoming.vector_clock, clock_of(*current));
    concurrent = order == ClockOrdering::kConcurrent || order == ClockOrdering::kEqual;
    // Ordinary resolution by the rule every node applies alike: nothing for an operator to do.
    if (concurrent) {
      storage_event(LogLevel::kDebug, key, "Concurrent write conflict for ", " - requires merge strategy");
    }
    const std::string current_id = current->write_id().text();
    if (!version_wins(incoming.timestamp, incoming.write_id, current->timestamp(), current_id)) {
      // The losing side of the rule, like a causally earlier version this node never had, stays
      // in the key's history, so every node ends with the same history whatever the arrival order.
      incoming.previous_version.reset();
      keep_in_history_locked(key, incoming, current_id);
      if (concurrent) storage_event(LogLevel::kDebug, key, "Merged concurrent write for ", ": kept existing value");
      return ReplicaOutcome{Kind::kKept, std::move(incoming), current_id, concurrent};
    }
    if (concurrent) storage_event(LogLevel::kDebug, key, "Merged concurrent write for ", ": kept incoming value");
    previous = current_id;
  } else if (auto tombstone = tombstones_.get(key)) {
    // Only a write that causally follows the delete may bring the key back.
    if (compare_clocks(incoming.vector_clock, tombstone->vector_clock) != ClockOrdering::kGreater) {
      storage_event(LogLevel::kDebug, key, "Rejecting incoming write for ", " - not causally later than its tombstone");
      return ReplicaOutcome{Kind::kRejected, version_of_tombstone(*tombstone), {}, false};
    }
  }
  auto version =
      commit_locked(key, incoming.timestamp, std::move(incoming.write_id), std::move(incoming.distinction_id),
                    std::move(incoming.value), std::move(previous), std::move(incoming.vector_clock));
  return ReplicaOutcome{Kind::kApplied, std::move(version), {}, concurrent};
}

void CausalStorage::keep_in_history_locked(const FullKey& key, const VersionedValue& version,
                                           const std::string& later) {
  // A node new to the graph has no ancestors, so linking it before the current version adds it
  // alone to the key's history: the index places it, at the cost of a local put at any length.
  const bool fresh = !causal_graph_.contains(version.write_id);
  causal_graph_.add_node(version.write_id);
  causal_graph_.add_edge(version.write_id, later);
  StoredVersionPtr record = file_kept(version);
  auto current = current_record(key);
  if (fresh && current && !may_name_key_node(version.write_id) && current->write_id() == VersionId(later)) {
    return index_.note_kept(key, current, record);
  }
  // Anything else may bring ancestors the index does not hold: let the walk decide the shape.
  reindex_locked(key);
}

StoredVersionPtr CausalStorage::file_kept(const VersionedValue& version) {
  auto stored_value = value_for(VersionId(version.distinction_id), version.value);
  auto record = make_stored_version(std::move(stored_value), version.timestamp, VersionId(version.write_id),
                                    VersionId::absent(), version.vector_clock);
  file_version(record);
  return record;
}

bool CausalStorage::rejudge_locked(const FullKey& key, const StoredVersionPtr& kept) {
  const StoredVersionPtr current = current_record(key);
  if (!current) {
    // A deleted key stays deleted unless the version causally follows the delete; it then stays
    // filed as the key's other versions do.
    if (auto tombstone = tombstones_.get(key);
        tombstone && compare_clocks(kept->clock(), tombstone->vector_clock) != ClockOrdering::kGreater) {
      return false;
    }
    // A kept version links to no previous one: it is the key's first version as it stands.
    assert(kept->previous().is_absent());
    current_state_.exchange(key, kept);
    return true;
  }
  const VersionId current_id = current->write_id();
  if (!version_wins(kept->timestamp(), kept->write_id().text(), current->timestamp(), current_id.text())) {
    causal_graph_.add_edge(kept->write_id(), current_id);
    return false;
  }
  StoredVersionPtr record = with_previous(*kept, current_id, current);
  causal_graph_.add_edge(current_id, kept->write_id());
  versions_.update(kept->write_id(), [&](const StoredVersionPtr&) { return record; });
  current_state_.exchange(key, std::move(record));
  return true;
}

void CausalStorage::rejudge_kept_locked(const FullKey& key, const std::vector<std::string>& kept) {
  std::vector<StoredVersionPtr> records;
  for (const auto& id : kept) {
    // Linked elsewhere still: the key's history reaches it without a new link.
    if (!causal_graph_.children_of(id).empty()) continue;
    // A record filed as kept links no previous version; one that does is another road's.
    if (auto record = versions_.get(VersionId(id)); record && record->previous().is_absent())
      records.push_back(std::move(record));
  }
  // Oldest first, so the ones that win over the key's current version chain in the rule's order.
  std::sort(records.begin(), records.end(), [](const StoredVersionPtr& a, const StoredVersionPtr& b) {
    return version_wins(b->timestamp(), b->write_id().text(), a->timestamp(), a->write_id().text());
  });
  for (const auto& record : records) (void)rejudge_locked(key, record);
}

bool CausalStorage::insert_superseded_version(std::string_view ns, std::string_view key, VersionedValue version,
                                              const std::string& superseded_by) {
  if (!version.value) version.value = std::make_shared<const Json>(nullptr);
  FullKey full{std::string(ns), std::string(key)};
  WriterLock lock(cell_for(full)->mu);
  if (versions_.get(VersionId(superseded_by))) {
    keep_in_history_locked(full, version, superseded_by);
    return false;
  }
  // The version it lost to is not in the log: its append failed after this one's succeeded. It is
  // judged against what the log restored, as the store judged it when that one was rolled back.
  causal_graph_.add_node(version.write_id);
  const bool current = rejudge_locked(full, file_kept(version));
  reindex_locked(full);
  return current;
}

Result<Tombstone> CausalStorage::create_tombstone(std::string_view ns, std::string_view key, VectorClock clock,
                                                  std::string deleted_by) {
  FullKey full{std::string(ns), std::string(key)};
  WriterLock lock(cell_for(full)->mu);
  const Timestamp now = Timestamp::unique_now();

  // The key's writers wait on its cell: the version read here is the one removed below.
  StoredVersionPtr removed_record = current_record(full);
  if (removed_record) clock.merge(clock_of(*removed_record));
  clock.increment(kLocalNode);
  if (!clock_within_bound(clock)) return fail(clock_bound_refusal(full, clock.clocks.size()));
  VersionId previous = VersionId::absent();
  if (removed_record) {
    current_state_.take(full);
    previous = removed_record->write_id();
    index_.forget(full);
  }

  // The tombstone version lives in `versions` only: no graph node, no shared value.
  VersionId write_id(make_write_id("tombstone_" + fullkey_debug(full), now));
  file_version(
      make_stored_version(tombstone_value_, now, std::move(write_id), std::move(previous), clock, removed_record));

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
  WriterLock lock(cell_for(tombstone.key)->mu);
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
