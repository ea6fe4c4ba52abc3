// Growable array, stack and cursor list of raw fixed-size items, and the
// buffered file stream.
#include "engine/storage/base/mkClasses.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "engine/storage/base/mkUtils.h"
#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace engine {

using platform::rtl::EListError;
using platform::rtl::Format;
using platform::rtl::TSeekOrigin;

// ---------------------------------------------------------------------------
// TDynArray

TDynArray::TDynArray(int32_t ACapacity, int32_t ItemSize) : FItemSize(ItemSize) {
  // The check runs before the first allocation. A size of 0 would give items the same address, and
  // a negative one would become a huge size_t in Reallocate.
  if (ItemSize < 1) throw EListError(Format(u"Invalid item size (%d)", {ItemSize}));
  Reallocate(std::max(ACapacity, 1));
}

// The new block is complete before FList lets go of the old one, so a failed allocation leaves the
// array unchanged. NewCapacity must not be below FCount, because FCount items are copied into it.
void TDynArray::Reallocate(int32_t NewCapacity) {
  auto block = std::make_unique<uint8_t[]>(static_cast<size_t>(NewCapacity) *
                                           static_cast<size_t>(FItemSize));
  if (FCount > 0)
    std::memcpy(block.get(), FList.get(),
                static_cast<size_t>(FCount) * static_cast<size_t>(FItemSize));
  FList = std::move(block);
  FCapacity = NewCapacity;
}

void TDynArray::SetCapacity(int32_t Value) { Reallocate(std::max(Value, FCount)); }

void TDynArray::EnsureRoomForOne() {
  if (FCount < FCapacity) return;
  constexpr int32_t kMaxItems = std::numeric_limits<int32_t>::max();
  // The sum is taken in 64 bits, so that a full array at the int32_t limit can still report the
  // capacity it would have needed.
  if (!FAutoSize || FCapacity == kMaxItems) RaiseListCapacityError(int64_t{FCapacity} + 1);
  // SetCapacity(0) on an empty array leaves a capacity of 0, which doubling alone would not
  // change, hence the floor of 1. A capacity of 1500000000 doubles to 3000000000 in 64 bits and is
  // then cut to 2147483647.
  const int64_t doubled = std::max<int64_t>(1, int64_t{FCapacity} * 2);
  Reallocate(static_cast<int32_t>(std::min<int64_t>(doubled, kMaxItems)));
}

// Spare capacity behind the stored items counts as out of range. InsertAt has its own test because
// it also accepts FCount.
void TDynArray::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= FCount) RaiseListIndexError(Index);
}

// The slot is cleared because it may still hold bytes of an item dropped by Delete or Clear. The
// new item goes to the end whatever the sort order, so in sorted mode the caller must restore the
// order FindItem relies on.
int32_t TDynArray::Append() {
  EnsureRoomForOne();
  std::memset(ItemPtr(FCount), 0, static_cast<size_t>(FItemSize));
  return FCount++;
}

void TDynArray::InsertAt(int32_t Index, const void* Item) {
  if (Index < 0 || Index > FCount) RaiseListIndexError(Index);
  const auto* source = static_cast<const uint8_t*>(Item);
  // An item from this very array would move under our feet: copy it first.
  std::vector<uint8_t> copy;
  const uint8_t* const blockEnd = ItemPtr(FCapacity);
  // std::less_equal and std::less give a total order even for pointers into unrelated blocks,
  // where the built-in operators promise none.
  if (std::less_equal<const uint8_t*>()(FList.get(), source) &&
      std::less<const uint8_t*>()(source, blockEnd)) {
    copy.assign(source, source + FItemSize);
    source = copy.data();
  }
  // Growing may replace the block, so the item addresses below are worked out after this call.
  EnsureRoomForOne();
  // The ranges overlap, hence memmove. With 5 items and Index 2, three items move up by one; with
  // Index equal to FCount, no bytes move.
  std::memmove(ItemPtr(Index + 1), ItemPtr(Index),
               static_cast<size_t>(FCount - Index) * static_cast<size_t>(FItemSize));
  std::memcpy(ItemPtr(Index), source, static_cast<size_t>(FItemSize));
  ++FCount;
}

