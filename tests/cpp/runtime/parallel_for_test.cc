// parallel_for: every index runs exactly once, and calls made from every blocking-pool thread at
// once, each nesting another, finish (the caller never waits on queued work).
#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/parallel_for.h"

namespace vessik::runtime {
namespace {

TEST(ParallelFor, RunsEveryIndexOnce) {
  for (size_t n : {0u, 1u, 2u, 7u, 64u, 1000u}) {
    std::vector<std::atomic<int>> hits(n);
    parallel_for(n, 8, [&](size_t i) { hits[i].fetch_add(1); });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
  }
}

TEST(ParallelFor, NestedCallsFromEveryPoolThreadFinish) {
  const size_t callers = 3 * Runtime::get().blocking_thread_count();
  std::atomic<size_t> total{0};
  std::vector<std::future<void>> done;
  for (size_t c = 0; c < callers; ++c) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    asio::post(Runtime::get().blocking_executor(), [&, finished] {
      parallel_for(16, 16, [&](size_t) { parallel_for(4, 4, [&](size_t) { total.fetch_add(1); }); });
      finished->set_value();
    });
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a nested parallel_for hung";
  }
  EXPECT_EQ(total.load(), callers * 64);
}

}  // namespace
}  // namespace vessik::runtime
