// The per-session services: file systems, value stack and sorter, station
// identity, the last error, the callbacks into the catalog and the expression
// compiler, the encryption factory and the session's engine log file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/QvlSorter.h"
#include "engine/storage/base/QvlStack.h"
#include "engine/storage/crypto/mkCrypt.h"
#include "engine/storage/fs/mkFileSystem.h"
// Header-only interfaces: the services hand expressions on and read their
// language and text, nothing of the schema library is linked.
#include "engine/storage/schema/QvlExpressions.h"
#include "platform/os/File.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;

enum class TQvlDatabaseType : uint8_t { dbtDbDirectory, dbtSingleFile };

// Highest level of the engine log; higher values are clamped to it.
inline constexpr int16_t kQvlMaxLogLevel = 4;
// Generations of the engine log kept in the private folder (01 is the newest).
inline constexpr int32_t kQvlLogGenerations = 5;

using TQvlFindRltnIdxProc = std::function<TQvlRltnIdx(const String& tableName)>;
using TQvlCalcRltnHdlProc = std::function<int32_t(TQvlRltnIdx rltnIdx)>;
// The open relation of that name, else the table opened with rights and its
// link tables: its relation index, or a negative code (recorded).
using TQvlOpenTableProc = std::function<int16_t(const String& tableName, uint16_t rights)>;
// The factories hand the new object to the caller.
using TQvlCalculationFactoryProc =
    std::function<std::unique_ptr<TQvlCalculation>(TQvlExpressionSyntax kind, const String& source)>;
using TQvlConditionFactoryProc =
    std::function<std::unique_ptr<TQvlCondition>(TQvlExpressionSyntax kind, const String& source)>;
// Asks the application for the password of a table; true when key was filled in.
using TQvlPasswordCallback =
    std::function<bool(int16_t sessHdl, const String& tableName, String& key)>;

// The language and text of a stored expression.
struct TQvlExpressionChoice {
  TQvlExpressionSyntax Kind;
  String Source;
};

class TQvlServices {
 public:
  explicit TQvlServices(int16_t sessionHdl);
  // Frees the data and lock file systems, closes the log.
  ~TQvlServices();
  TQvlServices(const TQvlServices&) = delete;
  TQvlServices& operator=(const TQvlServices&) = delete;

  int16_t SessionHdl() const { return FSessionHdl; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value) { FCaseSensitive = value; }
  char16_t DecimalChar() const { return FDecimalChar; }
  void SetDecimalChar(char16_t value) { FDecimalChar = value; }
  bool AutoCreateIndexes() const { return FAutoCreateIndexes; }
  void SetAutoCreateIndexes(bool value) { FAutoCreateIndexes = value; }
  // {tifoCreate} when AutoCreateIndexes is set, else empty.
  TQvlIndexFindOptions AutoCreateIndexesOption() const;
  const String& PrivateDir() const { return FPrivateDir; }
  // Empty: the per-user private temporary folder, whose tables (the
  // engine's own temporary ones) are kept in memory. A trailing "/" is added.
  void SetPrivateDir(const String& value);
  int32_t StationId() const { return FStation; }
  void SetStationId(int32_t value) { FStation = value; }
  const String& StationName() const { return FIDName; }
  void SetStationName(const String& value) { FIDName = value; }
  const String& GetCD() const { return FGetCD; }
  void SetGetCD(const String& value) { FGetCD = value; }
  const String& NetDrv() const { return FNetDrv; }
  void SetNetDrv(const String& value) { FNetDrv = value; }
  TQvlIsolationLevel GetIsolationLevel() const { return FIsolationLevel; }
  void SetIsolationLevel(TQvlIsolationLevel value) { FIsolationLevel = value; }
  TQvlStack& Stack() { return *FStack; }
  TQvlSorter& Sorter() { return *FSorter; }
  // Work rooms the session's query passes borrow and give back: an index
  // join's batch lists, and the range keys of plan leaves.
  TQvlRoomShelf& JoinRooms() { return FJoinRooms; }
  TQvlRoomShelf& RangeKeyRooms() { return FRangeKeyRooms; }
  TQvlDatabaseType DatabaseType() const { return FDataBaseType; }
  void SetDatabaseType(TQvlDatabaseType value) { FDataBaseType = value; }
  int32_t LockingTimeout() const { return FLockingTimeout; }
  void SetLockingTimeout(int32_t value) { FLockingTimeout = value; }
  // Ends the session's waits for locks (another thread may call it, for
  // one that is stopping): each wait gives up as if its time were over, and
  // so does every later one.
  void AbandonWaits() { FWaitsAbandoned.store(true, std::memory_order_release); }
  bool WaitsAbandoned() const { return FWaitsAbandoned.load(std::memory_order_acquire); }
  // The flag itself, for waits below the services; it lives as long as they.
  const std::atomic<bool>& WaitsAbandonedFlag() const { return FWaitsAbandoned; }
  // The session's cancel flag, lent by the session for the services' life.
  void SetCancelFlag(const std::atomic<bool>* Flag) { FCancelFlag = Flag; }
  // Whether the running statement must end: its session was cancelled
  // (another thread may set the flag) or is stopping. Row loops ask it.
  bool StatementCancelled() const {
    return (FCancelFlag != nullptr && FCancelFlag->load(std::memory_order_relaxed)) ||
           FWaitsAbandoned.load(std::memory_order_relaxed);
  }
  // Raises engine error 114 when StatementCancelled.
  void CheckCancel() const {
    if (StatementCancelled()) throw EQvlEngine(kMsgOperationCanceled, platform::rtl::FormatArgs{});
  }

