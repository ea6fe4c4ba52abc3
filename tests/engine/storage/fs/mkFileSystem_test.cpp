// Behaviour of the file system interface on the OS file system: open modes
// and share modes across processes, byte-range locks, case-insensitive
// names, sizes, searches, copying, the stream adapter and error texts.
#include "engine/storage/fs/mkFileSystem.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "engine/storage/fs/mkMemoryFileSystem.h"
#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Format.h"
#include "tests/support/ChildProcess.h"

namespace engine {
namespace {

namespace os = platform::os;
namespace rtl = platform::rtl;

// Byte i is (i * 7 + i / 251) & 0xFF. The first term alone repeats after 256 bytes; the second
// breaks that up, so byte 256 is 1 where byte 0 is 0, and a block copied to the wrong offset
// shows. A shorter pattern is the start of a longer one, which the shortening test relies on.
std::vector<char> Pattern(size_t size) {
  std::vector<char> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return data;
}

// Every test gets its own fixture object, and so an empty directory and a file system rooted
// there. Names in the tests are mostly relative to that root; child processes build a second
// TmkOSFileSystem on the same path instead of using FFs.
class OSFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = os::CreateUniqueTempDir(u"fs-test");
    FFs.SetBaseDirectory(FDir);
  }
  // Runs after a failed ASSERT too, so the directory goes away even when a test stops halfway.
  void TearDown() override { os::DeleteTree(FDir); }

  // Writes a file below the base directory through the file system.
  void MakeFile(const String& name, const std::vector<char>& data) {
    // A failed ASSERT here leaves only this helper, not the calling test. The handle is closed at
    // the end because a file still open would have the exclusive opens, deletes and renames of the
    // tests refused.
    const int32_t h = FFs.CreateFile(name);
    ASSERT_GE(h, 0);
    // With no data the write is skipped and the file stays at zero bytes.
    if (!data.empty()) {
      ASSERT_EQ(FFs.FileWrite(h, 0, data.data(), static_cast<int32_t>(data.size())),
                static_cast<int32_t>(data.size()));
    }
    FFs.CloseFile(h);
  }
  std::vector<char> ReadAll(const String& name) {
    // Opened with sharing, so it works beside other shared handles; a test that holds the file
    // exclusively has to close it first.
    const int32_t h = FFs.OpenFile(name, fmOpenRead | fmShareDenyNone);
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. After a
    // failed open the code runs on into GetFileSize, which raises for an invalid handle.
    EXPECT_GE(h, 0);
    std::vector<char> data(static_cast<size_t>(FFs.GetFileSize(h)));
    if (!data.empty()) {
      EXPECT_EQ(FFs.FileRead(h, 0, data.data(), static_cast<int32_t>(data.size())),
                static_cast<int32_t>(data.size()));
    }
    FFs.CloseFile(h);
    return data;
  }

  // Has to end in a separator: one test appends names to it directly, as in FDir + u"data".
  String FDir;
  TmkOSFileSystem FFs;
};

TEST(FileSystemStatics, ValidHandlesAndErrorTexts) {
  // Zero is a usable handle, so callers have to test for a negative value and not for zero.
  EXPECT_TRUE(TmkFileSystem::IsValidHandle(0));
  EXPECT_TRUE(TmkFileSystem::IsValidHandle(7));
  EXPECT_FALSE(TmkFileSystem::IsValidHandle(-1));
  // 1000 and 1001 have texts of their own. 70000, which has none, falls back to the text of 1001,
  // while 2 and 32 get the operating system's text.
  EXPECT_EQ(TmkFileSystem::GetErrorMessage(1000), u"No locking support");
  EXPECT_EQ(TmkFileSystem::GetErrorMessage(1001), u"Unknown reason");
  EXPECT_EQ(TmkFileSystem::GetErrorMessage(70000), u"Unknown reason");
  EXPECT_EQ(TmkFileSystem::GetErrorMessage(32), os::SysErrorMessage(32));
  EXPECT_EQ(TmkFileSystem::GetErrorMessage(2), os::SysErrorMessage(2));
}

TEST(FileSystemStatics, BaseDirectoryOfVirtualFileSystemIsTheRoot) {
  TmkOSFileSystem fs;
  // The qualified call bypasses the override and gets the base class's answer, a root of "\". The
  // override on the next line reports the directory that was set, here still none.
  EXPECT_EQ(fs.TmkFileSystem::GetBaseDirectory(), u"\\");
  EXPECT_EQ(fs.GetBaseDirectory(), u"");
  EXPECT_EQ(fs.GetPageSize(), 8192);
  // Setting a page size has no effect on this file system: the size stays 8192.
  fs.SetPageSize(4096);
  EXPECT_EQ(fs.GetPageSize(), 8192);
  EXPECT_TRUE(fs.SupportsExclusiveFiles());
  EXPECT_EQ(fs.Clear(), 0);
}

TEST(FileSystemStatics, ExpandFileNameAgainstTheBaseDirectory) {
  struct Case {
    const char16_t* Base;
    const char16_t* Name;
    const char16_t* Expected;
  };
  // Backslashes come out as slashes, "." and ".." are resolved, and an absolute name replaces the
  // base: "/data/db" with "..\t.dat" drops "db" and gives "/data/t.dat". With an empty base a
  // relative name stays relative.
  const Case cases[] = {
      {u"/data/db", u"t.dat", u"/data/db/t.dat"},
      {u"/data/db/", u"t.dat", u"/data/db/t.dat"},
      {u"/data/db", u".\\t.dat", u"/data/db/t.dat"},
      {u"/data/db", u"..\\t.dat", u"/data/t.dat"},
      {u"/data/db", u"../../t.dat", u"/t.dat"},
      {u"/data/db", u"sub\\t.dat", u"/data/db/sub/t.dat"},
      {u"/data/db", u"/abs/t.dat", u"/abs/t.dat"},
      {u"/data/db", u"\\abs\\t.dat", u"/abs/t.dat"},
      {u"", u"rel/t.dat", u"rel/t.dat"},
  };
  for (const Case& c : cases) {
    TmkOSFileSystem fs;
    fs.SetBaseDirectory(c.Base);
    EXPECT_EQ(fs.ExpandFileName(c.Name), c.Expected) << rtl::StringToUtf8(c.Name);
  }
}

TEST(FileSystemStatics, LastErrorIsTheThreadsOSError) {
  TmkOSFileSystem fs;
  // The error number is kept as the calling thread's OS error and not in the object. A later call
  // on the same thread may replace it, so it has to be read straight after the call that failed.
  fs.SetLastError(183);
  EXPECT_EQ(fs.GetLastError(), 183);
  EXPECT_EQ(os::GetLastOSError(), 183u);
}

