// The query-structure nodes: ownership, traversal, name lists, the tests
// on their shape, and their SQL texts.
#include "engine/sql/tree/QvlSqlQuery.h"

#include <utility>

#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlSearchCondition.h"

namespace engine {

using enum TQvlJoinType;

// ---------------------------------------------------------------------------
// Sort items (ORDER BY columns and index columns)

std::unique_ptr<TQvlSqlSortSpecification> TQvlSqlSortSpecification::CreateCopy() const {
  return std::make_unique<TQvlSqlSortSpecification>(FColumnNameOrIdx, FAsc);
}

String TQvlSqlSortSpecification::GetSqlText() const {
  String text = u"[" + FColumnNameOrIdx + u"]";
  if (!FAsc) text += u" DESC";
  return text;
}

String TQvlSqlSortSpecification::GetEasyText() const {
  return (FAsc ? String() : String(u"-")) + u"${" + FColumnNameOrIdx + u"}";
}

void TQvlSqlSortSpecificationList::Add(std::unique_ptr<TQvlSqlSortSpecification> Item) {
  FSortSpecifications.push_back(std::move(Item));
}

TQvlSqlSortSpecification* TQvlSqlSortSpecificationList::GetItem(int32_t Index) const {
  return FSortSpecifications.at(static_cast<size_t>(Index)).get();
}

void TQvlSqlSortSpecificationList::DeleteAt(int32_t Index) { (void)RemoveAt(Index); }

std::unique_ptr<TQvlSqlSortSpecification> TQvlSqlSortSpecificationList::RemoveAt(int32_t Index) {
  auto item = std::move(FSortSpecifications.at(static_cast<size_t>(Index)));
  FSortSpecifications.erase(FSortSpecifications.begin() + Index);
  return item;
}

void TQvlSqlSortSpecificationList::GetSqlText(String& Text) const {
  for (const auto& item : FSortSpecifications) {
    if (!Text.empty()) Text += u", ";
    Text += item->GetSqlText();
  }
}

void TQvlSqlSortSpecificationList::GetQvlText(String& Text) const {
  for (const auto& item : FSortSpecifications) {
    if (!Text.empty()) Text += u", ";
    Text += item->GetEasyText();
  }
}

// ---------------------------------------------------------------------------
// Table references

TQvlSqlTableReference::TQvlSqlTableReference(String TableName)
    : FTableName(std::move(TableName)), FTableAlias(FTableName) {}

TQvlSqlTableReference::~TQvlSqlTableReference() = default;

void TQvlSqlTableReference::SetTableReferenceLeft(std::unique_ptr<TQvlSqlTableReference> Value) {
  FSqlTableReferenceLeft = std::move(Value);
}

void TQvlSqlTableReference::SetTableReferenceRight(std::unique_ptr<TQvlSqlTableReference> Value) {
  FSqlTableReferenceRight = std::move(Value);
}

void TQvlSqlTableReference::SetJoinCondition(std::unique_ptr<TQvlSearchCondition> Value) {
  FSearchCondition = std::move(Value);
}

std::unique_ptr<TQvlSearchCondition> TQvlSqlTableReference::ExtractJoinCondition() {
  return std::move(FSearchCondition);
}

String TQvlSqlTableReference::GetInternalName() const {
  return FInternalName.empty() ? FTableName : FInternalName;
}

namespace {

// A join's list: the left list, ",", the right list.
template <class F>
String JoinSides(const TQvlSqlTableReference* Left, const TQvlSqlTableReference* Right, F List) {
  String text = Left ? List(*Left) : String();
  if (Right) text += u"," + List(*Right);
  return text;
}

}  // namespace

String TQvlSqlTableReference::GetTableList() const {
  if (!FIsJoinedTable) return QuoteListName(GetInternalName());
  return JoinSides(FSqlTableReferenceLeft.get(), FSqlTableReferenceRight.get(),
                   [](const TQvlSqlTableReference& r) { return r.GetTableList(); });
}

String TQvlSqlTableReference::GetTableAliasList() const {
  if (!FIsJoinedTable) return QuoteListName(FTableAlias);
  return JoinSides(FSqlTableReferenceLeft.get(), FSqlTableReferenceRight.get(),
                   [](const TQvlSqlTableReference& r) { return r.GetTableAliasList(); });
}

String TQvlSqlTableReference::GetInternalNameList() const {
  if (!FIsJoinedTable) return QuoteListName(GetInternalName());
  return JoinSides(FSqlTableReferenceLeft.get(), FSqlTableReferenceRight.get(),
                   [](const TQvlSqlTableReference& r) { return r.GetInternalNameList(); });
}

bool TQvlSqlTableReference::ContainsTableName(StringView TableName) const {
  if (FIsJoinedTable)
    return (FSqlTableReferenceLeft && FSqlTableReferenceLeft->ContainsTableName(TableName)) ||
           (FSqlTableReferenceRight && FSqlTableReferenceRight->ContainsTableName(TableName));
  return IsTableNameEqual(TableName, FTableName) || IsTableNameEqual(TableName, FInternalName) ||
         IsTableNameEqual(TableName, FTableAlias);
}

void TQvlSqlTableReference::Swap() {
  std::swap(FSqlTableReferenceLeft, FSqlTableReferenceRight);
  if (FJoinType == tjtLeftOuterJoin)
    FJoinType = tjtRightOuterJoin;
  else if (FJoinType == tjtRightOuterJoin)
    FJoinType = tjtLeftOuterJoin;
}

void TQvlSqlTableReference::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  if (FSqlTableReferenceLeft) FSqlTableReferenceLeft->TraverseDepthFirst(Visitor);
  if (FSqlTableReferenceRight) FSqlTableReferenceRight->TraverseDepthFirst(Visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
}

TQvlSqlTableReference* TQvlSqlTableReference::FindBySequenceNo(int32_t SequenceNo,
                                                                int32_t& Counter) {
  if (!FIsJoinedTable) return Counter++ == SequenceNo ? this : nullptr;
  for (TQvlSqlTableReference* side :
       {FSqlTableReferenceLeft.get(), FSqlTableReferenceRight.get()}) {
    if (!side) continue;
    if (TQvlSqlTableReference* found = side->FindBySequenceNo(SequenceNo, Counter)) return found;
  }
  return nullptr;
}

namespace {

StringView JoinTypeText(TQvlJoinType JoinType) {
  switch (JoinType) {
    case tjtCrossJoin: return u"CROSS JOIN";
    case tjtInnerJoin: return u"INNER JOIN";
    case tjtLeftOuterJoin: return u"LEFT OUTER JOIN";
    case tjtRightOuterJoin: return u"RIGHT OUTER JOIN";
    case tjtFullOuterJoin: return u"FULL OUTER JOIN";
    case tjtNone: break;
  }
  return u"";
}

}  // namespace

String TQvlSqlTableReference::GetSqlText() const {
  String text;
  if (!FIsJoinedTable) {
    text = FTableName;
  } else {
    if (FSqlTableReferenceLeft) text += FSqlTableReferenceLeft->GetSqlText();
    text += u" ";
    text += JoinTypeText(FJoinType);
    text += u" ";
    if (FSqlTableReferenceRight) text += FSqlTableReferenceRight->GetSqlText();
    text += u"\n\r";
    if (FSearchCondition) text += u"ON (" + FSearchCondition->SqlText() + u")";
  }
  if (FTableAlias != FTableName) text += u" " + FTableAlias;
  return text;
}

TQvlSqlTableReferenceList::TQvlSqlTableReferenceList() = default;
TQvlSqlTableReferenceList::~TQvlSqlTableReferenceList() = default;

void TQvlSqlTableReferenceList::Add(std::unique_ptr<TQvlSqlTableReference> Item) {
  FTableReferences.push_back(std::move(Item));
}

void TQvlSqlTableReferenceList::Clear() { FTableReferences.clear(); }

TQvlSqlTableReference* TQvlSqlTableReferenceList::GetItem(int32_t Index) const {
  return FTableReferences.at(static_cast<size_t>(Index)).get();
}

String TQvlSqlTableReferenceList::GetTableList() const {
  String text;
  for (const auto& r : FTableReferences) text = JoinNameLists(text, r->GetTableList());
  return text;
}

String TQvlSqlTableReferenceList::GetAliasList() const {
  String text;
  for (const auto& r : FTableReferences) text = JoinNameLists(text, r->GetTableAliasList());
  return text;
}

String TQvlSqlTableReferenceList::GetInternalNameList() const {
  String text;
  for (const auto& r : FTableReferences) text = JoinNameLists(text, r->GetInternalNameList());
  return text;
}

TQvlSqlTableReference* TQvlSqlTableReferenceList::FindTableReferenceBySequenceNo(
    int32_t SequenceNo) const {
  int32_t counter = 0;
  for (const auto& r : FTableReferences)
    if (TQvlSqlTableReference* found = r->FindBySequenceNo(SequenceNo, counter)) return found;
  return nullptr;
}

void TQvlSqlTableReferenceList::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  for (const auto& r : FTableReferences) r->TraverseDepthFirst(Visitor);
}

