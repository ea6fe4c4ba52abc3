// What a factor reads decides where the plan may use it: an outer join's ON
// factor of its kept side narrows no relation; the relations a failed
// condition reports (a CASE of several WHENs included) are all it reads,
// and they skip rows only until the relations before them move on, so the
// plan's cut passes over no row that could still meet it; a NULL
// parameter stays NULL whatever column typed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/sql/exec/QvlStatement.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine::stmt_test {
namespace {

class FactorRelationsTest : public SqlDatabaseTest {
 protected:
  void Exec(const std::vector<const char16_t*>& Statements) {
    for (const char16_t* sql : Statements) ASSERT_GE(Run(sql), 0) << StringToUtf8(sql) << ": " << S.LastError();
  }

  // The sorted rows of a SELECT; Params are set (by name, nullptr for NULL)
  // after preparation, each declared of type ParamType.
  Rows Sorted(const char16_t* Sql, const std::vector<std::pair<const char16_t*, const char16_t*>>& Params = {},
              int8_t ParamType = 16) {
    TQvlStatement statement(&S.Catalog());
    int32_t rc = statement.SetText(Sql);
    for (const auto& param : Params)
      if (rc >= 0) rc = statement.AddParameter(param.first, ParamType, 0);
    if (rc >= 0) rc = statement.Prepare();
    for (const auto& param : Params) {
      const int32_t size = param.second == nullptr ? -1 : static_cast<int32_t>(String(param.second).size());
      if (rc >= 0) rc = statement.SetParamValue(param.first, param.second, size);
    }
    if (rc >= 0) rc = statement.Execute();
    if (rc < 0) return {"error " + std::to_string(rc) + ": " + S.LastError()};
    Rows rows = RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx()));
    std::sort(rows.begin(), rows.end());
    statement.Unprepare();
    return rows;
  }
};

struct TRowsCase {
  const char16_t* Sql;
  Rows Expected;
};

