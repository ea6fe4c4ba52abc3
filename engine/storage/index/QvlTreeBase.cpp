// The abstract page tree: the errors and the item delivery that the B-tree
// and the B+ tree share.
#include "engine/storage/index/QvlTreeBase.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkStrUtils.h"

namespace engine {

// Shared support for the page trees: raising errors, checked delivery of items, the collation
// calls behind CompareTextKeys, and a Find that runs under a temporary Int32 order. Apart from the
// weight tables, built once on first use, nothing here keeps state of its own.
void RaiseTreeDamaged(const TQvlClientStorage& Storage) { throw EQvlEngine(kMsgIndexCorrupt, Storage.Name()); }

void RaiseTreeHeaderDamaged() { throw EQvlEngine(kMsgUnknownTableVersion, {}); }

void DeliverTreeItem(const TQvlClientStorage& Storage, const void* Source, int32_t Size,
                     void* Dest, uint16_t MaxSize) {
  // Size is signed, so a negative length must be refused before the cast to size_t would make it
  // huge.
  if (Size < 0 || Size > MaxSize) throw EQvlEngine(kMsgIndexReadError, Storage.Name());
  std::memmove(Dest, Source, static_cast<size_t>(Size));
}

int CompareTextLevel(const TQvlTextKeyOrder& Order, const char* A, int32_t LenA, const char* B, int32_t LenB) {
  const int c = CompareShortTextBuiltIn(std::string_view(A, static_cast<size_t>(LenA)),
                                        std::string_view(B, static_cast<size_t>(LenB)),
                                        TStrCmpOptions::FromByte(Order.Options));
  // Folded to -1, 0 or 1 because CompareTextKeys passes this on, and a plain 2 would read as
  // kQvlKeyUndecided.
  return (c > 0) - (c < 0);
}

const uint8_t* PlainTextWeights(uint8_t Options) {
  static const auto kTables = [] {
    std::array<std::array<uint8_t, 256>, 8> tables{};
    for (size_t o = 0; o < tables.size(); ++o) {
      for (size_t c = 0; c < 256; ++c) {
        tables[o][c] = BuiltInPlainWeight(static_cast<unsigned char>(c), TStrCmpOptions::FromByte(static_cast<uint8_t>(o)));
      }
    }
    return tables;
  }();
  // The index must stay below 8, the number of tables.
  return kTables[TStrCmpOptions::FromByte(Options).ToByte()].data();
}

int16_t TQvlTreeBase::FindByInt32Order(const void* Item, const TQvlInt32KeyOrder& Order, void* FoundItem,
                                       uint16_t FoundSize) {
  struct TOrderSet {
    TQvlTreeBase& Tree;
    // Runs after Find has its result, and also when Find throws, so later operations do not keep
    // comparing by this order.
    ~TOrderSet() { Tree.SetInt32KeyOrder(nullptr); }
  };
  SetInt32KeyOrder(&Order);
  const TOrderSet set{*this};
  return Find(Item, FoundItem, FoundSize);
}

}  // namespace engine
