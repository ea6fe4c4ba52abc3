// The framework's field types and field attributes, shared by definitions,
// parameters and (later) fields.
#pragma once

#include <cstdint>

#include "platform/rtl/String.h"

namespace platform::data {

enum class TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftTypedBinary,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftGuid,
  ftFixedWideChar,
  ftWideMemo,
  ftByte,
};

inline constexpr int kFieldTypeCount = static_cast<int>(TFieldType::ftByte) + 1;

// The type's name without the "ft" prefix ("Integer", "WideString").
platform::rtl::String FieldTypeName(TFieldType type);
// Blob-like types: their values live outside the record.
bool IsBlobType(TFieldType type);

// Field attributes (a set as a bit mask).
enum TFieldAttribute : uint8_t {
  faHiddenCol = 1 << 0,
  faReadonly = 1 << 1,
  faRequired = 1 << 2,
  faLink = 1 << 3,
  faUnNamed = 1 << 4,
  faFixed = 1 << 5,
};
using TFieldAttributes = uint8_t;

}  // namespace platform::data
