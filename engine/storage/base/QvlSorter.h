// The session's sorter: collects byte items, sorts them with a caller's
// comparison and hands them back. Sorts nest through InitSort/ExitSort, so a
// sort inside another sort (a nested query) keeps both lists apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/storage/base/QvlStack.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

// Whether item X sorts before item Y. Options and SortVar are the values
// given to SortStart and InitSortVar; the caller's object is captured by the
// function. SortStart takes any callable of this form and calls it directly.
using TQvlSortLess =
    std::function<bool(const void* X, const void* Y, int32_t Options, void* SortVar)>;

// One collected item of the general form: its place in the sort's bytes.
struct TQvlSortElement {
  size_t Offset = 0;
  uint32_t Size = 0;
};

// An item of a sort by key images: the image of the first key level, the
// entry's place in its buffer and its text's length (-1 without a text).
struct TQvlImageItem {
  uint64_t Image;
  uint32_t Offset;
  int32_t Length;
};

// Sorts Count items, each the key of Length bytes at Offset in Keys, into
// the keys' byte order (as memcmp orders them); no key may begin with
// another whole key. Image is the items' work word. The sort splits on
// eight bytes at a time, comparing whole keys only in small runs.
void SortByteKeys(const uint8_t* Keys, TQvlImageItem* Items, size_t Count);

// Work buffers of one element type that a session's sorts borrow and give
// back: first touching fresh memory costs far more than reusing pages a
// previous sort touched. A borrowed buffer is empty; the one with the most
// room is lent first. Nested sorts borrow apart.
template <class T>
class TQvlBufferShelf {
 public:
  // Buffers larger than this go back to the system: a large sort's
  // buffers would otherwise stay with the session, beside whatever it does
  // next, while touching them afresh costs little beside such a sort.
  static constexpr size_t kMaxKeptBytes = size_t{16} << 20;

  std::vector<T> Take() {
    if (FFree.empty()) return {};
    std::vector<T> buffer = std::move(FFree.back());
    FFree.pop_back();
    return buffer;
  }
  void Give(std::vector<T>&& Buffer) {
    if (Buffer.capacity() == 0 || Buffer.capacity() * sizeof(T) > kMaxKeptBytes || FFree.size() >= kKept) return;
    Buffer.clear();
    FFree.push_back(std::move(Buffer));
    // The roomiest buffer is lent first.
    if (FFree.size() == 2 && FFree[0].capacity() > FFree[1].capacity()) std::swap(FFree[0], FFree[1]);
  }

 private:
  static constexpr size_t kKept = 2;
  std::vector<std::vector<T>> FFree;
};

// Work room of one kind that a session lends to its passes (see
// TQvlRoomShelf).
class TQvlWorkRoom {
 public:
  virtual ~TQvlWorkRoom() = default;
  // Bytes it holds.
  virtual size_t Bytes() const = 0;
  // Made ready for the next borrower as a new room is.
  virtual void Clear() = 0;
};

// Rooms of one kind that a session's passes borrow and give back, as
// TQvlBufferShelf does buffers: a pass that touches fresh memory for its
// lists pays a page fault for every page, which may cost more than the
// work it does there. Up to Kept rooms are kept, none of more than
// kMaxKeptBytes. A session's statements run on one thread at a time, so
// the shelf takes no lock.
class TQvlRoomShelf {
 public:
  static constexpr size_t kMaxKeptBytes = size_t{24} << 20;

  explicit TQvlRoomShelf(size_t Kept) : FKept(Kept) {}
  TQvlRoomShelf(const TQvlRoomShelf&) = delete;
  TQvlRoomShelf& operator=(const TQvlRoomShelf&) = delete;

  // The room last given back when it is a TRoom, else a new one.
  template <class TRoom>
  std::unique_ptr<TRoom> Take() {
    auto* typed = FFree.empty() ? nullptr : dynamic_cast<TRoom*>(FFree.back().get());
    if (typed == nullptr) return std::make_unique<TRoom>();
    static_cast<void>(FFree.back().release());
    FFree.pop_back();
    return std::unique_ptr<TRoom>(typed);
  }
  void Give(std::unique_ptr<TQvlWorkRoom> Room) {
    if (!Room || Room->Bytes() > kMaxKeptBytes || FFree.size() >= FKept) return;
    Room->Clear();
    FFree.push_back(std::move(Room));
  }

 private:
  const size_t FKept;
  std::vector<std::unique_ptr<TQvlWorkRoom>> FFree;
};

// A buffer borrowed from a shelf for a scope; given back on exit.
template <class T>
class TQvlBorrowedBuffer {
 public:
  explicit TQvlBorrowedBuffer(TQvlBufferShelf<T>& Shelf) : FShelf(Shelf), FBuffer(Shelf.Take()) {}
  ~TQvlBorrowedBuffer() { FShelf.Give(std::move(FBuffer)); }
  TQvlBorrowedBuffer(const TQvlBorrowedBuffer&) = delete;
  TQvlBorrowedBuffer& operator=(const TQvlBorrowedBuffer&) = delete;
  std::vector<T>& operator*() { return FBuffer; }
  std::vector<T>* operator->() { return &FBuffer; }

 private:
  TQvlBufferShelf<T>& FShelf;
  std::vector<T> FBuffer;
};

class TQvlSorter {
 public:
  // Items of one small size (a multiple of 4 up to this) are kept by value
  // and sorted in place.
  static constexpr size_t kMaxInlineItemSize = 64;

  // Stack is the session's value stack; it must outlive the sorter.
  explicit TQvlSorter(TQvlStack& Stack);
  TQvlSorter(const TQvlSorter&) = delete;
  TQvlSorter& operator=(const TQvlSorter&) = delete;
  ~TQvlSorter();

