// Both add-ons loaded into one host process, each with its own engine: the
// maintenance add-on creates and fills the database and writes to it while
// the report add-on holds the same database open; the report add-on sees
// that write on its next showing, through the database files alone.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "host/addonhost/AddOnLibrary.h"
#include "host/addonhost/Robot.h"
#include "platform/rtl/String.h"
#include "tests/framework/session/uQZDESessionTestSupport.h"
#include "tests/host/HostTestSupport.h"

namespace {
namespace bothlibraries_test {

using framework::session_test::TEnvVar;
using host_test::Contains;
using platform::rtl::Utf8ToString;

const std::string kSample = QVL_HOST_SAMPLE_DIR;
// Used as a digest in the row inserted for the teacher and as plain text in Show's parameters; the
// two must agree.
const std::string kTeacherPassword = "Kreide7Tafel";

// The digest the user table stores: SHA-1 of the (ASCII) password, hex.
std::string Sha1Hex(const std::string& aText) {
  // The text is passed as the shell's $0 instead of being pasted into the command, so quotes or
  // dollar signs in it are not interpreted. printf adds no newline, which would change the digest,
  // and substr drops the one behind the 40 hex digits.
  return host_test::RunProgram({"/bin/sh", "-c", "printf '%s' \"$0\" | sha1sum | cut -d' ' -f1", aText})
      .Output.substr(0, 40);
}

class BothLibrariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(Root + "/app");
    fs::create_directories(Root + "/tmp");
    fs::create_directories(Root + "/config/Schulverwaltung/private");
    fs::copy(kSample + "/config.xml", Root + "/app/config.xml");
    fs::copy(kSample + "/data.xml", Root + "/app/data.xml");
    fs::create_directories(Shared + "db");
    fs::copy(kSample + "/shared", Shared, fs::copy_options::recursive);
    fs::copy(kSample + "/addons", Root + "/addons", fs::copy_options::recursive);
    // A process can have one QApplication, so an existing one is used and Application stays empty.
    // argc and argv are static because QApplication keeps references to them for as long as it
    // lives.
    if (QApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "host_test";
      static char* argv[] = {name, nullptr};
      Application = std::make_unique<QApplication>(argc, argv);
    }
    std::string error;
    Tolmund = addonhost::TAddOnLibrary::Load(QVL_TOLMUND_LIBRARY, error);
    Brenvard = addonhost::TAddOnLibrary::Load(QVL_BRENVARD_LIBRARY, error);
    ASSERT_TRUE(Tolmund && Brenvard) << error;
  }

  // Both libraries are released here, while the application object, the environment variables and
  // the folder, which are members, still exist.
  void TearDown() override {
    Brenvard.reset();
    Tolmund.reset();
  }

  // Builds quoted name=value pairs separated by commas. aRest is appended as it stands, so the
  // caller quotes it, and no value may contain a double quote. An empty password still yields its
  // pair, as for the built-in administrator.
  std::string Comma(const std::string& aDatabaseUser, const std::string& aPassword, const std::string& aRest) const {
    return "\"config=" + Root + "/app/config.xml\",\"db=Schule\",\"username=" + aDatabaseUser + "\",\"password=" +
           aPassword + "\"," + aRest;
  }

  uint8_t Maintenance(const char* aExport, const std::string& aText) {
    return addonhost::CallExport(Tolmund->Export(aExport), aExport, 0,
                                 QString::fromStdString(aText).toStdU16String());
  }

  // Uses the other parameter form, one name=value per line. The call returns after the form has
  // closed, so whatever closes it must be set up beforehand.
  void Show() {
    const std::string text = "appconfigfile=" + Root + "/app/config.xml\r\naddonconfigfile=" + Root +
                             "/addons/brenvard.xml\r\naddonlevel=2\r\ntable=T45000\r\ncurrentdatabase=Schule\r\n"
                             "currentusername=lehrer\r\ncurrentpassword=" + kTeacherPassword;
    addonhost::CallExport(Brenvard->Export("Show"), "Show", 0, QString::fromStdString(text).toStdU16String());
  }

  // The robot is already started when it is returned. It writes to out, so the stream must outlive
  // it, and the caller keeps the pointer while dialogs need answers.
  std::unique_ptr<addonhost::TRobot> Robot(std::ostream& out) {
    addonhost::TRobotScript script;
    script.Acting = true;
    script.DatabaseName = QStringLiteral("Schule");
    script.ServiceUser = QStringLiteral("schule4711");
    script.ServicePassword = QStringLiteral("Pausenhof42");
    script.TimeOut = std::chrono::seconds(120);
    auto robot = std::make_unique<addonhost::TRobot>(script, out, nullptr);
    robot->Start();
    return robot;
  }

