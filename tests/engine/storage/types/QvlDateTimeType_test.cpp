// The date/time family: storage by precision and level, NULL, comparison,
// conversions (the matrix rows and columns of the families built beside the
// numbers), text forms, date arithmetic and its result types.
#include "engine/storage/types/QvlDateTimeType.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <utility>
#include <string>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/types/QvlBinaryType.h"
#include "engine/storage/types/QvlCharType.h"
#include "engine/storage/types/QvlGuidType.h"
#include "engine/storage/types/QvlNullType.h"
#include "engine/storage/types/QvlStringType.h"
#include "tests/engine/storage/types/TypesTestUtil.h"

namespace engine {
namespace {
namespace date_time {

using test::DoubleValue;
using test::IntValue;

// The helpers are called afresh wherever a type is needed instead of keeping the pointer. That
// works because Obtain returns the same instance for the same arguments, which NamesAndCache
// checks for Time, so pointer comparisons with DateType() hold.
const TQvlDataType* DateType(bool Nullable = true, int16_t Level = 6) {
  return TQvlDateTimeType::Obtain(kQvlTypeDate, Nullable, 4, Level);
}
const TQvlDataType* TimeType(bool Nullable = true, int16_t Precision = 4, int16_t Level = 6) {
  return TQvlDateTimeType::Obtain(kQvlTypeTime, Nullable, Precision, Level);
}
const TQvlDataType* StampType(bool Nullable = true, int16_t Level = 6) {
  return TQvlDateTimeType::Obtain(kQvlTypeDateTime, Nullable, 4, Level);
}

TQvlDataValue DateValue(const TQvlDataType* Type, int Y, int M, int D) {
  TQvlDataValue v;
  Type->SetDate(v, PackDate(Y, M, D));
  return v;
}
// Takes the time in ticks, unlike StampValue below, which goes through milliseconds. What is kept
// depends on Type: with precision 2 the seconds passed in S are dropped on storing.
TQvlDataValue TimeValue(const TQvlDataType* Type, int H, int N, int S = 0) {
  TQvlDataValue v;
  Type->SetTime(v, H * kTicksPerHour + N * kTicksPerMinute + S * kTicksPerSecond);
  return v;
}
// Builds the stamp from a packed date and milliseconds since midnight; seconds and milliseconds
// stay 0, so expected values can be written as whole minutes.
TQvlDataValue StampValue(const TQvlDataType* Type, int Y, int M, int D, int H, int N) {
  TQvlDataValue v;
  Type->SetTimeStamp(v, MakeTimeStamp(PackDate(Y, M, D), EncodeTimeMs(H, N, 0, 0)));
  return v;
}

// Calculate through the generic dispatch, result type included.
struct Calculated {
  // Stays null when the operator is not defined for the two operand types; Value is then left
  // untouched, so a test has to look at Type before reading it.
  const TQvlDataType* Type = nullptr;
  TQvlDataValue Value;
};
// Asks for the result type first and then hands it to Calculate, since the result type decides how
// Value is stored. Date minus Date, for example, yields a LongInt value that must be read through
// r.Type and not through the Date type.
Calculated Calc(TQvlDataBinaryOperator Op, const TQvlDataValue& A, const TQvlDataValue& B,
                const TQvlDataType* TA, const TQvlDataType* TB) {
  Calculated r;
  r.Type = TQvlDataType::GetResultDataType(Op, TA, TB);
  if (r.Type) TQvlDataType::Calculate(Op, A, B, r.Value, TA, TB, r.Type);
  return r;
}

// ---------------------------------------------------------------------------
// Storage

TEST(TQvlDateTimeType, SizesByKindPrecisionAndNullByte) {
  // Time takes 2 bytes at precisions 1 and 2 and 4 bytes at 3 and 4, plus one byte when nullable.
  // Date stays at 4 and DateTime at 8 whatever the nullability or precision, so at level 6 their
  // NULL has to fit into the value itself.
  struct Case {
    int16_t Code;
    int16_t Precision;
    bool Nullable;
    int16_t Size;
  };
  const Case cases[] = {
      {kQvlTypeDate, 4, true, 4},     {kQvlTypeDate, 4, false, 4},
      {kQvlTypeTime, 1, false, 2},    {kQvlTypeTime, 2, false, 2},
      {kQvlTypeTime, 2, true, 3},     {kQvlTypeTime, 3, false, 4},
      {kQvlTypeTime, 4, true, 5},     {kQvlTypeDateTime, 4, true, 8},
      {kQvlTypeDateTime, 2, false, 8},
  };
  for (const Case& c : cases) {
    const TQvlDataType* t = TQvlDateTimeType::Obtain(c.Code, c.Nullable, c.Precision, 6);
    SCOPED_TRACE(std::to_string(c.Code) + "/" + std::to_string(c.Precision));
    EXPECT_EQ(t->DataSize(), c.Size);
    // At level 6 a null byte is expected for a nullable Time alone; a nullable Date or DateTime
    // reports none unless the overload with the extra flag asks for it.
    EXPECT_EQ(t->HasNullByte(), c.Nullable && c.Code == kQvlTypeTime);
  }
  // The table header may give Date and DateTime a null byte below level 6.
  EXPECT_EQ(TQvlDateTimeType::Obtain(kQvlTypeDateTime, true, 4, true, 5)->DataSize(), 9);
}

TEST(TQvlDateTimeType, NamesAndCache) {
  EXPECT_EQ(DateType()->SqlName(), u"Date");
  EXPECT_EQ(TimeType()->QplName(), u"Time");
  EXPECT_EQ(StampType()->SqlName(), u"TimeStamp");
  EXPECT_EQ(StampType()->QplName(), u"DateTime");
  // Compares pointers, not contents: equal arguments must give one shared instance, and a
  // different precision must give another. The super type and arithmetic tests rely on this
  // identity.
  EXPECT_EQ(TimeType(true, 2), TimeType(true, 2));
  EXPECT_NE(TimeType(true, 2), TimeType(true, 3));
  // A code outside the family is answered with null and not with an error, so callers of Obtain
  // with a variable code have to check the result.
  EXPECT_EQ(TQvlDateTimeType::Obtain(kQvlTypeGuid, true, 4, 6), nullptr);
  // Nullability and level changes keep the precision.
  const auto* t = static_cast<const TQvlDateTimeType*>(TimeType(true, 2, 5)->GetNullableType(false));
  // Starts from precision 2, which differs from the 4 that the helpers use by default, so a
  // derived type that fell back to that value would show up here.
  EXPECT_EQ(t->Precision(), 2);
  EXPECT_FALSE(t->Nullable());
  EXPECT_EQ(static_cast<const TQvlDateTimeType*>(t->GetLevelType(6))->Precision(), 2);
}

TEST(TQvlDateTimeType, PrecisionTwoTimeKeepsMinutesInTwoBytes) {
  // Levels 5 and 6 lie on both sides of the layout change: the null byte moves from the end of the
  // field to its front, while size and readable value stay the same.
  for (const int16_t level : {5, 6}) {
    const TQvlDataType* t = TimeType(true, 2, level);
    EXPECT_EQ(t->DataSize(), 3);
    TQvlDataValue v = TimeValue(t, 10, 15, 30);
    // The 30 seconds are lost when the value is stored, not when it is printed: 10:15:30 becomes
    // minute 615, and GetTime turns that back into the ticks of exactly 10:15.
    EXPECT_EQ(t->GetTime(v), 10 * kTicksPerHour + 15 * kTicksPerMinute);
    EXPECT_EQ(t->ConvertToString(v), u"10:15");
    // Minutes 615 = 0x0267, null byte first at level 6 and last below.
    const uint8_t* b = v.Data;
    if (level == 6) {
      // The null byte is 1 when a value is present and 0 for NULL; the two minute bytes follow
      // with the low byte first.
      EXPECT_EQ((std::array<int, 3>{b[0], b[1], b[2]}), (std::array<int, 3>{1, 0x67, 0x02}));
    } else {
      EXPECT_EQ((std::array<int, 3>{b[0], b[1], b[2]}), (std::array<int, 3>{0x67, 0x02, 1}));
    }
  }
}

TEST(TQvlDateTimeType, ReferencesReadAndWriteTheRecordInPlace) {
  // A DateTime field with a null byte at level 6: null byte, date, time.
  const TQvlDataType* t = TQvlDateTimeType::Obtain(kQvlTypeDateTime, true, 4, true, 6);
  // The zeroed record makes the field start out as NULL, because a null byte of 0 means that no
  // value is present.
  std::array<uint8_t, 12> record{};
  TQvlDataValue v;
  // The field starts at offset 2, so the null byte is record[2], the date occupies bytes 3 to 6
  // and the time bytes 7 to 10. Starting away from 0 catches code that ignores the offset.
  t->SetReference(v, record.data() + 2);
  EXPECT_TRUE(TQvlDataType::IsReference(v));
  EXPECT_TRUE(t->IsNull(v));
  // Writing through the reference must set the null byte as well as the two numbers; otherwise the
  // field would still read as NULL.
  t->SetTimeStamp(v, MakeTimeStamp(PackDate(2024, 3, 1), 1000));
  EXPECT_EQ(record[2], 1);
  EXPECT_EQ(TmkMemory::ReadInt32(record.data(), 3), PackDate(2024, 3, 1));
  EXPECT_EQ(TmkMemory::ReadInt32(record.data(), 7), 1000);
  // SetTime on a DateTime writes the time with date 0 through the reference.
  t->SetTime(v, 2 * kTicksPerSecond);
  // Date 0 is what SetTime leaves behind. Converting a Time into a DateTime is different: there
  // the date part becomes 545, as ConversionsOfTheTable shows.
  EXPECT_EQ(TmkMemory::ReadInt32(record.data(), 3), 0);
  // The setter took ticks but the record holds milliseconds: 2 seconds are stored as 2000.
  EXPECT_EQ(TmkMemory::ReadInt32(record.data(), 7), 2000);
  TQvlDataValue copy;
  t->CopyTo(v, copy);
  // Copying a reference into an empty value copies the pointer, not the content, so copy and v
  // share the record and the record has to outlive both.
  EXPECT_TRUE(TQvlDataType::IsReference(copy));
  EXPECT_EQ(copy.DataPtr, record.data() + 2);
}

TEST(TQvlDateTimeType, NullAndLimits) {
  const TQvlDataType* date = DateType();
  TQvlDataValue v;
  date->SetNull(v);
  EXPECT_TRUE(date->IsNull(v));
  date->GetDefault(v);
  // 545 is 1 * 512 + 1 * 32 + 1, and the maximum 5119903 below is 9999 * 512 + 12 * 32 + 31. Both
  // fit year, month and day packed into one integer, which keeps packed dates in calendar order
  // but makes their differences useless as day counts.
  EXPECT_EQ(date->GetDate(v), 545);
  date->GetMaximum(v);
  EXPECT_EQ(date->GetDate(v), 5119903);
  date->GetMinimum(v);  // nullable above level 3: NULL
  EXPECT_TRUE(date->IsNull(v));
  TQvlDataValue m;
  // Not nullable and at level 3, so the minimum is the number 0 and not NULL. That lies below the
  // default 545.
  DateType(false, 3)->GetMinimum(m);
  EXPECT_EQ(DateType(false, 3)->GetDate(m), 0);

  TQvlDataValue t;
  TimeType()->GetMaximum(t);
  // The last millisecond of the day is 86'399'999, and at 10'000 ticks per millisecond this gives
  // the expected number.
  EXPECT_EQ(TimeType()->GetTime(t), 863'999'990'000);  // milliseconds kept
  TQvlDataValue s;
  StampType()->GetMaximum(s);
  EXPECT_EQ(StampType()->GetTimeStamp(s), MakeTimeStamp(5119903, 86'399'999));
  StampType()->SetNull(s);
  EXPECT_TRUE(StampType()->IsNull(s));

  TQvlDataValue n;
  // The message carries the SQL name of the type, which is why the DateTime case below says
  // TimeStamp.
  EXPECT_RAISES(DateType(false)->SetNull(n), "engine", 47,
                "\"Date\" does not accept NULL values");
  EXPECT_RAISES(StampType(false)->SetNull(n), "engine", 47,
                "\"TimeStamp\" does not accept NULL values");
}

TEST(TQvlDateTimeType, SettersByTheValuesKind) {
  TQvlDataValue d = DateValue(DateType(), 2024, 3, 1);
  // A Date refuses a time stamp outright instead of dropping its time part. Losing the time takes
  // a conversion, as in ConversionsOfTheTable.
  EXPECT_RAISES(DateType()->SetTimeStamp(d, MakeTimeStamp(1, 1)), "plain", 0,
                "Cannot assign time stamp.");
  TQvlDataValue s = StampValue(StampType(), 2024, 3, 1, 12, 0);
  // Setting a date replaces the whole stamp: the 12:00 stored before is gone and the time is
  // midnight, not the old time on a new day.
  StampType()->SetDate(s, PackDate(2024, 5, 6));
  EXPECT_EQ(StampType()->GetTimeStamp(s), MakeTimeStamp(PackDate(2024, 5, 6), 0));
  // Reading is as strict as writing where the value has no such part, with one exception:
  // GetTimeStamp on a Date works and adds midnight.
  EXPECT_RAISES(TimeType()->GetDate(TimeValue(TimeType(), 1, 0)), "plain", 0, "Is not a date.");
  EXPECT_RAISES(DateType()->GetTime(d), "plain", 0, "Is not a time.");
  EXPECT_EQ(DateType()->GetTimeStamp(d), MakeTimeStamp(PackDate(2024, 3, 1), 0));
}

// ---------------------------------------------------------------------------
// Comparison

TEST(TQvlDateTimeType, CompareDatesStampsAndTimes) {
  const TQvlDataValue d = DateValue(DateType(), 2024, 3, 1);
  const TQvlDataValue s = StampValue(StampType(), 2024, 3, 1, 12, 0);
  // A Date ignores the stamp's time; a DateTime takes the date as midnight.
  EXPECT_EQ(TQvlDataType::Compare(d, s, DateType(), StampType(), {}), kQvlCompareEqual);
  // The first operand's type sets the rule, so swapping operands can change the answer: Date
  // against stamp was equal, but noon against midnight of the same day is greater.
  EXPECT_EQ(TQvlDataType::Compare(s, d, StampType(), DateType(), {}), kQvlCompareGreater);
  const TQvlDataValue a = TimeValue(TimeType(), 1, 0);
  const TQvlDataValue b = TimeValue(TimeType(true, 2), 0, 59);
  // Times of different precision compare by time of day although one is stored in 4 bytes and the
  // other in 2: 01:00 is greater than 00:59.
  EXPECT_EQ(TQvlDataType::Compare(a, b, TimeType(), TimeType(true, 2), {}), kQvlCompareGreater);
  TQvlDataValue n;
  DateType()->SetNull(n);
  // NULL is neither less nor greater; it has its own result, which callers that sort or filter
  // must handle separately.
  EXPECT_EQ(TQvlDataType::Compare(d, n, DateType(), DateType(), {}), kQvlCompareNull);
  EXPECT_FALSE(TQvlDataType::CanCompare(TimeType(), DateType()));
}

// ---------------------------------------------------------------------------
// Conversions

TEST(TQvlDateTimeType, ConversionsOfTheTable) {
  const TQvlDataType* int16 = TQvlDataType::GetDataType(kQvlTypeInt16, true, 6);
  const TQvlDataType* longInt = TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6);
  const TQvlDataType* boolean = TQvlDataType::GetDataType(kQvlTypeBoolean, true, 6);
  const TQvlDataType* flt = TQvlDataType::GetFloatType(kQvlTypeFloat, true, 4, 6);

  TQvlDataValue t;
  // A number converted into a Time counts minutes, not days: 1.75 minutes are 1 minute and 45
  // seconds. The last argument asks for an explicit conversion, which the matrix below demands for
  // Float to Time.
  TQvlDataType::Convert(DoubleValue(flt, 1.75), t, flt, TimeType(), true);
  EXPECT_EQ(TimeType()->ConvertToString(t), u"00:01:45.000");

  TQvlDataValue minutes;
  TQvlDataType::Convert(TimeValue(TimeType(), 1, 30), minutes, TimeType(), int16, true);
  // The way back counts minutes too: 1:30 gives 90.
  EXPECT_EQ(int16->GetInteger(minutes), 90);

  const TQvlDataValue d = DateValue(DateType(), 2024, 2, 28);
  TQvlDataValue days;
  TQvlDataType::Convert(d, days, DateType(), longInt, true);
  // The number is a running day count and not the packed integer, so the expected value goes
  // through PackedDateToDays.
  EXPECT_EQ(longInt->GetInteger(days), PackedDateToDays(PackDate(2024, 2, 28)));
  TQvlDataValue back;
  TQvlDataType::Convert(days, back, longInt, DateType(), true);
  EXPECT_EQ(DateType()->GetDate(back), PackDate(2024, 2, 28));

  // The Boolean targets are reached through the date type's own ConvertTo
  // (the generic Convert asks the source's CanConvertFrom, which a date does
  // not answer for Boolean).
  TQvlDataValue yes;
  DateType()->ConvertTo(d, yes, boolean);
  EXPECT_EQ(boolean->GetInteger(yes), 1);
  TQvlDataValue no;
  TimeType()->ConvertTo(TimeValue(TimeType(), 0, 0, 30), no, boolean);
  // 00:00:30 is not midnight, yet it gives false: measured in whole minutes, the unit Time uses
  // towards integers, it is 0.
  EXPECT_EQ(boolean->GetInteger(no), 0);

  // Date and Time into DateTime implicitly; DateTime into Float.
  TQvlDataValue s1;
  TQvlDataType::Convert(d, s1, DateType(), StampType(), false);
  EXPECT_EQ(StampType()->GetTimeStamp(s1), MakeTimeStamp(PackDate(2024, 2, 28), 0));
  TQvlDataValue s2;
  TQvlDataType::Convert(TimeValue(TimeType(), 6, 0), s2, TimeType(), StampType(), false);
  // A Time has no date, so the conversion fills in 545, the default date, and keeps six hours as
  // milliseconds.
  EXPECT_EQ(StampType()->GetTimeStamp(s2), MakeTimeStamp(545, 6 * 3'600'000));
  TQvlDataValue f;
  TQvlDataType::Convert(StampValue(StampType(), 2024, 3, 1, 12, 0), f, StampType(), flt, false);
  // The whole part is the day number and the fraction the share of the day, so 12:00 adds 0.5.
  EXPECT_DOUBLE_EQ(flt->GetDouble(f),
                   PackedDateToDays(PackDate(2024, 3, 1)) + 0.5);
  TQvlDataValue s3;
  TQvlDataType::Convert(f, s3, flt, StampType(), false);
  // The fraction comes back as milliseconds: 0.5 * 86'400'000 is 43'200'000.
  EXPECT_EQ(StampType()->GetTimeStamp(s3), MakeTimeStamp(PackDate(2024, 3, 1), 43'200'000));

  // DateTime into Date and Time.
  const TQvlDataValue s = StampValue(StampType(), 2024, 3, 1, 12, 30);
  TQvlDataValue dd;
  // Splitting a stamp loses one half each way, and still both conversions are allowed implicitly.
  TQvlDataType::Convert(s, dd, StampType(), DateType(), false);
  EXPECT_EQ(DateType()->GetDate(dd), PackDate(2024, 3, 1));
  TQvlDataValue tt;
  TQvlDataType::Convert(s, tt, StampType(), TimeType(), false);
  EXPECT_EQ(TimeType()->GetTime(tt), 12 * kTicksPerHour + 30 * kTicksPerMinute);

  // NULL into a non-nullable date gives its default.
  TQvlDataValue n;
  DateType()->SetNull(n);
  TQvlDataValue def;
  TQvlDataType::Convert(n, def, DateType(), DateType(false), false);
  EXPECT_EQ(DateType(false)->GetDate(def), 545);
}

TEST(TQvlDateTimeType, TextForms) {
  // Output puts the day first, and a stamp joins date and time with an underscore so that the text
  // contains no blank.
  EXPECT_EQ(DateType()->ConvertToString(DateValue(DateType(), 2024, 3, 1)), u"01.03.2024");
  EXPECT_EQ(StampType()->ConvertToString(StampValue(StampType(), 2024, 3, 1, 12, 0)),
            u"01.03.2024_12:00:00.000");
  TQvlDataValue n;
  DateType()->SetNull(n);
  EXPECT_EQ(DateType()->ConvertToString(n), u"");

  TQvlDataValue v;
  // Input also accepts the year-first form, although ConvertToString writes the day first.
  DateType()->ConvertFromString(v, u"2024-02-29");
  EXPECT_EQ(DateType()->GetDate(v), PackDate(2024, 2, 29));
  // Empty text means NULL for a nullable type, the counterpart of NULL being printed as empty text
  // above.
  DateType()->ConvertFromString(v, u"");
  EXPECT_TRUE(DateType()->IsNull(v));
  // Text that cannot be parsed raises a conversion error that quotes the input and names the kind
  // expected. The same applies to well-formed text with impossible numbers, such as 25:99.
  EXPECT_RAISES(DateType()->ConvertFromString(v, u"nonsense"), "convert", 0,
                "\"nonsense\" is not a valid date");
  EXPECT_RAISES(TimeType()->ConvertFromString(v, u"25:99"), "convert", 0,
                "\"25:99\" is not a valid time");
  EXPECT_RAISES(StampType()->ConvertFromString(v, u"x"), "convert", 0,
                "\"x\" is not a valid time stamp");

  // Through a string type (explicitly).
  const TQvlDataType* str = TQvlStringType::Obtain(kQvlTypeString, true, 30, u"", 6);
  TQvlDataValue text;
  TQvlDataType::Convert(DateValue(DateType(), 1999, 12, 31), text, DateType(), str, true);
  EXPECT_EQ(str->GetWideString(text), u"31.12.1999");
  // Dates become text only on request; an implicit conversion is refused, as the E cells in the
  // Date row of the matrix say.
  EXPECT_FALSE(TQvlDataType::CanConvert(DateType(), str, false));
}

TEST(TQvlDateTimeType, SuperTypes) {
  // Within one kind the super type takes the higher precision and becomes nullable if either side
  // is, so neither operand loses a value.
  EXPECT_EQ(TQvlDataType::GetSuperType(TimeType(true, 2), TimeType(true, 3)), TimeType(true, 3));
  EXPECT_EQ(TQvlDataType::GetSuperType(DateType(), DateType(false)), DateType());
  // Date and Time have no common form but DateTime. The inputs are chosen so that the result
  // differs from both: level 6 from two level 5 types, precision 4 from a Time of precision 2, and
  // nullable because the Time is.
  const TQvlDataType* mixed = TQvlDataType::GetSuperType(DateType(false, 5), TimeType(true, 2, 5));
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(mixed->ColumnType(), kQvlTypeDateTime);
  EXPECT_EQ(mixed->Level(), 6);
  EXPECT_TRUE(mixed->Nullable());
  EXPECT_EQ(static_cast<const TQvlDateTimeType*>(mixed)->Precision(), 4);
  EXPECT_EQ(TQvlDataType::GetSuperType(DateType(), TQvlGuidType::Obtain(true, 6)), nullptr);
}

// ---------------------------------------------------------------------------
// Date arithmetic

TEST(TQvlDateTimeType, DifferencesOfDatesAndStamps) {
  const Calculated days = Calc(dboMinus, DateValue(DateType(), 2024, 3, 1),
                               DateValue(DateType(), 2024, 2, 28), DateType(), DateType());
  ASSERT_NE(days.Type, nullptr);
  EXPECT_EQ(days.Type->ColumnType(), kQvlTypeLongInt);
  // 2024 is a leap year, so 29 February lies between the two dates and the difference is 2.
  EXPECT_EQ(days.Type->GetInteger(days.Value), 2);

  const Calculated mixed = Calc(dboMinus, StampValue(StampType(), 2024, 3, 1, 12, 0),
                                DateValue(DateType(), 2024, 2, 28), StampType(), DateType());
  ASSERT_NE(mixed.Type, nullptr);
  EXPECT_EQ(mixed.Type->ColumnType(), kQvlTypeFloat);
  // With a stamp involved the result is a Float in days. The Date counts as midnight, so two days
  // and twelve hours are 2.5.
  EXPECT_DOUBLE_EQ(mixed.Type->GetDouble(mixed.Value), 2.5);

  const Calculated minutes = Calc(dboMinus, TimeValue(TimeType(), 1, 30),
                                  TimeValue(TimeType(), 0, 45), TimeType(), TimeType());
  ASSERT_NE(minutes.Type, nullptr);
  // The difference of two Times is in minutes, not days: 90 - 45 = 45.
  EXPECT_DOUBLE_EQ(minutes.Type->GetDouble(minutes.Value), 45.0);

  // Only minus; only with this kind first.
  EXPECT_EQ(TQvlDataType::GetResultDataType(dboPlus, DateType(), DateType()), nullptr);
  EXPECT_EQ(TQvlDataType::GetResultDataType(dboMinus, TimeType(), DateType()), nullptr);
}

TEST(TQvlDateTimeType, AddingNumbers) {
  const TQvlDataType* longInt = TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6);
  const TQvlDataType* flt = TQvlDataType::GetFloatType(kQvlTypeFloat, false, 2, 6);

