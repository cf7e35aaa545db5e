// In-memory storage_put of 100-byte JSON objects from 1, 2, 4 and 8 threads, each on its own keys.
// Target: the 8-thread rate at least 0.7 x 8 x the 1-thread rate on an 8-core machine; the fold of
// each value and of its graph action should dominate, locking must not. As a peer measured in the
// same run, the same threads fold the same bytes without a store: its scaling is what the machine
// (cores, memory, other load) allows, and put scaling / fold scaling shows what the store costs.
// Usage: bench_storage_put [thread counts...]   (default 1 2 4 8)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actions/actions.h"
#include "storage/causal_storage.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPutsPerThread = 4000;
constexpr int kRounds = 3;

// {"id":"t00i00000","payload":"xxx..."}: exactly 100 bytes of canonical JSON text.
vessik::Json make_value(int thread, int i) {
  char id[16];
  std::snprintf(id, sizeof id, "t%02di%05d", thread % 100, i % 100000);
  vessik::Json v = vessik::Json::object();
  v["id"] = id;
  v["payload"] = std::string(100 - 31, 'x');
  return v;
}

std::vector<std::vector<vessik::Json>> make_values(int threads) {
  std::vector<std::vector<vessik::Json>> values(threads);
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < kPutsPerThread; ++i) values[t].push_back(make_value(t, i));
  }
  return values;
}

template <class Body>
double run_threads(int threads, Body body) {
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) workers.emplace_back(body, t);
  for (auto& w : workers) w.join();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return threads * kPutsPerThread / s;
}

double put_rate(int threads) {
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  vessik::CausalStorage store(engine);
  auto values = make_values(threads);
  return run_threads(threads, [&](int t) {
    for (int i = 0; i < kPutsPerThread; ++i) {
      auto r = store.storage_put("bench", "t" + std::to_string(t) + "_" + std::to_string(i), std::move(values[t][i]));
      if (!r.ok()) std::abort();
    }
  });
}

// The folds a put cannot avoid: the value's text and the graph's AddNode action for its write id.
double fold_rate(int threads) {
  quorl::Engine engine(quorl::Engine::Mode::kNonRecording);
  auto values = make_values(threads);
  return run_threads(threads, [&](int t) {
    for (int i = 0; i < kPutsPerThread; ++i) {
      const auto d = engine.value_to_distinction(values[t][i]);
      const std::string write_id = d.id + "_" + std::to_string(1'700'000'000'000'000'000LL + i);
      engine.synthesize(
          engine.one(),
          vessik::action_distinction(engine, vessik::CausalGraphAction(vessik::graph_action::AddNode{write_id, {}})));
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {1, 2, 4, 8};

  std::printf("storage_put, %zu-byte JSON objects, distinct keys, %u hardware threads, best of %d\n",
              make_value(0, 0).dump().size(), std::thread::hardware_concurrency(), kRounds);
  std::vector<double> put(counts.size()), fold(counts.size());
  for (int round = 0; round < kRounds; ++round) {
    for (size_t c = 0; c < counts.size(); ++c) {
      put[c] = std::max(put[c], put_rate(counts[c]));
      fold[c] = std::max(fold[c], fold_rate(counts[c]));
    }
  }
  for (size_t c = 0; c < counts.size(); ++c) {
    const double put_scaling = put[c] / (counts[c] * put[0] / counts[0]);
    const double fold_scaling = fold[c] / (counts[c] * fold[0] / counts[0]);
    std::printf("  %d thread(s): put %8.0f/s (scaling %.2f)   folds only %8.0f/s (scaling %.2f)   put/fold %.2f\n",
                counts[c], put[c], put_scaling, fold[c], fold_scaling, put[c] / fold[c]);
  }
  return 0;
}
