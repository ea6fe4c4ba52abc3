// Kept heap blocks: a block given back is the next one taken for its size
// class on the same thread, only so many are kept per class, large blocks
// and sanitizer builds keep none, and blocks given on another thread stay
// usable for that thread.
#include "engine/storage/base/QvlKeptBlocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace engine {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeeps = false;
#else
constexpr bool kKeeps = true;
#endif

TEST(QvlKeptBlocks, GivenBlockIsTakenAgainForItsSizeClass) {
  for (const std::size_t size : {std::size_t{24}, std::size_t{520}, std::size_t{1672}, std::size_t{2048}}) {
    void* first = TQvlKeptBlocks::Take(size);
    std::memset(first, 0x5a, size);
    const std::size_t before = TQvlKeptBlocks::KeptCount(size);
    TQvlKeptBlocks::Give(first, size);
    EXPECT_EQ(TQvlKeptBlocks::KeptCount(size), before + (kKeeps ? 1 : 0)) << size;
    // A size in the same class of 16 bytes gets the same block.
    void* again = TQvlKeptBlocks::Take(size - 1);
    if (kKeeps) {
      EXPECT_EQ(again, first) << size;
    }
    std::memset(again, 0xa5, size - 1);
    TQvlKeptBlocks::Give(again, size - 1);
  }
}

TEST(QvlKeptBlocks, LargeBlocksAndFullClassesGoBackToTheHeap) {
  const std::size_t large = TQvlKeptBlocks::kLargestKept + 1;
  TQvlKeptBlocks::Give(TQvlKeptBlocks::Take(large), large);
  EXPECT_EQ(TQvlKeptBlocks::KeptCount(large), 0u);

  std::vector<void*> blocks;
  for (int i = 0; i < 300; ++i) blocks.push_back(TQvlKeptBlocks::Take(2000));
  for (void* block : blocks) TQvlKeptBlocks::Give(block, 2000);
  // At most about 64 KB of one class.
  EXPECT_LE(TQvlKeptBlocks::KeptCount(2000), kKeeps ? 64u * 1024 / 2000 + 1 : 0u);
  if (kKeeps) {
    EXPECT_GT(TQvlKeptBlocks::KeptCount(2000), 0u);
  }
}

TEST(QvlKeptBlocks, BlocksGivenOnAnotherThreadServeThatThread) {
  std::vector<void*> blocks;
  for (int i = 0; i < 50; ++i) {
    blocks.push_back(TQvlKeptBlocks::Take(100));
    std::memset(blocks.back(), i, 100);
  }
  std::thread([&blocks] {
    for (void* block : blocks) TQvlKeptBlocks::Give(block, 100);
    EXPECT_EQ(TQvlKeptBlocks::KeptCount(100), kKeeps ? 50u : 0u);
    // Taken again there and written whole; the rest go to the heap as the
    // thread ends.
    for (int i = 0; i < 10; ++i) {
      void* block = TQvlKeptBlocks::Take(100);
      std::memset(block, 0xff, 100);
      TQvlKeptBlocks::Give(block, 100);
    }
  }).join();
}

}  // namespace
}  // namespace engine