// ---------------------------------------------------------------------------
// Simple primitive

TQvlSqlTableSimplePrimitive::TQvlSqlTableSimplePrimitive(String TableName)
    : FTableName(std::move(TableName)) {}

TQvlSqlTableSimplePrimitive::~TQvlSqlTableSimplePrimitive() = default;

String TQvlSqlTableSimplePrimitive::GetTableList() const {
  return FTableName.empty() ? String() : QuoteListName(FTableName);
}

String TQvlSqlTableSimplePrimitive::GetAliasList() const {
  return QuoteListName(GetAliasName());
}

String TQvlSqlTableSimplePrimitive::GetInternalName() const {
  return FInternalName.empty() ? FTableName : FInternalName;
}

String TQvlSqlTableSimplePrimitive::GetInternalNameList() const {
  return QuoteListName(GetInternalName());
}

String TQvlSqlTableSimplePrimitive::GetSqlText() const {
  if (FTableExpression && FTableName.empty())
    return u"(" + FTableExpression->GetSqlText() + u") ";
  return u"TABLE " + FTableName;
}

void TQvlSqlTableSimplePrimitive::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FTableExpression) FTableExpression->TraverseDepthFirst(Visitor);
}

void TQvlSqlTableSimplePrimitive::SetTableExpression(
    std::unique_ptr<TQvlSqlTableExpression> Value) {
  FTableExpression = std::move(Value);
}

