// Structured log events: a target, a level, a message and named fields. One process-wide sink
// (the Python module installs one that forwards to `logging`); with no sink, or below the sink's
// minimum level for the event's target, an event costs one atomic load and nothing else. A warning
// that a program must see even when it set up no logging (damage found in its files) goes through
// `warn_visibly`.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessik::log {

enum class Level : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kOff = 5 };
enum class Target : int { kCore = 0, kCluster = 1, kStorage = 2 };

struct Field {
  std::string name;
  std::string value;
};

using Sink = std::function<void(Target, Level, std::string_view message, const std::vector<Field>& fields)>;
// Whether the program listens to events of the target at the level: a handler of its own would
// take them, or it chose to silence them. Called without the facade's lock.
using Listening = std::function<bool(Target, Level)>;

inline constexpr size_t kTargetCount = 3;
using TargetLevels = std::array<Level, kTargetCount>;

// Installs (or, with an empty sink, removes) the sink; events below `min_level` are dropped early.
// Without `listening`, a sink listens to every event at or above `min_level`.
void set_sink(Sink sink, Level min_level, Listening listening = {});
// The minimum level of every target, or of each target on its own.
void set_min_level(Level min_level);
void set_min_levels(const TargetLevels& min_levels);

// The message followed by " name=value" for each field: one line of text for an event.
std::string event_text(std::string_view message, const std::vector<Field>& fields);

// A WARN event that nobody may miss: it goes to the sink like any event, and when no sink is
// installed or nobody listens to it, also to standard error as the line "Warning: " + event_text.
void warn_visibly(Target target, std::string_view message, std::vector<Field> fields);

namespace detail {
extern std::array<std::atomic<int>, kTargetCount> g_min_levels;
extern std::atomic<int> g_lowest_level;  // the lowest of g_min_levels
void dispatch(Target target, Level level, std::string_view message, std::vector<Field> fields);
}  // namespace detail

inline bool enabled(Target target, Level level) {
  return static_cast<int>(level) >= detail::g_min_levels[static_cast<size_t>(target)].load(std::memory_order_relaxed);
}

// Whether an event of the level would pass for some target.
inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::g_lowest_level.load(std::memory_order_relaxed);
}

inline void event(Target target, Level level, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(target, level)) detail::dispatch(target, level, message, std::vector<Field>(fields));
}

}  // namespace vessik::log
