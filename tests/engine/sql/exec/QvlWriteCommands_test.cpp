// INSERT, UPDATE and DELETE end to end through the statement object: column
// lists and counts, INSERT ... SELECT, rows fixed before the first change,
// correlated SET sub-queries, deletions with and without WHERE, and the
// failures each gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/sql/exec/QvlSqlLanguageServices.h"
#include "engine/sql/exec/QvlStatement.h"
#include "engine/sql/exec/QvlWriteCommands.h"
#include "engine/sql/plan/QvlResultSet.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine {
namespace {

using platform::rtl::StringToUtf8;

class SqlWrite : public stmt_test::SqlDatabaseTest {
 protected:
  // Every record of table Name as "v1|v2|...", in record order.
  std::vector<std::string> Rows(const String& Name) {
    const int16_t idx = S.Catalog().TryOpenTable(Name, String(), kQvlRightsAccess, true, false);
    if (idx <= 0) return {"<not open: " + S.LastError() + ">"};
    return RowsOf(S.Catalog().GetRelation(idx));
  }

  void Exec(const String& Text) { ASSERT_GE(Run(Text), 0) << StringToUtf8(Text) << ": " << S.LastError(); }

  // Binds an Int64 or an 8-bit text value to parameter Name.
  static int16_t BindInteger(TQvlStatement& Statement, const char16_t* Name, int64_t V) {
    const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeInt64, true, 6);
    TQvlDataValue value;
    integer->SetInteger(value, V);
    return Statement.SetParamValue(Name, value, integer);
  }
  static int16_t BindText(TQvlStatement& Statement, const char16_t* Name, const std::string& V) {
    const TQvlDataType* text = TQvlDataType::GetStringType(kQvlTypeString, true, 255, String(), 6);
    TQvlDataValue value;
    text->SetAnsiString(value, V);
    const int16_t rc = Statement.SetParamValue(Name, value, text);
    text->DoneValue(value);
    return rc;
  }
};

TEST_F(SqlWrite, InsertWithParametersAndWithoutColumnList) {
  Exec(u"CREATE TABLE T (a INTEGER, b VARCHAR(20), c INTEGER)");
  TQvlStatement statement(&S.Catalog());
  ASSERT_EQ(statement.SetText(u"INSERT INTO T VALUES (:P1, :P2)"), 0);
  ASSERT_EQ(statement.AddParameter(u"P1", 0, 0), 0);
  ASSERT_EQ(statement.AddParameter(u"P2", 0, 0), 0);
  ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
  const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeInt64, true, 6);
  const TQvlDataType* text = TQvlDataType::GetStringType(kQvlTypeString, true, 255, String(), 6);
  for (int64_t i = 1; i <= 3; ++i) {
    TQvlDataValue a;
    integer->SetInteger(a, i);
    TQvlDataValue b;
    text->SetAnsiString(b, "Zeile " + std::to_string(i));
    ASSERT_EQ(statement.SetParamValue(u"P1", a, integer), 0);
    ASSERT_EQ(statement.SetParamValue(u"P2", b, text), 0);
    EXPECT_EQ(statement.Execute(), 1) << S.LastError();
  }
  statement.Unprepare();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"1|Zeile 1|", "2|Zeile 2|", "3|Zeile 3|"}));
}

