// The literal reader: a table of texts with the type and value they give, or
// the engine message they raise.
#include "engine/sql/pl/QvlLiteralReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/base/QvlDateTime.h"
#include "engine/storage/base/QvlMessages.h"

namespace engine {
namespace {

using platform::rtl::StringToUtf8;

// Just the field that belongs to ColumnType is compared; the others are filled with zeros to
// complete the row.
struct TLiteralCase {
  const char16_t* Text;
  int16_t ColumnType;
  int64_t Integer;  // Boolean and Int64
  double Float;
  TQvlTimeStamp Stamp;  // Date (Date), Time (Time in ms), DateTime
};

TEST(QvlLiteralReader, ReadsTypedValues) {
  // Times are given in milliseconds, so 12:30 is 45000000. A time value is read back in ticks,
  // which is why the Time branch converts with MsToTicks, while a DateTime is compared as a whole
  // stamp.
  const int32_t halfPastTwelve = EncodeTimeMs(12, 30, 0, 0);
  const std::vector<TLiteralCase> cases = {
      {u"1.2.2023", kQvlTypeDate, 0, 0, {PackDate(2023, 2, 1), 0}},
      {u"31.12.99", kQvlTypeDate, 0, 0, {PackDate(1999, 12, 31), 0}},
      {u"12:30", kQvlTypeTime, 0, 0, {0, halfPastTwelve}},
      {u"1.2.2023_12:30", kQvlTypeDateTime, 0, 0, {PackDate(2023, 2, 1), halfPastTwelve}},
      {u"tRuE", kQvlTypeBoolean, 1, 0, {}},
      {u"FALSE", kQvlTypeBoolean, 0, 0, {}},
      {u"42", kQvlTypeInt64, 42, 0, {}},
      {u"-17", kQvlTypeInt64, -17, 0, {}},
      {u"9223372036854775807", kQvlTypeInt64, INT64_MAX, 0, {}},
      {u"-9223372036854775808", kQvlTypeInt64, INT64_MIN, 0, {}},
      // Beyond the 64-bit range: a float.
      {u"9223372036854775808", kQvlTypeFloat, 0, 9223372036854775808.0, {}},
      {u"1.5", kQvlTypeFloat, 0, 1.5, {}},
      {u"1e5", kQvlTypeFloat, 0, 1e5, {}},
      {u"1.5E-3", kQvlTypeFloat, 0, 1.5e-3, {}},
  };
  for (const TLiteralCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    TQvlDataValue value;
    const TQvlDataType* type = ReadLiteralValue(c.Text, value);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->ColumnType(), c.ColumnType);
    // Type objects are shared, so the reader has to return the very same pointer, not just a type
    // with an equal code.
    EXPECT_EQ(type, TQvlDataType::GetQuorvelPLDataType(c.ColumnType));
    ASSERT_FALSE(type->IsNull(value));
    // Booleans are read as integers, true as 1 and false as 0. A case with a type not listed here
    // fails, so a new literal type needs its own branch.
    switch (c.ColumnType) {
      case kQvlTypeBoolean:
      case kQvlTypeInt64: EXPECT_EQ(type->GetInteger(value), c.Integer); break;
      case kQvlTypeFloat: EXPECT_EQ(type->GetDouble(value), c.Float); break;
      case kQvlTypeDate: EXPECT_EQ(type->GetDate(value), c.Stamp.Date); break;
      case kQvlTypeTime: EXPECT_EQ(type->GetTime(value), MsToTicks(c.Stamp.Time)); break;
      case kQvlTypeDateTime: EXPECT_EQ(type->GetTimeStamp(value), c.Stamp); break;
      default: FAIL();
    }
    // A value is released through the type that wrote it, and after the last read from it.
    type->DoneValue(value);
  }
}

struct TLiteralError {
  const char16_t* Text;
  int Code;
  const char* Message;
};

// The shape of the text decides the message: four dotted numbers give 41; a colon, an underscore
// or two dots with a faulty part give 158; the remaining texts, the empty one included, are
// reported as bad numbers with 46.
TEST(QvlLiteralReader, RaisesTheEngineMessageOfItsKind) {
  const std::vector<TLiteralError> cases = {
      {u"1.2.3.4", 41, "Expression not complete"},
      {u"12ab", 46, "\"12ab\" is not a valid number"},
      // Decimal only, and no text the platform's float reader would take.
      {u"0x10", 46, "\"0x10\" is not a valid number"},
      {u"$10", 46, "\"$10\" is not a valid number"},
      {u"inf", 46, "\"inf\" is not a valid number"},
      {u"nan", 46, "\"nan\" is not a valid number"},
      {u"1e999", 46, "\"1e999\" is not a valid number"},
      {u"truex", 46, "\"truex\" is not a valid number"},
      {u"", 46, "\"\" is not a valid number"},
      {u"1.2.x", 158, "\"1.2.x\" is not a valid timestamp"},
      {u"x_1", 158, "\"x_1\" is not a valid timestamp"},
      {u"1.2.3.4_5", 158, "\"1.2.3.4_5\" is not a valid timestamp"},
      {u"12:7x", 158, "\"12:7x\" is not a valid timestamp"},
      {u"1.5:30", 158, "\"1.5:30\" is not a valid timestamp"},
  };
  for (const TLiteralError& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    TQvlDataValue value;
    try {
      ReadLiteralValue(c.Text, value);
      // This records a failure without throwing, so the handler below doesn't see it and the loop
      // goes on with the next text.
      ADD_FAILURE() << "no error";
    } catch (const EQvlEngine& e) {
      EXPECT_EQ(e.Code(), c.Code);
      EXPECT_EQ(StringToUtf8(e.Message()), c.Message);
    }
  }
}

TEST(QvlLiteralReader, ReleasesTheValueItWasGiven) {
  TQvlDataValue value;
  const TQvlDataType* text = TQvlDataType::GetQuorvelPLDataType(kQvlTypeString);
  // The value goes into the reader still holding this string. The reader has to release the buffer
  // before it stores the number, so callers may reuse a value without clearing it.
  text->SetWideString(value, u"a longer text that owns a buffer");
  const TQvlDataType* type = ReadLiteralValue(u"7", value);
  EXPECT_EQ(value.Code(), kQvlTypeInt64);
  EXPECT_EQ(type->GetInteger(value), 7);
}

}  // namespace
}  // namespace engine
