// Statement functions of the handle interface: handles taken lowest first,
// texts with errors, parameters, preparation for each cursor type, results
// opened as table handles that outlive their statement, and statements
// created and deleted from two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/sql/exec/QvlStatement.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "tests/engine/client/handles/HandleTestSupport.h"
#include "tests/engine/tables/access/CursorFixture.h"

namespace engine {
namespace {
namespace eng_stmt_func {

// Gives each test a session with the table Orders holding a 10, b 20, c 30 and d 40, the figures
// from which the expected results below are worked out. A typical test goes one way: create a
// statement, set its text, add parameters, prepare, set values, execute, open the result as a
// table handle, then delete both handles. Run and RunWithLo do the steps up to execution and hand
// the statement on, so the caller must delete it. Names reads a result back by its Name column,
// and CreateT1 adds a second table for tests that need NULLs and groups.
class QvlEngStmtFuncTest : public handles_test::HandleDatabaseTest {
 protected:
  void SetUp() override {
    HandleDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so without the check the
    // lines below would go on without a usable session or catalog.
    if (HasFatalFailure()) return;
    ASSERT_EQ(catalog_test::CreateOrders(Catalog(), u"Orders"), 0);
    const int16_t rltn = QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0);
    ASSERT_GT(rltn, 0);
    const int32_t hdl = QvlTableCreate(rltn, u"Orders");
    ASSERT_GT(hdl, 0);
    TQvlCursor& cursor = *GetCursorOfTableHdl(hdl);
    const std::pair<const char16_t*, int32_t> rows[] = {{u"a", 10}, {u"b", 20}, {u"c", 30}, {u"d", 40}};
    for (const auto& [name, menge] : rows) ASSERT_EQ(cursor_core_test::AppendOrder(cursor, name, menge), 0);
    // Gives back the table handle alone. No call here closes the relation handle, and the index
    // test further down looks Orders up by name without opening it itself.
    ASSERT_EQ(QvlTableDelete(hdl), 0);
  }

  // A prepared and executed statement; its handle.
  int32_t Run(const char16_t* Sql, int16_t CursorType) {
    // Non-fatal checks are used because gtest's ASSERT macros need a function returning void.
    // After a failed step the handle is still returned, so the caller's delete runs in either
    // case.
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    EXPECT_GT(stmt, 0);
    EXPECT_EQ(QvlStmtSetSqlText(stmt, Sql), 0);
    EXPECT_EQ(QvlStmtPrepare(stmt, CursorType), 0) << LastErrorText();
    // Execution answers a count of changed rows, such as 3 for an UPDATE of three rows, so a
    // negative answer alone means failure.
    EXPECT_GE(QvlStmtExecute(stmt), 0) << LastErrorText();
    return stmt;
  }

  // A statement with the parameter lo (a 32-bit integer) prepared for
  // CursorType and executed with lo = Lo; its handle.
  int32_t RunWithLo(const char16_t* Sql, int16_t CursorType, const char16_t* Lo) {
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    EXPECT_EQ(QvlStmtSetSqlText(stmt, Sql), 0);
    // The parameter is declared between setting the text and preparing, so that preparing finds
    // :lo with its type. Its value follows after preparing, as text with its length in UTF-16
    // units: u"15" is passed with length 2.
    EXPECT_EQ(QvlStmtAddParam(stmt, u"lo", 16, 0), 0);
    EXPECT_EQ(QvlStmtPrepare(stmt, CursorType), 0) << LastErrorText();
    EXPECT_EQ(QvlStmtSetParam(stmt, u"lo", Lo, static_cast<int32_t>(std::char_traits<char16_t>::length(Lo))), 0);
    EXPECT_GE(QvlStmtExecute(stmt), 0) << LastErrorText();
    return stmt;
  }

  // The Name column of every row of a table handle.
  static std::vector<std::u16string> Names(int32_t TableHdl) {
    std::vector<std::u16string> names;
    TQvlCursor* cursor = GetCursorOfTableHdl(TableHdl);
    // QvlTableFirst answers 1 when it stands on a row, whereas QvlTableMoveBy below answers 0 for
    // a successful step; the two tests must not be made alike. An unknown handle and a result
    // without rows both give an empty list.
    if (cursor == nullptr || QvlTableFirst(TableHdl) != 1) return names;
    const int16_t nameNo = QvlTableGetFieldNo(TableHdl, u"Name");
    do {
      String name;
      cursor->Relation().GetWideString(cursor->GetRecordPtr(), nameNo, name);
      names.push_back(name);
    } while (QvlTableMoveBy(TableHdl, 1) == 0);
    return names;
  }

