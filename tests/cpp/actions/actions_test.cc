/*
 * Pins the byte encodings of actions, the distinction ids and engine counts they produce, and how
 * recording behaves in concurrent and non-recording engines. Each expected encoding is written as
 * hex, with text fields built by text_hex so their 8-byte little-endian length prefixes stay
 * readable. Other cases check that signed and unsigned JSON integers encode alike, that deeply
 * nested JSON encodes without recursion, and that an action with no encoding gives zero and leaves
 * the engine unchanged.
 */
#include "actions/actions.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vessik {
namespace {

std::string hex(const std::optional<std::string>& bytes) {
  if (!bytes) return "<none>";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : *bytes) {
    // Each byte becomes two lowercase digits, high nibble first, so the hex reads in byte order.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Little-endian u64 text length prefix followed by the text's bytes, in hex.
std::string text_hex(const std::string& t) {
  std::string len(8, '\0');
  // Worked example: for "a" the size 1 gives the bytes 01 00 00 00 00 00 00 00, so text_hex("a")
  // is "0100000000000000" followed by "61", the same bytes the "add node" case spells out by hand.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>(t.size() >> (8 * i));
  return hex(len + t);
}

TEST(Actions, Encodings) {
  Json object = Json::parse(R"({"b":1,"a":true})");
  Json bytes_json = Json::binary({1, 2});
  struct Case {
    const char* what;
    std::optional<std::string> encoded;
    std::string expected;
  };
  // The 64-bit fields appear low byte first, as in the walk case, where 5 and 10 become
  // "0500000000000000" and "0a00000000000000".
  const Case cases[] = {
      {"walk", encode_action(RandomWalkAction{random_walk_action::Walk{5, 10}}),
       "00000000"
       "0500000000000000"
       "0a00000000000000"},
      {"highly connected", encode_action(GraphQueryAction{graph_query_action::HighlyConnected{10}}),
       "02000000"
       "0a00000000000000"},
      {"add node", encode_action(CausalGraphAction{graph_action::AddNode{"a", {}}}),
       "00000000"
       "0100000000000000"
       "61"
       "0000000000000000"},
      {"add node with parents", encode_action(CausalGraphAction{graph_action::AddNode{"", {"p", "q"}}}),
       "00000000"
       "0000000000000000"
       "0200000000000000" +
           text_hex("p") + text_hex("q")},
      {"similar pairs unused", encode_action(SimilarPairsAction{}), "00000000"},
      // 0.7 as the nearest single-precision value, 0x3f333333, not the double's bits.
      {"similar pairs find", encode_action(SimilarPairsAction{similar_pairs_action::Find{3, 0.7f}}),
       "01000000"
       "0300000000000000"
       "3333333f"},
      {"hot put", encode_action(HotMemoryAction{hot_action::Put{"w", Level::k3}}),
       "00000000" + text_hex("w") + "03000000"},
      {"hot get", encode_action(HotMemoryAction{hot_action::Get{"w"}}), "03000000" + text_hex("w")},
      {"warm put", encode_action(WarmMemoryAction{warm_action::Put{"w", Timestamp{0, 500000000}}}),
       "00000000" + text_hex("w") + text_hex("1970-01-01T00:00:00.500Z")},
      {"cold rotate", encode_action(ColdMemoryAction{cold_action::RotateEpoch{Timestamp{86400, 0}}}),
       "00000000" + text_hex("1970-01-02T00:00:00Z")},
      {"cold consolidate", encode_action(ColdMemoryAction{cold_action::ConsolidateEpoch{"epoch_12"}}),
       "02000000" + text_hex("epoch_12")},
      {"deep store", encode_action(DeepMemoryAction{deep_action::StoreGenome{"g", "g"}}),
       "03000000" + text_hex("g") + text_hex("g")},
      // JSON: null adds nothing; object members in key order; numbers as 8 bytes.
      {"view null", encode_action(ViewAction{view_action::Create{Json(), "v"}}), "00000000" + text_hex("v")},
      {"view object", encode_action(ViewAction{view_action::Create{object, ""}}),
       "00000000"
       "0200000000000000" +
           text_hex("a") + "01" + text_hex("b") + "0100000000000000" + "0000000000000000"},
      {"view refresh", encode_action(ViewAction{view_action::Refresh{"v"}}), "01000000" + text_hex("v")},
      {"identity numbers",
       encode_action(IdentityAction{identity_action::Create{Json::array({-2, 1.5, "s", Json::array(), false})}}),
       "00000000"
       "0500000000000000"
       "feffffffffffffff"
       "000000000000f83f" +
           text_hex("s") +
           "0000000000000000"
           "00"},
      {"binary json has no encoding", encode_action(DeepMemoryAction{deep_action::Unused1{bytes_json}}), "<none>"},
  };
  // Streaming c.what names the failing case, since every case shares this one assertion.
  for (const auto& c : cases) EXPECT_EQ(hex(c.encoded), c.expected) << c.what;
}

TEST(Actions, SignedAndUnsignedFormsEncodeAlike) {
  Json as_signed = int64_t{7};
  Json as_unsigned = uint64_t{7};
  // The asserts prove the two values really are different nlohmann number kinds, so the equality
  // below compares two distinct forms.
  ASSERT_TRUE(as_signed.is_number_integer() && !as_signed.is_number_unsigned());
  ASSERT_TRUE(as_unsigned.is_number_unsigned());
  EXPECT_EQ(encode_action(IdentityAction{identity_action::Create{as_signed}}),
            encode_action(IdentityAction{identity_action::Create{as_unsigned}}));
}

TEST(Actions, Distinctions) {
  Engine engine;
  Distinction walk = action_distinction(engine, RandomWalkAction{random_walk_action::Walk{5, 10}});
  // The id and both counts are pinned exactly, so any change to encoding or synthesis shows up
  // here.
  EXPECT_EQ(walk.id, "d139c4a825e8696e72c66577f10256c6f9bb03a32084c2b41973873d518e9bfa");
  EXPECT_EQ(engine.distinction_count(), 18u);
  EXPECT_EQ(engine.relationship_count(), 33u);
  EXPECT_EQ(action_distinction(engine, GraphQueryAction{graph_query_action::HighlyConnected{10}}).id,
            "7751360e8ffeed9fe6ff1fb3eb39d782b9d80ca60aa4de7a5359fcf601d81b62");

  // An action with no encoding gives "0" and leaves the engine as it was.
  Engine fresh;
  EXPECT_EQ(action_distinction(fresh, DeepMemoryAction{deep_action::Unused1{Json::binary({1})}}), fresh.zero());
  EXPECT_EQ(fresh.distinction_count(), 2u);

  Distinction root = engine.one();
  HotMemoryAction get{hot_action::Get{"w"}};
  // On an engine built with the default mode, record_action returns the root synthesized with the
  // action's distinction.
  EXPECT_EQ(record_action(engine, root, get), engine.synthesize(root, action_distinction(engine, get)));
}

// Deep nesting is walked without recursion.
TEST(Actions, DeeplyNestedJson) {
  // Worked example: the identity-numbers case shows an empty array as eight zero bytes, so each of
  // the 100000 arrays adds an 8-byte count after the 4 leading bytes, giving 4 + 800000 = 800004.
  constexpr int kDepth = 100000;
  Json root = Json::array();
  Json* cur = &root;
  for (int i = 1; i < kDepth; ++i) {
    cur->push_back(Json::array());
    // cur can safely keep pointing here, because after this line only cur's own children grow,
    // never its parent's.
    cur = &cur->back();
  }
  // Moved in: nlohmann's own copy constructor recurses.
  IdentityAction action{identity_action::Create{std::move(root)}};
  auto bytes = encode_action(action);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 4u + 8u * kDepth);
}

TEST(Actions, RunningStatesKeepEveryRecording) {
  Engine engine(Engine::Mode::kRecording);
  const Distinction root = engine.one();
  CausalGraphAction a{graph_action::Ancestors{"x"}}, b{graph_action::Descendants{"y"}};
  Distinction da = action_distinction(engine, a), db = action_distinction(engine, b);
  Distinction ab = engine.synthesize(engine.synthesize(root, da), db);
  Distinction ba = engine.synthesize(engine.synthesize(root, db), da);
  // Twenty rounds give the two threads repeated chances to interleave. Each call's result depends
  // only on `root` and its own action, but the shared state may end in either order.
  for (int round = 0; round < 20; ++round) {
    RunningDistinction state(root);
    Distinction ra, rb;
    std::thread t1([&] { ra = record_graph_action(engine, root, state, a); });
    std::thread t2([&] { rb = record_graph_action(engine, root, state, b); });
    t1.join();
    t2.join();
    EXPECT_EQ(ra, engine.synthesize(root, da));
    EXPECT_EQ(rb, engine.synthesize(root, db));
    Distinction final_state = state.get();
    EXPECT_TRUE(final_state == ab || final_state == ba);
  }
  RunningDistinction identity(root);
  IdentityAction create{identity_action::Create{Json::object()}};
  // The identity form builds on the running state itself and leaves it holding the returned value.
  Distinction after = record_identity_action(engine, identity, create);
  EXPECT_EQ(after, engine.synthesize(root, action_distinction(engine, create)));
  EXPECT_EQ(identity.get(), after);
}

// A database's engine keeps nothing and nothing reads recordings back, so recording on it is
// skipped: the running state and the returned root stay as they were.
TEST(Actions, RecordingOnAnEngineThatKeepsNothingChangesNothing) {
  Engine engine(Engine::Mode::kNonRecording);
  const Distinction root = engine.one();
  RunningDistinction state(root);
  // All three recording forms return `root` unchanged, and the final check shows the running state
  // was not advanced.
  EXPECT_EQ(record_graph_action(engine, root, state, CausalGraphAction{graph_action::Ancestors{"x"}}), root);
  EXPECT_EQ(record_identity_action(engine, state, IdentityAction{identity_action::Create{Json::object()}}), root);
  EXPECT_EQ(record_action(engine, root, CausalGraphAction{graph_action::Descendants{"y"}}), root);
  EXPECT_EQ(state.get(), root);
}

}  // namespace
}  // namespace vessik
