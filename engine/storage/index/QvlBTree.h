// The classic page B-tree of fixed-size items (index files of every version
// up to 6 and the full-text index): insertion and deletion on pages
// of a client storage, with a free-page list from version 3 on.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/storage/index/QvlTreeBase.h"

namespace engine {

// An item in memory: its child page (0 = none) and its key.
struct TQvlBTreeItem {
  int32_t p = 0;
  std::vector<uint8_t> Key;
};

// Page layout (little-endian). Versions 1..3: Int16 p0, Int16 item count,
// items of an Int16 child page and the key. Versions 4..6: Int32 p0, Int16
// count, items of an Int32 child page and the key. The child of item i holds
// the keys between item i and item i+1. Every page but the root holds n..2n
// items; the root is page 1; the leaves all lie at depth Height.
class TQvlBTree : public TQvlTreeBase {
 public:
  // Storage is not owned; Offset is where the tree header starts in page 0.
  TQvlBTree(TQvlClientStorage& Storage, uint16_t Version, uint16_t Offset, TVglFun CompareFunc);
  ~TQvlBTree() override;

  // Bytes of one key; call before New.
  void SetItemSize(uint16_t ItemSize);
  // Page size for a new tree of keys of MaxKeySize bytes that should hold
  // Capacity items.
  static int32_t CalcPageSize(uint16_t Version, uint16_t MaxKeySize, int32_t Capacity);

  uint16_t GetVersion() const override { return FVersion; }
  uint16_t GetHeight() override;
  // The storage's page count times the page capacity: an upper bound.
  int32_t GetItemCount() override;
  uint16_t GetOffset() const override { return static_cast<uint16_t>(FOffset); }
  uint16_t GetHeaderSize() const override;
  int64_t GetSize() override;
  int32_t GetPageSize() override { return FPageSize; }
  int32_t CalcCapacity() override;
  std::unique_ptr<TQvlTreeBase> Clone(TQvlClientStorage& Storage) const override;

  // New and Open report through TreeError (98 bad page size or order, 3 a
  // write failed; 2 page 0 unreadable or the file shorter than the header
  // says). Header values out of bounds raise EQvlEngine 134.
  void New(int32_t PageSize, void* CompareParam) override;
  void Open(void* CompareParam) override;
  void Preload() override;
  void Flush() override;
  void Undo() override;
  void Update() override;
  void UpdateDir() override;
  void Close() override;
  void Check(int32_t& ItemCount, int32_t& WrongSortCount) override;

  int16_t FindFirst(void* Item, uint16_t MaxSize) override;
  int16_t FindLast(void* Item, uint16_t MaxSize) override;
  int16_t FindNext(const void* Item, void* SuccItem, uint16_t SuccSize) override;
  int16_t FindPrev(const void* Item, void* PrevItem, uint16_t PrevSize) override;
  // Also -1 for an empty tree and for a failed search.
  int16_t Find(const void* Item, void* FoundItem, uint16_t FoundSize) override;
  // Exact up to 1000 pages, an estimate from the root's position above.
  int32_t CalcItemSequenceNo(const void* Item) override;
  // ItemSize bytes of Item, zero-filled up to the key size; false when an
  // equal key is stored. A page limit reached raises EQvlEngine 171.
  bool Insert(const void* Item, uint16_t ItemSize) override;
  bool Delete(const void* Item) override;
  bool ReplaceInPlace(const void* Item, const void* NewItem, uint16_t NewSize) override;
  void Clear() override;
  void BulkInsert() override {}
  // In use while the key size holds the levels.
  void SetInt32KeyOrder(const TQvlInt32KeyOrder* Order) override;
  // An order of one Int32 level without a null byte is searched by a
  // binary search comparing the two integers in place; other orders as Find.
  int16_t FindByInt32Order(const void* Item, const TQvlInt32KeyOrder& Order, void* FoundItem,
                           uint16_t FoundSize) override;
  // Between these two calls Insert may reuse the leaf of its previous
  // insertion when the new key provably belongs there, which makes runs of
  // ascending keys cheap. Any other change of the tree ends the reuse until
  // the next insertion that searches the whole path.
  void BeginSequentialInserts() override;
  void EndSequentialInserts() override;
  // Inserts the first of KeyCount keys of ItemSize bytes each, stored one
  // after the other, as Insert does; between sequential-insert calls it
  // then merges the following keys into the same leaf in one pass that
  // moves each stored item once, as long as each key is greater than the
  // one before it, lies below the leaf's upper bound, equals no stored key
  // and the leaf has room. Gives the number of keys inserted: 0 when an
  // equal key to the first is stored.
  int InsertRun(const void* Keys, int KeyCount, uint16_t ItemSize);

