// The scalar value routines: argument reading, result writing and the NULL
// rule of each routine. Texts, calendar, day names and clock are the storage
// core's.
#include "engine/sql/pl/QvlDataFuncRoutines.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/QvlTextUtils.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlStringType.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Random.h"

namespace engine {

// ---------------------------------------------------------------------------
// Arguments

namespace {

// FloatResultType and Int64ResultType supply the targets Float and Int convert into when an
// argument's own type is neither numeric nor otherwise readable directly. The callers here do not
// release them.
const TQvlDataType* FloatResultType() { return TQvlDataType::GetDataType(kQvlTypeFloat, true, 6); }
const TQvlDataType* Int64ResultType() { return TQvlDataType::GetDataType(kQvlTypeInt64, true, 6); }

bool IsAnsiCode(int16_t Code) { return Code == kQvlTypeString || Code == kQvlTypeMemo; }

// Converts Value of From into a scratch value of To and reads it with Read.
template <class TRead>
auto ReadConverted(const TQvlDataValue& Value, const TQvlDataType* From, const TQvlDataType* To,
                   TRead&& Read) {
  // The scratch value has to be released with DoneValue, but only after Read has taken its result.
  // The result is held by value, so Read must not return a view or pointer into the scratch value,
  // which would dangle once it is released.
  TQvlDataValue converted;
  TQvlDataType::Convert(Value, converted, From, To, true);
  auto result = Read(converted);
  To->DoneValue(converted);
  return result;
}

}  // namespace

// The other readers lean on this test: Type returns nullptr when it fails, and they dereference
// Values[Index] without a further check once Type gave a type. Count takes the shorter of the two
// spans, so a value without a matching type counts as absent.
bool TQvlRoutineArgs::Present(int32_t Index) const {
  return Index >= 0 && Index < Count() && Values[static_cast<size_t>(Index)] &&
         Types[static_cast<size_t>(Index)];
}

const TQvlDataType* TQvlRoutineArgs::Type(int32_t Index) const {
  return Present(Index) ? Types[static_cast<size_t>(Index)] : nullptr;
}

// Three cases read as NULL: the argument is absent, its value is empty, or its type reports the
// value as NULL. IsEmpty is asked before the type looks at the value.
bool TQvlRoutineArgs::IsNull(int32_t Index) const {
  if (!Present(Index)) return true;
  const TQvlDataValue& v = *Values[static_cast<size_t>(Index)];
  return TQvlDataType::IsEmpty(v) || Types[static_cast<size_t>(Index)]->IsNull(v);
}

// An absent argument gives 0, which cannot be told from a real zero, so routines ask IsNull first.
// The same holds for the other readers, which give 0 or an empty text.
double TQvlRoutineArgs::Float(int32_t Index) const {
  const TQvlDataType* t = Type(Index);
  if (!t) return 0;
  const TQvlDataValue& v = *Values[static_cast<size_t>(Index)];
  const int16_t code = t->ColumnType();
  // Integer types are read straight as a double too; the remaining types take the way through a
  // scratch value.
  if (code == kQvlTypeFloat || IsIntegerTypeCode(code)) return t->GetDouble(v);
  const TQvlDataType* to = FloatResultType();
  return ReadConverted(v, t, to, [to](const TQvlDataValue& c) { return to->GetDouble(c); });
}

// Reads an integer or enum value directly, cuts the fraction off a float, and lets the type system
// convert whatever else comes in.
int64_t TQvlRoutineArgs::Int(int32_t Index) const {
  const TQvlDataType* t = Type(Index);
  if (!t) return 0;
  const TQvlDataValue& v = *Values[static_cast<size_t>(Index)];
  const int16_t code = t->ColumnType();
  if (IsIntegerTypeCode(code) || code == kQvlTypeEnum) return t->GetInteger(v);
  if (code == kQvlTypeFloat) {
    // The cut goes toward zero, so 2.9 gives 2 and -2.9 gives -2.
    const double x = std::trunc(t->GetDouble(v));
    // The upper bound is exclusive because the largest int64_t has no exact double; the nearest
    // one is 2 to the power 63, which no longer fits. The comparison is negated so that NaN fails
    // it as well. A cast outside this range would be undefined.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0))
      RaiseEngineError(kMsgValueOutOfRange, FloatToStrDot(x));
    return static_cast<int64_t>(x);
  }
  const TQvlDataType* to = Int64ResultType();
  return ReadConverted(v, t, to, [to](const TQvlDataValue& c) { return to->GetInteger(c); });
}

// String and enum types hand out their text as it is; a number, date or other kind is turned into
// text by its own type.
String TQvlRoutineArgs::Wide(int32_t Index) const {
  const TQvlDataType* t = Type(Index);
  if (!t) return String();
  const TQvlDataValue& v = *Values[static_cast<size_t>(Index)];
  if (IsStringTypeCode(t->ColumnType()) || t->ColumnType() == kQvlTypeEnum)
    return t->GetWideString(v);
  return t->ConvertToString(v);
}

// String types give ANSI text themselves. Other types have no such form to read here, so their
// text is taken from Wide first.
AnsiString TQvlRoutineArgs::Ansi(int32_t Index) const {
  const TQvlDataType* t = Type(Index);
  if (!t) return AnsiString();
  if (IsStringTypeCode(t->ColumnType()))
    return t->GetAnsiString(*Values[static_cast<size_t>(Index)]);
  const String wide = Wide(Index);
  return AnsiString(wide.begin(), wide.end());
}

bool TQvlRoutineArgs::IsAnsi(int32_t Index) const {
  const TQvlDataType* t = Type(Index);
  return t && IsAnsiCode(t->ColumnType());
}

// A time stamp or a date is read without conversion. Anything else, such as a text, is converted
// to the date type first, so the date routines need not look at the argument type.
TQvlPackedDate TQvlRoutineArgs::Date(int32_t Index) const {
  const TQvlDataType* t = Type(Index);
  if (!t) return 0;
  const TQvlDataValue& v = *Values[static_cast<size_t>(Index)];
  if (t->ColumnType() == kQvlTypeDateTime) return t->GetTimeStamp(v).Date;
  if (t->ColumnType() == kQvlTypeDate) return t->GetDate(v);
  const TQvlDataType* to = TQvlDataType::GetDataType(kQvlTypeDate, true, 6);
  return ReadConverted(v, t, to, [to](const TQvlDataValue& c) { return to->GetDate(c); });
}

// Time stamps carry milliseconds while the time type carries ticks, so the first are scaled up.
// This gives the callers one unit, whichever of the two types the argument has.
int64_t TQvlRoutineArgs::Ticks(int32_t Index) const {
  const TQvlDataType* t = Type(Index);
  if (!t) return 0;
  const TQvlDataValue& v = *Values[static_cast<size_t>(Index)];
  if (t->ColumnType() == kQvlTypeDateTime) return MsToTicks(t->GetTimeStamp(v).Time);
  if (t->ColumnType() == kQvlTypeTime) return t->GetTime(v);
  const TQvlDataType* to = TQvlDataType::GetDataType(kQvlTypeTime, true, 6);
  return ReadConverted(v, t, to, [to](const TQvlDataValue& c) { return to->GetTime(c); });
}

namespace data_routines {

namespace {

using Args_ = TQvlRoutineArgs;

// --- Results ----------------------------------------------------------------

void PutNull(const TQvlDataType* ResultType, TQvlDataValue& Result) {
  ResultType->SetNullOrDefault(Result);
}

void PutFloat(const TQvlDataType* ResultType, TQvlDataValue& Result, double Value) {
  if (IsIntegerTypeCode(ResultType->ColumnType()))
    ResultType->SetInteger(Result, static_cast<int64_t>(Value));
  else
    ResultType->SetDouble(Result, Value);
}

// Only the float type needs the detour through double; above 2 to the power 53 such a result may
// no longer be exact.
void PutInt(const TQvlDataType* ResultType, TQvlDataValue& Result, int64_t Value) {
  if (ResultType->ColumnType() == kQvlTypeFloat)
    ResultType->SetDouble(Result, static_cast<double>(Value));
  else
    ResultType->SetInteger(Result, Value);
}

// Makes the same test as IsAnsiCode, but on the result type; it decides in which unit PutText
// measures the text.
bool IsAnsiText(const TQvlDataType* Type) {
  return Type->ColumnType() == kQvlTypeString || Type->ColumnType() == kQvlTypeMemo;
}

// A text result is stored in the result type's own kind; one longer than a
// bounded result type holds is refused (engine error 81), never cut.
void PutText(const TQvlDataType* ResultType, TQvlDataValue& Result, StringView Text) {
  if (IsAnsiText(ResultType)) {
    // The conversion comes before the length check because an ANSI type is measured in bytes, and
    // their number need not equal the number of UTF-16 units.
    const AnsiString bytes = platform::rtl::StringToAnsi(Text, 0);
    CheckTextLength(ResultType, static_cast<int64_t>(bytes.size()));
    ResultType->SetAnsiString(Result, bytes);
    return;
  }
  CheckTextLength(ResultType, static_cast<int64_t>(Text.size()));
  ResultType->SetWideString(Result, Text);
}

// The overload for ANSI text. A wide result type is served by the UTF-16 overload, which then
// checks the length in UTF-16 units; any other type gets the bytes unchanged.
void PutText(const TQvlDataType* ResultType, TQvlDataValue& Result, std::string_view Text) {
  if (ResultType->ColumnType() == kQvlTypeWideString || ResultType->ColumnType() == kQvlTypeWideMemo) {
    PutText(ResultType, Result, StringView(platform::rtl::AnsiToString(Text, 0)));
    return;
  }
  CheckTextLength(ResultType, static_cast<int64_t>(Text.size()));
  ResultType->SetAnsiString(Result, Text);
}

// Runs F on the argument's text as ANSI text when its type is an ANSI
// string, else as UTF-16 text; F writes the result.
template <class F>
void WithText(const Args_& A, int32_t Index, F&& Fn) {
  // Fn is compiled for both text kinds, so callers pass a generic lambda. The kind of text it
  // receives also picks the PutText overload, which keeps ANSI text in ANSI when the result type
  // is ANSI too.
  if (A.IsAnsi(Index))
    Fn(A.Ansi(Index));
  else
    Fn(A.Wide(Index));
}

// One argument of float in, float out; NULL in, NULL out.
template <class F>
void FloatFunction(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result, F&& Fn) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  PutFloat(ResultType, Result, Fn(A.Float(0)));
}

// --- Text helpers (ANSI and UTF-16 alike) -----------------------------------

template <class S>
S LeftOf(const S& Text, int64_t N) {
  if (N <= 0) return S();
  // The count is limited in 64 bits before it is narrowed, so a count longer than the text gives
  // the whole text.
  const int64_t n = std::min<int64_t>(N, static_cast<int64_t>(Text.size()));
  return Text.substr(0, static_cast<size_t>(n));
}

// Counts from the end: for "ABCDE" and 2 the copy starts at offset 3 and gives "DE". A count of
// zero or less gives an empty text, a too large one the whole text.
template <class S>
S RightOf(const S& Text, int64_t N) {
  if (N <= 0) return S();
  const size_t n = static_cast<size_t>(std::min<int64_t>(N, static_cast<int64_t>(Text.size())));
  return Text.substr(Text.size() - n);
}

// Start counts from 1. For "ABCDEF" with start 3 and length 2, four characters remain, two are
// taken from offset 2, and the result is "CD". A start outside the text gives an empty text, not
// an error.
template <class S>
S SubStringOf(const S& Text, int64_t Start, int64_t Length, bool HasLength) {
  const auto size = static_cast<int64_t>(Text.size());
  if (Start < 1 || Start > size) return S();
  const int64_t rest = size - Start + 1;
  // Without a length, or with a negative one, everything from Start on is taken; a length of 0
  // gives an empty text. Limiting to the rest also avoids adding Start and Length, which could
  // overflow for large values.
  const int64_t n = !HasLength || Length < 0 ? rest : std::min(Length, rest);
  return Text.substr(static_cast<size_t>(Start - 1), static_cast<size_t>(n));
}

// Works on the half-open range from first to last. Both loops stop when the two meet, so a text
// made only of Char ends up empty and no index leaves the text.
template <class S>
S TrimOf(const S& Text, typename S::value_type Char, bool Leading, bool Trailing) {
  size_t first = 0;
  size_t last = Text.size();
  if (Leading)
    while (first < last && Text[first] == Char) ++first;
  if (Trailing)
    while (last > first && Text[last - 1] == Char) --last;
  return Text.substr(first, last - first);
}

// Positions count from 1 and 0 means not found. The empty search text needs its own answer, since
// find would report a match at offset 0 and so give 1.
template <class S>
int64_t PosOf(const S& Sub, const S& Text) {
  if (Sub.empty()) return 0;
  const size_t p = Text.find(Sub);
  return p == S::npos ? 0 : static_cast<int64_t>(p) + 1;
}

// Trimming shares one routine: the side flags say which ends.
void Trim(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result, bool Leading,
          bool Trailing) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  // Only the first character of the second argument is used. A missing, NULL or empty one means a
  // space.
  const String trim = A.IsNull(1) ? String() : A.Wide(1);
  const char16_t c = trim.empty() ? u' ' : trim[0];
  if (A.IsAnsi(0)) {
    // For ANSI text the trim character is read again as ANSI, so that it is compared in the same
    // encoding as the bytes of the text.
    const AnsiString ansiTrim = A.IsNull(1) ? AnsiString() : A.Ansi(1);
    const char a = ansiTrim.empty() ? ' ' : ansiTrim[0];
    // The view refers to a temporary text that lives until the end of this statement, so PutText
    // must finish with it before it returns.
    PutText(ResultType, Result, std::string_view(TrimOf(A.Ansi(0), a, Leading, Trailing)));
  } else {
    PutText(ResultType, Result, StringView(TrimOf(A.Wide(0), c, Leading, Trailing)));
  }
}

// The 43 of a text that would grow beyond the limit, raised before any
// allocation.
void CheckBuiltLength(int64_t Length) {
  // A length equal to the limit still passes.
  if (Length > kQvlMaxBuiltTextLength) RaiseEngineError(kMsgValueOutOfRange, platform::rtl::IntToStr(Length));
}

// --- Date and time helpers ---------------------------------------------------

template <class F>
void DatePart(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result, F&& Fn) {
  // The NULL test comes first because Date would give 0 for an absent argument, and Fn would then
  // take that for a date.
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  PutInt(ResultType, Result, Fn(A.Date(0)));
}

// The counterpart of DatePart for the time of day: Fn receives ticks, whether the argument is a
// time, a time stamp or something converted to a time.
template <class F>
void TimePart(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result, F&& Fn) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  PutInt(ResultType, Result, Fn(A.Ticks(0)));
}

