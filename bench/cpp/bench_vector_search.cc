// The flat index's exhaustive search on its own: N stored vectors of 128 dimensions, top 10, the
// median of several queries, split over the pool and on one thread, the two interleaved. Then the
// ordered-sum kernels the processor has, each on one thread over N rows streamed from memory, as
// a ratio to the scalar one (medians of interleaved runs).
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
  // The same rows in an index that always scans on one thread, and one that splits large scans.
  FlatVectorIndex single(UINT64_MAX);
  FlatVectorIndex index;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> data(dims);
    for (auto& x : data) x = gauss(rng);
    Vector v = vector_new(std::move(data), "bench");
    single.insert({"vec", "k" + std::to_string(i)}, v);
    index.insert({"vec", "k" + std::to_string(i)}, v);
  }
  std::vector<double> ms, single_ms;
  auto timed = [&](const FlatVectorIndex& on, const Vector& query, std::vector<double>& out) {
    const auto start = std::chrono::steady_clock::now();
    auto hits = on.search(query, {std::nullopt, 10, 0.0f});
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return hits.size() == 10;
  };
  for (int q = 0; q < 20; ++q) {
    std::vector<float> data(dims);
    for (auto& x : data) x = gauss(rng);
    Vector query = vector_new(std::move(data), "query");
    if (!timed(index, query, ms) || !timed(single, query, single_ms)) return 1;
  }
  std::sort(ms.begin(), ms.end());
  std::sort(single_ms.begin(), single_ms.end());
  std::printf("flat index search: %zu x %zu, top 10: median %.2f ms, best %.2f ms\n", n, dims, ms[ms.size() / 2],
              ms.front());
  std::printf("  on one thread:   median %.2f ms, best %.2f ms (split / one thread %.2f)\n",
              single_ms[single_ms.size() / 2], single_ms.front(), ms[ms.size() / 2] / single_ms[single_ms.size() / 2]);

  const size_t tiles = (n + kTileRows - 1) / kTileRows;
  std::vector<float> rows(tiles * kTileRows * dims), q(dims), dot(tiles * kTileRows), squares(tiles * kTileRows);
  for (auto& x : rows) x = gauss(rng);
  for (auto& x : q) x = gauss(rng);
  const auto kernels = available_tile_kernels();
  std::vector<std::vector<double>> kernel_ms(kernels.size());
  for (int run = 0; run < 15; ++run) {
    for (size_t k = 0; k < kernels.size(); ++k) {
      const auto start = std::chrono::steady_clock::now();
      tile_sums_with(kernels[k], q.data(), dims, rows.data(), tiles, dot.data(), squares.data());
      kernel_ms[k].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  const char* names[] = {"scalar", "AVX2", "AVX-512"};
  double scalar = 0;
  for (size_t k = 0; k < kernels.size(); ++k) {
    std::sort(kernel_ms[k].begin(), kernel_ms[k].end());
    const double median = kernel_ms[k][kernel_ms[k].size() / 2];
    if (k == 0) scalar = median;
    std::printf("  kernel %-8s one thread, rows streamed: median %.2f ms (%.1f GB/s), %.2f of scalar\n",
                names[static_cast<int>(kernels[k])], median, rows.size() * sizeof(float) / median / 1e6,
                median / scalar);
  }
  return 0;
}
