// The procedural language's scanner. Tokens never span lines: a line break is
// either skipped or a token of its own, so every token has one line and column.

#include "engine/sql/pl/QPlScanner.h"

#include <algorithm>

#include "engine/storage/base/mkStrUtils.h"

namespace engine {

using platform::rtl::Exception;
using platform::rtl::FormatArg;

namespace {

constexpr char16_t kCR = u'\r';
constexpr char16_t kLF = u'\n';
// "ß" has a constant of its own because it folds to two characters, which FoldChar cannot return;
// FoldedHash and FoldQplName both handle it before they call FoldChar.
constexpr char16_t kSharpS = 0xDF;

// ---------------------------------------------------------------------------
// Character classes

bool IsBlank(char16_t C) { return C <= 32 && C != kCR && C != kLF; }

// Only A to Z and the German umlauts count as letters. A name that starts with another accented
// letter, such as "é", has to be written in braces.
bool IsLetter(char16_t C) {
  if ((C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z')) return true;
  switch (C) {
    case 0xC4:  // Ä
    case 0xD6:  // Ö
    case 0xDC:  // Ü
    case 0xE4:  // ä
    case 0xF6:  // ö
    case 0xFC:  // ü
      return true;
    default:
      return false;
  }
}

bool IsDigit(char16_t C) { return C >= u'0' && C <= u'9'; }

// The minus sign belongs to names, so "Net-Price" is one identifier and "a- b" starts with the
// name "a-". A subtraction after a name therefore needs a blank before the minus. "ß" may stand
// inside a name but cannot begin one, since IsLetter leaves it out.
bool IsIdentifierChar(char16_t C) {
  return IsLetter(C) || IsDigit(C) || C == u'-' || C == u'_' || C == kSharpS;
}

// Dates (1.2.2023), times (12:30) and time stamps (1.2.2023_12:30).
bool IsNumberChar(char16_t C) { return IsDigit(C) || C == u'.' || C == u':' || C == u'_'; }

// ---------------------------------------------------------------------------
// Keyword hashing. The fold gives every character its weight under the
// built-in collation without case and accents, so a hash over the folded
// text picks the candidate keyword and the collation confirms it.

constexpr char16_t FoldChar(char16_t C) {
  // Lower case goes to upper case by the fixed distance of 32, for example "a" (97) to "A" (65).
  // The accented ranges below also give upper case, so one pass removes both case and accent.
  if (C >= u'a' && C <= u'z') return static_cast<char16_t>(C - 32);
  if (C == u'^') return u' ';
  // ASCII characters that are left and everything above 0xFF stand for themselves. The rest of the
  // function deals only with 0x80 to 0xFF.
  if (C < 0x80 || C > 0xFF) return C;
  switch (C) {
    case 0x8A: case 0x9A: return u'S';  // Š š
    case 0x8C: case 0x9C: return u'O';  // Œ œ
    case 0x9F: case 0xDD: case 0xFD: case 0xFF: return u'Y';
    case 0xC7: case 0xE7: return u'C';
    case 0xD0: case 0xF0: return u'D';
    case 0xD1: case 0xF1: return u'N';
    case 0xD8: case 0xF8: return u'O';
    default: break;
  }
  if ((C >= 0xC0 && C <= 0xC6) || (C >= 0xE0 && C <= 0xE6)) return u'A';
  if ((C >= 0xC8 && C <= 0xCB) || (C >= 0xE8 && C <= 0xEB)) return u'E';
  if ((C >= 0xCC && C <= 0xCF) || (C >= 0xEC && C <= 0xEF)) return u'I';
  if ((C >= 0xD2 && C <= 0xD6) || (C >= 0xF2 && C <= 0xF6)) return u'O';
  if ((C >= 0xD9 && C <= 0xDC) || (C >= 0xF9 && C <= 0xFC)) return u'U';
  // What reaches this point has no base letter here, for example 0xD7 and 0xF7, which the ranges
  // above leave out on purpose: they are the multiplication and division signs between the
  // accented letters.
  return C;
}

// FNV-1a over the folded characters ("ß" counts as "SS").
constexpr uint32_t FoldedHash(std::u16string_view Name) {
  // The start value and the factor are the standard 32-bit FNV-1a constants. The arithmetic is
  // unsigned, so its overflow is well defined and gives the same result at compile time and at run
  // time.
  uint32_t h = 2166136261u;
  auto add = [&h](char16_t c) {
    // Each character goes in as two bytes, low byte first. The order matters only in that keywords
    // and looked-up names must use the same one, which they do by sharing this function.
    h = (h ^ (c & 0xFFu)) * 16777619u;
    h = (h ^ (c >> 8)) * 16777619u;
  };
  for (const char16_t c : Name) {
    if (c == kSharpS) {
      add(u'S');
      add(u'S');
    } else {
      add(FoldChar(c));
    }
  }
  return h;
}

// Runs at compile time, so a lookup has to hash just the name it was given. Entry i belongs to
// kQplKeywords[i]; FindKeyword relies on the two arrays having the same order.
constexpr std::array<uint32_t, kQplKeywordCount> MakeKeywordHashes() {
  std::array<uint32_t, kQplKeywordCount> h{};
  for (int i = 0; i < kQplKeywordCount; ++i) h[i] = FoldedHash(kQplKeywords[i].Text);
  return h;
}

constexpr std::array<uint32_t, kQplKeywordCount> kKeywordHashes = MakeKeywordHashes();

// The entry among [First, Last) whose text equals Name; -1 when none.
int FindKeyword(StringView Name, int First, int Last) {
  // The hash is a filter: different texts may share one, so the collation decides. The reverse
  // must hold as well: a name that the collation takes as equal but that folds to another hash is
  // not found, so FoldChar has to follow the collation.
  const uint32_t h = FoldedHash(Name);
  for (int i = First; i < Last; ++i)
    if (kKeywordHashes[i] == h && CompareNamesBuiltIn(Name, kQplKeywords[i].Text) == 0) return i;
  return -1;
}

String Str(std::u16string_view S) { return String(S); }

}  // namespace

// The keyword table is split in two: the statement keywords fill the entries from 0 to
// kQplStatementKeywordCount - 1 and the format keywords the rest. A word that is only a format
// keyword is thus an ordinary identifier in statements.
TQplTokenType FindStatementKeyword(StringView Name) {
  const int i = FindKeyword(Name, 0, kQplStatementKeywordCount);
  return i < 0 ? TQplTokenType::tptIdentifier : kQplKeywords[i].Token;
}

// Searches the second part of the table. An unknown word after the dot is no error here; it
// becomes a dotted identifier and the caller decides what it means.
TQplTokenType FindFormatKeyword(StringView Name) {
  const int i = FindKeyword(Name, kQplStatementKeywordCount, kQplKeywordCount);
  return i < 0 ? TQplTokenType::tptDottedIdentifier : kQplKeywords[i].Token;
}

// Gives the "expected" part of an unexpected-token message. A type that is neither one of the four
// named here nor in the statement part of the keyword table gives an empty text.
String ExpectedTokenText(TQplTokenType TokenType) {
  switch (TokenType) {
    case TQplTokenType::tptNone: return u"End of input";
    case TQplTokenType::tptIdentifier: return u"Identifier";
    case TQplTokenType::tptNumericLiteral: return u"Number";
    case TQplTokenType::tptStringLiteral: return u"String";
    default: break;
  }
  for (int i = 0; i < kQplStatementKeywordCount; ++i)
    if (kQplKeywords[i].Token == TokenType) return Str(kQplKeywords[i].Text);
  return String();
}

// Applies the same fold as FoldedHash and returns the text, so spellings that differ only in case
// or accent give one result: "Straße" and "STRASSE" both become "STRASSE". The result can be
// longer than Name, because each "ß" adds a character.
String FoldQplName(StringView Name) {
  String out;
  out.reserve(Name.size());
  for (const char16_t c : Name) {
    if (c == kSharpS)
      out += u"SS";
    else
      out += FoldChar(c);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Errors

EQplSyntaxError::EQplSyntaxError(const String& Message, String UnitName, String Line,
                                 int32_t LineNo, int32_t CharNo)
    : EQvlCompilerError(kQplSyntaxErrorMessage, std::move(UnitName), std::move(Line), LineNo,
                        CharNo, {FormatArg(Message)}) {}

// Besides the message, the exception keeps the class id and whether a static member was wanted, so
// that a handler can work with them without taking the text apart.
EQplMemberExpected::EQplMemberExpected(const String& Found, const String& ClassName,
                                       bool IsStatic, uint16_t ClassId, String UnitName,
                                       String Line, int32_t LineNo, int32_t CharNo)
    : EQvlCompilerError(kQplMemberExpectedMessage, std::move(UnitName), std::move(Line), LineNo,
                        CharNo, {FormatArg(Found), FormatArg(ClassName)}),
      FStatic(IsStatic),
      FClassId(ClassId) {}

// ---------------------------------------------------------------------------
// Scanner

TQPlScanner::TQPlScanner() { FStateStack.reserve(10); }

// Starts a new text and drops any saved states. No token is read yet: the current token is tptNone
// until the caller calls ReadNextToken or ReadNextFormat. A breaking symbol set earlier stays in
// force.
void TQPlScanner::Initialize(const String& SourceCode, const String& UnitName) {
  // Positions are 32-bit; a text beyond that cannot be a program.
  if (SourceCode.size() >= static_cast<size_t>(INT32_MAX))
    throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  FSourceCode = SourceCode;
  FSourceUnitName = UnitName;
  // Positions count from 1, so the character at position p has the index p - 1 in FSourceCode; the
  // substr calls below subtract that 1. The end position is the size plus 1, which the size check
  // above keeps within 32 bits.
  FSourcePos = 1;
  FSourceLineNo = 1;
  FLineStart = 1;
  FPrevEndPos = 1;
  FPrevEndLineNo = 1;
  FPrevEndLineStart = 1;
  FSourceCharNo = 1;
  FTokenStart = 1;
  FTokenLineNo = 1;
  FTokenLineStart = 1;
  FCurrentTokenString.clear();
  FCurrentTokenType = TQplTokenType::tptNone;
  FCurrentIsNewLine = false;
  FStateStack.clear();
}

// Sets the place from which MarkBreakingSymbol turns tokens into breaking symbols. A line number
// of 0 or less switches this off.
void TQPlScanner::SetBreakingSymbol(int32_t LineNo, int32_t CharNo) {
  FBreakingSymbolLineNo = LineNo;
  FBreakingSymbolCharNo = CharNo;
}

bool TQPlScanner::AtLineBreak(int32_t Pos) const {
  if (AtEnd(Pos)) return false;
  const char16_t c = At(Pos);
  return c == kCR || c == kLF;
}

// The scan position must be on a line break. Code that passes a break has to come through here, or
// the line number and line start would no longer fit the position and errors would show the wrong
// line.
void TQPlScanner::SkipLineBreak() {
  // CR LF, a lone CR and a lone LF each end one line.
  if (At(FSourcePos) == kCR && !AtEnd(FSourcePos + 1) && At(FSourcePos + 1) == kLF)
    FSourcePos += 2;
  else
    ++FSourcePos;
  ++FSourceLineNo;
  FLineStart = FSourcePos;
}

// Fixes the start of the token, so it must run after blanks have been skipped and before the
// token's characters are consumed. The column counts from 1: with a line start of 11 and a scan
// position of 15 it is 5.
void TQPlScanner::BeginToken() {
  FTokenStart = FSourcePos;
  FTokenLineNo = FSourceLineNo;
  FTokenLineStart = FLineStart;
  FSourceCharNo = FSourcePos - FLineStart + 1;
}

void TQPlScanner::SetToken(TQplTokenType TokenType, String Text) {
  FCurrentTokenType = TokenType;
  FCurrentTokenString = std::move(Text);
}

void TQPlScanner::ReadNextToken(bool LineBreakIsToken) {
  // Remembers where the previous token ended, before blanks, comments and line breaks are passed
  // over. StepBackToPreviousEnd needs this point.
  FPrevEndPos = FSourcePos;
  FPrevEndLineNo = FSourceLineNo;
  FPrevEndLineStart = FLineStart;
  FCurrentIsNewLine = false;
  while (!AtEnd(FSourcePos)) {
    // A comment is skipped only up to its line break. The next round of the loop then treats the
    // break like any other, so a line that ends in a comment still gives a new-line token when the
    // caller wants one.
    const char16_t c = At(FSourcePos);
    if (IsBlank(c)) {
      ++FSourcePos;
    } else if (c == u'.' && At(FSourcePos + 1) == u'.' && !AtEnd(FSourcePos + 1)) {
      while (!AtEnd(FSourcePos) && !AtLineBreak(FSourcePos)) ++FSourcePos;
    } else if ((c == kCR || c == kLF) && !LineBreakIsToken) {
      SkipLineBreak();
      FCurrentIsNewLine = true;
    } else {
      break;
    }
  }
  BeginToken();
  if (AtEnd(FSourcePos)) {
    SetToken(TQplTokenType::tptNone, String());
  } else {
    const char16_t c = At(FSourcePos);
    // A line break gets here only when LineBreakIsToken is set; otherwise the loop above has
    // already passed over it.
    if (c == kCR || c == kLF) {
      ReadNewLineToken();
    } else if (c == u'"' || c == u'\'') {
      ReadStringLiteral(c);
    } else if (c == u'#') {
      ++FSourcePos;
      SetToken(TQplTokenType::tptNotEqual, u"#");
    } else if (c == u'$') {
      ++FSourcePos;
      // The "$" is not part of the token text, and the name after it goes through the same keyword
      // lookup as one without it. StepBack and ReplaceIdentifier still see the "$", because they
      // work from FTokenStart.
      String name = ReadName();
      const TQplTokenType type = FindStatementKeyword(name);
      SetToken(type, std::move(name));
    } else if (IsDigit(c)) {
      ReadNumericLiteral();
    } else {
      ReadSymbol(c);
    }
  }
  // Must come last: it needs the end of the token and replaces the type that was just set.
  MarkBreakingSymbol();
}

// Makes one token for one line break, so an empty line gives a token of its own. The text is the
// break as written, one or two characters.
void TQPlScanner::ReadNewLineToken() {
  const int32_t start = FSourcePos;
  SkipLineBreak();
  SetToken(TQplTokenType::tptNewLine,
           FSourceCode.substr(static_cast<size_t>(start - 1),
                              static_cast<size_t>(FSourcePos - start)));
}

// Returns the text without delimiters: "a""b" in double quotes becomes a"b. The other kind of
// quote needs no doubling. The scan position moves only once the closing delimiter is found, so an
// unterminated string leaves it at the opening one.
void TQPlScanner::ReadStringLiteral(char16_t Delimiter) {
  String text;
  int32_t pos = FSourcePos + 1;
  for (;;) {
    if (AtEnd(pos) || AtLineBreak(pos)) throw Exception(u"Unterminated string");
    const char16_t c = At(pos);
    if (c == Delimiter) {
      if (AtEnd(pos + 1) || At(pos + 1) != Delimiter) break;
      ++pos;  // a doubled delimiter stands for one
    }
    text += c;
    ++pos;
  }
  FSourcePos = pos + 1;
  SetToken(TQplTokenType::tptStringLiteral, std::move(text));
}

// Collects characters without checking the form, so "1.2.2023_12:30" is one token and so is "1.5".
// What the number means is for the caller to decide. In "5..note" the token is "5" and the rest is
// a comment.
void TQPlScanner::ReadNumericLiteral() {
  const int32_t start = FSourcePos;
  // ".." begins a comment even right after a number.
  while (!AtEnd(FSourcePos) && IsNumberChar(At(FSourcePos)) &&
         !(At(FSourcePos) == u'.' && !AtEnd(FSourcePos + 1) && At(FSourcePos + 1) == u'.'))
    ++FSourcePos;
  SetToken(TQplTokenType::tptNumericLiteral,
           FSourceCode.substr(static_cast<size_t>(start - 1),
                              static_cast<size_t>(FSourcePos - start)));
}

String TQPlScanner::ReadName() {
  if (AtEnd(FSourcePos)) UnexpectedToken(String(), TQplTokenType::tptIdentifier);
  const char16_t c = At(FSourcePos);
  if (c == u'{') {
    // A braced name may hold blanks but ends with its line.
    int32_t pos = FSourcePos + 1;
    while (!AtEnd(pos) && !AtLineBreak(pos) && At(pos) != u'}') ++pos;
    if (AtEnd(pos) || At(pos) != u'}') UnexpectedToken(u"EOL", TQplTokenType::tptIdentifier);
    // The start is the position of the brace used as an index, which is already the character
    // after it. For "{ab}" at position 1 the closing brace is at 4, so this takes 2 characters
    // from index 1, "ab", and scanning goes on at 5.
    String name = FSourceCode.substr(static_cast<size_t>(FSourcePos),
                                     static_cast<size_t>(pos - FSourcePos - 1));
    FSourcePos = pos + 1;
    return name;
  }
  // The character is passed to the error explicitly, because FCurrentTokenString still holds the
  // previous token at this point.
  if (!IsLetter(c)) UnexpectedToken(String(1, c), TQplTokenType::tptIdentifier);
  const int32_t start = FSourcePos;
  while (!AtEnd(FSourcePos) && IsIdentifierChar(At(FSourcePos))) ++FSourcePos;
  return FSourceCode.substr(static_cast<size_t>(start - 1),
                            static_cast<size_t>(FSourcePos - start));
}

void TQPlScanner::ReadSymbol(char16_t C) {
  using T = TQplTokenType;
  // At the end of the text the next character reads as zero, which matches none of the
  // two-character operators, so a final "<" is still a plain less-than.
  const char16_t next = AtEnd(FSourcePos + 1) ? u'\0' : At(FSourcePos + 1);
  auto take = [this](T type, int32_t length) {
    SetToken(type, FSourceCode.substr(static_cast<size_t>(FSourcePos - 1),
                                      static_cast<size_t>(length)));
    FSourcePos += length;
  };
  switch (C) {
    case u'(': return take(T::tptLeftParenthesis, 1);
    case u')': return take(T::tptRightParenthesis, 1);
    case u'[': return take(T::tptLeftBracket, 1);
    case u']': return take(T::tptRightBracket, 1);
    case u'.': return take(T::tptDot, 1);
    case u',': return take(T::tptComma, 1);
    case u';': return take(T::tptSemicolon, 1);
    case u'+': return take(T::tptPlus, 1);
    case u'-': return take(T::tptMinus, 1);
    case u'*': return take(T::tptAsterisk, 1);
    case u'/': return take(T::tptSlash, 1);
    case u'=': return take(T::tptEqual, 1);
    case u':': return next == u'=' ? take(T::tptAssignment, 2) : take(T::tptColon, 1);
    case u'<':
      if (next == u'=') return take(T::tptLessOrEqual, 2);
      if (next == u'>') return take(T::tptNotEqual, 2);
      return take(T::tptLessThan, 1);
    case u'>': return next == u'=' ? take(T::tptGreaterOrEqual, 2) : take(T::tptGreaterThan, 1);
    default: break;
  }
  // Whatever is no symbol must begin a name. ReadName raises the unexpected-token error for a
  // character that cannot, such as "_" or "%".
  String name = ReadName();
  const TQplTokenType type = FindStatementKeyword(name);
  SetToken(type, std::move(name));
}

void TQPlScanner::MarkBreakingSymbol() {
  if (FBreakingSymbolLineNo <= 0) return;
  // Column just after the token (an empty token counts as one character).
  const int32_t end = std::max(FSourcePos, FTokenStart + 1) - FTokenLineStart + 1;
  if (FTokenLineNo > FBreakingSymbolLineNo ||
      (FTokenLineNo == FBreakingSymbolLineNo && end > FBreakingSymbolCharNo))
    FCurrentTokenType = TQplTokenType::tptBreakingSymbol;
}

// Takes the scan position back to the end of the token before the current one, so that
// ReadNextFormat or ReadToChar can read the blanks and line breaks that ReadNextToken skipped. The
// current token itself stays set until the next read.
void TQPlScanner::StepBackToPreviousEnd() {
  FSourcePos = FPrevEndPos;
  FSourceLineNo = FPrevEndLineNo;
  FLineStart = FPrevEndLineStart;
}

// The counterpart of ReadNextToken for the text parts of a program, where blanks and line breaks
// count. A line is cut into plain text, "$" marks and its break, and nothing is skipped.
void TQPlScanner::ReadNextFormat() {
  FPrevEndPos = FSourcePos;
  FPrevEndLineNo = FSourceLineNo;
  FPrevEndLineStart = FLineStart;
  FCurrentIsNewLine = false;
  BeginToken();
  if (AtEnd(FSourcePos)) {
    SetToken(TQplTokenType::tptNone, String());
  } else {
    const char16_t c = At(FSourcePos);
    const char16_t next = AtEnd(FSourcePos + 1) ? u'\0' : At(FSourcePos + 1);
    // A dot begins a format command only as the very first character of a line; after a blank or
    // other text it is plain text.
    if (c == u'.' && FSourcePos == FLineStart) {
      ++FSourcePos;
      String name = ReadName();
      const TQplTokenType type = FindFormatKeyword(name);
      SetToken(type, std::move(name));
    } else if (c == u'$' && next != u'$') {
      ++FSourcePos;
      SetToken(TQplTokenType::tptOutputFormat, u"$");
    } else if (c == kCR || c == kLF) {
      ReadNewLineToken();
    } else {
      String text;
      // The branches above have dealt with a single "$" and with line breaks, so this loop takes
      // at least one character and the scanner cannot stand still.
      while (!AtEnd(FSourcePos) && !AtLineBreak(FSourcePos)) {
        if (At(FSourcePos) == u'$') {
          if (AtEnd(FSourcePos + 1) || At(FSourcePos + 1) != u'$') break;
          ++FSourcePos;  // "$$" stands for one "$"
        }
        text += At(FSourcePos);
        ++FSourcePos;
      }
      SetToken(TQplTokenType::tptText, std::move(text));
    }
  }
  MarkBreakingSymbol();
}

void TQPlScanner::CheckTokenType(TQplTokenType TokenType) {
  if (FCurrentTokenType != TokenType) UnexpectedToken(FCurrentTokenString, TokenType);
}

// Checks first and reads afterwards, so on an error the current token is still the offending one
// and the message shows its place. The next token is read in statement mode, across line breaks.
void TQPlScanner::SkipToken(TQplTokenType TokenType) {
  CheckTokenType(TokenType);
  ReadNextToken(false);
}

// Like SkipToken, but what follows is read as text. Which of the two is called decides how the
// source after the token is cut up.
void TQPlScanner::SkipFormat(TQplTokenType TokenType) {
  CheckTokenType(TokenType);
  ReadNextFormat();
}

// For words that are not in the keyword table but have a meaning in certain places. A token that
// was recognised as a keyword does not match, whatever its text.
bool TQPlScanner::IsIdentifier(StringView Identifier) const {
  return FCurrentTokenType == TQplTokenType::tptIdentifier &&
         CompareNamesBuiltIn(FCurrentTokenString, Identifier) == 0;
}

void TQPlScanner::SkipIdentifier(StringView Identifier) {
  if (!IsIdentifier(Identifier)) throw CreateUnexpectedTokenException(String(Identifier));
  ReadNextToken(false);
}

// Makes the raw source up to Ch the current token, without trimming blanks. Ch itself is not
// consumed, and a line break or the end of the text stops it too, so the text may be empty and the
// caller must check what comes next.
void TQPlScanner::ReadToChar(char16_t Ch) {
  FCurrentIsNewLine = false;
  BeginToken();
  while (!AtEnd(FSourcePos) && !AtLineBreak(FSourcePos) && At(FSourcePos) != Ch) ++FSourcePos;
  SetToken(TQplTokenType::tptText,
           FSourceCode.substr(static_cast<size_t>(FTokenStart - 1),
                              static_cast<size_t>(FSourcePos - FTokenStart)));
}

// Drops the rest of the line and any empty lines after it. A following line that holds blanks is
// not empty and stops it. The current token is left as it was.
void TQPlScanner::ReadToNewLine() {
  while (!AtEnd(FSourcePos) && !AtLineBreak(FSourcePos)) ++FSourcePos;
  while (AtLineBreak(FSourcePos)) SkipLineBreak();
}

// Starts with the current token and stops on TokenType without consuming it. Text is put together
// from token texts, each followed by a blank, so quotes, braces and comments are gone and a result
// that is not empty ends in a blank.
void TQPlScanner::ReadToToken(TQplTokenType TokenType, String& Text) {
  Text.clear();
  // The end of the text stops it even when it reads as a breaking symbol.
  while (FCurrentTokenType != TokenType && FCurrentTokenType != TQplTokenType::tptNone &&
         !AtEnd(FTokenStart)) {
    if (!FCurrentTokenString.empty()) {
      Text += FCurrentTokenString;
      Text += u' ';
    }
    ReadNextToken(false);
  }
}

// The next read delivers the current token again, in the mode the caller then chooses.
void TQPlScanner::StepBack() {
  // Back to where the token began: its source may be longer than its text
  // (delimiters, doubled quotes, braces, "$").
  FSourcePos = FTokenStart;
  FSourceLineNo = FTokenLineNo;
  FLineStart = FTokenLineStart;
}

int64_t TQPlScanner::GetCurrentInteger() const {
  int64_t value = 0;
  // A numeric token may also be a date, a time or a decimal number, so "1.5" and "12:30" are
  // turned down here. A sign is a separate token and has to be handled by the caller.
  const bool digitsOnly =
      !FCurrentTokenString.empty() &&
      std::all_of(FCurrentTokenString.begin(), FCurrentTokenString.end(), IsDigit);
  if (FCurrentTokenType != TQplTokenType::tptNumericLiteral || !digitsOnly ||
      !TryTextToInt64(FCurrentTokenString, value))
    throw CreateUnexpectedTokenException(u"Integer");
  return value;
}

// Saves the place and the current token for a trial parse. States nest, and each one must be ended
// by a single RestoreState (go back) or ClearState (stay at the place reached).
void TQPlScanner::SaveState() {
  FStateStack.push_back({FSourcePos, FCurrentTokenType, FCurrentTokenString, FSourceLineNo,
                         FLineStart, FSourceCharNo, FTokenStart, FTokenLineNo, FTokenLineStart,
                         FCurrentIsNewLine});
}

void TQPlScanner::RestoreState() {
  if (FStateStack.empty()) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  TQplScannerState& s = FStateStack.back();
  FSourcePos = s.SourcePos;
  FCurrentTokenType = s.TokenType;
  FCurrentTokenString = std::move(s.TokenString);
  FSourceLineNo = s.SourceLineNo;
  FLineStart = s.LineStart;
  FSourceCharNo = s.SourceCharNo;
  FTokenStart = s.TokenStart;
  FTokenLineNo = s.TokenLineNo;
  FTokenLineStart = s.TokenLineStart;
  FCurrentIsNewLine = s.CurrentIsNewLine;
  // The entry goes last, because s refers to it until here.
  FStateStack.pop_back();
}

void TQPlScanner::ClearState() {
  if (FStateStack.empty()) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  FStateStack.pop_back();
}

// Tests for a name that can be written without braces. The limit of 40 characters applies here and
// not in ReadName, and the keyword table is not consulted.
bool TQPlScanner::IsValidName(StringView Text) {
  if (Text.empty() || Text.size() > 40 || !IsLetter(Text.front())) return false;
  return std::all_of(Text.begin() + 1, Text.end(), IsIdentifierChar);
}

// Replaces each unsuitable character by "_", so "2. Name" becomes "I_2__Name". An empty text stays
// empty, the length is not limited, and different texts can give the same identifier.
String TQPlScanner::MakeValidIdentifier(StringView Text) {
  String out;
  if (Text.empty()) return out;
  out.reserve(Text.size() + 2);
  // A first character that is no letter follows "I_"; it stays only when it
  // may stand in a name.
  if (IsLetter(Text.front()))
    out += Text.front();
  else
    out += String(u"I_") + (IsIdentifierChar(Text.front()) ? Text.front() : u'_');
  for (const char16_t c : Text.substr(1)) out += IsIdentifierChar(c) ? c : u'_';
  return out;
}

// Works on a scanner of its own, so the position and saved states of this one are untouched.
// Tokens are joined by one blank; comments and line breaks are lost. Replacing Qty by Net Sum in
// Qty + "Qty" gives {Net Sum} + "Qty", since a string literal is no identifier.
String TQPlScanner::ReplaceIdentifier(const String& Text, const String& Ident1,
                                      const String& Ident2) const {
  // Each token comes back as it was written, so that the result scans to the
  // same tokens (quotes, braces and "$" kept); a replacement that is no plain
  // name is braced.
  TQPlScanner scanner;
  // The unit name is passed on so that errors name this unit; their line and column count within
  // Text.
  scanner.Initialize(Text, FSourceUnitName);
  String result;
  for (scanner.ReadNextToken(false); scanner.FCurrentTokenType != TQplTokenType::tptNone;
       scanner.ReadNextToken(false)) {
    if (!result.empty()) result += u' ';
    const StringView source =
        StringView(scanner.FSourceCode)
            .substr(static_cast<size_t>(scanner.FTokenStart - 1),
                    static_cast<size_t>(scanner.FSourcePos - scanner.FTokenStart));
    if (scanner.FCurrentTokenType == TQplTokenType::tptIdentifier &&
        CompareNamesBuiltIn(scanner.FCurrentTokenString, Ident1) == 0) {
      StringView rest = source;
      if (!rest.empty() && rest.front() == u'$') {
        result += u'$';
        rest.remove_prefix(1);
      }
      // Braces that were there are kept even when the new name does not need them.
      const bool braced = (!rest.empty() && rest.front() == u'{') || !IsValidName(Ident2);
      result += braced ? u"{" + Ident2 + u"}" : Ident2;
    } else {
      result += source;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Error factories

String TQPlScanner::CurrentLineText() const {
  // Starts from the line of the token, not of the scan position, which is already on the next line
  // after a new-line token.
  int32_t end = FTokenLineStart;
  while (!AtEnd(end) && !AtLineBreak(end)) ++end;
  return FSourceCode.substr(static_cast<size_t>(FTokenLineStart - 1),
                            static_cast<size_t>(end - FTokenLineStart));
}

// The factories return the exception instead of throwing it, so the caller writes the throw and
// the compiler sees that the path ends there. The place they report is the start of the current
// token.
EQplSyntaxError TQPlScanner::CreateSyntaxError(StringView Msg,
                                               platform::rtl::FormatArgs Args) const {
  return EQplSyntaxError(platform::rtl::Format(Msg, Args), FSourceUnitName, CurrentLineText(),
                         FTokenLineNo, FSourceCharNo);
}

EQplUnexpectedToken TQPlScanner::CreateUnexpectedTokenException(
    const String& ExpectedIdentifier) const {
  return EQplUnexpectedToken(ExpectedIdentifier, FCurrentTokenString, FSourceUnitName,
                             CurrentLineText(), FTokenLineNo, FSourceCharNo);
}

// For callers that found something other than the current token's text, such as ReadName, which
// fails before its token is complete.
EQplUnexpectedToken TQPlScanner::CreateUnexpectedTokenException(
    const String& StringFound, TQplTokenType ExpectedTokenType) const {
  return EQplUnexpectedToken(ExpectedTokenText(ExpectedTokenType), StringFound, FSourceUnitName,
                             CurrentLineText(), FTokenLineNo, FSourceCharNo);
}

void TQPlScanner::UnexpectedToken(const String& StringFound,
                                  TQplTokenType ExpectedTokenType) const {
  throw CreateUnexpectedTokenException(StringFound, ExpectedTokenType);
}

EQplMemberExpected TQPlScanner::MemberExpected(const String& ClassName, bool IsStatic,
                                               uint16_t ClassId) const {
  return EQplMemberExpected(FCurrentTokenString, ClassName, IsStatic, ClassId, FSourceUnitName,
                            CurrentLineText(), FTokenLineNo, FSourceCharNo);
}

// The caller owns the scanner and must call Initialize before reading from it.
std::unique_ptr<IQplScanner> CreateQplScanner() { return std::make_unique<TQPlScanner>(); }

}  // namespace engine
