// The registry store: file layout, typed values, keys and names without
// regard to case, the two roots' folders, damaged and foreign files, and
// writers in parallel that must not lose each other's values.
#include "platform/os/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/File.h"
#include "platform/os/Path.h"
#include "tests/support/ExceptionMessage.h"
#include "tests/support/TempFolder.h"

namespace {
namespace Registry_test {

using platform::os::ERegistryException;
using platform::os::HKEY_CURRENT_USER;
using platform::os::HKEY_LOCAL_MACHINE;
using platform::os::RegistryFileName;
using platform::os::TRegDataType;
using platform::os::TRegistry;
using platform::rtl::String;
using platform::rtl::StringToUtf8;

// Sets an environment variable for the test's life and restores it after.
class TEnvVar {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may no longer hold
  // afterwards.
  TEnvVar(const char* name, const std::string& value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left behind as an empty one.
  ~TEnvVar() {
    if (FOld) ::setenv(FName, FOld->c_str(), 1);
    else ::unsetenv(FName);
  }
  // A copy would restore the old value a second time, perhaps over a newer one.
  TEnvVar(const TEnvVar&) = delete;
  TEnvVar& operator=(const TEnvVar&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* FName;
  // Has no value if the variable was unset, which differs from one set to an empty text.
  std::optional<std::string> FOld;
};

// Reads in binary, so line ends and a byte order mark arrive unchanged. A file that cannot be
// opened gives an empty string.
std::string ReadBytes(const String& fileName) {
  std::ifstream in(StringToUtf8(fileName), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder is made first, since an output stream creates the file but not the folders above it.
// Older content is replaced.
void WriteBytes(const String& fileName, const std::string& bytes) {
  platform::os::ForceDirectories(platform::os::ExtractFileDir(fileName));
  std::ofstream out(StringToUtf8(fileName), std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The order of the members matters: Config and Machine build their values from Temp.Dir, so Temp
// must come first. They are destroyed in reverse, which restores the variables before Temp goes.
// Each test gets a new fixture and so starts with folders of its own.
class RegistryTest : public ::testing::Test {
 protected:
  test_support::TTempFolder Temp{u"regtest"};
  TEnvVar Config{"XDG_CONFIG_HOME", StringToUtf8(Temp.Dir) + "/config"};
  TEnvVar Machine{"QVL_MACHINE_REGISTRY", StringToUtf8(Temp.Dir) + "/machine"};

  String UserFile() const { return RegistryFileName(HKEY_CURRENT_USER); }
};

TEST_F(RegistryTest, RootFilesLieInTheirFolders) {
  EXPECT_EQ(UserFile(), Temp.Dir + u"/config/quorvel/registry/HKEY_CURRENT_USER.ini");
  EXPECT_EQ(RegistryFileName(HKEY_LOCAL_MACHINE), Temp.Dir + u"/machine/HKEY_LOCAL_MACHINE.ini");
  // A root key other than these two has no file, shown by an empty name.
  EXPECT_EQ(RegistryFileName(0x80000003u), u"");

  // Hides the fixture's value until the end of the test. A relative folder is not accepted, so the
  // name falls back to the one under /etc; only the name is compared and no file is written there.
  TEnvVar relative("QVL_MACHINE_REGISTRY", "relative/folder");
  EXPECT_EQ(RegistryFileName(HKEY_LOCAL_MACHINE), u"/etc/quorvel/registry/HKEY_LOCAL_MACHINE.ini");
}

TEST_F(RegistryTest, FileLayoutIsPinned) {
  // Without a call to SetRootKey the object works on the current user's root, so the result is
  // read from UserFile.
  TRegistry reg;
  // Leading, doubled and trailing backslashes are dropped from the key path.
  ASSERT_TRUE(reg.OpenKey(u"\\Software\\Firma\\\\App\\", true));
  EXPECT_EQ(reg.CurrentPath(), u"Software\\Firma\\App");
  reg.WriteString(u"shared", u"/srv/data");
  reg.WriteInteger(u"Count", 10);
  // Stored as the 32 bits of the two's complement, so -2 becomes fffffffe.
  reg.WriteInteger(u"Negative", -2);
  // Covers the escapes in one value: quotes and backslashes get a backslash, CR, LF and tab their
  // letters, and the control character 1 becomes \x01. The two letters beyond ASCII are written as
  // plain UTF-8.
  reg.WriteString(u"Odd \"name\"", u"a\\b\r\nc\td\x01\u00e4\u20ac");
  // Creating a key writes its heading at once, even with no values in it.
  ASSERT_TRUE(reg.OpenKey(u"Software\\Other", true));

  EXPECT_EQ(ReadBytes(UserFile()),
            "[Software\\Firma\\App]\n"
            "\"shared\"=\"/srv/data\"\n"
            "\"Count\"=dword:0000000a\n"
            "\"Negative\"=dword:fffffffe\n"
            "\"Odd \\\"name\\\"\"=\"a\\\\b\\r\\nc\\td\\x01\xC3\xA4\xE2\x82\xAC\"\n"
            "\n"
            "[Software\\Other]\n");
  struct stat st {};
  ASSERT_EQ(::stat(StringToUtf8(UserFile()).c_str(), &st), 0);
  // The mask leaves the permission bits only: the owner may read and write, others have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, ValuesRoundTripWithTheirTypes) {
  {
    // This object ends with the block, so the values below are read by one that did not write
    // them.
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(u"Software\\Firma", true));
    reg.WriteString(u"Text", u"zwei\r\nZeilen \"x\" \\ \u00df");
    reg.WriteString(u"Empty", u"");
    reg.WriteInteger(u"Min", INT32_MIN);
    reg.WriteInteger(u"Max", INT32_MAX);
  }
  TRegistry reg;
  // Neither the key nor the names below are spelt as they were written; both are matched in any
  // case.
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"SOFTWARE\\firma"));
  EXPECT_EQ(reg.ReadString(u"text"), u"zwei\r\nZeilen \"x\" \\ \u00df");
  // ReadString gives an empty text for a missing value too, so only ValueExists can tell the two
  // apart.
  EXPECT_TRUE(reg.ValueExists(u"Empty"));
  EXPECT_EQ(reg.ReadString(u"Empty"), u"");
  EXPECT_EQ(reg.ReadInteger(u"MIN"), INT32_MIN);
  EXPECT_EQ(reg.ReadInteger(u"Max"), INT32_MAX);
  EXPECT_EQ(reg.GetDataType(u"Max"), TRegDataType::rdInteger);
  EXPECT_EQ(reg.GetDataType(u"Text"), TRegDataType::rdString);
  EXPECT_EQ(reg.GetDataType(u"None"), TRegDataType::rdUnknown);
  // Names come back in the order they were written and in their first spelling.
  EXPECT_EQ(reg.GetValueNames(), (std::vector<String>{u"Text", u"Empty", u"Min", u"Max"}));
}

TEST_F(RegistryTest, WrongTypesAndMissingValues) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(u"K", true));
  reg.WriteInteger(u"Int", 5);
  reg.WriteString(u"Str", u"5");
  EXPECT_EQ(test_support::MessageOf([&] { (void)reg.ReadString(u"Int"); }), u"Invalid data type for 'Int'");
  EXPECT_EQ(test_support::MessageOf([&] { (void)reg.ReadInteger(u"Str"); }), u"Invalid data type for 'Str'");
  // A missing integer raises the same error as one of the wrong type, while a missing string below
  // simply reads as empty.
  EXPECT_EQ(test_support::MessageOf([&] { (void)reg.ReadInteger(u"None"); }), u"Invalid data type for 'None'");
  EXPECT_EQ(reg.ReadString(u"None"), u"");
  // Overwriting changes the type and keeps the stored spelling of the name.
  reg.WriteString(u"INT", u"text");
  EXPECT_EQ(reg.ReadString(u"Int"), u"text");
  EXPECT_EQ(reg.GetValueNames(), (std::vector<String>{u"Int", u"Str"}));
  // The result tells whether a value was there to delete, so the second call returns false.
  EXPECT_TRUE(reg.DeleteValue(u"int"));
  EXPECT_FALSE(reg.DeleteValue(u"int"));
  EXPECT_FALSE(reg.ValueExists(u"Int"));
}

TEST_F(RegistryTest, OpeningKeys) {
  TRegistry reg;
  // Reading needs an open key and throws without one.
  EXPECT_THROW((void)reg.ReadString(u"x"), ERegistryException);
  EXPECT_FALSE(reg.OpenKey(u"Missing", false));
  EXPECT_FALSE(reg.OpenKeyReadOnly(u"Missing"));
  EXPECT_FALSE(reg.KeyExists(u"Missing"));
  // A key stands on a single line of the file, so a name with a line break is refused even when
  // creation is asked for.
  EXPECT_FALSE(reg.OpenKey(u"Bad\nKey", true));
  // The root itself always exists and can hold values.
  EXPECT_TRUE(reg.KeyExists(u"\\"));
  // Opens without the wish to create, as the root needs no heading in the file.
  ASSERT_TRUE(reg.OpenKey(u"", false));
  reg.WriteString(u"AtRoot", u"1");
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"\\"));
  EXPECT_EQ(reg.ReadString(u"AtRoot"), u"1");
  // The quotes in the message are empty because the root's path is the empty text.
  EXPECT_EQ(test_support::MessageOf([&] { reg.WriteString(u"x", u"y"); }),
            u"Registry key \"\" is open for reading only");
  reg.CloseKey();
  EXPECT_EQ(test_support::MessageOf([&] { reg.WriteString(u"x", u"y"); }), u"No registry key is open");

