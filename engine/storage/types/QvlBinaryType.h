// The binary family of the data types (Blob, code 11): values own a heap
// buffer that only grows; a record field holds only the blob's block number.
// An empty binary and NULL are the same.
#pragma once

#include <cstdint>

#include "engine/storage/types/QvlData.h"

namespace engine {

class TQvlBinaryType : public TQvlDataType {
 public:
  // Made by Obtain (the factories).
  TQvlBinaryType(int16_t ColumnType, bool Nullable, int32_t MaxLength, int16_t Level);

  // The cached binary type with these keys (MaxSize not for Blob), made on
  // first use; only code 11 is made, other codes give none.
  static const TQvlDataType* Obtain(int16_t ColumnType, bool Nullable, int32_t MaxSize,
                                    int16_t Level);

  int32_t MaxSize() const { return FMaxLength; }

  using TQvlDataType::CalculateWith;
  using TQvlDataType::SetAnsiString;
  using TQvlDataType::SetWideString;

  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  String GetSqlName() const override;
  String GetQplName() const override;
  const TQvlDataType* GetNullableType(bool Nullable) const override;
  const TQvlDataType* GetLevelType(int16_t Level) const override;
  // Default, maximum and minimum write nothing.
  void GetDefault(TQvlDataValue& ThisValue) const override;
  void GetMaximum(TQvlDataValue& ThisValue) const override;
  void GetMinimum(TQvlDataValue& ThisValue) const override;
  // Bytes in use.
  int32_t GetSize(const TQvlDataValue& ThisValue) const override;
  void CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const override;
  // Binary values are never references: both do nothing.
  void SetReference(TQvlDataValue& ThisValue, void* Ref) const override;
  void SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType) const override;
  void DoneValue(TQvlDataValue& ThisValue) const override;
  void Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
              const TQvlDataType* OtherType) const override;
  // True when no byte is in use, whether the type is nullable or not.
  bool IsNull(const TQvlDataValue& ThisValue) const override;
  // Engine error 47 with "LONGVARBINARY" when the type is not nullable; the
  // buffer is kept.
  void SetNull(TQvlDataValue& ThisValue) const override;
  void SetAnsiString(TQvlDataValue& ThisValue, const char* Str, int32_t Len) const override;
  // The bytes in use as an 8-bit string.
  AnsiString GetAnsiString(const TQvlDataValue& ThisValue) const override;
  // Size1 bytes of Value1, then Size2 bytes of Value2 (either may lie in the
  // value's own buffer). A negative size counts as 0.
  void SetBytes(TQvlDataValue& ThisValue, const char* Value1, const char* Value2, int32_t Size1,
                int32_t Size2) const override;
  // The bytes in use.
  AnsiString GetBytes(const TQvlDataValue& ThisValue) const override;
  bool CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const override;
  const TQvlDataType* GetSuperType(const TQvlDataType* OtherType) const override;

 private:
  int32_t FMaxLength;
};

}  // namespace engine