// Lone parameters of the column's type are written straight into the
// column; a signed parameter, one of another type and one without a value
// take the calculation. Each row must equal the one the same values give as
// literals, also after the table changed and the statement was prepared
// again.
TEST_F(SqlWrite, InsertOfParametersGivesTheRowsOfTheLiterals) {
  Exec(u"CREATE TABLE T (a INTEGER, b VARCHAR(4), c INTEGER, d VARCHAR(20))");
  Exec(u"CREATE TABLE L (a INTEGER, b VARCHAR(4), c INTEGER, d VARCHAR(20))");
  TQvlStatement statement(&S.Catalog());
  ASSERT_EQ(statement.SetText(u"INSERT INTO T (a, b, c, d) VALUES (:P1, :P2, -:P3, :P4)"), 0);
  for (const char16_t* name : {u"P1", u"P2", u"P3", u"P4"}) ASSERT_EQ(statement.AddParameter(name, 0, 0), 0);
  ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
  // No value for P4 yet: the row is refused.
  ASSERT_EQ(BindInteger(statement, u"P1", 1), 0);
  ASSERT_EQ(BindText(statement, u"P2", "ab"), 0);
  ASSERT_EQ(BindInteger(statement, u"P3", 5), 0);
  EXPECT_LT(statement.Execute(), 0);
  EXPECT_TRUE(Rows(u"T").empty());
  struct TCase {
    int64_t A;
    std::string B;
    std::string C;  // text into the integer column: converted
    std::string D;
  };
  const std::vector<TCase> cases = {{1, "ab", "5", "x"}, {-7, "abcd", "0", ""}, {2147483647, "z", "-12", "long text here"}};
  for (const TCase& c : cases) {
    ASSERT_EQ(BindInteger(statement, u"P1", c.A), 0);
    ASSERT_EQ(BindText(statement, u"P2", c.B), 0);
    ASSERT_EQ(BindText(statement, u"P3", c.C), 0);
    ASSERT_EQ(BindText(statement, u"P4", c.D), 0);
    EXPECT_EQ(statement.Execute(), 1) << S.LastError();
    Exec(u"INSERT INTO L (a, b, c, d) VALUES (" + platform::rtl::IntToStr(c.A) + u", '" +
         platform::rtl::Utf8ToString(c.B) + u"', -(" + platform::rtl::Utf8ToString(c.C) + u"), '" +
         platform::rtl::Utf8ToString(c.D) + u"')");
  }
  EXPECT_EQ(Rows(u"T"), Rows(u"L"));
  EXPECT_EQ(Rows(u"T").size(), cases.size());

  // The columns change type: prepared again, the parameters follow them.
  statement.Unprepare();
  Exec(u"DROP TABLE T");
  Exec(u"CREATE TABLE T (a VARCHAR(12), b INTEGER, c INTEGER, d INTEGER)");
  ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
  ASSERT_EQ(BindInteger(statement, u"P1", 42), 0);
  ASSERT_EQ(BindText(statement, u"P2", "17"), 0);
  ASSERT_EQ(BindInteger(statement, u"P3", 3), 0);
  ASSERT_EQ(BindInteger(statement, u"P4", 9), 0);
  EXPECT_EQ(statement.Execute(), 1) << S.LastError();
  statement.Unprepare();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"42|17|-3|9"}));
}

// UPDATE takes lone parameters of the column's type as INSERT does: each
// row equals the one the same values give as literals, a signed parameter
// and text into an integer column are calculated, and a parameter without a
// value refuses the row.
TEST_F(SqlWrite, UpdateOfParametersGivesTheRowsOfTheLiterals) {
  for (const char16_t* table : {u"T", u"L"}) {
    Exec(String(u"CREATE TABLE ") + table + u" (k INTEGER, a INTEGER, b VARCHAR(4), c INTEGER)");
    for (const char16_t* row : {u"1, 0, 'x', 0", u"2, 0, 'y', 0", u"3, 0, 'z', 0"})
      Exec(String(u"INSERT INTO ") + table + u" (k, a, b, c) VALUES (" + row + u")");
  }
  TQvlStatement statement(&S.Catalog());
  ASSERT_EQ(statement.SetText(u"UPDATE T SET a = :P1, b = :P2, c = -:P3 WHERE k = :K"), 0);
  for (const char16_t* name : {u"P1", u"P2", u"P3", u"K"}) ASSERT_EQ(statement.AddParameter(name, 0, 0), 0);
  ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
  ASSERT_EQ(BindInteger(statement, u"K", 1), 0);
  ASSERT_EQ(BindText(statement, u"P2", "ab"), 0);
  ASSERT_EQ(BindInteger(statement, u"P3", 5), 0);
  EXPECT_LT(statement.Execute(), 0);
  EXPECT_EQ(Rows(u"T"), Rows(u"L"));
  struct TCase {
    int64_t K;
    int64_t A;
    std::string B;
    std::string C;  // text into the integer column: converted
  };
  const std::vector<TCase> cases = {{1, 4, "ab", "5"}, {3, -7, "abcd", "0"}, {1, 2147483647, "", "-12"}};
  for (const TCase& c : cases) {
    ASSERT_EQ(BindInteger(statement, u"K", c.K), 0);
    ASSERT_EQ(BindInteger(statement, u"P1", c.A), 0);
    ASSERT_EQ(BindText(statement, u"P2", c.B), 0);
    ASSERT_EQ(BindText(statement, u"P3", c.C), 0);
    EXPECT_EQ(statement.Execute(), 1) << S.LastError();
    Exec(u"UPDATE L SET a = " + platform::rtl::IntToStr(c.A) + u", b = '" + platform::rtl::Utf8ToString(c.B) +
         u"', c = -(" + platform::rtl::Utf8ToString(c.C) + u") WHERE k = " + platform::rtl::IntToStr(c.K));
    EXPECT_EQ(Rows(u"T"), Rows(u"L"));
  }
  statement.Unprepare();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"1|2147483647||12", "2|0|y|0", "3|-7|abcd|0"}));
}

