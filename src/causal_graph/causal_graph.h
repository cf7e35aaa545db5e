// CausalGraph: directed graph of text node ids (write identifiers of versions, and "ns:key" ids of
// caller-linked keys), an edge from each parent to each child. Nothing is removed except the node of
// a write rolled back after its log append failed; duplicate edges, self-edges and cycles are kept
// as given, and every walk terminates on them.
// Ids are held as VersionId (binary for the write identifiers the store makes) and handed out as
// the text they came in as.
// Locking: each container locks shard by shard and no operation holds two shard locks at once; the
// running state's lock is taken only to advance it and never while a shard lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "actions/roots.h"
#include "quorl/src/engine/engine.h"
#include "quorl/src/primitives/sharded_map.h"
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

  bool contains(const std::string& id) const { return nodes_.contains(VersionId(id)); }
  std::vector<std::string> all_nodes() const;
  uint64_t causal_node_count() const { return nodes_.size(); }
  // The count when no shard of the node set is held exclusively; none at once otherwise.
  std::optional<uint64_t> try_causal_node_count() const { return nodes_.try_size(); }
  // A copy of the adjacency list, in the order the edges were added (empty when absent).
  std::vector<std::string> parents_of(const std::string& id) const;
  std::vector<std::string> children_of(const std::string& id) const;
  // fn(const VersionId&) for each direct parent (child) in edge order, without copying the list:
  // it runs under that list's shard read lock, so fn must not call back into the graph.
  template <class F>
  void visit_parents(const VersionId& id, F&& fn) const {
    visit(parents_, id, fn);
  }
  template <class F>
  void visit_children(const VersionId& id, F&& fn) const {
    visit(children_, id, fn);
  }
  // fn(const VersionId&) for every node of one shard of the node set, under that shard's read
  // lock: fn must not call back into the graph. The shards in index order list the nodes in the
  // order all_nodes does, so a scan may be split by shard and joined in that order.
  size_t node_shard_count() const { return nodes_.shard_count(); }
  template <class F>
  void for_each_node_in_shard(size_t shard, F&& fn) const {
    nodes_.for_each_in_shard(shard, fn);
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
  using AdjacencyMap = quorl::ShardedMap<VersionId, std::vector<VersionId>, VersionIdHash, std::equal_to<VersionId>>;
  std::vector<std::string> walk(const AdjacencyMap& edges, const std::string& start) const;
  // The breadth-first walk behind both: with kWait false, shard locks are only tried and the walk
  // gives up (none) on a busy shard or past `limit` ids.
  template <bool kWait>
  std::optional<std::vector<VersionId>> walk_ids(const AdjacencyMap& edges, const VersionId& start, size_t limit) const;
  static std::vector<std::string> list_of(const AdjacencyMap& edges, const VersionId& id);
  template <class F>
  static void visit(const AdjacencyMap& edges, const VersionId& id, F& fn) {
    edges.with_shard_read(id, [&](const auto& shard) {
      auto it = shard.find(id);
      if (it == shard.end()) return;
      for (const VersionId& next : it->second) fn(next);
    });
  }

  quorl::Distinction root_;
  AdjacencyMap parents_;
  AdjacencyMap children_;
  quorl::ShardedSet<VersionId, VersionIdHash, std::equal_to<VersionId>> nodes_;
  std::shared_ptr<quorl::Engine> engine_;
  RunningDistinction state_;
};

}  // namespace vessik
