// Bookmark list slots and holes, plus a side index from record number to
// first slot: built on the first Find, kept up to date by Append and
// DeleteAt, dropped by operations that move slots.

#include "engine/storage/base/QvlBookmarkList.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "engine/storage/base/QvlBitArray.h"
#include "engine/storage/base/mkUtils.h"

namespace engine {

namespace {

// Lists this short are searched without building an index.
constexpr int32_t kLinearFindLimit = 32;

}  // namespace

// Record number -> first slot holding it. Invariant while Valid: for every
// live record number r, the entry for r is the lowest slot below Size that
// holds r. HasDup records that some number occurs more than once, which is
// when a deletion must look for the next occurrence. Dense record numbers
// (the usual case) are looked up in a plain array indexed by record number;
// sparse ones in an open-addressing hash table.
class TQvlBookmarkList::TRecNoIndex {
 public:
  bool Valid = false;
  bool HasDup = false;

  void Build(const int32_t* Data, int32_t Size) {
    Valid = true;
    HasDup = false;
    FEntries = 0;
    int32_t maxRecNo = 0;
    size_t live = 0;
    for (int32_t slot = 0; slot < Size; ++slot) {
      maxRecNo = std::max(maxRecNo, Data[slot]);
      if (Data[slot] >= 1) ++live;
    }
    FDirect = IsDense(static_cast<size_t>(maxRecNo), live);
    FSlotOf.clear();
    FKeys.clear();
    FSlots.clear();
    FCount = 0;
    if (FDirect)
      FSlotOf.assign(static_cast<size_t>(maxRecNo) + 1, -1);
    else
      Reserve(live);
    for (int32_t slot = 0; slot < Size; ++slot)
      if (Data[slot] >= 1 && !InsertIfAbsent(Data[slot], slot)) HasDup = true;
  }

  int32_t Find(int32_t Key) const {
    if (FDirect)
      return static_cast<size_t>(Key) < FSlotOf.size() ? FSlotOf[static_cast<size_t>(Key)] : -1;
    if (FKeys.empty()) return -1;
    for (size_t i = Home(Key);; i = (i + 1) & FMask) {
      if (FKeys[i] == Key) return FSlots[i];
      if (FKeys[i] == 0) return -1;
    }
  }

  // False (and nothing changed) when Key is already present. A record number
  // far beyond the dense range drops the index (rebuilt as a hash table by
  // the next Find).
  bool InsertIfAbsent(int32_t Key, int32_t Slot) {
    if (FDirect) {
      const auto key = static_cast<size_t>(Key);
      if (key >= FSlotOf.size()) {
        if (!IsDense(key, FEntries + 1)) {
          Valid = false;
          return true;
        }
        FSlotOf.resize(std::max(key + 1, FSlotOf.size() + FSlotOf.size() / 2), -1);
      }
      if (FSlotOf[key] >= 0) return false;
      FSlotOf[key] = Slot;
      ++FEntries;
      return true;
    }
    Reserve(FCount + 1);
    size_t i = Home(Key);
    for (; FKeys[i] != 0; i = (i + 1) & FMask)
      if (FKeys[i] == Key) return false;
    FKeys[i] = Key;
    FSlots[i] = Slot;
    ++FCount;
    ++FEntries;
    return true;
  }

  void Erase(int32_t Key) {
    if (FDirect) {
      const auto key = static_cast<size_t>(Key);
      if (key < FSlotOf.size() && FSlotOf[key] >= 0) {
        FSlotOf[key] = -1;
        --FEntries;
      }
      return;
    }
    if (FKeys.empty()) return;
    size_t i = Home(Key);
    while (FKeys[i] != Key) {
      if (FKeys[i] == 0) return;
      i = (i + 1) & FMask;
    }
    // Backward-shift deletion keeps every probe chain unbroken.
    for (size_t j = (i + 1) & FMask; FKeys[j] != 0; j = (j + 1) & FMask) {
      const size_t k = Home(FKeys[j]);
      const bool movable = (i <= j) ? (k <= i || k > j) : (k <= i && k > j);
      if (movable) {
        FKeys[i] = FKeys[j];
        FSlots[i] = FSlots[j];
        i = j;
      }
    }
    FKeys[i] = 0;
    --FCount;
    --FEntries;
  }

  // Points Key at Slot (Key absent from the index).
  void Set(int32_t Key, int32_t Slot) { InsertIfAbsent(Key, Slot); }

 private:
  // Record numbers up to four times the entry count (plus some slack) are
  // held in the plain array.
  static bool IsDense(size_t MaxRecNo, size_t Entries) { return MaxRecNo <= 4 * Entries + 4096; }

