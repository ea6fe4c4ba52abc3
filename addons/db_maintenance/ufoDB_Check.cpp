// The structure-check dialog and the frame both maintenance dialogs share.
// The environment reports through the dialog only while a run lasts; the
// event is taken back before the database closes, so it never reaches a
// dialog that is gone.
#include "addons/db_maintenance/ufoDB_Check.h"

#include <QApplication>
#include <QPushButton>
#include <QShowEvent>

#include "addons/db_maintenance/tools.h"
#include "framework/session/uQZDESession.h"
#include "framework/ui/uQZHTMLText.h"
#include "platform/rtl/StringList.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/QtText.h"
#include "platform/ui/UiApplication.h"

namespace tolmund {

namespace {

constexpr int kClientWidth = 428;
constexpr int kTextWidth = 367;
constexpr int kTextLeft = 30;
constexpr int kTextTop = 16;
constexpr int kButtonWidth = 150;
constexpr int kButtonHeight = 25;
constexpr size_t kSqlMessageLength = 300;
constexpr int32_t kStartDelayMilliseconds = 500;
// How often a delayed start looks again while the cancel question is open.
constexpr int32_t kRetryMilliseconds = 100;

using platform::ui::ToQString;

// The host's window when it is shown; the dialogs centre on it.
QWidget* OwnerWindow() {
  // A host window that exists but is hidden counts as none, so the dialog then opens without a
  // parent.
  QWidget* const window = platform::ui::ApplicationWindow();
  return window != nullptr && window->isVisible() ? window : nullptr;
}

// Message text goes into markup, so a statement such as "a < 5" has to be encoded or its "<" could
// be read as the start of a tag.
String Encoded(StringView aText) { return framework::HTMLEncode(aText); }

// The first characters of a statement; a surrogate pair is never split.
StringView SqlHead(StringView aText) {
  if (aText.size() <= kSqlMessageLength) return aText;
  size_t length = kSqlMessageLength;
  // With a high surrogate at index 299 its second half would sit at index 300, beyond the cut, so
  // 299 characters are kept instead of 300.
  if (aText[length - 1] >= 0xD800 && aText[length - 1] <= 0xDBFF) --length;
  return aText.substr(0, length);
}

const char16_t* const kCheckLines[] = {
    u"Es wurde <b>mindestens eine Datenbank gefunden</b>. Die Datenstrukturen müssen angepasst werden, damit alle "
    u"Module Ihrer Installation fehlerfrei funktionieren.<br>",
    u"<br>Um die Änderungen durchzuführen müssen Sie sich als <b>ein Benutzer mit Administrator-Rechten</b> "
    u"anmelden. <br>",
    u"<br>Klicken Sie auf <b>\"Datenbankstruktur prüfen\"</b> um Ihre Datenbankstruktur zu prüfen und anzupassen.",
};

// Hourglass for the scope.
class TWaitCursor {
 public:
  TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
  // Qt stacks override cursors, and a copy would pop the stack a second time, so copying is ruled
  // out.
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;
};

}  // namespace

// Replaces one character by one, so the length stays the same: "a/b?.db" becomes "a_b_.db". Path
// separators are replaced too, so pass a bare name and not a full path.
String SanitizeFileName(StringView aText) {
  static constexpr StringView kForbidden = u"\\/*?\"<>|";
  String result(aText);
  for (char16_t& c : result) {
    if (kForbidden.find(c) != StringView::npos) c = u'_';
  }
  return result;
}

String EnvironmentMessageHtml(framework::TQZDEMessageType aType, StringView aMessage, TSqlMessageStyle aSqlStyle) {
  switch (aType) {
    case framework::ddmtWarning:
      return u"<b>Warnung: </b>" + Encoded(aMessage);
    case framework::ddmtError:
      return u"<b>Fehler: </b><font color=clRed>" + Encoded(aMessage) + u"</font>";
    case framework::ddmtSql:
      // The statement is cut before it is encoded. The other way round, the cut could fall inside
      // an entity such as "&lt;".
      if (aSqlStyle == TSqlMessageStyle::smsShortPrefix) return u"<b>SQL: </b>" + Encoded(SqlHead(aMessage));
      return u"<b>SQL Anweisung wird ausgeführt... </b><br><font color=clGray size=85%>" +
             Encoded(SqlHead(aMessage)) + u"</font>";
    case framework::ddmtInformation:
      break;
  }
  return Encoded(aMessage);
}

// ----------------------------------------------------------- shared frame

TfoDB_Dialog::TfoDB_Dialog(StringView aCaption, int aClientHeight, int aTextHeight, bool aCenterText,
                           StringView aButtonCaption, StringView aCloseQuestion, TSqlMessageStyle aSqlStyle)
    : QDialog(OwnerWindow()), FCloseQuestion(aCloseQuestion), FSqlStyle(aSqlStyle) {
  setWindowTitle(ToQString(aCaption));
  // A dialog border: fixed size, no minimise, maximise or help buttons.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, aClientHeight);

  skht = new framework::TQZHTMLText(this);  // owned by the dialog
  skht->setObjectName(QStringLiteral("skht"));
  skht->SetAutoSize(false);
  skht->SetCenterVertical(aCenterText);
  skht->setGeometry(kTextLeft, kTextTop, kTextWidth, aTextHeight);

  btnCheck = new QPushButton(ToQString(aButtonCaption), this);
  btnCheck->setObjectName(QStringLiteral("btnCheck"));
  // The button ends flush with the text at x = 30 + 367 = 397, so it starts at 247. Its lower edge
  // stays 12 above the bottom: a height of 203 puts its top at 166, below a text that ends at 146.
  btnCheck->setGeometry(kTextLeft + kTextWidth - kButtonWidth, aClientHeight - kButtonHeight - 12, kButtonWidth,
                        kButtonHeight);
  btnCheck->setDefault(true);
  // The virtual handler is looked up at the click, not here, so connecting in the base constructor
  // still reaches the derived class.
  QObject::connect(btnCheck, &QPushButton::clicked, this,
                   [this] { platform::ui::HandleExceptions([this] { btnCheckClick(); }); });
}

TfoDB_Dialog::~TfoDB_Dialog() = default;

void TfoDB_Dialog::DoEnvironmentMessage(framework::TQZDEMessageType aType, const String& aMessage) {
  skht->SetText(EnvironmentMessageHtml(aType, aMessage, FSqlStyle));
  platform::ui::ProcessPaintEvents(*this);
}

bool TfoDB_Dialog::FormCloseQuery() {
  if (result() == QDialog::Accepted) return true;
  FAskingToClose = true;
  // Resets the flag on every way out, including an exception from the question. A flag left set
  // would keep DelayedStart retrying without end.
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FAskingToClose};
  return platform::ui::MessageDlg(FCloseQuestion, platform::ui::TMsgDlgType::mtWarning,
                                  {platform::ui::TMsgDlgBtn::mbYes, platform::ui::TMsgDlgBtn::mbNo}) ==
         platform::ui::mrYes;
}

