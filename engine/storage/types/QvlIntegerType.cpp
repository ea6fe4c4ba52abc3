// The integer kinds: storage by kind, range checks, implicit conversions,
// result types and the 64-bit arithmetic (wrapping, never undefined).
#include "engine/storage/types/QvlIntegerType.h"

#include <cstring>
#include <limits>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/base/mkStrUtils.h"
#include "platform/rtl/Math.h"

namespace engine {

using platform::rtl::IntToStr;

namespace {

constexpr int16_t kNoType = -2;  // "none" in the result-type table

// Wrapping 64-bit arithmetic through unsigned numbers.
int64_t WrapAdd(int64_t A, int64_t B) {
  // Signed overflow is undefined in C++, while unsigned sums wrap modulo 2^64. The largest Int64
  // plus 1 thus gives the smallest one.
  return static_cast<int64_t>(static_cast<uint64_t>(A) + static_cast<uint64_t>(B));
}
int64_t WrapSub(int64_t A, int64_t B) {
  return static_cast<int64_t>(static_cast<uint64_t>(A) - static_cast<uint64_t>(B));
}
int64_t WrapMul(int64_t A, int64_t B) {
  // The low 64 bits of a product are the same for signed and unsigned factors, so the cast back
  // gives the right signed result whenever it fits.
  return static_cast<int64_t>(static_cast<uint64_t>(A) * static_cast<uint64_t>(B));
}

[[noreturn]] void RaiseDivisionByZero() { throw EQvlEngine(kMsgDivisionByZero, platform::rtl::FormatArgs{}); }

// Rank used by the result-type table: Int16, Byte, Boolean, the 32-bit kinds,
// Int64.
int RankOf(int16_t ColumnType) {
  // The rank is a column index into the tables of ResultCode, so the two orders must change
  // together. It is no order of size: Int16 comes before Byte. Non-integer codes would also get 3,
  // so callers check for an integer code first.
  switch (ColumnType) {
    case kQvlTypeInt16:
      return 0;
    case kQvlTypeByte:
      return 1;
    case kQvlTypeBoolean:
      return 2;
    case kQvlTypeInt64:
      return 4;
    default:
      return 3;  // LongInt, RecordId, Link
  }
}

// ColumnType is the kind of the operand that decides, chosen by GetResultDataTypeWith. Sums take a
// wider kind where there is one: Byte 200 + 100 = 300 and 0 - 255 = -255 both fit Int16.
int16_t ResultCode(TQvlDataBinaryOperator Op, int16_t ColumnType) {
  //                                   Int16           Byte           Boolean         32-bit          Int64
  static constexpr int16_t kPlus[] = {kQvlTypeLongInt, kQvlTypeInt16, kNoType, kQvlTypeInt64, kQvlTypeInt64};
  // Byte times Byte needs LongInt, not Int16, because 255 * 255 = 65025 is above 32767.
  static constexpr int16_t kMultiply[] = {kQvlTypeLongInt, kQvlTypeLongInt, kNoType, kQvlTypeInt64,
                                          kQvlTypeInt64};
  // These operators keep the operand's kind, except that RecordId and Link share the 32-bit column
  // and come out as LongInt.
  static constexpr int16_t kBitwise[] = {kQvlTypeInt16, kQvlTypeByte, kQvlTypeBoolean, kQvlTypeLongInt,
                                         kQvlTypeInt64};
  const int rank = RankOf(ColumnType);
  switch (Op) {
    case dboPlus:
    case dboMinus:
      return kPlus[rank];
    case dboMultiply:
      return kMultiply[rank];
    case dboDivide:
      // Holds for every integer kind, so 7 / 2 is 3.5. The whole quotient is dboDiv.
      return kQvlTypeFloat;
    case dboDiv:
    case dboMod:
    case dboAnd:
    case dboOr:
      return kBitwise[rank];
  }
  return kNoType;
}

// The implicit conversions between integer kinds: To accepts From.
bool ImplicitlyFrom(int16_t To, int16_t From) {
  // From must already be an integer code, because the 32-bit case merely excludes Int64. That case
  // lets a LongInt into RecordId and Link although it may be negative and their minimum is 0, so a
  // permitted conversion does not promise that each value fits.
  switch (To) {
    case kQvlTypeBoolean:
      return From == kQvlTypeBoolean;
    case kQvlTypeByte:
      return From == kQvlTypeByte || From == kQvlTypeBoolean;
    case kQvlTypeInt16:
      return From == kQvlTypeInt16 || From == kQvlTypeByte || From == kQvlTypeBoolean;
    case kQvlTypeLongInt:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
      return From != kQvlTypeInt64;
    case kQvlTypeInt64:
      return true;
    default:
      return false;
  }
}

// Keeps the bits of the kind's width, as a conversion into the kind does.
int64_t NarrowToKind(int16_t ColumnType, int64_t Value) {
  // Out-of-range numbers are cut, not reported: 70000 as Int16 becomes 70000 - 65536 = 4464, and
  // 300 as Byte becomes 44.
  switch (ColumnType) {
    case kQvlTypeInt16:
      return static_cast<int16_t>(static_cast<uint16_t>(Value));
    case kQvlTypeByte:
      return static_cast<uint8_t>(Value);
    case kQvlTypeBoolean:
      // Boolean tests the whole number instead of cutting it to a byte, so 256 gives 1 and not 0.
      return Value != 0 ? 1 : 0;
    case kQvlTypeLongInt:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
      return static_cast<int32_t>(static_cast<uint32_t>(Value));
    default:
      return Value;
  }
}

// Compares instead of subtracting, since the difference of two 64-bit numbers can overflow and
// turn the sign round.
int32_t CompareNumbers(int64_t A, int64_t B) {
  if (A < B) return kQvlCompareLess;
  if (A > B) return kQvlCompareGreater;
  return kQvlCompareEqual;
}

}  // namespace

int64_t IntegerKindMinimum(int16_t ColumnType) {
  switch (ColumnType) {
    case kQvlTypeInt16:
      return std::numeric_limits<int16_t>::min();
    case kQvlTypeLongInt:
      return std::numeric_limits<int32_t>::min();
    case kQvlTypeInt64:
      return std::numeric_limits<int64_t>::min();
    default:
      // Covers Boolean and Byte, and also RecordId and Link: they are stored in 32 signed bits but
      // have no negative values.
      return 0;
  }
}

int64_t IntegerKindMaximum(int16_t ColumnType) {
  switch (ColumnType) {
    case kQvlTypeBoolean:
      return 1;
    case kQvlTypeByte:
      return 255;
    case kQvlTypeInt16:
      return std::numeric_limits<int16_t>::max();
    case kQvlTypeLongInt:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
      return std::numeric_limits<int32_t>::max();
    case kQvlTypeInt64:
      return std::numeric_limits<int64_t>::max();
    default:
      // An unknown code gets the range 0 to 0, as IntegerKindMinimum gives 0 for it too.
      return 0;
  }
}

// Width of the number alone. GetDataSize adds the null byte, and an unknown code gives 0.
int32_t IntegerKindBytes(int16_t ColumnType) {
  switch (ColumnType) {
    case kQvlTypeBoolean:
    case kQvlTypeByte:
      return 1;
    case kQvlTypeInt16:
      return 2;
    case kQvlTypeLongInt:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
      return 4;
    case kQvlTypeInt64:
      return 8;
    default:
      return 0;
  }
}

TQvlIntegerType::TQvlIntegerType(int16_t ColumnType, bool Nullable, int16_t Level)
    : TQvlNumericType(ColumnType, Nullable, Level) {}

// The relation is strict: no kind is bigger than itself, and no two kinds are each bigger than the
// other. GetResultDataTypeWith needs this, since it hands the question to the bigger type and
// would otherwise go back and forth without end. LongInt, RecordId and Link are not bigger than
// one another.
bool TQvlIntegerType::IsBigger(const TQvlDataType* IntegerType) const {
  const int16_t other = IntegerType->ColumnType();
  const bool small = other == kQvlTypeInt16 || other == kQvlTypeByte || other == kQvlTypeBoolean;
  switch (ColumnType()) {
    case kQvlTypeByte:
      return other == kQvlTypeBoolean;
    case kQvlTypeInt16:
      return other == kQvlTypeByte || other == kQvlTypeBoolean;
    case kQvlTypeLongInt:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
      return small;
    case kQvlTypeInt64:
      return small || other == kQvlTypeLongInt;
    default:
      return false;
  }
}

int16_t TQvlIntegerType::GetDataSize() const {
  // An Int16 with a null byte takes 2 + 1 = 3 bytes.
  return static_cast<int16_t>(IntegerKindBytes(ColumnType()) + (HasNullByte() ? 1 : 0));
}

String TQvlIntegerType::GetSqlName() const { return IntegerKindSqlName(ColumnType()); }

String IntegerKindSqlName(int16_t ColumnType) {
  switch (ColumnType) {
    case kQvlTypeBoolean:
      return u"Boolean";
    case kQvlTypeByte:
      return u"Byte";
    case kQvlTypeInt16:
      return u"SmallInt";
    case kQvlTypeRecordId:
      return u"RecordId";
    case kQvlTypeLink:
      return u"Link";
    case kQvlTypeInt64:
      return u"BigInt";
    default:
      return u"Integer";
  }
}

void TQvlIntegerType::CheckWideRange(int16_t Kind, int64_t Value) { CheckIntegerKindRange(Kind, Value); }

// Both bounds are allowed values. The error carries the value, the kind's SQL name and the two
// bounds.
void CheckIntegerKindRange(int16_t ColumnType, int64_t Value) {
  const int64_t minimum = IntegerKindMinimum(ColumnType);
  const int64_t maximum = IntegerKindMaximum(ColumnType);
  if (Value < minimum || Value > maximum)
    throw EQvlEngine(kMsgValueOutOfTypeRange,
                     {IntToStr(Value), IntegerKindSqlName(ColumnType), IntToStr(minimum), IntToStr(maximum)});
}

// The limits are half a unit outside the kind's range, with the lower one included and the upper
// one not. For Byte, -0.5 and 255.4 pass and 255.5 is refused. For Int64 the half is lost in the
// double, so the test becomes -2^63 <= Value < 2^63.
void CheckIntegerKindRange(int16_t ColumnType, double Value) {
  const int64_t minimum = IntegerKindMinimum(ColumnType);
  const int64_t maximum = IntegerKindMaximum(ColumnType);
  // Halves round to the nearest integer; the bounds of Int64 are powers of
  // two, held exactly.
  if (Value >= static_cast<double>(minimum) - 0.5 && Value < static_cast<double>(maximum) + 0.5) return;
  // NaN fails both comparisons and so ends here too.
  throw EQvlEngine(kMsgValueOutOfTypeRange,
                   {FloatToStrDot(Value), IntegerKindSqlName(ColumnType), IntToStr(minimum), IntToStr(maximum)});
}

// Raises the range error that ConvertFrom does not: converting 300 into a Byte there stores 44,
// while this check throws. Unassigned values, NULL, non-numeric sources and targets that are no
// integer type pass without a check.
void CheckIntegerTarget(const TQvlDataType* Target, const TQvlDataValue& Value, const TQvlDataType* Source) {
  if (Target == nullptr || Source == nullptr || !Value.Assigned ||
      dynamic_cast<const TQvlIntegerType*>(Target) == nullptr) {
    return;
  }
  const int16_t from = Source->ColumnType();
  if (!IsNumericTypeCode(from) || Source->IsNull(Value)) return;
  // A Float is tested as a double, before any rounding to 64 bits, so that a number far beyond
  // Int64 is still seen as out of range.
  if (from == kQvlTypeFloat)
    CheckIntegerKindRange(Target->ColumnType(), Source->GetDouble(Value));
  else
    CheckIntegerKindRange(Target->ColumnType(), Source->GetInteger(Value));
}

// Compares whole ranges and is therefore stricter than ImplicitlyFrom: LongInt holds every
// RecordId, but RecordId does not hold every LongInt, as its minimum is 0.
bool IntegerKindHoldsAll(int16_t ColumnType, const TQvlDataType* Type) {
  if (Type == nullptr || !IsIntegerTypeCode(ColumnType)) return false;
  const int16_t code = Type->ColumnType();
  return IsIntegerTypeCode(code) && IntegerKindMinimum(code) >= IntegerKindMinimum(ColumnType) &&
         IntegerKindMaximum(code) <= IntegerKindMaximum(ColumnType);
}

String TQvlIntegerType::GetQplName() const { return u"Integer"; }

// For a nullable id kind a stored zero is also the mark of NULL, so this default reads back as
// NULL.
void TQvlIntegerType::GetDefault(TQvlDataValue& ThisValue) const { SetInteger(ThisValue, 0); }

void TQvlIntegerType::GetMaximum(TQvlDataValue& ThisValue) const {
  SetInteger(ThisValue, IntegerKindMaximum(ColumnType()));
}

void TQvlIntegerType::GetMinimum(TQvlDataValue& ThisValue) const {
  // NULL is the lowest value of a nullable type from level 4 on. At lower levels the kind's own
  // minimum is used.
  if (Level() > 3 && Nullable())
    SetNull(ThisValue);
  else
    SetInteger(ThisValue, IntegerKindMinimum(ColumnType()));
}

int32_t TQvlIntegerType::GetSize(const TQvlDataValue&) const { return DataSize(); }

void TQvlIntegerType::CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const {
  if (IsEmpty(ThisValue)) {
    DoneValue(OtherValue);
  } else if (ThisValue.IsReference()) {
    OtherValue.TakeCode(ThisValue.ColumnType);
    // Both values then point at the same field, and a write through one shows in the other.
    OtherValue.DataPtr = ThisValue.DataPtr;
  } else {
    // A target that already has a code keeps it, so copying into a reference writes to the field
    // it points at. The bytes are taken as they are, null byte included, and memmove allows the
    // two fields to overlap.
    if (IsEmpty(OtherValue)) OtherValue.TakeCode(ThisValue.ColumnType);
    std::memmove(OtherValue.FieldBytes(), ThisValue.FieldBytes(), static_cast<size_t>(DataSize()));
  }
}

// The value borrows the field and copies nothing, so the memory must stay valid as long as the
// reference is used.
void TQvlIntegerType::SetReference(TQvlDataValue& ThisValue, void* Ref) const {
  ThisValue.TakeCode(QvlReferenceCode(ColumnType()));
  ThisValue.DataPtr = static_cast<uint8_t*>(Ref);
}

void TQvlIntegerType::SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                   const TQvlDataType* OtherType) const {
  // The address is taken before TakeCode changes ThisValue, which matters when both arguments are
  // the same value.
  uint8_t* bytes = const_cast<uint8_t*>(OtherValue.FieldBytes());
  // Takes the other type's code, not this type's, so that GetInteger and SetInteger use the width
  // the field really has.
  ThisValue.TakeCode(QvlReferenceCode(OtherType->ColumnType()));
  ThisValue.DataPtr = bytes;
}

