// The abstract number family of the data types: its null-byte rule, the
// places of a numeric value's bytes, and the common type of two numbers.
#pragma once

#include <cstdint>

#include "engine/storage/types/QvlData.h"

namespace engine {

// Integer kinds and Float. A numeric type has a null byte when it is
// nullable and its code needs one at its level (RecordId and Link never).
class TQvlNumericType : public TQvlDataType {
 public:
  using TQvlDataType::GetSuperType;

  bool GetHasNullByte() const override;
  // None when the other type is not numeric; else the other type when this
  // one converts to it implicitly, this type when the other converts to this
  // one implicitly, else none (Int16 with LongInt: LongInt; LongInt with
  // Float: Float).
  const TQvlDataType* GetSuperType(const TQvlDataType* OtherType) const override;

 protected:
  TQvlNumericType(int16_t ColumnType, bool Nullable, int16_t Level);

  // Offset of the number within the field bytes: 1 when a null byte leads
  // (level 6), else 0.
  int32_t DataOffset() const { return FHasNullByte && Level() >= 6 ? 1 : 0; }
  // Offset of the null byte within the field bytes (only with a null byte):
  // first from level 6, else the last byte of DataSize.
  int32_t NullByteOffset() const { return Level() >= 6 ? 0 : DataSize() - 1; }
  // Writes the null byte of a value's field bytes (1 assigned, 0 NULL) when
  // the type has one.
  void WriteNullByte(TQvlDataValue& Value, bool Assigned) const {
    if (FHasNullByte) Value.FieldBytes()[NullByteOffset()] = Assigned ? 1 : 0;
  }
  // The value's null byte is 0 (the type has one).
  bool NullByteIsClear(const TQvlDataValue& Value) const {
    return FHasNullByte && Value.FieldBytes()[NullByteOffset()] == 0;
  }

 private:
  // Fixed by code, nullability and level, so kept from construction.
  bool FHasNullByte;
};

}  // namespace engine
