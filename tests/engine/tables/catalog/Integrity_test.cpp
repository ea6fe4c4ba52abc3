// Foreign keys across the catalog's tables: the parent check of a written
// child row, no-action refusals, cascades over three levels, the parents a
// table opens, and cascades that leave other accessors' edits alone.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::catalog_test {
namespace {

using platform::rtl::FormatArgs;
using TAction = TQvlReferentialAction;

// Column numbers of the three tables.
constexpr int16_t kNr = 1;
constexpr int16_t kRef = 2;  // Kunden: Name; the others: the foreign key
// Stands for NULL in both directions: Add turns it into a NULL write and Rows turns a failed read
// back into it. A test row must therefore not use -1 as a real reference.
constexpr int16_t kNullValue = -1;

// Rows as (Nr, Ref) pairs; a NULL Ref is kNullValue.
using TRows = std::map<int32_t, int32_t>;

// Kunden (Nr primary, Name), Auftraege (Nr primary, Kunde -> Kunden.Nr) and
// Posten (Nr primary, Auftrag -> Auftraege.Nr). With OneToOne, Auftraege's
// own Nr is its foreign key, so that a changed Kunden.Nr travels on to
// Posten.
class IntegrityTest : public CatalogTest {
 protected:
  // Creates and opens an empty database and leaves the tables to the tests, because the
  // referential actions are fixed when a table is created. A fatal failure here makes gtest skip
  // the test body.
  void SetUp() override {
    Db = Folder.Dir + u"shop";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(Db), 0) << S.LastError();
  }

  TQvlCatalog& Cat() { return S.Catalog(); }

