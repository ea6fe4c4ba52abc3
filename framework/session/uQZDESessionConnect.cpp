// Connecting the global session to a database: the three database
// components, the automatic-logon switch of the host's command line, the
// login dialog with up to three attempts, and disconnecting again.
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QObject>
#include <QString>

#include "engine/client/components/QvlDatabase.h"
#include "framework/session/uQZDESession.h"
#include "framework/session/ufoQZDEChangePassword.h"
#include "framework/session/ufoQZDELogin.h"
#include "framework/xml/Xpath.h"
#include "platform/os/Path.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/ui/MessageBox.h"
#include "platform/xml/XmlDocument.h"


namespace framework {

namespace {

using engine::components::TQvlDatabase;
using platform::rtl::SameText;
using platform::rtl::Utf8ToString;

// Prefix of the switch that ParseCommandLine reads and GetAutoLogonParamStr writes; both use these
// two constants, so a change to either alters the two directions together.
constexpr StringView kAutoLogon = u"/autologon:";
constexpr StringView kSwitchDelimiter = u"\\%";
// Result codes of this unit's own, beside those OpenDataBase reports: 3 means the user closed the
// login dialog, -2 that the failure was already shown in a box. Code 0 is success and 1 wrong
// credentials.
constexpr int32_t kLogonCancelled = 3;
constexpr int32_t kLogonShownError = -2;
constexpr int kLogonAttempts = 3;

// The library's own exceptions carry their text as a String and are used directly; for the others
// what() is converted from UTF-8.
String ConnectMessageOf(const std::exception& e) {
  if (const auto* own = dynamic_cast<const platform::rtl::Exception*>(&e)) return own->Message();
  return Utf8ToString(e.what());
}

// Gives the message box that shows a failed attempt its own caption: the
// box service titles boxes by their type only.
class TBoxCaption : public QObject {
 public:
  // Installed on the application object, the filter sees the events of all widgets, so the box
  // needs no handle here; it is recognised by its text.
  TBoxCaption(QString text, QString caption) : FText(std::move(text)), FCaption(std::move(caption)) {
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
  }
  ~TBoxCaption() override {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
  }
  TBoxCaption(const TBoxCaption&) = delete;
  TBoxCaption& operator=(const TBoxCaption&) = delete;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Polish and Show both reach the filter before the box handles them, so the caption is set by
    // the time the box appears.
    if (event->type() == QEvent::Show || event->type() == QEvent::Polish) {
      if (auto* box = qobject_cast<QMessageBox*>(watched); box != nullptr && box->text() == FText)
        box->setWindowTitle(FCaption);
    }
    // False passes the event on; returning true would swallow it and the box would not be shown
    // properly.
    return false;
  }

 private:
  QString FText;
  QString FCaption;
};

void ShowAttemptError(StringView aMessage) {
  // The length is passed explicitly because a StringView need not end in a null character.
  const QString text = QString::fromUtf16(aMessage.data(), static_cast<qsizetype>(aMessage.size()));
  // Must be constructed before MessageDlg and live until it returns, since the destructor removes
  // the filter.
  const TBoxCaption caption(text, QStringLiteral("Fehler bei der Anmeldung"));
  platform::ui::MessageDlg(aMessage, platform::ui::TMsgDlgType::mtError, {platform::ui::TMsgDlgBtn::mbOK});
}

void ShowWrongCredentials() {
  platform::ui::MessageDlg(u"Benutzername oder Kennwort sind falsch. Sie konnten nicht angemeldet werden.",
                           platform::ui::TMsgDlgType::mtWarning, {platform::ui::TMsgDlgBtn::mbOK});
}

}  // namespace

bool TQZGDESession::ChangePassword(QWidget* aOwner) {
  return TfoQZDEChangePassword::ShowDialog(*this, aOwner);
}

// An open read-write or read-only database is enough; the temporary one is not considered. After
// DisconnectDataBase the environment holds null pointers, hence the null checks.
bool TQZGDESession::Connected() const {
  if (!FEnvironment) return false;
  const TQvlDatabase* rw = FEnvironment->RWDatabase();
  const TQvlDatabase* ro = FEnvironment->RODatabase();
  return (rw != nullptr && rw->Connected()) || (ro != nullptr && ro->Connected());
}

String TQZGDESession::DataBaseLocation(StringView aDataBaseName) const {
  // A name with "@" denotes a server database and goes to the engine unchanged, without the folder
  // check.
  if (aDataBaseName.find(u'@') != StringView::npos) return String(aDataBaseName);
  const String location = FolderDataBaseLocation(aDataBaseName);
  if (location.empty())
    throw EQZDEError(u"Die Datenbank \"" + String(aDataBaseName) + u"\" liegt nicht im Datenbankordner.");
  return location;
}

