// Variant values, their conversions and texts, and the date and time texts
// that the variant conversions need.
#include "platform/rtl/Variant.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Math.h"

namespace platform::rtl {

namespace {

// Converts tagged values between numbers, text, dates and arrays, and raises EConvertError where a
// value has no counterpart in the target type. The tag decides which field holds the value, so a
// conversion looks at the tag before it reads. AsInteger and AsUInt64 build on AsInt64, text
// becomes a number through ParseFloat, and Compare falls back on AsDouble when no exact comparison
// fits. Dates are day counts with the time as a fraction: Split breaks one into parts that Expand
// prints by a pattern, and StrToDateTime with ParseTime goes the other way.
constexpr int64_t kCurrencyScale = 10000;
constexpr double kMsPerDay = 86'400'000.0;

int Compare3(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

TVariantRelationship FromOrder(int order) {
  if (order < 0) return TVariantRelationship::vrLessThan;
  if (order > 0) return TVariantRelationship::vrGreaterThan;
  return TVariantRelationship::vrEqual;
}

// Pads with zeros on the left but never cuts: 7 at width 2 gives "07", 123 at width 2 stays "123".
String PadNumber(int64_t value, size_t width) {
  String text = IntToStr(value);
  if (text.size() < width) text.insert(0, width - text.size(), u'0');
  return text;
}

// Splits a TDateTime into civil date and time of day (milliseconds rounded).
struct TParts {
  int32_t Year = 0, Month = 0, Day = 0;
  int64_t Hour = 0, Minute = 0, Second = 0, Milli = 0;
};

TParts Split(TDateTime value) {
  // The bound also keeps the millisecond count within int64: 3e6 days are about 2.6e14 ms.
  if (!std::isfinite(value) || std::fabs(value) > 3e6)
    throw EConvertError(u"Invalid date or time value");
  // Negative values count days backwards, the time part is always positive.
  const int64_t ms = Round(value * kMsPerDay);
  int64_t days = ms / 86'400'000;
  int64_t rest = ms % 86'400'000;
  // For -1.25 the plain division above leaves a negative rest. Here the day is cut towards zero to
  // -1 and the fraction 0.25 is taken as a positive time, which gives 06:00 on day -1.
  if (value < 0) {
    days = static_cast<int64_t>(std::trunc(value));
    rest = Round(std::fabs(value - static_cast<double>(days)) * kMsPerDay);
    // A fraction just under a full day can round up to 24:00. It is held at 23:59:59.999, so the
    // hour stays below 24 and the day chosen above remains right. Positive values need no such
    // step, because there the whole value is rounded before it is divided and the carry reaches
    // the day.
    if (rest >= 86'400'000) rest = 86'400'000 - 1;
  }
  TParts p;
  CivilFromDays(days, p.Year, p.Month, p.Day);
  p.Hour = rest / 3'600'000;
  p.Minute = rest / 60'000 % 60;
  p.Second = rest / 1000 % 60;
  p.Milli = rest % 1000;
  return p;
}

// Expands a date or time pattern; letters outside the set are copied.
String Expand(StringView pattern, const TParts& p, const TFormatSettings& settings) {
  String out;
  size_t i = 0;
  while (i < pattern.size()) {
    const char16_t c = pattern[i];
    const char16_t lower = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    size_t run = 1;
    while (i + run < pattern.size() && (pattern[i + run] == c)) ++run;
    // The run length picks the width, and case does not matter for the choice. The letter m stands
    // for the month wherever it appears, so minutes need n. A year run of one or two letters
    // prints two digits, a longer one four: 2023 gives "23" for yy and "2023" for yyyy.
    switch (lower) {
      case u'd': out += PadNumber(p.Day, run >= 2 ? 2 : 1); break;
      case u'm': out += PadNumber(p.Month, run >= 2 ? 2 : 1); break;
      case u'y': out += run >= 3 ? PadNumber(p.Year, 4) : PadNumber(p.Year % 100, 2); break;
      case u'h': out += PadNumber(p.Hour, run >= 2 ? 2 : 1); break;
      case u'n': out += PadNumber(p.Minute, run >= 2 ? 2 : 1); break;
      case u's': out += PadNumber(p.Second, run >= 2 ? 2 : 1); break;
      case u'z': out += PadNumber(p.Milli, run >= 3 ? 3 : 1); break;
      case u'/': out.append(run, settings.DateSeparator); break;
      case u':': out.append(run, settings.TimeSeparator); break;
      default: out.append(run, c); break;
    }
    i += run;
  }
  return out;
}

// Reads an unsigned decimal number; false when none.
bool ReadNumber(StringView text, size_t& pos, int64_t& value, size_t& digits) {
  value = 0;
  digits = 0;
  // The limit of nine digits keeps the value far from overflow. Further digits stay unread at pos,
  // where the callers expect a separator or the end and so reject the text.
  while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9' && digits < 9) {
    value = value * 10 + (text[pos] - u'0');
    ++pos;
    ++digits;
  }
  return digits > 0;
}

[[noreturn]] void BadDate(StringView text) {
  throw EConvertError(Format(u"'%s' is not a valid date and time", {String(text)}));
}

// Parses "hh:nn[:ss[.zzz]]" from pos to the end of text.
double ParseTime(StringView text, size_t pos, const TFormatSettings& settings) {
  int64_t part[4] = {0, 0, 0, 0};
  size_t digits = 0;
  int count = 0;
  while (count < 4) {
    if (!ReadNumber(text, pos, part[count], digits)) BadDate(text);
    if (count == 3) {  // fraction of a second: scale to milliseconds
      // Digits are counted because the number alone does not tell ".5" from ".005". One digit 5 is
      // scaled to 500 ms; the four digits of ".1234" are cut, not rounded, to 123 ms.
      while (digits < 3) { part[3] *= 10; ++digits; }
      while (digits > 3) { part[3] /= 10; --digits; }
    }
    ++count;
    if (pos >= text.size()) break;
    const char16_t sep = text[pos];
    const bool timeSep = sep == settings.TimeSeparator || sep == u':';
    // After the hour and the minute a time separator must follow, after the second a point or
    // comma, and after the fraction nothing at all. A separator at the very end fails on the next
    // pass, when ReadNumber finds no digit.
    if (count < 3 ? !timeSep : (count == 3 ? (sep != u'.' && sep != u',') : true)) BadDate(text);
    ++pos;
  }
  // An hour alone is not a time; at least hour and minute are required.
  if (pos != text.size() || count < 2) BadDate(text);
  if (part[0] > 23 || part[1] > 59 || part[2] > 59) BadDate(text);
  // The result is a fraction of a day, so 06:00 gives 21,600,000 / 86,400,000 = 0.25.
  return static_cast<double>(((part[0] * 60 + part[1]) * 60 + part[2]) * 1000 + part[3]) /
         kMsPerDay;
}

}  // namespace

Variant Variant::Null() {
  Variant v;
  v.FType = TVarType::varNull;
  return v;
}

Variant Variant::FromCurrency(double value) {
  const double scaled = value * kCurrencyScale;
  // The limit lies just below 2^63 (about 9.22e18), so the rounded units fit in int64. Infinity
  // and NaN are stopped here as well. An amount of 1.23456 scales to 12345.6 and is kept as 12346
  // units.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18)
    throw EConvertError(Format(u"%s is not a valid currency value", {FloatToStr(value)}));
  return FromCurrencyUnits(Round(scaled));
}

Variant Variant::FromCurrencyUnits(int64_t tenThousandths) {
  Variant v;
  v.FType = TVarType::varCurrency;
  v.FInt = tenThousandths;
  return v;
}

Variant Variant::FromDate(TDateTime value) {
  Variant v;
  v.FType = TVarType::varDate;
  v.FFloat = value;
  return v;
}

Variant Variant::FromAnsi(AnsiString bytes) {
  Variant v;
  v.FType = TVarType::varString;
  v.FAnsi = std::move(bytes);
  return v;
}

Variant Variant::FromOleStr(String text) {
  // The constructor puts the text in FText and tags it varUString; only the tag has to change, as
  // both string kinds share that field.
  Variant v(std::move(text));
  v.FType = TVarType::varOleStr;
  return v;
}

Variant Variant::FromArray(std::vector<Variant> items) {
  Variant v;
  v.FType = TVarType::varArray;
  // Only this function sets the varArray tag, and it always sets FArray with it. Items and Compare
  // rely on that pair when they dereference the pointer without a test; FromBytes keeps the same
  // rule for FBytes.
  v.FArray = std::make_shared<const std::vector<Variant>>(std::move(items));
  return v;
}

Variant Variant::FromBytes(std::vector<uint8_t> bytes) {
  Variant v;
  v.FType = TVarType::varByteArray;
  v.FBytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  return v;
}

// UInt64 counts as ordinal although its value is in FUInt, not FInt. Code that reads FInt after
// this test must deal with varUInt64 first, as the conversions below do.
bool Variant::IsOrdinal() const {
  switch (FType) {
    case TVarType::varSmallint: case TVarType::varInteger: case TVarType::varShortInt:
    case TVarType::varByte: case TVarType::varWord: case TVarType::varLongWord:
    case TVarType::varInt64: case TVarType::varUInt64: case TVarType::varBoolean:
      return true;
    default:
      return false;
  }
}

// Currency counts as a float here but is stored in FInt, so a true result does not mean that
// FFloat holds the value. Dates are not included.
bool Variant::IsFloat() const {
  return FType == TVarType::varSingle || FType == TVarType::varDouble ||
         FType == TVarType::varCurrency;
}

bool Variant::IsStr() const {
  return FType == TVarType::varString || FType == TVarType::varOleStr ||
         FType == TVarType::varUString;
}

// Never returns, which is why conversions can end in this call without a return value.
void Variant::CastError(const char* target) const {
  throw EConvertError(Format(u"Cannot convert a variant of type %s to type %s",
                             {VarTypeName(FType), target}));
}

double Variant::ParseFloat(const TFormatSettings& settings) const {
  const String text = Trim(AsString(settings));
  std::string ascii;
  for (const char16_t c : text) {
    // The settings' decimal separator becomes the point that from_chars expects. A point that is
    // not the separator is refused: with a comma as separator "1,5" gives 1.5 and "1.5" raises.
    if (c == settings.DecimalSeparator) ascii += '.';
    else if (c < 128 && c != u'.') ascii += static_cast<char>(c);
    else CastError("Double");
  }
  // std::from_chars does not accept a leading plus sign.
  if (!ascii.empty() && ascii[0] == '+') ascii.erase(0, 1);
  double value = 0;
  const auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  // The whole text must be used up, so "12abc" raises. The finite test is needed because
  // from_chars also reads "inf" and "nan".
  if (ascii.empty() || ec != std::errc() || end != ascii.data() + ascii.size() ||
      !std::isfinite(value))
    CastError("Double");
  return value;
}

int64_t Variant::AsInt64() const {
  switch (FType) {
    case TVarType::varEmpty: return 0;
    case TVarType::varUInt64:
      if (FUInt > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) CastError("Int64");
      return static_cast<int64_t>(FUInt);
    case TVarType::varSingle: case TVarType::varDouble: case TVarType::varDate: {
      if (!std::isfinite(FFloat) || std::fabs(FFloat) >= 9.2e18) CastError("Int64");
      return Round(FFloat);
    }
    case TVarType::varCurrency: return Round(static_cast<double>(FInt) / kCurrencyScale);
    case TVarType::varString: case TVarType::varOleStr: case TVarType::varUString: {
      int64_t value = 0;
      // Whole numbers are read exactly first, since a double cannot hold every integer above 2^53.
      // Only other texts, such as one with a fraction, go through ParseFloat and are rounded.
      if (TryStrToInt64(AsString(), value)) return value;
      const double d = ParseFloat(FormatSettings());
      if (std::fabs(d) >= 9.2e18) CastError("Int64");
      return Round(d);
    }
    default:
      if (IsOrdinal()) return FInt;
      CastError("Int64");
  }
}

int32_t Variant::AsInteger() const {
  const int64_t v = AsInt64();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    CastError("Integer");
  return static_cast<int32_t>(v);
}

uint64_t Variant::AsUInt64() const {
  if (FType == TVarType::varUInt64) return FUInt;
  // Every other type passes through the signed range, so a Double of 9.2e18 or more raises even
  // though UInt64 could hold it.
  const int64_t v = AsInt64();
  if (v < 0) CastError("UInt64");
  return static_cast<uint64_t>(v);
}

double Variant::AsDouble() const {
  switch (FType) {
    case TVarType::varEmpty: return 0;
    case TVarType::varSingle: case TVarType::varDouble: case TVarType::varDate: return FFloat;
    case TVarType::varCurrency: return static_cast<double>(FInt) / kCurrencyScale;
    case TVarType::varUInt64: return static_cast<double>(FUInt);
    case TVarType::varString: case TVarType::varOleStr: case TVarType::varUString:
      return ParseFloat(FormatSettings());
    default:
      if (IsOrdinal()) return static_cast<double>(FInt);
      CastError("Double");
  }
}

int64_t Variant::AsCurrencyUnits() const {
  if (FType == TVarType::varCurrency) return FInt;
  if (IsOrdinal() && FType != TVarType::varUInt64) {
    // Testing against the limits divided by the scale avoids overflow in the multiplication below:
    // whole amounts up to 922,337,203,685,477 pass. UInt64 is kept out of this branch because its
    // FInt is not set; it goes through AsDouble instead.
    if (FInt > std::numeric_limits<int64_t>::max() / kCurrencyScale ||
        FInt < std::numeric_limits<int64_t>::min() / kCurrencyScale)
      CastError("Currency");
    return FInt * kCurrencyScale;
  }
  return FromCurrency(AsDouble()).FInt;
}

TDateTime Variant::AsDateTime() const {
  // Text is parsed as a date, not as a number. Other numeric types are taken as a day count, empty
  // gives day 0, and a Boolean is refused although AsDouble would accept it.
  if (IsStr()) return StrToDateTime(AsString(), FormatSettings());
  if (FType == TVarType::varBoolean) CastError("Date");
  const double d = AsDouble();
  return d;
}

bool Variant::AsBoolean() const {
  switch (FType) {
    case TVarType::varEmpty: return false;
    case TVarType::varSingle: case TVarType::varDouble: case TVarType::varDate:
      return FFloat != 0;
    case TVarType::varCurrency: return FInt != 0;
    case TVarType::varUInt64: return FUInt != 0;
    case TVarType::varString: case TVarType::varOleStr: case TVarType::varUString: {
      const String text = Trim(AsString());
      // The words are matched first, without regard to case; after them only a whole number is
      // accepted, with any value but 0 as True.
      if (SameText(text, u"True")) return true;
      if (SameText(text, u"False")) return false;
      int64_t value = 0;
      if (TryStrToInt64(text, value)) return value != 0;
      CastError("Boolean");
    }
    default:
      if (IsOrdinal()) return FInt != 0;
      CastError("Boolean");
  }
}

String Variant::AsString() const { return AsString(FormatSettings()); }

String Variant::AsString(const TFormatSettings& settings) const {
  switch (FType) {
    case TVarType::varEmpty: return String();
    case TVarType::varUInt64: return UIntToStr(FUInt);
    case TVarType::varSingle: {
      // A Single carries about 7 digits; print those, not the double's noise.
      const float f = static_cast<float>(FFloat);
      char buffer[32];
      // to_chars writes the shortest digits that identify the Single. For 0.1f, stored as
      // 0.10000000149..., that is "0.1", and reading it back as a double lets FloatToStr print
      // 0.1.
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f);
      double shortest = 0;
      std::from_chars(buffer, end, shortest);
      return FloatToStr(ec == std::errc() ? shortest : FFloat, settings);
    }
    case TVarType::varDouble: return FloatToStr(FFloat, settings);
    case TVarType::varCurrency:
      return FloatToStr(static_cast<double>(FInt) / kCurrencyScale, settings);
    case TVarType::varDate: return DateTimeToStr(FFloat, settings);
    case TVarType::varBoolean: return FInt != 0 ? u"True" : u"False";
    case TVarType::varString: return AnsiToString(FAnsi);
    case TVarType::varOleStr: case TVarType::varUString: return FText;
    case TVarType::varByteArray:
      // A byte array reads as 8-bit text, as blob parameters are sent.
      return AnsiToString(std::string_view(reinterpret_cast<const char*>(FBytes->data()),
                                           FBytes->size()));
    default:
      if (IsOrdinal()) return IntToStr(FInt);
      CastError("String");
  }
}

