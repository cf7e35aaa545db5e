// CausalGraph: directed graph of text node ids (write identifiers of versions, and "ns:key" ids of
// caller-linked keys), an edge from each parent to each child. Nothing is removed except the node of
// a write rolled back after its log append failed; duplicate edges, self-edges and cycles are kept
// as given, and every walk terminates on them.
// Ids are held as VersionId (binary for the write identifiers the store makes) and handed out as
// the text they came in as. Each id is held once: the nodes sit in shards by id hash, in the order
// they came, and an adjacency list holds 32-bit places of nodes (shard and slot), the one entry of
// a list in the node itself and longer lists aside, so a chain of versions costs no allocation
// per edge.
// Locking: each shard has its own lock and no operation holds two shard locks at once; the
// running state's lock is taken only to advance it and never while a shard lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "actions/actions.h"
#include "actions/roots.h"
#include "quorl/src/engine/engine.h"
#include "quorl/src/primitives/sharded_map.h"
#include "types/thread_annotations.h"
#include "types/version_id.h"

namespace vessik {

class CausalGraph {
 public:
  // Root and running state start at the context's LINEAGE root; the engine is shared.
  explicit CausalGraph(const DistinctionContext& context);
  CausalGraph(const CausalGraph&) = delete;
  CausalGraph& operator=(const CausalGraph&) = delete;

  // Records AddNode {id, []} and then inserts id (also when it exists already).
  void add_node(const std::string& id);
  // Inserts both ends and appends to both adjacency lists; records nothing, checks nothing.
  void add_edge(const std::string& parent, const std::string& child);
  // The same for ids already held as VersionId (a batch's own write ids): nothing is parsed.
  void add_node(const VersionId& id);
  void add_edge(const VersionId& parent, const VersionId& child);
  void add_node_with_parents(const std::string& id, const std::vector<std::string>& parents);
  // Takes `id` and every edge that touches it out of the graph (a write that never became durable
  // is rolled back); records nothing.
  void remove_node(const std::string& id);

  // Every transitive parent (child) once, breadth-first, nearest first; the start only when a
  // cycle leads back to it. An unknown id gives an empty list and records nothing.
  std::vector<std::string> ancestors(const std::string& id);
  std::vector<std::string> descendants(const std::string& id);
  // The ids ancestors(id) lists, in its order, when every shard the walk reads can be had at once
  // and there are at most `limit` of them. None when a shard was held by a writer, the walk went
  // past `limit`, or the engine records actions (recording advances the running state under its
  // lock); nothing waited and nothing was recorded then.
  std::optional<std::vector<VersionId>> try_ancestor_ids(const VersionId& id, size_t limit) const;

  // The nodes every walk so far has read, in all: how tests and benchmarks tell what a caller's
  // walks cost without timing them.
  uint64_t nodes_walked() const { return nodes_walked_.load(std::memory_order_relaxed); }

  bool contains(const std::string& id) const;
  std::vector<std::string> all_nodes() const;
  uint64_t causal_node_count() const;
  // The count when no shard of the node set is held exclusively; none at once otherwise.
  std::optional<uint64_t> try_causal_node_count() const;
  // A copy of the adjacency list, in the order the edges were added (empty when absent).
  std::vector<std::string> parents_of(const std::string& id) const;
  std::vector<std::string> children_of(const std::string& id) const;
  // fn(const VersionId&) for every node of one shard of the node set, under that shard's read
  // lock: fn must not call back into the graph. The shards in index order list the nodes in the
  // order all_nodes does, so a scan may be split by shard and joined in that order.
  size_t node_shard_count() const { return kShards; }
  template <class F>
  void for_each_node_in_shard(size_t shard, F&& fn) const {
    const Shard& s = shards_[shard];
    ReaderLock lock(s.mu);
    for (const Node& node : s.nodes) {
      if (!node.id.is_absent()) fn(node.id);
    }
  }

  // A node's place: its shard in the top bits and its slot in the shard's node list below, fixed
  // for the node's life (a removed node's slot is not reused). Analyses that read much of the graph
  // number its nodes by place, without hashing ids.
  using Place = uint32_t;
  static constexpr Place kNoPlace = UINT32_MAX;  // no node has it
  static size_t shard_of(Place place) { return place >> kSlotBits; }
  static uint32_t slot_of(Place place) { return place & kSlotMask; }
  static Place place_of(size_t shard, uint32_t slot) { return static_cast<Place>(shard << kSlotBits) | slot; }
  // Some nodes of one shard with their lists as places, as they stood under one hold of the
  // shard's read lock. Lists are in edge order, compressed: the parents of the node at slots[i]
  // are up[up_start[i] .. up_start[i + 1]), its children likewise in down.
  struct ShardLists {
    std::vector<uint32_t> slots;
    std::vector<uint32_t> up_start{0}, up, down_start{0}, down;
  };
  // Appends to `out` the live nodes of the shard that keep(const VersionId&) accepts, in node-list
  // order, under the shard's read lock: keep must not call back into the graph.
  template <class Keep>
  void copy_shard_lists(size_t shard, const Keep& keep, ShardLists& out) const {
    const Shard& s = shards_[shard];
    ReaderLock lock(s.mu);
    uint32_t slot = 0;
    for (const Node& node : s.nodes) {
      if (!node.id.is_absent() && keep(node.id)) s.copy_lists(slot, out);
      ++slot;
    }
  }
  // The place of `id`; none when it is not a node.
  std::optional<Place> find_place(const VersionId& id) const;
  // Appends to `out` those of `slots` that are live nodes of the shard, in the order given, under
  // one hold of the shard's read lock.
  void copy_lists_at(size_t shard, std::span<const uint32_t> slots, ShardLists& out) const;

