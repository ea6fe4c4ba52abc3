// Text primitives: the built-in collation and its ICU counterpart, zero-
// terminated buffers, LIKE, case mapping, code pages, items, numbers and
// buffer routines.
#include "engine/storage/base/mkStrUtils.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Random.h"

namespace engine {
namespace {

using platform::rtl::AnsiToString;
using platform::rtl::StringToAnsi;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

constexpr int32_t kGerman = 0x0407;

const TStrCmpOptions kNone{};
const TStrCmpOptions kCase{scoCaseSensitive};
const TStrCmpOptions kAccent{scoAccentSensitive};
const TStrCmpOptions kLig{scoLigatureSensitive};
const TStrCmpOptions kLigAccent{scoLigatureSensitive, scoAccentSensitive};
const TStrCmpOptions kCaseAccent{scoCaseSensitive, scoAccentSensitive};

int CompareW(const String& a, const String& b, TStrCmpOptions f, int32_t locale) {
  return LocaleCompareBufW(a.data(), b.data(), static_cast<int>(a.size()), f, locale,
                           static_cast<int>(b.size()));
}

int CompareA(const std::string& a, const std::string& b, TStrCmpOptions f, int32_t locale) {
  return LocaleCompareBufA(a.data(), b.data(), static_cast<int>(a.size()), f, locale,
                           static_cast<int>(b.size()));
}

// One collation case: UTF-8 texts, options, the built-in result and the
// result under ICU's German collation with the same options.
struct CollationCase {
  const char* a;
  const char* b;
  TStrCmpOptions flags;
  int builtIn;
  int german;
};

const CollationCase kCollationCases[] = {
    // Case.
    {"muller", "MULLER", kNone, 0, 0},
    {"muller", "MULLER", kCase, 1, -1},  // built-in: 'm' > 'M'; ICU: lower case first
    {"ABC", "abc", kCase, -1, 1},
    {"abc", "ABD", kNone, -1, -1},
    // Umlauts and accents.
    {"Müller", "Muller", kNone, 0, 0},
    {"Müller", "Muller", kAccent, 1, 1},
    {"Muller", "Müller", kAccent, -1, -1},
    {"Müller", "MULLER", kAccent, 1, 1},
    {"Müller", "MULLER", kCase, 1, -1},  // ICU: accents ignored, "ü" < "U" by case
    {"Müller", "Muller", kCaseAccent, 1, 1},
    {"Ärger", "Aerger", kNone, 1, 1},
    {"café", "cafe", kNone, 0, 0},
    {"Éa", "Ea", kAccent, 1, 1},
    {"Zoë", "Zoo", kNone, -1, -1},
    // "ß" with and without ligature sensitivity.
    {"Straße", "STRASSE", kNone, 0, 0},
    {"Straße", "Strasse", kNone, 0, 0},
    {"Straße", "STRASSE", kLig, -1, 0},  // ICU ignores the ligature flag
    {"Straße", "Strase", kLig, 0, 1},
    {"Straße", "Strase", kLigAccent, 1, 1},
    {"ß", "s", kNone, 1, 1},
    {"ß", "st", kNone, -1, -1},
    // Lengths.
    {"ab", "abc", kNone, -1, -1},
    {"abc", "ab", kNone, 1, 1},
    {"", "", kNone, 0, 0},
    {"", "a", kNone, -1, -1},
};

TEST(BuiltInCollation, Table) {
  for (const CollationCase& c : kCollationCases) {
    const String a = Utf8ToString(c.a);
    const String b = Utf8ToString(c.b);
    EXPECT_EQ(CompareW(a, b, c.flags, kBuiltInLocale), c.builtIn)
        << c.a << " / " << c.b << " flags " << int(c.flags.ToByte());
    EXPECT_EQ(CompareA(StringToAnsi(a, 1252), StringToAnsi(b, 1252), c.flags, kBuiltInLocale),
              c.builtIn)
        << "8-bit " << c.a << " / " << c.b << " flags " << int(c.flags.ToByte());
  }
}

TEST(IcuCollation, GermanTableShowsTheFlagMapping) {
  for (const CollationCase& c : kCollationCases) {
    const String a = Utf8ToString(c.a);
    const String b = Utf8ToString(c.b);
    EXPECT_EQ(CompareW(a, b, c.flags, kGerman), c.german)
        << c.a << " / " << c.b << " flags " << int(c.flags.ToByte());
    EXPECT_EQ(CompareA(StringToAnsi(a, 1252), StringToAnsi(b, 1252), c.flags, kGerman), c.german)
        << "8-bit " << c.a << " / " << c.b << " flags " << int(c.flags.ToByte());
  }
}

TEST(BuiltInCollation, SpecialCharacters) {
  struct Case {
    String a;
    String b;
    int expected;
  };
  const Case cases[] = {
      {u"a^b", u"a b", 0},              // "^" counts as a blank
      {String(u"a\x7f"), u"az", 1},     // 127 is the largest value
      {String(u"a\x7f"), u"a\u00FF", 1},
      {u"\u00E9", u"\u00E8", 0},        // accents at the same position cancel out
      {u"a\u0101", u"a\u0100", 1},      // above 255: the code itself
      {u"A\u0101", u"a\u0101", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareW(c.a, c.b, kAccent, kBuiltInLocale), c.expected) << StringToUtf8(c.a);
  }
  // 127 outweighs everything: 255 in 8-bit (above the unfolded 254 "þ"),
  // 65535 in UTF-16 (equal to U+FFFF).
  EXPECT_EQ(CompareA("a\x7f", "a\xFE", kNone, kBuiltInLocale), 1);
  EXPECT_EQ(CompareA("\x7f", "\xFF", kCase, kBuiltInLocale), 1);
  EXPECT_EQ(CompareW(String(u"a\x7f"), u"a\uFFFE", kNone, kBuiltInLocale), 1);
  EXPECT_EQ(CompareW(String(u"a\x7f"), u"a\uFFFF", kNone, kBuiltInLocale), 0);
  // UTF-16 text folds only the code units 128..255 through the table: "Š"
  // (U+0160) keeps its own weight, while the 8-bit "Š" (0x8A) becomes "S".
  EXPECT_EQ(CompareW(u"\u0160", u"S", kNone, kBuiltInLocale), 1);
  EXPECT_EQ(CompareA("\x8A", "S", kNone, kBuiltInLocale), 0);
  EXPECT_EQ(CompareTextBuiltIn(u"Kunden", u"KUNDEN"), 0);
  EXPECT_EQ(CompareNamesBuiltIn(u"Größe", u"GROESSE"), 1);  // "Ö" is "O", not "OE"
  EXPECT_EQ(CompareNamesBuiltIn(u"Größe", u"grosse"), 0);
  EXPECT_EQ(CompareShortTextBuiltIn("Stra\xDF" "e", "STRASSE"), 0);
}

// Every code 128..255 against every ASCII letter, in both widths: a code
// weighs the same as a letter exactly when the base-letter table names that
// letter ("ß" only with ligature sensitivity; otherwise it is "ss").
TEST(BuiltInCollation, BaseLetterTable) {
  struct Entry {
    const char* letters;  // Windows-1252 characters (UTF-8 here)
    char base;
  };
  const Entry kTable[] = {
      {"Š", 'S'}, {"Œ", 'O'}, {"š", 's'}, {"œ", 'o'}, {"Ÿ", 'Y'}, {"ÀÁÂÃÄÅÆ", 'A'},
      {"Ç", 'C'}, {"ÈÉÊË", 'E'}, {"ÌÍÎÏ", 'I'}, {"Ð", 'D'}, {"Ñ", 'N'}, {"ÒÓÔÕÖØ", 'O'},
      {"ÙÚÛÜ", 'U'}, {"Ý", 'Y'}, {"ß", 's'}, {"àáâãäåæ", 'a'}, {"ç", 'c'}, {"èéêë", 'e'},
      {"ìíîï", 'i'}, {"ð", 'd'}, {"ñ", 'n'}, {"òóôõöø", 'o'}, {"ùúûü", 'u'}, {"ýÿ", 'y'},
  };
  std::array<char, 256> base{};  // 0: the code keeps its own weight
  for (const Entry& e : kTable) {
    for (const char c : StringToAnsi(Utf8ToString(e.letters), 1252))
      base[static_cast<unsigned char>(c)] = e.base;
  }
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  int mapped = 0;
  for (int code = 128; code < 256; ++code) {
    const char b = base[static_cast<size_t>(code)];
    if (b != 0) ++mapped;
    const std::string a8(1, static_cast<char>(code));
    const String a16(1, static_cast<char16_t>(code));
    for (char letter = 'A'; letter <= 'z'; ++letter) {
      if (letter > 'Z' && letter < 'a') continue;
      const std::string l8(1, letter);
      const String l16(1, static_cast<char16_t>(letter));
      const bool sameCase = b == letter;
      const bool sameNoCase = b != 0 && upper(b) == upper(letter);
      const TStrCmpOptions lig = kLig;
      const TStrCmpOptions ligCase{scoLigatureSensitive, scoCaseSensitive};
      EXPECT_EQ(CompareA(a8, l8, ligCase, kBuiltInLocale) == 0, sameCase) << code << letter;
      EXPECT_EQ(CompareA(a8, l8, lig, kBuiltInLocale) == 0, sameNoCase) << code << letter;
      EXPECT_EQ(CompareW(a16, l16, ligCase, kBuiltInLocale) == 0, sameCase) << code << letter;
      EXPECT_EQ(CompareW(a16, l16, lig, kBuiltInLocale) == 0, sameNoCase) << code << letter;
      // With accent sensitivity a folded code sorts after its letter.
      if (sameNoCase) {
        EXPECT_EQ(CompareA(a8, l8, kLigAccent, kBuiltInLocale), 1) << code << letter;
        EXPECT_EQ(CompareW(a16, l16, kLigAccent, kBuiltInLocale), 1) << code << letter;
      }
    }
  }
  EXPECT_EQ(mapped, 65);
  // Ž and ž are not folded.
  EXPECT_EQ(CompareA("\x8E", "Z", kNone, kBuiltInLocale), 1);
  EXPECT_EQ(CompareA("\x9E", "z", kNone, kBuiltInLocale), 1);
}

TEST(LocaleCompare, ZeroTerminatedBuffers) {
  // 'ab' against 'abc'; a zero-terminated 'ab' (with its zero) against 'abc';
  // 'abd' against a zero-terminated 'abc'.
  EXPECT_EQ(LocaleCompareBufA("ab", "abc", 2, kNone, kBuiltInLocale, 3), -1);
  EXPECT_EQ(LocaleCompareBufA("ab", "abc", 3, kNone, kBuiltInLocale, 3), 1);
  EXPECT_EQ(LocaleCompareBufA("abc", "ab", 3, kNone, kBuiltInLocale, 3), -1);
  EXPECT_EQ(LocaleCompareBufA("abd", "abc", 3, kNone, kBuiltInLocale, 4), 1);
  EXPECT_EQ(LocaleCompareBufA("ab", "ab", 3, kNone, kBuiltInLocale, 3), 0);

  EXPECT_EQ(LocaleCompareBufW(u"ab", u"abc", 2, kNone, kBuiltInLocale, 3), -1);
  EXPECT_EQ(LocaleCompareBufW(u"ab", u"abc", 3, kNone, kBuiltInLocale, 3), 0);
  EXPECT_EQ(LocaleCompareBufW(u"abd", u"abc", 3, kNone, kBuiltInLocale, 4), 1);
  EXPECT_EQ(LocaleCompareBufW(u"aa", u"abc", 3, kNone, kBuiltInLocale, 3), -1);
  // Negative lengths measure the buffers.
  EXPECT_EQ(LocaleCompareBufW(u"abc", u"ABC", -1, kNone, kBuiltInLocale, -1), 0);
  EXPECT_EQ(LocaleCompareBufW(u"ab", u"abc", 3, kNone, kGerman, 3), 0);
}

TEST(LocaleCompare, PrefixCompare) {
  int consumed = -1;
  EXPECT_EQ(LocalePrefixCompareW(u"Stra\u00DFenbahn", u"stra\u00DFe", -1, consumed, kLig,
                                 kBuiltInLocale, -1),
            0);
  EXPECT_EQ(consumed, 6);
  EXPECT_EQ(LocalePrefixCompareW(u"ab", u"abc", 2, consumed, kLig, kBuiltInLocale, 3), -1);
  // Without ligature sensitivity the text length follows the expanded pattern.
  EXPECT_EQ(LocalePrefixCompareW(u"Strassenbahn", u"Stra\u00DFe", -1, consumed, kNone, kGerman,
                                 -1),
            0);
  EXPECT_EQ(consumed, 7);
  EXPECT_EQ(LocalePrefixCompareA("Hallo Welt", "hallo", -1, consumed, kNone, kBuiltInLocale, -1),
            0);
  EXPECT_EQ(consumed, 5);
  EXPECT_EQ(LocalePrefixCompareA("Hallo", "hallx", -1, consumed, kNone, kBuiltInLocale, -1), -1);
}

TEST(LocaleCompare, UnknownLocaleRaises) {
  try {
    CompareW(u"a", u"b", kNone, 74565);
    FAIL() << "no exception";
  } catch (const platform::rtl::Exception& e) {
    EXPECT_EQ(StringToUtf8(e.Message()), "Locale 74565 () is not supported on this computer.");
  }
}

TEST(LocaleCompare, CollatorsAreSharedSafelyBetweenThreads) {
  const int32_t locales[] = {kGerman, 0x0409, 0x040C, 0x0410};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int32_t locale = locales[(t + i) % 4];
        const TStrCmpOptions flags = TStrCmpOptions::FromByte(static_cast<uint8_t>(i % 8));
        if (CompareW(u"Apfel", u"Birne", flags, locale) != -1) ++wrong;
        if (CompareW(u"\u00E4", u"a", kNone, locale) != 0) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LocaleNames, IdsNamesAndCodePages) {
  EXPECT_EQ(LocaleIdOfName(u"Quorvel"), kBuiltInLocale);
  EXPECT_EQ(LocaleIdOfName(u"German"), kGerman);
  EXPECT_EQ(LocaleIdOfName(u"GERMAN"), kGerman);
  EXPECT_EQ(LocaleIdOfName(u"English"), 0x0409);
  EXPECT_EQ(LocaleIdOfName(u"No such language"), 0);
  EXPECT_EQ(LocaleIdOfName(u""), 0);

  EXPECT_EQ(LocaleNameOf(kBuiltInLocale), u"Quorvel");
  EXPECT_EQ(LocaleNameOf(kGerman), u"German");
  EXPECT_EQ(LocaleNameOf(0x0416), u"Portugue");  // at most 8 characters
  EXPECT_EQ(LocaleNameOf(74565), u"");

  struct Case {
    int32_t locale;
    int codePage;
  };
  const Case cases[] = {{kBuiltInLocale, 1252}, {kGerman, 1252}, {0x0409, 1252},
                        {0x0405, 1250},         {0x0419, 1251}, {0x0408, 1253},
                        {0x041F, 1254},         {0x0411, 932},  {0x0804, 936},
                        {0x0404, 950},          {0x0439, 0},    {74565, 0}};
  for (const Case& c : cases) EXPECT_EQ(CodePageOfLocale(c.locale), c.codePage) << c.locale;
}

// --- LIKE -----------------------------------------------------------------

struct LikeCase {
  const char* text;
  const char* pattern;
  TStrCmpOptions flags;
  bool expected;
};

const LikeCase kLikeCases[] = {
    {"abc", "a%", kNone, true},
    {"abc", "%c", kNone, true},
    {"abc", "a_c", kNone, true},
    {"abc", "%b%", kNone, true},
    {"", "%", kNone, true},
    {"a%", "a\\%", kNone, true},
    {"ab", "a\\%", kNone, false},
    {"a_c", "a\\_c", kNone, true},
    {"abc", "a\\_c", kNone, false},
    {"a\\b", "a\\\\b", kNone, true},
    // A trailing escape has nothing to take literally: the pattern matches nothing.
    {"a\\", "a\\", kNone, false},
    {"a", "a\\", kNone, false},
    {"a", "a%\\", kNone, false},
    {"", "\\", kNone, false},
    {"a\\", "a\\\\", kNone, true},  // an escaped escape is not trailing
    {"a\\", "a%\\\\", kNone, true},
    {"", "%%", kNone, true},
    {"a", "a%%", kNone, true},
    {"", "", kNone, true},
    {"", "_", kNone, false},
    {"a", "", kNone, false},
    {"abc", "_%_", kNone, true},
    {"ab", "___", kNone, false},
    {"abc", "%%%c", kNone, true},
    {"abc", "a%b%c%", kNone, true},
    {"ac", "a%b%c", kNone, false},
    {"abcabc", "%bc", kNone, true},
    {"abcabd", "%bc", kNone, false},
    {"ABC", "a%", kNone, true},
    {"ABC", "a%", kCase, false},
    {"Müller", "mul%", kNone, true},
    {"Müller", "mul%", kAccent, false},
    {"Müller", "%ü%", kAccent, true},
    {"Müller", "M_ller", kNone, true},
    {"ONE HUNDRED FIVE", "%five%", kNone, true},
    {"ONE HUNDRED FIVE", "%five%", kCase, false},
    {"Herr Müller", "%mül%", kAccent, true},
    {"Herr Muller", "%mül%", kAccent, false},
    {"Herr Müller", "%mul%", kNone, true},
    {"Herr Müller", "%mul%", kAccent, false},
};

TEST(MatchLike, TableBuiltIn) {
  for (const LikeCase& c : kLikeCases) {
    const String text = Utf8ToString(c.text);
    const String pattern = Utf8ToString(c.pattern);
    EXPECT_EQ(MatchLikeW(text.data(), pattern.data(), static_cast<int>(text.size()), u'\\', u'%',
                         u'_', c.flags, kBuiltInLocale, static_cast<int>(pattern.size())),
              c.expected)
        << c.text << " LIKE " << c.pattern;
    const std::string t8 = StringToAnsi(text, 1252);
    const std::string p8 = StringToAnsi(pattern, 1252);
    EXPECT_EQ(MatchLikeA(t8.data(), p8.data(), static_cast<int>(t8.size()), '\\', '%', '_',
                         c.flags, kBuiltInLocale, static_cast<int>(p8.size())),
              c.expected)
        << "8-bit " << c.text << " LIKE " << c.pattern;
  }
}

TEST(MatchLike, TableIcuGerman) {
  for (const LikeCase& c : kLikeCases) {
    const String text = Utf8ToString(c.text);
    const String pattern = Utf8ToString(c.pattern);
    EXPECT_EQ(MatchLikeW(text.data(), pattern.data(), static_cast<int>(text.size()), u'\\', u'%',
                         u'_', c.flags, kGerman, static_cast<int>(pattern.size())),
              c.expected)
        << c.text << " LIKE " << c.pattern;
  }
}

TEST(MatchLike, RepeatedPatternGivesTheSameAnswersInAnyOrder) {
  // A pattern used for many texts in a row is split once and reused; the
  // answers must not depend on the order of calls, and a pattern with other
  // special characters is not the one split before.
  const std::vector<String> texts = {u"one hundred five", u"five", u"", u"fiv", u"FIVE AND",
                                     u"a%b", u"a_b", String(u"fi\0ve", 5), u"Stra\u00dfe",
                                     u"ss", u"x\\y"};
  const std::vector<String> patterns = {u"%five%", u"one%", u"%",       u"",    u"_",
                                        u"a\\%b", u"a\\_b", u"%\u00df%", u"%ss%", u"x\\\\y",
                                        u"%e",     u"f_v%"};
  struct TAnswer {
    bool Wide;
    bool Narrow;
  };
  auto ask = [](const String& Text, const String& Pattern, char16_t Escape) {
    const std::string t8 = StringToAnsi(Text, 1252);
    const std::string p8 = StringToAnsi(Pattern, 1252);
    return TAnswer{MatchLikeW(Text.data(), Pattern.data(), static_cast<int>(Text.size()), Escape, u'%', u'_',
                              kNone, kBuiltInLocale, static_cast<int>(Pattern.size())),
                   MatchLikeA(t8.data(), p8.data(), static_cast<int>(t8.size()), static_cast<char>(Escape), '%',
                              '_', kNone, kBuiltInLocale, static_cast<int>(p8.size()))};
  };
  for (const char16_t escape : {u'\\', u'!'}) {
    std::vector<std::vector<TAnswer>> byPattern(patterns.size());
    for (size_t p = 0; p < patterns.size(); ++p)
      for (const String& text : texts) byPattern[p].push_back(ask(text, patterns[p], escape));
    for (size_t t = 0; t < texts.size(); ++t) {
      for (size_t p = 0; p < patterns.size(); ++p) {
        const TAnswer again = ask(texts[t], patterns[p], escape);
        EXPECT_EQ(again.Wide, byPattern[p][t].Wide) << t << " " << p;
        EXPECT_EQ(again.Narrow, byPattern[p][t].Narrow) << t << " " << p;
      }
    }
  }
  // With "!" as the escape, "\\" is an ordinary character.
  EXPECT_TRUE(ask(u"a\\b", u"a\\_", u'!').Wide);
  EXPECT_FALSE(ask(u"a\\b", u"a\\_", u'\\').Wide);
  EXPECT_TRUE(ask(u"one hundred five", u"%five%", u'\\').Narrow);
  EXPECT_FALSE(ask(u"fiv", u"%five%", u'\\').Narrow);
}

// Plain wildcard matching over {a, b}: "%" any run, "_" one character.
bool ReferenceLike(std::string_view Text, std::string_view Pattern) {
  if (Pattern.empty()) return Text.empty();
  if (Pattern[0] == '%') {
    for (size_t k = 0; k <= Text.size(); ++k)
      if (ReferenceLike(Text.substr(k), Pattern.substr(1))) return true;
    return false;
  }
  if (Text.empty()) return false;
  return (Pattern[0] == '_' || Pattern[0] == Text[0]) && ReferenceLike(Text.substr(1), Pattern.substr(1));
}

// Every string of Alphabet up to MaxLen characters.
std::vector<std::string> AllStrings(std::string_view Alphabet, size_t MaxLen) {
  std::vector<std::string> out = {""};
  for (size_t from = 0; from < out.size(); ++from) {
    if (out[from].size() == MaxLen) continue;
    for (const char c : Alphabet) out.push_back(out[from] + c);
  }
  return out;
}

TEST(BuiltInCollation, EightBitTextsCompareAsTheirUnitsWidened) {
  // 8-bit texts pass their equal runs a word at a time; the 16-bit walk,
  // which takes each unit on its own, is the reference: every 8-bit code
  // widened to the unit of the same value weighs the same. Short texts of
  // case and accent pairs, "ß", blanks, "^" and code 127, alone and behind
  // shared heads of 3, 4, 8 and 13 bytes (each word width and the bytes
  // after it), with trailing blanks and empty texts, under every option set.
  const std::vector<std::string> tails = AllStrings("aAeéÉß s^", 2);
  std::vector<std::string> texts;
  for (const std::string head : {"", "Abc", "Abcd", "Abcdefgh", "Abcdefgh ijkl"}) {
    for (const std::string& tail : tails) texts.push_back(head + tail);
    texts.push_back(head + "  ");
  }
  const auto widen = [](const std::string& Text) {
    String out;
    for (const char c : Text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
  };
  std::vector<String> wide;
  for (const std::string& text : texts) wide.push_back(widen(text));
  for (uint8_t bits = 0; bits < 8; ++bits) {
    const TStrCmpOptions flags = TStrCmpOptions::FromByte(bits);
    for (size_t i = 0; i < texts.size(); ++i) {
      for (size_t j = 0; j < texts.size(); j += 1 + (i + j) % 5) {
        const int expected = CompareW(wide[i], wide[j], flags, kBuiltInLocale);
        const int got = CompareShortTextBuiltIn(texts[i], texts[j], flags);
        ASSERT_EQ((got > 0) - (got < 0), (expected > 0) - (expected < 0))
            << StringToUtf8(AnsiToString(texts[i], 1252)) << " : " << StringToUtf8(AnsiToString(texts[j], 1252))
            << " options " << int{bits};
      }
    }
  }
}

TEST(MatchLike, EveryShortPatternAgreesWithPlainWildcardMatching) {
  // Texts without a zero character in the built-in collation take the
  // left-to-right segment match; ICU locales and texts holding a zero take
  // the general matcher. All answer as plain wildcard matching would.
  const std::vector<std::string> texts = AllStrings("ab", 5);
  const std::vector<std::string> patterns = AllStrings("ab%_", 4);
  for (const std::string& pattern : patterns) {
    const String p16 = Utf8ToString(pattern);
    for (const std::string& text : texts) {
      const bool expected = ReferenceLike(text, pattern);
      const String t16 = Utf8ToString(text);
      EXPECT_EQ(MatchLikeA(text.data(), pattern.data(), static_cast<int>(text.size()), '\\', '%', '_', kNone,
                           kBuiltInLocale, static_cast<int>(pattern.size())),
                expected)
          << text << " LIKE " << pattern;
      EXPECT_EQ(MatchLikeW(t16.data(), p16.data(), static_cast<int>(t16.size()), u'\\', u'%', u'_', kNone,
                           kGerman, static_cast<int>(p16.size())),
                expected)
          << text << " LIKE " << pattern << " (ICU)";
    }
  }
  // A zero character in the text or ending a literal run: only "_" or "%"
  // covers it, and a literal zero only a zero.
  struct ZeroCase {
    String Text;
    String Pattern;
    bool Expected;
  };
  const ZeroCase zeroCases[] = {
      {String(u"ab\0", 3), u"ab_", true},          {String(u"ab\0", 3), u"ab%", true},
      {String(u"ab\0", 3), u"ab", false},          {String(u"a\0b", 3), u"%b", true},
      {String(u"a\0b", 3), String(u"a\0b", 3), true}, {u"ab", String(u"ab\0", 3), false},
  };
  for (const ZeroCase& c : zeroCases) {
    const std::string t8 = StringToAnsi(c.Text, 1252);
    const std::string p8 = StringToAnsi(c.Pattern, 1252);
    EXPECT_EQ(MatchLikeW(c.Text.data(), c.Pattern.data(), static_cast<int>(c.Text.size()), u'\\', u'%', u'_',
                         kNone, kBuiltInLocale, static_cast<int>(c.Pattern.size())),
              c.Expected)
        << StringToUtf8(c.Text) << " LIKE " << StringToUtf8(c.Pattern);
    EXPECT_EQ(MatchLikeA(t8.data(), p8.data(), static_cast<int>(t8.size()), '\\', '%', '_', kNone,
                         kBuiltInLocale, static_cast<int>(p8.size())),
              c.Expected)
        << "8-bit " << StringToUtf8(c.Text) << " LIKE " << StringToUtf8(c.Pattern);
  }
}

TEST(MatchLike, EightBitTextAnswersAsWideTextUnderEveryOption) {
  // 8-bit text in the built-in collation is matched byte by byte by weight
  // when every literal character weighs on its own; accents under accent
  // sensitivity, "ß", code 127 and case make the texts below where that
  // must give the collation's answer, or must not be taken at all. The wide
  // matcher, which weighs characters one by one, is the reference. One
  // pattern runs under every option set in turn, so that what was prepared
  // for one set never serves another. A matcher made once for the pattern
  // and options answers each text as the 8-bit matcher does, also for
  // texts holding a zero byte and for an ICU locale.
  std::vector<std::string> texts = AllStrings("aEs\xE9\xDF\x7F", 3);
  texts.push_back(std::string("a\0s", 3));
  texts.push_back(std::string("\xE9\0", 2));
  const std::vector<std::string> patterns = AllStrings("ae\xE9s\xDF%_", 3);
  const TStrCmpOptions optionSets[] = {
      kNone, kCase, kAccent, kLig, kCaseAccent,
      TStrCmpOptions{scoCaseSensitive, scoAccentSensitive, scoLigatureSensitive}};
  for (const std::string& pattern : patterns) {
    const String p16 = AnsiToString(pattern, 1252);
    for (const TStrCmpOptions flags : optionSets) {
      const TLikeMatcherA matcher(pattern, '\\', '%', '_', flags, kBuiltInLocale);
      for (const std::string& text : texts) {
        const String t16 = AnsiToString(text, 1252);
        const bool expected = MatchLikeA(text.data(), pattern.data(), static_cast<int>(text.size()), '\\', '%', '_',
                                         flags, kBuiltInLocale, static_cast<int>(pattern.size()));
        if (text.find('\0') == std::string::npos) {
          EXPECT_EQ(expected, MatchLikeW(t16.data(), p16.data(), static_cast<int>(t16.size()), u'\\', u'%', u'_',
                                         flags, kBuiltInLocale, static_cast<int>(p16.size())))
              << StringToUtf8(t16) << " LIKE " << StringToUtf8(p16) << " options " << int{flags.ToByte()};
        }
        EXPECT_EQ(matcher.Matches(text.data(), static_cast<int>(text.size())), expected)
            << "matcher: " << StringToUtf8(t16) << " LIKE " << StringToUtf8(p16) << " options "
            << int{flags.ToByte()};
      }
    }
    const TLikeMatcherA german(pattern, '\\', '%', '_', kNone, kGerman);
    for (const std::string& text : {std::string("aes"), std::string("AE\xE9s"), std::string("s\xDF")}) {
      EXPECT_EQ(german.Matches(text.data(), static_cast<int>(text.size())),
                MatchLikeA(text.data(), pattern.data(), static_cast<int>(text.size()), '\\', '%', '_', kNone, kGerman,
                           static_cast<int>(pattern.size())))
          << "ICU matcher: " << text << " LIKE " << pattern;
    }
  }
  // A pattern ending in a lone escape matches nothing.
  const TLikeMatcherA dangling("ab\\", '\\', '%', '_', kNone, kBuiltInLocale);
  EXPECT_FALSE(dangling.Matches("ab\\", 3));
  EXPECT_FALSE(dangling.Matches("ab", 2));
  // A few answers spelled out: case folds, accents count only when asked,
  // "ß" is never one "s".
  EXPECT_TRUE(MatchLikeA("ONE HUNDRED FIVE", "%five%", -1, 0, '%', '_', kNone, kBuiltInLocale, -1));
  EXPECT_TRUE(MatchLikeA("caf\xC9 noir", "%\xE9 n%", -1, 0, '%', '_', kNone, kBuiltInLocale, -1));
  EXPECT_TRUE(MatchLikeA("cafe noir", "%\xE9 n%", -1, 0, '%', '_', kNone, kBuiltInLocale, -1));
  EXPECT_FALSE(MatchLikeA("cafe noir", "%\xE9 n%", -1, 0, '%', '_', kAccent, kBuiltInLocale, -1));
  EXPECT_FALSE(MatchLikeA("caf\xE9 noir", "%e n%", -1, 0, '%', '_', kAccent, kBuiltInLocale, -1));
  EXPECT_FALSE(MatchLikeA("stra\xDF" "e", "%ss_", -1, 0, '%', '_', kNone, kBuiltInLocale, -1));
  EXPECT_FALSE(MatchLikeA("ma\xDF" "e", "%s%", -1, 0, '%', '_', kNone, kBuiltInLocale, -1));
}

TEST(MatchLike, LongTextsAnswerAsTheEightBitMatcherUnderEveryOption) {
  // A matcher made once finds the places worth trying eight bytes at a time
  // when the weight of a segment's first literal character has one or two
  // bytes (a letter and its other case), else byte by byte (accented
  // letters under accent insensitivity): long texts with such bytes at every
  // place, segments opening with "_", escapes, anchored ends and zero bytes
  // answer as the 8-bit matcher and, without a zero, the wide one.
  const char alphabet[] = "fFvViIeE\xE9\xC9 _%!x\xDF";
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  std::vector<std::string> texts = {"", "five", "twenty five thousand", "FIVE HUNDRED AND FIFTY FIVE", "fffffffffffffffff"};
  for (int i = 0; i < 400; ++i) {
    std::string text(next() % 41, ' ');
    for (char& c : text) c = alphabet[next() % (sizeof(alphabet) - 1)];
    if (i % 50 == 0 && !text.empty()) text[next() % text.size()] = '\0';
    texts.push_back(text);
  }
  const char* const patterns[] = {"%five%", "%f%",     "%F_v%",  "%_f%e",   "f%",      "%e",      "%\xE9%",
                                  "f%i%e%", "%!%%",    "%f_%_e%", "____%",  "%",       "",        "%ff%f%",
                                  "%_",     "_%v",     "%i!_%",  "%\xC9" "e%", "fi%ve", "%x%x%x%", "%\xDF%"};
  const TStrCmpOptions optionSets[] = {kNone, kCase, kAccent, kCaseAccent};
  for (const char* pattern : patterns) {
    const std::string p8 = pattern;
    const String p16 = AnsiToString(p8, 1252);
    for (const TStrCmpOptions flags : optionSets) {
      const TLikeMatcherA matcher(p8, '!', '%', '_', flags, kBuiltInLocale);
      for (const std::string& text : texts) {
        const bool expected = MatchLikeA(text.data(), p8.data(), static_cast<int>(text.size()), '!', '%', '_', flags,
                                         kBuiltInLocale, static_cast<int>(p8.size()));
        const String t16 = AnsiToString(text, 1252);
        EXPECT_EQ(matcher.Matches(text.data(), static_cast<int>(text.size())), expected)
            << StringToUtf8(t16) << " LIKE " << StringToUtf8(p16) << " options " << int{flags.ToByte()};
        if (text.find('\0') == std::string::npos) {
          EXPECT_EQ(expected, MatchLikeW(t16.data(), p16.data(), static_cast<int>(t16.size()), u'!', u'%', u'_', flags,
                                         kBuiltInLocale, static_cast<int>(p16.size())))
              << "wide: " << StringToUtf8(t16) << " LIKE " << StringToUtf8(p16) << " options " << int{flags.ToByte()};
        }
      }
    }
  }
}

TEST(MatchLike, OtherWildcardsAndNoEscape) {
  // The full-text dictionary style: "*" and "?", no escape character.
  const String text = u"Kundennummer";
  EXPECT_TRUE(MatchLikeW(text.data(), u"kunden*", -1, 0, u'*', u'?', kNone, kBuiltInLocale, -1));
  EXPECT_TRUE(MatchLikeW(text.data(), u"?unden*er", -1, 0, u'*', u'?', kNone, kBuiltInLocale,
                         -1));
  EXPECT_FALSE(MatchLikeW(text.data(), u"kunden%", -1, 0, u'*', u'?', kNone, kBuiltInLocale,
                          -1));
}

TEST(MatchLike, ManyWildcardsStayPolynomial) {
  // A recursive matcher needs exponential time here; the iterative one
  // visits each (token, position) pair once.
  const String text(20000, u'a');
  const String noMatch = u"%a%a%a%a%b";
  const String match = u"%a%a%a%a%a";
  EXPECT_FALSE(MatchLikeW(text.data(), noMatch.data(), static_cast<int>(text.size()), u'\\',
                          u'%', u'_', kNone, kBuiltInLocale, static_cast<int>(noMatch.size())));
  EXPECT_TRUE(MatchLikeW(text.data(), match.data(), static_cast<int>(text.size()), u'\\', u'%',
                         u'_', kNone, kBuiltInLocale, static_cast<int>(match.size())));
  const std::string text8(20000, 'a');
  EXPECT_FALSE(MatchLikeA(text8.data(), "%a%a%a%a%b", static_cast<int>(text8.size()), '\\', '%',
                          '_', kNone, kBuiltInLocale, -1));
}

// --- Case mapping ---------------------------------------------------------

TEST(CaseMapping, Latin1Characters) {
  struct Case {
    unsigned in;
    unsigned upper;
  };
  const Case cases[] = {{'a', 'A'},   {'z', 'Z'},   {0xE4, 0xC4}, {0xF6, 0xD6}, {0xF8, 0xD8},
                        {0xFE, 0xDE}, {0xDF, 0xDF}, {0xF7, 0xF7}, {0xB5, 0xB5}, {'1', '1'}};
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<unsigned char>(UpCaseLatin1A(static_cast<char>(c.in))), c.upper) << c.in;
    EXPECT_EQ(UpCaseLatin1W(static_cast<char16_t>(c.in)), c.upper) << c.in;
    if (c.in != c.upper) {
      EXPECT_EQ(static_cast<unsigned char>(LowCaseLatin1A(static_cast<char>(c.upper))), c.in);
      EXPECT_EQ(LowCaseLatin1W(static_cast<char16_t>(c.upper)), c.in);
    }
  }
  EXPECT_EQ(static_cast<unsigned char>(UpCaseLatin1A('\xFF')), 0x9F);
  EXPECT_EQ(UpCaseLatin1W(0xFF), 0x0178);
  EXPECT_EQ(static_cast<unsigned char>(LowCaseLatin1A('\x9F')), 0xFF);
  EXPECT_EQ(LowCaseLatin1W(0x0178), 0xFF);
  EXPECT_EQ(UpCaseAsciiW(u'q'), u'Q');
  EXPECT_EQ(UpCaseAsciiW(0xE4), 0xE4);
}

TEST(CaseMapping, Buffers) {
  char16_t out[32] = {};
  const String source = u"stra\u00DFe \u00FF \u01C6";
  int n = UpperCaseBufW(out, source.data(), 32, kBuiltInLocale, static_cast<int>(source.size()));
  EXPECT_EQ(String(out, static_cast<size_t>(n)), u"STRA\u00DFE \u0178 \u01C6");
  n = UpperCaseBufW(out, source.data(), 32, kGerman, static_cast<int>(source.size()));
  EXPECT_EQ(String(out, static_cast<size_t>(n)), u"STRA\u00DFE \u0178 \u01C4");
  n = LowerCaseBufW(out, u"\u00C4BC", 32, kGerman, -1);
  EXPECT_EQ(String(out, static_cast<size_t>(n)), u"\u00E4bc");

  char out8[32] = {};
  n = UpperCaseBufA(out8, "stra\xDF" "e \xB5", 32, kGerman, -1);
  EXPECT_EQ(std::string(out8, static_cast<size_t>(n)), "STRA\xDF" "E \xB5");
  n = LowerCaseBufA(out8, "\xC4" "BC", 32, kBuiltInLocale, -1);
  EXPECT_EQ(std::string(out8, static_cast<size_t>(n)), "\xE4" "bc");

  EXPECT_EQ(UpperCaseBufW(nullptr, u"abc", 0, kBuiltInLocale, 3), 3);  // size asked
  EXPECT_EQ(UpperCaseBufW(out, u"", 32, kBuiltInLocale, 0), 0);
  EXPECT_THROW(UpperCaseBufW(out, u"abc", 2, kBuiltInLocale, 3), platform::rtl::EOSError);
  try {
    UpperCaseBufW(out, u"abc", 32, 74565, 3);
    FAIL() << "no exception";
  } catch (const platform::rtl::EOSError& e) {
    EXPECT_EQ(e.ErrorCode, 87u);
  }
}

TEST(CaseMapping, LigaturesAndMultiByte) {
  EXPECT_EQ(ExpandLigaturesW(u"\u00C6sop Stra\u00DFe \uFB01n", -1, kGerman),
            u"AEsop Strasse fin");
  EXPECT_EQ(ExpandLigaturesW(u"Stra\u00DFe", -1, kBuiltInLocale), u"Stra\u00DFe");
  EXPECT_EQ(ExpandLigaturesA("\xC6sop \x9C", -1, kGerman), "AEsop oe");
  EXPECT_EQ(ExpandLigaturesA("\xC6", 1, kBuiltInLocale), "\xC6");

  char out[16] = {};
  const String text = u"a\u20AC\u00FC\u4E00";
  EXPECT_EQ(WideToMultiByte(nullptr, text.data(), 0, 1252, -1), 4);
  const int n = WideToMultiByte(out, text.data(), 16, 1252, static_cast<int>(text.size()));
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "a\x80\xFC?");
  EXPECT_EQ(WideToMultiByte(out, u"\u00E4", 16, 850, -1), 1);
  EXPECT_EQ(out[0], '\x84');
  EXPECT_THROW(WideToMultiByte(out, u"a", 16, 12345, -1), platform::rtl::EOSError);
  // Decomposed text is precomposed; a pair without a precomposed form, a
  // composite outside the code page and a best-fit candidate give "?".
  struct Case {
    const char16_t* text;
    const char* bytes;
  };
  const Case composed[] = {
      {u"a\u0308b", "\xE4" "b"},  {u"e\u0301\u0301", "?"}, {u"x\u0308", "?"},
      {u"c\u030C", "?"},          {u"\u0308a", "?a"},      {u"\u0100", "?"},
      {u"\u00C4", "\xC4"},
  };
  for (const Case& c : composed) {
    const int k = WideToMultiByte(out, c.text, 16, 1252, -1);
    EXPECT_EQ(std::string(out, static_cast<size_t>(k)), c.bytes) << StringToUtf8(c.text);
  }

