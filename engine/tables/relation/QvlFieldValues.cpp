// Field values of a relation's record buffers: typed access by the field
// layouts, engine values with their conversion rules, Link look-ups and the
// client's column description.
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlFloatType.h"
#include "engine/storage/types/QvlGuidType.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "engine/storage/types/QvlNullType.h"
#include "engine/storage/types/QvlNumericType.h"
#include "engine/storage/types/QvlRecordFields.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/relation/QvlRelation.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine {

namespace {

using platform::rtl::FormatArgs;


// A value of DataType that refers to field bytes; released on scope exit.
class TFieldRef {
 public:
  // The value only points at Bytes, so the buffer and Type must outlive this object. The
  // const_cast is there because SetReference takes a mutable pointer.
  TFieldRef(const TQvlDataType& Type, const uint8_t* Bytes) : FType(Type) {
    TQvlDataType::InitValue(FValue);
    FType.SetReference(FValue, const_cast<uint8_t*>(Bytes));
  }
  ~TFieldRef() { FType.DoneValue(FValue); }
  // A copy would hold the same reference and release it a second time in its destructor.
  TFieldRef(const TFieldRef&) = delete;
  TFieldRef& operator=(const TFieldRef&) = delete;
  TQvlDataValue& Value() { return FValue; }

 private:
  const TQvlDataType& FType;
  TQvlDataValue FValue;
};


bool InRange(int64_t Value, int64_t Low, int64_t High) { return Value >= Low && Value <= High; }

// The integer kind whose range a number written into a field of ColumnType
// must lie in; 0 for a field written without a range test.
int16_t FieldRangeKind(int16_t ColumnType) {
  // This list has to agree with the narrowing casts in WriteFieldValue. A type that is cast down
  // there but missing here gets kind 0 and is cut without an error. Boolean and Enum share the
  // byte's range because they are written as one byte; block numbers, ids and links share the
  // range of LongInt because they are written as 32 bits.
  switch (ColumnType) {
    case kQvlTypeInt16:
      return kQvlTypeInt16;
    case kQvlTypeByte:
    case kQvlTypeBoolean:
    case kQvlTypeEnum:
      return kQvlTypeByte;
    case kQvlTypeMemo:
    case kQvlTypeBlob:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
    case kQvlTypeLongInt:
    case 25:
      return kQvlTypeLongInt;
    default:
      return 0;
  }
}

// Must run before the value is cast to the field's width: cast to uint8_t unchecked, 300 would be
// stored as 44. Kind 0 accepts every value.
bool InFieldRange(int16_t ColumnType, int64_t Value) {
  const int16_t kind = FieldRangeKind(ColumnType);
  return kind == 0 || InRange(Value, IntegerKindMinimum(kind), IntegerKindMaximum(kind));
}

// Takes the offset and the capacity from the member's own declaration, the capacity counted in
// char16_t units and not in bytes. Field must therefore be a char16_t array member of
// TQvlFieldSpec.
#define QVL_SPEC_TEXT(Spec, Field, Text) \
  SetFieldSpecText(Spec, offsetof(TQvlFieldSpec, Field), sizeof(TQvlFieldSpec::Field) / sizeof(char16_t), Text)

}  // namespace

// ---- Typed access ----

#define QVL_FIELD(FieldNo)                                            \
  const TQvlColumnDef& def = GetColumnDef(FieldNo);                   \
  const int32_t pos = def.Position;                                   \
  const int32_t size = def.Size;                                      \
  const bool nullByte = def.HasNullByte();                            \
  const int16_t level = Level()

// For a Char column Value is one character long even when the field is unassigned, so callers must
// test the result and not whether Value is empty.
bool TQvlRelation::GetAnsiString(const uint8_t* Buffer, int16_t FieldNo, AnsiString& Value) {
  QVL_FIELD(FieldNo);
  if (def.ColumnType() == kQvlTypeChar) {
    char c = 0;
    const bool assigned = ReadRecordChar(Buffer, pos, size, nullByte, level, c);
    Value.assign(1, c);
    return assigned;
  }
  return ReadRecordAnsiString(Buffer, pos, size, nullByte, level, Value);
}

void TQvlRelation::SetAnsiString(uint8_t* Buffer, int16_t FieldNo, const AnsiString& Value, bool Undefined) {
  QVL_FIELD(FieldNo);
  if (def.ColumnType() == kQvlTypeChar) {
    // A Char field keeps only the first character. Empty text is stored as a blank here, while
    // WriteFieldValue makes the field undefined for it; only Undefined decides that in this
    // method.
    WriteRecordChar(Buffer, pos, size, nullByte, level, Value.empty() ? ' ' : Value[0], Undefined);
    return;
  }
  WriteRecordAnsiString(Buffer, pos, size, nullByte, level, Value, Undefined);
}

bool TQvlRelation::GetWideString(const uint8_t* Buffer, int16_t FieldNo, String& Value) {
  QVL_FIELD(FieldNo);
  return ReadRecordWideString(Buffer, pos, size, nullByte, level, Value);
}

void TQvlRelation::SetWideString(uint8_t* Buffer, int16_t FieldNo, const String& Value, bool Undefined) {
  QVL_FIELD(FieldNo);
  WriteRecordWideString(Buffer, pos, size, nullByte, level, Value, Undefined);
}

bool TQvlRelation::GetBoolean(const uint8_t* Buffer, int16_t FieldNo, bool& Value) {
  QVL_FIELD(FieldNo);
  uint8_t b = 0;
  const bool assigned = ReadRecordUInt8(Buffer, pos, size, nullByte, level, b);
  // Every non-zero byte reads as true, although SetBoolean writes just 0 and 1. WriteFieldValue
  // can store other byte values in a Boolean field.
  Value = b != 0;
  return assigned;
}

