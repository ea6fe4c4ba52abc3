// The catalog: its location rule, opening tables with their fallbacks,
// names that must stay inside the database, full slots, the in-use test,
// creating and deleting tables, temporary tables and the unlock thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlUnlockThread.h"
#include "engine/tables/relation/QvlAliasRelation.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Thread.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::catalog_test {
namespace {

using platform::rtl::FormatArgs;

// A relative path is refused by raising error 191, while a blank one is accepted, even if it
// consists of spaces, and is stored unchanged.
TEST_F(CatalogTest, TheLocationMustBeAbsoluteUnlessBlank) {
  struct TCase {
    const char16_t* Location;
    bool Accepted;
  };
  const TCase cases[] = {{u"", true},           {u"   ", true},       {u"shop", false},
                         {u"data/shop", false}, {u"/data/shop", true}, {u"/shop.qvld", true}};
  // One session serves all cases, so an accepted location must also be replaceable by the next
  // one.
  TLocal s;
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Location));
    if (c.Accepted) {
      EXPECT_NO_THROW(s.Catalog().SetLocation(c.Location));
      EXPECT_EQ(s.Catalog().Location(), c.Location);
    } else {
      try {
        s.Catalog().SetLocation(c.Location);
        // Reached only if SetLocation did not raise; without it a wrongly accepted path would pass
        // unnoticed.
        ADD_FAILURE() << "accepted";
      } catch (const EQvlEngine& e) {
        EXPECT_EQ(e.Code(), 191);
        EXPECT_EQ(StringToUtf8(e.Message()), Message(191, {String(c.Location)}));
      }
    }
  }
}

// An open directory database with the table Orders.
class CatalogDbTest : public CatalogTest {
 protected:
  // Orders is created but not left open, so in each test the first table opened gets index 1.
  void SetUp() override {
    Db = Folder.Dir + u"shop";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(Db), 0) << S.LastError();
    ASSERT_EQ(CreateOrders(Cat(), u"Orders"), 0) << S.LastError();
  }
  TQvlCatalog& Cat() { return S.Catalog(); }
  // Returns the relation index, or a negative error code. If Orders is open already, it returns
  // the index it has.
  int16_t OpenOrders(uint16_t Rights = kQvlRightsAccess) {
    return Cat().TryOpenTable(u"Orders", String(), Rights, true, false);
  }
  // Gives null for a free slot and for an alias, as the cast accepts nothing but a TQvlBaseTable.
  TQvlBaseTable* Table(int16_t Idx) { return dynamic_cast<TQvlBaseTable*>(Cat().GetRelation(Idx)); }

  String Db;
  TLocal S;
};

// OpenTable insists on opening and refuses a name that is already open; TryOpenTable returns the
// open relation. Neither may fill a second slot.
TEST_F(CatalogDbTest, OpeningANameThatIsOpenGives35AndKeepsTheSlots) {
  ASSERT_EQ(OpenOrders(), 1);
  EXPECT_EQ(Cat().OpenTable(u"Orders", String(), kQvlRightsAccess, true, false, false), -35);
  EXPECT_EQ(S.LastError(), Message(35, {String(u"Orders")}));
  EXPECT_EQ(Cat().GetCurrentRltnSet(), RltnIdxSetOf(1));
  EXPECT_EQ(OpenOrders(), 1) << "TryOpenTable finds the open relation";
  ASSERT_NE(Cat().GetAccessor(1), nullptr);
  // Finding the open relation must not add another default accessor for it.
  EXPECT_EQ(Cat().AccessorSet().AccessorCount(), 1);
}

TEST_F(CatalogDbTest, NamesThatNameNoTableOfTheDatabaseGive37) {
  // The second database really contains Secret. The refusals below thus come from its place
  // outside the open database, not from a missing file.
  std::filesystem::create_directories(Folder.Path(u"other"));
  {
    TLocal other;
    ASSERT_EQ(other.Open(Folder.Dir + u"other"), 0);
    ASSERT_EQ(CreateOrders(other.Catalog(), u"Secret"), 0);
  }
  struct TCase {
    String Path;
    // The message carries the bare table name, without folder and extension, whichever way the
    // path was written.
    String Named;
  };
  const TCase cases[] = {
      {u"Nothing", u"Nothing"},
      {u"sys_NoSuchTable", u"sys_NoSuchTable"},
      {u"../other/Secret", u"Secret"},
      {Folder.Dir + u"other/Secret", u"Secret"},
      {Db + u"/../other/Secret.qvlt", u"Secret"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Path));
    EXPECT_EQ(Cat().OpenTable(c.Path, String(), kQvlRightsAccess, true, false, false), -37);
    EXPECT_EQ(S.LastError(), Message(37, {c.Named}));
    EXPECT_EQ(Cat().TryOpenTable(c.Path, String(), kQvlRightsAccess, true, false), -37);
  }
  // A refused open must give back any slot it took.
  EXPECT_EQ(Cat().MaxRltnIdx(), 0);
  // A table of the database given with the database's own folder opens.
  EXPECT_EQ(Cat().OpenTable(Db + u"/Orders", String(), kQvlRightsAccess, true, false, false), 1) << S.LastError();
}

