// Search conditions: three-valued logic with its short cuts, the predicates
// over NULLs, preparation errors, the rewrites of Optimize and the texts.
#include "engine/sql/tree/QvlSearchCondition.h"

#include <gtest/gtest.h>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/QvlTextUtils.h"
#include "tests/engine/sql/tree/TreeBuilder.h"

namespace engine {
namespace {
namespace search_condition {

using namespace tree_test;
using Op = TQvlComparisonOperator;
using TV = TQvlTruthValue;

// Builds condition trees by hand and checks what they evaluate to, how Optimize rewrites them and
// how they print. A condition holds a term and, for OR, a further condition; a term holds a factor
// and, for AND, a further term; a factor is a predicate or a nested condition in parentheses.
// Truth prepares a tree and then evaluates it, and CodeOf turns an engine error raised on the way
// into its code. Evaluated trees use literals and parameters, while column operands appear in the
// tests of texts and rewrites, which do not evaluate them. Where a tree is both optimized and
// evaluated, Optimize comes first.
const TQvlOuterReferenceCallback kNone;

// Returns 0 when Action finishes without an engine error, and Message is then left as it was.
// Exceptions of other types pass through and fail the test.
template <class F>
int16_t CodeOf(F&& Action, String* Message = nullptr) {
  try {
    Action();
  } catch (const EQvlEngine& e) {
    if (Message) *Message = e.Message();
    return e.Code();
  }
  return 0;
}

// Prepare must precede evaluation and changes the tree passed in. The set of read indexes is
// required by DoEvaluate but not looked at here.
TV Truth(TQvlSearchCondition& C, TQvlPrepareOptions Options = {}) {
  C.Prepare(nullptr, Options, kNone);
  TQvlRltnIdxSet read;
  return C.DoEvaluate(read);
}

// Wraps the factor in a condition of its own. That temporary lives until the whole return
// expression is done, so passing it by reference is enough.
TV Truth(FactorPtr F) { return Truth(*Where(std::move(F))); }

// A factor of a known truth value.
FactorPtr Known(TV Value) {
  // Uses literals alone, so no variables or rows are needed. Unknown comes from comparing NULL
  // with 1.
  switch (Value) {
    case TV::tvTrue:
      return Cmp(Int(1), Op::tcoEqual, Int(1));
    case TV::tvFalse:
      return Cmp(Int(1), Op::tcoEqual, Int(2));
    default:
      return Cmp(Null(), Op::tcoEqual, Int(1));
  }
}

const char* Name(TV Value) {
  return Value == TV::tvTrue ? "true" : Value == TV::tvFalse ? "false" : "unknown";
}

TEST(QvlSearchCondition, ThreeValuedAndOrNot) {
  const TV T = TV::tvTrue, F = TV::tvFalse, U = TV::tvUnknown;
  struct Row {
    TV A, B, And, Or;
  };
  // Lists all nine pairs, both orders of each mix included, because the left operand decides
  // whether the right one is reached.
  const Row rows[] = {
      {T, T, T, T}, {T, F, F, T}, {T, U, U, T}, {F, T, F, T}, {F, F, F, F},
      {F, U, F, U}, {U, T, U, T}, {U, F, F, U}, {U, U, U, U},
  };
  // Each tree is built afresh, since And and Or take over their operands. An unknown left side
  // settles nothing: unknown AND false is still false, and unknown OR true is still true.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(Name(r.A)) + " " + Name(r.B));
    EXPECT_EQ(Truth(*And(Known(r.A), Known(r.B))), r.And);
    EXPECT_EQ(Truth(*Or(Where(Known(r.A)), Where(Known(r.B)))), r.Or);
  }
  EXPECT_EQ(Truth(Not(Known(T))), F);
  EXPECT_EQ(Truth(Not(Known(F))), T);
  EXPECT_EQ(Truth(Not(Known(U))), U);
  EXPECT_EQ(Truth(Nested(Where(Known(U)), true)), U);
  // Evaluate answers true only for true.
  auto unknown = Where(Known(U));
  unknown->Prepare(nullptr, {}, kNone);
  EXPECT_FALSE(unknown->Evaluate());
}

TEST(QvlSearchCondition, ShortCutsSkipTheRest) {
  // The rest would fail (an unset parameter); false AND ... and true OR ...
  // never reach it.
  TQvlSqlVariableList variables;
  // P has a type but no value, so Prepare accepts the whole tree and the error can arise only in
  // evaluation.
  variables.AddVariable(std::make_unique<TQvlSqlVariable>(u"P", Int64Type()));
  EXPECT_EQ(Truth(*And(Known(TV::tvFalse), Cmp(Param(u"P", variables), Op::tcoEqual, Int(1)))),
            TV::tvFalse);
  EXPECT_EQ(Truth(*Or(Where(Known(TV::tvTrue)), Where(Cmp(Param(u"P", variables), Op::tcoEqual, Int(1))))),
            TV::tvTrue);
  // The counterpart to the two checks above: after a true left side the AND has to read P, and the
  // missing value raises 161.
  EXPECT_EQ(CodeOf([&] {
              Truth(*And(Known(TV::tvTrue), Cmp(Param(u"P", variables), Op::tcoEqual, Int(1))));
            }),
            161);
}

TEST(QvlSearchCondition, ComparisonsWithNull) {
  EXPECT_EQ(Truth(Cmp(Null(), Op::tcoEqual, Null())), TV::tvUnknown);
  EXPECT_EQ(Truth(Cmp(Int(1), Op::tcoUnequal, Null())), TV::tvUnknown);
  // Unlike plain equality, this operator treats NULL as a comparable value: two NULLs give true,
  // and NULL against 1 gives false instead of unknown.
  EXPECT_EQ(Truth(Cmp(Null(), Op::tcoEqualNull, Null())), TV::tvTrue);
  EXPECT_EQ(Truth(Cmp(Int(1), Op::tcoEqualNull, Null())), TV::tvFalse);
  EXPECT_EQ(Truth(Cmp(Int(1), Op::tcoEqualNull, Int(1))), TV::tvTrue);
  // Each row holds the results of comparing 1, 2 and 3 with 2, in that order.
  const struct {
    Op Operator;
    TV Less, Equal, Greater;
  } rows[] = {
      {Op::tcoEqual, TV::tvFalse, TV::tvTrue, TV::tvFalse},
      {Op::tcoUnequal, TV::tvTrue, TV::tvFalse, TV::tvTrue},
      {Op::tcoLess, TV::tvTrue, TV::tvFalse, TV::tvFalse},
      {Op::tcoLessOrEqual, TV::tvTrue, TV::tvTrue, TV::tvFalse},
      {Op::tcoGreater, TV::tvFalse, TV::tvFalse, TV::tvTrue},
      {Op::tcoGreaterOrEqual, TV::tvFalse, TV::tvTrue, TV::tvTrue},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(QvlOperatorSqlText(r.Operator)));
    EXPECT_EQ(Truth(Cmp(Int(1), r.Operator, Int(2))), r.Less);
    EXPECT_EQ(Truth(Cmp(Int(2), r.Operator, Int(2))), r.Equal);
    EXPECT_EQ(Truth(Cmp(Int(3), r.Operator, Int(2))), r.Greater);
    EXPECT_EQ(Truth(Cmp(Null(), r.Operator, Int(2))), TV::tvUnknown);
  }
}

TEST(QvlSearchCondition, BetweenOverNulls) {
  EXPECT_EQ(Truth(Between(Int(2), Int(1), Int(3))), TV::tvTrue);
  EXPECT_EQ(Truth(Between(Int(0), Int(1), Int(3))), TV::tvFalse);
  EXPECT_EQ(Truth(Between(Int(4), Int(1), Int(3))), TV::tvFalse);
  EXPECT_EQ(Truth(Between(Null(), Int(1), Int(3))), TV::tvUnknown);
  // 2 <= 3 holds, so the outcome hangs on the NULL lower bound and stays unknown.
  EXPECT_EQ(Truth(Between(Int(2), Null(), Int(3))), TV::tvUnknown);
  EXPECT_EQ(Truth(Between(Int(2), Int(1), Null())), TV::tvUnknown);
  // Above the upper bound: false without looking at the lower one.
  EXPECT_EQ(Truth(Between(Int(5), Null(), Int(3))), TV::tvFalse);
  EXPECT_EQ(Truth(Not(Between(Int(2), Null(), Int(3)))), TV::tvUnknown);
}

TEST(QvlSearchCondition, InWithNullMembersInAnyOrder) {
  EXPECT_EQ(Truth(In(Int(1), Int(1), Null())), TV::tvTrue);
  // A NULL met first must not end the search, because the later 1 still makes the result true.
  EXPECT_EQ(Truth(In(Int(1), Null(), Int(1))), TV::tvTrue);
  // Without a match the NULL member counts: 2 = 1 is false but 2 = NULL is unknown, so the whole
  // is unknown and not false.
  EXPECT_EQ(Truth(In(Int(2), Int(1), Null())), TV::tvUnknown);
  EXPECT_EQ(Truth(In(Int(2), Null(), Int(1))), TV::tvUnknown);
  EXPECT_EQ(Truth(In(Int(2), Int(1), Int(3))), TV::tvFalse);
  EXPECT_EQ(Truth(In(Null(), Int(1), Int(3))), TV::tvUnknown);
  // Negation keeps unknown, so NOT IN over a list with a NULL is not true even when no member
  // matches.
  EXPECT_EQ(Truth(Not(In(Int(2), Null(), Int(1)))), TV::tvUnknown);
  EXPECT_EQ(Truth(Not(In(Int(2), Int(1), Int(3)))), TV::tvTrue);
}

class StringPredicates : public ::testing::Test {
 protected:
  // A string parameter holding Text, or NULL.
  ExprPtr S(const char16_t* Text) {
    // Each call takes the next letter, Sa, Sb and so on, so two operands of one predicate do not
    // share a variable.
    const String name = u"S" + String(1, static_cast<char16_t>(u'a' + Count++));
    const TQvlDataType* type = TQvlDataType::GetQuorvelPLDataType(kQvlTypeWideString);
    auto* variable = Variables.AddVariable(std::make_unique<TQvlSqlVariable>(name, type));
    TQvlDataValue v;
    if (Text)
      type->SetWideString(v, Text);
    else
      type->SetNull(v);
    // A value is set even for NULL: a parameter without one would raise an error when evaluated,
    // where a NULL takes part in the predicate.
    variable->SetValue(v, type);
    return Param(name, Variables);
  }
  // An Escape of 0 means that no escape character applies, so every character other than the
  // wildcards stands for itself.
  FactorPtr Like(ExprPtr Left, ExprPtr Pattern, char16_t Escape = 0) {
    auto f = Cmp(std::move(Left), Op::tcoLike, std::move(Pattern));
    f->SetLikeEscapeChar(Escape);
    return f;
  }
  // Lives as long as the test, and so outlasts the conditions built from its parameters.
  TQvlSqlVariableList Variables;
  int Count = 0;
};

TEST_F(StringPredicates, LikeWithEscapeAndNulls) {
  EXPECT_EQ(Truth(Like(S(u"abc"), S(u"a%"))), TV::tvTrue);
  EXPECT_EQ(Truth(Like(S(u"abc"), S(u"a_c"))), TV::tvTrue);
  // An underscore stands for exactly one character, so the two-character pattern cannot cover abc.
  EXPECT_EQ(Truth(Like(S(u"abc"), S(u"a_"))), TV::tvFalse);
  // The escape takes away the wildcard meaning of the percent sign: a!%b then matches a%b but not
  // axb.
  EXPECT_EQ(Truth(Like(S(u"a%b"), S(u"a!%b"), u'!')), TV::tvTrue);
  EXPECT_EQ(Truth(Like(S(u"axb"), S(u"a!%b"), u'!')), TV::tvFalse);
  // With no escape set, the exclamation mark is an ordinary character, and axb does not contain
  // it.
  EXPECT_EQ(Truth(Like(S(u"axb"), S(u"a!%b"))), TV::tvFalse);
  // A NULL operand makes LIKE false, not unknown; so its negation is true.
  EXPECT_EQ(Truth(Like(S(nullptr), S(u"a%"))), TV::tvFalse);
  EXPECT_EQ(Truth(Like(S(u"a"), S(nullptr))), TV::tvFalse);
  EXPECT_EQ(Truth(Not(Like(S(nullptr), S(u"a%")))), TV::tvTrue);
}

TEST_F(StringPredicates, HasIsCaseSensitiveAndFalseOnNull) {
  EXPECT_EQ(Truth(Cmp(S(u"Abc"), Op::tcoHas, S(u"a"))), TV::tvFalse);
  // The left operand is searched for the right one at any position, here from the second character
  // on.
  EXPECT_EQ(Truth(Cmp(S(u"Abc"), Op::tcoHas, S(u"bc"))), TV::tvTrue);
  EXPECT_EQ(Truth(Cmp(S(nullptr), Op::tcoHas, S(u"a"))), TV::tvFalse);
  EXPECT_EQ(Truth(Cmp(S(u"abc"), Op::tcoHas, S(nullptr))), TV::tvFalse);
  EXPECT_EQ(Truth(Not(Cmp(S(u"abc"), Op::tcoHas, S(nullptr)))), TV::tvTrue);
}

TEST_F(StringPredicates, IsNullAndIsNotNull) {
  EXPECT_EQ(Truth(Cmp(S(nullptr), Op::tcoIsNull)), TV::tvTrue);
  // An empty string is a value and does not count as NULL.
  EXPECT_EQ(Truth(Cmp(S(u""), Op::tcoIsNull)), TV::tvFalse);
  EXPECT_EQ(Truth(Cmp(S(nullptr), Op::tcoIsNotNull)), TV::tvFalse);
  EXPECT_EQ(Truth(Cmp(S(u"x"), Op::tcoIsNotNull)), TV::tvTrue);
  EXPECT_EQ(Truth(Not(Cmp(S(nullptr), Op::tcoIsNull))), TV::tvFalse);
  EXPECT_EQ(Truth(Cmp(Null(), Op::tcoIsNull)), TV::tvTrue);
}

TEST_F(StringPredicates, JokersTurnATrailingStarIntoLike) {
  const TQvlPrepareOptions jokers{TQvlPrepareOption::tpoUseJokers};
  EXPECT_EQ(Truth(*Where(Cmp(S(u"Meier"), Op::tcoEqual, Str(u"Mei*"))), jokers), TV::tvTrue);
  // Without the option the star is an ordinary character, so Meier differs from Mei* while the
  // literal text Mei* equals it.
  EXPECT_EQ(Truth(*Where(Cmp(S(u"Meier"), Op::tcoEqual, Str(u"Mei*")))), TV::tvFalse);
  EXPECT_EQ(Truth(*Where(Cmp(S(u"Mei*"), Op::tcoEqual, Str(u"Mei*")))), TV::tvTrue);
  // Meier differs from the literal text Mei*, hence true. Had the pattern been applied, Meier
  // would match it and the result would be false.
  EXPECT_EQ(Truth(*Where(Cmp(S(u"Meier"), Op::tcoUnequal, Str(u"Mei*"))), jokers), TV::tvTrue)
      << "only equality becomes LIKE";
}

TEST(QvlSearchCondition, PrepareErrors) {
  TQvlSqlVariableList variables;
  String message;
  // Neither side has a type to lend to the other. The message names P, the left operand.
  EXPECT_EQ(CodeOf([&] { Truth(Cmp(Param(u"P", variables), Op::tcoEqual, Param(u"Q", variables))); },
                   &message),
            144);
  EXPECT_EQ(message, u"Type of column, parameter or variable \":P\" is not known");
  EXPECT_EQ(CodeOf([&] { Truth(Cmp(Int(1), Op::tcoLike, Str(u"1"))); }, &message), 44);
  // This message has a space after the arrow, unlike the one for dates below; both are compared
  // exactly.
  EXPECT_EQ(message, u"Type mismatch: " + Int64Type()->SqlName() + u"-> String");
  EXPECT_EQ(CodeOf([&] { Truth(Cmp(Lit(u"2023-01-01", kQvlTypeDate), Op::tcoEqual, Flt(1))); },
                   &message),
            44);
  // The right operand's type comes first and the left operand's type is the target.
  EXPECT_EQ(message, u"Type mismatch: " + FloatType()->SqlName() + u"->" +
                         TQvlDataType::GetDataType(kQvlTypeDate, true, 6)->SqlName());
  // A parameter compared with a typed operand takes its type.
  variables.AddVariable(std::make_unique<TQvlSqlVariable>(u"R", nullptr));
  // R starts without a type. The sum on the left is Int64, and Prepare hands that type to the
  // variable itself, not just to the expression that uses it.
  auto c = Where(Cmp(Chain(Int(1), dboPlus, Int(1)), Op::tcoEqual, Param(u"R", variables)));
  c->Prepare(nullptr, {}, kNone);
  ASSERT_NE(variables.FindVariable(u"R")->DataType(), nullptr);
  EXPECT_EQ(variables.FindVariable(u"R")->DataType()->ColumnType(), kQvlTypeInt64);
}

TEST(QvlSearchCondition, OperatorTables) {
  EXPECT_EQ(QvlNegatedOperator(Op::tcoLess), Op::tcoGreaterOrEqual);
  EXPECT_EQ(QvlNegatedOperator(Op::tcoIsNull), Op::tcoIsNotNull);
  // tcoNone says that no single operator expresses the negation, so a negated LIKE has to keep its
  // NOT.
  EXPECT_EQ(QvlNegatedOperator(Op::tcoLike), Op::tcoNone);
  // Exchanging means swapping the operands, not negating: a < b becomes b > a, whereas its
  // negation is a >= b.
  EXPECT_EQ(QvlExchangedOperator(Op::tcoLess), Op::tcoGreater);
  EXPECT_EQ(QvlExchangedOperator(Op::tcoGreaterOrEqual), Op::tcoLessOrEqual);
  EXPECT_EQ(QvlExchangedOperator(Op::tcoIsNull), Op::tcoNone);
  EXPECT_EQ(QvlOperatorSqlText(Op::tcoIsNotNull), u"IS NOT NULL");
  // This operator has no SQL spelling of its own. A factor that uses it prints the long form with
  // OR and IS NULL instead.
  EXPECT_EQ(QvlOperatorSqlText(Op::tcoEqualNull), u"<unknown op>");
  EXPECT_EQ(QvlOperatorQplText(Op::tcoIsNull), u"<unknown op>");
  EXPECT_EQ(QvlOperatorQplText(Op::tcoFullTextRank), u"FULLTEXTRANK");
}

// --- Optimize ---------------------------------------------------------------

CondPtr EqualOrBothNull(FactorPtr Equal, ExprPtr NullA, ExprPtr NullB) {
  // Gives the exact shape the rewrite looks for: one equality, OR, and a second branch of two IS
  // NULL factors joined by AND.
  return Or(Where(std::move(Equal)),
            And(Cmp(std::move(NullA), Op::tcoIsNull), Cmp(std::move(NullB), Op::tcoIsNull)));
}

TEST(QvlSearchConditionOptimize, EqualityWithNullsBecomesOneFactor) {
  // Besides the plain form, the rewrite must accept the NULL tests in swapped order and other
  // letter case, and a negated <> in place of the equality.
  const struct {
    CondPtr Condition;
  } cases[] = {
      {EqualOrBothNull(Cmp(Col(u"a"), Op::tcoEqual, Col(u"b")), Col(u"a"), Col(u"b"))},
      {EqualOrBothNull(Cmp(Col(u"a"), Op::tcoEqual, Col(u"b")), Col(u"B"), Col(u"A"))},
      {EqualOrBothNull(Not(Cmp(Col(u"a"), Op::tcoUnequal, Col(u"b"))), Col(u"a"), Col(u"b"))},
  };
  // The reference is const, but that covers the pointer and not the condition behind it, so
  // Optimize may still change the tree.
  for (const auto& c : cases) {
    c.Condition->Optimize();
    // The second OR branch is gone and its meaning now sits in the single factor that is read
    // next.
    ASSERT_EQ(c.Condition->SearchCondition(), nullptr);
    TQvlBooleanFactor* f = c.Condition->BooleanTerm()->BooleanFactor();
    EXPECT_EQ(f->ComparisonOperator(), Op::tcoEqualNull);
    EXPECT_FALSE(f->IsNot());
    // The text spells the operator out in parentheses, and all three cases end up the same,
    // including the one written with NOT and <>.
    EXPECT_EQ(c.Condition->SqlText(), u"([a] = [b] OR [a] IS NULL AND [b] IS NULL)");
  }
  // True for two NULLs.
  auto nulls = EqualOrBothNull(Cmp(Null(), Op::tcoEqual, Null()), Null(), Null());
  // NULL = NULL alone is unknown; the two IS NULL tests made the original true, and the merged
  // factor must keep that.
  nulls->Optimize();
  EXPECT_EQ(Truth(*nulls), TV::tvTrue);
}

TEST(QvlSearchConditionOptimize, NonCasesStayAsWritten) {
  // The second branch tests that both are not NULL, so the operators alone look right and the NOT
  // flags have to be checked.
  auto negatedNulls = Or(Where(Cmp(Col(u"a"), Op::tcoEqual, Col(u"b"))),
                         And(Not(Cmp(Col(u"a"), Op::tcoIsNull)), Not(Cmp(Col(u"b"), Op::tcoIsNull))));
  // The second branch is one nested factor here, not two factors, and the rewrite does not look
  // inside the parentheses.
  auto parenthesised =
      Or(Where(Cmp(Col(u"a"), Op::tcoEqual, Col(u"b"))),
         Where(Nested(And(Cmp(Col(u"a"), Op::tcoIsNull), Cmp(Col(u"b"), Op::tcoIsNull)))));
  // One NULL test concerns a column that the equality does not compare.
  auto otherColumn = EqualOrBothNull(Cmp(Col(u"a"), Op::tcoEqual, Col(u"b")), Col(u"a"), Col(u"c"));
  // A negated equality is an inequality, so merging it would reverse the first branch.
  auto notEqual = EqualOrBothNull(Not(Cmp(Col(u"a"), Op::tcoEqual, Col(u"b"))), Col(u"a"), Col(u"b"));
  // The first two branches alone would qualify, but the third one blocks the rewrite.
  auto threeBranches = Or(EqualOrBothNull(Cmp(Col(u"a"), Op::tcoEqual, Col(u"b")), Col(u"a"), Col(u"b")),
                          Where(Cmp(Col(u"c"), Op::tcoIsNull)));
  for (TQvlSearchCondition* c :
       {negatedNulls.get(), parenthesised.get(), otherColumn.get(), notEqual.get(), threeBranches.get()}) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c->SqlText()));
    c->Optimize();
    EXPECT_NE(c->SearchCondition(), nullptr);
    EXPECT_NE(c->BooleanTerm()->BooleanFactor()->ComparisonOperator(), Op::tcoEqualNull);
  }
  EXPECT_EQ(parenthesised->SqlText(), u"[a] = [b] OR ([a] IS NULL AND [b] IS NULL)");
}

