// Folding transactions into the validator's root. The working root is committed only after every
// transaction has passed its nonce check, so a refused batch leaves the validator as it was.
#include "quorl/src/subsystems/validator/validator.h"

#include <array>
#include <utility>

namespace quorl {
namespace {

std::array<uint8_t, 8> le_bytes(uint64_t v) {
  std::array<uint8_t, 8> out{};
  for (auto& b : out) {
    b = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return out;
}

}  // namespace

Distinction transaction_distinction(Engine& engine, const TransactionAction& tx) {
  const auto nonce_bytes = le_bytes(tx.nonce);
  Distinction nonce_part = engine.fold_bytes(engine.zero(), std::span<const uint8_t>(nonce_bytes));
  Distinction data_part = engine.fold_bytes(engine.zero(), std::span<const uint8_t>(tx.data));
  return engine.synthesize(nonce_part, data_part);
}

Validator::Validator(Engine& engine) : root_(engine.synthesize(engine.zero(), engine.one())) {}

Result<Distinction, std::string> Validator::apply_batch(TransactionBatch batch, Engine& engine) {
  // The root check comes first so that an empty batch on a stale root reports the stale root.
  if (batch.previous_root != root_.id) {
    return make_unexpected("Invalid previous root: expected " + root_.id + ", got " + batch.previous_root);
  }
  if (batch.transactions.empty()) return make_unexpected(std::string("Empty batch"));

  Distinction working = root_;
  uint64_t n = expected_nonce_;
  for (size_t i = 0; i < batch.transactions.size(); ++i) {
    const TransactionAction& tx = batch.transactions[i];
    if (tx.nonce != n) {
      return make_unexpected("Invalid nonce at tx " + std::to_string(i) + ": expected " + std::to_string(n) + ", got " +
                             std::to_string(tx.nonce));
    }
    working = engine.synthesize(working, transaction_distinction(engine, tx));
    ++n;  // wraps past the largest nonce, as unsigned arithmetic does
  }
  root_ = working;
  expected_nonce_ = n;
  return root_;
}

}  // namespace quorl
