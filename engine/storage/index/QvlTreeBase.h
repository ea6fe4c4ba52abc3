// The abstract interface of an ordered page tree inside one client storage:
// the page B-tree (fixed-size items) and the B+ tree (variable-size items)
// implement it. Items are opaque byte strings ordered by the owner's callback.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/pages/QvlPageMan.h"

namespace engine {

// Option value handed to the compare callback; the trees pass 0.
using TVglOptions = uint32_t;

// Whether item X sorts before item Y. Z is the tree's work variable,
// CompareParam the value given to New or Open. Two items are equal when
// neither sorts before the other. X and Y point at whole stored items (or the
// caller's probe); a callback reads no more than an item holds.
using TVglFun = std::function<bool(const void* X, const void* Y, void* Z, TVglOptions Options,
                                   void* CompareParam)>;

// The smallest page either tree takes.
inline constexpr int32_t kQvlTreeMinPageSize = 256;

// A page size the page manager can hold: a divisor or a multiple of the tile.
inline bool QvlTreePageFitsTiles(int32_t PageSize, int32_t TileSize) {
  if (PageSize <= 0 || TileSize <= 0) return false;
  return PageSize <= TileSize ? TileSize % PageSize == 0 : PageSize % TileSize == 0;
}

// Whether Site holds page PageNo, loaded and not stale.
inline bool QvlSiteHoldsPage(const TQvlStoragePageSite& Site, int32_t PageNo) {
  return Site.PageNo() == PageNo && Site.StorageTile() && !Site.StorageTile()->IsStale();
}

// An order of keys that a tree may apply itself instead of calling the
// compare function: signed little-endian Int32 levels compared in turn,
// each optionally behind a null byte (a zero byte sorts first, and two zero
// bytes make the level equal) and optionally reversed; keys equal on every
// level are ordered by the Int32 at offset 0 (with RecordTiebreak; without
// it they are equal). The owner sets it only while it answers exactly as
// the function does.
struct TQvlInt32KeyOrder {
  struct TLevel {
    uint16_t At = 0;
    bool NullByte = false;
    bool Descending = false;
  };
  static constexpr int kMaxLevels = 8;
  std::array<TLevel, kMaxLevels> Levels{};
  int Count = 0;
  // Bytes from the key's start that the levels span.
  uint16_t Size = 0;
  bool RecordTiebreak = true;
};

inline int32_t LoadInt32Key(const uint8_t* P) {
  return static_cast<int32_t>(uint32_t{P[0]} | uint32_t{P[1]} << 8 | uint32_t{P[2]} << 16 | uint32_t{P[3]} << 24);
}

// Three-way comparison of keys X and Y on Order's levels only.
inline int CompareInt32Levels(const TQvlInt32KeyOrder& Order, const uint8_t* X, const uint8_t* Y) {
  for (int i = 0; i < Order.Count; ++i) {
    const TQvlInt32KeyOrder::TLevel& level = Order.Levels[static_cast<size_t>(i)];
    const uint8_t* a = X + level.At;
    const uint8_t* b = Y + level.At;
    int c = 0;
    if (!level.NullByte) {
      const int32_t x = LoadInt32Key(a);
      const int32_t y = LoadInt32Key(b);
      c = (x > y) - (x < y);
    } else if (a[0] == 0 || b[0] == 0) {
      c = (a[0] > b[0]) - (a[0] < b[0]);
    } else {
      const int32_t x = LoadInt32Key(a + 1);
      const int32_t y = LoadInt32Key(b + 1);
      c = (x > y) - (x < y);
    }
    if (c != 0) return level.Descending ? -c : c;
  }
  return 0;
}

// Three-way comparison of keys X and Y by Order.
inline int CompareByInt32Order(const TQvlInt32KeyOrder& Order, const uint8_t* X, const uint8_t* Y) {
  if (const int c = CompareInt32Levels(Order, X, Y); c != 0 || !Order.RecordTiebreak) return c;
  const int32_t x = LoadInt32Key(X);
  const int32_t y = LoadInt32Key(Y);
  return (x > y) - (x < y);
}

// An order of keys of one 8-bit text level in the built-in collation that a
// tree may apply itself: the level at offset At (behind a null byte when
// NullByte: a zero byte sorts first, two make the level equal), its length
// in Width bytes, then the characters; the whole level takes Size bytes, or
// only as many as its text when VarText; Room is what a key holds from At
// on. Keys equal on the level are ordered by the Int32 at offset 0. The
// owner sets it only while it answers exactly as the compare function does.
struct TQvlTextKeyOrder {
  uint16_t At = 0;
  uint16_t Size = 0;
  int32_t Room = 0;
  uint8_t Width = 1;
  uint8_t Options = 0;  // TStrCmpOptions as a byte
  bool NullByte = false;
  bool VarText = false;
  bool Descending = false;
  // The plain weights of the 256 codes under Options (PlainTextWeights), or
  // null: texts whose first differing codes both have one compare as them.
  const uint8_t* Weights = nullptr;
};

// The built-in collation's plain weight of each 8-bit code under the options
// byte (0 for a code not weighed on its own); one table per options value,
// kept for the process.
const uint8_t* PlainTextWeights(uint8_t Options);

// What CompareTextKeys answers when only the compare function can tell
// (a part cut short or longer than the level, or a closing zero, which
// asks for a prefix comparison).
inline constexpr int kQvlKeyUndecided = 2;

// The collation's answer for two texts of an order's level (-1, 0 or 1).
int CompareTextLevel(const TQvlTextKeyOrder& Order, const char* A, int32_t LenA, const char* B, int32_t LenB);

// Three-way comparison of keys X and Y by Order, the record tie included,
// or kQvlKeyUndecided. Equal texts, and texts whose first differing codes
// both have a plain weight of their own, are settled here; the collation
// answers the rest.
inline int CompareTextKeys(const TQvlTextKeyOrder& Order, const uint8_t* X, const uint8_t* Y) {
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
    const int32_t common = std::min(lenX, lenY);
    const int32_t k = NextByteDifference(a, b, 0, common);
    int wa = 0;
    int wb = 0;
    if (k < common && Order.Weights != nullptr) {
      wa = Order.Weights[static_cast<uint8_t>(a[k])];
      wb = Order.Weights[static_cast<uint8_t>(b[k])];
    }
    if (k == common && lenX == lenY) {
      c = 0;
    } else if (wa != 0 && wb != 0 && wa != wb) {
      c = wa < wb ? -1 : 1;
    } else {
      c = CompareTextLevel(Order, a, lenX, b, lenY);
    }
  }
  if (c != 0) return Order.Descending ? -c : c;
  const int32_t recX = LoadInt32Key(X);
  const int32_t recY = LoadInt32Key(Y);
  return (recX > recY) - (recX < recY);
}

