/*
 * Converts cluster protocol messages to and from their text form, and also parses and prints
 * socket addresses and node ids and measures the encoded size of message parts. encode_message
 * opens an object named after the variant and lets the Writer visitor write that variant's fields
 * in order. decode_message reads the variant name, default-constructs that alternative with
 * make_variant, and lets the Reader visitor fill it field by field against the matching entry of
 * kShapes. kMessageNames, kShapes, the Reader's variant indexes and the Message alternatives share
 * one order, and field order must agree between Writer and the shapes. The size helpers rebuild
 * byte counts from literal shells that copy the Writer's output, so a change to a message's layout
 * must also change its shell.
 */
#include "network/message.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "quorl/src/primitives/record_writer.h"

namespace vessik::net {

using quorl::JsonReader;
using quorl::RecordShape;
using quorl::RecordWriter;

// ---- socket addresses ---------------------------------------------------------------------------

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  // The last colon separates the port, so bracketed IPv6 hosts keep their inner colons:
  // "[::1]:9000" splits into "[::1]" and "9000".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // At most five digits are accepted before the loop adds them, so the unsigned sum stays small;
  // "65536" passes this check and is refused by the range test below.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  asio::error_code ec;
  asio::ip::address ip;
  // Only a bracketed host is parsed as IPv6, and it needs at least one character between the
  // brackets. Anything else must be an IPv4 literal, so hostnames, an empty host and unbracketed
  // IPv6 all end in nullopt.
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    ip = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    ip = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  // The port is at most 65535 here, so the narrowing keeps its value.
  return SocketAddr(ip, static_cast<uint16_t>(port));
}

std::string socket_addr_text(const SocketAddr& addr) {
  const auto ip = addr.address();
  // IPv6 is bracketed so that the text parses back through parse_socket_addr, for example
  // "[::1]:9000".
  std::string out = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return out + ":" + std::to_string(addr.port());
}

// ---- node ids -----------------------------------------------------------------------------------

NodeId NodeId::random() {
  NodeId id;
  // RAND_bytes returns 1 on success; any other result throws instead of returning an id with
  // unfilled bytes.
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    throw std::runtime_error("the operating system's random source failed");
  }
  // RFC 9562 version 4: the version nibble 0100 and the variant bits 10; the other 122 bits random.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::optional<NodeId> NodeId::parse(std::string_view text) {
  // 32 hex digits plus four hyphens; braces, prefixes and the unhyphenated form are refused.
  if (text.size() != 36) return std::nullopt;
  NodeId id;
  size_t b = 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Hyphens are required at positions 8, 13, 18 and 23, and every other step takes two characters
  // as one byte. With the length fixed at 36, the loop ends at exactly 16 bytes and never reads
  // past the text.
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

