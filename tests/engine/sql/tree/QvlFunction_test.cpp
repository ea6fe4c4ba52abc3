// Function nodes: typing of untyped parameter arguments, default arguments,
// NULL arguments, equality, constancy and texts, over two data functions
// that this test registers itself.
#include "engine/sql/tree/QvlFunction.h"

#include <gtest/gtest.h>

#include "engine/storage/base/QvlMessages.h"
#include "tests/engine/sql/tree/TreeBuilder.h"

namespace engine {

// A data-function descriptor of this test: a name, the parameter column
// types (the first MinParameters required) and a counter of calls.
class TQvlDataFunc {
 public:
  String Name;
  std::vector<int16_t> Parameters;
  int32_t MinParameters = 0;
  mutable int32_t Calls = 0;
};

namespace data_func {
String Name(const TQvlDataFunc& F) { return F.Name; }
int32_t MinParameters(const TQvlDataFunc& F) { return F.MinParameters; }
int32_t MaxParameters(const TQvlDataFunc& F) { return static_cast<int32_t>(F.Parameters.size()); }
int16_t ParameterColumnType(const TQvlDataFunc& F, int32_t Index) {
  return Index >= 0 && Index < MaxParameters(F) ? F.Parameters[static_cast<size_t>(Index)] : -1;
}
// The sum of the arguments as a 64-bit integer.
const TQvlDataType* CalcResultType(const TQvlDataFunc&, const TQvlDataType* const*, int32_t) {
  return TQvlDataType::GetDataType(kQvlTypeInt64, true, 6);
}
void Calculate(const TQvlDataFunc& F, const TQvlDataValue* const* Arguments,
               const TQvlDataType* const* Types, int32_t Count, const TQvlDataType* ResultType,
               TQvlDataValue& Result) {
  ++F.Calls;
  int64_t sum = 0;
  for (int32_t i = 0; i < Count; ++i) sum += Types[i]->GetInteger(*Arguments[i]);
  ResultType->SetInteger(Result, sum);
}
}  // namespace data_func

namespace {

using namespace tree_test;
const TQvlOuterReferenceCallback kNone;

ExprPtr Call(const TQvlDataFunc& F, std::vector<ExprPtr> Arguments) {
  auto function = std::make_unique<TQuorvelPlFunction>(&F);
  for (auto& a : Arguments) function->AddArgument(std::move(a));
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetSqlFunction(std::move(function));
  return FromFactor(std::move(factor));
}

template <class... E>
std::vector<ExprPtr> Args(E... Arguments) {
  std::vector<ExprPtr> list;
  (list.push_back(std::move(Arguments)), ...);
  return list;
}

TQvlFunction& FunctionOf(TQvlExpression& E) { return *E.SimpleFactor()->SqlFunction(); }

class FunctionTest : public ::testing::Test {
 protected:
  // Two integer parameters, the second optional; and one whose parameter
  // type is not known.
  TQvlDataFunc Add{u"AddUp", {kQvlTypeLongInt, kQvlTypeLongInt}, 1};
  TQvlDataFunc Other{u"Other", {kQvlTypeLongInt, kQvlTypeLongInt}, 1};
  TQvlDataFunc Untyped{u"Vague", {-1}, 1};
};

TEST_F(FunctionTest, OptionalParametersGetDefaults) {
  auto e = Call(Add, Args(Int(5)));
  e->Prepare(nullptr, {}, kNone);
  EXPECT_EQ(FunctionOf(*e).ArgumentCount(), 2);
  EXPECT_EQ(IntValue(*e), 5);
  EXPECT_EQ(e->SqlText(), u"ADDUP(5, 0)");
  EXPECT_EQ(e->QplText(), u"AddUp(5, 0)");
  EXPECT_EQ(Add.Calls, 1);
}

TEST_F(FunctionTest, NullArgumentGivesNullWithoutACall) {
  auto e = Call(Add, Args(Null(), Int(1)));
  e->Prepare(nullptr, {}, kNone);
  TQvlDataValue v;
  e->Calculate(v);
  EXPECT_TRUE(e->DataType()->IsNull(v));
  EXPECT_EQ(Add.Calls, 0);
}

TEST_F(FunctionTest, UntypedParameterArgumentsAreRetyped) {
  TQvlSqlVariableList variables;
  auto e = Call(Add, Args(Param(u"P", variables), Int(2)));
  e->Prepare(nullptr, {}, kNone);
  TQvlSqlVariable* p = variables.FindVariable(u"P");
  ASSERT_NE(p->DataType(), nullptr);
  EXPECT_EQ(p->DataType(), TQvlDataType::GetQuorvelPLDataType(kQvlTypeLongInt));
  TQvlDataValue v;
  p->DataType()->SetInteger(v, 40);
  p->SetValue(v, p->DataType());
  EXPECT_EQ(IntValue(*e), 42);

  auto vague = Call(Untyped, Args(Param(u"Q", variables)));
  try {
    vague->Prepare(nullptr, {}, kNone);
    FAIL();
  } catch (const EQvlEngine& error) {
    EXPECT_EQ(error.Code(), 44);
    EXPECT_EQ(error.Message(), u"Type mismatch: Unknown parameter type: \"Q\"");
  }
}

TEST_F(FunctionTest, EqualityConstancyAggregationAndTables) {
  auto a = Call(Add, Args(Col(u"t.x"), Int(1)));
  EXPECT_TRUE(FunctionOf(*a).IsSyntacticallyEqual(FunctionOf(*Call(Add, Args(Col(u"T.X"), Int(1))))));
  EXPECT_FALSE(FunctionOf(*a).IsSyntacticallyEqual(FunctionOf(*Call(Other, Args(Col(u"t.x"), Int(1))))))
      << "same arguments, another function";
  EXPECT_FALSE(FunctionOf(*a).IsSyntacticallyEqual(FunctionOf(*Call(Add, Args(Col(u"t.x"))))));
  EXPECT_TRUE(a->IsSyntacticallyEqual(*Call(Add, Args(Col(u"t.x"), Int(1)))));
  EXPECT_FALSE(a->IsConstant());
  EXPECT_TRUE(Call(Add, Args(Int(1)))->IsConstant());
  EXPECT_TRUE(Call(Add, Args())->IsConstant());
  EXPECT_FALSE(a->IsAggregated());
  EXPECT_EQ(Call(Add, Args(Col(u"t.x"), Col(u"s.y")))->InvolvedTables(), u"s,t");
  auto copy = a->Clone();
  a.reset();
  EXPECT_EQ(copy->SqlText(), u"ADDUP([t.x], 1)");
  copy->ReplaceAlias(u"t", u"R");
  EXPECT_EQ(copy->SqlText(), u"ADDUP([R.x], 1)");
}

class Counter : public TQvlSyntaxNodeVisitor {
 public:
  bool PerformOperation(TQvlSyntaxNode& Node) override {
    if (dynamic_cast<TQvlFunction*>(&Node)) ++Functions;
    if (dynamic_cast<TQvlExpression*>(&Node)) ++Expressions;
    return true;
  }
  int Functions = 0;
  int Expressions = 0;
};

TEST_F(FunctionTest, TraversalEntersTheArguments) {
  auto e = Call(Add, Args(Int(1), Call(Add, Args(Int(2)))));
  Counter counter;
  e->TraverseDepthFirst(counter);
  EXPECT_EQ(counter.Functions, 2);
  EXPECT_EQ(counter.Expressions, 4);
}

}  // namespace
}  // namespace engine