AnsiString Variant::AsAnsi() const {
  // The bytes are returned as they are, without a round trip through UTF-16 that could change
  // them.
  if (FType == TVarType::varString) return FAnsi;
  return StringToAnsi(AsString());
}

const std::vector<Variant>& Variant::Items() const {
  if (FType != TVarType::varArray) CastError("Array");
  return *FArray;
}

const std::vector<uint8_t>& Variant::Bytes() const {
  if (FType != TVarType::varByteArray) CastError("Array of Byte");
  return *FBytes;
}

TVariantRelationship Variant::Compare(const Variant& other) const {
  // Null is settled first, because the conversions used further down raise on it.
  if (IsNull() || other.IsNull())
    return IsNull() && other.IsNull() ? TVariantRelationship::vrEqual
                                      : TVariantRelationship::vrNotEqual;
  if (FType == TVarType::varArray || other.FType == TVarType::varArray ||
      FType == TVarType::varByteArray || other.FType == TVarType::varByteArray) {
    // An array never equals a value of another kind, and arrays have no order: the answer is
    // either vrEqual or vrNotEqual. Elements are compared recursively, so arrays may be nested.
    if (FType != other.FType) return TVariantRelationship::vrNotEqual;
    if (FType == TVarType::varByteArray)
      return *FBytes == *other.FBytes ? TVariantRelationship::vrEqual
                                      : TVariantRelationship::vrNotEqual;
    if (FArray->size() != other.FArray->size()) return TVariantRelationship::vrNotEqual;
    for (size_t i = 0; i < FArray->size(); ++i)
      if ((*FArray)[i].Compare((*other.FArray)[i]) != TVariantRelationship::vrEqual)
        return TVariantRelationship::vrNotEqual;
    return TVariantRelationship::vrEqual;
  }
  // Empty acts as "" beside text and, through AsDouble, as 0 beside a number.
  if ((IsStr() || IsEmpty()) && (other.IsStr() || other.IsEmpty())) {
    const String a = AsString(), b = other.AsString();
    return FromOrder(a.compare(b));
  }
  // Signed and unsigned values have no common 64-bit type, so signs are compared first: Integer -1
  // is less than any UInt64. When neither is negative, both fit in uint64_t and compare exactly.
  if (FType == TVarType::varUInt64 || other.FType == TVarType::varUInt64) {
    if (IsOrdinal() && other.IsOrdinal()) {
      const bool aNeg = FType != TVarType::varUInt64 && FInt < 0;
      const bool bNeg = other.FType != TVarType::varUInt64 && other.FInt < 0;
      if (aNeg != bNeg) return FromOrder(aNeg ? -1 : 1);
      if (aNeg) return FromOrder(FInt < other.FInt ? -1 : (FInt > other.FInt ? 1 : 0));
      const uint64_t a = AsUInt64(), b = other.AsUInt64();
      return FromOrder(a < b ? -1 : (a > b ? 1 : 0));
    }
  }
  // No UInt64 is left here, so FInt is valid on both sides and large values compare without the
  // loss a double would bring.
  if (IsOrdinal() && other.IsOrdinal())
    return FromOrder(FInt < other.FInt ? -1 : (FInt > other.FInt ? 1 : 0));
  if (FType == TVarType::varCurrency && other.FType == TVarType::varCurrency)
    return FromOrder(FInt < other.FInt ? -1 : (FInt > other.FInt ? 1 : 0));
  // Mixed types meet as doubles. Text beside a number is parsed, so text that is no number raises
  // EConvertError instead of giving a result.
  return FromOrder(Compare3(AsDouble(), other.AsDouble()));
}

