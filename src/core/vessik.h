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
#include <exception>
#include <filesystem>
#include <functional>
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
#include "core/batch_fold.h"
#include "core/config.h"
#include "core/write_order.h"
#include "graph_analytics/graph_analytics.h"
#include "lifecycle/lifecycle_manager.h"
#include "memory/cold_memory.h"
#include "memory/deep_memory.h"
#include "memory/hot_memory.h"
#include "memory/warm_memory.h"
#include "persistence/wal_writer.h"
#include "query/query.h"
#include "runtime/keyed_async_lock.h"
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

class Vessik : public std::enable_shared_from_this<Vessik> {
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
  // cancelling the caller does not stop the append. A value longer than kFoldOnCallerBytes is
  // folded on the blocking pool, before the store step.
  asio::awaitable<Result<VersionedValue>> put_value(std::string ns, std::string key, Json value);
  // put_value for a caller that must never wait (the Python bridge), with no coroutine and no hop
  // of its own: the store step and the log reservation run on the calling thread, the append on
  // the log's flusher, and the steps after it on the flusher's thread as soon as the entry is
  // durable (on a runtime worker when the append failed or when they would log events someone
  // listens to, since those may take the interpreter lock). `done` gets put_value's result (or the
  // fault it threw) exactly once, before this returns when no file work is needed. Returns false,
  // having done nothing and left `value` as it was, when the key's write-order stripe is busy (a
  // batch holding it) or when `value` is too big to fold on the caller's thread (its text longer
  // than kFoldOnCallerBytes): the caller then takes put_value. Like put_value's, the steps after the
  // append run even if the caller no longer waits.
  using PutDone = std::function<void(Result<VersionedValue>, std::exception_ptr)>;
  bool put_value_now(std::string ns, std::string key, Json& value, PutDone done);
  // The longest value text folded on the thread that asked for the put. The fold costs about a
  // SHA-256 per byte (some 150 ns): a longer value would hold the caller (the Python bridge holds
  // the interpreter lock) for longer than the thread hand-offs that folding it elsewhere costs, so
  // put_value_now declines it and put_value folds it on the blocking pool.
  static constexpr size_t kFoldOnCallerBytes = 1024;
  // put_value with JSON null: a local delete stores a null version, never a tombstone.
  asio::awaitable<Result<Unit>> delete_key(std::string ns, std::string key);
  // The values folded on the pool (a big batch) while the caller still adds items, then the store
  // step once they are folded, one log append (one sync), the hot-tier puts of the items the tier
  // keeps and one view refresh. `results`: whether the caller reads the stored versions
  // (put_batch) rather than only their count (put_batch_count); the trees of a batch without
  // results are freed as soon as they are folded (in a cluster they are kept for the broadcasts).
  std::shared_ptr<BatchFold> begin_batch(size_t capacity, bool results = true) const;
  // `batch` finished: every item added.
  asio::awaitable<Result<std::vector<VersionedValue>>> put_batch(std::shared_ptr<BatchFold> batch);
  asio::awaitable<Result<size_t>> put_batch_count(std::shared_ptr<BatchFold> batch);
  asio::awaitable<Result<std::vector<VersionedValue>>> put_batch(std::vector<BatchItem> items);
  // Store only: no log, no tier, no broadcast, no refresh.
  Result<std::vector<VersionedValue>> put_batch_in_ns(std::string ns, std::vector<std::pair<std::string, Json>> items);

  // The current version through the tiers. A hot entry answers only while its write identifier
  // is still the key's current one in the store, so writes that bypass the hot tier (store-only
  // batches, peers, merges, tombstones) never make this answer an old value.
  asio::awaitable<Result<VersionedValue>> lookup_tiered(std::string ns, std::string key);
  asio::awaitable<void> promote_to_hot(FullKey key, StoredVersionPtr record);

