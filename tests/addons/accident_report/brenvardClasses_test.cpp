// Tests of the report model: the case-blind value dictionaries, the lookups
// of reports and list, and the conversions of stored values.
#include "addons/accident_report/brenvardClasses.h"

#include <gtest/gtest.h>

#include "platform/rtl/FormatSettings.h"

namespace {
namespace brenvardClasses_test {

using brenvard::TAnnouncementInformation;
using brenvard::TAnnouncementList;
using brenvard::TDRELHelper;
using brenvard::TValueDictionary;
using platform::rtl::String;

// Tests the report model in memory, with no database and no form. Values are put in through
// Values() and read back through the dictionary itself, through GetValue of a report or a list, or
// through the nationality lookup built on it. The remaining tests call the static TDRELHelper
// conversions, mostly with tables of inputs, to fix what empty, malformed and out-of-range text
// gives. The date functions read the process-wide format settings, so these are set first.
TEST(ValueDictionary, KeysIgnoreCaseUmlautsIncludedAndTheLaterValueWins) {
  TValueDictionary values;
  values.AddOrSetValue(u"FORM_UNFALLÖRT", u"Turnhalle");
  String found;
  ASSERT_TRUE(values.TryGetValue(u"form_unfallört", found));
  EXPECT_EQ(found, u"Turnhalle");
  values.AddOrSetValue(u"Form_UnfallÖrt", u"Pausenhof");
  EXPECT_EQ(values.Count(), 1U);
  ASSERT_TRUE(values.TryGetValue(u"FORM_UNFALLÖRT", found));
  EXPECT_EQ(found, u"Pausenhof");
  // Upper and lower case are folded, but Ö and O stay different letters.
  EXPECT_FALSE(values.ContainsKey(u"FORM_UNFALLORT"));
}

TEST(ValueDictionary, GetValueCutsToTheMaximumAndGivesEmptyForAnAbsentKey) {
  TAnnouncementInformation report;
  report.Values().AddOrSetValue(u"PUPIL_NNAME", u"Müller-Lüdenscheidt");
  // A maximum of 0 or below means no limit. With 6, "Müller" is left, and 100 exceeds the 19
  // characters of the name, so nothing is cut.
  EXPECT_EQ(report.GetValue(u"pupil_nname", 0), u"Müller-Lüdenscheidt");
  EXPECT_EQ(report.GetValue(u"pupil_nname", -1), u"Müller-Lüdenscheidt");
  EXPECT_EQ(report.GetValue(u"Pupil_NName", 6), u"Müller");
  EXPECT_EQ(report.GetValue(u"pupil_nname", 100), u"Müller-Lüdenscheidt");
  EXPECT_EQ(report.GetValue(u"pupil_vname", 0), u"");

  TAnnouncementList list;
  list.Values().AddOrSetValue(u"SCHOOL_Name", u"Grundschule am See");
  // "Grundschule" has exactly 11 letters, so the cut falls right before the blank.
  EXPECT_EQ(list.GetValue(u"school_name", 11), u"Grundschule");
  EXPECT_EQ(list.GetValue(u"SCHOOL_ORT", 0), u"");
}

TEST(AnnouncementList, NationalityCodesFallBackTo0999) {
  TAnnouncementList list;
  list.Values().AddOrSetValue(u"NAT_DEUTSCH", u"0000");
  list.Values().AddOrSetValue(u"NAT_TÜRKISCH", u"0163");
  // The lookup key is "NAT_" plus the name, compared without regard to case, so "türkisch" finds
  // NAT_TÜRKISCH. A name without an entry, the empty one included, gets 0999.
  EXPECT_EQ(list.GetNationality(u"deutsch"), u"0000");
  EXPECT_EQ(list.GetNationality(u"türkisch"), u"0163");
  EXPECT_EQ(list.GetNationality(u"französisch"), u"0999");
  EXPECT_EQ(list.GetNationality(u""), u"0999");
}

TEST(AnnouncementList, NewAppendsAndANullQueryEmptiesTheListButKeepsTheValues) {
  TAnnouncementList list;
  list.Values().AddOrSetValue(u"ART", u"1");
  // New returns the appended report itself, so it can be filled in place. The second New must
  // leave it reachable as element 0.
  list.New().SetFormData(u"<data/>");
  list.New();
  ASSERT_EQ(list.Count(), 2U);
  EXPECT_EQ(list[0].FormData(), u"<data/>");
  list.GetFromQuery(nullptr);
  EXPECT_EQ(list.Count(), 0U);
  EXPECT_EQ(list.GetValue(u"art", 0), u"1");
  TAnnouncementInformation report;
  report.GetFromQuery(nullptr);
  // With all parts empty the punctuation of the name remains: comma, two blanks and an empty pair
  // of parentheses.
  EXPECT_EQ(report.DisplayName(), u",  ()");
}

TEST(DRELHelper, BooleanCodes) {
  EXPECT_EQ(TDRELHelper::BooleanTo12(true), u"1");
  EXPECT_EQ(TDRELHelper::BooleanTo12(false), u"2");
  EXPECT_EQ(TDRELHelper::BooleanToJN(true), u"j");
  EXPECT_EQ(TDRELHelper::BooleanToJN(false), u"n");
}

TEST(DRELHelper, ExpandStringLeft) {
  struct Case {
    const char16_t* Text;
    const char16_t* Fill;
    int32_t Length;
    const char16_t* Expected;
  };
  // The whole fill text is put in front until the length is reached, so the result can overshoot:
  // "7" filled with "ab" to 4 becomes "ab7", then "abab7". Empty text stays empty, an empty fill
  // changes nothing, and longer text is not cut.
  const Case cases[] = {
      {u"7", u"0", 5, u"00007"},     {u"", u"0", 5, u""},          {u"123456", u"0", 5, u"123456"},
      {u"12345", u"0", 5, u"12345"}, {u"7", u"ab", 4, u"abab7"},   {u"7", u"0", 0, u"7"},
      {u"7", u"0", -3, u"7"},        {u"7", u"", 5, u"7"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TDRELHelper::ExpandStringLeft(c.Text, c.Fill, c.Length), c.Expected) << String(c.Text).size();
}

TEST(DRELHelper, DatePartsInTheUsersFormat) {
  // The functions parse in the user's format, so day.month.year has to be set before the first
  // call.
  platform::rtl::FormatSettings() = platform::rtl::TFormatSettings::German();
  EXPECT_EQ(TDRELHelper::ExtractDay(u"15.03.2023"), 15);
  EXPECT_EQ(TDRELHelper::ExtractMonth(u"15.03.2023"), 3);
  EXPECT_EQ(TDRELHelper::ExtractYear(u"15.03.2023"), 2023);
  EXPECT_EQ(TDRELHelper::ExtractDay(u"29.02.2024 13:45"), 29);
  // Text that is no complete date gives 0 for all three parts. This covers a day that February
  // does not have and a trailing character.
  for (const char16_t* text : {u"", u"kein Datum", u"31.02.2023", u"2023-03-15x"}) {
    EXPECT_EQ(TDRELHelper::ExtractDay(text), 0) << platform::rtl::StringToUtf8(text);
    EXPECT_EQ(TDRELHelper::ExtractMonth(text), 0);
    EXPECT_EQ(TDRELHelper::ExtractYear(text), 0);
  }
}

TEST(DRELHelper, FormatValue) {
  // The flag turns zero into an empty text. Otherwise the number of zeros in the mask is the
  // minimum width, so 7 with four zeros gives 0007, while 123 with two zeros keeps its three
  // digits.
  EXPECT_EQ(TDRELHelper::FormatValue(u"00", 0, true), u"");
  EXPECT_EQ(TDRELHelper::FormatValue(u"00", 0, false), u"00");
  EXPECT_EQ(TDRELHelper::FormatValue(u"0000", 7, true), u"0007");
  EXPECT_EQ(TDRELHelper::FormatValue(u"00", 123, false), u"123");
  EXPECT_EQ(TDRELHelper::FormatValue(u"00", 5, true), u"05");
}

TEST(DRELHelper, ToInteger) {
  struct Case {
    const char16_t* Text;
    int32_t Expected;
  };
  // Leading blanks and a sign are accepted, trailing characters are not, not even a blank. Values
  // outside 32 bits give the default. The lowest value is written as a subtraction because the
  // literal 2147483648 does not fit an int.
  const Case cases[] = {
      {u"42", 42},          {u"  42", 42},        {u"-17", -17},       {u"+8", 8},
      {u"", -1},            {u"   ", -1},         {u"4x", -1},         {u"42 ", -1},
      {u"3.5", -1},         {u"-", -1},           {u"2147483647", 2147483647},
      {u"-2147483648", -2147483647 - 1},          {u"2147483648", -1}, {u"99999999999999999999", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TDRELHelper::ToInteger(c.Text, -1), c.Expected) << platform::rtl::StringToUtf8(c.Text);
}

}  // namespace brenvardClasses_test
}  // namespace
