// Field classes: native buffers to texts, numbers, dates and variants and
// back, display texts, and the name-indexed field list.
#include "platform/data/Fields.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/data/DataSet.h"
#include "platform/data/DbErrors.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/FormatSettings.h"

namespace platform::data {

using platform::rtl::AnsiToString;
using platform::rtl::EConvertError;
using platform::rtl::FormatSettings;
using platform::rtl::IntToStr;
using platform::rtl::StringToAnsi;
using platform::rtl::UpperCase;

// ---------------------------------------------------------------------------
// Native date and time forms

int32_t DateTimeToNativeDate(TDateTime value) {
  // Rounds to whole milliseconds before splitting, so a time a fraction of a millisecond before
  // midnight carries into the next day here and becomes 0 in DateTimeToNativeTime. The integer
  // division truncates toward zero: -1.25 gives day -1, not -2.
  const auto ms = static_cast<int64_t>(std::llround(value * kMSecsPerDay));
  return static_cast<int32_t>(kDateDelta + ms / kMSecsPerDay);
}

TDateTime NativeDateToDateTime(int32_t days) { return static_cast<double>(days) - kDateDelta; }

int32_t DateTimeToNativeTime(TDateTime value) {
  const auto ms = static_cast<int64_t>(std::llround(value * kMSecsPerDay));
  // The remainder takes the sign of ms, and the absolute value turns it into a time of day: -1.25
  // leaves -21600000, stored as 21600000 (06:00).
  return static_cast<int32_t>(std::llabs(ms % kMSecsPerDay));
}

TDateTime NativeTimeToDateTime(int32_t ms) { return static_cast<double>(ms) / kMSecsPerDay; }

double DateTimeToNativeDateTime(TDateTime value) {
  // Both halves come from the same rounding of value, so day and time agree even when rounding
  // crosses midnight.
  return static_cast<double>(DateTimeToNativeDate(value)) * kMSecsPerDay +
         DateTimeToNativeTime(value);
}

TDateTime NativeDateTimeToDateTime(double ms) {
  // Splits off the whole days first because the sign of the result is known only after kDateDelta
  // is subtracted. A day one before the base with 06:00 gives date -1 and time 0.25, hence -1.25,
  // the value DateTimeToNativeDateTime started from.
  const double days = std::trunc(ms / kMSecsPerDay);
  const double time = (ms - days * kMSecsPerDay) / kMSecsPerDay;
  const double date = days - kDateDelta;
  // Negative date-times keep the time of day as a positive fraction.
  return date >= 0 ? date + time : date - time;
}

// ---------------------------------------------------------------------------
// Display patterns of numbers

namespace {

std::vector<String> SplitSections(StringView pattern) {
  // Starts with one section, so the result is not empty even for an empty pattern and sections[0]
  // can be read without a check.
  std::vector<String> sections(1);
  char16_t quote = 0;
  for (const char16_t c : pattern) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == u'\'' || c == u'"') {
      quote = c;
    } else if (c == u';') {
      sections.emplace_back();
      continue;
    }
    // Quote characters are copied along with the text, since FormatSection has to see them again
    // to tell literals from placeholders. A semicolon inside quotes lands here too: 0;'a;b' gives
    // two sections, not three.
    sections.back() += c;
  }
  return sections;
}

