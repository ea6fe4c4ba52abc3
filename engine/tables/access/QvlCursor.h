// The table cursor: the object behind a table handle of the handle-based
// interface. It wraps one accessor on one relation of a local session's
// catalog and adds sort orders, filters, marks, a user range, links to a
// master cursor and the interface's result codes; the process-wide table of
// local table handles (slots 1..65535) lives in this unit too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/storage/base/QvlBookmarkList.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "engine/tables/relation/QvlRelation.h"
#include "platform/rtl/String.h"

namespace engine {

class IQplContext;
class IQvlContextCondition;
class TQvlAccessorSet;
class TQvlCatalog;
class TQvlLocalSession;

// Result codes of the handle-based interface that cursors answer.
inline constexpr int16_t kCurOk = 0;
inline constexpr int16_t kCurFound = 1;
inline constexpr int16_t kCurTableFull = -2;
inline constexpr int16_t kCurUnknownColumn = -10;
inline constexpr int16_t kCurNoRecord = -11;
inline constexpr int16_t kCurInvalidAccess = -15;
inline constexpr int16_t kCurNoIndex = -16;
inline constexpr int16_t kCurInvalidIndexDef = -18;
inline constexpr int16_t kCurNotInContext = -19;
inline constexpr int16_t kCurCannotDelete = -20;
inline constexpr int16_t kCurCannotWrite = -25;
inline constexpr int16_t kCurNoTableAccess = -31;
inline constexpr int16_t kCurInvalidCondition = -44;
inline constexpr int16_t kCurNotEditing = -57;
inline constexpr int16_t kCurEngineError = -100;
inline constexpr int16_t kCurInvalidTableHdl = -101;
inline constexpr int16_t kCurReadError = -201;

// Local table handles are slots 1..65535; larger handles belong to remote
// sessions, whose session handle is the upper 16 bits.
inline constexpr int32_t kQvlMaxLocalTableHdl = 65535;
// Capacity of a cursor's marks list and of the lists it hands on.
inline constexpr int32_t kQvlCursorListCapacity = 10000;

enum class TQvlFilterKind : uint8_t { tfkNone, tfkIncremental, tfkStatic, tfkBookmarks };

// Called after a record of the cursor's relation was deleted (RecNo2: the
// record that moved into its place, 0 when none).
using TQvlTableCallback = std::function<void(int16_t SessHdl, int32_t TableHdl, int32_t RecNo1, int32_t RecNo2)>;

// A filter or locate condition with the language context and the accessor
// set it runs on. Released condition first, then context, then the set,
// which forgets its accessors first (they belong to the cursor or catalog).
struct TQvlCursorCondition {
  TQvlCursorCondition();
  TQvlCursorCondition(const TQvlCursorCondition&) = delete;
  TQvlCursorCondition& operator=(const TQvlCursorCondition&) = delete;
  ~TQvlCursorCondition();

  std::unique_ptr<TQvlAccessorSet> Accessors;
  std::unique_ptr<IQplContext> Context;
  std::unique_ptr<IQvlContextCondition> Condition;
};

class TQvlCursor {
  // Only CreateClone can name it.
  struct TCloneTag {};

 public:
  // A cursor on relation RltnIdx of Session's catalog (the session must
  // outlive it); the accessor is tagged Name. Not yet open.
  TQvlCursor(int32_t ATableHdl, TQvlLocalSession& Session, TQvlRltnIdx RltnIdx, const String& Name);
  // Same session, relation and relation handle, a cloned accessor, the
  // source's base relations and an empty marks list; no filter state.
  static std::unique_ptr<TQvlCursor> CreateClone(int32_t ATableHdl, const TQvlCursor& Source);
  TQvlCursor(TCloneTag, int32_t ATableHdl, const TQvlCursor& Source);
  TQvlCursor(const TQvlCursor&) = delete;
  TQvlCursor& operator=(const TQvlCursor&) = delete;
  // Leaves its slot when it still holds one.
  virtual ~TQvlCursor();

