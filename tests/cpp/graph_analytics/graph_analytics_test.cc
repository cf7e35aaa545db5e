#include "graph_analytics/graph_analytics.h"
#include "graph_analytics/indexed_graph.h"
#include "graph_analytics/reach_counts.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vessik::graph {
namespace {

using Edges = std::vector<std::pair<std::string, std::string>>;
using Ids = std::vector<std::string>;

std::unique_ptr<CausalGraph> make_graph(const Edges& edges, bool recording = false) {
  auto engine =
      std::make_shared<quorl::Engine>(recording ? quorl::Engine::Mode::kRecording : quorl::Engine::Mode::kNonRecording);
  auto graph = std::make_unique<CausalGraph>(distinction_context_for_engine(engine));
  for (const auto& [p, c] : edges) graph->add_edge(p, c);
  return graph;
}

// The reference: breadth-first search in which a node's neighbours are all its ancestors and all
// its descendants, as the graph's own walks list them. Distances in steps from `a`, -1 if unreached.
std::map<std::string, int> reference_distances(CausalGraph& g, const std::string& a) {
  std::map<std::string, int> dist{{a, 0}};
  std::deque<std::string> queue{a};
  while (!queue.empty()) {
    const std::string x = queue.front();
    queue.pop_front();
    Ids related = g.ancestors(x);
    const Ids below = g.descendants(x);
    related.insert(related.end(), below.begin(), below.end());
    for (const auto& n : related) {
      if (dist.emplace(n, dist[x] + 1).second) queue.push_back(n);
    }
  }
  return dist;
}

bool related(CausalGraph& g, const std::string& x, const std::string& y) {
  for (const auto& n : g.ancestors(x)) {
    if (n == y) return true;
  }
  for (const auto& n : g.descendants(x)) {
    if (n == y) return true;
  }
  return false;
}

TEST(GraphAnalytics, ConnectionAndPathMatchTheReferenceOnRandomGraphs) {
  // Sparse random graphs with self-edges, duplicate edges and cycles, so that several connected
  // parts, long chains and turns all occur.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60; ++round) {
    const int n = 4 + round % 17;
    const int m = static_cast<int>(rng() % (2 * n));
    Edges edges;
    for (int e = 0; e < m; ++e) {
      edges.emplace_back("n" + std::to_string(rng() % n), "n" + std::to_string(rng() % n));
    }
    auto g = make_graph(edges);
    for (int i = 0; i < n; ++i) g->add_node("n" + std::to_string(i));
    for (int i = 0; i < n; ++i) {
      const std::string a = "n" + std::to_string(i);
      const auto dist = reference_distances(*g, a);
      for (int j = 0; j < n; ++j) {
        const std::string b = "n" + std::to_string(j);
        const auto it = dist.find(b);
        const bool expected = it != dist.end();
        ASSERT_EQ(nodes_connected(*g, a, b), expected) << "round " << round << " " << a << "-" << b;
        const auto path = connection_path(*g, a, b);
        ASSERT_EQ(path.has_value(), expected) << "round " << round << " " << a << "-" << b;
        if (!path) continue;
        ASSERT_EQ(static_cast<int>(path->size()) - 1, it->second) << "round " << round << " " << a << "-" << b;
        EXPECT_EQ(path->front(), a);
        EXPECT_EQ(path->back(), b);
        for (size_t s = 0; s + 1 < path->size(); ++s) {
          EXPECT_TRUE(related(*g, (*path)[s], (*path)[s + 1])) << (*path)[s] << " " << (*path)[s + 1];
        }
      }
    }
  }
}