  // When on, a full leaf first passes items to a neighbour leaf with room
  // (through the parent's separator) and splits only when neither has
  // room: trees filled in ascending runs then keep their pages fuller. The
  // layout and the n..2n items per page stay as they are. Off by default.
  void SetShareWithNeighbours(bool Value) { FShareWithNeighbours = Value; }

  // Declares that the comparison function orders keys by the signed
  // little-endian Int32 at FirstAt, then by the one at SecondAt: the tree
  // then compares such keys inline. Both fields must lie within the key.
  void SetInt32PairOrder(uint16_t FirstAt, uint16_t SecondAt);

  // Calls Visit with each stored key from the first one not less than From,
  // in order, until it answers false or the keys run out. Visit sees the
  // key in the page and must not change the tree.
  void ForEachFrom(const void* From, const std::function<bool(const uint8_t* Key)>& Visit);
  // The same keys in runs: Visit gets the first key of Count keys that lie
  // Stride bytes apart in one page (the rest of a leaf, or one key of an
  // inner page) and answers false to stop. From null: from the first key.
  void ForEachRunFrom(const void* From, const TQvlKeyRunVisitor& Visit);

  // Room in page 0 after the tree header that the owner may use.
  void ReadUserData(int32_t Offset, void* Data, int32_t Size);
  void WriteUserData(int32_t Offset, const void* Data, int32_t Size);

  bool IsOpen() const;
  // 0 none; 1 damaged page position or search; 2 a page failed to load;
  // 3 a write failed; 98 invalid page size or order in New.
  int16_t TreeError() const { return FTreeError; }
  int16_t Order() const { return FOrder; }
  uint16_t PageCapacity() const { return FPageCapacity; }
  uint16_t KeySize() const { return FKeySize; }
  int32_t MaxItemCount() { return CalcCapacity(); }

 private:
  struct TPathEntry {
    int32_t PageNo = 0;
    std::unique_ptr<TQvlStoragePageSite> Site;
  };
  // A loaded tree page: its site and the address of its first byte.
  struct TNode {
    TQvlStoragePageSite* Site = nullptr;
    uint8_t* Base = nullptr;
    int32_t PageNo = 0;
  };

  void CheckOpen() const;
  // The inline order in use: the owner's key order while set and the key
  // size holds it, else the pair order while the key size holds it.
  void UpdateInlineOrder();
  bool SetLayout(int32_t PageSize);
  int32_t MaxPageCount() const;
  void ReadTreeHeader();
  // Reads height, page count and free-list head of page 0 (bounds-checked).
  void ReadHeader();
  void WriteHeight(int32_t Height);
  void WritePageCount(int32_t PageCount);
  void WriteFreeHead(int32_t FreeHead);
  [[noreturn]] void RaiseDamaged();

  TQvlStoragePageSite& PathSite(int Depth);
  TQvlStoragePageSite& WalkSite(int Depth);
  // Attaches pageNo (1..page count) to Site and checks its item count.
  // WholePage: the page's lines are asked for at once (a leaf about to be
  // searched).
  TNode LoadNode(TQvlStoragePageSite& Site, int32_t PageNo, bool WholePage = false);
  // The same without reading the page (its item count is not checked).
  TNode AttachNode(TQvlStoragePageSite& Site, int32_t PageNo);
  TNode PathNode(int Depth, int32_t PageNo, bool WholePage = false);
  void CheckNotOnPath(int Depth, int32_t PageNo);
  void CheckNotOnWalk(int Depth, int32_t PageNo);
  TNode PathNode(int Depth) { return PathNode(Depth, FPath[Depth].PageNo); }
  // While sequential inserts work on a leaf: attaches the leaf that Key
  // belongs to (found through the remembered parent) to the ahead site and
  // asks for its lines, so that they arrive while this leaf is worked on.
  void PrefetchLeafFor(const uint8_t* Key);
  void UnloadSites();

