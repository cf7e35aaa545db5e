// Vessik: one open database. It is built complete by one of the two openings and then shared by
// counted reference; it has no lock of its own: fields are only read after construction (the
// cluster link is the one field set later, atomically), and every component guards itself.
// Release order is the fields' documented order (see ~Vessik); the lock file, which must outlive
// every file write of this object, is held by the log and released last.
// Write order: for one key, a logged write takes the key's write-order stripe around its store
// step and its log reservation, so the log lists one key's versions in the store's order.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "actions/roots.h"
#include "auth/auth_manager.h"
#include "auth/subscription_store.h"
#include "cluster/cluster_node.h"
#include "core/config.h"
#include "core/write_order.h"
#include "lifecycle/lifecycle_manager.h"
#include "memory/cold_memory.h"
#include "memory/deep_memory.h"
#include "memory/hot_memory.h"
#include "memory/warm_memory.h"
#include "persistence/wal_writer.h"
#include "runtime/shutdown_signal.h"
#include "storage/causal_storage.h"
#include "vector/vector_index.h"
#include "views/view_manager.h"

namespace vessik {

// One item of a logged batch put.
struct BatchItem {
  std::string ns;
  std::string key;
  Json value;
};

// The store's counts.
struct DatabaseStats {
  uint64_t key_count = 0;
  uint64_t total_versions = 0;  // nodes of the causal graph
  uint64_t namespace_count = 0;
};

// Tests reach the components through this (defined in tests/cpp/support/vessik_access.h); the
// public face of the database is its operations only.
struct VessikTestAccess;

class Vessik {
 public:
  // Both openings run on the runtime; the persistent one suspends while file work runs on the
  // blocking pool. A failed or cancelled persistent opening releases the lock file ("CLEAN").
  static asio::awaitable<std::shared_ptr<Vessik>> open_in_memory(VessikConfig config = {});
  static asio::awaitable<Result<std::shared_ptr<Vessik>>> open_with_persistence(std::string path,
                                                                                VessikConfig config = {});

  ~Vessik();

  // The logged write. With a directory it returns only once the entry and its value file are
  // durable. A failed append is returned as StorageFailure after the write has been rolled back
  // out of the store (no reader sees it, no later version builds on it), and from then on every
  // logged write is refused until the database is reopened. Once the store step is done,
  // cancelling the caller does not stop the append.
  asio::awaitable<Result<VersionedValue>> put_value(std::string ns, std::string key, Json value);
  // put_value with JSON null: a local delete stores a null version, never a tombstone.
  asio::awaitable<Result<Unit>> delete_key(std::string ns, std::string key);
  // One store batch, one log append (one sync), one hot-tier hold, one view refresh.
  asio::awaitable<Result<std::vector<VersionedValue>>> put_batch(std::vector<BatchItem> items);
  // Store only: no log, no tier, no broadcast, no refresh.
  Result<std::vector<VersionedValue>> put_batch_in_ns(std::string ns, std::vector<std::pair<std::string, Json>> items);

  // The current version through the tiers. A hot entry answers only while its write identifier
  // is still the key's current one in the store, so writes that bypass the hot tier (store-only
  // batches, peers, merges, tombstones) never make this answer an old value.
  asio::awaitable<Result<VersionedValue>> lookup_tiered(std::string ns, std::string key);
  asio::awaitable<void> promote_to_hot(FullKey key, VersionedValue version);
  asio::awaitable<void> promote_to_warm(FullKey key, VersionedValue version);

  // Reads answered by the store alone (src/core/store_ops.cc). The store holds every current
  // version, while a hot-tier entry can be older than the store's after a write that bypassed the
  // tier; each read takes one shard briefly and never waits on writers.
  // The version current at `at`, and the key's history. Both walk every version of the key, so
  // they run on the blocking pool: a long walk holds up no other call of the process.
  asio::awaitable<Result<VersionedValue>> get_at(std::string ns, std::string key, Timestamp at);
  // True when the key's current version holds a value other than JSON null.
  bool contains(std::string_view ns, std::string_view key) const;
  asio::awaitable<Result<std::vector<HistoryEntry>>> history(std::string ns, std::string key);
  std::vector<std::string> list_keys(std::string_view ns) const;
  std::vector<std::string> list_namespaces() const;
  DatabaseStats stats() const;

  // Forwarders to the vector index.
  void index_insert(const FullKey& key, Vector vector) { vector_index_->insert(key, std::move(vector)); }
  void index_remove(std::string_view ns, std::string_view key) { vector_index_->remove(ns, key); }
  std::vector<VectorSearchResult> index_search(const Vector& query, const SearchOptions& options) const {
    return vector_index_->search(query, options);
  }

  const std::optional<std::filesystem::path>& db_path() const { return db_path_; }
  const VessikConfig& config() const { return config_; }

  // The cluster link: none at opening, set by the cluster start.
  void set_cluster(std::shared_ptr<ClusterNode> node) { cluster_.store(std::move(node)); }

  Vessik(const Vessik&) = delete;
  Vessik& operator=(const Vessik&) = delete;

 private:
  friend struct VessikTestAccess;
  struct Parts;
  explicit Vessik(Parts parts);
  static Parts first_parts(VessikConfig config);
  static std::shared_ptr<Vessik> assemble(Parts parts);

  // Puts into the hot tier what the store holds as the key's current version now (falling back
  // to `version` when the key has none), so racing hot updates end on the newest version.
  // The caller holds the hot write lock.
  std::optional<HotEviction> hot_put_current(HotMemory& hot, const FullKey& key, const VersionedValue& version);
  void spawn_broadcasts(const std::vector<std::pair<FullKey, VersionedValue>>& broadcasts);
  std::shared_ptr<ClusterNode> cluster() const { return cluster_.load(); }
  // After a failed append: refuses later logged writes and takes `written` back out of the store,
  // newest first, each under its key's write-order stripe.
  void roll_back(const std::vector<std::pair<FullKey, VersionedValue>>& written, bool refuse_writes);

  // Fields in their release order.
  std::optional<std::filesystem::path> db_path_;
  std::shared_ptr<CausalStorage> storage_;
  DistinctionContext context_;
  std::shared_ptr<Engine> engine_;
  Distinction storage_root_;
  std::shared_ptr<ViewManager> views_;
  std::shared_ptr<SubscriptionStore> subscriptions_;
  std::shared_ptr<HotTier> hot_;
  std::shared_ptr<WarmTier> warm_;
  std::shared_ptr<ColdTier> cold_;
  std::shared_ptr<DeepTier> deep_;
  std::shared_ptr<AuthManager> auth_;
  std::shared_ptr<LifecycleManager> lifecycle_;
  std::shared_ptr<VectorIndex> vector_index_;
  std::atomic<std::shared_ptr<ClusterNode>> cluster_;
  std::optional<runtime::ShutdownSender> shutdown_tx_;
  std::optional<runtime::ShutdownReceiver> shutdown_rx_;
  VessikConfig config_;

  // Persistence, present exactly when db_path_ is; the log holds the lock file.
  std::shared_ptr<persistence::WriteAheadLog> wal_;
  WriteOrder write_order_;
  // Set by the first failed append. Checked under the write-order stripe before the store step,
  // so a write that starts later can never build on one that is being rolled back.
  std::atomic<bool> writes_refused_{false};
};

}  // namespace vessik