TEST_F(OSFileSystemTest, SharedOpensCoexistAndExclusiveIsRefusedFromAnotherProcess) {
  MakeFile(u"t.dat", Pattern(10));
  const int32_t a = FFs.OpenFile(u"t.dat", fmOpenReadWrite | fmShareDenyNone);
  const int32_t b = FFs.OpenFile(u"t.dat", fmOpenRead | fmShareDenyNone);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Copied into a local so that the child's lambda captures the path by value and does not need
  // the fixture.
  const String dir = FDir;
  struct Case {
    int32_t Mode;
    int Expected;  // 0 opened, 32 refused
  };
  // While the two shared handles are open, the exclusive modes 18 and 16 are refused and the
  // sharing modes 66 and 64 succeed. The child answers 0 for an open file and its error number
  // otherwise.
  for (const Case c : {Case{18, 32}, Case{16, 32}, Case{66, 0}, Case{64, 0}}) {
    const int code = RunInChild([dir, c] {
      TmkOSFileSystem fs;
      fs.SetBaseDirectory(dir);
      const int32_t h = fs.OpenFile(u"t.dat", c.Mode);
      return h >= 0 ? 0 : fs.GetLastError();
    });
    EXPECT_EQ(code, c.Expected) << "mode " << c.Mode;
  }
  FFs.CloseFile(a);
  FFs.CloseFile(b);
  // The same mode 18 that was refused above now succeeds, which shows that the open handles were
  // the reason and that closing both gave the file up.
  EXPECT_EQ(RunInChild([dir] {
              TmkOSFileSystem fs;
              fs.SetBaseDirectory(dir);
              return fs.OpenFile(u"t.dat", 18) >= 0 ? 0 : fs.GetLastError();
            }),
            0);
}

TEST_F(OSFileSystemTest, ExclusiveOpenKeepsOthersOut) {
  MakeFile(u"t.dat", Pattern(10));
  const int32_t h = FFs.OpenFile(u"t.dat", 18);
  ASSERT_GE(h, 0);
  // The refusal holds inside one process as well, even through the same file system object; the
  // child below checks the same across processes.
  EXPECT_LT(FFs.OpenFile(u"t.dat", 64), 0);
  EXPECT_EQ(FFs.GetLastError(), 32);
  const String dir = FDir;
  EXPECT_EQ(RunInChild([dir] {
              TmkOSFileSystem fs;
              fs.SetBaseDirectory(dir);
              return fs.OpenFile(u"t.dat", 64) >= 0 ? 0 : fs.GetLastError();
            }),
            32);
  FFs.CloseFile(h);
}

TEST_F(OSFileSystemTest, PhysicallyExclusiveTurnsSharedModesExclusive) {
  MakeFile(u"t.dat", Pattern(10));
  // With the flag set, 66 and 64 no longer share, so the plain shared open through FFs fails with
  // 32. The handle is closed at the end of each turn, or the second mode could not open the file.
  for (const int32_t mode : {66, 64}) {
    TmkOSFileSystem exclusive;
    exclusive.SetBaseDirectory(FDir);
    exclusive.SetPhysicallyExclusive(true);
    const int32_t h = exclusive.OpenFile(u"t.dat", mode);
    ASSERT_GE(h, 0);
    EXPECT_LT(FFs.OpenFile(u"t.dat", 64), 0) << "mode " << mode;
    EXPECT_EQ(FFs.GetLastError(), 32);
    // Access is kept: 66 still writes (mode 18), 64 only reads (mode 16).
    const char byte = 'x';
    // Compares two truth values: for 66 the write must return 1, for 64 it must return something
    // else.
    EXPECT_EQ(exclusive.FileWrite(h, 0, &byte, 1) == 1, mode == 66);
    exclusive.CloseFile(h);
  }
}

TEST_F(OSFileSystemTest, InvalidModesAndMissingFiles) {
  EXPECT_LT(FFs.OpenFile(u"missing.dat", 64), 0);
  EXPECT_EQ(FFs.GetLastError(), 2);
  // The file has to exist, so that the error below comes from the mode and not from a missing
  // name.
  MakeFile(u"t.dat", {});
  // The low bits of 0x43 ask for access 3, which is none of read (0), write (1) or read and write
  // (2). It is turned down as a bad argument, 87, although the sharing part is valid.
  EXPECT_LT(FFs.OpenFile(u"t.dat", 0x43), 0);
  EXPECT_EQ(FFs.GetLastError(), 87);
  ASSERT_TRUE(FFs.CreateDir(u"sub"));
  EXPECT_LT(FFs.OpenFile(u"sub", 64), 0);
  EXPECT_EQ(FFs.GetLastError(), 5);
}

TEST_F(OSFileSystemTest, OverlappingLocksOfTwoHandlesConflict) {
  MakeFile(u"t.dat", Pattern(100));
  const int32_t a = FFs.OpenFile(u"t.dat", 66);
  const int32_t b = FFs.OpenFile(u"t.dat", 66);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Ranges run from a start up to, but not including, an end: this one covers bytes 10 to 19. The
  // answer is 1 when the range is taken and 0 when another handle holds part of it.
  ASSERT_EQ(FFs.LockFile(a, 10, 20, false), 1);
  // Handle a holds a lock that is not a write lock, yet b is refused with either kind: two handles
  // do not share a range even for reading. 15 to 25 overlaps in bytes 15 to 19, 0 to 11 in byte 10
  // alone.
  for (const bool writeLock : {false, true}) {
    EXPECT_EQ(FFs.LockFile(b, 15, 25, writeLock), 0) << writeLock;
    EXPECT_EQ(FFs.LockFile(b, 0, 11, writeLock), 0) << writeLock;
  }
  EXPECT_EQ(FFs.LockFile(b, 20, 30, true), 1);  // adjacent, not overlapping
  FFs.UnlockFile(a, 10, 20, false);
  // Free again after a's unlock; the neighbouring range 20 to 30 that b holds itself is no
  // obstacle.
  EXPECT_EQ(FFs.LockFile(b, 10, 20, true), 1);
  FFs.CloseFile(a);
  FFs.CloseFile(b);
  EXPECT_EQ(FFs.LockFile(a, 0, 1, true), 0);  // closed handle
}

TEST_F(OSFileSystemTest, LocksAreSeenByOtherProcesses) {
  MakeFile(u"t.dat", Pattern(100));
  const int32_t h = FFs.OpenFile(u"t.dat", 66);
  // The range lies far beyond the 100 bytes of the file, so a lock does not need bytes behind it.
  ASSERT_EQ(FFs.LockFile(h, 768, 778, true), 1);
  const String dir = FDir;
  const auto tryInChild = [dir](int64_t start, int64_t end) {
    return RunInChild([dir, start, end] {
      TmkOSFileSystem fs;
      fs.SetBaseDirectory(dir);
      const int32_t hc = fs.OpenFile(u"t.dat", 66);
      // 99 is neither of the lock answers 0 and 1, so a failed open in the child cannot pass for a
      // refused or granted lock.
      if (hc < 0) return 99;
      return fs.LockFile(hc, start, end, false);
    });
  };
  // Byte 770 lies inside 768 to 778 and is refused. Byte 778 is the end of the range, which is not
  // part of it, so the next call gets its lock.
  EXPECT_EQ(tryInChild(770, 771), 0);
  EXPECT_EQ(tryInChild(778, 779), 1);
  FFs.UnlockFile(h, 768, 778, true);
  EXPECT_EQ(tryInChild(770, 771), 1);
  FFs.CloseFile(h);
}

