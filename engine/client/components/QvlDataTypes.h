// The data-set components' own field types and how they map to the
// data-set framework's field types, both ways.
#pragma once

#include <cstdint>

#include "platform/data/FieldTypes.h"

namespace engine::components {

enum class TQvlDataType : uint8_t {
  dtUnknown,
  dtString,
  dtInteger,
  dtSmallInt,
  dtFloat,
  dtByte,
  dtBoolean,
  dtDate,
  dtMemo,
  dtEnum,
  dtAutoInc,
  dtLink,
  dtBlob,
  dtTime,
  dtRelation,
  dtDateTime,
  dtWideString,
  dtWideMemo,
  dtLargeInt,
  dtGuid,
};

// The framework type that holds values of the type (enumerations, links
// and relations are wide strings).
platform::data::TFieldType QvlTypeToFieldType(TQvlDataType DataType);
// The component type for a framework type; dtUnknown for types without one.
TQvlDataType FieldTypeToQvlType(platform::data::TFieldType FieldType);

}  // namespace engine::components
