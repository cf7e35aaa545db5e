// The log facade's visible warnings: they reach the sink like any event, and standard error as
// well whenever no sink is installed or the installed one says nobody listens.
#include "types/log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace vessik::log {
namespace {

// Across the cases, standard error gets the warning when there is no sink, when the sink answers
// that nobody listens, or when the sink gives no answer and its level is above `kWarn`.
TEST(Log, AVisibleWarningFallsBackToStandardErrorWhenNobodyListens) {
  struct Case {
    const char* name;
    bool sink;
    std::optional<bool> listening;  // none: the sink gives no answer of its own
    Level min_level;
    bool on_stderr;
  };
  const Case cases[] = {
      {"no sink", false, std::nullopt, Level::kOff, true},
      {"a sink that listens", true, true, Level::kWarn, false},
      {"a sink whose program has no handler", true, false, Level::kWarn, true},
      {"a sink without an answer, at its level", true, std::nullopt, Level::kWarn, false},
      {"a sink without an answer, below its level", true, std::nullopt, Level::kError, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> received;
    if (c.sink) {
      Listening listening;
      // An empty `Listening` stands for a sink with no answer of its own. Otherwise the lambda
      // gives the fixed answer for every target and level.
      if (c.listening) listening = [heard = *c.listening](Target, Level) { return heard; };
      set_sink(
          [&](Target, Level, std::string_view message, const std::vector<Field>&) { received.emplace_back(message); },
          c.min_level, listening);
    }
    // The capture starts after the sink is set, so only output from `warn_visibly` is recorded.
    testing::StderrCapture capture;
    warn_visibly(Target::kStorage, "Value file /d/values/ab/cd is damaged",
                 {{"file", "/d/wal/000001.wal"}, {"line", "3"}});
    const std::string err = capture.finish();
    // Removing the sink here, before the checks, keeps a failing case from leaving it installed
    // for the next case or test.
    set_sink({}, Level::kOff);
    // The standard error line is "Warning: ", then the message, then each field as key=value
    // separated by spaces, then a newline.
    EXPECT_EQ(err, c.on_stderr ? "Warning: Value file /d/values/ab/cd is damaged file=/d/wal/000001.wal line=3\n" : "")
        << c.name;
    // Delivery to the sink depends only on the sink's level, not on its answer. The program with
    // no handler still receives the event and also falls back to standard error.
    const bool delivered = c.sink && c.min_level <= Level::kWarn;
    EXPECT_EQ(received, delivered ? std::vector<std::string>{"Value file /d/values/ab/cd is damaged"}
                                  : std::vector<std::string>{})
        << c.name;
  }
}

// The three levels apply in order to core, cluster and storage: core gets `kWarn` and above,
// cluster `kDebug` and above, and storage nothing.
TEST(Log, EachTargetKeepsItsOwnMinimumLevel) {
  std::vector<std::pair<Target, std::string>> received;
  set_sink(
      [&](Target t, Level, std::string_view message, const std::vector<Field>&) { received.emplace_back(t, message); },
      Level::kOff);
  set_min_levels({Level::kWarn, Level::kDebug, Level::kOff});
  // `enabled(level)` without a target is true when any target admits the level. Cluster admits
  // `kDebug`, but no target admits `kTrace`.
  EXPECT_TRUE(enabled(Level::kDebug));  // some target takes it
  EXPECT_FALSE(enabled(Level::kTrace));
  for (Level level : {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    event(Target::kCore, level, "core");
    event(Target::kCluster, level, "cluster");
    event(Target::kStorage, level, "storage");
  }
  const std::vector<std::pair<Target, std::string>> expected = {
      {Target::kCluster, "cluster"}, {Target::kCluster, "cluster"}, {Target::kCore, "core"},
      {Target::kCluster, "cluster"}, {Target::kCore, "core"},       {Target::kCluster, "cluster"}};
  // Events arrive in the order they are sent: cluster's debug and info, then core and cluster for
  // warn and for error.
  EXPECT_EQ(received, expected);
  set_sink({}, Level::kOff);
  // Without a sink, `enabled` is false for every target and level, and it stays false even after
  // all minimums are lowered to `kTrace`.
  EXPECT_FALSE(enabled(Target::kCluster, Level::kError));  // without a sink nothing passes
  set_min_levels({Level::kTrace, Level::kTrace, Level::kTrace});
  EXPECT_FALSE(enabled(Level::kError));
}

}  // namespace
}  // namespace vessik::log