  size_t Home(int32_t Key) const {
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(Key)) *
                                0x9E3779B97F4A7C15ull) >>
                               FShift);
  }

  // Keeps the hash table's load at most one half.
  void Reserve(size_t Entries) {
    if (Entries * 2 <= FKeys.size()) return;
    const size_t capacity = std::bit_ceil(std::max<size_t>(Entries * 2, 16));
    std::vector<int32_t> keys(capacity, 0), slots(capacity, 0);
    std::swap(keys, FKeys);
    std::swap(slots, FSlots);
    FMask = capacity - 1;
    FShift = 64 - std::countr_zero(capacity);
    FCount = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == 0) continue;
      size_t at = Home(keys[i]);
      while (FKeys[at] != 0) at = (at + 1) & FMask;
      FKeys[at] = keys[i];
      FSlots[at] = slots[i];
      ++FCount;
    }
  }

  bool FDirect = false;
  size_t FEntries = 0;
  std::vector<int32_t> FSlotOf;  // direct: slot per record number, -1 = none
  std::vector<int32_t> FKeys;    // hash: 0 = empty (record numbers are >= 1)
  std::vector<int32_t> FSlots;
  size_t FMask = 0;
  int FShift = 64;
  size_t FCount = 0;
};

TQvlBookmarkList::TQvlBookmarkList(int32_t Capacity)
    : FIndex(std::make_unique<TRecNoIndex>()) {
  SetCapacity(Capacity);
}

TQvlBookmarkList::~TQvlBookmarkList() = default;

void TQvlBookmarkList::SetCapacity(int32_t Value) {
  if (Value <= FCapacity) return;
  FCapacity = FCapacity == 0 ? kInitialCapacity : Value;
  FData.resize(static_cast<size_t>(FCapacity), 0);
}

void TQvlBookmarkList::Shrink() {
  FCapacity = FSize;
  FData.resize(static_cast<size_t>(FSize));
  FData.shrink_to_fit();
}

void TQvlBookmarkList::Grow() {
  if (FSize < FCapacity) return;
  if (FCapacity == std::numeric_limits<int32_t>::max()) RaiseListCapacityError(FCapacity);
  const int64_t doubled = FCapacity == 0 ? kInitialCapacity : 2 * static_cast<int64_t>(FCapacity);
  FCapacity = static_cast<int32_t>(std::min<int64_t>(doubled, std::numeric_limits<int32_t>::max()));
  FData.resize(static_cast<size_t>(FCapacity), 0);
}

void TQvlBookmarkList::InvalidateIndex() { FIndex->Valid = false; }

void TQvlBookmarkList::DropTrailingHoles() {
  while (FSize > 0 && FData[static_cast<size_t>(FSize - 1)] < 1) --FSize;
}

void TQvlBookmarkList::Append(int32_t RecNo) {
  if (RecNo < 1) return;
  Grow();
  FData[static_cast<size_t>(FSize)] = RecNo;
  if (FIndex->Valid && !FIndex->InsertIfAbsent(RecNo, FSize)) FIndex->HasDup = true;
  ++FSize;
  ++FCount;
}

void TQvlBookmarkList::InsertAt(int32_t Index, int32_t RecNo) {
  if (Index < 0 || Index > FSize) RaiseListIndexError(Index);
  if (RecNo < 1) return;
  Grow();
  FData.insert(FData.begin() + Index, RecNo);
  FData.pop_back();
  ++FSize;
  ++FCount;
  InvalidateIndex();
}

int32_t TQvlBookmarkList::ScanFor(int32_t RecNo, int32_t From) const {
  for (int32_t i = From; i < FSize; ++i)
    if (FData[static_cast<size_t>(i)] == RecNo) return i;
  return -1;
}

int32_t TQvlBookmarkList::Find(int32_t RecNo) const {
  if (RecNo < 1) return -1;
  if (!FIndex->Valid) {
    if (FSize <= kLinearFindLimit) return ScanFor(RecNo, 0);
    FIndex->Build(FData.data(), FSize);
  }
  return FIndex->Find(RecNo);
}

int32_t TQvlBookmarkList::FindSequence(int32_t RecNo) const {
  const int32_t slot = Find(RecNo);
  if (slot < 0) return -1;
  int32_t live = 0;
  for (int32_t i = 0; i < slot; ++i)
    if (FData[static_cast<size_t>(i)] >= 1) ++live;
  return live;
}

