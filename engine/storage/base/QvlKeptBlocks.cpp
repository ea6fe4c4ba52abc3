// Per-thread lists of freed heap blocks, by size class.
#include "engine/storage/base/QvlKeptBlocks.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <utility>

#include "engine/storage/base/QvlPoison.h"
#include "platform/rtl/Assert.h"

namespace engine {

namespace {

// Sizes are rounded up to the grain.
constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = TQvlKeptBlocks::kLargestKept / kGrain;
// Blocks kept per size class and thread: at most 256, and at most about
// 64 KB of one class; more go back to the heap.
constexpr std::size_t kMostKeptBlocks = 256;
constexpr std::size_t kMostKeptBytes = 64 * 1024;

constexpr std::size_t ClassOf(std::size_t Size) { return (Size - 1) / kGrain; }
constexpr std::size_t BlockSize(std::size_t Class) { return (Class + 1) * kGrain; }
constexpr std::size_t MostKept(std::size_t Class) {
  return std::min(kMostKeptBlocks, std::max<std::size_t>(kMostKeptBytes / BlockSize(Class), 16));
}

constexpr bool IsKept(std::size_t Size) { return Size != 0 && Size <= TQvlKeptBlocks::kLargestKept; }

// Block was made for its size class: a block given back under another
// class's size would be handed to an object it is too small (or too large)
// for. The heap knows a block's size: exactly the class's block size under
// the sanitizer, that size plus less than one grain of its own rounding
// elsewhere.
bool MadeForClass(void* Block, std::size_t Class) {
  const std::size_t size = malloc_usable_size(Block);
  return size >= BlockSize(Class) && size < BlockSize(Class) + kGrain;
}

// A block handed out for Size bytes: the bytes its object does not use
// stay off limits, as the heap's own block of Size bytes would.
void* HandOut(void* Block, std::size_t Size, std::size_t Class) {
  PoisonMemory(static_cast<char*>(Block) + Size, BlockSize(Class) - Size);
  return Block;
}

struct TFreeBlock {
  TFreeBlock* Next;
};

// The most blocks kept of each class, worked out once.
constexpr std::array<uint16_t, kClasses> kMostKept = [] {
  std::array<uint16_t, kClasses> most{};
  for (std::size_t c = 0; c < kClasses; ++c) most[c] = static_cast<uint16_t>(MostKept(c));
  return most;
}();

// The lists are plain thread data, so that a take or give reaches them
// without the guard of a thread object; the releaser frees what they hold
// when the thread ends, and is set up with the thread's first kept block.
struct TBlockLists {
  std::array<TFreeBlock*, kClasses> Heads;
  std::array<uint16_t, kClasses> Counts;
  // The releaser is set up (true) or already gone (false after the end).
  bool Registered;
  bool Gone;
};

constinit thread_local TBlockLists tBlocks{};

class TReleaser {
 public:
  TReleaser() = default;
  TReleaser(const TReleaser&) = delete;
  TReleaser& operator=(const TReleaser&) = delete;
  ~TReleaser() {
    // Blocks freed later in the thread's (or the program's) end go straight
    // back to the heap.
    tBlocks.Gone = true;
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (TFreeBlock*& head = tBlocks.Heads[c]; head != nullptr;) {
        UnpoisonMemory(head, BlockSize(c));
        ::operator delete(std::exchange(head, head->Next));
      }
    }
  }
  void Touch() {}
};

thread_local TReleaser tReleaser;

void* TakeKept(std::size_t Class) {
  TFreeBlock* block = tBlocks.Heads[Class];
  if (block == nullptr) return nullptr;
  UnpoisonMemory(block, BlockSize(Class));
  tBlocks.Heads[Class] = block->Next;
  --tBlocks.Counts[Class];
  return block;
}

bool Keep(void* Block, std::size_t Class) {
  if (tBlocks.Gone || tBlocks.Counts[Class] >= kMostKept[Class]) return false;
  if (!tBlocks.Registered) {
    tBlocks.Registered = true;
    tReleaser.Touch();
  }
  // Untouchable while it waits, its link included: only the lists read it.
  UnpoisonMemory(Block, BlockSize(Class));
  tBlocks.Heads[Class] = ::new (Block) TFreeBlock{tBlocks.Heads[Class]};
  PoisonMemory(Block, BlockSize(Class));
  ++tBlocks.Counts[Class];
  return true;
}

}  // namespace

void* TQvlKeptBlocks::Take(std::size_t Size) {
  if (!IsKept(Size)) return ::operator new(Size);
  const std::size_t sizeClass = ClassOf(Size);
  void* block = TakeKept(sizeClass);
  if (block == nullptr) block = ::operator new(BlockSize(sizeClass));
  return HandOut(block, Size, sizeClass);
}

void TQvlKeptBlocks::Give(void* Block, std::size_t Size) noexcept {
  if (Block == nullptr) return;
  QVL_ASSERT(!IsKept(Size) || MadeForClass(Block, ClassOf(Size)));
  if (IsKept(Size) && Keep(Block, ClassOf(Size))) return;
  ::operator delete(Block);
}

std::size_t TQvlKeptBlocks::KeptCount(std::size_t Size) {
  if (!IsKept(Size) || tBlocks.Gone) return 0;
  return tBlocks.Counts[ClassOf(Size)];
}

}  // namespace engine
