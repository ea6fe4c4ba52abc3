// Shell-folder placeholders, user and module names, version notes of ELF
// files (also damaged ones), attributes and listings.
#include "framework/rtl/SystemUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/os/File.h"
#include "platform/os/TempDir.h"
#include "platform/os/UserEnvironment.h"

namespace {

using namespace framework;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// Points HOME and the XDG variables at a private folder for one test.
class TShellFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = platform::os::CreateUniqueTempDir(u"xdg");
    // Every variable must be saved before the first Set, or TearDown would restore the test's own
    // values.
    Save("HOME");
    Save("XDG_CONFIG_HOME");
    Save("XDG_DATA_HOME");
    Save("XDG_CACHE_HOME");
    Save("QVL_MACHINE_FOLDER");
    Set("HOME", FDir + u"home");
    Set("XDG_CONFIG_HOME", FDir + u"config");
    Set("XDG_DATA_HOME", FDir + u"data");
    Set("XDG_CACHE_HOME", FDir + u"cache");
    Set("QVL_MACHINE_FOLDER", FDir + u"machine");
  }
  void TearDown() override {
    // The flag tells a variable that was unset from one that was set but empty; the first is
    // removed again, the second set back to "".
    for (const auto& [name, value] : FSaved)
      value.first ? setenv(name.c_str(), value.second.c_str(), 1) : unsetenv(name.c_str());
    platform::os::DeleteTree(FDir);
  }
  void Save(const std::string& name) {
    // The value is copied at once because a later setenv may invalidate the pointer from getenv.
    const char* v = std::getenv(name.c_str());
    FSaved.push_back({name, {v != nullptr, v ? v : ""}});
  }
  static void Set(const char* name, const String& value) { setenv(name, StringToUtf8(value).c_str(), 1); }

  String FDir;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> FSaved;
};

TEST_F(TShellFolderTest, PlaceholdersExpand) {
  // One upper-case occurrence makes the lower-case spelling expand too, so "%APPDATA%|%appdata%"
  // gives the config folder twice while "%appdata%" alone stays. A known placeholder without a
  // folder becomes empty and leaves the rest: "%FONTS%/f" gives "/f". Without a user-dirs.dirs
  // file, %DESKTOP% falls back to Desktop under HOME, but %PERSONAL% has no fallback.
  const std::pair<String, String> cases[] = {
      {u"%APPDATA%/x", FDir + u"config/x"},
      {u"%appdata%", u"%appdata%"},  // only an upper-case occurrence triggers
      {u"%APPDATA%|%appdata%", FDir + u"config|" + FDir + u"config"},
      {u"%LOCAL_APPDATA%/a", FDir + u"data/a"},
      {u"%INTERNET_CACHE%", FDir + u"cache"},
      {u"%PROFILE%/p", FDir + u"home/p"},
      {u"%COMMON_APPDATA%/c", FDir + u"machine/c"},
      {u"%COMMON_DOCUMENTS%", FDir + u"machine"},
      {u"%DESKTOP%", FDir + u"home/Desktop"},
      {u"%PERSONAL%", u""},  // no user directory configured
      {u"%FONTS%/f", u"/f"},  // no such folder here
      {u"%WINDOWS%%SYSTEM%", u""},
      {u"no placeholder", u"no placeholder"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ExpandShellFolderPlaceholders(in), out) << StringToUtf8(in);
}

TEST_F(TShellFolderTest, UserDirectoriesComeFromUserDirsFile) {
  // SetUp only names the config folder, and ofstream creates no folders, so it has to be made
  // first.
  ASSERT_TRUE(platform::os::ForceDirectories(FDir + u"config"));
  std::ofstream(StringToUtf8(FDir + u"config/user-dirs.dirs"))
      << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
         "XDG_TEMPLATES_DIR=\"/srv/Vorlagen\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  // $HOME in the file stands for the HOME set by the fixture; an absolute entry such as
  // /srv/Vorlagen is taken as it is.
  EXPECT_EQ(ExpandShellFolderPlaceholders(u"%DESKTOP%"), FDir + u"home/Schreibtisch");
  EXPECT_EQ(ExpandShellFolderPlaceholders(u"%PERSONAL%/d"), FDir + u"home/Dokumente/d");
  EXPECT_EQ(ExpandShellFolderPlaceholders(u"%TEMPLATES%"), u"/srv/Vorlagen");
  EXPECT_EQ(ExpandShellFolderPlaceholders(u"%MYPICTURES%"), FDir + u"home/Bilder");
  // 26 gives the same folder as %APPDATA%, and an unknown number gives an empty path.
  EXPECT_EQ(GetSpecialFolderPath(26), FDir + u"config");
  EXPECT_EQ(GetSpecialFolderPath(9999), u"");
}

TEST(SystemUtilsTest, UserAndComputerNames) {
  const String login = platform::os::LoginName();
  const String host = GetComputerNameStr();
  ASSERT_FALSE(login.empty());
  ASSERT_FALSE(host.empty());
  // For login "anna" on host "pc" the two forms are "anna@pc" and "PC\anna": only the second puts
  // the host in upper case. Another format number gives an empty name.
  EXPECT_EQ(GetWindowsUserName(NameUserPrincipal), login + u"@" + host);
  EXPECT_EQ(GetWindowsUserName(NameSamCompatible), platform::rtl::UpperCase(host) + u"\\" + login);
  EXPECT_EQ(GetWindowsUserName(3), u"");
}

String SelfPath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length. On failure that
  // is -1 and the path comes back empty.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? Utf8ToString(std::string(buf, static_cast<size_t>(n))) : String();
}

