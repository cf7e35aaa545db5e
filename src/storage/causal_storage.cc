// Local writes, replay insertion, reads, walks and listings of CausalStorage.
// A write publishes in a fixed order (graph, value store, versions, current state) so that a reader
// who sees a version as current always finds it and its ancestors in `versions` and in the graph.
#include "storage/causal_storage.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <span>

#include "actions/actions.h"
#include "types/clock_bound.h"

namespace vessik {

CausalStorage::CausalStorage(std::shared_ptr<quorl::Engine> engine)
    : causal_graph_(distinction_context_for_engine(engine)),
      engine_(std::move(engine)),
      index_(!engine_->recording()),
      tombstone_value_(StoredValue::make(VersionId("tombstone"), std::make_shared<const Json>(nullptr))),
      key_cells_(std::make_unique<KeyCell[]>(kKeyCells)) {}

CausalStorage::KeyCell* CausalStorage::cell_for(const FullKey& key) const {
  return &key_cells_[FullKeyHash{}(key) % kKeyCells];
}

StoredVersionPtr CausalStorage::current_record(const FullKey& key) const { return current_state_.get(key); }

std::optional<VersionedValue> CausalStorage::current_version(const FullKey& key) const {
  if (auto record = current_record(key)) return to_versioned(*record);
  return std::nullopt;
}

std::optional<VersionedValue> CausalStorage::storage_current_unless(const FullKey& key, std::string_view known) const {
  auto record = current_record(key);
  if (!record || record->write_id() == VersionId(known)) return std::nullopt;
  return to_versioned(*record);
}

StoredValuePtr CausalStorage::intern_value(const VersionId& distinction, const JsonPtr& value, std::string_view text) {
  if (auto stored = value_store_.get(distinction)) return stored;
  // Made outside the shard lock; a racing writer of the same content may win, and its value is shared.
  return value_store_.insert(StoredValue::make(distinction, value, text));
}

StoredValuePtr CausalStorage::value_for(const VersionId& distinction, const JsonPtr& value) {
  if (auto shared = value_store_.get(distinction)) {
    return shared->holds(*value) ? shared : StoredValue::make(distinction, value);
  }
  // A value filed here first needs no comparison: only a racing writer's may hold other content.
  auto mine = StoredValue::make(distinction, value);
  auto filed = value_store_.insert(mine);
  return filed.get() == mine.get() || filed->holds(*value) ? filed : mine;
}

void CausalStorage::publish_locked(const FullKey& key, StoredVersionPtr record, bool plain_id) {
  file_version(record);
  StoredVersionPtr before = current_state_.exchange(key, record);
  index_.note_current(key, before, record, plain_id);
}

void CausalStorage::file_version(StoredVersionPtr record) {
  // Another version under the same id changes what walks through that id find, for any key.
  if (!versions_.insert_or_assign(std::move(record))) index_.note_shared_id();
}

void CausalStorage::reindex_locked(const FullKey& key) {
  if (!index_.enabled()) return;
  auto current = current_record(key);
  if (!current) return index_.forget(key);
  // What the walk examines, in its order. The index is on only when the engine does not record,
  // so this query leaves no trace.
  const std::vector<std::string> ancestors = causal_graph_.ancestors(current->write_id().text());
  std::vector<StoredVersionPtr> examined;
  bool complete = true;
  auto take = [&](const VersionId& id) {
    if (auto found = versions_.get(id)) {
      examined.push_back(std::move(found));
    } else {
      complete = false;
    }
  };
  take(current->write_id());
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) take(VersionId(*it));
  index_.rebuild(key, *current, std::move(examined), complete);
}

