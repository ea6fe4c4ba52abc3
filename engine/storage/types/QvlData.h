// The data type model: the value record every layer passes around, the
// abstract data type with its operations, the column-type codes, and the
// process-wide cache of shared, immutable type objects with its factories.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "engine/storage/base/QvlDateTime.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/base/mkUtils.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;
using platform::rtl::StringView;

class TQvlDataType;
class TQvlEnumType;
class TQvlStringType;

// ---------------------------------------------------------------------------
// Column-type codes (Int16) and names

inline constexpr int16_t kQvlTypeNull = -1;  // the NULL literal of expressions
inline constexpr int16_t kQvlTypeChar = 0;
inline constexpr int16_t kQvlTypeString = 1;
inline constexpr int16_t kQvlTypeInt16 = 2;
inline constexpr int16_t kQvlTypeFloat = 3;
inline constexpr int16_t kQvlTypeByte = 4;
inline constexpr int16_t kQvlTypeBoolean = 5;
inline constexpr int16_t kQvlTypeDate = 6;
inline constexpr int16_t kQvlTypeMemo = 7;
inline constexpr int16_t kQvlTypeEnum = 8;
inline constexpr int16_t kQvlTypeRecordId = 9;
inline constexpr int16_t kQvlTypeLink = 10;
inline constexpr int16_t kQvlTypeBlob = 11;
inline constexpr int16_t kQvlTypeRelation = 12;
inline constexpr int16_t kQvlTypeTime = 13;
inline constexpr int16_t kQvlTypeLongInt = 16;
inline constexpr int16_t kQvlTypeDateTime = 17;
inline constexpr int16_t kQvlTypeWideString = 18;
inline constexpr int16_t kQvlTypeWideMemo = 19;
inline constexpr int16_t kQvlTypeInt64 = 20;
inline constexpr int16_t kQvlTypeGuid = 21;
// Bit 15 of a value's code: the value refers to field bytes elsewhere.
inline constexpr uint16_t kQvlReferenceFlag = 0x8000;
// The table level of the values the engine makes itself (the procedural
// language's, expression results).
inline constexpr int16_t kQvlValueLevel = 6;
// The code of a reference to a field of that code (code | 0x8000).
constexpr int16_t QvlReferenceCode(int16_t ColumnType) {
  return static_cast<int16_t>(static_cast<uint16_t>(ColumnType) | kQvlReferenceFlag);
}

// The engine's type-name table (used in messages), indexed by the code 0..21;
// empty for 14, 15 and for codes outside the table.
StringView QvlTypeName(int16_t ColumnType);

// Code families, by code alone (a value's code with bit 15 masked off).
bool IsIntegerTypeCode(int16_t ColumnType);  // 2, 4, 5, 9, 10, 16, 20
bool IsNumericTypeCode(int16_t ColumnType);  // the integer kinds and Float
bool IsStringTypeCode(int16_t ColumnType);   // String, Memo, WideString, WideMemo

// Whether a column of that code may be nullable at a table level: from level
// 4 on every code but RecordId; at levels 1 to 3 every code but Char, String,
// RecordId and WideString.
bool MayBeNullable(int16_t ColumnType, int16_t TableLevel);
// Whether such a nullable column carries a null byte: it may be nullable and
// its zero value does not already mean NULL (Date, Memo, Enum, Link, Blob,
// Relation, DateTime, WideMemo).
bool TypeNeedsNullByte(int16_t ColumnType, int16_t Level);

// ---------------------------------------------------------------------------
// Values

// Bytes a value holds inline: the largest scalar field (a GUID and its null
// byte) with room to spare.
inline constexpr size_t kQvlInlineValueSize = 24;

