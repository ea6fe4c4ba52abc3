// Cursors of two processes on one table: an edit lock held by one refuses
// the other's edit of that record, First takes in what the other process
// wrote, and an index walk goes on to its end however much the other
// process writes while it runs.
#include <gtest/gtest.h>

#include "engine/storage/base/QvlMessages.h"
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

// ---------------------------------------------------------------- a walk beside writes

// What the other process does while a walk over ByMenge has gone part way:
// it appends rows whose Menge sorts after every row there, or moves rows
// the walk has passed to behind it. Either way the walk meets more entries
// than the table had when it began, all of them real.
struct TWalkCase {
  const char* Name;
  int32_t Appended;
  int32_t Moved;
};
constexpr TWalkCase kWalkCases[] = {
    {"rows appended behind the walk", 1000, 0},
    {"rows moved from before the walk to behind it", 0, 200},
    {"both", 600, 200},
};
constexpr int32_t kWalkRows = 300;
constexpr int32_t kWalkedFirst = 250;

// The writer (no test macros): once let go, appends and moves rows as the
// case says, then tells.
int WriteBesideWalk(const String& Db, const TWalkCase& Case, TSteppedChild::TSteps& Steps) {
  if (!Steps.Wait()) return 9;
  TQvlEngineScope engine;
  TLocal s;
  if (s.Open(Db) != 0) return 10;
  const int16_t idx = s.Catalog().TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
  if (idx <= 0) return 11;
  TQvlCursorUnitScope cursors;
  TTestCursor c(0, *s.Session, static_cast<TQvlRltnIdx>(idx), u"Writer");
  c.Open();
  for (int32_t i = 1; i <= Case.Appended; ++i)
    if (AppendOrder(c, u"N", 1000 + i) != kCurOk) return 12;
  // Menge 1.. are the first rows the walk passed: they go to the end.
  for (int32_t r = 1; r <= Case.Moved; ++r) {
    if (c.SetRecordNo(r) != r || c.Edit() != kCurOk) return 13;
    if (c.SetFieldAsStringW(nullptr, u"Menge", IntToStr(5000 + r)) != kCurOk || c.EditConfirm() != kCurOk) return 14;
  }
  c.Close();
  return Steps.Tell() ? 0 : 15;
}

class IndexWalkBesideWritesTest : public ::testing::TestWithParam<bool> {};

TEST_P(IndexWalkBesideWritesTest, TheWalkReachesItsEndWithEveryRowItMeets) {
  for (const TWalkCase& walkCase : kWalkCases) {
    SCOPED_TRACE(walkCase.Name);
    TFolder folder;
    const String db = folder.Dir + (GetParam() ? u"walk.qvld" : u"walk");
    TSteppedChild writer([&](TSteppedChild::TSteps& Steps) { return WriteBesideWalk(db, walkCase, Steps); });
    TQvlEngineScope engine;
    TLocal s;
    ASSERT_EQ(CreateOrdersDb(s, db, GetParam()), 0) << s.LastError();
    const TQvlRltnIdx idx = s.Catalog().FindRltnIdx(u"Orders");
    TQvlCursorUnitScope cursors;
    TTestCursor c(0, *s.Session, idx, u"Walker");
    c.Open();
    for (int32_t r = 1; r <= kWalkRows; ++r) ASSERT_EQ(AppendOrder(c, u"W", r), kCurOk) << s.LastError();
    ASSERT_EQ(c.SetIndex(u"ByMenge", false), kCurOk);
    std::vector<int32_t> seen;
    ASSERT_EQ(c.First(), kCurFound);
    seen.push_back(MengeOf(c));
    while (static_cast<int32_t>(seen.size()) < kWalkedFirst) {
      ASSERT_EQ(c.Next(), kCurOk);
      seen.push_back(MengeOf(c));
    }
    ASSERT_TRUE(writer.Next());
    ASSERT_TRUE(writer.AwaitChild());
    int16_t rc = kCurOk;
    while ((rc = c.Next()) == kCurOk) seen.push_back(MengeOf(c));
    EXPECT_EQ(rc, kCurNoRecord) << "last error " << s.Services().LastErrorCode() << ": " << s.LastError();
    EXPECT_NE(s.Services().LastErrorCode(), kMsgIndexCorrupt);
    // Every row the index now holds from where the walk stood on, in order.
    std::vector<int32_t> expected(seen.begin(), seen.begin() + kWalkedFirst);
    for (int32_t m = kWalkedFirst + 1; m <= kWalkRows; ++m) expected.push_back(m);
    for (int32_t i = 1; i <= walkCase.Appended; ++i) expected.push_back(1000 + i);
    for (int32_t r = 1; r <= walkCase.Moved; ++r) expected.push_back(5000 + r);
    EXPECT_EQ(seen, expected);
    c.Close();
    EXPECT_EQ(writer.Finish(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexWalkBesideWritesTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

}  // namespace
}  // namespace engine::cursor_core_test