  reg.SetRootKey(0x80000003u);
  // A root without a file cannot be opened, not even with creation allowed.
  EXPECT_FALSE(reg.OpenKey(u"Any", true));
}

TEST_F(RegistryTest, MachineRootHasItsOwnFile) {
  TRegistry machine;
  machine.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(machine.OpenKey(u"Software\\Firma", true));
  machine.WriteString(u"Where", u"machine");
  TRegistry user;
  // The same key path under the other root, so a value found here would mean that the roots share
  // a store.
  ASSERT_TRUE(user.OpenKey(u"Software\\Firma", true));
  EXPECT_FALSE(user.ValueExists(u"Where"));
  EXPECT_EQ(ReadBytes(Temp.Dir + u"/machine/HKEY_LOCAL_MACHINE.ini"),
            "[Software\\Firma]\n\"Where\"=\"machine\"\n");
}

TEST_F(RegistryTest, ForeignLinesBomAndCrLfAreTolerated) {
  // The second heading differs from the first only in case, so both name one key and Second is
  // found together with Name. Spaces around the name, the equals sign and the value are allowed.
  WriteBytes(UserFile(),
             "\xEF\xBB\xBF; written by hand\r\n"
             "[Software\\Firma]\r\n"
             "  \"Name\" = \"Wert\"  \r\n"
             "plain=line\r\n"
             "\"Broken\"=\"no end\r\n"
             "\"Hex\"=dword:zz\r\n"
             "[software\\FIRMA]\r\n"
             "\"Second\"=dword:1\r\n");
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(u"Software\\Firma", false));
  EXPECT_EQ(reg.ReadString(u"name"), u"Wert");
  // Fewer than eight digits are accepted on reading; the write below brings the value to the full
  // 00000001.
  EXPECT_EQ(reg.ReadInteger(u"Second"), 1);
  // A line with no closing quote or with bad digits gives no value and does not stop the lines
  // after it from being read.
  EXPECT_FALSE(reg.ValueExists(u"Broken"));
  EXPECT_FALSE(reg.ValueExists(u"Hex"));
  // The write puts the whole file into its own layout: the byte order mark and CRs go, the two
  // headings become one, and a blank line sets the key apart from the comment above it.
  reg.WriteString(u"New", u"x");
  // A write keeps every line it does not understand.
  EXPECT_EQ(ReadBytes(UserFile()),
            "; written by hand\n"
            "\n"
            "[Software\\Firma]\n"
            "\"Name\"=\"Wert\"\n"
            "plain=line\n"
            "\"Broken\"=\"no end\n"
            "\"Hex\"=dword:zz\n"
            "\"Second\"=dword:00000001\n"
            "\"New\"=\"x\"\n");
}

