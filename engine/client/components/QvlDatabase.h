// TQvlDatabase: the connection component of the engine. One instance owns
// one engine session opened on one database location; data sets find it by
// DatabaseName in the process-wide list of all database components, which
// the library's start-up makes and its shut-down frees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/client/components/QvlDefCollections.h"
#include "engine/storage/base/QvlCommon.h"
#include "platform/data/Connection.h"
#include "platform/data/Params.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Variant.h"

namespace engine::components {

class TQvlDatabase;

enum class TQvlDatabaseType : uint8_t { dbtDirectory, dbtSingleFile };
enum class TQvlFlushMode : uint8_t { tfmDefault, tfmSecure, tfmFast };
enum class TQvlTransIsolation : uint8_t { ttiDirtyRead, ttiReadCommitted, ttiRepeatableRead };
enum class TQvlManagementLevel : uint8_t { tmlUnmanaged, tmlManaged };

enum TQvlAccessRight : uint8_t { tarAppend = 1 << 0, tarEdit = 1 << 1, tarDelete = 1 << 2, tarIndex = 1 << 3 };
using TQvlAccessRights = uint8_t;
inline constexpr TQvlAccessRights kAllAccessRights = tarAppend | tarEdit | tarDelete | tarIndex;

// Asked for a table's password: sets Key and Retry to try again with it.
// Sender is nil when the engine itself asks during an operation.
using TQvlPasswordEvent = std::function<void(TQvlDatabase* Sender, StringView TableName, String& Key, bool& Retry)>;

// What the database component needs of the engine's data sets, which
// implement it.
class IQvlDatabaseClient {
 public:
  virtual ~IQvlDatabaseClient() = default;
  virtual const String& DatabaseName() const = 0;
  virtual void SetDatabaseName(StringView Value) = 0;
  // The data set's table handle (0 when closed).
  virtual int32_t Handle() const = 0;
  // After the engine re-read the table: reposition and reread the buffers.
  virtual void ResyncAfterRefresh() = 0;
  // Record R of the data set's table was deleted and record M took its
  // place (0 when none): buffered records follow.
  virtual void RecordMoved(int32_t R, int32_t M) { (void)R; (void)M; }
};

// The engine's record-move notice for table handles: every data set of a
// database component of session SessHdl whose handle is TableHdl is told
// (under the list's lock). Registered by the data sets on their handles.
void QvlRecordMoveCallback(int16_t SessHdl, int32_t TableHdl, int32_t R, int32_t M);

class TQvlDatabase : public platform::data::TCustomConnection {
 public:
  TQvlDatabase();
  // Disconnects, then leaves the database list.
  ~TQvlDatabase() override;

  // A component owned by AOwner; refused while AOwner holds a database
  // component with AutoDatabaseName.
  static TQvlDatabase* Create(TComponent& AOwner);
  // An automatic component without owner (a data set found none by its
  // name); it frees itself when its last data set unregisters.
  static TQvlDatabase* CreateAutomatic(StringView ADatabaseName);

  // ---- Properties ----
  bool AutoCreateIndexes() const { return FAutoCreateIndexes; }
  void SetAutoCreateIndexes(bool Value);
  bool AutoDatabaseName() const { return FAutoDatabaseName; }
  void SetAutoDatabaseName(bool Value);
  const String& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(StringView Value);
  const String& Location() const { return FLocation; }
  void SetLocation(StringView Value);
  const String& PrivateDir() const { return FPrivateDir; }
  void SetPrivateDir(StringView Value);
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  TQvlDatabaseType DatabaseType() const { return FDatabaseType; }
  void SetDatabaseType(TQvlDatabaseType Value);
  TQvlFlushMode FlushMode() const { return FFlushMode; }
  void SetFlushMode(TQvlFlushMode Value) { FFlushMode = Value; }
  int32_t IndexPageSize() const { return FIndexPageSize; }
  void SetIndexPageSize(int32_t Value);
  int32_t BlobBlockSize() const { return FBlobBlockSize; }
  void SetBlobBlockSize(int32_t Value);
  TQvlPasswordEvent OnPassword;
  TQvlBaseTableDefs& TableDefs() { return *FTableDefs; }

