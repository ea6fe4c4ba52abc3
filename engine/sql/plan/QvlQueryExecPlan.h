// The query execution plan: a tree of relation leaves (one relation read
// through one accessor) and join operators (nested loops) that delivers the
// combinations of rows one by one. Linked joins and computed ranges narrow
// the inner relations to index ranges; outer joins log the matched right
// rows and deliver the unmatched ones at the end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "engine/sql/plan/QplDatabase.h"
#include "engine/sql/plan/QvlTestProgram.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "engine/storage/base/QvlBitArray.h"
#include "engine/storage/base/QvlKeptBlocks.h"
#include "engine/storage/base/QvlSorter.h"
#include "engine/storage/index/QvlTreeBase.h"
#include "engine/storage/schema/QvlLanguageServices.h"
#include "engine/storage/types/QvlIntegerType.h"

namespace engine {

class TQvlAccessor;
class TQvlAccessorSet;
class TQvlBooleanFactor;
class TQvlColumnDef;
class TQvlCatalog;
class TQvlDataType;
class TQvlQueryExecutionPlan;
class TQvlQueryOperatorNode;
class TQvlSearchCondition;
class TQvlSortDef;
struct TQvlSortDefItem;
class TQvlFulltextResult;
class TQvlSimpleFactor;
class TQvlRowSink;
struct TQvlFixedIntegerTest;
struct TQvlPassNeeds;

enum class TQvlQueryBrowseMode : uint8_t { qbmNormal, qbmLog, qbmOuter };
enum class TQvlQueryFindResult : uint8_t { tqfError, tqfSuccess, tqfFailure };

// Every position may move.
inline constexpr int32_t kQvlNoCut = 32767;

// How a column of another relation's row becomes a key column's image: its
// bytes as they stand when both are stored alike (any type whose key part
// is its image), else for integers (the two differ only in admitting NULL)
// its number written in the key column's image, a null byte there marked as
// holding a value.
struct TQvlKeyCopy {
  int32_t Size = 0;
  // The key column's type.
  const TQvlDataType* Type = nullptr;
  // The source column's type, which tells a NULL of a column copied
  // without an integer image; its value bytes start at SourceValueAt (past
  // a null byte the key column lacks) and go to KeyValueAt (past a null
  // byte the source lacks, marked as holding a value).
  const TQvlDataType* SourceType = nullptr;
  int32_t SourceValueAt = 0;
  int32_t KeyValueAt = 0;
  bool Recode = false;
  // Not recoded: Source is the column's integer image, which tells a NULL.
  bool ImageNull = false;
  TQvlIntegerImage Source;
  // The key column's image when recoded.
  TQvlIntegerImage Target;

  // Set up for a source column stored as SourceColumn and the key column
  // KeyColumn, of tables of the same level; false when this copy cannot
  // make the one's images from the other's.
  bool Plan(const TQvlColumnDef& SourceColumn, const TQvlColumnDef& KeyColumn);
  // The key image of the column at Field into Dest (Size bytes); false for
  // a NULL, which no key equals.
  bool Put(const uint8_t* Field, uint8_t* Dest) const;
  // The integer Value (a parameter, an outer reference or a literal) in
  // the key column's image (Target) at Dest; false for a NULL, a number
  // the column cannot hold or a value that must be calculated.
  bool PutValue(const TQvlSimpleFactor& Value, uint8_t* Dest) const;
};

// One level of a TQvlKeyJoin's key: the inner index level's column takes
// the value of a column of the outer row (see TQvlKeyCopy), or with Value
// one integer value for the whole pass (see TQvlKeyCopy::PutValue).
struct TQvlKeyJoinLevel {
  int16_t OuterFieldNo = 0;
  int16_t InnerFieldNo = 0;
  // Where the column lies in the outer records and in the inner ones.
  int32_t OuterPosition = 0;
  int32_t InnerPosition = 0;
  TQvlKeyCopy Copy;
  const TQvlSimpleFactor* Value = nullptr;

