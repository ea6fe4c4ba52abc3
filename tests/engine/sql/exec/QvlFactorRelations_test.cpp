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