TEST(GraphAnalytics, PathsOfTheDocumentedShapes) {
  struct Case {
    const char* name;
    Edges edges;
    std::string a, b;
    std::optional<Ids> path;
  };
  const Case cases[] = {
      {"chain skips to a distant descendant", {{"a", "b"}, {"b", "c"}}, "a", "c", Ids{"a", "c"}},
      {"through a common parent", {{"p", "a"}, {"p", "b"}}, "a", "b", Ids{"a", "p", "b"}},
      {"through a common child", {{"a", "c"}, {"b", "c"}}, "a", "b", Ids{"a", "c", "b"}},
      {"two parts", {{"a", "b"}, {"c", "d"}}, "a", "d", std::nullopt},
      {"self edge only", {{"a", "a"}, {"b", "b"}}, "a", "b", std::nullopt},
      {"cycle", {{"a", "b"}, {"b", "c"}, {"c", "a"}}, "c", "b", Ids{"c", "b"}},
      {"zigzag", {{"a", "x"}, {"y", "x"}, {"y", "b"}}, "a", "b", Ids{"a", "x", "y", "b"}},
  };
  for (const auto& c : cases) {
    auto g = make_graph(c.edges);
    EXPECT_EQ(connection_path(*g, c.a, c.b), c.path) << c.name;
    EXPECT_EQ(nodes_connected(*g, c.a, c.b), c.path.has_value()) << c.name;
  }
}

TEST(GraphAnalytics, HighlyConnectedRanksKeyNodesWithTheirWalks) {
  // "v1_1" is a write id (no colon): never ranked. "ns:x:y" reads back as namespace ns, key x:y.
  auto g = make_graph({{"ns:a", "ns:b"}, {"ns:a", "ns:c"}, {"ns:c", "ns:x:y"}, {"v1_1", "v1_2"}, {"o:q", "o:q"}});
  const auto top = highly_connected(*g, std::string("ns"), 10);
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0].key, "a");
  EXPECT_EQ(top[0].children, (Ids{"ns:b", "ns:c", "ns:x:y"}));
  EXPECT_EQ(top[0].connection_score, 4u);  // 3 + 3/2
  // "c" and "x:y" tie at 3; ties keep the node list's order, which is unspecified.
  std::map<std::string, const HighlyConnectedEntry*> tied{{top[1].key, &top[1]}, {top[2].key, &top[2]}};
  ASSERT_EQ(tied.count("c") + tied.count("x:y"), 2u);
  EXPECT_EQ(tied["c"]->parents, (Ids{"ns:a"}));
  EXPECT_EQ(tied["c"]->children, (Ids{"ns:x:y"}));
  EXPECT_EQ(tied["c"]->connection_score, 3u);
  EXPECT_EQ(tied["x:y"]->ns, "ns");
  EXPECT_EQ(tied["x:y"]->parents, (Ids{"ns:c", "ns:a"}));
  EXPECT_EQ(tied["x:y"]->connection_score, 3u);
  EXPECT_EQ(top[3].key, "b");
  EXPECT_EQ(top[3].connection_score, 1u);

  EXPECT_EQ(highly_connected(*g, std::string("ns"), 2).size(), 2u);
  EXPECT_TRUE(highly_connected(*g, std::string("other"), 10).empty());
  EXPECT_TRUE(highly_connected(*g, std::nullopt, 0).empty());
  // A self-edge makes a node its own ancestor and descendant once.
  const auto own = highly_connected(*g, std::string("o"), 10);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].parents, (Ids{"o:q"}));
  EXPECT_EQ(own[0].connection_score, 3u);
}

// The ranking as the graph's own walks give it: one ancestors and one descendants walk per key
// node in scope, in the node list's order, then a stable sort by score and the cut to k.
std::vector<HighlyConnectedEntry> reference_highly_connected(CausalGraph& g, const std::optional<std::string>& ns,
                                                             uint64_t k) {
  std::vector<HighlyConnectedEntry> all;
  for (const auto& id : g.all_nodes()) {
    const auto name = split_key_node(id);
    if (!name || (ns && name->ns != *ns)) continue;
    HighlyConnectedEntry entry{name->ns, name->key, g.ancestors(id), g.descendants(id), 0};
    entry.connection_score = connection_score(entry.parents.size(), entry.children.size());
    all.push_back(std::move(entry));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& x, const auto& y) { return x.connection_score > y.connection_score; });
  if (all.size() > k) all.resize(k);
  return all;
}

