// The login dialog: its form and texts, the database list of the session
// (one fixed, none refused), the last database and user from the user's
// registry place and back, the Windows account as the last resort, and
// Alt+F4 that does not close it.
#include "framework/session/ufoQZDELogin.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include <QApplication>
#include <QImage>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "framework/rtl/SystemUtils.h"
#include "framework/session/uQZDESession.h"
#include "framework/ui/VOKPasswordEdit.h"
#include "tests/platform/ui/UiTestSupport.h"
#include "tests/support/TempFolder.h"

namespace {
namespace ufoQZDELogin_test {

using framework::TfoQZDELogin;
using framework::TQZGDESession;
using platform::rtl::String;
using platform::rtl::StringToUtf8;

std::string Show(const String& s) { return StringToUtf8(s); }
std::string Show(const QString& s) { return s.toStdString(); }

// A session on a shared folder of its own with a "db" folder, and the
// user's registry file in a private configuration folder.
class LoginDialogTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", StringToUtf8(FScratch.Dir + u"config").c_str(), 1);
    std::filesystem::create_directories(StringToUtf8(Db()));
    framework::TQZGDEFolder& shared = FSession.Folders().New();
    shared.SetID(u"shared");
    shared.SetStandard(FScratch.Dir + u"shared");
    FSession.RegUser().SetKey(u"Software\\Quorvel\\LoginTest");
    QObject::connect(&FDriver, &QTimer::timeout, [this] { Drive(); });
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  String Db() const { return FScratch.Dir + u"shared/db/"; }
  void AddFolder(const String& aName) const { std::filesystem::create_directories(StringToUtf8(Db() + aName)); }
  void AddServerDataBase(const String& aName, const char* aServer) const {
    std::ofstream(StringToUtf8(Db() + aName + u".xml"))
        << "<connection><server>" << aServer << "</server><filelocation>c:\\daten</filelocation></connection>";
  }

  // Runs aAct on the dialog once ShowLoginDialog shows it.
  void WhenShown(std::function<void(TfoQZDELogin&)> aAct) {
    FAct = std::move(aAct);
    FDriver.start(5);
  }
  void Drive() {
    auto* dialog = dynamic_cast<TfoQZDELogin*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    FDriver.stop();
    auto act = std::move(FAct);
    act(*dialog);
  }

  // Loads a configuration whose dictionary names the login picture
  // "bilder\login.png" in the shared folder.
  void LoadPictureConfiguration() {
    std::ofstream(StringToUtf8(FScratch.Dir + u"shared/dd.xml"))
        << "<environment><application><appname>Bild</appname><bitmapfile>bilder\\login.png</bitmapfile>"
           "</application><tables version=\"1\"/></environment>";
    std::ofstream(StringToUtf8(FScratch.Dir + u"app.xml"))
        << "<application><name>Bild</name><dd filename=\"dd.xml\"/><folders><folder id=\"shared\"><standard>"
        << StringToUtf8(FScratch.Dir) << "shared</standard></folder><folder id=\"private\"><standard>"
        << StringToUtf8(FScratch.Dir) << "private</standard></folder></folders><registry>"
        << "<user root=\"HKEY_CURRENT_USER\" key=\"Software\\Quorvel\\LoginTest\"/></registry></application>";
    FSession.LoadConfig(FScratch.Dir + u"app.xml");
    ASSERT_TRUE(FSession.LoadSettings());
  }

  bool ShowLogin() { return framework::ShowLoginDialog(FSession, nullptr, FDataBase, FUser, FPassword); }