void TfoDB_Dialog::done(int aResult) {
  // FormCloseQuery reads result(), so an accepted close must be recorded before it is asked;
  // otherwise a successful run would bring up the cancel question.
  if (aResult == QDialog::Accepted) setResult(QDialog::Accepted);
  // Stays false when the question itself fails, which leaves the dialog open.
  bool allowed = false;
  platform::ui::HandleExceptions([&] { allowed = FormCloseQuery(); });
  if (allowed) QDialog::done(aResult);
}

// Cleanup runs from the inside out: the button is enabled, the cursor restored, then the event
// removed and the database closed. An exception from aWork takes the same path.
void TfoDB_Dialog::RunChecked(framework::TQZGDESession& aSession, const std::function<void()>& aWork) {
  TryFinally(
      [&] {
        const TWaitCursor hourglass;
        btnCheck->setEnabled(false);
        TryFinally(aWork, [&] { btnCheck->setEnabled(true); });
      },
      [&] {
        // Fetched only now because aWork makes the connection; it can still be null when that
        // failed.
        framework::TQZDEnvironment_QVL* env = aSession.Environment();
        if (env == nullptr) return;
        env->SetOnMessage(nullptr);
        env->CloseDataBase();
      });
}

// Call it only within RunChecked and after a successful connect: the environment is used without a
// null test, and the handler set here holds this dialog until RunChecked removes it.
void TfoDB_Dialog::UpdateStructure(framework::TQZGDESession& aSession) {
  framework::TQZDEnvironment_QVL& env = *aSession.Environment();
  env.SetOnMessage([this](framework::TQZDEMessageType aType, const String& aMessage) {
    DoEnvironmentMessage(aType, aMessage);
  });
  // An incomplete update is reported but does not throw, so the caller carries on afterwards.
  if (!env.DoStructureUpdate()) {
    platform::ui::MessageDlg(u"Die Datenstrukturen konnten nicht vollständig angepasst werden. Verwenden Sie die "
                             u"Administration um die Datenstruktur zu überprüfen.",
                             platform::ui::TMsgDlgType::mtWarning, {platform::ui::TMsgDlgBtn::mbOK});
  }
}

