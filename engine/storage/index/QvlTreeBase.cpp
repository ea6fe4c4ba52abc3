// The abstract page tree: the errors and the item delivery that the B-tree
// and the B+ tree share.
#include "engine/storage/index/QvlTreeBase.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkStrUtils.h"

namespace engine {

void RaiseTreeDamaged(const TQvlClientStorage& Storage) { throw EQvlEngine(kMsgIndexCorrupt, Storage.Name()); }

void RaiseTreeHeaderDamaged() { throw EQvlEngine(kMsgUnknownTableVersion, {}); }

void DeliverTreeItem(const TQvlClientStorage& Storage, const void* Source, int32_t Size,
                     void* Dest, uint16_t MaxSize) {
  if (Size < 0 || Size > MaxSize) throw EQvlEngine(kMsgIndexReadError, Storage.Name());
  std::memmove(Dest, Source, static_cast<size_t>(Size));
}

int CompareTextKeys(const TQvlTextKeyOrder& Order, const uint8_t* X, const uint8_t* Y) {
  const int32_t extra = Order.NullByte ? 1 : 0;
  const int32_t width = Order.Width;
  const int32_t full = Order.Size;
  const int32_t room = Order.Room;
  if (room < extra + 2 || full < extra + width) return kQvlKeyUndecided;
  if (!Order.VarText && full > room) return kQvlKeyUndecided;
  const uint8_t* x = X + Order.At;
  const uint8_t* y = Y + Order.At;
  int c = 0;
  if (extra != 0 && (x[0] == 0 || y[0] == 0)) {
    // A null sorts first; two nulls are equal.
    c = (x[0] > y[0]) - (x[0] < y[0]);
  } else {
    x += extra;
    y += extra;
    int32_t lenX = 0;
    int32_t lenY = 0;
    if (Order.VarText) {
      lenX = width == 1 ? x[0] : x[0] | (x[1] << 8);
      lenY = width == 1 ? y[0] : y[0] | (y[1] << 8);
      const int32_t most = std::min(full, room) - extra - width;
      if (lenX > most || lenY > most) return kQvlKeyUndecided;
    } else {
      const int32_t most = full - extra - width;
      lenX = std::clamp<int32_t>(width == 1 ? x[0] : static_cast<int16_t>(x[0] | (x[1] << 8)), 0, most);
      lenY = std::clamp<int32_t>(width == 1 ? y[0] : static_cast<int16_t>(y[0] | (y[1] << 8)), 0, most);
    }
    const auto* a = reinterpret_cast<const char*>(x + width);
    const auto* b = reinterpret_cast<const char*>(y + width);
    if ((lenX != 0 && a[lenX - 1] == 0) || (lenY != 0 && b[lenY - 1] == 0)) return kQvlKeyUndecided;
    c = CompareShortTextBuiltIn(std::string_view(a, static_cast<size_t>(lenX)),
                                std::string_view(b, static_cast<size_t>(lenY)), TStrCmpOptions::FromByte(Order.Options));
    c = (c > 0) - (c < 0);
  }
  if (c != 0) return Order.Descending ? -c : c;
  const int32_t recX = LoadInt32Key(X);
  const int32_t recY = LoadInt32Key(Y);
  return (recX > recY) - (recX < recY);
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