TEST(QvlSearchConditionOptimize, RedundantParenthesesAndDoubleNegation) {
  auto twice = Where(Nested(Where(Nested(Where(Cmp(Col(u"a"), Op::tcoEqual, Int(1)))))));
  EXPECT_EQ(twice->SqlText(), u"(([a] = 1))");
  twice->Optimize();
  EXPECT_EQ(twice->SqlText(), u"[a] = 1");

  // The outer and inner NOT cancel each other, and the parentheses between them go as well.
  auto notNot = Where(Not(Nested(Where(Not(Cmp(Col(u"a"), Op::tcoEqual, Int(1)))))));
  EXPECT_EQ(notNot->SqlText(), u"NOT (NOT [a] = 1)");
  notNot->Optimize();
  EXPECT_EQ(notNot->SqlText(), u"[a] = 1");

  // These parentheses must stay: without them NOT would apply to [a] = 1 alone.
  auto keeps = Where(Not(Nested(And(Cmp(Col(u"a"), Op::tcoEqual, Int(1)), Cmp(Col(u"b"), Op::tcoEqual, Int(2))))));
  keeps->Optimize();
  EXPECT_EQ(keeps->SqlText(), u"NOT ([a] = 1 AND [b] = 2)");

  // Inside a term: x AND (y) becomes x AND y; the nested equality rewrite
  // happens inside the parentheses.
  auto inner = Where(Cmp(Col(u"c"), Op::tcoEqual, Int(3)));
  // Hangs the nested condition behind [c] = 3 as a second AND factor.
  inner->BooleanTerm()->SetBooleanTerm(TQvlBooleanTerm::CreateSimple(Nested(
      EqualOrBothNull(Cmp(Col(u"a"), Op::tcoEqual, Col(u"b")), Col(u"a"), Col(u"b")))));
  inner->Optimize();
  EXPECT_EQ(inner->SqlText(), u"[c] = 3 AND ([a] = [b] OR [a] IS NULL AND [b] IS NULL)");
  // The second factor carries the operator directly, so the nesting is gone and the parentheses in
  // the text come from the merged factor itself.
  EXPECT_EQ(inner->BooleanTerm()->BooleanTerm()->BooleanFactor()->ComparisonOperator(),
            Op::tcoEqualNull);
}

