// The SQL text of a parsed condition or expression parses again into a tree
// that gives the same values (truth values of conditions) on every row of a
// table.
#include <gtest/gtest.h>

#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "tests/engine/sql/tree/TreeTableFixture.h"

namespace engine::tree_test {
namespace {
namespace round_trip {

// Default-constructed and passed to each Prepare call, as the parsed texts stand alone and have no
// outer query.
const TQvlOuterReferenceCallback kNone;

// Gives every parameter factor the test's variable list.
class BindParameters : public TQvlSyntaxNodeVisitor {
 public:
  explicit BindParameters(TQvlSqlVariableList& Variables) : FVariables(Variables) {}
  bool PerformOperation(TQvlSyntaxNode& Node) override {
    // Only nodes of this type take a variable list; for all others the cast gives null and they
    // are passed over. The factor receives a pointer to the list, which must therefore live as
    // long as the tree.
    if (auto* factor = dynamic_cast<TQvlSimpleFactor*>(&Node)) factor->SetVariables(&FVariables);
    return true;
  }

 private:
  TQvlSqlVariableList& FVariables;
};

class RoundTrip : public TreeTableTest {
 protected:
  void SetUp() override {
    TreeTableTest::SetUp();
    // The five rows give each of the columns A, B, C, D and F at least one null, so unknown
    // results take part in the comparisons. The texts include a percent sign for the LIKE cases
    // and a quote for the literal 'it''s'.
    Append({1, 2, u"abc", PackDate(2023, 5, 12), 1.5});
    Append({2, std::nullopt, u"a%c", PackDate(2023, 1, 1), std::nullopt});
    Append({3, 3, std::nullopt, std::nullopt, -2.25});
    Append({std::nullopt, std::nullopt, u"it's", PackDate(2024, 2, 29), 10.5});
    Append({-4, 7, u"b", PackDate(1999, 12, 31), 0});
    const TQvlDataType* integer = TQvlDataType::GetQuorvelPLDataType(kQvlTypeLongInt);
    const TQvlDataType* flt = TQvlDataType::GetQuorvelPLDataType(kQvlTypeFloat);
    TQvlDataValue v;
    integer->SetInteger(v, 2);
    // P1 is 2 and Lo is -1, the two parameters that the corpora refer to as :P1 and :Lo.
    Variables.AddVariable(std::make_unique<TQvlSqlVariable>(u"P1", integer))->SetValue(v, integer);
    TQvlDataValue lo;
    flt->SetDouble(lo, -1);
    Variables.AddVariable(std::make_unique<TQvlSqlVariable>(u"Lo", flt))->SetValue(lo, flt);
  }

  // Both passes of a round trip use this same path. The text compared is that of the optimised
  // tree, and the parameters are bound before Prepare and before any evaluation.
  std::unique_ptr<TQvlSearchCondition> ParseCondition(const String& Text) {
    TSqlParser parser;
    parser.SetStatementText(Text);
    auto condition = parser.ParseCondition(nullptr);
    parser.ParseEnd();
    condition->Optimize();
    BindParameters bind(Variables);
    condition->TraverseDepthFirst(bind);
    condition->Prepare(Context.get(), {}, kNone);
    return condition;
  }
  // Does the same for a bare expression, but calls InitParsing itself and has no Optimize step.
  std::unique_ptr<TQvlExpression> ParseExpression(const String& Text) {
    TSqlParser parser;
    parser.SetStatementText(Text);
    parser.InitParsing(nullptr);
    auto expression = parser.ParseExpression();
    parser.ParseEnd();
    BindParameters bind(Variables);
    expression->TraverseDepthFirst(bind);
    expression->Prepare(Context.get(), {}, kNone);
    return expression;
  }
  // One letter per row: t, f or u.
  std::string Truths(TQvlSearchCondition& C) {
    // With A being 1, 2, 3, null and -4, the condition "A = 1" gives "tffuf". One string per
    // condition makes two trees easy to compare.
    std::string result;
    for (int16_t r = Accessor().First(); r == 0; r = Accessor().Next()) {
      TQvlRltnIdxSet read;
      const TQvlTruthValue t = C.DoEvaluate(read);
      result += t == TQvlTruthValue::tvTrue ? 't' : t == TQvlTruthValue::tvFalse ? 'f' : 'u';
    }
    return result;
  }
  // The value's text per row.
  std::vector<String> Values(TQvlExpression& E) {
    std::vector<String> result;
    for (int16_t r = Accessor().First(); r == 0; r = Accessor().Next()) {
      TQvlDataValue v;
      E.Calculate(v);
      // Nulls get a text of their own, so they cannot be confused with an empty string.
      result.push_back(E.DataType()->IsNull(v) ? u"<null>" : E.DataType()->ConvertToString(v));
    }
    return result;
  }