VersionedValue CausalStorage::commit_locked(const FullKey& key, const Timestamp& now, std::string write_id,
                                            std::string distinction_id, JsonPtr value,
                                            std::optional<std::string> previous, VectorClock clock,
                                            StoredVersionPtr previous_record, std::string_view text) {
  causal_graph_.add_node(write_id);
  if (previous) causal_graph_.add_edge(*previous, write_id);
  // The distinction is the fold of the value's canonical text, so the shared value has this content.
  auto stored_value = intern_value(VersionId(distinction_id), value, text);
  const VersionId previous_id = previous ? VersionId(*previous) : VersionId::absent();
  if (!previous_record && previous) previous_record = versions_.get(previous_id);
  auto record =
      make_stored_version(std::move(stored_value), now, VersionId(write_id), previous_id, clock, previous_record);
  // A peer's write id is not ours to vouch for: one that could name a key node makes the key walk.
  publish_locked(key, std::move(record), !may_name_key_node(write_id));
  return VersionedValue{std::move(value), now, std::move(write_id), std::move(distinction_id), std::move(previous),
                        std::move(clock)};
}

std::string CausalStorage::fold_value(const Json& value) const { return engine_->value_to_distinction(value).id; }

quorl::ValueIdentity CausalStorage::identify_value(const Json& value) const { return engine_->identify_value(value); }

Result<VersionedValue> CausalStorage::put_locked(const FullKey& key, Json value, const std::string* clock_node) {
  quorl::ValueIdentity identity = identify_value(value);
  return put_folded_locked(key, std::move(value), std::move(identity.distinction.id), identity.text, clock_node);
}

Result<VersionedValue> CausalStorage::put_folded_locked(const FullKey& key, Json value, std::string distinction_id,
                                                        std::string_view text, const std::string* clock_node,
                                                        std::optional<Timestamp> earlier) {
  // The clock is read under the key's exclusion, so a key's current version is always its newest.
  Timestamp now = earlier ? *earlier : Timestamp::unique_now();
  std::optional<std::string> previous;
  VectorClock clock;
  auto current = current_record(key);
  if (current) {
    // A reading taken before the exclusion stands only when nothing as new landed since; and a
    // write always stands after the version it replaces, even one stamped by a clock ahead of ours.
    if (!(current->timestamp() < now)) now = Timestamp::unique_after(current->timestamp());
    previous = current->write_id().text();
    if (clock_node) clock = clock_of(*current);
  }
  if (clock_node) clock.increment(*clock_node);
  if (!clock_within_bound(clock)) return fail(clock_bound_refusal(key, clock.clocks.size()));
  std::string write_id = make_write_id(distinction_id, now);
  return commit_locked(key, now, std::move(write_id), std::move(distinction_id),
                       std::make_shared<const Json>(std::move(value)), std::move(previous), std::move(clock),
                       std::move(current), text);
}

Result<VersionedValue> CausalStorage::storage_put(std::string_view ns, std::string_view key, Json value,
                                                  const std::string* clock_node) {
  FullKey full{std::string(ns), std::string(key)};
  WriterLock lock(cell_for(full)->mu);
  return put_locked(full, std::move(value), clock_node);
}

Result<VersionedValue> CausalStorage::storage_put_identified(std::string_view ns, std::string_view key, Json value,
                                                             const quorl::ValueIdentity& identity,
                                                             const std::string* clock_node) {
  FullKey full{std::string(ns), std::string(key)};
  WriterLock lock(cell_for(full)->mu);
  return put_folded_locked(full, std::move(value), identity.distinction.id, identity.text, clock_node);
}

Result<std::vector<VersionedValue>> CausalStorage::storage_put_batch(std::vector<std::pair<FullKey, Json>> items,
                                                                     const std::string* clock_node) {
  std::vector<std::string> folded;
  folded.reserve(items.size());
  for (const auto& item : items) folded.push_back(fold_value(item.second));
  return storage_put_batch_folded(std::move(items), std::move(folded), clock_node);
}

