// Sub-query comparison nodes: normalisation, the choice between an index
// look-up and the EXISTS rewrite, evaluation and SQL text.
#include "engine/sql/tree/QvlSqlSubQueryComparison.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "engine/sql/tree/QvlSqlCommand.h"
#include "engine/sql/tree/QvlSqlFulltextPredicate.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "engine/sql/tree/QvlSubQueryResult.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {

namespace {

using Op = TQvlComparisonOperator;

// The single select expression of a query; none for a set operation.
TQvlSqlSelectExpression* SingleSelect(const TQvlSqlQuery* Query) {
  if (Query == nullptr || Query->TableExpression() == nullptr ||
      !Query->TableExpression()->IsSelect())
    return nullptr;
  const TQvlSqlTableTerm* term = Query->TableExpression()->TableTerm();
  return term ? SelectExpressionOf(term->TablePrimitive()) : nullptr;
}

// The comparison with its operands exchanged (y op' x for x op y); none for
// the operators that have no such form here.
Op MirroredOperator(Op Operator) {
  switch (Operator) {
    case Op::tcoEqual:
    case Op::tcoUnequal:
    case Op::tcoLess:
    case Op::tcoLessOrEqual:
    case Op::tcoGreater:
    case Op::tcoGreaterOrEqual:
      return QvlExchangedOperator(Operator);
    case Op::tcoIn:
      return Op::tcoEqual;
    default:
      return Op::tcoNone;
  }
}

class TRefuseUnboundVisitor final : public TQvlSyntaxNodeVisitor {
 public:
  bool PerformOperation(TQvlSyntaxNode& Node) override {
    if (NodeAs<TQvlSqlSubQueryComparison>(Node) != nullptr)
      throw ESqlCommand(kMsgNotSupported, StringView(u"sub-query comparison in this place"));
    if (NodeAs<TQvlSqlFulltextPredicate>(Node) != nullptr)
      throw ESqlCommand(kMsgNotSupported, StringView(u"CONTAINS outside WHERE"));
    return true;
  }
};

}  // namespace

TQvlSqlSubQueryComparison::TQvlSqlSubQueryComparison() = default;
TQvlSqlSubQueryComparison::~TQvlSqlSubQueryComparison() = default;

void TQvlSqlSubQueryComparison::SetSubQuery(std::unique_ptr<TQvlSqlQuery> Value) {
  FSubQuery = std::move(Value);
  FSubQueryRef = FSubQuery.get();
}

std::unique_ptr<TQvlSqlQuery> TQvlSqlSubQueryComparison::ExtractSubQuery() {
  return std::move(FSubQuery);
}

void TQvlSqlSubQueryComparison::ReplaceSubSelect(TQvlCatalog* Catalog, const String& TableName) {
  FSubResultSet = Catalog ? Catalog->FindRelation(TableName) : nullptr;
  FSubResult = dynamic_cast<IQvlSubQueryResult*>(FSubResultSet);
}

void TQvlSqlSubQueryComparison::SetSubResult(IQvlSubQueryResult* Result) {
  FSubResult = Result;
  FSubResultSet = dynamic_cast<TQvlRelation*>(Result);
}

// The copy shares the result relation and the index number. A sub-query
// the node still holds is copied with it (a statement's tree copied for a
// preparation of its own); one execution took out belongs to its executor,
// so the copy only refers to it.
std::unique_ptr<TQvlBooleanFactor> TQvlSqlSubQueryComparison::CreateCopy() const {
  auto copy = std::make_unique<TQvlSqlSubQueryComparison>();
  copy->FIsNot = FIsNot;
  copy->FComparisonOperator = FComparisonOperator;
  copy->FLikeEscapeChar = FLikeEscapeChar;
  if (FExpressionLeft) copy->FExpressionLeft = FExpressionLeft->CreateCopy();
  copy->FIsAll = FIsAll;
  if (FSubQuery)
    copy->SetSubQuery(FSubQuery->CopyQuery());
  else
    copy->FSubQueryRef = FSubQueryRef;
  copy->FSubResultSet = FSubResultSet;
  copy->FSubResult = FSubResult;
  copy->FSubResultSetIndexNo = FSubResultSetIndexNo;
  return copy;
}

