// The B+ tree of variable-size items in slotted pages: inner pages hold
// separator keys and child page numbers, chained leaf pages hold the items.
// Used by index files with variable-size keys and by the B+ tree table file.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/storage/index/QvlTreeBase.h"

namespace engine {

// Slotted page of page size P: items lie back to back from the item offset
// upward; the Int16 item count N is at P - 2; below it the Int16 slot a
// (a = 1..N) at P - 2 - 2a holds the end of item a-1, where item a starts.
// Every slot read is checked against the item area, so a damaged page gives
// EQvlEngine 95 and never an access outside the page.
class TQvlBPlusPage {
 public:
  // Storage names the file in errors; MaxItemSize is the tree's largest item.
  TQvlBPlusPage(TQvlClientStorage& Storage, TVglFun CompareFunction, void* CompareParam,
                uint16_t ItemOffset, int32_t MaxItemSize);
  TQvlBPlusPage(const TQvlBPlusPage&) = delete;
  TQvlBPlusPage& operator=(const TQvlBPlusPage&) = delete;
  virtual ~TQvlBPlusPage();

  virtual bool IsLeaf() const = 0;
  virtual uint16_t GetKeySize(int KeyIndex);
  // Moves items FromIndex..N-1 to the start of the initialised Target page.
  virtual void MoveItemsTo(TQvlStoragePageSite& Target, int FromIndex);
  // Appends all items of Source after the own ones.
  virtual void AppendItemsFrom(TQvlStoragePageSite& Source);
  virtual bool CanInsert(int KeySize) = 0;
  // Whether this page, the parent's separator and the Right page fit one page.
  virtual bool CanMerge(int ParentKeySize, TQvlStoragePageSite& Right) = 0;
  virtual void InitializePage();
  virtual void InsertKey(int KeyIndex, const void* Key, const void* Data, int KeySize) = 0;

  int32_t PageNo() const { return FStoragePage->PageNo(); }
  TQvlStoragePageSite& Site() { return *FStoragePage; }
  // A new, zeroed page PageNo in the site, initialised for this kind.
  void CreatePage(int32_t PageNo);
  // Attaches PageNo (when not attached yet) and checks count and item end.
  void LoadPage(int32_t PageNo);
  void UnloadPage();
  // Copies the whole item into Item (MaxItemSize bytes); longer: EQvlEngine 91.
  void GetItem(int KeyIndex, void* Item, uint16_t MaxItemSize);
  void DeleteKey(int KeyIndex);
  // Overwrites item KeyIndex with Item when it holds Size bytes: false, and
  // nothing written, when its size differs.
  bool OverwriteItem(int KeyIndex, const void* Item, int Size);

  int Count() const;
  // End of the last item (the item offset when empty).
  int ItemsEnd() const;
  int FreeSpace() const { return FPageSize - 2 * Count() - ItemsEnd() - 2; }
  // (end of items + 2N + 2) * 100 div P.
  int FillPercent() const;
  // Items not greater than / less than Key (0..N), by halving.
  int UpperBound(const void* Key);
  int LowerBound(const void* Key);
  // Item KeyIndex as the compare callback sees it, in place in the page.
  const uint8_t* ComparableItem(int KeyIndex);
  bool IsLess(const void* X, const void* Y) {
    if (const TQvlTextKeyOrder* order = FTextOrder != nullptr ? *FTextOrder : nullptr) {
      const int c = CompareTextKeys(*order, static_cast<const uint8_t*>(X), static_cast<const uint8_t*>(Y));
      if (c != kQvlKeyUndecided) return c < 0;
    }
    return FOnIsLess(X, Y, FScratch.data(), 0, FIsLessParameter);
  }
  // Where the tree keeps the text order it applies itself (null: none).
  void UseTextOrder(const TQvlTextKeyOrder* const* Order) { FTextOrder = Order; }
  bool Equals(const void* Key, int KeyIndex);
  // Whether item Ub - 1 equals Key, where Ub is Key's upper bound (so that
  // item is known not to be greater): one comparison.
  bool EqualsBefore(const void* Key, int Ub);
  // Key's upper bound when it is Hint or Hint + 1, inside the page (between
  // its first and last item), from the items around them; else -1.
  int UpperBoundNear(const void* Key, int Hint);
  // Start and end of item KeyIndex (0-based) in the page, checked.
  int ItemStart(int KeyIndex) const;
  int ItemEnd(int KeyIndex) const { return ItemStart(KeyIndex + 1); }