  // A level of one Value whose number passes Test (a fixed test of its
  // inner column): then so does every inner row the key reaches.
  bool ValuePasses(const TQvlFixedIntegerTest& Test) const;
};

// A join of two relations whose inner one is reached by one key per row of
// the outer one: every level of an index of the inner relation takes the
// value of a column of the outer row or one value for the pass, and the
// join condition is the equalities of those pairs of columns and further
// factors (see TQvlIndexJoinNode).
struct TQvlKeyJoin {
  TQvlAccessor* Outer = nullptr;
  TQvlAccessor* Inner = nullptr;
  TQvlIndexNo IndexNo = -1;
  // In the index's level order.
  std::vector<TQvlKeyJoinLevel> Levels;
  // A left outer join: an outer row without partner is a row of its own.
  bool LeftOuter = false;
  // The join condition's factors besides the key's equalities: each pass
  // takes them as fixed tests of inner columns (see
  // TQvlBooleanFactor::FixedIntegerTest) that a partner must pass, or drops
  // those its level's value passes.
  std::vector<TQvlBooleanFactor*> OtherFactors;
};

// The relations a prepared condition or factor reads (see
// TQvlBooleanFactor::ReadRelations: every relation for a sub-query);
// SubQuery tells whether it holds one.
TQvlRltnIdxSet ReadRelations(TQvlSearchCondition& Condition, bool& SubQuery);
TQvlRltnIdxSet ReadRelations(TQvlBooleanFactor& Factor, bool& SubQuery);
// The factor is one equality of two bare columns, not negated: Left and
// Right get them.
bool ColumnEquality(const TQvlBooleanFactor* Factor, const TQvlSimpleFactor*& Left, const TQvlSimpleFactor*& Right);
// Factor reads column FieldNo of Accessor's relation, in its stored type or
// its nullable form (the side of an outer join that may lack a row).
bool ReadsColumn(const TQvlSimpleFactor& Factor, const TQvlAccessor& Accessor, int16_t FieldNo);

// Every query's preparation plans anew: node blocks are kept.
class TQvlQueryExecNode {
 public:
  explicit TQvlQueryExecNode(TQvlQueryExecutionPlan& Plan) : FQueryExecPlan(&Plan) {}
  virtual ~TQvlQueryExecNode() = default;
  TQvlQueryExecNode(const TQvlQueryExecNode&) = delete;
  TQvlQueryExecNode& operator=(const TQvlQueryExecNode&) = delete;
  QVL_KEPT_BLOCKS();

  // The node as a join of two subtrees, or null: one virtual call where a
  // dynamic_cast would search the class tree, at every plan made.
  virtual TQvlQueryOperatorNode* AsOperator() noexcept { return nullptr; }

  virtual std::unique_ptr<TQvlQueryExecNode> Clone(TQvlQueryExecutionPlan& Plan) const = 0;
  virtual String GetExpressionText() const = 0;
  virtual bool FindRelation(TQvlRltnIdx RltnIdx) const = 0;
  virtual bool CheckIndexesOpen() = 0;
  // Gives the leaf of the relation its link index (its own relation only).
  virtual bool DefineLink(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, TQvlRltnIdx LinkRltnIdx,
                          const TQvlSortDef& LinkIndexDef) = 0;
  virtual bool HasLink(TQvlRltnIdx Left, TQvlRltnIdx Right) const = 0;
  virtual bool SetLink(TQvlJoinType JoinType, TQvlRltnIdx Left, TQvlRltnIdx Right, const TQvlSortDef& LeftVector,
                       const TQvlSortDef& RightVector) = 0;
  virtual bool SetFixedRecord(TQvlRltnIdx RltnIdx, int32_t RecNo) = 0;
  virtual bool SetFilter(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, const uint8_t* FirstIndexInfo,
                         const uint8_t* LastIndexInfo) = 0;
  virtual bool SetIndexRange(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, TQvlExpressionArray& Expressions) = 0;
  virtual bool SetIndex(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo) = 0;
  virtual bool SetFulltextResult(TQvlRltnIdx RltnIdx, TQvlFulltextResult* Result) = 0;
  // The leaf of RltnIdx tests Factor on each row it finds (not owned).
  virtual bool AddFilter(TQvlRltnIdx RltnIdx, TQvlBooleanFactor* Factor) = 0;
  virtual void ClearFilters() = 0;
  // After Reset, before the pass: the leaves' filters take the values
  // their operands have for it.
  virtual void PrepareFilters() = 0;
  virtual void DefineLinks(TQvlCatalog& Catalog) { (void)Catalog; }
  virtual void GetRltnIdxVector(TQvlRltnIdxVector& Vector, int32_t& Count) const = 0;
  // Numbers the leaves from Position on; the next free position.
  virtual int32_t CalcRltnVectorIdx(int32_t Position) = 0;
  virtual void Initialize() = 0;
  virtual void Reset() = 0;
  // Starts again for the next row of the left side of a join; the same as
  // Reset unless the node can keep its access path.
  virtual void Rewind() { Reset(); }
  // Every row delivered since the last Rewind or Reset has column Own of
  // this node's relation equal to column Other of another relation's
  // current row, both not NULL (the range was made from Other's value).
  virtual bool RangeEquates(const TQvlSimpleFactor& Own, const TQvlSimpleFactor& Other) const {
    (void)Own;
    (void)Other;
    return false;
  }
  // Before the first row, in record-number order.
  virtual void ToBot() = 0;
  virtual TQvlQueryFindResult FindNext(int32_t CutRltnPos) = 0;
  // The root of a plan just reset: hands every row of the pass to Sink in
  // batches of its own (their slots as Accessors orders the relations, the
  // bytes Needs reads), in its own way rather than by FindNext's steps;
  // false when it has no such way for this pass (nothing was read or
  // handed on).
  virtual bool DrainPass(const TQvlAccessorSet& Accessors, const TQvlPassNeeds& Needs, TQvlRowSink& Sink) {
    (void)Accessors;
    (void)Needs;
    (void)Sink;
    return false;
  }

