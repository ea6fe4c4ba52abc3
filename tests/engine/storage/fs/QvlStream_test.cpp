// Behaviour of the record stream on the OS file system: result codes,
// reopening after failures, the nested whole-file lock, range locks seen by
// other processes and encrypted transfers.
#include "engine/storage/fs/QvlStream.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "engine/storage/crypto/mkCrypt.h"
#include "platform/os/TempDir.h"
#include "tests/support/ChildProcess.h"

namespace engine {
namespace {

namespace os = platform::os;

// Adds 1 to every byte: enough to tell plain from encrypted bytes.
class TAddOneEncryption : public TQvlEncryption {
 public:
  // Works in place and wraps modulo 256: 255 becomes 0 here and DecryptBlock turns 0 back into
  // 255, so a round trip restores any byte value.
  void EncryptBlock(void* data, int32_t size) override {
    auto* bytes = static_cast<uint8_t*>(data);
    for (int32_t i = 0; i < size; ++i) ++bytes[i];
  }
  void DecryptBlock(void* data, int32_t size) override {
    auto* bytes = static_cast<uint8_t*>(data);
    for (int32_t i = 0; i < size; ++i) --bytes[i];
  }
};

// Gives each test its own temporary directory as the base for relative names such as "r.mov".
// Tests that start another process build a second file system there on the same directory.
class QvlStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = os::CreateUniqueTempDir(u"qvlstream-test");
    FFs.SetBaseDirectory(FDir);
  }
  void TearDown() override { os::DeleteTree(FDir); }

  String FDir;
  TmkOSFileSystem FFs;
};

TEST_F(QvlStreamTest, ResetOfAMissingFile) {
  TmkFileSystemQvlStream stream(FFs);
  EXPECT_FALSE(stream.IsOpen());
  // Failures come back as the negated error code: -1 here with Error() 1, -2 with 2 for reads, -3
  // with 3 for writes and erasing.
  EXPECT_EQ(stream.Reset(u"missing.mov", 66), -1);
  EXPECT_EQ(stream.Error(), 1);
  EXPECT_EQ(stream.Size(), -1);
  EXPECT_EQ(stream.Lock(), -1);
  EXPECT_FALSE(stream.LockRange(0, 1, true));
  EXPECT_TRUE(stream.IsRangeLocked(0, 1));  // no lock can be had on it
  char buffer[4];
  EXPECT_EQ(stream.ReadNBytes(4, buffer, false, 0), -1);
  // Close succeeds even though nothing was opened, and it clears the error left by the failed
  // calls.
  EXPECT_EQ(stream.Close(), 0);
  EXPECT_EQ(stream.Error(), 0);
}

TEST_F(QvlStreamTest, RewriteWriteReadCutAndErase) {
  TmkFileSystemQvlStream stream(FFs);
  ASSERT_EQ(stream.Rewrite(u"r.mov", 66, 0), 0);
  EXPECT_TRUE(stream.IsOpen());
  EXPECT_EQ(stream.FileName(), u"r.mov");
  EXPECT_EQ(stream.FileMode(), 66);
  const char record[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(stream.WriteNBytes(8, record, false, 0), 0);
  // Despite its name TestNBytes writes: the record lands at offset 16, so the size grows from 8 to
  // 16 + 8 = 24, and the read below finds it there.
  EXPECT_EQ(stream.TestNBytes(8, record, 16), 0);
  EXPECT_EQ(stream.Size(), 24);
  char back[8] = {};
  EXPECT_EQ(stream.ReadNBytes(8, back, false, 16), 0);
  EXPECT_EQ(std::memcmp(back, record, 8), 0);
  EXPECT_EQ(stream.Cut(10), 0);
  EXPECT_EQ(stream.Size(), 10);
  // A second Rewrite empties the file.
  EXPECT_EQ(stream.Rewrite(u"r.mov", 66, 0), 0);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Close(), 0);
  EXPECT_EQ(stream.Erase(), 0);
  EXPECT_FALSE(FFs.FileExists(u"r.mov"));
  // The first Erase removed the file, so a repeat fails with the write code.
  EXPECT_EQ(stream.Erase(), -3);
  EXPECT_EQ(stream.Error(), 3);
  // Rewrite creates the file but not a missing parent directory, and reports -3 where a failed
  // Reset gives -1.
  EXPECT_EQ(stream.Rewrite(u"nodir/r.mov", 66, 0), -3);
}

