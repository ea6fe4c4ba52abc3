// The data environment base: document folders by scope, update texts, the
// message event, the private temporary folder, the database operations of
// the base, file links that stay inside their folder, and field properties.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "framework/data/uQZDEClasses.h"
#include "platform/os/File.h"
#include "platform/os/Path.h"
#include "platform/os/TempDir.h"
#include "tests/platform/data/MemDataSet.h"

namespace {

using namespace framework;
using platform::data::TFieldType;
using platform::data::test::TMemDataSet;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// The macro has to expand to a UTF-8 string literal without a trailing slash, because the relative
// path is joined straight onto it. The fixture below and the local environment of the table folder
// test both load this dictionary.
const String kDictionary = Utf8ToString(QVL_DD_FIXTURES_DIR) + u"/dict/dd.xml";

// The stream is a temporary, so the file is closed and on disk when the call returns. Parent
// folders are not made and a failed open goes unnoticed, which is why the callers create the
// folders first.
void Touch(const String& path) { std::ofstream(StringToUtf8(path)) << "x"; }

// E cannot be deduced and has to be named by the caller. An exception of another type passes
// through and fails the test, while a normal return yields a marker text that shows up readably in
// the failed comparison.
template <typename E>
String MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& e) {
    return e.Message();
  }
  return u"<no exception>";
}

// Google Test builds a new fixture for each test, so tables or settings changed in one test never
// reach another.
class Environment : public ::testing::Test {
 protected:
  TQZDEnvironment env{kDictionary, u"/srv/shared", u"/home/u/private"};
  void SetUp() override {
    // Set before Load so that messages raised while loading land here as well. The empty handler
    // also swallows errors, which would raise without a handler.
    env.SetOnMessage([](TQZDEMessageType, const String&) {});
    env.Load();
  }
};

// A path is the scope's base, then "def/", then the optional subfolder, then the folder's name.
// The row with "\db\zwei" shows the base being normalised: backslashes turn into slashes and a
// missing end slash is added, giving "/db/zwei/def/Serienbriefe". The base folder keeps its
// trailing slash, the named folders have none.
TEST_F(Environment, FoldersByScope) {
  const struct {
    TQZDEFolderScope scope;
    TQZDEFolderLocation folder;
    const char16_t* dbLocation;
    const char16_t* sub;
    const char16_t* expected;
  } cases[] = {
      {qzdeShared, qzdeFolderReports, u"", u"", u"/srv/shared/def/Berichte"},
      {qzdeShared, qzdeFolderReports, u"", u"Kunden", u"/srv/shared/def/Kunden/Berichte"},
      {qzdeShared, qzdeBaseFolder, u"", u"", u"/srv/shared/def/"},
      {qzdeShared, qzdeBaseFolder, u"", u"Kunden", u"/srv/shared/def/Kunden/"},
      {qzdeDbInstance, qzdeFolderListPrint, u"/db/eins/", u"", u"/db/eins/def/Listen"},
      {qzdeDbInstance, qzdeFolderMailMerge, u"\\db\\zwei", u"", u"/db/zwei/def/Serienbriefe"},
      {qzdePrivate, qzdeFolderFilter, u"", u"", u"/home/u/private/def/Filter"},
      {qzdePrivate, qzdeFolderExports, u"", u"", u"/home/u/private/def/Exporte"},
      {qzdePrivate, qzdeFolderCounts, u"", u"", u"/home/u/private/def/Zaehlungen"},
      {qzdePrivate, qzdeFolderPDFForms, u"", u"x", u"/home/u/private/def/x/Formulare"},
  };
  // The last argument is false, so the paths are only computed and need not exist on the machine
  // that runs the test.
  for (const auto& c : cases) {
    EXPECT_EQ(env.GetFolder(c.scope, c.folder, c.dbLocation, c.sub, false), c.expected)
        << StringToUtf8(c.expected);
  }
  EXPECT_EQ(env.PreferredPublicScope(), qzdeShared);
}

TEST_F(Environment, UpdateTextsReplaceThePlaceholderInAnyCase) {
  EXPECT_EQ(env.UpdateLocation(), u"/srv/shared/updates/neu");
  // The command's own text follows the location directly: no separator is put between "neu" and
  // "setup.sh".
  EXPECT_EQ(env.UpdateCommand(), u"/srv/shared/updates/neusetup.sh");
  EXPECT_EQ(env.UpdateCommandParamStr(), u"/dir=/srv/shared/updates/neu /quiet");
}

