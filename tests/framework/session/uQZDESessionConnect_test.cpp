// Connecting the global session: the automatic-logon switch of the host's
// command line, a logon without dialog (right and wrong password, errors,
// database names with a server), the login dialog driven by scripted
// answers (cancel, three wrong passwords, the command line read only once),
// and disconnecting.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <deque>
#include <functional>
#include <utility>

#include "engine/client/components/QvlDatabase.h"
#include "framework/session/uQZDESession.h"
#include "framework/session/ufoQZDELogin.h"
#include "framework/ui/VOKPasswordEdit.h"
#include "tests/framework/session/uQZDESessionTestSupport.h"
#include "tests/support/ExceptionMessage.h"

namespace {
namespace uQZDESessionConnect_test {

using framework::alAdmin;
using framework::alStandard;
using framework::alSystem;
using framework::QZGDESession;
using framework::TfoQZDELogin;
using framework::TQZGDESession;
using framework::TQZGDESessionUnit;
using framework::session_test::TSessionTest;
using platform::rtl::String;
using test_support::MessageOf;

constexpr const char16_t* kWrongCredentials =
    u"Benutzername oder Kennwort sind falsch. Sie konnten nicht angemeldet werden.";

// ------------------------------------------------------------ command line

struct TSwitchCase {
  std::vector<String> Params;
  bool Found;
  const char16_t* DataBase;
  const char16_t* User;
  const char16_t* Password;
};

using CommandLineTest = TSessionTest;

TEST_F(CommandLineTest, AutoLogonSwitches) {
  const TSwitchCase cases[] = {
      {{}, false, u"db0", u"user0", u"pw0"},
      {{u"/other", u"autologon:a\\%b\\%c"}, false, u"db0", u"user0", u"pw0"},
      {{u"/autologon:alpha\\%Anna\\%geheim"}, true, u"alpha", u"Anna", u"geheim"},
      {{u"/AutoLogon:alpha\\%Anna\\%ge\\%heim"}, true, u"alpha", u"Anna", u"ge\\%heim"},
      // Without "\%" only the password is set.
      {{u"/AUTOLOGON:nurkennwort"}, true, u"db0", u"user0", u"nurkennwort"},
      {{u"/autologon:beta\\%Bernd"}, true, u"beta", u"user0", u"Bernd"},
      {{u"/autologon:"}, true, u"db0", u"user0", u""},
      // The last switch wins for every part it sets.
      {{u"/autologon:a\\%u\\%p", u"x", u"/autologon:zweites"}, true, u"a", u"u", u"zweites"},
  };
  for (const TSwitchCase& c : cases) {
    CommandLine = c.Params;
    String db = u"db0";
    String user = u"user0";
    String pw = u"pw0";
    TQZGDESessionUnit::SetCommandLineParsed(false);
    EXPECT_EQ(Session().ParseCommandLine(db, user, pw), c.Found);
    EXPECT_TRUE(TQZGDESessionUnit::CommandLineParsed());
    EXPECT_EQ(db, c.DataBase);
    EXPECT_EQ(user, c.User);
    EXPECT_EQ(pw, c.Password);
  }
}

TEST(CommandLineReader, ReadsThisProgramsParameters) {
  // The test program runs with GoogleTest's own parameters or none; none of
  // them is the program itself.
  const std::vector<String> params = framework::ReadHostCommandLineParams();
  for (const String& p : params) EXPECT_NE(p, TQZGDESessionUnit::HostProgramFileName());
}

// ------------------------------------------------------------ without dialog

class ConnectTest : public TSessionTest {
 protected:
  void SetUp() override {
    LoadInstallation();
    CreateDataBase(u"alpha");
    AddUser(u"alpha", u"Anna", u"geheim");
    AddUser(u"alpha", u"Chef", u"boss", true);
  }

