// The database's description of itself: the generated "sys_" tables over a
// small database with keys, checks, foreign keys and indexes, the rows of
// the managed catalog tables, and that no table key is ever shown.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::catalog_test {
namespace {
namespace sys_tables {

using platform::rtl::FormatArgs;
using TRows = std::vector<std::vector<std::string>>;

std::vector<std::string> ColumnNames(TQvlRelation& Relation) {
  std::vector<std::string> names;
  for (int32_t i = 1; i <= Relation.ColumnCount(); ++i) names.push_back(StringToUtf8(Relation.GetFieldName(i)));
  return names;
}

// Every row as texts (NULL or empty reads as "-"); only rows whose column
// TableColumn names one of Tables.
TRows ReadRows(TQvlRelation& Relation, int16_t TableColumn, const std::vector<std::string>& Tables) {
  TRows rows;
  TQvlAccessor accessor(&Relation, u"Test");
  for (int16_t rc = accessor.First(); rc >= 0; rc = accessor.Next()) {
    std::vector<std::string> row;
    for (int16_t i = 1; i <= Relation.ColumnCount(); ++i) {
      String text;
      const bool empty = Relation.GetAsStringW(accessor.RecordPtr(), i, text) == 0;
      row.push_back(empty || text.empty() ? "-" : StringToUtf8(text));
    }
    const std::string& table = row[static_cast<size_t>(TableColumn - 1)];
    for (const std::string& t : Tables) {
      if (t == table) rows.push_back(row);
    }
  }
  return rows;
}

// An unmanaged database: Kunden with a primary key; Posten with a record
// id, two foreign keys on Kunden, a check and a descending index.
class SysTablesTest : public CatalogTest {
 protected:
  void SetUp() override {
    Db = Folder.Dir + u"shop";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(Db), 0) << S.LastError();

    TQvlColumnDefs kunden;
    AddWide(kunden, u"Nummer", 10);
    AddWide(kunden, u"Name", 20);
    TQvlNamedDefs keys;
    keys.Add(std::make_unique<TQvlCandidateKeyDef>(String(), u"Nummer", true));
    ASSERT_EQ(Cat().CreateTable(u"Kunden", String(), TQvlEncryptionMethod::temRijndael, u"geheim", 6, 10, kunden,
                                &keys, nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
              0)
        << S.LastError();
    ASSERT_GT(Cat().TryOpenTable(u"Kunden", u"geheim", kQvlRightsAccess, true, false), 0) << S.LastError();

    TQvlColumnDefs posten;
    AddRecordId(posten, u"Id");
    AddWide(posten, u"Kunde", 10);
    AddLongInt(posten, u"Menge");
    TQvlNamedDefs checks;
    checks.Add(std::make_unique<TQvlCheckDef>(u"MengePositiv", S.Services().CreateCondition(u"Menge > 0", 6)));
    TQvlNamedDefs foreign;
    foreign.Add(std::make_unique<TQvlForeignKeyDef>(u"ZumKunden", u"Kunde", u"Kunden", u"Nummer",
                                                    TQvlReferentialAction::traNone,
                                                    TQvlReferentialAction::traCascade));
    foreign.Add(std::make_unique<TQvlForeignKeyDef>(u"Lose", u"Kunde", u"Kunden", u"Nummer",
                                                    TQvlReferentialAction::traCascade,
                                                    TQvlReferentialAction::traSetNull));
    TQvlNamedDefs indexes;
    indexes.Add(std::make_unique<TQvlSortDef>(u"ByMenge", u"Kunde, -Menge", false, false));
    ASSERT_EQ(Cat().CreateTable(u"Posten", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, posten,
                                nullptr, &checks, &foreign, &indexes, TRelFieldsMode::rfmAll, nullptr),
              0)
        << S.LastError();
  }
  TQvlCatalog& Cat() { return S.Catalog(); }

