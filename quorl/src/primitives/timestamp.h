// Timestamp: a UTC instant with nanosecond precision, {int64 seconds, uint32 nanos}, covering the
// years 0001-9999 (int64 nanoseconds would not). Seconds are floored: 1969-12-31T23:59:59.5Z is
// second -1 with 500000000 nanos. `nanos` stays below 1e9.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorl {

struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  // The wall clock, as it reads.
  static Timestamp now();
  // The process-wide version clock: max(now, last + 1ns), so no two calls anywhere in the process
  // return the same instant and write identifiers built from it never collide.
  static Timestamp unique_now();
  // The same clock, and later than `floor`: a write on top of a version stamped by another
  // machine's clock stays later than that version even when this clock runs behind.
  static Timestamp unique_after(const Timestamp& floor);

  // The instant `ns` nanoseconds after the Unix epoch (floored into seconds and nanos).
  static Timestamp from_unix_nanos(int64_t ns);

  // Nanoseconds since the Unix epoch, or none when that does not fit in int64.
  std::optional<int64_t> unix_nanos() const;
  // RFC 3339 with "Z" (stored records) or "+00:00" (texts handed to Python); fraction of 0, 3, 6
  // or 9 digits, the fewest that keep every non-zero digit.
  std::string to_rfc3339_z() const;
  std::string to_rfc3339_offset() const;
  // Any RFC 3339 date-time, any offset, converted to UTC. On failure `error` names the fault.
  static std::optional<Timestamp> parse_rfc3339(std::string_view text, std::string* error = nullptr);

  auto operator<=>(const Timestamp&) const = default;
  bool operator==(const Timestamp&) const = default;
};

}  // namespace quorl
