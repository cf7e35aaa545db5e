// Agent operations. Every failure path of finalize_batch returns before anything is changed, so a
// refused finalization leaves the pending entry, the validator and the state as they were.
#include "quorl/src/subsystems/commitment/agent.h"

#include <utility>

namespace quorl {

Agent::Agent(Engine& engine) : state_(engine.synthesize(engine.zero(), engine.one())), validator_(engine) {}

Distinction Agent::add_validator(Engine& engine, ValidatorEntry entry) {
  for (const ValidatorEntry& listed : validators_) {
    if (listed.peer_id == entry.peer_id) return state_;
  }
  validators_.push_back(entry);
  return apply_event(engine, PeerJoined{std::move(entry)});
}

Distinction Agent::apply_event(Engine& engine, AgentEvent event) {
  state_ = engine.synthesize(state_, event_distinction(engine, event));
  ++applied_events_;
  return state_;
}

const ValidatorEntry* Agent::leader() const {
  auto index = leader_index(epoch_, validators_);
  return index ? &validators_[*index] : nullptr;
}

Commitment Agent::propose_commitment(TransactionBatch batch) {
  const ValidatorEntry* lead = leader();
  Commitment commitment =
      commitment_hash(batch, validator_.expected_nonce(), epoch_, lead ? lead->peer_id : std::string("unknown"));
  network_.put(commitment.hash, Proposal{batch, commitment});
  pending_.insert_or_assign(commitment.hash, Proposal{std::move(batch), commitment});
  return commitment;
}

Result<Distinction, std::string> Agent::finalize_batch(Engine& engine, TransactionBatch batch, const Digest32& hash) {
  auto it = pending_.find(hash);
  if (it == pending_.end()) return make_unexpected(std::string("No pending commitment for hash"));
  const Proposal& proposed = it->second;
  Commitment recomputed = commitment_hash(batch, validator_.expected_nonce(), epoch_, proposed.commitment.proposer);
  if (recomputed.hash != proposed.commitment.hash) {
    return make_unexpected(std::string("Batch data does not match commitment hash"));
  }
  // Equal hashes do not prove equal batches (transaction boundaries are not hashed).
  if (batch != proposed.batch) return make_unexpected(std::string("Batch does not match the proposed batch"));

  auto applied = validator_.apply_batch(batch, engine);
  if (!applied) return make_unexpected(std::move(applied).error());
  apply_event(engine, BatchFinalized{std::move(batch)});
  pending_.erase(it);
  return state_;
}

void Agent::advance_epoch(Engine& engine) {
  ++epoch_;  // wraps to 0 after the largest epoch
  apply_event(engine, EpochAdvanced{epoch_});
}

}  // namespace quorl
