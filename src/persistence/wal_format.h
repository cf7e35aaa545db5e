// The write-ahead log's file format, in one place (doc/wal-format.md describes it for readers of the
// files): a segment's name, one log line (`LogEntry`, written in declaration order by the record
// writer and read by the strict reader, so the line follows the same rules as every other record),
// its CRC-32 checksum over the canonical text (members in byte order of their names), and
// `WalMetadata`, the hint file "metadata.json".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorl/src/primitives/json.h"
#include "quorl/src/primitives/timestamp.h"
#include "types/database_error.h"
#include "types/records.h"

namespace vessik::persistence {

using quorl::Json;
using quorl::Timestamp;

// A single append goes to the next segment once the current one is larger than this; a batch once
// the current one plus the batch would be.
inline constexpr uint64_t kSegmentRotateBytes = 10'485'760;

// "000001.wal": the segment number with at least six digits.
std::string segment_file_name(uint32_t segment);

// The segment number of an all-digit "N.wal" name that fits in 32 bits.
std::optional<uint32_t> segment_number(std::string_view name);

// The order in which segment names replay: all-digit names by number, then any other name in
// byte order.
bool segment_name_less(const std::string& a, const std::string& b);

struct LogEntry {
  uint32_t version = 1;
  std::string op = "put";
  std::string ns;
  std::string key;
  std::string value_hash;
  std::optional<std::string> prev_hash;
  Timestamp timestamp;
  uint64_t seq = 0;
  std::optional<Json> value;  // never written by an append; only enters the checksum
  // Written only when they say something the members above cannot (so a database that was never
  // in a cluster writes the lines it always wrote): the write id when it is not value_hash + "_" +
  // the timestamp's nanoseconds, a clock that is not empty, and for a peer's version that lost to
  // the current one, that version's write id (the entry is then history only, never current).
  std::optional<std::string> write_id;
  std::optional<VectorClock> clock;
  std::optional<std::string> superseded_by;
  std::string checksum;
};

// "crc32:" and the CRC-32 (zlib) of `bytes` as eight lowercase hex digits.
std::string format_crc32(std::string_view bytes);

// The canonical text of the checksummed members (all but the checksum; the last three only when
// present), keys in byte order.
std::string entry_canonical_text(const LogEntry& e);
std::string compute_entry_checksum(const LogEntry& e);
bool verify_entry_checksum(const LogEntry& e);

// The line text without its line feed, members in declaration order. Fails with a serialization
// error when a text is not valid UTF-8.
Result<std::string> entry_line(const LogEntry& e);

// Parses one line (surrounding JSON white space allowed) as an object: the strict reader's rules,
// "prev_hash" and "value" optional (null meaning absent), unknown members ignored. The error is a
// serialization error with the reader's text.
Result<LogEntry> parse_log_entry(std::string_view line);

struct WalMetadata {
  uint64_t last_seq = 0;
  uint32_t current_segment = 1;
};

std::string metadata_text(const WalMetadata& m);
Result<WalMetadata> parse_wal_metadata(std::string_view text);

// One JSON value, as a value file holds it.
Result<Json> parse_value_text(std::string_view text);

}  // namespace vessik::persistence
