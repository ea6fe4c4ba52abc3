// The query execution plan: leaves over accessors, nested-loop joins with
// links, index ranges, outer joins through visited-row bits, and the cut
// that skips inner rows a failed condition does not depend on.
#include "engine/sql/plan/QvlQueryExecPlan.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "engine/sql/plan/QvlJoinPass.h"
#include "engine/sql/plan/QvlKeyAggregatePass.h"
#include "engine/sql/plan/QvlRowBatch.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlSubQueryComparison.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlAdlModel.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace {

// The size the visited-row bits are made with, at the first row marked.
constexpr int32_t kVisitedRowsStart = 1'000'000;
// The largest 32-bit number, written as the record number of a range's upper key. Lower keys take
// 1, so the entries of one key value lie between the two ends whatever their record numbers are.
constexpr int32_t kUpperRecordNo = 2147483647;
// What the accessor's steps answer when the path has no further record. The leaf's FindNext turns
// it into a plain failure, while other negative results become errors.
constexpr int16_t kNoRecordResult = -19;

using TFind = TQvlQueryFindResult;

bool IsRightOrFull(TQvlJoinType Type) {
  return Type == TQvlJoinType::tjtRightOuterJoin || Type == TQvlJoinType::tjtFullOuterJoin;
}

bool IsLeftOrFull(TQvlJoinType Type) {
  return Type == TQvlJoinType::tjtLeftOuterJoin || Type == TQvlJoinType::tjtFullOuterJoin;
}

// The join type once its two sides are swapped: left and right change places, and the other types
// mean the same either way round.
TQvlJoinType Mirrored(TQvlJoinType Type) {
  if (Type == TQvlJoinType::tjtLeftOuterJoin) return TQvlJoinType::tjtRightOuterJoin;
  if (Type == TQvlJoinType::tjtRightOuterJoin) return TQvlJoinType::tjtLeftOuterJoin;
  return Type;
}

std::unique_ptr<TQvlSortDef> CopyOf(const TQvlSortDef* Def) {
  return Def != nullptr ? std::make_unique<TQvlSortDef>(*Def) : nullptr;
}

// Integer columns: a value's record image is the same bytes in every
// record of the type and level, and equal keys mean equal values (unless
// the key clears a null byte, below level 4: not taken then).
bool IsCopiedKeyType(int16_t Type) {
  return Type == kQvlTypeInt16 || Type == kQvlTypeByte || Type == kQvlTypeLongInt || Type == kQvlTypeInt64;
}

// Columns of other types whose key part is their record image and whose
// equal keys are equal values under the column's own comparison (a text's
// collation): copied into a key only from a column stored alike.
bool IsImageKeyType(int16_t Type) {
  switch (Type) {
    case kQvlTypeFloat:
    case kQvlTypeDate:
    case kQvlTypeTime:
    case kQvlTypeDateTime:
    case kQvlTypeString:
    case kQvlTypeWideString:
      return true;
    default:
      return false;
  }
}

// A key column's integer image that a number is written into as it stands:
// its Size bytes are the number and (if any) a null byte apart from it, and
// a zero is no NULL.
bool WritableKeyImage(const TQvlIntegerImage& Image, int32_t Size) {
  // With the null byte at 0, four data bytes at 1 and Size 5, the image ends at max(1, 5) = 5 and
  // can be written. A null byte among the data bytes, or a Size with bytes the image does not
  // account for, refuses it.
  const int32_t end = std::max<int32_t>(Image.NullAt + 1, Image.DataAt + Image.Width);
  const bool overlaps = Image.NullAt >= Image.DataAt && Image.NullAt < Image.DataAt + Image.Width;
  return !Image.ZeroIsNull && !overlaps && end == Size;
}

// Two types that differ at most in whether they admit NULL: a column of an
// outer join's side that may lack a row reads as nullable, its values the
// column's.
bool SameTypeButNull(const TQvlDataType* A, const TQvlDataType* B) {
  return A != nullptr && B != nullptr && (A == B || A->GetNullableType(true) == B->GetNullableType(true));
}

// A column read in its stored type (or its nullable form, AnyNull), not
// negated: the factor's value is the column's value as its record holds it.
const TQvlColumnDef* PlainColumn(const TQvlSimpleFactor* Factor, bool AnyNull = false) {
  // The field number is checked against the relation before GetColumnDef is asked. Without AnyNull
  // the stored type and the factor's type must be the same object, so a column read as nullable is
  // refused.
  if (Factor == nullptr || !Factor->IsPlainColumn() ||
      Factor->Accessor() == nullptr || Factor->FieldNo() < 1) {
    return nullptr;
  }
  TQvlRelation* relation = Factor->Accessor()->Relation();
  if (relation == nullptr || Factor->FieldNo() > relation->ColumnCount()) return nullptr;
  const TQvlColumnDef& column = relation->GetColumnDef(Factor->FieldNo());
  const bool same = AnyNull ? SameTypeButNull(column.DataType, Factor->DataType()) : column.DataType == Factor->DataType();
  return same ? &column : nullptr;
}

// The factor is one equality of two bare columns, not negated: Left and
// Right get them.
// The factor is one plain equality of two simple factors, not negated:
// Left and Right get them.
bool SimpleEquality(const TQvlBooleanFactor* Factor, const TQvlSimpleFactor*& Left, const TQvlSimpleFactor*& Right) {
  // The type is compared exactly because a derived factor may evaluate to something other than its
  // two sides. Left and Right may be set even when the answer is false, so callers use them only
  // after true.
  if (Factor == nullptr || typeid(*Factor) != typeid(TQvlBooleanFactor) || Factor->SearchCondition() != nullptr ||
      Factor->IsNot() || Factor->IsFullText() || Factor->ComparisonOperator() != TQvlComparisonOperator::tcoEqual ||
      Factor->ExpressionLeft() == nullptr || Factor->ExpressionRight() == nullptr ||
      Factor->ExpressionRightEx() != nullptr || Factor->ValueSet() != nullptr) {
    return false;
  }
  Left = Factor->ExpressionLeft()->SimpleFactor();
  Right = Factor->ExpressionRight()->SimpleFactor();
  // The expression must have its factor's own type, so that comparing the two factors gives what
  // comparing the two expressions gives.
  const auto plain = [](const TQvlSimpleFactor* Simple, const TQvlExpression* Expression) {
    return Simple != nullptr && Simple->DataType() != nullptr && Expression->DataType() == Simple->DataType();
  };
  return plain(Left, Factor->ExpressionLeft()) && plain(Right, Factor->ExpressionRight());
}

bool BareColumn(const TQvlSimpleFactor* Simple) {
  return Simple->IsPlainColumn() && Simple->Accessor() != nullptr;
}


// The factor is one equality of a bare column and an integer value read
// from a variable (an outer reference or a parameter), not negated: Column
// and Value get them.
bool ColumnValueEquality(const TQvlBooleanFactor* Factor, const TQvlSimpleFactor*& Column,
                         const TQvlSimpleFactor*& Value) {
  // Both ways of writing the equality are taken: if the left side is no bare column the sides are
  // swapped and tested again. Two bare columns fail here, as the value must not be a column name.
  if (!SimpleEquality(Factor, Column, Value)) return false;
  if (!BareColumn(Column)) std::swap(Column, Value);
  return BareColumn(Column) && !Value->IsColumnName() && Value->Variable() != nullptr && Value->HasIntegerClass();
}

// The condition is one equality of two bare columns, not negated: Left and
// Right get them.
bool SoleColumnEquality(const TQvlSearchCondition& Condition, const TQvlSimpleFactor*& Left,
                        const TQvlSimpleFactor*& Right) {
  // A further alternative or a second term leaves factor null, and ColumnEquality then answers
  // false. So true means that this equality is the whole condition, and a row for which it holds
  // needs no other test.
  const TQvlBooleanTerm* term = Condition.SearchCondition() == nullptr ? Condition.BooleanTerm() : nullptr;
  const TQvlBooleanFactor* factor = term != nullptr && term->BooleanTerm() == nullptr ? term->BooleanFactor() : nullptr;
  return ColumnEquality(factor, Left, Right);
}

using TColumnPair = std::pair<const TQvlSimpleFactor*, const TQvlSimpleFactor*>;

}  // namespace

// Joins the relations of the factors over both chains, the alternatives and within each its terms.
// A term without a factor adds nothing. SubQuery becomes true as soon as one factor reads a
// sub-query, and it is cleared first, so the caller's old value does not count.
TQvlRltnIdxSet ReadRelations(TQvlSearchCondition& Condition, bool& SubQuery) {
  TQvlRltnIdxSet relations;
  SubQuery = false;
  for (TQvlSearchCondition* c = &Condition; c != nullptr; c = c->SearchCondition())
    for (TQvlBooleanTerm* t = c->BooleanTerm(); t != nullptr; t = t->BooleanTerm())
      if (TQvlBooleanFactor* factor = t->BooleanFactor()) {
        relations |= factor->ReadRelations();
        SubQuery = SubQuery || factor->ReadsSubQuery();
      }
  return relations;
}

TQvlRltnIdxSet ReadRelations(TQvlBooleanFactor& Factor, bool& SubQuery) {
  SubQuery = Factor.ReadsSubQuery();
  return Factor.ReadRelations();
}

bool ColumnEquality(const TQvlBooleanFactor* Factor, const TQvlSimpleFactor*& Left, const TQvlSimpleFactor*& Right) {
  return SimpleEquality(Factor, Left, Right) && BareColumn(Left) && BareColumn(Right);
}

// Unlike PlainColumn this asks about one given column of one accessor, and it takes the nullable
// form of the stored type as the same column. FieldNo must be a column of the accessor's relation.
bool ReadsColumn(const TQvlSimpleFactor& Factor, const TQvlAccessor& Accessor, int16_t FieldNo) {
  if (Factor.Accessor() != &Accessor || Factor.FieldNo() != FieldNo) return false;
  return SameTypeButNull(Accessor.Relation()->GetColumnDef(FieldNo).DataType, Factor.DataType());
}

// ---------------------------------------------------------------- node base

void TQvlQueryExecNode::SwitchMode(TQvlQueryBrowseMode Mode) {
  FBrowseMode = Mode;
  if (Mode == TQvlQueryBrowseMode::qbmLog) {
    // The bits are made when the first row is marked.
    if (FVisitedRows) FVisitedRows->Clear();
    FVisitedCombinations.clear();
  } else if (Mode == TQvlQueryBrowseMode::qbmOuter) {
    Reset();
  }
  FRowNo = 0;
}

// Record numbers start at 1 and bits at 0, so record 1 is bit 0. A number below 1 stands for no
// row and is ignored.
void TQvlQueryExecNode::MarkVisited(int32_t RecordNo) {
  if (RecordNo < 1) return;
  if (!FVisitedRows) FVisitedRows = std::make_unique<TQvlBitArray>(kVisitedRowsStart, true);
  FVisitedRows->SetBit(RecordNo - 1);
}

bool TQvlQueryExecNode::IsVisited(int32_t RecordNo) const {
  return FVisitedRows && RecordNo >= 1 && FVisitedRows->TestBit(RecordNo - 1);
}

// For a leaf FRowNo is the record number FindNext set last, so this marks the record just
// delivered. An operator counts rows in FRowNo and marks its combination instead.
void TQvlQueryExecNode::MarkDelivered() { MarkVisited(FRowNo); }

// ---------------------------------------------------------------- relation leaf

TQvlQueryRelationNode::TQvlQueryRelationNode(TQvlQueryExecutionPlan& Plan, TQvlCatalog& Catalog,
                                             TQvlAccessor& Accessor)
    : TQvlQueryExecNode(Plan), FCatalog(&Catalog), FAccessor(&Accessor) {}

// The range keys are lent from the accessor's services and go back to the shelf they were taken
// from. FRangeKeyShelf is set in the same step as FRangeKeys, so it is valid whenever there are
// keys.
TQvlQueryRelationNode::~TQvlQueryRelationNode() {
  if (FRangeKeys) FRangeKeyShelf->Give(std::move(FRangeKeys));
}