String FormatSection(StringView section, double value, bool withMinus) {
  const auto& settings = FormatSettings();
  // Literals seen before the first placeholder collect in prefix, later ones in suffix; seenDigit
  // marks the change.
  String prefix, suffix;
  int minInt = 0, minDec = 0, maxDec = 0;
  bool grouping = false, seenDigit = false, afterPoint = false;
  char16_t quote = 0;
  for (const char16_t c : section) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      else (seenDigit ? suffix : prefix) += c;
      continue;
    }
    switch (c) {
      case u'\'': case u'"': quote = c; break;
      case u'0':
        seenDigit = true;
        // A 0 after the point also makes the places before it mandatory: 0.#0 sets both minDec and
        // maxDec to 2.
        if (afterPoint) { ++maxDec; minDec = maxDec; } else { ++minInt; }
        break;
      case u'#':
        seenDigit = true;
        if (afterPoint) ++maxDec;
        break;
      case u'.': seenDigit = true; afterPoint = true; break;
      case u',': grouping = true; break;
      default: (seenDigit ? suffix : prefix) += c;
    }
  }
  // Fifteen places is about what a double can hold in decimal digits; minDec is lowered with it so
  // that it does not exceed maxDec.
  maxDec = std::min(maxDec, 15);
  minDec = std::min(minDec, maxDec);
  const double scale = std::pow(10.0, maxDec);
  // The sign is taken off here and comes back through withMinus or through the literals of the
  // section.
  const double rounded = std::round(std::fabs(value) * scale) / scale;  // halves away from zero
  String digits = platform::rtl::AsciiToString(
      std::to_string(static_cast<unsigned long long>(std::floor(rounded))));
  // Without a 0 before the point a zero whole part vanishes: 0.5 with #.00 gives no digit before
  // the separator, while 0.00 keeps the 0.
  if (digits == u"0" && minInt == 0) digits.clear();
  while (static_cast<int>(digits.size()) < minInt) digits.insert(digits.begin(), u'0');
  // Runs after the zero padding, so padded zeros are grouped as well. Inserting from the right
  // keeps the remaining positions valid: 1234567 gets a separator at 4, then at 1, giving
  // 1.234.567 where the separator is a point.
  if (grouping)
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
      digits.insert(digits.begin() + i, settings.ThousandSeparator);
  String fraction;
  if (maxDec > 0) {
    // The fraction is handled as an integer, which loses leading zeros: 2.05 with two places gives
    // 5 and is padded back to 05. Trailing zeros beyond minDec are then dropped, so 2.50 with 0.0#
    // ends as 2 and 5.
    const auto frac = static_cast<unsigned long long>(std::llround((rounded - std::floor(rounded)) * scale));
    fraction = platform::rtl::AsciiToString(std::to_string(frac));
    while (static_cast<int>(fraction.size()) < maxDec) fraction.insert(fraction.begin(), u'0');
    while (static_cast<int>(fraction.size()) > minDec && fraction.back() == u'0') fraction.pop_back();
  }
  String result = prefix;
  // Tests the rounded value, so -0.004 with 0.00 shows no minus sign.
  if (withMinus && rounded != 0) result += u'-';
  result += digits;
  if (!fraction.empty()) result += settings.DecimalSeparator + fraction;
  return result + suffix;
}

}  // namespace

String FormatFloat(StringView pattern, double value) {
  // Patterns format whole parts up to 18 digits; beyond that the plain form.
  if (pattern.empty() || !std::isfinite(value) || std::fabs(value) >= 1e18)
    return platform::rtl::FloatToStr(value);
  // Sections stand for positive, negative and zero values. A missing or empty one falls back to
  // the first.
  const std::vector<String> sections = SplitSections(pattern);
  if (value == 0 && sections.size() >= 3 && !sections[2].empty())
    return FormatSection(sections[2], value, false);
  // The section for negative values supplies its own sign, so no minus is added: -3 with
  // 0.00;(0.00) gives (3.00) with the local decimal separator. In the fallback below the minus is
  // added instead.
  if (value < 0 && sections.size() >= 2 && !sections[1].empty())
    return FormatSection(sections[1], value, false);
  return FormatSection(sections[0], value, value < 0);
}

// ---------------------------------------------------------------------------
// TField

TField::TField(TFieldType dataType) : FDataType(dataType) {}

TField::~TField() = default;

void TField::SetFieldName(StringView value) {
  if (value == FFieldName) return;
  // Renamed needs the old name to find the index entry and to put it back if the new name is
  // taken, so it is saved before the change.
  const String old = FFieldName;
  FFieldName = String(value);
  if (FFields != nullptr) FFields->Renamed(*this, old);
}

void TField::SetSize(int32_t value) { FSize = value; }

void TField::SetDisplayLabel(StringView value) {
  if (value == FDisplayLabel) return;
  FDisplayLabel = String(value);
  LayoutChanged();
}

void TField::SetVisible(bool value) {
  if (value == FVisible) return;
  FVisible = value;
  LayoutChanged();
}

void TField::SetDisplayWidth(int32_t value) {
  if (value == FDisplayWidth) return;
  FDisplayWidth = value;
  LayoutChanged();
}

