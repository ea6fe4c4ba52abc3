// The base table's index slots: user indexes and their files, the index-name
// list and count other sessions pick up, system indexes of candidate keys,
// foreign-key indexes made at set-up, renaming and removing indexes.
#include <gtest/gtest.h>

#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlSession.h"
#include "tests/engine/tables/table/TableFixture.h"

namespace engine::table_test {
namespace {

// Both sessions work on the same folder, which is what lets one test watch another session's index
// appear. Folder is declared first and so destroyed last, after the sessions that use it.
class BaseTableIndexTest : public ::testing::Test {
 protected:
  // The fixed seed makes whatever draws from the generator repeat from run to run. Orders.qvlt is
  // made through session A; the tests open it themselves.
  void SetUp() override {
    platform::rtl::RandSeed(13);
    CreateOrders(A, u"Orders.qvlt");
  }

  TTableFolder Folder;
  TSession A{Folder.Dir, 1, 101};
  TSession B{Folder.Dir, 2, 102};
};

TEST_F(BaseTableIndexTest, AUserIndexGetsItsFileAndIsListedInTheDataFile) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  // Bert goes in before Anna, so record order and name order differ: Anna is record 2, and the
  // first index entry has to name 2 rather than 1.
  AppendOrder(*table, u"Bert", 2);
  AppendOrder(*table, u"Anna", 1);
  const int16_t slot = table->CreateUserIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc());
  ASSERT_GE(slot, 0) << StringToUtf8(A.Services.LastErrorMsg());
  EXPECT_TRUE(Folder.Exists(u"Orders!ByName.qvli"));
  EXPECT_EQ(table->DataFile()->IndexNames(), (std::vector<String>{u"ByName"}));
  // The lookup ignores case: "byname" finds the slot of "ByName".
  EXPECT_EQ(table->DecodeAccessName(u"byname"), slot);
  auto entry = std::make_unique<TQvlLongIndexInfo>();
  ASSERT_EQ(table->FindFirstIndexInfo(static_cast<TQvlIndexNo>(slot), entry->Item.data()), 0);
  EXPECT_EQ(entry->DateiVerweis(), 2) << "Anna sorts first";
  // Neither building the index nor reading its first entry may leave a read lock behind.
  EXPECT_EQ(table->CountReadLocks(), 0);

  // A name already taken is refused even for another column, and a user index may not take a name
  // starting with "sys_", the prefix the generated names of candidate keys carry.
  EXPECT_EQ(table->CreateUserIndex(u"ByName", u"Menge", false, 0, TQvlProgressFunc()), -23);
  EXPECT_EQ(table->CreateUserIndex(u"sys_Mine", u"Menge", false, 0, TQvlProgressFunc()), -176);
  table->Close();

  // A second table object starts without the first one's slots, so finding ByName here shows that
  // the name was stored with the data file and its index file opened again.
  auto reopened = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(reopened);
  const int16_t again = reopened->DecodeAccessName(u"ByName");
  ASSERT_GE(again, 0) << "taken up from the data file's list";
  EXPECT_TRUE(reopened->GetIndexFile(static_cast<TQvlIndexNo>(again))->IsOpen());
}

TEST_F(BaseTableIndexTest, AnotherSessionTakesUpANewIndexAtItsNextLock) {
  auto other = B.Open(u"Orders.qvlt");
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(other && table);
  ReleaseIdle(*other);
  ASSERT_GE(table->CreateUserIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc()), 0)
      << StringToUtf8(A.Services.LastErrorMsg());
  ReleaseIdle(*table);
  // Until B takes a lock it works with the list it read on opening. The negative answer proves
  // that the following BeginRead, and not something earlier, brings the index in.
  EXPECT_LT(other->DecodeAccessName(u"ByName"), 0);
  ASSERT_EQ(other->BeginRead(true), 0);
  EXPECT_GE(other->DecodeAccessName(u"ByName"), 0);
  other->EndRead();
}

