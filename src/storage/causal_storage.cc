// Local writes, replay insertion, reads, walks and listings of CausalStorage.
// A write publishes in a fixed order (graph, value store, versions, current state) so that a reader
// who sees a version as current always finds it and its ancestors in `versions` and in the graph.
#include "storage/causal_storage.h"

#include <algorithm>
#include <cassert>

#include "actions/actions.h"

namespace vessik {

CausalStorage::CausalStorage(std::shared_ptr<quorl::Engine> engine)
    : causal_graph_(distinction_context_for_engine(engine)), engine_(std::move(engine)) {}

std::shared_ptr<CausalStorage::KeyCell> CausalStorage::cell_for(const FullKey& key) {
  if (auto cell = key_cells_.get(key)) return *cell;
  return key_cells_.with_shard_write(key, [&](auto& shard) {
    auto& cell = shard[key];
    if (!cell) cell = std::make_shared<KeyCell>();
    return cell;
  });
}

std::shared_ptr<CausalStorage::KeyCell> CausalStorage::find_cell(const FullKey& key) const {
  return key_cells_.get(key).value_or(nullptr);
}

std::optional<std::string> CausalStorage::current_write_id(const FullKey& key) const {
  return current_state_.with_shard_read(key, [&](const auto& shard) -> std::optional<std::string> {
    auto it = shard.find(key);
    if (it == shard.end()) return std::nullopt;
    return it->second.write_id;
  });
}

JsonPtr CausalStorage::intern_value(const std::string& distinction_id, JsonPtr value) {
  if (auto stored = value_store_.get(distinction_id)) return *stored;
  return value_store_.with_shard_write(distinction_id, [&](auto& shard) {
    return shard.try_emplace(distinction_id, std::move(value)).first->second;
  });
}

VersionedValue CausalStorage::commit_locked(const FullKey& key, const Timestamp& now, std::string write_id,
                                            std::string distinction_id, JsonPtr value,
                                            std::optional<std::string> previous, VectorClock clock) {
  causal_graph_.add_node(write_id);
  if (previous) causal_graph_.add_edge(*previous, write_id);
  value = intern_value(distinction_id, std::move(value));
  VersionedValue version{std::move(value), now, std::move(write_id), std::move(distinction_id),
                         std::move(previous), std::move(clock)};
  versions_.insert_or_assign(version.write_id, version);
  current_state_.insert_or_assign(key, version);
  return version;
}

std::string CausalStorage::fold_value(const Json& value) const { return engine_->value_to_distinction(value).id; }

VersionedValue CausalStorage::put_locked(const FullKey& key, Json value, const std::string* clock_node) {
  std::string distinction_id = fold_value(value);
  return put_folded_locked(key, std::move(value), std::move(distinction_id), clock_node);
}

VersionedValue CausalStorage::put_folded_locked(const FullKey& key, Json value, std::string distinction_id,
                                                const std::string* clock_node) {
  // The clock is read under the key's exclusion, so a key's current version is always its newest.
  const Timestamp now = Timestamp::unique_now();
  std::optional<std::string> previous;
  VectorClock clock;
  if (auto current = current_state_.get(key)) {
    previous = std::move(current->write_id);
    if (clock_node) clock = std::move(current->vector_clock);
  }
  if (clock_node) clock.increment(*clock_node);
  std::string write_id = make_write_id(distinction_id, now);
  return commit_locked(key, now, std::move(write_id), std::move(distinction_id),
                       std::make_shared<const Json>(std::move(value)), std::move(previous), std::move(clock));
}

Result<VersionedValue> CausalStorage::storage_put(std::string_view ns, std::string_view key, Json value,
                                                  const std::string* clock_node) {
  FullKey full{std::string(ns), std::string(key)};
  auto cell = cell_for(full);
  std::unique_lock lock(cell->mu);
  return put_locked(full, std::move(value), clock_node);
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
    auto cell = cell_for(items[i].first);
    std::unique_lock lock(cell->mu);
    stored.push_back(
        put_folded_locked(items[i].first, std::move(items[i].second), std::move(folded[i]), clock_node));
  }
  return stored;
}

