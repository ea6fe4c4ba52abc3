// Query read paths that skip work: index ranges whose columns come from the
// index entries, IN look-ups in a sub-result read once per change of its
// rows, DISTINCT rows dropped before an append, and sorted results (equal
// keys keep the order the rows were found).
#include <gtest/gtest.h>

#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine::stmt_test {
namespace {
namespace read_paths_test {

class QueryReadPathsTest : public StatementTest {
 protected:
  // Appends (Name, Number) to table Name.
  void Append(const String& Table, const String& Name, int32_t Number) {
    const TQvlRltnIdx idx = Catalog().FindRltnIdx(Table);
    ASSERT_GT(idx, 0);
    TQvlAccessor& accessor = *Catalog().GetAccessor(idx);
    ASSERT_EQ(accessor.Append(), 0);
    accessor.SetAsStringW(1, Name, false);
    accessor.WriteInt32(2, Number, false);
    ASSERT_GE(accessor.Post(), 0) << LastError();
  }
};

TEST_F(QueryReadPathsTest, IndexRangesGiveTheSameRowsAsScans) {
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  const Case cases[] = {
      {u"SELECT COUNT(*) AS n, SUM(Menge) AS s, MIN(Menge) AS lo, MAX(Menge) AS hi FROM Big "
       u"WHERE Menge >= 10 AND Menge < 20",
       {"10|145|10|19"}},
      {u"SELECT COUNT(*) AS n, AVG(Menge) AS m FROM Big WHERE Menge >= 990", {"10|994.5"}},
      {u"SELECT Name, Menge FROM Big WHERE Menge > 996 ORDER BY Menge DESC", {"n999|999", "n998|998", "n997|997"}},
      {u"SELECT COUNT(*) AS n FROM Big WHERE Menge >= 2000", {"0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Run(c.Sql), c.Expected);
  }
}

TEST_F(QueryReadPathsTest, InLooksUpIntegers) {
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  const Case cases[] = {
      {u"SELECT Name FROM Orders WHERE Menge IN (SELECT Nr FROM Kunden) ORDER BY Name", {"d", "e"}},
      {u"SELECT Name FROM Orders WHERE Menge NOT IN (SELECT Nr FROM Kunden) ORDER BY Name", {"a", "b", "c", "f"}},
      {u"SELECT COUNT(*) AS n FROM Big WHERE Menge IN (SELECT Menge FROM Orders)", {"5"}},
      {u"SELECT COUNT(*) AS n FROM Big WHERE Menge IN (SELECT Menge FROM Leer)", {"0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Run(c.Sql), c.Expected);
  }
}

TEST_F(QueryReadPathsTest, ARepeatedInSeesTheSubQuerysNewRows) {
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT Name FROM Orders WHERE Menge IN (SELECT Nr FROM Kunden)"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << LastError();
  ASSERT_GE(statement.Execute(), 0) << LastError();
  Rows first = ResultRows(statement);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (Rows{"d", "e"}));
  Append(u"Kunden", u"v", 13);
  ASSERT_GE(statement.Execute(), 0) << LastError();
  Rows second = ResultRows(statement);
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (Rows{"a", "d", "e"}));
  statement.Unprepare();
}

TEST_F(QueryReadPathsTest, EqualSortKeysKeepTheOrderTheRowsWereFound) {
  EXPECT_EQ(Run(u"SELECT Name, Menge FROM Orders ORDER BY Menge"), (Rows{"d|1", "b|5", "c|5", "f|7", "e|9", "a|13"}));
  EXPECT_EQ(Run(u"SELECT Name, Menge FROM Orders ORDER BY Menge DESC"),
            (Rows{"a|13", "e|9", "f|7", "b|5", "c|5", "d|1"}));
  EXPECT_EQ(Run(u"SELECT Name, Menge FROM Leer ORDER BY Menge"), Rows{});
}

// A table whose indexed column holds NULLs.
class NullReadPathsTest : public SqlDatabaseTest {
 protected:
  void SetUp() override {
    SqlDatabaseTest::SetUp();
    ASSERT_EQ(Run(u"CREATE TABLE Nums (a INTEGER NOT NULL, b INTEGER, PRIMARY KEY (a))"), 0) << S.LastError();
    ASSERT_EQ(Run(u"CREATE INDEX numsb ON Nums (b)"), 0) << S.LastError();
    for (const char16_t* row : {u"1, 5", u"2, NULL", u"3, 1", u"4, NULL", u"5, 7"})
      ASSERT_EQ(Run(String(u"INSERT INTO Nums (a, b) VALUES (") + row + u")"), 1) << S.LastError();
  }
  // The rows of a query in record order.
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

TEST_F(NullReadPathsTest, IndexRangesInLookUpsAndDistinctWithNulls) {
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  const Case cases[] = {
      {u"SELECT COUNT(*) AS n, COUNT(b) AS m, SUM(b) AS s FROM Nums WHERE b < 6", {"2|2|6"}},
      {u"SELECT a, b FROM Nums WHERE b >= 1 ORDER BY a", {"1|5", "3|1", "5|7"}},
      {u"SELECT a FROM Nums WHERE a IN (SELECT b FROM Nums) ORDER BY a", {"1", "5"}},
      {u"SELECT a FROM Nums WHERE a NOT IN (SELECT b FROM Nums) ORDER BY a", {"2", "3", "4"}},
      // Distinct rows in the order they were found.
      {u"SELECT DISTINCT b FROM Nums", {"5", "", "1", "7"}},
      {u"SELECT DISTINCT b, a - a AS z FROM Nums", {"5|0", "|0", "1|0", "7|0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Select(c.Sql), c.Expected);
  }
}

// Comparisons of the indexed column with parameters: integer parameters of
// any width are read straight from the variables and compared with the
// integers of the index entries; NULLs on either side and parameters of
// other types (compared through their values) give the same rows, and the
// aggregates that fold the index entries' integers in give the values of
// the general path.
TEST_F(NullReadPathsTest, ParameterComparisonsOfAnIndexedColumnWithNulls) {
  struct Param {
    int16_t Type;  // 0: NULL
    double Value;
  };
  struct Case {
    const char16_t* Sql;
    Param Lo;
    Param Hi;
    Rows Expected;
  };
  const Param null{0, 0};
  const Case cases[] = {
      {u"SELECT COUNT(*) AS n, SUM(a) AS s FROM Nums WHERE b >= :lo AND b < :hi", {kQvlTypeInt64, 1}, {kQvlTypeInt64, 7},
       {"2|4"}},
      {u"SELECT COUNT(*) AS n, SUM(a) AS s FROM Nums WHERE b >= :lo AND b < :hi", {kQvlTypeInt16, 5}, {kQvlTypeInt16, 8},
       {"2|6"}},
      {u"SELECT COUNT(*) AS n, SUM(a) AS s FROM Nums WHERE b >= :lo AND b < :hi", {kQvlTypeFloat, 0.5},
       {kQvlTypeFloat, 5.5}, {"2|4"}},
      {u"SELECT COUNT(*) AS n, SUM(a) AS s FROM Nums WHERE b >= :lo AND b < :hi", null, {kQvlTypeInt64, 7}, {"0|"}},
      {u"SELECT COUNT(*) AS n, SUM(a) AS s FROM Nums WHERE b > :lo AND b <= :hi", {kQvlTypeInt64, 1}, {kQvlTypeInt64, 7},
       {"2|6"}},
      {u"SELECT COUNT(*) AS n FROM Nums WHERE b = :lo OR b = :hi", {kQvlTypeInt64, 7}, null, {"1"}},
      {u"SELECT COUNT(*) AS n FROM Nums WHERE b <> :lo AND a > :hi", {kQvlTypeInt64, 5}, {kQvlTypeInt64, 0}, {"2"}},
      // Aggregates of the column the index entries hold, of a negated one
      // and of one only the records hold.
      {u"SELECT MIN(b) AS lo, MAX(b) AS hi, AVG(b) AS m, COUNT(b) AS c, SUM(b) AS s FROM Nums WHERE b >= :lo AND b < :hi",
       {kQvlTypeInt64, 1}, {kQvlTypeInt64, 6}, {"1|5|3|2|6"}},
      {u"SELECT MAX(-b) AS m, SUM(-b) AS s FROM Nums WHERE b >= :lo AND b < :hi", {kQvlTypeInt64, 1},
       {kQvlTypeInt64, 6}, {"-1|-6"}},
      {u"SELECT SUM(b) AS s, MAX(b) AS m, COUNT(b) AS c FROM Nums WHERE a >= :lo AND a < :hi", {kQvlTypeInt64, 1},
       {kQvlTypeInt64, 5}, {"6|5|2"}},
      {u"SELECT COUNT(*) AS n, COUNT(NULL) AS z, SUM(2) AS t, MAX(-3) AS m, AVG(1.5) AS f FROM Nums "
       u"WHERE b >= :lo AND b < :hi",
       {kQvlTypeInt64, 1}, {kQvlTypeInt64, 6}, {"2|0|4|-3|1.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    TQvlStatement statement(&S.Catalog());
    ASSERT_EQ(statement.SetText(c.Sql), 0);
    ASSERT_EQ(statement.AddParameter(u"lo", 0, 0), 0);
    ASSERT_EQ(statement.AddParameter(u"hi", 0, 0), 0);
    ASSERT_GE(statement.Prepare(), 0) << S.LastError();
    // Twice: the second run must not see the first one's values.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [name, param] : {std::pair{u"lo", c.Lo}, std::pair{u"hi", c.Hi}}) {
        TQvlDataValue value;
        const TQvlDataType* type =
            TQvlDataType::GetDataType(param.Type == 0 ? kQvlTypeInt64 : param.Type, true, static_cast<int16_t>(6));
        if (param.Type == 0) {
          type->SetNull(value);
        } else if (param.Type == kQvlTypeFloat) {
          type->SetDouble(value, param.Value);
        } else {
          type->SetInteger(value, static_cast<int64_t>(param.Value));
        }
        ASSERT_EQ(statement.SetParamValue(name, value, type), 0);
      }
      ASSERT_GE(statement.Execute(), 0) << S.LastError();
      EXPECT_EQ(RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx())), c.Expected);
    }
    statement.Unprepare();
  }
}

}  // namespace read_paths_test
}  // namespace
}  // namespace engine::stmt_test
