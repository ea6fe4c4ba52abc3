// The date/time family of the data types.
#include "engine/storage/types/QvlDateTimeType.h"

#include <algorithm>
#include <cmath>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/types/QvlRecordFields.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace {

// Limits of the three kinds.
constexpr TQvlPackedDate kDefaultDate = 545;     // 0001-01-01
// Both packed dates fit year * 512 + month * 32 + day: 9999 * 512 + 12 * 32 + 31 = 5119903, and
// 512 + 32 + 1 = 545. Packed dates therefore sort like dates but have gaps between months, so day
// arithmetic goes through PackedDateToDays first.
constexpr TQvlPackedDate kMaximumDate = 5119903;  // 9999-12-31
// Ticks are 100 ns, 10,000,000 to the second. A day has 864,000,000,000 of them, and the last
// valid time is one less.
constexpr int64_t kMaximumTicks = 863'999'999'999;  // 23:59:59.9999999
constexpr int32_t kMaximumMs = 86'399'999;


bool IsDateTimeCode(int16_t Code) {
  return Code == kQvlTypeDate || Code == kQvlTypeTime || Code == kQvlTypeDateTime;
}

// Rounded half to even, as the run-time library rounds.
int64_t RoundToInt64(double Value) { return static_cast<int64_t>(std::nearbyint(Value)); }

// The number a numeric value holds (integers exactly).
double NumberOf(const TQvlDataValue& Value, const TQvlDataType* Type) {
  // GetInteger is used for integer types so that the value reaches double by one conversion. The
  // other numeric types are read through GetDouble.
  if (IsIntegerTypeCode(Type->ColumnType())) return static_cast<double>(Type->GetInteger(Value));
  return Type->GetDouble(Value);
}

// The cast is unchecked, so a caller must first make sure that Type is one of the three date/time
// kinds. GetSuperType does this with IsDateTimeCode.
int16_t PrecisionOf(const TQvlDataType* Type) {
  return static_cast<const TQvlDateTimeType*>(Type)->Precision();
}

// The numeric kinds a date/time converts to explicitly (Int16 only from Time).
bool IsNumberTarget(int16_t Code, bool WithInt16) {
  // A time converts to its minute of the day, at most 1439, which fits 16 bits. Day numbers run
  // into the millions by the year 9999, so Int16 is left out for the other two kinds.
  return Code == kQvlTypeFloat || Code == kQvlTypeBoolean || Code == kQvlTypeLongInt ||
         Code == kQvlTypeInt64 || (WithInt16 && Code == kQvlTypeInt16);
}

[[noreturn]] void RaiseCannotCalculate() {
  throw platform::rtl::Exception(u"Cannot perform the operation on this data type.");
}

// Day numbers of the calendar's first and last day (0001-01-01, 9999-12-31).
int64_t FirstDay() { return PackedDateToDays(kDefaultDate); }
int64_t LastDay() { return PackedDateToDays(kMaximumDate); }
bool InCalendar(int64_t Days) { return Days >= FirstDay() && Days <= LastDay(); }

// Integer division in C++ truncates toward zero, which would put a moment just before midnight on
// the wrong day. With B = 86,400,000 and A = -1 the plain quotient is 0, and the correction makes
// it -1, the previous day.
int64_t FloorDivision(int64_t A, int64_t B) { return A / B - ((A % B != 0 && (A < 0) != (B < 0)) ? 1 : 0); }

// Engine error 81 for a result outside the calendar: Value says how it was
// reached, the limits are the type's first and last day.
[[noreturn]] void RaiseOutsideCalendar(const TQvlDataType& Type, const String& Value) {
  // The limits are printed in the form of the type that failed: a bare date for Date, date and
  // time for the rest. Arithmetic passes its result type here, which can differ from the type of
  // the left operand.
  const bool date = Type.ColumnType() == kQvlTypeDate;
  const String first = date ? PackedDateToFixedStr(kDefaultDate) : TimeStampToFixedStr({kDefaultDate, 0}, 4);
  const String last =
      date ? PackedDateToFixedStr(kMaximumDate) : TimeStampToFixedStr({kMaximumDate, kMaximumMs}, 4);
  throw EQvlEngine(kMsgValueOutOfTypeRange, {Value, Type.SqlName(), first, last});
}

// Base plus or minus N days, when that stays in the calendar.
bool ShiftDays(int64_t Base, int64_t N, bool Plus, int64_t& Days) {
  // N may be any 64-bit integer, so the sum is overflow-checked before the calendar test. Days is
  // written even on failure and means something only when the function returns true.
  const bool overflow = Plus ? __builtin_add_overflow(Base, N, &Days) : __builtin_sub_overflow(Base, N, &Days);
  return !overflow && InCalendar(Days);
}

