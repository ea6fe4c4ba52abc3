// The engine's scalar value routines (mathematics, strings, date and time)
// behind the data functions, the standard SQL functions and the language's
// system library. Each takes the argument values with their types, the
// result type and the result value, and writes the result in that type.
#pragma once

#include <cstdint>
#include <span>

#include "engine/storage/base/QvlDateTime.h"
#include "engine/storage/types/QvlData.h"

namespace engine {

// The longest text NTIMES and FILLSTR may build (characters).
inline constexpr int64_t kQvlMaxBuiltTextLength = 16'777'215;

// The arguments of a routine: values and their types, in call order. A
// missing argument (beyond the spans or without type) reads as NULL.
struct TQvlRoutineArgs {
  std::span<const TQvlDataValue* const> Values;
  std::span<const TQvlDataType* const> Types;

  int32_t Count() const { return static_cast<int32_t>(std::min(Values.size(), Types.size())); }
  bool Present(int32_t Index) const;
  // Absent, or NULL in its type.
  bool IsNull(int32_t Index) const;
  // The argument's type; none when absent.
  const TQvlDataType* Type(int32_t Index) const;
  // The value read as such (converted where its type holds another kind).
  double Float(int32_t Index) const;
  int64_t Int(int32_t Index) const;
  String Wide(int32_t Index) const;
  AnsiString Ansi(int32_t Index) const;
  // An ANSI string type (String or Memo).
  bool IsAnsi(int32_t Index) const;
  // The date, the date part of a time stamp.
  TQvlPackedDate Date(int32_t Index) const;
  // The time of day in ticks; of a time stamp its milliseconds times 10000.
  int64_t Ticks(int32_t Index) const;
};

namespace data_routines {

// Every routine has this form.
using TQvlDataRoutine = void (*)(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                                 TQvlDataValue& Result);

// Mathematics.
void CalcAbs(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType, TQvlDataValue& Result);
void CalcSin(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType, TQvlDataValue& Result);
void CalcCos(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType, TQvlDataValue& Result);
void CalcArcTan(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                TQvlDataValue& Result);
void CalcExp(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType, TQvlDataValue& Result);
void CalcFrac(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType, TQvlDataValue& Result);
void CalcLog(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType, TQvlDataValue& Result);
void CalcSqrt(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType, TQvlDataValue& Result);
void CalcCeiling(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                 TQvlDataValue& Result);
void CalcFloor(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
               TQvlDataValue& Result);
void CalcInt(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType, TQvlDataValue& Result);
void CalcRound(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
               TQvlDataValue& Result);
void CalcRandom(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                TQvlDataValue& Result);
void CalcRealVal(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                 TQvlDataValue& Result);
void CalcDigitStr(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                  TQvlDataValue& Result);
void CalcStr(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType, TQvlDataValue& Result);
// The longest text CalcDigitStr gives for a number of at most Digits digits.
int64_t MostDigitStrLength(int32_t Digits);

// Strings.
void CalcAscii(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
               TQvlDataValue& Result);
void CalcChr(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType, TQvlDataValue& Result);
void CalcLength(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                TQvlDataValue& Result);
void CalcUpper(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
               TQvlDataValue& Result);
void CalcLower(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
               TQvlDataValue& Result);
void CalcPos(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType, TQvlDataValue& Result);
void CalcScan(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
              TQvlDataValue& Result);
void CalcLeftStr(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                 TQvlDataValue& Result);
void CalcRightStr(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                  TQvlDataValue& Result);
void CalcSubString(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                   TQvlDataValue& Result);
void CalcTrimBoth(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                  TQvlDataValue& Result);
void CalcTrimLeading(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                     TQvlDataValue& Result);
void CalcTrimTrailing(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                      TQvlDataValue& Result);
void CalcExchange(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                  TQvlDataValue& Result);
void CalcFillStr(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                 TQvlDataValue& Result);
void CalcNTimes(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                TQvlDataValue& Result);
void CalcHexStr(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                TQvlDataValue& Result);

// Date and time.
void CalcCurrentDate(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                     TQvlDataValue& Result);
void CalcCurrentTime(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                     TQvlDataValue& Result);
void CalcCurrentTimestamp(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                          TQvlDataValue& Result);
void CalcExtractYear(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                     TQvlDataValue& Result);
void CalcExtractMonth(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                      TQvlDataValue& Result);
void CalcExtractDay(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                    TQvlDataValue& Result);
void CalcExtractWeek(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                     TQvlDataValue& Result);
void CalcExtractWeekDay(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                        TQvlDataValue& Result);
void CalcExtractWeekDayName(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                            TQvlDataValue& Result);
void CalcExtractHour(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                     TQvlDataValue& Result);
void CalcExtractMinute(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                       TQvlDataValue& Result);
void CalcExtractSecond(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                       TQvlDataValue& Result);
void CalcExtractMillisecond(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                            TQvlDataValue& Result);
void CalcCombineDateTime(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                         TQvlDataValue& Result);
void CalcMakeDate(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                  TQvlDataValue& Result);
void CalcMakeTime(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                  TQvlDataValue& Result);
void CalcMakeDateTime(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                      TQvlDataValue& Result);
void CalcDateStr(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                 TQvlDataValue& Result);
void CalcTimeStr(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                 TQvlDataValue& Result);
void CalcDateTimeStr(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                     TQvlDataValue& Result);
void CalcNewGuid(const TQvlRoutineArgs& Args, const TQvlDataType* ResultType,
                 TQvlDataValue& Result);

// The literal prefix of a LIKE pattern, read as the matcher reads it: "%"
// and "_" are wildcards (also when they are the escape character), an
// escape takes the next character literally (the escape character itself
// too); the prefix ends at the first wildcard or at an escape with nothing
// behind it.
String LikeLowerBound(StringView Pattern, char16_t Escape);

}  // namespace data_routines
}  // namespace engine
