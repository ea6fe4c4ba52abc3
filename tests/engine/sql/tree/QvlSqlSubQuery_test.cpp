// Sub-query comparisons and full-text predicates: normalisation of IN
// sub-queries, the EXISTS rewrite of comparisons no index answers, IN by
// binary search in a query result and by an index of a plain relation,
// EXISTS, the refusal of unbound predicates, and CONTAINS over its hits.
#include <gtest/gtest.h>

#include <optional>

#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlSqlFulltextPredicate.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "engine/sql/tree/QvlSqlSubQueryComparison.h"
#include "engine/sql/tree/QvlSubQueryResult.h"
#include "tests/engine/sql/tree/TreeBuilder.h"
#include "tests/engine/sql/tree/TreeTableFixture.h"

namespace engine::tree_test {
namespace {
namespace subquery_test {

using Op = TQvlComparisonOperator;
using TV = TQvlTruthValue;
// Passed as the last argument of each Prepare call in this file and left default-constructed,
// because the tests set up no outer query.
const TQvlOuterReferenceCallback kNone;

// A query result in its own order: one BigInt column.
class TSortedResult final : public IQvlSubQueryResult {
 public:
  // The rows are kept exactly as given and nothing sorts them. A test that lets IN search them
  // must list them ascending with any null first.
  explicit TSortedResult(std::vector<std::optional<int64_t>> Rows) : FRows(std::move(Rows)) {}
  // Only records the limit for the tests to check; the rows themselves are not cut.
  void SetTopCount(int32_t Count) override { TopCount = Count; }
  int32_t SubResultRowCount() override { return static_cast<int32_t>(FRows.size()); }
  const TQvlDataType* SubResultColumnType(int16_t) override { return Int64Type(); }
  // Row numbers start at 1, hence RowNo - 1 below. FRows.at throws for row 0 or a row past the
  // end, so a search that strays outside the result fails the test instead of reading garbage. The
  // column number is ignored because there is one column.
  void ReadSubResultValue(int32_t RowNo, int16_t, TQvlDataValue& Value) override {
    ++Reads;
    const auto& row = FRows.at(static_cast<size_t>(RowNo - 1));
    TQvlDataType::InitValue(Value);
    if (row)
      Int64Type()->SetInteger(Value, *row);
    else
      Int64Type()->SetNull(Value);
  }
  // Stays 0 until SetTopCount is called, so a test can tell "no limit asked for" from a limit of
  // 1.
  int32_t TopCount = 0;
  // Counts value reads over the object's life. A test that measures a single evaluation has to
  // reset it first.
  int32_t Reads = 0;

 private:
  std::vector<std::optional<int64_t>> FRows;
};

// Turns an engine error into a comparable pair of code and message. Code 0 with an empty text
// means that nothing was thrown; exceptions other than EQvlEngine pass through and fail the test.
template <class F>
std::pair<int16_t, String> ErrorOf(F&& Action) {
  try {
    Action();
  } catch (const EQvlEngine& e) {
    return {e.Code(), e.Message()};
  }
  return {0, String()};
}

class SubQueryOnTable : public TreeTableTest {
 protected:
  // The WHERE condition of a parsed SELECT; the statement stays alive.
  TQvlSqlSelectExpression& Select(TQvlSqlQuery& Query) {
    // A query's table expression need not be a SELECT, so the cast checks that the primitive found
    // is one.
    auto* select = dynamic_cast<TQvlSqlSelectExpression*>(
        Query.TableExpression()->TableTerm()->TablePrimitive());
    EXPECT_NE(select, nullptr);
    return *select;
  }
  // Parses the statement and digs out the first factor of its WHERE condition, so the sub-query
  // comparison must stand first there. The reference points into the tree held by Statement. The
  // next call replaces that tree, so results of an earlier call must not be used afterwards.
  TQvlSqlSubQueryComparison& Comparison(const String& Sql) {
    TSqlParser parser;
    parser.SetStatementText(Sql);
    Statement.reset(dynamic_cast<TQvlSqlQuery*>(parser.ParseFirstStatement(&S.Catalog()).release()));
    EXPECT_NE(Statement, nullptr);
    TQvlBooleanFactor* factor = Select(*Statement).SearchCondition()->BooleanTerm()->BooleanFactor();
    auto* comparison = dynamic_cast<TQvlSqlSubQueryComparison*>(factor);
    EXPECT_NE(comparison, nullptr);
    return *comparison;
  }
  // A sub-query without WHERE gives an empty string, which lets the case tables write u"" for "no
  // condition".
  String SubWhere(TQvlSqlSubQueryComparison& C) {
    TQvlSearchCondition* where = Select(*C.SubQuery()).SearchCondition();
    return where ? where->SqlText() : String();
  }
  String SubHaving(TQvlSqlSubQueryComparison& C) {
    TQvlSearchCondition* having = Select(*C.SubQuery()).HavingCondition();
    return having ? having->SqlText() : String();
  }
  // For tests that look only at the truth value; the set of relations read is thrown away.
  TV Evaluate(TQvlSqlSubQueryComparison& C) {
    TQvlRltnIdxSet read;
    return C.DoEvaluate(read);
  }

