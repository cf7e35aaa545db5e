// Asynchronous completion of log entries: value files and lines written in parallel, the failure
// of either side reported, one write for concurrent stores of a new value, and completions that
// start out of reservation order in greater number than the blocking pool has threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <vector>

#include "persistence/value_store.h"
#include "persistence/wal_reader.h"
#include "persistence/wal_writer.h"
#include "runtime/runtime.h"
#include "test_support.h"

namespace vessik::persistence {
namespace {

using namespace testing;

// Starts a completion on the runtime; the future gets its result.
std::future<Result<Unit>> start(std::shared_ptr<WriteAheadLog> wal, WriteAheadLog::Ticket ticket) {
  auto done = std::make_shared<std::promise<Result<Unit>>>();
  auto result = done->get_future();
  asio::co_spawn(
      runtime::executor(),
      [](std::shared_ptr<WriteAheadLog> wal, WriteAheadLog::Ticket ticket,
         std::shared_ptr<std::promise<Result<Unit>>> done) -> asio::awaitable<void> {
        auto completing = wal->complete_async(std::move(ticket));
        done->set_value(co_await std::move(completing));
      }(std::move(wal), std::move(ticket), done),
      asio::detached);
  return result;
}

// A stuck completion fails the test instead of hanging the run.
Result<Unit> await(std::future<Result<Unit>>& f) { return get_within(f); }

struct Restored {
  std::string key;
  Json value;
};

std::vector<Restored> replay_all(const fs::path& dir, std::string* warnings = nullptr) {
  std::vector<Restored> out;
  StderrCapture capture;
  auto r = replay_log(
      dir, [&](const std::string&, const std::string& key, VersionedValue v) { out.push_back({key, *v.value}); }, {});
  std::string err = capture.finish();
  if (warnings) *warnings = err;
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return out;
}

TEST(AsyncCompletion, OutOfOrderCompletionsBeyondThePoolSizeAllFinishInLogOrder) {
  fs::path dir = scratch_dir("out_of_order");
  fs::create_directories(dir);
  auto wal = WriteAheadLog::open(dir, nullptr);
  const int n = static_cast<int>(4 * runtime::Runtime::get().blocking_thread_count() + 8);
  std::vector<VersionedValue> versions;
  for (int i = 0; i < n; ++i) versions.push_back(make_version(Json{{"i", i}}, 100 + i));
  std::vector<WriteAheadLog::Ticket> tickets;
  for (int i = 0; i < n; ++i) tickets.push_back(std::move(*wal->reserve("n", "k", versions[i])));
  // Every completion but the first reservation's must wait for the head of the log; waiting may
  // not take a pool thread away from the head's own completion.
  std::vector<std::future<Result<Unit>>> done(n);
  for (int i = n - 1; i >= 0; --i) done[i] = start(wal, std::move(tickets[i]));
  for (int i = 0; i < n; ++i) {
    auto r = await(done[i]);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().display();
  }
  auto restored = replay_all(dir);
  ASSERT_EQ(restored.size(), size_t(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(restored[i].value["i"], i);
  fs::remove_all(dir);
}

TEST(AsyncCompletion, ConcurrentStoresOfOneNewValueShareItsWrite) {
  fs::path dir = scratch_dir("shared_value");
  fs::create_directories(dir);
  auto wal = WriteAheadLog::open(dir, nullptr);
  constexpr int kWriters = 40;
  const Json value{{"same", true}};
  std::vector<VersionedValue> versions;
  for (int i = 0; i < kWriters; ++i) versions.push_back(make_version(value, 100 + i));
  std::vector<std::future<Result<Unit>>> done;
  for (int i = 0; i < kWriters; ++i) done.push_back(start(wal, std::move(*wal->reserve("n", "k" + std::to_string(i), versions[i]))));
  for (auto& f : done) {
    auto r = await(f);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  const fs::path file = value_file_path(dir / "values", versions[0].distinction_id);
  EXPECT_EQ(read_file(file), R"({"same":true})");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary file left beside it
  std::string warnings;
  EXPECT_EQ(replay_all(dir, &warnings).size(), size_t(kWriters));
  EXPECT_EQ(warnings, "");
  fs::remove_all(dir);
}

TEST(AsyncCompletion, FailureOfEitherSideIsTheCallersError) {
  struct Case {
    std::string name;
    std::string blocked;  // a regular file where this directory should be
    std::string error_prefix;
    size_t lines_replayed;
  };
  const Case cases[] = {
      // The line is durable but its value is not: the entry replays as a missing value.
      {"values is a file", "values", "Storage error: Failed to create value dir: ", 0},
      {"wal is a file", "wal", "Storage error: Failed to create WAL dir: ", 0},
  };
  for (const auto& c : cases) {
    fs::path dir = scratch_dir("fail");
    fs::create_directories(dir);
    write_file(dir / c.blocked, "x");
    auto wal = WriteAheadLog::open(dir, nullptr);
    auto v = make_version(Json{{"x", c.name}}, 10);
    auto f = start(wal, std::move(*wal->reserve("n", "k", v)));
    auto r = await(f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error().display();
    if (c.blocked == "values") {
      std::string warnings;
      EXPECT_EQ(replay_all(dir, &warnings).size(), c.lines_replayed);
      EXPECT_EQ(warnings, "Warning: Value not found for hash " + v.distinction_id + "\n");
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace vessik::persistence
