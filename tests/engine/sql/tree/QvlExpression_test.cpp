// Expression trees: evaluation order of the chains, typing and conversion of
// literals, parameters, errors of preparation and calculation, copies,
// rewrites and the two texts.
#include "engine/sql/tree/QvlExpression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "engine/sql/tree/QvlFunction.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/types/QvlEnumType.h"
#include "tests/engine/sql/tree/TreeBuilder.h"

namespace engine {
namespace {

using namespace tree_test;

// Builds small trees with the TreeBuilder helpers, then checks their values, texts and error
// codes. The usual path is build, Prepare, then IntValue, FloatValue or Calculate, since Prepare
// settles types and names before a value can be calculated. Changing a variable's type or a
// reference type calls for another Prepare, whereas setting a variable's value does not. CodeOf
// turns an engine exception into its number, so failures are compared like ordinary results.
const TQvlOuterReferenceCallback kNoCallback;

// Supplies neither a first argument nor a callback, so column names find no match and Prepare
// raises 50 for them.
void Prepare(TQvlExpression& E, TQvlPrepareOptions Options = {}) {
  E.Prepare(nullptr, Options, kNoCallback);
}

// The engine code an action raises; 0 when it raises nothing.
template <class F>
int16_t CodeOf(F&& Action, String* Message = nullptr) {
  // Only engine exceptions become a code; any other exception leaves this function and fails the
  // test. Message is written only when something was caught.
  try {
    Action();
  } catch (const EQvlEngine& e) {
    if (Message) *Message = e.Message();
    return e.Code();
  }
  return 0;
}

TEST(QvlExpression, TermsCombineFromTheLeft) {
  // From the left this is (8/2)*2 = 8; from the right it would be 8/(2*2) = 2. The operands are
  // temporaries that die at the end of the statement, so the tree cannot keep the pointers it is
  // given.
  auto eight = TermOf(Int(8), {{dboDivide, Int(2).get()}, {dboMultiply, Int(2).get()}});
  Prepare(*eight);
  EXPECT_DOUBLE_EQ(FloatValue(*eight), 8.0);
  EXPECT_EQ(eight->SqlText(), u"8/2*2");

  // Tells the two orders apart for equal operators: (8/2)/2 = 2, but 8/(2/2) = 8.
  auto two = TermOf(Int(8), {{dboDivide, Int(2).get()}, {dboDivide, Int(2).get()}});
  Prepare(*two);
  EXPECT_DOUBLE_EQ(FloatValue(*two), 2.0);

  // (17 DIV 5)*2 is 3*2 = 6, while 17 DIV (5*2) would be 1.
  auto div = TermOf(Int(17), {{dboDiv, Int(5).get()}, {dboMultiply, Int(2).get()}});
  Prepare(*div);
  EXPECT_EQ(IntValue(*div), 6);
  EXPECT_EQ(div->SqlText(), u"17 DIV 5*2");
  EXPECT_EQ(div->QplText(), u"17 div 5 * 2");
  auto mod = TermOf(Int(17), {{dboMod, Int(5).get()}});
  Prepare(*mod);
  EXPECT_EQ(IntValue(*mod), 2);
}

// The inner chain is built with plus, yet counts and prints as minus because a minus stands before
// it. That gives 10 - (4 - 3) = 9, the same as (10 - 4) + 3; without the flip the result would be
// 10 - 7 = 3.
TEST(QvlExpression, MinusChainIsRightNestedAndKeepsItsMeaning) {
  // 10 - 4 + 3 as the grammar holds it: 10 - (4 - 3).
  auto e = Chain(Int(10), dboMinus, Chain(Int(4), dboPlus, Int(3)));
  Prepare(*e);
  EXPECT_EQ(IntValue(*e), 9);
  EXPECT_EQ(e->SqlText(), u"10 - (4 - (3))");
  EXPECT_EQ(e->QplText(), u"10 - (4 - (3))");

  // 2 + 3 * 4
  auto p = Chain(Int(2), dboPlus, TermOf(Int(3), {{dboMultiply, Int(4).get()}}));
  Prepare(*p);
  EXPECT_EQ(IntValue(*p), 14);
  EXPECT_EQ(p->SqlText(), u"2 + (3*4)");
}

TEST(QvlExpression, SignNegatesTheOperand) {
  // The sign covers the whole chain: -(1 + 2) = -3, where a sign on the first operand alone would
  // give 1.
  auto i = Neg(Chain(Int(1), dboPlus, Int(2)));
  Prepare(*i);
  EXPECT_EQ(IntValue(*i), -3);
  EXPECT_EQ(i->SqlText(), u"-(1 + (2))");
  auto f = Neg(Flt(2.5));
  Prepare(*f);
  EXPECT_DOUBLE_EQ(FloatValue(*f), -2.5);
}

TEST(QvlExpression, UnsetParameterRaises161WithItsName) {
  TQvlSqlVariableList variables;
  auto e = Chain(Param(u"P1", variables), dboPlus, Int(1));
  // An untyped parameter in arithmetic has no result type.
  EXPECT_EQ(CodeOf([&] { Prepare(*e); }), 44);
  // The failed Prepare still leaves P1 in the list, which is how it can be given a type here. The
  // ASSERT ends the test before a null pointer could be used.
  ASSERT_NE(variables.FindVariable(u"P1"), nullptr);
  variables.FindVariable(u"P1")->SetDataType(Int64Type());
  Prepare(*e);
  // Written out instead of using CodeOf, because the test also needs Name(), which belongs to this
  // exception class. The name includes the colon.
  try {
    TQvlDataValue v;
    e->Calculate(v);
    FAIL() << "no exception";
  } catch (const EQvlNoValue& error) {
    EXPECT_EQ(error.Code(), 161);
    EXPECT_EQ(error.Name(), u":P1");
    EXPECT_EQ(error.Message(), u"The expression does not evaluate to a value");
  }
  TQvlDataValue seven;
  Int64Type()->SetInteger(seven, 7);
  variables.FindVariable(u"P1")->SetValue(seven, Int64Type());
  // The value was set after Prepare and is read during calculation, so no further Prepare is
  // needed: 7 + 1 = 8.
  EXPECT_EQ(IntValue(*e), 8);
  EXPECT_EQ(e->SqlText(), u":P1 + (1)");
  EXPECT_TRUE(e->IsConstant());
}

// A pattern or bound whose parameter is not bound yet is known as such
// without a calculation (which would raise error 161).
TEST(QvlExpression, ReadsUnsetValueFindsParametersWithoutValue) {
  TQvlSqlVariableList variables;
  variables.AddVariable(std::make_unique<TQvlSqlVariable>(u"P1", Int64Type()));
  variables.AddVariable(std::make_unique<TQvlSqlVariable>(u"P2", Int64Type()));
  auto bare = Param(u"P1", variables);
  // Puts the parameter inside parentheses in the rest of a chain, so it is found only if the
  // search goes down through the whole tree.
  auto nested = Chain(Int(1), dboPlus, Paren(Chain(Param(u"P2", variables), dboPlus, Int(2))));
  auto literal = Chain(Int(1), dboPlus, Int(2));
  EXPECT_TRUE(QvlReadsUnsetValue(*bare));
  EXPECT_TRUE(QvlReadsUnsetValue(*nested));
  EXPECT_FALSE(QvlReadsUnsetValue(*literal));
  // Bound to their variables, still without a value.
  Prepare(*bare);
  Prepare(*nested);
  EXPECT_TRUE(QvlReadsUnsetValue(*bare));
  EXPECT_TRUE(QvlReadsUnsetValue(*nested));
  TQvlDataValue seven;
  Int64Type()->SetInteger(seven, 7);
  variables.FindVariable(u"P1")->SetValue(seven, Int64Type());
  EXPECT_FALSE(QvlReadsUnsetValue(*bare));
  // P1 now has a value but this tree reads P2, so the answer depends on the tree's own parameters
  // and not on the list as a whole.
  EXPECT_TRUE(QvlReadsUnsetValue(*nested));
  variables.FindVariable(u"P2")->SetValue(seven, Int64Type());
  EXPECT_FALSE(QvlReadsUnsetValue(*nested));
  // 1 + (7 + 2) = 10.
  EXPECT_EQ(IntValue(*nested), 10);
}

TEST(QvlExpression, ParameterWithoutVariableListIsUnknown) {
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetParameterName(u"X");
  auto e = FromFactor(std::move(factor));
  String message;
  EXPECT_EQ(CodeOf([&] { Prepare(*e); }, &message), 50);
  EXPECT_EQ(message, u"Unknown identifier \"X\"");
}

TEST(QvlExpression, UnknownColumnIs50AtPrepare) {
  auto e = Chain(Col(u"Nirgends"), dboPlus, Int(1));
  String message;
  EXPECT_EQ(CodeOf([&] { Prepare(*e); }, &message), 50);
  EXPECT_EQ(message, u"Unknown identifier \"Nirgends\"");
}

TEST(QvlExpression, OuterReferenceResolvesThroughTheCallback) {
  // The callback hands out a plain pointer to this variable, so it is declared before the tree and
  // outlives it.
  TQvlSqlVariable outer(u"Outer_x", Int64Type());
  TQvlDataValue five;
  Int64Type()->SetInteger(five, 5);
  outer.SetValue(five, Int64Type());
  std::vector<String> asked;
  TQvlOuterReferenceCallback callback = [&](const String& Name, TQvlSqlVariable*& Variable) {
    asked.push_back(Name);
    Variable = &outer;
    return true;
  };
  auto e = TermOf(Col(u"o.x"), {{dboMultiply, Int(2).get()}});
  e->Prepare(nullptr, {}, callback);
  // Exactly one question is asked for one column, with the qualified name as written.
  ASSERT_EQ(asked, std::vector<String>{u"o.x"});
  EXPECT_TRUE(e->Term()->Factor()->IsOuterReference());
  EXPECT_EQ(IntValue(*e), 10);
  // The text now carries the variable's name in place of the column's, without the square brackets
  // of a column.
  EXPECT_EQ(e->SqlText(), u"Outer_x*2");
  // Preparing again resolves the variable's name again.
  e->Prepare(nullptr, {}, callback);
  EXPECT_EQ(asked.back(), u"Outer_x");
  // Without callback an outer reference is unknown.
  EXPECT_EQ(CodeOf([&] { Prepare(*e); }), 50);
}

TEST(QvlExpression, FloatOverflowIs43WithTheSqlText) {
  // The product 1e309 lies beyond the largest double, about 1.8e308. Prepare accepts the tree, and
  // the error appears only when the value is calculated.
  auto e = TermOf(Flt(1e308), {{dboMultiply, Int(10).get()}});
  Prepare(*e);
  String message;
  EXPECT_EQ(CodeOf([&] { FloatValue(*e); }, &message), 43);
  EXPECT_EQ(message, u"The value is outside the allowed range: \"" + e->SqlText() + u"\"");
  // Two negations cancel out, so this adds 1e308 to 1e308, which shows that sums are checked for
  // overflow as well as products.
  auto d = Chain(Flt(1e308), dboPlus, Neg(Flt(-1e308)));
  Prepare(*d);
  EXPECT_EQ(CodeOf([&] { FloatValue(*d); }), 43);
  // Other failures keep their own code.
  auto z = TermOf(Int(1), {{dboDiv, Int(0).get()}});
  Prepare(*z);
  EXPECT_EQ(CodeOf([&] { IntValue(*z); }), 178);
}

TEST(QvlExpression, TypeMismatchIs44) {
  auto e = Chain(Int(1), dboMinus, Lit(u"2023-05-12", kQvlTypeDate));
  String message;
  EXPECT_EQ(CodeOf([&] { Prepare(*e); }, &message), 44);
  // Only the arrow is looked for, which leaves the wording of the message free to change.
  EXPECT_NE(message.find(u"->"), String::npos);
}

// One row of the conversion table. ResultType is read only when Code is 0, so the failing rows
// leave it at 0.
struct LiteralCase {
  const char16_t* Text;
  int16_t ColumnType;
  int16_t Code;  // 0: converts
  int16_t ResultType;
};

TEST(QvlExpression, LiteralConversionTable) {
  const LiteralCase cases[] = {
      {u"abc", kQvlTypeString, 0, kQvlTypeString},
      {u"abc", kQvlTypeMemo, 0, kQvlTypeString},
      {u"äöü€", kQvlTypeWideString, 0, kQvlTypeWideString},
      {u"1.5", kQvlTypeFloat, 0, kQvlTypeFloat},
      {u"1,5x", kQvlTypeFloat, 46, 0},
      {u"ja", kQvlTypeBoolean, 0, kQvlTypeBoolean},
      {u"FALSE", kQvlTypeBoolean, 0, kQvlTypeBoolean},
      {u"vielleicht", kQvlTypeBoolean, 44, 0},
      {u"2023-05-12", kQvlTypeDate, 0, kQvlTypeDate},
      {u"12.05.2023", kQvlTypeDate, 0, kQvlTypeDate},
      {u"2023-13-45", kQvlTypeDate, 137, 0},
      {u"12:30:15", kQvlTypeTime, 0, kQvlTypeTime},
      {u"25:99", kQvlTypeTime, 140, 0},
      {u"2023-05-12 12:30", kQvlTypeDateTime, 0, kQvlTypeDateTime},
      {u"kein Zeitpunkt", kQvlTypeDateTime, 158, 0},
      {u"{00000000-0000-0000-0000-000000000001}", kQvlTypeGuid, 0, kQvlTypeGuid},
      {u"{0000}", kQvlTypeGuid, 46, 0},
      {u"42", kQvlTypeInt64, 0, kQvlTypeInt64},
      {u"42", kQvlTypeInt16, 0, kQvlTypeInt16},
      {u"4x2", kQvlTypeLongInt, 46, 0},
  };
  for (const LiteralCase& c : cases) {
    // Names the literal in each failure report, since all rows share the same checks.
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Text));
    auto e = Lit(c.Text, c.ColumnType);
    String message;
    const int16_t code = CodeOf([&] { Prepare(*e); }, &message);
    ASSERT_EQ(code, c.Code) << platform::rtl::StringToUtf8(message);
    if (code != 0) {
      // The conversion errors are expected to quote the literal in their message; nothing is asked
      // of the message for code 44.
      if (code != 44) {
        EXPECT_NE(message.find(c.Text), String::npos);
      }
      continue;
    }
    ASSERT_NE(e->DataType(), nullptr);
    // The result type need not be the requested one: a memo literal becomes a plain string.
    EXPECT_EQ(e->DataType()->ColumnType(), c.ResultType);
    TQvlDataValue v;
    e->Calculate(v);
    EXPECT_FALSE(e->DataType()->IsNull(v));
  }
}

