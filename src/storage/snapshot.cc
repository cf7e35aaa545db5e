// Copying a whole store between nodes. Export is two separate passes over the current state (a
// write in between can make them disagree); import builds a store nobody else holds yet, and trusts
// no content identifier from the peer: values are filed under the distinction computed here.
#include <algorithm>

#include "storage/causal_storage.h"

namespace vessik {

Snapshot CausalStorage::export_snapshot() {
  Snapshot snapshot;
  current_state_.for_each([&](const FullKey& k, const VersionedValue& v) { snapshot.current.emplace(k, v); });

  // Keys are copied out first: no shard lock may be held across a walk.
  for (const auto& key : current_state_.keys()) {
    std::vector<VersionedValue> found;
    auto walked = walk_key(key, [&](const VersionedValue& v) { found.push_back(v); });
    if (!walked) continue;  // removed by a tombstone since the key list was taken
    std::stable_sort(found.begin(), found.end(),
                     [](const VersionedValue& a, const VersionedValue& b) { return a.timestamp < b.timestamp; });
    snapshot.history.insert_or_assign(key, std::move(found));
  }
  return snapshot;
}

std::shared_ptr<CausalStorage> CausalStorage::storage_from_snapshot(std::shared_ptr<quorl::Engine> engine,
                                                                   FullKeyMap current, FullKeyHistoryMap history) {
  auto store = std::make_shared<CausalStorage>(std::move(engine));
  auto file_value = [&](VersionedValue& v) {
    if (!v.value) v.value = std::make_shared<const Json>(nullptr);
    store->value_store_.insert(store->engine_->value_to_distinction(*v.value).id, v.value);
  };

  for (auto& [key, version] : current) {
    file_value(version);
    store->versions_.insert(version.write_id, version);  // an existing entry stays
    store->current_state_.insert_or_assign(key, std::move(version));
  }
  for (auto& [key, list] : history) {
    const std::string* previous = nullptr;
    for (auto& version : list) {
      file_value(version);
      store->versions_.insert(version.write_id, version);
      // Edges follow list order (time order in an exported snapshot), not `previous_version`.
      store->causal_graph_.add_node(version.write_id);
      if (previous) store->causal_graph_.add_edge(*previous, version.write_id);
      previous = &version.write_id;
    }
  }
  return store;
}

}  // namespace vessik
