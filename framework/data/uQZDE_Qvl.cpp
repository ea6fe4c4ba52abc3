// The data environment on the engine: construction, opening the three
// database components, the user check against _sec01/_sec02/_sec03, the
// log lines of a logon, closing, and the logged-in user's rights.
#include "framework/data/uQZDE_Qvl.h"

#include <algorithm>

#include "engine/client/components/QuorvelError.h"
#include "engine/client/components/QvlDataSet.h"
#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlQuery.h"
#include "engine/storage/files/QvlLocks.h"
#include "framework/rtl/SystemUtils.h"
#include "framework/rtl/uMessageDigests.h"
#include "platform/data/Fields.h"
#include "platform/os/File.h"
#include "platform/os/Path.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Random.h"

namespace framework {

using engine::components::EQuorvelError;
using engine::components::TQvlDataSet;
using engine::components::TQvlDatabase;
using engine::components::TQvlFlushMode;
using engine::components::TQvlQuery;
using engine::components::TQvlTable;
using platform::os::ExcludeTrailingPathDelimiter;
using platform::os::ExtractFileName;
using platform::os::IncludeTrailingPathDelimiter;
using platform::rtl::LowerCase;
using platform::rtl::QuotedStr;
using platform::rtl::UpperCase;

namespace {

constexpr char16_t kSessionChars[] = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr char16_t kTempNameChars[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

template <size_t N>
String RandomText(const char16_t (&chars)[N], int32_t count) {
  String out;
  // N counts the literal's terminating null, so N - 1 keeps it out of the result: 62 usable
  // characters for kSessionChars.
  for (int32_t i = 0; i < count; ++i) out.push_back(chars[platform::rtl::Random(static_cast<int32_t>(N - 1))]);
  return out;
}

String MessageOf(const std::exception& e) {
  // The framework's own exceptions carry their message as a String; others offer only what(),
  // which is read as UTF-8.
  if (const auto* own = dynamic_cast<const platform::rtl::Exception*>(&e)) return own->Message();
  return platform::rtl::Utf8ToString(e.what());
}

// The last component of a location, without trailing delimiters.
String LastPathComponent(StringView aLocation) {
  String path(aLocation);
  while (!path.empty() && (path.back() == u'/' || path.back() == u'\\')) path.pop_back();
  // "/data/north/" has become "/data/north" by now and gives "north". A server location such as
  // "db@server" has no slash and comes back whole.
  const size_t at = path.find_last_of(u"/\\");
  return at == String::npos ? path : path.substr(at + 1);
}

bool FieldIsOne(const platform::data::TField* field) {
  // The value is compared as text, so " 1 " counts as set, while a missing column, a null or
  // "True" does not.
  return field != nullptr && !field->IsNull() && platform::rtl::Trim(field->AsString()) == u"1";
}

// A missing column reads as empty instead of failing, so callers cannot tell it from an empty
// value.
String FieldText(const platform::data::TDataSet& ds, StringView name) {
  const platform::data::TField* field = ds.FindField(name);
  return field == nullptr ? String() : field->AsString();
}

}  // namespace

// ------------------------------------------------------------------- user

TQZDEUserInfo_QVL::TQZDEUserInfo_QVL()
    : FPolicies(std::make_unique<TStringList>()), FTableRights(std::make_unique<TStringList>()) {}

TQZDEUserInfo_QVL::~TQZDEUserInfo_QVL() = default;

void TQZDEUserInfo_QVL::Clear() {
  FLogin.clear();
  FFullName.clear();
  FDescription.clear();
  FIsAdmin = false;
  FPolicies->Clear();
  FTableRights->Clear();
  FRejected = false;
}

bool TQZDEUserInfo_QVL::PolicyExists(StringView aPolicy) const { return FPolicies->IndexOf(aPolicy) >= 0; }

// A policy is a prohibition: having it in the list is what blocks the action.
void TQZDEUserInfo_QVL::CheckPolicyException(StringView aPolicy) const {
  if (PolicyExists(aPolicy)) throw EQZDEError(u"Diese Aktion wurde für diesen Benutzer deaktviert.");
}

TQZDETableAccessType TQZDEUserInfo_QVL::GetTableAccessType(StringView aTable) const {
  if (FRejected) return qztaNone;
  // The list holds restrictions. A table without an entry gives empty text, so 0, and ends in the
  // default with full access; "1" allows reading only and "2" denies the table.
  switch (platform::rtl::StrToIntDef(platform::rtl::Trim(FTableRights->Values(aTable)), 0)) {
    case 1: return qztaReadOnly;
    case 2: return qztaNone;
    default: return qztaFull;
  }
}

void TQZDEUserInfo_QVL::CheckSecurityException(StringView aTable, TQZDETableAccessTypeSet aAccess,
                                               bool aOrIsAdmin) const {
  // Being an administrator helps only where the caller passes aOrIsAdmin; otherwise the table's
  // access type decides for administrators as well.
  if (aOrIsAdmin && FIsAdmin) return;
  if (!aAccess.Contains(GetTableAccessType(aTable))) {
    throw EQZDEError(u"Sie verfügen nicht über die ausreichenden Benutzerrechte um diesen Vorgang auszuführen.");
  }
}

void TQZDEUserInfo_QVL::SetTableRights(std::unique_ptr<TStringList> v) {
  // Null is replaced by an empty list because GetTableAccessType and Clear use the list without a
  // check.
  FTableRights = v ? std::move(v) : std::make_unique<TStringList>();
}

// ------------------------------------------------------ dictionary table

TQZDEDDTable_QVL::~TQZDEDDTable_QVL() = default;

// ------------------------------------------------------------ environment

TQZDEnvironment_QVL::TQZDEnvironment_QVL(StringView aXMLDD, StringView aSharedFolder, StringView aPrivateFolder)
    : TQZDEnvironment(aXMLDD, aSharedFolder, aPrivateFolder),
      FFilesToCleanUp(std::make_unique<TStringList>()),
      FUserInfo(std::make_unique<TQZDEUserInfo_QVL>()),
      FLogger(std::make_unique<TFileLogger>(TFileLoggerDecorations{TFileLoggerDecoration::IncludeComputerName,
                                                                    TFileLoggerDecoration::IncludeCustomFields})) {
  // There is no log path yet; OpenDataBase sets one and then switches the logger on.
  FLogger->SetEnabled(false);
}

TQZDEnvironment_QVL::~TQZDEnvironment_QVL() {
  // The listed files are kept until the environment itself goes, not just until the database is
  // closed.
  for (size_t i = 0; i < FFilesToCleanUp->Count(); ++i) platform::os::DeleteFile((*FFilesToCleanUp)[i]);
}

void TQZDEnvironment_QVL::Load() { TQZDEnvironment::Load(); }

void TQZDEnvironment_QVL::Clear() {
  TQZDEnvironment::Clear();
  FDDReferenceList.clear();
  FTableReferenceList.clear();
}

TQZDEDDTable& TQZDEnvironment_QVL::NewTable(StringView aTableName) {
  // The same steps as in the base class, but with the engine's own table class.
  auto table = std::make_unique<TQZDEDDTable_QVL>(FStructure.get());
  table->SetTableName(aTableName);
  return FStructure->Add(std::move(table));
}

void TQZDEnvironment_QVL::SetDataBases(TQvlDatabase* aRWDatabase, TQvlDatabase* aRODataBase,
                                       TQvlDatabase* aTempDataBase) {
  // aTempDataBase may be null, and later code tests for that; the other two are required by
  // CheckDataBase. The user is cleared because the login belonged to the previous databases.
  FRWDatabase = aRWDatabase;
  FRODatabase = aRODataBase;
  FTempDatabase = aTempDataBase;
  FUserInfo->Clear();
}

// Checks only that the components are assigned, not that they are open.
void TQZDEnvironment_QVL::CheckDataBase() const {
  if (FRWDatabase == nullptr || FRODatabase == nullptr) throw EQZDEError(u"Keine Datenbank.");
}

String TQZDEnvironment_QVL::SHA1Encrypt(StringView aStr) {
  TSHA1 digest;
  digest.Clear();
  digest.TransformString(aStr);
  digest.Complete();
  return digest.HashValue();
}

// Sets up the components without opening them; OpenDataBase does that next. The read-write and the
// read-only component point at the same location, while the temporary one gets a new folder of its
// own. CheckDataBase must have passed before, as the first two are used without a null test.
void TQZDEnvironment_QVL::SetUpDataBases(StringView aLocation, bool aExclusive) {
  const String last = LastPathComponent(aLocation);

  FRWDatabase->Close();
  FRWDatabase->SetAutoDatabaseName(false);
  // With the application name "Desk" and the location "/data/north/" the names are "RW_Desk_north"
  // and "RO_Desk_north"; the prefix keeps the two apart.
  FRWDatabase->SetDatabaseName(u"RW_" + FAppName + u"_" + last);
  FRWDatabase->SetFlushMode(TQvlFlushMode::tfmSecure);
  FRWDatabase->SetCaseSensitive(false);
  FRWDatabase->SetAutoDatabaseName(true);
  FRWDatabase->SetReadOnly(false);
  FRWDatabase->SetLocation(aLocation);
  FRWDatabase->SetExclusive(aExclusive);
  // CloseDataBase puts a smaller value in place before closing, so this one is set again on each
  // opening.
  FRWDatabase->SetLockingTimeout(15000);
  FRWDatabase->SetConnectionName(LowerCase(GetWindowsUserName(NameSamCompatible)) + u"@" +
                                 UpperCase(GetComputerNameStr()));

  FRODatabase->Close();
  FRODatabase->SetAutoDatabaseName(false);
  FRODatabase->SetDatabaseName(u"RO_" + FAppName + u"_" + last);
  FRODatabase->SetCaseSensitive(false);
  FRODatabase->SetAutoDatabaseName(true);
  FRODatabase->SetReadOnly(true);
  FRODatabase->SetLocation(aLocation);
  FRODatabase->SetExclusive(aExclusive);
  FRODatabase->SetLockingTimeout(15000);

  // The temporary database is optional; nothing below applies without it.
  if (FTempDatabase == nullptr) return;
  // Closed before the old folder is deleted, since its files lie in there.
  FTempDatabase->Close();
  // Opened again without a close: the earlier temporary folder goes now.
  if (!FTempLocation.empty()) {
    platform::os::DeleteTree(FTempLocation);
    FTempLocation.clear();
  }
  FTempDatabase->SetAutoDatabaseName(false);
  String base = u"TEMP_" + FAppName + u"_" + last;
  for (char16_t& c : base) {
    // The text becomes a folder name, so everything but ASCII letters, digits, "-" and "_" is
    // replaced: "TEMP_Desk_db@server" becomes "TEMP_Desk_db_server". No dot or slash can add a
    // path level.
    const bool keep = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                      c == u'-' || c == u'_';
    if (!keep) c = u'_';
  }
  // A folder of our own: made exclusively, never one that already exists.
  const String tempFolder = IncludeTrailingPathDelimiter(GetTempFolder());
  String name;
  String location;
  // CreateDir also fails for reasons a new name cannot cure, such as a folder without write
  // access, so the loop gives up after 101 tries (attempt 0 to 100). Three characters out of 36
  // allow 46,656 names for each base.
  for (int attempt = 0;; ++attempt) {
    name = base + u"." + RandomText(kTempNameChars, 3);
    location = tempFolder + name;
    if (platform::os::CreateDir(location)) break;
    if (attempt >= 100) {
      throw EQZDEError(u"Fehler beim Öffnen der Datenbank: " + location);
    }
  }
  // Remembered only once CreateDir has succeeded, because this path is later handed to DeleteTree
  // and must never name a folder that was already there.
  FTempLocation = location;
  FTempDatabase->SetDatabaseName(name);
  FTempDatabase->SetCaseSensitive(false);
  FTempDatabase->SetReadOnly(false);
  FTempDatabase->SetLocation(location);
  // Not exclusive even when aExclusive is set, which concerns the shared location only.
  FTempDatabase->SetExclusive(false);
}

// Called after an exclusive opening was refused. It reopens both databases in shared mode, since
// reading the usage of _sec01 needs an open table, and leaves them non-exclusive; SetUpDataBases
// sets the flag anew on the next attempt.
std::vector<String> TQZDEnvironment_QVL::ConnectedUsers() {
  std::vector<String> names;
  try {
    FRWDatabase->Close();
    FRWDatabase->SetExclusive(false);
    FRWDatabase->Open();
    FRODatabase->Close();
    FRODatabase->SetExclusive(false);
    FRODatabase->Open();
    TQvlTable table;
    OpenTable(table, u"_sec01", false);
    // Without an open table there is no usage to read, and the caller shows its message without
    // names.
    if (!table.Active()) return names;
    auto usage = std::make_unique<engine::TQvlTableUsage>();
    table.GetUsage(*usage);
    // The count limits an index into the UserInfo array, so it is kept within the range 0 to
    // kQvlMaxUserInfo.
    const int32_t count = std::clamp(usage->UserCount, 0, engine::kQvlMaxUserInfo);
    // This process's own sessions hold the table too; they are not the
    // users to ask. Each other user is named once.
    const auto own = [&](int32_t aId) {
      return static_cast<uint32_t>(aId) == FRWDatabase->ConnectionId() ||
             static_cast<uint32_t>(aId) == FRODatabase->ConnectionId();
    };
    for (int32_t i = 0; i < count; ++i) {
      const engine::TQvlUserInfo& user = usage->UserInfo[i];
      if (own(user.Id)) continue;
      // The name has its length in the first byte and the text after it, without relying on a
      // terminator: 3, 'a', 'b', 'c' is "abc".
      const size_t length = user.Name[0];
      String name = platform::rtl::AnsiToString(std::string_view(reinterpret_cast<const char*>(user.Name + 1), length));
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    table.Close();
  } catch (const std::exception&) {
    // The list only explains the refusal; what was found so far is shown.
  }
  return names;
}

// The order is log, databases, custom names, user check. aResult is 0 on success and 1 for a
// refused login, which returns without an exception and with the databases open, so callers must
// test it. Failures while opening throw, with -100 for engine errors and -1 for others.
void TQZDEnvironment_QVL::OpenDataBase(StringView aLocation, bool aExclusive, StringView aUserName,
                                       StringView aPassword, TQZDEAccessLevel aAccesLevel, int32_t& aResult) {
  CheckDataBase();
  FUserInfo->Clear();

  // A server location ("db@server") has no folder here: its log goes to the
  // private folder's "log/<db>/".
  FLogger->SetEnabled(false);
  // For "db@server" at is 2, and the log folder ends in "log/db".
  const size_t at = aLocation.find(u'@');
  if (at != StringView::npos) {
    // The database part comes from outside: its log stays below "log/".
    const String logRoot = IncludeTrailingPathDelimiter(FPrivateFolder) + u"log";
    const String logFolder = IncludeTrailingPathDelimiter(logRoot) + String(aLocation.substr(0, at));
    // A database part such as "../x" would lead out of the log folder. It is refused while the
    // logger is still off and before a database component is touched.
    if (!platform::os::IsPathInside(logRoot, logFolder))
      throw EQZDEError(u"Fehler beim Öffnen der Datenbank: Ungültiger Datenbankname \"" +
                       String(aLocation.substr(0, at)) + u"\".");
    FLogger->SetPath(IncludeTrailingPathDelimiter(logFolder) + u"log.txt");
  } else {
    FLogger->SetPath(IncludeTrailingPathDelimiter(aLocation) + u"log/log.txt");
  }
  auto& fields = FLogger->CustomFields();
  // Without this, a second opening would add the four fields again beside those of the previous
  // logon.
  fields.clear();
  fields.push_back(std::make_unique<TFileLoggerCustomField>(u"WindowsUser", GetWindowsUserName(NameUserPrincipal)));
  fields.push_back(std::make_unique<TFileLoggerCustomField>(u"App", ExtractFileName(GetModulePath())));
  // Several logons can write to the same log file; the random text marks the lines that belong to
  // this one.
  fields.push_back(std::make_unique<TFileLoggerCustomField>(u"Session", RandomText(kSessionChars, 5)));
  fields.push_back(std::make_unique<TFileLoggerCustomField>(u"User", String(aUserName)));
  // Switched on only now, so that the first line already goes to the right file and carries all
  // the fields. It is written before the databases are opened, so a failed attempt leaves a trace
  // too.
  FLogger->SetEnabled(true);
  FLogger->LogInformation(u"Anmeldeversuch");

  try {
    SetUpDataBases(aLocation, aExclusive);
    FRWDatabase->Open();
    FRODatabase->Open();
    if (FTempDatabase != nullptr) FTempDatabase->Open();
    if (aExclusive) {
      auto names = FRWDatabase->CreateTableNameList();
      // The count itself is not used. The query makes the engine access _sec01 inside this try, so
      // a failure there is reported as a failed opening. The table is looked up first because a
      // new database may not have it.
      if (names->IndexOf(u"_sec01") >= 0) GetScalar(u"SELECT COUNT(*) FROM " + QuoteObject(u"_sec01"), u"");
    }
    // For alSystem this is the final result, as CheckUser is skipped.
    aResult = 0;
  } catch (const EQuorvelError& e) {
    aResult = -100;
    // Only an exclusive opening gets the explanation with the list of users; the same reason on a
    // shared opening ends in the general message below.
    if (aExclusive && e.Reason() == -115) {
      String text =
          u"Für diesen Vorgang dürfen keine Applikationen gestartet oder andere Benutzer angemeldet sein. Stellen "
          u"Sie sicher, dass Sie momentan der einzige Benutzer sind und versuchen Sie es erneut.";
      const std::vector<String> users = ConnectedUsers();
      if (!users.empty()) {
        text += u"\r\nMomentan verbundene Benutzer: ";
        // Separators go before each name but the first: "a", "b" gives "a, b".
        for (size_t i = 0; i < users.size(); ++i) text += (i == 0 ? u"" : u", ") + users[i];
      }
      throw EQZDEError(text);
    }
    throw EQZDEError(u"Fehler beim Öffnen der Datenbank: " + e.Message());
  } catch (const EQZDEError&) {
    // These errors already carry a finished message, for example from the folder loop in
    // SetUpDataBases, and pass on without a second prefix.
    aResult = -1;
    throw;
  } catch (const std::exception& e) {
    aResult = -1;
    throw EQZDEError(u"Fehler beim Öffnen der Datenbank: " + MessageOf(e));
  }

  LoadCustomNames();

  // System access has no user: FUserInfo stays cleared, with an empty login and no administrator
  // flag.
  if (aAccesLevel != alSystem) CheckUser(aUserName, aPassword, aAccesLevel, aResult);

  if (aResult == 0) {
    FLogger->LogInformation(u"Anmeldung erfolgreich");
  } else if (aResult == 1) {
    FLogger->LogWarning(u"Anmeldung abgelehnt");
  } else {
    FLogger->LogWarning(u"Anmeldung fehlgeschlagen (" + platform::rtl::IntToStr(aResult) + u")");
  }
}

// Finds the login, compares the password, then loads table rights and policies into FUserInfo. A
// refusal shows as aResult 1, except that a missing administrator right throws. The data is loaded
// before the final decision, and reject empties it again.
void TQZDEnvironment_QVL::CheckUser(StringView aUserName, StringView aPassword, TQZDEAccessLevel aAccesLevel,
                                    int32_t& aResult) {
  const String quotedUsers = QuoteObject(u"_sec01");
  const String literal = QuotedStr(aUserName);
  TQZDEUserInfo_QVL& user = *FUserInfo;

  // A count that cannot be read as a number becomes -1, not 0. This matters because a count of
  // zero users or zero administrators grants full rights below.
  auto countOf = [this](StringView aSQL) { return platform::rtl::StrToIntDef(GetScalarAsString(aSQL, u""), -1); };
  if (countOf(u"SELECT COUNT(*) FROM " + quotedUsers) == 0) {
    user.SetLogin(u"admin");
    user.SetFullName(u"Datenbankadmin");
    user.SetDescription(u"Es sind keine Benutzer angelegt. Der Standardbenutzer hat alle Rechte.");
    user.SetIsAdmin(true);
    aResult = 0;
    FLogger->LogWarning(u"Es sind keine Benutzer angelegt. Der Standardbenutzer hat alle Rechte.");
  } else {
    TQvlQuery rows;
    // Both sides are put in upper case, so the login is matched regardless of case; QuotedStr
    // makes the name a literal.
    OpenQuery(u"SELECT * FROM [_sec01] WHERE Upper([login])=Upper(" + literal + u")", &rows, true);
    int32_t count = 0;
    // Stops at two, since it only matters whether there is exactly one row. Two logins that differ
    // only in case match together, and the logon is refused as ambiguous.
    for (rows.First(); !rows.Eof() && count < 2; rows.Next()) ++count;
    if (count != 1) {
      aResult = 1;
    } else {
      // Counting has moved the cursor past the row, so it goes back before the fields are read.
      rows.First();
      user.SetLogin(UpperCase(aUserName));
      user.SetLogin(FieldText(rows, u"login"));
      user.SetFullName(FieldText(rows, u"fullname"));
      user.SetDescription(FieldText(rows, u"desc"));
      user.SetIsAdmin(FieldIsOne(rows.FindField(u"isadmin")));
      // Copied out here because rows is closed below and used again for the other queries.
      const String stored = FieldText(rows, u"password");
      bool accepted;
      // The isinactive mark applies only to users who are not administrators.
      if (!user.IsAdmin() && FieldIsOne(rows.FindField(u"isinactive"))) {
        accepted = false;
      } else {
        accepted = (aPassword.empty() && stored.empty()) || stored == SHA1Encrypt(aPassword);
      }
      rows.Close();
      if (accepted) {
        aResult = 0;
        user.SetPassword(aPassword);
      } else {
        aResult = 1;
      }
      // Administrators get no entries from _sec02, so each table falls to the default in
      // GetTableAccessType, which is full access.
      if (!user.IsAdmin()) {
        OpenQuery(u"SELECT * FROM [_sec02] WHERE Upper([login])=Upper(" + literal + u")", &rows, true);
        for (rows.First(); !rows.Eof(); rows.Next()) {
          user.TableRights().SetValues(FieldText(rows, u"table"), FieldText(rows, u"rights"));
        }
        rows.Close();
      }
      // Policies are loaded for administrators too, because CheckPolicyException does not look at
      // the administrator flag.
      OpenQuery(u"SELECT * FROM [_sec03] WHERE Upper([login])=Upper(" + literal + u")", &rows, true);
      for (rows.First(); !rows.Eof(); rows.Next()) user.Policies().Add(FieldText(rows, u"policy"));
      rows.Close();
    }
  }

  // A database without administrators gives every user full rights.
  if (aResult == 0 && !user.IsAdmin() && countOf(u"SELECT COUNT(*) FROM " + quotedUsers + u" WHERE [isadmin]=1") == 0) user.SetIsAdmin(true);

  // A refused logon keeps nothing of that login: no rights, no policies,
  // no password, and no table access at all.
  auto reject = [&user] {
    // The order matters: Clear sets the rejected flag back to false, so the flag must be set after
    // it. Without the flag, the emptied rights list would make GetTableAccessType answer qztaFull
    // for each table.
    user.Clear();
    user.SetPassword(u"");
    user.SetRejected(true);
  };
  // Tested before aResult, so a wrong password for a login without administrator rights also ends
  // in this exception. A wrong password for an administrator goes on to the next test and returns
  // 1.
  if (aAccesLevel == alAdmin && !user.IsAdmin()) {
    reject();
    throw EQZDEError(u"Für diese Operation werden Administratorrechte benötigt.");
  }
  if (aResult != 0) reject();
}

void TQZDEnvironment_QVL::CloseDataBase() {
  FDDReferenceList.clear();
  FTableReferenceList.clear();
  // Written before the logger is switched off and its fields are cleared, so the line still shows
  // the session and the user.
  FLogger->LogInformation(u"Abmeldung");
  FLogger->SetEnabled(false);
  FLogger->CustomFields().clear();
  FUserInfo->Clear();

  auto closeOne = [](TQvlDatabase* db, int32_t timeout, TQvlFlushMode flush) {
    // A missing or already closed database is passed over, so closing twice does no harm here.
    if (db == nullptr || !db->Connected()) return;
    // Timeouts and flush mode are set before the cached tables and data sets are closed, so that
    // they apply to that work. The read-write database gets the longer timeout of 5000; the other
    // two get 100.
    db->SetLockingTimeout(timeout);
    db->SetServerTimeout(timeout);
    db->SetFlushMode(flush);
    db->CloseCachedTables();
    db->CloseDataSets();
    db->Close();
  };
  closeOne(FRWDatabase, 5000, TQvlFlushMode::tfmDefault);
  closeOne(FRODatabase, 100, TQvlFlushMode::tfmFast);
  closeOne(FTempDatabase, 100, TQvlFlushMode::tfmFast);
  // Comes after the temporary database is closed, as its files are in this folder. Clearing the
  // path keeps a later opening or closing from deleting it again.
  if (!FTempLocation.empty()) {
    platform::os::DeleteTree(FTempLocation);
    FTempLocation.clear();
  }
}

void TQZDEnvironment_QVL::TryToPostAll() {
  // Having nothing connected is no error here, unlike in RefreshDataBase. Only the read-write
  // database is visited, as the read-only one has no changes to post.
  if (FRWDatabase == nullptr || !FRWDatabase->Connected()) return;
  for (int32_t i = 0; i < FRWDatabase->DataSetCount(); ++i) {
    auto* ds = dynamic_cast<TQvlDataSet*>(FRWDatabase->DataSets(i));
    if (ds == nullptr) continue;
    try {
      // Ends a pending edit or insert by posting changed data; a data set that is only browsing
      // stays as it is.
      ds->CheckBrowseMode();
    } catch (const std::exception&) {
      // One data set's failure does not keep the others from posting.
    }
  }
}

void TQZDEnvironment_QVL::RefreshDataBase() {
  // Both databases are used below without a null test.
  CheckDataBase();
  FRWDatabase->RefreshDataSets();
  FRODatabase->RefreshDataSets();
  // Errors are not caught here, unlike in TryToPostAll: the first data set that fails to refresh
  // ends the loop, and the exception reaches the caller.
  for (TQvlDatabase* db : {FRWDatabase, FRODatabase}) {
    for (int32_t i = 0; i < db->DataSetCount(); ++i) {
      auto* ds = dynamic_cast<TQvlDataSet*>(db->DataSets(i));
      // A closed data set has nothing to refresh.
      if (ds != nullptr && ds->Active()) ds->Refresh();
    }
  }
}

}  // namespace framework