TEST(QvlExpression, EnumerationLiteralsTakeTheOrdinalOfTheName) {
  // The names count from 1, so Rot is 1, Gruen 2 and Blau 3.
  const TQvlDataType* colours = static_cast<const TQvlDataType*>(
      TQvlDataType::GetEnumType(true, false, u"Rot,Gruen,Blau", u',', 0, 6));
  auto literal = [&](const char16_t* Text) {
    auto factor = std::make_unique<TQvlSimpleFactor>();
    factor->SetLiteralValue(String(Text), colours);
    return FromFactor(std::move(factor));
  };
  auto green = literal(u"Gruen");
  Prepare(*green);
  EXPECT_EQ(IntValue(*green), 2);
  EXPECT_EQ(green->SqlText(), u"'Gruen'");
  // Digits are accepted as the ordinal itself, so the text "3" gives the same value as "Blau"
  // would.
  auto byNumber = literal(u"3");
  Prepare(*byNumber);
  EXPECT_EQ(IntValue(*byNumber), 3);
  String message;
  auto unknown = literal(u"Lila");
  EXPECT_EQ(CodeOf([&] { Prepare(*unknown); }, &message), 50);
  EXPECT_EQ(message, u"Unknown identifier \"Lila\"");
}

TEST(QvlExpression, LiteralTextsRoundTrip) {
  struct TextCase {
    ExprPtr Expression;
    const char16_t* Sql;
    const char16_t* Qpl;
  };
  // SQL text keeps a date or time as it was written, while the other text shows the converted
  // value: '12:30' becomes 12:30:00.000. A quote inside a string is doubled only in SQL.
  TextCase cases[] = {
      {Str(u"it's"), u"'it''s'", u"\"it's\""},
      {Null(), u"NULL", u"null"},
      {Lit(u"2023-05-12", kQvlTypeDate), u"DATE'2023-05-12'", u"12.05.2023"},
      {Lit(u"12:30", kQvlTypeTime), u"TIME'12:30'", u"12:30:00.000"},
      {Lit(u"{00000000-0000-0000-0000-000000000001}", kQvlTypeGuid),
       u"'{00000000-0000-0000-0000-000000000001}'", nullptr},
      {Int(-3), u"-3", u"-3"},
      {Lit(u"True", kQvlTypeBoolean), u"True", u"True"},
  };
  for (TextCase& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Sql));
    Prepare(*c.Expression);
    EXPECT_EQ(c.Expression->SqlText(), c.Sql);
    // A null entry means that the second text is not checked for that row.
    if (c.Qpl) {
      EXPECT_EQ(c.Expression->QplText(), c.Qpl);
    }
  }
}

