// Civil-date arithmetic (proleptic Gregorian, any era) and local time on
// localtime_r, so that callers never repeat the conversions.
#include "platform/rtl/DateTime.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace platform::rtl {

namespace {
constexpr int64_t kUnixEpochDay = 25569;       // 1970-01-01
constexpr int64_t kCivilShift = 719468;        // 0000-03-01 to 1970-01-01
// 400 * 365 days plus 97 leap days; the calendar repeats exactly after this span.
constexpr int64_t kDaysPerEra = 146097;        // 400 years
constexpr double kSecondsPerDay = 86400.0;
// TDateTime range of the years 1 to 9999, beyond which no date exists.
constexpr double kMinDateTime = -693594.0;
// Both bounds are exclusive: 9999-12-31 is day 2958465, so its last moment still passes.
constexpr double kMaxDateTime = 2958466.0;
}  // namespace

// Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969 with
// era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0, plus 25569.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 gives era -1 and
  // yoe 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  // March is month 0 here; (153 * m + 2) / 5 gives the days before month m: 0, 31, 61, 92 and so
  // on.
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kDaysPerEra + doe - kCivilShift + kUnixEpochDay;
}

void CivilFromDays(int64_t days, int32_t& year, int32_t& month, int32_t& day) {
  const int64_t z = days - kUnixEpochDay + kCivilShift;
  const int64_t era = (z >= 0 ? z : z - (kDaysPerEra - 1)) / kDaysPerEra;
  const int64_t doe = z - era * kDaysPerEra;
  // Takes the leap days out before dividing by 365. On the era's last day, 146096, the final term
  // keeps the result at 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so the civil year is one higher.
  year = static_cast<int32_t>(yoe + era * 400 + (month <= 2));
}

TLocalTime LocalNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1'000'000;
  if (micros < 0) micros += 1'000'000;
  TLocalTime t;
  t.Year = local.tm_year + 1900;
  t.Month = local.tm_mon + 1;
  t.Day = local.tm_mday;
  t.Hour = local.tm_hour;
  t.Minute = local.tm_min;
  t.Second = local.tm_sec;
  t.MicroSecond = static_cast<int32_t>(micros);
  t.MilliSecond = t.MicroSecond / 1000;
  return t;
}

TDateTime Now() {
  const TLocalTime t = LocalNow();
  const double seconds = t.Hour * 3600.0 + t.Minute * 60.0 + t.Second + t.MilliSecond / 1000.0;
  return static_cast<double>(DaysFromCivil(t.Year, t.Month, t.Day)) + seconds / kSecondsPerDay;
}

TDateTime UnixTimeToDateTime(std::time_t seconds, long nanoseconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff is the zone offset in force at that moment, daylight saving included, not today's
  // offset.
  const double localSeconds = static_cast<double>(seconds) + static_cast<double>(local.tm_gmtoff) +
                              static_cast<double>(nanoseconds) / 1e9;
  return static_cast<double>(kUnixEpochDay) + localSeconds / kSecondsPerDay;
}

int32_t DateTimeToFileDate(TDateTime value) {
  // Written as a negated test so that NaN is refused too, before the cast to an integer.
  if (!(value > kMinDateTime && value < kMaxDateTime)) return 0;
  const double dayPart = std::floor(value);
  int32_t y = 0, m = 0, d = 0;
  CivilFromDays(static_cast<int64_t>(dayPart), y, m, d);
  if (y < 1980 || y > 2107) return 0;
  auto ms = static_cast<int64_t>((value - dayPart) * 86400000.0 + 0.5);
  // Rounding can reach 86400000 just before midnight; the clamp keeps 23:59:59 rather than an hour
  // of 24.
  ms = std::clamp<int64_t>(ms, 0, 86399999);
  const auto secs = static_cast<uint32_t>(ms / 1000);
  // 2024-05-17 13:45:30 packs to date word 0x58B1 and time word 0x6DAF.
  const uint32_t packed = (static_cast<uint32_t>(y - 1980) << 25) |
                          (static_cast<uint32_t>(m) << 21) | (static_cast<uint32_t>(d) << 16) |
                          ((secs / 3600) << 11) | (((secs / 60) % 60) << 5) | ((secs % 60) / 2);
  // From 2044 on the top bit is set and the result is negative, so only 0 means "no date".
  return static_cast<int32_t>(packed);
}

}  // namespace platform::rtl
