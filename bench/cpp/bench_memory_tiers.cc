// Costs on the read path's memory side, each beside a peer measured in the same run:
// - a shared AsyncRwLock hold (try_read + release) beside a std::shared_mutex shared hold;
// - a hot-tier hit beside recording its Get action alone: the fold of the action into the engine
//   dominates a hit, and the ratio shows what the tier adds to it;
// - hot-tier puts of distinct keys into a full tier (each one evicts) from 8 threads beside one
//   thread: the tier is striped, so the ratio shows how far puts scale across cores;
// - a cold-tier lookup after 1,000,000 rotations beside one after 10: the probe covers only the
//   kept epochs, so the ratio should stay near 1 however long the database has run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "memory/cold_memory.h"
#include "memory/hot_memory.h"
#include "runtime/async_rw_lock.h"

using namespace vessik;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 0.25;
constexpr int kRounds = 5;

template <class F>
double ns_per_call(F&& fn) {
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    long calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      for (int i = 0; i < 64; ++i) fn();
      calls += 64;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kSeconds);
    best = std::min(best, elapsed * 1e9 / calls);
  }
  return best;
}

void report(const char* what, double ours, const char* peer_name, double peer) {
  std::printf("%-34s %9.1f ns   %-30s %9.1f ns   ratio %.2f\n", what, ours, peer_name, peer, ours / peer);
}

}  // namespace

int main() {
  {
    runtime::AsyncRwLock lock;
    std::shared_mutex mu;
    const double ours = ns_per_call([&] { auto g = lock.try_read(); });
    const double peer = ns_per_call([&] { std::shared_lock g(mu); });
    report("AsyncRwLock shared hold", ours, "std::shared_mutex shared hold", peer);
  }
  {
    auto ctx = distinction_context_new();
    auto hot = hot_memory_new(1000, 2, ctx);
    for (int i = 0; i < 1000; ++i) {
      FullKey k{"ns", "key" + std::to_string(i)};
      VersionedValue v;
      v.write_id = "w" + std::to_string(i);
      (void)hot_put(*hot, std::move(k), std::move(v));
    }
    const FullKey probe{"ns", "key500"};
    const double ours = ns_per_call([&] { auto v = hot_get(*hot, probe); });
    const Distinction root = ctx.roots[kTemperaturePosition];
    const HotMemoryAction get = hot_action::Get{"w500"};
    const double peer = ns_per_call([&] { auto d = record_action(*ctx.engine, root, get); });
    report("hot hit (hot_get)", ours, "recording its Get action alone", peer);
  }
  {
    auto ctx = distinction_context_new();
    constexpr int kPuts = 200'000;
    auto rate = [&](int threads) {
      auto hot = hot_memory_new(1000, 2, ctx);
      std::vector<std::thread> workers;
      const auto start = Clock::now();
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          for (int i = t; i < kPuts; i += threads) {
            VersionedValue v;
            v.write_id = "w" + std::to_string(i);
            (void)hot_put(*hot, FullKey{"ns", "key" + std::to_string(i)}, std::move(v));
          }
        });
      }
      for (auto& w : workers) w.join();
      return kPuts / std::chrono::duration<double>(Clock::now() - start).count();
    };
    const double one = rate(1), eight = rate(8);
    std::printf("%-34s %9.0f /s   %-30s %9.0f /s   ratio %.2f\n", "hot puts, 8 threads", eight, "hot puts, 1 thread",
                one, eight / one);
  }
  {
    auto ctx = distinction_context_new();
    ColdMemory young(ColdConfig{}, ctx), old(ColdConfig{}, ctx);
    for (int i = 0; i < 10; ++i) cold_rotate_epoch(young);
    for (int i = 0; i < 1000000; ++i) cold_rotate_epoch(old);
    const FullKey probe{"ns", "k"};
    const double aged = ns_per_call([&] { auto id = cold_lookup_id(old, probe); });
    const double fresh = ns_per_call([&] { auto id = cold_lookup_id(young, probe); });
    report("cold lookup after 1e6 rotations", aged, "cold lookup after 10 rotations", fresh);
  }
  return 0;
}
