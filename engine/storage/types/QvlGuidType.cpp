// The GUID family of the data types and the GUID text form.
#include "engine/storage/types/QvlGuidType.h"

#include <array>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"

namespace engine {

namespace {

// Size of the value without its null byte. It is also the offset of a trailing null byte, the
// first byte after the data.
constexpr int32_t kGuidBytes = 16;

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";
// Positions of the dashes in the braced text.
constexpr std::array<size_t, 4> kDashes = {9, 14, 19, 24};

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit. ReadHex relies on the
// negative result to stop.
int HexValue(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  return -1;
}

// Goes from the highest of the requested digits down to the lowest, so leading zeros are kept:
// 0x1F with four digits gives 001F. Bits above the requested digits are dropped.
void AppendHex(String& Out, uint64_t Value, int Digits) {
  for (int i = Digits - 1; i >= 0; --i) Out += kHexDigits[(Value >> (4 * i)) & 0xF];
}

// Reads Digits hexadecimal digits at Pos; False on a character that is none.
bool ReadHex(StringView Text, size_t Pos, int Digits, uint64_t& Value) {
  // Text is indexed without a bounds test, so the caller must have checked the length first, as
  // TryStringToGuid does.
  Value = 0;
  for (int i = 0; i < Digits; ++i) {
    const int v = HexValue(Text[Pos + static_cast<size_t>(i)]);
    if (v < 0) return false;
    // Each digit shifts the earlier ones up by four bits: for 1F the value goes from 1 to 16 + 15
    // = 31.
    Value = (Value << 4) | static_cast<uint64_t>(v);
  }
  return true;
}

}  // namespace

// D1 to D3 are printed as numbers, highest digit first, and D4 byte by byte. The fourth group is
// the first two bytes of D4, the fifth group the other six.
String GuidToString(const TGUID& Value) {
  String out;
  out.reserve(kGuidTextLength);
  out += u'{';
  AppendHex(out, Value.D1, 8);
  out += u'-';
  AppendHex(out, Value.D2, 4);
  out += u'-';
  AppendHex(out, Value.D3, 4);
  out += u'-';
  AppendHex(out, Value.D4[0], 2);
  AppendHex(out, Value.D4[1], 2);
  out += u'-';
  for (size_t i = 2; i < 8; ++i) AppendHex(out, Value.D4[i], 2);
  out += u'}';
  return out;
}

bool TryStringToGuid(StringView Text, TGUID& Value) {
  // The length test comes first because everything after it reads fixed positions, including front
  // and back, which need a text that is not empty.
  if (Text.size() != static_cast<size_t>(kGuidTextLength) || Text.front() != u'{' ||
      Text.back() != u'}')
    return false;
  for (const size_t dash : kDashes)
    if (Text[dash] != u'-') return false;
  // The parts are gathered in a local GUID and copied out after the last group has parsed, which
  // is what leaves Value alone on failure.
  TGUID g;
  uint64_t v = 0;
  if (!ReadHex(Text, 1, 8, v)) return false;
  g.D1 = static_cast<uint32_t>(v);
  if (!ReadHex(Text, 10, 4, v)) return false;
  g.D2 = static_cast<uint16_t>(v);
  if (!ReadHex(Text, 15, 4, v)) return false;
  g.D3 = static_cast<uint16_t>(v);
  for (size_t i = 0; i < 8; ++i) {
    // The first two bytes stand at 20 and 22. The dash at 24 moves the others to 25, 27 and so on
    // up to 35.
    const size_t pos = i < 2 ? 20 + 2 * i : 25 + 2 * (i - 2);
    if (!ReadHex(Text, pos, 2, v)) return false;
    g.D4[i] = static_cast<uint8_t>(v);
  }
  Value = g;
  return true;
}

// ---------------------------------------------------------------------------

TQvlGuidType::TQvlGuidType(bool Nullable, int16_t Level)
    : TQvlDataType(kQvlTypeGuid, Nullable, Level) {}

// Nullability and level together with the code identify the type, so all three must be in the
// match. A new object is made only if the cache holds none that fits.
const TQvlDataType* TQvlGuidType::Obtain(bool Nullable, int16_t Level) {
  return DataTypeCache().FindOrAdd(
      [&](const TQvlDataType& Type) {
        return Type.ColumnType() == kQvlTypeGuid && Type.Level() == Level &&
               Type.Nullable() == Nullable;
      },
      [&] { return std::make_unique<TQvlGuidType>(Nullable, Level); });
}

// A nullable value of level 6 has its null byte at 0 and its data in bytes 1 to 16. At level 5 the
// data fills bytes 0 to 15 and the null byte is at 16.
int32_t TQvlGuidType::DataOffset() const { return Nullable() && Level() >= 6 ? 1 : 0; }

// Does not test Nullable, so the offset has a meaning only for a nullable type. Callers check that
// first, because a type without a null byte has 16 bytes and no index 16.
int32_t TQvlGuidType::NullByteOffset() const { return Level() >= 6 ? 0 : kGuidBytes; }

int16_t TQvlGuidType::GetDataSize() const { return Nullable() ? kGuidBytes + 1 : kGuidBytes; }
bool TQvlGuidType::GetHasNullByte() const { return Nullable(); }
String TQvlGuidType::GetSqlName() const { return u"Guid"; }
String TQvlGuidType::GetQplName() const { return u"Guid"; }

const TQvlDataType* TQvlGuidType::GetNullableType(bool Nullable) const {
  return Nullable == this->Nullable() ? this : Obtain(Nullable, Level());
}

const TQvlDataType* TQvlGuidType::GetLevelType(int16_t Level) const {
  return Level == this->Level() ? this : Obtain(Nullable(), Level);
}

void TQvlGuidType::GetDefault(TQvlDataValue& ThisValue) const {
  SetGuid(ThisValue, GetNullGuid());
}

void TQvlGuidType::GetMaximum(TQvlDataValue& ThisValue) const { SetGuid(ThisValue, GetMaxGuid()); }

// From level 4 on NULL is the lowest value of a nullable type. Lower levels and types that are not
// nullable start at the null GUID.
void TQvlGuidType::GetMinimum(TQvlDataValue& ThisValue) const {
  if (Nullable() && Level() > 3)
    SetNull(ThisValue);
  else
    SetGuid(ThisValue, GetNullGuid());
}

int32_t TQvlGuidType::GetSize(const TQvlDataValue&) const { return GetDataSize(); }

// Copying a reference copies the pointer, so both values then share the same field bytes.
// Otherwise the bytes themselves are copied, null byte included.
void TQvlGuidType::CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const {
  if (ThisValue.IsReference()) {
    SetReference(OtherValue, ThisValue.DataPtr);
    return;
  }
  OtherValue.TakeCode(ThisValue.ColumnType);
  OtherValue.Assigned = ThisValue.Assigned;
  TmkMemory::Copy(ThisValue.Data, 0, OtherValue.Data, 0, static_cast<size_t>(GetDataSize()));
}

// The pointer is borrowed, not copied from, so the bytes must outlive the reference.
void TQvlGuidType::SetReference(TQvlDataValue& ThisValue, void* Ref) const {
  ThisValue.TakeCode(QvlReferenceCode(kQvlTypeGuid));
  ThisValue.DataPtr = static_cast<uint8_t*>(Ref);
}

// The other type is ignored and the bytes are later read with this type's offsets, so both must
// share one layout.
void TQvlGuidType::SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                const TQvlDataType*) const {
  // The other value's bytes are only read through this reference unless the
  // caller writes through it on purpose.
  SetReference(ThisValue, const_cast<uint8_t*>(OtherValue.FieldBytes()));
}

