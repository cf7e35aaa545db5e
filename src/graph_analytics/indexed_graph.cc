// Lists are copied out of the graph on first use; a list may name a node added after the analysis
// began, which is then numbered like any other (the analysis sees the graph as it reads it).
#include "graph_analytics/indexed_graph.h"

#include <algorithm>
#include <limits>

namespace vessik::graph {

namespace {

constexpr uint32_t kFree = std::numeric_limits<uint32_t>::max();

// The slot a hash starts probing from; the multiply spreads hashes whose low bits are alike.
size_t home(size_t hash, size_t mask) { return (hash * 0x9e3779b97f4a7c15ULL >> 17) & mask; }

}  // namespace

void IndexedGraph::reserve(size_t nodes) {
  ids_.reserve(nodes);
  hashes_.reserve(nodes);
  lists_.reserve(nodes);
  size_t want = 16;
  while (want < 2 * nodes) want *= 2;
  if (want > slots_.size()) {
    slots_.assign(want, kFree);
    for (uint32_t node = 0; node < ids_.size(); ++node) {
      size_t at = home(hashes_[node], want - 1);
      while (slots_[at] != kFree) at = (at + 1) & (want - 1);
      slots_[at] = node;
    }
  }
}

void IndexedGraph::grow_slots() { reserve(std::max<size_t>(16, 2 * ids_.size())); }

uint32_t IndexedGraph::intern(const VersionId& id) {
  if (2 * (ids_.size() + 1) > slots_.size()) grow_slots();
  const size_t hash = id.hash();
  const size_t mask = slots_.size() - 1;
  size_t at = home(hash, mask);
  for (; slots_[at] != kFree; at = (at + 1) & mask) {
    const uint32_t node = slots_[at];
    if (hashes_[node] == hash && ids_[node] == id) return node;
  }
  const auto node = static_cast<uint32_t>(ids_.size());
  slots_[at] = node;
  ids_.push_back(id);
  hashes_.push_back(hash);
  lists_.emplace_back();
  return node;
}

IndexedGraph::Lists& IndexedGraph::load(uint32_t node) {
  if (!lists_[node].loaded) {
    // Built aside and stored after: interning may grow lists_ (and ids_) meanwhile.
    const VersionId id = ids_[node];
    std::vector<uint32_t> up, down;
    graph_.visit_parents(id, [&](const VersionId& p) { up.push_back(intern(p)); });
    graph_.visit_children(id, [&](const VersionId& c) { down.push_back(intern(c)); });
    Lists& lists = lists_[node];
    lists.parents = std::move(up);
    lists.children = std::move(down);
    lists.loaded = true;
  }
  return lists_[node];
}

}  // namespace vessik::graph
