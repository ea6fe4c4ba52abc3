// The login dialog: a fixed 444 x 253 form; ShowLoginDialog fills it from the
// session (database list, last database and user, the picture) and stores
// database and user again when the user logs on.
#include "framework/session/ufoQZDELogin.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

#include "framework/rtl/SystemUtils.h"
#include "framework/session/uQZDESession.h"
#include "framework/ui/VOKPasswordEdit.h"
#include "platform/ui/QtText.h"
#include "platform/ui/UiApplication.h"

namespace framework {

namespace {

// Asks for database, user name and password and hands them back through reference arguments.
// ShowLoginDialog fills the controls from those arguments, the remembered registry values and the
// session, runs the dialog modally and reads the controls back only after it was accepted. The
// dialog does not check the entries; its connect button simply accepts. FormShow runs when the
// dialog appears and enables controls by the number of databases, so the list must be filled
// before exec. Alt+F4 is caught on two paths, an event filter on the controls and the dialog's own
// key handler, which share the test in FormShortCut.
constexpr int kClientWidth = 444;
constexpr int kClientHeight = 253;
constexpr int kPictureHeight = 100;
constexpr int kAppFontPointSize = 7;

// Registry values of the user's last login.
constexpr StringView kLruDataBase = u"lrudb";
constexpr StringView kLruUser = u"lruuser";

using platform::ui::ToQString;
using platform::ui::FromQString;

// The part after the first backslash of a domain\user name.
String UserPart(const String& aAccount) {
  // Only the first backslash splits: DOM\anna gives anna, and a name without a backslash comes
  // back whole.
  const size_t slash = aAccount.find(u'\\');
  return slash == String::npos ? aAccount : aAccount.substr(slash + 1);
}

// The picture scaled into the picture area, keeping its proportions.
void LoadPicture(QLabel& aImage, const String& aFileName) {
  QPixmap picture;
  if (!picture.load(ToQString(aFileName))) return;
  // The label must have its final size by now, as the constructor gives it. In the area of 444 x
  // 100 a picture of 888 x 100 becomes 444 x 50 and one of 200 x 200 becomes 100 x 100; the
  // label's alignment centres it.
  aImage.setPixmap(picture.scaled(aImage.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

QLabel* NewLabel(QWidget& aParent, const char16_t* aCaption, int x, int y, int width) {
  auto* label = new QLabel(ToQString(aCaption), &aParent);
  label->setGeometry(x, y, width, 17);
  return label;
}

}  // namespace

// CreateParams is static because it runs before the QDialog base exists and so cannot use the
// object.
TfoQZDELogin::TfoQZDELogin(QWidget* aOwner) : QDialog(CreateParams(aOwner)) {
  setWindowTitle(ToQString(u"Anmeldung"));
  // A dialog border: fixed size, no minimise, maximise or help buttons.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);

  imLogin = new QLabel(this);
  imLogin->setGeometry(0, 0, kClientWidth, kPictureHeight);
  imLogin->setAlignment(Qt::AlignCenter);

  lbDB = NewLabel(*this, u"&Datenbank:", 16, 115, 100);
  cbDB = new QComboBox(this);
  cbDB->setEditable(false);
  cbDB->setGeometry(124, 112, 304, 23);
  lbName = NewLabel(*this, u"&Benutzername:", 16, 144, 100);
  edName = new QLineEdit(this);
  edName->setGeometry(124, 141, 304, 23);
  lbPwd = NewLabel(*this, u"&Kennwort:", 16, 173, 100);
  edPwd = new TVOKPasswordEdit(this);
  edPwd->setGeometry(124, 170, 304, 23);
  // The & in a caption works as a keyboard shortcut only through a buddy. The buddies are set here
  // because each label is created before its control.
  lbDB->setBuddy(cbDB);
  lbName->setBuddy(edName);
  lbPwd->setBuddy(edPwd);

  lbApp = new QLabel(ToQString(u"< Anwendung >"), this);
  lbApp->setGeometry(16, 204, 228, 40);
  lbApp->setEnabled(false);
  lbApp->setWordWrap(true);
  lbApp->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The font is changed in a copy, so it takes effect only with the setFont call below.
  QFont appFont = lbApp->font();
  appFont.setPointSize(kAppFontPointSize);
  lbApp->setFont(appFont);

  btnConnect = new QPushButton(ToQString(u"Anmelden"), this);
  btnConnect->setGeometry(256, 212, 82, 25);
  btnConnect->setDefault(true);
  btnCancel = new QPushButton(ToQString(u"Abbrechen"), this);
  btnCancel->setGeometry(346, 212, 82, 25);
  // Keeps Enter with btnConnect: an auto-default button would become the default on receiving the
  // focus.
  btnCancel->setAutoDefault(false);
  QObject::connect(btnConnect, &QPushButton::clicked, this, &QDialog::accept);
  QObject::connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  setTabOrder(cbDB, edName);
  setTabOrder(edName, edPwd);
  setTabOrder(edPwd, btnConnect);
  setTabOrder(btnConnect, btnCancel);
  // The key reaches the focused control first; every control passes Alt+F4
  // to FormShortCut.
  for (QWidget* control : {static_cast<QWidget*>(cbDB), static_cast<QWidget*>(edName),
                           static_cast<QWidget*>(edPwd), static_cast<QWidget*>(btnConnect),
                           static_cast<QWidget*>(btnCancel)}) {
    control->installEventFilter(this);
  }
  edPwd->setFocus(Qt::OtherFocusReason);
}

TfoQZDELogin::~TfoQZDELogin() = default;

QWidget* TfoQZDELogin::CreateParams(QWidget* aOwner) {
  if (aOwner) return aOwner;
  QWidget* const main = platform::ui::IsStarted() ? platform::ui::ApplicationWindow() : nullptr;
  return main && main->isVisible() ? main : nullptr;
}

void TfoQZDELogin::FormShow() {
  String app = FromQString(QCoreApplication::applicationName());
  TFileVersionInfo info;
  const String host = TQZGDESessionUnit::HostProgramFileName();
  // The version line is added only when the host file is known and yields a version; otherwise the
  // label shows the application name alone.
  if (!host.empty() && GetFileVersionInfo(host, info) && !info.FileVersion.empty()) {
    app += u"\n" + info.FileVersion;
  }
  lbApp->setText(ToQString(app));
  // With a single database there is nothing to choose, so it is selected and the list locked. With
  // none there is nothing to connect to, so the connect button is disabled too and the dialog can
  // only be cancelled.
  if (cbDB->count() == 1) {
    cbDB->setCurrentIndex(0);
    cbDB->setEnabled(false);
  } else if (cbDB->count() == 0) {
    cbDB->setEnabled(false);
    btnConnect->setEnabled(false);
  }
  if (!edName->text().isEmpty()) edPwd->setFocus(Qt::OtherFocusReason);
}

bool TfoQZDELogin::FormShortCut(const QKeyEvent& aKey) {
  // Tests for Alt among the modifiers, not for Alt alone, so Ctrl+Alt+F4 is taken as well.
  return aKey.key() == Qt::Key_F4 && (aKey.modifiers() & Qt::AltModifier) != 0;
}

void TfoQZDELogin::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Skips show events sent by the window system, such as a restore after minimising, which would
  // otherwise move the focus back to the password.
  if (!event->spontaneous()) platform::ui::HandleExceptions([this] { FormShow(); });
}

bool TfoQZDELogin::eventFilter(QObject* watched, QEvent* event) {
  // The type is tested first because only key events may be cast to QKeyEvent. Qt sends
  // ShortcutOverride ahead of the key press, so both have to be taken.
  if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
      FormShortCut(static_cast<const QKeyEvent&>(*event))) {
    event->accept();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// Covers keys that reach the dialog itself and not one of the filtered controls.
void TfoQZDELogin::keyPressEvent(QKeyEvent* event) {
  if (FormShortCut(*event)) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool ShowLoginDialog(TQZGDESession& aSession, QWidget* aOwner, String& aDataBaseName, String& aUserName,
                     String& aPassword) {
  TfoQZDELogin dialog(aOwner);
  // Must come before the list is read, since it rebuilds what DataBases returns.
  aSession.InitDataBases();
  const TStringList& dataBases = aSession.DataBases();
  for (size_t i = 0; i < dataBases.Count(); ++i) dialog.cbDB->addItem(ToQString(dataBases[i]));

  String dataBase = aDataBaseName;
  if (dataBase.empty()) dataBase = aSession.RegUser().GetString(u"", kLruDataBase, u"");
  // MatchFixedString compares the whole text without regard to case, so a remembered "Sales" still
  // finds an entry "SALES".
  const int found = dialog.cbDB->findText(ToQString(dataBase), Qt::MatchFixedString);
  // An unknown name falls back to the last entry. For an empty list this gives -1, which means no
  // selection.
  dialog.cbDB->setCurrentIndex(found >= 0 ? found : dialog.cbDB->count() - 1);

  String user = aUserName;
  if (user.empty()) user = aSession.RegUser().GetString(u"", kLruUser, u"");
  if (user.empty()) user = UserPart(GetWindowsUserName(NameSamCompatible));

  // A missing or unreadable picture leaves the area empty.
  if (const TQZDEnvironment_QVL* env = aSession.Environment(); env && !env->BitMapFile().empty()) {
    // The picture is decoration: a failure to locate or load it must not keep the user from
    // logging in.
    try {
      LoadPicture(*dialog.imLogin, aSession.Folders().GetLocation(u"shared", env->BitMapFile()));
    } catch (const std::exception&) {
    }
  }

  dialog.edName->setText(ToQString(user));
  dialog.edPwd->setText(ToQString(aPassword));
  // Centred on the screen, also when it has an owner.
  if (const QScreen* screen = dialog.screen()) {
    // On an available area of 1920 x 1040 at the origin the centres are (959, 519) and (221, 126),
    // so the dialog moves to (738, 393).
    dialog.move(screen->availableGeometry().center() - dialog.rect().center());
  }
  // Leaves before anything is assigned, which is what keeps the caller's arguments and the
  // remembered values as they were.
  if (dialog.exec() != QDialog::Accepted) return false;

  aDataBaseName = FromQString(dialog.cbDB->currentText());
  aSession.RegUser().SaveString(u"", kLruDataBase, aDataBaseName);
  aUserName = FromQString(dialog.edName->text());
  aSession.RegUser().SaveString(u"", kLruUser, aUserName);
  // The password only goes back to the caller; unlike database and user it is not written to the
  // registry.
  aPassword = FromQString(dialog.edPwd->text());
  return true;
}

}  // namespace framework
