// The relation that holds a query's result: each row is a tuple of record
// numbers, one per relation of the execution plan, and its values are
// composed on reading from the base records and calculated columns. Over
// one table with write rights the result is live: writes go to the base
// table and the base table's deletions remove the rows they concern.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "engine/sql/plan/QvlImageBlocks.h"
#include "engine/sql/plan/QvlResultRows.h"
#include "engine/sql/plan/QvlRowBatch.h"
#include "engine/sql/tree/QvlSubQueryResult.h"
#include "engine/storage/base/QvlKeptBlocks.h"
#include "engine/storage/schema/QvlExpressions.h"
#include "engine/storage/schema/QvlLanguageServices.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {

class TQplContext;
class TQvlAccessor;
class TQvlAccessorSet;
class TQvlCatalog;
class TQvlPlanPass;
class TQvlSqlVariableList;

// Where a result column's values come from.
enum class TCursorColumnKind : uint8_t { qckData = 0, qckCalculated = 1, qckAggregate = 2 };

struct TQvlColumnOrigin {
  TCursorColumnKind Kind = TCursorColumnKind::qckData;
  // Set for calculated columns: evaluated in the result set's own context
  // (see TQvlResultSet::Context), never in the statement that made it.
  std::unique_ptr<TQvlCalculation> Calculation;
};
using TQvlColumnOrigins = TQvlKeptList<TQvlColumnOrigin>;

// A query's work on the rows of its intermediate result while the fill
// finds them (a grouping's folds, the rows a DISTINCT keeps), so that the
// fill keeps the rows that work needs instead of every row.
class TQvlRowGrouping {
 public:
  virtual ~TQvlRowGrouping() = default;
  // The fill's whole pass: Rows gets one row per group, numbered from 0 in
  // the order they are appended (of a Sorted fill: in the sort key's order,
  // each group's last row); false: given up, the fill drops what was
  // appended and takes the rows itself.
  virtual bool TakePass(const TQvlPlanPass& Pass, TQvlResultRows& Rows, bool Sorted) = 0;
  // Whether a sorted fill the grouping did not take may key each row by the
  // sort order and keep each key's last row, folding the row on the way
  // (FoldRow); otherwise it sorts every row.
  virtual bool FoldsByKey() const = 0;
  // The row the accessors stand on folded into Group (numbered from 0 as
  // the keys are met; New: met first); false gives the keyed fill up.
  virtual bool FoldRow(int32_t Group, bool New) = 0;
};

// A preparation makes and frees at least one result: their blocks are kept.
class TQvlResultSet final : public TQvlRelation, public IQvlSubQueryResult {
 public:
  // The record-number order of the rows, the result's only index.
  static constexpr TQvlSortNo kRowOrder = kNativeSortNo;

  // Catalog: not owned, must outlive the result.
  TQvlResultSet(TQvlCatalog& Catalog, const String& Name);
  ~TQvlResultSet() override;
  QVL_KEPT_BLOCKS();