  String Db;
  TLocal S;
};

TEST_F(SysTablesTest, TheGeneratedTablesListWhatExists) {
  struct TCase {
    const char16_t* Name;
    std::vector<std::string> Columns;
    int16_t TableColumn;
    TRows Rows;
  };
  // "-" is NULL or empty. The session makes no condition objects, so the
  // check's clause is blank here. The key of the encrypted Kunden never shows.
  const TCase cases[] = {
      {u"sys_UserTables",
       {"TableName", "FileName", "Key"},
       1,
       {{"Kunden", "Kunden.qvlt", "-"}, {"Posten", "Posten.qvlt", "-"}}},
      {u"sys_UserColumns",
       {"TableName", "ColumnName", "Ordinal", "DataType", "Nullable", "Precision", "ExpressionType", "Expression",
        "Specification"},
       1,
       {{"Kunden", "Nummer", "1", "18", "False", "10", "0", "-", "-"},
        {"Kunden", "Name", "2", "18", "False", "20", "0", "-", "-"},
        {"Posten", "Id", "1", "9", "False", "-", "0", "-", "-"},
        {"Posten", "Kunde", "2", "18", "False", "10", "0", "-", "-"},
        {"Posten", "Menge", "3", "16", "False", "-", "0", "-", "-"}}},
      {u"sys_UserTableConstraints",
       {"ConstraintName", "TableName", "ConstraintType"},
       2,
       {{"sys_Primary", "Kunden", "PrimaryKey"},
        {"MengePositiv", "Posten", "Check"},
        {"ZumKunden", "Posten", "ForeignKey"},
        {"Lose", "Posten", "ForeignKey"}}},
      {u"sys_UserKeyColumns",
       {"TableName", "IndexName", "ColumnName", "Ordinal"},
       1,
       {{"Kunden", "sys_Primary", "Nummer", "1"}, {"Posten", "sys_Inr", "Id", "1"}}},
      {u"sys_UserCheckConstraints",
       {"TableName", "ConstraintName", "CheckClause"},
       1,
       {{"Posten", "MengePositiv", "-"}}},
      {u"sys_UserReferentialConstraints",
       {"TableName", "ConstraintName", "ReferencedTableName", "UniqueConstraintName", "UpdateRule", "DeleteRule"},
       1,
       {{"Posten", "ZumKunden", "Kunden", "sys_Primary", "NoAction", "Cascade"},
        {"Posten", "Lose", "Kunden", "sys_Primary", "Cascade", "-"}}},
      {u"sys_UserIndexes",
       {"TableName", "IndexName", "IndexKind", "IsUnique"},
       1,
       {{"Kunden", "sys_Primary", "Hierarchical", "True"},
        {"Posten", "ByMenge", "Hierarchical", "False"},
        {"Posten", "sys_Inr", "Hierarchical", "False"}}},
      {u"sys_UserIndexColumns",
       {"TableName", "IndexName", "ColumnName", "Ordinal", "SortDirection"},
       1,
       {{"Kunden", "sys_Primary", "Nummer", "1", "Ascending"},
        {"Posten", "ByMenge", "Kunde", "1", "Ascending"},
        {"Posten", "ByMenge", "Menge", "2", "Descending"},
        {"Posten", "sys_Inr", "Id", "1", "Ascending"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Name));
    const int16_t idx = Cat().OpenTable(c.Name, String(), kQvlRightsAccess, true, false, false);
    ASSERT_GT(idx, 0) << S.LastError();
    TQvlRelation& table = *Cat().GetRelation(idx);
    EXPECT_TRUE(table.Temporary);
    EXPECT_EQ(table.Level(), 6);
    EXPECT_EQ(ColumnNames(table), c.Columns);
    EXPECT_EQ(ReadRows(table, c.TableColumn, {"Kunden", "Posten"}), c.Rows);
    EXPECT_EQ(table.RecordCount(), static_cast<int32_t>(c.Rows.size())) << "only the tables of the database";
  }
}

TEST_F(SysTablesTest, NullableColumnsAndEnumerationsOfTheGeneratedTables) {
  const int16_t idx = Cat().OpenTable(u"sys_UserReferentialConstraints", String(), kQvlRightsAccess, true, false,
                                      false);
  ASSERT_GT(idx, 0) << S.LastError();
  TQvlRelation& table = *Cat().GetRelation(idx);
  EXPECT_EQ(table.GetDataType(1), kQvlTypeWideString);
  EXPECT_EQ(table.GetDataType(5), kQvlTypeEnum);
  EXPECT_TRUE(table.GetColumnDef(6).Nullable());
  EXPECT_FALSE(table.GetColumnDef(1).Nullable());
  const int16_t columns = Cat().OpenTable(u"sys_UserColumns", String(), kQvlRightsAccess, true, false, false);
  ASSERT_GT(columns, 0) << S.LastError();
  TQvlRelation& cols = *Cat().GetRelation(columns);
  EXPECT_EQ(cols.GetDataType(3), kQvlTypeInt16);
  EXPECT_EQ(cols.GetDataType(4), kQvlTypeByte);
  EXPECT_EQ(cols.GetDataType(5), kQvlTypeBoolean);
  EXPECT_TRUE(cols.GetColumnDef(6).Nullable());
  EXPECT_FALSE(cols.GetColumnDef(7).Nullable()) << "ExpressionType cannot hold NULL";
}

TEST_F(SysTablesTest, AGeneratedTableLivesUntilTheCatalogChanges) {
  const int16_t idx = Cat().OpenTable(u"SYS_USERTABLES", String(), kQvlRightsAccess, true, false, false);
  ASSERT_GT(idx, 0) << S.LastError();
  const String file = dynamic_cast<TQvlBaseTable&>(*Cat().GetRelation(idx)).FileName();
  EXPECT_EQ(StringToUtf8(Cat().GetRelation(idx)->Name()).rfind("sys_UserTables_", 0), 0u);
  EXPECT_EQ(Cat().OpenTable(u"sys_UserTables", String(), kQvlRightsAccess, true, false, false), -35);
  EXPECT_EQ(S.LastError(), Message(35, {String(u"sys_UserTables")}));
  EXPECT_EQ(Cat().OpenTable(u"sys_Nothing", String(), kQvlRightsAccess, true, false, false), -37);
  EXPECT_EQ(S.LastError(), Message(37, {String(u"sys_Nothing")}));

  // Adding a table closes (and so deletes) the generated table.
  ASSERT_EQ(CreateOrders(Cat(), u"Orders"), 0) << S.LastError();
  ASSERT_GT(Cat().AddTable(u"Orders", String(), kQvlRightsAccess, false), 0) << S.LastError();
  EXPECT_EQ(Cat().GetRelation(idx), nullptr);
  EXPECT_FALSE(std::filesystem::exists(StringToUtf8(file)));
  const int16_t again = Cat().OpenUserTablesTable();
  ASSERT_GT(again, 0) << S.LastError();
  EXPECT_EQ(ReadRows(*Cat().GetRelation(again), 1, {"Kunden", "Orders", "Posten"}).size(), 3u);

  // So does removing one; tables opened only for the visit are closed again.
  EXPECT_EQ(Cat().RemoveTable(u"Orders"), 0);
  EXPECT_EQ(Cat().GetRelation(again), nullptr);
  EXPECT_EQ(Cat().FindRltnIdx(u"Posten"), 0);
  EXPECT_GT(Cat().FindRltnIdx(u"Kunden"), 0) << "an open table stays open";
}

// A managed database: its catalog tables gain and lose rows.
class ManagedSysTablesTest : public CatalogTest {
 protected:
  void SetUp() override {
    Db = Folder.Dir + u"managed";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Db, TQvlManagementLevel::tmlManaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0)
        << S.LastError();
    ASSERT_EQ(S.Open(Db), 0) << S.LastError();
  }
  TQvlCatalog& Cat() { return S.Catalog(); }
  // The first three columns of every row of catalog table 1 or 2.
  TRows Rows(TQvlRltnIdx Idx) {
    TRows rows = ReadRows(*Cat().GetRelation(Idx), 1, {"Orders", "Safe", "Other"});
    for (auto& row : rows) row.resize(3);
    return rows;
  }

  String Db;
  TLocal S;
};

TEST_F(ManagedSysTablesTest, TablesAreEnteredOnceAndRemoved) {
  ASSERT_EQ(CreateOrders(Cat(), u"Orders"), 0) << S.LastError();
  ASSERT_EQ(CreateOrders(Cat(), u"Safe", 6, TQvlEncryptionMethod::temRijndael, u"geheim"), 0) << S.LastError();
  // A creation that answered leaves no record of a change behind.
  for (const auto& entry : std::filesystem::directory_iterator(StringToUtf8(Db)))
    EXPECT_EQ(entry.path().filename().string().find('~'), std::string::npos) << entry.path();
  const int16_t orders = Cat().AddTable(u"Orders", String(), kQvlRightsAccess, false);
  ASSERT_GT(orders, 2) << S.LastError();
  ASSERT_GT(Cat().AddTable(u"Safe", u"geheim", kQvlRightsAccess, false), 2) << S.LastError();
  // Entering a table again (in any case) adds no rows.
  Cat().TryCloseRelation(orders, true, true);
  ASSERT_GT(Cat().AddTable(u"orders", String(), kQvlRightsAccess, false), 2) << S.LastError();
  EXPECT_EQ(Rows(1), (TRows{{"Orders", "Orders.qvlt", "-"}, {"Safe", "Safe.qvlt", "-"}}));
  EXPECT_EQ(Rows(2), (TRows{{"Orders", "Name", "18"},
                            {"Orders", "Menge", "16"},
                            {"Safe", "Name", "18"},
                            {"Safe", "Menge", "16"}}));
  // The key is never written to the catalog table's file.
  Cat().GetRelation(1)->Flush(true);
  const std::string tables = Folder.Read(u"managed/sys_UserTables.qvlt");
  const auto wide = [](const std::string& Text) {
    std::string bytes;
    for (const char c : Text) bytes += std::string{c, '\0'};
    return bytes;
  };
  ASSERT_NE(tables.find(wide("Safe.qvlt")), std::string::npos) << "the rows are in the file";
  EXPECT_EQ(tables.find("geheim"), std::string::npos);
  EXPECT_EQ(tables.find(wide("geheim")), std::string::npos);

  // Closed and reopened, the database opens what its catalog lists.
  S.Session->CloseDb();
  ASSERT_EQ(S.Open(Db), 0) << S.LastError();
  EXPECT_GT(Cat().FindRltnIdx(u"Orders"), 2);

  EXPECT_EQ(Cat().RemoveTable(u"Orders"), 0) << S.LastError();
  EXPECT_EQ(Rows(1), (TRows{{"Safe", "Safe.qvlt", "-"}}));
  EXPECT_EQ(Rows(2), (TRows{{"Safe", "Name", "18"}, {"Safe", "Menge", "16"}}));
  EXPECT_TRUE(Folder.Exists(u"managed/Orders.qvlt")) << "removing keeps the files";

  EXPECT_EQ(Cat().DeleteTable(u"Safe", u"geheim", TRelFieldsMode::rfmAll, {}), 0) << S.LastError();
  EXPECT_TRUE(Rows(1).empty());
  EXPECT_TRUE(Rows(2).empty());
}

// The text of a record of a change of the catalog rows, as a change
// writes it beside a table's data file: its format's line, the kind (1 a
// table made or dropped, 3 renamed), the names, and the check line.
std::string RowsRecord(int Kind, const std::string& Name, const std::string& NewName) {
  const std::string text = "catalog rows 1\n" + std::to_string(Kind) + "\n" + Name + "\n" + NewName + "\n";
  const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  char check[16];
  std::snprintf(check, sizeof check, "#%08X\n", crc);
  return text + check;
}

// What an opener finds beside the tables after a change was killed: a
// whole record makes the rows agree with the files (a table without its
// row goes with its files, a rename's rows take the name its files have),
// one cut while it was written goes alone (nothing followed it), and a file
// of another kind, or a record naming a path, changes nothing else.
TEST_F(ManagedSysTablesTest, ARecordLeftBesideATableMakesTheRowsAgreeWithTheFiles) {
  for (const char16_t* name : {u"Orders", u"Gone", u"Items", u"Safe"}) {
    ASSERT_EQ(CreateOrders(Cat(), name), 0) << S.LastError();
    ASSERT_GT(Cat().AddTable(name, String(), kQvlRightsAccess, false), 2) << S.LastError();
  }
  ASSERT_EQ(Cat().RemoveTable(u"Gone"), 0) << S.LastError();
  S.Session->CloseDb();
  // A rename that died after the files moved, before the rows did.
  std::filesystem::rename(Folder.Path(u"managed/Items.qvlt"), Folder.Path(u"managed/Renamed.qvlt"));
  Folder.Write(u"outside.qvlt", "mine");
  const std::string torn = RowsRecord(1, "Safe", "");
  struct TLeft {
    const char16_t* File;
    std::string Text;
    bool Stays;
  };
  const TLeft left[] = {
      {u"managed/Orders.qvlt~rows", "hello", true},
      {u"managed/Gone.qvlt~rows", RowsRecord(1, "Gone", ""), false},
      {u"managed/Items.qvlt~rows", RowsRecord(3, "Items", "Renamed"), false},
      {u"managed/Safe.qvlt~rows", torn.substr(0, torn.size() - 3) + "0\n", false},
      {u"managed/Other.qvlt~rows", RowsRecord(1, "../outside", ""), false},
  };
  for (const TLeft& record : left) Folder.Write(record.File, record.Text);

  ASSERT_EQ(S.Open(Db), 0) << S.LastError();
  platform::rtl::TStringList names;
  Cat().GetTableNames(names);
  std::vector<std::string> listed;
  for (size_t i = 0; i < names.Count(); ++i) listed.push_back(StringToUtf8(names[i]));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"Orders", "Renamed", "Safe"}));
  // Deleted rows take the last one's place: the rows in any order.
  TRows columns = Rows(2);
  std::sort(columns.begin(), columns.end());
  EXPECT_EQ(columns, (TRows{{"Orders", "Menge", "16"}, {"Orders", "Name", "18"}, {"Safe", "Menge", "16"},
                            {"Safe", "Name", "18"}}));
  EXPECT_TRUE(ReadRows(*Cat().GetRelation(2), 1, {"Renamed"}).size() == 2) << "the rename's column rows";
  EXPECT_FALSE(Folder.Exists(u"managed/Gone.qvlt")) << "a table without its row goes with its files";
  for (const char16_t* name : {u"Orders", u"Renamed", u"Safe"}) {
    EXPECT_GT(Cat().TryOpenTable(name, String(), kQvlRightsAccess, true, false), 2) << StringToUtf8(name);
  }
  for (const TLeft& record : left) EXPECT_EQ(Folder.Exists(record.File), record.Stays) << StringToUtf8(record.File);
  EXPECT_EQ(Folder.Read(u"managed/Orders.qvlt~rows"), "hello");
  EXPECT_EQ(Folder.Read(u"outside.qvlt"), "mine");
}

