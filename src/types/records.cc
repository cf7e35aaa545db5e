// Core record operations and their JSON forms. The readers accept what any writer of these
// records may send (object or array form, members in any order); the writers emit only the
// object form, members in declaration order.
#include "types/records.h"

#include <limits>
#include <memory>

#include "quorl/src/primitives/debug_text.h"
#include "types/clock_bound.h"

namespace vessik {

using quorl::JsonReader;
using quorl::RecordShape;
using quorl::RecordWriter;

// A counter stops at the top of its range rather than wrap to 0: a write over it then compares
// equal to what it replaced, never earlier.
void VectorClock::increment(const std::string& node) {
  uint64_t& counter = clocks[node];
  if (counter != std::numeric_limits<uint64_t>::max()) ++counter;
}

void VectorClock::merge(const VectorClock& other) {
  for (const auto& [node, counter] : other.clocks) {
    uint64_t& mine = clocks[node];
    if (counter > mine) mine = counter;
  }
}

// Sets ahead when some node counts higher in a, and behind when some node counts higher in b; both
// set means concurrent, neither means equal. Example: a={n1:2,n2:1} and b={n1:1,n2:3} set both
// flags, so the result is kConcurrent.
ClockOrdering compare_clocks(const VectorClock& a, const VectorClock& b) {
  bool ahead = false, behind = false;
  auto ia = a.clocks.begin(), ib = b.clocks.begin();
  // Both maps are ordered by node: one merged walk visits the union of their nodes.
  while (ia != a.clocks.end() || ib != b.clocks.end()) {
    // Both start at 0, so a node missing on one side compares as counter 0: {n:0} against {} gives
    // kEqual.
    uint64_t x = 0, y = 0;
    // Take a's entry alone when b is used up or a's node name sorts first.
    if (ib == b.clocks.end() || (ia != a.clocks.end() && ia->first < ib->first)) {
      x = (ia++)->second;
    } else if (ia == a.clocks.end() || ib->first < ia->first) {
      y = (ib++)->second;
    } else {
      // The same node is in both maps, so both iterators advance together.
      x = (ia++)->second;
      y = (ib++)->second;
    }
    // The |= keeps a difference seen at an earlier node, so one node ahead and another behind ends
    // as kConcurrent.
    ahead |= x > y;
    behind |= x < y;
  }
  if (ahead) return behind ? ClockOrdering::kConcurrent : ClockOrdering::kGreater;
  return behind ? ClockOrdering::kLess : ClockOrdering::kEqual;
}

// An instant that unix_nanos gives no value for counts as 0, so every such instant shares the
// suffix "_0".
int64_t write_id_nanos(const Timestamp& t) { return t.unix_nanos().value_or(0); }

// Example: stem "merge_x" with write_id_nanos(t) = 42 gives "merge_x_42"; a negative count keeps
// its minus sign.
std::string make_write_id(std::string_view stem, const Timestamp& t) {
  std::string id(stem);
  id += '_';
  id += std::to_string(write_id_nanos(t));
  return id;
}

// An empty value pointer becomes a default-constructed Json. Otherwise the value is copied out of
// the shared pointer, so the entry no longer shares it with the version.
HistoryEntry history_entry_from_version(const VersionedValue& v) {
  return {v.distinction_id, v.value ? *v.value : Json(), v.timestamp};
}

std::vector<HistoryEntry> to_history_entries(const std::vector<VersionedValue>& versions) {
  std::vector<HistoryEntry> out;
  // Reserving first means the loop allocates at most once.
  out.reserve(versions.size());
  for (const auto& v : versions) out.push_back(history_entry_from_version(v));
  return out;
}

std::string fullkey_debug(const FullKey& k) {
  std::string out = "FullKey { namespace: ";
  quorl::append_debug_quoted(k.ns, out);
  out += ", key: ";
  quorl::append_debug_quoted(k.key, out);
  out += " }";
  return out;
}

// ---- writers ------------------------------------------------------------------------------------

void serialize_full_key(RecordWriter& w, const FullKey& k) {
  // The member names must match kFullKeyFields, so that read_full_key takes back what this writes.
  w.begin_object();
  w.field("namespace");
  w.string(k.ns);
  w.field("key");
  w.string(k.key);
  w.end_object();
}

// Writes {"clocks":{node:counter,...}}. The std::map emits node names in ascending order, so equal
// clocks always give equal text.
void serialize_vector_clock(RecordWriter& w, const VectorClock& c) {
  w.begin_object();
  w.field("clocks");
  w.begin_object();
  for (const auto& [node, counter] : c.clocks) {
    w.field(node);
    w.u64(counter);
  }
  w.end_object();
  w.end_object();
}

// Members are written in the order of kVersionFields, which is also the order of the array form
// the readers accept.
void serialize_versioned_value(RecordWriter& w, const VersionedValue& v) {
  w.begin_object();
  w.field("value");
  // An empty value pointer is written as JSON null.
  if (v.value) {
    w.json(*v.value);
  } else {
    w.null();
  }
  w.field("timestamp");
  w.timestamp(v.timestamp);
  w.field("write_id");
  w.string(v.write_id);
  w.field("distinction_id");
  w.string(v.distinction_id);
  w.field("previous_version");
  // A missing previous version is written as null, and read_optional_string reads it back.
  if (v.previous_version) {
    w.string(*v.previous_version);
  } else {
    w.null();
  }
  w.field("vector_clock");
  serialize_vector_clock(w, v.vector_clock);
  w.end_object();
}

// The key and the clock are written as nested objects, in the same shapes their own writers give.
void serialize_tombstone(RecordWriter& w, const Tombstone& t) {
  w.begin_object();
  w.field("key");
  serialize_full_key(w, t.key);
  w.field("deleted_at");
  w.timestamp(t.deleted_at);
  w.field("vector_clock");
  serialize_vector_clock(w, t.vector_clock);
  w.field("deleted_by");
  w.string(t.deleted_by);
  w.end_object();
}

// ---- readers ------------------------------------------------------------------------------------

namespace {

// A name's position in each list is the index that read_record passes to the field callbacks.
// Reordering a list without changing the switches below would read fields into the wrong members.
constexpr std::string_view kFullKeyFields[] = {"namespace", "key"};
constexpr std::string_view kClockFields[] = {"clocks"};
constexpr std::string_view kVersionFields[] = {"value",          "timestamp",        "write_id",
                                               "distinction_id", "previous_version", "vector_clock"};
constexpr std::string_view kTombstoneFields[] = {"key", "deleted_at", "vector_clock", "deleted_by"};

constexpr RecordShape kFullKeyShape{"struct FullKey", kFullKeyFields};
constexpr RecordShape kClockShape{"struct VectorClock", kClockFields};
constexpr RecordShape kVersionShape{"struct VersionedValue", kVersionFields, 1u << 4};
constexpr RecordShape kTombstoneShape{"struct Tombstone", kTombstoneFields};

// Turns a reader's bool result into a Result. On failure the reader's error is kept and the partly
// read value is dropped.
template <class T>
Result<T> finish(JsonReader& r, bool ok, T&& value) {
  if (!ok) return fail(serialization_error(r.error()));
  return std::move(value);
}

template <class T, class ReadOne>
Result<T> single(JsonReader& r, ReadOne read_one) {
  T value;
  const bool ok = read_one(r, value);
  return finish(r, ok, std::move(value));
}

// emplace_back adds each element before it is read. On failure the whole vector is dropped, so a
// half-read element never reaches the caller.
template <class T, class ReadOne>
Result<std::vector<T>> collect(JsonReader& r, ReadOne read_one) {
  std::vector<T> out;
  const bool ok = r.read_seq([&] { return read_one(r, out.emplace_back()); });
  return finish(r, ok, std::move(out));
}

}  // namespace

DatabaseError serialization_error(const quorl::JsonError& e) { return DatabaseError::serialization(e.to_string()); }

// Index 0 is "namespace"; any other index is "key", which holds because kFullKeyFields has two
// names.
bool read_full_key(JsonReader& r, FullKey& out) {
  return r.read_record(kFullKeyShape, [&](size_t i) { return r.read_string(i == 0 ? out.ns : out.key); });
}

namespace {
// The message built below and is_clock_limit_error's search share this text, so changing it keeps
// the two in step.
constexpr std::string_view kClockLimitText = "vector clock holds more than ";
}  // namespace

bool read_vector_clock(JsonReader& r, VectorClock& out) { return read_vector_clock_bounded(r, out, kMaxClockEntries); }

// The largest size_t can never be passed by a map's size, so the bound check below never fires.
bool read_vector_clock_unbounded(JsonReader& r, VectorClock& out) {
  return read_vector_clock_bounded(r, out, std::numeric_limits<size_t>::max());
}

bool read_vector_clock_bounded(JsonReader& r, VectorClock& out, size_t max_entries) {
  // Cleared first, so no entries from before the call survive into the result.
  out.clocks.clear();
  return r.read_record(kClockShape, [&](size_t) {
    // A node given twice keeps its later counter.
    out.clocks.clear();
    // A repeated node name reaches the same map entry, so read_u64 overwrites its counter and the
    // size does not grow.
    return r.read_map([&](std::string&& node) {
      if (!r.read_u64(out.clocks[std::move(node)])) return false;
      // Refused at the first entry past the bound: the rest of the frame is never held.
      if (out.clocks.size() > max_entries) {
        out.clocks.clear();
        return r.fail(std::string(kClockLimitText) + std::to_string(max_entries) + " entries");
      }
      return true;
    });
  });
}

// Recognised by kind and by the shared text appearing in the displayed message.
bool is_clock_limit_error(const DatabaseError& error) {
  return error.kind() == DatabaseError::Kind::kSerializationFailed &&
         error.display().find(kClockLimitText) != std::string::npos;
}

namespace {
constexpr std::string_view kClockBoundText = "its vector clock would name ";
}  // namespace

// entries is the clock width the write would reach. The message names the key, its namespace, that
// width and kMaxClockEntries, and carries kClockBoundText so that is_clock_bound_refusal can find
// it.
DatabaseError clock_bound_refusal(const FullKey& key, size_t entries) {
  return DatabaseError::invalid_data("Cannot write key '" + clip_for_message(key.key) + "' in namespace '" +
                                     clip_for_message(key.ns) + "': " + std::string(kClockBoundText) +
                                     std::to_string(entries) + " nodes, past the bound of " +
                                     std::to_string(kMaxClockEntries) +
                                     " (every node that wrote the key holds an entry, and peers refuse a wider clock)");
}

bool is_clock_bound_refusal(const DatabaseError& error) {
  return error.kind() == DatabaseError::Kind::kInvalidData && error.text().find(kClockBoundText) != std::string::npos;
}

// Reset first, so an out reused from an earlier read does not keep an old previous version when
// this record does not set one.
bool read_versioned_value(JsonReader& r, VersionedValue& out) {
  out.previous_version.reset();
  return r.read_record(kVersionShape, [&](size_t i) {
    switch (i) {
      case 0: {
        // Read into a fresh Json before being shared, so a failed read leaves out.value as it was.
        auto value = std::make_shared<Json>();
        if (!r.read_value(*value)) return false;
        out.value = std::move(value);
        return true;
      }
      case 1: return r.read_timestamp(out.timestamp);
      case 2: return r.read_string(out.write_id);
      case 3: return r.read_string(out.distinction_id);
      case 4: return r.read_optional_string(out.previous_version);
      // Index 5, the vector clock, is read with the kMaxClockEntries bound.
      default: return read_vector_clock(r, out.vector_clock);
    }
  });
}

bool read_tombstone(JsonReader& r, Tombstone& out) {
  return r.read_record(kTombstoneShape, [&](size_t i) {
    switch (i) {
      // The key is a nested record, read by the same reader that reads a FullKey on its own.
      case 0: return read_full_key(r, out.key);
      case 1: return r.read_timestamp(out.deleted_at);
      case 2: return read_vector_clock(r, out.vector_clock);
      default: return r.read_string(out.deleted_by);
    }
  });
}

Result<FullKey> deserialize_full_key(JsonReader& r) { return single<FullKey>(r, read_full_key); }

Result<VectorClock> deserialize_vector_clock(JsonReader& r) { return single<VectorClock>(r, read_vector_clock); }

Result<VersionedValue> deserialize_versioned_value(JsonReader& r) {
  return single<VersionedValue>(r, read_versioned_value);
}

Result<Tombstone> deserialize_tombstone(JsonReader& r) { return single<Tombstone>(r, read_tombstone); }

Result<std::vector<VersionedValue>> collect_versioned_value_list(JsonReader& r) {
  return collect<VersionedValue>(r, read_versioned_value);
}

Result<std::vector<Tombstone>> collect_tombstone_list(JsonReader& r) { return collect<Tombstone>(r, read_tombstone); }

}  // namespace vessik
