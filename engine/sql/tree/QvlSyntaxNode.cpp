// Per-thread reuse of syntax node blocks.
#include "engine/sql/tree/QvlSyntaxNode.h"

#include <array>
#include <cstdint>
#include <new>
#include <utility>

namespace engine {

namespace {

// Sizes are rounded up to the grain; larger nodes use the heap directly.
constexpr std::size_t kGrain = 16;
constexpr std::size_t kLargestKept = 512;
constexpr std::size_t kClasses = kLargestKept / kGrain;
// Blocks kept per size class and thread; more go back to the heap.
constexpr uint16_t kMostKept = 256;

constexpr std::size_t ClassOf(std::size_t Size) { return (Size - 1) / kGrain; }

struct TFreeBlock {
  TFreeBlock* Next;
};

// The freed blocks of one thread, by size class. A block freed by another
// thread than the one that took it joins that thread's lists: every block
// is a plain heap block, so any thread can return it to the heap.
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
    if (FCounts[Class] >= kMostKept) return false;
    FHeads[Class] = ::new (Block) TFreeBlock{FHeads[Class]};
    ++FCounts[Class];
    return true;
  }

 private:
  std::array<TFreeBlock*, kClasses> FHeads{};
  std::array<uint16_t, kClasses> FCounts{};
};

thread_local TBlockLists tBlocks;
// Set once the thread's lists are gone: nodes freed later in the thread's
// (or the program's) end go straight back to the heap.
thread_local bool tBlocksGone = false;

TBlockLists::~TBlockLists() {
  tBlocksGone = true;
  for (TFreeBlock*& head : FHeads) {
    while (head != nullptr) ::operator delete(std::exchange(head, head->Next));
  }
}

// Sanitizer builds keep every node a heap block of its own, so that a use
// after free is still found.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif

}  // namespace

void* TQvlSyntaxNode::operator new(std::size_t Size) {
  if (!kKeepBlocks || Size == 0 || Size > kLargestKept) return ::operator new(Size);
  const std::size_t sizeClass = ClassOf(Size);
  if (!tBlocksGone) {
    if (void* block = tBlocks.Take(sizeClass)) return block;
  }
  return ::operator new((sizeClass + 1) * kGrain);
}

void TQvlSyntaxNode::operator delete(void* Block, std::size_t Size) noexcept {
  if (Block == nullptr) return;
  if (kKeepBlocks && Size != 0 && Size <= kLargestKept && !tBlocksGone && tBlocks.Keep(Block, ClassOf(Size))) return;
  ::operator delete(Block);
}

}  // namespace engine
