// The database component: connecting a session, the database operations,
// the table-open routine with its password loop, automatic names and the
// process-wide list of database components.
#include "engine/client/components/QvlDatabase.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/client/components/QuorvelError.h"
#include "engine/client/components/QvlQuery.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/storage/base/mkUtils.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "platform/os/Path.h"
#include "platform/data/DataSet.h"
#include "platform/data/DbErrors.h"

namespace engine::components {

using platform::data::DatabaseError;
using platform::rtl::Format;
using platform::rtl::TStringList;

namespace {

// Ties each database component to an engine session, whose handle in FHandle goes into nearly
// every engine call. Components enter a process-wide list when constructed and leave it when
// destroyed; engine callbacks use that list to get from a session handle back to the component.
// The unit holding the list must be started before components are created, or they stay unlisted.
// Connecting creates the session, configures it, opens the database and then the predefined
// tables, and a failure on the way drops the session again. Most operations turn negative engine
// results into exceptions.
constexpr StringView kDisconnected = u"Cannot perform this action on a disconnected database";
constexpr StringView kNameWhileConnected = u"Cannot change the database name when connected";
// The engine copies at most this many characters of a key from the callback.
constexpr size_t kCallbackKeyLen = 80;
// Text fields of the session's net parameters: capacity without the zero.
constexpr size_t kNetDirLen = 255;
constexpr size_t kStationNameLen = 41;
// Results of the handle interface that the routines act on.
constexpr int16_t kTableLimit = -2;
constexpr int16_t kWrongPassword = -12;
constexpr int16_t kDatabaseNotFound = -58;
// Engine column types whose type-specific text names a linked table.
constexpr int16_t kLinkColumn = 10;
constexpr int16_t kRelationColumn = 12;

// Databases refers to every registered component, while AutomaticDatabases owns those made by
// CreateAutomatic. An automatic component is therefore in both and must leave both when it ends.
struct TDataSetUnit {
  TmkSynchronizedObjectList<TQvlDatabase, false> Databases;
  // Guarded by the list's lock.
  TQvlPasswordEvent PasswordHandler;
  std::vector<std::unique_ptr<TQvlDatabase>> AutomaticDatabases;
};

// Made by start-up step 25 and freed by its shut-down.
std::unique_ptr<TDataSetUnit> gUnit;

// Keys are cleared from memory before their storage is given back.
void WipeKey(String& Key) noexcept {
  // explicit_bzero is not optimised away as a plain memset before a release may be. It counts
  // bytes, hence the factor for the character size.
  if (!Key.empty()) explicit_bzero(Key.data(), Key.size() * sizeof(char16_t));
  Key.clear();
}

// Wipes the key on every way out of a scope, exceptions included. Declare it after the string it
// refers to, so that it is destroyed first.
class TKeyWiper {
 public:
  explicit TKeyWiper(String& Key) : FKey(Key) {}
  ~TKeyWiper() { WipeKey(FKey); }
  TKeyWiper(const TKeyWiper&) = delete;
  TKeyWiper& operator=(const TKeyWiper&) = delete;

