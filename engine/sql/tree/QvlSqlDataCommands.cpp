// INSERT, UPDATE and DELETE nodes: ownership, traversal, table list, texts,
// preparation and the assignment of values to the written record.
#include "engine/sql/tree/QvlSqlDataCommands.h"

#include <algorithm>
#include <utility>

#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {

namespace {

// The list stays the owner of the item. An empty place gives null, which happens in UPDATE, where
// an expression and a sub-query share one index.
template <class T>
T* ItemAt(const TQvlNodeList<std::unique_ptr<T>>& List, int32_t Index) {
  return List.at(static_cast<size_t>(Index)).get();
}

// Each text followed by ", ", then the last comma replaced by ")".
template <class TList, class F>
void AppendClosedList(String& Text, const TList& List, F ItemText) {
  for (const auto& item : List) Text += ItemText(*item) + u", ";
  // For "a" and "b" the loop appends "a, b, " and the comma at size - 2 becomes ")", giving "a, b)
  // " with the blank kept at the end. The check keeps an empty list from overwriting a character
  // of the text that was there before.
  if (!List.empty()) Text[Text.size() - 2] = u')';
}

// Copies of the expressions of a list (an empty place stays empty).
TQvlNodeList<std::unique_ptr<TQvlExpression>> CopiesOf(const TQvlNodeList<std::unique_ptr<TQvlExpression>>& List) {
  // Empty places are copied as such because the lists are matched by index; dropping one would
  // pair the later columns with the wrong values.
  TQvlNodeList<std::unique_ptr<TQvlExpression>> copies;
  copies.reserve(List.size());
  for (const auto& item : List) copies.push_back(item ? item->CreateCopy() : nullptr);
  return copies;
}

// The bare column name is wanted for the column list of INSERT; a column that is more than a
// single factor falls back to its SQL text.
String ColumnNameOf(const TQvlExpression& Column) {
  const TQvlSimpleFactor* factor = Column.SimpleFactor();
  return factor ? factor->ColumnNameOrLiteral() : Column.SqlText();
}

// Prepares the column, lets the value's first factor take the column's
// type, then prepares the value.
void PrepareAssignment(TQvlExpression& Column, TQvlExpression& Value, TQplContext* Context,
                       TQvlPrepareOptions Options,
                       const TQvlOuterReferenceCallback& OnOuterReference) {
  // The order matters: the column has its type only once it is prepared, and the value must have
  // received that type before its own preparation. In a = :p the parameter is thus prepared with a
  // as its reference.
  Column.Prepare(Context, Options, OnOuterReference);
  Value.SetReferenceExpression(Column);
  Value.Prepare(Context, Options, OnOuterReference);
}

// Calculates Value and writes it into the column factor of Column.
void Assign(TQvlExpression& Column, TQvlExpression& Value) {
  TQvlSimpleFactor* factor = Column.SimpleFactor();
  if (!factor) RaiseEngineError(kInternalEngineError, u"");
  // The result is calculated into the value object the expression itself holds, so there is no
  // local value to release here.
  TQvlDataValue& result = Value.ResultValue();
  Value.Calculate(result);
  factor->AssignValue(result, Value.DataType());
}

// The column's factor and, for a lone parameter value, the parameter's.
TQvlDirectAssignment DirectAssignmentOf(const TQvlExpression& Column, const TQvlExpression& Value) {
  // Both pointers lead into the expression trees and own nothing, so they last only while those
  // expressions stay in place. For a = :p both are set; where the value is no lone parameter,
  // Parameter stays null and the value is calculated.
  TQvlDirectAssignment direct;
  direct.Column = Column.SimpleFactor();
  TQvlSimpleFactor* value = Value.SimpleFactor();
  if (value != nullptr && value->IsParam()) direct.Parameter = value;
  return direct;
}

// Assign, with a lone parameter of the value's own type, unsigned and
// holding a value, written into the column as it is (the value the
// calculation would give); anything else is calculated.
void Assign(const TQvlDirectAssignment* Direct, TQvlExpression& Column, TQvlExpression& Value) {
  if (Direct != nullptr && Direct->Column != nullptr && Direct->Parameter != nullptr) {
    const TQvlSimpleFactor& parameter = *Direct->Parameter;
    const TQvlSqlVariable* variable = parameter.Variable();
    const TQvlDataType* type = Value.DataType();
    // The test is made at every assignment, since the variable's value can change between runs
    // while the pointers stay. Comparing type pointers asks for the very same type object, so no
    // conversion is skipped. A signed parameter such as -:p has to be calculated, because the
    // variable holds the number without the sign.
    if (variable != nullptr && type != nullptr && variable->Value().Assigned && variable->DataType() == type &&
        parameter.DataType() == type && parameter.Sign() == TSqlFactorSign::sfsNone) {
      Direct->Column->AssignValue(variable->Value(), type);
      return;
    }
  }
  Assign(Column, Value);
}

}  // namespace

