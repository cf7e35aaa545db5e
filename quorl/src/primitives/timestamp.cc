// Timestamp clock, RFC 3339 text and its reader. Calendar arithmetic is proleptic Gregorian on
// int64 day numbers, so every representable second formats without overflow; the reader accepts
// four-digit years only.
#include "quorl/src/primitives/timestamp.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace quorl {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// C++ division truncates toward zero; this rounds toward negative infinity, so floor_div(-1,
// 86400) is -1 and second -1 falls on day -1, 1969-12-31.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a civil date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day ends the year; January and February belong to the
  // year before.
  y -= m <= 2;
  // Eras of 400 years (146097 days each), floored for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: March 1 gives (153*0+2)/5 = 0, January 1 (month index 10) gives
  // 1532/5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the sum is 4*146097 + 135080 = 719468, so the epoch comes out as day 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days of the four-, hundred- and four-hundred-year cycles so that dividing
  // by 365 gives the year of the era; doe runs from 0 to 146096.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 move back into the next civil year, undoing the March start.
  return {yoe + era * 400 + (m <= 2), m, d};
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Decimal, left-padded with zeros to at least `width` digits; longer values are not cut, so year
// 12345 keeps five digits. Twenty digits fill a full uint64_t, within the buffer.
void append_digits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

std::string format(const Timestamp& t, std::string_view zone) {
  const int64_t days = floor_div(t.seconds, kSecondsPerDay);
  // Because days is floored, sod always lies in 0..86399, even for negative seconds.
  const int64_t sod = t.seconds - days * kSecondsPerDay;
  const Civil c = civil_from_days(days);
  std::string out;
  out.reserve(40);
  // Years outside 0..9999 get a sign; the magnitude is negated as unsigned so it cannot overflow.
  if (c.year >= 0 && c.year <= 9999) {
    append_digits(out, static_cast<uint64_t>(c.year), 4);
  } else {
    out += c.year < 0 ? '-' : '+';
    append_digits(out, c.year < 0 ? 0 - static_cast<uint64_t>(c.year) : static_cast<uint64_t>(c.year), 4);
  }
  out += '-';
  append_digits(out, c.month, 2);
  out += '-';
  append_digits(out, c.day, 2);
  out += 'T';
  append_digits(out, static_cast<uint64_t>(sod / 3600), 2);
  out += ':';
  append_digits(out, static_cast<uint64_t>(sod / 60 % 60), 2);
  out += ':';
  append_digits(out, static_cast<uint64_t>(sod % 60), 2);
  const uint32_t n = t.nanos;
  if (n != 0) {
    out += '.';
    // 500000000 nanos gives ".500" and 1500000 gives ".001500"; anything else gives nine digits.
    if (n % 1'000'000 == 0) {
      append_digits(out, n / 1'000'000, 3);
    } else if (n % 1'000 == 0) {
      append_digits(out, n / 1'000, 6);
    } else {
      append_digits(out, n, 9);
    }
  }
  out += zone;
  return out;
}

// A cursor over the date-time text; each reader fails with the parser's message.
class DateTimeText {
 public:
  explicit DateTimeText(std::string_view s) : s_(s) {}

  // Reads exactly `count` digits: the end of the text fails as too short, a non-digit as invalid.
  bool digits(int count, int64_t& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ == s_.size()) return fail(kTooShort);
      const char c = s_[pos_];
      if (c < '0' || c > '9') return fail(kInvalid);
      out = out * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }
  bool literal(std::string_view accepted) {
    if (pos_ == s_.size()) return fail(kTooShort);
    if (accepted.find(s_[pos_]) == std::string_view::npos) return fail(kInvalid);
    ++pos_;
    return true;
  }
  bool at_end() const { return pos_ == s_.size(); }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void advance() { ++pos_; }
  // Only the first failure's message is kept; later failures leave it as it is.
  bool fail(const char* message) {
    if (error_.empty()) error_ = message;
    return false;
  }
  const std::string& error() const { return error_; }

  static constexpr const char* kTooShort = "premature end of input";
  static constexpr const char* kInvalid = "input contains invalid characters";
  static constexpr const char* kTooLong = "trailing input";
  static constexpr const char* kOutOfRange = "input is out of range";

 private:
  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

Timestamp Timestamp::now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return from_unix_nanos(static_cast<int64_t>(ns));
}

// The lowest floor makes the result depend only on the clock and the last value handed out.
Timestamp Timestamp::unique_now() { return unique_after(Timestamp{std::numeric_limits<int64_t>::min(), 0}); }

