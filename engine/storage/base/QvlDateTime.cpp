// The engine's date and time values: arithmetic on packed dates, day numbers,
// ticks and time stamps, the run-time library bridges and the text forms.
// Day numbers are proleptic Gregorian with 0000-01-01 as day 1.

#include "engine/storage/base/QvlDateTime.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "engine/storage/base/mkUtils.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Math.h"

namespace engine {

namespace {

using platform::rtl::RoundHalfEven;

// Converts dates and times between packed dates, day numbers, ticks, floating-point values and
// text. Date arithmetic goes through day numbers: PackedDateToDays and DaysToPackedDate carry a
// date there and back, and DaysToYmd does the calendar split. A time stamp pairs a packed date
// with milliseconds, while ticks hold finer times. Text output fills a TDateTimeParts and hands it
// with a pattern to FormatPattern; text input runs through ParseDate and ParseTime, which report
// failure by their result. The pair of atomic format settings steers PackedDateToStr, TimeMsToStr
// and TimeStampToStr, while the parsers ignore it.
constexpr std::array<int32_t, 12> kMonthDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int32_t kDaysPer400Years = 146'097;

// Casting a NaN or an out-of-range double to an integer is undefined, so NaN becomes 0 and large
// values stick at the limits. The bound 9.2e18 lies a little inside the int64_t range.
int64_t ClampToInt64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (x <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// C++ division truncates toward zero; this rounds down, so that -1 ms belongs to the day before:
// FloorDiv(-1, 86'400'000) is -1 and FloorMod gives 86'399'999.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// Leap years in 0 .. Year - 1 (year 0 is one).
int64_t LeapYearsBefore(int64_t Year) {
  if (Year <= 0) return 0;
  const int64_t y = Year - 1;
  // The divisions count leap years from 1 to y, and the final 1 adds year 0. For Year 2001 that is
  // 500 - 20 + 5 + 1 = 486.
  return y / 4 - y / 100 + y / 400 + 1;
}

// Day number of January 1st of Year.
int64_t YearStart(int64_t Year) { return 365 * Year + LeapYearsBefore(Year) + 1; }

// Days of the months before Month (1..12; 13 = the whole year).
int32_t DaysBeforeMonth(int64_t Year, int32_t Month) {
  int32_t days = 0;
  for (int32_t m = 1; m < Month && m <= 12; ++m) days += DaysInMonth(static_cast<int32_t>(Year), m);
  return days;
}

// Expects Days of at least 1; DaysToPackedDate handles 0 and negative numbers before calling.
void DaysToYmd(int64_t Days, int64_t& Year, int32_t& Month, int32_t& Day) {
  // The mean year length gives only an estimate, so the two loops move it until YearStart(year) <=
  // Days < YearStart(year + 1). Day 366, the last of leap year 0, gives 365 * 400 / 146'097 = 0,
  // and day 367 gives 1.
  int64_t year = (Days - 1) * 400 / kDaysPer400Years;
  while (YearStart(year + 1) <= Days) ++year;
  while (year > 0 && YearStart(year) > Days) --year;
  int64_t rest = Days - YearStart(year);  // 0-based day of the year
  int32_t month = 1;
  while (month < 12 && rest >= DaysInMonth(static_cast<int32_t>(year), month)) {
    rest -= DaysInMonth(static_cast<int32_t>(year), month);
    ++month;
  }
  Year = year;
  Month = month;
  Day = static_cast<int32_t>(rest) + 1;
}

// Layout: day in bits 0..4, month in bits 5..8, year from bit 9 up. 2024-03-01 becomes 2024 * 512
// + 3 * 32 + 1 = 1'036'385. With the year on top, positive packed dates compare in calendar order,
// which CompareTimeStamps relies on. Parts are not masked, so an oversized day would run into the
// month bits.
TQvlPackedDate PackUnchecked(int64_t Year, int64_t Month, int64_t Day) {
  const uint32_t v = (static_cast<uint32_t>(Year) << 9) | (static_cast<uint32_t>(Month) << 5) |
                     static_cast<uint32_t>(Day);
  return static_cast<TQvlPackedDate>(v);
}

// Year 0 is refused here although the day arithmetic covers it; the text functions treat year 0 as
// no date.
bool IsCalendarDate(int32_t Year, int32_t Month, int32_t Day) {
  return Year >= 1 && Year <= 9999 && Month >= 1 && Month <= 12 && Day >= 1 &&
         Day <= DaysInMonth(Year, Month);
}

// ---------------------------------------------------------------------------
// Pattern formatting with the run-time library's date-time pattern letters
// (case-insensitive): d dd ddd dddd, m mm mmm mmmm (minutes right after an
// hour), yy yyyy, h hh, n nn, s ss, z zzz, am/pm, a/p, ampm, quoted text.

struct TDateTimeParts {
  int64_t Year = 0;
  int32_t Month = 0;
  int32_t Day = 0;
  int32_t WeekDay = 0;  // 0 = Sunday
  // Not reduced to a day: TimeParts leaves 24 or more here when given a day or longer.
  int64_t Hour = 0;
  int32_t Minute = 0;
  int32_t Second = 0;
  int32_t MilliSecond = 0;
};

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

void AppendNumber(String& out, int64_t value, int width) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude has no
  // signed form.
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  String digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + v % 10));
    v /= 10;
  } while (v != 0);
  while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), u'0');
  // The sign goes on after padding, so width counts digits only: -5 with width 2 gives "-05".
  if (negative) out += u'-';
  out += digits;
}