  // The session handle; 0 while disconnected.
  int16_t Handle() const { return FHandle; }
  uint32_t ConnectionId() const { return FConnectionId; }
  const String& ConnectionName() const { return FConnectionName; }
  void SetConnectionName(StringView Value) { FConnectionName = String(Value); }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);
  bool CaretSwitch() const { return FCaretSwitch; }
  void SetCaretSwitch(bool Value);
  // Kept for the application; the engine is not told.
  TQvlTransIsolation TransIsolation() const { return FTransIsolation; }
  void SetTransIsolation(TQvlTransIsolation Value) { FTransIsolation = Value; }
  int32_t LogLevel() const { return FLogLevel; }
  void SetLogLevel(int32_t Value);
  TQvlManagementLevel ManagementLevel() const { return FManagementLevel; }
  void SetManagementLevel(TQvlManagementLevel Value) { FManagementLevel = Value; }
  TQvlEncryptionMethod EncryptionMethod() const { return FEncryptionMethod; }
  void SetEncryptionMethod(TQvlEncryptionMethod Value) { FEncryptionMethod = Value; }
  const String& UserName() const { return FUserName; }
  void SetUserName(StringView Value) { FUserName = String(Value); }
  const String& Password() const { return FPassword; }
  void SetPassword(StringView Value);
  int32_t CacheSizeKB() const { return FCacheSizeKB; }
  void SetCacheSizeKB(int32_t Value) { FCacheSizeKB = Value; }
  // Milliseconds.
  int32_t LockingTimeout() const { return FLockingTimeout; }
  void SetLockingTimeout(int32_t Value) { FLockingTimeout = Value; }
  // 0 takes the session's default, which is written back on connecting.
  int32_t ServerTimeout() const { return FServerTimeout; }
  void SetServerTimeout(int32_t Value) { FServerTimeout = Value; }
  int32_t SessionNumber() const { return FSessionNumber; }
  bool Automatic() const { return FAutomatic; }
  void SetAutomatic(bool Value) { FAutomatic = Value; }
  bool SharedReadOnly() const { return FSharedReadOnly; }
  void SetSharedReadOnly(bool Value);

  // ---- Database operations ----
  // Both need a disconnected component and work through a session of their own.
  void CreateDatabase();
  void DeleteDatabase();
  void StartTransaction();
  void Commit();
  void Rollback();
  // False while disconnected.
  bool InTransaction();
  void Compress();
  void Backup(StringView TargetLocation, TQvlDatabaseType ADatabaseType);
  void CloseCachedTables();
  void AddTable(StringView TableName);
  void RemoveTable(StringView TableName);
  // Checks CheckTable's relation (every relation when it has none) and
  // opens the engine's result table in ResultTable, which is closed first.
  // Defined with the table component.
  void Check(class TQvlTable& CheckTable, class TQvlTable& ResultTable);
  // The relation handle of the open table.
  int16_t OpenTable(StringView TableName, StringView Key, bool AExclusive, TQvlAccessRights AccessRights,
                    TQvlFlushMode AFlushMode);
  // Runs the stored procedure ProcedureName of any module of the session's
  // program; the engine takes no input values with the call and gives none
  // back (OutParams is unassigned). The engine refuses the call while no
  // data set of the component is open.
  void ExecuteProcedure(StringView ProcedureName, const platform::rtl::Variant& InParams,
                        platform::rtl::Variant& OutParams);
  void LoadProgram(StringView ProgramName);
  // After other processes changed the database: every browsing data set
  // rereads its table.
  void RefreshDataSets();
  // Closes every data set of the component, last first.
  void CloseDataSets();
  // Runs SQL through a query of its own on this database, with the given
  // parameters (none when nil); the rows affected.
  int32_t Execute(StringView SQL, const platform::data::TParams* Params = nullptr);
  // SystemTables only clears List; otherwise connects for the call when
  // disconnected.
  void GetTableNames(platform::rtl::TStringList& List, bool SystemTables);
  std::unique_ptr<platform::rtl::TStringList> CreateTableNameList();
  // One design-time description line per published property.
  void GetPropertyDescriptions(platform::rtl::TStringList* PropDescr) const;

