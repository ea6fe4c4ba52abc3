// Full-text predicate nodes: search columns, preparation against the
// table's accessor, evaluation from the search's hits and SQL text.
#include "engine/sql/tree/QvlSqlFulltextPredicate.h"

#include "engine/sql/pl/QplContext.h"
#include "engine/sql/tree/QvlSqlCommand.h"
#include "engine/sql/tree/QvlTreeAccess.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlRelation.h"
#include "platform/rtl/String.h"

namespace engine {

// Decides whether the accessor's current record is among the hits of a full-text search.
// AddSearchColumn collects the table and column names, Prepare resolves them to an accessor and
// column numbers and creates an empty result, and EvaluateOwn looks up the current record number
// in that result. Prepare must therefore run before evaluation, and the hits must be entered in
// between.
TQvlSqlFulltextPredicate::TQvlSqlFulltextPredicate() {
  FComparisonOperator = TQvlComparisonOperator::tcoContains;
}

TQvlSqlFulltextPredicate::~TQvlSqlFulltextPredicate() = default;

void TQvlSqlFulltextPredicate::AddSearchColumn(String TableName, String ColumnName) {
  // One predicate searches one table: each call overwrites the table name, while the column names
  // accumulate.
  FFullTextTable = std::move(TableName);
  FSearchColumnNames.Add(std::move(ColumnName));
}

std::unique_ptr<TQvlBooleanFactor> TQvlSqlFulltextPredicate::CreateCopy() const {
  auto copy = std::make_unique<TQvlSqlFulltextPredicate>();
  copy->FIsNot = FIsNot;
  if (FExpressionLeft) copy->FExpressionLeft = FExpressionLeft->CreateCopy();
  copy->FFullTextTable = FFullTextTable;
  for (size_t i = 0; i < FSearchColumnNames.Count(); ++i)
    copy->FSearchColumnNames.Add(FSearchColumnNames[i]);
  // The accessor is shared with the copy, whereas the result is cloned, so later hits in one do
  // not show up in the other.
  copy->FAccessor = FAccessor;
  copy->FSearchColumns = FSearchColumns;
  if (FFulltextResult) copy->FFulltextResult = FFulltextResult->Clone();
  return copy;
}

TQvlRltnIdx TQvlSqlFulltextPredicate::GetRltnIdx() const {
  return tree_access::AccessorRltnIdx(FAccessor);
}

// Calculates the search text anew at each call. A missing expression and a null value both give an
// empty string.
String TQvlSqlFulltextPredicate::GetFulltextExpression() {
  if (!FExpressionLeft) return String();
  TQvlDataValue value;
  FExpressionLeft->Calculate(value);
  const TQvlDataType* type = FExpressionLeft->DataType();
  return type->IsNull(value) ? String() : type->ConvertToString(value);
}

void TQvlSqlFulltextPredicate::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                                       const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  TQvlBooleanFactor::Prepare(Context, Options, OuterReferenceCallback);
  TQvlRltnIdx rltnIdx = 0;
  if (!FFullTextTable.empty()) {
    TQvlCatalog* catalog = tree_access::ContextCatalog(Context);
    rltnIdx = catalog ? catalog->FindRltnIdx(FFullTextTable) : TQvlRltnIdx{0};
    // The index is tested first, so the context is asked for an accessor only when the catalog
    // found the table. A table known to the catalog but not opened in this context is rejected as
    // well.
    if (rltnIdx <= 0 || Context->GetAccessor(rltnIdx) == nullptr)
      throw ESqlCommand(kMsgUnknownIdentifier, StringView(FFullTextTable));
  } else if (Context != nullptr && Context->Accessors() != nullptr) {
    // Without a table name the predicate applies to the context's primary table.
    rltnIdx = Context->Accessors()->PrimaryRltnIdx();
  }
  FAccessor = Context != nullptr ? Context->GetAccessor(rltnIdx) : nullptr;
  if (FAccessor == nullptr) throw ESqlCommand(kMsgUnknownIdentifier, StringView(FFullTextTable));
  TQvlRelation& relation = *FAccessor->Relation();
  FAccessor->AddFullTextResult(std::make_unique<TQvlFulltextResult>(relation.RecordCount()));
  // Cleared so that a repeated preparation does not append the same numbers again.
  FSearchColumns.clear();
  // A single empty name means every column and leaves FSearchColumns empty. Two names give two
  // column numbers in the same order.
  const bool everyColumn =
      FSearchColumnNames.Count() == 1 && FSearchColumnNames[0].empty();
  if (!everyColumn) {
    for (size_t i = 0; i < FSearchColumnNames.Count(); ++i) {
      const int16_t columnNo = relation.FindColumn(FSearchColumnNames[i], false);
      if (columnNo <= 0) throw ESqlCommand(kMsgUnknownIdentifier, StringView(FSearchColumnNames[i]));
      FSearchColumns.push_back(columnNo);
    }
  }
  // A fresh result drops the hits of an earlier preparation.
  FFulltextResult = std::make_unique<TQvlFulltextResult>(FAccessor->RecordCount());
  // Its table is known now.
  FindReadRelations();
}

TQvlTruthValue TQvlSqlFulltextPredicate::EvaluateOwn(TQvlRltnIdxSet&) {
  if (FAccessor == nullptr || !FFulltextResult)
    throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  // Two-valued: the answer is never unknown, so NOT simply inverts it. With record 7 outside the
  // hits, the plain predicate is false and the negated one true.
  bool holds = FFulltextResult->IsIncluded(FAccessor->RecordNo());
  if (FIsNot) holds = !holds;
  return holds ? TQvlTruthValue::tvTrue : TQvlTruthValue::tvFalse;
}

void TQvlSqlFulltextPredicate::ReplaceAlias(StringView Alias, StringView InternalName) {
  TQvlBooleanFactor::ReplaceAlias(Alias, InternalName);
  // Prepare looks the table up by this name, so a replacement takes effect at the next
  // preparation; FAccessor stays as it is here.
  if (platform::rtl::SameText(FFullTextTable, Alias)) FFullTextTable = String(InternalName);
}

String TQvlSqlFulltextPredicate::SqlText() const {
  return u"CONTAINS(" + (FExpressionLeft ? FExpressionLeft->SqlText() : String()) + u" IN " +
         FFullTextTable + u")";
}

}  // namespace engine
