// Reads of the database answered by the store alone: a version at a time, presence, history,
// listings and counts. The two walks over a key's versions run on the blocking pool and hold only
// that key's cell (its writers wait); the others take one store shard briefly. The `_now` forms
// only try locks, and walk only a short history.
#include "core/vessik.h"
#include "runtime/runtime.h"

namespace vessik {

asio::awaitable<Result<VersionedValue>> Vessik::get_at(std::string ns, std::string key, Timestamp at) {
  auto walking = runtime::run_blocking([storage = storage_, ns = std::move(ns), key = std::move(key), at] {
    return storage->storage_version_at(ns, key, at);
  });
  co_return co_await std::move(walking);
}

std::optional<Result<VersionedValue>> Vessik::get_at_now(std::string_view ns, std::string_view key,
                                                         const Timestamp& at) {
  return storage_->try_storage_version_at(ns, key, at);
}

namespace {
bool holds_value(const Result<VersionedValue>& current) {
  return current && current->value && !current->value->is_null();
}
}  // namespace

// The store rather than the tiers: a hot-tier entry can be older than the store's current version
// after a write that bypassed the tier (a peer's write, a merge, a tombstone).
bool Vessik::contains(std::string_view ns, std::string_view key) const {
  return holds_value(storage_->storage_get(ns, key));
}

std::optional<bool> Vessik::contains_now(std::string_view ns, std::string_view key) const {
  auto current = storage_->try_storage_get(ns, key);
  if (!current) return std::nullopt;
  return holds_value(*current);
}

asio::awaitable<Result<std::vector<HistoryEntry>>> Vessik::history(std::string ns, std::string key) {
  auto walking = runtime::run_blocking(
      [storage = storage_, ns = std::move(ns), key = std::move(key)] { return storage->storage_history(ns, key); });
  co_return co_await std::move(walking);
}

std::optional<Result<std::vector<HistoryEntry>>> Vessik::history_now(std::string_view ns, std::string_view key) {
  return storage_->try_storage_history(ns, key);
}

std::vector<std::string> Vessik::list_keys(std::string_view ns) const { return storage_->storage_list_keys(ns); }

std::vector<std::string> Vessik::list_namespaces() const { return storage_->storage_list_namespaces(); }

std::optional<std::vector<std::string>> Vessik::list_keys_now(std::string_view ns) const {
  return storage_->try_storage_list_keys(ns);
}

std::optional<std::vector<std::string>> Vessik::list_namespaces_now() const {
  return storage_->try_storage_list_namespaces();
}

DatabaseStats Vessik::stats() const {
  return DatabaseStats{storage_->storage_key_count(), storage_->causal_node_count(),
                       storage_->storage_list_namespaces().size()};
}

std::optional<DatabaseStats> Vessik::stats_now() const {
  auto keys = storage_->try_storage_key_count();
  auto nodes = storage_->try_causal_node_count();
  auto names = storage_->try_storage_list_namespaces();
  if (!keys || !nodes || !names) return std::nullopt;
  return DatabaseStats{*keys, *nodes, names->size()};
}

}  // namespace vessik