// Unlike ConvertFrom this does not narrow: the number goes to SetInteger as it is, and one outside
// this kind's range raises an error. An empty source is handled before the NULL test, which would
// read its bytes.
void TQvlIntegerType::Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                             const TQvlDataType* OtherType) const {
  if (!IsIntegerTypeCode(OtherType->ColumnType())) RaiseTypeMismatch(OtherType, this);
  if (IsEmpty(OtherValue))
    DoneValue(ThisValue);
  else if (OtherType->IsNull(OtherValue))
    SetNull(ThisValue);
  else
    SetInteger(ThisValue, OtherType->GetInteger(OtherValue));
}

bool TQvlIntegerType::IsNull(const TQvlDataValue& ThisValue) const {
  if (!Nullable()) return false;
  // A nullable id kind has no null byte to look at. Zero in its four bytes is NULL, so it cannot
  // hold 0 as a number.
  if (IsIdKind()) return TmkMemory::ReadInt32(ThisValue.FieldBytes(), 0) == 0;
  return NullByteIsClear(ThisValue);
}

void TQvlIntegerType::SetNull(TQvlDataValue& ThisValue) const {
  if (!Nullable()) RaiseNotNullable(SqlName());
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(ColumnType());
  // Writes the form that IsNull reads back: a zero number for an id kind, a cleared null byte for
  // the others.
  if (IsIdKind())
    TmkMemory::WriteInt32(ThisValue.FieldBytes(), 0, 0);
  else
    WriteNullByte(ThisValue, false);
}