// The signed milliseconds of a number of days (an integer or a float),
// when no result can leave the calendar because of its size alone.
bool DaysToSignedMs(const TQvlDataValue& Value, const TQvlDataType* Type, bool Plus, int64_t& Ms) {
  // The span is the number of days in the calendar. A larger shift leaves it from any starting
  // day, so refusing it loses no valid result and keeps the multiplication by kMsPerDay far below
  // the 64-bit limit.
  const int64_t span = LastDay() - FirstDay() + 1;
  if (IsIntegerTypeCode(Type->ColumnType())) {
    const int64_t days = Type->GetInteger(Value);
    if (days > span || days < -span) return false;
    Ms = days * kMsPerDay;
  } else {
    const double days = Type->GetDouble(Value);
    // The finite test must come before rounding, because converting NaN or infinity to an integer
    // is undefined. A fraction becomes part of a day: 1.5 days give 129,600,000 ms.
    if (!std::isfinite(days) || std::fabs(days) > static_cast<double>(span)) return false;
    Ms = RoundToInt64(days * kMsPerDay);
  }
  if (!Plus) Ms = -Ms;
  return true;
}

// A number taken as a day number: none past the calendar's last day and
// none below 0 (the day numbers count from 0; a sign would be dropped).
bool DayNumberFits(double Days) {
  // The open bounds at one half make sure that a number that passes also rounds to a day in range:
  // -0.4 rounds to 0, and the last day plus 0.4 rounds to the last day. The later casts to int32_t
  // in ConvertFrom rely on this.
  return std::isfinite(Days) && Days > -0.5 && Days < static_cast<double>(LastDay()) + 0.5;
}

// A number of minutes (an integer or a float) with its sign, brought within
// one day first: a time of day wraps around, and the rest is exact.
double SignedMinutesOfDay(const TQvlDataValue& Value, const TQvlDataType* Type, bool Plus) {
  constexpr int64_t kMinutesPerDay = 1440;
  // The remainder keeps the sign of the number: 1500 gives 60 and -1500 gives -60. Integers are
  // reduced before the conversion to double, so that even values above 2^53, which double can't
  // hold exactly, keep their exact minute.
  const double minutes = IsIntegerTypeCode(Type->ColumnType())
                             ? static_cast<double>(Type->GetInteger(Value) % kMinutesPerDay)
                             : std::fmod(Type->GetDouble(Value), static_cast<double>(kMinutesPerDay));
  return Plus ? minutes : -minutes;
}

}  // namespace

// The constructor checks nothing. Obtain is the way to get an instance: it refuses other column
// types and shares one instance for each combination of properties.
TQvlDateTimeType::TQvlDateTimeType(int16_t ColumnType, bool Nullable, int16_t Precision,
                                   bool HasNullByte, int16_t Level)
    : TQvlDataType(ColumnType, Nullable, Level),
      FPrecision(Precision),
      FHasNullByte(HasNullByte) {}

// Returns the cached type with these five properties and creates it on first use. The result is
// nullptr for a column type outside the date/time family.
const TQvlDataType* TQvlDateTimeType::Obtain(int16_t ColumnType, bool Nullable,
                                             int16_t Precision, bool HasNullByte,
                                             int16_t Level) {
  if (!IsDateTimeCode(ColumnType)) return nullptr;
  return DataTypeCache().FindOrAdd(
      [&](const TQvlDataType& Type) {
        // The column type has to be compared before the cast below, since the cache is searched
        // through the base class and a match proves that the entry is a date/time type.
        if (Type.ColumnType() != ColumnType || Type.Level() != Level ||
            Type.Nullable() != Nullable)
          return false;
        const auto& t = static_cast<const TQvlDateTimeType&>(Type);
        return t.FHasNullByte == HasNullByte && t.FPrecision == Precision;
      },
      [&] {
        return std::make_unique<TQvlDateTimeType>(ColumnType, Nullable, Precision, HasNullByte,
                                                  Level);
      });
}

// Chooses the null byte itself: only a nullable Time gets one. Zero ticks is midnight, a real
// value, so it can't stand for NULL, whereas a packed date of 0 is no calendar day and can.
const TQvlDataType* TQvlDateTimeType::Obtain(int16_t ColumnType, bool Nullable,
                                             int16_t Precision, int16_t Level) {
  return Obtain(ColumnType, Nullable, Precision, Nullable && ColumnType == kQvlTypeTime, Level);
}

// ---------------------------------------------------------------------------
// Layout

int32_t TQvlDateTimeType::DataOffset() const {
  // From kQvlNullByteFirstLevel on, the null byte leads and pushes the data to offset 1; below
  // that level it trails and the data stays at 0. A five-byte nullable Time keeps its ticks in
  // bytes 1 to 4 in the first case and in bytes 0 to 3 in the second.
  return FHasNullByte && Level() >= kQvlNullByteFirstLevel ? 1 : 0;
}

