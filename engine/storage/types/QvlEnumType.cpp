// Enumerations: one signed byte per value, items looked up by value or by
// name (built-in collation), conversions to integers, texts and enumerations.
#include "engine/storage/types/QvlEnumType.h"

#include <algorithm>

#include "engine/storage/base/QvlMessages.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace engine {

using platform::rtl::EConvertError;
using platform::rtl::Format;

namespace {

// Implements an enumeration whose value is one signed byte, where byte 0 marks NULL. Writes of
// ordinary values go through SetInteger, which accepts only numbers found among the items, while
// defaults, limits and NULL go straight to StoreByte without that check. Texts enter through the
// name lookup and leave through the value lookup, and both scan the item list from the front, so
// the first match wins. Assign, CopyTo and the conversions test for an empty or NULL source before
// they read a number. The item list is filled in the constructor and only read afterwards.
bool SameName(StringView A, StringView B) { return CompareTextBuiltIn(A, B) == 0; }

// Writes the byte of a value, which takes code 8 when empty (no item check).
void StoreByte(TQvlDataValue& Value, int8_t Byte) {
  // Only an empty value takes the code. One that already has a code keeps it, so a reference stays
  // a reference and the byte lands in the field it points to.
  if (TQvlDataType::IsEmpty(Value)) Value.TakeCode(kQvlTypeEnum);
  // A negative item survives the unsigned byte: -1 is stored as 0xFF and GetInteger casts it back
  // to -1.
  Value.FieldBytes()[0] = static_cast<uint8_t>(Byte);
}

}  // namespace

// The items are copied, so the caller's span need not outlive the call.
TQvlEnumType::TQvlEnumType(StringView Name, bool Nullable, bool Flags,
                           std::span<const TQvlEnumItem> Items, int16_t Level)
    : TQvlDataType(kQvlTypeEnum, Nullable, Level),
      FName(Name),
      FFlags(Flags),
      FEnumItems(Items.begin(), Items.end()) {}

String TQvlEnumType::GetEnumName(int32_t Idx) const {
  // Tested before the cast to size_t, which would turn a negative position into a huge one.
  if (Idx < 0 || Idx >= ItemCount()) RaiseListIndexError(Idx);
  return FEnumItems[static_cast<size_t>(Idx)].Name;
}

int8_t TQvlEnumType::GetEnumValue(int32_t Index) const {
  if (Index < 0 || Index >= ItemCount()) RaiseListIndexError(Index);
  return FEnumItems[static_cast<size_t>(Index)].Value;
}

// The comparison uses the full 32-bit number, so 257 does not match an item of value 1.
String TQvlEnumType::FindEnumName(int32_t Value) const {
  for (const TQvlEnumItem& item : FEnumItems)
    if (item.Value == Value) return item.Name;
  return {};
}

// Value is written only on a match; on false the caller's variable keeps what it held.
bool TQvlEnumType::TryFindEnumValue(StringView Name, int32_t& Value) const {
  for (const TQvlEnumItem& item : FEnumItems) {
    if (SameName(item.Name, Name)) {
      Value = item.Value;
      return true;
    }
  }
  return false;
}

int32_t TQvlEnumType::FindEnumValue(StringView Name) const {
  int32_t value = 0;
  if (!TryFindEnumValue(Name, value))
    throw EConvertError(
        Format(u"\"%s\" is not a valid enumeration value for %s.", {Name, SqlName()}));
  return value;
}

bool TQvlEnumType::HasEnumName(StringView Name) const {
  int32_t value = 0;
  return TryFindEnumValue(Name, value);
}

// The counts are compared first so that each index is valid in both lists. Order matters: A=1, B=2
// does not match B=2, A=1.
bool TQvlEnumType::HasItems(std::span<const TQvlEnumItem> Items) const {
  if (Items.size() != FEnumItems.size()) return false;
  for (size_t i = 0; i < Items.size(); ++i)
    if (Items[i].Value != FEnumItems[i].Value || !SameName(Items[i].Name, FEnumItems[i].Name))
      return false;
  return true;
}

