// Replicated puts on loopback: one, two and three in-memory databases (the first alone is the
// single-node baseline, measured in the same run). For one writer and for 64 concurrent writers:
// the writer's put rate and the rate at which every write became readable on every peer; then the
// time from a put's return until a peer reads it (median, p99).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/vessik.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"

namespace {

using namespace vessik;
using Clock = std::chrono::steady_clock;

struct Member {
  std::shared_ptr<Vessik> db;
  std::shared_ptr<ClusterNode> node;
};

Member start(std::optional<net::SocketAddr> join) {
  VessikConfig quiet;
  quiet.background_enabled = false;
  Member m{runtime::run_sync(Vessik::open_in_memory(quiet)), nullptr};
  ClusterConfig config;
  config.bind_addr = *net::parse_socket_addr("127.0.0.1:0");
  config.join_addr = join;
  auto started = runtime::run_sync(m.db->start_cluster_node(config));
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().display().c_str());
    std::exit(1);
  }
  m.node = *started;
  return m;
}

asio::awaitable<void> write_range(std::shared_ptr<Vessik> db, std::string prefix, int from, int to) {
  for (int i = from; i < to; ++i) {
    Json value = Json::object();
    value["n"] = i;
    value["pad"] = std::string(16, 'x');
    (void)co_await db->put_value("bench", prefix + std::to_string(i), std::move(value));
  }
}

// Runs `writers` tasks that together put `total` keys; returns once every put has returned
// (checked every 200 us).
asio::awaitable<void> write_all(std::shared_ptr<Vessik> db, std::string prefix, int total, int writers) {
  auto ex = co_await asio::this_coro::executor;
  auto remaining = std::make_shared<std::atomic<int>>(writers);
  for (int w = 0; w < writers; ++w) {
    const int from = total * w / writers, to = total * (w + 1) / writers;
    asio::co_spawn(ex, write_range(db, prefix, from, to), [remaining](std::exception_ptr) { --*remaining; });
  }
  asio::steady_timer pause(ex);
  while (remaining->load() > 0) {
    pause.expires_after(std::chrono::microseconds(200));
    co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<bool> visible(std::shared_ptr<Vessik> db, std::string key) {
  auto found = co_await db->lookup_tiered("bench", key);
  co_return found.ok();
}

// Waits until every key is readable on `db`; false after 60 s.
asio::awaitable<bool> wait_visible(std::shared_ptr<Vessik> db, std::string prefix, int total) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < total; ++i) {
    while (!co_await visible(db, prefix + std::to_string(i))) {
      if (Clock::now() > deadline) co_return false;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  co_return true;
}

void throughput(const std::vector<Member>& members, int writers, int total, const char* label) {
  const std::string prefix = std::string(label) + "_" + std::to_string(writers) + "_";
  const auto start = Clock::now();
  runtime::run_sync(write_all(members[0].db, prefix, total, writers));
  const double put_s = std::chrono::duration<double>(Clock::now() - start).count();
  bool all = true;
  for (size_t i = 1; i < members.size(); ++i)
    all = runtime::run_sync(wait_visible(members[i].db, prefix, total)) && all;
  const double visible_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-8s writers=%-3d puts/s (returned): %9.0f   replicated/s (visible on every peer): %9.0f%s\n", label,
              writers, total / put_s, members.size() > 1 ? total / visible_s : total / put_s,
              all ? "" : "  (some writes never arrived)");
}

asio::awaitable<double> one_latency(std::shared_ptr<Vessik> writer, std::shared_ptr<Vessik> reader, std::string key) {
  (void)co_await writer->put_value("bench", key, Json(1));
  const auto start = Clock::now();
  while (!co_await visible(reader, key)) {
    if (Clock::now() - start > std::chrono::seconds(10)) co_return -1;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void latency(const std::vector<Member>& members, const char* label) {
  std::vector<double> samples;
  for (int i = 0; i < 500; ++i) {
    const double us = runtime::run_sync(
        one_latency(members[0].db, members.back().db, std::string(label) + "_lat_" + std::to_string(i)));
    if (us >= 0) samples.push_back(us);
  }
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) {
    std::printf("%-8s visibility: no sample arrived\n", label);
    return;
  }
  std::printf("%-8s visibility on a peer: median %7.0f us   p99 %7.0f us   (%zu samples)\n", label,
              samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)],
              samples.size());
}

}  // namespace

int main() {
  constexpr int kTotal = 5000;
  std::printf("replicated puts on loopback, %d puts per row, %zu runtime workers\n", kTotal,
              runtime::Runtime::get().worker_count());
  // A fresh cluster per size: a joiner's snapshot of a large store would not fit one frame.
  for (size_t n = 1; n <= 3; ++n) {
    std::vector<Member> members;
    members.push_back(start(std::nullopt));
    while (members.size() < n) members.push_back(start(members[0].node->bound_address()));
    const std::string label = std::to_string(n) + (n == 1 ? " node" : " nodes");
    throughput(members, 1, kTotal, label.c_str());
    throughput(members, 64, kTotal, label.c_str());
    if (n > 1) latency(members, label.c_str());
    for (auto& m : members) runtime::run_sync(m.node->stop());
  }
  return 0;
}
