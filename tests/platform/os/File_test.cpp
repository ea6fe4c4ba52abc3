// File handles: share modes, byte-range locks between handles and processes,
// case-insensitive opening, refusals to delete or rename files in use, and
// folder listings.
#include "platform/os/File.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/os/TempDir.h"

namespace platform::os {
namespace {

using A = TFileAccess;
using S = TShareMode;
using D = TCreateDisposition;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { FDir = CreateUniqueTempDir(u"file-test-"); }
  void TearDown() override { DeleteTree(FDir); }

  String PathOf(StringView name) const { return FDir + String(name); }
  String MakeFile(StringView name, const std::string& content = "0123456789") const {
    TFileHandle h = TFileHandle::Open(PathOf(name), A::faReadWrite, S::smExclusive, D::cdCreateAlways);
    EXPECT_TRUE(h.Valid());
    EXPECT_EQ(h.Write(content.data(), static_cast<int64_t>(content.size())),
              static_cast<int64_t>(content.size()));
    return PathOf(name);
  }
  TFileHandle OpenShared(const String& path) const {
    return TFileHandle::Open(path, A::faReadWrite, S::smShared, D::cdOpenExisting);
  }

  String FDir;
};

TEST_F(FileTest, ShareModes) {
  const String path = MakeFile(u"share.dat");
  struct Case {
    S First;
    S Second;
    bool SecondOpens;
  };
  const Case cases[] = {
      {S::smExclusive, S::smExclusive, false},
      {S::smExclusive, S::smShared, false},
      {S::smShared, S::smExclusive, false},
      {S::smShared, S::smShared, true},
  };
  for (const Case& c : cases) {
    TFileHandle first = TFileHandle::Open(path, A::faRead, c.First, D::cdOpenExisting);
    ASSERT_TRUE(first.Valid());
    SetLastOSError(0);
    const TFileHandle second = TFileHandle::Open(path, A::faReadWrite, c.Second, D::cdOpenExisting);
    EXPECT_EQ(second.Valid(), c.SecondOpens);
    if (!c.SecondOpens) {
      EXPECT_EQ(GetLastOSError(), kErrorSharingViolation);
    }
    first.Close();
    // Once the first handle is closed, an exclusive open succeeds again.
    if (!c.SecondOpens) {
      EXPECT_TRUE(TFileHandle::Open(path, A::faRead, S::smExclusive, D::cdOpenExisting).Valid());
    }
  }
}

TEST_F(FileTest, DispositionsAndErrors) {
  const String path = MakeFile(u"exists.dat");
  struct Case {
    String Path;
    D Disposition;
    bool Opens;
    uint32_t Error;
  };
  const Case cases[] = {
      {PathOf(u"missing.dat"), D::cdOpenExisting, false, kErrorFileNotFound},
      {PathOf(u"nodir/missing.dat"), D::cdOpenExisting, false, kErrorPathNotFound},
      {PathOf(u"nodir/new.dat"), D::cdCreateAlways, false, kErrorPathNotFound},
      {path, D::cdCreateNew, false, kErrorFileExists},
      {path, D::cdOpenAlways, true, kErrorAlreadyExists},
      {PathOf(u"fresh.dat"), D::cdOpenAlways, true, kErrorSuccess},
      {PathOf(u"new.dat"), D::cdCreateNew, true, kErrorSuccess},
      {FDir, D::cdOpenExisting, false, kErrorAccessDenied},  // a folder is no file
  };
  for (const Case& c : cases) {
    SetLastOSError(12345);
    const TFileHandle h = TFileHandle::Open(c.Path, A::faReadWrite, S::smShared, c.Disposition);
    EXPECT_EQ(h.Valid(), c.Opens) << platform::rtl::StringToUtf8(c.Path);
    EXPECT_EQ(GetLastOSError(), c.Error) << platform::rtl::StringToUtf8(c.Path);
  }
  // Create-always empties an existing file and reports that it existed.
  TFileHandle h = TFileHandle::Open(path, A::faReadWrite, S::smShared, D::cdCreateAlways);
  ASSERT_TRUE(h.Valid());
  EXPECT_EQ(GetLastOSError(), kErrorAlreadyExists);
  EXPECT_EQ(h.Size(), 0);
}

TEST_F(FileTest, NoFollowRefusesALinkAndLeavesItsTargetAlone) {
  const String target = MakeFile(u"target.dat", "keep");
  const String link = PathOf(u"log.txt");
  ASSERT_EQ(::symlink(ToSysPath(target).c_str(), ToSysPath(link).c_str()), 0);
  for (const D disposition : {D::cdCreateAlways, D::cdOpenExisting, D::cdOpenAlways}) {
    const TFileHandle h = TFileHandle::Open(link, A::faReadWrite, S::smShared, disposition, true);
    EXPECT_FALSE(h.Valid());
    EXPECT_EQ(GetLastOSError(), kErrorAccessDenied);
  }
  TFileHandle t = TFileHandle::Open(target, A::faRead, S::smShared, D::cdOpenExisting);
  EXPECT_EQ(t.Size(), 4);
  // Without the option the link is followed, as for any other file.
  EXPECT_TRUE(TFileHandle::Open(link, A::faRead, S::smShared, D::cdOpenExisting).Valid());
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  const String path = MakeFile(u"rw.dat", "abcdef");
  TFileHandle h = OpenShared(path);
  ASSERT_TRUE(h.Valid());
  char buf[16] = {};
  EXPECT_EQ(h.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(h.Seek(0, 1), 4);
  EXPECT_EQ(h.Read(buf, 10), 2);  // short at the end
  EXPECT_EQ(h.ReadAt(buf, 3, 1), 3);
  EXPECT_EQ(std::string(buf, 3), "bcd");
  EXPECT_EQ(h.Seek(0, 1), 6);  // ReadAt leaves the position alone
  EXPECT_EQ(h.WriteAt("XY", 2, 8), 2);
  EXPECT_EQ(h.Size(), 10);
  EXPECT_TRUE(h.SetSize(3));
  EXPECT_EQ(h.Size(), 3);
  EXPECT_EQ(h.Seek(-1, 2), 2);
  EXPECT_EQ(h.Seek(0, 7), -1);
  EXPECT_EQ(GetLastOSError(), kErrorInvalidParameter);
  EXPECT_TRUE(h.Flush());
  h.Close();
  EXPECT_EQ(h.Read(buf, 1), -1);
  EXPECT_EQ(GetLastOSError(), kErrorInvalidHandle);
}

// A scattered read fills the pieces in turn as one read would, stops at the
// end of the file (leaving the rest alone) and refuses a negative offset.
TEST_F(FileTest, ScatteredReadFillsThePiecesInTurn) {
  const String path = MakeFile(u"scatter.dat", "abcdefghij");
  TFileHandle h = OpenShared(path);
  ASSERT_TRUE(h.Valid());
  char first[3] = {};
  char second[4] = {};
  char third[8] = {'-', '-', '-', '-', '-', '-', '-', '-'};
  const std::vector<TReadPiece> pieces{{first, 3}, {second, 4}, {third, 8}};
  EXPECT_EQ(h.ReadAtScattered(pieces, 1), 9);
  EXPECT_EQ(std::string(first, 3), "bcd");
  EXPECT_EQ(std::string(second, 4), "efgh");
  EXPECT_EQ(std::string(third, 8), "ij------");
  EXPECT_EQ(h.ReadAtScattered(pieces, 20), 0);
  EXPECT_EQ(h.ReadAtScattered(pieces, -1), -1);
  EXPECT_EQ(GetLastOSError(), kErrorInvalidParameter);
}

TEST_F(FileTest, RangeLocksBetweenHandlesOfOneProcess) {
  const String path = MakeFile(u"locks.dat");
  TFileHandle a = OpenShared(path);
  TFileHandle b = OpenShared(path);
  ASSERT_TRUE(a.Valid() && b.Valid());
  struct Step {
    TFileHandle* Handle;
    bool Lock;  // else unlock
    uint64_t Offset;
    uint64_t Length;
    bool Ok;
    uint32_t Error;
  };
  const Step steps[] = {
      {&a, true, 10, 10, true, 0},
      {&b, true, 15, 1, false, kErrorLockViolation},   // held by the other handle
      {&a, true, 12, 2, false, kErrorLockViolation},   // overlaps through the same handle
      {&a, true, 5, 6, false, kErrorLockViolation},
      {&b, true, 20, 5, true, 0},                      // adjacent ranges do not overlap
      {&a, true, 30, 5, true, 0},
      {&b, true, 12, 0, true, 0},                      // zero length locks nothing
      {&a, true, 12, 0, true, 0},
      {&a, false, 10, 5, false, kErrorNotLocked},      // unlock needs the exact range
      {&b, false, 10, 10, false, kErrorNotLocked},     // and the handle that holds it
      {&a, false, 10, 10, true, 0},
      {&b, true, 10, 10, true, 0},                     // free again
      {&b, true, 31, 1, false, kErrorLockViolation},   // the other range of a stays locked
      {&a, false, 10, 10, false, kErrorNotLocked},
      {&a, true, 1ull << 62, UINT64_MAX, true, 0},      // far beyond the end of the file
      {&b, true, (1ull << 62) + 7, 1, false, kErrorLockViolation},
  };
  int index = 0;
  for (const Step& s : steps) {
    SetLastOSError(0);
    const bool ok = s.Lock ? s.Handle->LockRange(s.Offset, s.Length)
                           : s.Handle->UnlockRange(s.Offset, s.Length);
    EXPECT_EQ(ok, s.Ok) << "step " << index;
    if (!s.Ok) {
      EXPECT_EQ(GetLastOSError(), s.Error) << "step " << index;
    }
    ++index;
  }
  // Closing a handle gives back all of its locks.
  a.Close();
  EXPECT_TRUE(b.LockRange(30, 5));
}

TEST_F(FileTest, HandlesOpenedForReadingLockExclusively) {
  const String path = MakeFile(u"readonly.dat");
  TFileHandle r1 = TFileHandle::Open(path, A::faRead, S::smShared, D::cdOpenExisting);
  TFileHandle r2 = TFileHandle::Open(path, A::faRead, S::smShared, D::cdOpenExisting);
  TFileHandle w = OpenShared(path);
  ASSERT_TRUE(r1.LockRange(0, 10));
  EXPECT_FALSE(r2.LockRange(5, 1));
  EXPECT_EQ(GetLastOSError(), kErrorLockViolation);
  EXPECT_FALSE(w.LockRange(9, 1));
  EXPECT_TRUE(r2.IsRangeLockedByOther(0, 1));
  EXPECT_FALSE(r1.IsRangeLockedByOther(0, 10));
  ASSERT_TRUE(w.LockRange(20, 1));
  EXPECT_FALSE(r1.LockRange(20, 1));
  EXPECT_TRUE(r1.UnlockRange(0, 10));
  EXPECT_TRUE(r2.LockRange(5, 1));
  r2.Close();
  EXPECT_TRUE(w.LockRange(5, 1));  // closing gives back the locks of a read handle too
}

// A process that may not write the file has no descriptor that can carry
// an exclusive lock: LockRange refuses with 5 instead of placing a shared
// lock and reporting an exclusive one; LockRangeShared is the honest form.
TEST_F(FileTest, ALockThatCannotBeExclusiveIsRefused) {
  const String path = MakeFile(u"notmine.dat");
  ASSERT_EQ(::chmod(ToSysPath(path).c_str(), 0644), 0);
  TFileHandle w = OpenShared(path);
  TFileHandle r1 = TFileHandle::Open(path, A::faRead, S::smShared, D::cdOpenExisting);
  TFileHandle r2 = TFileHandle::Open(path, A::faRead, S::smShared, D::cdOpenExisting);
  ASSERT_TRUE(w.Valid() && r1.Valid() && r2.Valid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As another user the read handles cannot be reopened for writing.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    int rc = 0;
    if (r1.LockRange(0, 1)) rc = 1;
    else if (GetLastOSError() != kErrorAccessDenied) rc = 2;
    else if (!r1.LockRangeShared(0, 1)) rc = 3;
    else if (!r2.LockRangeShared(0, 1)) rc = 4;          // shared with shared
    else if (w.LockRange(0, 1) || GetLastOSError() != kErrorLockViolation) rc = 5;
    else if (r1.LockRangeShared(0, 1) || GetLastOSError() != kErrorLockViolation) rc = 6;  // same handle
    else if (!r1.UnlockRange(0, 1) || !r2.UnlockRange(0, 1)) rc = 7;
    else if (!w.LockRange(0, 1)) rc = 8;
    else if (r1.LockRangeShared(0, 1)) rc = 9;            // an exclusive lock keeps shared ones out
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileTest, IsRangeLockedByOtherPlacesNoLock) {
  const String path = MakeFile(u"probe.dat");
  TFileHandle a = OpenShared(path);
  TFileHandle b = OpenShared(path);
  ASSERT_TRUE(a.LockRange(0, 4));
  EXPECT_TRUE(b.IsRangeLockedByOther(3, 10));
  EXPECT_FALSE(b.IsRangeLockedByOther(4, 10));
  EXPECT_FALSE(a.IsRangeLockedByOther(0, 4));  // its own lock is no other's
  EXPECT_FALSE(b.IsRangeLockedByOther(0, 0));
  EXPECT_FALSE(b.IsRangeLockedByOther(100, 8));
  EXPECT_TRUE(a.LockRange(100, 8));  // the probe left nothing behind
  EXPECT_TRUE(b.LockRange(4, 4));    // nor did the probe through b
}

TEST_F(FileTest, RangeLocksBetweenProcesses) {
  const String path = MakeFile(u"procs.dat");
  TFileHandle a = OpenShared(path);
  ASSERT_TRUE(a.LockRange(0, 10));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's own handle: the parent's range is refused, another is free.
    TFileHandle own = TFileHandle::Open(path, A::faReadWrite, S::smShared, D::cdOpenExisting);
    int rc = 0;
    if (!own.Valid()) rc = 1;
    else if (own.LockRange(5, 1) || GetLastOSError() != kErrorLockViolation) rc = 2;
    else if (!own.IsRangeLockedByOther(0, 10)) rc = 3;
    else if (!own.LockRange(10, 10)) rc = 4;
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(a.LockRange(10, 10));  // the child's lock went with the child
}

TEST_F(FileTest, LockOfAKilledProcessDisappears) {
  const String path = MakeFile(u"killed.dat");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TFileHandle own = TFileHandle::Open(path, A::faReadWrite, S::smShared, D::cdOpenExisting);
    const char ok = own.LockRange(100, 10) ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  TFileHandle a = OpenShared(path);
  EXPECT_TRUE(a.IsRangeLockedByOther(105, 1));
  EXPECT_FALSE(a.LockRange(100, 10));
  EXPECT_EQ(GetLastOSError(), kErrorLockViolation);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(a.IsRangeLockedByOther(100, 10));
  EXPECT_TRUE(a.LockRange(100, 10));
}

TEST_F(FileTest, OpensNamesInAnyCase) {
  MakeFile(u"pupils.dat");
  ASSERT_TRUE(CreateDir(PathOf(u"Data")));
  MakeFile(u"Data/Orders.qvlt");
  struct Case {
    const char16_t* Asked;
    const char16_t* Found;
  };
  const Case cases[] = {
      {u"PUPILS.DAT", u"pupils.dat"},
      {u"pupils.dat", u"pupils.dat"},
      {u"data/ORDERS.QVLT", u"Data/Orders.qvlt"},
      {u"DATA\\orders.qvlt", u"Data/Orders.qvlt"},
  };
  for (const Case& c : cases) {
    const TFileHandle h = TFileHandle::Open(PathOf(c.Asked), A::faRead, S::smShared, D::cdOpenExisting);
    ASSERT_TRUE(h.Valid()) << platform::rtl::StringToUtf8(c.Asked);
    EXPECT_EQ(h.FileName(), PathOf(c.Found));
  }
  // A new file in a folder found in another case lands in that folder.
  const TFileHandle h = TFileHandle::Open(PathOf(u"DATA/New.dat"), A::faWrite, S::smShared, D::cdCreateNew);
  ASSERT_TRUE(h.Valid());
  EXPECT_EQ(h.FileName(), PathOf(u"Data/New.dat"));
}

TEST_F(FileTest, DeleteAndRenameRefusedWhileOpen) {
  const String path = MakeFile(u"busy.dat");
  for (const S share : {S::smShared, S::smExclusive}) {
    TFileHandle h = TFileHandle::Open(path, A::faRead, share, D::cdOpenExisting);
    ASSERT_TRUE(h.Valid());
    EXPECT_FALSE(DeleteFile(path));
    EXPECT_EQ(GetLastOSError(), kErrorSharingViolation);
    EXPECT_FALSE(RenameFile(path, PathOf(u"other.dat")));
    EXPECT_EQ(GetLastOSError(), kErrorSharingViolation);
    EXPECT_TRUE(FileExists(path));
    EXPECT_FALSE(FileExists(PathOf(u"other.dat")));
  }
  // Closed: both succeed; in any case of the name.
  EXPECT_TRUE(RenameFile(PathOf(u"BUSY.DAT"), PathOf(u"other.dat")));
  EXPECT_TRUE(DeleteFile(PathOf(u"OTHER.dat")));
  EXPECT_FALSE(FileExists(PathOf(u"other.dat")));
  EXPECT_FALSE(DeleteFile(PathOf(u"other.dat")));
  EXPECT_EQ(GetLastOSError(), kErrorFileNotFound);
  EXPECT_FALSE(DeleteFile(PathOf(u"nodir/other.dat")));
  EXPECT_EQ(GetLastOSError(), kErrorPathNotFound);
}

TEST_F(FileTest, RenameOntoExistingFileIsRefused) {
  const String a = MakeFile(u"a.dat", "A");
  const String b = MakeFile(u"b.dat", "B");
  EXPECT_FALSE(RenameFile(a, b));
  EXPECT_EQ(GetLastOSError(), kErrorAlreadyExists);
  EXPECT_FALSE(RenameFile(a, PathOf(u"B.DAT")));  // the same file in another case
  EXPECT_EQ(GetLastOSError(), kErrorAlreadyExists);
  TDirEntry info;
  ASSERT_TRUE(GetFileInfo(b, info));
  EXPECT_EQ(info.Size, 1);
  // Changing only the case of a name is a rename, not a collision.
  EXPECT_TRUE(RenameFile(a, PathOf(u"A.DAT")));
  std::vector<TDirEntry> entries;
  ASSERT_TRUE(ListDirectory(FDir, u"a.*", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, u"A.DAT");
  // Also when the folder is named in another case.
  ASSERT_TRUE(CreateDir(PathOf(u"Sub")));
  MakeFile(u"Sub/x.dat");
  EXPECT_TRUE(RenameFile(PathOf(u"SUB/x.dat"), PathOf(u"sub/X.dat")));
  EXPECT_TRUE(ListDirectory(PathOf(u"Sub"), u"*", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, u"X.dat");
}

TEST_F(FileTest, CopyFileContents) {
  const String src = MakeFile(u"src.dat", std::string(300000, 'z'));
  const String dst = PathOf(u"dst.dat");
  EXPECT_TRUE(CopyFileContents(src, dst, true));
  TDirEntry info;
  ASSERT_TRUE(GetFileInfo(dst, info));
  EXPECT_EQ(info.Size, 300000);
  EXPECT_FALSE(CopyFileContents(src, dst, true));
  EXPECT_EQ(GetLastOSError(), kErrorFileExists);
  MakeFile(u"small.dat", "s");
  EXPECT_TRUE(CopyFileContents(PathOf(u"small.dat"), dst, false));
  ASSERT_TRUE(GetFileInfo(dst, info));
  EXPECT_EQ(info.Size, 1);
}

TEST_F(FileTest, Directories) {
  EXPECT_TRUE(CreateDir(PathOf(u"one")));
  EXPECT_FALSE(CreateDir(PathOf(u"ONE")));
  EXPECT_EQ(GetLastOSError(), kErrorAlreadyExists);
  EXPECT_FALSE(CreateDir(PathOf(u"x/y")));
  EXPECT_EQ(GetLastOSError(), kErrorPathNotFound);
  EXPECT_TRUE(ForceDirectories(PathOf(u"x/y/z/")));
  EXPECT_TRUE(DirectoryExists(PathOf(u"x/y/z")));
  EXPECT_TRUE(ForceDirectories(PathOf(u"X/Y")));  // exists already, in another case
  EXPECT_FALSE(RemoveDir(PathOf(u"x")));
  EXPECT_EQ(GetLastOSError(), kErrorDirNotEmpty);
  EXPECT_TRUE(RemoveDir(PathOf(u"X/y/Z")));
  EXPECT_FALSE(RemoveDir(PathOf(u"x/y/z")));
  EXPECT_EQ(GetLastOSError(), kErrorFileNotFound);
  MakeFile(u"file.dat");
  EXPECT_FALSE(RemoveDir(PathOf(u"file.dat")));
  EXPECT_EQ(GetLastOSError(), kErrorDirectory);
}

TEST_F(FileTest, DeleteFolderContents) {
  const String outside = CreateUniqueTempDir(u"file-test-outside-");
  {
    const TFileHandle keep = TFileHandle::Open(outside + u"keep.dat", A::faWrite, S::smShared, D::cdCreateNew);
    ASSERT_TRUE(keep.Valid());
  }
  const String all[] = {u".git", u".git/z.dat", u".h.dat", u"a.dat", u"busy.dat", u"link",
                        u"sub", u"sub/.dot", u"sub/.dot/y.dat", u"sub/x.dat"};
  struct Case {
    TDeleteContentsOptions Options;
    bool HoldBusy;
    bool Ok;
    const char16_t* FailedPath;  // relative to the folder; nullptr when none
    bool FailedIsDirectory;
    uint32_t Error;
    std::vector<String> Left;
  };
  const Case cases[] = {
      {{.Recursive = false}, false, true, nullptr, false, 0,
       {u".git", u".git/z.dat", u"sub", u"sub/.dot", u"sub/.dot/y.dat", u"sub/x.dat"}},
      // The dot folder inside "sub" stays, so "sub" cannot be removed.
      {{.SkipDotFolders = true}, false, false, u"sub", true, kErrorDirNotEmpty,
       {u".git", u".git/z.dat", u"sub", u"sub/.dot", u"sub/.dot/y.dat"}},
      {{}, false, true, nullptr, false, 0, {}},
      {{.StopAtFirstFailure = true}, true, false, u"busy.dat", false, kErrorSharingViolation,
       {u"busy.dat", u"link", u"sub", u"sub/.dot", u"sub/.dot/y.dat", u"sub/x.dat"}},
      {{}, true, false, u"busy.dat", false, kErrorSharingViolation, {u"busy.dat"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const String dir = PathOf(u"d");
    ASSERT_TRUE(ForceDirectories(dir + u"/.git") && ForceDirectories(dir + u"/sub/.dot"));
    for (const char16_t* f : {u"d/.git/z.dat", u"d/.h.dat", u"d/a.dat", u"d/busy.dat",
                              u"d/sub/.dot/y.dat", u"d/sub/x.dat"}) {
      MakeFile(f);
    }
    ASSERT_EQ(::symlink(ToSysPath(outside).c_str(), ToSysPath(dir + u"/link").c_str()), 0);
    TFileHandle busy;
    if (c.HoldBusy) busy = OpenShared(dir + u"/busy.dat");

    TDeleteFailure failure;
    EXPECT_EQ(DeleteFolderContents(dir + u"/", c.Options, failure), c.Ok);
    EXPECT_EQ(GetLastOSError(), c.Error);
    EXPECT_EQ(failure.Path, c.FailedPath ? dir + u"/" + c.FailedPath : String());
    EXPECT_EQ(failure.IsDirectory, c.FailedIsDirectory);
    EXPECT_EQ(failure.Error, c.Error);
    for (const String& name : all) {
      struct stat st {};
      const bool left = ::lstat(ToSysPath(dir + u"/" + name).c_str(), &st) == 0;
      const bool expected = std::find(c.Left.begin(), c.Left.end(), name) != c.Left.end();
      EXPECT_EQ(left, expected) << platform::rtl::StringToUtf8(name);
    }
    EXPECT_TRUE(DirectoryExists(dir));
    EXPECT_TRUE(FileExists(outside + u"keep.dat"));
    busy.Close();
    ASSERT_TRUE(DeleteTree(dir));
  }
  DeleteTree(outside);
}

TEST_F(FileTest, DeleteFolderContentsRefusals) {
  ASSERT_TRUE(CreateDir(PathOf(u"real")));
  MakeFile(u"real/f.dat");
  ASSERT_EQ(::symlink(ToSysPath(PathOf(u"real")).c_str(), ToSysPath(PathOf(u"alias")).c_str()), 0);
  struct Case {
    String Dir;
    uint32_t Error;
  };
  const Case cases[] = {
      {u"", kErrorBadPathName},
      {u"/", kErrorBadPathName},
      {u"\\", kErrorBadPathName},
      {u"relative/dir", kErrorBadPathName},
      {PathOf(u"missing"), kErrorPathNotFound},
      {PathOf(u"alias"), kErrorDirectory},  // a link is never followed, not even at the top
      {PathOf(u"real/f.dat"), kErrorDirectory},
  };
  for (const Case& c : cases) {
    TDeleteFailure failure;
    EXPECT_FALSE(DeleteFolderContents(c.Dir, {}, failure)) << platform::rtl::StringToUtf8(c.Dir);
    EXPECT_EQ(GetLastOSError(), c.Error) << platform::rtl::StringToUtf8(c.Dir);
    EXPECT_TRUE(failure.Path.empty());
  }
  EXPECT_TRUE(FileExists(PathOf(u"real/f.dat")));
}

TEST(MatchesMask, WindowsWildcards) {
  struct Case {
    const char16_t* Name;
    const char16_t* Mask;
    bool Matches;
  };
  const Case cases[] = {
      {u"orders.qvlt", u"*", true},       {u"orders", u"*.*", true},
      {u"orders.qvlt", u"*.*", true},     {u"orders.qvlt", u"*.QVLT", true},
      {u"orders.qvlt", u"*.qvl", false},  {u"orders.qvlt", u"ORD?RS.*", true},
      {u"ordrs.qvlt", u"ord?rs.*", false}, {u"orders", u"orders.*", true},
      {u"orders", u"*.", true},           {u"orders.qvlt", u"*.", false},
      {u"a.b.c", u"*.c", true},           {u"a.b.c", u"a*c", true},
      {u"übung.txt", u"ÜBUNG.TXT", true}, {u"x", u"", true},
      {u"abc", u"a?", false},             {u"ab", u"a??", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesMask(c.Name, c.Mask), c.Matches)
        << platform::rtl::StringToUtf8(c.Name) << " ~ " << platform::rtl::StringToUtf8(c.Mask);
  }
}

TEST_F(FileTest, ListDirectoryMatchesAndNeverFollowsLinks) {
  MakeFile(u"b.qvlt", "12345");
  MakeFile(u"A.qvlt");
  MakeFile(u"c.txt");
  ASSERT_TRUE(CreateDir(PathOf(u"sub.qvlt")));
  const String outside = CreateUniqueTempDir(u"outside-");
  ASSERT_EQ(::symlink(platform::rtl::StringToUtf8(outside).c_str(),
                      platform::rtl::StringToUtf8(PathOf(u"link.qvlt")).c_str()), 0);
  std::vector<TDirEntry> entries;
  ASSERT_TRUE(ListDirectory(FDir, u"*.QVLT", entries));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Name, u"A.qvlt");
  EXPECT_EQ(entries[1].Name, u"b.qvlt");
  EXPECT_EQ(entries[1].Size, 5);
  EXPECT_FALSE(entries[1].IsDirectory);
  EXPECT_GT(entries[1].ModifiedTime, 40000.0);  // a TDateTime after 2009
  EXPECT_EQ(entries[2].Name, u"link.qvlt");
  EXPECT_TRUE(entries[2].IsSymlink);
  EXPECT_FALSE(entries[2].IsDirectory);
  EXPECT_EQ(entries[3].Name, u"sub.qvlt");
  EXPECT_TRUE(entries[3].IsDirectory);
  EXPECT_FALSE(ListDirectory(PathOf(u"none"), u"*", entries));
  EXPECT_EQ(GetLastOSError(), kErrorPathNotFound);
  EXPECT_TRUE(entries.empty());
  DeleteTree(outside);
}

}  // namespace
}  // namespace platform::os