TEST(QvlExpression, ColumnAndParameterTexts) {
  TQvlSqlVariableList variables;
  // The tree is never prepared, so both texts can be read before any name is resolved.
  auto e = Chain(Col(u"t.a"), dboPlus, TermOf(Param(u"P", variables), {{dboMultiply, Col(u"b").get()}}));
  EXPECT_EQ(e->SqlText(), u"[t.a] + (:P*[b])");
  EXPECT_EQ(e->QplText(), u"${t.a} + ( * ${b})");
}

TEST(QvlExpression, InvolvedTablesAreSortedCommaText) {
  // "A" and "a" count as one table and the spelling met first stays. The unqualified column adds
  // nothing, and a name with a blank is quoted.
  auto e = Chain(Col(u"b.x"), dboPlus,
                 Chain(TermOf(Col(u"A.y"), {{dboMultiply, Col(u"a.z").get()}}), dboMinus,
                       Chain(Col(u"plain"), dboPlus, Col(u"my table.q"))));
  // The entries of the parts' texts make one flat list.
  EXPECT_EQ(e->InvolvedTables(), u"A,b,\"my table\"");
  // Each entry is itself a comma text, so "\"c,d\",b" splits into the names c,d and b. Empty
  // entries vanish, B merges with the earlier b, and names are quoted again where needed.
  EXPECT_EQ(JoinInvolvedTables({u"\"x\"\"y\"", u"", u"\"c,d\",b", u"B", u"a"}),
            u"a,b,\"c,d\",\"x\"\"y\"");
  EXPECT_EQ(Int(1)->InvolvedTables(), u"");
}