std::string NodeId::text() const {
  // Output is always lowercase, so parsing uppercase text and printing it again gives the
  // lowercase form, not the original.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which yields the 8-4-4-4-12 layout that parse
    // expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// The halves are copied with memcpy, so there is no aligned load from the byte array. Hash values
// depend on the platform's byte order, so they only agree inside one process.
size_t NodeIdHash::operator()(const NodeId& id) const {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

namespace {

// Indexed by the PeerStatus value both when writing and when reading, so the order must follow the
// enum.
constexpr std::string_view kStatusNames[] = {"Unknown", "Healthy", "Syncing", "Unreachable"};
// Indexed by Message::index() for the name and by the decoded name's position to pick the
// alternative, so the order must follow the variant.
constexpr std::string_view kMessageNames[] = {"Join",        "JoinAck",         "Announce",         "Ping",
                                              "Pong",        "SnapshotRequest", "SnapshotResponse", "WriteEvent",
                                              "WriteAck",    "SyncRequest",     "SyncResponse",     "Error",
                                              "SyncDigests", "SyncKeys",        "SyncDelta"};

}  // namespace

std::string_view message_name(const Message& m) { return kMessageNames[m.index()]; }

// ---- writing ------------------------------------------------------------------------------------

namespace {

// One writer per field type; a record is its fields' names and values in order.
void write_value(RecordWriter& w, const NodeId& id) { w.string(id.text()); }
void write_value(RecordWriter& w, const SocketAddr& a) { w.string(socket_addr_text(a)); }
void write_value(RecordWriter& w, const Timestamp& t) { w.timestamp(t); }
void write_value(RecordWriter& w, const std::string& s) { w.string(s); }
void write_value(RecordWriter& w, bool b) { w.boolean(b); }
void write_value(RecordWriter& w, uint64_t n) { w.u64(n); }
void write_value(RecordWriter& w, PeerStatus status) { w.string(kStatusNames[static_cast<int>(status)]); }
// An absent string is written as null, which the reader's read_optional_string accepts.
void write_value(RecordWriter& w, const std::optional<std::string>& s) { s ? w.string(*s) : w.null(); }
void write_value(RecordWriter& w, const FullKey& k) { serialize_full_key(w, k); }
void write_value(RecordWriter& w, const VersionedValue& v) { serialize_versioned_value(w, v); }
void write_value(RecordWriter& w, const VectorClock& c) { serialize_vector_clock(w, c); }
void write_value(RecordWriter& w, const Tombstone& t) { serialize_tombstone(w, t); }
// Declared ahead so that the template bodies below see every overload where they are defined. This
// covers element types from std, for which argument-dependent lookup would not find these
// functions.
void write_value(RecordWriter& w, const PeerInfo& p);
void write_value(RecordWriter& w, const SyncRange& range);
void write_value(RecordWriter& w, const KeyWindow& window);
template <class T>
void write_value(RecordWriter& w, const std::vector<T>& list);
template <class A, class B>
void write_value(RecordWriter& w, const std::pair<A, B>& pair);
template <class V>
void write_value(RecordWriter& w, const std::unordered_map<FullKey, V, FullKeyHash>& map);

// Holds a reference, so a Field is only valid during the write_fields call it is built for.
template <class T>
struct Field {
  std::string_view name;
  const T& value;
};

// The fold writes each name and then its value, left to right, so the argument order becomes the
// field order on the wire.
template <class... T>
void write_fields(RecordWriter& w, Field<T>... fields) {
  ((w.field(fields.name), write_value(w, fields.value)), ...);
}

template <class T>
void write_value(RecordWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& item : list) write_value(w, item);
  w.end_array();
}

// Pairs, and the maps that travel as arrays of pairs.
template <class A, class B>
void write_value(RecordWriter& w, const std::pair<A, B>& pair) {
  w.begin_array();
  write_value(w, pair.first);
  write_value(w, pair.second);
  w.end_array();
}

// Entries follow the unordered_map's iteration order, so equal maps may encode to different bytes;
// the reader stores them with insert_or_assign, so a repeated key keeps its last value.
template <class V>
void write_value(RecordWriter& w, const std::unordered_map<FullKey, V, FullKeyHash>& map) {
  w.begin_array();
  for (const auto& entry : map) write_value(w, entry);
  w.end_array();
}

void write_value(RecordWriter& w, const PeerInfo& p) {
  w.begin_object();
  write_fields<NodeId, SocketAddr, Timestamp, Timestamp, PeerStatus>(w, {"node_id", p.node_id}, {"address", p.address},
                                                                     {"first_seen", p.first_seen},
                                                                     {"last_seen", p.last_seen}, {"status", p.status});
  w.end_object();
}

// A range travels as [prefix, bits, count, digest_a, digest_b].
void write_value(RecordWriter& w, const SyncRange& range) {
  w.begin_array();
  w.u64(range.prefix);
  w.u64(range.bits);
  w.u64(range.count);
  w.u64(range.digest_a);
  w.u64(range.digest_b);
  w.end_array();
}

// after and upto are optional strings, so either can travel as null.
void write_value(RecordWriter& w, const KeyWindow& window) {
  w.begin_array();
  write_value(w, window.key);
  write_value(w, window.after);
  write_value(w, window.upto);
  w.end_array();
}

// One overload per Message alternative. Each writes only the fields inside the object that
// encode_message has already opened and will close.
struct Writer {
  RecordWriter& w;

  template <class... T>
  void fields(Field<T>... f) {
    write_fields<T...>(w, f...);
  }

  void operator()(const Join& m) { fields<NodeId, SocketAddr>({"node_id", m.node_id}, {"address", m.address}); }
  void operator()(const JoinAck& m) {
    fields<NodeId, std::vector<PeerInfo>>({"node_id", m.node_id}, {"peers", m.peers});
  }
  void operator()(const Announce& m) {
    fields<NodeId, SocketAddr, std::vector<PeerInfo>>({"node_id", m.node_id}, {"address", m.address},
                                                      {"peers", m.peers});
  }
  void operator()(const Ping& m) { fields<NodeId>({"node_id", m.node_id}); }
  void operator()(const Pong& m) { fields<NodeId>({"node_id", m.node_id}); }
  void operator()(const SnapshotRequest& m) {
    fields<NodeId>({"node_id", m.node_id});
    // Written only when true; the decoder's shape for this variant marks the field as one that may
    // be missing.
    if (m.stream) fields<bool>({"stream", m.stream});
  }
  void operator()(const SnapshotResponse& m) {
    fields<NodeId, std::vector<KeyedVersion>, std::vector<KeyedVersions>>(
        {"node_id", m.node_id}, {"current_state", m.current_state}, {"history_log", m.history_log});
    // Written only when true, like the "more":true tail that encode_snapshot_body appends.
    if (m.more) fields<bool>({"more", m.more});
  }
  void operator()(const WriteEvent& m) {
    fields<NodeId, FullKey, VersionedValue>({"node_id", m.node_id}, {"key", m.key}, {"value", m.value});
  }
  void operator()(const WriteAck& m) {
    fields<NodeId, FullKey, std::string>({"node_id", m.node_id}, {"key", m.key}, {"version_id", m.version_id});
  }
  void operator()(const SyncRequest& m) {
    // Both members are maps keyed by FullKey and travel as arrays of [key, value] pairs.
    fields<NodeId, decltype(m.keys), decltype(m.tombstones)>({"node_id", m.node_id}, {"keys", m.keys},
                                                             {"tombstones", m.tombstones});
  }
  void operator()(const SyncResponse& m) {
    fields<NodeId, std::vector<KeyedVersions>, std::vector<Tombstone>>({"node_id", m.node_id}, {"updates", m.updates},
                                                                       {"tombstones", m.tombstones});
  }
  void operator()(const ErrorMessage& m) { fields<std::string>({"message", m.message}); }
  void operator()(const SyncDigests& m) {
    fields<NodeId, std::vector<SyncRange>>({"node_id", m.node_id}, {"ranges", m.ranges});
  }
  void operator()(const SyncKeys& m) {
    fields<NodeId, std::vector<SyncRange>, std::vector<KeyIds>, std::vector<KeyClock>>(
        {"node_id", m.node_id}, {"ranges", m.ranges}, {"keys", m.keys}, {"tombstones", m.tombstones});
    if (m.from) fields<FullKey>({"from", *m.from});
    if (m.windows) fields<std::vector<KeyWindow>>({"windows", *m.windows});
  }
  void operator()(const SyncDelta& m) {
    fields<NodeId, std::vector<KeyedVersions>, std::vector<Tombstone>, std::vector<KeyIds>>(
        {"node_id", m.node_id}, {"updates", m.updates}, {"tombstones", m.tombstones}, {"wanted", m.wanted});
    // The optional tail: refused and refusal go together and only when refused is positive; the
    // others only when set.
    if (m.next) fields<FullKey>({"next", *m.next});
    if (m.refused > 0) fields<uint64_t, std::string>({"refused", m.refused}, {"refusal", m.refusal});
    if (m.taken) fields<uint64_t>({"taken", *m.taken});
    if (m.settled) fields<std::string>({"settled", *m.settled});
  }
};

}  // namespace

// Writes one [key, version] item with no message around it; encode_snapshot_body splices such
// items into a snapshot.
std::string encode_snapshot_item(const KeyedVersion& item) {
  std::string out;
  RecordWriter w(out);
  write_value(w, item);
  return out;
}

// The same for one key with its list of versions, used for history_log.
std::string encode_snapshot_item(const KeyedVersions& item) {
  std::string out;
  RecordWriter w(out);
  write_value(w, item);
  return out;
}

// Builds the text that encode_message would write for a SnapshotResponse from item lists encoded
// in advance. Each list must already be comma-joined, and "more" appears only when true, as in
// Writer.
std::string encode_snapshot_body(const NodeId& node_id, std::string_view current_items, std::string_view history_items,
                                 bool more) {
  std::string out = R"({"SnapshotResponse":{"node_id":")" + node_id.text() + R"(","current_state":[)";
  // The extra 48 bytes cover the literal tails appended after the two item lists.
  out.reserve(out.size() + current_items.size() + history_items.size() + 48);
  out += current_items;
  out += R"(],"history_log":[)";
  out += history_items;
  out += more ? R"(],"more":true}})" : "]}}";
  return out;
}

namespace {

// What each message that can carry one version alone writes around the key's and the version's
// records (the node id's text included): the literals are those bodies with both left out.
constexpr size_t kNodeIdText = 36;
// The literal leaves the node id's quotes empty, so the id's 36 characters are added back.
constexpr size_t shell(std::string_view body_without_records) { return body_without_records.size() + kNodeIdText; }
constexpr size_t kWriteEventShell = shell(R"({"WriteEvent":{"node_id":"","key":,"value":}})");
constexpr size_t kSnapshotShell =
    shell(R"({"SnapshotResponse":{"node_id":"","current_state":[[,]],"history_log":[],"more":true}})");
constexpr size_t kSyncResponseShell = shell(R"({"SyncResponse":{"node_id":"","updates":[[,[]]],"tombstones":[]}})");
// The key twice: the reply names it again in "next" when the key's other versions follow.
constexpr size_t kSyncDeltaShell =
    shell(R"({"SyncDelta":{"node_id":"","updates":[[,[]]],"tombstones":[],"wanted":[],"next":}})");
// Only the brackets and the comma of a "[key,version]" item.
constexpr size_t kSnapshotItemShell = std::string_view("[,]").size();

}  // namespace

// An upper bound on the body of any single-version message, given the text lengths of its key and
// version. For example, with key 10 and version 100 it is the larger of the biggest one-key shell
// plus 10 and the SyncDelta shell plus 20, then plus 100.
size_t lone_version_bytes(size_t key_text, size_t version_text) {
  const size_t once = std::max({kWriteEventShell, kSnapshotShell, kSyncResponseShell}) + key_text;
  return std::max(once, kSyncDeltaShell + 2 * key_text) + version_text;
}

namespace {

// Encodes into a throwaway string only to count its bytes.
template <class T>
size_t text_bytes(const T& item) {
  std::string out;
  RecordWriter w(out);
  write_value(w, item);
  return out.size();
}

}  // namespace

// Copied because write_value has a std::string overload and no string_view one.
size_t string_text_bytes(std::string_view text) { return text_bytes(std::string(text)); }
size_t key_ids_text_bytes(const KeyIds& item) { return text_bytes(item); }
size_t key_clock_text_bytes(const KeyClock& item) { return text_bytes(item); }
size_t tombstone_text_bytes(const Tombstone& tombstone) { return text_bytes(tombstone); }
size_t key_window_text_bytes(const KeyWindow& window) { return text_bytes(window); }

size_t key_text_bytes(const FullKey& key) {
  std::string out;
  RecordWriter w(out);
  write_value(w, key);
  return out.size();
}

// Measures the version's record with a null value, removes the four bytes of "null" and adds the
// value's own text length. A 120-byte shell with a 30-byte value text gives 146.
size_t version_text_bytes(const VersionedValue& version, size_t value_text) {
  // The record around a null value, which the value's own text then replaces.
  VersionedValue shape{nullptr,
                       version.timestamp,
                       version.write_id,
                       version.distinction_id,
                       version.previous_version,
                       version.vector_clock};
  std::string out;
  RecordWriter w(out);
  write_value(w, shape);
  return out.size() - std::string_view("null").size() + value_text;
}

// Recovers the version's text length from a WriteEvent body built as kWriteEventShell describes.
// body_bytes must be at least the shell plus key_text, since the size_t subtraction would wrap
// otherwise.
size_t version_text_in_write_event(size_t body_bytes, size_t key_text) {
  return body_bytes - kWriteEventShell - key_text;
}

// The same for one snapshot item: its length minus the brackets, the comma and the key's text.
size_t version_text_in_snapshot_item(size_t item_bytes, size_t key_text) {
  return item_bytes - kSnapshotItemShell - key_text;
}

// Wraps the fields as {"VariantName":{...}}; this function has no failure path, so the Result
// always holds text.
Result<std::string> encode_message(const Message& m) {
  std::string out;
  RecordWriter w(out);
  w.begin_object();
  w.field(message_name(m));
  w.begin_object();
  std::visit(Writer{w}, m);
  w.end_object();
  w.end_object();
  return out;
}

// ---- reading ------------------------------------------------------------------------------------

namespace {

// The string must be in the hyphenated 36-character form that NodeId::parse accepts; other text
// fails with a UUID parsing error.
bool read_node_id(JsonReader& r, NodeId& out) {
  std::string text;
  if (!r.read_string(text, "a UUID string")) return false;
  auto id = NodeId::parse(text);
  if (!id) return r.fail("UUID parsing failed: invalid UUID text");
  out = *id;
  return true;
}

bool read_addr(JsonReader& r, SocketAddr& out) {
  std::string text;
  if (!r.read_string(text, "socket address")) return false;
  auto addr = parse_socket_addr(text);
  if (!addr) return r.fail(kBadSocketAddr);
  out = *addr;
  return true;
}

// A bare variant name is accepted. If content follows the name, it must be null, so both "Healthy"
// and {"Healthy":null} decode the same way.
bool read_status(JsonReader& r, PeerStatus& out) {
  return r.read_enum(kStatusNames, [&](size_t i, bool has_content) {
    out = static_cast<PeerStatus>(i);
    return !has_content || r.read_null();
  });
}

constexpr std::string_view kPeerFields[] = {"node_id", "address", "first_seen", "last_seen", "status"};
constexpr RecordShape kPeerShape{"struct PeerInfo", kPeerFields};

// read_record hands over field positions in kPeerFields order; the default branch is status, the
// fifth field.
bool read_peer(JsonReader& r, PeerInfo& out) {
  return r.read_record(kPeerShape, [&](size_t i) {
    switch (i) {
      case 0: return read_node_id(r, out.node_id);
      case 1: return read_addr(r, out.address);
      case 2: return r.read_timestamp(out.first_seen);
      case 3: return r.read_timestamp(out.last_seen);
      default: return read_status(r, out.status);
    }
  });
}

bool read_peers(JsonReader& r, std::vector<PeerInfo>& out) {
  // Each element is appended before it is read, so a failure leaves a partial element in out; the
  // caller's decode fails as a whole in that case.
  return r.read_seq([&] { return read_peer(r, out.emplace_back()); });
}

// A [key, second] pair.
template <class ReadSecond>
bool read_pair(JsonReader& r, FullKey& key, ReadSecond read_second) {
  // Exactly two elements: the key first, then whatever read_second reads.
  return r.read_tuple(2, [&](size_t i) { return i == 0 ? read_full_key(r, key) : read_second(); }, "a tuple of size 2");
}

bool read_versions(JsonReader& r, std::vector<VersionedValue>& out) {
  return r.read_seq([&] { return read_versioned_value(r, out.emplace_back()); });
}

bool read_keyed_versions(JsonReader& r, std::vector<KeyedVersions>& out) {
  return r.read_seq([&] {
    auto& item = out.emplace_back();
    return read_pair(r, item.first, [&] { return read_versions(r, item.second); });
  });
}

bool read_range(JsonReader& r, SyncRange& out) {
  return r.read_tuple(
      5,
      [&](size_t i) {
        switch (i) {
          case 0: return r.read_u64(out.prefix);
          case 1: {
            uint64_t bits = 0;
            if (!r.read_u64(bits)) return false;
            // More than 64 bits is refused, so the narrowing to uint32_t keeps the value.
            if (bits > 64) return r.fail("invalid value: range of more than 64 bits");
            out.bits = static_cast<uint32_t>(bits);
            return true;
          }
          case 2: return r.read_u64(out.count);
          case 3: return r.read_u64(out.digest_a);
          default: return r.read_u64(out.digest_b);
        }
      },
      "a tuple of size 5");
}

bool read_ranges(JsonReader& r, std::vector<SyncRange>& out) {
  return r.read_seq([&] { return read_range(r, out.emplace_back()); });
}

bool read_key_ids(JsonReader& r, std::vector<KeyIds>& out) {
  return r.read_seq([&] {
    auto& item = out.emplace_back();
    return read_pair(r, item.first,
                     [&] { return r.read_seq([&] { return r.read_string(item.second.emplace_back()); }); });
  });
}

// Emplaces before reading, so the key counts as present as soon as the field appears.
bool read_optional_key(JsonReader& r, std::optional<FullKey>& out) { return read_full_key(r, out.emplace()); }

bool read_windows(JsonReader& r, std::vector<KeyWindow>& out) {
  return r.read_seq([&] {
    auto& item = out.emplace_back();
    return r.read_tuple(
        3,
        [&](size_t i) {
          if (i == 0) return read_full_key(r, item.key);
          return r.read_optional_string(i == 1 ? item.after : item.upto);
        },
        "a tuple of size 3");
  });
}

// Field names and reader descriptions of the variants, in variant order.
constexpr std::string_view kIdOnly[] = {"node_id"};
constexpr std::string_view kJoinFields[] = {"node_id", "address"};
constexpr std::string_view kJoinAckFields[] = {"node_id", "peers"};
constexpr std::string_view kAnnounceFields[] = {"node_id", "address", "peers"};
constexpr std::string_view kSnapshotRequestFields[] = {"node_id", "stream"};
constexpr std::string_view kSnapshotFields[] = {"node_id", "current_state", "history_log", "more"};
constexpr std::string_view kWriteEventFields[] = {"node_id", "key", "value"};
constexpr std::string_view kWriteAckFields[] = {"node_id", "key", "version_id"};
constexpr std::string_view kSyncRequestFields[] = {"node_id", "keys", "tombstones"};
constexpr std::string_view kSyncResponseFields[] = {"node_id", "updates", "tombstones"};
constexpr std::string_view kErrorFields[] = {"message"};
constexpr std::string_view kSyncDigestsFields[] = {"node_id", "ranges"};
constexpr std::string_view kSyncKeysFields[] = {"node_id", "ranges", "keys", "tombstones", "from", "windows"};
constexpr std::string_view kSyncDeltaFields[] = {"node_id", "updates", "tombstones", "wanted", "next",
                                                 "refused", "refusal", "taken",      "settled"};

// Same order as the Message variant. The bit masks set exactly the positions of the fields that
// Writer leaves out when absent (stream; more; from and windows; next through settled), and the
// trailing number equals how many fields come before them.
constexpr RecordShape kShapes[] = {
    {"struct variant Message::Join", kJoinFields},
    {"struct variant Message::JoinAck", kJoinAckFields},
    {"struct variant Message::Announce", kAnnounceFields},
    {"struct variant Message::Ping", kIdOnly},
    {"struct variant Message::Pong", kIdOnly},
    {"struct variant Message::SnapshotRequest", kSnapshotRequestFields, 0b10, false, 1},
    {"struct variant Message::SnapshotResponse", kSnapshotFields, 0b1000, false, 3},
    {"struct variant Message::WriteEvent", kWriteEventFields},
    {"struct variant Message::WriteAck", kWriteAckFields},
    {"struct variant Message::SyncRequest", kSyncRequestFields},
    {"struct variant Message::SyncResponse", kSyncResponseFields},
    {"struct variant Message::Error", kErrorFields},
    {"struct variant Message::SyncDigests", kSyncDigestsFields},
    {"struct variant Message::SyncKeys", kSyncKeysFields, 0b110000, false, 4},
    {"struct variant Message::SyncDelta", kSyncDeltaFields, 0b111110000, false, 4},
};

struct Reader {
  JsonReader& r;

  // variant is the alternative's position in Message, and each overload below passes its own
  // constant.
  bool fields(size_t variant, quorl::FunctionRef<bool(size_t)> field) { return r.read_record(kShapes[variant], field); }

  bool operator()(Join& m) {
    return fields(0, [&](size_t i) { return i == 0 ? read_node_id(r, m.node_id) : read_addr(r, m.address); });
  }
  bool operator()(JoinAck& m) {
    return fields(1, [&](size_t i) { return i == 0 ? read_node_id(r, m.node_id) : read_peers(r, m.peers); });
  }
  bool operator()(Announce& m) {
    return fields(2, [&](size_t i) {
      switch (i) {
        case 0: return read_node_id(r, m.node_id);
        case 1: return read_addr(r, m.address);
        default: return read_peers(r, m.peers);
      }
    });
  }
  bool operator()(Ping& m) {
    return fields(3, [&](size_t) { return read_node_id(r, m.node_id); });
  }
  bool operator()(Pong& m) {
    return fields(4, [&](size_t) { return read_node_id(r, m.node_id); });
  }
  bool operator()(SnapshotRequest& m) {
    return fields(5, [&](size_t i) { return i == 0 ? read_node_id(r, m.node_id) : r.read_bool(m.stream); });
  }
  bool operator()(SnapshotResponse& m) {
    return fields(6, [&](size_t i) {
      switch (i) {
        case 0: return read_node_id(r, m.node_id);
        case 1:
          return r.read_seq([&] {
            auto& item = m.current_state.emplace_back();
            return read_pair(r, item.first, [&] { return read_versioned_value(r, item.second); });
          });
        case 2: return read_keyed_versions(r, m.history_log);
        default: return r.read_bool(m.more);
      }
    });
  }
  bool operator()(WriteEvent& m) {
    return fields(7, [&](size_t i) {
      switch (i) {
        case 0: return read_node_id(r, m.node_id);
        case 1: return read_full_key(r, m.key);
        default: return read_versioned_value(r, m.value);
      }
    });
  }
  bool operator()(WriteAck& m) {
    return fields(8, [&](size_t i) {
      switch (i) {
        case 0: return read_node_id(r, m.node_id);
        case 1: return read_full_key(r, m.key);
        default: return r.read_string(m.version_id);
      }
    });
  }
  bool operator()(SyncRequest& m) {
    return fields(9, [&](size_t i) {
      switch (i) {
        case 0: return read_node_id(r, m.node_id);
        case 1:
          // The map is cleared before filling; a key repeated in the array keeps its last write
          // identifier.
          m.keys.clear();
          return r.read_seq([&] {
            FullKey key;
            std::optional<std::string> write_id;
            if (!read_pair(r, key, [&] { return r.read_optional_string(write_id); })) return false;
            m.keys.insert_or_assign(std::move(key), std::move(write_id));
            return true;
          });
        default:
          m.tombstones.clear();
          return r.read_seq([&] {
            FullKey key;
            VectorClock clock;
            if (!read_pair(r, key, [&] { return read_vector_clock(r, clock); })) return false;
            m.tombstones.insert_or_assign(std::move(key), std::move(clock));
            return true;
          });
      }
    });
  }
  bool operator()(SyncResponse& m) {
    return fields(10, [&](size_t i) {
      switch (i) {
        case 0: return read_node_id(r, m.node_id);
        case 1: return read_keyed_versions(r, m.updates);
        default: return r.read_seq([&] { return read_tombstone(r, m.tombstones.emplace_back()); });
      }
    });
  }
  bool operator()(ErrorMessage& m) {
    return fields(11, [&](size_t) { return r.read_string(m.message); });
  }
  bool operator()(SyncDigests& m) {
    return fields(12, [&](size_t i) { return i == 0 ? read_node_id(r, m.node_id) : read_ranges(r, m.ranges); });
  }
  bool operator()(SyncKeys& m) {
    return fields(13, [&](size_t i) {
      switch (i) {
        case 0: return read_node_id(r, m.node_id);
        case 1: return read_ranges(r, m.ranges);
        case 2: return read_key_ids(r, m.keys);
        case 3:
          return r.read_seq([&] {
            auto& item = m.tombstones.emplace_back();
            return read_pair(r, item.first, [&] { return read_vector_clock(r, item.second); });
          });
        case 4: return read_optional_key(r, m.from);
        // Emplacing marks windows as present even if the list turns out empty.
        default: return read_windows(r, m.windows.emplace());
      }
    });
  }
  bool operator()(SyncDelta& m) {
    return fields(14, [&](size_t i) {
      switch (i) {
        case 0: return read_node_id(r, m.node_id);
        case 1: return read_keyed_versions(r, m.updates);
        case 2: return r.read_seq([&] { return read_tombstone(r, m.tombstones.emplace_back()); });
        case 3: return read_key_ids(r, m.wanted);
        case 4: return read_optional_key(r, m.next);
        case 5: return r.read_u64(m.refused);
        case 6: return r.read_string(m.refusal);
        // taken and settled are optionals, emplaced when their field appears so that a present
        // zero or empty string stays distinct from absence.
        case 7: return r.read_u64(m.taken.emplace());
        default: return r.read_string(m.settled.emplace());
      }
    });
  }
};

// Default-constructs the alternative at a runtime index by comparing it with every compile-time
// index; exactly one comparison matches when the index is below the variant size.
template <size_t... I>
Message make_variant(size_t index, std::index_sequence<I...>) {
  Message out;
  ((index == I ? (void)out.emplace<I>() : (void)0), ...);
  return out;
}

}  // namespace

// Decoding succeeds only when the named variant's record reads fully and r.finish() then succeeds;
// any reader error becomes a serialization error.
Result<Message> decode_message(std::string_view body) {
  JsonReader r(body);
  Message out;
  const bool ok = r.read_enum(kMessageNames, [&](size_t index, bool has_content) {
    // A bare name without a field object is refused, and the message states the expected record's
    // description.
    if (!has_content) {
      return r.fail("invalid type: unit variant, expected " + std::string(kShapes[index].expecting));
    }
    // The alternative must exist before visiting, so that the Reader overload for the decoded name
    // is the one that runs.
    out = make_variant(index, std::make_index_sequence<std::variant_size_v<Message>>{});
    return std::visit(Reader{r}, out);
  }) && r.finish();
  if (!ok) return fail(serialization_error(r.error()));
  return out;
}

// Every alternative with a node_id field reports it; the error message has none and yields
// nullopt.
std::optional<NodeId> message_sender(const Message& m) {
  return std::visit(
      [](const auto& v) -> std::optional<NodeId> {
        if constexpr (requires { v.node_id; }) {
          return v.node_id;
        } else {
          return std::nullopt;
        }
      },
      m);
}

}  // namespace vessik::net
