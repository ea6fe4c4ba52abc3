// Sessions that die: a holder killed with SIGKILL is found by the next
// operation that looks (log-in, a waiting table lock, exclusive use, log-out,
// a record lock), its slot is cleaned, the counts are corrected, a dead
// writer's table counts as changed and OnHijack fires once; and a session killed at each of its writes leaves a lock file
// that the next session uses without trouble.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/files/QvlLocks.h"
#include "platform/os/TempDir.h"
#include "tests/engine/storage/files/QvlLocksPeer.h"

namespace engine::locktest {
namespace {

namespace os = platform::os;
using platform::rtl::StringToUtf8;

constexpr int32_t kWrite = static_cast<int32_t>(TLock::tltWrite);
constexpr int32_t kNone = static_cast<int32_t>(TLock::tltNone);

std::vector<uint8_t> ReadFileBytes(const String& path) {
  std::ifstream in(StringToUtf8(path), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class QvlLocksKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = os::CreateUniqueTempDir(u"qvllocks-kill");
    FBase = FDir + u"orders";
  }
  void TearDown() override { os::DeleteTree(FDir); }

  // A local session with its own hijack counter; short waits.
  struct TLocal {
    TmkOSFileSystem Fs;
    std::unique_ptr<TQvlLockFile> File;
    int Hijacks = 0;
  };
  std::unique_ptr<TLocal> Local(int64_t id) {
    auto local = std::make_unique<TLocal>();
    local->File = std::make_unique<TQvlLockFile>(local->Fs, TQvlLockTuning{5, 10});
    local->File->SetSessionId(id);
    local->File->OnHijack = [raw = local.get()] { ++raw->Hijacks; };
    return local;
  }
  bool Exists(const String& ext) { return std::filesystem::exists(StringToUtf8(FBase + ext)); }

  String FDir, FBase;
};

struct TTrigger {
  const char* Name;
  bool ObserverBeforeKill;
  bool KeepsMutex;
  // Runs the operation that meets the dead session; true when it succeeded.
  std::function<bool(TQvlLockFile&, const String& base)> Run;
};

// The killed session held the write lock and edited record 7.
TEST_F(QvlLocksKillTest, KilledHolderIsFoundAndCleanedOnce) {
  const TTrigger triggers[] = {
      {"log-in", false, false, [](TQvlLockFile& f, const String& base) {
         f.LogIn(base, 6, false);
         return f.SessionCount() == 1;
       }},
      {"waiting table lock", true, false, [](TQvlLockFile& f, const String&) {
         // At once the dead writer still counts; a wait looks for the dead.
         return !f.LockTable(TLock::tltNone, TLock::tltRead, true) &&
                f.LockTable(TLock::tltNone, TLock::tltRead, false);
       }},
      {"exclusive use", true, true, [](TQvlLockFile& f, const String&) { return f.LockExclusive(); }},
      {"record lock", true, false, [](TQvlLockFile& f, const String&) { return f.LockRecord(7); }},
      {"log-out", true, false, [](TQvlLockFile& f, const String&) {
         f.LogOut();
         return true;
       }},
  };
  for (const TTrigger& trigger : triggers) {
    SCOPED_TRACE(trigger.Name);
    TPeer victim(TPeerKind::Process, TPeerSetup{StringToUtf8(FBase), 1, {}});
    victim.Start();
    ASSERT_TRUE(victim.LogIn());
    ASSERT_EQ(victim.LockTable(TLock::tltNone, TLock::tltWrite), 1);
    ASSERT_EQ(victim.Value(opLockRecord, 7), 1);
    auto observer = Local(2);
    if (trigger.ObserverBeforeKill) observer->File->LogIn(FBase, 6, false);
    victim.Kill();
    EXPECT_EQ(victim.ExitCode(), 92);

    EXPECT_TRUE(trigger.Run(*observer->File, FBase));
    EXPECT_EQ(observer->Hijacks, 1);
    if (trigger.ObserverBeforeKill && observer->File->SessionDataPos() >= 0) {
      // The dead writer's pages count as a change the observer has not seen.
      EXPECT_GT(observer->File->TableChangeCount(), observer->File->SessionChangeCount());
    }
    if (observer->File->SessionDataPos() < 0) {
      // The last session out took both files with it.
      EXPECT_FALSE(Exists(u".qvll"));
      EXPECT_FALSE(Exists(u".qvlv"));
      continue;
    }
    if (trigger.KeepsMutex) observer->File->UnlockExclusive();
    auto late = Local(3);
    late->File->LogIn(FBase, 6, false);
    EXPECT_EQ(late->Hijacks, 0);  // already cleaned: it fires once
    auto usage = std::make_unique<TQvlTableUsage>();
    late->File->GetLockInfo(*usage);
    EXPECT_EQ(usage->UserCount, 2);
    EXPECT_EQ(usage->WriteCount, 0);
    EXPECT_FALSE(usage->UserInfo[0].Id == 1 && usage->UserInfo[0].Used);
    EXPECT_TRUE(late->File->LockRecord(8));
    EXPECT_EQ(observer->Hijacks + late->Hijacks, 1);
    late.reset();
    observer.reset();
    EXPECT_FALSE(Exists(u".qvll"));
  }
}

// The recovery of a dead writer runs inside the wait that found it and may
// take the waiting session's own lock (it undoes the dead transaction) and
// keep it. The wait must then grant what is wanted from that lock, not wait
// for itself until its time is up.
TEST_F(QvlLocksKillTest, LockTakenByTheRecoveryInsideAWaitIsGrantedAtOnce) {
  struct TCase {
    const char* Name;
    TLock Wanted;
  };
  for (const TCase& c : {TCase{"write", TLock::tltWrite}, TCase{"upgrade", TLock::tltUpgrade},
                         TCase{"read", TLock::tltRead}}) {
    SCOPED_TRACE(c.Name);
    TPeer victim(TPeerKind::Process, TPeerSetup{StringToUtf8(FBase), 1, {}});
    victim.Start();
    ASSERT_TRUE(victim.LogIn());
    ASSERT_EQ(victim.LockTable(TLock::tltNone, TLock::tltWrite), 1);
    auto observer = Local(2);
    observer->File->LogIn(FBase, 6, false);
    TQvlLockFile& file = *observer->File;
    observer->File->OnHijack = [&file, raw = observer.get()] {
      ++raw->Hijacks;
      file.LockTable(TLock::tltNone, TLock::tltWrite, true);
    };
    victim.Kill();
    EXPECT_TRUE(file.LockTable(TLock::tltNone, c.Wanted, false));
    EXPECT_EQ(observer->Hijacks, 1);
    auto usage = std::make_unique<TQvlTableUsage>();
    file.GetLockInfo(*usage);
    EXPECT_EQ(usage->WriteCount, c.Wanted == TLock::tltWrite ? 1 : 0);
    EXPECT_EQ(usage->UpgradeCount, c.Wanted == TLock::tltUpgrade ? 1 : 0);
    EXPECT_EQ(usage->ReadCount, c.Wanted == TLock::tltRead ? 1 : 0);
    EXPECT_EQ(usage->WaitCount + usage->WaitWriteCount, 0);
    file.UnlockTable(c.Wanted, TLock::tltNone);
    observer.reset();
    EXPECT_FALSE(Exists(u".qvll"));
  }
}

// The script that a session runs, write by write.
int RunScript(TCountingFileSystem& fs, const String& base) {
  TQvlLockFile f(fs, {5, 10});
  f.SetSessionId(1);
  f.LogIn(base, 6, false);
  if (!f.LockTable(TLock::tltNone, TLock::tltRead, true)) return 10;
  if (!f.LockTable(TLock::tltRead, TLock::tltWrite, false)) return 11;
  if (!f.LockRecord(4)) return 12;
  f.AddRecordMove(9, 4);
  f.AddRecordMove(8, 5);
  f.SwitchRecordLock(4, 2);
  f.UnlockRecord(2);
  f.UnlockTable(TLock::tltWrite, TLock::tltNone);
  if (!f.LockTable(TLock::tltNone, TLock::tltUpgrade, false)) return 13;
  f.UnlockTable(TLock::tltUpgrade, TLock::tltNone);
  f.WriteIndexCount(3);
  f.LogOut();
  return 0;
}

// A session is killed before each of its writes in turn (alone, or with
// another session logged in beside it); the next session logs in, gets every
// lock, sees the right counts and, last out, deletes both files. Run 0 is
// undisturbed and counts the writes.
TEST_F(QvlLocksKillTest, KilledAtEachWrite) {
  for (const bool companion : {false, true}) {
    int writes = 0;
    for (int k = 0; k == 0 || k <= writes; ++k) {
      SCOPED_TRACE(::testing::Message() << (companion ? "beside another session" : "alone") << ", write " << k);
      // Children fork before this process opens anything or starts a thread.
      TForkedChild victim([&] {
        TCountingFileSystem fs;
        fs.KillAtWrite = k;
        const int failed = RunScript(fs, FBase);
        return failed != 0 ? 200 + failed : std::min(fs.Writes, 199);
      });
      std::unique_ptr<TPeer> other;
      if (companion) {
        other = std::make_unique<TPeer>(TPeerKind::Process, TPeerSetup{StringToUtf8(FBase), 2, {5, 10}});
        other->Start();
        ASSERT_TRUE(other->LogIn());
      }
      const int code = victim.Run();
      if (k == 0) {
        writes = code;
        ASSERT_GT(writes, 10);
        ASSERT_LT(writes, 199);
      } else {
        EXPECT_EQ(code, 92);  // killed
        // Once the change count says the write lock went, the moves made
        // under it are all in the journal, as whole entries.
        const std::vector<uint8_t> header = ReadFileBytes(FBase + u".qvll");
        const std::vector<uint8_t> moves = ReadFileBytes(FBase + u".qvlv");
        EXPECT_EQ(moves.size() % 8, 0u);
        if (header.size() >= 14 && TmkMemory::ReadInt64(header.data(), 6) > 0) {
          EXPECT_EQ(moves.size(), 16u);
        }
      }
      auto next = Local(3);
      next->File->LogIn(FBase, 6, false);
      EXPECT_EQ(next->File->SessionCount(), companion ? 2 : 1);
      EXPECT_TRUE(next->File->LockTable(TLock::tltNone, TLock::tltWrite, false));
      EXPECT_TRUE(next->File->LockRecord(2));
      EXPECT_TRUE(next->File->LockRecord(4));
      auto usage = std::make_unique<TQvlTableUsage>();
      next->File->GetLockInfo(*usage);
      EXPECT_EQ(usage->WriteCount, 1);
      EXPECT_EQ(usage->ReadCount + usage->UpgradeCount + usage->WaitCount + usage->WaitWriteCount, 0);
      next->File->UnlockTable(TLock::tltWrite, TLock::tltNone);
      if (other) {
        EXPECT_EQ(other->LockTable(TLock::tltNone, TLock::tltWrite), 1);
        EXPECT_EQ(other->Error(opUnlockTable, kWrite, kNone), 0);
        EXPECT_EQ(other->Error(opLogOut), 0);
        other.reset();
      }
      next.reset();
      EXPECT_FALSE(Exists(u".qvll"));
      EXPECT_FALSE(Exists(u".qvlv"));
    }
  }
}

}  // namespace
}  // namespace engine::locktest