void TQvlIntegerType::SetInteger(TQvlDataValue& ThisValue, int64_t Value) const {
  CheckRange(ColumnType(), Value);
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(ColumnType());
  // Stored in the width of the value's own code, as GetInteger reads it: a
  // reference made from another kind's field is never written past its end.
  const int16_t kind = ThisValue.Code();
  if (kind != ColumnType()) {
    if (!IsIntegerTypeCode(kind)) TQvlDataType::SetInteger(ThisValue, Value);
    // The number has to fit the field as well as this type. Writing 300 through a LongInt type
    // into a referenced Byte field passes the first check and fails this one.
    CheckRange(kind, Value);
  }
  uint8_t* data = ThisValue.FieldBytes() + DataOffset();
  switch (kind) {
    case kQvlTypeBoolean:
      data[0] = Value != 0 ? 1 : 0;
      break;
    case kQvlTypeByte:
      data[0] = static_cast<uint8_t>(Value);
      break;
    case kQvlTypeInt16:
      TmkMemory::WriteInt16(data, 0, static_cast<int16_t>(Value));
      break;
    case kQvlTypeInt64:
      TmkMemory::WriteInt64(data, 0, Value);
      break;
    default:
      TmkMemory::WriteInt32(data, 0, static_cast<int32_t>(Value));
      break;
  }
  // Without this a value that was NULL before would still read as NULL after a number is stored.
  WriteNullByte(ThisValue, true);
}

