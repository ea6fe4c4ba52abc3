// The Float data type (an 8-byte double): storage, comparison to 15
// significant digits, conversion with half-to-even rounding, arithmetic.
#pragma once

#include <cstdint>

#include "engine/storage/types/QvlNumericType.h"

namespace engine {

// Significant digits a Float comparison uses.
inline constexpr int16_t kQvlFloatPrecision = 15;

// A Float of a declared scale (decimal places: part of the type's identity,
// not of its arithmetic). A nullable Float always has a null byte.
class TQvlFloatType : public TQvlNumericType {
 public:
  // Made by the factories (TQvlDataType::GetFloatType).
  TQvlFloatType(int16_t DataType, bool Nullable, int16_t Scale, int16_t Level);

  using TQvlDataType::CalculateWith;
  using TQvlDataType::GetResultDataType;
  using TQvlDataType::SetReference;

  int16_t Precision() const { return FPrecision; }
  // Nothing in the class changes the scale after construction, so a Float of another scale is
  // another type object, reached through the factories.
  int16_t Scale() const { return FScale; }

  int16_t GetDataSize() const override;
  String GetSqlName() const override;
  String GetQplName() const override;
  // Keep the scale.
  const TQvlDataType* GetNullableType(bool Nullable) const override;
  const TQvlDataType* GetLevelType(int16_t Level) const override;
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
  // The integer arithmetic calls this on its result type when an operand of a division is NULL.
  // The result type is made nullable if either operand is.
  void SetNull(TQvlDataValue& ThisValue) const override;
  // TQvlIntegerType::ConvertTo hands its 64-bit number straight to this method. A double has 53
  // significant bits, so larger integers can lose their last digits: 9007199254740993 becomes
  // 9007199254740992.
  void SetInteger(TQvlDataValue& ThisValue, int64_t Value) const override;
  // Also receives the quotient of an integer dboDivide, whose result type is Float: 7 / 2 arrives
  // here as 3.5.
  void SetDouble(TQvlDataValue& ThisValue, double Value) const override;
  double GetDouble(const TQvlDataValue& ThisValue) const override;
  // TQvlIntegerType::CanCompareTo accepts integer codes and nothing else, so a mixed pair has to
  // be asked from the Float side.
  bool CanCompareTo(const TQvlDataType* OtherType) const override;
  // With 15 digits compared, equality is not bitwise: 0.1 + 0.2 is stored as 0.30000000000000004
  // and still equals 0.3. Code that hashes or matches the raw bytes would disagree with this
  // order.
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
  // TQvlIntegerType::GetResultDataTypeWith returns nullptr as soon as one operand is no integer,
  // so it gives no result type for a mixed Float and integer pair.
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
  int16_t FPrecision;
  // Part of the type's identity, so a cache lookup that ignored it would hand out a Float of the
  // wrong scale.
  int16_t FScale;
};

}  // namespace engine
