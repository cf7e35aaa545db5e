/*
 * Gets each large block as a private anonymous mapping and unmaps it whole. A failed mapping
 * throws std::bad_alloc.
 */
#include "types/large_blocks.h"

#include <sys/mman.h>

namespace vessik {

void* take_large_block(size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void give_back_large_block(void* block, size_t bytes) noexcept { ::munmap(block, bytes); }

}  // namespace vessik