  // The trees hold pointers to this list, so they must not outlive the fixture.
  TQvlSqlVariableList Variables;
};

// Compares the first tree with the second and not with fixed truths, so it proves that the text
// keeps the meaning, whatever that is. Several entries would change if grouping were lost: for "A
// - B + 3 > 0" the first row gives 1 - 2 + 3 = 2 and true, while 1 - (2 + 3) = -4 would be false.
TEST_F(RoundTrip, ConditionsParseAgainIntoTheSameTruths) {
  const char16_t* corpus[] = {
      u"A = 1",
      u"A <> B",
      u"NOT A > 2",
      u"A BETWEEN 1 AND 3",
      u"NOT A BETWEEN B AND 3",
      u"A IN (1, 3, NULL)",
      u"NOT A IN (NULL, 1)",
      u"C LIKE 'a%'",
      u"C LIKE 'a!%%' ESCAPE '!'",
      u"NOT C LIKE 'a_c'",
      u"C HAS 'b'",
      u"B IS NULL",
      u"NOT B IS NOT NULL",
      u"A = B OR A IS NULL AND B IS NULL",
      u"A = B OR (A IS NULL AND B IS NULL)",
      u"(A = 1 OR B = 2) AND NOT (C = 'b')",
      u"D = '2023-05-12'",
      u"D > DATE '2023-01-01'",
      u"D BETWEEN '2023-01-01' AND '2023-12-31'",
      u"F * 2 > A + 1",
      u"A - B + 3 > 0",
      u"-(A) < 0",
      u"C = 'it''s'",
      u"A / B * B = A",
      u"A DIV 2 = 1 OR A MOD 2 = 0",
      u"A = :P1",
      u"F BETWEEN :Lo AND 10.5",
      u"(A + 1) > 2",
      u"C < 'b' OR C IS NULL",
      u"((A > 0))",
      u"NOT (NOT (A > 1))",
  };
  for (const char16_t* text : corpus) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(text));
    // Caught per entry, so one text that fails to parse is reported and the rest of the corpus
    // still runs.
    try {
      auto first = ParseCondition(text);
      const std::string truths = Truths(*first);
      const String sql = first->SqlText();
      // Adds the generated text to any failure message from here on, next to the source text
      // traced above.
      SCOPED_TRACE(platform::rtl::StringToUtf8(sql));
      auto second = ParseCondition(sql);
      EXPECT_EQ(Truths(*second), truths);
    } catch (const platform::rtl::Exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// The same check on values. "10 - 4 + 3" must stay 9 and not become 10 - (4 + 3) = 3. "A - B - 1"
// gives -2 on the first row, whereas 1 - (2 - 1) would give 0.
TEST_F(RoundTrip, ExpressionsParseAgainIntoTheSameValues) {
  const char16_t* corpus[] = {
      u"A + B * 2", u"10 - 4 + 3",  u"A - B - 1",   u"(A + 1) * -B", u"F / 4",
      u"D + 1",     u"C",           u"A * :P1 - 1", u"-F + -(A)",    u"A DIV 3 + A MOD 3",
      u"'x''y'",    u"DATE '2023-05-12' - D",
  };
  for (const char16_t* text : corpus) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(text));
    try {
      auto first = ParseExpression(text);
      // Stored as texts before the second tree is built, so the comparison does not depend on
      // evaluating the first tree again.
      const std::vector<String> values = Values(*first);
      const String sql = first->SqlText();
      SCOPED_TRACE(platform::rtl::StringToUtf8(sql));
      auto second = ParseExpression(sql);
      EXPECT_EQ(Values(*second), values);
    } catch (const platform::rtl::Exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

}  // namespace round_trip
}  // namespace
}  // namespace engine::tree_test