size_t TQvlQueryRelationNode::TRangeKeys::Bytes() const { return sizeof(TRangeKeys); }

// Clears the written front part of both keys and no more. This relies on Dirty reaching at least
// as far as the last byte written in either key; a write not counted there would survive into the
// next use.
void TQvlQueryRelationNode::TRangeKeys::Clear() {
  const size_t dirty = std::min(Dirty, TQvlLongIndexInfo::kSize);
  std::memset(Lower.Item.data(), 0, dirty);
  std::memset(Upper.Item.data(), 0, dirty);
  Dirty = 0;
}

TQvlRltnIdx TQvlQueryRelationNode::OwnRltnIdx() const { return FAccessor->RltnIdx(); }

// The copy reads through the same accessor as this leaf, so walking one moves the other. The
// link's sort definition is copied, as each leaf owns its own.
std::unique_ptr<TQvlQueryExecNode> TQvlQueryRelationNode::Clone(TQvlQueryExecutionPlan& Plan) const {
  auto copy = std::make_unique<TQvlQueryRelationNode>(Plan, *FCatalog, *FAccessor);
  copy->FIndexNo = FIndexNo;
  copy->FFirstIndexInfo = FFirstIndexInfo;
  copy->FLastIndexInfo = FLastIndexInfo;
  copy->FLinkRltnIdx = FLinkRltnIdx;
  copy->FLinkIndexDef = CopyOf(FLinkIndexDef.get());
  return copy;
}

String TQvlQueryRelationNode::GetExpressionText() const {
  TQvlRelation& relation = *FAccessor->Relation();
  String text = relation.GetName();
  if (FAccessor->AccessType() == TQvlAccessType::tatIndex && FAccessor->CurrentSortDef() != nullptr) {
    text += u"(" + relation.CalcIndexSpecification(*FAccessor->CurrentSortDef(), true, false, 0, false) + u")";
  }
  return text;
}

bool TQvlQueryRelationNode::FindRelation(TQvlRltnIdx RltnIdx) const { return OwnRltnIdx() == RltnIdx; }

// A leaf without an index has nothing to open and answers true.
bool TQvlQueryRelationNode::CheckIndexesOpen() {
  return FIndexNo < 0 || FAccessor->Relation()->CheckIndexOpen(FIndexNo, true);
}

// Says whether this leaf is the one meant; the operators offer the call to one operand after the
// other until a leaf answers true. The index given here replaces one set before, because the
// linked row's values are keys of this index.
bool TQvlQueryRelationNode::DefineLink(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, TQvlRltnIdx LinkRltnIdx,
                                       const TQvlSortDef& LinkIndexDef) {
  if (RltnIdx != OwnRltnIdx()) return false;
  FIndexNo = IndexNo;
  FLinkRltnIdx = LinkRltnIdx;
  FLinkIndexDef = std::make_unique<TQvlSortDef>(LinkIndexDef);
  return true;
}

bool TQvlQueryRelationNode::SetFixedRecord(TQvlRltnIdx RltnIdx, int32_t RecNo) {
  if (RltnIdx != OwnRltnIdx()) return false;
  FFixedRecNo = RecNo;
  return true;
}

// An index already chosen is kept, and the call is refused. The two ends are copied, so the
// caller's buffers may go afterwards. They must hold at least the index entry's size, or the
// entry's reference part when the index is not open.
bool TQvlQueryRelationNode::SetFilter(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, const uint8_t* FirstIndexInfo,
                                      const uint8_t* LastIndexInfo) {
  if (RltnIdx != OwnRltnIdx() || FIndexNo >= 0) return false;
  FIndexNo = IndexNo;
  int32_t size = kQvlIndexEntryRefSize;
  TQvlRelation& relation = *FAccessor->Relation();
  if (IndexNo >= 0 && relation.CheckIndexOpen(IndexNo, false)) size = relation.GetIndexFile(IndexNo)->IndexDef()->Size();
  FFirstIndexInfo.assign(FirstIndexInfo, FirstIndexInfo + size);
  FLastIndexInfo.assign(LastIndexInfo, LastIndexInfo + size);
  return true;
}

// Expressions is moved from only when the leaf accepts. An operator offers the same array first to
// its left and then to its right operand, so a refusal must leave it whole. Which levels have one
// bound for both ends is worked out once here, not for each row of a join.
bool TQvlQueryRelationNode::SetIndexRange(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, TQvlExpressionArray& Expressions) {
  if (RltnIdx != OwnRltnIdx() || FIndexNo >= 0 || FFulltextResult != nullptr) return false;
  FIndexNo = IndexNo;
  FExpressions = std::move(Expressions);
  FSharedBounds = TQvlSqlCondition::SharedBoundLevels(FExpressions);
  return true;
}

bool TQvlQueryRelationNode::SetIndex(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo) {
  if (RltnIdx != OwnRltnIdx() || FFulltextResult != nullptr) return false;
  FIndexNo = IndexNo;
  return true;
}

// The factor is borrowed from the condition tree and must outlive its use here. The compiled
// program is dropped because it was made without this factor.
bool TQvlQueryRelationNode::AddFilter(TQvlRltnIdx RltnIdx, TQvlBooleanFactor* Factor) {
  if (RltnIdx != OwnRltnIdx()) return false;
  FFilters.push_back(Factor);
  ClearFilterProgram();
  return true;
}

namespace {

// The columns of the leaf's own relation, read where its accessor stands.
class TLeafPlacer final : public TQvlTestPlacer {
 public:
  explicit TLeafPlacer(const TQvlAccessor& Accessor) : FAccessor(Accessor) {}
  // A test is accepted only when its column belongs to this leaf and has a place in the record. A
  // test on another relation's column is refused.
  TPlace Place(const TQvlFixedIntegerTest& Fixed, TQvlFixedTest&) override {
    return Fixed.Column->Accessor() == &FAccessor && Fixed.RecordOffset >= 0
               ? TPlace::Here
               : TPlace::Refuse;
  }

 private:
  const TQvlAccessor& FAccessor;
};

}  // namespace

// The program is compiled once for a set of filters. Later passes only prepare it again, so that
// values fixed for a pass are taken anew. When compiling is refused it is tried again at the next
// pass, and until then FilteredOut evaluates the factors.
void TQvlQueryRelationNode::PrepareFilters() {
  if (FFilterProgramReady) {
    FFilterProgram.Prepare();
    return;
  }
  TLeafPlacer placer(*FAccessor);
  TQvlTestOptions options;
  options.Tree = true;
  FFilterProgramReady = FFilterProgram.Compile(FFilters, options, placer);
}

// The filters are joined by AND, so the first one that fails rejects the row and the others are
// not evaluated.
bool TQvlQueryRelationNode::FilteredOut() const {
  if (FFilterProgramReady) return !FFilterProgram.HoldsOnRow();
  // Not prepared for a pass: each factor is evaluated.
  TQvlRltnIdxSet involved;
  return std::any_of(FFilters.begin(), FFilters.end(),
                     [&](TQvlBooleanFactor* Factor) { return !Factor->Evaluate(involved); });
}

// The first result stays; a second one is refused. The leaf keeps it for the passes to come, and
// each full Reset gives the accessor a clone.
bool TQvlQueryRelationNode::SetFulltextResult(TQvlRltnIdx RltnIdx, TQvlFulltextResult* Result) {
  if (RltnIdx != OwnRltnIdx() || FFulltextResult != nullptr) return false;
  FFulltextResult = Result;
  return true;
}

void TQvlQueryRelationNode::GetRltnIdxVector(TQvlRltnIdxVector& Vector, int32_t& Count) const {
  AddToRltnIdxVector(Vector, Count, OwnRltnIdx());
}

int32_t TQvlQueryRelationNode::CalcRltnVectorIdx(int32_t Position) {
  FRltnVectorIdx = Position;
  return Position + 1;
}

// Leaves the leaf without a row: record order, before the first record, row number 0. The operator
// uses it on its left side when unmatched right rows follow, so that they are not joined with the
// last left row.
void TQvlQueryRelationNode::ToBot() {
  FSingleEntry = false;
  FAccessor->SetAccess(kNativeSortNo, false);
  FAccessor->ToBoT();
  FRowNo = 0;
}

void TQvlQueryRelationNode::Reset() {
  // A pass again (a correlated sub-query's, per outer row) finds the
  // accessor where the last one left it: on this leaf's index path only
  // the range changes.
  if (OnOwnIndexPath()) {
    Rewind();
    return;
  }
  FRowNo = 0;
  FSingleEntry = false;
  FEntryDelivered = false;
  FRangeCopied = false;
  FKeyOrder = TQvlInt32KeyOrder();
  FKeyOrderWanted = false;
  FAccessor->ToBoT();
  // Another pass's index path: this leaf reads in record order unless it
  // sets its own below.
  if (FAccessor->KeyReads() && FAccessor->AccessType() == TQvlAccessType::tatIndex)
    FAccessor->SetAccess(kNativeSortNo, false);
  // Unmatched rows may lie outside the last range set, so the outer phase reads the whole relation
  // in record order. FindNext leaves out the marked records.
  if (FBrowseMode == TQvlQueryBrowseMode::qbmOuter) {
    FAccessor->SetAccess(kNativeSortNo, false);
    FAccessor->ToBoT();
    return;
  }
  if (FFulltextResult != nullptr) FAccessor->AddFullTextResult(FFulltextResult->Clone());
  if (FIndexNo >= 0) {
    FAccessor->SetAccess(FIndexNo, false);
    // The pass reads under the query's read lock and changes nothing: the
    // columns the index holds come from its entries.
    FAccessor->SetKeyReads(true);
    FKeyOrderWanted = true;
  } else if (FIndexNo == kRecordOrder) {
    FAccessor->SetAccess(kNativeSortNo, false);
  } else if (FIndexNo == kBookmarkOrder) {
    FAccessor->SetAccess(kNativeSortNo + 1, false);
  }
  // One source of the range is used: expressions first, then a link, then fixed ends. The access
  // path must be set before, since SetLinkRange does nothing unless the accessor is on this index.
  if (!FExpressions.empty()) {
    SetExpressionRange();
  } else if (FLinkRltnIdx > 0) {
    SetLinkRange();
  } else if (!FFirstIndexInfo.empty()) {
    FAccessor->SetRange(FIndexNo, FFirstIndexInfo.data(), FLastIndexInfo.data());
  }
  // The accessor is put before the first entry again, now of the range just set.
  FAccessor->ToBoT();
}

// While the accessor still stands on this leaf's index path as Reset set
// it (any new access path turns key reads off), only the range changes.
bool TQvlQueryRelationNode::OnOwnIndexPath() const {
  return FBrowseMode != TQvlQueryBrowseMode::qbmOuter && FFulltextResult == nullptr && FIndexNo >= 0 &&
         !FExpressions.empty() && FAccessor->KeyReads() && FAccessor->AccessType() == TQvlAccessType::tatIndex &&
         FAccessor->CurrentIndexNo() == FIndexNo && !FAccessor->Reverse();
}

// Called for each new left row of a join. Reset comes here when the path is still this leaf's, and
// this method goes to Reset when it is not; both ask OnOwnIndexPath, so they do not call each
// other in circles. Unlike a full Reset it keeps the key order already fetched, which depends on
// the index and not on the range.
void TQvlQueryRelationNode::Rewind() {
  if (!OnOwnIndexPath()) {
    Reset();
    return;
  }
  FRowNo = 0;
  FSingleEntry = false;
  FEntryDelivered = false;
  FRangeCopied = false;
  FAccessor->ToBoT();
  SetExpressionRange();
  FAccessor->ToBoT();
}

