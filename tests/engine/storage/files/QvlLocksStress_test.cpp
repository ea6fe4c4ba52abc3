// Eight processes take and give back table and record locks at random, log
// out and in again, while one of them is killed with SIGKILL at a random
// moment. Every holder publishes what it holds in shared memory and checks,
// right after it was granted, that no other live process holds a lock that
// conflicts; the survivors must go on after the kill.
// QVL_LOCK_STRESS_SECONDS sets the duration (default 3), QVL_LOCK_STRESS_SEED the seed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/files/QvlLocks.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Random.h"
#include "tests/support/ChildProcess.h"

namespace engine {
namespace {

namespace os = platform::os;
using platform::rtl::StringToUtf8;
using TLock = TQvlTableLockType;
using Clock = std::chrono::steady_clock;

// Forks workers that each run a TWorker against one lock file and meet in a single TShared
// mapping. A worker loops through Step until its time is up or a problem sets its result, which
// becomes its exit code. Each grant is published in the mapping first and checked against the
// others' entries second, and each entry is cleared before its lock is given back; the overlap
// check depends on that order. The test marks and kills the victim, joins the survivors, then
// compares exit codes and counters and inspects the lock file with a fresh session.
constexpr int kProcesses = 8;
// Fewer records than processes, so that workers often ask for the same one.
constexpr int kRecords = 4;

// Exit codes of a worker.
constexpr int kOk = 0;
constexpr int kOverlap = 1;
constexpr int kUnexpectedError = 2;
constexpr int kNoProgress = 3;

// Shared between the test and its workers (an anonymous shared mapping).
struct TShared {
  std::atomic<int32_t> Held[kProcesses];    // table lock a worker holds (TLock)
  std::atomic<int32_t> Record[kProcesses];  // record a worker edits, 0 none
  std::atomic<int32_t> Dead[kProcesses];    // set before the victim is killed
  std::atomic<int32_t> Pid[kProcesses];
  std::atomic<int64_t> Granted[kProcesses];
  std::atomic<int64_t> GrantedAfterKill[kProcesses];
  std::atomic<int32_t> Killed;
  std::atomic<int32_t> Overlaps;
  std::atomic<int64_t> Timeouts;
  std::atomic<int32_t> ProblemTold;
  char FirstProblem[256];
};
// Atomics that are not lock-free may rely on a lock private to each process, which would protect
// nothing in memory shared between processes.
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free);

double StressSeconds() {
  const char* text = std::getenv("QVL_LOCK_STRESS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 3.0;
  // A value of 0.2 or less, or text that is no number (atof gives 0), falls back to 3 seconds.
  return seconds > 0.2 ? seconds : 3.0;
}

uint32_t StressSeed() {
  const char* text = std::getenv("QVL_LOCK_STRESS_SEED");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
}

class TWorker {
 public:
  // Each worker draws its own sequence, repeatable from the one printed seed: with seed 1, worker
  // 2 starts from 1 + 2 * 7919 = 15839.
  TWorker(TShared& shared, int self, const String& base, uint32_t seed)
      : FShared(shared), FSelf(self), FBase(base), FRng(seed + static_cast<uint32_t>(self) * 7919u) {}

  int Run(double seconds) {
    platform::rtl::RandSeed(static_cast<uint32_t>(FRng()));
    FShared.Pid[FSelf] = static_cast<int32_t>(::getpid());
    TmkOSFileSystem fs;
    // The short tuning bounds the waits, so a contended call can end in error 108, which Step
    // counts as a timeout.
    TQvlLockFile file(fs, {5, 50});
    // Ids start at 1 because log-in refuses the id 0.
    file.SetSessionId(FSelf + 1);
    FFile = &file;
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
    try {
      while (Clock::now() < deadline && FResult == kOk) Step();
      // A timeout while leaving is no failure; any other engine error is rethrown to the outer
      // handlers and becomes an exit code.
      try {
        GiveBack();
        file.LogOut();
      } catch (const EQvlEngine& e) {
        if (e.Code() != 108) throw;
      }
    } catch (const EQvlEngine& e) {
      return Problem(kUnexpectedError, "engine error " + std::to_string(e.Code()) + ": " + e.what());
    } catch (const std::exception& e) {
      return Problem(kUnexpectedError, std::string("exception: ") + e.what());
    }
    // A survivor that was granted nothing since the kill counts as stuck, even though it met no
    // error.
    if (FResult == kOk && FShared.Killed.load() != 0 && FShared.GrantedAfterKill[FSelf].load() == 0)
      return Problem(kNoProgress, "no lock granted after the kill");
    return FResult;
  }

 private:
  int Problem(int code, const std::string& text) {
    if (code == kOverlap) ++FShared.Overlaps;
    // The exchange lets just the first reporter among all processes write the text, so later
    // problems cannot overwrite it.
    if (FShared.ProblemTold.exchange(1) == 0)
      std::snprintf(FShared.FirstProblem, sizeof FShared.FirstProblem, "worker %d: %s", FSelf, text.c_str());
    FResult = code;
    return code;
  }

  void CountGrant() {
    ++FShared.Granted[FSelf];
    if (FShared.Killed.load() != 0) ++FShared.GrantedAfterKill[FSelf];
  }

  // Publishes the table lock, then looks for a live holder it conflicts with.
  void Hold(TLock lock) {
    // The store must come before the scan: of two conflicting holders that publish at about the
    // same time, the one whose store comes second is sure to see the other's.
    FShared.Held[FSelf].store(static_cast<int32_t>(lock));
    CountGrant();
    for (int other = 0; other < kProcesses; ++other) {
      if (other == FSelf || FShared.Dead[other].load() != 0) continue;
      const auto theirs = static_cast<TLock>(FShared.Held[other].load());
      // Write tolerates nothing beside it, upgrade tolerates readers, and read tolerates readers
      // and one upgrader. An upgrade lock beside a read lock is therefore no clash from either
      // side.
      const bool clash = (lock == TLock::tltWrite && theirs != TLock::tltNone) ||
                         (lock == TLock::tltUpgrade && (theirs == TLock::tltUpgrade || theirs == TLock::tltWrite)) ||
                         (lock == TLock::tltRead && theirs == TLock::tltWrite);
      if (clash)
        Problem(kOverlap, "holds " + std::to_string(int(lock)) + " beside worker " + std::to_string(other) +
                              " holding " + std::to_string(int(theirs)));
    }
  }

  // Works like Hold, for records. Real records start at 1, so the 0 of an idle worker never
  // matches.
  void HoldRecord(int32_t record) {
    FShared.Record[FSelf].store(record);
    CountGrant();
    for (int other = 0; other < kProcesses; ++other) {
      if (other == FSelf || FShared.Dead[other].load() != 0) continue;
      if (FShared.Record[other].load() == record)
        Problem(kOverlap, "edits record " + std::to_string(record) + " beside worker " + std::to_string(other));
    }
  }

  void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(FRng() % 1500)); }
  bool Coin() { return (FRng() & 1) != 0; }

