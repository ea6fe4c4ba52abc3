// The commit record survives a power loss: the lists and the folder that
// names them reach the disk before the mark is made, the mark before Write
// returns (before the first log is erased), and the folder again before the
// mark goes (after the logs were erased).
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/storage/files/QvlCommitRecord.h"
#include "platform/os/TempDir.h"

namespace engine::committest {
namespace {

using platform::rtl::StringToUtf8;

// The check line that ends a list of this version.
std::string CheckLine(const std::string& Text) {
  char line[16];
  std::snprintf(line, sizeof(line), "#%08X\n",
                static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(Text.data()), static_cast<uInt>(Text.size()))));
  return line;
}

// Neither committed nor undone: the log beside the list is not applied.
bool Refused(TQvlCommitState State) {
  return State != TQvlCommitState::csDecided && State != TQvlCommitState::csUndecided;
}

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
  bool Exists(const String& Name) const { return std::filesystem::exists(Path(Name)); }
  std::string Read(const String& Name) const {
    std::ifstream in(Path(Name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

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

// A list may name only logs of the database: once the mark is there, a
// list whose names were changed to a file beside the database, the
// database's control file, a table's data file or a path elsewhere deletes
// none of them, and the log beside it is neither committed nor undone but
// refused. So with its check made again to fit, and as a list of an
// earlier version (no check line, an empty mark).
TEST_F(CommitRecordTest, AListNamingAnythingButTheDatabasesLogsIsDamaged) {
  const String outside = platform::rtl::Utf8ToString((std::filesystem::path(StringToUtf8(Dir)).parent_path() /
                                                      "vic").string());
  const std::vector<std::string> names = {"../vic", StringToUtf8(outside), "db.qvld", "A.qvlt", "B.qvlr\r",
                                          "sub/B.qvlr", "../A.qvlr"};
  for (const bool earlier : {false, true}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name + (earlier ? " (earlier version)" : ""));
      ASSERT_EQ(TQvlCommitRecord::Write(Fs, Logs), TQvlCommitState::csDecided);
      for (const char16_t* file : {u"db.qvld", u"A.qvlt"}) std::ofstream(Path(file)) << "kept";
      std::ofstream(StringToUtf8(outside)) << "victim";
      const std::string text = "A.qvlr\n" + name + "\n";
      std::ofstream(Path(u"A.qvlc"), std::ios::trunc | std::ios::binary) << text << (earlier ? "" : CheckLine(text));
      if (earlier) std::ofstream(Path(u"A.qvlk"), std::ios::trunc);
      EXPECT_TRUE(Refused(TQvlCommitRecord::StateOf(Fs, u"A.qvlr")));
      std::filesystem::remove(Path(u"A.qvlr"));
      TQvlCommitRecord::Settle(Fs, u"A.qvlr");
      EXPECT_TRUE(std::filesystem::exists(StringToUtf8(outside)));
      EXPECT_TRUE(Exists(u"db.qvld") && Exists(u"A.qvlt"));
      EXPECT_FALSE(Exists(u"A.qvlc")) << "a damaged list beside no log goes";
      std::ofstream(Path(u"A.qvlr")) << "log";
      std::filesystem::remove(StringToUtf8(outside));
      ASSERT_TRUE(TQvlCommitRecord::Remove(Fs, Logs));
    }
  }
  // Sound lists of both forms still decide.
  ASSERT_EQ(TQvlCommitRecord::Write(Fs, Logs), TQvlCommitState::csDecided);
  EXPECT_EQ(TQvlCommitRecord::StateOf(Fs, u"A.qvlr"), TQvlCommitState::csDecided);
  std::ofstream(Path(u"A.qvlc"), std::ios::trunc | std::ios::binary) << "A.qvlr\nB.qvlr\n";
  std::ofstream(Path(u"A.qvlk"), std::ios::trunc);
  EXPECT_EQ(TQvlCommitRecord::StateOf(Fs, u"A.qvlr"), TQvlCommitState::csDecided);
}

// A list is sealed with its check: any byte changed in it is damage, and a
// list cut short decides nothing unless the mark says it was whole.
TEST_F(CommitRecordTest, AChangedOrCutListIsToldFromAWholeOne) {
  ASSERT_EQ(TQvlCommitRecord::Write(Fs, Logs), TQvlCommitState::csDecided);
  const std::string whole = Read(u"A.qvlc");
  EXPECT_EQ(whole.substr(0, 14), "A.qvlr\nB.qvlr\n");
  EXPECT_EQ(TQvlCommitRecord::StateOf(Fs, u"A.qvlr"), TQvlCommitState::csDecided);
  for (size_t at = 0; at < whole.size(); ++at) {
    SCOPED_TRACE(at);
    std::string changed = whole;
    changed[at] = static_cast<char>(changed[at] ^ 0x02);
    std::ofstream(Path(u"A.qvlc"), std::ios::trunc | std::ios::binary) << changed;
    EXPECT_TRUE(Refused(TQvlCommitRecord::StateOf(Fs, u"A.qvlr")));
    std::ofstream(Path(u"A.qvlc"), std::ios::trunc | std::ios::binary) << whole.substr(0, at);
    if (at == 0) {
      EXPECT_EQ(TQvlCommitRecord::StateOf(Fs, u"A.qvlr"), TQvlCommitState::csUndecided) << "never written";
    } else {
      EXPECT_TRUE(Refused(TQvlCommitRecord::StateOf(Fs, u"A.qvlr"))) << "cut, though the mark is there";
    }
  }
  std::filesystem::remove(Path(u"A.qvlk"));
  std::ofstream(Path(u"A.qvlc"), std::ios::trunc | std::ios::binary) << whole.substr(0, 9);
  EXPECT_EQ(TQvlCommitRecord::StateOf(Fs, u"A.qvlr"), TQvlCommitState::csUndecided) << "cut, and no mark";
  // A list as earlier versions wrote it (no check) still decides.
  std::ofstream(Path(u"A.qvlk")) << "";
  std::ofstream(Path(u"A.qvlc"), std::ios::trunc | std::ios::binary) << "A.qvlr\nB.qvlr\n";
  EXPECT_EQ(TQvlCommitRecord::StateOf(Fs, u"A.qvlr"), TQvlCommitState::csDecided);
}

}  // namespace
}  // namespace engine::committest
