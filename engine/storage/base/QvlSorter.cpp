// Items of one small size (a multiple of 4 up to 64 bytes, the usual index
// keys) are kept by value in one block and sorted in place; others as
// (offset, size) elements over one buffer. Both sorts are stable.

#include "engine/storage/base/QvlSorter.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "engine/storage/base/mkUtils.h"

namespace engine {

namespace {

// The eight key bytes from Depth as a number of the same order (bytes past
// the key's end read as 0).
uint64_t KeyWord(const uint8_t* Key, int32_t Length, size_t Depth) {
  if (Depth + 8 <= static_cast<size_t>(Length)) {
    uint64_t word = 0;
    std::memcpy(&word, Key + Depth, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
  }
  uint8_t bytes[8] = {};
  if (Depth < static_cast<size_t>(Length))
    std::memcpy(bytes, Key + Depth, std::min<size_t>(8, static_cast<size_t>(Length) - Depth));
  uint64_t word = 0;
  for (const uint8_t b : bytes) word = (word << 8) | b;
  return word;
}

bool KeyLess(const uint8_t* Keys, const TQvlImageItem& X, const TQvlImageItem& Y, size_t Depth) {
  const auto lengthX = static_cast<size_t>(X.Length);
  const auto lengthY = static_cast<size_t>(Y.Length);
  const size_t common = std::min(lengthX, lengthY);
  const int c = Depth < common ? std::memcmp(Keys + X.Offset + Depth, Keys + Y.Offset + Depth, common - Depth) : 0;
  return c != 0 ? c < 0 : lengthX < lengthY;
}

void SortByteKeysFrom(const uint8_t* Keys, TQvlImageItem* Items, size_t Count, size_t Depth) {
  constexpr size_t kSmallRun = 12;
  if (Count < 2) return;
  if (Count <= kSmallRun) {
    std::sort(Items, Items + Count,
              [Keys, Depth](const TQvlImageItem& X, const TQvlImageItem& Y) { return KeyLess(Keys, X, Y, Depth); });
    return;
  }
  bool goesOn = false;
  for (size_t n = 0; n < Count; ++n) {
    TQvlImageItem& item = Items[n];
    item.Image = KeyWord(Keys + item.Offset, item.Length, Depth);
    goesOn = goesOn || static_cast<size_t>(item.Length) > Depth + 8;
  }
  std::sort(Items, Items + Count, [](const TQvlImageItem& X, const TQvlImageItem& Y) { return X.Image < Y.Image; });
  // Equal keys (not expected) end the splitting.
  if (!goesOn) return;
  for (size_t begin = 0; begin < Count;) {
    size_t end = begin + 1;
    while (end < Count && Items[end].Image == Items[begin].Image) ++end;
    if (end - begin > 1) SortByteKeysFrom(Keys, Items + begin, end - begin, Depth + 8);
    begin = end;
  }
}

}  // namespace

void SortByteKeys(const uint8_t* Keys, TQvlImageItem* Items, size_t Count) { SortByteKeysFrom(Keys, Items, Count, 0); }

namespace {

constexpr size_t kMaxWideChars = 65535;
constexpr size_t kMaxInlineItemSize = TQvlSorter::kMaxInlineItemSize;

bool IsFixedSize(uint32_t Size) {
  return Size > 0 && Size <= kMaxInlineItemSize && Size % 4 == 0;
}

// Items of one small size, by value, back to back in one malloc block that
// grows with realloc: a large block grows in place by remapping its pages,
// so the items are neither copied nor touched again while they arrive.
class TFixedItems {
 public:
  explicit TFixedItems(uint32_t Size) : FSize(Size) {}

  uint32_t ItemSize() const { return FSize; }
  size_t Count() const { return FCount; }
  const uint8_t* Data(size_t Index) const { return FBytes.get() + Index * FSize; }

  void Append(const void* Item) {
    if (FCount == FCapacity) Grow();
    std::memcpy(FBytes.get() + FCount * FSize, Item, FSize);
    ++FCount;
  }

