// Variant: a tagged value of the run-time library (integers of every width,
// floats, currency, dates, Booleans, strings, arrays, null and empty). Texts
// follow the process's format settings; failed conversions raise EConvertError.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rtl/DateTime.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/String.h"

namespace platform::rtl {

// The tag of a variant. Word and LongWord stay apart from Integer so that
// callers can refuse unsigned values.
enum class TVarType : uint8_t {
  varEmpty,
  varNull,
  varSmallint,  // int16
  varInteger,   // int32
  varShortInt,  // int8
  varByte,      // uint8
  varWord,      // uint16
  varLongWord,  // uint32
  varInt64,
  varUInt64,
  varSingle,
  varDouble,
  varCurrency,  // fixed point, four decimals
  varDate,      // TDateTime
  varBoolean,
  varString,     // 8-bit text in the default ANSI code page
  varOleStr,     // UTF-16 OLE string
  varUString,    // UTF-16 string
  varArray,      // array of variants
  varByteArray,  // array of bytes
};

// Result of comparing two variants; null is equal only to null.
enum class TVariantRelationship { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };

class Variant {
 public:
  Variant() = default;  // empty
  Variant(int16_t v) : FType(TVarType::varSmallint), FInt(v) {}
  Variant(int32_t v) : FType(TVarType::varInteger), FInt(v) {}
  Variant(int8_t v) : FType(TVarType::varShortInt), FInt(v) {}
  Variant(uint8_t v) : FType(TVarType::varByte), FInt(v) {}
  Variant(uint16_t v) : FType(TVarType::varWord), FInt(v) {}
  Variant(uint32_t v) : FType(TVarType::varLongWord), FInt(v) {}
  Variant(long v) : FType(TVarType::varInt64), FInt(v) {}
  Variant(long long v) : FType(TVarType::varInt64), FInt(v) {}
  Variant(unsigned long v) : FType(TVarType::varUInt64), FUInt(v) {}
  Variant(unsigned long long v) : FType(TVarType::varUInt64), FUInt(v) {}
  Variant(float v) : FType(TVarType::varSingle), FFloat(v) {}
  Variant(double v) : FType(TVarType::varDouble), FFloat(v) {}
  Variant(bool v) : FType(TVarType::varBoolean), FInt(v ? 1 : 0) {}
  Variant(String v) : FType(TVarType::varUString), FText(std::move(v)) {}
  Variant(const char16_t* v) : Variant(String(v ? v : u"")) {}
  Variant(const char*) = delete;  // say which string type: FromAnsi or String

  static Variant Null();
  static Variant FromCurrency(double value);  // rounded to four decimals
  static Variant FromCurrencyUnits(int64_t tenThousandths);
  static Variant FromDate(TDateTime value);
  static Variant FromAnsi(AnsiString bytes);
  static Variant FromOleStr(String text);
  static Variant FromArray(std::vector<Variant> items);
  static Variant FromBytes(std::vector<uint8_t> bytes);

  TVarType VarType() const { return FType; }
  bool IsEmpty() const { return FType == TVarType::varEmpty; }
  bool IsNull() const { return FType == TVarType::varNull; }
  // Empty or null: no value.
  bool IsClear() const { return IsEmpty() || IsNull(); }
  bool IsOrdinal() const;
  bool IsFloat() const;
  bool IsStr() const;

  // Conversions. Empty gives 0, "" or False; null and impossible
  // conversions raise EConvertError.
  int64_t AsInt64() const;
  int32_t AsInteger() const;  // raises when out of the Integer range
  uint64_t AsUInt64() const;
  double AsDouble() const;
  int64_t AsCurrencyUnits() const;  // ten-thousandths
  TDateTime AsDateTime() const;
  bool AsBoolean() const;
  String AsString() const;  // with FormatSettings()
  String AsString(const TFormatSettings& settings) const;
  AnsiString AsAnsi() const;
  const std::vector<Variant>& Items() const;  // raises unless varArray
  const std::vector<uint8_t>& Bytes() const;  // raises unless varByteArray

  // Compare: null against null is vrEqual, null against a value vrNotEqual;
  // numbers compare numerically, strings by code units, mixed by number.
  TVariantRelationship Compare(const Variant& other) const;
  // Same type class and equal value (null equals null).
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  TVarType FType = TVarType::varEmpty;
  int64_t FInt = 0;  // signed ordinals, Boolean, currency units
  uint64_t FUInt = 0;
  double FFloat = 0;  // Single, Double, Date
  String FText;       // OLE and Unicode strings
  AnsiString FAnsi;
  // Arrays are shared on copy and never changed after construction.
  std::shared_ptr<const std::vector<Variant>> FArray;
  std::shared_ptr<const std::vector<uint8_t>> FBytes;

  [[noreturn]] void CastError(const char* target) const;
  double ParseFloat(const TFormatSettings& settings) const;
};

// Text of a variant for display: null and empty give "".
String VarToStr(const Variant& v);
// Name of a tag ("Integer", "LongWord", ...), for messages.
String VarTypeName(TVarType type);

// Date and time texts from the settings' short date and long time patterns
// (d, dd, M/m, MM/mm, yy, yyyy, h, hh, n, nn, s, ss, z, zzz); "15.03.2023".
String DateToStr(TDateTime value, const TFormatSettings& settings);
String TimeToStr(TDateTime value, const TFormatSettings& settings);
// Date alone when there is no time, time alone on day 0, else both.
String DateTimeToStr(TDateTime value, const TFormatSettings& settings);
// Parses a date ("15.03.2023", day-month-year in the settings' order) with
// an optional time "hh:nn[:ss[.zzz]]", or a time alone; EConvertError else.
TDateTime StrToDateTime(StringView text, const TFormatSettings& settings);

}  // namespace platform::rtl
