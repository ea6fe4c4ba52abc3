// The text families of the data types: 8-bit (String, Memo) and UTF-16
// (WideString, WideMemo) strings with a maximum length and a collation that
// decides comparison, LIKE and case mapping. A string value is laid out like
// its record field, whether it owns a heap buffer or refers to a record.
//
// Value layout (heap buffer of an inline value, or the referenced field):
//   1. the null byte, when the type is nullable and of level 6 or unbounded;
//   2. the length prefix of SizeByteCount bytes (characters, little-endian);
//   3. the characters (bytes, or little-endian UTF-16 code units that need
//      not be aligned);
//   4. the null byte, when the type is nullable, bounded and of a level below
//      6: right after MaxLength characters, the last byte of the field.
// A length prefix is never trusted beyond MaxLength (or the buffer of an
// unbounded inline value), so a damaged record cannot take a read past it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/storage/types/QvlData.h"

namespace engine {

class TLikeMatcherA;

// Longest String and WideString.
inline constexpr int32_t kQvlMaxAnsiStringLength = 32764;
inline constexpr int32_t kQvlMaxWideStringLength = 16382;
// MaxLength of Memo, WideMemo and of strings made with maximum length 0.
inline constexpr int32_t kQvlUnboundedLength = 2147483647;

// Bytes of one UTF-16 unit in an 8-bit code page, at most.
inline constexpr int64_t kQvlMostBytesPerUnit = 4;

// Engine error 81 when a text of Length characters (bytes for an 8-bit
// target, UTF-16 units for a wide one) is longer than Target holds: a
// bounded string, or the one-character type. Other targets hold any text.
// The SQL layer's writes refuse such a text rather than cut it unseen.
void CheckTextLength(const TQvlDataType* Target, int64_t Length);
// CheckTextLength for Value (of Source) as Target would store it: a string's
// characters, another type's text. NULL and empty values always fit.
void CheckTextFits(const TQvlDataType* Target, const TQvlDataValue& Value, const TQvlDataType* Source);
// The most characters (bytes for an 8-bit target, UTF-16 units for a wide
// one) that a value of Source takes as text in a string of the target's
// kind, as CheckTextFits counts them; -1 when no bound is known (an
// unbounded string, a memo, a binary value). 0 without a type.
int64_t MostTextLength(const TQvlDataType* Source, bool WideTarget);

class TQvlStringType : public TQvlDataType {
 public:
  // The cached string type with these keys, made on first use: codes 1 and 7
  // ANSI, 18 and 19 wide, other codes none. Memo and WideMemo ignore
  // MaxLength; 0 makes an unbounded String or WideString. A length outside
  // the limits raises engine error 189, an unknown collation error 138;
  // nothing is cached then.
  static const TQvlStringType* Obtain(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                                      StringView CollationName, int16_t Level);
  // The type of a variable holding such a column's value: Memo and WideMemo
  // become unbounded String and WideString types of the same collation;
  // every other type is returned as it is.
  static const TQvlDataType* VariableType(const TQvlDataType* DataType);
  // Maximum length of a stored field of Size bytes.
  static int32_t CalcMaxLength(int16_t ColumnType, bool Nullable, int32_t Size, int16_t Level);
  // The collation name is known.
  static bool IsSupportedCollation(StringView CollationName);
  // Clears Value as InitValue does but keeps its text buffers, zeroed as new
  // ones would be: a value read or bound row after row reuses one buffer.
  static void ClearKeepingBuffers(TQvlDataValue& Value);

  int32_t MaxLength() const { return FMaxLength; }
  const String& CollationName() const { return FCollationName; }
  int32_t LocaleId() const { return FLocaleId; }
  TStrCmpOptions StrCmpOptions() const { return FStrCmpOptions; }
  int32_t SizeByteCount() const { return GetSizeByteCount(); }
  int32_t GetSizeByteCount() const { return FSizeByteCount; }
  bool IsUnbounded() const { return FMaxLength == kQvlUnboundedLength; }
  bool IsWide() const { return FWide; }

  using TQvlDataType::CalculateWith;
  using TQvlDataType::SetAnsiString;
  using TQvlDataType::SetWideString;

