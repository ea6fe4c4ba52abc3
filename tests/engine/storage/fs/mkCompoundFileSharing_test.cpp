// Sharing a container: processes that read and then write, one file system
// object used by several threads at once, locks released from the wrong
// thread, readers of a file the process may not write, and a process that
// waits beside one that uses the container without pause.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "platform/rtl/ScopeExit.h"
#include "tests/engine/storage/fs/mkCompoundFileTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace {

using namespace compound_test;

class CompoundSharingTest : public TCompoundFixture {};

// Each process reads its file and then writes it, 100 times; the write
// finds the process's read byte still held (the lock thread gives it back
// only later). Waiting for the other nine bytes while keeping it would let
// the two processes block each other until both give up.
TEST_F(CompoundSharingTest, TwoProcessesReadingThenWritingAreNeverRefused) {
  {
    auto fs = CreateAndOpen(false);
    fs->CloseFile(WriteFile(*fs, u"\\p0", Bytes(100, 0)));
    fs->CloseFile(WriteFile(*fs, u"\\p1", Bytes(100, 1)));
  }
  TChildGroup children;
  for (int p = 0; p < 2; ++p) {
    children.Add([this, p] {
      auto fs = Make(false);
      fs->Open();
      const String name = p == 0 ? u"\\p0" : u"\\p1";
      int refused = 0;
      std::vector<uint8_t> data(100);
      for (int i = 0; i < 100; ++i) {
        const int32_t h = fs->OpenFile(name, fmOpenReadWrite);
        if (h < 0) return 80;
        if (fs->FileRead(h, 0, data.data(), 100) != 100) ++refused;
        data[0] = static_cast<uint8_t>(i);
        if (fs->FileWrite(h, 0, data.data(), 100) != 100) ++refused;
        fs->CloseFile(h);
      }
      fs->Close();
      return std::min(refused, 79);
    });
  }
  children.Start();
  EXPECT_EQ(children.Wait(), (std::vector<int>{0, 0}));
  auto fs = Make(false);
  fs->Open();
  for (const char16_t* name : {u"\\p0", u"\\p1"}) {
    const int32_t h = fs->OpenFile(name, fmOpenRead);
    EXPECT_EQ(ReadAll(*fs, h)[0], 99) << Utf8(name);
  }
}