Result<std::vector<VersionedValue>> CausalStorage::storage_put_batch_folded(std::vector<std::pair<FullKey, Json>> items,
                                                                            std::vector<std::string> folded,
                                                                            const std::string* clock_node) {
  assert(folded.size() == items.size());
  std::vector<VersionedValue> stored;
  stored.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    WriterLock lock(cell_for(items[i].first)->mu);
    auto put = put_folded_locked(items[i].first, std::move(items[i].second), std::move(folded[i]), {}, clock_node);
    if (!put) return fail(put.error());
    stored.push_back(std::move(*put));
  }
  return stored;
}

StoredVersionPtr CausalStorage::put_item_locked(const FullKey& key, const FoldedItem& item,
                                                const std::string* clock_node, Timestamp earlier,
                                                size_t& refused_width) {
  // put_folded_locked's steps, with the ids held as VersionId throughout: no id is written as text
  // and read back, and no VersionedValue is made. `key` is *item.key.
  Timestamp now = earlier;
  VectorClock clock;
  StoredVersionPtr current = current_record(key);
  VersionId previous = VersionId::absent();
  if (current) {
    if (!(current->timestamp() < now)) now = Timestamp::unique_after(current->timestamp());
    previous = current->write_id();
    if (clock_node) clock = clock_of(*current);
  }
  if (clock_node) clock.increment(*clock_node);
  if (!clock_within_bound(clock)) {
    refused_width = clock.clocks.size();
    return nullptr;
  }
  VersionId write_id = VersionId::timed(*item.distinction, write_id_nanos(now), false);
  // A fold of a non-empty text is always a digest; the text form stays right for any other id.
  if (write_id.is_absent()) write_id = VersionId(make_write_id(item.distinction->text(), now));
  causal_graph_.add_node(write_id);
  if (current) causal_graph_.add_edge(previous, write_id);
  StoredValuePtr stored_value = value_store_.get(*item.distinction);
  if (!stored_value) {
    // Made outside the shard lock; a racing writer of the same content may win, and its value is shared.
    stored_value = value_store_.insert(item.pinned ? StoredValue::make(*item.distinction, item.pinned)
                                                   : StoredValue::from_text(*item.distinction, item.text));
  }
  auto record = make_stored_version(std::move(stored_value), now, write_id, previous, clock, current);
  publish_locked(key, record, true);
  return record;
}

Result<std::vector<StoredVersionPtr>> CausalStorage::storage_put_batch_spread(std::span<const FoldedItem> items,
                                                                              const std::string* clock_node,
                                                                              SpreadPieces spread) {
  const size_t n = items.size();
  // Items grouped by key hash, each group in item order, so a key's items share a group and
  // commit in order; groups run side by side.
  constexpr size_t kGroups = 64;
  std::vector<uint32_t> group_of(n);
  std::array<size_t, kGroups + 1> start{};
  for (size_t i = 0; i < n; ++i) {
    group_of[i] = static_cast<uint32_t>(FullKeyHash{}(*items[i].key) % kGroups);
    ++start[group_of[i] + 1];
  }
  for (size_t g = 0; g < kGroups; ++g) start[g + 1] += start[g];
  std::vector<uint32_t> order(n);
  {
    std::array<size_t, kGroups> fill{};
    for (size_t i = 0; i < n; ++i) order[start[group_of[i]] + fill[group_of[i]]++] = static_cast<uint32_t>(i);
  }
  auto group_items = [&](size_t g) {
    return std::span<const uint32_t>(order.data() + start[g], start[g + 1] - start[g]);
  };

  // The clock is read for every item in item order before any is committed; each key's items then
  // commit in order under its cell, one cell held at a time.
  std::vector<Timestamp> now(n);
  for (size_t i = 0; i < n; ++i) now[i] = Timestamp::unique_now();
  std::vector<StoredVersionPtr> stored(n);
  std::vector<size_t> widths(n);  // of a refused item's clock
  spread(kGroups, [&](size_t g) {
    for (uint32_t i : group_items(g)) {
      const FullKey& key = *items[i].key;
      WriterLock lock(cell_for(key)->mu);
      stored[i] = put_item_locked(key, items[i], clock_node, now[i], widths[i]);
    }
  });
  const auto refused = std::find_if(stored.begin(), stored.end(), [](const StoredVersionPtr& r) { return !r; });
  if (refused == stored.end()) return stored;
  // An item whose clock would pass the bound refuses the whole batch: the items stored beside it go
  // again, newest first, so each key's chain comes back as it was.
  const size_t first = static_cast<size_t>(refused - stored.begin());
  for (size_t i = n; i-- > 0;) {
    if (stored[i]) storage_rollback(*items[i].key, to_versioned(*stored[i], nullptr));
  }
  return fail(clock_bound_refusal(*items[first].key, widths[first]));
}

