// The common base of every node of the SQL expression, condition and
// statement trees, and the visitor that a depth-first traversal calls for
// each node it passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "engine/storage/base/QvlKeptBlocks.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

class TQvlBooleanFactor;
class TQvlFactor;
class TQvlFunction;
class TQvlSearchCondition;
class TQvlSqlVariable;

// Any tree object: expression, term, factor, function, value set, boolean
// factor, boolean term, search condition or a statement-tree node. Visitors
// find out the node's class with the As functions below, NodeAs for a final
// class, or dynamic_cast for the rare rest. Nodes come and go by the dozen
// with every statement text: their blocks are kept.
class TQvlSyntaxNode {
 public:
  virtual ~TQvlSyntaxNode() = default;

  // The node as one of the classes the walks of every preparation look for,
  // or null: one virtual call where a dynamic_cast to a class with
  // descendants searches the class tree at every node.
  virtual TQvlFactor* AsFactor() { return nullptr; }
  virtual TQvlFunction* AsFunction() { return nullptr; }
  virtual TQvlSearchCondition* AsSearchCondition() { return nullptr; }
  virtual TQvlBooleanFactor* AsBooleanFactor() { return nullptr; }
  // Which of the final classes that NodeAs looks for the node is.
  enum class TNodeClass : uint8_t { Other, SimpleFactor, SubQueryComparison, FulltextPredicate };
  virtual TNodeClass NodeClass() const { return TNodeClass::Other; }
  QVL_KEPT_BLOCKS();

 protected:
  TQvlSyntaxNode() = default;
  TQvlSyntaxNode(const TQvlSyntaxNode&) = default;
  TQvlSyntaxNode& operator=(const TQvlSyntaxNode&) = default;
};

// Takes the blocks of a tree's short lists (arguments, select items, FROM
// references, values) from the kept blocks, as the nodes take theirs: each
// statement text makes and frees a few of them.
template <class T>
struct TQvlKeptAllocator {
  using value_type = T;
  TQvlKeptAllocator() = default;
  template <class U>
  TQvlKeptAllocator(const TQvlKeptAllocator<U>&) noexcept {}
  T* allocate(std::size_t Count) { return static_cast<T*>(TQvlKeptBlocks::Take(Count * sizeof(T))); }
  void deallocate(T* Block, std::size_t Count) noexcept { TQvlKeptBlocks::Give(Block, Count * sizeof(T)); }
  friend bool operator==(const TQvlKeptAllocator&, const TQvlKeptAllocator&) { return true; }
};

// A list of a tree node.
template <class T>
using TQvlNodeList = std::vector<T, TQvlKeptAllocator<T>>;
// A short list that a preparation makes and frees (ratings, plan orders).
template <class T>
using TQvlKeptList = std::vector<T, TQvlKeptAllocator<T>>;

// Node as the final class T (one that names its TNodeClass as kNodeClass),
// or null: one virtual call, where a dynamic_cast would search the class
// tree, and a type comparison compare the names, at every node of the walks
// that each preparation makes.
template <class T>
T* NodeAs(TQvlSyntaxNode& Node) {
  static_assert(std::is_final_v<T>);
  return Node.NodeClass() == T::kNodeClass ? static_cast<T*>(&Node) : nullptr;
}
template <class T>
const T* NodeAs(const TQvlSyntaxNode& Node) {
  static_assert(std::is_final_v<T>);
  return Node.NodeClass() == T::kNodeClass ? static_cast<const T*>(&Node) : nullptr;
}

// Called by TraverseDepthFirst for each node before its children. The result
// never stops the walk.
class TQvlSyntaxNodeVisitor {
 public:
  virtual ~TQvlSyntaxNodeVisitor() = default;
  virtual bool PerformOperation(TQvlSyntaxNode& Node) = 0;
};

// Resolves a column name that no relation of the context has: true with the
// variable that stands for the outer column. May be unassigned (empty).
using TQvlOuterReferenceCallback =
    std::function<bool(const String& ColumnName, TQvlSqlVariable*& Variable)>;

}  // namespace engine
