// The commit record survives a power loss: the lists and the folder that
// names them reach the disk before the mark is made, the mark before Write
// returns (before the first log is erased), and the folder again before the
// mark goes (after the logs were erased).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/storage/files/QvlCommitRecord.h"
#include "platform/os/TempDir.h"

namespace engine::committest {
namespace {

using platform::rtl::StringToUtf8;

class CommitRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = platform::os::CreateUniqueTempDir(u"commitrecord");
    Fs.SetBaseDirectory(Dir);
    for (const String& log : Logs) std::ofstream(Path(log)) << "log";
    // Each sync, with what the folder held at that moment.
    SetDiskSyncHook([this](const std::string& Synced) {
      const std::filesystem::path path(Synced);
      std::error_code error;
      std::string seen = std::filesystem::equivalent(path, StringToUtf8(Dir), error) ? "folder" : path.filename().string();
      if (seen == "folder") {
        for (const char* name : {"A.qvlk", "A.qvlr"}) {
          if (std::filesystem::exists(Path(platform::rtl::Utf8ToString(name)))) seen += std::string(" ") + name;
        }
      }
      Syncs.push_back(seen);
    });
  }
  void TearDown() override {
    SetDiskSyncHook(nullptr);
    platform::os::DeleteTree(Dir);
  }
  std::filesystem::path Path(const String& Name) const { return StringToUtf8(Dir + u"/" + Name); }

  String Dir;
  TmkOSFileSystem Fs;
  const std::vector<String> Logs{u"A.qvlr", u"B.qvlr"};
  std::vector<std::string> Syncs;
};

TEST_F(CommitRecordTest, TheDecisionReachesTheDiskBeforeALogIsErased) {
  ASSERT_EQ(TQvlCommitRecord::Write(Fs, Logs), TQvlCommitState::csDecided);
  // Each list's text and the folder that names it before the mark is made
  // (a power loss never finds a mark whose lists are cut short), then the
  // folder that names the mark; every log is still there.
  EXPECT_EQ(Syncs, (std::vector<std::string>{"A.qvlc", "folder A.qvlr", "B.qvlc", "folder A.qvlr",
                                             "folder A.qvlk A.qvlr"}));
  Syncs.clear();
  for (const String& log : Logs) std::filesystem::remove(Path(log));
  ASSERT_TRUE(TQvlCommitRecord::Remove(Fs, Logs));
  // The logs' erasing is on the disk while the mark still decides.
  ASSERT_FALSE(Syncs.empty());
  EXPECT_EQ(Syncs.front(), "folder A.qvlk");
  EXPECT_FALSE(std::filesystem::exists(Path(u"A.qvlk")));
}

}  // namespace
}  // namespace engine::committest