int32_t TField::Index() const { return FFields != nullptr ? FFields->IndexOf(*this) : -1; }

void TField::SetIndex(int32_t value) {
  if (FFields == nullptr) return;
  FFields->SetFieldIndex(*this, value);
  LayoutChanged();
}

void TField::LayoutChanged() {
  // A data set that is closed or still opening gets no layout notice; property changes made then
  // just stay in the field.
  if (FDataSet != nullptr && FDataSet->Active()) FDataSet->DataEvent(TDataEvent::deLayoutChange, 0);
}

bool TField::GetData(void* buffer, bool nativeFormat) const {
  // DatabaseErrorFmt does not return, so FDataSet is valid below. A false result from GetData is
  // treated by the typed getters as a null value.
  if (FDataSet == nullptr) DatabaseErrorFmt(SFieldNoDataSet, {DisplayName()});
  return FDataSet->GetFieldData(const_cast<TField&>(*this), buffer, nativeFormat);
}

void TField::SetData(const void* buffer, bool nativeFormat) {
  if (FDataSet == nullptr) DatabaseErrorFmt(SFieldNoDataSet, {DisplayName()});
  FDataSet->SetFieldData(*this, buffer, nativeFormat);
}

// A null buffer stands for the null value on its way through SetData to the data set.
void TField::Clear() { SetData(nullptr); }

void TField::Validate() {
  if (OnValidate) OnValidate(*this);
}

void TField::Change() {
  if (OnChange) OnChange(*this);
}

void TField::AccessError(StringView typeName) const {
  DatabaseErrorFmt(SFieldAccessError, {DisplayName(), typeName});
}

// The base accessors refuse every conversion; a field class overrides those its type supports, and
// the rest raise an error naming the field and the requested type.
String TField::GetAsString() const { AccessError(u"String"); }
int32_t TField::GetAsInteger() const { AccessError(u"Integer"); }
int64_t TField::GetAsLargeInt() const { AccessError(u"Largeint"); }
double TField::GetAsFloat() const { AccessError(u"Float"); }
bool TField::GetAsBoolean() const { AccessError(u"Boolean"); }
TDateTime TField::GetAsDateTime() const { AccessError(u"DateTime"); }
Variant TField::GetAsVariant() const { AccessError(u"Variant"); }
void TField::SetAsString(StringView) { AccessError(u"String"); }
void TField::SetAsWideString(StringView value) { SetAsString(value); }
void TField::SetAsInteger(int32_t) { AccessError(u"Integer"); }
// Narrows to 32 bits after a range check. TIntegerField sends SetAsInteger the other way, to
// SetAsLargeInt, so a class doing that must override this method too, or the two would call each
// other without end.
void TField::SetAsLargeInt(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    AccessError(u"Largeint");
  SetAsInteger(static_cast<int32_t>(value));
}
void TField::SetAsFloat(double) { AccessError(u"Float"); }
void TField::SetAsBoolean(bool) { AccessError(u"Boolean"); }
void TField::SetAsDateTime(TDateTime) { AccessError(u"DateTime"); }
void TField::SetVarValue(const Variant&) { AccessError(u"Variant"); }

void TField::SetValue(const Variant& value) {
  // Clear variants are caught here, so the SetVarValue overrides need not treat null themselves.
  if (value.IsClear()) Clear();
  else SetVarValue(value);
}

String TField::GetText(bool) const { return GetAsString(); }

String TField::TextOf(bool displayText) const {
  // A handler replaces the field's own text completely. The text starts empty, so a handler that
  // leaves it alone yields an empty string.
  if (!OnGetText) return GetText(displayText);
  String text;
  OnGetText(const_cast<TField&>(*this), text, displayText);
  return text;
}

void TField::SetText(StringView value) {
  // With a handler set, nothing is written here; storing the value is then up to the handler.
  if (OnSetText) OnSetText(*this, value);
  else SetAsString(value);
}

// ---------------------------------------------------------------------------
// Strings

TStringField::TStringField(TFieldType type, int32_t size) : TField(type) { SetSize(size); }

String TStringField::GetAsString() const {
  std::vector<char> buffer(static_cast<size_t>(DataSize()), '\0');
  if (!GetData(buffer.data())) return {};
  // The terminator is not trusted: the text ends at the buffer at the latest.
  return AnsiToString(std::string_view(buffer.data(), strnlen(buffer.data(), buffer.size())));
}

