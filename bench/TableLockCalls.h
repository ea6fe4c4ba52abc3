// Lock-file traffic of short table locks, for the index-build benchmark: one
// session takes 10,000 lock pairs on a shared table (a begin and its end;
// read pairs and write pairs alternate) and counts the calls that reach the
// lock file's file system.
// Nested and repeated locks are served from memory; the lock file is touched
// when the held lock must rise, which after the first pair happens only
// after one of the occasional early releases (one end in 3000).
#pragma once

#include <cstdio>
#include <memory>

#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Random.h"

namespace table_lock_calls {

using engine::String;

// The OS file system counting the calls that reach a file.
class TCountingFileSystem : public engine::TmkOSFileSystem {
 public:
  int32_t FileRead(int32_t handle, int64_t pos, void* data, int32_t count) override {
    ++Calls;
    return TmkOSFileSystem::FileRead(handle, pos, data, count);
  }
  int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override {
    ++Calls;
    return TmkOSFileSystem::FileWrite(handle, pos, data, count);
  }
  int32_t LockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) override {
    ++Calls;
    return TmkOSFileSystem::LockFile(handle, startPos, endPos, writeLock);
  }
  void UnlockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) override {
    ++Calls;
    TmkOSFileSystem::UnlockFile(handle, startPos, endPos, writeLock);
  }
  int64_t GetFileSize(int32_t handle) override {
    ++Calls;
    return TmkOSFileSystem::GetFileSize(handle);
  }
  int32_t OpenFile(const String& filePath, int32_t mode) override {
    ++Calls;
    return TmkOSFileSystem::OpenFile(filePath, mode);
  }

  int64_t Calls = 0;
};

constexpr int32_t kPairs = 10000;
constexpr uint32_t kFirstSeed = 1000;
// Early releases are random: the figure is the mean of many runs.
constexpr int kRuns = 40;

// Runs kPairs pairs on a fresh table; the lock-file calls they made.
inline int64_t RunPairs(const String& Dir, uint32_t Seed) {
  engine::TQvlServices services(1);
  auto data = std::make_unique<engine::TmkOSFileSystem>();
  data->SetBaseDirectory(Dir);
  services.SetDataFileSystem(std::move(data));
  auto locks = std::make_unique<TCountingFileSystem>();
  locks->SetBaseDirectory(Dir);
  TCountingFileSystem* counter = locks.get();
  services.SetLockFileSystem(std::move(locks));
  services.SetStationId(1);

  {
    engine::TQvlBaseTable creator(services);
    creator.SetFileName(u"Orders.qvlt");
    creator.SetLevel(6);
    creator.SetCapacity(1000);
    creator.AddColumn(u"Name", engine::kQvlTypeString, 20, 0, String(), String());
    if (creator.NewFile(services.DataFileSystem(), nullptr, nullptr, nullptr) < 0) return -1;
    creator.Close();
  }
  engine::TQvlBaseTable table(services);
  table.SetFileName(u"Orders.qvlt");
  table.SetRights(engine::kQvlRightsAccess);
  if (table.Open(false) < 0 || table.Setup(false) < 0) return -1;
  table.CheckUnlock(0);  // start from no lock held

  // What one rise of the held lock costs: read from nothing, then write.
  if (Seed == kFirstSeed) {
    int64_t mark = counter->Calls;
    table.BeginRead(true);
    std::printf("lock-file calls of a read lock taken from none: %lld\n", static_cast<long long>(counter->Calls - mark));
    mark = counter->Calls;
    table.EndRead();
    table.BeginWrite(true);
    std::printf("lock-file calls of a read lock raised to write: %lld\n", static_cast<long long>(counter->Calls - mark));
    table.EndWrite();
    mark = counter->Calls;
    table.CheckUnlock(0);
    std::printf("lock-file calls of giving the write lock back: %lld\n", static_cast<long long>(counter->Calls - mark));
  }

  platform::rtl::RandSeed(Seed);
  const int64_t before = counter->Calls;
  for (int32_t i = 0; i < kPairs / 2; ++i) {
    if (table.BeginRead(true) < 0) return -1;
    table.EndRead();
    if (table.BeginWrite(true) < 0) return -1;
    table.EndWrite();
  }
  const int64_t calls = counter->Calls - before;
  table.Close();
  engine::TmkOSFileSystem().DeleteFile(Dir + u"Orders.qvlt");
  return calls;
}

}  // namespace table_lock_calls

// The mean number of lock-file calls per 10,000 pairs over many runs; -1 when
// a run failed.
inline int64_t MeanTableLockCalls() {
  using namespace table_lock_calls;

  const String dir = platform::os::CreateUniqueTempDir(u"bench-table-locks");
  engine::GetPageManager().RegisterClient(1, 4096);
  int64_t total = 0;
  for (int run = 0; run < kRuns; ++run) {
    const int64_t calls = RunPairs(dir, kFirstSeed + static_cast<uint32_t>(run));
    if (calls < 0) {
      std::printf("run %d failed\n", run);
      platform::os::DeleteTree(dir);
      return -1;
    }
    if (run < 5) std::printf("run %d: %lld lock-file calls\n", run, static_cast<long long>(calls));
    total += calls;
  }
  engine::GetPageManager().UnregisterClient(1, 4096);
  platform::os::DeleteTree(dir);
  return total / kRuns;
}