int32_t TDynArray::Insert(const void* Item) {
  if (FSortOrder == TDynArraySortOrder::dasoNone) {
    InsertAt(FCount, Item);
    return FCount - 1;
  }
  int32_t index = 0;
  // FindItem sets index on a miss as well, to the place where Item belongs. With 10, 20, 20, 30
  // ascending and Item 20 it gives 1, and with duplicates allowed the scan below moves on to 3,
  // behind the last 20.
  if (FindItem(Item, index)) {
    if (!FDuplicates) throw EListError(u"Duplicates not allowed.");
    // Equal items keep the order in which they came.
    while (index < FCount && CompareOrdered(ItemPtr(index), Item) == 0) ++index;
  }
  InsertAt(index, Item);
  return index;
}

void TDynArray::Delete(int32_t Index) {
  CheckIndex(Index);
  // For the last item the size is 0 and just the count drops. The capacity stays as it is.
  std::memmove(ItemPtr(Index), ItemPtr(Index + 1),
               static_cast<size_t>(FCount - Index - 1) * static_cast<size_t>(FItemSize));
  --FCount;
}

void TDynArray::GetItem(int32_t Index, void* Dest) const {
  CheckIndex(Index);
  std::memmove(Dest, ItemPtr(Index), static_cast<size_t>(FItemSize));
}

// The item is overwritten in place without comparing it to its neighbours. In sorted mode the new
// value must fit between them, or the bisection in FindItem can miss items.
void TDynArray::PutItem(int32_t Index, const void* Item) {
  CheckIndex(Index);
  std::memmove(ItemPtr(Index), Item, static_cast<size_t>(FItemSize));
}

void* TDynArray::GetItemAddr(int32_t Index) {
  CheckIndex(Index);
  return ItemPtr(Index);
}

const void* TDynArray::GetItemAddr(int32_t Index) const {
  CheckIndex(Index);
  return ItemPtr(Index);
}

int32_t TDynArray::CompareItems(const void* Item1, const void* Item2) const {
  if (FCompareProc) return FCompareProc(Item1, Item2);
  // memcmp compares unsigned bytes from the lowest address up, which is not numeric order for
  // integers on a little-endian host: 256 is stored as 00 01 and comes before 1, stored as 01 00.
  return std::memcmp(Item1, Item2, static_cast<size_t>(FItemSize));
}

int32_t TDynArray::CompareOrdered(const void* Item1, const void* Item2) const {
  const int32_t c = CompareItems(Item1, Item2);
  // The sign is mapped to 1 or -1 instead of negating c, because negating the lowest int32_t
  // overflows.
  if (FSortOrder == TDynArraySortOrder::dasoDescending) return c < 0 ? 1 : (c > 0 ? -1 : 0);
  return c;
}

// The scan is linear in sorted mode too. It can use CompareItems directly, since equality does not
// depend on the sort direction.
int32_t TDynArray::IndexOf(const void* Item) const {
  for (int32_t i = 0; i < FCount; ++i)
    if (CompareItems(ItemPtr(i), Item) == 0) return i;
  return -1;
}

bool TDynArray::FindItem(const void* Item, int32_t& Index) const {
  if (FSortOrder == TDynArraySortOrder::dasoNone) {
    Index = IndexOf(Item);
    if (Index >= 0) return true;
    // On a miss the insert position is the end, which matches where Insert puts an item when there
    // is no sort order.
    Index = FCount;
    return false;
  }
  // Lower bound: the first item not before Item.
  int32_t low = 0;
  int32_t high = FCount;
  // Items before low sort before Item, and those from high on do not. For 20 in 10, 20, 20, 30,
  // mid is 2, then 1, then 0, and the search ends at 1, the first of the equal items.
  while (low < high) {
    // Written this way because low + high could overflow int32_t in a very large array.
    const int32_t mid = low + (high - low) / 2;
    if (CompareOrdered(ItemPtr(mid), Item) < 0)
      low = mid + 1;
    else
      high = mid;
  }
  Index = low;
  return low < FCount && CompareOrdered(ItemPtr(low), Item) == 0;
}

void TDynArray::SetSortOrder(TDynArraySortOrder Value) {
  // Must be set before sorting, because CompareOrdered reads the direction from FSortOrder.
  FSortOrder = Value;
  if (Value == TDynArraySortOrder::dasoNone || FCount < 2) return;
  // Indices are sorted instead of items, whose size is known only at run time. Items 30, 10, 20
  // give the order 1, 2, 0. They stay in place until the final memcpy, so the indices remain valid
  // while the sorted copy is built.
  std::vector<int32_t> order(static_cast<size_t>(FCount));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [this](int32_t a, int32_t b) {
    return CompareOrdered(ItemPtr(a), ItemPtr(b)) < 0;
  });
  const size_t itemSize = static_cast<size_t>(FItemSize);
  std::vector<uint8_t> sorted(static_cast<size_t>(FCount) * itemSize);
  for (size_t i = 0; i < order.size(); ++i)
    std::memcpy(sorted.data() + i * itemSize, ItemPtr(order[i]), itemSize);
  std::memcpy(FList.get(), sorted.data(), sorted.size());
}