// The result is meaningful only when FHasNullByte is set; otherwise it points into the data.
// Callers test the flag first.
int32_t TQvlDateTimeType::NullByteOffset() const {
  return Level() >= kQvlNullByteFirstLevel ? 0 : GetDataSize() - 1;
}

// A filled value keeps its own kind even when it differs from this type's, while an empty one
// takes the type's kind. The setters use this to decide how to write, for example a date into a
// value that holds a DateTime.
int16_t TQvlDateTimeType::KindOf(const TQvlDataValue& Value) const {
  return IsEmpty(Value) ? ColumnType() : Value.Code();
}

int16_t TQvlDateTimeType::GetDataSize() const {
  // Eight bytes is the DateTime size. A Time needs two bytes up to precision 2 and four above, and
  // the null byte comes on top: a nullable Time of precision 2 takes 3 bytes.
  int16_t size = 8;
  if (IsDate())
    size = 4;
  else if (IsTime())
    size = FPrecision <= 2 ? 2 : 4;
  return static_cast<int16_t>(size + (FHasNullByte ? 1 : 0));
}

bool TQvlDateTimeType::GetHasNullByte() const { return FHasNullByte; }

String TQvlDateTimeType::GetSqlName() const {
  if (IsDate()) return u"Date";
  if (IsTime()) return u"Time";
  return u"TimeStamp";
}

String TQvlDateTimeType::GetQplName() const {
  if (IsDate()) return u"Date";
  if (IsTime()) return u"Time";
  return u"DateTime";
}

const TQvlDataType* TQvlDateTimeType::GetNullableType(bool Nullable) const {
  if (Nullable == this->Nullable()) return this;
  // The null byte is decided anew by the shorter Obtain, so a Time gains or loses it together with
  // its nullability, and its data size changes by one.
  return Obtain(ColumnType(), Nullable, FPrecision, Level());
}

const TQvlDataType* TQvlDateTimeType::GetLevelType(int16_t Level) const {
  if (Level == this->Level()) return this;
  return Obtain(ColumnType(), Nullable(), FPrecision, Level);
}

// ---------------------------------------------------------------------------
// Limits

void TQvlDateTimeType::GetDefault(TQvlDataValue& ThisValue) const {
  // The setters write by the kind of the value, so ThisValue should be empty or already hold this
  // type's kind. The same holds for the maximum and minimum below.
  if (IsDate())
    SetDate(ThisValue, kDefaultDate);
  else if (IsTime())
    SetTime(ThisValue, 0);
  else
    SetTimeStamp(ThisValue, MakeTimeStamp(kDefaultDate, 0));
}

void TQvlDateTimeType::GetMaximum(TQvlDataValue& ThisValue) const {
  if (IsDate())
    SetDate(ThisValue, kMaximumDate);
  else if (IsTime())
    SetTime(ThisValue, kMaximumTicks);
  else
    SetTimeStamp(ThisValue, MakeTimeStamp(kMaximumDate, kMaximumMs));
}

void TQvlDateTimeType::GetMinimum(TQvlDataValue& ThisValue) const {
  // The lowest value is NULL for nullable types above level 3. Otherwise it is packed date 0,
  // which lies below the first calendar day 545 used as the default and in range errors.
  if (Nullable() && Level() > 3)
    SetNull(ThisValue);
  else if (IsDate())
    SetDate(ThisValue, 0);
  else if (IsTime())
    SetTime(ThisValue, 0);
  else
    SetTimeStamp(ThisValue, MakeTimeStamp(0, 0));
}

int32_t TQvlDateTimeType::GetSize(const TQvlDataValue&) const { return GetDataSize(); }

// ---------------------------------------------------------------------------
// Copies and references

void TQvlDateTimeType::CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const {
  // Copying a reference shares the field bytes and does not duplicate them, so both values see
  // later changes, and the bytes must outlive both. Any other value is copied by content.
  if (ThisValue.IsReference())
    SetReference(OtherValue, ThisValue.DataPtr);
  else
    Assign(OtherValue, ThisValue, this);
}

void TQvlDateTimeType::SetReference(TQvlDataValue& ThisValue, void* Ref) const {
  // The value only points at Ref and takes no ownership. The bytes there must follow this type's
  // layout, including the null byte position for its level.
  ThisValue.TakeCode(QvlReferenceCode(ColumnType()));
  ThisValue.DataPtr = static_cast<uint8_t*>(Ref);
}

void TQvlDateTimeType::SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                    const TQvlDataType*) const {
  // The const is cast away because references are writable: a setter called on ThisValue
  // afterwards changes the field of OtherValue.
  SetReference(ThisValue, const_cast<uint8_t*>(OtherValue.FieldBytes()));
}