std::unique_ptr<TQvlSqlTableExpression> TQvlSqlTableSimplePrimitive::ReplaceTableExpression(
    String TableName) {
  FTableName = std::move(TableName);
  return std::move(FTableExpression);
}

// ---------------------------------------------------------------------------
// Select element and select expression

TQvlSqlSelectElement::TQvlSqlSelectElement(String TableName,
                                           std::unique_ptr<TQvlExpression> ScalarExpression)
    : FTableName(std::move(TableName)), FScalarExpression(std::move(ScalarExpression)) {}

TQvlSqlSelectElement::~TQvlSqlSelectElement() = default;

String TQvlSqlSelectElement::GetSqlText() const {
  if (FScalarExpression) return FScalarExpression->SqlText();
  if (!FTableName.empty()) return FTableName + u".*";
  return u"*";
}

TQvlSqlSelectExpression::TQvlSqlSelectExpression(TQvlCatalog* Catalog) : FCatalog(Catalog) {}

TQvlSqlSelectExpression::~TQvlSqlSelectExpression() = default;

void TQvlSqlSelectExpression::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  for (const auto& e : FSelectElements)
    if (e->ScalarExpression()) e->ScalarExpression()->TraverseDepthFirst(Visitor);
  FTableReferences.TraverseDepthFirst(Visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
  if (FHavingCondition) FHavingCondition->TraverseDepthFirst(Visitor);
}

void TQvlSqlSelectExpression::AddSelectElement(std::unique_ptr<TQvlSqlSelectElement> Element) {
  FSelectElements.push_back(std::move(Element));
  FLabelList.Add(String());
}

