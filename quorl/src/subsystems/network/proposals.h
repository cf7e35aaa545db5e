// NetworkState: the record of recent proposals, at most 1,000 entries keyed by commitment hash
// with least-recently-used replacement. Putting a present key replaces its value and makes it the
// most recent. Only written: it is a record, and nothing reads proposals back from it.
#pragma once

#include <cstddef>
#include <cstring>
#include <unordered_map>

#include "quorl/src/primitives/lru.h"
#include "quorl/src/subsystems/commitment/commitment.h"

namespace quorl {

struct DigestHash {
  size_t operator()(const Digest32& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // digest bytes are already uniformly distributed
    return h;
  }
};

struct Proposal {
  TransactionBatch batch;
  Commitment commitment;
};

class NetworkState {
 public:
  static constexpr size_t kProposalCapacity = 1000;

  explicit NetworkState(size_t capacity = kProposalCapacity) : capacity_(capacity) {}

  void put(const Digest32& hash, Proposal proposal);
  size_t size() const { return entries_.size(); }
  bool contains(const Digest32& hash) const { return entries_.count(hash) != 0; }

 private:
  size_t capacity_;
  std::unordered_map<Digest32, Proposal, DigestHash> entries_;
  LruList<Digest32, DigestHash> recency_;
};

}  // namespace quorl