// ---------------------------------------------------------------------------
// INSERT

TQvlSqlInsertCommand::TQvlSqlInsertCommand(TQvlCatalog* Catalog) : TQvlSqlCommand(Catalog) {}
TQvlSqlInsertCommand::~TQvlSqlInsertCommand() = default;

// FDirect is left out of the copy, since its pointers lead into this tree; the copy finds its own
// factors in PreparePhase2. The context and the prepared flag are not carried over either.
std::unique_ptr<TQvlSqlCommand> TQvlSqlInsertCommand::CreateCopy() const {
  auto copy = std::make_unique<TQvlSqlInsertCommand>(FCatalog);
  copy->CopyCommandFrom(*this);
  copy->FColumns = CopiesOf(FColumns);
  copy->FValues = CopiesOf(FValues);
  if (FSourceQuery) copy->FSourceQuery = FSourceQuery->CopyQuery();
  return copy;
}

void TQvlSqlInsertCommand::AddColumn(std::unique_ptr<TQvlExpression> Column) {
  // The factors found belong to the old pairs. With FDirect empty, ExecuteAssignment calculates
  // the values until PreparePhase2 fills it again.
  FDirect.clear();
  FColumns.push_back(std::move(Column));
}

void TQvlSqlInsertCommand::AddValue(std::unique_ptr<TQvlExpression> Value) {
  FDirect.clear();
  FValues.push_back(std::move(Value));
}

TQvlExpression* TQvlSqlInsertCommand::GetColumn(int32_t Index) const {
  return ItemAt(FColumns, Index);
}

String TQvlSqlInsertCommand::GetColumnName(int32_t Index) const {
  return ColumnNameOf(*ItemAt(FColumns, Index));
}

TQvlExpression* TQvlSqlInsertCommand::GetValue(int32_t Index) const {
  return ItemAt(FValues, Index);
}

// Once set, the source query takes precedence: the SQL text, the traversal and both preparation
// phases use it and leave FValues aside. A query held before is destroyed.
void TQvlSqlInsertCommand::SetSourceQuery(std::unique_ptr<TQvlSqlQuery> Value) {
  FSourceQuery = std::move(Value);
}

// The target comes first: an INSERT into Log that selects from Src gives "Log","Src", each name in
// its quotes. The comma is added only when the source names a table, so the list never ends in
// one.
String TQvlSqlInsertCommand::GetTableList() const {
  String text = QuoteListName(FTableName);
  if (FSourceQuery) {
    const String source = FSourceQuery->GetTableList();
    if (!source.empty()) text += u"," + source;
  }
  return text;
}

// Columns a, b with values 1, 2 give INSERT INTO T (a, b)  VALUES(1, 2) with two blanks before
// VALUES, one left by the closed list and one from the keyword.
String TQvlSqlInsertCommand::GetSqlText() const {
  String text = u"INSERT INTO " + FTableName;
  if (!FColumns.empty()) {
    text += u" (";
    AppendClosedList(text, FColumns, ColumnNameOf);
  }
  if (FSourceQuery) {
    text += u" " + FSourceQuery->GetSqlText();
  } else {
    text += u" VALUES(";
    AppendClosedList(text, FValues, [](const TQvlExpression& e) { return e.SqlText(); });
  }
  return text;
}

void TQvlSqlInsertCommand::Optimize() {
  TQvlSqlCommand::Optimize();
  if (FSourceQuery) FSourceQuery->Optimize();
}