  EXPECT_TRUE(IsLatin1Text(u"abc\u00FF", 4));
  EXPECT_FALSE(IsLatin1Text(u"ab\u0100", 3));
  EXPECT_TRUE(IsLatin1Text(u"ab\u0100", 2));
}

TEST(IdentChars, Table) {
  for (const char16_t c : {u'-', u'0', u'9', u'@', u'A', u'Z', u'a', u'z', u'_', u'\u00C4',
                           u'\u00D6', u'\u00DC', u'\u00DF', u'\u00E4', u'\u00F6', u'\u00FC'}) {
    EXPECT_TRUE(IsIdentCharW(c)) << int(c);
    EXPECT_TRUE(IsIdentCharA(static_cast<char>(c))) << int(c);
  }
  for (const char16_t c : {u' ', u'.', u'[', u'`', u'{', u'$', u'\u00E9', u'\u00C9'}) {
    EXPECT_FALSE(IsIdentCharW(c)) << int(c);
    EXPECT_FALSE(IsIdentCharA(static_cast<char>(c))) << int(c);
  }
}

// --- Code pages -----------------------------------------------------------

TEST(CodePages, AllCodesRoundTrip) {
  for (int c = 0; c < 256; ++c) {
    const char oem = static_cast<char>(c);
    EXPECT_EQ(AnsiToOemChar(OemToAnsiChar(oem)), oem) << c;
    EXPECT_EQ(OemToAnsiChar(AnsiToOemChar(oem)), oem) << c;
  }
}