  // t1 (k, i1, s1): eight rows stored out of key order, two with i1 NULL.
  void CreateT1() {
    const char16_t* const setup[] = {
        u"CREATE TABLE t1 (k INTEGER NOT NULL, i1 INTEGER, s1 VARCHAR(20), PRIMARY KEY (k))",
        u"INSERT INTO t1 (k, i1, s1) VALUES (5, 2, 'e')", u"INSERT INTO t1 (k, i1, s1) VALUES (2, 1, 'b')",
        u"INSERT INTO t1 (k, i1, s1) VALUES (8, NULL, 'h')", u"INSERT INTO t1 (k, i1, s1) VALUES (1, 1, 'a')",
        u"INSERT INTO t1 (k, i1, s1) VALUES (7, 2, 'g')", u"INSERT INTO t1 (k, i1, s1) VALUES (3, NULL, 'c')",
        u"INSERT INTO t1 (k, i1, s1) VALUES (6, 1, 'f')", u"INSERT INTO t1 (k, i1, s1) VALUES (4, 2, 'd')",
    };
    // Each setup statement is deleted as soon as it has run, so none of them still holds a handle
    // when the test's own statements start.
    for (const char16_t* sql : setup) EXPECT_EQ(QvlStmtDelete(Run(sql, 0)), 0);
  }