// --- Texts, copies, rewrites ---------------------------------------------

TEST(QvlSearchCondition, SqlTexts) {
  EXPECT_EQ(Where(In(Col(u"x"), Int(1), Int(2)))->SqlText(), u"[x] IN (1, 2)");
  EXPECT_EQ(Where(Between(Col(u"x"), Int(1), Int(2)))->SqlText(), u"[x] BETWEEN 1 AND 2");
  EXPECT_EQ(Where(Not(Between(Col(u"x"), Int(1), Int(2))))->SqlText(), u"NOT [x] BETWEEN 1 AND 2");
  EXPECT_EQ(Where(Cmp(Col(u"x"), Op::tcoIsNotNull))->SqlText(), u"[x] IS NOT NULL");
  auto like = Cmp(Col(u"c"), Op::tcoLike, Str(u"a!%"));
  like->SetLikeEscapeChar(u'!');
  EXPECT_EQ(Where(std::move(like))->SqlText(), u"[c] LIKE 'a!%' ESCAPE '!'");
  // A quote is doubled in both places, inside the pattern literal and as the escape character,
  // which gives four quotes in a row at the end.
  auto quote = Cmp(Col(u"c"), Op::tcoLike, Str(u"a'%"));
  quote->SetLikeEscapeChar(u'\'');
  EXPECT_EQ(Where(std::move(quote))->SqlText(), u"[c] LIKE 'a''%' ESCAPE ''''");
  EXPECT_EQ(Where(Cmp(Col(u"c"), Op::tcoHas, Str(u"x")))->SqlText(), u"[c] HAS 'x'");
  // AND binds tighter than OR, so the second branch needs no parentheses.
  EXPECT_EQ(Or(Where(Known(TV::tvTrue)), And(Known(TV::tvFalse), Known(TV::tvTrue)))->SqlText(),
            u"1 = 1 OR 1 = 2 AND 1 = 1");
}