  // Builds a two-column table whose primary key is Nr. Without SecondIsText the table name picks
  // the name of the foreign key column: Kunde for Auftraege, Auftrag for every other name. That
  // name must match the one the foreign key definition in MakeChain uses.
  void CreateTable(const String& Name, bool SecondIsText, const TQvlNamedDefs* ForeignKeys) {
    TQvlColumnDefs columns;
    AddLongInt(columns, u"Nr");
    if (SecondIsText) {
      AddWide(columns, u"Name", 20);
    } else {
      // The foreign key may be NULL.
      columns.Add(TQvlColumnDef::CreateColumnDef(Name == u"Auftraege" ? u"Kunde" : u"Auftrag",
                                                 TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6),
                                                 kQvlColNullable));
    }
    TQvlNamedDefs keys;
    keys.Add(std::make_unique<TQvlCandidateKeyDef>(String(), u"Nr", true));
    ASSERT_EQ(Cat().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 10, columns, &keys,
                                nullptr, ForeignKeys, nullptr, TRelFieldsMode::rfmNone, nullptr),
              0)
        << S.LastError();
  }

  // Opens the table together with the tables it refers to. The check is an EXPECT because gtest's
  // ASSERT macros need a void function, so after a failed open the caller still goes on with the
  // returned value.
  TQvlRltnIdx Open(const String& Name) {
    const int16_t idx = Cat().TryOpenTable(Name, String(), kQvlRightsAccess, true, false);
    EXPECT_GT(idx, 0) << S.LastError();
    return idx;
  }

  // Creates and opens the three tables with the given rules.
  void MakeChain(TAction Update, TAction Delete, bool OneToOne = false) {
    // Parents are created and opened before their children, so each foreign key names a table that
    // is already there. The same Update and Delete actions go into both foreign keys.
    CreateTable(u"Kunden", true, nullptr);
    Kunden = Open(u"Kunden");
    TQvlNamedDefs toKunden;
    // Normally a new Kunden.Nr changes Auftraege.Kunde and stops there, since nothing refers to
    // that column. With OneToOne it changes Auftraege.Nr, which is the key Posten refers to, so a
    // second cascade has to follow.
    toKunden.Add(std::make_unique<TQvlForeignKeyDef>(u"FK_Kunde", OneToOne ? u"Nr" : u"Kunde", u"Kunden", u"Nr",
                                                     Update, Delete));
    CreateTable(u"Auftraege", false, &toKunden);
    Auftraege = Open(u"Auftraege");
    TQvlNamedDefs toAuftraege;
    toAuftraege.Add(
        std::make_unique<TQvlForeignKeyDef>(u"FK_Auftrag", u"Auftrag", u"Auftraege", u"Nr", Update, Delete));
    CreateTable(u"Posten", false, &toAuftraege);
    Posten = Open(u"Posten");
  }

  // Appends one row through an accessor of its own, which leaves the relation's default accessor
  // free for the tests that keep an edit pending on it. The result is that of Append when it
  // fails, otherwise that of Post, where the rules answer. Kunden ignores Ref.
  int16_t Add(TQvlRltnIdx Idx, int32_t Nr, int32_t Ref) {
    TQvlAccessor writer(Cat().GetRelation(Idx), u"Test");
    if (const int16_t rc = writer.Append(); rc < 0) return rc;
    writer.WriteInt32(kNr, Nr, false);
    // In the test that uses Codes and Refs, Kunden is still 0, so those two tables take the
    // integer branch as well.
    if (Idx == Kunden) {
      writer.SetAsStringW(kRef, u"K" + platform::rtl::IntToStr(Nr), false);
    } else {
      writer.WriteInt32(kRef, Ref, Ref == kNullValue);
    }
    return writer.Post();
  }

  // The accessor on the row whose Nr is Nr; null when none.
  std::unique_ptr<TQvlAccessor> At(TQvlRltnIdx Idx, int32_t Nr) {
    // A plain scan from the first row, which needs no index. It ends when a move fails or no
    // record is current, and a match is returned with the accessor still standing on the row, so
    // the caller can edit or delete it at once. The caller owns the accessor.
    auto reader = std::make_unique<TQvlAccessor>(Cat().GetRelation(Idx), u"Test");
    for (int16_t rc = reader->First(); rc >= 0; rc = reader->Next()) {
      if (reader->RecordNo() < 1) break;
      int32_t value = 0;
      if (reader->ReadInt32(kNr, value) && value == Nr) return reader;
    }
    return nullptr;
  }

  int16_t Delete(TQvlRltnIdx Idx, int32_t Nr) {
    auto row = At(Idx, Nr);
    // This code is the fixture's own mark for a row that was not found. It differs from the engine
    // codes the tests compare with, so a check for -180 cannot pass because of a missing row.
    if (!row) return -1000;
    return row->DeleteRecord();
  }

  // Changes the Nr (and for Auftraege and Posten nothing else) of a row.
  int16_t Renumber(TQvlRltnIdx Idx, int32_t Nr, int32_t NewNr) {
    auto row = At(Idx, Nr);
    if (!row) return -1000;
    if (const int16_t rc = row->Edit(); rc < 0) return rc;
    row->WriteInt32(kNr, NewNr, false);
    // The code of Post is kept before Cancel runs, so the caller sees why the change was refused.
    // Cancel ends the edit, which would otherwise stay under way on the row.
    const int16_t rc = row->Post();
    if (rc < 0) row->Cancel();
    return rc;
  }

  // Reads the whole table into a map ordered by Nr, so comparisons do not depend on the order in
  // which the engine delivers rows. Two rows with the same Nr would show as one.
  TRows Rows(TQvlRltnIdx Idx) {
    TRows rows;
    TQvlAccessor reader(Cat().GetRelation(Idx), u"Test");
    for (int16_t rc = reader.First(); rc >= 0; rc = reader.Next()) {
      if (reader.RecordNo() < 1) break;
      int32_t nr = 0;
      int32_t ref = 0;
      reader.ReadInt32(kNr, nr);
      // The second column of Kunden is text, so its rows appear with 0 and a changed name does not
      // show in the result.
      if (Idx == Kunden) {
        ref = 0;
      } else if (!reader.ReadInt32(kRef, ref)) {
        ref = kNullValue;
      }
      rows[nr] = ref;
    }
    return rows;
  }

  // Kunden 1, 2; Auftraege 11, 12 of 1 and 21 of 2; Posten 111, 112 of 11,
  // 121 of 12 and 211 of 21.
  void Fill() {
    // Parents go in first: a child posted before its parent would be refused with -179.
    ASSERT_EQ(Add(Kunden, 1, 0), 0) << S.LastError();
    ASSERT_EQ(Add(Kunden, 2, 0), 0) << S.LastError();
    // The first pair spells out its type because the element type of the list is deduced from it;
    // the bare braces after it could not provide one.
    for (auto [nr, ref] : {std::pair{11, 1}, {12, 1}, {21, 2}}) ASSERT_EQ(Add(Auftraege, nr, ref), 0) << S.LastError();
    for (auto [nr, ref] : {std::pair{111, 11}, {112, 11}, {121, 12}, {211, 21}}) {
      ASSERT_EQ(Add(Posten, nr, ref), 0) << S.LastError();
    }
  }

  String Db;
  TLocal S;
  TQvlRltnIdx Kunden = 0;
  TQvlRltnIdx Auftraege = 0;
  TQvlRltnIdx Posten = 0;
};