 protected:
  int Slot(int A) const;
  void SetSlot(int A, int Value);
  void SetCount(int Value);
  uint8_t* Base() const { return FBase; }
  void Attached();
  // Item KeyIndex for a search; Limit is the end of the item area.
  const uint8_t* ProbeItem(int KeyIndex, int Limit);
  [[noreturn]] void RaiseDamaged() const;
  // Makes room for Size bytes at the start of item KeyIndex and returns its offset.
  int OpenGap(int KeyIndex, int Size);
  // Slot checks of another page site with this page's layout.
  int CountOf(TQvlStoragePageSite& Site) const;
  int SlotOf(TQvlStoragePageSite& Site, int A, int N) const;
  int ItemsEndOf(TQvlStoragePageSite& Site) const;

  TQvlClientStorage* FStorage;
  TVglFun FOnIsLess;
  void* FIsLessParameter;
  const TQvlTextKeyOrder* const* FTextOrder = nullptr;
  std::unique_ptr<TQvlStoragePageSite> FStoragePage;
  uint16_t FItemOffset;
  int32_t FPageSize = 0;
  int32_t FMaxItemSize;
  uint8_t* FBase = nullptr;
  const uint8_t* FInPlaceLimit = nullptr;
  // The last search of this page object ended after the last item.
  bool FEndsLast = true;
  // The scratch record handed to the callback and the copy of an item that
  // lies too close to the end of its cached memory to be read in place.
  std::vector<uint8_t> FScratch;
  std::vector<uint8_t> FNearEnd;
};

// Inner page: Int32 child 0 at offset 0, then items of a key and the Int32
// child that follows it; child k lies just before the start of item k.
class TQvlBPlusInnerPage : public TQvlBPlusPage {
 public:
  static constexpr uint16_t kItemOffset = 4;
  TQvlBPlusInnerPage(TQvlClientStorage& Storage, TVglFun CompareFunction, void* CompareParam,
                     int32_t MaxItemSize);

  bool IsLeaf() const override { return false; }
  uint16_t GetKeySize(int KeyIndex) override;
  void MoveItemsTo(TQvlStoragePageSite& Target, int FromIndex) override;
  bool CanInsert(int KeySize) override;
  bool CanMerge(int ParentKeySize, TQvlStoragePageSite& Right) override;
  // Stores Key and then the 4-byte child page at Data.
  void InsertKey(int KeyIndex, const void* Key, const void* Data, int KeySize) override;

  int32_t GetChildPageNo(int KeyIndex) const;
  // Sets child 0.
  void SetChildPageNo(int32_t PageNo);
  // The child at the upper-bound position of Key.
  int32_t FindFollowUpPage(const void* Key);
  void Delete() {}
};

// Leaf page: Int32 previous and Int32 next leaf (0 = none), then the items.
class TQvlBPlusLeafPage : public TQvlBPlusPage {
 public:
  static constexpr uint16_t kItemOffset = 8;
  TQvlBPlusLeafPage(TQvlClientStorage& Storage, TVglFun CompareFunction, void* CompareParam,
                    int32_t MaxItemSize, uint16_t ValueSize);

  bool IsLeaf() const override { return true; }
  uint16_t GetKeySize(int KeyIndex) override;
  void MoveItemsTo(TQvlStoragePageSite& Target, int FromIndex) override;
  void AppendItemsFrom(TQvlStoragePageSite& Source) override;
  bool CanInsert(int KeySize) override;
  bool CanMerge(int ParentKeySize, TQvlStoragePageSite& Right) override;
  void InitializePage() override;
  void InsertKey(int KeyIndex, const void* Key, const void* Data, int KeySize) override;

  // The key part of item KeyIndex.
  void GetKey(int KeyIndex, void* Key, uint16_t MaxSize);
  int32_t PrevLeaf() const;
  int32_t NextLeaf() const;

