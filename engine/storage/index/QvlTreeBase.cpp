// The abstract page tree: the errors and the item delivery that the B-tree
// and the B+ tree share.
#include "engine/storage/index/QvlTreeBase.h"

#include <cstring>

#include "engine/storage/base/QvlMessages.h"

namespace engine {

void RaiseTreeDamaged(const TQvlClientStorage& Storage) { throw EQvlEngine(kMsgIndexCorrupt, Storage.Name()); }

void RaiseTreeHeaderDamaged() { throw EQvlEngine(kMsgUnknownTableVersion, {}); }

void DeliverTreeItem(const TQvlClientStorage& Storage, const void* Source, int32_t Size,
                     void* Dest, uint16_t MaxSize) {
  if (Size < 0 || Size > MaxSize) throw EQvlEngine(kMsgIndexReadError, Storage.Name());
  std::memmove(Dest, Source, static_cast<size_t>(Size));
}

int16_t TQvlTreeBase::FindByInt32Order(const void* Item, const TQvlInt32KeyOrder& Order, void* FoundItem,
                                       uint16_t FoundSize) {
  struct TOrderSet {
    TQvlTreeBase& Tree;
    ~TOrderSet() { Tree.SetInt32KeyOrder(nullptr); }
  };
  SetInt32KeyOrder(&Order);
  const TOrderSet set{*this};
  return Find(Item, FoundItem, FoundSize);
}

}  // namespace engine
