// Two nodes on loopback (in-memory stores) that each wrote --versions versions of one key while
// the other was away, then meet: anti-entropy passes (the first node asks) until both hold the
// same versions and the same current one, or --limit seconds pass. With --shared, the nodes first
// hold the same --versions versions (the second took the first's in order) and then each writes
// --apart more while the other is away: the listing of the whole history without the cost of
// taking it. Reported per size: passes run
// and passes that failed, seconds, CPU seconds of the process (both nodes), peak RSS, bytes both
// nodes sent and the largest frame body either sent. Sizes run one after another in one process
// (peak RSS is the process's so far).
//
//     build/dev/bench/bench_long_key_sync [--versions 20000 200000] [--limit 600] [--shared [--apart 100]]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/cpp/bench_member.h"
#include "cluster/cluster_node.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"

namespace {

using namespace vessik;
using Clock = std::chrono::steady_clock;

using bench::Member;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

std::vector<std::string> sorted_ids(const Member& m) {
  auto ids = m.storage->storage_version_ids({"ns", "busy"});
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool same(const Member& a, const Member& b) {
  auto ca = a.storage->storage_get("ns", "busy");
  auto cb = b.storage->storage_get("ns", "busy");
  return ca && cb && ca->write_id == cb->write_id && sorted_ids(a) == sorted_ids(b);
}

void run(size_t versions, double limit, bool shared, size_t apart) {
  Member a = bench::start_member();
  Member b = bench::start_member();
  for (size_t i = 0; i < versions; ++i) {
    auto v = a.storage->storage_put("ns", "busy", Json(static_cast<int64_t>(i)), &a.node->clock_name());
    if (shared) {
      (void)b.storage->apply_replica_version({"ns", "busy"}, std::move(*v));
    } else {
      (void)b.storage->storage_put("ns", "busy", Json(static_cast<int64_t>(i)), &b.node->clock_name());
    }
  }
  for (size_t i = 0; shared && i < apart; ++i) {
    (void)a.storage->storage_put("ns", "busy", Json("a" + std::to_string(i)), &a.node->clock_name());
    (void)b.storage->storage_put("ns", "busy", Json("b" + std::to_string(i)), &b.node->clock_name());
  }
  const Timestamp now = Timestamp::now();
  const net::PeerInfo peer{b.node->node_id(), b.node->bound_address(), now, now, net::PeerStatus::kHealthy};
  const uint64_t bytes_before = a.node->sync_bytes_sent() + b.node->sync_bytes_sent();
  const double cpu_before = cpu_seconds();
  const auto t0 = Clock::now();
  int passes = 0;
  int failed = 0;
  bool converged = false;
  while (std::chrono::duration<double>(Clock::now() - t0).count() < limit) {
    ++passes;
    if (!runtime::run_sync(a.node->anti_entropy_with(peer), std::chrono::hours(2))) ++failed;
    if ((converged = same(a, b))) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t bytes = a.node->sync_bytes_sent() + b.node->sync_bytes_sent() - bytes_before;
  const uint64_t largest = std::max(a.node->largest_sync_frame(), b.node->largest_sync_frame());
  std::printf("%-9zu %-10s %7d %7d %10.1f %10.1f %9ld %12.1f %12.2f %10zu\n", versions, converged ? "yes" : "no",
              passes, failed, seconds, cpu_seconds() - cpu_before, peak_rss_mb(), static_cast<double>(bytes) / 1e6,
              static_cast<double>(largest) / 1e6, sorted_ids(a).size());
  std::fflush(stdout);
  runtime::run_sync(a.node->stop());
  runtime::run_sync(b.node->stop());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  double limit = 600;
  bool shared = false;
  size_t apart = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--shared") == 0) {
      shared = true;
    } else if (std::strcmp(argv[i], "--apart") == 0 && i + 1 < argc) {
      apart = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
      limit = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--versions") == 0) {
      while (i + 1 < argc && argv[i + 1][0] != '-') sizes.push_back(std::strtoull(argv[++i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {20'000, 200'000};
  std::printf("%-9s %-10s %7s %7s %10s %10s %9s %12s %12s %10s\n", "versions", "converged", "passes", "failed",
              "seconds", "cpu s", "peak MB", "sent MB", "largest MB", "held");
  for (size_t n : sizes) run(n, limit, shared, apart);
  return 0;
}
