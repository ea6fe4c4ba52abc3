// The three exports of the maintenance add-on. Each call builds a fresh
// global session from the host's configuration file; the one before is
// disconnected and freed first. The parameter text holds the password and
// is never written anywhere.
#include "addons/db_maintenance/tolmund.h"

#include <limits>
#include <memory>
#include <string>

#include "addons/db_maintenance/LibraryState.h"
#include "addons/db_maintenance/tools.h"
#include "addons/db_maintenance/uQZDEXMLSupport.h"
#include "addons/db_maintenance/ufoDB_Check.h"
#include "addons/db_maintenance/ufoProgress.h"
#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/components/QvlEngStartup.h"
#include "framework/rtl/TextFile.h"
#include "framework/session/uQZDESession.h"
#include "platform/os/FileStream.h"
#include "platform/os/Path.h"
#include "platform/rtl/Exception.h"
#include "platform/ui/UiApplication.h"

namespace tolmund {

namespace {

using framework::TQZGDESession;
using framework::TQZGDESessionUnit;

constexpr StringView kPatience = u"Bitte haben Sie etwas Geduld...";
constexpr StringView kImportCaption = u"XML Daten werden importiert";
constexpr StringView kScriptCaption = u"SQL Scripte werden ausgeführt";
constexpr StringView kStatementParameterPrefix = u":P";

// The add-on's state (and with it the user-interface layer) for the call.
class TLibraryLoan {
 public:
  TLibraryLoan() { StartUp(); }
  ~TLibraryLoan() { ShutDown(); }
  TLibraryLoan(const TLibraryLoan&) = delete;
  TLibraryLoan& operator=(const TLibraryLoan&) = delete;
};

// A new global session with the installation's configuration and its
// database list; false when its settings cannot be loaded (the session has
// said why).
bool StartSession(const TMaintenanceParams& aParams) {
  // The session before goes first: it may hold a database open.
  TQZGDESessionUnit::SetSession(nullptr);
  TQZGDESessionUnit::SetSession(std::make_unique<TQZGDESession>());
  TQZGDESession& session = framework::QZGDESession();
  session.LoadConfig(aParams.Value(u"config"));
  if (!session.LoadSettings()) return false;
  session.InitDataBases();
  return true;
}

// Connects "db" as administrator (the login dialog when database or user
// is missing), runs aWork behind the progress window, then finishes the
// window and disconnects whatever happens.
template <class F>
void RunConnected(TQZGDESession& aSession, const TMaintenanceParams& aParams, F&& aWork) {
  const String dataBase = aParams.Value(u"db");
  const String userName = aParams.Value(u"username");
  const bool showDialog = dataBase.empty() || userName.empty();
  if (!aSession.ConnectDataBase(nullptr, showDialog, dataBase, userName, aParams.Value(u"password"), false,
                                framework::alAdmin, false)) {
    aSession.DisconnectDataBase();
    throw platform::rtl::Exception(u"Anmeldung fehlgeschlagen");
  }
  TryFinally(std::forward<F>(aWork), [&] { TryFinally(FinishProgress, [&] { aSession.DisconnectDataBase(); }); });
}

// The frame of xmlmerge and execsql: nothing without databases; else aWork
// runs with the environment of the connected database.
template <class F>
void RunOnDataBase(const TMaintenanceParams& aParams, F&& aWork) {
  if (!StartSession(aParams)) return;
  TQZGDESession& session = framework::QZGDESession();
  if (session.DataBases().Count() == 0) return;
  RunConnected(session, aParams, [&] { aWork(*session.Environment()); });
}

// One table element of the import file, when the dictionary knows its table.
void ImportEntry(framework::TQZDEnvironment_QVL& aEnv, const IXmlNode& aTables,
                 const TQZDEXMLImportNodeHolder& aEntry, int32_t aIndex, int32_t aCount) {
  const String tableName = aEntry.Count() > 0 ? aEntry[0] : String();
  const String modeText = aEntry.Count() > 1 ? aEntry[1] : String();
  const framework::TQZDEDDTable* ddTable = aEnv.Structure().Find(tableName);
  if (ddTable == nullptr) return;
  ShowProgress(aIndex * 100 / aCount, kImportCaption, u"Import in " + ddTable->DisplayName());
  engine::components::TQvlTable table;
  TryFinally(
      [&] {
        aEnv.OpenTable(table, ddTable->TableName(), false);
        aEnv.Logger().LogInformation(u"TOLMUND: " + ddTable->TableName() + u" " + modeText);
        // Its own element only: a file may name one table more than once.
        ImportTableFromXML(table, aTables, u"tablename", TXMLImportOptions{}, StrToXMLImportMode(modeText),
                           Variant(ddTable->TableName()), aIndex);
      },
      [&] { table.Close(); });
}

// The reason as one log line: the XML reader's messages may hold line breaks.
String OneLine(StringView aText) {
  String line(aText);
  for (char16_t& c : line) {
    if (c == u'\r' || c == u'\n' || c == u'\t') c = u' ';
  }
  return platform::rtl::Trim(line);
}

// An import file that gives nothing to import shows no message; the
// database log says which file it was and why, for the administrator.
void LogUnreadableImport(framework::TQZDEnvironment_QVL& aEnv, StringView aFileName, StringView aReason) {
  aEnv.Logger().LogError(u"TOLMUND: Importdatei \"" + String(aFileName) + u"\" kann nicht gelesen werden: " +
                         OneLine(aReason));
}

void ImportFile(framework::TQZDEnvironment_QVL& aEnv, StringView aFileName) {
  if (aFileName.empty()) {
    aEnv.Logger().LogError(u"TOLMUND: Keine Importdatei angegeben (Parameter \"file\" fehlt).");
    return;
  }
  if (!platform::os::FileExists(aFileName)) {
    LogUnreadableImport(aEnv, aFileName, u"Die Datei ist nicht vorhanden.");
    return;
  }
  IXmlDocument document;
  String reason;
  if (!OpenXMLImportDocument(aFileName, TXMLImportDocumentMode::xdmLoad, document, reason)) {
    LogUnreadableImport(aEnv, aFileName, reason);
    return;
  }
  const IXmlNode tables = XMLImportTablesNode(document);
  if (!tables) {
    LogUnreadableImport(aEnv, aFileName, u"Das Dokumentelement ist nicht \"tables\".");
    return;
  }
  TQZDEXMLImportNodeHolderList entries;
  ReadXMLImportNodes(tables, u"tablename;importmode", entries);
  for (int32_t i = 0; i < entries.Count(); ++i) ImportEntry(aEnv, tables, entries.Items(i), i, entries.Count());
}

// The script file's text: a byte-order mark chooses the encoding, else
// UTF-8 when valid, else the ANSI code page.
String ReadScriptFile(StringView aFileName) {
  platform::os::TFileStream stream(aFileName, platform::os::fmOpenRead | platform::os::fmShareDenyWrite);
  const int64_t size = stream.GetSize();
  if (size > std::numeric_limits<int32_t>::max())
    throw platform::rtl::EReadError(u"Die Scriptdatei ist zu groß: " + String(aFileName));
  std::string bytes(static_cast<size_t>(size), '\0');
  stream.ReadBuffer(bytes.data(), static_cast<int32_t>(size));
  return framework::TextFileBytesToString(bytes);
}

// The script as lines, each ended by CR LF.
String ScriptText(const TMaintenanceParams& aParams) {
  const String fileName = aParams.Value(u"file");
  platform::rtl::TStringList lines;
  lines.SetText(fileName.empty() ? aParams.Value(u"sql") : ReadScriptFile(fileName));
  return lines.Text();
}

}  // namespace

TMaintenanceParams::TMaintenanceParams(StringView aText) { FEntries.SetCommaText(aText); }

String TMaintenanceParams::Value(StringView aName) const { return FEntries.Values(aName); }

std::vector<String> TMaintenanceParams::StatementParameters() const {
  std::vector<String> values;
  for (size_t i = 0; i < FEntries.Count(); ++i) {
    const String name = FEntries.Names(i);
    if (name.size() >= kStatementParameterPrefix.size() &&
        platform::rtl::SameText(StringView(name).substr(0, kStatementParameterPrefix.size()),
                                kStatementParameterPrefix))
      values.push_back(FEntries.ValueFromIndex(i));
  }
  return values;
}

void DataCheck(const TMaintenanceParams& aParams) {
  if (!StartSession(aParams)) return;
  if (framework::QZGDESession().DataBases().Count() == 0) {
    ShowNewDatabaseDialog();
    return;
  }
  TfoDB_Check::ShowDialog(aParams.Value(u"db"), aParams.Value(u"username"), aParams.Value(u"password"));
}

void XmlMerge(const TMaintenanceParams& aParams) {
  RunOnDataBase(aParams, [&](framework::TQZDEnvironment_QVL& aEnv) {
    ShowProgress(0, kImportCaption, kPatience);
    ImportFile(aEnv, aParams.Value(u"file"));
  });
}

void ExecSql(const TMaintenanceParams& aParams) {
  RunOnDataBase(aParams, [&](framework::TQZDEnvironment_QVL& aEnv) {
    ShowProgress(0, kScriptCaption, kPatience);
    const String script = ScriptText(aParams);
    framework::TQZDEVariantArray values;
    for (String& value : aParams.StatementParameters()) values.emplace_back(std::move(value));
    if (values.empty()) aEnv.ExecSQL(script);
    else aEnv.ExecSQL(script, values);
  });
}

void RunExport(uintptr_t aWindow, const char16_t* aText, uint8_t* aResult, TExportBody aBody) noexcept {
  if (aResult != nullptr) *aResult = 0;
  platform::ui::HandleExceptions([&] {
    const String text = aText != nullptr ? String(aText) : String();
    const engine::TQvlEngineLibraryScope engineScope;
    const TLibraryLoan library;
    const platform::ui::THostWindowLoan window(aWindow);
    const framework::TQZGDESessionUnitScope unit;
    platform::ui::HandleExceptions([&] { aBody(TMaintenanceParams(text)); });
  });
}

}  // namespace tolmund

extern "C" void datacheck(uintptr_t window, const char16_t* text, uint8_t* result) noexcept {
  tolmund::RunExport(window, text, result, tolmund::DataCheck);
}

extern "C" void xmlmerge(uintptr_t window, const char16_t* text, uint8_t* result) noexcept {
  tolmund::RunExport(window, text, result, tolmund::XmlMerge);
}

extern "C" void execsql(uintptr_t window, const char16_t* text, uint8_t* result) noexcept {
  tolmund::RunExport(window, text, result, tolmund::ExecSql);
}