  void SwitchMode(TQvlQueryBrowseMode Mode);
  TQvlQueryBrowseMode BrowseMode() const { return FBrowseMode; }
  int32_t RltnVectorIdx() const { return FRltnVectorIdx; }
  int32_t RowNo() const { return FRowNo; }
  void MarkVisited(int32_t RecordNo);
  bool IsVisited(int32_t RecordNo) const;
  // A logging node (the right operand of a RIGHT or FULL join) remembers
  // the row it delivered since its last reset as matched: a leaf its
  // record number, a join the record numbers of all its leaves (0 for a
  // side it joined without a row), which its outer phase passes over.
  virtual void MarkDelivered();
  // The record numbers of the row last delivered, leaf by leaf from the
  // left (0 for a leaf without a row).
  virtual void AppendRowNos(std::vector<int32_t>& RowNos) const = 0;
  // The last position of the left operand of a RIGHT or FULL join in the
  // subtree (the latest if there are several); -1 for none.
  virtual int32_t LoggingLeftEnd() const { return -1; }

 protected:
  int32_t FRltnVectorIdx = 0;
  std::unique_ptr<TQvlBitArray> FVisitedRows;
  // A join's: the combinations of its leaves' rows it delivered.
  std::set<std::vector<int32_t>> FVisitedCombinations;
  TQvlQueryBrowseMode FBrowseMode = TQvlQueryBrowseMode::qbmNormal;
  int32_t FRowNo = 0;
  TQvlQueryExecutionPlan* FQueryExecPlan;
};

// One relation read through the context's accessor of it.
class TQvlQueryRelationNode final : public TQvlQueryExecNode {
 public:
  // Index numbers besides real ones.
  static constexpr TQvlIndexNo kRecordOrder = -1;
  static constexpr TQvlIndexNo kBookmarkOrder = -2;
  static constexpr TQvlIndexNo kNotSet = -3;

  TQvlQueryRelationNode(TQvlQueryExecutionPlan& Plan, TQvlCatalog& Catalog, TQvlAccessor& Accessor);
  ~TQvlQueryRelationNode() override;