// One file system object used by four threads at once, as the page manager
// shares a registered file system between sessions: handles are opened,
// used and closed concurrently, and each thread sees its own last error.
TEST_F(CompoundSharingTest, OneObjectUsedByThreadsKeepsItsTablesAndErrorsApart) {
  auto fs = CreateAndOpen();
  const std::vector<uint8_t> shared = Pattern(3 * 8192 + 5);
  fs->CloseFile(WriteFile(*fs, u"\\shared", shared));
  const int32_t held = fs->OpenFile(u"\\shared", fmOpenRead);
  ASSERT_GE(held, 0);
  constexpr int kRounds = 4000;
  std::vector<std::string> faults(4);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // opens, reads and closes, then reads through the closed handle
    std::vector<uint8_t> buf(100);
    for (int i = 0; i < kRounds && faults[0].empty(); ++i) {
      const int32_t h = fs->OpenFile(u"\\shared", fmOpenRead);
      if (h < 0) faults[0] = "open failed";
      else if (fs->FileRead(h, 8190, buf.data(), 100) != 100 || buf[5] != shared[8195]) faults[0] = "bad read";
      if (h >= 0) fs->CloseFile(h);
      if (i % 3 == 0 && fs->GetFileSize(h) == -1 && fs->GetLastError() != 6) faults[0] = "size error not 6";
    }
  });
  threads.emplace_back([&] {  // reads through a handle held all along
    std::vector<uint8_t> buf(shared.size());
    for (int i = 0; i < kRounds && faults[1].empty(); ++i) {
      if (fs->FileRead(held, 0, buf.data(), static_cast<int32_t>(buf.size())) != static_cast<int32_t>(buf.size()) ||
          buf != shared)
        faults[1] = "bad read through the held handle";
    }
  });
  threads.emplace_back([&] {  // creates, writes, closes and deletes files
    const std::vector<uint8_t> data = Bytes(9000, 'c');
    for (int i = 0; i < kRounds / 5 && faults[2].empty(); ++i) {
      const String name = u"\\c" + Utf8ToString(std::to_string(i % 7));
      const int32_t h = fs->CreateFile(name);
      if (h < 0 || fs->FileWrite(h, 0, data.data(), 9000) != 9000) faults[2] = "create or write failed";
      if (h >= 0) fs->CloseFile(h);
      if (i % 2 == 1 && !fs->DeleteFile(name)) faults[2] = "delete failed";
      if (fs->CreateFile(u"\\nodir\\x") >= 0) faults[2] = "created in a missing folder";
      else if (const int32_t e = fs->GetLastError(); e != 3) faults[2] = "create error " + std::to_string(e);
    }
  });
  threads.emplace_back([&] {  // fails on purpose and reads its own error
    uint8_t b;
    for (int i = 0; i < kRounds && faults[3].empty(); ++i) {
      if (fs->OpenFile(u"\\missing", fmOpenRead) >= 0) faults[3] = "opened a missing file";
      else if (const int32_t e = fs->GetLastError(); e != 2) faults[3] = "open error " + std::to_string(e);
      else if (fs->FileRead(999, 0, &b, 1) >= 0) faults[3] = "read through handle 999";
      else if (const int32_t e2 = fs->GetLastError(); e2 != 6) faults[3] = "read error " + std::to_string(e2);
      else if (const int32_t e3 = fs->GetLastError(); e3 != 0) faults[3] = "error not reset: " + std::to_string(e3);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults, std::vector<std::string>(4));
  EXPECT_EQ(fs->GetLastError(), 0);  // nothing failed on this thread
}

// A lock taken through LockFile keeps the container's critical section with
// its thread; UnlockFile from another thread would wait for that thread for
// ever. It raises instead, and the holder can still give the lock back.
TEST_F(CompoundSharingTest, UnlockFileFromAnotherThreadRaises) {
  auto fs = CreateAndOpen();
  const int32_t h = WriteFile(*fs, u"\\f", Bytes(10, 'f'));
  for (const bool write : {false, true}) {
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
      fs->LockFile(h, 0, 1, write);
      locked.set_value();
      release.get_future().wait();
      fs->UnlockFile(h, 0, 1, write);
    });
    locked.get_future().wait();
    std::atomic<bool> done{false};
    std::string message;
    std::thread other([&] {
      message = MessageOf<EmkCompoundFileError>([&] { fs->UnlockFile(h, 0, 1, write); });
      done = true;
    });
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done) << "UnlockFile from another thread is still waiting";
    release.set_value();
    holder.join();
    other.join();
    EXPECT_EQ(message, write ? "EndWrite called from a thread that did not call BeginWrite."
                             : "EndRead called from a thread that did not call BeginRead.");
  }
  // Every lock went back: another thread writes.
  std::thread([&] {
    const uint8_t x = 'x';
    EXPECT_EQ(fs->FileWrite(h, 0, &x, 1), 1);
  }).join();
}

// A size change that a busy container refuses raises as on any file system,
// with last error 32, and leaves the file as it was: a cut reported as made
// would let an undo log that is still whole count as emptied.
TEST_F(CompoundSharingTest, ARefusedSizeChangeRaisesAndLeavesTheFile) {
  auto fs = CreateAndOpen();
  const int32_t h = WriteFile(*fs, u"\\f", Bytes(10, 'f'));
  fs->Impl()->SetLockRefusalHook([](bool) { return true; });
  EXPECT_EQ(MessageOf<platform::rtl::EInOutError>([&] { fs->SetFileSize(h, 5); }), "Cannot set end of of file");
  EXPECT_EQ(fs->GetLastError(), 32);
  fs->Impl()->SetLockRefusalHook(nullptr);
  EXPECT_EQ(fs->GetFileSize(h), 10);
  fs->SetFileSize(h, 5);
  EXPECT_EQ(fs->GetFileSize(h), 5);
}