// Decides how a source column's bytes become key bytes and leaves the answer in the fields Put
// reads. There are three ways: value bytes copied around a null byte, an integer field copied
// whole, or an integer written into a key column that differs in admitting NULL. False means the
// bytes cannot be carried over, and the caller falls back to the general range calculation.
bool TQvlKeyCopy::Plan(const TQvlColumnDef& SourceColumn, const TQvlColumnDef& KeyColumn) {
  Size = KeyColumn.Size;
  Type = KeyColumn.DataType;
  SourceType = SourceColumn.DataType;
  Recode = false;
  ImageNull = false;
  if (SourceColumn.ColumnType() != KeyColumn.ColumnType()) return false;
  SourceValueAt = 0;
  KeyValueAt = 0;
  if (IsImageKeyType(KeyColumn.ColumnType())) {
    // The same comparison and value bytes; a null byte (its first byte) of
    // one of them only.
    SourceValueAt = SourceColumn.HasNullByte() ? 1 : 0;
    KeyValueAt = KeyColumn.HasNullByte() ? 1 : 0;
    // Sizes are compared without the null byte: a nullable source of 9 bytes with its value at 1
    // fits a key column of 8 bytes with its value at 0, as 9 - 1 = 8 - 0. A column with no value
    // bytes is refused.
    return SameTypeButNull(SourceColumn.DataType, KeyColumn.DataType) &&
           SourceColumn.Size - SourceValueAt == KeyColumn.Size - KeyValueAt && KeyColumn.Size > KeyValueAt;
  }
  if (!IsCopiedKeyType(KeyColumn.ColumnType())) return false;
  if (SourceColumn.DataType == KeyColumn.DataType && SourceColumn.Size == KeyColumn.Size &&
      SourceColumn.HasNullByte() == KeyColumn.HasNullByte()) {
    // The field's integer image tells a NULL without a value made of it.
    const auto* integer = dynamic_cast<const TQvlIntegerType*>(KeyColumn.DataType);
    ImageNull = integer != nullptr;
    if (ImageNull) Source = integer->Image();
    return true;
  }
  // The same kind, one of them nullable: the number is written anew in the
  // key column's image, its null byte (if any) marked as holding a value
  // (a NULL source has no key).
  const auto* source = dynamic_cast<const TQvlIntegerType*>(SourceColumn.DataType);
  const auto* key = dynamic_cast<const TQvlIntegerType*>(KeyColumn.DataType);
  if (source == nullptr || key == nullptr || !SameTypeButNull(SourceColumn.DataType, KeyColumn.DataType)) return false;
  Source = source->Image();
  Target = key->Image();
  // The data bytes are copied as they are, so both images must have the same width; there is no
  // widening here.
  if (Target.Width != Source.Width || !WritableKeyImage(Target, Size)) return false;
  Recode = true;
  return true;
}

// Writes one level into Dest and answers false for a NULL source, which has no key. Dest is
// written only after the NULL test, so a refusal leaves the level's old bytes as they were.
bool TQvlKeyCopy::Put(const uint8_t* Field, uint8_t* Dest) const {
  if (Recode) {
    int64_t value = 0;
    if (!ReadIntegerImage(Source, Field, value)) return false;
    std::memcpy(Dest + Target.DataAt, Field + Source.DataAt, Target.Width);
    // The source's null byte is not copied, as it may be missing or stand elsewhere. The key's own
    // is set to 1, which marks a value.
    if (Target.NullAt >= 0) Dest[Target.NullAt] = 1;
    return true;
  }
  if (ImageNull) {
    int64_t value = 0;
    if (!ReadIntegerImage(Source, Field, value)) return false;
    std::memcpy(Dest, Field, static_cast<size_t>(Size));
    return true;
  }
  // These types have no integer image to ask, so a reference value is laid over the field's bytes
  // and the type says whether it is NULL. The value is released before the answer is used, so both
  // outcomes leave nothing open.
  TQvlDataValue reference;
  TQvlDataType::InitValue(reference);
  SourceType->SetReference(reference, const_cast<uint8_t*>(Field));
  const bool isNull = SourceType->IsNull(reference);
  SourceType->DoneValue(reference);
  if (isNull) return false;
  if (KeyValueAt > 0) Dest[0] = 1;
  // With the source value at 1, the key value at 0 and Size 8, bytes 1 to 8 of the field go to
  // bytes 0 to 7 of the key.
  std::memcpy(Dest + KeyValueAt, Field + SourceValueAt, static_cast<size_t>(Size - KeyValueAt));
  return true;
}

// Whether the current range admits only entries whose Own equals Other, so that the caller may
// skip the comparison. This holds only while the range was made by copying values; a range from
// the general calculation answers false, as do a fixed record and the outer phase.
bool TQvlQueryRelationNode::RangeEquates(const TQvlSimpleFactor& Own, const TQvlSimpleFactor& Other) const {
  if (!FRangeCopied || FFixedRecNo > 0 || FBrowseMode == TQvlQueryBrowseMode::qbmOuter) return false;
  // The rest holds for the copied levels as long as they stay: a join asks
  // once per outer row, always of the same two columns.
  for (const TEquatesAnswer& answer : FEquatesAnswers) {
    // An answer is kept under the addresses of the two factors and the index it was worked out
    // for. Asking for the same pair over another index works it out again.
    if (answer.Own == &Own && answer.Other == &Other && answer.IndexNo == FCopyIndexNo) return answer.Holds;
  }
  bool holds = false;
  if (Own.Accessor() == FAccessor && PlainColumn(&Own, true) != nullptr && PlainColumn(&Other, true) != nullptr) {
    for (const TCopiedLevel& level : FCopiedLevels) {
      // Only a fixed level counts, one with no open level before it. If the first level spans its
      // whole type and the second is 5 at both ends, entries between the two keys can still have
      // other values in the second level.
      if (level.Fixed && level.FieldNo == Own.FieldNo() && level.Source == Other.Accessor() &&
          level.SourceFieldNo == Other.FieldNo()) {
        holds = true;
        break;
      }
    }
  } else if (Own.Accessor() == FAccessor && PlainColumn(&Own, true) != nullptr && Other.Variable() != nullptr) {
    // A level written from one value (an outer reference or a parameter,
    // fixed for the pass) read the same way as Other.
    for (const TCopiedLevel& level : FCopiedLevels) {
      if (level.Fixed && level.FieldNo == Own.FieldNo() && level.Value != nullptr &&
          level.Value->Variable() == Other.Variable() && level.Value->Type() == Other.Type() &&
          level.Value->Sign() == Other.Sign() && level.Value->DataType() == Other.DataType()) {
        holds = true;
        break;
      }
    }
  }
  // The answers move back by one place and the oldest comes to the front, where the new one
  // overwrites it.
  std::rotate(FEquatesAnswers.rbegin(), FEquatesAnswers.rbegin() + 1, FEquatesAnswers.rend());
  FEquatesAnswers.front() = TEquatesAnswer{&Own, &Other, FCopyIndexNo, holds};
  return holds;
}

// Describes the range as a key join: which fields of one outer row, or which values, make up the
// whole key of this leaf's index. It is refused when something besides the expression range
// decides the rows, such as a fixed record, a link, fixed ends or a full-text result. Join's
// contents count only after true.
bool TQvlQueryRelationNode::KeyOfOneRow(TQvlKeyJoin& Join) {
  if (FFixedRecNo > 0 || FBrowseMode != TQvlQueryBrowseMode::qbmNormal || FFulltextResult != nullptr || FIndexNo < 0 ||
      FExpressions.empty() || FLinkRltnIdx > 0 || !FFirstIndexInfo.empty()) {
    return false;
  }
  if (FCopyIndexNo != FIndexNo) PlanCopiedLevels();
  // A key with an open level would match a span of entries, so each level of the index must be
  // copied.
  if (!FCopyAllLevels || FCopiedLevels.empty()) return false;
  Join.Levels.clear();
  TQvlAccessor* outer = nullptr;
  for (const TCopiedLevel& level : FCopiedLevels) {
    // Every level from the one outer relation's row, or one value.
    if (level.Source != nullptr && outer != nullptr && level.Source != outer) return false;
    if (level.Source != nullptr) outer = level.Source;
    Join.Levels.push_back(TQvlKeyJoinLevel{level.SourceFieldNo, level.FieldNo, level.SourcePosition, level.Position,
                                           level.Copy, level.Value});
  }
  // Levels made of values alone leave no outer relation to join with.
  if (outer == nullptr) return false;
  Join.Inner = FAccessor;
  Join.Outer = outer;
  Join.IndexNo = FIndexNo;
  return true;
}

// Works out once per index which key levels can be written straight from another row's bytes or
// from one value. The flags are cleared first and set at the end, so an early return leaves
// copying off and SetExpressionRange calculates from the expressions, whatever levels were
// gathered until then.
void TQvlQueryRelationNode::PlanCopiedLevels() {
  FCopyIndexNo = FIndexNo;
  FCopiedLevels.clear();
  FCopyRange = false;
  FCopyAllLevels = false;
  FRangeRecordsReady = false;
  FPatchKeys = false;
  FKeyImageReady = false;
  TQvlRelation& relation = *FAccessor->Relation();
  if (!relation.CheckIndexOpen(FIndexNo, false)) return;
  const TQvlIndexFile* file = relation.GetIndexFile(FIndexNo);
  const TQvlSortDef* def = file != nullptr ? file->IndexDef() : nullptr;
  // The expressions come in pairs, two per level: level 0 has its lower bound at 0 and its upper
  // at 1, level 1 at 2 and 3. Another number of expressions does not fit this index and is not
  // copied.
  if (def == nullptr || def->IsCalculated || static_cast<size_t>(def->LevelCount) * 2 != FExpressions.size()) return;
  bool fixed = true;
  for (int16_t level = 0; level < def->LevelCount; ++level) {
    const auto at = static_cast<size_t>(level);
    const TQvlExpression* lower = FExpressions[at * 2].get();
    const TQvlExpression* upper = FExpressions[at * 2 + 1].get();
    // An open level is skipped, but the levels after it are no longer fixed, which RangeEquates
    // depends on.
    if (lower == nullptr && upper == nullptr) {
      fixed = false;
      continue;
    }
    const TQvlSortDefItem& item = def->Items[at];
    const TQvlSimpleFactor* factor = lower != nullptr ? lower->SimpleFactor() : nullptr;
    if (factor != nullptr && !factor->IsColumnName()) {
      TCopiedLevel copied;
      if (!PlanValueLevel(*lower, upper, item, copied)) return;
      copied.Fixed = fixed;
      FCopiedLevels.push_back(copied);
      continue;
    }
    const TQvlColumnDef* source = PlainColumn(factor);
    // Both ends must share one bound that is a plain column of another relation, with no type
    // conversion on the way. A column of this leaf's own relation cannot serve, since its row is
    // what the range is to find.
    if (at >= FSharedBounds.size() || FSharedBounds[at] == 0 || source == nullptr ||
        lower->DataType() != factor->DataType() || upper->DataType() != factor->DataType() ||
        factor->Accessor() == FAccessor || item.FieldNo < 1 || item.FieldNo > relation.ColumnCount()) {
      return;
    }
    const TQvlColumnDef& column = relation.GetColumnDef(item.FieldNo);
    TQvlRelation* sourceRelation = factor->Accessor()->Relation();
    TCopiedLevel copied;
    // The key must hold the whole column, and both relations must store records at the same level,
    // or equal values could have different bytes.
    if (item.Size != column.Size || sourceRelation->Level() != relation.Level() ||
        (column.HasNullByte() && relation.Level() < 4) || !copied.Copy.Plan(*source, column)) {
      return;
    }
    copied.Source = factor->Accessor();
    copied.SourceFieldNo = factor->FieldNo();
    copied.FieldNo = item.FieldNo;
    copied.SourcePosition = source->Position;
    copied.Position = column.Position;
    copied.Fixed = fixed;
    FCopiedLevels.push_back(copied);
  }
  FCopyRange = !FCopiedLevels.empty();
  // When each level of the index was copied, both ends hold the same key and differ only in their
  // record numbers. SetExpressionRange and PatchRangeKeys rely on this.
  FCopyAllLevels = FCopyRange && FCopiedLevels.size() == static_cast<size_t>(def->LevelCount);
  FPatchKeys = FCopyAllLevels;
  // Finds where each level stands unchanged in the finished key. One level that is not stored
  // verbatim, or would reach past the entry, turns patching off for the index. The place in
  // FCopiedLevels is the level number here, because no level was left out.
  for (size_t at = 0; at < FCopiedLevels.size() && FPatchKeys; ++at) {
    TCopiedLevel& level = FCopiedLevels[at];
    level.KeyAt = relation.VerbatimKeyPartAt(*def, static_cast<int32_t>(at) + 1);
    FPatchKeys = level.KeyAt >= 0 && level.Copy.Size == def->Items[at].Size &&
                 level.KeyAt + level.Copy.Size <= def->Size();
  }
}

