// CausalStorage: the versioned store. Every write becomes a new version linked in the causal graph
// to the version it replaced; nothing is overwritten or pruned (a tombstone only removes a key's
// current entry). Equal contents share one stored value.
// Versions are held as shared immutable records (stored_version.h) and handed out as VersionedValue.
// Reads at a time and histories take a key's versions from its time-ordered index where it holds
// them (version_index.h: local writes, and peers' versions however late they arrive), and walk the
// graph where it does not; both give the same answers.
// Locking: every map locks shard by shard. Writes of one key are serialized by that key's cell,
// held exclusively from the clock read to the replacement of the current entry; walks over a key's
// history hold its cell shared. Order is always key cell, then graph/map shards; no shard lock is
// held across a graph walk, a fold or another key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "causal_graph/causal_graph.h"
#include "quorl/src/engine/engine.h"
#include "quorl/src/primitives/sharded_map.h"
#include "storage/key_table.h"
#include "storage/stored_version.h"
#include "storage/version_index.h"
#include "types/database_error.h"
#include "types/records.h"
#include "types/thread_annotations.h"

namespace vessik {

// Result of applying a peer's write. `version` is the stored version for kApplied and the key's
// current version otherwise (for a key removed by a tombstone: the delete, as a null version with
// distinction "tombstone" and the tombstone's clock and time). `incoming_clock` is set for kConflict.
struct RemoteWriteOutcome {
  enum class Kind { kApplied, kRejected, kIgnored, kConflict };
  Kind kind;
  VersionedValue version;
  VectorClock incoming_clock;
};

// Result of taking a peer's version with apply_replica_version. `version` is the version as stored
// for kApplied and kKept, and the key's current version (or its delete) otherwise; for kIgnored
// under HeldAnswer::kIncoming, the version as received (the write held under its id). `superseded_by`
// (kKept) is the current version it lost to; `concurrent` says the two clocks were concurrent (or
// equal under different write ids), which is what needed the rule.
struct ReplicaOutcome {
  enum class Kind { kApplied, kKept, kRejected, kIgnored };
  Kind kind;
  VersionedValue version;
  std::optional<std::string> superseded_by;
  bool concurrent = false;
};

// What apply_replica_version answers for a version the store already holds: the key's current
// version, its value read back from the stored text (kCurrent), or the incoming version itself, the
// same write (kIncoming). A caller that takes many versions of a key at once and reads no answer of
// kIgnored says kIncoming: each held version would otherwise cost a copy of the current value, and
// keeping every answer until the batch is durable would hold one such copy per version.
enum class HeldAnswer { kCurrent, kIncoming };

// Where a peer's version's distinction comes from when apply_replica_version takes it: folded by
// the store from the value (kFromPeer: the peer's own is not trusted), or folded from the value by
// the caller already (kFoldedHere), who took the long fold of a large value off the store step.
enum class ContentId { kFromPeer, kFoldedHere };

// Which of two versions of one key is current, the same on every node because it reads nothing but
// the two versions: the later timestamp, and of equal timestamps the write id that sorts last
// (bytes). Local writes are stamped later than the version they replace, so a write that causally
// follows another also wins over it.
bool version_wins(const Timestamp& a_time, std::string_view a_write_id, const Timestamp& b_time,
                  std::string_view b_write_id);

// A peer's version stamped this far ahead of the local clock is refused: taking it would drag the
// local clock (and every later local write) that far into the future.
inline constexpr std::chrono::seconds kMaxReplicaClockLead{300};

// A counter of a peer's clock at or above this is refused (with the version or tombstone that
// carries it): a node adds one to its own counter at each write, so an honest counter never comes
// near it, and a local write over such a clock could not advance it (counters never wrap; they stop
// at the top of their range).
inline constexpr uint64_t kMaxPeerClockCounter = uint64_t{1} << 62;
// Why a peer's clock is refused ("carries ..."), or none.
std::optional<std::string> peer_clock_refusal(const VectorClock& clock);

using FullKeyMap = std::unordered_map<FullKey, VersionedValue, FullKeyHash>;
using FullKeyHistoryMap = std::unordered_map<FullKey, std::vector<VersionedValue>, FullKeyHash>;

struct Snapshot {
  FullKeyMap current;
  FullKeyHistoryMap history;  // each list oldest first
};

// A write id with a colon may also name a key node ("ns:key"), which causal links join to others
// in the same graph. No write id this system makes holds one, and none taken from a peer may
// (apply_replica_version refuses it); a log an earlier build wrote may still hold one.
inline bool may_name_key_node(std::string_view id) { return id.find(':') != std::string_view::npos; }

// The node id under which this node counts its own merges and tombstones in a clock.
inline constexpr const char* kLocalNode = "local";

class CausalStorage {
 public:
  explicit CausalStorage(std::shared_ptr<quorl::Engine> engine);
  CausalStorage(const CausalStorage&) = delete;
  CausalStorage& operator=(const CausalStorage&) = delete;