  bool GetHasNullByte() const override;
  // String: "VARCHAR(n)" or "VARCHAR(n) COLLATE name"; Memo "LONGVARCHAR";
  // WideString "VARWCHAR(n)"; WideMemo "LONGVARWCHAR".
  String GetSqlName() const override;
  String GetQplName() const override;
  // Bytes of a bounded value in a record, its null byte included; an
  // unbounded type's record field holds a 4-byte block number.
  int16_t GetDataSize() const override;
  const TQvlDataType* GetNullableType(bool Nullable) const override;
  const TQvlDataType* GetLevelType(int16_t Level) const override;
  void GetDefault(TQvlDataValue& ThisValue) const override;
  void GetMaximum(TQvlDataValue& ThisValue) const override;
  void GetMinimum(TQvlDataValue& ThisValue) const override;
  int32_t GetSize(const TQvlDataValue& ThisValue) const override;
  void CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const override;
  void SetReference(TQvlDataValue& ThisValue, void* Ref) const override;
  // Refers to the other value's bytes when they are laid out as this type
  // lays out its own; otherwise takes a copy of the value.
  void SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType) const override;
  void DoneValue(TQvlDataValue& ThisValue) const override;
  bool IsNull(const TQvlDataValue& ThisValue) const override;
  // Engine error 47 with the SQL name when the type is not nullable; the
  // length and the characters stay.
  void SetNull(TQvlDataValue& ThisValue) const override;
  // The text of GetWideString (NULL gives the empty text).
  String ConvertToString(const TQvlDataValue& ThisValue) const override;
  void ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const override;
  // Upper and lower case give this type.
  const TQvlDataType* GetResultDataType(TQvlDataUnaryOperator Op) const override;
  // From the own family (ANSI: ANSI types; wide: every string type) of the
  // same locale, or of any locale when explicit.
  bool CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const override;
  void ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                   const TQvlDataType* OtherType) const override;
  // The longer of two types of the own family.
  const TQvlDataType* GetSuperType(const TQvlDataType* OtherType) const override;
  // Concatenation (plus) within the own family.
  const TQvlDataType* GetResultDataTypeWith(TQvlDataBinaryOperator Op,
                                            const TQvlDataType* DataType1,
                                            const TQvlDataType* DataType2) const override;

  // --- Operations of the string family ------------------------------------

  // Writes the length prefix (characters) of the value.
  virtual void SetLength(TQvlDataValue& Value, int32_t Length) const;
  // Characters of the value; 0 without a buffer.
  virtual int32_t GetLength(const TQvlDataValue& Value) const;
  // Characters of the field bytes at Ptr (laid out by this type).
  virtual int32_t GetLength(const void* Ptr) const;
  // Appends the character 0 when the value is shorter than MaxLength.
  virtual void GetMaximumFill(TQvlDataValue& ThisValue) const;
  // LIKE: False when either is NULL; the jokers and the escape character are
  // 0 for none. Compares under this type's flags and locale.
  virtual bool Matches(const TQvlDataValue& Value, const TQvlDataValue& Pattern,
                       const TQvlDataType* OtherType, char16_t MultiJoker, char16_t SingleJoker,
                       char16_t Escape) const = 0;

  // The field bytes of a value: the referenced ones, or its own buffer (none
  // when it has none yet).
  const uint8_t* ValueBytes(const TQvlDataValue& Value) const {
    if (Value.IsReference()) return Value.DataPtr;
    return FWide ? Value.XStr.get() : Value.YStr.get();
  }
  // The characters of a value in place (bytes; UTF-16 little-endian for a
  // wide type) and their count, the prefix bounded as above.
  const uint8_t* CharBytes(const TQvlDataValue& Value, int32_t& Length) const {
    const uint8_t* bytes = ValueBytes(Value);
    if (!bytes) {
      Length = 0;
      return nullptr;
    }
    const int32_t prefix = ReadPrefix(bytes);
    Length = prefix <= FMaxLength && !IsUnbounded() ? prefix : std::min(prefix, LengthLimit(Value));
    return bytes + FCharOffset;
  }
  // The value is NULL (this type's layout), without a virtual call.
  bool IsNullValue(const TQvlDataValue& Value) const {
    if (!Nullable()) return false;
    const uint8_t* bytes = ValueBytes(Value);
    return !bytes || bytes[FNullByteOffset] == 0;
  }

 protected:
  TQvlStringType(int16_t ColumnType, bool Nullable, int32_t MaxLength, StringView CollationName,
                 int16_t Level);

  // Bytes of one character (1 or 2).
  int32_t CharSize() const { return FWide ? 2 : 1; }
  bool NullByteFirst() const { return FNullByteFirst; }
  // Offset of the null byte; only with one.
  int32_t NullByteOffset() const { return FNullByteOffset; }
  // Offset of the first character.
  int32_t CharOffset() const { return FCharOffset; }
  // A column type this type's operations take as its own: ANSI types for
  // an ANSI type, every string type for a wide one.
  bool InFamily(int16_t Code) const;
  // Values of the other type are laid out exactly like values of this one.
  bool SameLayout(const TQvlStringType* Other) const;
  // Bytes an inline value needs for Length characters.
  int32_t BufferSizeFor(int32_t Length) const;
  uint8_t* MutableBytes(TQvlDataValue& Value) const;
  // The owned buffer of this family in a value, and its size.
  std::unique_ptr<uint8_t[]>& OwnBuffer(TQvlDataValue& Value) const;
  int32_t& OwnBufferSize(TQvlDataValue& Value) const;
  // The largest length a value's bytes may hold.
  int32_t LengthLimit(const TQvlDataValue& Value) const;
  // Writes Length characters (CharSize bytes each, from Chars) into the
  // value: inline values get a buffer of at least their capacity (Chars may
  // point into the old one), references are written in place. The length is
  // cut to MaxLength; the null byte of a nullable type becomes 1.
  void StoreChars(TQvlDataValue& ThisValue, const uint8_t* Chars, int32_t Length) const;
  // The concatenation of two character runs into ResultValue of this type
  // (cut to MaxLength); the runs may lie in ResultValue's own buffer.
  void StoreJoined(TQvlDataValue& ResultValue, const uint8_t* Chars1, int32_t Length1,
                   const uint8_t* Chars2, int32_t Length2) const;
  // The prefix as written (a negative one reads as 0).
  int32_t ReadPrefix(const uint8_t* Bytes) const {
    const uint8_t* p = Bytes + (FNullByteFirst ? 1 : 0);
    switch (FSizeByteCount) {
      case 1:
        return p[0];
      case 2: {
        int16_t v;
        std::memcpy(&v, p, sizeof v);
        return v < 0 ? 0 : v;
      }
      default: {
        int32_t v;
        std::memcpy(&v, p, sizeof v);
        return v < 0 ? 0 : v;
      }
    }
  }
  void WritePrefix(uint8_t* Bytes, int32_t Length) const;
  // Result type of a concatenation: the memo kind when either operand is
  // one, else a bounded string of the summed lengths (at most Limit).
  const TQvlDataType* ConcatResultType(const TQvlDataType* DataType1,
                                       const TQvlDataType* DataType2, int16_t MemoCode,
                                       int16_t StringCode, int32_t Limit) const;

 private:
  int32_t FMaxLength;
  String FCollationName;
  // The layout, fixed at creation.
  bool FWide;
  bool FNullByteFirst;
  int32_t FSizeByteCount;
  int32_t FCharOffset;
  int32_t FNullByteOffset;
  int32_t FLocaleId = 0;
  TStrCmpOptions FStrCmpOptions;
};

