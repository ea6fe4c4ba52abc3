// Kept heap blocks: a block given back is the next one taken for its size
// class on the same thread, only so many are kept per class, large blocks
// are not kept, and blocks given on another thread stay usable for that
// thread. Under the address sanitizer a kept block is off limits while it
// waits, and so are the bytes of a block its object does not use.
#include "engine/storage/base/QvlKeptBlocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "engine/storage/base/QvlPoison.h"

namespace engine {
namespace {

TEST(QvlKeptBlocks, GivenBlockIsTakenAgainForItsSizeClass) {
  for (const std::size_t size : {std::size_t{24}, std::size_t{520}, std::size_t{1672}, std::size_t{2048}}) {
    void* first = TQvlKeptBlocks::Take(size);
    std::memset(first, 0x5a, size);
    const std::size_t before = TQvlKeptBlocks::KeptCount(size);
    TQvlKeptBlocks::Give(first, size);
    EXPECT_EQ(TQvlKeptBlocks::KeptCount(size), before + 1) << size;
    // A size in the same class of 16 bytes gets the same block.
    void* again = TQvlKeptBlocks::Take(size - 1);
    EXPECT_EQ(again, first) << size;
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
  EXPECT_LE(TQvlKeptBlocks::KeptCount(2000), 64u * 1024 / 2000 + 1);
  EXPECT_GT(TQvlKeptBlocks::KeptCount(2000), 0u);
}

TEST(QvlKeptBlocks, BlocksGivenOnAnotherThreadServeThatThread) {
  std::vector<void*> blocks;
  for (int i = 0; i < 50; ++i) {
    blocks.push_back(TQvlKeptBlocks::Take(100));
    std::memset(blocks.back(), i, 100);
  }
  std::thread([&blocks] {
    for (void* block : blocks) TQvlKeptBlocks::Give(block, 100);
    EXPECT_EQ(TQvlKeptBlocks::KeptCount(100), 50u);
    // Taken again there and written whole; the rest go to the heap as the
    // thread ends.
    for (int i = 0; i < 10; ++i) {
      void* block = TQvlKeptBlocks::Take(100);
      std::memset(block, 0xff, 100);
      TQvlKeptBlocks::Give(block, 100);
    }
  }).join();
}

// Every kept class, sizes that fill their class's block and sizes that
// leave bytes of it over, a fresh block and a reused one.
TEST(QvlKeptBlocks, AWaitingBlockAndTheBytesPastItsObjectAreOffLimits) {
  if (!kQvlAddressSanitizer) GTEST_SKIP() << "only the address sanitizer poisons";
  for (std::size_t size = 1; size <= TQvlKeptBlocks::kLargestKept; size += 7) {
    const std::size_t blockSize = (size + 15) / 16 * 16;
    for (int round = 0; round < 2; ++round) {
      auto* block = static_cast<char*>(TQvlKeptBlocks::Take(size));
      for (const std::size_t at : {std::size_t{0}, size / 2, size - 1})
        ASSERT_FALSE(IsPoisoned(block + at)) << size << " round " << round << " at " << at;
      if (size < blockSize) {
        ASSERT_TRUE(IsPoisoned(block + size)) << size << " round " << round;
        ASSERT_TRUE(IsPoisoned(block + blockSize - 1)) << size << " round " << round;
      }
      TQvlKeptBlocks::Give(block, size);
      for (const std::size_t at : {std::size_t{0}, size / 2, size - 1})
        ASSERT_TRUE(IsPoisoned(block + at)) << size << " round " << round << " at " << at;
    }
  }
}

TEST(QvlKeptBlocksDeathTest, UseAfterGiveBackIsReported) {
  if (!kQvlAddressSanitizer) GTEST_SKIP() << "only the address sanitizer reports a kept block's use";
  auto* block = static_cast<volatile char*>(TQvlKeptBlocks::Take(520));
  TQvlKeptBlocks::Give(const_cast<char*>(block), 520);
  EXPECT_DEATH(block[0] = 1, "use-after-poison");
  EXPECT_DEATH(static_cast<void>(block[519] + 0), "use-after-poison");
}

#ifndef NDEBUG
TEST(QvlKeptBlocksDeathTest, ABlockGivenBackUnderAnotherClassIsCaught) {
  for (const auto& [taken, given] : {std::pair<std::size_t, std::size_t>{24, 100}, {520, 24}, {2048, 2032}}) {
    void* block = TQvlKeptBlocks::Take(taken);
    EXPECT_DEATH(TQvlKeptBlocks::Give(block, given), "MadeForClass") << taken << " given as " << given;
    TQvlKeptBlocks::Give(block, taken);
  }
}
#endif

}  // namespace
}  // namespace engine
