#include "cluster/sync_frames.h"

#include "quorl/src/primitives/canonical_json.h"

namespace vessik {

size_t versions_bytes(const FullKey& key, const std::vector<VersionedValue>& versions, std::string& scratch) {
  size_t bytes = key.ns.size() + key.key.size() + 64;
  for (const auto& v : versions) {
    scratch.clear();
    if (v.value) quorl::write_canonical_json(*v.value, scratch);
    bytes += scratch.size() + v.write_id.size() + v.distinction_id.size() + 256 + 48 * v.vector_clock.clocks.size();
    if (v.previous_version) bytes += v.previous_version->size();
  }
  return bytes;
}

size_t ids_bytes(const FullKey& key, const std::vector<std::string>& ids) {
  size_t bytes = key.ns.size() + key.key.size() + 48;
  for (const auto& id : ids) bytes += id.size() + 3;
  return bytes;
}

size_t tombstone_bytes(const Tombstone& t) {
  return t.key.ns.size() + t.key.key.size() + t.deleted_by.size() + 128 + 48 * t.vector_clock.clocks.size();
}

std::vector<VersionedValue> versions_with_ids(CausalStorage& storage, const FullKey& key,
                                              const std::unordered_set<std::string>& ids) {
  std::vector<VersionedValue> out;
  auto history = storage.storage_versions(key.ns, key.key);
  if (!history) return out;
  for (auto& v : *history) {
    if (ids.contains(v.write_id)) out.push_back(std::move(v));
  }
  return out;
}

// On the blocking pool: a big store takes seconds to summarise.
asio::awaitable<std::shared_ptr<const SyncTable>> build_table(const std::shared_ptr<CausalStorage>& storage) {
  return runtime::run_blocking([storage] { return std::make_shared<const SyncTable>(SyncTable::build(*storage)); });
}

}  // namespace vessik