TEST(QvlExpression, SyntacticEqualityUnderTheBuiltInCollation) {
  EXPECT_TRUE(Col(u"Name")->IsSyntacticallyEqual(*Col(u"NAME")));
  // Case and umlaut are both ignored, so ü matches U.
  EXPECT_TRUE(Col(u"Müller")->IsSyntacticallyEqual(*Col(u"MULLER")));
  EXPECT_FALSE(Col(u"a")->IsSyntacticallyEqual(*Col(u"b")));
  EXPECT_FALSE(Col(u"a")->IsSyntacticallyEqual(*Neg(Col(u"a"))));
  // The same text as a column and as a string literal is not equal, since the kind of factor
  // counts too.
  EXPECT_FALSE(Col(u"a")->IsSyntacticallyEqual(*Str(u"a")));
  auto x = Chain(Col(u"a"), dboPlus, Int(1));
  EXPECT_TRUE(x->IsSyntacticallyEqual(*Chain(Col(u"A"), dboPlus, Int(1))));
  EXPECT_FALSE(x->IsSyntacticallyEqual(*Chain(Col(u"a"), dboMinus, Int(1))));
  EXPECT_FALSE(x->IsSyntacticallyEqual(*Col(u"a")));
}

TEST(QvlExpression, ReplaceAliasRenamesQualifiedColumns) {
  auto e = Chain(Col(u"T.x"), dboPlus, Chain(Col(u"tx.y"), dboPlus, Paren(Col(u"t.z"))));
  // An empty alias changes nothing; in particular it does not match columns that have no
  // qualifier.
  e->ReplaceAlias(u"", u"nothing");
  EXPECT_EQ(e->SqlText(), u"[T.x] + ([tx.y] + (([t.z])))");
  e->ReplaceAlias(u"t", u"Intern_1");
  // The whole qualifier is compared, without regard to case: T and t are renamed, but tx, which
  // merely starts with t, is not. Columns inside parentheses are reached as well.
  EXPECT_EQ(e->SqlText(), u"[Intern_1.x] + ([tx.y] + (([Intern_1.z])))");
}

