// The global session's configuration over the fixture installation: the
// configuration file, folders from the registry and from their standards,
// registry places, the data environment, the database list, "options.ini",
// version comparison and the update check.
#include "framework/session/uQZDESession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>

#include "platform/os/Path.h"
#include "platform/os/Registry.h"
#include "tests/framework/session/uQZDESessionTestSupport.h"
#include "tests/support/ExceptionMessage.h"

namespace {
namespace uQZDESession_test {

using framework::QZGDESession;
using framework::TQZGDEFolderList;
using framework::TQZGDERegistrySettings;
using framework::TQZGDESession;
using framework::TQZGDESessionUnit;
using framework::session_test::ReadBytes;
using framework::session_test::TEnvVar;
using framework::session_test::TSessionTest;
using framework::session_test::WriteBytes;
using platform::os::HKEY_CURRENT_USER;
using platform::os::HKEY_LOCAL_MACHINE;
using platform::rtl::String;
using test_support::MessageOf;

using SessionConfigTest = TSessionTest;

// LoadConfig by itself reads the description of the application; the data environment is still
// null at the end because LoadSettings creates it.
TEST_F(SessionConfigTest, ConfigurationFileFillsTheSession) {
  Session().LoadConfig(ConfigFile);
  TQZGDESession& s = Session();
  EXPECT_EQ(s.FileName(), ConfigFile);
  EXPECT_EQ(s.Name(), u"TestApp");
  EXPECT_EQ(s.Caption(), u"Test-Anwendung");
  EXPECT_EQ(s.Description(), u"Verwaltung für Tests");
  EXPECT_EQ(s.DD_FileName(), u"dd\\dd.xml");
  // Only elements named "folder" in this case count.
  ASSERT_EQ(s.Folders().Count(), 3);
  EXPECT_EQ(s.Folders()[0].ID(), u"shared");
  EXPECT_EQ(s.Folders()[0].Caption(), u"Gemeinsame Daten");
  EXPECT_EQ(s.Folders()[0].Description(), u"Datenverzeichnis aller Benutzer");
  EXPECT_EQ(s.Folders()[0].Standard(), u"%COMMON_APPDATA%\\TestApp\\shared");
  // The type decides which registry place holds the folder's location: rtApplication goes with
  // RegApplication, rtUser with RegUser. A folder of type rtUnknown has no place in either, as the
  // SaveSettings test shows.
  EXPECT_EQ(s.Folders()[0].RegType(), framework::rtApplication);
  EXPECT_EQ(s.Folders()[1].RegType(), framework::rtUser);
  EXPECT_EQ(s.Folders()[2].ID(), u"docs");
  EXPECT_EQ(s.Folders()[2].RegType(), framework::rtUnknown);
  EXPECT_EQ(s.RegApplication().Root(), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(s.RegApplication().Key(), u"Software\\Muster\\TestApp");
  EXPECT_EQ(s.RegUser().Root(), HKEY_CURRENT_USER);
  EXPECT_EQ(s.RegUser().DelimitedKey(), u"Software\\Muster\\TestApp\\");
  EXPECT_EQ(s.Environment(), nullptr);
}

TEST_F(SessionConfigTest, MissingConfigurationLeavesTheSessionCleared) {
  Session().LoadConfig(ConfigFile);
  // An entry added by hand, so that the count of zero below proves that the failed load emptied
  // the list.
  Session().DataBases().Add(u"alt");
  const String missing = Root + u"app/fehlt.xml";
  // The second load clears the session before it raises, so the values of the first load are gone
  // and a caller can't go on with the old configuration after catching the error.
  EXPECT_EQ(MessageOf([&] { Session().LoadConfig(missing); }), u"Konfiguration: " + missing + u" nicht gefunden.");
  EXPECT_EQ(Session().Name(), u"");
  EXPECT_EQ(Session().Folders().Count(), 0);
  EXPECT_EQ(Session().DataBases().Count(), 0u);
  EXPECT_EQ(Session().FileName(), ConfigFile);  // only a found file replaces it
}

TEST_F(SessionConfigTest, RelativeConfigurationResolvesAgainstTheHostProgram) {
  const String host = TQZGDESessionUnit::HostProgramFileName();
  ASSERT_FALSE(host.empty());
  // From the host program's folder up to the root, then down to the file.
  String relative;
  // One step up for each slash of the folder: "/usr/bin" has two and gives "../../", which ends at
  // the root.
  for (const char16_t c : platform::os::ExtractFileDir(host))
    if (c == u'/') relative += u"../";
  // Drops the leading slash of the absolute name, since the part before it already ends in one.
  // The session must report the plain ConfigFile afterwards, with the steps up resolved.
  relative += ConfigFile.substr(1);
  Session().LoadConfig(relative);
  EXPECT_EQ(Session().FileName(), ConfigFile);
  EXPECT_EQ(Session().Name(), u"TestApp");
  // Not against the current directory.
  const String relName = u"rel-" + platform::rtl::IntToStr(::getpid()) + u".xml";
  // The message carries the full name that was tried, which shows that the host program's folder
  // was searched. The process number in the name keeps a chance file from being found.
  EXPECT_EQ(MessageOf([&] { Session().LoadConfig(relName); }),
            u"Konfiguration: " + platform::os::ExtractFilePath(host) + relName + u" nicht gefunden.");
}

TEST_F(SessionConfigTest, FoldersComeFromTheRegistryElseFromTheirStandards) {
  Session().LoadConfig(ConfigFile);
  // The user's folder is configured; an empty machine value leaves the standard.
  const String ownPrivate = Root + u"eigene";
  std::filesystem::create_directories(platform::rtl::StringToUtf8(ownPrivate));
  // Both registry values are written before LoadSettings, because that call reads the folders'
  // locations from the registry.
  Session().RegUser().SaveString(u"", u"private", ownPrivate);
  Session().RegApplication().SaveString(u"", u"shared", u"");
  ASSERT_TRUE(Session().LoadSettings());

  const TQZGDEFolderList& folders = Session().Folders();
  // GetLocation ignores the case of the ID, expands the placeholder and turns backslashes into
  // slashes. With an empty second argument the result ends in a delimiter, so a file name can be
  // appended directly.
  EXPECT_EQ(folders.GetLocation(u"SHARED", u""), Shared);
  EXPECT_EQ(folders.GetLocation(u"private", u""), ownPrivate + u"/");
  EXPECT_EQ(folders.GetLocation(u"shared", u"db\\alpha"), Shared + u"db/alpha");
  EXPECT_EQ(folders.GetLocation(u"docs", u""), Root + u"machine/TestApp/docs/");
  // An unknown ID gives an empty text even with a file name, rather than a bare relative name that
  // would point into the current directory.
  EXPECT_EQ(folders.GetLocation(u"unknown", u"file.txt"), u"");
  EXPECT_TRUE(folders.IsStandard(u"shared"));
  EXPECT_FALSE(folders.IsStandard(u"private"));
  EXPECT_FALSE(folders.IsStandard(u"unknown"));
  // Location returns the text as it was configured or taken from the standard: no expansion and no
  // added delimiter. Code that needs a usable path has to go through GetLocation.
  EXPECT_EQ(folders[1].Location(), ownPrivate);
  EXPECT_EQ(folders[0].Location(), u"%COMMON_APPDATA%\\TestApp\\shared");

  // The environment got both folders with a trailing delimiter.
  ASSERT_NE(Session().Environment(), nullptr);
  EXPECT_EQ(Session().Environment()->SharedFolder(), Shared);
  EXPECT_EQ(Session().Environment()->PrivateFolder(), ownPrivate + u"/");
  EXPECT_EQ(Session().Environment()->AppName(), u"Test App");
  EXPECT_EQ(Session().Environment()->PreferredPublicScope(), framework::qzdeShared);
}

TEST_F(SessionConfigTest, SaveSettingsStoresEveryRegisteredFolder) {
  Session().LoadConfig(ConfigFile);
  Session().Folders()[0].SetLocation(u"/daten/gemeinsam");
  Session().Folders()[1].SetLocation(u"/daten/privat");
  Session().Folders()[2].SetLocation(u"/daten/docs");
  Session().SaveSettings();
  // The whole file is compared, so the "docs" folder, whose type is rtUnknown, must appear in
  // neither registry file although a location was set for it.
  EXPECT_EQ(ReadBytes(Root + u"machine/registry/HKEY_LOCAL_MACHINE.ini"),
            "[Software\\Muster\\TestApp]\n\"shared\"=\"/daten/gemeinsam\"\n");
  EXPECT_EQ(ReadBytes(Root + u"config/quorvel/registry/HKEY_CURRENT_USER.ini"),
            "[Software\\Muster\\TestApp]\n\"private\"=\"/daten/privat\"\n");
}

TEST_F(SessionConfigTest, MissingDictionaryShowsAnErrorAndCreatesNoEnvironment) {
  Session().LoadConfig(ConfigFile);
  // The dictionary's name from the configuration is taken relative to the shared folder, so
  // removing this one file is enough to make LoadSettings fail.
  std::filesystem::remove(platform::rtl::StringToUtf8(Shared + u"dd/dd.xml"));
  // The failure is reported in a message box and by the result false, not by an exception; the
  // answer is queued beforehand for that box.
  Ui.Answer(platform::ui::mrOk);
  EXPECT_FALSE(Session().LoadSettings());
  EXPECT_EQ(Session().Environment(), nullptr);
  ASSERT_EQ(Ui.Boxes.size(), 1u);
  EXPECT_EQ(Ui.Boxes[0].Icon, QMessageBox::Critical);
  EXPECT_EQ(Ui.Boxes[0].Text, u"Die Datei: " + Shared +
                                  u"dd/dd.xml ist nicht vorhanden. Möglicherweise sind die Ordner nicht "
                                  u"konfiguriert.");
}

TEST_F(SessionConfigTest, UseDbInstancesMustBeExactlyOne) {
  struct TCase {
    const char* Value;
    framework::TQZDEFolderScope Scope;
  };
  // "11" rules out a test of the first character and "ja" one for any non-empty text. An
  // unexpected value falls back to the shared scope.
  for (const TCase& c : {TCase{"1", framework::qzdeDbInstance}, TCase{"0", framework::qzdeShared},
                         TCase{"ja", framework::qzdeShared}, TCase{"11", framework::qzdeShared},
                         TCase{"", framework::qzdeShared}}) {
    // Replaces the file completely, then loads the installation again, because the scope is handed
    // to the environment during loading.
    WriteBytes(Shared + u"options.ini", std::string("[Global]\nUseDbInstances=") + c.Value + "\n");
    LoadInstallation();
    EXPECT_EQ(Session().Environment()->PreferredPublicScope(), c.Scope) << c.Value;
  }
}

TEST_F(SessionConfigTest, DatabaseListShowsFoldersThenServerDatabases) {
  LoadInstallation();
  Session().InitDataBases();
  // "$x" is left out, the broken list file skipped.
  std::vector<String> names;
  for (size_t i = 0; i < Session().DataBases().Count(); ++i) names.push_back(Session().DataBases()[i]);
  // The order matters here: folder databases come first, then server databases in the form
  // name@server.
  EXPECT_EQ(names, (std::vector<String>{u"beta", u"gamma", u"k@srv"}));

  std::filesystem::remove_all(platform::rtl::StringToUtf8(Shared + u"db"));
  // A second call rebuilds the list instead of appending to it. With the "db" folder gone the
  // server database disappears as well, and the missing folder raises no error.
  Session().InitDataBases();
  EXPECT_EQ(Session().DataBases().Count(), 0u);
}

TEST_F(SessionConfigTest, ClearEmptiesEverything) {
  LoadInstallation();
  Session().InitDataBases();
  Session().LruDefinitions().Add(u"x");
  // Makes sure that the dictionary was loaded; otherwise the final count of zero would prove
  // nothing.
  ASSERT_GT(Session().Environment()->Structure().Count(), 0);
  Session().Clear();
  EXPECT_EQ(Session().Name(), u"");
  EXPECT_EQ(Session().Caption(), u"");
  EXPECT_EQ(Session().Description(), u"");
  EXPECT_EQ(Session().DD_FileName(), u"");
  EXPECT_EQ(Session().Folders().Count(), 0);
  EXPECT_EQ(Session().DataBases().Count(), 0u);
  EXPECT_EQ(Session().LruDefinitions().Count(), 0u);
  // The root falls back from HKEY_LOCAL_MACHINE, which the configuration had set, to the default
  // HKEY_CURRENT_USER.
  EXPECT_EQ(Session().RegApplication().Root(), HKEY_CURRENT_USER);
  EXPECT_EQ(Session().RegApplication().Key(), u"");
  // Clear empties the environment's structure but keeps the object, so the pointer may still be
  // used here.
  EXPECT_EQ(Session().Environment()->Structure().Count(), 0);
}

// ------------------------------------------------------------- options.ini

TEST_F(SessionConfigTest, OptionsReadDecodedAndIgnoreCase) {
  // Options need just the shared folder from the configuration; neither LoadSettings nor an
  // environment is required.
  Session().LoadConfig(ConfigFile);
  EXPECT_EQ(Session().GetGlobalOption(u"global", u"usedbinstances"), u"0");
  EXPECT_EQ(Session().GetGlobalOption(u"Global", u"Text"), u"Zeile 1\r\nZeile 2");
  EXPECT_EQ(Session().GetGlobalOption(u"Andere", u"Name"), u"Wert");
  // "Text" exists in [Global] but not in [Andere]: the search must stop at the end of the section.
  EXPECT_EQ(Session().GetGlobalOption(u"Andere", u"Text"), u"");
  EXPECT_EQ(Session().GetGlobalOption(u"Fehlt", u"Name"), u"");
}

TEST_F(SessionConfigTest, OptionsWriteEncodedAndKeepTheRest) {
  Session().LoadConfig(ConfigFile);
  // The result is the value in its stored form, with CR and LF written as #$D and #$A so that it
  // fits on one line. GetGlobalOption reverses this.
  EXPECT_EQ(Session().SetGlobalOption(u"Global", u"Text", u"a\r\nb"), u"a#$D#$Ab");
  EXPECT_EQ(Session().SetGlobalOption(u"Andere", u"Neu", u"1"), u"1");
  EXPECT_EQ(Session().SetGlobalOption(u"Dritte", u"Wert", u"\u00e4\u20ac"), u"\u00e4\u20ac");
  // Byte for byte: the mark at the start, the CRLF line ends and the spaces in "UseDbInstances =
  // 0" survive. "Text" is replaced in place, "Neu" goes to the end of its section before the blank
  // line, and the unknown section "Dritte" is appended. Letters beyond ASCII are stored as UTF-8,
  // not as # codes.
  EXPECT_EQ(ReadBytes(Shared + u"options.ini"),
            "\xEF\xBB\xBF[Global]\r\n"
            "UseDbInstances = 0\r\n"
            "Text=a#$D#$Ab\r\n"
            "\r\n"
            "[Andere]\r\n"
            "Name=Wert\r\n"
            "Neu=1\r\n"
            "\r\n"
            "[Dritte]\r\n"
            "Wert=\xC3\xA4\xE2\x82\xAC\r\n");
  EXPECT_EQ(Session().GetGlobalOption(u"Global", u"Text"), u"a\r\nb");
  EXPECT_EQ(Session().GetGlobalOption(u"Dritte", u"Wert"), u"\u00e4\u20ac");
}

TEST_F(SessionConfigTest, OptionsFileIsMadeWhenMissingAndErrorsAreSwallowed) {
  Session().LoadConfig(ConfigFile);
  std::filesystem::remove(platform::rtl::StringToUtf8(Shared + u"options.ini"));
  EXPECT_EQ(Session().GetGlobalOption(u"Global", u"X"), u"");
  EXPECT_EQ(Session().SetGlobalOption(u"Global", u"X", u"1"), u"1");
  // A newly made file starts without the byte order mark that the fixture's file has.
  EXPECT_EQ(ReadBytes(Shared + u"options.ini"), "[Global]\r\nX=1\r\n");
  // Names that would break the file are refused.
  EXPECT_EQ(Session().SetGlobalOption(u"Global", u"A=B", u"1"), u"");
  // A "]" in the section name would end the header early, just as "A=B" would read back as the
  // name A with the value "B=1". An empty result signals the refusal.
  EXPECT_EQ(Session().SetGlobalOption(u"G]", u"A", u"1"), u"");
  // A shared folder that does not exist.
  Session().Folders()[0].SetLocation(Root + u"fehlt");
  // Writing creates a missing file but not a missing folder; the failure shows solely in the empty
  // result.
  EXPECT_EQ(Session().SetGlobalOption(u"Global", u"X", u"1"), u"");
  EXPECT_EQ(Session().GetGlobalOption(u"Global", u"X"), u"");
  // No shared folder at all.
  Session().Clear();
  EXPECT_EQ(Session().SetGlobalOption(u"Global", u"X", u"1"), u"");
}

TEST_F(SessionConfigTest, ParallelOptionWritersLoseNothing) {
  Session().LoadConfig(ConfigFile);
  constexpr int kPerWriter = 20;
  // Forking after LoadConfig gives the child its own session that points to the same options file.
  // Both processes then rewrite that file in turn, and an unguarded read and write back would drop
  // entries of the other side.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The count becomes the exit code; at most 20, it fits into the eight bits that the parent can
    // read. The child leaves through _exit, which skips destructors and so keeps it from deleting
    // the temporary folder that the parent still uses.
    int failures = 0;
    for (int i = 0; i < kPerWriter; ++i)
      if (QZGDESession().SetGlobalOption(u"Kind", u"n" + platform::rtl::IntToStr(i), u"1").empty()) ++failures;
    ::_exit(failures);
  }
  // Catches a failed fork, which returns -1.
  ASSERT_GT(pid, 0);
  for (int i = 0; i < kPerWriter; ++i)
    EXPECT_EQ(Session().SetGlobalOption(u"Eltern", u"n" + platform::rtl::IntToStr(i), u"1"), u"1");
  int status = -1;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read after the child has ended, so all 40 entries must be there.
  for (int i = 0; i < kPerWriter; ++i) {
    EXPECT_EQ(Session().GetGlobalOption(u"Kind", u"n" + platform::rtl::IntToStr(i)), u"1");
    EXPECT_EQ(Session().GetGlobalOption(u"Eltern", u"n" + platform::rtl::IntToStr(i)), u"1");
  }
}

// ------------------------------------------------------------ registry places

TEST_F(SessionConfigTest, RegistrySettings) {
  TQZGDERegistrySettings reg;
  reg.SetRootFromString(u"hkey_local_machine");
  EXPECT_EQ(reg.Root(), HKEY_LOCAL_MACHINE);
  // The short form is not known and selects the default root, although the object stood on
  // HKEY_LOCAL_MACHINE before.
  reg.SetRootFromString(u"HKLM");
  EXPECT_EQ(reg.Root(), HKEY_CURRENT_USER);
  reg.SetRootFromString(u"HKEY_LOCAL_MACHINE");
  reg.Clear();
  EXPECT_EQ(reg.Root(), HKEY_CURRENT_USER);
  EXPECT_EQ(reg.Key(), u"");
  EXPECT_EQ(reg.DelimitedKey(), u"\\");

  reg.SetKey(u"Software\\Muster");
  // The two ways of reading differ for a missing value: GetString returns the caller's default,
  // while LoadString overwrites the variable with an empty text, so "alt" does not survive.
  EXPECT_EQ(reg.GetString(u"Sub", u"Name", u"std"), u"std");
  String loaded = u"alt";
  reg.LoadString(u"Sub", u"Name", loaded);
  EXPECT_EQ(loaded, u"");
  reg.SaveString(u"Sub", u"Name", u"Wert");
  EXPECT_EQ(reg.GetString(u"sub", u"NAME", u"std"), u"Wert");
  reg.SaveInt(u"Sub", u"Zahl", -42);
  EXPECT_EQ(reg.GetInt(u"Sub", u"Zahl", 7), -42);
  EXPECT_EQ(reg.GetInt(u"Sub", u"Fehlt", 7), 7);
  EXPECT_EQ(reg.GetInt(u"Sub", u"Name", 7), 7);  // no integer
  int32_t n = 99;
  // LoadInt follows the same pattern: "Wert" is no integer, so 99 becomes 0, whereas GetInt above
  // returned its default 7.
  reg.LoadInt(u"Sub", u"Name", n);
  EXPECT_EQ(n, 0);
  reg.LoadInt(u"Sub", u"Zahl", n);
  EXPECT_EQ(n, -42);

  // A value of another type raises the store's error.
  platform::os::TRegistry raw;
  ASSERT_TRUE(raw.OpenKey(u"Software\\Muster\\Sub", true));
  raw.WriteInteger(u"Dword", 5);
  // Unlike a missing value, one of the wrong type does not yield the default, so callers have to
  // expect this exception.
  EXPECT_THROW((void)reg.GetString(u"Sub", u"Dword", u""), platform::os::ERegistryException);
}

TEST_F(SessionConfigTest, UnreadableRegistryReadsAsEmpty) {
  TQZGDERegistrySettings reg;
  reg.SetKey(u"Software\\Muster");
  // A folder stands where the user's registry file should be.
  std::filesystem::create_directories(platform::rtl::StringToUtf8(Root + u"config/quorvel/registry/HKEY_CURRENT_USER.ini"));
  // Reading treats the unusable store like a missing value, but saving raises, so a lost setting
  // does not go unnoticed.
  EXPECT_EQ(reg.GetString(u"", u"Name", u"std"), u"std");
  String loaded = u"alt";
  reg.LoadString(u"", u"Name", loaded);
  EXPECT_EQ(loaded, u"");
  EXPECT_THROW(reg.SaveString(u"", u"Name", u"x"), platform::os::ERegistryException);
}

// ------------------------------------------------------ versions and update

TEST(SessionVersions, CompareVersions) {
  struct TCase {
    const char16_t* A;
    const char16_t* B;
    int32_t Result;
  };
  // The result is the difference of the first unequal part, not just a sign: 3 against 1 gives 2,
  // so callers should test for above or below zero. Parts compare as numbers (10 is above 9),
  // missing or non-numeric parts count as 0, and a fifth part is ignored.
  for (const TCase& c : {TCase{u"1.2.3.4", u"1.2.3.4", 0}, TCase{u"1.2.3.5", u"1.2.3.4", 1},
                         TCase{u"1.2", u"1.2.0.0", 0}, TCase{u"2", u"1.9.9.9", 1}, TCase{u"1.10", u"1.9", 1},
                         TCase{u"1.x.3", u"1.0.3", 0}, TCase{u"", u"0.0.0.1", -1},
                         TCase{u"1.2.3.4.9", u"1.2.3.4.1", 0}, TCase{u"3.0.0.0", u"1.0.0.0", 2}})
    EXPECT_EQ(TQZGDESession::CompareVersions(c.A, c.B), c.Result) << platform::rtl::StringToUtf8(c.A) << " " << platform::rtl::StringToUtf8(c.B);
}

TEST_F(SessionConfigTest, UpdateCheckFindsNothingToDo) {
  Session().LoadConfig(ConfigFile);
  EXPECT_FALSE(Session().CheckUpdate());  // no environment
  ASSERT_TRUE(Session().LoadSettings());
  EXPECT_EQ(Session().Environment()->UpdateLocation(), Shared + u"update");
  EXPECT_FALSE(Session().CheckUpdate(u"fehlt.bin", true));  // nothing in the update folder
  // Files without version notes count as equal versions.
  const String host = TQZGDESessionUnit::HostProgramFileName();
  // The file does exist in the update folder this time, under the host program's own name, so the
  // check gets as far as comparing versions.
  WriteBytes(Shared + u"update/" + platform::os::ExtractFileName(host), "neu");
  EXPECT_FALSE(Session().CheckUpdate());
  EXPECT_TRUE(Ui.Boxes.empty());
}

TEST_F(SessionConfigTest, UpdateCheckOffersANewerVersionAndStartsTheCommand) {
  namespace fs = std::filesystem;
  LoadInstallation();
  const String host = TQZGDESessionUnit::HostProgramFileName();
  const String name = platform::os::ExtractFileName(host);
  const String updateFolder = Shared + u"update/";
  const fs::path upd(platform::rtl::StringToUtf8(updateFolder + name));
  fs::create_directories(upd.parent_path());
  fs::copy_file(QVL_SESSION_UPDATE_STUB, upd, fs::copy_options::overwrite_existing);
  const auto hostTime = fs::last_write_time(platform::rtl::StringToUtf8(host));
  // The update file must be newer than the installed program to be offered; the copy's own time is
  // therefore set one hour later.
  fs::last_write_time(upd, hostTime + std::chrono::hours(1));
  // The command records its arguments and the folder it runs in.
  const fs::path script(platform::rtl::StringToUtf8(updateFolder + u"setup.sh"));
  // Writes its arguments and the working folder, each followed by "|". The record is built under
  // another name and renamed when complete, so the waiting loop below can't find a half-written
  // file.
  WriteBytes(updateFolder + u"setup.sh", "#!/bin/sh\nprintf '%s|' \"$@\" \"$PWD\" > ran.tmp && mv ran.tmp ran.txt\n");
  fs::permissions(script, fs::perms::owner_all);

  Ui.Answer(platform::ui::mrNo);
  // The slash after the name is tolerated. These arguments make the box name the application and
  // both versions; the call without arguments further down shows the general wording. Answering No
  // gives false.
  EXPECT_FALSE(Session().CheckUpdate(name + u"/", true));
  ASSERT_EQ(Ui.Boxes.size(), 1u);
  EXPECT_EQ(Ui.Boxes[0].Icon, QMessageBox::Question);
  EXPECT_EQ(Ui.Boxes[0].Text, u"Für " + QCoreApplication::applicationName().toStdU16String() +
                                  u" wurde eine aktualisierte Version 1.2.3.5 (installiert: 1.2.3.4) gefunden. Soll "
                                  u"die Anwendung beendet werden und das Update ausgeführt werden?");

  Ui.Answer(platform::ui::mrYes);
  EXPECT_TRUE(Session().CheckUpdate());
  ASSERT_EQ(Ui.Boxes.size(), 2u);
  EXPECT_EQ(Ui.Boxes[1].Text, u"Für die Anwendung wurde eine aktualisierte Version gefunden. Soll die Anwendung "
                              u"beendet werden und das Update ausgeführt werden?");
  // The detached command ends on its own; wait for its record.
  const String ran = updateFolder + u"ran.txt";
  // Waits at most 500 times 20 ms, which is 10 seconds. If the record never appears, ReadBytes
  // returns an empty text and the comparison fails.
  for (int i = 0; i < 500 && !platform::os::FileExists(ran); ++i) ::usleep(20000);
  // The command gets two arguments and runs inside the update folder, which is why that path
  // appears twice, both times without a trailing slash.
  EXPECT_EQ(ReadBytes(ran), "--silent|--dir=" + platform::rtl::StringToUtf8(Shared) + "update|" +
                                platform::rtl::StringToUtf8(Shared) + "update|");

  // A command that cannot start is an error, not a started update.
  fs::remove(script);
  // The box is still shown and answered with Yes; the missing command is noticed when it is
  // started.
  Ui.Answer(platform::ui::mrYes);
  EXPECT_EQ(MessageOf([&] { Session().CheckUpdate(); }),
            u"Fehler bei der Updateprüfung: Das Programm \"" + Shared + u"update/setup.sh\" konnte nicht gestartet "
            u"werden.");

  // An update file older than the installed program is not offered.
  fs::last_write_time(upd, hostTime - std::chrono::hours(1));
  EXPECT_FALSE(Session().CheckUpdate());
  // Still the three boxes answered above (No, Yes, Yes), so the outdated file was passed over
  // without a question.
  EXPECT_EQ(Ui.Boxes.size(), 3u);
}

}  // namespace uQZDESession_test
}  // namespace