// ---------------------------------------------------------------------------
// TmkStack

void TmkStack::Push() { Append(); }

// The top is the last item, so Delete moves no bytes and the cost does not grow with the depth of
// the stack.
void TmkStack::Pop() {
  if (Count() == 0) RaiseListIndexError(-1);
  Delete(Count() - 1);
}

void* TmkStack::Top() {
  if (Count() == 0) RaiseListIndexError(-1);
  return GetItemAddr(Count() - 1);
}

// ---------------------------------------------------------------------------
// TDoubleLinkedList

TDoubleLinkedList::TDoubleLinkedList(int32_t ItemSize) : FItemSize(ItemSize) {
  if (ItemSize < 1) throw EListError(Format(u"Invalid item size (%d)", {ItemSize}));
}

// The node is complete before the list is touched, so a failed allocation changes nothing.
// Ownership runs forward through Next; Prev, FLast and FCurrent are plain pointers that must be
// kept in step by hand.
void TDoubleLinkedList::Insert(const void* Item) {
  auto node = std::make_unique<TNode>();
  node->Data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(FItemSize));
  std::memcpy(node->Data.get(), Item, static_cast<size_t>(FItemSize));
  TNode* const raw = node.get();
  if (FCurrent == nullptr) {
    // Append; the cursor stays off the list.
    raw->Prev = FLast;
    if (FLast != nullptr)
      FLast->Next = std::move(node);
    else
      FFirst = std::move(node);
    FLast = raw;
    ++FCount;
    FPosition = FCount;
    return;
  }
  TNode* const before = FCurrent->Prev;
  // The link that owns the cursor node: Next of the node before it, or FFirst at the head. Taking
  // it by reference lets both cases share the code below.
  std::unique_ptr<TNode>& link = before != nullptr ? before->Next : FFirst;
  // The rest of the chain has to move into the new node first. Assigning to link while it still
  // owned the cursor node would free that node and what follows it.
  raw->Next = std::move(link);
  raw->Prev = before;
  FCurrent->Prev = raw;
  link = std::move(node);
  ++FCount;
  ++FPosition;
}

void TDoubleLinkedList::Delete() {
  if (FCurrent == nullptr) return;
  TNode* const before = FCurrent->Prev;
  std::unique_ptr<TNode>& link = before != nullptr ? before->Next : FFirst;
  // doomed keeps the node alive while its Next is handed to link, and frees it when the method
  // returns.
  std::unique_ptr<TNode> doomed = std::move(link);
  link = std::move(doomed->Next);
  TNode* const after = link.get();
  if (after != nullptr)
    after->Prev = before;
  else
    FLast = before;
  FCurrent = after;
  --FCount;
  // The position number stays: it now names the following node, or Count.
}

void TDoubleLinkedList::First() {
  FCurrent = FFirst.get();
  FPosition = 0;
}

void TDoubleLinkedList::Last() {
  FCurrent = FLast;
  FPosition = FCount > 0 ? FCount - 1 : 0;
}

void TDoubleLinkedList::Next() {
  if (FCurrent == nullptr) {
    First();
    return;
  }
  FCurrent = FCurrent->Next.get();
  // Stepping off the end sets FPosition to FCount, the number that stands for being off the list.
  FPosition = FCurrent != nullptr ? FPosition + 1 : FCount;
}

void TDoubleLinkedList::Previous() {
  if (FCurrent == nullptr) {
    Last();
    return;
  }
  FCurrent = FCurrent->Prev;
  // Stepping back from the first node also leaves the list, so the position jumps from 0 to FCount
  // and not to -1.
  FPosition = FCurrent != nullptr ? FPosition - 1 : FCount;
}

void TDoubleLinkedList::SetPosition(int32_t Value) {
  // Value equal to FCount is accepted and takes the cursor off the list. Both ends are reached
  // directly, other positions by walking from the current one: with 5 nodes and the cursor off the
  // list, going to 2 passes 4 and 3.
  if (Value < 0 || Value > FCount) RaiseListIndexError(Value);
  if (Value == 0) {
    First();
  } else if (Value == FCount - 1) {
    Last();
  } else {
    while (FPosition < Value) Next();
    while (FPosition > Value) Previous();
  }
}

