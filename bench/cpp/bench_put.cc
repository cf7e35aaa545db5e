// Durable puts through the database object from 1, 16 and 64 concurrent writers, beside SQLite
// (WAL journal, synchronous=FULL, one insert per commit) measured in the same run on the same disk,
// and the rate at which an opening replays a log of 100,000 entries. In memory: 1,000 gathered puts
// (with the cores they keep busy) and a put_batch of 10,000, beside the fold limit (100-byte values
// folded per second on every core), all in the same run.
// Usage: bench_put [directory on the disk to measure]   (default: the system's temporary directory)
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/vessik.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;
using namespace vessik;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_base;

fs::path scratch(const std::string& name) {
  fs::path p = g_base / ("vessik_bench_put_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(p);
  return p;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

VessikConfig bench_config() {
  VessikConfig config;
  config.background_enabled = false;
  return config;
}

asio::awaitable<int> writer(std::shared_ptr<Vessik> db, int w, int each, bool new_content) {
  int failures = 0;
  const std::string ns = "bench";
  const std::string key = "k" + std::to_string(w);
  for (int i = 0; i < each; ++i) {
    Json value = Json::object();
    if (new_content) {
      value["w"] = w;
      value["i"] = i;
    } else {
      value["same"] = true;
    }
    auto putting = db->put_value(ns, key, std::move(value));
    auto put = co_await std::move(putting);
    if (!put.ok()) ++failures;
  }
  co_return failures;
}

// Puts per second; `latency` gets the mean time of one put as one writer sees it.
double bench_vessik(int writers, int total, bool new_content, double& latency) {
  fs::path dir = scratch("vessik_" + std::to_string(writers));
  auto opened = runtime::run_sync(Vessik::open_with_persistence(dir.string(), bench_config()));
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
    std::exit(1);
  }
  auto db = *opened;
  const int each = total / writers;
  std::vector<std::future<int>> tasks;
  auto t0 = Clock::now();
  for (int w = 0; w < writers; ++w) {
    std::promise<int> p;
    tasks.push_back(p.get_future());
    asio::co_spawn(runtime::executor(), writer(db, w, each, new_content),
                   [p = std::move(p)](std::exception_ptr, int failures) mutable { p.set_value(failures); });
  }
  int failures = 0;
  for (auto& t : tasks) failures += t.get();
  const double elapsed = seconds_since(t0);
  if (failures) std::fprintf(stderr, "%d puts failed\n", failures);
  db.reset();
  fs::remove_all(dir);
  latency = elapsed / each;
  return writers * each / elapsed;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A 100-byte JSON object (its canonical text), distinct per i.
Json value_100(int i) {
  std::string tag = std::to_string(i);
  return Json{{"user", "alice"}, {"email", "alice@example.com"}, {"age", 31}, {"tags", {"a", "b"}},
              {"bio", std::string(21 - std::min<size_t>(tag.size(), 21), 'x') + tag}};
}

// 100-byte values folded per second by every core at once.
double fold_limit(int total) {
  auto ctx = distinction_context_new();
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<Json> values;
  for (int i = 0; i < total; ++i) values.push_back(value_100(i));
  std::atomic<size_t> sink{0};
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      size_t local = 0;
      for (int i = t; i < total; i += threads) local += ctx.engine->value_to_distinction(values[i]).id.size();
      sink += local;
    });
  }
  for (auto& w : workers) w.join();
  return total / seconds_since(t0);
}

asio::awaitable<void> put_one(std::shared_ptr<Vessik> db, int i, std::shared_ptr<std::atomic<int>> left,
                              std::shared_ptr<std::promise<void>> done) {
  auto putting = db->put_value("bench", "g" + std::to_string(i), value_100(i));
  (void)co_await std::move(putting);
  if (left->fetch_sub(1) == 1) done->set_value();
}

// In-memory puts per second, 1,000 in flight at a time; `cores` gets CPU time over wall time.
double bench_gathered(int total, double& cores) {
  auto db = runtime::run_sync(Vessik::open_in_memory(bench_config()));
  constexpr int kGather = 1000;
  const double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  for (int start = 0; start < total; start += kGather) {
    auto left = std::make_shared<std::atomic<int>>(kGather);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    for (int i = start; i < start + kGather; ++i) runtime::spawn(put_one(db, i, left, done));
    finished.wait();
  }
  const double elapsed = seconds_since(t0);
  cores = (cpu_seconds() - cpu0) / elapsed;
  return total / elapsed;
}

// In-memory batch items per second.
double bench_batch(int items) {
  auto db = runtime::run_sync(Vessik::open_in_memory(bench_config()));
  std::vector<BatchItem> batch;
  for (int i = 0; i < items; ++i) batch.push_back({"bench", "b" + std::to_string(i), value_100(i)});
  auto t0 = Clock::now();
  if (!runtime::run_sync(db->put_batch(std::move(batch))).ok()) std::fprintf(stderr, "batch failed\n");
  return items / seconds_since(t0);
}