// Plans a level whose two ends are the same integer, a literal or a variable, instead of a column.
// It sets Value, by which PutLevel knows to write a number rather than copy a field. Copied is to
// be used only when the answer is true.
bool TQvlQueryRelationNode::PlanValueLevel(const TQvlExpression& Lower, const TQvlExpression* Upper,
                                           const TQvlSortDefItem& Item, TCopiedLevel& Copied) const {
  const TQvlSimpleFactor* factor = Lower.SimpleFactor();
  const TQvlSimpleFactor* other = Upper != nullptr ? Upper->SimpleFactor() : nullptr;
  TQvlRelation& relation = *FAccessor->Relation();
  if (factor == nullptr || other == nullptr || factor->Type() != other->Type() || factor->Sign() != other->Sign() ||
      factor->DataType() == nullptr || Lower.DataType() != factor->DataType() ||
      Upper->DataType() != factor->DataType() || !factor->HasIntegerClass() ||
      !IsCopiedKeyType(factor->DataType()->ColumnType()) || Item.FieldNo < 1 ||
      Item.FieldNo > relation.ColumnCount()) {
    return false;
  }
  // Both ends the same value: one variable, or literals of one value.
  const bool literal = factor->IsLiteral();
  if (literal ? !other->IsLiteral() || factor->ColumnNameOrLiteral() != other->ColumnNameOrLiteral()
              : factor->Variable() == nullptr || factor->Variable() != other->Variable()) {
    return false;
  }
  const TQvlColumnDef& column = relation.GetColumnDef(Item.FieldNo);
  const auto* key = dynamic_cast<const TQvlIntegerType*>(column.DataType);
  if (key == nullptr || !IsCopiedKeyType(column.ColumnType()) || Item.Size != column.Size ||
      (column.HasNullByte() && relation.Level() < 4)) {
    return false;
  }
  TQvlKeyCopy& copy = Copied.Copy;
  copy.Size = column.Size;
  copy.Type = column.DataType;
  copy.Target = key->Image();
  if (!WritableKeyImage(copy.Target, copy.Size)) return false;
  Copied.Value = factor;
  Copied.FieldNo = Item.FieldNo;
  Copied.Position = column.Position;
  return true;
}

// Whether this level's value passes a comparison with a fixed operand: 3 against 5 compares as
// less, and the answer is what Holds says for less. A level without a value, a member list, or a
// value that is NULL or cannot be had as an integer gives false.
bool TQvlKeyJoinLevel::ValuePasses(const TQvlFixedIntegerTest& Test) const {
  int64_t value = 0;
  bool isNull = true;
  if (Value == nullptr || Test.Members != nullptr || !Value->PeekValueInteger(value, isNull) || isNull) return false;
  const int32_t order = value < Test.Operand ? kQvlCompareLess : value > Test.Operand ? kQvlCompareGreater : kQvlCompareEqual;
  return Test.Holds[static_cast<size_t>(order)];
}

bool TQvlKeyCopy::PutValue(const TQvlSimpleFactor& Value, uint8_t* Dest) const {
  int64_t value = 0;
  bool isNull = true;
  if (!Value.PeekValueInteger(value, isNull) || isNull) return false;
  const int16_t kind = Type->ColumnType();
  // The range is checked before the number is narrowed. Without this 70000 written to two bytes
  // would become 4464, and the range would find rows of another number.
  if (value < IntegerKindMinimum(kind) || value > IntegerKindMaximum(kind)) return false;
  const TQvlIntegerImage& target = Target;
  uint8_t* data = Dest + target.DataAt;
  switch (target.Width) {
    case 1: data[0] = static_cast<uint8_t>(value); break;
    case 2: TmkMemory::WriteInt16(data, 0, static_cast<int16_t>(value)); break;
    case 8: TmkMemory::WriteInt64(data, 0, value); break;
    default: TmkMemory::WriteInt32(data, 0, static_cast<int32_t>(value)); break;
  }
  if (target.NullAt >= 0) Dest[target.NullAt] = 1;
  return true;
}

// Writes one level's bytes to Dest, from its value or from the row the source accessor stands on.
// False means no row, a NULL, a number out of range or bytes that cannot be read; the caller then
// makes the range by the general way.
bool TQvlQueryRelationNode::PutLevel(const TCopiedLevel& Level, uint8_t* Dest) const {
  if (Level.Value != nullptr) return Level.Copy.PutValue(*Level.Value, Dest);
  TQvlAccessor& source = *Level.Source;
  if (source.RecordNo() <= 0) return false;
  // As the column's reading takes it: from the index entry the source
  // stands on, else from its record.
  const uint8_t* bytes = nullptr;
  try {
    bytes = source.KeyFieldBytes(Level.SourceFieldNo);
  } catch (const EQvlEngine&) {
    return false;
  }
  // No bytes from the index entry means the field has to come from the source's record.
  if (bytes == nullptr) {
    const uint8_t* record = source.RecordPtr();
    if (record == nullptr) return false;
    bytes = record + Level.SourcePosition;
  }
  return Level.Copy.Put(bytes, Dest);
}

// FRangeRecords holds two key records one after the other, the lower end's first: of 200 bytes,
// the upper one starts at 100. Each copied level goes into both, while open levels keep the bounds
// the general calculation wrote. A failure may leave some levels replaced, and the caller then
// calculates in full.
bool TQvlQueryRelationNode::CopyLevels() {
  const size_t size = FRangeRecords.size() / 2;
  uint8_t* lowerRecord = FRangeRecords.data();
  uint8_t* upperRecord = lowerRecord + size;
  for (const TCopiedLevel& level : FCopiedLevels) {
    // The field's end is checked against the record's half before writing, so a lower value cannot
    // run into the upper record.
    if (static_cast<size_t>(level.Position + level.Copy.Size) > size ||
        !PutLevel(level, lowerRecord + level.Position))
      return false;
    std::memcpy(upperRecord + level.Position, lowerRecord + level.Position, static_cast<size_t>(level.Copy.Size));
  }
  return true;
}

// The cheapest way to a new range: the two finished keys of the last probe stay, and only the
// value bytes in them change. The record numbers, 1 and kUpperRecordNo, are left as they were. It
// needs keys last made in full for this same index, which FKeyImageReady and FRangeInfoIndexNo
// tell.
bool TQvlQueryRelationNode::PatchRangeKeys() {
  if (!FPatchKeys || !FKeyImageReady || FRangeInfoIndexNo != FIndexNo || !FRangeKeys) return false;
  uint8_t* lower = FRangeKeys->Lower.Item.data();
  uint8_t* upper = FRangeKeys->Upper.Item.data();
  // Both keys are the same past their record numbers: each level's value
  // goes into the lower one and is copied to the upper one.
  for (const TCopiedLevel& level : FCopiedLevels) {
    if (!PutLevel(level, lower + level.KeyAt)) {
      // Half written: made again in full next time.
      FKeyImageReady = false;
      return false;
    }
    std::memcpy(upper + level.KeyAt, lower + level.KeyAt, static_cast<size_t>(level.Copy.Size));
  }
  FRangeCopied = true;
  FAccessor->SetRange(FIndexNo, lower, upper);
  // Both ends are again equal past their record numbers, so the answer found when the keys were
  // made in full still holds.
  FSingleEntry = FKeyImageSingle;
  return true;
}

// The linked row's values become the leading levels of both ends; the other
// levels span their whole type. A value that cannot be stored in the key
// column (or a linked side without a row, or NULL) leaves the range empty.
void TQvlQueryRelationNode::SetLinkRange() {
  // Reset sets the access path before it comes here. On another path no range is set, since the
  // keys made below belong to FIndexNo.
  if (FIndexNo < 0 || FAccessor->AccessType() != TQvlAccessType::tatIndex || FAccessor->CurrentIndexNo() != FIndexNo) {
    return;
  }
  TQvlRelation& relation = *FAccessor->Relation();
  const TQvlSortDef& def = *relation.GetIndexFile(FIndexNo)->IndexDef();
  TQvlAccessor* linked = FQueryExecPlan->GetAccessor(FLinkRltnIdx);
  // Levels beyond the link's own stay open: a link of two levels on an index of three fixes the
  // first two and lets the third span its type.
  const int32_t linkedLevels = std::min<int32_t>(FLinkIndexDef->LevelCount, def.LevelCount);
  std::vector<uint8_t> lowerRecord(static_cast<size_t>(std::max(relation.GetRecordSize(), 1)));
  std::vector<uint8_t> upperRecord(lowerRecord.size());
  // Turns false at the first value that cannot be had or stored, which ends the loop. The records
  // are then only partly filled, and the empty range below is set instead.
  bool stored = linked != nullptr && linked->RecordNo() > 0;
  for (int32_t level = 0; level < def.LevelCount && stored; ++level) {
    const TQvlSortDefItem& item = def.Items[static_cast<size_t>(level)];
    const TQvlDataType& type = *relation.GetColumnDef(item.FieldNo).DataType;
    TQvlOwnedValue lower(type);
    TQvlOwnedValue upper(type);
    if (level < linkedLevels) {
      try {
        stored = linked->GetValue(FLinkIndexDef->Items[static_cast<size_t>(level)].FieldNo, lower.Value(), type) >= 0 &&
                 !type.IsNull(lower.Value()) &&
                 linked->GetValue(FLinkIndexDef->Items[static_cast<size_t>(level)].FieldNo, upper.Value(), type) >= 0;
      } catch (const platform::rtl::Exception&) {
        stored = false;
      }
    } else {
      // The unlinked levels span their whole type, in index order.
      if (item.Descending) {
        // In a descending level the largest value comes first, so the lower end takes the maximum.
        type.GetMaximum(lower.Value());
        type.GetMinimum(upper.Value());
      } else {
        type.GetMinimum(lower.Value());
        type.GetMaximum(upper.Value());
      }
    }
    stored = stored && relation.PutValue(lowerRecord.data(), item.FieldNo, lower.Value(), type) >= 0 &&
             relation.PutValue(upperRecord.data(), item.FieldNo, upper.Value(), type) >= 0;
  }
  uint8_t* lowerInfo = FAccessor->GetIndexWorkInfo(0);
  uint8_t* upperInfo = FAccessor->GetIndexWorkInfo(1);
  // The same key may have several entries, told apart by record number. Numbers 1 and
  // kUpperRecordNo at the two ends take them all in.
  relation.CalcIndexInfo(lowerRecord.data(), def, 1, lowerInfo);
  relation.CalcIndexInfo(upperRecord.data(), def, kUpperRecordNo, upperInfo);
  if (stored) {
    FAccessor->SetRange(FIndexNo, lowerInfo, upperInfo);
  } else {
    // Bounds in the wrong order: nothing lies between them.
    relation.CalcIndexInfo(upperRecord.data(), def, kUpperRecordNo, lowerInfo);
    relation.CalcIndexInfo(lowerRecord.data(), def, 1, upperInfo);
    const bool same = std::memcmp(lowerInfo, upperInfo, static_cast<size_t>(def.Size())) == 0;
    // Should both entries come out the same, they would enclose one key. Record number 0 in the
    // upper one puts it below the lower one again.
    if (same) TmkMemory::WriteInt32(upperInfo, 0, 0);
    FAccessor->SetRange(FIndexNo, lowerInfo, upperInfo);
  }
}