// A whole record beside one table that speaks of another (a name with no
// row, or another table's rows renamed to a name whose file is there) is
// not that table's change: the table it lies beside keeps its files and
// rows, and no other table's rows change.
TEST_F(ManagedSysTablesTest, ARecordNamingAnotherTableChangesNothing) {
  struct TCase {
    const char* What;
    const char16_t* File;
    std::string Text;
  };
  const TCase cases[] = {
      {"a made table of a name without a row", u"managed/Orders.qvlt~rows", RowsRecord(1, "Nobody", "")},
      {"a made table of another table's name", u"managed/Orders.qvlt~rows", RowsRecord(1, "Gone", "")},
      {"another table's rows renamed", u"managed/Nobody.qvlt~rows", RowsRecord(3, "Safe", "Orders")},
  };
  for (const char16_t* name : {u"Orders", u"Safe", u"Gone"}) {
    ASSERT_EQ(CreateOrders(Cat(), name), 0) << S.LastError();
    ASSERT_GT(Cat().AddTable(name, String(), kQvlRightsAccess, false), 2) << S.LastError();
  }
  ASSERT_EQ(Cat().RemoveTable(u"Gone"), 0) << S.LastError();
  const TRows tables = Rows(1);
  const TRows columns = Rows(2);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    S.Session->CloseDb();
    Folder.Write(c.File, c.Text);
    ASSERT_EQ(S.Open(Db), 0) << S.LastError();
    EXPECT_TRUE(Folder.Exists(u"managed/Orders.qvlt"));
    EXPECT_TRUE(Folder.Exists(u"managed/Safe.qvlt"));
    EXPECT_TRUE(Folder.Exists(u"managed/Gone.qvlt"));
    EXPECT_EQ(Rows(1), tables);
    EXPECT_EQ(Rows(2), columns);
    for (const char16_t* name : {u"Orders", u"Safe"})
      EXPECT_GT(Cat().TryOpenTable(name, String(), kQvlRightsAccess, true, false), 2) << StringToUtf8(name);
    std::filesystem::remove(Folder.Path(c.File));
  }
}