TQvlIntegerImage TQvlIntegerType::Image() const {
  TQvlIntegerImage image;
  image.Width = static_cast<uint8_t>(IntegerKindBytes(ColumnType()));
  // Without a null byte NullAt and DataAt keep the defaults of the image structure. A nullable id
  // kind is described by ZeroIsNull instead.
  if (HasNullByte()) {
    image.NullAt = static_cast<int8_t>(NullByteOffset());
    image.DataAt = static_cast<uint8_t>(DataOffset());
  }
  image.ZeroIsNull = Nullable() && IsIdKind();
  return image;
}

// The width comes from the value's own code, not from this type, so a reference to another kind's
// field is read correctly. The signed kinds are sign-extended, and Byte gives 0 to 255. NULL is
// not tested, so callers ask IsNull first.
int64_t TQvlIntegerType::GetInteger(const TQvlDataValue& ThisValue) const {
  const uint8_t* data = ThisValue.FieldBytes() + DataOffset();
  switch (ThisValue.Code()) {
    case kQvlTypeInt16:
      return TmkMemory::ReadInt16(data, 0);
    case kQvlTypeByte:
    case kQvlTypeBoolean:
      return data[0];
    case kQvlTypeLongInt:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
      return TmkMemory::ReadInt32(data, 0);
    case kQvlTypeInt64:
      return TmkMemory::ReadInt64(data, 0);
    default:
      return 0;
  }
}

