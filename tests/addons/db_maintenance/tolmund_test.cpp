// The three exports on a private installation: the new-database dialog when
// there is none, the structure check that starts by itself (or not, when
// its dialog is closed first), the XML import into every mode with its
// progress and log lines, and SQL scripts with their parameters and errors.
// The dialogs are driven through Qt as a user would, by their control names.
#include "addons/db_maintenance/tolmund.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "addons/db_maintenance/LibraryState.h"
#include "addons/db_maintenance/foDB_New.h"
#include "addons/db_maintenance/ufoDB_Check.h"
#include "addons/db_maintenance/ufoProgress.h"
#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/components/QvlQuery.h"
#include "framework/session/ufoQZDELogin.h"
#include "framework/ui/uQZHTMLText.h"
#include "platform/data/Fields.h"
#include "tests/framework/session/uQZDESessionTestSupport.h"
#include "tests/platform/ui/UiTestSupport.h"

namespace {
namespace tolmund_export_test {

using framework::session_test::ReadBytes;
using framework::session_test::TScriptedUi;
using framework::session_test::WriteBytes;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::StringView;
using platform::ui::mrNo;
using platform::ui::mrOk;
using platform::ui::mrYes;

// Calls the exports datacheck, xmlmerge and execsql as a host would, with one comma text of
// parameters and a result byte. ExportTest prepares an installation and builds databases in it,
// then runs an export through CallExport, whose timer hands dialogs to the test from inside the
// blocking call. What happened is read afterwards from the recorded boxes, the database tables and
// the log. Box answers are queued before the action that needs them. ExportThreadsTest holds
// nothing itself and checks that a call leaves no threads or state behind.
const String kFixtures = platform::rtl::Utf8ToString(QVL_MAINTENANCE_FIXTURES);

// The tables a complete database holds. TableNames returns lower case in sorted order, so
// comparisons pass this list through Lowered first.
const std::vector<String> kDictionaryTables = {u"_custfields", u"_options", u"_sec01",    u"_sec02",
                                               u"_sec03",      u"T_CLEAR",  u"T_CODES",   u"T_EVENTS",
                                               u"T_EXCLUSIVE", u"T_KEEP",   u"T_REPLACE"};

String Lower(StringView s) { return platform::rtl::LowerCase(s); }

// Records the texts a label showed while painting (the progress window
// repaints itself on every change).
class TLabelTexts : public QObject {
 public:
  // The filter sits on the application because the progress window does not exist yet when the
  // recorder is created. The destructor has to remove it again, as later events would otherwise
  // reach a dead object.
  explicit TLabelTexts(const char* aName) : FName(aName) { qApp->installEventFilter(this); }
  ~TLabelTexts() override { qApp->removeEventFilter(this); }

  std::vector<String> Texts;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint || watched->objectName() != QLatin1String(FName)) return false;
    const auto* label = qobject_cast<QLabel*>(watched);
    // The object names are short and could occur elsewhere, so a label counts only inside the
    // progress window.
    if (label == nullptr || label->window()->objectName() != QLatin1String("foProgress")) return false;
    const String text = label->text().toStdU16String();
    // Repaints of an unchanged text are dropped, but a text that returns after another one is
    // recorded again. An import that visits the same table twice therefore shows up twice.
    if (Texts.empty() || Texts.back() != text) Texts.push_back(text);
    // False lets the event go on to the label; true would suppress the painting.
    return false;
  }

 private:
  // Keeps the pointer and copies nothing, so the name must outlive the recorder. The tests pass
  // string literals.
  const char* FName;
};

// Calls an export; aOnDialog sees each maintenance dialog once it is shown
// modally (message boxes answer from the script). Returns the number of
// dialogs shown.
int CallExport(void (*aExport)(uintptr_t, const char16_t*, uint8_t*), const String& aText,
               const std::function<void(tolmund::TfoDB_Dialog&)>& aOnDialog = {}) {
  int shown = 0;
  QWidget* seen = nullptr;
  // The export blocks until its dialog closes, so the test cannot act after it. This timer fires
  // inside the dialog's own event loop and gives the test its turn there.
  QTimer poll;
  poll.setInterval(20);
  QElapsedTimer clock;
  clock.start();
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // The cast keeps message boxes and the login dialog out, which are modal too but no
    // maintenance dialogs.
    auto* dialog = dynamic_cast<tolmund::TfoDB_Dialog*>(QApplication::activeModalWidget());
    if (clock.elapsed() > 30'000) {
      // A dialog left open would hang the test: fail and end it.
      ADD_FAILURE() << "a dialog stayed open";
      // Hiding a modal dialog ends its event loop, so the export can return and the test fails
      // without hanging.
      if (dialog != nullptr) dialog->hide();
      return;
    }
    if (dialog == nullptr || dialog == seen || !dialog->isVisible()) return;
    // Set before the callback runs: a callback that waits processes events, the timer fires again
    // meanwhile, and the same dialog must not be handed out twice.
    seen = dialog;
    ++shown;
    if (aOnDialog) aOnDialog(*dialog);
  });
  poll.start();
  // Starts with a value other than 0, so the check below shows that the export really writes the
  // byte.
  uint8_t result = 0xAB;
  aExport(0, aText.c_str(), &result);
  EXPECT_EQ(result, 0);
  return shown;
}

// The names of this process's threads, sorted; the idle workers of Qt's
// own thread pool, which Qt ends by itself, are left out.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  // Linux keeps one directory per thread here, and its comm file holds the thread's name.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Linux limits these names to 15 characters, which this one just fits, so it can be compared
    // whole.
    if (name != "Thread (pooled)") names.push_back(name);
  }
  // The directory is read in no particular order; sorting makes two snapshots comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Works on the session test's private installation, with helpers to build databases, run exports
