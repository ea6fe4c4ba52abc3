// Relation functions of the handle interface: name, record count, index
// names, constraint counts and closing, and the invalid-handle answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "tests/engine/tables/access/CursorFixture.h"

namespace engine {
namespace {

using catalog_test::TFolder;

// Runs the relation functions on a local session and checks them against the relation object
// behind the handle. The table and its index are made through the catalog and the relation, so the
// answers are compared with something the handle interface did not build.
class QvlEngRelationTest : public ::testing::Test {
 protected:
  // The order is fixed: the database is created before it is opened, the catalog exists once the
  // session is open, and the relation can be fetched after the table has a handle.
  void SetUp() override {
    SessHdl = QvlCreateSession(nullptr);
    ASSERT_EQ(QvlSessCreateDatabase(SessHdl, 0, Db.c_str(), 0, 1, nullptr), 0);
    ASSERT_EQ(QvlSessOpenDb(SessHdl, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
    TQvlCatalog& catalog = *GetLocalSessionByHdl(SessHdl)->Catalog();
    ASSERT_EQ(catalog_test::CreateOrders(catalog, u"Orders"), 0);
    RltnHdl = QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0);
    ASSERT_GT(RltnHdl, 0);
    Relation = GlobalRelationList().GetRelation(RltnHdl);
    ASSERT_EQ(Relation->CreateIndex(u"ByMenge", u"Menge", false, 100, {}), 0);
  }

  // Takes the function to call as a pointer, so it fits those with a handle, buffer, length and
  // flag. The call must succeed; a cut text counts as success.
  std::u16string Text(int16_t (*Get)(int16_t, char16_t*, int16_t, bool), bool Full, int16_t MaxLen = 250) {
    char16_t buffer[256] = {};
    EXPECT_EQ(Get(RltnHdl, buffer, MaxLen, Full), 0);
    return buffer;
  }

  // The folder goes last: the library's shut-down still closes databases in it.
  TFolder Folder;
  TQvlEngineLibraryScope Library;
  // Built from Folder.Dir, so it has to be declared after Folder.
  const String Db = Folder.Dir + u"db";
  int16_t SessHdl = 0;
  int16_t RltnHdl = 0;
  // Borrowed from the global relation list and not owned here. It must not be used once RltnHdl is
  // closed.
  TQvlRelation* Relation = nullptr;
};

TEST_F(QvlEngRelationTest, NamesCountsAndIndexes) {
  EXPECT_EQ(Text(QvlRltnGetName, false), u"Orders");
  EXPECT_EQ(Text(QvlRltnGetName, true), Relation->FullName()) << "the file name in the database";
  EXPECT_EQ(Text(QvlRltnGetName, false, 3), u"Ord");

  EXPECT_EQ(QvlRltnRecordCount(RltnHdl), 0);
  // The rows are written by a cursor beside the handle interface and the cursor is gone before the
  // count is read. The handle must then report both rows.
  auto cursor = std::make_unique<TQvlCursor>(0, *GetLocalSessionByHdl(SessHdl),
                                             TRelationList::GetRltnIdx(RltnHdl), u"Orders");
  cursor->Open();
  ASSERT_EQ(cursor_core_test::AppendOrder(*cursor, u"A", 1), 0);
  ASSERT_EQ(cursor_core_test::AppendOrder(*cursor, u"B", 2), 0);
  cursor.reset();
  EXPECT_EQ(QvlRltnRecordCount(RltnHdl), 2);

  char16_t names[256] = {};
  EXPECT_EQ(QvlRltnGetIndexNames(RltnHdl, names, 250), 0);
  EXPECT_NE(std::u16string(names).find(u"ByMenge"), std::u16string::npos) << platform::rtl::StringToUtf8(names);
  char16_t real[64] = {};
  EXPECT_EQ(QvlRltnGetRealIndexName(RltnHdl, u"ByMenge", real, 60), 0);
  EXPECT_FALSE(std::u16string(real).empty());
  EXPECT_EQ(QvlRltnGetCheckCount(RltnHdl), 0);
  EXPECT_EQ(QvlRltnGetIntegrityRuleCount(RltnHdl), 0);
}

TEST_F(QvlEngRelationTest, ClosingAndInvalidHandles) {
  EXPECT_EQ(QvlRltnClose(RltnHdl), 0);
  // The closed handle classifies as -1, neither local (1) nor remote (2), and a second close is
  // refused instead of ignored.
  EXPECT_EQ(ClassifyRltnHdl(RltnHdl), -1);
  EXPECT_EQ(QvlRltnClose(RltnHdl), -17);
  char16_t buffer[16] = {};
  // Three ways to be invalid: a handle that was just closed, zero, and one calculated for the next
  // session number.
  for (const int16_t hdl : {RltnHdl, int16_t{0}, TRelationList::CalcRltnHdl(static_cast<int16_t>(SessHdl + 1), 1)}) {
    EXPECT_EQ(QvlRltnGetName(hdl, buffer, 10, false), -17);
    EXPECT_EQ(QvlRltnGetIndexNames(hdl, buffer, 10), -17);
    EXPECT_EQ(QvlRltnGetRealIndexName(hdl, u"x", buffer, 10), -17);
    EXPECT_EQ(QvlRltnGetCheckCount(hdl), -17);
    EXPECT_EQ(QvlRltnGetIntegrityRuleCount(hdl), -17);
    EXPECT_EQ(QvlRltnRecordCount(hdl), -101) << "the record count answers with the table family's code";
  }
}

TEST_F(QvlEngRelationTest, ChecksAndForeignKeysReadBack) {
  TQvlLocalSession& session = *GetLocalSessionByHdl(SessHdl);
  TQvlCatalog& catalog = *session.Catalog();
  TQvlColumnDefs kunden;
  catalog_test::AddWide(kunden, u"Nummer", 10);
  TQvlNamedDefs keys;
  // Posten refers to Kunden through Nummer, so Kunden comes first, with Nummer as its key, and is
  // opened before the foreign key is declared.
  keys.Add(std::make_unique<TQvlCandidateKeyDef>(String(), u"Nummer", true));
  ASSERT_EQ(catalog.CreateTable(u"Kunden", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, kunden, &keys,
                                nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            0);
  ASSERT_GT(QvlSessOpenTable(SessHdl, u"Kunden", nullptr, 15, 0, 0), 0);
  TQvlColumnDefs posten;
  catalog_test::AddWide(posten, u"Kunde", 10);
  catalog_test::AddLongInt(posten, u"Menge");
  TQvlNamedDefs checks;
  // The checks are read back by position in the order they are added: MengePositiv is 0 and
  // MengeKlein is 1.
  checks.Add(std::make_unique<TQvlCheckDef>(u"MengePositiv", session.Services()->CreateCondition(u"Menge > 0", 6)));
  checks.Add(std::make_unique<TQvlCheckDef>(u"MengeKlein", session.Services()->CreateCondition(u"Menge < 100", 6)));
  TQvlNamedDefs foreign;
  foreign.Add(std::make_unique<TQvlForeignKeyDef>(u"ZumKunden", u"Kunde", u"Kunden", u"Nummer",
                                                  TQvlReferentialAction::traSetNull,
                                                  TQvlReferentialAction::traCascade));
  ASSERT_EQ(catalog.CreateTable(u"Posten", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, posten,
                                nullptr, &checks, &foreign, nullptr, TRelFieldsMode::rfmAll, nullptr),
            0);
  const int16_t hdl = QvlSessOpenTable(SessHdl, u"Posten", nullptr, 15, 0, 0);
  ASSERT_GT(hdl, 0);

  ASSERT_EQ(QvlRltnGetCheckCount(hdl), 2);
  TQvlCheckSpec check{};
  // A marker value that the call must leave alone, which the comparison below shows.
  check.ConstraintType = 7;
  ASSERT_EQ(QvlRltnGetCheckSpec(hdl, 0, &check), 0) << "index 0 is the first constraint";
  EXPECT_EQ(std::u16string(check.Name), u"MengePositiv");
  EXPECT_EQ(std::u16string(check.SearchCondition), u"Menge > 0");
  EXPECT_EQ(check.ConstraintType, 7) << "left as the caller set it";
  ASSERT_EQ(QvlRltnGetCheckSpec(hdl, 1, &check), 0);
  EXPECT_EQ(std::u16string(check.Name), u"MengeKlein");
  // With two checks the valid indexes are 0 and 1, so 2 and -1 are the nearest ones outside.
  EXPECT_EQ(QvlRltnGetCheckSpec(hdl, 2, &check), -16);
  EXPECT_EQ(QvlRltnGetCheckSpec(hdl, -1, &check), -16);

  ASSERT_EQ(QvlRltnGetIntegrityRuleCount(hdl), 1);
  TQvlIntegrityRuleSpec rule{};
  EXPECT_EQ(QvlRltnGetIntegrityRuleSpec(hdl, 0, &rule), -10) << "index 1 is the first foreign key";
  EXPECT_EQ(QvlRltnGetIntegrityRuleSpec(hdl, 2, &rule), -10);
  ASSERT_EQ(QvlRltnGetIntegrityRuleSpec(hdl, 1, &rule), 0);
  EXPECT_EQ(std::u16string(rule.Name), u"ZumKunden");
  EXPECT_EQ(std::u16string(rule.MasterTable), u"Kunden");
  EXPECT_NE(std::u16string(rule.MasterIndexSpec).find(u"Nummer"), std::u16string::npos);
  EXPECT_NE(std::u16string(rule.IndexSpec).find(u"Kunde"), std::u16string::npos);
  // The definition carries two actions. The first comes back for both insert and update, the
  // second for delete; two different values make a mix-up visible.
  EXPECT_EQ(rule.InsertAction, static_cast<int16_t>(TQvlReferentialAction::traSetNull));
  EXPECT_EQ(rule.UpdateAction, static_cast<int16_t>(TQvlReferentialAction::traSetNull));
  EXPECT_EQ(rule.DeleteAction, static_cast<int16_t>(TQvlReferentialAction::traCascade));
}

}  // namespace
}  // namespace engine
