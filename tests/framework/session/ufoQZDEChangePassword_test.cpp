// The change-password dialog on a real database: its form, every refusal
// with its exact warning, the stored digest of the new password as typed,
// the policies that allow an empty password or deny the change, and the
// first user offered on an empty user table.
#include "framework/session/ufoQZDEChangePassword.h"

#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "framework/session/uQZDESession.h"
#include "framework/ui/VOKPasswordEdit.h"
#include "framework/ui/uQZHTMLText.h"
#include "tests/framework/data/EnvironmentTestSupport.h"
#include "tests/platform/ui/UiTestSupport.h"

namespace {
namespace ufoQZDEChangePassword_test {

using framework::TfoQZDEChangePassword;
using framework::TQZDEnvironment_QVL;
using framework::TQZGDESession;
using framework::environment_test::TEnvironmentBench;
using framework::environment_test::TEnvironmentScope;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Variant;
using platform::ui::TMessageBoxScript;

std::string Show(const String& s) { return StringToUtf8(s); }
std::string Show(const QString& s) { return s.toStdString(); }
String Digest(const String& s) { return TQZDEnvironment_QVL::SHA1Encrypt(s); }

// A session loaded from a configuration whose shared folder holds the
// dictionary, its environment opened on the bench's database; the message
// boxes' texts are collected.
class ChangePasswordTest : public testing::Test, protected TEnvironmentScope {
 protected:
  ChangePasswordTest() : FBench(Scratch.Dir) {}

  void SetUp() override {
    setenv("XDG_CONFIG_HOME", StringToUtf8(Scratch.Dir + u"config").c_str(), 1);
    FBench.CreateDataBase(true);
    FBench.WriteFile(u"shared/dd.xml", framework::environment_test::kDictionaryXml);
    FBench.WriteFile(u"app.xml", "<application><name>Test</name><dd filename=\"dd.xml\"/><folders>"
                                 "<folder id=\"shared\"><standard>" + StringToUtf8(Scratch.Dir) +
                                     "shared</standard></folder>"
                                     "<folder id=\"private\"><standard>" + StringToUtf8(Scratch.Dir) +
                                     "private</standard></folder></folders><registry>"
                                     "<application root=\"HKEY_CURRENT_USER\" key=\"Software\\Quorvel\\PwApp\"/>"
                                     "<user root=\"HKEY_CURRENT_USER\" key=\"Software\\Quorvel\\PwUser\"/>"
                                     "</registry></application>");
    FSession.LoadConfig(Scratch.Dir + u"app.xml");
    ASSERT_TRUE(FSession.LoadSettings());
    Env().SetDataBases(FBench.RW.get(), FBench.RO.get(), FBench.Temp.get());
    TMessageBoxScript::ClearAnswers();
    TMessageBoxScript::SetOnShow([this](QWidget& box) {
      if (auto* message = qobject_cast<QMessageBox*>(&box)) FBoxes.push_back(Show(message->text()));
    });
    QObject::connect(&FDriver, &QTimer::timeout, [this] { Drive(); });
  }

  void TearDown() override {
    TMessageBoxScript::SetOnShow(nullptr);
    TMessageBoxScript::ClearAnswers();
    if (FSession.Environment()) {
      Env().CloseDataBase();
      Env().SetDataBases(nullptr, nullptr, nullptr);
    }
    unsetenv("XDG_CONFIG_HOME");
  }

  TQZDEnvironment_QVL& Env() { return *FSession.Environment(); }

  // Logs on through the session's environment; the result code.
  int32_t LogOn(const String& aUser, const String& aPassword) {
    int32_t result = -999;
    Env().OpenDataBase(FBench.Location, false, aUser, aPassword, framework::alStandard, result);
    return result;
  }
  String StoredPassword(const String& aLogin) {
    return Env().GetScalarAsString(u"SELECT [password] FROM [_sec01] WHERE [login]=:P1", {Variant(aLogin)}, u"");
  }

