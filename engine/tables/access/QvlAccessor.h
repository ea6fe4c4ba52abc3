// The record accessor: one position in one relation with its access path
// (record numbers, a bookmark list or an index), range, filter, current and
// work record buffers, pending long values and the edit protocol.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/storage/base/QvlBookmarkList.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/base/QvlKeptBlocks.h"
#include "engine/storage/base/mkUtils.h"
#include "engine/storage/schema/QvlExpressions.h"
#include "engine/storage/schema/QvlFixedTests.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/relation/QvlFulltextResult.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {

class TQvlAccessor;

// The bookmark order among the access identifiers (100 is record-number order).
inline constexpr TQvlSortNo kBookmarkSortNo = 101;
// What an accessor answers when there is no (further) record.
inline constexpr int16_t kQvlNoRecord = -19;
// Records up to which a filtered or bounded record count is walked.
inline constexpr int32_t kQvlCountWalkLimit = 10000;
// Capacity of a new bookmark list of an accessor.
inline constexpr int32_t kQvlAccessorBookmarkCapacity = 1000;

enum class TQvlEditState : uint8_t { esBrowse, esAppend, esEdit };
// What TakeOver copies besides the current record.
enum class TQvlTakeOverMode : uint8_t { tomIgnore, tomMove, tomCopy };

using TQvlRecordDeletedEvent =
    std::function<void(TQvlAccessor& Sender, int32_t DeletedRecordNo, int32_t MovedRecordNo)>;
using TQvlRelationChangedEvent = std::function<void()>;
using TQvlRelationEmptiedEvent = std::function<void()>;

// Column mapping of record copies: pair i (i < Size) goes from source column
// FieldNos[i] to destination column FieldNos[1000 + i].
struct TQvlTransferVector {
  static constexpr int32_t kPairs = 1000;
  uint16_t Size = 0;
  std::array<int16_t, 2 * kPairs> FieldNos{};
};

// Every statement makes and frees accessors for its relations: their
// blocks are kept.
class TQvlAccessor : public TmkObjectWithInterfaces, public IRelationListener {
 public:
  // Registers at Relation (not owned; it must outlive the accessor).
  TQvlAccessor(TQvlRelation* Relation, const String& Tag);
  // A new accessor on Accessor's relation copying only IsUnidirectional; no tag.
  static std::unique_ptr<TQvlAccessor> CreateClone(const TQvlAccessor& Accessor);
  TQvlAccessor(const TQvlAccessor&) = delete;
  TQvlAccessor& operator=(const TQvlAccessor&) = delete;
  ~TQvlAccessor() override;
  QVL_KEPT_BLOCKS();

  // ---- Kept for reuse ----
  // Nothing but its place sets it apart from a new accessor over its
  // relation: record-number order both ways, no range, filter, full-text
  // result, bookmarks, edit, long values, lent buffers or handlers.
  bool IsPlain() const;
  // A plain accessor taken up again: before the first record as a new one
  // is, its record buffers zeroed and nothing kept of its last walk.
  void Renew();

  // ---- State ----
  // Saves the path, range, current key and position on the session stack.
  void Push();
  void Pop();
  // Record-number path, before the first record, no filter, no bookmarks,
  // no full-text result.
  void Reset();
  // Copies Accessor's position, current buffer and pending blobs; with a
  // Mode other than tomIgnore also its edit state, work record, path, key
  // and range, and (tomCopy) a copy of or (tomMove) its bookmark list.
  void TakeOver(TQvlAccessor& Accessor, TQvlTakeOverMode Mode);
  void AddFullTextResult(std::unique_ptr<TQvlFulltextResult> FullTextResult);
  void ClearFullTextResults();
  TQvlFulltextResult* FullTextResult() const { return FFullTextResult.get(); }
  // Scratch key buffer Index (IndexInfoSize bytes, zero-filled), made on
  // first use and freed when the path changes.
  uint8_t* GetIndexWorkInfo(int32_t Index);