void CausalStorage::insert_version(std::string_view ns, std::string_view key, VersionedValue version) {
  FullKey full{std::string(ns), std::string(key)};
  if (!version.value) version.value = std::make_shared<const Json>(nullptr);
  WriterLock lock(cell_for(full)->mu);
  causal_graph_.add_node(version.write_id);
  if (version.previous_version) causal_graph_.add_edge(*version.previous_version, version.write_id);
  // An existing shared value stays; the version keeps its own value when that differs.
  auto stored_value = value_for(VersionId(version.distinction_id), version.value);
  const VersionId previous = version.previous_version ? VersionId(*version.previous_version) : VersionId::absent();
  auto previous_record = version.previous_version ? versions_.get(previous) : nullptr;
  auto record = make_stored_version(std::move(stored_value), version.timestamp, VersionId(version.write_id), previous,
                                    version.vector_clock, previous_record);
  // An id from the log that holds a colon could be a key node that causal links reach.
  publish_locked(full, std::move(record), !may_name_key_node(version.write_id));
}

void CausalStorage::storage_rollback(const FullKey& key, const VersionedValue& failed) {
  WriterLock lock(cell_for(key)->mu);
  const VersionId failed_id(failed.write_id);
  // The record's own link, where it is held: a kept version judged again when the version it lost
  // to was rolled back may have become current since, and follows what it was judged against then.
  std::optional<std::string> followed = failed.previous_version;
  if (const StoredVersionPtr record = versions_.get(failed_id)) {
    const VersionId linked = record->previous();
    followed = linked.is_absent() ? std::nullopt : std::optional<std::string>(linked.text());
  }
  // The last version before `failed` that still stands.
  std::optional<std::string> restored = followed;
  while (restored) {
    auto earlier = rolled_back_.get(*restored);
    if (!earlier) break;
    restored = std::move(*earlier);
  }
  rolled_back_.insert_or_assign(failed.write_id, restored);

  const VersionId restored_id = restored ? VersionId(*restored) : VersionId::absent();
  const StoredVersionPtr restored_record = restored ? versions_.get(restored_id) : nullptr;
  auto relink = [&](const StoredVersionPtr& v) {
    return v->previous() == failed_id ? with_previous(*v, restored_id, restored_record) : v;
  };
  // Versions written on top of it follow the restored one instead (a version it lost to, its child
  // by the kept link alone, keeps its own).
  for (const auto& child : causal_graph_.children_of(failed.write_id)) {
    if (child == failed.write_id) continue;
    bool relinked = false;
    versions_.update(VersionId(child), [&](const StoredVersionPtr& v) {
      relinked = v->previous() == failed_id;
      return relink(v);
    });
    if (relinked && restored) causal_graph_.add_edge(*restored, child);
  }
  // Its parents other than the version it followed were kept in history against it, and may be
  // durable when it is not: they must not leave the key's history with it. Its id names no key node
  // (no version taken or written here has a colon in its id), so no causal link touches it.
  assert(!may_name_key_node(failed.write_id));
  std::vector<std::string> kept;
  for (auto& parent : causal_graph_.parents_of(failed.write_id)) {
    if (parent != failed.write_id && parent != followed && parent != restored) kept.push_back(std::move(parent));
  }
  // The key's writers wait on its cell, so its current entry cannot change between these steps.
  if (auto current = current_record(key)) {
    if (current->write_id() == failed_id) {
      if (restored_record) {
        current_state_.exchange(key, restored_record);
      } else {
        current_state_.take(key);
      }
    } else if (current->previous() == failed_id) {
      current_state_.exchange(key, relink(current));
    }
  }
  versions_.erase(failed_id);
  causal_graph_.remove_node(failed.write_id);
  rejudge_kept_locked(key, kept);
  reindex_locked(key);
}