  // Page fields; the count was checked when the page was loaded.
  int32_t ReadPtr(const uint8_t* P) const;
  void WritePtr(uint8_t* P, int32_t Value) const;
  int Count(const TNode& N) const;
  // Asks for the page's lines. Kept out of interprocedural analysis: the
  // compiler sees prefetches as no effect, would take the function for one
  // without any and drop every call to it.
  [[gnu::noipa]] void PrefetchPage(const TNode& N) const;
  void SetCount(const TNode& N, int Value) const;
  int32_t P0(const TNode& N) const { return ReadPtr(N.Base); }
  void SetP0(const TNode& N, int32_t Value) const { WritePtr(N.Base, Value); }
  uint8_t* ItemAt(const TNode& N, int I) const {
    return N.Base + FDataOffset + static_cast<ptrdiff_t>(I - 1) * FItemSize;
  }
  const uint8_t* KeyAt(const TNode& N, int I) const { return ItemAt(N, I) + FPtrSize; }
  int32_t Child(const TNode& N, int I) const { return I == 0 ? P0(N) : ReadPtr(ItemAt(N, I)); }
  void ReadItem(const TNode& N, int I, TQvlBTreeItem& Item) const;
  void WriteItem(const TNode& N, int I, const TQvlBTreeItem& Item) const;
  void MoveItems(const TNode& Dst, int DstIndex, const TNode& Src, int SrcIndex, int Count) const;
  void RemoveItem(const TNode& N, int I) const;
  bool IsLess(const void* X, const void* Y) {
    if (FPairInUse)
      return PairKey(static_cast<const uint8_t*>(X)) < PairKey(static_cast<const uint8_t*>(Y));
    return IsLessByOrder(X, Y);
  }
  bool IsLessByOrder(const void* X, const void* Y);
  // The pair order's two signed fields as one unsigned number of the same
  // order: one comparison instead of two.
  uint64_t PairKey(const uint8_t* P) const {
    const auto first = static_cast<uint32_t>(LoadInt32(P + FPairFirstAt)) ^ 0x80000000u;
    const auto second = static_cast<uint32_t>(LoadInt32(P + FPairSecondAt)) ^ 0x80000000u;
    return (uint64_t{first} << 32) | second;
  }
  static int32_t LoadInt32(const uint8_t* P) {
    return static_cast<int32_t>(uint32_t{P[0]} | uint32_t{P[1]} << 8 | uint32_t{P[2]} << 16 | uint32_t{P[3]} << 24);
  }
  // Three-way comparison by the inline order (FInlineOrder set).
  int KeyOrderCompare(const uint8_t* X, const uint8_t* Y) const { return CompareByInt32Order(*FInlineOrder, X, Y); }

  // r = items not greater than Key (0..m), Found when item r equals it;
  // -1 when the search did not converge (TreeError 1).
  int SearchPage(const TNode& N, const uint8_t* Key, bool& Found);
  int SearchPageByPair(const TNode& N, uint64_t Key, bool& Found) const;
  // 0 found, 1 not found (FDepth at the leaf), 2 load or search error;
  // FPathPos holds r per depth.
  int16_t PathSearch(const uint8_t* Key) { return PathSearchFrom(Key, 1, 1); }
  // The same below the path's depths 1..StartDepth - 1 (already set): from
  // page PageNo at StartDepth.
  int16_t PathSearchFrom(const uint8_t* Key, int StartDepth, int32_t PageNo);
  TNode LeftmostLeaf(int Depth, int32_t PageNo);
  TNode RightmostLeaf(int Depth, int32_t PageNo);
  int16_t ClimbNext(int Depth, void* Dest, uint16_t Size);
  // The successor of Key from the leaf FindNext delivered from last, without
  // a search from the root; false when that leaf cannot tell.
  bool NextInSameLeaf(const uint8_t* Key, void* SuccItem, uint16_t SuccSize);
  void RememberNextLeaf(int32_t PageNo, int Pos) {
    FNextLeafPage = PageNo;
    FNextLeafPos = Pos;
  }
  int16_t ClimbPrev(int Depth, void* Dest, uint16_t Size);
  void Deliver(const uint8_t* Key, void* Dest, uint16_t Size) const;