  // ---- Access path ----
  // AccessId: an index number, 100 record-number order, 101 bookmark order.
  // An index that cannot be opened raises EQvlEngine 95.
  void SetAccess(TQvlSortNo AccessId, bool Reverse);
  void SetAccess(TQvlAccessType AccessType, TQvlIndexNo IndexNo, bool Reverse);
  // The index and range Condition names as the best (not reversed).
  void SetBestAccess(TQvlCondition& Condition);
  // Bounds are index entries of IndexInfoSize bytes; null clears that side.
  void SetRange(TQvlIndexNo IndexNo, const uint8_t* LowerBound, const uint8_t* UpperBound);
  // Bounds as key texts (levels split at Separator); empty clears that side.
  int16_t SetRange(TQvlIndexNo IndexNo, const String& LowerBound, const String& UpperBound, char16_t Separator);
  void ClearRange();
  // The bound buffers (record number 0: not set).
  void GetRange(const uint8_t*& LowerBound, const uint8_t*& UpperBound) const;
  bool HasRange() const;

  // ---- Filter ----
  void SetFilter(std::unique_ptr<TQvlCondition> Filter);
  // Hands the old filter back.
  std::unique_ptr<TQvlCondition> ExchangeFilter(std::unique_ptr<TQvlCondition> Filter);
  TQvlCondition* Filter() const { return FFilter.get(); }
  bool IsFiltered() const { return FFilter != nullptr; }

  // ---- Bookmarks ----
  TQvlBookmarkList& Bookmarks() const { return *FBookmarks; }
  void SetBookmarks(std::unique_ptr<TQvlBookmarkList> Bookmarks);
  // Hands the old list back.
  std::unique_ptr<TQvlBookmarkList> ExchangeBookmarks(std::unique_ptr<TQvlBookmarkList> Bookmarks);
  // By the index expression SortOrder, or numerically when it is empty.
  int16_t SortBookmarks(const String& SortOrder);
  // The list changed order: the sequence number on the bookmark path is unknown.
  void BookmarksChanged();
  // Appends every record for which Condition holds (and, with a reference
  // accessor, that accessor finds valid) to Bookmarks.
  // 0, or the negative result that ended the walk early (a damaged index).
  int16_t AppendBookmarks(TQvlCondition& Condition, TQvlAccessor* ReferenceAccessor, TQvlBookmarkList& Bookmarks);
  // Deletes every record for which Condition holds from Bookmarks.
  void RemoveBookmarks(TQvlCondition& Condition, TQvlBookmarkList& Bookmarks);
  // Deletes every entry of Bookmarks for which Condition does not hold.
  void IntersectBookmarks(TQvlCondition& Condition, TQvlBookmarkList& Bookmarks);

  // ---- Positioning (0 success, -19 no record, other negative an error) ----
  void ToBoT();
  int16_t First();
  int16_t Last();
  int16_t Next();
  // Next from before the first record of an index range whose two bounds
  // are one key (equal levels by Order, the upper bound of the largest
  // record number), the index searched by Order, the inline order
  // GetInt32KeyOrder gives for index IndexNo, the current one. 1, unmoved,
  // when the accessor is not so placed (filtered, reversed, other bounds,
  // another path): Next is the step then.
  int16_t NextInKeyRange(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order);
  // Next from a record of the unfiltered, forward path of index IndexNo,
  // the tree and the upper bound compared by Order (as above); 1, unmoved,
  // for any other state.
  int16_t NextByOrder(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order);
  int16_t Prior();
  int16_t MoveBy(int32_t Delta);
  int16_t GotoRecord(int32_t RecordNo);
  // The new record number, or a negative result.
  int32_t GotoSequenceNo(int32_t SequenceNo);
  bool IsValidRecord();
  bool IsValidRecord(int32_t RecordNo, const uint8_t* RecBuffer, const uint8_t* IndexBuffer);
  // 1 and positioned when the key text is found exactly, else 0; -95 when
  // the index cannot be opened.
  int16_t LocateRecord(TQvlIndexNo IndexNo, const String& IndexString, char16_t Separator);
  // The first valid record at or after IndexInfo (of IndexItemCount leading
  // columns when Exact); its number, or 0 with the position unchanged.
  int32_t LocateRecord2(TQvlIndexNo IndexNo, const uint8_t* IndexInfo, int32_t IndexItemCount, bool& Exact);
  bool FindFirstCommonRecord(TQvlAccessor& Accessor, bool Move);