// Kunden holds just row 1, so a reference to 7 fails with -179. The message names the foreign key,
// and the refused append leaves no row behind.
TEST_F(IntegrityTest, AChildRowNeedsItsParentUnlessItsKeyIsNull) {
  MakeChain(TAction::traNone, TAction::traNone);
  ASSERT_EQ(Add(Kunden, 1, 0), 0) << S.LastError();
  EXPECT_EQ(Add(Auftraege, 11, 7), -179);
  EXPECT_EQ(S.LastError(), Message(179, {String(u"FK_Kunde")}));
  EXPECT_TRUE(Rows(Auftraege).empty());
  EXPECT_EQ(Add(Auftraege, 11, 1), 0) << S.LastError();
  EXPECT_EQ(Add(Auftraege, 12, kNullValue), 0) << S.LastError() << ": a NULL key needs no parent";
  EXPECT_EQ(Rows(Auftraege), (TRows{{11, 1}, {12, kNullValue}}));
  // Pointing an existing row at a missing parent is refused the same way.
  auto row = At(Auftraege, 12);
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->Edit(), 0);
  row->WriteInt32(kRef, 9, false);
  EXPECT_EQ(row->Post(), -179);
  // Ends the edit that Post refused. The rows read next show that the stored reference of 12 is
  // still NULL and not 9.
  row->Cancel();
  EXPECT_EQ(Rows(Auftraege), (TRows{{11, 1}, {12, kNullValue}}));
}

// The parent side answers with -180, where a child without its parent gets -179. The message names
// the foreign key of the child that is in the way, so deleting Auftraege 21 reports FK_Auftrag
// because of Posten 211.
TEST_F(IntegrityTest, NoActionRefusesToDeleteOrRekeyAParentWithChildren) {
  MakeChain(TAction::traNone, TAction::traNone);
  Fill();
  EXPECT_EQ(Delete(Kunden, 1), -180);
  EXPECT_EQ(S.LastError(), Message(180, {String(u"FK_Kunde")}));
  // Number 5 is free, so the refusal comes from the children 11 and 12 and not from a duplicate
  // key.
  EXPECT_EQ(Renumber(Kunden, 1, 5), -180);
  EXPECT_EQ(S.LastError(), Message(180, {String(u"FK_Kunde")}));
  EXPECT_EQ(Delete(Auftraege, 21), -180);
  EXPECT_EQ(S.LastError(), Message(180, {String(u"FK_Auftrag")}));
  EXPECT_EQ(Rows(Kunden), (TRows{{1, 0}, {2, 0}}));
  EXPECT_EQ(Rows(Auftraege), (TRows{{11, 1}, {12, 1}, {21, 2}}));

  // A change that keeps the key concerns no child.
  auto kunde = At(Kunden, 1);
  ASSERT_NE(kunde, nullptr);
  ASSERT_EQ(kunde->Edit(), 0);
  kunde->SetAsStringW(kRef, u"Neu", false);
  EXPECT_EQ(kunde->Post(), 0) << S.LastError();

  // Without children the parent goes.
  ASSERT_EQ(Delete(Posten, 211), 0) << S.LastError();
  // The order runs from the bottom up: 21 can go once 211 is gone, and Kunden 2 once 21 is gone.
  EXPECT_EQ(Delete(Auftraege, 21), 0) << S.LastError();
  EXPECT_EQ(Delete(Kunden, 2), 0) << S.LastError();
  EXPECT_EQ(Rows(Kunden), (TRows{{1, 0}}));
}

