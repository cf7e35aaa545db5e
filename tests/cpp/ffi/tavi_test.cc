// The C interface driven as a C caller drives it: only the header's functions and handles.
#include "tavi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// The state root of a fresh agent, as the checks at the end of the tests show; batches name it as
// previous_root.
const std::string kRoot0 = "ef134f2a180ba05de91ab32d2976f51de13b68d823ea784171b1b0dafee67be4";

// The agent is created from the engine, so the engine member must come first; the destructor frees
// them in reverse order.
struct Handles {
  TaviEngine* engine = tavi_engine_new();
  TaviAgent* agent = tavi_agent_new(engine);
  ~Handles() {
    tavi_agent_free(agent);
    tavi_engine_free(engine);
  }
};

// Takes a returned string, compares it as text and releases it.
std::string take(char* s) {
  // A NULL result becomes "<null>", so a failed call shows up as a readable mismatch and never
  // reaches the std::string constructor.
  if (s == nullptr) return "<null>";
  std::string out(s);
  // Strings returned by the interface belong to the caller and must be released with
  // tavi_free_string.
  tavi_free_string(s);
  return out;
}

// One transaction per batch; data is pasted in raw, so callers can pass any JSON text, valid for
// the batch shape or not.
std::string batch_json(const std::string& root, uint64_t nonce, const std::string& data = "[1,2,3]") {
  return "{\"transactions\":[{\"nonce\":" + std::to_string(nonce) + ",\"data\":" + data + "}],\"previous_root\":\"" +
         root + "\"}";
}

// Views the string's bytes for the pointer-and-length calls; the length passed decides how much is
// read, with no terminator counted.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(TaviEngine, CountsOfANewEngineAnAgentAndAnEpoch) {
  TaviEngine* engine = tavi_engine_new();
  EXPECT_EQ(tavi_engine_distinction_count(engine), 2u);
  EXPECT_EQ(tavi_engine_relationship_count(engine), 1u);
  TaviAgent* agent = tavi_agent_new(engine);
  // Creating an agent records 1 distinction and 2 relationships in its engine (2→3 and 1→3).
  EXPECT_EQ(tavi_engine_distinction_count(engine), 3u);
  EXPECT_EQ(tavi_engine_relationship_count(engine), 3u);
  EXPECT_EQ(tavi_agent_advance_epoch(agent, engine), 0);
  // One epoch advance adds 9 distinctions and 18 relationships: 3→12 and 3→21.
  EXPECT_EQ(tavi_engine_distinction_count(engine), 12u);
  EXPECT_EQ(tavi_engine_relationship_count(engine), 21u);
  EXPECT_EQ(tavi_agent_current_epoch(agent), 1u);
  EXPECT_EQ(take(tavi_agent_state_root(agent)), kRoot0);
  tavi_agent_free(agent);
  tavi_engine_free(engine);
}

