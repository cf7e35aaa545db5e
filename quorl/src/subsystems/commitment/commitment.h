// Commitments to proposed batches: a SHA-256 over the batch, the expected nonce and the epoch.
// The hash has no lengths or separators, so two different batches can share one; the agent
// therefore keeps the proposed batch beside its commitment and compares it at finalization.
#pragma once

#include <cstdint>
#include <string>

#include "quorl/src/subsystems/commitment/sha256.h"
#include "quorl/src/subsystems/validator/transaction_batch.h"

namespace quorl {

struct Commitment {
  std::string proposer;
  Digest32 hash{};
  uint64_t nonce = 0;
  uint64_t epoch = 0;
  uint64_t tx_count = 0;
  bool operator==(const Commitment&) const = default;
};

// inner = SHA-256(previous_root, then each tx's nonce (8 bytes LE) and data);
// hash = SHA-256(inner, nonce LE, epoch LE). The proposer is carried, not hashed.
Commitment commitment_hash(const TransactionBatch& batch, uint64_t nonce, uint64_t epoch, std::string proposer);

}  // namespace quorl
