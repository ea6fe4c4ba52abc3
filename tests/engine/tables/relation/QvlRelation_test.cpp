// The relation base: notifications and their disabling, columns, opening and
// closing, and the rules for opening, rebuilding and removing indexes.
#include "engine/tables/relation/QvlRelation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "TestRelation.h"
#include "engine/storage/types/QvlData.h"

namespace engine::relation_test {
namespace {

class RelationTest : public ::testing::Test {
 protected:
  // The 3 is the session number and enters the relation's handle. The services come before the
  // relation because its constructor needs them.
  TQvlServices FServices{3};
  TTestRelation FRelation{FServices};
  TRecordingListener FFirst;
  TRecordingListener FSecond;
};

TEST_F(RelationTest, AFreshRelationHasNoIndexAndNoBuffer) {
  // With first number 0 and last number -1, a loop from first to last does not run at all on a
  // relation without indexes.
  EXPECT_EQ(FRelation.LastIndexNo(), -1);
  EXPECT_EQ(FRelation.IndexCount(), 0);
  EXPECT_EQ(FRelation.FirstIndexNo(), 0);
  EXPECT_EQ(FRelation.RecBuffer(), nullptr);
  EXPECT_TRUE(FRelation.UseEditLocks());
  uint8_t info[8] = {};
  EXPECT_EQ(FRelation.GetNativeSortInfo(1, info), -187);
}

// Disabling is counted. Each call with false raises the count and each call with true lowers it,
// so only the call that brings it back to 0 reports. With two disabling calls, the first enabling
// call stays silent and the second sends one RelationChanged.
TEST_F(RelationTest, ReEnablingNotificationsTwiceSendsOneRelationChanged) {
  FRelation.AddAccessor(&FFirst);
  FRelation.EnableNotifications(true);  // count already 0: nothing
  EXPECT_EQ(FFirst.RelationChanged, 0);
  FRelation.EnableNotifications(false);
  FRelation.EnableNotifications(false);
  // Notifications sent while disabled are dropped, not queued. The single RelationChanged at the
  // end stands in for them, so listeners must treat it as a reason to reread everything.
  FRelation.NotifyClients(3, 10);
  FRelation.NotifyRecordChanged(4);
  FRelation.NotifyRelationEmptied();
  FRelation.EnableNotifications(true);
  EXPECT_EQ(FFirst.RelationChanged, 0);
  FRelation.EnableNotifications(true);
  EXPECT_EQ(FFirst.RelationChanged, 1);
  EXPECT_TRUE(FFirst.Deletes.empty());
  EXPECT_TRUE(FFirst.Changed.empty());
  EXPECT_EQ(FFirst.Emptied, 0);
  // A surplus enabling call must neither notify nor push the count below 0, or a later disabling
  // call would have no effect.
  FRelation.EnableNotifications(true);
  EXPECT_EQ(FFirst.RelationChanged, 1);
}

TEST_F(RelationTest, ListenersHearEachNotificationOnceInOrder) {
  FRelation.AddAccessor(&FFirst);
  FRelation.AddAccessor(&FSecond);
  FRelation.NotifyClients(3, 10);
  FRelation.NotifyRecordChanged(7);
  FRelation.NotifyRelationChanged();
  FRelation.NotifyRelationEmptied();
  for (const auto* l : {&FFirst, &FSecond}) {
    // The pair holds the two arguments of NotifyClients unchanged and in their order.
    EXPECT_EQ(l->Deletes, (std::vector<std::pair<int32_t, int32_t>>{{3, 10}}));
    EXPECT_EQ(l->Changed, std::vector<int32_t>{7});
    EXPECT_EQ(l->RelationChanged, 1);
    EXPECT_EQ(l->Emptied, 1);
  }
  EXPECT_EQ(FRelation.GetCountAccessors(), 2);
  EXPECT_EQ(FRelation.GetAccessor(1), &FSecond);
  TRecordingListener stranger;
  // Removing a listener that was never added changes nothing, so the count stays at 2.
  FRelation.RemoveAccessor(&stranger);
  EXPECT_EQ(FRelation.GetCountAccessors(), 2);
  FRelation.RemoveAccessor(&FFirst);
  FRelation.NotifyRelationChanged();
  // The removed listener keeps its old count of 1, while the remaining one goes on to 2.
  EXPECT_EQ(FFirst.RelationChanged, 1);
  EXPECT_EQ(FSecond.RelationChanged, 2);
}

// A listener that leaves the relation while it is being told.
class TLeavingListener : public TRecordingListener {
 public:
  explicit TLeavingListener(TQvlRelation& R) : FRelation(R) {}
  // The call is counted first. The removal then changes the accessor list while
  // NotifyRelationChanged is still working through it, so the notifying loop must cope with a list
  // that shrinks.
  void ListenerRelationChanged() override {
    TRecordingListener::ListenerRelationChanged();
    FRelation.RemoveAccessor(this);
  }

