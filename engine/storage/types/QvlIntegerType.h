// The seven integer kinds of the data types (Boolean, Byte, Int16, LongInt,
// RecordId, Link, Int64): limits, storage, comparison, conversion and the
// arithmetic with its result types.
#pragma once

#include <cstdint>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/types/QvlNumericType.h"

namespace engine {

// Kind limits and widths, by code (0 for a code that is no integer kind).
int64_t IntegerKindMinimum(int16_t ColumnType);
int64_t IntegerKindMaximum(int16_t ColumnType);
int32_t IntegerKindBytes(int16_t ColumnType);
// "Boolean", "Byte", "SmallInt", "Integer", "RecordId", "Link", "BigInt".
String IntegerKindSqlName(int16_t ColumnType);
// Engine error 81 (value, kind, limits) unless the number, or the integer
// nearest the float, lies in the kind's range.
void CheckIntegerKindRange(int16_t ColumnType, int64_t Value);
void CheckIntegerKindRange(int16_t ColumnType, double Value);
// The same before Value (of Source) is converted into Target: when Target is
// an integer type and Value a number, not NULL, the number must lie in its
// kind's range (the conversion would keep its low bits).
void CheckIntegerTarget(const TQvlDataType* Target, const TQvlDataValue& Value, const TQvlDataType* Source);
// Every value of Type (an integer kind or Float) is one of the integer
// kind's; false for other types.
bool IntegerKindHoldsAll(int16_t ColumnType, const TQvlDataType* Type);

// Where a field image of an integer type keeps its parts, for readers that
// take many images of one type at a time: the number's offset and width in
// bytes, and the offset of the null byte (-1: none). A nullable id kind is
// NULL when its number is 0.
struct TQvlIntegerImage {
  int8_t NullAt = -1;
  uint8_t DataAt = 0;
  uint8_t Width = 4;
  bool ZeroIsNull = false;
};

// The number of a field image laid out as Layout says; false for NULL.
inline bool ReadIntegerImage(const TQvlIntegerImage& Layout, const uint8_t* Field, int64_t& Value) {
  if (Layout.NullAt >= 0 && Field[Layout.NullAt] == 0) return false;
  const uint8_t* data = Field + Layout.DataAt;
  switch (Layout.Width) {
    case 1: Value = data[0]; break;
    case 2: Value = TmkMemory::ReadInt16(data, 0); break;
    case 8: Value = TmkMemory::ReadInt64(data, 0); break;
    default: Value = TmkMemory::ReadInt32(data, 0); break;
  }
  return !(Layout.ZeroIsNull && Value == 0);
}

// One step of integer arithmetic on plain numbers, as the integer kinds
// calculate it (plus, minus and multiply wrap on 64 bits; DIV and MOD), for
// programs that run many rows without values. False where the kinds would
// raise (a zero divisor, the minimum DIV -1, a result outside [Minimum,
// Maximum]) or for another operator: the caller leaves that row to the types.
inline bool IntegerArithmeticStep(TQvlDataBinaryOperator Op, int64_t Left, int64_t Right, int64_t Minimum,
                                  int64_t Maximum, int64_t& Result) {
  const auto a = static_cast<uint64_t>(Left);
  const auto b = static_cast<uint64_t>(Right);
  switch (Op) {
    case dboPlus: Result = static_cast<int64_t>(a + b); break;
    case dboMinus: Result = static_cast<int64_t>(a - b); break;
    case dboMultiply: Result = static_cast<int64_t>(a * b); break;
    case dboDiv:
      if (Right == 0 || (Left == INT64_MIN && Right == -1)) return false;
      Result = Left / Right;
      break;
    case dboMod:
      if (Right == 0) return false;
      Result = Right == -1 ? 0 : Left % Right;
      break;
    default: return false;
  }
  return Result >= Minimum && Result <= Maximum;
}

// One integer kind. RecordId and Link never carry a null byte; a nullable
// one is NULL when its value is 0. Wrapping arithmetic (plus, minus,
// multiply, negate, inc) runs on 64 bits; every result goes through the
// result type's range check. Division and modulo by zero, and the one
// 64-bit quotient that does not fit (minimum div -1), raise engine error 178.
class TQvlIntegerType : public TQvlNumericType {
 public:
  // Made by the factories (TQvlDataType::GetDataType); ColumnType is one of
  // the seven integer codes.
  TQvlIntegerType(int16_t ColumnType, bool Nullable, int16_t Level);

