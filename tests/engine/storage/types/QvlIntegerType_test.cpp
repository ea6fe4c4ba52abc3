// The integer kinds: limits and the range error's text, narrowing
// conversions, div/mod rules, zero divisors and the one overflowing
// quotient, wrapping 64-bit arithmetic, null bytes, texts and references.
#include "engine/storage/types/QvlIntegerType.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "engine/storage/types/QvlFloatType.h"
#include "tests/engine/storage/types/TypesTestUtil.h"

namespace engine {
namespace {

using test::DoubleValue;
using test::IntValue;
using test::NullValue;

// Covers the integer column kinds, from the one-byte Boolean to the 64-bit kind, with the emphasis
// on what happens at the edge of a range. Storing checks the target's range and raises error 81,
// converting from a wider integer cuts bits, and 64-bit arithmetic wraps. Binary operations go
// through a lookup of the result type, then the calculation, then a read by that result type,
// because the result may be wider than its operands. The last tests work on references, which read
// and write bytes in a caller's record.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// Shorthand for the shared type object of a kind, by default not nullable and at level 6. Equal
// arguments give the same pointer, so results can be compared with it directly.
const TQvlDataType* Int(int16_t Code, bool Nullable = false, int16_t Level = 6) {
  return TQvlDataType::GetDataType(Code, Nullable, Level);
}

TEST(TQvlIntegerType, SetIntegerOutOfRangeRaises81AndKeepsTheValue) {
  const TQvlDataType* int16 = Int(kQvlTypeInt16);
  // The 7 serves as a witness: the refused store must leave it in place, so the range check has to
  // come before any byte is written.
  TQvlDataValue v = IntValue(int16, 7);
  EXPECT_RAISES(int16->SetInteger(v, 32768), "engine", 81,
                "Value 32768 of type SmallInt exceeds the allowed range from -32768 to 32767");
  EXPECT_EQ(int16->GetInteger(v), 7);
}

// One row of the limits table. Bytes counts the value alone, without a null byte, since the test
// adds that itself where the kind has one.
struct LimitCase {
  int16_t Code;
  const char* SqlName;
  int64_t Minimum;
  int64_t Maximum;
  int16_t Bytes;
};

TEST(TQvlIntegerType, LimitsNamesAndSizesOfTheSevenKinds) {
  // The two record id kinds take four bytes like the Integer but start at 0, so negative numbers
  // are outside their range.
  const LimitCase cases[] = {
      {kQvlTypeBoolean, "Boolean", 0, 1, 1},
      {kQvlTypeByte, "Byte", 0, 255, 1},
      {kQvlTypeInt16, "SmallInt", -32768, 32767, 2},
      {kQvlTypeLongInt, "Integer", -2147483648LL, 2147483647LL, 4},
      {kQvlTypeRecordId, "RecordId", 0, 2147483647LL, 4},
      {kQvlTypeLink, "Link", 0, 2147483647LL, 4},
      {kQvlTypeInt64, "BigInt", kMin64, kMax64, 8},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.SqlName);
    const TQvlDataType* type = Int(c.Code);
    EXPECT_EQ(platform::rtl::StringToUtf8(type->SqlName()), c.SqlName);
    EXPECT_EQ(type->QplName(), u"Integer");
    EXPECT_EQ(type->DataSize(), c.Bytes);
    // Nullable kinds carry a null byte, except the record ids.
    const bool idKind = c.Code == kQvlTypeRecordId || c.Code == kQvlTypeLink;
    // Nullable record ids express NULL by the value 0 and therefore stay at four bytes, while a
    // nullable SmallInt grows from 2 to 3.
    EXPECT_EQ(Int(c.Code, true)->DataSize(), c.Bytes + (idKind ? 0 : 1));

    TQvlDataValue v;
    type->GetMinimum(v);
    EXPECT_EQ(type->GetInteger(v), c.Minimum);
    type->GetMaximum(v);
    EXPECT_EQ(type->GetInteger(v), c.Maximum);
    type->GetDefault(v);
    EXPECT_EQ(type->GetInteger(v), 0);
    // The 64-bit kind is left out because no int64_t lies outside its range, and computing maximum
    // + 1 would itself overflow, which is undefined in C++.
    if (c.Code != kQvlTypeInt64) {
      EXPECT_EQ(test::RaisedBy([&] { type->SetInteger(v, c.Maximum + 1); }).Code, 81);
      EXPECT_EQ(test::RaisedBy([&] { type->SetInteger(v, c.Minimum - 1); }).Code, 81);
    }
  }
}

TEST(TQvlIntegerType, MinimumOfANullableTypeAboveLevel3IsNull) {
  TQvlDataValue v;
  // Levels 4 and 3 sit on either side of the boundary: the same nullable kind answers NULL at one
  // and -32768 at the other.
  Int(kQvlTypeInt16, true, 4)->GetMinimum(v);
  EXPECT_TRUE(Int(kQvlTypeInt16, true, 4)->IsNull(v));
  TQvlDataValue w;
  Int(kQvlTypeInt16, true, 3)->GetMinimum(w);
  EXPECT_EQ(Int(kQvlTypeInt16, true, 3)->GetInteger(w), -32768);
}

TEST(TQvlIntegerType, NarrowingConversionsKeepTheLowBits) {
  const TQvlDataType* longInt = Int(kQvlTypeLongInt);
  // 70000 is 0x11170. Its low 16 bits are 0x1170, or 4464, and its low byte is 0x70, or 112. The
  // Boolean tests for non-zero and does not keep a bit, since the lowest bit here is 0 and the
  // result is still 1.
  const struct {
    int16_t To;
    int64_t Expected;
  } cases[] = {{kQvlTypeInt16, 4464}, {kQvlTypeByte, 112}, {kQvlTypeBoolean, 1},
               {kQvlTypeInt64, 70000}};
  for (const auto& c : cases) {
    TQvlDataValue to;
    TQvlDataType::Convert(IntValue(longInt, 70000), to, longInt, Int(c.To), true);
    EXPECT_EQ(Int(c.To)->GetInteger(to), c.Expected) << c.To;
  }
  // Sign-extended from the kept bits; a negative record id still raises 81.
  TQvlDataValue to;
  // Dropping bit 16 of 0x18000 leaves 0x8000, which reads as -32768 in a signed 16-bit field.
  TQvlDataType::Convert(IntValue(longInt, 0x18000), to, longInt, Int(kQvlTypeInt16), true);
  EXPECT_EQ(Int(kQvlTypeInt16)->GetInteger(to), -32768);
  TQvlDataValue id;
  // Both kinds are four bytes wide, so no bits are cut and -1 reaches the range check unchanged.
  EXPECT_RAISES(TQvlDataType::Convert(IntValue(longInt, -1), id, longInt, Int(kQvlTypeRecordId),
                                      true),
                "engine", 81,
                "Value -1 of type RecordId exceeds the allowed range from 0 to 2147483647");
}

TEST(TQvlIntegerType, FloatsRoundHalfToEvenWhenConverted) {
  const TQvlDataType* real = TQvlDataType::GetFloatType(kQvlTypeFloat, false, 2, 6);
  const TQvlDataType* int16 = Int(kQvlTypeInt16);
  // The exact halves go to the even neighbour, 2.5 down to 2 and 3.5 up to 4, so rounding halves
  // away from zero would fail on the first pair.
  const std::pair<double, int64_t> cases[] = {{2.5, 2}, {3.5, 4}, {-0.5, 0}, {1.4999, 1}};
  for (const auto& [from, expected] : cases) {
    TQvlDataValue to;
    TQvlDataType::Convert(DoubleValue(real, from), to, real, int16, true);
    EXPECT_EQ(int16->GetInteger(to), expected) << from;
    TQvlDataValue direct;
    // The target type can also be asked directly. Both routes must round alike.
    int16->ConvertFrom(direct, DoubleValue(real, from), real);
    EXPECT_EQ(int16->GetInteger(direct), expected) << from;
  }
}

// Calculates Left Op Right with two operand types and their result type.
int64_t Calc(TQvlDataBinaryOperator Op, int16_t Code, int64_t Left, int64_t Right) {
  const TQvlDataType* type = Int(Code);
  // The result type can be wider than the operands, as with two Bytes whose sum is an Int16, so it
  // is looked up first and also reads the result.
  const TQvlDataType* result = TQvlDataType::GetResultDataType(Op, type, type);
  TQvlDataValue r;
  TQvlDataType::Calculate(Op, IntValue(type, Left), IntValue(type, Right), r, type, type, result);
  return result->GetInteger(r);
}

TEST(TQvlIntegerType, DivTruncatesTowardZeroAndModFollowsTheDividend) {
  // 7 / -2 is -3.5 and is cut to -3. The remainder is then 7 - (-3 * -2) = 1, with the sign of the
  // dividend.
  EXPECT_EQ(Calc(dboDiv, kQvlTypeLongInt, 7, -2), -3);
  EXPECT_EQ(Calc(dboMod, kQvlTypeLongInt, 7, -2), 1);
  // Rounding down would give -4 with remainder 1; cutting toward zero gives -3 with remainder -1.
  EXPECT_EQ(Calc(dboDiv, kQvlTypeLongInt, -7, 2), -3);
  EXPECT_EQ(Calc(dboMod, kQvlTypeLongInt, -7, 2), -1);
  // In binary 12 is 1100 and 10 is 1010: the common bits are 1000, or 8, and the combined bits
  // 1110, or 14.
  EXPECT_EQ(Calc(dboAnd, kQvlTypeInt16, 12, 10), 8);
  EXPECT_EQ(Calc(dboOr, kQvlTypeInt16, 12, 10), 14);
  EXPECT_EQ(Calc(dboAnd, kQvlTypeBoolean, 1, 1), 1);
  // The remainder is 0 mathematically, but C++ leaves this % undefined because the matching
  // quotient overflows, so the case needs handling of its own.
  EXPECT_EQ(Calc(dboMod, kQvlTypeInt64, kMin64, -1), 0);
}

TEST(TQvlIntegerType, ZeroDivisorsAndTheOverflowingQuotientRaise178) {
  // The ordinary division operator is included: with integer operands it raises the same error as
  // div and mod.
  for (const TQvlDataBinaryOperator op : {dboDiv, dboMod, dboDivide}) {
    for (const int16_t code : {kQvlTypeByte, kQvlTypeLongInt, kQvlTypeInt64}) {
      SCOPED_TRACE(testing::Message() << int{op} << " " << code);
      EXPECT_RAISES(Calc(op, code, 7, 0), "engine", 178, "Division by zero");
    }
  }
  // The true quotient is 2^63, one more than the largest int64_t. It is reported with the same
  // error as a zero divisor.
  EXPECT_RAISES(Calc(dboDiv, kQvlTypeInt64, kMin64, -1), "engine", 178, "Division by zero");
}

TEST(TQvlIntegerType, Int64ArithmeticWraps) {
  // Signed overflow is undefined in C++, so these sums cannot be left to plain int64_t arithmetic;
  // they must wrap modulo 2^64.
  EXPECT_EQ(Calc(dboPlus, kQvlTypeInt64, kMax64, 1), kMin64);
  EXPECT_EQ(Calc(dboMinus, kQvlTypeInt64, kMin64, 1), kMax64);
  // Twice the maximum is 2^64 - 2, which wraps to -2.
  EXPECT_EQ(Calc(dboMultiply, kQvlTypeInt64, kMax64, 2), -2);
  EXPECT_EQ(Calc(dboMultiply, kQvlTypeInt64, kMin64, -1), kMin64);

  const TQvlDataType* int64 = Int(kQvlTypeInt64);
  TQvlDataValue r;
  // The minimum has no positive counterpart in 64 bits, so negating it gives the minimum again.
  int64->CalculateWith(duoMinus, r, IntValue(int64, kMin64), int64);
  EXPECT_EQ(int64->GetInteger(r), kMin64);
  int64->CalculateWith(duoInc, r, IntValue(int64, kMax64), int64);
  EXPECT_EQ(int64->GetInteger(r), kMin64);
  // NOT works bit by bit here: inverting 5 gives -6.
  int64->CalculateWith(duoNot, r, IntValue(int64, 5), int64);
  EXPECT_EQ(int64->GetInteger(r), -6);
}

TEST(TQvlIntegerType, ResultsPassTheResultTypesRangeCheck) {
  EXPECT_EQ(Calc(dboPlus, kQvlTypeByte, 255, 255), 510);  // into Int16
  EXPECT_EQ(Calc(dboPlus, kQvlTypeLongInt, 2147483647LL, 1), 2147483648LL);  // into Int64
  // Two unsigned Bytes can have a negative difference, so the result type must be signed.
  EXPECT_EQ(Calc(dboMinus, kQvlTypeByte, 0, 1), -1);
  // div of two Bytes is a Byte; and of two Int16 an Int16.
  EXPECT_EQ(Calc(dboDiv, kQvlTypeByte, 200, 3), 66);

  // Unary minus of a Byte gives an Int16; NOT of a Boolean leaves its range.
  const TQvlDataType* byte = Int(kQvlTypeByte);
  const TQvlDataType* minusType = byte->GetResultDataType(duoMinus);
  EXPECT_EQ(minusType, Int(kQvlTypeInt16));
  TQvlDataValue r;
  // The calculation is called on the result type, while the last argument is the operand's type.
  // Calling it on the Byte type instead would put -200 outside the range.
  minusType->CalculateWith(duoMinus, r, IntValue(byte, 200), byte);
  EXPECT_EQ(minusType->GetInteger(r), -200);
  EXPECT_EQ(byte->GetResultDataType(duoNot), nullptr);
  const TQvlDataType* boolean = Int(kQvlTypeBoolean);
  TQvlDataValue b;
  // Inverting the bits of 1 gives -2, which the Boolean's range of 0 to 1 refuses.
  EXPECT_EQ(test::RaisedBy([&] { boolean->CalculateWith(duoNot, b, IntValue(boolean, 1), boolean); })
                .Code,
            81);
}

TEST(TQvlIntegerType, NullOperandsGiveNull) {
  const TQvlDataType* a = Int(kQvlTypeInt16, true);
  const TQvlDataType* result = TQvlDataType::GetResultDataType(dboPlus, a, a);
  TQvlDataValue r;
  // The result type has to be nullable as well, otherwise there would be no way to store the NULL
  // that one missing operand produces.
  TQvlDataType::Calculate(dboPlus, NullValue(a), IntValue(a, 1), r, a, a, result);
  EXPECT_TRUE(result->IsNull(r));
  TQvlDataValue u;
  a->CalculateWith(duoMinus, u, NullValue(a), a);
  EXPECT_TRUE(a->IsNull(u));
}

TEST(TQvlIntegerType, NullBytePlacesByLevel) {
  // A nullable Boolean at level 6 set to True: 1 (assigned), then 1.
  TQvlDataValue v = IntValue(Int(kQvlTypeBoolean, true, 6), 1);
  EXPECT_EQ(v.Data[0], 1);
  EXPECT_EQ(v.Data[1], 1);
  EXPECT_EQ(Int(kQvlTypeBoolean, true, 6)->GetInteger(v), 1);

  // 0x1234 is stored low byte first as 34 12. At level 6 the null byte precedes these two bytes,
  // at levels 5 and 1 it follows them.
  const struct {
    int16_t Level;
    uint8_t Bytes[3];
  } cases[] = {{6, {0x01, 0x34, 0x12}}, {5, {0x34, 0x12, 0x01}}, {1, {0x34, 0x12, 0x01}}};
  for (const auto& c : cases) {
    const TQvlDataType* type = Int(kQvlTypeInt16, true, c.Level);
    TQvlDataValue w = IntValue(type, 0x1234);
    EXPECT_EQ(std::memcmp(w.Data, c.Bytes, 3), 0) << c.Level;
    type->SetNull(w);
    EXPECT_TRUE(type->IsNull(w));
    // NULL is a 0 in the null byte, so its index has to follow the level: 0 at level 6 and 2,
    // after the two value bytes, below.
    EXPECT_EQ(w.Data[c.Level == 6 ? 0 : 2], 0);
  }
}

TEST(TQvlIntegerType, RecordIdsAreNullWhenZero) {
  const TQvlDataType* link = Int(kQvlTypeLink, true);
  EXPECT_FALSE(link->HasNullByte());
  TQvlDataValue v = IntValue(link, 12);
  EXPECT_FALSE(link->IsNull(v));
  link->SetNull(v);
  EXPECT_TRUE(link->IsNull(v));
  EXPECT_EQ(link->GetInteger(v), 0);
  // The same zero is an ordinary value to the non-nullable type, so whether an id is NULL depends
  // on the type that is asked.
  EXPECT_FALSE(Int(kQvlTypeLink, false)->IsNull(v));
}

TEST(TQvlIntegerType, SetNullOnANonNullableTypeRaises47) {
  TQvlDataValue v;
  EXPECT_RAISES(Int(kQvlTypeInt16)->SetNull(v), "engine", 47,
                "\"SmallInt\" does not accept NULL values");
}

TEST(TQvlIntegerType, Texts) {
  const TQvlDataType* boolean = Int(kQvlTypeBoolean, true);
  EXPECT_EQ(boolean->ConvertToString(IntValue(boolean, 1)), u"True");
  EXPECT_EQ(boolean->ConvertToString(IntValue(boolean, 0)), u"False");
  EXPECT_EQ(boolean->ConvertToString(NullValue(boolean)), u"");
  EXPECT_EQ(Int(kQvlTypeInt64)->ConvertToString(IntValue(Int(kQvlTypeInt64), kMin64)),
            u"-9223372036854775808");

  TQvlDataValue v;
  // The words are matched without regard to case.
  boolean->ConvertFromString(v, u"tRUE");
  EXPECT_EQ(boolean->GetInteger(v), 1);
  boolean->ConvertFromString(v, u"False");
  EXPECT_EQ(boolean->GetInteger(v), 0);
  boolean->ConvertFromString(v, u"");
  EXPECT_TRUE(boolean->IsNull(v));
  // Two arguments for a four-argument text: the unformatted template.
  EXPECT_RAISES(boolean->ConvertFromString(v, u"yes"), "engine", 81,
                "Value %s of type %s exceeds the allowed range from %s to %s");

  const TQvlDataType* int16 = Int(kQvlTypeInt16);
  TQvlDataValue n;
  int16->ConvertFromString(n, u"-123");
  EXPECT_EQ(int16->GetInteger(n), -123);
  EXPECT_EQ(test::RaisedBy([&] { int16->ConvertFromString(n, u"12a"); }).Kind, "convert");
  // The digits are valid, so this text gets past parsing and fails on the range, while 12a fails
  // in the parser with another kind of error.
  EXPECT_EQ(test::RaisedBy([&] { int16->ConvertFromString(n, u"40000"); }).Code, 81);
}

TEST(TQvlIntegerType, AssignTakesIntegersOnly) {
  const TQvlDataType* real = TQvlDataType::GetFloatType(kQvlTypeFloat, false, 2, 6);
  const TQvlDataType* longInt = Int(kQvlTypeLongInt, true);
  TQvlDataValue v;
  // Assigning is stricter than converting: a float is refused here, although Convert would round
  // it.
  EXPECT_RAISES(longInt->Assign(v, DoubleValue(real, 1), real), "engine", 44,
                "Type mismatch: Real->Integer");
  longInt->Assign(v, IntValue(Int(kQvlTypeByte), 200), Int(kQvlTypeByte));
  EXPECT_EQ(longInt->GetInteger(v), 200);
  TQvlDataValue empty;
  // An empty source empties the target, so the 200 stored above does not survive.
  longInt->Assign(v, empty, Int(kQvlTypeByte));
  EXPECT_TRUE(TQvlDataType::IsEmpty(v));
}

TEST(TQvlIntegerType, GetIntegerReadsByTheValuesOwnCode) {
  // The value holds one byte and its own column code says so. Reading it at the SmallInt's width
  // would take in a byte that is no part of the number.
  TQvlDataValue v = IntValue(Int(kQvlTypeByte), 200);
  EXPECT_EQ(v.ColumnType, kQvlTypeByte);
  EXPECT_EQ(Int(kQvlTypeInt16)->GetInteger(v), 200);
}

TEST(TQvlIntegerType, ReferencesReadAndWriteTheFieldInPlace) {
  const TQvlDataType* type = Int(kQvlTypeLongInt, true, 5);
  // The field starts at index 1: four value bytes, 10 00 00 00 for 16, then the null byte at index
  // 5. The 0xAA bytes around it reveal a write that goes too far.
  uint8_t record[8] = {0xAA, 0x10, 0x00, 0x00, 0x00, 0x01, 0xAA, 0xAA};
  TQvlDataValue ref;
  type->SetReference(ref, record + 1);
  EXPECT_EQ(type->GetInteger(ref), 16);

  // Copying a reference gives the same reference; an inline value copied
  // into a reference writes through.
  TQvlDataValue copy;
  type->CopyTo(ref, copy);
  EXPECT_TRUE(copy.IsReference());
  EXPECT_EQ(copy.DataPtr, record + 1);
  // -1 sets all four value bytes to 0xFF. The null byte becomes 1 and the guard at index 6 must
  // stay.
  type->CopyTo(IntValue(type, -1), copy);
  EXPECT_EQ(record[1], 0xFF);
  EXPECT_EQ(record[4], 0xFF);
  EXPECT_EQ(record[5], 1);
  EXPECT_EQ(record[6], 0xAA);
  // The write goes through the first reference, yet shows in the shared record.
  type->SetNull(ref);
  EXPECT_EQ(record[5], 0);

  // A reference to another value's inline bytes.
  TQvlDataValue owner = IntValue(type, 77);
  TQvlDataValue alias;
  // The alias points into the owner's own storage, so the owner must stay alive and in place while
  // the alias is used.
  type->SetReference(alias, owner, type);
  EXPECT_EQ(type->GetInteger(alias), 77);
}

TEST(TQvlIntegerType, AWiderKindWritesAReferenceByTheFieldsOwnWidth) {
  const TQvlDataType* int16 = Int(kQvlTypeInt16, false, 5);
  const TQvlDataType* longInt = Int(kQvlTypeLongInt, false, 5);
  uint8_t record[4] = {0, 0, 0xAA, 0xAA};
  TQvlDataValue field;
  int16->SetReference(field, record);
  TQvlDataValue alias;
  longInt->SetReference(alias, field, int16);  // carries the Int16 code
  // The alias is handled by the Integer type but keeps the SmallInt code, so -2 goes out as the
  // two bytes FE FF. Four bytes would overwrite the guards.
  longInt->SetInteger(alias, -2);
  EXPECT_EQ(record[0], 0xFE);
  EXPECT_EQ(record[1], 0xFF);
  EXPECT_EQ(record[2], 0xAA);  // nothing past the 2-byte field
  EXPECT_EQ(longInt->GetInteger(alias), -2);
  // The limit that counts is the field's, and the message therefore names SmallInt and not
  // Integer.
  EXPECT_RAISES(longInt->SetInteger(alias, 70000), "engine", 81,
                "Value 70000 of type SmallInt exceeds the allowed range from -32768 to 32767");
  // A value of no integer code is refused.
  TQvlDataValue real;
  TQvlDataType::GetFloatType(kQvlTypeFloat, false, 2, 6)->SetDouble(real, 1);
  EXPECT_RAISES(longInt->SetInteger(real, 1), "plain", 0, "Cannot assign integer.");
}

TEST(TQvlIntegerType, ComparisonAndWidth) {
  const TQvlDataType* int16 = Int(kQvlTypeInt16, true);
  const TQvlDataType* int64 = Int(kQvlTypeInt64);
  // The operands differ in width and nullability, and the sign must survive widening: -1 read as
  // unsigned would be 65535.
  EXPECT_EQ(int16->CompareTo(IntValue(int16, -1), IntValue(int64, kMax64), int64, {}),
            kQvlCompareLess);
  EXPECT_EQ(int16->CompareTo(NullValue(int16), IntValue(int64, 1), int64, {}), kQvlCompareNull);
  const auto* wide = static_cast<const TQvlIntegerType*>(int64);
  EXPECT_TRUE(wide->IsBigger(Int(kQvlTypeLongInt)));
  // Eight bytes are not bigger than a record id's four, so the answer does not follow from the
  // size alone.
  EXPECT_FALSE(wide->IsBigger(Int(kQvlTypeRecordId)));
  EXPECT_FALSE(static_cast<const TQvlIntegerType*>(Int(kQvlTypeBoolean))->IsBigger(Int(kQvlTypeBoolean)));
}

}  // namespace
}  // namespace engine
