// The relation type of the data types (code 12): gives variables of the
// procedural language that hold a table or cursor a type. The relation
// object itself is held by the procedural language; values of this type are
// never NULL and carry no bytes.
#pragma once

#include <cstdint>

#include "engine/storage/types/QvlData.h"

namespace engine {

class TQvlRelationType : public TQvlDataType {
 public:
  // Made by Obtain (the factories); code 12.
  TQvlRelationType(bool Nullable, int16_t Level);

  // The cached relation type of that nullability and level.
  static const TQvlDataType* Obtain(bool Nullable, int16_t Level);

  using TQvlDataType::CalculateWith;
  using TQvlDataType::SetAnsiString;
  using TQvlDataType::SetWideString;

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
  void CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const override;
  void SetReference(TQvlDataValue& ThisValue, void* Ref) const override;
  void SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType) const override;
  void Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
              const TQvlDataType* OtherType) const override;
  void SetNull(TQvlDataValue& ThisValue) const override;
  // 0.
  int32_t GetSize(const TQvlDataValue& ThisValue) const override;
  // False.
  bool IsNull(const TQvlDataValue& ThisValue) const override;
  // None.
  const TQvlDataType* GetSuperType(const TQvlDataType* OtherType) const override;
};

}  // namespace engine
