// Nodes are numbered breadth-first from the starts over both directions, and each node's lists are
// translated when it is numbered, so numbering and building the lists are one pass over the copies.
#include "graph_analytics/list_graph.h"

#include <limits>

namespace vessik::graph {

namespace {
constexpr uint32_t kUnnumbered = std::numeric_limits<uint32_t>::max();
}  // namespace

ListGraph::ListGraph(const CausalGraph& graph, const std::vector<CausalGraph::ShardLists>& shards) : graph_(graph) {
  // A dense index over every copied slot: slot s of shard i is base[i] + s.
  std::vector<size_t> base(shards.size() + 1, 0);
  size_t starts = 0;
  for (size_t i = 0; i < shards.size(); ++i) {
    base[i + 1] = base[i] + shards[i].slots;
    starts += shards[i].kept.size();
  }
  std::vector<uint32_t> number(base.back(), kUnnumbered);
  places_.reserve(starts);
  for (size_t i = 0; i < shards.size(); ++i) {
    for (uint32_t slot : shards[i].kept) {
      number[base[i] + slot] = static_cast<uint32_t>(places_.size());
      places_.push_back(CausalGraph::place_of(i, slot));
    }
  }
  starts_ = places_.size();
  auto translate = [&](const std::vector<uint32_t>& start, const std::vector<uint32_t>& list, uint32_t slot,
                       std::vector<uint32_t>& out) {
    for (uint32_t at = start[slot]; at < start[slot + 1]; ++at) {
      const CausalGraph::Place place = list[at];
      const size_t shard = CausalGraph::shard_of(place);
      const uint32_t to = CausalGraph::slot_of(place);
      if (to >= shards[shard].slots || shards[shard].live[to] == 0) continue;
      uint32_t& n = number[base[shard] + to];
      if (n == kUnnumbered) {
        n = static_cast<uint32_t>(places_.size());
        places_.push_back(place);
      }
      out.push_back(n);
    }
  };
  up_start_.reserve(starts + 1);
  down_start_.reserve(starts + 1);
  for (size_t node = 0; node < places_.size(); ++node) {
    const CausalGraph::Place place = places_[node];
    const auto& copy = shards[CausalGraph::shard_of(place)];
    const uint32_t slot = CausalGraph::slot_of(place);
    up_start_.push_back(static_cast<uint32_t>(up_.size()));
    down_start_.push_back(static_cast<uint32_t>(down_.size()));
    translate(copy.up_start, copy.up, slot, up_);
    translate(copy.down_start, copy.down, slot, down_);
  }
  up_start_.push_back(static_cast<uint32_t>(up_.size()));
  down_start_.push_back(static_cast<uint32_t>(down_.size()));
}

std::vector<std::string> ListGraph::ids(const std::vector<uint32_t>& nodes) const {
  std::vector<CausalGraph::Place> places;
  places.reserve(nodes.size());
  for (uint32_t node : nodes) places.push_back(places_[node]);
  std::vector<std::string> out(nodes.size());
  graph_.visit_ids_at(places, [&](size_t i, const VersionId& id) { out[i] = id.text(); });
  return out;
}

}  // namespace vessik::graph