  uint8_t* Bytes() { return FBytes.get(); }

 private:
  struct TFree {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
  };

  void Grow() {
    const size_t capacity = FCapacity == 0 ? 1024 : 2 * FCapacity;
    void* grown = std::realloc(FBytes.get(), capacity * FSize);
    if (grown == nullptr) throw std::bad_alloc();
    (void)FBytes.release();
    FBytes.reset(static_cast<uint8_t*>(grown));
    FCapacity = capacity;
  }

  uint32_t FSize;
  std::unique_ptr<uint8_t[], TFree> FBytes;
  size_t FCount = 0;
  size_t FCapacity = 0;
};

}  // namespace

// The items of one sort level and the reading position.
struct TQvlSorter::TSortList {
  std::unique_ptr<TFixedItems> Fixed;  // while every item has one small size
  std::vector<uint8_t> Bytes;          // otherwise: the items back to back
  std::vector<TQvlSortElement> Elements;
  size_t Current = 0;
  bool Positioned = false;

  size_t Count() const { return Fixed ? Fixed->Count() : Elements.size(); }

  const uint8_t* Item(size_t Index, uint32_t& Size) const {
    if (Fixed) {
      Size = Fixed->ItemSize();
      return Fixed->Data(Index);
    }
    Size = Elements[Index].Size;
    return Bytes.data() + Elements[Index].Offset;
  }

  void AppendGeneral(const void* Item, uint32_t Size) {
    const size_t offset = Bytes.size();
    // Appending the bytes directly spares zero-filling them first.
    const auto* bytes = static_cast<const uint8_t*>(Item);
    if (Size > 0) Bytes.insert(Bytes.end(), bytes, bytes + Size);
    Elements.push_back(TQvlSortElement{offset, Size});
  }

