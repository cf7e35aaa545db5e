// Connection tests and paths, hub ranking and random walks over the key nodes of the causal graph.
// Each analysis numbers the nodes it meets in its own IndexedGraph, so a list of the graph is read
// at most once per call and no walk depends on recursion or on a lock held between reads.
#include "graph/graph_analytics.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

#include "graph/indexed_graph.h"

namespace vessik::graph {

// Splits at the first colon only, so "ns:a:b" gives namespace "ns" and key "a:b"; an id with no
// colon is not a key node and yields nullopt.
std::optional<KeyName> split_key_node(std::string_view id) {
  const size_t colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return KeyName{std::string(id.substr(0, colon)), std::string(id.substr(colon + 1))};
}

std::string key_node_id(std::string_view ns, std::string_view key) {
  std::string id;
  id.reserve(ns.size() + 1 + key.size());
  id.append(ns).append(":").append(key);
  return id;
}

// Takes the keys by value and rewrites each in place as an "ns:key" node id, so the caller's
// vector is left unchanged.
std::vector<std::string> collect_parent_node_ids(std::string_view ns, std::vector<std::string> parent_keys) {
  for (auto& parent : parent_keys) parent = key_node_id(ns, parent);
  return parent_keys;
}

// Each count is capped at the uint32 range before adding, so the sum cannot overflow; the score is
// the capped total times one and a half, e.g. 4 ancestors and 6 descendants give 10 + 5 = 15.
uint32_t connection_score(uint64_t ancestors, uint64_t descendants) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  const uint64_t related = std::min(kMax, std::min(kMax, ancestors) + std::min(kMax, descendants));
  return static_cast<uint32_t>(std::min(kMax, related + related / 2));
}

// Length is capped at 100 and divided by the square root of the mean of (related + 1) at both
// ends, then clamped to [0, 1]: length 2 with 15 related at each end gives 2 / sqrt(16) = 0.5.
float novelty_score(uint64_t path_length, uint64_t start_related, uint64_t end_related) {
  const float length = static_cast<float>(std::min<uint64_t>(path_length, 100));
  const float spread = ((static_cast<float>(start_related) + 1.0f) + (static_cast<float>(end_related) + 1.0f)) * 0.5f;
  const float novelty = length / std::sqrt(spread);
  return std::clamp(novelty, 0.0f, 1.0f);
}

bool nodes_connected(const CausalGraph& graph, const std::string& a, const std::string& b) {
  if (a == b) return true;
  IndexedGraph g(graph);
  const uint32_t start = g.intern(a);
  const uint32_t target = g.intern(b);
  // Sized for the two interned ends; it grows below as parents() and children() intern new nodes
  // and raise g.size().
  std::vector<bool> seen(2, false);
  seen[start] = true;
  std::deque<uint32_t> queue{start};
  while (!queue.empty()) {
    const uint32_t current = queue.front();
    queue.pop_front();
    for (const auto* list : {&g.parents(current), &g.children(current)}) {
      if (seen.size() < g.size()) seen.resize(g.size(), false);
      for (uint32_t next : *list) {
        // The target is checked as an edge is seen rather than when it is dequeued, so the search
        // stops one level earlier.
        if (next == target) return true;
        if (!seen[next]) {
          seen[next] = true;
          queue.push_back(next);
        }
      }
    }
  }
  return false;
}

