// Data-function call nodes and the registry: lookup by name, the registered
// table, default arguments, NULL arguments without a routine call, typing
// of untyped parameter arguments, equality, constancy, texts, traversal.
#include "engine/sql/tree/QvlFunction.h"

#include <gtest/gtest.h>

#include "engine/sql/pl/QvlDataFuncRoutines.h"
#include "engine/storage/base/QvlMessages.h"
#include "tests/engine/sql/tree/SqlFuncTestSupport.h"
#include "tests/engine/sql/tree/TreeBuilder.h"

namespace engine {
namespace {

using namespace tree_test;
using namespace func_test;
// Checks calls of data functions from two sides: the registry that resolves a name to a
// descriptor, and the call node that adds default arguments, answers NULLs itself and otherwise
// evaluates. Trees come either from Call, which wires a function node into an expression by hand,
// or from Prepared, which starts from SQL text. The tests share a fixture that keeps the registry
// filled while they run. A tree built with Call has to go through Prepare before its value is
// read, whereas texts, equality and constancy are also read unprepared.
const TQvlOuterReferenceCallback kNone;

// Name must be registered, because the result is a reference to the descriptor found. The failure
// message carries the name, since one test makes several lookups.
const TQvlDataFunc& Find(StringView Name) {
  const TQvlDataFunc* found = nullptr;
  EXPECT_TRUE(TQvlDataFunc::FindDataFunc(Name, found)) << platform::rtl::StringToUtf8(String(Name));
  return *found;
}

// Builds from the inside out: descriptor into function node, arguments moved in by position, node
// into a simple factor, factor into an expression. The argument count is not checked here, so a
// test can build Pos with one argument although its minimum is two.
ExprPtr Call(StringView Name, std::vector<ExprPtr> Arguments) {
  auto function = std::make_unique<TQuorvelPlFunction>(&Find(Name));
  for (auto& a : Arguments) function->AddArgument(std::move(a));
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetSqlFunction(std::move(function));
  return FromFactor(std::move(factor));
}

// Moves each pointer into the list, which a braced initialiser list could not do because its
// elements are copied. The comma fold runs left to right, so arguments keep their order, and an
// empty pack gives the empty list that NewGuid needs.
template <class... E>
std::vector<ExprPtr> Args(E... Arguments) {
  std::vector<ExprPtr> list;
  (list.push_back(std::move(Arguments)), ...);
  return list;
}

// Expects an expression that consists of one simple factor holding a function, the shape Call
// produces.
TQvlFunction& FunctionOf(TQvlExpression& E) { return *E.SimpleFactor()->SqlFunction(); }

class FunctionTest : public ::testing::Test {
 protected:
  // The fixture is constructed anew for each test, so the registration spans exactly one test
  // body.
  TDataFuncScope Registry;
};

// Entries are compared position by position, so the registration order is part of what is checked.
// A function added in the middle needs its row at the same place here.
TEST_F(FunctionTest, RegistryHoldsTheTwentyEightFunctionsInOrder) {
  // Parameters holds the column type codes in argument order, and its size doubles as the expected
  // maximum. Min is the number of arguments a call must give: MakeTime lists four types with Min
  // 2, so its last two are optional.
  struct TEntry {
    const char16_t* Name;
    TQvlDataFuncId Id;
    std::vector<int16_t> Parameters;
    int16_t Min;
  };
  using enum TQvlDataFuncId;
  const TEntry expected[] = {
      {u"Sin", dfiSin, {3}, 1}, {u"Cos", dfiCos, {3}, 1}, {u"ArcTan", dfiAtan, {3}, 1},
      {u"Ascii", dfiAscii, {18}, 1}, {u"Pos", dfiPos, {18, 18}, 2},
      {u"Scan", dfiScan, {18, 18}, 2}, {u"LeftStr", dfiLeftStr, {18, 16}, 2},
      {u"RightStr", dfiRightStr, {18, 16}, 2}, {u"FillStr", dfiFillStr, {18, 16}, 2},
      {u"HexStr", dfiHexStr, {16, 20}, 1}, {u"Year", dfiYear, {6}, 1},
      {u"Month", dfiMonth, {6}, 1}, {u"Week", dfiWeek, {6}, 1}, {u"Day", dfiDay, {6}, 1},
      {u"DayOfWeek", dfiDayOfWeek, {6}, 1}, {u"WeekDayNo", dfiWeekDayNo, {6}, 1},
      {u"Hour", dfiHour, {17}, 1}, {u"Minute", dfiMinute, {17}, 1},
      {u"Second", dfiSecond, {17}, 1}, {u"Millisecond", dfiMillisecond, {17}, 1},
      {u"CombineDateTime", dfiCombineDateTime, {6, 13}, 2},
      {u"MakeTime", dfiMakeTime, {4, 4, 4, 2}, 2}, {u"MakeDate", dfiMakeDate, {2, 4, 4}, 3},
      {u"MakeDateTime", dfiMakeTimeStamp, {2, 4, 4, 4, 4, 4, 2}, 5},
      {u"TimeStr", dfiTimeStr, {13, 4}, 1}, {u"DateStr", dfiDateStr, {6}, 1},
      {u"DateTimeStr", dfiDateTimeStr, {17, 4}, 1}, {u"NewGuid", dfiNewGuid, {}, 0},
  };
  const auto list = DataFuncs();
  // Has to stop the test on a mismatch, because the loop uses the registry's index to read
  // expected.
  ASSERT_EQ(list.size(), std::size(expected));
  for (size_t i = 0; i < list.size(); ++i) {
    const TQvlDataFunc& f = *list[i];
    SCOPED_TRACE(platform::rtl::StringToUtf8(f.Name()));
    EXPECT_EQ(f.Name(), expected[i].Name);
    EXPECT_EQ(f.Id(), expected[i].Id);
    EXPECT_EQ(f.MinParams(), expected[i].Min);
    // Stops before the inner loop could index past the end of Parameters.
    ASSERT_EQ(f.MaxParams(), static_cast<int16_t>(expected[i].Parameters.size()));
    for (int32_t p = 0; p < f.MaxParams(); ++p)
      EXPECT_EQ(f.GetParameterColumnType(p), expected[i].Parameters[static_cast<size_t>(p)]);
    // The first index past the parameters answers -1. For NewGuid, which has none, that is already
    // index 0.
    EXPECT_EQ(f.GetParameterColumnType(f.MaxParams()), -1);
  }
}

TEST_F(FunctionTest, LookupIgnoresCaseAndAccentsAndIsCounted) {
  EXPECT_EQ(Find(u"ARCTAN").Id(), TQvlDataFuncId::dfiAtan);
  EXPECT_EQ(Find(u"makedatetime").Id(), TQvlDataFuncId::dfiMakeTimeStamp);
  // The accented e matches the plain e of Second.
  EXPECT_EQ(Find(u"S\u00E9COND").Id(), TQvlDataFuncId::dfiSecond);
  const TQvlDataFunc* none = nullptr;
  // Near misses of Pos: the sharp s does not count as s, and neither a longer name nor a mere
  // prefix is accepted.
  for (const StringView name : {u"Tan", u"Po\u00DF", u"Posx", u"Po"}) {
    EXPECT_FALSE(TQvlDataFunc::FindDataFunc(name, none)) << platform::rtl::StringToUtf8(String(name));
    EXPECT_EQ(none, nullptr);
  }
  {
    TDataFuncScope second;  // a second start-up neither refills nor frees
    EXPECT_EQ(DataFuncs().size(), 28u);
  }
  // Read after the inner scope has ended; the fixture's scope still holds the table.
  EXPECT_EQ(DataFuncs().size(), 28u);
}

TEST_F(FunctionTest, OptionalParametersGetDefaults) {
  auto e = Call(u"HexStr", Args(Int(255)));
  // Prepare appends the missing digit count, so the argument count rises from 1 to 2 and the
  // default 0 shows up in both texts.
  e->Prepare(nullptr, {}, kNone);
  EXPECT_EQ(FunctionOf(*e).ArgumentCount(), 2);
  EXPECT_EQ(ValueOf(*e), u"'FF'");
  EXPECT_EQ(e->SqlText(), u"HEXSTR(255, 0)");
  EXPECT_EQ(e->QplText(), u"HexStr(255, 0)");
  EXPECT_EQ(ValueOf(*Prepared(u"HexStr(255, 4)")), u"'00FF'");
  // -1 is shown as a 64-bit pattern of 16 digits, and asking for 20 does not pad it further.
  EXPECT_EQ(ValueOf(*Prepared(u"HexStr(-1, 20)")), u"'FFFFFFFFFFFFFFFF'");
}

TEST_F(FunctionTest, NullArgumentGivesNullWithoutACall) {
  // Scan's routine reads a NULL text as empty and counts 0; the call node
  // never reaches it.
  TQvlDataValue text;
  const TQvlDataType* ansi = StrType(1);
  ansi->SetAnsiString(text, "a");
  TQvlDataValue nullText;
  TQvlDataType::GetNullType(6)->SetNull(nullText);
  const TQvlDataValue* values[] = {&text, &nullText};
  const TQvlDataType* types[] = {ansi, TQvlDataType::GetNullType(6)};
  TQvlDataValue direct;
  const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6);
  data_routines::CalcScan(TQvlRoutineArgs{values, types}, integer, direct);
  // The direct call yields 0, so the NULL expected for the same arguments below can only come from
  // the call node.
  EXPECT_EQ(Show(integer, direct), u"0");