  // Owns the tree behind the reference that Comparison returned last.
  std::unique_ptr<TQvlSqlQuery> Statement;
};

// Equality with ANY or SOME means the same as IN, so all three spellings end as tcoIn and gain an
// ascending order on column 1, which the later search relies on. "= ALL" is not a membership test
// and keeps its operator, as do "> ANY" and EXISTS; none of them gets an order.
TEST_F(SubQueryOnTable, NormalisationMakesInOrderedByTheComparedColumn) {
  struct TCase {
    const char16_t* Sql;
    Op Operator;
    int32_t SortCount;
  };
  const std::vector<TCase> cases = {
      {u"SELECT * FROM T WHERE A = ANY (SELECT B FROM T)", Op::tcoIn, 1},
      {u"SELECT * FROM T WHERE A = SOME (SELECT B FROM T)", Op::tcoIn, 1},
      {u"SELECT * FROM T WHERE A IN (SELECT B FROM T)", Op::tcoIn, 1},
      {u"SELECT * FROM T WHERE A = ALL (SELECT B FROM T)", Op::tcoEqual, 0},
      {u"SELECT * FROM T WHERE A > ANY (SELECT B FROM T)", Op::tcoGreater, 0},
      {u"SELECT * FROM T WHERE EXISTS (SELECT B FROM T)", Op::tcoExists, 0},
  };
  for (const TCase& c : cases) {
    TQvlSqlSubQueryComparison& comparison = Comparison(c.Sql);
    comparison.Normalize();
    EXPECT_EQ(comparison.ComparisonOperator(), c.Operator) << platform::rtl::StringToUtf8(c.Sql);
    // Fatal on a mismatch, since GetItem(0) below needs the entry to exist.
    ASSERT_EQ(comparison.SubQuery()->SortOrder().GetCount(), c.SortCount);
    if (c.SortCount == 1) {
      EXPECT_EQ(comparison.SubQuery()->SortOrder().GetItem(0)->ColumnNameOrIdx(), u"1");
      EXPECT_TRUE(comparison.SubQuery()->SortOrder().GetItem(0)->Asc());
    }
  }
}

// Membership does not depend on the order of the rows, so the sub-query's own ORDER BY can give
// way to the order the search needs. With TOP it does matter: another order would pick three
// different rows, so the combination is refused.
TEST_F(SubQueryOnTable, InSubQueryOrderIsReplacedAndTopWithOrderRefused) {
  TQvlSqlSubQueryComparison& ordered =
      Comparison(u"SELECT * FROM T WHERE A IN (SELECT B FROM T ORDER BY C DESC, B)");
  ordered.Normalize();
  ASSERT_EQ(ordered.SubQuery()->SortOrder().GetCount(), 1);
  EXPECT_EQ(ordered.SubQuery()->SortOrder().GetItem(0)->ColumnNameOrIdx(), u"1");
  // This call destroys the statement that "ordered" refers to, so the checks on it have to be
  // finished by now.
  TQvlSqlSubQueryComparison& top =
      Comparison(u"SELECT * FROM T WHERE A IN (SELECT TOP 3 B FROM T ORDER BY B)");
  const auto [code, message] = ErrorOf([&] { top.Normalize(); });
  EXPECT_EQ(code, 187);
  EXPECT_EQ(message, u"This feature is not supported: TOP in sub-query");
}

// "A > ALL S" holds when no row of S breaks it, that is, when no B has A <= B. Negating > gives
// <=, and putting the sub-query's column on the left mirrors that to B >= A. Hence NOT EXISTS with
// "[B] >= A".
TEST_F(SubQueryOnTable, AllBecomesNotExistsWithTheNegatedMirroredComparison) {
  Append({5, 1, u"x", std::nullopt, 1.0});
  // Puts the accessor on the appended row, so that there is a current record when the condition is
  // evaluated.
  First();
  TSortedResult result({});
  TQvlSqlSubQueryComparison& c =
      Comparison(u"SELECT * FROM T WHERE A > ALL (SELECT B FROM T WHERE C = 'x')");
  // Normalize alone leaves such an operator as it is, as the first test shows for "> ANY". The
  // change to tcoExists is there once a result has been set and Prepare has run.
  c.Normalize();
  c.SetSubResult(&result);
  c.Prepare(Context.get(), {}, kNone);
  EXPECT_EQ(c.ComparisonOperator(), Op::tcoExists);
  EXPECT_TRUE(c.IsNot());
  // The left operand has moved into the sub-query, so the comparison no longer holds one.
  EXPECT_EQ(c.ExpressionLeft(), nullptr);
  // The old condition is put in parentheses behind the AND; without them an OR inside it would
  // bind wrongly. The unbracketed A is the outer column, while [B] and [C] belong to the
  // sub-query.
  EXPECT_EQ(SubWhere(c), u"[B] >= A AND ([C] = 'x')");
  auto* moved = Select(*c.SubQuery()).SearchCondition()->BooleanTerm()->BooleanFactor();
  EXPECT_TRUE(moved->ExpressionRight()->SingleFactor()->IsOuterReference());
  // Only existence matters now.
  EXPECT_EQ(result.TopCount, 1);
  // The stand-alone result has no rows, so nothing contradicts the ALL and NOT EXISTS is true.
  EXPECT_EQ(Evaluate(c), TV::tvTrue);
  EXPECT_EQ(c.SqlText(), u"NOT Exists(SELECT [B] FROM T WHERE [B] >= A AND ([C] = 'x')) ");
}

// ANY only mirrors the comparison: "A < ANY" looks for a row with B > A. ALL also negates it and
// sets IsNot: "A < ALL" becomes NOT EXISTS with B <= A. A NOT written before an ALL cancels that
// flag, so "NOT A >= ALL" ends as a plain EXISTS with B > A.
TEST_F(SubQueryOnTable, RewriteTableOfOperators) {
  struct TCase {
    const char16_t* Sql;
    const char16_t* Where;
    const char16_t* Having;
    bool IsNot;
  };
  const std::vector<TCase> cases = {
      {u"SELECT * FROM T WHERE A < ANY (SELECT B FROM T)", u"[B] > A", u"", false},
      {u"SELECT * FROM T WHERE A <= SOME (SELECT B FROM T)", u"[B] >= A", u"", false},
      {u"SELECT * FROM T WHERE A <> ANY (SELECT B FROM T)", u"[B] <> A", u"", false},
      {u"SELECT * FROM T WHERE A = ALL (SELECT B FROM T)", u"[B] <> A", u"", true},
      {u"SELECT * FROM T WHERE A < ALL (SELECT B FROM T)", u"[B] <= A", u"", true},
      {u"SELECT * FROM T WHERE NOT A >= ALL (SELECT B FROM T)", u"[B] > A", u"", false},
      // Aggregated or DISTINCT sub-queries take the comparison into HAVING.
      {u"SELECT * FROM T WHERE A > ANY (SELECT DISTINCT B FROM T WHERE C = 'x')",
       u"[C] = 'x'", u"[B] < A", false},
  };
  for (const TCase& c : cases) {
    TSortedResult result({});
    TQvlSqlSubQueryComparison& comparison = Comparison(c.Sql);
    comparison.Normalize();
    comparison.SetSubResult(&result);
    comparison.Prepare(Context.get(), {}, kNone);
    EXPECT_EQ(comparison.ComparisonOperator(), Op::tcoExists);
    EXPECT_EQ(comparison.IsNot(), c.IsNot) << platform::rtl::StringToUtf8(c.Sql);
    EXPECT_EQ(SubWhere(comparison), c.Where) << platform::rtl::StringToUtf8(c.Sql);
    EXPECT_EQ(SubHaving(comparison), c.Having) << platform::rtl::StringToUtf8(c.Sql);
  }
}

// One row of T is appended per case, so the row counter of the scan also serves as the index into
// the table of cases.
TEST_F(SubQueryOnTable, InSearchesTheResultsOwnOrder) {
  struct TCase {
    std::optional<int64_t> A;
    bool IsNot;
    TV Expected;
  };
  // 5, 1 and 9 hit the middle and both ends of the values, 4 falls into a gap, and 10 and -3 lie
  // outside. A miss gives false although the result contains a null, whereas a null on the left
  // gives unknown with and without NOT.
  const std::vector<TCase> cases = {
      {5, false, TV::tvTrue},     {4, false, TV::tvFalse},    {1, false, TV::tvTrue},
      {9, false, TV::tvTrue},     {10, false, TV::tvFalse},   {-3, false, TV::tvFalse},
      {4, true, TV::tvTrue},      {5, true, TV::tvFalse},
      {std::nullopt, false, TV::tvUnknown}, {std::nullopt, true, TV::tvUnknown},
  };
  for (const TCase& c : cases) {
    Append({c.A, 0, u"x", std::nullopt, 0.0});
  }
  TSortedResult result({std::nullopt, 1, 3, 5, 7, 9});
  TQvlSqlSubQueryComparison& in = Comparison(u"SELECT * FROM T WHERE A IN (SELECT B FROM T)");
  in.Normalize();
  in.SetSubResult(&result);
  in.Prepare(Context.get(), {}, kNone);
  EXPECT_EQ(in.SubResultSetIndexNo(), 100);
  EXPECT_EQ(in.ComparisonOperator(), Op::tcoIn);
  // No limit may be set here, because the search needs all rows of the result and not just the
  // first.
  EXPECT_EQ(result.TopCount, 0);
  size_t row = 0;
  for (int16_t rc = Accessor().First(); rc == 0; rc = Accessor().Next(), ++row) {
    // The flag is changed after Prepare, so one prepared comparison serves the cases with and
    // without NOT.
    in.SetIsNot(cases[row].IsNot);
    // Reset for each row, since the bound below applies to a single evaluation.
    result.Reads = 0;
    EXPECT_EQ(Evaluate(in), cases[row].Expected) << row;
    // A binary search: at most three reads of six rows.
    EXPECT_LE(result.Reads, 3);
  }
  // Guards against a scan that ends early and would leave the remaining cases unchecked.
  EXPECT_EQ(row, cases.size());
  // The outcome may depend on any relation.
  TQvlRltnIdxSet read;
  // The loop has run past the last row, so the accessor goes back to a valid record before the
  // next evaluation.
  ASSERT_EQ(Accessor().First(), 0);
  in.DoEvaluate(read);
  EXPECT_EQ(read.count(), 254u);
}

// The values of B are 2, 9 and 3, those of A are 2, 3 and 7. 2 and 3 are found and 9 is not, which
// gives true, false, true. T is scanned and searched at once, so the look-ups must not disturb the
// scan.
TEST_F(SubQueryOnTable, InOverAPlainRelationUsesAnIndexOfItsFirstColumn) {
  Append({2, 2, u"a", std::nullopt, 0.0});
  Append({3, 9, u"b", std::nullopt, 0.0});
  Append({7, 3, u"c", std::nullopt, 0.0});
  TQvlSqlSubQueryComparison& in = Comparison(u"SELECT * FROM T WHERE B IN (SELECT A FROM T)");
  in.Normalize();
  // Puts the relation T itself in the place of the sub-query. From here on SubResultSet is filled
  // and SubResult stays null, so no query result takes part.
  in.ReplaceSubSelect(&S.Catalog(), u"T");
  ASSERT_NE(in.SubResultSet(), nullptr);
  EXPECT_EQ(in.SubResult(), nullptr);
  // Taken before Prepare, so the growth by one can be put down to that call.
  const int16_t indexes = S.Catalog().GetRelation(RltnIdx)->IndexCount();
  in.Prepare(Context.get(), {}, kNone);
  // The look-up index on column 1 was made.
  EXPECT_GE(in.SubResultSetIndexNo(), 0);
  EXPECT_EQ(S.Catalog().GetRelation(RltnIdx)->IndexCount(), indexes + 1);
  std::vector<TV> got;
  for (int16_t rc = Accessor().First(); rc == 0; rc = Accessor().Next()) got.push_back(Evaluate(in));
  EXPECT_EQ(got, (std::vector<TV>{TV::tvTrue, TV::tvFalse, TV::tvTrue}));
}

// Runs all four combinations of NOT with an empty and a filled result.
TEST_F(SubQueryOnTable, ExistsOverEmptyAndNonEmptyResults) {
  TSortedResult empty({});
  TSortedResult full({1});
  for (bool isNot : {false, true}) {
    for (TSortedResult* result : {&empty, &full}) {
      TQvlSqlSubQueryComparison& c = Comparison(isNot ? u"SELECT * FROM T WHERE NOT EXISTS (SELECT B FROM T)"
                                                      : u"SELECT * FROM T WHERE EXISTS (SELECT B FROM T)");
      c.Normalize();
      c.SetSubResult(result);
      c.Prepare(Context.get(), {}, kNone);
      EXPECT_EQ(result->TopCount, 1);
      const bool rows = result == &full;
      // The != acts as an exclusive or: rows without NOT, or no rows with NOT, make the predicate
      // true; the other two combinations make it false.
      EXPECT_EQ(Evaluate(c), rows != isNot ? TV::tvTrue : TV::tvFalse);
    }
  }
}

TEST_F(SubQueryOnTable, UnboundPredicatesAreRefusedAtPreparation) {
  TQvlSqlSubQueryComparison& c = Comparison(u"SELECT * FROM T WHERE EXISTS (SELECT B FROM T)");
  // Neither a result nor a relation has been attached, so there is nothing to evaluate against and
  // Prepare has to refuse.
  auto [code, message] = ErrorOf([&] { c.Prepare(Context.get(), {}, kNone); });
  EXPECT_EQ(code, 187);
  EXPECT_EQ(message, u"This feature is not supported: sub-query comparison in this place");
  // A select list or ON condition holding either predicate.
  TSqlParser parser;
  parser.SetStatementText(u"CASE WHEN EXISTS (SELECT B FROM T) THEN 1 ELSE 0 END");
  parser.InitParsing(&S.Catalog());
  auto expression = parser.ParseExpression();
  // The predicate sits inside a CASE, so the check must search the whole expression and not only
  // its root.
  std::tie(code, message) = ErrorOf([&] { QvlRefuseUnboundPredicates(*expression); });
  EXPECT_EQ(code, 187);
  TSqlParser contains;
  contains.SetStatementText(u"A = 1 AND CONTAINS('abc' IN C)");
  auto condition = contains.ParseCondition(&S.Catalog());
  std::tie(code, message) = ErrorOf([&] { QvlRefuseUnboundPredicates(*condition); });
  EXPECT_EQ(code, 187);
  EXPECT_EQ(message, u"This feature is not supported: CONTAINS outside WHERE");
  TSqlParser plain;
  plain.SetStatementText(u"A = 1 AND B IN (1, 2)");
  auto harmless = plain.ParseCondition(&S.Catalog());
  // An IN over a list of values needs no binding. Code 0 shows that nothing was thrown.
  EXPECT_EQ(ErrorOf([&] { QvlRefuseUnboundPredicates(*harmless); }).first, 0);
}

class FulltextOnTable : public TreeTableTest {
 protected:
  // Parses a bare condition without a SELECT around it. The reference points into Condition and is
  // valid only until the next call.
  TQvlSqlFulltextPredicate& Predicate(const String& Sql) {
    TSqlParser parser;
    parser.SetStatementText(Sql);
    Condition = parser.ParseCondition(&S.Catalog());
    auto* p = dynamic_cast<TQvlSqlFulltextPredicate*>(Condition->BooleanTerm()->BooleanFactor());
    EXPECT_NE(p, nullptr);
    return *p;
  }
  CondPtr Condition;
};

// A star leaves the column list empty, meaning no single column was named. Named columns appear as
// numbers in the order written, so "T.C, T.A" gives 3, 1 and is not sorted. For an unknown name
// the message quotes just the part that was not found, be it the table or the column.
TEST_F(FulltextOnTable, PreparationFindsTableAndColumns) {
  Append({1, 1, u"a", std::nullopt, 0.0});
  Set->SetPrimaryRltnIdx(RltnIdx);
  struct TCase {
    const char16_t* Sql;
    std::vector<int16_t> Columns;
    int16_t Code;
    const char16_t* Message;
  };
  const std::vector<TCase> cases = {
      {u"CONTAINS('abc' IN *)", {}, 0, u""},
      {u"CONTAINS('abc' IN T.*)", {}, 0, u""},
      {u"CONTAINS('abc' IN C)", {3}, 0, u""},
      {u"CONTAINS('abc' IN T.C, T.A)", {3, 1}, 0, u""},
      {u"CONTAINS('abc' IN Nope.C)", {}, 50, u"Unknown identifier \"Nope\""},
      {u"CONTAINS('abc' IN T.Nope)", {}, 50, u"Unknown identifier \"Nope\""},
  };
  for (const TCase& c : cases) {
    TQvlSqlFulltextPredicate& p = Predicate(c.Sql);
    const auto [code, message] = ErrorOf([&] { p.Prepare(Context.get(), {}, kNone); });
    EXPECT_EQ(code, c.Code) << platform::rtl::StringToUtf8(c.Sql);
    if (code != 0) {
      EXPECT_EQ(message, c.Message);
      // Preparation failed as expected, so there are no prepared values to look at.
      continue;
    }
    EXPECT_EQ(p.FullTextSearchColumns(), c.Columns) << platform::rtl::StringToUtf8(c.Sql);
    EXPECT_EQ(p.RltnIdx(), RltnIdx);
    EXPECT_EQ(p.FulltextExpression(), u"abc");
    ASSERT_NE(p.FulltextResult(), nullptr);
  }
}

TEST_F(FulltextOnTable, EvaluationReadsTheHitsOfTheCurrentRecord) {
  for (int64_t a = 1; a <= 4; ++a) Append({a, 0, u"x", std::nullopt, 0.0});
  Set->SetPrimaryRltnIdx(RltnIdx);
  for (bool isNot : {false, true}) {
    TQvlSqlFulltextPredicate& p = Predicate(isNot ? u"NOT CONTAINS('x' IN *)" : u"CONTAINS('x' IN *)");
    // Prepare comes first, because the hit list filled below is available from the prepared
    // predicate.
    p.Prepare(Context.get(), {}, kNone);
    // What the search would have found: records 2 and 4.
    p.FulltextResult()->AppendReference(2, 0);
    p.FulltextResult()->AppendReference(4, 0);
    std::vector<bool> got;
    for (int16_t rc = Accessor().First(); rc == 0; rc = Accessor().Next()) {
      TQvlRltnIdxSet read;
      // Anything but tvTrue counts as no match, so false and unknown are not told apart here.
      got.push_back(p.DoEvaluate(read) == TV::tvTrue);
      // Unlike a sub-query comparison, this predicate depends on its own table alone, and it must
      // report exactly that relation.
      EXPECT_EQ(read, RltnIdxSetOf(RltnIdx));
    }
    const std::vector<bool> hits = {false, true, false, true};
    std::vector<bool> expected = hits;
    if (isNot) expected.flip();
    EXPECT_EQ(got, expected);
  }
}

}  // namespace subquery_test
}  // namespace
}  // namespace engine::tree_test
