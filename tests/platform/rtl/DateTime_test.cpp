// Civil-date arithmetic and DOS file dates.
#include "platform/rtl/DateTime.h"

#include <gtest/gtest.h>

namespace platform::rtl {
namespace {

// Checks the conversion between calendar dates and day numbers both ways, and the packing of a
// date and time into 32 bits. Day 0 is 30 December 1899 and earlier dates are negative. The
// packing tests build their input from DaysFromCivil plus the time as a fraction of a day.
TEST(DateTime, DayNumbersRoundTrip) {
  struct Case {
    int32_t Year, Month, Day;
    int64_t Days;
  };
  const Case cases[] = {
      {1899, 12, 30, 0}, {1900, 1, 1, 2},      {1970, 1, 1, 25569},     {2000, 2, 29, 36585},
      {1, 1, 1, -693593}, {9999, 12, 31, 2958465}, {1600, 3, 1, -109511},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.Year, c.Month, c.Day), c.Days) << c.Year << "-" << c.Month;
    int32_t y = 0, m = 0, d = 0;
    CivilFromDays(c.Days, y, m, d);
    // Folds the date into one number, such as 20000229, so that a single check covers all three
    // parts.
    EXPECT_EQ(y * 10000 + m * 100 + d, c.Year * 10000 + c.Month * 100 + c.Day) << c.Days;
  }
}

TEST(DateTime, FileDatesHoldTheYears1980To2107Only) {
  const double noon = 0.5;
  const double d1980 = static_cast<double>(DaysFromCivil(1980, 1, 1));
  // The year is stored as an offset from 1980, here 0, so only month 1 and day 1 set bits.
  EXPECT_EQ(DateTimeToFileDate(d1980), (1 << 21) | (1 << 16));
  // 2023-05-17 13:45:31 -> seconds stored in 2-second steps
  const double t = static_cast<double>(DaysFromCivil(2023, 5, 17)) + (13 * 3600 + 45 * 60 + 31) / 86400.0;
  const auto packed = static_cast<uint32_t>(DateTimeToFileDate(t));
  // 2023 - 1980 = 43.
  EXPECT_EQ(packed >> 25, 43u);
  EXPECT_EQ((packed >> 21) & 15, 5u);
  EXPECT_EQ((packed >> 16) & 31, 17u);
  EXPECT_EQ((packed >> 11) & 31, 13u);
  EXPECT_EQ((packed >> 5) & 63, 45u);
  // 31 / 2 = 15, so the odd second is lost.
  EXPECT_EQ(packed & 31, 15u);
  EXPECT_EQ(DateTimeToFileDate(static_cast<double>(DaysFromCivil(1979, 12, 31)) + noon), 0);
  EXPECT_EQ(DateTimeToFileDate(static_cast<double>(DaysFromCivil(2108, 1, 1))), 0);
  EXPECT_EQ(DateTimeToFileDate(1e300), 0);
  EXPECT_EQ(DateTimeToFileDate(-1e300), 0);
}

TEST(DateTime, NowIsTheLocalClock) {
  const TLocalTime t = LocalNow();
  const double now = Now();
  int32_t y = 0, m = 0, d = 0;
  CivilFromDays(static_cast<int64_t>(now), y, m, d);
  // Allow for the day changing between the two calls.
  EXPECT_LE(std::abs(DaysFromCivil(y, m, d) - DaysFromCivil(t.Year, t.Month, t.Day)), 1);
  EXPECT_GE(t.MilliSecond, 0);
  EXPECT_LT(t.MilliSecond, 1000);
}

}  // namespace
}  // namespace platform::rtl
