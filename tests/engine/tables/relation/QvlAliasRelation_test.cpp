// The alias relation: its own name and listeners, the base's data, and the
// relaying of the base's notifications.
#include "engine/tables/relation/QvlAliasRelation.h"

#include <gtest/gtest.h>

#include "TestRelation.h"
#include "engine/storage/types/QvlData.h"

namespace engine::relation_test {
namespace {

class AliasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FBase.AddColumn(u"Name", kQvlTypeString);
    FBase.AddColumn(u"Id", kQvlTypeRecordId);
    FBase.SetRights(8);
    ASSERT_EQ(FBase.Open(false), 0);
    // The two indexes are placeholders without stored entries: the tests use only their numbers
    // and their identity.
    FBase.AddIndex(1, FFolder.Index(FServices, u"ByName", TQvlIndexKind::tikUser));
    FBase.AddIndex(2, FFolder.Index(FServices, u"ByDate", TQvlIndexKind::tikUser));
    FAlias = std::make_unique<TQvlVirtualRelation>(FServices, u"Copy1", FBase);
    FAlias->AddAccessor(&FOnAlias);
  }
  void TearDown() override {
    // FOnAlias is declared after FAlias and so is destroyed before it; without this call the alias
    // would be left with a dead listener. FAlias is null when a test has already destroyed it.
    if (FAlias) FAlias->RemoveAccessor(&FOnAlias);
  }

  TQvlServices FServices{1};
  TIndexFolder FFolder;
  TTestRelation FBase{FServices, u"Customers"};
  std::unique_ptr<TQvlVirtualRelation> FAlias;
  TRecordingListener FOnAlias;
};

TEST_F(AliasTest, NamesAreItsOwnEverythingElseTheBases) {
  EXPECT_FALSE(FAlias->Active());
  ASSERT_EQ(FAlias->Open(false), 0);
  EXPECT_TRUE(FAlias->Active());
  EXPECT_EQ(FAlias->Name(), u"Copy1");
  EXPECT_EQ(FAlias->FullName(), u"Copy1");
  EXPECT_EQ(FAlias->StdName(), u"Copy1");
  String tag;
  FAlias->GetListenerTag(tag);
  EXPECT_EQ(tag, u"VirtualRelation_Copy1");
  EXPECT_EQ(FAlias->Level(), 6);
  // 42 is the fixed count of a TTestRelation that holds no records, so the number can only come
  // from the base.
  EXPECT_EQ(FAlias->RecordCount(), 42);
  EXPECT_EQ(FAlias->LastIndexNo(), 2);
  EXPECT_EQ(FAlias->IndexCount(), 3);
  EXPECT_EQ(FAlias->GetIndexFile(2), FBase.GetIndexFile(2));
  EXPECT_EQ(FAlias->ColumnCount(), 2);
  EXPECT_NE(&FAlias->GetColumnDef(1), &FBase.GetColumnDef(1));  // a copy
  EXPECT_EQ(FAlias->RecordIdFieldNo(), 2);
  EXPECT_EQ(FAlias->Rights(), 8);
  ASSERT_NE(FAlias->RecBuffer(), nullptr);
  // The alias has a buffer of its own, so a record held there does not overwrite the one in the
  // base's buffer.
  EXPECT_NE(FAlias->RecBuffer(), FBase.RecBuffer());
  // The base's InitIndex would answer 0, so -82 shows that the alias refuses by itself.
  EXPECT_EQ(FAlias->InitIndex(u"X", TQvlSortDef(u"X")), -82);
  EXPECT_EQ(FAlias->Setup(false), 0);
}

TEST_F(AliasTest, BaseNotificationsReachTheAliasListeners) {
  // The listener is registered with the alias only. Whatever it records from these calls on the
  // base has therefore been passed on by the alias.
  FBase.NotifyClients(3, 10);
  FBase.NotifyRecordChanged(5);
  FBase.NotifyRelationChanged();
  FBase.NotifyRelationEmptied();
  EXPECT_EQ(FOnAlias.Deletes, (std::vector<std::pair<int32_t, int32_t>>{{3, 10}}));
  EXPECT_EQ(FOnAlias.Changed, std::vector<int32_t>{5});
  EXPECT_EQ(FOnAlias.RelationChanged, 1);
  EXPECT_EQ(FOnAlias.Emptied, 1);
  FAlias->ListenerIndexRemoved(1);
  EXPECT_EQ(FOnAlias.Removed, std::vector<TQvlIndexNo>{1});
}

TEST_F(AliasTest, AnAccessorOnTheAliasKeepsItsIndex) {
  FBase.SetActive(true);
  FOnAlias.ReadsIndex = 2;
  // The base does not know FOnAlias directly, so the refusal for index 2 shows that the question
  // travels through the alias. Index 1, which nobody reads, can go.
  EXPECT_EQ(FBase.CheckIndexRemovable(2), -116);
  EXPECT_EQ(FBase.CheckIndexRemovable(1), 0);
}

TEST_F(AliasTest, EditingIsAnsweredByTheFirstListenerThatEdits) {
  TRecordingListener second;
  FAlias->AddAccessor(&second);
  EXPECT_FALSE(FAlias->ListenerIsEditingRecord(7));
  second.Editing = 7;
  // The first listener says no, so the alias has to go on to the second one.
  EXPECT_TRUE(FAlias->ListenerIsEditingRecord(7));
  FOnAlias.Editing = 7;
  EXPECT_TRUE(FAlias->ListenerIsEditingRecord(7));
  // second is a local object and has to be unregistered before it goes out of scope.
  FAlias->RemoveAccessor(&second);
  TQvlVirtualRelation empty(FServices, u"Empty", FBase);
  EXPECT_FALSE(empty.ListenerIsEditingRecord(7));
}

TEST_F(AliasTest, CloseLeavesTheBaseOpenAndDestroyUnregisters) {
  ASSERT_EQ(FAlias->Open(false), 0);
  EXPECT_EQ(FAlias->Close(), 0);
  EXPECT_FALSE(FAlias->Active());
  EXPECT_EQ(FAlias->RecBuffer(), nullptr);
  EXPECT_TRUE(FBase.Active());
  EXPECT_EQ(FBase.ColumnCount(), 2);
  // The one accessor is the alias itself: closing it does not unregister it from the base, only
  // destroying it does.
  EXPECT_EQ(FBase.GetCountAccessors(), 1);
  // TearDown skips a null alias, so the listener has to be removed here, before the reset.
  FAlias->RemoveAccessor(&FOnAlias);
  FAlias.reset();
  EXPECT_EQ(FBase.GetCountAccessors(), 0);
  FBase.NotifyRelationChanged();  // no alias left to reach
}

TEST_F(AliasTest, OperationsGoToTheBase) {
  uint8_t buffer[8] = {};
  // 43 is what the base answers when it does not keep records.
  EXPECT_EQ(FAlias->AppendRecord(buffer, {}), 43);
  EXPECT_EQ(FAlias->GetLastRecordNo(), 42);
  EXPECT_EQ(FAlias->WaitRead(), 0);
  EXPECT_EQ(FAlias->EndRead(), 0);
  // The log is compared as a whole, so an additional lock call on the base would fail the test as
  // well.
  EXPECT_EQ(FBase.Calls, (std::vector<std::string>{"WaitRead", "EndRead"}));
  String text;
  EXPECT_EQ(FAlias->DoGetLinkString(9, text), 0);
  EXPECT_EQ(text, u"Record 9");
}

}  // namespace
}  // namespace engine::relation_test
