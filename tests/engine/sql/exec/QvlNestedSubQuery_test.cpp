// Sub-queries nested in sub-queries: an IN or NOT IN inside another
// sub-query's WHERE or inside EXISTS looks its values up in a sorted
// sub-result, so the rows must come right whatever order the tables store
// them in; in SELECT, UPDATE and DELETE alike. Quantified comparisons over
// DISTINCT sub-queries test each of their rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine::stmt_test {
namespace {
namespace nested_sub_query_test {

// Two small tables whose rows are stored out of key order, with NULLs.
class NestedSubQueryTest : public SqlDatabaseTest {
 protected:
  void SetUp() override {
    SqlDatabaseTest::SetUp();
    SetUpTableA();
    ASSERT_EQ(Run(u"CREATE TABLE b (k INTEGER NOT NULL, y INTEGER, PRIMARY KEY (k))"), 0) << S.LastError();
    for (const char16_t* row : {u"6, NULL", u"3, 10", u"8, 50", u"1, 30", u"4, 99", u"7, 20", u"2, NULL", u"5, 60"})
      ASSERT_EQ(Run(String(u"INSERT INTO b (k, y) VALUES (") + row + u")"), 1) << S.LastError();
  }

  void SetUpTableA() {
    ASSERT_EQ(Run(u"CREATE TABLE a (k INTEGER NOT NULL, x INTEGER, s VARCHAR(20), PRIMARY KEY (k))"), 0)
        << S.LastError();
    for (const char16_t* row : {u"5, NULL, 'e'", u"2, NULL, 'b'", u"8, 20, 'h'", u"1, 10, 'a'", u"7, 70, 'g'",
                                u"3, 30, 'c'", u"6, 60, 'f'", u"4, 40, 'd'"})
      ASSERT_EQ(Run(String(u"INSERT INTO a (k, x, s) VALUES (") + row + u")"), 1) << S.LastError();
  }

  // The rows of a query in the result's record order.
  Rows Select(const String& Sql) {
    TQvlStatement statement(&S.Catalog());
    int32_t rc = statement.SetText(Sql);
    if (rc >= 0) rc = statement.Prepare();
    if (rc >= 0) rc = statement.Execute();
    if (rc < 0) return {"error " + std::to_string(rc) + ": " + S.LastError()};
    Rows rows = RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx()));
    statement.Unprepare();
    return rows;
  }

};

struct Case {
  String Sql;
  Rows Expected;
};

// b's keys whose y is one of a's x: 1 (30), 3 (10), 5 (60), 7 (20).
constexpr const char16_t* kBWithYInA = u"SELECT u.k FROM b u WHERE u.y IN (SELECT v.x FROM a v)";

TEST_F(NestedSubQueryTest, SelectsGiveTheRightRowsAtEveryLevel) {
  const String matched = kBWithYInA;
  const Case cases[] = {
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT u.k FROM b u WHERE u.k NOT IN (SELECT v.k FROM b v)) ORDER BY 1",
       {}},
      {u"SELECT p.k FROM a p WHERE NOT EXISTS (SELECT u.k FROM b u WHERE u.k NOT IN (SELECT v.k FROM b v)) "
       u"ORDER BY 1",
       {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT u.k FROM b u WHERE u.k IN (SELECT v.k FROM a v WHERE v.x > 65)) "
       u"ORDER BY 1",
       {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {u"SELECT p.k FROM a p WHERE p.k IN (" + matched + u") ORDER BY 1", {"1", "3", "5", "7"}},
      {u"SELECT p.k FROM a p WHERE p.k NOT IN (" + matched + u") ORDER BY 1", {"2", "4", "6", "8"}},
      {u"SELECT p.k FROM a p WHERE p.k IN (SELECT u.k FROM b u WHERE u.k NOT IN "
       u"(SELECT v.k FROM a v WHERE v.x IS NULL)) ORDER BY 1",
       {"1", "3", "4", "6", "7", "8"}},
      // Three levels: a's x of the keys whose y is set are 10, 30, 40, 70, 20.
      {u"SELECT p.k FROM a p WHERE p.k IN (SELECT u.k FROM b u WHERE u.y IN (SELECT v.x FROM a v WHERE v.k IN "
       u"(SELECT w.k FROM b w WHERE w.y IS NOT NULL))) ORDER BY 1",
       {"1", "3", "7"}},
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT u.k FROM b u WHERE u.k = p.k AND u.y IN (SELECT v.x FROM a v)) "
       u"ORDER BY 1",
       {"1", "3", "5", "7"}},
      {u"SELECT p.k FROM a p WHERE p.x = ANY (SELECT u.y FROM b u WHERE u.k IN (SELECT v.k FROM a v WHERE "
       u"v.x < 35)) ORDER BY 1",
       {"1", "3"}},
      {u"SELECT COUNT(*) AS n FROM a p WHERE p.k IN (" + matched + u")", {"4"}},
      {u"SELECT p.x, COUNT(*) AS n FROM a p GROUP BY p.x HAVING p.x IN (SELECT u.y FROM b u WHERE u.k IN "
       u"(SELECT v.k FROM a v WHERE v.x > 15)) ORDER BY 1",
       {"10|1", "20|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Select(c.Sql), c.Expected);
  }
}