// Gives 1 to 7 for day numbers from 0 on: day 0 gives 5, day 2 gives 7, and day 3 starts again
// with 1.
int32_t WeekDayNo(TQvlPackedDate Date) { return (PackedDateToDays(Date) + 4) % 7 + 1; }

// 0 gives 3, below 2 gives 2, above 4 gives 4.
int32_t TimePrecision(int64_t Digits) {
  // Zero is tested first, or it would fall under the next rule and give 2. Negative counts do give
  // 2.
  if (Digits == 0) return 3;
  if (Digits < 2) return 2;
  if (Digits > 4) return 4;
  return static_cast<int32_t>(Digits);
}

// Returns a valid packed date or raises an error, so callers can store the result without testing
// it.
TQvlPackedDate CheckedDate(int64_t Year, int64_t Month, int64_t Day) {
  // Tested before narrowing, because a value beyond 32 bits could wrap into a plausible one: year
  // 4294969320 would turn into 2024.
  const auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  const TQvlPackedDate date =
      fits(Year) && fits(Month) && fits(Day)
          ? EncodePackedDateChecked(static_cast<int32_t>(Year), static_cast<int32_t>(Month),
                                    static_cast<int32_t>(Day))
          : -1;
  // Zero is refused along with the negative values, unlike in CheckedTime. The message shows the
  // numbers as they were passed in, before any narrowing.
  if (date <= 0)
    RaiseEngineError(kMsgInvalidDate, platform::rtl::IntToStr(Year) + u"-" + platform::rtl::IntToStr(Month) +
                              u"-" + platform::rtl::IntToStr(Day));
  return date;
}

