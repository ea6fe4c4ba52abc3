// The GUID family of the data types: 16-byte GUID values in their record
// layout, their comparison and conversions, and the braced text form
// ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case hexadecimal).
#pragma once

#include <cstdint>

#include "engine/storage/types/QvlData.h"

namespace engine {

// Length of a GUID's text form, braces included.
inline constexpr int32_t kGuidTextLength = 38;

// The braced, upper-case text of a GUID (38 characters).
String GuidToString(const TGUID& Value);
// Parses the braced text (hexadecimal digits of either case); False, with
// Value untouched, unless the whole text is exactly that form.
bool TryStringToGuid(StringView Text, TGUID& Value);

// GUID values (code 21). The null byte of a nullable type leads the 16 bytes
// from level 6 and follows them below.
class TQvlGuidType : public TQvlDataType {
 public:
  // Made by Obtain (the factories); code 21.
  TQvlGuidType(bool Nullable, int16_t Level);

  // The cached GUID type of that nullability and level, made on first use.
  static const TQvlDataType* Obtain(bool Nullable, int16_t Level);

  using TQvlDataType::CalculateWith;
  using TQvlDataType::SetAnsiString;
  using TQvlDataType::SetWideString;

  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  String GetSqlName() const override;
  String GetQplName() const override;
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
  // Engine error 47 with "Guid" when the type is not nullable.
  void SetNull(TQvlDataValue& ThisValue) const override;
  void SetGuid(TQvlDataValue& ThisValue, const TGUID& Value) const override;
  TGUID GetGuid(const TQvlDataValue& ThisValue) const override;
  int32_t CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType, TStrCmpOptions Options) const override;
  bool CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const override;
  void ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                   const TQvlDataType* OtherType) const override;
  // The braced text; NULL gives the empty text.
  String ConvertToString(const TQvlDataValue& ThisValue) const override;
  // The empty text gives NULL; a text that is no GUID raises engine error 44
  // "String->Guid".
  void ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const override;
  const TQvlDataType* GetSuperType(const TQvlDataType* OtherType) const override;

 private:
  // Offsets inside the field bytes.
  int32_t DataOffset() const;
  int32_t NullByteOffset() const;
};

}  // namespace engine