  // ---- Lifecycle (virtual operations) ----
  // Browse and base relations, no active filter, then Rebuild (which may
  // raise EQvlEngine 6 for a sort order without an index).
  virtual void Open();
  // Cancels an edit or append and clears both filters.
  virtual void Close();

  // ---- Editing (virtual operations; 0 or a handle-interface code) ----
  virtual int16_t Append();
  virtual int16_t AppendDuplicate();
  // A new record carrying the key values of the master cursor PrimaryHdl.
  virtual int16_t AppendLinked(int32_t PrimaryHdl);
  // A new record carrying the key that the id text IdInfo gives ("a,b").
  virtual int16_t AppendWithIdInfo(const String& IdInfo);
  virtual int16_t AppendConfirm();
  virtual int16_t AppendCancel();
  virtual int16_t Edit();
  virtual int16_t EditConfirm();
  virtual int16_t EditCancel();
  virtual int16_t DeleteRecord();
  bool IsEditingRecord(TQvlRltnIdx ARltnIdx, int32_t ARecordNo) const;

  // ---- Table handles ----
  // Enters the cursor (not owned) into the first free slot: its handle,
  // also stored as TableHdl, or 0 when every slot is taken.
  int32_t RegisterHandle();
  // Empties the cursor's slot when it holds this cursor.
  void UnregisterHandle();

  // ---- Navigation ----
  // 1 on a record, -11 for an empty view, -201 for other errors.
  int16_t First();
  int16_t Last();
  // 0, -11 past the end, -201 for other errors.
  int16_t MoveBy(int32_t Delta);
  int16_t Next() { return MoveBy(1); }
  // The record number when it is valid in the view (-1: before the first
  // record, 0); -11 with the position unchanged otherwise.
  int32_t SetRecordNo(int32_t ARecordNo);
  int32_t SetSequenceNo(int32_t SequenceNo);
  int32_t GetSequenceNo();
  int16_t IsSequenced() const { return 1; }
  int32_t GetRecordNo() const;
  int32_t GetPhysicalRecordNo() const;

  // ---- Fields and records (field numbers 1-based) ----
  int32_t GetCountFields() const;
  int32_t GetRecordSize() const;
  // 0, or -10 outside the columns.
  int16_t GetFieldSpec(int32_t AFieldNo, TQvlFieldSpec& AFieldSpec) const;
  int16_t GetDataType(int32_t AFieldNo) const;
  String GetFieldName(int32_t AFieldNo) const;
  String GetPhysicalColumnName(int32_t AFieldNo) const;
  int16_t GetBaseField(int16_t AFieldNo, String& TableName, String& ColumnName) const;
  int32_t GetEnumValue(int16_t AFieldNo, const String& AEnumStr) const;
  // 0, or -10 when the relation answers an error.
  int16_t GetLinkInfo(int16_t FieldNo, int32_t RecordId, String& Str) const;
  // A null ARecordPtr reads the accessor's record.
  int16_t GetRecordField(const uint8_t* ARecordPtr, int32_t AFieldNo, int16_t ADataType, void* Buffer,
                         int32_t BufferLength, int32_t& Indicator);
  uint8_t* GetRecordPtr();
  // Always false: records are never compared field by field here.
  bool RecordFieldsEqual(const uint8_t* RecordPtr1, const uint8_t* RecordPtr2) const;
  // The relation grants reading, writing or appending.
  bool CanModify() const;
  // Copies the accessor's record (RecordSize bytes); a long column with a
  // value waiting to be stored shows block index -1 in the copy.
  int16_t GetRecord(uint8_t* ARecordPtr);
  // Copies into the accessor's record; negative long block indexes become 0.
  int16_t SetRecord(const uint8_t* ARecordPtr);
  // A null ARecordPtr writes the accessor's record; 0, -10 for an unknown
  // column, or the relation's conversion error.
  int16_t SetFieldAsString(uint8_t* ARecordPtr, const String& AFieldName, const AnsiString& AString);
  int16_t SetFieldAsStringW(uint8_t* ARecordPtr, const String& AFieldName, const String& AString);
  // The record id in the table a Link or Relation column refers to.
  int32_t FindLinkedRecordId(int16_t FieldNo, const String& IdInfo, int16_t& MatchKind);