// A count of 3 gives the names Enum1, Enum2 and Enum3; zero or a negative count gives an empty
// list to join.
String TQvlEnumType::CalcDefaultEnumNames(int32_t EnumCount, char16_t Separator,
                                          char16_t Quote) {
  std::vector<String> names;
  for (int32_t i = 1; i <= EnumCount; ++i) names.push_back(Format(u"Enum%d", {i}));
  return JoinItems(names, Separator, Quote);
}

void TQvlEnumType::CalcEnumNames(StringView EnumNames, char16_t Separator, char16_t Quote,
                                 std::vector<String>& Names) {
  Names.clear();
  SplitItemsToList(EnumNames, Separator, Quote, Names);
}

int16_t TQvlEnumType::GetDataSize() const { return 1; }

// NULL is the byte 0 itself, so nullable and non-nullable enumerations both take one byte.
bool TQvlEnumType::GetHasNullByte() const { return false; }

String TQvlEnumType::GetSqlName() const { return u"<enumeration>"; }

String TQvlEnumType::GetQplName() const { return u"<enumeration>"; }

// Returns this object when nothing changes; otherwise the factory gets the same flags, items and
// level, but not the name.
const TQvlDataType* TQvlEnumType::GetNullableType(bool Nullable) const {
  if (Nullable == this->Nullable()) return this;
  return GetEnumType(Nullable, FFlags, FEnumItems, Level());
}

const TQvlDataType* TQvlEnumType::GetLevelType(int16_t Level) const {
  if (Level == this->Level()) return this;
  return GetEnumType(Nullable(), FFlags, FEnumItems, Level);
}

// Prefers 0 when an item has it or when there are no items. Otherwise the first item in list order
// is used, not the smallest: values 3, 1 give 3.
void TQvlEnumType::GetDefault(TQvlDataValue& ThisValue) const {
  const bool hasZero = std::any_of(FEnumItems.begin(), FEnumItems.end(),
                                   [](const TQvlEnumItem& item) { return item.Value == 0; });
  StoreByte(ThisValue, hasZero || FEnumItems.empty() ? 0 : FEnumItems.front().Value);
}

// Flag values are combined with OR, so items 1, 2 and 4 give 7. That need not be the value of an
// item, which is why the byte is stored directly: SetInteger would raise "Enum overflow".
void TQvlEnumType::GetMaximum(TQvlDataValue& ThisValue) const {
  int8_t maximum = 0;
  for (size_t i = 0; i < FEnumItems.size(); ++i) {
    const int8_t value = FEnumItems[i].Value;
    if (FFlags)
      maximum = static_cast<int8_t>(maximum | value);
    else if (i == 0 || value > maximum)
      maximum = value;
  }
  StoreByte(ThisValue, maximum);
}

void TQvlEnumType::GetMinimum(TQvlDataValue& ThisValue) const {
  // From level 4 on, NULL is the lowest value of a nullable type; otherwise the smallest item
  // value is, or 0 without items.
  if (Level() > 3 && Nullable()) {
    SetNull(ThisValue);
    return;
  }
  int8_t minimum = 0;
  for (size_t i = 0; i < FEnumItems.size(); ++i)
    if (i == 0 || FEnumItems[i].Value < minimum) minimum = FEnumItems[i].Value;
  StoreByte(ThisValue, minimum);
}

int32_t TQvlEnumType::GetSize(const TQvlDataValue&) const { return 1; }

// Copying a reference copies only the pointer: both values then share one field, which must
// outlive them. An inline value is copied through Assign, with its NULL and item checks.
void TQvlEnumType::CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const {
  if (ThisValue.IsReference()) {
    OtherValue.TakeCode(ThisValue.ColumnType);
    OtherValue.DataPtr = ThisValue.DataPtr;
    return;
  }
  // A target that refers to a field is written through; an inline one takes
  // this value's code.
  if (!OtherValue.IsReference() && !IsEmpty(ThisValue)) OtherValue.TakeCode(ThisValue.ColumnType);
  Assign(OtherValue, ThisValue, this);
}