void CausalStorage::insert_version(std::string_view ns, std::string_view key, VersionedValue version) {
  FullKey full{std::string(ns), std::string(key)};
  if (!version.value) version.value = std::make_shared<const Json>(nullptr);
  auto cell = cell_for(full);
  std::unique_lock lock(cell->mu);
  causal_graph_.add_node(version.write_id);
  if (version.previous_version) causal_graph_.add_edge(*version.previous_version, version.write_id);
  // An existing entry stays; the version keeps its own value reference.
  value_store_.insert(version.distinction_id, version.value);
  versions_.insert_or_assign(version.write_id, version);
  current_state_.insert_or_assign(std::move(full), std::move(version));
}

void CausalStorage::storage_rollback(const FullKey& key, const VersionedValue& failed) {
  auto cell = cell_for(key);
  std::unique_lock lock(cell->mu);
  // The last version before `failed` that still stands.
  std::optional<std::string> restored = failed.previous_version;
  while (restored) {
    auto earlier = rolled_back_.get(*restored);
    if (!earlier) break;
    restored = std::move(*earlier);
  }
  rolled_back_.insert_or_assign(failed.write_id, restored);

  auto relink = [&](VersionedValue& v) {
    if (v.previous_version == failed.write_id) v.previous_version = restored;
  };
  for (const auto& child : causal_graph_.children_of(failed.write_id)) {
    if (child == failed.write_id) continue;
    versions_.update(child, relink);
    if (restored) causal_graph_.add_edge(*restored, child);
  }
  // The key's writers wait on its cell, so its current entry cannot change between these steps.
  if (auto current = current_state_.get(key)) {
    if (current->write_id == failed.write_id) {
      auto before = restored ? versions_.get(*restored) : std::nullopt;
      if (before) {
        current_state_.insert_or_assign(key, std::move(*before));
      } else {
        current_state_.erase(key);
      }
    } else if (current->previous_version == failed.write_id) {
      relink(*current);
      current_state_.insert_or_assign(key, std::move(*current));
    }
  }
  versions_.erase(failed.write_id);
  causal_graph_.remove_node(failed.write_id);
}

Result<VersionedValue> CausalStorage::storage_get(std::string_view ns, std::string_view key) const {
  FullKey full{std::string(ns), std::string(key)};
  if (auto current = current_state_.get(full)) return std::move(*current);
  return fail(DatabaseError::key_not_found(std::move(full.ns), std::move(full.key)));
}

std::optional<Result<VersionedValue>> CausalStorage::try_storage_get(std::string_view ns, std::string_view key) const {
  FullKey full{std::string(ns), std::string(key)};
  auto current = current_state_.try_get(full);
  if (!current) return std::nullopt;
  if (*current) return Result<VersionedValue>(std::move(**current));
  return Result<VersionedValue>(fail(DatabaseError::key_not_found(std::move(full.ns), std::move(full.key))));
}

void CausalStorage::walk_versions(const std::string& start, const Examine& examine) {
  // One breadth-first ancestor query (nearest first) serves the whole walk, so its cost is linear
  // in the versions reached. The start is examined first, then the ancestors farthest first: on a
  // chain, the oldest version and then the newer ones, which decides ties of equal timestamps.
  // Examined in place under the version's shard read lock: no copy for versions a read skips.
  auto visit = [&](const std::string& id) {
    versions_.with_shard_read(id, [&](const auto& shard) {
      if (auto found = shard.find(id); found != shard.end()) examine(found->second);
    });
  };
  visit(start);
  const std::vector<std::string> ancestors = causal_graph_.ancestors(start);
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    if (*it != start) visit(*it);  // the start again only through a cycle
  }
}

Result<Unit> CausalStorage::walk_key(const FullKey& key, const Examine& examine) {
  // A key with a current version but no cell yet (one filled from a snapshot) gets one here;
  // reads of keys that were never written create nothing.
  auto cell = find_cell(key);
  if (!cell) {
    if (!current_state_.contains(key)) return fail(DatabaseError::key_not_found(key.ns, key.key));
    cell = cell_for(key);
  }
  // Held shared to the end, so the current version cannot change under the walk.
  std::shared_lock lock(cell->mu);
  auto start = current_write_id(key);
  if (!start) return fail(DatabaseError::key_not_found(key.ns, key.key));
  walk_versions(*start, examine);
  return Unit{};
}