  // ---- Long values in chunks ----
  int32_t InitGetBlob(int16_t FieldNo, int32_t MaxSize, uint16_t& BlobType);
  int16_t GetBlobChunk(int32_t Start, int32_t Size, void* Data);
  // Size bytes from the start into Blob, then DoneGetBlob.
  int16_t PerformGetBlob(void* Blob, int32_t Size);
  void DoneGetBlob();
  int16_t InitSetBlob(int16_t FieldNo, int32_t Size);
  int16_t SetBlobChunk(int32_t Start, int32_t Size, const void* Data);
  void DoneSetBlob();
  int16_t SetBlob(int16_t FieldNo, const void* Blob, int32_t Size);

  // ---- Sort order, access path, user range ----
  // Empty IndexName: record-number order. 0, -16, or an engine error's
  // negated code (recorded).
  int16_t SetIndex(const String& IndexName, bool Reverse);
  int16_t SetSortOrder(const String& SortOrder);
  // "" or "Nummer": record numbers; "Markierung": the marks (SwitchMarks
  // exchanges them with the path list); otherwise an index name.
  int16_t SetAccess(const String& Name, bool SwitchMarks);
  // Bounds from two records of the relation; counts of 0 or less: all levels.
  int16_t SetUserRange(const uint8_t* RangeLower, const uint8_t* RangeUpper, int32_t FieldCountStart,
                       int32_t FieldCountEnd);
  void ClearUserRange();

  // ---- Catalog accessor hand-over ----
  // Takes over the position, buffers, path and a copy of the bookmarks of
  // the catalog's accessor for the relation.
  void AttachTable();
  // Context's accessor for the relation takes them over from this cursor.
  void RestoreTable(TQvlAccessorSet& Context);
  TQvlRltnIdxSet GetBrowseFiles() const { return TableBrowseFiles; }

  // ---- Properties ----
  TQvlLocalSession& Session() const { return *FSession; }
  TQvlRltnIdx RltnIdx() const { return FRltnIdx; }
  int16_t DFNo() const { return FDFNo; }
  TQvlAccessor& Accessor() const { return *FAccessor; }
  const TQvlTableCallback& OnChangeProc() const { return FOnChangeProc; }
  void SetOnChangeProc(TQvlTableCallback Value) { FOnChangeProc = std::move(Value); }
  int32_t TableHdl() const { return FTableHdl; }
  int32_t PrimHdl() const { return FPrimaryTableHdl; }
  // Makes the cursor a link-table cursor of the primary table handle.
  void SetPrimHdl(int32_t Value) { FPrimaryTableHdl = Value; }
  TQvlFilterKind ActiveFilterKind() const { return FActiveFilterKind; }
  const TQvlRltnIdxSet& BaseFiles() const { return FBaseFiles; }
  int32_t RecordSize() const { return GetRecordSize(); }
  int32_t RowCount() const { return FAccessor->RecordCount(); }
  int32_t RecordCount() const { return FAccessor->RecordCount(); }
  int32_t RecordNo() const { return FAccessor->RecordNo(); }
  bool DirtyFlag() const { return FDirtyFlag; }
  TQvlCatalog& Catalog() const;
  TQvlRelation& Relation() const;