void TQvlRelation::SetBoolean(uint8_t* Buffer, int16_t FieldNo, bool Value, bool Undefined) {
  QVL_FIELD(FieldNo);
  WriteRecordUInt8(Buffer, pos, size, nullByte, level, Value ? 1 : 0, Undefined);
}

// Defines a getter and a setter that differ from their neighbours only in value type and record
// functions. This form passes the setter's value by const reference and is used for the
// structures, TimeStamp and Guid.
#define QVL_TYPED_PAIR(Name, Type, Reader, Writer)                                                   \
  bool TQvlRelation::Get##Name(const uint8_t* Buffer, int16_t FieldNo, Type& Value) {              \
    QVL_FIELD(FieldNo);                                                                            \
    return Reader(Buffer, pos, size, nullByte, level, Value);                                      \
  }                                                                                                \
  void TQvlRelation::Set##Name(uint8_t* Buffer, int16_t FieldNo, const Type& Value, bool Undefined) { \
    QVL_FIELD(FieldNo);                                                                            \
    Writer(Buffer, pos, size, nullByte, level, Value, Undefined);                                  \
  }

// The same pair with the setter's value passed by value, for the scalar types. The signatures must
// match the class declaration exactly, so a type cannot be moved from one macro to the other
// alone.
#define QVL_TYPED_PAIR_BYVAL(Name, Type, Reader, Writer)                                       \
  bool TQvlRelation::Get##Name(const uint8_t* Buffer, int16_t FieldNo, Type& Value) {        \
    QVL_FIELD(FieldNo);                                                                      \
    return Reader(Buffer, pos, size, nullByte, level, Value);                                \
  }                                                                                          \
  void TQvlRelation::Set##Name(uint8_t* Buffer, int16_t FieldNo, Type Value, bool Undefined) { \
    QVL_FIELD(FieldNo);                                                                      \
    Writer(Buffer, pos, size, nullByte, level, Value, Undefined);                            \
  }

// Link shares int32_t with Int32, and Ticks shares int64_t with Int64, but each goes through its
// own record functions. The compiler will not notice a mix-up, so choose the accessor by the
// column's type.
QVL_TYPED_PAIR_BYVAL(UInt8, uint8_t, ReadRecordUInt8, WriteRecordUInt8)
QVL_TYPED_PAIR_BYVAL(Int16, int16_t, ReadRecordInt16, WriteRecordInt16)
QVL_TYPED_PAIR_BYVAL(Int32, int32_t, ReadRecordInt32, WriteRecordInt32)
QVL_TYPED_PAIR_BYVAL(Int64, int64_t, ReadRecordInt64, WriteRecordInt64)
QVL_TYPED_PAIR_BYVAL(Double, double, ReadRecordDouble, WriteRecordDouble)
QVL_TYPED_PAIR_BYVAL(Ticks, int64_t, ReadRecordTicks, WriteRecordTicks)
QVL_TYPED_PAIR(TimeStamp, TQvlTimeStamp, ReadRecordTimeStamp, WriteRecordTimeStamp)
QVL_TYPED_PAIR_BYVAL(Link, int32_t, ReadRecordLink, WriteRecordLink)
QVL_TYPED_PAIR(Guid, TGUID, ReadRecordGuid, WriteRecordGuid)

#undef QVL_TYPED_PAIR
#undef QVL_TYPED_PAIR_BYVAL

// ---- Block numbers and record ids ----

int32_t TQvlRelation::GetBlockIdx(const uint8_t* Buffer, int16_t FieldNo, int32_t& BlockIdx) {
  // Reads the four bytes as they stand, without the null byte or table level that the typed
  // accessors take into account. The result is the number of bytes read, whatever they hold; the
  // callers below treat block 0 as "no contents".
  BlockIdx = TmkMemory::ReadInt32(Buffer, static_cast<size_t>(GetColumnDef(FieldNo).Position));
  return 4;
}

int32_t TQvlRelation::SetBlockIdx(uint8_t* Buffer, int16_t FieldNo, int32_t BlockIdx) {
  // Writes the raw number only and leaves a null byte, if the column has one, as it was. Success
  // is 0 here, not the 4 of GetBlockIdx.
  TmkMemory::WriteInt32(Buffer, static_cast<size_t>(GetColumnDef(FieldNo).Position), BlockIdx);
  return 0;
}

int32_t TQvlRelation::GetRecordId(const uint8_t* Buffer, int32_t& RecordId) {
  // Without a record-id column the caller gets -1 and the smallest int32_t as the id, which cannot
  // be mistaken for a real record id.
  if (FRecordIdFieldNo <= 0) {
    RecordId = std::numeric_limits<int32_t>::min();
    return -1;
  }
  RecordId = TmkMemory::ReadInt32(Buffer, static_cast<size_t>(GetColumnDef(FRecordIdFieldNo).Position));
  return 4;
}

int32_t TQvlRelation::SetRecordId(uint8_t* Buffer, int32_t RecordId) {
  if (FRecordIdFieldNo <= 0) return -1;
  // Ids start at 1, so 0 or a negative number is written as undefined and not as a value.
  SetInt32(Buffer, FRecordIdFieldNo, RecordId, RecordId < 1);
  return 0;
}

// ---- Memo and blob contents by record ----