Result<VersionedValue> CausalStorage::storage_version_at(std::string_view ns, std::string_view key,
                                                         const Timestamp& at) {
  FullKey full{std::string(ns), std::string(key)};
  std::optional<VersionedValue> candidate;
  auto walked = walk_key(full, [&](const VersionedValue& v) {
    if (v.timestamp > at) return;
    // Strictly later only: among equal timestamps the first examined stays.
    if (!candidate || v.timestamp > candidate->timestamp) candidate = v;
  });
  if (!walked) return fail(std::move(walked).error());
  if (!candidate) {
    // Timestamp seconds are floored, so times before 1970 give the second they fall in.
    return fail(DatabaseError::no_value_at_timestamp(std::move(full.ns), std::move(full.key), at.seconds));
  }
  return std::move(*candidate);
}

Result<std::vector<VersionedValue>> CausalStorage::storage_versions(std::string_view ns, std::string_view key) {
  FullKey full{std::string(ns), std::string(key)};
  // Versions are copied under their shard's lock (the value is shared), entries built outside it.
  std::vector<VersionedValue> found;
  auto walked = walk_key(full, [&](const VersionedValue& v) { found.push_back(v); });
  if (!walked) return fail(std::move(walked).error());
  std::stable_sort(found.begin(), found.end(),
                   [](const VersionedValue& a, const VersionedValue& b) { return a.timestamp < b.timestamp; });
  return found;
}

Result<std::vector<HistoryEntry>> CausalStorage::storage_history(std::string_view ns, std::string_view key) {
  auto versions = storage_versions(ns, key);
  if (!versions) return fail(std::move(versions).error());
  const std::vector<VersionedValue>& found = *versions;
  std::vector<HistoryEntry> entries;
  entries.reserve(found.size());
  for (const auto& v : found) entries.push_back(history_entry_from_version(v));
  return entries;
}

template <bool kWait>
std::optional<std::vector<std::string>> CausalStorage::list_keys_of(std::string_view ns) const {
  std::vector<std::string> keys;
  auto add = [&](const FullKey& k, const VersionedValue&) {
    if (k.ns == ns) keys.push_back(k.key);
  };
  if constexpr (kWait) {
    current_state_.for_each(add);
  } else if (!current_state_.try_for_each(add)) {
    return std::nullopt;
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

template <bool kWait>
std::optional<std::vector<std::string>> CausalStorage::list_namespaces_of() const {
  std::vector<std::string> names;
  auto add = [&](const FullKey& k, const VersionedValue&) { names.push_back(k.ns); };
  if constexpr (kWait) {
    current_state_.for_each(add);
  } else if (!current_state_.try_for_each(add)) {
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> CausalStorage::storage_list_keys(std::string_view ns) const {
  return *list_keys_of<true>(ns);
}

std::optional<std::vector<std::string>> CausalStorage::try_storage_list_keys(std::string_view ns) const {
  return list_keys_of<false>(ns);
}

std::vector<std::string> CausalStorage::storage_list_namespaces() const { return *list_namespaces_of<true>(); }

std::optional<std::vector<std::string>> CausalStorage::try_storage_list_namespaces() const {
  return list_namespaces_of<false>();
}

std::vector<std::pair<std::string, VersionedValue>> CausalStorage::storage_scan_namespace(std::string_view ns) const {
  std::vector<std::pair<std::string, VersionedValue>> out;
  current_state_.for_each([&](const FullKey& k, const VersionedValue& v) {
    if (k.ns == ns) out.emplace_back(k.key, v);
  });
  return out;
}

void CausalStorage::storage_visit_namespace(
    std::string_view ns, quorl::FunctionRef<void(const std::string&, const VersionedValue&)> visit) const {
  current_state_.for_each([&](const FullKey& k, const VersionedValue& v) {
    if (k.ns == ns) visit(k.key, v);
  });
}

void CausalStorage::storage_visit_namespace_shard(
    std::string_view ns, size_t shard, quorl::FunctionRef<void(const std::string&, const VersionedValue&)> visit) const {
  current_state_.for_each_in_shard(shard, [&](const FullKey& k, const VersionedValue& v) {
    if (k.ns == ns) visit(k.key, v);
  });
}

}  // namespace vessik