TEST(QvlSearchCondition, ProceduralTexts) {
  EXPECT_EQ(Where(In(Col(u"x"), Int(1), Int(2)))->EasyText(), u"${x} in [1, 2]");
  EXPECT_EQ(Where(Between(Col(u"x"), Int(1), Int(2)))->EasyText(), u"${x} VON 1 BIS 2");
  EXPECT_EQ(Where(Cmp(Col(u"x"), Op::tcoIsNull))->EasyText(), u"IsUndef(${x})");
  EXPECT_EQ(Where(Cmp(Col(u"x"), Op::tcoIsNotNull))->EasyText(), u"NOT IsUndef (${x})");
  EXPECT_EQ(Where(Cmp(Col(u"x"), Op::tcoLess, Int(3)))->EasyText(), u"${x} < 3");
  // The procedural text has its own wildcards: the percent sign turns into a star and the
  // underscore into a question mark.
  EXPECT_EQ(Where(Cmp(Col(u"c"), Op::tcoLike, Str(u"a%b_")))->EasyText(),
            u"${c} LIKE " + QuoteExprString(u"a*b?"));
  auto exists = std::make_unique<TQvlBooleanFactor>();
  exists->SetComparisonOperator(Op::tcoExists);
  EXPECT_EQ(Where(std::move(exists))->EasyText(), u"Exists(1)");
  // A parameter (no engine text) compared with "=" or "<>".
  TQvlSqlVariableList variables;
  EXPECT_EQ(Where(Cmp(Col(u"x"), Op::tcoEqual, Param(u"P", variables)))->EasyText(), u"NOT ${x}");
  EXPECT_EQ(Where(Cmp(Col(u"x"), Op::tcoUnequal, Param(u"P", variables)))->EasyText(), u"${x}");
  // Less has no such reduced form, so asking for the text raises 44.
  EXPECT_EQ(CodeOf([&] { (void)Where(Cmp(Col(u"x"), Op::tcoLess, Param(u"P", variables)))->EasyText(); }),
            44);
}

