// Preparation of query trees: the optimising rewrites, alias replacement,
// the two preparation phases with their errors, and outer references of a
// correlated sub-query, recomputed only when an outer value changes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "engine/sql/tree/QvlSqlSubQueryComparison.h"
#include "tests/engine/sql/tree/TreeBuilder.h"
#include "tests/engine/sql/tree/TreeTableFixture.h"

namespace engine::tree_test {
namespace {

using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// Parses short statements into query trees and checks what optimising, alias replacement and
// preparation make of them, mostly by comparing the SQL text written back from the tree. The plain
// tests need no table; SqlPrepOnTable adds a parameter list and runs both phases against the
// fixture's table T. SqlPrepOuterReference puts a second query below a prepared one: a column the
// inner query can't resolve goes through a callback to the outer query, which returns a variable
// for it. From then on each row needs UpdateOuterReferences first, then the MustRecalc check, then
// the evaluation.
std::unique_ptr<TQvlSqlQuery> ParseQuery(const std::string& Text, TQvlCatalog* Catalog = nullptr) {
  TSqlParser parser;
  parser.SetStatementText(Utf8ToString(Text));
  auto command = parser.ParseFirstStatement(Catalog);
  // The command stays the owner until the cast has succeeded, so a statement of another kind is
  // freed here and the caller gets null.
  auto* query = dynamic_cast<TQvlSqlQuery*>(command.get());
  if (!query) return nullptr;
  command.release();
  return std::unique_ptr<TQvlSqlQuery>(query);
}

// The result is borrowed from the query. It is null when the primitive is not a SELECT, which can
// happen after Optimize, because that may turn a SELECT into the TABLE form.
TQvlSqlSelectExpression* SelectOf(const TQvlSqlQuery& Query) {
  return dynamic_cast<TQvlSqlSelectExpression*>(
      Query.TableExpression()->TableTerm()->TablePrimitive());
}

// Gives every parameter factor of a tree the variable list.
class TParameterBinder : public TQvlSyntaxNodeVisitor {
 public:
  explicit TParameterBinder(TQvlSqlVariableList& Variables) : FVariables(Variables) {}
  bool PerformOperation(TQvlSyntaxNode& Node) override {
    // The factor receives the address of the shared list, not a list of its own, so the list has
    // to live as long as the trees that were bound to it.
    if (auto* factor = dynamic_cast<TQvlSimpleFactor*>(&Node)) factor->SetVariables(&FVariables);
    return true;
  }