  using TQvlDataType::CalculateWith;
  using TQvlDataType::GetResultDataType;
  using TQvlDataType::SetReference;

  // This kind is wider than the other integer kind.
  bool IsBigger(const TQvlDataType* IntegerType) const;

  // Where a field image of this type keeps its parts.
  TQvlIntegerImage Image() const;

  int16_t GetDataSize() const override;
  String GetSqlName() const override;
  String GetQplName() const override;
  void GetDefault(TQvlDataValue& ThisValue) const override;
  void GetMaximum(TQvlDataValue& ThisValue) const override;
  void GetMinimum(TQvlDataValue& ThisValue) const override;
  int32_t GetSize(const TQvlDataValue& ThisValue) const override;
  void CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const override;
  void SetReference(TQvlDataValue& ThisValue, void* Ref) const override;
  void SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType) const override;
  void Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
              const TQvlDataType* OtherType) const override;
  bool IsNull(const TQvlDataValue& ThisValue) const override;
  void SetNull(TQvlDataValue& ThisValue) const override;
  // Outside the kind's range: engine error 81 (value, SQL name, minimum,
  // maximum); nothing is written then. Stored in the width of the value's
  // own code (which must fit the value too); a value of no integer code
  // fails as in the base.
  void SetInteger(TQvlDataValue& ThisValue, int64_t Value) const override;
  // Read by the value's own code; a code of no integer kind gives 0.
  int64_t GetInteger(const TQvlDataValue& ThisValue) const override;
  double GetDouble(const TQvlDataValue& ThisValue) const override;
  bool CanCompareTo(const TQvlDataType* OtherType) const override;
  int32_t CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType, TStrCmpOptions Options) const override;
  bool CanConvertTo(const TQvlDataType* OtherType, bool Explicitly) const override;
  bool CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const override;
  void ConvertTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue,
                 const TQvlDataType* OtherType) const override;
  void ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                   const TQvlDataType* OtherType) const override;
  String ConvertToString(const TQvlDataValue& ThisValue) const override;
  void ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const override;
  const TQvlDataType* GetResultDataType(TQvlDataUnaryOperator Op) const override;
  const TQvlDataType* GetResultDataTypeWith(TQvlDataBinaryOperator Op,
                                            const TQvlDataType* DataType1,
                                            const TQvlDataType* DataType2) const override;
  void CalculateWith(TQvlDataBinaryOperator Op, const TQvlDataValue& DataValue1,
                     const TQvlDataValue& DataValue2, TQvlDataValue& ResultValue,
                     const TQvlDataType* DataType1, const TQvlDataType* DataType2,
                     const TQvlDataType* ResultType) const override;
  void CalculateWith(TQvlDataUnaryOperator Op, TQvlDataValue& ThisValue,
                     const TQvlDataValue& ArgumentValue,
                     const TQvlDataType* ArgumentType) const override;

 private:
  // Engine error 81 when Value lies outside the kind's range.
  // The common kinds are checked inline, the rest out of line.
  static void CheckRange(int16_t Kind, int64_t Value) {
    if (Kind == kQvlTypeInt64) return;
    if (Kind == kQvlTypeLongInt && Value >= INT32_MIN && Value <= INT32_MAX) return;
    CheckWideRange(Kind, Value);
  }
  static void CheckWideRange(int16_t Kind, int64_t Value);
  // RecordId and Link: NULL is the value 0, never a null byte.
  bool IsIdKind() const { return ColumnType() == kQvlTypeRecordId || ColumnType() == kQvlTypeLink; }
};

}  // namespace engine
