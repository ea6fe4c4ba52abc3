// Engine text helpers: collation names, quoting, wildcards, definition
// items, padding and number formats, HTML entities, umlauts and prefixed
// wide strings.

#include "engine/storage/base/QvlTextUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace engine {
namespace {

using platform::rtl::StringToUtf8;

TEST(QvlTextUtils, CollationNames) {
  const int32_t german = LocaleIdOfName(u"German");
  ASSERT_NE(german, 0);
  struct Case { const char16_t* name; int32_t locale; TStrCmpOptions flags; };
  // A part missing from the name has a default: case is ignored and accents count, so German alone
  // equals German_CI_AS, and German_CS keeps the accent flag. The language is found in any letter
  // case, as german_cs_ai shows. Ligature sensitivity appears just for the empty name and the bare
  // Quorvel; a suffix such as _CS replaces that set.
  const Case cases[] = {
      {u"", kBuiltInLocale, {scoLigatureSensitive, scoAccentSensitive}},
      {u"Quorvel", kBuiltInLocale, {scoLigatureSensitive, scoAccentSensitive}},
      {u"Quorvel_CS", kBuiltInLocale, {scoCaseSensitive, scoAccentSensitive}},
      {u"Quorvel_CI_AI", kBuiltInLocale, {}},
      {u"German_CI_AS", german, {scoAccentSensitive}},
      {u"German", german, {scoAccentSensitive}},
      {u"german_cs_ai", german, {scoCaseSensitive}},
      {u"German_AI", german, {}},
      {u"German_CS", german, {scoCaseSensitive, scoAccentSensitive}},
  };
  for (const Case& c : cases) {
    int32_t locale = -1;
    // The three low flag bits start out set, so a parser that merely added flags to the old value
    // would fail on the rows that expect fewer.
    TStrCmpOptions flags = TStrCmpOptions::FromByte(7);
    EXPECT_TRUE(ParseCollationName(c.name, locale, flags)) << StringToUtf8(c.name);
    EXPECT_EQ(locale, c.locale) << StringToUtf8(c.name);
    EXPECT_EQ(flags.ToByte(), c.flags.ToByte()) << StringToUtf8(c.name);
  }
  int32_t locale = -1;
  TStrCmpOptions flags;
  EXPECT_FALSE(ParseCollationName(u"Klingonish_CI_AS", locale, flags));
  // A failed parse still writes the output: the locale goes from -1 to 0.
  EXPECT_EQ(locale, 0);
}

TEST(QvlTextUtils, Characters) {
  EXPECT_TRUE(IsPrintableAnsiChar(' '));
  // Where char is signed, 0xFF is a negative number, and a plain comparison with the blank would
  // wrongly reject it.
  EXPECT_TRUE(IsPrintableAnsiChar('\xFF'));
  EXPECT_FALSE(IsPrintableAnsiChar('\x1F'));
  EXPECT_TRUE(IsDigitAnsi('7'));
  EXPECT_FALSE(IsDigitAnsi('a'));
  // The view ends before the literal's terminating zero; looping over the literal itself would
  // visit that zero too. Letters here are the ASCII ones plus the German umlauts and sharp s, so
  // the accented e below is refused.
  for (const char16_t c : StringView(u"aZ\u00E4\u00C4\u00F6\u00FC\u00DF"))
    EXPECT_TRUE(IsLetterChar(c)) << static_cast<int>(c);
  for (const char16_t c : StringView(u"1_-\u00E9 "))
    EXPECT_FALSE(IsLetterChar(c)) << static_cast<int>(c);
}

TEST(QvlTextUtils, QuoteExprString) {
  struct Case { const char16_t* in; const char16_t* out; };
  // Text goes into single quotes unless the first quote mark in it is a single one. When both
  // kinds occur, a piece runs until it meets its own delimiter, then a new piece starts with the
  // other one. For a"b'c the double quote comes first, so the piece 'a"b' is closed before the
  // apostrophe and "'c" is joined to it with a plus sign.
  const Case cases[] = {
      {u"", u"''"},
      {u"word", u"'word'"},
      {u"it's", u"\"it's\""},
      {u"say \"x\"", u"'say \"x\"'"},
      {u"a\"b'c", u"'a\"b'+\"'c\""},
      {u"'a\"", u"\"'a\"+'\"'"},
      {u"''", u"\"''\""},
      {u"a'b\"c'd", u"\"a'b\"+'\"c'+\"'d\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteExprString(c.in), c.out) << StringToUtf8(c.in);
}

TEST(QvlTextUtils, MatchWildcards) {
  struct Case { const char16_t* text; const char16_t* pattern; bool match; };
  // An empty pattern matches any text, while a question mark needs exactly one character, so it
  // fails on empty text. Letter case is ignored, for umlauts too. The row with the long run of a's
  // contains no c: a matcher that retried each split of each star would go through a huge number
  // of combinations before giving up.
  const Case cases[] = {
      {u"abc", u"a*", true},   {u"abc", u"*C", true},   {u"abc", u"?b?", true},
      {u"abc", u"a?", false},  {u"abc", u"", true},     {u"", u"", true},
      {u"", u"*", true},       {u"", u"?", false},      {u"abc", u"*", true},
      {u"abc", u"a*b*c", true}, {u"abc", u"a*b*d", false}, {u"\u00E4bc", u"\u00C4*", true},
      {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", u"*a*a*a*a*a*a*a*c", false},
      {u"mississippi", u"m*iss*ppi", true}, {u"abc", u"abcd", false}, {u"abcd", u"abc", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchWildcards(c.text, c.pattern), c.match)
        << StringToUtf8(c.text) << " / " << StringToUtf8(c.pattern);
}

TEST(QvlTextUtils, ExtractIndexFieldSpec) {
  struct Item { const char16_t* name; int32_t length; bool descending; };
  struct Case { const char16_t* text; std::vector<Item> items; };
  // A leading minus means descending, and a leading dollar sign is dropped unless it is the whole
  // item. Braces shield colons and commas, so {a:b}:5 is the name a:b with length 5. A missing
  // length, or one that is not a number such as abc, gives 0.
  const Case cases[] = {
      {u"-Name:20,{Other}", {{u"Name", 20, true}, {u"Other", 0, false}}},
      {u"$Name,-$x:abc", {{u"Name", 0, false}, {u"x", 0, true}}},
      {u"{a:b}:5,c", {{u"a:b", 5, false}, {u"c", 0, false}}},
      {u"{f(a, b)}", {{u"f(a, b)", 0, false}}},
      {u"$", {{u"$", 0, false}}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    // The position is one-based and is moved on by each call, so the items must be read in order
    // with the same variable.
    int pos = 1;
    for (const Item& expected : c.items) {
      String item;
      // Length and direction start with values that a plain item must overwrite, here with 0 and
      // false.
      int32_t length = -1;
      bool descending = true;
      ASSERT_TRUE(ExtractIndexFieldSpec(c.text, pos, item, length, descending))
          << StringToUtf8(c.text);
      EXPECT_EQ(item, expected.name) << StringToUtf8(c.text);
      EXPECT_EQ(length, expected.length) << StringToUtf8(c.text);
      EXPECT_EQ(descending, expected.descending) << StringToUtf8(c.text);
    }
    String item;
    int32_t length = 0;
    bool descending = false;
    // After the last item the same position must report the end; for the empty text this is
    // already the first call.
    EXPECT_FALSE(ExtractIndexFieldSpec(c.text, pos, item, length, descending))
        << StringToUtf8(c.text);
  }
}

TEST(QvlTextUtils, ExtractBracedListItem) {
  // Blanks around an item and its enclosing braces are removed. Quotes shield a comma as braces do
  // but stay in the result, hence 'd,e' with its quotes.
  int pos = 1;
  String item;
  std::vector<String> items;
  while (ExtractBracedListItem(u"a, {b,c} ,'d,e',{x", pos, item)) items.push_back(item);
  // The unbalanced last item ends the list.
  EXPECT_EQ(items, (std::vector<String>{u"a", u"b,c", u"'d,e'"}));
}

TEST(QvlTextUtils, Padding) {
  EXPECT_EQ(PadRightShortStr("abc", 5, '.'), "abc..");
  EXPECT_EQ(PadRightShortStr("abcdef", 4, '.'), "abcd");
  // The literal is split because a hex escape takes in every hex digit that follows, and b and c
  // are such digits.
  EXPECT_EQ(PadRightShortStr("a\x01" "bc", 3, '.'), "a\x01" "bc");  // controls do not count
  // The number of fill characters has to come from the missing width, here 4 - 2 = 2. Adding
  // characters until the visible length is reached would not end, since a control character does
  // not count towards it.
  EXPECT_EQ(PadRightShortStr("ab", 4, '\x01'), "ab\x01\x01");
  EXPECT_EQ(PadLeftShortStr("abc", 5, ' '), "  abc");
  // Padding on the left still cuts on the right: the first characters are the ones kept.
  EXPECT_EQ(PadLeftShortStr("abcdef", 2, ' '), "ab");
  // A short string holds at most 255 characters, so a width of 300 is cut to that.
  EXPECT_EQ(PadRightShortStr("", 300, '.').size(), 255u);
  EXPECT_EQ(FitLeftAnsi("abcdef", 3, ' '), "abc");
  EXPECT_EQ(FitLeftAnsi("ab", 5, '*'), "***ab");
  // A zero fill character turns padding off.
  EXPECT_EQ(FitLeftAnsi("ab", 5, '\0'), "ab");
}

TEST(QvlTextUtils, FloatTexts) {
  EXPECT_EQ(FloatToAnsiStr(2, 3.14159), "3.14");
  EXPECT_EQ(FloatToAnsiStr(0, 2.5), "3");  // half away from zero
  // 0.125 has an exact binary form, so this is a true half and not a rounding accident of the
  // input. A negative number of decimals, as below, asks for as many digits as the value needs.
  EXPECT_EQ(FloatToAnsiStr(2, 0.125), "0.13");
  EXPECT_EQ(FloatToAnsiStr(-1, 2.5), "2.5");
  EXPECT_EQ(FloatToAnsiStr(-1, 100), "100");
  char buf[32];
  // The number is an upper limit on the characters written, without the terminator. With 31 the
  // text ends before the limit is reached; with 4 it is cut to 1.50.
  FloatToAnsiBuf(buf, 31, 1.5);
  EXPECT_STREQ(buf, "1.500000000000000");
  FloatToAnsiBuf(buf, 4, 1.5);
  EXPECT_STREQ(buf, "1.50");
}

TEST(QvlTextUtils, FormatNumberAnsi) {
  const std::string eighty = std::string(79, ' ') + "1";
  // The pointer is valid only as long as the string above it lives unchanged, so that string is a
  // named local and not a temporary.
  const char* const kEightyWide = eighty.c_str();
  struct Case {
    int32_t width, decimals;
    char decimalChar, thousands, fill;
    double value;
    const char* text;
  };
  // Rounding comes before grouping: 999.999 with two decimals becomes 1000.00 and so gains a
  // separator. A zero thousands character means no grouping. Fill goes in front of the sign: -3.25
  // rounds to -3.3, which has four characters, and width 8 puts four zeros before the minus.
  const Case cases[] = {
      {15, 2, ',', '.', ' ', 1234567.891, "   1.234.567,89"},
      {0, 1, '.', ',', ' ', -1234.5, "-1,234.5"},
      {0, 0, '.', ',', ' ', 1234, "1,234"},
      {0, 0, '.', ',', ' ', -1234, "-1,234"},
      {0, 0, '.', ',', ' ', 0, "0"},
      {0, 0, '.', ',', ' ', 1, "1"},
      {0, 0, '.', ',', ' ', 123, "123"},
      {0, 0, '.', ',', ' ', -123, "-123"},
      {0, 0, '.', ',', ' ', 12345, "12,345"},
      {0, 0, '.', ',', ' ', 123456, "123,456"},
      {0, 0, '.', ',', ' ', -123456, "-123,456"},
      {0, 0, '.', ',', ' ', 1234567, "1,234,567"},
      {0, 0, '.', ',', ' ', -1234567, "-1,234,567"},
      {0, 2, ',', '.', ' ', 999.999, "1.000,00"},
      {0, 2, ',', '\0', ' ', 1234567.891, "1234567,89"},
      {0, 0, ',', '.', ' ', 1234.5, "1.235"},  // halves away from zero
      {8, 1, '.', '\0', '0', -3.25, "0000-3.3"},
      {100, 0, '.', '\0', ' ', 1, kEightyWide},  // width limited to 80
      {0, 15, '.', '\0', ' ', 1.0, "1.00000000000"}, // at most 11 decimals
      {0, 2, ',', '.', ' ', std::numeric_limits<double>::quiet_NaN(), "NAN"},
  };
  for (const Case& c : cases) {
    // Old content shows that the result replaces the string instead of being appended.
    AnsiString s = "old";
    FormatNumberAnsi(c.width, c.decimals, c.decimalChar, s, c.thousands, c.fill, c.value);
    EXPECT_EQ(s, c.text) << c.value;
  }
}

TEST(QvlTextUtils, RoundClampedAndSteps) {
  struct Case { double value; int32_t result; };
  // Halves go to the even neighbour, 2.5 to 2 and 3.5 to 4, unlike in the number formats above.
  // The range is symmetric, so -2147483648 comes back as -2147483647, and a NaN gives the upper
  // limit.
  const Case cases[] = {
      {2.5, 2},   {3.5, 4},   {-2.5, -2},  {-3.5, -4},  {1e12, 2147483647},
      {-1e12, -2147483647}, {std::nan(""), 2147483647}, {0.49, 0}, {-0.51, -1},
      {2147483647.0, 2147483647}, {-2147483648.0, -2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundClamped(c.value), c.result) << c.value;
  // The step does not fall below 1: both 50 and 0 give 1, while 250 gives 2.
  EXPECT_EQ(PercentStep(50), 1);
  EXPECT_EQ(PercentStep(250), 2);
  EXPECT_EQ(PercentStep(0), 1);
  EXPECT_EQ(DigitsToWords(-205), u"two*zero*five");
  EXPECT_EQ(DigitsToWords(0), u"zero");
  // The sign is dropped, but this value has no positive counterpart in 32 bits, so a simple
  // negation would overflow.
  EXPECT_EQ(DigitsToWords(INT32_MIN), u"two*one*four*seven*four*eight*three*six*four*eight");
}

TEST(QvlTextUtils, Strings) {
  // The third argument is the total length: five characters are missing, so the pattern is used
  // once in full and then for two more. An empty pattern cannot fill anything and leaves the text
  // as it is.
  EXPECT_EQ(FillWithPattern(u"ab", u"xyz", 7), u"abxyzxy");
  EXPECT_EQ(FillWithPattern(u"abcdef", u"x", 3), u"abcdef");
  EXPECT_EQ(FillWithPattern(u"ab", u"", 7), u"ab");
  EXPECT_EQ(TrimLeftChar(u"00120", u'0'), u"120");
  EXPECT_EQ(TrimRightChar(u"00120", u'0'), u"0012");
  EXPECT_EQ(TrimRightChar(u"000", u'0'), u"");
  String s = u"aaa";
  // The replacement contains the text searched for, so the search must go on behind the inserted
  // part; otherwise it would find its own output without end.
  ReplaceAllStr(s, u"a", u"aa");
  EXPECT_EQ(s, u"aaaaaa");
  s = u"a.b.c";
  ReplaceAllStr(s, u".", u"");
  EXPECT_EQ(s, u"abc");
  ReplaceAllStr(s, u"", u"x");
  EXPECT_EQ(s, u"abc");
  // The literal is split so that the escape does not swallow the b and e after it. The hyphen
  // disappears, and the small umlaut turns into capital UE as well.
  AnsiString umlauts = "\xC4pfel-\xFC" "ber \xDF";
  TransliterateUmlauts(umlauts);
  EXPECT_EQ(umlauts, "AEpfelUEber SS");
}

TEST(QvlTextUtils, HtmlEntities) {
  struct Case { const char16_t* in; const char16_t* allowed; const char16_t* out; };
  // Known letters get named entities, 0x80 and 0xA0 numeric ones, while the apostrophe and the
  // euro sign stay. Characters in the second column are left alone. An ampersand written as part
  // of an entity is not encoded again: the quote in the fifth row yields &quot; and not
  // &amp;quot;.
  const Case cases[] = {
      {u"a<b", u"", u"a&lt;b"},
      {u"\u00E9", u"", u"&eacute;"},
      {u"\u0080", u"", u"&#128;"},
      {u"\u00A0x", u"", u"&#160;x"},
      {u"\"&'>", u"", u"&quot;&amp;'&gt;"},
      {u"a<b", u"<", u"a<b"},
      {u"\u20AC\u00DF", u"", u"\u20AC&szlig;"},
      {u"\u00C6\u00D8\u00FC", u"", u"&AElig;&Oslash;&uuml;"},
  };
  for (const Case& c : cases) {
    String s = c.in;
    EncodeHtmlEntities(s, c.allowed);
    EXPECT_EQ(s, c.out) << StringToUtf8(c.in);
  }
}

TEST(QvlTextUtils, PrefixedWideStrings) {
  uint8_t buf[16] = {};
  EXPECT_EQ(StringToPrefixedWide(buf, u"abcdef", 3), buf);
  // A 16-bit count comes first, low byte first, then the UTF-16 units. The limit of 3 counts
  // characters, not bytes.
  const uint8_t expected[] = {3, 0, 'a', 0, 'b', 0, 'c', 0};
  EXPECT_EQ(0, memcmp(buf, expected, sizeof expected));
  EXPECT_EQ(PrefixedWideLength(buf), 3);
  EXPECT_EQ(PrefixedWideToString(buf), u"abc");
  EXPECT_EQ(PrefixedWideToString(nullptr), u"");
  EXPECT_EQ(PrefixedWideLength(nullptr), 0);
  // Both elements hold an x beforehand, so the zero shows that a null source still writes a
  // terminator.
  char16_t none[2] = {u'x', u'x'};
  EXPECT_EQ(PrefixedWideToPWideChar(none, nullptr, 5), none);
  EXPECT_EQ(none[0], 0);

  char16_t wide[8];
  PrefixedWideToPWideChar(wide, buf, 2);
  EXPECT_EQ(String(wide), u"ab");
  uint8_t copy[16] = {};
  CopyPrefixedWide(copy, buf);
  // Eight bytes are the count word plus three characters of two bytes each.
  EXPECT_EQ(0, memcmp(copy, buf, 8));
  uint8_t shorter[16] = {};
  CopyPrefixedWideMax(shorter, buf, 1);
  EXPECT_EQ(PrefixedWideToString(shorter), u"a");

  std::vector<uint8_t> big(2 + 2 * 70000);
  StringToPrefixedWide(big.data(), String(70000, u'x'), 100000);
  // The count word cannot hold 70000, so the text is cut to 65535. Letting the count wrap would
  // store 70000 - 65536 = 4464 instead.
  EXPECT_EQ(PrefixedWideLength(big.data()), 65535);
}

}  // namespace
}  // namespace engine
