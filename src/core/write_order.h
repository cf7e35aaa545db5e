// WriteOrder: striped mutexes that order one key's logged writes. A writer holds its key's stripe
// from the store step to the log reservation (both in memory, no I/O), so one key's log order is
// its store order. A batch takes its stripes in ascending index order, so writers never deadlock.
#pragma once

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "types/records.h"

namespace vessik {

class WriteOrder {
 public:
  static constexpr size_t kStripes = 1024;

  std::mutex& stripe(const FullKey& key) { return stripes_[FullKeyHash{}(key) % kStripes]; }

  // The distinct stripes of `keys`, sorted, ready to be locked in order.
  template <class KeyOf, class Items>
  std::vector<std::mutex*> stripes_for(const Items& items, KeyOf key_of) {
    std::vector<size_t> idx;
    idx.reserve(items.size());
    for (const auto& item : items) idx.push_back(FullKeyHash{}(key_of(item)) % kStripes);
    std::sort(idx.begin(), idx.end());
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    std::vector<std::mutex*> out;
    out.reserve(idx.size());
    for (size_t i : idx) out.push_back(&stripes_[i]);
    return out;
  }

 private:
  std::array<std::mutex, kStripes> stripes_;
};

}  // namespace vessik