// Sets the range from the expressions in the cheapest way that works: new values patched into the
// last keys, levels copied into the key records and the entries made from them, or the whole
// calculation. A way that fails leaves the work to the next one, so the general calculation
// decides in the end.
void TQvlQueryRelationNode::SetExpressionRange() {
  if (FIndexNo < 0) return;
  TQvlRelation& relation = *FAccessor->Relation();
  // The inner relation of a join gets its range once per outer row: the
  // two work keys are kept (made zeroed, then only this node's index
  // entries are written into them), so nothing is cleared per row.
  if (!FRangeKeys) {
    FRangeKeyShelf = &FAccessor->Services().RangeKeyRooms();
    FRangeKeys = FRangeKeyShelf->Take<TRangeKeys>();
    FRangeInfoIndexNo = FIndexNo;
  }
  // Counted as written whole until the writes below are known to have
  // stayed within this index's entries (a failure leaves it so).
  size_t& dirty = FRangeKeys->Dirty;
  // The earlier extent is kept aside and joined with the new one by max, since bytes from a longer
  // entry written before still have to be cleared when the keys go back.
  const size_t written = dirty;
  dirty = TQvlLongIndexInfo::kSize;
  // True when these keys last held entries of the same index, so nothing of a longer entry can
  // stand behind the new ones. Both shortcuts depend on it.
  const bool tailClear = FRangeInfoIndexNo == FIndexNo;
  TQvlLongIndexInfo* lower = &FRangeKeys->Lower;
  TQvlLongIndexInfo* upper = &FRangeKeys->Upper;
  if (FCopyIndexNo != FIndexNo) PlanCopiedLevels();
  // A probe of the same index by new values: only their bytes change.
  if (tailClear && PatchRangeKeys()) {
    dirty = std::max(written, FKeyImageSize);
    return;
  }
  FKeyImageReady = false;
  const size_t size = static_cast<size_t>(std::max(FAccessor->IndexInfoSize(), kQvlIndexEntryRefSize));
  // Copied levels replace theirs in the key records the general
  // calculation left; the entries are made from them as it makes them.
  FRangeCopied = FCopyRange && FRangeRecordsReady && tailClear && CopyLevels();
  if (FRangeCopied) {
    const TQvlSortDef& def = *relation.GetIndexFile(FIndexNo)->IndexDef();
    const size_t recordSize = FRangeRecords.size() / 2;
    FRangeCopied = relation.CalcIndexInfo(FRangeRecords.data(), def, 1, lower->Item.data()) >= 0;
    // With each level copied the upper key is the lower one with another record number, which
    // saves making the entry a second time.
    if (FRangeCopied && FCopyAllLevels) {
      const auto entrySize = static_cast<size_t>(def.Size());
      std::memcpy(upper->Item.data(), lower->Item.data(), std::min(entrySize, upper->Item.size()));
      TmkMemory::WriteInt32(upper->Item.data(), 0, kUpperRecordNo);
    } else if (FRangeCopied) {
      FRangeCopied = relation.CalcIndexInfo(FRangeRecords.data() + recordSize, def, kUpperRecordNo,
                                            upper->Item.data()) >= 0;
    }
  }
  // Reached also when making an entry from copied levels failed. The calculation fills the key
  // records anew, so later rows may copy into them if this index allows copying.
  if (!FRangeCopied) {
    TQvlSqlCondition::CalculateIndexRange(relation, FIndexNo, FExpressions, FSharedBounds, *lower, *upper, tailClear,
                                          FRangeRecords);
    FRangeRecordsReady = FCopyRange;
  }
  const TQvlIndexFile& file = *relation.GetIndexFile(FIndexNo);
  dirty = std::max(written, static_cast<size_t>(file.IndexDef()->Size()));
  FRangeInfoIndexNo = FIndexNo;
  // The accessor copies its key size of each end (the keys' rooms are
  // larger, zero past this index's entries).
  FAccessor->SetRange(FIndexNo, lower->Item.data(), upper->Item.data());
  // Both ends on one key (past the record number) of an index that holds
  // each key once: no second entry can follow the first.
  const size_t keySize = std::min({size, lower->Item.size(), upper->Item.size()});
  const auto ref = static_cast<size_t>(kQvlIndexEntryRefSize);
  FSingleEntry = keySize > ref && file.MustBeUnique() &&
                 std::memcmp(lower->Item.data() + ref, upper->Item.data() + ref, keySize - ref) == 0;
  // Keys copied in full: the next probe writes only the values into them.
  FKeyImageReady = FRangeCopied && FCopyAllLevels && FPatchKeys;
  FKeyImageSingle = FSingleEntry;
  FKeyImageSize = static_cast<size_t>(file.IndexDef()->Size());
}

// Moves to the next row of the leaf that passes its filters. Failure means no further row, or a
// cut that forbids this leaf to move; error means that a step failed.
TQvlQueryFindResult TQvlQueryRelationNode::FindNext(int32_t CutRltnPos) {
  if (FFixedRecNo > 0) {
    // A fixed record is one row: the first call goes to it, and the next finds the accessor
    // already standing there and ends.
    if (FAccessor->RecordNo() == FFixedRecNo) return TFind::tqfFailure;
    if (FAccessor->GotoRecord(FFixedRecNo) < 0 || FilteredOut()) return TFind::tqfFailure;
    FRowNo = FFixedRecNo;
    return TFind::tqfSuccess;
  }
  // This leaf comes after the last position the failed condition depends on, so another row of it
  // would fail the same way. With a cut of 0 a leaf at position 1 answers at once, and the search
  // goes on at position 0.
  if (FRltnVectorIdx > CutRltnPos || FAccessor->RecordNo() == 0) return TFind::tqfFailure;
  if (FSingleEntry && FEntryDelivered) return TFind::tqfFailure;
  for (;;) {
    // Steps on compare by the index's inline order; a range of one key
    // copied whole from the outer row finds its first entry by it.
    int16_t result = 1;
    const bool byOrder = FAccessor->RecordNo() > 0 || (FRangeCopied && FCopyAllLevels);
    // The order is fetched at the first step that can use it and kept over Rewind, so a join does
    // not ask for it again for each outer row.
    if (byOrder && FKeyOrderWanted) {
      FKeyOrderWanted = false;
      FAccessor->Relation()->GetInt32KeyOrder(FIndexNo, FKeyOrder);
    }
    if (byOrder && FKeyOrder.Count > 0) {
      if (FAccessor->RecordNo() > 0) {
        result = FAccessor->NextByOrder(FIndexNo, FKeyOrder);
      } else if (FRangeCopied && FCopyAllLevels) {
        result = FAccessor->NextInKeyRange(FIndexNo, FKeyOrder);
      }
    }
    if (result > 0) result = FAccessor->Next();
    if (result == kNoRecordResult) return TFind::tqfFailure;
    if (result < 0) return TFind::tqfError;
    // A cancelled session's query ends (error 114) within a few hundred steps.
    if ((++FStepsToCancelCheck & 255) == 0) FAccessor->Services().CheckCancel();
    // The record was already delivered with a partner, so it is no unmatched row.
    if (FBrowseMode == TQvlQueryBrowseMode::qbmOuter && IsVisited(FAccessor->RecordNo())) continue;
    if (!FilteredOut()) break;
    // The one entry of the range failed: no other follows.
    if (FSingleEntry) {
      FEntryDelivered = true;
      return TFind::tqfFailure;
    }
  }
  // With a range of one entry this is what ends the next call without another step.
  FEntryDelivered = true;
  FRowNo = FAccessor->RecordNo();
  return TFind::tqfSuccess;
}

// RunPlainWalk works on the whole plan and succeeds only when this leaf is its root. False sends
// the pass to the plan's single steps.
bool TQvlQueryRelationNode::DrainPass(const TQvlAccessorSet& Accessors, const TQvlPassNeeds& Needs,
                                      TQvlRowSink& Sink) {
  return Needs.Scan && !Needs.Placed && RunPlainWalk(*FQueryExecPlan, Accessors, Needs, Sink);
}

// ---------------------------------------------------------------- operator

TQvlQueryOperatorNode::TQvlQueryOperatorNode(TQvlQueryExecutionPlan& Plan, std::unique_ptr<TQvlQueryExecNode> Left,
                                             std::unique_ptr<TQvlQueryExecNode> Right, TQvlJoinType Operator,
                                             TQvlSearchCondition* SearchCondition)
    : TQvlQueryExecNode(Plan),
      FLeftOperand(std::move(Left)),
      FRightOperand(std::move(Right)),
      FOperator(Operator),
      FSearchCondition(SearchCondition) {}

TQvlQueryOperatorNode::~TQvlQueryOperatorNode() = default;

void TQvlQueryOperatorNode::SetLinkData(TQvlRltnIdx LeftRltnIdx, TQvlRltnIdx RightRltnIdx,
                                        std::unique_ptr<TQvlSortDef> LeftIndexDef,
                                        std::unique_ptr<TQvlSortDef> RightIndexDef) {
  FLeftRltnIdx = LeftRltnIdx;
  FRightRltnIdx = RightRltnIdx;
  FLeftIndexDef = std::move(LeftIndexDef);
  FRightIndexDef = std::move(RightIndexDef);
}

// The operands and the link's sort definitions are cloned, while the conditions are shared by
// pointer, so they must outlive both trees.
std::unique_ptr<TQvlQueryExecNode> TQvlQueryOperatorNode::Clone(TQvlQueryExecutionPlan& Plan) const {
  auto copy = std::make_unique<TQvlQueryOperatorNode>(Plan, FLeftOperand->Clone(Plan), FRightOperand->Clone(Plan),
                                                      FOperator, FSearchCondition);
  copy->SetLinkData(FLeftRltnIdx, FRightRltnIdx, CopyOf(FLeftIndexDef.get()), CopyOf(FRightIndexDef.get()));
  copy->AddConditions(FMoreConditions);
  return copy;
}

String TQvlQueryOperatorNode::GetExpressionText() const {
  String text = FLeftOperand->GetExpressionText() + u"\r\n";
  switch (FOperator) {
    case TQvlJoinType::tjtInnerJoin: text += u"IJ "; break;
    case TQvlJoinType::tjtLeftOuterJoin: text += u"LJ "; break;
    case TQvlJoinType::tjtRightOuterJoin: text += u"RJ "; break;
    case TQvlJoinType::tjtFullOuterJoin: text += u"FJ "; break;
    default: break;
  }
  return text + FRightOperand->GetExpressionText();
}

bool TQvlQueryOperatorNode::FindRelation(TQvlRltnIdx RltnIdx) const {
  return FLeftOperand->FindRelation(RltnIdx) || FRightOperand->FindRelation(RltnIdx);
}

bool TQvlQueryOperatorNode::CheckIndexesOpen() {
  // Both sides are asked before the answers are joined, so a failure on the left does not keep the
  // right side's indexes from being opened.
  const bool left = FLeftOperand->CheckIndexesOpen();
  return FRightOperand->CheckIndexesOpen() && left;
}

// Passed down until a leaf owns the relation. The right operand is asked only when the left
// refused, so at most one leaf takes it. The other setters of this node work the same way.
bool TQvlQueryOperatorNode::DefineLink(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, TQvlRltnIdx LinkRltnIdx,
                                       const TQvlSortDef& LinkIndexDef) {
  return FLeftOperand->DefineLink(RltnIdx, IndexNo, LinkRltnIdx, LinkIndexDef) ||
         FRightOperand->DefineLink(RltnIdx, IndexNo, LinkRltnIdx, LinkIndexDef);
}

bool TQvlQueryOperatorNode::HasLink(TQvlRltnIdx Left, TQvlRltnIdx Right) const {
  if (FOperator != TQvlJoinType::tjtCrossJoin && IsLinked() &&
      ((FLeftRltnIdx == Left && FRightRltnIdx == Right) || (FLeftRltnIdx == Right && FRightRltnIdx == Left))) {
    return true;
  }
  return FLeftOperand->HasLink(Left, Right) || FRightOperand->HasLink(Left, Right);
}