  std::unique_ptr<TQvlQueryExecNode> Clone(TQvlQueryExecutionPlan& Plan) const override;
  String GetExpressionText() const override;
  bool FindRelation(TQvlRltnIdx RltnIdx) const override;
  bool CheckIndexesOpen() override;
  bool DefineLink(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, TQvlRltnIdx LinkRltnIdx,
                  const TQvlSortDef& LinkIndexDef) override;
  bool HasLink(TQvlRltnIdx, TQvlRltnIdx) const override { return false; }
  bool SetLink(TQvlJoinType, TQvlRltnIdx, TQvlRltnIdx, const TQvlSortDef&, const TQvlSortDef&) override {
    return false;
  }
  bool SetFixedRecord(TQvlRltnIdx RltnIdx, int32_t RecNo) override;
  bool SetFilter(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, const uint8_t* FirstIndexInfo,
                 const uint8_t* LastIndexInfo) override;
  bool SetIndexRange(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, TQvlExpressionArray& Expressions) override;
  bool SetIndex(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo) override;
  bool SetFulltextResult(TQvlRltnIdx RltnIdx, TQvlFulltextResult* Result) override;
  bool AddFilter(TQvlRltnIdx RltnIdx, TQvlBooleanFactor* Factor) override;
  void ClearFilters() override {
    FFilters.clear();
    ClearFilterProgram();
  }
  void PrepareFilters() override;
  void GetRltnIdxVector(TQvlRltnIdxVector& Vector, int32_t& Count) const override;
  int32_t CalcRltnVectorIdx(int32_t Position) override;
  void AppendRowNos(std::vector<int32_t>& RowNos) const override { RowNos.push_back(FRowNo); }
  void Initialize() override {}
  void Reset() override;
  void Rewind() override;
  bool RangeEquates(const TQvlSimpleFactor& Own, const TQvlSimpleFactor& Other) const override;
  void ToBot() override;
  TQvlQueryFindResult FindNext(int32_t CutRltnPos) override;
  // A walk of the accessor's path in runs (see RunPlainWalk), for a
  // consumer that takes every row.
  bool DrainPass(const TQvlAccessorSet& Accessors, const TQvlPassNeeds& Needs, TQvlRowSink& Sink) override;

  TQvlAccessor& Accessor() const { return *FAccessor; }
  TQvlIndexNo IndexNo() const { return FIndexNo; }
  // When the plan is built, its range set: every level of the range's index
  // is copied from a column of one other relation's row (or is one value),
  // so that the leaf delivers the entries of one key per row of that
  // relation; Join gets the two accessors, the index and the levels.
  bool KeyOfOneRow(TQvlKeyJoin& Join);
  // After Reset: the pass is the accessor's forward steps from before its
  // first record (no fixed record, no outer-join log, no single entry).
  bool IsPlainPass() const {
    return FFixedRecNo <= 0 && FBrowseMode == TQvlQueryBrowseMode::qbmNormal && !FSingleEntry;
  }
  // After Reset: the rows are those of the range's key (no fixed record,
  // no outer-join log).
  bool DeliversItsRange() const { return FFixedRecNo <= 0 && FBrowseMode == TQvlQueryBrowseMode::qbmNormal; }

 private:
  TQvlRltnIdx OwnRltnIdx() const;
  // A filter is false (or unknown) for the row found.
  bool FilteredOut() const;
  // The accessor stands on this leaf's index path as Reset sets it.
  bool OnOwnIndexPath() const;
  // The link's key range from the linked relation's current row.
  void SetLinkRange();
  void SetExpressionRange();
  // A level of the range whose two bounds read one integer column of
  // another relation's current row, put into the key records by Copy; or
  // whose two bounds are one integer value (Value: a parameter, an outer
  // reference or a literal), written in the key column's image (Copy's
  // Target).
  struct TCopiedLevel {
    TQvlAccessor* Source = nullptr;
    const TQvlSimpleFactor* Value = nullptr;
    int16_t SourceFieldNo = 0;
    int16_t FieldNo = 0;
    int32_t SourcePosition = 0;
    int32_t Position = 0;
    TQvlKeyCopy Copy;
    // Every level before it is copied too: the range holds one value here.
    bool Fixed = false;
    // Where its part lies in the index entries when the part is the
    // column's field image at a fixed place; -1 otherwise.
    int32_t KeyAt = -1;
  };
  // Finds the copied levels of FIndexNo's range; FCopyRange when every
  // other level has no bounds (it spans its type).
  void PlanCopiedLevels();
  // The copied levels into the kept key records; false when a value is
  // NULL or the source has no row (the general calculation decides then).
  bool CopyLevels();
  // The level's key image (its column's field image) into Dest; false as
  // for CopyLevels.
  bool PutLevel(const TCopiedLevel& Level, uint8_t* Dest) const;
  // Every level written straight into the kept range keys of the last
  // range; false when the keys must be made again.
  bool PatchRangeKeys();
  // A level whose two bounds are one integer value, as TCopiedLevel keeps
  // it; false when the general calculation must make it.
  bool PlanValueLevel(const TQvlExpression& Lower, const TQvlExpression* Upper, const TQvlSortDefItem& Item,
                      TCopiedLevel& Copied) const;

