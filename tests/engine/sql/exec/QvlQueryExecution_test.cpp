// Query execution from text: aggregates and grouping with HAVING and TOP,
// DISTINCT, the set operations with and without ALL and CORRESPONDING, and
// their refusals.
#include <cctype>
#include <set>

#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Path.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine {
namespace {

using stmt_test::Rows;
using stmt_test::StatementTest;
using stmt_test::StringToUtf8;

struct TextCase {
  const char16_t* Sql;
  Rows Expected;
};

void RunCases(StatementTest& Test, std::initializer_list<TextCase> Cases,
              const std::function<Rows(const String&)>& Run) {
  (void)Test;
  for (const TextCase& c : Cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Run(c.Sql), c.Expected);
  }
}

class QueryExecutionTest : public StatementTest {
 protected:
  void Check(std::initializer_list<TextCase> Cases) {
    RunCases(*this, Cases, [this](const String& Sql) { return Run(Sql); });
  }
};

// Names repeat past the few a result usually has; case does not tell two
// apart (a column keeps its own spelling), and a suffix already taken by a
// label is skipped.
TEST_F(QueryExecutionTest, ManyRepeatedResultNamesStayUnique) {
  String sql = u"SELECT Name AS name_3";
  for (int i = 0; i < 24; ++i) sql += (i % 2 == 0) ? u", Name" : u", NAME";
  sql += u" FROM Orders";
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(sql), 0);
  ASSERT_EQ(statement.Prepare(), 0) << LastError();
  TQvlRelation& result = *Catalog().GetRelation(statement.ResultRltnIdx());
  ASSERT_EQ(result.GetColumnCount(), 25);
  std::vector<std::string> names;
  for (int32_t i = 1; i <= 25; ++i) names.push_back(StringToUtf8(result.GetColumnDef(i).Name));
  EXPECT_EQ(names[0], "name_3");
  EXPECT_EQ(names[1], "Name");
  EXPECT_EQ(names[2], "Name_1");
  EXPECT_EQ(names[3], "Name_2");
  EXPECT_EQ(names[4], "Name_4");
  EXPECT_EQ(names[24], "Name_24");
  std::set<std::string> folded;
  for (std::string name : names) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    folded.insert(name);
  }
  EXPECT_EQ(folded.size(), names.size());
}

TEST_F(QueryExecutionTest, CountOfAnEmptyTable) {
  Check({
      {u"SELECT COUNT(*) FROM Leer", {"0"}},
      {u"SELECT Name, COUNT(*) FROM Leer GROUP BY Name", {}},
  });
}

TEST_F(QueryExecutionTest, Aggregates) {
  Check({
      {u"SELECT COUNT(*), SUM(Menge), MIN(Menge), MAX(Menge) FROM Orders", {"6|40|1|13"}},
      {u"SELECT Menge, COUNT(*) FROM Orders GROUP BY Menge ORDER BY Menge", {"1|1", "5|2", "7|1", "9|1", "13|1"}},
      {u"SELECT Menge, COUNT(*) AS n FROM Orders GROUP BY Menge HAVING COUNT(*) > 1", {"5|2"}},
      // A group HAVING refuses computes none of its columns.
      {u"SELECT Menge, 12 / (MAX(Menge) - 5) AS q FROM Orders GROUP BY Menge HAVING Menge <> 5",
       {"1|-3", "7|6", "9|3", "13|1.5"}},
      {u"SELECT COUNT(*) FROM Orders WHERE Menge > 100", {"0"}},
      {u"SELECT MAX(Name) FROM Orders WHERE Menge = 5", {"c"}},
  });
}

// The sign before CASE reaches the value, in a result column calculated on
// reading and in one of DISTINCT rows.
TEST_F(QueryExecutionTest, SignBeforeCase) {
  Check({
      {u"SELECT -CASE WHEN 1 = 1 THEN 2 END FROM Kunden WHERE Nr = 1", {"-2"}},
      {u"SELECT Name, -CASE WHEN Menge > 6 THEN Menge ELSE 0 END AS m FROM Orders WHERE Menge > 5 ORDER BY Name",
       {"a|-13", "e|-9", "f|-7"}},
      {u"SELECT DISTINCT -CASE WHEN Menge > 6 THEN 1 ELSE 0 END AS m FROM Orders ORDER BY 1", {"-1", "0"}},
  });
}