 private:
  TQvlRelation& FRelation;
};

TEST_F(RelationTest, AListenerMayLeaveDuringANotification) {
  TLeavingListener leaving(FRelation);
  FRelation.AddAccessor(&leaving);
  FRelation.AddAccessor(&FFirst);
  FRelation.NotifyRelationChanged();
  EXPECT_EQ(leaving.RelationChanged, 1);
  EXPECT_EQ(FRelation.GetCountAccessors(), 1);
  FRelation.NotifyRelationChanged();
  EXPECT_EQ(leaving.RelationChanged, 1);
  // Two notifications were sent, but only one is required here: the test leaves open whether the
  // listener behind the leaving one is told in the first round.
  EXPECT_GE(FFirst.RelationChanged, 1);
}

TEST_F(RelationTest, ColumnsFlagsAndLookup) {
  FRelation.AddColumn(u"Name", kQvlTypeString);
  FRelation.AddColumn(u"Id1", kQvlTypeRecordId);
  FRelation.AddColumn(u"Notes", kQvlTypeMemo);
  FRelation.AddColumn(u"Id2", kQvlTypeRecordId);
  FRelation.AddColumn(u"Picture", kQvlTypeBlob);
  ASSERT_EQ(FRelation.Open(false), 0);
  // Columns 2 and 4 are both of type RecordId, and the last one found wins.
  EXPECT_EQ(FRelation.RecordIdFieldNo(), 4);  // the later one
  EXPECT_TRUE(FRelation.HasMemo());
  EXPECT_TRUE(FRelation.HasBlob());
  EXPECT_NE(FRelation.RecBuffer(), nullptr);
  // The second argument asks for a match of upper and lower case. Because columns count from 1, 0
  // can stand for not found.
  EXPECT_EQ(FRelation.FindColumn(u"NAME", false), 1);
  EXPECT_EQ(FRelation.FindColumn(u"NAME", true), 0);
  EXPECT_EQ(FRelation.FindColumn(u"Name", true), 1);
  EXPECT_EQ(FRelation.FindColumn(u"Nothing", false), 0);
  EXPECT_EQ(FRelation.GetDataType(3), kQvlTypeMemo);
  EXPECT_EQ(FRelation.StdName(), u"Orders");
  // Both sides are compared as standard names, without folder, table extension or case. Orders.bak
  // keeps its extension and therefore differs.
  EXPECT_TRUE(FRelation.IsSameTableName(u"/elsewhere/ORDERS.qvlt"));
  EXPECT_FALSE(FRelation.IsSameTableName(u"Orders.bak"));
}

TEST_F(RelationTest, CloseRefusedByDoCloseKeepsSchemaAndBuffer) {
  FRelation.AddColumn(u"Name", kQvlTypeString);
  ASSERT_EQ(FRelation.Open(false), 0);
  // A refused close has to leave the relation usable. Close passes on the code from DoClose and
  // gives up columns and buffer only after DoClose has succeeded, so the caller can try again.
  FRelation.DoCloseResult = -103;
  EXPECT_EQ(FRelation.Close(), -103);
  EXPECT_EQ(FRelation.ColumnCount(), 1);
  EXPECT_NE(FRelation.RecBuffer(), nullptr);
  FRelation.DoCloseResult = 0;
  EXPECT_EQ(FRelation.Close(), 0);
  EXPECT_EQ(FRelation.ColumnCount(), 0);
  EXPECT_EQ(FRelation.RecBuffer(), nullptr);
  EXPECT_EQ(FRelation.RecordIdFieldNo(), 0);
}

TEST_F(RelationTest, AFailedOpenClosesAgain) {
  FRelation.AddColumn(u"Name", kQvlTypeString);
  FRelation.DoOpenResult = -37;
  // Set beforehand to show that the cleanup after a failed open resets this flag too.
  FRelation.IsRelFile = true;
  // The caller gets the code of the failed open, not the result of the close that follows. The
  // columns are gone afterwards, so another attempt has to define them again.
  EXPECT_EQ(FRelation.Open(false), -37);
  EXPECT_FALSE(FRelation.IsRelFile);
  EXPECT_EQ(FRelation.ColumnCount(), 0);
  EXPECT_EQ(FRelation.RecBuffer(), nullptr);
}

TEST_F(RelationTest, HandleAndFreeIndexNumber) {
  FRelation.SetRltnIdx(5);
  // (3 - 1) * 256 + 5 = 517, with 3 from the fixture's services.
  EXPECT_EQ(FRelation.GetRltnHdl(), 517);
  EXPECT_EQ(FRelation.GetFreeIndexNo(), 0);
}

class RelationIndexTest : public RelationTest {
 protected:
  // The relation is made active without being opened. Only an active relation asks its listeners
  // whether an index is in use.
  void SetUp() override {
    FRelation.SetActive(true);
    FRelation.AddAccessor(&FFirst);
    FRelation.AddAccessor(&FSecond);
  }
  // The default file name stands for a file that the tests do not create, so opening such an index
  // finds nothing on disk.
  void Add(TQvlIndexNo no, const String& name, TQvlIndexKind kind, const String& file = u"missing.qvli") {
    FRelation.AddIndex(no, FFolder.Index(FServices, name, kind, file));
  }
  TIndexFolder FFolder;
};

TEST_F(RelationIndexTest, RemovalRules) {
  Add(0, u"sys_Inr", TQvlIndexKind::tikAdl);
  Add(1, u"ByDate", TQvlIndexKind::tikUser);
  Add(2, u"tmp002", TQvlIndexKind::tikTemporary);
  // Without rights bit 8 only temporary indexes may go.
  EXPECT_EQ(FRelation.CheckIndexRemovable(2), 0);
  // The return value is the negative of the code stored in the services: -34 here, 34 there.
  EXPECT_EQ(FRelation.CheckIndexRemovable(1), -34);
  EXPECT_EQ(FServices.LastErrorCode(), 34);
  EXPECT_EQ(FRelation.CheckIndexRemovable(0), -34);
  FRelation.SetRights(8);
  EXPECT_EQ(FRelation.CheckIndexRemovable(1), 0);
  EXPECT_EQ(FRelation.CheckIndexRemovable(0), -34);  // automatic: never
  // A listener reading through the index refuses; the next is still asked.
  FFirst.ReadsIndex = 1;
  // The counters are reset so that they cover just the next call. Each listener must then show one
  // question, even though the first has already refused.
  FFirst.Asked = FSecond.Asked = 0;
  EXPECT_EQ(FRelation.CheckIndexRemovable(1), -116);
  EXPECT_EQ(FServices.LastErrorCode(), 116);
  EXPECT_EQ(FFirst.Asked, 1);
  EXPECT_EQ(FSecond.Asked, 1);
  // An inactive relation does not ask.
  FRelation.SetActive(false);
  // FFirst still reads through index 1, yet removal is allowed, because the check for use is
  // skipped.
  EXPECT_EQ(FRelation.CheckIndexRemovable(1), 0);
}

TEST_F(RelationIndexTest, ObsoleteIndexesAreDeletedFromTheTop) {
  // The services get their own file system object, based on the same folder as the index files,
  // and take ownership of it.
  auto fs = std::make_unique<TmkOSFileSystem>();
  fs->SetBaseDirectory(FFolder.FileSystem().GetBaseDirectory());
  FServices.SetLockFileSystem(std::move(fs));
  // Real files are written so that the test can see on disk which ones are deleted.
  for (const auto* name : {u"Orders!tmp001.qvli", u"Orders!sys_In1.qvli", u"Orders!ByDate.qvli", u"Orders!tmp004.qvli"}) {
    std::ofstream(platform::rtl::StringToUtf8(FFolder.FileSystem().GetBaseDirectory() + name)) << "x";
  }
  Add(1, u"tmp001", TQvlIndexKind::tikTemporary, u"Orders!tmp001.qvli");
  Add(2, u"sys_In1", TQvlIndexKind::tikAdl, u"Orders!sys_In1.qvli");
  Add(3, u"ByDate", TQvlIndexKind::tikUser, u"Orders!ByDate.qvli");
  Add(4, u"tmp004", TQvlIndexKind::tikTemporary, u"Orders!tmp004.qvli");
  // Index 4 is temporary and would go, but a listener reads through it. Index 2 is automatic and
  // becomes obsolete only by being marked lost.
  FFirst.ReadsIndex = 4;  // still in use
  FRelation.MarkIndexLost(2, true);
  EXPECT_TRUE(FRelation.DeleteObsoleteIndexes());
  // Indexes are removed from the highest number down, 2 before 1, within a single exclusive
  // section. Each removal is followed by its own notice. Index 4 is passed over as in use and
  // index 3 as an intact user index.
  EXPECT_EQ(FRelation.Calls, (std::vector<std::string>{"BeginExclusive", "RemoveInd 2", "NotifyIndexRemoved 2",
                                                       "RemoveInd 1", "NotifyIndexRemoved 1", "EndExclusive"}));
  EXPECT_EQ(FRelation.GetIndexFile(1), nullptr);
  EXPECT_EQ(FRelation.GetIndexFile(2), nullptr);
  EXPECT_NE(FRelation.GetIndexFile(3), nullptr);
  EXPECT_NE(FRelation.GetIndexFile(4), nullptr);
  EXPECT_FALSE(FFolder.FileSystem().FileExists(u"Orders!sys_In1.qvli"));
  EXPECT_FALSE(FFolder.FileSystem().FileExists(u"Orders!tmp001.qvli"));
  EXPECT_TRUE(FFolder.FileSystem().FileExists(u"Orders!ByDate.qvli"));
  EXPECT_TRUE(FFolder.FileSystem().FileExists(u"Orders!tmp004.qvli"));
  // The result says whether anything was deleted, so a second run gives false even though nothing
  // failed.
  EXPECT_FALSE(FRelation.DeleteObsoleteIndexes());  // nothing left
}

TEST_F(RelationIndexTest, ObsoleteIndexesStayWithoutExclusiveAccess) {
  Add(1, u"tmp001", TQvlIndexKind::tikTemporary);
  // The temporary index is otherwise free to go. When exclusive access is refused, the index stays
  // and the result is false, the same as when there is nothing to delete.
  FRelation.ExclusiveResult = -130;
  EXPECT_FALSE(FRelation.DeleteObsoleteIndexes());
  EXPECT_NE(FRelation.GetIndexFile(1), nullptr);
}

TEST_F(RelationIndexTest, AMissingAutomaticIndexIsRebuiltWritableAndOpened) {
  FRelation.AddColumn(u"Customer", kQvlTypeLink, kQvlColNullable);
  ASSERT_EQ(FRelation.Open(false), 0);
  FRelation.SetActive(true);
  // The link ids are stored out of order: record 1 holds 30, record 2 holds 10 and record 3 holds
  // 20. Only a sorted index will then return record 2 first.
  for (const int32_t id : {30, 10, 20}) {
    std::vector<uint8_t> rec(static_cast<size_t>(FRelation.RecordSize()), 0);
    FRelation.SetLink(rec.data(), 1, id, false);
    FRelation.Records.push_back(rec);
  }
  Add(2, u"sys_In1", TQvlIndexKind::tikAdl, u"Orders!sys_In1.qvli");
  TQvlIndexFile& file = *FRelation.GetIndexFile(2);
  // The file does not exist, so the definition cannot be read from it and must be set before the
  // rebuild. Index number 2 is the place in the relation, while 1 is the system index number
  // behind the name sys_In1.
  ASSERT_EQ(file.SetIndexDefinition(FRelation.CreateSysIndexDef(1)), 0);
  file.SetCompareFunction(FRelation.IndexCompareFunction());
  // The rebuild has to write, so it must lift read-only for a while and set it again afterwards,
  // which the check after opening confirms.
  file.SetReadOnly(true);
  EXPECT_TRUE(FRelation.CheckIndexOpen(2, true)) << platform::rtl::StringToUtf8(FServices.LastErrorMsg());
  EXPECT_TRUE(file.ReadOnly());
  EXPECT_FALSE(FRelation.IsIndexLost(2));
  EXPECT_EQ(file.ItemCount(), 3);
  std::vector<uint8_t> entry(static_cast<size_t>(file.IndSize()));
  EXPECT_EQ(FRelation.FindFirstIndexInfo(2, entry.data()), 0);
  // An entry begins with the record number. The smallest id, 10, belongs to record 2.
  EXPECT_EQ(TmkMemory::ReadInt32(entry.data(), 0), 2);  // the record of id 10
}

TEST_F(RelationIndexTest, AFailedRebuildLosesTheIndex) {
  Add(2, u"sys_In1", TQvlIndexKind::tikAdl);  // no definition to build with
  EXPECT_FALSE(FRelation.CheckIndexOpen(2, true));
  // The read lock is given back even though the rebuild failed. The index is then marked lost,
  // which blocks further attempts.
  EXPECT_EQ(FRelation.Calls, (std::vector<std::string>{"WaitRead", "EndRead"}));
  EXPECT_TRUE(FRelation.IsIndexLost(2));
  // Lost: no second try, message 95.
  FRelation.Calls.clear();
  // A lost index is refused before any lock is requested, which is why the cleared call list stays
  // empty.
  EXPECT_EQ(FRelation.OpenIndexFile(2), -95);
  EXPECT_EQ(FServices.LastErrorCode(), 95);
  EXPECT_EQ(FServices.LastErrorMsg(), u"Index \"sys_In1\" is corrupt and must be deleted");
  EXPECT_TRUE(FRelation.Calls.empty());
  try {
    // Without the second argument, the same failure arrives as an engine exception with the
    // general code 9999 instead of the result false.
    FRelation.CheckIndexOpen(2);
    FAIL() << "no exception";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 9999);
  }
}

TEST_F(RelationIndexTest, AMissingUserIndexIsNotRebuilt) {
  Add(1, u"ByDate", TQvlIndexKind::tikUser);
  // Only automatic indexes are rebuilt when their file is missing. For a user index the error of
  // the failed open is returned, after the read lock has been released.
  EXPECT_EQ(FRelation.OpenIndexFile(1), -37);
  EXPECT_EQ(FRelation.Calls, (std::vector<std::string>{"WaitRead", "EndRead"}));
  EXPECT_FALSE(FRelation.CheckIndexOpen(5, false));  // no such index
}

TEST_F(RelationIndexTest, AReadLockRefusalIsReturned) {
  Add(1, u"ByDate", TQvlIndexKind::tikUser);
  FRelation.ReadResult = -103;
  EXPECT_EQ(FRelation.OpenIndexFile(1), -103);
  // EndRead must not follow a refused WaitRead, as there is no lock to release.
  EXPECT_EQ(FRelation.Calls, std::vector<std::string>{"WaitRead"});
}

TEST_F(RelationIndexTest, FreeIndexNumbersDependOnTheLevel) {
  // Numbers 0 to 14 are taken. The fixture's relation can go on to 15, but at level 3 these 15
  // indexes are the limit, and 255 reports that no number is free. The repeated name does not
  // matter, since only the numbers count.
  for (int n = 0; n <= 14; ++n) Add(static_cast<TQvlIndexNo>(n), u"I", TQvlIndexKind::tikUser);
  EXPECT_EQ(FRelation.GetFreeIndexNo(), 15);
  TTestRelation old(FServices, u"Old", 3);
  for (int n = 0; n <= 14; ++n) old.AddIndex(static_cast<TQvlIndexNo>(n), FFolder.Index(FServices, u"I", TQvlIndexKind::tikUser));
  EXPECT_EQ(old.GetFreeIndexNo(), 255);
}

}  // namespace
}  // namespace engine::relation_test