void TQvlSqlSelectExpression::AddLabelForSelectElement(StringView Label,
                                                       const TQvlSqlSelectElement* Element) {
  for (size_t i = 0; i < FSelectElements.size(); ++i)
    if (FSelectElements[i].get() == Element) {
      FLabelList.SetStrings(i, String(Label));
      return;
    }
}

std::unique_ptr<TQvlSqlSelectElement> TQvlSqlSelectExpression::RemoveSelectElement(
    int32_t Index) {
  auto element = std::move(FSelectElements.at(static_cast<size_t>(Index)));
  FSelectElements.erase(FSelectElements.begin() + Index);
  FLabelList.Delete(static_cast<size_t>(Index));
  return element;
}

TQvlSqlSelectElement* TQvlSqlSelectExpression::GetSelectElement(int32_t Index) const {
  return FSelectElements.at(static_cast<size_t>(Index)).get();
}

void TQvlSqlSelectExpression::SetSearchCondition(std::unique_ptr<TQvlSearchCondition> Value) {
  FSearchCondition = std::move(Value);
}

std::unique_ptr<TQvlSearchCondition> TQvlSqlSelectExpression::ExtractSearchCondition() {
  return std::move(FSearchCondition);
}

void TQvlSqlSelectExpression::SetHavingCondition(std::unique_ptr<TQvlSearchCondition> Value) {
  FHavingCondition = std::move(Value);
}

std::unique_ptr<TQvlSearchCondition> TQvlSqlSelectExpression::ExtractHavingCondition() {
  return std::move(FHavingCondition);
}

void TQvlSqlSelectExpression::DeleteHavingCondition() { FHavingCondition.reset(); }

void TQvlSqlSelectExpression::DeleteFactor(const TQvlBooleanFactor* Factor) {
  if (FSearchCondition && FSearchCondition->DeleteFactor(Factor)) FSearchCondition.reset();
}

namespace {

void CollectTables(const TQvlSqlTableReference& Reference, std::vector<String>& Tables) {
  if (!Reference.IsJoinedTable()) {
    Tables.push_back(Reference.GetInternalName());
    return;
  }
  if (Reference.SqlTableReferenceLeft()) CollectTables(*Reference.SqlTableReferenceLeft(), Tables);
  if (Reference.SqlTableReferenceRight())
    CollectTables(*Reference.SqlTableReferenceRight(), Tables);
}

}  // namespace

void TQvlSqlSelectExpression::GetQvlColumnType(StringView ColumnName, int16_t& ColumnType) const {
  std::vector<String> tables;
  for (int32_t i = 0; i < FTableReferences.Count(); ++i)
    CollectTables(*FTableReferences.GetItem(i), tables);
  FindQvlColumnType(FCatalog, tables, ColumnName, ColumnType);
}

bool TQvlSqlSelectExpression::GetIsAggregated() const {
  if (!FGroupByExpressions.empty()) return true;
  for (const auto& e : FSelectElements)
    if (e->ScalarExpression() && e->ScalarExpression()->IsAggregated()) return true;
  return false;
}

void TQvlSqlSelectExpression::AddGroupByExpression(std::unique_ptr<TQvlExpression> Expression) {
  FGroupByExpressions.push_back(std::move(Expression));
}

TQvlExpression* TQvlSqlSelectExpression::GetGroupByExpression(int32_t Index) const {
  return FGroupByExpressions.at(static_cast<size_t>(Index)).get();
}

void TQvlSqlSelectExpression::ReplaceUngroupedTable(String TableName) {
  FTableReferences.Clear();
  FSearchCondition.reset();
  FTableReferences.Add(std::make_unique<TQvlSqlTableReference>(std::move(TableName)));
}