  // ---- Own operations ----
  // The result's name from now on (a result is named when the catalog gets
  // it, so that the names of the catalog's relations stay distinct).
  void SetName(const String& Name);
  // Takes both lists (parallel: origin i for column i + 1). A memo, binary
  // or wide-memo column that is calculated raises EQvlEngine 117.
  void SetSchema(std::unique_ptr<TQvlColumnDefs> ColumnDefs, TQvlColumnOrigins ColumnOrigins);
  // Shares Accessors with the executor that set it up: a result set that
  // fails to build is freed while the executor's context still reads them.
  void SetAccessors(std::shared_ptr<TQvlAccessorSet> Accessors);
  void SetVariables(std::unique_ptr<TQvlSqlVariableList> Variables);
  // The context over the result set's accessor set, in which calculated
  // columns are evaluated; lives as long as the result set.
  TQplContext* Context() const { return FContext.get(); }
  // Prepares the calculations of the calculated columns in Context with the
  // result set's variables (raises what their preparation raises).
  void PrepareCalculations();
  // Lets go of the query that made the result, which may be freed from now
  // on: the calls it set and its plan (which reads its conditions) are
  // dropped, and the rows held stand for the plan, so that filling again
  // (for a new sort order) sorts those rows instead of running the query.
  void Detach();
  void SetTopCount(int32_t Value) override { FTopCount = Value; }
  // Raised: a calculated column whose calculation fails raises its error to
  // whoever reads the row (an executor that reads the rows itself, which
  // has no row-by-row report), instead of reading as NULL with the error
  // recorded and the read's answer negative.
  void SetRaiseCalculationErrors(bool Raised) { FRaiseCalculationErrors = Raised; }
  // Takes the plan; the accessors get the deletion handler and the base
  // relations become those of the accessor set.
  void SetQueryExecutionPlan(std::unique_ptr<IQvlQueryExecutionPlan> Plan);
  // Comma-separated items ("-" descending, "$" dropped, braces removed): 0,
  // or -50 with message 50 for an item that names no column.
  int16_t SetSortOrder(const String& SortOrder);
  // Fills the rows from the plan: 0, -99 when the sorter fails, or minus an
  // engine message code. Grouping (not owned, may be null) is offered the
  // rows first; the rows it keeps are read once, so the fill keeps no images
  // of them.
  int16_t Recalc(TQvlRowGrouping* Grouping = nullptr);
  // The first row the plan finds alone, whatever the sort order and TOP:
  // all that existence needs. For a caller that holds the read locks of the
  // base relations (a correlated sub-query while its parent runs); 0 or
  // minus an engine message code.
  int16_t RecalcFirstRow();
  // Puts the accessors on row RecNo (1-based) without composing its record,
  // for a reader that reads only the base records; false (nothing done)
  // when a column is calculated (composing it may report an error) or RecNo
  // is outside the rows.
  bool PositionOnRow(int32_t RecNo);
  // An index of the one base relation whose levels are the sort order's
  // columns, each in the same direction, type and size: read along it, the
  // rows come in the sort order (equal keys in record order, as the sort
  // keeps the rows of a pass in record order). -1 when there is none.
  TQvlIndexNo IndexInSortOrder();
  // The plan's pass finds the rows in the sort order already: the fill
  // keeps them as found instead of sorting them.
  void SetRowsInSortOrder(bool Value) { FRowsInSortOrder = Value; }
  bool RowsInSortOrder() const { return FRowsInSortOrder; }
  // After a fill that kept groups: the group of row RecNo (1-based), as
  // the grouping numbered it; -1 otherwise.
  int32_t RowGroup(int32_t RecNo) const;
  // Each variable of Variables with a namesake here gives it its value
  // (and its type when it has none).
  void UpdateVariableValues(const TQvlSqlVariableList& Variables);
  // The accessors, put back on record order first when a fill left them
  // on its index paths, and on the last row read.
  TQvlAccessorSet* GetAccessorSet() const {
    SettleAccessors();
    return FAccessors.get();
  }
  TQvlSqlVariableList* Variables() const { return FVariables.get(); }
  // The rows' record numbers (for what they hold in memory).
  const TQvlResultRows& Rows() const { return FRows; }
  void SetFullTextResult(TQvlRltnIdx RltnIdx, std::unique_ptr<TQvlFulltextResult> FullTextResult);
  // Not read-only and exactly one relation in the plan.
  bool IsLive();
  TQvlRelation* GetPrimaryBaseRelation() const;
  int32_t GetPhysicalRecordNo() const { return -9999; }
  int16_t CalcAggregatedRecordFields() const { return 0; }
  int32_t TopCount() const { return FTopCount; }
  const TQvlColumnOrigin& ColumnOrigin(int32_t ColumnNo) const { return FColumnOrigins.at(ColumnNo - 1); }