// Stores the pointer without copying or owning the byte, so the memory must stay valid while the
// reference is used.
void TQvlEnumType::SetReference(TQvlDataValue& ThisValue, void* Ref) const {
  ThisValue.TakeCode(QvlReferenceCode(kQvlTypeEnum));
  ThisValue.DataPtr = static_cast<uint8_t*>(Ref);
}

void TQvlEnumType::SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                const TQvlDataType*) const {
  // The address is taken before TakeCode changes the target, which matters when both arguments are
  // the same value. Later writes through the reference reach the bytes of OtherValue.
  uint8_t* bytes = const_cast<uint8_t*>(OtherValue.FieldBytes());
  ThisValue.TakeCode(QvlReferenceCode(kQvlTypeEnum));
  ThisValue.DataPtr = bytes;
}

void TQvlEnumType::Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                          const TQvlDataType* OtherType) const {
  // Emptiness is tested before IsNull, which would read a byte from a value that holds none. An
  // empty source leaves the target empty.
  if (IsEmpty(OtherValue))
    DoneValue(ThisValue);
  else if (OtherType->IsNull(OtherValue))
    SetNull(ThisValue);
  else
    SetInteger(ThisValue, OtherType->GetInteger(OtherValue));
}

// Nullable() is not consulted: byte 0 reads as NULL in a non-nullable type too.
bool TQvlEnumType::IsNull(const TQvlDataValue& ThisValue) const {
  return ThisValue.FieldBytes()[0] == 0;
}

void TQvlEnumType::SetNull(TQvlDataValue& ThisValue) const {
  // Checked before the write, so a refused NULL leaves the value unchanged.
  if (!Nullable()) RaiseNotNullable(FName);
  StoreByte(ThisValue, 0);
}

void TQvlEnumType::SetInteger(TQvlDataValue& ThisValue, int64_t Value) const {
  // Compared as a 64-bit number before the cast to one byte, so 257 is refused rather than cut
  // down to 1. With no items every number is refused.
  const bool isItem =
      std::any_of(FEnumItems.begin(), FEnumItems.end(),
                  [Value](const TQvlEnumItem& item) { return item.Value == Value; });
  if (!isItem) RaisePlain(u"Enum overflow");
  if (!IsEmpty(ThisValue) && ThisValue.Code() != kQvlTypeEnum)
    TQvlDataType::SetInteger(ThisValue, Value);
  StoreByte(ThisValue, static_cast<int8_t>(Value));
}

int64_t TQvlEnumType::GetInteger(const TQvlDataValue& ThisValue) const {
  if (ThisValue.Code() != kQvlTypeEnum) return TQvlDataType::GetInteger(ThisValue);
  return static_cast<int8_t>(ThisValue.FieldBytes()[0]);
}

// Has no NULL test, so an item of value 0 gives its name here, while ConvertToString returns the
// empty text for it.
String TQvlEnumType::GetWideString(const TQvlDataValue& ThisValue) const {
  return FindEnumName(static_cast<int32_t>(GetInteger(ThisValue)));
}

// Enumerations compare by number, whatever their items are, and can be compared with integers as
// well.
bool TQvlEnumType::CanCompareTo(const TQvlDataType* OtherType) const {
  const int16_t other = OtherType->ColumnType();
  return other == kQvlTypeEnum || IsIntegerTypeCode(other);
}

int32_t TQvlEnumType::CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                const TQvlDataType* OtherType, TStrCmpOptions) const {
  // Must come first, because byte 0 would otherwise take part in the comparison as the number 0.
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return kQvlCompareNull;
  const int64_t a = GetInteger(ThisValue);
  const int64_t b = OtherType->GetInteger(OtherValue);
  if (a < b) return kQvlCompareLess;
  return a > b ? kQvlCompareGreater : kQvlCompareEqual;
}

bool TQvlEnumType::CanConvertTo(const TQvlDataType* OtherType, bool Explicitly) const {
  const int16_t other = OtherType->ColumnType();
  if (IsIntegerTypeCode(other)) return true;
  // The target decides, and its CanConvertFrom accepts an enumeration with the same items at once;
  // other cases fall to the base rules.
  if (other == kQvlTypeEnum) return OtherType->CanConvertFrom(this, Explicitly);
  return TQvlDataType::CanConvertTo(OtherType, Explicitly);
}