// Kunden 1 takes Auftraege 11 and 12 with it, and these take Posten 111, 112 and 121. The branch
// of Kunden 2, with 21 and 211, must stay whole.
TEST_F(IntegrityTest, CascadeDeleteReachesTheGrandchildren) {
  MakeChain(TAction::traNone, TAction::traCascade);
  Fill();
  ASSERT_EQ(Delete(Kunden, 1), 0) << S.LastError();
  EXPECT_EQ(Rows(Kunden), (TRows{{2, 0}}));
  EXPECT_EQ(Rows(Auftraege), (TRows{{21, 2}}));
  EXPECT_EQ(Rows(Posten), (TRows{{211, 21}}));
  // A parent without children goes alone.
  ASSERT_EQ(Delete(Posten, 211), 0) << S.LastError();
  ASSERT_EQ(Delete(Auftraege, 21), 0) << S.LastError();
  EXPECT_EQ(Delete(Kunden, 2), 0) << S.LastError();
  EXPECT_TRUE(Rows(Kunden).empty());
}

// Renumbering Auftraege 11 to 15 changes the reference of 111 and 112 and leaves 121 and 211
// alone. Renumbering Kunden 1 to 7 then changes Kunde in 15 and 12; their own Nr stays, so Posten
// is not concerned. The delete rule is a separate setting and plays no part here.
TEST_F(IntegrityTest, CascadeUpdateGivesEveryChildTheNewKey) {
  MakeChain(TAction::traCascade, TAction::traNone);
  Fill();
  ASSERT_EQ(Renumber(Auftraege, 11, 15), 0) << S.LastError();
  EXPECT_EQ(Rows(Posten), (TRows{{111, 15}, {112, 15}, {121, 12}, {211, 21}}));
  ASSERT_EQ(Renumber(Kunden, 1, 7), 0) << S.LastError();
  EXPECT_EQ(Rows(Auftraege), (TRows{{15, 7}, {12, 7}, {21, 2}}));
}

TEST_F(IntegrityTest, CascadeUpdateTravelsOverThreeLevels) {
  MakeChain(TAction::traCascade, TAction::traCascade, true);
  ASSERT_EQ(Add(Kunden, 1, 0), 0) << S.LastError();
  ASSERT_EQ(Add(Kunden, 2, 0), 0) << S.LastError();
  // Auftraege's Nr is its foreign key: one row per Kunde.
  ASSERT_EQ(Add(Auftraege, 1, 0), 0) << S.LastError();
  ASSERT_EQ(Add(Auftraege, 2, 0), 0) << S.LastError();
  // Kunden has no row 3, and here the row's own Nr is what has to exist there.
  EXPECT_EQ(Add(Auftraege, 3, 0), -179);
  for (auto [nr, ref] : {std::pair{101, 1}, {102, 1}, {201, 2}}) ASSERT_EQ(Add(Posten, nr, ref), 0) << S.LastError();

  // The change from 1 to 9 first rewrites Auftraege.Nr and from there the references of Posten 101
  // and 102. The delete further down takes the same path and removes 9, then 101 and 102.
  ASSERT_EQ(Renumber(Kunden, 1, 9), 0) << S.LastError();
  EXPECT_EQ(Rows(Kunden), (TRows{{9, 0}, {2, 0}}));
  EXPECT_EQ(Rows(Auftraege), (TRows{{9, 0}, {2, 0}}));
  EXPECT_EQ(Rows(Posten), (TRows{{101, 9}, {102, 9}, {201, 2}}));

  ASSERT_EQ(Delete(Kunden, 9), 0) << S.LastError();
  EXPECT_EQ(Rows(Auftraege), (TRows{{2, 0}}));
  EXPECT_EQ(Rows(Posten), (TRows{{201, 2}}));
}