// Turns a cross join into a linked join. The operands are tried first, so the link goes to the
// deepest cross join that parts the two relations: in (1 x 2) x 3 a link of 1 and 2 lands on the
// inner join. A join that is no cross join any more is not changed.
bool TQvlQueryOperatorNode::SetLink(TQvlJoinType JoinType, TQvlRltnIdx Left, TQvlRltnIdx Right,
                                    const TQvlSortDef& LeftVector, const TQvlSortDef& RightVector) {
  if (FLeftOperand->SetLink(JoinType, Left, Right, LeftVector, RightVector) ||
      FRightOperand->SetLink(JoinType, Left, Right, LeftVector, RightVector)) {
    return true;
  }
  if (FOperator != TQvlJoinType::tjtCrossJoin) return false;
  if (FLeftOperand->FindRelation(Left) && FRightOperand->FindRelation(Right)) {
    FOperator = JoinType;
    SetLinkData(Left, Right, std::make_unique<TQvlSortDef>(LeftVector), std::make_unique<TQvlSortDef>(RightVector));
    return true;
  }
  // The relations stand the other way round here, so type and vectors are turned with them. A left
  // join from 3 to 1, where 1 is on this node's left, becomes a right join and still keeps the
  // rows of 3.
  if (FLeftOperand->FindRelation(Right) && FRightOperand->FindRelation(Left)) {
    FOperator = Mirrored(JoinType);
    SetLinkData(Right, Left, std::make_unique<TQvlSortDef>(RightVector), std::make_unique<TQvlSortDef>(LeftVector));
    return true;
  }
  return false;
}

bool TQvlQueryOperatorNode::SetFixedRecord(TQvlRltnIdx RltnIdx, int32_t RecNo) {
  return FLeftOperand->SetFixedRecord(RltnIdx, RecNo) || FRightOperand->SetFixedRecord(RltnIdx, RecNo);
}

bool TQvlQueryOperatorNode::SetFilter(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, const uint8_t* FirstIndexInfo,
                                      const uint8_t* LastIndexInfo) {
  return FLeftOperand->SetFilter(RltnIdx, IndexNo, FirstIndexInfo, LastIndexInfo) ||
         FRightOperand->SetFilter(RltnIdx, IndexNo, FirstIndexInfo, LastIndexInfo);
}

// The same array goes to both operands in turn. This works because a leaf takes the expressions
// only when it accepts them.
bool TQvlQueryOperatorNode::SetIndexRange(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, TQvlExpressionArray& Expressions) {
  return FLeftOperand->SetIndexRange(RltnIdx, IndexNo, Expressions) ||
         FRightOperand->SetIndexRange(RltnIdx, IndexNo, Expressions);
}

bool TQvlQueryOperatorNode::SetIndex(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo) {
  return FLeftOperand->SetIndex(RltnIdx, IndexNo) || FRightOperand->SetIndex(RltnIdx, IndexNo);
}

bool TQvlQueryOperatorNode::AddFilter(TQvlRltnIdx RltnIdx, TQvlBooleanFactor* Factor) {
  return FLeftOperand->AddFilter(RltnIdx, Factor) || FRightOperand->AddFilter(RltnIdx, Factor);
}

void TQvlQueryOperatorNode::PrepareFilters() {
  FLeftOperand->PrepareFilters();
  FRightOperand->PrepareFilters();
}

bool TQvlQueryOperatorNode::SetFulltextResult(TQvlRltnIdx RltnIdx, TQvlFulltextResult* Result) {
  return FLeftOperand->SetFulltextResult(RltnIdx, Result) || FRightOperand->SetFulltextResult(RltnIdx, Result);
}

// Finds for each linked join an index on its right relation that begins with the link's columns,
// and gives it to the leaf on that side. The leaf then sets its range from the current left row.
// This must come before the tree is reset, as the leaf's Reset reads the index number.
void TQvlQueryOperatorNode::DefineLinks(TQvlCatalog& Catalog) {
  FLeftOperand->DefineLinks(Catalog);
  FRightOperand->DefineLinks(Catalog);
  if (!IsLinked() || FOperator == TQvlJoinType::tjtCrossJoin) return;
  TQvlRelation* right = Catalog.GetRelation(FRightRltnIdx);
  TQvlIndexFindOptions options{TQvlIndexFindOption::tifoNoReverse};
  const TQvlIndexFindOptions automatic = Catalog.Services().AutoCreateIndexesOption();
  // An index is made for the link only when the catalog's services allow automatic creation;
  // otherwise one has to exist.
  if (automatic.Contains(TQvlIndexFindOption::tifoCreate)) options.Include(TQvlIndexFindOption::tifoCreate);
  bool reverse = false;
  const TQvlSortNo indexNo = right != nullptr ? right->FindIndex(*FRightIndexDef, options, reverse) : TQvlSortNo{-1};
  // Numbers beyond kMaxIndexNo are sort orders that are no index, so they count as not found.
  if (indexNo < 0 || indexNo > kMaxIndexNo) throw platform::rtl::Exception(u"Could not create index.");
  FRightOperand->DefineLink(FRightRltnIdx, static_cast<TQvlIndexNo>(indexNo), FLeftRltnIdx, *FLeftIndexDef);
}

void TQvlQueryOperatorNode::GetRltnIdxVector(TQvlRltnIdxVector& Vector, int32_t& Count) const {
  FLeftOperand->GetRltnIdxVector(Vector, Count);
  FRightOperand->GetRltnIdxVector(Vector, Count);
}

// The numbers come in leaf order from left to right. MarkDelivered and FindNext both build their
// lists this way, so the same combination gives the same list.
void TQvlQueryOperatorNode::AppendRowNos(std::vector<int32_t>& RowNos) const {
  FLeftOperand->AppendRowNos(RowNos);
  FRightOperand->AppendRowNos(RowNos);
}

// The last position on the left side of a right or full join in this subtree, the largest if there
// are several, or -1. The plan lifts its cuts to it: left rows skipped by a cut could not mark
// their right partners, which would then come back as unmatched. For such a join of two leaves it
// is 0.
int32_t TQvlQueryOperatorNode::LoggingLeftEnd() const {
  const int32_t own = IsRightOrFull(FOperator) ? FLeftOperand->RltnVectorIdx() : -1;
  return std::max({own, FLeftOperand->LoggingLeftEnd(), FRightOperand->LoggingLeftEnd()});
}

// Called when this join is itself the right side of a logging join. The row is kept as the record
// numbers of its leaves, since a joined row has no record number of its own. FRowNo only counts
// here, and 0 means that no row was delivered.
void TQvlQueryOperatorNode::MarkDelivered() {
  if (FRowNo <= 0) return;
  std::vector<int32_t> rowNos;
  AppendRowNos(rowNos);
  FVisitedCombinations.insert(std::move(rowNos));
}

// Numbers the leaves from left to right, and an operator takes the position of its last leaf. Two
// leaves starting at 0 get 0 and 1, the operator over them gets 1, and 2 is returned as the next
// free position.
int32_t TQvlQueryOperatorNode::CalcRltnVectorIdx(int32_t Position) {
  const int32_t next = FRightOperand->CalcRltnVectorIdx(FLeftOperand->CalcRltnVectorIdx(Position));
  FRltnVectorIdx = next - 1;
  return next;
}

void TQvlQueryOperatorNode::Initialize() {
  FLeftOperand->Initialize();
  FRightOperand->Initialize();
}

// The right side's mode is set before its Reset, which reads it to choose a path. Logging for a
// right or full join also starts with no marks here, so that rows matched in an earlier pass do
// not count.
void TQvlQueryOperatorNode::Reset() {
  FRightOperand->SwitchMode(IsRightOrFull(FOperator) ? TQvlQueryBrowseMode::qbmLog : TQvlQueryBrowseMode::qbmNormal);
  FLeftOperand->Reset();
  FRightOperand->Reset();
  FRowNo = 0;
  FLeftRowDone = false;
  FHeldChecked = false;
}

void TQvlQueryOperatorNode::ToBot() {
  FLeftOperand->ToBot();
  FRightOperand->ToBot();
  FRowNo = 0;
  FLeftRowDone = false;
}

// A logging right operand is never cut: each of its rows must be seen and
// marked, or a matched row would return as unmatched in the outer phase.
// Nor is the outer phase: the left side changed to no row since the cut.
// The cut holds for the row that failed only: a row the right side finds
// after it is new, and one the join condition refuses cuts nothing.
TQvlQueryFindResult TQvlQueryOperatorNode::Match(int32_t Cut) {
  int32_t cut = FRightOperand->BrowseMode() == TQvlQueryBrowseMode::qbmNormal ? Cut : kQvlNoCut;
  for (;;) {
    const TFind result = FRightOperand->FindNext(cut);
    if (result != TFind::tqfSuccess) return result;
    cut = kQvlNoCut;
    // In the outer phase there is no left row to compare with, so the conditions are not evaluated
    // and each row the right side still finds is taken.
    if (FRightOperand->BrowseMode() != TQvlQueryBrowseMode::qbmOuter &&
        ((FSearchCondition != nullptr && !ConditionHeldByRange() && !FSearchCondition->Evaluate()) ||
         !std::all_of(FMoreConditions.begin(), FMoreConditions.end(),
                      [](TQvlSearchCondition* Condition) { return Condition->Evaluate(); }))) {
      continue;
    }
    return result;
  }
}

// Whether the right side's index range already makes the join condition true. The shape of the
// condition is looked at once per Reset, but the range is asked again for each row, since one
// outer row's range may be copied and the next one's calculated.
bool TQvlQueryOperatorNode::ConditionHeldByRange() {
  if (!FHeldChecked) {
    FHeldChecked = true;
    FHeldLeft = nullptr;
    FHeldRight = nullptr;
    // The two sides' types may differ in admitting NULL only: the side of
    // an outer join that may lack a row reads its columns as nullable.
    const TQvlSimpleFactor* left = nullptr;
    const TQvlSimpleFactor* right = nullptr;
    if (SoleColumnEquality(*FSearchCondition, left, right) && SameTypeButNull(left->DataType(), right->DataType())) {
      FHeldLeft = left;
      FHeldRight = right;
    }
  }
  // Either side of the equality may be the column of the inner relation, so both orders are tried.
  return FHeldLeft != nullptr &&
         (FRightOperand->RangeEquates(*FHeldLeft, *FHeldRight) || FRightOperand->RangeEquates(*FHeldRight, *FHeldLeft));
}

// In the outer phase of a parent join this passes over the combinations the parent has already
// delivered. In other modes the first result goes back as it is.
TQvlQueryFindResult TQvlQueryOperatorNode::FindNext(int32_t CutRltnPos) {
  std::vector<int32_t> rowNos;
  for (;;) {
    const TFind result = FindNextRow(CutRltnPos);
    if (result != TFind::tqfSuccess || FBrowseMode != TQvlQueryBrowseMode::qbmOuter) return result;
    rowNos.clear();
    AppendRowNos(rowNos);
    if (FVisitedCombinations.count(rowNos) == 0) return result;
  }
}

// Advances the nested loop by one row, with the state kept between calls in the operands and
// FLeftRowDone. Take left rows A and B and right rows 1, 2 and 3 in a full join where only A and 2
// match: the calls give A with 2, B alone, then 1 alone and 3 alone.
TQvlQueryFindResult TQvlQueryOperatorNode::FindNextRow(int32_t CutRltnPos) {
  TFind result = TFind::tqfFailure;
  if (FRightOperand->BrowseMode() == TQvlQueryBrowseMode::qbmOuter) {
    result = Match(CutRltnPos);
  } else {
    // Goes on with the current left row's further partners. A left row returned alone has none, so
    // its right side is not searched again. Running out of partners here does not return the row
    // alone, as it has already been delivered with one.
    if (FLeftOperand->RowNo() > 0 && !FLeftRowDone) result = Match(CutRltnPos);
    FLeftRowDone = false;
    // The cut holds for the combination that failed: once the left side
    // has moved on, its rows were never tested, and no position is cut.
    int32_t cut = CutRltnPos;
    while (result == TFind::tqfFailure) {
      result = FLeftOperand->FindNext(cut);
      if (result != TFind::tqfSuccess) break;
      cut = kQvlNoCut;
      // The right side's range is made from the left row's values, so it has to be set again after
      // each move on the left.
      FRightOperand->Rewind();
      result = Match(kQvlNoCut);
      if (result == TFind::tqfFailure && IsLeftOrFull(FOperator)) {
        // The left row without a partner; its right side is done.
        FRightOperand->Reset();
        FLeftRowDone = true;
        result = TFind::tqfSuccess;
      }
    }
  }
  if (result == TFind::tqfSuccess) {
    ++FRowNo;
    // Only rows this join really delivers are marked; a right row the join condition refused stays
    // unmarked and can still come as unmatched.
    if (RightLogs()) FRightOperand->MarkDelivered();
    return result;
  }
  if (result == TFind::tqfFailure && RightLogs()) {
    // The left side is exhausted: the right rows that never matched follow.
    FRightOperand->SwitchMode(TQvlQueryBrowseMode::qbmOuter);
    FLeftOperand->ToBot();
    FRightOperand->Reset();
    result = Match(CutRltnPos);
    if (result == TFind::tqfSuccess) ++FRowNo;
  }
  return result;
}