int32_t TQvlRelation::GetMemoLength(const uint8_t* ARecordPtr, int16_t FieldNo) {
  int32_t block = 0;
  GetBlockIdx(ARecordPtr, FieldNo, block);
  // Block 0 is handed on as well, unlike in the blob methods below, so the overload decides what
  // an empty memo yields.
  return GetMemoLength(FieldNo, block);
}

int32_t TQvlRelation::GetBlobLength(const uint8_t* ARecordPtr, int16_t FieldNo) {
  int32_t block = 0;
  GetBlockIdx(ARecordPtr, FieldNo, block);
  // Block 0 means that the record has no blob; the length is then 0 without any access to the blob
  // storage.
  return block != 0 ? GetBlobLength(FieldNo, block) : 0;
}

int16_t TQvlRelation::GetBlobType(const uint8_t* ARecordPtr, int16_t FieldNo) {
  int32_t block = 0;
  GetBlockIdx(ARecordPtr, FieldNo, block);
  return block != 0 ? GetBlobType(FieldNo, block) : 0;
}

int16_t TQvlRelation::ReadBlobData(const uint8_t* ARecordPtr, int16_t FieldNo, AnsiString& BlobData) {
  int32_t block = 0;
  GetBlockIdx(ARecordPtr, FieldNo, block);
  // Any block but 0 is read here, while the wide and memo variants below follow only positive
  // numbers. On 0 the caller's string is cleared, so contents of a previously read record cannot
  // linger in it.
  if (block != 0) return ReadBlobData(FieldNo, block, BlobData);
  BlobData.clear();
  return 0;
}

int16_t TQvlRelation::ReadBlobDataWide(const uint8_t* ARecordPtr, int16_t FieldNo, String& BlobData) {
  int32_t block = 0;
  GetBlockIdx(ARecordPtr, FieldNo, block);
  // A block number of 0 or below counts as empty: the text is cleared and the result is 0, which
  // is not an error.
  if (block > 0) return ReadBlobDataWide(FieldNo, block, BlobData);
  BlobData.clear();
  return 0;
}

int16_t TQvlRelation::ReadMemoString(const uint8_t* ARecordPtr, int16_t FieldNo, AnsiString& MemoStr,
                                     int32_t MaxLen, bool SupressCrLf) {
  int32_t block = 0;
  GetBlockIdx(ARecordPtr, FieldNo, block);
  if (block > 0) return ReadMemoString(FieldNo, block, MaxLen, SupressCrLf, MemoStr);
  MemoStr.clear();
  return 0;
}

// ---- Engine values ----

int16_t TQvlRelation::GetValue(const uint8_t* Buffer, int16_t FieldNo, TQvlDataValue& Value,
                               const TQvlDataType& DataType) {
  const TQvlColumnDef& def = GetColumnDef(FieldNo);
  // The bytes are viewed through the column's own type first; Assign then converts from that type
  // into DataType. Value is assigned and not initialised here, so it must already be a valid value
  // of DataType.
  TFieldRef field(*def.DataType, Buffer + def.Position);
  DataType.Assign(Value, field.Value(), def.DataType);
  return 0;
}

bool TQvlRelation::GetValueFromIndex(TQvlIndexNo IndexNo, const TQvlLongIndexInfo& IndexInfo, int16_t FieldNo,
                                     TQvlDataValue& Value) {
  // Tries to take the column from an index entry so that the record need not be read. False means
  // that the entry cannot supply it and that Value is untouched; the caller then has to use the
  // record.
  if (!CheckIndexOpen(IndexNo, true)) return false;
  const TQvlColumnDef& def = GetColumnDef(FieldNo);
  // Up to table level 3, columns with a null byte are not served from an entry at all.
  if (Level() <= 3 && def.HasNullByte()) return false;
  int32_t pos = 0;
  if (FindIndexField(FieldNo, IndexNo, pos) <= 0) return false;
  // The level must lie inside the entry (and the entry buffer).
  const TQvlIndexFile* file = GetIndexFile(IndexNo);
  // The sum is formed in 64 bits so that it cannot overflow. A column of 4 bytes at offset 8 ends
  // at 12, so both the key part, which is the entry less its reference, and the key buffer must
  // have at least 12 bytes.
  const int64_t end = int64_t{pos} + def.Size;
  if (pos < 0 || end > file->IndSize() - kQvlIndexEntryRefSize ||
      end > static_cast<int64_t>(TQvlLongIndexInfo::kKeySize)) {
    return false;
  }
  TFieldRef field(*def.DataType, IndexInfo.Key() + pos);
  // Source and target type are both the column's type, so Value must be a value of that type;
  // unlike GetValue, this method converts nothing into a type of the caller's choice.
  def.DataType->Assign(Value, field.Value(), def.DataType);
  return true;
}

int16_t TQvlRelation::SetValue(uint8_t* Buffer, int16_t FieldNo, const TQvlDataValue& Value,
                               const TQvlDataType& DataType) {
  const TQvlColumnDef& def = GetColumnDef(FieldNo);
  const int16_t result = WriteFieldValue(Buffer, static_cast<uint8_t>(def.ColumnType()), def.Position, DataType, Value,
                                         Level(), def.HasNullByte(), def.Size);
  // WriteFieldValue returns a negative code only when a range test fails, so every failure can be
  // reported as a range error. It reports by its result alone; recording the error for the session
  // is done here. An exception for a malformed GUID text passes through to the caller.
  if (result < 0) FServices->SetLastError(FieldRangeError(def.ColumnType(), def.DataType->SqlName(), DataType, Value));
  return result;
}