// and read back the results.
class ExportTest : public framework::session_test::TSessionTest {
 protected:
  // The parameter text of the host: name=value entries as a comma text.
  String Params(std::vector<std::pair<String, String>> aEntries) const {
    platform::rtl::TStringList list;
    // The configuration path comes first in every text, so Params({}) is the smallest text with
    // which an export finds the installation.
    list.Add(u"config=" + ConfigFile);
    for (const auto& [name, value] : aEntries) list.Add(name + u"=" + value);
    // The comma text quotes entries that contain blanks, commas or quotes, so a path or an SQL
    // statement stays one parameter.
    return list.CommaText();
  }

  void Call(void (*aExport)(uintptr_t, const char16_t*, uint8_t*), const String& aText,
            std::function<void(tolmund::TfoDB_Dialog&)> aOnDialog = {}) {
    // Adds up over several calls in one test, so a test can check that none of them showed a
    // dialog.
    DialogsShown += CallExport(aExport, aText, std::move(aOnDialog));
  }

  std::vector<String> BoxTexts() const {
    std::vector<String> texts;
    for (const auto& box : Ui.Boxes) texts.push_back(box.Text);
    return texts;
  }

  // A database with the security tables and an administrator "chef"
  // (password "geheim"); aTables lists further dictionary tables to create.
  void CreateOutdated(StringView aName, const std::vector<String>& aTables) {
    // Has to come first: the table definitions read below belong to the session's environment,
    // which is filled from the installation's dictionary.
    LoadInstallation();
    engine::components::TQvlDatabase setup;
    setup.SetDatabaseName(u"ExportSetup");
    setup.SetLocation(Shared + u"db/" + String(aName));
    setup.CreateDatabase();
    setup.Open();
    for (const auto& table : Session().Environment()->Structure()) {
      // The security tables and _custfields are created in any case, the first so that a login is
      // possible. Whatever else aTables leaves out is what the structure check has to add.
      const bool wanted = Lower(table->TableName()).starts_with(u"_sec") || table->TableName() == u"_custfields" ||
                          std::find(aTables.begin(), aTables.end(), table->TableName()) != aTables.end();
      if (wanted) setup.Execute(table->GetCreateTableText());
    }
    setup.Close();
    AddUser(aName, u"chef", u"geheim", true);
  }

  // Every table of the dictionary with its indexes.
  void CreateComplete(StringView aName) {
    // Names the dictionary tables that CreateOutdated does not create by itself; together they
    // make up kDictionaryTables.
    CreateOutdated(aName, {u"_options", u"T_KEEP", u"T_REPLACE", u"T_CLEAR", u"T_EXCLUSIVE", u"T_CODES",
                           u"T_EVENTS"});
    Exec(aName, u"CREATE INDEX T_CODES_CODE ON [T_CODES] ([CODE])");
  }

