// The new-database dialog: the name becomes a folder below the shared "db"
// folder (characters a path cannot hold become "_"), which is connected as
// system user and filled by the structure update.
#include "addons/db_maintenance/foDB_New.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

#include "addons/db_maintenance/tools.h"
#include "framework/session/uQZDESession.h"
#include "framework/ui/uQZHTMLText.h"
#include "platform/os/File.h"
#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/ui/QtText.h"

namespace tolmund {

namespace {

using platform::ui::ToQString;

// The folder of a new database; raises when it exists or cannot be made.
String CreateDataBaseFolder(const framework::TQZGDESession& aSession, StringView aName) {
  const String dbFolder = aSession.Folders().GetLocation(u"shared", u"db");
  const String folder = (dbFolder.empty() ? String() : platform::os::IncludeTrailingPathDelimiter(dbFolder)) +
                        String(aName);
  // Without a shared folder there is no place for it (never the root). The
  // database's own folder is made exclusively: of two processes creating
  // one name, the second is told that it exists.
  const bool made = !dbFolder.empty() && platform::os::ForceDirectories(dbFolder) && platform::os::CreateDir(folder);
  if (!made && !dbFolder.empty() && platform::os::GetLastOSError() == platform::os::kErrorAlreadyExists) {
    throw platform::rtl::Exception(
        u"Die Datenbank existiert bereits. Verwenden Sie einen anderen Namen um eine Datenbank zu erstellen.");
  }
  if (!made) {
    throw platform::rtl::Exception(u"Die Datenbank kann nicht erstellt werden, da kein Zugriff auf den Ordner: " +
                                   folder + u" besteht.");
  }
  return folder;
}

}  // namespace

TfoDB_New::TfoDB_New()
    : TfoDB_Dialog(u"Neue Datenbank anlegen", 173, 61, false, u"Datenbank erstellen",
                   u"Möchten Sie die Erstellung einer neuen Datenbank wirklich abbrechen?",
                   TSqlMessageStyle::smsShortPrefix) {
  setObjectName(QStringLiteral("foDB_New"));
  // A statement the update reports may be taller than the text area.
  skht->SetAutoScroll(true);
  skht->SetText(
      u"Es wurde <b>keine Datenbank gefunden</b>. Bitte geben Sie den Namen für eine neue Datenbank an und klicken "
      u"Sie auf <b>\"Datenbank erstellen\"</b>.");
  lbDBName = new QLabel(ToQString(u"Name der neuen Datenbank:"), this);  // owned by the dialog
  lbDBName->setObjectName(QStringLiteral("lbDBName"));
  lbDBName->setGeometry(30, 86, 367, 17);
  edDBName = new QLineEdit(ToQString(u"Standard-Datenbank"), this);
  edDBName->setObjectName(QStringLiteral("edDBName"));
  edDBName->setGeometry(30, 104, 367, 23);
  lbDBName->setBuddy(edDBName);
  setTabOrder(edDBName, btnCheck);
  edDBName->setFocus(Qt::OtherFocusReason);
}

TfoDB_New::~TfoDB_New() = default;

void TfoDB_New::btnCheckClick() {
  framework::TQZGDESession& session = framework::QZGDESession();
  RunChecked(session, [&] {
    const String folder = CreateDataBaseFolder(session, SanitizeFileName(edDBName->text().toStdU16String()));
    const String name = platform::os::ExtractFileName(folder);
    if (!session.ConnectDataBase(this, false, name, u"", u"", true, framework::alSystem, false)) return;
    TryFinally(
        [&] {
          UpdateStructure(session);
          accept();
        },
        [&] { session.DisconnectDataBase(); });
  });
}

bool ShowNewDatabaseDialog() {
  const auto form = std::make_unique<TfoDB_New>();
  return form->exec() == QDialog::Accepted;
}

}  // namespace tolmund
