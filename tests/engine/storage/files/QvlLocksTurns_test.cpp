// Every waiting session gets its turn at the table lock. Sessions that keep
// taking the write lock in turn, each waiting for the others whenever it
// asks, let in a session that arrives late, whatever lock it asks for,
// after the sessions that were waiting before it; a session that waits
// while it holds a lock is not queued behind those it holds back, and two
// readers moving up to write both get there; and a waiter that dies holds
// nobody back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/files/QvlLocks.h"
#include "platform/os/TempDir.h"
#include "tests/engine/storage/files/QvlLocksPeer.h"

namespace engine::locktest {
namespace {
namespace lockturns {

namespace os = platform::os;
using platform::rtl::StringToUtf8;

constexpr int32_t kWrite = static_cast<int32_t>(TLock::tltWrite);
constexpr int32_t kNone = static_cast<int32_t>(TLock::tltNone);

// Waits of about 2 s (500 waits of 4 ms on average): a session kept out by
// busy writers is refused then; one that has its turn is in within a few of
// their holds.
constexpr TQvlLockTuning kTwoSeconds{5, 500};

bool LongTests() { return std::getenv("QVL_LONG_TESTS") != nullptr; }

const char* LockName(TLock lock) {
  switch (lock) {
    case TLock::tltRead: return "read";
    case TLock::tltUpgrade: return "upgrade";
    case TLock::tltWrite: return "write";
    default: return "none";
  }
}

// Spins (yielding) until done() holds; false when it did not within the
// given number of seconds, which only a broken lock lets pass.
template <class F>
bool Await(F&& done, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class QvlLocksTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = os::CreateUniqueTempDir(u"qvllocks-turns");
    FBase = FDir + u"orders";
  }
  void TearDown() override { os::DeleteTree(FDir); }

  // The OS file system; once told what to note, it notes that at its
  // first write (a wait's registration, or a lock granted at once).
  class TNotingFileSystem : public TmkOSFileSystem {
   public:
    int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override {
      if (Note && AtFirstWrite < 0) AtFirstWrite = Note();
      return TmkOSFileSystem::FileWrite(handle, pos, data, count);
    }
    std::function<int64_t()> Note;
    int64_t AtFirstWrite = -1;
  };
  // A session with a file system of its own, as in another process.
  struct TSession {
    TNotingFileSystem Fs;
    std::unique_ptr<TQvlLockFile> File;
  };
  std::unique_ptr<TSession> Session(int64_t id, TQvlLockTuning tuning = kTwoSeconds) {
    auto session = std::make_unique<TSession>();
    session->File = std::make_unique<TQvlLockFile>(session->Fs, tuning);
    session->File->SetSessionId(id);
    return session;
  }

  String FDir, FBase;
};

// Sessions that take one kind of lock again and again, each asking again as
// soon as it gave the lock back: writers (or upgraders) pass the lock around
// so that whenever it is free another one waits for it; readers overlap, so
// that the lock is never free of them.
class TBusySessions {
 public:
  TBusySessions(const std::vector<TQvlLockFile*>& files, TLock lock, int32_t maxHoldUs, uint32_t seed)
      : FRefused(files.size()) {
    for (size_t w = 0; w < files.size(); ++w) {
      TQvlLockFile& file = *files[w];
      FThreads.emplace_back([this, &file, w, lock, maxHoldUs, seed] {
        std::mt19937 rng(seed + static_cast<uint32_t>(w));
        while (!FStop.load()) {
          if (!file.LockTable(TLock::tltNone, lock, false)) {
            ++FRefused[w];
            continue;
          }
          ++FGrants;
          // The work done under the lock.
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<uint32_t>(maxHoldUs) + 1));
          file.UnlockTable(lock, TLock::tltNone);
        }
      });
    }
  }
  ~TBusySessions() { Stop(); }
  TBusySessions(const TBusySessions&) = delete;
  TBusySessions& operator=(const TBusySessions&) = delete;

  void Stop() {
    FStop = true;
    for (std::thread& thread : FThreads) {
      if (thread.joinable()) thread.join();
    }
  }
  int64_t Grants() const { return FGrants.load(); }
  int32_t Refused() const {
    int32_t refused = 0;
    for (const auto& r : FRefused) refused += r.load();
    return refused;
  }

