// Field type mapping of the data-set components.
#include "engine/client/components/QvlDataTypes.h"

#include <array>

namespace engine::components {

using platform::data::TFieldType;

namespace {

// Maps field types in both directions, by a table one way and a switch the other. The table is
// positional: entry n belongs to the TQvlDataType with value n, so a new enumerator needs its
// entry at the same place. The two ways are not exact inverses, since dtEnum, dtLink and
// dtRelation become ftWideString and come back as dtWideString.
constexpr std::array<TFieldType, 20> kFieldTypes = {
    TFieldType::ftUnknown,    TFieldType::ftString,     TFieldType::ftInteger,  TFieldType::ftSmallint,
    TFieldType::ftFloat,      TFieldType::ftByte,       TFieldType::ftBoolean,  TFieldType::ftDate,
    TFieldType::ftMemo,       TFieldType::ftWideString, TFieldType::ftAutoInc,  TFieldType::ftWideString,
    TFieldType::ftBlob,       TFieldType::ftTime,       TFieldType::ftWideString, TFieldType::ftDateTime,
    TFieldType::ftWideString, TFieldType::ftWideMemo,   TFieldType::ftLargeint, TFieldType::ftGuid,
};

}  // namespace

// The bounds test covers values cast from outside the enumeration: 20 and above give ftUnknown
// instead of reading past the table.
TFieldType QvlTypeToFieldType(TQvlDataType DataType) {
  const auto index = static_cast<size_t>(DataType);
  return index < kFieldTypes.size() ? kFieldTypes[index] : TFieldType::ftUnknown;
}

// Several framework types share one component type, so the original type cannot be recovered from
// the result: ftCurrency and ftBCD, for example, both end as dtFloat and return as ftFloat.
TQvlDataType FieldTypeToQvlType(TFieldType FieldType) {
  switch (FieldType) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar:
      return TQvlDataType::dtString;
    case TFieldType::ftSmallint:
      return TQvlDataType::dtSmallInt;
    case TFieldType::ftInteger:
    // ftWord goes to the wider dtInteger, not to dtSmallInt.
    case TFieldType::ftWord:
      return TQvlDataType::dtInteger;
    case TFieldType::ftBoolean:
      return TQvlDataType::dtBoolean;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
      return TQvlDataType::dtFloat;
    case TFieldType::ftDate:
      return TQvlDataType::dtDate;
    case TFieldType::ftTime:
      return TQvlDataType::dtTime;
    case TFieldType::ftDateTime:
      return TQvlDataType::dtDateTime;
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic:
    case TFieldType::ftTypedBinary:
      return TQvlDataType::dtBlob;
    case TFieldType::ftAutoInc:
      return TQvlDataType::dtAutoInc;
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo:
      return TQvlDataType::dtMemo;
    case TFieldType::ftWideString:
    case TFieldType::ftFixedWideChar:
      return TQvlDataType::dtWideString;
    case TFieldType::ftLargeint:
      return TQvlDataType::dtLargeInt;
    case TFieldType::ftGuid:
      return TQvlDataType::dtGuid;
    case TFieldType::ftWideMemo:
      return TQvlDataType::dtWideMemo;
    case TFieldType::ftByte:
      return TQvlDataType::dtByte;
    default:
      return TQvlDataType::dtUnknown;
  }
}

}  // namespace engine::components