TEST(QvlExpression, ConvertColumnsToOuterRefs) {
  auto e = Chain(Col(u"x"), dboPlus, Paren(Col(u"y")));
  e->ConvertColumnsToOuterRefs();
  EXPECT_TRUE(e->Term()->Factor()->IsOuterReference());
  // An outer reference takes its value from outside the tree, so an expression made only of such
  // references counts as constant.
  EXPECT_TRUE(e->IsConstant());
  EXPECT_EQ(e->SqlText(), u"x + ((y))");
}

TEST(QvlExpression, CloneIsDeepAndKeepsTheLiteralValue) {
  auto e = Chain(Lit(u"2023-05-12", kQvlTypeDate), dboPlus, Int(1));
  Prepare(*e);
  auto copy = e->Clone();
  // The original is destroyed before the copy is used, so anything the copy still shared with it
  // would show. The copy is also calculated without a Prepare of its own, and 12 May plus 1 gives
  // 13 May.
  e.reset();
  EXPECT_EQ(copy->SqlText(), u"DATE'2023-05-12' + (1)");
  TQvlDataValue v;
  copy->Calculate(v);
  EXPECT_EQ(copy->DataType()->ColumnType(), kQvlTypeDate);
  EXPECT_EQ(copy->DataType()->GetDate(v), PackDate(2023, 5, 13));
}

