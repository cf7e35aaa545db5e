// The fold limit of a batch: how long folding given values takes on every core, with nothing else
// done (no conversion, no store, no allocation beyond the fold's own). Reads one JSON value per line
// from stdin and folds the whole list `--runs` times, each run split evenly over one thread per core;
// prints the median seconds of a run and the threads used. bench/python/bench_batch.py runs it beside
// put_batch, in the same run, so both meet the same machine load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "quorl/src/engine/engine.h"
#include "quorl/src/primitives/json_reader.h"

using quorl::Engine;
using quorl::Json;

int main(int argc, char** argv) {
  int runs = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::vector<Json> values;
  for (std::string line; std::getline(std::cin, line);) {
    auto parsed = quorl::parse_json(line);
    if (!parsed) {
      std::fprintf(stderr, "bad value line: %s\n", parsed.error().to_string().c_str());
      return 2;
    }
    values.push_back(std::move(*parsed));
  }
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  Engine engine(Engine::Mode::kNonRecording);
  std::vector<double> seconds;
  unsigned sink = 0;
  for (int r = 0; r < runs; ++r) {
    std::vector<unsigned> sinks(threads, 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (size_t i = t * values.size() / threads; i < (t + 1) * values.size() / threads; ++i) {
          sinks[t] += static_cast<unsigned char>(engine.value_to_distinction(values[i]).id[0]);
        }
      });
    }
    for (auto& th : pool) th.join();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (unsigned s : sinks) sink += s;
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("{\"seconds\": %.6f, \"threads\": %zu, \"values\": %zu}\n", seconds[seconds.size() / 2], threads,
              values.size());
  return sink == 0xffffffffu ? 1 : 0;
}
