// The change-password dialog: every statement reaches the user table with
// quoted names and positional parameters; passwords are stored as SHA-1
// digests of the text as typed.
#include "framework/session/ufoQZDEChangePassword.h"

#include <algorithm>
#include <initializer_list>

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

#include "framework/data/uQZDE_Qvl.h"
#include "framework/session/uQZDESession.h"
#include "framework/ui/VOKPasswordEdit.h"
#include "framework/ui/uQZHTMLText.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/QtText.h"
#include "platform/ui/UiApplication.h"

namespace framework {

using platform::ui::MessageDlg;
using platform::ui::TMsgDlgBtn;
using platform::ui::TMsgDlgType;

namespace {

// Lets the logged-in user replace the password held in the user table after checking the current
// one. ShowDialog is the way in: it gets the environment, offers to create a first user when the
// table is empty, applies the policy that forbids a change, and only then runs the dialog modally.
// Showing the dialog fills in the login, and the two buttons trigger two actions whose handlers
// end the dialog with a modal result. The login and the policies come from the environment's
// UserInfo, so a user created on the way is the one the dialog then works on.
constexpr int kDialogWidth = 405;
constexpr int kDialogHeight = 224;
// The modal result of a dialog closed without change.
constexpr int kModalResultClose = 8;

constexpr StringView kUserTable = u"_sec01";
// ShowLoginDialog saves the user under the same value name, so a change here alone would leave
// CreateFirstUser without the name of the last login.
constexpr StringView kLastUserKey = u"lruuser";

using platform::ui::ToQString;
using platform::ui::FromQString;

// Turns a session without an environment into an exception, so the callers use the reference
// without a null test of their own.
TQZDEnvironment_QVL& EnvironmentOf(const TQZGDESession& aSession) {
  TQZDEnvironment_QVL* const env = aSession.Environment();
  if (!env) throw EQZDEError(u"Datenbankumgebung ist nicht initialisiert.");
  return *env;
}

void Warn(StringView aText) { MessageDlg(aText, TMsgDlgType::mtWarning, {TMsgDlgBtn::mbOK}); }

// The edit belongs to aParent. Its left edge and width are provisional, since PlaceCaptionColumn
// sets both again; y and height stay.
TVOKPasswordEdit* NewPasswordEdit(QWidget& aParent, const char16_t* aHint, int y) {
  auto* edit = new TVOKPasswordEdit(&aParent);
  edit->setGeometry(150, y, 240, 23);
  edit->setPlaceholderText(ToQString(aHint));
  return edit;
}

QLabel* NewPasswordLabel(QWidget& aParent, const char16_t* aCaption, QWidget& aBuddy) {
  auto* label = new QLabel(ToQString(aCaption), &aParent);
  // The buddy must already be placed, because the label takes its row from it. The offset of 3
  // centres 17 pixels of text beside a 23 pixel edit: (23 - 17) / 2 = 3.
  label->setGeometry(12, aBuddy.y() + 3, 136, 17);
  label->setBuddy(&aBuddy);
  return label;
}

// The captions' column is as wide as the widest caption in the dialog's
// font (at least 136); the edits follow after a gap and end at the margin.
void PlaceCaptionColumn(const std::initializer_list<QLabel*> aLabels, int aClientWidth) {
  constexpr int kLeft = 12;
  constexpr int kGap = 8;
  constexpr int kRightMargin = 15;
  int column = 136;
  for (const QLabel* label : aLabels) column = std::max(column, label->sizeHint().width());
  // With the minimum column of 136 the edits start at 12 + 136 + 8 = 156 and are 405 - 15 - 156 =
  // 234 wide. A caption of 160 moves them to 180 and narrows them to 210; the right edge stays at
  // 390, in line with btnClose.
  const int editLeft = kLeft + column + kGap;
  for (QLabel* label : aLabels) {
    // Each label passed in needs a buddy, as the pointer is used without a test.
    QWidget* const edit = label->buddy();
    label->setGeometry(kLeft, edit->y() + 3, column, std::max(17, label->sizeHint().height()));
    edit->setGeometry(editLeft, edit->y(), aClientWidth - kRightMargin - editLeft, edit->height());
  }
}

// On an empty user table, offers to create the user last logged in as the
// first (administrator) user. False when there is nobody to create or the
// user said No.
bool CreateFirstUser(TQZGDESession& aSession, TQZDEnvironment_QVL& aEnv) {
  const String name = aSession.RegUser().GetString(u"", kLastUserKey, u"");
  // The test is on the trimmed name, so a remembered name of blanks counts as nobody to create.
  if (platform::rtl::Trim(name).empty()) return false;
  if (MessageDlg(u"Soll ein Benutzer mit dem Namen \"" + name + u"\" erzeugt werden?", TMsgDlgType::mtWarning,
                 {TMsgDlgBtn::mbYes, TMsgDlgBtn::mbNo}) != platform::ui::mrYes) {
    return false;
  }
  // The name reaches the statement as a parameter, so quotes in it cannot break the SQL text. No
  // password is given for the new row; the dialog that follows lets the user set one.
  aEnv.ExecSQL(u"INSERT INTO " + aEnv.QuoteObject(kUserTable) + u" (" + aEnv.QuoteObject(u"login") + u"," +
                   aEnv.QuoteObject(u"desc") + u"," + aEnv.QuoteObject(u"isadmin") + u") VALUES (:P1,:P2,1)",
               {Variant(platform::rtl::Trim(name)), Variant(u"Standardbenutzer")});
  // The user continues as the row just stored: with the name untrimmed, a
  // later password change would update no row yet report success.
  aEnv.UserInfo().SetLogin(platform::rtl::Trim(name));
  return true;
}

}  // namespace

// Without an owner the dialog hangs on the application window once the UI has started, otherwise
// on nothing. Widgets and actions are children of the dialog, which deletes them, so the raw
// pointer members need no cleanup.
TfoQZDEChangePassword::TfoQZDEChangePassword(TQZGDESession& aSession, QWidget* aOwner)
    : QDialog(aOwner ? aOwner : (platform::ui::IsStarted() ? platform::ui::ApplicationWindow() : nullptr)),
      FSession(aSession) {
  setWindowTitle(ToQString(u"Kennwort ändern"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kDialogWidth, kDialogHeight);

  htUser = new TQZHTMLText(this);
  htUser->SetAutoSize(false);
  htUser->setGeometry(12, 12, 355, 31);

  edNowPassword = NewPasswordEdit(*this, u"Ihr jetziges Kennwort", 58);
  edNewPassword = NewPasswordEdit(*this, u"Ihr neues Kennwort", 98);
  edNewPassword1 = NewPasswordEdit(*this, u"Bestätigen Sie das neue Kennwort", 130);
  lbNowPassword = NewPasswordLabel(*this, u"Aktuelles Kennwort:", *edNowPassword);
  lbNewPassword = NewPasswordLabel(*this, u"Neues Kennwort:", *edNewPassword);
  lbNewPassword1 = NewPasswordLabel(*this, u"Kennwort wiederholen:", *edNewPassword1);
  PlaceCaptionColumn({lbNowPassword, lbNewPassword, lbNewPassword1}, kDialogWidth);

  acChange = new QAction(ToQString(u"Kennwort ändern"), this);
  acClose = new QAction(ToQString(u"Abbrechen"), this);
  // Qt does not support exceptions leaving a slot, and acChangeExecute can throw from
  // EnvironmentOf, so both handlers run inside HandleExceptions.
  QObject::connect(acChange, &QAction::triggered, this,
                   [this] { platform::ui::HandleExceptions([this] { acChangeExecute(); }); });
  QObject::connect(acClose, &QAction::triggered, this,
                   [this] { platform::ui::HandleExceptions([this] { acCloseExecute(); }); });

  btnChange = new QPushButton(acChange->text(), this);
  btnChange->setGeometry(178, 180, 120, 25);
  btnChange->setDefault(true);
  btnClose = new QPushButton(acClose->text(), this);
  btnClose->setGeometry(308, 180, 82, 25);
  // Without this the button would take over as the default when it gets the focus; Enter is to
  // stay with btnChange.
  btnClose->setAutoDefault(false);
  QObject::connect(btnChange, &QPushButton::clicked, acChange, &QAction::trigger);
  QObject::connect(btnClose, &QPushButton::clicked, acClose, &QAction::trigger);

  setTabOrder(edNowPassword, edNewPassword);
  setTabOrder(edNewPassword, edNewPassword1);
  setTabOrder(edNewPassword1, btnChange);
  setTabOrder(btnChange, btnClose);
  edNowPassword->setFocus(Qt::OtherFocusReason);
}

TfoQZDEChangePassword::~TfoQZDEChangePassword() = default;

bool TfoQZDEChangePassword::ShowDialog(TQZGDESession& aSession, QWidget* aOwner) {
  TQZDEnvironment_QVL& env = EnvironmentOf(aSession);
  const String count = env.GetScalarAsString(u"SELECT COUNT(*) FROM " + env.QuoteObject(kUserTable), u"");
  // The fallback of -1 keeps an unreadable count apart from a real 0, so a user is offered only
  // when the table is known to be empty.
  if (platform::rtl::StrToIntDef(count, -1) == 0 && !CreateFirstUser(aSession, env)) return false;
  // This comes after the first-user step, so it asks about the login that CreateFirstUser may just
  // have set.
  if (env.UserInfo().PolicyExists(u"deny_changepassword")) {
    Warn(u"Der Benutzer darf dass Kennwort nicht ändern.");
    return false;
  }
  TfoQZDEChangePassword dialog(aSession, aOwner);
  // Only the mrOk that acChangeExecute passes to done counts as a change; closing the window or
  // pressing Escape ends in False as well.
  return dialog.exec() == platform::ui::mrOk;
}

void TfoQZDEChangePassword::FormShow() {
  const String login = EnvironmentOf(FSession).UserInfo().Login();
  // The text is read as markup, so a login such as a<b has to be encoded or part of it would be
  // taken for a tag.
  htUser->SetText(u"Benutzer: <b>" + HTMLEncode(login) + u"</b>");
}

// The checks run from the current password to the repetition to the rule on empty passwords. Each
// failure returns before the UPDATE, so the table is written only when all three have passed.
void TfoQZDEChangePassword::acChangeExecute() {
  TQZDEnvironment_QVL& env = EnvironmentOf(FSession);
  const String login = env.UserInfo().Login();
  const String stored =
      env.GetScalarAsString(u"SELECT " + env.QuoteObject(u"password") + u" FROM " + env.QuoteObject(kUserTable) +
                                u" WHERE " + env.QuoteObject(u"login") + u"=:P1",
                            {Variant(login)}, u"");
  const String nowPassword = FromQString(edNowPassword->text());
  // A user without a stored digest passes by leaving the current password empty, a case the digest
  // comparison alone would refuse. In all other cases the digest of the entry must equal the
  // stored text exactly.
  if (!(stored.empty() && nowPassword.empty()) && TQZDEnvironment_QVL::SHA1Encrypt(nowPassword) != stored) {
    Warn(u"Das aktuelle Kennwort ist nicht korrekt.");
    return;
  }
  const String newPassword = FromQString(edNewPassword->text());
  if (newPassword != FromQString(edNewPassword1->text())) {
    Warn(u"Das neue Kennwort stimmt nicht mit der Wiederholung überein.");
    return;
  }
  // Trimming serves this test only: a password of blanks counts as empty, while a password with
  // blanks at its ends is stored with them.
  if (platform::rtl::Trim(newPassword).empty() && !env.UserInfo().PolicyExists(u"allow_emptypassword")) {
    Warn(u"Das neue Kennwort darf nicht leer sein.");
    return;
  }
  // The values are listed by the numbers in the parameter names, login for :P1 and digest for :P2,
  // although :P2 comes first in the statement.
  env.ExecSQL(u"UPDATE  " + env.QuoteObject(kUserTable) + u" SET " + env.QuoteObject(u"password") + u"=:P2 WHERE " +
                  env.QuoteObject(u"login") + u"=:P1",
              {Variant(login), Variant(TQZDEnvironment_QVL::SHA1Encrypt(newPassword))});
  MessageDlg(u"Das Kennwort wurde geändert.", TMsgDlgType::mtConfirmation, {TMsgDlgBtn::mbOK});
  done(platform::ui::mrOk);
}

void TfoQZDEChangePassword::acCloseExecute() { done(kModalResultClose); }

void TfoQZDEChangePassword::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A spontaneous show event comes from the window system, for example when a minimised window is
  // restored; only a show by the program itself fills in the user.
  if (!event->spontaneous()) platform::ui::HandleExceptions([this] { FormShow(); });
}

}  // namespace framework