double TQvlIntegerType::GetDouble(const TQvlDataValue& ThisValue) const {
  // Numbers beyond 2^53 may be rounded to the nearest double.
  return static_cast<double>(GetInteger(ThisValue));
}

bool TQvlIntegerType::CanCompareTo(const TQvlDataType* OtherType) const {
  return IsIntegerTypeCode(OtherType->ColumnType());
}

int32_t TQvlIntegerType::CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                   const TQvlDataType* OtherType, TStrCmpOptions) const {
  // Tested before the numbers are read, because GetInteger would return whatever bytes a NULL
  // holds.
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return kQvlCompareNull;
  return CompareNumbers(GetInteger(ThisValue), OtherType->GetInteger(OtherValue));
}

bool TQvlIntegerType::CanConvertTo(const TQvlDataType* OtherType, bool Explicitly) const {
  if (IsIntegerTypeCode(OtherType->ColumnType()))
    return OtherType->CanConvertFrom(this, Explicitly);
  return TQvlDataType::CanConvertTo(OtherType, Explicitly);
}

bool TQvlIntegerType::CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const {
  const int16_t other = OtherType->ColumnType();
  if (other == kQvlTypeNull) return true;
  // An explicit conversion is allowed between any two integer kinds, even where bits may be lost.
  // An implicit one follows ImplicitlyFrom.
  if (IsIntegerTypeCode(other)) return Explicitly || ImplicitlyFrom(ColumnType(), other);
  return TQvlDataType::CanConvertFrom(OtherType, Explicitly);
}