// A NULL handle makes free functions do nothing, constructors and string getters return NULL,
// counters return 0 and status calls return -1.
TEST(TaviNull, EveryFunctionToleratesNull) {
  Handles h;
  uint8_t hash[TAVI_HASH_BYTES] = {};
  const std::string json = batch_json(kRoot0, 0);

  tavi_engine_free(nullptr);
  tavi_validator_free(nullptr);
  tavi_agent_free(nullptr);
  tavi_free_string(nullptr);
  EXPECT_EQ(tavi_validator_new(nullptr), nullptr);
  EXPECT_EQ(tavi_agent_new(nullptr), nullptr);
  EXPECT_EQ(tavi_agent_get_leader(nullptr), nullptr);
  EXPECT_EQ(tavi_agent_state_root(nullptr), nullptr);

  struct Counter {
    const char* name;
    uint64_t value;
  };
  const Counter counters[] = {
      {"engine_distinction_count", tavi_engine_distinction_count(nullptr)},
      {"engine_relationship_count", tavi_engine_relationship_count(nullptr)},
      {"validator_expected_nonce", tavi_validator_expected_nonce(nullptr)},
      {"agent_current_epoch", tavi_agent_current_epoch(nullptr)},
      {"agent_expected_nonce", tavi_agent_expected_nonce(nullptr)},
      {"agent_validator_count", tavi_agent_validator_count(nullptr)},
  };
  for (const auto& c : counters) EXPECT_EQ(c.value, 0u) << c.name;

  struct Code {
    const char* name;
    int32_t code;
  };
  // Valid handles are paired with exactly one NULL argument, so each argument's check is reached
  // on its own.
  TaviAgent* a = h.agent;
  TaviEngine* e = h.engine;
  const Code codes[] = {
      {"restore_nonce", tavi_agent_restore_nonce(nullptr, 5)},
      {"advance_epoch/agent", tavi_agent_advance_epoch(nullptr, e)},
      {"advance_epoch/engine", tavi_agent_advance_epoch(a, nullptr)},
      {"check_commitment/agent", tavi_agent_check_commitment(nullptr, e, 0, 0)},
      {"check_commitment/engine", tavi_agent_check_commitment(a, nullptr, 0, 0)},
      {"join_peer/agent", tavi_agent_join_peer(nullptr, e, "p")},
      {"join_peer/engine", tavi_agent_join_peer(a, nullptr, "p")},
      {"join_peer/id", tavi_agent_join_peer(a, e, nullptr)},
      {"propose_commitment/agent", tavi_agent_propose_commitment(nullptr, e, bytes(json), json.size(), hash)},
      {"propose_commitment/engine", tavi_agent_propose_commitment(a, nullptr, bytes(json), json.size(), hash)},
      {"propose_commitment/json", tavi_agent_propose_commitment(a, e, nullptr, json.size(), hash)},
      {"propose_commitment/out", tavi_agent_propose_commitment(a, e, bytes(json), json.size(), nullptr)},
      {"finalize_batch/agent", tavi_agent_finalize_batch(nullptr, e, bytes(json), json.size(), hash)},
      {"finalize_batch/engine", tavi_agent_finalize_batch(a, nullptr, bytes(json), json.size(), hash)},
      {"finalize_batch/json", tavi_agent_finalize_batch(a, e, nullptr, json.size(), hash)},
      {"finalize_batch/hash", tavi_agent_finalize_batch(a, e, bytes(json), json.size(), nullptr)},
      {"propose_batch/agent", tavi_agent_propose_batch(nullptr, e, json.c_str())},
      {"propose_batch/engine", tavi_agent_propose_batch(a, nullptr, json.c_str())},
      {"propose_batch/json", tavi_agent_propose_batch(a, e, nullptr)},
      // The pointer checks come before any other: invalid text behind a NULL handle is still -1.
      {"join_peer/null before utf8", tavi_agent_join_peer(nullptr, e, "\xFF")},
      {"propose_batch/null before utf8", tavi_agent_propose_batch(a, nullptr, "\xFF")},
  };
  for (const auto& c : codes) EXPECT_EQ(c.code, -1) << c.name;

  // None of the refused calls touched the agent.
  EXPECT_EQ(tavi_agent_validator_count(a), 0u);
  EXPECT_EQ(tavi_agent_current_epoch(a), 0u);
  EXPECT_EQ(tavi_agent_expected_nonce(a), 0u);
  EXPECT_EQ(take(tavi_agent_state_root(a)), kRoot0);
}

TEST(TaviValidator, NewValidatorExpectsNonceZero) {
  TaviEngine* engine = tavi_engine_new();
  TaviValidator* v = tavi_validator_new(engine);
  // A validator, like an agent, records one distinction when it is created.
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(tavi_validator_expected_nonce(v), 0u);
  EXPECT_EQ(tavi_engine_distinction_count(engine), 3u);
  tavi_validator_free(v);
  tavi_engine_free(engine);
}