  // --- Filters, marks, links and bulk operations ---
  // ---- Filters ----
  // Compiles a non-empty FilterExpression (bits 0x10, 0x20, 0x40 of Mode:
  // case-insensitive, jokers, local formats) and applies it by Mode's low
  // four bits: 1 static filter, 3/6/7 remove from, intersect with, add to
  // the marks (Background only), 15 incremental filter. Background works on
  // the pending filter and the marks, else on the filter in force. Compile
  // errors pass as EQvlEngine.
  void SetUserSqlFilter(const String& FilterExpression, TQvlExpressionSyntax Syntax, int16_t Mode, bool Background);
  // A static filter on the full-text hits of AFilter (Mode is not used).
  void SetWordFilter(const String& AFilter, int16_t Mode, bool Background);
  // The pending filter comes into force: 0.
  int16_t ActivateFilter();
  // The filter in force goes back to the pending one.
  void DeactivateFilter();
  // Recomputes the view: links, static filters, sort order and user range;
  // the current record is sought again. Raises EQvlEngine 6 for a sort
  // order without an index and 9999 when the parent link fails.
  void Rebuild();
  // With CheckNet other processes' changes are caught up first; a dirty
  // cursor recollects its static records (or is rebuilt when linked): 1,
  // else 0.
  int16_t Refresh(bool CheckNet);
  // Catches up the changes of other processes on the shown and base
  // relations: 0 or the first failure.
  int16_t CheckModifications();
  // What Close does to the filters: the active filter goes back to the
  // pending one, then the pending filter is cleared.
  void CloseFilters();
  // Keeps the marks and the accessor's list up to date for the record just
  // posted by AppendConfirm (IsEdit false) or EditConfirm (IsEdit true).
  void UpdateFilterLists(bool IsEdit);

  // ---- Marks (a record is marked at most once) ----
  // Raises EQvlEngine 19 outside 1..record count.
  void AddMark(int32_t RecNo);
  void RemoveMark(int32_t RecNo);
  int16_t ToggleMark(int32_t RecNo);
  bool IsMarked(int32_t RecNo) const;
  void ClearMarks();
  int16_t Unmark();
  // Writes the marks as Int32 values into Buffer (room for CountMarks
  // values); their count.
  int32_t GetMarks(int32_t* Buffer) const;
  void GetMarks(TQvlBookmarkList& Bookmarks) const;
  int32_t CountMarks() const { return FUserBookmarks->Count(); }
  // 0, or -100 when the order cannot be used.
  int16_t SortMarks(const String& SortOrder);
  // Swaps the marks with Accessor's bookmark list.
  void ExchangeMarks(TQvlAccessor& Accessor);
  // Moves through the view to the next marked record (backwards for a
  // negative Delta; Restart from the first or last): 1, -11 or -31.
  int32_t GotoMark(int32_t Delta, bool Restart);
  // Deletes the marked records under the write lock: 0, -19, -31 or the
  // first failed deletion. A progress answer of 1 stops before a deletion.
  int16_t DeleteMarkedRecords(const TQvlProgressFunc& ProgressFunc, bool Transaction);
  // Not offered: marks nothing and answers 0.
  int32_t Mark(const String& Expression, int16_t Mode, const TQvlProgressFunc& ProgressFunc);

  // ---- Link to a master cursor ----
  // Shows the records of this relation that belong to record ParentRecNo
  // of cursor ParentHdl (0 unlinks), sorted by SortBy: 0 or a negated
  // engine code (recorded).
  int16_t SetLink(int32_t ParentHdl, int32_t ParentRecNo, const String& StaticLink, const String& SortBy);

