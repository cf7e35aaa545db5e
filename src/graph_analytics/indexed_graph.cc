// Lists are copied out of the graph on first use; a list may name a node added after the analysis
// began, which is then numbered like any other (the analysis sees the graph as it reads it), and a
// node removed since its list was read is left out of it.
#include "graph_analytics/indexed_graph.h"

#include <algorithm>
#include <span>

namespace vessik::graph {

uint32_t IndexedGraph::add(const VersionId& id, CausalGraph::Place place) {
  const auto node = static_cast<uint32_t>(ids_.size());
  ids_.push_back(id);
  places_.push_back(place);
  lists_.emplace_back();
  return node;
}

uint32_t IndexedGraph::intern(const VersionId& id) {
  const auto place = graph_.find_place(id);
  if (!place) {
    auto [it, added] = strangers_.try_emplace(id, static_cast<uint32_t>(ids_.size()));
    if (added) add(id, CausalGraph::kNoPlace);
    return it->second;
  }
  const uint32_t known = numbers_.get(*place);
  if (known != PlaceNumbers::kAbsent) return known;
  const uint32_t node = add(id, *place);
  numbers_.set(*place, node);
  return node;
}

IndexedGraph::Lists& IndexedGraph::load(uint32_t node) {
  if (lists_[node].loaded) return lists_[node];
  lists_[node].loaded = true;
  const CausalGraph::Place place = places_[node];
  if (place == CausalGraph::kNoPlace) return lists_[node];
  // Cleared, not replaced, so that a walk over many nodes reuses the same buffers.
  copy_.slots.clear();
  copy_.up.clear();
  copy_.down.clear();
  copy_.up_start.assign(1, 0);
  copy_.down_start.assign(1, 0);
  const uint32_t slot = CausalGraph::slot_of(place);
  graph_.copy_lists_at(CausalGraph::shard_of(place), std::span<const uint32_t>(&slot, 1), copy_);
  // Nodes met for the first time: their ids are read shard by shard (sorted places group them),
  // each shard's lock taken once; one that has been removed meanwhile gets no number.
  met_.clear();
  for (const auto* list : {&copy_.up, &copy_.down}) {
    for (CausalGraph::Place p : *list) {
      if (numbers_.add_if_new(p)) met_.push_back(p);
    }
  }
  std::sort(met_.begin(), met_.end());
  for (size_t from = 0; from < met_.size();) {
    const size_t shard = CausalGraph::shard_of(met_[from]);
    size_t to = from;
    slots_.clear();
    for (; to < met_.size() && CausalGraph::shard_of(met_[to]) == shard; ++to)
      slots_.push_back(CausalGraph::slot_of(met_[to]));
    graph_.visit_ids_in_shard(
        shard, slots_, [&](size_t i, const VersionId& id) { numbers_.set(met_[from + i], add(id, met_[from + i])); });
    from = to;
  }
  // lists_ may have grown: the node's entry is taken again.
  Lists& lists = lists_[node];
  for (CausalGraph::Place p : copy_.up) {
    if (const uint32_t n = numbers_.get(p); n != PlaceNumbers::kAbsent) lists.parents.push_back(n);
  }
  for (CausalGraph::Place p : copy_.down) {
    if (const uint32_t n = numbers_.get(p); n != PlaceNumbers::kAbsent) lists.children.push_back(n);
  }
  return lists;
}

}  // namespace vessik::graph