  // The table-open routine: an open relation of that name, else a new
  // opening that asks OnPassword (or the process-wide handler) while the
  // key is wrong. The relation handle, or the engine's answer of 0 or less.
  int16_t OpenTableHandle(StringView TableName, StringView Key, bool Force, uint16_t Rights);
  // The rights word of a table opening.
  uint16_t TableRights(bool AExclusive, TQvlAccessRights AccessRights, TQvlFlushMode AFlushMode) const;
  // Switches the edit locks of the open table TableName.
  void ApplyEditLocks(StringView TableName, bool Value);

  // The component whose DatabaseName equals Name (case-insensitive);
  // nullptr when none, EDatabaseError when more than one.
  static TQvlDatabase* FindDatabase(StringView Name);

  void SetName(StringView Value) override;
  // An automatic component frees itself when no data set remains; nothing
  // may touch it after that.
  void UnRegisterClient(TComponent* Client) override;

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  bool GetConnected() const override { return FHandle > 0; }
  void Loaded() override;
  // Opens the session's database; a seam for tests.
  virtual int16_t OpenSessionDb(uint16_t Attributes);

 private:
  void CheckConnected() const;
  void CheckDisconnected() const;
  void CheckDuplicateName() const;
  void ConnectSession();
  void DropSession() noexcept;
  void ApplySettings();
  void ApplySystemSettings();
  void ApplyTableDefs();
  void GenerateAutoName();
  // Opens the tables that the link and relation columns of Relation name.
  void OpenLinkedTables(int16_t Relation, StringView TableName, StringView Key, bool Force, uint16_t Rights);
  void RenameOwnedDataSets();
  // Runs Body on a session of its own on Location.
  template <typename TBody>
  void WithTemporarySession(TBody&& Body);

  bool FAutoCreateIndexes = true;
  bool FAutoDatabaseName = false;
  String FDatabaseName;
  String FLocation;
  String FPrivateDir;
  bool FExclusive = false;
  bool FReadOnly = false;
  TQvlDatabaseType FDatabaseType = TQvlDatabaseType::dbtDirectory;
  TQvlFlushMode FFlushMode = TQvlFlushMode::tfmDefault;
  int32_t FIndexPageSize = 4096;
  int32_t FBlobBlockSize = 512;
  std::unique_ptr<TQvlBaseTableDefs> FTableDefs;
  int16_t FHandle = 0;
  uint32_t FConnectionId = 0;
  String FConnectionName;
  bool FCaseSensitive = false;
  bool FCaretSwitch = false;
  TQvlTransIsolation FTransIsolation = TQvlTransIsolation::ttiDirtyRead;
  int32_t FLogLevel = 0;
  TQvlManagementLevel FManagementLevel = TQvlManagementLevel::tmlUnmanaged;
  TQvlEncryptionMethod FEncryptionMethod = TQvlEncryptionMethod::temDefault;
  String FUserName;
  String FPassword;
  int32_t FCacheSizeKB = 40960;
  int32_t FLockingTimeout = 20000;
  int32_t FServerTimeout = 0;
  int32_t FSessionNumber = 0;
  bool FSharedReadOnly = false;
  bool FAutomatic = false;
};

// The process-wide handler asked for table passwords when a database
// component has no OnPassword (none by default; kept while the library
// runs).
void SetQvlPasswordHandler(TQvlPasswordEvent Handler);

// Start-up and shut-down of the data-set components: the list of all
// database components (which does not own them) and the automatic
// components without owner.
void StartDataSetComponents();
void StopDataSetComponents();
// The number of database components in the list.
int32_t QvlDatabaseCount();

}  // namespace engine::components
