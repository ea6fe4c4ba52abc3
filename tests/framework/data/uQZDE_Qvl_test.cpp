// The data environment on the engine: component settings, the logon table,
// rights and policies of the user, the log lines of a logon, the exclusive
// open against a second process, and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/client/components/QvlDataSetTable.h"
#include "framework/rtl/SystemUtils.h"
#include "platform/os/Path.h"
#include "platform/rtl/String.h"
#include "tests/framework/data/EnvironmentTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace {
namespace uqzde_qvl_test {

using namespace framework;
using namespace framework::environment_test;
using engine::components::TQvlFlushMode;
using engine::components::TQvlTable;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// Must be defined before the logon table below, which keeps a pointer into this string.
// Namespace-scope objects of one source file are initialised in the order of their definition.
const String kNoAdmin = u"Für diese Operation werden Administratorrechte benötigt.";

// Only exceptions of type E are turned into text; others pass through and fail the test. The
// marker returned at the end differs from an exception with an empty message.
template <typename E>
String MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& e) {
    return e.Message();
  }
  return u"<no exception>";
}

// Produces the form in which AddUser stores a password, so tests can write passwords in plain
// text.
String Digest(StringView text) { return TQZDEnvironment_QVL::SHA1Encrypt(text); }

// Every line of the log files below folder, split at tabs.
std::vector<std::vector<String>> LogLines(const String& folder) {
  std::vector<std::vector<String>> lines;
  const std::filesystem::path dir(StringToUtf8(folder));
  // A missing folder counts as no lines, whereas directory_iterator would throw.
  if (!std::filesystem::exists(dir)) return lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Binary mode keeps the "\r\n" pairs unchanged on each platform, and the search below depends
    // on them.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    size_t from = 0;
    // Only lines closed by "\r\n" are counted; text after the last pair is dropped.
    for (size_t at; (at = all.find("\r\n", from)) != std::string::npos; from = at + 2) {
      std::vector<String> cells;
      const String line = Utf8ToString(all.substr(from, at - from));
      size_t start = 0;
      // Each tab ends a cell and the rest of the line becomes the last one, so seven tabs give
      // eight cells and two adjacent tabs give an empty cell between them.
      for (size_t tab; (tab = line.find(u'\t', start)) != String::npos; start = tab + 1) {
        cells.push_back(line.substr(start, tab - start));
      }
      cells.push_back(line.substr(start));
      lines.push_back(cells);
    }
  }
  return lines;
}

// ------------------------------------------------------------ user info

TEST(EnvironmentUserInfo, TableRightsReadAsAccessTypes) {
  TQZDEUserInfo_QVL user;
  // The values read as 1 for read-only, 2 for no access and 3 for full access. An unreadable value
  // such as "x" and a table without an entry both give full access. Table names match in any
  // letter case.
  user.TableRights().SetValues(u"Kunden", u"1");
  user.TableRights().SetValues(u"Artikel", u"2");
  user.TableRights().SetValues(u"Lager", u"3");
  user.TableRights().SetValues(u"Notiz", u"x");
  EXPECT_EQ(user.GetTableAccessType(u"KUNDEN"), qztaReadOnly);
  EXPECT_EQ(user.GetTableAccessType(u"artikel"), qztaNone);
  EXPECT_EQ(user.GetTableAccessType(u"Lager"), qztaFull);
  EXPECT_EQ(user.GetTableAccessType(u"Notiz"), qztaFull);
  EXPECT_EQ(user.GetTableAccessType(u"Fehlt"), qztaFull);

  const String denied = u"Sie verfügen nicht über die ausreichenden Benutzerrechte um diesen Vorgang auszuführen.";
  // The set lists the access types that are enough. "Kunden" is read-only, so a set with only full
  // access is refused, while the next call also lists read-only and passes.
  EXPECT_EQ(MessageOf<EQZDEError>([&] { user.CheckSecurityException(u"Kunden", {qztaFull}, true); }), denied);
  EXPECT_EQ(MessageOf<EQZDEError>([&] { user.CheckSecurityException(u"Kunden", {qztaFull, qztaReadOnly}, false); }),
            u"<no exception>");
  user.SetIsAdmin(true);
  EXPECT_EQ(MessageOf<EQZDEError>([&] { user.CheckSecurityException(u"Kunden", {qztaFull}, true); }),
            u"<no exception>");
  // The last argument decides whether being an administrator overrides the table right. With
  // false, the read-only entry counts for an administrator as well.
  EXPECT_EQ(MessageOf<EQZDEError>([&] { user.CheckSecurityException(u"Kunden", {qztaFull}, false); }), denied);
}