  // Gives back what the file still counts as held (after a timeout, too).
  void GiveBack() {
    // Cleared before the real locks go; otherwise the next holder could be granted its lock and
    // still read this stale entry as an overlap.
    FShared.Held[FSelf].store(0);
    FShared.Record[FSelf].store(0);
    if (FFile->SessionDataPos() < 0) return;
    // Record 0 here means whichever record the session holds.
    if (FFile->GetLockedRecord() != 0) FFile->UnlockRecord(0);
    if (FFile->TableLock() != TLock::tltNone) FFile->UnlockTable(FFile->TableLock(), TLock::tltNone);
  }

  void Step() {
    try {
      if (FFile->SessionDataPos() < 0) FFile->LogIn(FBase, 6, false);
      GiveBack();
      // Out of 100 draws, 0 to 44 take table locks, 45 to 84 a record, 85 to 94 read the usage
      // report, and 95 to 99 log out, after which the next step logs in again.
      const uint32_t action = FRng() % 100;
      if (action < 45) {
        TableLocks();
      } else if (action < 85) {
        const auto record = static_cast<int32_t>(1 + FRng() % kRecords);
        if (FFile->LockRecord(record)) {
          HoldRecord(record);
          Pause();
          FShared.Record[FSelf].store(0);
          FFile->UnlockRecord(record);
        }
      } else if (action < 95) {
        auto usage = std::make_unique<TQvlTableUsage>();
        FFile->CheckUpdate();
        FFile->GetLockInfo(*usage);
        // The caller is logged in itself, so at least one user must be reported; write and upgrade
        // locks each admit a single holder.
        if (usage->ReadCount < 0 || usage->WriteCount > 1 || usage->UpgradeCount > 1 || usage->UserCount < 1)
          Problem(kOverlap, "usage report out of range");
      } else {
        FFile->LogOut();
      }
    } catch (const EQvlEngine& e) {
      if (e.Code() != 108) throw;
      ++FShared.Timeouts;  // a bounded wait ran out: go on
    }
  }

  void TableLocks() {
    static constexpr TLock kLocks[] = {TLock::tltRead, TLock::tltUpgrade, TLock::tltWrite};
    const TLock want = kLocks[FRng() % 3];
    if (!FFile->LockTable(TLock::tltNone, want, Coin())) return;
    Hold(want);
    Pause();
    TLock held = want;
    // About one time in three, a reader or upgrader asks for write while keeping its lock. If
    // refused, held stays at the first lock, so the release below names the right one.
    if (want != TLock::tltWrite && FRng() % 3 == 0 && FFile->LockTable(want, TLock::tltWrite, Coin())) {
      held = TLock::tltWrite;
      Hold(held);
      Pause();
    }
    FShared.Held[FSelf].store(0);
    FFile->UnlockTable(held, TLock::tltNone);
  }