String TQvlSqlSubQueryComparison::SqlText() const {
  const String sub = FSubQueryRef && FSubQueryRef->TableExpression()
                         ? FSubQueryRef->TableExpression()->GetSqlText()
                         : String();
  String text = FIsNot ? u"NOT " : u"";
  if (FComparisonOperator == Op::tcoExists) return text + u"Exists(" + sub + u") ";
  if (FComparisonOperator == Op::tcoIn)
    return text + (FExpressionLeft ? FExpressionLeft->SqlText() : String()) + u" IN (" + sub +
           u") ";
  return u"<NOT YET IMPLEMENTED>";
}

void TQvlSqlSubQueryComparison::Normalize() {
  TQvlBooleanFactor::Normalize();
  // The sub-query's own conditions are normalised here too: a comparison
  // nested in them gets the sorted sub-result its look-up needs.
  if (FSubQueryRef != nullptr) FSubQueryRef->Optimize();
  if (FComparisonOperator == Op::tcoEqual && !FIsAll) FComparisonOperator = Op::tcoIn;
  if (FComparisonOperator != Op::tcoIn || FSubQueryRef == nullptr) return;
  TQvlSqlSortSpecificationList& order = FSubQueryRef->SortOrder();
  if (order.GetCount() > 0) {
    const TQvlSqlSelectExpression* select = SingleSelect(FSubQueryRef);
    if (select != nullptr && select->TopCount() > 0)
      throw EQvlEngine(kMsgNotSupported, StringView(u"TOP in sub-query"));
    order.Clear();
  }
  // The rows come sorted by the compared column.
  order.Add(std::make_unique<TQvlSqlSortSpecification>(u"1", true));
}

void TQvlSqlSubQueryComparison::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                                        const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  // Only WHERE and HAVING bind a sub-result before preparing; anywhere else
  // the comparison would read a result that was never computed.
  if (FSubResultSet == nullptr && FSubResult == nullptr)
    throw ESqlCommand(kMsgNotSupported, StringView(u"sub-query comparison in this place"));
  TQvlBooleanFactor::Prepare(Context, Options, OuterReferenceCallback);
  FSubResultSetIndexNo = -1;
  if (FComparisonOperator == Op::tcoIn) {
    if (FSubResult != nullptr) {
      FSubResultSetIndexNo = kQvlSubResultOwnOrder;
    } else if (FExpressionLeft && FExpressionLeft->DataType() && FSubResultSet->ColumnCount() >= 1 &&
               TQvlDataType::CanCompare(FExpressionLeft->DataType(), FSubResultSet->GetColumnDef(1).DataType)) {
      // One ascending level on the first column, sized like the column. Any
      // left value is looked up in it: a column's, a signed column's or an
      // expression's (the look-up takes only what the column holds as it
      // is), so no rewrite into EXISTS is needed for IN.
      std::unique_ptr<TQvlSortDef> def;
      if (FSubResultSet->CalcIndexDefinition(u"1", false, def) >= 0 && def) {
        def->SetName(u"IN Sort Order");
        bool reverse = false;
        FSubResultSetIndexNo = FSubResultSet->FindIndex(
            *def,
            TQvlIndexFindOptions{TQvlIndexFindOption::tifoCreate,
                                 TQvlIndexFindOption::tifoNoReverse},
            reverse);
      }
    }
    // Without a look-up definition the comparison is rewritten as EXISTS
    // below.
  }
  if (FSubResultSetIndexNo < 0 && FComparisonOperator != Op::tcoExists) RewriteAsExists();
  // An integer left operand of IN is compiled once, not calculated as a
  // generic value for every row.
  FInLeftProgram.Clear();
  // A new preparation may bind a new result whose versions start again.
  FOwnOrderVersion = 0;
  FOwnOrderType = nullptr;
  if (FComparisonOperator == Op::tcoIn && FSubResultSetIndexNo == kQvlSubResultOwnOrder && FExpressionLeft &&
      !FInLeftProgram.Compile(*FExpressionLeft)) {
    FInLeftProgram.Clear();
  }
  // Only existence matters from here on.
  if (FComparisonOperator == Op::tcoExists && FSubResult != nullptr) FSubResult->SetTopCount(1);
}