// A look-up that a busy container refuses is no answer, not "no file".
TEST_F(CompoundSharingTest, ARefusedLookUpIsNoAnswer) {
  auto fs = CreateAndOpen();
  fs->CloseFile(WriteFile(*fs, u"\\f", Bytes(10, 'f')));
  using L = TmkFileSystem::TmkFileLookup;
  EXPECT_EQ(fs->LookUpFile(u"\\f"), L::flFile);
  EXPECT_EQ(fs->LookUpFile(u"\\g"), L::flMissing);
  fs->Impl()->SetLockRefusalHook([](bool) { return true; });
  EXPECT_EQ(fs->LookUpFile(u"\\f"), L::flUnanswered);
  EXPECT_EQ(fs->LookUpFile(u"\\g"), L::flUnanswered);
  EXPECT_FALSE(fs->FileExists(u"\\f"));
}

// Readers of a container file this process may not write cannot hold an
// exclusive lock byte; they hold it shared, which still keeps writers out.
TEST_F(CompoundSharingTest, AReaderOfAFileItMayNotWriteKeepsWritersOut) {
  {
    auto fs = CreateAndOpen(false);
    fs->CloseFile(WriteFile(*fs, u"\\f", Bytes(100, 'r')));
  }
  ASSERT_EQ(chmod(FDir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(FPath.c_str(), 0644), 0);
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  TChildGroup children;
  children.Add([&] {
    close(ready[0]);
    close(done[1]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 10;
    auto fs = Make(false, true);
    fs->Open();
    if (!fs->BeginRead()) return 11;
    const int32_t h = fs->OpenFile(u"\\f", fmOpenRead);
    const bool readOk = h >= 0 && ReadAll(*fs, h) == Bytes(100, 'r');
    const char byte = readOk ? 'r' : 'x';
    if (write(ready[1], &byte, 1) != 1) return 12;
    char wait;
    while (read(done[0], &wait, 1) > 0) {  // until the parent has tried to write
    }
    fs->EndRead();
    fs->Close();
    return readOk ? 0 : 13;
  });
  close(ready[1]);
  close(done[0]);
  children.Start();
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  close(ready[0]);
  EXPECT_EQ(got, 'r');
  auto writer = Make(false);
  writer->Open();
  EXPECT_FALSE(writer->BeginWrite());  // the shared byte keeps it out
  auto reader = Make(false, true);
  reader->Open();
  EXPECT_TRUE(reader->BeginRead());  // readers still get in
  reader->EndRead();
  reader->Close();
  close(done[1]);
  EXPECT_EQ(children.Wait(), std::vector<int>{0});
  EXPECT_TRUE(writer->BeginWrite());
  writer->EndWrite();
}

// A process that takes its lock again the moment it ends it, never idle,
// and another process that asks for a lock the first one's keeps out: the
// waiter is served each time within the bounded wait (before, the busy one
// kept its OS lock for good and the waiter was refused every time), and the
// busy one goes on, never refused either.
enum class TUse { Read, Write };
using TBusyCase = std::tuple<TUse /* busy */, TUse /* waiter */>;

struct TBusyState {
  std::atomic<bool> Stop;
  std::atomic<int32_t> Uses;
};

constexpr int32_t kWaiterTurns = 5;
constexpr int32_t kBusyUsesBeforeWaiter = 50;

class CompoundBusyNeighbourTest : public TCompoundFixture, public ::testing::WithParamInterface<TBusyCase> {
 protected:
  static bool Begin(TmkCompoundFileIntf& Fs, TUse Use) { return Use == TUse::Write ? Fs.BeginWrite() : Fs.BeginRead(); }
  static void End(TmkCompoundFileIntf& Fs, TUse Use) { Use == TUse::Write ? Fs.EndWrite() : Fs.EndRead(); }
  // One use inside the lock: the file read, or written.
  static bool Use(TmkCompoundFileIntf& Fs, int32_t Handle, TUse Use, uint8_t Value) {
    std::vector<uint8_t> data(100, Value);
    if (Use == TUse::Write) return Fs.FileWrite(Handle, 0, data.data(), 100) == 100;
    return Fs.FileRead(Handle, 0, data.data(), 100) == 100;
  }

  // The busy process: uses its file in a loop, each use under a lock of
  // its own, until told to stop; tells once it has used it a while. 0, or
  // the step that failed (20: a lock refused).
  int Busy(TSteppedChild::TSteps& Steps, TBusyState& State, TUse Kind) const {
    if (!Steps.Wait()) return 10;
    auto fs = Make(false);
    fs->Open();
    const int32_t h = fs->OpenFile(u"\\busy", fmOpenReadWrite);
    if (h < 0) return 11;
    bool told = false;
    for (uint8_t i = 0; !State.Stop.load(); ++i) {
      if (!Begin(*fs, Kind)) return 20;
      const bool used = Use(*fs, h, Kind, i);
      End(*fs, Kind);
      if (!used) return 12;
      if (++State.Uses >= kBusyUsesBeforeWaiter && !told) {
        told = true;
        if (!Steps.Tell()) return 13;
      }
    }
    fs->CloseFile(h);
    fs->Close();
    return 0;
  }
};

TEST_P(CompoundBusyNeighbourTest, TheWaiterIsServedInTurn) {
  const TUse busyKind = std::get<0>(GetParam());
  const TUse waiterKind = std::get<1>(GetParam());
  TSharedMemory<TBusyState> shared;
  ASSERT_NE(shared.Data, nullptr);
  TBusyState& state = *shared.Data;
  // Forked before this process opens anything (and starts a lock thread).
  TSteppedChild busy([&](TSteppedChild::TSteps& Steps) { return Busy(Steps, state, busyKind); });
  // The busy process stops however the test ends (before it is waited for).
  const platform::rtl::TScopeExit stop([&state] { state.Stop.store(true); });
  {
    auto fs = CreateAndOpen(false);
    fs->CloseFile(WriteFile(*fs, u"\\busy", Bytes(100, 0)));
    fs->CloseFile(WriteFile(*fs, u"\\waiter", Bytes(100, 0)));
  }
  ASSERT_TRUE(busy.Next());
  ASSERT_TRUE(busy.AwaitChild()) << "the busy process uses the container";
  auto fs = Make(false);
  fs->Open();
  const int32_t h = fs->OpenFile(u"\\waiter", fmOpenReadWrite);
  ASSERT_GE(h, 0);
  int64_t longest = 0;
  for (int32_t turn = 0; turn < kWaiterTurns; ++turn) {
    SCOPED_TRACE(turn);
    const auto start = std::chrono::steady_clock::now();
    const int32_t before = state.Uses.load();
    if (!Begin(*fs, waiterKind)) {
      ADD_FAILURE() << "refused beside the busy process";
      break;
    }
    longest = std::max<int64_t>(
        longest,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    EXPECT_TRUE(Use(*fs, h, waiterKind, static_cast<uint8_t>(turn)));
    End(*fs, waiterKind);
    // The next turn begins once the busy process has used its file again.
    while (state.Uses.load() < before + 2) std::this_thread::yield();
  }
  state.Stop.store(true);
  fs->CloseFile(h);
  fs->Close();
  EXPECT_EQ(busy.Finish(), 0) << "20: the busy process was refused";
  std::printf("%d turns beside %d uses, longest wait %lld ms\n", kWaiterTurns, state.Uses.load(),
              static_cast<long long>(longest));
}

std::string BusyCaseName(const ::testing::TestParamInfo<TBusyCase>& Info) {
  const auto name = [](TUse Use) { return Use == TUse::Write ? "Writer" : "Reader"; };
  return std::string("Busy") + name(std::get<0>(Info.param)) + "_Waiting" + name(std::get<1>(Info.param));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CompoundBusyNeighbourTest,
                         ::testing::Values(TBusyCase{TUse::Write, TUse::Read}, TBusyCase{TUse::Write, TUse::Write},
                                           TBusyCase{TUse::Read, TUse::Write}),
                         BusyCaseName);

}  // namespace