// 8-bit text (String, code 1; Memo, code 7) in the system code page.
class TQvlAnsiStringType : public TQvlStringType {
 public:
  // Made by Obtain (the factories).
  TQvlAnsiStringType(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                     StringView CollationName, int16_t Level);

  using TQvlDataType::CalculateWith;
  using TQvlDataType::SetAnsiString;
  using TQvlDataType::SetWideString;
  using TQvlStringType::GetLength;

  // The text converted with the code page of this type's locale.
  void SetAsWideString(TQvlDataValue& ThisValue, StringView Str) const;

  void Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
              const TQvlDataType* OtherType) const override;
  void SetAnsiString(TQvlDataValue& ThisValue, const char* Str, int32_t Len) const override;
  // NULL gives the empty text.
  AnsiString GetAnsiString(const TQvlDataValue& ThisValue) const override;
  // The characters in place (not zero-terminated; GetLength counts them).
  const char* GetPAnsiChar(const TQvlDataValue& ThisValue) const override;
  void SetWideString(TQvlDataValue& ThisValue, const char16_t* Str, int32_t Len) const override;
  String GetWideString(const TQvlDataValue& ThisValue) const override;
  bool CanCompareTo(const TQvlDataType* OtherType) const override;
  // Compares in place under this type's locale with the caller's options
  // added to this type's flags.
  int32_t CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType, TStrCmpOptions Options) const override;
  void CalculateWith(TQvlDataBinaryOperator Op, const TQvlDataValue& DataValue1,
                     const TQvlDataValue& DataValue2, TQvlDataValue& ResultValue,
                     const TQvlDataType* DataType1, const TQvlDataType* DataType2,
                     const TQvlDataType* ResultType) const override;
  // Upper and lower case under this type's locale.
  void CalculateWith(TQvlDataUnaryOperator Op, TQvlDataValue& ThisValue,
                     const TQvlDataValue& ArgumentValue,
                     const TQvlDataType* ArgumentType) const override;
  bool Matches(const TQvlDataValue& Value, const TQvlDataValue& Pattern,
               const TQvlDataType* OtherType, char16_t MultiJoker, char16_t SingleJoker,
               char16_t Escape) const override;
  // Matches against one pattern for many values, the pattern split once:
  // the matcher answers a value's characters as Matches answers the value.
  // Null when the pattern is NULL (Matches is false for every value).
  std::unique_ptr<TLikeMatcherA> LikeMatcher(const TQvlDataValue& Pattern, const TQvlDataType* OtherType,
                                             char16_t MultiJoker, char16_t SingleJoker, char16_t Escape) const;

 private:
  // The pattern's 8-bit characters, in place or converted into Converted.
  const char* PatternChars(const TQvlDataValue& Pattern, const TQvlDataType* OtherType, AnsiString& Converted,
                           int32_t& Length) const;
};

