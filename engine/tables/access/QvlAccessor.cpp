// The record accessor: construction, access paths, ranges, filters,
// bookmarks, sequence numbers, positioning and the relation's notifications.
#include "engine/tables/access/QvlAccessor.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "engine/storage/base/QvlPoison.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/tables/access/QvlAccessorLocks.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace {

// The first four bytes of a key buffer hold a record number, be it the current key, a range bound
// or an index entry. LowerSet, RunServes and the index steps rely on this to judge a key by its
// head, without knowing its levels.
int32_t ReadRecNo(const uint8_t* Key) { return TmkMemory::ReadInt32(Key, 0); }

// Keys A and B equal on every level of Order, as its comparison finds.
bool SameInt32Levels(const TQvlInt32KeyOrder& Order, const uint8_t* A, const uint8_t* B) {
  return CompareInt32Levels(Order, A, B) == 0;
}
// Overwrites the number and leaves the levels behind it alone. The notifications write 0 here: the
// key then belongs to no record, while its levels can still serve as a place to search from.
void WriteRecNo(uint8_t* Key, int32_t RecNo) { TmkMemory::WriteInt32(Key, 0, RecNo); }

// Equal bytes of two keys; keys of 8 to 16 bytes (a record number and an
// integer) are compared as two words without a call, as every step does.
bool SameKeyBytes(const uint8_t* A, const uint8_t* B, size_t Size) {
  // The two words may overlap, which does no harm to a test for equality. With 12 bytes the head
  // covers bytes 0 to 7 and the tail bytes 4 to 11; with 8 bytes both are the same word. Below 8
  // the tail would start before the key, above 16 a gap would stay untested.
  if (Size < 8 || Size > 16) return std::memcmp(A, B, Size) == 0;
  uint64_t headA = 0, headB = 0, tailA = 0, tailB = 0;
  std::memcpy(&headA, A, 8);
  std::memcpy(&headB, B, 8);
  std::memcpy(&tailA, A + Size - 8, 8);
  std::memcpy(&tailB, B + Size - 8, 8);
  return headA == headB && tailA == tailB;
}

// A key the index moves while the accessor's own stays untouched: a
// notification during the move may reallocate the accessor's buffers.
class TWorkKey {
 public:
  explicit TWorkKey(const std::vector<uint8_t>& Key) : FSize(Key.size()) {
    // A key of 128 bytes still fits inline, one of 129 goes to the heap. data() repeats this same
    // test to pick the storage, so the two conditions must change together.
    if (FSize > sizeof(FInline)) FHeap.resize(FSize);
    std::memcpy(data(), Key.data(), FSize);
  }
  uint8_t* data() { return FSize > sizeof(FInline) ? FHeap.data() : FInline; }
  // Copies the key into Key when the sizes still agree.
  bool CopyTo(std::vector<uint8_t>& Key) {
    // The sizes differ when a notification switched the accessor to a path with another key length
    // during the move. Key is then left untouched, and the callers report no record instead of
    // writing past the new buffer.
    if (Key.size() != FSize) return false;
    std::memcpy(Key.data(), data(), FSize);
    return true;
  }

 private:
  size_t FSize;
  uint8_t FInline[128];
  std::vector<uint8_t> FHeap;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

namespace {

// The buffers a closed accessor leaves to the next accessor made on its
// thread: statements make and close several accessors each, and a fresh
// set of buffers costs more in the heap than the accessor's other work.
struct TAccessorBuffers {
  std::vector<uint8_t> CurrentRec;
  std::vector<uint8_t> WorkRec;
  std::vector<uint8_t> CurrentIndexInfo;
  std::vector<uint8_t> RangeLower;
  std::vector<uint8_t> RangeUpper;
  std::vector<TQvlDataValue> Fields;
  std::unique_ptr<TQvlBookmarkList> Bookmarks;
  std::unique_ptr<std::array<TQvlLongIndexInfo, 2>> BestAccessBounds;
  std::unique_ptr<TQvlLongIndexInfo> KeyScratch;

  // Calls Mark(begin, bytes) for the memory of every buffer, only under the
  // address sanitizer: shelved buffers are poisoned, so that a pointer kept
  // into a closed accessor's record, keys or bookmarks is reported.
  template <typename TMark>
  void ForEachRegion(TMark&& Mark) const {
    if constexpr (kQvlAddressSanitizer) {
      for (const std::vector<uint8_t>* buffer : {&CurrentRec, &WorkRec, &CurrentIndexInfo, &RangeLower, &RangeUpper})
        Mark(buffer->data(), buffer->capacity());
      // Measured by capacity, not size: Give clears the values before it marks the memory, so the
      // size would be 0 by then while the storage is still kept.
      Mark(Fields.data(), Fields.capacity() * sizeof(TQvlDataValue));
      if (Bookmarks != nullptr) Mark(Bookmarks.get(), sizeof(TQvlBookmarkList));
      if (BestAccessBounds != nullptr) Mark(BestAccessBounds.get(), sizeof(*BestAccessBounds));
      if (KeyScratch != nullptr) Mark(KeyScratch.get(), sizeof(TQvlLongIndexInfo));
    }
  }
};

// A stack of at most 12 buffer sets, of which FSets[0] to FSets[FCount - 1] are filled. The set
// given last is taken first. Each thread has its own shelf, so no lock is needed.
class TAccessorShelf {
 public:
  TAccessorShelf() = default;
  TAccessorShelf(const TAccessorShelf&) = delete;
  TAccessorShelf& operator=(const TAccessorShelf&) = delete;
  ~TAccessorShelf();

  // Takes the top set, or answers false and leaves Buffers as they were. The memory is unpoisoned
  // before it is handed over, because the accessor that receives it writes to it at once.
  bool Take(TAccessorBuffers& Buffers) {
    if (FCount == 0) return false;
    FSets[--FCount].ForEachRegion(UnpoisonMemory);
    Buffers = std::move(FSets[FCount]);
    return true;
  }
  void Give(TAccessorBuffers&& Buffers) {
    // On a full shelf nothing is moved out of Buffers. The caller's temporary still owns the
    // memory and frees it when it goes out of scope.
    if (FCount == FSets.size()) return;
    // Buffers a large walk grew go back to the heap.
    for (std::vector<uint8_t>* buffer : {&Buffers.CurrentRec, &Buffers.WorkRec, &Buffers.CurrentIndexInfo,
                                         &Buffers.RangeLower, &Buffers.RangeUpper}) {
      if (buffer->capacity() > kLargestKept) *buffer = std::vector<uint8_t>();
    }
    // clear() ends the values but keeps the capacity, which is what the shelf wants to save. It
    // has to come before the poisoning below, as it may still touch the elements.
    Buffers.Fields.clear();
    if (Buffers.Fields.capacity() * sizeof(TQvlDataValue) > kLargestKept) Buffers.Fields = std::vector<TQvlDataValue>();
    // The list is dropped when it grew beyond the limit. Otherwise it is emptied, so that the next
    // accessor does not start with the bookmarks of the closed one.
    if (Buffers.Bookmarks != nullptr && Buffers.Bookmarks->Capacity() > kLargestBookmarkList) Buffers.Bookmarks.reset();
    if (Buffers.Bookmarks != nullptr) Buffers.Bookmarks->Clear();
    // Done after the last access to the buffers' contents. The move into the shelf that follows
    // passes on pointers and leaves the marked memory alone.
    Buffers.ForEachRegion(PoisonMemory);
    FSets[FCount++] = std::move(Buffers);
  }