  // Reads answered by the store alone (src/core/store_ops.cc). The store holds every current
  // version, while a hot-tier entry can be older than the store's after a write that bypassed the
  // tier; each read takes one shard briefly and never waits on writers.
  // The version current at `at`, and the key's history. Both walk every version of the key, so
  // they run on the blocking pool: a long walk holds up no other call of the process (their `_now`
  // forms walk only short histories).
  asio::awaitable<Result<VersionedValue>> get_at(std::string ns, std::string key, Timestamp at);
  // True when the key's current version holds a value other than JSON null.
  bool contains(std::string_view ns, std::string_view key) const;
  asio::awaitable<Result<std::vector<HistoryEntry>>> history(std::string ns, std::string key);
  // The listings cost what they return (the store keeps its namespaces and each one's keys apart
  // from its shards); one longer than the store lists at once is made on the blocking pool. The
  // statistics read three counts and walk nothing.
  asio::awaitable<std::vector<std::string>> list_keys(std::string ns) const;
  asio::awaitable<std::vector<std::string>> list_namespaces() const;
  DatabaseStats stats() const;

  // ---- Reads answered at once (read_path.cc, store_ops.cc), for callers that must never wait:
  // each takes core locks only by try-lock and reads no file. It gives exactly the answer of the
  // form above, or none when a lock was busy (nothing was changed then), and emits its log events
  // with no core lock held. A miss's tier bookkeeping and promotion follow on the runtime.
  std::optional<Result<VersionedValue>> lookup_now(std::string_view ns, std::string_view key);
  std::optional<bool> contains_now(std::string_view ns, std::string_view key) const;
  std::optional<std::vector<std::string>> list_keys_now(std::string_view ns) const;
  std::optional<std::vector<std::string>> list_namespaces_now() const;
  std::optional<DatabaseStats> stats_now() const;
  // The walks, also none when the key's walk reaches more versions than the store walks at once.
  std::optional<Result<VersionedValue>> get_at_now(std::string_view ns, std::string_view key, const Timestamp& at);
  std::optional<Result<std::vector<HistoryEntry>>> history_now(std::string_view ns, std::string_view key);

  // Forwarders to the vector index.
  void index_insert(const FullKey& key, Vector vector) { vector_index_->insert(key, std::move(vector)); }
  void index_remove(std::string_view ns, std::string_view key) { vector_index_->remove(ns, key); }
  std::vector<VectorSearchResult> index_search(const Vector& query, const SearchOptions& options) const {
    return vector_index_->search(query, options);
  }

  // ---- Identities (identity_ops.cc). Records live in the store only, never in the log.
  asio::awaitable<AuthResult<MinedIdentity>> create_identity(IdentityUserData user_data);
  AuthResult<std::optional<Identity>> get_identity(std::string_view public_key) const;
  // The stored record's proof of work rechecked; false when no record is stored under the key.
  AuthResult<bool> verify_identity(std::string_view public_key) const;

  // ---- Vectors and content embedding (vector_ops.cc)
  // Each embed stores the embedding's description as the key's value through put_value and, once
  // that put succeeded, indexes the vector. The index is rebuilt at opening from the current
  // values that are descriptions; a delete (and the expiry cleanup) drops the key's vector.
  asio::awaitable<Result<VersionedValue>> embed(std::string ns, std::string key, Vector vector,
                                                std::optional<Json> metadata);
  // The same with the 128-component embedding synthesized from `content` (which is not stored).
  asio::awaitable<Result<VersionedValue>> put_similar_content(std::string ns, std::string key, Json content,
                                                              std::optional<Json> metadata);
  // Best first, at most top_k. With a namespace, only that namespace is scanned, so the namespace
  // (like the model filter) applies before the cut to top_k. Runs the scan on the blocking pool.
  asio::awaitable<std::vector<VectorSearchResult>> search_similar(std::optional<std::string> ns, Vector query,
                                                                  SearchOptions options);
  // The same scan on the calling thread, for callers already running on the blocking pool.
  std::vector<VectorSearchResult> search_similar_now(const std::optional<std::string>& ns, const Vector& query,
                                                     const SearchOptions& options) const;
  // The content's synthesized embedding searched with no model filter and threshold 0.
  asio::awaitable<std::vector<VectorSearchResult>> find_similar_content(std::optional<std::string> ns, Json content,
                                                                        uint64_t top_k);
  // The key's indexed vector (sharing its components), if it has one.
  std::optional<Vector> indexed_vector(std::string_view ns, std::string_view key) const;