TEST(CodePages, TablesFollowThePublishedCodePages) {
  // Wherever both code pages hold a character, the tables map it onto itself.
  int shared = 0;
  for (int c = 128; c < 256; ++c) {
    const std::string oem(1, static_cast<char>(c));
    const String u = platform::rtl::AnsiToString(oem, 850);
    ASSERT_EQ(u.size(), 1u);
    const std::string ansi = StringToAnsi(u, 1252);
    if (ansi == "?") continue;  // no counterpart in 1252
    ++shared;
    EXPECT_EQ(static_cast<unsigned char>(OemToAnsiChar(static_cast<char>(c))),
              static_cast<unsigned char>(ansi[0]))
        << c;
  }
  EXPECT_EQ(shared, 97);
  AnsiString s = "\x81\x84\x94\xE1\x8E\x99\x9A";  // üäößÄÖÜ in 850
  OemToAnsiStr(s);
  EXPECT_EQ(s, "\xFC\xE4\xF6\xDF\xC4\xD6\xDC");
  AnsiToOemStr(s);
  EXPECT_EQ(s, "\x81\x84\x94\xE1\x8E\x99\x9A");
  char z[] = "\x81x";
  OemToAnsiPChar(z);
  EXPECT_EQ(std::string(z), "\xFCx");
  String w = u"\u0081\u0100";
  OemToAnsiWideStr(w);
  EXPECT_EQ(w, u"\u00FC\u0100");
  AnsiToOemWideStr(w);
  EXPECT_EQ(w, u"\u0081\u0100");
}

