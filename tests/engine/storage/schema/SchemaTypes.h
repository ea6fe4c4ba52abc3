// Shared type objects for the schema tests, from the type cache of each
// family (the same objects the data-type factories hand out).
#pragma once

#include <cstdint>

#include "engine/storage/types/QvlBinaryType.h"
#include "engine/storage/types/QvlCharType.h"
#include "engine/storage/types/QvlData.h"
#include "engine/storage/types/QvlDateTimeType.h"
#include "engine/storage/types/QvlGuidType.h"
#include "engine/storage/types/QvlNullType.h"
#include "engine/storage/types/QvlRelationType.h"
#include "engine/storage/types/QvlStringType.h"

namespace engine::test {

// Precision of Date, Time and DateTime types made by code alone.
inline constexpr int16_t kDefaultTimePrecision = 4;

// The type of a code as GetDataType makes it (text types unbounded).
inline const TQvlDataType* Type(int16_t code, bool nullable, int16_t level = 6) {
  switch (code) {
    case kQvlTypeNull:
      return TQvlNullType::Obtain(level);
    case kQvlTypeChar:
      return TQvlCharType::Obtain(nullable, level);
    case kQvlTypeGuid:
      return TQvlGuidType::Obtain(nullable, level);
    case kQvlTypeRelation:
      return TQvlRelationType::Obtain(nullable, level);
    case kQvlTypeBlob:
      return TQvlBinaryType::Obtain(code, nullable, 0, level);
    case kQvlTypeMemo:
    case kQvlTypeWideMemo:
      return TQvlStringType::Obtain(code, nullable, 0, u"", level);
    case kQvlTypeDate:
    case kQvlTypeTime:
    case kQvlTypeDateTime:
      return TQvlDateTimeType::Obtain(code, nullable, kDefaultTimePrecision, level);
    default:
      return TQvlDataType::GetDataType(code, nullable, level);
  }
}

inline const TQvlDataType* Varchar(int32_t length, bool nullable, int16_t level = 6,
                                   StringView collation = u"") {
  return TQvlStringType::Obtain(kQvlTypeString, nullable, length, collation, level);
}

inline const TQvlDataType* WideVarchar(int32_t length, bool nullable, int16_t level = 6) {
  return TQvlStringType::Obtain(kQvlTypeWideString, nullable, length, u"", level);
}

inline const TQvlDataType* TimeType(int16_t precision, bool nullable, int16_t level = 6) {
  return TQvlDateTimeType::Obtain(kQvlTypeTime, nullable, precision, level);
}

}  // namespace engine::test