// Rows go into a table with more indexes than the key layouts kept at once:
// every index stays whole (its deletions find each row) and a duplicate of
// any unique key is refused without a trace.
TEST_F(SqlWrite, InsertIntoManyIndexesKeepsEachOfThem) {
  Exec(u"CREATE TABLE T (a INTEGER NOT NULL, b INTEGER, c INTEGER, d VARCHAR(10), e INTEGER, PRIMARY KEY (a))");
  Exec(u"CREATE INDEX tb ON T (b)");
  Exec(u"CREATE UNIQUE INDEX tc ON T (c)");
  Exec(u"CREATE INDEX td ON T (d)");
  Exec(u"CREATE INDEX te ON T (e DESC)");
  Exec(u"CREATE INDEX tbe ON T (b, e)");
  TQvlStatement statement(&S.Catalog());
  ASSERT_EQ(statement.SetText(u"INSERT INTO T (a, b, c, d, e) VALUES (:P1, :P2, :P3, :P4, :P5)"), 0);
  for (const char16_t* name : {u"P1", u"P2", u"P3", u"P4", u"P5"}) ASSERT_EQ(statement.AddParameter(name, 0, 0), 0);
  ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
  const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeInt64, true, 6);
  auto insert = [&](int64_t A, int64_t C) {
    for (const auto& [name, v] : std::vector<std::pair<const char16_t*, int64_t>>{
             {u"P1", A}, {u"P2", A % 7}, {u"P3", C}, {u"P4", A % 5}, {u"P5", A % 3}}) {
      TQvlDataValue value;
      integer->SetInteger(value, v);
      EXPECT_EQ(statement.SetParamValue(name, value, integer), 0);
    }
    return statement.Execute();
  };
  constexpr int64_t kRows = 600;
  for (int64_t i = 0; i < kRows; ++i) {
    const int64_t a = (i * 379) % kRows + 1;  // a permutation of 1..kRows
    ASSERT_EQ(insert(a, 10 * a), 1) << S.LastError();
  }
  // Duplicates of the primary key and of the unique index on c.
  EXPECT_LT(insert(5, 999999), 0);
  EXPECT_EQ(S.Services().LastErrorCode(), 30) << S.LastError();
  EXPECT_LT(insert(kRows + 1, 50), 0);
  EXPECT_EQ(S.Services().LastErrorCode(), 30) << S.LastError();
  statement.Unprepare();
  EXPECT_EQ(Rows(u"T").size(), static_cast<size_t>(kRows));
  // Each deletion goes through one index; together they take every row.
  EXPECT_EQ(Run(u"DELETE FROM T WHERE c >= 10 AND c <= 1000"), 100) << S.LastError();
  EXPECT_EQ(Run(u"DELETE FROM T WHERE b = 3"), 72) << S.LastError();
  EXPECT_EQ(Run(u"DELETE FROM T WHERE d = '4'"), 86) << S.LastError();
  EXPECT_EQ(Run(u"DELETE FROM T WHERE e = 1"), 113) << S.LastError();
  EXPECT_EQ(Run(u"DELETE FROM T WHERE b = 1 AND e = 2"), 19) << S.LastError();
  EXPECT_EQ(Run(u"DELETE FROM T WHERE a >= 1"), 210) << S.LastError();
  EXPECT_TRUE(Rows(u"T").empty());
}

TEST_F(SqlWrite, InsertColumnsAndValues) {
  Exec(u"CREATE TABLE T (a INTEGER, b INTEGER)");
  // More values than columns without a column list: the columns are filled.
  EXPECT_EQ(Run(u"INSERT INTO T VALUES (1, 2, 3)"), 1) << S.LastError();
  // Fewer: the first columns.
  EXPECT_EQ(Run(u"INSERT INTO T VALUES (4)"), 1) << S.LastError();
  EXPECT_EQ(Run(u"INSERT INTO T (b, a) VALUES (6, 5)"), 1) << S.LastError();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"1|2", "4|", "5|6"}));

  // A value list that does not fit the named columns: -64 with message 57
  // (more values than named columns the parser refuses already).
  EXPECT_EQ(Run(u"INSERT INTO T (a, b) VALUES (1)"), -64);
  EXPECT_EQ(S.Services().LastErrorCode(), 57);
  EXPECT_EQ(S.LastError(), "The number of columns given does not fit");
  EXPECT_EQ(Run(u"INSERT INTO T (a, b) VALUES (1, 2, 3)"), -59);
  EXPECT_EQ(Rows(u"T").size(), 3u);
  // An unknown target.
  EXPECT_LT(Run(u"INSERT INTO Missing VALUES (1)"), 0);
}

