// Asynchronous completion of log entries: value files made durable before the lines that name
// them, the failure of either side reported (a failed value fails exactly the entries that need
// it), one write for concurrent stores of a new value, and completions that start out of
// reservation order in greater number than the blocking pool has threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <thread>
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
  for (int i = 0; i < kWriters; ++i)
    done.push_back(start(wal, std::move(*wal->reserve("n", "k" + std::to_string(i), versions[i]))));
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
    std::string blocked;  // a link that leads nowhere where this directory should be (never cleared)
    std::string error_prefix;
  };
  const Case cases[] = {
      {"values leads nowhere", "values", "Storage error: Failed to create value dir: "},
      {"wal leads nowhere", "wal", "Storage error: Failed to create WAL dir: "},
  };
  for (const auto& c : cases) {
    fs::path dir = scratch_dir("fail");
    fs::create_directories(dir);
    fs::create_symlink(dir / "nowhere", dir / c.blocked);
    auto wal = WriteAheadLog::open(dir, nullptr);
    auto v = make_version(Json{{"x", c.name}}, 10);
    auto f = start(wal, std::move(*wal->reserve("n", "k", v)));
    auto r = await(f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error().display();
    if (c.blocked == "values") {
      // The line waits for its value, so a failed value leaves no line to replay as missing.
      std::string warnings;
      EXPECT_EQ(replay_all(dir, &warnings).size(), 0u);
      EXPECT_EQ(warnings, "");
    }
    fs::remove_all(dir);
  }
}

// complete_then tells its caller on the flusher's thread, once, after the line is in the segment;
// with nothing to write (an empty batch, a ticket already taken) it tells at once on this thread.
TEST(AsyncCompletion, CompleteThenTellsOnceTheLineIsWritten) {
  fs::path dir = scratch_dir("complete_then");
  fs::create_directories(dir);
  auto wal = WriteAheadLog::open(dir, nullptr);
  struct Told {
    std::thread::id thread;
    bool ok = false;
    std::string segment;  // as read when told
  };
  auto told = std::make_shared<std::promise<Told>>();
  auto result = told->get_future();
  auto v = make_version(Json{{"x", "then"}}, 10);
  wal->complete_then(std::move(*wal->reserve("n", "then", v)), [told, dir](Result<Unit> r) {
    told->set_value(Told{std::this_thread::get_id(), r.ok(), read_file(dir / "wal" / "000001.wal")});
  });
  Told t = get_within(result);
  EXPECT_TRUE(t.ok);
  EXPECT_NE(t.thread, std::this_thread::get_id());
  EXPECT_NE(t.segment.find("\"key\":\"then\""), std::string::npos) << t.segment;

  for (bool empty : {true, false}) {
    WriteAheadLog::Ticket ticket;
    if (empty) ticket = std::move(*wal->reserve_batch({}));
    std::optional<Result<Unit>> at_once;
    wal->complete_then(std::move(ticket), [&](Result<Unit> r) { at_once.emplace(std::move(r)); });
    ASSERT_TRUE(at_once) << empty;
    EXPECT_EQ(at_once->ok(), empty);
  }
  close_log(wal);
  EXPECT_EQ(replay_all(dir).size(), 1u);
  fs::remove_all(dir);
}

TEST(AsyncCompletion, AFailedValueFailsExactlyTheEntriesThatNeedIt) {
  fs::path dir = scratch_dir("one_bad_value");
  const Json bad{{"bad", true}};
  const std::string bad_hash = hash_of(bad);
  // Other values must not land in the blocked directory.
  std::vector<Json> good;
  for (int i = 0; good.size() < 6; ++i) {
    if (hash_of(Json{{"good", i}}).substr(0, 2) != bad_hash.substr(0, 2)) good.push_back(Json{{"good", i}});
  }
  // The bad value's temporary name holds a full directory that cannot be moved aside (every
  // aside name is taken), so only that value's file cannot be written.
  fs::path tmp = value_file_path(dir / "values", bad_hash);
  tmp += ".tmp";
  fs::create_directories(tmp / "kept");
  for (int n = 1; n <= 100; ++n) fs::create_directories(tmp.string() + ".aside-" + std::to_string(n));
  auto wal = WriteAheadLog::open(dir, nullptr);
  // Entries needing the bad value sit between good ones, one of them in a batch with a good value.
  std::vector<VersionedValue> versions;
  for (int i = 0; i < 6; ++i) versions.push_back(make_version(good[i], 100 + i));
  auto bad1 = make_version(bad, 200), bad2 = make_version(bad, 201);
  std::vector<std::future<Result<Unit>>> done;
  std::vector<bool> ok;
  auto put = [&](const std::string& key, const VersionedValue& v, bool expect_ok) {
    done.push_back(start(wal, std::move(*wal->reserve("n", key, v))));
    ok.push_back(expect_ok);
  };
  put("g0", versions[0], true);
  put("b1", bad1, false);
  put("g1", versions[1], true);
  BatchEntry mixed[] = {{"n", "g2", &versions[2]}, {"n", "b2", &bad2}};
  done.push_back(start(wal, std::move(*wal->reserve_batch(mixed))));
  ok.push_back(false);
  for (int i = 3; i < 6; ++i) put("g" + std::to_string(i), versions[i], true);
  for (size_t i = 0; i < done.size(); ++i) {
    auto r = await(done[i]);
    EXPECT_EQ(r.ok(), ok[i]) << i;
    if (!r.ok()) {
      EXPECT_EQ(r.error().display(), "Storage error: Failed to write value: Directory not empty (os error 39)");
    }
  }
  std::string warnings;
  auto restored = replay_all(dir, &warnings);
  EXPECT_EQ(warnings, "");
  std::vector<std::string> keys;
  for (const auto& r : restored) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"g0", "g1", "g3", "g4", "g5"}));
  // The log goes on after the failed entries, which left gaps in the sequence.
  EXPECT_TRUE(append_entry(wal, "n", "after", make_version("after", 300)).ok());
  EXPECT_EQ(replay_all(dir).back().key, "after");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vessik::persistence