Timestamp Timestamp::unique_after(const Timestamp& floor) {
  // Lock-free: a writer that loses the race retries against the newer `last`.
  static std::atomic<int64_t> last{std::numeric_limits<int64_t>::min()};
  const auto now_ns = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::optional<int64_t> floor_ns = floor.unix_nanos();
  // The floor raises the lower bound only when it is at or past the clock. An unrepresentable
  // floor, or one at the int64 maximum (where +1 would overflow), leaves the clock as the bound.
  const int64_t lowest =
      floor_ns && *floor_ns >= now_ns && *floor_ns < std::numeric_limits<int64_t>::max() ? *floor_ns + 1 : now_ns;
  int64_t prev = last.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // last = 100 with lowest = 90 gives 101; last = 80 gives 90. A failed exchange reloads prev.
    next = prev < lowest ? lowest : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return from_unix_nanos(next);
}

Timestamp Timestamp::from_unix_nanos(int64_t ns) {
  const int64_t s = floor_div(ns, kNanosPerSecond);
  // The remainder is always 0..999999999: ns = -1 gives second -1 with 999999999 nanos.
  return {s, static_cast<uint32_t>(ns - s * kNanosPerSecond)};
}

std::optional<int64_t> Timestamp::unix_nanos() const {
  // For negative seconds the sum is regrouped so that the earliest representable instant does
  // not overflow on the way.
  const int64_t s = seconds >= 0 ? seconds : seconds + 1;
  // Seconds -1 with 500000000 nanos: s = 0, f = -500000000, result -500000000.
  const int64_t f = seconds >= 0 ? static_cast<int64_t>(nanos) : static_cast<int64_t>(nanos) - kNanosPerSecond;
  int64_t out;
  if (__builtin_mul_overflow(s, kNanosPerSecond, &out)) return std::nullopt;
  if (__builtin_add_overflow(out, f, &out)) return std::nullopt;
  return out;
}

std::string Timestamp::to_rfc3339_z() const { return format(*this, "Z"); }
std::string Timestamp::to_rfc3339_offset() const { return format(*this, "+00:00"); }

std::optional<Timestamp> Timestamp::parse_rfc3339(std::string_view text, std::string* error) {
  DateTimeText p(text);
  int64_t year, month, day, hour, minute, second;
  // The chain stops at the first failing reader, whose message is kept; the date and time may be
  // split by T, t or a space.
  bool ok = p.digits(4, year) && p.literal("-") && p.digits(2, month) && p.literal("-") && p.digits(2, day) &&
            p.literal("Tt ") && p.digits(2, hour) && p.literal(":") && p.digits(2, minute) && p.literal(":") &&
            p.digits(2, second);
  int64_t nanos = 0;
  if (ok && p.peek() == '.') {
    p.advance();
    int count = 0;
    for (; p.peek() >= '0' && p.peek() <= '9'; p.advance(), ++count) {
      // Digits past the ninth are below a nanosecond: read and dropped.
      if (count < 9) nanos = nanos * 10 + (p.peek() - '0');
    }
    // A '.' must be followed by at least one digit.
    if (count == 0) ok = p.at_end() ? p.fail(DateTimeText::kTooShort) : p.fail(DateTimeText::kInvalid);
    // Scales to nanoseconds: ".5" becomes 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  int64_t offset = 0;
  if (ok) {
    const char z = p.peek();
    if (z == 'Z' || z == 'z') {
      p.advance();
    } else if (z == '+' || z == '-') {
      p.advance();
      int64_t oh = 0, om = 0;
      ok = p.digits(2, oh) && p.literal(":") && p.digits(2, om);
      if (ok && (oh > 23 || om > 59)) ok = p.fail(DateTimeText::kOutOfRange);
      // The offset is subtracted below, so 10:00+02:00 becomes 08:00 UTC.
      offset = (z == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
      ok = p.at_end() ? p.fail(DateTimeText::kTooShort) : p.fail(DateTimeText::kInvalid);
    }
  }
  if (ok && !p.at_end()) ok = p.fail(DateTimeText::kTooLong);
  // Ranges are checked only after the whole text has read, so a syntax error is the one reported;
  // days_in_month is reached only once month is known to be 1..12.
  if (ok && (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60 ||
             day > days_in_month(year, static_cast<unsigned>(month)))) {
    ok = p.fail(DateTimeText::kOutOfRange);
  }
  if (!ok) {
    if (error) *error = p.error();
    return std::nullopt;
  }
  // A leap second (:60) counts as the first second of the next minute, as nanosecond counts do.
  const int64_t seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay + hour * 3600 +
      minute * 60 + second - offset;
  return Timestamp{seconds, static_cast<uint32_t>(nanos)};
}

}  // namespace quorl
