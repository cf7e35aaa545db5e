// Write-ahead log throughput: durable appends per second from 1, 16 and 64 concurrent writers
// (new content, so each append also writes a value file; and repeated content, which costs only
// the log), through the asynchronous completion the database uses (value file and line in
// parallel), and the replay rate over 100,000 entries, with value files folded and checked against
// their names and, as the peer, unchecked.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <vector>

#include "actions/roots.h"
#include "persistence/wal_reader.h"
#include "persistence/wal_writer.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;
using namespace vessik;
using namespace vessik::persistence;

namespace {

fs::path scratch(const char* name) {
  fs::path p = fs::temp_directory_path() / ("vessik_bench_wal_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Real distinctions, so that replay can check each value file against its name.
std::string fold_of(const Json& value) {
  static auto engine = vessik::distinction_context_new().engine;
  return engine->value_to_distinction(value).id;
}

VersionedValue version_of(const Json& value, int64_t seconds) {
  VersionedValue v;
  v.value = std::make_shared<const Json>(value);
  v.timestamp = quorl::Timestamp{seconds, 0};
  v.distinction_id = fold_of(value);
  v.write_id = v.distinction_id + "_" + std::to_string(seconds) + "000000000";
  return v;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

asio::awaitable<int> async_writer(std::shared_ptr<WriteAheadLog> wal, int w, int each, bool new_content) {
  int failures = 0;
  for (int i = 0; i < each; ++i) {
    Json value = new_content ? Json{{"w", w}, {"i", i}} : Json{{"same", true}};
    auto ticket = wal->reserve("bench", "k" + std::to_string(w), version_of(value, 1 + i));
    if (!ticket) {
      ++failures;
      continue;
    }
    auto appending = wal->complete_async(std::move(*ticket));
    if (!(co_await std::move(appending)).ok()) ++failures;
  }
  co_return failures;
}

void bench_appends(int writers, int total, bool new_content) {
  fs::path dir = scratch("appends");
  auto wal = WriteAheadLog::open(dir, nullptr);
  int each = total / writers;
  int failures = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<int>> tasks;
  for (int w = 0; w < writers; ++w) {
    std::promise<int> p;
    tasks.push_back(p.get_future());
    asio::co_spawn(runtime::executor(), async_writer(wal, w, each, new_content),
                   [p = std::move(p)](std::exception_ptr, int n) mutable { p.set_value(n); });
  }
  for (auto& t : tasks) failures += t.get();
  double secs = seconds_since(t0);
  int n = each * writers;
  std::printf(
      "wal durable appends, %2d writers, %-6s content: %8.0f appends/s  (%d in %.2f s, mean latency %.3f ms)%s\n",
      writers, new_content ? "new" : "stored", n / secs, n, secs, secs * 1000.0 * writers / n,
      failures ? "  FAILURES" : "");
  fs::remove_all(dir);
}

void bench_replay(int entries) {
  fs::path dir = scratch("replay");
  {
    auto wal = WriteAheadLog::open(dir, nullptr);
    std::vector<VersionedValue> versions;
    for (int i = 0; i < entries; i += 1000) {
      versions.clear();
      for (int j = i; j < i + 1000 && j < entries; ++j) versions.push_back(version_of(Json{{"n", j % 5000}}, 1 + j));
      std::vector<BatchEntry> batch;
      std::vector<std::string> keys;
      keys.reserve(versions.size());
      for (size_t j = 0; j < versions.size(); ++j) keys.push_back("key" + std::to_string((i + j) % 10000));
      for (size_t j = 0; j < versions.size(); ++j) batch.push_back({"bench", keys[j], &versions[j]});
      auto ticket = wal->reserve_batch(batch);
      if (!ticket || !runtime::run_sync(wal->complete_async(std::move(*ticket))).ok())
        std::printf("batch append failed\n");
    }
  }
  // The peer in the same run: the same replay without checking value files against their names.
  for (bool checked : {false, true}) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t restored = 0;
    auto r = replay_log(
        dir, [&](const std::string&, const std::string&, VersionedValue) { ++restored; },
        checked ? ValueFold(&fold_of) : ValueFold());
    double secs = seconds_since(t0);
    std::printf("wal replay, value files %-9s: %llu entries in %.2f s = %.0f entries/s%s\n",
                checked ? "folded" : "unchecked", static_cast<unsigned long long>(restored), secs, restored / secs,
                r.ok() ? "" : "  FAILED");
  }
  fs::remove_all(dir);
}

}  // namespace

int main() {
  for (bool new_content : {false, true}) {
    bench_appends(1, 300, new_content);
    bench_appends(16, 3200, new_content);
    bench_appends(64, 6400, new_content);
  }
  bench_replay(100000);
  return 0;
}