  // Keeps the rows as they are now when a session other than this one has
  // a base relation open, so that reading them later, after that session
  // changed it, still shows the state the statement ran on (every row's
  // values and long values as then): called by the statement that filled
  // the result, while it holds its read locks. A result filled under this
  // session's write lock, or larger than the result-row memory bound, reads
  // its base records as before.
  void KeepSnapshotIfShared();
  // Whether the rows are read from such a copy.
  bool HoldsSnapshot() const { return FSnapshot.Kept; }

  // ---- As a sub-query's result (rows in their own order) ----
  int32_t SubResultRowCount() override { return RowCount(); }
  const TQvlDataType* SubResultColumnType(int16_t FieldNo) override;
  void ReadSubResultValue(int32_t RowNo, int16_t FieldNo, TQvlDataValue& Value) override;
  uint64_t SubResultVersion() override { return FSubResultVersion; }

  // ---- Own data ----
  bool GetActive() const override { return FUsingRowList; }
  String GetName() override { return FName; }
  String GetFullName() override { return FName; }
  int16_t GetLevel() override { return FTableLevel; }
  int32_t GetRecordSize() override;
  int32_t GetRecordCount() override { return RowCount(); }
  const TQvlSortDef& GetNativeSortDef() override { return *FIndexDef; }
  int32_t GetCapacity() override { return 100000; }
  bool GetExclusive() override;
  bool GetReadOnly() override;
  int16_t DoOpen(bool Force) override;
  int16_t DoClose() override;
  void ColumnDefsChanged() override;
  void ClearSchema() override;

