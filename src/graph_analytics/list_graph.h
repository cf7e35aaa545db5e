// A fixed copy of the part of the causal graph that one analysis needs, over node numbers
// 0 .. size() - 1 with compressed lists: the nodes the analysis starts from (numbered first, in the
// node list's order) and every node connected to them, whichever the direction. Built from each
// shard's lists as copied under that shard's read lock, by place, so no id is hashed or compared;
// ids are read back (as text) only for the nodes a result names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "causal_graph/causal_graph.h"

namespace vessik::graph {

class ListGraph {
 public:
  // `shards` holds every shard's copy, by shard index; their `kept` nodes are the starts. A list
  // entry naming a node its shard's copy does not hold (added after that copy, or removed) is left
  // out, as if that edge had come after the analysis read it.
  ListGraph(const CausalGraph& graph, const std::vector<CausalGraph::ShardLists>& shards);

  size_t size() const { return places_.size(); }
  size_t starts() const { return starts_; }
  // Direct parents (children), in the order their edges were added, duplicates kept.
  std::span<const uint32_t> parents(uint32_t node) const {
    return {up_.data() + up_start_[node], up_.data() + up_start_[node + 1]};
  }
  std::span<const uint32_t> children(uint32_t node) const {
    return {down_.data() + down_start_[node], down_.data() + down_start_[node + 1]};
  }
  // The ids of `nodes` as text, in order, each shard's lock taken once; a node removed since the
  // copy gives an empty text.
  std::vector<std::string> ids(const std::vector<uint32_t>& nodes) const;

 private:
  const CausalGraph& graph_;
  size_t starts_ = 0;
  std::vector<CausalGraph::Place> places_;  // by node number
  std::vector<uint32_t> up_start_, up_, down_start_, down_;
};

}  // namespace vessik::graph