TEST_F(RegistryTest, DamagedFilesGiveErrorsNotCrashes) {
  // Random bytes read as lines nobody understands.
  std::string noise;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The unsigned
  // multiplication wraps around by rule, and the top byte of each step is used.
  uint32_t seed = 12345;
  for (int i = 0; i < 4096; ++i) {
    seed = seed * 1103515245u + 12345u;
    noise += static_cast<char>(seed >> 24);
  }
  WriteBytes(UserFile(), noise);
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(u"Software\\X", true));
  reg.WriteString(u"v", u"1");
  EXPECT_EQ(reg.ReadString(u"v"), u"1");
  // The noise stands before the first heading, and its beginning must still open the file after
  // the key and the value were written.
  EXPECT_EQ(ReadBytes(UserFile()).substr(0, 16), noise.substr(0, 16));

  // A file beyond the size limit is refused, not read whole.
  {
    std::ofstream out(StringToUtf8(UserFile()), std::ios::binary | std::ios::trunc);
  }
  // Extends the emptied file to 17 MiB without writing that many bytes.
  ASSERT_EQ(::truncate(StringToUtf8(UserFile()).c_str(), 17 * 1024 * 1024), 0);
  TRegistry big;
  // Creating a key needs the file's content, so it fails here. The root opens without it, and the
  // error then comes with the first read or write.
  EXPECT_FALSE(big.OpenKey(u"Software\\X", true));
  EXPECT_TRUE(big.OpenKey(u"", false));
  EXPECT_THROW((void)big.ReadString(u"v"), ERegistryException);
  EXPECT_THROW(big.WriteString(u"v", u"2"), ERegistryException);

  // A folder where the file should be.
  ASSERT_EQ(::unlink(StringToUtf8(UserFile()).c_str()), 0);
  // The file was unlinked to free its name, and a folder is now made under that same name.
  ASSERT_TRUE(platform::os::ForceDirectories(UserFile()));
  EXPECT_FALSE(big.OpenKey(u"Software\\X", true));
}