// A result column that fails on a row (a rounding place beyond 20, a
// division by zero) leaves its field empty there (NULL, or zero where the
// column cannot be NULL) and its error as the session's last error: an
// error that is not the engine's own becomes "Unknown error". A cursor that
// reads the result directly goes on to the next rows.
TEST_F(QueryExecutionTest, FailingResultColumnsLeaveTheRowsError) {
  struct Case {
    const char16_t* Sql;
    Rows Expected;
    int16_t Error;
  };
  const Case cases[] = {
      {u"SELECT Name, ROUND(Menge, 25) AS r FROM Orders WHERE Menge < 6 ORDER BY Name", {"b|0", "c|0", "d|0"}, 52},
      {u"SELECT Name, ROUND(Menge, -21) AS r FROM Orders WHERE Menge < 6 ORDER BY Name", {"b|0", "c|0", "d|0"}, 52},
      {u"SELECT Name, ROUND(Menge, 1) AS r FROM Orders WHERE Menge < 6 ORDER BY Name", {"b|5", "c|5", "d|1"}, 0},
      {u"SELECT Name, 10 / (Menge - 5) AS q FROM Orders WHERE Menge < 6 ORDER BY Name", {"b|", "c|", "d|-2.5"}, 178},
      {u"SELECT Name, 10 MOD (Menge - 5) AS q FROM Orders WHERE Menge < 6 ORDER BY Name", {"b|", "c|", "d|2"}, 178},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    TQvlStatement statement(&Catalog());
    ASSERT_EQ(statement.SetText(c.Sql), 0) << LastError();
    ASSERT_EQ(statement.Prepare(), 0) << LastError();
    ASSERT_GE(statement.Execute(), 0) << LastError();
    TQvlCursor cursor(0, Session(), statement.ResultRltnIdx(), u"Reader");
    cursor.Open();
    Services().ClearLastError();
    Rows rows;
    for (int16_t rc = cursor.First(); rc >= 0 && rows.size() < 10; rc = cursor.Next()) {
      std::string row;
      for (int32_t column = 1; column <= 2; ++column) {
        String text;
        cursor.Accessor().GetAsString(column, text);
        row += (column > 1 ? "|" : "") + StringToUtf8(text);
      }
      rows.push_back(row);
    }
    EXPECT_EQ(rows, c.Expected);
    EXPECT_EQ(Services().LastErrorCode(), c.Error) << LastError();
    cursor.Close();
    statement.Unprepare();
  }
}

// A result table of the engine's own lives in memory: no file of it is made
// in the private folder, and closing the statement leaves none behind.
TEST_F(QueryExecutionTest, AResultTableMakesNoFileOnDisk) {
  ASSERT_FALSE(Services().PrivateDir().empty());
  TmkFileSystem* own = Services().DetermineFileSystem(Services().PrivateDir());
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, Services().OSFileSystem());
  EXPECT_EQ(Services().DetermineFileSystem(Folder.Dir), Services().OSFileSystem());
  String name;
  {
    TQvlStatement statement(&Catalog());
    ASSERT_GE(statement.SetText(u"SELECT Menge, COUNT(*) AS n FROM Orders GROUP BY Menge"), 0) << LastError();
    ASSERT_GE(statement.Prepare(), 0) << LastError();
    ASSERT_GE(statement.Execute(), 0) << LastError();
    EXPECT_EQ(ResultRows(statement).size(), 5u);
    auto* table = dynamic_cast<TQvlBaseTable*>(Catalog().GetRelation(statement.ResultRltnIdx()));
    ASSERT_NE(table, nullptr);
    name = table->FileName();
    EXPECT_EQ(table->GetFileSystem(), own);
    EXPECT_TRUE(own->FileExists(name));
    EXPECT_FALSE(platform::os::FileExists(name)) << StringToUtf8(name);
  }
  // The emptied table waits in the catalog's pool for the next statement;
  // closing the catalog deletes it.
  EXPECT_EQ(Catalog().PooledResultTableCount(), 1u);
  EXPECT_FALSE(platform::os::FileExists(name)) << StringToUtf8(name);
  Catalog().Close();
  EXPECT_FALSE(own->FileExists(name));
}

TEST_F(QueryExecutionTest, GroupValuesOfFirstAndLast) {
  Check({
      {u"SELECT Menge, FIRST(Name), LAST(Name) FROM Orders GROUP BY Menge ORDER BY Menge",
       {"1|d|d", "5|b|c", "7|f|f", "9|e|e", "13|a|a"}},
  });
}

TEST_F(QueryExecutionTest, GroupingOverManyRows) {
  // 40,000 rows in one group: the count is no 16-bit value.
  Check({{u"SELECT COUNT(*) FROM Big", {"1000"}}});
  TQvlAccessor& accessor = *Catalog().GetAccessor(Catalog().FindRltnIdx(u"Leer"));
  for (int32_t i = 0; i < 40000; ++i) {
    ASSERT_EQ(accessor.Append(), 0);
    accessor.SetAsStringW(1, u"g", false);
    accessor.WriteInt32(2, i % 2, false);
    ASSERT_GE(accessor.Post(), 0) << LastError();
  }
  Check({
      {u"SELECT COUNT(*) FROM Leer", {"40000"}},
      {u"SELECT Menge, COUNT(*) FROM Leer GROUP BY Menge ORDER BY Menge", {"0|20000", "1|20000"}},
  });
}