TEST(EnvironmentFiles, WithoutApplicationDataEverythingIsEmpty) {
  const String dir = platform::os::CreateUniqueTempDir(u"dd");
  // The version attribute stays in this minimal file because loading fails without it.
  std::ofstream(StringToUtf8(dir + u"dd.xml")) << "<environment><tables version=\"1\"/></environment>";
  TQZDEnvironment env(dir + u"dd.xml", u"/srv/shared", u"/p");
  env.Load();
  // With no update text the location is just the shared folder with its slash added, not an empty
  // string.
  EXPECT_EQ(env.UpdateLocation(), u"/srv/shared/");
  EXPECT_EQ(env.UpdateCommand(), u"");
  EXPECT_EQ(env.UpdateCommandParamStr(), u"");
  EXPECT_EQ(env.AppName(), u"");
  // The reports folder has no name here, so the result equals the base folder of the shared scope.
  EXPECT_EQ(env.GetFolder(qzdeShared, qzdeFolderReports, u"", u"", false), u"/srv/shared/def/");
  platform::os::DeleteTree(dir);
}

// This environment is never loaded, so the file name it gets need not exist.
TEST(EnvironmentMessages, WithoutHandlerOnlyErrorsRaise) {
  TQZDEnvironment env(u"dd.xml", u"/s", u"/p");
  EXPECT_NO_THROW(env.DoMessage(ddmtInformation, u"i"));
  EXPECT_NO_THROW(env.DoMessage(ddmtWarning, u"w"));
  EXPECT_NO_THROW(env.DoMessage(ddmtSql, u"SQL: SELECT 1"));
  EXPECT_EQ(MessageOf<platform::rtl::Exception>([&] { env.DoMessage(ddmtError, u"kaputt"); }), u"kaputt");

  std::vector<std::pair<TQZDEMessageType, String>> seen;
  env.SetOnMessage([&](TQZDEMessageType type, const String& text) { seen.emplace_back(type, text); });
  // The same error that raised above now only reaches the handler, and the recorded list also
  // proves the order of delivery.
  env.DoMessage(ddmtError, u"kaputt");
  env.DoMessage(ddmtSql, u"SQL: x");
  EXPECT_EQ(seen, (std::vector<std::pair<TQZDEMessageType, String>>{{ddmtError, u"kaputt"}, {ddmtSql, u"SQL: x"}}));

  void* sender = nullptr;
  env.SetOnProgress([&](void* s) { sender = s; });
  env.SetProgressPercent(42);
  // The getter returns the stored handler, which the test calls itself to see that the sender
  // pointer arrives unchanged.
  env.OnProgress()(&env.Structure());
  EXPECT_EQ(sender, &env.Structure());
  EXPECT_EQ(env.ProgressPercent(), 42);
}

TEST(EnvironmentBase, DatabaseOperationsNeedAnEngineEnvironment) {
  TQZDEnvironment env(u"dd.xml", u"/s", u"/p");
  const String expected = u"Ungültige Implementierung";
  EXPECT_EQ(MessageOf<EQZDEError>([&] { env.ExecSQL(u"DELETE FROM x"); }), expected);
  EXPECT_EQ(MessageOf<EQZDEError>([&] { env.OpenQuery(u"SELECT 1", nullptr, true); }), expected);
  EXPECT_EQ(MessageOf<EQZDEError>([&] { env.GetScalar(u"SELECT 1", u""); }), expected);
  // Quoting needs no database, so the base class answers it and keeps the letter case.
  EXPECT_EQ(env.QuoteObject(u"MixedCase"), u"\"MixedCase\"");
}