TEST_F(SqlWrite, InsertFromAQuery) {
  Exec(u"CREATE TABLE S (a INTEGER, b VARCHAR(10))");
  Exec(u"CREATE TABLE T (x INTEGER, a INTEGER, b VARCHAR(10))");
  for (const String text : {u"INSERT INTO S VALUES (1, 'eins')", u"INSERT INTO S VALUES (2, 'zwei')",
                            u"INSERT INTO S VALUES (3, 'drei')"})
    Exec(text);
  EXPECT_EQ(Run(u"INSERT INTO T (a, b) SELECT a, b FROM S WHERE a >= 2"), 2) << S.LastError();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"|2|zwei", "|3|drei"}));
  // Without a column list the first columns take the source's.
  EXPECT_EQ(Run(u"INSERT INTO T SELECT a, a FROM S WHERE a = 1"), 1) << S.LastError();
  EXPECT_EQ(Rows(u"T").back(), "1|1|");
  // A target column the table lacks: -10 with message 50, nothing written.
  EXPECT_EQ(RunCommand(u"INSERT INTO T (a, nope) SELECT a, b FROM S"), -10);
  EXPECT_EQ(S.LastError(), "Unknown identifier \"nope\"");
  EXPECT_EQ(Run(u"INSERT INTO T (a, nope) SELECT a, b FROM S"), -60);
  EXPECT_EQ(Rows(u"T").size(), 3u);
}

TEST_F(SqlWrite, UpdateChangesEveryMatchingRowOnce) {
  Exec(u"CREATE TABLE T (a INTEGER, b INTEGER)");
  EXPECT_EQ(Run(u"UPDATE T SET b = 1"), 0);  // an empty table
  for (int i = 1; i <= 5; ++i)
    Exec(u"INSERT INTO T VALUES (" + platform::rtl::IntToStr(i) + u", " + platform::rtl::IntToStr(i) + u")");
  // The WHERE column is indexed and changed: each row moves ahead in the
  // index it is selected by.
  Exec(u"CREATE INDEX ByB ON T (b)");
  EXPECT_EQ(Run(u"UPDATE T SET b = b + 10 WHERE b < 100"), 5) << S.LastError();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"1|11", "2|12", "3|13", "4|14", "5|15"}));
  EXPECT_EQ(Run(u"UPDATE T SET b = b * 2 WHERE a >= 2 AND a < 4"), 2) << S.LastError();
  EXPECT_EQ(Run(u"UPDATE T SET a = 0"), 5) << S.LastError();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"0|11", "0|24", "0|26", "0|14", "0|15"}));
}

TEST_F(SqlWrite, UpdateRecalculatesACorrelatedSubQueryPerRow) {
  Exec(u"CREATE TABLE T (a INTEGER, total INTEGER)");
  Exec(u"CREATE TABLE U (a INTEGER, v INTEGER)");
  for (const String text : {u"INSERT INTO T VALUES (1, 0)", u"INSERT INTO T VALUES (2, 0)",
                            u"INSERT INTO T VALUES (3, 0)", u"INSERT INTO U VALUES (1, 7)",
                            u"INSERT INTO U VALUES (2, 4)"})
    Exec(text);
  EXPECT_EQ(Run(u"UPDATE T SET total = (SELECT v FROM U WHERE U.a = T.a)"), 3) << S.LastError();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"1|7", "2|4", "3|"}));
  // An uncorrelated one gives every row the same value.
  EXPECT_EQ(Run(u"UPDATE T SET total = (SELECT v FROM U WHERE a = 2) WHERE a > 1"), 2) << S.LastError();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"1|7", "2|4", "3|4"}));
}

