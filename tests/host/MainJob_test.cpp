// The main-job command offscreen, as CI runs it: a fresh installation, the
// database made, filled and given its administrator and teacher by the
// maintenance add-on, the report form driven by the robot against the
// stand-in reporting service; and the command's own options.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/components/QvlQuery.h"
#include "framework/data/uQZDE_Qvl.h"
#include "platform/data/Fields.h"
#include "platform/rtl/String.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/TempFolder.h"

namespace {
namespace mainjob_test {

using host_test::Contains;

class MainJobTest : public ::testing::Test {
 protected:
  host_test::TRunResult Run(const std::vector<std::string>& aOptions) {
    std::vector<std::string> argv{std::string(QVL_SOURCE_DIR) + "/scripts/run", "--build-dir", QVL_BUILD_DIR};
    argv.insert(argv.end(), aOptions.begin(), aOptions.end());
    auto result = host_test::RunProgram(
        argv, {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"TMPDIR", Root}});
    const auto at = result.Output.find("Ablage:");
    if (at != std::string::npos) {
      RunDir = result.Output.substr(at + 7, result.Output.find('\n', at) - at - 7);
      RunDir.erase(0, RunDir.find_first_not_of(' '));
    }
    return result;
  }

  // The users of the school database: login, administrator flag, digest.
  std::vector<std::vector<std::string>> Users() const {
    const engine::TQvlEngineLibraryScope engine;
    engine::components::TQvlDatabase db;
    db.SetDatabaseName(u"MainJobCheck");
    db.SetLocation(platform::rtl::Utf8ToString(RunDir + "/machine/Schulverwaltung/shared/db/Schule"));
    db.Open();
    engine::components::TQvlQuery query;
    query.SetDatabaseName(u"MainJobCheck");
    query.SetSQLW(u"SELECT [login],[isadmin],[password] FROM [_sec01] ORDER BY [login]");
    query.Open();
    std::vector<std::vector<std::string>> rows;
    for (; !query.Eof(); query.Next()) {
      std::vector<std::string> row;
      for (int32_t i = 0; i < query.FieldCount(); ++i)
        row.push_back(platform::rtl::StringToUtf8(query.Fields()[i].AsString()));
      rows.push_back(row);
    }
    return rows;
  }

