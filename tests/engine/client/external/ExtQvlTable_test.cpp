// The engine table as external table: a written table reads back through the
// same interface, AutoInc is left to the engine, positions and Eof, failures.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engine/client/external/ExtQvlTable.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine {
namespace {

using catalog_test::TLocal;

// The fixture opens a local session on the test's own folder before the body runs. A fatal failure
// in SetUp makes gtest skip the body, so the tests may take Local.Catalog() as open.
class ExtQvlTableTest : public catalog_test::CatalogTest {
 protected:
  void SetUp() override { ASSERT_EQ(Local.Open(Folder.Dir), 0) << Local.LastError(); }

  // Writes rows of (id text, name, amount) into a new table "Export".
  void WriteRows(const std::vector<std::array<String, 3>>& Rows) {
    // Name, writing mode and column definitions are set before Open, because in writing mode Open
    // creates the table from them. With no rows the loop is passed over and an empty table
    // remains.
    TExtQvlTable table(Local.Catalog());
    table.SetTableName(u"Export");
    table.SetWriting(true);
    auto id = TQvlColumnDef::CreateColumnDef(u"Nr", TQvlDataType::GetDataType(kQvlTypeRecordId, false, 6), 0);
    // Numbering starts at 1, which the read-back test relies on when it expects 1, 2, 3.
    if (auto* recordId = dynamic_cast<TQvlRecordIdColumnDef*>(id.get())) recordId->StartValue = 1;
    table.AddColumnDef(std::move(id));
    table.AddColumnDef(TQvlColumnDef::CreateColumnDef(
        u"Name", TQvlDataType::GetStringType(kQvlTypeWideString, false, 20, String(), 6), 0));
    table.AddColumnDef(
        TQvlColumnDef::CreateColumnDef(u"Menge", TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6), 0));
    table.Open();
    for (const auto& row : Rows) {
      table.Append();
      for (int32_t i = 0; i < 3; ++i) table.SetFieldString(i, row[i]);
      table.Post();
    }
    table.Close();
  }

  TLocal Local;
};

TEST_F(ExtQvlTableTest, WrittenRowsReadBackWithEngineNumbers) {
  // The texts 77, 77 and an empty one go into the record id column. The duplicate does no harm,
  // because the engine's own numbers replace them.
  WriteRows({{u"77", u"Äpfel", u"3"}, {u"77", u"Birnen", u"-12"}, {u"", u"Kirschen", u""}});

  TExtQvlTable table(Local.Catalog());
  table.SetTableName(u"Export");
  table.Open();
  ASSERT_EQ(table.GetColumnCount(), 3);
  EXPECT_EQ(table.GetColumnName(0), u"Nr");
  EXPECT_EQ(table.GetColumnType(0), kQvlTypeRecordId);
  EXPECT_EQ(table.GetColumnName(2), u"Menge");
  EXPECT_EQ(table.GetColumnType(2), kQvlTypeLongInt);
  EXPECT_EQ(table.GetSize(), 3);

  table.First();
  EXPECT_EQ(table.GetPosition(), 0);
  std::vector<std::array<String, 3>> rows;
  for (; !table.Eof(); table.Next()) {
    rows.push_back({table.GetFieldString(0), table.GetFieldString(1), table.GetFieldString(2)});
  }
  const std::vector<std::array<String, 3>> expected = {
      {u"1", u"Äpfel", u"3"}, {u"2", u"Birnen", u"-12"}, {u"3", u"Kirschen", u"0"}};  // not nullable
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(table.Eof());
  table.Close();
  // The lookup must answer 0 once the table is closed, so a Close that left its entry in the
  // catalog would fail here.
  EXPECT_EQ(Local.Catalog().FindRltnIdx(u"Export"), 0);
}

TEST_F(ExtQvlTableTest, EmptyTableIsAtEofAfterFirst) {
  WriteRows({});
  TExtQvlTable table(Local.Catalog());
  table.SetTableName(u"Export");
  table.Open();
  table.First();
  EXPECT_TRUE(table.Eof());
  EXPECT_EQ(table.GetSize(), 0);
  table.Close();
}

TEST_F(ExtQvlTableTest, FailuresRaiseTheirTextsWithTheEngineCode) {
  // The table has to exist already, so that opening it again in writing mode fails.
  WriteRows({{u"", u"a", u"1"}});

  TExtQvlTable again(Local.Catalog());
  again.SetTableName(u"Export");
  again.SetWriting(true);
  try {
    again.Open();
    // FAIL returns from the test, and the handler checks the text together with the engine's
    // negative code.
    FAIL() << "an existing table was created again";
  } catch (const ETable& e) {
    EXPECT_EQ(e.Message(), u"Could not create Quorvel table \"Export\".");
    EXPECT_LT(e.ErrorCode(), 0);
  }
  again.Close();  // safe after a failed Open

  TExtQvlTable missing(Local.Catalog());
  missing.SetTableName(u"Missing");
  try {
    missing.Open();
    FAIL() << "a missing table opened";
  } catch (const ETable& e) {
    EXPECT_EQ(e.Message(), u"Could not open Quorvel table \"Missing\".");
    EXPECT_LT(e.ErrorCode(), 0);
  }
  missing.Close();
}

TEST_F(ExtQvlTableTest, TextAColumnCannotHoldIsRefused) {
  WriteRows({});
  TExtQvlTable table(Local.Catalog());
  table.SetTableName(u"Export");
  // Writing mode stands for creating the table. An existing one is opened without it and still
  // takes Append, unlike a text table.
  table.SetWriting(false);
  table.Open();
  table.Append();
  // The refusal comes from SetFieldString and not from Post. The appended row survives it, so a
  // valid text can follow and be posted.
  EXPECT_THROW(table.SetFieldString(2, u"drei"), ETable);
  table.SetFieldString(2, u"3");
  table.Post();
  table.First();
  EXPECT_EQ(table.GetFieldString(2), u"3");
  table.Close();
}

}  // namespace
}  // namespace engine
