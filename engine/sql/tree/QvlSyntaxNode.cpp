// Per-thread reuse of syntax node blocks.
#include "engine/sql/tree/QvlSyntaxNode.h"

#include "engine/storage/base/QvlKeptBlocks.h"

namespace engine {

void* TQvlSyntaxNode::operator new(std::size_t Size) { return TQvlKeptBlocks::Take(Size); }

void TQvlSyntaxNode::operator delete(void* Block, std::size_t Size) noexcept { TQvlKeptBlocks::Give(Block, Size); }

}  // namespace engine