 private:
  std::atomic<bool> FStop{false};
  std::atomic<int64_t> FGrants{0};
  std::vector<std::atomic<int32_t>> FRefused;
  std::vector<std::thread> FThreads;
};

// N sessions (2, 3) busy with write locks (the case that kept others out),
// upgrade locks or read locks, held up to a few milliseconds each time; once
// they have taken theirs a few times each, a session logs in and asks once
// for a read, upgrade or write lock. It gets the lock, while they go on and
// none is refused: a writer too, beside readers that never leave the lock
// free. Where the locks exclude each other, the busy sessions are granted
// theirs after the late one queued only as often as they waited before it
// (2 N grants allow for the ones granted as it queued).
TEST_F(QvlLocksTurnsTest, ALateSessionGetsItsTurnBesideBusySessions) {
  struct TCase {
    TLock Busy;
    int32_t Sessions;
    int32_t MaxHoldUs;
  };
  std::vector<int32_t> sessionCounts = {2, 3};
  std::vector<int32_t> maxHoldsUs = {3000};
  if (LongTests()) {
    sessionCounts = {2, 3, 4, 6};
    maxHoldsUs = {200, 3000, 20000, 100000};
  }
  std::vector<TCase> cases;
  for (const TLock busy : {TLock::tltWrite, TLock::tltUpgrade, TLock::tltRead}) {
    for (const int32_t count : sessionCounts) {
      for (const int32_t maxHoldUs : maxHoldsUs) cases.push_back({busy, count, maxHoldUs});
    }
  }
  uint32_t seed = 1;
  for (const TCase& c : cases) {
    for (const TLock wanted : {TLock::tltRead, TLock::tltUpgrade, TLock::tltWrite}) {
      ++seed;
      SCOPED_TRACE(::testing::Message() << c.Sessions << " sessions busy with " << LockName(c.Busy)
                                        << " locks, holds up to " << c.MaxHoldUs << " us, late " << LockName(wanted)
                                        << ", seed " << seed);
      std::vector<std::unique_ptr<TSession>> sessions;
      std::vector<TQvlLockFile*> files;
      for (int32_t w = 0; w < c.Sessions; ++w) {
        sessions.push_back(Session(w + 1));
        sessions.back()->File->LogIn(FBase, 6, false);
        files.push_back(sessions.back()->File.get());
      }
      TBusySessions busy(files, c.Busy, c.MaxHoldUs, seed);
      ASSERT_TRUE(Await([&] { return busy.Grants() >= 3 * c.Sessions; }));
      auto late = Session(100);
      late->File->LogIn(FBase, 6, false);
      late->Fs.Note = [&busy] { return busy.Grants(); };
      const bool granted = late->File->LockTable(TLock::tltNone, wanted, false);
      const int64_t grantsWhileQueued = busy.Grants() - late->Fs.AtFirstWrite;
      EXPECT_TRUE(granted) << "refused after the others were granted " << grantsWhileQueued << " times";
      const bool excluded = c.Busy == TLock::tltWrite || wanted == TLock::tltWrite ||
                            (c.Busy == TLock::tltUpgrade && wanted == TLock::tltUpgrade);
      if (excluded) {
        EXPECT_LE(grantsWhileQueued, 2 * c.Sessions);
      }
      if (granted) late->File->UnlockTable(wanted, TLock::tltNone);
      const int64_t grantsAfter = busy.Grants();
      EXPECT_TRUE(Await([&] { return busy.Grants() >= grantsAfter + 2 * c.Sessions; })) << "the others stopped";
      busy.Stop();
      EXPECT_EQ(busy.Refused(), 0);
    }
  }
}

