// Durable puts through the database object from 1, 16 and 64 concurrent writers, beside SQLite
// (WAL journal, synchronous=FULL, one insert per commit) measured in the same run on the same disk,
// and the rate at which an opening replays a log of 100,000 entries. The machine's limit for the
// durable format comes from raw system calls in the same run (a value file written, synced, renamed
// and its directory synced, in parallel with a log append and its fdatasync). In memory: 1,000 gathered puts
// (with the cores they keep busy) and a put_batch of 10,000, beside the fold limit (100-byte values
// folded per second on every core), all in the same run.
// Usage: bench_put [directory on the disk to measure]   (default: the system's temporary directory)
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/vessik.h"
#include "runtime/parallel_for.h"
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
  // The first put of a store creates its value directories, which the raw limit has made beforehand.
  if (!runtime::run_sync(db->put_value("bench", "first", Json{{"first", true}})).ok()) std::exit(1);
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
  return Json{{"user", "alice"},
              {"email", "alice@example.com"},
              {"age", 31},
              {"tags", {"a", "b"}},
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
    sqlite_check(sqlite3_exec(db,
                              "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                              "CREATE TABLE kv(ns TEXT, k TEXT, v TEXT)",
                              nullptr, nullptr, nullptr),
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

// ---- the machine's limit for the durable format, in raw system calls ----

// One directory laid out like a database's: "values"/00..ff made and synced beforehand, one log
// segment. Every call blocks, as the database's file work does on its pool.
class RawFormat {
 public:
  explicit RawFormat(fs::path dir) : dir_(std::move(dir)) {
    for (int i = 0; i < 256; ++i) {
      char d[3];
      std::snprintf(d, sizeof d, "%02x", i);
      fs::create_directories(dir_ / "values" / d);
    }
    fs::create_directories(dir_ / "wal");
    ::sync();
    log_ = ::open((dir_ / "wal" / "000001.wal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  }
  ~RawFormat() {
    ::close(log_);
    fs::remove_all(dir_);
  }

  // A new value file: written under a temporary name, synced, renamed; its directory synced when
  // `sync_dir`. Returns the directory.
  fs::path value(uint64_t n, bool sync_dir) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(n * 0x9e3779b97f4a7c15ull));
    const fs::path dir = dir_ / "values" / std::string(name, 2);
    const fs::path file = dir / (name + 2), tmp = dir / (std::string(name + 2) + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    check(fd >= 0 && ::write(fd, value_text_.data(), value_text_.size()) == ssize_t(value_text_.size()) &&
          ::fdatasync(fd) == 0 && ::close(fd) == 0 && ::rename(tmp.c_str(), file.c_str()) == 0);
    if (sync_dir) sync_directory(dir);
    return dir;
  }
  void sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0 && ::fsync(fd) == 0 && ::close(fd) == 0);
  }
  // `lines` log lines appended in one write and synced.
  void append(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += line_text_;
    check(::write(log_, text.data(), text.size()) == ssize_t(text.size()) && ::fdatasync(log_) == 0);
  }

 private:
  static void check(bool ok) {
    if (!ok) {
      std::perror("raw format bench");
      std::exit(1);
    }
  }
  const fs::path dir_;
  int log_ = -1;
  const std::string value_text_ = std::string(99, 'v') + "}";
  const std::string line_text_ = std::string(149, 'l') + "\n";
};

// Runs `job` on its own thread at each call, while the caller works on; wait() joins it.
class SideThread {
 public:
  SideThread() : thread_([this] { loop(); }) {}
  ~SideThread() {
    stop_ = true;
    go_.release();
    thread_.join();
  }
  void start(std::function<void()> job) {
    job_ = std::move(job);
    go_.release();
  }
  void wait() { done_.acquire(); }

 private:
  void loop() {
    for (;;) {
      go_.acquire();
      if (stop_) return;
      job_();
      done_.release();
    }
  }
  std::function<void()> job_;
  std::atomic<bool> stop_{false};
  std::binary_semaphore go_{0}, done_{0};
  std::thread thread_;
};

struct RawLimits {
  // One writer, measured in interleaved slices (the disk's speed drifts with other load).
  double one_writer = 0;         // puts/s: value file and log append in parallel
  double one_writer_serial = 0;  // puts/s: value file, then log append (the log's order)
  double vessik_one_writer = 0;  // puts/s of the database, new content, in the same slices
  double grouped_64 = 0;         // puts/s: 64 value files side by side, each directory synced once,
                                 // in parallel with one append of 64 lines
};

RawLimits raw_limits(int slices, int per_slice, int groups) {
  RawLimits out;
  RawFormat raw(scratch("raw"));
  SideThread side;
  fs::path dir = scratch("vessik_interleaved");
  auto db = *runtime::run_sync(Vessik::open_with_persistence(dir.string(), bench_config()));
  if (!runtime::run_sync(db->put_value("bench", "first", Json{{"first", true}})).ok()) std::exit(1);
  uint64_t n = 0;
  double parallel = 0, serial = 0, database = 0;
  for (int s = 0; s < slices; ++s) {
    auto t0 = Clock::now();
    for (int i = 0; i < per_slice; ++i) {
      side.start([&] { raw.append(1); });
      raw.value(++n, true);
      side.wait();
    }
    parallel += seconds_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < per_slice; ++i) {
      raw.value(++n, true);
      raw.append(1);
    }
    serial += seconds_since(t0);
    std::promise<int> done;
    auto failures = done.get_future();
    t0 = Clock::now();
    asio::co_spawn(runtime::executor(), writer(db, s, per_slice, true),
                   [&done](std::exception_ptr, int f) { done.set_value(f); });
    if (failures.get() != 0) std::fprintf(stderr, "puts failed\n");
    database += seconds_since(t0);
  }
  db.reset();
  fs::remove_all(dir);
  const double total = double(slices) * per_slice;
  out.one_writer = total / parallel;
  out.one_writer_serial = total / serial;
  out.vessik_one_writer = total / database;
  constexpr int kGroup = 64;
  const size_t helpers = runtime::Runtime::get().blocking_thread_count() - 1;
  auto t0 = Clock::now();
  for (int g = 0; g < groups; ++g) {
    side.start([&] { raw.append(kGroup); });
    std::vector<fs::path> dirs(kGroup);
    const uint64_t first = n;
    runtime::parallel_for(kGroup, helpers, [&](size_t k) { dirs[k] = raw.value(first + k + 1, false); });
    n += kGroup;
    std::set<fs::path> distinct(dirs.begin(), dirs.end());
    std::vector<fs::path> each(distinct.begin(), distinct.end());
    runtime::parallel_for(each.size(), helpers, [&](size_t k) { raw.sync_directory(each[k]); });
    side.wait();
  }
  out.grouped_64 = groups * kGroup / seconds_since(t0);
  return out;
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
  const RawLimits raw = raw_limits(10, 40, 20);
  std::printf(
      "raw system calls on %s, 1 writer: %.0f puts/s (value file and log append in parallel; %.0f/s one "
      "after the other); the database in the same slices: %.0f puts/s of new content = %.2fx the raw "
      "limit's time per put (target at most 1.25x)\n",
      g_base.c_str(), raw.one_writer, raw.one_writer_serial, raw.vessik_one_writer,
      raw.one_writer / raw.vessik_one_writer);
  std::printf("raw system calls, 64 writers grouped: %.0f puts/s\n", raw.grouped_64);
  std::printf("durable puts on %s (writers: puts/s | SQLite commits/s | ratio)\n", g_base.c_str());
  struct Row {
    int writers;
    int total;
  };
  const int scale = argc > 2 ? std::atoi(argv[2]) : 1;
  for (Row row : {Row{1, 300 * scale}, Row{16, 320 * scale}, Row{64, 640 * scale}}) {
    double v_lat = 0, v_lat_same = 0, s_lat = 0;
    const double v = bench_vessik(row.writers, row.total, true, v_lat);
    const double v_same = bench_vessik(row.writers, row.total, false, v_lat_same);
    const double s = bench_sqlite(row.writers, row.total, s_lat);
    std::printf("%2d writers: new content %8.0f/s, repeated content %8.0f/s | SQLite %8.0f/s | ratio %.2fx (%.2fx)\n",
                row.writers, v, v_same, s, v / s, v_same / s);
    if (row.writers == 64)
      std::printf("   64 writers, new content: %.2f of the raw grouped rate\n", v / raw.grouped_64);
    if (row.writers == 1)
      std::printf("   single-writer latency: %.3f ms new content, %.3f ms repeated | SQLite %.3f ms | %.2fx (%.2fx)\n",
                  v_lat * 1e3, v_lat_same * 1e3, s_lat * 1e3, v_lat / s_lat, v_lat_same / s_lat);
  }
  bench_replay(100'000);
  return 0;
}