void TStringField::SetAsString(StringView value) {
  std::string text = StringToAnsi(value);
  // Size counts converted ANSI bytes, not characters of value. Longer text is cut without an
  // error, unlike integers out of range, which are refused.
  if (text.size() > static_cast<size_t>(Size())) text.resize(static_cast<size_t>(Size()));
  std::vector<char> buffer(static_cast<size_t>(DataSize()), '\0');
  std::memcpy(buffer.data(), text.data(), text.size());
  SetData(buffer.data());
}

int32_t TStringField::GetAsInteger() const { return platform::rtl::StrToInt(GetAsString()); }
void TStringField::SetAsInteger(int32_t value) { SetAsString(IntToStr(value)); }
double TStringField::GetAsFloat() const { return Variant(GetAsString()).AsDouble(); }
void TStringField::SetAsFloat(double value) { SetAsString(platform::rtl::FloatToStr(value)); }

Variant TStringField::GetAsVariant() const {
  // GetAsString returns an empty string for null as well, so null has to be asked for separately.
  if (IsNull()) return Variant::Null();
  return Variant(GetAsString());
}

TWideStringField::TWideStringField() : TField(TFieldType::ftWideString) { SetSize(20); }

String TWideStringField::GetAsString() const {
  std::vector<char16_t> buffer(static_cast<size_t>(Size()) + 1, u'\0');
  if (!GetData(buffer.data())) return {};
  size_t length = 0;
  while (length < buffer.size() && buffer[length] != 0) ++length;
  return String(buffer.data(), length);
}

void TWideStringField::SetAsString(StringView value) {
  std::vector<char16_t> buffer(static_cast<size_t>(Size()) + 1, u'\0');
  // Cutting to Size leaves at least one zero in the Size + 1 units, which is the terminator
  // GetAsString looks for.
  const size_t length = std::min(value.size(), static_cast<size_t>(Size()));
  std::copy_n(value.data(), length, buffer.data());
  SetData(buffer.data());
}

int32_t TWideStringField::GetAsInteger() const { return platform::rtl::StrToInt(GetAsString()); }
void TWideStringField::SetAsInteger(int32_t value) { SetAsString(IntToStr(value)); }

Variant TWideStringField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant::FromOleStr(GetAsString());
}

// Ignores the requested size and keeps 38.
void TGuidField::SetSize(int32_t) { TStringField::SetSize(38); }

// ---------------------------------------------------------------------------
// Numbers

String TNumericField::GetText(bool displayText) const {
  // The pattern applies to display text, while text for editing stays in the plain form. The null
  // test matters because a null number can read as 0 and would otherwise be shown as a formatted
  // zero.
  if (displayText && !FDisplayFormat.empty() && !IsNull())
    return FormatFloat(FDisplayFormat, GetAsFloat());
  return GetAsString();
}

TIntegerField::TIntegerField(TFieldType type) : TNumericField(type) {}

int32_t TIntegerField::DataSize() const {
  // These widths must agree with the copies in ReadValue and SetAsLargeInt, whose four-byte
  // buffers hold the widest case.
  switch (DataType()) {
    case TFieldType::ftSmallint: return 2;
    case TFieldType::ftByte: return 1;
    default: return 4;
  }
}

bool TIntegerField::ReadValue(int32_t& value) const {
  uint8_t buffer[4] = {};
  if (!GetData(buffer)) return false;
  // Widens by type: a smallint keeps its sign, a byte does not have one. The bytes of a native -2
  // read back as -2, while a byte 254 stays 254.
  switch (DataType()) {
    case TFieldType::ftSmallint: {
      int16_t v;
      std::memcpy(&v, buffer, 2);
      value = v;
      break;
    }
    case TFieldType::ftByte: value = buffer[0]; break;
    default: std::memcpy(&value, buffer, 4);
  }
  return true;
}

int32_t TIntegerField::GetAsInteger() const {
  int32_t value = 0;
  // Null reads as 0 here; GetAsString and GetAsVariant keep it apart from a stored 0.
  return ReadValue(value) ? value : 0;
}