  // Local writes: the key's current version as previous; an empty clock, or with `clock_node` (the
  // writing cluster node's name) the current version's clock with that node's counter advanced, so
  // peers see the write as causally later than what they hold. A write that would add the entry past
  // kMaxClockEntries (clock_bound.h) is refused (InvalidData naming the key and the bound), nothing
  // stored; a batch stops there, keeping what it stored before.
  Result<VersionedValue> storage_put(std::string_view ns, std::string_view key, Json value,
                                     const std::string* clock_node = nullptr);
  // The same for a value already identified (identify_value of `value`): the store step neither
  // folds nor writes its text again.
  Result<VersionedValue> storage_put_identified(std::string_view ns, std::string_view key, Json value,
                                                const quorl::ValueIdentity& identity,
                                                const std::string* clock_node = nullptr);
  // Items in order; stops at the first failure, keeping what was stored before it.
  Result<std::vector<VersionedValue>> storage_put_batch(std::vector<std::pair<FullKey, Json>> items,
                                                        const std::string* clock_node = nullptr);
  // The same with each value's distinction id already folded (`folded[i]` is fold_value of item
  // i's value), so the store step under the key locks does no hashing.
  Result<std::vector<VersionedValue>> storage_put_batch_folded(std::vector<std::pair<FullKey, Json>> items,
                                                               std::vector<std::string> folded,
                                                               const std::string* clock_node = nullptr);
  // Runs piece(i) for every i below n, on as many threads as it likes, and returns when all ran.
  using SpreadPieces = quorl::FunctionRef<void(size_t n, quorl::FunctionRef<void(size_t)> piece)>;
  // One folded item of a batch: its value's distinction (a digest), the canonical text it was
  // folded from, and the tree only when that text would not read back (the value is then kept as
  // a tree; null otherwise).
  struct FoldedItem {
    const FullKey* key;
    const VersionId* distinction;
    std::string_view text;
    JsonPtr pinned;
  };
  // storage_put_batch_folded with the items of different keys committed side by side through
  // `spread`, giving each item's stored record. The clock is read for every item, in item order,
  // before the first commit, so the versions, their timestamps (increasing in item order) and each
  // key's chain are those of the one-by-one commit while the caller keeps other writers off the
  // batch's keys (the write-order stripes do). A write that does not take the stripes and lands on
  // one of the keys in between only moves that item's clock reading later, so a key's chain stays
  // in time order.
  // An item whose clock would name more nodes than a clock may (clock_bound.h) refuses the batch: the
  // items stored beside it are rolled back (storage_rollback) and the first such item's refusal is
  // returned.
  Result<std::vector<StoredVersionPtr>> storage_put_batch_spread(std::span<const FoldedItem> items,
                                                                 const std::string* clock_node, SpreadPieces spread);
  // The distinction id a put of `value` stores it under. Takes no lock: callers fold ahead of the
  // store step, on as many threads as they like.
  std::string fold_value(const Json& value) const;
  quorl::ValueIdentity identify_value(const Json& value) const;
  // Restores a version exactly as given (log replay); nothing is recomputed or checked.
  void insert_version(std::string_view ns, std::string_view key, VersionedValue version);
  // Undoes a local write whose log append failed, so that no reader sees it and no version
  // builds on it: the key's current version goes back to its last version that was not rolled
  // back (or the key goes away when it has none), versions written on top of it are relinked to
  // that version, and it leaves `versions` and the graph. Versions kept in history against it
  // alone are judged again by version_wins against the key's current version, as if they arrived
  // now: kept before it, or current (the key's only one, when it has none left). Any order of
  // rollbacks of one key's writes ends with the same versions in its history.
  void storage_rollback(const FullKey& key, const VersionedValue& failed);