  // Null while no database is open. SetDataFileSystem hands it to the
  // services; SetSharedDataFileSystem lends one that another owner (the page
  // manager's registry) keeps and frees.
  TmkFileSystem* DataFileSystem() const { return FDataFileSystem ? FDataFileSystem.get() : FSharedDataFileSystem; }
  void SetDataFileSystem(std::unique_ptr<TmkFileSystem> value) {
    FDataFileSystem = std::move(value);
    FSharedDataFileSystem = nullptr;
  }
  void SetSharedDataFileSystem(TmkFileSystem* value) {
    FDataFileSystem.reset();
    FSharedDataFileSystem = value;
  }
  TmkFileSystem* LockFileSystem() const { return FLockFileSystem.get(); }
  void SetLockFileSystem(std::unique_ptr<TmkFileSystem> value) { FLockFileSystem = std::move(value); }
  // Belongs to the session.
  TmkFileSystem* OSFileSystem() const { return FOSFileSystem; }
  void SetOSFileSystem(TmkFileSystem* value) { FOSFileSystem = value; }
  // The OS file system for a table given with a directory, else the
  // database's own file system.
  TmkFileSystem* DetermineFileSystem(const String& directory) const;

  // Callbacks set by the local session (catalog lookups, factories) and the client layer.
  TQvlFindRltnIdxProc OnFindRltnIdx;
  TQvlCalcRltnHdlProc OnCalcRltnHdl;
  TQvlOpenTableProc OnOpenTable;
  TQvlCalculationFactoryProc OnCreateCalculation;
  TQvlConditionFactoryProc OnCreateCondition;
  TQvlPasswordCallback PasswordCallback;
  // Block size of new blob and memo files; index page size of the client interface (stored only).
  int32_t DefBlobBlockSize = 512;
  int32_t DefIndPageSize = 4096;

  // Forward to the catalog callbacks (0 when unset).
  TQvlRltnIdx FindRltnIdx(const String& tableName) const;
  int32_t CalcRltnHdl(TQvlRltnIdx rltnIdx) const;
  // Forwards to OnOpenTable; without it only the open relations are looked
  // at (0 when none has the name).
  int16_t FindOrOpenTable(const String& tableName, uint16_t rights) const;
  // Forward to the factories; null when unset. The caller owns the result.
  std::unique_ptr<TQvlCalculation> CreateCalculation(TQvlExpressionSyntax kind,
                                                     const String& source) const;
  std::unique_ptr<TQvlCondition> CreateCondition(TQvlExpressionSyntax kind,
                                                 const String& source) const;
  // A stored expression of a table of tableLevel, in the language its text selects.
  std::unique_ptr<TQvlCalculation> CreateCalculation(const String& source, int16_t tableLevel) const;
  std::unique_ptr<TQvlCondition> CreateCondition(const String& source, int16_t tableLevel) const;
  // Level 4 or below: always the procedural language with the whole text;
  // from level 5 a leading "@" selects it (and is dropped), else SQL.
  static TQvlExpressionChoice ChooseExpressionSyntax(const String& source, int16_t tableLevel);
  // The stored text of an expression (the inverse of ChooseExpressionSyntax).
  static String GetExpressionDef(TQvlExpressionSyntax kind, const String& source,
                                 int16_t tableLevel);
  static String GetCalculationDef(const TQvlCalculation& calculation, int16_t tableLevel);
  static String GetConditionDef(const TQvlCondition& condition, int16_t tableLevel);