String TIntegerField::GetAsString() const {
  int32_t value = 0;
  return ReadValue(value) ? IntToStr(value) : String();
}

Variant TIntegerField::GetAsVariant() const {
  int32_t value = 0;
  if (!ReadValue(value)) return Variant::Null();
  // The variant keeps the field's native width instead of widening to 32 bits.
  switch (DataType()) {
    case TFieldType::ftSmallint: return Variant(static_cast<int16_t>(value));
    case TFieldType::ftByte: return Variant(static_cast<uint8_t>(value));
    default: return Variant(value);
  }
}

// Goes through the 64-bit setter so that narrower types get their range check in one place.
void TIntegerField::SetAsInteger(int32_t value) { SetAsLargeInt(value); }

void TIntegerField::SetAsLargeInt(int64_t value) {
  int64_t low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
  if (DataType() == TFieldType::ftSmallint) { low = -32768; high = 32767; }
  if (DataType() == TFieldType::ftByte) { low = 0; high = 255; }
  // Out-of-range values are refused rather than cut to the native width.
  if (value < low || value > high)
    DatabaseErrorFmt(SFieldRangeError, {value, DisplayName(), low, high}, DataSet());
  uint8_t buffer[4] = {};
  if (DataType() == TFieldType::ftSmallint) {
    const auto v = static_cast<int16_t>(value);
    std::memcpy(buffer, &v, 2);
  } else if (DataType() == TFieldType::ftByte) {
    buffer[0] = static_cast<uint8_t>(value);
  } else {
    const auto v = static_cast<int32_t>(value);
    std::memcpy(buffer, &v, 4);
  }
  SetData(buffer);
}

void TIntegerField::SetAsFloat(double value) {
  // The limit lies just below 2^63 (about 9.22e18), so the cast to int64_t is defined. The field's
  // own range is checked afterwards in SetAsLargeInt.
  if (!std::isfinite(value) || std::fabs(value) > 9.2e18) AccessError(u"Float");
  // In the default rounding mode halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
  SetAsLargeInt(static_cast<int64_t>(std::nearbyint(value)));
}

void TIntegerField::SetAsString(StringView value) {
  // Blank text means null, not 0; the numeric and date fields share this rule.
  if (platform::rtl::Trim(value).empty()) Clear();
  else SetAsLargeInt(platform::rtl::StrToInt64(value));
}

void TIntegerField::SetVarValue(const Variant& value) { SetAsLargeInt(value.AsInt64()); }

int64_t TLargeintField::GetAsLargeInt() const {
  int64_t value = 0;
  return GetData(&value) ? value : 0;
}

int32_t TLargeintField::GetAsInteger() const {
  const int64_t value = GetAsLargeInt();
  // Refuses values that do not fit rather than dropping the upper half: 2147483648 raises an
  // error.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    AccessError(u"Integer");
  return static_cast<int32_t>(value);
}

String TLargeintField::GetAsString() const {
  int64_t value = 0;
  return GetData(&value) ? IntToStr(value) : String();
}

Variant TLargeintField::GetAsVariant() const {
  int64_t value = 0;
  // The cast fixes the constructor of Variant, whichever built-in type int64_t is on the platform.
  return GetData(&value) ? Variant(static_cast<long long>(value)) : Variant::Null();
}

void TLargeintField::SetAsLargeInt(int64_t value) { SetData(&value); }

void TLargeintField::SetAsFloat(double value) {
  if (!std::isfinite(value) || std::fabs(value) > 9.2e18) AccessError(u"Float");
  SetAsLargeInt(static_cast<int64_t>(std::nearbyint(value)));
}

void TLargeintField::SetAsString(StringView value) {
  if (platform::rtl::Trim(value).empty()) Clear();
  else SetAsLargeInt(platform::rtl::StrToInt64(value));
}

void TLargeintField::SetVarValue(const Variant& value) { SetAsLargeInt(value.AsInt64()); }

double TFloatField::GetAsFloat() const {
  double value = 0;
  return GetData(&value) ? value : 0;
}

int32_t TFloatField::GetAsInteger() const {
  const double value = std::nearbyint(GetAsFloat());
  // The test is negated so that NaN, for which both comparisons are false, is refused as well. It
  // runs on the rounded value: 2147483647.4 passes, 2147483647.5 rounds up and is refused.
  if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()))
    AccessError(u"Integer");
  return static_cast<int32_t>(value);
}