// Receives stored keys in runs: the first of Count keys that lie Stride
// bytes apart in one page; answers false to end the walk. The keys may be
// read only while the call lasts.
using TQvlKeyRunVisitor = std::function<bool(const uint8_t* Keys, int Count, int Stride)>;
// A run of Count data records Stride bytes apart, the first of them record
// FirstRecNo; true to go on with the next run.
using TQvlRecordRunVisitor = std::function<bool(const uint8_t* Records, int Count, int Stride, int32_t FirstRecNo)>;

// Results of the search operations.
inline constexpr int16_t kQvlTreeFound = 0;      // an item was delivered
inline constexpr int16_t kQvlTreeNone = 1;       // no such item (empty, no successor, ...)
inline constexpr int16_t kQvlTreeNotStored = -1;  // the given item is not in the tree

// Trees never hold more levels than this; a deeper path is a damaged file.
inline constexpr int kQvlMaxTreeHeight = 30;

// An ordered page tree. Not thread-safe: the owner serialises access.
// Damaged pages raise EQvlEngine 95, damaged header values EQvlEngine 134.
class TQvlTreeBase {
 public:
  TQvlTreeBase() = default;
  TQvlTreeBase(const TQvlTreeBase&) = delete;
  TQvlTreeBase& operator=(const TQvlTreeBase&) = delete;
  virtual ~TQvlTreeBase() = default;

  // Format version of the pages.
  virtual uint16_t GetVersion() const = 0;
  // Levels of the tree, 0 when empty.
  virtual uint16_t GetHeight() = 0;
  virtual int32_t GetItemCount() = 0;
  // Where the tree header starts in page 0, and its length in bytes.
  virtual uint16_t GetOffset() const = 0;
  virtual uint16_t GetHeaderSize() const = 0;
  virtual int64_t GetSize() = 0;
  virtual int32_t GetPageSize() = 0;
  // How many items the tree can hold.
  virtual int32_t CalcCapacity() = 0;

  // A new unopened tree of the same kind and settings over Storage (not owned).
  virtual std::unique_ptr<TQvlTreeBase> Clone(TQvlClientStorage& Storage) const = 0;

