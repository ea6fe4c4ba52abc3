// The query-structure nodes: ownership, traversal, name lists, the tests
// on their shape, and their SQL texts.
#include "engine/sql/tree/QvlSqlQuery.h"

#include <utility>

#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlSubQueryComparison.h"

namespace engine {

using enum TQvlJoinType;

namespace {

// The names of a quoted name list ("a","b").
std::vector<String> SplitNameList(const String& List) {
  // The names are quoted, so the list goes through the comma-text parser of the string list
  // instead of being cut at each comma here.
  TStringList names;
  names.SetCommaText(List);
  std::vector<String> result;
  for (size_t i = 0; i < names.Count(); ++i) result.push_back(names[i]);
  return result;
}

// Calls Replace (alias, internal name) for every position of two lists.
template <class F>
void ForEachAliasPair(const String& InternalNames, const String& Aliases, F Replace) {
  const std::vector<String> internal = SplitNameList(InternalNames);
  const std::vector<String> aliases = SplitNameList(Aliases);
  // Entries are paired by position and the walk stops at the shorter list. With internal names
  // "T1","T2" and the single alias "a", Replace runs once, for a and T1, and T2 is left alone.
  for (size_t i = 0; i < internal.size() && i < aliases.size(); ++i)
    Replace(aliases[i], internal[i]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sort items (ORDER BY columns and index columns)

std::unique_ptr<TQvlSqlSortSpecification> TQvlSqlSortSpecification::CreateCopy() const {
  return std::make_unique<TQvlSqlSortSpecification>(FColumnNameOrIdx, FAsc);
}

// Ascending is the default order and is not written: Price gives [Price], and the same item sorted
// downwards gives [Price] DESC.
String TQvlSqlSortSpecification::GetSqlText() const {
  String text = u"[" + FColumnNameOrIdx + u"]";
  if (!FAsc) text += u" DESC";
  return text;
}

// A leading minus marks descending order: Price gives ${Price} ascending and -${Price} descending.
String TQvlSqlSortSpecification::GetEasyText() const {
  return (FAsc ? String() : String(u"-")) + u"${" + FColumnNameOrIdx + u"}";
}

// Renames the item only when it starts with the alias followed directly by a dot. With alias o and
// internal name Orders, "o.Date" has its dot at index 1 and becomes "Orders.Date", while "ol.Date"
// has an l there and stays. A bare column name or a column number has no such prefix and is kept
// too.
void TQvlSqlSortSpecification::ReplaceAlias(StringView Alias, StringView InternalName) {
  const size_t n = Alias.size();
  // The length is tested first, so that reading the character at index n stays inside the string.
  // The remaining n characters are compared only once the dot has been found.
  if (FColumnNameOrIdx.size() <= n || FColumnNameOrIdx[n] != u'.' ||
      StringView(FColumnNameOrIdx).substr(0, n) != Alias)
    return;
  FColumnNameOrIdx.replace(0, n, InternalName);
}

void TQvlSqlSortSpecificationList::Add(std::unique_ptr<TQvlSqlSortSpecification> Item) {
  FSortSpecifications.push_back(std::move(Item));
}

// The list keeps ownership and the caller borrows the pointer. A negative index turns into a huge
// unsigned value in the cast, so at() throws for it just as it does for one past the end.
TQvlSqlSortSpecification* TQvlSqlSortSpecificationList::GetItem(int32_t Index) const {
  return FSortSpecifications.at(static_cast<size_t>(Index)).get();
}

// RemoveAt hands ownership back, and dropping that result here destroys the item.
void TQvlSqlSortSpecificationList::DeleteAt(int32_t Index) { (void)RemoveAt(Index); }

std::unique_ptr<TQvlSqlSortSpecification> TQvlSqlSortSpecificationList::RemoveAt(int32_t Index) {
  // The checked access has to come before the erase, whose iterator arithmetic does no range check
  // of its own. Moving the pointer out first leaves only an empty slot to erase, so the item
  // survives for the caller.
  auto item = std::move(FSortSpecifications.at(static_cast<size_t>(Index)));
  FSortSpecifications.erase(FSortSpecifications.begin() + Index);
  return item;
}

// Makes deep copies, so the two lists share no items afterwards. What the list held before is
// destroyed first.
void TQvlSqlSortSpecificationList::CopyFrom(const TQvlSqlSortSpecificationList& Source) {
  FSortSpecifications.clear();
  for (const auto& item : Source.FSortSpecifications) FSortSpecifications.push_back(item->CreateCopy());
}

// Appends to Text and writes a comma whenever Text already holds something, not just between its
// own items. A caller that wants the bare list must therefore pass an empty string, as the query's
// GetSqlText does.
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

// Copies the whole join tree below this node, with its ON conditions. The constructor sets the
// alias equal to the table name, so the real alias has to be assigned after construction.
std::unique_ptr<TQvlSqlTableReference> TQvlSqlTableReference::CreateCopy() const {
  auto copy = std::make_unique<TQvlSqlTableReference>(FTableName);
  copy->FIsJoinedTable = FIsJoinedTable;
  copy->FTableAlias = FTableAlias;
  copy->FInternalName = FInternalName;
  copy->FJoinType = FJoinType;
  if (FSqlTableReferenceLeft) copy->FSqlTableReferenceLeft = FSqlTableReferenceLeft->CreateCopy();
  if (FSqlTableReferenceRight) copy->FSqlTableReferenceRight = FSqlTableReferenceRight->CreateCopy();
  if (FSearchCondition) copy->FSearchCondition = FSearchCondition->CreateCopy();
  return copy;
}

void TQvlSqlTableReference::SetTableReferenceLeft(std::unique_ptr<TQvlSqlTableReference> Value) {
  FSqlTableReferenceLeft = std::move(Value);
}

void TQvlSqlTableReference::SetTableReferenceRight(std::unique_ptr<TQvlSqlTableReference> Value) {
  FSqlTableReferenceRight = std::move(Value);
}

void TQvlSqlTableReference::SetJoinCondition(std::unique_ptr<TQvlSearchCondition> Value) {
  FSearchCondition = std::move(Value);
}

// Hands the ON condition to the caller and leaves none behind. The other methods test for null and
// then treat the join as having no condition.
std::unique_ptr<TQvlSearchCondition> TQvlSqlTableReference::ExtractJoinCondition() {
  return std::move(FSearchCondition);
}

// Falls back to the table name as long as no internal name has been set, so callers can use the
// result without testing for that case. It refers to a member of this node and must not be kept
// beyond the node's life.
const String& TQvlSqlTableReference::GetInternalName() const {
  return FInternalName.empty() ? FTableName : FInternalName;
}

namespace {

// A join's list: the left list, ",", the right list.
template <class F>
String JoinSides(const TQvlSqlTableReference* Left, const TQvlSqlTableReference* Right, F List) {
  // Since List calls itself on each side, nested joins come out flat and from left to right: with
  // "a" on the left and a join of "b" and "c" on the right the result is "a","b","c".
  String text = Left ? List(*Left) : String();
  if (Right) text += u"," + List(*Right);
  return text;
}

}  // namespace

// A plain table contributes its internal name here, not the name it was written with, so the
// result is the same as that of GetInternalNameList.
String TQvlSqlTableReference::GetTableList() const {
  if (!FIsJoinedTable) return QuoteListName(GetInternalName());
  return JoinSides(FSqlTableReferenceLeft.get(), FSqlTableReferenceRight.get(),
                   [](const TQvlSqlTableReference& r) { return r.GetTableList(); });
}

// Walks the join in the same order as GetInternalNameList and gives one entry for each table.
// ForEachAliasPair matches the two lists by position, so a change to the order or number of
// entries in one must be made in the other.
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

// A join has no name to compare and asks both of its sides. A plain table answers to its written
// name, its internal name or its alias.
bool TQvlSqlTableReference::ContainsTableName(StringView TableName) const {
  if (FIsJoinedTable)
    return (FSqlTableReferenceLeft && FSqlTableReferenceLeft->ContainsTableName(TableName)) ||
           (FSqlTableReferenceRight && FSqlTableReferenceRight->ContainsTableName(TableName));
  return IsTableNameEqual(TableName, FTableName) || IsTableNameEqual(TableName, FInternalName) ||
         IsTableNameEqual(TableName, FTableAlias);
}

// Exchanging the sides must not change which table keeps its unmatched rows, so left and right
// outer joins turn into each other: a LEFT OUTER JOIN b becomes b RIGHT OUTER JOIN a. Inner, cross
// and full joins are symmetric and keep their type, and the ON condition stays as it is.
void TQvlSqlTableReference::Swap() {
  std::swap(FSqlTableReferenceLeft, FSqlTableReferenceRight);
  if (FJoinType == tjtLeftOuterJoin)
    FJoinType = tjtRightOuterJoin;
  else if (FJoinType == tjtRightOuterJoin)
    FJoinType = tjtLeftOuterJoin;
}

// The visitor is not called for the reference itself. The walk is there to reach the ON
// conditions, each after the conditions of the joins below it, and a plain table adds nothing.
void TQvlSqlTableReference::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  if (FSqlTableReferenceLeft) FSqlTableReferenceLeft->TraverseDepthFirst(Visitor);
  if (FSqlTableReferenceRight) FSqlTableReferenceRight->TraverseDepthFirst(Visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
}

// Changes the ON conditions of this join tree and nothing else. The alias and internal name of
// each reference stay, because the select's ReplaceAliases is still reading them while it calls
// this.
void TQvlSqlTableReference::ReplaceAlias(StringView Alias, StringView InternalName) {
  if (FSqlTableReferenceLeft) FSqlTableReferenceLeft->ReplaceAlias(Alias, InternalName);
  if (FSqlTableReferenceRight) FSqlTableReferenceRight->ReplaceAlias(Alias, InternalName);
  if (FSearchCondition) FSearchCondition->ReplaceAlias(Alias, InternalName);
}

// Only passes the call down through joins. ON conditions are left for phase 2, and a plain table
// has nothing to prepare here.
void TQvlSqlTableReference::PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options) {
  if (!FIsJoinedTable) return;
  if (FSqlTableReferenceLeft) FSqlTableReferenceLeft->PreparePhase1(Context, Options);
  if (FSqlTableReferenceRight) FSqlTableReferenceRight->PreparePhase1(Context, Options);
}

// Works from the bottom up: the joins on both sides are prepared before this node's own ON
// condition. A join without a condition stops after its sides.
void TQvlSqlTableReference::PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options) {
  if (!FIsJoinedTable) return;
  if (FSqlTableReferenceLeft) FSqlTableReferenceLeft->PreparePhase2(Context, Options);
  if (FSqlTableReferenceRight) FSqlTableReferenceRight->PreparePhase2(Context, Options);
  if (!FSearchCondition) return;
  // Execution binds sub-query comparisons and CONTAINS only in WHERE and HAVING.
  QvlRefuseUnboundPredicates(*FSearchCondition);
  // The callback for outer references is null here, whereas the select hands its own callback to
  // WHERE and HAVING.
  FSearchCondition->Prepare(Context, Options, nullptr);
}

// Numbers the plain tables from left to right, starting at 0; joins take no number. Counter is
// shared by the whole search and goes up by one at each table that is tried. For FROM a JOIN b, c
// the numbers are a 0, b 1 and c 2, so a search for 2 passes a and b and returns c.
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

// A reference without a join type gives an empty text, not an error.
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

// Writes a plain table as its name and a join as left side, join words, right side and then the ON
// condition in parentheses. Nested joins are written by the same method, without parentheses
// around them.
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
    // A join without a condition, such as a cross join, gets no ON part.
    if (FSearchCondition) text += u"ON (" + FSearchCondition->SqlText() + u")";
  }
  // The constructor makes the alias equal to the table name, so a difference means that an alias
  // was given. Orders with alias o is written as "Orders o", and without an alias as just
  // "Orders".
  if (FTableAlias != FTableName) text += u" " + FTableAlias;
  return text;
}

