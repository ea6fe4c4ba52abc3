// The grammar reads operator chains (a - b + c, OR, AND, UNION, INTERSECT)
// in a loop, left to right, and holds them right-nested.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace engine {

// The nodes of one chain as read, in order. Nearly every chain is one or
// two nodes long: they are held in place, longer chains go on in a vector,
// so that reading a chain takes no heap block of its own.
template <class TNode>
class TNodeChain {
 public:
  void push_back(std::unique_ptr<TNode> Node) {
    if (FCount < FInline.size()) {
      FInline[FCount] = std::move(Node);
    } else {
      FMore.push_back(std::move(Node));
    }
    ++FCount;
  }
  std::unique_ptr<TNode>& back() { return At(FCount - 1); }
  std::unique_ptr<TNode>& front() { return At(0); }
  void pop_back() {
    At(FCount - 1).reset();
    if (FCount > FInline.size()) FMore.pop_back();
    --FCount;
  }
  std::size_t size() const { return FCount; }

 private:
  std::unique_ptr<TNode>& At(std::size_t Index) {
    return Index < FInline.size() ? FInline[Index] : FMore[Index - FInline.size()];
  }

  std::array<std::unique_ptr<TNode>, 4> FInline;
  std::vector<std::unique_ptr<TNode>> FMore;
  std::size_t FCount = 0;
};

// Folds Chain from its end: each node takes the nodes after it as its right
// side through Link(node, rest). Returns the first node; Chain is not empty.
template <class TNode, class FLink>
std::unique_ptr<TNode> NestFromRight(TNodeChain<TNode>& Chain, FLink Link) {
  while (Chain.size() > 1) {
    auto rest = std::move(Chain.back());
    Chain.pop_back();
    Link(*Chain.back(), std::move(rest));
  }
  return std::move(Chain.front());
}

// Reads a chain: one node by Read, then, while Next finds an operator after
// the last node (Next records it on that node and moves past it), one more.
// The chain is folded from the right by Link. A chain of one node, the
// common case, is returned as read.
template <class TNode, class FRead, class FNext, class FLink>
std::unique_ptr<TNode> ReadChain(FRead Read, FNext Next, FLink Link) {
  std::unique_ptr<TNode> first = Read();
  if (!Next(*first)) return first;
  TNodeChain<TNode> chain;
  chain.push_back(std::move(first));
  do {
    chain.push_back(Read());
  } while (Next(*chain.back()));
  return NestFromRight(chain, Link);
}

}  // namespace engine
