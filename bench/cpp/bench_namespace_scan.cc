// What a scan of one namespace costs beside the rest of the store, through the store alone:
//  1. a filtered query of a 3-key namespace beside 0 and N other keys (median of 21);
//  2. the put tax of a view over that namespace: 20,000 puts of new keys elsewhere, each asking
//     for a view refresh as the database's put does, with the view and without it (process CPU per
//     put, and the wall time until the last refresh ends);
//  3. a query of a namespace that holds a tenth of a store of P keys (near the most a namespace's
//     list is read for: a larger one walks the shards as before);
//  4. a join: a node over an empty store joining a seed whose K keys sit in one namespace, or one
//     to a namespace (time of the joiner's start, which includes the whole snapshot).
// Usage: bench_namespace_scan [N other keys] [K join keys] [join runs] [P]   (defaults 1000000, 50000, 3,
// 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_node.h"
#include "query/execute.h"
#include "runtime/run_sync.h"
#include "views/view_manager.h"

using namespace vessik;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void fill(CausalStorage& storage, int n, const std::string& prefix, bool one_namespace_a_key) {
  constexpr int kBatch = 10'000;
  for (int from = 0; from < n; from += kBatch) {
    std::vector<std::pair<FullKey, Json>> items;
    for (int i = from; i < std::min(n, from + kBatch); ++i) {
      const std::string key = prefix + std::to_string(i);
      items.push_back({one_namespace_a_key ? FullKey{key, "k"} : FullKey{"rest", key},
                       Json::object({{"i", i}, {"team", i % 2 ? "a" : "b"}})});
    }
    if (!storage.storage_put_batch(std::move(items)).ok()) std::abort();
  }
}

struct PutTax {
  double cpu_us_per_put;
  double wall_ms;
};

PutTax put_tax(const std::shared_ptr<CausalStorage>& storage, ViewManager& views) {
  constexpr int kPuts = 20'000;
  static int round = 0;
  const std::string prefix = "w" + std::to_string(round++) + "_";
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < kPuts; ++i) {
    if (!storage->storage_put("rest", prefix + std::to_string(i), Json::object({{"i", i}})).ok()) std::abort();
    views.request_refresh();
  }
  while (!views.refresh_idle()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return {(cpu_seconds() - cpu0) * 1e6 / kPuts, ms_since(t0)};
}

void scan_rows(int others) {
  const DistinctionContext context = distinction_context_new();
  auto storage = std::make_shared<CausalStorage>(context.engine);
  for (int i = 0; i < 3; ++i) {
    (void)storage->storage_put("tiny", "t" + std::to_string(i), Json::object({{"team", i % 2 ? "a" : "b"}}));
  }
  fill(*storage, others, "r", false);
  Query q;
  q.filters.push_back(Filter::compare(FilterKind::kEq, "team", Json("b")));
  std::vector<double> ms;
  for (int r = 0; r < 21; ++r) {
    const auto t0 = Clock::now();
    if (query_namespace(q, *storage, "tiny").total_count != 2) std::abort();
    ms.push_back(ms_since(t0));
  }
  auto plain = view_manager_new(storage, context);
  const PutTax without = put_tax(storage, *plain);
  auto views = view_manager_new(storage, context);
  ViewDefinition d;
  d.name = "tiny_b";
  d.source_collection = "tiny";
  d.query = q;
  d.created_at = Timestamp::now();
  if (!views->create_view(std::move(d)).ok()) std::abort();
  const PutTax with = put_tax(storage, *views);
  std::printf(
      "%8d other keys | query(\"tiny\") %8.3f ms | put without a view %6.1f us CPU (%6.0f ms wall) | with a view over "
      "\"tiny\" %6.1f us CPU (%6.0f ms wall)\n",
      others, median(ms), without.cpu_us_per_put, without.wall_ms, with.cpu_us_per_put, with.wall_ms);
}

// A namespace that is a tenth of the store: read from its list of keys rather than by a walk of the
// shards, which reads ten times as many entries but each one at less cost.
void part_rows(int total) {
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  CausalStorage storage(engine);
  fill(storage, total - total / 10, "r", false);
  std::vector<std::pair<FullKey, Json>> items;
  for (int i = 0; i < total / 10; ++i) {
    items.push_back({FullKey{"part", "p" + std::to_string(i)}, Json::object({{"team", i % 2 ? "a" : "b"}})});
  }
  if (!storage.storage_put_batch(std::move(items)).ok()) std::abort();
  Query q;
  q.filters.push_back(Filter::compare(FilterKind::kEq, "team", Json("b")));
  std::vector<double> ms, cpu;
  for (int r = 0; r < 9; ++r) {
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    if (query_namespace(q, storage, "part").total_count != static_cast<uint64_t>((total / 10 + 1) / 2)) std::abort();
    ms.push_back(ms_since(t0));
    cpu.push_back((cpu_seconds() - cpu0) * 1e3);
  }
  std::printf("%8d keys, a tenth in \"part\" | query(\"part\") %8.2f ms wall, %8.2f ms CPU (median of 9)\n", total,
              median(ms), median(cpu));
}

ClusterConfig quiet_config() {
  ClusterConfig c;
  c.bind_addr = *net::parse_socket_addr("127.0.0.1:0");
  c.health_check_interval = std::chrono::hours(1);
  c.gossip_interval = std::chrono::hours(1);
  c.anti_entropy_interval = std::chrono::hours(1);
  c.join_timeout = std::chrono::seconds(600);
  return c;
}

double join_ms(int keys, bool one_namespace_a_key) {
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  auto seed_store = std::make_shared<CausalStorage>(engine);
  fill(*seed_store, keys, "k", one_namespace_a_key);
  auto seed = std::make_shared<ClusterNode>(seed_store, engine, quiet_config());
  if (!runtime::run_sync(seed->start()).ok()) std::abort();
  ClusterConfig config = quiet_config();
  config.join_addr = seed->bound_address();
  auto joiner_store = std::make_shared<CausalStorage>(engine);
  auto joiner = std::make_shared<ClusterNode>(joiner_store, engine, config);
  const auto t0 = Clock::now();
  if (!runtime::run_sync(joiner->start()).ok()) std::abort();
  const double ms = ms_since(t0);
  if (joiner_store->storage_key_count() != static_cast<uint64_t>(keys)) std::abort();
  runtime::run_sync(joiner->stop());
  runtime::run_sync(seed->stop());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int others = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  const int keys = argc > 2 ? std::atoi(argv[2]) : 50'000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const int part_total = argc > 4 ? std::atoi(argv[4]) : 1'000'000;
  part_rows(part_total);
  scan_rows(0);
  scan_rows(others);
  for (const bool spread : {false, true}) {
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) ms.push_back(join_ms(keys, spread));
    std::printf("join of %d keys %-24s | %9.0f ms (median of %d)\n", keys,
                spread ? "one namespace a key" : "in one namespace", median(ms), runs);
  }
  return 0;
}