// One value as the types read, write, compare, convert and calculate it. A
// value is empty until a type writes it; it then keeps the code of the type
// that first wrote it (or the code or 0x8000 for a reference). Every value a
// caller passes must be initialised (InitValue or a fresh record) and is
// finally released by the owning type's DoneValue. Values are owned by their
// caller and never shared between threads; move-only because a string or
// binary value owns its buffer.
struct TQvlDataValue {
  TQvlDataValue() = default;
  TQvlDataValue(TQvlDataValue&&) noexcept = default;
  TQvlDataValue& operator=(TQvlDataValue&&) noexcept = default;
  TQvlDataValue(const TQvlDataValue&) = delete;
  TQvlDataValue& operator=(const TQvlDataValue&) = delete;

  // The writer's code, or the code | 0x8000 for a reference; 0 both before
  // the first write and for a one-character value, which Assigned tells apart.
  int16_t ColumnType = 0;
  // Set by the first write (a NULL included); cleared by DoneValue.
  bool Assigned = false;
  // A reference: the first byte of the field inside a record buffer (a
  // leading null byte included). Not owned. Kept beside the code, which a
  // compare reads with it.
  uint8_t* DataPtr = nullptr;

  // Inline scalar (character, integer, Float, Enum, GUID, Date, Time,
  // DateTime): its bytes exactly as the field holds them in a record of the
  // type's level, null byte included (first from level 6, last below).
  alignas(8) uint8_t Data[kQvlInlineValueSize] = {};

  // Inline ANSI text: owned buffer in its record-field layout, bytes allocated.
  std::unique_ptr<uint8_t[]> YStr;
  int32_t YSize = 0;
  // Inline UTF-16 text: owned buffer in its record-field layout (code units
  // little-endian, not necessarily aligned), bytes allocated.
  std::unique_ptr<uint8_t[]> XStr;
  int32_t XSize = 0;
  // Binary value: owned buffer, bytes in use and bytes allocated.
  std::unique_ptr<uint8_t[]> Blob;
  int32_t BlobLength = 0;
  int32_t BlobSize = 0;
  // An object value, not owned (its family knows the object's class).
  void* ObjectRef = nullptr;

  bool IsReference() const { return (static_cast<uint16_t>(ColumnType) & kQvlReferenceFlag) != 0; }
  // The code without the reference bit.
  int16_t Code() const { return static_cast<int16_t>(static_cast<uint16_t>(ColumnType) & 0x7FFF); }
  // The field bytes of a scalar: the referenced ones, or the inline ones.
  uint8_t* FieldBytes() { return IsReference() ? DataPtr : Data; }
  const uint8_t* FieldBytes() const { return IsReference() ? DataPtr : Data; }
  // Marks the value as written by a type of that code (bit 15 included).
  void TakeCode(int16_t Code) {
    ColumnType = Code;
    Assigned = true;
  }
};

// ---------------------------------------------------------------------------
// Operators, compare results, enumeration items

enum TQvlDataBinaryOperator : uint8_t {
  dboPlus,
  dboMinus,
  dboMultiply,
  dboDivide,
  dboDiv,
  dboMod,
  dboAnd,
  dboOr,
};

enum TQvlDataUnaryOperator : uint8_t {
  duoMinus,
  duoNot,
  duoInc,
  duoStringUpper,
  duoStringLower,
};

// Compare results.
inline constexpr int32_t kQvlCompareNull = 0;  // a NULL is involved
inline constexpr int32_t kQvlCompareLess = 1;
inline constexpr int32_t kQvlCompareEqual = 2;
inline constexpr int32_t kQvlCompareGreater = 3;

// One item of an enumeration: its name and its stored value (never 0, which
// marks NULL in a record).
struct TQvlEnumItem {
  String Name;
  int8_t Value = 0;
};

// ---------------------------------------------------------------------------
// The data type

// A shared, immutable type: code, nullability and the table level (1..6)
// whose storage rules it follows, plus a family's parameters. Types are made
// only by the class-level factories below, kept in the process-wide cache and
// freed with it at shut-down; nobody else frees one. All operations are const
// and may run on several threads at once.
//
// The virtual operations are declared in the order of the type's table of
// operations. Where a family overrides one overload of a name (SetReference,
// SetAnsiString, SetWideString, CalculateWith), it brings the others in with
// a using-declaration. Operations a family does not support raise the plain
// exception (platform::rtl::Exception) with the texts given below.
class TQvlDataType {
 public:
  TQvlDataType(const TQvlDataType&) = delete;
  TQvlDataType& operator=(const TQvlDataType&) = delete;
  virtual ~TQvlDataType() = default;

