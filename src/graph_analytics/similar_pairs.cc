// Similar but unconnected pairs: each key node's own indexed vector is searched against the index,
// and a hit becomes a pair unless the two nodes are related by ancestry (one an ancestor of the
// other, or a common ancestor). Ancestor sets are worked out once per node per call.
#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>

#include "graph_analytics/graph_analytics.h"
#include "graph_analytics/indexed_graph.h"

namespace vessik::graph {
namespace {

// The ancestry test of the pairs search, over one call's indexed view of the graph.
class AncestryMemo {
 public:
  explicit AncestryMemo(CausalGraph& graph) : graph_(graph), g_(graph), walker_(g_) {}

  // Equal ids, one among the other's ancestors, or a common ancestor.
  bool related(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const uint32_t na = g_.intern(a);
    const uint32_t nb = g_.intern(b);
    const auto& of_b = ancestors(nb);
    if (std::binary_search(of_b.begin(), of_b.end(), na)) return true;
    const auto& of_a = ancestors(na);
    if (std::binary_search(of_a.begin(), of_a.end(), nb)) return true;
    // Both sorted: one merge finds a common member.
    auto i = of_a.begin();
    auto j = of_b.begin();
    while (i != of_a.end() && j != of_b.end()) {
      if (*i == *j) return true;
      if (*i < *j) {
        ++i;
      } else {
        ++j;
      }
    }
    return false;
  }

 private:
  const std::vector<uint32_t>& ancestors(uint32_t node) {
    auto it = memo_.find(node);
    if (it != memo_.end()) return it->second;
    const std::string& id = g_.id(node);
    if (graph_.contains(id)) graph_.record_graph_action(graph_action::Ancestors{id});
    std::vector<uint32_t> sorted = walker_.walk(node, Direction::kUp);
    std::sort(sorted.begin(), sorted.end());
    return memo_.emplace(node, std::move(sorted)).first->second;
  }

  CausalGraph& graph_;
  IndexedGraph g_;
  Walker<IndexedGraph> walker_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> memo_;
};

}  // namespace

std::vector<UnconnectedPair> similar_unconnected_pairs(CausalGraph& graph, const VectorIndex& index,
                                                       const std::optional<std::string>& ns, uint64_t k,
                                                       float threshold) {
  if (k == 0) return {};
  const uint64_t per_node = k > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * k;
  AncestryMemo ancestry(graph);
  // Each unordered pair once, whichever end is scanned first: (namespace, key) pairs, smaller first.
  using Name = std::pair<std::string, std::string>;
  std::set<std::pair<Name, Name>> seen;
  std::vector<UnconnectedPair> pairs;
  for (const std::string& node : graph.all_nodes()) {
    auto name = split_key_node(node);
    if (!name || (ns && name->ns != *ns)) continue;
    // The anchor is the scanned key's own vector: a key without one has nothing to be similar by.
    const auto anchor = index.get(name->ns, name->key);
    if (!anchor) continue;
    const SearchOptions options{std::nullopt, per_node, threshold};
    for (const VectorSearchResult& hit : index.search(*anchor, options)) {
      const std::string other = key_node_id(hit.ns, hit.key);
      if (other == node || (ns && hit.ns != *ns)) continue;
      Name a{name->ns, name->key};
      Name b{hit.ns, hit.key};
      if (b < a) std::swap(a, b);
      if (!seen.emplace(std::move(a), std::move(b)).second) continue;
      if (ancestry.related(node, other)) continue;
      pairs.push_back({name->ns, name->key, hit.ns, hit.key, hit.score});
      if (pairs.size() == k) break;
    }
    if (pairs.size() == k) break;
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const UnconnectedPair& x, const UnconnectedPair& y) {
    return x.similarity_score > y.similarity_score;
  });
  return pairs;
}

}  // namespace vessik::graph