// The time counterpart of CheckedDate, with the same range test before narrowing. The result is in
// milliseconds, so callers that store a time must still scale it to ticks.
int32_t CheckedTime(int64_t Hour, int64_t Minute, int64_t Second, int64_t Ms) {
  const auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  const int32_t ms = fits(Hour) && fits(Minute) && fits(Second) && fits(Ms)
                         ? EncodeTimeMs(static_cast<int32_t>(Hour), static_cast<int32_t>(Minute),
                                        static_cast<int32_t>(Second), static_cast<int32_t>(Ms))
                         : -1;
  // Zero is valid here, since it is midnight; only a negative value means failure.
  if (ms < 0)
    RaiseEngineError(kMsgInvalidTime, platform::rtl::IntToStr(Hour) + u":" + platform::rtl::IntToStr(Minute) +
                              u":" + platform::rtl::IntToStr(Second) + u"." +
                              platform::rtl::IntToStr(Ms));
  return ms;
}

// The bounds as text, for the range error that CalcInt raises.
const String kInt64Min = u"-9223372036854775808";
const String kInt64Max = u"9223372036854775807";

}  // namespace

// ---------------------------------------------------------------------------
// Mathematics

void CalcAbs(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  FloatFunction(A, ResultType, Result, [](double x) { return std::fabs(x); });
}
// Angles are in radians here and in CalcCos, and CalcArcTan returns radians.
void CalcSin(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  FloatFunction(A, ResultType, Result, [](double x) { return std::sin(x); });
}
void CalcCos(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  FloatFunction(A, ResultType, Result, [](double x) { return std::cos(x); });
}
void CalcArcTan(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  FloatFunction(A, ResultType, Result, [](double x) { return std::atan(x); });
}
void CalcExp(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  FloatFunction(A, ResultType, Result, [](double x) { return std::exp(x); });
}
void CalcFrac(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  // The fraction keeps the sign of the number: -2.75 gives -0.75.
  FloatFunction(A, ResultType, Result, [](double x) { return x - std::trunc(x); });
}

