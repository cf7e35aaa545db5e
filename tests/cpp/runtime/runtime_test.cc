#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/async_rw_lock.h"
#include "runtime/interval.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"
#include "runtime/shutdown_signal.h"
#include "support/test_support.h"

namespace vessik::runtime {
namespace {

using namespace std::chrono_literals;

// Records the order in which callback acquisitions complete on a manually driven io_context.
struct Recorder {
  asio::io_context io;
  std::vector<std::string> events;
  std::vector<ReadGuard> reads;
  std::vector<WriteGuard> writes;

  auto on_read(std::string name) {
    return asio::bind_executor(io, [this, name](std::error_code ec, ReadGuard g) {
      events.push_back(ec ? name + ":aborted" : name);
      if (g) reads.push_back(std::move(g));
    });
  }
  auto on_write(std::string name) {
    return asio::bind_executor(io, [this, name](std::error_code ec, WriteGuard g) {
      events.push_back(ec ? name + ":aborted" : name);
      if (g) writes.push_back(std::move(g));
    });
  }
  void drain() {
    io.restart();
    io.poll();
  }
};

TEST(AsyncRwLock, TryAcquireTable) {
  enum class Setup { kFree, kReadHeld, kWriteHeld, kReadHeldWriterWaiting };
  struct Case {
    Setup setup;
    bool try_read_ok;
    bool try_write_ok;
  };
  const Case cases[] = {
      {Setup::kFree, true, true},
      {Setup::kReadHeld, true, false},
      {Setup::kWriteHeld, false, false},
      // A waiting writer holds back new readers even though only readers hold the lock.
      {Setup::kReadHeldWriterWaiting, false, false},
  };
  for (const auto& c : cases) {
    Recorder r;
    AsyncRwLock lock;
    std::optional<ReadGuard> read;
    std::optional<WriteGuard> write;
    if (c.setup == Setup::kReadHeld || c.setup == Setup::kReadHeldWriterWaiting) read = lock.try_read();
    if (c.setup == Setup::kWriteHeld) write = lock.try_write();
    if (c.setup == Setup::kReadHeldWriterWaiting) lock.async_write(r.on_write("w"));
    EXPECT_EQ(lock.try_read().has_value(), c.try_read_ok) << static_cast<int>(c.setup);
    EXPECT_EQ(lock.try_write().has_value(), c.try_write_ok) << static_cast<int>(c.setup);
  }
}

TEST(AsyncRwLock, GrantsInArrivalOrderAndNeverInline) {
  Recorder r;
  AsyncRwLock lock;
  auto first = lock.try_read();
  ASSERT_TRUE(first);
  lock.async_write(r.on_write("w1"));
  lock.async_read(r.on_read("r1"));
  lock.async_read(r.on_read("r2"));
  lock.async_write(r.on_write("w2"));
  lock.async_read(r.on_read("r3"));
  r.drain();
  EXPECT_TRUE(r.events.empty());

  first->release();
  EXPECT_TRUE(r.events.empty()) << "a release must post, not run the waiter inline";
  r.drain();
  EXPECT_EQ(r.events, (std::vector<std::string>{"w1"}));

  r.writes.clear();  // releases w1: the two readers queued behind it share the lock, r3 waits for w2
  r.drain();
  EXPECT_EQ(r.events, (std::vector<std::string>{"w1", "r1", "r2"}));

  r.reads.clear();
  r.drain();
  EXPECT_EQ(r.events, (std::vector<std::string>{"w1", "r1", "r2", "w2"}));
  r.writes.clear();
  r.drain();
  EXPECT_EQ(r.events, (std::vector<std::string>{"w1", "r1", "r2", "w2", "r3"}));
  r.reads.clear();
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, CancelledWaiterLeavesQueueAndUnblocksReaders) {
  Recorder r;
  AsyncRwLock lock;
  asio::cancellation_signal cancel_writer;
  auto held = lock.try_read();
  lock.async_write(asio::bind_cancellation_slot(cancel_writer.slot(), r.on_write("w")));
  lock.async_read(r.on_read("r"));
  r.drain();
  EXPECT_TRUE(r.events.empty());

  cancel_writer.emit(asio::cancellation_type::terminal);
  r.drain();
  EXPECT_EQ(r.events, (std::vector<std::string>{"w:aborted", "r"}));
  EXPECT_TRUE(r.writes.empty());
  held.reset();
  r.reads.clear();
  EXPECT_TRUE(lock.try_write()) << "a cancelled writer must not keep a grant";
}

TEST(AsyncRwLock, GrantIsNeverLeaked) {
  // Cancelled after the grant was posted: the grant stands and its guard releases it.
  {
    Recorder r;
    AsyncRwLock lock;
    asio::cancellation_signal cancel;
    auto held = lock.try_write();
    lock.async_write(asio::bind_cancellation_slot(cancel.slot(), r.on_write("w")));
    held.reset();
    cancel.emit(asio::cancellation_type::terminal);
    r.drain();
    EXPECT_EQ(r.events, (std::vector<std::string>{"w"}));
    EXPECT_FALSE(lock.try_read());
    r.writes.clear();
    EXPECT_TRUE(lock.try_read());
  }
  // The posted grant is destroyed unrun with its io_context: the lock is released all the same.
  {
    AsyncRwLock lock;
    auto held = lock.try_write();
    {
      asio::io_context io;
      lock.async_read(asio::bind_executor(io, [](std::error_code, ReadGuard) { FAIL(); }));
      held.reset();
    }
    EXPECT_TRUE(lock.try_write());
  }
}

TEST(AsyncRwLock, StressWithContentionAndCancellation) {
  using namespace asio::experimental::awaitable_operators;
  AsyncRwLock lock;
  std::atomic<int> readers{0}, writers{0}, violations{0}, completed{0}, cancelled{0};
  constexpr int kTasks = 64, kRounds = 200;

  auto worker = [&](int id) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < kRounds; ++i) {
      const bool exclusive = (id + i) % 4 == 0;
      const bool with_timeout = (id + i) % 3 == 0;
      if (exclusive) {
        std::optional<WriteGuard> g;
        if (with_timeout) {
          timer.expires_after(std::chrono::microseconds(50));
          auto r = co_await (lock.async_write(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
          if (r.index() == 0)
            g = std::move(std::get<0>(r));
          else {
            ++cancelled;
            continue;
          }
        } else {
          g = co_await lock.write();
        }
        if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
        co_await asio::post(asio::use_awaitable);
        writers.fetch_sub(1);
      } else {
        std::optional<ReadGuard> g;
        if (with_timeout) {
          timer.expires_after(std::chrono::microseconds(50));
          auto r = co_await (lock.async_read(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
          if (r.index() == 0)
            g = std::move(std::get<0>(r));
          else {
            ++cancelled;
            continue;
          }
        } else {
          g = co_await lock.read();
        }
        readers.fetch_add(1);
        if (writers.load() != 0) ++violations;
        co_await asio::post(asio::use_awaitable);
        readers.fetch_sub(1);
      }
      ++completed;
    }
  };

  std::vector<std::future<void>> done;
  // Each task on its own strand (asio's rule for racing two operations), all on the worker pool.
  for (int t = 0; t < kTasks; ++t)
    done.push_back(asio::co_spawn(asio::make_strand(executor()), worker(t), asio::use_future));
  for (auto& f : done) testing::get_within(f);
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(completed.load() + cancelled.load(), kTasks * kRounds);
  EXPECT_GT(cancelled.load(), 0) << "the timeouts should have cancelled some waits";
  EXPECT_TRUE(lock.try_write()) << "every grant, cancelled or not, must have been released";
}

TEST(ShutdownSignal, LevelTriggered) {
  struct Case {
    std::string name;
    std::function<void(ShutdownSender&)> act;
    bool fired;
  };
  const std::vector<Case> cases = {
      {"fresh", [](ShutdownSender&) {}, false},
      {"set true", [](ShutdownSender& s) { s.send(true); }, true},
      {"set true then false",
       [](ShutdownSender& s) {
         s.send(true);
         s.send(false);
       },
       false},
      {"closed", [](ShutdownSender& s) { s.close(); }, true},
      {"closed then set false",
       [](ShutdownSender& s) {
         s.close();
         s.send(false);
       },
       true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ShutdownSender tx;
    auto early = tx.subscribe();
    c.act(tx);
    auto late = tx.subscribe();  // a late subscriber sees the same level
    EXPECT_EQ(early.is_shutdown(), c.fired) << c.name;
    EXPECT_EQ(late.is_shutdown(), c.fired) << c.name;
    bool woke = false;
    late.async_wait(asio::bind_executor(io, [&](std::error_code ec) { woke = !ec; }));
    io.poll();
    EXPECT_EQ(woke, c.fired) << c.name;
  }
}

TEST(ShutdownSignal, ReleasingSenderWakesWaitersWithoutWaiting) {
  asio::io_context io;  // never run until after the release: the release must not need it
  std::optional<ShutdownSender> tx(std::in_place);
  auto rx = tx->subscribe();
  int woke = 0, aborted = 0;
  asio::cancellation_signal cancel;
  for (int i = 0; i < 3; ++i)
    rx.async_wait(asio::bind_executor(io, [&](std::error_code ec) { ec ? ++aborted : ++woke; }));
  rx.async_wait(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](std::error_code ec) { ec ? ++aborted : ++woke; })));
  cancel.emit(asio::cancellation_type::terminal);
  tx.reset();
  EXPECT_EQ(woke + aborted, 0);
  io.run();
  EXPECT_EQ(woke, 3);
  EXPECT_EQ(aborted, 1);
  EXPECT_TRUE(rx.is_shutdown());
}

TEST(ShutdownSignal, StressCloseRacesWaits) {
  for (int round = 0; round < 50; ++round) {
    ShutdownSender tx;
    auto rx = tx.subscribe();
    std::atomic<int> woke{0};
    std::vector<std::future<void>> waits;
    for (int i = 0; i < 16; ++i) {
      waits.push_back(asio::co_spawn(
          executor(),
          [rx, &woke]() mutable -> asio::awaitable<void> {
            co_await wait_for_shutdown(rx);
            ++woke;
          },
          asio::use_future));
    }
    std::thread closer([&] { tx.close(); });
    closer.join();
    for (auto& w : waits) testing::get_within(w);
    EXPECT_EQ(woke.load(), 16);
  }
}

TEST(Interval, FirstTickAtOnceAndMissedTicksBackToBack) {
  using Clock = Interval::Clock;
  constexpr auto kPeriod = 300ms;
  const auto before = Clock::now();
  auto timer = new_interval(kPeriod);
  const auto after = Clock::now();
  EXPECT_TRUE(timer.due());
  run_sync(interval_tick(timer));
  // A busy task misses at least the ticks due at 300 and 600 ms; a loaded machine may stretch the
  // pause, so the count is bounded by what the clock shows, not fixed.
  std::this_thread::sleep_for(650ms);
  const auto missed_at_least = (Clock::now() - after) / kPeriod;
  int missed = 0;
  while (timer.due()) {
    run_sync(interval_tick(timer));
    ++missed;
    ASSERT_LE(missed, (Clock::now() - before) / kPeriod) << "ticks completed ahead of their schedule";
  }
  EXPECT_GE(missed, std::max<int64_t>(missed_at_least, 2)) << "missed ticks did not complete back to back";
  // The schedule stays anchored at creation: with every due tick taken, the next is due only at
  // the next multiple of the period.
  run_sync(interval_tick(timer));
  EXPECT_GE(Clock::now() - before, kPeriod * (missed + 1));
}

TEST(Interval, ZeroPeriodDoesNotSpin) {
  EXPECT_EQ(new_interval(Interval::Clock::duration::zero()).period(), Interval::kMinPeriod);
}

TEST(Interval, SelectTickOrShutdown) {
  // Both ready: each side wins some of the time.
  {
    ShutdownSender tx;
    auto rx = tx.subscribe();
    tx.close();
    int ticks = 0, shutdowns = 0;
    for (int i = 0; i < 200; ++i) {
      auto timer = new_interval(1h);
      (run_sync(select_tick_or_shutdown(timer, rx)) == Wake::kTick ? ticks : shutdowns)++;
    }
    EXPECT_GT(ticks, 0);
    EXPECT_GT(shutdowns, 0);
  }
  // Waiting: the shutdown wins over a far tick, and the cancelled tick is not consumed.
  {
    ShutdownSender tx;
    auto rx = tx.subscribe();
    auto timer = new_interval(1h);
    run_sync(interval_tick(timer));
    auto pending = asio::co_spawn(executor(), select_tick_or_shutdown(timer, rx), asio::use_future);
    tx.close();
    EXPECT_EQ(testing::get_within(pending), Wake::kShutdown);
  }
  // Waiting: a near tick wins over a shutdown that never comes; the shutdown wait is withdrawn.
  {
    ShutdownSender tx;
    auto rx = tx.subscribe();
    auto timer = new_interval(5ms);
    run_sync(interval_tick(timer));
    EXPECT_EQ(run_sync(select_tick_or_shutdown(timer, rx)), Wake::kTick);
  }
}

// Many loops racing ticks against a shutdown that arrives from another thread; every lost race
// cancels one of the two waits. All loops must end, and nothing may touch a finished wait.
TEST(Interval, StressSelectLoopsEndOnClose) {
  for (int round = 0; round < 20; ++round) {
    ShutdownSender tx;
    std::atomic<int> ticks{0};
    std::vector<std::future<void>> loops;
    for (int i = 0; i < 16; ++i) {
      loops.push_back(asio::co_spawn(
          executor(),
          [rx = tx.subscribe(), &ticks]() mutable -> asio::awaitable<void> {
            auto timer = new_interval(1ms);
            while (co_await select_tick_or_shutdown(timer, rx) == Wake::kTick) ++ticks;
          },
          asio::use_future));
    }
    const auto deadline = std::chrono::steady_clock::now() + testing::kWaitDeadline;
    while (ticks.load() < 16 * 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(ticks.load(), 16 * 3) << "the loops did not tick within the deadline";
    std::thread closer([&] { tx.close(); });
    closer.join();
    for (auto& l : loops) EXPECT_EQ(l.wait_for(30s), std::future_status::ready);
  }
}

TEST(Runtime, RunBlockingAndSpawn) {
  const auto caller = std::this_thread::get_id();
  auto where = run_sync([]() -> asio::awaitable<std::thread::id> {
    co_return co_await run_blocking([] { return std::this_thread::get_id(); });
  }());
  EXPECT_NE(where, caller);

  EXPECT_EQ(run_sync([]() -> asio::awaitable<int> { co_return co_await run_blocking([] { return 41 + 1; }); }()), 42);

  auto thrown = run_sync([]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([]() -> void { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(thrown, "disk gone");

  // The promise travels as a coroutine parameter: a lambda's captures die with the temporary
  // closure, before the spawned body runs.
  std::promise<int> ran;
  spawn([](std::promise<int>* p) -> asio::awaitable<void> {
    p->set_value(7);
    co_return;
  }(&ran));
  auto result = ran.get_future();
  EXPECT_EQ(testing::get_within(result), 7);
  EXPECT_GE(Runtime::get().worker_count(), 1u);
}

// Exit handlers registered before the runtime existed run after the runtime's own (the crypto
// library's cleanup is one). By then no runtime thread may run anything: neither a pool job nor a
// leaving thread's thread-local destructors.
std::atomic<bool> g_pool_job_running{false};
std::atomic<int> g_threads_left{0};
struct LeaveMark {
  bool used = false;
  ~LeaveMark() {
    if (used) g_threads_left.fetch_add(1);
  }
};
thread_local LeaveMark t_leave_mark;

void check_nothing_runs_after_the_runtime_stopped() {
  std::this_thread::sleep_for(100ms);  // a thread that was still leaving has left by now
  if (g_pool_job_running.load() || g_threads_left.load() != 0) std::_Exit(3);
}

void exit_with_runtime_busy() {
  std::atexit(&check_nothing_runs_after_the_runtime_stopped);
  Runtime& rt = Runtime::get();
  const size_t jobs = 4 * (rt.worker_count() + rt.blocking_thread_count());
  std::atomic<size_t> marked{0};
  auto mark = [&] {
    t_leave_mark.used = true;
    marked.fetch_add(1);
  };
  for (size_t i = 0; i < 4 * rt.worker_count(); ++i) asio::post(rt.executor(), mark);
  for (size_t i = 0; i < 4 * rt.blocking_thread_count(); ++i) asio::post(rt.blocking_executor(), mark);
  asio::post(rt.blocking_executor(), [] {
    g_pool_job_running.store(true);
    std::this_thread::sleep_for(200ms);
    g_pool_job_running.store(false);
  });
  const auto deadline = std::chrono::steady_clock::now() + testing::kWaitDeadline;
  while ((marked.load() < jobs || !g_pool_job_running.load()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::exit(marked.load() == jobs ? 0 : 4);
}

TEST(RuntimeExit, NothingOfTheRuntimeRunsUnderLaterExitHandlers) {
  // A fresh process: the check must be registered before this process builds its runtime.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_runtime_busy(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vessik::runtime
