#include "types/log.h"

#include <pthread.h>

#include <memory>
#include <mutex>

namespace vessik::log {
namespace detail {
std::atomic<int> g_min_level{static_cast<int>(Level::kOff)};
}  // namespace detail

namespace {
std::mutex g_sink_mu;
std::shared_ptr<const Sink> g_sink;  // replaced whole; callers keep their copy alive

// Held across a fork, so that a forked child never inherits it locked by a thread it lacks.
void lock_sink() { g_sink_mu.lock(); }
void unlock_sink() { g_sink_mu.unlock(); }
}  // namespace

void set_sink(Sink sink, Level min_level) {
  static const bool fork_safe = pthread_atfork(&lock_sink, &unlock_sink, &unlock_sink) == 0;
  (void)fork_safe;
  std::lock_guard lock(g_sink_mu);
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  detail::g_min_level.store(static_cast<int>(g_sink ? min_level : Level::kOff), std::memory_order_relaxed);
}

void set_min_level(Level min_level) {
  std::lock_guard lock(g_sink_mu);
  if (g_sink) detail::g_min_level.store(static_cast<int>(min_level), std::memory_order_relaxed);
}

namespace detail {
void dispatch(Target target, Level level, std::string_view message, std::vector<Field> fields) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_sink_mu);
    sink = g_sink;
  }
  // Called without our lock: the sink may take the interpreter lock.
  if (sink) (*sink)(target, level, message, fields);
}
}  // namespace detail

}  // namespace vessik::log
