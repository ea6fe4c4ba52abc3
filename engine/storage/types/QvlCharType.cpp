// The one-character type of the data types.
#include "engine/storage/types/QvlCharType.h"

#include "engine/storage/types/QvlStringType.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace {

constexpr uint8_t kMaximumChar = 254;

}  // namespace

TQvlCharType::TQvlCharType(bool Nullable, int16_t Level)
    : TQvlDataType(kQvlTypeChar, Nullable, Level) {}

const TQvlDataType* TQvlCharType::Obtain(bool Nullable, int16_t Level) {
  return DataTypeCache().FindOrAdd(
      [&](const TQvlDataType& Type) {
        // Level and nullability are the whole key, so equal requests share one object and types
        // can be compared by pointer.
        return Type.ColumnType() == kQvlTypeChar && Type.Level() == Level &&
               Type.Nullable() == Nullable;
      },
      [&] { return std::make_unique<TQvlCharType>(Nullable, Level); });
}

// The null byte follows the character at every level, as in a record's
// character field, so that a value referring to such a field reads it right.
int32_t TQvlCharType::CharOffset() const { return 0; }
int32_t TQvlCharType::NullByteOffset() const { return 1; }

// Does not look at the null byte; callers that care about NULL, such as CompareTo and
// GetAnsiString, test IsNull first.
uint8_t TQvlCharType::GetChar(const TQvlDataValue& ThisValue) const {
  return ThisValue.FieldBytes()[CharOffset()];
}

void TQvlCharType::StoreChar(TQvlDataValue& ThisValue, uint8_t Char) const {
  // Only an empty value takes the code. One that already refers to a record field keeps its
  // reference code instead of being turned into a value of its own.
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(kQvlTypeChar);
  uint8_t* bytes = ThisValue.FieldBytes();
  bytes[CharOffset()] = Char;
  // A null byte of 1 means a character is present, 0 means NULL. A type that is not nullable has a
  // one-byte field, so the second byte must not be touched.
  if (Nullable()) bytes[NullByteOffset()] = 1;
}

int16_t TQvlCharType::GetDataSize() const { return Nullable() ? 2 : 1; }
bool TQvlCharType::GetHasNullByte() const { return Nullable(); }

String TQvlCharType::GetSqlName() const {
  return Nullable() ? String(u"CHAR(1)") : String(u"CHAR(1) NOT NULL");
}

String TQvlCharType::GetQplName() const { return u"String"; }

const TQvlDataType* TQvlCharType::GetNullableType(bool Nullable) const {
  return Nullable == this->Nullable() ? this : Obtain(Nullable, Level());
}

const TQvlDataType* TQvlCharType::GetLevelType(int16_t Level) const {
  return Level == this->Level() ? this : Obtain(Nullable(), Level);
}

void TQvlCharType::GetDefault(TQvlDataValue& ThisValue) const {
  // Without NULL the default is the character numbered 0, which still counts as a one-character
  // text in GetAnsiString.
  if (Nullable())
    SetNull(ThisValue);
  else
    StoreChar(ThisValue, 0);
}

void TQvlCharType::GetMaximum(TQvlDataValue& ThisValue) const { StoreChar(ThisValue, kMaximumChar); }

// For a nullable type the minimum is therefore NULL, not a character.
void TQvlCharType::GetMinimum(TQvlDataValue& ThisValue) const { GetDefault(ThisValue); }

int32_t TQvlCharType::GetSize(const TQvlDataValue&) const { return GetDataSize(); }

void TQvlCharType::CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const {
  // A reference is copied as an address: both values then refer to the same field, and that memory
  // must outlive them both.
  if (ThisValue.IsReference()) {
    SetReference(OtherValue, ThisValue.DataPtr);
    return;
  }
  OtherValue.ColumnType = ThisValue.ColumnType;
  // Assigned has to travel along, since the code 0 alone would not tell a character from an empty
  // value.
  OtherValue.Assigned = ThisValue.Assigned;
  OtherValue.Data[0] = ThisValue.Data[0];
  OtherValue.Data[1] = ThisValue.Data[1];
}

void TQvlCharType::SetReference(TQvlDataValue& ThisValue, void* Ref) const {
  ThisValue.TakeCode(QvlReferenceCode(kQvlTypeChar));
  ThisValue.DataPtr = static_cast<uint8_t*>(Ref);
}