  int16_t ColumnType() const { return FColumnType; }
  bool Nullable() const { return FNullable; }
  int16_t Level() const { return FLevel; }
  // Bytes a value takes in a record, its null byte included.
  int16_t DataSize() const { return GetDataSize(); }
  bool HasNullByte() const { return GetHasNullByte(); }
  // The type's name in SQL and in the procedural language QuorvelPL.
  String SqlName() const { return GetSqlName(); }
  String QplName() const { return GetQplName(); }

  // --- Virtual operations, in their order --------------------------------

  // The value's code (bit 15 masked off) equals this type's code.
  virtual bool IsTypeOf(const TQvlDataValue& Value) const;
  virtual int16_t GetDataSize() const = 0;
  virtual bool GetHasNullByte() const = 0;
  virtual String GetSqlName() const = 0;
  virtual String GetQplName() const = 0;
  // (The virtual constructor Create (ColumnType, Nullable, Level) stands
  // here; in C++ it is the protected constructor, called by the factories.)
  // Itself when Nullable matches, else the cached type with the other
  // nullability; families with parameters keep them.
  virtual const TQvlDataType* GetNullableType(bool Nullable) const;
  // Itself when Level matches, else the cached type of that level.
  virtual const TQvlDataType* GetLevelType(int16_t Level) const;
  // The column default, the largest and the smallest value of the type.
  virtual void GetDefault(TQvlDataValue& ThisValue) const = 0;
  virtual void GetMaximum(TQvlDataValue& ThisValue) const = 0;
  virtual void GetMinimum(TQvlDataValue& ThisValue) const = 0;
  // Bytes of this value in a record.
  virtual int32_t GetSize(const TQvlDataValue& ThisValue) const = 0;
  // Copies the value; a reference stays a reference.
  virtual void CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const = 0;
  // Makes the value refer to the field bytes at Ref (not owned).
  virtual void SetReference(TQvlDataValue& ThisValue, void* Ref) const = 0;
  // Makes the value refer to the same bytes as OtherValue.
  virtual void SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                            const TQvlDataType* OtherType) const = 0;
  // Releases the value and makes it empty (string and binary families free
  // their buffer first).
  virtual void DoneValue(TQvlDataValue& ThisValue) const;
  // Takes the other value (of the same family).
  virtual void Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                      const TQvlDataType* OtherType) const = 0;
  virtual bool IsNull(const TQvlDataValue& ThisValue) const = 0;
  virtual void SetNull(TQvlDataValue& ThisValue) const = 0;
  // "Cannot assign integer." / "Is not an integer."
  virtual void SetInteger(TQvlDataValue& ThisValue, int64_t Value) const;
  virtual int64_t GetInteger(const TQvlDataValue& ThisValue) const;
  // "Cannot assign double." / engine error 44 "<QuorvelPL name>->Double".
  virtual void SetDouble(TQvlDataValue& ThisValue, double Value) const;
  virtual double GetDouble(const TQvlDataValue& ThisValue) const;
  // "Cannot assign GUID." / "Is not a GUID."
  virtual void SetGuid(TQvlDataValue& ThisValue, const TGUID& Value) const;
  virtual TGUID GetGuid(const TQvlDataValue& ThisValue) const;
  // Ticks of 100 ns. "Cannot assign time." / "Is not a time."
  virtual void SetTime(TQvlDataValue& ThisValue, int64_t Value) const;
  virtual int64_t GetTime(const TQvlDataValue& ThisValue) const;
  // Packed date. "Cannot assign date." / "Is not a date."
  virtual void SetDate(TQvlDataValue& ThisValue, int32_t Value) const;
  virtual int32_t GetDate(const TQvlDataValue& ThisValue) const;
  // "Cannot assign time stamp." / engine error 44 "<SQL name>->DateTime".
  virtual void SetTimeStamp(TQvlDataValue& ThisValue, const TQvlTimeStamp& Value) const;
  virtual TQvlTimeStamp GetTimeStamp(const TQvlDataValue& ThisValue) const;
  // Forwards to the next operation with the text's characters and length.
  virtual void SetAnsiString(TQvlDataValue& ThisValue, std::string_view Str) const;
  // "Cannot assign ANSI string."
  virtual void SetAnsiString(TQvlDataValue& ThisValue, const char* Str, int32_t Len) const;
  // "Cannot assign ANSI string reference."
  virtual void SetAnsiStringRef(TQvlDataValue& ThisValue, const char* YValue) const;
  // "Is not an ANSI string." (both)
  virtual AnsiString GetAnsiString(const TQvlDataValue& ThisValue) const;
  virtual const char* GetPAnsiChar(const TQvlDataValue& ThisValue) const;
  // Forwards to the next operation with the characters and length.
  virtual void SetWideString(TQvlDataValue& ThisValue, StringView Str) const;
  // "Cannot assign Unicode string."
  virtual void SetWideString(TQvlDataValue& ThisValue, const char16_t* Str, int32_t Len) const;
  // "Is not a wide string."
  virtual String GetWideString(const TQvlDataValue& ThisValue) const;
  // "Cannot assign object." / "Is not a class."
  virtual void SetObject(TQvlDataValue& ThisValue, void* Value) const;
  virtual void* GetObject(const TQvlDataValue& ThisValue) const;
  // Size1 bytes of Value1 followed by Size2 bytes of Value2.
  // "Cannot assign bytes." / "Is not a binary."
  virtual void SetBytes(TQvlDataValue& ThisValue, const char* Value1, const char* Value2,
                        int32_t Size1, int32_t Size2) const;
  virtual AnsiString GetBytes(const TQvlDataValue& ThisValue) const;
  // The other type has the same code.
  virtual bool CanCompareTo(const TQvlDataType* OtherType) const;
  // 0 (NULL involved), 1 less, 2 equal, 3 greater.
  // "Cannot compare these types"
  virtual int32_t CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                            const TQvlDataType* OtherType, TStrCmpOptions Options) const;
  virtual bool CanConvertTo(const TQvlDataType* OtherType, bool Explicitly) const;
  virtual bool CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const;
  virtual void ConvertTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue,
                         const TQvlDataType* OtherType) const;
  virtual void ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                           const TQvlDataType* OtherType) const;
  // Engine error 52 "Cannot convert to string".
  virtual String ConvertToString(const TQvlDataValue& ThisValue) const;
  // Engine error 44 "String-><QuorvelPL name>".
  virtual void ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const;
  // The common type of this and the other type; none (nullptr) in the base.
  virtual const TQvlDataType* GetSuperType(const TQvlDataType* OtherType) const;
  // The result type of a unary operator; none: the operator is not supported.
  virtual const TQvlDataType* GetResultDataType(TQvlDataUnaryOperator Op) const;
  // The result type of a binary operator on two operand types; none when
  // this type cannot perform it.
  virtual const TQvlDataType* GetResultDataTypeWith(TQvlDataBinaryOperator Op,
                                                    const TQvlDataType* DataType1,
                                                    const TQvlDataType* DataType2) const;
  // "Cannot perform the operation on this data type." (both)
  virtual void CalculateWith(TQvlDataBinaryOperator Op, const TQvlDataValue& DataValue1,
                             const TQvlDataValue& DataValue2, TQvlDataValue& ResultValue,
                             const TQvlDataType* DataType1, const TQvlDataType* DataType2,
                             const TQvlDataType* ResultType) const;
  virtual void CalculateWith(TQvlDataUnaryOperator Op, TQvlDataValue& ThisValue,
                             const TQvlDataValue& ArgumentValue,
                             const TQvlDataType* ArgumentType) const;

  // --- Instance helpers ---------------------------------------------------

  // SetNull when the type is nullable, else GetDefault.
  void SetNullOrDefault(TQvlDataValue& ThisValue) const;

  // --- Class-level functions ----------------------------------------------

  // Zeroes the whole record: an empty value (a buffer it still owned is
  // freed with it).
  static void InitValue(TQvlDataValue& Value) { Value = TQvlDataValue{}; }
  // Never written (or released since).
  static bool IsEmpty(const TQvlDataValue& Value) { return !Value.Assigned; }
  static bool IsReference(const TQvlDataValue& Value) { return Value.IsReference(); }

  // Factories: the first cached type with the same keys, or a new one that
  // is cached. None (nullptr) for a code the factory cannot make; nothing is
  // cached then. The returned type lives until FinalizeDataTypes.
  static const TQvlDataType* GetDataType(int16_t ColumnType, bool Nullable, int16_t Level);
  // The type of a stored field of Size bytes (string lengths from the size).
  static const TQvlDataType* GetDataType(int16_t ColumnType, bool Nullable, int32_t Size,
                                         int16_t Level);
  static const TQvlDataType* GetNullType(int16_t Level);
  static const TQvlDataType* GetFloatType(int16_t ColumnType, bool Nullable, int16_t Scale,
                                          int16_t Level);
  static const TQvlEnumType* GetEnumType(bool Nullable, bool Flags,
                                         std::span<const TQvlEnumItem> EnumItems, int16_t Level);
  // Names split by Separator and Quote (0: none), valued 1, 2, 3 ...
  static const TQvlEnumType* GetEnumType(bool Nullable, bool Flags, StringView EnumNames,
                                         char16_t Separator, char16_t Quote, int16_t Level);
  static const TQvlDataType* GetDateTimeType(int16_t ColumnType, bool Nullable,
                                             int16_t Precision, bool HasNullByte, int16_t Level);
  // HasNullByte = Nullable and the code is Time.
  static const TQvlDataType* GetDateTimeType(int16_t ColumnType, bool Nullable,
                                             int16_t Precision, int16_t Level);
  static const TQvlStringType* GetStringType(int16_t ColumnType, bool Nullable,
                                             int32_t MaxLength, StringView CollationName,
                                             int16_t Level);
  // The maximum length rounded up (ApproxStringLength) so that expression
  // results share types; a length no bounded string holds gives the
  // unbounded type.
  static const TQvlStringType* GetApproxStringType(int16_t ColumnType, bool Nullable,
                                                   int32_t MaxLength, StringView CollationName,
                                                   int16_t Level);
  static const TQvlDataType* GetBinaryType(int16_t ColumnType, bool Nullable, int32_t MaxSize,
                                           int16_t Level);
  // The type of a variable that holds such a column's value (Memo becomes an
  // unbounded String, WideMemo an unbounded WideString).
  static const TQvlDataType* GetVariableType(const TQvlDataType* DataType);
  // The type of a procedural-language variable declared with that code.
  static const TQvlDataType* GetQuorvelPLDataType(int16_t ColumnType);

  // Generic dispatch.
  static bool CanCompare(const TQvlDataType* DataType1, const TQvlDataType* DataType2);
  static int32_t Compare(const TQvlDataValue& Value1, const TQvlDataValue& Value2,
                         const TQvlDataType* DataType1, const TQvlDataType* DataType2,
                         TStrCmpOptions Options);
  static bool CanConvert(const TQvlDataType* FromDataType, const TQvlDataType* ToDataType,
                         bool Explicitly);
  static void Convert(const TQvlDataValue& FromValue, TQvlDataValue& ToValue,
                      const TQvlDataType* FromDataType, const TQvlDataType* ToDataType,
                      bool Explicitly);
  // In place: Value ends up written by ToDataType.
  static void Convert(TQvlDataValue& Value, const TQvlDataType* FromDataType,
                      const TQvlDataType* ToDataType, bool Explicitly);
  static const TQvlDataType* GetSuperType(const TQvlDataType* DataType1,
                                          const TQvlDataType* DataType2);
  static const TQvlDataType* GetResultDataType(TQvlDataBinaryOperator Op,
                                               const TQvlDataType* DataType1,
                                               const TQvlDataType* DataType2);
  // "Cannot perform this operation on these data types." when neither
  // operand type gives a result type.
  static void Calculate(TQvlDataBinaryOperator Op, const TQvlDataValue& DataValue1,
                        const TQvlDataValue& DataValue2, TQvlDataValue& ResultValue,
                        const TQvlDataType* DataType1, const TQvlDataType* DataType2,
                        const TQvlDataType* ResultType);

 protected:
  TQvlDataType(int16_t ColumnType, bool Nullable, int16_t Level);

  // Raise engine error 44 "<From QuorvelPL name>-><To QuorvelPL name>".
  [[noreturn]] static void RaiseTypeMismatch(const TQvlDataType* FromType,
                                             const TQvlDataType* ToType);
  // Raise engine error 47 with the name (a type that does not accept NULL).
  [[noreturn]] static void RaiseNotNullable(StringView Name);
  // Raise the plain exception with Text.
  [[noreturn]] static void RaisePlain(StringView Text);

 private:
  int16_t FLevel;
  int16_t FColumnType;
  bool FNullable;
};

