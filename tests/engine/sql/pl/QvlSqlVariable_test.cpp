// Tests of named typed values and their lists.

#include "engine/sql/pl/QvlSqlVariable.h"

#include <gtest/gtest.h>
#include "tests/engine/sql/pl/QplTestSupport.h"

namespace engine {
namespace {

using namespace pl_test;

TEST(QvlSqlVariableTest, ConvertsOnTheWayInAndOut) {
  TQvlSqlVariable variable(u"P1", IntegerType());
  EXPECT_EQ(variable.ColumnType(), kQvlTypeInt64);
  TQvlDataValue text;
  StringType()->SetWideString(text, StringView(u"42"));
  variable.SetValue(text, StringType());
  StringType()->DoneValue(text);
  EXPECT_EQ(IntegerType()->GetInteger(variable.Value()), 42);

  TQvlDataValue out;
  variable.GetValueAs(out, StringType());
  EXPECT_EQ(StringType()->GetWideString(out), u"42");
  StringType()->DoneValue(out);

  TQvlDataValue same;
  variable.GetValue(same);
  EXPECT_EQ(IntegerType()->GetInteger(same), 42);

  variable.SetNull();
  EXPECT_TRUE(IntegerType()->IsNull(variable.Value()));
}

TEST(QvlSqlVariableTest, UntypedVariable) {
  TQvlSqlVariable variable(u"X", nullptr);
  EXPECT_EQ(variable.ColumnType(), 0x9D);
  TQvlSqlVariable source(u"S", StringType());
  TQvlDataValue text;
  StringType()->SetWideString(text, StringView(u"abc"));
  source.SetValue(text, StringType());
  StringType()->DoneValue(text);
  variable.AssignValue(source);
  EXPECT_EQ(variable.DataType(), StringType());
  EXPECT_EQ(StringType()->GetWideString(variable.Value()), u"abc");

  variable.SetDataType(IntegerType());
  EXPECT_TRUE(TQvlDataType::IsEmpty(variable.Value()));
}

TEST(QvlSqlVariableListTest, CopyHoldsNulls) {
  TQvlSqlVariableList list;
  TQvlSqlVariable* a = list.AddVariable(std::make_unique<TQvlSqlVariable>(u"Alpha", IntegerType()));
  TQvlSqlVariable* b = list.AddVariable(std::make_unique<TQvlSqlVariable>(u"Beta", StringType()));
  TQvlDataValue v;
  IntegerType()->SetInteger(v, 7);
  a->SetValue(v, IntegerType());
  StringType()->SetWideString(v = TQvlDataValue{}, StringView(u"text"));
  b->SetValue(v, StringType());
  StringType()->DoneValue(v);

  auto copy = TQvlSqlVariableList::CreateCopy(list);
  ASSERT_EQ(copy->Count(), 2);
  for (int32_t i = 0; i < 2; ++i) {
    const TQvlSqlVariable* original = list.GetVariable(i);
    const TQvlSqlVariable* clone = copy->GetVariable(i);
    EXPECT_NE(clone, original);
    EXPECT_EQ(clone->Name(), original->Name());
    EXPECT_EQ(clone->DataType(), original->DataType());
    EXPECT_TRUE(clone->DataType()->IsNull(clone->Value()));
  }
  EXPECT_EQ(IntegerType()->GetInteger(a->Value()), 7);
  EXPECT_EQ(copy->FindVariable(u"BETA"), copy->GetVariable(1));
  EXPECT_EQ(copy->FindVariable(u"Gamma"), nullptr);
  EXPECT_EQ(copy->GetVariable(2), nullptr);
}

}  // namespace
}  // namespace engine
