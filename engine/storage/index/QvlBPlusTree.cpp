// The B+ tree: slotted inner and leaf pages, descents by halving within a
// page, splits that move a separator up, merge-only rebalancing after
// deletes, navigation along the loaded path and cached sequence numbers.
#include "engine/storage/index/QvlBPlusTree.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "engine/storage/base/QvlMessages.h"
#include "platform/rtl/Format.h"

namespace engine {

using platform::rtl::Exception;

namespace {

// Slots are Int16 offsets within the page.
constexpr int32_t kMaxPageSize = 32768;
constexpr int32_t kMaxPageCount = 1073741822;
constexpr int32_t kDefaultPageSize = 4096;
// A leaf below this fill (percent) after a delete is merged with a sibling,
// and so is an inner page below the second one after a merge.
constexpr int kLeafMergeFill = 30;
constexpr int kInnerMergeFill = 50;
// Header fields, relative to the tree's offset.
constexpr int32_t kHdrPageCount = 0;
constexpr int32_t kHdrHeight = 4;
constexpr int32_t kHdrRoot = 6;
constexpr int32_t kHdrFreeHead = 10;
constexpr int32_t kHdrPageSize = 14;
constexpr int32_t kHdrItemCount = 18;
constexpr int32_t kHdrSize = 22;
// Leaf links.
constexpr int32_t kPrevLeaf = 0;
constexpr int32_t kNextLeaf = 4;

// Little-endian fields in place; these run inside every search, so they are
// inlined here rather than called through the typed buffer access.
inline int Load16(const uint8_t* P) { return P[0] | (P[1] << 8); }
inline void Store16(uint8_t* P, int Value) {
  P[0] = static_cast<uint8_t>(Value);
  P[1] = static_cast<uint8_t>(Value >> 8);
}
// Moves Count slots starting at From by Shift bytes (+2 or -2) and adds
// Delta to each of them, modulo 2^16 as Store16 keeps it. On little-endian
// hosts four slots at a time, each lane added without carry into the next.
void ShiftSlots(uint8_t* From, int Count, int Shift, int Delta) {
  if (Count <= 0) return;
  uint8_t* p = From + Shift;
  std::memmove(p, From, static_cast<size_t>(2 * Count));
  int i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kHigh = 0x8000800080008000ULL;
    const uint64_t d = uint64_t{static_cast<uint16_t>(Delta)} * 0x0001000100010001ULL;
    for (; i + 4 <= Count; i += 4, p += 8) {
      uint64_t x = 0;
      std::memcpy(&x, p, 8);
      x = ((x & ~kHigh) + (d & ~kHigh)) ^ ((x ^ d) & kHigh);
      std::memcpy(p, &x, 8);
    }
  }
  for (; i < Count; ++i, p += 2) Store16(p, Load16(p) + Delta);
}

inline int32_t Load32(const uint8_t* P) {
  return static_cast<int32_t>(uint32_t{P[0]} | (uint32_t{P[1]} << 8) | (uint32_t{P[2]} << 16) |
                              (uint32_t{P[3]} << 24));
}
inline void Store32(uint8_t* P, int32_t Value) {
  const auto v = static_cast<uint32_t>(Value);
  for (int i = 0; i < 4; ++i) P[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// ---------------------------------------------------------------------------
// TQvlBPlusPage

TQvlBPlusPage::TQvlBPlusPage(TQvlClientStorage& Storage, TVglFun CompareFunction,
                             void* CompareParam, uint16_t ItemOffset, int32_t MaxItemSize)
    : FStorage(&Storage),
      FOnIsLess(std::move(CompareFunction)),
      FIsLessParameter(CompareParam),
      FStoragePage(Storage.CreatePageSite()),
      FItemOffset(ItemOffset),
      FMaxItemSize(MaxItemSize),
      FScratch(static_cast<size_t>(MaxItemSize)),
      FNearEnd(static_cast<size_t>(MaxItemSize)) {}

TQvlBPlusPage::~TQvlBPlusPage() = default;

void TQvlBPlusPage::RaiseDamaged() const { RaiseTreeDamaged(*FStorage); }

void TQvlBPlusPage::CreatePage(int32_t PageNo) {
  FStoragePage->InitPage(PageNo);
  Attached();
  FStoragePage->Modify();
  std::memset(FBase, 0, static_cast<size_t>(FPageSize));
  InitializePage();
}

void TQvlBPlusPage::LoadPage(int32_t PageNo) {
  if (!QvlSiteHoldsPage(*FStoragePage, PageNo)) FStoragePage->LoadPage(PageNo);
  Attached();
}

// Notes where the attached page lies: its first byte, and the last address
// from which an item can be handed to the callback in place.
void TQvlBPlusPage::Attached() {
  FPageSize = FStoragePage->GetPageSize();
  FBase = FStoragePage->GetMemory();
  const TQvlStoragePage* tile = FStoragePage->StorageTile();
  FInPlaceLimit = tile->Memory() + tile->MemorySize() - FMaxItemSize;
}

void TQvlBPlusPage::UnloadPage() {
  FStoragePage->UnloadPage();
  FBase = nullptr;
}

void TQvlBPlusPage::InitializePage() { SetCount(0); }

int TQvlBPlusPage::Count() const {
  const auto n = static_cast<int16_t>(Load16(FBase + FPageSize - 2));
  if (n < 0 || FItemOffset + 2 + 2 * n > FPageSize) RaiseDamaged();
  return n;
}

void TQvlBPlusPage::SetCount(int Value) {
  FStoragePage->Modify();
  Store16(FBase + FPageSize - 2, Value);
}

// Slot A of N items: within the item area, below the slot array.
int TQvlBPlusPage::Slot(int A) const {
  const int n = Count();
  const int value = Load16(FBase + FPageSize - 2 - 2 * A);
  if (A < 1 || A > n || value < FItemOffset || value > FPageSize - 2 - 2 * n) RaiseDamaged();
  return value;
}

void TQvlBPlusPage::SetSlot(int A, int Value) { Store16(FBase + FPageSize - 2 - 2 * A, Value); }

int TQvlBPlusPage::ItemsEnd() const {
  const int n = Count();
  return n == 0 ? FItemOffset : Slot(n);
}

int TQvlBPlusPage::ItemStart(int KeyIndex) const { return KeyIndex == 0 ? FItemOffset : Slot(KeyIndex); }

int TQvlBPlusPage::FillPercent() const {
  return (ItemsEnd() + 2 * Count() + 2) * 100 / FPageSize;
}

uint16_t TQvlBPlusPage::GetKeySize(int) { return 0; }

// An item that ends the cached memory block could make a callback that
// misreads a damaged item run past it; such an item is compared as a copy,
// all others in place.
const uint8_t* TQvlBPlusPage::ComparableItem(int KeyIndex) {
  const int start = ItemStart(KeyIndex);
  const uint8_t* item = FBase + start;
  if (item <= FInPlaceLimit) return item;
  const int end = ItemEnd(KeyIndex);
  if (start > end) RaiseDamaged();
  std::memcpy(FNearEnd.data(), item, static_cast<size_t>(std::min(end - start, FMaxItemSize)));
  return FNearEnd.data();
}

// The halving searches read the count once and each probed slot once.
const uint8_t* TQvlBPlusPage::ProbeItem(int KeyIndex, int Limit) {
  int start = FItemOffset;
  if (KeyIndex > 0) {
    start = Load16(FBase + FPageSize - 2 - 2 * KeyIndex);
    if (start < FItemOffset || start > Limit) RaiseDamaged();
  }
  const uint8_t* item = FBase + start;
  return item <= FInPlaceLimit ? item : ComparableItem(KeyIndex);
}

int TQvlBPlusPage::UpperBound(const void* Key) {
  int lo = 0;
  const int n = Count();
  int hi = n;
  const int limit = FPageSize - 2 - 2 * hi;
  // Keys that arrive in order (bulk builds, ascending ids) belong after the
  // last item: while the searches end there, one comparison settles that.
  // Keys in no order skip it and save the comparison.
  if (FEndsLast && hi > 0 && !IsLess(Key, ProbeItem(hi - 1, limit))) return hi;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (IsLess(Key, ProbeItem(mid, limit)))
      hi = mid;
    else
      lo = mid + 1;
  }
  FEndsLast = lo == n;
  return lo;
}

int TQvlBPlusPage::LowerBound(const void* Key) {
  int lo = 0;
  int hi = Count();
  const int limit = FPageSize - 2 - 2 * hi;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (IsLess(ProbeItem(mid, limit), Key))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool TQvlBPlusPage::Equals(const void* Key, int KeyIndex) {
  const uint8_t* item = ComparableItem(KeyIndex);
  return !IsLess(Key, item) && !IsLess(item, Key);
}

bool TQvlBPlusPage::EqualsBefore(const void* Key, int Ub) {
  return Ub > 0 && !IsLess(ComparableItem(Ub - 1), Key);
}

// Items before Hint - 1 are not greater than item Hint - 1, items after
// Hint + 1 not less than item Hint + 1: two or three comparisons place Key.
int TQvlBPlusPage::UpperBoundNear(const void* Key, int Hint) {
  const int n = Count();
  if (Hint < 1 || Hint >= n) return -1;
  const int limit = FPageSize - 2 - 2 * n;
  if (IsLess(Key, ProbeItem(Hint - 1, limit))) return -1;
  if (IsLess(Key, ProbeItem(Hint, limit))) return Hint;
  if (Hint + 1 < n && IsLess(Key, ProbeItem(Hint + 1, limit))) return Hint + 1;
  return -1;
}

void TQvlBPlusPage::GetItem(int KeyIndex, void* Item, uint16_t MaxItemSize) {
  const int start = ItemStart(KeyIndex);
  const int end = ItemEnd(KeyIndex);
  if (start > end) RaiseDamaged();
  DeliverTreeItem(*FStorage, FBase + start, end - start, Item, MaxItemSize);
}

void TQvlBPlusPage::DeleteKey(int KeyIndex) {
  const int n = Count();
  if (KeyIndex < 0 || KeyIndex >= n) RaiseDamaged();
  const int start = ItemStart(KeyIndex);
  const int end = ItemEnd(KeyIndex);
  const int itemsEnd = ItemsEnd();
  if (start > end || end > itemsEnd) RaiseDamaged();
  const int size = end - start;
  FStoragePage->Modify();
  std::memmove(FBase + start, FBase + end, static_cast<size_t>(itemsEnd - end));
  // Slots after the item move one place up and shrink by its size: slot a
  // lies 2 bytes above slot a + 1.
  ShiftSlots(FBase + FPageSize - 2 - 2 * n, n - KeyIndex - 1, 2, -size);
  SetCount(n - 1);
}

bool TQvlBPlusPage::OverwriteItem(int KeyIndex, const void* Item, int Size) {
  if (KeyIndex < 0 || KeyIndex >= Count()) RaiseDamaged();
  const int start = ItemStart(KeyIndex);
  if (ItemEnd(KeyIndex) - start != Size) return false;
  FStoragePage->Modify();
  std::memcpy(FBase + start, Item, static_cast<size_t>(Size));
  return true;
}

int TQvlBPlusPage::OpenGap(int KeyIndex, int Size) {
  const int n = Count();
  if (KeyIndex < 0 || KeyIndex > n) RaiseDamaged();
  const int start = ItemStart(KeyIndex);
  const int itemsEnd = ItemsEnd();
  if (start > itemsEnd || FreeSpace() < Size + 2) RaiseDamaged();
  FStoragePage->Modify();
  std::memmove(FBase + start + Size, FBase + start, static_cast<size_t>(itemsEnd - start));
  // Slots from the item on move one place down and grow by Size: slot a + 1
  // lies 2 bytes below slot a.
  ShiftSlots(FBase + FPageSize - 2 - 2 * n, n - KeyIndex, -2, Size);
  SetSlot(KeyIndex + 1, start + Size);
  SetCount(n + 1);
  return start;
}

int TQvlBPlusPage::CountOf(TQvlStoragePageSite& Site) const {
  const uint8_t* base = Site.GetMemory();
  const auto n = static_cast<int16_t>(Load16(base + FPageSize - 2));
  if (n < 0 || FItemOffset + 2 + 2 * n > FPageSize) RaiseDamaged();
  return n;
}

int TQvlBPlusPage::SlotOf(TQvlStoragePageSite& Site, int A, int N) const {
  const int value = Load16(Site.GetMemory() + FPageSize - 2 - 2 * A);
  if (value < FItemOffset || value > FPageSize - 2 - 2 * N) RaiseDamaged();
  return value;
}

int TQvlBPlusPage::ItemsEndOf(TQvlStoragePageSite& Site) const {
  const int n = CountOf(Site);
  return n == 0 ? FItemOffset : SlotOf(Site, n, n);
}

void TQvlBPlusPage::MoveItemsTo(TQvlStoragePageSite& Target, int FromIndex) {
  const int n = Count();
  if (FromIndex < 0 || FromIndex > n) RaiseDamaged();
  const int start = ItemStart(FromIndex);
  const int itemsEnd = ItemsEnd();
  if (start > itemsEnd) RaiseDamaged();
  uint8_t* target = Target.GetMemory();
  Target.Modify();
  std::memmove(target + FItemOffset, FBase + start, static_cast<size_t>(itemsEnd - start));
  const int moved = n - FromIndex;
  for (int j = 1; j <= moved; ++j)
    Store16(target + FPageSize - 2 - 2 * j,
            Load16(FBase + FPageSize - 2 - 2 * (FromIndex + j)) - start + FItemOffset);
  Store16(target + FPageSize - 2, moved);
  SetCount(FromIndex);
}

void TQvlBPlusPage::AppendItemsFrom(TQvlStoragePageSite& Source) {
  const int ns = CountOf(Source);
  const int sourceEnd = ItemsEndOf(Source);
  const int n = Count();
  const int itemsEnd = ItemsEnd();
  const int bytes = sourceEnd - FItemOffset;
  if (itemsEnd + bytes + 2 * (n + ns) + 2 > FPageSize) RaiseDamaged();
  const uint8_t* source = Source.GetMemory();
  FStoragePage->Modify();
  std::memmove(FBase + itemsEnd, source + FItemOffset, static_cast<size_t>(bytes));
  for (int j = 1; j <= ns; ++j)
    SetSlot(n + j, Load16(source + FPageSize - 2 - 2 * j) - FItemOffset + itemsEnd);
  SetCount(n + ns);
}

// ---------------------------------------------------------------------------
// TQvlBPlusInnerPage

TQvlBPlusInnerPage::TQvlBPlusInnerPage(TQvlClientStorage& Storage, TVglFun CompareFunction,
                                       void* CompareParam, int32_t MaxItemSize)
    : TQvlBPlusPage(Storage, std::move(CompareFunction), CompareParam, kItemOffset, MaxItemSize) {}

uint16_t TQvlBPlusInnerPage::GetKeySize(int KeyIndex) {
  const int size = ItemEnd(KeyIndex) - ItemStart(KeyIndex) - 4;
  if (size < 0) RaiseDamaged();
  return static_cast<uint16_t>(size);
}

int32_t TQvlBPlusInnerPage::GetChildPageNo(int KeyIndex) const {
  if (KeyIndex < 0 || KeyIndex > Count()) RaiseDamaged();
  return Load32(Base() + ItemStart(KeyIndex) - 4);
}

void TQvlBPlusInnerPage::SetChildPageNo(int32_t PageNo) {
  FStoragePage->Modify();
  Store32(Base(), PageNo);
}

int32_t TQvlBPlusInnerPage::FindFollowUpPage(const void* Key) { return GetChildPageNo(UpperBound(Key)); }

void TQvlBPlusInnerPage::MoveItemsTo(TQvlStoragePageSite& Target, int FromIndex) {
  const int32_t child = GetChildPageNo(FromIndex);
  Target.WriteInt32(0, child);
  TQvlBPlusPage::MoveItemsTo(Target, FromIndex);
}

bool TQvlBPlusInnerPage::CanInsert(int KeySize) { return FreeSpace() >= KeySize + 6; }

bool TQvlBPlusInnerPage::CanMerge(int ParentKeySize, TQvlStoragePageSite& Right) {
  const int rightEnd = ItemsEndOf(Right);
  return rightEnd + (ItemsEnd() - FItemOffset) + 2 * (Count() + CountOf(Right)) + ParentKeySize + 8 <=
         FPageSize;
}

void TQvlBPlusInnerPage::InsertKey(int KeyIndex, const void* Key, const void* Data, int KeySize) {
  const int at = OpenGap(KeyIndex, KeySize + 4);
  std::memmove(Base() + at, Key, static_cast<size_t>(KeySize));
  std::memcpy(Base() + at + KeySize, Data, 4);
}

// ---------------------------------------------------------------------------
// TQvlBPlusLeafPage

TQvlBPlusLeafPage::TQvlBPlusLeafPage(TQvlClientStorage& Storage, TVglFun CompareFunction,
                                     void* CompareParam, int32_t MaxItemSize, uint16_t ValueSize)
    : TQvlBPlusPage(Storage, std::move(CompareFunction), CompareParam, kItemOffset, MaxItemSize),
      FValueSize(ValueSize),
      FWorkPageSite(FStoragePage->CreateSibling()) {}

uint16_t TQvlBPlusLeafPage::GetKeySize(int KeyIndex) {
  const int size = ItemEnd(KeyIndex) - ItemStart(KeyIndex) - FValueSize;
  if (size < 0) RaiseDamaged();
  return static_cast<uint16_t>(size);
}

void TQvlBPlusLeafPage::InitializePage() {
  TQvlBPlusPage::InitializePage();
  FStoragePage->Modify();
  Store32(Base() + kPrevLeaf, 0);
  Store32(Base() + kNextLeaf, 0);
}

int32_t TQvlBPlusLeafPage::PrevLeaf() const { return Load32(Base() + kPrevLeaf); }

int32_t TQvlBPlusLeafPage::NextLeaf() const { return Load32(Base() + kNextLeaf); }

// The neighbour is checked against the file before it is touched; a link
// outside it is damage (the tree validates page numbers the same way).
void TQvlBPlusLeafPage::SetPrevOf(int32_t PageNo, int32_t Value) {
  if (PageNo == 0) return;
  if (PageNo < 1 || PageNo >= FStorage->GetPageCount()) RaiseDamaged();
  FWorkPageSite->LoadPage(PageNo);
  FWorkPageSite->WriteInt32(kPrevLeaf, Value);
  FWorkPageSite->UnloadPage();
}

void TQvlBPlusLeafPage::MoveItemsTo(TQvlStoragePageSite& Target, int FromIndex) {
  const int32_t next = NextLeaf();
  Target.WriteInt32(kPrevLeaf, PageNo());
  Target.WriteInt32(kNextLeaf, next);
  SetPrevOf(next, Target.PageNo());
  FStoragePage->Modify();
  Store32(Base() + kNextLeaf, Target.PageNo());
  TQvlBPlusPage::MoveItemsTo(Target, FromIndex);
}

// The page after Source now follows this page, in both directions.
void TQvlBPlusLeafPage::AppendItemsFrom(TQvlStoragePageSite& Source) {
  TQvlBPlusPage::AppendItemsFrom(Source);
  const int32_t next = Source.ReadInt32(kNextLeaf);
  FStoragePage->Modify();
  Store32(Base() + kNextLeaf, next);
  SetPrevOf(next, PageNo());
}

bool TQvlBPlusLeafPage::CanInsert(int KeySize) { return FreeSpace() >= KeySize + FValueSize + 2; }

bool TQvlBPlusLeafPage::CanMerge(int, TQvlStoragePageSite& Right) {
  const int rightEnd = ItemsEndOf(Right);
  return rightEnd + (ItemsEnd() - FItemOffset) + 2 * (Count() + CountOf(Right)) + 2 <= FPageSize;
}

void TQvlBPlusLeafPage::InsertKey(int KeyIndex, const void* Key, const void*, int KeySize) {
  const int size = KeySize + FValueSize;
  const int at = OpenGap(KeyIndex, size);
  std::memmove(Base() + at, Key, static_cast<size_t>(size));
}

void TQvlBPlusLeafPage::GetKey(int KeyIndex, void* Key, uint16_t MaxSize) {
  const int start = ItemStart(KeyIndex);
  DeliverTreeItem(*FStorage, Base() + start, GetKeySize(KeyIndex), Key, MaxSize);
}

// ---------------------------------------------------------------------------
// TQvlBPlusTree: set-up

TQvlBPlusTree::TQvlBPlusTree(TQvlClientStorage& Storage, uint16_t, uint16_t Offset,
                             TVglFun CompareFunction)
    : FStorage(&Storage), FOffset(Offset), FOnIsLess(std::move(CompareFunction)) {}

TQvlBPlusTree::TQvlBPlusTree(TQvlClientStorage& Storage, const TQvlBPlusTree& Source)
    : FStorage(&Storage), FOffset(Source.FOffset), FOnIsLess(Source.FOnIsLess) {}

TQvlBPlusTree::~TQvlBPlusTree() {
  try {
    Close();
  } catch (...) {
    // Destructors never throw.
  }
}

int32_t TQvlBPlusTree::CalcPageSize(uint16_t, uint16_t, int32_t) { return kDefaultPageSize; }

int32_t TQvlBPlusTree::MaxItemSizeFor(int32_t PageSize) { return (PageSize - 64) / 4; }

std::unique_ptr<TQvlTreeBase> TQvlBPlusTree::Clone(TQvlClientStorage& Storage) const {
  return std::make_unique<TQvlBPlusTree>(Storage, *this);
}

void TQvlBPlusTree::CheckOpen() const {
  if (!IsOpen()) throw Exception(u"B+ tree is not open");
}

void TQvlBPlusTree::RaiseDamaged() const { RaiseTreeDamaged(*FStorage); }

void TQvlBPlusTree::ReadHeader() {
  // The header is read in one piece: it is read before every operation.
  uint8_t hdr[kHdrSize];
  FHeaderPageSite->CopyTo(FOffset, hdr, 0, kHdrSize);
  const int32_t pages = Load32(hdr + kHdrPageCount);
  const int32_t height = static_cast<int16_t>(Load16(hdr + kHdrHeight));
  const int32_t root = Load32(hdr + kHdrRoot);
  const int32_t head = Load32(hdr + kHdrFreeHead);
  const int32_t pageSize = Load32(hdr + kHdrPageSize);
  const int32_t items = Load32(hdr + kHdrItemCount);
  if (pageSize != FPageSize || pages < 1 || pages > kMaxPageCount || height < 0 ||
      height > kQvlMaxTreeHeight || height > pages - 1 || (height > 0 && (root < 1 || root >= pages)) ||
      head < 0 || head >= pages || items < 0)
    RaiseTreeHeaderDamaged();
  if (pages > FStoragePages) {
    FStoragePages = FStorage->GetPageCount();
    if (pages > FStoragePages) RaiseTreeHeaderDamaged();
  }
  FHdrPageCount = pages;
  FHdrHeight = height;
  FHdrRoot = root;
  FHdrFreeHead = head;
  FHdrItemCount = items;
}

void TQvlBPlusTree::WriteHeader() {
  // Two pieces around the page size, which only New writes.
  uint8_t hdr[kHdrSize];
  Store32(hdr + kHdrPageCount, FHdrPageCount);
  Store16(hdr + kHdrHeight, FHdrHeight);
  Store32(hdr + kHdrRoot, FHdrRoot);
  Store32(hdr + kHdrFreeHead, FHdrFreeHead);
  Store32(hdr + kHdrItemCount, FHdrItemCount);
  TQvlStoragePageSite& h = *FHeaderPageSite;
  h.CopyFrom(hdr, 0, FOffset, kHdrPageSize);
  h.CopyFrom(hdr, kHdrItemCount, FOffset + kHdrItemCount, kHdrSize - kHdrItemCount);
}

void TQvlBPlusTree::New(int32_t PageSize, void* CompareParam) {
  if (PageSize < kQvlTreeMinPageSize || PageSize > kMaxPageSize ||
      !QvlTreePageFitsTiles(PageSize, FStorage->FileSystem()->GetPageSize()))
    throw platform::rtl::EArgumentException(
        platform::rtl::Format(u"Invalid B+ tree page size %d", {PageSize}));
  Close();
  if (FStorage->GetPageSize() != PageSize) FStorage->SetPageSize(PageSize);
  FHeaderPageSite = FStorage->CreatePageSite();
  FHeaderPageSite->InitPage(0);
  FHeaderPageSite->WriteInt32(FOffset + kHdrPageSize, PageSize);
  FHdrPageCount = 1;
  FHdrHeight = 0;
  FHdrRoot = 0;
  FHdrFreeHead = 0;
  FHdrItemCount = 0;
  WriteHeader();
  FStorage->Flush();
  Open(CompareParam);
}

void TQvlBPlusTree::Open(void* CompareParam) {
  Close();
  FIsLessParam = CompareParam;
  FHeaderPageSite = FStorage->CreatePageSite();
  try {
    FHeaderPageSite->LoadPage(0);
    const int32_t pageSize = FHeaderPageSite->ReadInt32(FOffset + kHdrPageSize);
    if (pageSize < kQvlTreeMinPageSize || pageSize > kMaxPageSize ||
        !QvlTreePageFitsTiles(pageSize, FStorage->FileSystem()->GetPageSize()) || pageSize > FStorage->GetSize())
      RaiseTreeHeaderDamaged();
    if (FStorage->GetPageSize() != pageSize) FStorage->SetPageSize(pageSize);
    FPageSize = pageSize;
    FMaxItemSize = MaxItemSizeFor(pageSize);
    FStoragePages = FStorage->GetPageCount();
    ReadHeader();
  } catch (...) {
    FHeaderPageSite.reset();
    throw;
  }
  FWorkPageSite = FStorage->CreatePageSite();
  FValueSize = 0;
}

void TQvlBPlusTree::ResetPages() {
  DropFinger();
  FPages.clear();
  FChildIdx.clear();
}

void TQvlBPlusTree::Close() {
  ResetPages();
  FWorkPageSite.reset();
  FHeaderPageSite.reset();
  FSequence.Valid = false;
}

void TQvlBPlusTree::Clear() {
  CheckOpen();
  ResetPages();
  FWorkPageSite->UnloadPage();
  FHdrHeight = 0;
  FHdrRoot = 1;
  FHdrFreeHead = 0;
  FHdrPageCount = 1;
  FHdrItemCount = 0;
  WriteHeader();
  FStorage->SetPageCount(1);
  FStoragePages = 0;
  FSequence.Valid = false;
}

void TQvlBPlusTree::Flush() {
  if (!IsOpen()) return;
  FStorage->Flush();
  if (FStorage->GetReadOnly()) return;
  ReadHeader();
  if (FStorage->GetPageCount() != FHdrPageCount) {
    FStorage->SetPageCount(FHdrPageCount);
    FStorage->Flush();
  }
}

void TQvlBPlusTree::Undo() {
  DropFinger();
  FStorage->Undo();
  FStoragePages = 0;
  FSequence.Valid = false;
}

void TQvlBPlusTree::Update() {
  if (FHeaderPageSite) FHeaderPageSite->UnloadPage();
  if (FWorkPageSite) FWorkPageSite->UnloadPage();
  ResetPages();
  FStorage->Invalidate();
  FStoragePages = 0;
  FSequence.Valid = false;
  if (FHeaderPageSite) FHeaderPageSite->LoadPage(0);
}

void TQvlBPlusTree::UpdateDir() { FStorage->UpdateDir(); }

void TQvlBPlusTree::Preload() {
  CheckOpen();
  ReadHeader();
  for (int32_t page = 1; page < FHdrPageCount; ++page) FWorkPageSite->LoadPage(page);
}

uint16_t TQvlBPlusTree::GetHeight() {
  if (!IsOpen()) return 0;
  ReadHeader();
  return static_cast<uint16_t>(FHdrHeight);
}

int32_t TQvlBPlusTree::GetItemCount() {
  if (!IsOpen()) return 0;
  ReadHeader();
  return FHdrItemCount;
}

int32_t TQvlBPlusTree::GetPageSize() { return IsOpen() ? FPageSize : 0; }

int32_t TQvlBPlusTree::PageCount() {
  CheckOpen();
  ReadHeader();
  return FHdrPageCount;
}

bool TQvlBPlusTree::IsEmpty() { return GetHeight() == 0; }

// ---------------------------------------------------------------------------
// Levels

std::unique_ptr<TQvlBPlusPage> TQvlBPlusTree::MakePage(bool Leaf) {
  std::unique_ptr<TQvlBPlusPage> page;
  if (Leaf)
    page = std::make_unique<TQvlBPlusLeafPage>(*FStorage, FOnIsLess, FIsLessParam, FMaxItemSize, FValueSize);
  else
    page = std::make_unique<TQvlBPlusInnerPage>(*FStorage, FOnIsLess, FIsLessParam, FMaxItemSize);
  page->UseTextOrder(&FInlineTextOrder);
  return page;
}

void TQvlBPlusTree::SetTextKeyOrder(const TQvlTextKeyOrder* Order) {
  if (Order != nullptr) FTextOrder = *Order;
  FInlineTextOrder = Order != nullptr ? &FTextOrder : nullptr;
}

TQvlBPlusPage& TQvlBPlusTree::Level(int L) {
  const auto index = static_cast<size_t>(L);
  if (FPages.size() <= index) FPages.resize(index + 1);
  if (FChildIdx.size() <= index) FChildIdx.resize(index + 1);
  const bool leaf = L == FHdrHeight - 1;
  auto& page = FPages[index];
  if (!page || page->IsLeaf() != leaf) page = MakePage(leaf);
  return *page;
}

void TQvlBPlusTree::LoadLevel(TQvlBPlusPage& Page, int32_t PageNo) {
  if (PageNo < 1 || PageNo >= FHdrPageCount) RaiseDamaged();
  Page.LoadPage(PageNo);
}

// A child that is also a page above it on the path is a cycle in the tree.
void TQvlBPlusTree::CheckNotOnPath(int L, int32_t PageNo) const {
  for (int l = 0; l < L; ++l)
    if (FPages[static_cast<size_t>(l)]->PageNo() == PageNo) RaiseDamaged();
}

// Levels are fixed by the height, so a descent always ends at the leaf level.
TQvlBPlusLeafPage& TQvlBPlusTree::Descend(const void* Key, bool Lower) {
  DropFinger();
  int32_t pageNo = FHdrRoot;
  for (int L = 0;; ++L) {
    TQvlBPlusPage& page = Level(L);
    CheckNotOnPath(L, pageNo);
    LoadLevel(page, pageNo);
    if (L == FHdrHeight - 1) return static_cast<TQvlBPlusLeafPage&>(page);
    auto& inner = static_cast<TQvlBPlusInnerPage&>(page);
    const int pos = Lower ? inner.LowerBound(Key) : inner.UpperBound(Key);
    FChildIdx[static_cast<size_t>(L)] = pos;
    pageNo = inner.GetChildPageNo(pos);
  }
}

// The finger's leaf is the leaf level of the path loaded by the descent that
// reached it: an unchanged file keeps that path the tree's, so a split there
// finds its parents as a descent would have left them.
TQvlBPlusLeafPage& TQvlBPlusTree::Place(const void* Key, int& Ub) {
  if (FFinger.Valid && FFinger.ChangeCount == FStorage->ChangeCount() && FHdrHeight > 0 &&
      FPages.size() >= static_cast<size_t>(FHdrHeight)) {
    TQvlBPlusPage& page = *FPages[static_cast<size_t>(FHdrHeight - 1)];
    if (page.IsLeaf() && QvlSiteHoldsPage(page.Site(), page.PageNo())) {
      Ub = page.UpperBoundNear(Key, FFinger.Pos);
      if (Ub >= 0) return static_cast<TQvlBPlusLeafPage&>(page);
    }
  }
  TQvlBPlusLeafPage& leaf = Descend(Key, false);
  Ub = leaf.UpperBound(Key);
  return leaf;
}

void TQvlBPlusTree::SetFinger(int Pos) {
  FFinger.Valid = true;
  FFinger.ChangeCount = FStorage->ChangeCount();
  FFinger.Pos = Pos;
}

void TQvlBPlusTree::OwnerFieldWritten(uint64_t Before) {
  if (FFinger.Valid && FFinger.ChangeCount == Before) FFinger.ChangeCount = FStorage->ChangeCount();
}

TQvlBPlusLeafPage& TQvlBPlusTree::DescendEdge(bool Last) {
  DropFinger();
  int32_t pageNo = FHdrRoot;
  for (int L = 0;; ++L) {
    TQvlBPlusPage& page = Level(L);
    CheckNotOnPath(L, pageNo);
    LoadLevel(page, pageNo);
    if (L == FHdrHeight - 1) return static_cast<TQvlBPlusLeafPage&>(page);
    auto& inner = static_cast<TQvlBPlusInnerPage&>(page);
    const int pos = Last ? inner.Count() : 0;
    FChildIdx[static_cast<size_t>(L)] = pos;
    pageNo = inner.GetChildPageNo(pos);
  }
}

// Climbs while the path stands on the last (first) child, takes the next
// (previous) child there and descends along the first (last) children.
bool TQvlBPlusTree::StepLeaf(bool Forward, int32_t& Visits) {
  DropFinger();
  const int leafLevel = FHdrHeight - 1;
  int L = leafLevel - 1;
  while (L >= 0) {
    const int idx = FChildIdx[static_cast<size_t>(L)];
    if (Forward ? idx < Inner(L).Count() : idx > 0) break;
    --L;
  }
  if (L < 0) return false;
  if (++Visits > FHdrPageCount) RaiseDamaged();
  FChildIdx[static_cast<size_t>(L)] += Forward ? 1 : -1;
  for (int l = L; l < leafLevel; ++l) {
    const int32_t child = Inner(l).GetChildPageNo(FChildIdx[static_cast<size_t>(l)]);
    TQvlBPlusPage& next = Level(l + 1);
    CheckNotOnPath(l + 1, child);
    LoadLevel(next, child);
    if (l + 1 < leafLevel) FChildIdx[static_cast<size_t>(l + 1)] = Forward ? 0 : next.Count();
  }
  return true;
}

// The first item of the next non-empty leaf (or the last of the previous).
int16_t TQvlBPlusTree::DeliverFirstFrom(bool Forward, void* Dest, uint16_t Size, int32_t& Visits) {
  while (StepLeaf(Forward, Visits)) {
    TQvlBPlusLeafPage& leaf = Leaf();
    const int n = leaf.Count();
    if (n == 0) continue;
    leaf.GetItem(Forward ? 0 : n - 1, Dest, Size);
    return kQvlTreeFound;
  }
  return kQvlTreeNone;
}

// ---------------------------------------------------------------------------
// Navigation

int16_t TQvlBPlusTree::FindFirst(void* Item, uint16_t MaxSize) {
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return kQvlTreeNone;
  TQvlBPlusLeafPage& leaf = DescendEdge(false);
  if (leaf.Count() > 0) {
    leaf.GetItem(0, Item, MaxSize);
    return kQvlTreeFound;
  }
  int32_t visits = 0;
  return DeliverFirstFrom(true, Item, MaxSize, visits);
}

int16_t TQvlBPlusTree::FindLast(void* Item, uint16_t MaxSize) {
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return kQvlTreeNone;
  TQvlBPlusLeafPage& leaf = DescendEdge(true);
  const int n = leaf.Count();
  if (n > 0) {
    leaf.GetItem(n - 1, Item, MaxSize);
    return kQvlTreeFound;
  }
  int32_t visits = 0;
  return DeliverFirstFrom(false, Item, MaxSize, visits);
}

int16_t TQvlBPlusTree::Find(const void* Item, void* FoundItem, uint16_t FoundSize) {
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return kQvlTreeNone;
  TQvlBPlusLeafPage& leaf = Descend(Item, false);
  const int ub = leaf.UpperBound(Item);
  if (leaf.EqualsBefore(Item, ub)) {
    leaf.GetItem(ub - 1, FoundItem, FoundSize);
    SetFinger(ub);
    return kQvlTreeFound;
  }
  if (ub < leaf.Count()) {
    leaf.GetItem(ub, FoundItem, FoundSize);
    SetFinger(ub);
    return kQvlTreeFound;
  }
  int32_t visits = 0;
  return DeliverFirstFrom(true, FoundItem, FoundSize, visits);
}

int16_t TQvlBPlusTree::FindNext(const void* Item, void* SuccItem, uint16_t SuccSize) {
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return kQvlTreeNone;
  TQvlBPlusLeafPage& leaf = Descend(Item, false);
  const int ub = leaf.UpperBound(Item);
  if (!leaf.EqualsBefore(Item, ub)) return kQvlTreeNotStored;
  const int pos = ub - 1;
  if (pos + 1 < leaf.Count()) {
    leaf.GetItem(pos + 1, SuccItem, SuccSize);
    return kQvlTreeFound;
  }
  int32_t visits = 0;
  return DeliverFirstFrom(true, SuccItem, SuccSize, visits);
}

int16_t TQvlBPlusTree::FindPrev(const void* Item, void* PrevItem, uint16_t PrevSize) {
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return kQvlTreeNone;
  TQvlBPlusLeafPage* leaf = &Descend(Item, false);
  int pos = leaf->UpperBound(Item) - 1;
  if (pos < 0 || !leaf->Equals(Item, pos)) return kQvlTreeNotStored;
  // Equal items stand together, possibly over several leaves: step back past
  // all of them, as FindNext steps past them forward, so that a backward
  // walk always moves.
  int32_t visits = 0;
  for (;;) {
    while (pos >= 0 && leaf->Equals(Item, pos)) --pos;
    if (pos >= 0) {
      leaf->GetItem(pos, PrevItem, PrevSize);
      return kQvlTreeFound;
    }
    if (!StepLeaf(false, visits)) return kQvlTreeNone;
    leaf = &Leaf();
    pos = leaf->Count() - 1;
  }
}

// ---------------------------------------------------------------------------
// Whole-tree walks

// Visits the leaves in order through the inner pages, with page objects of
// its own; a page reached more often than the file has pages is damage.
void TQvlBPlusTree::WalkLeaves(const std::function<void(TQvlBPlusLeafPage&)>& Visit) {
  const int height = FHdrHeight;
  if (height == 0) return;
  std::vector<std::unique_ptr<TQvlBPlusPage>> pages;
  for (int L = 0; L < height; ++L) pages.push_back(MakePage(L == height - 1));
  int32_t visits = 0;
  const std::function<void(int, int32_t)> walk = [&](int L, int32_t pageNo) {
    if (++visits > FHdrPageCount) RaiseDamaged();
    for (int l = 0; l < L; ++l)
      if (pages[static_cast<size_t>(l)]->PageNo() == pageNo) RaiseDamaged();
    TQvlBPlusPage& page = *pages[static_cast<size_t>(L)];
    LoadLevel(page, pageNo);
    if (L == height - 1) {
      Visit(static_cast<TQvlBPlusLeafPage&>(page));
      return;
    }
    auto& inner = static_cast<TQvlBPlusInnerPage&>(page);
    for (int c = 0; c <= inner.Count(); ++c) walk(L + 1, inner.GetChildPageNo(c));
  };
  walk(0, FHdrRoot);
}

void TQvlBPlusTree::Check(int32_t& ItemCount, int32_t& WrongSortCount) {
  ItemCount = 0;
  WrongSortCount = 0;
  CheckOpen();
  ReadHeader();
  std::vector<uint8_t> prev(static_cast<size_t>(FPageSize));
  bool havePrev = false;
  WalkLeaves([&](TQvlBPlusLeafPage& leaf) {
    const int n = leaf.Count();
    for (int i = 0; i < n; ++i) {
      ++ItemCount;
      if (havePrev && !leaf.IsLess(prev.data(), leaf.ComparableItem(i))) ++WrongSortCount;
      leaf.GetItem(i, prev.data(), static_cast<uint16_t>(FPageSize));
      havePrev = true;
    }
  });
}

void TQvlBPlusTree::TSequenceCache::Add(int32_t Index, int64_t Delta) {
  for (auto i = static_cast<size_t>(Index) + 1; i <= Sums.size(); i += i & (~i + 1)) Sums[i - 1] += Delta;
}

int64_t TQvlBPlusTree::TSequenceCache::Prefix(int32_t Index) const {
  int64_t sum = 0;
  for (auto i = static_cast<size_t>(Index); i > 0; i -= i & (~i + 1)) sum += Sums[i - 1];
  return sum;
}

void TQvlBPlusTree::EnsureSequenceCache() {
  if (FSequence.Valid && FSequence.ItemCount == FHdrItemCount && FSequence.PageCount == FHdrPageCount)
    return;
  FSequence.Valid = false;
  FSequence.IndexOf.clear();
  std::vector<int64_t> counts;
  WalkLeaves([&](TQvlBPlusLeafPage& leaf) {
    FSequence.IndexOf[leaf.PageNo()] = static_cast<int32_t>(counts.size());
    counts.push_back(leaf.Count());
  });
  // A Fenwick tree built in place: each node adds itself to its parent.
  FSequence.Sums = counts;
  for (size_t i = 1; i <= counts.size(); ++i) {
    const size_t parent = i + (i & (~i + 1));
    if (parent <= counts.size()) FSequence.Sums[parent - 1] += FSequence.Sums[i - 1];
  }
  FSequence.ItemCount = FHdrItemCount;
  FSequence.PageCount = FHdrPageCount;
  FSequence.Valid = true;
}

// Equal to counting the items of the leaf chain up to the first one that
// does not sort before Item: the items of all leaves before its leaf come
// from the cache, the rest from a lower-bound descent.
int32_t TQvlBPlusTree::CalcItemSequenceNo(const void* Item) {
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return 0;
  EnsureSequenceCache();
  TQvlBPlusLeafPage* leaf = &Descend(Item, true);
  auto it = FSequence.IndexOf.find(leaf->PageNo());
  if (it == FSequence.IndexOf.end()) RaiseDamaged();
  const int lb = leaf->LowerBound(Item);
  const int64_t before = FSequence.Prefix(it->second) + lb;
  int index = lb;
  if (lb == leaf->Count()) {
    int32_t visits = 0;
    do {
      if (!StepLeaf(true, visits)) return 0;
      leaf = &Leaf();
    } while (leaf->Count() == 0);
    index = 0;
  }
  if (!leaf->Equals(Item, index)) return 0;
  return static_cast<int32_t>(std::min<int64_t>(before + 1, INT32_MAX));
}

// ---------------------------------------------------------------------------
// Insertion

int32_t TQvlBPlusTree::AllocPage() {
  if (FHdrPageCount >= kMaxPageCount) throw EQvlEngine(kMsgCapacityReached, FStorage->Name());
  const int32_t pageNo = FHdrPageCount;
  ++FHdrPageCount;
  WriteHeader();
  return pageNo;
}

// A freed last page shortens the file; any other goes on the free list
// through its first Int32.
void TQvlBPlusTree::FreePage(int32_t PageNo, TQvlStoragePageSite& Site) {
  if (PageNo == FHdrPageCount - 1) {
    Site.UnloadPage();
    --FHdrPageCount;
    WriteHeader();
    FStorage->SetPageCount(FHdrPageCount);
    FStoragePages = 0;
    return;
  }
  Site.WriteInt32(0, FHdrFreeHead);
  FHdrFreeHead = PageNo;
  WriteHeader();
}

bool TQvlBPlusTree::Insert(const void* Item, uint16_t ItemSize) { return InsertItem(Item, ItemSize, false); }

bool TQvlBPlusTree::InsertUnique(const void* Item, uint16_t ItemSize) { return InsertItem(Item, ItemSize, true); }

bool TQvlBPlusTree::InsertItem(const void* Item, uint16_t ItemSize, bool Unique) {
  CheckOpen();
  if (ItemSize > FMaxItemSize) throw EQvlEngine(kMsgIndexDataTooLarge, FStorage->Name());
  ReadHeader();
  if (FHdrItemCount == INT32_MAX) throw EQvlEngine(kMsgCapacityReached, FStorage->Name());
  bool structural = true;
  int pos = 0;
  if (FHdrHeight == 0) {
    const int32_t pageNo = AllocPage();
    ResetPages();
    FHdrHeight = 1;
    FHdrRoot = pageNo;
    WriteHeader();
    TQvlBPlusPage& leaf = Level(0);
    leaf.CreatePage(pageNo);
    leaf.InsertKey(0, Item, nullptr, ItemSize);
  } else {
    TQvlBPlusLeafPage& leaf = Place(Item, pos);
    if (Unique && leaf.EqualsBefore(Item, pos)) {
      SetFinger(pos);
      return false;
    }
    structural = InsertIntoLevel(FHdrHeight - 1, pos, Item, nullptr, ItemSize);
  }
  ++FHdrItemCount;
  WriteHeader();
  // After a split the path stands where the insertion went, not where a
  // descent would leave it. Else the new item's upper bound is the next
  // position: every item after it is greater.
  if (structural) {
    DropFinger();
  } else {
    SetFinger(pos + 1);
  }
  if (!FSequence.Valid) return true;
  if (structural) {
    FSequence.Valid = false;
  } else {
    const auto it = FSequence.IndexOf.find(Leaf().PageNo());
    if (it == FSequence.IndexOf.end()) {
      FSequence.Valid = false;
    } else {
      FSequence.Add(it->second, 1);
      ++FSequence.ItemCount;
    }
  }
  return true;
}

bool TQvlBPlusTree::InsertIntoLevel(int L, int Pos, const void* Key, const void* Data, int KeySize) {
  bool split = false;
  if (!FPages[static_cast<size_t>(L)]->CanInsert(KeySize)) split = SplitLevel(L, Pos, KeySize);
  TQvlBPlusPage& page = *FPages[static_cast<size_t>(L)];
  if (!page.CanInsert(KeySize)) throw EQvlEngine(kMsgIndexDataTooLarge, FStorage->Name());
  page.InsertKey(Pos, Key, Data, KeySize);
  // On an inner level the item is the separator after child Pos.
  if (L < FHdrHeight - 1) FChildIdx[static_cast<size_t>(L)] = Pos;
  return split;
}

// Split of the page at level L for an insertion at Pos (both updated to
// where the insertion now goes). A root first gets a new root above it. The
// separator (item k's key) goes up with the new right page R as its child:
// an inner page moves items k+1.. to R (item k itself leaves it), a leaf
// moves items k.. (its first item stays with R and the parent holds a copy).
bool TQvlBPlusTree::SplitLevel(int& L, int& Pos, int NewSize) {
  if (L == 0) {
    if (FHdrHeight >= kQvlMaxTreeHeight) throw EQvlEngine(kMsgCapacityReached, FStorage->Name());
    const int32_t oldRoot = FPages[0]->PageNo();
    const int32_t newRoot = AllocPage();
    FPages.insert(FPages.begin(), MakePage(false));
    FChildIdx.insert(FChildIdx.begin(), 0);
    ++FHdrHeight;
    FHdrRoot = newRoot;
    WriteHeader();
    TQvlBPlusInnerPage& root = Inner(0);
    root.CreatePage(newRoot);
    root.SetChildPageNo(oldRoot);
    L = 1;
  }
  TQvlBPlusPage& page = *FPages[static_cast<size_t>(L)];
  const bool inner = !page.IsLeaf();
  const int k = ChooseSplit(page, Pos, NewSize);
  const int sepSize = page.GetKeySize(k);
  std::vector<uint8_t> separator(static_cast<size_t>(sepSize));
  page.Site().CopyTo(page.ItemStart(k), separator.data(), 0, sepSize);
  const int32_t right = AllocPage();
  uint8_t child[4];
  Store32(child, right);
  const int heightBefore = FHdrHeight;
  int parentPos = FChildIdx[static_cast<size_t>(L - 1)];
  InsertIntoLevel(L - 1, parentPos, separator.data(), child, sepSize);
  L += FHdrHeight - heightBefore;
  parentPos = FChildIdx[static_cast<size_t>(L - 1)];
  TQvlStoragePageSite& work = *FWorkPageSite;
  work.InitPage(right);
  work.Modify();
  std::memset(work.GetMemory(), 0, static_cast<size_t>(FPageSize));
  page.MoveItemsTo(work, inner ? k + 1 : k);
  if (inner) page.DeleteKey(k);
  const int a = inner ? k + 1 : k;
  if (Pos > k) {
    page.LoadPage(right);
    Pos -= a;
    FChildIdx[static_cast<size_t>(L - 1)] = parentPos + 1;
  }
  return true;
}

// The split index: the first item n whose end reaches the middle of the
// item bytes, k = n when the insertion goes right there, else n - 1. When
// that leaves one side without room for its part and the new item (small
// items next to large ones), the most even split that fits is taken.
int TQvlBPlusTree::ChooseSplit(TQvlBPlusPage& Page, int Pos, int NewSize) {
  const bool inner = !Page.IsLeaf();
  const int n = Page.Count();
  const int offset = inner ? TQvlBPlusInnerPage::kItemOffset : TQvlBPlusLeafPage::kItemOffset;
  const int end = Page.ItemsEnd();
  const int capacity = FPageSize - offset - 2;
  const int newCost = NewSize + (inner ? 4 : FValueSize) + 2;
  const int last = inner ? n - 1 : n;
  const auto sides = [&](int k, int& left, int& right) {
    left = Page.ItemStart(k) - offset + 2 * k;
    right = inner ? end - Page.ItemEnd(k) + 2 * (n - k - 1) : end - Page.ItemStart(k) + 2 * (n - k);
    (Pos > k ? right : left) += newCost;
  };
  const auto fits = [&](int k) {
    if (k < 0 || k > last) return false;
    int left = 0, right = 0;
    sides(k, left, right);
    return left <= capacity && right <= capacity;
  };
  const int half = (offset + end) / 2;
  int first = n;
  for (int i = 1; i <= n; ++i)
    if (Page.ItemEnd(i - 1) >= half) {
      first = i;
      break;
    }
  const int k = Pos == first ? first : first - 1;
  if (fits(k)) return k;
  int best = -1;
  int bestDiff = 0;
  for (int candidate = 0; candidate <= last; ++candidate) {
    if (!fits(candidate)) continue;
    int left = 0, right = 0;
    sides(candidate, left, right);
    const int diff = std::abs(left - right);
    if (best < 0 || diff < bestDiff) {
      best = candidate;
      bestDiff = diff;
    }
  }
  if (best < 0) throw EQvlEngine(kMsgIndexDataTooLarge, FStorage->Name());
  return best;
}

// ---------------------------------------------------------------------------
// Deletion

bool TQvlBPlusTree::Delete(const void* Item) {
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return false;
  int ub = 0;
  TQvlBPlusLeafPage& leaf = Place(Item, ub);
  if (!leaf.EqualsBefore(Item, ub)) {
    SetFinger(ub);
    return false;
  }
  const int pos = ub - 1;
  const int32_t leafNo = leaf.PageNo();
  leaf.DeleteKey(pos);
  // A damaged count stays a valid one.
  FHdrItemCount = std::max(FHdrItemCount - 1, 0);
  WriteHeader();
  bool structural = false;
  if (leaf.FillPercent() < kLeafMergeFill) structural = Rebalance(FHdrHeight - 1);
  if (structural) {
    DropFinger();
  } else {
    SetFinger(pos);
  }
  if (FSequence.Valid) {
    const auto it = FSequence.IndexOf.find(leafNo);
    if (structural || it == FSequence.IndexOf.end()) {
      FSequence.Valid = false;
    } else {
      FSequence.Add(it->second, -1);
      --FSequence.ItemCount;
    }
  }
  return true;
}

// Only an item inside its leaf is replaced: its neighbours there are its
// neighbours in the tree, and no separator above can equal it.
bool TQvlBPlusTree::ReplaceInPlace(const void* Item, const void* NewItem, uint16_t NewSize) {
  CheckOpen();
  ReadHeader();
  if (FHdrHeight == 0) return false;
  int ub = 0;
  TQvlBPlusLeafPage& leaf = Place(Item, ub);
  SetFinger(std::max(ub - 1, 0));
  const int pos = ub - 1;
  if (!leaf.EqualsBefore(Item, ub) || pos < 1 || pos + 1 >= leaf.Count()) return false;
  if (!leaf.IsLess(leaf.ComparableItem(pos - 1), NewItem) || !leaf.IsLess(NewItem, leaf.ComparableItem(pos + 1))) {
    return false;
  }
  if (!leaf.OverwriteItem(pos, NewItem, NewSize)) return false;
  // The leaf's count and its place in the leaf order stay as they were.
  SetFinger(pos);
  return true;
}

// Merge-only rebalancing: an empty root gives way to its only child (or the
// tree becomes empty); any other page is merged with its right sibling (the
// left one when it is the last child) when both fit one page, and a parent
// left under half full is rebalanced in turn.
bool TQvlBPlusTree::Rebalance(int L) {
  if (L == 0) {
    TQvlBPlusPage& root = Level(0);
    if (root.Count() > 0) return false;
    const int32_t rootNo = root.PageNo();
    if (FHdrHeight == 1) {
      FHdrHeight = 0;
      FHdrRoot = 0;
      WriteHeader();
      FreePage(rootNo, root.Site());
      ResetPages();
      return true;
    }
    const int32_t child = Inner(0).GetChildPageNo(0);
    if (child < 1 || child >= FHdrPageCount || child == rootNo) RaiseDamaged();
    FPages.erase(FPages.begin());
    FChildIdx.erase(FChildIdx.begin());
    --FHdrHeight;
    FHdrRoot = child;
    WriteHeader();
    FWorkPageSite->LoadPage(rootNo);
    FreePage(rootNo, *FWorkPageSite);
    return true;
  }
  TQvlBPlusInnerPage& parent = Inner(L - 1);
  const int a = FChildIdx[static_cast<size_t>(L - 1)];
  const int j = a < parent.Count() ? a : a - 1;
  if (j < 0 || !Merge(L, j)) return false;
  if (Inner(L - 1).FillPercent() < kInnerMergeFill) Rebalance(L - 1);
  return true;
}

bool TQvlBPlusTree::Merge(int L, int J) {
  TQvlBPlusInnerPage& parent = Inner(L - 1);
  const int32_t leftNo = parent.GetChildPageNo(J);
  const int32_t rightNo = parent.GetChildPageNo(J + 1);
  if (leftNo == rightNo || rightNo < 1 || rightNo >= FHdrPageCount) RaiseDamaged();
  TQvlBPlusPage& left = Level(L);
  LoadLevel(left, leftNo);
  TQvlStoragePageSite& right = *FWorkPageSite;
  right.LoadPage(rightNo);
  const int sepSize = parent.GetKeySize(J);
  if (!left.CanMerge(sepSize, right)) return false;
  if (!left.IsLeaf()) {
    std::vector<uint8_t> separator(static_cast<size_t>(sepSize));
    parent.Site().CopyTo(parent.ItemStart(J), separator.data(), 0, sepSize);
    uint8_t child[4];
    Store32(child, right.ReadInt32(0));
    left.InsertKey(left.Count(), separator.data(), child, sepSize);
  }
  left.AppendItemsFrom(right);
  FreePage(rightNo, right);
  parent.DeleteKey(J);
  FChildIdx[static_cast<size_t>(L - 1)] = J;
  return true;
}

}  // namespace engine
