// The file logger: line format and daily file, BOM once, two processes on
// one file, a file locked past the retries, an uncreatable folder, and lines
// handed over just before the logger ends.
#include "framework/rtl/FileLogger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/os/File.h"
#include "platform/os/TempDir.h"
#include "platform/os/UserEnvironment.h"
#include "platform/rtl/DateTime.h"

namespace {

using namespace framework;
using platform::rtl::String;
using platform::rtl::StringToUtf8;

// Binary mode leaves the BOM and the "\r\n" endings as they are on disk. A file that can't be
// opened gives "", the same as an empty one.
std::string ReadAll(const String& path) {
  std::ifstream in(StringToUtf8(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Splits at "\r\n" and drops the terminators. After the loop, from stands just past the last
// terminator, so it equals the size only if the text ends in one: "a\r\nb" gives {"a"} with from 3
// against size 4 and fails. An empty text gives no lines and passes.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
    lines.push_back(text.substr(from, at - from));
  EXPECT_EQ(from, text.size()) << "a torn last line";
  return lines;
}

class TFileLoggerTest : public ::testing::Test {
 protected:
  // Names are appended straight to FDir, so the tests count on it ending in a separator.
  void SetUp() override { FDir = platform::os::CreateUniqueTempDir(u"log"); }
  void TearDown() override { platform::os::DeleteTree(FDir); }
  String FDir;
};

TEST_F(TFileLoggerTest, DatedFileNameInsertsTheDateBeforeTheExtension) {
  TFileLogger logger(FDir + u"log.txt", {});
  const platform::rtl::TLocalTime now = platform::rtl::LocalNow();
  // A date such as 2031-04-09 takes 10 characters plus the terminator, which fits in 16.
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", now.Year, now.Month, now.Day);
  EXPECT_EQ(StringToUtf8(logger.GetDatedFileName()), StringToUtf8(FDir) + "log" + date + ".txt");
}

TEST_F(TFileLoggerTest, LinesWithBomOnceAndDecorations) {
  String file;
  {
    // The folder "sub" does not exist yet, so the logger has to create it. Leaving each block
    // destroys its logger and drains its lines, so the second logger finds a file that already has
    // content and must not add another BOM.
    TFileLogger logger(FDir + u"sub/log.txt",
                       {TFileLoggerDecoration::IncludeComputerName, TFileLoggerDecoration::IncludeCustomFields});
    logger.CustomFields().push_back(std::make_unique<TFileLoggerCustomField>(u"WindowsUser", u"anna@pc"));
    logger.CustomFields().push_back(std::make_unique<TFileLoggerCustomField>(u"Database", u"Kunden"));
    file = logger.GetDatedFileName();
    logger.LogInformation(u"Anmeldeversuch");
  }
  {
    TFileLogger logger(FDir + u"sub/log.txt", {});
    logger.LogWarning(u"Größe");
    logger.LogError(u"kaputt");
    // A line logged while disabled is dropped without counting as a failure, and the two lines
    // before it must still reach the file.
    logger.SetEnabled(false);
    logger.LogError(u"not written");
    EXPECT_EQ(logger.FailureCount(), 0);
  }
  const std::string text = ReadAll(file);
  // Has to be an ASSERT, because substr(3) below throws on a text shorter than three bytes.
  ASSERT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0);
  const std::vector<std::string> lines = Lines(text.substr(3));
  ASSERT_EQ(lines.size(), 3u);
  const std::string host = StringToUtf8(platform::os::HostName());
  // Matches a stamp such as "2031-04-09 14:07:05" and its tab. regex_match covers the whole line,
  // so lines from the second logger, built without decorations, would fail if they carried a host
  // or custom field.
  const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\t";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "Inf\t" + host + "\tanna@pc\tKunden\tAnmeldeversuch"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "Wrn\tGröße"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + "Err\tkaputt"))) << lines[2];
  // Only the values of custom fields are written, not their names.
  EXPECT_EQ(text.find("WindowsUser"), std::string::npos);
}

TEST_F(TFileLoggerTest, EmptyPathWritesNothing) {
  // With no path there is nowhere to write, yet the logger stays enabled and counts no failure.
  TFileLogger logger({});
  logger.LogInformation(u"nowhere");
  EXPECT_TRUE(logger.Enabled());
  EXPECT_EQ(logger.FailureCount(), 0);
}

// Forks both children before any thread exists, then lets them run at once.
TEST_F(TFileLoggerTest, TwoProcessesShareOneDailyFile) {
  const String path = FDir + u"log.txt";
  // The pipe is the starting gate: each child blocks in read until the parent has forked both and
  // writes one byte for each.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    if (children[c] == 0) {
      // With the children's write ends closed, a parent that dies early leaves them reading end of
      // file, so they exit with 3 instead of hanging.
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(3);
      {
        TFileLogger logger(path, {});
        for (int i = 0; i < 1000; ++i)
          logger.LogInformation(platform::rtl::Utf8ToString("child " + std::to_string(c) + " line " + std::to_string(i)));
      }  // drains: every line is written or counted before this
      // _exit runs no destructors, so the logger's block must have ended by now. It also keeps the
      // child from carrying on with the rest of the test run.
      _exit(0);
    }
  }
  close(go[0]);
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  close(go[1]);
  // Both children must have ended before the file is read, or lines could still be missing.
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Logs nothing; it only supplies the name of the daily file.
  TFileLogger probe(path, {});
  const std::string text = ReadAll(probe.GetDatedFileName());
  ASSERT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0);
  EXPECT_EQ(text.find("\xEF\xBB\xBF", 3), std::string::npos);
  const std::vector<std::string> lines = Lines(text.substr(3));
  ASSERT_EQ(lines.size(), 2000u);
  const std::regex shape("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\tInf\tchild ([01]) line (\\d+)");
  int next[2] = {0, 0};
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int c = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[c]++);  // each process's lines complete and in order
  }
}

