// The procedural language's scanner: tokens of module, link and index texts,
// the keyword table, job text, positions of errors, and the catalog's
// identifier services.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/sql/pl/QPlScanner.h"
#include "engine/storage/base/mkStrUtils.h"

namespace engine {
namespace {

using T = TQplTokenType;
using TTokens = std::vector<std::pair<T, String>>;

// Reads texts with TQPlScanner and compares the tokens, their places and the errors with fixed
// expectations. Tokens and Formats read a text to its end as statements or as job text and return
// pairs of type and text for the tables, while UnexpectedOf hands back a raised error so that its
// fields can be checked. Tests about positions, saved states or single calls use a scanner
// directly: Initialize sets the text, and the first read makes a token current. Lines, columns and
// positions count from 1.
TTokens Tokens(const String& Text, bool LineBreakIsToken = false) {
  TQPlScanner scanner;
  scanner.Initialize(Text, u"Unit1");
  TTokens tokens;
  for (scanner.ReadNextToken(LineBreakIsToken); scanner.CurrentTokenType() != T::tptNone;
       scanner.ReadNextToken(LineBreakIsToken))
    tokens.emplace_back(scanner.CurrentTokenType(), scanner.CurrentTokenString());
  return tokens;
}

// The job-text counterpart of Tokens. ReadNextFormat has no switch for line breaks: they come as
// tokens of their own.
TTokens Formats(const String& Text) {
  TQPlScanner scanner;
  scanner.Initialize(Text, u"Job1");
  TTokens tokens;
  for (scanner.ReadNextFormat(); scanner.CurrentTokenType() != T::tptNone;
       scanner.ReadNextFormat())
    tokens.emplace_back(scanner.CurrentTokenType(), scanner.CurrentTokenString());
  return tokens;
}

// Runs Action and returns the unexpected-token error it raises.
template <class F>
EQplUnexpectedToken UnexpectedOf(F&& Action) {
  try {
    Action();
  } catch (const EQplUnexpectedToken& e) {
    return e;
  }
  // The failure is recorded without stopping the test. The empty error returned next lets the
  // caller's comparisons run and fail too.
  ADD_FAILURE() << "no unexpected-token error";
  return EQplUnexpectedToken(u"", u"", u"", u"", 0, 0);
}

TEST(QPlScanner, TokenTable) {
  // A hyphen inside a name belongs to the name, so "a-b" is one token and a minus needs blanks
  // around it. Two dots start a comment up to the line end: the open quote behind them raises no
  // error, and "3.." is the number 3 and a comment. A dollar sign or braces around a name are not
  // part of the token's text. The text with a NUL is built with its length, since a plain literal
  // would end there, and the NUL separates two names.
  const std::vector<std::pair<String, TTokens>> cases = {
      {u"a-b", {{T::tptIdentifier, u"a-b"}}},
      {u"a - b", {{T::tptIdentifier, u"a"}, {T::tptMinus, u"-"}, {T::tptIdentifier, u"b"}}},
      {u"'it''s'", {{T::tptStringLiteral, u"it's"}}},
      {u"\"say \"\"hi\"\"\" ''", {{T::tptStringLiteral, u"say \"hi\""}, {T::tptStringLiteral, u""}}},
      {u"'a\"b'", {{T::tptStringLiteral, u"a\"b"}}},
      {u"a .. rest of line 'open\r\nb", {{T::tptIdentifier, u"a"}, {T::tptIdentifier, u"b"}}},
      {u"a.b", {{T::tptIdentifier, u"a"}, {T::tptDot, u"."}, {T::tptIdentifier, u"b"}}},
      {u"{a b} {x-1}", {{T::tptIdentifier, u"a b"}, {T::tptIdentifier, u"x-1"}}},
      {u"$end $Name ${First Name}",
       {{T::tptEnd, u"end"}, {T::tptIdentifier, u"Name"}, {T::tptIdentifier, u"First Name"}}},
      {u"<> # < <= > >= = := :",
       {{T::tptNotEqual, u"<>"},
        {T::tptNotEqual, u"#"},
        {T::tptLessThan, u"<"},
        {T::tptLessOrEqual, u"<="},
        {T::tptGreaterThan, u">"},
        {T::tptGreaterOrEqual, u">="},
        {T::tptEqual, u"="},
        {T::tptAssignment, u":="},
        {T::tptColon, u":"}}},
      {u"()[],;+*/",
       {{T::tptLeftParenthesis, u"("},
        {T::tptRightParenthesis, u")"},
        {T::tptLeftBracket, u"["},
        {T::tptRightBracket, u"]"},
        {T::tptComma, u","},
        {T::tptSemicolon, u";"},
        {T::tptPlus, u"+"},
        {T::tptAsterisk, u"*"},
        {T::tptSlash, u"/"}}},
      {u"1.2.2023_12:30 12:30 3.5 42",
       {{T::tptNumericLiteral, u"1.2.2023_12:30"},
        {T::tptNumericLiteral, u"12:30"},
        {T::tptNumericLiteral, u"3.5"},
        {T::tptNumericLiteral, u"42"}}},
      {u"x := 3.. three", {{T::tptIdentifier, u"x"}, {T::tptAssignment, u":="},
                            {T::tptNumericLiteral, u"3"}}},
      {u"Ärger_1ß ÖL", {{T::tptIdentifier, u"Ärger_1ß"}, {T::tptIdentifier, u"ÖL"}}},
      {u"if a AND not b then", {{T::tptIf, u"if"}, {T::tptIdentifier, u"a"}, {T::tptAnd, u"AND"},
                                {T::tptNot, u"not"}, {T::tptIdentifier, u"b"},
                                {T::tptThen, u"then"}}},
      {String(u"a\0b", 3), {{T::tptIdentifier, u"a"}, {T::tptIdentifier, u"b"}}},
      {u"", {}},
      {u"  .. only a comment", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Tokens(text), want) << "text: " << platform::rtl::StringToUtf8(text);
}

TEST(QPlScanner, LineBreakTokensForEveryLineEnd) {
  // Carriage return and line feed together are one token, and each token keeps the characters
  // found in the source.
  const TTokens want = {{T::tptIdentifier, u"a"}, {T::tptNewLine, u"\n"},
                        {T::tptIdentifier, u"b"}, {T::tptNewLine, u"\r\n"},
                        {T::tptIdentifier, u"c"}, {T::tptNewLine, u"\r"},
                        {T::tptIdentifier, u"d"}};
  EXPECT_EQ(Tokens(u"a\nb\r\nc\rd", true), want);
  EXPECT_EQ(Tokens(u"a\nb\r\nc\rd", false),
            (TTokens{{T::tptIdentifier, u"a"}, {T::tptIdentifier, u"b"},
                     {T::tptIdentifier, u"c"}, {T::tptIdentifier, u"d"}}));
}

TEST(QPlScanner, LinesAndColumnsOfLfOnlyText) {
  TQPlScanner s;
  s.Initialize(u"x := 1\n  y\n\n\tz .. note\nend", u"U");
  struct Want {
    String Text;
    int32_t Line;
    int32_t Column;
    bool NewLine;
  };
  const std::vector<Want> want = {{u"x", 1, 1, false}, {u":=", 1, 3, false}, {u"1", 1, 6, false},
                                  {u"y", 2, 3, true},  {u"z", 4, 2, true},   {u"end", 5, 1, true}};
  for (const Want& w : want) {
    s.ReadNextToken(false);
    EXPECT_EQ(s.CurrentTokenString(), w.Text);
    EXPECT_EQ(s.TokenLineNo(), w.Line) << platform::rtl::StringToUtf8(w.Text);
    EXPECT_EQ(s.SourceCharNo(), w.Column) << platform::rtl::StringToUtf8(w.Text);
    EXPECT_EQ(s.CurrentIsNewLine(), w.NewLine) << platform::rtl::StringToUtf8(w.Text);
  }
  // Reading at the end gives the type None and no error.
  s.ReadNextToken(false);
  EXPECT_EQ(s.CurrentTokenType(), T::tptNone);

  // A line-break token belongs to the line it ends; the position is on the next.
  s.Initialize(u"a\nb", u"U");
  s.ReadNextToken(true);
  s.ReadNextToken(true);
  EXPECT_EQ(s.CurrentTokenType(), T::tptNewLine);
  EXPECT_EQ(s.TokenLineNo(), 1);
  EXPECT_EQ(s.SourceCharNo(), 2);
  EXPECT_EQ(s.SourceLineNo(), 2);
}

TEST(QPlScanner, ErrorAfterLookAheadOverALineBreak) {
  TQPlScanner s;
  s.Initialize(u"proc x\n  b c\nd + e", u"Module7");
  s.ReadNextToken(false);  // proc
  s.ReadNextToken(false);  // x
  s.ReadNextToken(false);  // b
  s.SaveState();
  s.ReadNextToken(false);  // c
  s.ReadNextToken(false);  // d, on the third line
  s.ReadNextToken(false);  // +
  EXPECT_EQ(s.TokenLineNo(), 3);
  // Restoring must bring back the token and the line it is on. With only the token restored, the
  // error below would show "d + e" as its line.
  s.RestoreState();
  EXPECT_EQ(s.CurrentTokenString(), u"b");
  // The check raises an error about the current token and does not read on.
  const EQplUnexpectedToken e = UnexpectedOf([&] { s.CheckTokenType(T::tptNumericLiteral); });
  EXPECT_EQ(e.Code(), 56);
  EXPECT_EQ(e.Message(), u"\"Number\" expected but \"b\" found");
  EXPECT_EQ(e.ErrorUnitName(), u"Module7");
  EXPECT_EQ(e.ErrorLine(), u"  b c");
  EXPECT_EQ(e.ErrorLineNo(), 2);
  // Two blanks stand before "b", so its column is 3.
  EXPECT_EQ(e.ErrorCharNo(), 3);
  // Reading on after the restore goes over the same tokens and lines again.
  s.ReadNextToken(false);
  s.ReadNextToken(false);
  EXPECT_EQ(s.CurrentTokenString(), u"d");
  EXPECT_EQ(s.TokenLineNo(), 3);
  EXPECT_EQ(s.SourceCharNo(), 1);

  // A discarded state leaves the scanner where it is.
  s.SaveState();
  s.ReadNextToken(false);
  s.ClearState();
  EXPECT_EQ(s.CurrentTokenString(), u"+");
  // ClearState has used up the saved state, so there is nothing to go back to and the call raises
  // an engine error.
  EXPECT_THROW(s.RestoreState(), EQvlEngine);
}

TEST(QPlScanner, ScanningErrors) {
  struct Case {
    String Text;
    String Message;
    String Line;
    int32_t LineNo;
    int32_t CharNo;
  };
  // The place is that of the token's start, not of the character where reading broke off: "{open
  // name" is reported at its brace in column 2. A closing brace on the next line does not help,
  // because a braced name must end on its own line. What was found reads "EOL" for such a name,
  // but is empty for a dollar sign at the end of the text. The reported line has no line end.
  const std::vector<Case> cases = {
      {u"a + ?", u"\"Identifier\" expected but \"?\" found", u"a + ?", 1, 5},
      {u"x\n {open name", u"\"Identifier\" expected but \"EOL\" found", u" {open name", 2, 2},
      {u"{open\n}", u"\"Identifier\" expected but \"EOL\" found", u"{open", 1, 1},
      {u"a $ b", u"\"Identifier\" expected but \" \" found", u"a $ b", 1, 3},
      {u"a\r\n$", u"\"Identifier\" expected but \"\" found", u"$", 2, 1},
      {u"é", u"\"Identifier\" expected but \"é\" found", u"é", 1, 1},
  };
  for (const Case& c : cases) {
    TQPlScanner s;
    s.Initialize(c.Text, u"U");
    // Reads on until the end, so the error may come at any token. Reaching the end without one is
    // recorded by UnexpectedOf.
    const EQplUnexpectedToken e = UnexpectedOf([&] {
      for (s.ReadNextToken(false); s.CurrentTokenType() != T::tptNone; s.ReadNextToken(false)) {
      }
    });
    EXPECT_EQ(e.Message(), c.Message) << platform::rtl::StringToUtf8(c.Text);
    EXPECT_EQ(e.ErrorLine(), c.Line) << platform::rtl::StringToUtf8(c.Text);
    EXPECT_EQ(e.ErrorLineNo(), c.LineNo) << platform::rtl::StringToUtf8(c.Text);
    EXPECT_EQ(e.ErrorCharNo(), c.CharNo) << platform::rtl::StringToUtf8(c.Text);
  }
}

TEST(QPlScanner, UnterminatedStringIsAPlainError) {
  // A doubled quote stands for one quote inside the string, so 'it'' is still open at its end. A
  // line end also leaves the string open, even if a quote follows on the next line.
  for (const String text : {u"'open", u"x = \"open\nrest\"", u"'it''", u"'a\r'"}) {
    try {
      Tokens(text);
      ADD_FAILURE() << "no error for " << platform::rtl::StringToUtf8(text);
    } catch (const EQvlEngine&) {
      // An engine error fails the test whatever its message, so it is caught ahead of the plain
      // one.
      ADD_FAILURE() << "an engine error for " << platform::rtl::StringToUtf8(text);
    } catch (const platform::rtl::Exception& e) {
      EXPECT_EQ(e.Message(), u"Unterminated string");
    }
  }
}

TEST(QPlScanner, AllKeywords) {
  ASSERT_EQ(kQplKeywords.size(), 44u);
  for (int i = 0; i < kQplKeywordCount; ++i) {
    const TQplKeyword& k = kQplKeywords[static_cast<size_t>(i)];
    const String upper = platform::rtl::UpperCase(k.Text);
    // The order of the table matters: the statement keywords come first and the format keywords
    // follow them.
    if (i < kQplStatementKeywordCount) {
      // The token's text keeps the spelling of the source, here in capitals, and only the type
      // comes from the table.
      EXPECT_EQ(Tokens(upper), (TTokens{{k.Token, upper}}));
      // The format lookup does not know statement keywords and answers with its fallback, the
      // dotted identifier.
      EXPECT_EQ(FindFormatKeyword(k.Text), T::tptDottedIdentifier);
    } else {
      // Format keywords are names in statements, keywords only after a
      // line-initial dot.
      EXPECT_EQ(Tokens(upper), (TTokens{{T::tptIdentifier, upper}}));
      EXPECT_EQ(Formats(u"." + upper), (TTokens{{k.Token, upper}}));
    }
  }
  EXPECT_EQ(Tokens(u"ELSIF elseif Else"), (TTokens{{T::tptElseif, u"ELSIF"},
                                                    {T::tptElseif, u"elseif"},
                                                    {T::tptElse, u"Else"}}));
  // Accents do not count: through braces, "$" and the lookup itself.
  EXPECT_EQ(Tokens(u"{élse} ${ÉND}"), (TTokens{{T::tptElse, u"élse"}, {T::tptEnd, u"ÉND"}}));
  EXPECT_EQ(FindStatementKeyword(u"WHÎLE"), T::tptWhile);
  // A keyword must match in full: neither a longer word that starts with one nor an empty text
  // counts.
  EXPECT_EQ(FindStatementKeyword(u"whiles"), T::tptIdentifier);
  EXPECT_EQ(FindStatementKeyword(u"ends"), T::tptIdentifier);
  EXPECT_EQ(FindStatementKeyword(u""), T::tptIdentifier);
  EXPECT_EQ(FindFormatKeyword(u"SETFÖNT"), T::tptSetFont);
  EXPECT_EQ(FindFormatKeyword(u"end"), T::tptDottedIdentifier);
}

// The keyword hash must never miss a name that the collation finds equal.
TEST(QPlScanner, FoldAgreesWithTheBuiltInCollation) {
  // Compares 255 characters with each of the 58 from "A" to "z", which include the six signs
  // between the two alphabets.
  for (char16_t c = 0; c < 0x100; ++c) {
    if (c == 0xDF) continue;  // "ß" weighs two letters
    for (char16_t l = u'A'; l <= u'z'; ++l) {
      // The test asks for agreement both ways: names that are equal must fold alike, and names
      // that differ must not.
      const String a(1, c);
      const String b(1, l);
      EXPECT_EQ(CompareNamesBuiltIn(a, b) == 0, FoldQplName(a) == FoldQplName(b))
          << int{c} << " " << int{l};
    }
  }
  // "ß" folds to two letters, so it can only be tested inside a word and not in the loop of single
  // characters.
  EXPECT_EQ(FoldQplName(u"Straße"), FoldQplName(u"STRASSE"));
  EXPECT_EQ(CompareNamesBuiltIn(u"Straße", u"STRASSE"), 0);
}

TEST(QPlScanner, ExpectedTexts) {
  // Types without a text of their own give an empty string. Of the two spellings of the same
  // keyword, "elseif" is the one shown.
  const std::vector<std::pair<T, String>> cases = {
      {T::tptNone, u"End of input"}, {T::tptIdentifier, u"Identifier"},
      {T::tptNumericLiteral, u"Number"}, {T::tptStringLiteral, u"String"},
      {T::tptElseif, u"elseif"}, {T::tptRForm, u"RJust"}, {T::tptThen, u"then"},
      {T::tptData, u""}, {T::tptPlus, u""}, {T::tptNewLine, u""}};
  for (const auto& [type, text] : cases) EXPECT_EQ(ExpectedTokenText(type), text);

  TQPlScanner s;
  s.Initialize(u"if x", u"U");
  s.ReadNextToken(false);
  // The failed skip leaves "if" current, so the skip on the next statement still finds it.
  const EQplUnexpectedToken e = UnexpectedOf([&] { s.SkipToken(T::tptThen); });
  EXPECT_EQ(e.Message(), u"\"then\" expected but \"if\" found");
  s.SkipToken(T::tptIf);
  // Names are compared without regard to case.
  EXPECT_TRUE(s.IsIdentifier(u"X"));
  EXPECT_EQ(UnexpectedOf([&] { s.SkipIdentifier(u"y"); }).Message(),
            u"\"y\" expected but \"x\" found");
  s.SkipIdentifier(u"X");
  EXPECT_EQ(s.CurrentTokenType(), T::tptNone);
}

TEST(QPlScanner, FormatTokensOfJobText) {
  // A dot starts a command only at the beginning of a line, so the first ".Data" stays part of the
  // text. A doubled dollar sign becomes one and joins the text around it, while a single one is a
  // token. An unknown name behind a leading dot, such as "Print", is a dotted identifier and not
  // an error.
  const TTokens want = {{T::tptText, u"Total: "},   {T::tptOutputFormat, u"$"},
                        {T::tptText, u"(x) costs $5 .Data"}, {T::tptNewLine, u"\n"},
                        {T::tptData, u"Data"},      {T::tptText, u" x"},
                        {T::tptNewLine, u"\r\n"},   {T::tptDottedIdentifier, u"Print"},
                        {T::tptNewLine, u"\r"},     {T::tptFooter, u"footer"}};
  EXPECT_EQ(Formats(u"Total: $(x) costs $$5 .Data\n.Data x\r\n.Print\r.footer"), want);
  EXPECT_EQ(Formats(u"$$"), (TTokens{{T::tptText, u"$"}}));
  EXPECT_EQ(Formats(u"$"), (TTokens{{T::tptOutputFormat, u"$"}}));

  TQPlScanner s;
  s.Initialize(u".Header\n.{bad", u"J");
  s.ReadNextFormat();
  // The start of the text counts as the start of a line, so ".Header" is a command.
  s.SkipFormat(T::tptHeader);
  const EQplUnexpectedToken e = UnexpectedOf([&] { s.SkipFormat(T::tptNewLine); });
  EXPECT_EQ(e.Message(), u"\"Identifier\" expected but \"EOL\" found");
  EXPECT_EQ(e.ErrorLineNo(), 2);
}

TEST(QPlScanner, ReadToTokenCharAndNewLine) {
  TQPlScanner s;
  s.Initialize(u"Orders[Name, -City] = x", u"");
  s.ReadNextToken(false);
  s.SkipToken(T::tptIdentifier);
  s.SkipToken(T::tptLeftBracket);
  String spec;
  // Collects the text of each token with a blank behind it and stops on the bracket without taking
  // it in, so "-City" comes out as "- City ".
  s.ReadToToken(T::tptRightBracket, spec);
  EXPECT_EQ(spec, u"Name , - City ");
  EXPECT_EQ(s.CurrentTokenType(), T::tptRightBracket);
  // Collecting starts with the current token, which is still the bracket. No semicolon follows, so
  // the text is read to its end without an error.
  s.ReadToToken(T::tptSemicolon, spec);
  EXPECT_EQ(spec, u"] = x ");
  EXPECT_EQ(s.CurrentTokenType(), T::tptNone);

  s.Initialize(u"abc;def\r\n\r\n\nxyz", u"");
  s.ReadToChar(u';');
  EXPECT_EQ(s.CurrentTokenType(), T::tptText);
  EXPECT_EQ(s.CurrentTokenString(), u"abc");
  // The reading stops in front of the semicolon, which is character 4 and remains to be read.
  EXPECT_EQ(s.SourcePos(), 4);
  s.ReadToChar(u'#');
  // The semicolon left over comes first. There is no "#" in the line, so the reading stops at the
  // line end.
  EXPECT_EQ(s.CurrentTokenString(), u";def");
  s.ReadToNewLine();
  s.ReadNextToken(false);
  EXPECT_EQ(s.CurrentTokenString(), u"xyz");
  EXPECT_EQ(s.TokenLineNo(), 4);
  EXPECT_EQ(s.SourceCharNo(), 1);
  // The token is the first on its line, yet the mark is not set after ReadToNewLine, unlike for
  // tokens reached by ReadNextToken alone.
  EXPECT_FALSE(s.CurrentIsNewLine());
}

TEST(QPlScanner, StepBackAndPositions) {
  TQPlScanner s;
  s.Initialize(u"x 'it''s' ${a b}", u"");
  s.ReadNextToken(false);
  s.ReadNextToken(false);
  EXPECT_EQ(s.CurrentTokenPosition(), 3);
  // The step goes back to the opening quote at 3. It cannot be worked out from the token's text,
  // which has 4 characters where the source has 7.
  s.StepBack();
  s.ReadNextToken(false);
  EXPECT_EQ(s.CurrentTokenString(), u"it's");
  s.ReadNextToken(false);
  // The string fills positions 3 to 9 and a blank follows, so the dollar sign is at 11. It counts
  // as the start of the name.
  EXPECT_EQ(s.CurrentTokenPosition(), 11);
  s.StepBack();
  s.ReadNextToken(false);
  EXPECT_EQ(s.CurrentTokenString(), u"a b");
  // The name with its dollar sign and braces fills 11 to 16, so the scanner stands at 17, one past
  // the text.
  EXPECT_EQ(s.SourcePos(), 17);
}

TEST(QPlScanner, CurrentInteger) {
  TQPlScanner s;
  s.Initialize(u"120 1.5 99999999999999999999 x", u"");
  s.ReadNextToken(false);
  EXPECT_EQ(s.GetCurrentInteger(), 120);
  // A number with a fraction and one too large for an integer fail with the same error as a name.
  // The large one must not wrap around to some other value.
  for (const char16_t* found : {u"1.5", u"99999999999999999999", u"x"}) {
    s.ReadNextToken(false);
    const EQplUnexpectedToken e = UnexpectedOf([&] { s.GetCurrentInteger(); });
    EXPECT_EQ(e.Message(), u"\"Integer\" expected but \"" + String(found) + u"\" found");
  }
}

TEST(QPlScanner, BreakingSymbol) {
  TQPlScanner s;
  s.Initialize(u"a.bc d\ne", u"");
  s.SetBreakingSymbol(1, 4);
  std::vector<T> types;
  // Stops on an empty text and not on the type None, which does not come while a breaking symbol
  // is set.
  for (s.ReadNextToken(false); s.CurrentTokenString() != u""; s.ReadNextToken(false))
    types.push_back(s.CurrentTokenType());
  EXPECT_EQ(types, (std::vector<T>{T::tptIdentifier, T::tptDot, T::tptBreakingSymbol,
                                   T::tptBreakingSymbol, T::tptBreakingSymbol}));
  // The end of the text reads as a breaking symbol too; reading on to a
  // token stops there all the same.
  s.Initialize(u"x = y", u"");
  s.ReadNextToken(false);
  String skipped;
  // Initialize has not removed the breaking symbol: the "y" in column 5 and the end of the text
  // lie behind column 4.
  s.ReadToToken(T::tptSemicolon, skipped);
  EXPECT_EQ(skipped, u"x = y ");
  EXPECT_EQ(s.CurrentTokenType(), T::tptBreakingSymbol);

  // Zero for both switches the breaking symbol off, and "bc" is an identifier again.
  s.SetBreakingSymbol(0, 0);
  s.Initialize(u"a.bc", u"");
  s.ReadNextToken(false);
  s.ReadNextToken(false);
  s.ReadNextToken(false);
  EXPECT_EQ(s.CurrentTokenType(), T::tptIdentifier);
}

TEST(QPlScanner, ReplaceIdentifier) {
  const TQPlScanner s;
  struct Case {
    String Text, Ident1, Ident2, Want;
  };
  // The result is the tokens with one blank between them, so comments vanish and line breaks turn
  // into blanks. Names in braces keep their braces and a dollar sign stays, also around the new
  // name. String literals are untouched, and "a" does not match within the name "a-b". The old
  // name is found without regard to case or accents, as "ÓLD" finds "Old".
  const std::vector<Case> cases = {
      {u"a + 'x''y' + {a b}", u"a", u"c", u"c + 'x''y' + {a b}"},
      {u"a+b", u"A", u"c", u"c + b"},
      {u"Upper({Old Name}) + \"Old\"", u"old name", u"New", u"Upper ( {New} ) + \"Old\""},
      {u"${Old} * 2 .. doubled", u"ÓLD", u"New Name", u"${New Name} * 2"},
      {u"$Old+1\r\n<>old", u"old", u"Neu", u"$Neu + 1 <> Neu"},
      {u"if a-b then x", u"a", u"z", u"if a-b then x"},
      {u"date_x(1.2.2023_12:30)", u"date_x", u"d", u"d ( 1.2.2023_12:30 )"},
      {u"", u"a", u"b", u""},
  };
  for (const Case& c : cases) {
    const String got = s.ReplaceIdentifier(c.Text, c.Ident1, c.Ident2);
    EXPECT_EQ(got, c.Want) << platform::rtl::StringToUtf8(c.Text);
    // The result reads as the same tokens, with the name replaced.
    TTokens want = Tokens(c.Text);
    for (auto& [type, text] : want)
      if (type == T::tptIdentifier && CompareNamesBuiltIn(text, c.Ident1) == 0) text = c.Ident2;
    // Scanning the result again shows that joining the tokens neither merged nor split any of
    // them.
    EXPECT_EQ(Tokens(got), want) << platform::rtl::StringToUtf8(c.Text);
  }
  EXPECT_THROW(s.ReplaceIdentifier(u"a + 'open", u"a", u"b"), platform::rtl::Exception);
}

TEST(QPlScanner, IdentifierRules) {
  // The limit is 40 characters. The first must be a letter, and "Ä" counts as one there while "é"
  // and "ß" do not. Digits, the underscore, the hyphen and "ß" are good from the second character
  // on.
  const std::vector<std::pair<String, bool>> valid = {
      {String(40, u'a'), true},  {String(41, u'a'), false}, {u"1abc", false},
      {u"", false},              {u"a b", false},           {u"Ärger_1-xß", true},
      {u"éa", false},            {u"ßa", false},            {u"_a", false},
      {u"a" + String(39, u'9'), true}};
  const TQPlScanner s;
  for (const auto& [text, ok] : valid)
    EXPECT_EQ(s.IsValidIdentifier(text), ok) << platform::rtl::StringToUtf8(text);

  // Characters that are not allowed become underscores, and "I_" goes in front if the start is
  // still not a letter: " x" turns into "_x" and then "I__x". A valid name stays as it is.
  const std::vector<std::pair<String, String>> made = {
      {u"Abc", u"Abc"},     {u"1abc", u"I_1abc"}, {u"a b!", u"a_b_"},
      {u" x", u"I__x"},     {u"", u""},           {u"Ärger-ß", u"Ärger-ß"}};
  for (const auto& [text, want] : made) {
    EXPECT_EQ(TQPlScanner::MakeValidIdentifier(text), want) << platform::rtl::StringToUtf8(text);
    // An empty text stays empty, so there is no name to check.
    if (!text.empty()) {
      EXPECT_TRUE(TQPlScanner::IsValidName(want));
    }
  }
}

TEST(QPlScanner, ErrorFactories) {
  TQPlScanner s;
  s.Initialize(u"x\n  obj.foo", u"M");
  s.ReadNextToken(false);
  s.ReadNextToken(false);
  s.ReadNextToken(false);
  // The fourth read makes "foo" the current token. The errors below take their place from it: two
  // blanks, "obj" and the dot put it in column 7.
  s.ReadNextToken(false);
  // The factory returns the error and does not raise it. The arguments are put into the text
  // before it goes into the message.
  const EQplSyntaxError syntax = s.CreateSyntaxError(u"%s is odd", {u"foo"});
  EXPECT_EQ(syntax.Code(), 25);
  EXPECT_EQ(syntax.Message(), u"Syntax error in expression \"foo is odd\"");
  EXPECT_EQ(syntax.ErrorLine(), u"  obj.foo");
  EXPECT_EQ(syntax.ErrorLineNo(), 2);
  EXPECT_EQ(syntax.ErrorCharNo(), 7);
  // The member's name comes from the current token. The caller supplies the class name, the static
  // mark and the class number, which the error carries along.
  const EQplMemberExpected member = s.MemberExpected(u"File", true, 3);
  EXPECT_EQ(member.Code(), 136);
  EXPECT_EQ(member.Message(), u"\"foo\" is not a method or property of class \"File\"");
  EXPECT_TRUE(member.Static());
  EXPECT_EQ(member.ClassId(), 3);
  EXPECT_EQ(member.ExpectedDataType(), nullptr);
  EXPECT_EQ(member.ErrorUnitName(), u"M");
}

TEST(QPlScanner, ServedThroughTheCatalogSeam) {
  const std::unique_ptr<IQplScanner> scanner = CreateQplScanner();
  scanner->Initialize(u"Orders[Cust-No] = Customers[No] .. link", String());
  TTokens tokens;
  for (scanner->ReadNextToken(false); scanner->CurrentTokenType() != T::tptNone;
       scanner->ReadNextToken(false))
    tokens.emplace_back(scanner->CurrentTokenType(), scanner->CurrentTokenString());
  // Four tokens on each side and the equals sign make 9. The hyphen does not split "Cust-No", and
  // the comment gives no token.
  EXPECT_EQ(tokens.size(), 9u);
  // The braces of the old name stay, although "Kunde" would not need them.
  EXPECT_EQ(scanner->ReplaceIdentifier(u"(${Cust-No} + 'x')", u"cust-no", u"Kunde"),
            u"( ${Kunde} + 'x' )");
  // The length limit and the rule for the first character hold through the interface as well.
  EXPECT_TRUE(scanner->IsValidIdentifier(String(40, u'a')));
  EXPECT_FALSE(scanner->IsValidIdentifier(String(41, u'a')));
  EXPECT_FALSE(scanner->IsValidIdentifier(u"9a"));
}

}  // namespace
}  // namespace engine
