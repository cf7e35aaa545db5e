// Connection tests and paths, hub ranking and random walks over the key nodes of the causal graph.
// Each analysis numbers the nodes it meets in its own IndexedGraph (or, for the ranking, a ListGraph
// of the whole key part), so a list of the graph is read at most once per call and no walk depends
// on recursion or on a lock held between reads.
#include "graph_analytics/graph_analytics.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <thread>
#include <unordered_map>

#include "graph_analytics/indexed_graph.h"
#include "graph_analytics/list_graph.h"
#include "graph_analytics/reach_counts.h"
#include "runtime/parallel_for.h"

namespace vessik::graph {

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

std::vector<std::string> collect_parent_node_ids(std::string_view ns, std::vector<std::string> parent_keys) {
  for (auto& parent : parent_keys) parent = key_node_id(ns, parent);
  return parent_keys;
}

uint32_t connection_score(uint64_t ancestors, uint64_t descendants) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  const uint64_t related = std::min(kMax, std::min(kMax, ancestors) + std::min(kMax, descendants));
  return static_cast<uint32_t>(std::min(kMax, related + related / 2));
}

float novelty_score(uint64_t path_length, uint64_t start_related, uint64_t end_related) {
  const float length = static_cast<float>(std::min<uint64_t>(path_length, 100));
  const float spread = ((static_cast<float>(start_related) + 1.0f) + (static_cast<float>(end_related) + 1.0f)) * 0.5f;
  const float novelty = length / std::sqrt(spread);
  return std::clamp(novelty, 0.0f, 1.0f);
}

bool nodes_connected(const CausalGraph& graph, const std::string& a, const std::string& b) {
  if (a == b) return true;
  // Breadth-first from both ends, one whole level of the smaller frontier at a time; the two
  // searches meet on the first node that both have seen. A search whose frontier runs empty has
  // seen its whole connected part without meeting the other, and the answer is no.
  enum : uint8_t { kUnseen = 0, kFromA = 1, kFromB = 2 };
  IndexedGraph g(graph);
  std::vector<uint8_t> seen_by(2, kUnseen);
  std::vector<uint32_t> frontier[2] = {{g.intern(a)}, {g.intern(b)}};
  seen_by[frontier[0][0]] = kFromA;
  seen_by[frontier[1][0]] = kFromB;
  while (!frontier[0].empty() && !frontier[1].empty()) {
    const int side = frontier[0].size() <= frontier[1].size() ? 0 : 1;
    const uint8_t mine = side == 0 ? kFromA : kFromB;
    std::vector<uint32_t> next;
    for (uint32_t node : frontier[side]) {
      for (const auto* list : {&g.parents(node), &g.children(node)}) {
        if (seen_by.size() < g.size()) seen_by.resize(g.size(), kUnseen);
        for (uint32_t n : *list) {
          if (seen_by[n] == kUnseen) {
            seen_by[n] = mine;
            next.push_back(n);
          } else if (seen_by[n] != mine) {
            return true;
          }
        }
      }
    }
    frontier[side] = std::move(next);
  }
  return false;
}

namespace {

// One side of the connection-path search. State 2n+kUp is node n entered by a run of parent
// edges, 2n+kDown by a run of child edges; a state's cost is the number of runs (path steps)
// between it and the side's end. `link` is the neighbouring state toward that end.
constexpr uint32_t kUp = 0;
constexpr uint32_t kDown = 1;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct PathSide {
  std::vector<uint32_t> cost;
  std::vector<uint32_t> link;
  std::deque<std::pair<uint32_t, uint32_t>> queue;  // (state, cost when queued): 0-1 breadth-first

  void grow(size_t states) {
    if (cost.size() < states) {
      cost.resize(states, kNone);
      link.resize(states, kNone);
    }
  }
  bool relax(uint32_t state, uint32_t new_cost, uint32_t from, bool costs_one) {
    if (new_cost >= cost[state]) return false;
    cost[state] = new_cost;
    link[state] = from;
    if (costs_one) {
      queue.emplace_back(state, new_cost);
    } else {
      queue.emplace_front(state, new_cost);
    }
    return true;
  }
  // The cost of the cheapest live entry, dropping entries a cheaper one has overtaken.
  std::optional<uint32_t> top() {
    while (!queue.empty() && queue.front().second != cost[queue.front().first]) queue.pop_front();
    if (queue.empty()) return std::nullopt;
    return queue.front().second;
  }
};

}  // namespace