  TQvlCatalog* FCatalog;
  TQvlAccessor* FAccessor;
  // Steps taken, for the cancel check every 256 of them.
  uint32_t FStepsToCancelCheck = 0;
  TQvlIndexNo FIndexNo = kNotSet;
  std::vector<uint8_t> FFirstIndexInfo;
  std::vector<uint8_t> FLastIndexInfo;
  // The two range keys computed per outer row, borrowed from the session
  // on first use for the leaf's life: zeroed but for the Dirty bytes at
  // their front that may hold writes (cleared when given back).
  struct TRangeKeys final : TQvlWorkRoom {
    TQvlLongIndexInfo Lower;
    TQvlLongIndexInfo Upper;
    size_t Dirty = 0;
    size_t Bytes() const override;
    void Clear() override;
  };
  std::unique_ptr<TRangeKeys> FRangeKeys;
  TQvlRoomShelf* FRangeKeyShelf = nullptr;
  TQvlIndexNo FRangeInfoIndexNo = kNotSet;
  // The two key records the range keys are made from, kept between rows.
  std::vector<uint8_t> FRangeRecords;
  // The range is one key of a unique index: after its entry it is done.
  bool FSingleEntry = false;
  bool FEntryDelivered = false;
  int32_t FFixedRecNo = 0;
  TQvlExpressionArray FExpressions;
  // Its levels whose two bounds are one column (read once per range).
  std::vector<uint8_t> FSharedBounds;
  std::vector<TCopiedLevel> FCopiedLevels;
  TQvlIndexNo FCopyIndexNo = kNotSet;
  bool FCopyRange = false;
  // Every level is copied: both key records, and so both entries but for
  // their record numbers, are the same.
  bool FCopyAllLevels = false;
  // FRangeRecords hold the levels that are not copied, as the general
  // calculation wrote them for FIndexNo.
  bool FRangeRecordsReady = false;
  // The current range was made by copying.
  bool FRangeCopied = false;
  // Every level's part lies at its KeyAt: a probe writes the values into
  // the range keys the last copied range left (FKeyImageReady), of
  // FKeyImageSize bytes, whose single-entry answer was FKeyImageSingle.
  bool FPatchKeys = false;
  bool FKeyImageReady = false;
  bool FKeyImageSingle = false;
  size_t FKeyImageSize = 0;
  // The inline key order of FIndexNo (Count 0: none), found once per Reset
  // when first needed: the steps along the index compare by it, and a
  // copied range of every level steps onto its first entry searching by it.
  TQvlInt32KeyOrder FKeyOrder;
  bool FKeyOrderWanted = false;
  // RangeEquates' last answers past the current range's checks, for the
  // copied levels of FCopyIndexNo (IndexNo).
  struct TEquatesAnswer {
    const TQvlSimpleFactor* Own = nullptr;
    const TQvlSimpleFactor* Other = nullptr;
    TQvlIndexNo IndexNo = kNotSet;
    bool Holds = false;
  };
  mutable std::array<TEquatesAnswer, 2> FEquatesAnswers{};
  TQvlFulltextResult* FFulltextResult = nullptr;
  // Factors of the search condition whose relations are all read once this
  // leaf has its row.
  std::vector<TQvlBooleanFactor*> FFilters;
  // The filters as compiled tests, once for a set of filters; each pass
  // takes their operands anew.
  TQvlTestProgram FFilterProgram;
  bool FFilterProgramReady = false;
  void ClearFilterProgram() {
    FFilterProgram.Clear();
    FFilterProgramReady = false;
  }
  TQvlRltnIdx FLinkRltnIdx = 0;
  std::unique_ptr<TQvlSortDef> FLinkIndexDef;
};

// A join of two subtrees by nested loops.
class TQvlQueryOperatorNode : public TQvlQueryExecNode {
 public:
  TQvlQueryOperatorNode(TQvlQueryExecutionPlan& Plan, std::unique_ptr<TQvlQueryExecNode> Left,
                        std::unique_ptr<TQvlQueryExecNode> Right, TQvlJoinType Operator,
                        TQvlSearchCondition* SearchCondition);
  ~TQvlQueryOperatorNode() override;