TEST(EnvironmentUserInfo, PoliciesAndClear) {
  TQZDEUserInfo_QVL user;
  user.Policies().Add(u"deny_export");
  user.SetLogin(u"anna");
  user.SetPassword(u"geheim");
  EXPECT_TRUE(user.PolicyExists(u"DENY_EXPORT"));
  // A policy is a prohibition: the check throws if the user has it and passes if it is absent.
  EXPECT_EQ(MessageOf<EQZDEError>([&] { user.CheckPolicyException(u"deny_export"); }),
            u"Diese Aktion wurde für diesen Benutzer deaktviert.");
  EXPECT_EQ(MessageOf<EQZDEError>([&] { user.CheckPolicyException(u"other"); }), u"<no exception>");
  user.Clear();
  EXPECT_FALSE(user.PolicyExists(u"deny_export"));
  EXPECT_EQ(user.Login(), u"");
  EXPECT_EQ(user.Password(), u"geheim");  // Clear keeps the remembered password
}

TEST(EnvironmentUserInfo, ARejectedUserHasNoAccessUntilCleared) {
  TQZDEUserInfo_QVL user;
  user.SetRejected(true);
  // No right was set for this table, which would normally mean full access, so the rejection has
  // to take precedence over the missing entry.
  EXPECT_EQ(user.GetTableAccessType(u"kunden"), qztaNone);
  user.Clear();
  EXPECT_EQ(user.GetTableAccessType(u"kunden"), qztaFull);
}

