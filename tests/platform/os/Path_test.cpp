// Path texts and case-insensitive resolution against a small folder tree.
#include "platform/os/Path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "platform/os/File.h"
#include "platform/os/TempDir.h"

namespace platform::os {
namespace {

using platform::rtl::StringToUtf8;

TEST(Path, TextHelpers) {
  struct Case {
    const char16_t* Path;
    const char16_t* Name;
    const char16_t* FilePath;
    const char16_t* Dir;
    const char16_t* Ext;
  };
  // In each row FilePath and Name joined give the path again. Dir is FilePath without its last
  // delimiter, except at the root, where "/" stays. A backslash separates like a slash, a dot in a
  // folder name starts no extension, and of several dots the last one counts, so x.tar.gz gives
  // .gz.
  const Case cases[] = {
      {u"/data/orders.qvlt", u"orders.qvlt", u"/data/", u"/data", u".qvlt"},
      {u"orders.qvlt", u"orders.qvlt", u"", u"", u".qvlt"},
      {u"/orders", u"orders", u"/", u"/", u""},
      {u"/a.b/c", u"c", u"/a.b/", u"/a.b", u""},
      {u"/a/b/", u"", u"/a/b/", u"/a/b", u""},
      {u"C\\x\\y.txt", u"y.txt", u"C\\x\\", u"C\\x", u".txt"},
      {u"/a/file.", u"file.", u"/a/", u"/a", u"."},
      {u"/a/x.tar.gz", u"x.tar.gz", u"/a/", u"/a", u".gz"},
  };
  for (const Case& c : cases) {
    // The path as UTF-8, so that a failure names the row it came from.
    const std::string at = StringToUtf8(c.Path);
    EXPECT_EQ(ExtractFileName(c.Path), c.Name) << at;
    EXPECT_EQ(ExtractFilePath(c.Path), c.FilePath) << at;
    EXPECT_EQ(ExtractFileDir(c.Path), c.Dir) << at;
    EXPECT_EQ(ExtractFileExt(c.Path), c.Ext) << at;
  }
}

TEST(Path, ChangeIncludeExcludeNormalize) {
  EXPECT_EQ(ChangeFileExt(u"/a/x.dat", u".idx"), u"/a/x.idx");
  // The dot in the folder a.d must not be taken for the start of the extension, or the result
  // would be /a.idx.
  EXPECT_EQ(ChangeFileExt(u"/a.d/x", u".idx"), u"/a.d/x.idx");
  // An empty extension takes the old one away together with its dot.
  EXPECT_EQ(ChangeFileExt(u"x.dat", u""), u"x");
  EXPECT_EQ(IncludeTrailingPathDelimiter(u"/a"), u"/a/");
  EXPECT_EQ(IncludeTrailingPathDelimiter(u"/a/"), u"/a/");
  EXPECT_EQ(ExcludeTrailingPathDelimiter(u"/a/"), u"/a");
  EXPECT_EQ(ExcludeTrailingPathDelimiter(u"/a"), u"/a");
  EXPECT_EQ(ExcludeTrailingPathDelimiter(u"/"), u"/");  // the root stays the root
  // Only the kind of delimiter changes; the trailing one is kept.
  EXPECT_EQ(NormalizePath(u"a\\b/c\\"), u"a/b/c/");
  // Delimiters are turned and the text becomes UTF-8, where ä takes the two bytes C3 A4.
  EXPECT_EQ(ToSysPath(u"\\tmp\\ä"), "/tmp/\xC3\xA4");
}

TEST(Path, ExpandFileName) {
  struct Case {
    const char16_t* Path;
    const char16_t* Expanded;
  };
  // Steps above the root are dropped, so /../../x ends as /x. Doubled delimiters shrink to one,
  // and a trailing delimiter survives in /a/./b/, but a closing ".." leaves none behind.
  const Case cases[] = {
      {u"/a/b/../c", u"/a/c"},   {u"/a/./b/", u"/a/b/"}, {u"/../../x", u"/x"},
      {u"\\a\\\\b", u"/a/b"},    {u"/", u"/"},           {u"/a/b/..", u"/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandFileName(c.Path), c.Expanded) << StringToUtf8(c.Path);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const String here = platform::rtl::Utf8ToString(cwd);
  // A relative path is put behind the working directory before it is folded. If that directory is
  // the root, its "/" is left out of the expected text, which would otherwise begin with two
  // slashes.
  EXPECT_EQ(ExpandFileName(u"x/../y.dat"), (here == u"/" ? String() : here) + u"/y.dat");
  // Empty input stays empty and does not become the working directory.
  EXPECT_EQ(ExpandFileName(u""), u"");
}

TEST(Path, IsPathInsideFoldsBeforeItCompares) {
  struct Case {
    const char16_t* Root;
    const char16_t* Path;
    bool Inside;
  };
  // Both paths are folded first, so /s/db/x/../y counts as /s/db/y and is inside, while /s/db/../x
  // becomes /s/x and is not. The root is not inside itself, however it is written. /s/dbx shares
  // the leading text but not the whole component, and an empty root or path gives false.
  const Case cases[] = {
      {u"/s/db", u"/s/db/Schule", true},        {u"/s/db/", u"/s/db\\Schule\\", true},
      {u"/s/db", u"/s/db/a/b", true},           {u"/s/db", u"/s/db//x", true},
      {u"/s/db", u"/s/db/x/../y", true},        {u"/s/db", u"/s/db/../x", false},
      {u"/s/db", u"/s/db\\..\\x", false},       {u"/s/db", u"/s/db/", false},
      {u"/s/db", u"/s/db/.", false},            {u"/s/db", u"/s/db/a/../..", false},
      {u"/s/db", u"/s/dbx", false},             {u"/s/db", u"/s/db/../../etc/passwd", false},
      {u"", u"/s/db/x", false},                 {u"/s/db", u"", false},
      {u"/", u"/x", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsPathInside(c.Root, c.Path), c.Inside) << StringToUtf8(c.Root) << " " << StringToUtf8(c.Path);
}

TEST(Path, ResolvesEachComponentCaseInsensitively) {
  const String dir = CreateUniqueTempDir(u"path-test-");
  ASSERT_TRUE(ForceDirectories(dir + u"Data/Sub"));
  {
    // cdCreateNew creates the file with exactly this spelling, which the lookups below must find
    // again. The block ends the handle's life before they start.
    TFileHandle h = TFileHandle::Open(dir + u"Data/Sub/Orders.QVLT", TFileAccess::faWrite,
                                      TShareMode::smShared, TCreateDisposition::cdCreateNew);
    ASSERT_TRUE(h.Valid());
  }
  struct Case {
    const char16_t* Asked;
    const char16_t* Resolved;
  };
  // Each component is replaced by its spelling on disk, and the path is not folded: "." and ".."
  // stay where they were, and the component after ".." is matched afresh, so SUB becomes Sub.
  // Backslashes come back as slashes.
  const Case cases[] = {
      {u"Data/Sub/Orders.QVLT", u"Data/Sub/Orders.QVLT"},
      {u"data/sub/orders.qvlt", u"Data/Sub/Orders.QVLT"},
      {u"DATA\\SUB\\ORDERS.QVLT", u"Data/Sub/Orders.QVLT"},
      {u"data/sub/", u"Data/Sub/"},
      {u"data/sub/new.dat", u"Data/Sub/new.dat"},     // a new name keeps its case
      {u"data/none/x.dat", u"Data/none/x.dat"},       // so does a missing folder
      {u"data/./sub/../SUB/orders.qvlt", u"Data/./Sub/../Sub/Orders.QVLT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePath(dir + c.Asked), dir + c.Resolved) << StringToUtf8(c.Asked);
  }
  // The existence checks resolve the path in the same way and also look at the kind: a folder is
  // no file, and a file is no folder.
  EXPECT_TRUE(FileExists(dir + u"DATA/sub/orders.qvlt"));
  EXPECT_FALSE(FileExists(dir + u"DATA/sub"));
  EXPECT_TRUE(DirectoryExists(dir + u"DATA/sub"));
  EXPECT_FALSE(DirectoryExists(dir + u"DATA/sub/orders.qvlt"));
  EXPECT_EQ(ResolvePath(u""), u"");
  EXPECT_TRUE(DeleteTree(dir));
}

// In a folder marked for exact names a name is found only as spelt, by
// resolution and by a search for a plain name alike; a wildcard search, the
// folders above and the folders below still match in any case.
TEST(Path, AFolderOfExactNamesIsNotSearchedInOtherCases) {
  const String dir = CreateUniqueTempDir(u"path-exact-");
  ASSERT_TRUE(ForceDirectories(dir + u"Data/Sub"));
  for (const char16_t* name : {u"Data/Orders.QVLT", u"Data/Sub/Items.dat"}) {
    TFileHandle h =
        TFileHandle::Open(dir + name, TFileAccess::faWrite, TShareMode::smShared, TCreateDisposition::cdCreateNew);
    ASSERT_TRUE(h.Valid());
  }
  // Asked before the mark is set, to show that folders are not exact by default.
  EXPECT_FALSE(IsExactNameFolder(dir + u"Data"));
  // Marked with a trailing delimiter and asked for below with none and with two, so the delimiters
  // at the end must not count. The mark covers this one folder, not its parent or its subfolder.
  AddExactNameFolder(dir + u"Data/");
  EXPECT_TRUE(IsExactNameFolder(dir + u"Data"));
  EXPECT_TRUE(IsExactNameFolder(dir + u"Data//"));
  EXPECT_FALSE(IsExactNameFolder(dir + u"Data/Sub"));
  EXPECT_FALSE(IsExactNameFolder(dir));
  struct Case {
    const char16_t* Asked;
    const char16_t* Resolved;
  };
  // Matching depends on the folder being searched. In Data/SUB/items.DAT the search for SUB fails
  // in the marked folder, so the rest stays as asked. With Sub spelt exactly the path goes on into
  // an unmarked folder, where items.DAT finds Items.dat.
  const Case cases[] = {
      {u"Data/Orders.QVLT", u"Data/Orders.QVLT"},
      {u"Data/orders.qvlt", u"Data/orders.qvlt"},  // not found in another case
      {u"data/Orders.QVLT", u"Data/Orders.QVLT"},  // the folder above is searched
      {u"Data/SUB/items.DAT", u"Data/SUB/items.DAT"},
      {u"Data/Sub/items.DAT", u"Data/Sub/Items.dat"},  // a folder below is searched
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePath(dir + c.Asked), dir + c.Resolved) << StringToUtf8(c.Asked);
  }
  EXPECT_TRUE(FileExists(dir + u"Data/Orders.QVLT"));
  EXPECT_FALSE(FileExists(dir + u"Data/ORDERS.QVLT"));
  std::vector<TDirEntry> entries;
  ASSERT_TRUE(ListDirectory(dir + u"Data/", u"Orders.QVLT", entries));
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].Name, u"Orders.QVLT");
  EXPECT_FALSE(entries[0].IsDirectory);
  // A plain name can also find a folder. The size of 1 shows that the entry from the search before
  // was replaced, not added to.
  ASSERT_TRUE(ListDirectory(dir + u"Data/", u"Sub", entries));
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_TRUE(entries[0].IsDirectory);
  // A search without a match still returns true and leaves the list empty. False is kept for a
  // folder that cannot be listed, as at the end of this test.
  ASSERT_TRUE(ListDirectory(dir + u"Data/", u"orders.qvlt", entries));
  EXPECT_TRUE(entries.empty());
  // The pattern is in lower case and still finds Orders.QVLT, although the folder is marked.
  ASSERT_TRUE(ListDirectory(dir + u"Data/", u"*.qvlt", entries));
  EXPECT_EQ(entries.size(), 1U);
  EXPECT_TRUE(DeleteTree(dir));
  // The folder gone, a plain name is not found either.
  EXPECT_FALSE(ListDirectory(dir + u"Data/", u"Orders.QVLT", entries));
}

}  // namespace
}  // namespace platform::os
