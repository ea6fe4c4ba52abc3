// Sessions of the lock file that exclude each other: every test runs once
// with the sessions on threads of one process and once in separate
// processes, with the same outcome. The lock compatibility matrix, waiting
// writers, upgrades, the change counter, record locks, moves, the mutex.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "engine/storage/files/QvlLocks.h"
#include "platform/os/TempDir.h"
#include "tests/engine/storage/files/QvlLocksPeer.h"

namespace engine::locktest {
namespace {
namespace lockpeers {

namespace os = platform::os;
using platform::rtl::StringToUtf8;

constexpr int32_t kRead = static_cast<int32_t>(TLock::tltRead);
constexpr int32_t kUpgrade = static_cast<int32_t>(TLock::tltUpgrade);
constexpr int32_t kWrite = static_cast<int32_t>(TLock::tltWrite);
constexpr int32_t kNone = static_cast<int32_t>(TLock::tltNone);

// Usage report fields.
enum { uItems, uUsers, uReaders, uUpgraders, uWriters, uWaiters, uWriteWaiters, uUpdates };

class QvlLocksPeerTest : public ::testing::TestWithParam<TPeerKind> {
 protected:
  void SetUp() override {
    FDir = os::CreateUniqueTempDir(u"qvllocks-peers");
    FBase = FDir + u"orders";
  }
  void TearDown() override {
    FPeers.clear();
    os::DeleteTree(FDir);
  }

