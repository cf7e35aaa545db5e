// The causal graph's walks read each adjacency list under its shard's read lock and release it before
// looking at the next one, so a walk never holds two locks; that also makes it safe to record
// actions (which take the state lock and the engine's own locks) from within an operation.
#include "causal_graph/causal_graph.h"

#include <deque>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace vessik {

CausalGraph::CausalGraph(const DistinctionContext& context)
    : root_(context.roots[kLineagePosition]),
      engine_(context.engine),
      state_(context.roots[kLineagePosition]) {}

void CausalGraph::add_node(const std::string& id) {
  record_graph_action(graph_action::AddNode{id, {}});
  nodes_.insert(id);
}

void CausalGraph::add_edge(const std::string& parent, const std::string& child) {
  // Nodes first: a reader that finds an id in a list always finds it in the node set.
  nodes_.insert(parent);
  nodes_.insert(child);
  children_.with_shard_write(parent, [&](auto& shard) { shard[parent].push_back(child); });
  parents_.with_shard_write(child, [&](auto& shard) { shard[child].push_back(parent); });
}

void CausalGraph::add_node_with_parents(const std::string& id, const std::vector<std::string>& parents) {
  add_node(id);
  for (const auto& p : parents) add_edge(p, id);
}

void CausalGraph::remove_node(const std::string& id) {
  // Lists first, the node last: a reader that finds an id in a list finds it in the node set.
  auto drop_from = [&](AdjacencyMap& edges, const std::string& owner) {
    edges.with_shard_write(owner, [&](auto& shard) {
      auto it = shard.find(owner);
      if (it != shard.end()) std::erase(it->second, id);
    });
  };
  for (const auto& parent : parents_of(id)) drop_from(children_, parent);
  for (const auto& child : children_of(id)) drop_from(parents_, child);
  parents_.erase(id);
  children_.erase(id);
  nodes_.erase(id);
}

std::vector<std::string> CausalGraph::walk(const AdjacencyMap& edges, const std::string& start) const {
  // Breadth-first; the found ids double as the queue. A deque never moves its elements, so the
  // visited set can hold views of them. Nodes are marked when enqueued, and the start is not
  // marked, so a cycle back to it lists it once where the walk reaches it. Each adjacency list is
  // read in place under its shard's read lock, which is released before the next one is taken.
  std::deque<std::string> found;
  std::unordered_set<std::string_view> visited;
  auto enqueue_neighbours = [&](const std::string& id) {
    edges.with_shard_read(id, [&](const auto& shard) {
      auto it = shard.find(id);
      if (it == shard.end()) return;
      for (const auto& next : it->second) {
        if (visited.count(next)) continue;
        found.push_back(next);
        visited.insert(found.back());
      }
    });
  };
  enqueue_neighbours(start);
  for (size_t i = 0; i < found.size(); ++i) enqueue_neighbours(found[i]);
  return std::vector<std::string>(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

std::vector<std::string> CausalGraph::ancestors(const std::string& id) {
  if (!nodes_.contains(id)) return {};
  record_graph_action(graph_action::Ancestors{id});
  return walk(parents_, id);
}

std::vector<std::string> CausalGraph::descendants(const std::string& id) {
  if (!nodes_.contains(id)) return {};
  record_graph_action(graph_action::Descendants{id});
  return walk(children_, id);
}

std::vector<std::string> CausalGraph::parents_of(const std::string& id) const {
  return parents_.get(id).value_or(std::vector<std::string>{});
}

std::vector<std::string> CausalGraph::children_of(const std::string& id) const {
  return children_.get(id).value_or(std::vector<std::string>{});
}

bool CausalGraph::keys_connected(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const auto of_b = ancestors(b);
  const std::unordered_set<std::string> set_b(of_b.begin(), of_b.end());
  if (set_b.count(a)) return true;
  const auto of_a = ancestors(a);
  for (const auto& id : of_a) {
    if (id == b || set_b.count(id)) return true;
  }
  return false;
}

quorl::Distinction CausalGraph::record_graph_action(const CausalGraphAction& action) {
  return vessik::record_graph_action(*engine_, root_, state_, action);
}

}  // namespace vessik