TEST_F(BaseTableIndexTest, UnnamedCandidateKeysGetSystemIndexNames) {
  // Both keys come without a name. The flag marks the first as the primary key, which becomes
  // sys_Primary; the other one becomes sys_Unique1.
  TQvlNamedDefs keys;
  keys.Add(std::make_unique<TQvlCandidateKeyDef>(String(), u"Name", true));
  keys.Add(std::make_unique<TQvlCandidateKeyDef>(String(), u"Menge", false));
  {
    auto table = A.Table(u"Keyed.qvlt");
    table->SetLevel(6);
    table->SetCapacity(100);
    AddColumnOk(*table, u"Name", kQvlTypeString, 20);
    AddColumnOk(*table, u"Menge", kQvlTypeLongInt);
    ASSERT_EQ(table->NewFile(A.Services.DataFileSystem(), nullptr, &keys, nullptr), 0);
    table->Close();
  }
  auto table = A.Open(u"Keyed.qvlt");
  ASSERT_TRUE(table);
  ASSERT_GE(table->PrimIndexNo(), 0);
  TQvlIndexFile* primary = table->GetIndexFile(table->PrimIndexNo());
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->Name(), u"sys_Primary");
  EXPECT_TRUE(primary->IsPrimaryKey());
  EXPECT_TRUE(primary->IsOpen()) << "built at set-up";
  EXPECT_GE(table->DecodeAccessName(u"sys_Unique1"), 0);
  EXPECT_EQ(table->GetRealIndexName(u"sys_Primary"), u"sys_Primary");
  // The generated name is also entered in the key's definition, not just in the index slot.
  EXPECT_EQ(table->GetCandidateKeyDef(1)->Name(), u"sys_Unique1");
  EXPECT_TRUE(table->DataFile()->IndexNames().empty()) << "system indexes are not listed";
}

TEST_F(BaseTableIndexTest, AForeignKeyWithoutIndexGetsOneAtSetup) {
  // Ties the relation units to the scope of the test. Being the first local it is destroyed last,
  // after parent, child and orphan, also when an ASSERT leaves the test early.
  struct TRelationUnits {
    TRelationUnits() { StartRelationUnits(); }
    ~TRelationUnits() { StopRelationUnits(); }
  } units;
  // The parent table, open in the session's catalog as relation 2.
  {
    auto creator = A.Table(u"Kunden.qvlt");
    creator->SetLevel(6);
    creator->SetCapacity(100);
    AddColumnOk(*creator, u"Nr", kQvlTypeLongInt);
    ASSERT_EQ(creator->NewFile(A.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
    creator->Close();
  }
  auto parent = A.Open(u"Kunden.qvlt");
  ASSERT_TRUE(parent);
  // The unique index on Nr is what the foreign key refers to; its slot is compared with the rule's
  // ParentIndexNo below.
  ASSERT_GE(parent->CreateUserIndex(u"ByNr", u"Nr", true, 0, TQvlProgressFunc()), 0);
  parent->SetRltnIdx(2);
  const int16_t parentHdl = TRelationList::CalcRltnHdl(A.Services.SessionHdl(), 2);
  // The list is handed a plain pointer while the unique_ptr keeps ownership, so the entry has to
  // be removed before parent goes away.
  GlobalRelationList().SetRelation(parentHdl, parent.get());
  // Set-up finds a parent by name through this hook. Kunden gives 2, the number the table was
  // registered under; other names give 0.
  A.Services.OnFindRltnIdx = [](const String& Name) { return TQvlRltnIdx(Name == u"Kunden" ? 2 : 0); };

  TQvlNamedDefs foreignKeys;
  foreignKeys.Add(std::make_unique<TQvlForeignKeyDef>(u"KundeFK", u"KundeNr", u"Kunden", u"Nr",
                                                      TQvlReferentialAction::traNone, TQvlReferentialAction::traNone));
  {
    auto table = A.Table(u"Auftraege.qvlt");
    table->SetLevel(6);
    table->SetCapacity(100);
    AddColumnOk(*table, u"KundeNr", kQvlTypeLongInt);
    ASSERT_EQ(table->NewFile(A.Services.DataFileSystem(), nullptr, nullptr, &foreignKeys), 0);
    table->Close();
  }
  auto child = A.Open(u"Auftraege.qvlt");
  ASSERT_TRUE(child);
  // The index made for the key is named "IR_" plus the name of the foreign key and gets a file
  // like a user index.
  const int16_t made = child->DecodeAccessName(u"IR_KundeFK");
  ASSERT_GE(made, 0);
  EXPECT_TRUE(Folder.Exists(u"Auftraege!IR_KundeFK.qvli"));
  ASSERT_EQ(child->GetIntegrityRuleCount(), 1);
  EXPECT_EQ(child->GetIntegrityRule(0)->ChildIndexNo(), made);
  EXPECT_EQ(child->GetIntegrityRule(0)->ParentIndexNo(), parent->DecodeAccessName(u"ByNr"));

  // Without the parent the set-up fails, unless forced.
  GlobalRelationList().RemoveRelation(parentHdl);
  child->Close();
  // Open and Setup are called one by one here to show where it fails: the file itself opens, and
  // the missing parent is noticed in Setup.
  auto orphan = A.Table(u"Auftraege.qvlt");
  ASSERT_EQ(orphan->Open(false), 0);
  EXPECT_EQ(orphan->Setup(false), -184);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Parent table \"Kunden\" could not be found or opened");
}

TEST_F(BaseTableIndexTest, RenamingTakesTheIndexFilesAlong) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  ASSERT_GE(table->CreateUserIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc()), 0);
  // The index keeps its own name; only the table part of its file name changes. Afterwards it must
  // be open again under the new file.
  ASSERT_EQ(table->Rename(u"Bestellungen"), 0) << StringToUtf8(A.Services.LastErrorMsg());
  EXPECT_TRUE(Folder.Exists(u"Bestellungen!ByName.qvli"));
  EXPECT_FALSE(Folder.Exists(u"Orders!ByName.qvli"));
  const int16_t slot = table->DecodeAccessName(u"ByName");
  ASSERT_GE(slot, 0);
  EXPECT_TRUE(table->GetIndexFile(static_cast<TQvlIndexNo>(slot))->IsOpen());
}