 private:
  // Sets the previous-leaf link of page PageNo (when not 0) to Value.
  void SetPrevOf(int32_t PageNo, int32_t Value);

  uint16_t FValueSize;
  std::unique_ptr<TQvlStoragePageSite> FWorkPageSite;
};

// Header (22 bytes at the tree's offset in page 0): Int32 page count (page 0
// included), Int16 height (0 = empty), Int32 root, Int32 free-list head,
// Int32 page size, Int32 item count. New pages are appended at the end; a
// freed last page shortens the file, other freed pages go on a list that is
// never taken from. Deletions rebalance by merging only.
class TQvlBPlusTree : public TQvlTreeBase {
 public:
  TQvlBPlusTree(TQvlClientStorage& Storage, uint16_t Version, uint16_t Offset,
                TVglFun CompareFunction);
  // A tree with the offset and compare callback of Source.
  TQvlBPlusTree(TQvlClientStorage& Storage, const TQvlBPlusTree& Source);
  ~TQvlBPlusTree() override;

  static int32_t CalcPageSize(uint16_t Version, uint16_t MaxKeySize, int32_t Capacity);
  // The largest item a tree of PageSize accepts: a quarter page less some
  // room, so that a split always leaves both halves space for the new item.
  static int32_t MaxItemSizeFor(int32_t PageSize);

  uint16_t GetVersion() const override { return 6; }
  uint16_t GetHeight() override;
  int32_t GetItemCount() override;
  uint16_t GetOffset() const override { return FOffset; }
  uint16_t GetHeaderSize() const override { return 22; }
  int64_t GetSize() override { return 0; }
  int32_t GetPageSize() override;
  int32_t CalcCapacity() override { return INT32_MAX; }
  std::unique_ptr<TQvlTreeBase> Clone(TQvlClientStorage& Storage) const override;

  void New(int32_t PageSize, void* CompareParam) override;
  void Open(void* CompareParam) override;
  void Preload() override;
  void Flush() override;
  void Undo() override;
  void Update() override;
  void UpdateDir() override;
  void Close() override;
  void Check(int32_t& ItemCount, int32_t& WrongSortCount) override;
  void SetTextKeyOrder(const TQvlTextKeyOrder* Order) override;

  int16_t FindFirst(void* Item, uint16_t MaxSize) override;
  int16_t FindLast(void* Item, uint16_t MaxSize) override;
  int16_t FindNext(const void* Item, void* SuccItem, uint16_t SuccSize) override;
  int16_t FindPrev(const void* Item, void* PrevItem, uint16_t PrevSize) override;
  int16_t Find(const void* Item, void* FoundItem, uint16_t FoundSize) override;
  // The 1-based position of the first item equal to Item, 0 when none.
  int32_t CalcItemSequenceNo(const void* Item) override;
  // Equal items are kept, the new one after them.
  bool Insert(const void* Item, uint16_t ItemSize) override;
  // Insert, unless an item equal to Item is stored (then false): the equal
  // item sits just before Item's place, so no second search is needed.
  bool InsertUnique(const void* Item, uint16_t ItemSize);
  bool InsertOnce(const void* Item, uint16_t ItemSize) override { return InsertUnique(Item, ItemSize); }
  bool Delete(const void* Item) override;
  bool ReplaceInPlace(const void* Item, const void* NewItem, uint16_t NewSize) override;
  void OwnerFieldWritten(uint64_t Before) override;
  void Clear() override;
  void BulkInsert() override {}

  bool IsOpen() const { return FHeaderPageSite != nullptr; }
  bool IsEmpty();
  int32_t PageCount();
  int32_t MaxItemSize() const { return FMaxItemSize; }

 private:
  // Leaf order of the tree with a Fenwick tree of item counts, so that a
  // sequence number costs a descent; rebuilt after a split or a merge.
  struct TSequenceCache {
    bool Valid = false;
    int32_t ItemCount = 0;
    int32_t PageCount = 0;
    std::unordered_map<int32_t, int32_t> IndexOf;
    std::vector<int64_t> Sums;
    void Add(int32_t Index, int64_t Delta);
    int64_t Prefix(int32_t Index) const;
  };

