// A random walk beside a hub: one key node with D parents (every tenth linked twice), then
// random_walk_combinations(5, 10) over the graph, at two sizes of D. Prints the median time of the
// walk at each size and their ratio beside the ratio of D (a walk that costs the hub's links grows
// like D), and a digest of the walks of a seeded generator, which is the same on every build that
// makes the same choices.
// Usage: bench_hub_walk [large D] [small D] [runs]   (defaults 200000, 25000, 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "graph_analytics/graph_analytics.h"

using namespace vessik;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<CausalGraph> hub_graph(int d) {
  auto graph = std::make_unique<CausalGraph>(distinction_context_new());
  std::vector<std::string> parents;
  for (int i = 0; i < d; ++i) {
    parents.push_back("b:p" + std::to_string(i));
    graph->add_node(parents.back());
  }
  for (int i = 0; i < d; i += 10) parents.push_back(parents[static_cast<size_t>(i)]);
  graph->add_node_with_parents("b:hub", parents);
  for (int i = 0; i < 20; ++i) graph->add_node_with_parents("b:c" + std::to_string(i), {"b:hub"});
  return graph;
}

double median_ms(CausalGraph& graph, int runs) {
  std::vector<double> ms;
  std::mt19937_64 rng(1);
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    (void)graph::random_walk_combinations(graph, 5, 10, rng);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

size_t digest(CausalGraph& graph) {
  std::mt19937_64 rng(7);
  std::string text;
  for (const auto& w : graph::random_walk_combinations(graph, 200, 10, rng)) {
    text +=
        w.start_ns + ":" + w.start_key + ">" + w.end_ns + ":" + w.end_key + "=" + std::to_string(w.novelty_score) + "[";
    for (const auto& p : w.path) text += p + ",";
    text += "]";
  }
  return std::hash<std::string>{}(text);
}

}  // namespace

int main(int argc, char** argv) {
  const int large = argc > 1 ? std::atoi(argv[1]) : 200'000;
  const int small = argc > 2 ? std::atoi(argv[2]) : 25'000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  double times[2];
  int i = 0;
  for (const int d : {small, large}) {
    auto graph = hub_graph(d);
    times[i++] = median_ms(*graph, runs);
    std::printf("D %7d | walk (5, 10) %9.2f ms (median of %d) | digest of 200 seeded walks %016zx\n", d, times[i - 1],
                runs, digest(*graph));
  }
  std::printf("growth x%.1f D | walk x%.2f\n", static_cast<double>(large) / small, times[1] / times[0]);
  return 0;
}
