// The result of a statement as a table handle: taken before the first run
// or after it, read in the order the statement asks for; a result without a
// catalog slot answered as an error, not as "no result".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "tests/engine/client/handles/HandleTestSupport.h"

namespace engine {
namespace {
namespace eng_stmt_result {

using handles_test::ExecSql;
using handles_test::LastErrorCode;
using handles_test::LastErrorText;
using platform::rtl::StringToUtf8;
using TRows = std::vector<std::string>;

class QvlEngStmtResultTest : public handles_test::HandleDatabaseTest {
 protected:
  void SetUp() override {
    HandleDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // Rows stored out of the order of s and of k.
    for (const char16_t* sql :
         {u"CREATE TABLE t (k INTEGER NOT NULL, s VARCHAR(10), n INTEGER, f FLOAT, PRIMARY KEY (k))",
          u"INSERT INTO t (k, s, n, f) VALUES (3, 'c', 1, 1.5)", u"INSERT INTO t (k, s, n, f) VALUES (1, 'b', 2, 2.0)",
          u"INSERT INTO t (k, s, n, f) VALUES (5, 'a', 1, 1e300)", u"INSERT INTO t (k, s, n, f) VALUES (2, 'c', 0, 0.5)",
          u"INSERT INTO t (k, s, n, f) VALUES (4, 'b', 3, 3.0)"})
      EXPECT_GE(ExecSql(SessHdl, sql), 0) << StringToUtf8(sql) << ": " << LastErrorText(SessHdl);
  }

