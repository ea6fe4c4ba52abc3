// The expression and search-condition grammar of the SQL parser: arithmetic
// with its precedence, the forms of a factor (literals, columns, parameters,
// function calls, CASE, parentheses) and conditions with their predicates.
// Chains (a + b - c, x AND y, p OR q) are read in a loop and linked from the
// right, so a long chain costs no stack.
#include <algorithm>
#include <utility>

#include "engine/sql/pl/QvlLiteralReader.h"
#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/scan/SqlParserChain.h"
#include "engine/sql/tree/QvlSqlCaseOperation.h"
#include "engine/sql/tree/QvlSqlDefinitionCommands.h"
#include "engine/sql/tree/QvlSqlFulltextPredicate.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "engine/sql/tree/QvlSqlStdFunction.h"
#include "engine/sql/tree/QvlSqlSubQueryComparison.h"

namespace engine {

using enum TSqlTokenType;
using enum TFunctionId;
using enum TQvlComparisonOperator;

namespace {

constexpr int16_t kColumnTypeBoolean = 5;
constexpr int16_t kColumnTypeAnsiString = 1;
constexpr int16_t kColumnTypeWideString = 18;
constexpr int16_t kColumnTypeInteger = 16;
constexpr int16_t kTableLevel = 6;

// The column type of a string literal: ANSI when every character fits.
int16_t StringColumnType(StringView Text) {
  // One character of 256 or above makes the whole literal wide: u"abc" gives
  // kColumnTypeAnsiString, while the same text with a euro sign (code 8364) gives
  // kColumnTypeWideString. Empty text runs no step of the loop and counts as ANSI.
  for (const char16_t c : Text)
    if (c >= 256) return kColumnTypeWideString;
  return kColumnTypeAnsiString;
}

// Cuts a qualifier down to the part that names the table: the file name of
// a path, without a ".dat" extension.
void CutTableQualifier(String& Qualifier) {
  // The search runs from the end, so the last slash of either kind decides: data/orders becomes
  // orders. The index is kept one above the character it tests because size_t cannot go below
  // zero.
  for (size_t i = Qualifier.size(); i > 0; --i)
    if (Qualifier[i - 1] == u'/' || Qualifier[i - 1] == u'\\') {
      Qualifier.erase(0, i);
      break;
    }
  if (Qualifier.find(u".dat") != String::npos) Qualifier.erase(Qualifier.size() - 4);
}

struct TExtractWord {
  StringView Word;
  TFunctionId Function;
};

// The words EXTRACT takes before FROM. ParseStandardFunction compares whole words, so week and
// weekday do not clash and the order of the rows is free. The id found here goes straight into the
// function node.
constexpr TExtractWord kExtractWords[] = {
    {u"year", sftExtractYear},       {u"month", sftExtractMonth},
    {u"day", sftExtractDay},         {u"weekday", sftExtractWeekDay},
    {u"weekdayname", sftExtractWeekDayName}, {u"week", sftExtractWeek},
    {u"hour", sftExtractHour},       {u"minute", sftExtractMinute},
    {u"second", sftExtractSecond},   {u"millisecond", sftExtractMillisecond},
};

// Wraps a literal in the factor, term and expression layers that AddArgument needs. It supplies
// arguments the SQL text leaves out: the blank of TRIM and the 1 that stands for the asterisk in
// COUNT(*).
std::unique_ptr<TQvlExpression> LiteralExpression(String Text, int16_t ColumnType) {
  auto factor = TQvlSimpleFactor::CreateLiteral(std::move(Text), ColumnType);
  return TQvlExpression::CreateSimple(TQvlTerm::CreateSimple(std::move(factor)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

std::unique_ptr<TQvlSearchCondition> TSqlParser::ParseCondition(TQvlCatalog* Catalog) {
  // The condition is read without a check for the end of the text: the token after it is left
  // current. FNestingExceeded has to be cleared because ParseBooleanFactor rethrows while it is
  // set, so a value left from an earlier failure would switch off its second reading.
  InitParsing(Catalog);
  FDepth = 0;
  FNestingExceeded = false;
  return ParseSearchCondition();
}

// Reads any single factor, not just a parameter. The scan position is set to 1 and the first token
// fetched by hand, since ParseFactor, like the other productions, expects its first token to be
// current already.
std::unique_ptr<TQvlFactor> TSqlParser::ParseParameter() {
  FStatementPos = 1;
  NextToken();
  FDepth = 0;
  FNestingExceeded = false;
  return ParseFactor();
}

// ---------------------------------------------------------------------------
// Arithmetic

// term {("+" | "-") term}, held right-nested. Read with a minus, the rest's
// own operator is inverted, so that a - b + c keeps its meaning as
// a - (b - c).
std::unique_ptr<TQvlExpression> TSqlParser::ParseExpression() {
  // The first lambda reads one term, the second records the operator on the term to its left, the
  // third links. For 8 - 3 + 2 the list is 8(-), 3(+), 2. Folding gives 3 + 2, then 8 takes it and
  // the plus turns to minus: 8 - (3 - 2) = 7.
  return ReadChain<TQvlExpression>(
      [&] {
        auto node = std::make_unique<TQvlExpression>();
        node->SetTerm(ParseTerm());
        return node;
      },
      [&](TQvlExpression& node) {
        if (!Is(sqltPlus) && !Is(sqltMinus)) return false;
        node.SetBinaryOperator(Is(sqltMinus) ? dboMinus : dboPlus);
        NextToken();
        return true;
      },
      [](auto& node, auto rest) {
        // The node's operator is still the one read from the text: folding goes from the end, and
        // a node is inverted only afterwards, when its left neighbour takes it. In a - b - c, b
        // links c as b - c first, then a turns that into b + c, giving a - (b + c).
        if (node.BinaryOperator() == dboMinus) rest->InvertOperation();
        node.SetExpression(std::move(rest));
      });
}

// Same scheme as ParseExpression, one level tighter, but the operators stay as read: a / b * c is
// held as a with dboDivide, b with dboMultiply and then c.
std::unique_ptr<TQvlTerm> TSqlParser::ParseTerm() {
  return ReadChain<TQvlTerm>(
      [&] {
        auto node = std::make_unique<TQvlTerm>();
        node->SetFactor(ParseFactor());
        return node;
      },
      [&](TQvlTerm& node) {
        TQvlDataBinaryOperator op = dboMultiply;
        switch (FLastTokenType) {
          case sqltAsterisk: op = dboMultiply; break;
          case sqltDivisor: op = dboDivide; break;
          case sqltDiv: op = dboDiv; break;
          case sqltMod: op = dboMod; break;
          // A token outside these four ends the chain and stays current, so ParseExpression can
          // test it for plus or minus.
          default: return false;
        }
        node.SetOp(op);
        NextToken();
        return true;
      },
      [](auto& node, auto rest) { node.SetTerm(std::move(rest)); });
}

// Reads one operand with at most one sign of its own. In a - -b the first minus is taken by
// ParseExpression and the second lands here, while a - - -b is refused. The sign sits on the
// factor, so in -a * b it belongs to a alone.
std::unique_ptr<TQvlFactor> TSqlParser::ParseFactor() {
  using enum TSqlFactorSign;
  TSqlFactorSign sign = sfsNone;
  if (Is(sqltPlus) || Is(sqltMinus)) {
    sign = Is(sqltPlus) ? sfsPlus : sfsMinus;
    NextToken();
    if (Is(sqltPlus) || Is(sqltMinus)) RaiseUnexpected(sqltIdentifier);
  }
  // CASE builds another node class than the TQvlSimpleFactor used below, so it leaves early and
  // takes the sign with it.
  if (Is(sqltCase)) return ParseCaseOperation(sign);

  std::unique_ptr<TQvlSimpleFactor> factor;
  switch (FLastTokenType) {
    case sqltLeftParenthesis: {
      // Each open parenthesis is a recursion through ParseExpression, which the loops over chains
      // do not avoid, so it counts against the nesting limit. The guard lives until the end of
      // this block, after the closing parenthesis.
      TNestingGuard guard(*this);
      NextToken();
      factor = std::make_unique<TQvlSimpleFactor>();
      factor->SetExpression(ParseExpression());
      Expect(sqltRightParenthesis);
      break;
    }
    case sqltTrue:
    case sqltFalse:
      factor = TQvlSimpleFactor::CreateLiteral(TakeText(), kColumnTypeBoolean);
      break;
    case sqltNull:
      factor = std::make_unique<TQvlSimpleFactor>();
      factor->SetLiteralValue(TakeText(), TQvlDataType::GetNullType(kTableLevel));
      break;
    case sqltNumber: {
      String text(FLastTokenString);
      // The literal reader is given a point as decimal mark. With a comma as the local separator,
      // 1,5 is turned into 1.5 first; without FAllowLocalFormats the text goes in unchanged.
      if (FAllowLocalFormats) {
        const char16_t separator = GetDecimalSeparator();
        for (char16_t& c : text)
          if (c == separator) c = u'.';
      }
      TQvlDataValue value;
      const TQvlDataType* type = nullptr;
      // An engine error from the conversion is raised again as a parser error with the same code
      // and the number's text. NextToken waits until the value is stored, so the number is still
      // the current token when the error is raised.
      try {
        type = ReadLiteralValue(text, value);
      } catch (const EQvlEngine& e) {
        RaiseError(e.Code(), text);
      }
      factor = std::make_unique<TQvlSimpleFactor>();
      factor->SetLiteralValue(value, type);
      NextToken();
      break;
    }
    case sqltParameter:
      factor = std::make_unique<TQvlSimpleFactor>();
      factor->SetParameterName(TakeText());
      break;
    case sqltString: {
      // The type is worked out in a statement of its own: C++ does not fix the order in which call
      // arguments are evaluated, and TakeText moves on to the next token.
      const int16_t columnType = StringColumnType(FLastTokenString);
      factor = TQvlSimpleFactor::CreateLiteral(TakeText(), columnType);
      break;
    }
    case sqltIdentifier:
    case sqltReference:
      factor = std::make_unique<TQvlSimpleFactor>();
      ParseIdentifierFactor(*factor);
      break;
    // RaiseUnexpected must not return here, as factor is still null and the sign is set on it
    // right after the switch.
    default: RaiseUnexpected(sqltIdentifier);
  }
  factor->SetSign(sign);
  return factor;
}

// A plain identifier is tried as a date or time type name, a standard
// function, a registered data function, and only then as a column.
void TSqlParser::ParseIdentifierFactor(TQvlSimpleFactor& Factor) {
  using enum TQvlSqlType;
  // A token of type sqltReference skips all three lookups and goes directly to the column branch,
  // so a column that shares its name with a type or function can still be reached that way.
  if (Is(sqltIdentifier)) {
    const int typeIndex = FindTypeName(FLastTokenString, FLastTokenHash);
    if (typeIndex >= 0) {
      const TQvlSqlType sqlType = TypeNames()[static_cast<size_t>(typeIndex)].SqlType;
      // Only these three type names start a literal. After one of them a string has to follow, and
      // the name is not tried as a column. Other type names fall through to the lookups below.
      if (sqlType == sqlTime || sqlType == sqlDate || sqlType == sqlTimeStamp) {
        NextToken();
        CheckToken(sqltString);
        Factor.SetLiteralValue(TakeText(), TQvlDataType::GetDataType(GetQvlType(sqlType), true,
                                                                      kTableLevel));
        return;
      }
    }
    // A standard function wins over a registered one of the same name and over a column, even when
    // no parenthesis follows the name.
    const int functionIndex = FindFunctionName(FLastTokenString, FLastTokenHash);
    if (functionIndex >= 0) {
      Factor.SetSqlFunction(ParseStandardFunction(functionIndex));
      return;
    }
    TSqlDataFuncInfo info;
    // The lookup callback may be unset. An entry without CreateNode is passed over, because
    // ParseDataFunction calls CreateNode without testing it, and the name is then read as a
    // column.
    if (FDataFuncLookup && FDataFuncLookup(FLastTokenString, info) && info.CreateNode) {
      Factor.SetSqlFunction(ParseDataFunction(info));
      return;
    }
  }
  ParseColumnName(Factor);
}

// Takes one name or two joined by a dot. The path is cut only when a dot follows, since only then
// is the first name a table: data/orders and id give orders.id. A second dot is left to the
// caller.
void TSqlParser::ParseColumnName(TQvlSimpleFactor& Factor) {
  String name = TakeText();
  if (Is(sqltDot)) {
    NextToken();
    CheckName();
    CutTableQualifier(name);
    name += u'.';
    name += FLastTokenString;
    NextToken();
  }
  Factor.SetColumnName(std::move(name));
}

// ---------------------------------------------------------------------------
// Functions

std::unique_ptr<TQvlFunction> TSqlParser::ParseStandardFunction(int FunctionIndex) {
  TNestingGuard guard(*this);
  const TSqlFunctionName& entry = FunctionNames()[static_cast<size_t>(FunctionIndex)];
  NextToken();
  // Functions with a grammar of their own are read in this switch and return from it. The others
  // reach the plain argument list below through the default branch.
  switch (entry.Function) {
    case sftCast: {
      auto cast = std::make_unique<TSqlCastFunction>();
      Expect(sqltLeftParenthesis);
      cast->AddArgument(ParseExpression());
      Expect(sqltAs);
      // The target type is read by the grammar for column definitions, with an empty column name,
      // so CAST takes the same sizes and precisions as CREATE TABLE.
      cast->SetTargetType(ParseColumnType(String()));
      Expect(sqltRightParenthesis);
      return cast;
    }
    case sftCurrentRecordId: {
      auto function = std::make_unique<TSqlCurrentRecordIdFunction>();
      Expect(sqltLeftParenthesis);
      // A bare table name has the same form as a bare column name, so the expression grammar can
      // read it. IsColumnName then turns away anything else, such as a + 1.
      auto argument = ParseExpression();
      if (!argument->IsColumnName())
        throw EParserError(u"Argument to CurrentRecordId must be a table name literal");
      function->AddArgument(std::move(argument));
      Expect(sqltRightParenthesis);
      return function;
    }
    case sftExtract: {
      Expect(sqltLeftParenthesis);
      CheckToken(sqltIdentifier);
      const TExtractWord* found = nullptr;
      for (const TExtractWord& w : kExtractWords)
        if (platform::rtl::SameText(w.Word, FLastTokenString)) found = &w;
      // Raised before NextToken, while the unknown word is still the token that FoundTokenText
      // describes.
      if (!found) RaiseError(kUnknownIdentifierMessage, FoundTokenText());
      auto function = std::make_unique<TSqlStdFunction>(found->Function);
      NextToken();
      Expect(sqltFrom);
      function->AddArgument(ParseExpression());
      Expect(sqltRightParenthesis);
      return function;
    }
    // The arguments are separated by words, not commas: SUBSTRING(x FROM 2 FOR 3) gives three
    // arguments, SUBSTRING(x FROM 2) gives two. Any other token after the start position is
    // reported as a missing FOR.
    case sftSubString: {
      auto function = std::make_unique<TSqlStdFunction>(sftSubString);
      Expect(sqltLeftParenthesis);
      function->AddArgument(ParseExpression());
      Expect(sqltFrom);
      function->AddArgument(ParseExpression());
      if (Is(sqltFor)) {
        NextToken();
        function->AddArgument(ParseExpression());
      } else if (!Is(sqltRightParenthesis)) {
        RaiseUnexpected(sqltFor);
      }
      Expect(sqltRightParenthesis);
      return function;
    }
    // Accepts TRIM(x), TRIM(LEADING FROM x) and TRIM(LEADING '0' FROM x). The characters can be
    // named only after BOTH, LEADING or TRAILING, and only when they start with a string. The node
    // holds the text first and the characters second, the reverse of the source order.
    case sftTrim: {
      Expect(sqltLeftParenthesis);
      TFunctionId id = sftTrimBoth;
      std::unique_ptr<TQvlExpression> characters;
      if (Is(sqltBoth) || Is(sqltLeading) || Is(sqltTrailing)) {
        id = Is(sqltLeading) ? sftTrimLeading : (Is(sqltTrailing) ? sftTrimTrailing : sftTrimBoth);
        NextToken();
        if (Is(sqltString)) characters = ParseExpression();
        Expect(sqltFrom);
      }
      auto function = std::make_unique<TSqlStdFunction>(id);
      function->AddArgument(ParseExpression());
      function->AddArgument(characters ? std::move(characters)
                                       : LiteralExpression(u" ", kColumnTypeWideString));
      Expect(sqltRightParenthesis);
      return function;
    }
    default: break;
  }
  auto function = std::make_unique<TSqlStdFunction>(entry.Function);
  // A function without arguments is complete after its name, and a parenthesis that follows is not
  // consumed here. One that can take arguments may also stand without parentheses.
  if (entry.MaxArgs == 0 || !Is(sqltLeftParenthesis)) return function;
  NextToken();
  // COUNT(*) is stored as COUNT of the literal 1, so the node has an argument like any other.
  if (entry.Function == sftCount && Is(sqltAsterisk)) {
    NextToken();
    function->AddArgument(LiteralExpression(u"1", kColumnTypeInteger));
    Expect(sqltRightParenthesis);
    return function;
  }
  function->AddArgument(ParseExpression());
  while (Is(sqltComma)) {
    // The limit is tested at the comma, before another argument is read. With MaxArgs of 2, f(a,
    // b, c) passes the first comma with one argument held and fails at the second with two.
    if (function->ArgumentCount() >= entry.MaxArgs) RaiseUnexpected(sqltRightParenthesis);
    NextToken();
    function->AddArgument(ParseExpression());
  }
  // The closing parenthesis is checked but not passed until the minimum is tested, so with MinArgs
  // of 2 the call f(a) is reported at its parenthesis as lacking a comma.
  CheckToken(sqltRightParenthesis);
  if (function->ArgumentCount() < entry.MinArgs) RaiseUnexpected(sqltComma);
  NextToken();
  return function;
}

std::unique_ptr<TQvlFunction> TSqlParser::ParseDataFunction(const TSqlDataFuncInfo& Info) {
  TNestingGuard guard(*this);
  auto function = Info.CreateNode();
  NextToken();
  if (Info.MinParamCount == 0) return function;
  Expect(sqltLeftParenthesis);
  // The required arguments are read by count, the optional ones while commas come and the maximum
  // is not reached. With a minimum of 1 and a maximum of 3, a fourth argument leaves its comma
  // current and Expect raises.
  for (int32_t i = 0; i < Info.MinParamCount; ++i) {
    if (i > 0) Expect(sqltComma);
    function->AddArgument(ParseExpression());
  }
  while (Is(sqltComma) && function->ArgumentCount() < Info.MaxParamCount) {
    NextToken();
    function->AddArgument(ParseExpression());
  }
  Expect(sqltRightParenthesis);
  return function;
}

// ---------------------------------------------------------------------------
// CASE

std::unique_ptr<TQvlFactor> TSqlParser::ParseCaseOperation(TSqlFactorSign Sign) {
  TNestingGuard guard(*this);
  auto operation = std::make_unique<TQvlSqlCaseOperation>();
  operation->SetSign(Sign);
  NextToken();
  if (Is(sqltWhen)) {
    while (Is(sqltWhen)) {
      NextToken();
      operation->AddWhenCondition(ParseSearchCondition());
      Expect(sqltThen);
      operation->AddThenExpression(ParseExpression());
    }
  } else {
    // The form with an operand is rewritten to the form with conditions: CASE x WHEN 1 THEN 'a' is
    // stored as WHEN x = 1 THEN 'a'. Each comparison owns its left side, so it gets a copy of the
    // operand.
    const auto operand = ParseExpression();
    // Without this check the loop would accept a CASE that has an operand but no WHEN. In the
    // other form the test on entry already ensures one.
    CheckToken(sqltWhen);
    while (Is(sqltWhen)) {
      NextToken();
      auto factor = std::make_unique<TQvlBooleanFactor>();
      factor->SetExpressionLeft(operand->CreateCopy());
      factor->SetComparisonOperator(tcoEqual);
      factor->SetExpressionRight(ParseExpression());
      operation->AddWhenCondition(
          TQvlSearchCondition::CreateSimple(TQvlBooleanTerm::CreateSimple(std::move(factor))));
      Expect(sqltThen);
      operation->AddThenExpression(ParseExpression());
    }
  }
  if (Is(sqltElse)) {
    NextToken();
    // ELSE goes into the list of THEN expressions without a condition. One expression more than
    // there are conditions therefore marks the ELSE value.
    operation->AddThenExpression(ParseExpression());
  }
  Expect(sqltEnd);
  return operation;
}

// ---------------------------------------------------------------------------
// Conditions

std::unique_ptr<TQvlSearchCondition> TSqlParser::ParseSearchCondition() {
  // OR is the loosest level: each node holds a ParseBooleanTerm result, which has already gathered
  // its ANDs. OR can be regrouped freely, so linking from the right needs no inversion as with
  // minus.
  return ReadChain<TQvlSearchCondition>(
      [&] {
        auto node = std::make_unique<TQvlSearchCondition>();
        node->SetBooleanTerm(ParseBooleanTerm());
        return node;
      },
      [&](TQvlSearchCondition&) {
        if (!Is(sqltOr)) return false;
        NextToken();
        return true;
      },
      [](auto& node, auto rest) { node.SetSearchCondition(std::move(rest)); });
}

std::unique_ptr<TQvlBooleanTerm> TSqlParser::ParseBooleanTerm() {
  return ReadChain<TQvlBooleanTerm>(
      [&] {
        auto node = std::make_unique<TQvlBooleanTerm>();
        node->SetBooleanFactor(ParseBooleanFactor());
        return node;
      },
      [&](TQvlBooleanTerm&) {
        if (!Is(sqltAnd)) return false;
        NextToken();
        return true;
      },
      [](auto& node, auto rest) { node.SetBooleanTerm(std::move(rest)); });
}

// Looks ahead from an opening parenthesis to its partner for a token that only a condition would
// need, then puts the scan back. It saves a costly failed attempt: (a + 1) * 2 > 3 has none inside
// the parentheses and gives false. True is only a maybe, since a CASE inside may hold the
// comparison.
bool TSqlParser::MayHoldCondition() {
  const TScanState saved = SaveState();
  bool found = false;
  try {
    int32_t depth = 0;
    do {
      switch (FLastTokenType) {
        case sqltLeftParenthesis:
          // Deeper than allowed: the attempt reports the nesting error.
          if (++depth > kSqlMaxNestingDepth) found = true;
          break;
        case sqltRightParenthesis: --depth; break;
        case sqltEqual: case sqltNotEqual: case sqltLess: case sqltEqualOrLess:
        case sqltGreater: case sqltEqualOrGreater: case sqltLike: case sqltHas:
        case sqltIn: case sqltIs: case sqltBetween: case sqltNot: case sqltAnd: case sqltOr:
        // The end of the statement must count as found. With the parenthesis still open, depth
        // stays above zero and the loop would not stop by itself. The attempt then reports the
        // missing parenthesis.
        case sqltExists: case sqltContains: case sqltEndOfStatement:
          found = true;
          break;
        default: break;
      }
      if (found) break;
      NextToken();
    } while (depth > 0);
  } catch (const ESqlParser&) {
    found = true;  // the attempt reports the error itself
  }
  // Runs on every path, also after a scanner error, so the caller finds the opening parenthesis
  // current again.
  RestoreState(saved);
  return found;
}

std::unique_ptr<TQvlBooleanFactor> TSqlParser::ParseBooleanFactor() {
  bool isNot = false;
  if (Is(sqltNot)) {
    isNot = true;
    NextToken();
  }
  if (Is(sqltLeftParenthesis)) {
    // "(" condition ")" is tried first; when that fails, the same text is
    // read again as a predicate: (a + 1) > 2. A parenthesis that cannot hold
    // a condition, or one where the attempt failed before, is read as a
    // predicate at once.
    const int32_t start = FLastTokenPos;
    const bool failedBefore = FFailedConditionStarts.contains(start);
    // The memory is asked first, as it is cheaper than MayHoldCondition, which scans up to the
    // matching parenthesis.
    if (!failedBefore && MayHoldCondition()) {
      const TScanState saved = SaveState();
      try {
        // The guard stands inside the try so that its own error also reaches the handler below,
        // which lets it through.
        TNestingGuard guard(*this);
        NextToken();
        auto condition = ParseSearchCondition();
        Expect(sqltRightParenthesis);
        return TQvlBooleanFactor::CreateSearchCondition(std::move(condition), isNot);
      } catch (...) {
        // Exceeded nesting has to leave all levels at once; a second reading would only go as deep
        // again. The flag tells it apart because the guard raises it with the same message as a
        // plain syntax error.
        if (FNestingExceeded) throw;
        RestoreState(saved);
        // Text can be reached again when an enclosing attempt fails, for example a parenthesis
        // within a CASE condition. Without the mark the failing attempt would be repeated on each
        // such reading, and the work would double with each level.
        FFailedConditionStarts.insert(start);
      }
    }
    return ParsePredicate(isNot);
  }
  if (Is(sqltContains)) return ParseContains(isNot);
  if (Is(sqltExists)) {
    // EXISTS has no left side, so the node gets only the operator and the query.
    auto comparison = std::make_unique<TQvlSqlSubQueryComparison>();
    comparison->SetIsNot(isNot);
    comparison->SetComparisonOperator(tcoExists);
    NextToken();
    Expect(sqltLeftParenthesis);
    comparison->SetSubQuery(ParseQuery());
    Expect(sqltRightParenthesis);
    return comparison;
  }
  return ParsePredicate(isNot);
}

std::unique_ptr<TQvlBooleanFactor> TSqlParser::ParseContains(bool IsNot) {
  auto predicate = std::make_unique<TQvlSqlFulltextPredicate>();
  predicate->SetIsNot(IsNot);
  NextToken();
  Expect(sqltLeftParenthesis);
  if (!Is(sqltParameter) && !Is(sqltString)) RaiseUnexpected(sqltString);
  predicate->SetExpressionLeft(ParseExpression());
  Expect(sqltIn);
  String table;
  String column;
  // Each entry yields a table and column pair with empty strings for what is left open: t.a gives
  // t and a, b gives an empty table, t.* an empty column, and a lone asterisk leaves both empty.
  for (;;) {
    if (Is(sqltAsterisk)) {
      NextToken();
      table.clear();
      column.clear();
    } else if (IsIdOrRef()) {
      String name = TakeText();
      if (Is(sqltDot)) {
        NextToken();
        table = std::move(name);
        column = Is(sqltAsterisk) ? (NextToken(), String()) : TakeName();
      } else {
        table.clear();
        column = std::move(name);
      }
    }
    predicate->AddSearchColumn(table, column);
    if (!Is(sqltComma)) break;
    NextToken();
  }
  Expect(sqltRightParenthesis);
  return predicate;
}

std::unique_ptr<TQvlBooleanFactor> TSqlParser::ParsePredicate(bool IsNot) {
  auto left = ParseExpression();
  // NOT may also stand after the left side, as in x NOT LIKE y. It flips the flag instead of
  // setting it, so NOT x NOT LIKE y comes out as not negated.
  if (Is(sqltNot)) {
    IsNot = !IsNot;
    NextToken();
  }
  // Moves the left side into the factor, so it may run only once on a path. It also returns the
  // base type, which is why the branches fill in a subquery before they call it.
  const auto finish = [&](std::unique_ptr<TQvlBooleanFactor> factor, TQvlComparisonOperator op) {
    factor->SetIsNot(IsNot);
    factor->SetComparisonOperator(op);
    factor->SetExpressionLeft(std::move(left));
    return factor;
  };
  TQvlComparisonOperator op = tcoNone;
  switch (FLastTokenType) {
    case sqltEqual: op = tcoEqual; break;
    case sqltNotEqual: op = tcoUnequal; break;
    case sqltLess: op = tcoLess; break;
    case sqltEqualOrLess: op = tcoLessOrEqual; break;
    case sqltGreater: op = tcoGreater; break;
    case sqltEqualOrGreater: op = tcoGreaterOrEqual; break;
    case sqltLike: op = tcoLike; break;
    case sqltHas: op = tcoHas; break;
    default: break;
  }
  // tcoNone means that none of the simple comparison tokens was found. BETWEEN, IN and IS have
  // right sides of their own form and are handled in the second switch.
  if (op != tcoNone) {
    NextToken();
    if (Is(sqltAll) || Is(sqltAny) || Is(sqltSome)) {
      auto comparison = std::make_unique<TQvlSqlSubQueryComparison>();
      // ANY and SOME are stored alike, as not ALL. The word has to be read before NextToken
      // replaces it.
      comparison->SetIsAll(platform::rtl::SameText(FLastTokenString, u"ALL"));
      NextToken();
      Expect(sqltLeftParenthesis);
      comparison->SetSubQuery(ParseQuery());
      Expect(sqltRightParenthesis);
      return finish(std::move(comparison), op);
    }
    auto factor = finish(std::make_unique<TQvlBooleanFactor>(), op);
    factor->SetExpressionRight(ParseExpression());
    if (op == tcoLike && Is(sqltEscape)) {
      NextToken();
      CheckToken(sqltString);
      // The length is counted in char16_t units, so a character that needs a surrogate pair is
      // refused as well.
      if (FLastTokenString.size() != 1) RaiseError(kSqlSyntaxErrorMessage, FoundTokenText());
      factor->SetLikeEscapeChar(FLastTokenString[0]);
      NextToken();
    }
    return factor;
  }
  switch (FLastTokenType) {
    case sqltBetween: {
      NextToken();
      auto factor = finish(std::make_unique<TQvlBooleanFactor>(), tcoBetween);
      // The lower bound goes into the extra right side, the upper bound into the usual one.
      // ParseExpression stops at AND, so in x BETWEEN 1 AND 5 AND y = 2 the first AND is consumed
      // here and the second is left to ParseBooleanTerm.
      factor->SetExpressionRightEx(ParseExpression());
      Expect(sqltAnd);
      factor->SetExpressionRight(ParseExpression());
      return factor;
    }
    case sqltIn: {
      NextToken();
      Expect(sqltLeftParenthesis);
      // Only SELECT directly after the parenthesis makes this a subquery. Anything else is read as
      // a list of at least one expression.
      if (Is(sqltSelect)) {
        auto comparison = std::make_unique<TQvlSqlSubQueryComparison>();
        comparison->SetSubQuery(ParseQuery());
        Expect(sqltRightParenthesis);
        return finish(std::move(comparison), tcoIn);
      }
      auto values = std::make_unique<TQvlSqlValueSet>();
      values->AddExpression(ParseExpression());
      while (Is(sqltComma)) {
        NextToken();
        values->AddExpression(ParseExpression());
      }
      Expect(sqltRightParenthesis);
      auto factor = finish(std::make_unique<TQvlBooleanFactor>(), tcoIn);
      factor->SetValueSet(std::move(values));
      return factor;
    }
    case sqltIs: {
      NextToken();
      // IS NOT NULL has an operator of its own and does not touch IsNot, so a NOT before the
      // predicate stays a separate negation.
      TQvlComparisonOperator isOp = tcoIsNull;
      if (Is(sqltNot)) {
        isOp = tcoIsNotNull;
        NextToken();
      }
      Expect(sqltNull);
      return finish(std::make_unique<TQvlBooleanFactor>(), isOp);
    }
    default: RaiseUnexpected(sqltEqual);
  }
}

}  // namespace engine