void TQvlCharType::SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                const TQvlDataType*) const {
  // Refers to the bytes OtherValue itself uses, so OtherValue's storage must stay in place as long
  // as the reference is used. The cast is needed because DataPtr is writable.
  SetReference(ThisValue, const_cast<uint8_t*>(OtherValue.FieldBytes()));
}

void TQvlCharType::Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                          const TQvlDataType* OtherType) const {
  if (IsEmpty(OtherValue)) {
    DoneValue(ThisValue);
  } else if (OtherType->IsNull(OtherValue)) {
    SetNull(ThisValue);
  } else if (OtherType->ColumnType() == kQvlTypeChar) {
    // The two types may differ in nullability or level; the character is at offset 0 in both.
    StoreChar(ThisValue, static_cast<const TQvlCharType*>(OtherType)->GetChar(OtherValue));
  } else {
    // A longer text is cut to its first character here: "ABC" stores "A". ConvertFromString raises
    // for the same text.
    SetAnsiString(ThisValue, OtherType->GetAnsiString(OtherValue));
  }
}

bool TQvlCharType::IsNull(const TQvlDataValue& ThisValue) const {
  // Nullable is tested first so that the second byte is not read in a field that has just one.
  return Nullable() && ThisValue.FieldBytes()[NullByteOffset()] == 0;
}

void TQvlCharType::SetNull(TQvlDataValue& ThisValue) const {
  if (!Nullable()) RaiseNotNullable(GetSqlName());
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(kQvlTypeChar);
  // Only the marker changes; the old character stays in place and GetChar still returns it.
  ThisValue.FieldBytes()[NullByteOffset()] = 0;
}

void TQvlCharType::SetAnsiString(TQvlDataValue& ThisValue, const char* Str, int32_t Len) const {
  StoreChar(ThisValue, Len > 0 ? static_cast<uint8_t>(Str[0]) : 0);
}

AnsiString TQvlCharType::GetAnsiString(const TQvlDataValue& ThisValue) const {
  if (IsNull(ThisValue)) return {};
  return AnsiString(1, static_cast<char>(GetChar(ThisValue)));
}

int32_t TQvlCharType::CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                const TQvlDataType* OtherType, TStrCmpOptions Options) const {
  // Another family goes to the base version, which raises.
  if (OtherType->ColumnType() != kQvlTypeChar)
    return TQvlDataType::CompareTo(ThisValue, OtherValue, OtherType, Options);
  // NULL on either side gives the separate result, so two NULLs do not compare as equal.
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return kQvlCompareNull;
  // Options are not consulted: the byte numbers decide, so "a" (97) is greater than "B" (66).
  const uint8_t a = GetChar(ThisValue);
  const uint8_t b = static_cast<const TQvlCharType*>(OtherType)->GetChar(OtherValue);
  return a < b ? kQvlCompareLess : (a > b ? kQvlCompareGreater : kQvlCompareEqual);
}

bool TQvlCharType::CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const {
  const int16_t other = OtherType->ColumnType();
  // These codes convert implicitly. The wide string codes are left to the base, which accepts them
  // for an explicit conversion.
  if (other == kQvlTypeChar || other == kQvlTypeString || other == kQvlTypeMemo) return true;
  return TQvlDataType::CanConvertFrom(OtherType, Explicitly);
}

String TQvlCharType::ConvertToString(const TQvlDataValue& ThisValue) const {
  if (IsNull(ThisValue)) return {};
  return String(1, static_cast<char16_t>(GetChar(ThisValue)));
}

void TQvlCharType::ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const {
  if (Str.empty()) {
    SetNullOrDefault(ThisValue);
    return;
  }
  // Counts UTF-16 units, so a single character written as a surrogate pair is refused as well.
  if (Str.size() > 1) throw platform::rtl::EConvertError(u"String too long");
  SetAnsiString(ThisValue, platform::rtl::StringToAnsi(Str, 0));
}

const TQvlDataType* TQvlCharType::GetSuperType(const TQvlDataType* OtherType) const {
  const int16_t other = OtherType->ColumnType();
  // The nullable type of the two wins, so that the result can hold NULL from either side.
  if (other == kQvlTypeChar) return OtherType->Nullable() && !Nullable() ? OtherType : this;
  // A string type can hold the single character, so it is the common type; for other families the
  // static GetSuperType goes on to ask the other side.
  if (IsStringTypeCode(other)) return OtherType;
  return nullptr;
}

}  // namespace engine
