// The Float type: storage of the double, comparison to 15 digits, rounding
// conversions into the integer kinds and the four arithmetic operators.
#include "engine/storage/types/QvlFloatType.h"

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "platform/rtl/Math.h"

namespace engine {

namespace {

// Stores a double, with a null byte beside it when the type has one, and computes on it. Numeric
// sources are read through their own type's GetDouble, so Assign, CompareTo and CalculateWith
// accept mixed operands, and results are written through SetDouble, which also marks the value as
// not NULL. GetDouble does not look at the null byte, so callers test IsNull first. For
// arithmetic, GetResultDataTypeWith picks a result type that can hold NULL when an operand can,
// and CalculateWith relies on that.
constexpr double kFloatMaximum = 1e16;
// The two limits serve only GetMaximum and GetMinimum; SetDouble does not hold values to them.
constexpr double kFloatMinimum = -1e16;

}  // namespace

// The precision is the same for each Float type and sets how closely CompareTo looks. The scale is
// only handed on when a variant of the type is obtained; stored values are not rounded to it.
TQvlFloatType::TQvlFloatType(int16_t DataType, bool Nullable, int16_t Scale, int16_t Level)
    : TQvlNumericType(DataType, Nullable, Level), FPrecision(kQvlFloatPrecision), FScale(Scale) {}

// Eight bytes for the double and one more for the null byte.
int16_t TQvlFloatType::GetDataSize() const { return HasNullByte() ? 9 : 8; }

String TQvlFloatType::GetSqlName() const { return u"DOUBLE"; }

String TQvlFloatType::GetQplName() const { return u"Real"; }

// Returns this object when nothing changes, otherwise the type with the same code, scale and
// level.
const TQvlDataType* TQvlFloatType::GetNullableType(bool Nullable) const {
  if (Nullable == this->Nullable()) return this;
  return GetFloatType(ColumnType(), Nullable, FScale, Level());
}

const TQvlDataType* TQvlFloatType::GetLevelType(int16_t Level) const {
  if (Level == this->Level()) return this;
  return GetFloatType(ColumnType(), Nullable(), FScale, Level);
}

void TQvlFloatType::GetDefault(TQvlDataValue& ThisValue) const { SetDouble(ThisValue, 0.0); }

void TQvlFloatType::GetMaximum(TQvlDataValue& ThisValue) const {
  SetDouble(ThisValue, kFloatMaximum);
}

void TQvlFloatType::GetMinimum(TQvlDataValue& ThisValue) const {
  // From level 4 on, NULL is the lowest value of a nullable type, below -1e16.
  if (Level() > 3 && Nullable())
    SetNull(ThisValue);
  else
    SetDouble(ThisValue, kFloatMinimum);
}

int32_t TQvlFloatType::GetSize(const TQvlDataValue&) const { return DataSize(); }

void TQvlFloatType::CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const {
  // A reference is copied as a pointer, so both values share one field and no double is moved; an
  // inline value goes through Assign.
  if (ThisValue.IsReference()) {
    OtherValue.TakeCode(ThisValue.ColumnType);
    OtherValue.DataPtr = ThisValue.DataPtr;
  } else {
    Assign(OtherValue, ThisValue, this);
  }
}

// Keeps only the pointer; the memory belongs to the caller and must outlast the reference.
void TQvlFloatType::SetReference(TQvlDataValue& ThisValue, void* Ref) const {
  ThisValue.TakeCode(QvlReferenceCode(ColumnType()));
  ThisValue.DataPtr = static_cast<uint8_t*>(Ref);
}

void TQvlFloatType::SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                 const TQvlDataType* OtherType) const {
  // Taken before TakeCode changes the target, in case both arguments are the same value. The
  // reference then carries the code of OtherType, not of this type.
  uint8_t* bytes = const_cast<uint8_t*>(OtherValue.FieldBytes());
  ThisValue.TakeCode(QvlReferenceCode(OtherType->ColumnType()));
  ThisValue.DataPtr = bytes;
}

void TQvlFloatType::Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                           const TQvlDataType* OtherType) const {
  // An empty source has no bytes to test for NULL, so it is handled first and leaves the target
  // empty.
  if (IsEmpty(OtherValue))
    DoneValue(ThisValue);
  else if (OtherType->IsNull(OtherValue))
    SetNull(ThisValue);
  else
    SetDouble(ThisValue, OtherType->GetDouble(OtherValue));
}