void TQvlSqlInsertCommand::PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                                         const TQvlOuterReferenceCallback& OnOuterReference) {
  FDirect.clear();
  TQvlSqlCommand::PreparePhase1(Context, Options, OnOuterReference);
  // An INSERT without a column list takes the table's columns in field order, which needs the
  // table's accessor to be open. The columns added stay in FColumns, so a second preparation finds
  // them there and GetSqlText shows them from then on.
  if (FColumns.empty()) {
    TQvlAccessorSet* accessors = Context ? Context->Accessors() : nullptr;
    const TQvlRltnIdx rltnIdx = FCatalog ? FCatalog->FindRltnIdx(FTableName) : 0;
    TQvlAccessor* accessor = accessors && rltnIdx > 0 ? accessors->GetAccessor(rltnIdx) : nullptr;
    if (accessor) {
      const TQvlRelation* relation = accessor->Relation();
      // VALUES(1, 2) on a table of 5 columns gives a count of 2 and adds fields 1 and 2; the other
      // columns get no assignment. With a source query and no values the count is 0 and nothing is
      // added.
      const size_t count =
          std::min(FValues.size(), static_cast<size_t>(relation->GetColumnCount()));
      for (size_t i = 0; i < count; ++i)
        FColumns.push_back(TQvlExpression::CreateSimple(TQvlTerm::CreateSimple(
            TQvlSimpleFactor::CreateColumnReference(
                relation->GetFieldName(static_cast<int32_t>(i) + 1)))));
    }
  }
  // Rows from a query have no value expressions to pair with the columns, so only the query is
  // prepared.
  if (FSourceQuery) {
    FSourceQuery->PreparePhase1(Context, Options, OnOuterReference);
    return;
  }
  for (size_t i = 0; i < FValues.size() && i < FColumns.size(); ++i)
    PrepareAssignment(*FColumns[i], *FValues[i], Context, Options, OnOuterReference);
}

void TQvlSqlInsertCommand::PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                                         const TQvlOuterReferenceCallback& OnOuterReference) {
  FContext = Context;
  TQvlSqlCommand::PreparePhase2(Context, Options, OnOuterReference);
  FDirect.clear();
  if (FSourceQuery) return;
  // The pairs are taken in this phase because phase 1 may still have added the columns and has
  // prepared both sides.
  const size_t count = std::min(FColumns.size(), FValues.size());
  FDirect.resize(count);
  for (size_t i = 0; i < count; ++i) FDirect[i] = DirectAssignmentOf(*FColumns[i], *FValues[i]);
}

void TQvlSqlInsertCommand::ExecuteAssignment() {
  const size_t count = std::min(FColumns.size(), FValues.size());
  // FDirect counts only when it has one entry for each pair. After it was cleared the sizes differ
  // and every value goes through the calculation.
  const bool direct = FDirect.size() == count;
  for (size_t i = 0; i < count; ++i) Assign(direct ? &FDirect[i] : nullptr, *FColumns[i], *FValues[i]);
}

// Puts a plain query over the one table TableName in the place of the source and hands the former
// query to the caller, who owns it from then on; null comes back if there was none. The new query
// is not prepared here.
std::unique_ptr<TQvlSqlQuery> TQvlSqlInsertCommand::ReplaceSourceQuery(const String& TableName) {
  auto term = std::make_unique<TQvlSqlTableTerm>(
      std::make_unique<TQvlSqlTableSimplePrimitive>(TableName));
  auto query = std::make_unique<TQvlSqlQuery>(
      FCatalog, this, std::make_unique<TQvlSqlTableExpression>(std::move(term)));
  return std::exchange(FSourceQuery, std::move(query));
}

void TQvlSqlInsertCommand::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FSourceQuery) {
    FSourceQuery->TraverseDepthFirst(Visitor);
    return;
  }
  // The target columns are not visited. Values are used without a null check, so AddValue must be
  // given an expression, unlike the lists of UPDATE, which have empty places.
  for (const auto& value : FValues) value->TraverseDepthFirst(Visitor);
}

// ---------------------------------------------------------------------------
// UPDATE

TQvlSqlUpdateCommand::TQvlSqlUpdateCommand(TQvlCatalog* Catalog) : TQvlSqlCommand(Catalog) {}
TQvlSqlUpdateCommand::~TQvlSqlUpdateCommand() = default;

std::unique_ptr<TQvlSqlCommand> TQvlSqlUpdateCommand::CreateCopy() const {
  auto copy = std::make_unique<TQvlSqlUpdateCommand>(FCatalog);
  copy->CopyCommandFrom(*this);
  copy->FColumns = CopiesOf(FColumns);
  copy->FExpressions = CopiesOf(FExpressions);
  // The null entries are copied too, so that entry i of the copy still belongs to column i.
  for (const auto& query : FSubQueries) copy->FSubQueries.push_back(query ? query->CopyQuery() : nullptr);
  if (FSearchCondition) copy->FSearchCondition = FSearchCondition->CreateCopy();
  return copy;
}