void TQvlIntegerType::ConvertTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue,
                                const TQvlDataType* OtherType) const {
  const int16_t other = OtherType->ColumnType();
  // NULL comes first, so the branches below can read the number without testing again.
  if (IsNull(ThisValue))
    OtherType->SetNullOrDefault(OtherValue);
  else if (other == kQvlTypeFloat)
    OtherType->SetInteger(OtherValue, GetInteger(ThisValue));
  else if (IsStringTypeCode(other))
    OtherType->SetWideString(OtherValue, ConvertToString(ThisValue));
  else if (IsIntegerTypeCode(other))
    OtherType->ConvertFrom(OtherValue, ThisValue, this);
  else
    TQvlDataType::ConvertTo(ThisValue, OtherValue, OtherType);
}

void TQvlIntegerType::ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                  const TQvlDataType* OtherType) const {
  const int16_t other = OtherType->ColumnType();
  // Strings and the remaining types go to the base class. Past this point the source is a Float,
  // NULL or an integer.
  if (other != kQvlTypeFloat && other != kQvlTypeNull && !IsIntegerTypeCode(other)) {
    TQvlDataType::ConvertFrom(ThisValue, OtherValue, OtherType);
    return;
  }
  if (OtherType->IsNull(OtherValue)) {
    SetNullOrDefault(ThisValue);
    return;
  }
  // The number is read before InitValue below, which resets the source when a value is converted
  // into itself.
  const int64_t number = other == kQvlTypeFloat
                             ? platform::rtl::Round(OtherType->GetDouble(OtherValue))
                             : OtherType->GetInteger(OtherValue);
  // A value converted into itself takes this type's code.
  if (&ThisValue == &OtherValue) InitValue(ThisValue);
  // Cuts the number to the kind's width before the range check in SetInteger sees it, so -1 into a
  // Byte is stored as 255 instead of raising an error.
  SetInteger(ThisValue, NarrowToKind(ColumnType(), number));
}

String TQvlIntegerType::ConvertToString(const TQvlDataValue& ThisValue) const {
  // NULL gives the empty text, which ConvertFromString turns back into NULL.
  if (IsNull(ThisValue)) return {};
  const int64_t number = GetInteger(ThisValue);
  if (ColumnType() == kQvlTypeBoolean) return number != 0 ? u"True" : u"False";
  return IntToStr(number);
}

void TQvlIntegerType::ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const {
  if (Str.empty()) {
    SetNull(ThisValue);
  } else if (ColumnType() == kQvlTypeBoolean) {
    // Boolean takes the two words and no digits: the text 1 raises the range error.
    if (CompareTextBuiltIn(Str, u"True") == 0)
      SetInteger(ThisValue, 1);
    else if (CompareTextBuiltIn(Str, u"False") == 0)
      SetInteger(ThisValue, 0);
    else
      throw EQvlEngine(kMsgValueOutOfTypeRange, {u"Boolean", u"0..1"});
  } else {
    // The parsed number is not narrowed, so the text 300 raises an error for a Byte, where
    // converting the integer 300 would store 44.
    SetInteger(ThisValue, platform::rtl::StrToInt64(Str));
  }
}

const TQvlDataType* TQvlIntegerType::GetResultDataType(TQvlDataUnaryOperator Op) const {
  if (Op != duoMinus) return nullptr;
  // A negated Byte goes down to -255, which needs a signed kind. The other kinds keep their own
  // type, and operators other than minus have no result type here.
  if (ColumnType() == kQvlTypeByte) return GetDataType(kQvlTypeInt16, Nullable(), Level());
  return this;
}

const TQvlDataType* TQvlIntegerType::GetResultDataTypeWith(TQvlDataBinaryOperator Op,
                                                           const TQvlDataType* DataType1,
                                                           const TQvlDataType* DataType2) const {
  if (!IsIntegerTypeCode(DataType1->ColumnType()) || !IsIntegerTypeCode(DataType2->ColumnType()))
    return nullptr;
  // The two types are told apart by address, so this type should be one of the pair. The cast
  // below relies on the integer code test above.
  const TQvlDataType* other = DataType1 == this ? DataType2 : DataType1;
  // The bigger kind decides. For Byte + LongInt asked of the Byte type, the question passes to
  // LongInt, which answers Int64. It goes no further, since Byte is not bigger than LongInt.
  if (static_cast<const TQvlIntegerType*>(other)->IsBigger(this))
    return other->GetResultDataTypeWith(Op, DataType1, DataType2);
  const int16_t code = ResultCode(Op, ColumnType());
  if (code == kNoType) return nullptr;
  // The result can be NULL as soon as one operand can, which CalculateWith needs to store a NULL
  // result. The level is that of the deciding type.
  return GetDataType(code, DataType1->Nullable() || DataType2->Nullable(), Level());
}

