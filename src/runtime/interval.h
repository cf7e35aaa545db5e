// Periodic timers for the maintenance tasks. The schedule is anchored at creation: the first tick
// is due at once, each later one a period after the previous deadline, and ticks missed while the
// owner was busy (or the process suspended) complete back to back until the schedule catches up.
// An Interval is used by one task at a time.
#pragma once

#include <chrono>

#include <asio.hpp>

#include "runtime/shutdown_signal.h"

namespace vessik::runtime {

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  // A zero or negative period would spin a worker thread; it is raised to kMinPeriod.
  static constexpr Clock::duration kMinPeriod = std::chrono::milliseconds(1);

  Interval(asio::any_io_executor executor, Clock::duration period);

  // Waits for the next tick. Throws asio's operation_aborted system_error when cancelled; a
  // cancelled tick is not consumed.
  asio::awaitable<void> tick();
  // True when the next tick would complete without waiting.
  bool due() const { return Clock::now() >= next_; }
  Clock::duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

// An interval on the runtime's executor.
Interval new_interval(Interval::Clock::duration period);
inline asio::awaitable<void> interval_tick(Interval& timer) { return timer.tick(); }

enum class Wake { kTick, kShutdown };

// Waits for the next tick or for shutdown, whichever comes first. When both are ready when it is
// called, which one wins is chosen uniformly at random.
asio::awaitable<Wake> select_tick_or_shutdown(Interval& timer, ShutdownReceiver& receiver);

}  // namespace vessik::runtime