// --- Positions ------------------------------------------------------------

TEST(Positions, SearchAndCopy) {
  EXPECT_EQ(CharPosFrom(u'b', u"abcb", 3), 4);
  EXPECT_EQ(CharPosFrom(u'x', u"abcb", 1), 0);
  EXPECT_EQ(CharPosFrom(u'a', u"abcb", 9), 0);
  EXPECT_EQ(AnsiCharPosFrom('b', "abcb", 2), 2);
  EXPECT_EQ(AnsiCharScanFrom('x', "abc", 1), 4);
  EXPECT_EQ(AnsiCharScanFrom('c', "abc", 1), 3);
  EXPECT_EQ(PosFrom(u"b", u"abcb", 3), 4);
  EXPECT_EQ(PosFrom(u"bc", u"abcb", 3), 0);
  EXPECT_EQ(AnsiPosFrom("cb", "abcb", 1), 3);
  EXPECT_EQ(CountSubStr(u"aa", u"aaaa"), 3);
  EXPECT_EQ(CountSubStr(u"x", u"aaaa"), 0);
  EXPECT_EQ(LastCharPos(u'b', u"abcb"), 4);
  EXPECT_EQ(LastCharPos(u'x', u"abcb"), 0);

  String s = u"a.b.c";
  ReplaceChar(s, u'.', u'/');
  EXPECT_EQ(s, u"a/b/c");
  char16_t buf[] = u"a.b";
  ReplaceCharBuf(buf, u'.', u'-');
  EXPECT_EQ(String(buf), u"a-b");

  EXPECT_EQ(TrimAnsiStr("\t a b \x01"), "a b");
  EXPECT_EQ(TrimAnsiStr(" \r\n"), "");
  EXPECT_EQ(TrimRightAnsiStr(" a \n"), " a");
  EXPECT_EQ(CopyAnsiChars("abcdef", 2, 3), "bcd");
  EXPECT_EQ(CopyAnsiChars("abc", 2, 10), "bc");
  EXPECT_EQ(CopyAnsiChars("abc", 5, 1), "");
  EXPECT_EQ(CopyWideChars(u"abcdef", 4, 2), u"de");
}