namespace {

char16_t JoinLetter(TQvlJoinType JoinType) {
  switch (JoinType) {
    case tjtCrossJoin: return u'C';
    case tjtInnerJoin: return u'I';
    case tjtLeftOuterJoin: return u'L';
    case tjtRightOuterJoin: return u'R';
    case tjtFullOuterJoin: return u'F';
    case tjtNone: break;
  }
  return u'X';
}

// The single comparison of an ON condition; none when the condition has
// more than one factor or a nested condition.
const TQvlBooleanFactor* SingleComparison(const TQvlSearchCondition* Condition) {
  // The tests go from the outside in: no further condition chained to this one, no further term
  // chained to the first, then a factor that is not itself a nested condition and has both
  // operands. So a.x = b.x is returned, but a.x = b.x AND a.y = b.y is not.
  if (!Condition || Condition->SearchCondition()) return nullptr;
  const TQvlBooleanTerm* term = Condition->BooleanTerm();
  if (!term || term->BooleanTerm()) return nullptr;
  const TQvlBooleanFactor* factor = term->BooleanFactor();
  if (!factor || factor->SearchCondition() || !factor->ExpressionLeft() ||
      !factor->ExpressionRight())
    return nullptr;
  return factor;
}

// InvolvedTables gives a quoted name list, which is split here to count its names. A side without
// a table, such as a constant, fails the test, and so does one that names two tables.
bool InvolvesOneTable(const TQvlExpression& Side) {
  const String tables = Side.InvolvedTables();
  return !tables.empty() && SplitNameList(tables).size() == 1;
}

// Builds one end of a link: the join letter, the table, and the expression in brackets. For letter
// L and table Orders a single factor x gives LOrders[x]; a compound expression gets parentheses as
// well, as in LOrders[(x)], with x standing for its text.
String LinkSideText(char16_t Letter, const String& Table, const TQvlExpression& Side) {
  const bool compound = Side.SingleFactor() == nullptr;
  return Letter + Table + (compound ? u"[(" : u"[") + Side.QplText() + (compound ? u")]" : u"]");
}

}  // namespace

