#include "cluster/sync_frames.h"

#include "cluster/cluster_node.h"
#include "quorl/src/primitives/canonical_json.h"
#include "types/log.h"

namespace vessik {

size_t key_part_bytes(const FullKey& key) { return key.ns.size() + key.key.size() + 64; }

size_t version_bytes(const VersionedValue& v, std::string& scratch) {
  scratch.clear();
  if (v.value) quorl::write_canonical_json(*v.value, scratch);
  size_t bytes = scratch.size() + v.write_id.size() + v.distinction_id.size() + 256 + 48 * v.vector_clock.clocks.size();
  if (v.previous_version) bytes += v.previous_version->size();
  scratch.clear();
  return bytes;
}

size_t versions_bytes(const FullKey& key, const std::vector<VersionedValue>& versions, std::string& scratch) {
  size_t bytes = key_part_bytes(key);
  for (const auto& v : versions) bytes += version_bytes(v, scratch);
  return bytes;
}

bool OversizedVersions::first_time(const FullKey& key, const std::string& write_id) {
  std::string id = key.ns;
  id += '\0';
  id += key.key;
  id += '\0';
  id += write_id;
  MutexLock lock(mu_);
  if (told_.size() >= kMost) return false;
  return told_.insert(std::move(id)).second;
}

VersionsCut cut_versions(const FullKey& key, std::vector<VersionedValue> versions, size_t used, size_t budget,
                         bool frame_has_versions, OversizedVersions& oversized, std::string& scratch) {
  VersionsCut cut;
  const size_t key_bytes = key_part_bytes(key);
  for (auto& v : versions) {
    if (!cut.rest.empty()) {
      cut.rest.push_back(std::move(v));
      continue;
    }
    const size_t bytes = version_bytes(v, scratch);
    // A frame's limit, less what a message and this key's entry take besides the version.
    if (kFrameOverhead + key_bytes + bytes > net::kMaxMessageSize) {
      if (oversized.first_time(key, v.write_id)) {
        log::event(log::Target::kCluster, log::Level::kWarn,
                   "Value of " + fullkey_debug(key) + " (write " + escape_peer_text(v.write_id) +
                       ") is too large to replicate: " + std::to_string(bytes) +
                       " bytes (max: " + std::to_string(net::kMaxMessageSize) +
                       "); anti-entropy passes it over and it stays on this node");
      }
      continue;
    }
    const size_t adds = bytes + (cut.taken.empty() ? key_bytes : 0);
    const bool alone = !frame_has_versions && cut.taken.empty();
    if (used + cut.bytes + adds > (alone ? size_t{net::kMaxMessageSize} : budget)) {
      cut.rest.push_back(std::move(v));
      continue;
    }
    cut.bytes += adds;
    cut.taken.push_back(std::move(v));
  }
  return cut;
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
