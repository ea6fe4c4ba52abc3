// Cursors of two processes on one table: an edit lock held by one refuses
// the other's edit of that record, and First takes in what the other
// process wrote.
#include <gtest/gtest.h>

#include "tests/engine/tables/access/CursorFixture.h"
#include "tests/support/ChildProcess.h"

namespace engine::cursor_core_test {
namespace {

// The other process (no test macros): record 1 is under edit here, so its
// edit is refused; record 2 gets Menge 99 and a sixth record is appended.
int OtherProcess(const String& Db) {
  TQvlEngineScope engine;
  TLocal s;
  if (s.Open(Db) != 0) return 10;
  const int16_t idx = s.Catalog().TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
  if (idx <= 0) return 11;
  s.Services().SetLockingTimeout(0);
  TQvlCursorUnitScope cursors;
  TTestCursor c(0, *s.Session, idx, u"Other");
  c.Open();
  if (c.SetRecordNo(1) != 1) return 12;
  if (c.Edit() != kCurNoTableAccess) return 13;
  if (c.SetRecordNo(2) != 2 || c.Edit() != kCurOk) return 14;
  if (c.SetFieldAsStringW(nullptr, u"Menge", u"99") != kCurOk || c.EditConfirm() != kCurOk) return 15;
  if (AppendOrder(c, u"F", 60) != kCurOk) return 16;
  c.Close();
  return 0;
}

TEST(CursorProcessesTest, AnotherProcessIsRefusedTheRecordUnderEditAndItsWritesReachFirst) {
  TFolder folder;
  const String db = folder.Dir + u"db";
  TForkedChild child([&] { return OtherProcess(db); });
  TQvlEngineScope engine;
  TLocal s;
  ASSERT_EQ(CreateOrdersDb(s, db), 0) << s.LastError();
  const TQvlRltnIdx idx = s.Catalog().FindRltnIdx(u"Orders");
  TQvlCursorUnitScope cursors;
  {
    TTestCursor c(0, *s.Session, idx, u"Mine");
    c.Open();
    for (int32_t m : {30, 10, 50}) ASSERT_EQ(AppendOrder(c, u"X", m), kCurOk);
    ASSERT_EQ(c.SetIndex(u"ByMenge", false), kCurOk);
    ASSERT_EQ(c.SetRecordNo(1), 1);
    ASSERT_EQ(c.Edit(), kCurOk);

    ASSERT_EQ(child.Run(), 0);

    ASSERT_EQ(c.SetFieldAsStringW(nullptr, u"Menge", u"31"), kCurOk);
    EXPECT_EQ(c.EditConfirm(), kCurOk) << "the lock was ours throughout";
    EXPECT_EQ(Walk(c), (std::vector<int32_t>{31, 50, 60, 99}));
    EXPECT_EQ(c.RecordCount(), 4);
    c.Close();
  }
}

}  // namespace
}  // namespace engine::cursor_core_test