void CalcLog(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  const double x = A.Float(0);
  // Zero and negative numbers have no logarithm and give NULL instead of an error. Written as a
  // negation, the test also catches NaN. The logarithm is the natural one.
  if (!(x > 0)) return PutNull(ResultType, Result);
  PutFloat(ResultType, Result, std::log(x));
}

void CalcSqrt(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  const double x = A.Float(0);
  // As in CalcLog, but zero is allowed here.
  if (!(x >= 0)) return PutNull(ResultType, Result);
  PutFloat(ResultType, Result, std::sqrt(x));
}

namespace {
// Shared by ceiling and floor. A number outside the 32-bit range gives NULL, where CalcInt raises
// an error.
template <class F>
void Whole32(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result, F&& Fn) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  const double x = A.Float(0);
  // The bounds are whole numbers themselves, so rounding a number that passes cannot carry it out
  // of the range. 2147483647.5 already fails, although its floor would fit. NaN fails too.
  if (!(x >= -2147483648.0 && x <= 2147483647.0)) return PutNull(ResultType, Result);
  PutFloat(ResultType, Result, Fn(x));
}
}  // namespace

// Rounds up, so -1.5 gives -1.
void CalcCeiling(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  Whole32(A, ResultType, Result, [](double x) { return std::ceil(x); });
}
// Rounds down, so -1.5 gives -2.
void CalcFloor(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  Whole32(A, ResultType, Result, [](double x) { return std::floor(x); });
}

