// The stand-in host program on its own: how it ends when library, export or
// files are wrong, and that the add-on receives the parameter text through
// the record (a refused add-on level asks its question, which the robot
// answers cautiously).
#include <gtest/gtest.h>

#include "tests/host/HostTestSupport.h"
#include "tests/support/TempFolder.h"
#include "platform/rtl/String.h"

namespace {
namespace addonhost_test {

using host_test::RunProgram;
using host_test::WriteFile;

class AddOnHostTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& aName) const { return Root + "/" + aName; }

  test_support::TTempFolder Temp{u"addonhost-"};
  std::string Root = platform::rtl::StringToUtf8(Temp.Dir);
  std::map<std::string, std::string> Env{{"QT_QPA_PLATFORM", "offscreen"},
                                         {"XDG_CONFIG_HOME", Root + "/config"},
                                         {"TMPDIR", Root}};
};

TEST_F(AddOnHostTest, WrongLibraryExportOrFilesEndItWithTheirCodes) {
  WriteFile(Path("params.txt"), "addonlevel=2\n");
  WriteFile(Path("open.txt"), "addonlevel=2\n", 0644);
  WriteFile(Path("robot.txt"), "database=Schule\n");
  WriteFile(Path("robot-open.txt"), "database=Schule\n", 0640);
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    int Code;
    const char* Says;
  };
  const std::string brenvard = QVL_BRENVARD_LIBRARY;
  const Case cases[] = {
      {"no library", {Path("fehlt.so"), "Show", Path("params.txt")}, 2, "fehlt.so"},
      {"not a library", {Path("params.txt"), "Show", Path("params.txt")}, 2, "addonhost:"},
      {"no such export", {brenvard, "datacheck", Path("params.txt")}, 2, "has no export datacheck"},
      {"parameters readable by others", {brenvard, "Show", Path("open.txt")}, 1, "mode 0600"},
      {"credentials readable by others", {brenvard, "Show", Path("params.txt"), "--auto", Path("robot-open.txt")}, 1,
       "mode 0600"},
      {"no parameter file", {brenvard, "Show", Path("fehlt.txt")}, 1, "cannot open"},
      {"too few arguments", {brenvard, "Show"}, 1, "usage:"},
      {"unknown option", {brenvard, "Show", Path("params.txt"), "--password", "x"}, 1, "unknown or incomplete option"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{QVL_ADDONHOST};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    const auto run = RunProgram(argv, Env);
    EXPECT_EQ(run.Code, c.Code) << c.Name << "\n" << run.Output;
    EXPECT_NE(run.Output.find(c.Says), std::string::npos) << c.Name << "\n" << run.Output;
  }
}

// Level 1 makes the add-on ask for an update: it read the text the host
// built; the robot says no, Show returns, the host unloads it and ends.
TEST_F(AddOnHostTest, TheAddOnReadsTheParameterTextAndTheRobotAnswersItsQuestion) {
  WriteFile(Path("params.txt"), "\xEF\xBB\xBF" "addonlevel=1\ncurrentusername=lehrer\n");
  WriteFile(Path("robot.txt"), "serviceuser=x\nservicepassword=y\n");
  const auto run = RunProgram({QVL_ADDONHOST, QVL_BRENVARD_LIBRARY, "Show", Path("params.txt"), "--auto",
                               Path("robot.txt"), "--screens", Path("screens")},
                              Env);
  EXPECT_EQ(run.Code, 0) << run.Output;
  EXPECT_NE(run.Output.find("Diese Erweiterung erfordert eine aktualisierte Version von TAVOLEX."), std::string::npos)
      << run.Output;
  EXPECT_NE(run.Output.find("-> Nein"), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("addonhost: Show result 0"), std::string::npos) << run.Output;
  EXPECT_TRUE(std::filesystem::exists(Path("screens/01-warnung.png")) ||
              !std::filesystem::is_empty(Path("screens")))
      << run.Output;
}

}  // namespace addonhost_test
}  // namespace
