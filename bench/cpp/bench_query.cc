// The query engine alone, without the Python face: one equality filter and one sort over 100,000
// stored rows of 100-byte JSON objects in one namespace (10% matching), split into its phases.
#include <chrono>
#include <cstdio>
#include <string>

#include "query/execute.h"
#include "storage/causal_storage.h"

using namespace vessik;

namespace {

// Converts the time since start into fractional milliseconds on the monotonic steady clock.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double best_of(int runs, F&& fn) {
  // Starting at 1e300 lets the first run always replace it. The result is the fastest of the runs,
  // which damps out scheduler noise. With runs of zero or less, 1e300 comes back.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, ms_since(start));
  }
  return best;
}

}  // namespace

int main() {
  constexpr int kRows = 100'000;
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  CausalStorage storage(engine);
  const char* cities[] = {"Oslo", "Lima", "Pune", "Kyiv"};
  for (int i = 0; i < kRows; ++i) {
    char user[16];
    std::snprintf(user, sizeof user, "user%07d", i);
    // Status is "active" only when i % 10 == 3, so 10,000 of the 100,000 rows match. Age (i *
    // 7919) % 90 spreads rows over 0..89; for example, i = 1 gives 89. The product stays below
    // 2^31 for every i here.
    Json v = Json::object({{"user", user},
                           {"status", i % 10 == 3 ? "active" : "idle"},
                           {"age", (i * 7919) % 90},
                           {"city", cities[i % 4]},
                           {"bio", std::string(30, 'x')}});
    (void)storage.storage_put("bench", "k" + std::to_string(i), std::move(v));
  }
  // A query with no filter or sort: the keep-all baseline that the filter and sort timings are
  // read against.
  Query all;
  Query filtered;
  filtered.filters.push_back(Filter::compare(FilterKind::kEq, "status", Json("active")));
  // Copies the filter before adding the sort, so the filter+sort timing works on the same 10% as
  // the filter timing.
  Query sorted = filtered;
  sorted.sort.push_back({"age", SortOrder::kDesc});
  size_t visited = 0;
  const double visit = best_of(15, [&] {
    // Reset on each run so the printed count is that of one pass, not fifteen.
    visited = 0;
    storage.storage_visit_namespace("bench", [&](const std::string&, const VersionedValue&) { ++visited; });
  });
  // Times the copying scan with its result thrown away, to set against the counting visit above.
  const double scan_copy = best_of(15, [&] { (void)storage.storage_scan_namespace("bench"); });
  const double select_all = best_of(15, [&] { (void)query_namespace(all, storage, "bench"); });
  const double select = best_of(15, [&] { (void)query_namespace(filtered, storage, "bench"); });
  const double full = best_of(15, [&] { (void)query_namespace(sorted, storage, "bench"); });
  std::printf(
      "rows %zu: visit %.2f ms, copying scan %.2f ms, keep-all select %.2f ms, filter %.2f ms, filter+sort %.2f ms\n",
      visited, visit, scan_copy, select_all, select, full);
}