  // ---- Bulk operations ----
  // 1 when a record of the view satisfies the condition (moving there when
  // Mode's low four bits are 5), 0 when none does, -44 for a bad condition.
  int16_t Locate(const String& FilterExpression, TQvlExpressionSyntax Syntax, int16_t Mode);
  // Runs the compiled ReplacementText on every record that satisfies
  // ConditionText (all without one) under the write lock: the number of
  // records visited. Failures raise EQvlEngine (9999 keeps the last error).
  int32_t SearchAndReplace(const String& ConditionText, const String& ReplacementText,
                           const TQvlProgressFunc& ProgressFunc, bool Transaction);
  // Mode 1 appends each record of the view to Destination, destination
  // column i taking source column SourceColumns[i - 1] (0: left alone): the
  // number exported, a failed lock, append or post, or -114 when canceled.
  int32_t ExportInto(TQvlAccessor& Destination, const String& Selection, const std::vector<int32_t>& SourceColumns,
                     int32_t Mode, bool Transaction, const TQvlProgressFunc& ProgressFunc);

 protected:
  // Link to a master cursor.
  int32_t FParentTableHdl = 0;
  int32_t FPrimaryTableHdl = 0;
  int32_t FParentRecNo = 0;
  String FStaticLink;
  // Sort order as an index text; empty: record-number order.
  String FSorting;
  // The index the sort order was switched to by name: the path goes by it
  // while it is open, whatever its columns are called.
  String FSortIndexName;
  bool FSortReverse = false;
  // The filter in force.
  TQvlFilterKind FActiveFilterKind = TQvlFilterKind::tfkNone;
  std::unique_ptr<TQvlCursorCondition> FActiveCondition;
  String FActiveWordFilter;
  TQvlColumnNoList FActiveWordFilterColumns;
  // The pending filter.
  TQvlFilterKind FUserFilterKind = TQvlFilterKind::tfkNone;
  std::unique_ptr<TQvlCursorCondition> FUserCondition;
  String FUserWordFilter;
  TQvlColumnNoList FUserWordFilterColumns;
  // The marks, and the records of a pending static filter.
  std::unique_ptr<TQvlBookmarkList> FUserBookmarks;

 private:
  // Helpers of the filter, mark, link and bulk units.
  TQvlAccessor& CatalogAccessor() const;
  // Compiled on the cursor's own accessor (Incremental) or the catalog's,
  // prepared with the options Mode gives.
  std::unique_ptr<TQvlCursorCondition> MakeCondition(const String& Text, TQvlExpressionSyntax Syntax, int16_t Mode,
                                                     bool Incremental, bool ForLocate);
  void SetAccessorFilter(TQvlCursorCondition* Condition);
  void ClearUserFilter();
  void SortList(TQvlBookmarkList& List);
  void AppendSatisfying(TQvlCursorCondition& Condition, TQvlAccessor* Reference, TQvlBookmarkList& List);
  void RemoveSatisfying(TQvlCursorCondition& Condition, TQvlBookmarkList& List);
  void IntersectSatisfying(TQvlCursorCondition& Condition, TQvlBookmarkList& List);
  void FilterList(TQvlCursorCondition& Condition, TQvlBookmarkList& List, bool KeepSatisfying);
  void ApplyWordFilter(const String& Text, const TQvlColumnNoList& Columns, TQvlBookmarkList& List, int16_t Mode);
  // The records a static filter passes, in List (unsorted). Narrow: List
  // holds the base records of a linked view and is narrowed to them; else it
  // is filled anew, each record checked against Reference when given.
  void CollectStatic(TQvlCursorCondition* Condition, const String& WordFilter, const TQvlColumnNoList& Columns,
                     TQvlBookmarkList& List, bool Narrow = false, TQvlAccessor* Reference = nullptr);
  void CollectUserRecords();
  void CollectActiveRecords();
  TQvlColumnNoList WordFilterColumns() const;
  void SetSortedPath();
  // The index the sort order was switched to by name, when it is open; -1.
  TQvlSortNo NamedSortIndexNo();
  void ActivateFilterKind(TQvlFilterKind Kind, std::unique_ptr<TQvlCursorCondition> Condition, bool KeepAsPending,
                          std::unique_ptr<TQvlBookmarkList> List, const TQvlColumnNoList& Columns, const String& Text);
  void MarksFromPending();
  void InsertIntoList(int32_t RecNo, TQvlBookmarkList& List, bool IsEdit);
  int16_t LinkToParent();
  int16_t LinkWithoutParent();
  void CollectLinkedRecords(class IQvlQueryExecutionPlan& Plan);
  int16_t AddRelationColumnLinks(class TQvlAdlModel& Model, TQvlRelation& Holder, const String& Spec);
  void CopyColumnValue(TQvlAccessor& Destination, int16_t ToColumn, int16_t FromColumn);
  // --- end of filters, marks, links and bulk operations ---