  // Makes count sessions (children fork now, before this process opens any
  // file) and lets them run.
  void MakePeers(int count, TQvlLockTuning tuning = {}) {
    for (int i = 0; i < count; ++i)
      FPeers.push_back(std::make_unique<TPeer>(GetParam(), TPeerSetup{StringToUtf8(FBase), i + 1, tuning}));
    for (auto& peer : FPeers) peer->Start();
  }
  TPeer& P(size_t i) { return *FPeers.at(i); }
  // Waits until session i sees waiters lock waiters (a wait registered elsewhere).
  bool AwaitWaiters(size_t i, int64_t waiters) {
    for (int round = 0; round < 20000; ++round) {
      if (P(i).Value(opReadLockWaiters) == waiters) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

  String FDir, FBase;
  std::vector<std::unique_ptr<TPeer>> FPeers;
};

INSTANTIATE_TEST_SUITE_P(Kinds, QvlLocksPeerTest, ::testing::Values(TPeerKind::Thread, TPeerKind::Process),
                         [](const auto& info) { return std::string(KindName(info.param)); });

struct TMatrixCase {
  int32_t OtherHolds;
  int32_t OwnFrom;
  int32_t OwnTo;
  bool Granted;
};

// Session 0 moves its lock from OwnFrom to OwnTo while session 1 holds
// OtherHolds; at once and after a (short) wait the answer is the same, and
// the counts show exactly the locks held afterwards.
TEST_P(QvlLocksPeerTest, CompatibilityMatrix) {
  const TMatrixCase cases[] = {
      {kNone, kNone, kRead, true},        {kNone, kNone, kUpgrade, true},      {kNone, kNone, kWrite, true},
      {kNone, kRead, kUpgrade, true},     {kNone, kRead, kWrite, true},        {kNone, kUpgrade, kWrite, true},
      {kRead, kNone, kRead, true},        {kRead, kNone, kUpgrade, true},      {kRead, kNone, kWrite, false},
      {kRead, kRead, kUpgrade, true},     {kRead, kRead, kWrite, false},       {kRead, kUpgrade, kWrite, false},
      {kUpgrade, kNone, kRead, true},     {kUpgrade, kNone, kUpgrade, false},  {kUpgrade, kNone, kWrite, false},
      {kUpgrade, kRead, kUpgrade, false}, {kUpgrade, kRead, kWrite, false},    {kWrite, kNone, kRead, false},
      {kWrite, kNone, kUpgrade, false},   {kWrite, kNone, kWrite, false},
  };
  MakePeers(2, {5, 10});
  ASSERT_TRUE(P(0).LogIn());
  ASSERT_TRUE(P(1).LogIn());
  for (const TMatrixCase& c : cases) {
    for (const bool immediate : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "other " << c.OtherHolds << ", own " << c.OwnFrom << " -> " << c.OwnTo
                                        << (immediate ? " at once" : " waiting"));
      if (c.OwnFrom != kNone) {
        ASSERT_EQ(P(0).Value(opLockTable, kNone, c.OwnFrom, 1), 1);
      }
      if (c.OtherHolds != kNone) {
        ASSERT_EQ(P(1).Value(opLockTable, kNone, c.OtherHolds, 1), 1);
      }
      EXPECT_EQ(P(0).Value(opLockTable, c.OwnFrom, c.OwnTo, immediate), c.Granted ? 1 : 0);
      const int32_t own = c.Granted ? c.OwnTo : c.OwnFrom;
      const auto count = [&](int32_t lock) { return int64_t{own == lock} + int64_t{c.OtherHolds == lock}; };
      EXPECT_EQ(P(1).Usage(uReaders), count(kRead));
      EXPECT_EQ(P(1).Usage(uUpgraders), count(kUpgrade));
      EXPECT_EQ(P(1).Usage(uWriters), count(kWrite));
      EXPECT_EQ(P(1).Usage(uWaiters), 0);
      EXPECT_EQ(P(1).Usage(uWriteWaiters), 0);
      EXPECT_EQ(P(0).Error(opUnlockTable, own, kNone), 0);
      EXPECT_EQ(P(1).Error(opUnlockTable, c.OtherHolds, kNone), 0);
      EXPECT_EQ(P(1).Usage(uReaders) + P(1).Usage(uUpgraders) + P(1).Usage(uWriters), 0);
    }
  }
}

// A session waiting for the write lock holds back new readers, and new
// upgraders too, a reader moving up among them (an upgrade lock would keep
// it out as well); the readers it waits for keep their locks and are told
// that somebody waits.
TEST_P(QvlLocksPeerTest, WaitingWriterHoldsBackNewReaders) {
  MakePeers(3);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(P(i).LogIn());
  ASSERT_EQ(P(0).LockTable(TLock::tltNone, TLock::tltRead), 1);
  EXPECT_EQ(P(0).Value(opUnlockIfRequired, kRead, kRead), 0);  // nobody waits yet
  P(1).Send(opLockTable, kNone, kWrite, 0);
  ASSERT_TRUE(AwaitWaiters(2, 1));
  EXPECT_EQ(P(2).Usage(uWriteWaiters), 1);
  EXPECT_EQ(P(2).LockTable(TLock::tltNone, TLock::tltRead), 0);
  EXPECT_EQ(P(2).LockTable(TLock::tltNone, TLock::tltUpgrade), 0);
  EXPECT_EQ(P(0).LockTable(TLock::tltRead, TLock::tltUpgrade), 0);
  EXPECT_FALSE(P(1).HasReply());  // the reader still holds its lock
  EXPECT_EQ(P(0).Value(opUnlockIfRequired, kRead, kNone), 1);
  const TPeerReply granted = P(1).Receive();
  EXPECT_EQ(granted.Error, 0);
  EXPECT_EQ(granted.Value, 1);
  EXPECT_EQ(P(2).Usage(uWaiters), 0);
  EXPECT_EQ(P(2).LockTable(TLock::tltNone, TLock::tltRead), 0);  // a writer blocks everybody
  EXPECT_EQ(P(0).LockTable(TLock::tltNone, TLock::tltUpgrade), 0);
  EXPECT_EQ(P(1).Error(opUnlockTable, kWrite, kNone), 0);
  EXPECT_EQ(P(2).LockTable(TLock::tltNone, TLock::tltRead), 1);
}

// A reader that wants to write waits until every other reader has gone.
TEST_P(QvlLocksPeerTest, UpgradeToWriteWhileThreeOthersRead) {
  MakePeers(4);
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(P(i).LogIn());
    ASSERT_EQ(P(i).LockTable(TLock::tltNone, TLock::tltRead), 1);
  }
  EXPECT_EQ(P(0).LockTable(TLock::tltRead, TLock::tltWrite, true), 0);
  P(0).Send(opLockTable, kRead, kWrite, 0);
  ASSERT_TRUE(AwaitWaiters(1, 1));
  EXPECT_EQ(P(1).Error(opUnlockTable, kRead, kNone), 0);
  EXPECT_EQ(P(2).Error(opUnlockTable, kRead, kNone), 0);
  EXPECT_FALSE(P(0).HasReply());  // one reader is left
  EXPECT_EQ(P(3).Usage(uReaders), 2);
  EXPECT_EQ(P(3).Error(opUnlockTable, kRead, kNone), 0);
  const TPeerReply granted = P(0).Receive();
  EXPECT_EQ(granted.Error, 0);
  EXPECT_EQ(granted.Value, 1);
  EXPECT_EQ(P(3).Usage(uReaders), 0);
  EXPECT_EQ(P(3).Usage(uWriters), 1);
}

// Giving back an upgrade or write lock raises the change count; the giver
// has seen its own change, the others are told to reload.
TEST_P(QvlLocksPeerTest, ChangeCounterTellsTheOthers) {
  MakePeers(3);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(P(i).LogIn());
  ASSERT_EQ(P(0).LockTable(TLock::tltNone, TLock::tltWrite), 1);
  EXPECT_EQ(P(1).Value(opCheckUpdate), 0);
  ASSERT_EQ(P(0).Error(opUnlockTable, kWrite, kNone), 0);
  EXPECT_EQ(P(0).Value(opTableChangeCount), 1);
  EXPECT_EQ(P(0).Value(opCheckUpdate), 0);
  EXPECT_EQ(P(1).Value(opCheckUpdate), 1);
  EXPECT_EQ(P(2).Value(opCheckUpdate), 1);
  EXPECT_EQ(P(1).Value(opCheckUpdate), 1);  // checking does not catch up
  ASSERT_EQ(P(1).Error(opCatchUp), 0);
  EXPECT_EQ(P(1).Value(opCheckUpdate), 0);

  // Upgrade, then write: each release counts.
  ASSERT_EQ(P(2).LockTable(TLock::tltNone, TLock::tltUpgrade), 1);
  ASSERT_EQ(P(2).LockTable(TLock::tltUpgrade, TLock::tltWrite), 1);
  ASSERT_EQ(P(2).Error(opUnlockTable, kWrite, kNone), 0);
  EXPECT_EQ(P(2).Value(opTableChangeCount), 3);
  EXPECT_EQ(P(2).Value(opCheckUpdate), 0);
  EXPECT_EQ(P(0).Value(opCheckUpdate), 1);
  EXPECT_EQ(P(1).Value(opCheckUpdate), 1);

  // A read lock changes nothing.
  ASSERT_EQ(P(1).Error(opCatchUp), 0);
  ASSERT_EQ(P(0).LockTable(TLock::tltNone, TLock::tltRead), 1);
  ASSERT_EQ(P(0).Error(opUnlockTable, kRead, kNone), 0);
  EXPECT_EQ(P(1).Value(opCheckUpdate), 0);
  EXPECT_EQ(P(1).Usage(uUpdates), 3);
}

// A record that another session edits is refused after exactly one retry
// (two entries into the mutex); waiting longer is the caller's business.
TEST_P(QvlLocksPeerTest, RecordLockRefusedAfterOneRetry) {
  MakePeers(1);
  ASSERT_TRUE(P(0).LogIn());
  ASSERT_EQ(P(0).Value(opLockRecord, 5), 1);
  TCountingFileSystem fs;
  TQvlLockFile own(fs);
  own.SetSessionId(99);
  own.LogIn(FBase, 6, false);
  fs.MutexGrants = 0;
  EXPECT_FALSE(own.LockRecord(5));
  EXPECT_EQ(fs.MutexGrants, 2);
  fs.MutexGrants = 0;
  EXPECT_TRUE(own.LockRecord(6));
  EXPECT_EQ(fs.MutexGrants, 1);
  EXPECT_EQ(P(0).Value(opLockRecord, 6), 0);
  // A move carries the edit lock along.
  own.SwitchRecordLock(5, 8);
  EXPECT_EQ(P(0).Value(opLockedRecord), 5);  // its in-memory copy until it enters
  EXPECT_EQ(P(0).Value(opCheckUpdate), 0);
  EXPECT_EQ(P(0).Value(opLockedRecord), 8);
  EXPECT_TRUE(own.LockRecord(5));
}

TEST_P(QvlLocksPeerTest, OutdatedFileIsRefusedAndKept) {
  MakePeers(2);
  std::vector<char> image(30, 0);
  const char head[] = {0x55, static_cast<char>(0xCF), 0x4B, static_cast<char>(0x83), 6, 0};
  std::copy(std::begin(head), std::end(head), image.begin());
  const std::string net = StringToUtf8(FBase + u".qvll");
  std::ofstream(net, std::ios::binary).write(image.data(), 30);
  EXPECT_EQ(P(0).Error(opLogIn, 6, 0), 185);
  EXPECT_EQ(P(1).Error(opLogIn, 6, 0), 185);
  std::ifstream in(net, std::ios::binary);
  EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(in), {}), image);
}

TEST_P(QvlLocksPeerTest, MovesReachTheOtherSessionOnce) {
  MakePeers(2);
  ASSERT_TRUE(P(0).LogIn());
  ASSERT_TRUE(P(1).LogIn());
  ASSERT_EQ(P(0).Error(opAddMove, 10, 3), 0);
  EXPECT_EQ(P(1).Value(opReadMove), 10 * 4294967296LL + 3);
  EXPECT_EQ(P(1).Value(opReadMove), -1);
  EXPECT_EQ(P(0).Value(opReadMove), -1);
}

// The kept mutex of an exclusive session holds back another's log-in
// until it is given back.
TEST_P(QvlLocksPeerTest, ExclusiveUseHoldsBackOthers) {
  MakePeers(2);
  ASSERT_TRUE(P(0).LogIn());
  ASSERT_EQ(P(0).Value(opLockExclusive), 1);
  ASSERT_EQ(P(0).Error(opWriteIndexCount, 3), 0);
  P(1).Send(opLogIn, 6, 0);
  EXPECT_FALSE(P(1).HasReply(50));  // cannot enter while the mutex is kept
  ASSERT_EQ(P(0).Error(opUnlockExclusive), 0);
  EXPECT_EQ(P(1).Receive().Error, 0);
  EXPECT_EQ(P(1).Usage(uUsers), 2);
  EXPECT_EQ(P(0).Value(opLockExclusive), 0);
  EXPECT_EQ(P(1).Value(opLockExclusive), 0);
  ASSERT_EQ(P(0).Error(opLogOut), 0);
  EXPECT_EQ(P(1).Value(opLockExclusive), 1);
}

// The last session out deletes both files; a session logging in meanwhile
// keeps or recreates them, never a deleted one.
TEST_P(QvlLocksPeerTest, LogInAndOutRaceLeavesOneLockFile) {
  MakePeers(4, {5, 400});
  for (int round = 0; round < 40; ++round) {
    // Out and straight back in, all at once: some log in while the last
    // one out deletes the files.
    for (size_t i = 0; i < 4; ++i) {
      P(i).Send(opLogOut);
      P(i).Send(opLogIn, 6, 0);
    }
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_EQ(P(i).Receive().Error, 0) << "round " << round;
      ASSERT_EQ(P(i).Receive().Error, 0) << "round " << round;
    }
    ASSERT_EQ(P(0).Usage(uUsers), 4) << "round " << round;
    // Exclusion holds across them all: one writer, nobody else.
    const size_t writer = size_t(round % 4);
    ASSERT_EQ(P(writer).LockTable(TLock::tltNone, TLock::tltWrite), 1);
    for (size_t i = 0; i < 4; ++i) {
      if (i != writer) {
        ASSERT_EQ(P(i).LockTable(TLock::tltNone, TLock::tltRead), 0) << "round " << round;
      }
    }
    ASSERT_EQ(P(writer).Error(opUnlockTable, kWrite, kNone), 0);
  }
}

}  // namespace lockpeers
}  // namespace
}  // namespace engine::locktest
