// VersionIndex: each key's versions in time order (a VersionChain), kept while they are exactly the
// versions the walk of the causal graph from the current one reaches, so that a read at a time is
// a binary search and a history a copy instead of a walk. With no two equal timestamps the walk's
// answers do not depend on the order it examines them in, so the set is all that matters. A key is
// held while each local write replaces the newest version (and is later than it), and a peer's
// version kept in history is a new node linked before the current one (it brings no ancestors of
// its own) at a time no other version has. Anything else (a replayed version on an unknown or older
// previous one, equal timestamps, a key rebuilt after a rollback into another shape) marks the key
// to be walked; a write id filed twice, which can join keys in the graph, sends every key to the
// walk. A key with one version has no entry at all.
// Locking: REQUIRES the key's cell held by the caller, exclusively to change an entry and at least
// shared to read one; entries sit in a sharded map whose shard locks are held only for the lookup.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "quorl/src/primitives/sharded_map.h"
#include "storage/stored_version.h"
#include "storage/version_chain.h"
#include "types/records.h"

namespace vessik {

class VersionIndex {
 public:
  // Disabled, every read walks (an engine that records must see the walk's query).
  explicit VersionIndex(bool enabled) : walk_all_(!enabled) {}

  enum class Shape { kChain, kWalk, kBusy };
  // The indexed versions (kChain), oldest first with the current version last: the chain, or the
  // current version alone when `chain` is null.
  struct View {
    Shape shape;
    const VersionChain* chain = nullptr;
    const StoredVersionPtr* current = nullptr;

    size_t size() const { return chain ? chain->size() : 1; }
    StoredVersionPtr at_or_before(const Timestamp& at) const;
    void append_to(StoredRecords& out) const;
  };
  // The indexed versions of a key whose current version is `current` (which the view points to).
  // kBusy only with kWait false, when the entry's shard is held by a writer.
  template <bool kWait>
  View find(const FullKey& key, const StoredVersionPtr& current) const;

  // `record` became the key's current version, replacing `before` (null when it had none).
  // `plain_id`: its write id cannot name a key node of the graph (it holds no colon).
  void note_current(const FullKey& key, const StoredVersionPtr& before, const StoredVersionPtr& record, bool plain_id);
  // `kept`, a version new to the graph and linked before the key's current version `current`
  // alone, with a write id that holds no colon, was filed in history: placed by its time.
  void note_kept(const FullKey& key, const StoredVersionPtr& current, const StoredVersionPtr& kept);
  // The key has no current version any more.
  void forget(const FullKey& key);
  // The key's entry from a walk's findings: `examined` every version the walk from `current`
  // reached, in its order, `complete` false when it passed over an id with no version.
  void rebuild(const FullKey& key, const StoredVersion& current, std::vector<StoredVersionPtr> examined, bool complete);
  // A write id was filed over another version's: from now on every key walks.
  void note_shared_id() { walk_all_.store(true, std::memory_order_relaxed); }
  bool enabled() const { return !walk_all_.load(std::memory_order_relaxed); }

 private:
  struct Chain {
    VersionChain versions;  // empty when the key walks
    bool walk() const { return versions.empty(); }
  };
  void set_walk(const FullKey& key);
  // Indexes a key that had no entry by its two versions, `older` first.
  void start_chain(const FullKey& key, StoredVersionPtr older, StoredVersionPtr newer);
  // The key's entry; null when it has none. REQUIRES: the key's cell held.
  Chain* entry(const FullKey& key) const;

  quorl::ShardedMap<FullKey, std::unique_ptr<Chain>, FullKeyHash, std::equal_to<FullKey>> chains_;
  std::atomic<bool> walk_all_;
};

}  // namespace vessik
