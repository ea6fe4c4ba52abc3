// Per-thread lists of freed heap blocks, by size class.
#include "engine/storage/base/QvlKeptBlocks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <utility>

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

// Sanitizer builds keep every object a heap block of its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif

constexpr bool IsKept(std::size_t Size) { return kKeepBlocks && Size != 0 && Size <= TQvlKeptBlocks::kLargestKept; }

struct TFreeBlock {
  TFreeBlock* Next;
};

class TBlockLists {
 public:
  TBlockLists() = default;
  TBlockLists(const TBlockLists&) = delete;
  TBlockLists& operator=(const TBlockLists&) = delete;
  ~TBlockLists();

  void* Take(std::size_t Class) {
    TFreeBlock* block = FHeads[Class];
    if (block == nullptr) return nullptr;
    FHeads[Class] = block->Next;
    --FCounts[Class];
    return block;
  }
  bool Keep(void* Block, std::size_t Class) {
    if (FCounts[Class] >= MostKept(Class)) return false;
    FHeads[Class] = ::new (Block) TFreeBlock{FHeads[Class]};
    ++FCounts[Class];
    return true;
  }
  std::size_t Count(std::size_t Class) const { return FCounts[Class]; }

 private:
  std::array<TFreeBlock*, kClasses> FHeads{};
  std::array<uint16_t, kClasses> FCounts{};
};

thread_local TBlockLists tBlocks;
// Set once the thread's lists are gone: blocks freed later in the thread's
// (or the program's) end go straight back to the heap.
thread_local bool tBlocksGone = false;

TBlockLists::~TBlockLists() {
  tBlocksGone = true;
  for (TFreeBlock*& head : FHeads) {
    while (head != nullptr) ::operator delete(std::exchange(head, head->Next));
  }
}

}  // namespace

void* TQvlKeptBlocks::Take(std::size_t Size) {
  if (!IsKept(Size)) return ::operator new(Size);
  const std::size_t sizeClass = ClassOf(Size);
  if (!tBlocksGone) {
    if (void* block = tBlocks.Take(sizeClass)) return block;
  }
  return ::operator new(BlockSize(sizeClass));
}

void TQvlKeptBlocks::Give(void* Block, std::size_t Size) noexcept {
  if (Block == nullptr) return;
  if (IsKept(Size) && !tBlocksGone && tBlocks.Keep(Block, ClassOf(Size))) return;
  ::operator delete(Block);
}

std::size_t TQvlKeptBlocks::KeptCount(std::size_t Size) {
  if (!IsKept(Size) || tBlocksGone) return 0;
  return tBlocks.Count(ClassOf(Size));
}

}  // namespace engine
