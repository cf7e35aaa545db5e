// Blocks whose size follows a key's history (its records, its ids, their texts) taken straight from
// the system and given back whole when freed. Through malloc they would settle in the arena of
// whichever thread made them, and each free of a large block raises the size below which malloc
// keeps freed memory for reuse instead of returning it: a node taking or giving a long history on
// many threads would keep, per thread, a block as large as the history long after. Below
// kLargeBlockBytes (malloc's own starting threshold) a block is an ordinary allocation.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace vessik {

constexpr size_t kLargeBlockBytes = size_t{128} << 10;

// Throws std::bad_alloc when the system has no room.
void* take_large_block(size_t bytes);
void give_back_large_block(void* block, size_t bytes) noexcept;

template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  LargeBlockAllocator() noexcept = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}  // NOLINT: converts as std::allocator does

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kLargeBlockBytes) return std::allocator<T>().allocate(n);
    return static_cast<T*>(take_large_block(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kLargeBlockBytes) return std::allocator<T>().deallocate(p, n);
    give_back_large_block(p, n * sizeof(T));
  }

  friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) noexcept { return true; }
};

template <class T>
using LargeVector = std::vector<T, LargeBlockAllocator<T>>;
using LargeText = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;

}  // namespace vessik