  TQvlQueryOperatorNode* AsOperator() noexcept override { return this; }
  std::unique_ptr<TQvlQueryExecNode> Clone(TQvlQueryExecutionPlan& Plan) const override;
  String GetExpressionText() const override;
  bool FindRelation(TQvlRltnIdx RltnIdx) const override;
  bool CheckIndexesOpen() override;
  bool DefineLink(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, TQvlRltnIdx LinkRltnIdx,
                  const TQvlSortDef& LinkIndexDef) override;
  bool HasLink(TQvlRltnIdx Left, TQvlRltnIdx Right) const override;
  bool SetLink(TQvlJoinType JoinType, TQvlRltnIdx Left, TQvlRltnIdx Right, const TQvlSortDef& LeftVector,
               const TQvlSortDef& RightVector) override;
  bool SetFixedRecord(TQvlRltnIdx RltnIdx, int32_t RecNo) override;
  bool SetFilter(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, const uint8_t* FirstIndexInfo,
                 const uint8_t* LastIndexInfo) override;
  bool SetIndexRange(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, TQvlExpressionArray& Expressions) override;
  bool SetIndex(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo) override;
  bool SetFulltextResult(TQvlRltnIdx RltnIdx, TQvlFulltextResult* Result) override;
  bool AddFilter(TQvlRltnIdx RltnIdx, TQvlBooleanFactor* Factor) override;
  void ClearFilters() override {
    FLeftOperand->ClearFilters();
    FRightOperand->ClearFilters();
  }
  void PrepareFilters() override;
  void DefineLinks(TQvlCatalog& Catalog) override;
  void GetRltnIdxVector(TQvlRltnIdxVector& Vector, int32_t& Count) const override;
  int32_t CalcRltnVectorIdx(int32_t Position) override;
  void AppendRowNos(std::vector<int32_t>& RowNos) const override;
  void MarkDelivered() override;
  int32_t LoggingLeftEnd() const override;
  void Initialize() override;
  void Reset() override;
  void ToBot() override;
  // In the outer phase of the join above it, the combinations it matched
  // there are passed over.
  TQvlQueryFindResult FindNext(int32_t CutRltnPos) override;

  // Further conditions every joined row must meet besides the first.
  void AddConditions(std::vector<TQvlSearchCondition*> Conditions) { FMoreConditions = std::move(Conditions); }
  // A linked join (no condition): the link's relations and their columns.
  void SetLinkData(TQvlRltnIdx LeftRltnIdx, TQvlRltnIdx RightRltnIdx, std::unique_ptr<TQvlSortDef> LeftIndexDef,
                   std::unique_ptr<TQvlSortDef> RightIndexDef);
  TQvlJoinType Operator() const { return FOperator; }
  // The join condition (not owned); null for a linked or cross join.
  TQvlSearchCondition* SearchCondition() const { return FSearchCondition; }
  bool HasMoreConditions() const { return !FMoreConditions.empty(); }
  bool IsLinked() const { return FLeftRltnIdx > 0 && FRightRltnIdx > 0; }
  TQvlQueryExecNode& Left() const { return *FLeftOperand; }
  TQvlQueryExecNode& Right() const { return *FRightOperand; }
  // The two operands, for a node that takes the join's place (this join
  // is then thrown away).
  std::unique_ptr<TQvlQueryExecNode> TakeLeft() { return std::move(FLeftOperand); }
  std::unique_ptr<TQvlQueryExecNode> TakeRight() { return std::move(FRightOperand); }

 private:
  TQvlQueryFindResult Match(int32_t Cut);
  // The next joined row, whatever its mode.
  TQvlQueryFindResult FindNextRow(int32_t CutRltnPos);
  // The condition is one equality of a column of each side that the right
  // side's range already makes true for each of its rows.
  bool ConditionHeldByRange();
  bool RightLogs() const { return FRightOperand->BrowseMode() == TQvlQueryBrowseMode::qbmLog; }

