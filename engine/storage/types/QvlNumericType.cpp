// The abstract number family: null-byte places and the common type of two
// numeric types.
#include "engine/storage/types/QvlNumericType.h"

namespace engine {

TQvlNumericType::TQvlNumericType(int16_t ColumnType, bool Nullable, int16_t Level)
    : TQvlDataType(ColumnType, Nullable, Level),
      FHasNullByte(Nullable && TypeNeedsNullByte(ColumnType, Level)) {}

bool TQvlNumericType::GetHasNullByte() const { return FHasNullByte; }

const TQvlDataType* TQvlNumericType::GetSuperType(const TQvlDataType* OtherType) const {
  if (!IsNumericTypeCode(OtherType->ColumnType())) return nullptr;
  if (CanConvert(this, OtherType, false)) return OtherType;
  if (CanConvert(OtherType, this, false)) return this;
  return nullptr;
}

}  // namespace engine
