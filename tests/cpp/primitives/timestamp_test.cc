/*
 * Checks Timestamp, a pair of whole seconds since the Unix epoch and nanoseconds within that
 * second. It covers the value's two RFC 3339 text forms, reading any offset back into UTC, and the
 * exact message each refused input gives. It also covers conversion to and from a signed 64-bit
 * nanosecond count, and that unique_now hands each caller a strictly later value, even across
 * threads.
 */
#include "quorl/src/primitives/timestamp.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace quorl {
namespace {

TEST(Timestamp, WritesBothForms) {
  struct Case {
    Timestamp t;
    const char* z;
  };
  // The fraction is cut to the shortest group of three digits that holds it: 120'500'000 gives
  // ".120500" and 1 gives ".000000001". Years outside 0000 through 9999 get a sign, as in "+10000"
  // and "-0001".
  const Case cases[] = {
      {{1714566645, 0}, "2024-05-01T12:30:45Z"},
      {{1714566645, 120'000'000}, "2024-05-01T12:30:45.120Z"},
      {{1714566645, 120'500'000}, "2024-05-01T12:30:45.120500Z"},
      {{1714566645, 120'500'001}, "2024-05-01T12:30:45.120500001Z"},
      {{1714566645, 1}, "2024-05-01T12:30:45.000000001Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-62135596800, 0}, "0001-01-01T00:00:00Z"},
      {{253402300799, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      {{-62167219200 - 86400, 0}, "-0001-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.to_rfc3339_z(), c.z);
    std::string offset = c.z;
    // The offset form differs from the Z form only in its ending: "+00:00" replaces the single
    // final "Z".
    offset.replace(offset.size() - 1, 1, "+00:00");
    EXPECT_EQ(c.t.to_rfc3339_offset(), offset);
    // Only four-digit years are read back. -62167219200 is the start of year 0000 (0001-01-01
    // minus the 366 days of leap year 0), and 253402300800 is the start of year 10000, so the
    // signed forms are written but never round-tripped.
    if (c.t.seconds >= -62167219200 && c.t.seconds < 253402300800) {
      auto back = Timestamp::parse_rfc3339(c.z);
      ASSERT_TRUE(back.has_value()) << c.z;
      EXPECT_EQ(*back, c.t) << c.z;
    }
  }
}

TEST(Timestamp, ReadsAnyOffsetIntoUtc) {
  struct Case {
    const char* text;
    Timestamp t;
  };
  // An offset is subtracted to reach UTC: 14:30:45+02:00 and 07:00:45-05:30 both land on
  // 12:30:45Z. Lowercase "t" and "z" and a space separator are accepted. Fraction digits past the
  // ninth are dropped, not rounded (.1234567891 gives 123'456'789). A leap second 23:59:60 at the
  // end of 2016 reads as 1483228800, the first second of 2017.
  const Case cases[] = {
      {"2024-05-01T14:30:45+02:00", {1714566645, 0}},  {"2024-05-01T07:00:45.5-05:30", {1714566645, 500'000'000}},
      {"2024-05-01T12:30:45-00:00", {1714566645, 0}},  {"2024-05-01t12:30:45z", {1714566645, 0}},
      {"2024-05-01 12:30:45Z", {1714566645, 0}},       {"2024-05-01T12:30:45.1234567891Z", {1714566645, 123'456'789}},
      {"1969-12-31T23:59:59.500Z", {-1, 500'000'000}}, {"2016-12-31T23:59:60Z", {1483228800, 0}},
      {"2024-01-01T00:00:00Z", {1704067200, 0}},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

TEST(Timestamp, RefusesWithTheParserMessage) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Empty input, a missing offset, or a dot ending the text all run out before the form is
  // complete. A dot followed straight by Z, an offset without its colon, or a two-digit year are
  // invalid characters. Well-formed but impossible values, such as month 13, February 29 of 2023,
  // hour 24 or offset hour 24, are out of range.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:30:45", "premature end of input"},
      {"2024-05-01T12:30:45.", "premature end of input"},
      {"2024-05-01X12:30:45Z", "input contains invalid characters"},
      {"24-05-01T12:30:45Z", "input contains invalid characters"},
      {"2024-05-01T12:30:45.Z", "input contains invalid characters"},
      {"2024-05-01T12:30:45+0200", "input contains invalid characters"},
      {"2024-05-01T12:30:45Zjunk", "trailing input"},
      {"2024-13-01T12:30:45Z", "input is out of range"},
      {"2023-02-29T12:30:45Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:60:00Z", "input is out of range"},
      {"2024-05-01T12:30:45+24:00", "input is out of range"},
      {"not a date", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    // The message is written only on refusal, so the string starts empty for each case.
    std::string error;
    EXPECT_FALSE(Timestamp::parse_rfc3339(c.text, &error).has_value()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(Timestamp, UnixNanos) {
  // unix_nanos is seconds times 10^9 plus nanos, or nullopt when that leaves the int64 range.
  // 253402300799 seconds alone is about 2.5e20 nanoseconds, far past the roughly 9.22e18 limit.
  EXPECT_EQ((Timestamp{-1, 500'000'000}.unix_nanos()), -500'000'000);
  EXPECT_EQ((Timestamp{1714566645, 7}.unix_nanos()), 1714566645'000'000'007);
  EXPECT_EQ((Timestamp{253402300799, 0}.unix_nanos()), std::nullopt);
  // Conversion back floors toward earlier time, so -1 nanosecond becomes second -1 with
  // 999'999'999 nanoseconds rather than a negative nanos field.
  EXPECT_EQ(Timestamp::from_unix_nanos(-1), (Timestamp{-1, 999'999'999}));
  EXPECT_EQ(Timestamp::from_unix_nanos(1'500'000'000), (Timestamp{1, 500'000'000}));
  // The earliest instant that fits is exact both ways, so a replayed write identifier matches the
  // one the store built.
  const int64_t earliest = std::numeric_limits<int64_t>::min();
  const Timestamp first = Timestamp::from_unix_nanos(earliest);
  EXPECT_EQ(first.unix_nanos(), earliest);
  // Flooring -9223372036854775808 ns gives second -9223372037 plus 145'224'192 ns. nanos is
  // therefore nonzero, and subtracting one stays within the second while landing one nanosecond
  // below what int64 holds.
  EXPECT_EQ((Timestamp{first.seconds, first.nanos - 1}.unix_nanos()), std::nullopt);
}

TEST(Timestamp, UniqueNowNeverRepeatsAcrossThreads) {
  constexpr int kThreads = 4, kEach = 20000;
  // Each thread appends only to its own vector, so the vectors need no lock. They are read only
  // after every join.
  std::vector<std::vector<Timestamp>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] {
      for (int j = 0; j < kEach; ++j) seen[i].push_back(Timestamp::unique_now());
    });
  }
  for (auto& t : threads) t.join();
  std::set<Timestamp> all;
  for (const auto& v : seen) {
    // Strict increase within each thread shows per-thread order. The set size equal to all 80000
    // values shows no value was handed to two threads.
    for (size_t j = 1; j < v.size(); ++j) EXPECT_LT(v[j - 1], v[j]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quorl