// Writes a join as the text of its left side, a comma, and a link of the form left table, equals,
// right table. An inner join of Orders and Items on x and y gives Orders,IOrders[x]=IItems[y].
// Only a join on one plain equality between two single-table expressions has such a form; for
// others an exception is thrown. The left side calls this method again, so a chain of joins
// becomes a chain of links.
String TQvlSqlTableReference::GetEasyText() const {
  if (!FIsJoinedTable) return GetInternalName();
  const TQvlBooleanFactor* comparison = SingleComparison(FSearchCondition.get());
  // This covers a missing condition as well as one with several parts. With none there is no text
  // to quote, so the message gets an empty string.
  if (!comparison)
    throw ESqlCommand(kMsgTokenExpected, {u"=", FSearchCondition ? FSearchCondition->SqlText() : String()});
  // A negated equality is refused together with the other operators, since the link has no place
  // for a NOT.
  if (comparison->ComparisonOperator() != TQvlComparisonOperator::tcoEqual || comparison->IsNot())
    throw ESqlCommand(kMsgTokenExpected, {u"=", String(QvlOperatorSqlText(comparison->ComparisonOperator()))});
  const TQvlSqlTableReference* left = FSqlTableReferenceLeft.get();
  const TQvlSqlTableReference* right = FSqlTableReferenceRight.get();
  // When the left side is itself a join, the link starts from the table that join added last. For
  // a JOIN b JOIN c, read from the left, the outer join links b to c, and the link from a to b
  // comes from the text of the left side.
  const String leftTable = !left ? String()
                           : left->IsJoinedTable() && left->SqlTableReferenceRight()
                               ? left->SqlTableReferenceRight()->GetInternalName()
                               : left->GetInternalName();
  const String rightTable = right ? right->GetInternalName() : String();
  const TQvlExpression* first = comparison->ExpressionLeft();
  const TQvlExpression* second = comparison->ExpressionRight();
  // Both sides are checked before they are put in order, because the order is decided by the table
  // a side mentions.
  if (!InvolvesOneTable(*first) || !InvolvesOneTable(*second)) throw ESqlCommand(kMsgEquateJoinSides, {});
  // The condition may be written either way round, but the link puts the left table first. With b
  // as the left table, ON c.id = b.id has no "b." in its first side, so the two sides are
  // exchanged.
  if (first->QplText().find(leftTable + u".") == String::npos) std::swap(first, second);
  const char16_t letter = JoinLetter(FJoinType);
  String text = left ? left->GetEasyText() : String();
  text += u",";
  text += LinkSideText(letter, leftTable, *first);
  text += QvlOperatorSqlText(comparison->ComparisonOperator());
  text += LinkSideText(letter, rightTable, *second);
  return text;
}

TQvlSqlTableReferenceList::TQvlSqlTableReferenceList() = default;
TQvlSqlTableReferenceList::~TQvlSqlTableReferenceList() = default;

void TQvlSqlTableReferenceList::Add(std::unique_ptr<TQvlSqlTableReference> Item) {
  FTableReferences.push_back(std::move(Item));
}

void TQvlSqlTableReferenceList::Clear() { FTableReferences.clear(); }

// The references are copied with their whole join trees, so later changes to the copy do not reach
// Source.
void TQvlSqlTableReferenceList::CopyFrom(const TQvlSqlTableReferenceList& Source) {
  FTableReferences.clear();
  for (const auto& reference : Source.FTableReferences) FTableReferences.push_back(reference->CreateCopy());
}

TQvlSqlTableReference* TQvlSqlTableReferenceList::GetItem(int32_t Index) const {
  return FTableReferences.at(static_cast<size_t>(Index)).get();
}

