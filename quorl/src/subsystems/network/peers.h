// The agent's view of its peers and of what happened to it: joined validator entries, the
// deterministic leader of an epoch, the three agent events and the distinction each folds in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorl/src/engine/engine.h"
#include "quorl/src/subsystems/validator/transaction_batch.h"

namespace quorl {

struct ValidatorEntry {
  std::string peer_id;
  Distinction distinction;  // fold("0", the peer id's bytes)
};

// Folds the peer id even when the peer later turns out to be listed already.
ValidatorEntry peer_distinction(Engine& engine, std::string peer_id);

struct PeerJoined {
  ValidatorEntry entry;
};
struct BatchFinalized {
  TransactionBatch batch;
};
struct EpochAdvanced {
  uint64_t epoch = 0;
};
using AgentEvent = std::variant<PeerJoined, BatchFinalized, EpochAdvanced>;

Distinction event_distinction(Engine& engine, const AgentEvent& event);

// Index into `validators` of the epoch's leader: SHA-256 over the epoch (8 bytes LE) and every
// entry's distinction id in list order, first 8 digest bytes LE, modulo the count. None if empty.
std::optional<size_t> leader_index(uint64_t epoch, const std::vector<ValidatorEntry>& validators);

}  // namespace quorl