Result<VersionedValue> CausalStorage::storage_get(std::string_view ns, std::string_view key) const {
  FullKey full{std::string(ns), std::string(key)};
  if (auto current = current_record(full)) return to_versioned(*current);
  return fail(DatabaseError::key_not_found(std::move(full.ns), std::move(full.key)));
}

std::optional<Result<VersionedValue>> CausalStorage::try_storage_get(std::string_view ns, std::string_view key) const {
  FullKey full{std::string(ns), std::string(key)};
  auto current = current_state_.try_get(full);
  if (!current) return std::nullopt;
  // The record is shared and never changes, so its value is parsed after the shard is let go.
  if (*current) return Result<VersionedValue>(to_versioned(**current));
  return Result<VersionedValue>(fail(DatabaseError::key_not_found(std::move(full.ns), std::move(full.key))));
}

template <bool kWait>
bool CausalStorage::walk_versions_of(const VersionId& start, const Examine& examine) {
  // One breadth-first ancestor query (nearest first) serves the whole walk, so its cost is linear
  // in the versions reached. The start is examined first, then the ancestors farthest first: on a
  // chain, the oldest version and then the newer ones, which decides ties of equal timestamps.
  // Records are examined outside the map's locks; a read converts only the versions it keeps.
  auto visit = [&](const VersionId& id) {
    if constexpr (kWait) {
      if (auto found = versions_.get(id)) examine(found);
      return true;
    } else {
      auto found = versions_.try_get(id);
      if (!found) return false;
      if (*found) examine(*found);
      return true;
    }
  };
  if (!visit(start)) return false;
  std::vector<VersionId> ancestors;
  if constexpr (kWait) {
    for (const std::string& id : causal_graph_.ancestors(start.text())) ancestors.emplace_back(id);
  } else {
    auto found = causal_graph_.try_ancestor_ids(start, kVersionsWalkedNow - 1);
    if (!found) return false;
    ancestors = std::move(*found);
  }
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    if (*it == start) continue;  // the start again only through a cycle
    if (!visit(*it)) return false;
  }
  return true;
}

template <bool kWait>
std::optional<Result<Unit>> CausalStorage::walk_key_of(const FullKey& key, const Examine& examine,
                                                       const OnChain* on_chain) {
  // Held shared to the end, so the current version cannot change under the walk.
  SharedMutex& cell = cell_for(key)->mu;
  if constexpr (kWait) {
    cell.lock_shared();
  } else {
    if (!cell.try_lock_shared()) return std::nullopt;
  }
  ReaderLock lock(cell, std::adopt_lock);
  StoredVersionPtr start;
  if constexpr (kWait) {
    start = current_record(key);
  } else {
    auto current = current_state_.try_get(key);
    if (!current) return std::nullopt;
    start = std::move(*current);
  }
  if (!start) return Result<Unit>(fail(DatabaseError::key_not_found(key.ns, key.key)));
  if (on_chain) {
    const VersionIndex::View view = index_.find<kWait>(key, start);
    if (view.shape == VersionIndex::Shape::kBusy) return std::nullopt;
    if (view.shape == VersionIndex::Shape::kChain) {
      if (!(*on_chain)(view)) return std::nullopt;
      return Result<Unit>(Unit{});
    }
  }
  if (!walk_versions_of<kWait>(start->write_id(), examine)) return std::nullopt;
  return Result<Unit>(Unit{});
}

