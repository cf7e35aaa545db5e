// Local writes, replay insertion, reads, walks and listings of CausalStorage.
// A write publishes in a fixed order (graph, value store, versions, current state) so that a reader
// who sees a version as current always finds it and its ancestors in `versions` and in the graph.
#include "storage/causal_storage.h"

#include <algorithm>
#include <cassert>
#include <unordered_set>

#include "actions/actions.h"

namespace vessik {

int64_t write_id_nanos(const Timestamp& t) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  // For negative seconds the sum is regrouped so that the earliest representable instant does
  // not overflow on the way.
  const int64_t s = t.seconds >= 0 ? t.seconds : t.seconds + 1;
  const int64_t f = t.seconds >= 0 ? static_cast<int64_t>(t.nanos) : static_cast<int64_t>(t.nanos) - kNanosPerSecond;
  int64_t out;
  if (__builtin_mul_overflow(s, kNanosPerSecond, &out)) return 0;
  if (__builtin_add_overflow(out, f, &out)) return 0;
  return out;
}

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

VersionedValue CausalStorage::put_locked(const FullKey& key, Json value) {
  std::string distinction_id = fold_value(value);
  return put_folded_locked(key, std::move(value), std::move(distinction_id));
}

VersionedValue CausalStorage::put_folded_locked(const FullKey& key, Json value, std::string distinction_id) {
  // The clock is read under the key's exclusion, so a key's current version is always its newest.
  const Timestamp now = Timestamp::unique_now();
  std::optional<std::string> previous = current_write_id(key);
  std::string write_id = distinction_id + "_" + std::to_string(write_id_nanos(now));
  return commit_locked(key, now, std::move(write_id), std::move(distinction_id),
                       std::make_shared<const Json>(std::move(value)), std::move(previous), VectorClock{});
}

Result<VersionedValue> CausalStorage::storage_put(std::string_view ns, std::string_view key, Json value) {
  FullKey full{std::string(ns), std::string(key)};
  auto cell = cell_for(full);
  std::unique_lock lock(cell->mu);
  return put_locked(full, std::move(value));
}

Result<std::vector<VersionedValue>> CausalStorage::storage_put_batch(std::vector<std::pair<FullKey, Json>> items) {
  std::vector<std::string> folded;
  folded.reserve(items.size());
  for (const auto& item : items) folded.push_back(fold_value(item.second));
  return storage_put_batch_folded(std::move(items), std::move(folded));
}

Result<std::vector<VersionedValue>> CausalStorage::storage_put_batch_folded(std::vector<std::pair<FullKey, Json>> items,
                                                                            std::vector<std::string> folded) {
  assert(folded.size() == items.size());
  std::vector<VersionedValue> stored;
  stored.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto cell = cell_for(items[i].first);
    std::unique_lock lock(cell->mu);
    stored.push_back(put_folded_locked(items[i].first, std::move(items[i].second), std::move(folded[i])));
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

Result<VersionedValue> CausalStorage::storage_get(std::string_view ns, std::string_view key) const {
  FullKey full{std::string(ns), std::string(key)};
  if (auto current = current_state_.get(full)) return std::move(*current);
  return fail(DatabaseError::key_not_found(std::move(full.ns), std::move(full.key)));
}

void CausalStorage::walk_versions(const std::string& start, const Examine& examine) {
  // LIFO over the ids that each `ancestors` query returns: the start is examined first, then
  // (on a chain) the oldest ancestor, then the newer ones.
  std::vector<std::string> stack{start};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    if (auto version = versions_.get(id)) examine(*version);
    for (auto& ancestor : causal_graph_.ancestors(id)) {
      if (!visited.count(ancestor)) stack.push_back(std::move(ancestor));
    }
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

Result<std::vector<HistoryEntry>> CausalStorage::storage_history(std::string_view ns, std::string_view key) {
  FullKey full{std::string(ns), std::string(key)};
  std::vector<VersionedValue> found;
  auto walked = walk_key(full, [&](const VersionedValue& v) { found.push_back(v); });
  if (!walked) return fail(std::move(walked).error());
  std::stable_sort(found.begin(), found.end(),
                   [](const VersionedValue& a, const VersionedValue& b) { return a.timestamp < b.timestamp; });
  std::vector<HistoryEntry> entries;
  entries.reserve(found.size());
  for (const auto& v : found) entries.push_back(history_entry_from_version(v));
  return entries;
}

std::vector<std::string> CausalStorage::storage_list_keys(std::string_view ns) const {
  std::vector<std::string> keys;
  current_state_.for_each([&](const FullKey& k, const VersionedValue&) {
    if (k.ns == ns) keys.push_back(k.key);
  });
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> CausalStorage::storage_list_namespaces() const {
  std::vector<std::string> names;
  current_state_.for_each([&](const FullKey& k, const VersionedValue&) { names.push_back(k.ns); });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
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