  EXPECT_EQ(ValueOf(*Prepared(u"Scan('a', NULL)")), u"NULL");
  EXPECT_EQ(ValueOf(*Prepared(u"Sin(NULL)")), u"NULL");
  EXPECT_EQ(ValueOf(*Prepared(u"HexStr(NULL)")), u"NULL");
}

// Calls the routines directly, because a call node would answer NULL before these rules could
// show.
TEST_F(FunctionTest, RoutinesWithTheirOwnNullRules) {
  const TQvlDataType* nullType = TQvlDataType::GetNullType(6);
  TQvlDataValue null;
  nullType->SetNull(null);
  const TQvlDataValue* values[] = {&null, &null};
  const TQvlDataType* types[] = {nullType, nullType};
  const TQvlRoutineArgs args{values, types};
  // ABS of NULL: NULL for a nullable result, the default for another.
  for (const bool nullable : {true, false}) {
    const TQvlDataType* result = TQvlDataType::GetDataType(kQvlTypeFloat, nullable, 6);
    TQvlDataValue v;
    data_routines::CalcAbs(args, result, v);
    EXPECT_EQ(Show(result, v), nullable ? u"NULL" : u"0");
  }
  // TimeStr reads a NULL digit count as 0; DateTimeStr gives NULL for it.
  const TQvlDataType* time = TQvlDataType::GetDataType(kQvlTypeTime, true, 6);
  const TQvlDataType* stamp = TQvlDataType::GetDataType(kQvlTypeDateTime, true, 6);
  TQvlDataValue t, ts;
  time->SetTime(t, MsToTicks(EncodeTimeMs(1, 2, 3, 4)));
  stamp->SetTimeStamp(ts, MakeTimeStamp(PackDate(2023, 3, 15), EncodeTimeMs(1, 2, 3, 4)));
  const TQvlDataType* text = TQvlDataType::GetStringType(kQvlTypeString, true, 60, String(), 6);
  const TQvlDataValue* timeValues[] = {&t, &null};
  const TQvlDataType* timeTypes[] = {time, nullType};
  TQvlDataValue out;
  data_routines::CalcTimeStr(TQvlRoutineArgs{timeValues, timeTypes}, text, out);
  // The time has 4 milliseconds, which a digit count of 0 leaves out.
  EXPECT_EQ(Show(text, out), u"'01:02:03'");
  const TQvlDataValue* stampValues[] = {&ts, &null};
  const TQvlDataType* stampTypes[] = {stamp, nullType};
  data_routines::CalcDateTimeStr(TQvlRoutineArgs{stampValues, stampTypes}, text, out);
  EXPECT_EQ(Show(text, out), u"NULL");
  // LeftStr tests only its text: a NULL count gives the empty text.
  TQvlDataValue abc;
  text->SetAnsiString(abc, "abc");
  const TQvlDataValue* leftValues[] = {&abc, &null};
  const TQvlDataType* leftTypes[] = {text, nullType};
  data_routines::CalcLeftStr(TQvlRoutineArgs{leftValues, leftTypes}, text, out);
  EXPECT_EQ(Show(text, out), u"''");
  // EXCHANGE with a NULL replacement returns the text unchanged.
  const TQvlDataValue* exchangeValues[] = {&abc, &abc, &null};
  const TQvlDataType* exchangeTypes[] = {text, text, nullType};
  data_routines::CalcExchange(TQvlRoutineArgs{exchangeValues, exchangeTypes}, text, out);
  EXPECT_EQ(Show(text, out), u"'abc'");
}

TEST_F(FunctionTest, UntypedParameterArgumentsAreRetyped) {
  TQvlSqlVariableList variables;
  auto e = Call(u"Pos", Args(Param(u"P", variables), Str(u"abc")));
  // Has to run before the value is set: P gets its type here, from the parameter type of Pos, and
  // the value below is built with that type.
  e->Prepare(nullptr, {}, kNone);
  TQvlSqlVariable* p = variables.FindVariable(u"P");
  ASSERT_NE(p->DataType(), nullptr);
  EXPECT_EQ(p->DataType(), TQvlDataType::GetQuorvelPLDataType(kQvlTypeWideString));
  TQvlDataValue v;
  p->DataType()->SetWideString(v, u"c");
  p->SetValue(v, p->DataType());
  // Positions count from 1, so c in abc is found at 3.
  EXPECT_EQ(ValueOf(*e), u"3");
}

TEST_F(FunctionTest, EqualityConstancyAggregationAndTables) {
  auto a = Call(u"Pos", Args(Col(u"t.x"), Str(u"a")));
  auto same = Call(u"POS", Args(Col(u"T.X"), Str(u"a")));
  auto scan = Call(u"Scan", Args(Col(u"t.x"), Str(u"a")));
  EXPECT_TRUE(FunctionOf(*a).IsSyntacticallyEqual(FunctionOf(*same)));
  EXPECT_FALSE(FunctionOf(*a).IsSyntacticallyEqual(FunctionOf(*scan)))
      << "same arguments, another function";
  EXPECT_FALSE(FunctionOf(*a).IsSyntacticallyEqual(FunctionOf(*Call(u"Pos", Args(Col(u"t.x"))))));
  EXPECT_FALSE(a->IsConstant());
  EXPECT_TRUE(Call(u"Pos", Args(Str(u"a"), Str(u"b")))->IsConstant());
  // Constant although each evaluation gives another value, as NewGuidGivesFreshNonNullGuids shows.
  // Constancy therefore does not promise equal results.
  EXPECT_TRUE(Call(u"NewGuid", Args())->IsConstant());
  EXPECT_FALSE(a->IsAggregated());
  // The list does not follow argument order: t is used first, yet s is listed first.
  EXPECT_EQ(Call(u"Pos", Args(Col(u"t.x"), Col(u"s.y")))->InvolvedTables(), u"s,t");
  auto copy = a->Clone();
  // Destroys the original first, so the copy must own its whole tree, arguments included.
  a.reset();
  EXPECT_EQ(copy->SqlText(), u"POS([t.x], 'a')");
  copy->ReplaceAlias(u"t", u"R");
  EXPECT_EQ(copy->SqlText(), u"POS([R.x], 'a')");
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
  auto e = Call(u"Pos", Args(Str(u"a"), Call(u"LeftStr", Args(Str(u"abc"), Int(2)))));
  Counter counter;
  e->TraverseDepthFirst(counter);
  EXPECT_EQ(counter.Functions, 2);
  // The five are the Pos call, 'a', the LeftStr call, 'abc' and 2: a call used as an argument
  // counts once as an expression and once as a function.
  EXPECT_EQ(counter.Expressions, 5);
}

TEST_F(FunctionTest, NewGuidGivesFreshNonNullGuids) {
  auto e = Prepared(u"NewGuid");
  ASSERT_NE(e->DataType(), nullptr);
  EXPECT_EQ(e->DataType()->ColumnType(), kQvlTypeGuid);
  EXPECT_FALSE(e->DataType()->Nullable());
  const String first = ValueOf(*e);
  // Evaluates the same prepared node twice, so the value must not be kept from the first
  // evaluation.
  EXPECT_NE(first, ValueOf(*e));
}

}  // namespace
}  // namespace engine