bool operator==(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  // Stricter than Compare: the text "5" and the number 5 are unequal here, and no parse is tried
  // that could raise. Numbers of different types can still be equal, such as Integer 1 and Double
  // 1.0.
  if (a.IsStr() != b.IsStr()) return false;
  return a.Compare(b) == TVariantRelationship::vrEqual;
}

String VarToStr(const Variant& v) { return v.IsClear() ? String() : v.AsString(); }

String VarTypeName(TVarType type) {
  // Indexed by the tag's value, so the names must stay in the order of TVarType; a new tag needs
  // its name at the same place.
  static constexpr const char16_t* kNames[] = {
      u"Empty",   u"Null",     u"SmallInt", u"Integer",  u"ShortInt", u"Byte",     u"Word",
      u"LongWord", u"Int64",   u"UInt64",   u"Single",   u"Double",   u"Currency", u"Date",
      u"Boolean", u"String",   u"OleStr",   u"UnicodeString", u"Array", u"Array of Byte"};
  return kNames[static_cast<size_t>(type)];
}

String DateToStr(TDateTime value, const TFormatSettings& settings) {
  return Expand(settings.ShortDateFormat, Split(value), settings);
}

String TimeToStr(TDateTime value, const TFormatSettings& settings) {
  return Expand(settings.LongTimeFormat, Split(value), settings);
}