void CalcInt(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  // Cuts toward zero, unlike CalcFloor: -1.5 gives -1.
  const double x = std::trunc(A.Float(0));
  if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
    // The error names the number before its fraction was cut, the SQL name of the argument's type,
    // and both bounds.
    throw EQvlEngine(kMsgValueOutOfTypeRange, {FloatToStrDot(A.Float(0)), A.Type(0)->SqlName(), kInt64Min, kInt64Max});
  }
  PutInt(ResultType, Result, static_cast<int64_t>(x));
}

void CalcRound(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  // A missing or NULL place count means rounding to a whole number.
  const int64_t n = A.IsNull(1) ? 0 : A.Int(1);
  // The place count is checked before the power is computed. This raises an argument exception and
  // not an engine error, so a handler for engine errors alone would not see it.
  if (n < -20 || n > 20)
    throw platform::rtl::EArgumentException(u"Invalid argument to function Round: " +
                                            platform::rtl::IntToStr(n));
  // Scaled and rounded in extended precision; the default rounding mode
  // rounds halves to even. A negative place count divides by the exact
  // power of ten (multiplying by 0.01 would miss the half of 1250).
  const long double power = std::pow(10.0L, static_cast<long double>(n < 0 ? -n : n));
  const long double x = static_cast<long double>(A.Float(0));
  // With -2 places, 1250 is divided by 100 to 12.5, rounded to the even 12 and scaled back to
  // 1200, while 1350 becomes 13.5, then 14, then 1400. With no places the power is 1, so 2.5 gives
  // 2 and 3.5 gives 4.
  const long double rounded =
      n < 0 ? std::nearbyint(x / power) * power : std::nearbyint(x * power) / power;
  PutFloat(ResultType, Result, static_cast<double>(rounded));
}

void CalcRandom(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  const int64_t n = A.Int(0);
  // A limit below 1 leaves no number to draw from, so it is an error and not NULL.
  if (n < 1) RaiseEngineError(kMsgValueOutOfRange, platform::rtl::IntToStr(n));
  int64_t value = 0;
  // Random takes a 32-bit limit. For a larger one a random fraction is scaled instead, and the cap
  // at n - 1 holds the result below n even when the product rounds up to n.
  if (n <= INT32_MAX)
    value = platform::rtl::Random(static_cast<int32_t>(n));
  else
    value = std::min(n - 1, static_cast<int64_t>(platform::rtl::RandomFloat() *
                                                 static_cast<double>(n)));
  PutInt(ResultType, Result, value);
}

void CalcRealVal(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  PutFloat(ResultType, Result, AnsiStrToFloatDot(A.Ansi(0)));
}

namespace {
// Indexed by the value of the digit, so the order must stay. MostDigitStrLength takes the longest
// word from here and follows a change by itself.
constexpr const char* kDigitWords[] = {"zero", "one", "two",   "three", "four",
                                       "five", "six", "seven", "eight", "nine"};
}  // namespace

// Three digits of the longest words, five letters each, give 3 * 6 - 1 = 17, as in
// "three*seven*eight". The product is formed in 64 bits, and a count of zero or less gives 0
// instead of a negative length.
int64_t MostDigitStrLength(int32_t Digits) {
  size_t longest = 0;
  for (const char* word : kDigitWords) longest = std::max(longest, std::strlen(word));
  // The words joined by "*".
  return std::max<int64_t>(0, int64_t{Digits} * static_cast<int64_t>(longest + 1) - 1);
}

void CalcDigitStr(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  // Sign and fraction are dropped, so -105.7 reads as "one*zero*five".
  const double x = std::fabs(std::trunc(A.Float(0)));
  // Large enough for any finite double, whose whole part has at most 309 digits.
  char digits[400];
  // Infinity and NaN have no digits to spell and are shown as "zero".
  std::snprintf(digits, sizeof digits, "%.0f", std::isfinite(x) ? x : 0.0);
  AnsiString text;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') continue;
    if (!text.empty()) text += '*';
    text += kDigitWords[*p - '0'];
  }
  PutText(ResultType, Result, std::string_view(text));
}