std::optional<std::vector<std::string>> connection_path(const CausalGraph& graph, const std::string& a,
                                                        const std::string& b) {
  if (a == b) return std::vector<std::string>{a};
  // A bidirectional 0-1 search over (node, direction) states. Forward from `a`: a run continues
  // along edges of its own direction at no cost; turning starts a new step. Backward from `b` the
  // same moves taken in reverse. The answer is the cheapest state both sides reach, and the search
  // stops once no cheaper meeting is possible (the two cheapest open costs add up to the best).
  IndexedGraph g(graph);
  const uint32_t start = g.intern(a);
  const uint32_t target = g.intern(b);
  PathSide forward, backward;
  uint32_t best = kNone, meet = kNone;
  auto grow = [&] {
    forward.grow(2 * g.size());
    backward.grow(2 * g.size());
  };
  auto consider = [&](uint32_t state) {
    if (forward.cost[state] == kNone || backward.cost[state] == kNone) return;
    const uint32_t total = forward.cost[state] + backward.cost[state];
    if (total < best) {
      best = total;
      meet = state;
    }
  };
  grow();
  for (uint32_t d : {kUp, kDown}) {
    forward.relax(2 * start + d, 1, kNone, true);
    backward.relax(2 * target + d, 0, kNone, false);
  }
  for (uint32_t d : {kUp, kDown}) consider(2 * start + d), consider(2 * target + d);

  while (true) {
    const auto top_f = forward.top();
    const auto top_b = backward.top();
    if (!top_f || !top_b || *top_f + *top_b >= best) break;
    const bool go_forward = forward.queue.size() <= backward.queue.size();
    PathSide& side = go_forward ? forward : backward;
    const auto [state, cost] = side.queue.front();
    side.queue.pop_front();
    const uint32_t node = state / 2;
    const uint32_t dir = state % 2;
    const auto& up = g.parents(node);  // loads both lists; nothing is interned until the next pop
    const auto& down = g.children(node);
    grow();
    // Forward, a run entered going up goes on to parents and turns to children (going down, the
    // reverse). Backward, what leads into (node, up) is a run going up from a child, or a turn
    // there; into (node, down), a run going down from a parent, or a turn there.
    const auto& same_run = go_forward ? (dir == kUp ? up : down) : (dir == kUp ? down : up);
    const auto& turned = go_forward ? (dir == kUp ? down : up) : same_run;
    for (uint32_t n : same_run) {
      if (side.relax(2 * n + dir, cost, state, false)) consider(2 * n + dir);
    }
    for (uint32_t n : turned) {
      if (side.relax(2 * n + (1 - dir), cost + 1, state, true)) consider(2 * n + (1 - dir));
    }
  }
  if (best == kNone) return std::nullopt;

  // States from a's side through the meeting state to b's side, then the nodes where runs turn.
  std::vector<uint32_t> states;
  for (uint32_t s = meet; s != kNone; s = forward.link[s]) states.push_back(s);
  std::reverse(states.begin(), states.end());
  for (uint32_t s = backward.link[meet]; s != kNone; s = backward.link[s]) states.push_back(s);
  std::vector<std::string> path{a};
  for (size_t i = 0; i + 1 < states.size(); ++i) {
    const uint32_t node = states[i] / 2;
    if (states[i] % 2 != states[i + 1] % 2 && g.id(node) != path.back()) path.push_back(g.id(node));
  }
  if (path.back() != b) path.push_back(b);
  return path;
}

