// The one-character type of the data types (code 0): a single 8-bit
// character with an optional null byte, which follows the character at every
// level (as the null byte of a record's character field does).
#pragma once

#include <cstdint>

#include "engine/storage/types/QvlData.h"

namespace engine {

// A value of this type carries the code 0, which an empty value carries too:
// the value record's Assigned flag tells the two apart.
class TQvlCharType : public TQvlDataType {
 public:
  // Made by Obtain (the factories); code 0.
  TQvlCharType(bool Nullable, int16_t Level);

  // The cached character type of that nullability and level.
  static const TQvlDataType* Obtain(bool Nullable, int16_t Level);

  using TQvlDataType::CalculateWith;
  using TQvlDataType::SetAnsiString;
  using TQvlDataType::SetWideString;

  // The character of a value (whatever its null byte says).
  uint8_t GetChar(const TQvlDataValue& ThisValue) const;

  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  // "CHAR(1)", followed by " NOT NULL" when the type is not nullable.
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
  // Engine error 47 with the SQL name when the type is not nullable.
  void SetNull(TQvlDataValue& ThisValue) const override;
  // The first character of Str, or 0 when Len is 0.
  void SetAnsiString(TQvlDataValue& ThisValue, const char* Str, int32_t Len) const override;
  // NULL gives the empty text, else a one-character text.
  AnsiString GetAnsiString(const TQvlDataValue& ThisValue) const override;
  // The unsigned characters.
  int32_t CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType, TStrCmpOptions Options) const override;
  bool CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const override;
  // NULL gives the empty text, else one UTF-16 unit of the character's number.
  String ConvertToString(const TQvlDataValue& ThisValue) const override;
  // The empty text gives NULL or the default; more than one character raises
  // EConvertError "String too long".
  void ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const override;
  const TQvlDataType* GetSuperType(const TQvlDataType* OtherType) const override;

 private:
  int32_t CharOffset() const;
  int32_t NullByteOffset() const;
  void StoreChar(TQvlDataValue& ThisValue, uint8_t Char) const;
};

}  // namespace engine