void sqlite_check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
    std::exit(1);
  }
}

// Commits per second, one connection per writer, one insert per commit.
double bench_sqlite(int writers, int total, double& latency) {
  fs::path dir = scratch("sqlite_" + std::to_string(writers));
  fs::create_directories(dir);
  const std::string file = (dir / "bench.db").string();
  {
    sqlite3* db = nullptr;
    sqlite_check(sqlite3_open(file.c_str(), &db), db, "open");
    sqlite_check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                  "CREATE TABLE kv(ns TEXT, k TEXT, v TEXT)", nullptr, nullptr, nullptr),
                 db, "schema");
    sqlite3_close(db);
  }
  const int each = total / writers;
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      sqlite3* db = nullptr;
      sqlite_check(sqlite3_open(file.c_str(), &db), db, "open");
      sqlite3_busy_timeout(db, 60'000);
      sqlite_check(sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), db, "pragma");
      sqlite3_stmt* insert = nullptr;
      sqlite_check(sqlite3_prepare_v2(db, "INSERT INTO kv VALUES ('bench', ?1, ?2)", -1, &insert, nullptr), db,
                   "prepare");
      const std::string key = "k" + std::to_string(w);
      for (int i = 0; i < each; ++i) {
        const std::string value = "{\"i\":" + std::to_string(i) + ",\"w\":" + std::to_string(w) + "}";
        sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        sqlite_check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      sqlite3_close(db);
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = seconds_since(t0);
  fs::remove_all(dir);
  latency = elapsed / each;
  return writers * each / elapsed;
}

void bench_replay(int entries) {
  fs::path dir = scratch("replay");
  {
    auto db = *runtime::run_sync(Vessik::open_with_persistence(dir.string(), bench_config()));
    constexpr int kBatch = 1000;
    for (int b = 0; b < entries / kBatch; ++b) {
      std::vector<BatchItem> items;
      for (int i = 0; i < kBatch; ++i) {
        // A hundred distinct contents: the replay reads a value file per entry either way.
        items.push_back({"bench", "k" + std::to_string((b * kBatch + i) % 5000), Json{{"v", i % 100}}});
      }
      if (!runtime::run_sync(db->put_batch(std::move(items))).ok()) std::fprintf(stderr, "batch failed\n");
    }
  }
  auto t0 = Clock::now();
  auto db = runtime::run_sync(Vessik::open_with_persistence(dir.string(), bench_config()));
  const double elapsed = seconds_since(t0);
  if (!db.ok()) std::fprintf(stderr, "reopen failed\n");
  std::printf("replay: %d entries in %.3f s on opening = %.0f entries/s (%llu keys)\n", entries, elapsed,
              entries / elapsed, db.ok() ? static_cast<unsigned long long>((*db)->stats().key_count) : 0ull);
  db = Result<std::shared_ptr<Vessik>>(nullptr);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  g_base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  {
    double cores = 0;
    const double limit = fold_limit(100'000);
    const double gathered = bench_gathered(20'000, cores);
    const double batch = bench_batch(10'000);
    std::printf("in memory: fold limit %.0f values/s on %u cores\n", limit, std::thread::hardware_concurrency());
    std::printf("in memory: 1,000 gathered puts %.0f/s, %.2f cores busy (%.2f of the fold limit)\n", gathered, cores,
                gathered / limit);
    std::printf("in memory: put_batch of 10,000 %.0f items/s (%.2f of the fold limit)\n", batch, batch / limit);
  }
  std::printf("durable puts on %s (writers: puts/s | SQLite commits/s | ratio)\n", g_base.c_str());
  struct Row {
    int writers;
    int total;
  };
  const int scale = argc > 2 ? std::atoi(argv[2]) : 1;
  for (Row row : {Row{1, 100 * scale}, Row{16, 320 * scale}, Row{64, 640 * scale}}) {
    double v_lat = 0, v_lat_same = 0, s_lat = 0;
    const double v = bench_vessik(row.writers, row.total, true, v_lat);
    const double v_same = bench_vessik(row.writers, row.total, false, v_lat_same);
    const double s = bench_sqlite(row.writers, row.total, s_lat);
    std::printf("%2d writers: new content %8.0f/s, repeated content %8.0f/s | SQLite %8.0f/s | ratio %.2fx (%.2fx)\n",
                row.writers, v, v_same, s, v / s, v_same / s);
    if (row.writers == 1)
      std::printf("   single-writer latency: %.3f ms new content, %.3f ms repeated | SQLite %.3f ms | %.2fx (%.2fx)\n",
                  v_lat * 1e3, v_lat_same * 1e3, s_lat * 1e3, v_lat / s_lat, v_lat_same / s_lat);
  }
  bench_replay(100'000);
  return 0;
}