void CalcStr(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  // All three must be present, even for an enum, which then uses only the first.
  if (A.IsNull(0) || A.IsNull(1) || A.IsNull(2)) return PutNull(ResultType, Result);
  // An enum is written as its own text; width, decimals and the optional characters have no effect
  // on it.
  if (A.Type(0)->ColumnType() == kQvlTypeEnum)
    return PutText(ResultType, Result, StringView(A.Wide(0)));
  // Reads an optional one-character argument: only the first character counts, and a missing, NULL
  // or empty argument gives the default.
  const auto first = [&A](int32_t i, char Default) {
    const AnsiString s = A.IsNull(i) ? AnsiString() : A.Ansi(i);
    return s.empty() ? Default : s[0];
  };
  // Width and decimals outside their ranges are pulled to the nearest bound and not refused: a
  // width of 200 becomes 80, and 20 decimals become 11. This also makes the later casts to 32 bits
  // exact.
  const int64_t width = std::clamp<int64_t>(A.Int(1), 0, 80);
  const int64_t decimals = std::clamp<int64_t>(A.Int(2), 0, 11);
  AnsiString text;
  // The arguments are not passed in call order: argument 5, a point unless given, goes before
  // arguments 3 and 4. FormatNumberAnsi leaves its output in text.
  FormatNumberAnsi(static_cast<int32_t>(width), static_cast<int32_t>(decimals), first(5, '.'),
                   text, first(3, '\0'), first(4, '\0'), A.Float(0));
  PutText(ResultType, Result, std::string_view(text));
}

// ---------------------------------------------------------------------------
// Strings

void CalcAscii(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  const String text = A.Wide(0);
  // An empty text has no first character, so it gives NULL and not 0.
  if (text.empty()) return PutNull(ResultType, Result);
  // The result is the first UTF-16 unit, also for ANSI text, as that was read through Wide. It can
  // therefore be anything up to 65535.
  PutInt(ResultType, Result, text[0]);
}

void CalcChr(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  const int64_t n = A.Int(0);
  // The range is that of one UTF-16 unit; 65 gives "A". Without the test the cast would wrap, and
  // 65601 would give "A" as well.
  if (n < 0 || n > 65535) RaiseEngineError(kMsgValueOutOfRange, platform::rtl::IntToStr(n));
  const char16_t c = static_cast<char16_t>(n);
  PutText(ResultType, Result, StringView(&c, 1));
}

void CalcLength(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  // String types know the length of their value, so the text need not be read. For other types the
  // length is that of the text they convert to.
  if (const auto* s = dynamic_cast<const TQvlStringType*>(A.Type(0)))
    return PutInt(ResultType, Result, s->GetLength(*A.Values[0]));
  PutInt(ResultType, Result, static_cast<int64_t>(A.Wide(0).size()));
}

namespace {
// The original value and its type are passed on, and the result type does the mapping and stores
// the outcome. No text is read here, and PutText with its length check is not involved.
void CaseMap(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result,
             TQvlDataUnaryOperator Op) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  ResultType->CalculateWith(Op, Result, *A.Values[0], A.Type(0));
}
}  // namespace

void CalcUpper(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  CaseMap(A, ResultType, Result, duoStringUpper);
}
void CalcLower(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  CaseMap(A, ResultType, Result, duoStringLower);
}

// The first argument is the text looked for, the second the one searched: "CD" in "ABCDE" gives 3.
// The first one decides the kind in which both are read, since PosOf needs two texts of the same
// kind.
void CalcPos(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0) || A.IsNull(1)) return PutNull(ResultType, Result);
  const int64_t p = A.IsAnsi(0) ? PosOf(A.Ansi(0), A.Ansi(1)) : PosOf(A.Wide(0), A.Wide(1));
  PutInt(ResultType, Result, p);
}

// Only a NULL first argument gives NULL; a missing or NULL second one is passed on as an empty
// text.
void CalcScan(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  const String text = A.IsNull(1) ? String() : A.Wide(1);
  PutInt(ResultType, Result, CountSubStr(A.Wide(0), text));
}

void CalcLeftStr(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  // A missing or NULL count is taken as 0 and gives an empty text, whereas CalcRightStr gives NULL
  // in that case.
  const int64_t n = A.IsNull(1) ? 0 : A.Int(1);
  WithText(A, 0, [&](const auto& Text) { PutText(ResultType, Result, LeftOf(Text, n)); });
}

void CalcRightStr(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0) || A.IsNull(1)) return PutNull(ResultType, Result);
  const int64_t n = A.Int(1);
  WithText(A, 0, [&](const auto& Text) { PutText(ResultType, Result, RightOf(Text, n)); });
}

void CalcSubString(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0) || A.IsNull(1)) return PutNull(ResultType, Result);
  const int64_t start = A.Int(1);
  const bool hasLength = !A.IsNull(2);
  // The -1 is only a filler; SubStringOf goes by hasLength. A negative length given by the caller
  // has the same effect as none.
  const int64_t length = hasLength ? A.Int(2) : -1;
  WithText(A, 0, [&](const auto& Text) {
    PutText(ResultType, Result, SubStringOf(Text, start, length, hasLength));
  });
}

void CalcTrimBoth(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  Trim(A, ResultType, Result, true, true);
}
void CalcTrimLeading(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  Trim(A, ResultType, Result, true, false);
}
void CalcTrimTrailing(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  Trim(A, ResultType, Result, false, true);
}