void TQvlSqlUpdateCommand::AddColumn(std::unique_ptr<TQvlExpression> Column) {
  FColumns.push_back(std::move(Column));
}

// This and AddSubQuery both add to the two lists, one of them an empty place, so index i means the
// same assignment in each. SET a = 1, b = (SELECT ...) gives the expressions {1, null} and the
// sub-queries {null, query}. AddColumn has to be called in the same order.
void TQvlSqlUpdateCommand::AddExpression(std::unique_ptr<TQvlExpression> Expression) {
  FExpressions.push_back(std::move(Expression));
  FSubQueries.push_back(nullptr);
}

void TQvlSqlUpdateCommand::AddSubQuery(std::unique_ptr<TQvlSqlQuery> SubQuery) {
  FExpressions.push_back(nullptr);
  FSubQueries.push_back(std::move(SubQuery));
}

TQvlExpression* TQvlSqlUpdateCommand::GetColumn(int32_t Index) const {
  return ItemAt(FColumns, Index);
}

TQvlExpression* TQvlSqlUpdateCommand::GetExpression(int32_t Index) const {
  return ItemAt(FExpressions, Index);
}

TQvlSqlQuery* TQvlSqlUpdateCommand::GetSubQuery(int32_t Index) const {
  return ItemAt(FSubQueries, Index);
}

// The size of the list says nothing, as each plain expression has an empty place in it too.
bool TQvlSqlUpdateCommand::GetHasSubQueries() const {
  for (const auto& q : FSubQueries)
    if (q) return true;
  return false;
}

void TQvlSqlUpdateCommand::SetSearchCondition(std::unique_ptr<TQvlSearchCondition> Value) {
  FSearchCondition = std::move(Value);
}

String TQvlSqlUpdateCommand::GetSqlText() const {
  String text = u"UPDATE " + FTableName + u" SET ";
  for (size_t i = 0; i < FColumns.size(); ++i) {
    text += FColumns[i]->SqlText() + u" = ";
    if (i < FExpressions.size() && FExpressions[i]) text += FExpressions[i]->SqlText();
    text += u", ";
  }
  // Takes off the last ", ": "a = 1, b = 2, " becomes "a = 1, b = 2". Without columns there is
  // none, and the cut would go into "SET ".
  if (!FColumns.empty()) text.resize(text.size() - 2);
  // The keyword keeps the text a statement that reads back the same.
  if (FSearchCondition) text += u" WHERE " + FSearchCondition->SqlText();
  return text;
}

void TQvlSqlUpdateCommand::Optimize() {
  TQvlSqlCommand::Optimize();
  if (FSearchCondition) FSearchCondition->Optimize();
  for (const auto& query : FSubQueries)
    if (query) query->Optimize();
}

void TQvlSqlUpdateCommand::PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                                         const TQvlOuterReferenceCallback& OnOuterReference) {
  FDirect.clear();
  TQvlSqlCommand::PreparePhase1(Context, Options, OnOuterReference);
  // A place held by a sub-query has no expression to pair, so neither its column nor the sub-query
  // is prepared here.
  for (size_t i = 0; i < FExpressions.size() && i < FColumns.size(); ++i)
    if (FExpressions[i])
      PrepareAssignment(*FColumns[i], *FExpressions[i], Context, Options, OnOuterReference);
}

void TQvlSqlUpdateCommand::PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                                         const TQvlOuterReferenceCallback& OnOuterReference) {
  // Must come before the condition is prepared: a sub-query in it that asks CheckForOuterReference
  // for a column is answered from FContext.
  FContext = Context;
  if (FSearchCondition) FSearchCondition->Prepare(Context, Options, OnOuterReference);
  TQvlSqlCommand::PreparePhase2(Context, Options, OnOuterReference);
  const size_t count = std::min(FColumns.size(), FExpressions.size());
  // Each pair gets an entry, sub-query places an empty one, so the indexes agree with the columns
  // and the size passes the test in ExecuteAssignment.
  FDirect.assign(count, TQvlDirectAssignment{});
  for (size_t i = 0; i < count; ++i)
    if (FExpressions[i]) FDirect[i] = DirectAssignmentOf(*FColumns[i], *FExpressions[i]);
}

