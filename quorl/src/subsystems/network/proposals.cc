// The bounded proposals cache: the map holds the values, the recency list decides what goes.
#include "quorl/src/subsystems/network/proposals.h"

#include <utility>

namespace quorl {

void NetworkState::put(const Digest32& hash, Proposal proposal) {
  if (capacity_ == 0) return;
  if (!entries_.count(hash) && entries_.size() >= capacity_) {
    if (auto oldest = recency_.evict()) entries_.erase(*oldest);
  }
  entries_.insert_or_assign(hash, std::move(proposal));
  recency_.touch(hash);
}

}  // namespace quorl