TEST(Positions, LineColumnToIndex) {
  struct Case {
    String text;
    int line;
    int column;
    int expected;
  };
  const Case cases[] = {
      {u"ab\r\ncd", 1, 1, 1}, {u"ab\r\ncd", 1, 2, 2},  {u"ab\r\ncd", 2, 1, 5},
      {u"ab\r\ncd", 2, 2, 6}, {u"ab\r\ncd", 1, 3, -1}, {u"ab\r\ncd", 3, 1, -1},
      {u"a\rb\nc", 3, 1, 5},  {u"a\n\nb", 2, 1, -1},   {u"a\n\nb", 3, 1, 4},
      {u"abc", 0, 1, -1},     {u"abc", 1, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LineColumnToIndex(c.text, c.line, c.column), c.expected)
        << c.line << ":" << c.column;
  }
}

// --- Items ----------------------------------------------------------------

std::vector<String> AllItems(StringView s, char16_t sep, char16_t quote) {
  std::vector<String> items;
  String item;
  int pos = 1;
  while (ExtractNextItem(s, sep, quote, item, pos)) items.push_back(item);
  EXPECT_TRUE(item.empty());
  return items;
}

TEST(Items, ExtractNextItem) {
  EXPECT_EQ(AllItems(u"a, 'b,c' ,d", u',', u'\''), (std::vector<String>{u"a", u"b,c", u"d"}));
  EXPECT_EQ(AllItems(u"a,", u',', u'\''), (std::vector<String>{u"a"}));
  EXPECT_EQ(AllItems(u"a,,b", u',', 0), (std::vector<String>{u"a", u"", u"b"}));
  EXPECT_EQ(AllItems(u"(x,y), z", u',', u'('), (std::vector<String>{u"x,y", u"z"}));
  EXPECT_EQ(AllItems(u" \t\r\n", u',', 0), (std::vector<String>{}));
  EXPECT_EQ(AllItems(u"", u',', 0), (std::vector<String>{}));
  EXPECT_EQ(AllItems(u"one;two", u';', 0), (std::vector<String>{u"one", u"two"}));
}

