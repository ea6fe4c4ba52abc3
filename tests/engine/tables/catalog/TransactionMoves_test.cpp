// What a transaction's record moves do to other sessions. Session B deletes
// record 3 of 10 inside a transaction (record 10 moves into its place) while
// session A stands on record 10 with an edit under way, and a browsing
// accessor of A stands there too. A commit tells A of the move: both
// accessors and A's edit lock follow the record to 3. A rollback, and the
// undo of a writer killed inside the transaction, leave A where it was: on
// record 10, which still holds "r10", with its edit lock there, so that
// what A posts lands on the record it edits. Both database kinds, with B in
// this process and in another.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>

#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace engine::catalog_test {
namespace {
namespace moves {

using platform::rtl::IntToStr;

constexpr int32_t kRecords = 10;
constexpr int32_t kDeleted = 3;
constexpr int16_t kName = 1;
constexpr int16_t kMenge = 2;
constexpr int32_t kPosted = 99;

enum class TEnd { Commit, Rollback, Kill };

struct TMoveCase {
  const char* Name;
  bool SingleFile;
  bool OtherProcess;
  TEnd End;
};

String NameAt(TQvlAccessor& Acc, int32_t RecNo) {
  String name;
  if (Acc.GotoRecord(RecNo) != 0 || Acc.GetAsString(kName, name) < 0) return u"?";
  return name;
}

int32_t MengeAt(TQvlAccessor& Acc, int32_t RecNo) {
  int32_t value = -1;
  if (Acc.GotoRecord(RecNo) != 0 || !Acc.ReadInt32(kMenge, value)) return -1;
  return value;
}

// Session B: deletes record 3 inside a transaction and ends it as End says
// (a kill ends the process there); 0 or a positive code.
int DeleteThird(TLocal& B, TEnd End) {
  TQvlCatalog& cat = B.Catalog();
  if (cat.BeginTransaction() != 0) return 20;
  TQvlAccessor& acc = *cat.GetAccessor(1);
  if (acc.GotoRecord(kDeleted) != 0 || acc.DeleteRecord() != 0) return 21;
  if (End == TEnd::Kill) raise(SIGKILL);
  return cat.EndTransaction(End == TEnd::Commit) == 0 ? 0 : 22;
}

class TransactionMovesTest : public ::testing::TestWithParam<TMoveCase> {
 protected:
  String Db() const { return Folder.Dir + (GetParam().SingleFile ? u"shop.qvld" : u"shop"); }

  void CreateDatabase() {
    TLocal s;
    ASSERT_EQ(CreateOrdersDatabase(s, Db(), GetParam().SingleFile, kRecords), 0) << s.LastError();
  }

