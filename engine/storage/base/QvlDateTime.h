// The engine's own date and time values (packed dates, milliseconds of the
// day, 100-ns ticks, time stamps): arithmetic, ISO weeks, bridges to the
// run-time library's date-time, and text forms with tolerant parsers.
#pragma once

#include <cstdint>

#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

// Packed date: year shl 9 or month shl 5 or day; 0 means no date.
using TQvlPackedDate = int32_t;

inline constexpr int64_t kTicksPerMs = 10'000;
inline constexpr int64_t kTicksPerSecond = 10'000'000;
inline constexpr int64_t kTicksPerMinute = 600'000'000;
inline constexpr int64_t kTicksPerHour = 36'000'000'000;
inline constexpr int64_t kTicksPerDay = 864'000'000'000;
inline constexpr int32_t kMsPerDay = 86'400'000;
// Engine day number = run-time library day number + 366.
inline constexpr int32_t kRtlDayOffset = 366;
// Run-time library day number of its date-time origin 1899-12-30.
inline constexpr int32_t kRtlDateDelta = 693'594;

// A date and a time of day in milliseconds (0..86 399 999).
struct TQvlTimeStamp {
  TQvlPackedDate Date = 0;
  int32_t Time = 0;
  friend bool operator==(const TQvlTimeStamp&, const TQvlTimeStamp&) = default;
};

// The run-time library's time stamp: Date counts 0001-01-01 as day 1.
struct TTimeStamp {
  int32_t Time = 0;
  int32_t Date = 0;
  friend bool operator==(const TTimeStamp&, const TTimeStamp&) = default;
};

// The run-time library's date-time: days since 1899-12-30, time as fraction.
using TDateTime = double;

// ---------------------------------------------------------------------------
// Packed dates and day numbers

// No range checks.
TQvlPackedDate PackDate(int32_t Year, int32_t Month, int32_t Day);
// -1 unless 1 <= Year <= 9999 and Month/Day form a calendar date.
TQvlPackedDate EncodePackedDateChecked(int32_t Year, int32_t Month, int32_t Day);
// The value 0 gives year 0, month 1, day 0.
void DecodePackedDate(TQvlPackedDate Value, int32_t& Year, int32_t& Month, int32_t& Day);
int32_t YearOfPackedDate(TQvlPackedDate Value);
int32_t MonthOfPackedDate(TQvlPackedDate Value);
int32_t DayOfPackedDate(TQvlPackedDate Value);

bool IsLeapYear(int32_t Year);
// 0 for a month outside 1..12.
int32_t DaysInMonth(int32_t Year, int32_t Month);

// Proleptic Gregorian day number with 0000-01-01 as day 1 (year 0 is a leap
// year); 0 stays 0, a negative value counts as its absolute value.
int32_t PackedDateToDays(TQvlPackedDate Value);
// The inverse; 0 stays 0, the sign is ignored.
TQvlPackedDate DaysToPackedDate(int32_t Days);
int32_t RtlDateToDays(int32_t RtlDate);
// At least 1.
int32_t DaysToRtlDate(int32_t Days);

// ISO 8601 week number; 0 for a date of 0 or less.
int32_t WeekOfPackedDate(TQvlPackedDate Value);
// Long day name of the process's format settings; weekday (Days + 5) mod 7
// counted from Sunday = 0.
String DayNameOfDays(int32_t Days);
// Current local date.
TQvlPackedDate TodayPackedDate();

// ---------------------------------------------------------------------------
// Times

// Milliseconds of the day; -1 unless 0..23, 0..59, 0..59, 0..999.
int32_t EncodeTimeMs(int32_t Hours, int32_t Minutes, int32_t Seconds, int32_t MilliSeconds);
void DecodeTimeMs(int32_t Ms, int32_t& Hours, int32_t& Minutes, int32_t& Seconds,
                  int32_t& MilliSeconds);

int64_t MsToTicks(int64_t Ms);
int64_t TicksToMs(int64_t Ticks);
int64_t TicksToMinutes(int64_t Ticks);
double TicksToMinutesFloat(int64_t Ticks);
// Rounded half to even; clamped to the 64-bit range.
int64_t MinutesToTicks(double Minutes);

int32_t HourOfTicks(int64_t Ticks);
int32_t MinuteOfTicks(int64_t Ticks);
int32_t SecondOfTicks(int64_t Ticks);
int32_t MilliSecondOfTicks(int64_t Ticks);
// RestTicks: the ticks below one millisecond.
void DecodeTicks(int64_t Ticks, int32_t& Hours, int32_t& Minutes, int32_t& Seconds,
                 int32_t& MilliSeconds, int32_t& RestTicks);

