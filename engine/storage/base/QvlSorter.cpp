// The sorter keeps each sort's items in an arena of large blocks (one copy
// per item, never moved) and sorts a vector of references to them with a
// stable merge sort, so that equal items keep their order of arrival.

#include "engine/storage/base/QvlSorter.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/base/mkUtils.h"

namespace engine {

namespace {

constexpr size_t kArenaBlockSize = 256 * 1024;
constexpr size_t kMaxWideChars = 65535;

}  // namespace

// The items of one sort level and the reading position.
struct TQvlSorter::TSortList {
  std::vector<std::unique_ptr<uint8_t[]>> Blocks;
  size_t BlockUsed = 0;
  size_t BlockSize = 0;
  std::vector<TQvlSortElement> Elements;  // sorted order after SortStart
  size_t Current = 0;
  bool Positioned = false;

  uint8_t* Allocate(size_t size) {
    if (Blocks.empty() || BlockSize - BlockUsed < size) {
      const size_t blockSize = std::max(size, kArenaBlockSize);
      Blocks.push_back(std::make_unique<uint8_t[]>(blockSize));
      BlockSize = blockSize;
      BlockUsed = 0;
    }
    uint8_t* p = Blocks.back().get() + BlockUsed;
    BlockUsed += size;
    return p;
  }
};

struct TQvlSorter::TSavedSort {
  std::unique_ptr<TSortList> List;
  void* SortVar = nullptr;
  bool SortError = false;
};

TQvlSorter::TQvlSorter(TQvlStack& Stack)
    : FStack(Stack), SortList(std::make_unique<TSortList>()) {}

TQvlSorter::~TQvlSorter() = default;

void TQvlSorter::InitSort() {
  FSaved.push_back(TSavedSort{std::move(SortList), SortVar, SortError});
  SortList = std::make_unique<TSortList>();
  SortVar = SortList.get();
  SortError = false;
}

void TQvlSorter::ExitSort() {
  ClearSort();
  if (FSaved.empty()) return;
  TSavedSort& saved = FSaved.back();
  SortError = saved.SortError;
  SortVar = saved.SortVar;
  SortList = std::move(saved.List);
  FSaved.pop_back();
}

void TQvlSorter::ToSort(const void* Item, int32_t Size) {
  CheckPrecondition(Size >= 0, u"Negative item size in ToSort");
  const auto size = static_cast<uint32_t>(Size);
  uint8_t* copy = SortList->Allocate(size);
  if (size > 0) std::memcpy(copy, Item, size);
  SortList->Elements.push_back(TQvlSortElement{copy, size});
}

void TQvlSorter::WStrToSort(StringView S) {
  const size_t n = std::min(S.size(), kMaxWideChars);
  const auto size = static_cast<uint32_t>(2 + 2 * n);
  uint8_t* copy = SortList->Allocate(size);
  copy[0] = static_cast<uint8_t>(n & 0xFF);
  copy[1] = static_cast<uint8_t>(n >> 8);
  for (size_t i = 0; i < n; ++i) {
    copy[2 + 2 * i] = static_cast<uint8_t>(S[i] & 0xFF);
    copy[3 + 2 * i] = static_cast<uint8_t>(S[i] >> 8);
  }
  SortList->Elements.push_back(TQvlSortElement{copy, size});
}

void TQvlSorter::SortStart(const TQvlSortLess& Less, int32_t Options) {
  void* const var = SortVar;
  std::stable_sort(SortList->Elements.begin(), SortList->Elements.end(),
                   [&](const TQvlSortElement& a, const TQvlSortElement& b) {
                     return Less(a.Data, b.Data, Options, var);
                   });
  ToStart();
}

const TQvlSortElement* TQvlSorter::Current() const {
  if (!SortList->Positioned || SortList->Current >= SortList->Elements.size()) return nullptr;
  return &SortList->Elements[SortList->Current];
}

int32_t TQvlSorter::FromSort(void* Dest) {
  const TQvlSortElement* e = Current();
  if (e == nullptr) {
    SortError = true;
    return -1;
  }
  if (e->Size > 0) std::memcpy(Dest, e->Data, e->Size);
  ++SortList->Current;
  return static_cast<int32_t>(e->Size);
}

int32_t TQvlSorter::WStrFromSort(String& S) {
  const TQvlSortElement* e = Current();
  if (e == nullptr) {
    SortError = true;
    return -1;
  }
  size_t n = e->Size >= 2 ? (e->Data[0] | (static_cast<size_t>(e->Data[1]) << 8)) : 0;
  n = std::min<size_t>(n, e->Size >= 2 ? (e->Size - 2) / 2 : 0);
  S.resize(n);
  for (size_t i = 0; i < n; ++i)
    S[i] = static_cast<char16_t>(e->Data[2 + 2 * i] |
                                 (static_cast<unsigned>(e->Data[3 + 2 * i]) << 8));
  ++SortList->Current;
  return static_cast<int32_t>(e->Size);
}

void TQvlSorter::ToStart() {
  SortList->Current = 0;
  SortList->Positioned = true;
}

bool TQvlSorter::SortEmpty() const { return Current() == nullptr; }

void TQvlSorter::ClearSort() {
  SortList->Elements.clear();
  SortList->Elements.shrink_to_fit();
  SortList->Blocks.clear();
  SortList->BlockUsed = 0;
  SortList->BlockSize = 0;
  SortList->Current = 0;
  SortList->Positioned = false;
  SortError = false;
}

int32_t TQvlSorter::Count() const { return static_cast<int32_t>(SortList->Elements.size()); }

}  // namespace engine