EQvlEngine FieldRangeError(int16_t ColumnType, const String& TypeName, const TQvlDataType& DataType,
                           const TQvlDataValue& Value) {
  // Only meaningful for a column type with a range kind, since the limits in the message come from
  // it. A kind of 0 never fails InFieldRange, so WriteFieldValue does not lead here with one.
  const int16_t kind = FieldRangeKind(ColumnType);
  // A float is shown from its double, so the message has the number as given and not the integer
  // that was tested.
  const String value = dynamic_cast<const TQvlFloatType*>(&DataType) != nullptr
                           ? FloatToStrDot(DataType.GetDouble(Value))
                           : platform::rtl::IntToStr(DataType.GetInteger(Value));
  return EQvlEngine(kMsgValueOutOfTypeRange, {value, TypeName, platform::rtl::IntToStr(IntegerKindMinimum(kind)),
                                              platform::rtl::IntToStr(IntegerKindMaximum(kind))});
}

int16_t WriteFieldValue(uint8_t* Buffer, uint8_t ColumnType, int32_t Position, const TQvlDataType& DataType,
                        const TQvlDataValue& Value, int16_t Level, bool HasNullByte, int16_t Size) {
  const int16_t type = ColumnType;
  // Tested before the switch, so NULL is handled alike for every column type, even those the
  // switch does not list. Whether the column permits NULL is not checked here; PutValue does that
  // beforehand.
  if (DataType.IsNull(Value)) {
    SetRecordFieldNull(Buffer, Position, Size, type, HasNullByte, Level);
    return 0;
  }
  switch (type) {
    case kQvlTypeChar: {
      const auto* stringType = dynamic_cast<const TQvlStringType*>(&DataType);
      const String text = DataType.GetWideString(Value);
      // A string type is asked for its own length, other types for the length of their text. The
      // second test below also guards text[0].
      const bool empty = stringType ? stringType->GetLength(Value) == 0 : text.empty();
      if (empty || text.empty()) {
        WriteRecordChar(Buffer, Position, Size, HasNullByte, Level, 0, true);
      } else {
        // One character is all a Char field holds: "Abc" is stored as "A", taken from the low byte
        // of the first unit.
        WriteRecordChar(Buffer, Position, Size, HasNullByte, Level, static_cast<char>(text[0] & 0xFF), false);
      }
      return 0;
    }
    case kQvlTypeString:
      // The type number stands in for a dynamic_cast: the static_cast below relies on
      // kQvlTypeString being reported only by a TQvlStringType.
      if (DataType.ColumnType() == kQvlTypeString) {
        // An 8-bit text value's characters go into the record in place.
        int32_t length = 0;
        const uint8_t* chars = static_cast<const TQvlStringType&>(DataType).CharBytes(Value, length);
        const std::string_view text =
            chars != nullptr && length > 0
                ? std::string_view(reinterpret_cast<const char*>(chars), static_cast<size_t>(length))
                : std::string_view();
        // Undefined is false even for an empty view, so empty text is passed on as a value. Only a
        // NULL, caught above, clears a String field; a Char field differs in this.
        WriteRecordAnsiString(Buffer, Position, Size, HasNullByte, Level, text, false);
      } else {
        WriteRecordAnsiString(Buffer, Position, Size, HasNullByte, Level, DataType.GetAnsiString(Value), false);
      }
      return 0;
    case kQvlTypeInt16: {
      const int64_t v = DataType.GetInteger(Value);
      // Returns before anything is written, so a refused value leaves the field as it was.
      if (!InFieldRange(type, v)) return -kMsgValueOutOfTypeRange;
      WriteRecordInt16(Buffer, Position, Size, HasNullByte, Level, static_cast<int16_t>(v), false);
      return 0;
    }
    case kQvlTypeFloat:
      WriteRecordDouble(Buffer, Position, Size, HasNullByte, Level, DataType.GetDouble(Value), false);
      return 0;
    case kQvlTypeByte:
    case kQvlTypeBoolean:
    case kQvlTypeEnum: {
      const int64_t v = DataType.GetInteger(Value);
      // A Boolean field is held to the byte's range and not to 0 and 1: a number such as 2 is
      // stored as 2, and GetBoolean reads it as true.
      if (!InFieldRange(type, v)) return -kMsgValueOutOfTypeRange;
      WriteRecordUInt8(Buffer, Position, Size, HasNullByte, Level, static_cast<uint8_t>(v), false);
      return 0;
    }
    case kQvlTypeDate:
      WriteRecordInt32(Buffer, Position, Size, HasNullByte, Level, DataType.GetDate(Value), false);
      return 0;
    case kQvlTypeMemo:
    case kQvlTypeBlob:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
    case kQvlTypeLongInt:
    case 25: {
      // For Memo and Blob columns the number is the block number kept in the record, not the
      // contents. PutValue returns before it gets here for them, so such a write comes through
      // SetValue or a direct call.
      const int64_t v = DataType.GetInteger(Value);
      if (!InFieldRange(type, v)) return -kMsgValueOutOfTypeRange;
      WriteRecordInt32(Buffer, Position, Size, HasNullByte, Level, static_cast<int32_t>(v), false);
      return 0;
    }
    case kQvlTypeTime:
      WriteRecordTicks(Buffer, Position, Size, HasNullByte, Level, DataType.GetTime(Value), false);
      return 0;
    case kQvlTypeDateTime:
      WriteRecordTimeStamp(Buffer, Position, Size, HasNullByte, Level, DataType.GetTimeStamp(Value), false);
      return 0;
    case kQvlTypeWideString:
      WriteRecordWideString(Buffer, Position, Size, HasNullByte, Level, DataType.GetWideString(Value), false);
      return 0;
    case kQvlTypeInt64:
      // No range test is needed, as GetInteger already delivers 64 bits and nothing is cut.
      WriteRecordInt64(Buffer, Position, Size, HasNullByte, Level, DataType.GetInteger(Value), false);
      return 0;
    case kQvlTypeGuid: {
      TGUID guid{};
      // Text is parsed here so that a malformed one ends in an exception and never in a zero GUID
      // in the record; other types supply the GUID themselves.
      if (dynamic_cast<const TQvlStringType*>(&DataType) != nullptr) {
        const String text = DataType.GetWideString(Value);
        if (!TryStringToGuid(text, guid)) {
          throw platform::rtl::EConvertError(u"'" + text + u"' is not a valid GUID value");
        }
      } else {
        guid = DataType.GetGuid(Value);
      }
      WriteRecordGuid(Buffer, Position, Size, HasNullByte, Level, guid, false);
      return 0;
    }
    default:
      // A column type that the switch does not list is left unwritten and still gives 0, so 0
      // means "no error" and not "stored".
      return 0;
  }
}

