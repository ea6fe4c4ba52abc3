// The private temporary folder refuses anything it cannot trust, and
// DeleteTree never follows a link out of the tree.
#include "platform/os/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/os/File.h"
#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/rtl/Exception.h"

namespace platform::os {
namespace {

using platform::rtl::StringToUtf8;

// Checks the per-user temporary folder and recursive deletion against real files. The fixture
// points TMPDIR at a fresh mkdtemp folder and works out the path GetPrivateTempDir must then use,
// so a test can plant something there before the call or let the call create it. TearDown puts the
// environment back and removes the scratch folder with DeleteTree itself. The last test uses no
// fixture, since its paths must be refused outright.
std::string Sys(StringView path) { return StringToUtf8(path); }

void Touch(const std::string& path) {
  TFileHandle h = TFileHandle::Open(platform::rtl::Utf8ToString(path), TFileAccess::faWrite,
                                    TShareMode::smShared, TCreateDisposition::cdCreateAlways);
  // A fatal assertion in a helper leaves only the helper: the calling test carries on with the
  // failure recorded.
  ASSERT_TRUE(h.Valid()) << path;
}

// Runs with $TMPDIR pointing at a fresh folder of its own.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because the later setenv may invalidate the pointer from getenv.
    FOldTmp = old ? old : "";
    // Kept apart from FOldTmp so that TearDown can tell an unset TMPDIR from an empty one.
    FHadTmp = old != nullptr;
    FBase = (FOldTmp.empty() ? std::string("/tmp") : FOldTmp) + "/qvl-tempdir-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so FBase holds the real folder name from here on.
    ASSERT_NE(::mkdtemp(FBase.data()), nullptr);
    ::setenv("TMPDIR", FBase.c_str(), 1);
    FPrivate = FBase + "/quorvel-" + std::to_string(::geteuid());
  }
  void TearDown() override {
    if (FHadTmp) {
      ::setenv("TMPDIR", FOldTmp.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ::chmod(FPrivate.c_str(), 0700);
    DeleteTree(platform::rtl::Utf8ToString(FBase));
  }
  void ExpectRefused() {
    try {
      GetPrivateTempDir();
      ADD_FAILURE() << "accepted an unsafe folder";
    } catch (const platform::rtl::EInOutError& e) {
      EXPECT_NE(Sys(e.Message()).find(FPrivate), std::string::npos) << Sys(e.Message());
      EXPECT_EQ(e.ErrorCode, static_cast<int>(kErrorAccessDenied));
    }
  }

  std::string FOldTmp;
  bool FHadTmp = false;
  std::string FBase;
  std::string FPrivate;
};

TEST_F(TempDirTest, PrivateFolderIsOursWithMode0700) {
  // With the mask cleared, mode 0700 has to come from GetPrivateTempDir and not from a strict
  // umask of the caller.
  const mode_t oldMask = ::umask(0);
  const String dir = GetPrivateTempDir();
  ::umask(oldMask);
  EXPECT_EQ(Sys(dir), FPrivate + "/");
  struct stat st {};
  // lstat, not stat, so that a link to a folder would not pass as a folder.
  ASSERT_EQ(::lstat(FPrivate.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(GetPrivateTempDir(), dir);  // found again, still accepted

  const String a = CreateUniqueTempDir(u"job-");
  const String b = CreateUniqueTempDir(u"job-");
  EXPECT_NE(a, b);
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(Sys(a).rfind(FPrivate + "/job-", 0), 0u);
  EXPECT_TRUE(DirectoryExists(a));
  EXPECT_THROW(CreateUniqueTempDir(u"../escape"), platform::rtl::EInOutError);
}

TEST_F(TempDirTest, PlantedSymlinkIsRefused) {
  const std::string target = FBase + "/elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  // The target is our own folder with mode 0700, so the link itself is the only reason left to
  // refuse.
  ASSERT_EQ(::symlink(target.c_str(), FPrivate.c_str()), 0);
  ExpectRefused();
}

TEST_F(TempDirTest, OpenModeOrAFileIsRefused) {
  ASSERT_EQ(::mkdir(FPrivate.c_str(), 0700), 0);
  // The umask filters the mode given to mkdir but not the one given to chmod, so 0755 is exact.
  ASSERT_EQ(::chmod(FPrivate.c_str(), 0755), 0);
  ExpectRefused();
  ASSERT_EQ(::rmdir(FPrivate.c_str()), 0);
  Touch(FPrivate);
  ExpectRefused();
}

TEST_F(TempDirTest, DeleteTreeDoesNotFollowLinks) {
  const std::string outside = FBase + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  Touch(outside + "/keep.dat");
  const String tree = CreateUniqueTempDir(u"tree-");
  const std::string t = Sys(tree);
  ASSERT_EQ(::mkdir((t + "deep").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t + "deep/er").c_str(), 0700), 0);
  Touch(t + "deep/er/f.dat");
  Touch(t + "g.dat");
  ASSERT_EQ(::symlink(outside.c_str(), (t + "deep/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep.dat").c_str(), (t + "filelink").c_str()), 0);
  EXPECT_TRUE(DeleteTree(tree));
  EXPECT_FALSE(DirectoryExists(tree));
  // Both dirlink and filelink lead to keep.dat, so its survival shows that neither was followed.
  EXPECT_TRUE(FileExists(platform::rtl::Utf8ToString(outside + "/keep.dat")));

  // A link given as the tree itself is removed, not what it points to.
  const std::string link = FBase + "/link-to-outside";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_TRUE(DeleteTree(platform::rtl::Utf8ToString(link)));
  EXPECT_TRUE(FileExists(platform::rtl::Utf8ToString(outside + "/keep.dat")));
}

TEST(DeleteTree, RefusesDangerousPaths) {
  for (const char16_t* path : {u"", u"/", u"//", u"relative/dir", u"\\"}) {
    // Reset on each pass, or the code left by the previous path would satisfy the check below.
    SetLastOSError(0);
    EXPECT_FALSE(DeleteTree(path)) << Sys(path);
    EXPECT_EQ(GetLastOSError(), kErrorBadPathName) << Sys(path);
  }
}

}  // namespace
}  // namespace platform::os