TEST(Items, ExtractNextNestedItem) {
  const String openers = u"([{'\"";
  struct Step {
    int result;
    String item;
  };
  const auto run = [&](StringView s) {
    std::vector<Step> steps;
    String item;
    int pos = 1;
    for (int guard = 0; guard < 10; ++guard) {
      const int r = ExtractNextNestedItem(s, u',', openers, item, pos);
      steps.push_back({r, item});
      if (r != 1) break;
    }
    return steps;
  };
  const auto expectSteps = [](const std::vector<Step>& got, const std::vector<Step>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].result, want[i].result) << i;
      if (want[i].result == 1) {
        EXPECT_EQ(got[i].item, want[i].item) << i;
      }
    }
  };
  expectSteps(run(u"a,(b,c),'d,e'"), {{1, u"a"}, {1, u"(b,c)"}, {1, u"'d,e'"}, {0, u""}});
  expectSteps(run(u"a,"), {{1, u"a"}, {1, u""}, {0, u""}});
  expectSteps(run(u"(a"), {{-1, u""}});
  expectSteps(run(u"f([1,{2}]) , \"x,y\""), {{1, u"f([1,{2}])"}, {1, u"\"x,y\""}, {0, u""}});
  expectSteps(run(String(17, u'(') + String(17, u')')), {{-1, u""}});
  expectSteps(run(String(16, u'(') + String(16, u')')),
              {{1, String(16, u'(') + String(16, u')')}, {0, u""}});
}