  // Hands the entries that forward steps from before the first record would
  // go through on the current index path (its range included) to Visit in
  // runs, without stepping: for a pass over a path without filter, bookmarks
  // or full-text result, not reversed and not editing. Afterwards the
  // accessor stands on the last entry handed, as after those steps (before
  // the first record when none was). 0 walked (also when Visit stopped it),
  // 1 when the path is not walked this way (step through it instead), below
  // 0 an error (recorded).
  int16_t WalkPath(const TQvlKeyRunVisitor& Visit);
  // The same for a pass in record order: the records the steps would go
  // through (the record-number range included) handed to Visit in runs read
  // in place, under the read lock taken once. Afterwards the accessor
  // stands on the last record handed, its record to be read again. 0 walked,
  // 1 when not walked this way, below 0 an error (recorded).
  int16_t WalkRecords(const TQvlRecordRunVisitor& Visit);

  // ---- Properties ----
  const String& Name() const { return FName; }
  void SetName(const String& Value) { FName = Value; }
  const String& Tag() const { return FTag; }
  TQvlServices& Services() const { return FRelation->Services(); }
  bool ReadOnly() const { return FRelation->ReadOnly(); }
  bool IsUnidirectional() const { return FIsUnidirectional; }
  bool IsSequenced() const { return true; }
  TQvlRltnIdx RltnIdx() const { return FRelation->RltnIdx(); }
  TQvlRelation* Relation() const { return FRelation; }
  // Native sort definition (record-number path), the index's (index path),
  // else null.
  const TQvlSortDef* CurrentSortDef() const;
  TQvlIndexNo CurrentIndexNo() const { return FCurrentIndexNo; }
  bool Reverse() const { return FReverse; }
  // Bytes of a key on the current path; -1 without a path.
  int32_t IndexInfoSize() const;
  TQvlAccessType AccessType() const { return FCurrentAccessType; }
  TQvlEditState EditState() const { return FCurrentEditState; }
  // -1 when it is not known (a filtered or bounded path over 10,000 records).
  int32_t RecordCount();
  // -1 before the first record, 0 the appended record, n > 0 record n.
  int32_t RecordNo() const { return FCurrentRecordNo; }
  // Whether the accessor's relation lies on the side of an outer join that
  // may have no partner row: its columns are read as nullable values.
  bool MayLackRow() const { return FMayLackRow; }
  void SetMayLackRow(bool Value) { FMayLackRow = Value; }
  // False while browsing without a current record (a join row without a
  // partner on this side); a lent buffer is always a row.
  bool OnRow() const {
    return FLentBuffers > 0 || FCurrentEditState != TQvlEditState::esBrowse || FCurrentRecordNo > 0;
  }
  // 1-based place on the path; -2 when it cannot be determined.
  int32_t SequenceNo();
  bool RecordDeleted() const { return FRecordDeleted; }
  const uint8_t* CurrentIndexInfoPtr() const { return FCurrentIndexInfo.data(); }
  TQvlBlobDataList& PendingBlobs() { return FPendingBlobs; }

  const TQvlRecordDeletedEvent& OnRecordDeleted() const { return FOnRecordDeleted; }
  void SetOnRecordDeleted(TQvlRecordDeletedEvent Value) { FOnRecordDeleted = std::move(Value); }
  const TQvlRelationChangedEvent& OnRelationChanged() const { return FOnRelationChanged; }
  void SetOnRelationChanged(TQvlRelationChangedEvent Value) { FOnRelationChanged = std::move(Value); }
  const TQvlRelationEmptiedEvent& OnRelationEmptied() const { return FOnRelationEmptied; }
  void SetOnRelationEmptied(TQvlRelationEmptiedEvent Value) { FOnRelationEmptied = std::move(Value); }

  // ---- Record buffers ----
  // The work buffer while the current record is the work record, else the
  // current buffer (re-read when stale; a failed read is ignored).
  uint8_t* RecordPtr();
  // The same; a failed re-read raises EQvlEngine 9999.
  uint8_t* RecordPtrExc();
  int16_t UpdateRecBuf();
  void InvalidateRecBuf() { FCurrentRecBufUpdated = false; }
  bool RecBufUpdated() const { return FCurrentRecBufUpdated; }
  void GetRecord(uint8_t* RecBuffer);
  void SetRecord(const uint8_t* RecBuffer);
  // Lends an outside buffer of RecordSize bytes; answers the one it replaces.
  uint8_t* SwitchRecBuffer(uint8_t* RecBuffer);
  void UnswitchRecBuffer(uint8_t* RecBuffer);
  int16_t InitRecord(bool Preset);
  // Value of column FieldNo (1-based) referring into the current buffer.
  TQvlDataValue* GetField(int16_t FieldNo);
  const TQvlDataType* GetDataType(int16_t ColumnNo) const;