// UTF-16 text (WideString, code 18; WideMemo, code 19).
class TQvlWideStringType : public TQvlStringType {
 public:
  // Made by Obtain (the factories).
  TQvlWideStringType(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                     StringView CollationName, int16_t Level);
  // A level-1 type.
  TQvlWideStringType(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                     StringView CollationName);

  using TQvlDataType::CalculateWith;
  using TQvlDataType::SetAnsiString;
  using TQvlDataType::SetWideString;
  using TQvlStringType::GetLength;

  // The code units in place: little-endian UTF-16 that need not be aligned
  // (copy them out with memcpy); count them with GetLength.
  const uint8_t* GetCharPtr(const TQvlDataValue& Value) const;

  void Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
              const TQvlDataType* OtherType) const override;
  void SetAnsiString(TQvlDataValue& ThisValue, const char* Str, int32_t Len) const override;
  AnsiString GetAnsiString(const TQvlDataValue& ThisValue) const override;
  void SetWideString(TQvlDataValue& ThisValue, const char16_t* Str, int32_t Len) const override;
  // NULL gives the empty text.
  String GetWideString(const TQvlDataValue& ThisValue) const override;
  bool CanCompareTo(const TQvlDataType* OtherType) const override;
  int32_t CompareTo(const TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType, TStrCmpOptions Options) const override;
  void CalculateWith(TQvlDataBinaryOperator Op, const TQvlDataValue& DataValue1,
                     const TQvlDataValue& DataValue2, TQvlDataValue& ResultValue,
                     const TQvlDataType* DataType1, const TQvlDataType* DataType2,
                     const TQvlDataType* ResultType) const override;
  void CalculateWith(TQvlDataUnaryOperator Op, TQvlDataValue& ThisValue,
                     const TQvlDataValue& ArgumentValue,
                     const TQvlDataType* ArgumentType) const override;
  bool Matches(const TQvlDataValue& Value, const TQvlDataValue& Pattern,
               const TQvlDataType* OtherType, char16_t MultiJoker, char16_t SingleJoker,
               char16_t Escape) const override;
};

}  // namespace engine
