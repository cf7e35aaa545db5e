// The cluster wire records: node ids, peer records and the `Message` variants, with their one
// text form, the compact JSON of an externally tagged record. Encoding writes straight from the
// typed record and decoding reads straight into it through the strict reader (depth limit,
// repeated members refused); no JSON tree of a whole message is ever built.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "types/records.h"

namespace vessik::net {

using SocketAddr = asio::ip::tcp::endpoint;

// A numeric socket address: "1.2.3.4:80" or "[::1]:80" (a scope id may follow the IPv6 address
// after "%"); no host names, no blanks, the port mandatory.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);
// Why a text is no socket address, as the wire names it (peers may match it).
inline constexpr const char* kBadSocketAddr = "invalid socket address syntax";
std::string socket_addr_text(const SocketAddr& addr);

// A node's 128-bit identity, a random version-4 UUID.
struct NodeId {
  std::array<uint8_t, 16> bytes{};

  static NodeId random();
  // The hyphenated form in either letter case.
  static std::optional<NodeId> parse(std::string_view text);
  // 36 characters, hyphenated, lower case: the wire form and the clock name of the node.
  std::string text() const;
  // The first 8 characters of text(): what logs and Python show.
  std::string short_text() const { return text().substr(0, 8); }

  auto operator<=>(const NodeId&) const = default;
  bool operator==(const NodeId&) const = default;
};

struct NodeIdHash {
  size_t operator()(const NodeId& id) const;
};

enum class PeerStatus { kUnknown, kHealthy, kSyncing, kUnreachable };

struct PeerInfo {
  NodeId node_id;
  SocketAddr address;
  Timestamp first_seen;
  Timestamp last_seen;
  PeerStatus status = PeerStatus::kUnknown;
};

using KeyedVersion = std::pair<FullKey, VersionedValue>;
using KeyedVersions = std::pair<FullKey, std::vector<VersionedValue>>;

struct Join {
  NodeId node_id;
  SocketAddr address;
};
struct JoinAck {
  NodeId node_id;
  std::vector<PeerInfo> peers;
};
struct Announce {
  NodeId node_id;
  SocketAddr address;
  std::vector<PeerInfo> peers;
};
struct Ping {
  NodeId node_id;
};
struct Pong {
  NodeId node_id;
};
// `stream`: the joiner takes the snapshot in several frames. Written only when set, so a
// request from a peer that predates it reads as a request for one frame.
struct SnapshotRequest {
  NodeId node_id;
  bool stream = false;
};
// `more`: further SnapshotResponse frames follow on the connection (written only when set). Each
// key's history lists only the versions before its current one, which `current_state` already
// carries, so no value travels twice.
struct SnapshotResponse {
  NodeId node_id;
  std::vector<KeyedVersion> current_state;
  std::vector<KeyedVersions> history_log;
  bool more = false;
};
struct WriteEvent {
  NodeId node_id;
  FullKey key;
  VersionedValue value;
};
struct WriteAck {
  NodeId node_id;
  FullKey key;
  std::string version_id;
};
// The two maps travel as arrays of [key, value] pairs: a FullKey cannot be a JSON member name.
struct SyncRequest {
  NodeId node_id;
  std::unordered_map<FullKey, std::optional<std::string>, FullKeyHash> keys;
  std::unordered_map<FullKey, VectorClock, FullKeyHash> tombstones;
};
struct SyncResponse {
  NodeId node_id;
  std::vector<KeyedVersions> updates;
  std::vector<Tombstone> tombstones;
};
struct ErrorMessage {
  std::string message;
};

// Anti-entropy in bounded frames. Both nodes place every key they hold (with a current version or a
// tombstone) at a 64-bit position, a hash of the key alone, and give it a 128-bit digest of its set
// of version write ids and whether it has a tombstone. A range is the positions that start with
// `bits` bits equal to `prefix`; its digest is the XOR of its keys' digests, so two nodes holding
// the same versions of the same keys there have equal digests whatever order they got them in.
// The requester walks down the ranges that differ and keeps all the exchange's state; the peer
// answers each frame on its own.
struct SyncRange {
  uint64_t prefix = 0;
  uint32_t bits = 0;  // 0 to 64
  uint64_t count = 0;
  uint64_t digest_a = 0;
  uint64_t digest_b = 0;
  bool operator==(const SyncRange&) const = default;
};
using KeyIds = std::pair<FullKey, std::vector<std::string>>;
using KeyClock = std::pair<FullKey, VectorClock>;
// The part of a key's versions a listing covers: write ids after `after` (none: from the first)
// up to `upto` inclusive (none: to the last), in byte order of the ids. Travels as
// [key, after, upto], null for a missing bound.
struct KeyWindow {
  FullKey key;
  std::optional<std::string> after;
  std::optional<std::string> upto;
  bool covers(std::string_view id) const { return (!after || id > *after) && (!upto || id <= *upto); }
};
// The requester's count and digest of each range; the reply, of the same kind, lists the ranges
// where the peer's differ, with the peer's own count and digest.
struct SyncDigests {
  NodeId node_id;
  std::vector<SyncRange> ranges;
};
// The requester's every key in whole ranges (`ranges`; counts and digests are not read), each with
// the write ids of its versions, and its tombstones there. `from`: the peer's previous reply
// stopped before this key (written only when set). Answered by a SyncDelta.
// `windows` (written only when set; a requester that sets it takes `settled` replies): the keys
// whose listing covers only a window of their ids, which the peer then compares alone, so that a
// key of any history is listed in frames of a bounded size. A peer that sets no `settled` in its
// replies does not read it (it compares the whole key, as before).
struct SyncKeys {
  NodeId node_id;
  std::vector<SyncRange> ranges;
  std::vector<KeyIds> keys;
  std::vector<KeyClock> tombstones;
  std::optional<FullKey> from;
  std::optional<std::vector<KeyWindow>> windows = std::nullopt;
};
// As a reply to SyncKeys: the versions and tombstones the requester lacks, and in `wanted` the
// write ids (per key) that the peer lacks, for which the requester sends its versions (and the
// key's tombstone, if it holds one) in SyncDelta frames of its own; `next` is set when the reply
// stopped at its frame budget: the requester asks again from that key. Sent by the requester, it
// carries versions and tombstones only, and is answered by an empty SyncDelta once they are taken;
// that answer counts the versions and tombstones the peer refused (`refused`, with the first cause
// in `refusal`; both written only when it refused any, so an older peer's answer reads as none;
// versions under write ids with a colon, which no node takes, are left out: a pusher of any build
// keeps its writes owed while a refusal is told)
// and the versions that were new to it (`taken`: what the frame brought it; an older peer's answer
// has none). `settled` (written only when set, in answer to a request that carries `windows`): the
// reply stopped inside the key `next`, whose window is settled up to this id: every version there
// the requester lacked was sent, and `wanted` named every listed id there the peer lacks. The next
// request lists that key from after it.
struct SyncDelta {
  NodeId node_id;
  std::vector<KeyedVersions> updates;
  std::vector<Tombstone> tombstones;
  std::vector<KeyIds> wanted;
  std::optional<FullKey> next;
  uint64_t refused = 0;
  std::string refusal{};
  std::optional<uint64_t> taken{};
  std::optional<std::string> settled = std::nullopt;
};

// Variant order is the wire order of the names.
using Message = std::variant<Join, JoinAck, Announce, Ping, Pong, SnapshotRequest, SnapshotResponse, WriteEvent,
                             WriteAck, SyncRequest, SyncResponse, ErrorMessage, SyncDigests, SyncKeys, SyncDelta>;

// The node a message names as its sender; none for Error, which names no one.
std::optional<NodeId> message_sender(const Message& m);

// The variant's wire name ("Join", ..., "Error", "SyncDigests", ...).
std::string_view message_name(const Message& m);

// Compact JSON text of the message (the frame body). Cannot fail with these value forms; the
// Result keeps the framing's contract.
Result<std::string> encode_message(const Message& m);
// The message that one frame body holds; SerializationFailed with the reader's message otherwise.
Result<Message> decode_message(std::string_view body);
// The pieces of a SnapshotResponse body, for a sender that fills frames up to a size: one
// [key, version] (or [key, versions]) pair, and the body around lists of pieces joined by commas.
std::string encode_snapshot_item(const KeyedVersion& item);
std::string encode_snapshot_item(const KeyedVersions& item);
std::string encode_snapshot_body(const NodeId& node_id, std::string_view current_items, std::string_view history_items,
                                 bool more);
// The one size a version is judged by on every path that carries it: the body of the largest
// message holding that version of a key alone (a WriteEvent; a join's SnapshotResponse; a SyncResponse;
// a SyncDelta that also names the key as where the next reply resumes). Within the frame limit,
// every one of them can carry the version; past it, the largest cannot, and no path sends it: all
// paths agree on which versions travel.
// The arguments are the texts of the key's and the version's records as messages write them.
size_t lone_version_bytes(size_t key_text, size_t version_text);
size_t key_text_bytes(const FullKey& key);
// The version's record, given the bytes of its value's canonical text (4 for a missing value).
size_t version_text_bytes(const VersionedValue& version, size_t value_text);
// The version's record inside a body already written: a WriteEvent's, or a snapshot item's
// ([key, version]); what the paths that encode a version once anyway measure it by.
size_t version_text_in_write_event(size_t body_bytes, size_t key_text);
size_t version_text_in_snapshot_item(size_t item_bytes, size_t key_text);
// The texts anti-entropy frames are filled by, as messages write them: a JSON string (an id), a
// [key, [ids]] pair, a [key, clock] pair, a tombstone and a [key, after, upto] window.
size_t string_text_bytes(std::string_view text);
size_t key_ids_text_bytes(const KeyIds& item);
size_t key_clock_text_bytes(const KeyClock& item);
size_t tombstone_text_bytes(const Tombstone& tombstone);
size_t key_window_text_bytes(const KeyWindow& window);
// A deep copy; versions' JSON values stay shared. Unused: a message for several peers is encoded
// once and the frame body shared.
inline Message clone_message(const Message& m) { return m; }

}  // namespace vessik::net
