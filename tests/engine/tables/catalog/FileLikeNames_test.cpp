// Making a table, or renaming one, to a name that is another table's file
// name ("Items.qvlb", "Items!ByName.qvli", a hidden data file's or a
// record's name, a data file of another level): refused or made beside it,
// the other table keeps its files and rows. Both kinds of database.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::catalog_test {
namespace {
namespace file_like_names {

class FileLikeNamesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Db = Folder.Dir + (GetParam() ? u"db.qvld" : u"db");
    ASSERT_EQ(CreateAndOpenDatabase(S, Db, GetParam()), 0) << S.LastError();
  }
  TQvlCatalog& Cat() { return S.Catalog(); }
  // Table Name (a name under an index ByName and a memo) at Level.
  int16_t Make(const String& Name, int16_t Level = 6) {
    TQvlColumnDefs columns;
    columns.Add(TQvlColumnDef::CreateColumnDef(
        u"Name", TQvlDataType::GetStringType(kQvlTypeWideString, false, 20, String(), Level), 0));
    columns.Add(TQvlColumnDef::CreateColumnDef(u"Notiz", TQvlDataType::GetDataType(kQvlTypeMemo, false, Level), 0));
    TQvlNamedDefs indexes;
    indexes.Add(std::make_unique<TQvlSortDef>(u"ByName", u"Name", true, false));
    return Cat().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), Level, 100, columns, nullptr,
                             nullptr, nullptr, &indexes, TRelFieldsMode::rfmAll, nullptr);
  }
  int16_t Fill(const String& Name, int32_t Rows) {
    const int16_t idx = Cat().TryOpenTable(Name, String(), kQvlRightsAccess, true, false);
    if (idx <= 0) return idx < 0 ? idx : int16_t{-1};
    TQvlAccessor& acc = *Cat().GetAccessor(idx);
    for (int32_t r = 1; r <= Rows; ++r) {
      if (const int16_t rc = acc.Append(); rc != 0) return rc;
      acc.SetAsStringW(1, u"r" + platform::rtl::IntToStr(r), false);
      if (const int16_t rc = acc.SetMemo(2, AnsiString(static_cast<size_t>(r) * 3000, 'm')); rc < 0) return rc;
      if (const int16_t rc = acc.Post(); rc != 0) return rc;
    }
    return Cat().TryCloseRelation(idx, true, true);
  }
  // Its rows (name and memo length), or why it does not open.
  std::string Describe(const String& Name) {
    const int16_t idx = Cat().TryOpenTable(Name, String(), kQvlRightsAccess, true, false);
    if (idx <= 0) return "refused (" + std::to_string(idx) + "): " + S.LastError();
    TQvlAccessor& acc = *Cat().GetAccessor(idx);
    std::string text = "rows";
    for (int16_t rc = acc.First(); rc == 0; rc = acc.Next()) {
      String name;
      AnsiString memo;
      acc.GetAsString(1, name);
      const int16_t read = acc.GetMemo(2, memo, -1);
      text += " " + StringToUtf8(name) + "/" + std::to_string(read < 0 ? read : static_cast<int>(memo.size()));
    }
    Cat().TryCloseRelation(idx, true, true);
    return text;
  }

  TQvlEngineScope Engine;
  TFolder Folder;
  TLocal S;
  String Db;
};

TEST_P(FileLikeNamesTest, AnotherTablesFileNameTakesNothingFromIt) {
  ASSERT_EQ(Make(u"Items"), 0) << S.LastError();
  ASSERT_EQ(Fill(u"Items", 3), 0) << S.LastError();
  ASSERT_EQ(Make(u"Old", 4), 0) << S.LastError();
  ASSERT_EQ(Fill(u"Old", 2), 0) << S.LastError();
  const std::string items = Describe(u"Items");
  const std::string old = Describe(u"Old");
  ASSERT_EQ(items, "rows r1/3000 r2/6000 r3/9000");
  ASSERT_EQ(old, "rows r1/3000 r2/6000");
  const char16_t* const names[] = {u"Items.qvlb", u"Items.qvlm", u"Items!ByName.qvli", u"Items.qvlr",
                                   u"Items.qvlt~",  u"Items.qvlt~to", u"Items.qvlt~rows", u"Items.qvlf",
                                   u"Old.qvlt",     u"Old.mmo",       u"Old!ByName.ind"};
  for (const bool rename : {false, true}) {
    for (const char16_t* name : names) {
      SCOPED_TRACE(StringToUtf8(name) + (rename ? " (renamed to)" : " (made)"));
      if (rename) {
        ASSERT_EQ(Make(u"Spare"), 0) << S.LastError();
        Cat().RenameTable(u"Spare", name, String());
        Cat().DeleteTable(u"Spare", String(), TRelFieldsMode::rfmAll, {});
      } else {
        Make(name);
      }
      EXPECT_EQ(Describe(u"Items"), items);
      EXPECT_EQ(Describe(u"Old"), old);
      S.Session->CloseDb();
      ASSERT_EQ(S.Open(Db), 0) << S.LastError();
      EXPECT_EQ(Describe(u"Items"), items);
      EXPECT_EQ(Describe(u"Old"), old);
    }
  }
}

// A table renamed to "<its name>!X" (the form of its own link tables'
// and index files' names) is a table of its own: a new table of the old
// name is made, renamed and dropped beside it, and it keeps its rows.
TEST_P(FileLikeNamesTest, ATableRenamedUnderItsOldNameWithABangKeepsItsRows) {
  ASSERT_EQ(Make(u"Items"), 0) << S.LastError();
  ASSERT_EQ(Fill(u"Items", 3), 0) << S.LastError();
  const std::string items = Describe(u"Items");
  ASSERT_EQ(Cat().RenameTable(u"Items", u"Items!Extra", String()), 0) << S.LastError();
  EXPECT_EQ(Describe(u"Items!Extra"), items);
  ASSERT_EQ(Make(u"Items"), 0) << S.LastError();
  ASSERT_EQ(Fill(u"Items", 1), 0) << S.LastError();
  EXPECT_EQ(Describe(u"Items!Extra"), items);
  ASSERT_EQ(Cat().RenameTable(u"Items", u"Gadgets", String()), 0) << S.LastError();
  ASSERT_EQ(Cat().DeleteTable(u"Gadgets", String(), TRelFieldsMode::rfmAll, {}), 0) << S.LastError();
  S.Session->CloseDb();
  ASSERT_EQ(S.Open(Db), 0) << S.LastError();
  EXPECT_EQ(Describe(u"Items!Extra"), items);
  EXPECT_EQ(Describe(u"Gadgets!Extra").substr(0, 12), "refused (-37");
}

std::string KindName(const ::testing::TestParamInfo<bool>& Info) { return Info.param ? "SingleFile" : "Folder"; }

INSTANTIATE_TEST_SUITE_P(Kinds, FileLikeNamesTest, ::testing::Bool(), KindName);

}  // namespace file_like_names
}  // namespace
}  // namespace engine::catalog_test