  // fn(i, const VersionId&) for each slots[i] of shard `shard` that is still a node, under that
  // shard's read lock: fn must not call back into the graph.
  template <class F>
  void visit_ids_in_shard(size_t shard, std::span<const uint32_t> slots, F&& fn) const {
    const Shard& s = shards_[shard];
    ReaderLock lock(s.mu);
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] < s.nodes.size() && !s.nodes[slots[i]].id.is_absent()) fn(i, s.nodes[slots[i]].id);
    }
  }

  // Equal ids, or one an ancestor of the other, or a shared ancestor. Reached from tests only: the
  // similar-pairs search answers the same question for many pairs from one set of ancestors each.
  bool keys_connected(const std::string& a, const std::string& b);

  // Synthesis of the root with the action's distinction; advances `state` under its lock.
  quorl::Distinction record_graph_action(const CausalGraphAction& action);

  const quorl::Distinction& root() const { return root_; }
  quorl::Distinction state() const { return state_.get(); }
  const std::shared_ptr<quorl::Engine>& engine() const { return engine_; }

 private:
  void insert_node(const VersionId& node);

  // A node's place: its shard in the top bits, its slot in the shard's node list below. Two values
  // no place takes mark a list with no entry and a list held aside.
  using NodeRef = uint32_t;
  static constexpr unsigned kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  static constexpr unsigned kSlotBits = 32 - kShardBits;
  static constexpr uint32_t kSlotMask = (uint32_t{1} << kSlotBits) - 1;
  static constexpr NodeRef kNone = UINT32_MAX;
  static constexpr NodeRef kMany = UINT32_MAX - 1;
  static constexpr uint32_t kMaxSlots = kSlotMask - 1;  // keeps kNone and kMany out of shard 63

  enum class Side { kParents, kChildren };
  struct Node {
    VersionId id;            // absent once the node is removed; its slot is not reused
    NodeRef parent = kNone;  // the only parent, or kMany
    NodeRef child = kNone;
  };
  struct Shard {
    mutable SharedMutex mu;
    std::deque<Node> nodes GUARDED_BY(mu);  // never moves a node, so a slot stays valid
    // Slots of the live nodes by id hash, linear probing; kNone when free. Not ProbeTable, whose
    // cells are 8-byte pointers: a 4-byte slot number is half the memory and is the node's place.
    std::vector<uint32_t> table GUARDED_BY(mu);
    size_t live GUARDED_BY(mu) = 0;
    std::unordered_map<uint32_t, std::vector<NodeRef>> many_parents GUARDED_BY(mu);
    std::unordered_map<uint32_t, std::vector<NodeRef>> many_children GUARDED_BY(mu);

    std::optional<uint32_t> find(const VersionId& id, size_t hash) const REQUIRES_SHARED(mu);
    uint32_t ensure(const VersionId& id, size_t hash) REQUIRES(mu);  // the id's slot, added when absent
    void remove(uint32_t slot, size_t hash) REQUIRES(mu);
    template <class F>
    void each(uint32_t slot, Side side, F&& fn) const REQUIRES_SHARED(mu);
    void append(uint32_t slot, Side side, NodeRef next) REQUIRES(mu);
    void copy_lists(uint32_t slot, ShardLists& out) const REQUIRES_SHARED(mu);  // the node's place and lists
    void erase_ref(uint32_t slot, Side side, NodeRef gone) REQUIRES(mu);

   private:
    size_t home(size_t hash) const REQUIRES_SHARED(mu) { return (hash ^ (hash >> 32)) & (table.size() - 1); }
    void grow() REQUIRES(mu);
  };

  static size_t shard_index(size_t hash);
  static NodeRef ref_of(size_t shard, uint32_t slot) { return static_cast<NodeRef>(shard << kSlotBits) | slot; }
  std::vector<std::string> walk(Side side, const std::string& start) const;
  // The breadth-first walk behind both: with kWait false, shard locks are only tried and the walk
  // gives up (none) on a busy shard or past `limit` ids.
  template <bool kWait>
  std::optional<std::vector<VersionId>> walk_ids(Side side, const VersionId& start, size_t limit) const;
  // The ids of a node's direct parents (children), in edge order.
  std::vector<VersionId> neighbour_ids(Side side, const VersionId& id) const;

  quorl::Distinction root_;
  std::unique_ptr<Shard[]> shards_;
  std::shared_ptr<quorl::Engine> engine_;
  RunningDistinction state_;
  mutable std::atomic<uint64_t> nodes_walked_{0};
};

}  // namespace vessik