  // Reads. KeyNotFound when the key has no current version.
  Result<VersionedValue> storage_get(std::string_view ns, std::string_view key) const;
  // The key's current version unless its write id is `known`; none then, and none when the key has
  // no current version. Parses a value only when a newer write replaced the known one.
  std::optional<VersionedValue> storage_current_unless(const FullKey& key, std::string_view known) const;
  // The newest version reachable from the current one at or before `at`; NoValueAtTimestamp
  // (with `at` in whole seconds, floored) when none is.
  Result<VersionedValue> storage_version_at(std::string_view ns, std::string_view key, const Timestamp& at);
  // Every version reachable from the current one, oldest first (stable on equal timestamps).
  Result<std::vector<VersionedValue>> storage_versions(std::string_view ns, std::string_view key);
  Result<std::vector<HistoryEntry>> storage_history(std::string_view ns, std::string_view key);
  // The write ids of the versions storage_versions lists, without reading a value; none when the
  // key has no current version.
  std::vector<std::string> storage_version_ids(const FullKey& key);
  // The records storage_versions converts, shared as they are (a pointer each), in its order; none
  // when the key has no current version. A reader that needs a few versions of a long history
  // converts only those.
  StoredRecords storage_records(const FullKey& key);

  std::vector<std::string> storage_list_keys(std::string_view ns) const;
  std::vector<std::string> storage_list_namespaces() const;
  // Reached from tests and benchmarks only; the system's scans visit (storage_visit_namespace*).
  std::vector<std::pair<std::string, VersionedValue>> storage_scan_namespace(std::string_view ns) const;
  // fn(key, version) for every current version, one shard at a time: taken under the shard's read
  // lock, converted and passed to fn after it is released. fn must not call back into this store.
  template <class F>
  void for_each_current(F&& fn) const {
    for (size_t shard = 0; shard < current_state_.shard_count(); ++shard) {
      std::vector<std::pair<FullKey, StoredVersionPtr>> rows;
      current_state_.for_each_in_shard(shard,
                                       [&](std::string_view ns, std::string_view key, const StoredVersionPtr& v) {
                                         rows.emplace_back(FullKey{std::string(ns), std::string(key)}, v);
                                       });
      for (const auto& [key, record] : rows) fn(key, to_versioned(*record));
    }
  }

  // visit(key, version) for each current version of `ns`, in the scan's order: shard by shard, and
  // within a shard in the order of its table. A shard's versions are taken under its read lock and
  // visited after it is released, so `visit` holds up no writer; it must not call into this store.
  // The walk reads the namespace's own keys, not the whole store.
  void storage_visit_namespace(std::string_view ns,
                               quorl::FunctionRef<void(const std::string&, const VersionedValue&)> visit) const;
  // The same walk split by shard: the namespace's keys are taken once (storage_namespace_keys), then
  // visiting shards 0 .. storage_shard_count() - 1 in order visits what storage_visit_namespace
  // visits, in its order; different shards may be visited at once.
  using NamespaceKeys = KeyTable::NamespaceKeys;
  // `split`: the caller visits the shards on several threads, for which a walk of every shard wins
  // at a smaller namespace.
  NamespaceKeys storage_namespace_keys(std::string_view ns, bool split = false) const {
    return current_state_.keys_of(ns, split);
  }
  size_t storage_shard_count() const { return current_state_.shard_count(); }
  void storage_visit_namespace_shard(const NamespaceKeys& keys, size_t shard,
                                     quorl::FunctionRef<void(const std::string&, const VersionedValue&)> visit) const;
  // The same walk handing over the stored records themselves, unconverted, for a reader that
  // parses only what it needs (a query). The record may be kept past the visit.
  void storage_visit_namespace_records(
      const NamespaceKeys& keys, size_t shard,
      quorl::FunctionRef<void(const std::string&, const StoredVersionPtr&)> visit) const;
  // The entries of the key table that the walks of one namespace have read, in all (for the tests
  // and benchmarks that pin what a scan costs).
  uint64_t storage_entries_read() const { return current_state_.entries_read(); }
  uint64_t storage_key_count() const { return current_state_.size(); }
  // The number of namespaces that hold a key (the length of storage_list_namespaces), and of the
  // keys of one namespace (of storage_list_keys); each read without a walk.
  uint64_t storage_namespace_count() const { return current_state_.namespace_count(); }
  uint64_t storage_namespace_size(std::string_view ns) const { return current_state_.size_in(ns); }
  uint64_t causal_node_count() const { return causal_graph_.causal_node_count(); }