 private:
  // The limit holds for each buffer on its own: one of exactly 65536 bytes is kept, a larger one
  // is freed, and the rest of its set is shelved all the same.
  static constexpr size_t kLargestKept = 64 * 1024;
  static constexpr int32_t kLargestBookmarkList = 4 * TQvlBookmarkList::kInitialCapacity;
  std::array<TAccessorBuffers, 12> FSets;
  size_t FCount = 0;
};

thread_local TAccessorShelf tShelf;
// Set once the thread's shelf is gone: accessors closed later in the
// thread's (or the program's) end give their buffers back to the heap.
thread_local bool tShelfGone = false;

// The flag goes up first, so that TakeShelvedBuffers and ShelveBuffers stay away from here on. The
// body must unpoison the filled sets before the members are destroyed after it, since that
// destruction reaches into the buffers and frees them.
TAccessorShelf::~TAccessorShelf() {
  tShelfGone = true;
  // The buffers go back to the heap.
  for (size_t i = 0; i < FCount; ++i) FSets[i].ForEachRegion(UnpoisonMemory);
}

}  // namespace

// The order matters. The record buffers get their size before BindFields takes addresses inside
// them, and the accessor registers with the relation last, so that a notification meets one whose
// buffers and keys are ready.
TQvlAccessor::TQvlAccessor(TQvlRelation* Relation, const String& Tag) : FRelation(Relation), FTag(Tag) {
  TakeShelvedBuffers();
  const auto size = static_cast<size_t>(std::max<int32_t>(FRelation->RecordSize(), 0));
  // Shelved buffers still hold the bytes of their former accessor, so both are filled with zeros
  // over their whole length. The assignment may also move the storage, which is why the raw
  // pointers are taken after it.
  FCurrentRecStore.assign(size, 0);
  FWorkRecStore.assign(size, 0);
  FCurrentRecBuf = FCurrentRecStore.data();
  FWorkRecBuf = FWorkRecStore.data();
  BindFields();
  ReallocKeyBuffers();
  FRelation->AddAccessor(this);
}

// A clone shares the relation and the unidirectional flag and nothing more. It starts without a
// tag, before the first record, and without the path, range, filter or bookmarks of its model;
// TakeOver is the way to carry a position or a path across.
std::unique_ptr<TQvlAccessor> TQvlAccessor::CreateClone(const TQvlAccessor& Accessor) {
  auto clone = std::make_unique<TQvlAccessor>(Accessor.FRelation, String());
  clone->FIsUnidirectional = Accessor.FIsUnidirectional;
  return clone;
}

// The relation must forget the accessor before the buffers are moved away. A notification arriving
// in between would work on empty key buffers and a null bookmark list.
TQvlAccessor::~TQvlAccessor() {
  FRelation->RemoveAccessor(this);
  ShelveBuffers();
}

// Tells whether the accessor has nothing set that Renew would leave in place: path, range, filter,
// bookmarks, full text result, edit, pending or lent data and callbacks. The position and the
// caches are not tested, because Renew resets those.
bool TQvlAccessor::IsPlain() const {
  return !FIsUnidirectional && FCurrentAccessType == TQvlAccessType::tatRecordNo && FCurrentIndexNo == kNoIndex &&
         !FReverse && FFilter == nullptr && FFullTextResult == nullptr && !LowerSet() && !UpperSet() &&
         (FBookmarks == nullptr || FBookmarks->Count() == 0) && FCurrentEditState == TQvlEditState::esBrowse &&
         FPendingBlobs.empty() && FBlobTransferFieldNo == 0 && FLentBuffers == 0 && !FOnRecordDeleted &&
         !FOnRelationChanged && !FOnRelationEmptied;
}

void TQvlAccessor::Renew() {
  FCurrentRecordNo = -1;
  FCurrentSequenceNo = -1;
  FCurrentRecBufUpdated = false;
  // Has to be -1, not 0: a work record number of 0 stands for a record being appended, and RawNext
  // would step onto it past the end of the path.
  FWorkRecordNo = -1;
  FWorkRecordId = -1;
  FSavedRecordNo = -1;
  FRecordDeleted = false;
  FKeyReads = false;
  FKeyReadsAllowed = true;
  FMayLackRow = false;
  FKeyFilter = TKeyFilter();
  // With these values RunServes fails, so the next index step fills the run anew. The memory of
  // its entries is kept for that.
  FRun.IndexNo = kNoIndex;
  FRun.Stamp = 0;
  FRun.HasUpper = false;
  FRun.Count = 0;
  FRun.Next = 0;
  FRun.Ended = false;
  FKeyOffsetsIndexNo = kNoIndex;
  FKeyOffsets.clear();
  // Filled in place without a change of size. FCurrentRecBuf, FWorkRecBuf and the addresses that
  // BindFields handed out therefore stay valid.
  std::fill(FCurrentRecStore.begin(), FCurrentRecStore.end(), uint8_t{0});
  std::fill(FWorkRecStore.begin(), FWorkRecStore.end(), uint8_t{0});
  std::fill(FCurrentIndexInfo.begin(), FCurrentIndexInfo.end(), uint8_t{0});
  FSortInfoWorkBuffers.clear();
}

// Adopts a shelved set when there is one. The buffers arrive with whatever size they last had, and
// the constructor sizes them afterwards. In either case the accessor ends up with a bookmark list,
// which the other methods use without testing for null.
void TQvlAccessor::TakeShelvedBuffers() {
  TAccessorBuffers buffers;
  // The flag is tested before the shelf is named: at the end of a thread the shelf may already be
  // destroyed, and touching it then would be undefined.
  if (!tShelfGone && tShelf.Take(buffers)) {
    FCurrentRecStore = std::move(buffers.CurrentRec);
    FWorkRecStore = std::move(buffers.WorkRec);
    FCurrentIndexInfo = std::move(buffers.CurrentIndexInfo);
    FRangeLowerBound = std::move(buffers.RangeLower);
    FRangeUpperBound = std::move(buffers.RangeUpper);
    FFields = std::move(buffers.Fields);
    FBookmarks = std::move(buffers.Bookmarks);
    FBestAccessBounds = std::move(buffers.BestAccessBounds);
    FKeyScratch = std::move(buffers.KeyScratch);
  }
  if (FBookmarks == nullptr) FBookmarks = std::make_unique<TQvlBookmarkList>();
}

void TQvlAccessor::ShelveBuffers() noexcept {
  if (tShelfGone) return;
  // The record buffers may still be lent out.
  if (FLentBuffers != 0) return;
  // The values fill TAccessorBuffers by position. Five of them are byte vectors, so two in the
  // wrong order would still compile, and the list must follow the order of the members exactly.
  tShelf.Give({std::move(FCurrentRecStore), std::move(FWorkRecStore), std::move(FCurrentIndexInfo),
               std::move(FRangeLowerBound), std::move(FRangeUpperBound), std::move(FFields),
               std::move(FBookmarks), std::move(FBestAccessBounds), std::move(FKeyScratch)});
}

// Columns count from 1 and FFields from 0, so column 3 lands in FFields[2]. The vector is rebuilt
// when the number of columns differs; a shelved vector was cleared and is therefore resized here.
void TQvlAccessor::BindFields() {
  const int32_t count = FRelation->ColumnCount();
  if (static_cast<int32_t>(FFields.size()) != count) {
    FFields.clear();
    FFields.resize(static_cast<size_t>(count));
  }
  for (int32_t i = 1; i <= count; ++i) {
    const TQvlColumnDef& def = FRelation->GetColumnDef(i);
    const int16_t type = def.ColumnType();
    // Columns of these types get no address in the record buffer. Their entry in FFields stays as
    // it was constructed.
    if (type == kQvlTypeMemo || type == kQvlTypeBlob || type == kQvlTypeRelation || type == kQvlTypeWideMemo) continue;
    // The address lies inside FCurrentRecBuf, so the record buffer must have its final size and
    // place before this runs.
    def.DataType->SetReference(FFields[static_cast<size_t>(i - 1)], FCurrentRecBuf + def.Position);
  }
}

// ---------------------------------------------------------------------------
// Key buffers

int32_t TQvlAccessor::IndexInfoSize() const {
  // Answers the bytes a key of the current path needs: 4 on the bookmark path, where the key is
  // just a record number, and the size of the sort definition or index entry elsewhere. -1 means
  // no path or an index that is not open. FillRun and WalkPath compare the answer with the real
  // buffer before they copy entries.
  switch (FCurrentAccessType) {
    case TQvlAccessType::tatRecordNo:
      return FRelation->GetNativeSortDef().Size();
    case TQvlAccessType::tatBookmarks:
      return 4;
    case TQvlAccessType::tatIndex: {
      if (!FRelation->CheckIndexOpen(FCurrentIndexNo, false)) return -1;
      return FRelation->GetIndexFile(FCurrentIndexNo)->IndSize();
    }
    case TQvlAccessType::tatNone:
      break;
  }
  return -1;
}

// Null on the bookmark path, without a path, and when the index is not open, so callers have to
// test the result. The definition stays the property of the relation or its index file.
const TQvlSortDef* TQvlAccessor::CurrentSortDef() const {
  if (FCurrentAccessType == TQvlAccessType::tatRecordNo) return &FRelation->GetNativeSortDef();
  if (FCurrentAccessType == TQvlAccessType::tatIndex && FRelation->CheckIndexOpen(FCurrentIndexNo, false)) {
    return FRelation->GetIndexFile(FCurrentIndexNo)->IndexDef();
  }
  return nullptr;
}

// Sizes the current key and both bounds for the path just set and fills them with zeros, which
// also drops the range and the current key. Whoever changes the path must therefore set a range
// afterwards, as SetBestAccess, Pop and TakeOver do.
void TQvlAccessor::ReallocKeyBuffers() {
  // Every key holds at least its record number.
  FKeySize = std::max<int32_t>(IndexInfoSize(), 4);
  const auto size = static_cast<size_t>(FKeySize);
  // A new accessor starts without an access and gets one soon after: room
  // for a common key from the start spares growing all three again.
  constexpr size_t kCommonKeyBytes = 64;
  for (std::vector<uint8_t>* buffer : {&FCurrentIndexInfo, &FRangeLowerBound, &FRangeUpperBound}) {
    buffer->reserve(std::max(size, kCommonKeyBytes));
    buffer->assign(size, 0);
  }
  FSortInfoWorkBuffers.clear();
}

// Hands out scratch keys by number, made on first use and kept with their contents between calls.
// A pointer from here lasts until the key buffers are reallocated, which clears the whole set; a
// negative number gives null.
uint8_t* TQvlAccessor::GetIndexWorkInfo(int32_t Index) {
  if (Index < 0) return nullptr;
  if (static_cast<size_t>(Index) >= FSortInfoWorkBuffers.size()) FSortInfoWorkBuffers.resize(static_cast<size_t>(Index) + 1);
  std::vector<uint8_t>& buffer = FSortInfoWorkBuffers[static_cast<size_t>(Index)];
  if (buffer.size() != static_cast<size_t>(FKeySize)) buffer.assign(static_cast<size_t>(FKeySize), 0);
  return buffer.data();
}

bool TQvlAccessor::NativeSortHasLevels() const { return FRelation->GetNativeSortDef().LevelCount > 0; }

// Computes the key of the current path from the bytes of a record. It stores FCurrentRecordNo in
// the key, so the number must be set first. On the bookmark path, and in native order without
// levels, there is nothing to compute.
void TQvlAccessor::RecalcCurrentKey(const uint8_t* RecBuffer) {
  if (FCurrentAccessType == TQvlAccessType::tatIndex) {
    if (!FRelation->CheckIndexOpen(FCurrentIndexNo, false)) return;
    const TQvlSortDef& def = *FRelation->GetIndexFile(FCurrentIndexNo)->IndexDef();
    // A definition longer than the key buffer would be written past its end, so the key is left as
    // it is. This can only happen when the buffers were sized for something else.
    if (def.Size() > FKeySize) return;
    FRelation->CalcIndexInfo(RecBuffer, def, FCurrentRecordNo, FCurrentIndexInfo.data());
  } else if (FCurrentAccessType == TQvlAccessType::tatRecordNo && NativeSortHasLevels()) {
    const TQvlSortDef& def = FRelation->GetNativeSortDef();
    if (def.Size() > FKeySize) return;
    FRelation->CalcIndexInfo(RecBuffer, def, FCurrentRecordNo, FCurrentIndexInfo.data());
  }
}

// A bound counts as set when its record number is above 0, so filling it with zeros removes it. On
// an index path, too, a bound needs a positive number beside its levels, or it is ignored.
bool TQvlAccessor::LowerSet() const { return ReadRecNo(FRangeLowerBound.data()) > 0; }
bool TQvlAccessor::UpperSet() const { return ReadRecNo(FRangeUpperBound.data()) > 0; }

// Without a bound each key lies inside, and the relation is not asked. Otherwise a result other
// than 0 means that the key is outside on one side or the other, and does not tell which.
bool TQvlAccessor::KeyOutOfRange(const uint8_t* Key) {
  if (!LowerSet() && !UpperSet()) return false;
  return FRelation->TestFilterRange(FCurrentIndexNo, LowerPtr(), UpperPtr(), Key, 0) != 0;
}

// ---------------------------------------------------------------------------
// State

void TQvlAccessor::Push() {
  // Pop takes these values back in the opposite order, and the two lists must stay mirrored. Three
  // keys and 11 more bytes go on the stack, so a key size of 4 makes 23 bytes. Filter, direction,
  // edit state and record bytes are not saved.
  TQvlStack& stack = Services().Stack();
  stack.Push(FRangeUpperBound.data(), FKeySize);
  stack.Push(FRangeLowerBound.data(), FKeySize);
  stack.Push(FCurrentIndexInfo.data(), FKeySize);
  const auto indexNo = static_cast<uint8_t>(FCurrentIndexNo);
  const auto accessType = static_cast<uint8_t>(FCurrentAccessType);
  const uint8_t updated = FCurrentRecBufUpdated ? 1 : 0;
  stack.Push(&indexNo, 1);
  stack.Push(&accessType, 1);
  stack.Push(&updated, 1);
  stack.Push(&FCurrentSequenceNo, 4);
  stack.Push(&FCurrentRecordNo, 4);
}

void TQvlAccessor::Pop() {
  TQvlStack& stack = Services().Stack();
  uint8_t indexNo = 0;
  uint8_t accessType = 0;
  uint8_t updated = 0;
  stack.Pop(&FCurrentRecordNo, 4);
  stack.Pop(&FCurrentSequenceNo, 4);
  stack.Pop(&updated, 1);
  stack.Pop(&accessType, 1);
  stack.Pop(&indexNo, 1);
  FCurrentIndexNo = static_cast<TQvlIndexNo>(indexNo);
  FCurrentAccessType = static_cast<TQvlAccessType>(std::min<uint8_t>(accessType, 3));
  // The keys can be popped only after the path is back: the path decides FKeySize, and with it how
  // many bytes each pop takes. Were the old size still in force, the rest of the stack would be
  // read at the wrong places.
  ReallocKeyBuffers();
  stack.Pop(FCurrentIndexInfo.data(), FKeySize);
  stack.Pop(FRangeLowerBound.data(), FKeySize);
  stack.Pop(FRangeUpperBound.data(), FKeySize);
  // The saved flag had to be popped to keep the stack in step, but it is not used. Between Push
  // and Pop the accessor may have read other records into the buffer, so the record has to be
  // loaded again.
  FCurrentRecBufUpdated = false;
}

// The change of path comes first and already clears the range, because it reallocates the key
// buffers. What does not hang on the path is then removed piece by piece.
void TQvlAccessor::Reset() {
  SetAccess(kNativeSortNo, false);
  ToBoT();
  FFilter.reset();
  FBookmarks->Clear();
  FFullTextResult.reset();
}

// tomIgnore takes over the position and the current record. The other modes add the work record,
// edit state, path and range: tomCopy copies the bookmarks, while the remaining mode moves them
// out of the source. The filter stays behind in all of them.
void TQvlAccessor::TakeOver(TQvlAccessor& Accessor, TQvlTakeOverMode Mode) {
  if (&Accessor == this) return;
  // The source loads its record first when its buffer is stale, since the bytes are copied below
  // together with the flag that describes them. When its current record is the work record,
  // nothing is loaded.
  if (!Accessor.FCurrentRecBufUpdated && !Accessor.CurrentIsWork()) Accessor.UpdateRecBuf();
  const size_t size = std::min(FCurrentRecStore.size(), Accessor.FCurrentRecStore.size());
  FCurrentRecordNo = Accessor.FCurrentRecordNo;
  FCurrentSequenceNo = Accessor.FCurrentSequenceNo;
  FCurrentRecBufUpdated = Accessor.FCurrentRecBufUpdated;
  std::memcpy(FCurrentRecBuf, Accessor.FCurrentRecBuf, size);
  FPendingBlobs = Accessor.FPendingBlobs;
  if (Mode == TQvlTakeOverMode::tomIgnore) return;
  FWorkRecordNo = Accessor.FWorkRecordNo;
  std::memcpy(FWorkRecBuf, Accessor.FWorkRecBuf, size);
  FCurrentEditState = Accessor.FCurrentEditState;
  FIsUnidirectional = Accessor.FIsUnidirectional;
  FCurrentAccessType = Accessor.FCurrentAccessType;
  FCurrentIndexNo = Accessor.FCurrentIndexNo;
  FReverse = Accessor.FReverse;
  // Needs the path and index number taken over just above, as the key size follows from them. It
  // also clears the three buffers that the copies below then fill.
  ReallocKeyBuffers();
  const auto keySize = static_cast<size_t>(std::min(FKeySize, Accessor.FKeySize));
  std::memcpy(FCurrentIndexInfo.data(), Accessor.FCurrentIndexInfo.data(), keySize);
  std::memcpy(FRangeLowerBound.data(), Accessor.FRangeLowerBound.data(), keySize);
  std::memcpy(FRangeUpperBound.data(), Accessor.FRangeUpperBound.data(), keySize);
  if (Mode == TQvlTakeOverMode::tomCopy) {
    FBookmarks->CopyFrom(*Accessor.FBookmarks);
  } else {
    FBookmarks = std::move(Accessor.FBookmarks);
    // The source goes on living and uses its list without a test for null, so it gets a new, empty
    // one in exchange.
    Accessor.FBookmarks = std::make_unique<TQvlBookmarkList>(kQvlAccessorBookmarkCapacity);
  }
}

void TQvlAccessor::AddFullTextResult(std::unique_ptr<TQvlFulltextResult> FullTextResult) {
  FFullTextResult = std::move(FullTextResult);
}

void TQvlAccessor::ClearFullTextResults() { FFullTextResult.reset(); }

// ---------------------------------------------------------------------------
// Access path

void TQvlAccessor::SetAccess(TQvlSortNo AccessId, bool Reverse) {
  if (AccessId != kNativeSortNo && AccessId != kBookmarkSortNo) {
    const auto indexNo = static_cast<TQvlIndexNo>(AccessId);
    if (AccessId < 0 || AccessId > kMaxIndexNo || !FRelation->CheckIndexOpen(indexNo, true)) {
      // The file is asked for its name only when the number lies within the valid range.
      // Otherwise, or without a file, the message names the number, as in Index#7. The throw comes
      // before the path changes, so the accessor keeps its old one.
      const TQvlIndexFile* file = AccessId >= 0 && AccessId <= kMaxIndexNo ? FRelation->GetIndexFile(indexNo) : nullptr;
      const String name =
          file != nullptr ? file->Name() : platform::rtl::Format(u"Index#%d", {static_cast<int32_t>(AccessId)});
      throw EQvlEngine(kMsgIndexCorrupt, {name});
    }
  }
  FReverse = Reverse;
  // Both settings belong to the index in use so far. Column offsets found for it would point at
  // the wrong bytes in entries of the new one.
  FKeyReads = false;
  FKeyOffsetsIndexNo = kNoIndex;
  if (AccessId == kNativeSortNo) {
    FCurrentAccessType = TQvlAccessType::tatRecordNo;
    FCurrentIndexNo = kNoIndex;
    ReallocKeyBuffers();
    // The record stays current across the change, but its place in the new order is unknown. -1
    // makes SequenceNo compute it when it is next asked for.
    FCurrentSequenceNo = -1;
    return;
  }
  if (AccessId == kBookmarkSortNo) {
    FCurrentAccessType = TQvlAccessType::tatBookmarks;
    FCurrentIndexNo = kNoIndex;
    ReallocKeyBuffers();
    FCurrentSequenceNo = -1;
    // A current record outside the bookmark list has no place on this path. The accessor then
    // moves to the first bookmark that passes the filter, or before the first record when there is
    // none.
    if (FCurrentRecordNo > 0 && FBookmarks->FindSequence(FCurrentRecordNo) < 0 && First() < 0) ToBoT();
    return;
  }
  FCurrentAccessType = TQvlAccessType::tatIndex;
  FCurrentIndexNo = static_cast<TQvlIndexNo>(AccessId);
  ReallocKeyBuffers();
  FCurrentSequenceNo = -1;
  // The new key buffer holds zeros, while an index step starts from the entry of the current
  // record. The key is computed from the loaded record when the buffer is valid; otherwise the
  // record is read first.
  if (FCurrentRecordNo > 0) {
    if (FCurrentRecBufUpdated) {
      RecalcCurrentKey(FCurrentRecBuf);
    } else {
      UpdateRecBuf();
    }
  }
}

// Maps an access type and index number onto one sort number. For example, tatBookmarks with -1
// ends in native order, because the first test already accepts the -1; tatIndex with -2 gives the
// bookmark path; tatNone with 3 opens index 3.
void TQvlAccessor::SetAccess(TQvlAccessType AccessType, TQvlIndexNo IndexNo, bool Reverse) {
  // The index number is tested before the access type.
  if (AccessType == TQvlAccessType::tatRecordNo || IndexNo == -1) {
    SetAccess(kNativeSortNo, Reverse);
  } else if (AccessType == TQvlAccessType::tatBookmarks || IndexNo == -2) {
    SetAccess(kBookmarkSortNo, Reverse);
  } else {
    SetAccess(static_cast<TQvlSortNo>(IndexNo), Reverse);
  }
}

void TQvlAccessor::SetBestAccess(TQvlCondition& Condition) {
  // Taken out for the call, so that a nested call on this accessor gets
  // entries of its own. A condition that answers an index writes both whole.
  std::unique_ptr<std::array<TQvlLongIndexInfo, 2>> bounds = std::move(FBestAccessBounds);
  if (!bounds) bounds = std::make_unique<std::array<TQvlLongIndexInfo, 2>>();
  TQvlLongIndexInfo& lower = (*bounds)[0];
  TQvlLongIndexInfo& upper = (*bounds)[1];
  const TQvlIndexNo indexNo = Condition.FindBestIndexAndBounds(RltnIdx(), &lower, &upper);
  if (indexNo >= 0) {
    // The path has to be set before the range, as SetAccess clears both bounds. When the condition
    // names no index, the answer is negative and path and range stay as they are.
    SetAccess(static_cast<TQvlSortNo>(indexNo), false);
    SetRange(indexNo, lower.Item.data(), upper.Item.data());
  }
  // Put back for the next call. If the condition or SetAccess throws, the entries are freed with
  // the local pointer, and the next call makes new ones.
  FBestAccessBounds = std::move(bounds);
}

// Each pointer must lead to at least FKeySize bytes laid out for the current path; the index
// number is not looked at. Null opens that side. The position does not change, even when the
// current record falls outside the new range.
void TQvlAccessor::SetRange(TQvlIndexNo /*IndexNo*/, const uint8_t* LowerBound, const uint8_t* UpperBound) {
  const auto size = static_cast<size_t>(FKeySize);
  if (LowerBound != nullptr) {
    std::memcpy(FRangeLowerBound.data(), LowerBound, size);
  } else {
    std::fill(FRangeLowerBound.begin(), FRangeLowerBound.end(), 0);
  }
  if (UpperBound != nullptr) {
    std::memcpy(FRangeUpperBound.data(), UpperBound, size);
  } else {
    std::fill(FRangeUpperBound.begin(), FRangeUpperBound.end(), 0);
  }
}

int16_t TQvlAccessor::SetRange(TQvlIndexNo IndexNo, const String& LowerBound, const String& UpperBound,
                               char16_t Separator) {
  // The old range is gone even when the new one cannot be built. An empty string leaves its side
  // open, so two empty strings simply clear the range and answer 0.
  ClearRange();
  // The key of IndexNo may be longer than the path's: build it in full size.
  auto scratch = std::make_unique<TQvlLongIndexInfo>();
  const auto size = static_cast<size_t>(FKeySize);
  try {
    if (!LowerBound.empty()) {
      const int16_t rc = FRelation->CalcRangeInfo(FCurrentAccessType, IndexNo, LowerBound, scratch->Item.data(),
                                                  Separator, true);
      if (rc != 0) return Services().SetLastError(kMsgInvalidNumber, {LowerBound});
      std::memcpy(FRangeLowerBound.data(), scratch->Item.data(), size);
    }
    if (!UpperBound.empty()) {
      // The scratch entry still holds the lower bound. Without the zeros, bytes that the upper
      // bound does not write would carry over from the lower one.
      scratch->Item.fill(0);
      const int16_t rc = FRelation->CalcRangeInfo(FCurrentAccessType, IndexNo, UpperBound, scratch->Item.data(),
                                                  Separator, false);
      if (rc != 0) return Services().SetLastError(kMsgInvalidNumber, {UpperBound});
      std::memcpy(FRangeUpperBound.data(), scratch->Item.data(), size);
    }
  } catch (const EQvlEngine& e) {
    ClearRange();
    return Services().SetLastError(e);
  }
  return 0;
}

void TQvlAccessor::ClearRange() {
  std::fill(FRangeLowerBound.begin(), FRangeLowerBound.end(), 0);
  std::fill(FRangeUpperBound.begin(), FRangeUpperBound.end(), 0);
}

// The pointers lead into the accessor's own buffers and become invalid when a change of path
// reallocates them. A side that is not set comes back as a pointer to zeros, not as null.
void TQvlAccessor::GetRange(const uint8_t*& LowerBound, const uint8_t*& UpperBound) const {
  LowerBound = FRangeLowerBound.data();
  UpperBound = FRangeUpperBound.data();
}

bool TQvlAccessor::HasRange() const { return LowerSet() || UpperSet(); }

// ---------------------------------------------------------------------------
// Filter and bookmarks

void TQvlAccessor::SetFilter(std::unique_ptr<TQvlCondition> Filter) {
  FFilter = std::move(Filter);
  // The tests kept for index entries are recognized by the address of their filter. A new filter
  // may be allocated where the old one stood, so the address alone would not show the change.
  FKeyFilter = TKeyFilter();
}

// Gives the former filter back to the caller, who can put it in again later. The current record is
// not tested against the new filter, which takes effect with the next movement or validity test.
std::unique_ptr<TQvlCondition> TQvlAccessor::ExchangeFilter(std::unique_ptr<TQvlCondition> Filter) {
  std::swap(FFilter, Filter);
  FKeyFilter = TKeyFilter();
  return Filter;
}

// Null is turned into an empty list, because the walking methods use FBookmarks without a test.
// ExchangeBookmarks keeps the same rule.
void TQvlAccessor::SetBookmarks(std::unique_ptr<TQvlBookmarkList> Bookmarks) {
  FBookmarks = Bookmarks ? std::move(Bookmarks) : std::make_unique<TQvlBookmarkList>(kQvlAccessorBookmarkCapacity);
  BookmarksChanged();
}

std::unique_ptr<TQvlBookmarkList> TQvlAccessor::ExchangeBookmarks(std::unique_ptr<TQvlBookmarkList> Bookmarks) {
  std::swap(FBookmarks, Bookmarks);
  if (!FBookmarks) FBookmarks = std::make_unique<TQvlBookmarkList>(kQvlAccessorBookmarkCapacity);
  BookmarksChanged();
  return Bookmarks;
}

// An empty order sorts by the list's own order; otherwise the relation sorts by the named order
// and its code is returned. Places are forgotten in either case, as even a failed sort may have
// moved entries.
int16_t TQvlAccessor::SortBookmarks(const String& SortOrder) {
  int16_t result = 0;
  if (!SortOrder.empty()) {
    result = FRelation->SortBookmarks(SortOrder, *FBookmarks);
  } else {
    FBookmarks->Sort();
  }
  BookmarksChanged();
  return result;
}

void TQvlAccessor::BookmarksChanged() {
  // Places depend on the list only on the bookmark path. The current record itself stays, even
  // when the new list does not hold it, and RawNext then starts again at the first bookmark.
  if (FCurrentAccessType == TQvlAccessType::tatBookmarks) FCurrentSequenceNo = -1;
}

// Appends to the list passed in, not to the accessor's own. The read lock covers the whole walk.
// The object that sets the path at exit is declared after the lock and so is destroyed before it,
// while the relation is still locked.
int16_t TQvlAccessor::AppendBookmarks(TQvlCondition& Condition, TQvlAccessor* ReferenceAccessor,
                                      TQvlBookmarkList& Bookmarks) {
  const TRelationReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  const TRecordNoPathAtExit restore(*this);
  SetBestAccess(Condition);
  int16_t rc = First();
  for (; rc == 0; rc = Next()) {
    if (Services().StatementCancelled()) return Services().SetLastError(kMsgOperationCanceled, platform::rtl::FormatArgs{});
    // The index and its bounds merely narrow the walk. The condition is still evaluated for each
    // record met, since the range may hold records that do not satisfy it.
    bool take = Condition.Evaluate();
    if (take && ReferenceAccessor != nullptr) {
      // The reference accessor judges the record without moving. Its key is passed as null because
      // this accessor's key belongs to another path; on an index path with a range it computes its
      // own key from the record.
      take = ReferenceAccessor->IsValidRecord(FCurrentRecordNo, RecordPtr(), nullptr);
    }
    if (take) Bookmarks.Append(FCurrentRecordNo);
  }
  // Running off the end of the path is the normal finish and becomes 0. Other codes are passed on,
  // and the bookmarks appended so far stay in the list.
  return rc == kQvlNoRecord ? int16_t{0} : rc;
}

void TQvlAccessor::RemoveBookmarks(TQvlCondition& Condition, TQvlBookmarkList& Bookmarks) {
  const TRelationReadLock lock(*FRelation);
  if (lock.Result() < 0) return;
  const TRecordNoPathAtExit restore(*this);
  SetBestAccess(Condition);
  for (int16_t rc = First(); rc == 0; rc = Next()) {
    if (Condition.Evaluate()) Bookmarks.Delete(FCurrentRecordNo);
  }
}

// Looks at the bookmarked records alone, so the work grows with the list and not with the
// relation. Native order is set first, because positioning on an index path would read each record
// for its key.
void TQvlAccessor::IntersectBookmarks(TQvlCondition& Condition, TQvlBookmarkList& Bookmarks) {
  const TRelationReadLock lock(*FRelation);
  if (lock.Result() < 0) return;
  const TRecordNoPathAtExit restore(*this);
  SetAccess(kNativeSortNo, false);
  // Backwards, so that deleting an entry never disturbs the walk.
  for (int32_t slot = Bookmarks.FindLast(); slot >= 0;) {
    const int32_t prior = Bookmarks.FindPrev(slot);
    // A bookmark whose record can no longer be reached is treated like one that fails the
    // condition, and both are deleted.
    const bool holds = GotoRecord(Bookmarks.GetItem(slot)) == 0 && Condition.Evaluate();
    if (!holds) Bookmarks.DeleteAt(slot);
    slot = prior;
  }
}

// ---------------------------------------------------------------------------
// Raw movements

int16_t TQvlAccessor::FilterTest() {
  // The answer is 1 for a record that passes, 0 for one that does not, and a negative code for an
  // error. Without a filter each record passes.
  if (!FFilter) return 1;
  // The -1 of KeyFilterTest is not an error. It says that the index entry cannot decide, and the
  // filter is then evaluated in full below.
  if (const int16_t onEntry = KeyFilterTest(); onEntry >= 0) return onEntry;
  try {
    return FFilter->Evaluate() ? 1 : 0;
  } catch (const EQvlEngine& e) {
    return Services().SetLastError(e);
  }
}

int16_t TQvlAccessor::KeyFilterTest() {
  // The entry may stand in for the record only when it carries the current record number. The work
  // record is excluded, since its edited values can differ from those stored in the index.
  if (FCurrentAccessType != TQvlAccessType::tatIndex || FCurrentRecordNo <= 0 || CurrentIsWork() ||
      TmkMemory::ReadInt32(FCurrentIndexInfo.data(), 0) != FCurrentRecordNo) {
    return -1;
  }
  // The analysis is made once for a filter and index and then serves each entry of the walk.
  // OnEntries is cleared before the analysis begins, so each early return leaves a remembered no,
  // and later records go straight to the full evaluation.
  if (FKeyFilter.Filter != FFilter.get() || FKeyFilter.IndexNo != FCurrentIndexNo) {
    FKeyFilter.Filter = FFilter.get();
    FKeyFilter.IndexNo = FCurrentIndexNo;
    FKeyFilter.OnEntries = false;
    try {
      if (!FFilter->FixedTests(this, RltnIdx(), FKeyFilter.Tests)) return -1;
      // Each column where the entries hold it, else the filter is evaluated.
      for (TQvlFixedTest& step : FKeyFilter.Tests.Steps) {
        const int32_t offset = KeyFieldOffset(step.FieldNo);
        if (offset < 0) return -1;
        // At counts from the start of the entry, while KeyFieldOffset counts from behind the
        // entry's head. Holds can thus be given the address of the whole key.
        step.At = kQvlIndexEntryRefSize + offset;
      }
      FKeyFilter.OnEntries = true;
    } catch (const EQvlEngine&) {
      return -1;
    }
  }
  if (!FKeyFilter.OnEntries) return -1;
  return FKeyFilter.Tests.Holds(FCurrentIndexInfo.data()) ? 1 : 0;
}

// A movement just marks the record buffer as stale. A filter that index entries can decide thus
// lets a walk pass over records without loading each one here.
void TQvlAccessor::Moved() { FCurrentRecBufUpdated = false; }

// Answers 0 with the new record current, kQvlNoRecord for an empty path, or an error code. The
// filter is not tested. An Order makes sense only on an index path with a lower bound, which
// NextInKeyRange ensures before it passes one.
int16_t TQvlAccessor::RawFirst(const TQvlInt32KeyOrder* Order) {
  FWalk.At = -1;
  if (FRelation->RecordCount() == 0) return kQvlNoRecord;
  int32_t recNo = 0;
  switch (FCurrentAccessType) {
    case TQvlAccessType::tatRecordNo: {
      // The lower bound is itself the first record number. With a lower bound of 5 and an upper
      // one of 9, the walk starts at 5 if the last record is 7; with a lower bound of 8 and a last
      // record of 7 the path is empty.
      if (LowerSet()) {
        recNo = ReadRecNo(FRangeLowerBound.data());
        if (recNo > FRelation->GetLastRecordNo()) return kQvlNoRecord;
      } else {
        recNo = FRelation->GetFirstRecordNo();
      }
      if (recNo <= 0) return kQvlNoRecord;
      if (UpperSet() && recNo > ReadRecNo(FRangeUpperBound.data())) return kQvlNoRecord;
      break;
    }
    case TQvlAccessType::tatBookmarks: {
      const int32_t slot = FBookmarks->FindFirst();
      if (slot < 0) return kQvlNoRecord;
      recNo = FBookmarks->GetItem(slot);
      break;
    }
    case TQvlAccessType::tatIndex: {
      const TQvlIndexNo indexNo = FCurrentIndexNo;
      TWorkKey key(FCurrentIndexInfo);
      int16_t rc = 0;
      if (LowerSet()) {
        std::memcpy(key.data(), FRangeLowerBound.data(), static_cast<size_t>(FKeySize));
        const TRelationReadLock lock(*FRelation);
        rc = lock.Result();
        if (rc >= 0) {
          if (!FRelation->CheckIndexOpen(indexNo, false)) {
            rc = IndexNotOpen(indexNo);
          } else {
            rc = Order != nullptr ? FRelation->SearchIndexInfoByOrder(indexNo, *Order, key.data())
                                  : FRelation->SearchIndexInfo(indexNo, key.data());
          }
        }
      } else {
        rc = FRelation->FindFirstIndexInfo(indexNo, key.data());
      }
      // The search may send notifications that move the accessor to another path. The entry found
      // then belongs to an index no longer in use and must not be stored.
      if (FCurrentAccessType != TQvlAccessType::tatIndex || FCurrentIndexNo != indexNo) return kQvlNoRecord;
      // The search gives the first entry at or after the lower bound, which may already lie beyond
      // the upper one. With an Order, both bounds have the same levels, so comparing levels with
      // the lower bound settles it.
      if (rc == 0 && (Order != nullptr ? !SameInt32Levels(*Order, key.data(), FRangeLowerBound.data())
                                       : KeyOutOfRange(key.data()))) {
        rc = kQvlNoRecord;
      }
      // Codes from -1 upwards that are not a hit mean that nothing was found: 1 becomes
      // kQvlNoRecord, while -5 would pass through as an error. A key whose size changed during the
      // search also ends as no record.
      if (rc != 0 || !key.CopyTo(FCurrentIndexInfo)) return rc < -1 ? rc : kQvlNoRecord;
      recNo = ReadRecNo(FCurrentIndexInfo.data());
      // An entry names a record from 1 on: 0 would read as an empty record.
      if (recNo < 1) return IndexNotOpen(indexNo);
      break;
    }
    case TQvlAccessType::tatNone:
      return kQvlNoRecord;
  }
  FCurrentRecordNo = recNo;
  Moved();
  return 0;
}

int16_t TQvlAccessor::RawLast() {
  FWalk.At = -1;
  if (FRelation->RecordCount() == 0) return kQvlNoRecord;
  int32_t recNo = 0;
  switch (FCurrentAccessType) {
    case TQvlAccessType::tatRecordNo: {
      const int32_t last = FRelation->GetLastRecordNo();
      // The upper bound may lie past the last record. With an upper bound of 100 and 60 records
      // the path ends at 60, and a lower bound of 70 would then leave it empty.
      recNo = UpperSet() ? std::min(ReadRecNo(FRangeUpperBound.data()), last) : last;
      if (recNo <= 0) return kQvlNoRecord;
      if (LowerSet() && recNo < ReadRecNo(FRangeLowerBound.data())) return kQvlNoRecord;
      break;
    }
    case TQvlAccessType::tatBookmarks: {
      const int32_t slot = FBookmarks->FindLast();
      if (slot < 0) return kQvlNoRecord;
      recNo = FBookmarks->GetItem(slot);
      break;
    }
    case TQvlAccessType::tatIndex: {
      const TQvlIndexNo indexNo = FCurrentIndexNo;
      TWorkKey key(FCurrentIndexInfo);
      int16_t rc = 0;
      if (UpperSet()) {
        const TRelationReadLock lock(*FRelation);
        rc = lock.Result();
        if (rc >= 0 && !FRelation->CheckIndexOpen(indexNo, false)) {
          rc = IndexNotOpen(indexNo);
        }
        if (rc >= 0) {
          TQvlIndexFile& file = *FRelation->GetIndexFile(indexNo);
          std::memcpy(key.data(), FRangeUpperBound.data(), static_cast<size_t>(FKeySize));
          rc = FRelation->SearchIndexInfo(indexNo, key.data());
          // Nothing at or after the bound: the last entry may still lie inside.
          if (rc == 1) rc = file.Letzter_Index(key.data());
          // The search lands at or after the bound, so one step back may be needed. With entries
          // 10, 20 and 30 and an upper bound of 25 it finds 30, which is outside, and steps back
          // to 20. If the lower bound were 21, then 20 is outside as well and the range is empty.
          if (rc == 0 && KeyOutOfRange(key.data())) {
            rc = file.Vorheriger_Index(key.data());
            if (rc == 0 && KeyOutOfRange(key.data())) rc = kQvlNoRecord;
          }
        }
      } else {
        rc = FRelation->FindLastIndexInfo(indexNo, key.data());
        // Without an upper bound the last entry of the index can still lie below the lower bound,
        // and the range is then empty.
        if (rc == 0 && KeyOutOfRange(key.data())) rc = kQvlNoRecord;
      }
      if (FCurrentAccessType != TQvlAccessType::tatIndex || FCurrentIndexNo != indexNo) return kQvlNoRecord;
      if (rc != 0 || !key.CopyTo(FCurrentIndexInfo)) return rc < -1 ? rc : kQvlNoRecord;
      recNo = ReadRecNo(FCurrentIndexInfo.data());
      // An entry names a record from 1 on: 0 would read as an empty record.
      if (recNo < 1) return IndexNotOpen(indexNo);
      break;
    }
    case TQvlAccessType::tatNone:
      return kQvlNoRecord;
  }
  FCurrentRecordNo = recNo;
  Moved();
  return 0;
}

int32_t TQvlAccessor::BookmarkSlot() const {
  // The sequence number finds the slot at once when the list has no holes
  // before it.
  if (FCurrentSequenceNo > 0 && !FReverse) {
    const int32_t slot = FCurrentSequenceNo - 1;
    // Sequence number 4 points at slot 3. If a slot before it is a hole, the fourth bookmark sits
    // further on and the record there does not match, so the list is searched. A negative result
    // means that the record is not bookmarked.
    if (slot < FBookmarks->Size() && FBookmarks->GetItem(slot) == FCurrentRecordNo) return slot;
  }
  return FBookmarks->Find(FCurrentRecordNo);
}

int16_t TQvlAccessor::RawNext(const TQvlInt32KeyOrder* Order) {
  if (FRelation->RecordCount() == 0) return kQvlNoRecord;
  // -1 stands before the first record, so the first step is RawFirst. 0 is the record being
  // appended, which comes after the stored ones and has none following it.
  if (FCurrentRecordNo == -1) return RawFirst();
  if (FCurrentRecordNo == 0) return kQvlNoRecord;
  int16_t result = kQvlNoRecord;
  switch (FCurrentAccessType) {
    case TQvlAccessType::tatRecordNo: {
      const int32_t recNo = FRelation->GetNextRecordNo(FCurrentRecordNo);
      if (recNo >= 1 && !(UpperSet() && recNo > ReadRecNo(FRangeUpperBound.data()))) {
        FCurrentRecordNo = recNo;
        result = 0;
      }
      break;
    }
    case TQvlAccessType::tatBookmarks: {
      const int32_t slot = BookmarkSlot();
      // A current record missing from the list gives no place to go on from, and the step then
      // starts at the first bookmark.
      const int32_t next = slot < 0 ? FBookmarks->FindFirst() : FBookmarks->FindNext(slot);
      if (next >= 0) {
        FCurrentRecordNo = FBookmarks->GetItem(next);
        result = 0;
      }
      break;
    }
    case TQvlAccessType::tatIndex: {
      // The key can lag behind the record number after a change to the record or a positioning by
      // number. The record is then read so that its key is right, since the tree is searched from
      // this entry.
      if (ReadRecNo(FCurrentIndexInfo.data()) != FCurrentRecordNo && UpdateRecBuf() < 0) return kQvlNoRecord;
      const int32_t from = FCurrentRecordNo;
      NoteIndexStepStart();
      if (Order == nullptr) {
        // 0 means that the run gave the next entry, 1 that the path has ended, and -1 that the run
        // cannot serve. In the last case alone the step goes on to the tree.
        const int16_t fromRun = NextFromRun();
        if (fromRun == 0) {
          FCurrentRecordNo = ReadRecNo(FCurrentIndexInfo.data());
          if (FCurrentRecordNo < 1) return EntryNamesNoRecord(from);
          if (const int16_t rc = CountIndexStep(from, true); rc < 0) return rc;
          result = 0;
        }
        if (fromRun >= 0) break;
      }
      const TQvlIndexNo indexNo = FCurrentIndexNo;
      TWorkKey key(FCurrentIndexInfo);
      // The upper bound is tested within the step's own tree operation.
      bool beyond = false;
      const int16_t rc =
          Order != nullptr  ? FRelation->FindNextIndexInfoByOrder(indexNo, *Order, key.data(), UpperPtr(), beyond)
          : UpperSet()      ? FRelation->FindNextIndexInfoUpTo(indexNo, key.data(), UpperPtr(), beyond)
                            : FRelation->FindNextIndexInfo(indexNo, key.data());
      if (FCurrentAccessType != TQvlAccessType::tatIndex || FCurrentIndexNo != indexNo) return kQvlNoRecord;
      if (rc < -1) return rc;
      beyond = rc == 0 && beyond;
      // Key and record number change together, and only for an entry inside the range. At the end
      // of the path both stay on the last record, so a step back from there still works.
      if (rc == 0 && !beyond && key.CopyTo(FCurrentIndexInfo)) {
        FCurrentRecordNo = ReadRecNo(FCurrentIndexInfo.data());
        if (FCurrentRecordNo < 1) return EntryNamesNoRecord(from);
        if (const int16_t counted = CountIndexStep(from, true); counted < 0) return counted;
        result = 0;
      }
      break;
    }
    case TQvlAccessType::tatNone:
      return kQvlNoRecord;
  }
  if (result == 0) {
    Moved();
    return 0;
  }
  // Past the end stands the record being appended.
  if (FWorkRecordNo == 0) {
    FCurrentRecordNo = 0;
    Moved();
    return 0;
  }
  return result;
}

// The run holds copies of entries: while no record of the relation changed
// (the count of changes stays, under a read lock kept all the while) they
// are the entries the tree would give.
bool TQvlAccessor::RunServes() const {
  // Slot Next - 1 must equal the current key. This catches a move to another place between two
  // steps, after which the entries ahead would be the wrong ones. The upper bound is compared
  // because it decided where the run stopped.
  const auto size = FCurrentIndexInfo.size();
  return FRun.IndexNo == FCurrentIndexNo && FRun.Next > 0 && FRun.HasUpper == UpperSet() &&
         (!FRun.HasUpper || (FRun.Upper.size() == FRangeUpperBound.size() &&
                             SameKeyBytes(FRun.Upper.data(), FRangeUpperBound.data(), FRun.Upper.size()))) &&
         SameKeyBytes(FRun.Entries.data() + static_cast<size_t>(FRun.Next - 1) * size, FCurrentIndexInfo.data(),
                      size) &&
         FRelation->ReadLockKept() && FRelation->DataChangeCount() == FRun.Stamp;
}

void TQvlAccessor::FillRun() {
  // Made invalid first, so that each early return, and a failed scan, leaves a run that RunServes
  // refuses.
  FRun.Count = 0;
  FRun.Next = 0;
  FRun.IndexNo = kNoIndex;
  const auto size = FCurrentIndexInfo.size();
  if (FRelation->DataChangeCount() == 0 || !FRelation->ReadLockKept() ||
      IndexInfoSize() != static_cast<int32_t>(size) || size == 0) {
    return;
  }
  constexpr int32_t kRunEntries = 256;
  // Slot 0 takes the current entry and up to 256 following ones take slots 1 to 256.
  FRun.Entries.resize(static_cast<size_t>(kRunEntries + 1) * size);
  // The walk starts at the current entry, which comes first when it is still stored.
  std::memcpy(FRun.Entries.data(), FCurrentIndexInfo.data(), size);
  int32_t count = 1;
  bool full = false;
  const int16_t rc = FRelation->ScanIndexRange(
      FCurrentIndexNo, FCurrentIndexInfo.data(), UpperPtr(), [&](const uint8_t* Keys, int Count, int Stride) {
        // Entries are distinct: only the first one met can be the current one.
        const int skip = count == 1 && Count > 0 && std::memcmp(Keys, FCurrentIndexInfo.data(), size) == 0 ? 1 : 0;
        // Suppose 100 entries arrive first and begin with the current one: one is skipped, 99 are
        // taken, and count becomes 100. If 40 arrive when count is 250, there is room for 7; these
        // are taken and the scan stops.
        const int room = kRunEntries + 1 - count;
        const int take = std::min(Count - skip, room);
        uint8_t* to = FRun.Entries.data() + static_cast<size_t>(count) * size;
        const uint8_t* from = Keys + static_cast<ptrdiff_t>(skip) * Stride;
        if (static_cast<size_t>(Stride) == size) {
          // Entries lying side by side are taken in one copy.
          std::memcpy(to, from, static_cast<size_t>(take) * size);
        } else {
          for (int i = 0; i < take; ++i) std::memcpy(to + static_cast<size_t>(i) * size, from + static_cast<ptrdiff_t>(i) * Stride, size);
        }
        count += take;
        // A block that fills the room exactly is not yet full. If another block comes, it finds no
        // room and sets the flag; if none comes, the run truly holds the end of the path and Ended
        // is right.
        full = Count - skip > room;
        return !full;
      });
  if (rc != 0) return;
  FRun.IndexNo = FCurrentIndexNo;
  FRun.Stamp = FRelation->DataChangeCount();
  FRun.HasUpper = UpperSet();
  FRun.Upper.assign(FRangeUpperBound.begin(), FRangeUpperBound.end());
  FRun.Count = count;
  // Slot 0 equals the current key, so the next entry to give is slot 1, and RunServes finds its
  // match at Next - 1.
  FRun.Next = 1;
  FRun.Ended = !full;
}

int16_t TQvlAccessor::NextFromRun() {
  if (!RunServes()) {
    FillRun();
    if (!RunServes()) return -1;
  }
  if (FRun.Next >= FRun.Count) {
    if (FRun.Ended) return 1;
    FillRun();
    // After a refill that holds just the current entry and reached the end, the path is finished.
    // Ended may be left over from an earlier run when the refill failed, and Next > 0 tells the
    // two apart.
    if (!RunServes() || FRun.Next >= FRun.Count) return FRun.Ended && FRun.Next > 0 ? 1 : -1;
  }
  const auto size = FCurrentIndexInfo.size();
  // The entry given out becomes the current key before Next moves on. This keeps slot Next - 1
  // equal to the current key, which RunServes demands at the next step.
  std::memcpy(FCurrentIndexInfo.data(), FRun.Entries.data() + static_cast<size_t>(FRun.Next) * size, size);
  ++FRun.Next;
  return 0;
}

// Recognizes an index whose links lead in a circle, where a walk would not end. It first grants a
// number of steps derived from the record count. Using them up with no data changed counts as a
// circle; if data did change, each step looked at must lead on in key order.
int16_t TQvlAccessor::LookAtIndexWalk() {
  bool cycles = FWalk.Watching && !IndexStepLeadsOn();
  if (!cycles && FWalk.Steps > FWalk.Bound) {
    // Every process's change moves the count: this process's own, and the
    // others' once a lock takes them in (the refresh drops the pages).
    const uint64_t changes = FRelation->DataChangeCount();
    // A Bound of 0 means that none has been set yet, so the first look merely sets one. Later, an
    // unchanged count of changes shows that the extra steps cannot come from new entries.
    cycles = FWalk.Bound > 0 && changes == FWalk.Changes;
    if (!cycles) {
      if (FWalk.Bound > 0) FWalk.Watching = true;
      // With 1000 records, the walk gets 1000 steps and kFreeIndexSteps more, counted from the
      // steps already taken.
      FWalk.Bound = FWalk.Steps + kFreeIndexSteps + FRelation->RecordCount();
      FWalk.Changes = changes;
    }
  }
  if (!cycles) {
    // While watching, the limit stays at the steps already taken, so that no further ones are
    // granted in advance.
    FWalk.Limit = FWalk.Watching ? FWalk.Steps : FWalk.Bound;
    return 0;
  }
  FWalk.At = -1;
  const TQvlIndexFile* file = FRelation->GetIndexFile(FCurrentIndexNo);
  return Services().SetLastError(kMsgIndexCorrupt, {file != nullptr ? file->Name() : String()});
}

bool TQvlAccessor::IndexStepLeadsOn() {
  const TQvlIndexFile* file = FRelation->GetIndexFile(FCurrentIndexNo);
  const TQvlSortDef* def = file != nullptr ? file->IndexDef() : nullptr;
  // Without a definition, or with keys of different lengths, the two entries cannot be compared.
  // The step then counts as leading on, so that a sound index is not reported as corrupt.
  if (def == nullptr || FWalk.From.size() != FCurrentIndexInfo.size()) return true;
  bool unique = true;
  const uint8_t* from = FWalk.From.data();
  const uint8_t* to = FCurrentIndexInfo.data();
  // Going forward, the entry left must sort before the one reached; going backward, the arguments
  // change places.
  return FWalk.Forward ? FRelation->IndexLess(from, to, 0, unique, *def)
                       : FRelation->IndexLess(to, from, 0, unique, *def);
}

int16_t TQvlAccessor::RawPrior() {
  if (FRelation->RecordCount() == 0) return kQvlNoRecord;
  if (FCurrentRecordNo == -1) return RawLast();
  int32_t recNo = 0;
  switch (FCurrentAccessType) {
    case TQvlAccessType::tatRecordNo: {
      recNo = FCurrentRecordNo == 0 ? FRelation->GetLastRecordNo() : FRelation->GetPrevRecordNo(FCurrentRecordNo);
      // Only a step back from the record being appended can land above the upper bound: with 80
      // records and an upper bound of 50 it goes to 50. From a record inside the range, a step
      // down cannot pass the upper bound.
      if (FCurrentRecordNo == 0 && UpperSet()) recNo = std::min(recNo, ReadRecNo(FRangeUpperBound.data()));
      if (recNo <= 0 || (LowerSet() && recNo < ReadRecNo(FRangeLowerBound.data()))) return kQvlNoRecord;
      break;
    }
    case TQvlAccessType::tatBookmarks: {
      const int32_t slot = FCurrentRecordNo == 0 ? -1 : BookmarkSlot();
      const int32_t prior = slot < 0 ? FBookmarks->FindLast() : FBookmarks->FindPrev(slot);
      if (prior < 0) return kQvlNoRecord;
      recNo = FBookmarks->GetItem(prior);
      break;
    }
    case TQvlAccessType::tatIndex: {
      if (FCurrentRecordNo == 0) return RawLast();
      if (ReadRecNo(FCurrentIndexInfo.data()) != FCurrentRecordNo && UpdateRecBuf() < 0) return kQvlNoRecord;
      NoteIndexStepStart();
      const TQvlIndexNo indexNo = FCurrentIndexNo;
      TWorkKey key(FCurrentIndexInfo);
      const int16_t rc = FRelation->FindPrevIndexInfo(indexNo, key.data());
      if (FCurrentAccessType != TQvlAccessType::tatIndex || FCurrentIndexNo != indexNo) return kQvlNoRecord;
      // The upper bound is left out, because a step back moves away from it. An entry below the
      // lower bound ends the path, and the current key stays as it was.
      const bool below =
          rc == 0 && LowerSet() && FRelation->TestFilterRange(indexNo, LowerPtr(), nullptr, key.data(), 0) != 0;
      if (rc != 0 || below || !key.CopyTo(FCurrentIndexInfo)) return rc < -1 ? rc : kQvlNoRecord;
      const int32_t from = FCurrentRecordNo;
      FCurrentRecordNo = ReadRecNo(FCurrentIndexInfo.data());
      if (FCurrentRecordNo < 1) return EntryNamesNoRecord(from);
      if (const int16_t counted = CountIndexStep(from, false); counted < 0) return counted;
      recNo = FCurrentRecordNo;
      break;
    }
    case TQvlAccessType::tatNone:
      return kQvlNoRecord;
  }
  FCurrentRecordNo = recNo;
  Moved();
  return 0;
}

// ---------------------------------------------------------------------------
// Filtered movements

TQvlAccessor::TPosition TQvlAccessor::SavePosition() {
  TPosition position;
  SavePosition(position);
  return position;
}

// Writes into the caller's object, so that its key storage is used again. Step profits from this,
// as it saves a position for each filtered step.
void TQvlAccessor::SavePosition(TPosition& Position) {
  Position.RecordNo = FCurrentRecordNo;
  Position.SequenceNo = FCurrentSequenceNo;
  Position.Key.assign(FCurrentIndexInfo.begin(), FCurrentIndexInfo.end());
}

void TQvlAccessor::RestorePosition(const TPosition& Position) {
  FCurrentRecordNo = Position.RecordNo;
  FCurrentSequenceNo = Position.SequenceNo;
  // The walk read other records into the buffer.
  FCurrentRecBufUpdated = false;
  // A key saved on a path with another key size does not fit the present buffer and is not put
  // back.
  if (Position.Key.size() == FCurrentIndexInfo.size()) FCurrentIndexInfo = Position.Key;
}

void TQvlAccessor::ToBoT() {
  // -1 stands before the first record and equally after the last: the next step forward enters at
  // the start of the path and a step back enters at its end. The key is left alone, as a step from
  // here does not read it.
  FCurrentRecordNo = -1;
  FCurrentSequenceNo = -1;
  FCurrentRecBufUpdated = false;
}

int16_t TQvlAccessor::FirstOrLast(bool Forward) {
  const TPosition start = SavePosition();
  // On a reversed path the first record is the last raw one. First has Forward true, so with
  // FReverse true the comparison is false and RawLast is called.
  int16_t rc = Forward != FReverse ? RawFirst() : RawLast();
  if (rc < 0) {
    RestorePosition(start);
    return rc;
  }
  if (Forward) {
    FCurrentSequenceNo = 1;
  } else {
    // The last record's place equals the number of places on the path. If that is unknown, -1
    // leaves the number to be computed on demand. Counting may walk the whole path, but
    // CountByWalking puts the position back afterwards.
    const int32_t count = PathCount();
    FCurrentSequenceNo = count > 0 ? count : -1;
  }
  for (;;) {
    const int16_t test = FilterTest();
    if (test > 0) break;
    rc = Forward ? RawForward() : RawBackward();
    if (rc < 0) {
      RestorePosition(start);
      return rc;
    }
    // The number counts places on the path, not records that pass the filter. If the first two
    // records fail the filter, First ends on the third with sequence number 3.
    if (FCurrentSequenceNo > 0) FCurrentSequenceNo += Forward ? 1 : -1;
  }
  FRecordDeleted = false;
  return 0;
}

int16_t TQvlAccessor::First() { return FirstOrLast(true); }
int16_t TQvlAccessor::Last() { return FirstOrLast(false); }

int16_t TQvlAccessor::AfterRawStep(int16_t Rc, bool FromBoT, bool Forward) {
  if (Rc < 0) return Rc;
  // A known place moves along with the step, from 7 to 8 forward or to 6 backward. An unknown one
  // stays unknown. The record being appended has no place, which -2 says.
  if (FCurrentRecordNo == 0) {
    FCurrentSequenceNo = -2;
  } else if (!FromBoT && FCurrentSequenceNo > 0) {
    FCurrentSequenceNo += Forward ? 1 : -1;
  }
  FRecordDeleted = false;
  return 0;
}

int16_t TQvlAccessor::Step(bool Forward) {
  const bool fromBoT = FCurrentRecordNo == -1;
  // Without a filter one raw movement is the whole step. With one, movements repeat until a record
  // passes, and each failure on the way returns the accessor to where the step began.
  if (!FFilter) {
    return AfterRawStep(Forward ? RawForward() : RawBackward(), fromBoT, Forward);
  }
  TPosition nested;
  // The member spares an allocation at each step. Evaluating the filter may step this same
  // accessor again; the inner call finds the member in use and saves its start in a local
  // position, so the outer start is not overwritten.
  TPosition& start = FStepStartInUse ? nested : FStepStart;
  const bool outermost = !FStepStartInUse;
  FStepStartInUse = true;
  struct TRelease {
    bool& InUse;
    bool Outermost;
    // Runs on each way out, including an exception from the filter or a movement. Only the
    // outermost call clears the flag, since an inner one returns while the member is still needed.
    ~TRelease() {
      if (Outermost) InUse = false;
    }
  } release{FStepStartInUse, outermost};
  SavePosition(start);
  bool first = fromBoT;
  for (;;) {
    const int16_t rc = Forward ? RawForward() : RawBackward();
    if (rc < 0) {
      RestorePosition(start);
      return rc;
    }
    if (FCurrentRecordNo == 0) {
      FCurrentSequenceNo = -2;
    } else if (!first && FCurrentSequenceNo > 0) {
      FCurrentSequenceNo += Forward ? 1 : -1;
    }
    first = false;
    const int16_t test = FilterTest();
    if (test < 0) {
      RestorePosition(start);
      return test;
    }
    if (test > 0) break;
  }
  FRecordDeleted = false;
  return 0;
}

int16_t TQvlAccessor::Next() { return Step(true); }

// The first entry at or after the lower bound lies within the range when
// its levels equal the bound's: no entry of those levels follows the upper
// bound, and it cannot precede the lower one.
int16_t TQvlAccessor::NextInKeyRange(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order) {
  // 1 means that this shortcut does not apply and nothing has moved. Take a lower bound with level
  // 7 and record 1, and an upper one with level 7 and record 2147483647: if the first entry found
  // has level 7 it lies inside, and if it has level 8 the range is empty.
  if (FCurrentRecordNo != -1 || !TakesOrder(IndexNo, Order) || !LowerSet() ||
      ReadRecNo(FRangeUpperBound.data()) != std::numeric_limits<int32_t>::max() ||
      !SameInt32Levels(Order, FRangeLowerBound.data(), FRangeUpperBound.data())) {
    return 1;
  }
  // As Step takes the first step from before the first record.
  return AfterRawStep(RawFirst(&Order), true, true);
}

// An Order replaces the index's own comparison, so it has to belong to the index in use and fit
// the key buffer. A filter or a reversed path needs the loop or the direction that Step handles.
bool TQvlAccessor::TakesOrder(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order) const {
  return !FFilter && !FReverse && FCurrentAccessType == TQvlAccessType::tatIndex && FCurrentIndexNo == IndexNo &&
         Order.Count >= 1 && Order.Count <= TQvlInt32KeyOrder::kMaxLevels && Order.Size <= FKeySize;
}

// Steps on from a stored record. Before the first record, on the record being appended, or where
// the Order does not fit, it answers 1 and leaves the accessor in place.
int16_t TQvlAccessor::NextByOrder(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order) {
  if (FCurrentRecordNo < 1 || !TakesOrder(IndexNo, Order)) return 1;
  // As Step takes a step on.
  return AfterRawStep(RawNext(&Order), false, true);
}

int16_t TQvlAccessor::WalkPath(const TQvlKeyRunVisitor& Visit) {
  // Blocks come straight from the index, in its order and unfiltered, and hold stored entries
  // alone. A filter, a reversed path, a full text result, a walk already begun, an edit or an
  // appended record would each need a step by step walk, and 1 tells the caller so.
  if (FCurrentAccessType != TQvlAccessType::tatIndex || FFilter || FReverse || FFullTextResult ||
      FCurrentRecordNo != -1 || FCurrentEditState != TQvlEditState::esBrowse || FWorkRecordNo == 0 ||
      IndexInfoSize() != static_cast<int32_t>(FCurrentIndexInfo.size())) {
    return 1;
  }
  if (FRelation->RecordCount() == 0) return 0;
  bool handed = false;
  const int16_t rc = FRelation->ScanIndexRange(
      FCurrentIndexNo, LowerPtr(), UpperPtr(), [&](const uint8_t* Keys, int Count, int Stride) {
        const bool more = Visit(Keys, Count, Stride);
        // With 3 entries and a stride of 16 the last one starts at byte 32. The accessor ends on
        // the last entry of the last block handed over, even when the visitor asked to stop, so a
        // following Next goes on behind that block.
        const uint8_t* last = Keys + static_cast<ptrdiff_t>(Count - 1) * Stride;
        // Entries of the path have the size of its key buffer.
        std::memcpy(FCurrentIndexInfo.data(), last, FCurrentIndexInfo.size());
        handed = true;
        return more;
      });
  // When no block came, the accessor stays before the first record, as it was on entry.
  if (handed) {
    FCurrentRecordNo = ReadRecNo(FCurrentIndexInfo.data());
    Moved();
    FRecordDeleted = false;
  }
  return rc;
}
int16_t TQvlAccessor::WalkRecords(const TQvlRecordRunVisitor& Visit) {
  // The counterpart of WalkPath for the record number path, with the same reasons to answer 1. It
  // does not test the key size, as a position here is just a number.
  if (FCurrentAccessType != TQvlAccessType::tatRecordNo || FFilter || FReverse || FFullTextResult ||
      FCurrentRecordNo != -1 || FCurrentEditState != TQvlEditState::esBrowse || FWorkRecordNo == 0) {
    return 1;
  }
  if (FRelation->RecordCount() == 0) return 0;
  const int32_t first = LowerSet() ? ReadRecNo(FRangeLowerBound.data()) : FRelation->GetFirstRecordNo();
  int32_t last = FRelation->GetLastRecordNo();
  // Both ends are cut to what exists: a range from 10 to 500 with 300 records is scanned from 10
  // to 300. An empty range answers 0 and leaves the position alone.
  if (UpperSet()) last = std::min(last, ReadRecNo(FRangeUpperBound.data()));
  if (first <= 0 || last < first) return 0;
  int32_t handed = 0;
  const int16_t rc = FRelation->ScanRecords(first, last, [&](const uint8_t* Records, int Count, int Stride, int32_t FirstRecNo) {
    // Noted before the visitor runs, so the block counts as handed over even when the visitor
    // stops the scan. A block of 50 records from number 101 gives 150.
    handed = FirstRecNo + Count - 1;
    return Visit(Records, Count, Stride, FirstRecNo);
  });
  if (handed > 0) {
    FCurrentRecordNo = handed;
    Moved();
    FRecordDeleted = false;
  }
  return rc;
}
int16_t TQvlAccessor::Prior() { return Step(false); }

int16_t TQvlAccessor::MoveBy(int32_t Delta) {
  if (Delta > 0) {
    for (int32_t i = 0; i < Delta; ++i) {
      // A failing step ends the move where it is. With three records left, MoveBy(5) ends on the
      // last one and answers kQvlNoRecord; the steps already made are not taken back.
      if (const int16_t rc = Next(); rc < 0) return rc;
    }
    return 0;
  }
  if (Delta < 0) {
    for (int32_t i = 0; i > Delta; --i) {
      if (const int16_t rc = Prior(); rc < 0) return rc;
    }
    return 0;
  }
  // A Delta of 0 checks the place and repairs it. A valid record stays current; one that no longer
  // belongs to the path gives way to the next, or at the end of the path to the last.
  if (FCurrentRecordNo > FRelation->GetLastRecordNo()) ToBoT();
  if (FCurrentRecordNo < 0) return kQvlNoRecord;
  if (IsValidRecord()) return 0;
  int16_t rc = MoveBy(1);
  if (rc == kQvlNoRecord) rc = Last();
  return rc;
}

// Positions by number without testing range or filter, so a caller that needs a record of the path
// must ask IsValidRecord as well. A number outside -1 to the last record is refused before
// anything changes.
int16_t TQvlAccessor::GotoRecord(int32_t RecordNo) {
  if (RecordNo < -1 || RecordNo > FRelation->GetLastRecordNo()) return kQvlNoRecord;
  if (RecordNo == -1) {
    ToBoT();
    FRecordDeleted = false;
    return 0;
  }
  if (RecordNo == FCurrentRecordNo) {
    FRecordDeleted = false;
    return 0;
  }
  if (RecordNo == 0) {
    // Number 0 can be reached only while a record is being appended.
    if (FWorkRecordNo != 0) return kQvlNoRecord;
    FCurrentRecordNo = 0;
    FCurrentSequenceNo = -2;
    Moved();
    FRecordDeleted = false;
    return 0;
  }
  const int32_t previous = FCurrentRecordNo;
  FCurrentRecordNo = RecordNo;
  FCurrentSequenceNo = -1;
  Moved();
  // Ids of a table with a record id have gaps after deletes: the record is
  // read here, so that an id the table does not hold is refused.
  if (FCurrentAccessType == TQvlAccessType::tatIndex || NativeSortHasLevels() || FRelation->HasRecordId()) {
    if (const int16_t rc = UpdateRecBuf(); rc < 0) {
      // The former record becomes current again, but its place in the path was already dropped and
      // will be computed when SequenceNo next needs it.
      FCurrentRecordNo = previous;
      Moved();
      return rc;
    }
  }
  FRecordDeleted = false;
  return 0;
}

int32_t TQvlAccessor::GotoSequenceNo(int32_t SequenceNo) {
  switch (FCurrentAccessType) {
    case TQvlAccessType::tatRecordNo: {
      // With a range or filter the place no longer follows from the record number, and the walk
      // below is used.
      if (HasRange() || FFilter) break;
      const int32_t count = FRelation->RecordCount();
      if (SequenceNo < 1 || SequenceNo > count) return kQvlNoRecord;
      // With 10 records and a reversed path, sequence number 3 is record 8.
      const int32_t recNo = FReverse ? count + 1 - SequenceNo : SequenceNo;
      if (GotoRecord(recNo) < 0) return kQvlNoRecord;
      FCurrentSequenceNo = SequenceNo;
      return FCurrentRecordNo;
    }
    case TQvlAccessType::tatBookmarks: {
      if (FFilter) break;
      if (SequenceNo < 1 || SequenceNo > FBookmarks->Count()) return kQvlNoRecord;
      int32_t slot = FReverse ? FBookmarks->FindLast() : FBookmarks->FindFirst();
      // A list without holes gives the slot directly: with 10 entries, sequence number 3 is slot
      // 2, or slot 7 when reversed. With holes the slots have to be counted one by one.
      if (FBookmarks->Count() == FBookmarks->Size()) {
        slot = FReverse ? FBookmarks->Size() - SequenceNo : SequenceNo - 1;
      } else {
        for (int32_t i = 1; i < SequenceNo && slot >= 0; ++i) {
          slot = FReverse ? FBookmarks->FindPrev(slot) : FBookmarks->FindNext(slot);
        }
      }
      if (slot < 0) return kQvlNoRecord;
      FCurrentRecordNo = FBookmarks->GetItem(slot);
      FCurrentSequenceNo = SequenceNo;
      Moved();
      FRecordDeleted = false;
      return FCurrentRecordNo;
    }
    case TQvlAccessType::tatIndex:
      break;
    case TQvlAccessType::tatNone:
      return kQvlNoRecord;
  }
  // Walk from the nearest known place.
  const TRelationReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  // The count can be -1 when it is not known. The end of the path is then not used as a starting
  // point, and the walk comes from the first record or the current one.
  const int32_t count = RecordCount();
  int16_t rc = 0;
  if (SequenceNo <= 1) {
    rc = First();
  } else if (count > 0 && SequenceNo >= count) {
    rc = Last();
  } else {
    const int32_t current = FCurrentRecordNo > 0 ? ComputeSequenceNo() : -1;
    int32_t fromFirst = SequenceNo - 1;
    const int32_t fromLast = count > 0 ? count - SequenceNo : INT32_MAX;
    // Picks the shortest way. For place 80 of 100, a current place of 75 means 5 steps forward.
    // With the current place unknown, the end is 20 steps away and the start 79, so it goes to the
    // last record and 20 back.
    if (current > 0 && std::abs(SequenceNo - current) < std::min(fromFirst, fromLast)) {
      rc = MoveBy(SequenceNo - current);
    } else if (fromLast < fromFirst) {
      rc = Last();
      if (rc == 0) rc = MoveBy(SequenceNo - count);
    } else {
      rc = First();
      if (rc == 0) rc = MoveBy(fromFirst);
    }
  }
  if (rc < 0) return rc;
  return FCurrentRecordNo;
}

// ---------------------------------------------------------------------------
// Validity, counts and sequence numbers

bool TQvlAccessor::IsValidRecord() {
  // The record bytes are passed only for a stored record. For the record being appended the
  // pointer is null, and the filter is evaluated on the accessor's present state instead.
  return IsValidRecord(FCurrentRecordNo, FCurrentRecordNo > 0 ? RecordPtr() : nullptr, FCurrentIndexInfo.data());
}

// Judges a candidate against path, range and filter without moving. Number 0, the record being
// appended, passes the tests of number range and bookmarks. With a null RecBuffer the filter looks
// at the accessor's own record, so the candidate should then be the current one.
bool TQvlAccessor::IsValidRecord(int32_t RecordNo, const uint8_t* RecBuffer, const uint8_t* IndexBuffer) {
  if (RecordNo < 0 || RecordNo > FRelation->GetLastRecordNo()) return false;
  switch (FCurrentAccessType) {
    case TQvlAccessType::tatRecordNo:
      if (RecordNo > 0 && LowerSet() && RecordNo < ReadRecNo(FRangeLowerBound.data())) return false;
      if (RecordNo > 0 && UpperSet() && RecordNo > ReadRecNo(FRangeUpperBound.data())) return false;
      break;
    case TQvlAccessType::tatBookmarks:
      if (RecordNo != 0 && FBookmarks->Find(RecordNo) < 0) return false;
      break;
    case TQvlAccessType::tatIndex:
      if (HasRange()) {
        if (IndexBuffer != nullptr) {
          if (KeyOutOfRange(IndexBuffer)) return false;
        } else if (RecBuffer != nullptr && FRelation->CheckIndexOpen(FCurrentIndexNo, false)) {
          // No key given: the candidate's key comes from its record.
          const TQvlSortDef& def = *FRelation->GetIndexFile(FCurrentIndexNo)->IndexDef();
          // At least as long as both the definition and the path's key, so that neither computing
          // the key nor testing it runs past the end.
          std::vector<uint8_t> key(static_cast<size_t>(std::max<int32_t>(def.Size(), FKeySize)), 0);
          FRelation->CalcIndexInfo(RecBuffer, def, RecordNo, key.data());
          if (KeyOutOfRange(key.data())) return false;
        }
      }
      break;
    case TQvlAccessType::tatNone:
      return false;
  }
  if (!FFilter) return true;
  try {
    return RecBuffer != nullptr ? FFilter->Evaluate(RltnIdx(), RecBuffer) : FFilter->Evaluate();
  } catch (const EQvlEngine& e) {
    // An error in the filter is kept as the last error, and the record counts as not valid.
    Services().SetLastError(e);
    return false;
  }
}

// Answers at once or not at all: -1 means that the places could only be found by walking.
// PathCount and RecordCount decide whether that walk is worth it.
int32_t TQvlAccessor::UnfilteredCount() {
  switch (FCurrentAccessType) {
    case TQvlAccessType::tatRecordNo:
      return HasRange() ? -1 : FRelation->RecordCount();
    case TQvlAccessType::tatBookmarks:
      return FBookmarks->Count();
    case TQvlAccessType::tatIndex:
      if (HasRange()) return -1;
      if (!FRelation->CheckIndexOpen(FCurrentIndexNo, false)) return -1;
      return FRelation->GetIndexFile(FCurrentIndexNo)->ItemCount();
    case TQvlAccessType::tatNone:
      return 0;
  }
  return 0;
}

int32_t TQvlAccessor::PathCount() {
  const int32_t count = UnfilteredCount();
  if (count >= 0 || FRelation->RecordCount() >= kQvlCountWalkLimit) return count;
  // A bounded path: count its places without the filter.
  std::unique_ptr<TQvlCondition> filter = std::move(FFilter);
  // While the filter is set aside, FilterTest passes each record, so the walk counts all places of
  // the range. It goes back unchanged afterwards, and the tests kept for its address still fit.
  const int32_t walked = CountByWalking();
  FFilter = std::move(filter);
  return walked;
}

int32_t TQvlAccessor::CountByWalking() {
  const TRelationReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  // The walk moves the accessor, so position and path go on the stack first. From here to Pop the
  // loop is left by break, not by return, or the stack would be out of step.
  Push();
  int32_t count = 0;
  // Counting walks the raw path forward; the filter decides what counts.
  int16_t rc = FReverse ? RawLast() : RawFirst();
  // Number 0 ends the loop: a record being appended is not counted.
  while (rc == 0 && FCurrentRecordNo > 0) {
    const int16_t test = FilterTest();
    if (test < 0) {
      rc = test;
      break;
    }
    if (test > 0) ++count;
    rc = RawForward();
  }
  Pop();
  // Reaching the end of the path shows up as kQvlNoRecord and is the normal finish. Other negative
  // codes are returned in place of a count.
  if (rc < 0 && rc != kQvlNoRecord) return rc;
  return count;
}

int32_t TQvlAccessor::RecordCount() {
  if (!FFilter) {
    const int32_t count = UnfilteredCount();
    if (count >= 0) return count;
  }
  // A negative result means that the number is not known, and callers must not use it as a count.
  // Relations with at least kQvlCountWalkLimit records are not walked for it.
  if (FRelation->RecordCount() >= kQvlCountWalkLimit) return -1;
  return CountByWalking();
}

int32_t TQvlAccessor::SequenceNo() {
  // Computed on demand and then kept. -1 asks for a computation, while -2 is itself an answer,
  // that the record has no known place, and is not worked out again until a move resets it.
  if (FCurrentSequenceNo == -1 && FCurrentRecordNo != -1) FCurrentSequenceNo = ComputeSequenceNo();
  return FCurrentSequenceNo;
}

int32_t TQvlAccessor::ComputeSequenceNo() {
  if (FCurrentRecordNo == 0) return -2;
  if (FCurrentRecordNo < 0) return -1;
  switch (FCurrentAccessType) {
    case TQvlAccessType::tatRecordNo: {
      if (HasRange()) return -2;
      return FReverse ? FRelation->RecordCount() + 1 - FCurrentRecordNo : FCurrentRecordNo;
    }
    case TQvlAccessType::tatBookmarks: {
      const int32_t place = FBookmarks->FindSequence(FCurrentRecordNo);
      if (place < 0) return -2;
      // FindSequence counts from 0. With 5 bookmarks, place 1 is sequence number 2 forward and 4
      // on a reversed path.
      return FReverse ? FBookmarks->Count() - place : place + 1;
    }
    case TQvlAccessType::tatIndex: {
      if (HasRange()) return -2;
      // The tree looks for this exact entry, so the key must belong to the current record. If it
      // lags behind, the record is read first, and if the key still holds no number there is no
      // place to report.
      if (ReadRecNo(FCurrentIndexInfo.data()) != FCurrentRecordNo && UpdateRecBuf() < 0) return -2;
      if (ReadRecNo(FCurrentIndexInfo.data()) == 0) return -2;
      const TRelationReadLock lock(*FRelation);
      if (lock.Result() < 0) return -2;
      if (!FRelation->CheckIndexOpen(FCurrentIndexNo, false)) return -2;
      TQvlIndexFile& file = *FRelation->GetIndexFile(FCurrentIndexNo);
      int32_t ordinal = 0;
      try {
        ordinal = file.Tree()->CalcItemSequenceNo(FCurrentIndexInfo.data());
      } catch (const EQvlEngine&) {
        return -2;
      }
      if (ordinal <= 0) return -2;
      // The tree counts from 1 in index order. With 10 entries, ordinal 3 becomes 8 on a reversed
      // path.
      return FReverse ? file.ItemCount() + 1 - ordinal : ordinal;
    }
    case TQvlAccessType::tatNone:
      break;
  }
  return -2;
}

int16_t TQvlAccessor::IndexNotOpen(TQvlIndexNo IndexNo) {
  // Uses the number and not the name, because there may be no usable file to ask. The code from
  // SetLastError goes back to the caller.
  return Services().SetLastError(kMsgIndexCorrupt, {platform::rtl::Format(u"Index#%d", {int32_t{IndexNo}})});
}

// Puts the former number back after a step met an entry without a valid record. The key still
// holds that entry, so its number differs from the current one and the next step reads the record
// for a proper key.
int16_t TQvlAccessor::EntryNamesNoRecord(int32_t From) {
  FCurrentRecordNo = From;
  return IndexNotOpen(FCurrentIndexNo);
}

// ---------------------------------------------------------------------------
// Locating records

int16_t TQvlAccessor::LocateRecord(TQvlIndexNo IndexNo, const String& IndexString, char16_t Separator) {
  // Answers 1 when a record with the key is current, 0 when there is none or the string gives no
  // key, and a negative code on errors. Range and filter are not tested here, unlike in
  // LocateRecord2.
  if (!FRelation->CheckIndexOpen(IndexNo, false)) {
    return IndexNotOpen(IndexNo);
  }
  TQvlIndexFile& file = *FRelation->GetIndexFile(IndexNo);
  const auto size = static_cast<size_t>(file.IndSize());
  std::vector<uint8_t> probe(size, 0);
  try {
    if (FRelation->StringToIndex(IndexNo, IndexString, 0, Separator, probe.data()) < 0) return 0;
  } catch (const EQvlEngine& e) {
    return Services().SetLastError(e);
  }
  // Scratch space belonging to the index file. LocateRecord2 uses number 1, so the two do not
  // overwrite each other's entry.
  uint8_t* found = file.GetWorkInfo(0);
  std::memcpy(found, probe.data(), size);
  int16_t rc = 0;
  {
    const TRelationReadLock lock(*FRelation);
    if (lock.Result() < 0) return lock.Result();
    rc = file.Suche_Index(found);
  }
  // The search gives the nearest entry at or after the probe, which may have another key. The
  // comparison with the untouched probe sorts out such a near miss.
  if (rc != 0 || !FRelation->IsSameIndexKey(probe.data(), found, *file.IndexDef())) return 0;
  const int32_t recNo = ReadRecNo(found);
  if (GotoRecord(recNo) < 0) return 0;
  if (FCurrentAccessType == TQvlAccessType::tatIndex && FCurrentIndexNo == IndexNo) {
    std::memcpy(FCurrentIndexInfo.data(), found, std::min(size, FCurrentIndexInfo.size()));
  }
  return 1;
}

// Walks the index from the first entry at or after IndexInfo to the first record that is valid on
// the current path. It answers that record's number, 0 if there is none, or a negative code.
// IndexInfo must hold a whole entry of IndexNo.
int32_t TQvlAccessor::LocateRecord2(TQvlIndexNo IndexNo, const uint8_t* IndexInfo, int32_t IndexItemCount,
                                    bool& Exact) {
  const TRelationReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  if (!FRelation->CheckIndexOpen(IndexNo, false)) {
    return IndexNotOpen(IndexNo);
  }
  TQvlIndexFile& file = *FRelation->GetIndexFile(IndexNo);
  const TQvlSortDef& def = *file.IndexDef();
  const auto size = static_cast<size_t>(file.IndSize());
  uint8_t* found = file.GetWorkInfo(1);
  std::memcpy(found, IndexInfo, size);
  // A copy of its own, as the walk overwrites the found entry and may also overwrite the
  // accessor's key, into which IndexInfo could point.
  const std::vector<uint8_t> probe(IndexInfo, IndexInfo + size);
  const TPosition start = SavePosition();
  const bool exact = Exact;
  for (int16_t rc = file.Suche_Index(found); rc == 0; rc = file.Naechster_Index(found)) {
    // Entries are sorted, so once one differs within the first IndexItemCount levels, none after
    // it can match and the walk ends.
    if (exact && FRelation->FindSortKeyDiff(probe.data(), found, def) < IndexItemCount) break;
    const int32_t recNo = ReadRecNo(found);
    FCurrentRecordNo = recNo;
    FCurrentSequenceNo = -1;
    Moved();
    if (FCurrentAccessType == TQvlAccessType::tatIndex && FCurrentIndexNo == IndexNo) {
      std::memcpy(FCurrentIndexInfo.data(), found, std::min(size, FCurrentIndexInfo.size()));
    } else if (FCurrentAccessType == TQvlAccessType::tatIndex) {
      // The accessor's path uses another index, whose key is needed for the range test. It has to
      // come from the record, as the entry found is laid out for IndexNo.
      UpdateRecBuf();
    }
    if (IsValidRecord()) {
      // When the caller accepts the nearest record, Exact reports back whether its key matched
      // after all.
      if (!exact) Exact = FRelation->FindSortKeyDiff(probe.data(), found, def) >= IndexItemCount;
      FRecordDeleted = false;
      return recNo;
    }
  }
  RestorePosition(start);
  return 0;
}

// Walks the other accessor and tests each of its records here, so the first match follows the
// other one's order. That accessor is left where its walk ended; Move decides just whether this
// one stays on the match.
bool TQvlAccessor::FindFirstCommonRecord(TQvlAccessor& Accessor, bool Move) {
  const TRelationReadLock lock(*FRelation);
  if (lock.Result() < 0) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  const TPosition start = SavePosition();
  bool found = false;
  int16_t rc = Accessor.First();
  while (rc == 0) {
    if (GotoRecord(Accessor.RecordNo()) == 0 && IsValidRecord()) {
      found = true;
      break;
    }
    rc = Accessor.Next();
  }
  if (!found && rc < 0 && rc != kQvlNoRecord) {
    RestorePosition(start);
    throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  }
  // Each test moves this accessor, so its start is put back unless a match was found and the
  // caller wants to stay on it.
  if (!(found && Move)) RestorePosition(start);
  return found;
}

// ---------------------------------------------------------------------------
// Notifications

void TQvlAccessor::GetListenerTag(String& Tag) { Tag = FTag; }

// The relation may fill the gap by giving the number of the deleted record to another;
// MovedRecordNo is that record's former number, or 0. If 3 is deleted and 10 moves to 3, an
// accessor on 3 stays there and now sees the former 10, while one on 10 follows to 3.
void TQvlAccessor::ListenerRecordDeleted(int32_t DeletedRecordNo, int32_t MovedRecordNo) {
  if (DeletedRecordNo == FCurrentRecordNo && DeletedRecordNo > 0) {
    switch (FCurrentAccessType) {
      case TQvlAccessType::tatRecordNo: {
        // The moved record now holds the number: staying on it lets a loop
        // that deletes while scanning visit it. Without a move the next
        // record follows, or the last one.
        if (FRelation->RecordCount() <= 0) {
          ToBoT();
        } else if (MovedRecordNo == 0) {
          const int32_t next = FRelation->GetNextRecordNo(DeletedRecordNo);
          const int32_t last = FRelation->GetLastRecordNo();
          if (next > 0 && next <= last) {
            FCurrentRecordNo = next;
          } else if (last > 0) {
            FCurrentRecordNo = last;
          } else {
            ToBoT();
          }
        }
        FCurrentSequenceNo = -1;
        Moved();
        break;
      }
      case TQvlAccessType::tatBookmarks: {
        // The neighbour has to be found while the deleted record is still in the list; its entry
        // is removed further down. If the neighbour is the moved record, the renumbering below
        // corrects the position too.
        const int32_t slot = FBookmarks->Find(DeletedRecordNo);
        int32_t other = slot < 0 ? -1 : FBookmarks->FindNext(slot);
        if (other < 0 && slot >= 0) other = FBookmarks->FindPrev(slot);
        if (other < 0) {
          ToBoT();
        } else {
          FCurrentRecordNo = FBookmarks->GetItem(other);
          FCurrentSequenceNo = -1;
          Moved();
        }
        break;
      }
      case TQvlAccessType::tatIndex: {
        uint8_t* key = FCurrentIndexInfo.data();
        // With number 0 the key sorts before the entries having the same levels. The search then
        // finds the next entry in order, whichever record it belongs to.
        WriteRecNo(key, 0);
        // The search writes its result over the key, so a copy is kept for the case that nothing
        // usable follows.
        uint8_t* saved = GetIndexWorkInfo(0);
        std::memcpy(saved, key, static_cast<size_t>(FKeySize));
        int16_t rc = 1;
        if (FRelation->CheckIndexOpen(FCurrentIndexNo, false)) {
          rc = FRelation->SearchIndexInfo(FCurrentIndexNo, key);
        }
        const bool beyond =
            rc == 0 && UpperSet() && FRelation->TestFilterRange(FCurrentIndexNo, nullptr, UpperPtr(), key, 0) != 0;
        if (rc != 0 || beyond) {
          std::memcpy(key, saved, static_cast<size_t>(FKeySize));
          // Set before Last is called: when that fails, it restores the position it started from,
          // which must not be the deleted record.
          FCurrentRecordNo = -1;
          if (Last() < 0) ToBoT();
        } else {
          FCurrentRecordNo = ReadRecNo(key);
          FCurrentSequenceNo = -1;
          Moved();
        }
        break;
      }
      case TQvlAccessType::tatNone:
        ToBoT();
        break;
    }
  }
  if (MovedRecordNo != 0) {
    if (FCurrentRecordNo == MovedRecordNo) {
      FCurrentRecordNo = DeletedRecordNo;
      // The key carries the record number as well. Without this it would no longer match the
      // current record, and the next step would have to read the record again.
      if (ReadRecNo(FCurrentIndexInfo.data()) == MovedRecordNo) WriteRecNo(FCurrentIndexInfo.data(), DeletedRecordNo);
      FCurrentSequenceNo = -1;
      Moved();
    }
    if (FWorkRecordNo == MovedRecordNo) FWorkRecordNo = DeletedRecordNo;
  }
  // Must come before the moved record is renumbered. Afterwards two entries could bear the deleted
  // number, and the bookmark of the moved record could be lost instead.
  FBookmarks->Delete(DeletedRecordNo);
  if (MovedRecordNo != 0) {
    const int32_t slot = FBookmarks->Find(MovedRecordNo);
    if (slot >= 0) FBookmarks->SetItem(slot, DeletedRecordNo);
  }
  // Called last, so that the handler finds position and bookmarks already adjusted.
  if (FOnRecordDeleted) FOnRecordDeleted(*this, DeletedRecordNo, MovedRecordNo);
}

void TQvlAccessor::ListenerRecordChanged(int32_t RecordNo) {
  if (RecordNo == FCurrentRecordNo) {
    FCurrentRecBufUpdated = false;
      // The key may have changed with the record: recompute it before stepping.
    if (FCurrentAccessType == TQvlAccessType::tatIndex) WriteRecNo(FCurrentIndexInfo.data(), 0);
  }
  if (FOnRelationChanged) FOnRelationChanged();
}

void TQvlAccessor::ListenerRelationChanged() {
  FCurrentRecBufUpdated = false;
  // The entry may no longer match the record.
  FKeyReads = false;
  if (FOnRelationChanged) FOnRelationChanged();
}

void TQvlAccessor::ListenerRelationEmptied() {
  // The handler runs before the position, the bookmarks and the full text result are dropped, so
  // it can still look at them.
  if (FOnRelationEmptied) FOnRelationEmptied();
  ToBoT();
  FBookmarks->Clear();
  FFullTextResult.reset();
}

void TQvlAccessor::ListenerCanRemoveIndex(TQvlIndexNo IndexNo, bool& CanRemove) {
  // The flag is only ever lowered here. One object passed through several accessors thus keeps the
  // refusal of each of them.
  if (FCurrentAccessType == TQvlAccessType::tatIndex && FCurrentIndexNo == IndexNo) CanRemove = false;
}

void TQvlAccessor::ListenerIndexRemoved(TQvlIndexNo IndexNo) {
  // Offsets are kept by index number, and removing an index shifts the numbers, so they are
  // dropped whatever the path.
  FKeyOffsetsIndexNo = kNoIndex;
  if (FCurrentAccessType != TQvlAccessType::tatIndex) return;
  if (FCurrentIndexNo == IndexNo) {
    // The path falls back to record numbers and the current record is kept. Reallocating the keys
    // also drops the range, which was laid out for the removed index.
    FCurrentAccessType = TQvlAccessType::tatRecordNo;
    FCurrentIndexNo = kNoIndex;
    ReallocKeyBuffers();
    FCurrentSequenceNo = -1;
  } else if (FCurrentIndexNo > IndexNo) {
    // Indexes behind the removed one move down by one: on index 5, the removal of index 2 makes it
    // 4. It is still the same index, so key, range and place stay.
    --FCurrentIndexNo;
  }
}

bool TQvlAccessor::ListenerIsEditingRecord(int32_t RecordNo) {
  // Asks for the edit state as well as the number, since the work record number alone can outlast
  // an edit.
  return FCurrentEditState == TQvlEditState::esEdit && RecordNo == FWorkRecordNo;
}

}  // namespace engine