  // The table names of a database, lower case, sorted.
  std::vector<String> TableNames(StringView aName) const {
    engine::components::TQvlDatabase db;
    db.SetDatabaseName(u"ExportTables");
    db.SetLocation(Shared + u"db/" + String(aName));
    db.Open();
    platform::rtl::TStringList names;
    db.GetTableNames(names, false);
    std::vector<String> out;
    for (size_t i = 0; i < names.Count(); ++i) out.push_back(Lower(names[i]));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Brings expected names into the form that TableNames returns, so that neither case nor order
  // decides a comparison.
  static std::vector<String> Lowered(std::vector<String> aNames) {
    for (String& name : aNames) name = Lower(name);
    std::sort(aNames.begin(), aNames.end());
    return aNames;
  }

  // The rows of a query, each field's text joined by "|" ("<null>" for null).
  std::vector<String> Rows(StringView aName, StringView aSQL) const {
    engine::components::TQvlDatabase db;
    db.SetDatabaseName(u"ExportRows");
    db.SetLocation(Shared + u"db/" + String(aName));
    db.Open();
    engine::components::TQvlQuery query;
    // The query finds its database by this name, so it must match the one set on db above and the
    // database must be open.
    query.SetDatabaseName(u"ExportRows");
    query.SetSQLW(aSQL);
    query.Open();
    std::vector<String> rows;
    for (; !query.Eof(); query.Next()) {
      String row;
      for (int32_t i = 0; i < query.FieldCount(); ++i) {
        const platform::data::TField& field = query.Fields()[i];
        if (i > 0) row += u"|";
        // Null gets its own mark, since an empty text would look the same in the joined row.
        row += field.IsNull() ? String(u"<null>") : field.AsString();
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Every log line written for database aName so far (the session's logger
  // is flushed by freeing the session).
  std::string LogText(StringView aName) {
    // Replacing the session frees the old one, which writes out its pending log lines. After this
    // call Session() is a new object and nothing of the earlier connection is left.
    framework::TQZGDESessionUnit::SetSession(std::make_unique<framework::TQZGDESession>());
    std::string all;
    const std::filesystem::path folder(StringToUtf8(Shared + u"db/" + String(aName) + u"/log"));
    // Without a log folder nothing has been logged, which counts as an empty log and not as an
    // error.
    if (!std::filesystem::exists(folder)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      all += ReadBytes(platform::rtl::Utf8ToString(entry.path().string()));
    return all;
  }

  int DialogsShown = 0;
};

size_t CountOf(const std::string& aText, const std::string& aPart) {
  size_t count = 0;
  // The search resumes one character after a hit, so overlapping occurrences count as well: "aa"
  // is found twice in "aaa".
  for (size_t at = aText.find(aPart); at != std::string::npos; at = aText.find(aPart, at + 1)) ++count;
  return count;
}

// ------------------------------------------------------------ parameters

TEST(MaintenanceParamsTest, CommaTextEntriesFirstNameWinsAndStatementParametersInTextOrder) {
  // Covers an unquoted blank, a repeated name in other case, a quoted comma with a doubled quote,
  // and statement parameters out of numerical order.
  const tolmund::TMaintenanceParams p(
      u"db=Schule 2,\"username=Frau Meier\",USERNAME=zweite,:P2=zwei,\"password=a,b\"\"c\",:p1=eins,:Px=x");
  EXPECT_EQ(p.Value(u"db"), u"Schule");  // a blank ends an unquoted entry
  EXPECT_EQ(p.Value(u"2"), u"");
  // Names are compared without regard to case, and of the two user names the first one is
  // returned.
  EXPECT_EQ(p.Value(u"UserName"), u"Frau Meier");
  EXPECT_EQ(p.Value(u"password"), u"a,b\"c");
  EXPECT_EQ(p.Value(u"file"), u"");
  // The values come in the order in which they stand in the text. The digits in their names do not
  // sort them: P2 precedes p1.
  EXPECT_EQ(p.StatementParameters(), (std::vector<String>{u"zwei", u"eins", u"x"}));
  EXPECT_TRUE(tolmund::TMaintenanceParams(u"").StatementParameters().empty());
}

TEST(MaintenanceExportFrameTest, ANullTextStillClearsTheResultByte) {
  // Any value but 0 would do; it makes the clearing visible.
  uint8_t result = 7;
  // No configuration: the error is shown, nothing reaches the caller.
  platform::ui::TMessageBoxScript::QueueAnswer(mrOk);
  tolmund::RunExport(0, nullptr, &result, tolmund::ExecSql);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(platform::ui::TMessageBoxScript::PendingAnswers(), 0U);
  // A missing result byte must be accepted too. The action does nothing, so only the frame around
  // it is tested.
  tolmund::RunExport(0, u"", nullptr, [](const tolmund::TMaintenanceParams&) {});
}

// ------------------------------------------------------------- datacheck

TEST_F(ExportTest, WithoutDatabasesANewOneIsCreatedWithEveryDictionaryTable) {
  String initialText;
  std::vector<String> messages;
  Call(datacheck, Params({}), [&](tolmund::TfoDB_Dialog& dialog) {
    auto* form = dynamic_cast<tolmund::TfoDB_New*>(&dialog);
    // A failed ASSERT leaves this callback only. The dialog stays open then, and the time limit in
    // CallExport ends it.
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle().toStdU16String(), u"Neue Datenbank anlegen");
    EXPECT_EQ(form->size(), QSize(428, 173));
    EXPECT_EQ(form->skht->size(), QSize(367, 61));
    initialText = form->skht->Text();
    auto* edit = form->findChild<QLineEdit*>(QStringLiteral("edDBName"));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), QStringLiteral("Standard-Datenbank"));
    EXPECT_EQ(form->focusWidget(), edit);
    auto* button = form->findChild<QPushButton*>(QStringLiteral("btnCheck"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Datenbank erstellen"));
    EXPECT_TRUE(button->isDefault());
    // A long statement scrolls in the text area instead of being cut off.
    EXPECT_FALSE(form->skht->VerScrollBarVisible());
    // Thirty column definitions make the text taller than its area, which is what brings up the
    // scroll bar.
    String statement = u"CREATE TABLE \"T\" (";
    for (int i = 0; i < 30; ++i) statement += u"\"FELD" + platform::rtl::IntToStr(i) + u"\" VARCHAR(40), ";
    form->DoEnvironmentMessage(framework::ddmtSql, statement + u")");
    EXPECT_GT(form->skht->HTMLDrawRect().Height(), form->skht->height());
    EXPECT_TRUE(form->skht->VerScrollBarVisible());
    EXPECT_GT(form->skht->VMax(), 0);
    // Mid-run: the text shows what the update is doing.
    int tables = 0;
    // The references to the callback's own variables stay valid because the click below runs the
    // update to its end before it returns.
    Session().Environment()->SetOnProgress([&](void*) {
      messages.push_back(form->skht->Text());
      if (++tables == 8) qvl_ui_test::SaveScreenshot(*form, QStringLiteral("tolmund_new_database"));
    });
    // The slash cannot be part of a folder name; the database is expected as Schule_2.
    edit->setText(QStringLiteral("Schule/2"));
    QTest::mouseClick(button, Qt::LeftButton);
  });
  EXPECT_EQ(DialogsShown, 1);
  EXPECT_EQ(initialText,
            u"Es wurde <b>keine Datenbank gefunden</b>. Bitte geben Sie den Namen für eine neue Datenbank an und "
            u"klicken Sie auf <b>\"Datenbank erstellen\"</b>.");
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(TableNames(u"Schule_2"), Lowered(kDictionaryTables));
  EXPECT_FALSE(Session().Connected());
  // A created table's statement, cut to 300 characters, was on show.
  bool sqlShown = false;
  for (const String& text : messages) sqlShown = sqlShown || text.starts_with(u"<b>SQL: </b>");
  EXPECT_TRUE(sqlShown);
}

TEST_F(ExportTest, AnExistingNameIsRefusedAndClosingAsksFirst) {
  // An empty folder is enough for the name to count as taken. It does not stop the new-database
  // dialog from appearing.
  std::filesystem::create_directories(StringToUtf8(Shared + u"db/$alt"));
  bool stillOpen = false;
  Call(datacheck, Params({}), [&](tolmund::TfoDB_Dialog& dialog) {
    auto& form = dynamic_cast<tolmund::TfoDB_New&>(dialog);
    form.edDBName->setText(QStringLiteral("$alt"));
    // Each answer is queued right before the action that asks for it, because answers are used up
    // in order: OK for the refusal, No and then Yes for closing.
    TScriptedUi::Answer(mrOk);
    QTest::mouseClick(form.btnCheck, Qt::LeftButton);
    // After the refusal the button must work again, so that the user can try another name.
    EXPECT_TRUE(form.btnCheck->isEnabled());
    TScriptedUi::Answer(mrNo);
    form.close();
    stillOpen = form.isVisible();
    TScriptedUi::Answer(mrYes);
    form.close();
  });
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(BoxTexts(),
            (std::vector<String>{
                u"Die Datenbank existiert bereits. Verwenden Sie einen anderen Namen um eine Datenbank zu erstellen.",
                u"Möchten Sie die Erstellung einer neuen Datenbank wirklich abbrechen?",
                u"Möchten Sie die Erstellung einer neuen Datenbank wirklich abbrechen?"}));
}

TEST_F(ExportTest, ANewDatabaseWhoseUpdateFailsWarnsAndStillCloses) {
  // A dictionary table the engine cannot create.
  const String dd = Shared + u"dd/dd.xml";
  std::string xml = ReadBytes(dd);
  // A length of 0 makes replace insert the text before the closing tag without removing anything.
  xml.replace(xml.find("  </tables>"), 0,
              "    <table tablename=\"T_BAD\" persistent=\"1\"><fields>"
              "<field fieldname=\"X\" type=\"NOSUCHTYPE\"/></fields></table>\n");
  WriteBytes(dd, xml);
  // This OK answers the warning, after which the dialog closes by itself. No cancel question is
  // expected, since the run is over.
  TScriptedUi::Answer(mrOk);
  Call(datacheck, Params({}), [&](tolmund::TfoDB_Dialog& dialog) {
    QTest::mouseClick(dialog.btnCheck, Qt::LeftButton);
  });
  EXPECT_EQ(BoxTexts(), (std::vector<String>{u"Die Datenstrukturen konnten nicht vollständig angepasst werden. "
                                             u"Verwenden Sie die Administration um die Datenstruktur zu überprüfen."}));
  // The new database stays on disk although its structure is incomplete, which is why the warning
  // points to the administration.
  EXPECT_TRUE(std::filesystem::exists(StringToUtf8(Shared + u"db/Standard-Datenbank")));
}

TEST_F(ExportTest, WithDatabaseAndUserTheCheckStartsByItselfAndUpdatesTheDatabase) {
  // Creates the security tables and _custfields alone, so the check has the other dictionary
  // tables to add.
  CreateOutdated(u"schule", {});
  String initialText;
  bool buttonEnabledAtShow = true;
  std::vector<String> messages;
  // Declared outside the callback because the check starts after the callback has returned, while
  // the progress handler still counts in it.
  int tables = 0;
  Call(datacheck, Params({{u"db", u"schule"}, {u"username", u"chef"}, {u"password", u"geheim"}}),
       [&](tolmund::TfoDB_Dialog& dialog) {
         auto* form = dynamic_cast<tolmund::TfoDB_Check*>(&dialog);
         ASSERT_NE(form, nullptr);
         EXPECT_EQ(form->windowTitle().toStdU16String(), u"Datenstrukturen anpassen");
         EXPECT_EQ(form->size(), QSize(428, 203));
         EXPECT_EQ(form->skht->size(), QSize(367, 130));
         EXPECT_EQ(form->findChild<QPushButton*>(QStringLiteral("btnCheck"))->text(),
                   QStringLiteral("Datenstruktur prüfen"));
         initialText = form->skht->Text();
         buttonEnabledAtShow = form->btnCheck->isEnabled();
         Session().Environment()->SetOnProgress([&tables, &messages, form](void*) {
           messages.push_back(form->skht->Text());
           if (++tables == 8) qvl_ui_test::SaveScreenshot(*form, QStringLiteral("tolmund_structure_check"));
         });
       });
  // The button is disabled from the start, as the check is about to run by itself and a click must
  // not start a second one.
  EXPECT_FALSE(buttonEnabledAtShow);
  EXPECT_EQ(initialText,
            u"Es wurde <b>mindestens eine Datenbank gefunden</b>. Die Datenstrukturen müssen angepasst werden, damit "
            u"alle Module Ihrer Installation fehlerfrei funktionieren.<br>\r\n"
            u"<br>Um die Änderungen durchzuführen müssen Sie sich als <b>ein Benutzer mit Administrator-Rechten</b> "
            u"anmelden. <br>\r\n"
            u"<br>Klicken Sie auf <b>\"Datenbankstruktur prüfen\"</b> um Ihre Datenbankstruktur zu prüfen und "
            u"anzupassen.\r\n");
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(TableNames(u"schule"), Lowered(kDictionaryTables));
  // The update also records the version of the dictionary in the database, here 2.
  EXPECT_EQ(Rows(u"schule", u"SELECT [intvalue] FROM [_options] WHERE [id]='_dd_tables_version'"),
            (std::vector<String>{u"2"}));
  bool sqlShown = false;
  for (const String& text : messages)
    sqlShown = sqlShown || text.starts_with(u"<b>SQL Anweisung wird ausgeführt... </b><br><font color=clGray size=85%>");
  EXPECT_TRUE(sqlShown);
  EXPECT_FALSE(Session().Connected());
}

TEST_F(ExportTest, WithTheDatabaseOnlyTheCheckWaitsForTheClickAndAsksForTheLogin) {
  CreateOutdated(u"schule", {});
  bool enabledAtShow = false;
  bool loginShown = false;
  Call(datacheck, Params({{u"db", u"schule"}}), [&](tolmund::TfoDB_Dialog& dialog) {
    enabledAtShow = dialog.btnCheck->isEnabled();
    // Nothing starts by itself.
    QTest::qWait(700);
    // The click blocks while the login dialog is open, so its rejection is scheduled first and
    // runs in the login's own event loop.
    QTimer::singleShot(50, [&] {
      auto* login = dynamic_cast<framework::TfoQZDELogin*>(QApplication::activeModalWidget());
      loginShown = login != nullptr;
      if (login != nullptr) login->reject();
    });
    // Answers the message about the failed login; the Yes below answers the question asked on
    // closing.
    TScriptedUi::Answer(mrOk);
    QTest::mouseClick(dialog.btnCheck, Qt::LeftButton);
    TScriptedUi::Answer(mrYes);
    dialog.close();
  });
  EXPECT_TRUE(enabledAtShow);
  EXPECT_TRUE(loginShown);
  EXPECT_EQ(BoxTexts(), (std::vector<String>{u"Anmeldung fehlgeschlagen",
                                             u"Möchten Sie die Überprüfung der Datenbanken wirklich abbrechen?"}));
  // The tables are those from before: without a login the structure is not touched.
  EXPECT_EQ(TableNames(u"schule"), Lowered({u"_custfields", u"_sec01", u"_sec02", u"_sec03"}));
}

TEST_F(ExportTest, AnAdministratorsWrongPasswordFailsTheLoginAndKeepsTheDialog) {
  CreateOutdated(u"schule", {});
  bool enabledAfter = false;
  Call(datacheck, Params({{u"db", u"schule"}, {u"username", u"chef"}, {u"password", u"falsch"}}),
       [&](tolmund::TfoDB_Dialog& dialog) {
         // Two boxes follow each other, the session's message about the password and the dialog's
         // own about the failed login, so two answers must be ready.
         TScriptedUi::Answer(mrOk);
         TScriptedUi::Answer(mrOk);
         // The check starts by itself after a delay, so the test waits for its second box. Waiting
         // keeps events running, without which the delayed start would not arrive.
         EXPECT_TRUE(QTest::qWaitFor([&] { return Ui.Boxes.size() == 2; }, 10'000));
         // After the failure the dialog stays and the button is usable again, so the user can
         // start another attempt.
         enabledAfter = dialog.btnCheck->isEnabled();
         TScriptedUi::Answer(mrYes);
         dialog.close();
       });
  EXPECT_TRUE(enabledAfter);
  EXPECT_EQ(BoxTexts(), (std::vector<String>{
                            u"Benutzername oder Kennwort sind falsch. Sie konnten nicht angemeldet werden.",
                            u"Anmeldung fehlgeschlagen",
                            u"Möchten Sie die Überprüfung der Datenbanken wirklich abbrechen?"}));
  EXPECT_EQ(Ui.Boxes[1].Icon, QMessageBox::Critical);
  EXPECT_EQ(TableNames(u"schule"), Lowered({u"_custfields", u"_sec01", u"_sec02", u"_sec03"}));
}

TEST_F(ExportTest, ClosingTheCheckDialogBeforeItStartsStartsNothing) {
  CreateOutdated(u"schule", {});
  Call(datacheck, Params({{u"db", u"schule"}, {u"username", u"chef"}, {u"password", u"geheim"}}),
       [&](tolmund::TfoDB_Dialog& dialog) {
         // Closes the dialog in the first moment it is seen, while the delayed start is still
         // pending.
         TScriptedUi::Answer(mrYes);
         dialog.close();
       });
  // Well past the delay: the dropped start never connects.
  QTest::qWait(800);
  EXPECT_EQ(BoxTexts(), (std::vector<String>{u"Möchten Sie die Überprüfung der Datenbanken wirklich abbrechen?"}));
  EXPECT_EQ(TableNames(u"schule"), Lowered({u"_custfields", u"_sec01", u"_sec02", u"_sec03"}));
  // The log holds a line for each login attempt, so its absence shows that no connection was
  // tried.
  EXPECT_EQ(CountOf(LogText(u"schule"), "Anmeldeversuch"), 0U);
}

TEST_F(ExportTest, AnUpdateReportingProgressHandlesNoQueuedCloseMeanwhile) {
  CreateOutdated(u"schule", {});
  LoadInstallation();
  // The form is created here without an export, so the state an export would set up has to be
  // started by hand and ended after the form is gone.
  tolmund::StartUp();
  {
    tolmund::TfoDB_Check form;
    form.show();
    form.SetCredentials(u"schule", u"chef", u"geheim");
    // A close that arrives while the update runs waits until it is done;
    // by then the dialog has succeeded and closes without a question. (Had
    // the close run mid-update, its question would take this answer.)
    TScriptedUi::Answer(mrYes);
    // Queued, so the close is delivered when events are next processed and not at once. If the
    // update processed events, it would arrive in the middle of the run.
    QMetaObject::invokeMethod(&form, &QWidget::close, Qt::QueuedConnection);
    form.btnCheckClick();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    // Gives the queued close its chance to be delivered after the update.
    QTest::qWait(50);
    EXPECT_FALSE(form.isVisible());
  }
  tolmund::ShutDown();
  // The prepared answer is still there, which proves that no question was asked.
  EXPECT_EQ(platform::ui::TMessageBoxScript::PendingAnswers(), 1U);
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(TableNames(u"schule"), Lowered(kDictionaryTables));
}

TEST_F(ExportTest, TheSessionBeforeIsDisconnectedBeforeTheNextExportConnects) {
  CreateOutdated(u"schule", {});
  LoadInstallation();
  // Held exclusively by the session of an earlier call.
  ASSERT_TRUE(Session().ConnectDataBase(nullptr, false, u"schule", u"chef", u"geheim", true, framework::alAdmin,
                                        false));
  // Can succeed only if the export first releases the exclusive connection opened above.
  Call(datacheck, Params({{u"db", u"schule"}, {u"username", u"chef"}, {u"password", u"geheim"}}));
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(TableNames(u"schule"), Lowered(kDictionaryTables));
}

// -------------------------------------------------------------- xmlmerge

TEST_F(ExportTest, XmlMergeImportsEveryTableInItsModeWithProgressAndOneLogLineEach) {
  CreateComplete(u"schule");
  // The rows stored here differ from those in the import file, so each mode shows its effect on
  // existing data: kept, replaced, cleared or updated.
  Exec(u"schule", u"INSERT INTO [T_KEEP] ([NR],[NAME]) VALUES (1,'alt')");
  Exec(u"schule", u"INSERT INTO [T_REPLACE] ([NR],[NAME],[TOWN]) VALUES (1,'alt','Berg')");
  Exec(u"schule", u"INSERT INTO [T_REPLACE] ([NR],[NAME]) VALUES (2,'alt')");
  for (const char16_t* nr : {u"1", u"2", u"3"})
    Exec(u"schule", u"INSERT INTO [T_CLEAR] ([NR],[NAME]) VALUES (" + String(nr) + u",'weg')");
  Exec(u"schule", u"INSERT INTO [T_EXCLUSIVE] ([NR],[NAME],[TOWN]) VALUES (1,'alt','Berg')");
  Exec(u"schule", u"INSERT INTO [T_CODES] ([NAME]) VALUES ('alt')");
  {
    // Row 2's stored blob, which a value with a non-hex digit must leave.
    engine::components::TQvlDatabase db;
    db.SetDatabaseName(u"BlobSetup");
    db.SetLocation(Shared + u"db/schule");
    db.Open();
    engine::components::TQvlTable table;
    table.SetDatabaseName(u"BlobSetup");
    table.SetTableName(u"T_REPLACE");
    table.Open();
    // The cursor must stand on row 2 before editing, as the blob is stored into the current
    // record.
    ASSERT_TRUE(table.Locate(u"NR", platform::rtl::Variant(int32_t{2}), 0));
    table.Edit();
    table.FieldByName(u"PHOTO").SetAsString(u"\u00AB");
    table.Post();
  }
  // Both recorders have to exist before the call, since they see only what is painted while they
  // live.
  TLabelTexts captions("lb1");
  TLabelTexts details("lb2");
  Call(xmlmerge, Params({{u"db", u"schule"}, {u"username", u"chef"}, {u"password", u"geheim"},
                         {u"file", kFixtures + u"/import.xml"}}));
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(captions.Texts, (std::vector<String>{u"XML Daten werden importiert"}));
  // One text for each table element in the file. T_KEEP occurs twice there, so its caption returns
  // at the end.
  EXPECT_EQ(details.Texts,
            (std::vector<String>{u"Bitte haben Sie etwas Geduld...", u"Import in Termine", u"Import in Behalten",
                                 u"Import in Ersetzen", u"Import in Leeren", u"Import in Nur vorhandene",
                                 u"Import in Kennungen", u"Import in Behalten"}));
  EXPECT_FALSE(Session().Connected());

  // A key that names the 29th of February 2023 stops that table only.
  EXPECT_EQ(Rows(u"schule", u"SELECT [TITLE] FROM [T_EVENTS]"), (std::vector<String>{u"vorher"}));
  // Kept, and both elements of the table imported.
  EXPECT_EQ(Rows(u"schule", u"SELECT [NR],[NAME] FROM [T_KEEP] ORDER BY [NR]"),
            (std::vector<String>{u"1|alt", u"2|zwei", u"3|drei"}));
  // Replaced: wide text whole, ANSI text through the code page, CR LF line
  // ends, the blob from its hex digits; a bad digit leaves the blob alone.
  EXPECT_EQ(Rows(u"schule", u"SELECT [NR],[NAME],[TOWN],[NOTE],[REMARK] FROM [T_REPLACE] ORDER BY [NR]"),
            (std::vector<String>{u"1|Łódź ł|?ód?|Zeile 1\r\nZeile 2|ł\r\nß", u"2|neu|<null>|<null>|<null>"}));
  EXPECT_EQ(Rows(u"schule", u"SELECT [NR],[PHOTO] FROM [T_REPLACE] ORDER BY [NR]"),
            (std::vector<String>{u"1|Hello", u"2|\u00AB"}));
  // Cleared first.
  EXPECT_EQ(Rows(u"schule", u"SELECT [NR],[NAME] FROM [T_CLEAR]"), (std::vector<String>{u"5|fünf"}));
  // Only stored rows, fields without element cleared.
  EXPECT_EQ(Rows(u"schule", u"SELECT [NR],[NAME],[TOWN] FROM [T_EXCLUSIVE]"), (std::vector<String>{u"1|neu|<null>"}));
  // A null key finds the stored null key.
  EXPECT_EQ(Rows(u"schule", u"SELECT [CODE],[NAME] FROM [T_CODES]"), (std::vector<String>{u"<null>|ohne Kennung"}));

  const std::string log = LogText(u"schule");
  // One line for each of the seven table elements, including the one that stopped at its invalid
  // date.
  EXPECT_EQ(CountOf(log, "TOLMUND: "), 7U) << log;
  EXPECT_EQ(CountOf(log, "TOLMUND: T_EVENTS IOADD\r\n"), 1U);
  // The mode is logged as it is spelled in the file. Both spellings imported their row, so it is
  // read without regard to case.
  EXPECT_EQ(CountOf(log, "TOLMUND: T_KEEP ioadd\r\n"), 1U);
  EXPECT_EQ(CountOf(log, "TOLMUND: T_KEEP IOADD\r\n"), 1U);
  EXPECT_EQ(CountOf(log, "TOLMUND: T_REPLACE IOADDEDREPLACE\r\n"), 1U);
  EXPECT_EQ(CountOf(log, "TOLMUND: T_CLEAR IOCLEAR\r\n"), 1U);
  EXPECT_EQ(CountOf(log, "TOLMUND: T_EXCLUSIVE IOEXCLUSIVEREPLACE\r\n"), 1U);
  EXPECT_EQ(CountOf(log, "TOLMUND: T_CODES IOADDEDREPLACE\r\n"), 1U);
  // The password travels in the parameter text but must not reach the log.
  EXPECT_EQ(CountOf(log, "geheim"), 0U);
}

// Nothing is imported and no message shown; the database log gets one line
// naming the file and why it gave nothing.
TEST_F(ExportTest, XmlMergeOfAMissingOrBrokenFileImportsNothingQuietlyAndLogsWhy) {
  CreateComplete(u"schule");
  // The files name the mode that empties the table first, so this row survives only if nothing is
  // applied before the file has been read completely.
  Exec(u"schule", u"INSERT INTO [T_CLEAR] ([NR],[NAME]) VALUES (1,'bleibt')");
  // The elements are never closed, so the document ends too early for the parser.
  WriteBytes(Root + u"broken.xml", "<tables><table tablename=\"T_CLEAR\" importmode=\"IOCLEAR\">");
  WriteBytes(Root + u"latin1.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tables><table tablename=\"T_CLEAR\" importmode=\"IOCLEAR\">"
             "<row><NR>2</NR><NAME>f\xFCnf</NAME></row></table></tables>");
  // Well-formed, but with another document element, so the refusal comes from the import and not
  // from the parser.
  WriteBytes(Root + u"other.xml", "<daten><table tablename=\"T_CLEAR\" importmode=\"IOCLEAR\"/></daten>");
  struct Case {
    String File;  // empty: the parameter text has no "file"
    std::string Line;  // what the log line holds after "TOLMUND: "
  };
  const std::string root = StringToUtf8(Root);
  for (const Case& c : {
           Case{Root + u"fehlt.xml", "Importdatei \"" + root + "fehlt.xml\" kann nicht gelesen werden: Die Datei ist "
                                     "nicht vorhanden."},
           Case{Root + u"broken.xml", "Importdatei \"" + root + "broken.xml\" kann nicht gelesen werden: "},
           Case{Root + u"latin1.xml", "Importdatei \"" + root + "latin1.xml\" kann nicht gelesen werden: "},
           Case{Root + u"other.xml", "Importdatei \"" + root + "other.xml\" kann nicht gelesen werden: Das "
                                     "Dokumentelement ist nicht \"tables\"."},
           Case{u"", "Keine Importdatei angegeben (Parameter \"file\" fehlt)."},
       }) {
    std::vector<std::pair<String, String>> entries{{u"db", u"schule"}, {u"username", u"chef"}, {u"password", u"geheim"}};
    // With an empty name the parameter is left out completely, which is a different case from
    // naming a file that is absent.
    if (!c.File.empty()) entries.emplace_back(u"file", c.File);
    Call(xmlmerge, Params(entries));
    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_EQ(Rows(u"schule", u"SELECT [NAME] FROM [T_CLEAR]"), (std::vector<String>{u"bleibt"}));
    const std::string log = LogText(u"schule");
    EXPECT_EQ(CountOf(log, "TOLMUND: "), 1U) << log;
    const size_t at = log.find("\tTOLMUND: " + c.Line);
    ASSERT_NE(at, std::string::npos) << log;
    // The reader's reason follows its colon, on the same line.
    const std::string line = log.substr(at + 1, log.find("\r\n", at) - at - 1);
    // Where the reason comes from the XML reader its wording is not fixed here; it only has to be
    // there.
    if (c.Line.ends_with(": ")) {
      EXPECT_GT(line.size(), std::string("TOLMUND: ").size() + c.Line.size()) << line;
    }
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // Looks backwards from the message for the column that marks the entry as an error.
    EXPECT_NE(log.rfind("\tErr\t", at), std::string::npos) << log;
    // Empties the log so that the next round counts its own line alone. LogText has freed the
    // session before, so no logger is still writing to the folder.
    std::filesystem::remove_all(StringToUtf8(Shared + u"db/schule/log"));
  }
}

TEST_F(ExportTest, AWrongPasswordStopsXmlMergeWithItsMessage) {
  CreateComplete(u"schule");
  // As in the structure check, a wrong password produces two boxes, each with its own answer.
  TScriptedUi::Answer(mrOk);
  TScriptedUi::Answer(mrOk);
  Call(xmlmerge, Params({{u"db", u"schule"}, {u"username", u"chef"}, {u"password", u"falsch"},
                         {u"file", kFixtures + u"/import.xml"}}));
  EXPECT_EQ(BoxTexts(), (std::vector<String>{
                            u"Benutzername oder Kennwort sind falsch. Sie konnten nicht angemeldet werden.",
                            u"Anmeldung fehlgeschlagen"}));
  EXPECT_FALSE(Session().Connected());
  // The failed login ends the call before the file is applied, so the table stays empty.
  EXPECT_TRUE(Rows(u"schule", u"SELECT [NR] FROM [T_KEEP]").empty());
}

// --------------------------------------------------------------- execsql

TEST_F(ExportTest, ExecSqlBindsTheParametersInTheOrderOfTheText) {
  CreateComplete(u"schule");
  TLabelTexts captions("lb1");
  // The parameter :P2 comes first in the text and so fills the first place in the statement,
  // although that place is called :P1. The line break in the statement must survive the comma text
  // as well.
  Call(execsql, Params({{u"db", u"schule"},
                        {u"username", u"chef"},
                        {u"password", u"geheim"},
                        {u":P2", u"zuerst"},
                        {u"sql", u"INSERT INTO [T_KEEP] ([NR],[NAME],[TOWN])\nVALUES (7, :P1, :P2)"},
                        {u":p1", u"danach"}}));
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(captions.Texts, (std::vector<String>{u"SQL Scripte werden ausgeführt"}));
  EXPECT_EQ(Rows(u"schule", u"SELECT [NR],[NAME],[TOWN] FROM [T_KEEP]"), (std::vector<String>{u"7|zuerst|danach"}));
  EXPECT_FALSE(Session().Connected());
}

TEST_F(ExportTest, ExecSqlReadsAScriptFileInTheEncodingItsMarkNamesElseUtf8WhenValid) {
  CreateComplete(u"schule");
  // UTF-8 with mark, UTF-8 without mark, then a file without mark in the
  // ANSI code page.
  WriteBytes(Root + u"utf8.sql", "\xEF\xBB\xBFINSERT INTO [T_KEEP] ([NR],[NAME]) VALUES (1,'\xC5\x82\xC3\xBC')");
  // The single byte FC is not valid UTF-8, so the file is read in the ANSI code page, where it is
  // ü.
  WriteBytes(Root + u"ansi.sql", "INSERT INTO [T_KEEP] ([NR],[NAME]) VALUES (2,'\xFC')");
  // The literal is split after the last hex escape because the following e would otherwise be read
  // as one more hex digit.
  WriteBytes(Root + u"nomark.sql", "INSERT INTO [T_KEEP] ([NR],[NAME]) VALUES (3,'Gr\xC3\xBC\xC3\x9F" "e')");
  for (const String& file : {Root + u"utf8.sql", Root + u"ansi.sql", Root + u"nomark.sql"}) {
    // The file takes precedence over the sql parameter, whose text is no statement and would fail
    // if it were run.
    Call(execsql, Params({{u"db", u"schule"}, {u"username", u"chef"}, {u"password", u"geheim"}, {u"file", file},
                          {u"sql", u"this text is not used"}}));
  }
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(Rows(u"schule", u"SELECT [NR],[NAME] FROM [T_KEEP] ORDER BY [NR]"),
            (std::vector<String>{u"1|łü", u"2|ü", u"3|Grüße"}));
}

TEST_F(ExportTest, AFailingScriptClosesTheProgressWindowAndTheDatabaseAndShowsTheEngineError) {
  CreateComplete(u"schule");
  // Holds the add-on's state beyond the export's own start and stop, so the progress form can
  // still be asked for after the call.
  tolmund::StartUp();
  TScriptedUi::Answer(mrOk);
  Call(execsql, Params({{u"db", u"schule"}, {u"username", u"chef"}, {u"password", u"geheim"},
                        {u"sql", u"INSERT INTO [T_NOSUCHTABLE] ([NR]) VALUES (1)"}}));
  EXPECT_EQ(tolmund::ProgressForm(), nullptr);
  tolmund::ShutDown();
  ASSERT_EQ(Ui.Boxes.size(), 1U);
  EXPECT_EQ(Ui.Boxes[0].Icon, QMessageBox::Critical);
  // Compared in lower case, so the test does not depend on how the engine spells the table name in
  // its error.
  EXPECT_NE(Lower(Ui.Boxes[0].Text).find(u"t_nosuchtable"), String::npos) << StringToUtf8(Ui.Boxes[0].Text);
  EXPECT_FALSE(Session().Connected());
  // Nothing holds the database: it opens exclusively again.
  engine::components::TQvlDatabase db;
  db.SetDatabaseName(u"ExclusiveAgain");
  db.SetLocation(Shared + u"db/schule");
  // An exclusive open fails while any other connection to the database exists, so it proves that
  // the failed script released its own.
  db.SetExclusive(true);
  EXPECT_NO_THROW(db.Open());
}

TEST_F(ExportTest, WithoutDatabasesXmlMergeAndExecSqlDoNothing) {
  // Unlike datacheck, these two exports have nothing to offer without a database; they return
  // without a box or a dialog, and the statement is not run.
  Call(execsql, Params({{u"sql", u"DELETE FROM [T_KEEP]"}}));
  Call(xmlmerge, Params({{u"file", kFixtures + u"/import.xml"}}));
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(DialogsShown, 0);
}

// ------------------------------------------------------------ threads

// Nothing of the process holds the engine or the session: each call starts
// and ends them itself, as in the host.
class ExportThreadsTest : public ::testing::Test, protected framework::session_test::TInstallationFolders {
 protected:
  ExportThreadsTest() {
    // Both scopes end with the constructor, so the engine and the session are down again when the
    // test body starts.
    const engine::TQvlEngineLibraryScope engineScope;
    const framework::TQZGDESessionUnitScope unit;
    framework::TQZGDESession& session = framework::QZGDESession();
    session.LoadConfig(ConfigFile);
    EXPECT_TRUE(session.LoadSettings());
    engine::components::TQvlDatabase setup;
    setup.SetDatabaseName(u"ThreadsSetup");
    setup.SetLocation(Shared + u"db/schule");
    setup.CreateDatabase();
    setup.Open();
    // Tables that the dictionary marks as not persistent are no part of the stored database and
    // are skipped.
    for (const auto& table : session.Environment()->Structure())
      if (table->Persistent()) setup.Execute(table->GetCreateTableText());
    // The administrator is inserted directly, with the password in the hashed form that the login
    // compares against.
    setup.Execute(u"INSERT INTO [_sec01] ([login],[fullname],[desc],[isadmin],[isinactive],[password]) VALUES "
                  u"('chef','','',1,0,'" + framework::TQZDEnvironment_QVL::SHA1Encrypt(u"geheim") + u"')");
    setup.Close();
  }

  String Params(StringView aName, StringView aValue) const {
    platform::rtl::TStringList list;
    list.SetCommaText(u"db=schule,username=chef,password=geheim");
    list.Add(u"config=" + ConfigFile);
    // An empty name adds nothing, which gives the structure check its login data and no further
    // parameter.
    if (!aName.empty()) list.Add(String(aName) + u"=" + String(aValue));
    return list.CommaText();
  }

  TScriptedUi Ui;
};

TEST_F(ExportThreadsTest, EveryThreadOfACallHasEndedWhenItReturns) {
  // Whatever Qt starts once for the process is there after the first call.
  CallExport(execsql, Params(u"sql", u"DELETE FROM [T_KEEP]"));
  // Taken after a first complete call, so threads that Qt keeps for the life of the process are
  // already in the list and do not look like leftovers.
  const std::vector<std::string> before = ThreadNames();
  CallExport(xmlmerge, Params(u"file", kFixtures + u"/import.xml"));
  // Closed while its delayed start still waits in its worker.
  TScriptedUi::Answer(mrYes);
  // Closing at once leaves the delayed start waiting in its worker thread, which the export must
  // end before it returns. One dialog is expected.
  EXPECT_EQ(CallExport(datacheck, Params(u"", u""), [](tolmund::TfoDB_Dialog& dialog) { dialog.close(); }), 1);
  // The same names in the same number as before, so neither the import nor the abandoned check has
  // left a thread running.
  EXPECT_EQ(ThreadNames(), before);
  // The add-on, the session unit and the engine must all be down again, since each call starts
  // them for itself.
  EXPECT_FALSE(tolmund::IsStarted());
  EXPECT_FALSE(framework::TQZGDESessionUnit::Started());
  EXPECT_EQ(engine::QvlStartedSteps(), 0);
  // The one box is the question on closing; neither the script nor the import showed any.
  EXPECT_EQ(Ui.Boxes.size(), 1U);
}

}  // namespace tolmund_export_test
}  // namespace