// Sub-queries nested in the sub-queries of an UPDATE, in its WHERE and in a
// SET value, run as they do under DELETE.
TEST_F(SqlWrite, UpdateWithNestedSubQueries) {
  Exec(u"CREATE TABLE T (a INTEGER, b INTEGER)");
  Exec(u"CREATE TABLE U (a INTEGER, v INTEGER)");
  for (const String text : {u"INSERT INTO T VALUES (3, 0)", u"INSERT INTO T VALUES (1, 0)",
                            u"INSERT INTO T VALUES (2, 0)", u"INSERT INTO U VALUES (2, 7)",
                            u"INSERT INTO U VALUES (1, NULL)"})
    Exec(text);
  struct Case {
    const char16_t* Sql;
    int32_t Changed;
    std::vector<std::string> Rows;
  };
  const Case cases[] = {
      {u"UPDATE T SET b = 5 WHERE a IN (SELECT u.a FROM U u WHERE EXISTS (SELECT w.a FROM U w WHERE w.v > 6))", 2,
       {"1|5", "2|5", "3|0"}},
      {u"UPDATE T SET b = 6 WHERE a NOT IN (SELECT u.a FROM U u WHERE NOT EXISTS (SELECT w.a FROM T w WHERE w.a = 9))",
       1, {"1|5", "2|5", "3|6"}},
      {u"UPDATE T SET b = (SELECT COUNT(*) AS n FROM U u WHERE EXISTS (SELECT w.a FROM T w WHERE w.b = 6)) "
       u"WHERE a < 3",
       2, {"1|2", "2|2", "3|6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Run(c.Sql), c.Changed) << S.LastError();
    std::vector<std::string> rows = Rows(u"T");
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Rows);
  }
  // The same condition under DELETE.
  EXPECT_EQ(Run(u"DELETE FROM T WHERE a IN (SELECT u.a FROM U u WHERE EXISTS (SELECT w.a FROM U w WHERE w.v > 6))"),
            2)
      << S.LastError();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"3|6"}));
}

TEST_F(SqlWrite, UpdateOfManyRowsCountsThemAll) {
  Exec(u"CREATE TABLE T (a INTEGER, b INTEGER)");
  const int16_t idx = S.Catalog().TryOpenTable(u"T", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(idx, 0);
  TQvlAccessor accessor(S.Catalog().GetRelation(idx), u"Fill");
  ASSERT_GE(accessor.Relation()->WaitWrite(), 0);
  for (int32_t i = 1; i <= 40000; ++i) {
    ASSERT_EQ(accessor.Append(), 0);
    accessor.WriteInt32(1, i, false);
    ASSERT_EQ(accessor.Post(), 0) << S.LastError();
  }
  accessor.Relation()->EndWrite();
  EXPECT_EQ(Run(u"UPDATE T SET b = 1"), 40000) << S.LastError();
  EXPECT_EQ(Run(u"DELETE FROM T WHERE a > 0"), 40000) << S.LastError();
}

TEST_F(SqlWrite, DeleteWithAndWithoutWhere) {
  Exec(u"CREATE TABLE T (a INTEGER, b VARCHAR(10))");
  for (int i = 1; i <= 6; ++i) Exec(u"INSERT INTO T (a) VALUES (" + platform::rtl::IntToStr(i) + u")");
  EXPECT_EQ(Run(u"DELETE FROM T WHERE a > 4 OR a = 2"), 3) << S.LastError();
  std::vector<std::string> rows = Rows(u"T");
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"1|", "3|", "4|"}));
  EXPECT_EQ(Run(u"DELETE FROM T WHERE a > 100"), 0) << S.LastError();
  EXPECT_EQ(Run(u"DELETE FROM T"), 3) << S.LastError();
  EXPECT_TRUE(Rows(u"T").empty());
  EXPECT_EQ(Run(u"DELETE FROM T"), 0) << S.LastError();
}

TEST_F(SqlWrite, DuplicateKeyFailsWithTheKeyError) {
  Exec(u"CREATE TABLE T (a INTEGER NOT NULL, b INTEGER, PRIMARY KEY (a))");
  Exec(u"INSERT INTO T VALUES (1, 1)");
  Exec(u"INSERT INTO T VALUES (2, 2)");
  EXPECT_EQ(Run(u"INSERT INTO T VALUES (1, 9)"), -60);
  EXPECT_EQ(S.Services().LastErrorCode(), 30) << S.LastError();
  // An UPDATE that runs into the key stops there: -25 from the executor.
  EXPECT_EQ(RunCommand(u"UPDATE T SET a = 2 WHERE a = 1"), -25);
  EXPECT_EQ(S.Services().LastErrorCode(), 30) << S.LastError();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"1|1", "2|2"}));
}