  // ---- Values (FieldNo 1-based) ----
  int16_t GetValue(int16_t FieldNo, TQvlDataValue& DataValue, const TQvlDataType& DataType);
  // While on, GetValue takes a column that the current index holds whole
  // (fixed-size, not text) from the index entry the accessor stands on and
  // leaves the record unread. For readers that change nothing meanwhile (a
  // query's pass under its read lock); a new access path turns it off.
  void SetKeyReads(bool Value) { FKeyReads = Value && FKeyReadsAllowed; }
  bool KeyReads() const { return FKeyReads; }
  // Off: key reads stay off, so that every entry is checked against the
  // record it names (a pass over a table its own statement writes, whose
  // index may be damaged). On again when the accessor is renewed.
  void AllowKeyReads(bool Value) {
    FKeyReadsAllowed = Value;
    FKeyReads = FKeyReads && Value;
  }
  // Under key reads: the image of column FieldNo inside the index entry the
  // accessor stands on, laid out as the record holds it; nullptr when the
  // record must be read for it. Valid until the accessor moves.
  const uint8_t* KeyFieldBytes(int16_t FieldNo);
  // The bytes of column FieldNo of the current record, laid out as the
  // record holds them, where GetValue would read them (the index entry under
  // key reads, else the current or work buffer); nullptr for a long column
  // or a bad number. Valid until the accessor moves or its record changes.
  const uint8_t* CurrentFieldBytes(int16_t FieldNo);
  // The same for a readers that checked once that FieldNo is a column of
  // fixed size lying at RecordOffset in the records: no type lookup per row.
  const uint8_t* CurrentFieldBytesAt(int16_t FieldNo, int32_t RecordOffset);
  // Under key reads on an index path: where the image of column FieldNo
  // lies in each entry of the path (from the entry's start), as
  // KeyFieldBytes finds it; -1 when the record must be read for it.
  int32_t KeyColumnOffset(int16_t FieldNo);
  int16_t SetValue(int16_t FieldNo, const TQvlDataValue& DataValue, const TQvlDataType& DataType);
  // Whole memo, blob or wide-memo value; -52 for other columns.
  int16_t GetLongValue(int16_t FieldNo, TQvlDataValue& DataValue, const TQvlDataType& DataType);
  // Test 3 always reads the record; otherwise the key serves when it can
  // (result 0) and a read answers 1.
  int16_t GetFieldValue(int16_t Test, int16_t FieldNo, TQvlDataValue& Value);
  int16_t PutFieldValue(int16_t FieldNo, const TQvlDataValue& Value, const TQvlDataType& DataType);
  int16_t GetAsString(int16_t FieldNo, AnsiString& S);
  int16_t GetAsString(int16_t FieldNo, String& S);
  int16_t SetAsStringA(int16_t FieldNo, const AnsiString& S, bool Undefined);
  int16_t SetAsStringW(int16_t FieldNo, const String& S, bool Undefined);
  // False for a NULL field.
  bool ReadInt32(int16_t FieldNo, int32_t& Value);
  void WriteInt32(int16_t FieldNo, int32_t Value, bool IsNull);
  int32_t GetRecordId();
  int32_t GetRecordId(int32_t& RecordId);
  int32_t SetRecordId(int32_t RecordId);