TEST(QvlSearchCondition, CloneEvaluatesAlike) {
  auto c = Or(Where(In(Int(2), Null(), Int(1))), Where(Between(Int(2), Int(1), Int(3))));
  c->Prepare(nullptr, {}, kNone);
  // Copied after Prepare and evaluated without another one, so the clone must carry over the
  // prepared state and not depend on the original, which is destroyed next.
  auto copy = c->Clone();
  c.reset();
  EXPECT_EQ(copy->SqlText(), u"2 IN (NULL, 1) OR 2 BETWEEN 1 AND 3");
  // The IN branch is unknown because of its NULL member, so the true result comes from BETWEEN.
  EXPECT_TRUE(copy->Evaluate());
}

TEST(QvlSearchCondition, DeleteFactor) {
  // Builds a = 1 AND b = 2 AND c = 3. And joins two factors, so the third is attached to the
  // second term by hand.
  auto threeFactors = [] {
    auto c = And(Cmp(Col(u"a"), Op::tcoEqual, Int(1)), Cmp(Col(u"b"), Op::tcoEqual, Int(2)));
    c->BooleanTerm()->BooleanTerm()->SetBooleanTerm(
        TQvlBooleanTerm::CreateSimple(Cmp(Col(u"c"), Op::tcoEqual, Int(3))));
    return c;
  };
  auto middle = threeFactors();
  EXPECT_FALSE(middle->DeleteFactor(middle->BooleanTerm()->BooleanTerm()->BooleanFactor()));
  EXPECT_EQ(middle->SqlText(), u"[a] = 1 AND [c] = 3");
  auto first = threeFactors();
  // When the first factor goes, the following ones move up and take its place.
  EXPECT_FALSE(first->DeleteFactor(first->BooleanTerm()->BooleanFactor()));
  EXPECT_EQ(first->SqlText(), u"[b] = 2 AND [c] = 3");
  auto only = Where(Cmp(Col(u"a"), Op::tcoEqual, Int(1)));
  // True reports that the only factor was removed and nothing is left of the condition, so the
  // caller has to drop it.
  EXPECT_TRUE(only->DeleteFactor(only->BooleanTerm()->BooleanFactor()));
  auto branches = Or(Where(Cmp(Col(u"a"), Op::tcoEqual, Int(1))), Where(Cmp(Col(u"b"), Op::tcoEqual, Int(2))));
  // The first branch becomes empty, but the condition survives by taking over the second branch,
  // hence false.
  EXPECT_FALSE(branches->DeleteFactor(branches->BooleanTerm()->BooleanFactor()));
  EXPECT_EQ(branches->SqlText(), u"[b] = 2");
  TQvlBooleanFactor stranger;
  // A factor that is not in the tree changes nothing and also returns false, so false does not
  // tell whether something was deleted.
  EXPECT_FALSE(branches->DeleteFactor(&stranger));
  EXPECT_EQ(branches->SqlText(), u"[b] = 2");
}

