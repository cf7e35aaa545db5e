// Analytics over the key nodes of the causal graph ("namespace:key" ids made by linked puts):
// connection tests and paths, hub ranking, random walks and similar-but-unconnected pairs.
// Every search copies what it reads of the graph out under one shard lock at a time (a node's lists,
// or the lists of a shard's key nodes), so no lock is held across an analysis and concurrent links
// may or may not be seen. Every walk keeps a
// visited set or a bounded step count, so cycles and self-edges end it, and none recurses.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "causal_graph/causal_graph.h"
#include "vector/vector_index.h"

namespace vessik::graph {

// A key node id read back: the namespace is the text before the first ":", the key all the rest.
struct KeyName {
  std::string ns;
  std::string key;
};
std::optional<KeyName> split_key_node(std::string_view id);
std::string key_node_id(std::string_view ns, std::string_view key);

// namespace ":" parent, one per parent key in order (the list is consumed).
std::vector<std::string> collect_parent_node_ids(std::string_view ns, std::vector<std::string> parent_keys);
// Copies of the ids that differ from `id`, in order.
template <class Id>
std::vector<Id> collect_other_neighbours(const std::vector<Id>& ids, const Id& id) {
  std::vector<Id> others;
  for (const Id& x : ids) {
    if (!(x == id)) others.push_back(x);
  }
  return others;
}

struct HighlyConnectedEntry {
  std::string ns;
  std::string key;
  std::vector<std::string> parents;   // every ancestor, breadth-first
  std::vector<std::string> children;  // every descendant, breadth-first
  uint32_t connection_score = 0;
};

struct WalkCombination {
  std::string start_ns;
  std::string start_key;
  std::string end_ns;
  std::string end_key;
  std::vector<std::string> path;  // the nodes visited before the last one, the start first
  float novelty_score = 0.0f;
};

struct UnconnectedPair {
  std::string namespace_a;
  std::string key_a;
  std::string namespace_b;
  std::string key_b;
  float similarity_score = 0.0f;
};

// (a + d) + (a + d) / 2, saturating at the largest u32 instead of wrapping.
uint32_t connection_score(uint64_t ancestors, uint64_t descendants);
// min(L, 100) / sqrt(((start_related + 1) + (end_related + 1)) * 0.5) in f32, clamped to [0, 1].
float novelty_score(uint64_t path_length, uint64_t start_related, uint64_t end_related);

// True when the two nodes lie in one connected part of the graph with edge directions ignored.
// Breadth-first over direct parents and children: each node and edge of the part is met at most
// once, and the search stops as soon as `b` is reached. Both must be nodes of the graph.
bool nodes_connected(const CausalGraph& graph, const std::string& a, const std::string& b);

// A path from `a` to `b` (both included) in which each step goes to an ancestor or a descendant
// of the node before it, with the fewest steps; none when the two are not connected. Found by a
// 0-1 breadth-first search over (node, direction) states: continuing a run of edges in one
// direction costs nothing, turning starts a new step, so the cost is linear in the part explored.
std::optional<std::vector<std::string>> connection_path(const CausalGraph& graph, const std::string& a,
                                                        const std::string& b);

// Key nodes (of `ns` only, when given), ranked by connection score, largest first, stable in the
// order of the node list; the first k. The key part of the graph is copied once, shard by shard,
// into a numbered form so that the counting runs over integers; ids are read back only for the k
// entries and their walks.
std::vector<HighlyConnectedEntry> highly_connected(CausalGraph& graph, const std::optional<std::string>& ns,
                                                   uint64_t k);

// The per-thread generator, seeded from the operating system on first use in each thread.
std::mt19937_64& thread_rng();

// The most steps one call of random_walk_combinations may take in all (n * steps): every step of a
// completed walk is kept in its path, so an unbounded product could exhaust memory.
inline constexpr uint64_t kMaxWalkSteps = 1'000'000;

// n attempts of exactly `steps` random steps from uniformly chosen nodes; the completed ones
// between two different key nodes, by novelty, largest first (stable).
std::vector<WalkCombination> random_walk_combinations(CausalGraph& graph, uint64_t n, uint64_t steps,
                                                      std::mt19937_64& rng);

// Key nodes (of `ns` only, when given) paired with the nearest indexed vectors of their own key's
// vector, when the pair is not related by ancestry; at most k pairs, by score, largest first.
std::vector<UnconnectedPair> similar_unconnected_pairs(CausalGraph& graph, const VectorIndex& index,
                                                       const std::optional<std::string>& ns, uint64_t k,
                                                       float threshold);

// Records an analytics action on an engine that keeps what it makes; a database's engine keeps
// nothing, so there the distinction would only cost hashes.
template <class Action>
void trace_action(Engine& engine, const Action& action) {
  if (engine.recording()) (void)action_distinction(engine, action);
}

}  // namespace vessik::graph