void TQvlDateTimeType::Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                              const TQvlDataType* OtherType) const {
  // Empty and NULL are separated before any getter runs, since a getter would turn NULL into a
  // plain zero. An empty source clears the target. The source is read through its own type, so the
  // two layouts may differ.
  if (IsEmpty(OtherValue))
    DoneValue(ThisValue);
  else if (OtherType->IsNull(OtherValue))
    SetNull(ThisValue);
  else if (IsDate())
    SetDate(ThisValue, OtherType->GetDate(OtherValue));
  else if (IsTime())
    SetTime(ThisValue, OtherType->GetTime(OtherValue));
  else
    SetTimeStamp(ThisValue, OtherType->GetTimeStamp(OtherValue));
}

// ---------------------------------------------------------------------------
// NULL

bool TQvlDateTimeType::IsNull(const TQvlDataValue& ThisValue) const {
  // A type that isn't nullable never looks at the bytes, so a stored packed date of 0 counts as a
  // value there and not as NULL.
  if (!Nullable()) return false;
  const uint8_t* bytes = ThisValue.FieldBytes();
  const int32_t size = GetDataSize();
  switch (KindOf(ThisValue)) {
    case kQvlTypeDate:
      // Either sign is enough: a cleared null byte or a packed date of 0. Nullable dates without a
      // null byte depend on the second one.
      return (FHasNullByte && bytes[NullByteOffset()] == 0) ||
             TmkMemory::ReadInt32(bytes, static_cast<size_t>(DataOffset())) == 0;
    case kQvlTypeTime: {
      int64_t ticks = 0;
      return !ReadRecordTicks(bytes, 0, size, FHasNullByte, Level(), ticks);
    }
    default: {
      TQvlTimeStamp stamp;
      return !ReadRecordTimeStamp(bytes, 0, size, FHasNullByte, Level(), stamp);
    }
  }
}

void TQvlDateTimeType::SetNull(TQvlDataValue& ThisValue) const {
  // The nullability test comes before anything is written, so a refused call leaves the value as
  // it was.
  if (!Nullable()) RaiseNotNullable(GetSqlName());
  const int16_t kind = KindOf(ThisValue);
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(ColumnType());
  uint8_t* bytes = ThisValue.FieldBytes();
  switch (kind) {
    case kQvlTypeDate:
      WriteDate(ThisValue, 0, true);
      break;
    case kQvlTypeTime:
      WriteRecordTicks(bytes, 0, GetDataSize(), FHasNullByte, Level(), 0, true);
      break;
    default:
      WriteRecordTimeStamp(bytes, 0, GetDataSize(), FHasNullByte, Level(), TQvlTimeStamp{}, true);
      break;
  }
}

// ---------------------------------------------------------------------------
// Getters and setters

void TQvlDateTimeType::WriteDate(TQvlDataValue& ThisValue, int32_t Value, bool IsNull) const {
  // Writes the raw field and tests neither nullability nor the value's code; callers do that. For
  // NULL both signs are set, date 0 and null byte 0, so that IsNull finds it in either layout.
  uint8_t* bytes = ThisValue.FieldBytes();
  TmkMemory::WriteInt32(bytes, static_cast<size_t>(DataOffset()), IsNull ? 0 : Value);
  if (FHasNullByte) bytes[NullByteOffset()] = IsNull ? 0 : 1;
}

void TQvlDateTimeType::WriteStamp(TQvlDataValue& ThisValue, const TQvlTimeStamp& Value) const {
  WriteRecordTimeStamp(ThisValue.FieldBytes(), 0, GetDataSize(), FHasNullByte, Level(), Value,
                       false);
}

void TQvlDateTimeType::SetDate(TQvlDataValue& ThisValue, int32_t Value) const {
  const int16_t kind = KindOf(ThisValue);
  if (kind == kQvlTypeDate) {
    if (IsEmpty(ThisValue)) ThisValue.TakeCode(ColumnType());
    WriteDate(ThisValue, Value, false);
  } else if (kind == kQvlTypeDateTime) {
    // A value that holds a DateTime gets the date at midnight; its earlier time of day is not
    // kept.
    SetTimeStamp(ThisValue, MakeTimeStamp(Value, 0));
  } else {
    TQvlDataType::SetDate(ThisValue, Value);
  }
}

int32_t TQvlDateTimeType::GetDate(const TQvlDataValue& ThisValue) const {
  // NULL is not reported here: a date set to NULL reads as 0, so callers that care ask IsNull
  // first.
  switch (ThisValue.Code()) {
    case kQvlTypeDate:
      return TmkMemory::ReadInt32(ThisValue.FieldBytes(), static_cast<size_t>(DataOffset()));
    case kQvlTypeDateTime:
      return GetTimeStamp(ThisValue).Date;
    default:
      return TQvlDataType::GetDate(ThisValue);
  }
}

