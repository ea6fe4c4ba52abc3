// TDateTime of the run-time library (days since 1899-12-30 as a double, the
// fraction being the time of day), civil dates, local time and DOS file dates.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform::rtl {

using TDateTime = double;

// Day number (days since 1899-12-30) of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
void CivilFromDays(int64_t days, int32_t& year, int32_t& month, int32_t& day);

// A moment in local time, broken down.
struct TLocalTime {
  int32_t Year = 0;
  int32_t Month = 0;
  int32_t Day = 0;
  int32_t Hour = 0;
  int32_t Minute = 0;
  int32_t Second = 0;
  int32_t MilliSecond = 0;
  int32_t MicroSecond = 0;  // within the second, 0..999999
};

TLocalTime LocalNow();
// The current local time as a TDateTime.
TDateTime Now();
// A POSIX time (seconds and nanoseconds since the epoch) as local TDateTime.
TDateTime UnixTimeToDateTime(std::time_t seconds, long nanoseconds);
// Packed DOS date (high word) and time (low word, 2-second steps); 0 for a
// moment outside the years 1980 to 2107 that the form can hold.
int32_t DateTimeToFileDate(TDateTime value);

}  // namespace platform::rtl
