// The join planner over FROM lists that mix outer joins with inner joins
// and further relations: whatever order it takes, each outer join keeps its
// rows, a condition on a relation an outer join may leave without a row is
// tested on the whole combination, and a WHERE factor of the other
// relations is tested as soon as its relations are joined.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/sql/exec/QvlStatement.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine::stmt_test {
namespace {

class JoinPlannerTest : public SqlDatabaseTest {
 protected:
  void SetUp() override {
    SqlDatabaseTest::SetUp();
    for (const char16_t* sql : {
             u"CREATE TABLE A (k INTEGER NOT NULL, x INTEGER, PRIMARY KEY (k))",
             u"CREATE TABLE B (k INTEGER NOT NULL, y INTEGER, PRIMARY KEY (k))",
             u"CREATE TABLE C (k INTEGER NOT NULL, z INTEGER, PRIMARY KEY (k))",
             u"INSERT INTO A (k, x) VALUES (1, 10)",
             u"INSERT INTO A (k, x) VALUES (2, 20)",
             u"INSERT INTO A (k, x) VALUES (3, 30)",
             u"INSERT INTO A (k, x) VALUES (4, NULL)",
             u"INSERT INTO B (k, y) VALUES (1, 100)",
             u"INSERT INTO B (k, y) VALUES (2, 200)",
             u"INSERT INTO B (k, y) VALUES (5, 500)",
             u"INSERT INTO C (k, z) VALUES (10, 1)",
             u"INSERT INTO C (k, z) VALUES (20, 2)",
             u"INSERT INTO C (k, z) VALUES (30, 3)",
             u"INSERT INTO C (k, z) VALUES (100, 9)",
         }) {
      ASSERT_GE(Run(sql), 0) << StringToUtf8(sql) << ": " << S.LastError();
    }
  }

  struct TRun {
    Rows Sorted;
    std::string Plan;
    int64_t RowAccessCount = -1;
  };
  TRun Select(const char16_t* Sql) {
    TRun run;
    TQvlStatement statement(&S.Catalog());
    int32_t rc = statement.SetText(Sql);
    if (rc >= 0) rc = statement.Prepare();
    if (rc >= 0) rc = statement.Execute();
    if (rc < 0) {
      run.Sorted = {"error " + std::to_string(rc) + ": " + S.LastError()};
      return run;
    }
    run.Sorted = RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx()));
    std::sort(run.Sorted.begin(), run.Sorted.end());
    const auto* query = dynamic_cast<TQvlQuery*>(statement.Commands().GetCommand(0));
    if (query != nullptr && query->QueryPlan() != nullptr) {
      run.Plan = StringToUtf8(query->QueryPlan()->GetExpressionText());
      run.RowAccessCount = query->QueryPlan()->RowAccessCount();
    }
    statement.Unprepare();
    return run;
  }
};

TEST_F(JoinPlannerTest, MixedOuterAndInnerJoinsGiveTheirRows) {
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  const Case cases[] = {
      // An inner join after a LEFT join, on the preserved side.
      {u"SELECT a.k, b.y, c.z FROM A a LEFT OUTER JOIN B b ON a.k = b.k INNER JOIN C c ON c.k = a.x",
       {"1|100|1", "2|200|2", "3||3"}},
      // An inner join on the side a LEFT join may leave without a row: the
      // condition is never a partner test of the LEFT join.
      {u"SELECT a.k, b.y, c.z FROM A a LEFT OUTER JOIN B b ON a.k = b.k INNER JOIN C c ON c.k = b.y",
       {"1|100|9"}},
      {u"SELECT a.k, b.y, c.z FROM C c INNER JOIN A a ON c.z = a.k LEFT OUTER JOIN B b ON a.k = b.k",
       {"1|100|1", "2|200|2", "3||3"}},
      // A WHERE factor on the side without a row, beside a further relation.
      {u"SELECT a.k, b.y, c.z FROM A a LEFT OUTER JOIN B b ON a.k = b.k, C c WHERE b.k IS NULL AND c.z = a.k",
       {"3||3"}},
      {u"SELECT a.k, b.y, c.z FROM C c, A a LEFT OUTER JOIN B b ON a.k = b.k WHERE c.z = a.k AND b.y IS NOT NULL",
       {"1|100|1", "2|200|2"}},
      // A RIGHT join that stays one (its left side weighs more), then a
      // further relation.
      {u"SELECT a.k, b.y, c.z FROM B b RIGHT OUTER JOIN A a ON a.k = b.k AND b.y > 150, C c WHERE c.z = 9",
       {"1||9", "2|200|9", "3||9", "4||9"}},
      // A FULL join beside a further relation.
      {u"SELECT a.k, b.k, c.z FROM A a FULL OUTER JOIN B b ON a.k = b.k, C c WHERE c.z = 9",
       {"1|1|9", "2|2|9", "3||9", "4||9", "|5|9"}},
      // Two LEFT joins, the second on the first one's right side.
      {u"SELECT a.k, b.y, c.z FROM A a LEFT OUTER JOIN B b ON a.k = b.k LEFT OUTER JOIN C c ON c.k = b.y",
       {"1|100|9", "2|200|", "3||", "4||"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Select(c.Sql).Sorted, c.Expected);
  }
}

// A WHERE factor of a LEFT join's preserved side drops the row before the
// join searches partners: every combination the plan makes is a row.
TEST_F(JoinPlannerTest, WhereFactorsOfThePreservedSideAreTestedBeforeTheJoin) {
  const TRun run = Select(
      u"SELECT a.k, b.y, c.z FROM A a LEFT OUTER JOIN B b ON a.k = b.k LEFT OUTER JOIN C c ON c.k = a.x "
      u"WHERE a.k < 3 AND c.z < 5");
  EXPECT_EQ(run.Sorted, (Rows{"1|100|1", "2|200|2"}));
  EXPECT_EQ(run.RowAccessCount, 2);
}

// A RIGHT join that keeps its sides is joined as written.
TEST_F(JoinPlannerTest, ARightJoinThatStaysOneKeepsItsSides) {
  const TRun run =
      Select(u"SELECT a.k, b.y, c.z FROM B b RIGHT OUTER JOIN A a ON a.k = b.k AND b.y > 150, C c WHERE c.z = 9");
  EXPECT_EQ(run.Sorted, (Rows{"1||9", "2|200|9", "3||9", "4||9"}));
  EXPECT_NE(run.Plan.find("RJ "), std::string::npos) << run.Plan;
}

}  // namespace
}  // namespace engine::stmt_test
