// Reading batches with the strict pull reader: exactly the input bytes, duplicates and trailing
// text refused, nesting bounded. Records come as objects (unknown members skipped) or as arrays
// of their fields in order. Failure texts stay inside the library.
#include "quorl/src/subsystems/validator/transaction_batch.h"

#include <utility>

#include "quorl/src/primitives/json_reader.h"

namespace quorl {
namespace {

constexpr std::string_view kActionFields[] = {"nonce", "data"};
constexpr std::string_view kBatchFields[] = {"transactions", "previous_root"};
const RecordShape kActionShape{"struct TransactionAction", kActionFields, 0};
const RecordShape kBatchShape{"struct TransactionBatch", kBatchFields, 0};

bool read_byte(JsonReader& reader, std::vector<uint8_t>& out) {
  uint64_t value = 0;
  if (!reader.read_u64(value, "u8")) return false;
  if (value > 255) return reader.fail("invalid value: integer `" + std::to_string(value) + "`, expected u8");
  out.push_back(static_cast<uint8_t>(value));
  return true;
}

}  // namespace

bool deserialize_transaction_action(JsonReader& reader, TransactionAction& tx) {
  return reader.read_record(kActionShape, [&](size_t field) {
    if (field == 0) return reader.read_u64(tx.nonce);
    tx.data.clear();
    return reader.read_seq([&] { return read_byte(reader, tx.data); });
  });
}

namespace {

bool read_batch(JsonReader& reader, TransactionBatch& batch) {
  return reader.read_record(kBatchShape, [&](size_t field) {
    if (field == 1) return reader.read_string(batch.previous_root);
    batch.transactions.clear();
    return reader.read_seq([&] {
      batch.transactions.emplace_back();
      return deserialize_transaction_action(reader, batch.transactions.back());
    });
  });
}

}  // namespace

BatchParseResult deserialize_transaction_batch(std::string_view bytes) {
  JsonReader reader(bytes);
  TransactionBatch batch;
  if (!read_batch(reader, batch) || !reader.finish()) return make_unexpected(reader.error().to_string());
  return batch;
}

BatchParseResult deserialize_transaction_batch_text(std::string_view utf8_text) {
  // The caller has checked the text already; the reader's own UTF-8 check stays, being cheap.
  return deserialize_transaction_batch(utf8_text);
}

}  // namespace quorl
