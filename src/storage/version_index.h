// VersionIndex: each key's versions in time order, kept where its history is a plain chain, so that
// a read at a time is a binary search and a history a copy instead of a walk of the causal graph.
// A key is a chain while each version's only graph parent is the version it replaced and the
// timestamps strictly increase; then the walk examines exactly the chain, and with no two equal
// timestamps its answers do not depend on the order it examines them in. Anything else (a replayed
// version on an unknown or older previous one, equal or backward timestamps, a key rebuilt after a
// rollback into another shape) marks the key to be walked; a write id filed twice, which can join
// keys in the graph, sends every key to the walk. A key with one version has no entry at all.
// Locking: REQUIRES the key's cell held by the caller, exclusively to change an entry and at least
// shared to read one; entries sit in a sharded map whose shard locks are held only for the lookup.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "quorl/src/primitives/sharded_map.h"
#include "storage/stored_version.h"
#include "types/records.h"

namespace vessik {

class VersionIndex {
 public:
  // Disabled, every read walks (an engine that records must see the walk's query).
  explicit VersionIndex(bool enabled) : walk_all_(!enabled) {}

  enum class Shape { kChain, kWalk, kBusy };
  struct View {
    Shape shape;
    std::span<const StoredVersionPtr> versions;  // oldest first; the current version last
  };
  // The indexed versions of a key whose current version is `current` (which the view may point
  // into). kBusy only with kWait false, when the entry's shard is held by a writer.
  template <bool kWait>
  View find(const FullKey& key, const StoredVersionPtr& current) const;

  // `record` became the key's current version, replacing `before` (null when it had none).
  // `plain_id`: its write id cannot name a key node of the graph (it holds no colon).
  void note_current(const FullKey& key, const StoredVersionPtr& before, const StoredVersionPtr& record, bool plain_id);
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
    std::vector<StoredVersionPtr> versions;  // empty when the key walks
    bool walk() const { return versions.empty(); }
  };
  void set_walk(const FullKey& key);

  quorl::ShardedMap<FullKey, std::unique_ptr<Chain>, FullKeyHash, std::equal_to<FullKey>> chains_;
  std::atomic<bool> walk_all_;
};

}  // namespace vessik
