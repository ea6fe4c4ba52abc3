// The main-job command offscreen, as CI runs it: a fresh installation, the
// database made, filled and given its teacher by the maintenance add-on, the
// report form driven by the robot against the stand-in reporting service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

  test_support::TTempFolder Temp{u"host-mainjob-"};
  std::string Root = platform::rtl::StringToUtf8(Temp.Dir);
  std::string RunDir;
};

TEST_F(MainJobTest, SetsUpTheSchoolAndSendsTwoOfThreeReports) {
  const auto run = Run({});
  const std::string& out = run.Output;
  ASSERT_EQ(run.Code, 0) << out;
  EXPECT_TRUE(Contains(out, "== Neue Datenbank anlegen")) << out;
  EXPECT_TRUE(Contains(out, "-- Unfallanzeigen in der Liste: 3")) << out;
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
}

TEST_F(MainJobTest, AWrongTeacherPasswordWarnsAndOpensNoForm) {
  const auto run = Run({"--wrong-teacher-password"});
  EXPECT_EQ(run.Code, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "Benutzername oder Kennwort sind falsch.")) << run.Output;
  EXPECT_FALSE(Contains(run.Output, "== Unfallmeldungen exportieren")) << run.Output;
}

}  // namespace mainjob_test
}  // namespace
