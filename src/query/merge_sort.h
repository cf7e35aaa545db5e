// A stable merge sort that needs no strict weak order: the query order counts unordered pairs
// (a string against a number, arrays) as equal, which breaks transitivity, and the standard
// sorts are undefined for such a comparator. This one only asks `less(b, a)` to decide whether
// b goes first; whatever the comparator says, it ends, keeps every element once, and orders
// consistently any run of elements that the comparator does order consistently.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace vessik {

template <class T, class Less>
void stable_merge_sort(std::vector<T>& items, Less less) {
  constexpr size_t kRun = 16;
  const size_t n = items.size();
  if (n < 2) return;
  // Short runs by insertion: an element moves left only past elements it is strictly less than.
  for (size_t lo = 0; lo < n; lo += kRun) {
    const size_t hi = std::min(lo + kRun, n);
    for (size_t i = lo + 1; i < hi; ++i) {
      for (size_t j = i; j > lo && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
    }
  }
  std::vector<T> buffer(n);
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t a = lo, b = mid, out = lo;
      // The right element goes first only when strictly less: equal elements keep their order.
      while (a < mid && b < hi)
        buffer[out++] = less(items[b], items[a]) ? std::move(items[b++]) : std::move(items[a++]);
      while (a < mid) buffer[out++] = std::move(items[a++]);
      while (b < hi) buffer[out++] = std::move(items[b++]);
    }
    items.swap(buffer);
  }
}

}  // namespace vessik