  int32_t AllocPage();
  void FreePage(const TNode& N);
  void ZeroPage(const TNode& N) const;
  void CheckRoomForInsert();
  // Position in the remembered leaf after which u goes (it has room), or
  // kHintEqual when an equal key is stored there, or kHintMiss when u may
  // belong elsewhere (search the path instead).
  int FindInHintLeaf();
  // Remembers the leaf the path search of a Find ended in.
  void RememberSearchedLeaf();
  // Position in the leaf the last Find ended in after which u goes (it has
  // room and u lies strictly between its neighbours there), else kHintMiss.
  int FindInSearchedLeaf();
  // The leaf Page at Depth while it has room for one more item, with its
  // item count in Items; false for any other page.
  bool LeafWithRoom(int Depth, int32_t Page, TNode& Leaf, int& Items);
  // u lies strictly between the leaf's items P and P + 1; where there is no
  // such item, OpenBelow or OpenAbove answers (the leaf is the tree's first
  // or last).
  bool FitsAfter(const TNode& Leaf, int Items, int P, bool OpenBelow, bool OpenAbove);
  // Remembers the leaf reached by the last path search, its path and the
  // keys bounding each node on it.
  void RememberLeaf();
  const uint8_t* LowFence(int Depth) const { return FFences.data() + static_cast<size_t>(2 * Depth) * FKeySize; }
  const uint8_t* HighFence(int Depth) const {
    return FFences.data() + static_cast<size_t>(2 * Depth + 1) * FKeySize;
  }
  bool HintShapeHolds() const;
  // The key u lies strictly within the range of the remembered node at Depth.
  bool InFences(int Depth) { return KeyInFences(Depth, u.Key.data()); }
  bool KeyInFences(int Depth, const uint8_t* Key);
  // Depth to search u from after a miss in the remembered leaf: the deepest
  // remembered node whose range holds u, its path above restored; 1 (the
  // root) when none does or the tree changed shape.
  int FingerStart();
  void DropInsertHint() {
    FHintValid = false;
    FSearchedLeaf.Page = 0;
  }
  void InsertAt(int Depth, int R);
  // Insert's steps for the key in u: the first item of an empty tree; the
  // place of u (a position in a leaf with room at FLocatedDepth, kHintEqual
  // when an equal key is stored, kHintMiss after a path search to its leaf);
  // and u put at that place, splitting or sharing a full leaf.
  void InsertIntoEmptyTree();
  int LocateInsert();
  void PlaceInsert(int Hinted);
  // Runs Step of an insertion: any failure drops the remembered leaf, and
  // one that is not the engine's own becomes the index write error.
  template <typename TStep>
  void InsertStep(const TStep& Step);
  // Merges Keys[Placed..KeyCount) into the remembered leaf after its item
  // At, moving each stored item once: Placed keys are in it already (then
  // At is the first one's position), else At is the stored item the first
  // key follows. Gives the number of keys in the leaf from the run.
  int MergeRun(const uint8_t* Keys, int Placed, int KeyCount, uint16_t ItemSize, int At);
  // Makes room in the full leaf at Depth by moving items to a neighbour and
  // inserts u after position R: false when no neighbour has room.
  bool InsertViaNeighbour(int Depth, int R);
  // The two ways of it: the full leaf A, child ParentPos of Parent, passes
  // items to its left or right neighbour; false when that one lacks room.
  bool ShareWithLeft(const TNode& Parent, const TNode& A, int ParentPos, int R);
  bool ShareWithRight(const TNode& Parent, const TNode& A, int ParentPos, int R);
  // Fewest items a neighbour must take: a share moves every item of one of
  // the two pages, which a few slots gained do not repay (a full-text build
  // moved four times as many items without this bound, for a 2% smaller file).
  int MinShare() const { return std::max(1, FPageCapacity / 32); }
  void InsertIntoPage(const TNode& N, int R);
  void SplitRoot();
  void DeleteFound();
  void Rebalance(int Depth);
  void CollapseRoot(const TNode& Child);

  int64_t SubtreeCount(int32_t PageNo, int Depth, int32_t& Visits);
  void CheckSubtree(int32_t PageNo, int Depth, int32_t& Visits, bool& HavePrev, int32_t& ItemCount,
                    int32_t& WrongSortCount);

  int16_t FOffset;
  int16_t FHeightOffset = 0;
  int16_t FPageCountOffset = 0;
  int32_t FNextPageOffset = 0;
  // The header's fields lie within its page (set with the layout): every
  // operation reads them from the page's memory.
  bool FHeaderInPage = false;
  int32_t FPageSize = 0;
  uint16_t FKeySize = 0;
  uint16_t FItemSize = 0;
  int16_t FOrder = 0;
  uint16_t FPageCapacity = 0;
  uint16_t FVersion;
  int16_t FTreeError = 0;
  TQvlClientStorage* FStorage;
  std::unique_ptr<TQvlStoragePageSite> FHeaderPage;
  int32_t FItemCountOffset = 0;
  int32_t FDataOffset = 0;
  bool FUnique = false;
  TQvlBTreeItem u, v, w;
  TVglFun Less;
  void* FCompareParam = nullptr;
  std::array<TPathEntry, kQvlMaxTreeHeight + 1> FPath;