String TQvlSqlTableReferenceList::GetTableList() const {
  String text;
  for (const auto& r : FTableReferences) text = JoinNameLists(text, r->GetTableList());
  return text;
}

// Entries come in the same order as those of GetInternalNameList, which matching aliases to
// internal names by position depends on.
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
  // One counter runs through the whole list, so the numbering carries on from one FROM entry to
  // the next and does not start again at 0.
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

// A derived table is copied with its full inner expression, so optimizing or preparing the copy
// leaves the inner tree of this node unchanged.
std::unique_ptr<TQvlSqlTablePrimitive> TQvlSqlTableSimplePrimitive::CreateCopy() const {
  auto copy = std::make_unique<TQvlSqlTableSimplePrimitive>(FTableName);
  copy->FInternalName = FInternalName;
  copy->FAliasName = FAliasName;
  if (FTableExpression) copy->FTableExpression = FTableExpression->CreateCopy();
  return copy;
}

// A derived table has no name of its own and adds nothing to this list. GetAliasList and
// GetInternalNameList make no such exception and produce an entry for it.
String TQvlSqlTableSimplePrimitive::GetTableList() const {
  return FTableName.empty() ? String() : QuoteListName(FTableName);
}

String TQvlSqlTableSimplePrimitive::GetAliasList() const {
  return QuoteListName(GetAliasName());
}

const String& TQvlSqlTableSimplePrimitive::GetInternalName() const {
  return FInternalName.empty() ? FTableName : FInternalName;
}

String TQvlSqlTableSimplePrimitive::GetInternalNameList() const {
  return QuoteListName(GetInternalName());
}

// A primitive is either a derived table, written in parentheses, or a named table, written as
// TABLE with its name. If both are set, the name wins.
String TQvlSqlTableSimplePrimitive::GetSqlText() const {
  if (FTableExpression && FTableName.empty())
    return u"(" + FTableExpression->GetSqlText() + u") ";
  return u"TABLE " + FTableName;
}

void TQvlSqlTableSimplePrimitive::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FTableExpression) FTableExpression->TraverseDepthFirst(Visitor);
}

void TQvlSqlTableSimplePrimitive::Optimize() {
  if (FTableExpression) FTableExpression->Optimize();
}

// Moves the inner expression out. The expression's Optimize uses this to take over the contents of
// a pair of parentheses.
std::unique_ptr<TQvlSqlTableExpression> TQvlSqlTableSimplePrimitive::ExtractTableExpression() {
  return std::move(FTableExpression);
}

void TQvlSqlTableSimplePrimitive::SetTableExpression(
    std::unique_ptr<TQvlSqlTableExpression> Value) {
  FTableExpression = std::move(Value);
}

// Turns a derived table into a named one. With the name set and the expression handed to the
// caller, GetSqlText changes from the parenthesised form to TABLE with the new name.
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

std::unique_ptr<TQvlSqlSelectElement> TQvlSqlSelectElement::CreateCopy() const {
  return std::make_unique<TQvlSqlSelectElement>(FTableName, FScalarExpression ? FScalarExpression->CreateCopy() : nullptr);
}

// An element takes one of three forms, tested in this order: an expression, all columns of one
// table (T.*), or a bare asterisk when neither an expression nor a table is set.
String TQvlSqlSelectElement::GetSqlText() const {
  if (FScalarExpression) return FScalarExpression->SqlText();
  if (!FTableName.empty()) return FTableName + u".*";
  return u"*";
}

void TQvlSqlSelectElement::ReplaceAlias(StringView Alias, StringView InternalName) {
  if (FScalarExpression) FScalarExpression->ReplaceAlias(Alias, InternalName);
  // For an element such as o.* the member holds only the table part, without a column, so the
  // whole string is compared. A sort item, by contrast, has to look for the alias before a dot.
  if (!FTableName.empty() && FTableName == Alias) FTableName = String(InternalName);
}

TQvlSqlSelectExpression::TQvlSqlSelectExpression(TQvlCatalog* Catalog) : FCatalog(Catalog) {}

TQvlSqlSelectExpression::~TQvlSqlSelectExpression() = default;

// Clones the select clause by clause. The elements and the labels must both be copied, because a
// label belongs to the element with the same index. The catalog pointer is passed on as it is, so
// both selects use the same catalog.
std::unique_ptr<TQvlSqlTablePrimitive> TQvlSqlSelectExpression::CreateCopy() const {
  auto copy = std::make_unique<TQvlSqlSelectExpression>(FCatalog);
  copy->FInternalName = FInternalName;
  for (const auto& element : FSelectElements) copy->FSelectElements.push_back(element->CreateCopy());
  copy->FLabelList = FLabelList;
  copy->FTableReferences.CopyFrom(FTableReferences);
  if (FSearchCondition) copy->FSearchCondition = FSearchCondition->CreateCopy();
  for (const auto& expression : FGroupByExpressions) copy->FGroupByExpressions.push_back(expression->CreateCopy());
  if (FHavingCondition) copy->FHavingCondition = FHavingCondition->CreateCopy();
  copy->FDistinct = FDistinct;
  copy->FTopCount = FTopCount;
  return copy;
}

// The select itself is visited first, then its column expressions, the FROM entries, WHERE and
// HAVING. Asterisk elements carry no expression and are passed over.
void TQvlSqlSelectExpression::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  for (const auto& e : FSelectElements)
    if (e->ScalarExpression()) e->ScalarExpression()->TraverseDepthFirst(Visitor);
  FTableReferences.TraverseDepthFirst(Visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
  if (FHavingCondition) FHavingCondition->TraverseDepthFirst(Visitor);
}

void TQvlSqlSelectExpression::AddSelectElement(std::unique_ptr<TQvlSqlSelectElement> Element) {
  AddSelectElement(std::move(Element), String());
}