Result<Unit> CausalStorage::walk_key(const FullKey& key, const Examine& examine) {
  return *walk_key_of<true>(key, examine);
}

template <bool kWait>
std::optional<Result<VersionedValue>> CausalStorage::version_at_of(std::string_view ns, std::string_view key,
                                                                   const Timestamp& at) {
  FullKey full{std::string(ns), std::string(key)};
  StoredVersionPtr candidate;
  auto examine = [&](const StoredVersionPtr& v) {
    if (v->timestamp() > at) return;
    // Strictly later only: among equal timestamps the first examined stays.
    if (!candidate || v->timestamp() > candidate->timestamp()) candidate = v;
  };
  // A chain's timestamps strictly increase, so the walk would keep the last one at or before `at`.
  auto from_chain = [&](const VersionIndex::View& chain) {
    candidate = chain.at_or_before(at);
    return true;
  };
  const OnChain on_chain(from_chain);
  auto walked = walk_key_of<kWait>(full, examine, &on_chain);
  if (!walked) return std::nullopt;
  if (!*walked) return Result<VersionedValue>(fail(std::move(*walked).error()));
  if (!candidate) {
    // Timestamp seconds are floored, so times before 1970 give the second they fall in.
    return Result<VersionedValue>(
        fail(DatabaseError::no_value_at_timestamp(std::move(full.ns), std::move(full.key), at.seconds)));
  }
  return std::optional<Result<VersionedValue>>(std::in_place, to_versioned(*candidate));
}

template <bool kWait>
std::optional<Result<StoredRecords>> CausalStorage::records_of(std::string_view ns, std::string_view key) {
  FullKey full{std::string(ns), std::string(key)};
  StoredRecords records;
  auto from_chain = [&](const VersionIndex::View& chain) {
    if (!kWait && chain.size() > kHistoryAtOnce) return false;
    chain.append_to(records);
    return true;
  };
  const OnChain on_chain(from_chain);
  auto walked = walk_key_of<kWait>(full, [&](const StoredVersionPtr& v) { records.push_back(v); }, &on_chain);
  if (!walked) return std::nullopt;
  if (!*walked) return Result<StoredRecords>(fail(std::move(*walked).error()));
  // A chain comes sorted; a walk's findings are sorted here, stably, so ties keep the walk order.
  auto by_time = [](const StoredVersionPtr& a, const StoredVersionPtr& b) { return a->timestamp() < b->timestamp(); };
  if (!std::is_sorted(records.begin(), records.end(), by_time)) {
    std::stable_sort(records.begin(), records.end(), by_time);
  }
  return Result<StoredRecords>(std::move(records));
}

template <bool kWait, class T>
std::optional<Result<std::vector<T>>> CausalStorage::records_as(std::string_view ns, std::string_view key,
                                                                T (*convert)(const StoredVersion&)) {
  auto records = records_of<kWait>(ns, key);
  if (!records) return std::nullopt;
  if (!*records) return Result<std::vector<T>>(fail(std::move(*records).error()));
  std::vector<T> out;
  out.reserve((*records)->size());
  for (const auto& v : **records) out.push_back(convert(*v));
  return Result<std::vector<T>>(std::move(out));
}

Result<VersionedValue> CausalStorage::storage_version_at(std::string_view ns, std::string_view key,
                                                         const Timestamp& at) {
  return *version_at_of<true>(ns, key, at);
}

Result<std::vector<VersionedValue>> CausalStorage::storage_versions(std::string_view ns, std::string_view key) {
  return *records_as<true>(ns, key, &to_versioned);
}

Result<std::vector<HistoryEntry>> CausalStorage::storage_history(std::string_view ns, std::string_view key) {
  return *records_as<true>(ns, key, &history_entry_of);
}