// ---------------------------------------------------------------- plan

TQvlQueryExecutionPlan::TQvlQueryExecutionPlan(TQvlCatalog& Catalog) : FCatalog(&Catalog) {}

TQvlQueryExecutionPlan::~TQvlQueryExecutionPlan() = default;

// The copy shares the context and the conditions with its source and owns a tree of its own. The
// cloned nodes have no positions yet, so they are numbered again before a cut can be applied to
// them.
std::unique_ptr<TQvlQueryExecutionPlan> TQvlQueryExecutionPlan::CreateCopy(const TQvlQueryExecutionPlan& Source) {
  auto copy = std::make_unique<TQvlQueryExecutionPlan>(*Source.FCatalog);
  copy->FContext = Source.FContext;
  copy->FSearchCondition = Source.FSearchCondition;
  copy->OuterReferencesOf = Source.OuterReferencesOf;
  copy->FTestsPlaced = Source.FTestsPlaced;
  copy->FFreeLeaves = Source.FFreeLeaves;
  copy->FJoinConditions = Source.FJoinConditions;
  if (Source.FRelationTree) {
    copy->FRelationTree = Source.FRelationTree->Clone(*copy);
    copy->FRltnIdxVector = Source.FRltnIdxVector;
    copy->FRltnCount = Source.FRltnCount;
    copy->FRelationTree->CalcRltnVectorIdx(0);
  }
  return copy;
}

// Starts a build in postfix order: AddRelation puts a leaf on the stack, AddOperator replaces the
// top two nodes by their join, and EndBuild takes the tree. Relation 1, relation 2, then an
// operator gives 1 joined with 2. What was derived from the former tree and its conditions is
// dropped.
void TQvlQueryExecutionPlan::BeginBuild(TQvlAccessorSet* Context) {
  FRelationTree.reset();
  FBuildingStack.clear();
  FTestsPlaced = false;
  FJoinConditions.clear();
  FFactorsPlaced = false;
  FTopTests.clear();
  FContext = Context;
  FRltnIdxVector = TQvlRltnIdxVector();
  FRltnCount = 0;
}

void TQvlQueryExecutionPlan::AddRelation(TQvlRltnIdx RltnIdx) {
  TQvlAccessor* accessor = GetAccessor(RltnIdx);
  if (accessor == nullptr) throw platform::rtl::Exception(u"Invalid link");
  FBuildingStack.push_back(std::make_unique<TQvlQueryRelationNode>(*this, *FCatalog, *accessor));
}

// An operator added with too few operands ends here in an exception instead of reading an empty
// stack.
std::unique_ptr<TQvlQueryExecNode> TQvlQueryExecutionPlan::PopBuilt() {
  if (FBuildingStack.empty()) throw platform::rtl::Exception(u"Invalid link");
  std::unique_ptr<TQvlQueryExecNode> node = std::move(FBuildingStack.back());
  FBuildingStack.pop_back();
  return node;
}

void TQvlQueryExecutionPlan::AddOperator(TQvlJoinType JoinType, TQvlSearchCondition* SearchCondition) {
  // The right operand was pushed last, so it is taken off first.
  std::unique_ptr<TQvlQueryExecNode> right = PopBuilt();
  std::unique_ptr<TQvlQueryExecNode> left = PopBuilt();
  FBuildingStack.push_back(
      std::make_unique<TQvlQueryOperatorNode>(*this, std::move(left), std::move(right), JoinType, SearchCondition));
}

void TQvlQueryExecutionPlan::AddOperator(TQvlJoinType JoinType, const std::vector<TQvlSearchCondition*>& Conditions) {
  AddOperator(JoinType, Conditions.empty() ? nullptr : Conditions.front());
  if (Conditions.size() > 1) {
    // The cast holds because the call above has just pushed an operator node. It keeps the first
    // condition as its own and gets the others here.
    auto& join = static_cast<TQvlQueryOperatorNode&>(*FBuildingStack.back());
    join.AddConditions(std::vector<TQvlSearchCondition*>(Conditions.begin() + 1, Conditions.end()));
  }
}

void TQvlQueryExecutionPlan::AddOperator(TQvlJoinType JoinType, TQvlRltnIdx LeftRltnIdx, TQvlRltnIdx RightRltnIdx,
                                         const TQvlSortDef& LeftIndexVector, const TQvlSortDef& RightIndexVector) {
  std::unique_ptr<TQvlQueryExecNode> right = PopBuilt();
  std::unique_ptr<TQvlQueryExecNode> left = PopBuilt();
  auto leftDef = std::make_unique<TQvlSortDef>(LeftIndexVector);
  auto rightDef = std::make_unique<TQvlSortDef>(RightIndexVector);
  // The caller may name the two relations in either order. If they fit the operands only the other
  // way round, relations and vectors are swapped together, so that the left vector still describes
  // the left relation. Relations that are not on opposite sides are refused.
  if (!left->FindRelation(LeftRltnIdx) || !right->FindRelation(RightRltnIdx)) {
    if (!left->FindRelation(RightRltnIdx) || !right->FindRelation(LeftRltnIdx)) {
      throw platform::rtl::Exception(u"Invalid link");
    }
    std::swap(LeftRltnIdx, RightRltnIdx);
    std::swap(leftDef, rightDef);
  }
  auto node = std::make_unique<TQvlQueryOperatorNode>(*this, std::move(left), std::move(right), JoinType, nullptr);
  node->SetLinkData(LeftRltnIdx, RightRltnIdx, std::move(leftDef), std::move(rightDef));
  FBuildingStack.push_back(std::move(node));
}

// Takes the first node on the stack as the tree, so a complete build has joined everything into
// one node. The leaf order and the positions are worked out last, since cuts and factor placement
// go by them.
void TQvlQueryExecutionPlan::EndBuild() {
  if (FBuildingStack.empty()) throw platform::rtl::Exception(u"Invalid link");
  FRelationTree = std::move(FBuildingStack.front());
  FBuildingStack.clear();
  FHeldSplit = false;
  if (!FRelationTree->CheckIndexesOpen()) throw platform::rtl::Exception(u"Could not open indexes.");
  FRltnIdxVector = TQvlRltnIdxVector();
  FRltnCount = 0;
  FRelationTree->GetRltnIdxVector(FRltnIdxVector, FRltnCount);
  FRelationTree->CalcRltnVectorIdx(0);
}

void TQvlQueryExecutionPlan::InitFromRelation(TQvlAccessorSet* Context, TQvlRltnIdx RltnIdx) {
  BeginBuild(Context);
  AddRelation(RltnIdx);
  EndBuild();
}

// Joins the children of Parent, whose tree must be on top of the stack. A child's own children are
// joined to it first, so if 1 has child 2 and 2 has child 3, the tree is 1 with (2 with 3). A
// relation leaves Remaining before the descent, so it is placed once and a circle of links ends.
void TQvlQueryExecutionPlan::PlaceAdlChildren(TQvlAdlModel& AdlModel, TQvlRltnIdx Parent,
                                              TQvlRltnIdxSet& Remaining) {
  for (TQvlRltnIdx child = 1; child <= kMaxRltnIdx; ++child) {
    if (!RltnIdxInSet(Remaining, child) || AdlModel.ParentRltnIdx(child) != Parent) continue;
    ExcludeRltnIdx(Remaining, child);
    AddRelation(child);
    PlaceAdlChildren(AdlModel, child, Remaining);
    // A left join keeps the parent's row when an outer relation has no matching child; an inner
    // join drops it.
    const TQvlJoinType type = RltnIdxInSet(AdlModel.OuterRelations(), child) ? TQvlJoinType::tjtLeftOuterJoin
                                                                              : TQvlJoinType::tjtInnerJoin;
    const std::unique_ptr<TQvlSortDef> parentVector = AdlModel.GetParentLinkIndexVector(child);
    const std::unique_ptr<TQvlSortDef> childVector = AdlModel.GetOwnLinkIndexVector(child);
    AddOperator(type, Parent, child, *parentVector, *childVector);
  }
}

void TQvlQueryExecutionPlan::InitFromAdlModel(TQvlAdlModel& AdlModel, TQvlAccessorSet* Context,
                                              const TQvlRltnIdxSet& UsedRelations) {
  BeginBuild(Context);
  TQvlRltnIdxSet remaining = TQvlCatalog::AllFiles(AdlModel, UsedRelations);
  // The primary relation starts the tree even when no used relation needs it.
  TQvlRltnIdx primary = AdlModel.PrimaryRltnIdx();
  // Without a usable primary relation the lowest-numbered remaining one starts the tree. If there
  // is none, nothing can be built.
  if (primary <= 0 || GetAccessor(primary) == nullptr) {
    primary = 0;
    for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx && primary == 0; ++i) {
      if (RltnIdxInSet(remaining, i)) primary = i;
    }
  }
  if (primary == 0) throw platform::rtl::Exception(u"Invalid link");
  ExcludeRltnIdx(remaining, primary);
  AddRelation(primary);
  PlaceAdlChildren(AdlModel, primary, remaining);
  // Relations not reached from the primary start trees of their own and are cross joined to what
  // stands so far. Their children are placed first, as the operator takes the two topmost trees.
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    if (!RltnIdxInSet(remaining, i)) continue;
    ExcludeRltnIdx(remaining, i);
    AddRelation(i);
    PlaceAdlChildren(AdlModel, i, remaining);
    AddOperator(TQvlJoinType::tjtCrossJoin, nullptr);
  }
  EndBuild();
  // The context's slots take the order of the tree's leaves.
  Context->SetOrder(FRltnIdxVector);
}

// Prepares the tree for a pass. The floor for cuts is -1, which lifts none, unless a logging join
// is in the tree. DefineLinks may find or create indexes and throws when it gets none.
void TQvlQueryExecutionPlan::Initialize() {
  FRowAccessCount = 0;
  FUncutTo = -1;
  if (!FRelationTree) return;
  FUncutTo = FRelationTree->LoggingLeftEnd();
  FRelationTree->CheckIndexesOpen();
  FRelationTree->DefineLinks(*FCatalog);
  FRelationTree->Initialize();
}

void TQvlQueryExecutionPlan::Reset() {
  Initialize();
  // The leaves' filters are prepared again at the first search of the pass, because values fixed
  // for one pass may differ in the next.
  FFiltersReady = false;
  if (FRelationTree) FRelationTree->Reset();
}

void TQvlQueryExecutionPlan::SetSearchCondition(TQvlSearchCondition* Value) {
  FSearchCondition = Value;
  // Walked for varying calls at the first search, not by every preparation.
  FConditionVariesKnown = false;
  // The leaves' filters are factors of the old condition, so they are taken away before it is
  // forgotten. The placement is dropped as well, since it belongs to that condition.
  if (FFactorsPlaced && FRelationTree) FRelationTree->ClearFilters();
  FTestsPlaced = false;
  FJoinConditions.clear();
  FFactorsPlaced = false;
  FTopTests.clear();
  FHeldSplit = false;
}

bool TQvlQueryExecutionPlan::ConditionVaries() {
  if (!FConditionVariesKnown) {
    FConditionVaries = FSearchCondition != nullptr && CallsVaryingFunction(*FSearchCondition);
    FConditionVariesKnown = true;
  }
  return FConditionVaries;
}