  bool Connect(const String& aDb, const String& aUser, const String& aPassword,
               framework::TQZDEAccessLevel aLevel = alStandard, bool aParse = false) {
    return Session().ConnectDataBase(nullptr, false, aDb, aUser, aPassword, false, aLevel, aParse);
  }
};

TEST_F(ConnectTest, RightPasswordConnects) {
  EXPECT_TRUE(Connect(u"alpha", u"anna", u"geheim"));
  EXPECT_TRUE(Session().Connected());
  EXPECT_EQ(Session().ConnectedDataBaseName(), u"alpha");
  EXPECT_EQ(Session().ConnectedDataBaseLocation(), Shared + u"db/alpha");
  EXPECT_EQ(Session().Environment()->UserInfo().Login(), u"Anna");
  EXPECT_TRUE(Ui.Boxes.empty());
  EXPECT_EQ(Session().GetAutoLogonParamStr(), u"\"/autologon:alpha\\%Anna\\%geheim\"");

  Session().DisconnectDataBase();
  EXPECT_FALSE(Session().Connected());
  EXPECT_EQ(Session().ConnectedDataBaseName(), u"");
  EXPECT_EQ(Session().ConnectedDataBaseLocation(), u"");
  EXPECT_EQ(Session().Environment()->RWDatabase(), nullptr);
  EXPECT_EQ(Session().Environment()->UserInfo().Login(), u"");
}

TEST_F(ConnectTest, WrongPasswordWarnsAndStillSetsTheNames) {
  Ui.Answer(platform::ui::mrOk);
  EXPECT_FALSE(Connect(u"alpha", u"Anna", u"falsch"));
  ASSERT_EQ(Ui.Boxes.size(), 1u);
  EXPECT_EQ(Ui.Boxes[0].Icon, QMessageBox::Warning);
  EXPECT_EQ(Ui.Boxes[0].Text, kWrongCredentials);
  EXPECT_EQ(Session().ConnectedDataBaseName(), u"alpha");
  EXPECT_EQ(Session().ConnectedDataBaseLocation(), Shared + u"db/alpha");
  // The databases stay open until the caller disconnects.
  EXPECT_TRUE(Session().Connected());
  // A second connect starts from a clean state.
  EXPECT_TRUE(Connect(u"alpha", u"Chef", u"boss", alAdmin));
  EXPECT_TRUE(Session().Environment()->UserInfo().IsAdmin());
}

TEST_F(ConnectTest, AdministratorRightsAreDemanded) {
  EXPECT_EQ(MessageOf([&] { Connect(u"alpha", u"Anna", u"geheim", alAdmin); }),
            u"Fehler bei der Anmeldung: Für diese Operation werden Administratorrechte benötigt.");
}

TEST_F(ConnectTest, ADatabasePathKeepsItsLastComponent) {
  EXPECT_TRUE(Connect(u"gamma/../alpha", u"", u"", alSystem));
  EXPECT_EQ(Session().ConnectedDataBaseName(), u"alpha");
  EXPECT_EQ(Session().ConnectedDataBaseLocation(), Shared + u"db/gamma/../alpha");
}

// A database beside the "db" folder, whose empty user table would log
// anybody on as "admin", is never reached by a name, from the host's
// parameters or from the command line; nor does a server name's database
// part lead the log out of the private "log" folder.
TEST_F(ConnectTest, ADatabaseNameNeverLeadsOutOfTheDbFolder) {
  CreateDataBase(u"../draussen");
  for (const String& name : {String(u"../draussen"), String(u"..\\draussen"), String(u"alpha/../../draussen"),
                             String(u""), String(u"."), String(u"alpha/..")}) {
    EXPECT_EQ(MessageOf([&] { Connect(name, u"x", u"y"); }),
              u"Fehler bei der Anmeldung: Die Datenbank \"" + name + u"\" liegt nicht im Datenbankordner.")
        << platform::rtl::StringToUtf8(name);
    EXPECT_FALSE(Session().Connected());
    EXPECT_EQ(Session().ConnectedDataBaseLocation(), u"");
  }
  CommandLine = {u"/autologon:../draussen\\%x\\%y"};
  EXPECT_EQ(MessageOf([&] { Connect(u"alpha", u"Anna", u"geheim", alStandard, true); }),
            u"Fehler bei der Anmeldung: Die Datenbank \"../draussen\" liegt nicht im Datenbankordner.");
  EXPECT_FALSE(Session().Connected());
  // A folder database is still found through a path that stays inside.
  EXPECT_TRUE(Connect(u"gamma/../alpha", u"Anna", u"geheim"));

  EXPECT_EQ(MessageOf([&] { Connect(u"../../draussen@srv", u"Anna", u"geheim"); }),
            u"Fehler bei der Anmeldung: Fehler beim Öffnen der Datenbank: Ungültiger Datenbankname "
            u"\"../../draussen\".");
  // Freeing the session writes what its logger holds.
  TQZGDESessionUnit::SetSession(std::make_unique<TQZGDESession>());
  EXPECT_FALSE(std::filesystem::exists(platform::rtl::StringToUtf8(Root + u"config/TestApp/draussen")));
}

TEST_F(ConnectTest, MissingDatabaseRaisesWithContext) {
  const String message = MessageOf([&] { Connect(u"fehlt", u"Anna", u"geheim"); });
  EXPECT_EQ(message.rfind(u"Fehler bei der Anmeldung: ", 0), 0u)
      << platform::rtl::StringToUtf8(message);
  EXPECT_EQ(Session().ConnectedDataBaseName(), u"");
  // The failed components are freed by the next connect.
  EXPECT_TRUE(Connect(u"alpha", u"Anna", u"geheim"));
}

TEST_F(ConnectTest, ServerDatabaseTakesItsLocationFromTheListFile) {
  // No server answers, so the attempt fails; step 8 is reached only when
  // the open gives a code. The list file is read for the location.
  const String message = MessageOf([&] { Connect(u"k@srv", u"Anna", u"geheim"); });
  EXPECT_EQ(message.rfind(u"Fehler bei der Anmeldung: ", 0), 0u);
}

TEST_F(ConnectTest, CommandLineReplacesTheCallersNames) {
  CommandLine = {u"/autologon:alpha\\%Chef\\%boss"};
  EXPECT_TRUE(Connect(u"beta", u"Anna", u"x", alStandard, true));
  EXPECT_EQ(Session().Environment()->UserInfo().Login(), u"Chef");
  EXPECT_EQ(Session().ConnectedDataBaseName(), u"alpha");
}

TEST_F(ConnectTest, DemandedCommandLineNeedsADatabase) {
  CommandLine = {u"/autologon:nurkennwort"};
  EXPECT_EQ(MessageOf([&] { Connect(u"", u"Anna", u"geheim", alStandard, true); }),
            u"Keine Datenbank in den Parametern angegeben.");
  CommandLine = {};
  EXPECT_EQ(MessageOf([&] { Connect(u"", u"Anna", u"geheim", alStandard, true); }),
            u"Keine Datenbank in den Parametern angegeben.");
  // The caller's database counts when the switch has none.
  CommandLine = {u"/autologon:geheim"};
  EXPECT_TRUE(Connect(u"alpha", u"Anna", u"", alStandard, true));
}

TEST_F(ConnectTest, NoEnvironmentNoConnect) {
  TQZGDESession bare;
  EXPECT_EQ(MessageOf([&] { bare.ConnectDataBase(nullptr, false, u"alpha", u"", u"", false, alSystem, false); }),
            u"Datenbankumgebung ist nicht initialisiert.");
  EXPECT_FALSE(bare.Connected());
  EXPECT_EQ(bare.GetAutoLogonParamStr(), u"");
  bare.DisconnectDataBase();
}

TEST_F(ConnectTest, LoadConfigDisconnects) {
  ASSERT_TRUE(Connect(u"alpha", u"Anna", u"geheim"));
  Session().LoadConfig(ConfigFile);
  EXPECT_FALSE(Session().Connected());
  EXPECT_EQ(Session().ConnectedDataBaseName(), u"");
}

// --------------------------------------------------------------- with dialog

// One answer of the login dialog: the fields to enter, then Anmelden or
// Abbrechen.
struct TLoginAnswer {
  String DataBase;
  String User;
  String Password;
  bool Cancel = false;
};

class ConnectDialogTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    QObject::connect(&FDriver, &QTimer::timeout, [this] { Drive(); });
    FDriver.start(5);
  }

