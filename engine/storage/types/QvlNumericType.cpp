// The abstract number family: null-byte places and the common type of two
// numeric types.
#include "engine/storage/types/QvlNumericType.h"

namespace engine {

TQvlNumericType::TQvlNumericType(int16_t ColumnType, bool Nullable, int16_t Level)
    : TQvlDataType(ColumnType, Nullable, Level),
      FHasNullByte(Nullable && TypeNeedsNullByte(ColumnType, Level)) {}

bool TQvlNumericType::GetHasNullByte() const { return FHasNullByte; }

int32_t TQvlNumericType::DataOffset() const {
  return FHasNullByte && Level() >= 6 ? 1 : 0;
}

int32_t TQvlNumericType::NullByteOffset() const { return Level() >= 6 ? 0 : DataSize() - 1; }

void TQvlNumericType::WriteNullByte(TQvlDataValue& Value, bool Assigned) const {
  if (FHasNullByte) Value.FieldBytes()[NullByteOffset()] = Assigned ? 1 : 0;
}

bool TQvlNumericType::NullByteIsClear(const TQvlDataValue& Value) const {
  return FHasNullByte && Value.FieldBytes()[NullByteOffset()] == 0;
}

const TQvlDataType* TQvlNumericType::GetSuperType(const TQvlDataType* OtherType) const {
  if (!IsNumericTypeCode(OtherType->ColumnType())) return nullptr;
  if (CanConvert(this, OtherType, false)) return OtherType;
  if (CanConvert(OtherType, this, false)) return this;
  return nullptr;
}

}  // namespace engine