TEST(TaviAgent, PeersAndLeaders) {
  Handles h;
  EXPECT_EQ(tavi_agent_get_leader(h.agent), nullptr);
  EXPECT_EQ(tavi_agent_join_peer(h.agent, h.engine, "A"), 0);
  EXPECT_EQ(take(tavi_agent_get_leader(h.agent)), "A");
  // A repeated join still returns 0, but the validator count stays at 1.
  EXPECT_EQ(tavi_agent_join_peer(h.agent, h.engine, "A"), 0);
  EXPECT_EQ(tavi_agent_validator_count(h.agent), 1u);

  // The peer id is folded before the duplicate check: a repeated join still records in the
  // engine it is given, though the agent does not change.
  TaviEngine* other = tavi_engine_new();
  EXPECT_EQ(tavi_agent_join_peer(h.agent, other, "A"), 0);
  EXPECT_EQ(tavi_engine_distinction_count(other), 3u);
  EXPECT_EQ(tavi_engine_relationship_count(other), 3u);
  EXPECT_EQ(tavi_agent_validator_count(h.agent), 1u);
  tavi_engine_free(other);

  EXPECT_EQ(tavi_agent_join_peer(h.agent, h.engine, "B"), 0);
  EXPECT_EQ(tavi_agent_join_peer(h.agent, h.engine, "C"), 0);
  // With peers A, B and C, the leaders over four epochs run A, B, B, A: leader choice does not
  // follow join order round-robin.
  const char* leaders[] = {"A", "B", "B", "A"};
  for (const char* expected : leaders) {
    EXPECT_EQ(take(tavi_agent_get_leader(h.agent)), expected);
    tavi_agent_advance_epoch(h.agent, h.engine);
  }
  // The empty string is an accepted peer id, bringing the count to 4.
  EXPECT_EQ(tavi_agent_join_peer(h.agent, h.engine, ""), 0);
  EXPECT_EQ(tavi_agent_validator_count(h.agent), 4u);
  // Joins and epochs move the event state, never the validator root.
  EXPECT_EQ(take(tavi_agent_state_root(h.agent)), kRoot0);
}

TEST(TaviAgent, PeerIdsMustBeStrictUtf8) {
  struct Case {
    const char* id;
    int32_t code;
  };
  // -4 marks invalid UTF-8; the failing cases cover bad lead bytes, overlong forms, surrogates,
  // values above U+10FFFF and truncation, and the passing ones sit on the edges of those ranges.
  const Case cases[] = {
      {"\xFF", -4},              // not a lead byte
      {"a\x80", -4},             // lone continuation
      {"\xC0\x80", -4},          // overlong NUL
      {"\xC1\xBF", -4},          // overlong ASCII
      {"\xE0\x80\xAF", -4},      // overlong three-byte
      {"\xF0\x80\x80\xAF", -4},  // overlong four-byte
      {"\xED\xA0\x80", -4},      // surrogate U+D800
      {"\xED\xBF\xBF", -4},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", -4},  // above U+10FFFF
      {"\xE2\x82", -4},          // truncated
      {"\xC3\xA9", 0},           // U+00E9
      {"\xED\x9F\xBF", 0},       // U+D7FF, just below the surrogates
      {"\xF0\x9F\x98\x80", 0},   // U+1F600
      {"\xF4\x8F\xBF\xBF", 0},   // U+10FFFF
  };
  uint64_t joined = 0;
  for (const auto& c : cases) {
    // Fresh handles per case, so a refused join cannot affect the next case's count.
    Handles h;
    EXPECT_EQ(tavi_agent_join_peer(h.agent, h.engine, c.id), c.code) << c.id;
    if (c.code == 0) ++joined;
    EXPECT_EQ(tavi_agent_validator_count(h.agent), c.code == 0 ? 1u : 0u);
  }
  EXPECT_EQ(joined, 4u);
}