std::optional<std::vector<std::string>> connection_path(const CausalGraph& graph, const std::string& a,
                                                        const std::string& b) {
  if (a == b) return std::vector<std::string>{a};
  // State 2n is node n reached by a run of parent edges, 2n+1 by a run of child edges. The cost of
  // a state is the number of runs (path steps) from `a`; a run ends only where the direction turns.
  constexpr uint32_t kUnreached = std::numeric_limits<uint32_t>::max();
  constexpr uint32_t kFromStart = std::numeric_limits<uint32_t>::max();
  IndexedGraph g(graph);
  const uint32_t start = g.intern(a);
  const uint32_t target = g.intern(b);
  std::vector<uint32_t> cost, came_from;
  auto grow = [&] {
    if (cost.size() < 2 * g.size()) {
      cost.resize(2 * g.size(), kUnreached);
      came_from.resize(2 * g.size(), kFromStart);
    }
  };
  std::deque<std::pair<uint32_t, uint32_t>> queue;  // (state, cost when queued)
  auto relax = [&](uint32_t state, uint32_t new_cost, uint32_t from, bool turn) {
    if (new_cost >= cost[state]) return;
    cost[state] = new_cost;
    came_from[state] = from;
    // A turn costs one more step and goes to the back; a run continuing at the same cost goes to
    // the front, so states leave the queue in order of cost (0-1 breadth-first).
    if (turn) {
      queue.emplace_back(state, new_cost);
    } else {
      queue.emplace_front(state, new_cost);
    }
  };
  {
    const auto up = g.parents(start);
    const auto down = g.children(start);
    grow();
    // Every first edge from `a` opens a run, so both directions start at cost 1.
    for (uint32_t p : up) relax(2 * p, 1, kFromStart, true);
    for (uint32_t c : down) relax(2 * c + 1, 1, kFromStart, true);
  }
  while (!queue.empty()) {
    const auto [state, queued_cost] = queue.front();
    queue.pop_front();
    if (queued_cost != cost[state]) continue;  // a cheaper entry for this state came first
    const uint32_t node = state / 2;
    // Because costs leave the queue in order, the first time the target leaves it the path has the
    // fewest runs.
    if (node == target) {
      std::vector<std::string> path{b};
      // Walks came_from back to a first-edge state, keeping only nodes where the direction flips;
      // e.g. a up to p, up to q, down to b gives states 2p, 2q, 2b+1, and the flip between 2q and
      // 2b+1 adds q, giving a, q, b after the reverse.
      for (uint32_t s = state; came_from[s] != kFromStart; s = came_from[s]) {
        const uint32_t prev = came_from[s];
        if (prev % 2 != s % 2) path.push_back(g.id(prev / 2));  // the node where the run turned
      }
      path.push_back(a);
      std::reverse(path.begin(), path.end());
      return path;
    }
    if (node == start) continue;  // a cycle back to the start never shortens a path from it
    const bool going_up = state % 2 == 0;
    const auto up = g.parents(node);
    const auto down = g.children(node);
    grow();
    // From a run going up, a parent continues it at no cost and a child turns it at one more;
    // going down, the reverse.
    for (uint32_t p : up) relax(2 * p, queued_cost + (going_up ? 0 : 1), state, !going_up);
    for (uint32_t c : down) relax(2 * c + 1, queued_cost + (going_up ? 1 : 0), state, going_up);
  }
  return std::nullopt;
}