// A table made in the session's private folder is the session's own: the
// catalog gains no rows for it and keeps no record beside it, and it stays
// where it was made until it is dropped.
TEST_F(ManagedSysTablesTest, APrivateFolderTableIsNoneOfTheCatalogs) {
  const String scratch = S.Services().PrivateDir() + u"Scratch_r22";
  ASSERT_EQ(CreateOrders(Cat(), scratch), 0) << S.LastError();
  TmkFileSystem* own = S.Services().DetermineFileSystem(S.Services().PrivateDir());
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->FileExists(scratch + u".qvlt"));
  EXPECT_FALSE(own->FileExists(scratch + u".qvlt~rows"));
  platform::rtl::TStringList names;
  Cat().GetTableNames(names);
  EXPECT_EQ(names.Count(), 0u);
  EXPECT_TRUE(Rows(1).empty());
  EXPECT_TRUE(Rows(2).empty());
  const int16_t idx = Cat().TryOpenTable(scratch, String(), kQvlRightsAccess, true, false);
  ASSERT_GT(idx, 2) << S.LastError();
  EXPECT_EQ(Cat().DeleteTable(idx, TRelFieldsMode::rfmAll, {}, true), 0) << S.LastError();
  EXPECT_FALSE(own->FileExists(scratch + u".qvlt"));
  EXPECT_FALSE(own->FileExists(scratch + u".qvlt~rows"));
}

TEST_F(ManagedSysTablesTest, MissingSystemTablesGive37) {
  for (const char16_t* name : {u"sys_UserKeyColumns", u"sys_UserIndexes", u"sys_UserTableConstraints"}) {
    SCOPED_TRACE(StringToUtf8(name));
    EXPECT_EQ(Cat().OpenTable(name, String(), kQvlRightsAccess, true, false, false), -37);
    EXPECT_EQ(S.LastError(), Message(37, {String(name)}));
  }
  EXPECT_EQ(Cat().GetRelation(1)->Name(), u"sys_UserTables");
  EXPECT_EQ(Cat().RelationCount(), 2);
}

}  // namespace sys_tables
}  // namespace
}  // namespace engine::catalog_test