void TQvlSqlSelectExpression::AddSelectElement(std::unique_ptr<TQvlSqlSelectElement> Element,
                                               String Label) {
  // Most select lists are short: room for a few at once.
  constexpr size_t kFirstRoom = 4;
  if (FSelectElements.empty()) {
    FSelectElements.reserve(kFirstRoom);
    FLabelList.FItems.reserve(kFirstRoom);
  }
  // Elements and labels are two lists joined by index, so each element needs a label entry even
  // when it has no label. The empty string stands for none and is left out by GetSqlText.
  FSelectElements.push_back(std::move(Element));
  FLabelList.FItems.push_back(std::move(Label));
}

// The element is found by its address and not by its text, so two equal columns can carry
// different labels. An element that is not in this select changes nothing.
void TQvlSqlSelectExpression::AddLabelForSelectElement(StringView Label,
                                                       const TQvlSqlSelectElement* Element) {
  for (size_t i = 0; i < FSelectElements.size(); ++i)
    if (FSelectElements[i].get() == Element) {
      FLabelList.FItems[i] = String(Label);
      return;
    }
}

std::unique_ptr<TQvlSqlSelectElement> TQvlSqlSelectExpression::RemoveSelectElement(
    int32_t Index) {
  // The checked access guards both erases below, which must use the same index: removing from one
  // list alone would shift the later labels onto the wrong columns. The label is dropped and the
  // element goes to the caller.
  auto element = std::move(FSelectElements.at(static_cast<size_t>(Index)));
  FSelectElements.erase(FSelectElements.begin() + Index);
  FLabelList.FItems.erase(FLabelList.FItems.begin() + Index);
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

// When the condition answers true it is dropped as a whole, and the select then counts as having
// no WHERE. The HAVING condition is not searched.
void TQvlSqlSelectExpression::DeleteFactor(const TQvlBooleanFactor* Factor) {
  if (FSearchCondition && FSearchCondition->DeleteFactor(Factor)) FSearchCondition.reset();
}

namespace {

// Flattens a join tree into the internal names of its tables, from left to right. The column
// lookup below takes such a flat list.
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

// A GROUP BY is enough by itself. Without one, a single aggregated column expression makes the
// whole select aggregated, while asterisk elements have no expression to ask.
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

// Puts one table in place of the whole FROM clause and drops WHERE. The columns, GROUP BY and
// HAVING stay as they are, so the names they use have to exist in the new table.
void TQvlSqlSelectExpression::ReplaceUngroupedTable(String TableName) {
  FTableReferences.Clear();
  FSearchCondition.reset();
  FTableReferences.Add(std::make_unique<TQvlSqlTableReference>(std::move(TableName)));
}

void TQvlSqlSelectExpression::Optimize() {
  if (FSearchCondition) FSearchCondition->Optimize();
  if (FHavingCondition) FHavingCondition->Optimize();
}

// Column expressions are prepared here, while WHERE, HAVING and the ON conditions wait for phase
// 2. The callback for outer references is not used in this phase, and the expressions are given a
// null one.
void TQvlSqlSelectExpression::PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                                            const TQvlOuterReferenceCallback& /*OnOuterReference*/) {
  for (const auto& element : FSelectElements) {
    TQvlExpression* expression = element->ScalarExpression();
    if (!expression) continue;
    // Stops a sub-query comparison or CONTAINS inside a column expression before it is prepared,
    // for the same reason as in an ON condition.
    QvlRefuseUnboundPredicates(*expression);
    expression->Prepare(Context, Options, nullptr);
    // A result column must have a type, and it is checked once the expression has been prepared.
    // The message quotes the SQL text so that the user can tell which column is meant.
    if (!expression->DataType()) throw ESqlCommand(kMsgUnknownColumnType, {expression->SqlText()});
  }
  for (int32_t i = 0; i < FTableReferences.Count(); ++i)
    FTableReferences.GetItem(i)->PreparePhase1(Context, Options);
}

// The ON conditions come first, then WHERE, then HAVING. Only the last two receive the caller's
// callback for outer references.
void TQvlSqlSelectExpression::PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                                            const TQvlOuterReferenceCallback& OnOuterReference) {
  for (int32_t i = 0; i < FTableReferences.Count(); ++i)
    FTableReferences.GetItem(i)->PreparePhase2(Context, Options);
  if (FSearchCondition) FSearchCondition->Prepare(Context, Options, OnOuterReference);
  if (FHavingCondition) FHavingCondition->Prepare(Context, Options, OnOuterReference);
}

namespace {
// Calls Replace (alias, internal name) for each table of Reference, a join's
// from left to right, reading the names in place.
template <class F>
void ForEachTableAlias(const TQvlSqlTableReference& Reference, F& Replace) {
  if (!Reference.IsJoinedTable()) {
    Replace(Reference.TableAlias(), Reference.GetInternalName());
    return;
  }
  if (const auto* left = Reference.SqlTableReferenceLeft()) ForEachTableAlias(*left, Replace);
  if (const auto* right = Reference.SqlTableReferenceRight()) ForEachTableAlias(*right, Replace);
}
}  // namespace

void TQvlSqlSelectExpression::ReplaceAliases() {
  // Renaming touches conditions and expressions only, never a reference's
  // alias or internal name, so the names can be read while it goes on.
  auto replace = [this](const String& Alias, const String& Internal) { ReplaceAlias(Alias, Internal); };
  // The alias of each table is applied to the whole select, so an alias from the second FROM entry
  // also reaches the ON conditions of the first.
  for (int32_t i = 0; i < FTableReferences.Count(); ++i) ForEachTableAlias(*FTableReferences.GetItem(i), replace);
}

void TQvlSqlSelectExpression::ReplaceAlias(StringView Alias, StringView InternalName) {
  // This is the usual case for a table without an alias: its alias equals its name, and the
  // internal name falls back to the same name. Returning here saves a walk through every clause.
  if (Alias == InternalName) return;
  for (int32_t i = 0; i < FTableReferences.Count(); ++i)
    FTableReferences.GetItem(i)->ReplaceAlias(Alias, InternalName);
  for (const auto& element : FSelectElements) element->ReplaceAlias(Alias, InternalName);
  if (FSearchCondition) FSearchCondition->ReplaceAlias(Alias, InternalName);
  for (const auto& expression : FGroupByExpressions) expression->ReplaceAlias(Alias, InternalName);
  if (FHavingCondition) FHavingCondition->ReplaceAlias(Alias, InternalName);
}