void TQvlDateTimeType::SetTime(TQvlDataValue& ThisValue, int64_t Value) const {
  // For a DateTime the whole stamp is replaced by one built from the ticks alone, so a date
  // already in the value is lost. Kinds other than Time and DateTime are left to the base class.
  const int16_t kind = KindOf(ThisValue);
  if (kind != kQvlTypeTime && kind != kQvlTypeDateTime) {
    TQvlDataType::SetTime(ThisValue, Value);
    return;
  }
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(ColumnType());
  if (kind == kQvlTypeTime)
    WriteRecordTicks(ThisValue.FieldBytes(), 0, GetDataSize(), FHasNullByte, Level(), Value,
                     false);
  else
    WriteStamp(ThisValue, TicksToTimeOnlyStamp(Value));
}

int64_t TQvlDateTimeType::GetTime(const TQvlDataValue& ThisValue) const {
  switch (ThisValue.Code()) {
    case kQvlTypeTime: {
      // The result of the read is not used, and ticks starts at 0 so that it is defined even when
      // the field is NULL.
      int64_t ticks = 0;
      ReadRecordTicks(ThisValue.FieldBytes(), 0, GetDataSize(), FHasNullByte, Level(), ticks);
      return ticks;
    }
    case kQvlTypeDateTime:
      return MsToTicks(GetTimeStamp(ThisValue).Time);
    default:
      return TQvlDataType::GetTime(ThisValue);
  }
}

void TQvlDateTimeType::SetTimeStamp(TQvlDataValue& ThisValue, const TQvlTimeStamp& Value) const {
  // Only a DateTime can take a stamp. There is no silent narrowing to a date or a time here;
  // ConvertFrom does that by picking the part first.
  if (KindOf(ThisValue) != kQvlTypeDateTime) {
    TQvlDataType::SetTimeStamp(ThisValue, Value);
    return;
  }
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(ColumnType());
  WriteStamp(ThisValue, Value);
}

TQvlTimeStamp TQvlDateTimeType::GetTimeStamp(const TQvlDataValue& ThisValue) const {
  switch (ThisValue.Code()) {
    // A date widens to midnight of its day. GetDate and this method call each other, but only for
    // the opposite kind, so the calls end after one step.
    case kQvlTypeDate:
      return MakeTimeStamp(GetDate(ThisValue), 0);
    case kQvlTypeDateTime: {
      TQvlTimeStamp stamp;
      if (!ReadRecordTimeStamp(ThisValue.FieldBytes(), 0, GetDataSize(), FHasNullByte, Level(),
                               stamp))
        return {};
      return stamp;
    }
    default:
      return TQvlDataType::GetTimeStamp(ThisValue);
  }
}

// ---------------------------------------------------------------------------
// Comparison

bool TQvlDateTimeType::CanCompareTo(const TQvlDataType* OtherType) const {
  const int16_t other = OtherType->ColumnType();
  // A time has no day, so it compares with times only, and the base class isn't asked. Date and
  // DateTime compare with each other in both directions.
  if (IsTime()) return other == kQvlTypeTime;
  if (other == kQvlTypeDate || other == kQvlTypeDateTime) return true;
  return TQvlDataType::CanCompareTo(OtherType);
}

int32_t TQvlDateTimeType::CompareTo(const TQvlDataValue& ThisValue,
                                    const TQvlDataValue& OtherValue,
                                    const TQvlDataType* OtherType, TStrCmpOptions) const {
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return kQvlCompareNull;
  int32_t result;
  if (IsDate()) {
    // With a Date on the left only whole days count, so the time of day of a DateTime on the right
    // has no influence.
    const int32_t a = PackedDateToDays(GetDate(ThisValue));
    const int32_t b = PackedDateToDays(OtherType->GetDate(OtherValue));
    result = a < b ? -1 : (a > b ? 1 : 0);
  } else if (IsTime()) {
    const int64_t a = GetTime(ThisValue);
    const int64_t b = OtherType->GetTime(OtherValue);
    result = a < b ? -1 : (a > b ? 1 : 0);
  } else {
    result = CompareTimeStamps(GetTimeStamp(ThisValue), OtherType->GetTimeStamp(OtherValue));
  }
  // Shifts -1, 0 and 1 to 1, 2 and 3 for less, equal and greater. NULL on either side has already
  // returned its own code.
  return result + 2;
}

// ---------------------------------------------------------------------------
// Conversion

bool TQvlDateTimeType::CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const {
  const int16_t other = OtherType->ColumnType();
  if (IsStringTypeCode(other)) return Explicitly;
  bool result = false;
  if (IsTime())
    result = other == kQvlTypeTime ||
             (Explicitly &&
              (other == kQvlTypeInt16 || other == kQvlTypeFloat || other == kQvlTypeLongInt));
  else if (IsDate())
    result = other == kQvlTypeDate ||
             (Explicitly &&
              (other == kQvlTypeFloat || other == kQvlTypeLongInt || other == kQvlTypeInt64));
  else
    result = other == kQvlTypeDateTime || other == kQvlTypeFloat || other == kQvlTypeDate ||
             other == kQvlTypeTime;
  // The lists above only widen the answer: whatever they don't name is still decided by the base
  // class, except strings, which are settled at the top.
  return result || TQvlDataType::CanConvertFrom(OtherType, Explicitly);
}

