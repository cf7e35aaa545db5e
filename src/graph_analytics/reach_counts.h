// How many ancestors and descendants every node has, all at once, without a walk per node: the
// strongly connected parts are found (iteratively), then batches of target parts are spread along
// the edges of the acyclic graph of parts as bit sets, each batch touching only the parts its
// targets reach. The cost follows the sum of the reachable sets (in parts), and drops by up to the
// row width where many targets share what they reach; memory stays within a fixed budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph_analytics/list_graph.h"

namespace vessik::graph {

// Counted as the graph's own walks count them: every node reached through at least one edge, the
// node itself only when it lies on a cycle (a self-edge included).
struct ReachCounts {
  std::vector<uint64_t> ancestors;  // by node number of the ListGraph
  std::vector<uint64_t> descendants;
};

// Counts for every node of `g`, with rows of at most max_words 64-bit words (64 * max_words targets
// per batch).
ReachCounts count_reach(const ListGraph& g, size_t max_words = 64);

}  // namespace vessik::graph