 private:
  TQvlSqlVariableList& FVariables;
};

// ---------------------------------------------------------------------------
// Optimisation

TEST(SqlPrepOptimize, FlatteningKeepsTheInnerSetOperation) {
  struct TCase {
    const char* Text;
    bool IsUnion;
    bool All;
    int Corresponding;  // -1: none
  };
  // The last case has two pairs of parentheses, and a single Optimize call has to remove both.
  const TCase cases[] = {
      {"(SELECT a FROM t UNION ALL CORRESPONDING BY (a, b) SELECT b FROM u)", true, true, 2},
      {"(SELECT a FROM t EXCEPT SELECT b FROM u)", false, false, -1},
      {"((TABLE t UNION TABLE u))", true, false, -1},
  };
  for (const TCase& c : cases) {
    auto query = ParseQuery(c.Text);
    ASSERT_NE(query, nullptr) << c.Text;
    query->Optimize();
    const TQvlSqlTableExpression* expression = query->TableExpression();
    // A second operand at the top level shows that the inner set operation was lifted out of its
    // parentheses and not hidden below a lone primitive.
    ASSERT_NE(expression->TableExpression(), nullptr) << c.Text;
    EXPECT_EQ(expression->IsUnion(), c.IsUnion) << c.Text;
    EXPECT_EQ(expression->WithDuplicates(), c.All) << c.Text;
    // For the first case the count is 2, from the list (a, b); a negative value asks for no list
    // at all.
    if (c.Corresponding < 0) {
      EXPECT_EQ(expression->CorrespondingFields(), nullptr) << c.Text;
    } else {
      ASSERT_NE(expression->CorrespondingFields(), nullptr) << c.Text;
      EXPECT_EQ(static_cast<int>(expression->CorrespondingFields()->Count()), c.Corresponding);
    }
    // The operands are no longer parenthesised.
    EXPECT_EQ(dynamic_cast<TQvlSqlTableSimplePrimitive*>(expression->TableTerm()->TablePrimitive()) &&
                  !expression->TableTerm()->TablePrimitive()->IsTrivial(),
              false)
        << c.Text;
  }
}

TEST(SqlPrepOptimize, TableFormTakesInternalNameAndAlias) {
  auto query = ParseQuery("SELECT * FROM Customer c ORDER BY c.Name");
  ASSERT_NE(query, nullptr);
  // Has to happen before Optimize: afterwards the SELECT is a plain table primitive and SelectOf
  // would return null.
  SelectOf(*query)->TableReferenceList().GetItem(0)->SetInternalName(u"Customer01");
  query->Optimize();
  const auto* table = dynamic_cast<const TQvlSqlTableSimplePrimitive*>(
      query->TableExpression()->TableTerm()->TablePrimitive());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->TableName(), u"Customer01");
  EXPECT_EQ(table->AliasName(), u"c");
  // Only the table name changes to the internal one. ORDER BY still says c, since Optimize does
  // not replace aliases, so the alias must survive on the table primitive.
  EXPECT_EQ(query->GetSqlText(), u"TABLE Customer01 ORDER BY [c.Name]");
}

TEST(SqlPrepOptimize, ConditionsAreOptimised) {
  auto query = ParseQuery("SELECT a FROM t WHERE ((a = 1)) HAVING ((COUNT(*) > 1))");
  ASSERT_NE(query, nullptr);
  query->Optimize();
  EXPECT_EQ(query->GetSqlText(), u"SELECT [a] FROM t WHERE [a] = 1 HAVING COUNT(*) > 1");
}

// ---------------------------------------------------------------------------
// Aliases

// Column references in expressions compare the alias without case; ORDER BY
// items and qualified asterisks compare it exactly.
TEST(SqlPrepAliases, AliasesBecomeInternalNames) {
  auto query = ParseQuery(
      "SELECT a.Name, a.*, A.*, A.Id FROM Customer a WHERE a.Id > 1 GROUP BY a.Name "
      "ORDER BY a.Name, A.Name, Name, ab.Name");
  ASSERT_NE(query, nullptr);
  SelectOf(*query)->TableReferenceList().GetItem(0)->SetInternalName(u"C01");
  query->ReplaceAliases();
  // A.Id becomes C01.Id although the alias is written a, while A.* and the ORDER BY item A.Name
  // stay. ab.Name shows that the whole qualifier is compared, not just its beginning. FROM keeps
  // its original text.
  EXPECT_EQ(query->GetSqlText(),
            u"SELECT [C01.Name], C01.*, A.*, [C01.Id] FROM Customer a WHERE [C01.Id] > 1 "
            u"GROUP BY [C01.Name] ORDER BY [C01.Name], [A.Name], [Name], [ab.Name]");
}

TEST(SqlPrepAliases, JoinConditionsAndEqualNames) {
  auto query = ParseQuery("SELECT x.a FROM t x INNER JOIN u y ON x.a = y.b");
  ASSERT_NE(query, nullptr);
  // With a join, item 0 of the list is the join node itself; the two tables with their aliases
  // hang below it as left and right.
  TQvlSqlTableReference* join = SelectOf(*query)->TableReferenceList().GetItem(0);
  join->SqlTableReferenceLeft()->SetInternalName(u"T1");
  join->SqlTableReferenceRight()->SetInternalName(u"y");  // same as its alias: no change
  query->ReplaceAliases();
  EXPECT_EQ(query->GetSqlText(),
            u"SELECT [T1.a] FROM t x INNER JOIN u y\n\rON ([T1.a] = [y.b])");
}

TEST(SqlPrepAliases, OuterAliasVisitorRewritesConditionsOnly) {
  auto query = ParseQuery("SELECT o.a FROM t WHERE o.b = 1");
  ASSERT_NE(query, nullptr);
  // The alias is handed over directly, because FROM t declares no o. That is the position of a
  // sub-query which names a table of the query around it.
  TQvlReplaceOuterAliasVisitor visitor(u"o", u"Outer1");
  query->TraverseDepthFirst(visitor);
  EXPECT_EQ(query->GetSqlText(), u"SELECT [o.a] FROM t WHERE [Outer1.b] = 1");
}

// ---------------------------------------------------------------------------
// Preparation on a real table

class SqlPrepOnTable : public TreeTableTest {
 protected:
  // Returns null if the text is not a query. Errors of the two phases pass through to the caller,
  // which ErrorOf relies on.
  std::unique_ptr<TQvlSqlQuery> Prepared(const std::string& Text) {
    auto query = ParseQuery(Text, &S.Catalog());
    if (!query) return nullptr;
    // Parameters are bound before phase 1 so that both phases find every factor with its variable
    // list.
    TParameterBinder binder(Variables);
    query->TraverseDepthFirst(binder);
    query->PreparePhase1(Context.get(), {TQvlPrepareOption::tpoCaseInsensitive}, nullptr);
    query->PreparePhase2(Context.get(), {}, nullptr);
    return query;
  }