  // Saves the current sort (items, position, SortVar, SortError) and starts
  // an empty one; SortVar then points at the new list, SortError is False.
  // Pushes three entries on the value stack: the enclosing list, SortVar and
  // SortError (one byte, on top).
  void InitSort();
  // Frees the current items, pops the three entries of InitSort (when they
  // are still on top of the value stack) and restores the enclosing sort.
  void ExitSort();
  void InitSortVar(void* Var) { SortVar = Var; }

  // Appends a copy of Size bytes of Item (Size >= 0).
  void ToSort(const void* Item, int32_t Size);
  // Appends a 16-bit character count and the characters (at most 65,535;
  // longer strings are cut there).
  void WStrToSort(StringView S);

  // Sorts the items stably (items that compare equal keep the order in which
  // they were added) and positions on the first. Less has the form of
  // TQvlSortLess; the sort calls it directly, so that a comparison the
  // compiler sees is inlined into the sort instead of costing an indirect
  // call for each comparison.
  template <class TLess>
  void SortStart(const TLess& Less, int32_t Options) {
    const TItems items = ItemsToSort();
    void* const sortVar = SortVar;
    const auto less = [&Less, Options, sortVar](const void* X, const void* Y) {
      return static_cast<bool>(Less(X, Y, Options, sortVar));
    };
    if (items.FixedSize != 0) {
      SortFixedBySize(items.FixedSize, items.Fixed, items.Count, less,
                      std::make_index_sequence<kMaxInlineItemSize / 4>{});
    } else {
      const uint8_t* const base = items.Bytes;
      std::stable_sort(items.Elements, items.Elements + items.Count,
                       [&less, base](const TQvlSortElement& A, const TQvlSortElement& B) {
                         return less(base + A.Offset, base + B.Offset);
                       });
    }
    ToStart();
  }
  // Copies the current item into Dest, returns its size and moves on; past
  // the last item sets SortError and returns -1. Dest must hold the item.
  int32_t FromSort(void* Dest);
  // The same for an item stored by WStrToSort.
  int32_t WStrFromSort(String& S);

  void ToStart();
  // True when there is no current item.
  bool SortEmpty() const;
  // Frees all items; SortError False, no current item.
  void ClearSort();

  // Number of items of the current sort.
  int32_t Count() const;
  TQvlStack& Stack() const { return FStack; }

  // The caller's comparison parameter.
  void* SortVar = nullptr;
  bool SortError = false;
  int32_t SortReserve = 20000;
  // Rows a sorted fill sorts at a time with their keys at hand (at least
  // 1); the sorted runs are then merged, so that the keys of all rows are
  // never kept at once.
  size_t KeyRunRows = size_t{1} << 16;
  // Bytes a query result keeps in memory of its rows' record numbers (and
  // of the images of its rows' records); the further rows go to a
  // temporary file.
  size_t ResultRowBytes = size_t{64} << 20;

  // Work buffers of the session's sorts of entry keys.
  TQvlBufferShelf<uint8_t> EntryBytes;
  TQvlBufferShelf<size_t> EntryOffsets;
  TQvlBufferShelf<int32_t> RowNumbers;
  TQvlBufferShelf<TQvlImageItem> ImageItems;

 private:
  struct TSortList;
  struct TSavedSort;

  // The current sort's items as the sort sees them: Count items of
  // FixedSize bytes back to back at Fixed, or (FixedSize 0) Count elements
  // over Bytes.
  struct TItems {
    uint8_t* Fixed = nullptr;
    uint32_t FixedSize = 0;
    TQvlSortElement* Elements = nullptr;
    const uint8_t* Bytes = nullptr;
    size_t Count = 0;
  };
  TItems ItemsToSort();

  template <size_t N>
  struct TFixedItem {
    uint8_t Bytes[N];
  };

  // The bytes of an item as the comparison sees them: an address without
  // its object. Every size is instantiated for every comparison, and a
  // comparison made for larger items (which reads past a smaller one) must
  // not be held against the sizes that never reach it.
  static const void* ItemAddress(const uint8_t* Bytes) {
    const void* address = Bytes;
    asm("" : "+r"(address));
    return address;
  }

  template <size_t N, class TPairLess>
  static void SortFixed(uint8_t* Bytes, size_t Count, const TPairLess& Less) {
    // The block comes from malloc, which creates the items implicitly.
    auto* items = reinterpret_cast<TFixedItem<N>*>(Bytes);
    std::stable_sort(items, items + Count, [&Less](const TFixedItem<N>& A, const TFixedItem<N>& B) {
      return Less(ItemAddress(A.Bytes), ItemAddress(B.Bytes));
    });
  }

  // Sizes 4, 8, ..., kMaxInlineItemSize.
  template <class TPairLess, size_t... I>
  static void SortFixedBySize(size_t Size, uint8_t* Bytes, size_t Count, const TPairLess& Less,
                              std::index_sequence<I...>) {
    static_cast<void>(((Size == (I + 1) * 4 ? (SortFixed<(I + 1) * 4>(Bytes, Count, Less), true) : false) || ...));
  }

  // True when the three entries InitSort pushed for Saved are on top.
  bool SavedEntriesOnTop(const TSavedSort& Saved) const;
  // The current item, or nullptr; Size gets its size.
  const uint8_t* Current(uint32_t& Size) const;

  TQvlStack& FStack;
  std::unique_ptr<TSortList> SortList;
  std::vector<TSavedSort> FSaved;
};

}  // namespace engine
