// WriteOrder: striped mutexes that order one key's logged writes. A writer holds its key's stripe
// from the store step to the log reservation (both in memory, no I/O), so one key's log order is
// its store order. A batch takes its stripes in ascending index order, so writers never deadlock.
// The stripes guard no member: they order steps whose data have locks of their own.
#pragma once

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "types/records.h"
#include "types/thread_annotations.h"

namespace vessik {

class WriteOrder {
 public:
  static constexpr size_t kStripes = 1024;

  Mutex& stripe(const FullKey& key) { return stripes_[FullKeyHash{}(key) % kStripes]; }

  // The distinct stripes of `keys`, sorted, ready to be locked in order.
  template <class KeyOf, class Items>
  std::vector<Mutex*> stripes_for(const Items& items, KeyOf key_of) {
    std::vector<size_t> idx;
    idx.reserve(items.size());
    for (const auto& item : items) idx.push_back(FullKeyHash{}(key_of(item)) % kStripes);
    std::sort(idx.begin(), idx.end());
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    std::vector<Mutex*> out;
    out.reserve(idx.size());
    for (size_t i : idx) out.push_back(&stripes_[i]);
    return out;
  }

  // A set of stripes chosen at run time has no name the analysis could check: these two take and
  // release one (from stripes_for) in order, unchecked.
  static void lock_all(const std::vector<Mutex*>& stripes) NO_THREAD_SAFETY_ANALYSIS {
    for (Mutex* m : stripes) m->lock();
  }
  static void unlock_all(const std::vector<Mutex*>& stripes) NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = stripes.rbegin(); it != stripes.rend(); ++it) (*it)->unlock();
  }

 private:
  std::array<Mutex, kStripes> stripes_;
};

}  // namespace vessik