bool TQvlDateTimeType::CanConvertTo(const TQvlDataType* OtherType, bool Explicitly) const {
  const int16_t other = OtherType->ColumnType();
  if (IsStringTypeCode(other)) return Explicitly;
  bool result = false;
  if (IsTime())
    result = other == kQvlTypeTime ||
             (Explicitly && IsNumberTarget(other, true));
  else if (IsDate())
    result = other == kQvlTypeDate ||
             (Explicitly && IsNumberTarget(other, false));
  else
    result = other == kQvlTypeDateTime || other == kQvlTypeDate || other == kQvlTypeTime ||
             (Explicitly && IsNumberTarget(other, false));
  return result || TQvlDataType::CanConvertTo(OtherType, Explicitly);
}

void TQvlDateTimeType::ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                   const TQvlDataType* OtherType) const {
  // NULL is handled before the kinds, so the branches below can read the source without testing
  // it. A type that isn't nullable gets its default in place of NULL.
  if (OtherType->IsNull(OtherValue)) {
    SetNullOrDefault(ThisValue);
    return;
  }
  const int16_t other = OtherType->ColumnType();
  const bool numeric = IsNumericTypeCode(other);
  if (IsDate() && other == kQvlTypeDateTime) {
    SetDate(ThisValue, OtherType->GetTimeStamp(OtherValue).Date);
  } else if (IsDate() && numeric) {
    const double days = NumberOf(OtherValue, OtherType);
    // The range test has to precede the narrowing to int32_t, and the error shows the number as
    // its own type prints it.
    if (!DayNumberFits(days)) RaiseOutsideCalendar(*this, OtherType->ConvertToString(OtherValue));
    // A Date has no room for a fraction, so the number is rounded, with halves going to the even
    // day: 100.5 gives day 100 and 101.5 gives day 102.
    SetDate(ThisValue, DaysToPackedDate(static_cast<int32_t>(RoundToInt64(days))));
  } else if (IsTime() && other == kQvlTypeDateTime) {
    SetTime(ThisValue, MsToTicks(OtherType->GetTimeStamp(OtherValue).Time));
  } else if (IsTime() && numeric) {
    SetTime(ThisValue, MinutesToTicks(NumberOf(OtherValue, OtherType)));
  } else if (IsDateTime() && other == kQvlTypeTime) {
    // A time has no day of its own and gets 0001-01-01. At most 86,399,999 ms can come from a
    // valid time, which fits int32_t.
    SetTimeStamp(ThisValue, MakeTimeStamp(kDefaultDate, static_cast<int32_t>(TicksToMs(
                                                            OtherType->GetTime(OtherValue)))));
  } else if (IsDateTime() && other == kQvlTypeDate) {
    SetTimeStamp(ThisValue, MakeTimeStamp(OtherType->GetDate(OtherValue), 0));
  } else if (IsDateTime() && numeric) {
    const double days = NumberOf(OtherValue, OtherType);
    if (!DayNumberFits(days)) RaiseOutsideCalendar(*this, OtherType->ConvertToString(OtherValue));
    // The number is passed on unrounded, unlike for a Date, because its fraction carries the time
    // of day.
    SetTimeStamp(ThisValue, DaysFloatToTimeStamp(days));
  } else {
    TQvlDataType::ConvertFrom(ThisValue, OtherValue, OtherType);
  }
}