  // Bytes of a child page number: 2 up to version 3, else 4.
  int32_t FPtrSize = 4;
  // Position r per depth and the depth reached by the last path search.
  std::array<int, kQvlMaxTreeHeight + 1> FPathPos{};
  int FDepth = 0;
  // Header values read at the start of each operation.
  int32_t FHdrHeight = 0;
  int32_t FHdrPageCount = 0;
  int32_t FHdrFreeHead = 0;
  // Pages of the storage last seen; read again when a page lies beyond.
  int32_t FStoragePages = 0;
  // Sites of whole-tree walks (check, sequence numbers), one per depth, and
  // the depth the current walk started at.
  int FWalkTop = 1;
  std::array<std::unique_ptr<TQvlStoragePageSite>, kQvlMaxTreeHeight + 1> FWalk;
  // The leaf of the previous insertion while sequential inserts are on: its
  // page, depth and the position of the key inserted last, the tree shape it
  // was found in, and the nearest keys above it on its path (every key
  // strictly between them lies in that leaf).
  bool FShareWithNeighbours = false;
  // Keys ordered by two Int32 fields (SetInt32PairOrder), as an inline
  // order of two levels without the record tie-break.
  bool FPairWanted = false;
  TQvlInt32KeyOrder FPairOrder;
  // The owner's Int32 key order, while set.
  TQvlInt32KeyOrder FKeyOrder;
  bool FKeyOrderWanted = false;
  // The inline order IsLess applies (see UpdateInlineOrder); none: the
  // comparison function.
  const TQvlInt32KeyOrder* FInlineOrder = nullptr;
  // The inline order is the pair order: IsLess compares PairKey values.
  bool FPairInUse = false;
  uint16_t FPairFirstAt = 0;
  uint16_t FPairSecondAt = 0;
  bool FSequential = false;
  bool FHintValid = false;
  int32_t FHintPage = 0;
  int FHintDepth = 0;
  int FHintPos = 0;
  // The leaf the last Find ended in without meeting its key, for the
  // insertion that may follow: page, position, whether the leaf is the
  // tree's first or last one, and the tree's shape then (valid while the
  // page is not 0; an insertion uses it once).
  struct TSearchedLeaf {
    int32_t Page = 0;
    int Pos = 0;
    bool First = false;
    bool Last = false;
    int32_t Height = 0;
    int32_t PageCount = 0;
    int32_t FreeHead = 0;
    // The storage's change count then: any change since, by this or
    // another client or process, voids the leaf.
    uint64_t ChangeCount = 0;
  };
  TSearchedLeaf FSearchedLeaf;
  // The leaf page and position of the item FindNext delivered last (0: none).
  int32_t FNextLeafPage = 0;
  int FNextLeafPos = 0;
  int32_t FHintHeight = 0;
  int32_t FHintPageCount = 0;
  int32_t FHintFreeHead = 0;
  // The path to that leaf: page and position per depth above it, and per
  // depth the nearest separators above that node (its key range). A miss
  // in the leaf searches again from the deepest node whose range holds the
  // key instead of from the root.
  std::array<int32_t, kQvlMaxTreeHeight + 1> FHintPages{};
  std::array<int, kQvlMaxTreeHeight + 1> FHintPositions{};
  std::array<bool, kQvlMaxTreeHeight + 1> FHasLowFence{};
  std::array<bool, kQvlMaxTreeHeight + 1> FHasHighFence{};
  // Low and high fence of depth d at (2d) and (2d + 1) times the key size.
  std::vector<uint8_t> FFences;
  // Where InsertViaNeighbour placed u in the full leaf itself (1-based), 0
  // when u went to the neighbour.
  int FSharedPos = 0;
  // The leaf asked for ahead of use and the site that holds it: a search
  // that reaches that page takes the site in place of its own, so the page
  // is looked up in the cache once (0: none).
  std::unique_ptr<TQvlStoragePageSite> FAheadSite;
  int32_t FAheadPage = 0;
  // Depth of the leaf LocateInsert found a place in without a search.
  int FLocatedDepth = 0;
  // InsertRun's positions: after which stored item each key of a run goes.
  std::vector<int> FRunSlots;
};

}  // namespace engine