TEST_F(BaseTableIndexTest, RenamingAndDeletingAnIndex) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  const int16_t slot = table->CreateUserIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc());
  ASSERT_GE(slot, 0);
  const auto indexNo = static_cast<TQvlIndexNo>(slot);
  // Renaming keeps the slot, so indexNo stays good for the delete further down. File name and
  // stored list both follow the new name.
  ASSERT_EQ(table->RenameIndex(indexNo, u"NachName"), 0);
  EXPECT_TRUE(Folder.Exists(u"Orders!NachName.qvli"));
  EXPECT_FALSE(Folder.Exists(u"Orders!ByName.qvli"));
  EXPECT_EQ(table->DataFile()->IndexNames(), (std::vector<String>{u"NachName"}));

  TRecordingListener listener;
  table->AddAccessor(&listener);
  // The delete runs with an accessor attached, which must not keep it from succeeding. It empties
  // the slot, removes the file and takes the name off the list.
  ASSERT_EQ(table->DeleteIndex(indexNo), 0) << StringToUtf8(A.Services.LastErrorMsg());
  EXPECT_EQ(table->GetIndexFile(indexNo), nullptr);
  EXPECT_FALSE(Folder.Exists(u"Orders!NachName.qvli"));
  EXPECT_TRUE(table->DataFile()->IndexNames().empty());
  table->RemoveAccessor(&listener);
}

TEST_F(BaseTableIndexTest, FindIndexMakesATemporaryIndexOnDemand) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  std::unique_ptr<TQvlSortDef> def;
  ASSERT_GE(table->CalcIndexDefinition(u"Menge", false, def), 0);
  // Starts as true so that the check below proves FindIndex sets it even when it finds nothing.
  bool reverse = true;
  EXPECT_EQ(table->FindIndex(*def, TQvlIndexFindOptions(), reverse), -1);
  EXPECT_FALSE(reverse);
  // Without tifoCreate a miss is just -1; with it the same definition yields a new temporary
  // index. The last call, again without the option, must return that very slot.
  const TQvlSortNo made = table->FindIndex(*def, TQvlIndexFindOptions{TQvlIndexFindOption::tifoCreate}, reverse);
  ASSERT_GE(made, 0) << StringToUtf8(A.Services.LastErrorMsg());
  EXPECT_EQ(table->GetIndexFile(static_cast<TQvlIndexNo>(made))->Kind(), TQvlIndexKind::tikTemporary);
  EXPECT_EQ(table->FindIndex(*def, TQvlIndexFindOptions(), reverse), made) << "found again";
}

TEST_F(BaseTableIndexTest, IndexesNeedTheIndexRight) {
  // Read and write rights alone are not enough: creating an index is refused with its own code and
  // message.
  auto table = A.Open(u"Orders.qvlt", kQvlRightRead | kQvlRightWrite);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->CreateUserIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc()), -149);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Permission denied to create an index");
}

}  // namespace
}  // namespace engine::table_test
