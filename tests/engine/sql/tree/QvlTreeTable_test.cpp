// Expressions and conditions over a real base table: columns read through
// the record accessor, typing of literals and parameters by the column they
// are compared with, preparation errors and the relations read.
#include <gtest/gtest.h>

#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "tests/engine/sql/tree/TreeBuilder.h"
#include "tests/engine/sql/tree/TreeTableFixture.h"

namespace engine::tree_test {
namespace {
namespace tree_table {

using Op = TQvlComparisonOperator;
// Builds condition and expression trees with the TreeBuilder helpers, prepares them against the
// fixture's context and checks their results on rows of a real table. Prepare has to run before
// Calculate or Evaluate, since it resolves the columns and types the literals and parameters. A
// prepared tree reads whatever record the accessor stands on, so a test must position it with
// First or Next, or let Select walk the table. Several tests evaluate one prepared tree on
// different rows or parameter values, so results must not stick to the tree.
const TQvlOuterReferenceCallback kNone;

// Turns an engine exception into its code so that a test can compare numbers. Other exception
// types pass through and fail the test.
template <class F>
int16_t CodeOf(F&& Action) {
  try {
    Action();
  } catch (const EQvlEngine& e) {
    return e.Code();
  }
  // 0 stands for "nothing was thrown", which lets a test also assert success.
  return 0;
}

class TreeOnTable : public TreeTableTest {
 protected:
  // Inside the tests this member hides the builder's free function of the same name, which is why
  // literals are written tree_test::Int.
  int64_t Int(TQvlExpression& E) {
    E.Prepare(Context.get(), {}, kNone);
    return IntValue(E);
  }
  bool Holds(TQvlSearchCondition& C, TQvlPrepareOptions Options = {}) {
    C.Prepare(Context.get(), Options, kNone);
    return C.Evaluate();
  }
  // The rows (by A) for which the condition holds.
  std::vector<int64_t> Select(TQvlSearchCondition& C, TQvlPrepareOptions Options = {}) {
    // Prepares on each call, so a condition given to Select twice, or prepared by the test before,
    // must stand being prepared again.
    C.Prepare(Context.get(), Options, kNone);
    std::vector<int64_t> rows;
    TQvlExpression& a = *ColA;
    // A separate tree from the condition, so it needs its own Prepare before it can name the
    // matching rows.
    a.Prepare(Context.get(), {}, kNone);
    // Both trees read through the accessor moved here. The rows come back in the accessor's order,
    // and the expected vectors rely on that order; any non-zero code ends the walk.
    for (int16_t r = Accessor().First(); r == 0; r = Accessor().Next())
      if (C.Evaluate()) rows.push_back(IntValue(a));
    return rows;
  }
  ExprPtr ColA = Col(u"A");
};

TEST_F(TreeOnTable, ArithmeticOverColumnsOfOneRow) {
  Append({8, 2, u"abc", PackDate(2023, 5, 12), 1.5});
  First();
  // A / B * B, A / B / B
  auto e = TermOf(Col(u"A"), {{dboDivide, Col(u"B").get()}, {dboMultiply, Col(u"B").get()}});
  e->Prepare(Context.get(), {}, kNone);
  // Left to right, 8 / 2 * 2 = 8; grouping from the right would give 8 / (2 * 2) = 2.
  EXPECT_DOUBLE_EQ(FloatValue(*e), 8.0);
  // TermOf clones the factors behind the raw pointers, and the temporary columns live until the
  // end of this statement, so nothing dangles.
  auto two = TermOf(Col(u"A"), {{dboDivide, Col(u"B").get()}, {dboDivide, Col(u"B").get()}});
  two->Prepare(Context.get(), {}, kNone);
  // 8 / 2 / 2 = 2, where 8 / (2 / 2) would be 8.
  EXPECT_DOUBLE_EQ(FloatValue(*two), 2.0);
  // 10 - 4 + 3 over literals and a column: A + 2 - 4 + 3 = 9.
  auto nine = Chain(tree_test::Int(10), dboMinus, Chain(tree_test::Int(4), dboPlus, tree_test::Int(3)));
  EXPECT_EQ(Int(*nine), 9);
  // The chain nests to the right, so Chain inverts the operators after a minus: 4 + 3 is stored as
  // 4 - 3, and 10 - (4 - 3) = 9 equals 10 - 4 + 3.
  EXPECT_EQ(nine->SqlText(), u"10 - (4 - (3))");
  auto mixed = Chain(Col(u"T.A"), dboMinus, Chain(Col(u"B"), dboPlus, tree_test::Int(3)));
  // With A = 8 and B = 2 the stored form gives 8 - (2 - 3) = 9.
  EXPECT_EQ(Int(*mixed), 9);
  EXPECT_EQ(mixed->SqlText(), u"[T.A] - ([B] - (3))");
}

TEST_F(TreeOnTable, ColumnReadAddsItsRelation) {
  Append({1, 2, u"x", std::nullopt, std::nullopt});
  First();
  auto e = Chain(Col(u"A"), dboPlus, tree_test::Int(1));
  e->Prepare(Context.get(), {}, kNone);
  TQvlDataValue v;
  TQvlRltnIdxSet read;
  e->Calculate(v, read);
  // Calculate reports the relation of each column it reads; the literal below must leave its set
  // empty.
  EXPECT_EQ(read, RltnIdxSetOf(RltnIdx));
  auto literal = tree_test::Int(1);
  TQvlRltnIdxSet none;
  literal->Prepare(Context.get(), {}, kNone);
  literal->Calculate(v, none);
  EXPECT_TRUE(none.none());

  auto c = Where(Cmp(Col(u"A"), Op::tcoEqual, tree_test::Int(1)));
  c->Prepare(Context.get(), {}, kNone);
  TQvlRltnIdxSet decided;
  EXPECT_TRUE(c->Evaluate(decided));
  EXPECT_EQ(decided, RltnIdxSetOf(RltnIdx));
}

TEST_F(TreeOnTable, DateLiteralConvertsWhenTheComparisonIsPrepared) {
  Append({1, 0, u"", PackDate(2023, 5, 12), 0});
  Append({2, 0, u"", PackDate(2023, 5, 13), 0});
  auto c = Where(Cmp(Col(u"D"), Op::tcoEqual, Str(u"2023-05-12")));
  // Points into the tree and is used again after Prepare, so the literal has to be converted in
  // this very node, not replaced by another.
  TQvlExpression* right = c->BooleanTerm()->BooleanFactor()->ExpressionRight();
  EXPECT_TRUE(IsStringTypeCode(right->DataType()->ColumnType())) << "a string when parsed";
  c->Prepare(Context.get(), {}, kNone);
  EXPECT_EQ(right->DataType()->ColumnType(), kQvlTypeDate) << "a date before the first row";
  // The converted value is already there before any row is read, so rows need no text conversion.
  EXPECT_EQ(right->SimpleFactor()->LiteralDataValue().Assigned, true);
  // Select prepares the condition a second time; the literal, now a date, must survive that.
  EXPECT_EQ(Select(*c), std::vector<int64_t>{1});
  EXPECT_EQ(c->SqlText(), u"[D] = DATE'2023-05-12'");

  auto b = Where(Between(Col(u"D"), Str(u"2023-01-01"), Str(u"2023-05-12")));
  b->Prepare(Context.get(), {}, kNone);
  // Between stores the lower bound in ExpressionRightEx and the upper one in ExpressionRight, so
  // this checks the lower bound.
  EXPECT_EQ(b->BooleanTerm()->BooleanFactor()->ExpressionRightEx()->DataType()->ColumnType(),
            kQvlTypeDate);
  // The upper bound is inclusive: 2023-05-12 equals it and matches, 2023-05-13 does not.
  EXPECT_EQ(Select(*b), std::vector<int64_t>{1});

  // February has no 30th day, so the conversion fails in Prepare, without any row being read.
  auto bad = Where(Cmp(Col(u"D"), Op::tcoEqual, Str(u"2023-02-30")));
  EXPECT_EQ(CodeOf([&] { bad->Prepare(Context.get(), {}, kNone); }), 137);
}

TEST_F(TreeOnTable, UnknownColumnIs50AtPrepare) {
  auto c = Where(Cmp(Col(u"Z"), Op::tcoEqual, tree_test::Int(1)));
  EXPECT_EQ(CodeOf([&] { c->Prepare(Context.get(), {}, kNone); }), 50);
  // Column A exists, but the qualifier U names no table of the context, which gives the same code
  // as an unknown column.
  auto q = Where(Cmp(Col(u"U.A"), Op::tcoEqual, tree_test::Int(1)));
  EXPECT_EQ(CodeOf([&] { q->Prepare(Context.get(), {}, kNone); }), 50);
}

TEST_F(TreeOnTable, ParameterTakesTheColumnsTypeAndMustBeSet) {
  Append({5, 1, u"abc", std::nullopt, 2.5});
  First();
  TQvlSqlVariableList variables;
  auto c = Where(Cmp(Col(u"F"), Op::tcoGreater, Param(u"Lower", variables)));
  c->Prepare(Context.get(), {}, kNone);
  // The test never adds a variable itself, so finding one shows that the parameter put its name
  // into the list.
  TQvlSqlVariable* lower = variables.FindVariable(u"Lower");
  ASSERT_NE(lower, nullptr);
  ASSERT_NE(lower->DataType(), nullptr);
  // The type comes from F, the column on the other side of the comparison.
  EXPECT_EQ(lower->DataType()->ColumnType(), kQvlTypeFloat);
  try {
    c->Evaluate();
    // Reached only when Evaluate does not throw for the unset parameter.
    FAIL();
  } catch (const EQvlNoValue& e) {
    EXPECT_EQ(e.Code(), 161);
    EXPECT_EQ(e.Name(), u":Lower");
  }
  TQvlDataValue v;
  lower->DataType()->SetDouble(v, 2.0);
  lower->SetValue(v, lower->DataType());
  // F is 2.5, so 2.5 > 2.0 holds, and with 3.0 below it does not. Neither binding is followed by a
  // new Prepare: Evaluate has to read the variable's current value.
  EXPECT_TRUE(c->Evaluate());
  lower->DataType()->SetDouble(v, 3.0);
  lower->SetValue(v, lower->DataType());
  EXPECT_FALSE(c->Evaluate());
}

TEST_F(TreeOnTable, AssignValueWritesTheColumnOfTheCurrentRecord) {
  Append({5, 1, u"abc", std::nullopt, 2.5});
  First();
  auto column = Col(u"B");
  column->Prepare(Context.get(), {}, kNone);
  // The record must be in edit state before the column is written, and Post stores the change.
  ASSERT_EQ(Accessor().Edit(), 0) << S.LastError();
  TQvlDataValue v;
  Int64Type()->SetInteger(v, 41);
  // The value travels with its own type, an Int64 here, while column B is a LongInt.
  column->SimpleFactor()->AssignValue(v, Int64Type());
  ASSERT_EQ(Accessor().Post(), 0) << S.LastError();
  // Positions on the row again so that the check reads the stored record and not the edit just
  // finished.
  First();
  EXPECT_EQ(IntValue(*column), 41);
  // Without a column to write to, the write fails as an internal error.
  auto unprepared = Col(u"B");
  EXPECT_EQ(CodeOf([&] { unprepared->SimpleFactor()->AssignValue(v, Int64Type()); }), 9999);
}

TEST_F(TreeOnTable, JokersOnAStringColumn) {
  Append({1, 0, u"Meier", std::nullopt, 0});
  Append({2, 0, u"Mei*", std::nullopt, 0});
  Append({3, 0, u"Müller", std::nullopt, 0});
  auto jokers = Where(Cmp(Col(u"C"), Op::tcoEqual, Str(u"Mei*")));
  // The trailing star becomes the LIKE wildcard, so "Mei" followed by anything matches, including
  // the row that holds a real star.
  EXPECT_EQ(Select(*jokers, {TQvlPrepareOption::tpoUseJokers}), (std::vector<int64_t>{1, 2}));
  // Prepare rewrites the node itself, which is why the operator and the SQL text both change.
  EXPECT_EQ(jokers->BooleanTerm()->BooleanFactor()->ComparisonOperator(), Op::tcoLike);
  EXPECT_EQ(jokers->SqlText(), u"[C] LIKE 'Mei%'");
  // A fresh tree is needed because the first one has been turned into LIKE for good.
  auto literal = Where(Cmp(Col(u"C"), Op::tcoEqual, Str(u"Mei*")));
  // Without the option the star is an ordinary character and only the identical text matches.
  EXPECT_EQ(Select(*literal), (std::vector<int64_t>{2}));
  // Only a trailing star and only for strings.
  auto inner = Where(Cmp(Col(u"C"), Op::tcoEqual, Str(u"M*r")));
  // Both "Meier" and "Müller" would fit M%r, so an empty result shows that an inner star is no
  // wildcard.
  EXPECT_TRUE(Select(*inner, {TQvlPrepareOption::tpoUseJokers}).empty());
}

TEST_F(TreeOnTable, NullsOfColumnsInConditions) {
  Append({1, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  Append({2, 2, u"x", std::nullopt, std::nullopt});
  Append({3, 4, u"y", std::nullopt, std::nullopt});
  auto isNull = Where(Cmp(Col(u"B"), Op::tcoIsNull));
  EXPECT_EQ(Select(*isNull), std::vector<int64_t>{1});
  auto notGreater = Where(Not(Cmp(Col(u"B"), Op::tcoGreater, tree_test::Int(3))));
  // B is NULL, 2 and 4: 2 > 3 is false and NOT makes it true, 4 > 3 turns false, and the unknown
  // of row 1 does not select.
  EXPECT_EQ(Select(*notGreater), std::vector<int64_t>{2}) << "NOT of unknown stays unknown";
  auto equalNull = Or(Where(Cmp(Col(u"B"), Op::tcoEqual, Col(u"F"))),
                      And(Cmp(Col(u"F"), Op::tcoIsNull), Cmp(Col(u"B"), Op::tcoIsNull)));
  // Runs before Prepare. However it reshapes the OR, the rows must stay those of the condition as
  // written.
  equalNull->Optimize();
  // F is NULL in all three rows, so B = F is never true and only row 1, where B is NULL as well,
  // passes through the second branch.
  EXPECT_EQ(Select(*equalNull), std::vector<int64_t>{1});
  auto like = Where(Not(Cmp(Col(u"C"), Op::tcoLike, Str(u"x%"))));
  // Unlike the comparison above, LIKE gives false on NULL, so NOT makes row 1 true; "x" matches
  // the pattern and drops out.
  EXPECT_EQ(Select(*like), (std::vector<int64_t>{1, 3})) << "LIKE on NULL is false";
}

// Integer comparisons run as compiled programs over the columns read in
// place: each condition gives the tree's truth values, NULL and NOT included.
TEST_F(TreeOnTable, IntegerConditionsGiveTheTreesTruth) {
  Append({1, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  Append({2, 3, std::nullopt, std::nullopt, std::nullopt});
  Append({3, -4, std::nullopt, std::nullopt, std::nullopt});
  Append({4, 1000, std::nullopt, std::nullopt, std::nullopt});
  Append({5, 0, std::nullopt, std::nullopt, std::nullopt});
  // Each call builds a new tree, since a condition takes ownership of its expressions and one tree
  // cannot serve two cases.
  const auto bTimesTwoPlusA = [] { return Chain(TermOf(Col(u"B"), {{dboMultiply, tree_test::Int(2).get()}}), dboPlus, Col(u"A")); };
  struct TCase {
    const char* Name;
    CondPtr Condition;
    std::vector<int64_t> Rows;
  };
  // For rows 2 to 5, B * 2 + A is 8, -5, 2004 and 5; A - B + 1 is 0, 8, -995 and 6; (A + B) * 2 is
  // 10, -2, 2008 and 10. In row 1 B is NULL, so that row is missing from a comparison and from its
  // NOT alike. A plain array is used because TCase holds a unique_ptr and cannot be copied out of
  // an initializer list.
  TCase cases[] = {
      {"B * 2 + A > 7", Where(Cmp(bTimesTwoPlusA(), Op::tcoGreater, tree_test::Int(7))), {2, 4}},
      {"NOT (B * 2 + A > 7)", Where(Not(Cmp(bTimesTwoPlusA(), Op::tcoGreater, tree_test::Int(7)))), {3, 5}},
      {"A - B + 1 < 1", Where(Cmp(Chain(Col(u"A"), dboMinus, Chain(Col(u"B"), dboPlus, tree_test::Int(1))), Op::tcoLess,
                                  tree_test::Int(1))),
       {2, 4}},
      {"B BETWEEN 0 AND 3", Where(Between(Col(u"B"), tree_test::Int(0), tree_test::Int(3))), {2, 5}},
      {"NOT B BETWEEN 0 AND 3", Where(Not(Between(Col(u"B"), tree_test::Int(0), tree_test::Int(3)))), {3, 4}},
      {"B IS NULL", Where(Cmp(Col(u"B"), Op::tcoIsNull)), {1}},
      {"B + A IS NOT NULL", Where(Cmp(Chain(Col(u"B"), dboPlus, Col(u"A")), Op::tcoIsNotNull)), {2, 3, 4, 5}},
      {"A MOD 2 = 0", Where(Cmp(TermOf(Col(u"A"), {{dboMod, tree_test::Int(2).get()}}), Op::tcoEqual, tree_test::Int(0))),
       {2, 4}},
      {"A DIV 2 = 1", Where(Cmp(TermOf(Col(u"A"), {{dboDiv, tree_test::Int(2).get()}}), Op::tcoEqual, tree_test::Int(1))),
       {2, 3}},
      {"(A + B) * 2 >= 10",
       Where(Cmp(TermOf(Paren(Chain(Col(u"A"), dboPlus, Col(u"B"))), {{dboMultiply, tree_test::Int(2).get()}}),
                 Op::tcoGreaterOrEqual, tree_test::Int(10))),
       {2, 4, 5}},
      {"B = B", Where(Cmp(Col(u"B"), Op::tcoEqual, Col(u"B"))), {2, 3, 4, 5}},
      {"B equal-null B", Where(Cmp(Col(u"B"), Op::tcoEqualNull, Col(u"B"))), {1, 2, 3, 4, 5}},
      {"B <> B + 1", Where(Cmp(Col(u"B"), Op::tcoUnequal, Chain(Col(u"B"), dboPlus, tree_test::Int(1)))),
       {2, 3, 4, 5}},
      {"B * 2 + A > 7 AND A < 4",
       And(Cmp(bTimesTwoPlusA(), Op::tcoGreater, tree_test::Int(7)), Cmp(Col(u"A"), Op::tcoLess, tree_test::Int(4))),
       {2}},
  };
  for (TCase& c : cases) EXPECT_EQ(Select(*c.Condition), c.Rows) << c.Name;
}

// A compiled condition reports the relations of the columns it read, and
// none when it reads no column.
TEST_F(TreeOnTable, IntegerConditionNamesTheRelationsItRead) {
  // With A = 2 and B = 3, B * 2 + A is 8: above 7 and below 70.
  Append({2, 3, std::nullopt, std::nullopt, std::nullopt});
  First();
  const auto own = static_cast<size_t>(Accessor().RltnIdx());
  const auto bTimesTwoPlusA = [] { return Chain(TermOf(Col(u"B"), {{dboMultiply, tree_test::Int(2).get()}}), dboPlus, Col(u"A")); };
  struct TCase {
    const char* Name;
    CondPtr Condition;
    bool Truth;
    bool ReadsTable;
  };
  TCase cases[] = {
      {"B * 2 + A > 7", Where(Cmp(bTimesTwoPlusA(), Op::tcoGreater, tree_test::Int(7))), true, true},
      {"B * 2 + A > 70", Where(Cmp(bTimesTwoPlusA(), Op::tcoGreater, tree_test::Int(70))), false, true},
      {"1 + 2 > 0", Where(Cmp(Chain(tree_test::Int(1), dboPlus, tree_test::Int(2)), Op::tcoGreater, tree_test::Int(0))),
       true, false},
  };
  for (TCase& c : cases) {
    c.Condition->Prepare(Context.get(), {}, kNone);
    TQvlRltnIdxSet read;
    EXPECT_EQ(c.Condition->Evaluate(read), c.Truth) << c.Name;
    // The relation is reported for a false result too, as the columns were read to reach it.
    EXPECT_EQ(read.test(own), c.ReadsTable) << c.Name;
    // The count rules out further relations, which testing the table's own bit would not show.
    EXPECT_EQ(read.count(), c.ReadsTable ? 1u : 0u) << c.Name;
  }
}

// A parameter is read again whenever it is bound anew, NULL included.
TEST_F(TreeOnTable, IntegerConditionReadsEachBindingOfItsParameter) {
  Append({1, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  Append({2, 3, std::nullopt, std::nullopt, std::nullopt});
  Append({5, 0, std::nullopt, std::nullopt, std::nullopt});
  TQvlSqlVariableList variables;
  // Untyped until the comparison types it.
  variables.AddVariable(std::make_unique<TQvlSqlVariable>(u"P", nullptr));
  auto c = Where(Cmp(Chain(TermOf(Col(u"B"), {{dboMultiply, tree_test::Int(2).get()}}), dboPlus, Col(u"A")),
                     Op::tcoGreater, Param(u"P", variables)));
  // Comes before the first binding, because bind takes the variable's type and only the comparison
  // supplies it.
  c->Prepare(Context.get(), {}, kNone);
  TQvlSqlVariable* p = variables.FindVariable(u"P");
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->DataType(), nullptr);
  const auto bind = [&](std::optional<int64_t> Value) {
    TQvlDataValue v;
    Value ? p->DataType()->SetInteger(v, *Value) : p->DataType()->SetNull(v);
    p->SetValue(v, p->DataType());
  };
  // B * 2 + A is NULL, 8 and 5 for the three rows. NULL stands between values and 0 comes after
  // it, so a value or a NULL flag kept from the previous pass would show.
  const std::pair<std::optional<int64_t>, std::vector<int64_t>> passes[] = {
      {7, {2}}, {4, {2, 5}}, {std::nullopt, {}}, {100, {}}, {0, {2, 5}}};
  for (const auto& [value, rows] : passes) {
    bind(value);
    EXPECT_EQ(Select(*c), rows) << (value ? *value : -1);
  }
}

// A zero divisor still raises the tree's error for the row that meets it.
TEST_F(TreeOnTable, IntegerConditionKeepsTheTreesErrors) {
  // The largest 32-bit divisor: 2 DIV 2147483647 is 0 and 2 MOD 2147483647 is 2.
  Append({2, 2147483647, std::nullopt, std::nullopt, std::nullopt});
  Append({3, 0, std::nullopt, std::nullopt, std::nullopt});
  First();
  auto quotient = Where(Cmp(TermOf(Col(u"A"), {{dboDiv, Col(u"B").get()}}), Op::tcoEqual, tree_test::Int(0)));
  quotient->Prepare(Context.get(), {}, kNone);
  auto remainder = Where(Cmp(TermOf(Col(u"A"), {{dboMod, Col(u"B").get()}}), Op::tcoEqual, tree_test::Int(2)));
  remainder->Prepare(Context.get(), {}, kNone);
  // The inner check covers the truth value, the outer one that nothing was thrown.
  EXPECT_EQ(CodeOf([&] { EXPECT_TRUE(quotient->Evaluate()); }), 0);
  EXPECT_EQ(CodeOf([&] { EXPECT_TRUE(remainder->Evaluate()); }), 0);
  // Moves to the row with B = 0 without preparing again. The divisor is a column, so the error can
  // only come from evaluating this row.
  ASSERT_EQ(Accessor().Next(), 0);
  EXPECT_EQ(CodeOf([&] { quotient->Evaluate(); }), 178);
  EXPECT_EQ(CodeOf([&] { remainder->Evaluate(); }), 178);
}

}  // namespace tree_table
}  // namespace
}  // namespace engine::tree_test