// With set-null the parent's change is neither refused nor passed on. After Kunden 1 is gone, 11
// and 12 still refer to 1, and after 21 becomes 25, Posten 211 still refers to 21.
TEST_F(IntegrityTest, ASetNullRuleIsNotRun) {
  MakeChain(TAction::traSetNull, TAction::traSetNull);
  Fill();
  EXPECT_EQ(Delete(Kunden, 1), 0) << S.LastError();
  EXPECT_EQ(Renumber(Auftraege, 21, 25), 0) << S.LastError();
  EXPECT_EQ(Rows(Auftraege), (TRows{{11, 1}, {12, 1}, {25, 2}}));
  EXPECT_EQ(Rows(Posten), (TRows{{111, 11}, {112, 11}, {121, 12}, {211, 21}}));
}

TEST_F(IntegrityTest, OpeningAChildOpensItsParents) {
  MakeChain(TAction::traNone, TAction::traCascade);
  Fill();
  Cat().CloseRelations(Cat().GetCurrentRltnSet());
  ASSERT_EQ(Cat().GetCurrentRltnSet(), TQvlRltnIdxSet());
  // One open of the lowest table has to bring in two levels: Posten needs Auftraege, which needs
  // Kunden. The indexes held by the fixture date from before the close, so they are looked up
  // again.
  Posten = Open(u"Posten");
  Auftraege = Cat().FindRltnIdx(u"Auftraege");
  Kunden = Cat().FindRltnIdx(u"Kunden");
  ASSERT_GT(Auftraege, 0);
  ASSERT_GT(Kunden, 0);
  const TQvlForeignKeyDef& rule = *Cat().GetRelation(Posten)->GetIntegrityRule(0);
  EXPECT_EQ(rule.ParentRltnIdx(), Auftraege);
  // The rules work across the tables opened that way.
  EXPECT_EQ(Add(Posten, 999, 77), -179);
  // Deletes across the relations that were opened implicitly: Kunden 2 takes 21, and 21 takes 211.
  ASSERT_EQ(Delete(Kunden, 2), 0) << S.LastError();
  EXPECT_EQ(Rows(Posten), (TRows{{111, 11}, {112, 11}, {121, 12}}));
}

TEST_F(IntegrityTest, AMissingParentTableFailsTheOpen) {
  MakeChain(TAction::traNone, TAction::traNone);
  Cat().CloseRelations(Cat().GetCurrentRltnSet());
  // Dropping the parent table goes through although Auftraege still names it. The gap shows at the
  // next open of Auftraege, where -184 reports the table that is not there.
  ASSERT_EQ(Cat().DeleteTable(u"Kunden", String(), TRelFieldsMode::rfmNone, {}), 0) << S.LastError();
  EXPECT_EQ(Cat().TryOpenTable(u"Auftraege", String(), kQvlRightsAccess, true, false), -184);
  EXPECT_EQ(S.LastError(), Message(184, {String(u"Kunden")}));
  EXPECT_EQ(Cat().GetCurrentRltnSet(), TQvlRltnIdxSet()) << "what the request opened is closed again";
}