TEST_F(CatalogDbTest, CatalogSettingsShapeTheRights) {
  struct TCase {
    bool ReadOnly, SharedReadOnly, Exclusive;
    uint16_t Rights;
  };
  // Read-only clears the four low bits. Shared read-only adds 0x0400, but has no effect unless
  // read-only is set too. Exclusive keeps the low bits and adds 0x0100.
  const TCase cases[] = {
      {false, false, false, 0x000F},
      {true, false, false, 0x0000},
      {true, true, false, 0x0400},
      {false, true, false, 0x000F},
      {false, false, true, 0x010F},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Rights);
    Cat().SetReadOnly(c.ReadOnly);
    Cat().SetSharedReadOnly(c.SharedReadOnly);
    Cat().SetExclusive(c.Exclusive);
    const int16_t idx = OpenOrders();
    ASSERT_GT(idx, 0) << S.LastError();
    // The mask keeps the bits of 0x070F, so other bits in the rights do not disturb the
    // comparison.
    EXPECT_EQ(Table(idx)->Rights() & 0x070F, c.Rights);
    EXPECT_EQ(Table(idx)->ReadOnly(), (c.Rights & 0x000F) == 0);
    // Closed in each round, since an open table would be found again with the rights of the
    // earlier settings.
    ASSERT_EQ(Cat().TryCloseRelation(idx, true, true), 0);
  }
}

// Refuses to open table files for writing, as a write-protected file does.
class TWriteProtectedFileSystem : public TmkOSFileSystem {
 public:
  int32_t OpenFile(const String& filePath, int32_t mode) override {
    // The two low bits of mode hold the kind of access. Reading is let through, and so are files
    // other than .qvlt, so the open can succeed in a second, read-only attempt.
    if ((mode & 3) != fmOpenRead && filePath.ends_with(u".qvlt")) {
      ++Refused;
      SetLastError(5);
      return -1;
    }
    return TmkOSFileSystem::OpenFile(filePath, mode);
  }
  // Counts the refusals, so the test can prove that its file system was asked for write access at
  // all.
  int32_t Refused = 0;
};

TEST_F(CatalogDbTest, AWriteProtectedTableOpensReadOnlyAfterMessage115) {
  // The order matters: the database is closed, the substitute file system is registered for its
  // folder, and then the database is opened again to use it.
  S.Session->CloseDb();
  auto fs = std::make_unique<TWriteProtectedFileSystem>();
  fs->SetBaseDirectory(Db);
  // Taken before the move, since the unique_ptr is empty afterwards and the page manager owns the
  // object.
  TWriteProtectedFileSystem* probe = fs.get();
  ASSERT_TRUE(GetPageManager().AddFileSystem(Db, std::move(fs)));
  ASSERT_EQ(S.Open(Db), 0) << S.LastError();
  const int16_t idx = OpenOrders();
  ASSERT_GT(idx, 0) << S.LastError();
  EXPECT_GE(probe->Refused, 1);
  // The open succeeds and still leaves error 115 as a notice. Callers must judge the result by the
  // returned index, not by the last error code.
  EXPECT_EQ(S.Services().LastErrorCode(), 115);
  EXPECT_EQ(S.LastError(), Message(115, {Table(idx)->FileName()}));
  EXPECT_TRUE(Table(idx)->ReadOnly());
  EXPECT_EQ(Table(idx)->Rights() & kQvlRightsAccess, 0);
}