TEST(QvlSearchCondition, AppendFactorJoinsWithAnd) {
  // Both sides are put in parentheses. Without them the OR on the right would split the result,
  // and 1 = 1 would make it true whatever [a] holds.
  auto both = TQvlSearchCondition::AppendFactor(Where(Cmp(Col(u"a"), Op::tcoEqual, Int(1))),
                                                Or(Where(Known(TV::tvFalse)), Where(Known(TV::tvTrue))));
  EXPECT_EQ(both->SqlText(), u"([a] = 1) AND (1 = 2 OR 1 = 1)");
}

TEST(QvlSearchCondition, ReplaceAliasReachesEveryOperand) {
  // Covers an IN member, the BETWEEN bounds and a nested condition. The alias u stays, and T.w is
  // replaced although its case differs.
  auto c = Or(Where(In(Col(u"t.x"), Col(u"t.y"))),
              Where(Nested(Where(Between(Col(u"t.z"), Col(u"u.z"), Col(u"T.w"))))));
  c->ReplaceAlias(u"t", u"R1");
  EXPECT_EQ(c->SqlText(), u"[R1.x] IN ([R1.y]) OR ([R1.z] BETWEEN [u.z] AND [R1.w])");
}

TEST(QvlSearchCondition, FullTextFactorsAreCountedInOrder) {
  auto fullText = [](const char16_t* Text) {
    auto f = Cmp(Str(Text), Op::tcoContains);
    return f;
  };
  auto c = And(fullText(u"one"), Nested(Or(Where(Known(TV::tvTrue)), Where(fullText(u"two")))));
  // Adds the third text as an OR branch, which is counted after everything in the first term, the
  // nested condition included.
  c->SetSearchCondition(Where(fullText(u"three")));
  for (int index = 1; index <= 3; ++index) {
    // The running count is passed by reference through the recursion, so each search has to start
    // again from 0; the index wanted starts at 1.
    int32_t current = 0;
    TQvlBooleanFactor* found = c->GetFullTextSearchCondition(index, current);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ExpressionLeft()->LiteralValue(), (std::array<String, 3>{u"one", u"two", u"three"})[index - 1]);
  }
  int32_t current = 0;
  // There are three full-text factors, so asking for a fourth gives null.
  EXPECT_EQ(c->GetFullTextSearchCondition(4, current), nullptr);
}

