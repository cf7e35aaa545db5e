// SubscriptionStore: bound to the SUBSCRIPTION root with its own copy of the roots and engine
// handle. The database builds it empty at opening; nothing uses it afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "actions/roots.h"

namespace vessik {

class SubscriptionStore {
 public:
  static constexpr uint64_t kCapacity = 256;

  explicit SubscriptionStore(const DistinctionContext& context);

  const Distinction& root() const { return root_; }
  uint64_t capacity() const { return capacity_; }

 private:
  DistinctionContext context_;
  Distinction root_;
  std::atomic<uint64_t> next_id_{1};
  uint64_t capacity_ = kCapacity;
};

std::shared_ptr<SubscriptionStore> subscription_store_new(const DistinctionContext& context);

}  // namespace vessik
