// Bytes appended in blocks that never move, each twice the size of the one
// before. A growing array copies what it holds at every doubling and so
// touches about twice the memory it ends with, each page of it a page fault
// the first time; the blocks touch only the bytes written.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace engine {

class TQvlImageBlocks {
 public:
  // Places are offsets over the blocks laid end to end, below this.
  static constexpr uint64_t kMaxBytes = std::numeric_limits<int32_t>::max();

  // Pieces of at most MaxPiece bytes follow; forgets what was appended.
  void Start(size_t MaxPiece) {
    const size_t first = std::bit_ceil(std::max(kFirstBlock, MaxPiece));
    if (first != FFirst) FBlocks.clear();
    FFirst = first;
    FBlock = 0;
    FUsed = 0;
  }
  // Forgets what was appended; the blocks stay for the next pieces.
  void Clear() {
    FBlock = 0;
    FUsed = 0;
  }
  // Appends Count bytes (at most the MaxPiece of Start) and gives their
  // place; false when the places would pass kMaxBytes (nothing appended).
  bool Append(const uint8_t* Bytes, size_t Count, uint32_t& Place) {
    if (Count > FFirst) return false;
    size_t block = FBlock;
    size_t used = FUsed;
    // A piece lies in one block: one that does not fit in what is left
    // starts the next (an empty one too, so that its place is in a block).
    if (used + std::max<size_t>(Count, 1) > BlockSize(block)) {
      ++block;
      used = 0;
    }
    const uint64_t place = BlockStart(block) + used;
    if (place + Count > kMaxBytes) return false;
    while (FBlocks.size() <= block) FBlocks.push_back(NewBlock(BlockSize(FBlocks.size())));
    if (Count > 0) std::memcpy(FBlocks[block].get() + used, Bytes, Count);
    FBlock = block;
    FUsed = used + Count;
    Place = static_cast<uint32_t>(place);
    return true;
  }
  // The bytes at Place (one Append gave).
  const uint8_t* At(uint32_t Place) const {
    const uint64_t units = Place / FFirst + 1;
    const auto block = static_cast<size_t>(std::bit_width(units) - 1);
    return FBlocks[block].get() + (Place - BlockStart(block));
  }

 private:
  static constexpr size_t kFirstBlock = size_t{64} << 10;
  static constexpr size_t kHugePage = size_t{2} << 20;

  size_t BlockSize(size_t Block) const { return FFirst << Block; }
  // Blocks 0..Block-1 hold FFirst * (2^Block - 1) bytes.
  uint64_t BlockStart(size_t Block) const { return uint64_t{FFirst} * ((uint64_t{1} << Block) - 1); }

  // A block left as it is: every byte read was written. Huge pages are
  // asked for where whole ones fit: one fault then fills 2 MB.
  static std::unique_ptr<uint8_t[]> NewBlock(size_t Size) {
    auto block = std::make_unique_for_overwrite<uint8_t[]>(Size);
    const auto start = reinterpret_cast<uintptr_t>(block.get());
    const uintptr_t from = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    const uintptr_t to = (start + Size) & ~uintptr_t{kHugePage - 1};
    // A hint only: without huge pages the block is used as it is.
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    return block;
  }

  std::vector<std::unique_ptr<uint8_t[]>> FBlocks;
  // The size of block 0 (a power of two; 0 before Start).
  size_t FFirst = 0;
  // The block appended to and its bytes used.
  size_t FBlock = 0;
  size_t FUsed = 0;
};

}  // namespace engine