bool TQvlSqlUpdateCommand::CheckForOuterReference(TQvlSqlQuery* Source, const String& ColumnName,
                                                  std::unique_ptr<TQvlSqlVariable>& Variable) {
  return FindOuterReference(Source, ColumnName, Variable);
}

// Writes the assignments in list order, each one calculated and stored before the next. Places
// without an expression are skipped, so a sub-query's result reaches its column only through an
// expression put there with ReplaceExpression.
void TQvlSqlUpdateCommand::ExecuteAssignment() {
  const size_t count = std::min(FColumns.size(), FExpressions.size());
  const bool direct = FDirect.size() == count;
  for (size_t i = 0; i < count; ++i)
    if (FExpressions[i]) Assign(direct ? &FDirect[i] : nullptr, *FColumns[i], *FExpressions[i]);
}

void TQvlSqlUpdateCommand::ReplaceExpression(int32_t Index,
                                             std::unique_ptr<TQvlExpression> NewExpression) {
  // The factors found for the old expression go with it.
  FDirect.clear();
  // The new expression is not prepared here, and the sub-query at the same index stays where it
  // is. Until the next PreparePhase2, all columns are assigned by calculation.
  FExpressions.at(static_cast<size_t>(Index)) = std::move(NewExpression);
}

// The former query passes to the caller, and a null NewSubquery leaves an empty place, so the list
// keeps its length and its match with the columns. The expression at this index is not touched.
std::unique_ptr<TQvlSqlQuery> TQvlSqlUpdateCommand::ReplaceSubquery(
    int32_t Index, std::unique_ptr<TQvlSqlQuery> NewSubquery) {
  return std::exchange(FSubQueries.at(static_cast<size_t>(Index)), std::move(NewSubquery));
}

// The sub-queries come after the condition, so a visitor does not meet the assigned values in the
// order of the SET list. The columns are not visited.
void TQvlSqlUpdateCommand::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  for (const auto& e : FExpressions)
    if (e) e->TraverseDepthFirst(Visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
  for (const auto& q : FSubQueries)
    if (q) q->TraverseDepthFirst(Visitor);
}

// ---------------------------------------------------------------------------
// DELETE

TQvlSqlDeleteCommand::TQvlSqlDeleteCommand(TQvlCatalog* Catalog) : TQvlSqlCommand(Catalog) {}
TQvlSqlDeleteCommand::~TQvlSqlDeleteCommand() = default;

std::unique_ptr<TQvlSqlCommand> TQvlSqlDeleteCommand::CreateCopy() const {
  auto copy = std::make_unique<TQvlSqlDeleteCommand>(FCatalog);
  copy->CopyCommandFrom(*this);
  if (FSearchCondition) copy->FSearchCondition = FSearchCondition->CreateCopy();
  return copy;
}

void TQvlSqlDeleteCommand::SetSearchCondition(std::unique_ptr<TQvlSearchCondition> Value) {
  FSearchCondition = std::move(Value);
}

// Leaves the command without a condition: its text becomes a plain DELETE FROM with the table
// name, and PreparePhase2 and the traversal no longer reach the condition, so the caller must
// prepare what it took.
std::unique_ptr<TQvlSearchCondition> TQvlSqlDeleteCommand::ExtractSearchCondition() {
  return std::move(FSearchCondition);
}

String TQvlSqlDeleteCommand::GetSqlText() const {
  String text = u"DELETE FROM " + FTableName;
  // The keyword keeps the text a statement that reads back the same.
  if (FSearchCondition) text += u" WHERE " + FSearchCondition->SqlText();
  return text;
}

void TQvlSqlDeleteCommand::Optimize() {
  TQvlSqlCommand::Optimize();
  if (FSearchCondition) FSearchCondition->Optimize();
}

void TQvlSqlDeleteCommand::PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                                         const TQvlOuterReferenceCallback& OnOuterReference) {
  FContext = Context;
  if (FSearchCondition) FSearchCondition->Prepare(Context, Options, OnOuterReference);
  // Comes last, so that the command is marked prepared only after its condition was prepared
  // without an exception.
  TQvlSqlCommand::PreparePhase2(Context, Options, OnOuterReference);
}

void TQvlSqlDeleteCommand::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
}

}  // namespace engine