  void CheckOpen() const;
  void ReadHeader();
  void WriteHeader();
  [[noreturn]] void RaiseDamaged() const;
  std::unique_ptr<TQvlBPlusPage> MakePage(bool Leaf);
  // The page object of level L (0 = root), of the kind the height gives.
  TQvlBPlusPage& Level(int L);
  TQvlBPlusInnerPage& Inner(int L) { return static_cast<TQvlBPlusInnerPage&>(Level(L)); }
  TQvlBPlusLeafPage& Leaf() { return static_cast<TQvlBPlusLeafPage&>(Level(FHdrHeight - 1)); }
  void LoadLevel(TQvlBPlusPage& Page, int32_t PageNo);
  void CheckNotOnPath(int L, int32_t PageNo) const;
  void ResetPages();

  // Loads the path to the leaf for Key (upper-bound or lower-bound children).
  TQvlBPlusLeafPage& Descend(const void* Key, bool Lower);
  // The leaf and Key's upper bound in it: from the finger when Key falls
  // inside its leaf, else by a descent.
  TQvlBPlusLeafPage& Place(const void* Key, int& Ub);
  // Notes the leaf of the loaded path and the last key's upper bound Pos
  // there as the finger.
  void SetFinger(int Pos);
  void DropFinger() { FFinger.Valid = false; }
  // Loads the path to the first (or last) leaf.
  TQvlBPlusLeafPage& DescendEdge(bool Last);
  // Moves the loaded path to the next (previous) leaf; false past the end.
  bool StepLeaf(bool Forward, int32_t& Visits);
  int16_t DeliverFirstFrom(bool Forward, void* Dest, uint16_t Size, int32_t& Visits);

  int32_t AllocPage();
  void FreePage(int32_t PageNo, TQvlStoragePageSite& Site);
  // Inserts at position Pos of level L, splitting first when needed;
  // true when a page was split.
  bool InsertIntoLevel(int L, int Pos, const void* Key, const void* Data, int KeySize);
  bool InsertItem(const void* Item, uint16_t ItemSize, bool Unique);
  bool SplitLevel(int& L, int& Pos, int NewSize);
  int ChooseSplit(TQvlBPlusPage& Page, int Pos, int NewSize);
  // Rebalances level L after a delete; true when pages were merged or freed.
  bool Rebalance(int L);
  bool Merge(int L, int J);

  void WalkLeaves(const std::function<void(TQvlBPlusLeafPage&)>& Visit);
  void EnsureSequenceCache();

  TQvlClientStorage* FStorage;
  uint16_t FOffset;
  TVglFun FOnIsLess;
  void* FIsLessParam = nullptr;
  // The text order set by SetTextKeyOrder, and what the pages look at.
  TQvlTextKeyOrder FTextOrder;
  const TQvlTextKeyOrder* FInlineTextOrder = nullptr;
  std::unique_ptr<TQvlStoragePageSite> FHeaderPageSite;
  std::unique_ptr<TQvlStoragePageSite> FWorkPageSite;
  uint16_t FValueSize = 0;
  std::vector<std::unique_ptr<TQvlBPlusPage>> FPages;

  int32_t FPageSize = 0;
  int32_t FMaxItemSize = 0;
  // Child index taken at each inner level by the last descent.
  std::vector<int> FChildIdx;
  // Header values read at the start of each operation.
  int32_t FHdrPageCount = 0;
  int32_t FHdrHeight = 0;
  int32_t FHdrRoot = 0;
  int32_t FHdrFreeHead = 0;
  int32_t FHdrItemCount = 0;
  int32_t FStoragePages = 0;
  TSequenceCache FSequence;
  // Where the last insert, delete or search ended: the leaf of the loaded
  // path and the upper bound of that operation's key there. It holds while the storage's change
  // count stands where that operation left it (no page of the file changed
  // since, by any session) and no split or merge came between; a key that
  // falls inside that leaf is placed there without a descent (the removal
  // and re-insertion of a moved record's entry, an insert after its
  // uniqueness search).
  struct TFinger {
    bool Valid = false;
    uint64_t ChangeCount = 0;
    int Pos = 0;
  };
  TFinger FFinger;
};

}  // namespace engine