// Turns SELECT * FROM T into the table form of T and returns null for anything more. A DISTINCT, a
// top count, a second column or table, a filter, a grouping or a join would each change the
// result, so a clause added to the select needs its own test here.
std::unique_ptr<TQvlSqlTableSimplePrimitive> TQvlSqlSelectExpression::CreateTableForm() const {
  if (FDistinct || FTopCount != 0 || FSelectElements.size() != 1 ||
      !FSelectElements[0]->GetIsUnqualifiedAsterisk() || FTableReferences.Count() != 1 ||
      FSearchCondition || !FGroupByExpressions.empty() || FHavingCondition)
    return nullptr;
  const TQvlSqlTableReference* reference = FTableReferences.GetItem(0);
  if (reference->IsJoinedTable()) return nullptr;
  // The internal name becomes the table name of the new primitive, and the alias is carried over
  // so that the alias list still shows it. Both are set from the reference, so the primitive does
  // not depend on this select staying alive.
  auto primitive = std::make_unique<TQvlSqlTableSimplePrimitive>(reference->GetInternalName());
  primitive->SetAliasName(reference->TableAlias());
  return primitive;
}

// Clauses are written in the order SQL requires, and absent ones leave no text. A label follows
// its column after a space and without AS, as in SELECT a x, b FROM T.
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

// Follows the chain of terms, so all operands of an INTERSECT are copied. The list of
// corresponding fields stays null when this term has none, because a missing list and an empty one
// are different states.
std::unique_ptr<TQvlSqlTableTerm> TQvlSqlTableTerm::CreateCopy() const {
  auto copy = std::make_unique<TQvlSqlTableTerm>(FTablePrimitive ? FTablePrimitive->CreateCopy() : nullptr);
  if (FTableTerm) copy->FTableTerm = FTableTerm->CreateCopy();
  copy->FAll = FAll;
  if (FCorrespondingFields) copy->FCorrespondingFields = std::make_unique<TStringList>(*FCorrespondingFields);
  return copy;
}

void TQvlSqlTableTerm::SetTableTerm(std::unique_ptr<TQvlSqlTableTerm> Value) {
  FTableTerm = std::move(Value);
}

// Installs the new primitive and returns the old one in a single step, so the caller can keep the
// old one, put it inside the new tree or let it go.
std::unique_ptr<TQvlSqlTablePrimitive> TQvlSqlTableTerm::ReplaceTablePrimitive(
    std::unique_ptr<TQvlSqlTablePrimitive> Value) {
  return std::exchange(FTablePrimitive, std::move(Value));
}

std::unique_ptr<TQvlSqlTableTerm> TQvlSqlTableTerm::ReplaceTableTerm(
    std::unique_ptr<TQvlSqlTableTerm> Value) {
  return std::exchange(FTableTerm, std::move(Value));
}

// Creates an empty list, which differs from having none. A second call replaces the list and loses
// the names collected so far.
void TQvlSqlTableTerm::AddCorrespondingFields() {
  FCorrespondingFields = std::make_unique<TStringList>();
}

// Each term holds one operand and, when there are more, a link to the next term. The names of the
// later operands are therefore added by calling the same method on the linked term.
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

// A second operand makes the term non-trivial whatever its primitive is. With a single operand the
// primitive decides, and a term without a primitive is not trivial.
bool TQvlSqlTableTerm::GetIsTrivial() const {
  return !FTableTerm && FTablePrimitive && FTablePrimitive->GetIsTrivial();
}

// Writes the chain of terms with INTERSECT between them, for example TABLE a INTERSECT TABLE b.
String TQvlSqlTableTerm::GetSqlText() const {
  String text = FTablePrimitive ? FTablePrimitive->GetSqlText() : String();
  if (FTableTerm) text += u" INTERSECT " + FTableTerm->GetSqlText();
  return text;
}

void TQvlSqlTableTerm::Optimize() {
  // A select that only reads a whole table is exchanged for the table form before the primitive is
  // optimized, so the call below already works on the replacement. The assignment destroys the old
  // select, and select must not be used after it.
  if (const auto* select = dynamic_cast<const TQvlSqlSelectExpression*>(FTablePrimitive.get()))
    if (auto table = select->CreateTableForm()) FTablePrimitive = std::move(table);
  if (FTablePrimitive) FTablePrimitive->Optimize();
  if (FTableTerm) FTableTerm->Optimize();
}

void TQvlSqlTableTerm::ReplaceAliases() {
  if (FTablePrimitive) FTablePrimitive->ReplaceAliases();
  if (FTableTerm) FTableTerm->ReplaceAliases();
}

void TQvlSqlTableTerm::PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                                     const TQvlOuterReferenceCallback& OnOuterReference) {
  if (FTablePrimitive) FTablePrimitive->PreparePhase1(Context, Options, OnOuterReference);
  if (FTableTerm) FTableTerm->PreparePhase1(Context, Options, OnOuterReference);
}

void TQvlSqlTableTerm::PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                                     const TQvlOuterReferenceCallback& OnOuterReference) {
  if (FTablePrimitive) FTablePrimitive->PreparePhase2(Context, Options, OnOuterReference);
  if (FTableTerm) FTableTerm->PreparePhase2(Context, Options, OnOuterReference);
}

// A parent is visited before its children, and the first operand before those linked behind it.
void TQvlSqlTableTerm::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FTablePrimitive) FTablePrimitive->TraverseDepthFirst(Visitor);
  if (FTableTerm) FTableTerm->TraverseDepthFirst(Visitor);
}

TQvlSqlTableExpression::TQvlSqlTableExpression(std::unique_ptr<TQvlSqlTableTerm> TableTerm)
    : FTableTerm(std::move(TableTerm)) {}