  TFolder Folder;
};

TEST_P(TransactionMovesTest, ReachOtherSessionsOnlyWhenCommitted) {
  const TMoveCase& c = GetParam();
  // Children fork before this process opens anything.
  const String db = Db();
  TForkedChild child([db, c] {
    TQvlEngineScope engine;
    TLocal b;
    if (const int rc = OpenDbAndTable(b, db, u"Orders"); rc != 0) return rc;
    return DeleteThird(b, c.End);
  });
  TQvlEngineScope engine;
  ASSERT_NO_FATAL_FAILURE(CreateDatabase());

  TLocal a;
  ASSERT_EQ(OpenDbAndTable(a, db, u"Orders"), 0) << a.LastError();
  TQvlRelation* orders = a.Catalog().GetRelation(1);
  TQvlAccessor& editing = *a.Catalog().GetAccessor(1);
  ASSERT_EQ(editing.GotoRecord(kRecords), 0);
  ASSERT_EQ(editing.Edit(), 0) << a.LastError();
  TQvlAccessor browsing(orders, String());
  ASSERT_EQ(NameAt(browsing, kRecords), u"r10");

  if (c.OtherProcess) {
    EXPECT_EQ(child.Run(), c.End == TEnd::Kill ? 92 : 0);
  } else {
    TLocal b;
    ASSERT_EQ(OpenDbAndTable(b, db, u"Orders"), 0) << b.LastError();
    ASSERT_EQ(DeleteThird(b, c.End), 0) << b.LastError();
  }

  // A's next lock finds the table changed (and undoes a dead writer's log).
  ASSERT_EQ(orders->WaitRead(), 0) << a.LastError();
  orders->EndRead();
  const bool committed = c.End == TEnd::Commit;
  const int32_t stands = committed ? kDeleted : kRecords;
  EXPECT_EQ(browsing.RecordNo(), stands) << "the browsing accessor follows only a committed move";
  String name;
  ASSERT_GE(browsing.GetAsString(kName, name), 0) << a.LastError();
  EXPECT_EQ(name, u"r10") << "it still shows the record it stood on";
  EXPECT_EQ(editing.RecordNo(), stands) << "the edited record is followed only when the move is committed";

  {
    // A's edit lock stands where A's edit does; the record the move left
    // behind is free.
    TLocal c2;
    ASSERT_EQ(OpenDbAndTable(c2, db, u"Orders"), 0) << c2.LastError();
    c2.Services().SetLockingTimeout(0);
    TQvlAccessor& other = *c2.Catalog().GetAccessor(1);
    ASSERT_EQ(other.GotoRecord(stands), 0);
    EXPECT_EQ(other.Edit(), -kMsgRecordLocked) << "A's edit lock stands on record " << stands;
    if (!committed) {
      ASSERT_EQ(other.GotoRecord(kDeleted), 0);
      EXPECT_EQ(other.Edit(), 0) << "nobody edits record 3: " << c2.LastError();
      other.Cancel();
    }
  }

  editing.WriteInt32(kMenge, kPosted, false);
  ASSERT_EQ(editing.Post(), 0) << a.LastError();

  TLocal d;
  ASSERT_EQ(OpenDbAndTable(d, db, u"Orders"), 0) << d.LastError();
  TQvlAccessor& check = *d.Catalog().GetAccessor(1);
  if (committed) {
    EXPECT_EQ(check.RecordCount(), kRecords - 1);
    EXPECT_EQ(NameAt(check, kDeleted), u"r10");
    EXPECT_EQ(MengeAt(check, kDeleted), kPosted) << "A's post lands on the record it edits";
  } else {
    EXPECT_EQ(check.RecordCount(), kRecords);
    for (int32_t n = 1; n <= kRecords; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(NameAt(check, n), u"r" + IntToStr(n));
      EXPECT_EQ(MengeAt(check, n), n == kRecords ? kPosted : 0) << "A's post lands on record 10 alone";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransactionMovesTest,
    ::testing::Values(TMoveCase{"FolderSameProcessCommit", false, false, TEnd::Commit},
                      TMoveCase{"FolderSameProcessRollback", false, false, TEnd::Rollback},
                      TMoveCase{"FolderOtherProcessCommit", false, true, TEnd::Commit},
                      TMoveCase{"FolderOtherProcessRollback", false, true, TEnd::Rollback},
                      TMoveCase{"FolderOtherProcessKilled", false, true, TEnd::Kill},
                      TMoveCase{"SingleFileSameProcessCommit", true, false, TEnd::Commit},
                      TMoveCase{"SingleFileSameProcessRollback", true, false, TEnd::Rollback},
                      TMoveCase{"SingleFileOtherProcessCommit", true, true, TEnd::Commit},
                      TMoveCase{"SingleFileOtherProcessRollback", true, true, TEnd::Rollback},
                      TMoveCase{"SingleFileOtherProcessKilled", true, true, TEnd::Kill}),
    [](const ::testing::TestParamInfo<TMoveCase>& Info) { return std::string(Info.param.Name); });

}  // namespace moves
}  // namespace
}  // namespace engine::catalog_test