 protected:
  // The accessor's events.
  void RecordDeleted(TQvlAccessor& Sender, int32_t Deleted, int32_t Moved);
  void RelationChanged();
  void RelationEmptied();

  TQvlLocalSession* FSession;
  TQvlRltnIdx FRltnIdx;
  int16_t FDFNo = 0;
  std::unique_ptr<TQvlAccessor> FAccessor;
  TQvlTableCallback FOnChangeProc;
  // The relation changed since the filters were last rebuilt.
  bool FDirtyFlag = false;
  int32_t FTableHdl;
  // User range on the current index; DateiVerweis 0: not set.
  std::unique_ptr<TQvlLongIndexInfo> FUserRangeLower;
  std::unique_ptr<TQvlLongIndexInfo> FUserRangeUpper;
  TQvlRltnIdxSet TableBrowseFiles;
  TQvlRltnIdxSet FBaseFiles;
  TQvlRltnIdxSet LockedFiles;

 private:
  void ConnectEvents();
  // Re-validates the view after a post: next, prior, first, else before
  // the first record.
  void RevalidateAfterPost();
  // Converts an accessor positioning result (-19 -> -11, other negative -> -201).
  static int16_t NavResult(int16_t Result, int16_t Success);
};

// ---- The process-wide table of local table handles ----

// Creates the empty table and its lock; the matching shut-down closes and
// frees the cursors the table owns, closes the others and empties it.
void CursorUnitStartup();
void CursorUnitShutdown();

// Starts and stops the cursor unit for a scope (after the engine's start-up).
class TQvlCursorUnitScope {
 public:
  TQvlCursorUnitScope() { CursorUnitStartup(); }
  ~TQvlCursorUnitScope() { CursorUnitShutdown(); }
  TQvlCursorUnitScope(const TQvlCursorUnitScope&) = delete;
  TQvlCursorUnitScope& operator=(const TQvlCursorUnitScope&) = delete;
};

// 1 <= Handle <= 65535 and the slot is in use.
bool IsValidTableHdl(int32_t Handle);
bool IsInvalidTableHdl(int32_t Handle);
// The cursor of a local handle; null when the slot is free or out of range.
TQvlCursor* GetCursorOfTableHdl(int32_t Handle);
// Remote handles: the upper 16 bits; local ones: the session of the
// cursor's relation handle, kept with the slot (the cursor is not read, so
// any thread may ask about any handle); 0 for a free slot.
int16_t GetSessionHdlOfTableHdl(int32_t Handle);
TQvlLocalSession* GetLocalSessionOfTableHdl(int32_t Handle);

// The interface's table creation: claims the first free slot, makes the
// cursor for it with Make, enters it (owned by the table) and opens it. The
// handle, or -2 when every slot is taken. When Make or Open raises, the
// slot is freed again and the exception passes.
using TQvlCursorFactory = std::function<std::unique_ptr<TQvlCursor>(int32_t TableHdl)>;
int32_t CreateTableCursor(const TQvlCursorFactory& Make);
// Takes the cursor out of its slot, closes it and frees it (when the table
// owns it): 0, or -101 for a handle that is not in use.
int16_t FreeTableCursor(int32_t Handle);
// Does the same for every table handle of session SessHdl: their number.
int32_t FreeTableCursorsOf(int16_t SessHdl);

}  // namespace engine
