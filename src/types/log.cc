#include "types/log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "types/thread_annotations.h"

namespace vessik::log {
namespace detail {
std::array<std::atomic<int>, kTargetCount> g_min_levels{static_cast<int>(Level::kOff), static_cast<int>(Level::kOff),
                                                        static_cast<int>(Level::kOff)};
std::atomic<int> g_lowest_level{static_cast<int>(Level::kOff)};
}  // namespace detail

namespace {
Mutex g_sink_mu;
std::shared_ptr<const Sink> g_sink GUARDED_BY(g_sink_mu);  // replaced whole; callers keep their copy alive
std::shared_ptr<const Listening> g_listening GUARDED_BY(g_sink_mu);

// One write per line, unbuffered, so that lines from several threads never interleave.
void write_stderr_line(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void store_levels(const TargetLevels& levels) REQUIRES(g_sink_mu) {
  int lowest = static_cast<int>(Level::kOff);
  for (size_t t = 0; t < kTargetCount; ++t) {
    const int level = g_sink ? static_cast<int>(levels[t]) : static_cast<int>(Level::kOff);
    detail::g_min_levels[t].store(level, std::memory_order_relaxed);
    lowest = std::min(lowest, level);
  }
  detail::g_lowest_level.store(lowest, std::memory_order_relaxed);
}

// Held across a fork, so that a forked child never inherits it locked by a thread it lacks.
void lock_sink() ACQUIRE(g_sink_mu) { g_sink_mu.lock(); }
void unlock_sink() RELEASE(g_sink_mu) { g_sink_mu.unlock(); }
}  // namespace

void set_sink(Sink sink, Level min_level, Listening listening) {
  static const bool fork_safe = pthread_atfork(&lock_sink, &unlock_sink, &unlock_sink) == 0;
  (void)fork_safe;
  MutexLock lock(g_sink_mu);
  g_listening = sink && listening ? std::make_shared<const Listening>(std::move(listening)) : nullptr;
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  store_levels({min_level, min_level, min_level});
}

void set_min_level(Level min_level) { set_min_levels({min_level, min_level, min_level}); }

void set_min_levels(const TargetLevels& min_levels) {
  MutexLock lock(g_sink_mu);
  store_levels(min_levels);
}

std::string event_text(std::string_view message, const std::vector<Field>& fields) {
  std::string text(message);
  for (const Field& f : fields) {
    text += ' ';
    text += f.name;
    text += '=';
    text += f.value;
  }
  return text;
}

void warn_visibly(Target target, std::string_view message, std::vector<Field> fields) {
  std::shared_ptr<const Sink> sink;
  std::shared_ptr<const Listening> listening;
  {
    MutexLock lock(g_sink_mu);
    sink = g_sink;
    listening = g_listening;
  }
  const bool enabled_now = enabled(target, Level::kWarn);
  // Called without our lock: both may take the interpreter lock.
  if (sink && enabled_now) (*sink)(target, Level::kWarn, message, fields);
  const bool heard = sink && (listening ? (*listening)(target, Level::kWarn) : enabled_now);
  if (!heard) write_stderr_line("Warning: " + event_text(message, fields) + "\n");
}

namespace detail {
void dispatch(Target target, Level level, std::string_view message, std::vector<Field> fields) {
  std::shared_ptr<const Sink> sink;
  {
    MutexLock lock(g_sink_mu);
    sink = g_sink;
  }
  // Called without our lock: the sink may take the interpreter lock.
  if (sink) (*sink)(target, level, message, fields);
}
}  // namespace detail

}  // namespace vessik::log