  // ---- Long values (memo 7, blob 11, wide memo 19) ----
  // MaxLen below 0: no limit. A blob carries its 2 type bytes first.
  int16_t GetMemo(int16_t FieldNo, AnsiString& Memo, int32_t MaxLen);
  int16_t GetBlob(int16_t FieldNo, AnsiString& Data, int32_t MaxLen);
  // MaxLen in characters.
  int16_t GetWideMemo(int16_t FieldNo, String& Memo, int32_t MaxLen);
  int16_t SetMemo(int16_t FieldNo, const AnsiString& Memo);
  int16_t SetBlob(int16_t FieldNo, const AnsiString& Data);
  int16_t SetWideMemo(int16_t FieldNo, const String& Memo);
  // Starts reading a long value in chunks: its size in bytes (a blob's
  // without its type bytes), or 0 or less when nothing is transferred.
  int32_t InitGetBlob(int16_t FieldNo, int32_t MaxSize, uint16_t& BlobType);
  // Size bytes from byte Start (a blob: after the type bytes, so -2 takes
  // them in). A chunk outside the value is refused with message 49.
  int16_t GetBlobChunk(int32_t Start, int32_t Size, void* Data);
  void DoneGetBlob();
  // Starts writing a long value of Size bytes (a blob: type bytes included).
  int16_t InitSetBlob(int16_t FieldNo, int32_t Size);
  // A chunk outside the announced size is refused with message 49.
  int16_t SetBlobChunk(int32_t Start, int32_t Size, const void* Data);
  void DoneSetBlob();
  int16_t GetBlobType(int16_t FieldNo);
  int64_t GetBlobSize(int16_t FieldNo);
  bool HasPendingBlob(int16_t FieldNo);

  // ---- Copying records ----
  int16_t AssignRecordFrom(TQvlAccessor& Source, bool CopyRecordId);
  int16_t AssignRecordFrom(TQvlAccessor& Source, const TQvlTransferVector& Mapping, bool CopyRecordId);
  // Converts through text where the column types differ.
  int16_t TransferRecordFrom(TQvlAccessor& Source, const TQvlTransferVector& Mapping);

  // ---- Editing ----
  int16_t Append();
  int16_t AppendDuplicate();
  // Waits for the edit lock up to the session's LockingTimeout (ms).
  int16_t Edit();
  int16_t Post();
  void Cancel();
  int16_t AppendRecord();
  int16_t ReplaceRecord(const uint8_t* OrigRecBuffer);
  int16_t DeleteRecord();
  // Writes RecordPtr to record RecordNo (0: appends) without changing the
  // edit state.
  int16_t WriteTo(int32_t RecordNo);

  // ---- IRelationListener ----
  void GetListenerTag(String& Tag) override;
  void ListenerRecordDeleted(int32_t DeletedRecordNo, int32_t MovedRecordNo) override;
  void ListenerRecordChanged(int32_t RecordNo) override;
  void ListenerRelationChanged() override;
  void ListenerRelationEmptied() override;
  void ListenerCanRemoveIndex(TQvlIndexNo IndexNo, bool& CanRemove) override;
  void ListenerIndexRemoved(TQvlIndexNo IndexNo) override;
  bool ListenerIsEditingRecord(int32_t RecordNo) override;

 private:
  // A saved position (walks that fail put it back).
  struct TPosition {
    int32_t RecordNo = -1;
    int32_t SequenceNo = -1;
    std::vector<uint8_t> Key;
  };

  // Path and buffers.
  // Buffers of an accessor closed earlier on this thread, when there are.
  void TakeShelvedBuffers();
  // Leaves the buffers to the next accessor made on this thread.
  void ShelveBuffers() noexcept;
  void ReallocKeyBuffers();
  bool NativeSortHasLevels() const;
  void RecalcCurrentKey(const uint8_t* RecBuffer);
  bool UpperSet() const;
  bool LowerSet() const;
  const uint8_t* LowerPtr() const { return LowerSet() ? FRangeLowerBound.data() : nullptr; }
  const uint8_t* UpperPtr() const { return UpperSet() ? FRangeUpperBound.data() : nullptr; }
  bool KeyOutOfRange(const uint8_t* Key);
  // Records message 95 for an index that is not open; its negated code.
  int16_t IndexNotOpen(TQvlIndexNo IndexNo);
  // A step met an entry naming no record (below 1): back on record From,
  // message 95 negated.
  int16_t EntryNamesNoRecord(int32_t From);
  void BindFields();
  void ClearPendingBlobs() { FPendingBlobs.clear(); }