// A value of one type, empty on creation and released by its type with its
// holder.
class TQvlOwnedValue {
 public:
  explicit TQvlOwnedValue(const TQvlDataType& Type) : FType(Type) { TQvlDataType::InitValue(FValue); }
  ~TQvlOwnedValue() { FType.DoneValue(FValue); }
  TQvlOwnedValue(const TQvlOwnedValue&) = delete;
  TQvlOwnedValue& operator=(const TQvlOwnedValue&) = delete;
  TQvlDataValue& Value() { return FValue; }

 private:
  const TQvlDataType& FType;
  TQvlDataValue FValue;
};

// The maximum length GetApproxStringType asks for: 10 up to 10, else the
// next multiple of 10 up to 100, of 100 up to 1000, of 1000 up to 10000;
// above, 16382 for the wide codes and 32764 for the others; a length beyond
// those no bounded string holds, so it gives 0 (unbounded).
int32_t ApproxStringLength(int16_t ColumnType, int32_t MaxLength);

// ---------------------------------------------------------------------------
// The type cache

// Every type object ever made, in creation order; a lookup is a linear search
// in that order and the first match wins. Types are never removed or changed
// until the cache is freed. Sessions run on several threads, so every search
// and append runs under the cache's lock.
class TQvlDataTypeCache {
 public:
  TQvlDataTypeCache() = default;
  TQvlDataTypeCache(const TQvlDataTypeCache&) = delete;
  TQvlDataTypeCache& operator=(const TQvlDataTypeCache&) = delete;