// Graphs of the shapes that stress the counting: stars both ways, long chains (rows widen),
// isolated nodes (rows stay narrow), big cycles with tails, and random mixes with write ids.
Edges shaped_graph(const std::string& shape, int n, std::mt19937_64& rng) {
  Edges edges;
  auto id = [](int i) { return "ns:" + std::to_string(i); };
  for (int i = 1; i < n; ++i) {
    if (shape == "star of parents") edges.emplace_back(id(i), id(0));
    if (shape == "star of children") edges.emplace_back(id(0), id(i));
    if (shape == "chain") edges.emplace_back(id(i - 1), id(i));
    if (shape == "cycle with tails") {
      edges.emplace_back(id(i < n / 2 ? i - 1 : static_cast<int>(rng() % (n / 2))), id(i));
      if (i == n / 2 - 1) edges.emplace_back(id(i), id(0));
    }
    if (shape == "random") {
      const int parent = rng() % 8 == 0 ? static_cast<int>(rng() % n) : static_cast<int>(rng() % i);
      edges.emplace_back(rng() % 5 == 0 ? "w" + std::to_string(i) : id(parent), id(i));
      if (rng() % 3 == 0) edges.emplace_back(id(static_cast<int>(rng() % i)), id(i));
    }
  }
  return edges;
}

TEST(GraphAnalytics, HighlyConnectedMatchesTheWalkPerNodeRanking) {
  std::mt19937_64 rng(23);
  const char* shapes[] = {"star of parents", "star of children", "chain", "cycle with tails", "random", "isolated"};
  for (const char* shape : shapes) {
    for (int n : {2, 70, 400}) {
      const Edges edges = shaped_graph(shape, n, rng);
      // Two copies of one graph: the same answer, and on recording engines (small graphs, where
      // hashing every recorded walk stays cheap) the same recorded walks.
      const bool recording = n < 100;
      auto g = make_graph(edges, recording);
      auto reference = make_graph(edges, recording);
      for (auto* graph : {g.get(), reference.get()}) {
        for (int i = 0; i < n; i += 3) graph->add_node("ns:" + std::to_string(i));
        graph->add_node("other:x");
      }
      for (const auto& [ns, k] : {std::pair<std::optional<std::string>, uint64_t>{std::nullopt, 1000000},
                                  {std::string("ns"), 7},
                                  {std::string("none"), 5}}) {
        const auto got = highly_connected(*g, ns, k);
        const auto want = reference_highly_connected(*reference, ns, k);
        ASSERT_EQ(got.size(), want.size()) << shape << " " << n;
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].ns + ":" + got[i].key, want[i].ns + ":" + want[i].key) << shape << " " << n << " #" << i;
          ASSERT_EQ(got[i].connection_score, want[i].connection_score) << shape << " " << n << " #" << i;
          ASSERT_EQ(got[i].parents, want[i].parents) << shape << " " << n << " #" << i;
          ASSERT_EQ(got[i].children, want[i].children) << shape << " " << n << " #" << i;
        }
        ASSERT_EQ(g->state(), reference->state()) << shape << " " << n;
      }
    }
  }
}

