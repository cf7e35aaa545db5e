// The records every component passes around: FullKey, VectorClock, VersionedValue, Tombstone,
// HistoryEntry. A VersionedValue shares its JSON value by counted reference; the value is never
// changed once the version exists, so copies on different threads need no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/src/primitives/json.h"
#include "quorl/src/primitives/json_reader.h"
#include "quorl/src/primitives/record_writer.h"
#include "quorl/src/primitives/timestamp.h"
#include "types/database_error.h"

namespace vessik {

using quorl::Json;
using quorl::JsonPtr;
using quorl::Timestamp;

struct FullKey {
  std::string ns;  // the namespace ("namespace" is a keyword)
  std::string key;
  bool operator==(const FullKey&) const = default;
  auto operator<=>(const FullKey&) const = default;
};

struct FullKeyHash {
  size_t operator()(const FullKey& k) const {
    size_t h = std::hash<std::string>{}(k.ns);
    return h ^ (std::hash<std::string>{}(k.key) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

enum class ClockOrdering { kLess, kEqual, kGreater, kConcurrent };

struct VectorClock {
  std::map<std::string, uint64_t> clocks;  // an absent node counts as 0

  void increment(const std::string& node);  // absent node becomes 1; stops at the top of the range
  void merge(const VectorClock& other);     // pointwise maximum; other's nodes become present
  bool operator==(const VectorClock&) const = default;
};

// The order of `a` relative to `b` over the union of their nodes.
ClockOrdering compare_clocks(const VectorClock& a, const VectorClock& b);

struct VersionedValue {
  JsonPtr value;
  Timestamp timestamp;
  std::string write_id;
  std::string distinction_id;
  std::optional<std::string> previous_version;
  VectorClock vector_clock;
};

struct Tombstone {
  FullKey key;
  Timestamp deleted_at;
  VectorClock vector_clock;
  std::string deleted_by;
};

struct HistoryEntry {
  std::string version_id;  // the version's distinction_id, not its write_id
  Json value;              // a deep copy
  Timestamp timestamp;
};

// Nanoseconds since the Unix epoch as they appear in write identifiers: exact for every instant
// that fits a signed 64-bit count (the earliest one included), 0 for any other.
int64_t write_id_nanos(const Timestamp& t);

// The one form of every write identifier: `stem` (a distinction, "merge_" and a distinction, or
// "tombstone_" and a key's debug text), "_", and write_id_nanos of the version's time. A replayed
// version rebuilds the identifier it was written with from the same two parts.
std::string make_write_id(std::string_view stem, const Timestamp& t);

HistoryEntry history_entry_from_version(const VersionedValue& v);
// Reached from tests only: the store converts its own records (CausalStorage::storage_history).
std::vector<HistoryEntry> to_history_entries(const std::vector<VersionedValue>& versions);

// `FullKey { namespace: "ns", key: "k" }`, each text quoted by append_debug_quoted (a backslash
// before a quote or backslash; \t \r \n \0; other control and invisible characters as \u{hex};
// everything else unchanged); part of tombstone write identifiers and of log texts.
std::string fullkey_debug(const FullKey& k);

// ---- JSON forms -----------------------------------------------------------------------------
// Writers append compact JSON, members in declaration order, and cannot fail. Readers read one
// record at the reader's position: an object (any member order, unknown members skipped, repeats
// refused) or an array of the fields in order.

void serialize_full_key(quorl::RecordWriter& w, const FullKey& k);
void serialize_vector_clock(quorl::RecordWriter& w, const VectorClock& c);
void serialize_versioned_value(quorl::RecordWriter& w, const VersionedValue& v);
void serialize_tombstone(quorl::RecordWriter& w, const Tombstone& t);

// Composable readers for records that hold these records: false with reader.error() set.
bool read_full_key(quorl::JsonReader& r, FullKey& out);
bool read_vector_clock(quorl::JsonReader& r, VectorClock& out);
bool read_versioned_value(quorl::JsonReader& r, VersionedValue& out);
bool read_tombstone(quorl::JsonReader& r, Tombstone& out);

// The same, with a failure as the serialization kind of DatabaseError. Reached from tests only: the
// messages and the log read these records with the composable readers, inside their own.
Result<FullKey> deserialize_full_key(quorl::JsonReader& r);
Result<VectorClock> deserialize_vector_clock(quorl::JsonReader& r);
Result<VersionedValue> deserialize_versioned_value(quorl::JsonReader& r);
Result<Tombstone> deserialize_tombstone(quorl::JsonReader& r);
// A JSON array of records; the first element that fails ends the read with its error.
Result<std::vector<VersionedValue>> collect_versioned_value_list(quorl::JsonReader& r);
Result<std::vector<Tombstone>> collect_tombstone_list(quorl::JsonReader& r);

// A reader or writer error as "Serialization error: <text>[ at line L column C]".
DatabaseError serialization_error(const quorl::JsonError& e);

}  // namespace vessik
