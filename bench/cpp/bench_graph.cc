// Causal links and graph analytics through the database object, at two sizes: N keys linked by
// put_with_causal_links, each to 3 parents drawn uniformly among earlier keys (about 3N links),
// then 1,000 random pairs through are_connected and get_connection_path, and one
// get_highly_connected(k=10). Prints the times and how each grows from the small to the large size.
// Usage: bench_graph [large N] [small N]   (defaults 100000 and 10000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/vessik.h"
#include "runtime/run_sync.h"

using namespace vessik;
using Clock = std::chrono::steady_clock;

namespace {

// The same pairs feed both are_connected and get_connection_path, so both per-pair averages cover
// identical queries.
constexpr int kPairs = 1000;
// Key 0 gets no parents, so print reports kParents * (n - 1) links. Parents are drawn
// independently, so one key may name the same parent twice.
constexpr int kParents = 3;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Timings {
  double put_per_key_us = 0;
  double connected_per_pair_us = 0;
  double path_per_pair_us = 0;
  double highly_connected_ms = 0;
  int connected = 0;
  double mean_path_length = 0;
};

std::string key_of(int i) { return "k" + std::to_string(i); }

// Each size gets a fresh in-memory database with background_enabled off, and the generator is
// seeded with 42. Every size therefore starts from the same random sequence.
asio::awaitable<Timings> run(int n) {
  VessikConfig config;
  config.background_enabled = false;
  auto opening = Vessik::open_in_memory(config);
  std::shared_ptr<Vessik> db = co_await std::move(opening);
  std::mt19937_64 rng(42);
  Timings t;

  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> parents;
    // The i > 0 guard matters because key 0 has no earlier keys, and the range (0, i - 1) would be
    // empty.
    for (int p = 0; i > 0 && p < kParents; ++p) {
      parents.push_back(key_of(std::uniform_int_distribution<int>(0, i - 1)(rng)));
    }
    auto linking = db->put_with_causal_links("bench", key_of(i), Json(i), std::move(parents));
    auto linked = co_await std::move(linking);
    // Any refused put ends the whole process with exit code 1 rather than timing a partial graph.
    if (!linked) {
      std::fprintf(stderr, "put failed: %s\n", linked.error().display().c_str());
      std::exit(1);
    }
  }
  // Microseconds per key, e.g. 2 s over 100,000 keys gives 20 us/key.
  t.put_per_key_us = seconds_since(t0) * 1e6 / n;

  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    // Both ends are drawn independently, so a pair may name the same key twice.
    std::uniform_int_distribution<int> any(0, n - 1);
    pairs.emplace_back(key_of(any(rng)), key_of(any(rng)));
  }
  t0 = Clock::now();
  for (const auto& [a, b] : pairs) {
    auto testing = db->are_connected("bench", a, b);
    t.connected += (co_await std::move(testing)) ? 1 : 0;
  }
  t.connected_per_pair_us = seconds_since(t0) * 1e6 / kPairs;

  size_t path_steps = 0;
  t0 = Clock::now();
  for (const auto& [a, b] : pairs) {
    auto finding = db->get_connection_path("bench", a, b);
    auto path = co_await std::move(finding);
    // A pair with no path adds zero steps, but the mean below still divides by kPairs. Unconnected
    // pairs therefore pull the mean path length down.
    if (path) path_steps += path->size();
  }
  t.path_per_pair_us = seconds_since(t0) * 1e6 / kPairs;
  t.mean_path_length = static_cast<double>(path_steps) / kPairs;

  t0 = Clock::now();
  auto ranking = db->get_highly_connected(std::nullopt, 10);
  auto top = co_await std::move(ranking);
  t.highly_connected_ms = seconds_since(t0) * 1e3;
  // An empty ranking only warns on stderr; the timing is still returned and printed.
  if (top.empty()) std::fprintf(stderr, "no highly connected keys\n");
  co_return t;
}

void print(int n, const Timings& t) {
  std::printf(
      "%8d keys %8d links | put %7.2f us/key | are_connected %9.1f us/pair (%d connected) | "
      "get_connection_path %9.1f us/pair (mean %.2f keys) | get_highly_connected(k=10) %9.1f ms\n",
      n, kParents * (n - 1), t.put_per_key_us, t.connected_per_pair_us, t.connected, t.path_per_pair_us,
      t.mean_path_length, t.highly_connected_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int large = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int small = argc > 2 ? std::atoi(argv[2]) : 10000;
  // The small size runs first, each size on its own database, so the large run starts from an
  // empty store.
  const Timings s = runtime::run_sync(run(small));
  print(small, s);
  const Timings l = runtime::run_sync(run(large));
  print(large, l);
  // Each growth figure is large over small, e.g. 10x keys with put x1.00 means the per-key put
  // cost stayed flat.
  std::printf(
      "growth x%.1f keys | put x%.2f | are_connected x%.2f | get_connection_path x%.2f | "
      "get_highly_connected x%.2f\n",
      static_cast<double>(large) / small, l.put_per_key_us / s.put_per_key_us,
      l.connected_per_pair_us / s.connected_per_pair_us, l.path_per_pair_us / s.path_per_pair_us,
      l.highly_connected_ms / s.highly_connected_ms);
  return 0;
}