TEST(QvlExpression, SetReferenceExpressionTypesParametersAndLiterals) {
  TQvlSqlVariableList variables;
  auto p = Param(u"P", variables);
  Prepare(*p);  // creates the untyped variable
  EXPECT_EQ(p->DataType(), nullptr);
  auto other = Flt(1.0);
  Prepare(*other);
  // The parameter takes over the type of the other side, as in a comparison with a float. The
  // following Prepare makes the new type visible through DataType.
  p->SetReferenceExpression(*other);
  Prepare(*p);
  EXPECT_EQ(p->DataType(), FloatType());

  auto untyped = FromFactor(std::make_unique<TQvlSimpleFactor>());
  // A literal may start without a type; the text 2.5 is converted only once the reference
  // expression has supplied one.
  untyped->SimpleFactor()->SetLiteralValue(String(u"2.5"), nullptr);
  untyped->SetReferenceExpression(*other);
  Prepare(*untyped);
  EXPECT_DOUBLE_EQ(FloatValue(*untyped), 2.5);
}

// Writes one letter per visited node. The tests are independent of each other, so a node belonging
// to two of the classes would leave two letters and the expected string would no longer match.
class RecordingVisitor : public TQvlSyntaxNodeVisitor {
 public:
  bool PerformOperation(TQvlSyntaxNode& Node) override {
    if (dynamic_cast<TQvlExpression*>(&Node)) Seen += u'E';
    if (dynamic_cast<TQvlTerm*>(&Node)) Seen += u'T';
    if (dynamic_cast<TQvlFactor*>(&Node)) Seen += u'F';
    return false;  // never stops the walk
  }
  String Seen;
};