  std::unique_ptr<TQvlQueryExecNode> FLeftOperand;
  std::unique_ptr<TQvlQueryExecNode> FRightOperand;
  TQvlJoinType FOperator;
  TQvlRltnIdx FLeftRltnIdx = 0;
  TQvlRltnIdx FRightRltnIdx = 0;
  std::unique_ptr<TQvlSortDef> FLeftIndexDef;
  std::unique_ptr<TQvlSortDef> FRightIndexDef;
  TQvlSearchCondition* FSearchCondition;
  std::vector<TQvlSearchCondition*> FMoreConditions;
  // The left row was just delivered without a partner: its right side is
  // done until the left operand moves on.
  bool FLeftRowDone = false;
  // ConditionHeldByRange's analysis, made once per Reset.
  bool FHeldChecked = false;
  const TQvlSimpleFactor* FHeldLeft = nullptr;
  const TQvlSimpleFactor* FHeldRight = nullptr;
};

// Made anew by every query's preparation: its block is kept.
class TQvlQueryExecutionPlan final : public IQvlQueryExecutionPlan {
 public:
  // Catalog: not owned, must outlive the plan.
  explicit TQvlQueryExecutionPlan(TQvlCatalog& Catalog);
  // The same catalog and context with a copy of the tree.
  static std::unique_ptr<TQvlQueryExecutionPlan> CreateCopy(const TQvlQueryExecutionPlan& Source);
  ~TQvlQueryExecutionPlan() override;
  QVL_KEPT_BLOCKS();

  // ---- Building ----
  // Context: the accessors the leaves read (not owned). Frees an old tree.
  void BeginBuild(TQvlAccessorSet* Context);
  void AddRelation(TQvlRltnIdx RltnIdx);
  void AddOperator(TQvlJoinType JoinType, TQvlSearchCondition* SearchCondition);
  // A join whose rows meet every one of Conditions (none: every pair).
  void AddOperator(TQvlJoinType JoinType, const std::vector<TQvlSearchCondition*>& Conditions);
  // A linked join; the sides are exchanged when the subtrees hold them the
  // other way round; "Invalid link" when they hold neither way.
  void AddOperator(TQvlJoinType JoinType, TQvlRltnIdx LeftRltnIdx, TQvlRltnIdx RightRltnIdx,
                   const TQvlSortDef& LeftIndexVector, const TQvlSortDef& RightIndexVector);
  // "Could not open indexes." when an index of the tree cannot be opened.
  void EndBuild();
  void InitFromRelation(TQvlAccessorSet* Context, TQvlRltnIdx RltnIdx);
  void InitFromAdlModel(TQvlAdlModel& AdlModel, TQvlAccessorSet* Context,
                        const TQvlRltnIdxSet& UsedRelations) override;
  void InitFromRelationSet() {}
  void InitFromStaticLinks() {}
  void Optimize() {}

  // ---- Running ----
  // "Could not create index." when a linked join finds no index.
  void Initialize();
  void Reset() override;
  bool FindNext() override;

  // ---- Queries and settings ----
  TQvlAccessor* GetAccessor(TQvlRltnIdx RltnIdx) override;
  // After Reset: the accessor of a plan of one relation whose pass is that
  // accessor's plain forward steps, each row then tested by the search
  // condition; null for any other plan.
  TQvlAccessor* PlainPassAccessor() const;
  // After Reset: the root hands the pass to Sink itself, its slots in the
  // order of Accessors (see TQvlQueryExecNode::DrainPass); false when the
  // plan's steps must.
  bool DrainPass(const TQvlAccessorSet& Accessors, const TQvlPassNeeds& Needs, TQvlRowSink& Sink);
  int32_t GetRltnIdxCount() const;
  TQvlRltnIdx GetRltnIdx(int32_t Index) const;
  TQvlRltnIdxSet GetRltnIdxSet() const;
  // The leaf's position in the relation vector; -1 when none.
  int32_t GetRltnPos(TQvlRltnIdx RltnIdx) const;
  bool HasLink(TQvlRltnIdx Left, TQvlRltnIdx Right) const;
  void SetFixedRecord(TQvlRltnIdx RltnIdx, int32_t RecNo) override;
  void SetFilter(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, const uint8_t* FirstIndexInfo,
                 const uint8_t* LastIndexInfo);
  // Expressions no leaf took are freed.
  void SetIndexRange(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, TQvlExpressionArray Expressions);
  void SetIndex(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo);
  void SetFulltextResult(TQvlRltnIdx RltnIdx, TQvlFulltextResult* Result);
  void SetLink(TQvlJoinType JoinType, TQvlRltnIdx Left, TQvlRltnIdx Right, const TQvlSortDef& LeftVector,
               const TQvlSortDef& RightVector);
  String GetExpressionText() const;