void TQvlSqlSubQueryComparison::RewriteAsExists() {
  TQvlSqlSelectExpression* select = SingleSelect(FSubQueryRef);
  if (select == nullptr || select->SelectElementCount() < 1 ||
      !select->GetSelectElement(0)->IsScalarExpression())
    throw ESqlCommand(kMsgNotSupported, StringView(u"sub-query comparison of this query"));
  auto factor = std::make_unique<TQvlBooleanFactor>();
  factor->SetExpressionLeft(select->GetSelectElement(0)->ScalarExpression()->CreateCopy());
  if (FExpressionLeft) {
    FExpressionLeft->ConvertColumnsToOuterRefs();
    factor->SetExpressionRight(std::move(FExpressionLeft));
  }
  Op op = MirroredOperator(FComparisonOperator);
  if (FIsAll) {
    op = QvlNegatedOperator(op);
    FIsNot = !FIsNot;
  }
  factor->SetComparisonOperator(op);
  FComparisonOperator = Op::tcoExists;

  const bool onHaving = select->IsAggregated() || select->IsDistinct();
  std::unique_ptr<TQvlSearchCondition> old =
      onHaving ? select->ExtractHavingCondition() : select->ExtractSearchCondition();
  auto term = TQvlBooleanTerm::CreateSimple(std::move(factor));
  if (old) {
    term->SetBooleanTerm(TQvlBooleanTerm::CreateSimple(
        TQvlBooleanFactor::CreateSearchCondition(std::move(old), false)));
  }
  auto condition = TQvlSearchCondition::CreateSimple(std::move(term));
  if (onHaving)
    select->SetHavingCondition(std::move(condition));
  else
    select->SetSearchCondition(std::move(condition));
}

int32_t TQvlSqlSubQueryComparison::SubResultCount() {
  if (FSubResult != nullptr) return FSubResult->SubResultRowCount();
  return FSubResultSet != nullptr ? FSubResultSet->RecordCount() : 0;
}

bool TQvlSqlSubQueryComparison::ReadOwnOrderIntegers(const TQvlDataType* Type) {
  const uint64_t version = FSubResult->SubResultVersion();
  // Every row asks again: the same rows, read for the same type, hold.
  if (version != 0 && version == FOwnOrderVersion && Type == FOwnOrderType) return true;
  const TQvlDataType* columnType = FSubResult->SubResultColumnType(1);
  const int32_t count = FSubResult->SubResultRowCount();
  // Integers on both sides compare as numbers.
  if (version == 0 || columnType == nullptr || typeid(*columnType) != typeid(TQvlIntegerType) ||
      !columnType->CanCompareTo(Type)) {
    return false;
  }
  if (version != FOwnOrderVersion || FOwnOrderNumbers.size() != static_cast<size_t>(std::max(count, 0))) {
    FOwnOrderVersion = 0;
    FOwnOrderNumbers.assign(static_cast<size_t>(std::max(count, 0)), 0);
    FOwnOrderNulls.assign(FOwnOrderNumbers.size(), 0);
    TQvlDataValue row;
    for (int32_t rowNo = 1; rowNo <= count; ++rowNo) {
      FSubResult->ReadSubResultValue(rowNo, 1, row);
      const auto at = static_cast<size_t>(rowNo - 1);
      if (columnType->IsNull(row)) {
        FOwnOrderNulls[at] = 1;
      } else {
        FOwnOrderNumbers[at] = columnType->GetInteger(row);
      }
    }
    FOwnOrderVersion = version;
  }
  FOwnOrderType = Type;
  return true;
}