TEST(Items, SplitAndJoin) {
  std::vector<String> list{u"x"};
  SplitItemsToList(u"a, 'b,c'", u',', u'\'', list);
  EXPECT_EQ(list, (std::vector<String>{u"x", u"a", u"b,c"}));
  EXPECT_EQ(JoinItems({u"a", u"it's"}, u',', u'\''), u"'a','it's'");
  EXPECT_EQ(JoinItems({u"a", u"b"}, 0, 0), u"ab");
  EXPECT_EQ(JoinItems({u"a", u"b"}, u';', 0), u"a;b");
  EXPECT_EQ(JoinItems({}, u';', u'"'), u"");
}

// --- Numbers --------------------------------------------------------------

class Numbers : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = platform::rtl::FormatSettings().DecimalSeparator; }
  void TearDown() override { platform::rtl::FormatSettings().DecimalSeparator = saved_; }
  char16_t saved_ = u',';
};

TEST_F(Numbers, FloatToPlainStr) {
  platform::rtl::FormatSettings().DecimalSeparator = u'.';
  struct Case {
    double value;
    const char16_t* text;
  };
  const Case cases[] = {
      {2, u"2"},
      {2.5, u"2.5"},
      {1.0 / 3.0, u"0.333333333333333"},
      {10.0 / 3.0, u"3.33333333333333"},
      {-2.5, u"-2.5"},
      {123456.789, u"123456.789"},
      {0.1, u"0.1"},
      {1e20, u"100000000000000000000"},
      {-7, u"-7"},
      {0, u"0"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToPlainStr(c.value), c.text) << c.value;
  platform::rtl::FormatSettings().DecimalSeparator = u',';
  EXPECT_EQ(FloatToPlainStr(2.5), u"2,5");
}

TEST_F(Numbers, DotConversions) {
  platform::rtl::FormatSettings().DecimalSeparator = u',';
  EXPECT_EQ(FloatToStrDot(2.5), u"2.5");
  struct Case {
    const char16_t* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {u"1.5", true, 1.5},   {u" -2.5e3 ", true, -2500}, {u".5", true, 0.5},
      {u"5.", true, 5},      {u"+3", true, 3},           {u"1e-400", true, 0},
      {u"1,5", false, 0},    {u"", false, 0},            {u"abc", false, 0},
      {u"1e", false, 0},     {u"1e999", false, 0},       {u"-", false, 0},
      {u"1.5x", false, 0},   {u"\u00B9", false, 0},
  };
  for (const Case& c : cases) {
    double v = -1;
    EXPECT_EQ(TryStrToFloatDot(c.text, v), c.ok) << StringToUtf8(c.text);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << StringToUtf8(c.text);
    }
    const std::string a = StringToAnsi(c.text, 1252);
    EXPECT_EQ(TryAnsiStrToFloatDot(a, v), c.ok) << a;
  }
  EXPECT_DOUBLE_EQ(StrToFloatDot(u"0.25"), 0.25);
  EXPECT_DOUBLE_EQ(AnsiStrToFloatDot("-0.25"), -0.25);
  try {
    StrToFloatDot(u"1,5");
    FAIL() << "no exception";
  } catch (const platform::rtl::EConvertError& e) {
    EXPECT_EQ(StringToUtf8(e.Message()), "Invalid double: \"1,5\"");
  }
  EXPECT_THROW(AnsiStrToFloatDot("x"), platform::rtl::EConvertError);
}