 private:
  String& FKey;
};

// Clears the whole field, then copies the shortest of the text, MaxLen and N - 1 characters, so a
// zero remains at the end. A text of 300 characters with MaxLen 255 is cut to 255 if the field has
// room for 256.
template <size_t N>
void SetField(char16_t (&Field)[N], StringView Text, size_t MaxLen) {
  const size_t count = std::min({Text.size(), MaxLen, N - 1});
  std::fill(std::begin(Field), std::end(Field), u'\0');
  std::copy_n(Text.data(), count, Field);
}

// Calls F for every listed component under the list's lock.
template <typename F>
void ForEachDatabase(F&& Func) {
  // Without the unit this does nothing, so callers see the same as with an empty list. Func runs
  // with the lock held and should stay short; an exception from it releases the lock.
  if (!gUnit) return;
  std::lock_guard guard(gUnit->Databases);
  for (int32_t i = 0; i < gUnit->Databases.Count(); ++i) Func(*gUnit->Databases.GetItem(i));
}

// Returns a copy so that the caller can run the handler after the lock is released.
TQvlPasswordEvent ProcessPasswordHandler() {
  if (!gUnit) return {};
  std::lock_guard guard(gUnit->Databases);
  return gUnit->PasswordHandler;
}

// The engine asks for a table's password during an operation of session
// SessHdl: the component of that session answers, else the process-wide
// handler.
bool PasswordCallback(int16_t SessHdl, const char16_t* TableName, char16_t* Key, int16_t MaxLen) {
  if (!gUnit || Key == nullptr || MaxLen < 0) return false;
  // The handler is copied under the list's lock and called after it: a
  // handler may open databases, also on other threads.
  TQvlPasswordEvent handler;
  ForEachDatabase([&](TQvlDatabase& database) {
    // The first listed component with this session and a handler wins; later matches are ignored.
    if (!handler && database.Handle() == SessHdl && database.OnPassword) handler = database.OnPassword;
  });
  if (!handler) handler = ProcessPasswordHandler();
  if (!handler) return false;
  String key;
  TKeyWiper wiper(key);
  bool retry = false;
  handler(nullptr, TableName != nullptr ? StringView(TableName) : StringView(), key, retry);
  // A handler that leaves retry false declines, and whatever it put into the key is discarded.
  if (!retry) return false;
  const size_t count = std::min({key.size(), kCallbackKeyLen, static_cast<size_t>(MaxLen)});
  std::copy_n(key.data(), count, Key);
  // The terminating zero goes after the copied characters, at index MaxLen at the most, so the
  // buffer must have room for it beyond MaxLen characters.
  Key[count] = u'\0';
  return true;
}

}  // namespace

// ---- The unit ----

void StartDataSetComponents() { gUnit = std::make_unique<TDataSetUnit>(); }

// The automatic components have to go while gUnit is still set, because their destructors use it
// to take themselves off the list. Moving them to a local vector first keeps the member vector
// from being changed while it is being cleared.
void StopDataSetComponents() {
  if (!gUnit) return;
  // Automatic components leave the list as they go.
  std::vector<std::unique_ptr<TQvlDatabase>> automatic = std::move(gUnit->AutomaticDatabases);
  automatic.clear();
  gUnit.reset();
}

int32_t QvlDatabaseCount() { return gUnit ? gUnit->Databases.Count() : 0; }

void SetQvlPasswordHandler(TQvlPasswordEvent Handler) {
  if (!gUnit) return;
  std::lock_guard guard(gUnit->Databases);
  gUnit->PasswordHandler = std::move(Handler);
}

// ---- Life ----

TQvlDatabase::TQvlDatabase() : FTableDefs(std::make_unique<TQvlBaseTableDefs>(this)) {
  // A component built before the unit is started is not listed, so neither FindDatabase nor the
  // callbacks can reach it.
  if (gUnit) gUnit->Databases.Add(this);
}

// Destroying comes first: UnRegisterClient tests that state, and data sets leaving during Close
// would otherwise make an automatic component destroy itself a second time. Close is called here
// and not left to the base class, whose destructor could no longer reach this class's
// DoDisconnect.
TQvlDatabase::~TQvlDatabase() {
  Destroying();
  try {
    Close();
  } catch (const std::exception&) {
    // The session is dropped all the same; a destructor reports nothing.
    DropSession();
  }
  FTableDefs.reset();
  WipeKey(FPassword);
  if (gUnit) gUnit->Databases.Remove(this);
}

// Keeps the rule that a component with an automatic name is the only database on its owner.
// SetAutoDatabaseName checks the same rule from the other side.
TQvlDatabase* TQvlDatabase::Create(TComponent& AOwner) {
  for (size_t i = 0; i < AOwner.ComponentCount(); ++i) {
    const auto* other = dynamic_cast<const TQvlDatabase*>(AOwner.Components(i));
    if (other != nullptr && other->FAutoDatabaseName)
      platform::data::DatabaseErrorFmt(
          u"Cannot add a session to the form or data-module while session '%s' has AutoSessionName enabled",
          {other->Name()});
  }
  return TComponent::CreateOwned<TQvlDatabase>(AOwner);
}

TQvlDatabase* TQvlDatabase::CreateAutomatic(StringView ADatabaseName) {
  // Without the unit nothing could keep the component.
  if (!gUnit) throw platform::rtl::EInvalidOperation(u"The engine library is not started");
  // Until the push_back below, the local pointer owns the component, so an exception from a setter
  // frees it again. The same text serves as database name and location.
  auto database = std::make_unique<TQvlDatabase>();
  database->SetDatabaseName(ADatabaseName);
  database->SetLocation(ADatabaseName);
  database->SetAutomatic(true);
  TQvlDatabase* result = database.get();
  std::lock_guard guard(gUnit->Databases);
  gUnit->AutomaticDatabases.push_back(std::move(database));
  return result;
}

// An automatic component ends with its last data set. With an owner, the owner destroys it;
// otherwise the unit's vector gives it up. Either way the object may be gone on return, so a
// caller must not touch it afterwards.
void TQvlDatabase::UnRegisterClient(TComponent* Client) {
  TCustomConnection::UnRegisterClient(Client);
  if (!FAutomatic || DataSetCount() > 0 || HasState(platform::data::csDestroying)) return;
  if (Owner() != nullptr) {
    Owner()->DestroyComponent(this);
    return;
  }
  if (!gUnit) return;
  // Declared outside the locked block so that the destructor, which closes the session and uses
  // the list itself, runs only after this lock is released.
  std::unique_ptr<TQvlDatabase> self;
  {
    std::lock_guard guard(gUnit->Databases);
    auto& list = gUnit->AutomaticDatabases;
    const auto it = std::find_if(list.begin(), list.end(), [this](const auto& p) { return p.get() == this; });
    if (it == list.end()) return;
    self = std::move(*it);
    list.erase(it);
  }
  // Last action: this object ends here.
  self.reset();
}

void TQvlDatabase::SetName(StringView Value) {
  TCustomConnection::SetName(Value);
  // The component name serves as a default only: a database name already set is kept when the
  // component is renamed.
  if (FDatabaseName.empty()) FDatabaseName = Name();
}

// Repeats the renaming after loading, when the owner's data sets may hold names that were stored
// with them.
void TQvlDatabase::Loaded() {
  TCustomConnection::Loaded();
  if (FAutoDatabaseName) RenameOwnedDataSets();
}

// ---- Checks ----

void TQvlDatabase::CheckConnected() const {
  if (!Connected()) DatabaseError(kDisconnected);
}

void TQvlDatabase::CheckDisconnected() const {
  if (Connected()) DatabaseError(kNameWhileConnected);
}

// Only other components that are connected count, so several may share a name as long as one at a
// time is open.
void TQvlDatabase::CheckDuplicateName() const {
  ForEachDatabase([this](TQvlDatabase& other) {
    if (&other != this && other.FDatabaseName == FDatabaseName && other.Connected())
      platform::data::DatabaseErrorFmt(u"Duplicate database name: \"%s\"", {Name()});
  });
}

// Ignores case and returns null when nothing matches. A second match raises an exception instead
// of picking one by list order.
TQvlDatabase* TQvlDatabase::FindDatabase(StringView Name) {
  TQvlDatabase* found = nullptr;
  ForEachDatabase([&](TQvlDatabase& database) {
    if (!platform::rtl::SameText(database.FDatabaseName, Name)) return;
    if (found != nullptr) platform::data::DatabaseErrorFmt(u"Database name \"%s\" is not unique", {Name});
    found = &database;
  });
  return found;
}

// ---- Connecting ----

void TQvlDatabase::DoConnect() {
  TCustomConnection::DoConnect();
  // Checked before the session is created, so a duplicate name leaves nothing to undo.
  CheckDuplicateName();
  const int16_t handle = QvlCreateSession(FLocation.c_str());
  if (handle < 0) QvlResultErrorFmt(0, u"Connecting to database \"%s\"", {FLocation}, handle);
  // Stored before ConnectSession, which makes its calls through FHandle; DropSession in the
  // handler below relies on it too.
  FHandle = handle;
  try {
    ConnectSession();
  } catch (...) {
    // The exception has read the session's last error: the session can go.
    DropSession();
    throw;
  }
}

void TQvlDatabase::ConnectSession() {
  TQvlNetParams params{};
  // The defaults are read first because the parameters are written back as a whole; fields not
  // replaced here keep their default values.
  QvlSessGetDefaultNetParams(FHandle, &params);
  SetField(params.PrivateDir, FPrivateDir, kNetDirLen);
  SetField(params.StationName, FConnectionName, kStationNameLen);
  FConnectionId = params.StationNo;
  // Zero means that no timeout was chosen. The default is then stored in the member, so a later
  // connect passes that number explicitly.
  if (FServerTimeout != 0) params.ServerTimeout = FServerTimeout;
  else FServerTimeout = params.ServerTimeout;
  QvlSessSetNetParams(FHandle, &params);

  // Has to be in place before the database is opened, so that the engine can ask for passwords
  // from then on.
  QvlSessSetPasswordCallback(FHandle, PasswordCallback);
  ApplySystemSettings();

  uint16_t attributes = 0;
  if (FReadOnly) attributes |= kQvlOpenReadOnly;
  if (FExclusive) attributes |= kQvlOpenExclusive;
  if (FFlushMode == TQvlFlushMode::tfmSecure) attributes |= kQvlOpenDeepFlush;
  if (FSharedReadOnly) attributes |= kQvlOpenSharedReadOnly;
  int16_t result = OpenSessionDb(attributes);
  // A database reported as not found gets a second attempt, read-only and exclusive, unless either
  // was requested already. If it works, the members record the mode and later connects start with
  // it. They are assigned directly because SetReadOnly and SetExclusive would close the connection
  // being made.
  if (result == kDatabaseNotFound && !FReadOnly && !FExclusive) {
    result = OpenSessionDb(attributes | kQvlOpenReadOnly | kQvlOpenExclusive);
    if (result == 0) FReadOnly = FExclusive = true;
  }
  if (result != 0) QvlResultErrorFmt(FHandle, u"Opening database \"%s\"", {FLocation}, result);

  TQvlDatabaseInfo info{};
  QvlSessGetDbInfo(FHandle, &info);
  // Any level other than 1 is read as 0, and the encryption method is forced into the
  // enumeration's range: -1 becomes 0, and values above temRijndael become temRijndael.
  FManagementLevel = static_cast<TQvlManagementLevel>(info.ManagementLevel == 1 ? 1 : 0);
  FEncryptionMethod = static_cast<TQvlEncryptionMethod>(
      std::clamp<int16_t>(info.EncryptionMethod, 0, static_cast<int16_t>(TQvlEncryptionMethod::temRijndael)));
  ApplySettings();
  QvlSessSetLogLevel(FHandle, static_cast<int16_t>(FLogLevel));
  // The opened database decides the type here and overrides what the property held before.
  FDatabaseType = QvlSessIsSingleFile(FHandle) == 1 ? TQvlDatabaseType::dbtSingleFile : TQvlDatabaseType::dbtDirectory;
  ApplyTableDefs();
}

// Returns the engine's result unchecked, since ConnectSession must tell a missing database from
// other failures before it raises an error.
int16_t TQvlDatabase::OpenSessionDb(uint16_t Attributes) {
  return QvlSessOpenDb(FHandle, FLocation.c_str(), FUserName.c_str(), FPassword.c_str(), FCacheSizeKB, Attributes);
}

void TQvlDatabase::ApplyTableDefs() {
  const uint16_t rights = TableRights(false, kAllAccessRights, TQvlFlushMode::tfmDefault);
  for (int32_t i = 0; i < FTableDefs->Count(); ++i) {
    const TQvlBaseTableDef& def = FTableDefs->Items(i);
    // The result is not tested: a table that fails to open does not end the connect here.
    // ApplyEditLocks looks the handle up again and skips the table when it gets zero.
    OpenTableHandle(def.Name(), {}, false, rights);
    ApplyEditLocks(def.Name(), def.UseEditLocks());
  }
}

void TQvlDatabase::ApplyEditLocks(StringView TableName, bool Value) {
  CheckConnected();
  const String name(TableName);
  const int16_t relation = QvlSessFindRltnHdl(FHandle, name.c_str());
  // Three outcomes: a negative result raises an exception, zero changes nothing, and a positive
  // one is the handle to set.
  QvlCheckResult(relation, FHandle, u"Setting table properties");
  if (relation > 0) QvlCheckResult(QvlRltnActivateEditLocks(relation, Value), FHandle, u"Setting table properties");
}

// May be called repeatedly, as the handle is zeroed after the first time. It reports no errors,
// which suits the destructor and the failure path of DoConnect.
void TQvlDatabase::DropSession() noexcept {
  if (FHandle <= 0) return;
  QvlSessDelete(FHandle);
  FHandle = 0;
}

// Works from the inside out: data sets first, because their tables belong to the session, then the
// database, then the session itself. If closing a data set throws, FHandle stays set and the
// destructor's DropSession can still release the session.
void TQvlDatabase::DoDisconnect() {
  CloseDataSets();
  QvlSessCloseDb(FHandle);
  QvlSessDelete(FHandle);
  FHandle = 0;
  TCustomConnection::DoDisconnect();
}

void TQvlDatabase::CloseDataSets() {
  // Counts down so that a data set leaving the list as it closes does not make the loop skip its
  // neighbour.
  for (int32_t i = DataSetCount() - 1; i >= 0; --i)
    if (platform::data::TDataSet* dataSet = DataSets(i)) dataSet->Close();
}

// ---- Settings ----

void TQvlDatabase::ApplySettings() {
  // The engine takes these four settings in one call, so each setter stores its value first and
  // then sends the whole group.
  QvlSessSetSettings(FHandle, FCaseSensitive, FCaretSwitch, FAutoCreateIndexes, FLockingTimeout);
}

void TQvlDatabase::ApplySystemSettings() { QvlSessSetSystemSettings(FHandle, FIndexPageSize, FBlobBlockSize); }

void TQvlDatabase::SetAutoCreateIndexes(bool Value) {
  if (Value == FAutoCreateIndexes) return;
  FAutoCreateIndexes = Value;
  if (Connected()) ApplySettings();
}

void TQvlDatabase::SetCaseSensitive(bool Value) {
  if (Value == FCaseSensitive) return;
  FCaseSensitive = Value;
  if (Connected()) ApplySettings();
}

void TQvlDatabase::SetCaretSwitch(bool Value) {
  if (Value == FCaretSwitch) return;
  FCaretSwitch = Value;
  if (Connected()) ApplySettings();
}

void TQvlDatabase::SetIndexPageSize(int32_t Value) {
  FIndexPageSize = Value;
  if (Connected()) ApplySystemSettings();
}

void TQvlDatabase::SetBlobBlockSize(int32_t Value) {
  FBlobBlockSize = Value;
  if (Connected()) ApplySystemSettings();
}

void TQvlDatabase::SetLogLevel(int32_t Value) {
  FLogLevel = Value;
  // Without a connection the value is only stored; ConnectSession sends it later.
  if (Connected()) QvlSessSetLogLevel(FHandle, static_cast<int16_t>(Value));
}

void TQvlDatabase::SetDatabaseName(StringView Value) {
  CheckDisconnected();
  FDatabaseName = String(Value);
  // With automatic naming on, the given value is only the stem: Main may become Main_1.
  if (FAutoDatabaseName) GenerateAutoName();
}

void TQvlDatabase::SetLocation(StringView Value) {
  if (Connected()) DatabaseError(u"Cannot change location while database is open");
  FLocation = String(Value);
}

void TQvlDatabase::SetPrivateDir(StringView Value) {
  if (Connected()) DatabaseError(u"Cannot change private directory while database is open");
  FPrivateDir = String(Value);
}

// Open modes take effect only when the database is opened, so this setter and those for read-only,
// type and sharing close the connection first. Nothing reopens it; the caller does that.
void TQvlDatabase::SetExclusive(bool Value) {
  if (Value == FExclusive) return;
  Close();
  FExclusive = Value;
}

void TQvlDatabase::SetReadOnly(bool Value) {
  Close();
  FReadOnly = Value;
}

void TQvlDatabase::SetDatabaseType(TQvlDatabaseType Value) {
  if (Value == FDatabaseType) return;
  Close();
  FDatabaseType = Value;
}

void TQvlDatabase::SetSharedReadOnly(bool Value) {
  if (Value == FSharedReadOnly) return;
  Close();
  FSharedReadOnly = Value;
}

void TQvlDatabase::SetPassword(StringView Value) {
  // Copied before the wipe because Value may be a view of FPassword itself, which would otherwise
  // be zeroed before it is read.
  String value(Value);
  WipeKey(FPassword);
  FPassword = std::move(value);
}

// ---- Automatic names ----

void TQvlDatabase::SetAutoDatabaseName(bool Value) {
  if (Value == FAutoDatabaseName) return;
  if (Value) {
    CheckDisconnected();
    if (Owner() != nullptr) {
      for (size_t i = 0; i < Owner()->ComponentCount(); ++i) {
        const auto* other = dynamic_cast<const TQvlDatabase*>(Owner()->Components(i));
        if (other != nullptr && other != this)
          DatabaseError(u"Cannot enable AutoSessionName property with more than one session on a form or data-module");
      }
    }
    FAutoDatabaseName = true;
    GenerateAutoName();
    return;
  }
  // Switching off keeps the generated name and number.
  FAutoDatabaseName = false;
}

// Takes one more than the highest number among the other components: with 1 and 4 in use, Main
// becomes Main_5. Gaps are not filled.
void TQvlDatabase::GenerateAutoName() {
  int32_t highest = 0;
  ForEachDatabase([&](TQvlDatabase& other) {
    if (&other != this) highest = std::max(highest, other.FSessionNumber);
  });
  FSessionNumber = highest + 1;
  FDatabaseName = Format(u"%s_%d", {FDatabaseName, FSessionNumber});
  RenameOwnedDataSets();
}

// Points every database client of the same owner at this component, whatever name it carried
// before. Names differing only in case are left alone.
void TQvlDatabase::RenameOwnedDataSets() {
  if (Owner() == nullptr) return;
  for (size_t i = 0; i < Owner()->ComponentCount(); ++i) {
    auto* client = dynamic_cast<IQvlDatabaseClient*>(Owner()->Components(i));
    if (client != nullptr && !platform::rtl::SameText(client->DatabaseName(), FDatabaseName))
      client->SetDatabaseName(FDatabaseName);
  }
}

// ---- Database operations ----

template <typename TBody>
void TQvlDatabase::WithTemporarySession(TBody&& Body) {
  CheckDisconnected();
  const int16_t session = QvlCreateSession(FLocation.c_str());
  if (session < 0) QvlResultErrorFmt(0, u"Establishing session \"%s\"", {FLocation}, session);
  struct TSessionScope {
    int16_t Handle;
    ~TSessionScope() { QvlSessDelete(Handle); }
  } scope{session};
  Body(session);
}

void TQvlDatabase::CreateDatabase() {
  WithTemporarySession([this](int16_t session) {
    const int16_t result =
        QvlSessCreateDatabase(session, static_cast<int16_t>(FDatabaseType), FLocation.c_str(),
                              static_cast<int16_t>(FManagementLevel), static_cast<int16_t>(FEncryptionMethod),
                              FPassword.c_str());
    QvlCheckResult(result, session, u"Creating database \"%s\"", {FLocation});
  });
  FHandle = 0;
}

void TQvlDatabase::DeleteDatabase() {
  WithTemporarySession([this](int16_t session) {
    const int16_t result = QvlSessDeleteDatabase(session, FLocation.c_str(), FPassword.c_str());
    QvlCheckResult(result, session, u"Deleting database \"%s\"", {FLocation});
  });
  FHandle = 0;
}

void TQvlDatabase::StartTransaction() {
  CheckConnected();
  QvlCheckResult(QvlSessBeginTransaction(FHandle), FHandle, u"Starting transaction");
}

void TQvlDatabase::Commit() {
  CheckConnected();
  QvlCheckResult(QvlSessEndTransaction(FHandle), FHandle, u"Committing transaction");
}

void TQvlDatabase::Rollback() {
  CheckConnected();
  QvlCheckResult(QvlSessCancelTransaction(FHandle), FHandle, u"Rolling-back transaction");
}

// Being disconnected is an answer here, not an error, unlike in the three methods above.
bool TQvlDatabase::InTransaction() {
  if (!Connected()) return false;
  const int16_t result = QvlSessInTransaction(FHandle);
  QvlCheckResult(result, FHandle, u"Checking transaction state");
  return result > 0;
}

void TQvlDatabase::Compress() {
  CheckConnected();
  QvlCheckResult(QvlSessCompressDatabase(FHandle), FHandle, u"Compressing database");
}

void TQvlDatabase::Backup(StringView TargetLocation, TQvlDatabaseType ADatabaseType) {
  const String target(TargetLocation);
  QvlCheckResult(QvlSessBackupDatabase(FHandle, static_cast<int16_t>(ADatabaseType), target.c_str()), FHandle,
                 u"Backing up database %s", {FLocation});
}

void TQvlDatabase::CloseCachedTables() {
  CheckConnected();
  QvlCheckResult(QvlSessCloseUnneededTables(FHandle), FHandle, u"Closing tables");
}

void TQvlDatabase::AddTable(StringView TableName) {
  const String name(TableName);
  QvlCheckResult(QvlSessAddTable(FHandle, name.c_str()), FHandle, u"Adding table");
}

void TQvlDatabase::RemoveTable(StringView TableName) {
  const String name(TableName);
  QvlCheckResult(QvlSessRemoveTable(FHandle, name.c_str()), FHandle, u"Removing table");
}

// The database's own settings can only add to the request: FExclusive makes each table exclusive,
// and FFlushMode counts when the caller passes tfmDefault. Exclusive and secure together give
// 0xFBF0 before the access bits are added.
uint16_t TQvlDatabase::TableRights(bool AExclusive, TQvlAccessRights AccessRights, TQvlFlushMode AFlushMode) const {
  uint16_t rights = 0xF8F0;
  rights |= AccessRights & kAllAccessRights;
  if (AExclusive || FExclusive) rights |= 0x100;
  if (AFlushMode == TQvlFlushMode::tfmSecure ||
      (AFlushMode == TQvlFlushMode::tfmDefault && FFlushMode == TQvlFlushMode::tfmSecure))
    rights |= 0x200;
  return rights;
}

// Returns a positive handle or throws, whereas OpenTableHandle hands failures back as results.
int16_t TQvlDatabase::OpenTable(StringView TableName, StringView Key, bool AExclusive, TQvlAccessRights AccessRights,
                                TQvlFlushMode AFlushMode) {
  CheckConnected();
  const int16_t result = OpenTableHandle(TableName, Key, false, TableRights(AExclusive, AccessRights, AFlushMode));
  if (result <= 0) QvlResultErrorFmt(FHandle, u"Opening table \"%s\"", {TableName}, result);
  return result;
}

int16_t TQvlDatabase::OpenTableHandle(StringView TableName, StringView Key, bool Force, uint16_t Rights) {
  const String name(TableName);
  const int16_t found = QvlSessFindRltnHdl(FHandle, name.c_str());
  // A table already open in the session is returned as it is; Key, Force and Rights have no effect
  // on it.
  if (found > 0) return found;
  String key(Key);
  TKeyWiper wiper(key);
  bool limitRetried = false;
  int16_t result = 0;
  for (;;) {
    result = QvlSessOpenTable(FHandle, name.c_str(), key.c_str(), Rights, 1, Force ? 1 : 0);
    // Closing unneeded tables may free a place, so the open is tried once more. The flag outlives
    // password rounds, so a second limit result ends the loop.
    if (result == kTableLimit && !limitRetried) {
      limitRetried = true;
      CloseCachedTables();
      continue;
    }
    if (result != kWrongPassword) break;
    // The rejected key is wiped before asking, so the handler starts with an empty one. The
    // component's own handler goes before the process-wide one, and the rounds go on until the key
    // fits or the handler leaves retry false.
    WipeKey(key);
    bool retry = false;
    if (OnPassword) OnPassword(this, name, key, retry);
    else if (const TQvlPasswordEvent handler = ProcessPasswordHandler()) handler(this, name, key, retry);
    if (!retry) break;
  }
  if (result <= 0) return result;
  // Passes on the key that finally worked, not the one given by the caller.
  OpenLinkedTables(result, name, key, Force, Rights);
  return result;
}

// Opens the tables that link and relation columns refer to, and through OpenTableHandle their
// links in turn. Circular links come to an end because a table is open before its links are
// followed and open tables are skipped. It is a best effort: failures here do not reach the
// caller, whose table is already open.
void TQvlDatabase::OpenLinkedTables(int16_t Relation, StringView TableName, StringView Key, bool Force,
                                    uint16_t Rights) {
  const int32_t table = QvlTableCreate(Relation, u"CheckRelationOpen_Temp");
  if (table <= 0) return;
  struct TTableScope {
    int32_t Handle;
    ~TTableScope() { QvlTableDelete(Handle); }
  } scope{table};
  const int16_t count = QvlTableGetNumFields(table);
  if (count <= 0) return;
  std::vector<TQvlFieldSpec> specs(static_cast<size_t>(count));
  if (QvlTableGetFieldSpecs(table, specs.data(), count) < 0) return;
  const String directory = platform::os::ExtractFilePath(TableName);
  for (const TQvlFieldSpec& spec : specs) {
    const int16_t type = spec.FldType;
    if (type != kLinkColumn && type != kRelationColumn) continue;
    // The packed array is measured without binding a reference to it.
    constexpr size_t linkChars = sizeof(TQvlFieldSpec::SelectOrLink) / sizeof(char16_t);
    // Links are resolved beside the linking table: if its name has a directory part, that part is
    // put before the linked name.
    const String linked = directory + FieldSpecText(spec, offsetof(TQvlFieldSpec, SelectOrLink), linkChars);
    if (QvlSessFindRltnHdl(FHandle, linked.c_str()) <= 0) OpenTableHandle(linked, Key, Force, Rights);
  }
}

void QvlRecordMoveCallback(int16_t SessHdl, int32_t TableHdl, int32_t R, int32_t M) {
  ForEachDatabase([&](TQvlDatabase& database) {
    if (database.Handle() != SessHdl) return;
    for (int32_t i = 0; i < database.DataSetCount(); ++i) {
      auto* client = dynamic_cast<IQvlDatabaseClient*>(database.DataSets(i));
      // RecordMoved runs with the list's lock held, so it must not wait for a thread that needs
      // the list.
      if (client != nullptr && client->Handle() == TableHdl) client->RecordMoved(R, M);
    }
  });
}

void TQvlDatabase::RefreshDataSets() {
  CheckConnected();
  // Comes before the loop so that the refreshes below work with the modifications registered.
  QvlSessRegisterModifications(FHandle);
  for (int32_t i = 0; i < DataSetCount(); ++i) {
    platform::data::TDataSet* dataSet = DataSets(i);
    auto* client = dynamic_cast<IQvlDatabaseClient*>(dataSet);
    // Only browsing data sets are refreshed, which leaves an edit or insert in progress alone. The
    // null test on client also covers a null data set, since the cast of null gives null.
    if (client == nullptr || !dataSet->Active() || dataSet->State() != platform::data::TDataSetState::dsBrowse)
      continue;
    if (QvlTableRefresh(client->Handle(), true) > 0) client->ResyncAfterRefresh();
  }
}

void TQvlDatabase::ExecuteProcedure(StringView ProcedureName, const platform::rtl::Variant& InParams,
                                    platform::rtl::Variant& OutParams) {
  (void)InParams;  // the engine takes no values with the call
  // Cleared up front and not filled later, so the caller gets an empty value even after success.
  OutParams = platform::rtl::Variant();
  const String name(ProcedureName);
  // The engine wants at least one table handle (it uses none): those of the
  // component's open data sets.
  std::vector<int32_t> handles;
  for (int32_t i = 0; i < DataSetCount(); ++i) {
    const auto* client = dynamic_cast<const IQvlDatabaseClient*>(DataSets(i));
    if (client != nullptr && client->Handle() > 0) handles.push_back(client->Handle());
  }
  QvlCheckResult(QvlExecuteProcedure(FHandle, 0, handles, u"", name.c_str(), 0), FHandle,
                 u"Executing procedure \"%s\"", {name});
}

void TQvlDatabase::LoadProgram(StringView ProgramName) {
  const String name(ProgramName);
  QvlCheckResult(QvlJobLoadProgram(FHandle, name.c_str()), FHandle, u"Loading program \"%s\"", {name});
  // Loaded after each program; the result is ignored, so a failure here is not reported.
  QvlJobLoadProgram(FHandle, u"StoredProcs");
}

// Runs the statement through a temporary query tied to this component by name, not by pointer, so
// FDatabaseName has to identify it. RowsAffected is read before the query goes out of scope.
int32_t TQvlDatabase::Execute(StringView SQL, const platform::data::TParams* Params) {
  TQvlQuery query;
  query.SetDatabaseName(FDatabaseName);
  query.SetSQLW(SQL);
  if (Params != nullptr) query.Params().Assign(*Params);
  else query.Params().Clear();
  query.ExecSQL();
  return query.RowsAffected();
}

void TQvlDatabase::GetTableNames(TStringList& List, bool SystemTables) {
  List.Clear();
  if (SystemTables) return;
  // Remembers whether this call opened the connection, so that only then is it closed again, on
  // success as well as on an exception.
  const bool connectedHere = !Connected();
  if (connectedHere) Open();
  try {
    // The length first, so that no list is cut.
    const int32_t length = QvlSessGetTableNames(FHandle, nullptr, 0);
    if (length > 0) {
      // One character more than the reported length keeps a zero at the end for the conversion to
      // String.
      std::vector<char16_t> buffer(static_cast<size_t>(length) + 1, u'\0');
      QvlSessGetTableNames(FHandle, buffer.data(), length);
      String text(buffer.data());
      std::replace(text.begin(), text.end(), u';', u',');
      List.SetCommaText(text);
    }
  } catch (...) {
    if (connectedHere) Close();
    throw;
  }
  if (connectedHere) Close();
}

std::unique_ptr<TStringList> TQvlDatabase::CreateTableNameList() {
  auto list = std::make_unique<TStringList>();
  GetTableNames(*list, false);
  return list;
}

// Produces lines such as TQvlDataBase.Location=X; only DatabaseName has a real text. The prefix is
// spelled with a capital B, unlike the class.
void TQvlDatabase::GetPropertyDescriptions(TStringList* PropDescr) const {
  if (PropDescr == nullptr) return;
  static constexpr std::array<StringView, 16> kProperties = {
      u"AutoDatabaseName", u"Connected",     u"DatabaseName",  u"Location",     u"PrivateDir",    u"Exclusive",
      u"ReadOnly",         u"DatabaseType",  u"FlushMode",     u"IndexPageSize", u"BlobBlockSize", u"AfterConnect",
      u"BeforeConnect",    u"AfterDisconnect", u"BeforeDisconnect", u"OnPassword"};
  for (const StringView property : kProperties) {
    const StringView text = property == u"DatabaseName" ? StringView(u"Name der Datenbank") : StringView(u"X");
    PropDescr->Add(String(u"TQvlDataBase.") + String(property) + u"=" + String(text));
  }
}

}  // namespace engine::components
