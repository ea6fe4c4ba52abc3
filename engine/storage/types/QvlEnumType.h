// Enumerations: named items stored as one signed byte (0 marks NULL), with
// name lookups under the built-in collation and conversions to and from
// integers, texts and other enumerations.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/storage/types/QvlData.h"

namespace engine {

// One enumeration (code 8): one byte in a record, never a null byte.
class TQvlEnumType : public TQvlDataType {
 public:
  // Made by the factories (TQvlDataType::GetEnumType), which give an empty
  // name. Flags: the item values are bit flags.
  TQvlEnumType(StringView Name, bool Nullable, bool Flags, std::span<const TQvlEnumItem> Items,
               int16_t Level);

  using TQvlDataType::GetSuperType;
  using TQvlDataType::SetReference;

  const String& Name() const { return FName; }
  bool Flags() const { return FFlags; }
  int32_t ItemCount() const { return static_cast<int32_t>(FEnumItems.size()); }
  std::span<const TQvlEnumItem> Items() const { return FEnumItems; }

  // Name and value of the item at the 0-based position Idx (EListError
  // "List index out of bounds (%d)" outside).
  String GetEnumName(int32_t Idx) const;
  int8_t GetEnumValue(int32_t Index) const;
  // The name of the item with that value; empty when none has it.
  String FindEnumName(int32_t Value) const;
  // The value of the item of that name; EConvertError
  // ""%s" is not a valid enumeration value for %s." when none has it.
  int32_t FindEnumValue(StringView Name) const;
  bool TryFindEnumValue(StringView Name, int32_t& Value) const;
  bool HasEnumName(StringView Name) const;
  // The same count and, position by position, the same value and an equal
  // name.
  bool HasItems(std::span<const TQvlEnumItem> Items) const;

  // N names "Enum1" .. "EnumN", each in Quote when Quote is not 0, joined by
  // Separator.
  static String CalcDefaultEnumNames(int32_t EnumCount, char16_t Separator, char16_t Quote);
  // The names of a list split into Names.
  static void CalcEnumNames(StringView EnumNames, char16_t Separator, char16_t Quote,
                            std::vector<String>& Names);

  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  String GetSqlName() const override;
  String GetQplName() const override;
  // Keep the items and Flags.
  const TQvlDataType* GetNullableType(bool Nullable) const override;
  const TQvlDataType* GetLevelType(int16_t Level) const override;
  void GetDefault(TQvlDataValue& ThisValue) const override;
  void GetMaximum(TQvlDataValue& ThisValue) const override;
  void GetMinimum(TQvlDataValue& ThisValue) const override;
  int32_t GetSize(const TQvlDataValue& ThisValue) const override;
  void CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const override;
  void SetReference(TQvlDataValue& ThisValue, void* Ref) const override;
  void SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType) const override;
  void Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
              const TQvlDataType* OtherType) const override;
  bool IsNull(const TQvlDataValue& ThisValue) const override;
  void SetNull(TQvlDataValue& ThisValue) const override;
  // A value of no item raises the plain exception "Enum overflow".
  void SetInteger(TQvlDataValue& ThisValue, int64_t Value) const override;
  int64_t GetInteger(const TQvlDataValue& ThisValue) const override;
  String GetWideString(const TQvlDataValue& ThisValue) const override;
  bool CanCompareTo(const TQvlDataType* OtherType) const override;
  int32_t CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType, TStrCmpOptions Options) const override;
  bool CanConvertTo(const TQvlDataType* OtherType, bool Explicitly) const override;
  bool CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const override;
  void ConvertTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue,
                 const TQvlDataType* OtherType) const override;
  void ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                   const TQvlDataType* OtherType) const override;
  String ConvertToString(const TQvlDataValue& ThisValue) const override;
  void ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const override;
  // With another enumeration: this type when the other has at least as many
  // items and each of this type's names equals the other's at its position.
  const TQvlDataType* GetSuperType(const TQvlDataType* OtherType) const override;

 private:
  String FName;
  bool FFlags;
  std::vector<TQvlEnumItem> FEnumItems;
};

}  // namespace engine