bool TQvlSqlSubQueryComparison::HasOwnOrderInteger(int64_t Value) const {
  int32_t low = 1;
  int32_t high = static_cast<int32_t>(FOwnOrderNumbers.size());
  while (low <= high) {
    const int32_t middle = low + (high - low) / 2;
    const auto at = static_cast<size_t>(middle - 1);
    if (FOwnOrderNulls[at] == 0 && FOwnOrderNumbers[at] == Value) return true;
    if (FOwnOrderNulls[at] != 0 || FOwnOrderNumbers[at] < Value)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return false;
}

bool TQvlSqlSubQueryComparison::FixedIntegerTest(TQvlFixedIntegerTest& Test) {
  if (FComparisonOperator != Op::tcoIn || FSubResultSetIndexNo != kQvlSubResultOwnOrder || FSubResult == nullptr ||
      !FExpressionLeft) {
    return false;
  }
  // The left operand compiled as one load of a bare integer column.
  TQvlIntegerProgram::TColumnLoad column;
  const TQvlDataType* type = FExpressionLeft->DataType();
  if (!FInLeftProgram.LoneColumn(column) || column.Factor->DataType() != type) return false;
  // A correlated sub-query's rows hold for one outer row: no fixed test.
  if (FSubQueryRef != nullptr && FSubQueryRef->IsCorrelated()) return false;
  try {
    // As the first row's evaluation would.
    if (FSubQueryRef != nullptr && FSubQueryRef->MustRecalc()) FSubQueryRef->Recalc();
    if (FSubQueryRef != nullptr && FSubQueryRef->MustRecalc()) return false;
    if (!ReadOwnOrderIntegers(type)) return false;
  } catch (const std::exception&) {
    // The evaluation of a row meets the same failure and reports it.
    return false;
  }
  // A NULL column is unknown; else found or not, negated by NOT.
  Test.Column = column.Factor;
  Test.RecordOffset = column.RecordOffset;
  Test.Image = column.Image;
  Test.Members = this;
  Test.Holds = {};
  Test.Holds[kQvlCompareEqual] = !FIsNot;
  Test.Holds[kQvlCompareLess] = FIsNot;
  return true;
}

// Binary search over the rows in the result's own order (ascending by the
// first column; NULLs sort before every value).
bool TQvlSqlSubQueryComparison::FindInOwnOrder(const TQvlDataValue& Value,
                                               const TQvlDataType* Type) {
  const TQvlDataType* columnType = FSubResult->SubResultColumnType(1);
  int32_t low = 1;
  int32_t high = FSubResult->SubResultRowCount();
  // Integers are read once per version of the rows and searched as numbers.
  if (ReadOwnOrderIntegers(Type)) return HasOwnOrderInteger(Type->GetInteger(Value));
  TQvlDataValue row;
  while (low <= high) {
    const int32_t middle = low + (high - low) / 2;
    FSubResult->ReadSubResultValue(middle, 1, row);
    const int32_t order =
        columnType->IsNull(row) ? 1 : TQvlDataType::Compare(row, Value, columnType, Type, {});
    if (order == 2) return true;
    if (order == 1)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return false;
}

// IN by the compiled left operand among the sub-result's integers: unknown
// for NULL, else found or not, negated by NOT. False when the row or the
// sub-result must take the general way.
bool TQvlSqlSubQueryComparison::InByIntegers(TQvlTruthValue& Truth) {
  if (FInLeftProgram.Empty() || FSubResult == nullptr) return false;
  int64_t number = 0;
  bool isNull = false;
  TQvlRltnIdxSet read;
  if (!FInLeftProgram.Run(number, isNull, read) || !ReadOwnOrderIntegers(FExpressionLeft->DataType())) return false;
  if (isNull) {
    Truth = TQvlTruthValue::tvUnknown;
  } else {
    Truth = HasOwnOrderInteger(number) != FIsNot ? TQvlTruthValue::tvTrue : TQvlTruthValue::tvFalse;
  }
  return true;
}

// The key of Value in the look-up index of the result relation.
bool TQvlSqlSubQueryComparison::FindInIndex(const TQvlDataValue& Value,
                                            const TQvlDataType* Type) {
  TQvlRelation& relation = *FSubResultSet;
  const auto indexNo = static_cast<TQvlSortNo>(FSubResultSetIndexNo);
  if (!relation.CheckIndexOpen(static_cast<TQvlIndexNo>(indexNo), false))
    throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  TQvlIndexFile* file = relation.GetIndexFile(static_cast<TQvlIndexNo>(indexNo));
  uint8_t* probe = relation.GetIndexWorkInfo(indexNo, 0);
  uint8_t* found = relation.GetIndexWorkInfo(indexNo, 1);
  if (file == nullptr || probe == nullptr || found == nullptr || file->IndexDef() == nullptr)
    throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  const TQvlColumnDef& column = relation.GetColumnDef(1);
  // A value the column's type does not hold as it is (a number beyond its
  // range or with a fraction, cut or rounded by the conversion) equals none
  // of its values.
  TQvlDataValue converted;
  try {
    TQvlDataType::Convert(Value, converted, Type, column.DataType, true);
  } catch (const EQvlEngine& e) {
    if (e.Code() == kMsgValueOutOfTypeRange) return false;
    throw;
  }
  if (TQvlDataType::Compare(Value, converted, Type, column.DataType, {}) != kQvlCompareEqual) return false;
  std::vector<uint8_t> record(static_cast<size_t>(relation.RecordSize()), 0);
  relation.InitRecord(record.data(), false);
  if (relation.SetValue(record.data(), 1, converted, *column.DataType) < 0) return false;
  std::memset(probe, 0, sizeof(int32_t));
  if (relation.CalcIndexInfo(record.data(), *file->IndexDef(), 0, probe) < 0) return false;
  return relation.FindSortInfo(indexNo, probe, found) > 1;
}

TQvlTruthValue TQvlSqlSubQueryComparison::EvaluateOwn(TQvlRltnIdxSet& Scratch) {
  // A sub-query whose outer values changed is computed anew first; for
  // EXISTS its first row is enough.
  if (FSubQueryRef != nullptr && FSubQueryRef->MustRecalc() &&
      (FComparisonOperator != Op::tcoExists || !FSubQueryRef->RecalcFirstRow()))
    FSubQueryRef->Recalc();
  bool holds = false;
  if (FComparisonOperator == Op::tcoIn) {
    if (TQvlTruthValue truth{}; InByIntegers(truth)) return truth;
    TQvlDataValue value;
    FExpressionLeft->Calculate(value, Scratch);
    const TQvlDataType* type = FExpressionLeft->DataType();
    if (type->IsNull(value)) return TQvlTruthValue::tvUnknown;
    holds = FSubResultSetIndexNo == kQvlSubResultOwnOrder && FSubResult != nullptr
                ? FindInOwnOrder(value, type)
                : FindInIndex(value, type);
  } else if (FComparisonOperator == Op::tcoExists) {
    holds = SubResultCount() > 0;
  } else {
    throw ESqlCommand(kMsgNotSupported, StringView(u"sub-query comparison"));
  }
  if (FIsNot) holds = !holds;
  return holds ? TQvlTruthValue::tvTrue : TQvlTruthValue::tvFalse;
}

void TQvlSqlSubQueryComparison::ReplaceAlias(StringView Alias, StringView InternalName) {
  TQvlBooleanFactor::ReplaceAlias(Alias, InternalName);
  // The outer-alias replacement inside the sub-query belongs to statement
  // preparation, which walks the sub-query itself.
}

void QvlRefuseUnboundPredicates(TQvlSearchCondition& Condition) {
  TRefuseUnboundVisitor visitor;
  Condition.TraverseDepthFirst(visitor);
}

void QvlRefuseUnboundPredicates(TQvlExpression& Expression) {
  TRefuseUnboundVisitor visitor;
  Expression.TraverseDepthFirst(visitor);
}

}  // namespace engine
