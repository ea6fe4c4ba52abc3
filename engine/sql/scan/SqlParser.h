// The QuorvelSQL parser object: its scanner (text to tokens), the dialect's
// fixed tables (keywords, type names, function names, token texts, encryption
// names), the syntax errors with their position, and the grammar that turns
// statements, expressions and conditions into statement trees (its
// productions live in SqlParserStatements.cpp and SqlParserExpressions.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlTypes.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/schema/QvlLanguageServices.h"
#include "platform/rtl/String.h"
#include "platform/rtl/StringList.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

class TQvlCatalog;
class TQvlDataFunc;
class TQvlSqlCommand;
class TQvlSqlQuery;
class TQvlSqlTableExpression;
class TQvlSqlTableTerm;
class TQvlSqlTablePrimitive;
class TQvlSqlSelectExpression;
class TQvlSqlTableReference;
class TQvlSqlSortSpecification;
class TQvlSqlColumnDefinition;
class TQvlSqlTableDefinitionCommand;
class TQvlSqlCheckConstraint;
class TQvlCandidateKeyDef;
class TQvlForeignKeyDef;
class TQvlFunction;

// ---------------------------------------------------------------------------
// Token types, in their fixed order

enum class TSqlTokenType : uint8_t {
  sqltAction, sqltAdd, sqltAll, sqltAlter, sqltAnd, sqltAny, sqltAs, sqltAsc, sqltAsterisk,
  sqltAt, sqltBetween, sqltBoth, sqltBy, sqltCascade, sqltCase, sqltCheck, sqltCollate,
  sqltColumn, sqltComma, sqltConstraint, sqltContains, sqltContaining, sqltCorresponding,
  sqltCreate, sqltCross, sqltDat, sqltDataType, sqltDefault, sqltDelete, sqltDesc,
  sqltDictionary, sqltDistinct, sqltDiv, sqltDivisor, sqltDot, sqltDrop, sqltElse,
  sqltEncryption, sqltEnd, sqltEndOfStatement, sqltEqual, sqltEqualOrGreater, sqltEqualOrLess,
  sqltEscape, sqltExcept, sqltExclamationMark, sqltExists, sqltFalse, sqltFor, sqltForeign,
  sqltFrom, sqltFull, sqltFulltextIndex, sqltGroup, sqltGreater, sqltHas, sqltHaving,
  sqltIdentifier, sqltIn, sqltIndex, sqltInner, sqltInsert, sqltIntersect, sqltInto, sqltIs,
  sqltJoin, sqltKey, sqltLeading, sqltLeftParenthesis, sqltLeft, sqltLess, sqltLevel, sqltLike,
  sqltMinus, sqltMod, sqltModify, sqltNo, sqltNot, sqltNotEqual, sqltNull, sqltNumber, sqltOn,
  sqltOr, sqltOrder, sqltOuter, sqltParameter, sqltPassword, sqltPipe, sqltPlus, sqltPrecision,
  sqltPrimary, sqltReference, sqltReferences, sqltRename, sqltRight, sqltRightParenthesis,
  sqltSelect, sqltSemicolon, sqltSet, sqltSome, sqltString, sqltTable, sqltThen, sqltTo,
  sqltTop, sqltTrailing, sqltTrue, sqltUnion, sqltUnique, sqltUpdate, sqltValues, sqltWhen,
  sqltWhere,
};
inline constexpr int kSqlTokenTypeCount = 113;
static_assert(static_cast<int>(TSqlTokenType::sqltWhere) + 1 == kSqlTokenTypeCount);

// ---------------------------------------------------------------------------
// Table rows

struct TSqlKeyword {
  StringView Text;  // upper case
  TSqlTokenType TokenType;
};

struct TSqlFunctionName {
  StringView Name;
  TFunctionId Function;
  int8_t MinArgs;
  int8_t MaxArgs;
};

struct TSqlEncryptionName {
  StringView Name;
  TQvlEncryptionMethod Method;
};

// ---------------------------------------------------------------------------
// Errors

// The unit name every parser error carries.
inline constexpr char16_t kSqlErrorUnitName[] = u"SQL command";