int16_t TQvlRelation::PutValue(uint8_t* Buffer, int16_t FieldNo, const TQvlDataValue& DataValue,
                               const TQvlDataType& DataType) {
  TQvlColumnDef& def = GetColumnDef(FieldNo);
  const int16_t columnType = def.ColumnType();
  const bool isNull = DataType.IsNull(DataValue);
  // Refused before the switch, so that no branch below can write to the buffer, or append records
  // elsewhere, for a NULL the column does not allow. Callers should test for a result below 0: an
  // enum text returns its positive value.
  if (isNull && !def.Nullable()) return FServices->SetLastError(kMsgNullNotAllowed, {def.Name});
  switch (columnType) {
    case kQvlTypeLink: {
      if (dynamic_cast<const TQvlIntegerType*>(&DataType) != nullptr) {
        // The number is taken as the record id itself; no look-up confirms that such a record
        // exists in the linked table.
        SetLink(Buffer, FieldNo, isNull ? 0 : static_cast<int32_t>(DataType.GetInteger(DataValue)), isNull);
      } else if (dynamic_cast<const TQvlFloatType*>(&DataType) != nullptr) {
        // Halves go to the even neighbour.
        const double v = isNull ? 0.0 : std::nearbyint(DataType.GetDouble(DataValue));
        // 2.5 links to record 2 and 3.5 to record 4. As with integers, the id is not looked up.
        SetLink(Buffer, FieldNo, static_cast<int32_t>(static_cast<int64_t>(v)), isNull);
      } else if (dynamic_cast<const TQvlStringType*>(&DataType) != nullptr) {
        // The look-up's failure is the caller's to see, not swallowed.
        const int32_t result = SetLinkFieldText(Buffer, FieldNo, isNull ? String() : DataType.GetWideString(DataValue));
        // A found record's id is replaced by 0 because it may not fit the result: id 40000 cut to
        // int16_t would be -25536 and look like an error.
        return result < 0 ? static_cast<int16_t>(result) : 0;
      }
      return 0;
    }
    // Contents are not written by this method. The 0 only says that nothing failed; the buffer
    // keeps its block number.
    case kQvlTypeMemo:
    case kQvlTypeBlob:
    case kQvlTypeWideMemo:
      return 0;
    case kQvlTypeRelation:
      // The text becomes rows of the link table, not bytes in Buffer. The owner's id is read from
      // FRecBuffer, so the record concerned must be the one held there.
      return SetRelationFieldText(FieldNo, isNull ? String() : DataType.GetWideString(DataValue));
    default:
      break;
  }
  // With equal types, or a value of the null type, no conversion is needed and the value goes
  // straight to the field.
  if (DataType.ColumnType() == columnType || dynamic_cast<const TQvlNullType*>(&DataType) != nullptr) {
    return SetValue(Buffer, FieldNo, DataValue, DataType);
  }
  if (columnType == kQvlTypeEnum && dynamic_cast<const TQvlStringType*>(&DataType) != nullptr) {
    const String text = DataType.GetWideString(DataValue);
    if (!text.empty()) {
      // Valid enum values start at 1, so anything lower means that the text names none of them.
      // The value found is also the result.
      const int32_t v = GetEnumValue(FieldNo, text);
      if (v < 1) return FServices->SetLastError(kMsgUnknownIdentifier, {text});
      SetUInt8(Buffer, FieldNo, static_cast<uint8_t>(v), false);
      return static_cast<int16_t>(v);
    }
    // Empty text is not NULL to the test at the top, yet it stands for NULL in an enum column. The
    // column's nullability therefore has to be checked again here.
    if (def.Nullable()) {
      SetUInt8(Buffer, FieldNo, 0, true);
      return 0;
    }
    return FServices->SetLastError(kMsgNullNotAllowed, {def.Name});
  }
  // A number is written from its own value, so the column's range is
  // checked against it; any other value is written as converted into the
  // column's type (a text has no number of its own to write).
  try {
    const TQvlDataType& columnDataType = *def.DataType;
    TQvlOwnedValue converted(columnDataType);
    // Runs for numbers as well, although their converted value is not written: a conversion that
    // throws ends in the handler below before the buffer is touched.
    columnDataType.ConvertFrom(converted.Value(), DataValue, &DataType);
    const bool numeric = dynamic_cast<const TQvlNumericType*>(&DataType) != nullptr;
    // If the integer 300 goes into a Byte column, the range test sees 300 itself and not whatever
    // the conversion made of it.
    const int16_t result = WriteFieldValue(Buffer, static_cast<uint8_t>(columnType), def.Position,
                                           numeric ? DataType : columnDataType,
                                           numeric ? DataValue : converted.Value(), Level(), def.HasNullByte(),
                                           def.Size);
    if (result < 0) {
      FServices->SetLastError(FieldRangeError(columnType, def.DataType->SqlName(), numeric ? DataType : columnDataType,
                                              numeric ? DataValue : converted.Value()));
    }
    return result;
  } catch (...) {
    // Whatever the conversion or the write throws is turned into a type mismatch naming both
    // types; no exception leaves this part of the method.
    return FServices->SetLastError(kMsgTypeMismatch, {DataType.SqlName() + u"->" + def.DataType->SqlName()});
  }
}

