#include "runtime/interval.h"

#include <random>

#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/runtime.h"

namespace vessik::runtime {

Interval::Interval(asio::any_io_executor executor, Clock::duration period)
    : timer_(std::move(executor)), period_(period < kMinPeriod ? kMinPeriod : period), next_(Clock::now()) {}

asio::awaitable<void> Interval::tick() {
  if (Clock::now() < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  // Anchored to the previous deadline, not to now, so late ticks do not shift the schedule.
  next_ += period_;
}

Interval new_interval(Interval::Clock::duration period) { return Interval(executor(), period); }

namespace {
bool coin_flip() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(gen);
}
}  // namespace

asio::awaitable<Wake> select_tick_or_shutdown(Interval& timer, ShutdownReceiver& receiver) {
  const bool tick_ready = timer.due();
  const bool shutdown_ready = receiver.is_shutdown();
  if (tick_ready && shutdown_ready) {
    if (coin_flip()) co_return Wake::kShutdown;
    co_await timer.tick();
    co_return Wake::kTick;
  }
  if (shutdown_ready) co_return Wake::kShutdown;
  if (tick_ready) {
    co_await timer.tick();
    co_return Wake::kTick;
  }
  // The two-way wait cancels the loser from the winner's completion; asio's cancellation slots
  // are not thread-safe, so both branches must complete on one strand, whatever executor the
  // caller runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<Wake> {
        using namespace asio::experimental::awaitable_operators;
        auto winner = co_await (timer.tick() || receiver.async_wait(asio::use_awaitable));
        co_return winner.index() == 0 ? Wake::kTick : Wake::kShutdown;
      },
      asio::use_awaitable);
}

}  // namespace vessik::runtime