  // ---- Row navigation ----
  int32_t GetFirstRecordNo() override;
  int32_t GetLastRecordNo() override;
  int32_t GetNextRecordNo(int32_t RecNo) override;
  int32_t GetPrevRecordNo(int32_t RecNo) override;
  int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) override;
  int16_t InitRecord(uint8_t* RecBuffer, bool Preset) override;

  // ---- The primary base relation ----
  int16_t BeginUpgrade(bool Wait) override;
  int16_t BeginWrite(bool Wait) override;
  int16_t BeginExclusive() override;
  int16_t EndUpgrade() override;
  int16_t EndWrite() override;
  int16_t EndExclusive() override;
  int16_t BerechneFormeln(uint8_t* ARecordPtr, const TQvlCalculationPurposes& Purposes) override;
  void CancelAutoNum(int32_t RecordId) override;
  int16_t Flush(bool NewFileSize) override;
  int32_t GetConstraintCount() override;
  TQvlCheckDef* GetConstraint(int32_t Index) override;
  int16_t CountReadLocks() override;
  int16_t CountWriteLocks() override;
  int16_t CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) override;
  int16_t EndEdit(int32_t RecordNo) override;
  int16_t SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) override;

  // ---- Every base relation ----
  int16_t BeginRead(bool Wait) override;
  int16_t EndRead() override;
  int16_t CheckUpdate() override;

  // ---- The base relation of a column ----
  int32_t GetBlobLength(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t GetBlobType(int16_t FieldNo, int32_t BlockIdx) override;
  int32_t GetMemoLength(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadBlobData(int16_t FieldNo, int32_t BlockIdx, AnsiString& BlobData) override;
  int16_t ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, String& BlobData) override;
  int16_t ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                         AnsiString& MemoStr) override;
  String GetBlobBaseDir(int16_t FieldNo) override;
  int16_t GetBaseField(int16_t AFieldNo, String& TableName, String& ColumnName) override;
  String GetPhysicalColumnName(int16_t AFieldNo) override;
  int16_t WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& BlobData) override;
  int16_t WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const String& BlobData) override;
  int16_t WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& MemoStr) override;

  // ---- Live writes ----
  int32_t AppendRecord(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs) override;
  int16_t ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer, const TQvlBlobDataList& Blobs,
                        int32_t RecNo) override;
  int16_t DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) override;
  // Deletes the base record of every row: the number deleted, or the first
  // failure when any row could not be deleted (rows deleted stay deleted).
  int32_t ClearDat() override;

  // ---- The rows as the result's only index ----
  int16_t FindColumn(StringView S, bool CaseSensitive) override;
  TQvlSortNo FindIndex(const TQvlSortDef& IndexDef, TQvlIndexFindOptions Options, bool& Reverse) override;
  using TQvlRelation::FindIndex;
  int16_t FindSortInfo(TQvlSortNo AccessId, const uint8_t* SearchInfo, uint8_t* FoundInfo) override;
  uint8_t* GetIndexWorkInfo(TQvlSortNo AccessId, int32_t WorkInfoIndex) override;

  // ---- Fixed answers ----
  int32_t GetIntegrityRuleCount() override { return 0; }
  TQvlForeignKeyDef* GetIntegrityRule(int32_t) override { return nullptr; }
  int16_t Check(TQvlRelation*, const TQvlProgressFunc&) override { return 0; }
  bool CanRealDelete() override { return true; }
  int16_t OpenForTranslate() override { return 0; }
  int16_t CloseForTranslate() override { return 0; }
  int16_t Setup(bool) override { return 0; }
  int32_t ReadNextRecordId() override { return 0; }
  int16_t GetFullTextIndexNo(const String&) override { return 0; }
  int16_t FindFtIndexNo(const TQvlColumnNoList&) override { return 0; }
  String GetRealIndexName(const String&) override { return String(); }
  int16_t GetNativeSortInfo(int32_t, uint8_t*) override { return -187; }

  // ---- Not supported: EQvlEngine 187 (NewIndex, InitIndex: recorded, -187) ----
  int16_t AdjustRecordId(const uint8_t* RecBuffer) override;
  int16_t DoGetLinkString(int32_t RecordId, String& Str) override;
  void MoveIndex(TQvlIndexNo IndexNoFrom, TQvlIndexNo IndexNoTo) override;
  int16_t NetUsers() override;
  void RemoveInd(TQvlIndexNo IndexNo) override;
  int16_t SearchFullText(const TQvlColumnNoList& Columns, const String& SearchExpression,
                         TQvlFulltextResult& FulltextResult, int16_t Mode,
                         const TQvlProgressFunc& ProgressFun) override;
  int16_t SetAutoNum(const uint8_t* RecBuffer) override;
  void Undo() override;
  void UpdateTable(int64_t TableChangeCount, int32_t RecordCount, int16_t IndexCount) override;
  int16_t NewIndex(const String& IndexName, const TQvlSortDef& IndexDef, int32_t Capacity,
                   const TQvlProgressFunc& ProgFun) override;
  int16_t InitIndex(const String& IndexName, const TQvlSortDef& IndexDef) override;
  // Raises the range error "Index number out of range".
  TQvlIndexFile* GetIndexFile(TQvlIndexNo IndexNo) override;

 private:
  // The empty order of a result that has none of its own.
  static const TQvlSortDef& NoOrder();
  // The result's own order, made empty on first use.
  TQvlSortDef& OwnOrder();
  TQvlRelation& Primary() const;
  TQvlAccessor& PrimaryAccessor() const;
  // The accessor and relation a data column reads; null for others.
  TQvlAccessor* BaseAccessor(int32_t ColumnNo) const;
  TQvlRelation* BaseRelationOf(int32_t ColumnNo) const;
  // The number of rows, and the record numbers of row RecNo (1-based, in
  // range): of the snapshot while one is kept.
  int32_t RowCount() const { return FSnapshot.Kept ? FSnapshot.Rows : FRows.Count(); }
  const int32_t* RowNumbers(int32_t RecNo) const;
  // The first record number of row RecNo; other numbers (0 for a new
  // record) pass.
  int32_t BaseRecordOf(int32_t RecNo) const;
  // Row Position (1-based) onto the accessors: 0, -19 outside the rows, or
  // the failure (message recorded) of a record the row names.
  int16_t PositionAccessors(int32_t RecNo) const;
  // Composes row RecNo of the snapshot anew from its base records (after a
  // write through the result), with its long values.
  void RecomposeSnapshotRow(int32_t RecNo);
  // The long values the composed Record refers to, kept in the snapshot.
  void KeepLongValues(const uint8_t* Record);
  // A long value of the snapshot: its key, and the kept bytes (memo, blob
  // with its type bytes) or text (wide memo); null when not kept.
  static uint64_t LongValueKey(int16_t FieldNo, int32_t BlockIdx) {
    return (uint64_t{static_cast<uint16_t>(FieldNo)} << 32) | static_cast<uint32_t>(BlockIdx);
  }
  const AnsiString* KeptBytes(int16_t FieldNo, int32_t BlockIdx) const;
  const String* KeptText(int16_t FieldNo, int32_t BlockIdx) const;
  // The accessors onto a row's record numbers (0 or less: before the
  // first): 0, or the first negative answer of an accessor's move.
  int16_t StandOnRow(const int32_t* Numbers, int32_t Width) const;
  // The current records into a result record: 0, or the negative result of
  // the first calculation that failed (its field stays null).
  int16_t ComposeRow(uint8_t* RecBuffer);
  // Only the given columns (1-based) of the current records; the other
  // fields stay null.
  void ComposeColumns(uint8_t* RecBuffer, const std::vector<int32_t>& Columns);
  int16_t ComposeData(uint8_t* RecBuffer, int32_t ColumnNo);
  // How ComposeData writes a data column from its base field, found once
  // per fill (the base fields do not change while the rows are read).
  enum class TComposeWay : uint8_t { None, Raw, Plain, Value };
  struct TComposeColumn {
    TComposeWay Way = TComposeWay::None;
    TQvlAccessor* Accessor = nullptr;
    const TQvlColumnDef* Def = nullptr;
    const TQvlColumnDef* Base = nullptr;
  };
  const TComposeColumn& ComposeColumn(int32_t ColumnNo);
  int16_t ComposeCalculated(uint8_t* RecBuffer, int32_t ColumnNo);
  void AppendCurrentRow(std::vector<int32_t>& Numbers) const;
  // The pass over the plan that every fill takes its rows from.
  TQvlPlanPass PlanPass();
  // Whether Grouping took the fill's pass (see TQvlRowGrouping::TakePass).
  bool GroupingTook(TQvlRowGrouping* Grouping, bool Sorted);
  int16_t FillRows();
  class TRowList;
  // Before a fill: no rows, nothing kept of the last ones.
  void ForgetRows();
  // After a fill: the rows are the result's.
  void RowsFilled();
  // Sorts the plan's rows in runs and merges the sorted runs; see TSortedFill.
  int16_t FillSortedRows();
  class TSortedFill;
  // The plan's pass keyed by the sort order, one row per key kept, each row
  // folded by Grouping (see TQvlRowGrouping::FoldRow); false when there is
  // no such grouping or it gave up (nothing kept).
  bool FillGroupRows(TQvlRowGrouping* Grouping);
  class TGroupFill;
  void FinishRecalc();
  // A fill leaves the accessors on the index paths its plan put them on, so
  // that a fill again (a correlated sub-query's, per outer row) finds them
  // there; anything else that reads through them puts them back on record
  // order first. At a fill's start, an accessor in any other state is put
  // back at once (the plan's leaves expect record order or their own path).
  void RestoreAccessPaths() const;
  // The access paths restored and the accessors put on the row ReadRecord
  // last read from its image (see FUnpositionedRow).
  void SettleAccessors() const;
  void RestoreAccessPath(TQvlAccessor& Accessor) const;
  void TakeOverAccessPaths();
  // The result record into the primary accessor's record.
  int16_t CopyToPrimary(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs);
  void AttachDeletionHandler(bool Attach);
  void OnBaseRecordDeleted(TQvlAccessor& Sender, int32_t DeletedRecordNo, int32_t MovedRecordNo);
  int16_t FindSortColumn(const String& Item);
  void ForgetSubResultRecords();
  // Row images: whether the rows being filled can keep them (sets the
  // segments), one composed record packed, and a row's record unpacked
  // (false when there is none or the base data may have changed since).
  bool CanKeepRowImages();
  // The data change count of each relation of the accessor set, in order.
  std::vector<uint64_t> DataChangeCounts() const;
  void PackRowImage(const uint8_t* Record, std::vector<uint8_t>& Images) const;
  // A segment of the row images that one column's base field fills
  // (Def null: a segment no column starts, always zero).
  struct TPlainImageColumn {
    const TQvlColumnDef* Def = nullptr;
    const TQvlColumnDef* Base = nullptr;
    int32_t Room = 0;
    // A value writes every byte of the field.
    bool Filled = false;
  };
  // The segments, when every column's field can be written straight from
  // its base field (see PlainFieldCopyable) and lies within its segment.
  bool PlainImageColumns(std::vector<TPlainImageColumn>& Columns);
  // The current base record's row into Record (only the columns' fields
  // are written: the rest stays as it was) and its image onto Images.
  void WritePlainRow(const std::vector<TPlainImageColumn>& Columns, const uint8_t* BaseRecord, uint8_t* Record,
                     std::vector<uint8_t>& Images) const;
  bool ReadRowImage(int32_t RecNo, uint8_t* RecBuffer);
  void ForgetRowImages();
  // Join row images: the rows of a join, composed from the records of its
  // relations while the fill has them (see FJoinImages). Whether every column can
  // be so composed (sets the columns and stamps), one row's image appended,
  // a row's record from its image (false when there is none or a base
  // relation's data may have changed since), and forgetting them.
  bool CanKeepJoinImages();
  // False when the images cannot take the row's (nothing appended).
  // Records: one per relation, placed as the accessor set orders them.
  // Froms: per relation, the record's byte that Records' bytes start at
  // (none: 0).
  bool AppendJoinImage(std::span<const uint8_t* const> Records, std::span<const int32_t> Froms = {});
  bool ReadJoinImage(int32_t RecNo, uint8_t* RecBuffer);
  void ForgetJoinImages();
  // Images kept while filling stay when Images and no base relation's data
  // changed meanwhile and every row has one; else they are forgotten.
  void KeepJoinImagesIf(bool Images);
  [[noreturn]] void NotSupported() const;
  // The plan of a detached result: the rows it held when it was filled again.
  class TKeptRowsPlan;

  TQvlCatalog& FCatalog;
  String FName;
  int16_t FTableLevel = 6;
  int32_t FTopCount = 0;
  TQvlColumnOrigins FColumnOrigins;
  std::shared_ptr<TQvlAccessorSet> FAccessors;
  std::unique_ptr<TQplContext> FContext;
  std::unique_ptr<TQvlSqlVariableList> FVariables;
  std::unique_ptr<IQvlQueryExecutionPlan> FPlan;
  // The order of the rows: FOwnIndexDef once one is set, else an empty
  // order that all results share (most results never get one).
  std::unique_ptr<TQvlSortDef> FOwnIndexDef;
  const TQvlSortDef* FIndexDef;
  std::vector<std::vector<uint8_t>> FIndexWorkInfos;
  bool FUsingRowList = false;
  bool FRowsInSortOrder = false;
  bool FRaiseCalculationErrors = false;
  // The last fill left the accessors on its access paths (see
  // RestoreAccessPaths).
  mutable bool FAccessPathsKept = false;
  // The row ReadRecord last read from its image without putting the
  // accessors on its base records (0: none); they are put there when
  // something reads through them. Forgotten when the rows change.
  mutable int32_t FUnpositionedRow = 0;
  // By column; empty until a row is composed after a fill or a change of
  // the schema or accessors.
  std::vector<TComposeColumn> FComposeColumns;
  TQvlResultRows FRows;
  // RecalcFirstRow's row, kept for its room.
  std::vector<int32_t> FFirstRowNumbers;
  // Per row, its group after a fill that kept groups; empty otherwise.
  std::vector<int32_t> FRowGroups;
  // The rows the plan's own steps hand to a fill, kept for their room.
  TQvlRowBatch FPassRoom;
  TQvlRltnIdxSet FReadLockRelations;
  // Records of the rows a sub-query comparison read, composed once each
  // (FSubRecordsFilled[r] != 0); forgotten whenever the rows change.
  std::vector<uint8_t> FSubRecords;
  std::vector<uint8_t> FSubRecordsFilled;
  // Counts the changes of the rows (from 1, so that 0 means untracked).
  uint64_t FSubResultVersion = 1;
  // Compact images of the sorted rows' records, composed while the rows
  // were found (the base records were read in their stored order then;
  // reading them again in sorted order jumps from page to page). Each
  // record is cut into segments, one per column start, each kept up to its
  // last non-zero byte. They stand for the base records while the base
  // relations' data change counts are the ones seen while filling; any
  // change of the rows forgets them.
  std::vector<uint8_t> FRowImages;
  // Where each row's image starts, by row position; empty without images.
  std::vector<uint32_t> FRowImageAt;
  std::vector<int32_t> FImageSegments;
  // Off for a fill whose rows a grouping reads once (see Recalc).
  bool FKeepRowImages = true;
  int32_t FImageRecordSize = 0;
  // Per relation of the accessor set, in its order; empty without images.
  std::vector<uint64_t> FRowImageStamps;
  // Images of the rows of a join of two relations filled by the key join
  // pass, which reads both records of each row anyway: per row and column
  // the length of the column's field up to its last non-zero byte (two
  // bytes) and those bytes. They stand for the base records while both base
  // relations' data change counts are the ones seen while filling; any
  // change of the rows forgets them. Where each row's image starts, by row
  // position; empty without images.
  struct TJoinImageColumn {
    const TQvlColumnDef* Def = nullptr;
    const TQvlColumnDef* Base = nullptr;
    // The relation's place in the accessor set.
    size_t Side = 0;
    // A value writes every byte of the field.
    bool Filled = false;
  };
  std::vector<TJoinImageColumn> FJoinImageColumns;
  // The most bytes one row's image takes.
  size_t FJoinImageRoom = 0;
  TQvlImageBlocks FJoinImages;
  std::vector<uint32_t> FJoinImageAt;
  // The record a row is composed in (FJoinImageRecordSize bytes), then
  // room for one row's image.
  std::vector<uint8_t> FJoinImageRecord;
  size_t FJoinImageRecordSize = 0;
  std::vector<uint64_t> FJoinImageStamps;
  // The rows as the statement that filled them found them (see
  // KeepSnapshotIfShared): each row's composed record and record numbers
  // (the first relation's follow its moves and deletions, for writes
  // through the result; 0 once deleted), and the long values its records
  // refer to, by column and reference. Forgotten when the rows are filled
  // again.
  struct TSnapshot {
    bool Kept = false;
    int32_t Rows = 0;
    size_t RecordSize = 0;
    std::vector<uint8_t> Records;
    std::vector<int32_t> Numbers;
    std::unordered_map<uint64_t, AnsiString> Bytes;
    std::unordered_map<uint64_t, String> Texts;
    size_t LongBytes = 0;
  };
  TSnapshot FSnapshot;
  // The relations' change counts when the last fill gave its locks back:
  // a snapshot is kept only of rows the relations still hold as found.
  std::vector<uint64_t> FFilledCounts;
};

// Relation as a result set, or null: one type comparison (the class is
// final) where a dynamic_cast would search the relation's class tree.
inline TQvlResultSet* AsResultSet(TQvlRelation* Relation) {
  return Relation != nullptr && typeid(*Relation) == typeid(TQvlResultSet) ? static_cast<TQvlResultSet*>(Relation)
                                                                           : nullptr;
}

}  // namespace engine