TEST(SystemUtilsTest, ModulePathIsThisBinary) { EXPECT_EQ(GetModulePath(), SelfPath()); }

TEST(SystemUtilsTest, VersionNoteOfThisProgram) {
  // The expected texts come from the version note built into this test program, so a change to
  // that note has to be repeated here.
  TFileVersionInfo info;
  ASSERT_TRUE(GetFileVersionInfo(SelfPath(), info));
  EXPECT_EQ(info.FileVersion, u"5.1.2.345");
  // The quotes here and the backslash in LegalTrademarks must come through the note unchanged.
  EXPECT_EQ(info.CompanyName, u"Quorvel Test \"Co\"");
  EXPECT_EQ(info.FileDescription, u"Framework tests");
  EXPECT_EQ(info.InternalName, u"framework_rtl_test");
  EXPECT_EQ(info.LegalCopyright, u"(c) 2026");
  EXPECT_EQ(info.OriginalFilename, u"framework_rtl_test");
  EXPECT_EQ(info.ProductName, u"Quorvel");
  EXPECT_EQ(info.ProductVersion, u"5.1");
  EXPECT_EQ(info.Comments, u"");
  EXPECT_EQ(info.LegalTrademarks, u"Qvl\\TM");
}

TEST(SystemUtilsTest, DllVersionFromTheVersionNote) {
  TDllVersionInfo info;
  ASSERT_TRUE(GetDllVersion(SelfPath(), info));
  // Five fields of four bytes each.
  EXPECT_EQ(info.cbSize, 20u);
  EXPECT_EQ(info.dwMajorVersion, 5u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(info.dwBuildNumber, 2u);
  EXPECT_EQ(info.dwPlatformID, DLLVER_PLATFORM_NT);
  // Loaded, but without our note; not loaded at all; no name.
  for (const char16_t* name : {u"libc.so.6", u"libnothere.so", u""}) {
    TDllVersionInfo kept;
    // A value no lookup here would produce, to show that a failed call leaves the caller's record
    // alone.
    kept.dwMajorVersion = 9;
    EXPECT_FALSE(GetDllVersion(name, kept)) << StringToUtf8(name);
    EXPECT_EQ(kept.dwMajorVersion, 9u);
  }
}

TEST(SystemUtilsTest, FilesWithoutNoteOrDamagedLeaveTheRecord) {
  const String dir = platform::os::CreateUniqueTempDir(u"ver");
  std::ifstream self(StringToUtf8(SelfPath()), std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string image((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  // Makes sure that the header offsets patched below and the 64-byte cut lie within the image.
  ASSERT_GT(image.size(), 4096u);
  std::string hugeCount = image;
  hugeCount[0x3C] = '\xFF';  // section count 0xFFFF.. past the file
  hugeCount[0x3D] = '\xFF';
  std::string farTable = image;
  // Eight bytes of 0x7F make an offset that is huge yet still positive as a signed 64-bit number,
  // so a check for negative values alone would not catch it.
  for (int i = 0; i < 8; ++i) farTable[0x28 + i] = '\x7F';  // section table far beyond the end
  // 64 bytes is the size of a 64-bit ELF header, so head.bin has a valid start whose tables are
  // all missing. half.bin keeps the header too but loses the second half of the file.
  const std::pair<const char*, std::string> files[] = {
      {"text.txt", "just text\n"},
      {"empty.bin", ""},
      {"head.bin", image.substr(0, 64)},
      {"half.bin", image.substr(0, image.size() / 2)},
      {"count.bin", hugeCount},
      {"table.bin", farTable},
  };
  for (const auto& [name, bytes] : files) {
    const String path = dir + Utf8ToString(name);
    std::ofstream(StringToUtf8(path), std::ios::binary) << bytes;
    TFileVersionInfo info;
    // Set beforehand so that a reader that clears or partly fills the record before failing is
    // noticed.
    info.Comments = u"kept";
    EXPECT_FALSE(GetFileVersionInfo(path, info)) << name;
    EXPECT_EQ(info.Comments, u"kept");
    EXPECT_EQ(info.FileVersion, u"");
  }
  TFileVersionInfo info;
  EXPECT_FALSE(GetFileVersionInfo(dir + u"missing", info));
  platform::os::DeleteTree(dir);
}

TEST(SystemUtilsTest, ListingsAreSortedAndHideDotNames) {
  const String dir = platform::os::CreateUniqueTempDir(u"list");
  for (const char16_t* sub : {u"zeta", u"Alpha", u"beta", u".hidden"})
    ASSERT_TRUE(platform::os::CreateDir(dir + sub));
  // Created out of order, so a listing in creation order would fail the comparison below.
  for (const char* file : {"b.txt", "a.txt", ".c.txt", "d.log"}) std::ofstream(StringToUtf8(dir) + file) << "x";
  std::vector<String> list{u"old"};
  // With false the results are appended, so "old" stays in front and only the new entries are
  // sorted.
  ListSubFolders(dir, list, false);
  EXPECT_EQ(list, (std::vector<String>{u"old", dir + u"Alpha", dir + u"beta", dir + u"zeta"}));
  // With true the list is emptied first, so "old" and the folders go. Unlike the folder listing,
  // this one does include dot names, while d.log fails the mask.
  ListFiles(dir + u"*.txt", list, true);
  EXPECT_EQ(list, (std::vector<String>{u".c.txt", u"a.txt", u"b.txt"}));
  // zeta has no subfolders; the empty result shows that the list is cleared even when nothing is
  // found.
  ListSubFolders(dir + u"zeta", list, true);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(HasFileAttributes(dir + u"zeta", faDirectory));
  EXPECT_FALSE(HasFileAttributes(dir + u"a.txt", faDirectory));
  // Hidden follows from the leading dot in the name.
  EXPECT_TRUE(HasFileAttributes(dir + u".c.txt", faHidden));
  // A missing file must give false even for a mask of 0, which a plain bit comparison would
  // accept.
  EXPECT_FALSE(HasFileAttributes(dir + u"none", 0));
  EXPECT_EQ(CombinePath(u"/a", u"b"), u"/a/b");
  // A separator already at the end of the folder is not doubled.
  EXPECT_EQ(CombinePath(u"/a/", u"b"), u"/a/b");
  platform::os::DeleteTree(dir);
}

}  // namespace