// Only text is lowered, so what must be passed in lower case.
bool StartsWithNoCase(StringView text, size_t pos, StringView what) {
  if (pos + what.size() > text.size()) return false;
  for (size_t i = 0; i < what.size(); ++i)
    if (Lower(text[pos + i]) != what[i]) return false;
  return true;
}

bool UsesAmPm(StringView pattern) {
  for (size_t i = 0; i < pattern.size(); ++i)
    if (StartsWithNoCase(pattern, i, u"am/pm") || StartsWithNoCase(pattern, i, u"a/p") ||
        StartsWithNoCase(pattern, i, u"ampm"))
      return true;
  return false;
}

size_t RunLength(StringView pattern, size_t pos) {
  const char16_t c = Lower(pattern[pos]);
  size_t n = 1;
  while (pos + n < pattern.size() && Lower(pattern[pos + n]) == c) ++n;
  return n;
}

// SystemSeparators: "/" and ":" stand for the settings' separators (the
// run-time library's rule for its own patterns); the engine's fixed patterns
// take them literally.
String FormatPattern(StringView pattern, const TDateTimeParts& p, bool SystemSeparators) {
  const auto& fs = platform::rtl::FormatSettings();
  // Needed before the first letter is handled, because an hour usually stands ahead of its am/pm
  // marker.
  const bool twelveHours = UsesAmPm(pattern);
  String out;
  // Tells minutes from months for "m". An hour sets it, another pattern letter clears it, and
  // separators, quoted text and am/pm markers leave it alone, so in "hh:mm" the "mm" is minutes.
  bool afterHour = false;
  size_t i = 0;
  while (i < pattern.size()) {
    const char16_t c = pattern[i];
    const char16_t lc = Lower(c);
    if (c == u'\'' || c == u'"') {
      size_t j = i + 1;
      while (j < pattern.size() && pattern[j] != c) out += pattern[j++];
      // Steps over the closing quote. With no closing quote the text runs to the end of the
      // pattern and the loop stops.
      i = j + 1;
      continue;
    }
    if (lc == u'a') {
      // The remainder makes hour 24 count as midnight, hence AM.
      const bool pm = p.Hour % 24 >= 12;
      // The longer "am/pm" and "ampm" cannot be confused with "a/p", but each is consumed whole
      // here so that its "m" is not read as a month or minute. The case of the first letter
      // decides the case written for "am/pm" and "a/p"; "ampm" takes the settings' strings.
      if (StartsWithNoCase(pattern, i, u"am/pm")) {
        const bool upper = c == u'A';
        out += pm ? (upper ? u"PM" : u"pm") : (upper ? u"AM" : u"am");
        i += 5;
      } else if (StartsWithNoCase(pattern, i, u"a/p")) {
        out += pm ? (c == u'A' ? u'P' : u'p') : (c == u'A' ? u'A' : u'a');
        i += 3;
      } else if (StartsWithNoCase(pattern, i, u"ampm")) {
        out += pm ? fs.TimePMString : fs.TimeAMString;
        i += 4;
      } else {
        out += c;
        ++i;
      }
      continue;
    }
    // Only letters are taken in runs, since their count selects the width or the name form; other
    // characters go one at a time.
    const size_t n = (lc >= u'a' && lc <= u'z') ? RunLength(pattern, i) : 1;
    switch (lc) {
      case u'y':
        if (n <= 2)
          AppendNumber(out, p.Year % 100, 2);
        else
          AppendNumber(out, p.Year, 4);
        break;
      case u'd':
        if (n <= 2)
          AppendNumber(out, p.Day, static_cast<int>(n));
        else if (n == 3)
          out += fs.ShortDayNames[static_cast<size_t>(p.WeekDay)];
        else
          out += fs.LongDayNames[static_cast<size_t>(p.WeekDay)];
        break;
      case u'm':
        if (afterHour && n <= 2) {
          AppendNumber(out, p.Minute, static_cast<int>(n));
        } else if (n <= 2) {
          AppendNumber(out, p.Month, static_cast<int>(n));
        } else if (p.Month >= 1 && p.Month <= 12) {
          // Months outside 1..12, such as the 0 that TimeParts leaves, write no name, because the
          // index below would leave the array.
          const auto& names = n == 3 ? fs.ShortMonthNames : fs.LongMonthNames;
          out += names[static_cast<size_t>(p.Month - 1)];
        }
        break;
      case u'h': {
        int64_t hour = p.Hour;
        if (twelveHours) {
          // Hours 0 and 12 both show as 12, and 13 as 1.
          hour %= 12;
          if (hour == 0) hour = 12;
        }
        AppendNumber(out, hour, n >= 2 ? 2 : 1);
        break;
      }
      case u'n':
        AppendNumber(out, p.Minute, n >= 2 ? 2 : 1);
        break;
      case u's':
        AppendNumber(out, p.Second, n >= 2 ? 2 : 1);
        break;
      case u'z':
        AppendNumber(out, p.MilliSecond, n >= 3 ? 3 : 1);
        break;
      case u'/':
        out += SystemSeparators ? fs.DateSeparator : c;
        break;
      case u':':
        out += SystemSeparators ? fs.TimeSeparator : c;
        break;
      default:
        // Letters without a meaning are copied as often as they occur, in the case of the first
        // one.
        out.append(n, c);
        break;
    }
    // Runs only for the characters that went through the switch; the quote and am/pm branches
    // continue before it.
    if (lc == u'h') afterHour = true;
    else if (lc >= u'a' && lc <= u'z') afterHour = false;
    i += n;
  }
  return out;
}

