// The date/time family of the data types: Date (packed date), Time (ticks of
// the day, stored as minutes or milliseconds by precision) and DateTime (time
// stamp); their storage, comparison, conversions and date arithmetic.
#pragma once

#include <cstdint>

#include "engine/storage/types/QvlData.h"

namespace engine {

// Precision of date/time types made without one (milliseconds).
inline constexpr int16_t kQvlDefaultDateTimePrecision = 4;

// One of the three calendar kinds (codes 6, 13, 17). Precision of a Time:
// 1 hours, 2 minutes, 3 seconds, 4 milliseconds; 1 and 2 store minutes
// (2 bytes), 3 and 4 milliseconds (4 bytes). The null byte, when the type
// has one, leads the value from level 6 and follows it below.
class TQvlDateTimeType : public TQvlDataType {
 public:
  // Made by Obtain (the factories).
  TQvlDateTimeType(int16_t ColumnType, bool Nullable, int16_t Precision, bool HasNullByte,
                   int16_t Level);

  // The cached type with these keys, made on first use; none for a code
  // other than 6, 13 and 17.
  static const TQvlDataType* Obtain(int16_t ColumnType, bool Nullable, int16_t Precision,
                                    bool HasNullByte, int16_t Level);
  // HasNullByte = Nullable and the code is Time.
  static const TQvlDataType* Obtain(int16_t ColumnType, bool Nullable, int16_t Precision,
                                    int16_t Level);

  int16_t Precision() const { return FPrecision; }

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
  // Engine error 47 with the SQL name when the type is not nullable.
  void SetNull(TQvlDataValue& ThisValue) const override;
  // Time and DateTime values (a DateTime gets date 0).
  void SetTime(TQvlDataValue& ThisValue, int64_t Value) const override;
  int64_t GetTime(const TQvlDataValue& ThisValue) const override;
  // Date and DateTime values (a DateTime gets time 0).
  void SetDate(TQvlDataValue& ThisValue, int32_t Value) const override;
  int32_t GetDate(const TQvlDataValue& ThisValue) const override;
  // DateTime values only; a Date value reads as its midnight.
  void SetTimeStamp(TQvlDataValue& ThisValue, const TQvlTimeStamp& Value) const override;
  TQvlTimeStamp GetTimeStamp(const TQvlDataValue& ThisValue) const override;
  bool CanCompareTo(const TQvlDataType* OtherType) const override;
  int32_t CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType, TStrCmpOptions Options) const override;
  bool CanConvertTo(const TQvlDataType* OtherType, bool Explicitly) const override;
  bool CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const override;
  void ConvertTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue,
                 const TQvlDataType* OtherType) const override;
  void ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                   const TQvlDataType* OtherType) const override;
  // NULL gives the empty text; Date dd.mm.yyyy, Time by precision, DateTime
  // always with milliseconds.
  String ConvertToString(const TQvlDataValue& ThisValue) const override;
  // The empty text gives NULL; a text that does not parse raises
  // EConvertError ""<text>" is not a valid date" (time, time stamp).
  void ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const override;
  const TQvlDataType* GetSuperType(const TQvlDataType* OtherType) const override;
  // Plus and minus with this type as first operand: a number of days
  // (minutes for a Time), or the difference of two dates, stamps or times.
  // A result is nullable when either operand type is.
  const TQvlDataType* GetResultDataTypeWith(TQvlDataBinaryOperator Op,
                                            const TQvlDataType* DataType1,
                                            const TQvlDataType* DataType2) const override;
  void CalculateWith(TQvlDataBinaryOperator Op, const TQvlDataValue& DataValue1,
                     const TQvlDataValue& DataValue2, TQvlDataValue& ResultValue,
                     const TQvlDataType* DataType1, const TQvlDataType* DataType2,
                     const TQvlDataType* ResultType) const override;

 private:
  bool IsDate() const { return ColumnType() == kQvlTypeDate; }
  bool IsTime() const { return ColumnType() == kQvlTypeTime; }
  bool IsDateTime() const { return ColumnType() == kQvlTypeDateTime; }
  // Offset of the value inside the field bytes (1 after a leading null byte).
  int32_t DataOffset() const;
  // Offset of the null byte (only with one).
  int32_t NullByteOffset() const;
  // The code a write to this value acts on: its own, or this type's when the
  // value is still empty.
  int16_t KindOf(const TQvlDataValue& Value) const;
  void WriteStamp(TQvlDataValue& ThisValue, const TQvlTimeStamp& Value) const;
  void WriteDate(TQvlDataValue& ThisValue, int32_t Value, bool IsNull) const;

  int16_t FPrecision;
  bool FHasNullByte;
};

}  // namespace engine