// A correlated sub-query runs again per outer row: its range follows the
// outer value, and its comparisons read the outer value (NULL too) afresh.
TEST_F(NestedSubQueryTest, CorrelatedSubQueriesFollowTheOuterRow) {
  const Case cases[] = {
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT u.k FROM b u WHERE u.k = p.k AND u.y < 40) ORDER BY 1",
       {"1", "3", "7"}},
      {u"SELECT p.k FROM a p WHERE NOT EXISTS (SELECT u.k FROM b u WHERE u.k = p.k AND u.y < 40) ORDER BY 1",
       {"2", "4", "5", "6", "8"}},
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT u.k FROM b u WHERE u.k = p.k + 1 AND u.y < 40) ORDER BY 1",
       {"2", "6"}},
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT u.k FROM b u WHERE u.y = p.x) ORDER BY 1", {"1", "3", "6", "8"}},
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT u.k FROM b u WHERE u.k = p.k AND u.y < p.x) ORDER BY 1",
       {"3", "7"}},
      // The sub-result's rows are read between the runs.
      {u"SELECT p.k FROM a p WHERE p.x IN (SELECT u.y FROM b u WHERE u.k <= p.k) ORDER BY 1", {"3", "6", "8"}},
      // EXISTS over a join, DISTINCT and a sort order: a first row, or none.
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT u.k FROM b u INNER JOIN a v ON u.k = v.k WHERE u.k = p.k AND "
       u"v.x > 25) ORDER BY 1",
       {"3", "4", "6", "7"}},
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT DISTINCT u.y FROM b u WHERE u.k = p.k AND u.y < 40) ORDER BY 1",
       {"1", "3", "7"}},
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT u.k FROM b u WHERE u.k >= p.k AND u.y < 40 ORDER BY 1) "
       u"ORDER BY 1",
       {"1", "2", "3", "4", "5", "6", "7"}},
      // Three-valued AND over EXISTS (a NULL x makes the AND unknown where
      // EXISTS holds).
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT u.k FROM b u WHERE u.k = p.k AND u.y < 40) AND p.x > 25 "
       u"ORDER BY 1",
       {"3", "7"}},
      {u"SELECT p.k FROM a p WHERE NOT (EXISTS (SELECT u.k FROM b u WHERE u.k = p.k) AND p.x > 25) ORDER BY 1",
       {"1", "8"}},
      // A factor after EXISTS is tested only where EXISTS holds.
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT u.k FROM b u WHERE u.k = p.k AND u.y < 40) AND "
       u"10 / (p.k - 5) > 0 ORDER BY 1",
       {"7"}},
      {u"SELECT p.k FROM a p WHERE NOT (EXISTS (SELECT u.k FROM b u WHERE u.k = p.k AND u.y < 40) AND p.x > 25) "
       u"ORDER BY 1",
       {"1", "2", "4", "5", "6", "8"}},
      // The outer value of a join row without partner is NULL.
      {u"SELECT p.k FROM a p LEFT OUTER JOIN b u ON p.x = u.y WHERE NOT EXISTS (SELECT v.k FROM b v WHERE "
       u"v.k = u.k) ORDER BY 1",
       {"2", "4", "5", "7"}},
      // A text column as outer value.
      {u"SELECT p.k FROM a p WHERE EXISTS (SELECT v.k FROM a v WHERE v.s = p.s AND v.x > 25) ORDER BY 1",
       {"3", "4", "6", "7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Select(c.Sql), c.Expected);
  }
}

