// A per-call indexed view of the part of the causal graph that one analysis reaches: nodes are
// numbered as they are first met, and each node's parent and child lists are copied from the graph
// (one shard lock at a time) the first time the analysis asks for them, then kept for the call.
// So every list is read at most once per call, and the walks themselves run over integers. Lists
// hold places, so a node already met is found by its place; only a node's first meeting reads its
// id, and only the ids an analysis starts from are hashed.
// Not thread-safe: one analysis owns it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "causal_graph/causal_graph.h"
#include "graph_analytics/list_graph.h"
#include "types/version_id.h"

namespace vessik::graph {

class IndexedGraph {
 public:
  explicit IndexedGraph(const CausalGraph& graph) : graph_(graph) {}

  // The id's number; an id that is not a node of the graph is numbered too, with no lists.
  uint32_t intern(const VersionId& id);
  uint32_t intern(const std::string& id) { return intern(VersionId(id)); }
  // The node's id as text (built on each call: the graph holds ids in their compact form).
  std::string id(uint32_t node) const { return ids_[node].text(); }
  size_t size() const { return ids_.size(); }

  // Direct parents (children), in the order their edges were added, duplicates kept.
  const std::vector<uint32_t>& parents(uint32_t node) { return load(node).parents; }
  const std::vector<uint32_t>& children(uint32_t node) { return load(node).children; }

 private:
  struct Lists {
    bool loaded = false;
    std::vector<uint32_t> parents;
    std::vector<uint32_t> children;
  };
  Lists& load(uint32_t node);
  uint32_t add(const VersionId& id, CausalGraph::Place place);

  const CausalGraph& graph_;
  std::vector<VersionId> ids_;              // by number, as read when the node was first met
  std::vector<CausalGraph::Place> places_;  // by number; kNoPlace for an id that is not a node
  PlaceNumbers numbers_;                    // the nodes met, by place: no id is hashed for them
  std::unordered_map<VersionId, uint32_t, VersionIdHash> strangers_;  // ids that are not nodes
  std::vector<Lists> lists_;
  CausalGraph::ShardLists copy_;         // one node's lists, reused
  std::vector<CausalGraph::Place> met_;  // places first met in one load, reused
  std::vector<uint32_t> slots_;
};

// One mark per node number, cleared for a new round by moving to the next generation rather than
// by writing every mark: a round costs what it marks.
class Marks {
 public:
  // Starts a round over node numbers below `size`: nothing is marked.
  void begin(size_t size) {
    if (stamp_.size() < size) stamp_.resize(size, 0);
    if (++generation_ == 0) {  // wrapped: old stamps could collide with the new generation
      std::fill(stamp_.begin(), stamp_.end(), 0);
      generation_ = 1;
    }
  }
  // Marks `node`; false when it was already marked this round.
  bool mark(uint32_t node) {
    if (stamp_[node] == generation_) return false;
    stamp_[node] = generation_;
    return true;
  }

 private:
  std::vector<uint32_t> stamp_;
  uint32_t generation_ = 0;
};

// The nodes of `lists`, in order, each once at its first place. Every node is below `size`.
// `marks` is the caller's, reused from one call to the next. `Seen` is Marks, or a wrapper of it.
template <class Seen>
std::vector<uint32_t> distinct_in_order(std::initializer_list<const std::vector<uint32_t>*> lists, size_t size,
                                        Seen& marks) {
  marks.begin(size);
  std::vector<uint32_t> out;
  for (const auto* list : lists) {
    for (uint32_t n : *list) {
      if (marks.mark(n)) out.push_back(n);
    }
  }
  return out;
}

// Breadth-first reach from one node along parents (ancestors) or children (descendants): every
// node reached through at least one edge, once, nearest first; the start only when a cycle leads
// back to it. Marks are generation stamps, so one walker serves many walks without clearing.
// `Graph` is an IndexedGraph (lists loaded as the walk meets them) or a ListGraph.
enum class Direction { kUp, kDown };

template <class Graph>
class Walker {
 public:
  explicit Walker(Graph& graph) : graph_(graph) {}
  // The nodes reached, in breadth-first order (valid until the next walk).
  const std::vector<uint32_t>& walk(uint32_t start, Direction direction) {
    if (++generation_ == 0) {  // wrapped: old stamps could collide with the new generation
      std::fill(stamp_.begin(), stamp_.end(), 0);
      generation_ = 1;
    }
    order_.clear();
    auto enqueue_from = [&](uint32_t node) {
      const auto& next = direction == Direction::kUp ? graph_.parents(node) : graph_.children(node);
      if (stamp_.size() < graph_.size()) stamp_.resize(graph_.size(), 0);
      for (uint32_t n : next) {
        if (stamp_[n] != generation_) {
          stamp_[n] = generation_;
          order_.push_back(n);
        }
      }
    };
    enqueue_from(start);  // the start is not marked, as a cycle back to it lists it once
    for (size_t i = 0; i < order_.size(); ++i) enqueue_from(order_[i]);
    return order_;
  }

 private:
  Graph& graph_;
  std::vector<uint32_t> stamp_;
  uint32_t generation_ = 0;
  std::vector<uint32_t> order_;
};

}  // namespace vessik::graph
