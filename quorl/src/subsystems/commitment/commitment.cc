// The commitment hash. Its byte layout is fixed: peers recompute it, so it must not change.
#include "quorl/src/subsystems/commitment/commitment.h"

#include <utility>

namespace quorl {

Commitment commitment_hash(const TransactionBatch& batch, uint64_t nonce, uint64_t epoch, std::string proposer) {
  Sha256 inner;
  inner.update(batch.previous_root);
  for (const TransactionAction& tx : batch.transactions) {
    inner.update_u64_le(tx.nonce);
    inner.update(std::span<const uint8_t>(tx.data));
  }
  const Digest32 inner_digest = inner.finish();

  Sha256 outer;
  outer.update(std::span<const uint8_t>(inner_digest)).update_u64_le(nonce).update_u64_le(epoch);
  return Commitment{std::move(proposer), outer.finish(), nonce, epoch, batch.transactions.size()};
}

}  // namespace quorl