  // The first cached type for which Match(const TQvlDataType&) holds; when
  // none does, the type that Create() makes (a std::unique_ptr of a type) is
  // appended and returned. A Create that answers nullptr caches nothing and
  // gives nullptr. Both run under the cache's lock and must not call a
  // factory themselves.
  template <class TMatch, class TCreate>
  const TQvlDataType* FindOrAdd(TMatch&& Match, TCreate&& Create) {
    std::lock_guard lock(FLock);
    for (const TQvlDataType* type : FTypes)
      if (Match(*type)) return type;
    std::unique_ptr<TQvlDataType> made = Create();
    if (!made) return nullptr;
    const TQvlDataType* result = made.get();
    FTypes.Add(std::move(made));
    return result;
  }

  // Number of cached types.
  int32_t Count() const;

 private:
  mutable std::mutex FLock;
  TmkObjectList<TQvlDataType> FTypes{true};
};

// Starts the process-wide type cache (library start-up, before the first
// factory call). A factory called before it starts the cache itself.
void InitializeDataTypes();
// Frees the cache and every type in it (library shut-down, after the last
// table, column definition and value that points to a type is gone).
void FinalizeDataTypes();
// The process-wide cache (started on first use when InitializeDataTypes was
// not called).
TQvlDataTypeCache& DataTypeCache();

}  // namespace engine