TQvlSqlTableExpression::~TQvlSqlTableExpression() = default;

// Copies the operands on both sides of the set operation together with its settings. The
// corresponding fields are copied into a list of their own and not shared.
std::unique_ptr<TQvlSqlTableExpression> TQvlSqlTableExpression::CreateCopy() const {
  auto copy = std::make_unique<TQvlSqlTableExpression>(FTableTerm ? FTableTerm->CreateCopy() : nullptr);
  if (FTableExpression) copy->FTableExpression = FTableExpression->CreateCopy();
  copy->FIsUnion = FIsUnion;
  copy->FAll = FAll;
  if (FCorrespondingFields) copy->FCorrespondingFields = std::make_unique<TStringList>(*FCorrespondingFields);
  return copy;
}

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

// A union or except makes the expression non-trivial at once; otherwise the question goes to its
// one term.
bool TQvlSqlTableExpression::GetIsTrivial() const {
  return !FTableExpression && FTableTerm && FTableTerm->GetIsTrivial();
}

// True only for a single select, with no UNION or EXCEPT here and no INTERSECT in the term.
// UsesTable relies on this test for its unchecked cast, so loosening it would make that cast
// invalid.
bool TQvlSqlTableExpression::GetIsSelect() const {
  return !FTableExpression && FTableTerm && !FTableTerm->TableTerm() &&
         dynamic_cast<const TQvlSqlSelectExpression*>(FTableTerm->TablePrimitive()) != nullptr;
}

// FIsUnion has a meaning only when a second operand is linked; it chooses between UNION and
// EXCEPT.
String TQvlSqlTableExpression::GetSqlText() const {
  String text = FTableTerm ? FTableTerm->GetSqlText() : String();
  if (FTableExpression)
    text += (FIsUnion ? u" UNION " : u" EXCEPT ") + FTableExpression->GetSqlText();
  return text;
}

void TQvlSqlTableExpression::Optimize() {
  // A parenthesised table expression standing alone is taken over with its
  // set-operation settings; nested parentheses go one level per pass.
  for (;;) {
    // Parentheses can be removed only when nothing is combined with them at this level. It also
    // means that this node has no second operand to lose when its members are overwritten below.
    if (FTableExpression || !FTableTerm || FTableTerm->TableTerm()) break;
    auto* primitive = SimplePrimitiveOf(FTableTerm->TablePrimitive());
    // A primitive with a name is a table and not a pair of parentheses, so the unwrapping ends
    // there.
    if (!primitive || !primitive->TableName().empty() || !primitive->TableExpression()) break;
    // The inner expression is moved out to a local owner first, because the primitive that holds
    // it belongs to the term replaced at the end of this pass.
    std::unique_ptr<TQvlSqlTableExpression> inner = primitive->ExtractTableExpression();
    FIsUnion = inner->FIsUnion;
    FAll = inner->FAll;
    FCorrespondingFields = std::move(inner->FCorrespondingFields);
    FTableExpression = std::move(inner->FTableExpression);
    // This destroys the old term and with it the primitive, which is why it comes last. For
    // ((SELECT ...)) two passes are needed; if the inner expression was a union, its second
    // operand now sits in this node and the next pass stops at the first test.
    FTableTerm = std::move(inner->FTableTerm);
  }
  // The operands are optimized after the unwrapping, so that they are the ones this node finally
  // keeps.
  if (FTableTerm) FTableTerm->Optimize();
  if (FTableExpression) FTableExpression->Optimize();
}

void TQvlSqlTableExpression::ReplaceAliases() {
  if (FTableTerm) FTableTerm->ReplaceAliases();
  if (FTableExpression) FTableExpression->ReplaceAliases();
}

void TQvlSqlTableExpression::PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                                           const TQvlOuterReferenceCallback& OnOuterReference) {
  if (FTableTerm) FTableTerm->PreparePhase1(Context, Options, OnOuterReference);
  if (FTableExpression) FTableExpression->PreparePhase1(Context, Options, OnOuterReference);
}

void TQvlSqlTableExpression::PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                                           const TQvlOuterReferenceCallback& OnOuterReference) {
  if (FTableTerm) FTableTerm->PreparePhase2(Context, Options, OnOuterReference);
  if (FTableExpression) FTableExpression->PreparePhase2(Context, Options, OnOuterReference);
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

// The copy gets its own table expression and sort items but no parent command.
std::unique_ptr<TQvlSqlQuery> TQvlSqlQuery::CopyQuery() const {
  auto copy = std::make_unique<TQvlSqlQuery>(FCatalog, nullptr, FTableExpression ? FTableExpression->CreateCopy() : nullptr);
  copy->CopyCommandFrom(*this);
  copy->FSortSpecificationList.CopyFrom(FSortSpecificationList);
  return copy;
}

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
    // The sort list is built in a string of its own because the list writes a comma in front of
    // its first item when the text it receives is not empty. Passing text directly would give
    // "ORDER BY , [a]".
    String order;
    FSortSpecificationList.GetSqlText(order);
    text += u" ORDER BY " + order;
  }
  return text;
}

// True for a query without UNION, EXCEPT or INTERSECT. Its one operand may be a plain table or a
// derived table as well as a select, which is where this differs from GetIsSelect.
bool TQvlSqlQuery::IsPrimitiveQuery() const {
  return FTableExpression && !FTableExpression->TableExpression() &&
         FTableExpression->TableTerm() && !FTableExpression->TableTerm()->TableTerm();
}

// Looks only at the FROM clause of a single select, joins included. A query built with a set
// operation gives false even if one of its operands reads the table, and tables used within
// conditions are not looked at.
bool TQvlSqlQuery::UsesTable(StringView TableName) const {
  if (!FTableExpression || !FTableExpression->GetIsSelect()) return false;
  // GetIsSelect has already confirmed by a dynamic cast that this primitive is a select and that
  // the pointers leading to it are set, so no further check is made here.
  const auto* select =
      static_cast<const TQvlSqlSelectExpression*>(FTableExpression->TableTerm()->TablePrimitive());
  const TQvlSqlTableReferenceList& refs = select->TableReferenceList();
  for (int32_t i = 0; i < refs.Count(); ++i)
    if (refs.GetItem(i)->ContainsTableName(TableName)) return true;
  return false;
}