TEST(EnvironmentDigest, LowerCaseHexOfTheAnsiBytes) {
  // Twenty digest bytes become forty lower case digits. The case matters, because the logon
  // compares the stored digest exactly.
  EXPECT_EQ(Digest(u""), u"da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Digest(u"abc"), u"a9993e364706816aba3e25717850c26c9cd0d89d");
  // "ä" is one byte (0xE4) in the ANSI code page, not two as in UTF-8.
  EXPECT_EQ(Digest(u"\u00e4"), Digest(platform::rtl::AnsiToString("\xe4", platform::rtl::kCodePage1252)));
  // Rules out that the comparison above holds only because both sides came back empty.
  EXPECT_NE(Digest(u"\u00e4"), u"");
}

// ---------------------------------------------------------- components

using EnvironmentOpen = TEnvironmentTest;

TEST_F(EnvironmentOpen, WithoutComponentsEveryOperationNeedsADatabase) {
  Env->SetDataBases(nullptr, nullptr, nullptr);
  EXPECT_EQ(MessageOf<EQZDEError>([&] { Env->CheckDataBase(); }), u"Keine Datenbank.");
  EXPECT_EQ(MessageOf<EQZDEError>([&] { Env->ExecSQL(u"DELETE FROM [kunden]"); }), u"Keine Datenbank.");
  EXPECT_EQ(MessageOf<EQZDEError>([&] { Env->GetScalar(u"SELECT 1 FROM [kunden]", u""); }), u"Keine Datenbank.");
  // A single missing component, here the read-only one in the middle, is refused just like three
  // missing ones.
  Env->SetDataBases(RW.get(), nullptr, Temp.get());
  EXPECT_EQ(MessageOf<EQZDEError>([&] { Env->CheckDataBase(); }), u"Keine Datenbank.");
}

TEST_F(EnvironmentOpen, ComponentsAreNamedAndSetUp) {
  ASSERT_EQ(OpenDataBase(), 0);
  EXPECT_TRUE(RW->Connected());
  EXPECT_TRUE(RO->Connected());
  EXPECT_TRUE(Temp->Connected());

  // The names get "_" and the session number from AutoDatabaseName.
  const String rwName = u"RW_Test App_db_" + platform::rtl::IntToStr(RW->SessionNumber());
  // The session number is known only after the open, so the expected name is put together here and
  // not written as a constant.
  EXPECT_EQ(RW->DatabaseName(), rwName);
  EXPECT_EQ(RO->DatabaseName(), u"RO_Test App_db_" + platform::rtl::IntToStr(RO->SessionNumber()));
  EXPECT_TRUE(RW->AutoDatabaseName());
  EXPECT_TRUE(RO->AutoDatabaseName());
  EXPECT_FALSE(Temp->AutoDatabaseName());
  EXPECT_EQ(RW->FlushMode(), TQvlFlushMode::tfmSecure);
  EXPECT_FALSE(RW->ReadOnly());
  EXPECT_TRUE(RO->ReadOnly());
  EXPECT_FALSE(Temp->ReadOnly());
  EXPECT_EQ(RW->Location(), Location);
  EXPECT_EQ(RO->Location(), Location);
  // This timeout applies while the environment is open; closing sets other values, which the close
  // test below checks.
  EXPECT_EQ(RW->LockingTimeout(), 15000);
  EXPECT_EQ(RO->LockingTimeout(), 15000);
  EXPECT_FALSE(RW->CaseSensitive());
  EXPECT_EQ(RW->ConnectionName(), platform::rtl::LowerCase(GetWindowsUserName(NameSamCompatible)) + u"@" +
                                      platform::rtl::UpperCase(GetComputerNameStr()));

  // "TEMP_" + application + "_" + folder, blanks replaced, a random suffix;
  // its folder lies in the private temporary folder.
  const String tempName = Temp->DatabaseName();
  // The fixed part "TEMP_Test_App_db." has 17 characters and the random suffix three, which gives
  // 20 in total. The ABC only stands in for the length.
  ASSERT_EQ(tempName.size(), String(u"TEMP_Test_App_db.ABC").size());
  EXPECT_EQ(tempName.substr(0, 17), u"TEMP_Test_App_db.");
  for (const char16_t c : tempName.substr(17)) EXPECT_TRUE((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'));
  // The database name doubles as the folder name, so a new suffix also means a new folder.
  EXPECT_EQ(Temp->Location(), Env->GetTempFolder() + tempName);
  EXPECT_TRUE(platform::os::DirectoryExists(Temp->Location()));
}

TEST_F(EnvironmentOpen, CloseDisconnectsAndRemovesTheTemporaryFolder) {
  ASSERT_EQ(OpenDataBase(), 0);
  // Remembered before closing, because the test still needs the path once the component has been
  // reset.
  const String tempLocation = Temp->Location();
  ASSERT_TRUE(platform::os::DirectoryExists(tempLocation));
  Env->CloseDataBase();
  EXPECT_FALSE(RW->Connected());
  EXPECT_FALSE(RO->Connected());
  EXPECT_FALSE(Temp->Connected());
  EXPECT_FALSE(platform::os::DirectoryExists(tempLocation));
  // Closing gives the two components different values: 5000 with the default flush mode for RW,
  // 100 with the fast one for RO.
  EXPECT_EQ(RW->LockingTimeout(), 5000);
  EXPECT_EQ(RW->FlushMode(), TQvlFlushMode::tfmDefault);
  EXPECT_EQ(RO->LockingTimeout(), 100);
  EXPECT_EQ(RO->FlushMode(), TQvlFlushMode::tfmFast);

  // A second logon on the same components works and gets a new folder.
  ASSERT_EQ(OpenDataBase(), 0);
  EXPECT_NE(Temp->Location(), tempLocation);
}

TEST_F(EnvironmentOpen, OpeningAgainWithoutCloseRemovesTheEarlierTemporaryFolder) {
  ASSERT_EQ(OpenDataBase(), 0);
  // No CloseDataBase follows, so the second open itself has to remove this folder or it would be
  // left behind.
  const String first = Temp->Location();
  ASSERT_EQ(OpenDataBase(), 0);
  EXPECT_FALSE(platform::os::DirectoryExists(first));
  EXPECT_TRUE(platform::os::DirectoryExists(Temp->Location()));
}

TEST_F(EnvironmentOpen, FilesToCleanUpGoWithTheEnvironment) {
  WriteFile(u"weg.txt", "x");
  Env->FilesToCleanUp().Add(Folder + u"weg.txt");
  // This file was never created; a listed name without a file must not disturb the cleanup.
  Env->FilesToCleanUp().Add(Folder + u"gibtsnicht.txt");
  // The files are deleted when the environment is destroyed, so the reset has to come before the
  // check.
  Env.reset();
  EXPECT_FALSE(platform::os::FileExists(Folder + u"weg.txt"));
}

TEST(EnvironmentOpenSystem, SystemLevelReadsNoUserTable) {
  // Declared before the bench and therefore destroyed after it, which keeps the scratch folder
  // available while the bench shuts down.
  TEnvironmentScope scope;
  TEnvironmentBench bench(scope.Scratch.Dir);
  bench.CreateDataBase(false);  // no _sec01 at all
  // At system level the given name and password are not looked up, so the open succeeds without
  // _sec01 and leaves the login empty.
  EXPECT_EQ(bench.OpenDataBase(u"wer", u"auch", alSystem), 0);
  EXPECT_EQ(bench.Env->UserInfo().Login(), u"");
  EXPECT_FALSE(bench.Env->UserInfo().IsAdmin());
  // Without user tables the user check fails with the engine's error.
  int32_t result = 0;
  EXPECT_THROW(bench.Env->OpenDataBase(bench.Location, false, u"wer", u"auch", alStandard, result),
               std::exception);
}

// ---------------------------------------------------------------- logon

struct TLogonUser {
  const char16_t* Login;
  const char16_t* Password;  // hashed unless Raw
  bool IsAdmin;
  bool IsInactive;
  // Stores the password text as it is. The cases need this for an empty stored password and for a
  // digest in upper case.
  bool Raw;
};

struct TLogonCase {
  const char* Name;
  // An empty list leaves the user table empty, which leads to the default administrator.
  std::vector<TLogonUser> Users;
  const char16_t* UserName;
  const char16_t* Password;
  TQZDEAccessLevel Level;
  int32_t Result;         // expected code; ignored when Error is set
  // The spelling stored in the table, not the one typed at logon: "anna" logs on as "Anna". Empty
  // after a refusal.
  const char16_t* Login;  // expected login afterwards
  bool IsAdmin;
  const char16_t* Error;  // expected EQZDEError, or nullptr
};

// Combines the fixture with a parameter, so each row runs as a test of its own with a fresh
// environment and database.
class EnvironmentLogon : public TEnvironmentTest, public ::testing::WithParamInterface<TLogonCase> {};

TEST_P(EnvironmentLogon, Case) {
  const TLogonCase& c = GetParam();
  for (const TLogonUser& u : c.Users) {
    // Users are added before the open, because the logon reads the table at that moment.
    AddUser(u.Login, u.Raw ? String(u.Password) : Digest(u.Password), u.IsAdmin, u.IsInactive);
  }
  // A value that no row expects, so a result that was never written cannot be mistaken for a code.
  int32_t result = -999;
  const String error = MessageOf<EQZDEError>(
      [&] { Env->OpenDataBase(Location, false, c.UserName, c.Password, c.Level, result); });
  if (c.Error != nullptr) {
    EXPECT_EQ(error, c.Error);
  } else {
    EXPECT_EQ(error, u"<no exception>");
    EXPECT_EQ(result, c.Result);
  }
  EXPECT_EQ(Env->UserInfo().Login(), c.Login);
  EXPECT_EQ(Env->UserInfo().IsAdmin(), c.IsAdmin);
  // The databases stay open whatever the result.
  EXPECT_TRUE(RW->Connected());
  EXPECT_TRUE(RO->Connected());
  // Only an accepted logon grants table access.
  const bool accepted = c.Error == nullptr && c.Result == 0;
  EXPECT_EQ(Env->UserInfo().GetTableAccessType(u"kunden"), accepted ? qztaFull : qztaNone);
  // Only a checked password is remembered (not the default administrator's).
  EXPECT_EQ(Env->UserInfo().Password(), accepted && !c.Users.empty() ? String(c.Password) : String());
}

// Included in most rows that test an ordinary user. If no administrator existed, that user would
// become one, as the row NoAdministratorsMakesEveryoneOne shows.
const TLogonUser kAdmin{u"Chef", u"boss", true, false, false};

// A refusal usually comes back as code 1. Only a correct logon by a non-administrator at
// administrator level throws, while a wrong password at that level still gives code 1. Two logins
// that differ only in case are refused even with the right password. The inactive flag blocks an
// ordinary user but not an administrator. The row names become test names, so they must be unique
// and consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvironmentLogon,
    ::testing::Values(
        TLogonCase{"EmptyUserTable", {}, u"wer", u"egal", alStandard, 0, u"admin", true, nullptr},
        TLogonCase{"EmptyUserTableAdminLevel", {}, u"wer", u"egal", alAdmin, 0, u"admin", true, nullptr},
        TLogonCase{"RightPassword", {kAdmin, {u"Anna", u"geheim", false, false, false}}, u"anna", u"geheim",
                   alStandard, 0, u"Anna", false, nullptr},
        TLogonCase{"WrongPassword", {kAdmin, {u"Anna", u"geheim", false, false, false}}, u"anna", u"falsch",
                   alStandard, 1, u"", false, nullptr},
        TLogonCase{"UnknownUser", {kAdmin}, u"niemand", u"", alStandard, 1, u"", false, nullptr},
        TLogonCase{"UpperCaseDigestNeverMatches",
                   {kAdmin, {u"Anna", u"A9993E364706816ABA3E25717850C26C9CD0D89D", false, false, true}}, u"anna",
                   u"abc", alStandard, 1, u"", false, nullptr},
        TLogonCase{"DuplicateLoginInAnyCase",
                   {kAdmin, {u"Anna", u"geheim", false, false, false}, {u"ANNA", u"geheim", false, false, false}},
                   u"anna", u"geheim", alStandard, 1, u"", false, nullptr},
        TLogonCase{"NoPasswordAndEmptyGiven", {kAdmin, {u"Anna", u"", false, false, true}}, u"Anna", u"",
                   alStandard, 0, u"Anna", false, nullptr},
        TLogonCase{"EmptyPasswordAgainstADigest", {kAdmin, {u"Anna", u"geheim", false, false, false}}, u"Anna",
                   u"", alStandard, 1, u"", false, nullptr},
        TLogonCase{"PasswordAgainstNoPassword", {kAdmin, {u"Anna", u"", false, false, true}}, u"Anna", u"x",
                   alStandard, 1, u"", false, nullptr},
        TLogonCase{"InactiveUser", {kAdmin, {u"Anna", u"geheim", false, true, false}}, u"anna", u"geheim",
                   alStandard, 1, u"", false, nullptr},
        TLogonCase{"InactiveAdministratorStillLogsOn", {{u"Chef", u"boss", true, true, false}}, u"chef", u"boss",
                   alStandard, 0, u"Chef", true, nullptr},
        TLogonCase{"NoAdministratorsMakesEveryoneOne", {{u"Anna", u"geheim", false, false, false}}, u"anna",
                   u"geheim", alAdmin, 0, u"Anna", true, nullptr},
        TLogonCase{"AdminLevelRefusesAUser", {kAdmin, {u"Anna", u"geheim", false, false, false}}, u"anna",
                   u"geheim", alAdmin, 0, u"", false, kNoAdmin.c_str()},
        TLogonCase{"AdminLevelAcceptsAnAdministrator", {kAdmin}, u"CHEF", u"boss", alAdmin, 0, u"Chef", true,
                   nullptr},
        TLogonCase{"AdminWithWrongPasswordGetsCodeOne", {kAdmin}, u"chef", u"falsch", alAdmin, 1, u"", false,
                   nullptr}),
    [](const ::testing::TestParamInfo<TLogonCase>& info) { return std::string(info.param.Name); });

TEST_F(EnvironmentOpen, AcceptedUserGetsRightsAndPolicies) {
  AddUser(u"Chef", Digest(u"boss"), true);
  AddUser(u"Anna", Digest(u"geheim"));
  // The login is written differently from the user's own "Anna", which shows that rights are
  // matched without regard to case.
  AddRight(u"ANNA", u"kunden", 1);
  AddRight(u"anna", u"positionen", 2);
  // Belongs to another login and must not reach anna, who therefore keeps full access to _options.
  AddRight(u"bert", u"_options", 2);
  AddPolicy(u"Anna", u"deny_export");
  AddPolicy(u"Chef", u"deny_changepassword");
  EXPECT_EQ(OpenDataBase(u"anna", u"geheim", alStandard), 0);
  const TQZDEUserInfo_QVL& user = Env->UserInfo();
  EXPECT_EQ(user.GetTableAccessType(u"Kunden"), qztaReadOnly);
  EXPECT_EQ(user.GetTableAccessType(u"positionen"), qztaNone);
  EXPECT_EQ(user.GetTableAccessType(u"_options"), qztaFull);
  EXPECT_TRUE(user.PolicyExists(u"deny_export"));
  EXPECT_FALSE(user.PolicyExists(u"deny_changepassword"));

  // An administrator's table rights are not read; the policies are.
  AddRight(u"chef", u"kunden", 2);
  // Rights and policies are read at logon, so the entry just added can only matter after a new
  // one.
  Env->CloseDataBase();
  EXPECT_EQ(OpenDataBase(u"chef", u"boss", alStandard), 0);
  // The stored value 2 would mean no access for an ordinary user.
  EXPECT_EQ(Env->UserInfo().GetTableAccessType(u"kunden"), qztaFull);
  EXPECT_TRUE(Env->UserInfo().PolicyExists(u"deny_changepassword"));
  EXPECT_EQ(Env->UserInfo().FullName(), u"");
}

TEST_F(EnvironmentOpen, EmptyUserTableGivesTheDefaultAdministrator) {
  // Neither the name nor the password exists anywhere; with an empty user table they are not
  // compared.
  ASSERT_EQ(OpenDataBase(u"irgendwer", u"x", alStandard), 0);
  EXPECT_EQ(Env->UserInfo().Login(), u"admin");
  EXPECT_EQ(Env->UserInfo().FullName(), u"Datenbankadmin");
  EXPECT_EQ(Env->UserInfo().Description(), u"Es sind keine Benutzer angelegt. Der Standardbenutzer hat alle Rechte.");
}

// ----------------------------------------------------------------- log

TEST_F(EnvironmentOpen, TheLogShowsEachLogonAndNoPassword) {
  AddUser(u"Chef", Digest(u"Sesam-123"), true);
  ASSERT_EQ(OpenDataBase(u"chef", u"Sesam-123", alStandard), 0);
  Env->CloseDataBase();
  ASSERT_EQ(OpenDataBase(u"chef", u"Falsch-456", alStandard), 1);
  Env->CloseDataBase();
  // Administrator level with a wrong password ends in a code and not in an exception, so the
  // marker text is the expected answer.
  ASSERT_EQ(MessageOf<EQZDEError>([&] { OpenDataBase(u"chef", u"Falsch-789", alAdmin); }), u"<no exception>");
  Env->CloseDataBase();
  Env.reset();  // writes what is still queued

  const auto lines = LogLines(Location + u"/log");
  std::vector<String> messages;
  for (const auto& cells : lines) {
    // Fatal, because the lines below index up to cell 7.
    ASSERT_EQ(cells.size(), 8u);
    EXPECT_EQ(cells[3], GetWindowsUserName(NameUserPrincipal));
    EXPECT_EQ(cells[4], platform::os::ExtractFileName(GetModulePath()));
    EXPECT_EQ(cells[5].size(), 5u);
    EXPECT_EQ(cells[6], u"chef");
    // Joins the severity in cell 1 with the message in cell 7, leaving out the cells that vary
    // from run to run.
    messages.push_back(cells[1] + u" " + cells[7]);
  }
  // Three sessions with three lines each make nine. A refused logon is followed by a logoff line
  // too, because the databases stay open until CloseDataBase.
  EXPECT_EQ(messages, (std::vector<String>{u"Inf Anmeldeversuch", u"Inf Anmeldung erfolgreich", u"Inf Abmeldung",
                                           u"Inf Anmeldeversuch", u"Wrn Anmeldung abgelehnt", u"Inf Abmeldung",
                                           u"Inf Anmeldeversuch", u"Wrn Anmeldung abgelehnt", u"Inf Abmeldung"}));
  for (const auto& cells : lines) {
    for (const String& cell : cells) {
      // Searches each cell for the part before the hyphen, so a shortened password would be
      // noticed as well as a complete one.
      EXPECT_EQ(cell.find(u"Sesam"), String::npos);
      EXPECT_EQ(cell.find(u"Falsch"), String::npos);
    }
  }
}

TEST_F(EnvironmentOpen, TheDefaultAdministratorIsLoggedAsAWarning) {
  ASSERT_EQ(OpenDataBase(u"jemand", u"", alStandard), 0);
  Env->CloseDataBase();
  Env.reset();
  std::vector<String> messages;
  // The message is the last cell of a line, so back() picks it without the cell count being
  // checked here.
  for (const auto& cells : LogLines(Location + u"/log")) messages.push_back(cells.back());
  EXPECT_EQ(messages,
            (std::vector<String>{u"Anmeldeversuch",
                                 u"Es sind keine Benutzer angelegt. Der Standardbenutzer hat alle Rechte.",
                                 u"Anmeldung erfolgreich", u"Abmeldung"}));
}

TEST_F(EnvironmentOpen, AServerLocationLogsIntoThePrivateFolder) {
  // The open itself fails (no server), but the attempt is logged where a
  // server database keeps its log.
  int32_t result = 0;
  // The part before the "@" names the database and becomes the log folder "lager"; the part after
  // it is the server.
  EXPECT_THROW(Env->OpenDataBase(u"lager@nirgendwo-srv", false, u"anna", u"", alStandard, result), EQZDEError);
  Env.reset();
  const auto lines = LogLines(Folder + u"private/log/lager");
  // Just the attempt is logged: the open fails before a result or a logoff could follow.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].back(), u"Anmeldeversuch");
}

// ------------------------------------------------------------ exclusive

// A session of its own that holds _sec01 open under a connection name.
struct THolderSession {
  // Each session needs its own database name, while the location may be shared. The database is
  // opened before the table that refers to it by that name.
  THolderSession(const String& aName, const String& aLocation, const String& aConnectionName) {
    Database.SetDatabaseName(aName);
    Database.SetLocation(aLocation);
    Database.SetConnectionName(aConnectionName);
    Database.Open();
    Table.SetDatabaseName(aName);
    Table.SetTableName(u"_sec01");
    Table.Open();
  }
  TQvlDatabase Database;
  // Declared after Database, so it is destroyed first and the table is gone before its database.
  TQvlTable Table;
};

TEST(EnvironmentExclusive, ASecondProcessKeepsTheExclusiveOpenOutAndEachOtherUserIsNamedOnce) {
  test_support::TTempFolder scratch(u"qzde-excl-");
  const String folder = scratch.Dir;
  // Forked before anything runs a thread; it tries the exclusive open
  // while this process holds the database, and writes the message down.
  TForkedChild child([folder]() -> int {
    // Each process sets up the engine library for itself; the parent does so only after the fork.
    engine::TQvlEngineLibraryScope library;
    TEnvironmentBench bench(folder);
    try {
      // Reaching the next line means that the exclusive open got through, and the exit code 1 then
      // fails the assertion in the parent. A refusal returns 0.
      bench.OpenDataBase(u"", u"", alSystem, true);
      return 1;
    } catch (const EQZDEError& e) {
      // The two processes share no memory after the fork, so the message travels through a file in
      // the common folder.
      bench.WriteFile(u"child.txt", StringToUtf8(e.Message()));
      return 0;
    }
  });

  engine::TQvlEngineLibraryScope library;
  String message;
  {
    TEnvironmentBench bench(folder);
    bench.CreateDataBase(true);
    // Two sessions of one user and one of another hold the user table.
    THolderSession holder(u"Holder", bench.Location, u"halter@PC7");
    // Has the same connection name as the first holder, so the message must merge the two sessions
    // into one entry.
    THolderSession sameUser(u"SameUser", bench.Location, u"halter@PC7");
    THolderSession other(u"Other", bench.Location, u"kollege@PC8");
    // The child runs while the three holders are still alive; they end only with this block, after
    // the message has been read.
    ASSERT_EQ(child.Run(), 0);
    std::ifstream in(StringToUtf8(folder + u"child.txt"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    message = Utf8ToString(text.str());
  }
  const String head =
      u"Für diesen Vorgang dürfen keine Applikationen gestartet oder andere Benutzer angemeldet sein. Stellen Sie "
      u"sicher, dass Sie momentan der einzige Benutzer sind und versuchen Sie es erneut.\r\nMomentan verbundene "
      u"Benutzer: ";
  // Fatal, because substr below throws if the message is shorter than the head.
  ASSERT_EQ(message.substr(0, head.size()), head) << StringToUtf8(message);
  // Each other user once; the refused session itself is none of them.
  const String users = message.substr(head.size());
  // The order of the names is left open, so both are accepted. A repeated name or the refused
  // session itself would match neither.
  EXPECT_TRUE(users == u"halter@PC7, kollege@PC8" || users == u"kollege@PC8, halter@PC7") << StringToUtf8(message);
}

TEST_F(EnvironmentOpen, ExclusiveOpenAloneSucceeds) {
  // The counterpart to the refusal above: with no other session present, the same call succeeds.
  // The temporary database is private to the session and is not opened exclusively.
  EXPECT_EQ(OpenDataBase(u"", u"", alSystem, true), 0);
  EXPECT_TRUE(RW->Exclusive());
  EXPECT_TRUE(RO->Exclusive());
  EXPECT_FALSE(Temp->Exclusive());
}

}  // namespace uqzde_qvl_test
}  // namespace
