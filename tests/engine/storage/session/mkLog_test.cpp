// Behaviour of the utility log: defaults, both line formats, the header,
// rotation by size, pruning to the file count and renumbering at 9999.
#include "engine/storage/session/mkLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "tests/support/TempFolder.h"
#include "platform/os/File.h"
#include "platform/os/Path.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Exception.h"

namespace engine {
namespace {

namespace os = platform::os;
namespace rtl = platform::rtl;

// Drives the utility log in a temporary folder and checks which files it leaves and what bytes
// they hold. A positive severity threshold opens a numbered file, N.log becoming N0001.log, and -1
// closes it. Tests therefore set path, header and limits first and the threshold last. Helper
// methods seed old files, list names and read contents. Since times differ on each run, the
// expected text is a pattern with this stamp in it.
const char kStamp[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLog.SetFilePath(FDir + u"N.log");
  }

  // A sorted set makes the comparison independent of the order in which the folder is listed.
  std::set<std::string> Files() const {
    std::vector<os::TDirEntry> entries;
    os::ListDirectory(FDir, u"*", entries);
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(rtl::StringToUtf8(e.Name));
    return names;
  }
  // A missing file also reads as empty text, so a check for "" proves little unless Files() shows
  // that the file exists.
  std::string Content(const std::string& name) const {
    std::ifstream in(rtl::StringToUtf8(FDir) + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // log looks at the folder.
  void Touch(const std::string& name, const std::string& text = "old") const {
    std::ofstream(rtl::StringToUtf8(FDir) + name, std::ios::binary) << text;
  }

  // Removed after the log, which may still write when freed.
  test_support::TTempFolder FFolder{u"log-test"};
  // Initialised from FFolder, so it must stay declared after it.
  const String FDir = FFolder.Dir;  // with a trailing "/"
  TmkLog FLog;
};

TEST(LogDefaults, AfterCreate) {
  TmkLog log;
  EXPECT_EQ(log.FilePath(), u"%TEMP%\\Log.txt");
  EXPECT_EQ(log.SeverityThreshold(), -1);
  EXPECT_EQ(log.LogFormat(), 0);
  EXPECT_EQ(log.LogFileSize(), 20480000);
  EXPECT_EQ(log.LogFileCount(), 5);
  EXPECT_FALSE(log.IsOpen());
  // "%TEMP%" is the per-user private folder, never the shared one.
  EXPECT_EQ(log.ExpandedFilePath(), os::GetPrivateTempDir() + u"Log.txt");
  // The number goes before the extension, padded to four digits: 12 gives "Log0012.txt".
  EXPECT_EQ(log.LogFileName(12), os::GetPrivateTempDir() + u"Log0012.txt");
}

TEST(LogDefaults, SeverityNames) {
  // Only 1 and 2 have a name; the others give three blanks, which keeps the columns aligned.
  const char16_t* const names[] = {u"   ", u"ERR", u"War", u"   ", u"   "};
  for (int16_t severity = 0; severity < 5; ++severity)
    EXPECT_EQ(TmkLog::SeverityName(severity), names[severity]);
}

TEST_F(LogTest, NothingIsWrittenWhileClosed) {
  for (int16_t severity = 0; severity < 5; ++severity) FLog.Log(severity, u"Page Manager", u"x");
  EXPECT_TRUE(Files().empty());
  // Threshold 0 opens no file, so even a message of severity 0 is dropped.
  FLog.SetSeverityThreshold(0);
  FLog.Log(0, u"Page Manager", u"x");
  EXPECT_TRUE(Files().empty());
}

TEST_F(LogTest, PlainLines) {
  // Messages up to the threshold pass: 1 and 2 are written, 3 is not.
  FLog.SetSeverityThreshold(2);
  EXPECT_EQ(Files(), (std::set<std::string>{"N0001.log"}));
  FLog.Log(1, u"Page Manager", u"hello %d", {5});
  FLog.Log(3, u"Page Manager", u"dropped");
  // "%%" comes out as one "%", and the umlaut is written as the single byte FC, not as UTF-8.
  FLog.Log(2, u"Page Manager", u"100%% %s", {u"ü"});
  // Arguments that do not fit the template raise nothing; the template is written as it stands.
  FLog.Log(2, u"Page Manager", u"bad %d template", {u"text"});
  const std::string expected = std::string("ERR ") + kStamp + " hello 5\r\n" + "War " + kStamp +
                               " 100% \xFC\r\n" + "War " + kStamp + " bad %d template\r\n";
  EXPECT_TRUE(std::regex_match(Content("N0001.log"), std::regex(expected))) << Content("N0001.log");
}

TEST_F(LogTest, SemicolonLinesWithHeader) {
  FLog.SetLogFormat(1);
  // The formatted header follows the three fixed column names. It is set before the file is
  // opened, where it forms the first line.
  FLog.SetLogHeader(u"\"DB\";%d", {7});
  FLog.SetSeverityThreshold(4);
  // Semicolons inside a message are neither quoted nor escaped, so the text must be read as the
  // rest of the line.
  FLog.Log(4, u"Page Manager", u"a;b");
  FLog.Log(0, u"Tiles", u"zero");
  const std::string expected = std::string("\"SEVERITY\";\"TIMESTAMP\";\"SUBSYSTEM\";\"DB\";7\r\n") +
                               "   ;" + kStamp + ";Page Manager;a;b\r\n" + "   ;" + kStamp +
                               ";Tiles;zero\r\n";
  EXPECT_TRUE(std::regex_match(Content("N0001.log"), std::regex(expected))) << Content("N0001.log");
  // The format can change while the log is open; the next line uses it in the same file, below the
  // older semicolon lines.
  FLog.SetLogFormat(0);
  FLog.Log(1, u"Tiles", u"plain");
  EXPECT_TRUE(std::regex_search(Content("N0001.log"), std::regex(std::string("\r\nERR ") + kStamp + " plain\r\n$")));
}

TEST_F(LogTest, ThresholdClosesAndReopens) {
  FLog.SetSeverityThreshold(1);
  EXPECT_TRUE(FLog.IsOpen());
  // The open log can be read by others (a shared open) while it is written.
  EXPECT_TRUE(os::TFileHandle::Open(FDir + u"N0001.log", os::TFileAccess::faRead,
                                    os::TShareMode::smShared, os::TCreateDisposition::cdOpenExisting)
                  .Valid());
  FLog.SetSeverityThreshold(-1);
  EXPECT_FALSE(FLog.IsOpen());
  FLog.Log(1, u"x", u"dropped");
  EXPECT_EQ(Content("N0001.log"), "");
  // Reopening starts the next number instead of appending to N0001.log.
  FLog.SetSeverityThreshold(3);
  EXPECT_EQ(Files(), (std::set<std::string>{"N0001.log", "N0002.log"}));
}

TEST_F(LogTest, StartsANewFileAtTheSizeLimitWithoutSplittingLines) {
  // The first line is far over ten bytes but still lands whole in N0001.log; the limit only sends
  // the second line to N0002.log.
  FLog.SetLogFileSize(10);
  FLog.SetSeverityThreshold(2);
  FLog.Log(1, u"x", u"a line longer than ten bytes");
  FLog.Log(1, u"x", u"second");
  EXPECT_EQ(Files(), (std::set<std::string>{"N0001.log", "N0002.log"}));
  EXPECT_TRUE(std::regex_match(Content("N0001.log"), std::regex(std::string("ERR ") + kStamp + " a line longer than ten bytes\r\n")));
  EXPECT_TRUE(std::regex_match(Content("N0002.log"), std::regex(std::string("ERR ") + kStamp + " second\r\n")));
}

TEST_F(LogTest, KeepsTheFileCountAndContinuesTheNumbers) {
  for (const char* name : {"N0001.log", "N0002.log", "N0003.log", "N0004.log", "N0005.log"}) Touch(name);
  // These three do not count as logs of this path: a letter among the digits, number 0, and
  // another base name. They must survive each pruning.
  Touch("N00x1.log");
  Touch("N0000.log");
  Touch("Other0001.log");
  FLog.SetSeverityThreshold(1);
  // The new file counts towards the limit of five, so N0006.log pushes out N0001.log.
  EXPECT_EQ(Files(), (std::set<std::string>{"N0002.log", "N0003.log", "N0004.log", "N0005.log",
                                            "N0006.log", "N00x1.log", "N0000.log", "Other0001.log"}));
  // The lower count is applied at the next opening, which adds N0007.log and keeps just N0006.log
  // beside it.
  FLog.SetLogFileCount(2);
  FLog.SetSeverityThreshold(-1);
  FLog.SetSeverityThreshold(1);
  EXPECT_EQ(Files(), (std::set<std::string>{"N0006.log", "N0007.log", "N00x1.log", "N0000.log",
                                            "Other0001.log"}));
}

TEST_F(LogTest, RenumbersAfter9999) {
  Touch("N0003.log", "three");
  Touch("N9998.log", "nine-eight");
  Touch("N9999.log", "nine-nine");
  FLog.SetSeverityThreshold(1);
  // With 9999 taken, the old files are renumbered from 1 in their former order, gaps closed: 3,
  // 9998 and 9999 become 1, 2 and 3. The new log gets 4.
  EXPECT_EQ(Files(), (std::set<std::string>{"N0001.log", "N0002.log", "N0003.log", "N0004.log"}));
  EXPECT_EQ(Content("N0001.log"), "three");
  EXPECT_EQ(Content("N0002.log"), "nine-eight");
  EXPECT_EQ(Content("N0003.log"), "nine-nine");
  EXPECT_EQ(Content("N0004.log"), "");
}

TEST_F(LogTest, CreatesMissingFoldersAndReportsFailures) {
  FLog.SetFilePath(FDir + u"a/b/N.log");
  FLog.SetSeverityThreshold(1);
  EXPECT_TRUE(os::FileExists(FDir + u"a/b/N0001.log"));
  TmkLog blocked;
  // A plain file takes the name that the log needs as a folder, so creating the log must fail.
  Touch("file");
  blocked.SetFilePath(FDir + u"file/N.log");
  try {
    blocked.SetSeverityThreshold(1);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), u"Cannot create log file \"" + FDir + u"file/N0001.log\"");
  }
  // After the failed opening the threshold reads -1, the value of a closed log.
  EXPECT_EQ(blocked.SeverityThreshold(), -1);
}

}  // namespace
}  // namespace engine