  test_support::TTempFolder Temp{u"host-mainjob-"};
  std::string Root = platform::rtl::StringToUtf8(Temp.Dir);
  std::string RunDir;
};

TEST_F(MainJobTest, SetsUpTheSchoolAndSendsTwoOfThreeReports) {
  const auto run = Run({"--keep"});
  const std::string& out = run.Output;
  ASSERT_EQ(run.Code, 0) << out;
  EXPECT_TRUE(Contains(out, "== Neue Datenbank anlegen")) << out;
  EXPECT_TRUE(Contains(out, "-- Unfallanzeigen in der Liste: 3")) << out;
  // Letters beyond Latin-1 reach the report document whole.
  EXPECT_TRUE(Contains(out, "<PRSVTR>Ayşe Öztürk</PRSVTR>")) << out;
  // Before the form opens the command says where the credentials lie.
  const auto form = out.find("== libbrenvard.so Show");
  ASSERT_NE(form, std::string::npos) << out;
  EXPECT_LT(out.find("Zugangsdaten Meldedienst:  " + RunDir + "/secrets/service.credentials"), form) << out;
  EXPECT_LT(out.find("Administrator Datenbank:   " + RunDir + "/secrets/admin.credentials"), form) << out;
  EXPECT_TRUE(Contains(out, "Jensen, Freya (4a): Die Daten wurden gesendet, aber nicht akzeptiert. (Grund: ")) << out;
  EXPECT_TRUE(Contains(out, "2 Unfallanzeigen wurden erfolgreich übertragen.")) << out;
  const auto finalList = out.substr(out.rfind("-- Unfallanzeigen in der Liste:"));
  EXPECT_TRUE(Contains(finalList, "-- Unfallanzeigen in der Liste: 1")) << out;
  ASSERT_FALSE(RunDir.empty()) << out;
  EXPECT_EQ(std::filesystem::status(RunDir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  const std::string log = host_test::ReadTree(RunDir + "/machine/Schulverwaltung/shared/db/Schule/log");
  for (const char* line : {"Anmeldeversuch", "Anmeldung erfolgreich", "Abmeldung"})
    EXPECT_TRUE(Contains(log, line)) << line;
  const std::string show = host_test::ReadFile(RunDir + "/secrets/show.txt");
  const auto at = show.find("currentpassword=") + 16;
  const std::string password = show.substr(at, show.find('\r', at) - at);
  ASSERT_FALSE(password.empty());
  EXPECT_FALSE(Contains(log, password));
  EXPECT_FALSE(Contains(out, password));

  // An administrator stays for the maintenance by hand; its password lies
  // beside the others in a 0600 file.
  const std::string admin = RunDir + "/secrets/admin.credentials";
  EXPECT_EQ(std::filesystem::status(admin).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string adminPassword = host_test::ReadFile(admin);
  ASSERT_TRUE(adminPassword.starts_with("admin:")) << adminPassword;
  adminPassword = adminPassword.substr(6, adminPassword.find('\n') - 6);
  ASSERT_FALSE(adminPassword.empty());
  EXPECT_FALSE(Contains(out, adminPassword));
  const std::string adminDigest =
      platform::rtl::StringToUtf8(framework::TQZDEnvironment_QVL::SHA1Encrypt(platform::rtl::Utf8ToString(adminPassword)));
  const std::string teacherDigest =
      platform::rtl::StringToUtf8(framework::TQZDEnvironment_QVL::SHA1Encrypt(platform::rtl::Utf8ToString(password)));
  EXPECT_EQ(Users(), (std::vector<std::vector<std::string>>{{"admin", "1", adminDigest}, {"lehrer", "0", teacherDigest}}));

  // Every step's window in a folder of its own, every run: the progress
  // windows of the import and of both scripts too, which come and go while
  // the add-on works.
  for (const char* picture :
       {"1-datacheck/01-neue-datenbank-anlegen.png", "2-xmlmerge/01-fortschritt.png",
        "3-execsql-admin/01-fortschritt.png", "4-execsql-lehrer/01-fortschritt.png",
        "5-show/01-unfallmeldungen-exportieren.png", "5-show/02-unfallmeldungen-exportieren-ausgewaehlt.png"})
    EXPECT_TRUE(std::filesystem::exists(RunDir + "/screens/" + picture)) << picture << "\n" << out;
}

TEST_F(MainJobTest, AWrongTeacherPasswordWarnsAndOpensNoForm) {
  const auto run = Run({"--wrong-teacher-password"});
  EXPECT_EQ(run.Code, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "Benutzername oder Kennwort sind falsch.")) << run.Output;
  EXPECT_FALSE(Contains(run.Output, "== Unfallmeldungen exportieren")) << run.Output;
  // Without --keep the secrets are gone at the end; the rest stays.
  ASSERT_FALSE(RunDir.empty()) << run.Output;
  EXPECT_TRUE(std::filesystem::exists(RunDir + "/addonhost.log"));
  EXPECT_FALSE(std::filesystem::exists(RunDir + "/secrets"));
}

// Help and every bad command line answer at once, in one line for an error;
// nothing is built and no run folder is made.
TEST_F(MainJobTest, HelpPrintsTheUsageAndABadOptionGivesOneLine) {
  const auto help = Run({"--help"});
  EXPECT_EQ(help.Code, 0) << help.Output;
  EXPECT_TRUE(help.Output.starts_with("Usage: scripts/run ")) << help.Output;
  for (const char* option : {"--keep", "--preset", "--build-dir", "--auto"})
    EXPECT_TRUE(Contains(help.Output, option)) << option;

  struct Case {
    std::vector<std::string> Options;
    std::string Line;
  };
  for (const Case& c : std::vector<Case>{
           {{"--preset"}, "scripts/run: --preset needs a name (see scripts/run --help)"},
           {{"--preset", "--auto"}, "scripts/run: --preset needs a name (see scripts/run --help)"},
           {{"--preset", "gibtsnicht"},
            "scripts/run: no preset \"gibtsnicht\"; one of: default debug asan tsan (see scripts/run --help)"},
           {{"--build-dir"}, "scripts/run: --build-dir needs a folder (see scripts/run --help)"},
           {{"--build-dir", "/gibt/es/nicht"},
            "scripts/run: --build-dir: no folder \"/gibt/es/nicht\" (see scripts/run --help)"},
           {{"--gibtsnicht"}, "scripts/run: unknown argument \"--gibtsnicht\" (see scripts/run --help)"},
       }) {
    // The test's own --build-dir comes first; a later one replaces it.
    const auto run = Run(c.Options);
    EXPECT_EQ(run.Code, 2) << run.Output;
    EXPECT_EQ(run.Output, c.Line + "\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(Root));
}

}  // namespace mainjob_test
}  // namespace