// A statement run again with another parameter value, or after its tables
// changed, computes its correlated sub-query again, also for an outer row
// whose values the last run ended on.
TEST_F(NestedSubQueryTest, CorrelatedSubQueriesFollowNewParameterValues) {
  TQvlStatement statement(&S.Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT p.k FROM a p WHERE p.k = 8 AND EXISTS (SELECT u.k FROM b u WHERE "
                              u"u.k = p.k AND u.y < :lim)"),
            0);
  ASSERT_EQ(statement.AddParameter(u"lim", 0, 0), 0);
  ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
  // b's y of key 8 is 50.
  const std::pair<const char16_t*, Rows> runs[] = {{u"40", {}}, {u"60", {"8"}}, {u"45", {}}, {u"50", {}}, {u"51", {"8"}}};
  for (const auto& [limit, expected] : runs) {
    SCOPED_TRACE(StringToUtf8(limit));
    const String text = limit;
    ASSERT_EQ(statement.SetParamValue(u"lim", text.c_str(), static_cast<int32_t>(text.size())), 0);
    ASSERT_GE(statement.Execute(), 0) << S.LastError();
    EXPECT_EQ(RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx())), expected);
  }
  // Rows changed between two runs count too.
  ASSERT_EQ(Run(u"UPDATE b SET y = 99 WHERE k = 8"), 1) << S.LastError();
  ASSERT_GE(statement.Execute(), 0) << S.LastError();
  EXPECT_EQ(RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx())), Rows{});
  statement.Unprepare();
}

// Which sub-queries are correlated is decided at every preparation: a
// statement object prepared again, given its text again or not, gives the
// same rows, and once it is freed the temporaries of its queries at every
// level are closed.
TEST_F(NestedSubQueryTest, StatementsUsedAgainKeepRowsAndFreeTemporaries) {
  const size_t before = S.Catalog().GetCurrentRltnSet().count();
  {
    TQvlStatement statement(&S.Catalog());
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      if (round % 2 == 0) {
        ASSERT_EQ(statement.SetText(u"SELECT p.k FROM a p WHERE EXISTS (SELECT u.k FROM b u WHERE u.k = p.k AND "
                                    u"u.y IN (SELECT v.x FROM a v)) AND p.k NOT IN (SELECT w.k FROM b w WHERE "
                                    u"w.y > 55) ORDER BY 1"),
                  0);
      }
      ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
      ASSERT_GE(statement.Execute(), 0) << S.LastError();
      EXPECT_EQ(RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx())), (Rows{"1", "3", "7"}));
      if (round == 1) statement.Unprepare();
    }
  }
  EXPECT_EQ(S.Catalog().GetCurrentRltnSet().count(), before);
}

