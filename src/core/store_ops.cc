// Reads of the database answered by the store alone: a version at a time, presence, history,
// listings and counts. Each takes one store shard briefly and never waits on a writer.
#include "core/vessik.h"

namespace vessik {

Result<VersionedValue> Vessik::get_at(std::string_view ns, std::string_view key, const Timestamp& at) {
  return storage_->storage_version_at(ns, key, at);
}

// The store rather than the tiers: a hot-tier entry can be older than the store's current version
// after a write that bypassed the tier (a peer's write, a merge, a tombstone).
bool Vessik::contains(std::string_view ns, std::string_view key) const {
  auto current = storage_->storage_get(ns, key);
  return current && current->value && !current->value->is_null();
}

Result<std::vector<HistoryEntry>> Vessik::history(std::string_view ns, std::string_view key) {
  return storage_->storage_history(ns, key);
}

std::vector<std::string> Vessik::list_keys(std::string_view ns) const { return storage_->storage_list_keys(ns); }

std::vector<std::string> Vessik::list_namespaces() const { return storage_->storage_list_namespaces(); }

DatabaseStats Vessik::stats() const {
  return DatabaseStats{storage_->storage_key_count(), storage_->causal_node_count(),
                       storage_->storage_list_namespaces().size()};
}

}  // namespace vessik
