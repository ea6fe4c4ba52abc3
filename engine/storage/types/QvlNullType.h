// The null type of the data types (code -1): the type of the NULL literal in
// expressions. Every value of it is NULL, and every operation with it gives
// NULL.
#pragma once

#include <cstdint>

#include "engine/storage/types/QvlData.h"

namespace engine {

class TQvlNullType : public TQvlDataType {
 public:
  // Made by Obtain (the factories); always nullable.
  explicit TQvlNullType(int16_t Level);

  // The cached null type of that level.
  static const TQvlDataType* Obtain(int16_t Level);

  using TQvlDataType::SetAnsiString;
  using TQvlDataType::SetWideString;

  // The value's whole 16-bit code is -1.
  bool IsTypeOf(const TQvlDataValue& Value) const override;
  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  String GetSqlName() const override;
  String GetQplName() const override;
  const TQvlDataType* GetNullableType(bool Nullable) const override;
  const TQvlDataType* GetLevelType(int16_t Level) const override;
  // These do nothing.
  void GetDefault(TQvlDataValue& ThisValue) const override;
  void GetMaximum(TQvlDataValue& ThisValue) const override;
  void GetMinimum(TQvlDataValue& ThisValue) const override;
  int32_t GetSize(const TQvlDataValue& ThisValue) const override;
  // The target becomes NULL.
  void CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const override;
  // Fail with "Null type cannot be a reference.".
  void SetReference(TQvlDataValue& ThisValue, void* Ref) const override;
  void SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType) const override;
  // The value becomes NULL.
  void Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
              const TQvlDataType* OtherType) const override;
  bool IsNull(const TQvlDataValue& ThisValue) const override;
  // The value takes the code -1.
  void SetNull(TQvlDataValue& ThisValue) const override;
  const TQvlDataType* GetSuperType(const TQvlDataType* OtherType) const override;
  // This type, for every operator.
  const TQvlDataType* GetResultDataType(TQvlDataUnaryOperator Op) const override;
  const TQvlDataType* GetResultDataTypeWith(TQvlDataBinaryOperator Op,
                                            const TQvlDataType* DataType1,
                                            const TQvlDataType* DataType2) const override;
  // The result type's NULL.
  void CalculateWith(TQvlDataBinaryOperator Op, const TQvlDataValue& DataValue1,
                     const TQvlDataValue& DataValue2, TQvlDataValue& ResultValue,
                     const TQvlDataType* DataType1, const TQvlDataType* DataType2,
                     const TQvlDataType* ResultType) const override;
  // This type's NULL.
  void CalculateWith(TQvlDataUnaryOperator Op, TQvlDataValue& ThisValue,
                     const TQvlDataValue& ArgumentValue,
                     const TQvlDataType* ArgumentType) const override;
};

}  // namespace engine