  // Movements.
  int16_t FilterTest();
  // A filter that holds exactly for fixed tests of columns the walked index
  // entries hold is tested on the current entry, without reading the
  // record: 1 or 0, -1 when the filter must be evaluated.
  int16_t KeyFilterTest();
  // Order: the index is searched by it, and an entry lies within the range
  // when its levels equal the lower bound's (NextInKeyRange's range).
  int16_t RawFirst(const TQvlInt32KeyOrder* Order = nullptr);
  int16_t RawLast();
  int16_t RawNext(const TQvlInt32KeyOrder* Order = nullptr);
  bool TakesOrder(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order) const;
  int16_t RawPrior();
  int16_t RawForward() { return FReverse ? RawPrior() : RawNext(); }
  int16_t RawBackward() { return FReverse ? RawNext() : RawPrior(); }
  void Moved();
  TPosition SavePosition();
  // The same into Position, keeping its buffer (no allocation per step).
  void SavePosition(TPosition& Position);
  void RestorePosition(const TPosition& Position);
  // Where a filtered step started, kept for the next step's use; a step
  // the filter's evaluation takes meanwhile saves its own.
  TPosition FStepStart;
  bool FStepStartInUse = false;
  int16_t FirstOrLast(bool Forward);
  int16_t Step(bool Forward);
  // The bookkeeping after an unfiltered raw step whose result is Rc: the
  // sequence number and the deleted mark; Rc when it failed, else 0.
  int16_t AfterRawStep(int16_t Rc, bool FromBoT, bool Forward);
  int32_t BookmarkSlot() const;
  // Places on the path without the filter; -1 when not known.
  int32_t UnfilteredCount();
  int32_t PathCount();
  int32_t CountByWalking();
  int32_t ComputeSequenceNo();

  // Long values.
  int32_t FindBlob(int16_t FieldNo) const;
  int32_t FindOrAddBlob(int16_t FieldNo);
  void FreeBlob(int32_t Index);
  // Ends a transfer; a transient read entry is freed.
  void EndBlobTransfer();
  int16_t SetLongValue(int16_t FieldNo, int16_t Type, const TQvlDataValue& DataValue, const TQvlDataType& DataType);
  static int32_t BlobDataSize(int16_t ColumnType, const TQvlBlobData& Entry);
  bool CurrentIsWork() const { return FCurrentRecordNo >= 0 && FCurrentRecordNo == FWorkRecordNo; }
  int16_t ColumnType(int16_t FieldNo) const;
  int16_t CopyColumn(TQvlAccessor& Source, int16_t SourceFieldNo, int16_t DestFieldNo);
  int16_t PrepareNewRecord(uint8_t* RecBuffer);
  // Offset of column FieldNo's image in the current index key; -1 when the
  // key does not hold it whole.
  int32_t KeyFieldOffset(int16_t FieldNo);