// The visitor's return value is not used here, so the walk goes on into the table expression
// whatever the visitor answers for the query itself.
void TQvlSqlQuery::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FTableExpression) FTableExpression->TraverseDepthFirst(Visitor);
}

void TQvlSqlQuery::Optimize() {
  TQvlSqlCommand::Optimize();
  if (FTableExpression) FTableExpression->Optimize();
}

// Renames inside the table expression first and then in the ORDER BY items, which belong to the
// query and are not reached by that call. With alias o for Orders, an item "o.Date" becomes
// "Orders.Date", while an item such as 2 or Date has no dot and stays.
void TQvlSqlQuery::ReplaceAliases() {
  if (!FTableExpression) return;
  FTableExpression->ReplaceAliases();
  // The name lists are built only for sort items to rename: only an item
  // "alias.column" can be.
  bool qualified = false;
  // The loop ends at the first item with a dot, since one is enough to need the lists.
  for (int32_t i = 0; i < FSortSpecificationList.Count() && !qualified; ++i)
    qualified = FSortSpecificationList.GetItem(i)->ColumnNameOrIdx().find(u'.') != String::npos;
  if (!qualified) return;
  // Both lists come from the same table expression and hold its tables in the same order, which
  // lets them be matched by position.
  const String internal = FTableExpression->GetInternalNameList();
  const String aliases = FTableExpression->GetAliasList();
  for (int32_t i = 0; i < FSortSpecificationList.Count(); ++i) {
    TQvlSqlSortSpecification* item = FSortSpecificationList.GetItem(i);
    ForEachAliasPair(internal, aliases, [item](const String& Alias, const String& Internal) {
      item->ReplaceAlias(Alias, Internal);
    });
  }
}

void TQvlSqlQuery::PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                                 const TQvlOuterReferenceCallback& OnOuterReference) {
  TQvlSqlCommand::PreparePhase1(Context, Options, OnOuterReference);
  // Aliases must be gone before the expressions are prepared, so that preparation sees internal
  // names. It belongs in phase 1 because the select prepares its column expressions in that phase.
  ReplaceAliases();
  if (FTableExpression) FTableExpression->PreparePhase1(Context, Options, OnOuterReference);
}

void TQvlSqlQuery::PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                                 const TQvlOuterReferenceCallback& OnOuterReference) {
  FContext = Context;
  if (FTableExpression) FTableExpression->PreparePhase2(Context, Options, OnOuterReference);
  // Whatever was computed before this preparation no longer counts. The flag stays set until
  // Recalc finishes or RecalcFirstRow succeeds.
  FMustRecalc = true;
  TQvlSqlCommand::PreparePhase2(Context, Options, OnOuterReference);
}

bool TQvlSqlQuery::CheckForOuterReference(TQvlSqlQuery* Source, const String& ColumnName,
                                          std::unique_ptr<TQvlSqlVariable>& Variable) {
  return FindOuterReference(Source, ColumnName, Variable);
}

// Walks the tree anew at each call and keeps no result, so the answer follows later changes to the
// tree.
bool TQvlSqlQuery::IsCorrelated() {
  TQvlCheckCorrelatedVisitor visitor;
  TraverseDepthFirst(visitor);
  return visitor.IsCorrelated();
}

// Counts the full-text predicates that the traversal reaches, wherever they stand, with a visitor
// local to this method. Nodes that are not boolean factors give a null pointer and are passed
// over, and the visitor answers true throughout so that the walk is not cut short.
int32_t TQvlSqlQuery::FullTextSearchConditionCount() {
  class TCounter : public TQvlSyntaxNodeVisitor {
   public:
    bool PerformOperation(TQvlSyntaxNode& Node) override {
      if (const TQvlBooleanFactor* factor = Node.AsBooleanFactor(); factor && factor->IsFullText())
        ++Count;
      return true;
    }
    int32_t Count = 0;
  } counter;
  TraverseDepthFirst(counter);
  return counter.Count;
}

// The flag is cleared after the handler returns, so an exception in the handler leaves the query
// marked for recalculation. Without a handler the query simply counts as up to date.
void TQvlSqlQuery::Recalc() {
  if (FOnRecalc) FOnRecalc();
  FMustRecalc = false;
}

// Returns false when there is no handler or when the handler declines. The flag then stays set, so
// a full Recalc is still due.
bool TQvlSqlQuery::RecalcFirstRow() {
  if (!FOnRecalcFirstRow || !FOnRecalcFirstRow()) return false;
  FMustRecalc = false;
  return true;
}

// A sub-query comparison is answered with false before the factor test, so it does not set the
// flag itself. The flag is not cleared here once set, which is why IsCorrelated uses a new visitor
// for each check.
bool TQvlCheckCorrelatedVisitor::PerformOperation(TQvlSyntaxNode& Node) {
  if (NodeAs<TQvlSqlSubQueryComparison>(Node)) return false;
  if (const TQvlFactor* factor = Node.AsFactor(); factor && factor->IsOuterReference()) FIsCorrelated = true;
  return true;
}

// The renaming is left to each search condition the walk meets; other nodes pass unchanged, and
// the walk always continues.
bool TQvlReplaceOuterAliasVisitor::PerformOperation(TQvlSyntaxNode& Node) {
  if (TQvlSearchCondition* condition = Node.AsSearchCondition())
    condition->ReplaceAlias(FAliasName, FInternalName);
  return true;
}

// The previous expression is destroyed, so pointers into its tree become invalid. Null is allowed:
// the name lists are then empty, and preparing and traversing skip the expression.
void TQvlSqlQuery::SetTableExpression(std::unique_ptr<TQvlSqlTableExpression> Value) {
  FTableExpression = std::move(Value);
}

}  // namespace engine