TEST_F(SqlWrite, DeleteThatFailsOnSomeRowsIsMinus60) {
  Exec(u"CREATE TABLE P (id INTEGER NOT NULL, PRIMARY KEY (id))");
  Exec(u"CREATE TABLE C (x INTEGER, pid INTEGER, FOREIGN KEY (pid) REFERENCES P (id))");
  for (const String text : {u"INSERT INTO P VALUES (1)", u"INSERT INTO P VALUES (2)", u"INSERT INTO P VALUES (3)",
                            u"INSERT INTO C VALUES (10, 1)", u"INSERT INTO C VALUES (30, 3)"})
    Exec(text);
  S.Services().ClearLastError();
  EXPECT_EQ(RunCommand(u"DELETE FROM P WHERE id > 0"), -60);
  const int16_t code = S.Services().LastErrorCode();
  EXPECT_NE(code, 0);
  // The row nothing refers to is gone; the others stay.
  EXPECT_EQ(Rows(u"P"), (std::vector<std::string>{"1", "3"}));
  // Without WHERE the rows are deleted one by one, so the key still holds;
  // the recorded error is the first row's (record 3, the walk goes down).
  Exec(u"INSERT INTO P VALUES (4)");
  S.Services().ClearLastError();
  EXPECT_EQ(RunCommand(u"DELETE FROM P"), -60);
  EXPECT_EQ(S.Services().LastErrorCode(), code) << S.LastError();
  EXPECT_EQ(Run(u"DELETE FROM P"), -60);
  EXPECT_EQ(Rows(u"P"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(Rows(u"C"), (std::vector<std::string>{"10|1", "30|3"}));
}

TEST_F(SqlWrite, ExecutorsForEveryWriteNode) {
  Exec(u"CREATE TABLE T (a INTEGER)");
  TQvlStatement statement(&S.Catalog());
  ASSERT_EQ(statement.SetText(u"INSERT INTO T VALUES (1); UPDATE T SET a = 2; DELETE FROM T"), 0);
  ASSERT_EQ(statement.Commands().CommandCount(), 3);
  EXPECT_NE(dynamic_cast<TQvlInsertCommand*>(statement.Commands().GetCommand(0)), nullptr);
  EXPECT_NE(dynamic_cast<TQvlUpdateCommand*>(statement.Commands().GetCommand(1)), nullptr);
  EXPECT_NE(dynamic_cast<TQvlDeleteCommand*>(statement.Commands().GetCommand(2)), nullptr);
  ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
  // One row written, changed and deleted.
  EXPECT_EQ(statement.Execute(), 3) << S.LastError();
}

TEST_F(SqlWrite, PreparedWritesKeepTheirTargetUntilPreparedAgain) {
  Exec(u"CREATE TABLE T (a INTEGER NOT NULL, b INTEGER, PRIMARY KEY (a))");
  TQvlStatement insert(&S.Catalog());
  ASSERT_EQ(insert.SetText(u"INSERT INTO T VALUES (:P1, 1)"), 0);
  ASSERT_EQ(insert.AddParameter(u"P1", 0, 0), 0);
  ASSERT_EQ(insert.Prepare(), 0) << S.LastError();
  TQvlStatement update(&S.Catalog());
  ASSERT_EQ(update.SetText(u"UPDATE T SET b = b + 1 WHERE a >= 1"), 0);
  ASSERT_EQ(update.Prepare(), 0) << S.LastError();
  const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeInt64, true, 6);
  auto insertRow = [&](int64_t A) {
    TQvlDataValue value;
    integer->SetInteger(value, A);
    EXPECT_EQ(insert.SetParamValue(u"P1", value, integer), 0);
    return insert.Execute();
  };
  EXPECT_EQ(insertRow(1), 1) << S.LastError();
  EXPECT_EQ(update.Execute(), 1) << S.LastError();
  // The same key twice still fails with the key error.
  EXPECT_LT(insertRow(1), 0);
  EXPECT_EQ(S.Services().LastErrorCode(), 30) << S.LastError();

  // A table a prepared statement holds open is not dropped; the statements
  // go on writing into it.
  EXPECT_LT(Run(u"DROP TABLE T"), 0);
  EXPECT_EQ(insertRow(2), 1) << S.LastError();
  EXPECT_EQ(update.Execute(), 2) << S.LastError();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"1|3", "2|2"}));
  // Unprepared, the table goes; prepared again, they write into the new one.
  insert.Unprepare();
  update.Unprepare();
  Exec(u"DROP TABLE T");
  Exec(u"CREATE TABLE T (a INTEGER NOT NULL, b INTEGER, PRIMARY KEY (a))");
  ASSERT_EQ(insert.Prepare(), 0) << S.LastError();
  ASSERT_EQ(update.Prepare(), 0) << S.LastError();
  EXPECT_EQ(insertRow(2), 1) << S.LastError();
  EXPECT_EQ(update.Execute(), 1) << S.LastError();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"2|2"}));
  EXPECT_EQ(insert.Execute(), -60);
  EXPECT_EQ(S.Services().LastErrorCode(), 30) << S.LastError();
  insert.Unprepare();
  update.Unprepare();
}

