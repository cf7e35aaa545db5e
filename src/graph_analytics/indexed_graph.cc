// Lists are copied out of the graph on first use; a list may name a node added after the analysis
// began, which is then numbered like any other (the analysis sees the graph as it reads it).
#include "graph_analytics/indexed_graph.h"

#include <algorithm>

namespace vessik::graph {

uint32_t IndexedGraph::intern(const std::string& id) {
  auto [it, added] = index_.try_emplace(id, static_cast<uint32_t>(ids_.size()));
  if (added) {
    ids_.push_back(id);
    lists_.emplace_back();
  }
  return it->second;
}

IndexedGraph::Lists& IndexedGraph::load(uint32_t node) {
  if (!lists_[node].loaded) {
    // Built aside and stored after: interning may grow lists_ (and ids_) meanwhile.
    const std::string id = ids_[node];
    std::vector<uint32_t> up, down;
    graph_.visit_parents(id, [&](const std::string& p) { up.push_back(intern(p)); });
    graph_.visit_children(id, [&](const std::string& c) { down.push_back(intern(c)); });
    Lists& lists = lists_[node];
    lists.parents = std::move(up);
    lists.children = std::move(down);
    lists.loaded = true;
  }
  return lists_[node];
}

const std::vector<uint32_t>& Walker::walk(uint32_t start, Direction direction) {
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

}  // namespace vessik::graph