TEST(QvlExpression, TraversalVisitsNodeBeforeChildren) {
  auto e = Chain(TermOf(Int(1), {{dboMultiply, Int(2).get()}}), dboPlus, Paren(Int(3)));
  RecordingVisitor visitor;
  e->TraverseDepthFirst(visitor);
  // E, T(1) F, T(2) F, rest E, T, F (paren), inner E T F.
  EXPECT_EQ(visitor.Seen, u"ETFTFETFETF");
}

TEST(QvlExpression, DefaultValueLiterals) {
  auto i = TQvlExpression::CreateDefaultValue(kQvlTypeInt16);
  Prepare(*i);
  // The default for a 16-bit column is typed as a 64-bit integer, so the literal's type need not
  // equal the column's.
  EXPECT_EQ(i->DataType()->ColumnType(), kQvlTypeInt64);
  auto s = TQvlExpression::CreateDefaultValue(kQvlTypeWideString);
  Prepare(*s);
  EXPECT_TRUE(IsStringTypeCode(s->DataType()->ColumnType()));
  auto none = TQvlExpression::CreateDefaultValue(14);
  Prepare(*none);
  // Type code 14 has no default literal of its own here and yields NULL.
  EXPECT_EQ(none->SqlText(), u"NULL");
}

// Trees made on one thread and freed on others, over and over, while more
// are made: the trees still alive keep their texts, as a node's block is
// reused only once its node is gone.
TEST(QvlExpression, TreesFreedOnOtherThreadsLeaveTheOthersWhole) {
  std::vector<ExprPtr> kept;
  std::vector<String> texts;
  for (int round = 0; round < 50; ++round) {
    std::vector<ExprPtr> passing;
    for (int i = 0; i < 40; ++i) {
      auto tree = Chain(Int(round * 100 + i), dboPlus, Str(u"x")->CreateCopy());
      // Keeps i = 0, 8, 16, 24 and 32, so each round holds on to 5 trees and sends 35 to be freed,
      // leaving 250 alive at the end.
      if (i % 8 == 0) {
        texts.push_back(tree->SqlText());
        kept.push_back(std::move(tree));
      } else {
        passing.push_back(std::move(tree));
      }
    }
    // The lambda refers to the local vector, so the thread must be joined before the round ends.
    // Joining at once also means that no two threads work on the vector at the same time.
    std::thread([&passing] { passing.clear(); }).join();
  }
  // The texts were recorded when the trees were made, so a block reused too early would show up as
  // a difference here.
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i]->SqlText(), texts[i]);
  // The first kept tree comes from round 0 with i = 0. Comparing it with a newly built one guards
  // against the recorded text itself being wrong.
  EXPECT_EQ(texts.front(), Chain(Int(0), dboPlus, Str(u"x"))->SqlText());
}
}  // namespace
}  // namespace engine
