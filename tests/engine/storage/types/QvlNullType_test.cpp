// The null type: every value NULL, every operation NULL, no references.
#include "engine/storage/types/QvlNullType.h"

#include <gtest/gtest.h>

#include "engine/storage/types/QvlDateTimeType.h"
#include "engine/storage/types/QvlStringType.h"
#include "tests/engine/storage/types/TypesTestUtil.h"

namespace engine {
namespace {

// Checks the type whose only value is NULL and how it combines with other types. Its data size is
// 0, so NULL is told by the column code alone. The arithmetic test puts a null operand first and
// then second against text, date, time and integer types: it looks up the result type, calculates
// and expects NULL from both orders. The common type of null and a date is the nullable date.
TEST(TQvlNullType, EveryValueIsNull) {
  const TQvlDataType* t = TQvlNullType::Obtain(6);
  EXPECT_TRUE(t->Nullable());
  EXPECT_EQ(t->ColumnType(), kQvlTypeNull);
  EXPECT_EQ(t->SqlName(), u"<null type>");
  EXPECT_EQ(t->DataSize(), 0);
  TQvlDataValue v;
  t->SetNull(v);
  EXPECT_EQ(v.ColumnType, -1);
  EXPECT_TRUE(t->IsTypeOf(v));
  EXPECT_TRUE(t->IsNull(v));
  // A value of code 0x7FFF is no null value: the whole code is compared.
  TQvlDataValue other;
  // 0x7FFF equals -1 without its top bit, so a check that masked out that bit would mistake this
  // value for a null one.
  other.TakeCode(0x7FFF);
  EXPECT_FALSE(t->IsTypeOf(other));
  EXPECT_RAISES(t->SetReference(v, nullptr), "plain", 0, "Null type cannot be a reference.");
  TQvlDataValue target;
  t->CopyTo(v, target);
  EXPECT_EQ(target.ColumnType, -1);
  EXPECT_EQ(t->GetNullableType(false), t);
  EXPECT_EQ(t->GetLevelType(5), TQvlNullType::Obtain(5));
}

TEST(TQvlNullType, ANullOperandMakesEveryResultNull) {
  const TQvlDataType* n = TQvlNullType::Obtain(6);
  TQvlDataValue nv;
  n->SetNull(nv);
  const TQvlDataType* others[] = {
      TQvlStringType::Obtain(kQvlTypeString, false, 10, u"", 6),
      TQvlStringType::Obtain(kQvlTypeWideString, true, 10, u"", 6),
      TQvlDateTimeType::Obtain(kQvlTypeDate, false, 4, 6),
      TQvlDateTimeType::Obtain(kQvlTypeTime, false, 2, 6),
      TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6),
  };
  const TQvlDataBinaryOperator ops[] = {dboPlus, dboMinus, dboMultiply, dboDivide,
                                        dboDiv,  dboMod,   dboAnd,      dboOr};
  for (const TQvlDataType* o : others) {
    TQvlDataValue ov;
    // The other operand gets an ordinary default value, so a NULL result has to come from the null
    // type.
    o->GetDefault(ov);
    for (const TQvlDataBinaryOperator op : ops) {
      SCOPED_TRACE(platform::rtl::StringToUtf8(o->SqlName()) + " op " + std::to_string(op));
      // The null type as the second operand: it answers when the first
      // cannot, and then every result is NULL.
      const TQvlDataType* rt = TQvlDataType::GetResultDataType(op, n, o);
      ASSERT_EQ(rt, n);
      TQvlDataValue r;
      TQvlDataType::Calculate(op, nv, ov, r, n, o, rt);
      EXPECT_TRUE(rt->IsNull(r));
      // In this order the first type may supply the result type itself, so the test requires just
      // that there is one and lets it judge the result.
      const TQvlDataType* rt2 = TQvlDataType::GetResultDataType(op, o, n);
      ASSERT_NE(rt2, nullptr);
      TQvlDataValue r2;
      TQvlDataType::Calculate(op, ov, nv, r2, o, n, rt2);
      EXPECT_TRUE(rt2->IsNull(r2));
    }
  }
  TQvlDataValue u;
  n->CalculateWith(duoMinus, u, nv, n);
  EXPECT_TRUE(n->IsNull(u));
  EXPECT_EQ(n->GetResultDataType(duoStringUpper), n);
}

TEST(TQvlNullType, SuperTypes) {
  const TQvlDataType* n = TQvlNullType::Obtain(6);
  // The type that is asked keeps its own level, 6, when the other null type has level 5.
  EXPECT_EQ(n->GetSuperType(TQvlNullType::Obtain(5)), n);
  const TQvlDataType* date = TQvlDateTimeType::Obtain(kQvlTypeDate, false, 4, 6);
  // The date type passed in cannot hold NULL, so the common type has to be its nullable form.
  EXPECT_EQ(TQvlDataType::GetSuperType(n, date), date->GetNullableType(true));
}

}  // namespace
}  // namespace engine