String TFloatField::GetAsString() const {
  double value = 0;
  return GetData(&value) ? platform::rtl::FloatToStr(value) : String();
}

Variant TFloatField::GetAsVariant() const {
  double value = 0;
  return GetData(&value) ? Variant(value) : Variant::Null();
}

void TFloatField::SetAsFloat(double value) {
  // Infinities and NaN are kept out of the record, so they raise an error before SetData.
  if (!std::isfinite(value)) AccessError(u"Float");
  SetData(&value);
}

void TFloatField::SetAsString(StringView value) {
  if (platform::rtl::Trim(value).empty()) Clear();
  else SetAsFloat(Variant(String(value)).AsDouble());
}

void TFloatField::SetVarValue(const Variant& value) { SetAsFloat(value.AsDouble()); }

// ---------------------------------------------------------------------------
// Booleans

bool TBooleanField::GetAsBoolean() const {
  // The native form is two bytes wide and any nonzero value counts as true. Null reads as false
  // here.
  uint16_t value = 0;
  return GetData(&value) && value != 0;
}

String TBooleanField::GetAsString() const {
  uint16_t value = 0;
  if (!GetData(&value)) return {};
  return value != 0 ? u"True" : u"False";
}

Variant TBooleanField::GetAsVariant() const {
  uint16_t value = 0;
  return GetData(&value) ? Variant(value != 0) : Variant::Null();
}

void TBooleanField::SetAsBoolean(bool value) {
  const uint16_t native = value ? 1 : 0;
  SetData(&native);
}

void TBooleanField::SetAsString(StringView value) {
  const String text = UpperCase(platform::rtl::Trim(value));
  // Must come before the comparisons: an empty text is a leading part of TRUE and would otherwise
  // be stored as true.
  if (text.empty()) return Clear();
  const String yes = u"TRUE", no = u"FALSE";
  // A leading part of either word is enough ("T", "fal").
  if (yes.compare(0, text.size(), text) == 0) return SetAsBoolean(true);
  // A text longer than the word fails as well, since compare then sets the whole word against it:
  // FALSEX is not accepted.
  if (no.compare(0, text.size(), text) == 0) return SetAsBoolean(false);
  throw EConvertError(platform::rtl::Format(SNotABoolean, {value, DisplayName()}));
}

void TBooleanField::SetVarValue(const Variant& value) {
  // Texts go through the field's own parser, so a variant holding T is accepted just as in
  // SetAsString.
  if (value.IsStr()) SetAsString(value.AsString());
  else SetAsBoolean(value.AsBoolean());
}

// ---------------------------------------------------------------------------
// Dates and times

TDateTimeField::TDateTimeField(TFieldType type) : TField(type) {}

// Date and time are 32-bit integers (days, milliseconds of the day); a date-time is a double
// counting milliseconds.
int32_t TDateTimeField::DataSize() const { return DataType() == TFieldType::ftDateTime ? 8 : 4; }

TDateTime TDateTimeField::GetAsDateTime() const {
  // The local variable has to match the native width given by DataSize, since GetData fills it
  // through an untyped pointer. Null gives 0.
  switch (DataType()) {
    case TFieldType::ftDate: {
      int32_t days = 0;
      return GetData(&days) ? NativeDateToDateTime(days) : 0;
    }
    case TFieldType::ftTime: {
      int32_t ms = 0;
      return GetData(&ms) ? NativeTimeToDateTime(ms) : 0;
    }
    default: {
      double ms = 0;
      return GetData(&ms) ? NativeDateTimeToDateTime(ms) : 0;
    }
  }
}

void TDateTimeField::SetAsDateTime(TDateTime value) {
  // At this limit the value is about 2.6e14 milliseconds, which fits int64_t, and the day number
  // fits int32_t.
  if (!std::isfinite(value) || std::fabs(value) > 3'000'000) AccessError(u"DateTime");
  switch (DataType()) {
    // A date field drops the time of day and a time field drops the date; neither is an error.
    case TFieldType::ftDate: {
      const int32_t days = DateTimeToNativeDate(value);
      return SetData(&days);
    }
    case TFieldType::ftTime: {
      const int32_t ms = DateTimeToNativeTime(value);
      return SetData(&ms);
    }
    default: {
      const double ms = DateTimeToNativeDateTime(value);
      return SetData(&ms);
    }
  }
}