void TQvlIntegerType::CalculateWith(TQvlDataBinaryOperator Op, const TQvlDataValue& DataValue1,
                                    const TQvlDataValue& DataValue2, TQvlDataValue& ResultValue,
                                    const TQvlDataType* DataType1, const TQvlDataType* DataType2,
                                    const TQvlDataType* ResultType) const {
  // NULL in either operand makes the result NULL before the operator is looked at, so NULL divided
  // by zero gives NULL and no error.
  if (DataType1->IsNull(DataValue1) || DataType2->IsNull(DataValue2)) {
    ResultType->SetNull(ResultValue);
    return;
  }
  const int64_t a = DataType1->GetInteger(DataValue1);
  const int64_t b = DataType2->GetInteger(DataValue2);
  int64_t result = 0;
  switch (Op) {
    case dboPlus:
      result = WrapAdd(a, b);
      break;
    case dboMinus:
      result = WrapSub(a, b);
      break;
    case dboMultiply:
      result = WrapMul(a, b);
      break;
    case dboDivide:
      if (b == 0) RaiseDivisionByZero();
      // The result is a Float, so it is stored as a double and the method returns before the
      // integer store at the end. Both operands are converted first, or C++ would cut the fraction
      // off.
      ResultType->SetDouble(ResultValue, static_cast<double>(a) / static_cast<double>(b));
      return;
    case dboDiv:
      // The one quotient that does not fit 64 bits is reported like a zero
      // divisor rather than trapping.
      if (b == 0 || (a == std::numeric_limits<int64_t>::min() && b == -1)) RaiseDivisionByZero();
      // C++ division drops the fraction towards zero, so -7 div 2 is -3.
      result = a / b;
      break;
    case dboMod:
      if (b == 0) RaiseDivisionByZero();
      // The remainder by -1 is 0 for every number. It is not left to the processor because the
      // smallest Int64 % -1 overflows and is undefined. Otherwise the remainder has the sign of
      // the dividend: -7 mod 2 is -1.
      result = b == -1 ? 0 : a % b;
      break;
    case dboAnd:
      result = a & b;
      break;
    case dboOr:
      result = a | b;
      break;
    default:
      TQvlDataType::CalculateWith(Op, DataValue1, DataValue2, ResultValue, DataType1, DataType2,
                                  ResultType);
      return;
  }
  // The 64-bit result still has to pass the range check of the result type. For Int16, -32768 div
  // -1 gives 32768, one too many, and raises an error.
  ResultType->SetInteger(ResultValue, result);
}

void TQvlIntegerType::CalculateWith(TQvlDataUnaryOperator Op, TQvlDataValue& ThisValue,
                                    const TQvlDataValue& ArgumentValue,
                                    const TQvlDataType* ArgumentType) const {
  if (ArgumentType->IsNull(ArgumentValue)) {
    // The result goes into this type, so a NULL argument needs this type to be nullable.
    SetNull(ThisValue);
    return;
  }
  const int64_t argument = ArgumentType->GetInteger(ArgumentValue);
  int64_t result = 0;
  switch (Op) {
    case duoMinus:
      // Negating the smallest Int64 wraps back to itself. In a narrower kind the negated minimum
      // fits 64 bits and is caught by the range check in SetInteger.
      result = WrapSub(0, argument);
      break;
    case duoNot:
      // Flips all 64 bits, so 5 becomes -6, and this type must have room for the result.
      result = ~argument;
      break;
    case duoInc:
      result = WrapAdd(argument, 1);
      // Wraps at the largest Int64. In a narrower kind, going past the maximum, as 255 + 1 in a
      // Byte, is refused when the result is stored.
      break;
    default:
      TQvlDataType::CalculateWith(Op, ThisValue, ArgumentValue, ArgumentType);
      return;
  }
  SetInteger(ThisValue, result);
}

}  // namespace engine
