// The QuorvelSQL scanner, the dialect's tables and the parser's error
// positions. Positions are 1-based indexes into the statement text, as the
// errors report them; the text is indexed with position - 1.
#include "engine/sql/scan/SqlParser.h"

#include <algorithm>
#include <array>
#include <bit>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkUtils.h"
#include "platform/rtl/Format.h"

namespace engine {

using enum TSqlTokenType;
using platform::rtl::Format;

namespace {

// ---------------------------------------------------------------------------
// Tables

constexpr std::array<TSqlKeyword, 92> kKeywords{{
    {u"ACTION", sqltAction},
    {u"ADD", sqltAdd},
    {u"ALL", sqltAll},
    {u"ALTER", sqltAlter},
    {u"AND", sqltAnd},
    {u"ANY", sqltAny},
    {u"AS", sqltAs},
    {u"ASC", sqltAsc},
    {u"ASCENDING", sqltAsc},
    {u"AT", sqltAt},
    {u"BETWEEN", sqltBetween},
    {u"BOTH", sqltBoth},
    {u"BY", sqltBy},
    {u"CASCADE", sqltCascade},
    {u"CASE", sqltCase},
    {u"CHECK", sqltCheck},
    {u"COLLATE", sqltCollate},
    {u"COLUMN", sqltColumn},
    {u"CONSTRAINT", sqltConstraint},
    {u"CONTAINING", sqltContaining},
    {u"CONTAINS", sqltContains},
    {u"CORRESPONDING", sqltCorresponding},
    {u"CREATE", sqltCreate},
    {u"CROSS", sqltCross},
    {u"DAT", sqltDat},
    {u"DEFAULT", sqltDefault},
    {u"DELETE", sqltDelete},
    {u"DESC", sqltDesc},
    {u"DESCENDING", sqltDesc},
    {u"DICTIONARY", sqltDictionary},
    {u"DIV", sqltDiv},
    {u"DISTINCT", sqltDistinct},
    {u"DROP", sqltDrop},
    {u"ENCRYPTION", sqltEncryption},
    {u"ELSE", sqltElse},
    {u"END", sqltEnd},
    {u"ESCAPE", sqltEscape},
    {u"EXCEPT", sqltExcept},
    {u"EXISTS", sqltExists},
    {u"FALSE", sqltFalse},
    {u"FOR", sqltFor},
    {u"FOREIGN", sqltForeign},
    {u"FROM", sqltFrom},
    {u"FULL", sqltFull},
    {u"FULLTEXTINDEX", sqltFulltextIndex},
    {u"GROUP", sqltGroup},
    {u"HAS", sqltHas},
    {u"HAVING", sqltHaving},
    {u"IN", sqltIn},
    {u"INDEX", sqltIndex},
    {u"INNER", sqltInner},
    {u"INSERT", sqltInsert},
    {u"INTERSECT", sqltIntersect},
    {u"INTO", sqltInto},
    {u"IS", sqltIs},
    {u"JOIN", sqltJoin},
    {u"KEY", sqltKey},
    {u"LEADING", sqltLeading},
    {u"LEFT", sqltLeft},
    {u"LEVEL", sqltLevel},
    {u"LIKE", sqltLike},
    {u"MOD", sqltMod},
    {u"MODIFY", sqltModify},
    {u"NO", sqltNo},
    {u"NOT", sqltNot},
    {u"NULL", sqltNull},
    {u"NUMERIC", sqltNull},  // reads exactly like NULL
    {u"ON", sqltOn},
    {u"OR", sqltOr},
    {u"ORDER", sqltOrder},
    {u"OUTER", sqltOuter},
    {u"PASSWORD", sqltPassword},
    {u"PRECISION", sqltPrecision},
    {u"PRIMARY", sqltPrimary},
    {u"REFERENCES", sqltReferences},
    {u"RENAME", sqltRename},
    {u"RIGHT", sqltRight},
    {u"SELECT", sqltSelect},
    {u"SET", sqltSet},
    {u"SOME", sqltSome},
    {u"TABLE", sqltTable},
    {u"THEN", sqltThen},
    {u"TO", sqltTo},
    {u"TOP", sqltTop},
    {u"TRAILING", sqltTrailing},
    {u"TRUE", sqltTrue},
    {u"UNION", sqltUnion},
    {u"UNIQUE", sqltUnique},
    {u"UPDATE", sqltUpdate},
    {u"VALUES", sqltValues},
    {u"WHEN", sqltWhen},
    {u"WHERE", sqltWhere},
}};

using enum TFunctionId;

// The argument counts of CAST, CURRENTRECORDID, EXTRACT, SUBSTRING and TRIM
// are never consulted: their productions read their own arguments.
constexpr std::array<TSqlFunctionName, 41> kFunctionNames{{
    {u"ABS", sftAbs, 1, 1},
    {u"AVG", sftAvg, 1, 1},
    {u"CAST", sftCast, 1, 1},
    {u"CEILING", sftCeiling, 1, 1},
    {u"CHAR_LENGTH", sftChar_Length, 1, 1},
    {u"CHR", sftChr, 1, 1},
    {u"COUNT", sftCount, 1, 1},
    {u"CURRENT_DATE", sftCurrent_Date, 0, 0},
    {u"CURRENT_TIME", sftCurrent_Time, 0, 0},
    {u"CURRENT_TIMESTAMP", sftCurrent_Timestamp, 0, 0},
    {u"CURRENTRECORDID", sftCurrentRecordId, 1, 0},
    {u"DIGITSTR", sftDigitStr, 1, 1},
    {u"EXCHANGE", sftExchange, 3, 3},
    {u"EXP", sftExp, 1, 1},
    {u"EXTRACT", sftExtract, 1, 1},
    {u"FILLSTR", sftFillStr, 3, 3},
    {u"FIRST", sftFirst, 1, 1},
    {u"FLOOR", sftFloor, 1, 1},
    {u"FRAC", sftFrac, 1, 1},
    {u"INT", sftInt, 1, 1},
    {u"LAST", sftLast, 1, 1},
    {u"LEN", sftLen, 1, 1},
    {u"LENGTH", sftLen, 1, 1},
    {u"LOG", sftLog, 1, 1},
    {u"LOWER", sftLower, 1, 1},
    {u"LTRIM", sftTrimLeading, 1, 2},
    {u"MAX", sftMax, 1, 1},
    {u"MIN", sftMin, 1, 1},
    {u"NOW", sftCurrent_Time, 0, 0},
    {u"NTIMES", sftNTimes, 2, 2},
    {u"RANDOM", sftRandom, 1, 1},
    {u"REALVAL", sftRealVal, 1, 1},
    {u"ROUND", sftRound, 2, 2},
    {u"RTRIM", sftTrimTrailing, 1, 1},
    {u"SQRT", sftSqrt, 1, 1},
    {u"STR", sftStr, 1, 6},
    {u"SUM", sftSum, 1, 1},
    {u"SUBSTRING", sftSubString, 1, 2},
    {u"TODAY", sftCurrent_Date, 0, 0},
    {u"TRIM", sftTrim, 1, 1},
    {u"UPPER", sftUpper, 1, 1},
}};

using enum TQvlEncryptionMethod;

// Names are compared without regard to ASCII case. AES and Rijndael give the same method, so a
// statement may use either.
constexpr std::array<TSqlEncryptionName, 8> kEncryptionNames{{
    {u"Default", temDefault},
    {u"None", temNone},
    {u"Protection", temProtection},
    {u"Classic", temClassic},
    {u"Fast", temFastEncrypt},
    {u"Blowfish", temBlowfish},
    {u"AES", temRijndael},
    {u"Rijndael", temRijndael},
}};

// How an error message writes a token type that is expected at some place.
struct TTokenText {
  TSqlTokenType TokenType;
  StringView Text;
};

constexpr std::array<TTokenText, 6> kSpecialTexts{{
    {sqltDataType, u"<data type>"},
    {sqltEndOfStatement, u"<end of statement>"},
    {sqltIdentifier, u"<identifier>"},
    {sqltReference, u"<name of table, index, column etc.>"},
    {sqltString, u"<string>"},
    {sqltNumber, u"<number>"},
}};

// TokenText walks this table before the keywords, so an expected sqltMod is reported as "%" and
// not as MOD. sqltPlus is reported as "+", although "||" scans to it as well.
constexpr std::array<TTokenText, 19> kSymbolTexts{{
    {sqltLeftParenthesis, u"("},
    {sqltRightParenthesis, u")"},
    {sqltComma, u","},
    {sqltSemicolon, u";"},
    {sqltAsterisk, u"*"},
    {sqltDot, u"."},
    {sqltEqual, u"="},
    {sqltNotEqual, u"!="},
    {sqltPlus, u"+"},
    {sqltMinus, u"-"},
    {sqltDivisor, u"/"},
    {sqltMod, u"%"},
    {sqltExclamationMark, u"!"},
    {sqltGreater, u">"},
    {sqltEqualOrGreater, u">="},
    {sqltLess, u"<"},
    {sqltEqualOrLess, u"<="},
    {sqltPipe, u"|"},
    {sqltParameter, u":"},
}};

constexpr StringView kEndOfStatementText = u"<end of statement>";
constexpr StringView kMaskedText = u"***";
// Stands for a quoted text that lies wholly on the reported line; kMaskedText replaces a piece of
// one, and the found token of an error.
constexpr StringView kMaskedLiteral = u"'***'";

// ---------------------------------------------------------------------------
// Character classes

// The classes of the characters below 256; every other character has none.
enum : uint8_t {
  // Each class is one bit, so a character can be in several: a digit has kIdentChar, kDigit and
  // kNumberChar, 4 + 8 + 16 = 28.
  kWhiteSpace = 1,
  kIdentStart = 2,  // identifier start and parameter start are the same set
  kIdentChar = 4,
  kDigit = 8,
  kNumberChar = 16,
};

// Filled at compile time, so that classifying a character while scanning costs one table access.
constexpr std::array<uint8_t, 256> MakeCharClasses() {
  std::array<uint8_t, 256> classes{};
  for (const char16_t c : StringView(u" \t\n\r")) classes[c] |= kWhiteSpace;
  for (char16_t c = u'A'; c <= u'Z'; ++c) classes[c] |= kIdentStart | kIdentChar;
  for (char16_t c = u'a'; c <= u'z'; ++c) classes[c] |= kIdentStart | kIdentChar;
  for (const char16_t c : StringView(u"\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC")) classes[c] |= kIdentStart | kIdentChar;
  for (char16_t c = u'0'; c <= u'9'; ++c) classes[c] |= kDigit | kIdentChar | kNumberChar;
  // These may continue a name but not start one. As the minus sign is among them, A-B scans as a
  // single identifier, and a subtraction of two columns needs a space before the sign.
  for (const char16_t c : StringView(u"\u00DF-_")) classes[c] |= kIdentChar;
  // With these a text such as 12:30 or 1.2.3 is taken as one number token; the scanner does not
  // check its form.
  for (const char16_t c : StringView(u"_.:")) classes[c] |= kNumberChar;
  return classes;
}
constexpr std::array<uint8_t, 256> kCharClasses = MakeCharClasses();

// The range test has to come first, since the table has no entry for characters from 256 up.
constexpr bool HasClass(char16_t c, uint8_t Class) { return c < 256 && (kCharClasses[c] & Class) != 0; }
bool IsWhiteSpace(char16_t c) { return HasClass(c, kWhiteSpace); }
bool IsIdentStart(char16_t c) { return HasClass(c, kIdentStart); }
bool IsDigit(char16_t c) { return HasClass(c, kDigit); }
bool IsIdentChar(char16_t c) { return HasClass(c, kIdentChar); }
bool IsNumberChar(char16_t c) { return HasClass(c, kNumberChar); }

// Folds only a to z. Umlauts stay as they are, so two names that differ in the case of an umlaut
// are different names here.
char16_t AsciiUpper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

bool SameTextAscii(StringView a, StringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

EQvlSqlUnexpectedToken::EQvlSqlUnexpectedToken(const String& Expected, String Found, String Line,
                                               int32_t Row, int32_t Column)
    : ESqlParser(kSqlUnexpectedTokenMessage, String(), kSqlErrorUnitName, std::move(Line), Row,
                 Column),
      FTokenFound(std::move(Found)) {
  // Found has been moved into FTokenFound by now, so the message must be built from the member and
  // not from the parameter.
  SetMessage(FormatEngineMessage(kSqlUnexpectedTokenMessage, {Expected, FTokenFound}));
}

// ---------------------------------------------------------------------------
// Tables

std::span<const TSqlKeyword> TSqlParser::Keywords() { return kKeywords; }
std::span<const TSqlTypeName> TSqlParser::TypeNames() { return SqlTypeNames(); }
std::span<const TSqlFunctionName> TSqlParser::FunctionNames() { return kFunctionNames; }
std::span<const TSqlEncryptionName> TSqlParser::EncryptionNames() { return kEncryptionNames; }

namespace {
// An upper bound, not the exact length: the longest keywords, CORRESPONDING and FULLTEXTINDEX,
// have 13 characters. ScanIdentifier skips the lookup for longer words.
constexpr size_t kLongestKeyword = 16;

// Hash of a name with its ASCII letters in upper case, one character at a
// time, so that the scanner takes it while it reads a word.
constexpr uint32_t kNameHashSeed = 2166136261u;
// The folding here must agree with AsciiUpper, which the name comparisons use. If the two
// differed, equal names could get different hashes and never be found. The product wraps at 32
// bits, which unsigned arithmetic defines.
constexpr uint32_t NameHashStep(uint32_t Hash, char16_t c) {
  return (Hash ^ (c >= u'a' && c <= u'z' ? c - 32u : c)) * 16777619u;
}
constexpr uint32_t NameHashOf(StringView Text) {
  uint32_t hash = kNameHashSeed;
  for (const char16_t c : Text) hash = NameHashStep(hash, c);
  return hash;
}

// A name table by hash, open addressing: each slot holds an entry's index
// + 1 (0 when empty) and the entry's hash. A lookup hashes the word once,
// starts at the slot the hash's top bits give, and compares a name only
// where the hashes agree; among equal names the first entry is found, as a
// walk finds it.
template <size_t Slots>
class TNameSlots {
  // Start turns the slot count into a number of bits, which needs a power of two. There must also
  // be more slots than entries, because a search for an absent name ends only at an empty slot.
  static_assert(std::has_single_bit(Slots));

 public:
  template <class Table, class Name>
  constexpr TNameSlots(const Table& Entries, Name NameOf) {
    // Entries go in by table order, so of two equal names the earlier one lies first on the probe
    // path and is the one Find meets.
    for (size_t i = 0; i < Entries.size(); ++i) {
      const uint32_t hash = NameHashOf(NameOf(Entries[i]));
      size_t slot = Start(hash);
      while (FIndexes[slot] != 0) slot = (slot + 1) % Slots;
      // The index is stored plus 1 in a byte, so a table may have at most 255 entries.
      FIndexes[slot] = static_cast<uint8_t>(i + 1);
      FHashes[slot] = hash;
    }
  }
  // The index of the first entry whose name Same finds equal to Text; -1
  // when none is.
  template <class Table, class Name, class Same>
  int Find(const Table& Entries, Name NameOf, StringView Text, Same IsSame) const {
    return Find(Entries, NameOf, Text, NameHashOf(Text), IsSame);
  }
  // The same with the text's hash already taken.
  template <class Table, class Name, class Same>
  int Find(const Table& Entries, Name NameOf, StringView Text, uint32_t Hash, Same IsSame) const {
    // Stopping at the first empty slot is right because entries are never removed: a name that was
    // pushed along on insertion has only filled slots before it. The remainder takes the walk from
    // the last slot back to the first.
    for (size_t slot = Start(Hash); FIndexes[slot] != 0; slot = (slot + 1) % Slots) {
      const size_t i = FIndexes[slot] - 1u;
      // Different names can share a hash, so the hash only saves comparisons and IsSame decides.
      if (FHashes[slot] == Hash && IsSame(NameOf(Entries[i]), Text)) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  // The top bits of the hash times the golden ratio: spreads names whose
  // low hash bits agree.
  static constexpr size_t Start(uint32_t Hash) {
    // For 256 slots countr_zero gives 8, the shift is 24, and the upper 8 bits remain as a slot
    // from 0 to 255. For 64 slots the shift is 26 and 6 bits remain.
    return static_cast<size_t>((Hash * 2654435769u) >> (32 - std::countr_zero(Slots)));
  }

  // A slot's hash has a meaning only where its index is not 0.
  std::array<uint8_t, Slots> FIndexes{};
  std::array<uint32_t, Slots> FHashes{};
};

// These tell the slot table where an entry keeps its name, since the entry types call that field
// differently.
constexpr auto KeywordText = [](const TSqlKeyword& K) { return K.Text; };
constexpr auto FunctionText = [](const TSqlFunctionName& F) { return F.Name; };
constexpr auto TypeText = [](const TSqlTypeName& T) { return T.Name; };
constexpr auto SameExactly = [](StringView A, StringView B) { return A == B; };
constexpr auto SameIgnoringCase = [](StringView A, StringView B) { return SameTextAscii(A, B); };
// A keyword (upper case) and a word in any case.
constexpr auto SameAsKeyword = [](StringView Keyword, StringView Word) {
  if (Keyword.size() != Word.size()) return false;
  for (size_t i = 0; i < Word.size(); ++i)
    if (AsciiUpper(Word[i]) != Keyword[i]) return false;
  return true;
};

// Keeps both tables less than half full, so that probe paths stay short and empty slots remain.
// The indexes also fit into a byte this way.
static_assert(kKeywords.size() < 128 && kFunctionNames.size() < 64);
constexpr TNameSlots<256> kKeywordSlots(kKeywords, KeywordText);
constexpr TNameSlots<128> kFunctionSlots(kFunctionNames, FunctionText);
}  // namespace

// Makes a keyword beyond the bound stop the build. Without this it would compile, but
// ScanIdentifier would read it as a plain identifier.
static_assert(std::all_of(kKeywords.begin(), kKeywords.end(),
                          [](const TSqlKeyword& K) { return K.Text.size() <= kLongestKeyword; }));
// No text is there twice.
static_assert([] {
  // Sorting a copy brings equal texts next to each other, where adjacent_find sees them. The
  // second of two equal keywords could never be found by a lookup.
  auto sorted = kKeywords;
  std::sort(sorted.begin(), sorted.end(), [](const TSqlKeyword& A, const TSqlKeyword& B) { return A.Text < B.Text; });
  return std::adjacent_find(sorted.begin(), sorted.end(), [](const TSqlKeyword& A, const TSqlKeyword& B) {
           return A.Text == B.Text;
         }) == sorted.end();
}());

// The text must already be in upper case. The hash ignores case but the comparison does not, so
// "select" reaches the slot of SELECT and still gives no result.
std::optional<TSqlTokenType> TSqlParser::FindKeyword(StringView UpperText) {
  const int found = kKeywordSlots.Find(kKeywords, KeywordText, UpperText, SameExactly);
  if (found < 0) return std::nullopt;
  return kKeywords[static_cast<size_t>(found)].TokenType;
}

// Gives the value that the lookups with a Hash parameter expect, so that one hash can serve
// several of them.
uint32_t TSqlParser::NameHash(StringView Text) { return NameHashOf(Text); }

int TSqlParser::FindTypeName(StringView Name) { return FindTypeName(Name, NameHashOf(Name)); }

// Hash must be the NameHash of Name, or a name that exists is missed. The table has 64 slots, so
// the type names must stay below that number for the search for an unknown name to end.
int TSqlParser::FindTypeName(StringView Name, uint32_t Hash) {
  // The type names live with the types; their table is made on first use.
  static const TNameSlots<64> slots(SqlTypeNames(), TypeText);
  return slots.Find(SqlTypeNames(), TypeText, Name, Hash, SameIgnoringCase);
}

int TSqlParser::FindFunctionName(StringView Name) { return FindFunctionName(Name, NameHashOf(Name)); }

// The result is an index into FunctionNames(), or -1 when the name is no function.
int TSqlParser::FindFunctionName(StringView Name, uint32_t Hash) {
  return kFunctionSlots.Find(kFunctionNames, FunctionText, Name, Hash, SameIgnoringCase);
}

// Several names can share one function, and the first in the table wins: sftLen gives LEN and not
// LENGTH, sftCurrent_Time gives CURRENT_TIME and not NOW.
int TSqlParser::FindFunction(TFunctionId Function) {
  for (size_t i = 0; i < kFunctionNames.size(); ++i)
    if (kFunctionNames[i].Function == Function) return static_cast<int>(i);
  return -1;
}

std::optional<TQvlEncryptionMethod> TSqlParser::FindEncryptionName(StringView Name) {
  for (const TSqlEncryptionName& e : kEncryptionNames)
    if (SameTextAscii(e.Name, Name)) return e.Method;
  return std::nullopt;
}

String TSqlParser::GetSqlTypeName(TQvlSqlType SqlType) { return String(SqlTypeName(SqlType)); }

int16_t TSqlParser::GetQvlType(TQvlSqlType SqlType) { return SqlTypeColumnType(SqlType); }

// Symbols come first, then the descriptive texts, then the keywords. Where keywords share a type
// the first is reported, so sqltNull reads NULL and not NUMERIC. A type in none of the tables
// gives an empty text.
String TSqlParser::TokenText(TSqlTokenType TokenType) {
  for (const TTokenText& t : kSymbolTexts)
    if (t.TokenType == TokenType) return String(t.Text);
  for (const TTokenText& t : kSpecialTexts)
    if (t.TokenType == TokenType) return String(t.Text);
  for (const TSqlKeyword& k : kKeywords)
    if (k.TokenType == TokenType) return String(k.Text);
  return String();
}

// ---------------------------------------------------------------------------
// Entry points

void TSqlParser::InitParsing(TQvlCatalog* Catalog) {
  FCatalog = Catalog;
  // The first token is read at once, because the grammar helpers look at the token already
  // scanned.
  FStatementPos = 1;
  NextToken();
}

// Raises when anything but white space and comments is left after the last token that was used.
void TSqlParser::ParseEnd() { CheckToken(sqltEndOfStatement); }

// ---------------------------------------------------------------------------
// Grammar helpers

void TSqlParser::SavePosition() { FSaved = SaveState(); }

void TSqlParser::RestorePosition() {
  // The count is carried over the restore. With a count of 0 at the save, a "?" read as Param1 and
  // read again after the restore becomes Param2.
  const int32_t count = FParameterCount;
  RestoreState(FSaved);
  FParameterCount = count;
}

// Looks only at the current token and does not move on; Expect does both.
void TSqlParser::CheckToken(TSqlTokenType TokenType) {
  if (FLastTokenType != TokenType) RaiseUnexpected(TokenType);
}

void TSqlParser::Expect(TSqlTokenType TokenType) {
  // The check has to come before the move, since an error takes its text and position from the
  // current token.
  CheckToken(TokenType);
  NextToken();
}

void TSqlParser::CheckName() {
  // A quoted string is accepted as a name as well. An unquoted keyword is not, as it carries its
  // own token type, so a table named like one has to be quoted.
  if (FLastTokenType != sqltIdentifier && FLastTokenType != sqltReference &&
      FLastTokenType != sqltString)
    RaiseUnexpected(sqltReference);
}

void TSqlParser::RaiseUnexpected(TSqlTokenType TokenType) {
  // Both the found text and the line pass through the password masking, so they are taken from
  // these helpers and not from the statement directly.
  throw EQvlSqlUnexpectedToken(TokenText(TokenType), FoundTokenText(), CurrentStatementLine(),
                               LastTokenRow(), LastTokenColumn());
}

void TSqlParser::RaiseError(int16_t Code, const String& Desc) {
  throw ESqlParser(Code, Desc, kSqlErrorUnitName, CurrentStatementLine(), LastTokenRow(),
                   LastTokenColumn());
}

void TSqlParser::RaiseCharNotAllowed(char16_t Ch) {
  // A probe must not build the full error: that needs CurrentStatementLine, which starts another
  // probe over the same text, which would meet the same character and so on without end.
  if (FMaskProbe) RaiseProbeError(kSqlCharNotAllowedMessage);
  RaiseError(kSqlCharNotAllowedMessage, String(1, Ch));
}

// PasswordSpans catches this and looks only at the probe's state, so text, line and position stay
// empty.
void TSqlParser::RaiseProbeError(int16_t Code) const {
  throw ESqlParser(Code, String(), kSqlErrorUnitName, String(), 0, 0);
}

// ---------------------------------------------------------------------------
// Error positions

int32_t TSqlParser::LastTokenRow() const {
  // The number of characters before the token, kept within the text for a position of 0 or past
  // the end. In "a\nb" the token b is at position 3, so two characters are searched, one line feed
  // is found and the row is 2.
  const auto end = std::min(static_cast<size_t>(std::max(FLastTokenPos - 1, 0)),
                            FStatementText.size());
  return 1 + static_cast<int32_t>(
                 std::count(FStatementText.begin(), FStatementText.begin() + end, u'\n'));
}

// Gives 0-based bounds with the end excluded. In "SELECT\nFROM x" the token FROM has index 7, the
// walk back stops right after the line feed, and the result is 7 and 13.
std::pair<int32_t, int32_t> TSqlParser::LineBounds() const {
  const auto size = static_cast<int32_t>(FStatementText.size());
  const int32_t token = std::clamp(FLastTokenPos - 1, 0, size);
  int32_t start = token;
  while (start > 0 && FStatementText[static_cast<size_t>(start - 1)] != u'\n') --start;
  int32_t end = start;
  // The line also ends at a carriage return, so that texts with CR LF line ends do not show one in
  // the message.
  while (end < size && FStatementText[static_cast<size_t>(end)] != u'\r' &&
         FStatementText[static_cast<size_t>(end)] != u'\n')
    ++end;
  return {start, end};
}

int32_t TSqlParser::LastTokenColumn() const {
  const auto size = static_cast<int32_t>(FStatementText.size());
  // The token's index is limited just as in LineBounds, so it cannot lie before the line's start
  // and the column is at least 1. FROM in the example there gets 1 + 7 - 7 = 1.
  return 1 + std::clamp(FLastTokenPos - 1, 0, size) - LineBounds().first;
}

// Copies the line piece by piece around the password texts. In "PASSWORD 'abc' x" the span is 9 to
// 14, quotes included, and the line becomes "PASSWORD '***' x".
String TSqlParser::CurrentStatementLine() const {
  const auto [start, end] = LineBounds();
  String line;
  int32_t i = start;
  for (const auto& [s, e] : PasswordSpans(end)) {
    // Spans are found over the whole text up to the line's end, so those of earlier lines are
    // passed over here.
    if (e <= start || s >= end) continue;
    // A quoted text may have begun on an earlier line; only its part on this line is replaced.
    const int32_t from = std::max(s, start);
    line.append(FStatementText, static_cast<size_t>(i), static_cast<size_t>(from - i));
    // A text wholly on the line keeps its quotes; a piece of one does not.
    line += (s >= start && e <= end) ? kMaskedLiteral : kMaskedText;
    // Spans come in ascending order without overlap, so i only moves forward; the limit covers a
    // text that runs on into the next line.
    i = std::min(e, end);
  }
  line.append(FStatementText, static_cast<size_t>(i), static_cast<size_t>(end - i));
  return line;
}

String TSqlParser::FoundTokenText() const {
  // Only these two types can be a masked password, so other tokens need no second scan of the
  // statement.
  if (FLastTokenType == sqltString || FLastTokenType == sqltReference) {
    const int32_t start = FLastTokenPos - 1;
    for (const auto& [s, e] : PasswordSpans(start + 1))
      if (s == start) return String(kMaskedText);
  }
  return String(FLastTokenString);
}

// The texts given after PASSWORD: a quoted string or name that directly
// follows the keyword. A wrongly quoted password is masked too, since the
// error that follows would show it. The scan runs on a private copy so that
// the parser's own state (parameter count included) stays as it is.
std::vector<std::pair<int32_t, int32_t>> TSqlParser::PasswordSpans(int32_t Limit) const {
  std::vector<std::pair<int32_t, int32_t>> spans;
  // Without a P in either case there can be no PASSWORD keyword, which spares most such statements
  // the second scan.
  if (FStatementText.find_first_of(u"pP") == String::npos) return spans;
  TSqlParser probe;
  probe.FStatementText = FStatementText;
  // Both settings change how the text splits into tokens, so the probe needs them to find the same
  // boundaries as this parser.
  probe.FIsOdbcCompatible = FIsOdbcCompatible;
  probe.FAllowLocalFormats = FAllowLocalFormats;
  probe.FMaskProbe = true;
  TSqlTokenType previous = sqltEndOfStatement;
  while (probe.FStatementPos - 1 <= Limit) {
    try {
      probe.NextToken();
    } catch (const ESqlParser&) {
      // NextToken clears FOpenQuotePos at its start, so a value above 0 means that this very call
      // ran into the end of the text inside a quote. Nothing is left to scan after that.
      if (probe.FOpenQuotePos > 0) {
        // A password text that the text's end cut off runs to the end.
        if (previous == sqltPassword)
          spans.emplace_back(probe.FOpenQuotePos - 1,
                             static_cast<int32_t>(FStatementText.size()));
        break;
      }
      // Past the character that is not allowed, and on.
      probe.FStatementPos = std::max(probe.FStatementPos, probe.FLastTokenPos) + 1;
      // The characters in error stand between the keyword and what follows, so the next text no
      // longer counts as directly after PASSWORD.
      previous = sqltEndOfStatement;
      continue;
    }
    if (probe.FLastTokenType == sqltEndOfStatement) break;
    if (previous == sqltPassword &&
        (probe.FLastTokenType == sqltString || probe.FLastTokenType == sqltReference))
      spans.emplace_back(probe.FLastTokenPos - 1, probe.FStatementPos - 1);
    // Comments and white space never become a token, so a text separated from PASSWORD only by
    // them is still found.
    previous = probe.FLastTokenType;
  }
  return spans;
}

// ---------------------------------------------------------------------------
// Scanner

void TSqlParser::NextToken() {
  // Must be reset for each token, as PasswordSpans tells an open quote from other errors by it.
  FOpenQuotePos = 0;
  // Goes round again only after a comment, to skip the white space behind it and find the next
  // token.
  for (;;) {
    if (FStatementPos >= 1) {
      const auto size = static_cast<int32_t>(FStatementText.size());
      const char16_t* const text = FStatementText.data();
      int32_t i = FStatementPos - 1;
      while (i < size && IsWhiteSpace(text[i])) ++i;
      FStatementPos = i + 1;
    }
    // Set after the white space is skipped, so that errors point at the token itself and not at
    // the gap before it.
    FLastTokenPos = FStatementPos;
    // The position does not move here, so further calls at the end keep giving sqltEndOfStatement.
    if (AtEnd(FStatementPos)) {
      FLastTokenType = sqltEndOfStatement;
      FLastTokenString = kEndOfStatementText;
      return;
    }
    const int32_t at = FStatementPos - 1;
    const char16_t c = FStatementText[static_cast<size_t>(at)];
    // Words come first: most tokens are.
    if (IsIdentStart(c)) {
      ScanIdentifier();
      return;
    }
    const char16_t next = CharAt(FStatementPos + 1);
    // Tells a real next character from whatever CharAt gives past the end of the text.
    const bool hasNext = !AtEnd(FStatementPos + 1);
    // Makes the one character at the position a token and steps over it.
    const auto take = [&](TSqlTokenType type) {
      FLastTokenType = type;
      SetTokenText(at, 1);
      ++FStatementPos;
    };
    // Lengthens the token just taken by one character and changes its type: ">" followed by "="
    // becomes a text of length 1 + 1 = 2 that still starts at the same index.
    const auto append = [&](TSqlTokenType type) {
      FLastTokenType = type;
      SetTokenText(at, static_cast<int32_t>(FLastTokenString.size()) + 1);
      ++FStatementPos;
    };
    switch (c) {
      case u'(': take(sqltLeftParenthesis); return;
      case u')': take(sqltRightParenthesis); return;
      case u',': take(sqltComma); return;
      case u';': take(sqltSemicolon); return;
      case u'*': take(sqltAsterisk); return;
      case u'.': take(sqltDot); return;
      case u'=': take(sqltEqual); return;
      case u'+': take(sqltPlus); return;
      case u'%': take(sqltMod); return;
      case u'!':
        take(sqltExclamationMark);
        // next was read before take moved the position, so it is still the character right after
        // the "!".
        if (hasNext && next == u'=') append(sqltNotEqual);
        return;
      case u'>':
        take(sqltGreater);
        if (hasNext && next == u'=') append(sqltEqualOrGreater);
        return;
      case u'<':
        take(sqltLess);
        if (!AtEnd(FStatementPos) && CharAt(FStatementPos) == u'=') append(sqltEqualOrLess);
        // "<>" and "!=" give the same type, so the grammar sees no difference; the token's text
        // keeps the spelling used.
        if (!AtEnd(FStatementPos) && CharAt(FStatementPos) == u'>') append(sqltNotEqual);
        return;
      case u'|':
        // Concatenation is written "||" and reads as addition.
        if (!hasNext || next != u'|') RaiseCharNotAllowed(c);
        // The text stays "||", so an error shows what was written although the type is that of
        // "+".
        FLastTokenType = sqltPlus;
        SetTokenText(at, 2);
        FStatementPos += 2;
        return;
      case u'-':
        take(sqltMinus);
        // Two minus signs start a comment up to the line's end, so 1 - -1 needs the space between
        // them. The line feed is left for the white space skip, and the sqltMinus set above is
        // overwritten by the next token.
        if (hasNext && next == u'-') {
          while (!AtEnd(FStatementPos) && CharAt(FStatementPos) != u'\n') ++FStatementPos;
          continue;
        }
        return;
      case u'/':
        take(sqltDivisor);
        // "//" works like "--": the rest of the line is a comment.
        if (hasNext && next == u'/') {
          while (!AtEnd(FStatementPos) && CharAt(FStatementPos) != u'\n') ++FStatementPos;
          continue;
        }
        if (hasNext && next == u'*') {
          ++FStatementPos;  // past the "*": "/*/" does not close
          while (!AtEnd(FStatementPos) &&
                 !(CharAt(FStatementPos) == u'*' && CharAt(FStatementPos + 1) == u'/' &&
                   !AtEnd(FStatementPos + 1)))
            ++FStatementPos;
          if (!AtEnd(FStatementPos)) FStatementPos += 2;
          continue;
        }
        return;
      case u'\'': ScanQuoted(u'\'', u'\'', sqltString); return;
      case u'"': ScanQuoted(u'"', u'"', sqltReference); return;
      case u'[': ScanQuoted(u'[', u']', sqltReference); return;
      // The "$" itself is not part of the name. No keyword lookup takes place, so $SELECT is a
      // reference and not the keyword, and a digit may come first.
      case u'$': {
        ++FStatementPos;
        FLastTokenType = sqltReference;
        const int32_t start = FStatementPos - 1;
        while (!AtEnd(FStatementPos) && IsIdentChar(CharAt(FStatementPos))) ++FStatementPos;
        SetTokenText(start, FStatementPos - 1 - start);
        return;
      }
      case u':': ScanNamedParameter(); return;
      case u'?': ScanOdbcParameter(); return;
      default:
        // A number starts with a digit only, so .5 scans as a dot followed by the number 5.
        if (IsDigit(c)) {
          ScanNumber();
          return;
        }
        RaiseCharNotAllowed(c);
    }
  }
}

// A doubled opening delimiter stands for one. For "[", a "]" always ends
// the name and so does a single "[". A text without doubled delimiters is
// a piece of the statement text; only the others are built.
void TSqlParser::ScanQuoted(char16_t Opener, char16_t Closer, TSqlTokenType TokenType) {
  // Keeps the 1-based position of the opening delimiter, which an unclosed text reports through
  // FOpenQuotePos.
  const int32_t open = FStatementPos++;
  const auto size = static_cast<int32_t>(FStatementText.size());
  const char16_t* const text = FStatementText.data();
  const int32_t start = FStatementPos - 1;
  int32_t i = start;
  bool doubled = false;
  for (;;) {
    if (i >= size) {
      // The state is set as if the end of the statement had been read, so that row and column of
      // the error point behind the last character and not at the opening quote.
      FStatementPos = i + 1;
      FOpenQuotePos = open;
      FLastTokenPos = size + 1;
      FLastTokenType = sqltEndOfStatement;
      FLastTokenString = kEndOfStatementText;
      // As in RaiseCharNotAllowed, a probe has to leave before the statement line is built, or the
      // masking would start itself again.
      if (FMaskProbe) RaiseProbeError(kSqlUnexpectedTokenMessage);
      throw EQvlSqlUnexpectedToken(String(1, Closer), String(kEndOfStatementText),
                                   CurrentStatementLine(), LastTokenRow(), LastTokenColumn());
    }
    const char16_t c = text[i];
    // Both characters of a pair are passed at once, so the second is not taken for the end. For
    // "[" this makes [a[[b] the name a[b, while the first "]" ends a name even when another
    // follows.
    if (c == Opener && i + 1 < size && text[i + 1] == Opener) {
      doubled = true;
      i += 2;
      continue;
    }
    ++i;
    if (c == Closer || c == Opener) break;
  }
  FStatementPos = i + 1;
  FLastTokenType = TokenType;
  // i already stands behind the closing delimiter, so the content is start up to end without end.
  // An empty text '' gives length 0.
  const int32_t end = i - 1;  // the closing delimiter
  if (!doubled) {
    SetTokenText(start, end - start);
    return;
  }
  String built;
  // The raw length is enough, since dropping doubled delimiters only shortens the text.
  built.reserve(static_cast<size_t>(end - start));
  for (int32_t k = start; k < end; ++k) {
    built.push_back(text[k]);
    // An opener inside the content is always the first of a pair, because a single one would have
    // ended the text. So 'it''s' gives it's.
    if (text[k] == Opener) ++k;  // the doubled one
  }
  SetBuiltTokenText(std::move(built));
}

void TSqlParser::ScanNumber() {
  // With local formats the decimal separator of the settings also belongs to a number, besides the
  // dot.
  const char16_t separator = FAllowLocalFormats ? GetDecimalSeparator() : u'.';
  const int32_t start = FStatementPos - 1;
  while (!AtEnd(FStatementPos)) {
    const char16_t c = CharAt(FStatementPos);
    if (!IsNumberChar(c) && c != separator) break;
    ++FStatementPos;
  }
  // A comma separator with nothing after it belongs to the text that follows.
  if (CharAt(FStatementPos - 1) == u',') --FStatementPos;
  // E is not among the number characters, so the exponent is read separately. Its sign belongs to
  // the token, which keeps 1E+5 in one piece.
  if (!AtEnd(FStatementPos) && (CharAt(FStatementPos) == u'E' || CharAt(FStatementPos) == u'e')) {
    ++FStatementPos;
    if (!AtEnd(FStatementPos) && (CharAt(FStatementPos) == u'+' || CharAt(FStatementPos) == u'-'))
      ++FStatementPos;
    while (!AtEnd(FStatementPos) && IsDigit(CharAt(FStatementPos))) ++FStatementPos;
  }
  FLastTokenType = sqltNumber;
  // The check that follows treats the minus sign as a character of a name, so 5-3 is refused at
  // the sign and 5 -3 is not.
  SetTokenText(start, FStatementPos - 1 - start);
  // A number must be set apart from a following word or minus sign.
  if (!AtEnd(FStatementPos) && IsIdentChar(CharAt(FStatementPos)))
    RaiseCharNotAllowed(CharAt(FStatementPos));
}

// The word's keyword is found by a hash taken while the word is read.
void TSqlParser::ScanIdentifier() {
  const auto size = static_cast<int32_t>(FStatementText.size());
  const char16_t* const text = FStatementText.data();
  const int32_t start = FStatementPos - 1;
  int32_t i = start;
  uint32_t hash = kNameHashSeed;
  while (i < size && IsIdentChar(text[i])) hash = NameHashStep(hash, text[i++]);
  FStatementPos = i + 1;
  // Has to come before the lookup, which compares FLastTokenString with the keyword.
  SetTokenText(start, i - start);
  FLastTokenType = sqltIdentifier;
  // Kept so that the word can be looked up as a type or function name without hashing it again.
  FLastTokenHash = hash;
  // A word longer than every keyword is none.
  if (i - start <= static_cast<int32_t>(kLongestKeyword)) {
    // The hash was taken with letters folded to upper case and the comparison folds the word too,
    // so select, Select and SELECT all find the same entry.
    const int found = kKeywordSlots.Find(kKeywords, KeywordText, FLastTokenString, hash, SameAsKeyword);
    if (found >= 0) FLastTokenType = kKeywords[static_cast<size_t>(found)].TokenType;
  }
}

void TSqlParser::ScanNamedParameter() {
  // The two parameter forms exclude each other: names after a colon only without ODBC
  // compatibility, "?" only with it.
  if (FIsOdbcCompatible) RaiseCharNotAllowed(u':');
  // A colon at the end of the text is reported itself.
  if (AtEnd(FStatementPos + 1)) RaiseCharNotAllowed(u':');
  const char16_t first = CharAt(FStatementPos + 1);
  if (!IsIdentStart(first)) RaiseCharNotAllowed(first);
  // For ":id" at position 1 the name starts at index 1; the position moves to 3 and then to 4, and
  // the length is 4 - 1 - 1 = 2, which leaves out the colon.
  const int32_t start = FStatementPos;  // 0-based index of the first character
  FStatementPos += 2;
  while (!AtEnd(FStatementPos) && IsIdentChar(CharAt(FStatementPos))) ++FStatementPos;
  FLastTokenType = sqltParameter;
  SetTokenText(start, FStatementPos - 1 - start);
}

void TSqlParser::ScanOdbcParameter() {
  if (!FIsOdbcCompatible) RaiseCharNotAllowed(u'?');
  ++FStatementPos;
  // Counted before the name is made, so the number in the name includes this parameter: a count of
  // 0 gives Param1. The name is not in the statement text and has to be stored as built text.
  ++FParameterCount;
  FLastTokenType = sqltParameter;
  SetBuiltTokenText(Format(u"Param%d", {FParameterCount}));
}

}  // namespace engine