String TQvlSqlSelectExpression::GetSqlText() const {
  String text = u"SELECT ";
  if (FDistinct) text += u"DISTINCT ";
  for (size_t i = 0; i < FSelectElements.size(); ++i) {
    if (i > 0) text += u", ";
    text += FSelectElements[i]->GetSqlText();
    if (!FLabelList[i].empty()) text += u" " + FLabelList[i];
  }
  text += u" FROM ";
  for (int32_t i = 0; i < FTableReferences.Count(); ++i) {
    if (i > 0) text += u", ";
    text += FTableReferences.GetItem(i)->GetSqlText();
  }
  if (FSearchCondition) text += u" WHERE " + FSearchCondition->SqlText();
  if (!FGroupByExpressions.empty()) {
    text += u" GROUP BY ";
    for (size_t i = 0; i < FGroupByExpressions.size(); ++i) {
      if (i > 0) text += u", ";
      text += FGroupByExpressions[i]->SqlText();
    }
  }
  if (FHavingCondition) text += u" HAVING " + FHavingCondition->SqlText();
  return text;
}

// ---------------------------------------------------------------------------
// Table term and table expression

TQvlSqlTableTerm::TQvlSqlTableTerm(std::unique_ptr<TQvlSqlTablePrimitive> TablePrimitive)
    : FTablePrimitive(std::move(TablePrimitive)) {}

TQvlSqlTableTerm::~TQvlSqlTableTerm() = default;

void TQvlSqlTableTerm::SetTableTerm(std::unique_ptr<TQvlSqlTableTerm> Value) {
  FTableTerm = std::move(Value);
}

std::unique_ptr<TQvlSqlTablePrimitive> TQvlSqlTableTerm::ReplaceTablePrimitive(
    std::unique_ptr<TQvlSqlTablePrimitive> Value) {
  return std::exchange(FTablePrimitive, std::move(Value));
}

std::unique_ptr<TQvlSqlTableTerm> TQvlSqlTableTerm::ReplaceTableTerm(
    std::unique_ptr<TQvlSqlTableTerm> Value) {
  return std::exchange(FTableTerm, std::move(Value));
}

void TQvlSqlTableTerm::AddCorrespondingFields() {
  FCorrespondingFields = std::make_unique<TStringList>();
}

String TQvlSqlTableTerm::GetTableList() const {
  String text = FTablePrimitive ? FTablePrimitive->GetTableList() : String();
  return FTableTerm ? JoinNameLists(text, FTableTerm->GetTableList()) : text;
}

String TQvlSqlTableTerm::GetAliasList() const {
  String text = FTablePrimitive ? FTablePrimitive->GetAliasList() : String();
  return FTableTerm ? JoinNameLists(text, FTableTerm->GetAliasList()) : text;
}

String TQvlSqlTableTerm::GetInternalNameList() const {
  String text = FTablePrimitive ? FTablePrimitive->GetInternalNameList() : String();
  return FTableTerm ? JoinNameLists(text, FTableTerm->GetInternalNameList()) : text;
}

bool TQvlSqlTableTerm::GetIsTrivial() const {
  return !FTableTerm && FTablePrimitive && FTablePrimitive->GetIsTrivial();
}

String TQvlSqlTableTerm::GetSqlText() const {
  String text = FTablePrimitive ? FTablePrimitive->GetSqlText() : String();
  if (FTableTerm) text += u" INTERSECT " + FTableTerm->GetSqlText();
  return text;
}

void TQvlSqlTableTerm::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FTablePrimitive) FTablePrimitive->TraverseDepthFirst(Visitor);
  if (FTableTerm) FTableTerm->TraverseDepthFirst(Visitor);
}

TQvlSqlTableExpression::TQvlSqlTableExpression(std::unique_ptr<TQvlSqlTableTerm> TableTerm)
    : FTableTerm(std::move(TableTerm)) {}

TQvlSqlTableExpression::~TQvlSqlTableExpression() = default;

void TQvlSqlTableExpression::SetTableExpression(std::unique_ptr<TQvlSqlTableExpression> Value) {
  FTableExpression = std::move(Value);
}

std::unique_ptr<TQvlSqlTableTerm> TQvlSqlTableExpression::ReplaceTableTerm(
    std::unique_ptr<TQvlSqlTableTerm> Value) {
  return std::exchange(FTableTerm, std::move(Value));
}

std::unique_ptr<TQvlSqlTableExpression> TQvlSqlTableExpression::ReplaceTableExpression(
    std::unique_ptr<TQvlSqlTableExpression> Value) {
  return std::exchange(FTableExpression, std::move(Value));
}

