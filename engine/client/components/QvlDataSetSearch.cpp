// Searches of the data sets: finding records by filter, locating by field
// values, lookups, selections (the handle's marks), mass replacement and
// expression evaluation against the current record.
#include "engine/client/components/QvlDataSetSearch.h"

#include <cmath>
#include <cstdint>

#include "engine/storage/base/mkStrUtils.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace engine::components {

using platform::rtl::EConvertError;
using platform::rtl::Format;
using platform::rtl::String;
using platform::rtl::StringView;
using platform::rtl::TDateTime;
using platform::rtl::Variant;

namespace {

constexpr int64_t kMsPerDay = 86400000;

// A time stamp broken down to the millisecond.
struct TStampParts {
  int32_t Year = 0, Month = 0, Day = 0;
  int32_t Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

// The day number is the whole part, the time the fraction's magnitude (days
// before 1899-12-30 count their time forwards too).
TStampParts DecodeStamp(TDateTime Value) {
  if (!std::isfinite(Value) || std::fabs(Value) > 2958466.0) throw EConvertError(u"Invalid date and time value");
  int64_t days = static_cast<int64_t>(std::trunc(Value));
  int64_t ms = std::llround(std::fabs(Value - static_cast<double>(days)) * kMsPerDay);
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    days += Value < 0 ? -1 : 1;
  }
  TStampParts parts;
  platform::rtl::CivilFromDays(days, parts.Year, parts.Month, parts.Day);
  parts.Hour = static_cast<int32_t>(ms / 3600000);
  parts.Minute = static_cast<int32_t>(ms / 60000 % 60);
  parts.Second = static_cast<int32_t>(ms / 1000 % 60);
  parts.MilliSecond = static_cast<int32_t>(ms % 1000);
  return parts;
}

String DateText(const TStampParts& P) { return Format(u"%.2d.%.2d.%.4d", {P.Day, P.Month, P.Year}); }

String TimeText(const TStampParts& P) {
  return Format(u"%.2d:%.2d:%.2d.%.3d", {P.Hour, P.Minute, P.Second, P.MilliSecond});
}

// "hh", "hh:nn", "hh:nn:ss" or "hh:nn:ss.zzz" for precision 1 to 4; the
// whole text for any other precision.
String TimeTextForPrecision(const TStampParts& P, int32_t Precision) {
  const String text = TimeText(P);
  switch (Precision) {
    case 1: return text.substr(0, 2);
    case 2: return text.substr(0, 5);
    case 3: return text.substr(0, 8);
    default: return text;
  }
}

String Quoted(StringView Text) {
  String result;
  result.reserve(Text.size() + 2);
  result += u'\'';
  for (const char16_t c : Text) {
    if (c == u'\'') result += u'\'';
    result += c;
  }
  result += u'\'';
  return result;
}

String FloatText(double Value) {
  if (!std::isfinite(Value)) throw EConvertError(u"Invalid floating point value");
  return FloatToStrDot(Value);
}

}  // namespace

String QvlFieldLiteral(TQvlDataType DataType, int32_t Precision, const Variant& Value) {
  // AsString & co. raise for null; an empty variant is no value either.
  if (Value.IsClear()) throw EConvertError(u"A null value has no literal");
  switch (DataType) {
    case TQvlDataType::dtString:
    case TQvlDataType::dtMemo:
    case TQvlDataType::dtWideString:
    case TQvlDataType::dtWideMemo:
    case TQvlDataType::dtGuid:
    case TQvlDataType::dtEnum:
    case TQvlDataType::dtLink:
    case TQvlDataType::dtRelation:
      return Quoted(Value.AsString());
    case TQvlDataType::dtInteger:
    case TQvlDataType::dtSmallInt:
    case TQvlDataType::dtByte:
    case TQvlDataType::dtAutoInc:
    case TQvlDataType::dtLargeInt:
      return platform::rtl::IntToStr(Value.AsInt64());
    case TQvlDataType::dtFloat:
      return FloatText(Value.AsDouble());
    case TQvlDataType::dtBoolean:
      return Value.AsBoolean() ? u"True" : u"False";
    case TQvlDataType::dtDate:
      return DateText(DecodeStamp(Value.AsDateTime()));
    case TQvlDataType::dtTime:
      return TimeTextForPrecision(DecodeStamp(Value.AsDateTime()), Precision);
    case TQvlDataType::dtDateTime: {
      const TStampParts parts = DecodeStamp(Value.AsDateTime());
      return DateText(parts) + u"_" + TimeText(parts);
    }
    case TQvlDataType::dtBlob:
    case TQvlDataType::dtUnknown:
      break;
  }
  throw EConvertError(u"The field type has no literal");
}

std::vector<String> SplitOutsideQuotes(StringView Text, char16_t Separator) {
  std::vector<String> pieces;
  if (Text.empty()) return pieces;
  char16_t quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    const char16_t c = Text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;  // a doubled quote closes and opens again
    } else if (c == u'\'' || c == u'"') {
      quote = c;
    } else if (c == Separator) {
      pieces.emplace_back(Text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.emplace_back(Text.substr(start));
  return pieces;
}

}  // namespace engine::components