  // Being a member of the base fixture, it is destroyed after the trees that derived fixtures keep
  // as members.
  TQvlSqlVariableList Variables;
};

// Without an exception the code is 0, so a test that expects an error fails on the comparison.
// Exceptions of other types are not caught here.
template <class F>
std::pair<int, std::string> ErrorOf(F&& Action) {
  try {
    Action();
  } catch (const EQvlEngine& e) {
    return {e.Code(), StringToUtf8(e.Message())};
  }
  return {0, ""};
}

TEST_F(SqlPrepOnTable, PhasesTypeTheSelectListAndMarkTheQuery) {
  auto query = Prepared("SELECT A, B + 1, C FROM T WHERE A > 0");
  ASSERT_NE(query, nullptr);
  const TQvlSqlSelectExpression* select = SelectOf(*query);
  for (int32_t i = 0; i < select->SelectElementCount(); ++i)
    EXPECT_NE(select->GetSelectElement(i)->ScalarExpression()->DataType(), nullptr) << i;
  EXPECT_TRUE(query->IsPrepared());
  // A freshly prepared query has no result yet and asks for its first computation; an unprepared
  // one reports false, as the last test shows.
  EXPECT_TRUE(query->MustRecalc());
  EXPECT_EQ(query->Context(), Context.get());
}

TEST_F(SqlPrepOnTable, UntypedSelectElementIs144) {
  // The parameter stands alone in the select list, with no column or operand beside it to take a
  // type from.
  const auto [code, message] = ErrorOf([&] { Prepared("SELECT :p FROM T"); });
  EXPECT_EQ(code, 144);
  EXPECT_EQ(message, "Type of column, parameter or variable \":p\" is not known");
}

TEST_F(SqlPrepOnTable, SelectListNeverTakesOuterReferences) {
  auto query = ParseQuery("SELECT Z FROM T", &S.Catalog());
  ASSERT_NE(query, nullptr);
  int asked = 0;
  // The callback counts its calls before declining. Error 50 alone could also follow from a
  // refusal; the zero count proves that nobody asked.
  const TQvlOuterReferenceCallback accept = [&](const String&, TQvlSqlVariable*&) {
    ++asked;
    return false;
  };
  EXPECT_EQ(ErrorOf([&] { query->PreparePhase1(Context.get(), {}, accept); }).first, 50);
  EXPECT_EQ(asked, 0);
}

// A sub-query whose WHERE reads column A of the outer query's table T. Its
// own context holds no table, so every column it names is an outer one.
class SqlPrepOuterReference : public SqlPrepOnTable {
 protected:
  void SetUp() override {
    SqlPrepOnTable::SetUp();
    // The outer query must be prepared first, since outer columns are looked up in its context.
    Outer = Prepared("SELECT A FROM T");
    ASSERT_NE(Outer, nullptr);
    InnerSet = std::make_unique<TQvlAccessorSet>(&S.Catalog(), false);
    InnerContext = std::make_unique<TQplContext>(nullptr, InnerSet.get());
    // The asterisk avoids named columns in the select list, which would not be offered to the
    // outer query; only the WHERE clause reaches the callback.
    Inner = ParseQuery("SELECT * FROM U WHERE A = 1", &S.Catalog());
    ASSERT_NE(Inner, nullptr);
    Inner->SetParentCommand(Outer.get());
    Inner->SetOnRecalc([this] { ++Recalcs; });
  }