// The result sets a preparation builds reach the catalog at the first run
// only: a write prepared, or prepared and freed, gives the catalog none, and
// its run still writes what the statement says.
TEST_F(SqlWrite, WritesGiveTheCatalogNoResultBeforeTheirRun) {
  Exec(u"CREATE TABLE T (a INTEGER NOT NULL, b INTEGER, PRIMARY KEY (a))");
  Exec(u"CREATE TABLE U (a INTEGER, b INTEGER)");
  for (int i = 1; i <= 5; ++i)
    Exec(u"INSERT INTO T VALUES (" + platform::rtl::IntToStr(i) + u", " + platform::rtl::IntToStr(i % 2) + u")");
  auto resultSets = [&] {
    int32_t count = 0;
    for (TQvlRltnIdx i = S.Catalog().NextPlacedRltnIdx(0); i != 0; i = S.Catalog().NextPlacedRltnIdx(i))
      if (dynamic_cast<TQvlResultSet*>(S.Catalog().GetRelation(i)) != nullptr) ++count;
    return count;
  };
  struct TCase {
    const char16_t* Text;
    int32_t Written;
    const char16_t* Table;
    std::vector<std::string> Rows;
  };
  const TCase cases[] = {
      {u"DELETE FROM T WHERE a > 3", 2, u"T", {"1|1", "2|0", "3|1"}},
      {u"INSERT INTO U SELECT a, b FROM T WHERE a >= 2", 2, u"U", {"2|0", "3|1"}},
      {u"INSERT INTO U SELECT b, COUNT(*) FROM T GROUP BY b", 2, u"U", {"0|1", "1|2", "2|0", "3|1"}},
      {u"UPDATE T SET b = 7 WHERE a = 1", 1, u"T", {"1|7", "2|0", "3|1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    {
      TQvlStatement unrun(&S.Catalog());
      ASSERT_EQ(unrun.SetText(c.Text), 0);
      ASSERT_EQ(unrun.Prepare(), 0) << S.LastError();
      EXPECT_EQ(resultSets(), 0);
    }
    EXPECT_EQ(resultSets(), 0);
    TQvlStatement statement(&S.Catalog());
    ASSERT_EQ(statement.SetText(c.Text), 0);
    ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
    EXPECT_EQ(resultSets(), 0);
    EXPECT_EQ(statement.Execute(), c.Written) << S.LastError();
    statement.Unprepare();
    std::vector<std::string> rows = Rows(c.Table);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Rows);
  }
}

// A prepared UPDATE or DELETE keeps its index choice between runs; every
// run narrows the rows by the parameter values it is given.
TEST_F(SqlWrite, PreparedWritesSelectEachRunsOwnRange) {
  Exec(u"CREATE TABLE T (a INTEGER NOT NULL, b INTEGER, PRIMARY KEY (a))");
  for (int i = 1; i <= 12; ++i) Exec(u"INSERT INTO T VALUES (" + platform::rtl::IntToStr(i) + u", 0)");
  TQvlStatement update(&S.Catalog());
  ASSERT_EQ(update.SetText(u"UPDATE T SET b = b + 1 WHERE a >= :P1 AND a < :P2"), 0);
  TQvlStatement del(&S.Catalog());
  ASSERT_EQ(del.SetText(u"DELETE FROM T WHERE a >= :P1 AND a < :P2"), 0);
  for (TQvlStatement* statement : {&update, &del}) {
    ASSERT_EQ(statement->AddParameter(u"P1", 0, 0), 0);
    ASSERT_EQ(statement->AddParameter(u"P2", 0, 0), 0);
    ASSERT_EQ(statement->Prepare(), 0) << S.LastError();
  }
  auto run = [&](TQvlStatement& Statement, int64_t From, int64_t To) {
    EXPECT_EQ(BindInteger(Statement, u"P1", From), 0);
    EXPECT_EQ(BindInteger(Statement, u"P2", To), 0);
    return Statement.Execute();
  };
  EXPECT_EQ(run(update, 1, 4), 3) << S.LastError();
  EXPECT_EQ(run(update, 3, 7), 4) << S.LastError();
  EXPECT_EQ(run(update, 20, 30), 0) << S.LastError();
  EXPECT_EQ(run(del, 2, 4), 2) << S.LastError();
  EXPECT_EQ(run(del, 10, 13), 3) << S.LastError();
  EXPECT_EQ(run(del, 2, 4), 0) << S.LastError();
  EXPECT_EQ(run(update, 1, 13), 7) << S.LastError();
  std::vector<std::string> rows = Rows(u"T");
  std::sort(rows.begin(), rows.end(), [](const std::string& A, const std::string& B) {
    return std::stoi(A) < std::stoi(B);
  });
  EXPECT_EQ(rows, (std::vector<std::string>{"1|2", "4|2", "5|2", "6|2", "7|1", "8|1", "9|1"}));
  update.Unprepare();
  del.Unprepare();
}