void TQvlSqlTableExpression::AddCorrespondingFields() {
  FCorrespondingFields = std::make_unique<TStringList>();
}

String TQvlSqlTableExpression::GetTableList() const {
  String text = FTableTerm ? FTableTerm->GetTableList() : String();
  return FTableExpression ? JoinNameLists(text, FTableExpression->GetTableList()) : text;
}

String TQvlSqlTableExpression::GetAliasList() const {
  String text = FTableTerm ? FTableTerm->GetAliasList() : String();
  return FTableExpression ? JoinNameLists(text, FTableExpression->GetAliasList()) : text;
}

String TQvlSqlTableExpression::GetInternalNameList() const {
  String text = FTableTerm ? FTableTerm->GetInternalNameList() : String();
  return FTableExpression ? JoinNameLists(text, FTableExpression->GetInternalNameList()) : text;
}

bool TQvlSqlTableExpression::GetIsTrivial() const {
  return !FTableExpression && FTableTerm && FTableTerm->GetIsTrivial();
}

bool TQvlSqlTableExpression::GetIsSelect() const {
  return !FTableExpression && FTableTerm && !FTableTerm->TableTerm() &&
         dynamic_cast<const TQvlSqlSelectExpression*>(FTableTerm->TablePrimitive()) != nullptr;
}

String TQvlSqlTableExpression::GetSqlText() const {
  String text = FTableTerm ? FTableTerm->GetSqlText() : String();
  if (FTableExpression)
    text += (FIsUnion ? u" UNION " : u" EXCEPT ") + FTableExpression->GetSqlText();
  return text;
}

void TQvlSqlTableExpression::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FTableTerm) FTableTerm->TraverseDepthFirst(Visitor);
  if (FTableExpression) FTableExpression->TraverseDepthFirst(Visitor);
}

// ---------------------------------------------------------------------------
// Query

TQvlSqlQuery::TQvlSqlQuery(TQvlCatalog* Catalog, TQvlSqlCommand* ParentCommand,
                           std::unique_ptr<TQvlSqlTableExpression> TableExpression)
    : TQvlSqlCommand(Catalog),
      FParentCommand(ParentCommand),
      FTableExpression(std::move(TableExpression)) {}

TQvlSqlQuery::~TQvlSqlQuery() = default;

String TQvlSqlQuery::GetTableList() const {
  return FTableExpression ? FTableExpression->GetTableList() : String();
}

String TQvlSqlQuery::GetAliasList() const {
  return FTableExpression ? FTableExpression->GetAliasList() : String();
}

String TQvlSqlQuery::GetInternalNameList() const {
  return FTableExpression ? FTableExpression->GetInternalNameList() : String();
}

String TQvlSqlQuery::GetSqlText() const {
  String text = FTableExpression ? FTableExpression->GetSqlText() : String();
  if (FSortSpecificationList.Count() > 0) {
    String order;
    FSortSpecificationList.GetSqlText(order);
    text += u" ORDER BY " + order;
  }
  return text;
}

bool TQvlSqlQuery::IsPrimitiveQuery() const {
  return FTableExpression && !FTableExpression->TableExpression() &&
         FTableExpression->TableTerm() && !FTableExpression->TableTerm()->TableTerm();
}

bool TQvlSqlQuery::UsesTable(StringView TableName) const {
  if (!FTableExpression || !FTableExpression->GetIsSelect()) return false;
  const auto* select =
      static_cast<const TQvlSqlSelectExpression*>(FTableExpression->TableTerm()->TablePrimitive());
  const TQvlSqlTableReferenceList& refs = select->TableReferenceList();
  for (int32_t i = 0; i < refs.Count(); ++i)
    if (refs.GetItem(i)->ContainsTableName(TableName)) return true;
  return false;
}

void TQvlSqlQuery::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FTableExpression) FTableExpression->TraverseDepthFirst(Visitor);
}

void TQvlSqlQuery::SetTableExpression(std::unique_ptr<TQvlSqlTableExpression> Value) {
  FTableExpression = std::move(Value);
}

}  // namespace engine
