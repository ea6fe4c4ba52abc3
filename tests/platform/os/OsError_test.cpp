// errno to Windows numbers, their texts, and the per-thread last error.
#include "platform/os/OsError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace platform::os {
namespace {

// Different errno values may share one Windows number: EACCES, EPERM and EISDIR all give 5.
// ENOTDIR gives 3 and not 2, since a part of the path was no folder.
TEST(OsError, MapsErrnoToWindowsNumbers) {
  struct Case {
    int Errno;
    uint32_t Code;
  };
  const Case cases[] = {
      {0, 0},        {ENOENT, 2},  {ENOTDIR, 3},       {EMFILE, 4},   {EACCES, 5},
      {EPERM, 5},    {EISDIR, 5},  {EBADF, 6},         {ENOMEM, 8},   {EAGAIN, 33},
      {EWOULDBLOCK, 33}, {EEXIST, 80}, {EINVAL, 87},   {ENOSPC, 112}, {ENOTEMPTY, 145},
      {ENAMETOOLONG, 206},
  };
  for (const Case& c : cases) EXPECT_EQ(MapErrno(c.Errno), c.Code) << c.Errno;
}

TEST(OsError, Texts) {
  struct Case {
    uint32_t Code;
    const char16_t* Text;
  };
  // 99999 has no text of its own, so the number is put into a general sentence.
  const Case cases[] = {
      {2, u"The system cannot find the file specified."},
      {3, u"The system cannot find the path specified."},
      {5, u"Access is denied."},
      {32, u"The process cannot access the file because it is being used by another process."},
      {33, u"The process cannot access the file because another process has locked a portion of the file."},
      {158, u"The segment is already unlocked."},
      {183, u"Cannot create a file when that file already exists."},
      {99999, u"System error 99999"},
  };
  for (const Case& c : cases) EXPECT_EQ(SysErrorMessage(c.Code), c.Text) << c.Code;
}

TEST(OsError, LastErrorBelongsToTheThread) {
  SetLastOSError(32);
  // Starts at 1, so the 0 expected below can only come from the thread's own read.
  uint32_t seen = 1;
  // The thread sets its own value to 2 and must not disturb the 32 set here. The join comes before
  // seen is read, as both threads use that variable.
  std::thread([&] {
    seen = GetLastOSError();
    SetLastOSErrorFromErrno(ENOENT);
  }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastOSError(), 32u);
  EXPECT_EQ(SetLastOSErrorFromErrno(EEXIST), 80u);
  EXPECT_EQ(GetLastOSError(), 80u);
  // ENOENT alone would give 2. With the path known, a missing parent folder turns it into 3, while
  // a missing file in the existing /tmp stays 2.
  EXPECT_EQ(SetLastOSErrorForPath(ENOENT, u"/no-such-folder-here/x.dat"), 3u);
  EXPECT_EQ(SetLastOSErrorForPath(ENOENT, u"/tmp/no-such-file-here.dat"), 2u);
}

}  // namespace
}  // namespace platform::os