bool TQvlFloatType::IsNull(const TQvlDataValue& ThisValue) const {
  // Nullable() comes first so that the null byte is consulted only for a type that allows NULL. A
  // clear byte means NULL.
  return Nullable() && NullByteIsClear(ThisValue);
}

// Only the null byte changes; the eight bytes of the double keep their old content and must not be
// read as a value.
void TQvlFloatType::SetNull(TQvlDataValue& ThisValue) const {
  if (!Nullable()) RaiseNotNullable(SqlName());
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(ColumnType());
  WriteNullByte(ThisValue, false);
}

void TQvlFloatType::SetInteger(TQvlDataValue& ThisValue, int64_t Value) const {
  // Whole numbers are exact up to 2^53. Beyond that neighbours merge: 9007199254740993 is stored
  // as 9007199254740992.
  SetDouble(ThisValue, static_cast<double>(Value));
}

void TQvlFloatType::SetDouble(TQvlDataValue& ThisValue, double Value) const {
  // A value that already has a code keeps it, so writing to a reference changes the field it
  // points to.
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(ColumnType());
  TmkMemory::WriteDouble(ThisValue.FieldBytes(), static_cast<size_t>(DataOffset()), Value);
  // Without this a value that was NULL before would still read as NULL after the write.
  WriteNullByte(ThisValue, true);
}

double TQvlFloatType::GetDouble(const TQvlDataValue& ThisValue) const {
  return TmkMemory::ReadDouble(ThisValue.FieldBytes(), static_cast<size_t>(DataOffset()));
}

bool TQvlFloatType::CanCompareTo(const TQvlDataType* OtherType) const {
  const int16_t other = OtherType->ColumnType();
  return other == kQvlTypeNull || IsNumericTypeCode(other);
}

int32_t TQvlFloatType::CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                 const TQvlDataType* OtherType, TStrCmpOptions) const {
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return kQvlCompareNull;
  const double a = GetDouble(ThisValue);
  const double b = OtherType->GetDouble(OtherValue);
  // Equality within the precision is decided before the order. So 0.1 + 0.2, held as
  // 0.30000000000000004, equals 0.3 instead of being greater.
  if (SameValueDigits(FPrecision, a, b)) return kQvlCompareEqual;
  return a < b ? kQvlCompareLess : kQvlCompareGreater;
}

bool TQvlFloatType::CanConvertTo(const TQvlDataType* OtherType, bool Explicitly) const {
  const int16_t other = OtherType->ColumnType();
  if (other == kQvlTypeFloat) return true;
  // Other numeric targets need an explicit conversion, since the fraction can be lost; the
  // opposite direction in CanConvertFrom is always open.
  if (IsNumericTypeCode(other)) return Explicitly;
  return TQvlDataType::CanConvertTo(OtherType, Explicitly);
}

bool TQvlFloatType::CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const {
  if (IsNumericTypeCode(OtherType->ColumnType())) return true;
  return TQvlDataType::CanConvertFrom(OtherType, Explicitly);
}

void TQvlFloatType::ConvertTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue,
                              const TQvlDataType* OtherType) const {
  const int16_t other = OtherType->ColumnType();
  if (IsNull(ThisValue)) {
    OtherType->SetNullOrDefault(OtherValue);
  } else if (other == kQvlTypeFloat) {
    OtherType->Assign(OtherValue, ThisValue, this);
  } else if (other == kQvlTypeBoolean) {
    // Rounds first and then tests for zero: 0.4 becomes 0, while 2.7 becomes 1 and not 3.
    OtherType->SetInteger(OtherValue, platform::rtl::Round(GetDouble(ThisValue)) != 0 ? 1 : 0);
  } else if (IsIntegerTypeCode(other)) {
    OtherType->SetInteger(OtherValue, platform::rtl::Round(GetDouble(ThisValue)));
  } else {
    TQvlDataType::ConvertTo(ThisValue, OtherValue, OtherType);
  }
}

