// The procedural language's scanner: cuts module and report-job text into
// tokens for the compiler and the catalog, looks up the keyword table and
// raises the language's syntax errors with unit, line text, line and column.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/schema/QvlLanguageServices.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/String.h"

namespace engine {

class TQvlDataType;

// ---------------------------------------------------------------------------
// Keyword table

struct TQplKeyword {
  std::u16string_view Text;
  TQplTokenType Token;
};

// Statement keywords first (looked up for every identifier), then the format
// keywords of job text (looked up only after a line-initial ".").
inline constexpr int kQplStatementKeywordCount = 37;
inline constexpr int kQplKeywordCount = 44;

inline constexpr std::array<TQplKeyword, kQplKeywordCount> kQplKeywords = {{
    {u"and", TQplTokenType::tptAnd},
    {u"boolean", TQplTokenType::tptBoolean},
    {u"date", TQplTokenType::tptDate},
    {u"datetime", TQplTokenType::tptDateTime},
    {u"else", TQplTokenType::tptElse},
    {u"elseif", TQplTokenType::tptElseif},
    {u"elsif", TQplTokenType::tptElseif},
    {u"end", TQplTokenType::tptEnd},
    {u"endproc", TQplTokenType::tptEndProcedure},
    {u"except", TQplTokenType::tptExcept},
    {u"false", TQplTokenType::tptFalse},
    {u"finally", TQplTokenType::tptFinally},
    {u"for", TQplTokenType::tptFor},
    {u"if", TQplTokenType::tptIf},
    {u"integer", TQplTokenType::tptInteger},
    {u"next", TQplTokenType::tptNext},
    {u"not", TQplTokenType::tptNot},
    {u"or", TQplTokenType::tptOr},
    {u"procedure", TQplTokenType::tptProcedure},
    {u"record", TQplTokenType::tptRecord},
    {u"real", TQplTokenType::tptReal},
    {u"repeat", TQplTokenType::tptRepeat},
    {u"select", TQplTokenType::tptSelect},
    {u"string", TQplTokenType::tptString},
    {u"time", TQplTokenType::tptTime},
    {u"to", TQplTokenType::tptTo},
    {u"then", TQplTokenType::tptThen},
    {u"true", TQplTokenType::tptTrue},
    {u"try", TQplTokenType::tptTry},
    {u"until", TQplTokenType::tptUntil},
    {u"update", TQplTokenType::tptUpdate},
    {u"var", TQplTokenType::tptVar},
    {u"vardef", TQplTokenType::tptVarDef},
    {u"RJust", TQplTokenType::tptRForm},
    {u"CJust", TQplTokenType::tptCForm},
    {u"LJust", TQplTokenType::tptLForm},
    {u"while", TQplTokenType::tptWhile},
    {u"data", TQplTokenType::tptData},
    {u"epilogue", TQplTokenType::tptEpilogue},
    {u"font", TQplTokenType::tptFont},
    {u"footer", TQplTokenType::tptFooter},
    {u"header", TQplTokenType::tptHeader},
    {u"prologue", TQplTokenType::tptPrologue},
    {u"setfont", TQplTokenType::tptSetFont},
}};

// The token of Name among the statement keywords (case- and accent-
// insensitive, built-in collation); tptIdentifier when it is none.
TQplTokenType FindStatementKeyword(StringView Name);
// The same among the format keywords; tptDottedIdentifier when none.
TQplTokenType FindFormatKeyword(StringView Name);
// The text that stands for TokenType in "expected" messages: "End of input",
// "Identifier", "Number", "String", else the first statement keyword of that
// type, else empty.
String ExpectedTokenText(TQplTokenType TokenType);

// A name folded to the weights of the built-in case- and accent-insensitive
// collation ("ß" as "SS"): names that compare equal fold equal. Exposed for
// the keyword hash and its tests.
String FoldQplName(StringView Name);

// ---------------------------------------------------------------------------
// Compile errors of the scanner (EQplUnexpectedToken lives with the seam the
// catalog catches it through)

inline constexpr int16_t kQplSyntaxErrorMessage = kMsgExpressionSyntax;
inline constexpr int16_t kQplMemberExpectedMessage = kMsgNotAMember;

// "Syntax error in expression "%s"" with the caller's formatted message.
class EQplSyntaxError : public EQvlCompilerError {
 public:
  EQplSyntaxError(const String& Message, String UnitName, String Line, int32_t LineNo,
                  int32_t CharNo);
};

// ""%s" is not a method or property of class "%s"": what code completion
// reads to offer the members of a class.
class EQplMemberExpected : public EQvlCompilerError {
 public:
  EQplMemberExpected(const String& Found, const String& ClassName, bool IsStatic,
                     uint16_t ClassId, String UnitName, String Line, int32_t LineNo,
                     int32_t CharNo);

  bool Static() const noexcept { return FStatic; }
  uint16_t ClassId() const noexcept { return FClassId; }
  // Set by the compiler when the error arises in an argument; null otherwise.
  const TQvlDataType* ExpectedDataType() const noexcept { return FExpectedDataType; }
  void SetExpectedDataType(const TQvlDataType* DataType) noexcept { FExpectedDataType = DataType; }

 private:
  bool FStatic;
  uint16_t FClassId;
  const TQvlDataType* FExpectedDataType = nullptr;
};

// ---------------------------------------------------------------------------
// Scanner

// A saved scanner position with its current token. Line and column are kept
// so that errors raised after a look-ahead point at the right place.
struct TQplScannerState {
  int32_t SourcePos;
  TQplTokenType TokenType;
  String TokenString;
  int32_t SourceLineNo;
  int32_t LineStart;
  int32_t SourceCharNo;
  int32_t TokenStart;
  int32_t TokenLineNo;
  int32_t TokenLineStart;
  bool CurrentIsNewLine;
};

class TQPlScanner final : public IQplScanner {
 public:
  TQPlScanner();

