// The grammar reads operator chains (a - b + c, OR, AND, UNION, INTERSECT)
// in a loop, left to right, and holds them right-nested.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace engine {

// Folds Chain from its end: each node takes the nodes after it as its right
// side through Link(node, rest). Returns the first node; Chain is not empty.
template <class TNode, class FLink>
std::unique_ptr<TNode> NestFromRight(std::vector<std::unique_ptr<TNode>>& Chain, FLink Link) {
  while (Chain.size() > 1) {
    auto rest = std::move(Chain.back());
    Chain.pop_back();
    Link(*Chain.back(), std::move(rest));
  }
  return std::move(Chain.front());
}

}  // namespace engine
