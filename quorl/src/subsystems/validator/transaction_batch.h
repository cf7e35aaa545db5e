// Transaction batches as a C caller hands them in: the two records and their strict JSON reader.
// The reader refuses anything not exactly of the documented shape (duplicate members, signed or
// fractional numbers, trailing text); its failure texts stay inside the library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/src/primitives/json_reader.h"
#include "quorl/src/primitives/result.h"

namespace quorl {

struct TransactionAction {
  uint64_t nonce = 0;
  std::vector<uint8_t> data;
  bool operator==(const TransactionAction&) const = default;
};

struct TransactionBatch {
  std::vector<TransactionAction> transactions;
  std::string previous_root;
  bool operator==(const TransactionBatch&) const = default;
};

using BatchParseResult = Result<TransactionBatch, std::string>;

// Exactly `bytes` is read: a NUL counted in it is trailing garbage, and no bytes is no value.
BatchParseResult deserialize_transaction_batch(std::string_view bytes);
// For text the caller has already checked to be UTF-8 (a NUL-terminated C argument).
BatchParseResult deserialize_transaction_batch_text(std::string_view utf8_text);

// One transaction at the reader's cursor: an object {"nonce", "data"} or the array [nonce, data].
bool deserialize_transaction_action(JsonReader& reader, TransactionAction& tx);

}  // namespace quorl
