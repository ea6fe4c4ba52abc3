// Names and classes of the field types.
#include "platform/data/FieldTypes.h"

namespace platform::data {

// Answers two questions about a field type by its enum value alone: its printable name, from a
// table indexed by the enumerator, and whether it counts as a blob.
platform::rtl::String FieldTypeName(TFieldType type) {
  // Entries follow the order of TFieldType, so a new enumerator needs its name at the same
  // position; ftByte at 27 makes 28 entries.
  static constexpr const char16_t* kNames[kFieldTypeCount] = {
      u"Unknown",  u"String",     u"Smallint",  u"Integer",    u"Word",     u"Boolean",
      u"Float",    u"Currency",   u"BCD",       u"Date",       u"Time",     u"DateTime",
      u"Bytes",    u"VarBytes",   u"AutoInc",   u"Blob",       u"Memo",     u"Graphic",
      u"FmtMemo",  u"ParadoxOle", u"TypedBinary", u"FixedChar", u"WideString", u"Largeint",
      u"Guid",     u"FixedWideChar", u"WideMemo", u"Byte"};
  const auto index = static_cast<size_t>(type);
  return index < static_cast<size_t>(kFieldTypeCount) ? kNames[index] : u"Unknown";
}

bool IsBlobType(TFieldType type) {
  switch (type) {
    case TFieldType::ftBlob: case TFieldType::ftMemo: case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo: case TFieldType::ftParadoxOle: case TFieldType::ftTypedBinary:
    case TFieldType::ftWideMemo:
      return true;
    default:
      return false;
  }
}

}  // namespace platform::data
