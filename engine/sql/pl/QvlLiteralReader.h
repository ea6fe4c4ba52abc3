// Reads the text of an untyped literal (a number token of SQL, a numeric
// literal of the procedural language, the text of an untyped parameter) into
// a typed value. The characters of the text, not its context, decide its kind.
#pragma once

#include "engine/storage/types/QvlData.h"
#include "platform/rtl/String.h"

namespace engine {

// Fills Value (released first) and returns its type, one of the procedural
// language's types: time stamp, date, time, Boolean, 64-bit integer or
// float. Raises EQvlEngine with Text as argument: 158 for a date, time or
// time stamp text that does not parse, 41 for three or more points, 46 for
// any other text that is no number.
const TQvlDataType* ReadLiteralValue(platform::rtl::StringView Text, TQvlDataValue& Value);

}  // namespace engine
