/*
 * Checks the JSON wire form of cluster messages. Tests build Message values, encode them with
 * encode_message and read them back with decode_message, comparing texts, variant indices and
 * fields. Fixed strings pin exact forms, including optional members that are left out of the text
 * until set. Lenient and refused inputs pin what the decoder accepts and the wording of its
 * errors. The size helpers (the *_text_bytes functions, the version_text_in_* readers and
 * lone_version_bytes) are checked against the lengths of real encodings.
 */
#include "network/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "quorl/src/primitives/canonical_json.h"
#include "types/clock_bound.h"

namespace vessik::net {
namespace {

// A fixed lowercase id, so fixed-form texts can be spelled out in full; the lenient test also
// uppercases it.
const char* kId = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// Parsing kId on each call gives every message in a test the same id.
NodeId id() { return *NodeId::parse(kId); }

// Timestamp, write id, distinction id and the one-entry clock are constant, so two versions built
// here differ only in value and previous id.
VersionedValue version(Json value, std::optional<std::string> previous = std::nullopt) {
  return VersionedValue{std::make_shared<const Json>(std::move(value)),
                        Timestamp{1'700'000'000, 5'000'000},
                        "w1",
                        "d1",
                        std::move(previous),
                        VectorClock{{{"n", 3}}}};
}

// Unwraps the encoding, for messages that are expected to encode.
std::string encoded(const Message& m) { return encode_message(m).value(); }

// Returns "decoded" on success so a case can assert that decoding failed. Otherwise it checks that
// the error kind is a serialization failure before returning the display text for matching.
std::string decode_error(std::string_view body) {
  auto decoded = decode_message(body);
  if (decoded) return "decoded";
  EXPECT_EQ(decoded.error().kind(), DatabaseError::Kind::kSerializationFailed);
  return decoded.error().display();
}

TEST(Message, EveryVariantEncodesCompactAndReadsBackEqual) {
  const auto addr = *parse_socket_addr("127.0.0.1:9000");
  const PeerInfo peer{id(), *parse_socket_addr("[::1]:7878"), Timestamp{1, 0}, Timestamp{2, 500}, PeerStatus::kHealthy};
  // Keys map to both a version id and nullopt, and one tombstone clock is empty, so null and empty
  // map values must survive the round trip.
  SyncRequest sync{id(), {}, {}};
  sync.keys[{"ns", "a"}] = "w1";
  sync.keys[{"ns", "b"}] = std::nullopt;
  sync.tombstones[{"ns", "c"}] = VectorClock{{{"x", 1}}};
  sync.tombstones[{"other", "c"}] = VectorClock{};
  // Covers each variant, with empty, set and unset forms of the optional members of JoinAck,
  // SyncKeys and SyncDelta.
  const std::vector<Message> messages = {
      Join{id(), addr},
      JoinAck{id(), {peer, peer}},
      JoinAck{id(), {}},
      Announce{id(), addr, {peer}},
      Ping{id()},
      Pong{id()},
      SnapshotRequest{id()},
      SnapshotResponse{id(),
                       {{{"ns", "b"}, version(Json(2))}, {{"ns", "a"}, version(Json(1), "w0")}},
                       {{{"ns", "a"}, {version(Json(0)), version(Json(1), "w0")}}}},
      WriteEvent{id(), {"ns", "k"}, version(Json::object({{"x", {1, 2.5, nullptr}}}))},
      WriteAck{id(), {"ns", "k"}, "w1"},
      sync,
      SyncRequest{id(), {}, {}},
      SyncResponse{id(),
                   {{{"ns", "a"}, {version(Json("v"))}}},
                   {Tombstone{{"ns", "t"}, Timestamp{3, 0}, VectorClock{{{"a", 1}}}, "peer"}}},
      ErrorMessage{"quote \" backslash \\ line\nbreak"},
      SyncDigests{id(), {{0, 8, 3, 1, UINT64_MAX}, {UINT64_MAX, 64, 0, 0, 0}}},
      SyncKeys{id(),
               {{7, 12, 0, 0, 0}},
               {{{"ns", "a"}, {"w1", "w2"}}, {{"ns", "b"}, {}}},
               {{{"ns", "c"}, VectorClock{{{"x", 1}}}}},
               std::nullopt},
      SyncKeys{id(), {}, {}, {}, FullKey{"ns", "from"}},
      SyncDelta{id(),
                {{{"ns", "a"}, {version(Json("v")), version(Json(1), "w0")}}},
                {Tombstone{{"ns", "t"}, Timestamp{3, 0}, VectorClock{{{"a", 1}}}, "peer"}},
                {{{"ns", "b"}, {"w9"}}},
                FullKey{"ns", "next"}},
      SyncDelta{id(), {}, {}, {}, std::nullopt},
      SyncDelta{id(), {}, {}, {}, std::nullopt, 3, "stamped\"ahead\""},
      SyncDelta{id(), {}, {}, {}, std::nullopt, 3, "full", 4},
  };
  for (const auto& m : messages) {
    const std::string text = encoded(m);
    // The error text holds spaces, which the encoding keeps inside the string, so this message is
    // exempt from the compactness check.
    if (!std::holds_alternative<ErrorMessage>(m)) {
      EXPECT_EQ(text.find_first_of(" \t\n\r"), std::string::npos) << text;
    }
    auto back = decode_message(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().display();
    EXPECT_EQ(back->index(), m.index());
    // SyncRequest is left out of the re-encode comparison; its maps are compared field by field
    // after the loop.
    if (!std::holds_alternative<SyncRequest>(m)) {
      // Re-encoding what was read must give the same text, so decoding keeps everything the
      // encoder writes.
      EXPECT_EQ(encoded(*back), text);
    }
  }
  // The maps reach the other side whole.
  auto back = decode_message(encoded(sync));
  const auto& got = std::get<SyncRequest>(*back);
  EXPECT_EQ(got.keys, sync.keys);
  EXPECT_EQ(got.tombstones, sync.tombstones);
}

// Exact texts: members named in objects, an empty peers list written as [], and an IPv6 address
// kept in brackets.
TEST(Message, FixedForms) {
  EXPECT_EQ(encoded(Ping{id()}), std::string(R"({"Ping":{"node_id":")") + kId + "\"}}");
  EXPECT_EQ(encoded(JoinAck{id(), {}}), std::string(R"({"JoinAck":{"node_id":")") + kId + R"(","peers":[]}})");
  EXPECT_NE(encoded(Join{id(), *parse_socket_addr("[::1]:80")}).find(R"("address":"[::1]:80")"), std::string::npos);
}

TEST(Message, SnapshotFramesMarkTheirExtensionsOnlyWhenSet) {
  // Unset, the forms are those of peers that predate the extensions, both ways.
  EXPECT_EQ(encoded(SnapshotRequest{id()}), std::string(R"({"SnapshotRequest":{"node_id":")") + kId + "\"}}");
  // In the array form, fields are given by position; one element is enough, and stream reads as
  // false.
  auto array_form = decode_message(std::string(R"({"SnapshotRequest":[")") + kId + "\"]}");
  ASSERT_TRUE(array_form.ok()) << array_form.error().display();
  EXPECT_FALSE(std::get<SnapshotRequest>(*array_form).stream);
  // Column 21 is the closing bracket of the empty array, where the missing element is noticed.
  EXPECT_EQ(decode_message(R"({"SnapshotRequest":[]})").error().display(),
            "Serialization error: invalid length 0, expected struct variant Message::SnapshotRequest with 1 element "
            "at line 1 column 21");

  auto stream = decode_message(encoded(SnapshotRequest{id(), true}));
  ASSERT_TRUE(stream.ok());
  EXPECT_TRUE(std::get<SnapshotRequest>(*stream).stream);

  // A frame assembled from pieces is the frame the encoder writes.
  const KeyedVersion current{{"ns", "a"}, version(Json(1), "w1")};
  const KeyedVersions older{{"ns", "a"}, {version(Json(0))}};
  // For both values of more, the body assembled by encode_snapshot_body from encoded items must
  // equal the whole message's encoding byte for byte and decode back with the same more.
  for (bool more : {false, true}) {
    SnapshotResponse whole{id(), {current}, {older}, more};
    const std::string pieces =
        encode_snapshot_body(id(), encode_snapshot_item(current), encode_snapshot_item(older), more);
    EXPECT_EQ(pieces, encoded(whole));
    auto back = decode_message(pieces);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(std::get<SnapshotResponse>(*back).more, more);
  }
}

TEST(Message, ARefusalCountTravelsOnlyWhenSetAndOlderPeersReadIt) {
  const std::string empty =
      std::string(R"({"SyncDelta":{"node_id":")") + kId + R"(","updates":[],"tombstones":[],"wanted":[]}})";
  // With refused 0 and an empty refusal, neither member is written, so the text matches the old
  // form exactly.
  EXPECT_EQ(encoded(SyncDelta{id(), {}, {}, {}, std::nullopt}), empty) << "the form of peers that predate it";
  auto older = decode_message(empty);
  ASSERT_TRUE(older.ok()) << older.error().display();
  // When refused is absent from the text, it reads as 0.
  EXPECT_EQ(std::get<SyncDelta>(*older).refused, 0u);

  const std::string refusing = encoded(SyncDelta{id(), {}, {}, {}, std::nullopt, 2, "too far ahead"});
  EXPECT_NE(refusing.find(R"("refused":2,"refusal":"too far ahead")"), std::string::npos) << refusing;
  auto back = decode_message(refusing);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(std::get<SyncDelta>(*back).refused, 2u);
  EXPECT_EQ(std::get<SyncDelta>(*back).refusal, "too far ahead");

  // The count of versions new to the peer: absent from an older peer's answer, and a member an
  // older reader skips.
  EXPECT_FALSE(std::get<SyncDelta>(*older).taken);
  const std::string taking = encoded(SyncDelta{id(), {}, {}, {}, std::nullopt, 0, "", 0});
  // taken is optional, so presence decides: 0 is still written. The expected text is the empty
  // form with its last two braces replaced by the member and the braces.
  EXPECT_EQ(taking, empty.substr(0, empty.size() - 2) + R"(,"taken":0}})");
  auto counted = decode_message(taking);
  ASSERT_TRUE(counted.ok()) << counted.error().display();
  EXPECT_EQ(std::get<SyncDelta>(*counted).taken, std::optional<uint64_t>(0));
  auto both = decode_message(encoded(SyncDelta{id(), {}, {}, {}, std::nullopt, 1, "full", 5}));
  ASSERT_TRUE(both.ok()) << both.error().display();
  EXPECT_EQ(std::get<SyncDelta>(*both).refused, 1u);
  EXPECT_EQ(std::get<SyncDelta>(*both).taken, std::optional<uint64_t>(5));
  // An unknown member is skipped, which is what lets an older reader take a frame that carries
  // taken.
  const std::string unknown = empty.substr(0, empty.size() - 2) + R"(,"later":7}})";
  EXPECT_TRUE(decode_message(unknown).ok());
}

// Windows and where a reply settled one travel only when set: an older peer reads the request
// (skipping the member it does not know) and its replies read as settling nothing; the measures a
// frame is filled by are the texts written, whatever the ids or clock names hold.
TEST(Message, WindowsTravelOnlyWhenSetAndTheirTextsAreMeasuredAsWritten) {
  SyncKeys plain{id(), {}, {{{"ns", "a"}, {"w1"}}}, {}, FullKey{"ns", "a"}};
  const std::string before = encoded(plain);
  EXPECT_EQ(before.find("windows"), std::string::npos) << before;
  SyncKeys windowed = plain;
  // Missing window bounds are written as null inside each three-element array.
  windowed.windows = std::vector<KeyWindow>{{{"ns", "a"}, std::nullopt, "w5"}, {{"ns", "b"}, "w5", std::nullopt}};
  const std::string text = encoded(windowed);
  EXPECT_NE(
      text.find(R"("windows":[[{"namespace":"ns","key":"a"},null,"w5"],[{"namespace":"ns","key":"b"},"w5",null]])"),
      std::string::npos)
      << text;
  auto back = decode_message(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  const auto& got = std::get<SyncKeys>(*back);
  ASSERT_TRUE(got.windows.has_value());
  EXPECT_EQ(got.windows->size(), 2u);
  EXPECT_EQ(got.windows->at(0).upto, "w5");
  EXPECT_FALSE(got.windows->at(1).upto.has_value());
  EXPECT_FALSE(std::get<SyncKeys>(*decode_message(before)).windows.has_value());

  const KeyWindow w{{"ns", "a"}, "w2", "w4"};
  // w2 and w5 are outside and w3 and w4 inside: covers excludes the second member and includes
  // upto.
  EXPECT_FALSE(w.covers("w2"));
  EXPECT_TRUE(w.covers("w3"));
  EXPECT_TRUE(w.covers("w4"));
  EXPECT_FALSE(w.covers("w5"));

  SyncDelta stopped{id(), {}, {}, {}, FullKey{"ns", "a"}};
  EXPECT_EQ(encoded(stopped).find("settled"), std::string::npos);
  stopped.settled = "w3";
  auto settled = decode_message(encoded(stopped));
  ASSERT_TRUE(settled.ok()) << settled.error().display();
  EXPECT_EQ(std::get<SyncDelta>(*settled).settled, "w3");

  // Measures: ids that need escapes, and clocks with long names.
  const std::string odd_id = std::string("w\x01\"\\") + std::string(300, '\x02');
  const KeyIds ids{{"ns", "k\n"}, {odd_id, "plain"}};
  const KeyClock clock{{"ns", "k"}, VectorClock{{{std::string(5000, 'n'), 1}, {"\x03" + std::string(700, 'm'), 2}}}};
  const Tombstone tombstone{{"ns", "k"}, Timestamp{3, 0}, clock.second, std::string(900, 'd')};
  // Measures an item by how much an empty SyncKeys encoding grows when the item is its only entry,
  // so the figure includes the text around a lone element.
  auto text_of = [](const auto& item) {
    SyncKeys m{id(), {}, {}, {}, std::nullopt};
    const size_t empty = encoded(m).size();
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, KeyIds>)
      m.keys = {item};
    else
      m.tombstones = {item};
    return encoded(m).size() - empty;
  };
  EXPECT_EQ(key_ids_text_bytes(ids), text_of(ids));
  EXPECT_EQ(key_clock_text_bytes(clock), text_of(clock));
  // The difference between the two encodings is the escaped content alone; the 2 adds back the
  // quotes, which string_text_bytes counts.
  EXPECT_EQ(string_text_bytes(odd_id), encoded(ErrorMessage{odd_id}).size() - encoded(ErrorMessage{""}).size() + 2);
  const size_t no_tombstone = encoded(SyncResponse{id(), {}, {}}).size();
  // The same growth rule applied to a lone tombstone in a SyncResponse, with its 900-character
  // name.
  EXPECT_EQ(tombstone_text_bytes(tombstone), encoded(SyncResponse{id(), {}, {tombstone}}).size() - no_tombstone);
}

TEST(Message, LenientReadsAccepted) {
  const std::string id_text = std::string("\"") + kId + "\"";
  std::string upper = kId;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string peer_base =
      R"({"node_id":)" + id_text +
      R"(,"address":"1.2.3.4:5","first_seen":"2024-01-01T00:00:00Z","last_seen":"2024-01-01T00:00:00Z","status":)";
  // Covers surrounding whitespace, an unknown member with nested content, the array form of Join,
  // an uppercase id, status written both as a string and as a one-member object, and a WriteEvent
  // with a full version object.
  const std::vector<std::string> bodies = {
      R"({"Ping":{"node_id":)" + id_text + "}} \n\t\r",
      R"( {"Ping":{"extra":[1,{"a":null}],"node_id":)" + id_text + "}}",
      R"({"Join":[)" + id_text + R"(,"127.0.0.1:1"]})",
      R"({"Ping":{"node_id":")" + upper + "\"}}",
      R"({"JoinAck":{"node_id":)" + id_text + R"(,"peers":[)" + peer_base + R"("Healthy"},)" + peer_base +
          R"({"Healthy":null}}]}})",
      R"({"WriteEvent":{"node_id":)" + id_text +
          R"(,"key":{"namespace":"n","key":"k"},"value":{"value":1,"timestamp":"2024-01-01T00:00:00Z","write_id":"w","distinction_id":"d","vector_clock":{"clocks":{}}}}})",
  };
  for (const auto& body : bodies) {
    auto decoded = decode_message(body);
    EXPECT_TRUE(decoded.ok()) << body << ": " << (decoded ? "" : decoded.error().display());
  }
  auto upper_ping = decode_message(bodies[3]);
  // The uppercase id reads back as the lowercase text of kId.
  EXPECT_EQ(std::get<Ping>(*upper_ping).node_id.text(), kId);
  auto peers = std::get<JoinAck>(*decode_message(bodies[4])).peers;
  ASSERT_EQ(peers.size(), 2u);
  // The object form {"Healthy":null} reads as the same status as the plain string.
  EXPECT_EQ(peers[1].status, PeerStatus::kHealthy);
}

TEST(Message, RefusalsNameTheFault) {
  const std::string id_text = std::string("\"") + kId + "\"";
  struct Case {
    std::string body;
    std::string fragment;
  };
  // Each body has one fault, paired with a fragment the error must contain. An empty fragment
  // matches any text, so the two-variant object is only checked for being refused.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {R"("Ping")", "invalid type: unit variant, expected struct variant Message::Ping"},
      {R"({"Ping":{"node_id":)" + id_text + "}}x", "trailing characters"},
      {R"({"Ping":{"node_id":)" + id_text + "}}{}", "trailing characters"},
      {R"({"Ping":{"node_id":)" + id_text + R"(},"Pong":{}})", ""},
      {R"({"ping":{}})",
       "unknown variant `ping`, expected one of `Join`, `JoinAck`, `Announce`, `Ping`, `Pong`, "
       "`SnapshotRequest`, `SnapshotResponse`, `WriteEvent`, `WriteAck`, `SyncRequest`, "
       "`SyncResponse`, `Error`, `SyncDigests`, `SyncKeys`, `SyncDelta`"},
      {R"({"Join":[)" + id_text + "]}", "invalid length 1, expected struct variant Message::Join with 2 elements"},
      {R"({"Join":[)" + id_text + R"(,"1.2.3.4:5",3]})", "trailing characters"},
      {R"({"Ping":{"node_id":)" + id_text + ",\"node_id\":" + id_text + "}}", "duplicate field `node_id`"},
      {R"({"WriteAck":{"node_id":)" + id_text + R"(,"key":{"namespace":"n","key":"k"}}})",
       "missing field `version_id`"},
      {R"({"Ping":{"node_id":"nope"}})", "UUID parsing failed: "},
      {R"({"Join":{"node_id":)" + id_text + R"(,"address":"localhost:1"}})", "invalid socket address syntax"},
      {R"({"Ping":3})", "struct variant Message::Ping"},
      {R"({"SyncDigests":{"node_id":)" + id_text + R"(,"ranges":[[0,65,0,0,0]]}})", "range of more than 64 bits"},
      {R"({"SyncDigests":{"node_id":)" + id_text + R"(,"ranges":[[0,8,0,0]]}})", "a tuple of size 5"},
      {R"({"Announce":{"node_id":)" + id_text + R"(,"address":"1.2.3.4:5","peers":[{"node_id":)" + id_text +
           R"(,"address":"1.2.3.4:5","first_seen":"2024-01-01T00:00:00Z","last_seen":"2024-01-01T00:00:00Z","status":"healthy"}]}})",
       "unknown variant `healthy`, expected one of `Unknown`, `Healthy`, `Syncing`, `Unreachable`"},
      {R"({"WriteEvent":{"node_id":)" + id_text + R"(,"key":{"namespace":"n","key":"k"},"value":{"value":)" +
           std::string(200, '[') + std::string(200, ']') +
           R"(,"timestamp":"2024-01-01T00:00:00Z","write_id":"w","distinction_id":"d","vector_clock":{"clocks":{}}}}})",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    const std::string error = decode_error(c.body);
    EXPECT_NE(error, "decoded") << c.body;
    // Every refusal is reported as a serialization error, whatever the fault.
    EXPECT_EQ(error.rfind("Serialization error: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << c.body << " -> " << error;
  }
}

// A peer's clock may name at most kMaxClockEntries nodes, wherever it travels; past that the frame
// is refused as such (the server warns about exactly this refusal).
TEST(Message, ClocksPastTheBoundAreRefused) {
  // Builds a version whose clock names exactly n nodes, with counters from 1 to n.
  auto with_entries = [](size_t n) {
    VersionedValue v = version(Json(1));
    v.vector_clock.clocks.clear();
    for (size_t i = 0; i < n; ++i) v.vector_clock.clocks["node-" + std::to_string(i)] = i + 1;
    return v;
  };
  const FullKey key{"n", "k"};
  // At the bound every message decodes. One past it, each of the three places a clock travels must
  // be refused as a clock-limit error: a write event, a sync update and a tombstone.
  for (size_t n : {kMaxClockEntries, kMaxClockEntries + 1}) {
    const Message messages[] = {WriteEvent{id(), key, with_entries(n)},
                                SyncResponse{id(), {{key, {with_entries(n)}}}, {}},
                                SyncResponse{id(), {}, {Tombstone{key, {}, with_entries(n).vector_clock, "x"}}}};
    for (const Message& m : messages) {
      auto decoded = decode_message(encoded(m));
      if (n <= kMaxClockEntries) {
        ASSERT_TRUE(decoded.ok()) << decoded.error().display();
        continue;
      }
      ASSERT_FALSE(decoded.ok());
      EXPECT_TRUE(is_clock_limit_error(decoded.error())) << decoded.error().display();
    }
  }
  // A refusal for another reason, here a Ping without node_id, is not taken for a clock-limit
  // error.
  EXPECT_FALSE(is_clock_limit_error(decode_message(R"({"Ping":{}})").error()));
}

// The figure a version travels by is the largest body that carries it alone, measured for keys and
// versions whose texts grow unlike their raw sizes (escapes, long clock names, no value); the
// sizes read back from a WriteEvent body and a snapshot item are those of the records in them.
TEST(Message, AVersionsFigureIsTheLargestBodyThatCarriesItAlone) {
  VersionedValue long_names = version(Json("v"), "w0");
  // Three clock names of 300 characters each make the clock text large beside the value.
  for (int i = 0; i < 3; ++i) long_names.vector_clock.clocks[std::string(300, static_cast<char>('a' + i))] = 7;
  VersionedValue no_value = version(Json(1));
  // Without a value, the version's value is measured below as 4 bytes, the length of null.
  no_value.value = nullptr;
  struct Case {
    const char* name;
    FullKey key;
    VersionedValue v;
  };
  const Case cases[] = {
      {"plain", {"ns", "k"}, version(Json(std::string(1000, 'x')))},
      {"escaped key and value", {"n\x01\"", std::string(40, '\n')}, version(Json("\x02\\\""), "p")},
      {"long clock names", {"ns", "k"}, long_names},
      {"no value", {"", ""}, no_value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t key_text = key_text_bytes(c.key);
    // The version's own text is recovered from a WriteEvent body given the key's text length, and
    // a snapshot item must yield the same figure.
    const size_t version_text = version_text_in_write_event(encoded(WriteEvent{id(), c.key, c.v}).size(), key_text);
    EXPECT_EQ(version_text,
              version_text_in_snapshot_item(encode_snapshot_item(KeyedVersion{c.key, c.v}).size(), key_text));
    std::string canonical;
    if (c.v.value) quorl::write_canonical_json(*c.v.value, canonical);
    // version_text_bytes takes the value's canonical JSON length, or 4 when there is no value, and
    // must agree with the measured text.
    EXPECT_EQ(version_text, version_text_bytes(c.v, c.v.value ? canonical.size() : 4));

    // The same key and version alone in four kinds of body; lone_version_bytes must equal the
    // largest, so each of them fits within the figure.
    const size_t bodies[] = {
        encoded(WriteEvent{id(), c.key, c.v}).size(),
        encoded(SnapshotResponse{id(), {{c.key, c.v}}, {}, true}).size(),
        encoded(SyncResponse{id(), {{c.key, {c.v}}}, {}}).size(),
        encoded(SyncDelta{id(), {{c.key, {c.v}}}, {}, {}, c.key}).size(),
    };
    EXPECT_EQ(lone_version_bytes(key_text, version_text), *std::max_element(std::begin(bodies), std::end(bodies)));
  }
}

TEST(NodeId, RandomIdsAreVersion4UuidsThatReadBack) {
  const NodeId a = NodeId::random();
  const NodeId b = NodeId::random();
  EXPECT_NE(a.text(), b.text());
  for (const NodeId& n : {a, b}) {
    const std::string text = n.text();
    ASSERT_EQ(text.size(), 36u);
    // In the 36-character text, index 14 holds the version digit and index 19 the variant
    // character, which must be one of 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;                                          // version
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;  // RFC variant
    EXPECT_EQ(NodeId::parse(text)->text(), text);
  }
}

TEST(SocketAddr, NumericFormsOnly) {
  // Accepted forms must print back exactly as given. Refused: host names, a missing, empty or
  // out-of-range port, unbracketed or bare IPv6, surrounding spaces, bracketed IPv4, a three-part
  // IPv4 and a signed port.
  for (const char* good : {"127.0.0.1:0", "0.0.0.0:7878", "[::1]:9000", "[::]:1"}) {
    auto addr = parse_socket_addr(good);
    ASSERT_TRUE(addr) << good;
    EXPECT_EQ(socket_addr_text(*addr), good);
  }
  for (const char* bad : {"localhost:1", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80", " 1.2.3.4:5",
                          "1.2.3.4:5 ", "[1.2.3.4]:5", "1.2.3:4", "[::1]", "1.2.3.4:+5"}) {
    EXPECT_FALSE(parse_socket_addr(bad)) << bad;
  }
}

}  // namespace
}  // namespace vessik::net