  // What the executable command's handler does: ask the parent statement
  // node and keep the variable with the sub-query's result.
  TQvlOuterReferenceCallback Handler() {
    return [this](const String& Name, TQvlSqlVariable*& Variable) {
      std::unique_ptr<TQvlSqlVariable> owned;
      // Outer creates the variable in owned if it knows the column. Ownership then moves to
      // ResultVariables and the caller gets a plain pointer. On failure nothing is added and
      // Variable stays as it was.
      if (!Outer->CheckForOuterReference(Inner.get(), Name, owned)) return false;
      Variable = ResultVariables.AddVariable(std::move(owned));
      return true;
    };
  }

  void PrepareInner() {
    // Both phases receive a handler over the same ResultVariables, yet one mention of a column may
    // produce only one variable and one reference.
    Inner->PreparePhase1(InnerContext.get(), {}, Handler());
    Inner->PreparePhase2(InnerContext.get(), {}, Handler());
  }

  std::unique_ptr<TQvlSqlQuery> Outer;
  // Declared before InnerContext, which is built on its pointer, so it is destroyed after it.
  std::unique_ptr<TQvlAccessorSet> InnerSet;
  std::unique_ptr<TQplContext> InnerContext;
  std::unique_ptr<TQvlSqlQuery> Inner;
  TQvlSqlVariableList ResultVariables;
  int Recalcs = 0;
};

TEST_F(SqlPrepOuterReference, RecomputedOncePerChangedOuterValue) {
  // Repeats, changes to and from NULL, and the return to an earlier value 1 are all covered; each
  // value becomes column A of one row.
  const std::vector<std::optional<int64_t>> values = {1, 1, 2, 2, std::nullopt, std::nullopt,
                                                      3, 1, 1};
  for (const auto& a : values) Append({a, 0, std::nullopt, std::nullopt, std::nullopt});
  PrepareInner();
  ASSERT_EQ(Outer->OuterReferenceCount(), 1);
  const TSqlOuterReference* ref = Outer->GetOuterReference(0);
  EXPECT_EQ(ref->SubQuery(), Inner.get());
  EXPECT_EQ(ref->RltnIdx(), RltnIdx);
  // Field numbers count from one: A is 1 and B is 2.
  EXPECT_EQ(ref->FieldNo(), 1);
  ASSERT_EQ(ResultVariables.Count(), 1);
  EXPECT_EQ(ref->Variable(), ResultVariables.GetVariable(0));
  // The mark belongs to the query that reads an outer value, not to the one that supplies it.
  EXPECT_TRUE(Inner->IsCorrelated());
  EXPECT_FALSE(Outer->IsCorrelated());

  // Row by row, as execution does before each evaluation of the sub-query.
  std::vector<int> recalcAt;
  std::vector<bool> matches;
  int row = 0;
  for (int16_t r = Accessor().First(); r == 0; r = Accessor().Next(), ++row) {
    // Must run after the accessor has moved and before MustRecalc is asked, because it carries the
    // current A into the variable and raises the flag if the value differs. From row 3 to row 4, 2
    // becomes NULL and the flag rises; from row 4 to row 5, NULL follows NULL and it stays down.
    Outer->UpdateOuterReferences();
    if (Inner->MustRecalc()) {
      // Clears the flag and fires the handler set in SetUp, so Recalcs has to match the number of
      // recorded rows.
      Inner->Recalc();
      recalcAt.push_back(row);
    }
    EXPECT_FALSE(Inner->MustRecalc());
    // Evaluated on every row, recomputed or not. A = 1 holds for rows 0, 1, 7 and 8; for the NULL
    // rows 4 and 5 the result is false.
    matches.push_back(SelectOf(*Inner)->SearchCondition()->Evaluate());
  }
  EXPECT_EQ(row, 9);
  // Rows 1, 3, 5 and 8 repeat the value before them: no re-computation.
  EXPECT_EQ(recalcAt, (std::vector<int>{0, 2, 4, 6, 7}));
  EXPECT_EQ(Recalcs, 5);
  EXPECT_EQ(matches,
            (std::vector<bool>{true, true, false, false, false, false, false, true, true}));
}

TEST_F(SqlPrepOuterReference, UnknownOuterColumnIs50) {
  // Replaces the query from SetUp without setting a parent again; the handler asks Outer directly
  // and reads Inner at the time of the call.
  Inner = ParseQuery("SELECT * FROM U WHERE Nothing = 1", &S.Catalog());
  ASSERT_NE(Inner, nullptr);
  const auto [code, message] = ErrorOf([&] { PrepareInner(); });
  EXPECT_EQ(code, 50);
  // A failed lookup must leave no trace, neither a reference in the outer query nor a variable in
  // the result list.
  EXPECT_EQ(Outer->OuterReferenceCount(), 0);
  EXPECT_EQ(ResultVariables.Count(), 0);
}

TEST_F(SqlPrepOuterReference, QualifiedNameNamesTheOuterTable) {
  Inner = ParseQuery("SELECT * FROM U WHERE T.B = 1", &S.Catalog());
  ASSERT_NE(Inner, nullptr);
  PrepareInner();
  ASSERT_EQ(Outer->OuterReferenceCount(), 1);
  EXPECT_EQ(Outer->GetOuterReference(0)->FieldNo(), 2);
}

TEST_F(SqlPrepOuterReference, OnlyTheQuerysOwnExpressionsMakeItCorrelated) {
  // The middle query's only outer reference sits in its nested sub-query.
  auto middle = ParseQuery("SELECT * FROM U WHERE EXISTS (SELECT * FROM V WHERE A = 1)",
                           &S.Catalog());
  ASSERT_NE(middle, nullptr);
  auto* exists = dynamic_cast<TQvlSqlSubQueryComparison*>(
      SelectOf(*middle)->SearchCondition()->BooleanTerm()->BooleanFactor());
  ASSERT_NE(exists, nullptr);
  // PrepareInner and its handler work on the member Inner, so the sub-query is taken out of the
  // EXISTS node, prepared there and put back afterwards.
  Inner = exists->ExtractSubQuery();
  PrepareInner();
  exists->SetSubQuery(std::move(Inner));
  EXPECT_TRUE(exists->SubQuery()->IsCorrelated());
  EXPECT_FALSE(middle->IsCorrelated());
}

TEST(SqlPrepOuterReferences, BaseCommandHasNone) {
  auto query = ParseQuery("SELECT a FROM t");
  ASSERT_NE(query, nullptr);
  // Stays null when the lookup fails, so a caller can't pick up a variable by mistake.
  std::unique_ptr<TQvlSqlVariable> variable;
  // Not prepared: no context to find the column in.
  EXPECT_FALSE(query->CheckForOuterReference(query.get(), u"a", variable));
  EXPECT_EQ(variable, nullptr);
  query->UpdateOuterReferences();  // nothing to read
  EXPECT_FALSE(query->MustRecalc());
}

}  // namespace
}  // namespace engine::tree_test