String DateTimeToStr(TDateTime value, const TFormatSettings& settings) {
  const TParts p = Split(value);
  const bool hasTime = p.Hour != 0 || p.Minute != 0 || p.Second != 0 || p.Milli != 0;
  const bool hasDate = std::trunc(value) != 0;
  // Checked first, so midnight on day 0 prints as a date and the text is not left empty.
  if (!hasTime) return Expand(settings.ShortDateFormat, p, settings);
  if (!hasDate) return Expand(settings.LongTimeFormat, p, settings);
  return Expand(settings.ShortDateFormat, p, settings) + u' ' +
         Expand(settings.LongTimeFormat, p, settings);
}

TDateTime StrToDateTime(StringView input, const TFormatSettings& settings) {
  const String trimmed = Trim(input);
  const StringView text = trimmed;
  if (text.empty()) BadDate(input);
  // A time alone: the first separator is the time separator.
  size_t first = 0;
  while (first < text.size() && text[first] >= u'0' && text[first] <= u'9') ++first;
  // If the settings use the same character between date parts, the text is read as a date.
  if (first < text.size() && (text[first] == settings.TimeSeparator || text[first] == u':') &&
      text[first] != settings.DateSeparator)
    return ParseTime(text, 0, settings);
  // The order of day, month and year follows the short date pattern.
  String order;
  for (const char16_t c : settings.ShortDateFormat) {
    const char16_t lower = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    // Each letter counts at its first appearance only, so "dd.mm.yyyy" gives "dmy". A pattern
    // without all three falls back to that order.
    if ((lower == u'd' || lower == u'm' || lower == u'y') && order.find(lower) == String::npos)
      order += lower;
  }
  if (order.size() != 3) order = u"dmy";
  int64_t day = 0, month = 0, year = 0;
  size_t pos = 0, digits = 0;
  for (size_t i = 0; i < 3; ++i) {
    int64_t value = 0;
    if (!ReadNumber(text, pos, value, digits)) BadDate(input);
    if (order[i] == u'd') day = value;
    else if (order[i] == u'm') month = value;
    else {
      year = value;
      // With a window of 50 in 2024 the pivot is 1974. The year 80 becomes 1980; 30 becomes 1930,
      // lies before the pivot and moves to 2030. The digit count decides, so "0030" stays the year
      // 30.
      if (digits <= 2) {  // two-digit years within the century window
        const int32_t thisYear = LocalNow().Year;
        const int64_t pivot = thisYear - settings.TwoDigitYearCenturyWindow;
        year += pivot / 100 * 100;
        if (settings.TwoDigitYearCenturyWindow > 0 && year < pivot) year += 100;
      }
    }
    if (i < 2) {
      if (pos >= text.size() || text[pos] != settings.DateSeparator) BadDate(input);
      ++pos;
    }
  }
  if (month < 1 || month > 12 || day < 1 || year < 1 || year > 9999) BadDate(input);
  const int64_t days = DaysFromCivil(year, month, day);
  int32_t y = 0, m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  if (d != day) BadDate(input);  // 31.02. and the like
  double result = static_cast<double>(days);
  if (pos < text.size()) {
    if (text[pos] != u' ') BadDate(input);
    while (pos < text.size() && text[pos] == u' ') ++pos;
    const double time = ParseTime(text, pos, settings);
    // Before day 0 the time moves the value away from zero: day -2 at 06:00 is -2.25, which Split
    // reads back as day -2 with the time 0.25.
    result += result < 0 ? -time : time;
  }
  return result;
}

}  // namespace platform::rtl
