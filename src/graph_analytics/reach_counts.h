// How many ancestors and descendants every node has, all at once, without a walk per node: the
// strongly connected parts are found (iteratively), and reachability sets over the acyclic graph
// of those parts are propagated as bit sets, one batch of source nodes at a time. Cost about
// V * (V + E) / 64 word operations and (parts * batch / 8) bytes, instead of one full walk per node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph_analytics/indexed_graph.h"

namespace vessik::graph {

// Counted as the graph's own walks count them: every node reached through at least one edge, the
// node itself only when it lies on a cycle (a self-edge included).
struct ReachCounts {
  std::vector<uint64_t> ancestors;    // by node number of the IndexedGraph
  std::vector<uint64_t> descendants;
};

// Loads every list reachable from the nodes interned so far, then counts for all of them, taking
// at most 64 * max_words source nodes per batch.
ReachCounts count_reach(IndexedGraph& g, size_t max_words = 64);

}  // namespace vessik::graph