  // Runs aAct on the dialog once ShowDialog shows it.
  void WhenShown(std::function<void(TfoQZDEChangePassword&)> aAct) {
    FAct = std::move(aAct);
    FDriver.start(5);
  }
  void Drive() {
    auto* dialog = dynamic_cast<TfoQZDEChangePassword*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    FDriver.stop();
    auto act = std::move(FAct);
    act(*dialog);
  }

  bool ShowDialog() { return TfoQZDEChangePassword::ShowDialog(FSession, nullptr); }

  TEnvironmentBench FBench;
  TQZGDESession FSession;
  QTimer FDriver;
  std::function<void(TfoQZDEChangePassword&)> FAct;
  std::vector<std::string> FBoxes;
};

TEST_F(ChangePasswordTest, FormTextsAndSizes) {
  FBench.AddUser(u"Meier&Co", Digest(u"alt"));
  ASSERT_EQ(LogOn(u"meier&co", u"alt"), 0);
  bool checked = false;
  WhenShown([&](TfoQZDEChangePassword& d) {
    EXPECT_EQ(Show(d.windowTitle()), "Kennwort ändern");
    EXPECT_EQ(d.size(), QSize(405, 224));
    EXPECT_EQ(d.htUser->size(), QSize(355, 31));
    EXPECT_EQ(Show(d.htUser->Text()), "Benutzer: <b>Meier&amp;Co</b>");
    EXPECT_EQ(Show(d.lbNowPassword->text()), "Aktuelles Kennwort:");
    EXPECT_EQ(Show(d.lbNewPassword->text()), "Neues Kennwort:");
    EXPECT_EQ(Show(d.lbNewPassword1->text()), "Kennwort wiederholen:");
    EXPECT_EQ(Show(d.edNowPassword->placeholderText()), "Ihr jetziges Kennwort");
    EXPECT_EQ(Show(d.edNewPassword->placeholderText()), "Ihr neues Kennwort");
    EXPECT_EQ(Show(d.edNewPassword1->placeholderText()), "Bestätigen Sie das neue Kennwort");
    EXPECT_EQ(Show(d.btnChange->text()), "Kennwort ändern");
    EXPECT_EQ(Show(d.acChange->text()), "Kennwort ändern");
    EXPECT_EQ(Show(d.btnClose->text()), "Abbrechen");
    EXPECT_EQ(Show(d.acClose->text()), "Abbrechen");
    EXPECT_TRUE(d.btnChange->isDefault());
    EXPECT_EQ(d.focusWidget(), d.edNowPassword);
    // Each caption is shown whole and keeps a gap to its edit, which stays
    // inside the dialog.
    for (QLabel* label : {d.lbNowPassword, d.lbNewPassword, d.lbNewPassword1}) {
      SCOPED_TRACE(Show(label->text()));
      const QWidget* edit = label->buddy();
      ASSERT_NE(edit, nullptr);
      EXPECT_GE(label->width(), label->sizeHint().width());
      EXPECT_GE(edit->x() - (label->x() + label->width()), 6);
      EXPECT_LE(edit->x() + edit->width(), d.width() - 12);
      EXPECT_GE(edit->width(), 200);
    }
    qvl_ui_test::SaveScreenshot(d, QStringLiteral("changepassword_dialog"));
    checked = true;
    d.btnClose->click();
  });
  EXPECT_FALSE(ShowDialog());
  EXPECT_TRUE(checked);
  EXPECT_TRUE(FBoxes.empty());
  EXPECT_EQ(Show(StoredPassword(u"Meier&Co")), Show(Digest(u"alt")));
}

struct TChangeCase {
  const char* Name;
  const char16_t* Stored;  // the password whose digest is stored; null: none
  const char16_t* Policy;  // a policy of the user, or null
  const char16_t* Now;
  const char16_t* New;
  const char16_t* Repeated;
  const char* Box;         // the warning, or the confirmation on success
  bool Changed;
};

const TChangeCase kChangeCases[] = {
    {"WrongCurrent", u"alt", nullptr, u"falsch", u"neu", u"neu", "Das aktuelle Kennwort ist nicht korrekt.", false},
    {"EmptyCurrentAgainstStored", u"alt", nullptr, u"", u"neu", u"neu", "Das aktuelle Kennwort ist nicht korrekt.",
     false},
    {"CurrentInOtherCase", u"alt", nullptr, u"ALT", u"neu", u"neu", "Das aktuelle Kennwort ist nicht korrekt.", false},
    {"Mismatch", u"alt", nullptr, u"alt", u"neu1", u"neu2",
     "Das neue Kennwort stimmt nicht mit der Wiederholung überein.", false},
    {"RepetitionDiffersInBlanks", u"alt", nullptr, u"alt", u"neu", u"neu ",
     "Das neue Kennwort stimmt nicht mit der Wiederholung überein.", false},
    {"EmptyWithoutPolicy", u"alt", nullptr, u"alt", u"", u"", "Das neue Kennwort darf nicht leer sein.", false},
    {"BlanksWithoutPolicy", u"alt", nullptr, u"alt", u"   ", u"   ", "Das neue Kennwort darf nicht leer sein.",
     false},
    {"BlanksWithPolicy", u"alt", u"allow_emptypassword", u"alt", u"   ", u"   ", "Das Kennwort wurde geändert.",
     true},
    {"EmptyWithPolicy", u"alt", u"allow_emptypassword", u"alt", u"", u"", "Das Kennwort wurde geändert.", true},
    {"Success", u"alt", nullptr, u"alt", u" neu ", u" neu ", "Das Kennwort wurde geändert.", true},
    {"NoStoredPasswordNoCurrent", nullptr, nullptr, u"", u"neu", u"neu", "Das Kennwort wurde geändert.", true},
    {"NoStoredPasswordButCurrentGiven", nullptr, nullptr, u"x", u"neu", u"neu",
     "Das aktuelle Kennwort ist nicht korrekt.", false},
};

class ChangePasswordCaseTest : public ChangePasswordTest, public testing::WithParamInterface<TChangeCase> {};

TEST_P(ChangePasswordCaseTest, ChecksAndStores) {
  const TChangeCase& c = GetParam();
  const String before = c.Stored ? Digest(c.Stored) : String();
  FBench.AddUser(u"meier", before);
  if (c.Policy) FBench.AddPolicy(u"meier", c.Policy);
  ASSERT_EQ(LogOn(u"meier", c.Stored ? c.Stored : u""), 0);
  bool stayedOpen = false;
  WhenShown([&](TfoQZDEChangePassword& d) {
    d.edNowPassword->setText(QString::fromStdU16String(c.Now));
    d.edNewPassword->setText(QString::fromStdU16String(c.New));
    d.edNewPassword1->setText(QString::fromStdU16String(c.Repeated));
    TMessageBoxScript::QueueAnswer(platform::ui::mrOk);
    d.btnChange->click();
    stayedOpen = d.isVisible();
    if (stayedOpen) d.btnClose->click();
  });
  EXPECT_EQ(ShowDialog(), c.Changed);
  EXPECT_EQ(stayedOpen, !c.Changed);
  EXPECT_EQ(FBoxes, std::vector<std::string>{c.Box});
  // The digest of the new password exactly as typed, blanks included.
  EXPECT_EQ(Show(StoredPassword(u"meier")), Show(c.Changed ? Digest(c.New) : before));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangePasswordCaseTest, testing::ValuesIn(kChangeCases),
                         [](const testing::TestParamInfo<TChangeCase>& info) { return info.param.Name; });

// The login and the digest travel as parameters: a quote in the login
// neither breaks the statements nor reaches another row.
TEST_F(ChangePasswordTest, ALoginWithAQuoteChangesOnlyItsOwnRow) {
  FBench.AddUser(u"d'Arc", Digest(u"alt"));
  FBench.AddUser(u"dArc", Digest(u"alt"));
  ASSERT_EQ(LogOn(u"d'Arc", u"alt"), 0);
  WhenShown([&](TfoQZDEChangePassword& d) {
    d.edNowPassword->setText(QStringLiteral("alt"));
    d.edNewPassword->setText(QStringLiteral("neu'--"));
    d.edNewPassword1->setText(QStringLiteral("neu'--"));
    TMessageBoxScript::QueueAnswer(platform::ui::mrOk);
    d.btnChange->click();
  });
  EXPECT_TRUE(ShowDialog());
  EXPECT_EQ(Show(StoredPassword(u"d'Arc")), Show(Digest(u"neu'--")));
  EXPECT_EQ(Show(StoredPassword(u"dArc")), Show(Digest(u"alt")));
}

TEST_F(ChangePasswordTest, APasswordThatMayNotBeChangedIsRefusedBeforeTheDialog) {
  FBench.AddUser(u"meier", Digest(u"alt"));
  FBench.AddPolicy(u"meier", u"deny_changepassword");
  ASSERT_EQ(LogOn(u"meier", u"alt"), 0);
  TMessageBoxScript::QueueAnswer(platform::ui::mrOk);
  WhenShown([](TfoQZDEChangePassword& d) {
    ADD_FAILURE() << "the dialog was shown";
    d.btnClose->click();
  });
  EXPECT_FALSE(ShowDialog());
  FDriver.stop();
  EXPECT_EQ(FBoxes, std::vector<std::string>{"Der Benutzer darf dass Kennwort nicht ändern."});
}

TEST_F(ChangePasswordTest, AnEmptyUserTableOffersTheLastUserAsTheFirst) {
  ASSERT_EQ(LogOn(u"wer", u""), 0);
  FSession.RegUser().SaveString(u"", u"lruuser", u" Erster ");
  TMessageBoxScript::QueueAnswer(platform::ui::mrYes);
  WhenShown([&](TfoQZDEChangePassword& d) {
    EXPECT_EQ(Show(d.htUser->Text()), "Benutzer: <b>Erster</b>");
    d.edNewPassword->setText(QStringLiteral("start"));
    d.edNewPassword1->setText(QStringLiteral("start"));
    TMessageBoxScript::QueueAnswer(platform::ui::mrOk);
    d.btnChange->click();
  });
  EXPECT_TRUE(ShowDialog());
  EXPECT_EQ(FBoxes, (std::vector<std::string>{"Soll ein Benutzer mit dem Namen \" Erster \" erzeugt werden?",
                                              "Das Kennwort wurde geändert."}));
  EXPECT_EQ(Show(Env().GetScalarAsString(u"SELECT COUNT(*) FROM [_sec01]", u"")), "1");
  EXPECT_EQ(Show(Env().GetScalarAsString(u"SELECT [desc] FROM [_sec01] WHERE [login]='Erster'", u"")),
            "Standardbenutzer");
  EXPECT_EQ(Show(Env().GetScalarAsString(u"SELECT [isadmin] FROM [_sec01] WHERE [login]='Erster'", u"")), "1");
  EXPECT_EQ(Show(StoredPassword(u"Erster")), Show(Digest(u"start")));
}

TEST_F(ChangePasswordTest, AnEmptyUserTableWithoutAnswerYesStaysEmpty) {
  ASSERT_EQ(LogOn(u"wer", u""), 0);
  // No last user: nothing is asked.
  EXPECT_FALSE(ShowDialog());
  FSession.RegUser().SaveString(u"", u"lruuser", u"   ");
  EXPECT_FALSE(ShowDialog());
  EXPECT_TRUE(FBoxes.empty());
  // Asked, and No.
  FSession.RegUser().SaveString(u"", u"lruuser", u"zweiter");
  TMessageBoxScript::QueueAnswer(platform::ui::mrNo);
  EXPECT_FALSE(ShowDialog());
  EXPECT_EQ(FBoxes, std::vector<std::string>{"Soll ein Benutzer mit dem Namen \"zweiter\" erzeugt werden?"});
  EXPECT_EQ(Show(Env().GetScalarAsString(u"SELECT COUNT(*) FROM [_sec01]", u"")), "0");
}

}  // namespace ufoQZDEChangePassword_test
}  // namespace