TEST(EnvironmentBase, TempFolderIsThePrivateUserFolder) {
  TQZDEnvironment env(u"dd.xml", u"/s", u"/p");
  const String folder = env.GetTempFolder();
  EXPECT_EQ(folder, platform::os::GetPrivateTempDir());
  // A second call has to return the same folder and not make another one.
  EXPECT_EQ(env.GetTempFolder(), folder);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory would fail the check below.
  // The assertion stops the test before an unfilled st is read.
  ASSERT_EQ(lstat(StringToUtf8(folder).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps only the permission bits; 0700 leaves access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
}

TEST_F(Environment, TableFoldersReplaceDelimitersAndCreateOnRequest) {
  const String dir = platform::os::CreateUniqueTempDir(u"ddf");
  // The shared folder is a real temporary one here because the test creates folders in it.
  TQZDEnvironment local(kDictionary, dir, u"/p");
  local.SetOnMessage([](TQZDEMessageType, const String&) {});
  local.Load();
  TQZDEDDTable& table = local.NewTable(u"a:b/c\\d");
  // The colon is dropped while slash and backslash each become an underscore, so "a:b/c\d" gives
  // "ab_c_d". Unlike the environment's GetFolder, the table's result ends with a slash.
  EXPECT_EQ(table.GetFolder(qzdeShared, qzdeFolderReports, u"", false), dir + u"def/ab_c_d/Berichte/");
  // Has to be checked before the next call, which passes true and creates the path.
  EXPECT_FALSE(platform::os::DirectoryExists(dir + u"def"));
  EXPECT_EQ(table.GetFolder(qzdeShared, qzdeFolderReports, u"", true), dir + u"def/ab_c_d/Berichte/");
  EXPECT_TRUE(platform::os::DirectoryExists(dir + u"def/ab_c_d/Berichte"));
  // A folder that cannot be created gives an empty result.
  Touch(dir + u"plainfile");
  // The database location is a regular file, so no directory can be made beneath it.
  EXPECT_EQ(table.GetFolder(qzdeDbInstance, qzdeFolderReports, dir + u"plainfile", true), u"");
  platform::os::DeleteTree(dir);
}

TEST_F(Environment, FileLinkLocationsStayInsideTheLinkFolder) {
  const TQZDEDDFileLink& scan = env.Structure().Find(u"orders")->FileLinks()[0];
  EXPECT_EQ(scan.GetFolder(u"/db"), u"/db/ORDERS/SCAN/");
  EXPECT_EQ(scan.GetLocation(u"4711", u"/db/"), u"/db/ORDERS/SCAN/4711.pdf");
  // The extension is appended even when the value already contains a dot; nothing is replaced.
  EXPECT_EQ(scan.GetLocation(u"Rechnung 4711.v2", u"/db/"), u"/db/ORDERS/SCAN/Rechnung 4711.v2.pdf");
  // Two dots are refused even inside a name such as "a..b", and so is either kind of slash. The
  // explicit length 3 keeps the embedded null character; without it the string would end after
  // "a".
  const String refused[] = {u"..", u"../x", u"x/../../y", u"a/b", u"/etc/passwd", u"a\\b", u"..\\x", u"a..b",
                            String(u"a\0b", 3)};
  for (const String& value : refused) EXPECT_EQ(scan.GetLocation(value, u"/db/"), u"") << StringToUtf8(value);
}

TEST_F(Environment, DeleteFilesRemovesTheRowsFilesOnly) {
  const String db = platform::os::CreateUniqueTempDir(u"ddl");
  ASSERT_TRUE(platform::os::ForceDirectories(db + u"ORDERS/SCAN"));
  ASSERT_TRUE(platform::os::ForceDirectories(db + u"ORDERS/PHOTO"));
  Touch(db + u"ORDERS/SCAN/4711.pdf");
  Touch(db + u"ORDERS/PHOTO/4711.jpg");
  Touch(db + u"ORDERS/SCAN/4712.pdf");
  // Lies two levels above the SCAN folder, where the climbing value further down points.
  Touch(db + u"victim.pdf");

  TMemDataSet ds({{u"NAME", TFieldType::ftString, 40}, {u"NOTE", TFieldType::ftString, 40}});
  ds.AddRows(1, [](platform::data::TDataSet& d) { d.FieldByName(u"NAME").SetAsString(u"4711"); });
  const TQZDEDDFileLinkList& links = env.Structure().Find(u"orders")->FileLinks();
  // The row's NAME selects one file per link: 4711.pdf for SCAN and 4711.jpg for PHOTO.
  links.DeleteFiles(ds, db);
  EXPECT_FALSE(platform::os::FileExists(db + u"ORDERS/SCAN/4711.pdf"));
  EXPECT_FALSE(platform::os::FileExists(db + u"ORDERS/PHOTO/4711.jpg"));
  EXPECT_TRUE(platform::os::FileExists(db + u"ORDERS/SCAN/4712.pdf"));

  // A value that climbs out of the link folder deletes nothing.
  ds.Edit();
  // From ORDERS/SCAN this value plus ".pdf" would resolve to victim.pdf in the database folder.
  ds.FieldByName(u"NAME").SetAsString(u"../../victim");
  ds.Post();
  links.DeleteFiles(ds, db);
  EXPECT_TRUE(platform::os::FileExists(db + u"victim.pdf"));
  platform::os::DeleteTree(db);
}

TEST_F(Environment, AssignFieldPropertiesLabelsOrdersAndHides) {
  // The columns are deliberately not in dictionary order, and EXTRA is unknown to the dictionary,
  // so that reordering and leftovers can both be seen.
  TMemDataSet ds({{u"PICTURE", TFieldType::ftInteger},
                  {u"CREATED", TFieldType::ftInteger},
                  {u"EXTRA", TFieldType::ftInteger},
                  {u"NAME", TFieldType::ftString, 40},
                  {u"ID", TFieldType::ftInteger}});
  ds.Open();
  env.Structure().Find(u"orders")->AssignFieldProperties(ds);
  platform::data::TField& name = ds.FieldByName(u"NAME");
  EXPECT_EQ(name.DisplayLabel(), u"Kunde");
  EXPECT_EQ(name.Index(), 0);
  EXPECT_EQ(name.DisplayWidth(), 25);
  EXPECT_EQ(ds.FieldByName(u"ID").Index(), 1);
  // A field without a display name is labelled with its name in parentheses.
  EXPECT_EQ(ds.FieldByName(u"ID").DisplayLabel(), u"(ID)");
  EXPECT_FALSE(ds.FieldByName(u"CREATED").Visible());
  EXPECT_TRUE(ds.FieldByName(u"PICTURE").Visible());
  EXPECT_EQ(ds.FieldByName(u"EXTRA").DisplayLabel(), u"");
}

}  // namespace
