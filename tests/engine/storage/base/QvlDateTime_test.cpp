// Packed dates, day numbers, ISO weeks, ticks, time stamps, the text
// formats of every setting and precision, and the tolerant parsers.

#include "engine/storage/base/QvlDateTime.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "engine/storage/base/mkUtils.h"
#include "platform/rtl/FormatSettings.h"

namespace engine {
namespace {

using platform::rtl::StringToUtf8;

// Every test starts from the German settings and both formats 0.
class DateTimeTest : public ::testing::Test {
 protected:
  // FormatSettings returns a reference to shared settings, and DateFormats changes them. Assigning
  // them anew before each test keeps such a change from reaching the next one.
  void SetUp() override {
    platform::rtl::FormatSettings() = platform::rtl::TFormatSettings::German();
    SetDateTimeFormat(0, 0);
  }
  // Puts back the two format numbers; the shared settings keep their last state until the next
  // SetUp.
  void TearDown() override { SetDateTimeFormat(0, 0); }
};

TEST_F(DateTimeTest, PackDateLayout) {
  // The value is year * 512 + month * 32 + day: 2023 * 512 = 1035776, plus 96, plus 5 gives
  // 1035877.
  EXPECT_EQ(PackDate(2023, 3, 5), 1035877);
  int32_t y, m, d;
  DecodePackedDate(1035877, y, m, d);
  EXPECT_EQ(y, 2023);
  EXPECT_EQ(m, 3);
  EXPECT_EQ(d, 5);
  // In a packed 0 the month field is 0 but is reported as 1, while year and day stay 0.
  DecodePackedDate(0, y, m, d);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(YearOfPackedDate(1035877), 2023);
  EXPECT_EQ(MonthOfPackedDate(1035877), 3);
  EXPECT_EQ(DayOfPackedDate(1035877), 5);
  // Valid dates compare chronologically as integers.
  EXPECT_LT(PackDate(2022, 12, 31), PackDate(2023, 1, 1));
}

TEST_F(DateTimeTest, EncodeChecked) {
  struct Case { int y, m, d; bool valid; };
  // The rows cover the leap year rule (1900 has no February 29, 2000 has one), the length of
  // months, and the year range 1 to 9999.
  const Case cases[] = {
      {2023, 3, 5, true},   {1900, 2, 29, false}, {2000, 2, 29, true}, {2024, 2, 29, true},
      {2023, 2, 29, false}, {2023, 4, 31, false}, {2023, 12, 31, true}, {2023, 13, 1, false},
      {2023, 0, 1, false},  {2023, 1, 0, false},  {0, 1, 1, false},     {9999, 12, 31, true},
      {10000, 1, 1, false},
  };
  for (const Case& c : cases) {
    // PackDate does not check its arguments; this function does and answers -1 for a date that
    // does not exist.
    const int32_t v = EncodePackedDateChecked(c.y, c.m, c.d);
    EXPECT_EQ(v, c.valid ? PackDate(c.y, c.m, c.d) : -1) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST_F(DateTimeTest, DayNumbers) {
  struct Case { int y, m, d; int32_t days; };
  // Day 1 is 0000-01-01. Year 0 counts as a leap year with 366 days, so 0001-01-01 is day 367.
  const Case cases[] = {
      {0, 1, 1, 1},          {0, 12, 31, 366},     {1, 1, 1, 367},
      {1899, 12, 30, 693960}, {1900, 1, 1, 693962}, {2000, 2, 29, 730545},
      {2000, 3, 1, 730546},  {2023, 3, 5, 738950}, {9999, 12, 31, 3652425},
  };
  for (const Case& c : cases) {
    const int32_t packed = PackDate(c.y, c.m, c.d);
    EXPECT_EQ(PackedDateToDays(packed), c.days) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(DaysToPackedDate(c.days), packed) << c.days;
  }
  // 0 stands for no date and maps to 0 both ways. Negative input is taken by its absolute value.
  EXPECT_EQ(PackedDateToDays(0), 0);
  EXPECT_EQ(DaysToPackedDate(0), 0);
  EXPECT_EQ(PackedDateToDays(-PackDate(1, 1, 1)), 367);
  EXPECT_EQ(DaysToPackedDate(-367), PackDate(1, 1, 1));
  // Every day of four centuries round-trips.
  for (int32_t days = 693960; days < 693960 + 146097; ++days)
    ASSERT_EQ(PackedDateToDays(DaysToPackedDate(days)), days);
}

TEST_F(DateTimeTest, RtlDays) {
  // The runtime library counts 0001-01-01 as day 1, so the two counts differ by 366. Day 10 lies
  // before that date and is raised to 1.
  EXPECT_EQ(RtlDateToDays(1), 367);
  EXPECT_EQ(DaysToRtlDate(367), 1);
  EXPECT_EQ(DaysToRtlDate(10), 1);
}

TEST_F(DateTimeTest, IsoWeeks) {
  struct Case { int y, m, d; int32_t week; };
  // A week belongs to the year that holds its Thursday. Sunday 2021-01-03 therefore still falls in
  // week 53 of 2020, while Monday 2019-12-30 already opens week 1 of 2020.
  const Case cases[] = {
      {2021, 1, 3, 53},  {2021, 1, 4, 1},   {2020, 12, 31, 53}, {2019, 12, 30, 1},
      {2018, 12, 31, 1}, {2023, 3, 5, 9},   {2024, 12, 30, 1},  {2026, 12, 31, 53},
      {2027, 1, 1, 53},  {2016, 1, 3, 53},  {2016, 1, 4, 1},    {2023, 1, 1, 52},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WeekOfPackedDate(PackDate(c.y, c.m, c.d)), c.week)
        << c.y << "-" << c.m << "-" << c.d;
  // Zero and negative dates have no week and give 0.
  EXPECT_EQ(WeekOfPackedDate(0), 0);
  EXPECT_EQ(WeekOfPackedDate(-5), 0);
}

TEST_F(DateTimeTest, DayNames) {
  // 2023-03-05 was a Sunday; 0001-01-01 a Monday.
  EXPECT_EQ(DayNameOfDays(PackedDateToDays(PackDate(2023, 3, 5))), u"Sonntag");
  EXPECT_EQ(DayNameOfDays(367), u"Montag");
}

TEST_F(DateTimeTest, CurrentDateAndTime) {
  // The clock cannot be predicted, so the test checks what holds at any moment: today survives
  // decoding and checked encoding, and the time lies within one day.
  const TQvlPackedDate today = TodayPackedDate();
  EXPECT_EQ(EncodePackedDateChecked(YearOfPackedDate(today), MonthOfPackedDate(today),
                                    DayOfPackedDate(today)),
            today);
  const int64_t now = NowTimeTicks();
  EXPECT_GE(now, 0);
  EXPECT_LT(now, kTicksPerDay);
}

TEST_F(DateTimeTest, TimesAndTicks) {
  // 12 hours are 43200000 ms, 30 minutes 1800000 and 15 seconds 15000; with 250 ms the sum is
  // 45015250.
  EXPECT_EQ(EncodeTimeMs(12, 30, 15, 250), 45015250);
  // Hour 24 is refused here, although the text parser accepts 24:00 as the end of a day.
  EXPECT_EQ(EncodeTimeMs(24, 0, 0, 0), -1);
  EXPECT_EQ(EncodeTimeMs(0, 60, 0, 0), -1);
  EXPECT_EQ(EncodeTimeMs(0, 0, 0, 1000), -1);
  int32_t h, n, s, z, rest;
  DecodeTimeMs(45015250, h, n, s, z);
  // Packs the four parts into one decimal number, so a single comparison checks them all: 12, 30,
  // 15 and 250 read as 123015250.
  EXPECT_EQ(h * 10000000 + n * 100000 + s * 1000 + z, 123015250);

  // The extra 1234 ticks are less than a millisecond. TicksToMs cuts them off, and DecodeTicks
  // hands them back as the rest.
  const int64_t ticks = MsToTicks(45015250) + 1234;
  EXPECT_EQ(TicksToMs(ticks), 45015250);
  DecodeTicks(ticks, h, n, s, z, rest);
  EXPECT_EQ(h, 12);
  EXPECT_EQ(n, 30);
  EXPECT_EQ(s, 15);
  EXPECT_EQ(z, 250);
  EXPECT_EQ(rest, 1234);
  // 2 hours and 3 minutes make 123 whole minutes; the 5 ticks are dropped. The floating point
  // variant below keeps fractions.
  EXPECT_EQ(TicksToMinutes(kTicksPerHour * 2 + kTicksPerMinute * 3 + 5), 123);
  EXPECT_DOUBLE_EQ(TicksToMinutesFloat(kTicksPerMinute * 3 / 2), 1.5);
  EXPECT_EQ(MinutesToTicks(1.5), kTicksPerMinute * 3 / 2);
}

TEST_F(DateTimeTest, AddMinutesWrapsIntoOneDay) {
  // 23:45 plus 30 minutes passes midnight and comes out as 00:15; the day change is not reported.
  EXPECT_EQ(AddMinutesToTicks(30, 23 * kTicksPerHour + 45 * kTicksPerMinute),
            15 * kTicksPerMinute);
  // 00:10 minus 30 minutes is below zero and wraps to 23:40. Whole days, as in the next case,
  // leave the time as it was.
  EXPECT_EQ(AddMinutesToTicks(-30, 10 * kTicksPerMinute), 23 * kTicksPerHour + 40 * kTicksPerMinute);
  EXPECT_EQ(AddMinutesToTicks(-3 * 24 * 60, kTicksPerHour), kTicksPerHour);
  // Even with nothing to add, a full day of ticks is brought back to 0, so the result stays below
  // kTicksPerDay.
  EXPECT_EQ(AddMinutesToTicks(0, kTicksPerDay), 0);
}

TEST_F(DateTimeTest, TimeStampArithmetic) {
  // 86399000 ms is 23:59:59, so 2000 ms more lands one second into the new year.
  const TQvlTimeStamp t{PackDate(2023, 12, 31), 86399000};
  EXPECT_EQ(AddMsToTimeStamp(t, 2000), (TQvlTimeStamp{PackDate(2024, 1, 1), 1000}));
  // 500 - 1000 is -500, so a day is borrowed: 86400000 - 500 = 86399500 on the day before.
  EXPECT_EQ(AddMsToTimeStamp({PackDate(2024, 1, 1), 500}, -1000),
            (TQvlTimeStamp{PackDate(2023, 12, 31), 86399500}));
  // The result is the first stamp minus the second, positive when the first is later.
  EXPECT_EQ(TimeStampDiffMs({PackDate(2024, 1, 1), 1000}, t), 2000);
  EXPECT_EQ(DaysTicksToTimeStamp(367, kTicksPerHour),
            (TQvlTimeStamp{PackDate(1, 1, 1), 3600000}));
  EXPECT_EQ(TicksToTimeOnlyStamp(kTicksPerSecond), (TQvlTimeStamp{0, 1000}));
  const TQvlTimeStamp noon{PackDate(2023, 3, 5), 43200000};
  // The day number is the integer part and the time the fraction, so noon on day 738950 is
  // 738950.5.
  EXPECT_DOUBLE_EQ(TimeStampToDaysFloat(noon), 738950.5);
  EXPECT_EQ(DaysFloatToTimeStamp(738950.5), noon);
}

TEST_F(DateTimeTest, RuntimeLibraryBridges) {
  // 1899-12-30 is date-time 0; before it the time counts backwards.
  EXPECT_EQ(DateTimeToQvlTimeStamp(0.25), (TQvlTimeStamp{PackDate(1899, 12, 30), 21600000}));
  EXPECT_EQ(DateTimeToQvlTimeStamp(-1.25), (TQvlTimeStamp{PackDate(1899, 12, 29), 21600000}));
  EXPECT_EQ(DateTimeToQvlTimeStamp(45000.5), (TQvlTimeStamp{PackDate(2023, 3, 15), 43200000}));
  EXPECT_DOUBLE_EQ(QvlTimeStampToDateTime({PackDate(2023, 3, 15), 43200000}), 45000.5);
  EXPECT_DOUBLE_EQ(QvlTimeStampToDateTime({PackDate(1899, 12, 29), 21600000}), -1.25);
  // A stamp with date 0 carries a time alone, so the result is just the fraction: 6 of 24 hours is
  // 0.25.
  EXPECT_DOUBLE_EQ(QvlTimeStampToDateTime({0, 21600000}), 0.25);

  // The runtime stamp lists the time first and the date second, the reverse of TQvlTimeStamp, and
  // counts 0001-01-02 as day 2.
  EXPECT_EQ(QvlToRtlTimeStamp({PackDate(1, 1, 2), 5}), (TTimeStamp{5, 2}));
  // With true the time is rounded to whole seconds, 1499 to 1000; with false it keeps its
  // milliseconds.
  EXPECT_EQ(RtlToQvlTimeStamp({1499, 2}, true), (TQvlTimeStamp{PackDate(1, 1, 2), 1000}));
  EXPECT_EQ(RtlToQvlTimeStamp({1499, 2}, false), (TQvlTimeStamp{PackDate(1, 1, 2), 1499}));
  // Rounding up to midnight moves to the next day instead of an invalid time.
  EXPECT_EQ(RtlToQvlTimeStamp({86399600, 2}, true), (TQvlTimeStamp{PackDate(1, 1, 3), 0}));
}

// Negative date-times: the date is the integer part truncated toward zero,
// the time of day the absolute fraction. Outside 0001-01-01 .. 9999-12-31
// and for values that are not finite the conversion is refused.
TEST_F(DateTimeTest, DateTimeToTimeStampCoversTheWholeCalendar) {
  struct Case { double value; TQvlTimeStamp stamp; };
  // The calendar limits follow from 1899-12-30 being day 693960: 693960 - 693593 = 367 is
  // 0001-01-01, and 693960 + 2958465 = 3652425 is 9999-12-31.
  const Case cases[] = {
      {-0.75, {PackDate(1899, 12, 30), 64800000}},
      {-1.0, {PackDate(1899, 12, 29), 0}},
      {-693593.5, {PackDate(1, 1, 1), 43200000}},
      {-693593.0, {PackDate(1, 1, 1), 0}},
      {-693593.75, {PackDate(1, 1, 1), 64800000}},
      {2958465.5, {PackDate(9999, 12, 31), 43200000}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DateTimeToQvlTimeStamp(c.value), c.stamp) << c.value;
  // The literal 2958465.9999999999 is closer to 2958466 than a double can tell apart, so it is
  // already the first value past the calendar.
  for (const double d : {-693594.0, -693594.5, 2958466.0, 2958465.9999999999, 1e300, -1e300,
                         std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    // The exception is caught by hand because its message is examined too. ADD_FAILURE lets the
    // loop go on with the remaining values.
    try {
      (void)DateTimeToQvlTimeStamp(d);
      ADD_FAILURE() << "no exception for " << d;
    } catch (const platform::rtl::EConvertError& e) {
      EXPECT_NE(StringToUtf8(e.Message()).find("is not a valid date and time"), std::string::npos);
    }
  }
  // The lambda hands out the message so the whole text can be compared, including how the value is
  // printed: 3e6 appears as 3000000.
  EXPECT_EQ(StringToUtf8([] {
              try {
                (void)DateTimeToQvlTimeStamp(3e6);
              } catch (const platform::rtl::EConvertError& e) {
                return e.Message();
              }
              return String();
            }()),
            "'3000000' is not a valid date and time");
}

TEST_F(DateTimeTest, CompareTimeStamps) {
  const TQvlPackedDate d = PackDate(2023, 3, 5);
  EXPECT_EQ(CompareTimeStamps({d, 1}, {d, 2}), -1);
  EXPECT_EQ(CompareTimeStamps({d, 2}, {d, 2}), 0);
  // The date decides before the time: midnight of the next day is later than the last millisecond
  // of this one.
  EXPECT_EQ(CompareTimeStamps({d + 1, 0}, {d, 86399999}), 1);
  try {
    // 86400000 is one past the last millisecond of a day. The time of both arguments must lie in 0
    // to 86399999; the check further down puts the bad time in the second one.
    CompareTimeStamps({d, 86400000}, {d, 0});
    FAIL() << "no exception";
  } catch (const EmkPreconditionFailed& e) {
    EXPECT_EQ(e.Message(), u"Invalid time stamp in CompareTimeStamps");
  }
  EXPECT_THROW(CompareTimeStamps({d, 0}, {d, -1}), EmkPreconditionFailed);
}

// Damaged values (from a bad file, say) give some value, never undefined
// behaviour; checked under the sanitizers.
TEST_F(DateTimeTest, ExtremeValuesStayDefined) {
  // INT32_MIN has no positive counterpart in 32 bits, which matters because negative dates and day
  // numbers are taken by their absolute value. The results are discarded: returning at all is what
  // counts.
  for (const int32_t v : {INT32_MIN, INT32_MIN + 1, -1, INT32_MAX, 0x7FFFFE1F}) {
    (void)PackedDateToDays(v);
    (void)DaysToPackedDate(v);
    (void)WeekOfPackedDate(v);
    (void)DayNameOfDays(v);
    (void)PackedDateToStr(v);
    (void)PackedDateToFixedStr(v);
    (void)TimeMsToStr(v, 4);
    (void)TimeStampToDaysFloat({v, 0});
    (void)QvlTimeStampToDateTime({v, v});
    (void)AddMsToTimeStamp({v, 0}, INT64_MAX);
    (void)AddMsToTimeStamp({v, 0}, INT64_MIN);
  }
  for (const double d : {1e300, -1e300, std::nan(""), 1e9, -1e9}) {
    // This conversion refuses such values with an exception. The three calls after it must take
    // the same values without throwing.
    EXPECT_THROW((void)DateTimeToQvlTimeStamp(d), platform::rtl::EConvertError);
    (void)DaysFloatToTimeStamp(d);
    (void)MinutesToTicks(d);
    (void)AddMinutesToTicks(d, 0);
  }
  EXPECT_EQ(AddMsToTimeStamp({PackDate(2000, 1, 1), 0}, -1),
            (TQvlTimeStamp{PackDate(1999, 12, 31), 86399999}));
}

TEST_F(DateTimeTest, DateFormats) {
  const TQvlPackedDate d = PackDate(2023, 3, 5);
  struct Case { TQvlPackedDate date; int32_t setting; const char16_t* text; };
  // Settings 1 and 2 shorten the year to two digits, so 1999 appears as 99 and year 5 as 05.
  // Settings 0 and 3 write four digits.
  const Case cases[] = {
      {d, 0, u"05.03.2023"}, {d, 1, u"5.03.23"}, {d, 2, u"3/5/23"}, {d, 3, u"2023-03-05"},
      {d, -1, u"05.03.2023"},  // German short date format
      {PackDate(1999, 12, 31), 0, u"31.12.1999"}, {PackDate(1999, 12, 31), 1, u"31.12.99"},
      {PackDate(1999, 12, 31), 2, u"12/31/99"},   {PackDate(1999, 12, 31), 3, u"1999-12-31"},
      {PackDate(5, 1, 2), 0, u"02.01.0005"},      {PackDate(5, 1, 2), 1, u"2.01.05"},
      {PackDate(5, 1, 2), 2, u"1/2/05"},          {PackDate(5, 1, 2), 3, u"0005-01-02"},
  };
  for (const Case& c : cases) {
    SetDateTimeFormat(c.setting, 0);
    EXPECT_EQ(PackedDateToStr(c.date), c.text) << c.setting << " " << c.date;
  }
  platform::rtl::FormatSettings().ShortDateFormat = u"yyyy/MM/dd";
  // Setting -1 takes its pattern from the shared settings, so the format changed above shows here,
  // while 0 to 3 have layouts of their own.
  SetDateTimeFormat(-1, 0);
  EXPECT_EQ(PackedDateToStr(d), u"2023.03.05");  // "/" is the date separator
  SetDateTimeFormat(0, 0);
  // PackDate packs impossible dates without complaint, so the formatter has to recognise them.
  // Year 0, February 30 and the value 0 all give an empty text.
  EXPECT_EQ(PackedDateToStr(PackDate(0, 3, 5)), u"");
  EXPECT_EQ(PackedDateToStr(PackDate(2023, 2, 30)), u"");
  EXPECT_EQ(PackedDateToStr(0), u"");
  SetDateTimeFormat(3, 0);
  // The fixed form keeps day, month and year in this order although setting 3 is active.
  EXPECT_EQ(PackedDateToFixedStr(d), u"05.03.2023");
  EXPECT_EQ(PackedDateToFixedStr(0), u"");
}

TEST_F(DateTimeTest, TimeFormatMatrix) {
  const int32_t morning = EncodeTimeMs(7, 8, 9, 45);
  const int32_t evening = EncodeTimeMs(19, 8, 9, 45);
  // texts holds one entry for each precision from 1 to 4: hours, minutes, seconds, milliseconds.
  struct Case { int32_t setting; int32_t ms; const char16_t* texts[4]; };
  // With setting 2, hour 0 is written as 12 am and hour 12 as 12 pm. Setting 1 puts a comma before
  // the milliseconds. Setting -1 shows at least minutes and at most seconds, so precision 1 reads
  // like 2, and 4 like 3.
  const Case cases[] = {
      {0, morning, {u"07", u"07:08", u"07:08:09", u"07:08:09.045"}},
      {1, morning, {u"7", u"7:08", u"7:08:09", u"7:08:09,045"}},
      {2, morning, {u"7 am", u"7:08 am", u"7:08:09 am", u"7:08:09.045 am"}},
      {2, evening, {u"7 pm", u"7:08 pm", u"7:08:09 pm", u"7:08:09.045 pm"}},
      {2, 30 * 60000, {u"12 am", u"12:30 am", u"12:30:00 am", u"12:30:00.000 am"}},
      {2, 12 * 3600000, {u"12 pm", u"12:00 pm", u"12:00:00 pm", u"12:00:00.000 pm"}},
      {3, evening, {u"19", u"19:08", u"19:08:09", u"19:08:09.045"}},
      {-1, evening, {u"19:08", u"19:08", u"19:08:09", u"19:08:09"}},
  };
  for (const Case& c : cases) {
    SetDateTimeFormat(0, c.setting);
    for (int32_t precision = 1; precision <= 4; ++precision)
      EXPECT_EQ(TimeMsToStr(c.ms, precision), c.texts[precision - 1])
          << "setting " << c.setting << " precision " << precision;
  }
}

TEST_F(DateTimeTest, FixedTimeTexts) {
  SetDateTimeFormat(2, 2);  // fixed forms ignore the settings
  const int64_t ticks = MsToTicks(EncodeTimeMs(7, 8, 9, 45));
  EXPECT_EQ(TicksToTimeStr(1, ticks), u"07");
  EXPECT_EQ(TicksToTimeStr(2, ticks), u"07:08");
  EXPECT_EQ(TicksToTimeStr(3, ticks), u"07:08:09");
  EXPECT_EQ(TicksToTimeStr(4, ticks), u"07:08:09.045");
  // A precision above 4 is treated as 4.
  EXPECT_EQ(TicksToTimeStr(7, ticks), u"07:08:09.045");
  // A negative tick count is not a time and gives an empty text.
  EXPECT_EQ(TicksToTimeStr(3, -1), u"");
  // A full day is written as 24:00 and does not wrap to 00:00.
  EXPECT_EQ(TimeMsToFixedStr(86400000, 2), u"24:00");
}

TEST_F(DateTimeTest, TimeStampTexts) {
  const TQvlTimeStamp noon{PackDate(2023, 3, 5), 43200000};
  // Date setting 0 joins date and time with an underscore, setting 3 with a blank.
  EXPECT_EQ(TimeStampToStr(noon, 3), u"05.03.2023_12:00:00");
  SetDateTimeFormat(3, 0);
  EXPECT_EQ(TimeStampToStr(noon, 3), u"2023-03-05 12:00:00");
  // Without a date this form returns nothing at all, whereas the fixed form below leaves the date
  // out and still prints the time.
  EXPECT_EQ(TimeStampToStr({0, 43200000}, 3), u"");
  EXPECT_EQ(TimeStampToFixedStr(noon, 2), u"05.03.2023_12:00");
  EXPECT_EQ(TimeStampToFixedStr({0, 43200000}, 2), u"12:00");
}

TEST_F(DateTimeTest, DateParser) {
  struct Case { const char16_t* text; int y, m, d; };
  // The separator fixes the order: dots mean day, month, year; slashes month, day, year; hyphens
  // year, month, day. A year of one or two digits becomes 2000 to 2029 up to 29 and 1930 to 1999
  // from 30 on. Three digits are taken literally, so 099 is year 99.
  const Case accepted[] = {
      {u"5.3.23", 2023, 3, 5},     {u"5.3.45", 1945, 3, 5},     {u"3/5/2023", 2023, 3, 5},
      {u"2023-3-5", 2023, 3, 5},   {u"29.2.2024", 2024, 2, 29}, {u"05.03.2023", 2023, 3, 5},
      {u"1.1.29", 2029, 1, 1},     {u"1.1.30", 1930, 1, 1},     {u"1.1.0", 2000, 1, 1},
      {u"1.1.099", 99, 1, 1},      {u"31.12.9999", 9999, 12, 31}, {u"23-12-24", 2023, 12, 24},
      {u"0005.03.2023", 2023, 3, 5},
      // Without year digits the year is completed like a short one.
      {u"5.3", 2000, 3, 5},        {u"5.3.", 2000, 3, 5},       {u"3/5", 2000, 3, 5},
  };
  for (const Case& c : accepted) {
    // The start value -1 is not a result the parser should leave behind, so an output that was not
    // written is noticed.
    TQvlPackedDate v = -1;
    EXPECT_EQ(StrToPackedDate(c.text, v), 0) << StringToUtf8(c.text);
    EXPECT_EQ(v, PackDate(c.y, c.m, c.d)) << StringToUtf8(c.text);
  }
  // The whole text has to fit, so a leading blank or a trailing x is enough to refuse it. The year
  // 0000 has four digits and is taken as year 0, which is invalid, while 1.1.0 above is completed
  // to 2000.
  const char16_t* refused[] = {
      u"31.4.2023", u"29.2.2023", u"29.2.1900", u"32.1.2023", u"1.13.2023", u"0.1.2023",
      u"1.1.10000", u"5.3.2023x", u" 5.3.2023", u"5", u"abc", u"5..2023", u"2023-3",
      u"2023-02-30", u"1.1.0000", u"3/5/2023/1",
  };
  for (const char16_t* text : refused) {
    TQvlPackedDate v = -1;
    EXPECT_EQ(StrToPackedDate(text, v), 1) << StringToUtf8(text);
    EXPECT_EQ(v, 0) << StringToUtf8(text);
  }
  // An empty text is no error: the result is 0 and the date is 0.
  TQvlPackedDate v = -1;
  EXPECT_EQ(StrToPackedDate(u"", v), 0);
  EXPECT_EQ(v, 0);
}

TEST_F(DateTimeTest, TimeParser) {
  struct Case { const char16_t* text; int32_t ms; };
  // The digits after the point are a count of milliseconds, not a decimal fraction: .5 adds 5 ms
  // and .500 adds 500. 12:30 AM is half past midnight, 30 * 60000 = 1800000.
  const Case accepted[] = {
      {u"24:00", 86400000},      {u"12:30 PM", 45000000},   {u"12:30 AM", 1800000},
      {u"1:00 pm", 46800000},    {u"11:59:59 Pm", 86399000}, {u"0:00", 0},
      {u"23:59:59.999", 86399999}, {u"10:00:00.5", 36000005}, {u"10:00:00.500", 36000500},
      {u"10", 36000000},         {u"7:5:3", 25503000},      {u"24:00:00.000", 86400000},
  };
  for (const Case& c : accepted) {
    int32_t v = -1;
    EXPECT_EQ(StrToTimeMs(c.text, v), 0) << StringToUtf8(c.text);
    EXPECT_EQ(v, c.ms) << StringToUtf8(c.text);
    // The same texts go through the tick variant, which must agree with the millisecond result.
    int64_t ticks = -1;
    EXPECT_EQ(StrToTimeTicks(c.text, ticks), 0) << StringToUtf8(c.text);
    EXPECT_EQ(ticks, MsToTicks(c.ms)) << StringToUtf8(c.text);
  }
  // Hour 24 is accepted for the exact end of the day, so 24:01 and 24:00:00.001 fail. With AM or
  // PM the hour must be 1 to 12, and exactly one blank must stand before the complete marker.
  const char16_t* refused[] = {
      u"24:01",   u"13:00 PM",  u"10:00:60 PM", u"0:30 AM",  u"25:00",  u"10:60",
      u"10:00:60", u"10:00:00.1000", u"12:30  PM", u"12:30 P", u"12:30 PMX", u"12:30PM",
      u"24:00:00.001", u"x",
  };
  for (const char16_t* text : refused) {
    int32_t v = -1;
    EXPECT_EQ(StrToTimeMs(text, v), 1) << StringToUtf8(text);
    EXPECT_EQ(v, 0) << StringToUtf8(text);
  }
}

TEST_F(DateTimeTest, TimeStampParser) {
  struct Case { const char16_t* text; int32_t result; TQvlTimeStamp value; };
  // A time alone gets the date 0001-01-01, but a separator with no date before it is refused. The
  // two failures at the end differ: a bad date clears both parts, while a bad time leaves the
  // parsed date in place with time 0.
  const Case cases[] = {
      {u"05.03.2023_12:00", 0, {PackDate(2023, 3, 5), 43200000}},
      {u"05.03.2023 12:00", 0, {PackDate(2023, 3, 5), 43200000}},
      {u"3/5/2023 1:00 PM", 0, {PackDate(2023, 3, 5), 46800000}},
      {u"12:00", 0, {PackDate(1, 1, 1), 43200000}},
      {u"05.03.2023", 0, {PackDate(2023, 3, 5), 0}},
      {u"_12:00", 1, {0, 0}},
      {u" 12:00", 1, {0, 0}},
      {u"31.4.2023_12:00", 1, {0, 0}},
      {u"05.03.2023_25:00", 1, {PackDate(2023, 3, 5), 0}},
  };
  for (const Case& c : cases) {
    // Both parts start at -1, so the comparison also shows that the parser writes them when it
    // fails.
    TQvlTimeStamp v{-1, -1};
    EXPECT_EQ(StrToTimeStamp(c.text, v), c.result) << StringToUtf8(c.text);
    EXPECT_EQ(v, c.value) << StringToUtf8(c.text);
  }
}

TEST_F(DateTimeTest, TextRoundTrip) {
  for (int32_t setting = 0; setting <= 3; ++setting) {
    // Setting 2 is paired with the time format using am and pm, so the parser meets month-first
    // dates and 12-hour times together.
    SetDateTimeFormat(setting, setting == 2 ? 2 : 0);
    // Precision 3 prints no milliseconds, so they must be 0 for the stamp to come back unchanged.
    // The year 2023 also survives the two-digit forms of settings 1 and 2, because 23 is completed
    // to 2023.
    const TQvlTimeStamp t{PackDate(2023, 11, 28), EncodeTimeMs(17, 45, 12, 0)};
    TQvlTimeStamp back;
    ASSERT_EQ(StrToTimeStamp(TimeStampToStr(t, 3), back), 0) << setting;
    EXPECT_EQ(back, t) << setting;
  }
}

}  // namespace
}  // namespace engine