inline constexpr int16_t kSqlSyntaxErrorMessage = kMsgExpressionSyntax;
inline constexpr int16_t kSqlCharNotAllowedMessage = kMsgCharacterNotAllowed;
inline constexpr int16_t kUnknownIdentifierMessage = kMsgUnknownIdentifier;
inline constexpr int16_t kSqlUnexpectedTokenMessage = kMsgTokenExpected;
inline constexpr int16_t kSqlTooManyValuesMessage = kMsgTooManyValues;

// How deep parentheses, sub-queries, CASE, function calls and joins may
// nest; deeper text is syntax error 25, so that no text can exhaust the
// stack.
inline constexpr int32_t kSqlMaxNestingDepth = 256;

// The class library's parser error: a text the grammar refuses that is not
// an SQL syntax error (the argument of CURRENTRECORDID).
QVL_DECLARE_EXCEPTION(EParserError, platform::rtl::Exception);

// A registered data function found by name: its parameter counts and how
// to make its call node (a TQuorvelPlFunction of the descriptor).
struct TSqlDataFuncInfo {
  int32_t MinParamCount = 0;
  int32_t MaxParamCount = 0;
  std::function<std::unique_ptr<TQvlFunction>()> CreateNode;
};
// Looks a name up in the registered data functions; false when none.
using TSqlDataFuncLookup = std::function<bool(StringView Name, TSqlDataFuncInfo& Info)>;

// A token other than the expected one: message 56 with the expected token's
// text and the found text; Desc stays empty.
class EQvlSqlUnexpectedToken : public ESqlParser {
 public:
  EQvlSqlUnexpectedToken(const String& Expected, String Found, String Line, int32_t Row,
                         int32_t Column);

  const String& TokenFound() const noexcept { return FTokenFound; }

 private:
  String FTokenFound;
};

// ---------------------------------------------------------------------------
// The parser

// Lives for one parse of one text. The scanner always holds exactly one
// current token (type, text, 1-based position); productions inspect it and
// call NextToken to advance. Not copyable; not shared between threads.
class TSqlParser {
 public:
  TSqlParser() = default;
  TSqlParser(const TSqlParser&) = delete;
  TSqlParser& operator=(const TSqlParser&) = delete;
  virtual ~TSqlParser() = default;

  const String& StatementText() const noexcept { return FStatementText; }
  void SetStatementText(String Text) {
    FStatementText = std::move(Text);
    FLastTokenString = StringView();
  }
  // "?" is a positional parameter and ":" is not allowed.
  bool IsOdbcCompatible() const noexcept { return FIsOdbcCompatible; }
  void SetIsOdbcCompatible(bool Value) noexcept { FIsOdbcCompatible = Value; }
  // Numbers may use the locale's decimal separator.
  bool AllowLocalFormats() const noexcept { return FAllowLocalFormats; }
  void SetAllowLocalFormats(bool Value) noexcept { FAllowLocalFormats = Value; }

  // Where the grammar finds the registered data functions; without one, a
  // name that is neither a type name nor a standard function is a column.
  void SetDataFuncLookup(TSqlDataFuncLookup Lookup) { FDataFuncLookup = std::move(Lookup); }

  // Stores the catalog (not owned), goes back to the first character and
  // scans the first token.
  void InitParsing(TQvlCatalog* Catalog);

  // --- The grammar (nodes returned belong to the caller) -----------------

  // InitParsing, then one statement.
  std::unique_ptr<TQvlSqlCommand> ParseFirstStatement(TQvlCatalog* Catalog);
  // None at the end of the text, else the next statement.
  std::unique_ptr<TQvlSqlCommand> ParseNextStatement(TQvlCatalog* Catalog);
  // One arithmetic expression from the current token.
  std::unique_ptr<TQvlExpression> ParseExpression();
  // InitParsing, then one search condition; text after it is not checked.
  std::unique_ptr<TQvlSearchCondition> ParseCondition(TQvlCatalog* Catalog);
  // From the first character: one factor.
  std::unique_ptr<TQvlFactor> ParseParameter();
  // Raises the unexpected-token error with "<end of statement>" expected
  // unless the text has ended.
  void ParseEnd();