TEST(TaviAgent, ProposeBatchFinalizesAndRefusesAReplay) {
  Handles h;
  const std::string json = batch_json(kRoot0, 0, "[]");
  // propose_batch proposes and finalizes in one call: the expected nonce moves 0→1 and the root
  // changes.
  EXPECT_EQ(tavi_agent_propose_batch(h.agent, h.engine, json.c_str()), 0);
  EXPECT_EQ(tavi_agent_expected_nonce(h.agent), 1u);
  EXPECT_EQ(take(tavi_agent_state_root(h.agent)), "6bab8d5b7c6f7ed1acd59161a1c7e7aab56f54e3abb072b30dbd5587afefd01e");
  // -3 is a refused batch: nonce 0 is no longer expected, and the nonce stays at 1.
  EXPECT_EQ(tavi_agent_propose_batch(h.agent, h.engine, json.c_str()), -3);
  EXPECT_EQ(tavi_agent_expected_nonce(h.agent), 1u);

  // The replay stays pending: with the nonce restored its commitment matches again, and only
  // the validator's root check refuses it.
  uint8_t hash[TAVI_HASH_BYTES];
  // Setting the expected nonce back to 0 lets the same batch pass the nonce side again.
  EXPECT_EQ(tavi_agent_restore_nonce(h.agent, 0), 0);
  EXPECT_EQ(tavi_agent_propose_commitment(h.agent, h.engine, bytes(json), json.size(), hash), 0);
  EXPECT_EQ(tavi_agent_finalize_batch(h.agent, h.engine, bytes(json), json.size(), hash), -3);

  struct Case {
    const char* json;
    int32_t code;
  };
  const Case cases[] = {
      {"not json", -2},
      {"", -2},
      {"{\"transactions\":[],\"previous_root\":\"\xFF\"}", -4},
      {"{\"transactions\":[{\"nonce\":0,\"data\":\"AQID\"}],\"previous_root\":\"x\"}", -2},
  };
  for (const auto& c : cases) EXPECT_EQ(tavi_agent_propose_batch(h.agent, h.engine, c.json), c.code) << c.json;
}

TEST(TaviAgent, CommitmentsByPointerAndLength) {
  Handles h;
  uint8_t hash[TAVI_HASH_BYTES] = {};
  const std::string json = batch_json(kRoot0, 0);

  // Exactly the given bytes are read: a counted NUL is trailing garbage, no bytes is no batch.
  EXPECT_EQ(tavi_agent_propose_commitment(h.agent, h.engine, bytes(json), json.size() + 1, hash), -2);
  EXPECT_EQ(tavi_agent_propose_commitment(h.agent, h.engine, bytes(json), 0, hash), -2);
  EXPECT_EQ(tavi_agent_propose_commitment(h.agent, h.engine, bytes(json), json.size() - 1, hash), -2);
  const std::string bad_name = "{\"transactions\":[],\"previous_root\":\"x\",\"\xFF\":1}";
  // Invalid UTF-8 in a member name gives -2, unlike the -4 for the same byte in a string value at
  // the earlier case.
  EXPECT_EQ(tavi_agent_propose_commitment(h.agent, h.engine, bytes(bad_name), bad_name.size(), hash), -2);

  // check_commitment returns 1 when the nonce and epoch given match the agent's current ones: here
  // 0 and 0.
  EXPECT_EQ(tavi_agent_check_commitment(h.agent, h.engine, 0, 0), 1);
  EXPECT_EQ(tavi_agent_propose_commitment(h.agent, h.engine, bytes(json), json.size(), hash), 0);
  const uint8_t expected[4] = {0x4e, 0x1f, 0xf3, 0x0a};  // 4e1ff30a...: nonce 0, epoch 0
  EXPECT_EQ(std::memcmp(hash, expected, 4), 0);

  uint8_t never[TAVI_HASH_BYTES] = {};
  // A hash that was never proposed is refused, and nothing changes.
  EXPECT_EQ(tavi_agent_finalize_batch(h.agent, h.engine, bytes(json), json.size(), never), -3);

  // Kept until the end of the test to show that an earlier returned string does not change.
  char* root_before = tavi_agent_state_root(h.agent);
  EXPECT_EQ(tavi_agent_finalize_batch(h.agent, h.engine, bytes(json), json.size(), hash), 0);
  EXPECT_EQ(take(tavi_agent_state_root(h.agent)), "7d8c7e254ecf3c3b52e329495bed12f81ede8ef9b7ada4f9e5311e02dd8d58ca");
  EXPECT_EQ(take(root_before), kRoot0);  // a returned string is a copy, untouched by later calls
  // The same batch again is refused: the expected nonce has moved to 1.
  EXPECT_EQ(tavi_agent_finalize_batch(h.agent, h.engine, bytes(json), json.size(), hash), -3);

  EXPECT_EQ(tavi_agent_check_commitment(h.agent, h.engine, 1, 0), 1);
  EXPECT_EQ(tavi_agent_advance_epoch(h.agent, h.engine), 0);
  // After the advance, epoch 0 no longer matches; only epoch 1 does.
  EXPECT_EQ(tavi_agent_check_commitment(h.agent, h.engine, 1, 0), 0);
  EXPECT_EQ(tavi_agent_check_commitment(h.agent, h.engine, 1, 1), 1);

  const std::string empty = "{\"transactions\":[],\"previous_root\":\"x\"}";
  EXPECT_EQ(tavi_agent_propose_commitment(h.agent, h.engine, bytes(empty), empty.size(), hash), 0);
  // Proposing the commitment succeeded, yet finalizing this batch is refused with -3.
  EXPECT_EQ(tavi_agent_finalize_batch(h.agent, h.engine, bytes(empty), empty.size(), hash), -3);
}

