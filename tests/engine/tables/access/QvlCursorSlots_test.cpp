// The process-wide table of local table handles: handle ranges, claims and
// releases, the interface's creation and freeing, and claims racing from
// several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "tests/engine/tables/access/CursorFixture.h"

namespace engine::cursor_core_test {
namespace {

// From 65536 on, the upper 16 bits of a handle are the session: 0x2FFFF gives 2 and 0x30001 gives
// 3. Lower handles are local slots, and with none claimed they answer session 0. None of the
// handles listed is valid here, since validity needs a cursor behind the number.
TEST_F(CursorTest, HandlesAbove65535BelongToRemoteSessions) {
  struct TCase {
    int32_t Handle;
    bool Valid;
    int16_t Session;
  };
  const TCase cases[] = {
      {0, false, 0},          {1, false, 0},      {65535, false, 0},
      {65536, false, 1},      {0x2FFFF, false, 2}, {0x30001, false, 3},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Handle);
    EXPECT_EQ(IsValidTableHdl(t.Handle), t.Valid);
    EXPECT_EQ(IsInvalidTableHdl(t.Handle), !t.Valid);
    EXPECT_EQ(GetSessionHdlOfTableHdl(t.Handle), t.Session);
  }
}

TEST_F(CursorTest, RegisterTakesTheFirstFreeSlotAndUnregisterGivesItBack) {
  auto a = NewCursor();
  auto b = NewCursor();
  EXPECT_EQ(a->RegisterHandle(), 1);
  EXPECT_EQ(a->TableHdl(), 1);
  // Registering again must be harmless, or one cursor would hold two slots and release just one of
  // them.
  EXPECT_EQ(a->RegisterHandle(), 1) << "a registered cursor keeps its slot";
  EXPECT_EQ(b->RegisterHandle(), 2);
  EXPECT_TRUE(IsValidTableHdl(1));
  EXPECT_EQ(GetCursorOfTableHdl(2), b.get());
  EXPECT_EQ(GetSessionHdlOfTableHdl(2), S.Hdl);
  EXPECT_EQ(GetLocalSessionOfTableHdl(2), S.Session);
  // Releasing slot 1 while b still holds slot 2 leaves a gap, and the next claim fills it instead
  // of going on to 3.
  a->UnregisterHandle();
  EXPECT_FALSE(IsValidTableHdl(1));
  auto c = NewCursor();
  EXPECT_EQ(c->RegisterHandle(), 1) << "the freed slot is the first free one";
  // The destructor gives the slot back without a call to UnregisterHandle, so the table keeps no
  // pointer to a freed cursor.
  b.reset();
  EXPECT_FALSE(IsValidTableHdl(2)) << "a freed cursor leaves its slot";
  // Slot 1 now belongs to c. The release must go by what a itself still holds, not by the number
  // it once had.
  a->UnregisterHandle();
  EXPECT_EQ(GetCursorOfTableHdl(1), c.get()) << "unregistering twice does not empty another cursor's slot";
}

TEST_F(CursorTest, CreateTableCursorOpensTheCursorAndFreeTableCursorClosesIt) {
  // The slot is claimed first and its number passed to the factory, which builds the cursor with
  // it. The table then owns the cursor; the pointer fetched below is good until FreeTableCursor.
  const int32_t h = CreateTableCursor([&](int32_t Hdl) {
    return std::make_unique<TTestCursor>(Hdl, *S.Session, Idx, u"Handle");
  });
  ASSERT_EQ(h, 1);
  TQvlCursor* cursor = GetCursorOfTableHdl(h);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->TableHdl(), h);
  EXPECT_EQ(cursor->GetRecordNo(), 1) << "opened: on the first record";
  EXPECT_EQ(cursor->GetBrowseFiles().count(), 1u);
  EXPECT_EQ(FreeTableCursor(h), kCurOk);
  EXPECT_FALSE(IsValidTableHdl(h));
  // A handle already freed, the number 0 and a number above the local range all get the same
  // answer, so freeing twice is an error code and not a crash.
  EXPECT_EQ(FreeTableCursor(h), kCurInvalidTableHdl);
  EXPECT_EQ(FreeTableCursor(0), kCurInvalidTableHdl);
  EXPECT_EQ(FreeTableCursor(70000), kCurInvalidTableHdl);
}

TEST_F(CursorTest, AFailedCreationGivesTheSlotBack) {
  // The factory runs with a slot already claimed. The exception reaches the caller, but the slot
  // must be released on the way, or each failure would use one up; the next creation getting 1
  // again proves it.
  EXPECT_THROW(CreateTableCursor([](int32_t) -> std::unique_ptr<TQvlCursor> { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_FALSE(IsValidTableHdl(1));
  const int32_t h = CreateTableCursor([&](int32_t Hdl) {
    return std::make_unique<TTestCursor>(Hdl, *S.Session, Idx, u"Handle");
  });
  EXPECT_EQ(h, 1);
}

TEST_F(CursorTest, ShutDownClosesTheCursorsTheTableOwns) {
  const int32_t h = CreateTableCursor([&](int32_t Hdl) {
    return std::make_unique<TTestCursor>(Hdl, *S.Session, Idx, u"Handle");
  });
  ASSERT_GT(h, 0);
  // An append is left open on purpose, so that the shutdown has something to cancel. Otherwise the
  // record count below would prove nothing.
  ASSERT_EQ(GetCursorOfTableHdl(h)->Append(), kCurOk);
  const int32_t accessors = Rel().GetCountAccessors();
  CursorUnitShutdown();
  EXPECT_EQ(Rel().GetCountAccessors(), accessors - 1) << "the cursor was freed";
  EXPECT_EQ(Rel().RecordCount(), 5) << "its append was cancelled";
  EXPECT_FALSE(IsValidTableHdl(h));
  // The table is shared by the whole process, so it has to be started again for whatever runs
  // after this test.
  CursorUnitStartup();
}

// Threads claim and release slots at once: every claim must give a slot
// that holds the claiming cursor until it is released.
TEST_F(CursorTest, ClaimsFromSeveralThreadsNeverShareASlot) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::vector<std::unique_ptr<TTestCursor>> cursors;
  for (int i = 0; i < kThreads; ++i) cursors.push_back(NewCursor());
  // The threads just count failures; the check is made once, after all of them have been joined.
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      TQvlCursor& mine = *cursors[static_cast<size_t>(i)];
      for (int r = 0; r < kRounds; ++r) {
        const int32_t h = mine.RegisterHandle();
        // Eight cursors hold at most one slot each, so the first free slot is never above 8. A
        // higher number would mean that a release was lost.
        if (h < 1 || h > kThreads || mine.TableHdl() != h) ++failures;
        // Several reads in a row give other threads time to overwrite the slot if a claim were not
        // exclusive.
        for (int k = 0; k < 3; ++k) {
          if (GetCursorOfTableHdl(h) != &mine) ++failures;
        }
        mine.UnregisterHandle();
      }
    });
  }
  // Set after all the threads exist, so that they start claiming together and not one after
  // another.
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int32_t h = 1; h <= kThreads; ++h) EXPECT_FALSE(IsValidTableHdl(h));
}

}  // namespace
}  // namespace engine::cursor_core_test
