// The session list: handle reuse, the limit of 100 sessions, the ending of
// sessions, the start and end of the global lists, and use from threads.
#include "engine/tables/relation/QvlSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/tables/relation/QvlRelationList.h"

namespace engine {
namespace {

// Puts stub sessions into a TSessionList, local or global, and checks the handles, counts and
// lookups it answers with. A stub reports its Uninitialize call and its destruction to a
// TSessionLog as two separate numbers, so a test can tell a session that was ended from one that
// was merely destroyed. Sessions are handed over as unique_ptr, so the list owns them and the
// tests reach them by handle. The global list exists only between StartRelationUnits and the
// matching last StopRelationUnits.
struct TSessionLog {
  int Uninitialized = 0;
  int Freed = 0;
};

class TTestSession : public TQvlSession {
 public:
  explicit TTestSession(TSessionLog* Log, bool Open = false) : FLog(Log), FOpen(Open) {}
  ~TTestSession() override {
    // Tests that don't look at the counts pass a null log, so both counters check for it first.
    if (FLog) ++FLog->Freed;
  }
  bool GetIsOpen() override { return FOpen; }
  int16_t Initialize(int16_t) override { return 0; }
  void Uninitialize() override {
    if (FLog) ++FLog->Uninitialized;
  }

 private:
  TSessionLog* FLog;
  bool FOpen;
};

TEST(QvlSessionList, FreedHandlesAreReusedSmallestFirst) {
  TSessionList list;
  TSessionLog log;
  EXPECT_EQ(list.AddSession(std::make_unique<TTestSession>(&log)), 1);
  EXPECT_EQ(list.AddSession(std::make_unique<TTestSession>(&log)), 2);
  EXPECT_EQ(list.AddSession(std::make_unique<TTestSession>(&log)), 3);
  list.DeleteSession(1);
  EXPECT_EQ(log.Uninitialized, 1);
  EXPECT_EQ(log.Freed, 1);
  EXPECT_EQ(list.GetSession(1), nullptr);
  // Two sessions are left, yet Count stays 3: it covers emptied slots too, so it bounds the
  // handles and is not the number of sessions.
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.AddSession(std::make_unique<TTestSession>(&log)), 1);
  list.DeleteSession(1);
  list.DeleteSession(1);  // already gone: nothing more happens
  EXPECT_EQ(log.Uninitialized, 2);
}

TEST(QvlSessionList, AHundredSessionsIsTheLimit) {
  TSessionList list;
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(list.AddSession(std::make_unique<TTestSession>(nullptr)), i);
  TSessionLog log;
  EXPECT_EQ(list.AddSession(std::make_unique<TTestSession>(&log)), -1);
  EXPECT_EQ(list.Count(), 100);
  // A refused session is destroyed without Uninitialize, unlike a deleted one, which gets both.
  EXPECT_EQ(log.Uninitialized, 0);
  EXPECT_EQ(log.Freed, 1);  // the refused session is not kept
  list.DeleteSession(42);
  // In a full list slot 42 is the only empty one, so the new session must get exactly that handle.
  EXPECT_EQ(list.AddSession(std::make_unique<TTestSession>(nullptr)), 42);
}

TEST(QvlSessionList, ExistenceAndValidity) {
  TSessionList list;
  list.AddSession(std::make_unique<TTestSession>(nullptr, false));
  list.AddSession(std::make_unique<TTestSession>(nullptr, true));
  EXPECT_FALSE(list.ExistsSessionHdl(0));
  EXPECT_FALSE(list.ExistsSessionHdl(3));
  EXPECT_FALSE(list.ExistsSessionHdl(-1));
  EXPECT_TRUE(list.ExistsSessionHdl(1));
  // Session 1 is in the list but its GetIsOpen answers false, so it exists without being valid.
  EXPECT_FALSE(list.ValidSessionHdl(1));
  EXPECT_TRUE(list.ValidSessionHdl(2));
  EXPECT_FALSE(list.ValidSessionHdl(3));
}

TEST(QvlSessionList, EndingTheListUninitializesEachSessionOnce) {
  TSessionLog log;
  {
    TSessionList list;
    list.AddSession(std::make_unique<TTestSession>(&log));
    list.AddSession(std::make_unique<TTestSession>(&log));
    list.AddSession(std::make_unique<TTestSession>(&log));
    list.DeleteSession(2);
  }
  // One call comes from DeleteSession(2) and two from the list's destructor; ending session 2
  // again there would give 4.
  EXPECT_EQ(log.Uninitialized, 3);
  EXPECT_EQ(log.Freed, 3);
}

TEST(QvlSessionList, GlobalListsStartAndEndCounted) {
  TSessionLog log;
  // Two starts need two stops. The test relies on no start being open when it begins, or the
  // second stop would not end the lists.
  StartRelationUnits();
  StartRelationUnits();
  const int16_t hdl = GlobalSessionList().AddSession(std::make_unique<TTestSession>(&log, true));
  EXPECT_TRUE(SessionHdlExists(hdl));
  EXPECT_TRUE(IsValidSessionHdl(hdl));
  EXPECT_NE(GetSessionByHdl(hdl), nullptr);
  EXPECT_FALSE(GlobalRelationList().IsValidRltnHdl(1));
  StopRelationUnits();
  EXPECT_EQ(log.Uninitialized, 0);  // the first start still counts
  EXPECT_TRUE(SessionHdlExists(hdl));
  StopRelationUnits();
  EXPECT_EQ(log.Uninitialized, 1);
  EXPECT_EQ(log.Freed, 1);
  EXPECT_THROW(GlobalSessionList(), std::logic_error);
}

TEST(QvlSessionList, ThreadsAddAndDeleteWithoutLosingSlots) {
  TSessionList list;
  std::atomic<int> refused{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const int16_t hdl = list.AddSession(std::make_unique<TTestSession>(nullptr));
        if (hdl < 0) {
          ++refused;
          continue;
        }
        EXPECT_NE(list.GetSession(hdl), nullptr);
        list.DeleteSession(hdl);
      }
    });
  }
  // Destroying a jthread joins it, so the checks below run with no thread left.
  threads.clear();
  // Each of the 8 threads holds at most one session at a time, far below the limit of 100, so a
  // refusal would mean that slots were lost over the 1600 adds.
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(list.Count(), 8);
  for (int16_t h = 1; h <= list.Count(); ++h) EXPECT_FALSE(list.ExistsSessionHdl(h));
}

}  // namespace
}  // namespace engine