  // Where the current token stands: row (1 plus the line feeds before it),
  // column (from 1 within its line) and its line without the line break.
  // A text given after PASSWORD shows as '***' in the line.
  int32_t LastTokenRow() const;
  int32_t LastTokenColumn() const;
  String CurrentStatementLine() const;

  // --- The dialect's tables ----------------------------------------------

  static std::span<const TSqlKeyword> Keywords();
  static std::span<const TSqlTypeName> TypeNames();
  static std::span<const TSqlFunctionName> FunctionNames();
  static std::span<const TSqlEncryptionName> EncryptionNames();

  // The keyword's token type for an upper-case word; none for a plain word.
  static std::optional<TSqlTokenType> FindKeyword(StringView UpperText);
  // Index of the first type-name entry equal to Name (ASCII case ignored); -1.
  static int FindTypeName(StringView Name);
  // Index of the first function-name entry equal to Name (ASCII case
  // ignored); -1 when none.
  static int FindFunctionName(StringView Name);
  // Index of the first function-name entry with that id; -1 when none.
  static int FindFunction(TFunctionId Function);
  // The method named Name (ASCII case ignored); none for an unknown name.
  static std::optional<TQvlEncryptionMethod> FindEncryptionName(StringView Name);
  // Name of the first type-name entry of that SQL type; empty when none.
  static String GetSqlTypeName(TQvlSqlType SqlType);
  // The engine column type of the SQL type; -1 for sqlNone.
  static int16_t GetQvlType(TQvlSqlType SqlType);
  // The text that names an expected token: its symbol, else its special
  // text, else its first keyword, else empty.
  static String TokenText(TSqlTokenType TokenType);

 protected:
  // --- Scanner operations of the grammar ---------------------------------

  // Makes the next token current; raises message 45 or 56 on bad text.
  void NextToken();
  // One saved scanner position for backtracking (the parameter count runs on).
  void SavePosition();
  void RestorePosition();
  // Raises the unexpected-token error unless the current token is TokenType.
  void CheckToken(TSqlTokenType TokenType);
  // CheckToken, then NextToken.
  void Expect(TSqlTokenType TokenType);
  // Accepts an identifier, a quoted name or a string; else the
  // unexpected-token error with a name expected.
  void CheckName();
  // Message 56: TokenType expected, the current token found.
  [[noreturn]] void RaiseUnexpected(TSqlTokenType TokenType);
  // An ESqlParser with Code and Desc at the current token's position. Desc
  // is shown as given: the current token's text goes in as FoundTokenText().
  [[noreturn]] void RaiseError(int16_t Code, const String& Desc);
  // The current token's text as errors show it ("***" for a text given
  // after PASSWORD).
  String FoundTokenText() const;

  TSqlTokenType LastTokenType() const noexcept { return FLastTokenType; }
  // The current token's text as a string of its own.
  const String& LastTokenString() const {
    FTokenCopy.assign(FLastTokenString);
    return FTokenCopy;
  }
  int32_t LastTokenPos() const noexcept { return FLastTokenPos; }
  int32_t ParameterCount() const noexcept { return FParameterCount; }
  TQvlCatalog* Catalog() const noexcept { return FCatalog; }

  // A scanner position with the parameter count, for nested backtracking.
  // A token text the scanner built (not a piece of the statement text) is
  // kept as a copy.
  struct TScanState {
    int32_t StatementPos = 1;
    TSqlTokenType TokenType = TSqlTokenType::sqltEndOfStatement;
    StringView TokenString;
    String BuiltText;
    bool IsBuilt = false;
    int32_t TokenPos = 1;
    int32_t ParameterCount = 0;
    uint32_t TokenHash = 0;
  };
  TScanState SaveState() const;
  void RestoreState(const TScanState& State);

 private:
  // Counts one level of nesting for its lifetime; error 25 beyond the limit.
  class TNestingGuard {
   public:
    explicit TNestingGuard(TSqlParser& Parser);
    ~TNestingGuard() { --FParser.FDepth; }
    TNestingGuard(const TNestingGuard&) = delete;
    TNestingGuard& operator=(const TNestingGuard&) = delete;

   private:
    TSqlParser& FParser;
  };