  test_support::TTempFolder FScratch{u"qzde-login-"};
  TQZGDESession FSession;
  QTimer FDriver;
  std::function<void(TfoQZDELogin&)> FAct;
  String FDataBase;
  String FUser;
  String FPassword;
};

std::vector<std::string> Items(const QComboBox& aBox) {
  std::vector<std::string> items;
  for (int i = 0; i < aBox.count(); ++i) items.push_back(Show(aBox.itemText(i)));
  return items;
}

TEST_F(LoginDialogTest, FormTextsSizesAndCancel) {
  AddFolder(u"alpha");
  AddFolder(u"$intern");
  AddServerDataBase(u"k", "srv");
  FDataBase = u"ALPHA";
  FUser = u"meier";
  FPassword = u"pw";
  QCoreApplication::setApplicationName(QStringLiteral("Testanwendung"));
  bool checked = false;
  WhenShown([&](TfoQZDELogin& d) {
    EXPECT_EQ(Show(d.windowTitle()), "Anmeldung");
    EXPECT_EQ(d.size(), QSize(444, 253));
    EXPECT_EQ(d.imLogin->geometry(), QRect(0, 0, 444, 100));
    EXPECT_EQ(Show(d.lbDB->text()), "&Datenbank:");
    EXPECT_EQ(Show(d.lbName->text()), "&Benutzername:");
    EXPECT_EQ(Show(d.lbPwd->text()), "&Kennwort:");
    EXPECT_EQ(Show(d.btnConnect->text()), "Anmelden");
    EXPECT_EQ(Show(d.btnCancel->text()), "Abbrechen");
    EXPECT_TRUE(d.btnConnect->isDefault());
    EXPECT_EQ(d.lbDB->buddy(), d.cbDB);
    EXPECT_EQ(d.lbPwd->buddy(), d.edPwd);
    EXPECT_FALSE(d.lbApp->isEnabled());
    EXPECT_TRUE(d.lbApp->wordWrap());
    EXPECT_EQ(d.lbApp->font().pointSize(), 7);
    EXPECT_EQ(Show(d.lbApp->text()).rfind("Testanwendung", 0), 0u) << Show(d.lbApp->text());
    EXPECT_EQ(Items(*d.cbDB), (std::vector<std::string>{"alpha", "k@srv"}));
    EXPECT_EQ(Show(d.cbDB->currentText()), "alpha");
    EXPECT_TRUE(d.cbDB->isEnabled());
    EXPECT_TRUE(d.btnConnect->isEnabled());
    EXPECT_EQ(Show(d.edName->text()), "meier");
    EXPECT_EQ(Show(d.edPwd->text()), "pw");
    EXPECT_EQ(d.edPwd->echoMode(), QLineEdit::Password);
    // A name is given: the password is where the user starts.
    EXPECT_EQ(d.focusWidget(), d.edPwd);
    qvl_ui_test::SaveScreenshot(d, QStringLiteral("login_dialog"));
    checked = true;
    d.edName->setText(QStringLiteral("anders"));
    d.btnCancel->click();
  });
  EXPECT_FALSE(ShowLogin());
  EXPECT_TRUE(checked);
  EXPECT_EQ(Show(FDataBase), "ALPHA");
  EXPECT_EQ(Show(FUser), "meier");
  EXPECT_EQ(Show(FPassword), "pw");
  EXPECT_EQ(Show(FSession.RegUser().GetString(u"", u"lruuser", u"-")), "-");
}

TEST_F(LoginDialogTest, LastDataBaseAndUserComeFromTheRegistryAndGoBack) {
  AddFolder(u"alpha");
  AddFolder(u"beta");
  AddFolder(u"gamma");
  FSession.RegUser().SaveString(u"", u"lrudb", u"BETA");
  FSession.RegUser().SaveString(u"", u"lruuser", u"schulz");
  WhenShown([&](TfoQZDELogin& d) {
    EXPECT_EQ(Show(d.cbDB->currentText()), "beta");
    EXPECT_EQ(Show(d.edName->text()), "schulz");
    EXPECT_TRUE(d.edPwd->text().isEmpty());
    d.cbDB->setCurrentIndex(2);
    d.edName->setText(QStringLiteral("Krause "));
    d.edPwd->setText(QStringLiteral(" geheim"));
    d.btnConnect->click();
  });
  ASSERT_TRUE(ShowLogin());
  EXPECT_EQ(Show(FDataBase), "gamma");
  EXPECT_EQ(Show(FUser), "Krause ");
  EXPECT_EQ(Show(FPassword), " geheim");
  EXPECT_EQ(Show(FSession.RegUser().GetString(u"", u"lrudb", u"")), "gamma");
  EXPECT_EQ(Show(FSession.RegUser().GetString(u"", u"lruuser", u"")), "Krause ");
  // The password is never remembered.
  EXPECT_EQ(Show(FSession.RegUser().GetString(u"", u"lrupassword", u"-")), "-");
}

TEST_F(LoginDialogTest, AnUnknownDataBaseSelectsTheLastEntry) {
  AddFolder(u"alpha");
  AddFolder(u"beta");
  AddServerDataBase(u"k", "srv");
  FDataBase = u"weg";
  WhenShown([&](TfoQZDELogin& d) {
    EXPECT_EQ(Show(d.cbDB->currentText()), "k@srv");
    d.btnConnect->click();
  });
  ASSERT_TRUE(ShowLogin());
  EXPECT_EQ(Show(FDataBase), "k@srv");
}

TEST_F(LoginDialogTest, OneDataBaseIsFixed) {
  AddFolder(u"einzig");
  WhenShown([&](TfoQZDELogin& d) {
    EXPECT_EQ(Show(d.cbDB->currentText()), "einzig");
    EXPECT_FALSE(d.cbDB->isEnabled());
    EXPECT_TRUE(d.btnConnect->isEnabled());
    d.btnConnect->click();
  });
  ASSERT_TRUE(ShowLogin());
  EXPECT_EQ(Show(FDataBase), "einzig");
}

TEST_F(LoginDialogTest, NoDataBaseRefusesToLogOn) {
  WhenShown([&](TfoQZDELogin& d) {
    EXPECT_EQ(d.cbDB->count(), 0);
    EXPECT_FALSE(d.cbDB->isEnabled());
    EXPECT_FALSE(d.btnConnect->isEnabled());
    // Enter does not log on either.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(d.edPwd, &enter);
    EXPECT_TRUE(d.isVisible());
    d.btnCancel->click();
  });
  EXPECT_FALSE(ShowLogin());
}

TEST_F(LoginDialogTest, AltF4DoesNotCloseTheDialog) {
  AddFolder(u"alpha");
  WhenShown([&](TfoQZDELogin& d) {
    for (QWidget* target : {static_cast<QWidget*>(d.edPwd), static_cast<QWidget*>(&d)}) {
      QKeyEvent altF4(QEvent::KeyPress, Qt::Key_F4, Qt::AltModifier);
      QApplication::sendEvent(target, &altF4);
      EXPECT_TRUE(altF4.isAccepted());
      EXPECT_TRUE(d.isVisible());
    }
    QKeyEvent plainF4(QEvent::KeyPress, Qt::Key_F4, Qt::NoModifier);
    EXPECT_FALSE(d.FormShortCut(plainF4));
    d.btnCancel->click();
  });
  EXPECT_FALSE(ShowLogin());
}

// Without a remembered user the account name counts, without its domain.
TEST_F(LoginDialogTest, WithoutAnyUserTheAccountNameIsTaken) {
  AddFolder(u"alpha");
  String account = framework::GetWindowsUserName(framework::NameSamCompatible);
  if (const size_t slash = account.find(u'\\'); slash != String::npos) account.erase(0, slash + 1);
  WhenShown([&](TfoQZDELogin& d) {
    EXPECT_EQ(Show(d.edName->text()), Show(account));
    d.btnConnect->click();
  });
  ASSERT_TRUE(ShowLogin());
  EXPECT_EQ(Show(FUser), Show(account));
}

TEST_F(LoginDialogTest, ThePictureFillsItsAreaInProportion) {
  AddFolder(u"alpha");
  ASSERT_NO_FATAL_FAILURE(LoadPictureConfiguration());
  std::filesystem::create_directories(StringToUtf8(FScratch.Dir + u"shared/bilder"));
  QImage picture(888, 150, QImage::Format_RGB32);
  picture.fill(QColor(40, 90, 160));
  ASSERT_TRUE(picture.save(QString::fromStdU16String(FScratch.Dir + u"shared/bilder/login.png"), "PNG"));
  WhenShown([&](TfoQZDELogin& d) {
    const QPixmap shown = d.imLogin->pixmap();
    EXPECT_EQ(shown.size(), QSize(444, 75));
    EXPECT_EQ(d.imLogin->alignment(), Qt::AlignCenter);
    qvl_ui_test::SaveScreenshot(d, QStringLiteral("login_dialog_picture"));
    d.btnCancel->click();
  });
  EXPECT_FALSE(ShowLogin());
}

TEST_F(LoginDialogTest, AMissingPictureIsIgnored) {
  AddFolder(u"alpha");
  ASSERT_NO_FATAL_FAILURE(LoadPictureConfiguration());
  WhenShown([&](TfoQZDELogin& d) {
    EXPECT_TRUE(d.imLogin->pixmap().isNull());
    d.btnConnect->click();
  });
  EXPECT_TRUE(ShowLogin());
  EXPECT_EQ(Show(FDataBase), "alpha");
}

}  // namespace ufoQZDELogin_test
}  // namespace