// Shows both ends of the retry loop: the engine asks again after each wrong key and stops when the
// key fits or the callback returns false.
TEST_F(CatalogDbTest, AWrongKeyAsksThePasswordCallbackUntilItGivesUp) {
  ASSERT_EQ(CreateOrders(Cat(), u"Safe", 6, TQvlEncryptionMethod::temRijndael, u"geheim"), 0) << S.LastError();
  EXPECT_EQ(Cat().TryOpenTable(u"Safe", String(), kQvlRightsAccess, true, false), -38) << "no callback";
  EXPECT_EQ(S.LastError(), Message(38, FormatArgs{}));

  // Collects what the key buffer holds at each call, so its size is also the number of times the
  // engine asked.
  std::vector<String> offered;
  std::vector<String> answers = {u"falsch", u"geheim"};
  S.Services().PasswordCallback = [&](int16_t Hdl, const String& Name, String& Key) {
    EXPECT_EQ(Hdl, S.Hdl);
    EXPECT_EQ(Name, u"Safe");
    offered.push_back(Key);
    if (answers.empty()) return false;
    // The answer is followed by a zero character and some filler. The key must end at that zero,
    // as the check of GetKey below proves.
    Key = answers.front() + String(1, u'\0') + u"XXX";
    answers.erase(answers.begin());
    return true;
  };
  const int16_t idx = Cat().TryOpenTable(u"Safe", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(idx, 0) << S.LastError();
  ASSERT_EQ(offered.size(), 2u);
  // The callback receives a buffer of 255 'X' characters and overwrites it with its answer.
  EXPECT_EQ(offered[0], String(255, u'X'));
  EXPECT_EQ(Table(idx)->GetKey(), u"geheim");
  // The table has to be closed, or the next TryOpenTable would find it open and never ask for a
  // key.
  ASSERT_EQ(Cat().TryCloseRelation(idx, true, true), 0);

  answers = {u"falsch"};
  offered.clear();
  EXPECT_EQ(Cat().TryOpenTable(u"Safe", String(), kQvlRightsAccess, true, false), -38);
  // The first call answers with the wrong key; the second finds no answers left and returns false.
  EXPECT_EQ(offered.size(), 2u) << "a wrong key, then the callback gives up";
  EXPECT_EQ(Cat().MaxRltnIdx(), 0);
}

// Keeps a relation in use as a second reader.
class TReader : public IRelationListener {
 public:
  // The class does nothing in its callbacks. Being registered as an accessor is what keeps a
  // relation in use.
  void GetListenerTag(String& Tag) override { Tag = u"Reader"; }
  void ListenerRecordDeleted(int32_t, int32_t) override {}
  void ListenerRecordChanged(int32_t) override {}
  void ListenerRelationChanged() override {}
  void ListenerRelationEmptied() override {}
  // Leaves the flag as it was passed, so this reader raises no objection of its own.
  void ListenerCanRemoveIndex(TQvlIndexNo, bool&) override {}
  void ListenerIndexRemoved(TQvlIndexNo) override {}
  bool ListenerIsEditingRecord(int32_t) override { return false; }
};

TEST_F(CatalogDbTest, ACatalogFullOfRelationsInUseGives94) {
  const int16_t orders = OpenOrders();
  ASSERT_EQ(orders, 1);
  TReader reader;
  // The same reader is added to each relation, because the test needs a full catalog in which no
  // relation is idle.
  Cat().GetRelation(orders)->AddAccessor(&reader);
  // Fills slots 2 to 255 with aliases of Orders, which needs one table file instead of 255. Each
  // alias must land in the next slot.
  for (int32_t i = 2; i <= kMaxRltnIdx; ++i) {
    ASSERT_EQ(Cat().OpenVirtualRelation(u"Alias" + platform::rtl::IntToStr(i), *Cat().GetRelation(orders)), i)
        << S.LastError();
    Cat().GetRelation(static_cast<TQvlRltnIdx>(i))->AddAccessor(&reader);
  }
  // Slots count from 1, so 0 can stand for "none free".
  EXPECT_EQ(Cat().GetFreeRltnIdx(), 0);
  auto extra = std::make_unique<TQvlVirtualRelation>(S.Services(), u"Extra", *Cat().GetRelation(orders));
  EXPECT_EQ(Cat().AddRelation(std::move(extra)), -94);
  EXPECT_EQ(S.LastError(), "Cannot open more than 255 tables per session");
  // Creating a table needs a free slot as well, so it fails with the same code.
  EXPECT_EQ(CreateOrders(Cat(), u"More"), -94);
  // The reader is a local variable and is destroyed before the catalog, so each relation must drop
  // its pointer to it first.
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) Cat().GetRelation(i)->RemoveAccessor(&reader);
}

TEST_F(CatalogDbTest, ARelationInUseIsNotClosed) {
  const int16_t idx = OpenOrders();
  ASSERT_EQ(idx, 1);
  EXPECT_EQ(Cat().IsRelationInUse(idx), 0) << "its default accessor alone";
  // Registers itself with the relation on construction, which makes it a second user next to the
  // default accessor.
  TQvlAccessor second(Cat().GetRelation(idx), u"Cursor");
  EXPECT_EQ(Cat().IsRelationInUse(idx), -175);
  EXPECT_EQ(Cat().TryCloseRelation(idx, true, true), -175);
  EXPECT_EQ(S.LastError(), Message(175, {String(u"Orders")}));
  EXPECT_TRUE(Cat().IsValidRltnIdx(idx));
  // Deleting by index goes through the same in-use test, so the file must still be there
  // afterwards.
  EXPECT_EQ(Cat().DeleteTable(idx, TRelFieldsMode::rfmAll, {}, true), -175);
  EXPECT_TRUE(Folder.Exists(u"shop/Orders.qvlt"));
}

TEST_F(CatalogDbTest, AnAliasKeepsItsBaseInUse) {
  const int16_t idx = OpenOrders();
  const int16_t alias = Cat().OpenVirtualRelation(u"Bestellungen", *Cat().GetRelation(idx));
  // The base table holds the lower slot, so the alias gets a higher one.
  ASSERT_GT(alias, idx);
  EXPECT_EQ(Cat().CountVirtualRelations(idx), 1);
  EXPECT_EQ(Cat().IsRelationInUse(idx), -175);
  // An alias has no table of its own to delete and is refused with 155. Closing it, as below, is
  // the way to remove it.
  EXPECT_EQ(Cat().DeleteTable(alias, TRelFieldsMode::rfmAll, {}, true), -155);
  EXPECT_EQ(S.LastError(), Message(155, {String(u"Bestellungen")}));
  ASSERT_EQ(Cat().TryCloseRelation(alias, true, true), 0);
  // With the alias gone, the default accessor is the only user left.
  EXPECT_EQ(Cat().IsRelationInUse(idx), 0);
}