  std::string LastErrorText() {
    int16_t code = 0;
    char16_t text[256] = {};
    // The length passed is one less than the buffer's, which leaves room for the closing zero.
    // Where the text is streamed into an assertion, gtest evaluates the call just when that
    // assertion fails.
    QvlSessGetLastError(SessHdl, &code, text, 255);
    return platform::rtl::StringToUtf8(text);
  }
};

TEST_F(QvlEngStmtFuncTest, HandlesAreTakenLowestFirst) {
  EXPECT_EQ(QvlSessCreateStatement(SessHdl), 1);
  EXPECT_EQ(QvlSessCreateStatement(SessHdl), 2);
  // Freeing 1 while 2 stays taken leaves a gap. The next creation must fill it, and the one after
  // that goes on with 3.
  EXPECT_EQ(QvlStmtDelete(1), 0);
  EXPECT_EQ(QvlStmtSetSqlText(1, u"SELECT * FROM Orders"), -104);
  EXPECT_EQ(QvlSessCreateStatement(SessHdl), 1);
  EXPECT_EQ(QvlSessCreateStatement(SessHdl), 3);
  // A session handle that does not exist answers -105, apart from the -104 for an unknown
  // statement handle.
  EXPECT_EQ(QvlSessCreateStatement(0), -105);
  EXPECT_EQ(QvlSessCreateStatement(99), -105);
  // Handles 1, 2 and 3 are live here, so 4 is the first one not given out. The others lie at the
  // edges: zero and below, the highest handle 65535, and numbers beyond 16 bits.
  for (const int32_t hdl : {0, -1, 4, 65535, 65536, 70000}) {
    SCOPED_TRACE(hdl);
    EXPECT_EQ(QvlStmtDelete(hdl), -104);
    EXPECT_EQ(QvlStmtExecute(hdl), -104);
    EXPECT_EQ(QvlStmtCreateResultTableHdl(hdl), -104);
  }
}

TEST_F(QvlEngStmtFuncTest, ASyntaxErrorGivesItsRowAndColumn) {
  const int32_t stmt = QvlSessCreateStatement(SessHdl);
  ASSERT_GT(stmt, 0);
  // The first statement of the text is sound and the second is not. The row is counted from 1 over
  // the whole text, so the error lies in row 2, after the line break.
  EXPECT_EQ(QvlStmtSetSqlText(stmt, u"SELECT Name FROM Orders;\nSELECT FROM WHERE"), -59);
  int32_t row = 0;
  int32_t col = 0;
  EXPECT_EQ(QvlStmtGetErrorPos(stmt, &row, &col), 0);
  EXPECT_EQ(row, 2);
  EXPECT_GT(col, 0);
  EXPECT_EQ(QvlStmtDelete(stmt), 0);
}

TEST_F(QvlEngStmtFuncTest, AStatementThatCannotBePreparedAnswers64) {
  const int32_t stmt = QvlSessCreateStatement(SessHdl);
  // The text is accepted because its syntax is right; that the table does not exist comes out when
  // preparing. Executing after the failed preparation answers -46, its own code, and the handle
  // can still be deleted.
  ASSERT_EQ(QvlStmtSetSqlText(stmt, u"SELECT Name FROM Nowhere"), 0);
  EXPECT_EQ(QvlStmtPrepare(stmt, 0), -64);
  EXPECT_EQ(QvlStmtExecute(stmt), -46);
  EXPECT_EQ(QvlStmtDelete(stmt), 0);
}

// A parameter declared BIGINT (type 20) compared with an INTEGER column
// compares as its own value, whether set before or after preparing; one
// declared INTEGER refuses a value beyond its range.
TEST_F(QvlEngStmtFuncTest, ABigIntParameterIsNotCutToTheColumnsRange) {
  for (const char16_t* sql : {u"CREATE TABLE a (k INTEGER NOT NULL, i INTEGER, PRIMARY KEY (k))",
                              u"INSERT INTO a (k, i) VALUES (1, 1)", u"INSERT INTO a (k, i) VALUES (2, 5)",
                              u"INSERT INTO a (k, i) VALUES (3, NULL)"}) {
    EXPECT_EQ(QvlStmtDelete(Run(sql, 0)), 0);
  }
  // The first column of each row, or the failure.
  const auto keys = [&](const char16_t* Sql, int16_t Type, const char16_t* Value, bool SetFirst) {
    // Each step runs only while rc is 0, so the first failure is the one reported, as a single
    // "error" entry in place of the rows. The statement is deleted on either path.
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    std::vector<std::string> rows;
    const auto set = [&] { return QvlStmtSetParam(stmt, u"x", Value, static_cast<int32_t>(String(Value).size())); };
    int32_t rc = QvlStmtSetSqlText(stmt, Sql);
    if (rc == 0) rc = QvlStmtAddParam(stmt, u"x", Type, 0);
    // The value is set at one of two points, before or after preparing, since the column's type is
    // first known to the statement at preparation and must not narrow the value in either order.
    if (rc == 0 && SetFirst) rc = set();
    if (rc == 0) rc = QvlStmtPrepare(stmt, 0);
    if (rc == 0 && !SetFirst) rc = set();
    // A count of zero or more becomes 0, and a failure becomes -1. An error with another number in
    // the returned text therefore comes from an earlier step.
    if (rc == 0) rc = QvlStmtExecute(stmt) < 0 ? -1 : 0;
    const int32_t table = rc == 0 ? QvlStmtCreateResultTableHdl(stmt) : 0;
    if (rc != 0) rows.push_back("error " + std::to_string(rc) + ": " + LastErrorText());
    if (table > 0) {
      TQvlCursor& cursor = *GetCursorOfTableHdl(table);
      // Takes both 1 and 0 as being on a row, because the first call answers 1 and the later moves
      // answer 0.
      for (int32_t step = QvlTableFirst(table); step == 1 || step == 0; step = QvlTableMoveBy(table, 1)) {
        String value;
        cursor.Relation().GetAsStringW(cursor.GetRecordPtr(), 1, value);
        rows.push_back(platform::rtl::StringToUtf8(value));
      }
      EXPECT_EQ(QvlTableDelete(table), 0);
    }
    EXPECT_EQ(QvlStmtDelete(stmt), 0);
    // The queries have no ORDER BY, so sorting makes the comparison independent of the order in
    // which rows are found.
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  using Keys = std::vector<std::string>;
  for (const bool setFirst : {false, true}) {
    SCOPED_TRACE(setFirst ? "set before preparing" : "set after preparing");
    // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits. The equality would then wrongly
    // find the row with k = 1, whose i is 1.
    EXPECT_EQ(keys(u"SELECT p.k FROM a p WHERE p.i = :x", 20, u"4294967297", setFirst), Keys{});
    // The row with k = 3 is missing because its i is NULL, and a comparison with NULL is not true.
    // A value cut to 1 would lose k = 1 as well.
    EXPECT_EQ(keys(u"SELECT p.k FROM a p WHERE p.i <> :x", 20, u"4294967297", setFirst), (Keys{"1", "2"}));
    // 2147483648 is one above the largest INTEGER. Cut to 32 bits it would turn into -2147483648,
    // and this condition would hold for all three rows while the next one would hold for none.
    EXPECT_EQ(keys(u"SELECT p.k FROM a p WHERE p.k >= :x", 20, u"2147483648", setFirst), Keys{});
    EXPECT_EQ(keys(u"SELECT p.k FROM a p WHERE p.k < :x", 20, u"2147483648", setFirst), (Keys{"1", "2", "3"}));
    // The lower bound lies above the upper one, so no row fits. Cut to 1, the range would be 1 to
    // 10 and would find k = 1 and k = 2.
    EXPECT_EQ(keys(u"SELECT p.k FROM a p WHERE p.i BETWEEN :x AND 10", 20, u"4294967297", setFirst), Keys{});
    EXPECT_EQ(keys(u"SELECT p.k FROM a p WHERE p.i IN (:x, 7)", 20, u"4294967297", setFirst), Keys{});
    EXPECT_EQ(keys(u"SELECT p.k FROM a p WHERE p.i = :x", 20, u"5", setFirst), Keys{"2"});
  }
  // The code -100 is from setting the value: the statement is prepared before the value is known,
  // and a failure while executing would read -1.
  EXPECT_EQ(keys(u"SELECT p.k FROM a p WHERE p.i = :x", 16, u"4294967297", false),
            Keys{"error -100: Value 4294967297 of type Integer exceeds the allowed range from -2147483648 to "
                 "2147483647"});
}

TEST_F(QvlEngStmtFuncTest, CursorTypesMapToTheStatementsTypes) {
  const int32_t stmt = QvlSessCreateStatement(SessHdl);
  ASSERT_EQ(QvlStmtSetSqlText(stmt, u"SELECT Name FROM Orders"), 0);
  TQvlStatement& statement = *GetStatementOfStmtHdl(stmt);
  // The order of the cases matters. The types 5 and -1 are unknown and leave the requested type as
  // it was: 5 after 2 still gives a live result, and 5 after 0 gives a static one.
  const std::pair<int16_t, TQvlCursorType> cases[] = {
      {0, TQvlCursorType::tctStatic},     {1, TQvlCursorType::tctKeySet},     {2, TQvlCursorType::tctLiveResult},
      {5, TQvlCursorType::tctLiveResult}, {-1, TQvlCursorType::tctLiveResult}, {0, TQvlCursorType::tctStatic},
      {5, TQvlCursorType::tctStatic},
  };
  for (const auto& [type, expected] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(QvlStmtPrepare(stmt, type), 0);
    EXPECT_EQ(statement.RequestedCursorType(), expected);
    // Unpreparing lets the next round prepare anew, yet keeps the requested type, which the cases
    // with unknown types rely on.
    EXPECT_EQ(QvlStmtUnprepare(stmt), 0);
  }
  EXPECT_EQ(QvlStmtDelete(stmt), 0);
}

TEST_F(QvlEngStmtFuncTest, AStaticResultIsReadAfterItsStatementIsGone) {
  const int32_t stmt = QvlSessCreateStatement(SessHdl);
  ASSERT_EQ(QvlStmtSetSqlText(stmt, u"SELECT Name, Menge FROM Orders WHERE Menge >= :lo ORDER BY Name DESC"), 0);
  ASSERT_EQ(QvlStmtAddParam(stmt, u"lo", 16, 0), 0);
  ASSERT_EQ(QvlStmtPrepare(stmt, 0), 0) << LastErrorText();
  ASSERT_EQ(QvlStmtSetParam(stmt, u"lo", u"20", 2), 0);
  ASSERT_GE(QvlStmtExecute(stmt), 0) << LastErrorText();
  const int32_t result = QvlStmtCreateResultTableHdl(stmt);
  ASSERT_GT(result, 0);
  // Taken while the result is open, because the table handle can no longer be asked for it once
  // deleted. The last check uses it to see that the relation has left the global list.
  const int16_t resultRltn = QvlTableGetRltnHdl(result);
  EXPECT_EQ(GetCursorOfTableHdl(result)->Accessor().Tag(), u"ResultTable");
  EXPECT_TRUE(GetCursorOfTableHdl(result)->Relation().Temporary);

  // The statement is unprepared and deleted before the first row is read, so the rows with Menge
  // 20, 30 and 40 must come from what the result itself holds.
  EXPECT_EQ(QvlStmtUnprepare(stmt), 0);
  EXPECT_EQ(QvlStmtDelete(stmt), 0);
  EXPECT_EQ(Names(result), (std::vector<std::u16string>{u"d", u"c", u"b"}));
  EXPECT_EQ(QvlTableGetRowCount(result), 3);

  // Closing the last handle on it closes the result relation.
  EXPECT_EQ(QvlTableDelete(result), 0);
  EXPECT_EQ(GlobalRelationList().GetRelation(resultRltn), nullptr);
}

// A result whose statement is gone owns all it reads with: its calculated
// column, its condition and its parameter value serve it when a new sort
// order makes it find its rows again.
TEST_F(QvlEngStmtFuncTest, AResultSortedAfterItsStatementIsGoneFindsItsRowsAgain) {
  const int32_t stmt = RunWithLo(u"SELECT Name, 100 - Menge AS Rest FROM Orders WHERE Menge > :lo", 0, u"15");
  const int32_t result = QvlStmtCreateResultTableHdl(stmt);
  ASSERT_GT(result, 0);
  EXPECT_EQ(QvlStmtDelete(stmt), 0);
  // Rest is 80 for b, 70 for c and 60 for d, so ascending order gives d, c, b. That is the reverse
  // of the order in which the rows were stored, which shows that the new sort order took effect.
  ASSERT_EQ(QvlTableSetSortOrder(result, u"Rest"), 0) << LastErrorText();
  EXPECT_EQ(Names(result), (std::vector<std::u16string>{u"d", u"c", u"b"}));
  EXPECT_EQ(QvlTableDelete(result), 0);
}

// A prepared statement's result describes its columns before its first
// run, without rows, whatever the kind of query (a grouping's table is made
// when the result is first asked for); the run fills those columns.
TEST_F(QvlEngStmtFuncTest, APreparedResultDescribesItsColumnsBeforeItsFirstRun) {
  struct TCase {
    const char16_t* Sql;
    std::vector<std::u16string> Columns;
    int32_t Rows;
  };
  const TCase cases[] = {
      {u"SELECT Name, Menge FROM Orders WHERE Menge > 15", {u"Name", u"Menge"}, 3},
      {u"SELECT COUNT(*) AS n, AVG(Menge) AS m FROM Orders", {u"n", u"m"}, 1},
      {u"SELECT Name, COUNT(*) AS n FROM Orders GROUP BY Name", {u"Name", u"n"}, 4},
      {u"SELECT DISTINCT Menge FROM Orders ORDER BY 1 DESC", {u"Menge"}, 4},
  };
  // The columns are checked by name and position, with field numbers starting at 1. A failed
  // ASSERT leaves the lambda and not the test, so the calling loop goes on.
  const auto expectColumns = [](int32_t Table, const TCase& Case) {
    ASSERT_EQ(QvlTableGetNumFields(Table), static_cast<int16_t>(Case.Columns.size()));
    for (size_t i = 0; i < Case.Columns.size(); ++i)
      EXPECT_EQ(QvlTableGetFieldNo(Table, Case.Columns[i].c_str()), static_cast<int16_t>(i + 1));
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Sql));
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    ASSERT_EQ(QvlStmtSetSqlText(stmt, c.Sql), 0);
    ASSERT_EQ(QvlStmtPrepare(stmt, 0), 0) << LastErrorText();
    // Opened between preparing and executing. Even the ungrouped COUNT, which gives one row when
    // run, must show none here, and this handle is deleted before the run so that the second one
    // is opened afresh.
    const int32_t unrun = QvlStmtCreateResultTableHdl(stmt);
    ASSERT_GT(unrun, 0) << LastErrorText();
    expectColumns(unrun, c);
    EXPECT_EQ(QvlTableGetRowCount(unrun), 0);
    EXPECT_EQ(QvlTableDelete(unrun), 0);
    ASSERT_GE(QvlStmtExecute(stmt), 0) << LastErrorText();
    const int32_t run = QvlStmtCreateResultTableHdl(stmt);
    ASSERT_GT(run, 0) << LastErrorText();
    expectColumns(run, c);
    EXPECT_EQ(QvlTableGetRowCount(run), c.Rows);
    EXPECT_EQ(QvlTableDelete(run), 0);
    EXPECT_EQ(QvlStmtDelete(stmt), 0);
  }
}

TEST_F(QvlEngStmtFuncTest, ALiveResultIsReadAfterItsStatementIsGone) {
  const int32_t stmt = RunWithLo(u"SELECT * FROM Orders WHERE Menge > :lo", 2, u"15");
  const int32_t result = QvlStmtCreateResultTableHdl(stmt);
  ASSERT_GT(result, 0);
  EXPECT_EQ(QvlStmtDelete(stmt), 0);
  EXPECT_EQ(Names(result), (std::vector<std::u16string>{u"b", u"c", u"d"}));
  // The live rows are the table's, seen through a relation of the result:
  // record-id and usage functions want a base table.
  EXPECT_EQ(QvlTableSetAutoNo(result, 1), -101);
  EXPECT_EQ(QvlTableSetNextRecordId(result, 1, 5), -17);
  EXPECT_EQ(QvlTableGetUsage(result, nullptr), -17);
  EXPECT_EQ(QvlTableDelete(result), 0);
}

TEST_F(QvlEngStmtFuncTest, ALiveResultSortedByAnIndexOpensOnThatIndex) {
  // The index has to exist before the statement is prepared for its ORDER BY to be served by it.
  ASSERT_EQ(QvlRltnCreateIndex(QvlSessFindRltnHdl(SessHdl, u"Orders"), u"ByMenge", u"Menge", false, 100, nullptr), 0);
  const int32_t stmt = Run(u"SELECT * FROM Orders ORDER BY Menge", 2);
  const int32_t result = QvlStmtCreateResultTableHdl(stmt);
  ASSERT_GT(result, 0);
  char16_t access[40] = {};
  ASSERT_EQ(QvlTableGetAccess(result, access, 39), 0);
  // The name of the access is the telling check. Menge rises in the order the rows were stored, so
  // the names alone would come out as a, b, c, d without the index too.
  EXPECT_EQ(std::u16string(access), u"ByMenge");
  EXPECT_EQ(Names(result), (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));
  EXPECT_EQ(QvlTableDelete(result), 0);
  EXPECT_EQ(QvlStmtDelete(stmt), 0);
}

// Every row of a table handle, its columns' texts joined by "|".
std::vector<std::string> RowTexts(int32_t TableHdl) {
  // A NULL column adds an empty text but keeps its separator, so a NULL group counted twice reads
  // "|2". The loop stops at 100 rows, which ends the test even if the cursor kept reporting
  // successful moves.
  std::vector<std::string> rows;
  TQvlCursor* cursor = GetCursorOfTableHdl(TableHdl);
  if (cursor == nullptr || QvlTableFirst(TableHdl) != 1) return rows;
  do {
    std::string row;
    for (int32_t column = 1; column <= cursor->GetCountFields(); ++column) {
      String text;
      cursor->Accessor().GetAsString(column, text);
      row += (column > 1 ? "|" : "") + platform::rtl::StringToUtf8(text);
    }
    rows.push_back(row);
  } while (QvlTableMoveBy(TableHdl, 1) == 0 && rows.size() < 100);
  return rows;
}

// A result whose column names are no plain names (a label with a blank or a
// comma, an unlabelled expression) opens on its sort index all the same, on
// every run, whatever names its expression columns take.
TEST_F(QvlEngStmtFuncTest, AResultOpensOnItsSortIndexWhateverItsColumnNames) {
  CreateT1();
  struct Case {
    const char16_t* Sql;
    std::vector<std::string> Expected;
  };
  // The expected rows follow from t1. For k MOD 3, remainder 0 holds k = 3 and 6, whose s1 in
  // descending order are f and c. NULL sorts lowest: first in the ascending grouping by i1, last
  // in the descending one.
  const Case cases[] = {
      {u"SELECT DISTINCT p.k AS \"a \", p.s1 FROM t1 p ORDER BY 2 DESC",
       {"8|h", "7|g", "6|f", "5|e", "4|d", "3|c", "2|b", "1|a"}},
      {u"SELECT DISTINCT p.s1 AS \"x,y\", p.k FROM t1 p ORDER BY 1 DESC",
       {"h|8", "g|7", "f|6", "e|5", "d|4", "c|3", "b|2", "a|1"}},
      {u"SELECT DISTINCT (p.k MOD 3), p.s1 FROM t1 p ORDER BY 1, 2 DESC",
       {"0|f", "0|c", "1|g", "1|d", "1|a", "2|h", "2|e", "2|b"}},
      {u"SELECT p.i1, (p.k MOD 2), COUNT(*) AS n FROM t1 p GROUP BY p.i1, (p.k MOD 2) ORDER BY 2, 1",
       {"|0|1", "1|0|2", "2|0|1", "|1|1", "1|1|1", "2|1|2"}},
      {u"SELECT p.i1 AS \"i, \", COUNT(*) AS n FROM t1 p GROUP BY p.i1 ORDER BY 1 DESC", {"2|3", "1|3", "|2"}},
  };
  // While another statement keeps its own relation over t1 open, the
  // relations of these take random names, which an unlabelled expression's
  // column name shows.
  const int32_t keeping = Run(u"SELECT p.k FROM t1 p", 0);
  // Repeated because the names differ from run to run, and an order that fits one name by chance
  // need not fit the next. Each round prepares a new statement, so the column names are made again
  // too.
  for (int32_t run = 0; run < 5; ++run) {
    for (const Case& c : cases) {
      SCOPED_TRACE(platform::rtl::StringToUtf8(c.Sql));
      const int32_t stmt = Run(c.Sql, 0);
      const int32_t result = QvlStmtCreateResultTableHdl(stmt);
      ASSERT_GT(result, 0) << LastErrorText();
      EXPECT_EQ(RowTexts(result), c.Expected);
      EXPECT_EQ(QvlTableDelete(result), 0);
      EXPECT_EQ(QvlStmtDelete(stmt), 0);
    }
  }
  EXPECT_EQ(QvlStmtDelete(keeping), 0);
}

TEST_F(QvlEngStmtFuncTest, AnUpdateHasNoResultAndCountsItsRows) {
  const int32_t stmt = QvlSessCreateStatement(SessHdl);
  ASSERT_EQ(QvlStmtSetSqlText(stmt, u"UPDATE Orders SET Menge = Menge + 1 WHERE Menge > 15"), 0);
  ASSERT_EQ(QvlStmtPrepare(stmt, 0), 0) << LastErrorText();
  // The rows b, c and d lie above 15, hence 3. Asking for a result then answers 0, neither a
  // handle nor an error code.
  EXPECT_EQ(QvlStmtExecute(stmt), 3);
  EXPECT_EQ(QvlStmtCreateResultTableHdl(stmt), 0);
  EXPECT_EQ(QvlStmtDelete(stmt), 0);

  // Reads the change back through a second statement: b went from 20 to 21, and no other row has
  // that value.
  const int32_t count = Run(u"SELECT Name FROM Orders WHERE Menge = 21", 0);
  const int32_t result = QvlStmtCreateResultTableHdl(count);
  EXPECT_EQ(Names(result), (std::vector<std::u16string>{u"b"}));
  EXPECT_EQ(QvlTableDelete(result), 0);
  EXPECT_EQ(QvlStmtDelete(count), 0);
}

// TOP with ORDER BY in a grouping query: the result table keeps every group
// and its live index only the first TOP in sort order. The result handle,
// an INSERT ... SELECT and an UPDATE's sub-query read those; a run again
// gives the same. A UNION operand has no ORDER BY: its TOP keeps the first
// groups found.
TEST_F(QvlEngStmtFuncTest, AGroupingTopWithOrderIsReadThroughItsRestrictedIndex) {
  CreateT1();
  EXPECT_EQ(QvlStmtDelete(Run(u"CREATE TABLE t2 (k INTEGER NOT NULL, n INTEGER, g INTEGER, PRIMARY KEY (k))", 0)), 0);
  // Groups by i1, found in the order NULL, 1, 2: (8, 2, c), (6, 3, a),
  // (7, 3, d) as MAX(k), COUNT(*), MIN(s1); t2 gets (8, 2, NULL), (7, 3, 2).
  struct Case {
    const char16_t* Sql;
    std::vector<std::string> Expected;
  };
  // With MAX(k) ascending, TOP 2 keeps 6 and 7 and drops 8, although the group with 8 is found
  // first. TOP 5 asks for more groups than the three there are and gives them all.
  const Case cases[] = {
      {u"SELECT TOP 2 MAX(u.k) AS m, COUNT(*) AS n, u.i1 FROM t1 u GROUP BY u.i1 ORDER BY 1", {"6|3|1", "7|3|2"}},
      {u"SELECT TOP 2 u.i1, MIN(u.s1) AS s FROM t1 u GROUP BY u.i1 ORDER BY 2 DESC", {"2|d", "|c"}},
      {u"SELECT TOP 1 u.i1, COUNT(*) AS n FROM t1 u GROUP BY u.i1 ORDER BY 2, 1 DESC", {"|2"}},
      {u"SELECT TOP 5 u.i1, COUNT(*) AS n FROM t1 u GROUP BY u.i1 ORDER BY 1 DESC", {"2|3", "1|3", "|2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Sql));
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    ASSERT_EQ(QvlStmtSetSqlText(stmt, c.Sql), 0);
    ASSERT_EQ(QvlStmtPrepare(stmt, 0), 0) << LastErrorText();
    // Both runs use the same prepared statement, so the second shows that the result table is
    // filled anew and not added to.
    for (int32_t run = 0; run < 2; ++run) {
      EXPECT_EQ(QvlStmtExecute(stmt), 0) << LastErrorText();
      const int32_t result = QvlStmtCreateResultTableHdl(stmt);
      ASSERT_GT(result, 0) << LastErrorText();
      char16_t access[40] = {};
      ASSERT_EQ(QvlTableGetAccess(result, access, 39), 0);
      EXPECT_EQ(std::u16string(access), u"sys_Restricted");
      EXPECT_EQ(RowTexts(result), c.Expected);
      EXPECT_EQ(QvlTableGetRowCount(result), static_cast<int32_t>(c.Expected.size()));
      const TQvlRelation* table = GlobalRelationList().GetRelation(QvlTableGetRltnHdl(result));
      ASSERT_NE(table, nullptr);
      // The handle's row count above follows TOP, while the relation still holds the three groups.
      // After the second run the count must again be 3, not 6.
      EXPECT_EQ(const_cast<TQvlRelation*>(table)->GetRecordCount(), 3);
      EXPECT_EQ(QvlTableDelete(result), 0);
    }
    EXPECT_EQ(QvlStmtDelete(stmt), 0);
  }

  // The readers of such a result as a sub-query's.
  const auto rowsOf = [this](const char16_t* Sql) {
    const int32_t stmt = Run(Sql, 0);
    const int32_t result = QvlStmtCreateResultTableHdl(stmt);
    std::vector<std::string> rows = RowTexts(result);
    EXPECT_EQ(QvlTableDelete(result), 0);
    EXPECT_EQ(QvlStmtDelete(stmt), 0);
    return rows;
  };
  const auto execute = [this](const char16_t* Sql) {
    // Unlike Run, it returns the number of changed rows and deletes the statement itself, so the
    // callers have no handle to look after.
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    EXPECT_EQ(QvlStmtSetSqlText(stmt, Sql), 0);
    EXPECT_EQ(QvlStmtPrepare(stmt, 0), 0) << LastErrorText();
    const int32_t executed = QvlStmtExecute(stmt);
    EXPECT_EQ(QvlStmtDelete(stmt), 0);
    return executed;
  };
  EXPECT_EQ(execute(u"INSERT INTO t2 (k, n, g) SELECT TOP 2 MAX(u.k) AS m, COUNT(*) AS n, u.i1 FROM t1 u "
                    u"GROUP BY u.i1 ORDER BY 1 DESC"),
            2)
      << LastErrorText();
  EXPECT_EQ(rowsOf(u"SELECT k, n, g FROM t2 ORDER BY k"), (std::vector<std::string>{"7|3|2", "8|2|"}));
  // The sub-query gives two rows of two columns, and the first column of the first row is what
  // gets stored. In sort order that is 6 for both rows of t2; taking the first group found would
  // give 8.
  EXPECT_EQ(execute(u"UPDATE t2 SET n = (SELECT TOP 2 MAX(u.k) AS m, u.i1 FROM t1 u GROUP BY u.i1 ORDER BY 1)"),
            2)
      << LastErrorText();
  EXPECT_EQ(rowsOf(u"SELECT k, n, g FROM t2 ORDER BY k"), (std::vector<std::string>{"7|6|2", "8|6|"}));
  // The condition on t2.k makes the sub-query depend on the row being updated. For k = 7 and for k
  // = 8 the smallest keys of the groups NULL, 1 and 2 are 3, 1 and 4, so descending order puts 4
  // first both times.
  EXPECT_EQ(execute(u"UPDATE t2 SET n = (SELECT TOP 1 MIN(u.k) AS m, u.i1 FROM t1 u WHERE u.k <> t2.k "
                    u"GROUP BY u.i1 ORDER BY 1 DESC)"),
            2)
      << LastErrorText();
  EXPECT_EQ(rowsOf(u"SELECT k, n, g FROM t2 ORDER BY k"), (std::vector<std::string>{"7|4|2", "8|4|"}));
  // Without an order of its own, the first operand keeps the groups NULL and 1, the first two
  // found: (8, 2, NULL) and (6, 3, 1). The ORDER BY at the end sorts the whole union, including
  // the two rows of t2.
  EXPECT_EQ(rowsOf(u"SELECT TOP 2 MAX(u.k) AS m, COUNT(*) AS n, u.i1 FROM t1 u GROUP BY u.i1 UNION "
                   u"SELECT k, n, g FROM t2 ORDER BY 1"),
            (std::vector<std::string>{"6|3|1", "7|4|2", "8|2|", "8|4|"}));
}

TEST_F(QvlEngStmtFuncTest, TwoThreadsNeverShareAStatementHandle) {
  // A session of its own for each thread, on the same database.
  const int16_t second = QvlCreateSession(nullptr);
  ASSERT_GT(second, 0);
  ASSERT_EQ(QvlSessOpenDb(second, Db.c_str(), nullptr, nullptr, 40960, 0), 0);

  constexpr int kRounds = 2000;
  // One slot for each possible handle up to 65535, indexed by the handle. Zero means that nobody
  // holds it, which is why the threads are numbered 1 and 2.
  std::vector<std::atomic<int>> owner(65536);
  std::atomic<int> clashes{0};
  std::atomic<int> failures{0};
  const auto work = [&](int16_t Session, int Me) {
    for (int i = 0; i < kRounds; ++i) {
      const int32_t hdl = QvlSessCreateStatement(Session);
      // Must come before the slot is touched, since a negative or too large handle would index
      // outside the vector.
      if (hdl <= 0 || hdl > 65535) {
        ++failures;
        continue;
      }
      // The exchange marks the handle and reads the former owner in one step. A value other than 0
      // means that the other thread was given the same handle and still holds it.
      if (owner[static_cast<size_t>(hdl)].exchange(Me) != 0) ++clashes;
      // The slot is cleared before the handle is deleted. In the reverse order the other thread
      // could rightly receive the freed handle, find the old mark and count a clash that never
      // was.
      owner[static_cast<size_t>(hdl)].store(0);
      if (QvlStmtDelete(hdl) != 0) ++failures;
    }
  };
  std::thread a(work, SessHdl, 1);
  std::thread b(work, second, 2);
  // Both threads must have ended before the counters are read, the statement list is checked for
  // leftovers and the second session is deleted.
  a.join();
  b.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(GlobalStmtList().Count(), 0);
  EXPECT_EQ(QvlSessDelete(second), 0);
}

}  // namespace eng_stmt_func
}  // namespace
}  // namespace engine