// With the shared folder at "/srv/s/", "Demo" gives "/srv/s/db/Demo", while "../x" leads out of
// "db" and gives an empty string. Without a shared folder the result is empty as well.
String TQZGDESession::FolderDataBaseLocation(StringView aDataBaseName) const {
  const String location = FFolders->GetLocation(u"shared", u"db\\" + String(aDataBaseName));
  return platform::os::IsPathInside(FFolders->GetLocation(u"shared", u"db"), location) ? location : String();
}

bool TQZGDESession::ParseCommandLine(String& aDataBaseName, String& aUserName, String& aPassword) {
  // Set even when no switch is found, so a later ConnectDataBase with dialog does not evaluate the
  // command line again.
  TQZGDESessionUnit::SetCommandLineParsed(true);
  const std::vector<String> params = TQZGDESessionUnit::CommandLineParams();
  bool found = false;
  for (const String& param : params) {
    if (param.size() < kAutoLogon.size() || !SameText(StringView(param).substr(0, kAutoLogon.size()), kAutoLogon))
      continue;
    // For "/autologon:Demo\%anna\%pw" the rest is "Demo\%anna\%pw"; the first cut at 4 takes
    // "Demo", the second takes "anna", and "pw" remains. Any further delimiter stays part of the
    // password. With several switches, later ones overwrite earlier ones.
    String rest = param.substr(kAutoLogon.size());
    size_t at = rest.find(kSwitchDelimiter);
    if (at != String::npos) {
      aDataBaseName = rest.substr(0, at);
      rest.erase(0, at + kSwitchDelimiter.size());
    }
    at = rest.find(kSwitchDelimiter);
    if (at != String::npos) {
      aUserName = rest.substr(0, at);
      rest.erase(0, at + kSwitchDelimiter.size());
    }
    aPassword = rest;
    found = true;
  }
  return found;
}

String TQZGDESession::GetAutoLogonParamStr() const {
  if (!FEnvironment) return {};
  const TQZDEUserInfo_QVL& user = FEnvironment->UserInfo();
  // The quotes are meant for a command line that strips them: ParseCommandLine expects the
  // parameter to begin with the slash.
  return u"\"" + String(kAutoLogon) + FConnectedDataBaseName + String(kSwitchDelimiter) + user.Login() +
         String(kSwitchDelimiter) + user.Password() + u"\"";
}

void TQZGDESession::DisconnectDataBase() {
  // The components are freed even when closing fails; the environment
  // must never keep pointers to freed components.
  const platform::rtl::TScopeExit forget([this] {
    if (FEnvironment) {
      // Detach first, then free: the environment holds plain pointers to components that this
      // session owns.
      FEnvironment->SetDataBases(nullptr, nullptr, nullptr);
      FRWDatabase.reset();
      FRODatabase.reset();
      FTempDatabase.reset();
    }
    FConnectedDataBaseName.clear();
    FConnectedDataBaseLocation.clear();
  });
  if (FEnvironment) {
    // Pending edits can only be posted while the database is still open, so this comes before
    // closing.
    FEnvironment->TryToPostAll();
    FEnvironment->CloseDataBase();
  }
}

// The strings are references so that the database name of the last attempt gets back to
// ConnectDataBase, which records it.
int32_t TQZGDESession::LogonWithDialog(QWidget* aOwner, String& aDataBaseName, String& aUserName, String& aPassword,
                                       bool aExclusive, TQZDEAccessLevel aAccesLevel) {
  int32_t code = kLogonShownError;
  for (int attempt = 0; attempt < kLogonAttempts; ++attempt) {
    if (!ShowLoginDialog(*this, aOwner, aDataBaseName, aUserName, aPassword)) return kLogonCancelled;
    try {
      // DataBaseLocation is inside the try as well, so a name outside the database folder costs
      // one attempt and shows a box instead of ending the login.
      FEnvironment->OpenDataBase(DataBaseLocation(aDataBaseName), aExclusive, aUserName, aPassword, aAccesLevel,
                                 code);
    } catch (const std::exception& e) {
      ShowAttemptError(ConnectMessageOf(e));
      // Overwrites whatever code holds; a 1 left from the previous attempt would otherwise show
      // the wrong-credentials box after the error box.
      code = kLogonShownError;
    }
    if (code == 1) ShowWrongCredentials();
    if (code == 0) break;
  }
  return code;
}