  TQvlRelation* FRelation;
  String FName;
  String FTag;
  bool FIsUnidirectional = false;
  TQvlAccessType FCurrentAccessType = TQvlAccessType::tatRecordNo;
  TQvlIndexNo FCurrentIndexNo = kNoIndex;
  bool FReverse = false;
  std::unique_ptr<TQvlCondition> FFilter;
  // What KeyFilterTest found for the filter and index it was worked out for:
  // the tests, each column's place in the entries resolved once.
  struct TKeyFilter {
    const TQvlCondition* Filter = nullptr;
    TQvlIndexNo IndexNo = kNoIndex;
    bool OnEntries = false;
    TQvlFixedTests Tests;
  };
  TKeyFilter FKeyFilter;
  // The entries that follow Last on the index path up to the upper bound,
  // read ahead in one walk of the tree while the relation kept its read
  // lock; they serve forward steps while its records stay unchanged.
  struct TEntryRun {
    TQvlIndexNo IndexNo = kNoIndex;
    uint64_t Stamp = 0;
    std::vector<uint8_t> Upper;
    bool HasUpper = false;
    std::vector<uint8_t> Entries;
    int32_t Count = 0;
    int32_t Next = 0;
    // The walk ended at the bound or the index's end after the last entry.
    bool Ended = false;
  };
  TEntryRun FRun;
  // Consecutive steps of the current index walk in one direction. While
  // nothing changes, a walk meets each entry once: one that takes more steps
  // than the relation has records leads round in a circle (damage). The
  // table's changes (this process's own, and the others' it takes in when it
  // locks the table) may put entries in the walk's way again; past that
  // bound the walk then looks at each step, which in a sound index leads on
  // from the entry it started from, and a circle must lead back. The counts
  // are read only once a walk passes Limit, so a walk costs a count and a
  // comparison per step until then.
  static constexpr int64_t kFreeIndexSteps = 64;
  struct TIndexWalk {
    int32_t At = -1;  // the record the last counted step reached
    bool Forward = true;
    int64_t Steps = 0;
    // The step up to which nothing is looked at.
    int64_t Limit = kFreeIndexSteps;
    // Each entry once more from where Changes was taken (0: not set yet).
    int64_t Bound = 0;
    uint64_t Changes = 0;  // the relation's change count when Bound was set
    bool Watching = false;
    // The entry the watched step started from.
    std::vector<uint8_t> From;
  };
  TIndexWalk FWalk;
  // Counts the step of an index walk from record From to the current one:
  // 0, or message 95 negated once the walk is seen to go round in a circle.
  int16_t CountIndexStep(int32_t From, bool Forward) {
    if (From != FWalk.At || Forward != FWalk.Forward) {
      FWalk.Forward = Forward;
      FWalk.Steps = 0;
      FWalk.Limit = kFreeIndexSteps;
      FWalk.Bound = 0;
      FWalk.Watching = false;
    }
    FWalk.At = FCurrentRecordNo;
    return ++FWalk.Steps <= FWalk.Limit ? int16_t{0} : LookAtIndexWalk();
  }
  // Before a step of a watched walk: the entry it starts from.
  void NoteIndexStepStart() {
    if (FWalk.Watching) FWalk.From.assign(FCurrentIndexInfo.begin(), FCurrentIndexInfo.end());
  }
  int16_t LookAtIndexWalk();
  // Whether the current entry lies beyond FWalk.From in the walk's direction.
  bool IndexStepLeadsOn();
  // The step after the current entry from the run: 0 when taken, 1 when
  // nothing follows within the range, -1 when the tree must be asked.
  int16_t NextFromRun();
  bool RunServes() const;
  void FillRun();
  std::unique_ptr<TQvlBookmarkList> FBookmarks;
  std::unique_ptr<TQvlFulltextResult> FFullTextResult;
  std::vector<uint8_t> FRangeLowerBound;
  std::vector<uint8_t> FRangeUpperBound;
  // The bound entries SetBestAccess had computed, kept for its next call:
  // two fresh entries of this size each time cost more than the search.
  std::unique_ptr<std::array<TQvlLongIndexInfo, 2>> FBestAccessBounds;
  int32_t FCurrentRecordNo = -1;
  int32_t FCurrentSequenceNo = -1;
  bool FCurrentRecBufUpdated = false;
  // Owned storage of the two record buffers; the pointers may be lent out.
  std::vector<uint8_t> FCurrentRecStore;
  std::vector<uint8_t> FWorkRecStore;
  uint8_t* FCurrentRecBuf = nullptr;
  uint8_t* FWorkRecBuf = nullptr;
  std::vector<TQvlDataValue> FFields;
  int32_t FWorkRecordNo = -1;
  int32_t FWorkRecordId = -1;
  TQvlBlobDataList FPendingBlobs;
  int32_t FSavedRecordNo = -1;
  TQvlEditState FCurrentEditState = TQvlEditState::esBrowse;
  bool FRecordDeleted = false;
  std::vector<uint8_t> FCurrentIndexInfo;
  std::vector<std::vector<uint8_t>> FSortInfoWorkBuffers;
  int32_t FKeySize = 4;
  int16_t FBlobTransferFieldNo = 0;
  bool FBlobTransferWriting = false;
  bool FBlobTransferTransient = false;
  // Bytes announced by InitSetBlob for the active writing transfer.
  int32_t FBlobTransferSize = 0;
  // A full-size key for the relation's calls that take one.
  std::unique_ptr<TQvlLongIndexInfo> FKeyScratch;
  bool FKeyReads = false;
  bool FKeyReadsAllowed = true;
  bool FMayLackRow = false;
  // Buffers lent by SwitchRecBuffer and not yet given back.
  int32_t FLentBuffers = 0;
  // Key offsets per column (-1: not held whole) of index FKeyOffsetsIndexNo.
  TQvlIndexNo FKeyOffsetsIndexNo = kNoIndex;
  std::vector<int32_t> FKeyOffsets;
  TQvlRecordDeletedEvent FOnRecordDeleted;
  TQvlRelationChangedEvent FOnRelationChanged;
  TQvlRelationEmptiedEvent FOnRelationEmptied;
};

}  // namespace engine