Variant TDateTimeField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant::FromDate(GetAsDateTime());
}

void TDateTimeField::SetVarValue(const Variant& value) {
  if (value.IsStr()) SetAsString(value.AsString());
  else SetAsDateTime(value.AsDateTime());
}

void TDateTimeField::SetAsString(StringView value) {
  if (platform::rtl::Trim(value).empty()) return Clear();
  // Parses date and time together for all three types; SetAsDateTime then keeps the part the field
  // stores.
  SetAsDateTime(platform::rtl::StrToDateTime(value, FormatSettings()));
}

String TDateTimeField::GetText(bool displayText) const {
  if (IsNull()) return {};
  const TDateTime value = GetAsDateTime();
  // Works on a copy, so putting the field's pattern in as ShortDateFormat below leaves the shared
  // settings alone.
  platform::rtl::TFormatSettings settings = FormatSettings();
  if (displayText && !FDisplayFormat.empty()) {
    settings.ShortDateFormat = FDisplayFormat;
    return platform::rtl::DateToStr(value, settings);
  }
  switch (DataType()) {
    case TFieldType::ftDate: return platform::rtl::DateToStr(value, settings);
    case TFieldType::ftTime: return platform::rtl::TimeToStr(value, settings);
    default: return platform::rtl::DateTimeToStr(value, settings);
  }
}

// ---------------------------------------------------------------------------
// Blobs

std::vector<uint8_t> TBlobField::AsBytes() const {
  std::vector<uint8_t> bytes;
  if (DataSet() == nullptr) DatabaseErrorFmt(SFieldNoDataSet, {DisplayName()});
  std::unique_ptr<platform::rtl::TStream> stream =
      DataSet()->CreateBlobStream(const_cast<TBlobField&>(*this), TBlobStreamMode::bmRead);
  // A data set that keeps no blobs returns no stream; the value then reads as empty rather than
  // raising an error.
  if (!stream) return bytes;
  const int64_t size = stream->GetSize() - stream->GetPosition();
  if (size <= 0) return bytes;
  bytes.resize(static_cast<size_t>(size));
  // Read reports how many bytes it delivered, and the second resize cuts the vector to that count.
  bytes.resize(static_cast<size_t>(stream->Read(bytes.data(), static_cast<int32_t>(size))));
  return bytes;
}