// ---- Link and Relation columns ----

int32_t TQvlRelation::SetLinkFieldText(uint8_t* Buffer, int16_t ColumnNo, const String& Text) {
  const auto* adl = dynamic_cast<const TQvlAdlColumnDef*>(&GetColumnDef(ColumnNo));
  // Covers both a column without link data and a link whose table is not resolved. This return and
  // the next one leave the link field unchanged, whereas a failure further down sets it to NULL.
  const TQvlRltnIdx linked = adl ? adl->LinkedRltnIdx : 0;
  if (linked < 1) return FServices->SetLastError(kMsgTableNotFound, {adl ? adl->LinkedTable : String()});
  TQvlRelation* r = GlobalRelationList().GetSessionRelation(FServices->SessionHdl(), linked);
  if (r == nullptr || !r->Active()) return FServices->SetLastError(kMsgTableNotFound, {adl->LinkedTable});
  int32_t id = 0;
  int32_t result = 0;
  if (!Text.empty()) {
    int16_t matchKind = 0;
    // The first record whose key is equal to or follows Text.
    result = r->FindIdInfo(Text, matchKind);
    // Any positive result counts as a hit, without a look at matchKind. A result of 0 appends a
    // new record, and a negative one falls through with id still 0.
    if (result > 0) {
      r->GetRecordId(r->RecBuffer(), id);
    } else if (result == 0) {
      // The new record is built in the linked relation's own record buffer, so whatever record
      // that relation held there is overwritten. Text becomes an entry of the record-id index
      // first, and the fields of that entry are then written into the record.
      uint8_t* rec = r->RecBuffer();
      r->InitRecord(rec, true);
      uint8_t* entry = r->GetIndexWorkInfo(r->IdIndexNo(), 0);
      r->StringToIndex(r->IdIndexNo(), Text, 0, u',', entry);
      r->WriteIndexInfo(r->IdIndexNo(), entry, rec);
      const int32_t appended = r->AppendRecord(rec, TQvlBlobDataList());
      if (appended < 0) {
        result = appended;  // the link stays NULL
      } else {
        // Read after the append, from the same buffer, because no id is assigned in this method
        // beforehand.
        r->GetRecordId(rec, id);
        result = id;
      }
    }
  }
  // Reached by empty text, a hit and a failure alike: id is 0 unless a record was found or
  // appended, and 0 is written as NULL. The result is the search or append result, so a caller can
  // tell a failure from empty text.
  SetLink(Buffer, ColumnNo, id, id == 0);
  return result;
}

namespace {

// Copies work entry 0 of an index into work entry 1 and searches there.
int16_t SearchFromWorkEntry(TQvlIndexFile& File) {
  uint8_t* from = File.GetWorkInfo(0);
  uint8_t* to = File.GetWorkInfo(1);
  // The search leaves the entry it finds in the buffer it was given. The sought entry has to
  // survive in work entry 0, since the callers compare the two afterwards.
  std::memcpy(to, from, static_cast<size_t>(File.IndSize()));
  return File.Suche_Index(to);
}

}  // namespace

