// A block as long as a key's history, once freed, leaves malloc as it found it: malloc's own later
// blocks of a frame's size are still mappings given back when freed, not memory an arena keeps.
// Its own test program: no other test has moved malloc's figures before it.
#include "types/large_blocks.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace vessik {
namespace {

TEST(LargeBlocks, AFreedHistorySizedBlockLeavesMallocGivingBackBlocksOfAFramesSize) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "reads glibc's own allocator figures";
#else
  {
    LargeVector<char> history(size_t{8} << 20, 'x');
    ASSERT_EQ(history[history.size() - 1], 'x');
  }
  LargeVector<char> small(64, 'y');  // below the size of a large block: an ordinary allocation
  ASSERT_EQ(small.back(), 'y');
  // Through malloc, freeing the history's block would have raised the size below which malloc keeps
  // what is freed in the arena of the thread, to the history's size.
  const struct mallinfo2 before = mallinfo2();
  void* volatile frame = std::malloc(size_t{2} << 20);
  ASSERT_NE(frame, nullptr);
  std::memset(frame, 1, size_t{2} << 20);
  const struct mallinfo2 during = mallinfo2();
  std::free(frame);
  EXPECT_EQ(during.hblks, before.hblks + 1) << "a block of 2 MiB came from an arena";
#endif
}

}  // namespace
}  // namespace vessik