  TShared& FShared;
  int FSelf;
  String FBase;
  std::mt19937 FRng;
  TQvlLockFile* FFile = nullptr;
  int FResult = kOk;
};

TEST(QvlLocksStressTest, EightProcessesAndAKill) {
  const double seconds = StressSeconds();
  const uint32_t seed = StressSeed();
  SCOPED_TRACE(::testing::Message() << "QVL_LOCK_STRESS_SEED=" << seed << " seconds " << seconds);
  const String dir = os::CreateUniqueTempDir(u"qvllocks-stress");
  const String base = dir + u"orders";
  // Mapped as shared before the workers are created, so that they all write to the same memory
  // instead of private copies.
  void* memory = ::mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  // Value-initialised to zero, which reads as no lock, no record and a worker that has not
  // started.
  auto* shared = new (memory) TShared{};

  std::mt19937 rng(seed);
  const int victim = static_cast<int>(rng() % kProcesses);
  // Falls between 20 and 70 percent of the run, for 3 seconds between 0.6 and 2.1, leaving the
  // survivors time to be granted locks again.
  const double killAt = seconds * (0.2 + 0.5 * std::uniform_real_distribution<double>(0, 1)(rng));
  std::vector<std::unique_ptr<TForkedChild>> workers;
  for (int i = 0; i < kProcesses; ++i) {
    workers.push_back(std::make_unique<TForkedChild>([shared, i, base, seed, seconds] {
      return TWorker(*shared, i, base, seed).Run(seconds);
    }));
  }
  // Starts at -1 so that a missing result cannot pass for kOk.
  std::vector<int> codes(kProcesses, -1);
  std::vector<std::thread> runners;
  for (int i = 0; i < kProcesses; ++i) runners.emplace_back([&, i] { codes[i] = workers[i]->Run(); });

  std::this_thread::sleep_for(std::chrono::duration<double>(killAt));
  // Waits up to about a second more for the victim to publish its process id.
  for (int round = 0; round < 1000 && shared->Pid[victim].load() == 0; ++round)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Marked first, because a survivor may be granted the victim's lock right after the kill while
  // the victim's entry still shows it as held.
  shared->Dead[victim].store(1);
  ::kill(shared->Pid[victim].load(), SIGKILL);
  shared->Killed.store(1);
  for (std::thread& runner : runners) runner.join();

  EXPECT_EQ(shared->Overlaps.load(), 0) << shared->FirstProblem;
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE(::testing::Message() << "worker " << i << ", granted " << shared->Granted[i].load()
                                      << ", after the kill " << shared->GrantedAfterKill[i].load());
    if (i == victim) {
      EXPECT_EQ(codes[i], 92);
    } else {
      EXPECT_EQ(codes[i], kOk) << shared->FirstProblem;
    }
  }
  int64_t granted = 0, afterKill = 0;
  for (int i = 0; i < kProcesses; ++i) {
    granted += shared->Granted[i].load();
    afterKill += shared->GrantedAfterKill[i].load();
  }
  std::printf("stress: %.1f s, seed %u, worker %d killed at %.2f s; %lld locks granted, %lld after the kill; %lld timeouts\n",
              seconds, seed, victim, killAt, static_cast<long long>(granted), static_cast<long long>(afterKill),
              static_cast<long long>(shared->Timeouts.load()));

  // What is left is consistent: one session, no locks, no waiters.
  {
    TmkOSFileSystem fs;
    TQvlLockFile last(fs, {5, 50});
    // An id that no worker used, as theirs run from 1 to 8.
    last.SetSessionId(99);
    last.LogIn(base, 6, false);
    auto usage = std::make_unique<TQvlTableUsage>();
    last.GetLockInfo(*usage);
    EXPECT_EQ(usage->UserCount, 1);
    EXPECT_EQ(usage->ReadCount + usage->UpgradeCount + usage->WriteCount, 0);
    EXPECT_EQ(usage->WaitCount + usage->WaitWriteCount, 0);
    EXPECT_TRUE(last.LockTable(TLock::tltNone, TLock::tltWrite, true));
  }
  // Checked after the block above, whose end destroys the last session; that logs it out and
  // deletes the lock file.
  EXPECT_FALSE(std::filesystem::exists(StringToUtf8(base + u".qvll")));
  shared->~TShared();
  ::munmap(memory, sizeof(TShared));
  os::DeleteTree(dir);
}

}  // namespace
}  // namespace engine