TEST_F(Numbers, ValAndIntegers) {
  EXPECT_DOUBLE_EQ(ValAnsiStrToFloat("12.5"), 12.5);
  EXPECT_DOUBLE_EQ(ValAnsiStrToFloat("  -1E2"), -100);
  try {
    ValAnsiStrToFloat("12.5 ");
    FAIL() << "no exception";
  } catch (const platform::rtl::EConvertError& e) {
    EXPECT_EQ(StringToUtf8(e.Message()), "12.5  is not a valid floating point number");
  }
  int32_t i = 0;
  EXPECT_TRUE(TryShortStrToInt("123", i));
  EXPECT_EQ(i, 123);
  EXPECT_TRUE(TryShortStrToInt("-2147483648", i));
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_FALSE(TryShortStrToInt("12a", i));
  EXPECT_FALSE(TryShortStrToInt("99999999999", i));
  int64_t j = 0;
  EXPECT_TRUE(TryTextToInt64(u"-9000000000", j));
  EXPECT_EQ(j, -9000000000LL);
  EXPECT_FALSE(TryTextToInt64(u"9x", j));
}

// The widest span, 0 .. INT32_MAX, is one more than an int holds. The seed
// makes the first draw tiny, so the string stays small.
TEST(RandomText, WidestSpanStaysDefined) {
  for (const int minLen : {0, -5, INT32_MIN}) {
    platform::rtl::RandSeed(8579339);
    EXPECT_EQ(RandomLowerCaseStr(minLen, INT32_MAX).size(), 559u) << minLen;
    platform::rtl::RandSeed(8579339);
    EXPECT_EQ(RandomLowerCaseAnsiStr(minLen, INT32_MAX).size(), 559u) << minLen;
  }
}

TEST(RandomText, LengthAndLetters) {
  platform::rtl::RandSeed(7);
  for (int k = 0; k < 50; ++k) {
    const String s = RandomLowerCaseStr(2, 5);
    EXPECT_GE(s.size(), 2u);
    EXPECT_LE(s.size(), 5u);
    for (const char16_t c : s) EXPECT_TRUE(c >= u'a' && c <= u'z');
    const AnsiString a = RandomLowerCaseAnsiStr(3, 3);
    EXPECT_EQ(a.size(), 3u);
    for (const char c : a) EXPECT_TRUE(c >= 'a' && c <= 'z');
  }
}

// --- Wide buffers ---------------------------------------------------------

TEST(WideBuffers, CopiesAndConversions) {
  EXPECT_EQ(WideStrLen(u"abc"), 3);
  EXPECT_EQ(WideStrLen(nullptr), 0);
  EXPECT_TRUE(IsEmptyWideBuf(nullptr));
  EXPECT_TRUE(IsEmptyWideBuf(u""));
  EXPECT_FALSE(IsEmptyWideBuf(u"x"));

  char16_t w[8];
  std::fill(std::begin(w), std::end(w), u'#');
  EXPECT_EQ(String(WideStrCopy(w, u"abc")), u"abc");
  std::fill(std::begin(w), std::end(w), u'#');
  WideStrLCopy(w, u"abcdef", 3);
  EXPECT_EQ(String(w, 4), String(u"abc\0", 4));
  EXPECT_EQ(String(StrToWideBuf(w, u"xy")), u"xy");
  std::fill(std::begin(w), std::end(w), u'#');
  StrToWideBufMax(w, u"abcdef", 2);
  EXPECT_EQ(String(w, 3), String(u"ab\0", 3));

  AnsiString shortStr;
  WideBufToShortStr(shortStr, u"\u0141b\0c", 10);
  EXPECT_EQ(shortStr, "\x41" "b");
  StrToShortStr(shortStr, String(300, u'z'), 1000);
  EXPECT_EQ(shortStr.size(), 255u);
  StrToShortStr(shortStr, u"abcd", 2);
  EXPECT_EQ(shortStr, "ab");

  char a[8];
  std::fill(std::begin(a), std::end(a), '#');
  WideBufToAnsiBuf(a, u"\u00E4bcdef", 3);
  EXPECT_EQ(std::string(a, 4), std::string("\xE4" "bc\0", 4));
  EXPECT_EQ(std::string(StrToAnsiBuf(a, u"xyz")), "xyz");
  std::fill(std::begin(a), std::end(a), '#');
  StrToAnsiBufMax(a, u"abcdef", 4);
  EXPECT_EQ(std::string(a, 5), std::string("abcd\0", 5));
}

}  // namespace
}  // namespace engine
