// String tools: cleaning, umlauts and accents to ASCII, random texts, the
// case-insensitive dictionary comparer, and decoding whole text files.
#include "framework/rtl/Tools.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "framework/rtl/TextFile.h"
#include "platform/rtl/Random.h"

namespace {

using framework::TStringTools;
using platform::rtl::String;

TEST(TStringToolsTest, CleanUpStringReplacesEveryCharacterOutsideTheSet) {
  const String allowed = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  EXPECT_EQ(TStringTools::CleanUpString(u"Hans Müller 42", u'_', allowed), u"Hans_M_ller_42");
  EXPECT_EQ(TStringTools::CleanUpString(u"", u'_', allowed), u"");
}

TEST(TStringToolsTest, NormalizeToASCII) {
  const std::pair<String, String> cases[] = {
      {u"Größe", u"Groesse"},
      {u"ÖÜÄöüäß", u"OEUEAEoeueaess"},
      {u"Café", u"Cafe"},
      {u"Ångström", u"Angstroem"},
      {u"Øre €", u"?re ?"},
      {u"a\U0001F600b", u"a?b"},  // one mark for the whole character
      {u"", u""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TStringTools::NormalizeToASCII(in), out);
}

TEST(TStringToolsTest, RandomStringDrawsFromTheSet) {
  const String set = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  platform::rtl::RandSeed(7);
  const String first = TStringTools::RandomString(5, set);
  ASSERT_EQ(first.size(), 5u);
  for (char16_t c : first) EXPECT_NE(set.find(c), String::npos);
  platform::rtl::RandSeed(7);
  EXPECT_EQ(TStringTools::RandomString(5, set), first);  // the library's generator
  EXPECT_EQ(TStringTools::RandomString(0, set), u"");
  EXPECT_EQ(TStringTools::RandomString(-3, set), u"");
  EXPECT_EQ(TStringTools::RandomString(3, u""), u"");
}

TEST(TStringDictionaryIgnoreCaseComparerTest, KeysDifferingInCaseMeet) {
  using Cmp = framework::TStringDictionaryIgnoreCaseComparer;
  std::unordered_map<String, int, Cmp, Cmp> map;
  map[u"Kunden"] = 1;
  map[u"KUNDEN"] = 2;
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(u"kunden"), 2);
  EXPECT_TRUE(Cmp::Equals(u"straße", u"STRAßE"));
  EXPECT_EQ(Cmp::GetHashCode(u"äbc"), Cmp::GetHashCode(u"ÄBC"));
  EXPECT_FALSE(Cmp::Equals(u"a", u"b"));
}

// A mark decides; without one, bytes that are valid UTF-8 are UTF-8 and
// any other (an overlong form, a surrogate, a lone 8-bit letter) are read in
// the code page.
TEST(TextFileBytesTest, AMarkDecidesElseValidUtf8IsUtf8ElseTheCodePage) {
  struct Case {
    std::string_view Bytes;
    String Text;
  };
  for (const Case& c : {
           Case{"\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F" "e", u"Grüße"},
           Case{std::string_view("\xFF\xFEG\0\xFC\0", 6), u"Gü"},
           Case{std::string_view("\xFE\xFF\0G\0\xFC", 6), u"Gü"},
           Case{"Gr\xC3\xBC\xC3\x9F" "e \xC5\x81\xC3\xB3""d\xC5\xBA \xE2\x82\xAC", u"Grüße Łódź €"},
           Case{"Gr\xFC\xDF" "e \x80", u"Grüße €"},
           Case{"plain ASCII", u"plain ASCII"},
           Case{"", u""},
           Case{"\xC0\xAF", u"À¯"},
           Case{"\xED\xA0\x80", u"í\u00A0€"},
           Case{"Gr\xC3\xBC\xC3", u"GrÃ¼Ã"},
       }) {
    EXPECT_EQ(framework::TextFileBytesToString(c.Bytes, platform::rtl::kCodePage1252), c.Text)
        << platform::rtl::StringToUtf8(c.Text);
  }
}

}  // namespace
