// The flat index's exhaustive search on its own: N stored vectors of 128 dimensions, top 10, the
// median of several queries; and the scalar ordered sums over the same rows for comparison.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vector/cosine.h"
#include "vector/vector_index.h"

using namespace vessik;

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t dims = 128;
  std::mt19937 rng(1);
  std::normal_distribution<float> gauss;
  FlatVectorIndex index;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> data(dims);
    for (auto& x : data) x = gauss(rng);
    index.insert({"vec", "k" + std::to_string(i)}, vector_new(std::move(data), "bench"));
  }
  std::vector<double> ms;
  for (int q = 0; q < 20; ++q) {
    std::vector<float> data(dims);
    for (auto& x : data) x = gauss(rng);
    Vector query = vector_new(std::move(data), "query");
    const auto start = std::chrono::steady_clock::now();
    auto hits = index.search(query, {std::nullopt, 10, 0.0f});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (hits.size() != 10) return 1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("flat index search: %zu x %zu, top 10: median %.2f ms, best %.2f ms\n", n, dims, ms[ms.size() / 2],
              ms.front());
  return 0;
}