  // ---- Expiry (expiry_ops.cc)
  // Expiry counts ticks of the store's key count (all namespaces), never wall time. An expiring
  // put writes a record {"namespace", "key", "expires_at"} under "{ns}:{key}" of "__ttl_index"
  // (':' and backslash escaped in the namespace, so two items never share a record) with the
  // store's own put: kept in memory only, not logged. Tick sums saturate at 2^64 - 1.
  asio::awaitable<Result<VersionedValue>> put_expiring(std::string ns, std::string key, Json value, uint64_t ttl);
  // put_similar_content, then put_expiring of the content itself: the content becomes the current
  // value and the description its previous version.
  asio::awaitable<Result<VersionedValue>> put_similar_expiring(std::string ns, std::string key, Json content,
                                                               uint64_t ttl, std::optional<Json> metadata);
  // Deletes every item whose record has expired (dropping its vector) and blanks the records of
  // the items it deleted and the malformed expired ones; returns the number deleted. An item is
  // deleted, and its record blanked, only while both are still the versions found expired.
  asio::awaitable<uint64_t> cleanup_expired();
  // Ticks left, from the value's __metadata.__ttl.expires_at_ticks or else from the key's record;
  // none when the key is missing or neither holds an expiry.
  asio::awaitable<std::optional<uint64_t>> get_ttl_remaining(std::string ns, std::string key);
  struct ExpiringItem {
    std::string ns;
    std::string key;
    uint64_t remaining;
  };
  // Records due within `within` ticks, in record-key order, expired ones with 0 remaining.
  std::vector<ExpiringItem> list_expiring_soon(uint64_t within) const;

  // ---- Causal links and graph analytics (graph_ops.cc). Key node ids are "namespace:key"; the
  // analyses run on the blocking pool and read the graph list by list, never under one lock.
  // put_value, then links from each parent key (same namespace) to the key; links live in memory.
  asio::awaitable<Result<Unit>> put_with_causal_links(std::string ns, std::string key, Json value,
                                                      std::vector<std::string> parent_keys);
  // False / none when either key has no current value or no key node.
  asio::awaitable<bool> are_connected(std::string ns, std::string key_a, std::string key_b);
  asio::awaitable<std::optional<std::vector<std::string>>> get_connection_path(std::string ns, std::string key_a,
                                                                               std::string key_b);
  asio::awaitable<std::vector<graph::HighlyConnectedEntry>> get_highly_connected(std::optional<std::string> ns,
                                                                                 uint64_t k);
  // InvalidData when n * steps exceeds graph::kMaxWalkSteps.
  asio::awaitable<Result<std::vector<graph::WalkCombination>>> random_walk_combinations(uint64_t n, uint64_t steps);
  // Pairs of keys whose own indexed vectors are similar and that share no ancestry; at most k.
  asio::awaitable<std::vector<graph::UnconnectedPair>> find_similar_unconnected_pairs(std::optional<std::string> ns,
                                                                                      uint64_t k, float threshold);