int16_t TQvlRelation::SetRelationFieldText(int16_t ColumnNo, const String& Text) {
  const auto* adl = dynamic_cast<const TQvlAdlColumnDef*>(&GetColumnDef(ColumnNo));
  // Returns 0 without doing anything when the column is not tied to both a link table and a
  // related table.
  if (adl == nullptr || adl->LinkedRltnIdx == 0 || adl->RelatedRltnIdx == 0) return 0;
  const TRelationList& list = GlobalRelationList();
  TQvlRelation* linkTable = list.GetSessionRelation(FServices->SessionHdl(), adl->LinkedRltnIdx);
  TQvlRelation* related = list.GetSessionRelation(FServices->SessionHdl(), adl->RelatedRltnIdx);
  if (linkTable == nullptr || related == nullptr || !linkTable->Active() || !related->Active()) {
    return FServices->SetLastError(kMsgTableNotFound, {adl->LinkedTable});
  }
  int32_t own = 0;
  // The pairs added below carry this id, so the owner's record must already be in FRecBuffer with
  // its id set.
  GetRecordId(FRecBuffer.get(), own);
  String rest = platform::rtl::TrimLeft(Text);
  // Each item adds a pair if needed; pairs already stored for items that Text does not name are
  // not removed. For "Red / Blue//Green" the loop handles "Red" and "Blue", then meets the empty
  // item and stops, so "Green" is not handled.
  while (!rest.empty()) {
    const size_t slash = rest.find(u'/');
    String item = platform::rtl::Trim(StringView(rest).substr(0, slash));
    rest = slash == String::npos ? String() : platform::rtl::TrimLeft(StringView(rest).substr(slash + 1));
    if (item.empty()) break;  // what follows an empty item is dropped

    // The related record: found by its record-id expression or appended.
    const TQvlIndexNo idIndex = related->IdIndexNo();
    if (related->GetIndexFile(idIndex) == nullptr) return FServices->SetLastError(kMsgIndexNotFound, {related->GetSysIndexName(-2)});
    if (!related->CheckIndexOpen(idIndex, true)) return -9999;
    TQvlIndexFile& idFile = *related->GetIndexFile(idIndex);
    uint8_t* entry = idFile.GetWorkInfo(0);
    related->StringToIndex(idIndex, item, 0, u',', entry);
    const int16_t found = SearchFromWorkEntry(idFile);
    int32_t relatedId = 0;
    uint8_t* relatedRec = related->RecBuffer();
    // A result of 0 alone is no match, as the search may stop at another entry. Only an entry
    // equal to the sought one identifies the related record; otherwise the item is appended.
    if (found == 0 && related->IsSameIndexInfo(entry, idFile.GetWorkInfo(1), *idFile.IndexDef())) {
      // The first four bytes of an index entry hold the record number, which is what ReadRecord
      // needs.
      const int16_t read = related->ReadRecord(TmkMemory::ReadInt32(idFile.GetWorkInfo(1), 0), relatedRec);
      if (read < 0) return read;
      related->GetRecordId(relatedRec, relatedId);
    } else {
      std::memset(relatedRec, 0, static_cast<size_t>(related->RecordSize()));
      related->WriteIndexInfo(idIndex, entry, relatedRec);
      // Must come before GetRecordId, because relatedId is read from the buffer before the record
      // is appended.
      const int16_t autoNum = related->SetAutoNum(relatedRec);
      if (autoNum < 0) return autoNum;
      related->GetRecordId(relatedRec, relatedId);
      const int32_t appended = related->AppendRecord(relatedRec, TQvlBlobDataList());
      if (appended < 0) return static_cast<int16_t>(appended);
    }

    // The pair, unless index 3 on (owner, related) already holds it.
    bool append = true;
    // Without an index 3 led by fields 1 and 2, the pair cannot be looked up and is appended
    // unchecked.
    if (linkTable->LastIndexNo() > 2) {
      if (!linkTable->CheckIndexOpen(3, true)) return -9999;
      TQvlIndexFile& pairFile = *linkTable->GetIndexFile(3);
      const TQvlSortDef* def = pairFile.IndexDef();
      if (def != nullptr && def->Items[1].FieldNo == 1 && def->Items[2].FieldNo == 2) {
        uint8_t* pair = pairFile.GetWorkInfo(0);
        // The entry is laid out by hand: the record number, left 0 for the search, then the
        // owner's id at byte 4 and the related id at byte 8. Owner 7 and related 12 give the
        // numbers 0, 7, 12.
        TmkMemory::WriteInt32(pair, 0, 0);
        TmkMemory::WriteInt32(pair, 4, own);
        TmkMemory::WriteInt32(pair, 8, relatedId);
        const int16_t pairFound = SearchFromWorkEntry(pairFile);
        append = !(pairFound == 0 && linkTable->IsSameIndexInfo(pair, pairFile.GetWorkInfo(1), *def));
      }
    }
    if (append) {
      uint8_t* linkRec = linkTable->RecBuffer();
      // In the record itself the two ids start at byte 0, without the leading record number that
      // the index entry has.
      TmkMemory::WriteInt32(linkRec, 0, own);
      TmkMemory::WriteInt32(linkRec, 4, relatedId);
      const int32_t appended = linkTable->AppendRecord(linkRec, TQvlBlobDataList());
      // Items handled before a failure keep their records and pairs; nothing is undone here.
      if (appended < 0) return static_cast<int16_t>(appended);
    }
  }
  return 0;
}

int16_t TQvlRelation::GetLinkInfo(int16_t FieldNo, int32_t RecordId, String& LinkInfo) {
  LinkInfo.clear();
  const TQvlColumnDef& def = GetColumnDef(FieldNo);
  const auto* adl = dynamic_cast<const TQvlAdlColumnDef*>(&def);
  TQvlRltnIdx target = 0;
  // A Link column points at the record itself in the linked table. For a Relation column the
  // linked table holds only the id pairs, so the text has to come from the related table.
  if (adl != nullptr && def.ColumnType() == kQvlTypeLink) {
    target = adl->LinkedRltnIdx;
  } else if (adl != nullptr && def.ColumnType() == kQvlTypeRelation) {
    target = adl->RelatedRltnIdx;
  } else {
    return FServices->SetLastError(kMsgWrongFieldType, {def.Name});
  }
  const TRelationList& list = GlobalRelationList();
  // Has to precede GetSessionRelation, whose result is used below without a null test.
  if (!list.IsValidRelation(FServices->SessionHdl(), target)) return FServices->SetLastError(kMsgTableNotFound, {adl->LinkedTable});
  TQvlRelation* r = list.GetSessionRelation(FServices->SessionHdl(), target);
  if (!r->HasRecordId()) return FServices->SetLastError(kMsgNoRecordIdColumn, {r->StdName()});
  return r->DoGetLinkString(RecordId, LinkInfo);
}

