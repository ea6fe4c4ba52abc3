// Result tables of grouping, DISTINCT and set operations are emptied and
// kept by the catalog when their statement is freed, and a later statement
// with the same column layout takes one again: it must see only its own
// columns, rows and order.
#include <gtest/gtest.h>

#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Path.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine::stmt_test {
namespace {

class ResultTablePoolTest : public StatementTest {
 protected:
  // The file of the statement's result table (empty for other results).
  static String ResultFile(TQvlStatement& Statement) {
    auto* table = dynamic_cast<TQvlBaseTable*>(Statement.Catalog()->GetRelation(Statement.ResultRltnIdx()));
    return table != nullptr ? table->FileName() : String();
  }
  bool FileExists(const String& File) const {
    TmkFileSystem* fs = Services().DetermineFileSystem(platform::os::ExtractFilePath(File));
    return fs != nullptr && fs->FileExists(File);
  }
  // Runs a grouping and frees its statement; the result table's file.
  String GroupAndFree() {
    TQvlStatement statement(&Catalog());
    EXPECT_GE(statement.SetText(u"SELECT Menge, COUNT(*) AS n FROM Orders GROUP BY Menge"), 0) << LastError();
    EXPECT_GE(statement.Prepare(), 0) << LastError();
    EXPECT_GE(statement.Execute(), 0) << LastError();
    String file = ResultFile(statement);
    statement.Unprepare();
    return file;
  }
  std::vector<std::string> ColumnNames(TQvlStatement& Statement) const {
    std::vector<std::string> names;
    TQvlRelation* result = Catalog().GetRelation(Statement.ResultRltnIdx());
    for (int32_t c = 1; result != nullptr && c <= result->GetColumnCount(); ++c)
      names.push_back(StringToUtf8(result->GetColumnDef(c).Name));
    return names;
  }
};

struct TPoolCase {
  const char16_t* Sql;
  std::vector<std::string> Columns;
  Rows Expected;
};

// One after another on one catalog: all but the first take the table the
// one before gave back (same layout: a LongInt column and a count).
TEST_F(ResultTablePoolTest, ReusedTableShowsOnlyItsOwnStatement) {
  const std::vector<TPoolCase> cases = {
      {u"SELECT Menge, COUNT(*) AS n FROM Orders GROUP BY Menge",
       {"Menge", "n"},
       {"1|1", "5|2", "7|1", "9|1", "13|1"}},
      {u"SELECT Nr, COUNT(*) AS k FROM Kunden GROUP BY Nr ORDER BY Nr DESC", {"Nr", "k"}, {"9|1", "2|1", "1|1"}},
      {u"SELECT Menge, COUNT(*) AS n FROM Leer GROUP BY Menge", {"Menge", "n"}, {}},
      {u"SELECT Menge, COUNT(*) AS c FROM Orders WHERE Menge > 5 GROUP BY Menge ORDER BY c DESC, Menge",
       {"Menge", "c"},
       {"7|1", "9|1", "13|1"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(StringToUtf8(cases[i].Sql));
    const size_t pooledBefore = Catalog().PooledResultTableCount();
    EXPECT_EQ(pooledBefore, i == 0 ? 0u : 1u);
    TQvlStatement statement(&Catalog());
    ASSERT_GE(statement.SetText(cases[i].Sql), 0) << LastError();
    ASSERT_GE(statement.Prepare(), 0) << LastError();
    ASSERT_GE(statement.Execute(), 0) << LastError();
    // Taken from the pool while the statement holds it.
    EXPECT_EQ(Catalog().PooledResultTableCount(), 0u);
    EXPECT_EQ(ColumnNames(statement), cases[i].Columns);
    EXPECT_EQ(ResultRows(statement), cases[i].Expected);
    statement.Unprepare();
    EXPECT_EQ(Catalog().PooledResultTableCount(), 1u);
  }
}

TEST_F(ResultTablePoolTest, DistinctAndGroupingShareNoRowsOrIndexes) {
  // DISTINCT leaves a unique index over every column, which the grouping
  // after it must not keep (it would refuse equal rows of another layout).
  EXPECT_EQ(Run(u"SELECT DISTINCT Menge FROM Orders ORDER BY Menge"), (Rows{"1", "5", "7", "9", "13"}));
  EXPECT_EQ(Run(u"SELECT DISTINCT Menge FROM Orders WHERE Menge < 6 ORDER BY Menge DESC"), (Rows{"5", "1"}));
  EXPECT_EQ(Run(u"SELECT DISTINCT Nr FROM Kunden"), (Rows{"1", "2", "9"}));
  EXPECT_EQ(Catalog().PooledResultTableCount(), 1u);
}

TEST_F(ResultTablePoolTest, AFullPoolDeletesItsOldestTable) {
  // Ten layouts (one to ten counts beside the group column): the pool keeps
  // the last eight, the files of the two before are gone.
  std::vector<String> files;
  for (int32_t counts = 1; counts <= 10; ++counts) {
    String sql = u"SELECT Menge";
    for (int32_t c = 1; c <= counts; ++c) sql += u", COUNT(*) AS n" + platform::rtl::IntToStr(c);
    sql += u" FROM Orders GROUP BY Menge";
    TQvlStatement statement(&Catalog());
    ASSERT_GE(statement.SetText(sql), 0) << LastError();
    ASSERT_GE(statement.Prepare(), 0) << LastError();
    ASSERT_GE(statement.Execute(), 0) << LastError();
    EXPECT_EQ(ResultRows(statement).size(), 5u);
    files.push_back(ResultFile(statement));
    statement.Unprepare();
  }
  EXPECT_EQ(Catalog().PooledResultTableCount(), 8u);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(FileExists(files[i]), i >= 2) << i;
}

// The grouping index of a pooled table is kept with it, emptied (its file
// stays): a later statement of the same layout takes it back, one of
// another order replaces it; each sees only its own rows in its own order.
// Closing the catalog deletes the kept index files too.
TEST_F(ResultTablePoolTest, PooledTableKeepsItsGroupingIndex) {
  const std::vector<std::pair<const char16_t*, Rows>> steps = {
      {u"SELECT Menge, COUNT(*) AS n FROM Orders GROUP BY Menge", {"1|1", "5|2", "7|1", "9|1", "13|1"}},
      {u"SELECT Menge, COUNT(*) AS n FROM Orders WHERE Menge > 5 GROUP BY Menge", {"7|1", "9|1", "13|1"}},
      {u"SELECT Menge, COUNT(*) AS n FROM Orders GROUP BY Menge ORDER BY Menge DESC",
       {"13|1", "9|1", "7|1", "5|2", "1|1"}},
      {u"SELECT Menge, COUNT(*) AS n FROM Orders WHERE Menge < 9 GROUP BY Menge ORDER BY Menge DESC",
       {"7|1", "5|2", "1|1"}},
      {u"SELECT Menge, COUNT(*) AS n FROM Leer GROUP BY Menge", {}},
  };
  std::vector<String> indexFiles;
  for (const auto& [sql, expected] : steps) {
    SCOPED_TRACE(StringToUtf8(sql));
    TQvlStatement statement(&Catalog());
    ASSERT_GE(statement.SetText(sql), 0) << LastError();
    ASSERT_GE(statement.Prepare(), 0) << LastError();
    ASSERT_GE(statement.Execute(), 0) << LastError();
    EXPECT_EQ(ResultRows(statement), expected);
    auto* table = dynamic_cast<TQvlBaseTable*>(Catalog().GetRelation(statement.ResultRltnIdx()));
    ASSERT_NE(table, nullptr);
    const std::vector<String> files = table->GetFileNames();
    ASSERT_EQ(files.size(), 2u);  // the data file and the grouping index
    indexFiles.push_back(files[1]);
    statement.Unprepare();
    EXPECT_EQ(Catalog().PooledResultTableCount(), 1u);
    EXPECT_TRUE(FileExists(indexFiles.back()));
  }
  Catalog().Close();
  for (const String& file : indexFiles) EXPECT_FALSE(FileExists(file));
}

// A grouping with TOP and ORDER BY reads its rows through a restricted
// index: it is pooled as well, and the next statement of the layout sees
// all of its own rows.
TEST_F(ResultTablePoolTest, TopOverAGroupingIsPooled) {
  const std::vector<std::pair<const char16_t*, Rows>> steps = {
      {u"SELECT TOP 2 Menge, COUNT(*) AS n FROM Orders GROUP BY Menge ORDER BY Menge DESC", {"13|1", "9|1"}},
      {u"SELECT TOP 2 Menge, COUNT(*) AS n FROM Orders GROUP BY Menge ORDER BY Menge", {"1|1", "5|2"}},
      {u"SELECT Menge, COUNT(*) AS n FROM Orders GROUP BY Menge", {"1|1", "5|2", "7|1", "9|1", "13|1"}},
  };
  for (const auto& [sql, expected] : steps) {
    SCOPED_TRACE(StringToUtf8(sql));
    TQvlStatement statement(&Catalog());
    ASSERT_GE(statement.SetText(sql), 0) << LastError();
    ASSERT_GE(statement.Prepare(), 0) << LastError();
    ASSERT_GE(statement.Execute(), 0) << LastError();
    EXPECT_EQ(ResultRows(statement), expected);
    statement.Unprepare();
    EXPECT_EQ(Catalog().PooledResultTableCount(), 1u);
  }
}

TEST_F(ResultTablePoolTest, ClosingTheCatalogDeletesPooledTables) {
  const String file = GroupAndFree();
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(FileExists(file));
  EXPECT_EQ(Catalog().PooledResultTableCount(), 1u);
  Catalog().Close();
  EXPECT_EQ(Catalog().PooledResultTableCount(), 0u);
  EXPECT_FALSE(FileExists(file));
}

TEST_F(ResultTablePoolTest, TablesOfATransactionAreDeleted) {
  ASSERT_EQ(Catalog().BeginTransaction(), 0) << LastError();
  const String file = GroupAndFree();
  EXPECT_EQ(Catalog().PooledResultTableCount(), 0u);
  EXPECT_FALSE(FileExists(file));
  EXPECT_EQ(Catalog().EndTransaction(true), 0) << LastError();
}

}  // namespace
}  // namespace engine::stmt_test