// The rounded sum brought into one day (0 .. one day - 1 tick).
int64_t AddMinutesToTicks(double Minutes, int64_t Ticks);
// Current local time of day in ticks.
int64_t NowTimeTicks();

// ---------------------------------------------------------------------------
// Time stamps

TQvlTimeStamp MakeTimeStamp(TQvlPackedDate Date, int32_t Ms);
TQvlTimeStamp DaysTicksToTimeStamp(int32_t Days, int64_t Ticks);
// Date 0.
TQvlTimeStamp TicksToTimeOnlyStamp(int64_t Ticks);

// The date is the integer part of Value (truncated toward zero), the time of
// day its absolute fraction: -1.25 is 1899-12-29 06:00. A value that is not
// finite or lies outside 0001-01-01 .. 9999-12-31 raises EConvertError.
TQvlTimeStamp DateTimeToQvlTimeStamp(TDateTime Value);
// A date of 0 gives the time alone; before 1899-12-30 the time counts
// backwards (the run-time library's convention for negative values).
TDateTime QvlTimeStampToDateTime(const TQvlTimeStamp& Value);
TTimeStamp QvlToRtlTimeStamp(const TQvlTimeStamp& Value);
// RoundSeconds: the time is rounded to whole seconds; a time rounded up to
// midnight moves to the next day.
TQvlTimeStamp RtlToQvlTimeStamp(const TTimeStamp& Value, bool RoundSeconds);
// Integer part: engine day number; fraction: time of day.
TQvlTimeStamp DaysFloatToTimeStamp(double Value);
double TimeStampToDaysFloat(const TQvlTimeStamp& Value);
// Milliseconds carried into whole days (negative remainders borrow a day).
TQvlTimeStamp AddMsToTimeStamp(const TQvlTimeStamp& Value, int64_t Ms);
int64_t TimeStampDiffMs(const TQvlTimeStamp& A, const TQvlTimeStamp& B);
// -1, 0 or 1 by date, then time. A time outside 0..86 399 999 raises
// EmkPreconditionFailed "Invalid time stamp in CompareTimeStamps".
int32_t CompareTimeStamps(const TQvlTimeStamp& A, const TQvlTimeStamp& B);

// ---------------------------------------------------------------------------
// Text. Date formats: 0 dd.mm.yyyy, 1 d.mm.yy, 2 m/d/yy, 3 yyyy-mm-dd,
// -1 the settings' short date format. Time formats 0..3 and -1 by precision
// (1 hours, 2 minutes, 3 seconds, 4 milliseconds). Both settings are
// process-wide, 0 at start; values outside -1..3 format as 0.

void SetDateTimeFormat(int32_t DateFormat, int32_t TimeFormat);
int32_t DateFormatSetting();
int32_t TimeFormatSetting();

// Empty for year 0 or a date that is not a calendar date.
String PackedDateToStr(TQvlPackedDate Value);
// dd.mm.yyyy; empty for year 0.
String PackedDateToFixedStr(TQvlPackedDate Value);
String TimeMsToStr(int32_t Ms, int32_t Precision);
// Always the patterns of setting 0; negative values give "".
String TicksToTimeStr(int32_t Precision, int64_t Ticks);
String TimeMsToFixedStr(int32_t Ms, int32_t Precision);
// Date text, then "_" (both settings 0) or " ", then the time; "" when the
// date text is empty.
String TimeStampToStr(const TQvlTimeStamp& Value, int32_t Precision);
String TimeStampToFixedStr(const TQvlTimeStamp& Value, int32_t Precision);

// Parsers: 0 on success, 1 on malformed text (the value is then 0, except
// that StrToTimeStamp keeps a date it read when the time part is malformed).
// Dates: d.m.y, m/d/y or y-m-d; one- or two-digit years below 30 are 20xx,
// others 19xx; a date without year digits is refused. Times: h[:n[:s[.ms]]]
// with " AM"/" PM", or up to 24:00.
int32_t StrToPackedDate(StringView S, TQvlPackedDate& Value);
int32_t StrToTimeMs(StringView S, int32_t& Value);
int32_t StrToTimeTicks(StringView S, int64_t& Value);
int32_t StrToTimeStamp(StringView S, TQvlTimeStamp& Value);

}  // namespace engine