void TQvlFloatType::ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                const TQvlDataType* OtherType) const {
  const int16_t other = OtherType->ColumnType();
  if (OtherType->IsNull(OtherValue)) {
    SetNullOrDefault(ThisValue);
  } else if (other == ColumnType()) {
    Assign(ThisValue, OtherValue, OtherType);
  } else if (IsIntegerTypeCode(other)) {
    // Read before InitValue resets the target, because source and target may be the same value and
    // the number would then be lost.
    const int64_t number = OtherType->GetInteger(OtherValue);
    // A value converted into itself takes this type's code.
    if (&ThisValue == &OtherValue) InitValue(ThisValue);
    SetInteger(ThisValue, number);
  } else {
    TQvlDataType::ConvertFrom(ThisValue, OtherValue, OtherType);
  }
}

String TQvlFloatType::ConvertToString(const TQvlDataValue& ThisValue) const {
  if (IsNull(ThisValue)) return {};
  return FloatToStrDot(GetDouble(ThisValue));
}

// The empty text stands for NULL, mirroring ConvertToString, and so raises on a non-nullable type.
void TQvlFloatType::ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const {
  if (Str.empty())
    SetNull(ThisValue);
  else
    SetDouble(ThisValue, StrToFloatDot(Str));
}

const TQvlDataType* TQvlFloatType::GetResultDataType(TQvlDataUnaryOperator) const {
  return nullptr;
}

// Operators other than these four, or an operand that is not numeric, give no result type. The
// result keeps this type's scale and level.
const TQvlDataType* TQvlFloatType::GetResultDataTypeWith(TQvlDataBinaryOperator Op,
                                                         const TQvlDataType* DataType1,
                                                         const TQvlDataType* DataType2) const {
  if (Op != dboPlus && Op != dboMinus && Op != dboMultiply && Op != dboDivide) return nullptr;
  if (!IsNumericTypeCode(DataType1->ColumnType()) || !IsNumericTypeCode(DataType2->ColumnType()))
    return nullptr;
  // Nullable when either operand is, so that a NULL operand can give NULL.
  return GetNullableType(Nullable() || DataType1->Nullable() || DataType2->Nullable());
}

void TQvlFloatType::CalculateWith(TQvlDataBinaryOperator Op, const TQvlDataValue& DataValue1,
                                  const TQvlDataValue& DataValue2, TQvlDataValue& ResultValue,
                                  const TQvlDataType* DataType1, const TQvlDataType* DataType2,
                                  const TQvlDataType* ResultType) const {
  // Tested before the operator, so NULL divided by 0 is NULL and not an error. The result type
  // must be nullable here, or SetNull raises.
  if (DataType1->IsNull(DataValue1) || DataType2->IsNull(DataValue2)) {
    ResultType->SetNull(ResultValue);
    return;
  }
  const double a = DataType1->GetDouble(DataValue1);
  // Both operands are doubles by now, so two integers divide with a fraction: 7 / 2 gives 3.5.
  const double b = DataType2->GetDouble(DataValue2);
  double result = 0;
  switch (Op) {
    case dboPlus:
      result = a + b;
      break;
    case dboMinus:
      result = a - b;
      break;
    case dboMultiply:
      result = a * b;
      break;
    case dboDivide:
      // Floating-point division by zero would yield an infinity or NaN without an error, so it is
      // stopped here. The test also catches -0.0.
      if (b == 0) throw EQvlEngine(kMsgDivisionByZero, platform::rtl::FormatArgs{});
      result = a / b;
      break;
    default:
      TQvlDataType::CalculateWith(Op, DataValue1, DataValue2, ResultValue, DataType1, DataType2,
                                  ResultType);
      // Leaves before the final SetDouble, which would overwrite the base's outcome with the
      // initial 0.
      return;
  }
  ResultType->SetDouble(ResultValue, result);
}

void TQvlFloatType::CalculateWith(TQvlDataUnaryOperator, TQvlDataValue& ThisValue,
                                  const TQvlDataValue& ArgumentValue,
                                  const TQvlDataType* ArgumentType) const {
  // NULL stays NULL, which requires this type to be nullable; other values have their sign
  // reversed, so 2.5 becomes -2.5.
  if (ArgumentType->IsNull(ArgumentValue))
    SetNull(ThisValue);
  else
    SetDouble(ThisValue, -ArgumentType->GetDouble(ArgumentValue));
}

}  // namespace engine