  // Reads that never wait: the answers of the forms above when every lock they need is free at
  // once; none, with nothing read or changed, as soon as one is held exclusively.
  std::optional<Result<VersionedValue>> try_storage_get(std::string_view ns, std::string_view key) const;
  // The key's current record itself (null when it has none), unconverted, for a reader that keeps
  // or compares it before it reads the value; the try_ form is none when the key's shard is held.
  StoredVersionPtr current_record(const FullKey& key) const;
  std::optional<StoredVersionPtr> try_current_record(const FullKey& key) const { return current_state_.try_get(key); }
  // The listings, also none when the answer would hold more than kListedNow names.
  std::optional<std::vector<std::string>> try_storage_list_keys(std::string_view ns) const;
  std::optional<std::vector<std::string>> try_storage_list_namespaces() const;
  // The bound of those listings, which run on the caller's thread (from Python, with the
  // interpreter lock held): copying and sorting a name costs a fraction of a microsecond, so up to
  // this many a listing stays within the pool's round trip or a few times it; a longer one is
  // better made on the pool, leaving the caller free.
  static constexpr size_t kListedNow = 1024;
  std::optional<uint64_t> try_storage_key_count() const { return current_state_.try_size(); }
  // The time-ordered reads too: from a key's indexed chain at any length (a history of at most
  // kHistoryAtOnce versions), from a walk only over a key whose walk reaches at most
  // kVersionsWalkedNow versions (none beyond, as for a busy lock), and none on an engine that
  // records actions.
  std::optional<Result<VersionedValue>> try_storage_version_at(std::string_view ns, std::string_view key,
                                                               const Timestamp& at);
  std::optional<Result<std::vector<HistoryEntry>>> try_storage_history(std::string_view ns, std::string_view key);
  // The bound of those walks. They run on the caller's thread, which holds the event loop (and,
  // from Python, the interpreter lock) for as long as they take: each version reached costs a shard
  // try-lock and a lookup, and a history parses every value it returns. Up to 64 versions of
  // small values that is tens to a hundred-odd microseconds, still below the pool's round trip for
  // a lone call; past it the cost keeps growing with the history while the round trip does not,
  // and on the pool a long walk leaves the loop free to serve other calls.
  static constexpr size_t kVersionsWalkedNow = 64;
  // A read from the index costs a binary search; a history from it a copy of the records, then one
  // parse per value, which stays within a few milliseconds up to this many versions. Past it the
  // copy leaves the loop and the round trip to the pool is a small part of the cost.
  static constexpr size_t kHistoryAtOnce = 4096;
  std::optional<uint64_t> try_causal_node_count() const { return causal_graph_.try_causal_node_count(); }

  // Peers' writes judged by vector clocks alone, and merges stamped with this node's clock
  // (clock_verdicts.cc). Reached from tests only: the cluster takes a peer's version with
  // apply_replica_version below.
  Result<RemoteWriteOutcome> apply_remote_write(std::string_view ns, std::string_view key, Json value,
                                                VectorClock incoming_clock);
  // Merges against the key's current version as found under its write exclusion (the reported one
  // when the key has none any more), so a write that landed since the conflict stays on the chain.
  // A key deleted since then stays deleted unless the incoming clock is causally later than its
  // tombstone: nothing is stored and the delete is returned (distinction "tombstone"). A merged clock
  // past the bound (clock_bound.h) is refused, nothing stored.
  Result<VersionedValue> merge_concurrent_write(std::string_view ns, std::string_view key,
                                                const VersionedValue& reported_current, Json incoming_value,
                                                VectorClock incoming_clock);
  // The cluster's way. A peer's version, kept as it was written (value, timestamp, write id and clock; the distinction
  // is computed here): current when version_wins says so over the key's current version, else kept
  // in the key's history (linked before the current version), so the key's history holds every
  // version any node took, whatever the order they arrived in. A version the store already holds
  // is ignored. A key deleted by a tombstone comes back only with a clock causally later than the
  // tombstone's (rejected otherwise). Refused (InvalidData, nothing stored): a version stamped too
  // far ahead, one whose clock peer_clock_refusal refuses, one whose write id has the form this
  // system makes from a value and a time but names another value or time, and one whose id is
  // held here for another version: an id names one write, so a peer cannot use an honest write's
  // id to keep that write off this node; and one whose write id holds a colon (may_name_key_node),
  // before its value is read or folded.
  // InvalidData refusals are a peer's fault; the cluster warns of them.
  Result<ReplicaOutcome> apply_replica_version(const FullKey& key, VersionedValue incoming);
  // The same, a version held already answered as `held` says, its distinction from `content`.
  Result<ReplicaOutcome> apply_replica_version(const FullKey& key, VersionedValue incoming, HeldAnswer held,
                                               ContentId content = ContentId::kFromPeer);
  // The distinction of `version` when the store holds that very write already (its id, time and
  // content; `text` is its value's canonical text), so a copy of it needs no fold; none otherwise.
  std::optional<std::string> held_distinction(const VersionedValue& version, std::string_view text) const;
  // Log replay of a version that lost to `superseded_by`: kept in history, never current, while
  // the store holds that version. One the log does not hold (its append failed after this one's
  // succeeded) is judged against the key's current version instead, as the rollback of that
  // append judged it: kept before it, or current when it wins (or the key has none). True when it
  // became current.
  bool insert_superseded_version(std::string_view ns, std::string_view key, VersionedValue version,
                                 const std::string& superseded_by);
  // Removes the key's current version under a tombstone whose clock is `clock` merged with that
  // version's, with this node's merge counter advanced; refused, nothing changed, when that clock
  // would name more nodes than a clock may (clock_bound.h).
  Result<Tombstone> create_tombstone(std::string_view ns, std::string_view key, VectorClock clock,
                                     std::string deleted_by);
  bool has_tombstone(std::string_view ns, std::string_view key) const;
  std::optional<Tombstone> get_tombstone(std::string_view ns, std::string_view key) const;
  void insert_tombstone(Tombstone tombstone);
  std::vector<Tombstone> list_tombstones() const;
  static std::unordered_map<FullKey, VectorClock, FullKeyHash> collect_tombstone_clocks(
      std::vector<Tombstone> tombstones);