namespace {

constexpr uint64_t kParallelNodes = 65536;

// The nodes that `keep` accepts, in the node list's order, as held (no text is made). The node
// set is walked shard by shard on several threads: the walk is pointer chasing, bound by memory
// latency, and the shards' lists joined in shard order are the node list's order.
template <class Keep>
std::vector<VersionId> collect_nodes(const CausalGraph& graph, const Keep& keep) {
  const size_t shards = graph.node_shard_count();
  std::vector<std::vector<VersionId>> found(shards);
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const size_t helpers = graph.causal_node_count() < kParallelNodes ? 0 : threads - 1;
  runtime::parallel_for(shards, helpers, [&](size_t shard) {
    graph.for_each_node_in_shard(shard, [&](const VersionId& id) {
      if (keep(id)) found[shard].push_back(id);
    });
  });
  size_t total = 0;
  for (const auto& part : found) total += part.size();
  std::vector<VersionId> all;
  all.reserve(total);
  for (auto& part : found) std::move(part.begin(), part.end(), std::back_inserter(all));
  return all;
}

// Whether a node is a key node (of `ns` only, when given). Write ids are held as digests and never
// contain ":", so they are passed over without being turned into text.
auto key_node_in(const std::optional<std::string>& ns) {
  return [&ns](const VersionId& id) {
    const auto text = id.given_text();
    const size_t colon = text ? text->find(':') : std::string_view::npos;
    return colon != std::string_view::npos && (!ns || text->substr(0, colon) == *ns);
  };
}

// The key nodes in scope and every node connected to them, copied shard by shard on several
// threads: the copy is pointer chasing, bound by memory latency, and each thread holds one shard's
// read lock at a time.
ListGraph copy_key_part(const CausalGraph& graph, const std::optional<std::string>& ns) {
  std::vector<CausalGraph::ShardLists> shards(graph.node_shard_count());
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const size_t helpers = graph.causal_node_count() < kParallelNodes ? 0 : threads - 1;
  const auto keep = key_node_in(ns);
  runtime::parallel_for(shards.size(), helpers,
                        [&](size_t shard) { graph.copy_shard_lists(shard, keep, shards[shard]); });
  return ListGraph(graph, std::move(shards));
}

}  // namespace