// An ON factor that reads only the side an outer join keeps decides
// partners, never which rows of that side are read; a WHERE that a row of
// NULLs meets never narrows a side that may be one.
TEST_F(FactorRelationsTest, OuterJoinFactorsOfThePreservedSideKeepItsRows) {
  Exec({u"CREATE TABLE P (k INTEGER NOT NULL, x INTEGER, PRIMARY KEY (k))",
        u"CREATE TABLE C (k INTEGER NOT NULL, pk INTEGER, PRIMARY KEY (k))",
        u"CREATE TABLE D (k INTEGER NOT NULL, ck INTEGER, PRIMARY KEY (k))", u"INSERT INTO P (k, x) VALUES (1, 10)",
        u"INSERT INTO P (k, x) VALUES (2, 20)", u"INSERT INTO P (k, x) VALUES (3, NULL)",
        u"INSERT INTO C (k, pk) VALUES (1, 1)", u"INSERT INTO C (k, pk) VALUES (2, 1)",
        u"INSERT INTO C (k, pk) VALUES (3, 3)", u"INSERT INTO D (k, ck) VALUES (7, 1)",
        u"INSERT INTO D (k, ck) VALUES (8, 3)", u"CREATE TABLE Q (k INTEGER NOT NULL, x INTEGER, PRIMARY KEY (k))",
        u"CREATE TABLE R (k INTEGER NOT NULL, y INTEGER, PRIMARY KEY (k))", u"INSERT INTO Q (k, x) VALUES (1, 5)",
        u"INSERT INTO Q (k, x) VALUES (2, NULL)", u"INSERT INTO R (k, y) VALUES (1, NULL)",
        u"INSERT INTO R (k, y) VALUES (2, 7)", u"CREATE INDEX ry ON R (y)"});
  const TRowsCase cases[] = {
      {u"SELECT p.k, c.k FROM P p LEFT OUTER JOIN C c ON p.k = c.pk AND p.x > 100", {"1|", "2|", "3|"}},
      {u"SELECT p.k, c.k FROM P p LEFT OUTER JOIN C c ON p.k = c.pk AND p.k > 2", {"1|", "2|", "3|3"}},
      {u"SELECT p.k, c.k FROM P p LEFT OUTER JOIN C c ON p.k = c.pk AND p.k = 1", {"1|1", "1|2", "2|", "3|"}},
      {u"SELECT p.k, c.k FROM P p LEFT OUTER JOIN C c ON p.k = c.pk AND p.x BETWEEN 5 AND 15",
       {"1|1", "1|2", "2|", "3|"}},
      {u"SELECT p.k, c.k FROM P p LEFT OUTER JOIN C c ON c.pk = p.k AND 2 <= p.k", {"1|", "2|", "3|3"}},
      // The same join written the other way round.
      {u"SELECT p.k, c.k FROM C c RIGHT OUTER JOIN P p ON p.k = c.pk AND p.x > 100", {"1|", "2|", "3|"}},
      {u"SELECT p.k, c.k FROM C c RIGHT OUTER JOIN P p ON p.k = c.pk AND p.k > 2", {"1|", "2|", "3|3"}},
      // A factor of the side that may lack a row does narrow it.
      {u"SELECT p.k, c.k FROM P p LEFT OUTER JOIN C c ON p.k = c.pk AND c.k > 1", {"1|2", "2|", "3|3"}},
      // A WHERE that a row of NULLs meets narrows no side that may be one.
      {u"SELECT p.k, c.k FROM P p LEFT OUTER JOIN C c ON p.k = c.pk WHERE c.k = p.x OR c.k IS NULL AND p.x IS NULL",
       {}},
      {u"SELECT q.k, r.k FROM Q q RIGHT OUTER JOIN R r ON q.k = r.k AND q.k BETWEEN 0 AND 5 "
       u"WHERE r.y = q.x OR r.y IS NULL AND q.x IS NULL",
       {}},
      // Both sides kept.
      {u"SELECT p.k, c.k FROM P p FULL OUTER JOIN C c ON p.k = c.pk AND p.k > 2", {"1|", "2|", "3|3", "|1", "|2"}},
      {u"SELECT p.k, c.k FROM P p FULL OUTER JOIN C c ON p.k = c.pk AND c.k < 3",
       {"1|1", "1|2", "2|", "3|", "|3"}},
      // The side a FULL join keeps on its right is a join: the combinations
      // it matched do not come out again without a partner.
      {u"SELECT p.k, c.k, d.k FROM P p FULL OUTER JOIN (C c INNER JOIN D d ON d.k > 7) ON p.k = c.pk AND p.x > 5",
       {"1|1|8", "1|2|8", "2||", "3||", "|3|8"}},
      // The second join's kept side is the first join's result.
      {u"SELECT p.k, c.k, d.k FROM P p LEFT OUTER JOIN C c ON p.k = c.pk LEFT OUTER JOIN D d ON d.ck = c.k AND c.k > 1",
       {"1|1|", "1|2|", "2||", "3|3|8"}},
      {u"SELECT p.k, c.k, d.k FROM P p INNER JOIN C c ON p.k = c.pk LEFT OUTER JOIN D d ON d.ck = c.k AND p.k = 3",
       {"1|1|", "1|2|", "3|3|8"}},
  };
  for (const TRowsCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Sorted(c.Sql), c.Expected);
  }
}

