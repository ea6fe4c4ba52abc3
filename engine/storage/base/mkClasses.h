// Containers of fixed-size raw items (a growable array, a stack on it and a
// doubly linked list with a cursor) and a file stream that reads through its
// own buffer. The containers copy items in and out and never interpret them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/os/File.h"
#include "platform/os/FileStream.h"
#include "platform/rtl/Stream.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

enum class TDynArraySortOrder { dasoNone, dasoAscending, dasoDescending };
// Three-way comparison of two items: < 0, 0 (equal), > 0.
using TDynArrayCompareProc = std::function<int32_t(const void* Item1, const void* Item2)>;

// A growable array of Capacity items of ItemSize bytes in one block. Indices
// are 0-based and checked: a bad one raises EListError "List index out of
// bounds (%d)". Addresses from GetItemAddr, Top and List stay valid until the
// array grows or its capacity is set.
//
// Sorted mode (SortOrder other than dasoNone, needs CompareProc): Insert puts
// an item at its place in the order (after equal items when Duplicates is
// set; without Duplicates an equal item raises EListError "Duplicates not
// allowed."), FindItem searches by bisection.
class TDynArray {
 public:
  // ACapacity below 1 counts as 1; ItemSize must be at least 1.
  TDynArray(int32_t ACapacity, int32_t ItemSize);
  TDynArray(const TDynArray&) = delete;
  TDynArray& operator=(const TDynArray&) = delete;
  virtual ~TDynArray() = default;

  // Room for one more item at the end (zero bytes); returns its index. The
  // caller fills it through GetItemAddr.
  int32_t Append();
  // Copies Item in at Index (0..Count); the items from Index move up.
  void InsertAt(int32_t Index, const void* Item);
  // Appends a copy of Item (in sorted mode: inserts it in order); returns
  // its index.
  virtual int32_t Insert(const void* Item);
  // Removes the item; the following items move down.
  virtual void Delete(int32_t Index);
  // Count := 0; the capacity is kept.
  void Clear() { FCount = 0; }

  void GetItem(int32_t Index, void* Dest) const;
  void PutItem(int32_t Index, const void* Item);
  void* GetItemAddr(int32_t Index);
  const void* GetItemAddr(int32_t Index) const;

  // First index whose item compares equal to Item (CompareProc, or the raw
  // bytes without one); -1 when none.
  virtual int32_t IndexOf(const void* Item) const;
  // Whether an item equal to Item exists; Index is the first equal item, or
  // where Item would be inserted. Bisection in sorted mode, else linear.
  bool FindItem(const void* Item, int32_t& Index) const;

  // When False, adding to a full array raises EListError instead of growing.
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool Value) { FAutoSize = Value; }
  int32_t Capacity() const { return FCapacity; }
  // Reallocates to exactly Value items; a value below Count is taken as Count.
  void SetCapacity(int32_t Value);
  const TDynArrayCompareProc& CompareProc() const { return FCompareProc; }
  void SetCompareProc(TDynArrayCompareProc Value) { FCompareProc = std::move(Value); }
  int32_t Count() const { return FCount; }
  bool Duplicates() const { return FDuplicates; }
  void SetDuplicates(bool Value) { FDuplicates = Value; }
  int32_t ItemSize() const { return FItemSize; }
  // The block: Count items, ItemSize bytes each.
  void* List() { return FList.get(); }
  const void* List() const { return FList.get(); }
  TDynArraySortOrder SortOrder() const { return FSortOrder; }
  // Switching a sort order on puts the present items in that order (stable).
  void SetSortOrder(TDynArraySortOrder Value);

 protected:
  // Makes room for one more item, doubling the capacity when full.
  void EnsureRoomForOne();
  void CheckIndex(int32_t Index) const;
  uint8_t* ItemPtr(int32_t Index) const {
    return FList.get() + static_cast<size_t>(Index) * static_cast<size_t>(FItemSize);
  }

 private:
  int32_t CompareItems(const void* Item1, const void* Item2) const;
  // Compare as the sort order sees it (descending flips the sign).
  int32_t CompareOrdered(const void* Item1, const void* Item2) const;
  void Reallocate(int32_t NewCapacity);

  bool FAutoSize = true;
  int32_t FCapacity = 0;
  int32_t FCount = 0;
  bool FDuplicates = false;
  int32_t FItemSize;
  std::unique_ptr<uint8_t[]> FList;
  TDynArraySortOrder FSortOrder = TDynArraySortOrder::dasoNone;
  TDynArrayCompareProc FCompareProc;
};