TEST_F(SqlWrite, UpdateChecksEveryUniqueKeyItChanges) {
  Exec(u"CREATE TABLE T (a INTEGER NOT NULL, b VARCHAR(20), c INTEGER, d INTEGER, PRIMARY KEY (a))");
  Exec(u"CREATE UNIQUE INDEX tb ON T (b)");
  Exec(u"CREATE UNIQUE INDEX tcd ON T (c, d)");
  for (const String text : {u"INSERT INTO T VALUES (1, 'abc', 1, 1)", u"INSERT INTO T VALUES (2, 'xyz', 1, 2)"})
    Exec(text);
  struct TCase {
    const char16_t* Sql;
    int16_t Code;  // 0: written
  };
  const TCase cases[] = {
      {u"UPDATE T SET c = c + 10 WHERE a = 1", 0},  // (c, d) changes to a free key
      {u"UPDATE T SET b = 'ABC' WHERE a = 1", 0},   // only the row's own key is near
      {u"UPDATE T SET b = 'xyz' WHERE a = 1", 30},  // another row's key
      {u"UPDATE T SET c = 1, d = 2 WHERE a = 1", 30},
      {u"UPDATE T SET a = 2 WHERE a = 1", 30},
      {u"UPDATE T SET a = 3, d = 7 WHERE a = 1", 0},
  };
  for (const TCase& c : cases) {
    S.Services().ClearLastError();
    const int32_t rc = RunCommand(c.Sql);
    if (c.Code == 0) {
      EXPECT_EQ(rc, 1) << StringToUtf8(c.Sql) << ": " << S.LastError();
    } else {
      EXPECT_EQ(rc, -25) << StringToUtf8(c.Sql);
      EXPECT_EQ(S.Services().LastErrorCode(), c.Code) << StringToUtf8(c.Sql) << ": " << S.LastError();
    }
  }
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"3|ABC|11|7", "2|xyz|1|2"}));
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// A sub-query over the table a write changes, correlated or not, reads the
// rows as they were before the first change: y = 7 - k for k = 1..6, so
// k + 1 <= the greatest y above 3 holds for k = 1..5 however the rows
// before are changed. (SQLite 3.40 answers the correlated forms with the
// rows it has already changed.)
TEST_F(SqlWrite, SubQueriesOverTheTargetSeeTheRowsBeforeTheFirstChange) {
  const char16_t* const writes[] = {
      u"UPDATE b SET y = 0 WHERE (b.k + 1) <= SOME (SELECT DISTINCT w.y FROM b w WHERE w.y IS NOT NULL AND 3 < w.y)",
      u"UPDATE b SET y = 0 WHERE (b.k + 1) <= SOME (SELECT w.y FROM b w WHERE 3 < w.y)",
      u"UPDATE b SET y = 0 WHERE EXISTS (SELECT w.y FROM b w WHERE w.y >= (b.k + 1) AND w.y > 3)",
      u"UPDATE b SET y = 0 WHERE b.k IN (SELECT w.k FROM b w WHERE w.y > 1)",
      u"DELETE FROM b WHERE (b.k + 1) <= SOME (SELECT DISTINCT w.y FROM b w WHERE 3 < w.y)",
      u"DELETE FROM b WHERE EXISTS (SELECT w.y FROM b w WHERE w.y >= (b.k + 1) AND w.y > 3)"};
  for (const char16_t* write : writes) {
    SCOPED_TRACE(StringToUtf8(write));
    Run(u"DROP TABLE b");
    Exec(u"CREATE TABLE b (k INTEGER NOT NULL, y INTEGER, PRIMARY KEY (k))");
    for (int k = 1; k <= 6; ++k)
      Exec(u"INSERT INTO b VALUES (" + platform::rtl::IntToStr(k) + u", " + platform::rtl::IntToStr(7 - k) + u")");
    Exec(u"CREATE INDEX byk ON b (y, k)");
    EXPECT_EQ(Run(write), 5) << S.LastError();
  }
}

}  // namespace
}  // namespace engine
