// A query (one filter, one sort, a limit of 10) over one namespace of 2,000, 12,000 and 50,000 keys,
// alone in the store and beside 200,000 keys of another namespace: wall time and process CPU (every
// thread's) of one query, median of the rounds after two unmeasured ones. The rows are 100-byte JSON
// objects; a quarter pass the filter.
// Usage: bench_query_sizes [rounds] [other keys] [size ...]   (defaults 15, 200000, 2000 12000 50000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "query/execute.h"
#include "storage/causal_storage.h"

using namespace vessik;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of the whole process in milliseconds, summed over all threads, so work the query hands
// to other threads is counted too.
double cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// Takes a copy and sorts it. For an even count it picks the upper middle; for example, four values
// give index 2. Callers never pass an empty vector, because rounds is at least 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes keys k0 to k(n-1) into ns, in batches of 10,000, using the same row shape as bench_query.
// For example, n = 12,000 makes two batches: 0..9,999 and 10,000..11,999.
void fill(CausalStorage& storage, const std::string& ns, int n) {
  constexpr int kBatch = 10'000;
  const char* cities[] = {"Oslo", "Lima", "Pune", "Kyiv"};
  for (int from = 0; from < n; from += kBatch) {
    std::vector<std::pair<FullKey, Json>> items;
    for (int i = from; i < std::min(n, from + kBatch); ++i) {
      char user[16];
      std::snprintf(user, sizeof user, "user%07d", i);
      items.push_back({FullKey{ns, "k" + std::to_string(i)}, Json::object({{"user", user},
                                                                           {"status", i % 10 == 3 ? "active" : "idle"},
                                                                           {"age", (i * 7919) % 90},
                                                                           {"city", cities[i % 4]},
                                                                           {"bio", std::string(30, 'x')}})});
    }
    if (!storage.storage_put_batch(std::move(items)).ok()) std::abort();
  }
}

// A fresh store for each call, so rows from earlier sizes never sit beside the measured namespace.
// With others at zero, "rest" gets no rows.
void measure(int rounds, int size, int others) {
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  CausalStorage storage(engine);
  fill(storage, "rest", others);
  fill(storage, "part", size);
  Query q;
  q.filters.push_back(Filter::compare(FilterKind::kEq, "city", Json("Oslo")));
  q.sort.push_back({"age", SortOrder::kDesc});
  q.limit = 10;
  // City is Oslo when i % 4 == 0, so the matches are 0, 4, 8 and so on, which is ceil(size/4). For
  // example, size 2,001 gives 501.
  const auto kept = static_cast<uint64_t>((size + 3) / 4);
  std::vector<double> wall, cpu;
  // Two extra rounds run first and are dropped, so that warm-up does not skew the median.
  for (int r = 0; r < rounds + 2; ++r) {
    const double cpu0 = cpu_ms();
    const auto t0 = Clock::now();
    const QueryResult result = query_namespace(q, storage, "part");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double used = cpu_ms() - cpu0;
    // total_count must equal every filter match, not the limited records. Ten records are
    // required, so any size below 37 aborts.
    if (result.total_count != kept || result.records.size() != 10) std::abort();
    if (r < 2) continue;
    wall.push_back(ms);
    cpu.push_back(used);
  }
  // Flushed so that each line appears as soon as its size is measured, even when output is piped.
  std::printf("namespace %6d beside %7d | wall %8.3f ms | cpu %8.3f ms\n", size, others, median(wall), median(cpu));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Rounds is clamped to at least 1, so median always has a value. A non-numeric argument reads as
  // 0 and becomes 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int others = argc > 2 ? std::atoi(argv[2]) : 200'000;
  std::vector<int> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {2'000, 12'000, 50'000};
  for (const int size : sizes) {
    // Each size runs once alone in the store, then beside the other namespace.
    measure(rounds, size, 0);
    measure(rounds, size, others);
  }
  return 0;
}