TDateTimeParts DateParts(TQvlPackedDate Value) {
  TDateTimeParts p;
  int32_t y = 0;
  DecodePackedDate(Value, y, p.Month, p.Day);
  p.Year = y;
  // Day 1 is a Saturday, so adding 5 makes Sunday 0. 2024-03-01 is day 739'312, and 739'317 mod 7
  // is 5, a Friday.
  p.WeekDay = static_cast<int32_t>(FloorMod(PackedDateToDays(Value) + 5, 7));
  return p;
}

// Expects Ms of 0 or more; TimeMsToStr and TicksToTimeStr turn negative times into empty text
// first.
TDateTimeParts TimeParts(int64_t Ms) {
  TDateTimeParts p;
  p.Hour = Ms / 3'600'000;
  p.Minute = static_cast<int32_t>(Ms / 60'000 % 60);
  p.Second = static_cast<int32_t>(Ms / 1000 % 60);
  p.MilliSecond = static_cast<int32_t>(Ms % 1000);
  return p;
}

std::atomic<int32_t> GDateFormat{0};
std::atomic<int32_t> GTimeFormat{0};

// -1 selects the run-time library's patterns, 0..3 index the tables below, and other values format
// as 0. The stored setting itself is left unchanged, so DateFormatSetting returns what was set.
int32_t NormalisedSetting(int32_t Value) { return (Value >= -1 && Value <= 3) ? Value : 0; }

// Precision 1 is hours, 2 adds minutes, 3 seconds and 4 milliseconds. The clamp keeps Precision -
// 1 a valid column of kTimePatterns.
int32_t ClampPrecision(int32_t Precision) {
  if (Precision < 1) return 1;
  return Precision > 4 ? 4 : Precision;
}

// Indexed by the date setting. ParseDate recognises these forms by their separator: "." puts the
// day first, "/" the month first, and otherwise the year comes first.
constexpr std::array<const char16_t*, 4> kDatePatterns{u"dd.mm.yyyy", u"d.mm.yy", u"m/d/yy",
                                                       u"yyyy-mm-dd"};
// The row is the time setting and the column the precision less 1. Row 0 also serves
// TicksToTimeStr, whatever the setting.
constexpr std::array<std::array<const char16_t*, 4>, 4> kTimePatterns{{
    {u"hh", u"hh:nn", u"hh:nn:ss", u"hh:nn:ss.zzz"},
    {u"h", u"h:nn", u"h:nn:ss", u"h:nn:ss,zzz"},
    {u"h am/pm", u"h:nn am/pm", u"h:nn:ss am/pm", u"h:nn:ss.zzz am/pm"},
    {u"h", u"h:nn", u"h:nn:ss", u"h:nn:ss.zzz"},
}};

// ---------------------------------------------------------------------------
// Parsing

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Reads a number at Pos. With Separator set, that character must come first
// (else the number is 0 and Pos stays). Digits are read while the value so
// far is at most 9999. Digits counts the digits read.
int32_t ReadNumber(StringView S, size_t& Pos, char16_t Separator, int32_t& Digits) {
  // The limit in the loop keeps the result at 99'999 or less, so it cannot overflow. Digits left
  // over stay at Pos, where the callers' end-of-text checks refuse them.
  Digits = 0;
  if (Separator != 0) {
    if (Pos >= S.size() || S[Pos] != Separator) return 0;
    ++Pos;
  }
  int32_t value = 0;
  while (Pos < S.size() && IsDigit(S[Pos]) && value <= 9999) {
    value = value * 10 + (S[Pos] - u'0');
    ++Digits;
    ++Pos;
  }
  return value;
}

int32_t ReadNumber(StringView S, size_t& Pos, char16_t Separator) {
  int32_t digits = 0;
  return ReadNumber(S, Pos, Separator, digits);
}

bool ParseDate(StringView S, TQvlPackedDate& Value) {
  size_t pos = 0;
  // Digits are counted because the value alone cannot tell "5" from "0005": the first is completed
  // to 2005, the second stays year 5. Completion turns 29 into 2029 and 30 into 1930.
  int32_t day = 0, month = 0, year = 0, yearDigits = 0;
  if (S.find(u'.') != StringView::npos) {
    day = ReadNumber(S, pos, 0);
    month = ReadNumber(S, pos, u'.');
    year = ReadNumber(S, pos, u'.', yearDigits);
  } else if (S.find(u'/') != StringView::npos) {
    month = ReadNumber(S, pos, 0);
    day = ReadNumber(S, pos, u'/');
    year = ReadNumber(S, pos, u'/', yearDigits);
  } else {
    year = ReadNumber(S, pos, 0, yearDigits);
    month = ReadNumber(S, pos, u'-');
    day = ReadNumber(S, pos, u'-');
  }
  // Requires the whole text to be used, so a trailing blank or a mixed separator fails.
  if (pos != S.size() || year > 9999) return false;
  // A year of at most two digits (none included: "5.3") is completed.
  if (yearDigits <= 2) year += year < 30 ? 2000 : 1900;
  // Must follow the completion of the year, since year 0 would be refused. Missing parts arrive as
  // 0 and fail here: "2024-03" has day 0.
  if (!IsCalendarDate(year, month, day)) return false;
  Value = PackDate(year, month, day);
  return true;
}

// Hours, ":" minutes, ":" seconds, "." milliseconds, then optionally one
// blank and AM or PM. Gives the parts in milliseconds and fraction count.
bool ParseTime(StringView S, int64_t& WholeMs, int32_t& Fraction) {
  size_t pos = 0;
  int32_t hours = ReadNumber(S, pos, 0);
  const int32_t minutes = ReadNumber(S, pos, u':');
  const int32_t seconds = ReadNumber(S, pos, u':');
  // The digits are a count of milliseconds, not a decimal fraction: ".5" means 5 ms and ".500"
  // means 500.
  const int32_t fraction = ReadNumber(S, pos, u'.');
  if (fraction >= 1000) return false;
  // No suffix means a 24-hour time. Missing parts are 0, so "7" is 07:00 and empty text is
  // midnight.
  if (pos == S.size()) {
    const bool inDay = hours <= 23 && minutes <= 59 && seconds <= 59;
    // 24:00:00 is accepted as the end of a day and yields 86'400'000 ms, one more than the largest
    // value EncodeTimeMs can return.
    const bool endOfDay = hours == 24 && minutes == 0 && seconds == 0 && fraction == 0;
    if (!inDay && !endOfDay) return false;
  } else {
    // What remains must be exactly one blank and two letters.
    if (S.size() - pos != 3 || S[pos] != u' ') return false;
    const bool am = StartsWithNoCase(S, pos + 1, u"am");
    const bool pm = StartsWithNoCase(S, pos + 1, u"pm");
    if (!am && !pm) return false;
    if (hours < 1 || hours > 12 || minutes > 59 || seconds > 59) return false;
    // 12 becomes 0 before the PM half-day is added, so 12 AM gives hour 0 and 12 PM gives hour 12.
    if (hours == 12) hours = 0;
    if (pm) hours += 12;
  }
  WholeMs = (static_cast<int64_t>(hours) * 3600 + minutes * 60 + seconds) * 1000;
  Fraction = fraction;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Packed dates and day numbers

TQvlPackedDate PackDate(int32_t Year, int32_t Month, int32_t Day) {
  // Nothing is checked; use EncodePackedDateChecked for parts that may be out of range.
  return PackUnchecked(Year, Month, Day);
}

TQvlPackedDate EncodePackedDateChecked(int32_t Year, int32_t Month, int32_t Day) {
  // -1 marks an impossible date, leaving 0 to mean no date.
  return IsCalendarDate(Year, Month, Day) ? PackDate(Year, Month, Day) : -1;
}

void DecodePackedDate(TQvlPackedDate Value, int32_t& Year, int32_t& Month, int32_t& Day) {
  // No date decodes to month 1, so the month can still index a name table, while year 0 and day 0
  // mark it as no calendar date.
  if (Value == 0) {
    Year = 0;
    Month = 1;
    Day = 0;
    return;
  }
  // The unsigned shift turns a negative value into a year far above 9999, which IsCalendarDate
  // refuses: -1 decodes to year 8'388'607.
  const uint32_t v = static_cast<uint32_t>(Value);
  Year = static_cast<int32_t>(v >> 9);
  Month = static_cast<int32_t>((v >> 5) & 15);
  Day = static_cast<int32_t>(v & 31);
}

int32_t YearOfPackedDate(TQvlPackedDate Value) {
  int32_t y, m, d;
  DecodePackedDate(Value, y, m, d);
  return y;
}

int32_t MonthOfPackedDate(TQvlPackedDate Value) {
  int32_t y, m, d;
  DecodePackedDate(Value, y, m, d);
  return m;
}

int32_t DayOfPackedDate(TQvlPackedDate Value) {
  int32_t y, m, d;
  DecodePackedDate(Value, y, m, d);
  return d;
}

bool IsLeapYear(int32_t Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

int32_t DaysInMonth(int32_t Year, int32_t Month) {
  // The 0 for a bad month makes every day fail in IsCalendarDate and keeps the table index in
  // range.
  if (Month < 1 || Month > 12) return 0;
  return (Month == 2 && IsLeapYear(Year)) ? 29 : kMonthDays[static_cast<size_t>(Month - 1)];
}

int32_t PackedDateToDays(TQvlPackedDate Value) {
  if (Value == 0) return 0;
  // The sign is dropped, in unsigned arithmetic so that the smallest int32_t does not overflow.
  const uint32_t v = Value < 0 ? 0u - static_cast<uint32_t>(Value) : static_cast<uint32_t>(Value);
  const int64_t year = v >> 9;
  const int32_t month = static_cast<int32_t>((v >> 5) & 15);
  const int32_t day = static_cast<int32_t>(v & 31);
  // For 2024-03-01: 738'760 + 491 leap years + 60 days of January and February + 1 = 739'312.
  const int64_t days = 365 * year + LeapYearsBefore(year) + DaysBeforeMonth(year, month) + day;
  return static_cast<int32_t>(days);
}

TQvlPackedDate DaysToPackedDate(int32_t Days) {
  if (Days == 0) return 0;
  // Widened before negating for the same reason as in PackedDateToDays; a negative day number
  // gives the date of its magnitude.
  const int64_t days = Days < 0 ? -static_cast<int64_t>(Days) : Days;
  int64_t year = 0;
  int32_t month = 0, day = 0;
  DaysToYmd(days, year, month, day);
  return PackUnchecked(year, month, day);
}

int32_t RtlDateToDays(int32_t RtlDate) { return RtlDate + kRtlDayOffset; }

int32_t DaysToRtlDate(int32_t Days) {
  const int32_t rtl = Days - kRtlDayOffset;
  // Dates before the run-time library's day 1, no date among them, become day 1.
  return rtl < 1 ? 1 : rtl;
}

int32_t WeekOfPackedDate(TQvlPackedDate Value) {
  if (Value <= 0) return 0;
  const int64_t days = PackedDateToDays(Value);
  const int64_t weekDay = FloorMod(days + 5, 7);  // 0 = Sunday
  const int64_t isoWeekDay = weekDay == 0 ? 7 : weekDay;
  // An ISO week belongs to the year that holds its Thursday. For Friday 2021-01-01 that is
  // 2020-12-31, at offset 365 in its year, so the week is 365 / 7 + 1 = 53.
  const int64_t thursday = days - isoWeekDay + 4;
  int64_t year = 0;
  int32_t month = 0, day = 0;
  DaysToYmd(thursday, year, month, day);
  return static_cast<int32_t>((thursday - YearStart(year)) / 7 + 1);
}

String DayNameOfDays(int32_t Days) {
  const auto index = static_cast<size_t>(FloorMod(static_cast<int64_t>(Days) + 5, 7));
  return platform::rtl::FormatSettings().LongDayNames[index];
}

TQvlPackedDate TodayPackedDate() {
  const platform::rtl::TLocalTime t = platform::rtl::LocalNow();
  return PackDate(t.Year, t.Month, t.Day);
}

// ---------------------------------------------------------------------------
// Times

int32_t EncodeTimeMs(int32_t Hours, int32_t Minutes, int32_t Seconds, int32_t MilliSeconds) {
  // -1 reports a part out of range, and TimeMsToStr renders it as empty text. Unlike ParseTime,
  // this refuses 24:00.
  if (Hours < 0 || Hours > 23 || Minutes < 0 || Minutes > 59 || Seconds < 0 || Seconds > 59 ||
      MilliSeconds < 0 || MilliSeconds > 999)
    return -1;
  return ((Hours * 60 + Minutes) * 60 + Seconds) * 1000 + MilliSeconds;
}

void DecodeTimeMs(int32_t Ms, int32_t& Hours, int32_t& Minutes, int32_t& Seconds,
                  int32_t& MilliSeconds) {
  Hours = Ms / 3'600'000;
  Minutes = Ms / 60'000 % 60;
  Seconds = Ms / 1000 % 60;
  MilliSeconds = Ms % 1000;
}

int64_t MsToTicks(int64_t Ms) { return Ms * kTicksPerMs; }
// Truncates toward zero, so ticks below a full millisecond are lost; DecodeTicks returns them as
// RestTicks.
int64_t TicksToMs(int64_t Ticks) { return Ticks / kTicksPerMs; }
int64_t TicksToMinutes(int64_t Ticks) { return Ticks / kTicksPerMinute; }
double TicksToMinutesFloat(int64_t Ticks) {
  return static_cast<double>(Ticks) / 10'000.0 / 60'000.0;
}
int64_t MinutesToTicks(double Minutes) {
  // Rounds to the nearest tick, ties to even, and clamps what does not fit.
  return ClampToInt64(RoundHalfEven(Minutes * static_cast<double>(kTicksPerMinute)));
}

// Hours are not wrapped at 24, whereas the minute, second and millisecond functions wrap within
// their unit.
int32_t HourOfTicks(int64_t Ticks) { return static_cast<int32_t>(Ticks / kTicksPerHour); }
int32_t MinuteOfTicks(int64_t Ticks) {
  return static_cast<int32_t>(Ticks / kTicksPerMinute % 60);
}
int32_t SecondOfTicks(int64_t Ticks) {
  return static_cast<int32_t>(Ticks / kTicksPerSecond % 60);
}
int32_t MilliSecondOfTicks(int64_t Ticks) {
  return static_cast<int32_t>(Ticks / kTicksPerMs % 1000);
}

void DecodeTicks(int64_t Ticks, int32_t& Hours, int32_t& Minutes, int32_t& Seconds,
                 int32_t& MilliSeconds, int32_t& RestTicks) {
  Hours = HourOfTicks(Ticks);
  Minutes = MinuteOfTicks(Ticks);
  Seconds = SecondOfTicks(Ticks);
  MilliSeconds = MilliSecondOfTicks(Ticks);
  RestTicks = static_cast<int32_t>(Ticks % kTicksPerMs);
}

int64_t AddMinutesToTicks(double Minutes, int64_t Ticks) {
  const double sum = Minutes * static_cast<double>(kTicksPerMinute) + static_cast<double>(Ticks);
  // The result wraps into one day and the day change is not reported: -30 minutes added to 00:10
  // gives 23:40.
  return FloorMod(ClampToInt64(RoundHalfEven(sum)), kTicksPerDay);
}

int64_t NowTimeTicks() {
  const platform::rtl::TLocalTime t = platform::rtl::LocalNow();
  const int64_t seconds = (t.Hour * 60 + t.Minute) * 60 + t.Second;
  // A tick is a tenth of a microsecond.
  return seconds * kTicksPerSecond + static_cast<int64_t>(t.MicroSecond) * 10;
}

// ---------------------------------------------------------------------------
// Time stamps

TQvlTimeStamp MakeTimeStamp(TQvlPackedDate Date, int32_t Ms) { return {Date, Ms}; }

TQvlTimeStamp DaysTicksToTimeStamp(int32_t Days, int64_t Ticks) {
  return {DaysToPackedDate(Days), static_cast<int32_t>(TicksToMs(Ticks))};
}

TQvlTimeStamp TicksToTimeOnlyStamp(int64_t Ticks) {
  return {0, static_cast<int32_t>(TicksToMs(Ticks))};
}

TQvlTimeStamp DateTimeToQvlTimeStamp(TDateTime Value) {
  // Far enough outside 0001-01-01 .. 9999-12-31 (days from 1899-12-30) that
  // the millisecond count below cannot overflow.
  constexpr double kBound = 4'000'000.0;
  // Throws on every call, so the code after a failed check does not run.
  const auto refuse = [Value]() {
    throw platform::rtl::EConvertError(platform::rtl::Format(u"'%g' is not a valid date and time", {Value}));
  };
  if (!std::isfinite(Value) || std::fabs(Value) > kBound) refuse();
  // Rounding to milliseconds comes before the split, so that a value a hair below midnight moves
  // on to the next date instead of giving a time of a full day.
  const auto ms = static_cast<int64_t>(RoundHalfEven(Value * kMsPerDay));
  const int64_t rtlDate = kRtlDateDelta + ms / kMsPerDay;  // truncated toward zero
  // In a negative TDateTime the fraction still counts forward from midnight, so its magnitude is
  // used: -1.25 is -108'000'000 ms, which gives 1899-12-29 and 21'600'000 ms, 06:00.
  const int64_t time = (ms < 0 ? -ms : ms) % kMsPerDay;
  const TQvlPackedDate date =
      rtlDate < 1 ? 0 : DaysToPackedDate(static_cast<int32_t>(rtlDate + kRtlDayOffset));
  if (date == 0 || YearOfPackedDate(date) > 9999) refuse();
  return {date, static_cast<int32_t>(time)};
}

TDateTime QvlTimeStampToDateTime(const TQvlTimeStamp& Value) {
  // Without a date only the fraction of a day is returned.
  if (Value.Date == 0) return static_cast<double>(Value.Time) / kMsPerDay;
  const int64_t days =
      static_cast<int64_t>(PackedDateToDays(Value.Date)) - kRtlDayOffset - kRtlDateDelta;
  double ms = static_cast<double>(days) * kMsPerDay;
  // Mirrors DateTimeToQvlTimeStamp: before 1899-12-30 the time is moved away from zero, so
  // 1899-12-29 06:00 gives -1.25 and not -0.75.
  ms = ms >= 0 ? ms + Value.Time : ms - Value.Time;
  return ms / kMsPerDay;
}

TTimeStamp QvlToRtlTimeStamp(const TQvlTimeStamp& Value) {
  return {Value.Time, DaysToRtlDate(PackedDateToDays(Value.Date))};
}

TQvlTimeStamp RtlToQvlTimeStamp(const TTimeStamp& Value, bool RoundSeconds) {
  int32_t days = RtlDateToDays(Value.Date);
  int32_t time = Value.Time;
  if (RoundSeconds) {
    // Rounds to the nearest second, halves up. 23:59:59.600 becomes 86'400'000 ms, which the next
    // step turns into midnight of the following day.
    time = (time + 500) / 1000 * 1000;
    if (time >= kMsPerDay) {
      time -= kMsPerDay;
      ++days;
    }
  }
  return {DaysToPackedDate(days), time};
}

TQvlTimeStamp DaysFloatToTimeStamp(double Value) {
  if (!std::isfinite(Value) || std::fabs(Value) > 4.0e9) return {};
  // Rounding down keeps the remaining fraction, and so the time, at 0 or more.
  double days = std::floor(Value);
  int64_t ms = ClampToInt64(RoundHalfEven((Value - days) * kMsPerDay));
  // Rounding can fill the day: 2.9999999999 gives 86'400'000 ms, carried over as day 3 at time 0.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    days += 1;
  }
  return {DaysToPackedDate(static_cast<int32_t>(days)), static_cast<int32_t>(ms)};
}

double TimeStampToDaysFloat(const TQvlTimeStamp& Value) {
  return PackedDateToDays(Value.Date) + static_cast<double>(Value.Time) / kMsPerDay;
}

TQvlTimeStamp AddMsToTimeStamp(const TQvlTimeStamp& Value, int64_t Ms) {
  // Whole days and the rest apart, so that no sum can overflow.
  const int64_t total = static_cast<int64_t>(Value.Time) + FloorMod(Ms, kMsPerDay);
  // Two carries are added: the whole days in Ms and the one that arises when the times are summed.
  // Adding -2000 ms to a time of 1000 gives total 86'399'000 with day carries -1 and 0, which is
  // 23:59:59 on the day before.
  const int64_t days =
      PackedDateToDays(Value.Date) + FloorDiv(Ms, kMsPerDay) + FloorDiv(total, kMsPerDay);
  return {DaysToPackedDate(static_cast<int32_t>(days)),
          static_cast<int32_t>(FloorMod(total, kMsPerDay))};
}

int64_t TimeStampDiffMs(const TQvlTimeStamp& A, const TQvlTimeStamp& B) {
  const int64_t days =
      static_cast<int64_t>(PackedDateToDays(A.Date)) - PackedDateToDays(B.Date);
  // Positive when A is later. No date counts as day 0.
  return days * kMsPerDay + A.Time - B.Time;
}

int32_t CompareTimeStamps(const TQvlTimeStamp& A, const TQvlTimeStamp& B) {
  // Comparing the date first gives the order in time only while both times are shorter than a day.
  CheckPrecondition(A.Time >= 0 && A.Time < kMsPerDay && B.Time >= 0 && B.Time < kMsPerDay,
                    u"Invalid time stamp in CompareTimeStamps");
  if (A.Date != B.Date) return A.Date < B.Date ? -1 : 1;
  if (A.Time != B.Time) return A.Time < B.Time ? -1 : 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Text

void SetDateTimeFormat(int32_t DateFormat, int32_t TimeFormat) {
  // Stored as given and one after the other, so another thread may see the new date format with
  // the old time format.
  GDateFormat = DateFormat;
  GTimeFormat = TimeFormat;
}

int32_t DateFormatSetting() { return GDateFormat; }
int32_t TimeFormatSetting() { return GTimeFormat; }

String PackedDateToStr(TQvlPackedDate Value) {
  int32_t y, m, d;
  DecodePackedDate(Value, y, m, d);
  // No date and impossible dates give empty text, which TimeStampToStr takes as its signal to
  // leave out the time.
  if (y == 0 || !IsCalendarDate(y, m, d)) return {};
  const int32_t setting = NormalisedSetting(GDateFormat);
  if (setting < 0)
    return FormatPattern(platform::rtl::FormatSettings().ShortDateFormat, DateParts(Value), true);
  return FormatPattern(kDatePatterns[static_cast<size_t>(setting)], DateParts(Value), false);
}

String PackedDateToFixedStr(TQvlPackedDate Value) {
  if (YearOfPackedDate(Value) == 0) return {};
  return FormatPattern(u"dd.mm.yyyy", DateParts(Value), false);
}

String TimeMsToStr(int32_t Ms, int32_t Precision) {
  if (Ms < 0) return {};
  const int32_t setting = NormalisedSetting(GTimeFormat);
  const int32_t precision = ClampPrecision(Precision);
  if (setting < 0) {
    const auto& fs = platform::rtl::FormatSettings();
    // The system patterns have just two lengths: precision 1 and 2 take the short one, 3 and 4 the
    // long one.
    return FormatPattern(precision <= 2 ? fs.ShortTimeFormat : fs.LongTimeFormat, TimeParts(Ms),
                         true);
  }
  return FormatPattern(
      kTimePatterns[static_cast<size_t>(setting)][static_cast<size_t>(precision - 1)],
      TimeParts(Ms), false);
}

String TicksToTimeStr(int32_t Precision, int64_t Ticks) {
  if (Ticks < 0) return {};
  return FormatPattern(kTimePatterns[0][static_cast<size_t>(ClampPrecision(Precision) - 1)],
                       TimeParts(Ticks / kTicksPerMs), false);
}

String TimeMsToFixedStr(int32_t Ms, int32_t Precision) {
  return TicksToTimeStr(Precision, MsToTicks(Ms));
}

String TimeStampToStr(const TQvlTimeStamp& Value, int32_t Precision) {
  String text = PackedDateToStr(Value.Date);
  if (text.empty()) return text;
  // The underscore appears only when both settings are exactly 0. StrToTimeStamp accepts either
  // separator.
  text += (GDateFormat == 0 && GTimeFormat == 0) ? u'_' : u' ';
  return text + TimeMsToStr(Value.Time, Precision);
}

String TimeStampToFixedStr(const TQvlTimeStamp& Value, int32_t Precision) {
  String text = PackedDateToFixedStr(Value.Date);
  // Unlike TimeStampToStr, a stamp without a date still shows its time, with no separator before
  // it.
  if (!text.empty()) text += u'_';
  return text + TimeMsToFixedStr(Value.Time, Precision);
}

int32_t StrToPackedDate(StringView S, TQvlPackedDate& Value) {
  Value = 0;
  // Results are 0 for success and 1 for failure. Empty text succeeds and means no date.
  if (S.empty()) return 0;
  return ParseDate(S, Value) ? 0 : 1;
}

int32_t StrToTimeMs(StringView S, int32_t& Value) {
  Value = 0;
  int64_t whole = 0;
  int32_t fraction = 0;
  if (!ParseTime(S, whole, fraction)) return 1;
  Value = static_cast<int32_t>(whole + fraction);
  return 0;
}

int32_t StrToTimeTicks(StringView S, int64_t& Value) {
  Value = 0;
  int64_t whole = 0;
  int32_t fraction = 0;
  if (!ParseTime(S, whole, fraction)) return 1;
  Value = MsToTicks(whole) + static_cast<int64_t>(fraction) * kTicksPerMs;
  return 0;
}

int32_t StrToTimeStamp(StringView S, TQvlTimeStamp& Value) {
  Value = {};
  // The underscore is looked for first. With a blank, the first one splits, so in "3/1/2024 2:05
  // pm" the blank before "pm" stays with the time.
  size_t split = S.find(u'_');
  if (split == StringView::npos) split = S.find(u' ');
  if (split == 0) return 1;
  if (split == StringView::npos) {
    // With no separator, a colon marks the text as a time alone, which gets the date 0001-01-01;
    // otherwise it is a date at time 0.
    if (S.find(u':') != StringView::npos) {
      Value.Date = PackDate(1, 1, 1);
      return StrToTimeMs(S, Value.Time);
    }
    return StrToPackedDate(S, Value.Date);
  }
  if (StrToPackedDate(S.substr(0, split), Value.Date) != 0) return 1;
  // If only the time is bad, Value keeps the parsed date although the result is 1, so callers must
  // check the result before using Value.
  return StrToTimeMs(S.substr(split + 1), Value.Time);
}

}  // namespace engine
