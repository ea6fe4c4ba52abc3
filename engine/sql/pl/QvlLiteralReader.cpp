// The literal reader: the counts of underscores, colons and points pick the
// reading (time stamp, date, time); otherwise Boolean words, then a decimal
// 64-bit integer, then a float with "." as decimal point.
#include "engine/sql/pl/QvlLiteralReader.h"

#include <algorithm>

#include "engine/storage/base/QvlDateTime.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkStrUtils.h"

namespace engine {

namespace {

struct TLiteralMarks {
  int Underscores = 0;
  int Colons = 0;
  int Points = 0;
};

TLiteralMarks CountMarks(StringView Text) {
  TLiteralMarks marks;
  for (const char16_t c : Text) {
    switch (UpCaseLatin1W(c)) {
      case u'_': ++marks.Underscores; break;
      case u':': ++marks.Colons; break;
      case u'.': ++marks.Points; break;
      default: break;
    }
  }
  return marks;
}

// An optional sign and ASCII digits only: the integer conversion below also
// takes "$", "0x" and blanks, which a literal must not.
bool IsDecimalText(StringView Text) {
  if (!Text.empty() && (Text.front() == u'+' || Text.front() == u'-')) Text.remove_prefix(1);
  return !Text.empty() &&
         std::all_of(Text.begin(), Text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

const TQvlDataType* LiteralType(int16_t ColumnType) {
  return TQvlDataType::GetQuorvelPLDataType(ColumnType);
}

TQvlTimeStamp ReadTimeStamp(StringView Text) {
  TQvlTimeStamp stamp;
  if (StrToTimeStamp(Text, stamp) != 0) throw EQvlEngine(kMsgInvalidTimestamp, Text);
  return stamp;
}

}  // namespace

const TQvlDataType* ReadLiteralValue(StringView Text, TQvlDataValue& Value) {
  TQvlDataType::InitValue(Value);
  const TLiteralMarks marks = CountMarks(Text);
  if (marks.Underscores > 0) {
    const TQvlDataType* type = LiteralType(kQvlTypeDateTime);
    type->SetTimeStamp(Value, ReadTimeStamp(Text));
    return type;
  }
  if (marks.Points == 2) {
    const TQvlDataType* type = LiteralType(kQvlTypeDate);
    type->SetDate(Value, ReadTimeStamp(Text).Date);
    return type;
  }
  if (marks.Colons > 0) {
    const TQvlDataType* type = LiteralType(kQvlTypeTime);
    type->SetTime(Value, MsToTicks(ReadTimeStamp(Text).Time));
    return type;
  }
  const bool isTrue = CompareTextBuiltIn(Text, u"true") == 0;
  if (isTrue || CompareTextBuiltIn(Text, u"false") == 0) {
    const TQvlDataType* type = LiteralType(kQvlTypeBoolean);
    type->SetInteger(Value, isTrue ? 1 : 0);
    return type;
  }
  if (marks.Points >= 3) throw EQvlEngine(kMsgExpressionIncomplete, Text);
  int64_t integer = 0;
  // A decimal text beyond the 64-bit range is read as a float.
  if (IsDecimalText(Text) && TryTextToInt64(Text, integer)) {
    const TQvlDataType* type = LiteralType(kQvlTypeInt64);
    type->SetInteger(Value, integer);
    return type;
  }
  double number = 0;
  if (TryStrToFloatDot(Text, number)) {
    const TQvlDataType* type = LiteralType(kQvlTypeFloat);
    type->SetDouble(Value, number);
    return type;
  }
  throw EQvlEngine(kMsgInvalidNumber, Text);
}

}  // namespace engine