// A row that fails the WHERE passes over the rows of the relations its
// condition does not read, until a relation it reads moves on: no more (a
// WHERE whose top is one OR over a chain of inner joins, a NULL key leaving
// the next outer row's first inner row without a partner; a row the ON
// condition refuses next), and none that a RIGHT join must mark as matched.
TEST_F(FactorRelationsTest, ACutPassesOverNoRowThatStillCounts) {
  Exec({u"CREATE TABLE T (k INTEGER NOT NULL, g INTEGER, i INTEGER, j INTEGER, PRIMARY KEY (k))",
        u"INSERT INTO T (k, g, i, j) VALUES (1, 23, NULL, 7)", u"INSERT INTO T (k, g, i, j) VALUES (2, 24, 5, 7)",
        u"INSERT INTO T (k, g, i, j) VALUES (3, 25, 5, 7)",
        u"CREATE TABLE A (k INTEGER NOT NULL, v INTEGER, PRIMARY KEY (k))",
        u"CREATE TABLE B (k INTEGER NOT NULL, ak INTEGER, PRIMARY KEY (k))",
        u"CREATE TABLE E (k INTEGER NOT NULL, bk INTEGER, PRIMARY KEY (k))", u"INSERT INTO A (k, v) VALUES (1, 0)",
        u"INSERT INTO A (k, v) VALUES (2, 7)", u"INSERT INTO B (k, ak) VALUES (11, 1)",
        u"INSERT INTO B (k, ak) VALUES (12, 1)", u"INSERT INTO B (k, ak) VALUES (13, 2)",
        u"INSERT INTO E (k, bk) VALUES (21, 11)", u"INSERT INTO E (k, bk) VALUES (22, 12)"});
  const Rows eightAll = {"2|2|2", "2|2|3", "2|3|2", "2|3|3", "3|2|2", "3|2|3", "3|3|2", "3|3|3"};
  const TRowsCase cases[] = {
      {u"SELECT a.k, b.k, c.k FROM T a INNER JOIN T b ON a.j = b.j INNER JOIN T c ON b.i = c.i "
       u"WHERE (a.k = 2 OR a.k = 3)",
       eightAll},
      {u"SELECT a.k, b.k, c.k FROM T a INNER JOIN T b ON a.j = b.j INNER JOIN T c ON b.i = c.i WHERE a.k IN (2, 3)",
       eightAll},
      {u"SELECT a.k, b.k, c.k FROM T a INNER JOIN T b ON a.j = b.j INNER JOIN T c ON a.i = c.i "
       u"WHERE (b.k = 2 OR a.k = 3 OR c.g = 99)",
       {"2|2|2", "2|2|3", "3|1|2", "3|1|3", "3|2|2", "3|2|3", "3|3|2", "3|3|3"}},
      {u"SELECT a.k, b.k, c.k FROM T a, T b, T c WHERE (a.i IS NULL OR a.g <= 24) AND b.i = c.i AND a.k = b.k",
       {"2|2|2", "2|2|3"}},
      {u"SELECT a.k, b.k, c.k FROM T a, T b, T c WHERE (a.i IS NULL OR c.g = 25) AND a.j = b.j AND b.i = c.i",
       {"1|2|2", "1|2|3", "1|3|2", "1|3|3", "2|2|3", "2|3|3", "3|2|3", "3|3|3"}},
      {u"SELECT a.k, b.k, e.k FROM A a LEFT OUTER JOIN (E e INNER JOIN B b ON b.k > 0) "
       u"ON b.ak = a.k AND b.k <> 11 AND e.k > 20 WHERE e.k = 22 OR e.k = 21 AND a.v = 5",
       {"1|12|22", "2|13|22"}},
      {u"SELECT a.k, b.k, e.k FROM A a INNER JOIN B b ON b.ak = a.k RIGHT OUTER JOIN E e ON e.bk = b.k "
       u"WHERE a.v IS NULL OR a.v = 5",
       {}},
  };
  for (const TRowsCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Sorted(c.Sql), c.Expected);
  }
}