void CalcExchange(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  String text = A.Wide(0);
  // Both the text to find and its replacement are needed; if either is missing or NULL, the text
  // is returned unchanged.
  if (!A.IsNull(1) && !A.IsNull(2)) ReplaceAllStr(text, A.Wide(1), A.Wide(2));
  PutText(ResultType, Result, StringView(text));
}

// Lengthens a text to n characters and never shortens it: a target at or below the present length,
// or a missing one, returns the text as it is.
void CalcFillStr(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  const String text = A.Wide(0);
  const String pattern = A.IsNull(1) ? String() : A.Wide(1);
  const int64_t n = A.IsNull(2) ? 0 : A.Int(2);
  // An empty pattern cannot lengthen the text: it stays as it is.
  if (pattern.empty() || n <= static_cast<int64_t>(text.size()))
    return PutText(ResultType, Result, StringView(text));
  // Must come before the cast in the next step: a length within the limit also fits into 32 bits.
  CheckBuiltLength(n);
  PutText(ResultType, Result, StringView(FillWithPattern(text, pattern, static_cast<int32_t>(n))));
}

void CalcNTimes(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0) || A.IsNull(1)) return PutNull(ResultType, Result);
  const String text = A.Wide(0);
  const int64_t n = A.Int(1);
  // Handled before the limits, so an empty text gives an empty result for however large a count.
  // An empty result is stored here, not NULL.
  if (n <= 0 || text.empty()) return PutText(ResultType, Result, StringView());
  // The count is checked alone first, so that the product in the next check cannot overflow.
  if (n > kQvlMaxBuiltTextLength) CheckBuiltLength(n);
  CheckBuiltLength(n * static_cast<int64_t>(text.size()));
  String out;
  // The full length is known, so the text is allocated once and not again and again while it
  // grows.
  out.reserve(static_cast<size_t>(n) * text.size());
  for (int64_t i = 0; i < n; ++i) out += text;
  PutText(ResultType, Result, StringView(out));
}

void CalcHexStr(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  // Sixteen digits are enough for 64 bits, so more are never asked for. A negative number is shown
  // by its two's complement pattern: -1 has all bits set and takes sixteen digits.
  const int64_t digits = std::clamp<int64_t>(A.IsNull(1) ? 0 : A.Int(1), 0, 16);
  PutText(ResultType, Result,
          StringView(platform::rtl::IntToHex(static_cast<uint64_t>(A.Int(0)),
                                             static_cast<int>(digits))));
}

// ---------------------------------------------------------------------------
// Date and time

void CalcCurrentDate(const Args_&, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  ResultType->SetDate(Result, TodayPackedDate());
}

void CalcCurrentTime(const Args_&, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  ResultType->SetTime(Result, NowTimeTicks());
}

// The time is cut to milliseconds, the unit of a time stamp. A day ends at 86,399,999 of them,
// which fits into 32 bits.
void CalcCurrentTimestamp(const Args_&, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  ResultType->SetTimeStamp(
      Result, MakeTimeStamp(TodayPackedDate(), static_cast<int32_t>(TicksToMs(NowTimeTicks()))));
}

void CalcExtractYear(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  DatePart(A, ResultType, Result, YearOfPackedDate);
}
void CalcExtractMonth(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  DatePart(A, ResultType, Result, MonthOfPackedDate);
}
void CalcExtractDay(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  DatePart(A, ResultType, Result, DayOfPackedDate);
}
void CalcExtractWeek(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  DatePart(A, ResultType, Result, WeekOfPackedDate);
}
void CalcExtractWeekDay(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  DatePart(A, ResultType, Result, WeekDayNo);
}

// Works from the same day number as WeekDayNo but writes a text, so it cannot go through DatePart,
// which stores integers.
void CalcExtractWeekDayName(const Args_& A, const TQvlDataType* ResultType,
                            TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  PutText(ResultType, Result, StringView(DayNameOfDays(PackedDateToDays(A.Date(0)))));
}

void CalcExtractHour(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  TimePart(A, ResultType, Result, HourOfTicks);
}
void CalcExtractMinute(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  TimePart(A, ResultType, Result, MinuteOfTicks);
}
void CalcExtractSecond(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  TimePart(A, ResultType, Result, SecondOfTicks);
}
// For a time stamp the ticks were built from its milliseconds, so this part comes back unchanged.
void CalcExtractMillisecond(const Args_& A, const TQvlDataType* ResultType,
                            TQvlDataValue& Result) {
  TimePart(A, ResultType, Result, MilliSecondOfTicks);
}

// Either argument may itself be a time stamp: Date takes only its date and Ticks only its time of
// day.
void CalcCombineDateTime(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0) || A.IsNull(1)) return PutNull(ResultType, Result);
  // Ticks below a full millisecond are dropped: 25,999 ticks give 2 ms.
  const auto ms = static_cast<int32_t>(A.Ticks(1) / kTicksPerMs);
  ResultType->SetTimeStamp(Result, MakeTimeStamp(A.Date(0), ms));
}

