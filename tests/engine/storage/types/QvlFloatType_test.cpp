// The Float type: comparison to 15 significant digits, limits, null bytes,
// conversions into the integer kinds, texts and arithmetic.
#include "engine/storage/types/QvlFloatType.h"

#include <gtest/gtest.h>

#include "engine/storage/types/QvlIntegerType.h"
#include "tests/engine/storage/types/TypesTestUtil.h"

namespace engine {
namespace {

using test::DoubleValue;
using test::IntValue;
using test::NullValue;

// Runs the floating-point column type through comparison, limits, conversion, text, arithmetic and
// copying. Values are built with the DoubleValue, IntValue and NullValue helpers, passed through
// the type under test and read back with GetDouble or straight from the stored bytes. Type objects
// are shared, so the same arguments lead to the same pointer and a result type can be checked by
// identity. Nullability and level decide whether a null byte exists and on which side of the 8
// value bytes it lies.
const TQvlDataType* Real(bool Nullable = false, int16_t Level = 6) {
  return TQvlDataType::GetFloatType(kQvlTypeFloat, Nullable, 2, Level);
}

TEST(TQvlFloatType, ComparesToFifteenDigits) {
  // The first two rows differ as doubles yet must count as equal. Since 1e-16 also equals 0.0, a
  // purely relative tolerance would not do: relative to 1e-16 that difference is the whole value.
  const struct {
    double A, B;
    int32_t Expected;
  } cases[] = {
      {1e-16, 0.0, kQvlCompareEqual},
      {1.0000000000000002, 1.0, kQvlCompareEqual},
      {1.001, 1.0, kQvlCompareGreater},
      {-3.0, 2.0, kQvlCompareLess},
      {1e300, 1e300, kQvlCompareEqual},
  };
  const TQvlDataType* real = Real();
  for (const auto& c : cases)
    EXPECT_EQ(real->CompareTo(DoubleValue(real, c.A), DoubleValue(real, c.B), real, {}), c.Expected)
        << c.A << " " << c.B;
  const TQvlDataType* int16 = TQvlDataType::GetDataType(kQvlTypeInt16, false, 6);
  // The last type argument describes the right operand, so a float can be compared with a 2-byte
  // integer without converting it first.
  EXPECT_EQ(real->CompareTo(DoubleValue(real, 2.0), IntValue(int16, 2), int16, {}),
            kQvlCompareEqual);
  EXPECT_EQ(Real(true)->CompareTo(NullValue(Real(true)), DoubleValue(real, 1), real, {}),
            kQvlCompareNull);
}

TEST(TQvlFloatType, NamesLimitsAndNullByte) {
  const TQvlDataType* real = Real(true, 6);
  EXPECT_EQ(real->SqlName(), u"DOUBLE");
  EXPECT_EQ(real->QplName(), u"Real");
  // Eight value bytes plus the null byte; the non-nullable type drops the extra one.
  EXPECT_EQ(real->DataSize(), 9);
  EXPECT_EQ(Real(false)->DataSize(), 8);
  EXPECT_EQ(static_cast<const TQvlFloatType*>(real)->Precision(), 15);

  TQvlDataValue v;
  real->GetMaximum(v);
  EXPECT_EQ(real->GetDouble(v), 1e16);
  // At level 6 the minimum of a nullable type is NULL, while the level 3 type below is just as
  // nullable and still answers -1e16.
  real->GetMinimum(v);
  EXPECT_TRUE(real->IsNull(v));
  Real(true, 3)->GetMinimum(v);
  EXPECT_EQ(Real(true, 3)->GetDouble(v), -1e16);

  TQvlDataValue one = DoubleValue(real, 1.0);
  EXPECT_EQ(one.Data[0], 1);  // null byte first at level 6
  // 1.0 has the bits 3F F0 00 and so on. Stored low byte first, 0x3F comes last, at index 8
  // because the null byte occupies index 0.
  EXPECT_EQ(one.Data[8], 0x3F);
  TQvlDataValue low = DoubleValue(Real(true, 5), 1.0);
  EXPECT_EQ(low.Data[7], 0x3F);
  EXPECT_EQ(low.Data[8], 1);  // last below level 6
  EXPECT_RAISES(Real(false)->SetNull(v), "engine", 47, "\"DOUBLE\" does not accept NULL values");
}

TEST(TQvlFloatType, ConvertsIntoIntegersByRoundingHalfToEven) {
  const TQvlDataType* real = Real();
  const TQvlDataType* boolean = TQvlDataType::GetDataType(kQvlTypeBoolean, false, 6);
  const TQvlDataType* byte = TQvlDataType::GetDataType(kQvlTypeByte, false, 6);
  TQvlDataValue v;
  real->ConvertTo(DoubleValue(real, 0.5), v, boolean);
  EXPECT_EQ(boolean->GetInteger(v), 0);
  // -1.5 rounds to the even -2, and a non-zero number becomes True.
  real->ConvertTo(DoubleValue(real, -1.5), v, boolean);
  EXPECT_EQ(boolean->GetInteger(v), 1);
  TQvlDataValue b;
  // Rounding comes before the range check, so 255.5 is reported as 256. Integers narrowed to a
  // Byte are cut to their low bits instead of being refused.
  EXPECT_RAISES(real->ConvertTo(DoubleValue(real, 255.5), b, byte), "engine", 81,
                "Value 256 of type Byte exceeds the allowed range from 0 to 255");
  TQvlDataValue n;
  real->ConvertFrom(n, IntValue(byte, 7), byte);
  EXPECT_EQ(real->GetDouble(n), 7.0);
}

TEST(TQvlFloatType, Texts) {
  const TQvlDataType* real = Real(true);
  EXPECT_EQ(real->ConvertToString(DoubleValue(real, 2.5)), u"2.5");
  EXPECT_EQ(real->ConvertToString(NullValue(real)), u"");
  TQvlDataValue v;
  real->ConvertFromString(v, u"-0.125");
  EXPECT_EQ(real->GetDouble(v), -0.125);
  real->ConvertFromString(v, u"");
  EXPECT_TRUE(real->IsNull(v));
  // A comma is no decimal separator, and bad text raises a conversion error, not a numbered engine
  // error.
  EXPECT_RAISES(real->ConvertFromString(v, u"1,5"), "convert", 0, "Invalid double: \"1,5\"");
}

TEST(TQvlFloatType, Arithmetic) {
  const TQvlDataType* real = Real();
  const TQvlDataType* longInt = TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6);
  TQvlDataValue r;
  const TQvlDataType* result = TQvlDataType::GetResultDataType(dboMultiply, longInt, real);
  // Integer times float gives the float type. The assertion stops the test here because the result
  // type is used by the calls that follow.
  ASSERT_EQ(result, real);
  TQvlDataType::Calculate(dboMultiply, IntValue(longInt, 3), DoubleValue(real, 0.5), r, longInt,
                          real, result);
  EXPECT_EQ(real->GetDouble(r), 1.5);
  TQvlDataType::Calculate(dboMinus, DoubleValue(real, 1), IntValue(longInt, 3), r, real, longInt,
                          result);
  EXPECT_EQ(real->GetDouble(r), -2.0);
  // A zero divisor raises an error instead of yielding infinity as plain double division would.
  EXPECT_RAISES(TQvlDataType::Calculate(dboDivide, DoubleValue(real, 1), DoubleValue(real, 0), r,
                                        real, real, real),
                "engine", 178, "Division by zero");
  EXPECT_EQ(TQvlDataType::GetResultDataType(dboMod, real, real), nullptr);
  // Calling the calculation directly skips the result type lookup, so mod has to be refused here
  // as well.
  EXPECT_RAISES(real->CalculateWith(dboMod, DoubleValue(real, 1), DoubleValue(real, 1), r, real,
                                    real, real),
                "plain", 0, "Cannot perform the operation on this data type.");
  // Every unary operator negates.
  real->CalculateWith(duoInc, r, DoubleValue(real, 4), real);
  EXPECT_EQ(real->GetDouble(r), -4.0);
  EXPECT_EQ(real->GetResultDataType(duoMinus), nullptr);
}

TEST(TQvlFloatType, CopyKeepsReferencesAndWritesThrough) {
  const TQvlDataType* real = Real(true, 5);
  uint8_t field[9] = {};
  TQvlDataValue ref;
  real->SetReference(ref, field);
  // The target already refers to the field, so the copy lands in the array: 2.0 starts with 0x40,
  // stored at index 7, and the null byte follows at index 8.
  real->CopyTo(DoubleValue(real, 2.0), ref);
  EXPECT_EQ(field[7], 0x40);
  EXPECT_EQ(field[8], 1);
  TQvlDataValue copy;
  // Here the source is the reference and the target is empty, so just the pointer is taken over.
  // The array has to outlive both values.
  real->CopyTo(ref, copy);
  EXPECT_EQ(copy.DataPtr, field);
  EXPECT_EQ(real->GetDouble(copy), 2.0);
}

}  // namespace
}  // namespace engine