void TQvlGuidType::Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                          const TQvlDataType* OtherType) const {
  // Emptiness is tested before NULL because the NULL test reads field bytes. Going through GetGuid
  // and SetGuid moves the data to this type's offsets when the two levels differ.
  if (IsEmpty(OtherValue))
    DoneValue(ThisValue);
  else if (OtherType->IsNull(OtherValue))
    SetNull(ThisValue);
  else
    SetGuid(ThisValue, OtherType->GetGuid(OtherValue));
}

bool TQvlGuidType::IsNull(const TQvlDataValue& ThisValue) const {
  return Nullable() && ThisValue.FieldBytes()[NullByteOffset()] == 0;
}

void TQvlGuidType::SetNull(TQvlDataValue& ThisValue) const {
  if (!Nullable()) RaiseNotNullable(u"Guid");
  // An empty value gets storage of its own first. A value that is already a reference keeps its
  // code, so the write lands in the referenced field.
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(kQvlTypeGuid);
  ThisValue.FieldBytes()[NullByteOffset()] = 0;
}

void TQvlGuidType::SetGuid(TQvlDataValue& ThisValue, const TGUID& Value) const {
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(kQvlTypeGuid);
  uint8_t* bytes = ThisValue.FieldBytes();
  TmkMemory::WriteGuid(bytes, static_cast<size_t>(DataOffset()), Value);
  // Set along with the data, or a value that was NULL before would still read as NULL.
  if (Nullable()) bytes[NullByteOffset()] = 1;
}

TGUID TQvlGuidType::GetGuid(const TQvlDataValue& ThisValue) const {
  return TmkMemory::ReadGuid(ThisValue.FieldBytes(), static_cast<size_t>(DataOffset()));
}

int32_t TQvlGuidType::CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                const TQvlDataType* OtherType, TStrCmpOptions) const {
  // NULL on either side ends the comparison here, since GetGuid does not test for it.
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return kQvlCompareNull;
  return CompareGuid(GetGuid(ThisValue), OtherType->GetGuid(OtherValue)) + 2;
}

bool TQvlGuidType::CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const {
  return OtherType->ColumnType() == kQvlTypeGuid ||
         TQvlDataType::CanConvertFrom(OtherType, Explicitly);
}

void TQvlGuidType::ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                               const TQvlDataType* OtherType) const {
  if (OtherType->ColumnType() == kQvlTypeNull)
    SetNullOrDefault(ThisValue);
  else if (IsStringTypeCode(OtherType->ColumnType()))
    ConvertFromString(ThisValue, OtherType->ConvertToString(OtherValue));
  else if (OtherType->ColumnType() == kQvlTypeGuid)
    Assign(ThisValue, OtherValue, OtherType);
  else
    TQvlDataType::ConvertFrom(ThisValue, OtherValue, OtherType);
}

String TQvlGuidType::ConvertToString(const TQvlDataValue& ThisValue) const {
  if (IsNull(ThisValue)) return {};
  return GuidToString(GetGuid(ThisValue));
}

void TQvlGuidType::ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const {
  if (Str.empty()) {
    // On a type that is not nullable the empty text therefore raises the not-nullable error.
    SetNull(ThisValue);
    return;
  }
  TGUID g;
  if (!TryStringToGuid(Str, g)) throw EQvlEngine(kMsgTypeMismatch, u"String->Guid");
  SetGuid(ThisValue, g);
}

// Any GUID type is accepted whatever its nullability or level, and the answer is this type, not a
// merge of the two.
const TQvlDataType* TQvlGuidType::GetSuperType(const TQvlDataType* OtherType) const {
  return OtherType->ColumnType() == kQvlTypeGuid ? this : nullptr;
}

}  // namespace engine