TEST_F(RegistryTest, AWriteLeavesNoTemporaryFile) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(u"A", true));
  for (int i = 0; i < 5; ++i) reg.WriteInteger(u"n", i);
  std::vector<platform::os::TDirEntry> entries;
  platform::os::ListDirectory(platform::os::ExtractFileDir(UserFile()), u"*", entries);
  std::vector<String> names;
  for (const auto& e : entries) names.push_back(e.Name);
  // The listing has no promised order, so the names are sorted before they are compared. The lock
  // file is expected to stay.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<String>{u"HKEY_CURRENT_USER.ini", u"HKEY_CURRENT_USER.ini.lock"}));
}

TEST_F(RegistryTest, ParallelWritersLoseNothing) {
  // Two processes with two threads each write values of their own into one
  // key; every value must survive.
  constexpr int kPerWriter = 25;
  // The threads hold prefix by reference, which works because they are joined before the function
  // returns. The number t is copied, as the loop goes on changing it.
  auto writeAll = [](const String& prefix) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&prefix, t] {
        // Each thread opens an object of its own, so the writers meet only at the file. A failed
        // open just ends the thread and shows later as missing values.
        TRegistry reg;
        if (!reg.OpenKey(u"Shared", true)) return;
        for (int i = 0; i < kPerWriter; ++i)
          reg.WriteInteger(prefix + platform::rtl::IntToStr(t) + u"_" + platform::rtl::IntToStr(i), i);
      });
    for (auto& th : threads) th.join();
  };
  // Forked before this process starts any thread.
  const pid_t pid = ::fork();
  // The child leaves by _exit, so it runs neither the fixture's destructors nor the rest of the
  // test program.
  if (pid == 0) {
    writeAll(u"child");
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  // Runs while the child is writing too; waiting for the child first would take the contest away.
  writeAll(u"parent");
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly(u"Shared"));
  // Two processes with two threads of 25 values each make 100. A writer that saved an older state
  // of the file would lower the count.
  EXPECT_EQ(reg.GetValueNames().size(), size_t{4 * kPerWriter});
  EXPECT_EQ(reg.ReadInteger(u"child1_24"), 24);
  EXPECT_EQ(reg.ReadInteger(u"parent0_7"), 7);
}

TEST_F(RegistryTest, AWriterKilledMidWriteLeavesAWholeFile) {
  // A child writes growing values until it is killed at a different moment
  // each round; the file must always parse and hold the last value the
  // child finished or the one before.
  for (int round = 0; round < 20; ++round) {
    // The child uses this pipe to report that its first value is written.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      TRegistry reg;
      if (!reg.OpenKey(u"K", true)) ::_exit(1);
      // A long value in the same file, so that a file cut short can be noticed by its size.
      reg.WriteString(u"filler", String(4000, u'x'));
      for (int i = 0;; ++i) {
        reg.WriteInteger(u"n", i);
        // Only the first pass reports. Before it the key might hold no number yet, and the read
        // after the kill would throw.
        if (i == 0 && ::write(ready[1], "r", 1) != 1) ::_exit(2);
      }
    }
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has reported. The parent closed its own writing end, so a child that
    // exits early gives 0 here and not an endless wait. The pause that follows grows from 200
    // microseconds in round 0 to 13500 in round 19.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(200 + 700 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // The child has been waited for and can write no more. The file stays for the next round,
    // whose child starts from what this one left.
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly(u"K"));
    // The number reached depends on timing, so only its presence and its lower bound are checked.
    EXPECT_GE(reg.ReadInteger(u"n"), 0);
    EXPECT_EQ(reg.ReadString(u"filler").size(), 4000u);
  }
}

}  // namespace Registry_test
}  // namespace