  // Whole-store copies, reached from tests only: a joining node takes a peer's store as snapshot
  // frames whose versions go through apply_replica_version. Not atomic: current map first, then
  // each key's history under that key's shared hold.
  Snapshot export_snapshot();
  // A new store on `engine`. Values enter the value store only under their recomputed distinction.
  static std::shared_ptr<CausalStorage> storage_from_snapshot(std::shared_ptr<quorl::Engine> engine, FullKeyMap current,
                                                              FullKeyHistoryMap history);

  CausalGraph& causal_graph() { return causal_graph_; }
  const CausalGraph& causal_graph() const { return causal_graph_; }
  const std::shared_ptr<quorl::Engine>& engine() const { return engine_; }

 private:
  friend class CausalStorageTestPeer;

  // Serializes the writes of one key. Keys share a fixed set of cells by hash, so a key costs no
  // lock of its own; no operation holds two cells at once, so sharing cannot deadlock.
  struct alignas(64) KeyCell {
    SharedMutex mu;
  };
  static constexpr size_t kKeyCells = 1024;

  KeyCell* cell_for(const FullKey& key) const;

  // Files `record` in `versions` and makes it the key's current version; keeps the index.
  // REQUIRES: the key's cell held exclusively.
  void publish_locked(const FullKey& key, StoredVersionPtr record, bool plain_id) REQUIRES(cell_for(key)->mu);
  // Files a version that does not become current (a tombstone's).
  void file_version(StoredVersionPtr record);
  // The key's index entry from a walk of its versions. REQUIRES: the key's cell held exclusively.
  void reindex_locked(const FullKey& key) REQUIRES(cell_for(key)->mu);
  // Steps of a write that follow the choice of value; the caller holds the key's cell exclusively.
  // `text`: the value's canonical text when the caller has it (empty: written here if needed).
  VersionedValue commit_locked(const FullKey& key, const Timestamp& now, std::string write_id,
                               std::string distinction_id, JsonPtr value, std::optional<std::string> previous,
                               VectorClock clock, StoredVersionPtr previous_record = nullptr,
                               std::string_view text = {}) REQUIRES(cell_for(key)->mu);
  // A local write whose clock would name more nodes than a clock may (clock_bound.h) is refused with
  // nothing stored.
  Result<VersionedValue> put_locked(const FullKey& key, Json value, const std::string* clock_node)
      REQUIRES(cell_for(key)->mu);
  // A version that is not current: in `versions` and the graph, linked before `later`; placed in
  // the key's index without a walk when it is new to the graph and `later` is the current version.
  void keep_in_history_locked(const FullKey& key, const VersionedValue& version, const std::string& later)
      REQUIRES(cell_for(key)->mu);
  // Files a version that is not current as a record of its own, linked to no previous
  // version (the caller links it in the graph first, so a reader who finds it finds its links).
  StoredVersionPtr file_kept(const VersionedValue& version);
  // A filed version that nothing links into the key's history, judged by version_wins against its
  // current version: linked before it, or made current after it (the key's only version when it has
  // none, unless a tombstone the version does not causally follow deleted it). True when current.
  // The caller reindexes the key.
  bool rejudge_locked(const FullKey& key, const StoredVersionPtr& kept) REQUIRES(cell_for(key)->mu);
  // rejudge_locked for each of `kept` (write ids of the key's kept versions) that nothing links any
  // more, oldest first.
  void rejudge_kept_locked(const FullKey& key, const std::vector<std::string>& kept) REQUIRES(cell_for(key)->mu);
  // `earlier`: a clock reading taken before the key's cell was held, used unless the key's current
  // version is not older (the clock is then read again here, as it is when none is given).
  Result<VersionedValue> put_folded_locked(const FullKey& key, Json value, std::string distinction_id,
                                           std::string_view text, const std::string* clock_node,
                                           std::optional<Timestamp> earlier = std::nullopt) REQUIRES(cell_for(key)->mu);
  // One item of a folded batch, at the clock reading `earlier` (as put_folded_locked takes it); null,
  // with nothing stored and the clock's width in `refused_width`, when the clock would pass the bound.
  StoredVersionPtr put_item_locked(const FullKey& key, const FoldedItem& item, const std::string* clock_node,
                                   Timestamp earlier, size_t& refused_width) REQUIRES(cell_for(key)->mu);
  // The shared value held for `distinction`, storing `value` there when there is none yet (from
  // `text`, its canonical text, when given).
  StoredValuePtr intern_value(const VersionId& distinction, const JsonPtr& value, std::string_view text = {});
  // The value a version of `distinction` holding `value` keeps: the shared one when it has the same
  // content, else its own (a replayed or copied version may hold other content under its id).
  StoredValuePtr value_for(const VersionId& distinction, const JsonPtr& value);
  std::optional<VersionedValue> current_version(const FullKey& key) const;
  // The listings, waiting for their locks or (kWait false) only trying them.
  template <bool kWait>
  std::optional<std::vector<std::string>> list_keys_of(std::string_view ns) const;
  template <bool kWait>
  std::optional<std::vector<std::string>> list_namespaces_of() const;