// Takes rows from the tree until one passes the tests left to the plan. A failed test tells how
// far back the search has to go before its outcome can change, and that position is handed to the
// tree as the cut for its next step.
bool TQvlQueryExecutionPlan::FindNext() {
  if (!FRelationTree) return false;
  if (!FFiltersReady) {
    // The factors are handed to the leaves only at the first search, after PlaceTests and the
    // building are done.
    if (FTestsPlaced && !FFactorsPlaced) GiveLeavesTheirFactors();
    if (FFactorsPlaced) FRelationTree->PrepareFilters();
    FFiltersReady = true;
  }
  int32_t cut = kQvlNoCut;
  for (;;) {
    if (FRelationTree->FindNext(cut) != TFind::tqfSuccess) return false;
    ++FRowAccessCount;
    if (OuterReferencesOf != nullptr) OuterReferencesOf->UpdateOuterReferences();
    TQvlRltnIdxSet involved;
    // A value drawn anew may hold for the next row of any relation.
    bool varies = ConditionVaries();
    if (FFactorsPlaced) {
      const auto failed = std::find_if(FTopTests.begin(), FTopTests.end(), [&](const TTopTest& Top) {
        // Cleared before each test, so that the cut follows from the relations of the test that
        // failed and not from those that passed before it.
        involved.reset();
        return Top.Factor != nullptr ? !Top.Factor->Evaluate(involved) : !Top.Condition->Evaluate(involved);
      });
      if (failed == FTopTests.end()) return true;
      varies = failed->Varies;
    } else if (FSearchCondition == nullptr || MeetsCondition(involved)) {
      return true;
    }
    // With leaves at 0, 1 and 2 and a failed test that read 0 and 1, the cut is 1: the leaf at 2
    // is not stepped, and the one at 1 moves on. FUncutTo raises the cut where a logging join has
    // to see its left rows.
    cut = varies ? kQvlNoCut : std::max(LastInvolvedPosition(involved), FUncutTo);
  }
}

// Parts a condition of AND terms over a single relation into equalities of a column with an
// integer value and the rest. An index range may already guarantee the equalities. With
// alternatives, a join or a term without a factor FHeldEqualities stays empty, and MeetsCondition
// evaluates the whole condition.
void TQvlQueryExecutionPlan::SplitHeldEqualities() {
  FHeldSplit = true;
  FHeldEqualities.clear();
  FRestFactors.clear();
  if (FSearchCondition == nullptr || FSearchCondition->SearchCondition() != nullptr ||
      dynamic_cast<const TQvlQueryRelationNode*>(FRelationTree.get()) == nullptr) {
    return;
  }
  for (TQvlBooleanTerm* term = FSearchCondition->BooleanTerm(); term != nullptr; term = term->BooleanTerm()) {
    TQvlBooleanFactor* factor = term->BooleanFactor();
    if (factor == nullptr) {
      FHeldEqualities.clear();
      return;
    }
    const TQvlSimpleFactor* column = nullptr;
    const TQvlSimpleFactor* value = nullptr;
    if (ColumnValueEquality(factor, column, value)) {
      FHeldEqualities.emplace_back(column, value);
    } else {
      FRestFactors.push_back(factor);
    }
  }
}

// If the leaf's range holds each of the equalities, only the remaining factors are evaluated; if
// one is not held, the whole condition is. The range is asked for each row, since it may be copied
// in one pass and calculated in another.
bool TQvlQueryExecutionPlan::MeetsCondition(TQvlRltnIdxSet& Involved) {
  if (!FHeldSplit) SplitHeldEqualities();
  const auto held = [this](const TColumnPair& Pair) { return FRelationTree->RangeEquates(*Pair.first, *Pair.second); };
  if (FHeldEqualities.empty() || !std::all_of(FHeldEqualities.begin(), FHeldEqualities.end(), held))
    return FSearchCondition->Evaluate(Involved);
  return std::all_of(FRestFactors.begin(), FRestFactors.end(),
                     [&Involved](TQvlBooleanFactor* Factor) { return Factor->Evaluate(Involved); });
}

// Records which leaves may test factors themselves and which join conditions the plan tests on the
// finished row. The factors are handed out later, at the first FindNext, and an earlier placement
// is withdrawn here first.
void TQvlQueryExecutionPlan::PlaceTests(const TQvlRltnIdxSet& FreeLeaves,
                                        std::vector<TQvlSearchCondition*> Conditions) {
  if (FFactorsPlaced && FRelationTree) FRelationTree->ClearFilters();
  FFactorsPlaced = false;
  FTopTests.clear();
  FFreeLeaves = FreeLeaves;
  FJoinConditions = std::move(Conditions);
  FTestsPlaced = true;
}

// The position of the leaf that can test a factor reading Reads, or -1 when it reads a leaf that
// is not free. It is the last of the leaves read, as the others already stand on their rows by
// then: with free leaves 1, 2 and 3 in this order, a factor on 1 and 3 goes to position 2. A
// factor reading no relation goes to the first free leaf.
int32_t TQvlQueryExecutionPlan::FactorPosition(const TQvlRltnIdxSet& Reads) const {
  if ((Reads & ~FFreeLeaves).any()) return -1;
  const int32_t count = std::min(FRltnCount, TQvlRltnIdxVector::kSize);
  const TQvlRltnIdxSet& among = Reads.any() ? Reads : FFreeLeaves;
  int32_t position = -1;
  for (int32_t i = 0; i < count && (Reads.any() || position < 0); ++i)
    if (RltnIdxInSet(among, FRltnIdxVector[static_cast<size_t>(i)])) position = i;
  return position;
}

// Shares the condition out: a factor goes to a leaf where that is possible, which rejects rows
// before the joins below it run, and otherwise to FTopTests. A condition with alternatives or a
// term without a factor cannot be split and is tested whole on top, as are the join conditions.
void TQvlQueryExecutionPlan::GiveLeavesTheirFactors() {
  FTopTests.clear();
  for (TQvlSearchCondition* condition : FJoinConditions)
    FTopTests.push_back({nullptr, condition, CallsVaryingFunction(*condition)});
  bool whole = FSearchCondition != nullptr && FSearchCondition->SearchCondition() != nullptr;
  for (TQvlBooleanTerm* term = FSearchCondition != nullptr ? FSearchCondition->BooleanTerm() : nullptr;
       term != nullptr && !whole; term = term->BooleanTerm())
    whole = term->BooleanFactor() == nullptr;
  if (whole) {
    FTopTests.push_back({nullptr, FSearchCondition, ConditionVaries()});
  } else if (FSearchCondition != nullptr) {
    for (TQvlBooleanTerm* term = FSearchCondition->BooleanTerm(); term != nullptr; term = term->BooleanTerm()) {
      TQvlBooleanFactor* factor = term->BooleanFactor();
      bool subQuery = false;
      const TQvlRltnIdxSet reads = ReadRelations(*factor, subQuery);
      const bool varies = CallsVaryingFunction(*factor);
      // A factor with a sub-query or a function that varies from call to call is kept out of the
      // leaves and evaluated on the plan's finished row.
      const int32_t position = subQuery || varies ? -1 : FactorPosition(reads);
      if (position < 0 || !FRelationTree->AddFilter(FRltnIdxVector[static_cast<size_t>(position)], factor))
        FTopTests.push_back({factor, nullptr, varies});
    }
  }
  FFactorsPlaced = true;
}

// Only the plan's own leaves can be involved: the rest of the vector is empty.
int32_t TQvlQueryExecutionPlan::LastInvolvedPosition(const TQvlRltnIdxSet& Involved) const {
  // Searched from the last leaf backwards, so the first hit is the innermost relation involved. A
  // test that read none gives 0, which lets only the first position move on.
  for (int32_t i = std::min(FRltnCount, TQvlRltnIdxVector::kSize) - 1; i >= 0; --i)
    if (RltnIdxInSet(Involved, FRltnIdxVector[static_cast<size_t>(i)])) return i;
  return 0;
}

// Null unless the tree is a single leaf in a plain pass. The walk over index pages and the choice
// of entry bytes in StepRows both depend on this.
TQvlAccessor* TQvlQueryExecutionPlan::PlainPassAccessor() const {
  const auto* leaf = dynamic_cast<const TQvlQueryRelationNode*>(FRelationTree.get());
  return leaf != nullptr && leaf->IsPlainPass() ? &leaf->Accessor() : nullptr;
}

bool TQvlQueryExecutionPlan::DrainPass(const TQvlAccessorSet& Accessors, const TQvlPassNeeds& Needs,
                                       TQvlRowSink& Sink) {
  return FRelationTree && FRelationTree->DrainPass(Accessors, Needs, Sink);
}

// The positions are numbered anew, but the leaf order of EndBuild is kept. The new root must
// therefore have the same leaves in the same order, or cuts and factors would go to the wrong
// ones.
void TQvlQueryExecutionPlan::ReplaceRoot(std::unique_ptr<TQvlQueryExecNode> Root) {
  FRelationTree = std::move(Root);
  FRelationTree->CalcRltnVectorIdx(0);
}

TQvlAccessor* TQvlQueryExecutionPlan::GetAccessor(TQvlRltnIdx RltnIdx) {
  return FContext != nullptr ? FContext->GetAccessor(RltnIdx) : nullptr;
}

int32_t TQvlQueryExecutionPlan::GetRltnIdxCount() const { return FContext != nullptr ? FContext->AccessorCount() : 0; }

// An Index outside the vector, or a plan without a context, gives -1. The limit is the vector's
// size and not the number of relations in use.
TQvlRltnIdx TQvlQueryExecutionPlan::GetRltnIdx(int32_t Index) const {
  return FContext != nullptr && Index >= 0 && Index < TQvlRltnIdxVector::kSize
             ? FContext->RltnIdxVector()[static_cast<size_t>(Index)]
             : TQvlRltnIdx{-1};
}

TQvlRltnIdxSet TQvlQueryExecutionPlan::GetRltnIdxSet() const {
  return FContext != nullptr ? FContext->RltnIdxSet() : TQvlRltnIdxSet();
}

int32_t TQvlQueryExecutionPlan::GetRltnPos(TQvlRltnIdx RltnIdx) const {
  return FindInRltnIdxVector(FRltnIdxVector, RltnIdx);
}

bool TQvlQueryExecutionPlan::HasLink(TQvlRltnIdx Left, TQvlRltnIdx Right) const {
  return FRelationTree && FRelationTree->HasLink(Left, Right);
}

void TQvlQueryExecutionPlan::SetFixedRecord(TQvlRltnIdx RltnIdx, int32_t RecNo) {
  // Without a tree the setting is dropped, so this and the setters that follow belong after
  // EndBuild.
  if (FRelationTree) FRelationTree->SetFixedRecord(RltnIdx, RecNo);
}

void TQvlQueryExecutionPlan::SetFilter(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, const uint8_t* FirstIndexInfo,
                                       const uint8_t* LastIndexInfo) {
  if (FRelationTree) FRelationTree->SetFilter(RltnIdx, IndexNo, FirstIndexInfo, LastIndexInfo);
}

// The array is taken by value and emptied into the leaf that accepts it. If no leaf does, it ends
// with this call.
void TQvlQueryExecutionPlan::SetIndexRange(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo, TQvlExpressionArray Expressions) {
  if (FRelationTree) FRelationTree->SetIndexRange(RltnIdx, IndexNo, Expressions);
}

void TQvlQueryExecutionPlan::SetIndex(TQvlRltnIdx RltnIdx, TQvlIndexNo IndexNo) {
  if (FRelationTree) FRelationTree->SetIndex(RltnIdx, IndexNo);
}

void TQvlQueryExecutionPlan::SetFulltextResult(TQvlRltnIdx RltnIdx, TQvlFulltextResult* Result) {
  if (FRelationTree) FRelationTree->SetFulltextResult(RltnIdx, Result);
}

void TQvlQueryExecutionPlan::SetLink(TQvlJoinType JoinType, TQvlRltnIdx Left, TQvlRltnIdx Right,
                                     const TQvlSortDef& LeftVector, const TQvlSortDef& RightVector) {
  if (FRelationTree) FRelationTree->SetLink(JoinType, Left, Right, LeftVector, RightVector);
}

String TQvlQueryExecutionPlan::GetExpressionText() const {
  return FRelationTree ? FRelationTree->GetExpressionText() : String();
}

}  // namespace engine
