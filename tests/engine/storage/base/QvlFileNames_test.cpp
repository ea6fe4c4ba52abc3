// File-name splitting and composing, and the plain-file test.

#include "engine/storage/base/QvlFileNames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace engine {
namespace {

// Pins how a path is cut into folder, base name and extension, how a new name is put together from
// such parts, and which paths count as plain files. Splitting and composing work on text alone;
// only the last test touches the disk, through a scratch folder it removes at the end. Folders
// come back with forward slashes and keep the trailing one.
TEST(QvlFileNames, SplitFileName) {
  struct Case { const char16_t* path; const char16_t* dir; const char16_t* base; const char16_t* ext; };
  const Case cases[] = {
      {u"/data/table.old.dat", u"/data/", u"table.old", u".dat"},
      {u"\\data\\table.old.dat", u"/data/", u"table.old", u".dat"},
      {u"table", u"", u"table", u""},
      {u"/a.b/table", u"/a.b/", u"table", u""},
      {u"/data/.hidden", u"/data/", u"", u".hidden"},
      {u"/data/", u"/data/", u"", u""},
      {u"x.", u"", u"x", u"."},
  };
  for (const Case& c : cases) {
    String dir, base, ext;
    SplitFileName(c.path, dir, base, ext);
    EXPECT_EQ(dir, c.dir) << platform::rtl::StringToUtf8(c.path);
    EXPECT_EQ(base, c.base) << platform::rtl::StringToUtf8(c.path);
    EXPECT_EQ(ext, c.ext) << platform::rtl::StringToUtf8(c.path);
    EXPECT_EQ(ExtractFileBaseName(c.path), c.base);
  }
}

TEST(QvlFileNames, ComposeFileName) {
  EXPECT_EQ(ComposeFileName(u"/data", u"/old/table.dat", u".qvlt"), u"/data/table.qvlt");
  // The folder's own trailing slash is not doubled, and an empty folder adds none.
  EXPECT_EQ(ComposeFileName(u"/data/", u"table", u".qvli"), u"/data/table.qvli");
  EXPECT_EQ(ComposeFileName(u"", u"table.dat", u".qvlm"), u"table.qvlm");
  EXPECT_EQ(ComposeFileName(u"\\data", u"t", u""), u"/data/t");
}

TEST(QvlFileNames, IsPlainFileExisting) {
  const auto dir = std::filesystem::temp_directory_path() / "qvl_filenames_test";
  // Succeeds even if the folder already exists.
  std::filesystem::create_directories(dir);
  const auto file = dir / "Table.dat";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const String dirName = platform::rtl::Utf8ToString(dir.string());
  EXPECT_TRUE(IsPlainFileExisting(dirName + u"/Table.dat"));
  EXPECT_TRUE(IsPlainFileExisting(dirName + u"/table.DAT"));  // resolves in any case
  EXPECT_FALSE(IsPlainFileExisting(dirName));                 // a folder
  EXPECT_FALSE(IsPlainFileExisting(dirName + u"/missing.dat"));
  EXPECT_FALSE(IsPlainFileExisting(u""));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace engine
