// LogEntry: one line of the write-ahead log, its CRC-32 checksum over the canonical text (members
// in byte order of their names), its line text (members in declaration order), and the strict
// reader used by replay. Also WalMetadata, the hint file "metadata.json".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorl/src/primitives/json.h"
#include "quorl/src/primitives/timestamp.h"
#include "types/database_error.h"

namespace vessik::persistence {

using quorl::Json;
using quorl::Timestamp;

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
  std::string checksum;
};

// "crc32:" and the CRC-32 (zlib) of `bytes` as eight lowercase hex digits.
std::string format_crc32(std::string_view bytes);

// The canonical text of the nine checksummed members (checksum excluded), keys in byte order.
std::string entry_canonical_text(const LogEntry& e);
std::string compute_entry_checksum(const LogEntry& e);
bool verify_entry_checksum(const LogEntry& e);

// The line text without its line feed, members in declaration order. Fails with a serialization
// error when a text is not valid UTF-8.
Result<std::string> entry_line(const LogEntry& e);

// Parses one line (surrounding JSON white space allowed). Duplicate members, trailing text,
// nesting deeper than 128 and wrong member types are refused; the error is the reader's text.
Result<LogEntry> parse_log_entry(std::string_view line);

struct WalMetadata {
  uint64_t last_seq = 0;
  uint32_t current_segment = 1;
};

std::string metadata_text(const WalMetadata& m);
Result<WalMetadata> parse_wal_metadata(std::string_view text);

// Parses one JSON value strictly (as parse_log_entry does), for value files.
Result<Json> parse_json_strict(std::string_view text);

}  // namespace vessik::persistence
