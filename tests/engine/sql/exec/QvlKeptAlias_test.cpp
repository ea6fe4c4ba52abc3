// The alias relations a statement opens over its tables are kept by the
// catalog when the statement is freed and lent to the next statement over
// the same table: the next statement must see the table as it is then (its
// rows, its columns after a definition change, in this session or another)
// and nothing of the statement before.
#include <gtest/gtest.h>

#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine::stmt_test {
namespace {

class KeptAliasTest : public StatementTest {
 protected:
  // Prepares, runs and frees Sql on Catalog; the result code.
  static int32_t Exec(TQvlCatalog& On, const String& Sql) {
    TQvlStatement statement(&On);
    int32_t rc = statement.SetText(Sql);
    if (rc >= 0) rc = statement.Prepare();
    if (rc >= 0) rc = statement.Execute();
    return rc;
  }
  // The column names of Sql's result.
  std::vector<std::string> Columns(const String& Sql) {
    TQvlStatement statement(&Catalog());
    EXPECT_GE(statement.SetText(Sql), 0) << LastError();
    EXPECT_GE(statement.Prepare(), 0) << LastError();
    EXPECT_GE(statement.Execute(), 0) << LastError();
    std::vector<std::string> names;
    TQvlRelation* result = Catalog().GetRelation(statement.ResultRltnIdx());
    for (int32_t c = 1; result != nullptr && c <= result->GetColumnCount(); ++c)
      names.push_back(StringToUtf8(result->GetColumnDef(c).Name));
    return names;
  }
};

// Each statement after the first takes the aliases the one before gave back
// (two over Orders for the self join), and sees only its own conditions.
TEST_F(KeptAliasTest, LentAliasesShowOnlyTheirOwnStatement) {
  const std::vector<std::pair<const char16_t*, Rows>> steps = {
      {u"SELECT Name FROM Orders WHERE Menge > 6 ORDER BY Name", {"a", "e", "f"}},
      {u"SELECT Name FROM Orders ORDER BY Name", {"a", "b", "c", "d", "e", "f"}},
      {u"SELECT x.Name, y.Name FROM Orders x INNER JOIN Orders y ON x.Menge = y.Menge WHERE x.Name < y.Name",
       {"b|c"}},
      {u"SELECT x.Name, y.Name FROM Orders x INNER JOIN Orders y ON x.Menge = y.Menge WHERE x.Name > y.Name",
       {"c|b"}},
      {u"SELECT COUNT(*) AS n FROM Orders WHERE Menge IN (SELECT Menge FROM Orders WHERE Name = 'b')", {"2"}},
      {u"SELECT Name FROM Kunden ORDER BY Name DESC", {"z", "y", "x"}},
  };
  for (const auto& [sql, rows] : steps) {
    SCOPED_TRACE(StringToUtf8(sql));
    EXPECT_EQ(Run(sql), rows);
  }
  // Kept: the two of the last Orders statement and the one over Kunden.
  EXPECT_EQ(Catalog().KeptAliasCount(), 3u);
  // Dropping Orders drops its two; the one over Kunden stays and serves.
  ASSERT_GE(Exec(Catalog(), u"DROP TABLE Orders"), 0) << LastError();
  EXPECT_EQ(Catalog().KeptAliasCount(), 1u);
  EXPECT_EQ(Run(u"SELECT Name FROM Kunden WHERE Nr = 9"), (Rows{"z"}));
}

// The catalog's accessor on a lent alias starts as a new one would: at the
// first record in record-number order. One a caller moved is moved back; one
// a caller gave an index path is not lent again.
TEST_F(KeptAliasTest, ALentAliasesAccessorStartsAsANewOne) {
  TQvlAccessor fresh(Catalog().FindRelation(u"Big"), u"Test");
  ASSERT_EQ(fresh.First(), 0);
  for (const bool givePath : {false, true}) {
    SCOPED_TRACE(givePath ? "index path" : "moved");
    for (int32_t round = 0; round < 2; ++round) {
      TQvlStatement statement(&Catalog());
      ASSERT_GE(statement.SetText(u"SELECT Name, Menge FROM Big WHERE Menge < 3"), 0) << LastError();
      ASSERT_GE(statement.Prepare(), 0) << LastError();
      ASSERT_GE(statement.Execute(), 0) << LastError();
      const TQvlRltnIdxSet& used = statement.Commands().GetCommand(0)->UsedRelations();
      ASSERT_EQ(used.count(), 1u);
      TQvlAccessor& accessor = *Catalog().GetAccessor(static_cast<TQvlRltnIdx>(used._Find_first()));
      EXPECT_TRUE(accessor.IsPlain());
      EXPECT_EQ(accessor.RecordNo(), fresh.RecordNo());
      EXPECT_EQ(ResultRows(statement, 2), (Rows{"0", "1", "2"}));
      ASSERT_EQ(accessor.Last(), 0);
      if (givePath) accessor.SetAccess(Catalog().FindRelation(u"Big")->FindIndex(u"Menge", {}), false);
      EXPECT_EQ(accessor.IsPlain(), !givePath);
      statement.Unprepare();
    }
  }
}

// A definition change of the table drops what is kept over it: the next
// statement sees the new columns, and the table can be dropped although
// statements read it before.
TEST_F(KeptAliasTest, ADefinitionChangeIsSeenByTheNextStatement) {
  ASSERT_EQ(Columns(u"SELECT * FROM Orders"), (std::vector<std::string>{"Name", "Menge"}));
  ASSERT_EQ(Catalog().KeptAliasCount(), 1u);
  ASSERT_GE(Exec(Catalog(), u"ALTER TABLE Orders ADD Preis INTEGER"), 0) << LastError();
  EXPECT_EQ(Columns(u"SELECT * FROM Orders"), (std::vector<std::string>{"Name", "Menge", "Preis"}));
  EXPECT_EQ(Run(u"SELECT Name FROM Orders WHERE Preis IS NULL AND Menge = 13"), (Rows{"a"}));

  ASSERT_GE(Exec(Catalog(), u"CREATE INDEX ByName ON Orders (Name)"), 0) << LastError();
  EXPECT_EQ(Run(u"SELECT Menge FROM Orders WHERE Name = 'e'"), (Rows{"9"}));

  ASSERT_EQ(Run(u"SELECT Name FROM Kunden WHERE Nr = 2"), (Rows{"y"}));
  ASSERT_GE(Exec(Catalog(), u"DROP TABLE Kunden"), 0) << LastError();
  EXPECT_EQ(Catalog().FindRltnIdx(u"Kunden"), 0);
  EXPECT_NE(Exec(Catalog(), u"SELECT Name FROM Kunden"), 0);
}

// Another session changes the table's definition: this session's next
// statement reads the new columns, not a kept snapshot of the old ones.
TEST_F(KeptAliasTest, AnotherSessionsChangeIsSeenByTheNextStatement) {
  ASSERT_EQ(Columns(u"SELECT * FROM Leer"), (std::vector<std::string>{"Name", "Menge"}));
  ASSERT_EQ(Catalog().KeptAliasCount(), 1u);
  // A definition change needs the table closed in every other session.
  Catalog().CloseUnneededTables(false, false);
  catalog_test::TLocal other;
  ASSERT_EQ(other.Open(Folder.Dir), 0) << other.LastError();
  ASSERT_GE(Exec(other.Catalog(), u"ALTER TABLE Leer ADD Preis INTEGER"), 0) << other.LastError();
  EXPECT_EQ(Columns(u"SELECT * FROM Leer"), (std::vector<std::string>{"Name", "Menge", "Preis"}));
}

}  // namespace
}  // namespace engine::stmt_test