  // The ancestor walk from `start` (walk_versions_of): examine(version) for each id found in
  // `versions`, the start first, then its ancestors farthest first; one `ancestors` query in all.
  // The caller holds the key's cell shared.
  using Examine = std::function<void(const StoredVersionPtr&)>;
  // Runs the walk from the key's current version under its shared hold.
  Result<Unit> walk_key(const FullKey& key, const Examine& examine);
  // Takes the key's versions, oldest first, when the index holds them; false gives up the read as a
  // busy lock does.
  using OnChain = quorl::FunctionRef<bool(const VersionIndex::View&)>;
  // The walks behind both; with kWait false they only try every lock and stop past
  // kVersionsWalkedNow versions: false (none) then, and what was examined must be dropped.
  template <bool kWait>
  bool walk_versions_of(const VersionId& start, const Examine& examine);
  // With `on_chain`, a key the index holds as a chain is handed to it instead of walked.
  template <bool kWait>
  std::optional<Result<Unit>> walk_key_of(const FullKey& key, const Examine& examine,
                                          const OnChain* on_chain = nullptr);
  // Every version the walk reaches, oldest first (stable on equal timestamps).
  template <bool kWait>
  std::optional<Result<StoredRecords>> records_of(std::string_view ns, std::string_view key);
  template <bool kWait>
  std::optional<Result<VersionedValue>> version_at_of(std::string_view ns, std::string_view key, const Timestamp& at);
  // records_of, each record converted (to a VersionedValue, to a HistoryEntry).
  template <bool kWait, class T>
  std::optional<Result<std::vector<T>>> records_as(std::string_view ns, std::string_view key,
                                                   T (*convert)(const StoredVersion&));

  CausalGraph causal_graph_;
  std::shared_ptr<quorl::Engine> engine_;
  VersionIndex index_;
  KeyTable current_state_;
  SharedById<StoredVersion> versions_;
  SharedById<StoredValue> value_store_;
  // The value of every tombstone version: null under the distinction "tombstone".
  StoredValuePtr tombstone_value_;
  quorl::ShardedMap<FullKey, Tombstone, FullKeyHash, std::equal_to<FullKey>> tombstones_;
  std::unique_ptr<KeyCell[]> key_cells_;
  // Rolled-back write identifiers and the version each one had replaced (none for a first write).
  quorl::ShardedMap<std::string, std::optional<std::string>> rolled_back_;
};

}  // namespace vessik