void* TDoubleLinkedList::Data() const {
  return FCurrent != nullptr ? FCurrent->Data.get() : nullptr;
}

void TDoubleLinkedList::Clear() {
  // Unlink node by node: a chain freed in one go would recurse once per node.
  while (FFirst) FFirst = std::move(FFirst->Next);
  FLast = nullptr;
  FCurrent = nullptr;
  FCount = 0;
  FPosition = 0;
}

// Sorts nodes[begin, end): the first half holds (end - begin) div 2 nodes;
// when merging, the second half's head goes first exactly when CompareFunc
// says the first half's head belongs after it, so equal items keep order.
void TDoubleLinkedList::MergeSort(TNodes& nodes, size_t begin, size_t end, TNodes& scratch,
                                  const TDoubleLinkedListCompareFunc& CompareFunc) {
  const size_t count = end - begin;
  if (count < 2) return;
  // Five nodes split into two and three. The halves are sorted on their own and then merged
  // through the same index range of scratch, which must therefore be as long as nodes.
  const size_t middle = begin + count / 2;
  MergeSort(nodes, begin, middle, scratch, CompareFunc);
  MergeSort(nodes, middle, end, scratch, CompareFunc);
  size_t left = begin;
  size_t right = middle;
  size_t out = begin;
  while (left < middle && right < end) {
    if (CompareFunc(nodes[left]->Data.get(), nodes[right]->Data.get()))
      scratch[out++] = std::move(nodes[right++]);
    else
      scratch[out++] = std::move(nodes[left++]);
  }
  while (left < middle) scratch[out++] = std::move(nodes[left++]);
  while (right < end) scratch[out++] = std::move(nodes[right++]);
  // Moving the result back leaves this range of scratch empty, ready for the next merge and for
  // the relinking in Sort.
  for (size_t i = begin; i < end; ++i) nodes[i] = std::move(scratch[i]);
}

void TDoubleLinkedList::Sort(const TDoubleLinkedListCompareFunc& CompareFunc) {
  TNodes nodes;
  nodes.reserve(static_cast<size_t>(FCount));
  // Taking the chain apart leaves each node with an empty Next, and ownership passes to the
  // vector. Sorting then moves pointers while the item data stays where it is.
  while (FFirst) {
    std::unique_ptr<TNode> node = std::move(FFirst);
    FFirst = std::move(node->Next);
    nodes.push_back(std::move(node));
  }
  TNodes scratch(nodes.size());
  // Should CompareFunc throw, the nodes are relinked in whatever order they
  // have reached, so none is lost.
  struct TRelink {
    TDoubleLinkedList& List;
    TNodes& Nodes;
    TNodes& Scratch;
    // Runs on normal return as well as on an exception, so this is the one place where the list is
    // put together again. After a complete sort scratch holds only empty slots and the order is
    // that of nodes.
    ~TRelink() {
      TNode* prev = nullptr;
      std::unique_ptr<TNode>* link = &List.FFirst;
      for (TNodes* from : {&Nodes, &Scratch}) {
        for (auto& node : *from) {
          if (!node) continue;
          node->Prev = prev;
          prev = node.get();
          *link = std::move(node);
          link = &prev->Next;
        }
      }
      // FCount needs no update, since the same nodes come back. FLast and the cursor do, because
      // the order may have changed.
      List.FLast = prev;
      List.First();
    }
  } relink{*this, nodes, scratch};
  MergeSort(nodes, 0, nodes.size(), scratch, CompareFunc);
}

// ---------------------------------------------------------------------------
// TmkBufferedFileStream

namespace {

// 1048576 KB is 1073741824 bytes, which still fits the int32_t buffer positions.
constexpr int32_t kMaxBufferSizeKB = 1024 * 1024;

platform::os::TFileAccess AccessOf(uint16_t Mode) {
  // The low two bits select the access; a value that is neither write nor read-write opens for
  // reading.
  switch (Mode & 0x0003) {
    case platform::os::fmOpenWrite:
      return platform::os::TFileAccess::faWrite;
    case platform::os::fmOpenReadWrite:
      return platform::os::TFileAccess::faReadWrite;
    default:
      return platform::os::TFileAccess::faRead;
  }
}

}  // namespace

