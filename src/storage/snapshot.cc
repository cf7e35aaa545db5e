// Copying a whole store at once, reached from tests only: a joining node instead takes a peer's
// store as snapshot frames (cluster/snapshot_stream.cc) whose versions go through
// apply_replica_version. Export is two separate passes over the current state (a write in between
// can make them disagree); import builds a store nobody else holds yet, and trusts no content
// identifier from the peer: values are filed under the distinction computed here.
#include <algorithm>

#include "storage/causal_storage.h"

namespace vessik {

Snapshot CausalStorage::export_snapshot() {
  Snapshot snapshot;
  current_state_.for_each([&](std::string_view ns, std::string_view key, const StoredVersionPtr& v) {
    snapshot.current.emplace(FullKey{std::string(ns), std::string(key)}, to_versioned(*v));
  });

  // Keys are copied out first: no shard lock may be held across a walk.
  for (const auto& key : current_state_.keys()) {
    std::vector<VersionedValue> found;
    auto walked = walk_key(key, [&](const StoredVersionPtr& v) { found.push_back(to_versioned(*v)); });
    if (!walked) continue;  // removed by a tombstone since the key list was taken
    std::stable_sort(found.begin(), found.end(),
                     [](const VersionedValue& a, const VersionedValue& b) { return a.timestamp < b.timestamp; });
    snapshot.history.insert_or_assign(key, std::move(found));
  }
  return snapshot;
}

// Nobody else holds the new store yet, so its keys' cells are not taken.
std::shared_ptr<CausalStorage> CausalStorage::storage_from_snapshot(
    std::shared_ptr<quorl::Engine> engine, FullKeyMap current, FullKeyHistoryMap history) NO_THREAD_SAFETY_ANALYSIS {
  auto store = std::make_shared<CausalStorage>(std::move(engine));
  // Values are filed under the distinction computed here; a version keeps the id it came with.
  auto record_of = [&](VersionedValue& v) {
    if (!v.value) v.value = std::make_shared<const Json>(nullptr);
    const VersionId computed(store->engine_->value_to_distinction(*v.value).id);
    auto filed = store->intern_value(computed, v.value);
    const VersionId own(v.distinction_id);
    auto value = own == computed && filed->holds(*v.value) ? filed : StoredValue::make(own, v.value);
    return make_stored_version(std::move(value), v.timestamp, VersionId(v.write_id),
                               v.previous_version ? VersionId(*v.previous_version) : VersionId::absent(),
                               v.vector_clock);
  };

  for (auto& [key, version] : current) {
    auto record = record_of(version);
    store->versions_.insert(record);  // an existing entry stays
    store->current_state_.exchange(key, std::move(record));
  }
  for (auto& [key, list] : history) {
    const std::string* previous = nullptr;
    for (auto& version : list) {
      store->versions_.insert(record_of(version));
      // Edges follow list order (time order in an exported snapshot), not `previous_version`.
      store->causal_graph_.add_node(version.write_id);
      if (previous) store->causal_graph_.add_edge(*previous, version.write_id);
      previous = &version.write_id;
    }
  }
  // Nobody else holds the store yet, so no key's cell is needed.
  for (const auto& [key, version] : current) store->reindex_locked(key);
  return store;
}

}  // namespace vessik