// The slot walks visit only the placed relations: a gap left by a closed
// relation is found, and the relations beyond it still are.
TEST_F(CatalogDbTest, AClosedRelationLeavesAGapThatIsUsedFirst) {
  const int16_t orders = OpenOrders();
  ASSERT_EQ(orders, 1);
  for (int16_t i = 2; i <= 4; ++i) {
    ASSERT_EQ(Cat().OpenVirtualRelation(u"Alias" + platform::rtl::IntToStr(i), *Cat().GetRelation(orders)), i);
  }
  EXPECT_EQ(Cat().GetFreeRltnIdx(), 5);
  // Leaves slots 1, 2 and 4 filled, with a gap at 3.
  ASSERT_EQ(Cat().TryCloseRelation(3, true, true), 0);
  EXPECT_EQ(Cat().GetFreeRltnIdx(), 3);
  EXPECT_EQ(Cat().FindRltnIdx(u"Alias3"), 0);
  // A search that stopped at the first empty slot would miss this one.
  EXPECT_EQ(Cat().FindRltnIdx(u"Alias4"), 4);
  EXPECT_EQ(Cat().CountVirtualRelations(orders), 2);
  // This is the highest slot in use, not the number of relations, which is 3 here.
  EXPECT_EQ(Cat().MaxRltnIdx(), 4);
  EXPECT_EQ(Cat().OpenVirtualRelation(u"Again", *Cat().GetRelation(orders)), 3);
  // With the gap filled again, the next free slot is the one after the highest.
  EXPECT_EQ(Cat().GetFreeRltnIdx(), 5);
}

// A name that no open relation has comes back unchanged. A name in use is kept as the beginning of
// a new one that is still free.
TEST_F(CatalogDbTest, CalcTemporaryTableName) {
  EXPECT_EQ(Cat().CalcTemporaryTableName(u"Res"), u"Res");
  ASSERT_EQ(OpenOrders(), 1);
  const String name = Cat().CalcTemporaryTableName(u"Orders");
  EXPECT_NE(name, u"Orders");
  EXPECT_EQ(name.substr(0, 6), u"Orders");
  EXPECT_EQ(Cat().FindRltnIdx(name), 0);
}

TEST_F(CatalogDbTest, CreateTableChecksItsArguments) {
  TQvlColumnDefs none;
  // An empty column list is refused before anything else is needed, with a reason as the second
  // argument of message 117.
  EXPECT_EQ(Cat().CreateTable(u"Empty", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, none, nullptr,
                              nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            -117);
  EXPECT_EQ(S.LastError(), Message(117, {String(u"Empty"), String(u"No columns")}));

  struct TCase {
    String Path;
    int16_t Level;
    int16_t Result;
    String File;  // created, when Result is 0
  };
  // Levels 0 and 7 are both accepted. A name with an extension is refused, even with the right
  // one, and so is a name with a path. A name that is open already gives 35 instead of 58.
  const TCase cases[] = {
      {u"Level0", 0, 0, u"shop/Level0.qvlt"},
      {u"Level7", 7, 0, u"shop/Level7.qvlt"},
      {u"Wrong.dat", 6, -58, String()},
      {u"Wrong.qvlt", 4, -58, String()},
      {u"../Escape", 6, -58, String()},
      {u"/tmp/Escape", 6, -58, String()},
      {u"Orders", 6, -35, String()},
  };
  // Needed for the last case, and the reason why the highest index below is 1 and not 0.
  ASSERT_EQ(OpenOrders(), 1);
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Path));
    EXPECT_EQ(CreateOrders(Cat(), c.Path, c.Level), c.Result) << S.LastError();
    if (c.Result == 0) {
      EXPECT_TRUE(Folder.Exists(c.File));
    }
    if (c.Result == -58) {
      // Unlike message 37, this one repeats the path exactly as it was given.
      EXPECT_EQ(S.LastError(), Message(58, {c.Path}));
    }
  }
  // "../Escape" would have ended up here, next to the database folder.
  EXPECT_FALSE(Folder.Exists(u"Escape.qvlt"));
  EXPECT_EQ(Cat().MaxRltnIdx(), 1) << "no table is left in a slot";

  TQvlColumnDefs columns;
  AddWide(columns, u"Name", 20);
  // The columns are valid this time, so the unknown collation is the one thing left to refuse.
  EXPECT_EQ(Cat().CreateTable(u"Sorted", u"NoSuchCollation", TQvlEncryptionMethod::temNone, String(), 6, 10,
                              columns, nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            -138);
  EXPECT_EQ(S.LastError(), Message(138, {String(u"NoSuchCollation")}));
}