  bool Is(TSqlTokenType TokenType) const noexcept { return FLastTokenType == TokenType; }
  bool IsName() const noexcept;      // identifier, quoted name or string
  bool IsIdOrRef() const noexcept;   // identifier or quoted name
  // The current token's text, then the next token.
  String TakeText();
  // CheckName, then TakeText.
  String TakeName();
  // An identifier or quoted name (else "<identifier>" expected), taken.
  String TakeIdOrRef();
  // A table name: identifier, quoted name or string, taken; else
  // "<identifier>" expected.
  String TakeTableName();
  // name {"." name}, joined with ".".
  String ParseDottedName();
  // A "," directly at the start of a list is skipped.
  void SkipLeadingComma();

  // --- Statements ----------------------------------------------------------
  std::unique_ptr<TQvlSqlCommand> ParseStatement();
  std::unique_ptr<TQvlSqlQuery> ParseQuery();
  std::unique_ptr<TQvlSqlTableExpression> ParseTableExpression();
  std::unique_ptr<TQvlSqlTableTerm> ParseTableTerm();
  // After UNION, EXCEPT or INTERSECT: [ALL] [CORRESPONDING [BY (columns)]].
  template <class TNode>
  void ParseSetQuantifiers(TNode& Node);
  std::unique_ptr<TQvlSqlTablePrimitive> ParseTablePrimitive();
  std::unique_ptr<TQvlSqlSelectExpression> ParseSelectExpression();
  void ParseSelectList(TQvlSqlSelectExpression& Select);
  void ParseColumnList(platform::rtl::TStringList& List);
  std::unique_ptr<TQvlSqlTableReference> ParseTableReference();
  std::unique_ptr<TQvlSqlSortSpecification> ParseSortSpecification();
  std::unique_ptr<TQvlSqlCommand> ParseInsert();
  std::unique_ptr<TQvlSqlCommand> ParseUpdate();
  std::unique_ptr<TQvlSqlCommand> ParseDelete();
  std::unique_ptr<TQvlSqlCommand> ParseCreateTable();
  std::unique_ptr<TQvlSqlCommand> ParseAlterTable();
  std::unique_ptr<TQvlSqlCommand> ParseCreateIndex(bool Unique);
  std::unique_ptr<TQvlSqlCommand> ParseCreateFulltextIndex();
  std::unique_ptr<TQvlSqlCommand> ParseUpdateIndex();
  std::unique_ptr<TQvlSqlCommand> ParseDrop();
  // Table options; Alter tells the defaults and records ENCRYPTION.
  void ParseTableOptions(TQvlSqlTableDefinitionCommand& Command, bool Alter);
  // A CHECK, FOREIGN, PRIMARY or UNIQUE constraint named Name.
  bool ParseConstraint(TQvlSqlTableDefinitionCommand& Command, const String& Name);
  std::unique_ptr<TQvlSqlColumnDefinition> ParseColumnDefinition();
  std::unique_ptr<TQvlSqlColumnDefinition> ParseColumnType(String ColumnName);
  std::unique_ptr<TQvlSqlCheckConstraint> ParseCheck(const String& Name);
  std::unique_ptr<TQvlCandidateKeyDef> ParseCandidateKey(const String& Name);
  std::unique_ptr<TQvlForeignKeyDef> ParseForeignKey(const String& Name);
  // "(" id-or-ref {"," id-or-ref} ")"
  std::vector<String> ParseNameList();
  // An expression that must be a plain column reference.
  std::unique_ptr<TQvlExpression> ParseColumnReference();

  // --- Expressions and conditions -----------------------------------------
  std::unique_ptr<TQvlTerm> ParseTerm();
  std::unique_ptr<TQvlFactor> ParseFactor();
  std::unique_ptr<TQvlFactor> ParseCaseOperation(TSqlFactorSign Sign);
  void ParseIdentifierFactor(TQvlSimpleFactor& Factor);
  void ParseColumnName(TQvlSimpleFactor& Factor);
  std::unique_ptr<TQvlFunction> ParseStandardFunction(int FunctionIndex);
  std::unique_ptr<TQvlFunction> ParseDataFunction(const TSqlDataFuncInfo& Info);
  std::unique_ptr<TQvlSearchCondition> ParseSearchCondition();
  std::unique_ptr<TQvlBooleanTerm> ParseBooleanTerm();
  std::unique_ptr<TQvlBooleanFactor> ParseBooleanFactor();
  std::unique_ptr<TQvlBooleanFactor> ParsePredicate(bool IsNot);
  std::unique_ptr<TQvlBooleanFactor> ParseContains(bool IsNot);
  // Whether the parenthesis at the current token can hold a condition: a
  // scan to its closing parenthesis finds a word or operator that only a
  // condition has. False means a condition must fail there.
  bool MayHoldCondition();