  // ---- Query engine and materialized views (query_ops.cc)
  // A query reads every current row of the namespace, so it runs on the blocking pool.
  asio::awaitable<QueryResult> query(std::string ns, Query query);
  // The views manager's create, then, with a directory, the definition once more through the
  // logged put so that it survives a reopen. When that put fails the create is taken back.
  asio::awaitable<Result<ViewInfo>> create_view(ViewDefinition definition);
  asio::awaitable<Result<ViewInfo>> refresh_view(std::string name);
  // The views manager's delete, then, with a directory, a logged null under the name. When that
  // put fails the view is restored.
  asio::awaitable<Result<Unit>> delete_view(std::string name);
  std::vector<ViewInfo> list_views() const;
  Result<QueryResult> query_view(std::string_view name) const;

  const std::optional<std::filesystem::path>& db_path() const { return db_path_; }
  const VessikConfig& config() const { return config_; }

  // ---- Cluster
  // Opens the database at `path` and starts a cluster node on it (start_cluster_node). A failed
  // start releases the node and the database.
  static asio::awaitable<Result<std::pair<std::shared_ptr<ClusterNode>, std::shared_ptr<Vessik>>>> start_clustered(
      std::string path, ClusterConfig config);
  // Makes a node on this database's store and engine, starts it (listener, join and snapshot when
  // the config names a peer, the node's loops) and attaches it: from then on every logged write is
  // sent to the node's peers, with the node's counter advanced in the write's vector clock.
  asio::awaitable<Result<std::shared_ptr<ClusterNode>>> start_cluster_node(ClusterConfig config);

  // A version a peer wrote (a replicated write, a join snapshot's, an anti-entropy update): stored
  // under the rule that picks a key's current version on every node, and with a directory logged
  // like a local write (the same group commit, refusal and rollback); answered once durable.
  asio::awaitable<Result<ReplicaOutcome>> take_replica(FullKey key, VersionedValue version);
  // Versions of one key a peer wrote (an anti-entropy frame's), taken in order under the key's
  // stripe and logged as one batch: one append and one sync for the lot. One outcome per version,
  // in order; a failed append rolls back every version it held and fails each of them. Every
  // outcome is held until the batch is durable, so a version already held is answered with itself
  // (HeldAnswer::kIncoming): what the batch holds is the frame, whatever the key's current value.
  // `content`: kFoldedHere when the caller set each version's distinction from its value already.
  asio::awaitable<std::vector<Result<ReplicaOutcome>>> take_replicas(FullKey key, std::vector<VersionedValue> versions,
                                                                     HeldAnswer held = HeldAnswer::kIncoming,
                                                                     ContentId content = ContentId::kFromPeer);

  // Whether logged writes are refused: an append failed, and until the database is reopened every
  // write, a local one or a peer's, fails with kWritesRefusedText (a peer's before anything is
  // stored). Set once, never cleared.
  bool writes_refused() const { return writes_refused_.load(); }
  static constexpr const char* kWritesRefusedText =
      "Writes are refused until the database is reopened: an earlier write could not be made durable";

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

  // Indexes every current value that is an embedding description (opening only).
  void rebuild_vector_index();