void TQvlDateTimeType::ConvertTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue,
                                 const TQvlDataType* OtherType) const {
  if (IsNull(ThisValue)) {
    OtherType->SetNullOrDefault(OtherValue);
    return;
  }
  const int16_t other = OtherType->ColumnType();
  if (IsDate() && (other == kQvlTypeFloat || other == kQvlTypeLongInt ||
                   other == kQvlTypeInt64)) {
    // SetInteger serves the float target too, since a date is a whole number of days.
    OtherType->SetInteger(OtherValue, PackedDateToDays(GetDate(ThisValue)));
  } else if (IsDate() && other == kQvlTypeBoolean) {
    OtherType->SetInteger(OtherValue, PackedDateToDays(GetDate(ThisValue)) != 0 ? 1 : 0);
  } else if (IsTime() && (other == kQvlTypeInt16 || other == kQvlTypeFloat ||
                          other == kQvlTypeLongInt || other == kQvlTypeInt64)) {
    OtherType->SetInteger(OtherValue, TicksToMinutes(GetTime(ThisValue)));
  } else if (IsTime() && other == kQvlTypeBoolean) {
    OtherType->SetInteger(OtherValue, TicksToMinutes(GetTime(ThisValue)) != 0 ? 1 : 0);
  } else if (IsDateTime() && other == kQvlTypeFloat) {
    OtherType->SetDouble(OtherValue, TimeStampToDaysFloat(GetTimeStamp(ThisValue)));
  } else if (IsDateTime() && other == kQvlTypeBoolean) {
    // The day number is rounded before the test, so a stamp within the first half of day 0
    // converts to false.
    OtherType->SetInteger(OtherValue,
                          RoundToInt64(TimeStampToDaysFloat(GetTimeStamp(ThisValue))) != 0);
  } else if (IsDateTime() && other == kQvlTypeDate) {
    OtherType->SetDate(OtherValue, GetTimeStamp(ThisValue).Date);
  } else if (IsDateTime() && other == kQvlTypeTime) {
    OtherType->SetTime(OtherValue, MsToTicks(GetTimeStamp(ThisValue).Time));
  } else if (IsDateTime() && (other == kQvlTypeLongInt || other == kQvlTypeInt64)) {
    // Rounding goes to the nearest day, not down: 1000.75, which is 18:00 on day 1000, gives 1001.
    OtherType->SetInteger(OtherValue,
                          RoundToInt64(TimeStampToDaysFloat(GetTimeStamp(ThisValue))));
  } else if (IsDateTime() && other == kQvlTypeDateTime) {
    // The target's type does the copying, so its own null byte and level decide the layout of the
    // result.
    OtherType->Assign(OtherValue, ThisValue, this);
  } else {
    TQvlDataType::ConvertTo(ThisValue, OtherValue, OtherType);
  }
}

String TQvlDateTimeType::ConvertToString(const TQvlDataValue& ThisValue) const {
  // NULL becomes an empty string, and ConvertFromString turns an empty string back into NULL.
  if (IsNull(ThisValue)) return {};
  if (IsDate()) return PackedDateToFixedStr(GetDate(ThisValue));
  if (IsTime()) return TicksToTimeStr(FPrecision, GetTime(ThisValue));
  return TimeStampToFixedStr(GetTimeStamp(ThisValue), kQvlDefaultDateTimePrecision);
}

void TQvlDateTimeType::ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const {
  if (Str.empty()) {
    // SetNull raises an error for a type that isn't nullable; no default is put in its place, as
    // ConvertFrom would do.
    SetNull(ThisValue);
    return;
  }
  // The parsers return nonzero for bad text. Each one fills a local variable first, so text that
  // fails leaves ThisValue unchanged.
  const auto fail = [&](StringView Pattern) {
    throw platform::rtl::EConvertError(platform::rtl::Format(Pattern, {Str}));
  };
  if (IsDate()) {
    TQvlPackedDate date = 0;
    if (StrToPackedDate(Str, date) != 0) fail(u"\"%s\" is not a valid date");
    SetDate(ThisValue, date);
  } else if (IsTime()) {
    int64_t ticks = 0;
    if (StrToTimeTicks(Str, ticks) != 0) fail(u"\"%s\" is not a valid time");
    SetTime(ThisValue, ticks);
  } else {
    TQvlTimeStamp stamp;
    if (StrToTimeStamp(Str, stamp) != 0) fail(u"\"%s\" is not a valid time stamp");
    SetTimeStamp(ThisValue, stamp);
  }
}

const TQvlDataType* TQvlDateTimeType::GetSuperType(const TQvlDataType* OtherType) const {
  const int16_t other = OtherType->ColumnType();
  // This test also protects PrecisionOf below, which casts without checking.
  if (!IsDateTimeCode(other)) return nullptr;
  const int16_t otherPrecision = PrecisionOf(OtherType);
  if (other == ColumnType()) {
    if (IsDate()) return this;
    return otherPrecision > FPrecision ? OtherType : this;
  }
  // Different kinds meet in DateTime, the only one with room for both a day and a time. A Date of
  // precision 0 and a Time of precision 3 give a DateTime of precision 3.
  return Obtain(kQvlTypeDateTime, Nullable() || OtherType->Nullable(),
                std::max(FPrecision, otherPrecision), kQvlValueLevel);
}

// ---------------------------------------------------------------------------
// Date arithmetic

const TQvlDataType* TQvlDateTimeType::GetResultDataTypeWith(TQvlDataBinaryOperator Op,
                                                            const TQvlDataType* DataType1,
                                                            const TQvlDataType* DataType2) const {
  // Only the left operand's type answers, and only for plus and minus, so a number on the left
  // gets no result type from here.
  if (DataType1 != this || (Op != dboPlus && Op != dboMinus)) return nullptr;
  const int16_t other = DataType2->ColumnType();
  const bool nullable = Nullable() || DataType2->Nullable();
  if (IsIntegerTypeCode(other))
    return Obtain(ColumnType(), nullable, FPrecision, Level());
  if (other == kQvlTypeFloat) {
    if (IsTime()) return Obtain(ColumnType(), nullable, FPrecision, Level());
    // A fraction of a day is a time of day, so a Date plus 1.5 needs a DateTime to hold the
    // result. CalculateWith writes a stamp in that case.
    return Obtain(kQvlTypeDateTime, nullable, kQvlDefaultDateTimePrecision, Level());
  }
  if (Op != dboMinus || !IsDateTimeCode(other)) return nullptr;
  if (IsDate() && other == kQvlTypeDate) return GetDataType(kQvlTypeLongInt, nullable, Level());
  const bool timeWithTime = IsTime() && other == kQvlTypeTime;
  // Two plain dates have already returned, so at least one side is a DateTime here. A Time mixed
  // with either other kind has no difference and ends in nullptr.
  const bool stamps = !IsTime() && other != kQvlTypeTime;
  if (timeWithTime || stamps) return GetDataType(kQvlTypeFloat, nullable, Level());
  return nullptr;
}

