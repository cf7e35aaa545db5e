// Reads of the database answered by the store alone: a version at a time, presence, history,
// listings and counts. The two walks over a key's versions run on the blocking pool and hold only
// that key's cell (its writers wait); so does a long listing, holding its namespace's list (writers
// of new keys there wait). The others take one store shard or the namespace directory briefly. The `_now` forms only
// try locks, and walk only a short history or list only a short listing.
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

asio::awaitable<std::vector<std::string>> Vessik::list_keys(std::string ns) const {
  if (storage_->storage_namespace_size(ns) <= CausalStorage::kListedNow) co_return storage_->storage_list_keys(ns);
  auto listing =
      runtime::run_blocking([storage = storage_, ns = std::move(ns)] { return storage->storage_list_keys(ns); });
  co_return co_await std::move(listing);
}

asio::awaitable<std::vector<std::string>> Vessik::list_namespaces() const {
  if (storage_->storage_namespace_count() <= CausalStorage::kListedNow) co_return storage_->storage_list_namespaces();
  auto listing = runtime::run_blocking([storage = storage_] { return storage->storage_list_namespaces(); });
  co_return co_await std::move(listing);
}

std::optional<std::vector<std::string>> Vessik::list_keys_now(std::string_view ns) const {
  return storage_->try_storage_list_keys(ns);
}

std::optional<std::vector<std::string>> Vessik::list_namespaces_now() const {
  return storage_->try_storage_list_namespaces();
}

DatabaseStats Vessik::stats() const {
  return DatabaseStats{storage_->storage_key_count(), storage_->causal_node_count(),
                       storage_->storage_namespace_count()};
}

std::optional<DatabaseStats> Vessik::stats_now() const {
  auto keys = storage_->try_storage_key_count();
  auto nodes = storage_->try_causal_node_count();
  if (!keys || !nodes) return std::nullopt;
  return DatabaseStats{*keys, *nodes, storage_->storage_namespace_count()};
}

}  // namespace vessik