// ------------------------------------------------------ structure check

TfoDB_Check::TfoDB_Check()
    : TfoDB_Dialog(u"Datenstrukturen anpassen", 203, 130, true, u"Datenstruktur prüfen",
                   u"Möchten Sie die Überprüfung der Datenbanken wirklich abbrechen?",
                   TSqlMessageStyle::smsCaptionAndGrey) {
  setObjectName(QStringLiteral("foDB_Check"));
  platform::rtl::TStringList lines;
  for (const char16_t* line : kCheckLines) lines.Add(line);
  skht->SetText(lines.Text());
  btnCheck->setFocus(Qt::OtherFocusReason);
}

TfoDB_Check::~TfoDB_Check() = default;

bool TfoDB_Check::ShowDialog(StringView aDataBase, StringView aUserName, StringView aPassword) {
  const auto form = std::make_unique<TfoDB_Check>();
  // Must come before exec(), since showing the dialog triggers FormShow, which reads these values.
  form->SetCredentials(aDataBase, aUserName, aPassword);
  return form->exec() == QDialog::Accepted;
}

void TfoDB_Check::SetCredentials(StringView aDataBase, StringView aUserName, StringView aPassword) {
  FDataBase = String(aDataBase);
  FUserName = String(aUserName);
  FPassword = String(aPassword);
}

void TfoDB_Check::showEvent(QShowEvent* aEvent) {
  QDialog::showEvent(aEvent);
  platform::ui::HandleExceptions([this] { FormShow(); });
}

void TfoDB_Check::FormShow() {
  // A dialog can receive several show events, hence the flag. An empty password does not prevent
  // the automatic start.
  if (FStartScheduled || FDataBase.empty() || FUserName.empty()) return;
  FStartScheduled = true;
  // Keeps a click from starting a run during the wait. RunChecked enables the button again, so a
  // failed run can be repeated by hand.
  btnCheck->setEnabled(false);
  // Bound to the dialog: once it is gone the start is dropped.
  ExecuteDelayed(*this, kStartDelayMilliseconds, [this] { DelayedStart(); });
}

void TfoDB_Check::DelayedStart() {
  if (!isVisible() || result() == QDialog::Accepted) return;
  // The question runs its own event loop, so this timer can fire while it is open. After "Yes" the
  // next look finds the dialog hidden and stops; after "No" it starts the run.
  if (AskingToClose()) {
    ExecuteDelayed(*this, kRetryMilliseconds, [this] { DelayedStart(); });
    return;
  }
  btnCheckClick();
}

void TfoDB_Check::btnCheckClick() {
  framework::TQZGDESession& session = framework::QZGDESession();
  RunChecked(session, [&] {
    const bool known = !FDataBase.empty() && !FUserName.empty();
    if (!session.ConnectDataBase(nullptr, !known, FDataBase, FUserName, FPassword, true, framework::alAdmin, false))
      throw platform::rtl::Exception(u"Anmeldung fehlgeschlagen");
    UpdateStructure(session);
    // Reached only when nothing above threw; after a failed login the dialog stays open. The
    // database is closed after this call, but still before exec() returns and the dialog is
    // destroyed.
    accept();
  });
}

}  // namespace tolmund