  // Initialises an empty tree in the (new) storage.
  virtual void New(int32_t PageSize, void* CompareParam) = 0;
  virtual void Open(void* CompareParam) = 0;
  // Reads every page once (cache warm-up).
  virtual void Preload() = 0;
  // Writes the changed pages and fixes the storage's page count.
  virtual void Flush() = 0;
  // Drops the changes not yet flushed.
  virtual void Undo() = 0;
  // Forgets loaded pages after another session or process changed the file.
  virtual void Update() = 0;
  virtual void UpdateDir() = 0;
  virtual void Close() = 0;

  // Walks all items in order: how many there are, and how many do not sort
  // strictly after their predecessor.
  virtual void Check(int32_t& ItemCount, int32_t& WrongSortCount) = 0;

  // Navigation. Each copies the delivered item into the caller's buffer of
  // MaxSize (or SuccSize, ...) bytes; an item larger than the buffer raises
  // EQvlEngine 91. Item and the result buffer may be the same memory.
  virtual int16_t FindFirst(void* Item, uint16_t MaxSize) = 0;
  virtual int16_t FindLast(void* Item, uint16_t MaxSize) = 0;
  virtual int16_t FindNext(const void* Item, void* SuccItem, uint16_t SuccSize) = 0;
  virtual int16_t FindPrev(const void* Item, void* PrevItem, uint16_t PrevSize) = 0;
  // The item equal to Item, else the smallest greater one.
  virtual int16_t Find(const void* Item, void* FoundItem, uint16_t FoundSize) = 0;
  // 1-based position of Item in the order (0 when there is none).
  virtual int32_t CalcItemSequenceNo(const void* Item) = 0;

  // Stores an item of ItemSize bytes; false when nothing was stored (the
  // B-tree keeps one of equal items). Too large an item raises EQvlEngine 11.
  virtual bool Insert(const void* Item, uint16_t ItemSize) = 0;
  // Insert, unless an item equal to Item is stored (then false). The B-tree
  // keeps one of equal items anyway.
  virtual bool InsertOnce(const void* Item, uint16_t ItemSize) { return Insert(Item, ItemSize); }
  // True when the item was found and removed.
  virtual bool Delete(const void* Item) = 0;
  // Replaces the stored item equal to Item by NewItem (NewSize bytes, as
  // many as the stored item holds) within the item's leaf, where NewItem
  // lies strictly between two other items of that leaf (a tree may accept
  // only its neighbours there). False, and nothing changed, otherwise (also
  // when Item is not stored): the caller then deletes and inserts.
  virtual bool ReplaceInPlace(const void* Item, const void* NewItem, uint16_t NewSize) {
    (void)Item;
    (void)NewItem;
    (void)NewSize;
    return false;
  }
  // Removes all items.
  virtual void Clear() = 0;
  // No operation in both trees.
  virtual void BulkInsert() = 0;
  // Between these calls the inserted keys come mostly ascending (a build
  // from sorted entries): a tree may reuse the leaf of its last insertion.
  virtual void BeginSequentialInserts() {}
  virtual void EndSequentialInserts() {}
  // Until called again with nullptr, compares keys by Order (copied) where
  // the tree can; the compare function stays in use elsewhere.
  virtual void SetInt32KeyOrder(const TQvlInt32KeyOrder* Order) { (void)Order; }
  // The same for an order of one text level.
  virtual void SetTextKeyOrder(const TQvlTextKeyOrder* Order) { (void)Order; }
  // Find, comparing keys by Order, which must order the keys exactly as
  // the compare function does. Called while SetInt32KeyOrder set none;
  // none is set afterwards.
  virtual int16_t FindByInt32Order(const void* Item, const TQvlInt32KeyOrder& Order, void* FoundItem,
                                   uint16_t FoundSize);
  // The owner changed a field of its own in page 0, outside the tree's
  // header, since the storage's change count was Before: what the tree keeps
  // of its last operation's place stays true.
  virtual void OwnerFieldWritten(uint64_t Before) { (void)Before; }
};

// Raises EQvlEngine 95 for a damaged tree page of Storage.
[[noreturn]] void RaiseTreeDamaged(const TQvlClientStorage& Storage);
// Raises EQvlEngine 134 for a tree header value out of bounds.
[[noreturn]] void RaiseTreeHeaderDamaged();
// Copies Size bytes of a stored item into the caller's buffer of MaxSize
// bytes (memmove: the buffer may hold the probe); a longer item raises
// EQvlEngine 91.
void DeliverTreeItem(const TQvlClientStorage& Storage, const void* Source, int32_t Size,
                     void* Dest, uint16_t MaxSize);

}  // namespace engine
