// Reading batches: the strict reader turns the exact input bytes into a JSON value (duplicates,
// trailing text and excessive depth refused there); this file then checks the record shapes.
#include "quorl/src/subsystems/validator/transaction_batch.h"

#include <utility>

namespace quorl {
namespace {

using Error = std::string;

// A record is either an object with exactly the named members (others skipped) or an array of the
// field values in order. Returns the two field values, or null pointers on a shape failure.
bool record_fields(const Json& value, const char* first, const char* second, const Json** a, const Json** b) {
  if (value.is_object()) {
    auto ia = value.find(first);
    auto ib = value.find(second);
    if (ia == value.end() || ib == value.end()) return false;
    *a = &*ia;
    *b = &*ib;
    return true;
  }
  if (value.is_array() && value.size() == 2) {
    *a = &value[0];
    *b = &value[1];
    return true;
  }
  return false;
}

// Only an integer written without sign, fraction or exponent reads as number_unsigned.
bool read_u64(const Json& value, uint64_t* out) {
  if (!value.is_number_unsigned()) return false;
  *out = value.get<uint64_t>();
  return true;
}

}  // namespace

Result<TransactionAction, std::string> deserialize_transaction_action(const Json& value) {
  const Json* nonce = nullptr;
  const Json* data = nullptr;
  if (!record_fields(value, "nonce", "data", &nonce, &data)) {
    return make_unexpected(Error("invalid type: expected struct TransactionAction"));
  }
  TransactionAction tx;
  if (!read_u64(*nonce, &tx.nonce)) return make_unexpected(Error("invalid value: nonce"));
  if (!data->is_array()) return make_unexpected(Error("invalid type: data, expected a sequence of bytes"));
  tx.data.reserve(data->size());
  for (const Json& item : *data) {
    uint64_t byte = 0;
    if (!read_u64(item, &byte) || byte > 255) return make_unexpected(Error("invalid value: data, expected u8"));
    tx.data.push_back(static_cast<uint8_t>(byte));
  }
  return tx;
}

namespace {

// TEMPORARY until the strict reader lands.
Result<Json, std::string> read_strict_json(std::string_view bytes) {
  Json v = Json::parse(bytes, nullptr, false);
  if (v.is_discarded()) return make_unexpected(std::string("bad json"));
  return v;
}

ParseResult batch_from_json(const Json& value) {
  const Json* txs = nullptr;
  const Json* root = nullptr;
  if (!record_fields(value, "transactions", "previous_root", &txs, &root)) {
    return make_unexpected(Error("invalid type: expected struct TransactionBatch"));
  }
  if (!txs->is_array()) return make_unexpected(Error("invalid type: transactions, expected a sequence"));
  if (!root->is_string()) return make_unexpected(Error("invalid type: previous_root, expected a string"));
  TransactionBatch batch;
  batch.transactions.reserve(txs->size());
  for (const Json& item : *txs) {
    auto tx = deserialize_transaction_action(item);
    if (!tx) return make_unexpected(std::move(tx).error());
    batch.transactions.push_back(std::move(tx).value());
  }
  batch.previous_root = root->get<std::string>();
  return batch;
}

}  // namespace

ParseResult deserialize_transaction_batch(std::string_view bytes) {
  auto value = read_strict_json(bytes);
  if (!value) return make_unexpected(std::move(value).error());
  return batch_from_json(*value);
}

ParseResult deserialize_transaction_batch_text(std::string_view utf8_text) {
  return deserialize_transaction_batch(utf8_text);
}

}  // namespace quorl