TEST(GraphAnalytics, ReachCountsMatchTheWalks) {
  // Small graphs dense with cycles and self-edges, and one larger than a batch of sources, against
  // the graph's own walks.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    const int n = round == 0 ? 1500 : 3 + round % 23;
    const int m = round == 0 ? 3 * n : static_cast<int>(rng() % (3 * n));
    Edges edges;
    for (int e = 0; e < m; ++e) {
      // Mostly older parents (like linked puts), sometimes any pair, so cycles appear.
      const int child = static_cast<int>(rng() % n);
      const int parent = (rng() % 4 != 0 && child > 0) ? static_cast<int>(rng() % child) : static_cast<int>(rng() % n);
      edges.emplace_back("ns:" + std::to_string(parent), "ns:" + std::to_string(child));
    }
    auto g = make_graph(edges);
    std::vector<CausalGraph::ShardLists> shards(g->node_shard_count());
    for (size_t s = 0; s < shards.size(); ++s) g->copy_shard_lists(s, [](const VersionId&) { return true; }, shards[s]);
    const ListGraph copy(*g, std::move(shards));
    ASSERT_EQ(copy.size(), g->causal_node_count());
    std::vector<uint32_t> nodes(copy.size());
    for (uint32_t v = 0; v < copy.size(); ++v) nodes[v] = v;
    const Ids ids = copy.ids(nodes);
    ASSERT_EQ(ids, g->all_nodes());
    // One-word rows: 64 sources per batch, so the larger graph takes many batches.
    const ReachCounts counts = count_reach(copy, round % 2 == 0 ? 1 : 64);
    for (uint32_t v = 0; v < copy.size(); ++v) {
      const std::string& id = ids[v];
      ASSERT_EQ(counts.ancestors[v], g->ancestors(id).size()) << "round " << round << " " << id;
      ASSERT_EQ(counts.descendants[v], g->descendants(id).size()) << "round " << round << " " << id;
    }
  }
}

TEST(GraphAnalytics, ScoresSaturate) {
  const uint64_t big = uint64_t{1} << 40;
  EXPECT_EQ(connection_score(0, 0), 0u);
  EXPECT_EQ(connection_score(2, 1), 4u);
  EXPECT_EQ(connection_score(big, big), 4294967295u);
  EXPECT_EQ(connection_score(3000000000u, 0), 4294967295u);  // 3e9 + 1.5e9 would wrap
  EXPECT_EQ(connection_score(UINT64_MAX, UINT64_MAX), 4294967295u);
  EXPECT_FLOAT_EQ(novelty_score(1, 1, 1), 0.70710677f);
  EXPECT_FLOAT_EQ(novelty_score(UINT64_MAX, 0, 0), 1.0f);  // clamped
  EXPECT_GT(novelty_score(1, UINT64_MAX, UINT64_MAX), 0.0f);
  EXPECT_LT(novelty_score(1, UINT64_MAX, UINT64_MAX), 1e-9f);
}

TEST(GraphAnalytics, RandomWalksFollowTheDocumentedRules) {
  auto& rng = thread_rng();
  {
    // On a -> b: one step always lands on the other node; two steps come back to the start.
    auto g = make_graph({{"ns:a", "ns:b"}});
    const auto one = random_walk_combinations(*g, 50, 1, rng);
    ASSERT_FALSE(one.empty());
    for (const auto& w : one) {
      EXPECT_NE(w.start_key, w.end_key);
      EXPECT_EQ(w.path, (Ids{"ns:" + w.start_key}));
      EXPECT_FLOAT_EQ(w.novelty_score, 0.70710677f);
    }
    EXPECT_TRUE(random_walk_combinations(*g, 50, 2, rng).empty());
  }
  {
    // From the middle of x - m - y, reached from x, the walk goes on to y, never back.
    auto g = make_graph({{"ns:x", "ns:m"}, {"ns:m", "ns:y"}});
    for (const auto& w : random_walk_combinations(*g, 200, 2, rng)) {
      ASSERT_EQ(w.path.size(), 2u);
      if (w.path[1] == "ns:m") {
        EXPECT_NE(w.end_key, w.start_key);
      }
    }
  }
  {
    // Self-edges and cycles do not trap a walk: it takes exactly `steps` steps.
    auto g = make_graph({{"ns:a", "ns:a"}, {"ns:a", "ns:b"}, {"ns:b", "ns:a"}, {"ns:b", "ns:c"}});
    for (const auto& w : random_walk_combinations(*g, 100, 25, rng)) EXPECT_EQ(w.path.size(), 25u);
  }
  {
    // A node without neighbours and a write id never complete a walk.
    auto g = make_graph({{"w1", "w2"}});
    g->add_node("ns:lonely");
    EXPECT_TRUE(random_walk_combinations(*g, 100, 3, rng).empty());
    EXPECT_TRUE(random_walk_combinations(*g, 0, 3, rng).empty());
  }
}

