// A calculation that fails (a float overflow, a division by zero) gives its
// error wherever it stands in a statement: in the WHERE, the select list,
// ORDER BY, GROUP BY, HAVING, an aggregate, DISTINCT, a set operation's
// operand, a sub-query (correlated or not) and every write. The statement's
// run fails with it, or, for a value a reader composes row by row, reading
// that row does; a row never reads as NULL or goes missing in silence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/exec/QvlStatement.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine {
namespace {
namespace calculation_errors {

using platform::rtl::StringToUtf8;

class CalculationErrors : public stmt_test::SqlDatabaseTest {
 protected:
  void SetUp() override {
    SqlDatabaseTest::SetUp();
    for (const char16_t* sql : {u"CREATE TABLE t (k INTEGER NOT NULL, s VARCHAR(10), n INTEGER, f FLOAT, "
                                u"g FLOAT, PRIMARY KEY (k))",
                                u"CREATE TABLE u (v FLOAT)",
                                u"INSERT INTO t (k, s, n, f) VALUES (3, 'c', 1, 1.5)",
                                u"INSERT INTO t (k, s, n, f) VALUES (1, 'b', 2, 2.0)",
                                u"INSERT INTO t (k, s, n, f) VALUES (5, 'a', 0, 1e300)",
                                u"INSERT INTO t (k, s, n, f) VALUES (2, 'c', 4, 0.5)"})
      ASSERT_GE(Run(sql), 0) << StringToUtf8(sql) << ": " << S.LastError();
  }

  // "error N" for the message code of the first failure (of the run, else
  // of reading a row of the result), else "no error".
  std::string Outcome(const String& Sql) {
    S.Services().ClearLastError();
    TQvlStatement statement(&S.Catalog());
    int32_t rc = statement.SetText(Sql);
    if (rc >= 0) rc = statement.Prepare();
    if (rc < 0) return "not prepared: " + S.LastError();
    rc = statement.Execute();
    if (rc >= 0) {
      TQvlRelation* result = S.Catalog().GetRelation(statement.ResultRltnIdx());
      std::vector<uint8_t> record(result != nullptr ? static_cast<size_t>(result->GetRecordSize()) + 1 : 0);
      for (int32_t row = 1; result != nullptr && row <= result->GetRecordCount() && rc >= 0; ++row)
        rc = result->ReadRecord(row, record.data());
    }
    statement.Unprepare();
    return rc < 0 ? "error " + std::to_string(S.Services().LastErrorCode()) : "no error";
  }
};

TEST_F(CalculationErrors, AFailingCalculationGivesItsErrorWhereverItStands) {
  // {e} fails for the row of k = 5 (over alias t), {p} likewise over alias p.
  struct TFailure {
    const char16_t* Expression;
    int16_t Code;
  };
  const TFailure failures[] = {{u"{a}.f * 1e10", 43}, {u"{a}.k / {a}.n", 178}, {u"{a}.k MOD {a}.n", 178},
                               {u"-{a}.f * {a}.f", 43}};
  const char16_t* const places[] = {
      u"SELECT t.k FROM t WHERE {e} > 0",
      u"SELECT t.k, {e} AS v FROM t",
      u"SELECT t.k, {e} AS v FROM t ORDER BY 2",
      u"SELECT t.k, {e} AS v FROM t WHERE t.k > 1 ORDER BY 1 DESC",
      u"SELECT {e} AS v, COUNT(*) AS c FROM t GROUP BY {e}",
      u"SELECT t.s, SUM({e}) AS v FROM t GROUP BY t.s",
      u"SELECT t.s FROM t GROUP BY t.s HAVING SUM({e}) > 0",
      u"SELECT MAX({e}) AS v FROM t",
      u"SELECT COUNT({e}) AS v FROM t",
      u"SELECT DISTINCT {e} AS v FROM t",
      u"SELECT DISTINCT t.s, {e} AS v FROM t ORDER BY 1",
      u"SELECT {e} AS v FROM t UNION SELECT t.f AS v FROM t",
      u"SELECT {e} AS v FROM t UNION ALL SELECT t.f AS v FROM t",
      u"SELECT t.f AS v FROM t EXCEPT SELECT {e} AS v FROM t",
      u"SELECT {e} AS v FROM t INTERSECT SELECT t.f AS v FROM t",
      u"SELECT t.k FROM t WHERE t.f IN (SELECT {p} FROM t p)",
      u"SELECT t.k FROM t WHERE t.f NOT IN (SELECT {p} FROM t p)",
      u"SELECT t.k FROM t WHERE t.f IN (SELECT DISTINCT {p} FROM t p)",
      u"SELECT t.k FROM t WHERE t.f < ALL (SELECT {p} FROM t p WHERE p.n = 0)",
      u"SELECT t.k FROM t WHERE t.f = ANY (SELECT {p} FROM t p WHERE p.k <> t.k)",
      u"SELECT t.k FROM t WHERE EXISTS (SELECT p.k FROM t p WHERE p.k = t.k AND {p} > 0)",
      u"SELECT t.k FROM t WHERE t.k IN (SELECT p.k FROM t p WHERE {p} > 0)",
      u"SELECT t.k FROM t WHERE t.k IN (SELECT p.k FROM t p WHERE p.k = t.k AND {p} > 0)",
      u"INSERT INTO u (v) SELECT {e} FROM t",
      u"INSERT INTO u (v) SELECT {e} FROM t ORDER BY 1",
      u"UPDATE t SET g = {e}",
      u"UPDATE t SET g = 1 WHERE {e} > 0",
      u"UPDATE t SET g = (SELECT {p} FROM t p WHERE p.k = t.k)",
      u"UPDATE t SET g = (SELECT MAX({p}) FROM t p)",
      u"UPDATE t SET g = 1 WHERE t.f IN (SELECT {p} FROM t p)",
      u"DELETE FROM t WHERE {e} > 0",
      u"DELETE FROM t WHERE t.f IN (SELECT {p} FROM t p)",
      u"DELETE FROM t WHERE EXISTS (SELECT p.k FROM t p WHERE p.k = t.k AND {p} > 0)",
  };
  for (const TFailure& failure : failures) {
    for (const char16_t* place : places) {
      String sql = place;
      for (const auto& [mark, alias] : {std::pair{u"{e}", u"t"}, std::pair{u"{p}", u"p"}}) {
        String expression = failure.Expression;
        for (size_t at = expression.find(u"{a}"); at != String::npos; at = expression.find(u"{a}", at))
          expression.replace(at, 3, alias);
        for (size_t at = sql.find(mark); at != String::npos; at = sql.find(mark, at))
          sql.replace(at, 3, expression);
      }
      EXPECT_EQ(Outcome(sql), "error " + std::to_string(failure.Code)) << StringToUtf8(sql);
      // A failed statement leaves no lock behind.
      EXPECT_EQ(Outcome(u"UPDATE t SET g = 1 WHERE k = 1"), "no error") << StringToUtf8(sql);
    }
  }
}

}  // namespace calculation_errors
}  // namespace
}  // namespace engine