TmkBufferedFileStream::TmkBufferedFileStream(StringView AFileName, uint16_t Mode,
                                             int32_t BufferSizeKB)
    : FFileName(AFileName) {
  // The whole fmCreate pattern must be present, not just some of its bits. Creating uses
  // read-write access, so AccessOf is not consulted.
  const bool create = (Mode & platform::os::fmCreate) == platform::os::fmCreate;
  if (create)
    FFileHandle = platform::os::TFileHandle::Open(AFileName, platform::os::TFileAccess::faReadWrite,
                                                  platform::os::ShareModeOf(Mode),
                                                  platform::os::TCreateDisposition::cdCreateAlways);
  else
    FFileHandle =
        platform::os::TFileHandle::Open(AFileName, AccessOf(Mode), platform::os::ShareModeOf(Mode),
                                        platform::os::TCreateDisposition::cdOpenExisting);
  if (!FFileHandle.Valid()) {
    // The error code is fetched before ExpandFileName runs, as further system calls could replace
    // it.
    const String reason = platform::os::SysErrorMessage(platform::os::GetLastOSError());
    const String name = platform::os::ExpandFileName(AFileName);
    if (create)
      throw platform::rtl::EFCreateError(
          Format(u"Cannot create file stream %s: %s.", {name, reason}));
    throw platform::rtl::EFOpenError(Format(u"Cannot open file stream %s: %s.", {name, reason}));
  }
  const int32_t kb = std::clamp(BufferSizeKB, 1, kMaxBufferSizeKB);
  FBuffer.resize(static_cast<size_t>(kb) * 1024);
}

// Alternates between copying from the buffer and refilling it. With a 1 KB buffer and a long file,
// a first read of 1500 bytes copies 1024, refills, copies 476 and leaves FBufferPosition at 476.
int32_t TmkBufferedFileStream::Read(void* buffer, int32_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t delivered = 0;
  while (delivered < count) {
    if (FBufferPosition >= FBufferEnd) {
      const int64_t n = FFileHandle.Read(FBuffer.data(), static_cast<int64_t>(FBuffer.size()));
      // End of file and a failed read both end the loop, and the bytes copied so far are still
      // returned.
      if (n <= 0) break;
      FBufferPosition = 0;
      FBufferEnd = static_cast<int32_t>(n);
    }
    const int32_t take = std::min(count - delivered, FBufferEnd - FBufferPosition);
    std::memcpy(out + delivered, FBuffer.data() + FBufferPosition, static_cast<size_t>(take));
    FBufferPosition += take;
    delivered += take;
  }
  FPosition += delivered;
  return delivered;
}

int32_t TmkBufferedFileStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  // After a refill the file stands at the end of the buffered data: with 10 of 1024 bytes consumed
  // it is at 1024 while FPosition is 10. Once the buffer is used up the two agree and no seek is
  // needed.
  if (FBufferPosition < FBufferEnd) {
    // Buffered bytes put the file ahead of the logical position; write where
    // the caller believes the stream stands.
    DiscardBuffer();
    if (FFileHandle.Seek(FPosition, 0) != FPosition) return 0;
  }
  DiscardBuffer();
  const int64_t n = FFileHandle.Write(buffer, count);
  if (n <= 0) return 0;
  // Advances by what was really written, which may be less than count.
  FPosition += n;
  return static_cast<int32_t>(n);
}

int64_t TmkBufferedFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Asking for the position is answered from FPosition and keeps the buffered bytes.
  if (origin == TSeekOrigin::soCurrent && offset == 0) return FPosition;
  int64_t result = -1;
  if (origin == TSeekOrigin::soCurrent) {
    int64_t target = 0;
    // A relative move is turned into an absolute one, since the file itself may be ahead. From
    // logical position 10 with the file at 1024, an offset of 5 must lead to 15 and not to 1029.
    // On overflow result stays -1 and the failure branch below takes over.
    if (!__builtin_add_overflow(FPosition, offset, &target)) result = FFileHandle.Seek(target, 0);
  } else {
    result = FFileHandle.Seek(offset, origin == TSeekOrigin::soBeginning ? 0 : 2);
  }
  // The file has moved (or may have): buffered bytes no longer follow its
  // position, even when the logical position comes out the same.
  DiscardBuffer();
  if (result < 0) {
    // Going back to the start makes the file and FPosition agree again after a failure; the caller
    // still receives the negative result.
    FFileHandle.Seek(0, 0);
    FPosition = 0;
    return result;
  }
  FPosition = result;
  return result;
}

}  // namespace engine