  // The encryption object of a table, or null when none applies.
  static std::unique_ptr<TQvlEncryption> CreateEncryption(TmkEncryptionMethod encryptionMethod,
                                                          const String& key, int16_t level);

  // len characters of code 127: an open upper bound of that length.
  static AnsiString MaximumStringL(int32_t len);
  static String MaximumStringW(int32_t len, bool unicode);

  // Last error. Every form returns the negated 16-bit code (so that a
  // failing operation can return it); code 9999 keeps the recorded error.
  int16_t SetLastError(int16_t code, platform::rtl::FormatArgs args);
  int16_t SetLastError(int16_t code, const String& description);
  int16_t SetLastError(const EQvlEngine& exc);
  int16_t SetLastError(int16_t code, const String& expression, int32_t position,
                       platform::rtl::FormatArgs args);
  int16_t SetLastCompilerError(const EQvlCompilerError& exc);
  void ClearLastError();
  // The recorded error as an exception, or null when none is recorded.
  std::unique_ptr<EQvlEngine> CreateLastErrorExc() const;

  int16_t LastErrorCode() const { return FLastErrorCode; }
  // When the last error was recorded, on one clock of all services: a
  // stamp above RecordStamp() taken before a call tells that the call
  // recorded it. 0 before the first.
  uint64_t LastErrorStamp() const { return FLastErrorStamp; }
  // The stamp of the latest error recorded in any services.
  static uint64_t RecordStamp() { return FRecordStamp.load(std::memory_order_relaxed); }
  const String& LastErrorMsg() const { return FLastErrorMsg; }
  const String& LastErrorUnitName() const { return FLastErrorUnitName; }
  const String& LastErrorLine() const { return FLastErrorLine; }
  int32_t LastErrorLineNo() const { return FLastErrorLineNo; }
  int32_t LastErrorPos() const { return FLastErrorPos; }

  // Engine log: 0 closes it; 1..4 (higher values clamped) open it or change
  // the level. Returns 0, or the result of error 3 when the file cannot be made.
  int16_t SetLogLevel(int16_t value);
  int16_t LogLevel() const { return FLogLevel; }
  // Writes one line when the log is open and level is at most the log level;
  // raises EInOutError when the line cannot be written.
  void LogMessage(int16_t level, const String& subSystem, const String& msgText);
  // Name of log generation (1..5) in the private folder.
  String LogFileName(int32_t generation) const;

 private:
  int16_t RecordError(int16_t code, const String& message);
  String LogDir() const;

  int16_t FSessionHdl;
  bool FCaseSensitive = false;
  char16_t FDecimalChar = u',';
  bool FAutoCreateIndexes = true;
  String FPrivateDir;
  int32_t FStation = 0;
  String FIDName;
  String FGetCD;
  String FNetDrv;
  TQvlIsolationLevel FIsolationLevel = TQvlIsolationLevel::tilNone;
  std::unique_ptr<TQvlStack> FStack;
  std::unique_ptr<TQvlSorter> FSorter;
  TQvlRoomShelf FJoinRooms{1};
  TQvlRoomShelf FRangeKeyRooms{8};
  TQvlDatabaseType FDataBaseType = TQvlDatabaseType::dbtDbDirectory;
  std::unique_ptr<TmkFileSystem> FDataFileSystem;
  TmkFileSystem* FSharedDataFileSystem = nullptr;
  std::unique_ptr<TmkFileSystem> FLockFileSystem;
  TmkFileSystem* FOSFileSystem = nullptr;
  // Files of the engine's own private folder: temporary tables in memory.
  std::unique_ptr<TmkFileSystem> FTempFileSystem;
  bool FOwnPrivateDir = false;
  int16_t FLastErrorCode = 0;
  uint64_t FLastErrorStamp = 0;
  static inline std::atomic<uint64_t> FRecordStamp{0};
  String FLastErrorMsg;
  String FLastErrorUnitName;
  String FLastErrorLine;
  int32_t FLastErrorLineNo = 0;
  int32_t FLastErrorPos = 0;
  bool FDoRead = true;
  int32_t FLockingTimeout = 0;
  std::atomic<bool> FWaitsAbandoned{false};
  const std::atomic<bool>* FCancelFlag = nullptr;
  platform::os::TFileHandle FLogFile;
  int16_t FLogLevel = 0;
};

}  // namespace engine