// A session that waits while it holds a lock (an upgrade lock, or a read
// lock, on its way to the write lock) is not queued behind a writer that
// waited before it: that writer waits for the lock it holds.
TEST_F(QvlLocksTurnsTest, AWaiterThatHoldsALockIsNotQueuedBehindThoseItHoldsBack) {
  for (const TLock held : {TLock::tltUpgrade, TLock::tltRead}) {
    SCOPED_TRACE(LockName(held));
    auto holder = Session(1);
    auto reader = Session(2);
    auto writer = Session(3);
    auto observer = Session(4);
    for (auto* s : {&holder, &reader, &writer, &observer}) (*s)->File->LogIn(FBase, 6, false);
    ASSERT_TRUE(holder->File->LockTable(TLock::tltNone, held, true));
    ASSERT_TRUE(reader->File->LockTable(TLock::tltNone, TLock::tltRead, true));
    std::atomic<int32_t> order{0};
    int32_t writerTurn = 0;
    std::thread waitingWriter([&] {
      EXPECT_TRUE(writer->File->LockTable(TLock::tltNone, TLock::tltWrite, false));
      writerTurn = ++order;
      writer->File->UnlockTable(TLock::tltWrite, TLock::tltNone);
    });
    ASSERT_TRUE(Await([&] { return observer->File->ReadLockWaiters() == 1; }));
    int32_t holderTurn = 0;
    std::thread upgrading([&] {
      EXPECT_TRUE(holder->File->LockTable(held, TLock::tltWrite, false));
      holderTurn = ++order;
      holder->File->UnlockTable(TLock::tltWrite, TLock::tltNone);
    });
    ASSERT_TRUE(Await([&] { return observer->File->ReadLockWaiters() == 2; }));
    reader->File->UnlockTable(TLock::tltRead, TLock::tltNone);
    upgrading.join();
    waitingWriter.join();
    EXPECT_EQ(holderTurn, 1);
    EXPECT_EQ(writerTurn, 2);
  }
}

// Two readers that both want to write, each the way the table asks (at once
// from its read lock; refused, it gives the read lock back and waits in the
// queue), both get the write lock in turn: neither waits for a read lock the
// other keeps.
TEST_F(QvlLocksTurnsTest, TwoReadersMovingUpToWriteBothGetIt) {
  for (const TLock wanted : {TLock::tltWrite, TLock::tltUpgrade}) {
    SCOPED_TRACE(LockName(wanted));
    auto a = Session(1);
    auto b = Session(2);
    a->File->LogIn(FBase, 6, false);
    b->File->LogIn(FBase, 6, false);
    ASSERT_TRUE(a->File->LockTable(TLock::tltNone, TLock::tltRead, true));
    ASSERT_TRUE(b->File->LockTable(TLock::tltNone, TLock::tltRead, true));
    std::atomic<int32_t> granted{0};
    const auto moveUp = [&](TQvlLockFile& file) {
      if (!file.LockTable(TLock::tltRead, wanted, true)) {
        file.UnlockTable(TLock::tltRead, TLock::tltNone);
        if (!file.LockTable(TLock::tltNone, wanted, false)) return;
      }
      ++granted;
      file.UnlockTable(wanted, TLock::tltNone);
    };
    std::thread other([&] { moveUp(*b->File); });
    moveUp(*a->File);
    other.join();
    EXPECT_EQ(granted.load(), 2);
  }
}

// A waiter that is killed holds nobody back: neither a session that asks
// after it died nor one that was queued behind it while it lived.
TEST_F(QvlLocksTurnsTest, AKilledWaiterHoldsNobodyBack) {
  TPeer victim(TPeerKind::Process, TPeerSetup{StringToUtf8(FBase), 1, {}});
  victim.Start();
  auto holder = Session(2);
  auto queued = Session(3);
  auto late = Session(4);
  ASSERT_TRUE(victim.LogIn());
  for (auto* s : {&holder, &queued, &late}) (*s)->File->LogIn(FBase, 6, false);
  ASSERT_TRUE(holder->File->LockTable(TLock::tltNone, TLock::tltRead, true));
  victim.Send(opLockTable, kNone, kWrite, 0);
  ASSERT_TRUE(Await([&] { return late->File->ReadLockWaiters() == 1; }));
  std::atomic<bool> queuedGranted{false};
  std::thread queuedReader([&] {
    queuedGranted = queued->File->LockTable(TLock::tltNone, TLock::tltRead, false);
  });
  ASSERT_TRUE(Await([&] { return late->File->ReadLockWaiters() == 2; }));
  victim.Kill();
  queuedReader.join();
  EXPECT_TRUE(queuedGranted.load());
  EXPECT_TRUE(late->File->LockTable(TLock::tltNone, TLock::tltRead, true));
  EXPECT_TRUE(late->File->LockTable(TLock::tltRead, TLock::tltUpgrade, true));
}

}  // namespace lockturns
}  // namespace
}  // namespace engine::locktest