  // Character at a 1-based position; 0 past the end (callers test AtEnd).
  char16_t CharAt(int32_t Pos) const {
    return AtEnd(Pos) ? char16_t{0} : FStatementText[static_cast<size_t>(Pos - 1)];
  }
  bool AtEnd(int32_t Pos) const { return Pos < 1 || static_cast<size_t>(Pos) > FStatementText.size(); }
  // The current token's text: Length characters of the statement text from
  // the 0-based Start, or the text the scanner built.
  void SetTokenText(int32_t Start, int32_t Length) {
    FLastTokenString = StringView(FStatementText).substr(static_cast<size_t>(Start), static_cast<size_t>(Length));
  }
  void SetBuiltTokenText(String Text) {
    FTokenBuffer = std::move(Text);
    FLastTokenString = FTokenBuffer;
  }
  bool IsBuiltTokenText() const noexcept {
    return !FTokenBuffer.empty() && FLastTokenString.data() == FTokenBuffer.data();
  }
  // Which type-name and function-name entries the identifier names (-1:
  // none), from one hash of its text.
  static uint32_t NameHash(StringView Text);
  static int FindTypeName(StringView Name, uint32_t Hash);
  static int FindFunctionName(StringView Name, uint32_t Hash);
  void ScanQuoted(char16_t Opener, char16_t Closer, TSqlTokenType TokenType);
  void ScanNumber();
  void ScanIdentifier();
  void ScanNamedParameter();
  void ScanOdbcParameter();
  // Message 45 about Ch at the current token's position.
  [[noreturn]] void RaiseCharNotAllowed(char16_t Ch);
  // The bare error of a password scan (no line, no position).
  [[noreturn]] void RaiseProbeError(int16_t Code) const;
  // The 0-based [start, end) ranges of the texts given after PASSWORD from
  // the text's start up to Limit (0-based), found by a scan of their own.
  std::vector<std::pair<int32_t, int32_t>> PasswordSpans(int32_t Limit) const;
  // 0-based start and end of the current token's line.
  std::pair<int32_t, int32_t> LineBounds() const;

  TQvlCatalog* FCatalog = nullptr;
  bool FIsOdbcCompatible = false;
  bool FAllowLocalFormats = false;
  String FStatementText;
  int32_t FParameterCount = 0;
  int32_t FStatementPos = 1;
  // The current token's text: a piece of FStatementText, or FTokenBuffer
  // where the scanner had to build it (a quoted text with doubled quotes, a
  // numbered parameter), or a fixed text.
  StringView FLastTokenString;
  String FTokenBuffer;
  mutable String FTokenCopy;
  int32_t FLastTokenPos = 1;
  TSqlTokenType FLastTokenType = TSqlTokenType::sqltEndOfStatement;
  // The hash of a word's text in upper case (NameHash), taken as it is read;
  // only for identifiers.
  uint32_t FLastTokenHash = 0;
  // The position SavePosition keeps (the parameter count runs on).
  TScanState FSaved;
  // A scan that only looks for password texts: its errors carry no line.
  bool FMaskProbe = false;
  // 1-based opening delimiter of a quoted text that the text's end cut off
  // (0: none), for the password scan.
  int32_t FOpenQuotePos = 0;
  TSqlDataFuncLookup FDataFuncLookup;
  // The current nesting depth of the grammar; set when a text went deeper
  // than allowed (no backtrack then hides the error).
  int32_t FDepth = 0;
  bool FNestingExceeded = false;
  // Token positions of "(" where a condition was tried and failed: a second
  // visit reads the predicate at once.
  std::unordered_set<int32_t> FFailedConditionStarts;
};

}  // namespace engine