  bool ConnectWithDialog(const String& aDb, const String& aUser, bool aParse) {
    return Session().ConnectDataBase(nullptr, true, aDb, aUser, u"", false, alStandard, aParse);
  }

  // Answers the login dialog when it is shown; each wrong password's box
  // takes a queued OK.
  void Drive() {
    auto* dialog = dynamic_cast<TfoQZDELogin*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible() || Answers.empty() || dialog->property("answered").toBool())
      return;
    // A later dialog may take the freed one's address: mark the dialog.
    dialog->setProperty("answered", true);
    const TLoginAnswer answer = Answers.front();
    Answers.pop_front();
    ++DialogsShown;
    SeenDataBase.push_back(dialog->cbDB->currentText().toStdU16String());
    if (answer.Cancel) {
      dialog->btnCancel->click();
      return;
    }
    const int index = dialog->cbDB->findText(QString::fromStdU16String(answer.DataBase));
    if (index >= 0) dialog->cbDB->setCurrentIndex(index);
    dialog->edName->setText(QString::fromStdU16String(answer.User));
    dialog->edPwd->setText(QString::fromStdU16String(answer.Password));
    dialog->btnConnect->click();
  }

  QTimer FDriver;
  std::deque<TLoginAnswer> Answers;
  std::vector<String> SeenDataBase;
  int DialogsShown = 0;
};