// An integer expression in front of IN is looked up as a number among the
// sub-result's integers; a NULL operand leaves the row out, with or without
// NOT, and the outer reference of a correlated sub-result is followed.
TEST_F(NestedSubQueryTest, IntegerExpressionsInFrontOfInAreLookedUp) {
  const Case cases[] = {
      {u"SELECT u.k FROM b u WHERE u.y + 0 IN (SELECT v.x FROM a v) ORDER BY 1", {"1", "3", "5", "7"}},
      {u"SELECT u.k FROM b u WHERE u.y * 2 IN (SELECT v.x FROM a v) ORDER BY 1", {"1", "3", "7"}},
      {u"SELECT u.k FROM b u WHERE u.y + 0 NOT IN (SELECT v.x FROM a v WHERE v.x > 0) ORDER BY 1", {"4", "8"}},
      {u"SELECT u.k FROM b u WHERE u.k - 1 IN (SELECT v.k FROM a v WHERE v.x > 25) ORDER BY 1",
       {"4", "5", "7", "8"}},
      {u"SELECT p.k FROM a p WHERE p.x + 0 IN (SELECT u.y FROM b u WHERE u.k <= p.k) ORDER BY 1", {"3", "6", "8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Select(c.Sql), c.Expected);
  }
}

// A quantified comparison over a DISTINCT sub-query becomes [NOT] EXISTS
// with its test in the sub-query's HAVING, which keeps or drops each row:
// correlated or not, for every operator, as over the rows without DISTINCT.
// (ALL over a NULL left value holds where no row is found, as NOT EXISTS.)
TEST_F(NestedSubQueryTest, QuantifiedComparisonsOverDistinctRows) {
  const Case cases[] = {
      {u"p.x > ALL (SELECT DISTINCT u.y FROM b u WHERE u.k < 4 AND u.y IS NOT NULL)", {"2", "4", "5", "6", "7"}},
      {u"p.x >= ALL (SELECT DISTINCT u.y FROM b u WHERE u.k <= p.k AND u.y IS NOT NULL)", {"2", "3", "5"}},
      {u"p.x < ANY (SELECT DISTINCT u.y FROM b u WHERE u.k > 4 AND u.y IS NOT NULL)", {"1", "3", "4", "8"}},
      {u"p.x <= SOME (SELECT DISTINCT u.y FROM b u WHERE u.k >= p.k AND u.y IS NOT NULL)", {"1", "3", "4", "8"}},
      {u"p.x = ALL (SELECT DISTINCT u.y FROM b u WHERE u.k = 3 AND u.y IS NOT NULL)", {"1", "2", "5"}},
      {u"p.x <> ANY (SELECT DISTINCT u.y FROM b u WHERE u.k = 3 AND u.y IS NOT NULL)", {"3", "4", "6", "7", "8"}},
      {u"p.x <> ALL (SELECT DISTINCT u.y FROM b u WHERE u.k <= p.k AND u.y IS NOT NULL)", {"1", "2", "4", "5", "7"}},
      {u"p.x > SOME (SELECT DISTINCT u.y FROM b u WHERE u.k > p.k AND u.y IS NOT NULL)", {"3", "4", "6", "7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Select(u"SELECT p.k FROM a p WHERE " + c.Sql + u" ORDER BY 1"), c.Expected);
  }
  // A HAVING of the user's own over DISTINCT rows alike.
  Rows rows = Select(u"SELECT DISTINCT p.x FROM a p WHERE p.k < 7 HAVING p.x > 20");
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (Rows{"30", "40", "60"}));
}

// A correlated sub-query of an UPDATE's WHERE sees each candidate row while
// the rows to change are chosen.
TEST_F(NestedSubQueryTest, WritesChangeExactlyTheMatchingRows) {
  const String matched = kBWithYInA;
  const String hits = u"SELECT t.k FROM a t WHERE t.s = 'hit' ORDER BY 1";
  const Rows all{"1", "2", "3", "4", "5", "6", "7", "8"};
  struct WriteCase {
    String Sql;
    int32_t Count;
    String Check;  // a query over a afterwards
    Rows Expected;
  };
  const WriteCase cases[] = {
      {u"UPDATE a SET s = 'hit' WHERE k IN (" + matched + u")", 4, hits, {"1", "3", "5", "7"}},
      {u"UPDATE a SET s = 'hit' WHERE k NOT IN (" + matched + u")", 4, hits, {"2", "4", "6", "8"}},
      {u"UPDATE a SET s = 'hit' WHERE EXISTS (SELECT u.k FROM b u WHERE u.k NOT IN (SELECT v.k FROM b v))", 0,
       hits, {}},
      // b's y among those of its keys above 4 (60, 20, 50): keys 5, 7, 8.
      {u"UPDATE a SET x = (SELECT COUNT(*) FROM b u WHERE u.y IN (SELECT w.y FROM b w WHERE w.k > 4)) "
       u"WHERE k < 3",
       2, u"SELECT t.k, t.x FROM a t WHERE t.k < 4 ORDER BY 1", {"1|3", "2|3", "3|30"}},
      {u"UPDATE a SET x = (SELECT u.y FROM b u WHERE u.k = a.k AND u.k IN (SELECT w.k FROM b w WHERE w.y > 25))",
       8, u"SELECT t.k, t.x FROM a t WHERE t.x IS NOT NULL ORDER BY 1", {"1|30", "4|99", "5|60", "8|50"}},
      {u"DELETE FROM a WHERE EXISTS (SELECT u.k FROM b u WHERE u.k NOT IN (SELECT v.k FROM b v))", 0,
       u"SELECT t.k FROM a t ORDER BY 1", all},
      {u"UPDATE a SET s = 'hit' WHERE EXISTS (SELECT u.k FROM b u WHERE u.k = a.k AND u.y < 40)", 3, hits,
       {"1", "3", "7"}},
      {u"UPDATE a SET s = 'hit' WHERE x IN (SELECT u.y FROM b u WHERE u.k <= a.k)", 3, hits, {"3", "6", "8"}},
      {u"DELETE FROM a WHERE EXISTS (SELECT u.k FROM b u WHERE u.k = a.k AND u.y < 40)", 3,
       u"SELECT t.k FROM a t ORDER BY 1", {"2", "4", "5", "6", "8"}},
      {u"DELETE FROM a WHERE k IN (" + matched + u")", 4, u"SELECT t.k FROM a t ORDER BY 1", {"2", "4", "6", "8"}},
      {u"DELETE FROM a WHERE k NOT IN (" + matched + u")", 4, u"SELECT t.k FROM a t ORDER BY 1",
       {"1", "3", "5", "7"}},
      // The last case: it adds rows to b.
      {u"INSERT INTO b (k, y) SELECT v.k + 10, v.x FROM a v WHERE v.k IN (" + matched + u")", 4,
       u"SELECT t.k FROM b t WHERE t.k > 10 ORDER BY 1", {"11", "13", "15", "17"}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    ASSERT_EQ(Run(u"DROP TABLE a"), 0) << S.LastError();
    SetUpTableA();
    EXPECT_EQ(Run(c.Sql), c.Count) << S.LastError();
    EXPECT_EQ(Select(c.Check), c.Expected);
  }
}

}  // namespace nested_sub_query_test
}  // namespace
}  // namespace engine::stmt_test