// A stack of raw items on a growable array.
class TmkStack : public TDynArray {
 public:
  using TDynArray::TDynArray;

  // Room for one more item on top; the caller writes it through Top.
  void Push();
  // Removes the top item; an empty stack raises EListError.
  void Pop();
  // Address of the top item; an empty stack raises EListError.
  void* Top();
};

// Whether the item with Data1 belongs after the item with Data2.
using TDoubleLinkedListCompareFunc = std::function<bool(const void* Data1, const void* Data2)>;

// A doubly linked list of raw items of ItemSize bytes with one cursor. The
// cursor stands on a node (Position 0..Count-1) or off the list (Position =
// Count, Data nil). All movements act on the cursor.
class TDoubleLinkedList {
 public:
  explicit TDoubleLinkedList(int32_t ItemSize);
  TDoubleLinkedList(const TDoubleLinkedList&) = delete;
  TDoubleLinkedList& operator=(const TDoubleLinkedList&) = delete;
  virtual ~TDoubleLinkedList() { Clear(); }

  // A copy of Item goes before the cursor node (the cursor stays on its node,
  // one position further); off the list it is appended and the cursor stays off.
  void Insert(const void* Item);
  // Removes the cursor node; the cursor moves to the following node (off the
  // list after the last). Off the list nothing happens.
  void Delete();
  void First();
  // Position Count - 1 (0 for an empty list).
  void Last();
  // One node on; off the list it wraps to First.
  void Next();
  // One node back (off the list before the first); off the list it goes to Last.
  void Previous();
  void Clear();
  // Stable merge sort; afterwards the cursor is on the first node.
  void Sort(const TDoubleLinkedListCompareFunc& CompareFunc);

  // The cursor node's data; nil when off the list.
  void* Data() const;
  int32_t ItemSize() const { return FItemSize; }
  bool Empty() const { return FCount == 0; }
  int32_t Count() const { return FCount; }
  int32_t Position() const { return FPosition; }
  // 0..Count; anything else raises EListError.
  void SetPosition(int32_t Value);

 private:
  struct TNode {
    TNode* Prev = nullptr;
    std::unique_ptr<TNode> Next;
    std::unique_ptr<uint8_t[]> Data;
  };
  using TNodes = std::vector<std::unique_ptr<TNode>>;
  static void MergeSort(TNodes& nodes, size_t begin, size_t end, TNodes& scratch,
                        const TDoubleLinkedListCompareFunc& CompareFunc);

  int32_t FItemSize;
  std::unique_ptr<TNode> FFirst;
  TNode* FLast = nullptr;
  TNode* FCurrent = nullptr;
  int32_t FCount = 0;
  int32_t FPosition = 0;
};

// A file stream that reads through its own buffer of BufferSizeKB KB. Writes
// go straight to the file. Meant for reading or for writing; mixing works but
// gains nothing from the buffer.
class TmkBufferedFileStream : public platform::rtl::TStream {
 public:
  // Creates (Mode has fmCreate) or opens the file; Mode takes the open
  // modes of platform/os/FileStream.h (fmOpenRead | fmShareDenyNone, ...).
  // Failure raises
  // EFCreateError "Cannot create file stream %s: %s." or EFOpenError
  // "Cannot open file stream %s: %s." (expanded name, system message).
  TmkBufferedFileStream(StringView AFileName, uint16_t Mode, int32_t BufferSizeKB);

  // Serves bytes from the buffer, refilling it from the file; fewer than
  // count only at the end of the file.
  int32_t Read(void* buffer, int32_t count) override;
  // Writes at the logical position; returns the bytes written, 0 on failure.
  int32_t Write(const void* buffer, int32_t count) override;
  // A failed seek leaves the stream at position 0 and returns the failure (< 0).
  int64_t Seek(int64_t offset, platform::rtl::TSeekOrigin origin) override;

  platform::os::TFileHandle& Handle() { return FFileHandle; }
  const String& FileName() const { return FFileName; }

 private:
  void DiscardBuffer() { FBufferPosition = FBufferEnd = 0; }

  String FFileName;
  platform::os::TFileHandle FFileHandle;
  std::vector<uint8_t> FBuffer;
  int32_t FBufferPosition = 0;  // next unread byte in FBuffer
  int64_t FPosition = 0;        // logical stream position
  int32_t FBufferEnd = 0;       // valid bytes in FBuffer
};

}  // namespace engine