std::vector<HighlyConnectedEntry> highly_connected(CausalGraph& graph, const std::optional<std::string>& ns,
                                                   uint64_t k) {
  if (k == 0) return {};
  // The key nodes in scope are the graph's first nodes, in the node list's order.
  const ListGraph g = copy_key_part(graph, ns);
  const auto scope = static_cast<uint32_t>(g.starts());
  if (scope == 0) return {};
  if (graph.engine()->recording()) {
    // Each in-scope node counts as one ancestors and one descendants walk of the graph.
    std::vector<uint32_t> nodes(scope);
    for (uint32_t node = 0; node < scope; ++node) nodes[node] = node;
    for (const std::string& text : g.ids(nodes)) {
      graph.record_graph_action(graph_action::Ancestors{text});
      graph.record_graph_action(graph_action::Descendants{text});
    }
  }
  // All counts at once: the batches share what many nodes reach, where a walk per node would
  // pay for every reachable set in full.
  const ReachCounts counts = count_reach(g);
  struct Ranked {
    uint32_t score;
    uint32_t node;
  };
  std::vector<Ranked> ranked(scope);
  for (uint32_t node = 0; node < scope; ++node) {
    ranked[node] = {connection_score(counts.ancestors[node], counts.descendants[node]), node};
  }
  // Largest score first, ties in node order: the first k of a stable sort by score.
  const size_t top = std::min<uint64_t>(k, scope);
  std::partial_sort(
      ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(top), ranked.end(),
      [](const Ranked& x, const Ranked& y) { return x.score != y.score ? x.score > y.score : x.node < y.node; });
  ranked.resize(top);

  // Every node the entries name, read back as text at once: each entry's own node, then what its
  // walks up and down reach.
  Walker<const ListGraph> walker(g);
  struct Named {
    size_t self, up, down, end;  // where the entry's node, ancestors and descendants sit in `named`
  };
  std::vector<uint32_t> named;
  std::vector<Named> spans;
  for (const Ranked& r : ranked) {
    Named span{named.size(), named.size() + 1, 0, 0};
    named.push_back(r.node);
    const auto& up = walker.walk(r.node, Direction::kUp);
    named.insert(named.end(), up.begin(), up.end());
    span.down = named.size();
    const auto& down = walker.walk(r.node, Direction::kDown);
    named.insert(named.end(), down.begin(), down.end());
    span.end = named.size();
    spans.push_back(span);
  }
  std::vector<std::string> texts = g.ids(named);
  // A node removed since the copy (a write rolled back) has no text and is left out.
  auto take = [&](size_t from, size_t to) {
    std::vector<std::string> out;
    out.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
      if (!texts[i].empty()) out.push_back(std::move(texts[i]));
    }
    return out;
  };
  std::vector<HighlyConnectedEntry> entries;
  entries.reserve(ranked.size());
  for (size_t e = 0; e < ranked.size(); ++e) {
    auto name = split_key_node(texts[spans[e].self]);
    if (!name) continue;
    HighlyConnectedEntry entry{std::move(name->ns), std::move(name->key), {}, {}, ranked[e].score};
    entry.parents = take(spans[e].up, spans[e].down);
    entry.children = take(spans[e].down, spans[e].end);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::mt19937_64& thread_rng() {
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
    const auto& parents = g_.parents(node);
    const auto& children = g_.children(node);
    // Marked per node asked about: a hub's neighbours cost its links, not their square.
    std::vector<uint32_t> distinct = distinct_in_order({&parents, &children}, g_.size(), marks_);
    return neighbours_.emplace(node, std::move(distinct)).first->second;
  }

  uint64_t related(uint32_t node) {
    auto it = related_.find(node);
    if (it != related_.end()) return it->second;
    const std::string& id = g_.id(node);
    graph_.record_graph_action(graph_action::Ancestors{id});
    graph_.record_graph_action(graph_action::Descendants{id});
    // One walk each way per distinct end: the cost follows the reachable sets of the nodes the
    // walks end on, never the size of the whole graph.
    const uint64_t count = walker_.walk(node, Direction::kUp).size() + walker_.walk(node, Direction::kDown).size();
    related_.emplace(node, count);
    return count;
  }

 private:
  CausalGraph& graph_;
  IndexedGraph& g_;
  Walker<IndexedGraph> walker_;
  Marks marks_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> neighbours_;
  std::unordered_map<uint32_t, uint64_t> related_;
};

template <class T>
const T& pick(const std::vector<T>& items, std::mt19937_64& rng) {
  return items[std::uniform_int_distribution<size_t>(0, items.size() - 1)(rng)];
}

}  // namespace

std::vector<WalkCombination> random_walk_combinations(CausalGraph& graph, uint64_t n, uint64_t steps,
                                                      std::mt19937_64& rng) {
  if (steps == 0 || n == 0) return {};
  // Every node may be drawn, write ids included; only a drawn one is ever made into text.
  const std::vector<VersionId> nodes = collect_nodes(graph, [](const VersionId&) { return true; });
  if (nodes.empty()) return {};
  IndexedGraph g(graph);
  WalkMemo memo(graph, g);
  std::vector<WalkCombination> found;
  for (uint64_t attempt = 0; attempt < n; ++attempt) {
    const VersionId& start_id = pick(nodes, rng);
    auto start_name = split_key_node(start_id.text());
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
      path.push_back(current);
      current = next;
    }
    if (stuck || current == start) continue;
    auto end_name = split_key_node(g.id(current));
    if (!end_name) continue;
    const float novelty = novelty_score(path.size(), memo.related(start), memo.related(current));
    WalkCombination combination{std::move(start_name->ns),
                                std::move(start_name->key),
                                std::move(end_name->ns),
                                std::move(end_name->key),
                                {},
                                novelty};
    combination.path.reserve(path.size());
    for (uint32_t p : path) combination.path.push_back(g.id(p));
    found.push_back(std::move(combination));
  }
  std::stable_sort(found.begin(), found.end(), [](const WalkCombination& x, const WalkCombination& y) {
    return x.novelty_score > y.novelty_score;
  });
  return found;
}

}  // namespace vessik::graph