// One attempt only. Exceptions are not caught here but reach ConnectDataBase, which adds its
// prefix and raises EQZDEError.
int32_t TQZGDESession::LogonWithoutDialog(StringView aDataBaseName, StringView aUserName, StringView aPassword,
                                          bool aExclusive, TQZDEAccessLevel aAccesLevel) {
  int32_t code = -1;
  FEnvironment->OpenDataBase(DataBaseLocation(aDataBaseName), aExclusive, aUserName, aPassword, aAccesLevel, code);
  if (code == 1) ShowWrongCredentials();
  return code;
}

void TQZGDESession::SetConnectedDataBase(StringView aDataBaseName) {
  const size_t at = aDataBaseName.find(u'@');
  if (at != StringView::npos) {
    FConnectedDataBaseName = String(aDataBaseName);
    try {
      // For "Demo@server" the list file is "Demo.xml" in the shared "db" folder. If it is outside
      // the folder, missing or unreadable, the location stays empty and the connection is
      // unaffected.
      const String listFile = FolderDataBaseLocation(String(aDataBaseName.substr(0, at)) + u".xml");
      if (listFile.empty()) {
        FConnectedDataBaseLocation.clear();
        return;
      }
      const platform::xml::IXmlDocument doc = platform::xml::TXmlDocument::LoadFromFile(listFile);
      FConnectedDataBaseLocation = TXPath::SelectNodeText(doc->DocumentElement(), u"/connection/filelocation");
    } catch (const std::exception&) {
      FConnectedDataBaseLocation.clear();
    }
    return;
  }
  FConnectedDataBaseName =
      platform::os::ExtractFileName(platform::os::ExcludeTrailingPathDelimiter(platform::os::NormalizePath(aDataBaseName)));
  FConnectedDataBaseLocation = FolderDataBaseLocation(aDataBaseName);
}

bool TQZGDESession::ConnectDataBase(QWidget* aOwner, bool aShowDialog, StringView aDataBaseName,
                                    StringView aUserName, StringView aPassword, bool aExclusive,
                                    TQZDEAccessLevel aAccesLevel, bool aParseCommandLine) {
  // Components left from an attempt that failed count as connected here, so
  // that the environment never keeps pointers to components freed below.
  if (Connected() || FRWDatabase || FRODatabase || FTempDatabase) DisconnectDataBase();
  FConnectedDataBaseName.clear();
  FConnectedDataBaseLocation.clear();
  if (!FEnvironment) throw EQZDEError(u"Datenbankumgebung ist nicht initialisiert.");
  FRWDatabase = std::make_unique<TQvlDatabase>();
  FRODatabase = std::make_unique<TQvlDatabase>();
  FTempDatabase = std::make_unique<TQvlDatabase>();

  String dataBaseName(aDataBaseName);
  String userName(aUserName);
  String password(aPassword);
  bool showDialog = aShowDialog;
  // With the dialog, the switch counts only if the command line has not been parsed yet, and
  // finding one suppresses the dialog. Without the dialog it is parsed on each call, and a
  // database name must come from the switch or the argument.
  if (aShowDialog && aParseCommandLine && !TQZGDESessionUnit::CommandLineParsed()) {
    if (ParseCommandLine(dataBaseName, userName, password)) showDialog = false;
  } else if (aParseCommandLine && !aShowDialog) {
    ParseCommandLine(dataBaseName, userName, password);
    if (dataBaseName.empty()) throw EQZDEError(u"Keine Datenbank in den Parametern angegeben.");
  }

  // The environment gets plain pointers while the session keeps ownership; they must be set before
  // either logon method calls OpenDataBase.
  FEnvironment->SetDataBases(FRWDatabase.get(), FRODatabase.get(), FTempDatabase.get());
  int32_t code = -1;
  try {
    if (showDialog) {
      code = LogonWithDialog(aOwner, dataBaseName, userName, password, aExclusive, aAccesLevel);
      // On cancel the components stay attached and no name is recorded; the next ConnectDataBase
      // finds them and disconnects first.
      if (code == kLogonCancelled) return false;
    } else {
      code = LogonWithoutDialog(dataBaseName, userName, password, aExclusive, aAccesLevel);
    }
    SetConnectedDataBase(dataBaseName);
  } catch (const std::exception& e) {
    throw EQZDEError(u"Fehler bei der Anmeldung: " + ConnectMessageOf(e));
  }
  return code == 0;
}

}  // namespace framework
