#include "causal_graph/causal_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vessik {
namespace {

using Edges = std::vector<std::pair<std::string, std::string>>;
using Ids = std::vector<std::string>;

// A recording engine: the running state is only kept where the engine keeps what it synthesizes.
std::unique_ptr<CausalGraph> make_graph(const Edges& edges = {}) {
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kRecording);
  auto graph = std::make_unique<CausalGraph>(distinction_context_for_engine(engine));
  for (const auto& [p, c] : edges) graph->add_edge(p, c);
  return graph;
}

TEST(CausalGraph, WalksAreBreadthFirstOncePerNode) {
  struct Case {
    const char* name;
    Edges edges;
    std::string start;
    Ids ancestors;
    Ids descendants;
  };
  const Edges diamond = {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}};
  const Case cases[] = {
      {"diamond from d", diamond, "d", {"b", "c", "a"}, {}},
      {"diamond from a", diamond, "a", {}, {"b", "c", "d"}},
      {"duplicate edge", {{"a", "b"}, {"a", "b"}}, "b", {"a"}, {}},
      {"self edge", {{"a", "a"}}, "a", {"a"}, {"a"}},
      {"two-cycle", {{"a", "b"}, {"b", "a"}}, "a", {"b", "a"}, {"b", "a"}},
      {"chain nearest first", {{"x", "y"}, {"y", "z"}}, "z", {"y", "x"}, {}},
      {"unknown id", diamond, "zz", {}, {}},
  };
  for (const auto& c : cases) {
    auto g = make_graph(c.edges);
    EXPECT_EQ(g->ancestors(c.start), c.ancestors) << c.name;
    EXPECT_EQ(g->descendants(c.start), c.descendants) << c.name;
  }
}

TEST(CausalGraph, DuplicateEdgesAreKeptInBothLists) {
  auto g = make_graph({{"a", "b"}, {"a", "b"}});
  EXPECT_EQ(g->children_of("a"), (Ids{"b", "b"}));
  EXPECT_EQ(g->parents_of("b"), (Ids{"a", "a"}));
  EXPECT_EQ(g->causal_node_count(), 2u);
}

TEST(CausalGraph, RecordingAdvancesStateOnlyForKnownNodesAndNodeAdds) {
  auto g = make_graph();
  const auto start = g->state();
  EXPECT_EQ(start, g->root());

  g->add_edge("p", "q");  // records nothing, but adds both nodes
  EXPECT_EQ(g->state(), start);
  EXPECT_TRUE(g->contains("p") && g->contains("q"));

  EXPECT_TRUE(g->ancestors("nope").empty());
  EXPECT_TRUE(g->descendants("nope").empty());
  EXPECT_EQ(g->state(), start);

  g->ancestors("p");  // exists, no parents: still recorded
  const auto after_query = g->state();
  EXPECT_NE(after_query, start);

  g->add_node("p");  // existing node: recorded again, nothing else changes
  EXPECT_NE(g->state(), after_query);
  EXPECT_EQ(g->causal_node_count(), 2u);
}

TEST(CausalGraph, StateFollowsTheOrderOfRecordings) {
  // Two graphs on separate engines fed the same actions in the same order reach the same state;
  // a different order reaches a different one.
  auto a = make_graph();
  auto b = make_graph();
  auto c = make_graph();
  a->add_node("x");
  a->add_node("y");
  b->add_node("x");
  b->add_node("y");
  c->add_node("y");
  c->add_node("x");
  EXPECT_EQ(a->state(), b->state());
  EXPECT_NE(a->state(), c->state());
}

TEST(CausalGraph, KeysConnected) {
  struct Case {
    std::string a, b;
    bool expected;
  };
  auto g = make_graph({{"p", "c1"}, {"p", "c2"}, {"c1", "g"}, {"lone1", "lone2"}});
  g->add_node("island");
  const Case cases[] = {
      {"same", "same", true},  // equal ids need not be nodes
      {"p", "c1", true},      {"c1", "p", true},      {"p", "g", true},       {"c1", "c2", true},
      {"g", "c2", true},      {"island", "p", false}, {"lone2", "c1", false}, {"u1", "u2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(g->keys_connected(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(CausalGraph, AddNodeWithParentsLinksInOrder) {
  auto g = make_graph();
  g->add_node_with_parents("ns:k", {"ns:a", "ns:b"});
  EXPECT_EQ(g->parents_of("ns:k"), (Ids{"ns:a", "ns:b"}));
  EXPECT_EQ(g->ancestors("ns:k"), (Ids{"ns:a", "ns:b"}));
}

// Removals against a plain edge list: every other node keeps its lists in edge order (one entry
// or many, self-edges and duplicates included), every removed id is gone from the lists and the
// node set, and an id that comes back starts with no edges.
TEST(CausalGraph, RemovedNodesLeaveEveryListAndTheRestStayIntact) {
  auto g = make_graph();
  std::mt19937 rng(7);
  constexpr int kNodes = 3000;
  auto name = [](int i) { return (i % 3 == 0 ? std::string(64, 'a') + "_" : "n") + std::to_string(i); };
  Edges edges;
  for (int i = 0; i < 4 * kNodes; ++i) {
    // Mostly a chain, some nodes with several parents or children, a few self-edges.
    const int child = i % kNodes;
    const int parent = i < kNodes ? std::max(0, child - 1) : static_cast<int>(rng() % kNodes);
    edges.emplace_back(name(parent), name(i % 97 == 0 ? parent : child));
    g->add_edge(edges.back().first, edges.back().second);
  }
  std::vector<std::string> gone;
  for (int i = 0; i < kNodes; i += 1 + static_cast<int>(rng() % 4)) gone.push_back(name(i));
  for (const auto& id : gone) g->remove_node(id);
  auto removed = [&](const std::string& id) { return std::find(gone.begin(), gone.end(), id) != gone.end(); };
  std::erase_if(edges, [&](const auto& e) { return removed(e.first) || removed(e.second); });

  auto nodes = g->all_nodes();
  EXPECT_EQ(nodes.size(), size_t{kNodes} - gone.size());
  EXPECT_EQ(g->causal_node_count(), nodes.size());
  for (int i = 0; i < kNodes; ++i) {
    const std::string id = name(i);
    EXPECT_EQ(g->contains(id), !removed(id)) << id;
    Ids parents, children;
    for (const auto& [p, c] : edges) {
      if (c == id) parents.push_back(p);
      if (p == id) children.push_back(c);
    }
    ASSERT_EQ(g->parents_of(id), parents) << id;
    ASSERT_EQ(g->children_of(id), children) << id;
  }
  g->add_edge(gone.front(), "fresh");
  EXPECT_EQ(g->parents_of(gone.front()), Ids{});
  EXPECT_EQ(g->children_of(gone.front()), Ids{"fresh"});
}

TEST(CausalGraph, ConcurrentEdgesKeepBothListsComplete) {
  auto g = make_graph();
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string child = "c" + std::to_string(t) + "_" + std::to_string(i);
        g->add_edge("hub", child);
        g->add_node(child);
        g->ancestors(child);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g->children_of("hub").size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(g->descendants("hub").size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(g->causal_node_count(), uint64_t{kThreads * kPerThread + 1});
}

}  // namespace
}  // namespace vessik