TEST_F(QvlStreamTest, ReopensAfterAShortRead) {
  TmkFileSystemQvlStream stream(FFs);
  ASSERT_EQ(stream.Rewrite(u"r.mov", 66, 0), 0);
  const char record[4] = {1, 2, 3, 4};
  ASSERT_EQ(stream.WriteNBytes(4, record, false, 0), 0);
  char back[4] = {};
  // Only two of the four bytes asked for lie after offset 2. A partial read counts as a failure
  // and closes the stream.
  EXPECT_EQ(stream.ReadNBytes(4, back, false, 2), -2);
  EXPECT_EQ(stream.Error(), 2);
  EXPECT_FALSE(stream.IsOpen());
  // No Reset is needed: the next read reopens the file under the remembered name and clears the
  // error.
  EXPECT_EQ(stream.ReadNBytes(4, back, false, 0), 0);
  EXPECT_TRUE(stream.IsOpen());
  EXPECT_EQ(stream.Error(), 0);
  EXPECT_EQ(std::memcmp(back, record, 4), 0);
}

// A negative count is an error, never a success; the file is not at fault
// and stays open.
TEST_F(QvlStreamTest, NegativeCountsAreRefused) {
  TmkFileSystemQvlStream stream(FFs);
  ASSERT_EQ(stream.Rewrite(u"r.mov", 66, 0), 0);
  const char record[4] = {1, 2, 3, 4};
  ASSERT_EQ(stream.WriteNBytes(4, record, false, 0), 0);
  char back[4] = {};
  // INT32_MIN is included because its negation does not fit in an int32_t, so a check that flips
  // the sign would miss it.
  for (const int32_t n : {-1, -4, INT32_MIN}) {
    EXPECT_EQ(stream.ReadNBytes(n, back, false, 0), -2) << n;
    EXPECT_EQ(stream.Error(), 2);
    EXPECT_EQ(stream.WriteNBytes(n, record, false, 0), -3) << n;
    EXPECT_EQ(stream.Error(), 3);
    EXPECT_EQ(stream.TestNBytes(n, record, 0), -3) << n;
    EXPECT_TRUE(stream.IsOpen());
  }
  EXPECT_EQ(stream.Size(), 4);
  EXPECT_EQ(stream.ReadNBytes(4, back, false, 0), 0);
  EXPECT_EQ(std::memcmp(back, record, 4), 0);
}

TEST_F(QvlStreamTest, FailedWriteClosesAndReports) {
  TmkFileSystemQvlStream writer(FFs);
  ASSERT_EQ(writer.Rewrite(u"r.mov", 66, 0), 0);
  writer.Close();
  TmkFileSystemQvlStream reader(FFs);
  // The read-only mode is what makes the write below fail, since the file itself exists and can be
  // opened.
  ASSERT_EQ(reader.Reset(u"r.mov", fmOpenRead | fmShareDenyNone), 0);
  const char record[4] = {1, 2, 3, 4};
  EXPECT_EQ(reader.WriteNBytes(4, record, false, 0), -3);
  EXPECT_EQ(reader.Error(), 3);
  EXPECT_FALSE(reader.IsOpen());
}

TEST_F(QvlStreamTest, WholeFileLockNests) {
  TmkFileSystemQvlStream stream(FFs);
  ASSERT_EQ(stream.Rewrite(u"r.mov", 66, 0), 0);
  // A second stream in the same process must see the first one's lock, so locks belong to the
  // stream and not to the process as a whole.
  TmkFileSystemQvlStream other(FFs);
  ASSERT_EQ(other.Reset(u"r.mov", 66), 0);
  EXPECT_EQ(stream.Lock(), 1);
  // Lock returns 1 for success, not the nesting depth; the depth is in LockCount.
  EXPECT_EQ(stream.Lock(), 1);
  EXPECT_EQ(stream.LockCount(), 2);
  EXPECT_TRUE(other.IsRangeLocked(0, 1));
  // Lowers the count from 2 to 1, so the file stays locked until the second Unlock.
  EXPECT_EQ(stream.Unlock(), 0);
  EXPECT_TRUE(other.IsRangeLocked(0, 1));
  EXPECT_EQ(stream.Unlock(), 0);
  EXPECT_EQ(stream.LockCount(), 0);
  EXPECT_FALSE(other.IsRangeLocked(0, 1));
  EXPECT_EQ(stream.Unlock(), 0);  // one too many does no harm
  EXPECT_EQ(other.Lock(), 1);
}