TEST_F(OSFileSystemTest, LockOfAKilledProcessIsGone) {
  MakeFile(u"t.dat", Pattern(10));
  // Carries one byte from child to parent. The parent's read blocks until the child has tried its
  // lock, so the parent does not try the range too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const String dir = FDir;
  const pid_t pid = fork();
  // The child stays in this block: it leaves by _exit or waits to be killed. Were it to return, it
  // would go on running the test and then TearDown, deleting the directory under the parent.
  if (pid == 0) {
    TmkOSFileSystem fs;
    fs.SetBaseDirectory(dir);
    const int32_t h = fs.OpenFile(u"t.dat", 66);
    const char ok = (h >= 0 && fs.LockFile(h, 0, 4, true) == 1) ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  const int32_t h = FFs.OpenFile(u"t.dat", 66);
  EXPECT_EQ(FFs.LockFile(h, 0, 4, true), 0);
  kill(pid, SIGKILL);
  // kill only sends the signal. Waiting for the child makes sure that it has ended, and its lock
  // with it, before the range is tried again.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(FFs.LockFile(h, 0, 4, true), 1);
  FFs.CloseFile(h);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(OSFileSystemTest, NamesInTheWrongCaseFindTheFile) {
  MakeFile(u"Orders.QVLT", Pattern(5));
  // The name differs from the one on disk in the case of every letter and still opens the same
  // file, as the size of 5 confirms.
  const int32_t h = FFs.OpenFile(u"oRDERS.qvlt", 64);
  ASSERT_GE(h, 0);
  EXPECT_EQ(FFs.GetFileSize(h), 5);
  FFs.CloseFile(h);
  EXPECT_TRUE(FFs.FileExists(u"ORDERS.QVLT"));
  EXPECT_FALSE(FFs.DirectoryExists(u"ORDERS.QVLT"));
}

// A name spelt exactly is answered without a search of its folder; where the
// entry of that spelling is of the other kind, the search still finds a
// variant in another case, and a link is an entry of its own, not a folder.
TEST_F(OSFileSystemTest, ExactAndOtherCaseNamesAnswerAlike) {
  MakeFile(u"Data", Pattern(1));
  // Made by the system call with exactly this spelling, next to the file that differs only in
  // case; this needs a disk that tells the two apart.
  ASSERT_EQ(::mkdir(os::ToSysPath(FDir + u"data").c_str(), 0700), 0);  // beside "Data"
  ASSERT_EQ(::symlink("data", os::ToSysPath(FDir + u"link").c_str()), 0);
  EXPECT_TRUE(FFs.FileExists(u"Data"));
  // "data" spelt exactly is the folder, but a file of that name in another case exists, and that
  // one answers.
  EXPECT_TRUE(FFs.FileExists(u"data"));
  EXPECT_TRUE(FFs.DirectoryExists(u"data/"));
  // The link points to a folder and yet counts as a file, because it is judged as an entry and not
  // followed.
  EXPECT_TRUE(FFs.FileExists(u"link"));
  EXPECT_FALSE(FFs.DirectoryExists(u"LINK"));
  EXPECT_FALSE(FFs.FileExists(u"."));
}

TEST_F(OSFileSystemTest, DeletingAFileOpenElsewhereFailsWith32) {
  MakeFile(u"t.dat", Pattern(10));
  const int32_t h = FFs.OpenFile(u"t.dat", 64);
  ASSERT_GE(h, 0);
  // Any open handle blocks deleting and renaming, even one of this same file system that reads and
  // shares. Both work once it is closed.
  EXPECT_FALSE(FFs.DeleteFile(u"t.dat"));
  EXPECT_EQ(FFs.GetLastError(), 32);
  EXPECT_FALSE(FFs.RenameFile(u"t.dat", u"u.dat"));
  EXPECT_EQ(FFs.GetLastError(), 32);
  FFs.CloseFile(h);
  EXPECT_TRUE(FFs.RenameFile(u"t.dat", u"u.dat"));
  EXPECT_TRUE(FFs.DeleteFile(u"u.dat"));
  EXPECT_FALSE(FFs.FileExists(u"u.dat"));
}

TEST_F(OSFileSystemTest, SetFileSizeOnlyShortens) {
  MakeFile(u"t.dat", Pattern(100));
  const int32_t h = FFs.OpenFile(u"t.dat", 66);
  // A size above the present 100 is ignored without an error; only the later call with 40 changes
  // the file.
  FFs.SetFileSize(h, 200);
  EXPECT_EQ(FFs.GetFileSize(h), 100);
  FFs.SetFileSize(h, 40);
  EXPECT_EQ(FFs.GetFileSize(h), 40);
  // Position 39 is the last byte and 40 the first one past it, so the end is reached when the
  // position equals the size.
  EXPECT_FALSE(FFs.EndOfFile(h, 39));
  EXPECT_TRUE(FFs.EndOfFile(h, 40));
  FFs.CloseFile(h);
  const std::vector<char> data = Pattern(100);
  EXPECT_EQ(ReadAll(u"t.dat"), std::vector<char>(data.begin(), data.begin() + 40));
}

TEST_F(OSFileSystemTest, SizeOfAnInvalidHandleRaises) {
  try {
    FFs.GetFileSize(12345);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    // The error number, 6 for an unknown handle, is part of the text.
    EXPECT_EQ(e.Message(), u"Windows cannot determine file size (6).");
  }
}

TEST_F(OSFileSystemTest, SetFileSizeFailureRaisesInOutError) {
  MakeFile(u"t.dat", Pattern(100));
  const int32_t h = FFs.OpenFile(u"t.dat", fmOpenRead | fmShareDenyNone);  // cannot truncate
  try {
    FFs.SetFileSize(h, 10);
    FAIL() << "no exception";
  } catch (const rtl::EInOutError& e) {
    EXPECT_EQ(e.Message(), u"Cannot set end of of file");
  }
  FFs.CloseFile(h);
}

TEST_F(OSFileSystemTest, ReadsOutsideTheFileAndReadErrors) {
  MakeFile(u"t.dat", Pattern(100));
  const int32_t h = FFs.OpenFile(u"t.dat", 66);
  char buffer[16];
  // A position at or past the end is no error and reads nothing. At 90 of 100 bytes a request for
  // 16 returns the 10 that are left.
  EXPECT_EQ(FFs.FileRead(h, 100, buffer, 16), 0);
  EXPECT_EQ(FFs.FileRead(h, 1000, buffer, 16), 0);
  EXPECT_EQ(FFs.FileRead(h, -1, buffer, 16), 0);
  EXPECT_EQ(FFs.FileRead(h, 90, buffer, 16), 10);
  // Reads and writes share their argument checks: an unknown handle or a
  // negative position fails as a seek (0), a negative count as a transfer.
  struct Case {
    int32_t Handle;
    int64_t Pos;
    int32_t Count;
    int32_t Result;
    int32_t Error;
  };
  // Opened and closed at once to get a handle number that was in use but no longer is; h stays
  // open meanwhile.
  const int32_t closed = FFs.OpenFile(u"t.dat", 66);
  FFs.CloseFile(closed);
  for (const Case c : {Case{closed, 0, 16, 0, 6}, Case{-1, 0, 16, 0, 6}, Case{h, -1, 16, 0, 131},
                       Case{h, 0, -1, -1, 87}}) {
    // Cleared before each call, so that an error left by the call before cannot satisfy the check.
    FFs.SetLastError(0);
    EXPECT_EQ(FFs.FileRead(c.Handle, c.Pos, buffer, c.Count), c.Result) << c.Handle << " " << c.Pos;
    EXPECT_EQ(FFs.GetLastError(), c.Error);
    FFs.SetLastError(0);
    EXPECT_EQ(FFs.FileWrite(c.Handle, c.Pos, buffer, c.Count), c.Result) << c.Handle << " " << c.Pos;
    EXPECT_EQ(FFs.GetLastError(), c.Error);
  }
  EXPECT_EQ(FFs.GetFileSize(h), 100);  // nothing was written
  FFs.CloseFile(h);
  EXPECT_EQ(FFs.FileRead(h, 0, buffer, 16), 0);  // closed: the seek fails
  EXPECT_EQ(FFs.GetLastError(), 6);
  const int32_t writeOnly = FFs.OpenFile(u"t.dat", fmOpenWrite | fmShareDenyNone);
  ASSERT_GE(writeOnly, 0);
  // Missing access fails as a transfer, with a negative result, unlike the 0 of a closed handle
  // above. Callers that need to tell failure from the end of the file cannot go by zero alone.
  EXPECT_LT(FFs.FileRead(writeOnly, 0, buffer, 16), 0);
  FFs.CloseFile(writeOnly);
  const int32_t readOnly = FFs.OpenFile(u"t.dat", fmOpenRead | fmShareDenyNone);
  EXPECT_LT(FFs.FileWrite(readOnly, 0, buffer, 16), 0);
  FFs.CloseFile(readOnly);
}

// A gathered write puts its buffers one after the other, also past the
// number of buffers one system call takes and with empty buffers between;
// the base form (one write per buffer) gives the same file.
TEST_F(OSFileSystemTest, GatheredWritesPutTheBuffersOneAfterTheOther) {
  const std::vector<char> data = Pattern(3001);
  std::vector<TmkWriteBuffer> buffers;
  // Cuts 3001 bytes into 1500 buffers of two bytes and a last one of a single byte. An empty
  // buffer follows at 0, 500 and so on up to 3000, seven in all, which makes 1508 entries.
  for (size_t at = 0; at < data.size(); at += 2) {
    buffers.push_back({data.data() + at, static_cast<int32_t>(std::min<size_t>(2, data.size() - at))});
    if (at % 500 == 0) buffers.push_back({data.data(), 0});
  }
  // The write starts at position 10 of an empty file, so ten zero bytes are expected ahead of the
  // data, 3011 bytes in total.
  std::vector<char> expected(10, 0);
  expected.insert(expected.end(), data.begin(), data.end());
  for (const bool base : {false, true}) {
    MakeFile(u"g.dat", {});
    const int32_t h = FFs.OpenFile(u"g.dat", 66);
    ASSERT_GE(h, 0);
    // The qualified call runs the base class's version on the same object; the plain one
    // dispatches to the override.
    EXPECT_TRUE(base ? FFs.TmkFileSystem::FileWriteGathered(h, 10, buffers) : FFs.FileWriteGathered(h, 10, buffers));
    FFs.CloseFile(h);
    EXPECT_EQ(ReadAll(u"g.dat"), expected) << base;
  }
  const int32_t h = FFs.OpenFile(u"g.dat", 66);
  const int32_t readOnly = FFs.OpenFile(u"g.dat", fmOpenRead | fmShareDenyNone);
  const int32_t closed = FFs.OpenFile(u"g.dat", 66);
  FFs.CloseFile(closed);
  struct Case {
    int32_t Handle;
    int64_t Pos;
    int32_t Error;  // 0: any
  };
  // A closed handle and a negative position give the same errors as a single write. For the
  // read-only handle the test asks only that some error is set.
  for (const Case c : {Case{closed, 0, 6}, Case{h, -1, 131}, Case{readOnly, 0, 0}}) {
    FFs.SetLastError(0);
    EXPECT_FALSE(FFs.FileWriteGathered(c.Handle, c.Pos, buffers)) << c.Handle << " " << c.Pos;
    if (c.Error != 0)
      EXPECT_EQ(FFs.GetLastError(), c.Error);
    else
      EXPECT_NE(FFs.GetLastError(), 0);
  }
  FFs.CloseFile(readOnly);
  FFs.CloseFile(h);
  // None of the refused writes changed the file.
  EXPECT_EQ(ReadAll(u"g.dat"), expected);
}

TEST_F(OSFileSystemTest, FindFirstAndNextListMatchingEntries) {
  MakeFile(u"a.dat", Pattern(3));
  MakeFile(u"B.DAT", Pattern(5));
  MakeFile(u"c.txt", {});
  ASSERT_TRUE(FFs.CreateDir(u"sub.dat"));
  // Walks a whole search in the required order: FindFirstFile, FindNextFile until it returns
  // false, then FindFileClose. Names go into a set because the order of the entries is not part of
  // the check; folders get a trailing slash to tell them from files.
  const auto search = [this](const String& mask, int32_t attr) {
    std::set<String> names;
    TmkFindFileRec rec;
    for (bool found = FFs.FindFirstFile(mask, attr, rec); found; found = FFs.FindNextFile(rec)) {
      names.insert(rec.Name + ((rec.Attr & faDirectory) ? u"/" : u""));
      if (rec.Name == u"B.DAT") {
        EXPECT_EQ(rec.Size, 5);
      }
      EXPECT_NE(rec.Time, 0);
    }
    FFs.FindFileClose(rec);
    return names;
  };
  // Attribute 0 lists plain files only, and faDirectory adds folders to them without leaving the
  // files out. The mask matches in any case, hence "B.DAT" for "*.dat".
  EXPECT_EQ(search(u"*.dat", 0), (std::set<String>{u"a.dat", u"B.DAT"}));
  EXPECT_EQ(search(u"*.dat", faDirectory), (std::set<String>{u"a.dat", u"B.DAT", u"sub.dat/"}));
  EXPECT_EQ(search(u"*.*", faAnyFile), (std::set<String>{u"a.dat", u"B.DAT", u"c.txt", u"sub.dat/"}));
  // An absolute mask works as well, and the record holds the bare name without the folder.
  EXPECT_EQ(search(FDir + u"/?.txt", 0), (std::set<String>{u"c.txt"}));
  TmkFindFileRec rec;
  // Two failures are told apart: 2 when the folder exists but nothing matches, 3 when the folder
  // itself is missing.
  EXPECT_FALSE(FFs.FindFirstFile(u"*.none", faAnyFile, rec));
  EXPECT_EQ(FFs.GetLastError(), 2);
  EXPECT_FALSE(FFs.FindFirstFile(u"nodir/*.*", faAnyFile, rec));
  EXPECT_EQ(FFs.GetLastError(), 3);
  // Closing is allowed even though the search found nothing.
  FFs.FindFileClose(rec);
  EXPECT_TRUE(FFs.DirectoryExists(u"sub.dat"));
  EXPECT_TRUE(FFs.DirectoryExists(u"SUB.dat/"));
  EXPECT_FALSE(FFs.FileExists(u"sub.dat"));
  EXPECT_TRUE(FFs.FileExists(u"c.txt"));
  EXPECT_FALSE(FFs.FileExists(u"d.txt"));
  EXPECT_TRUE(FFs.RemoveDir(u"sub.dat"));
  EXPECT_FALSE(FFs.DirectoryExists(u"sub.dat"));
}

TEST_F(OSFileSystemTest, CopyFileCopiesInChunks) {
  // 40000 is four times 8192 plus 7232, so the copy has to handle a last chunk that is not full.
  const std::vector<char> data = Pattern(40000);
  MakeFile(u"big.dat", data);
  EXPECT_TRUE(FFs.CopyFile(u"big.dat", u"copy.dat"));
  EXPECT_EQ(ReadAll(u"copy.dat"), data);
  ASSERT_TRUE(FFs.CreateDir(u"target"));
  // The target is an existing folder, so the copy goes into it under the source's name.
  EXPECT_TRUE(FFs.CopyFile(u"big.dat", u"target"));
  EXPECT_EQ(ReadAll(u"target/big.dat"), data);
  // Here no short chunk marks the end, so the copy must stop correctly after a full one.
  const std::vector<char> exact = Pattern(8192);  // a multiple of the chunk
  MakeFile(u"exact.dat", exact);
  EXPECT_TRUE(FFs.CopyFile(u"exact.dat", u"exact2.dat"));
  EXPECT_EQ(ReadAll(u"exact2.dat"), exact);
  MakeFile(u"empty.dat", {});
  EXPECT_TRUE(FFs.CopyFile(u"empty.dat", u"empty2.dat"));
  EXPECT_TRUE(ReadAll(u"empty2.dat").empty());
}

TEST_F(OSFileSystemTest, CopyFileFromAMissingSourceLeavesTheTarget) {
  MakeFile(u"keep.dat", Pattern(10));
  // The source has to be opened before the target is created; in the other order the missing
  // source would cost the existing file its contents.
  EXPECT_FALSE(FFs.CopyFile(u"missing.dat", u"keep.dat"));
  EXPECT_EQ(FFs.GetLastError(), 2);
  EXPECT_EQ(ReadAll(u"keep.dat"), Pattern(10));
}

// Fails reads from a chosen position on, as a damaged disk would.
class TFailingReadFileSystem : public TmkOSFileSystem {
 public:
  // First position at which reads go wrong; 0 affects every read from the start of the file on.
  int64_t FailFrom = 0;
  // Chooses the kind of failure: half the requested count with no error set, or -1 with error 30.
  bool ShortRead = false;
  int32_t FileRead(int32_t handle, int64_t pos, void* data, int32_t count) override {
    // Only the start of a read counts: one that begins below FailFrom is passed on whole, even if
    // it reaches beyond.
    if (pos < FailFrom) return TmkOSFileSystem::FileRead(handle, pos, data, count);
    if (ShortRead) return TmkOSFileSystem::FileRead(handle, pos, data, count / 2);
    SetLastError(30);
    return -1;
  }
};

TEST_F(OSFileSystemTest, CopyFileReportsAReadError) {
  MakeFile(u"big.dat", Pattern(40000));
  TFailingReadFileSystem fs;
  fs.SetBaseDirectory(FDir);
  // The first chunk is copied and the read at 8192 fails. Error 30 must still be there afterwards,
  // so closing the files may not overwrite it.
  fs.FailFrom = 8192;
  EXPECT_FALSE(fs.CopyFile(u"big.dat", u"copy.dat"));
  EXPECT_EQ(fs.GetLastError(), 30);
  fs.FailFrom = 0;
  EXPECT_FALSE(fs.CopyFile(u"big.dat", u"copy.dat"));
}

TEST_F(OSFileSystemTest, CopyFromCopiesATree) {
  ASSERT_TRUE(FFs.CreateDir(u"src"));
  ASSERT_TRUE(FFs.CreateDir(u"src/inner"));
  ASSERT_TRUE(FFs.CreateDir(u"dst"));
  const std::vector<char> data = Pattern(40000);
  MakeFile(u"src/big.dat", data);
  MakeFile(u"src/empty.dat", {});
  MakeFile(u"src/inner/small.dat", Pattern(7));
  // The source is a file system object of its own: "src" is looked up in it and "dst" in FFs. Only
  // "dst" exists beforehand; "dst/inner" is made by the copy.
  TmkOSFileSystem source;
  source.SetBaseDirectory(FDir);
  FFs.CopyFrom(source, u"src", u"dst");
  EXPECT_EQ(ReadAll(u"dst/big.dat"), data);
  EXPECT_TRUE(ReadAll(u"dst/empty.dat").empty());
  EXPECT_EQ(ReadAll(u"dst/inner/small.dat"), Pattern(7));
}

// Runs CopyFrom and returns the EInOutError's message ("" when none).
String CopyFromError(TmkFileSystem& target, TmkFileSystem& source, const String& src,
                     const String& dst) {
  try {
    target.CopyFrom(source, src, dst);
  } catch (const rtl::EInOutError& e) {
    return e.Message();
  }
  return String();
}

TEST_F(OSFileSystemTest, CopyFromRaisesOnFailures) {
  ASSERT_TRUE(FFs.CreateDir(u"src"));
  MakeFile(u"src/big.dat", Pattern(40000));
  TFailingReadFileSystem source;
  source.SetBaseDirectory(FDir);
  // Far beyond the 40000 bytes of the file, so reads work here and the missing target folder is
  // what fails.
  source.FailFrom = 1 << 30;
  EXPECT_EQ(CopyFromError(FFs, source, u"src", u"none"), u"Cannot create file \"none\\big.dat\".");
  ASSERT_TRUE(FFs.CreateDir(u"dst"));
  source.FailFrom = 32768;  // the second chunk comes back short
  source.ShortRead = true;
  EXPECT_EQ(CopyFromError(FFs, source, u"src", u"dst"), u"Cannot read file \"src\\big.dat\".");
  source.ShortRead = false;  // or fails
  EXPECT_EQ(CopyFromError(FFs, source, u"src", u"dst"), u"Cannot read file \"src\\big.dat\".");
  // The target was closed: it can be deleted.
  EXPECT_TRUE(FFs.DeleteFile(u"dst/big.dat"));
  ASSERT_TRUE(FFs.CreateDir(u"src/inner"));
  // Removed so that the copy does not stop at its read error and gets as far as making the inner
  // folder.
  ASSERT_TRUE(FFs.DeleteFile(u"src/big.dat"));
  MakeFile(u"none", {});  // a file where the folder should be made
  EXPECT_EQ(CopyFromError(FFs, source, u"src", u"none"),
            u"Cannot create directory \"none\\inner\".");
}

TEST_F(OSFileSystemTest, CopyFromRaisesForAnUnreadableSource) {
  ASSERT_TRUE(FFs.CreateDir(u"src"));
  ASSERT_TRUE(FFs.CreateDir(u"dst"));
  MakeFile(u"src/locked.dat", Pattern(10));
  const int32_t h = FFs.OpenFile(u"src/locked.dat", 18);  // mode 0 is refused meanwhile
  TmkOSFileSystem source;
  source.SetBaseDirectory(FDir);
  try {
    FFs.CopyFrom(source, u"src", u"dst");
    FAIL() << "no exception";
  } catch (const rtl::EInOutError& e) {
    EXPECT_EQ(e.Message(), u"Cannot open source file \"src\\locked.dat\".");
    // The exception carries the error of the failed open, a sharing violation, beside its text.
    EXPECT_EQ(e.ErrorCode, 32);
  }
  FFs.CloseFile(h);
  // An unreadable source leaves no empty target behind.
  EXPECT_FALSE(FFs.FileExists(u"dst/locked.dat"));
}

TEST_F(OSFileSystemTest, StreamOnAMissingFileRaisesFileNotFound) {
  try {
    TmkFileSystemStream stream(u"missing.dat", 64, FFs);
    FAIL() << "no exception";
  } catch (const EmkFileNotFoundError& e) {
    // The message names the file as os::ExpandFileName gives it, which is not told the base
    // directory of FFs.
    EXPECT_EQ(e.Message(), rtl::Format(u"Cannot open file \"%s\". %s",
                                       {os::ExpandFileName(u"missing.dat"), os::SysErrorMessage(2)}));
  }
  MakeFile(u"t.dat", {});
  const int32_t h = FFs.OpenFile(u"t.dat", 18);
  EXPECT_THROW(TmkFileSystemStream(u"t.dat", 64, FFs), EFOpenError);
  try {
    // Repeats the refused open to look at the type: a file that exists but is held must raise
    // EFOpenError and not the narrower not-found error.
    TmkFileSystemStream stream(u"t.dat", 64, FFs);
  } catch (const EmkFileNotFoundError&) {
    ADD_FAILURE() << "a sharing violation is no missing file";
  } catch (const EFOpenError&) {
  }
  FFs.CloseFile(h);
  EXPECT_THROW(TmkFileSystemStream(u"nodir/x.dat", fmCreate, FFs), EFCreateError);
}

TEST_F(OSFileSystemTest, StreamReadsWritesAndSeeks) {
  {
    TmkFileSystemStream stream(u"s.dat", fmCreate, FFs);
    const std::vector<char> data = Pattern(1000);
    EXPECT_EQ(stream.Write(data.data(), 1000), 1000);
    EXPECT_EQ(stream.Seek(0, rtl::TSeekOrigin::soCurrent), 1000);
    // Seeking past the end is allowed and moves only the position. The next seek, 10 back from the
    // end, gives 990 and so proves that the size is still 1000.
    EXPECT_EQ(stream.Seek(100, rtl::TSeekOrigin::soEnd), 1100);
    EXPECT_EQ(FFs.FileExists(u"s.dat"), true);
    EXPECT_EQ(stream.Seek(-10, rtl::TSeekOrigin::soEnd), 990);
    char tail[20];
    EXPECT_EQ(stream.Read(tail, 20), 10);
    EXPECT_EQ(stream.Seek(0, rtl::TSeekOrigin::soCurrent), 1000);
    EXPECT_EQ(std::vector<char>(tail, tail + 10), std::vector<char>(data.begin() + 990, data.end()));
  }
  EXPECT_EQ(ReadAll(u"s.dat").size(), 1000u);  // seeking never changed the size
  const int32_t h = FFs.OpenFile(u"s.dat", 64);
  {
    // The stream takes the handle over and closes it when this block ends, so the caller must not
    // use or close it afterwards.
    auto stream = TmkFileSystemStream::CreateFromHandle(h, FFs);
    char byte = 0;
    EXPECT_EQ(stream->Read(&byte, 1), 1);
    EXPECT_EQ(byte, Pattern(1)[0]);
  }
  // A read of zero bytes is enough to test the handle: the error is still 6.
  EXPECT_EQ(FFs.FileRead(h, 0, nullptr, 0), 0);
  EXPECT_EQ(FFs.GetLastError(), 6);  // the stream closed the handle it took over
}

TEST_F(OSFileSystemTest, StreamRangeLocksAndProbing) {
  MakeFile(u"l.dat", Pattern(10));
  TmkFileSystemStream a(u"l.dat", 66, FFs);
  TmkFileSystemStream b(u"l.dat", 66, FFs);
  // Streams take a start and a length, where LockFile takes a start and an end. A lock of 0, 4
  // covers bytes 0 to 3, so 3, 1 is locked and 4, 4 is free.
  EXPECT_FALSE(a.IsRangeLocked(0, 4));
  // The probe left nothing behind: another handle can take the range.
  EXPECT_TRUE(b.LockRange(0, 4, false));
  EXPECT_TRUE(a.IsRangeLocked(0, 4));
  EXPECT_TRUE(a.IsRangeLocked(3, 1));
  EXPECT_FALSE(a.IsRangeLocked(4, 4));
  EXPECT_FALSE(a.LockRange(2, 4, true));
  b.UnlockRange(0, 4, false);
  // Stream a now holds bytes 2 to 5, which is what the child below runs into.
  EXPECT_TRUE(a.LockRange(2, 4, true));
  const String dir = FDir;
  EXPECT_EQ(RunInChild([dir] {
              TmkOSFileSystem fs;
              fs.SetBaseDirectory(dir);
              TmkFileSystemStream s(u"l.dat", 66, fs);
              // Packs two answers into one number: byte 3 adds 1 and byte 6 adds 2. The expected 1
              // means that byte 3 is locked and byte 6 is not.
              return (s.IsRangeLocked(3, 1) ? 1 : 0) + (s.IsRangeLocked(6, 1) ? 2 : 0);
            }),
            1);
}

// A file system whose lock call answers a fixed result.
class TOddLockFileSystem : public TmkOSFileSystem {
 public:
  // Neither 1 (taken) nor 0 (refused), the two answers LockRange turns into true and false;
  // anything else must raise. The other calls stay real, so the stream still opens.
  int32_t LockFile(int32_t, int64_t, int64_t, bool) override { return 5; }
};

TEST_F(OSFileSystemTest, StreamLockRangeRaisesForOddResults) {
  MakeFile(u"l.dat", {});
  TOddLockFileSystem fs;
  fs.SetBaseDirectory(FDir);
  TmkFileSystemStream stream(u"l.dat", 66, fs);
  try {
    stream.LockRange(0, 1, true);
    FAIL() << "no exception";
  } catch (const rtl::EStreamError& e) {
    EXPECT_EQ(e.Message(), u"Cannot lock storage \"l.dat\"; error code = 5");
  }
}

TEST(MemoryFileSystem, OneStoreMadeOnFirstUse) {
  TmkMemoryFileImpl& impl = MemoryFileImpl();
  EXPECT_EQ(&MemoryFileImpl(), &impl);
  EXPECT_EQ(impl.Slash(), u'\\');
  TmkMemoryDirectory& root = impl.RootDirectory();
  // The new entry gets index 0 only if the root is still empty. The store outlives this test, so
  // an entry added earlier in the process would shift it.
  EXPECT_EQ(root.AddObject(u"Tables", std::make_unique<TmkMemoryDirectory>()), 0);
  EXPECT_EQ(root.IndexOf(u"TABLES"), 0);
  EXPECT_EQ(root.IndexOf(u"other"), -1);
}

// ---- files in memory

TEST(MemoryFileSystem, FilesAreWrittenReadShortenedAndDeleted) {
  TmkMemoryFileSystem fs;
  // The folder is not made first: creating a file under a path is enough for DirectoryExists to
  // find its folder later.
  const int32_t h = fs.CreateNewFile(u"/tmp/own/t.qvlt");
  ASSERT_TRUE(TmkFileSystem::IsValidHandle(h));
  const std::vector<char> data = Pattern(20000);
  // Starting at 8192 in an empty file leaves a gap in front, and the size becomes 8192 + 20000 =
  // 28192.
  EXPECT_EQ(fs.FileWrite(h, 8192, data.data(), 20000), 20000);
  EXPECT_EQ(fs.GetFileSize(h), 28192);
  std::vector<char> back(20000);
  EXPECT_EQ(fs.FileRead(h, 8192, back.data(), 20000), 20000);
  EXPECT_EQ(back, data);
  // The first byte starts as 1, so a read that left the buffer untouched would be noticed.
  char head[16] = {1};
  EXPECT_EQ(fs.FileRead(h, 0, head, 16), 16);
  EXPECT_EQ(head[0], 0) << "a gap reads as zeros";
  EXPECT_EQ(fs.FileRead(h, 28190, back.data(), 100), 2) << "a read stops at the end";
  EXPECT_EQ(fs.FileRead(h, 40000, back.data(), 100), 0);
  EXPECT_EQ(fs.FileRead(h, 0, back.data(), -1), -1);
  fs.SetFileSize(h, 50000);
  EXPECT_EQ(fs.GetFileSize(h), 28192) << "files grow by writing only";
  fs.SetFileSize(h, 100);
  EXPECT_TRUE(fs.EndOfFile(h, 100));
  EXPECT_FALSE(fs.DeleteFile(u"/tmp/own/t.qvlt"));
  EXPECT_EQ(fs.GetLastError(), 32) << "an open file stays";
  fs.CloseFile(h);
  EXPECT_TRUE(fs.FileExists(u"/tmp/own/t.qvlt"));
  EXPECT_TRUE(fs.DirectoryExists(u"/tmp/own"));
  EXPECT_TRUE(fs.FileExists(u"/tmp/own/T.QVLT")) << "names are found in any case";
  EXPECT_TRUE(fs.DeleteFile(u"/tmp/own/t.qvlt"));
  EXPECT_FALSE(fs.FileExists(u"/tmp/own/t.qvlt"));
  EXPECT_EQ(fs.FileCount(), 0);
  // A closed handle fails as on disk: asking for the size raises, while a read returns 0 and sets
  // error 6.
  EXPECT_THROW(fs.GetFileSize(h), rtl::Exception);
  EXPECT_EQ(fs.FileRead(h, 0, head, 1), 0);
  EXPECT_EQ(fs.GetLastError(), 6);
}

// A session's unlock thread reaches its file system beside the session: two
// threads creating, growing, reading and deleting files at once keep their
// bytes and leave no file behind.
TEST(MemoryFileSystem, TwoThreadsKeepTheirFilesApart) {
  TmkMemoryFileSystem fs;
  // Each thread counts its failures in a variable of its own and uses names with its own number,
  // so the file system is the only thing the two share.
  auto work = [&fs](int Thread, int& Bad) {
    for (int round = 0; round < 200; ++round) {
      const String name = u"/tmp/own/w" + platform::rtl::IntToStr(Thread) + u"_" + platform::rtl::IntToStr(round);
      const int32_t h = fs.CreateNewFile(name);
      if (!TmkFileSystem::IsValidHandle(h)) {
        ++Bad;
        continue;
      }
      std::vector<char> data = Pattern(3000 + round * 17);
      // Pattern starts with 0 for both threads; the thread number in its place makes the contents
      // differ, so bytes from the other thread's file are detected.
      data[0] = static_cast<char>(Thread);
      const auto size = static_cast<int32_t>(data.size());
      std::vector<char> back(data.size());
      if (fs.FileWrite(h, 0, data.data(), size) != size || fs.FileRead(h, 0, back.data(), size) != size ||
          back != data)
        ++Bad;
      fs.CloseFile(h);
      if (!fs.DeleteFile(name)) ++Bad;
    }
  };
  int bad0 = 0, bad1 = 0;
  std::thread other([&] { work(1, bad1); });
  work(0, bad0);
  // bad1 may be read only after the join, as the other thread writes it until then.
  other.join();
  EXPECT_EQ(bad0 + bad1, 0);
  EXPECT_EQ(fs.FileCount(), 0);
}

// A file beyond a few megabytes moves to an unnamed file on disk and reads
// and writes on there as before.
TEST(MemoryFileSystem, ALargeFileKeepsItsBytesWhenItMovesToDisk) {
  TmkMemoryFileSystem fs;
  const int32_t h = fs.CreateFile(u"/big/r.qvlt");
  ASSERT_GE(h, 0);
  const std::vector<char> data = Pattern(1 << 20);
  // Six writes of 1 MiB, each at at << 20, grow the file to 6 MiB and past the size at which it
  // moves.
  for (int64_t at = 0; at < 6; ++at) {
    ASSERT_EQ(fs.FileWrite(h, at << 20, data.data(), 1 << 20), 1 << 20) << at;
  }
  EXPECT_EQ(fs.GetFileSize(h), int64_t{6} << 20);
  std::vector<char> back(1 << 20);
  // Reads the first, a middle and the last megabyte, so bytes written before the move are checked
  // as well as later ones.
  for (int64_t at : {0, 3, 5}) {
    ASSERT_EQ(fs.FileRead(h, at << 20, back.data(), 1 << 20), 1 << 20);
    EXPECT_EQ(back, data) << at;
  }
  // After the move, small writes inside the file, shortening and reads across the new end must
  // still work: from 90 of 100 bytes only 10 come back.
  EXPECT_EQ(fs.FileWrite(h, 10, "xyz", 3), 3);
  char three[3] = {};
  EXPECT_EQ(fs.FileRead(h, 10, three, 3), 3);
  EXPECT_EQ(std::string(three, 3), "xyz");
  fs.SetFileSize(h, 100);
  EXPECT_EQ(fs.GetFileSize(h), 100);
  EXPECT_EQ(fs.FileRead(h, 90, back.data(), 100), 10);
  fs.CloseFile(h);
  EXPECT_TRUE(fs.DeleteFile(u"/big/r.qvlt"));
}

TEST(MemoryFileSystem, OpensShareAsOnTheOSFileSystem) {
  TmkMemoryFileSystem fs;
  EXPECT_EQ(fs.OpenFile(u"/m/none.dat", fmOpenRead | fmShareDenyNone), -1);
  EXPECT_EQ(fs.GetLastError(), 2);
  const int32_t created = fs.CreateFile(u"/m/a.dat");
  ASSERT_GE(created, 0);
  // CreateNewFile refuses a name that exists, with error 80, instead of replacing the file.
  EXPECT_EQ(fs.CreateNewFile(u"/m/a.dat"), -1);
  EXPECT_EQ(fs.GetLastError(), 80);
  EXPECT_EQ(fs.OpenFile(u"/m/a.dat", fmOpenRead | fmShareDenyNone), -1) << "made exclusive";
  EXPECT_EQ(fs.GetLastError(), 32);
  fs.CloseFile(created);
  const int32_t one = fs.OpenFile(u"/m/a.dat", fmOpenReadWrite | fmShareDenyNone);
  const int32_t two = fs.OpenFile(u"/m/a.dat", fmOpenRead | fmShareDenyNone);
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  EXPECT_EQ(fs.OpenFile(u"/m/a.dat", fmOpenRead | fmShareExclusive), -1);
  // 2 | 3 is 3, an access value that does not exist, so the mode is rejected as 87 before sharing
  // matters.
  EXPECT_EQ(fs.OpenFile(u"/m/a.dat", fmOpenReadWrite | 0x03), -1);
  EXPECT_EQ(fs.GetLastError(), 87);
  // Overlapping ranges of two handles conflict; a handle's own do not.
  EXPECT_EQ(fs.LockFile(one, 0, 10, true), 1);
  EXPECT_EQ(fs.LockFile(one, 5, 15, true), 1);
  // Bytes 9 and 10 touch both ranges of the first handle, 0 to 10 and 5 to 15. Byte 15 is the
  // first one free, so the next lock succeeds.
  EXPECT_EQ(fs.LockFile(two, 9, 11, false), 0);
  EXPECT_EQ(fs.LockFile(two, 15, 20, false), 1);
  // Both ranges have to be released, each as it was locked, before the second handle can have 9 to
  // 11.
  fs.UnlockFile(one, 0, 10, true);
  fs.UnlockFile(one, 5, 15, true);
  EXPECT_EQ(fs.LockFile(two, 9, 11, false), 1);
  fs.CloseFile(two);
  // 9 to 20 covers both ranges the second handle held, 9 to 11 and 15 to 20, so neither may
  // survive its close.
  EXPECT_EQ(fs.LockFile(one, 9, 20, true), 1) << "closing gives up a handle's ranges";
  fs.CloseFile(one);
  EXPECT_TRUE(fs.RenameFile(u"/m/a.dat", u"/m/b.dat"));
  EXPECT_FALSE(fs.FileExists(u"/m/a.dat"));
  EXPECT_TRUE(fs.FileExists(u"/m/b.dat"));
}

TEST(MemoryFileSystem, SearchesListTheMatchingFilesOfOneFolder) {
  TmkMemoryFileSystem fs;
  // The set has a file with another extension, one in a subfolder and one in another folder, and
  // the search of "/d" must leave out each of them.
  for (const char16_t* name : {u"/d/r_1.qvlt", u"/d/r_1.qvli", u"/d/r_2.qvlt", u"/d/sub/r_3.qvlt", u"/e/r_4.qvlt"}) {
    const int32_t h = fs.CreateFile(name);
    ASSERT_GE(h, 0);
    fs.CloseFile(h);
  }
  std::set<String> found;
  TmkFindFileRec rec;
  for (bool more = fs.FindFirstFile(u"/d/*.qvlt", faAnyFile, rec); more; more = fs.FindNextFile(rec)) {
    found.insert(rec.Name);
  }
  fs.FindFileClose(rec);
  EXPECT_EQ(found, (std::set<String>{u"r_1.qvlt", u"r_2.qvlt"}));
  // A mask without wildcards looks up a single file, with folder and name both matched in any
  // case.
  EXPECT_TRUE(fs.FindFirstFile(u"/D/R_2.QVLT", faAnyFile, rec));
  EXPECT_EQ(rec.Name, u"r_2.qvlt") << "the name as it was made";
  fs.FindFileClose(rec);
  EXPECT_FALSE(fs.FindFirstFile(u"/d/*.none", faAnyFile, rec));
  EXPECT_EQ(fs.GetLastError(), 2);
  // Clear drops the five files made above and returns 0 for success.
  EXPECT_EQ(fs.Clear(), 0);
  EXPECT_EQ(fs.FileCount(), 0);
}

}  // namespace
}  // namespace engine