TEST(TaviAgent, RestoredNonceDecidesWhatIsAcceptedNext) {
  Handles h;
  EXPECT_EQ(tavi_agent_restore_nonce(h.agent, 41), 0);
  EXPECT_EQ(tavi_agent_expected_nonce(h.agent), 41u);
  // After restoring to 41, nonce 0 is refused, and nonce 41 is accepted and moves the expected
  // nonce to 42.
  EXPECT_EQ(tavi_agent_propose_batch(h.agent, h.engine, batch_json(kRoot0, 0).c_str()), -3);
  EXPECT_EQ(tavi_agent_propose_batch(h.agent, h.engine, batch_json(kRoot0, 41).c_str()), 0);
  EXPECT_EQ(tavi_agent_expected_nonce(h.agent), 42u);
}

TEST(TaviAgent, FinalizesOnlyTheBatchThatWasProposed) {
  Handles h;
  // Same commitment hash (transaction boundaries are not hashed), both valid for nonce 0.
  const std::string proposed = batch_json(kRoot0, 0, "[1,0,0,0,0,0,0,0]");
  // The same transaction in an array form rather than the object form; the probe below confirms it
  // parses and gets the same commitment hash.
  const std::string other = "[[[0,[]],[1,[]]],\"" + kRoot0 + "\"]";
  uint8_t hash[TAVI_HASH_BYTES];
  uint8_t other_hash[TAVI_HASH_BYTES];
  ASSERT_EQ(tavi_agent_propose_commitment(h.agent, h.engine, bytes(proposed), proposed.size(), hash), 0);

  // A separate agent, so hashing the other batch leaves no pending commitment on h.agent.
  Handles probe;
  ASSERT_EQ(tavi_agent_propose_commitment(probe.agent, probe.engine, bytes(other), other.size(), other_hash), 0);
  ASSERT_EQ(std::memcmp(hash, other_hash, TAVI_HASH_BYTES), 0);

  // A matching hash is not enough: finalizing the other batch is refused and the nonce stays at 0,
  // while the proposed batch then goes through.
  EXPECT_EQ(tavi_agent_finalize_batch(h.agent, h.engine, bytes(other), other.size(), hash), -3);
  EXPECT_EQ(tavi_agent_expected_nonce(h.agent), 0u);
  EXPECT_EQ(tavi_agent_finalize_batch(h.agent, h.engine, bytes(proposed), proposed.size(), hash), 0);
  EXPECT_EQ(tavi_agent_expected_nonce(h.agent), 1u);
}

}  // namespace