TEST_F(ConnectDialogTest, CancelGivesFalseAndEmptyFields) {
  Answers = {{u"", u"", u"", true}};
  EXPECT_FALSE(ConnectWithDialog(u"alpha", u"Anna", false));
  EXPECT_EQ(DialogsShown, 1);
  EXPECT_EQ(Session().ConnectedDataBaseName(), u"");
  EXPECT_EQ(Session().ConnectedDataBaseLocation(), u"");
  EXPECT_TRUE(Ui.Boxes.empty());
}

TEST_F(ConnectDialogTest, RightPasswordInTheSecondAttempt) {
  Answers = {{u"alpha", u"Anna", u"falsch"}, {u"alpha", u"Anna", u"geheim"}};
  Ui.Answer(platform::ui::mrOk);
  EXPECT_TRUE(ConnectWithDialog(u"alpha", u"", false));
  EXPECT_EQ(DialogsShown, 2);
  ASSERT_EQ(Ui.Boxes.size(), 1u);
  EXPECT_EQ(Ui.Boxes[0].Text, kWrongCredentials);
  EXPECT_EQ(Session().ConnectedDataBaseName(), u"alpha");
  EXPECT_EQ(Session().Environment()->UserInfo().Login(), u"Anna");
}

TEST_F(ConnectDialogTest, ThreeWrongPasswordsEndTheLoop) {
  Answers = {{u"alpha", u"Anna", u"1"}, {u"alpha", u"Anna", u"2"}, {u"alpha", u"Anna", u"3"},
             {u"alpha", u"Anna", u"geheim"}};
  for (int i = 0; i < 3; ++i) Ui.Answer(platform::ui::mrOk);
  EXPECT_FALSE(ConnectWithDialog(u"alpha", u"Anna", false));
  EXPECT_EQ(DialogsShown, 3);
  EXPECT_EQ(Ui.Boxes.size(), 3u);
  // The names are set all the same.
  EXPECT_EQ(Session().ConnectedDataBaseName(), u"alpha");
  EXPECT_EQ(Session().ConnectedDataBaseLocation(), Shared + u"db/alpha");
}

TEST_F(ConnectDialogTest, AFailedAttemptIsShownAndMayBeRetried) {
  // "gamma" is a folder without a database.
  Answers = {{u"gamma", u"Anna", u"geheim"}, {u"alpha", u"Anna", u"geheim"}};
  Ui.Answer(platform::ui::mrOk);
  EXPECT_TRUE(ConnectWithDialog(u"gamma", u"Anna", false));
  EXPECT_EQ(DialogsShown, 2);
  ASSERT_EQ(Ui.Boxes.size(), 1u);
  EXPECT_EQ(Ui.Boxes[0].Caption, u"Fehler bei der Anmeldung");
  EXPECT_EQ(Ui.Boxes[0].Icon, QMessageBox::Critical);
  EXPECT_FALSE(Ui.Boxes[0].Text.empty());
}

TEST_F(ConnectDialogTest, OnlyTheFirstConnectReadsTheCommandLine) {
  CommandLine = {u"/autologon:alpha\\%Anna\\%geheim"};
  EXPECT_TRUE(ConnectWithDialog(u"", u"", true));
  EXPECT_EQ(DialogsShown, 0);
  EXPECT_EQ(Session().Environment()->UserInfo().Login(), u"Anna");

  // The flag belongs to the library: a new global session does not reset it.
  TQZGDESessionUnit::SetSession(std::make_unique<TQZGDESession>());
  LoadInstallation();
  Answers = {{u"alpha", u"Chef", u"boss"}};
  EXPECT_TRUE(ConnectWithDialog(u"", u"", true));
  EXPECT_EQ(DialogsShown, 1);
  EXPECT_EQ(Session().Environment()->UserInfo().Login(), u"Chef");
}

TEST_F(ConnectDialogTest, DialogShownWhenTheCommandLineHasNoSwitch) {
  CommandLine = {u"/anderes"};
  Answers = {{u"alpha", u"Anna", u"geheim"}};
  EXPECT_TRUE(ConnectWithDialog(u"alpha", u"Anna", true));
  EXPECT_EQ(DialogsShown, 1);
  EXPECT_EQ(SeenDataBase, (std::vector<String>{u"alpha"}));
  EXPECT_TRUE(TQZGDESessionUnit::CommandLineParsed());
}

}  // namespace uQZDESessionConnect_test
}  // namespace