void TBlobField::SetAsBytes(const std::vector<uint8_t>& bytes) {
  if (DataSet() == nullptr) DatabaseErrorFmt(SFieldNoDataSet, {DisplayName()});
  std::unique_ptr<platform::rtl::TStream> stream =
      DataSet()->CreateBlobStream(*this, TBlobStreamMode::bmWrite);
  // For an empty vector the write stream is still opened, but nothing is written to it; Clear uses
  // this path.
  if (stream && !bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TBlobField::Clear() { SetAsBytes({}); }

String TBlobField::GetAsString() const {
  const std::vector<uint8_t> bytes = AsBytes();
  return AnsiToString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void TBlobField::SetAsString(StringView value) {
  const std::string text = StringToAnsi(value);
  SetAsBytes(std::vector<uint8_t>(text.begin(), text.end()));
}

String TBlobField::GetAsWideString() const {
  if (DataType() != TFieldType::ftWideMemo) return GetAsString();
  const std::vector<uint8_t> bytes = AsBytes();
  // Two bytes make one UTF-16 unit; an odd last byte is dropped, so 5 bytes give 2 units.
  String text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

void TBlobField::SetAsWideString(StringView value) {
  // Wide memos store the UTF-16 units as they are, other blobs the ANSI conversion.
  // GetAsWideString makes the same choice, and the two must stay in step.
  if (DataType() != TFieldType::ftWideMemo) return SetAsString(value);
  std::vector<uint8_t> bytes(value.size() * 2);
  if (!bytes.empty()) std::memcpy(bytes.data(), value.data(), bytes.size());
  SetAsBytes(bytes);
}

Variant TBlobField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  // Only the two memo types become texts; the others, ftFmtMemo included, are handed out as raw
  // bytes.
  switch (DataType()) {
    case TFieldType::ftMemo: return Variant(GetAsString());
    case TFieldType::ftWideMemo: return Variant::FromOleStr(GetAsWideString());
    default: return Variant::FromBytes(AsBytes());
  }
}

void TBlobField::SetVarValue(const Variant& value) {
  // Byte arrays are stored unchanged; other variants are turned into text first.
  if (value.VarType() == platform::rtl::TVarType::varByteArray) SetAsBytes(value.Bytes());
  else SetAsWideString(value.AsString());
}

// ---------------------------------------------------------------------------
// TFields

TFields::~TFields() { Clear(); }

TField& TFields::Fields(int32_t index) const {
  if (index < 0 || index >= Count())
    throw platform::rtl::EListError(platform::rtl::Format(u"List index out of bounds (%d)", {index}));
  return *FList[static_cast<size_t>(index)];
}

TField& TFields::Add(std::unique_ptr<TField> field) {
  const String key = UpperCase(field->FieldName());
  // Checked before anything is linked, so a refused field leaves list and index as they were and
  // is destroyed with the parameter. Upper-cased keys make names differing in case alone count as
  // duplicates.
  if (FByName.contains(key)) DatabaseErrorFmt(SDuplicateFieldName, {field->FieldName()}, FDataSet);
  field->FFields = this;
  field->FDataSet = FDataSet;
  // Taken before the move empties field. The object stays at its address when FList grows, so the
  // raw pointers in FByName remain valid.
  TField& result = *field;
  FList.push_back(std::move(field));
  FByName.emplace(key, &result);
  return result;
}

std::unique_ptr<TField> TFields::Remove(TField& field) {
  const int32_t index = IndexOf(field);
  if (index < 0) return nullptr;
  std::unique_ptr<TField> result = std::move(FList[static_cast<size_t>(index)]);
  FList.erase(FList.begin() + index);
  FByName.erase(UpperCase(field.FieldName()));
  // Ownership passes to the caller. Cutting both links means a later rename does not touch this
  // list, and data access raises the error for a field without a data set.
  result->FFields = nullptr;
  result->FDataSet = nullptr;
  return result;
}

void TFields::Clear() {
  // The index holds raw pointers into FList, so it is emptied before the fields are destroyed.
  FByName.clear();
  FList.clear();
}

int32_t TFields::IndexOf(const TField& field) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i].get() == &field) return static_cast<int32_t>(i);
  return -1;
}

void TFields::SetFieldIndex(TField& field, int32_t index) {
  const int32_t from = IndexOf(field);
  if (from < 0) return;
  // Count is taken before the erase, so the highest index equals the size afterwards and inserts
  // at the end: with A, B, C, moving A to 5 clamps to 2 and gives B, C, A. FByName is unaffected,
  // as the objects do not move.
  index = std::clamp(index, 0, Count() - 1);
  std::unique_ptr<TField> item = std::move(FList[static_cast<size_t>(from)]);
  FList.erase(FList.begin() + from);
  FList.insert(FList.begin() + index, std::move(item));
}

TField* TFields::FindField(StringView name) const {
  const auto it = FByName.find(UpperCase(name));
  return it == FByName.end() ? nullptr : it->second;
}

TField& TFields::FieldByName(StringView name) const {
  TField* field = FindField(name);
  if (field == nullptr) DatabaseErrorFmt(SFieldNotFound, {name}, FDataSet);
  return *field;
}

void TFields::Renamed(TField& field, StringView oldName) {
  const String key = UpperCase(field.FieldName());
  const auto other = FByName.find(key);
  // The entry may be the field's own when just the case changes, as from name to Name; that is
  // allowed.
  if (other != FByName.end() && other->second != &field) {
    const String wanted = field.FFieldName;
    // Puts the old name back before raising, so that field and index still agree after a refused
    // rename.
    field.FFieldName = String(oldName);
    DatabaseErrorFmt(SDuplicateFieldName, {wanted}, FDataSet);
  }
  // The erase has to come first: on a change of case both keys are equal, and erasing last would
  // remove the field from the index.
  FByName.erase(UpperCase(oldName));
  FByName.emplace(key, &field);
}

}  // namespace platform::data
