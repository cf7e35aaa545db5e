// The consensus agent: one validator plus joined peers, an epoch, commitments awaiting
// finalization and a running state distinction into which every agent event is folded.
// No lock and no engine of its own: one call at a time, and callers pass the engine to record in.
// A pending commitment keeps the batch it was made for: its hash does not separate transactions,
// so only that exact batch may be finalized under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorl/src/engine/engine.h"
#include "quorl/src/primitives/result.h"
#include "quorl/src/subsystems/commitment/commitment.h"
#include "quorl/src/subsystems/network/peers.h"
#include "quorl/src/subsystems/network/proposals.h"
#include "quorl/src/subsystems/validator/validator.h"

namespace quorl {

class Agent {
 public:
  explicit Agent(Engine& engine);

  // A peer already listed (same id bytes) changes nothing; the current state is returned.
  Distinction add_validator(Engine& engine, ValidatorEntry entry);
  Distinction apply_event(Engine& engine, AgentEvent event);
  const ValidatorEntry* leader() const;

  // Records the commitment (and the batch it covers) under its hash. Validates nothing.
  Commitment propose_commitment(TransactionBatch batch);
  Result<Distinction, std::string> finalize_batch(Engine& engine, TransactionBatch batch, const Digest32& hash);

  void advance_epoch(Engine& engine);
  void set_expected_nonce(uint64_t nonce) { validator_.set_expected_nonce(nonce); }
  bool check_commitment(uint64_t nonce, uint64_t epoch) const {
    return nonce == validator_.expected_nonce() && epoch == epoch_;
  }

  const Distinction& state() const { return state_; }
  const Validator& validator() const { return validator_; }
  uint64_t epoch() const { return epoch_; }
  uint64_t expected_nonce() const { return validator_.expected_nonce(); }
  const std::vector<ValidatorEntry>& validators() const { return validators_; }
  size_t pending_count() const { return pending_.size(); }
  bool is_pending(const Digest32& hash) const { return pending_.count(hash) != 0; }
  uint64_t applied_events() const { return applied_events_; }
  const NetworkState& network() const { return network_; }

 private:
  Distinction state_;
  Validator validator_;
  NetworkState network_;
  std::vector<ValidatorEntry> validators_;
  std::unordered_map<Digest32, Proposal, DigestHash> pending_;
  uint64_t epoch_ = 0;
  uint64_t applied_events_ = 0;
};

}  // namespace quorl