// The other process holds the lock until it is told to go; the lock goes
// with it.
TEST_F(QvlStreamTest, WholeFileLockWaitsForAnotherProcess) {
  TmkFileSystemQvlStream stream(FFs);
  ASSERT_EQ(stream.Rewrite(u"r.mov", 66, 0), 0);
  // One pipe for each direction: the child reports on "ready" once it has tried to lock, and the
  // parent lets it go through "go".
  int ready[2];
  int go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const String dir = FDir;
  const pid_t pid = fork();
  if (pid == 0) {
    TmkOSFileSystem fs;
    fs.SetBaseDirectory(dir);
    TmkFileSystemQvlStream held(fs);
    // The result travels as a byte because a failed expectation in the child would not reach the
    // parent's test run.
    const char ok = held.Reset(u"r.mov", 66) == 0 && held.Lock() == 1 ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(1);
    // _exit skips destructors and the fixture's TearDown, which would otherwise delete the
    // directory the parent still uses. The system drops the lock as the process ends.
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_TRUE(stream.IsRangeLocked(0, 1));
  std::atomic<bool> asking{false};
  int32_t locked = 0;
  std::thread locker([&] {
    // Set just before the call, so the child is released only once this thread is about to ask for
    // the lock.
    asking = true;
    locked = stream.Lock();
  });
  while (!asking.load()) std::this_thread::yield();
  const char byte = 'g';
  EXPECT_EQ(write(go[1], &byte, 1), 1);
  // The join must come before reading "locked", which is a plain int written by the other thread.
  locker.join();
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(stream.LockCount(), 1);
  waitpid(pid, nullptr, 0);
  for (const int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST_F(QvlStreamTest, RangeLocksAreSeenByAnotherProcess) {
  TmkFileSystemQvlStream stream(FFs);
  ASSERT_EQ(stream.Rewrite(u"r.mov", 66, 0), 0);
  ASSERT_TRUE(stream.LockRange(100, 8, true));
  const String dir = FDir;
  // Returns 1 if the range looks locked plus 2 if it could be taken, or 99 if the file did not
  // open. A held range gives 1 and a free one 2; 0 or 3 would mean the two calls disagree.
  const auto probe = [dir](int64_t start, int64_t length) {
    return RunInChild([dir, start, length] {
      TmkOSFileSystem fs;
      fs.SetBaseDirectory(dir);
      TmkFileSystemQvlStream s(fs);
      if (s.Reset(u"r.mov", 66) != 0) return 99;
      const bool locked = s.IsRangeLocked(start, length);
      const bool taken = s.LockRange(start, length, false);
      return (locked ? 1 : 0) + (taken ? 2 : 0);
    });
  };
  // The lock covers bytes 100 to 107, so 104 is inside it and 108 is the first free byte.
  EXPECT_EQ(probe(104, 1), 1);
  EXPECT_EQ(probe(108, 4), 2);
  stream.UnlockRange(100, 8, true);
  EXPECT_EQ(probe(104, 1), 2);
  // The probe of this process left no lock behind.
  EXPECT_FALSE(stream.IsRangeLocked(0, 200));
  // Also shows that the range taken by the previous probe went away with its process.
  EXPECT_EQ(probe(0, 200), 2);
}

TEST_F(QvlStreamTest, EncryptedTransfersLeaveTheCallersBufferPlain) {
  // Declared before the stream, which is handed its address, so it is destroyed after it.
  TAddOneEncryption encryption;
  TmkFileSystemQvlStream stream(FFs);
  stream.SetEncryption(&encryption);
  ASSERT_EQ(stream.Rewrite(u"e.mov", 66, 0), 0);
  const std::vector<uint8_t> plain = {10, 20, 30, 40};
  std::vector<uint8_t> buffer = plain;
  ASSERT_EQ(stream.WriteNBytes(4, buffer.data(), true, 0), 0);
  // EncryptBlock changes its data in place, so this holds only if the stream does not leave the
  // caller's bytes encrypted.
  EXPECT_EQ(buffer, plain);
  std::vector<uint8_t> raw(4);
  // Reading without decryption shows what is stored: 10 + 1 = 11 and so on.
  ASSERT_EQ(stream.ReadNBytes(4, raw.data(), false, 0), 0);
  EXPECT_EQ(raw, (std::vector<uint8_t>{11, 21, 31, 41}));
  std::vector<uint8_t> back(4);
  ASSERT_EQ(stream.ReadNBytes(4, back.data(), true, 0), 0);
  EXPECT_EQ(back, plain);
  // TestNBytes never encrypts.
  ASSERT_EQ(stream.TestNBytes(4, plain.data(), 0), 0);
  ASSERT_EQ(stream.ReadNBytes(4, raw.data(), false, 0), 0);
  EXPECT_EQ(raw, plain);
}

}  // namespace
}  // namespace engine