TEST_F(CatalogDbTest, ATableWhoseIndexFailsLeavesNoFiles) {
  TQvlColumnDefs columns;
  AddWide(columns, u"Name", 20);
  TQvlNamedDefs indexes;
  // "Nope" is not among the columns, so the table itself can be created and the failure comes with
  // the index.
  indexes.Add(std::make_unique<TQvlSortDef>(u"ByNothing", u"Nope", false, false));
  EXPECT_LT(Cat().CreateTable(u"Half", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, columns, nullptr,
                              nullptr, nullptr, &indexes, TRelFieldsMode::rfmAll, nullptr),
            0);
  // The table file must be removed again when a later step fails; otherwise the name would stay
  // taken by a table without its index.
  EXPECT_FALSE(Folder.Exists(u"shop/Half.qvlt"));
  EXPECT_FALSE(Folder.Exists(u"shop/Half!ByNothing.qvli"));
  EXPECT_EQ(Cat().MaxRltnIdx(), 0);

  TQvlNamedDefs good;
  // The third argument makes the index unique, which is read back from the opened table at the
  // end.
  good.Add(std::make_unique<TQvlSortDef>(u"ByName", u"Name", true, false));
  ASSERT_EQ(Cat().CreateTable(u"Whole", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, columns, nullptr,
                              nullptr, nullptr, &good, TRelFieldsMode::rfmAll, nullptr),
            0)
      << S.LastError();
  EXPECT_TRUE(Folder.Exists(u"shop/Whole!ByName.qvli"));
  const int16_t idx = Cat().TryOpenTable(u"Whole", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(idx, 0) << S.LastError();
  const int16_t slot = Table(idx)->DecodeAccessName(u"ByName");
  ASSERT_GE(slot, 0);
  EXPECT_TRUE(Table(idx)->GetIndexFile(static_cast<TQvlIndexNo>(slot))->Unique());
}

// Covers key names, the primary key and foreign keys. Kunden must exist before Rechnungen can
// refer to it.
TEST_F(CatalogDbTest, CreateTableWithKeysAndForeignKeys) {
  TQvlColumnDefs columns;
  AddWide(columns, u"Nummer", 10);
  AddWide(columns, u"Kunde", 20);
  TQvlNamedDefs twice;
  twice.Add(std::make_unique<TQvlCandidateKeyDef>(u"K", u"Nummer", false));
  // "k" differs from "K" only in case, and that counts as the same name. The message names the
  // second of the two.
  twice.Add(std::make_unique<TQvlCandidateKeyDef>(u"k", u"Kunde", false));
  EXPECT_EQ(Cat().CreateTable(u"Twice", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, columns, &twice,
                              nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            -71);
  EXPECT_EQ(S.LastError(), Message(71, {String(u"k")}));

  TQvlNamedDefs keys;
  // An unnamed primary key on Nummer. It gives the table a primary index, which is why PrimIndexNo
  // is not negative.
  keys.Add(std::make_unique<TQvlCandidateKeyDef>(String(), u"Nummer", true));
  ASSERT_EQ(Cat().CreateTable(u"Kunden", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, columns, &keys,
                              nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            0)
      << S.LastError();
  const int16_t kunden = Cat().TryOpenTable(u"Kunden", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(kunden, 0) << S.LastError();
  EXPECT_GE(Table(kunden)->PrimIndexNo(), 0);

  TQvlNamedDefs foreign;
  foreign.Add(std::make_unique<TQvlForeignKeyDef>(String(), u"Kunde", u"Kunden", u"Nummer",
                                                  TQvlReferentialAction::traNone, TQvlReferentialAction::traCascade));
  TQvlNamedDefs orphan;
  // Refers to a table that does not exist, so the creation fails with 88 and names the missing
  // table.
  orphan.Add(std::make_unique<TQvlForeignKeyDef>(String(), u"Kunde", u"Nirgends", u"Nummer",
                                                 TQvlReferentialAction::traNone, TQvlReferentialAction::traNone));
  EXPECT_EQ(Cat().CreateTable(u"Lost", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, columns, nullptr,
                              nullptr, &orphan, nullptr, TRelFieldsMode::rfmAll, nullptr),
            -88);
  EXPECT_EQ(S.LastError(), Message(88, {String(u"Nirgends")}));
  ASSERT_EQ(Cat().CreateTable(u"Rechnungen", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, columns,
                              nullptr, nullptr, &foreign, nullptr, TRelFieldsMode::rfmAll, nullptr),
            0)
      << S.LastError();
  const int16_t bills = Cat().TryOpenTable(u"Rechnungen", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(bills, 0) << S.LastError();
  ASSERT_EQ(Table(bills)->GetIntegrityRuleCount(), 1);
  // The key was defined without a name, so the engine gave it one.
  EXPECT_EQ(Table(bills)->GetIntegrityRule(0)->Name(), u"FK1");
}

TEST_F(CatalogDbTest, ARelationColumnGetsItsLinkTable) {
  ASSERT_EQ(CreateOrders(Cat(), u"Parts"), 0);
  TQvlColumnDefs noId;
  AddWide(noId, u"Name", 20);
  // A relation column needs a record id column in the same table. Without one the creation fails
  // with 64 and leaves no file.
  AddRelation(noId, u"Teile", u"Parts");
  EXPECT_EQ(Cat().CreateTable(u"NoId", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, noId, nullptr,
                              nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            -64);
  EXPECT_EQ(S.LastError(), Message(64, {String(u"NoId")}));
  EXPECT_FALSE(Folder.Exists(u"shop/NoId.qvlt"));

  TQvlColumnDefs columns;
  AddRecordId(columns, u"Id");
  AddWide(columns, u"Name", 20);
  AddRelation(columns, u"Teile", u"Parts");
  ASSERT_EQ(Cat().CreateTable(u"T", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, columns, nullptr,
                              nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            0)
      << S.LastError();
  // The link table has a name made of the table, "!rel_" and the relation column.
  ASSERT_TRUE(Folder.Exists(u"shop/T!rel_Teile.qvlt"));
  const int16_t link = Cat().TryOpenTable(u"T!rel_Teile", String(), kQvlRightsAccess, false, false);
  ASSERT_GT(link, 0) << S.LastError();
  TQvlRelation* rel = Cat().GetRelation(link);
  ASSERT_EQ(rel->ColumnCount(), 2);
  // Its two link columns are named after the tables they connect: the owner T first, then the
  // referenced Parts.
  EXPECT_EQ(rel->GetFieldName(1), u"O-T");
  EXPECT_EQ(rel->GetFieldName(2), u"R-Parts");
  EXPECT_EQ(rel->GetDataType(1), kQvlTypeLink);
  // Closed again, so that finding it open below can only be the result of opening T.
  ASSERT_EQ(Cat().TryCloseRelation(link, false, true), 0);

  // Opening the table opens the link table it needs; deleting it deletes both.
  const int16_t t = Cat().TryOpenTable(u"T", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(t, 0) << S.LastError();
  EXPECT_GT(Cat().FindRltnIdx(u"T!rel_Teile"), 0);
  EXPECT_EQ(Cat().DeleteTable(u"T", String(), TRelFieldsMode::rfmAll, {}), 0) << S.LastError();
  EXPECT_FALSE(Folder.Exists(u"shop/T.qvlt"));
  EXPECT_FALSE(Folder.Exists(u"shop/T!rel_Teile.qvlt"));
  // Parts is merely referred to, so it survives the deletion of T and its link table.
  EXPECT_TRUE(Folder.Exists(u"shop/Parts.qvlt"));
}

TEST_F(CatalogDbTest, DeleteTableRemovesTheTablesFiles) {
  ASSERT_EQ(CreateOrders(Cat(), u"Gone"), 0);
  ASSERT_TRUE(Folder.Exists(u"shop/Gone.qvlt"));
  // The table is not open at this point; deleting by name takes care of that itself.
  EXPECT_EQ(Cat().DeleteTable(u"Gone", String(), TRelFieldsMode::rfmAll, {}), 0) << S.LastError();
  EXPECT_FALSE(Folder.Exists(u"shop/Gone.qvlt"));
  EXPECT_EQ(Cat().FindRltnIdx(u"Gone"), 0);
  // A second deletion finds no table and gives the same code as opening an unknown name.
  EXPECT_EQ(Cat().DeleteTable(u"Gone", String(), TRelFieldsMode::rfmAll, {}), -37);
}

TEST_F(CatalogDbTest, ATemporaryTableIsDeletedWhenClosed) {
  TQvlColumnDefs columns;
  AddWide(columns, u"Wert", 10);
  const int16_t idx = Cat().CreateAndOpenTempTable(u"Result", columns);
  ASSERT_GT(idx, 0) << S.LastError();
  TQvlBaseTable* table = Table(idx);
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->Temporary);
  const String file = table->FileName();
  // The name begins with the given one and an underscore, in the private folder. The rest is left
  // open, since the engine chooses it.
  EXPECT_EQ(file.rfind(S.Services().PrivateDir() + u"Result_", 0), 0u);
  // The engine's own temporary tables are kept in memory, not on disk.
  TmkFileSystem* fs = table->GetFileSystem();
  ASSERT_NE(fs, nullptr);
  EXPECT_NE(fs, S.Services().OSFileSystem());
  // The same path is asked for in two places: it exists in the table's own file system, but not on
  // disk.
  EXPECT_TRUE(fs->FileExists(file));
  EXPECT_FALSE(std::filesystem::exists(StringToUtf8(file)));
  EXPECT_TRUE(table->Exclusive());
  ASSERT_EQ(Cat().TryCloseRelation(idx, true, true), 0) << S.LastError();
  // The file system object must outlive the table, as it is asked here after the relation is gone.
  EXPECT_FALSE(fs->FileExists(file));
  EXPECT_FALSE(std::filesystem::exists(StringToUtf8(file)));
  EXPECT_FALSE(Cat().IsValidRltnIdx(idx));
}

// The sweep closes every temporary that nobody needs, also one that only a
// temporary closed after it (in the same sweep) still needed: here a
// temporary table in a lower slot than the alias over it.
TEST_F(CatalogDbTest, TheSweepClosesATemporaryFreedByAnotherOnesClosing) {
  // An ordinary table, there to show that the sweep leaves what is not temporary.
  const int16_t orders = Cat().TryOpenTable(u"Orders", String(), 15, true, false);
  ASSERT_GT(orders, 0) << S.LastError();
  TQvlColumnDefs columns;
  AddLongInt(columns, u"Wert");
  const int16_t table = Cat().CreateAndOpenTempTable(u"Result", columns);
  ASSERT_GT(table, 0) << S.LastError();
  const int16_t alias = Cat().OpenVirtualRelation(u"AliasForResult", *Cat().GetRelation(table));
  ASSERT_GT(alias, table) << S.LastError();
  // An alias is not temporary by itself, and the sweep would otherwise leave it open along with
  // the table under it.
  Cat().GetRelation(alias)->Temporary = true;
  // Proves that the alias holds the table. The table has the lower slot, so one pass in slot order
  // would meet it while it is still in use.
  EXPECT_EQ(Cat().IsRelationInUse(table), -175);
  Cat().CloseUnneededTables(true, false);
  EXPECT_FALSE(Cat().IsValidRltnIdx(alias));
  EXPECT_FALSE(Cat().IsValidRltnIdx(table));
  // Not temporary: left open.
  EXPECT_TRUE(Cat().IsValidRltnIdx(orders));
}

// Writing a temporary table's pages back into its memory file makes nothing
// durable: they stay in the cache, and the table reads its rows from there.
// A table that is no longer temporary writes them at its next flush.
TEST_F(CatalogDbTest, ATemporaryTableInMemoryKeepsItsChangedPagesInTheCache) {
  TQvlColumnDefs columns;
  AddLongInt(columns, u"Wert");
  const int16_t idx = Cat().CreateAndOpenTempTable(u"Result", columns);
  ASSERT_GT(idx, 0) << S.LastError();
  TQvlBaseTable* table = Table(idx);
  ASSERT_NE(table, nullptr);
  TmkFileSystem* fs = table->GetFileSystem();
  ASSERT_NE(fs, nullptr);
  const String file = table->FileName();
  // Asks the file system for the stored size of the file, not the table for its own idea of it.
  // Gives -1 when the file is not found; a successful find must be closed again.
  const auto storedSize = [&] {
    TmkFindFileRec found;
    if (!fs->FindFirstFile(file, 0, found)) return int64_t{-1};
    const int64_t size = found.Size;
    fs->FindFileClose(found);
    return size;
  };
  // The size right after creation is the yardstick for both flushes.
  const int64_t created = storedSize();
  ASSERT_GE(created, 0);
  const std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()), 0);
  for (int32_t i = 0; i < 500; ++i) ASSERT_GT(table->AppendRecord(record.data(), {}), 0) << S.LastError();
  // The flush reports success although it writes nothing to the memory file, so its result alone
  // does not show that data was stored.
  ASSERT_EQ(table->Flush(false), 0);
  EXPECT_EQ(storedSize(), created);
  // The rows are still counted, although the file has not grown.
  EXPECT_EQ(table->GetRecordCount(), 500);
  // Switching the flag off makes the next flush write the pages that were held back.
  table->Temporary = false;
  ASSERT_EQ(table->Flush(false), 0);
  EXPECT_GT(storedSize(), created);
  // Set again so that the table is closed as the temporary table it was created as.
  table->Temporary = true;
  ASSERT_EQ(Cat().TryCloseRelation(idx, true, true), 0) << S.LastError();
}

TEST_F(CatalogDbTest, GetTableNamesListsTheTablesOfTheFolder) {
  ASSERT_EQ(CreateOrders(Cat(), u"Kunden"), 0);
  // Names beginning with "sys_" are real tables but are left out of the list.
  ASSERT_EQ(CreateOrders(Cat(), u"sys_Hidden"), 0);
  // A file with a foreign extension must not be taken for a table.
  Folder.Write(u"shop/notes.txt", "x");
  platform::rtl::TStringList names;
  Cat().GetTableNames(names);
  std::vector<String> listed;
  for (size_t i = 0; i < names.Count(); ++i) listed.push_back(names[i]);
  // Sorted because the test makes no demand on the order of the listing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<String>{u"Kunden", u"Orders"}));
  Cat().OpenAllTables();
  // Two and not three: the hidden table is not opened either.
  EXPECT_EQ(Cat().RelationCount(), 2);
}

TEST_F(CatalogDbTest, ExistsTableAddTableAndRemoveTable) {
  struct TCase {
    String Path;
    bool Exists;
  };
  // The extension may be left out or given, but it must be the right one. A full path into the
  // database's folder works too.
  const TCase cases[] = {{u"Orders", true},          {u"Orders.qvlt", true}, {u"Orders.dat", false},
                         {u"Nothing", false},        {Db + u"/Orders", true}, {Db + u"/Orders.qvlt", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Path));
    EXPECT_EQ(Cat().ExistsTable(c.Path), c.Exists);
  }
  // Removing a table that is not open is no error.
  EXPECT_EQ(Cat().RemoveTable(u"Orders"), 0) << "not open";
  const int16_t idx = Cat().AddTable(u"Orders", String(), kQvlRightsAccess, false);
  ASSERT_EQ(idx, 1) << S.LastError();
  EXPECT_EQ(Cat().RemoveTable(u"Orders"), 0);
  EXPECT_FALSE(Cat().IsValidRltnIdx(idx));
  // RemoveTable takes the table out of the catalog and leaves its files, whereas DeleteTable
  // deletes them.
  EXPECT_TRUE(Folder.Exists(u"shop/Orders.qvlt")) << "its files stay";
  // Folder and extension are ignored in the comparison, but upper and lower case are told apart.
  EXPECT_TRUE(TQvlCatalog::IsTableNameEqual(u"/a/Orders.qvlt", u"Orders"));
  EXPECT_FALSE(TQvlCatalog::IsTableNameEqual(u"Orders", u"orders"));
}

TEST_F(CatalogDbTest, FindFieldAndEnumValues) {
  ASSERT_EQ(CreateOrders(Cat(), u"Kunden"), 0);
  const int16_t orders = OpenOrders();
  const int16_t kunden = Cat().TryOpenTable(u"Kunden", String(), kQvlRightsAccess, true, false);
  TQvlRltnIdxSet both = RltnIdxSetOf(orders);
  IncludeRltnIdx(both, kunden);
  struct TCase {
    String Name;
    TQvlRltnIdxSet Set;
    bool Found;
    TQvlRltnIdx Idx;
    int16_t FieldNo;
  };
  const TCase cases[] = {
      {u"menge", both, true, orders, 2},          {u"Kunden.Menge", both, true, kunden, 2},
      {u"Kunden.Menge", RltnIdxSetOf(orders), false, 0, 0}, {u"Preis", both, false, 0, 0},
      {u"Orders.Name", both, true, orders, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Name));
    TQvlRltnIdx idx = 0;
    int16_t no = 0;
    EXPECT_EQ(Cat().FindField(c.Name, c.Set, false, idx, no), c.Found);
    // Index and field number are compared only for a hit, as the test makes no demand on them
    // otherwise.
    if (c.Found) {
      EXPECT_EQ(idx, c.Idx);
      EXPECT_EQ(no, c.FieldNo);
    }
  }
  // Neither table knows this enum value, and the answer for that is 0.
  EXPECT_EQ(Cat().GetEnumValue(u"Rot", both, orders), 0);
}

TEST_F(CatalogDbTest, TheUnlockPassGivesBackIdleLockFileLocks) {
  const int16_t idx = OpenOrders();
  TQvlBaseTable* table = Table(idx);
  // After EndRead the lock in the lock file is kept for the time being, so there is something for
  // the pass to give back.
  ASSERT_EQ(table->BeginRead(true), 0);
  table->EndRead();
  // The pass gets a time one second ahead, which makes the lock look idle without any waiting.
  Cat().CheckUnlockPass(platform::os::GetTickCount() + 1000);
  EXPECT_EQ(table->UnlockAction(), TQvlTableLockType::tltNone);
}

TEST_F(CatalogDbTest, TheUnlockThreadRunsPassesAndStopsAtOnce) {
  TQvlUnlockThread thread(Cat());
  // No pass may run before Start, so the test can read the counter at 0.
  EXPECT_EQ(thread.Passes(), 0u) << "created suspended";
  thread.Start();
  // Progress, not speed: wait (generously) for the first passes.
  for (int i = 0; i < 2000 && thread.Passes() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above gives up after about two seconds, so this fails instead of hanging if the
  // thread does not run.
  EXPECT_GE(thread.Passes(), 2u);
  thread.Terminate();
  // Terminate asks the thread to end; WaitFor returns when it has ended. The counter must be read
  // after that, or a last pass could still change it.
  thread.WaitFor();
  EXPECT_TRUE(thread.Terminated());
  const uint64_t passes = thread.Passes();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(thread.Passes(), passes);
}

// The unlock thread walks the slots while the session thread fills and frees
// them: every table is opened, read (leaving a lock for the thread to give
// back) and closed again while passes run.
TEST_F(CatalogDbTest, TablesOpenAndCloseWhileTheUnlockThreadWalksTheSlots) {
  for (int round = 0; round < 300; ++round) {
    const int16_t idx = OpenOrders();
    // The slot is free again after each round, so Orders gets index 1 every time.
    ASSERT_EQ(idx, 1) << S.LastError();
    TQvlBaseTable* table = Table(idx);
    ASSERT_EQ(table->BeginRead(true), 0);
    table->EndRead();
    // In every third round the pause gives the thread time to meet the table with its idle lock.
    // In the others the table is closed right after reading, so that closing and a pass can
    // coincide.
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Cat().TryCloseRelation(idx, false, true), 0) << S.LastError();
    // The slot must be empty as soon as the close returns, even if a pass was running.
    ASSERT_EQ(Cat().GetRelation(idx), nullptr);
  }
}

TEST_F(CatalogDbTest, ClosingTheCatalogEmptiesItsSlotsAndTheRelationList) {
  const int16_t idx = OpenOrders();
  const int16_t alias = Cat().OpenVirtualRelation(u"Bestellungen", *Cat().GetRelation(idx));
  ASSERT_GT(alias, 0);
  // The handle is worked out while the relation is open, so the same value can be looked up before
  // and after the close.
  const int16_t hdl = Cat().CalcRltnHdl(idx);
  EXPECT_EQ(GlobalRelationList().GetRelation(hdl), Cat().GetRelation(idx));
  S.Session->CloseDb();
  EXPECT_FALSE(Cat().IsOpen());
  // Both the table and its alias must go, though the alias keeps its base in use.
  EXPECT_EQ(Cat().MaxRltnIdx(), 0);
  EXPECT_EQ(Cat().AccessorSet().AccessorCount(), 0);
  // The global list is shared beyond this catalog, so a relation left in it would be a pointer to
  // a destroyed object.
  EXPECT_EQ(GlobalRelationList().GetRelation(hdl), nullptr);
  EXPECT_EQ(GlobalRelationList().GetRelation(Cat().CalcRltnHdl(alias)), nullptr);
  // The catalog opens again after a close.
  ASSERT_EQ(S.Session->OpenDb(), 0) << S.LastError();
  // Index 1 again shows that the reopened catalog starts with empty slots.
  EXPECT_EQ(OpenOrders(), 1);
}

}  // namespace
}  // namespace engine::catalog_test