  // Members are initialised in this order: the folder, then Root from it, then the variables built
  // from Root. SetUp loads the libraries afterwards, so they find the environment in place.
  test_support::TTempFolder Temp{u"host-both-"};
  std::string Root = platform::rtl::StringToUtf8(Temp.Dir);
  TEnvVar Config{"XDG_CONFIG_HOME", Utf8ToString(Root + "/config")};
  TEnvVar Machine{"QVL_MACHINE_FOLDER", Utf8ToString(Root + "/machine")};
  TEnvVar MachineRegistry{"QVL_MACHINE_REGISTRY", Utf8ToString(Root + "/machine/registry")};
  TEnvVar TempDir{"TMPDIR", Utf8ToString(Root + "/tmp")};
  std::string Shared = Root + "/machine/Schulverwaltung/shared/";
  std::unique_ptr<QApplication> Application;
  std::unique_ptr<addonhost::TAddOnLibrary> Tolmund;
  std::unique_ptr<addonhost::TAddOnLibrary> Brenvard;
};

TEST_F(BothLibrariesTest, OneDatabaseTwoEnginesWritesSeenAcrossTheLibraries) {
  std::ostringstream setupOut;
  {
    auto robot = Robot(setupOut);
    EXPECT_EQ(Maintenance("datacheck", "\"config=" + Root + "/app/config.xml\""), 0);
    ASSERT_TRUE(std::filesystem::exists(Shared + "db/Schule")) << setupOut.str();
    Maintenance("xmlmerge", Comma("admin", "", "\"file=" + Root + "/app/data.xml\""));
    // An administrator first (while the built-in one still exists), then the
    // teacher as that administrator.
    const std::string insert =
        "INSERT INTO [_sec01] ([login],[fullname],[desc],[isadmin],[isinactive],[password]) VALUES ";
    Maintenance("execsql", Comma("admin", "", "\"sql=" + insert + "('verwaltung','','',1,0,:P1)\",\":P1=" +
                                                  Sha1Hex("Verwaltung1") + "\""));
    Maintenance("execsql", Comma("verwaltung", "Verwaltung1", "\"sql=" + insert + "('lehrer','','',0,0,:P1)\",\":P1=" +
                                                                  Sha1Hex(kTeacherPassword) + "\""));
  }

  // While the report form holds the database, the other library marks the
  // first report as sent.
  int listedWhileOpen = -1;
  // Show blocks while its form is open, so the work in between is done by a timer that runs in the
  // form's event loop. It looks every 50 ms until the form is active and its submit button
  // enabled.
  QTimer watch;
  watch.setInterval(50);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    QWidget* form = QApplication::activeModalWidget();
    auto* list = form != nullptr ? form->findChild<QTreeWidget*>(QStringLiteral("lvForms")) : nullptr;
    auto* submit = form != nullptr ? form->findChild<QAbstractButton*>(QStringLiteral("btnSubmit")) : nullptr;
    if (list == nullptr || submit == nullptr || !submit->isEnabled()) return;
    // Stopped before the calls below, so that a tick during them cannot run this handler again and
    // repeat the update.
    watch.stop();
    listedWhileOpen = list->topLevelItemCount();
    Maintenance("execsql",
                Comma("verwaltung", "Verwaltung1",
                      "\"sql=UPDATE [T45080] SET [BEZ]='Sturz auf dem Schulhof (Versendet: anderswo)' WHERE "
                      "[GUID]='{B1000000-0000-4000-8000-000000000001}'\""));
    // Queued, so the click runs after this handler has returned and the form is not closed from
    // under it.
    QMetaObject::invokeMethod(form->findChild<QAbstractButton*>(QStringLiteral("btnClose")), &QAbstractButton::click,
                              Qt::QueuedConnection);
  });
  watch.start();
  Show();
  // Still -1 if the handler never met a ready form; 3 is the count taken before the update.
  EXPECT_EQ(listedWhileOpen, 3) << setupOut.str();

  std::ostringstream showOut;
  {
    auto robot = Robot(showOut);
    // Must live until Show has returned. Its credentials are the user and password in the robot's
    // script, and the schema is passed only if the file exists.
    host_test::TReportService service(Root + "/service", "schule4711:Pausenhof42",
                                      std::filesystem::exists(Root + "/addons/brenvard/suaz_schema.xsd")
                                          ? Root + "/addons/brenvard/suaz_schema.xsd"
                                          : "");
    ASSERT_NE(service.Port, 0);
    host_test::PointSettingsAt(Root + "/addons/brenvard.xml", service.Port, service.CAFile);
    Show();
  }
  const std::string out = showOut.str();
  // The list had 3 entries before the update; the one marked as sent is gone, although another
  // library wrote that mark.
  EXPECT_TRUE(Contains(out, "-- Unfallanzeigen in der Liste: 2")) << out;
  EXPECT_FALSE(Contains(out, "Müller, Anna (3a)")) << out;
  // The report template arrives with the transmission.
  if (std::filesystem::exists(kSample + "/addons/brenvard/suaz.xml")) {
    EXPECT_TRUE(Contains(out, "1 Unfallanzeigen wurden erfolgreich übertragen.")) << out;
  }
}

}  // namespace bothlibraries_test
}  // namespace