// A missing part gives NULL, while parts that are all there but form no valid date raise an error.
void CalcMakeDate(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0) || A.IsNull(1) || A.IsNull(2)) return PutNull(ResultType, Result);
  ResultType->SetDate(Result, CheckedDate(A.Int(0), A.Int(1), A.Int(2)));
}

void CalcMakeTime(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  for (int32_t i = 0; i < 4; ++i)
    if (A.IsNull(i)) return PutNull(ResultType, Result);
  // The time type stores ticks: one o'clock is 3,600,000 ms and 36,000,000,000 ticks, more than 32
  // bits hold.
  ResultType->SetTime(Result, MsToTicks(CheckedTime(A.Int(0), A.Int(1), A.Int(2), A.Int(3))));
}

// Arguments 0 to 2 are the date, 3 to 6 the time down to milliseconds. One NULL among the seven
// makes the result NULL before any part is checked, so invalid parts beside it raise no error.
void CalcMakeDateTime(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  for (int32_t i = 0; i < 7; ++i)
    if (A.IsNull(i)) return PutNull(ResultType, Result);
  // The date is checked first, so when both halves are invalid the error is the one for the date.
  const TQvlPackedDate date = CheckedDate(A.Int(0), A.Int(1), A.Int(2));
  const int32_t ms = CheckedTime(A.Int(3), A.Int(4), A.Int(5), A.Int(6));
  ResultType->SetTimeStamp(Result, MakeTimeStamp(date, ms));
}

void CalcDateStr(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  PutText(ResultType, Result, StringView(PackedDateToStr(A.Date(0))));
}

void CalcTimeStr(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  if (A.IsNull(0)) return PutNull(ResultType, Result);
  // A missing or NULL precision counts as 0, which TimePrecision turns into 3.
  const int32_t precision = TimePrecision(A.IsNull(1) ? 0 : A.Int(1));
  PutText(ResultType, Result,
          StringView(TimeMsToStr(static_cast<int32_t>(TicksToMs(A.Ticks(0))), precision)));
}

void CalcDateTimeStr(const Args_& A, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  // Here a NULL precision gives NULL, unlike in CalcTimeStr.
  if (A.IsNull(0) || A.IsNull(1)) return PutNull(ResultType, Result);
  const int32_t precision = TimePrecision(A.Int(1));
  // The stamp is put together from the two readers and not taken from the argument directly, so
  // types other than a time stamp are converted on the way.
  const TQvlTimeStamp stamp =
      MakeTimeStamp(A.Date(0), static_cast<int32_t>(TicksToMs(A.Ticks(0))));
  PutText(ResultType, Result, StringView(TimeStampToStr(stamp, precision)));
}

void CalcNewGuid(const Args_&, const TQvlDataType* ResultType, TQvlDataValue& Result) {
  uint8_t bytes[16];
  // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those already
  // received until all 16 are filled.
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) throw platform::rtl::EOSError(u"getrandom", static_cast<uint32_t>(errno));
    got += static_cast<size_t>(n);
  }
  TGUID guid;
  // The bytes are put together with the highest first, so the result does not depend on the byte
  // order of the machine.
  guid.D1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
            static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid.D2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  // Version 4 (random) and the standard variant.
  guid.D3 = static_cast<uint16_t>(((bytes[6] & 0x0F) | 0x40) << 8 | bytes[7]);
  for (size_t i = 0; i < 8; ++i) guid.D4[i] = bytes[8 + i];
  // Must follow the copy, which would overwrite it. The top two bits become 10 and the other six
  // stay random, so 0x00 gives 0x80 and 0xFF gives 0xBF.
  guid.D4[0] = static_cast<uint8_t>((guid.D4[0] & 0x3F) | 0x80);
  ResultType->SetGuid(Result, guid);
}

// With "!" as escape, "ab!%c%d" gives "ab%c": the escaped sign is kept as a character and the next
// one ends the prefix. A pattern that starts with a wildcard gives an empty text, which limits
// nothing.
String LikeLowerBound(StringView Pattern, char16_t Escape) {
  String bound;
  for (size_t i = 0; i < Pattern.size(); ++i) {
    const char16_t c = Pattern[i];
    // Tested before the escape, so that a wildcard used as the escape character still ends the
    // prefix.
    if (c == u'%' || c == u'_') break;
    // An escape of 0 means that the pattern has none.
    if (Escape != 0 && c == Escape) {
      // Steps onto the escaped character, which is then added without being tested, so even a
      // wildcard or the escape itself is taken literally. The loop's own increment moves past it.
      if (++i == Pattern.size()) break;
      bound += Pattern[i];
      continue;
    }
    bound += c;
  }
  return bound;
}

}  // namespace data_routines
}  // namespace engine