void TQvlDateTimeType::CalculateWith(TQvlDataBinaryOperator Op, const TQvlDataValue& DataValue1,
                                     const TQvlDataValue& DataValue2,
                                     TQvlDataValue& ResultValue, const TQvlDataType* DataType1,
                                     const TQvlDataType* DataType2,
                                     const TQvlDataType* ResultType) const {
  // SetNull needs a nullable ResultType. GetResultDataTypeWith provides one whenever either
  // operand's type is nullable, so ResultType should come from there.
  if (DataType1->IsNull(DataValue1) || DataType2->IsNull(DataValue2)) {
    ResultType->SetNull(ResultValue);
    return;
  }
  const int16_t other = DataType2->ColumnType();
  if (IsDateTimeCode(other)) {
    // Differences.
    if (Op != dboMinus) RaiseCannotCalculate();
    if (IsDate() && other == kQvlTypeDate) {
      // Packed dates can't be subtracted directly: 1 March minus 29 February of a leap year is 97
      // - 93 = 4 in packed form, but 1 in day numbers.
      ResultType->SetInteger(ResultValue, PackedDateToDays(GetDate(DataValue1)) -
                                              PackedDateToDays(DataType2->GetDate(DataValue2)));
    } else if (IsTime() && other == kQvlTypeTime) {
      // The difference is in minutes, signed and not wrapped: 10:00 minus 10:30 gives -30.
      ResultType->SetDouble(ResultValue,
                            TicksToMinutesFloat(GetTime(DataValue1) - DataType2->GetTime(DataValue2)));
    } else if (!IsTime() && other != kQvlTypeTime) {
      // The difference is in days with a fraction, so 36 hours give 1.5. A Date on either side
      // counts as midnight.
      ResultType->SetDouble(ResultValue, static_cast<double>(TimeStampDiffMs(
                                             GetTimeStamp(DataValue1),
                                             DataType2->GetTimeStamp(DataValue2))) /
                                             static_cast<double>(kMsPerDay));
    } else {
      RaiseCannotCalculate();
    }
    return;
  }
  if (!IsNumericTypeCode(other) || (Op != dboPlus && Op != dboMinus)) RaiseCannotCalculate();
  const bool plus = Op == dboPlus;
  // A result outside the calendar is the range error, never a wrapped day.
  const auto outside = [&]() {
    RaiseOutsideCalendar(*ResultType, ConvertToString(DataValue1) + (plus ? u" + " : u" - ") +
                                          DataType2->ConvertToString(DataValue2));
  };
  if (IsTime()) {
    // The sign is already in the minutes, so subtraction is an addition too: 00:10 minus 20
    // minutes adds -20 and comes out at 23:50.
    ResultType->SetTime(ResultValue, AddMinutesToTicks(SignedMinutesOfDay(DataValue2, DataType2, plus),
                                                       GetTime(DataValue1)));
  } else if (IsDate() && IsIntegerTypeCode(other)) {
    int64_t days = 0;
    // The calendar test must pass before the day number is narrowed to int32_t below; outside()
    // throws, so a failed shift never gets there.
    if (!ShiftDays(PackedDateToDays(GetDate(DataValue1)), DataType2->GetInteger(DataValue2), plus, days)) outside();
    ResultType->SetDate(ResultValue, DaysToPackedDate(static_cast<int32_t>(days)));
  } else {
    int64_t ms = 0;
    const TQvlTimeStamp stamp = GetTimeStamp(DataValue1);
    // DaysToSignedMs must run first because it fills ms for the second test. Take 06:00 minus half
    // a day: 21,600,000 - 43,200,000 = -21,600,000 ms, which floors to -1, the previous day.
    // Truncation would give 0 and let a result before the first day through.
    if (!DaysToSignedMs(DataValue2, DataType2, plus, ms) ||
        !InCalendar(PackedDateToDays(stamp.Date) + FloorDivision(stamp.Time + ms, kMsPerDay))) {
      outside();
    }
    ResultType->SetTimeStamp(ResultValue, AddMsToTimeStamp(stamp, ms));
  }
}

}  // namespace engine