  // IQplScanner
  void Initialize(const String& SourceCode, const String& UnitName) override;
  void ReadNextToken(bool LineBreakIsToken) override;
  TQplTokenType CurrentTokenType() const override { return FCurrentTokenType; }
  const String& CurrentTokenString() const override { return FCurrentTokenString; }
  void CheckTokenType(TQplTokenType TokenType) override;
  void SkipToken(TQplTokenType TokenType) override;
  void ReadToToken(TQplTokenType TokenType, String& Text) override;
  String ReplaceIdentifier(const String& Text, const String& Ident1,
                           const String& Ident2) const override;
  bool IsValidIdentifier(const String& Text) const override { return IsValidName(Text); }

  // Tokens from then on at or after (LineNo, CharNo) read as
  // tptBreakingSymbol (code completion); 0 switches it off.
  void SetBreakingSymbol(int32_t LineNo, int32_t CharNo);

  // The next token of report-job text.
  void ReadNextFormat();
  void SkipFormat(TQplTokenType TokenType);
  // The current token must be the identifier Identifier (name comparison).
  void SkipIdentifier(StringView Identifier);
  bool IsIdentifier(StringView Identifier) const;
  // A tptText token of the characters up to Ch or the line end; the position
  // stays on Ch.
  void ReadToChar(char16_t Ch);
  // Skips the rest of the line and every line break after it.
  void ReadToNewLine();
  // Back to the current token's first character.
  void StepBack();
  // Back to the end of the token before the current one (before the blanks
  // and line breaks the last read skipped), so that job text can go on
  // right after an expression.
  void StepBackToPreviousEnd();
  const String& SourceCode() const noexcept { return FSourceCode; }
  // 1-based position of the current token's first character.
  int32_t CurrentTokenPosition() const { return FTokenStart; }
  // The current numeric literal as a whole number; error 56 ("Integer")
  // when it is none.
  int64_t GetCurrentInteger() const;

  void SaveState();
  void RestoreState();
  void ClearState();

  // 1 to 40 characters, a letter first, then identifier characters.
  static bool IsValidName(StringView Text);
  // A letter stays first, else "I_" begins the name; characters that may
  // not stand in a name become "_".
  static String MakeValidIdentifier(StringView Text);

  // Error factories: position, line text and unit of the current token.
  EQplSyntaxError CreateSyntaxError(StringView Msg, platform::rtl::FormatArgs Args) const;
  EQplUnexpectedToken CreateUnexpectedTokenException(const String& ExpectedIdentifier) const;
  EQplUnexpectedToken CreateUnexpectedTokenException(const String& StringFound,
                                                     TQplTokenType ExpectedTokenType) const;
  [[noreturn]] void UnexpectedToken(const String& StringFound,
                                    TQplTokenType ExpectedTokenType) const;
  EQplMemberExpected MemberExpected(const String& ClassName, bool IsStatic,
                                    uint16_t ClassId) const;

  const String& SourceUnitName() const noexcept { return FSourceUnitName; }
  int32_t SourcePos() const noexcept { return FSourcePos; }
  // Line of the position (after a line-break token, the next line).
  int32_t SourceLineNo() const noexcept { return FSourceLineNo; }
  // Line and column of the current token's first character.
  int32_t TokenLineNo() const noexcept { return FTokenLineNo; }
  int32_t SourceCharNo() const noexcept { return FSourceCharNo; }
  bool CurrentIsNewLine() const noexcept { return FCurrentIsNewLine; }
  // The whole text of the current token's line, without its line break.
  String CurrentLineText() const;

 private:
  bool AtEnd(int32_t Pos) const { return Pos > static_cast<int32_t>(FSourceCode.size()); }
  // The character at 1-based Pos; 0 beyond the end.
  char16_t At(int32_t Pos) const { return AtEnd(Pos) ? u'\0' : FSourceCode[Pos - 1]; }
  bool AtLineBreak(int32_t Pos) const;
  // Consumes the line break at the position and counts the line.
  void SkipLineBreak();
  void BeginToken();
  void SetToken(TQplTokenType TokenType, String Text);
  void ReadStringLiteral(char16_t Delimiter);
  void ReadNumericLiteral();
  // A plain or braced name at the position.
  String ReadName();
  void ReadSymbol(char16_t C);
  void ReadNewLineToken();
  void MarkBreakingSymbol();

  String FSourceCode;
  String FSourceUnitName;
  int32_t FSourcePos = 1;
  int32_t FSourceLineNo = 1;
  int32_t FLineStart = 1;  // position of the first character of the position's line
  int32_t FSourceCharNo = 1;
  int32_t FTokenStart = 1;
  int32_t FTokenLineNo = 1;
  int32_t FTokenLineStart = 1;
  String FCurrentTokenString;
  TQplTokenType FCurrentTokenType = TQplTokenType::tptNone;
  bool FCurrentIsNewLine = false;
  int32_t FPrevEndPos = 1;
  int32_t FPrevEndLineNo = 1;
  int32_t FPrevEndLineStart = 1;
  int32_t FBreakingSymbolLineNo = 0;
  int32_t FBreakingSymbolCharNo = 0;
  std::vector<TQplScannerState> FStateStack;
};

// The scanner that the language services hand to the catalog.
std::unique_ptr<IQplScanner> CreateQplScanner();

}  // namespace engine