TEST_F(TFileLoggerTest, FileLockedPastTheRetriesLosesTheLine) {
  TFileLogger logger(FDir + u"log.txt", {});
  const std::string file = StringToUtf8(logger.GetDatedFileName());
  const int holder = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(holder, 0);
  // A flock belongs to the open file description, so this one conflicts with a flock taken through
  // another open, even within the same process.
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  logger.LogInformation(u"lost");
  // The writer gives up after its tenth attempt; wait for the count.
  for (int i = 0; i < 500 && logger.FailureCount() == 0; ++i) usleep(10000);
  EXPECT_EQ(logger.FailureCount(), 1);
  // Unlike a folder that can't be created, a locked file costs only the line and leaves the logger
  // enabled.
  EXPECT_TRUE(logger.Enabled());
  close(holder);
  // Still empty: not even the BOM was written while the lock was held.
  EXPECT_EQ(ReadAll(logger.GetDatedFileName()), "");
}

TEST_F(TFileLoggerTest, UncreatableFolderDisablesTheLogger) {
  // A regular file where a folder is needed makes creation fail whatever the user's rights, even
  // for root.
  std::ofstream(StringToUtf8(FDir + u"blocker")) << "a file, not a folder";
  int failures;
  bool enabled;
  {
    TFileLogger logger(FDir + u"blocker/sub/log.txt", {});
    logger.LogInformation(u"lost");
    // Polls for at most 500 × 10 ms = 5 s, as the writer works in the background.
    for (int i = 0; i < 500 && logger.Enabled(); ++i) usleep(10000);
    enabled = logger.Enabled();
    // Comes after the logger has disabled itself, so it must not raise the count from 1 to 2.
    logger.LogInformation(u"not produced");
    failures = logger.FailureCount();
  }
  EXPECT_FALSE(enabled);
  EXPECT_EQ(failures, 1);
}

TEST_F(TFileLoggerTest, SymbolicLinkIsNotFollowed) {
  TFileLogger logger(FDir + u"log.txt", {});
  const String target = FDir + u"target";
  std::ofstream(StringToUtf8(target)) << "keep";
  // The link takes the daily file's name before the first line is logged, so the writer meets it
  // when it opens the file.
  ASSERT_EQ(symlink(StringToUtf8(target).c_str(), StringToUtf8(logger.GetDatedFileName()).c_str()), 0);
  logger.LogInformation(u"x");
  for (int i = 0; i < 500 && logger.FailureCount() == 0; ++i) usleep(10000);
  EXPECT_EQ(logger.FailureCount(), 1);
  EXPECT_EQ(ReadAll(target), "keep");
}

TEST_F(TFileLoggerTest, LineJustBeforeDestructionIsWritten) {
  String file;
  // Each round destroys the logger right after its only line, which races the writer against the
  // shutdown. A line dropped in any round leaves fewer than 50.
  for (int round = 0; round < 50; ++round) {
    TFileLogger logger(FDir + u"log.txt", {});
    file = logger.GetDatedFileName();
    logger.LogInformation(platform::rtl::Utf8ToString("round " + std::to_string(round)));
  }
  const std::string text = ReadAll(file);
  const std::vector<std::string> lines = Lines(text.substr(3));
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_NE(lines[49].find("round 49"), std::string::npos);
}

}  // namespace
