// The validator: a running root distinction and the next expected transaction nonce. A batch is
// applied all or nothing, and only when it continues exactly from the current root and nonce.
// No lock: one caller at a time. It keeps no engine; callers pass the one that records the work.
#pragma once

#include <cstdint>
#include <string>

#include "quorl/src/engine/engine.h"
#include "quorl/src/primitives/result.h"
#include "quorl/src/subsystems/validator/transaction_batch.h"

namespace quorl {

// synthesize(fold("0", nonce as 8 little-endian bytes), fold("0", data)).
Distinction transaction_distinction(Engine& engine, const TransactionAction& tx);

class Validator {
 public:
  explicit Validator(Engine& engine);

  const Distinction& root() const { return root_; }
  uint64_t expected_nonce() const { return expected_nonce_; }
  void set_expected_nonce(uint64_t nonce) { expected_nonce_ = nonce; }

  // The new root, or the reason the batch was refused (the validator is then unchanged, though
  // the engine keeps what the transactions before a bad nonce recorded).
  Result<Distinction, std::string> apply_batch(TransactionBatch batch, Engine& engine);

 private:
  Distinction root_;
  uint64_t expected_nonce_ = 0;
};

}  // namespace quorl
