// INSERT, UPDATE and DELETE nodes: ownership, traversal, table list, texts.
#include "engine/sql/tree/QvlSqlDataCommands.h"

#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlSearchCondition.h"

namespace engine {

namespace {

template <class T>
T* ItemAt(const std::vector<std::unique_ptr<T>>& List, int32_t Index) {
  return List.at(static_cast<size_t>(Index)).get();
}

// Each text followed by ", ", then the last comma replaced by ")".
template <class T>
void AppendClosedList(String& Text, const std::vector<std::unique_ptr<T>>& List) {
  for (const auto& item : List) Text += item->SqlText() + u", ";
  if (!List.empty()) Text[Text.size() - 2] = u')';
}

}  // namespace

// ---------------------------------------------------------------------------
// INSERT

TQvlSqlInsertCommand::TQvlSqlInsertCommand(TQvlCatalog* Catalog) : TQvlSqlCommand(Catalog) {}
TQvlSqlInsertCommand::~TQvlSqlInsertCommand() = default;

void TQvlSqlInsertCommand::AddColumn(std::unique_ptr<TQvlExpression> Column) {
  FColumns.push_back(std::move(Column));
}

void TQvlSqlInsertCommand::AddValue(std::unique_ptr<TQvlExpression> Value) {
  FValues.push_back(std::move(Value));
}

TQvlExpression* TQvlSqlInsertCommand::GetColumn(int32_t Index) const {
  return ItemAt(FColumns, Index);
}

TQvlExpression* TQvlSqlInsertCommand::GetValue(int32_t Index) const {
  return ItemAt(FValues, Index);
}

void TQvlSqlInsertCommand::SetSourceQuery(std::unique_ptr<TQvlSqlQuery> Value) {
  FSourceQuery = std::move(Value);
}

String TQvlSqlInsertCommand::GetTableList() const {
  String text = QuoteListName(FTableName);
  if (FSourceQuery) {
    const String source = FSourceQuery->GetTableList();
    if (!source.empty()) text += u"," + source;
  }
  return text;
}

String TQvlSqlInsertCommand::GetSqlText() const {
  String text = u"INSERT INTO " + FTableName;
  if (!FColumns.empty()) {
    text += u" (";
    AppendClosedList(text, FColumns);
  }
  if (FSourceQuery) {
    text += u" " + FSourceQuery->GetSqlText();
  } else {
    text += u" VALUES(";
    AppendClosedList(text, FValues);
  }
  return text;
}

void TQvlSqlInsertCommand::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FSourceQuery) {
    FSourceQuery->TraverseDepthFirst(Visitor);
    return;
  }
  for (const auto& value : FValues) value->TraverseDepthFirst(Visitor);
}

// ---------------------------------------------------------------------------
// UPDATE

TQvlSqlUpdateCommand::TQvlSqlUpdateCommand(TQvlCatalog* Catalog) : TQvlSqlCommand(Catalog) {}
TQvlSqlUpdateCommand::~TQvlSqlUpdateCommand() = default;

void TQvlSqlUpdateCommand::AddColumn(std::unique_ptr<TQvlExpression> Column) {
  FColumns.push_back(std::move(Column));
}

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
  text.resize(text.size() - 2);
  if (FSearchCondition) text += u" " + FSearchCondition->SqlText();
  return text;
}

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

void TQvlSqlDeleteCommand::SetSearchCondition(std::unique_ptr<TQvlSearchCondition> Value) {
  FSearchCondition = std::move(Value);
}

std::unique_ptr<TQvlSearchCondition> TQvlSqlDeleteCommand::ExtractSearchCondition() {
  return std::move(FSearchCondition);
}

String TQvlSqlDeleteCommand::GetSqlText() const {
  String text = u"DELETE FROM " + FTableName;
  if (FSearchCondition) text += u" " + FSearchCondition->SqlText();
  return text;
}

void TQvlSqlDeleteCommand::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
}

}  // namespace engine