// Appends one letter per matching node type in visiting order, so the whole walk can be compared
// as one string.
class NodeRecorder : public TQvlSyntaxNodeVisitor {
 public:
  bool PerformOperation(TQvlSyntaxNode& Node) override {
    if (dynamic_cast<TQvlSearchCondition*>(&Node)) Seen += u'C';
    if (dynamic_cast<TQvlBooleanTerm*>(&Node)) Seen += u'T';
    if (dynamic_cast<TQvlBooleanFactor*>(&Node)) Seen += u'F';
    if (dynamic_cast<TQvlSqlValueSet*>(&Node)) Seen += u'V';
    if (dynamic_cast<TQvlExpression*>(&Node)) Seen += u'e';
    return true;
  }
  String Seen;
};

TEST(QvlSearchCondition, TraversalVisitsEachNodeBeforeItsChildren) {
  auto c = Or(Where(In(Col(u"x"), Int(1))), Where(Nested(Where(Cmp(Col(u"y"), Op::tcoIsNull)))));
  NodeRecorder recorder;
  c->TraverseDepthFirst(recorder);
  // Reads as C T F e V e for x IN (1), with the left operand before the value set and its member.
  // Then C T F is the OR branch with its nested factor, and C T F e the condition inside the
  // parentheses with y.
  EXPECT_EQ(recorder.Seen, u"CTFeVeCTFCTFe");
}

}  // namespace search_condition
}  // namespace
}  // namespace engine