// A CASE reads the relations of every WHEN, THEN and ELSE.
TEST_F(FactorRelationsTest, ACaseOfSeveralWhensReportsEveryRelationItReads) {
  Exec({u"CREATE TABLE A (k INTEGER NOT NULL, v INTEGER, PRIMARY KEY (k))",
        u"CREATE TABLE B (k INTEGER NOT NULL, ak INTEGER, w INTEGER, PRIMARY KEY (k))",
        u"CREATE TABLE E (k INTEGER NOT NULL, bk INTEGER, PRIMARY KEY (k))", u"INSERT INTO A (k, v) VALUES (1, 0)",
        u"INSERT INTO A (k, v) VALUES (2, 7)", u"INSERT INTO B (k, ak, w) VALUES (11, 1, 0)",
        u"INSERT INTO B (k, ak, w) VALUES (12, 1, 1)", u"INSERT INTO B (k, ak, w) VALUES (13, 2, 7)",
        u"INSERT INTO E (k, bk) VALUES (21, 12)", u"INSERT INTO E (k, bk) VALUES (22, 13)"});
  const TRowsCase cases[] = {
      {u"SELECT a.k, b.k FROM A a LEFT OUTER JOIN B b ON b.ak = a.k "
       u"WHERE CASE WHEN b.w = 1 THEN 1 WHEN a.v = 1 THEN 1 ELSE 0 END = 1",
       {"1|12"}},
      {u"SELECT a.k, b.k FROM A a INNER JOIN B b ON b.ak = a.k "
       u"WHERE CASE WHEN b.w = 1 THEN 1 WHEN a.v = 1 THEN 1 END = 1",
       {"1|12"}},
      {u"SELECT a.k, b.k FROM A a LEFT OUTER JOIN B b ON b.ak = a.k WHERE CASE a.v WHEN b.w THEN 1 WHEN 7 THEN 1 ELSE 0 END = 1",
       {"1|11", "2|13"}},
      {u"SELECT a.k, b.k FROM A a, B b WHERE b.ak = a.k AND (a.k = 9 OR CASE WHEN b.w = 1 THEN 1 WHEN a.v = 5 THEN 1 END = 1)",
       {"1|12"}},
      {u"SELECT a.k, b.k, e.k FROM A a LEFT OUTER JOIN B b ON b.ak = a.k LEFT OUTER JOIN E e ON e.bk = b.k "
       u"WHERE CASE WHEN e.k = 21 THEN 1 WHEN b.w = 5 THEN 1 WHEN a.v = 3 THEN 1 ELSE 0 END = 1",
       {"1|12|21"}},
      {u"SELECT a.k, COUNT(*) FROM A a LEFT OUTER JOIN B b ON b.ak = a.k "
       u"WHERE CASE WHEN b.w = 1 THEN 1 WHEN a.v = 1 THEN 1 ELSE 0 END = 1 GROUP BY a.k",
       {"1|1"}},
      // The ELSE reads a relation no WHEN reads.
      {u"SELECT a.k, b.k FROM A a, B b WHERE b.ak = a.k AND CASE WHEN a.v = 5 THEN 0 WHEN a.v = 6 THEN 0 ELSE b.w END = 1",
       {"1|12"}},
  };
  for (const TRowsCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Sorted(c.Sql), c.Expected);
  }
}

// A parameter set to NULL compares as NULL (no row), whatever column typed
// it, of whatever integer width and nullability.
TEST_F(FactorRelationsTest, ANullParameterIsNullWhateverColumnTypedIt) {
  Exec({u"CREATE TABLE N (k INTEGER NOT NULL, n INTEGER NOT NULL, i INTEGER, s SMALLINT NOT NULL, "
        u"b BIGINT NOT NULL, PRIMARY KEY (k))",
        u"INSERT INTO N (k, n, i, s, b) VALUES (0, 0, 0, 0, 0)", u"INSERT INTO N (k, n, i, s, b) VALUES (1, 5, 1, 5, 5)",
        u"INSERT INTO N (k, n, i, s, b) VALUES (2, -5, NULL, -5, -5)"});
  const char16_t* const conditions[] = {
      u"p.k = :x",         u"p.k >= :x",           u"p.n <> :x",        u"p.n BETWEEN :x AND 9",
      u"p.k IN (:x, 7)",   u"NOT (p.k < :x)",      u"p.k = :x OR p.k = 7", u"p.k > :x AND p.n < 9",
      u":x <= p.k",        u"p.s = :x",            u"p.s <> :x",        u"p.b >= :x",
      u"p.b <> :x",        u"p.i = :x",            u"p.k + 0 >= :x",    u"p.n BETWEEN -9 AND :x",
  };
  for (const int8_t type : {int8_t{2}, int8_t{16}, int8_t{20}}) {
    for (const char16_t* condition : conditions) {
      const String sql = u"SELECT p.k FROM N p WHERE " + String(condition);
      SCOPED_TRACE(StringToUtf8(sql) + " (type " + std::to_string(type) + ")");
      EXPECT_EQ(Sorted(sql.c_str(), {{u"x", nullptr}}, type), Rows{});
    }
  }
  // The same parameter with a value still finds its rows.
  EXPECT_EQ(Sorted(u"SELECT p.k FROM N p WHERE p.n <> :x", {{u"x", u"5"}}), (Rows{"0", "2"}));
}

}  // namespace
}  // namespace engine::stmt_test