// Cascades must move through the child tables without using or disturbing their default accessors.
// Each default accessor holds an unposted append while a cascade rewrites or deletes rows of the
// same table, and its values must read back unchanged afterwards.
TEST_F(IntegrityTest, ACascadeLeavesAnotherAccessorsEditAlone) {
  MakeChain(TAction::traCascade, TAction::traCascade);
  Fill();
  // The default accessors of the children hold new rows under way.
  TQvlAccessor& pendingAppend = *Cat().GetAccessor(Posten);
  ASSERT_EQ(pendingAppend.Append(), 0);
  pendingAppend.WriteInt32(kNr, 500, false);
  // The pending row refers to 21 and the pending order below to Kunde 2. Neither parent is touched
  // by the cascades, so the parent check still finds them when the rows are posted at the end.
  pendingAppend.WriteInt32(kRef, 21, false);
  ASSERT_EQ(Renumber(Auftraege, 11, 13), 0) << S.LastError();
  EXPECT_EQ(Rows(Posten), (TRows{{111, 13}, {112, 13}, {121, 12}, {211, 21}}));
  TQvlAccessor& pendingOrder = *Cat().GetAccessor(Auftraege);
  ASSERT_EQ(pendingOrder.Append(), 0);
  pendingOrder.WriteInt32(kNr, 22, false);
  pendingOrder.WriteInt32(kRef, 2, false);
  // Removes Auftraege 13 (the former 11) and 12 together with Posten 111, 112 and 121, while
  // appends are pending in both child tables.
  ASSERT_EQ(Delete(Kunden, 1), 0) << S.LastError();
  EXPECT_EQ(Rows(Posten), (TRows{{211, 21}}));

  int32_t value = 0;
  ASSERT_TRUE(pendingAppend.ReadInt32(kNr, value));
  EXPECT_EQ(value, 500);
  ASSERT_TRUE(pendingAppend.ReadInt32(kRef, value));
  EXPECT_EQ(value, 21);
  ASSERT_TRUE(pendingOrder.ReadInt32(kNr, value));
  EXPECT_EQ(value, 22);
  ASSERT_TRUE(pendingOrder.ReadInt32(kRef, value));
  EXPECT_EQ(value, 2);
  EXPECT_EQ(pendingAppend.Post(), 0) << S.LastError();
  EXPECT_EQ(pendingOrder.Post(), 0) << S.LastError();
  EXPECT_EQ(Rows(Auftraege), (TRows{{21, 2}, {22, 2}}));
  EXPECT_EQ(Rows(Posten), (TRows{{211, 21}, {500, 21}}));
}

// A cascade is all or nothing: if one level cannot be changed, the parent and all children stay as
// they were. A pending append does not stop a cascade, as the test before shows, but an edit of an
// existing row does.
TEST_F(IntegrityTest, ACascadeThatCannotRunKeepsTheParent) {
  MakeChain(TAction::traCascade, TAction::traCascade);
  Fill();
  // An edit under way on a child table holds the session's edit lock there.
  auto editing = At(Auftraege, 21);
  ASSERT_TRUE(editing);
  ASSERT_EQ(editing->Edit(), 0) << S.LastError();
  EXPECT_LT(Delete(Kunden, 1), 0);
  EXPECT_EQ(Rows(Kunden), (TRows{{1, 0}, {2, 0}}));
  EXPECT_EQ(Rows(Auftraege), (TRows{{11, 1}, {12, 1}, {21, 2}}));
  EXPECT_LT(Renumber(Kunden, 1, 3), 0);
  EXPECT_EQ(Rows(Kunden), (TRows{{1, 0}, {2, 0}}));
  EXPECT_EQ(Rows(Auftraege), (TRows{{11, 1}, {12, 1}, {21, 2}}));
  editing->Cancel();
  // The same for a grandchild under way.
  auto item = At(Posten, 121);
  ASSERT_TRUE(item);
  ASSERT_EQ(item->Edit(), 0) << S.LastError();
  // The obstacle now sits two levels down. Auftraege 11 and 12 must survive too, so the middle
  // level may not be left deleted when the level below it fails.
  EXPECT_LT(Delete(Kunden, 1), 0);
  EXPECT_EQ(Rows(Auftraege), (TRows{{11, 1}, {12, 1}, {21, 2}}));
  EXPECT_EQ(Rows(Posten), (TRows{{111, 11}, {112, 11}, {121, 12}, {211, 21}}));
  item->Cancel();
  // With both edits cancelled the same delete runs through, which shows that the locks alone stood
  // in its way.
  ASSERT_EQ(Delete(Kunden, 1), 0) << S.LastError();
  EXPECT_EQ(Rows(Auftraege), (TRows{{21, 2}}));
  EXPECT_EQ(Rows(Posten), (TRows{{211, 21}}));
}

