// The statement grammar of the SQL parser: statement dispatch, queries with
// their set operations, select lists, FROM lists and joins, and the writing
// and data-definition statements. Each production builds its node under a
// unique_ptr, so a failure anywhere frees what was built.
#include <utility>

#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/scan/SqlParserChain.h"
#include "engine/sql/tree/QvlSqlDataCommands.h"
#include "engine/sql/tree/QvlSqlDefinitionCommands.h"
#include "engine/sql/tree/QvlSqlQuery.h"

namespace engine {

using enum TSqlTokenType;
using platform::rtl::TStringList;

// ---------------------------------------------------------------------------
// Helpers

TSqlParser::TNestingGuard::TNestingGuard(TSqlParser& Parser) : FParser(Parser) {
  // The test comes before the increment: a constructor that throws has no destructor run for its
  // object, so a level counted first would never be taken back. Exactly kSqlMaxNestingDepth levels
  // can be open at once.
  if (FParser.FDepth >= kSqlMaxNestingDepth) {
    // Set before the throw, because ParseBooleanFactor looks at this flag to decide whether it may
    // try another reading.
    FParser.FNestingExceeded = true;
    FParser.RaiseError(kSqlSyntaxErrorMessage, FParser.FoundTokenText());
  }
  ++FParser.FDepth;
}

TSqlParser::TScanState TSqlParser::SaveState() const {
  TScanState state;
  state.StatementPos = FStatementPos;
  state.TokenType = FLastTokenType;
  state.TokenString = FLastTokenString;
  // Some token texts are put together in FTokenBuffer, which later tokens reuse. Such a text is
  // copied into the state; for these, BuiltText and not TokenString is the one to read afterwards.
  if (IsBuiltTokenText()) {
    state.BuiltText = FTokenBuffer;
    state.IsBuilt = true;
  }
  state.TokenPos = FLastTokenPos;
  state.ParameterCount = FParameterCount;
  state.TokenHash = FLastTokenHash;
  return state;
}

// Puts back everything SaveState took, so the same text can be scanned a second time. The
// parameter count is part of it: parameters in text that is read twice would otherwise be counted
// twice.
void TSqlParser::RestoreState(const TScanState& State) {
  FStatementPos = State.StatementPos;
  FLastTokenType = State.TokenType;
  if (State.IsBuilt)
    SetBuiltTokenText(State.BuiltText);
  else
    FLastTokenString = State.TokenString;
  FLastTokenPos = State.TokenPos;
  FParameterCount = State.ParameterCount;
  FLastTokenHash = State.TokenHash;
}

// A string is accepted as a name here, while IsIdOrRef leaves it out. Places where a string could
// mean something else use the narrower test.
bool TSqlParser::IsName() const noexcept {
  return Is(sqltIdentifier) || Is(sqltReference) || Is(sqltString);
}

bool TSqlParser::IsIdOrRef() const noexcept { return Is(sqltIdentifier) || Is(sqltReference); }

// Takes the token whatever its type, so the caller has to test it first where that matters. The
// text is copied before NextToken replaces it.
String TSqlParser::TakeText() {
  String text(FLastTokenString);
  NextToken();
  return text;
}

String TSqlParser::TakeName() {
  CheckName();
  return TakeText();
}

String TSqlParser::TakeIdOrRef() {
  if (!IsIdOrRef()) RaiseUnexpected(sqltIdentifier);
  return TakeText();
}

String TSqlParser::TakeTableName() {
  if (!IsName()) RaiseUnexpected(sqltIdentifier);
  return TakeText();
}

// Joins the parts into one string with the dots kept, so a . b . c comes back as a.b.c. A dot with
// no name after it is an error.
String TSqlParser::ParseDottedName() {
  String name = TakeName();
  while (Is(sqltDot)) {
    NextToken();
    if (!IsName()) RaiseUnexpected(sqltIdentifier);
    name += u"." + TakeText();
  }
  return name;
}

// Lists that call this accept one comma before their first item and drop it.
void TSqlParser::SkipLeadingComma() {
  if (Is(sqltComma)) NextToken();
}

// ---------------------------------------------------------------------------
// Entry points

std::unique_ptr<TQvlSqlCommand> TSqlParser::ParseFirstStatement(TQvlCatalog* Catalog) {
  InitParsing(Catalog);
  return ParseStatement();
}

std::unique_ptr<TQvlSqlCommand> TSqlParser::ParseNextStatement(TQvlCatalog* Catalog) {
  // Null tells the caller that the text is used up. Otherwise the first token of the next
  // statement is already current, fetched when ParseStatement passed the semicolon, so the scan
  // just goes on.
  if (Is(sqltEndOfStatement)) return nullptr;
  FCatalog = Catalog;
  return ParseStatement();
}

std::unique_ptr<TQvlSqlCommand> TSqlParser::ParseStatement() {
  // Every statement starts with a fresh nesting count, and a nesting error in an earlier one no
  // longer blocks the second readings in ParseBooleanFactor.
  FDepth = 0;
  FNestingExceeded = false;
  std::unique_ptr<TQvlSqlCommand> command;
  switch (FLastTokenType) {
    case sqltAlter:
      NextToken();
      if (!Is(sqltTable)) RaiseUnexpected(sqltTable);
      NextToken();
      command = ParseAlterTable();
      break;
    // The productions differ in where they start. Those for ALTER and CREATE are called with the
    // leading words already passed, while ParseDelete, ParseDrop and ParseInsert skip their own
    // first word.
    case sqltCreate:
      NextToken();
      if (Is(sqltFulltextIndex)) {
        NextToken();
        command = ParseCreateFulltextIndex();
      } else if (Is(sqltIndex)) {
        NextToken();
        command = ParseCreateIndex(false);
      } else if (Is(sqltUnique)) {
        NextToken();
        Expect(sqltIndex);
        command = ParseCreateIndex(true);
      } else if (Is(sqltTable)) {
        NextToken();
        command = ParseCreateTable();
      } else {
        RaiseUnexpected(sqltTable);
      }
      break;
    case sqltDelete: command = ParseDelete(); break;
    case sqltDrop: command = ParseDrop(); break;
    case sqltInsert: command = ParseInsert(); break;
    case sqltUpdate:
      NextToken();
      // The INDEX word stays current, since ParseUpdateIndex reads from it which kind of index is
      // meant.
      command = Is(sqltIndex) || Is(sqltFulltextIndex) ? ParseUpdateIndex() : ParseUpdate();
      break;
    // Any other token is taken as the start of a query. If it cannot start one,
    // ParseTablePrimitive raises the error.
    default: command = ParseQuery(); break;
  }
  // A statement must end here. Leftover tokens are an error and not the start of another
  // statement, which needs the semicolon.
  if (Is(sqltSemicolon))
    NextToken();
  else
    CheckToken(sqltEndOfStatement);
  return command;
}

// ---------------------------------------------------------------------------
// Queries

std::unique_ptr<TQvlSqlQuery> TSqlParser::ParseQuery() {
  TNestingGuard guard(*this);
  // ORDER BY is read after the whole table expression, so in a UNION b ORDER BY c it sorts the
  // combined result, not just b. Table expressions in parentheses do not come through here and so
  // take no ORDER BY.
  auto query = std::make_unique<TQvlSqlQuery>(FCatalog, nullptr, ParseTableExpression());
  if (Is(sqltOrder)) {
    NextToken();
    Expect(sqltBy);
    SkipLeadingComma();
    query->SortOrder().Add(ParseSortSpecification());
    while (Is(sqltComma)) {
      NextToken();
      query->SortOrder().Add(ParseSortSpecification());
    }
  }
  return query;
}

// Works for both UNION and INTERSECT nodes, which share these setters. ALL has to come before
// CORRESPONDING.
template <class TNode>
void TSqlParser::ParseSetQuantifiers(TNode& Node) {
  if (Is(sqltAll)) {
    Node.SetWithDuplicates(true);
    NextToken();
  }
  if (!Is(sqltCorresponding)) return;
  NextToken();
  if (!Is(sqltBy)) return;
  NextToken();
  // Creates the field list that the next line dereferences, so the two must stay in this order.
  Node.AddCorrespondingFields();
  ParseColumnList(*Node.CorrespondingFields());
}

// UNION and EXCEPT chains nest to the right; the operator's words belong to
// the node on its left. Read as a list, then linked from the right.
std::unique_ptr<TQvlSqlTableExpression> TSqlParser::ParseTableExpression() {
  // The words ALL and CORRESPONDING stand between the operator and the right operand. They are
  // therefore read in the second lambda, before ReadChain asks for the next node.
  return ReadChain<TQvlSqlTableExpression>(
      [&] { return std::make_unique<TQvlSqlTableExpression>(ParseTableTerm()); },
      [&](TQvlSqlTableExpression& node) {
        if (!Is(sqltUnion) && !Is(sqltExcept)) return false;
        node.SetIsUnion(Is(sqltUnion));
        NextToken();
        ParseSetQuantifiers(node);
        return true;
      },
      [](auto& node, auto rest) { node.SetTableExpression(std::move(rest)); });
}

// INTERSECT binds tighter than UNION and EXCEPT because it is read one level below them: a UNION b
// INTERSECT c keeps b INTERSECT c together as one term.
std::unique_ptr<TQvlSqlTableTerm> TSqlParser::ParseTableTerm() {
  return ReadChain<TQvlSqlTableTerm>(
      [&] { return std::make_unique<TQvlSqlTableTerm>(ParseTablePrimitive()); },
      [&](TQvlSqlTableTerm& node) {
        if (!Is(sqltIntersect)) return false;
        NextToken();
        ParseSetQuantifiers(node);
        return true;
      },
      [](auto& node, auto rest) { node.SetTableTerm(std::move(rest)); });
}

std::unique_ptr<TQvlSqlTablePrimitive> TSqlParser::ParseTablePrimitive() {
  if (Is(sqltLeftParenthesis)) {
    TNestingGuard guard(*this);
    NextToken();
    // The empty table name marks a primitive that holds a nested expression. The TABLE form below
    // gives a name and no expression.
    auto primitive = std::make_unique<TQvlSqlTableSimplePrimitive>(String());
    primitive->SetTableExpression(ParseTableExpression());
    Expect(sqltRightParenthesis);
    return primitive;
  }
  if (Is(sqltTable)) {
    NextToken();
    return std::make_unique<TQvlSqlTableSimplePrimitive>(TakeText());
  }
  if (Is(sqltSelect)) return ParseSelectExpression();
  // The function ends without a return, so it depends on this call throwing.
  RaiseUnexpected(sqltSelect);
}

void TSqlParser::ParseColumnList(TStringList& List) {
  Expect(sqltLeftParenthesis);
  SkipLeadingComma();
  for (;;) {
    String name = TakeName();
    if (Is(sqltDot)) {
      // Only the column part is kept: t.a is stored as a.
      NextToken();
      name = TakeText();
    }
    List.Add(std::move(name));
    if (!Is(sqltComma)) break;
    NextToken();
  }
  Expect(sqltRightParenthesis);
}

std::unique_ptr<TQvlSqlSelectExpression> TSqlParser::ParseSelectExpression() {
  auto select = std::make_unique<TQvlSqlSelectExpression>(FCatalog);
  Expect(sqltSelect);
  if (Is(sqltTop)) {
    NextToken();
    CheckToken(sqltNumber);
    int64_t top = 0;
    // The number is read as 64 bits so that a value beyond 32 bits, such as 3000000000, is seen
    // and refused instead of being cut by the cast. When the conversion fails, the range tests are
    // not reached.
    if (!platform::rtl::TryStrToInt64(FLastTokenString, top) || top < INT32_MIN ||
        top > INT32_MAX)
      RaiseError(kSqlSyntaxErrorMessage, FoundTokenText());
    select->SetTopCount(static_cast<int32_t>(top));
    NextToken();
  }
  if (Is(sqltDistinct)) {
    select->SetIsDistinct(true);
    NextToken();
  }
  // The clauses are tested once each in a fixed order, so one out of place is not recognised and
  // stays as a leftover token for the caller. TOP must come before DISTINCT.
  ParseSelectList(*select);
  Expect(sqltFrom);
  SkipLeadingComma();
  select->TableReferenceList().Add(ParseTableReference());
  while (Is(sqltComma)) {
    NextToken();
    select->TableReferenceList().Add(ParseTableReference());
  }
  if (Is(sqltWhere)) {
    NextToken();
    select->SetSearchCondition(ParseSearchCondition());
  }
  if (Is(sqltGroup)) {
    NextToken();
    Expect(sqltBy);
    SkipLeadingComma();
    select->AddGroupByExpression(ParseExpression());
    while (Is(sqltComma)) {
      NextToken();
      select->AddGroupByExpression(ParseExpression());
    }
  }
  if (Is(sqltHaving)) {
    NextToken();
    select->SetHavingCondition(ParseSearchCondition());
  }
  return select;
}

void TSqlParser::ParseSelectList(TQvlSqlSelectExpression& Select) {
  if (Is(sqltAsterisk)) {
    NextToken();
    // An element without an expression stands for all columns, here with no table named. The list
    // ends at once, so a comma after a lone asterisk fails at the FROM that the caller expects.
    Select.AddSelectElement(std::make_unique<TQvlSqlSelectElement>(String(), nullptr));
    return;
  }
  SkipLeadingComma();
  for (;;) {
    std::unique_ptr<TQvlSqlSelectElement> element;
    if (IsIdOrRef()) {
      // t.* is tried first; anything else is read again as an expression.
      const TScanState saved = SaveState();
      // Two tokens have to be passed before the asterisk shows up. The expression grammar could
      // not read this form, since ParseColumnName needs a name after the dot.
      NextToken();
      if (Is(sqltDot)) {
        NextToken();
        if (Is(sqltAsterisk)) {
          NextToken();
          // By now the current token is past the asterisk, so the table name must come from the
          // saved state, and from BuiltText if the buffer has been reused.
          String table = saved.IsBuilt ? saved.BuiltText : String(saved.TokenString);
          element = std::make_unique<TQvlSqlSelectElement>(std::move(table), nullptr);
        }
      }
      // This also covers t.a, where the dot was found but no asterisk: the scan returns to t and
      // the expression grammar reads the whole name.
      if (!element) RestoreState(saved);
    }
    if (!element) element = std::make_unique<TQvlSqlSelectElement>(String(), ParseExpression());
    String label;
    if (Is(sqltAs)) {
      NextToken();
      label = ParseDottedName();
    } else if (IsIdOrRef()) {
      // Without AS only an identifier or reference is taken as a label. After AS a string will do
      // too.
      label = ParseDottedName();
    }
    Select.AddSelectElement(std::move(element), std::move(label));
    if (!Is(sqltComma)) break;
    NextToken();
  }
}

std::unique_ptr<TQvlSqlTableReference> TSqlParser::ParseTableReference() {
  using enum TQvlJoinType;
  // Parentheses and the right side of each join call this function again, so each such level
  // counts towards the nesting limit. Joins added in the loop do not pile up.
  TNestingGuard guard(*this);
  std::unique_ptr<TQvlSqlTableReference> reference;
  if (Is(sqltLeftParenthesis)) {
    NextToken();
    reference = ParseTableReference();
    if (!Is(sqltRightParenthesis)) RaiseUnexpected(sqltRightParenthesis);
    NextToken();
  } else {
    reference = std::make_unique<TQvlSqlTableReference>(TakeTableName());
    if (Is(sqltAs)) NextToken();
    // Join words such as LEFT have token types of their own, so IsName does not mistake them for
    // an alias.
    if (IsName()) reference->SetTableAlias(ParseDottedName());
  }
  // Each round makes the tree so far the left side of a new join: a JOIN b ON x JOIN c ON y
  // becomes (a JOIN b) JOIN c, as the call that reads b stops at ON. After CROSS JOIN no ON stops
  // it, so a CROSS JOIN b JOIN c ON y becomes a CROSS JOIN (b JOIN c).
  for (;;) {
    TQvlJoinType joinType = tjtNone;
    switch (FLastTokenType) {
      case sqltCross: joinType = tjtCrossJoin; break;
      case sqltFull: joinType = tjtFullOuterJoin; break;
      case sqltInner: joinType = tjtInnerJoin; break;
      case sqltJoin: joinType = tjtInnerJoin; break;
      case sqltLeft: joinType = tjtLeftOuterJoin; break;
      case sqltRight: joinType = tjtRightOuterJoin; break;
      default: return reference;
    }
    // A bare JOIN skips this block. For the others the word before it is passed, and OUTER is
    // allowed only after LEFT, RIGHT and FULL. Both ways arrive at the same point with JOIN as the
    // current token.
    if (!Is(sqltJoin)) {
      const bool outerAllowed = !Is(sqltCross) && !Is(sqltInner);
      NextToken();
      if (outerAllowed && Is(sqltOuter)) NextToken();
      CheckToken(sqltJoin);
    }
    NextToken();
    auto join = std::make_unique<TQvlSqlTableReference>(String());
    join->SetTableAlias(String());
    join->SetIsJoinedTable(true);
    join->SetJoinType(joinType);
    // The left side is moved out before the right side is read, and reference stays empty until
    // the join takes its place at the end of the round.
    join->SetTableReferenceLeft(std::move(reference));
    join->SetTableReferenceRight(ParseTableReference());
    // Every join but CROSS must have an ON condition. Optimize is called on it before it is
    // stored, unlike the conditions of WHERE and HAVING, which are stored as read.
    if (joinType != tjtCrossJoin) {
      Expect(sqltOn);
      auto condition = ParseSearchCondition();
      condition->Optimize();
      join->SetJoinCondition(std::move(condition));
    }
    reference = std::move(join);
  }
}

std::unique_ptr<TQvlSqlSortSpecification> TSqlParser::ParseSortSpecification() {
  // The type of the token is not tested, so ORDER BY 2 yields the text 2 as its name.
  String name = TakeText();
  if (Is(sqltDot)) {
    NextToken();
    name += u"." + TakeText();
  }
  // Ascending is the default, and writing ASC changes nothing.
  bool asc = true;
  if (Is(sqltDesc)) {
    asc = false;
    NextToken();
  }
  if (Is(sqltAsc)) NextToken();
  return std::make_unique<TQvlSqlSortSpecification>(std::move(name), asc);
}

// ---------------------------------------------------------------------------
// INSERT, UPDATE, DELETE

std::unique_ptr<TQvlExpression> TSqlParser::ParseColumnReference() {
  // Reads a full expression and then insists that it is a column alone. In UPDATE this stops at
  // the equals sign, as comparisons are not part of the arithmetic grammar.
  auto column = ParseExpression();
  if (!column->IsColumnName()) RaiseUnexpected(sqltReference);
  return column;
}

std::unique_ptr<TQvlSqlCommand> TSqlParser::ParseInsert() {
  auto insert = std::make_unique<TQvlSqlInsertCommand>(FCatalog);
  NextToken();
  Expect(sqltInto);
  insert->SetTableName(TakeTableName());
  // Shared by the forms with and without a column list. It starts at the opening parenthesis,
  // which it checks and passes itself.
  const auto parseValues = [&] {
    Expect(sqltLeftParenthesis);
    SkipLeadingComma();
    for (;;) {
      // Tested before each value is read. With columns (a, b) and VALUES (1, 2, 3), two values are
      // held when the third is due, and the error is raised there. Without a column list
      // ColumnCount is zero and the number is open.
      if (insert->ColumnCount() > 0 && insert->ValueCount() == insert->ColumnCount())
        RaiseError(kSqlTooManyValuesMessage, FoundTokenText());
      insert->AddValue(ParseExpression());
      if (!Is(sqltComma)) break;
      NextToken();
    }
    Expect(sqltRightParenthesis);
  };
  if (Is(sqltLeftParenthesis)) {
    NextToken();
    insert->AddColumn(ParseColumnReference());
    while (Is(sqltComma)) {
      NextToken();
      insert->AddColumn(ParseColumnReference());
    }
    Expect(sqltRightParenthesis);
    if (Is(sqltValues)) {
      NextToken();
      if (Is(sqltLeftParenthesis))
        parseValues();
      else if (Is(sqltSelect))
        insert->SetSourceQuery(ParseQuery());
    } else if (Is(sqltSelect)) {
      // A query can follow the column list directly or after the word VALUES. It has to begin with
      // SELECT in either case.
      insert->SetSourceQuery(ParseQuery());
    } else {
      RaiseUnexpected(sqltValues);
    }
  } else if (Is(sqltValues)) {
    NextToken();
    if (Is(sqltLeftParenthesis))
      parseValues();
    else if (Is(sqltSelect))
      insert->SetSourceQuery(ParseQuery());
    else
      RaiseUnexpected(sqltLeftParenthesis);
  } else if (Is(sqltSelect)) {
    insert->SetSourceQuery(ParseQuery());
  } else {
    RaiseUnexpected(sqltLeftParenthesis);
  }
  return insert;
}

std::unique_ptr<TQvlSqlCommand> TSqlParser::ParseUpdate() {
  auto update = std::make_unique<TQvlSqlUpdateCommand>(FCatalog);
  update->SetTableName(TakeTableName());
  Expect(sqltSet);
  // Each round adds one column and then one value, either an expression or a subquery, so the two
  // sides stay in step.
  for (;;) {
    update->AddColumn(ParseColumnReference());
    Expect(sqltEqual);
    // A parenthesis straight after the equals sign must hold a query. SET a = 1 + (b) does not
    // start with one and is read as an expression.
    if (Is(sqltLeftParenthesis)) {
      NextToken();
      update->AddSubQuery(ParseQuery());
      Expect(sqltRightParenthesis);
    } else {
      update->AddExpression(ParseExpression());
    }
    if (!Is(sqltComma)) break;
    NextToken();
  }
  if (Is(sqltWhere)) {
    NextToken();
    update->SetSearchCondition(ParseSearchCondition());
  }
  return update;
}

std::unique_ptr<TQvlSqlCommand> TSqlParser::ParseDelete() {
  auto command = std::make_unique<TQvlSqlDeleteCommand>(FCatalog);
  NextToken();
  Expect(sqltFrom);
  command->SetTableName(TakeTableName());
  // Without WHERE the command is returned with no search condition set.
  if (Is(sqltWhere)) {
    NextToken();
    command->SetSearchCondition(ParseSearchCondition());
  }
  return command;
}

// ---------------------------------------------------------------------------
// CREATE TABLE, ALTER TABLE

void TSqlParser::ParseTableOptions(TQvlSqlTableDefinitionCommand& Command, bool Alter) {
  using enum TQvlEncryptionMethod;
  // CREATE starts from the default method and ALTER from none. For ALTER, temNone can thus mean
  // either that it was asked for or that nothing was said, which is why encryptionGiven is kept as
  // well.
  TQvlEncryptionMethod method = Alter ? temNone : temDefault;
  bool encryptionGiven = false;
  // The options may come in any order and any number; a repeated one replaces the earlier value.
  // The loop ends at the first token that is no option.
  for (;;) {
    if (Is(sqltCollate)) {
      NextToken();
      CheckToken(sqltIdentifier);
      Command.SetLanguage(TakeText());
    } else if (Is(sqltEncryption)) {
      NextToken();
      if (!Is(sqltIdentifier) && !Is(sqltString)) RaiseUnexpected(sqltString);
      const auto found = FindEncryptionName(FLastTokenString);
      if (!found) RaiseError(kUnknownIdentifierMessage, FoundTokenText());
      method = *found;
      encryptionGiven = true;
      NextToken();
    } else if (Is(sqltLevel)) {
      NextToken();
      CheckToken(sqltNumber);
      // Each option passes its value token only after using it, either here through NextToken or
      // in others through TakeText.
      Command.SetLevel(static_cast<int16_t>(platform::rtl::StrToInt(FLastTokenString)));
      NextToken();
    } else if (Is(sqltPassword)) {
      NextToken();
      CheckToken(sqltString);
      Command.SetKey(TakeText());
    } else {
      break;
    }
  }
  // Method and password must be given together. This can be tested only after the loop, since
  // either may come first: a real method without a password is refused, and so is a password
  // without such a method.
  const bool encrypted = method != temDefault && method != temNone;
  if (encrypted && Command.Key().empty()) RaiseUnexpected(sqltPassword);
  if (!encrypted && !Command.Key().empty()) RaiseUnexpected(sqltEncryption);
  // The casts are unchecked, so Alter must match the real class of Command. ParseAlterTable passes
  // true with its own command and ParseCreateTable false.
  if (Alter) {
    auto& alter = static_cast<TQvlSqlAlterTableCommand&>(Command);
    alter.SetEncryptionMethod(method);
    alter.SetEncryptionGiven(encryptionGiven);
  } else {
    static_cast<TQvlSqlCreateTableCommand&>(Command).SetSecurityLevel(method);
  }
}

// Returns false without having moved the scan, so that the caller can try a column at the same
// token. The constraint's first word is left current too, and the production called here passes
// it.
bool TSqlParser::ParseConstraint(TQvlSqlTableDefinitionCommand& Command, const String& Name) {
  switch (FLastTokenType) {
    case sqltCheck: Command.AddCheck(ParseCheck(Name)); return true;
    case sqltForeign: Command.AddForeignKey(ParseForeignKey(Name)); return true;
    case sqltPrimary:
    case sqltUnique: Command.AddCandidateKey(ParseCandidateKey(Name)); return true;
    default: return false;
  }
}

std::unique_ptr<TQvlSqlCommand> TSqlParser::ParseCreateTable() {
  auto create = std::make_unique<TQvlSqlCreateTableCommand>(FCatalog);
  create->SetTableName(TakeTableName());
  ParseTableOptions(*create, false);
  Expect(sqltLeftParenthesis);
  // The test at the top lets an empty list through, and also a comma right before the closing
  // parenthesis.
  while (!Is(sqltRightParenthesis)) {
    if (IsIdOrRef()) {
      create->AddColumnDefinition(ParseColumnDefinition());
    } else {
      String name;
      const bool named = Is(sqltConstraint);
      if (named) {
        NextToken();
        name = TakeIdOrRef();
      }
      // The error depends on what was read: after CONSTRAINT and a name only a constraint can
      // follow, otherwise a column name is the likelier item.
      if (!ParseConstraint(*create, name)) RaiseUnexpected(named ? sqltPrimary : sqltIdentifier);
    }
    if (Is(sqltRightParenthesis)) break;
    Expect(sqltComma);
  }
  NextToken();
  return create;
}

std::unique_ptr<TQvlSqlCommand> TSqlParser::ParseAlterTable() {
  auto alter = std::make_unique<TQvlSqlAlterTableCommand>(FCatalog);
  alter->SetTableName(TakeText());
  ParseTableOptions(*alter, true);
  // Column changes are stored as pairs of old name and definition. ADD has an empty old name, DROP
  // a null definition, MODIFY the same name on both sides, and RENAME a definition that carries
  // the new name with type sqlNone. Both lists must grow together, or later pairs would shift.
  for (;;) {
    if (Is(sqltAdd)) {
      NextToken();
      String name;
      if (Is(sqltConstraint)) {
        NextToken();
        name = TakeIdOrRef();
      }
      if (Is(sqltColumn)) NextToken();
      // ParseConstraint is tried first. As it leaves the token alone when it fails, a column
      // definition can still start there.
      if (!ParseConstraint(*alter, name)) {
        if (!IsIdOrRef()) RaiseUnexpected(sqltIdentifier);
        alter->AddColumnName(String());
        alter->AddColumnDefinition(ParseColumnDefinition());
      }
    } else if (Is(sqltDrop)) {
      NextToken();
      if (Is(sqltConstraint)) {
        NextToken();
        alter->AddConstraintNameToDelete(TakeIdOrRef());
      } else {
        if (Is(sqltColumn)) NextToken();
        alter->AddColumnName(TakeName());
        alter->AddColumnDefinition(nullptr);
      }
    } else if (Is(sqltModify)) {
      NextToken();
      if (Is(sqltColumn)) NextToken();
      auto definition = ParseColumnDefinition();
      // The name has to be copied out before the next line gives the definition away.
      alter->AddColumnName(definition->ColumnName());
      alter->AddColumnDefinition(std::move(definition));
    } else if (Is(sqltRename)) {
      NextToken();
      if (Is(sqltColumn)) NextToken();
      String oldName = TakeName();
      Expect(sqltTo);
      String newName = TakeName();
      alter->AddColumnName(std::move(oldName));
      alter->AddColumnDefinition(
          std::make_unique<TQvlSqlColumnDefinition>(std::move(newName), TQvlSqlType::sqlNone));
    } else {
      break;
    }
    // The comma between two changes is optional.
    if (Is(sqltComma)) NextToken();
  }
  return alter;
}

std::unique_ptr<TQvlSqlColumnDefinition> TSqlParser::ParseColumnDefinition() {
  // NOT NULL is read as part of the type, so it comes before DEFAULT: a INTEGER NOT NULL DEFAULT
  // 0.
  auto definition = ParseColumnType(TakeName());
  if (Is(sqltDefault) || Is(sqltSet)) {
    // The flag tells DEFAULT from SET. It is taken while that word is still the current token.
    definition->SetExpressionIsDefault(Is(sqltDefault));
    NextToken();
    definition->SetExpression(ParseExpression());
  }
  return definition;
}

// Serves column definitions and the target type of CAST, which passes an empty name. Most branches
// leave the switch for the shared NULL handling at the end.
std::unique_ptr<TQvlSqlColumnDefinition> TSqlParser::ParseColumnType(String ColumnName) {
  using enum TQvlSqlType;
  CheckToken(sqltIdentifier);
  const int typeIndex = FindTypeName(FLastTokenString);
  if (typeIndex < 0) RaiseUnexpected(sqltDataType);
  const TQvlSqlType sqlType = TypeNames()[static_cast<size_t>(typeIndex)].SqlType;
  NextToken();
  auto definition = std::make_unique<TQvlSqlColumnDefinition>(std::move(ColumnName), sqlType);
  switch (sqlType) {
    case sqlDouble:
      if (Is(sqltPrecision)) NextToken();
      definition->SetPrecision(4);
      if (Is(sqltLeftParenthesis)) {
        NextToken();
        CheckToken(sqltNumber);
        // The precision is 4 when no parentheses follow, and also when the number is not a whole
        // one that fits.
        definition->SetPrecision(platform::rtl::StrToIntDef(TakeText(), 4));
        Expect(sqltRightParenthesis);
      }
      break;
    case sqlChar:
    case sqlVarChar:
    case sqlWChar:
    case sqlVarWChar:
      // For the character types the size is required, unlike the precision of the types above and
      // below.
      Expect(sqltLeftParenthesis);
      CheckToken(sqltNumber);
      definition->SetSize(platform::rtl::StrToInt(FLastTokenString));
      NextToken();
      Expect(sqltRightParenthesis);
      if (Is(sqltCollate)) {
        NextToken();
        CheckToken(sqltIdentifier);
        definition->SetStringParam(TakeText());
      }
      break;
    case sqlTime:
      definition->SetPrecision(0);
      if (Is(sqltLeftParenthesis)) {
        NextToken();
        int64_t precision = 0;
        // The short-circuit order matters: the text is converted only if the token is a number,
        // and the range is tested only if the conversion worked.
        if (!Is(sqltNumber) || !platform::rtl::TryStrToInt64(FLastTokenString, precision) ||
            precision < INT32_MIN || precision > INT32_MAX)
          RaiseUnexpected(sqltNumber);
        definition->SetPrecision(static_cast<int32_t>(precision));
        NextToken();
        Expect(sqltRightParenthesis);
      }
      break;
    case sqlAutoInc:
      definition->SetPrecision(1);
      if (Is(sqltLeftParenthesis)) {
        NextToken();
        // The parentheses may hold a string, a number or both, in that order: ('x', 5), ('x') and
        // (5) are all read. Without a number the value stays at 1.
        if (Is(sqltString)) {
          definition->SetStringParam(TakeText());
          if (Is(sqltComma)) NextToken();
        } else if (!Is(sqltNumber)) {
          RaiseUnexpected(sqltString);
        }
        if (Is(sqltNumber))
          definition->SetPrecision(platform::rtl::StrToIntDef(TakeText(), 1));
        else if (!Is(sqltRightParenthesis))
          RaiseUnexpected(sqltNumber);
        Expect(sqltRightParenthesis);
      }
      if (Is(sqltNot)) {
        NextToken();
        Expect(sqltNull);
      }
      // This type returns here because the shared code below would overwrite the setting. NOT NULL
      // is accepted before it but does not decide it; the word UNIQUE does.
      definition->SetMayBeNull(Is(sqltUnique));
      if (Is(sqltUnique)) NextToken();
      return definition;
    case sqlLink:
    case sqlRelation:
      Expect(sqltLeftParenthesis);
      definition->SetStringParam(TakeIdOrRef());
      Expect(sqltRightParenthesis);
      break;
    case sqlEnum: {
      Expect(sqltLeftParenthesis);
      String values;
      // The values are gathered in one string with commas between them: (red, green) becomes
      // red,green. The separating comma is optional, and the loop ends at the first token that is
      // neither identifier nor reference.
      while (IsIdOrRef()) {
        if (!values.empty()) values += u",";
        values += TakeText();
        if (Is(sqltComma)) NextToken();
      }
      if (!Is(sqltRightParenthesis)) RaiseUnexpected(sqltRightParenthesis);
      NextToken();
      definition->SetStringParam(std::move(values));
      break;
    }
    default: break;
  }
  // A column may be null unless NOT NULL follows.
  definition->SetMayBeNull(true);
  if (Is(sqltNot)) {
    NextToken();
    Expect(sqltNull);
    definition->SetMayBeNull(false);
  }
  return definition;
}

std::unique_ptr<TQvlSqlCheckConstraint> TSqlParser::ParseCheck(const String& Name) {
  // Name is empty for a constraint written without CONSTRAINT. ParseConstraint has only looked at
  // the word CHECK, so it is passed here.
  auto check = std::make_unique<TQvlSqlCheckConstraint>(FCatalog, Name);
  Expect(sqltCheck);
  Expect(sqltLeftParenthesis);
  check->SetSearchCondition(ParseSearchCondition());
  Expect(sqltRightParenthesis);
  return check;
}

// Reads one or more names in parentheses; an empty list is an error. Strings are not accepted as
// names here.
std::vector<String> TSqlParser::ParseNameList() {
  std::vector<String> names;
  Expect(sqltLeftParenthesis);
  names.push_back(TakeIdOrRef());
  while (Is(sqltComma)) {
    NextToken();
    names.push_back(TakeIdOrRef());
  }
  Expect(sqltRightParenthesis);
  return names;
}

std::unique_ptr<TQvlCandidateKeyDef> TSqlParser::ParseCandidateKey(const String& Name) {
  bool primary = false;
  if (Is(sqltPrimary)) {
    primary = true;
    NextToken();
    Expect(sqltKey);
  } else if (Is(sqltUnique)) {
    NextToken();
  } else {
    RaiseUnexpected(sqltPrimary);
  }
  auto key = std::make_unique<TQvlCandidateKeyDef>(Name, StringView(), primary);
  // The vector is a temporary that the range-based loop keeps alive until it ends, so moving the
  // names out of it is fine.
  for (String& column : ParseNameList()) key->AddColumnName(std::move(column));
  return key;
}

std::unique_ptr<TQvlForeignKeyDef> TSqlParser::ParseForeignKey(const String& Name) {
  using enum TQvlReferentialAction;
  // The key starts with no parent table and with traNone for both actions, and is filled in as the
  // clauses are read.
  auto key = std::make_unique<TQvlForeignKeyDef>(Name, StringView(), String(), StringView(),
                                                 traNone, traNone);
  Expect(sqltForeign);
  Expect(sqltKey);
  for (String& column : ParseNameList()) key->AddColumnName(std::move(column));
  Expect(sqltReferences);
  key->SetParentTableName(TakeIdOrRef());
  // The parent's columns may be left out, in which case none are added to the key.
  if (Is(sqltLeftParenthesis))
    for (String& column : ParseNameList()) key->AddParentColumnName(std::move(column));
  // ON DELETE and ON UPDATE may come in either order. When one is repeated, the last action
  // counts.
  while (Is(sqltOn)) {
    NextToken();
    if (!Is(sqltDelete) && !Is(sqltUpdate)) RaiseUnexpected(sqltDelete);
    const bool onDelete = Is(sqltDelete);
    NextToken();
    TQvlReferentialAction action = traNone;
    if (Is(sqltCascade)) {
      action = traCascade;
      NextToken();
    } else if (Is(sqltNo)) {
      // NO ACTION leaves traNone, the same value the key has when no ON clause is written.
      NextToken();
      Expect(sqltAction);
    } else {
      RaiseUnexpected(sqltCascade);
    }
    if (onDelete)
      key->SetDeleteAction(action);
    else
      key->SetUpdateAction(action);
  }
  return key;
}

// ---------------------------------------------------------------------------
// Index statements and DROP

std::unique_ptr<TQvlSqlCommand> TSqlParser::ParseCreateIndex(bool Unique) {
  auto create = std::make_unique<TQvlSqlCreateIndexCommand>(FCatalog);
  create->SetUnique(Unique);
  create->SetIndexName(TakeName());
  Expect(sqltOn);
  create->SetTableName(TakeName());
  Expect(sqltLeftParenthesis);
  // Commas between the columns are optional. The first token that is not a name ends the loop, and
  // the Expect below refuses it unless it is the closing parenthesis.
  while (IsName()) {
    create->AddSortSpecification(ParseSortSpecification());
    if (Is(sqltComma)) NextToken();
  }
  Expect(sqltRightParenthesis);
  return create;
}

std::unique_ptr<TQvlSqlCommand> TSqlParser::ParseCreateFulltextIndex() {
  auto create = std::make_unique<TQvlSqlCreateFulltextIndexCommand>(FCatalog);
  create->SetIndexName(TakeName());
  Expect(sqltOn);
  create->SetTableName(TakeName());
  Expect(sqltLeftParenthesis);
  // Stricter than ParseCreateIndex: fields must be plain identifiers with a comma between them,
  // and they take no sort direction. The list may be empty.
  if (Is(sqltIdentifier)) {
    create->FieldNames().Add(TakeText());
    while (Is(sqltComma)) {
      NextToken();
      CheckToken(sqltIdentifier);
      create->FieldNames().Add(TakeText());
    }
  }
  Expect(sqltRightParenthesis);
  Expect(sqltDictionary);
  CheckToken(sqltIdentifier);
  create->SetDictionaryName(TakeText());
  // Both words are optional, but CREATE has to come before UPDATE.
  if (Is(sqltCreate)) {
    create->SetCreateDictionary(true);
    NextToken();
  }
  if (Is(sqltUpdate)) {
    create->SetUpdateDictionary(true);
    NextToken();
  }
  // This word has no token type of its own and arrives as an identifier, so it is recognised by
  // its text.
  if (Is(sqltIdentifier) && platform::rtl::SameText(FLastTokenString, u"separators")) {
    NextToken();
    CheckToken(sqltString);
    create->SetSeparators(TakeText());
  }
  return create;
}

std::unique_ptr<TQvlSqlCommand> TSqlParser::ParseUpdateIndex() {
  auto update = std::make_unique<TQvlSqlUpdateIndexCommand>(FCatalog);
  // Read before NextToken, as the current word is the only trace of the kind of index.
  update->SetIsFulltext(Is(sqltFulltextIndex));
  NextToken();
  update->SetTableName(TakeTableName());
  Expect(sqltDot);
  // For all indexes of the table the asterisk itself is stored as the index name.
  if (Is(sqltAsterisk))
    update->SetIndexName(TakeText());
  else
    update->SetIndexName(TakeName());
  return update;
}

std::unique_ptr<TQvlSqlCommand> TSqlParser::ParseDrop() {
  auto drop = std::make_unique<TQvlSqlDropCommand>(FCatalog);
  NextToken();
  if (Is(sqltTable)) {
    NextToken();
    drop->SetTableName(TakeTableName());
  } else if (Is(sqltIndex) || Is(sqltFulltextIndex)) {
    NextToken();
    drop->SetTableName(TakeTableName());
    Expect(sqltDot);
    drop->SetIndexName(TakeName());
  } else {
    RaiseUnexpected(sqltTable);
  }
  return drop;
}

}  // namespace engine
