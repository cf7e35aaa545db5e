// Batches, the validator and the agent, checked against fixed roots, states, leaders and hashes
// that were computed independently of this code.
#include <gtest/gtest.h>

#include <string>

#include "quorl/src/primitives/hex.h"
#include "quorl/src/subsystems/commitment/agent.h"
#include "quorl/src/subsystems/network/proposals.h"
#include "quorl/src/subsystems/validator/transaction_batch.h"
#include "quorl/src/subsystems/validator/validator.h"

namespace quorl {
namespace {

// Root id that a new validator and agent start from; the validator tests expect it as the previous
// root of a batch applied first.
const std::string kRoot0 = "ef134f2a180ba05de91ab32d2976f51de13b68d823ea784171b1b0dafee67be4";

// Takes the root first for readable call sites, but the batch stores transactions before the root,
// the same order as the positional JSON form below.
TransactionBatch batch(std::string root, std::vector<TransactionAction> txs) {
  return TransactionBatch{std::move(txs), std::move(root)};
}

// Hex-encodes a 32-byte digest so the hashes can be compared with fixed lowercase strings.
std::string hex(const Digest32& d) { return hex_encode(d.data(), d.size()); }

// The accepted cases cover either field order, the two-element array form, surrounding whitespace,
// ignored unknown keys with nested values, and a nonce of exactly UINT64_MAX. The refused cases
// cover missing, misspelled or duplicated keys, wrong arity or types, nonces written as -0,
// fractions or exponents or past UINT64_MAX, bytes outside 0 to 255, trailing text, a leading
// byte-order mark, bytes that are not valid UTF-8, a trailing NUL and 100000-deep nesting.
TEST(TransactionBatchReader, AcceptsAndRefuses) {
  // Quoted so it can be placed directly as a JSON string value.
  const std::string r = "\"" + kRoot0 + "\"";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"transactions\":[{\"nonce\":0,\"data\":[1,2,3]}],\"previous_root\":" + r + "}", true},
      {"[[[0,[1,2,3]]]," + r + "]", true},
      {" \t\r\n{\"previous_root\":\"x\",\"transactions\":[]} \n", true},
      {"{\"transactions\":[{\"nonce\":0,\"data\":[],\"extra\":{\"a\":[1e9,\"s\"]}}],\"previous_root\":\"x\",\"z\":"
       "null}",
       true},
      {"{\"transactions\":[{\"nonce\":18446744073709551615,\"data\":[0,255]}],\"previous_root\":\"\"}", true},
      // Refused.
      {"", false},
      {"{\"transactions\":[]}", false},
      {"{\"previous_root\":\"x\"}", false},
      {"{\"Transactions\":[],\"previous_root\":\"x\"}", false},
      {"[[],\"x\",1]", false},
      {"[[]]", false},
      {"{\"transactions\":[],\"previous_root\":1}", false},
      {"{\"transactions\":{},\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[],\"previous_root\":\"x\",\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":0,\"nonce\":0,\"data\":[]}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":-1,\"data\":[]}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":-0,\"data\":[]}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":1.5,\"data\":[]}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":1.0,\"data\":[]}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":1e2,\"data\":[]}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":18446744073709551616,\"data\":[]}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":\"0\",\"data\":[]}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":0,\"data\":\"AQID\"}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":0,\"data\":[256]}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":0,\"data\":[-1]}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":0,\"data\":[1.0]}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[{\"nonce\":0}],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[[0,[],1]],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[],\"previous_root\":\"x\"} x", false},
      {"{\"transactions\":[],\"previous_root\":\"x\"}{}", false},
      {"\xEF\xBB\xBF{\"transactions\":[],\"previous_root\":\"x\"}", false},
      {"{\"transactions\":[],\"previous_root\":\"\xFF\"}", false},
      {"{\"transactions\":[],\"previous_root\":\"x\",\"\xC0\x80\":1}", false},
      {std::string("{\"transactions\":[],\"previous_root\":\"x\"}") + std::string(1, '\0'), false},
      {"{\"transactions\":[],\"previous_root\":\"x\",\"deep\":" + std::string(100000, '[') + "}", false},
  };
  // Only success or failure is checked here; the message is cut to 120 characters so the deeply
  // nested case does not flood the output.
  for (const auto& c : cases) EXPECT_EQ(deserialize_transaction_batch(c.text).ok(), c.ok) << c.text.substr(0, 120);
}

TEST(TransactionBatchReader, BothFormsGiveTheSameBatchAndEscapesAreDecoded) {
  auto object = deserialize_transaction_batch(
      "{\"previous_root\":\"a\\u0062\\n\",\"transactions\":[{\"data\":[1,2,3],\"nonce\":7}]}");
  auto positional = deserialize_transaction_batch("[[[7,[1,2,3]]],\"ab\\n\"]");
  ASSERT_TRUE(object.ok());
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(*object, batch("ab\n", {{7, {1, 2, 3}}}));
  EXPECT_EQ(*object, *positional);
}

