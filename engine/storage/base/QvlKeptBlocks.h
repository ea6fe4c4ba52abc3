// Per-thread reuse of heap blocks for objects that every statement makes and
// frees again (syntax nodes, result sets): a freed block of a kept size waits
// on its thread's list for the next object of that size class instead of
// going back through the heap. Blocks are plain heap blocks, so a block freed
// on another thread than the one that took it simply joins that thread's
// lists. Every build keeps blocks; under the address sanitizer a kept block
// is poisoned while it waits, so a use after give-back is reported.
#pragma once

#include <cstddef>

namespace engine {

class TQvlKeptBlocks {
 public:
  TQvlKeptBlocks() = delete;

  // Blocks up to this size are kept; larger ones use the heap directly.
  static constexpr std::size_t kLargestKept = 2048;

  // A block of at least Size bytes: a kept one when there is one.
  static void* Take(std::size_t Size);
  // Gives back a block that Take returned for Size bytes (or for a size of
  // the same class of 16 bytes); debug builds check the block's class.
  static void Give(void* Block, std::size_t Size) noexcept;
  // Blocks kept on the calling thread for Size bytes' class (for tests).
  static std::size_t KeptCount(std::size_t Size);
};

}  // namespace engine

// In the public part of a class whose objects every statement makes and
// frees again: their blocks come from the kept blocks. A macro rather than a
// base class, so that no class gains a base (and dynamic_cast no step).
#define QVL_KEPT_BLOCKS()                                                                      \
  static void* operator new(std::size_t Size) { return ::engine::TQvlKeptBlocks::Take(Size); } \
  static void operator delete(void* Block, std::size_t Size) noexcept {                        \
    ::engine::TQvlKeptBlocks::Give(Block, Size);                                               \
  }                                                                                            \
  static_assert(true)