TEST_F(IntegrityTest, TheRulesFollowTablesClosedAndOpenedAgain) {
  // The rules walk the occupied slots only: that walk must see exactly the
  // open relations, in ascending order, after closes and reopens.
  auto walk = [this] {
    TQvlRltnIdxSet seen;
    TQvlRltnIdx last = 0;
    for (TQvlRltnIdx i = Cat().NextPlacedRltnIdx(0); i != 0; i = Cat().NextPlacedRltnIdx(i)) {
      EXPECT_GT(i, last);
      last = i;
      IncludeRltnIdx(seen, i);
    }
    return seen;
  };
  MakeChain(TAction::traCascade, TAction::traCascade);
  Fill();
  EXPECT_EQ(walk(), Cat().GetCurrentRltnSet());
  // Closing Posten frees a slot, so the walk has to skip it. FindRltnIdx reports a closed table as
  // 0.
  Cat().CloseRelations(RltnIdxSetOf(Posten));
  ASSERT_EQ(Cat().FindRltnIdx(u"Posten"), 0);
  EXPECT_EQ(walk(), Cat().GetCurrentRltnSet());
  Posten = Open(u"Posten");
  EXPECT_EQ(walk(), Cat().GetCurrentRltnSet());
  // The child opened again is found by the cascades.
  ASSERT_EQ(Renumber(Auftraege, 11, 15), 0) << S.LastError();
  EXPECT_EQ(Rows(Posten), (TRows{{111, 15}, {112, 15}, {121, 12}, {211, 21}}));
  ASSERT_EQ(Delete(Kunden, 1), 0) << S.LastError();
  EXPECT_EQ(Rows(Auftraege), (TRows{{21, 2}}));
  EXPECT_EQ(Rows(Posten), (TRows{{211, 21}}));
  Cat().CloseRelations(Cat().GetCurrentRltnSet());
  EXPECT_EQ(Cat().NextPlacedRltnIdx(0), 0);
}

// The foreign key refers to a unique secondary key that may be NULL, not to the primary key. The
// cascade on delete must not treat two NULLs as equal, or it would remove rows that never had a
// parent.
TEST_F(IntegrityTest, AParentWithANullKeyHasNoChildren) {
  // Codes (Nr primary, Code unique and nullable); Refs (Nr, Code -> Codes.Code).
  auto create = [&](const String& Name, const TQvlNamedDefs* Keys, const TQvlNamedDefs* Foreign) {
    TQvlColumnDefs columns;
    AddLongInt(columns, u"Nr");
    columns.Add(TQvlColumnDef::CreateColumnDef(u"Code", TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6),
                                               kQvlColNullable));
    return Cat().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 10, columns, Keys, nullptr,
                             Foreign, nullptr, TRelFieldsMode::rfmNone, nullptr);
  };
  TQvlNamedDefs keys;
  keys.Add(std::make_unique<TQvlCandidateKeyDef>(String(), u"Nr", true));
  keys.Add(std::make_unique<TQvlCandidateKeyDef>(u"ByCode", u"Code", false));
  ASSERT_EQ(create(u"Codes", &keys, nullptr), 0) << S.LastError();
  const TQvlRltnIdx codes = Open(u"Codes");
  TQvlNamedDefs foreign;
  foreign.Add(std::make_unique<TQvlForeignKeyDef>(u"FK_Code", u"Code", u"Codes", u"Code", TAction::traNone,
                                                  TAction::traCascade));
  // Refs gets no key at all: a child table needs none for its foreign key to work.
  ASSERT_EQ(create(u"Refs", nullptr, &foreign), 0) << S.LastError();
  const TQvlRltnIdx refs = Open(u"Refs");
  ASSERT_EQ(Add(codes, 1, kNullValue), 0) << S.LastError();
  ASSERT_EQ(Add(codes, 2, 5), 0) << S.LastError();
  ASSERT_EQ(Add(refs, 10, kNullValue), 0) << S.LastError();
  ASSERT_EQ(Add(refs, 11, 5), 0) << S.LastError();
  // Codes 1 has a NULL Code, and so does Refs 10, yet the delete leaves 10 in place. Deleting
  // Codes 2 afterwards removes Refs 11, which holds the same Code 5.
  ASSERT_EQ(Delete(codes, 1), 0) << S.LastError();
  EXPECT_EQ(Rows(refs), (TRows{{10, kNullValue}, {11, 5}})) << "a row without a parent is nobody's child";
  ASSERT_EQ(Delete(codes, 2), 0) << S.LastError();
  EXPECT_EQ(Rows(refs), (TRows{{10, kNullValue}}));
}

}  // namespace
}  // namespace engine::catalog_test