TEST_F(QueryExecutionTest, TopWithAndWithoutOrder) {
  // Without ORDER BY the first three groups in group order.
  Check({
      {u"SELECT TOP 3 Menge, COUNT(*) FROM Orders GROUP BY Menge", {"1|1", "5|2", "7|1"}},
      {u"SELECT TOP 3 Menge, COUNT(*) FROM Orders GROUP BY Menge ORDER BY Menge DESC", {"13|1", "9|1", "7|1"}},
      {u"SELECT TOP 3 Name FROM Orders ORDER BY Name DESC", {"f", "e", "d"}},
      {u"SELECT TOP 2 Name FROM Orders", {"b", "a"}},
  });
}

TEST_F(QueryExecutionTest, Distinct) {
  Check({
      {u"SELECT DISTINCT Menge FROM Orders", {"1", "5", "7", "9", "13"}},
      {u"SELECT DISTINCT Menge FROM Orders ORDER BY Menge DESC", {"13", "9", "7", "5", "1"}},
      {u"SELECT DISTINCT Menge, Name FROM Orders WHERE Menge = 5", {"5|b", "5|c"}},
  });
}

TEST_F(QueryExecutionTest, SetOperations) {
  Create(u"More", u"Menge", {{u"a", 13}, {u"g", 3}, {u"g", 3}, {u"b", 5}});
  Check({
      {u"SELECT Name, Menge FROM Orders UNION SELECT Name, Menge FROM More ORDER BY Name",
       {"a|13", "b|5", "c|5", "d|1", "e|9", "f|7", "g|3"}},
      {u"SELECT Name FROM More UNION ALL SELECT Name FROM Kunden ORDER BY Name",
       {"a", "b", "g", "g", "x", "y", "z"}},
      {u"SELECT Name FROM More EXCEPT SELECT Name FROM Orders", {"g"}},
      {u"SELECT Name FROM More EXCEPT ALL SELECT Name FROM Orders", {"g", "g"}},
      {u"SELECT Name FROM More INTERSECT SELECT Name FROM Orders ORDER BY Name", {"a", "b"}},
      {u"SELECT Name, Menge FROM More INTERSECT ALL SELECT Name, Menge FROM More ORDER BY Name",
       {"a|13", "b|5", "g|3", "g|3"}},
      {u"SELECT Name, Menge FROM Orders UNION CORRESPONDING BY (Name) SELECT Name, Nr FROM Kunden ORDER BY Name",
       {"a", "b", "c", "d", "e", "f", "x", "y", "z"}},
      {u"TABLE More UNION TABLE Orders ORDER BY Menge DESC, Name",
       {"a|13", "e|9", "f|7", "b|5", "c|5", "g|3", "d|1"}},
  });
}

TEST_F(QueryExecutionTest, SetOperationRefusals) {
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT Name, Menge FROM Orders UNION SELECT Name FROM Kunden"), 0);
  EXPECT_EQ(statement.Prepare(), -57);
  EXPECT_EQ(Services().LastErrorCode(), 57);
  ASSERT_EQ(statement.SetText(u"SELECT Name FROM Orders UNION CORRESPONDING BY (Nr) SELECT Name, Nr FROM Kunden"), 0);
  EXPECT_EQ(statement.Prepare(), -50);
  EXPECT_EQ(Services().LastErrorCode(), 50);
}

TEST_F(QueryExecutionTest, RepeatedExecutionGivesTheSameRows) {
  for (const char16_t* sql : {u"SELECT Menge, COUNT(*) FROM Orders GROUP BY Menge ORDER BY Menge",
                              u"SELECT Name FROM Orders EXCEPT SELECT Name FROM Kunden",
                              u"SELECT DISTINCT Menge FROM Orders"}) {
    SCOPED_TRACE(StringToUtf8(sql));
    TQvlStatement statement(&Catalog());
    ASSERT_EQ(statement.SetText(sql), 0);
    ASSERT_EQ(statement.Prepare(), 0) << LastError();
    ASSERT_GE(statement.Execute(), 0) << LastError();
    const Rows first = ResultRows(statement);
    ASSERT_GE(statement.Execute(), 0) << LastError();
    EXPECT_EQ(ResultRows(statement), first);
  }
}

}  // namespace
}  // namespace engine