// An empty result skips the root id check. Every refusal must leave both the root and the expected
// nonce as they were.
TEST(Validator, AppliesBatchesAllOrNothing) {
  struct Case {
    TransactionBatch batch;
    uint64_t start_nonce;
    std::string result;  // the new root id, or the error text
    uint64_t nonce_after;
  };
  const std::string upper = "EF134F2A180BA05DE91AB32D2976F51DE13B68D823EA784171B1B0DAFEE67BE4";
  // In the third case transactions 0 and 1 are valid, but tx 2 fails and the nonce stays 0, so
  // nothing is half-applied. The empty batch with root "x" reports the root error, which shows the
  // root is checked before emptiness. The uppercase root is refused because the comparison is
  // case-sensitive. The last case expects the nonce to wrap from UINT64_MAX to 0.
  const Case cases[] = {
      {batch(kRoot0, {{0, {}}}), 0, "6bab8d5b7c6f7ed1acd59161a1c7e7aab56f54e3abb072b30dbd5587afefd01e", 1},
      {batch(kRoot0, {{0, {1, 2, 3}}}), 0, "7d8c7e254ecf3c3b52e329495bed12f81ede8ef9b7ada4f9e5311e02dd8d58ca", 1},
      {batch(kRoot0, {{0, {}}, {1, {}}, {3, {}}}), 0, "Invalid nonce at tx 2: expected 2, got 3", 0},
      {batch(kRoot0, {{5, {}}, {5, {}}}), 5, "Invalid nonce at tx 1: expected 6, got 5", 5},
      {batch(kRoot0, {}), 0, "Empty batch", 0},
      {batch("x", {}), 0, "Invalid previous root: expected " + kRoot0 + ", got x", 0},
      {batch(upper, {{0, {}}}), 0, "Invalid previous root: expected " + kRoot0 + ", got " + upper, 0},
      {batch(kRoot0, {{UINT64_MAX, {9}}}), UINT64_MAX, "", 0},
  };
  for (const auto& c : cases) {
    // A new engine and validator for each case, so no root or nonce carries over between cases.
    Engine engine;
    Validator v(engine);
    EXPECT_EQ(v.root().id, kRoot0);
    v.set_expected_nonce(c.start_nonce);
    auto applied = v.apply_batch(c.batch, engine);
    if (applied.ok()) {
      if (!c.result.empty()) {
        EXPECT_EQ(applied->id, c.result);
      }
      // On success the validator's root becomes exactly the distinction it returned.
      EXPECT_EQ(v.root(), *applied);
    } else {
      EXPECT_EQ(applied.error(), c.result);
      EXPECT_EQ(v.root().id, kRoot0);
    }
    EXPECT_EQ(v.expected_nonce(), c.nonce_after) << c.result;
  }
}

// With no validators there is no leader, and a proposal names "unknown" as proposer.
TEST(Agent, EventStatesAndLeaders) {
  Engine engine;
  Agent agent(engine);
  EXPECT_EQ(agent.state().id, kRoot0);
  EXPECT_EQ(agent.leader(), nullptr);
  EXPECT_EQ(agent.propose_commitment(batch(kRoot0, {})).proposer, "unknown");

  Agent epoch_agent(engine);
  // An epoch change moves the agent's state id but leaves the validator's root at kRoot0.
  epoch_agent.advance_epoch(engine);
  EXPECT_EQ(epoch_agent.epoch(), 1u);
  EXPECT_EQ(epoch_agent.state().id, "d200cdf7b85fa03f616024806fec50b6a4b73cb3f02c78429d0261a7c7beda47");
  EXPECT_EQ(epoch_agent.validator().root().id, kRoot0);

  const std::string joined_a = "3455361cebf465f6a297ba52dc10f27fdaece92c99e2cfd1a18a8dfb49138fdf";
  EXPECT_EQ(agent.add_validator(engine, peer_distinction(engine, "A")).id, joined_a);
  // Adding the same peer twice is idempotent: the same state id, one validator and one applied
  // event.
  EXPECT_EQ(agent.add_validator(engine, peer_distinction(engine, "A")).id, joined_a);
  EXPECT_EQ(agent.validators().size(), 1u);
  EXPECT_EQ(agent.applied_events(), 1u);

  agent.add_validator(engine, peer_distinction(engine, "B"));
  agent.add_validator(engine, peer_distinction(engine, "C"));
  // With A, B and C joined, the leaders for epochs 0 to 3 come out as A, B, B, A, so selection is
  // not a plain rotation.
  for (const char* expected : {"A", "B", "B", "A"}) {
    ASSERT_NE(agent.leader(), nullptr);
    EXPECT_EQ(agent.leader()->peer_id, expected) << "epoch " << agent.epoch();
    agent.advance_epoch(engine);
  }
}