  // Puts into the hot tier what the store holds as the key's current version now (falling back
  // to what `fallback` gives when the key has none), read under the key's hot stripe lock, so
  // racing hot updates end on the newest version. The tier holds the store's record itself.
  std::optional<HotEviction> hot_put_current(const FullKey& key, quorl::FunctionRef<HotVersion()> fallback);
  static HotVersion hot_version_of(StoredVersionPtr record);
  // The tiers' steps of a miss that found the record `stored` (null: no current version): warm
  // and cold bookkeeping, then the promotion of the stored version; the second with the tiers held.
  asio::awaitable<void> settle_miss(FullKey key, StoredVersionPtr stored);
  // `now`: the time the warm tier records, read once per read.
  void settle_miss_held(const WarmMemory& warm, const ColdMemory& cold, const FullKey& key,
                        const StoredVersionPtr& stored, Timestamp now);
  // The hot put of the store's current version, its eviction handed to the warm tier (held shared).
  void promote_to_hot_held(const WarmMemory& warm, const FullKey& key, const StoredVersionPtr& record, Timestamp now);
  // A version found in the cold tier: the warm put, then the hot one (the warm tier held shared).
  void promote_to_warm_held(const WarmMemory& warm, const FullKey& key, const StoredVersionPtr& record, Timestamp now);
  // A read's tier steps done at once on the calling thread, sharing the record it read; false,
  // having done nothing, when earlier reads' steps are still pending or a tier is held exclusively.
  bool settle_now(const FullKey& key, const StoredVersionPtr& stored, bool missed);
  // What reads answered at once left to do (read_path.cc).
  struct ReadSettling;
  struct ReadSettlingItem;
  static std::shared_ptr<ReadSettling> make_read_settling();
  static asio::awaitable<void> settle_reads(std::weak_ptr<Vessik> db);
  // The tier steps of a batch of items under one set of shared holds; false, having done nothing,
  // when a tier's hold is not free at once.
  bool settle_batch_held(const ReadSettlingItem* items);
  StoredVersionPtr settling_version(const ReadSettlingItem& item) const;
  // Reads answered at once whose tier steps have not run yet (tests wait for 0).
  size_t reads_unsettled() const;
  void spawn_broadcasts(const std::vector<std::pair<FullKey, VersionedValue>>& broadcasts);
  std::shared_ptr<ClusterNode> cluster() const { return cluster_.load(); }
  // A cleanup pass's steps (expiry_ops.cc): the records expired at tick `now`, and the delete and
  // blanking of one of them; true when its item was deleted.
  struct ExpiredRecord;
  static std::vector<ExpiredRecord> collect_expired(const CausalStorage& storage, uint64_t now);
  asio::awaitable<bool> remove_expired(const ExpiredRecord& found);
  // A single put between its store step and its append (put_path.cc).
  struct PutStep;
  // put_value's store step and log reservation, under the key's write-order stripe; none, having
  // done nothing and left `value` as it was, when `try_only` and the stripe is busy. `identity`:
  // the value's identity when it was already folded (otherwise it is folded here).
  std::optional<Result<PutStep>> store_for_put(std::string ns, std::string key, Json& value, bool try_only,
                                               std::optional<quorl::ValueIdentity> identity = std::nullopt);
  // put_value's steps once its append is done: with `log_error`, the rollback; otherwise the
  // broadcast, the hot-tier put and the view-refresh request.
  Result<VersionedValue> finish_put(PutStep& step, std::optional<DatabaseError> log_error);
  // After a failed append: refuses later logged writes and takes `written` back out of the store,
  // newest first, each under its key's write-order stripe.
  void roll_back(const std::vector<std::pair<FullKey, VersionedValue>>& written, bool refuse_writes);
  // A batch's store step and log reservation under all its write-order stripes; the refusal, having
  // stored nothing, when logged writes are refused or an item's clock would pass the bound.
  struct BatchCommit;
  Result<Unit> commit_batch(BatchFold& batch, bool inline_batch, BatchCommit& out);
  // put_batch's steps after the batch is finished; the versions only with `results` (or empty).
  asio::awaitable<Result<std::vector<VersionedValue>>> store_batch(std::shared_ptr<BatchFold> batch, bool results);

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
  // Held by record key from an expiring put's value to its record, and by a cleanup pass from its
  // check of an expired record to the record's blanking, so a renewal never meets a pass midway.
  runtime::KeyedAsyncLock expiry_order_;
  // Held by view name from the views manager's step to the logged put of a create or delete, so
  // the log's last word on a name is the manager's.
  runtime::KeyedAsyncLock view_order_;
  // Set by the first failed append. Checked under the write-order stripe before the store step,
  // so a write that starts later can never build on one that is being rolled back.
  std::atomic<bool> writes_refused_{false};
  std::shared_ptr<ReadSettling> read_settling_ = make_read_settling();
};

}  // namespace vessik