std::vector<HighlyConnectedEntry> highly_connected(CausalGraph& graph, const std::optional<std::string>& ns,
                                                   uint64_t k) {
  if (k == 0) return {};
  struct Ranked {
    uint32_t node;
    uint32_t score;
  };
  IndexedGraph g(graph);
  Walker walker(g);
  std::vector<Ranked> ranked;
  // Nodes without a colon are passed over; all_nodes() is read once and its order decides ties in
  // the ranking.
  for (const std::string& id : graph.all_nodes()) {
    const auto name = split_key_node(id);
    if (!name || (ns && name->ns != *ns)) continue;
    // Each in-scope node counts as one ancestors and one descendants walk of the graph.
    graph.record_graph_action(graph_action::Ancestors{id});
    graph.record_graph_action(graph_action::Descendants{id});
    const uint32_t node = g.intern(id);
    const uint64_t up = walker.walk(node, Walker::Direction::kUp).size();
    const uint64_t down = walker.walk(node, Walker::Direction::kDown).size();
    ranked.push_back({node, connection_score(up, down)});
  }
  // A stable sort keeps equal scores in node-list order before the list is cut to k.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) { return x.score > y.score; });
  if (ranked.size() > k) ranked.resize(static_cast<size_t>(k));

  std::vector<HighlyConnectedEntry> entries;
  entries.reserve(ranked.size());
  auto ids_of = [&](const std::vector<uint32_t>& nodes) {
    std::vector<std::string> out;
    out.reserve(nodes.size());
    for (uint32_t n : nodes) out.push_back(g.id(n));
    return out;
  };
  for (const Ranked& r : ranked) {
    // Only key nodes were ranked, so the split always has a value here; the walks are repeated to
    // list each entry's ancestors and descendants.
    auto name = *split_key_node(g.id(r.node));
    HighlyConnectedEntry entry{std::move(name.ns), std::move(name.key), {}, {}, r.score};
    entry.parents = ids_of(walker.walk(r.node, Walker::Direction::kUp));
    entry.children = ids_of(walker.walk(r.node, Walker::Direction::kDown));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::mt19937_64& thread_rng() {
  // One generator per thread, seeded once from eight draws of the operating system's source on
  // first use in that thread.
  thread_local std::mt19937_64 rng = [] {
    std::random_device os;  // the operating system's generator
    std::seed_seq seed{os(), os(), os(), os(), os(), os(), os(), os()};
    return std::mt19937_64(seed);
  }();
  return rng;
}

namespace {

// One random-walk call's memo: each node's distinct neighbours (parents first, then children, each
// at its first place) and its count of ancestors plus descendants, worked out once per call.
class WalkMemo {
 public:
  WalkMemo(CausalGraph& graph, IndexedGraph& g) : graph_(graph), g_(g), walker_(g) {}

  const std::vector<uint32_t>& neighbours(uint32_t node) {
    auto it = neighbours_.find(node);
    if (it != neighbours_.end()) return it->second;
    std::vector<uint32_t> distinct;
    for (const auto* list : {&g_.parents(node), &g_.children(node)}) {
      for (uint32_t n : *list) {
        // Duplicates are found by a linear search of what is kept so far, so a node with d links
        // costs up to d squared comparisons.
        if (std::find(distinct.begin(), distinct.end(), n) == distinct.end()) distinct.push_back(n);
      }
    }
    return neighbours_.emplace(node, std::move(distinct)).first->second;
  }

  // Graph actions are recorded only the first time a node is asked about in this call, because
  // later calls return the stored count.
  uint64_t related(uint32_t node) {
    auto it = related_.find(node);
    if (it != related_.end()) return it->second;
    const std::string& id = g_.id(node);
    graph_.record_graph_action(graph_action::Ancestors{id});
    graph_.record_graph_action(graph_action::Descendants{id});
    const uint64_t count = walker_.walk(node, Walker::Direction::kUp).size() +
                           walker_.walk(node, Walker::Direction::kDown).size();
    related_.emplace(node, count);
    return count;
  }

 private:
  CausalGraph& graph_;
  IndexedGraph& g_;
  Walker walker_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> neighbours_;
  std::unordered_map<uint32_t, uint64_t> related_;
};

template <class T>
const T& pick(const std::vector<T>& items, std::mt19937_64& rng) {
  // The list must not be empty, since size() - 1 would wrap; callers check this before each use.
  return items[std::uniform_int_distribution<size_t>(0, items.size() - 1)(rng)];
}

}  // namespace

std::vector<WalkCombination> random_walk_combinations(CausalGraph& graph, uint64_t n, uint64_t steps,
                                                      std::mt19937_64& rng) {
  // Either count being zero yields no walks, and no graph actions are recorded.
  if (steps == 0 || n == 0) return {};
  const std::vector<std::string> nodes = graph.all_nodes();
  if (nodes.empty()) return {};
  IndexedGraph g(graph);
  WalkMemo memo(graph, g);
  std::vector<WalkCombination> found;
  for (uint64_t attempt = 0; attempt < n; ++attempt) {
    // Draws from every node; a node without a colon uses up the attempt without any walk.
    const std::string& start_id = pick(nodes, rng);
    auto start_name = split_key_node(start_id);
    if (!start_name) continue;
    const uint32_t start = g.intern(start_id);
    uint32_t current = start;
    std::vector<uint32_t> path;
    bool stuck = false;
    for (uint64_t step = 0; step < steps; ++step) {
      const auto& around = memo.neighbours(current);
      if (around.empty()) {
        stuck = true;
        break;
      }
      uint32_t next = pick(around, rng);
      // Do not step straight back where the walk came from while another way is open.
      if (!path.empty() && next == path.back() && around.size() >= 2) {
        next = pick(collect_other_neighbours(around, path.back()), rng);
      }
      // The path holds each node the walk stood on before a step, starting with `start`; the end
      // node is not in it, so a finished walk has exactly `steps` entries.
      path.push_back(current);
      current = next;
    }
    // A walk that hit a node with no links, or came back to where it began, is dropped.
    if (stuck || current == start) continue;
    auto end_name = split_key_node(g.id(current));
    if (!end_name) continue;
    // Related counts are taken only for walks that are kept, so only their two ends are counted
    // and recorded.
    const float novelty = novelty_score(path.size(), memo.related(start), memo.related(current));
    WalkCombination combination{std::move(start_name->ns), std::move(start_name->key), std::move(end_name->ns),
                                std::move(end_name->key), {}, novelty};
    combination.path.reserve(path.size());
    for (uint32_t p : path) combination.path.push_back(g.id(p));
    found.push_back(std::move(combination));
  }
  // Highest novelty first; equal scores keep the order in which their attempts ran.
  std::stable_sort(found.begin(), found.end(), [](const WalkCombination& x, const WalkCombination& y) {
    return x.novelty_score > y.novelty_score;
  });
  return found;
}

}  // namespace vessik::graph
