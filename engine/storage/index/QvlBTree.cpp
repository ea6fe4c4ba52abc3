// The page B-tree: search paths, insertion with splits, deletion with
// single-item borrowing and merging, navigation, sequence numbers and the
// check walk, all through page sites of one client storage.
#include "engine/storage/index/QvlBTree.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "platform/rtl/Math.h"

namespace engine {

using platform::rtl::Exception;

namespace {

constexpr int32_t kMaxPageSizeV3 = 16384;
constexpr int32_t kMaxPageSizeV4 = 16777216;
constexpr int32_t kMaxPageCountV3 = 32766;
constexpr int32_t kMaxPageCountV4 = 1073741822;
constexpr uint16_t kHeaderSizeV3 = 14;
constexpr uint16_t kHeaderSizeV4 = 24;
// The item count of a page is an Int16: 2n must fit it.
constexpr int32_t kMaxOrder = 16383;
constexpr int32_t kMaxSearchSteps = 100;
constexpr int32_t kExactSequencePages = 1000;
// First page size tried by CalcPageSize, and the fewest items it wants per page.
constexpr int32_t kStartPageSize = 4096;
constexpr int32_t kMinItemsPerPage = 39;
// Answers of FindInHintLeaf besides a position.
constexpr int kHintMiss = -1;
constexpr int kHintEqual = -2;

int32_t MaxPageSizeOf(uint16_t Version) { return Version <= 3 ? kMaxPageSizeV3 : kMaxPageSizeV4; }

int32_t PtrSizeOf(uint16_t Version) { return Version <= 3 ? 2 : 4; }

// Little-endian page fields, inline: searches read them for every step.
inline int16_t LoadInt16(const uint8_t* P) { return static_cast<int16_t>(uint16_t{P[0]} | uint16_t{P[1]} << 8); }
inline void StoreInt16(uint8_t* P, int16_t Value) {
  const auto v = static_cast<uint16_t>(Value);
  P[0] = static_cast<uint8_t>(v);
  P[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreInt32(uint8_t* P, int32_t Value) {
  const auto v = static_cast<uint32_t>(Value);
  P[0] = static_cast<uint8_t>(v);
  P[1] = static_cast<uint8_t>(v >> 8);
  P[2] = static_cast<uint8_t>(v >> 16);
  P[3] = static_cast<uint8_t>(v >> 24);
}

int64_t CapacityFor(uint16_t Version, int64_t PageCapacity) {
  if (Version <= 3) return PageCapacity * 65535;
  return std::min<int64_t>(PageCapacity * INT32_MAX, INT32_MAX);
}

}  // namespace

TQvlBTree::TQvlBTree(TQvlClientStorage& Storage, uint16_t Version, uint16_t Offset,
                     TVglFun CompareFunc)
    : FOffset(static_cast<int16_t>(Offset)),
      FVersion(Version),
      FStorage(&Storage),
      Less(std::move(CompareFunc)) {}

TQvlBTree::~TQvlBTree() {
  try {
    Close();
  } catch (...) {
    // Destructors never throw.
  }
}

void TQvlBTree::SetItemSize(uint16_t ItemSize) {
  FKeySize = ItemSize;
  UpdateInlineOrder();
}

void TQvlBTree::SetInt32PairOrder(uint16_t FirstAt, uint16_t SecondAt) {
  FPairWanted = true;
  FPairOrder = TQvlInt32KeyOrder{};
  FPairOrder.Levels[0].At = FirstAt;
  FPairOrder.Levels[1].At = SecondAt;
  FPairOrder.Count = 2;
  FPairOrder.Size = static_cast<uint16_t>(std::max(FirstAt, SecondAt) + 4);
  FPairOrder.RecordTiebreak = false;
  UpdateInlineOrder();
}

// An inline order serves only keys that hold its fields; any other key size
// (as a file may state) goes through the comparison function.
void TQvlBTree::UpdateInlineOrder() {
  if (FKeyOrderWanted && FKeyOrder.Size <= FKeySize && FKeySize >= 4)
    FInlineOrder = &FKeyOrder;
  else if (FPairWanted && FPairOrder.Size <= FKeySize)
    FInlineOrder = &FPairOrder;
  else
    FInlineOrder = nullptr;
  FPairInUse = FInlineOrder == &FPairOrder;
  FPairFirstAt = FPairOrder.Levels[0].At;
  FPairSecondAt = FPairOrder.Levels[1].At;
  // One ascending level without a null byte, its ties ordered by the
  // record number at offset 0, is a pair of the level and that number.
  const TQvlInt32KeyOrder::TLevel& level = FKeyOrder.Levels[0];
  if (FInlineOrder == &FKeyOrder && FKeyOrder.Count == 1 && FKeyOrder.RecordTiebreak && !level.NullByte &&
      !level.Descending) {
    FPairInUse = true;
    FPairFirstAt = level.At;
    FPairSecondAt = 0;
  }
}

bool TQvlBTree::IsLessByOrder(const void* X, const void* Y) {
  if (FInlineOrder != nullptr)
    return KeyOrderCompare(static_cast<const uint8_t*>(X), static_cast<const uint8_t*>(Y)) < 0;
  return Less(X, Y, &FUnique, 0, FCompareParam);
}

void TQvlBTree::SetInt32KeyOrder(const TQvlInt32KeyOrder* Order) {
  FKeyOrderWanted = Order != nullptr && Order->Count >= 1 && Order->Count <= TQvlInt32KeyOrder::kMaxLevels;
  if (FKeyOrderWanted) FKeyOrder = *Order;
  UpdateInlineOrder();
}

int32_t TQvlBTree::CalcPageSize(uint16_t Version, uint16_t MaxKeySize, int32_t Capacity) {
  const int32_t item = MaxKeySize + PtrSizeOf(Version);
  const int32_t maxPage = MaxPageSizeOf(Version);
  const int32_t pageHeader = Version <= 3 ? 4 : 6;
  int32_t page = kStartPageSize;
  const auto canDouble = [&] { return int64_t{page} * 2 <= maxPage; };
  while (page < item + 8 && canDouble()) page *= 2;
  while (page / item < kMinItemsPerPage && canDouble()) page *= 2;
  while (CapacityFor(Version, (page - pageHeader) / item) < int64_t{Capacity} * 2 && canDouble())
    page *= 2;
  return page;
}

// ---------------------------------------------------------------------------
// Properties

uint16_t TQvlBTree::GetHeight() {
  if (!IsOpen()) return 0;
  ReadHeader();
  return static_cast<uint16_t>(FHdrHeight);
}

int32_t TQvlBTree::GetItemCount() {
  if (!IsOpen()) return 0;
  const int64_t bound = int64_t{FStorage->GetPageCount()} * FPageCapacity;
  return static_cast<int32_t>(std::min<int64_t>(bound, INT32_MAX));
}

uint16_t TQvlBTree::GetHeaderSize() const {
  if (FVersion <= 3) return kHeaderSizeV3;
  if (FVersion <= 6) return kHeaderSizeV4;
  return 0;
}

int64_t TQvlBTree::GetSize() { return FStorage->GetSize(); }

int32_t TQvlBTree::CalcCapacity() {
  return static_cast<int32_t>(CapacityFor(FVersion, FPageCapacity));
}

std::unique_ptr<TQvlTreeBase> TQvlBTree::Clone(TQvlClientStorage& Storage) const {
  auto tree = std::make_unique<TQvlBTree>(Storage, FVersion, static_cast<uint16_t>(FOffset), Less);
  tree->SetItemSize(FKeySize);
  if (FPairWanted) tree->SetInt32PairOrder(FPairOrder.Levels[0].At, FPairOrder.Levels[1].At);
  return tree;
}

bool TQvlBTree::IsOpen() const { return FHeaderPage != nullptr && FStorage->IsOpen(); }

void TQvlBTree::CheckOpen() const {
  if (!IsOpen()) throw Exception(u"BTree is not open");
}

// ---------------------------------------------------------------------------
// Layout and header

// Sets the offsets of the version and the item size and order for the key
// size; false when no order of at least 1 fits the page.
bool TQvlBTree::SetLayout(int32_t PageSize) {
  FPageSize = PageSize;
  FPtrSize = PtrSizeOf(FVersion);
  if (FVersion <= 3) {
    FItemCountOffset = 2;
    FDataOffset = 4;
    FHeightOffset = static_cast<int16_t>(FOffset + 6);
    FPageCountOffset = static_cast<int16_t>(FOffset + 8);
    FNextPageOffset = PageSize - 2;
  } else {
    FItemCountOffset = 4;
    FDataOffset = 6;
    FHeightOffset = static_cast<int16_t>(FOffset + 8);
    FPageCountOffset = static_cast<int16_t>(FOffset + 10);
    FNextPageOffset = FOffset + 18;
  }
  const int32_t wide = FVersion <= 3 ? 2 : 4;
  FHeaderInPage = FHeightOffset >= 0 && FHeightOffset + 2 <= FPageSize && FPageCountOffset >= 0 &&
                  FPageCountOffset + wide <= FPageSize &&
                  (FVersion < 3 || (FNextPageOffset >= 0 && FNextPageOffset + wide <= FPageSize));
  FItemSize = static_cast<uint16_t>(FKeySize + FPtrSize);
  UpdateInlineOrder();
  if (FKeySize == 0) return false;
  const int32_t order = ((PageSize - FDataOffset) / FItemSize) / 2;
  if (order <= 0 || order > kMaxOrder) return false;
  FOrder = static_cast<int16_t>(order);
  FPageCapacity = static_cast<uint16_t>(2 * order);
  u.Key.assign(FKeySize, 0);
  v.Key.assign(FKeySize, 0);
  w.Key.assign(FKeySize, 0);
  return true;
}

int32_t TQvlBTree::MaxPageCount() const {
  return FVersion <= 3 ? kMaxPageCountV3 : kMaxPageCountV4;
}

// Every operation reads the header first: the page is attached (and a stale
// one brought back) once, and the fields are read from its memory when the
// layout puts them within the page (else the checked reads raise).
void TQvlBTree::ReadHeader() {
  const int32_t wide = FVersion <= 3 ? 2 : 4;
  int32_t height = 0;
  int32_t pages = 0;
  int32_t head = 0;
  if (FHeaderInPage) {
    const uint8_t* h = FHeaderPage->GetMemory();
    height = LoadInt16(h + FHeightOffset);
    pages = wide == 2 ? LoadInt16(h + FPageCountOffset) : LoadInt32(h + FPageCountOffset);
    if (FVersion >= 3) head = wide == 2 ? LoadInt16(h + FNextPageOffset) : LoadInt32(h + FNextPageOffset);
  } else {
    TQvlStoragePageSite& h = *FHeaderPage;
    height = h.ReadInt16(FHeightOffset);
    pages = wide == 2 ? h.ReadInt16(FPageCountOffset) : h.ReadInt32(FPageCountOffset);
    if (FVersion >= 3) head = wide == 2 ? h.ReadInt16(FNextPageOffset) : h.ReadInt32(FNextPageOffset);
  }
  if (height < 0 || height > kQvlMaxTreeHeight || pages < 0 || pages > (wide == 2 ? kMaxPageCountV3 : kMaxPageCountV4) ||
      height > pages || head < 0 || head > pages)
    RaiseTreeHeaderDamaged();
  FHdrHeight = height;
  FHdrPageCount = pages;
  FHdrFreeHead = head;
}

void TQvlBTree::WriteHeight(int32_t Height) {
  FHeaderPage->WriteInt16(FHeightOffset, static_cast<int16_t>(Height));
  FHdrHeight = Height;
}

void TQvlBTree::WritePageCount(int32_t PageCount) {
  if (FVersion <= 3)
    FHeaderPage->WriteInt16(FPageCountOffset, static_cast<int16_t>(PageCount));
  else
    FHeaderPage->WriteInt32(FPageCountOffset, PageCount);
  FHdrPageCount = PageCount;
}

void TQvlBTree::WriteFreeHead(int32_t FreeHead) {
  if (FVersion == 3) FHeaderPage->WriteInt16(FNextPageOffset, static_cast<int16_t>(FreeHead));
  if (FVersion >= 4) FHeaderPage->WriteInt32(FNextPageOffset, FreeHead);
  FHdrFreeHead = FreeHead;
}

void TQvlBTree::RaiseDamaged() { RaiseTreeDamaged(*FStorage); }

// ---------------------------------------------------------------------------
// Lifecycle

void TQvlBTree::New(int32_t PageSize, void* CompareParam) {
  DropInsertHint();
  FCompareParam = CompareParam;
  UnloadSites();
  FTreeError = 0;
  if (FVersion < 1 || FVersion > 6 || PageSize < kQvlTreeMinPageSize || PageSize > MaxPageSizeOf(FVersion) ||
      !QvlTreePageFitsTiles(PageSize, FStorage->FileSystem()->GetPageSize()) || !SetLayout(PageSize)) {
    FTreeError = 98;
    return;
  }
  try {
    if (FStorage->GetPageSize() != PageSize) FStorage->SetPageSize(PageSize);
    FStorage->SetPageCount(1);
    FHeaderPage = FStorage->CreatePageSite();
    FHeaderPage->InitPage(0);
    TQvlStoragePageSite& h = *FHeaderPage;
    if (FVersion <= 3)
      h.WriteInt16(FOffset, static_cast<int16_t>(PageSize));
    else
      h.WriteInt32(FOffset, PageSize);
    const int32_t o = FVersion <= 3 ? FOffset + 2 : FOffset + 4;
    h.WriteInt16(o, static_cast<int16_t>(FKeySize));
    h.WriteInt16(o + 2, static_cast<int16_t>(FItemSize));
    WriteHeight(0);
    WritePageCount(0);
    const int32_t orderOffset = FVersion <= 3 ? FOffset + 10 : FOffset + 14;
    h.WriteInt16(orderOffset, FOrder);
    h.WriteInt16(orderOffset + 2, static_cast<int16_t>(FPageCapacity));
    WriteFreeHead(0);
    FStoragePages = 0;
  } catch (const std::exception&) {
    FTreeError = 3;
  }
}

void TQvlBTree::Open(void* CompareParam) {
  DropInsertHint();
  FCompareParam = CompareParam;
  UnloadSites();
  FTreeError = 0;
  FHeaderPage = FStorage->CreatePageSite();
  try {
    FHeaderPage->LoadPage(0);
  } catch (const EQvlPageManager&) {
    FTreeError = 2;
    return;
  }
  try {
    ReadTreeHeader();
  } catch (...) {
    FHeaderPage.reset();
    throw;
  }
  FStoragePages = FStorage->GetPageCount();
  if (FHdrPageCount != 0 && FStoragePages < FHdrPageCount + 1) FTreeError = 2;
}

// Reads and checks the fixed header fields of page 0 and takes the page size.
void TQvlBTree::ReadTreeHeader() {
  if (FVersion < 1 || FVersion > 6) RaiseTreeHeaderDamaged();
  TQvlStoragePageSite& h = *FHeaderPage;
  const bool small = FVersion <= 3;
  const int32_t pageSize = small ? h.ReadInt16(FOffset) : h.ReadInt32(FOffset);
  const int32_t fieldOffset = small ? FOffset + 2 : FOffset + 4;
  const int32_t keySize = h.ReadInt16(fieldOffset);
  const int32_t itemSize = h.ReadInt16(fieldOffset + 2);
  const int32_t orderOffset = small ? FOffset + 10 : FOffset + 14;
  const int32_t order = h.ReadInt16(orderOffset);
  const int32_t capacity = h.ReadInt16(orderOffset + 2);
  // Page 0 always lies whole in the file, so a page size beyond the file is damage.
  if (pageSize < kQvlTreeMinPageSize || pageSize > MaxPageSizeOf(FVersion) ||
      !QvlTreePageFitsTiles(pageSize, FStorage->FileSystem()->GetPageSize()) || pageSize > FStorage->GetSize() ||
      keySize <= 0 || itemSize != keySize + PtrSizeOf(FVersion))
    RaiseTreeHeaderDamaged();
  FKeySize = static_cast<uint16_t>(keySize);
  if (!SetLayout(pageSize) || order != FOrder || capacity != FPageCapacity) RaiseTreeHeaderDamaged();
  if (FStorage->GetPageSize() != pageSize) FStorage->SetPageSize(pageSize);
  ReadHeader();
}

void TQvlBTree::UnloadSites() {
  for (TPathEntry& e : FPath) {
    e.Site.reset();
    e.PageNo = 0;
  }
  for (auto& site : FWalk) site.reset();
  FAheadSite.reset();
  FAheadPage = 0;
}

void TQvlBTree::Close() {
  DropInsertHint();
  FTreeError = 0;
  UnloadSites();
  FHeaderPage.reset();
  u.Key.clear();
  v.Key.clear();
  w.Key.clear();
}

void TQvlBTree::Clear() {
  DropInsertHint();
  CheckOpen();
  UnloadSites();
  WritePageCount(0);
  WriteHeight(0);
  WriteFreeHead(0);
}

void TQvlBTree::Flush() {
  DropInsertHint();
  if (!IsOpen() || FStorage->GetReadOnly()) return;
  try {
    FStorage->Flush();
    if (FTreeError == 0) {
      ReadHeader();
      if (FStorage->GetPageCount() != FHdrPageCount + 1) {
        FStorage->SetPageCount(FHdrPageCount + 1);
        FStorage->Flush();
      }
    }
    FTreeError = 0;
  } catch (...) {
    FTreeError = 3;
    throw;
  }
}

void TQvlBTree::Undo() {
  DropInsertHint();
  FStorage->Undo();
  FStoragePages = 0;
}

void TQvlBTree::Update() {
  DropInsertHint();
  for (TPathEntry& e : FPath)
    if (e.Site) e.Site->UnloadPage();
  for (auto& site : FWalk)
    if (site) site->UnloadPage();
  FStorage->Invalidate();
  FStoragePages = 0;
}

void TQvlBTree::UpdateDir() { FStorage->UpdateDir(); }

void TQvlBTree::Preload() {
  CheckOpen();
  ReadHeader();
  const int32_t last = std::min(FHdrPageCount, FStorage->GetPageCount() - 1);
  TQvlStoragePageSite& site = PathSite(0);
  for (int32_t page = 1; page <= last; ++page) site.LoadPage(page);
  FPath[0].PageNo = site.PageNo();
  FHeaderPage->LoadPage(0);
}

void TQvlBTree::ReadUserData(int32_t Offset, void* Data, int32_t Size) {
  CheckOpen();
  FHeaderPage->CopyTo(FOffset + GetHeaderSize() + Offset, Data, 0, Size);
}

void TQvlBTree::WriteUserData(int32_t Offset, const void* Data, int32_t Size) {
  CheckOpen();
  FHeaderPage->CopyFrom(Data, 0, FOffset + GetHeaderSize() + Offset, Size);
}

// ---------------------------------------------------------------------------
// Pages

TQvlStoragePageSite& TQvlBTree::PathSite(int Depth) {
  auto& site = FPath[static_cast<size_t>(Depth)].Site;
  if (!site) site = FStorage->CreatePageSite();
  return *site;
}

// A walk's page that is also above it, on the walk or on the search path
// the walk hangs from, is a cycle. A walk starts at depth FWalkTop.
void TQvlBTree::CheckNotOnWalk(int Depth, int32_t PageNo) {
  for (int d = 1; d < Depth; ++d) {
    const int32_t above = d < FWalkTop ? FPath[static_cast<size_t>(d)].PageNo
                                       : FWalk[static_cast<size_t>(d)]->PageNo();
    if (above == PageNo) RaiseDamaged();
  }
}

TQvlStoragePageSite& TQvlBTree::WalkSite(int Depth) {
  auto& site = FWalk[static_cast<size_t>(Depth)];
  if (!site) site = FStorage->CreatePageSite();
  return *site;
}

TQvlBTree::TNode TQvlBTree::AttachNode(TQvlStoragePageSite& Site, int32_t PageNo) {
  FTreeError = 0;
  if (PageNo < 1 || PageNo > FHdrPageCount) RaiseDamaged();
  if (!QvlSiteHoldsPage(Site, PageNo)) {
    if (PageNo >= FStoragePages) {
      FStoragePages = FStorage->GetPageCount();
      if (PageNo >= FStoragePages) RaiseDamaged();
    }
    try {
      Site.LoadPage(PageNo);
    } catch (const EQvlPageManager&) {
      FTreeError = 2;
      throw;
    }
  }
  return TNode{&Site, Site.GetMemory(), PageNo};
}

TQvlBTree::TNode TQvlBTree::LoadNode(TQvlStoragePageSite& Site, int32_t PageNo, bool WholePage) {
  const TNode node = AttachNode(Site, PageNo);
  if (WholePage) PrefetchPage(node);
  const int count = Count(node);
  if (count < 0 || count > FPageCapacity) {
    FTreeError = 1;
    RaiseDamaged();
  }
  return node;
}

// A page that is also a page above it on the path is a cycle in the tree.
void TQvlBTree::CheckNotOnPath(int Depth, int32_t PageNo) {
  for (int d = 1; d < Depth; ++d)
    if (FPath[static_cast<size_t>(d)].PageNo == PageNo) RaiseDamaged();
}

TQvlBTree::TNode TQvlBTree::PathNode(int Depth, int32_t PageNo, bool WholePage) {
  if (FAheadPage != 0 && FAheadPage == PageNo && Depth >= 1) {
    // The page was attached and its lines asked for ahead of this search.
    FAheadPage = 0;
    auto& site = FPath[static_cast<size_t>(Depth)].Site;
    if (FAheadSite && QvlSiteHoldsPage(*FAheadSite, PageNo) && !(site && QvlSiteHoldsPage(*site, PageNo))) {
      std::swap(site, FAheadSite);
      WholePage = false;
    }
  }
  TNode node = LoadNode(PathSite(Depth), PageNo, WholePage);
  FPath[static_cast<size_t>(Depth)].PageNo = PageNo;
  return node;
}

int32_t TQvlBTree::ReadPtr(const uint8_t* P) const { return FPtrSize == 2 ? LoadInt16(P) : LoadInt32(P); }

void TQvlBTree::WritePtr(uint8_t* P, int32_t Value) const {
  if (FPtrSize == 2)
    StoreInt16(P, static_cast<int16_t>(Value));
  else
    StoreInt32(P, Value);
}

int TQvlBTree::Count(const TNode& N) const { return LoadInt16(N.Base + FItemCountOffset); }

// A leaf met in a search is mostly not in the processor cache: asking for
// all of its lines at once, before its item count is read, lets the count,
// the search's probes and the move of its tail wait for memory together
// instead of one after the other.
void TQvlBTree::PrefetchPage(const TNode& N) const {
  // Eight lines a step: a step per line costs more instructions than the
  // requests themselves.
  int32_t at = 0;
  for (; at + 512 <= FPageSize; at += 512) {
    const uint8_t* lines = N.Base + at;
    __builtin_prefetch(lines, 1, 3);
    __builtin_prefetch(lines + 64, 1, 3);
    __builtin_prefetch(lines + 128, 1, 3);
    __builtin_prefetch(lines + 192, 1, 3);
    __builtin_prefetch(lines + 256, 1, 3);
    __builtin_prefetch(lines + 320, 1, 3);
    __builtin_prefetch(lines + 384, 1, 3);
    __builtin_prefetch(lines + 448, 1, 3);
  }
  for (; at < FPageSize; at += 64) __builtin_prefetch(N.Base + at, 1, 3);
}

// Writers mark the page modified; the bytes themselves are changed in place.
void TQvlBTree::SetCount(const TNode& N, int Value) const {
  N.Site->Modify();
  StoreInt16(N.Base + FItemCountOffset, static_cast<int16_t>(Value));
}

void TQvlBTree::ReadItem(const TNode& N, int I, TQvlBTreeItem& Item) const {
  Item.p = ReadPtr(ItemAt(N, I));
  std::memcpy(Item.Key.data(), KeyAt(N, I), FKeySize);
}

void TQvlBTree::WriteItem(const TNode& N, int I, const TQvlBTreeItem& Item) const {
  N.Site->Modify();
  uint8_t* at = ItemAt(N, I);
  WritePtr(at, Item.p);
  std::memcpy(at + FPtrSize, Item.Key.data(), FKeySize);
}

// Both pages may lie in one cached tile, so the bytes are moved, not copied.
void TQvlBTree::MoveItems(const TNode& Dst, int DstIndex, const TNode& Src, int SrcIndex,
                          int Count) const {
  if (Count <= 0) return;
  Dst.Site->Modify();
  std::memmove(ItemAt(Dst, DstIndex), ItemAt(Src, SrcIndex), static_cast<size_t>(Count) * FItemSize);
}

void TQvlBTree::RemoveItem(const TNode& N, int I) const {
  const int m = Count(N);
  MoveItems(N, I, N, I + 1, m - I);
  SetCount(N, m - 1);
}

void TQvlBTree::ZeroPage(const TNode& N) const {
  N.Site->Modify();
  std::memset(N.Base, 0, static_cast<size_t>(FPageSize));
}

void TQvlBTree::Deliver(const uint8_t* Key, void* Dest, uint16_t Size) const {
  DeliverTreeItem(*FStorage, Key, FKeySize, Dest, Size);
}

// ---------------------------------------------------------------------------
// Search

int TQvlBTree::SearchPage(const TNode& N, const uint8_t* Key, bool& Found) {
  if (FPairInUse) return SearchPageByPair(N, PairKey(Key), Found);
  int lo = 0;
  int hi = Count(N);
  int steps = 0;
  // Keys that arrive in order (bulk builds) belong after the last item:
  // one comparison settles that.
  if (hi > 0 && !IsLess(Key, KeyAt(N, hi))) lo = hi;
  // Items 1..lo are not greater than Key, items hi+1..m are greater.
  while (lo < hi) {
    if (++steps > kMaxSearchSteps) {
      FTreeError = 1;
      Found = false;
      return -1;
    }
    const int mid = (lo + hi + 1) / 2;
    if (IsLess(Key, KeyAt(N, mid)))
      hi = mid - 1;
    else
      lo = mid;
  }
  Found = lo >= 1 && !IsLess(KeyAt(N, lo), Key);
  return lo;
}

// The same search with the key as a pair number: integers always converge.
int TQvlBTree::SearchPageByPair(const TNode& N, uint64_t Key, bool& Found) const {
  int lo = 0;
  int hi = Count(N);
  if (hi > 0 && PairKey(KeyAt(N, hi)) <= Key) lo = hi;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (Key < PairKey(KeyAt(N, mid)))
      hi = mid - 1;
    else
      lo = mid;
  }
  Found = lo >= 1 && PairKey(KeyAt(N, lo)) == Key;
  return lo;
}

int16_t TQvlBTree::PathSearchFrom(const uint8_t* Key, int StartDepth, int32_t PageNo) {
  FTreeError = 0;
  FDepth = 0;
  const int height = FHdrHeight;
  if (height == 0) return 1;
  FDepth = StartDepth - 1;
  int32_t pageNo = PageNo;
  for (int depth = StartDepth; depth <= height; ++depth) {
    CheckNotOnPath(depth, pageNo);
    TNode node;
    try {
      node = PathNode(depth, pageNo, depth == height);
    } catch (const EQvlPageManager&) {
      return 2;
    }
    bool found = false;
    const int r = SearchPage(node, Key, found);
    if (r < 0) return 2;
    FPathPos[static_cast<size_t>(depth)] = r;
    FDepth = depth;
    if (found) return 0;
    const int32_t child = Child(node, r);
    // Leaves lie at depth Height and have no children; a child below a leaf
    // or a missing one above it is a damaged page (also a cycle in the tree).
    if (depth == height) {
      if (child != 0) RaiseDamaged();
      return 1;
    }
    if (child == 0) RaiseDamaged();
    pageNo = child;
  }
  return 1;
}

TQvlBTree::TNode TQvlBTree::LeftmostLeaf(int Depth, int32_t PageNo) {
  TNode node = PathNode(Depth, PageNo);
  FPathPos[static_cast<size_t>(Depth)] = 0;
  while (Depth < FHdrHeight) {
    const int32_t child = P0(node);
    if (child == 0) RaiseDamaged();
    CheckNotOnPath(++Depth, child);
    node = PathNode(Depth, child);
    FPathPos[static_cast<size_t>(Depth)] = 0;
  }
  return node;
}

TQvlBTree::TNode TQvlBTree::RightmostLeaf(int Depth, int32_t PageNo) {
  TNode node = PathNode(Depth, PageNo);
  FPathPos[static_cast<size_t>(Depth)] = Count(node);
  while (Depth < FHdrHeight) {
    const int32_t child = Child(node, Count(node));
    if (child == 0) RaiseDamaged();
    CheckNotOnPath(++Depth, child);
    node = PathNode(Depth, child);
    FPathPos[static_cast<size_t>(Depth)] = Count(node);
  }
  return node;
}

// The key after the subtree at Depth on the current path: the separator
// after the child taken in the nearest ancestor that has one.
int16_t TQvlBTree::ClimbNext(int Depth, void* Dest, uint16_t Size) {
  for (int d = Depth - 1; d >= 1; --d) {
    const TNode parent = PathNode(d);
    const int r = FPathPos[static_cast<size_t>(d)];
    if (r < Count(parent)) {
      Deliver(KeyAt(parent, r + 1), Dest, Size);
      return kQvlTreeFound;
    }
  }
  return kQvlTreeNone;
}

int16_t TQvlBTree::ClimbPrev(int Depth, void* Dest, uint16_t Size) {
  for (int d = Depth - 1; d >= 1; --d) {
    const TNode parent = PathNode(d);
    const int r = FPathPos[static_cast<size_t>(d)];
    if (r >= 1) {
      Deliver(KeyAt(parent, r), Dest, Size);
      return kQvlTreeFound;
    }
  }
  return kQvlTreeNone;
}

// ---------------------------------------------------------------------------
// Navigation

int16_t TQvlBTree::FindFirst(void* Item, uint16_t MaxSize) {
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return kQvlTreeNone;
  TNode leaf;
  try {
    leaf = LeftmostLeaf(1, 1);
  } catch (const EQvlPageManager&) {
    throw Exception(u"FindFirst");
  }
  if (Count(leaf) == 0) return kQvlTreeNone;
  Deliver(KeyAt(leaf, 1), Item, MaxSize);
  RememberNextLeaf(leaf.PageNo, 1);
  return kQvlTreeFound;
}

int16_t TQvlBTree::FindLast(void* Item, uint16_t MaxSize) {
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return kQvlTreeNone;
  TNode leaf;
  try {
    leaf = RightmostLeaf(1, 1);
  } catch (const EQvlPageManager&) {
    throw Exception(u"FindLast");
  }
  const int m = Count(leaf);
  if (m == 0) return kQvlTreeNone;
  Deliver(KeyAt(leaf, m), Item, MaxSize);
  return kQvlTreeFound;
}

int16_t TQvlBTree::Find(const void* Item, void* FoundItem, uint16_t FoundSize) {
  CheckOpen();
  ReadHeader();
  std::memcpy(w.Key.data(), Item, FKeySize);
  const int16_t res = PathSearch(w.Key.data());
  if (res == 2 || FHdrHeight == 0) return kQvlTreeNotStored;
  const TNode node = PathNode(FDepth);
  const int r = FPathPos[static_cast<size_t>(FDepth)];
  // A scan goes on from the found key with FindNext.
  const bool leaf = FDepth == FHdrHeight;
  if (res == 1 && leaf) RememberSearchedLeaf();
  if (res == 0) {
    Deliver(KeyAt(node, r), FoundItem, FoundSize);
    if (leaf) RememberNextLeaf(node.PageNo, r);
    return kQvlTreeFound;
  }
  const int m = Count(node);
  if (r < m) {
    Deliver(KeyAt(node, r + 1), FoundItem, FoundSize);
    if (leaf) RememberNextLeaf(node.PageNo, r + 1);
    return kQvlTreeFound;
  }
  if (m == 0) return kQvlTreeNone;
  return ClimbNext(FDepth, FoundItem, FoundSize);
}

// The same answers as Find under that order, from the same path search
// (page checks, path and positions kept for the steps that follow); the
// leaf is not remembered for an insertion.
int16_t TQvlBTree::FindByInt32Order(const void* Item, const TQvlInt32KeyOrder& Order, void* FoundItem,
                                    uint16_t FoundSize) {
  CheckOpen();
  const TQvlInt32KeyOrder::TLevel& level = Order.Levels[0];
  if (Order.Count != 1 || level.NullByte || !Order.RecordTiebreak || Order.Size > FKeySize || level.At + 4 > FKeySize) {
    return TQvlTreeBase::FindByInt32Order(Item, Order, FoundItem, FoundSize);
  }
  ReadHeader();
  FSearchedLeaf.Page = 0;
  FTreeError = 0;
  FDepth = 0;
  const int height = FHdrHeight;
  if (height == 0) return kQvlTreeNotStored;
  const auto* probe = static_cast<const uint8_t*>(Item);
  const uint16_t at = level.At;
  const bool descending = level.Descending;
  const int32_t value = LoadInt32(probe + at);
  const int32_t recordNo = LoadInt32(probe);
  // Whether the probe sorts before the stored key Y; Equal when neither.
  const auto probeLess = [at, value, recordNo, descending](const uint8_t* Y, bool& Equal) {
    const int32_t y = LoadInt32(Y + at);
    if (y != value) {
      Equal = false;
      return descending ? value > y : value < y;
    }
    const int32_t yRecordNo = LoadInt32(Y);
    Equal = yRecordNo == recordNo;
    return recordNo < yRecordNo;
  };
  // The layout in locals: the loop's stores would make it read them anew.
  const ptrdiff_t itemSize = FItemSize;
  const ptrdiff_t firstKeyAt = FDataOffset + FPtrSize;
  int32_t pageNo = 1;
  TNode node;
  int r = 0;
  for (int depth = 1; depth <= height; ++depth) {
    CheckNotOnPath(depth, pageNo);
    try {
      node = PathNode(depth, pageNo);
    } catch (const EQvlPageManager&) {
      return kQvlTreeNotStored;
    }
    // Items 1..lo are not greater than the probe, items hi+1..m are greater.
    int lo = 0;
    int hi = Count(node);
    bool found = false;
    const uint8_t* keys = node.Base + firstKeyAt;
    while (lo < hi) {
      const int mid = static_cast<int>(static_cast<unsigned>(lo + hi + 1) / 2);
      bool equal = false;
      if (probeLess(keys + (mid - 1) * itemSize, equal)) {
        hi = mid - 1;
      } else {
        lo = mid;
        found = equal;
      }
    }
    r = lo;
    FPathPos[static_cast<size_t>(depth)] = r;
    FDepth = depth;
    if (found) {
      Deliver(KeyAt(node, r), FoundItem, FoundSize);
      if (depth == height) RememberNextLeaf(node.PageNo, r);
      return kQvlTreeFound;
    }
    const int32_t child = Child(node, r);
    if (depth == height) {
      if (child != 0) RaiseDamaged();
      break;
    }
    if (child == 0) RaiseDamaged();
    pageNo = child;
  }
  const int m = Count(node);
  if (r < m) {
    Deliver(KeyAt(node, r + 1), FoundItem, FoundSize);
    RememberNextLeaf(node.PageNo, r + 1);
    return kQvlTreeFound;
  }
  if (m == 0) return kQvlTreeNone;
  return ClimbNext(FDepth, FoundItem, FoundSize);
}

int16_t TQvlBTree::FindNext(const void* Item, void* SuccItem, uint16_t SuccSize) {
  CheckOpen();
  ReadHeader();
  std::memcpy(w.Key.data(), Item, FKeySize);
  if (NextInSameLeaf(w.Key.data(), SuccItem, SuccSize)) return kQvlTreeFound;
  FNextLeafPage = 0;
  const int16_t res = PathSearch(w.Key.data());
  if (res == 2) throw Exception(u"FindNext");
  if (res == 1) return kQvlTreeNotStored;
  const int depth = FDepth;
  const int r = FPathPos[static_cast<size_t>(depth)];
  const TNode node = PathNode(depth);
  if (depth < FHdrHeight) {
    TNode leaf;
    try {
      leaf = LeftmostLeaf(depth + 1, Child(node, r));
    } catch (const EQvlPageManager&) {
      throw Exception(u"FindNext");
    }
    if (Count(leaf) == 0) RaiseDamaged();
    Deliver(KeyAt(leaf, 1), SuccItem, SuccSize);
    RememberNextLeaf(leaf.PageNo, 1);
    return kQvlTreeFound;
  }
  if (r < Count(node)) {
    Deliver(KeyAt(node, r + 1), SuccItem, SuccSize);
    RememberNextLeaf(node.PageNo, r + 1);
    return kQvlTreeFound;
  }
  return ClimbNext(depth, SuccItem, SuccSize);
}

// Scans ask for the successor of the key they were given last. A page with
// items whose first child pointer is 0 is a leaf of the tree (inner pages
// point at a child there, freed pages hold no items), and the items of a
// leaf are consecutive in key order: when Key is still the item at the
// remembered position and an item follows it there, that item is the
// successor, whatever changed elsewhere in the tree.
bool TQvlBTree::NextInSameLeaf(const uint8_t* Key, void* SuccItem, uint16_t SuccSize) {
  if (FNextLeafPage < 1 || FHdrHeight < 1 || FNextLeafPage > FHdrPageCount) return false;
  try {
    const TNode leaf = PathNode(FHdrHeight, FNextLeafPage);
    const int q = FNextLeafPos;
    if (q < 1 || q >= Count(leaf) || P0(leaf) != 0) return false;
    const uint8_t* stored = KeyAt(leaf, q);
    // The same bytes are the same key whatever the order; only other bytes
    // need the order's compare (equal keys of other bytes, say in case).
    if (std::memcmp(Key, stored, FKeySize) != 0 && (IsLess(Key, stored) || IsLess(stored, Key))) return false;
    Deliver(KeyAt(leaf, q + 1), SuccItem, SuccSize);
    FNextLeafPos = q + 1;
    return true;
  } catch (const std::exception&) {
    // The full search meets the same fault and reports it.
    return false;
  }
}

void TQvlBTree::ForEachFrom(const void* From, const std::function<bool(const uint8_t* Key)>& Visit) {
  ForEachRunFrom(From, [&](const uint8_t* Keys, int Count, int Stride) {
    for (int i = 0; i < Count; ++i)
      if (!Visit(Keys + static_cast<ptrdiff_t>(i) * Stride)) return false;
    return true;
  });
}

// The walk keeps the path of the search: at a leaf the items after the
// position are visited as one run; at an inner page whose child at the
// position is done, the next item is visited and the walk goes down to the
// leftmost leaf of the child after it; a page with nothing left hands over
// to its parent.
void TQvlBTree::ForEachRunFrom(const void* From, const TQvlKeyRunVisitor& Visit) {
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return;
  int depth = FHdrHeight;
  int pos = 0;
  if (From == nullptr) {
    LeftmostLeaf(1, 1);
  } else {
    std::memcpy(w.Key.data(), From, FKeySize);
    const int16_t res = PathSearch(w.Key.data());
    if (res == 2) throw Exception(u"ForEachFrom");
    depth = FDepth;
    // An equal key is the first one visited.
    pos = FPathPos[static_cast<size_t>(depth)] - (res == 0 ? 1 : 0);
  }
  for (;;) {
    if (depth == FHdrHeight) {
      const TNode leaf = PathNode(depth);
      const int m = Count(leaf);
      if (pos < m && !Visit(KeyAt(leaf, pos + 1), m - pos, FItemSize)) return;
      if (--depth < 1) return;
      pos = FPathPos[static_cast<size_t>(depth)];
    }
    const TNode node = PathNode(depth);
    if (pos >= Count(node)) {
      if (--depth < 1) return;
      pos = FPathPos[static_cast<size_t>(depth)];
      continue;
    }
    FPathPos[static_cast<size_t>(depth)] = ++pos;
    if (!Visit(KeyAt(node, pos), 1, FItemSize)) return;
    const int32_t child = Child(node, pos);
    if (child == 0) RaiseDamaged();
    CheckNotOnPath(depth + 1, child);
    LeftmostLeaf(depth + 1, child);
    depth = FHdrHeight;
    pos = 0;
  }
}

int16_t TQvlBTree::FindPrev(const void* Item, void* PrevItem, uint16_t PrevSize) {
  CheckOpen();
  ReadHeader();
  std::memcpy(w.Key.data(), Item, FKeySize);
  const int16_t res = PathSearch(w.Key.data());
  if (res == 2) throw Exception(u"FindPrev");
  if (res == 1) return kQvlTreeNotStored;
  const int depth = FDepth;
  const int r = FPathPos[static_cast<size_t>(depth)];
  const TNode node = PathNode(depth);
  if (depth < FHdrHeight) {
    TNode leaf;
    try {
      leaf = RightmostLeaf(depth + 1, Child(node, r - 1));
    } catch (const EQvlPageManager&) {
      throw Exception(u"FindPrev");
    }
    const int m = Count(leaf);
    if (m == 0) RaiseDamaged();
    Deliver(KeyAt(leaf, m), PrevItem, PrevSize);
    return kQvlTreeFound;
  }
  if (r > 1) {
    Deliver(KeyAt(node, r - 1), PrevItem, PrevSize);
    return kQvlTreeFound;
  }
  return ClimbPrev(depth, PrevItem, PrevSize);
}

// Items of the subtree under PageNo at Depth; every page counts as a visit,
// and more visits than pages means a page is reached twice (a damaged tree).
int64_t TQvlBTree::SubtreeCount(int32_t PageNo, int Depth, int32_t& Visits) {
  if (++Visits > FHdrPageCount) RaiseDamaged();
  CheckNotOnWalk(Depth, PageNo);
  const TNode node = LoadNode(WalkSite(Depth), PageNo);
  const int m = Count(node);
  int64_t total = m;
  if (Depth < FHdrHeight)
    for (int i = 0; i <= m; ++i) {
      const int32_t child = Child(node, i);
      if (child == 0) RaiseDamaged();
      total += SubtreeCount(child, Depth + 1, Visits);
    }
  return total;
}

int32_t TQvlBTree::CalcItemSequenceNo(const void* Item) {
  CheckOpen();
  ReadHeader();
  if (FHdrPageCount == 0 || FHdrHeight == 0) return 0;
  std::memcpy(w.Key.data(), Item, FKeySize);
  if (FHdrPageCount > kExactSequencePages) {
    const TNode root = PathNode(1, 1);
    bool found = false;
    const int r = SearchPage(root, w.Key.data(), found);
    const int m = Count(root);
    if (r < 0 || m == 0) return 0;
    const double estimate = static_cast<double>(FHdrPageCount) * 1.5 * FOrder * r / m;
    return static_cast<int32_t>(std::min<int64_t>(platform::rtl::Round(estimate) + 1, INT32_MAX));
  }
  if (PathSearch(w.Key.data()) == 2) return 0;
  // Keys not greater than Item: at each depth of the path the keys left of
  // the position and the whole subtrees left of the child taken.
  int64_t count = 0;
  int32_t visits = 0;
  for (int depth = 1; depth <= FDepth; ++depth) {
    const TNode node = PathNode(depth);
    const int r = FPathPos[static_cast<size_t>(depth)];
    count += r;
    FWalkTop = depth + 1;
    if (depth < FHdrHeight)
      for (int c = 0; c < r; ++c) count += SubtreeCount(Child(node, c), depth + 1, visits);
  }
  return static_cast<int32_t>(std::clamp<int64_t>(count, 1, INT32_MAX));
}

void TQvlBTree::CheckSubtree(int32_t PageNo, int Depth, int32_t& Visits, bool& HavePrev,
                             int32_t& ItemCount, int32_t& WrongSortCount) {
  if (++Visits > FHdrPageCount) RaiseDamaged();
  CheckNotOnWalk(Depth, PageNo);
  const TNode node = LoadNode(WalkSite(Depth), PageNo);
  const int m = Count(node);
  for (int i = 0; i <= m; ++i) {
    if (Depth < FHdrHeight) {
      const int32_t child = Child(node, i);
      if (child == 0) RaiseDamaged();
      CheckSubtree(child, Depth + 1, Visits, HavePrev, ItemCount, WrongSortCount);
    }
    if (i == m) break;
    const uint8_t* key = KeyAt(node, i + 1);
    ++ItemCount;
    if (HavePrev && !IsLess(v.Key.data(), key)) ++WrongSortCount;
    std::memcpy(v.Key.data(), key, FKeySize);
    HavePrev = true;
  }
}

void TQvlBTree::Check(int32_t& ItemCount, int32_t& WrongSortCount) {
  ItemCount = 0;
  WrongSortCount = 0;
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return;
  int32_t visits = 0;
  bool havePrev = false;
  FWalkTop = 1;
  CheckSubtree(1, 1, visits, havePrev, ItemCount, WrongSortCount);
}

// ---------------------------------------------------------------------------
// Page allocation

// A page for a split: the head of the free list (version 3 on) or a new page
// at the end. It is left zeroed in the work slot of the path.
int32_t TQvlBTree::AllocPage() {
  if (FVersion >= 3 && FHdrFreeHead != 0) {
    const int32_t head = FHdrFreeHead;
    if (head < 2) RaiseDamaged();
    const TNode page = PathNode(0, head);
    const int32_t next = -P0(page);
    // A free page holds no items and names a page of the file (or none).
    if (Count(page) != 0 || next < 0 || next > FHdrPageCount || next == head) RaiseDamaged();
    WriteFreeHead(next);
    ZeroPage(page);
    return head;
  }
  if (FHdrPageCount >= MaxPageCount()) throw EQvlEngine(kMsgCapacityReached, FStorage->Name());
  const int32_t pageNo = FHdrPageCount + 1;
  // The new page follows the file's last page (or shares its tile); a page
  // count beyond the file would stretch it to that size.
  if (pageNo > FStoragePages) {
    FStoragePages = FStorage->GetPageCount();
    if (pageNo > FStoragePages) RaiseDamaged();
  }
  WritePageCount(pageNo);
  TQvlStoragePageSite& site = PathSite(0);
  site.InitPage(pageNo);
  FPath[0].PageNo = pageNo;
  ZeroPage(TNode{&site, site.GetMemory(), pageNo});
  return pageNo;
}

// Freed pages are linked into the free list from version 3 on; older
// versions leave them unused.
void TQvlBTree::FreePage(const TNode& N) {
  SetCount(N, 0);
  if (FVersion < 3) return;
  SetP0(N, -FHdrFreeHead);
  WriteFreeHead(N.PageNo);
}

// ---------------------------------------------------------------------------
// Insertion

// Refuses an insertion that would need more pages or levels than the
// version allows before anything changes: every full page on the path splits
// and takes a new page, a root split one more.
void TQvlBTree::CheckRoomForInsert() {
  int splits = 0;
  for (int d = FDepth; d >= 1; --d) {
    if (Count(PathNode(d)) < FPageCapacity) break;
    ++splits;
  }
  if (splits == 0) return;
  const bool rootSplits = splits == FDepth;
  if (rootSplits && FHdrHeight >= kQvlMaxTreeHeight) throw EQvlEngine(kMsgCapacityReached, FStorage->Name());
  const int32_t needed = splits + (rootSplits ? 1 : 0);
  if (FHdrFreeHead == 0 && needed > MaxPageCount() - FHdrPageCount)
    throw EQvlEngine(kMsgCapacityReached, FStorage->Name());
}

bool TQvlBTree::Insert(const void* Item, uint16_t ItemSize) {
  CheckOpen();
  if (ItemSize > FKeySize) throw EQvlEngine(kMsgIndexDataTooLarge, FStorage->Name());
  ReadHeader();
  u.p = 0;
  std::memset(u.Key.data(), 0, FKeySize);
  if (ItemSize > 0) std::memcpy(u.Key.data(), Item, ItemSize);
  if (FHdrHeight == 0) {
    InsertIntoEmptyTree();
    return true;
  }
  const int hinted = LocateInsert();
  if (hinted == kHintEqual) return false;
  PlaceInsert(hinted);
  return true;
}

void TQvlBTree::InsertIntoEmptyTree() {
  FHintValid = false;
  try {
    WritePageCount(1);
    WriteHeight(1);
    WriteFreeHead(0);
    TQvlStoragePageSite& site = PathSite(1);
    site.InitPage(1);
    FPath[1].PageNo = 1;
    const TNode root{&site, site.GetMemory(), 1};
    ZeroPage(root);
    WriteItem(root, 1, u);
    SetCount(root, 1);
  } catch (const EQvlEngine&) {
    throw;
  } catch (const std::exception&) {
    throw Exception(u"BTree error while inserting item in root page");
  }
}

int TQvlBTree::LocateInsert() {
  // A position in a leaf with room found without a search, and its depth.
  int hinted = kHintMiss;
  FLocatedDepth = FHdrHeight;
  if (!FSequential && FSearchedLeaf.Page != 0) {
    // The check for an equal key searched the same place a moment ago.
    try {
      hinted = FindInSearchedLeaf();
    } catch (const std::exception&) {
      // The full search below meets the same fault and reports it.
      hinted = kHintMiss;
    }
    FSearchedLeaf.Page = 0;
    if (hinted >= 0) FHintValid = false;
  }
  int startDepth = 1;
  if (hinted < 0 && FSequential && FHintValid) {
    FLocatedDepth = FHintDepth;
    try {
      hinted = FindInHintLeaf();
      if (hinted == kHintMiss) startDepth = FingerStart();
    } catch (const std::exception&) {
      // The full search below meets the same fault and reports it.
      hinted = kHintMiss;
      startDepth = 1;
    }
    if (hinted == kHintEqual) return kHintEqual;
  }
  if (hinted < 0) {
    FHintValid = false;
    const int16_t res = startDepth == 1 ? PathSearch(u.Key.data())
                                        : PathSearchFrom(u.Key.data(), startDepth,
                                                         FHintPages[static_cast<size_t>(startDepth)]);
    if (res == 2) throw Exception(u"BTree error while searching start node for insertion");
    if (res == 0) return kHintEqual;
  }
  return hinted;
}

template <typename TStep>
void TQvlBTree::InsertStep(const TStep& Step) {
  try {
    Step();
  } catch (const EQvlEngine&) {
    FHintValid = false;
    throw;
  } catch (const std::exception&) {
    FHintValid = false;
    throw EQvlEngine(kMsgIndexWriteError, {});
  }
}

void TQvlBTree::PlaceInsert(int Hinted) {
  InsertStep([&] {
    if (Hinted >= 0) {
      // The leaf has room: no page splits, the remembered bounds still hold.
      FDepth = FLocatedDepth;
      FPathPos[static_cast<size_t>(FDepth)] = Hinted;
      InsertAt(FDepth, Hinted);
      if (FHintValid) FHintPos = Hinted + 1;
      return;
    }
    CheckRoomForInsert();
    const bool leafHasRoom = Count(PathNode(FDepth)) < FPageCapacity;
    if (FSequential && leafHasRoom) RememberLeaf();
    FSharedPos = 0;
    const int pages = FHdrPageCount;
    InsertAt(FDepth, FPathPos[static_cast<size_t>(FDepth)]);
    if (FHintValid && leafHasRoom) {
      FHintPos = FPathPos[static_cast<size_t>(FDepth)] + 1;
    } else if (FSequential && FSharedPos > 0 && FHdrPageCount == pages) {
      // The full leaf passed items to a neighbour and kept u: it stays on
      // the same path, with the parent's new separator as one of its bounds.
      RememberLeaf();
      FHintPos = FSharedPos;
    } else {
      // A split moved items to other pages: the next insertion searches again.
      FHintValid = false;
    }
  });
}

namespace {

// The last position p in At..Items whose items At + 1..p all lie below the
// key (Below(i) of item i): steps that double from At, then halve. The keys
// of a run often pass many stored items of other words, and a walk item by
// item would read them all.
template <typename TBelow>
int LastBelow(int At, int Items, const TBelow& Below) {
  int low = At;
  int step = 1;
  int high = At + 1;
  while (high <= Items && Below(high)) {
    low = high;
    step *= 2;
    high = low + step;
  }
  high = std::min(high, Items + 1);
  while (high - low > 1) {
    const int mid = low + (high - low) / 2;
    if (Below(mid))
      low = mid;
    else
      high = mid;
  }
  return low;
}

}  // namespace

int TQvlBTree::InsertRun(const void* Keys, int KeyCount, uint16_t ItemSize) {
  if (KeyCount <= 0) return 0;
  const auto* keys = static_cast<const uint8_t*>(Keys);
  // Keys shorter than the stored ones would need padding: one at a time.
  if (KeyCount == 1 || !FSequential || ItemSize != FKeySize) return Insert(keys, ItemSize) ? 1 : 0;
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return Insert(keys, ItemSize) ? 1 : 0;
  u.p = 0;
  std::memcpy(u.Key.data(), keys, FKeySize);
  const int hinted = LocateInsert();
  if (hinted == kHintEqual) return 0;
  int first = hinted;
  if (first < 0) {
    // Found by a search: with room in its leaf the run starts there, else
    // the first key splits or shares the leaf on its own.
    InsertStep([&] {
      if (Count(PathNode(FDepth)) < FPageCapacity) {
        RememberLeaf();
        first = FPathPos[static_cast<size_t>(FDepth)];
      }
    });
  }
  if (first < 0) {
    PlaceInsert(first);
    if (!FHintValid) return 1;
    const TNode leaf = PathNode(FHintDepth, FHintPage);
    if (FHintPos < 1 || FHintPos > Count(leaf)) return 1;
    return MergeRun(keys, 1, KeyCount, ItemSize, FHintPos);
  }
  return MergeRun(keys, 0, KeyCount, ItemSize, first);
}

int TQvlBTree::MergeRun(const uint8_t* Keys, int Placed, int KeyCount, uint16_t ItemSize, int At) {
  const TNode leaf = PathNode(FHintDepth, FHintPage);
  const int m = Count(leaf);
  const int room = FPageCapacity - m;
  // Every key below the leaf's upper bound belongs in it (the rightmost
  // leaf has none).
  const bool fenced = FHasHighFence[static_cast<size_t>(FHintDepth)];
  const uint8_t* bound = fenced ? HighFence(FHintDepth) : nullptr;
  FRunSlots.resize(static_cast<size_t>(FPageCapacity));
  // One pass along the stored items: key Placed + i goes after stored item
  // FRunSlots[i]; an equal stored key ends the run. Without a placed key
  // the first one's slot is At, known from its search.
  int at = At;
  int more = 0;
  if (Placed == 0) {
    FRunSlots[0] = At;
    more = 1;
  }
  const uint8_t* prev = Keys;
  while (more < room && Placed + more < KeyCount) {
    const uint8_t* key = Keys + static_cast<size_t>(Placed + more) * ItemSize;
    if (!IsLess(prev, key)) break;
    if (bound && !IsLess(key, bound)) {
      // The next leaf's lines are on their way while this one is changed.
      PrefetchLeafFor(key);
      break;
    }
    if (FPairInUse) {
      const uint64_t wanted = PairKey(key);
      at = LastBelow(at, m, [&](int I) { return PairKey(KeyAt(leaf, I)) < wanted; });
      if (at < m && PairKey(KeyAt(leaf, at + 1)) == wanted) break;
    } else {
      at = LastBelow(at, m, [&](int I) { return IsLess(KeyAt(leaf, I), key); });
      if (at < m && !IsLess(key, KeyAt(leaf, at + 1))) break;
    }
    FRunSlots[static_cast<size_t>(more)] = at;
    prev = key;
    ++more;
  }
  if (more == 0) return Placed;
  // From the end: each stored item moves once, up by the keys placed
  // before it.
  // The page is marked modified once for the whole run.
  leaf.Site->Modify();
  int last = m;
  for (int k = more - 1; k >= 0; --k) {
    const int after = FRunSlots[static_cast<size_t>(k)];
    if (last > after)
      std::memmove(ItemAt(leaf, after + 2 + k), ItemAt(leaf, after + 1), static_cast<size_t>(last - after) * FItemSize);
    uint8_t* item = ItemAt(leaf, after + 1 + k);
    WritePtr(item, 0);
    std::memcpy(item + FPtrSize, Keys + static_cast<size_t>(Placed + k) * ItemSize, FKeySize);
    last = after;
  }
  StoreInt16(leaf.Base + FItemCountOffset, static_cast<int16_t>(m + more));
  FHintPos = FRunSlots[static_cast<size_t>(more - 1)] + more;
  return Placed + more;
}

void TQvlBTree::BeginSequentialInserts() {
  FSequential = true;
  FHintValid = false;
}

void TQvlBTree::EndSequentialInserts() {
  FSequential = false;
  FHintValid = false;
}

// The path search ended at a leaf. The range of the node at depth d + 1 is
// bounded by the separators left and right of position r at depth d, or,
// where r is at an end of its page, by the bounds of depth d itself.
void TQvlBTree::RememberLeaf() {
  FFences.resize(static_cast<size_t>(2 * (kQvlMaxTreeHeight + 1)) * FKeySize);
  FHasLowFence[1] = false;
  FHasHighFence[1] = false;
  for (int d = 1; d < FDepth; ++d) {
    const TNode node = PathNode(d);
    const int r = FPathPos[static_cast<size_t>(d)];
    const auto below = static_cast<size_t>(d + 1);
    uint8_t* low = FFences.data() + 2 * below * FKeySize;
    uint8_t* high = low + FKeySize;
    FHintPages[static_cast<size_t>(d)] = FPath[static_cast<size_t>(d)].PageNo;
    FHintPositions[static_cast<size_t>(d)] = r;
    FHasLowFence[below] = FHasLowFence[below - 1];
    FHasHighFence[below] = FHasHighFence[below - 1];
    if (r >= 1) {
      std::memcpy(low, KeyAt(node, r), FKeySize);
      FHasLowFence[below] = true;
    } else if (FHasLowFence[below]) {
      std::memcpy(low, LowFence(d), FKeySize);
    }
    if (r < Count(node)) {
      std::memcpy(high, KeyAt(node, r + 1), FKeySize);
      FHasHighFence[below] = true;
    } else if (FHasHighFence[below]) {
      std::memcpy(high, HighFence(d), FKeySize);
    }
  }
  FHintPage = FPath[static_cast<size_t>(FDepth)].PageNo;
  FHintPages[static_cast<size_t>(FDepth)] = FHintPage;
  FHintDepth = FDepth;
  FHintHeight = FHdrHeight;
  FHintPageCount = FHdrPageCount;
  FHintFreeHead = FHdrFreeHead;
  FHintValid = true;
}

// Another writer of the file changes the header too: the remembered path is
// trusted only while height, page count and free list are as they were.
bool TQvlBTree::HintShapeHolds() const {
  return FHdrHeight == FHintHeight && FHdrPageCount == FHintPageCount && FHdrFreeHead == FHintFreeHead &&
         FHintDepth == FHdrHeight;
}

bool TQvlBTree::KeyInFences(int Depth, const uint8_t* Key) {
  const auto d = static_cast<size_t>(Depth);
  return (!FHasLowFence[d] || IsLess(LowFence(Depth), Key)) && (!FHasHighFence[d] || IsLess(Key, HighFence(Depth)));
}

void TQvlBTree::PrefetchLeafFor(const uint8_t* Key) {
  if (!FSequential || !FHintValid || FHintDepth < 2 || !HintShapeHolds()) return;
  const int parentDepth = FHintDepth - 1;
  if (!KeyInFences(parentDepth, Key)) return;
  // Only a hint: the tree's error state stays as it was, and the
  // insertion's own search meets and reports any fault.
  const int16_t error = FTreeError;
  try {
    const TNode parent = PathNode(parentDepth, FHintPages[static_cast<size_t>(parentDepth)]);
    bool found = false;
    const int r = SearchPage(parent, Key, found);
    const int32_t child = found || r < 0 ? 0 : Child(parent, r);
    if (child != 0 && child != FHintPage && child != FAheadPage) {
      FAheadPage = 0;
      if (!FAheadSite) FAheadSite = FStorage->CreatePageSite();
      // Its bytes are not read here: they arrive while this leaf is worked
      // on, and the search that takes the site checks them.
      PrefetchPage(AttachNode(*FAheadSite, child));
      FAheadPage = child;
    }
  } catch (const std::exception&) {
    FAheadPage = 0;
  }
  FTreeError = error;
}

int TQvlBTree::FingerStart() {
  if (!HintShapeHolds()) return 1;
  for (int d = FHintDepth; d >= 2; --d) {
    if (!InFences(d)) continue;
    // Nothing above the leaf changed since: the path above d still leads here.
    for (int above = 1; above < d; ++above) {
      FPath[static_cast<size_t>(above)].PageNo = FHintPages[static_cast<size_t>(above)];
      FPathPos[static_cast<size_t>(above)] = FHintPositions[static_cast<size_t>(above)];
    }
    return d;
  }
  return 1;
}

bool TQvlBTree::LeafWithRoom(int Depth, int32_t Page, TNode& Leaf, int& Items) {
  Leaf = PathNode(Depth, Page);
  Items = Count(Leaf);
  return Items < FPageCapacity && P0(Leaf) == 0;
}

bool TQvlBTree::FitsAfter(const TNode& Leaf, int Items, int P, bool OpenBelow, bool OpenAbove) {
  if (P < 0 || P > Items) return false;
  const uint8_t* key = u.Key.data();
  const bool afterLow = P >= 1 ? IsLess(KeyAt(Leaf, P), key) : OpenBelow;
  return afterLow && (P < Items ? IsLess(key, KeyAt(Leaf, P + 1)) : OpenAbove);
}

int TQvlBTree::FindInHintLeaf() {
  // A key past the leaf's bounds (the next leaf of a run) is told by two
  // comparisons, before the leaf is asked for.
  if (!HintShapeHolds() || !InFences(FHintDepth)) return kHintMiss;
  TNode leaf;
  int m = 0;
  if (!LeafWithRoom(FHintDepth, FHintPage, leaf, m)) return kHintMiss;
  // Right after the key inserted last and before its neighbour: two comparisons.
  if (FitsAfter(leaf, m, FHintPos, false, false)) return FHintPos;
  bool found = false;
  const int r = SearchPage(leaf, u.Key.data(), found);
  if (r < 0) return kHintMiss;
  return found ? kHintEqual : r;
}

void TQvlBTree::RememberSearchedLeaf() {
  TSearchedLeaf& leaf = FSearchedLeaf;
  leaf.Page = FPath[static_cast<size_t>(FDepth)].PageNo;
  leaf.Pos = FPathPos[static_cast<size_t>(FDepth)];
  leaf.First = true;
  leaf.Last = true;
  for (int d = 1; d < FDepth; ++d) {
    const int r = FPathPos[static_cast<size_t>(d)];
    leaf.First = leaf.First && r == 0;
    leaf.Last = leaf.Last && r == Count(PathNode(d));
  }
  leaf.Height = FHdrHeight;
  leaf.PageCount = FHdrPageCount;
  leaf.FreeHead = FHdrFreeHead;
  leaf.ChangeCount = FStorage->ChangeCount();
}

int TQvlBTree::FindInSearchedLeaf() {
  const TSearchedLeaf& searched = FSearchedLeaf;
  // With the storage unchanged since the search the leaf holds what it held
  // and the first and last leaves stay first and last; the shape is checked
  // besides.
  if (searched.ChangeCount != FStorage->ChangeCount() || searched.Height != FHdrHeight ||
      searched.PageCount != FHdrPageCount || searched.FreeHead != FHdrFreeHead)
    return kHintMiss;
  TNode leaf;
  int m = 0;
  if (!LeafWithRoom(FHdrHeight, searched.Page, leaf, m)) return kHintMiss;
  // Neighbouring items of a leaf are neighbours in the tree's order: a key
  // strictly between them belongs between them.
  return FitsAfter(leaf, m, searched.Pos, searched.First, searched.Last) ? searched.Pos : kHintMiss;
}

// Insertion of u after position R of the page at Depth. A full page
// splits around its n-th item: both halves keep n items and the middle item
// (u itself when R = n) moves up into the parent, with the new right page as
// its child. A split root is moved to a new page under a new root at page 1.
void TQvlBTree::InsertAt(int Depth, int R) {
  const int n = FOrder;
  for (;;) {
    const TNode a = PathNode(Depth);
    const int m = Count(a);
    if (m < FPageCapacity) {
      MoveItems(a, R + 2, a, R + 1, m - R);
      WriteItem(a, R + 1, u);
      SetCount(a, m + 1);
      return;
    }
    if (FShareWithNeighbours && Depth == FHdrHeight && Depth > 1 && InsertViaNeighbour(Depth, R)) return;
    const int32_t bNo = AllocPage();
    const TNode b = PathNode(0, bNo);
    if (R <= n) {
      if (R == n) {
        v = u;
      } else {
        ReadItem(a, n, v);
        MoveItems(a, R + 2, a, R + 1, n - 1 - R);
        WriteItem(a, R + 1, u);
      }
      MoveItems(b, 1, a, n + 1, n);
    } else {
      const int r = R - n;
      ReadItem(a, n + 1, v);
      MoveItems(b, 1, a, n + 2, r - 1);
      WriteItem(b, r, u);
      MoveItems(b, r + 1, a, n + r + 1, n - r);
    }
    SetCount(a, n);
    SetCount(b, n);
    SetP0(b, v.p);
    v.p = bNo;
    std::swap(u, v);
    if (Depth == 1) {
      SplitRoot();
      return;
    }
    --Depth;
    R = FPathPos[static_cast<size_t>(Depth)];
  }
}

void TQvlBTree::InsertIntoPage(const TNode& N, int R) {
  const int m = Count(N);
  MoveItems(N, R + 2, N, R + 1, m - R);
  WriteItem(N, R + 1, u);
  SetCount(N, m + 1);
}

// The full leaf a is child r of its parent. Half the room of the left
// neighbour (else of the right one) is filled from a's near end: the
// parent's separator comes down into the neighbour and a's item next to
// the moved ones goes up in its place. Each page keeps at least n items.
// The left neighbour comes first: it only takes items at its end, while
// the right one must move all of its items to take them at its front.
bool TQvlBTree::InsertViaNeighbour(int Depth, int R) {
  FSharedPos = 0;
  const TNode parent = PathNode(Depth - 1);
  const TNode a = PathNode(Depth);
  const int mp = Count(parent);
  const int r = FPathPos[static_cast<size_t>(Depth - 1)];
  if (r > mp) RaiseDamaged();
  return (r >= 1 && ShareWithLeft(parent, a, r, R)) || (r < mp && ShareWithRight(parent, a, r, R));
}

bool TQvlBTree::ShareWithLeft(const TNode& Parent, const TNode& A, int ParentPos, int R) {
  const int r = ParentPos;
  const int m = Count(A);
  const int32_t cNo = Child(Parent, r - 1);
  if (cNo == A.PageNo || cNo == Parent.PageNo) RaiseDamaged();
  const TNode c = PathNode(0, cNo);
  const int mc = Count(c);
  const int k = (FPageCapacity - mc) / 2;
  if (k < MinShare()) return false;
  ReadItem(Parent, r, v);
  v.p = P0(A);
  WriteItem(c, mc + 1, v);
  MoveItems(c, mc + 2, A, 1, k - 1);
  ReadItem(A, k, v);
  SetP0(A, v.p);
  v.p = A.PageNo;
  WriteItem(Parent, r, v);
  MoveItems(A, 1, A, k + 1, m - k);
  SetCount(A, m - k);
  SetCount(c, mc + k);
  if (R < k) {
    InsertIntoPage(c, mc + 1 + R);
  } else {
    InsertIntoPage(A, R - k);
    FSharedPos = R - k + 1;
  }
  return true;
}

bool TQvlBTree::ShareWithRight(const TNode& Parent, const TNode& A, int ParentPos, int R) {
  const int r = ParentPos;
  const int m = Count(A);
  const int32_t bNo = Child(Parent, r + 1);
  if (bNo == A.PageNo || bNo == Parent.PageNo) RaiseDamaged();
  const TNode b = PathNode(0, bNo);
  const int mb = Count(b);
  const int k = (FPageCapacity - mb) / 2;
  if (k < MinShare()) return false;
  // All its items move; a full neighbour is left unread.
  PrefetchPage(b);
  MoveItems(b, k + 1, b, 1, mb);
  ReadItem(Parent, r + 1, v);
  v.p = P0(b);
  WriteItem(b, k, v);
  MoveItems(b, 1, A, m - k + 2, k - 1);
  ReadItem(A, m - k + 1, v);
  SetP0(b, v.p);
  v.p = bNo;
  WriteItem(Parent, r + 1, v);
  SetCount(A, m - k);
  SetCount(b, mb + k);
  if (R <= m - k) {
    InsertIntoPage(A, R);
    FSharedPos = R + 1;
  } else {
    InsertIntoPage(b, R - (m - k + 1));
  }
  return true;
}

// Page 1 keeps the left half after its split; it moves to a new page and
// page 1 becomes the root over it and the right half, with the single item u.
void TQvlBTree::SplitRoot() {
  const int32_t cNo = AllocPage();
  const TNode c = PathNode(0, cNo);
  const TNode root = PathNode(1, 1);
  const int bytes = FDataOffset + Count(root) * FItemSize;
  c.Site->CopyFrom(*root.Site, 0, 0, bytes);
  ZeroPage(root);
  SetP0(root, cNo);
  WriteItem(root, 1, u);
  SetCount(root, 1);
  WriteHeight(FHdrHeight + 1);
}

// ---------------------------------------------------------------------------
// Deletion

bool TQvlBTree::Delete(const void* Item) {
  DropInsertHint();
  CheckOpen();
  ReadHeader();
  std::memcpy(w.Key.data(), Item, FKeySize);
  const int16_t res = PathSearch(w.Key.data());
  if (res == 2) throw EQvlEngine(kMsgIndexDeleteFailed, FStorage->Name());
  if (res == 1) return false;
  try {
    DeleteFound();
  } catch (const EQvlEngine&) {
    throw;
  } catch (const std::exception&) {
    throw EQvlEngine(kMsgIndexDeleteFailed, FStorage->Name());
  }
  return true;
}

// The item is replaced within its leaf: at its own position or, among equal
// keys ordered by another field, at the position the new key takes there.
// Either way the new key has a smaller and a greater item of the leaf on
// either side, so it lies within the keys bounding the leaf, and the leaf's
// count stays.
bool TQvlBTree::ReplaceInPlace(const void* Item, const void* NewItem, uint16_t NewSize) {
  DropInsertHint();
  CheckOpen();
  ReadHeader();
  if (NewSize > FKeySize) return false;
  std::memcpy(w.Key.data(), Item, FKeySize);
  if (PathSearch(w.Key.data()) != 0 || FDepth != FHdrHeight) return false;
  const TNode leaf = PathNode(FDepth);
  const int r = FPathPos[static_cast<size_t>(FDepth)];
  const int m = Count(leaf);
  // Zero-filled up to the key size, as Insert stores it.
  std::memcpy(v.Key.data(), NewItem, NewSize);
  std::fill(v.Key.begin() + NewSize, v.Key.end(), uint8_t{0});
  const uint8_t* key = v.Key.data();
  bool equal = false;
  // q: items of the leaf not greater than the new key.
  const int q = SearchPage(leaf, key, equal);
  if (q < 0 || equal) return false;
  // Items below and above the new key other than the replaced one.
  const int below = q - (r <= q ? 1 : 0);
  const int above = (m - q) - (r > q ? 1 : 0);
  if (below < 1 || above < 1) return false;
  // The items between the old and the new position close up.
  int at = r;
  if (q > r) {
    MoveItems(leaf, r, leaf, r + 1, q - r);
    at = q;
  } else if (q + 1 < r) {
    MoveItems(leaf, q + 2, leaf, q + 1, r - q - 1);
    at = q + 1;
  }
  leaf.Site->Modify();
  uint8_t* item = ItemAt(leaf, at);
  WritePtr(item, 0);
  std::memcpy(item + FPtrSize, key, FKeySize);
  return true;
}

// Removes the item found by the last path search. An item of an inner page
// takes the key of its in-order successor, the first key of the leftmost leaf
// right of it, and that leaf item is removed instead.
void TQvlBTree::DeleteFound() {
  int depth = FDepth;
  const int r = FPathPos[static_cast<size_t>(depth)];
  const TNode node = PathNode(depth);
  if (depth < FHdrHeight) {
    const TNode leaf = LeftmostLeaf(depth + 1, Child(node, r));
    if (Count(leaf) == 0) RaiseDamaged();
    node.Site->Modify();
    std::memmove(ItemAt(node, r) + FPtrSize, KeyAt(leaf, 1), FKeySize);
    RemoveItem(leaf, 1);
    depth = FHdrHeight;
  } else {
    RemoveItem(node, r);
  }
  Rebalance(depth);
}

// Restores at least n items in every page but the root, from Depth upwards.
// A page short of items and its neighbour (the right one for the leftmost
// child, else the left one) are merged, the separator coming down between
// them, when they fit one page; otherwise one item is borrowed through the
// parent and the walk stops. A root left without items gives way to its
// only child.
void TQvlBTree::Rebalance(int Depth) {
  const int n = FOrder;
  while (Depth > 1) {
    const TNode a = PathNode(Depth);
    const int ma = Count(a);
    if (ma >= n) return;
    const TNode c = PathNode(Depth - 1);
    const int mc = Count(c);
    const int r = FPathPos[static_cast<size_t>(Depth - 1)];
    const bool right = r == 0;
    if (r > mc || mc == 0) RaiseDamaged();
    const int s = right ? 1 : r;
    const int32_t nbNo = right ? Child(c, 1) : Child(c, r - 1);
    if (nbNo == a.PageNo || nbNo == c.PageNo) RaiseDamaged();
    const TNode b = PathNode(0, nbNo);
    const int mb = Count(b);
    if (ma + mb < 2 * n) {
      const TNode& left = right ? a : b;
      const TNode& rightPage = right ? b : a;
      const int ml = Count(left);
      const int mr = Count(rightPage);
      ReadItem(c, s, v);
      v.p = P0(rightPage);
      WriteItem(left, ml + 1, v);
      MoveItems(left, ml + 2, rightPage, 1, mr);
      SetCount(left, ml + mr + 1);
      FreePage(rightPage);
      RemoveItem(c, s);
      if (Depth - 1 == 1 && Count(c) == 0) {
        CollapseRoot(left);
        return;
      }
      --Depth;
      continue;
    }
    if (right) {
      ReadItem(c, 1, v);
      v.p = P0(b);
      WriteItem(a, ma + 1, v);
      SetCount(a, ma + 1);
      ReadItem(b, 1, v);
      SetP0(b, v.p);
      RemoveItem(b, 1);
      v.p = b.PageNo;
      WriteItem(c, 1, v);
    } else {
      ReadItem(c, r, v);
      v.p = P0(a);
      MoveItems(a, 2, a, 1, ma);
      WriteItem(a, 1, v);
      SetCount(a, ma + 1);
      ReadItem(b, mb, v);
      SetP0(a, v.p);
      SetCount(b, mb - 1);
      v.p = a.PageNo;
      WriteItem(c, r, v);
    }
    return;
  }
}

void TQvlBTree::CollapseRoot(const TNode& Child) {
  const TNode root = PathNode(1, 1);
  const int bytes = FDataOffset + Count(Child) * FItemSize;
  root.Site->CopyFrom(*Child.Site, 0, 0, bytes);
  FreePage(Child);
  WriteHeight(FHdrHeight - 1);
}

}  // namespace engine
