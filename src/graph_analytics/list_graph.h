// A fixed copy of the part of the causal graph that one analysis needs, over node numbers
// 0 .. size() - 1 with compressed lists: the nodes the analysis starts from (numbered first, in the
// node list's order) and every node connected to them, whichever the direction. Built from lists
// copied by place, each shard's under one hold of its read lock at a time, so no id is hashed or
// compared; ids are read back (as text) only for the nodes a result names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "causal_graph/causal_graph.h"

namespace vessik::graph {

// Node numbers by place for one analysis: open addressing on the place, at most half full.
// Not ProbeTable: the key is the 4-byte place itself, held in the cell with no entry to point to.
class PlaceNumbers {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;  // no number: not met, or not a node
  explicit PlaceNumbers(size_t expected = 0);
  // True when `place` was not held; it is then held without a number.
  bool add_if_new(CausalGraph::Place place);
  void set(CausalGraph::Place place, uint32_t number);
  uint32_t get(CausalGraph::Place place) const;  // kAbsent when not held or without a number

 private:
  size_t at(CausalGraph::Place place) const;
  void grow();
  std::vector<CausalGraph::Place> keys_;
  std::vector<uint32_t> values_;
  size_t count_ = 0;
};

class ListGraph {
 public:
  // `starts` holds every shard's copy of the starting nodes, by shard index. Nodes their lists
  // name are copied in rounds, each round one hold of each shard's lock it needs; a list entry
  // naming a node removed meanwhile is left out, and one added meanwhile is taken in, as if the
  // analysis had read that list after (before) the change.
  ListGraph(const CausalGraph& graph, std::vector<CausalGraph::ShardLists> starts);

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
  // Numbers the nodes of a copy as they come, and remembers where their lists sit.
  void take(std::vector<CausalGraph::ShardLists>& copies, size_t shard, CausalGraph::ShardLists&& copy,
            PlaceNumbers& numbers);

  const CausalGraph& graph_;
  size_t starts_ = 0;
  std::vector<CausalGraph::Place> places_;  // by node number
  struct Source {
    uint32_t copy;      // index in the constructor's copies
    uint32_t position;  // index in that copy's slots
  };
  std::vector<Source> sources_;  // by node number, until the lists are translated
  std::vector<uint32_t> up_start_, up_, down_start_, down_;
};

}  // namespace vessik::graph