  void Append(const void* Item, uint32_t Size) {
    if (Count() == 0 && !Fixed && IsFixedSize(Size)) Fixed = std::make_unique<TFixedItems>(Size);
    if (Fixed && Fixed->ItemSize() == Size) {
      Fixed->Append(Item);
      return;
    }
    if (Fixed) {
      // Sizes differ from now on: move the items into the general form.
      const std::unique_ptr<TFixedItems> fixed = std::move(Fixed);
      Bytes.reserve(fixed->Count() * fixed->ItemSize() + Size);
      Elements.reserve(fixed->Count() + 1);
      for (size_t i = 0; i < fixed->Count(); ++i) AppendGeneral(fixed->Data(i), fixed->ItemSize());
    }
    AppendGeneral(Item, Size);
  }
};

// An enclosing sort. Its list, SortVar and SortError are also on the value
// stack (three entries, SortError on top); the record keeps the items owned
// here, so a caller that unwinds the stack past them loses nothing.
struct TQvlSorter::TSavedSort {
  std::unique_ptr<TSortList> List;
  void* SortVar = nullptr;
  bool SortError = false;
};

namespace {

// The reference to the enclosing list as stored on the value stack.
using TListRef = const void*;

}  // namespace

bool TQvlSorter::SavedEntriesOnTop(const TSavedSort& Saved) const {
  const TStackEntry* error = FStack.GetStackPosition();
  if (error == nullptr || error->Size != 1) return false;
  const TStackEntry* var = error->Next.get();
  if (var == nullptr || var->Size != static_cast<int32_t>(sizeof(void*))) return false;
  const TStackEntry* list = var->Next.get();
  if (list == nullptr || list->Size != static_cast<int32_t>(sizeof(TListRef))) return false;
  TListRef ref = nullptr;
  std::memcpy(&ref, list->VarMem.get(), sizeof ref);
  // The saved list is alive, so no other entry can carry its address.
  return ref == Saved.List.get();
}

TQvlSorter::TQvlSorter(TQvlStack& Stack)
    : FStack(Stack), SortList(std::make_unique<TSortList>()) {}

TQvlSorter::~TQvlSorter() = default;

void TQvlSorter::InitSort() {
  const TListRef list = SortList.get();
  const uint8_t error = SortError ? 1 : 0;
  FStack.Push(&list, sizeof list);
  FStack.Push(&SortVar, sizeof SortVar);
  FStack.Push(&error, 1);
  FSaved.push_back(TSavedSort{std::move(SortList), SortVar, SortError});
  SortList = std::make_unique<TSortList>();
  SortVar = SortList.get();
  SortError = false;
}

void TQvlSorter::ExitSort() {
  ClearSort();
  if (FSaved.empty()) return;
  TSavedSort saved = std::move(FSaved.back());
  FSaved.pop_back();
  SortVar = saved.SortVar;
  SortError = saved.SortError;
  if (SavedEntriesOnTop(saved)) {
    uint8_t error = 0;
    TListRef list = nullptr;
    FStack.Pop(&error, 1);
    FStack.Pop(&SortVar, sizeof SortVar);
    FStack.Pop(&list, sizeof list);
    SortError = error != 0;
  }
  SortList = std::move(saved.List);
}

void TQvlSorter::ToSort(const void* Item, int32_t Size) {
  // Runs once per item: the message is made only for a negative size.
  if (Size < 0) CheckPrecondition(false, u"Negative item size in ToSort");
  SortList->Append(Item, static_cast<uint32_t>(Size));
}

void TQvlSorter::WStrToSort(StringView S) {
  const size_t n = std::min(S.size(), kMaxWideChars);
  std::vector<uint8_t> item(2 + 2 * n);
  item[0] = static_cast<uint8_t>(n & 0xFF);
  item[1] = static_cast<uint8_t>(n >> 8);
  for (size_t i = 0; i < n; ++i) {
    item[2 + 2 * i] = static_cast<uint8_t>(S[i] & 0xFF);
    item[3 + 2 * i] = static_cast<uint8_t>(S[i] >> 8);
  }
  SortList->Append(item.data(), static_cast<uint32_t>(item.size()));
}

TQvlSorter::TItems TQvlSorter::ItemsToSort() {
  TItems items;
  items.Count = SortList->Count();
  if (SortList->Fixed) {
    items.Fixed = SortList->Fixed->Bytes();
    items.FixedSize = SortList->Fixed->ItemSize();
  } else {
    items.Elements = SortList->Elements.data();
    items.Bytes = SortList->Bytes.data();
  }
  return items;
}

const uint8_t* TQvlSorter::Current(uint32_t& Size) const {
  Size = 0;
  if (!SortList->Positioned || SortList->Current >= SortList->Count()) return nullptr;
  return SortList->Item(SortList->Current, Size);
}

int32_t TQvlSorter::FromSort(void* Dest) {
  uint32_t size = 0;
  const uint8_t* data = Current(size);
  if (data == nullptr) {
    SortError = true;
    return -1;
  }
  if (size > 0) std::memcpy(Dest, data, size);
  ++SortList->Current;
  return static_cast<int32_t>(size);
}

int32_t TQvlSorter::WStrFromSort(String& S) {
  uint32_t size = 0;
  const uint8_t* data = Current(size);
  if (data == nullptr) {
    SortError = true;
    return -1;
  }
  size_t n = size >= 2 ? (data[0] | (static_cast<size_t>(data[1]) << 8)) : 0;
  n = std::min<size_t>(n, size >= 2 ? (size - 2) / 2 : 0);
  S.resize(n);
  for (size_t i = 0; i < n; ++i)
    S[i] = static_cast<char16_t>(data[2 + 2 * i] | (static_cast<unsigned>(data[3 + 2 * i]) << 8));
  ++SortList->Current;
  return static_cast<int32_t>(size);
}

void TQvlSorter::ToStart() {
  SortList->Current = 0;
  SortList->Positioned = true;
}

bool TQvlSorter::SortEmpty() const {
  uint32_t size = 0;
  return Current(size) == nullptr;
}

void TQvlSorter::ClearSort() {
  *SortList = TSortList{};
  SortError = false;
}

int32_t TQvlSorter::Count() const { return static_cast<int32_t>(SortList->Count()); }

}  // namespace engine