  // Every row of a table handle as "v1|v2|..." in the handle's order; a row
  // that cannot be read as "error N: code text".
  TRows Read(int32_t TableHdl) {
    TRows rows;
    TQvlRelation* relation = GlobalRelationList().GetRelation(QvlTableGetRltnHdl(TableHdl));
    if (relation == nullptr) return {"no relation"};
    std::vector<uint8_t> buffer(static_cast<size_t>(QvlTableGetRecordSize(TableHdl)));
    for (int32_t step = QvlTableFirst(TableHdl); step != -11; step = QvlTableMoveBy(TableHdl, 1)) {
      if (step < 0) return {"error " + std::to_string(step) + ": " + LastErrorText(SessHdl)};
      Catalog().Services().ClearLastError();
      const int16_t rc = QvlTableGetRecord(TableHdl, buffer.data(), static_cast<int32_t>(buffer.size()), nullptr);
      if (rc != 0) {
        rows.push_back("error " + std::to_string(rc) + ": " + LastErrorText(SessHdl));
        continue;
      }
      std::string row;
      for (int16_t field = 1; field <= QvlTableGetNumFields(TableHdl); ++field) {
        String value;
        relation->GetAsStringW(buffer.data(), field, value);
        row += (field > 1 ? "|" : "") + StringToUtf8(value);
      }
      rows.push_back(row);
      if (rows.size() > 100) break;
    }
    return rows;
  }
};

// A query whose result cannot get a place in the catalog (every relation
// slot taken by the results of statements held) answers an error with
// message 94, which a caller tells from "no result" (0); once a slot is free
// the same calls give the result.
TEST_F(QvlEngStmtResultTest, AResultWithoutACatalogSlotIsAnErrorNotNoResult) {
  const char16_t* const queries[] = {
      u"SELECT t.s FROM t WHERE t.k > 2 ORDER BY 1",
      u"SELECT DISTINCT t.s FROM t ORDER BY 1",
      u"SELECT t.s, COUNT(*) AS c FROM t GROUP BY t.s",
      u"SELECT t.k FROM t WHERE t.k IN (SELECT p.k FROM t p WHERE p.n > 0) ORDER BY 1",
  };
  const std::vector<TRows> expected = {{"a", "b", "c"}, {"a", "b", "c"}, {"a|1", "b|2", "c|2"},
                                       {"1", "3", "4", "5"}};
  for (size_t q = 0; q < std::size(queries); ++q) {
    SCOPED_TRACE(StringToUtf8(queries[q]));
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    ASSERT_EQ(QvlStmtSetSqlText(stmt, queries[q]), 0);
    ASSERT_EQ(QvlStmtPrepare(stmt, 0), 0) << LastErrorText(SessHdl);
    // Statements held with their results until no slot is left.
    std::vector<int32_t> held;
    while (Catalog().GetFreeRltnIdx() != 0) {
      held.push_back(QvlSessCreateStatement(SessHdl));
      ASSERT_EQ(QvlStmtSetSqlText(held.back(), u"SELECT t.k FROM t"), 0);
      if (QvlStmtPrepare(held.back(), 0) != 0 || QvlStmtExecute(held.back()) < 0) break;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int32_t result = QvlStmtCreateResultTableHdl(stmt);
      EXPECT_EQ(result, -1);
      EXPECT_EQ(LastErrorCode(SessHdl), -94) << LastErrorText(SessHdl);
      if (result > 0) QvlTableDelete(result);
      EXPECT_EQ(QvlStmtExecute(stmt), -60);
      EXPECT_EQ(LastErrorCode(SessHdl), -94) << LastErrorText(SessHdl);
    }
    for (const int32_t holder : held) EXPECT_EQ(QvlStmtDelete(holder), 0);
    const int32_t before = QvlStmtCreateResultTableHdl(stmt);
    EXPECT_GT(before, 0) << LastErrorText(SessHdl);
    EXPECT_GE(QvlStmtExecute(stmt), 0) << LastErrorText(SessHdl);
    const int32_t after = QvlStmtCreateResultTableHdl(stmt);
    ASSERT_GT(after, 0) << LastErrorText(SessHdl);
    EXPECT_EQ(Read(after), expected[q]);
    for (const int32_t hdl : {before, after}) {
      if (hdl > 0) {
        EXPECT_EQ(QvlTableDelete(hdl), 0);
      }
    }
    EXPECT_EQ(QvlStmtDelete(stmt), 0);
  }
  // A write has no result, with or without a free slot.
  const int32_t stmt = QvlSessCreateStatement(SessHdl);
  ASSERT_EQ(QvlStmtSetSqlText(stmt, u"UPDATE t SET n = n WHERE k IN (SELECT p.k FROM t p WHERE p.n > 1)"), 0);
  ASSERT_EQ(QvlStmtPrepare(stmt, 0), 0) << LastErrorText(SessHdl);
  EXPECT_EQ(QvlStmtCreateResultTableHdl(stmt), 0);
  EXPECT_EQ(QvlStmtExecute(stmt), 2) << LastErrorText(SessHdl);
  EXPECT_EQ(QvlStmtCreateResultTableHdl(stmt), 0);
  EXPECT_EQ(QvlStmtDelete(stmt), 0);
}

// A result handle taken after the preparation and before the first run
// reads the rows of every run in the order the statement asks for, as a
// handle taken after the run does.
TEST_F(QvlEngStmtResultTest, AResultHandleTakenBeforeTheFirstRunReadsInTheStatementsOrder) {
  struct TCase {
    const char16_t* Sql;
    TRows Rows;
  };
  const TCase cases[] = {
      {u"SELECT DISTINCT t.s FROM t ORDER BY 1", {"a", "b", "c"}},
      {u"SELECT DISTINCT t.s FROM t ORDER BY 1 DESC", {"c", "b", "a"}},
      {u"SELECT DISTINCT t.n, t.s FROM t ORDER BY 2, 1 DESC", {"1|a", "3|b", "2|b", "1|c", "0|c"}},
      {u"SELECT t.s, COUNT(*) AS c FROM t GROUP BY t.s ORDER BY 2 DESC, 1", {"b|2", "c|2", "a|1"}},
      {u"SELECT t.s, MIN(t.k) AS m FROM t GROUP BY t.s ORDER BY 2 DESC", {"a|5", "c|2", "b|1"}},
      {u"SELECT TOP 2 t.s, COUNT(*) AS c FROM t GROUP BY t.s ORDER BY 2 DESC, 1", {"b|2", "c|2"}},
      {u"SELECT TOP 1 t.s, MAX(t.k) AS m FROM t GROUP BY t.s ORDER BY 2", {"c|3"}},
      {u"SELECT t.s, t.k FROM t ORDER BY 1 DESC, 2", {"c|2", "c|3", "b|1", "b|4", "a|5"}},
      {u"SELECT t.s FROM t WHERE t.k < 3 UNION SELECT t.s FROM t WHERE t.k > 3 ORDER BY 1 DESC", {"c", "b", "a"}},
      {u"SELECT COUNT(*) AS c, MAX(t.s) AS m FROM t", {"5|c"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    ASSERT_EQ(QvlStmtSetSqlText(stmt, c.Sql), 0);
    ASSERT_EQ(QvlStmtPrepare(stmt, 0), 0) << LastErrorText(SessHdl);
    const int32_t before = QvlStmtCreateResultTableHdl(stmt);
    ASSERT_GT(before, 0) << LastErrorText(SessHdl);
    ASSERT_GE(QvlStmtExecute(stmt), 0) << LastErrorText(SessHdl);
    const int32_t after = QvlStmtCreateResultTableHdl(stmt);
    ASSERT_GT(after, 0) << LastErrorText(SessHdl);
    EXPECT_EQ(Read(before), c.Rows);
    EXPECT_EQ(Read(after), c.Rows);
    // A run again over changed rows: the same order.
    ASSERT_GE(ExecSql(SessHdl, u"INSERT INTO t (k, s, n, f) VALUES (6, 'd', 2, 1.0)"), 0) << LastErrorText(SessHdl);
    ASSERT_GE(QvlStmtExecute(stmt), 0) << LastErrorText(SessHdl);
    const int32_t again = QvlStmtCreateResultTableHdl(stmt);
    ASSERT_GT(again, 0) << LastErrorText(SessHdl);
    EXPECT_EQ(Read(before), Read(again));
    ASSERT_GE(ExecSql(SessHdl, u"DELETE FROM t WHERE k = 6"), 0) << LastErrorText(SessHdl);
    for (const int32_t hdl : {before, after, again}) EXPECT_EQ(QvlTableDelete(hdl), 0);
    EXPECT_EQ(QvlStmtDelete(stmt), 0);
  }
}

// A float overflow gives error 43 wherever it stands: a run that computes
// the value itself fails with it, and a value a reader composes row by row
// makes reading that row fail with it; it never reads as NULL.
TEST_F(QvlEngStmtResultTest, AFloatOverflowIsError43InTheSelectListAsInTheWhere) {
  for (const char16_t* sql : {u"SELECT t.k FROM t WHERE t.f * 1e10 > 0", u"SELECT t.k, t.f * 1e10 AS v FROM t",
                              u"SELECT t.k, t.f * 1e10 AS v FROM t ORDER BY 1 DESC",
                              u"SELECT DISTINCT t.f * 1e10 AS v FROM t", u"SELECT MAX(t.f * 1e10) AS v FROM t",
                              u"SELECT t.s, SUM(t.f * 1e10) AS v FROM t GROUP BY t.s",
                              u"SELECT t.f * 1e10 AS v FROM t UNION SELECT t.f AS v FROM t",
                              u"SELECT t.f AS v FROM t EXCEPT SELECT t.f * 1e10 AS v FROM t"}) {
    SCOPED_TRACE(StringToUtf8(sql));
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    ASSERT_EQ(QvlStmtSetSqlText(stmt, sql), 0);
    ASSERT_EQ(QvlStmtPrepare(stmt, 0), 0) << LastErrorText(SessHdl);
    // The run's failure, else the first failing row's.
    std::string outcome = "no error";
    if (QvlStmtExecute(stmt) < 0) {
      outcome = "error " + std::to_string(LastErrorCode(SessHdl));
    } else {
      const int32_t table = QvlStmtCreateResultTableHdl(stmt);
      ASSERT_GT(table, 0) << LastErrorText(SessHdl);
      std::vector<uint8_t> buffer(static_cast<size_t>(QvlTableGetRecordSize(table)));
      for (int32_t step = QvlTableFirst(table); step >= 0 && outcome == "no error"; step = QvlTableMoveBy(table, 1))
        if (QvlTableGetRecord(table, buffer.data(), static_cast<int32_t>(buffer.size()), nullptr) != 0)
          outcome = "error " + std::to_string(LastErrorCode(SessHdl)) + " reading a row";
      EXPECT_EQ(QvlTableDelete(table), 0);
    }
    EXPECT_TRUE(outcome == "error -43" || outcome == "error -43 reading a row") << outcome;
    EXPECT_EQ(QvlStmtDelete(stmt), 0);
  }
}

}  // namespace eng_stmt_result
}  // namespace
}  // namespace engine