StoredRecords CausalStorage::storage_records(const FullKey& key) {
  auto records = *records_of<true>(key.ns, key.key);
  if (!records) return {};
  return std::move(*records);
}

std::vector<std::string> CausalStorage::storage_version_ids(const FullKey& key) {
  auto records = *records_of<true>(key.ns, key.key);
  std::vector<std::string> ids;
  if (!records) return ids;
  ids.reserve(records->size());
  for (const auto& v : *records) ids.push_back(v->write_id().text());
  return ids;
}

std::optional<Result<VersionedValue>> CausalStorage::try_storage_version_at(std::string_view ns, std::string_view key,
                                                                            const Timestamp& at) {
  return version_at_of<false>(ns, key, at);
}

std::optional<Result<std::vector<HistoryEntry>>> CausalStorage::try_storage_history(std::string_view ns,
                                                                                    std::string_view key) {
  return records_as<false>(ns, key, &history_entry_of);
}

// Both listings read the key table's namespace directory: their cost is that of their answer.
template <bool kWait>
std::optional<std::vector<std::string>> CausalStorage::list_keys_of(std::string_view ns) const {
  std::optional<std::vector<std::string>> keys;
  if constexpr (kWait) {
    keys = current_state_.keys_in(ns);
  } else {
    keys = current_state_.try_keys_in(ns, kListedNow);
    if (!keys) return std::nullopt;
  }
  std::sort(keys->begin(), keys->end());
  return keys;
}

template <bool kWait>
std::optional<std::vector<std::string>> CausalStorage::list_namespaces_of() const {
  if constexpr (kWait) {
    return current_state_.namespaces();
  } else {
    return current_state_.try_namespaces(kListedNow);
  }
}

std::vector<std::string> CausalStorage::storage_list_keys(std::string_view ns) const { return *list_keys_of<true>(ns); }

std::optional<std::vector<std::string>> CausalStorage::try_storage_list_keys(std::string_view ns) const {
  return list_keys_of<false>(ns);
}

std::vector<std::string> CausalStorage::storage_list_namespaces() const { return *list_namespaces_of<true>(); }

std::optional<std::vector<std::string>> CausalStorage::try_storage_list_namespaces() const {
  return list_namespaces_of<false>();
}

std::vector<std::pair<std::string, VersionedValue>> CausalStorage::storage_scan_namespace(std::string_view ns) const {
  std::vector<std::pair<std::string, VersionedValue>> out;
  storage_visit_namespace(ns, [&](const std::string& key, const VersionedValue& v) { out.emplace_back(key, v); });
  return out;
}

void CausalStorage::storage_visit_namespace(
    std::string_view ns, quorl::FunctionRef<void(const std::string&, const VersionedValue&)> visit) const {
  const NamespaceKeys keys = storage_namespace_keys(ns);
  for (size_t shard = 0; shard < current_state_.shard_count(); ++shard) {
    storage_visit_namespace_shard(keys, shard, visit);
  }
}

void CausalStorage::storage_visit_namespace_shard(
    const NamespaceKeys& keys, size_t shard,
    quorl::FunctionRef<void(const std::string&, const VersionedValue&)> visit) const {
  storage_visit_namespace_records(
      keys, shard, [&](const std::string& key, const StoredVersionPtr& record) { visit(key, to_versioned(*record)); });
}

// The shard's records of the namespace are taken under its read lock and visited after it is
// released: converting or reading a value parses its text, which must not hold up a writer.
void CausalStorage::storage_visit_namespace_records(
    const NamespaceKeys& keys, size_t shard,
    quorl::FunctionRef<void(const std::string&, const StoredVersionPtr&)> visit) const {
  std::vector<std::pair<std::string, StoredVersionPtr>> rows;
  current_state_.for_each_of(
      keys, shard, [&](std::string_view k, const StoredVersionPtr& v) { rows.emplace_back(std::string(k), v); });
  for (const auto& [key, record] : rows) visit(key, record);
}

}  // namespace vessik