void TQvlBookmarkList::DeleteAt(int32_t Index) {
  if (Index < 0 || Index >= FSize) return;
  const int32_t recNo = FData[static_cast<size_t>(Index)];
  if (recNo < 1) return;
  FData[static_cast<size_t>(Index)] = 0;
  --FCount;
  if (FIndex->Valid && FIndex->Find(recNo) == Index) {
    FIndex->Erase(recNo);
    if (FIndex->HasDup) {
      const int32_t next = ScanFor(recNo, Index + 1);
      if (next >= 0) FIndex->Set(recNo, next);
    }
  }
  DropTrailingHoles();
}

void TQvlBookmarkList::Delete(int32_t RecNo) {
  const int32_t slot = Find(RecNo);
  if (slot >= 0) DeleteAt(slot);
}

void TQvlBookmarkList::Flip(int32_t RecNo) {
  const int32_t slot = Find(RecNo);
  if (slot >= 0)
    DeleteAt(slot);
  else
    Append(RecNo);
}

int32_t TQvlBookmarkList::FindFirst() const {
  for (int32_t i = 0; i < FSize; ++i)
    if (FData[static_cast<size_t>(i)] >= 1) return i;
  return -1;
}

int32_t TQvlBookmarkList::FindLast() const {
  for (int32_t i = FSize - 1; i >= 0; --i)
    if (FData[static_cast<size_t>(i)] >= 1) return i;
  return -1;
}

int32_t TQvlBookmarkList::FindNext(int32_t Index) const {
  if (Index < 0 || Index >= FSize) return -1;
  for (int32_t i = Index + 1; i < FSize; ++i)
    if (FData[static_cast<size_t>(i)] >= 1) return i;
  return -1;
}

int32_t TQvlBookmarkList::FindPrev(int32_t Index) const {
  if (Index < 0 || Index >= FSize) return -1;
  for (int32_t i = Index - 1; i >= 0; --i)
    if (FData[static_cast<size_t>(i)] >= 1) return i;
  return -1;
}

int32_t TQvlBookmarkList::GetItem(int32_t Index) const {
  if (Index < 0 || Index >= FSize) RaiseListIndexError(Index);
  return FData[static_cast<size_t>(Index)];
}

void TQvlBookmarkList::SetItem(int32_t Index, int32_t Value) {
  if (Index < 0 || Index >= FSize) RaiseListIndexError(Index);
  int32_t& slot = FData[static_cast<size_t>(Index)];
  FCount += (Value >= 1 ? 1 : 0) - (slot >= 1 ? 1 : 0);
  slot = Value;
  DropTrailingHoles();
  InvalidateIndex();
}

void TQvlBookmarkList::Clear() {
  FCount = 0;
  FSize = 0;
  InvalidateIndex();
}

void TQvlBookmarkList::Compress() {
  if (FCount == FSize) return;
  const auto end = std::remove_if(FData.begin(), FData.begin() + FSize,
                                  [](int32_t v) { return v < 1; });
  std::fill(end, FData.begin() + FSize, 0);
  FSize = FCount;
  InvalidateIndex();
}

void TQvlBookmarkList::Sort() {
  Compress();
  std::sort(FData.begin(), FData.begin() + FSize);
  InvalidateIndex();
}

void TQvlBookmarkList::CopyFrom(const TQvlBookmarkList& Other) {
  if (&Other == this) return;
  Clear();
  for (int32_t i = 0; i < Other.FSize; ++i) Append(Other.FData[static_cast<size_t>(i)]);
}

void TQvlBookmarkList::CopyFromBitArray(const TQvlBitArray& Bits) {
  Clear();
  const int32_t length = std::min(Bits.Length(), Bits.MaxBytes() * 8);
  const uint8_t* data = Bits.Data();
  for (int32_t byte = 0; byte * 8 < length; ++byte) {
    if (data[byte] == 0) continue;
    for (int32_t bit = 0; bit < 8 && byte * 8 + bit < length; ++bit)
      if ((data[byte] >> bit) & 1u) Append(byte * 8 + bit + 1);
  }
}

void TQvlBookmarkList::IntersectWithBitArray(const TQvlBitArray& Bits) {
  for (int32_t i = 0; i < FSize; ++i) {
    int32_t& slot = FData[static_cast<size_t>(i)];
    if (slot >= 1 && !Bits.TestBit(slot - 1)) {
      slot = 0;
      --FCount;
    }
  }
  DropTrailingHoles();
  InvalidateIndex();
}

void TQvlBookmarkList::WriteTo(void* Buffer) const {
  auto* out = static_cast<uint8_t*>(Buffer);
  for (int32_t i = 0; i < FSize; ++i) {
    const auto v = static_cast<uint32_t>(FData[static_cast<size_t>(i)]);
    if (FData[static_cast<size_t>(i)] < 1) continue;
    for (int b = 0; b < 4; ++b) *out++ = static_cast<uint8_t>(v >> (8 * b));
  }
}

}  // namespace engine
