// The causal graph's walks read each adjacency list under its shard's read lock and release it before
// looking at the next one, so a walk never holds two locks; that also makes it safe to record
// actions (which take the state lock and the engine's own locks) from within an operation.
#include "causal_graph/causal_graph.h"

#include <string_view>
#include <unordered_set>
#include <utility>

namespace vessik {

CausalGraph::CausalGraph(const DistinctionContext& context)
    : root_(context.roots[kLineagePosition]), engine_(context.engine), state_(context.roots[kLineagePosition]) {}

void CausalGraph::add_node(const std::string& id) {
  record_graph_action(graph_action::AddNode{id, {}});
  nodes_.insert(VersionId(id));
}

void CausalGraph::add_edge(const std::string& parent, const std::string& child) {
  const VersionId from(parent);
  const VersionId to(child);
  // Nodes first: a reader that finds an id in a list always finds it in the node set.
  nodes_.insert(from);
  nodes_.insert(to);
  children_.with_shard_write(from, [&](auto& shard) { shard[from].push_back(to); });
  parents_.with_shard_write(to, [&](auto& shard) { shard[to].push_back(from); });
}

void CausalGraph::add_node_with_parents(const std::string& id, const std::vector<std::string>& parents) {
  add_node(id);
  for (const auto& p : parents) add_edge(p, id);
}

void CausalGraph::remove_node(const std::string& id) {
  const VersionId gone(id);
  // Lists first, the node last: a reader that finds an id in a list finds it in the node set.
  auto drop_from = [&](AdjacencyMap& edges, const VersionId& owner) {
    edges.with_shard_write(owner, [&](auto& shard) {
      auto it = shard.find(owner);
      if (it != shard.end()) std::erase(it->second, gone);
    });
  };
  for (const auto& parent : parents_.get(gone).value_or(std::vector<VersionId>{})) drop_from(children_, parent);
  for (const auto& child : children_.get(gone).value_or(std::vector<VersionId>{})) drop_from(parents_, child);
  parents_.erase(gone);
  children_.erase(gone);
  nodes_.erase(gone);
}

template <bool kWait>
std::optional<std::vector<VersionId>> CausalGraph::walk_ids(const AdjacencyMap& edges, const VersionId& start,
                                                            size_t limit) const {
  // Breadth-first; the found ids double as the queue. Nodes are marked when enqueued, and the start
  // is not marked, so a cycle back to it lists it once where the walk reaches it. Each adjacency
  // list is read in place under its shard's read lock, which is released before the next one is
  // taken.
  std::vector<VersionId> found;
  std::unordered_set<VersionId, VersionIdHash> visited;
  auto enqueue_from = [&](const auto& shard, const VersionId& id) {
    auto it = shard.find(id);
    if (it == shard.end()) return;
    for (const auto& next : it->second) {
      if (visited.insert(next).second) found.push_back(next);
    }
  };
  auto enqueue_neighbours = [&](const VersionId& id) {
    if constexpr (kWait) {
      edges.with_shard_read(id, [&](const auto& shard) { enqueue_from(shard, id); });
      return true;
    } else {
      return edges.try_with_shard_read(id, [&](const auto& shard) { enqueue_from(shard, id); }) &&
             found.size() <= limit;
    }
  };
  if (!enqueue_neighbours(start)) return std::nullopt;
  for (size_t i = 0; i < found.size(); ++i) {
    const VersionId id = found[i];  // a copy: enqueueing may move the vector's elements
    if (!enqueue_neighbours(id)) return std::nullopt;
  }
  return found;
}

std::vector<std::string> CausalGraph::walk(const AdjacencyMap& edges, const std::string& start) const {
  // Ids stay binary until the walk is done.
  std::vector<VersionId> found = *walk_ids<true>(edges, VersionId(start), SIZE_MAX);
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto& id : found) out.push_back(id.text());
  return out;
}

std::vector<std::string> CausalGraph::ancestors(const std::string& id) {
  if (!contains(id)) return {};
  record_graph_action(graph_action::Ancestors{id});
  return walk(parents_, id);
}

std::optional<std::vector<VersionId>> CausalGraph::try_ancestor_ids(const VersionId& id, size_t limit) const {
  if (engine_->recording()) return std::nullopt;
  bool known = false;
  if (!nodes_.try_with_shard_read(id, [&](const auto& shard) { known = shard.contains(id); })) return std::nullopt;
  if (!known) return std::vector<VersionId>{};
  return walk_ids<false>(parents_, id, limit);
}

std::vector<std::string> CausalGraph::descendants(const std::string& id) {
  if (!contains(id)) return {};
  record_graph_action(graph_action::Descendants{id});
  return walk(children_, id);
}

std::vector<std::string> CausalGraph::all_nodes() const {
  std::vector<std::string> out;
  nodes_.for_each([&](const VersionId& id) { out.push_back(id.text()); });
  return out;
}

std::vector<std::string> CausalGraph::list_of(const AdjacencyMap& edges, const VersionId& id) {
  std::vector<std::string> out;
  edges.with_shard_read(id, [&](const auto& shard) {
    auto it = shard.find(id);
    if (it == shard.end()) return;
    out.reserve(it->second.size());
    for (const auto& next : it->second) out.push_back(next.text());
  });
  return out;
}

std::vector<std::string> CausalGraph::parents_of(const std::string& id) const {
  return list_of(parents_, VersionId(id));
}

std::vector<std::string> CausalGraph::children_of(const std::string& id) const {
  return list_of(children_, VersionId(id));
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