// A node's neighbours are its parents then its children, each once at its first place; finding them
// marks each link once, so a hub's D links cost D steps rather than searches of the list being built.
TEST(GraphAnalytics, DistinctNeighboursKeepFirstPlacesAtOneMarkPerLink) {
  struct CountingMarks : Marks {
    uint64_t marked = 0;
    bool mark(uint32_t n) {
      ++marked;
      return Marks::mark(n);
    }
  };
  struct Case {
    std::vector<uint32_t> parents, children, want;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{3, 1, 3}, {1, 2, 3, 0}, {3, 1, 2, 0}},
      {{5, 5, 5}, {}, {5}},
      {{}, {4, 0, 4}, {4, 0}},
      {{0, 1}, {0, 1}, {0, 1}},
  };
  CountingMarks marks;
  for (const Case& c : cases) {  // one set of marks, reused round after round
    EXPECT_EQ(distinct_in_order({&c.parents, &c.children}, 6, marks), c.want);
  }
  for (const uint32_t d : {1'000u, 100'000u}) {
    std::vector<uint32_t> parents, children, want;
    for (uint32_t i = 0; i < d; ++i) parents.push_back(d - 1 - i);
    for (uint32_t i = 0; i < d; i += 10) parents.push_back(i);
    for (uint32_t i = 0; i < d; i += 3) children.push_back(i);
    children.push_back(d);
    want = std::vector<uint32_t>(parents.begin(), parents.begin() + d);
    want.push_back(d);
    marks.marked = 0;
    EXPECT_EQ(distinct_in_order({&parents, &children}, d + 1, marks), want) << d;
    EXPECT_EQ(marks.marked, parents.size() + children.size()) << d;
  }
}

TEST(GraphAnalytics, WalkNoveltyCountsMatchTheWalksAtAnyNumberOfEnds) {
  // Many attempts, so many distinct ends share the memo of one call.
  std::mt19937_64 rng(5);
  Edges edges;
  for (int child = 1; child < 300; ++child) {
    for (int p = 0; p < 2; ++p)
      edges.emplace_back("ns:" + std::to_string(rng() % child), "ns:" + std::to_string(child));
  }
  edges.emplace_back("ns:7", "ns:3");  // a cycle
  auto g = make_graph(edges);
  const auto walks = random_walk_combinations(*g, 3000, 3, thread_rng());
  std::set<std::string> ends;
  for (const auto& w : walks) {
    const std::string start = "ns:" + w.start_key;
    const std::string end = "ns:" + w.end_key;
    ends.insert(start);
    ends.insert(end);
    const uint64_t s = g->ancestors(start).size() + g->descendants(start).size();
    const uint64_t e = g->ancestors(end).size() + g->descendants(end).size();
    ASSERT_FLOAT_EQ(w.novelty_score, novelty_score(3, s, e)) << start << " " << end;
  }
  EXPECT_GT(ends.size(), 64u);
}

TEST(GraphAnalytics, SmallHelpers) {
  EXPECT_EQ(collect_parent_node_ids("ns", {"a", "b:c"}), (Ids{"ns:a", "ns:b:c"}));
  EXPECT_TRUE(collect_parent_node_ids("ns", {}).empty());
  EXPECT_EQ(collect_other_neighbours(Ids{"a", "b", "a", "c"}, std::string("a")), (Ids{"b", "c"}));
  EXPECT_TRUE(collect_other_neighbours(Ids{"a", "a"}, std::string("a")).empty());
  const auto split = split_key_node("a:b:c");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->ns, "a");
  EXPECT_EQ(split->key, "b:c");
  EXPECT_FALSE(split_key_node("abc_123"));
}

}  // namespace
}  // namespace vessik::graph