  const Calculated next = Calc(dboPlus, DateValue(DateType(), 2024, 2, 28),
                               IntValue(longInt, 2), DateType(), longInt);
  // A whole number leaves the result a Date. Since the Date operand is nullable, the result is the
  // very instance DateType() returns.
  ASSERT_EQ(next.Type, DateType());
  EXPECT_EQ(DateType()->GetDate(next.Value), PackDate(2024, 3, 1));

  const Calculated noon = Calc(dboPlus, DateValue(DateType(), 2024, 2, 28),
                               DoubleValue(flt, 1.5), DateType(), flt);
  ASSERT_NE(noon.Type, nullptr);
  // A Float may carry a part of a day, which a Date cannot hold, so the result type becomes
  // DateTime: 28 February plus 1.5 days is noon on the 29th.
  EXPECT_EQ(noon.Type->ColumnType(), kQvlTypeDateTime);
  EXPECT_EQ(noon.Type->GetTimeStamp(noon.Value),
            MakeTimeStamp(PackDate(2024, 2, 29), 12 * 3'600'000));

  const Calculated back = Calc(dboMinus, StampValue(StampType(), 2024, 3, 1, 6, 0),
                               IntValue(longInt, 1), StampType(), longInt);
  // Whole days leave the time of day alone; 06:00 on 1 March becomes 06:00 on 29 February.
  EXPECT_EQ(back.Type->GetTimeStamp(back.Value),
            MakeTimeStamp(PackDate(2024, 2, 29), 6 * 3'600'000));
}

TEST(TQvlDateTimeType, TimesWrapWithinTheDay) {
  const TQvlDataType* longInt = TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6);
  const Calculated late = Calc(dboPlus, TimeValue(TimeType(), 23, 30), IntValue(longInt, 45),
                               TimeType(), longInt);
  ASSERT_NE(late.Type, nullptr);
  // In minutes of the day: 1410 + 45 = 1455, and less 1440 this leaves 15.
  EXPECT_EQ(late.Type->ConvertToString(late.Value), u"00:15:00.000");
  const Calculated early = Calc(dboMinus, TimeValue(TimeType(), 0, 10), IntValue(longInt, 20),
                                TimeType(), longInt);
  // 10 - 20 is -10. A plain remainder would stay negative, so a day has to be added: 1430 minutes
  // are 23:50.
  EXPECT_EQ(early.Type->ConvertToString(early.Value), u"23:50:00.000");
}

// A date or time stamp plus or minus a number of days whose result lies
// outside 0001-01-01 .. 9999-12-31 is the range error, however large the
// number (no sum or product may overflow on the way); results at the very
// limits stay.
TEST(TQvlDateTimeType, ArithmeticOutsideTheCalendarIsTheRangeError) {
  const TQvlDataType* bigInt = TQvlDataType::GetDataType(kQvlTypeInt64, false, 6);
  const TQvlDataType* flt = TQvlDataType::GetFloatType(kQvlTypeFloat, false, 2, 6);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    TQvlDataBinaryOperator Op;
    // Chooses the left operand: the stamp 2020-01-01 10:00 when true, the plain Date 2020-01-01
    // otherwise.
    bool Stamp;
    TQvlDataValue Number;
    const TQvlDataType* NumberType;
    const char* Value;  // the value the message names
  };
  // Extremes and near misses. Subtracting kMin cannot be done by adding its negation, which does
  // not fit into 64 bits. 737'425 and 2'914'635 days are one more than the calendar allows from
  // 2020-01-01. 200'000'000'000'000 fits as a day count but overflows 64 bits once multiplied by
  // 86'400'000 milliseconds.
  const Case outside[] = {
      {dboPlus, false, IntValue(bigInt, kMax), bigInt, "01.01.2020 + 9223372036854775807"},
      {dboMinus, false, IntValue(bigInt, kMin), bigInt, "01.01.2020 - -9223372036854775808"},
      {dboPlus, false, IntValue(bigInt, kMin), bigInt, "01.01.2020 + -9223372036854775808"},
      {dboMinus, false, IntValue(bigInt, 737'425), bigInt, "01.01.2020 - 737425"},
      {dboPlus, false, IntValue(bigInt, 2'914'635), bigInt, "01.01.2020 + 2914635"},
      {dboPlus, true, IntValue(bigInt, 200'000'000'000'000), bigInt,
       "01.01.2020_10:00:00.000 + 200000000000000"},
      {dboMinus, true, IntValue(bigInt, kMin), bigInt, "01.01.2020_10:00:00.000 - -9223372036854775808"},
      {dboPlus, true, DoubleValue(flt, 1e300), flt, "01.01.2020_10:00:00.000 + 1E300"},
      {dboMinus, false, DoubleValue(flt, 737'425.5), flt, "01.01.2020 - 737425.5"},
  };
  for (const Case& c : outside) {
    SCOPED_TRACE(c.Value);
    const TQvlDataType* type = c.Stamp ? StampType() : DateType();
    const TQvlDataValue base = c.Stamp ? StampValue(type, 2020, 1, 1, 10, 0) : DateValue(type, 2020, 1, 1);
    const test::Raised raised = test::RaisedBy([&] { Calc(c.Op, base, c.Number, type, c.NumberType); });
    // The message names the result type, not the left operand's: Date minus a Float would be a
    // time stamp, so the last case reports TimeStamp and its range.
    const bool stampResult = c.Stamp || c.NumberType == flt;
    EXPECT_EQ(raised.Code, kMsgValueOutOfTypeRange);
    EXPECT_EQ(raised.Text, std::string("Value ") + c.Value + " of type " + (stampResult ? "TimeStamp" : "Date") +
                               (stampResult ? " exceeds the allowed range from 01.01.0001_00:00:00.000 to "
                                              "31.12.9999_23:59:59.999"
                                            : " exceeds the allowed range from 01.01.0001 to 31.12.9999"));
  }
  // The first and the last day of the calendar are reached.
  const int64_t toFirst = -(PackedDateToDays(PackDate(2020, 1, 1)) - PackedDateToDays(PackDate(1, 1, 1)));
  // The distances are 737'424 days back and 2'914'634 forward, one less than the failing cases
  // above, so both sides of each limit are covered.
  const int64_t toLast = PackedDateToDays(PackDate(9999, 12, 31)) - PackedDateToDays(PackDate(2020, 1, 1));
  const TQvlDataValue base = DateValue(DateType(), 2020, 1, 1);
  // The limits are reached with reversed signs, adding a negative number and subtracting one, so
  // the sign handling is tested along with the range.
  const Calculated first = Calc(dboPlus, base, IntValue(bigInt, toFirst), DateType(), bigInt);
  EXPECT_EQ(DateType()->GetDate(first.Value), PackDate(1, 1, 1));
  const Calculated last = Calc(dboMinus, base, IntValue(bigInt, -toLast), DateType(), bigInt);
  EXPECT_EQ(DateType()->GetDate(last.Value), PackDate(9999, 12, 31));
  // A time of day wraps around whatever the number of minutes.
  const Calculated time = Calc(dboPlus, TimeValue(TimeType(), 23, 30), IntValue(bigInt, kMax), TimeType(), bigInt);
  // kMax leaves 1087 when divided by 1440, and 1410 + 1087 - 1440 = 1057 minutes, or 17:37. Adding
  // before reducing to one day would risk overflow.
  EXPECT_EQ(time.Type->ConvertToString(time.Value), u"17:37:00.000");
  const Calculated back = Calc(dboMinus, TimeValue(TimeType(), 23, 30), IntValue(bigInt, kMin), TimeType(), bigInt);
  // Subtracting kMin adds one minute more than kMax did, hence 17:38. The number must be reduced
  // before its sign is changed.
  EXPECT_EQ(back.Type->ConvertToString(back.Value), u"17:38:00.000");
}

// A number converted into a date or time stamp is a day number: one beyond
// the calendar or below 0 is the range error.
TEST(TQvlDateTimeType, NumbersBeyondTheCalendarDoNotConvert) {
  const TQvlDataType* bigInt = TQvlDataType::GetDataType(kQvlTypeInt64, false, 6);
  const TQvlDataType* flt = TQvlDataType::GetFloatType(kQvlTypeFloat, false, 2, 6);
  // Calls ConvertFrom on the target directly: the matrix has no cell for Int64 to DateTime, yet
  // the range check has to hold there too.
  for (const TQvlDataType* target : {DateType(), StampType()}) {
    const std::pair<TQvlDataValue, const TQvlDataType*> numbers[] = {
        {IntValue(bigInt, -5), bigInt},
        {IntValue(bigInt, std::numeric_limits<int64_t>::max()), bigInt},
        {DoubleValue(flt, 1e12), flt},
        {DoubleValue(flt, -3.5), flt}};
    for (const auto& [number, type] : numbers) {
      TQvlDataValue converted;
      EXPECT_EQ(test::RaisedBy([&] { target->ConvertFrom(converted, number, type); }).Code, kMsgValueOutOfTypeRange);
    }
  }
  TQvlDataValue date;
  // The counterpart to the failures: a day number inside the calendar still converts, and a leap
  // day survives the round trip.
  DateType()->ConvertFrom(date, IntValue(bigInt, PackedDateToDays(PackDate(2024, 2, 29))), bigInt);
  EXPECT_EQ(DateType()->GetDate(date), PackDate(2024, 2, 29));
}

TEST(TQvlDateTimeType, NullOperandGivesNullAndANullableResult) {
  const TQvlDataType* longInt = TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6);
  TQvlDataValue n;
  longInt->SetNull(n);
  // A non-nullable Date plus a nullable number: the result type accepts NULL.
  const Calculated r = Calc(dboPlus, DateValue(DateType(false), 2024, 1, 1), n,
                            DateType(false), longInt);
  ASSERT_NE(r.Type, nullptr);
  // Nullability comes from either operand. If the result took it from the Date alone, there would
  // be no way to store the NULL.
  EXPECT_TRUE(r.Type->Nullable());
  EXPECT_TRUE(r.Type->IsNull(r.Value));
  TQvlDataValue dn;
  DateType()->SetNull(dn);
  const Calculated d = Calc(dboMinus, DateValue(DateType(), 2024, 1, 1), dn, DateType(),
                            DateType());
  EXPECT_TRUE(d.Type->IsNull(d.Value));
}

// ---------------------------------------------------------------------------
// Matrix rows and columns of the date/time, GUID, text and binary families
// (the number families' own cells are tested with them).

enum Kind {
  // The order carries meaning: the values index kKindNames and both directions of kMatrix, and
  // IsNumber relies on the number kinds standing first, up to kFloat. A new kind needs a name, a
  // row and a letter in each row at the same place.
  kBoolean, kByte, kInt16, kLongInt, kRecordId, kLink, kInt64, kFloat, kGuid, kDate,
  kTime, kDateTime, kChar, kString, kMemo, kWideString, kWideMemo, kBlob, kKindCount
};

const char* const kKindNames[kKindCount] = {
    "Boolean", "Byte", "Int16", "LongInt", "RecordId", "Link", "Int64", "Float", "Guid",
    "Date", "Time", "DateTime", "Char", "String", "Memo", "WideString", "WideMemo", "Blob"};

// Rows and columns in Kind order (Enum left out: it needs items).
const char* const kMatrix[kKindCount] = {
    /* Boolean    */ "IIIIIIII-----EEEE-",
    /* Byte       */ "EIIIIIII-----EEEE-",
    /* Int16      */ "EEIIIIII--E--EEEE-",
    /* LongInt    */ "EEEIIIII-EE--EEEE-",
    /* RecordId   */ "EEEIIIII-----EEEE-",
    /* Link       */ "EEEIIIII-----EEEE-",
    /* Int64      */ "EEEEEEII-E---EEEE-",
    /* Float      */ "EEEEEEEI-EEI-EEEE-",
    /* Guid       */ "--------I----EEEE-",
    /* Date       */ "E--E--EE-I-I-EEEE-",
    /* Time       */ "E-EE--EE--II-EEEE-",
    /* DateTime   */ "E--E--EE-III-EEEE-",
    /* Char       */ "------------IEEEE-",
    /* String     */ "EEEEEEEEEEEEIIIIIE",
    /* Memo       */ "EEEEEEEEEEEEIIIIIE",
    /* WideString */ "EEEEEEEEEEEEEEEIIE",
    /* WideMemo   */ "EEEEEEEEEEEEEEEIIE",
    /* Blob       */ "-------------EEEEI",
};

// Side 0 builds the source type, nullable at level 5, and side 1 the target, not nullable at level
// 6. The two therefore differ even on the diagonal, and the table has to hold regardless of
// nullability and level.
const TQvlDataType* MakeKind(Kind k, int Side) {
  const bool nullable = Side == 0;
  const int16_t level = Side == 0 ? 5 : 6;
  switch (k) {
    case kBoolean: return TQvlDataType::GetDataType(kQvlTypeBoolean, nullable, level);
    case kByte: return TQvlDataType::GetDataType(kQvlTypeByte, nullable, level);
    case kInt16: return TQvlDataType::GetDataType(kQvlTypeInt16, nullable, level);
    case kLongInt: return TQvlDataType::GetDataType(kQvlTypeLongInt, nullable, level);
    case kRecordId: return TQvlDataType::GetDataType(kQvlTypeRecordId, nullable, level);
    case kLink: return TQvlDataType::GetDataType(kQvlTypeLink, nullable, level);
    case kInt64: return TQvlDataType::GetDataType(kQvlTypeInt64, nullable, level);
    case kFloat: return TQvlDataType::GetFloatType(kQvlTypeFloat, nullable, Side == 0 ? 2 : 4, level);
    case kGuid: return TQvlGuidType::Obtain(nullable, level);
    case kDate: return TQvlDateTimeType::Obtain(kQvlTypeDate, nullable, 4, level);
    case kTime: return TQvlDateTimeType::Obtain(kQvlTypeTime, nullable, 4, level);
    case kDateTime: return TQvlDateTimeType::Obtain(kQvlTypeDateTime, nullable, 4, level);
    case kChar: return TQvlCharType::Obtain(nullable, level);
    case kString: return TQvlStringType::Obtain(kQvlTypeString, nullable, 20, u"", level);
    case kMemo: return TQvlStringType::Obtain(kQvlTypeMemo, nullable, 0, u"", level);
    case kWideString: return TQvlStringType::Obtain(kQvlTypeWideString, nullable, 20, u"", level);
    case kWideMemo: return TQvlStringType::Obtain(kQvlTypeWideMemo, nullable, 0, u"", level);
    case kBlob: return TQvlBinaryType::Obtain(kQvlTypeBlob, nullable, 0, level);
    default: return nullptr;
  }
}

bool IsNumber(Kind k) { return k <= kFloat; }

TEST(TQvlDateTimeTypeMatrix, RowsAndColumnsOfTheFamiliesBesideTheNumbers) {
  int checked = 0;
  for (int f = 0; f < kKindCount; ++f) {
    for (int t = 0; t < kKindCount; ++t) {
      const Kind from = static_cast<Kind>(f);
      const Kind to = static_cast<Kind>(t);
      // Leaves out the 8 * 8 cells between number kinds.
      if (IsNumber(from) && IsNumber(to)) continue;
      const TQvlDataType* fromType = MakeKind(from, 0);
      const TQvlDataType* toType = MakeKind(to, 1);
      ASSERT_NE(fromType, nullptr);
      ASSERT_NE(toType, nullptr);
      const std::string row = kMatrix[f];
      // Checked before the row is indexed, since a row that is too short would be read past its
      // end.
      ASSERT_EQ(row.size(), size_t{kKindCount}) << kKindNames[f];
      const char cell = row[static_cast<size_t>(t)];
      SCOPED_TRACE(std::string(kKindNames[f]) + " -> " + kKindNames[t] + " tabled " + cell);
      EXPECT_EQ(TQvlDataType::CanConvert(fromType, toType, false), cell == 'I');
      // An explicit request also covers the implicit cells, so anything but a dash must pass.
      EXPECT_EQ(TQvlDataType::CanConvert(fromType, toType, true), cell != '-');
      ++checked;
    }
  }
  // 18 * 18 - 64 = 260 cells are expected; the bound guards against a skip condition that silently
  // drops most of the table.
  EXPECT_GT(checked, 200);
}

}  // namespace date_time
}  // namespace
}  // namespace engine