bool IsLinkTypeCompatible(int16_t ColumnType, int16_t OtherColumnType) {
  const auto isText = [](int16_t t) {
    return t == kQvlTypeChar || t == kQvlTypeString || t == kQvlTypeMemo || t == kQvlTypeWideString ||
           t == kQvlTypeWideMemo;
  };
  // Boolean is left out although it is stored as a byte, so it matches only itself.
  const auto isInteger = [](int16_t t) {
    return t == kQvlTypeInt16 || t == kQvlTypeByte || t == kQvlTypeEnum || t == kQvlTypeRecordId ||
           t == kQvlTypeLink || t == kQvlTypeLongInt || t == kQvlTypeInt64;
  };
  if (isText(ColumnType)) return isText(OtherColumnType);
  if (isInteger(ColumnType)) return isInteger(OtherColumnType);
  // The test is not symmetric: a Float column accepts an Int16 partner, but an Int16 column does
  // not accept a Float one. Keep the order of the arguments when calling it.
  if (ColumnType == kQvlTypeFloat) return OtherColumnType == kQvlTypeFloat || (isInteger(OtherColumnType) && OtherColumnType != kQvlTypeEnum);
  switch (ColumnType) {
    case kQvlTypeBoolean:
    case kQvlTypeDate:
    case kQvlTypeBlob:
    case kQvlTypeTime:
    case kQvlTypeDateTime:
    case kQvlTypeGuid: return OtherColumnType == ColumnType;
    // A type not named above, Relation among them, is compatible with nothing, not even with
    // itself.
    default: return false;
  }
}

// ---- Column description ----

void TQvlRelation::GetFieldSpec(int32_t FieldNo, TQvlFieldSpec& FieldSpec) {
  ConvertColumnDefToFieldSpec(static_cast<int16_t>(FieldNo), GetColumnDef(FieldNo), Level(), FieldSpec);
}

// Param is set only for some column types, so the caller must hand in a spec in which it already
// has a sensible value.
void TQvlRelation::ConvertColumnDefToFieldSpec(int16_t FieldNo, TQvlColumnDef& ColumnDef, int16_t TableLevel,
                                               TQvlFieldSpec& FieldSpec) {
  FieldSpec.No = FieldNo;
  QVL_SPEC_TEXT(FieldSpec, Name, StringView(ColumnDef.Name).substr(0, 40));
  const int16_t type = ColumnDef.ColumnType();
  FieldSpec.FldType = type;
  FieldSpec.Options = static_cast<uint8_t>(ColumnDef.Options & 0xFF);
  // Both texts are blanked first, because the cases below fill them only where they apply and the
  // spec may be reused.
  QVL_SPEC_TEXT(FieldSpec, SelectOrLink, u"");
  QVL_SPEC_TEXT(FieldSpec, RangeOrFormula, u"");
  FieldSpec.InternalPosition = static_cast<int16_t>(ColumnDef.Position);
  FieldSpec.InternalSize = ColumnDef.Size;
  switch (type) {
    case kQvlTypeChar:
      // Clients see a Char column as a String of length 1. InternalSize above still gives the size
      // of the real column.
      FieldSpec.FldType = kQvlTypeString;
      FieldSpec.Param = 1;
      break;
    case kQvlTypeString:
    case kQvlTypeWideString:
      if (const auto* text = dynamic_cast<const TQvlTextColumnDef*>(&ColumnDef)) {
        FieldSpec.Param = text->MaxLen();
        QVL_SPEC_TEXT(FieldSpec, SelectOrLink, text->CollationName());
      }
      break;
    case kQvlTypeFloat:
      if (const auto* number = dynamic_cast<const TQvlNumberColumnDef*>(&ColumnDef)) FieldSpec.Param = number->Scale();
      break;
    case kQvlTypeMemo:
    case kQvlTypeWideMemo:
      FieldSpec.Param = 0;
      QVL_SPEC_TEXT(FieldSpec, SelectOrLink, ColumnDef.Collation());
      break;
    case kQvlTypeEnum:
      if (const auto* e = dynamic_cast<const TQvlEnumColumnDef*>(&ColumnDef)) {
        QVL_SPEC_TEXT(FieldSpec, SelectOrLink, e->CalcEnumValueList(u','));
      }
      break;
    case kQvlTypeRecordId:
      FieldSpec.Param = 1;
      if (const auto* id = dynamic_cast<const TQvlRecordIdColumnDef*>(&ColumnDef)) {
        QVL_SPEC_TEXT(FieldSpec, SelectOrLink, id->IndexSpec);
      }
      break;
    case kQvlTypeLink:
    case kQvlTypeRelation:
      if (const auto* adl = dynamic_cast<const TQvlAdlColumnDef*>(&ColumnDef)) {
        QVL_SPEC_TEXT(FieldSpec, SelectOrLink, adl->LinkedTable);
      }
      break;
    case kQvlTypeTime:
      if (const auto* time = dynamic_cast<const TQvlTimeColumnDef*>(&ColumnDef)) FieldSpec.Param = time->Precision();
      break;
    default:
      break;
  }
  if (const TQvlCalculation* calc = ColumnDef.Calculation()) {
    String text = calc->Source();
    // The mark is added before the text is cut to 255 characters, so it is never lost; it leaves
    // room for 254 characters of the source.
    if (TableLevel >= 5 && calc->Kind() == TQvlExpressionSyntax::tesQuorvelPL) text = u"@" + text;
    QVL_SPEC_TEXT(FieldSpec, RangeOrFormula, StringView(text).substr(0, 255));
  }
  // Clears the flag in the column definition itself, which is why ColumnDef is not const. Options
  // was copied into the spec earlier, so this does not alter the spec.
  ColumnDef.Options &= ~static_cast<uint32_t>(kQvlColRangeConstraint);
}

int16_t TQvlRelation::CopyField(const uint8_t*, const TQvlColumnDef&, int16_t, uint8_t*, int16_t) { return 0; }

#undef QVL_FIELD
#undef QVL_SPEC_TEXT

}  // namespace engine
