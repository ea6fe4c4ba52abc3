// The QuorvelSQL scanner: tokens of small texts or the error they raise (code,
// text, row, column, line), parameter numbering over several statements, and
// the masking of a password in what an error shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/scan/SqlParser.h"
#include "engine/storage/base/mkUtils.h"
#include "platform/rtl/FormatSettings.h"

namespace engine {
namespace {
namespace scanner {

using platform::rtl::StringToUtf8;
using enum TSqlTokenType;

// Opens the scanner operations the grammar uses.
class TScanProbe : public TSqlParser {
 public:
  using TSqlParser::CheckName;
  using TSqlParser::CheckToken;
  using TSqlParser::Expect;
  using TSqlParser::LastTokenPos;
  using TSqlParser::LastTokenString;
  using TSqlParser::LastTokenType;
  using TSqlParser::NextToken;
  using TSqlParser::ParameterCount;
  using TSqlParser::RaiseUnexpected;
  using TSqlParser::RestorePosition;
  using TSqlParser::SavePosition;
};

// Type and text are compared together by the defaulted operator, so a token with the right type
// but the wrong text fails a test as well.
struct TToken {
  TSqlTokenType Type;
  String Text;
  bool operator==(const TToken&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TToken. Without it a failed comparison would not show the token type and text in readable form.
void PrintTo(const TToken& t, std::ostream* os) {
  *os << "{" << static_cast<int>(t.Type) << ", \"" << StringToUtf8(t.Text) << "\"}";
}

// Every token of Text up to (not including) the end of the statement.
std::vector<TToken> Scan(const String& Text, bool Odbc = false) {
  // InitParsing already reads the first token. The options must therefore be set before it, and
  // the loop stores the current token before it moves on. A semicolon is an ordinary token here,
  // so a text with several statements is read through to its end.
  TScanProbe p;
  p.SetStatementText(Text);
  p.SetIsOdbcCompatible(Odbc);
  p.InitParsing(nullptr);
  std::vector<TToken> tokens;
  while (p.LastTokenType() != sqltEndOfStatement) {
    tokens.push_back({p.LastTokenType(), p.LastTokenString()});
    p.NextToken();
  }
  return tokens;
}

// The defaults describe a scan without an error, since Code 0 is what the tests take for "none".
// The order of the fields matters: ScanError fills them by position.
struct TScanError {
  int Code = 0;
  std::string Message;
  std::string Desc;
  int Row = 0;
  int Column = 0;
  std::string Line;
};

// The error that scanning Text to its end raises; Code 0 when none.
TScanError ScanError(const String& Text, bool Odbc = false) {
  try {
    Scan(Text, Odbc);
  } catch (const ESqlParser& e) {
    // Checked here once, so every error that goes through this helper is also tested for the unit
    // it names.
    EXPECT_EQ(e.ErrorUnitName(), u"SQL command");
    return {e.Code(), StringToUtf8(e.Message()), StringToUtf8(e.Desc()), e.ErrorLineNo(),
            e.ErrorCharNo(), StringToUtf8(e.ErrorLine())};
  }
  return {};
}

// ---------------------------------------------------------------------------
// Tokens

struct TTokenCase {
  // Text is what the scanner gets, Tokens what it must deliver without the end token. An empty
  // list means the text holds only blanks or comments, or nothing.
  const char16_t* Text;
  std::vector<TToken> Tokens;
};

TEST(SqlScanner, CutsTextIntoTokens) {
  const std::vector<TTokenCase> cases = {
      {u"a-b", {{sqltIdentifier, u"a-b"}}},
      {u":from-date", {{sqltParameter, u"from-date"}}},
      {u"x<=>y", {{sqltIdentifier, u"x"}, {sqltNotEqual, u"<=>"}, {sqltIdentifier, u"y"}}},
      {u"x<>y", {{sqltIdentifier, u"x"}, {sqltNotEqual, u"<>"}, {sqltIdentifier, u"y"}}},
      {u"x!=y", {{sqltIdentifier, u"x"}, {sqltNotEqual, u"!="}, {sqltIdentifier, u"y"}}},
      {u"! < <= > >=",
       {{sqltExclamationMark, u"!"}, {sqltLess, u"<"}, {sqltEqualOrLess, u"<="},
        {sqltGreater, u">"}, {sqltEqualOrGreater, u">="}}},
      {u"(),;*.=+%/-",
       {{sqltLeftParenthesis, u"("}, {sqltRightParenthesis, u")"}, {sqltComma, u","},
        {sqltSemicolon, u";"}, {sqltAsterisk, u"*"}, {sqltDot, u"."}, {sqltEqual, u"="},
        {sqltPlus, u"+"}, {sqltMod, u"%"}, {sqltDivisor, u"/"}, {sqltMinus, u"-"}}},
      {u"1e5", {{sqltNumber, u"1e5"}}},
      {u"1.5E-3", {{sqltNumber, u"1.5E-3"}}},
      {u"12.05.2023", {{sqltNumber, u"12.05.2023"}}},
      {u"1.2.2023_12:30 +1",
       {{sqltNumber, u"1.2.2023_12:30"}, {sqltPlus, u"+"}, {sqltNumber, u"1"}}},
      {u"5 -3", {{sqltNumber, u"5"}, {sqltMinus, u"-"}, {sqltNumber, u"3"}}},
      {u"[MAX]", {{sqltReference, u"MAX"}}},
      {u"[Order] \"select\"", {{sqltReference, u"Order"}, {sqltReference, u"select"}}},
      {u"MAX(x)",
       {{sqltIdentifier, u"MAX"}, {sqltLeftParenthesis, u"("}, {sqltIdentifier, u"x"},
        {sqltRightParenthesis, u")"}}},
      {u"'x' || 'y'", {{sqltString, u"x"}, {sqltPlus, u"||"}, {sqltString, u"y"}}},
      {u"'it''s' \"a\"\"b\" [a[[b]",
       {{sqltString, u"it's"}, {sqltReference, u"a\"b"}, {sqltReference, u"a[b"}}},
      {u"[a[b", {{sqltReference, u"a"}, {sqltIdentifier, u"b"}}},
      {u"''", {{sqltString, u""}}},
      {u"$Straße $", {{sqltReference, u"Straße"}, {sqltReference, u""}}},
      {u"select Ascending descending Numeric null",
       {{sqltSelect, u"select"}, {sqltAsc, u"Ascending"}, {sqltDesc, u"descending"},
        {sqltNull, u"Numeric"}, {sqltNull, u"null"}}},
      {u"at Dat containing mod",
       {{sqltAt, u"at"}, {sqltDat, u"Dat"}, {sqltContaining, u"containing"}, {sqltMod, u"mod"}}},
      {u"Größe_1 äb Übel",
       {{sqltIdentifier, u"Größe_1"}, {sqltIdentifier, u"äb"}, {sqltIdentifier, u"Übel"}}},
      {u"selectx", {{sqltIdentifier, u"selectx"}}},
      {u"a -- comment\n b", {{sqltIdentifier, u"a"}, {sqltIdentifier, u"b"}}},
      {u"a // comment\r\n b", {{sqltIdentifier, u"a"}, {sqltIdentifier, u"b"}}},
      {u"a /* c\n * d **/ b", {{sqltIdentifier, u"a"}, {sqltIdentifier, u"b"}}},
      {u"a /*/ b", {{sqltIdentifier, u"a"}}},
      {u"a /* open", {{sqltIdentifier, u"a"}}},
      {u"a/b", {{sqltIdentifier, u"a"}, {sqltDivisor, u"/"}, {sqltIdentifier, u"b"}}},
      {u"", {}},
      {u" \t\r\n -- only a comment", {}},
      {u"/**/", {}},
  };
  // The source text is added to the message because the token lists alone would not tell which
  // case failed.
  for (const TTokenCase& c : cases) EXPECT_EQ(Scan(c.Text), c.Tokens) << StringToUtf8(c.Text);
}

TEST(SqlScanner, EndOfTextIsAToken) {
  TScanProbe p;
  p.SetStatementText(u"x  ");
  p.InitParsing(nullptr);
  p.NextToken();
  EXPECT_EQ(p.LastTokenType(), sqltEndOfStatement);
  EXPECT_EQ(p.LastTokenString(), u"<end of statement>");
  // Positions start at 1. The text has three characters, blanks included, so the end token stands
  // at 4, one past the last.
  EXPECT_EQ(p.LastTokenPos(), 4);
  p.NextToken();  // stays at the end
  EXPECT_EQ(p.LastTokenType(), sqltEndOfStatement);
  // Raises nothing at the end of the text, even after the extra NextToken above.
  p.ParseEnd();
}

// ---------------------------------------------------------------------------
// Errors

struct TErrorCase {
  // Row and Column start at 1. Line is the text of the row without its line break, and Desc is the
  // offending character, or empty when a token was expected and the text ended.
  const char16_t* Text;
  bool Odbc;
  int Code;
  const char* Message;
  const char* Desc;
  int Row;
  int Column;
  const char* Line;
};

TEST(SqlScanner, RaisesCharacterAndEndErrorsWithTheirPosition) {
  // The column of a number error is where the number starts: in "x = 12ab" it is 5, though the a
  // stands at 7. A carriage return with line feed counts as one break, which puts the # of the
  // SELECT case in row 3. A lone carriage return starts no new row, so in "a\rb #" the # is at row
  // 1, column 5, but the line shown still stops before it. In "'it''" the doubled quote is part of
  // the text, so the string is still open at column 6, one past the end.
  const std::vector<TErrorCase> cases = {
      // A number runs into a minus sign or a word: about that character, at
      // the number.
      {u"5-3", false, 45, "The character \"-\" is not allowed here", "-", 1, 1, "5-3"},
      {u"x = 12ab", false, 45, "The character \"a\" is not allowed here", "a", 1, 5, "x = 12ab"},
      {u"1e5x", false, 45, "The character \"x\" is not allowed here", "x", 1, 1, "1e5x"},
      {u"1ß", false, 45, "The character \"ß\" is not allowed here", "ß", 1, 1, "1ß"},
      // A single bar is no token; the character after it is not swallowed.
      {u"'x' |'y'", false, 45, "The character \"|\" is not allowed here", "|", 1, 5, "'x' |'y'"},
      {u"a |", false, 45, "The character \"|\" is not allowed here", "|", 1, 3, "a |"},
      {u"a ?", false, 45, "The character \"?\" is not allowed here", "?", 1, 3, "a ?"},
      {u"a :b", true, 45, "The character \":\" is not allowed here", ":", 1, 3, "a :b"},
      {u"a :1", false, 45, "The character \"1\" is not allowed here", "1", 1, 3, "a :1"},
      {u"a :", false, 45, "The character \":\" is not allowed here", ":", 1, 3, "a :"},
      {u"ßa", false, 45, "The character \"ß\" is not allowed here", "ß", 1, 1, "ßa"},
      {u"a € b", false, 45, "The character \"€\" is not allowed here", "€", 1, 3, "a € b"},
      {u"[a[b]", false, 45, "The character \"]\" is not allowed here", "]", 1, 5, "[a[b]"},
      {u"SELECT\r\n  x,\n  #y\r\nFROM t", false, 45, "The character \"#\" is not allowed here",
       "#", 3, 3, "  #y"},
      {u"a\rb #", false, 45, "The character \"#\" is not allowed here", "#", 1, 5, "a"},
      // An open quoted text: the closing character expected at the end.
      {u"SELECT 'abc", false, 56, "\"'\" expected but \"<end of statement>\" found", "", 1, 12,
       "SELECT 'abc"},
      {u"SELECT\n\"ab\ncd", false, 56, "\"\"\" expected but \"<end of statement>\" found", "", 3,
       3, "cd"},
      {u"x [ab", false, 56, "\"]\" expected but \"<end of statement>\" found", "", 1, 6, "x [ab"},
      {u"'it''", false, 56, "\"'\" expected but \"<end of statement>\" found", "", 1, 6, "'it''"},
  };
  for (const TErrorCase& c : cases) {
    // Code stays 0 when the scan raises nothing, so a missing error shows up in the first
    // comparison below.
    const TScanError e = ScanError(c.Text, c.Odbc);
    SCOPED_TRACE(StringToUtf8(c.Text));
    EXPECT_EQ(e.Code, c.Code);
    EXPECT_EQ(e.Message, c.Message);
    EXPECT_EQ(e.Desc, c.Desc);
    EXPECT_EQ(e.Row, c.Row);
    EXPECT_EQ(e.Column, c.Column);
    EXPECT_EQ(e.Line, c.Line);
  }
}

TEST(SqlScanner, OpenStringFindsTheEndOfStatement) {
  try {
    Scan(u"SELECT 'abc");
    FAIL() << "no error";
  } catch (const EQvlSqlUnexpectedToken& e) {
    EXPECT_EQ(e.Code(), 56);
    // The found token is the end marker while Desc stays empty, so a caller can tell an unfinished
    // text from a wrong character.
    EXPECT_EQ(e.TokenFound(), u"<end of statement>");
    EXPECT_EQ(e.Desc(), u"");
  }
}

TEST(SqlScanner, UnexpectedTokenNamesExpectedAndFound) {
  TScanProbe p;
  p.SetStatementText(u"SELECT *\n  FROM t WHERE");
  p.InitParsing(nullptr);
  // Expect checks the token and moves past it, while CheckToken and CheckName only look. That is
  // why a NextToken follows each of those two.
  p.Expect(sqltSelect);
  p.Expect(sqltAsterisk);
  p.CheckToken(sqltFrom);
  p.NextToken();
  p.CheckName();
  p.NextToken();
  try {
    p.CheckToken(sqltMod);
    FAIL() << "no error";
  } catch (const EQvlSqlUnexpectedToken& e) {
    // The token type is shown by its sign, though the word mod gives the same type.
    EXPECT_EQ(e.Message(), u"\"%\" expected but \"WHERE\" found");
    EXPECT_EQ(e.TokenFound(), u"WHERE");
    EXPECT_EQ(e.ErrorLineNo(), 2);
    // Counted within the second row: two blanks, FROM, a blank, t and a blank take nine
    // characters, so WHERE starts at 10.
    EXPECT_EQ(e.ErrorCharNo(), 10);
    EXPECT_EQ(e.ErrorLine(), u"  FROM t WHERE");
  }
  // The failed check has consumed nothing. WHERE is still the current token, and one step from it
  // reaches the end.
  p.NextToken();
  EXPECT_NO_THROW(p.ParseEnd());
}

TEST(SqlScanner, ParseEndRequiresTheEnd) {
  TScanProbe p;
  p.SetStatementText(u"a b");
  p.InitParsing(nullptr);
  // Moves from a to b, the token ParseEnd then complains about, at column 3.
  p.NextToken();
  try {
    p.ParseEnd();
    FAIL() << "no error";
  } catch (const EQvlSqlUnexpectedToken& e) {
    EXPECT_EQ(e.Message(), u"\"<end of statement>\" expected but \"b\" found");
    EXPECT_EQ(e.ErrorCharNo(), 3);
  }
}

TEST(SqlScanner, CheckNameTakesIdentifiersQuotedNamesAndStrings) {
  // The same name in the five spellings the grammar takes for one. The last is a string in single
  // quotes, which counts as a name here although the scanner gives it the type of a string.
  for (const char16_t* text : {u"x", u"[x]", u"\"x\"", u"$x", u"'x'"}) {
    TScanProbe p;
    p.SetStatementText(text);
    p.InitParsing(nullptr);
    EXPECT_NO_THROW(p.CheckName()) << StringToUtf8(text);
  }
  TScanProbe p;
  p.SetStatementText(u"12");
  p.InitParsing(nullptr);
  try {
    p.CheckName();
    FAIL() << "no error";
  } catch (const EQvlSqlUnexpectedToken& e) {
    // The message names a kind of token instead of one sign or keyword, since several types would
    // have fitted.
    EXPECT_EQ(e.Message(),
              u"\"<name of table, index, column etc.>\" expected but \"12\" found");
  }
}

// ---------------------------------------------------------------------------
// Parameters and options

TEST(SqlScanner, OdbcParametersAreCountedOverTheStatementsOfAText) {
  // The numbering runs on across the semicolon: the second statement starts with Param2. Starting
  // again there would give two parameters of one text the same name.
  const std::vector<TToken> tokens = Scan(u"SELECT ? FROM t;\nSELECT ?, ? FROM u", true);
  std::vector<String> parameters;
  for (const TToken& t : tokens)
    if (t.Type == sqltParameter) parameters.push_back(t.Text);
  EXPECT_EQ(parameters, (std::vector<String>{u"Param1", u"Param2", u"Param3"}));
}

TEST(SqlScanner, RestoringAPositionKeepsTheParameterCount) {
  TScanProbe p;
  p.SetStatementText(u"? ?");
  p.SetIsOdbcCompatible(true);
  p.InitParsing(nullptr);
  // Saved while the first question mark is the current token, so restoring makes Param1 current
  // again.
  p.SavePosition();
  p.NextToken();
  EXPECT_EQ(p.LastTokenString(), u"Param2");
  p.RestorePosition();
  EXPECT_EQ(p.LastTokenString(), u"Param1");
  p.NextToken();
  // The second question mark was Param2 on the first pass and becomes Param3 now, because going
  // back does not lower the count. Two marks in the text thus end with a count of 3.
  EXPECT_EQ(p.LastTokenString(), u"Param3");
  EXPECT_EQ(p.ParameterCount(), 3);
}

TEST(SqlScanner, LocalDecimalSeparatorOnlyWhenAllowed) {
  // The settings are shared by the whole process, so the separator is remembered here and put back
  // at the end of the test.
  platform::rtl::TFormatSettings& settings = platform::rtl::FormatSettings();
  const char16_t saved = settings.DecimalSeparator;
  settings.DecimalSeparator = u',';
  // Makes sure the scanner's source for the separator follows the setting. Otherwise the checks
  // below would not test a comma at all.
  ASSERT_EQ(GetDecimalSeparator(), u',');
  // Works like Scan but allows local formats, again before InitParsing, which reads the first
  // token.
  const auto scanLocal = [](const String& text) {
    TScanProbe p;
    p.SetStatementText(text);
    p.SetAllowLocalFormats(true);
    p.InitParsing(nullptr);
    std::vector<TToken> tokens;
    while (p.LastTokenType() != sqltEndOfStatement) {
      tokens.push_back({p.LastTokenType(), p.LastTokenString()});
      p.NextToken();
    }
    return tokens;
  };
  EXPECT_EQ(scanLocal(u"1,5"), (std::vector<TToken>{{sqltNumber, u"1,5"}}));
  // With a blank after it the comma still separates arguments, even though it is the decimal
  // separator. Only a digit right behind it, as in 1,5, makes one number.
  EXPECT_EQ(scanLocal(u"f(1, 2)"),
            (std::vector<TToken>{{sqltIdentifier, u"f"}, {sqltLeftParenthesis, u"("},
                                 {sqltNumber, u"1"}, {sqltComma, u","}, {sqltNumber, u"2"},
                                 {sqltRightParenthesis, u")"}}));
  // The setting is still a comma here. Without the option it has no effect, and 1,5 falls into
  // three tokens.
  EXPECT_EQ(Scan(u"1,5"),
            (std::vector<TToken>{{sqltNumber, u"1"}, {sqltComma, u","}, {sqltNumber, u"5"}}));
  settings.DecimalSeparator = saved;
}

// ---------------------------------------------------------------------------
// Password masking

TEST(SqlScanner, PasswordNeverShowsInAnError) {
  // Masking changes the line shown but not the position: the first # is at column 45 of the real
  // text, though it stands at 42 in the masked line. A password behind the error is hidden too,
  // and so is one that is never closed. One that runs over a line break leaves a bare *** in the
  // second row. Double quotes come out as single ones. Only a string directly after PASSWORD,
  // comments aside, is hidden, so 'shown' after x stays readable.
  const std::vector<TErrorCase> cases = {
      {u"CREATE TABLE t PASSWORD 'geheim' ENCRYPTION #", false, 45,
       "The character \"#\" is not allowed here", "#", 1, 45,
       "CREATE TABLE t PASSWORD '***' ENCRYPTION #"},
      {u"ALTER TABLE t password /* c */ 'a''b' level 4 #", false, 45,
       "The character \"#\" is not allowed here", "#", 1, 47,
       "ALTER TABLE t password /* c */ '***' level 4 #"},
      {u"# PASSWORD 'geheim'", false, 45, "The character \"#\" is not allowed here", "#", 1, 1,
       "# PASSWORD '***'"},
      {u"PASSWORD \"geheim\" #", false, 45, "The character \"#\" is not allowed here", "#", 1, 19,
       "PASSWORD '***' #"},
      {u"PASSWORD 'ge\nheim' #", false, 45, "The character \"#\" is not allowed here", "#", 2, 7,
       "*** #"},
      {u"PASSWORD 'geheim", false, 56, "\"'\" expected but \"<end of statement>\" found", "", 1, 17,
       "PASSWORD '***'"},
      {u"PASSWORD x 'shown' #", false, 45, "The character \"#\" is not allowed here", "#", 1, 20,
       "PASSWORD x 'shown' #"},
  };
  for (const TErrorCase& c : cases) {
    const TScanError e = ScanError(c.Text, c.Odbc);
    SCOPED_TRACE(StringToUtf8(c.Text));
    EXPECT_EQ(e.Code, c.Code);
    EXPECT_EQ(e.Message, c.Message);
    EXPECT_EQ(e.Row, c.Row);
    EXPECT_EQ(e.Column, c.Column);
    EXPECT_EQ(e.Line, c.Line);
  }
}

TEST(SqlScanner, PasswordAsFoundTokenIsMasked) {
  TScanProbe p;
  p.SetStatementText(u"? CREATE TABLE t PASSWORD 'geheim' (a INTEGER)");
  p.SetIsOdbcCompatible(true);
  p.InitParsing(nullptr);
  // From the question mark, five steps pass CREATE, TABLE, t and PASSWORD and stop on the password
  // itself.
  for (int i = 0; i < 5; ++i) p.NextToken();
  ASSERT_EQ(p.LastTokenType(), sqltString);
  // The scanner hands the grammar the real password; only the error built below replaces it.
  ASSERT_EQ(p.LastTokenString(), u"geheim");
  try {
    p.RaiseUnexpected(sqltEncryption);
    FAIL() << "no error";
  } catch (const EQvlSqlUnexpectedToken& e) {
    EXPECT_EQ(e.Message(), u"\"ENCRYPTION\" expected but \"***\" found");
    EXPECT_EQ(e.TokenFound(), u"***");
    EXPECT_EQ(e.ErrorLine(), u"? CREATE TABLE t PASSWORD '***' (a INTEGER)");
    // The column is that of the opening quote in the real text: 26 characters stand before it.
    EXPECT_EQ(e.ErrorCharNo(), 27);
  }
  // The scan that finds the password does not count parameters again.
  EXPECT_EQ(p.ParameterCount(), 1);
  // The same text as an ordinary string is shown.
  TScanProbe q;
  q.SetStatementText(u"SELECT 'geheim' x");
  q.InitParsing(nullptr);
  // One step from SELECT makes the string current. No PASSWORD stands before it, so both the found
  // token and the line show it as written.
  q.NextToken();
  try {
    q.RaiseUnexpected(sqltFrom);
    FAIL() << "no error";
  } catch (const EQvlSqlUnexpectedToken& e) {
    EXPECT_EQ(e.TokenFound(), u"geheim");
    EXPECT_EQ(e.ErrorLine(), u"SELECT 'geheim' x");
  }
}

}  // namespace scanner
}  // namespace
}  // namespace engine