bool TQvlEnumType::CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const {
  const int16_t other = OtherType->ColumnType();
  if (IsIntegerTypeCode(other)) return true;
  // The code test guards the cast: only code 8 may be treated as TQvlEnumType.
  if (other == kQvlTypeEnum && HasItems(static_cast<const TQvlEnumType*>(OtherType)->Items()))
    return true;
  return TQvlDataType::CanConvertFrom(OtherType, Explicitly);
}

// NULL is settled first, so the branches below see only real values. Texts receive the item name,
// integers the number, and another enumeration does the work in its own ConvertFrom.
void TQvlEnumType::ConvertTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue,
                             const TQvlDataType* OtherType) const {
  const int16_t other = OtherType->ColumnType();
  if (IsNull(ThisValue))
    OtherType->SetNullOrDefault(OtherValue);
  else if (IsStringTypeCode(other))
    OtherType->SetWideString(OtherValue, ConvertToString(ThisValue));
  else if (other == kQvlTypeEnum)
    OtherType->ConvertFrom(OtherValue, ThisValue, this);
  else if (IsIntegerTypeCode(other))
    // The number itself: neither the integer kinds nor the base take an
    // enumeration, so an implicit conversion into an integer ends here.
    OtherType->SetInteger(OtherValue, GetInteger(ThisValue));
  else
    TQvlDataType::ConvertTo(ThisValue, OtherValue, OtherType);
}

void TQvlEnumType::ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                               const TQvlDataType* OtherType) const {
  const int16_t other = OtherType->ColumnType();
  if (OtherType->IsNull(OtherValue)) {
    SetNullOrDefault(ThisValue);
  } else if (IsStringTypeCode(other)) {
    ConvertFromString(ThisValue, OtherType->ConvertToString(OtherValue));
  } else if (IsIntegerTypeCode(other)) {
    const int64_t number = OtherType->GetInteger(OtherValue);
    // Tested here although SetInteger tests again, so that a bad number raises EConvertError with
    // the number in its text instead of the plain "Enum overflow".
    if (std::none_of(FEnumItems.begin(), FEnumItems.end(),
                     [number](const TQvlEnumItem& item) { return item.Value == number; }))
      throw EConvertError(Format(u"\"%d\" is not a valid enumeration value for %s.",
                                 {number, SqlName()}));
    SetInteger(ThisValue, number);
  } else if (other == kQvlTypeEnum) {
    // Enumerations are matched by number, not by name; a number that no item here has raises "Enum
    // overflow".
    SetInteger(ThisValue, OtherType->GetInteger(OtherValue));
  } else {
    TQvlDataType::ConvertFrom(ThisValue, OtherValue, OtherType);
  }
}

// A stored number without an item also gives the empty text, for example the maximum 7 of the
// flags 1, 2 and 4.
String TQvlEnumType::ConvertToString(const TQvlDataValue& ThisValue) const {
  if (IsNull(ThisValue)) return {};
  return GetWideString(ThisValue);
}

void TQvlEnumType::ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const {
  // The empty text means NULL and therefore raises on a non-nullable type. An unknown name raises
  // in FindEnumValue, before anything is written.
  if (Str.empty()) {
    SetNull(ThisValue);
    return;
  }
  SetInteger(ThisValue, FindEnumValue(Str));
}

// Only names are compared, not values. With A, B here and A, B, C in the other the result is this
// type; asked the other way round it is none. The count test keeps the index inside the other
// list.
const TQvlDataType* TQvlEnumType::GetSuperType(const TQvlDataType* OtherType) const {
  if (OtherType->ColumnType() != kQvlTypeEnum) return nullptr;
  const auto* other = static_cast<const TQvlEnumType*>(OtherType);
  if (other->ItemCount() < ItemCount()) return nullptr;
  for (int32_t i = 0; i < ItemCount(); ++i)
    if (!SameName(FEnumItems[static_cast<size_t>(i)].Name, other->FEnumItems[static_cast<size_t>(i)].Name))
      return nullptr;
  return this;
}

}  // namespace engine
