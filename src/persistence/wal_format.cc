// Log line text, checksum and reading. Lines and the hint are written by the record writer and
// read by the strict reader that every other record uses; the checksum's canonical text is the
// same members written in byte order of their names.
#include "persistence/wal_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "quorl/src/primitives/hex.h"
#include "quorl/src/primitives/json_reader.h"
#include "quorl/src/primitives/record_writer.h"
#include "quorl/src/primitives/utf8.h"
#include "types/clock_bound.h"
#include "types/records.h"

namespace vessik::persistence {
namespace {

using quorl::JsonReader;
using quorl::RecordShape;
using quorl::RecordWriter;

// The members of a log line in the order a line holds them.
constexpr std::string_view kEntryFields[] = {"version",   "op",  "ns",    "key",      "value_hash", "prev_hash",
                                             "timestamp", "seq", "value", "write_id", "clock",      "superseded_by",
                                             "checksum"};
// Indexes into kEntryFields, so they must move with it: the static_assert below checks only the
// canonical order, not these positions.
constexpr size_t kValueField = 8;
constexpr size_t kWriteIdField = 9;
constexpr size_t kClockField = 10;
constexpr size_t kSupersededField = 11;
// The bit mask marks, by index, the members a line may leave out: prev_hash (5), value, write_id,
// clock and superseded_by.
constexpr RecordShape kEntryShape{
    "struct LogEntry", kEntryFields,
    (1u << 5) | (1u << kValueField) | (1u << kWriteIdField) | (1u << kClockField) | (1u << kSupersededField), true};

// The checksummed members (all but the checksum) in byte order of their names.
constexpr size_t kCanonicalOrder[] = {kClockField,      3, 2,           1, 5, 7,
                                      kSupersededField, 6, kValueField, 4, 0, kWriteIdField};
// Checked at compile time: each name in kCanonicalOrder must sort strictly before the next
// ("clock" < "key" < "ns" < ... < "write_id"), which also rules out a repeated index.
static_assert([] {
  for (size_t k = 1; k < std::size(kCanonicalOrder); ++k) {
    if (!(kEntryFields[kCanonicalOrder[k - 1]] < kEntryFields[kCanonicalOrder[k]])) return false;
  }
  return std::size(kCanonicalOrder) == std::size(kEntryFields) - 1;
}());

// The members a line leaves out when absent, and that the checksum then leaves out too; `value`
// is left out of the line only (the checksum has always written it as null).
bool absent_from_checksum(const LogEntry& e, size_t i) {
  // When write_id is absent, the canonical text has no "write_id" key at all, so lines written
  // before that member existed keep their checksums.
  return (i == kWriteIdField && !e.write_id) || (i == kClockField && !e.clock) ||
         (i == kSupersededField && !e.superseded_by);
}
bool absent_from_line(const LogEntry& e, size_t i) {
  // An absent value leaves the line but still enters the checksum as null, through
  // write_entry_member.
  return (i == kValueField && !e.value) || absent_from_checksum(e, i);
}

constexpr std::string_view kMetadataFields[] = {"last_seq", "current_segment"};
// Unlike the entry shape, no bit is set in this mask.
constexpr RecordShape kMetadataShape{"struct WalMetadata", kMetadataFields, 0, true};

// The value of member i (field order of kEntryFields); an absent text or value is null.
void write_entry_member(RecordWriter& w, const LogEntry& e, size_t i) {
  // The case numbers follow kEntryFields; the default is index 12, the checksum. The write_id,
  // clock and superseded_by cases dereference their optionals, so callers must skip them first
  // through absent_from_line or absent_from_checksum.
  switch (i) {
    case 0: return w.u64(e.version);
    case 1: return w.string(e.op);
    case 2: return w.string(e.ns);
    case 3: return w.string(e.key);
    case 4: return w.string(e.value_hash);
    case 5: return e.prev_hash ? w.string(*e.prev_hash) : w.null();
    case 6: return w.timestamp(e.timestamp);
    case 7: return w.u64(e.seq);
    case kValueField: return e.value ? w.json(*e.value) : w.null();
    case kWriteIdField: return w.string(*e.write_id);
    case kClockField: return serialize_vector_clock(w, *e.clock);
    case kSupersededField: return w.string(*e.superseded_by);
    default: return w.string(e.checksum);
  }
}

// Checks every text that will be written, including the clock's node names, so entry_line fails
// before it writes a line that read_log_line would reject as not UTF-8.
bool texts_valid(const LogEntry& e) {
  for (const std::string* text : {&e.op, &e.ns, &e.key, &e.value_hash}) {
    if (!quorl::is_valid_utf8(*text)) return false;
  }
  for (const auto* text : {&e.prev_hash, &e.write_id, &e.superseded_by}) {
    if (*text && !quorl::is_valid_utf8(**text)) return false;
  }
  if (e.clock) {
    for (const auto& [node, counter] : e.clock->clocks) {
      if (!quorl::is_valid_utf8(node)) return false;
    }
  }
  return true;
}

// Called by read_record once for each member it meets; index i is that member's position in
// kEntryFields. The optional members are emplaced only when their member is present in the line.
bool read_entry_field(JsonReader& r, LogEntry& e, size_t i) {
  switch (i) {
    case 0: return r.read_u32(e.version);
    case 1: return r.read_string(e.op);
    case 2: return r.read_string(e.ns);
    case 3: return r.read_string(e.key);
    case 4: return r.read_string(e.value_hash);
    case 5: return r.read_optional_string(e.prev_hash);
    case 6: return r.read_timestamp(e.timestamp);
    case 7: return r.read_u64(e.seq);
    case kValueField: {
      bool is_null;
      if (!r.read_null_or_value(is_null)) return false;
      // Null and a missing member both leave value empty, which matches the checksum's null for an
      // absent value.
      if (is_null) {
        e.value.reset();
        return true;
      }
      return r.read_value(e.value.emplace());
    }
    case kWriteIdField: return r.read_string(e.write_id.emplace());
    // The log's own clocks: a line written before the peers' bound is still read whole.
    case kClockField: return read_vector_clock_unbounded(r, e.clock.emplace());
    case kSupersededField: return r.read_string(e.superseded_by.emplace());
    default: return r.read_string(e.checksum);
  }
}

// Reads one whole text as a record of `shape`.
template <class T, class ReadField>
Result<T> read_whole(std::string_view text, const RecordShape& shape, ReadField read_field) {
  JsonReader r(text);
  T out;
  // Fails when the record does not read or when finish() rejects what follows it; the error
  // carries the reader's own text.
  if (!r.read_record(shape, [&](size_t i) { return read_field(r, out, i); }) || !r.finish()) {
    return fail(serialization_error(r.error()));
  }
  return out;
}

}  // namespace

std::string segment_file_name(uint32_t segment) {
  char buf[32];
  // %06u pads to six digits: segment 7 gives "000007.wal", and 1234567 gives "1234567.wal". The 32
  // bytes hold any uint32 plus the suffix.
  std::snprintf(buf, sizeof buf, "%06u.wal", segment);
  return buf;
}

std::optional<uint32_t> segment_number(std::string_view name) {
  // A name needs at least one character before ".wal", so ".wal" alone is rejected.
  if (name.size() <= 4 || name.substr(name.size() - 4) != ".wal") return std::nullopt;
  uint64_t n = 0;
  for (char c : name.substr(0, name.size() - 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked at each digit, so n never goes past UINT32_MAX * 10 + 9, which fits in 64 bits:
    // "4294967296.wal" is rejected. Leading zeros are accepted, so "0001.wal" gives 1.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

bool segment_name_less(const std::string& a, const std::string& b) {
  // Drops the last four characters; replay passes only names that end in ".wal".
  auto stem = [](const std::string& name) { return std::string_view(name).substr(0, name.size() - 4); };
  auto all_digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto strip_zeros = [](std::string_view s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
  };
  std::string_view sa = stem(a), sb = stem(b);
  bool na = all_digits(sa), nb = all_digits(sb);
  // All-digit names come before any other name.
  if (na != nb) return na;
  if (na) {
    std::string_view za = strip_zeros(sa), zb = strip_zeros(sb);
    // With leading zeros stripped, the shorter number is smaller: "999999.wal" comes before
    // "1000000.wal" even though byte order would put it after.
    if (za.size() != zb.size()) return za.size() < zb.size();
    if (za != zb) return za < zb;
  }
  // Equal numbers such as "01.wal" and "1.wal" fall back to byte order of the whole name, so
  // distinct names never compare equal.
  return a < b;
}

std::string format_crc32(std::string_view bytes) {
  // crc32 with Z_NULL returns zlib's initial CRC value.
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; feed large inputs in pieces.
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    // Pieces of at most 1 GiB fit any uInt.
    uInt n = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  // The bytes go out most significant first, so the hex reads as the CRC's number: 0x1a2b3c4d
  // becomes "crc32:1a2b3c4d".
  const uint8_t be[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                         static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  return "crc32:" + quorl::hex_encode(be, 4);
}

std::string entry_canonical_text(const LogEntry& e) {
  std::string out;
  out.reserve(160 + e.ns.size() + e.key.size());
  RecordWriter w(out);
  w.begin_object();
  // Following kCanonicalOrder puts the keys in byte order whatever order the line holds them in.
  for (size_t i : kCanonicalOrder) {
    if (absent_from_checksum(e, i)) continue;
    w.field(kEntryFields[i]);
    write_entry_member(w, e, i);
  }
  w.end_object();
  return out;
}

std::string compute_entry_checksum(const LogEntry& e) { return format_crc32(entry_canonical_text(e)); }

// An exact text comparison, so a stored checksum with uppercase hex digits counts as a mismatch.
bool verify_entry_checksum(const LogEntry& e) { return compute_entry_checksum(e) == e.checksum; }

Result<std::string> entry_line(const LogEntry& e) {
  if (!texts_valid(e)) return fail(DatabaseError::serialization("invalid UTF-8 in a log entry text"));
  std::string out;
  out.reserve(200 + e.ns.size() + e.key.size());
  RecordWriter w(out);
  w.begin_object();
  // The checksum member is written from e.checksum as it stands, so the caller must set it before
  // building the line.
  for (size_t i = 0; i < std::size(kEntryFields); ++i) {
    if (absent_from_line(e, i)) continue;
    w.field(kEntryFields[i]);
    write_entry_member(w, e, i);
  }
  w.end_object();
  return out;
}

Result<LogEntry> parse_log_entry(std::string_view line) {
  return read_whole<LogEntry>(line, kEntryShape, read_entry_field);
}

std::string metadata_text(const WalMetadata& m) {
  std::string out;
  RecordWriter w(out);
  w.begin_object();
  w.field("last_seq");
  w.u64(m.last_seq);
  w.field("current_segment");
  // Both members are always written, including current_segment at its default of 1.
  w.u64(m.current_segment);
  w.end_object();
  return out;
}

Result<WalMetadata> parse_wal_metadata(std::string_view text) {
  return read_whole<WalMetadata>(text, kMetadataShape, [](JsonReader& r, WalMetadata& m, size_t i) {
    // current_segment is read as u32, so a larger number fails the whole hint.
    return i == 0 ? r.read_u64(m.last_seq) : r.read_u32(m.current_segment);
  });
}

Result<Json> parse_value_text(std::string_view text) {
  auto value = quorl::parse_json(text);
  if (!value) return fail(serialization_error(value.error()));
  return std::move(*value);
}

}  // namespace vessik::persistence