  // The WHERE condition tested on every candidate row (not owned).
  TQvlSearchCondition* SearchCondition() const { return FSearchCondition; }
  void SetSearchCondition(TQvlSearchCondition* Value);
  // After EndBuild: the search condition is no longer tested whole on each
  // combination. When it ANDs factors, each factor is tested by the leaf
  // of the last relation it reads (a factor of no relation by the first
  // of FreeLeaves) as soon as that leaf finds its row, when every relation
  // it reads is one of FreeLeaves (relations joined by inner or cross joins
  // outside any outer join); the others (a factor with a sub-query, one
  // whose value varies from call to call) and a condition with OR at its
  // top are tested on each combination, as is each of Conditions (inner
  // joins' conditions that no join can test; not owned). The leaves take
  // their factors when the plan's own pass first runs (a pass that reads
  // the rows otherwise needs none).
  void PlaceTests(const TQvlRltnIdxSet& FreeLeaves, std::vector<TQvlSearchCondition*> Conditions);
  // After EndBuild: the tree's root (null before), and a node that takes
  // its place (made of the old root's subtrees).
  TQvlQueryExecNode* Root() const { return FRelationTree.get(); }
  void ReplaceRoot(std::unique_ptr<TQvlQueryExecNode> Root);
  // Not owned: the query whose outer references are updated for each row
  // found (null: none).
  TQvlSqlQuery* OuterReferencesOf = nullptr;
  TQvlCatalog& Catalog() const { return *FCatalog; }
  TQvlAccessorSet* Context() const { return FContext; }
  const TQvlRltnIdxVector& RltnIdxVector() const { return FRltnIdxVector; }
  int64_t RowAccessCount() const { return FRowAccessCount; }

 private:
  std::unique_ptr<TQvlQueryExecNode> PopBuilt();
  void PlaceAdlChildren(TQvlAdlModel& AdlModel, TQvlRltnIdx Parent, TQvlRltnIdxSet& Remaining);
  // The position of the last leaf whose relation is in Involved; 0 when none.
  int32_t LastInvolvedPosition(const TQvlRltnIdxSet& Involved) const;
  // No cut lies before this position (see LoggingLeftEnd): a RIGHT or FULL
  // join marks the rows of its right side that its left side's rows
  // match, so no row of its left side is passed over. Found by Initialize.
  int32_t FUncutTo = -1;

  TQvlCatalog* FCatalog;
  std::unique_ptr<TQvlQueryExecNode> FRelationTree;
  TQvlKeptList<std::unique_ptr<TQvlQueryExecNode>> FBuildingStack;
  TQvlSearchCondition* FSearchCondition = nullptr;
  // PlaceTests was called: the search condition is not tested whole.
  bool FTestsPlaced = false;
  TQvlRltnIdxSet FFreeLeaves;
  std::vector<TQvlSearchCondition*> FJoinConditions;
  // The leaves took their factors: only FTopTests are tested on each
  // combination.
  bool FFactorsPlaced = false;
  // The leaves' filters were prepared for the pass since the last Reset.
  bool FFiltersReady = false;
  void GiveLeavesTheirFactors();
  // The position of the leaf that tests a factor reading Reads; -1: none.
  int32_t FactorPosition(const TQvlRltnIdxSet& Reads) const;
  // A factor or a whole condition tested on each combination; a failure of
  // one whose value varies from call to call (see CallsVaryingFunction)
  // skips no row of another relation.
  struct TTopTest {
    TQvlBooleanFactor* Factor;
    TQvlSearchCondition* Condition;
    bool Varies;
  };
  std::vector<TTopTest> FTopTests;
  // The search condition calls such a function: its failure skips no row.
  // Known once asked (ConditionVaries) since the condition was set.
  bool ConditionVaries();
  bool FConditionVaries = false;
  bool FConditionVariesKnown = false;
  // A plan of one leaf whose search condition ANDs factors: its equalities
  // of a leaf column and a value (column, value), which the leaf's range
  // may already make true, and its other factors; split once per condition.
  void SplitHeldEqualities();
  // The search condition holds for the row; equalities the range makes
  // true are not tested again.
  bool MeetsCondition(TQvlRltnIdxSet& Involved);
  bool FHeldSplit = false;
  std::vector<std::pair<const TQvlSimpleFactor*, const TQvlSimpleFactor*>> FHeldEqualities;
  std::vector<TQvlBooleanFactor*> FRestFactors;
  TQvlAccessorSet* FContext = nullptr;
  TQvlRltnIdxVector FRltnIdxVector{};
  int32_t FRltnCount = 0;
  int64_t FRowAccessCount = 0;
};

}  // namespace engine