TEST(Commitment, HashIsFixedAndIgnoresTheProposer) {
  const TransactionBatch b = batch(kRoot0, {{0, {1, 2, 3}}});
  // Nonce and epoch are inputs to the hash: changing only the epoch from 0 to 1 gives a different
  // digest.
  EXPECT_EQ(hex(commitment_hash(b, 0, 0, "p").hash),
            "4e1ff30a625c170f5ba60434fe4d68137b0113e3692152f260e6db776e4fab14");
  EXPECT_EQ(hex(commitment_hash(b, 0, 1, "q").hash),
            "be6279182f39205d09e93bc17fd1c82030e7cd0d57222ba9782aea312a0060cc");
  // The commitment records the batch's transaction count and the nonce and epoch passed in.
  const Commitment c = commitment_hash(batch("r", {{1, {}}, {2, {}}}), 5, 6, "p");
  EXPECT_EQ(c.tx_count, 2u);
  EXPECT_EQ(c.nonce, 5u);
  EXPECT_EQ(c.epoch, 6u);
}

TEST(Agent, FinalizationRefusalsKeepTheCommitmentPending) {
  Engine engine;
  Agent agent(engine);
  const TransactionBatch good = batch(kRoot0, {{0, {1, 2, 3}}});

  // An epoch change between proposal and finalization spoils the commitment.
  Digest32 stale = agent.propose_commitment(good).hash;
  // Proposing the same batch again in the same epoch gives the same hash and still only one
  // pending entry.
  EXPECT_EQ(agent.propose_commitment(good).hash, stale);
  EXPECT_EQ(agent.pending_count(), 1u);
  agent.advance_epoch(engine);
  // Finalization recomputes the hash under the current epoch, 1, which differs from the epoch-0
  // hash, so it is refused while the entry stays pending.
  auto refused = agent.finalize_batch(engine, good, stale);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Batch data does not match commitment hash");
  EXPECT_TRUE(agent.is_pending(stale));

  // A wrong previous root is accepted at proposal and refused by the validator.
  const TransactionBatch wrong_root = batch("nope", {{0, {}}});
  // Proposal does not check the previous root; only the validator does, at finalization.
  Digest32 h = agent.propose_commitment(wrong_root).hash;
  auto wrong = agent.finalize_batch(engine, wrong_root, h);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Invalid previous root: expected " + kRoot0 + ", got nope");
  EXPECT_TRUE(agent.is_pending(h));

  const Distinction state_before = agent.state();
  Digest32 fresh = agent.propose_commitment(good).hash;
  auto done = agent.finalize_batch(engine, good, fresh);
  ASSERT_TRUE(done.ok());
  EXPECT_NE(*done, state_before);
  EXPECT_EQ(agent.validator().root().id, "7d8c7e254ecf3c3b52e329495bed12f81ede8ef9b7ada4f9e5311e02dd8d58ca");
  EXPECT_FALSE(agent.is_pending(fresh));
  // A successful finalization removes the pending entry, so the same hash cannot be finalized
  // twice.
  auto again = agent.finalize_batch(engine, good, fresh);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No pending commitment for hash");
}

TEST(Agent, OnlyTheProposedBatchIsFinalizedUnderItsHash) {
  // Transaction boundaries are not hashed: one tx {0, [1,0,0,0,0,0,0,0]} and two txs {0, []},
  // {1, []} hash the same bytes, and both would pass the validator.
  const TransactionBatch proposed = batch(kRoot0, {{0, {1, 0, 0, 0, 0, 0, 0, 0}}});
  const TransactionBatch other = batch(kRoot0, {{0, {}}, {1, {}}});
  // Both batches give the same hash, so a hash match alone cannot tell them apart.
  ASSERT_EQ(commitment_hash(proposed, 0, 0, "").hash, commitment_hash(other, 0, 0, "").hash);

  Engine engine;
  Agent agent(engine);
  Digest32 h = agent.propose_commitment(proposed).hash;
  // The substituted batch is refused even though its hash matches, and nothing changes: the nonce
  // is still 0, the root unchanged and the commitment pending.
  auto refused = agent.finalize_batch(engine, other, h);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(agent.expected_nonce(), 0u);
  EXPECT_EQ(agent.validator().root().id, kRoot0);
  EXPECT_TRUE(agent.is_pending(h));
  ASSERT_TRUE(agent.finalize_batch(engine, proposed, h).ok());
  EXPECT_EQ(agent.expected_nonce(), 1u);
}

TEST(NetworkState, KeepsTheMostRecentProposals) {
  // The keys differ only in their last byte.
  auto key = [](uint8_t i) {
    Digest32 d{};
    d[31] = i;
    return d;
  };
  NetworkState net(3);
  for (uint8_t i = 0; i < 3; ++i) net.put(key(i), Proposal{});
  net.put(key(0), Proposal{});  // refreshes 0; 1 is now the oldest
  // A fourth key over capacity 3 evicts key 1, leaving keys 0, 2 and 3.
  net.put(key(3), Proposal{});
  EXPECT_EQ(net.size(), 3u);
  EXPECT_TRUE(net.contains(key(0)));
  EXPECT_FALSE(net.contains(key(1)));
  EXPECT_TRUE(net.contains(key(2)));
  EXPECT_TRUE(net.contains(key(3)));
}

}  // namespace
}  // namespace quorl
