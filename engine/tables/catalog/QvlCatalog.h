// The catalog: the open database of one local session. It keeps the
// session's relations in 254 numbered slots (index 254 is the session's
// temporary relation), registers them in the process-wide relation list,
// keeps one default accessor per relation, opens and closes tables with
// their fallbacks, creates and deletes tables, and runs the unlock thread.
// Also the accessor set: accessors bound to relation indexes.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/base/QvlStack.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/tables/relation/QvlRelation.h"
#include "platform/rtl/String.h"
#include "platform/rtl/StringList.h"

namespace engine {

class TQvlAccessor;
class TQvlAdlModel;
class TQvlBaseTable;
class TQvlLockFile;
class TQvlCatalog;
class TQvlUnlockThread;
class TQvlVirtualRelation;
struct TQvlTransferVector;

enum class TQvlManagementLevel : uint8_t { tmlUnmanaged, tmlManaged };

// What happens with the link tables of Relation columns: at creation
// rfmNone makes none, the others make them; at deletion rfmNone keeps
// them, rfmAll deletes them all, rfmList all but those of RelFieldsToSave.
enum class TRelFieldsMode : uint8_t { rfmNone, rfmAll, rfmList };

// Slots of the catalog's owning slot list (indexes 1..254 use slots 0..253).
inline constexpr int32_t kQvlCatalogSlots = 256;
// Page-cache share of a catalog in kilobytes.
inline constexpr int32_t kQvlDefaultCacheSize = 40960;
// Tags of the default accessors.
inline constexpr char16_t kQvlSessionDefaultTag[] = u"Session_Default";
inline constexpr char16_t kQvlCatalogTag[] = u"Catalog";
// The two catalog tables of a managed database.
inline constexpr char16_t kQvlUserTablesName[] = u"sys_UserTables";
inline constexpr char16_t kQvlUserColumnsName[] = u"sys_UserColumns";

// Accessors bound to relation indexes 1..254: the one of each index and the
// order of the indexes. A set owns its accessors unless ForgetAll drops them.
class TQvlAccessorSet {
 public:
  TQvlAccessorSet(TQvlCatalog* Catalog, bool IsDefault);
  // Not default; holds Accessor (owned).
  static std::unique_ptr<TQvlAccessorSet> CreateWithAccessor(TQvlCatalog* Catalog,
                                                             std::unique_ptr<TQvlAccessor> Accessor);
  TQvlAccessorSet(const TQvlAccessorSet&) = delete;
  TQvlAccessorSet& operator=(const TQvlAccessorSet&) = delete;
  // Frees the accessors it still holds.
  ~TQvlAccessorSet();

  TQvlCatalog* Catalog() const { return FCatalog; }
  bool IsDefault() const { return FDefault; }
  // The accessor of RltnIdx (1..254) or null.
  TQvlAccessor* Accessors(TQvlRltnIdx RltnIdx) const { return GetAccessor(RltnIdx); }
  const TQvlRltnIdxVector& RltnIdxVector() const { return FRltnIdxVector; }
  int32_t AccessorCount() const { return FAccessorCount; }
  TQvlRltnIdx PrimaryRltnIdx() const { return FPrimaryRltnIdx; }
  // Null when the primary index is 0 or below.
  TQvlAccessor* PrimaryAccessor() const;
  int16_t PrimaryRltnHdl() const;
  // The indexes of the used vector entries.
  TQvlRltnIdxSet RltnIdxSet() const;

  // Stores the accessor at its relation's index (owned) and appends the
  // index to the vector; the first accessor of an empty set becomes primary.
  void AddAccessor(std::unique_ptr<TQvlAccessor> Accessor);
  // Takes the index out of the vector (later entries move up, the freed
  // last entry becomes 0) and frees the accessor.
  void DeleteAccessor(TQvlRltnIdx RltnIdx);
  // As DeleteAccessor, but hands the accessor to the caller.
  std::unique_ptr<TQvlAccessor> TakeAccessor(TQvlRltnIdx RltnIdx);
  // Frees every accessor; count 0, primary 0.
  void Clear();
  // Drops every accessor without freeing it (they belong to another set).
  void ForgetAll();
  TQvlAccessor* GetAccessor(TQvlRltnIdx RltnIdx) const;
  // By vector position (0-based); null outside the used entries.
  TQvlAccessor* GetAccessorAt(int32_t Index) const;
  // A new accessor tagged AccessorTag, at its first record, for every
  // index whose catalog default accessor exists; then the primary index.
  void Populate(TQvlRltnIdx PrimaryRltnIdx, const String& AccessorTag);
  void SetOrder(const TQvlRltnIdxVector& RltnIdxVector);
  void SetPrimaryRltnIdx(TQvlRltnIdx RltnIdx) { FPrimaryRltnIdx = RltnIdx; }
  // First vector position holding RltnIdx; AccessorCount when none.
  int32_t RltnPosFromRltnIdx(TQvlRltnIdx RltnIdx) const;
  // Each accessor takes over the state of the catalog's default accessor of
  // its index.
  void Initialize();
  // Finds a column by name in the set's relations; with DeepSearch also in
  // every open relation, mapped back to the set's columns of that origin.
  bool FindField(const String& FieldName, bool DeepSearch, bool CaseSensitive, TQvlRltnIdx& RltnIdx,
                 int16_t& FieldNo) const;
  // Saves and restores the set's state (and its accessors') on a value stack.
  void PushEasyState(TQvlStack& Stack);
  void PopEasyState(TQvlStack& Stack);

 private:
  TQvlCatalog* FCatalog;
  bool FDefault;
  // Index i at i - 1, up to the highest index held: a statement's set holds
  // a few low indexes and is made and freed with every statement.
  std::vector<std::unique_ptr<TQvlAccessor>> FAccessors;
  TQvlRltnIdxVector FRltnIdxVector;
  int32_t FAccessorCount = 0;
  TQvlRltnIdx FPrimaryRltnIdx = 0;
};

// Records a failure raised inside the engine as the last error of Services
// (an engine error as it is, any other as "Exception: <text>"): its -code.
int16_t RecordFailure(TQvlServices& Services, const std::exception_ptr& Failure);

class TQvlCatalog {
 public:
  // Services are not owned and must outlive the catalog.
  explicit TQvlCatalog(TQvlServices& Services);
  TQvlCatalog(const TQvlCatalog&) = delete;
  TQvlCatalog& operator=(const TQvlCatalog&) = delete;
  // Closes when open; frees the link model, the accessor set and the slots.
  ~TQvlCatalog();

  // ---- Lifecycle ----
  // Opens the catalog tables of a managed database (raises EQvlEngine 9999
  // when they do not open), registers with the page manager and starts the
  // unlock thread. A catalog is opened at most once.
  void Open();
  // Stops the unlock thread, undoes a transaction still running, closes
  // every relation and empties the slots.
  void Close();
  bool IsOpen() const { return FRelationListSync != nullptr; }

  // ---- Settings (set before Open) ----
  const String& Location() const { return FLocation; }
  // Raises EQvlEngine 191 for a non-blank value with a relative directory.
  void SetLocation(const String& Value);
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool SharedReadOnly() const { return FSharedReadOnly; }
  void SetSharedReadOnly(bool Value) { FSharedReadOnly = Value; }
  bool DeepFlush() const { return FDeepFlush; }
  void SetDeepFlush(bool Value) { FDeepFlush = Value; }
  // Full access, and under secure flush the deep flush: the rights of the
  // tables a definition change opens for itself.
  uint16_t AccessRights() const;
  // Open: the key of relation 1 in a managed database, else empty; closed:
  // the key given.
  String Key() const;
  void SetKey(const String& Value) { FKey = Value; }
  int32_t CacheSize() const { return FCacheSize; }
  void SetCacheSize(int32_t Value) { FCacheSize = Value; }

  // ---- Properties ----
  TQvlManagementLevel DbManagementLevel() const { return FManagementLevel; }
  TQvlServices& Services() const { return *FServices; }
  TQvlAccessorSet& AccessorSet() const { return *FAccessorSet; }
  // The link model; made on first use, freed with the catalog.
  TQvlAdlModel* AdlModel() const;
  const TQvlRltnIdxSet& LegalFiles() const { return FLegalFiles; }
  // The data file system is a compound container.
  bool IsSingleFile() const;
  // The session handle.
  int16_t Handle() const { return FServices->SessionHdl(); }
  // Valid relation handles of this session in the relation list.
  int32_t RelationCount() const;
  // Highest occupied index; 0 when none.
  TQvlRltnIdx MaxRltnIdx() const;
  TQvlEncryptionMethod DbEncryptionMethod() const;
  char16_t GetDecimalChar() const { return FServices->DecimalChar(); }
  void SetDecimalChar(char16_t Value) { FServices->SetDecimalChar(Value); }
  TQvlRelation* Relations(TQvlRltnIdx RltnIdx) const { return GetRelation(RltnIdx); }
  // The default accessor of RltnIdx.
  TQvlAccessor* Accessors(TQvlRltnIdx RltnIdx) const { return GetAccessor(RltnIdx); }
  int16_t CalcRltnHdl(TQvlRltnIdx RltnIdx) const;
  TQvlRltnIdx GetRltnIdx(int16_t RltnHdl) const;
  // The standard table names of both are equal.
  static bool IsTableNameEqual(const String& Name1, const String& Name2);
  // A table name that can only name a file in the database's own folder:
  // not empty, no path delimiter, not "." or "..". Names that come from
  // outside (statements, imported or stored texts) must pass it.
  static bool IsPlainTableName(const String& Name);

  // ---- Slots (the slot lock is taken where needed) ----
  // Places a built relation in the first free slot (closing unneeded
  // relations when none is free): its index, or -94 (the relation is freed).
  int16_t AddRelation(std::unique_ptr<TQvlRelation> Relation);
  // Takes the relation out of the relation list, the accessor set and its
  // slot, and frees it.
  void FreeRelation(TQvlRltnIdx RltnIdx);
  // Null for an empty slot or an index outside 1..254. Owned by the slot.
  TQvlRelation* GetRelation(TQvlRltnIdx RltnIdx) const;
  bool IsValidRltnIdx(TQvlRltnIdx RltnIdx) const;
  bool IsActiveRltnIdx(TQvlRltnIdx RltnIdx) const;
  // The first occupied index 1..254 above After; 0 when none. A walk over
  // the open relations visits only these instead of every slot.
  TQvlRltnIdx NextPlacedRltnIdx(TQvlRltnIdx After) const;
  // The occupied indexes 1..254 in order, read in place: for walks that
  // neither open nor close a relation.
  std::span<const TQvlRltnIdx> PlacedRltnIdxs() const;
  // First free index 1..254; 0 when none.
  TQvlRltnIdx GetFreeRltnIdx() const;
  TQvlRltnIdxSet GetCurrentRltnSet() const;
  // First occupied index whose relation has that name; 0 when none.
  TQvlRltnIdx FindRltnIdx(const String& RelationName) const;
  // The same among the indexes of Among only: the names of the others are
  // not compared.
  TQvlRltnIdx FindRltnIdx(const String& RelationName, const TQvlRltnIdxSet& Among) const;
  TQvlRelation* FindRelation(const String& RelationName) const;
  TQvlAccessor* GetAccessor(TQvlRltnIdx RltnIdx) const;
  // Alias relations in the slots over the relation of RltnIdx.
  int32_t CountVirtualRelations(TQvlRltnIdx RltnIdx) const;

  // ---- Opening relations (results: the index, or -code) ----
  // Raises nothing: an error of the files is the result.
  int16_t OpenTable(const String& StoragePath, const String& Key, uint16_t Rights, bool WithRelTables,
                    bool Force, bool Internal);
  // The open relation of that name, else OpenTable with the read-only and
  // password fallbacks.
  int16_t TryOpenTable(const String& TableName, const String& Key, uint16_t Rights, bool WithRelTables,
                       bool MustBeWritable);
  // OpenTable, then the table is entered into the catalog tables.
  int16_t AddTable(const String& TableFileName, const String& Key, uint16_t Rights, bool Force);
  // An alias relation named Name over Base.
  int16_t OpenVirtualRelation(const String& Name, TQvlRelation& Base);
  // Opens the tables that the Link and Relation columns of RltnIdx need.
  int16_t OpenRelTables(TQvlRltnIdx RltnIdx);
  // Opens every table of GetTableNames; results are ignored.
  void OpenAllTables();
  // A private temporary table in the services' private folder.
  int16_t CreateAndOpenTempTable(const String& TableName, const TQvlColumnDefs& ColumnDefs);
  // A private temporary table for a statement's result: an emptied one
  // with the same column layout from this catalog's pool when there is one
  // (its columns take the names of ColumnDefs), else a new one. Closing it
  // empties it and gives it back to the pool instead of deleting its files.
  int16_t OpenResultTable(const String& TableName, const TQvlColumnDefs& ColumnDefs);
  // Result tables waiting in the pool.
  size_t PooledResultTableCount() const { return FResultTablePool.size(); }
  // Alias relations of closed statements kept for the next statement.
  size_t KeptAliasCount() const { return FKeptAliases.size(); }
  // BaseName, or BaseName with a random number when a relation has that name.
  String CalcTemporaryTableName(String BaseName) const;
  // Opens the relation again in its slot after a definition change.
  int16_t ReopenRelation(TQvlRltnIdx RltnIdx, bool Internal, bool Force);

  // ---- Closing relations ----
  // 0, or -175 (recorded) while the relation is in use.
  int16_t TryCloseRelation(TQvlRltnIdx RltnIdx, bool WithRelFields, bool Remove);
  int16_t CloseRelation(TQvlRltnIdx RltnIdx, bool WithRelFields, bool Remove);
  void CloseRelations(TQvlRltnIdxSet Relations);
  void CloseUnneededTables(bool TemporaryOnly, bool IncludeSystem);
  // Deletes the table's catalog rows and closes it if open; its files stay.
  // -175 (recorded, nothing changed) while it holds changes of the running
  // transaction.
  int16_t RemoveTable(const String& TableName);
  // -175 when two or more accessors, an alias or a Relation column of an
  // open relation use the relation, or when it holds changes of the
  // running transaction (they end with the transaction, and closed before
  // they would be lost); else 0. Records nothing.
  int16_t IsRelationInUse(TQvlRltnIdx RltnIdx) const;
  // The relation is a table with an undo log of the running transaction.
  bool HoldsTransactionChanges(TQvlRltnIdx RltnIdx) const;

  // ---- Names and files ----
  void GetTableNames(platform::rtl::TStringList& TableNames);
  bool ExistsTable(const String& TablePath) const;
  bool FindField(const String& FieldName, const TQvlRltnIdxSet& RltnIdxSet, bool CaseSensitive,
                 TQvlRltnIdx& RltnIdx, int16_t& FieldNo) const;
  int32_t GetEnumValue(const String& Name, const TQvlRltnIdxSet& AllowedRltnIdxs,
                       TQvlRltnIdx PrimaryRltnIdx) const;
  // The full path of a table's file: at the container's root, else joined
  // to Location; without an extension ".qvlt" (level 6), ".rel" (a link
  // table) or ".dat".
  String CalcTableFileName(const String& StoragePath, int16_t Level, bool LinkTable) const;

  // ---- Table definitions ----
  // Creates a table file with its indexes and the link tables of its
  // Relation columns; the table is left closed. 0 or -code; refused (187)
  // inside a transaction.
  int16_t CreateTable(const String& StoragePath, const String& Collation, TQvlEncryptionMethod EncryptionMethod,
                      const String& Key, int16_t Level, int32_t Capacity, const TQvlColumnDefs& ColumnDefs,
                      const TQvlNamedDefs* KeyDefs, const TQvlNamedDefs* CheckDefs,
                      const TQvlNamedDefs* ForeignKeyDefs, const TQvlNamedDefs* IndexDefs,
                      TRelFieldsMode RelFieldsMode, TQvlBaseTable* BaseRelation);
  // Opens the table when needed, then deletes it with its files.
  int16_t DeleteTable(const String& TableName, const String& Key, TRelFieldsMode RelFieldsMode,
                      const std::vector<int16_t>& RelFieldsToSave);
  // Deletes the table's files (and link tables); Remove frees its slot.
  int16_t DeleteTable(TQvlRltnIdx RltnIdx, TRelFieldsMode RelFieldsMode,
                      const std::vector<int16_t>& RelFieldsToSave, bool Remove);

  // ---- Table definition changes (QvlCatalogDdl.cpp) ----
  // Restructures the table of RltnIdx: a new table is built beside it, the
  // records are copied through Transfer and the files are swapped; the
  // table keeps its relation index. The old files are set aside first and
  // deleted only once the new table is in place; on failure the old table
  // stays intact and open. 0 or -code.
  int16_t AlterTable(TQvlRltnIdx RltnIdx, const String& Language, TQvlEncryptionMethod NewEncryptionMethod,
                     const String& NewKey, int16_t NewLevel, int32_t Capacity, const TQvlColumnDefs& ColumnDefs,
                     const TQvlNamedDefs* KeyDefs, const TQvlNamedDefs* CheckDefs,
                     const TQvlNamedDefs* ForeignKeyDefs, const TQvlTransferVector& Transfer,
                     const TQvlProgressFunc& ProgFun);
  // Renames a table's files, its link tables and its catalog rows (rows
  // only when the files were renamed). 0 or -code.
  int16_t RenameTable(const String& OldName, const String& NewName, const String& Key);
  // Appends the records of Von (those Filter accepts) to Nach through
  // Vector, with the link rows of their Relation columns: the number
  // transferred, 0 when ProgFun stopped it, or -code.
  int32_t TransferRelation(TQvlRltnIdx Von, TQvlRltnIdx Nach, const TQvlTransferVector& Vector,
                           TQvlCondition* Filter, bool IgnoreDuplicates, const TQvlProgressFunc& ProgFun);
  // Whether the type of column SrcFieldNo of SrcRltnIdx converts
  // explicitly to that of column TgtFieldNo of TgtRltnIdx; false when a
  // relation or column is not there.
  bool CanTransferField(TQvlRltnIdx SrcRltnIdx, int16_t SrcFieldNo, TQvlRltnIdx TgtRltnIdx,
                        int16_t TgtFieldNo) const;
  // Pairs every target column with the source column of the same name
  // whose type converts; a RecordId column only with TransferRecordId.
  void GetTakeOver(TQvlRltnIdx Von, TQvlRltnIdx Nach, TQvlTransferVector& Vector, bool TransferRecordId);
  // An empty table FN with copies of the columns of RltnIdx.
  int16_t CloneRelation(TQvlRltnIdx RltnIdx, const String& FN, int32_t StartAuto, int16_t Version);

  // ---- For the unlock thread ----
  // One pass: under the slot lock, every base table gives back lock-file
  // locks idle since 10 ms before Ticks. Exceptions of a table are swallowed.
  void CheckUnlockPass(uint32_t Ticks);

  // ---- Link columns and static links ----
  // Clears LinkedRltnIdx and RelatedRltnIdx of the Link and Relation
  // columns of every relation from FromRltnIdx to 254.
  void UncheckFiles(TQvlRltnIdx FromRltnIdx);
  // Splits "Left[index]=Right[index]": 0, or the scanner's error (recorded)
  // negated.
  int16_t SplitLink(const String& EquateJoin, String& LeftTableName, String& RightTableName,
                    String& LeftIndexSpec, String& RightIndexSpec) const;
  // SplitLink, then both tables must be open and both index texts give
  // index definitions: 0 or the first failure (recorded).
  int16_t ParseLink(const String& EquateJoin, TQvlRltnIdx& LeftRltnIdx, TQvlRltnIdx& RightRltnIdx,
                    std::unique_ptr<TQvlSortDef>& LeftIndexDef, std::unique_ptr<TQvlSortDef>& RightIndexDef) const;
  static String ComposeLink(const String& LeftTableName, const String& RightTableName,
                            const String& LeftColumnName, const String& RightColumnName);
  // RltnSet plus the linked relation of every Link column of its members.
  TQvlRltnIdxSet LinkedRltnSet(const TQvlRltnIdxSet& RltnSet) const;
  // FW plus each member's ancestors in the model below the root.
  static TQvlRltnIdxSet AllFiles(const TQvlAdlModel& AdlModel, const TQvlRltnIdxSet& FW);
  // Whether the first Count + 1 entries of Chain (3 bytes each: a relation
  // handle byte, a little-endian Int16 column number) lie within it and
  // name valid relations and existing columns.
  bool TestChain(std::span<const uint8_t> Chain, int32_t Count) const;
  // Keyword-table full text (QvlCatalogKeywordFullText.cpp).
  // Builds the dictionary and relation tables of T's Relation column
  // RelationFieldName from T's columns Fields (a comma list) with the
  // keyword scheme; ContraIndex names a text file of words (one a line,
  // a missing file is an empty list), Step the occurrence memory limit in
  // bytes (0: 1,000,000). MaskFieldNo is not used. 0, or -50 (recorded) for
  // an unknown column, or the build's failure; SizeRelTable receives the
  // build's result, SizeIndexTable the dictionary's and CountRecordsRead
  // T's record count.
  int16_t CreateFullTextIndex(TQvlRltnIdx RltnIdx, const String& RelationFieldName, const String& Fields,
                              const String& ExtendedCharSet, int16_t MaskFieldNo, int32_t Cut,
                              const String& ContraIndex, uint16_t Mode, int32_t Step,
                              const TQvlProgressFunc& ProgressFunc, int32_t& SizeRelTable,
                              int32_t& SizeIndexTable, int32_t& CountRecordsRead);
  // ---- System tables: the generated "sys_" tables ----
  // Each builds its private temporary table and fills it from the tables
  // of the database: the relation index, or -code.
  int16_t OpenUserTablesTable();
  int16_t OpenUserColumnsTable();
  int16_t OpenUserTableConstraintsTable();
  int16_t OpenUserKeyColumnsTable();
  int16_t OpenUserCheckConstraintsTable();
  int16_t OpenUserReferentialConstraintsTable();
  int16_t OpenUserIndexesTable();
  int16_t OpenUserIndexColumnsTable();
  // Backup, compression and checks (QvlCatalogMaintenance.cpp)
  // Copies the files of every open, non-temporary base table into a new
  // directory or a new single database file (".qvld" added to a path
  // without extension) while the tables are read-locked. Raises EQvlEngine:
  // 9999 (a lock, its error recorded), 72 (the target exists), 3 (a target
  // file cannot be made), 2 (a source file cannot be opened). Files already
  // copied stay; the locks are given back in every case.
  void BackupDatabase(TQvlDatabaseType DatabaseType, const String& BackupFilePath);
  // Compacts a single database file after closing the relations nothing
  // uses: 0 (also for a directory database), or -100 with the failure
  // recorded.
  int16_t CompressDatabase();
  // Checks relation RltnIdx (0: every relation) into a new temporary
  // "CheckResults" table: its relation index; 0 when RltnIdx names no
  // relation; or -code (a check of every relation: the last failure).
  int16_t CheckTable(TQvlRltnIdx RltnIdx, const TQvlProgressFunc& ProgFun);
  // ---- Transactions and catalog-wide locks (QvlCatalogTransactions.cpp) ----
  // -183 when a transaction is running; else the transaction starts.
  int16_t BeginTransaction();
  // Commits or undoes every open base table, then gives back every write
  // lock; -170 (the transaction goes on) while a table still counts a read
  // lock or more than one write lock. Every table is handled; the first
  // failure is the result. A table whose undo failed keeps its write lock
  // and its log: each later EndTransaction or BeginTransaction tries its
  // undo again first.
  int16_t EndTransaction(bool Commit);
  // Waits for a lock on each listed relation; on a failure the locks this
  // call took are given back and the failure is the result.
  int16_t AcquireReadLocks(const TQvlRltnIdxVector& Relations);
  int16_t AcquireWriteLocks(const TQvlRltnIdxVector& Relations);
  int16_t ReleaseReadLocks(const TQvlRltnIdxVector& Relations);
  int16_t ReleaseWriteLocks(const TQvlRltnIdxVector& Relations);
  int16_t WaitReadFiles(const TQvlRltnIdxSet& Set);
  int16_t WaitWriteFiles(const TQvlRltnIdxSet& Set);
  int16_t EndReadFiles(const TQvlRltnIdxSet& Set);
  int16_t EndWriteFiles(const TQvlRltnIdxSet& Set);
  // Every member is an occupied slot.
  bool TestFiles(const TQvlRltnIdxSet& Set) const;
  // Tables whose undo failed and waits for a retry.
  int32_t PendingUndoCount() const { return static_cast<int32_t>(FPendingUndos.size()); }
  // Called by a commit after each table whose log it erased (tests kill the
  // process there).
  void SetCommitStepHook(std::function<void()> Hook) { FOnCommitStep = std::move(Hook); }

 private:
  TQvlRelation* SlotOf(TQvlRltnIdx RltnIdx) const;
  // Puts the relation into slot RltnIdx under the slot lock.
  void PlaceRelation(TQvlRltnIdx RltnIdx, std::unique_ptr<TQvlRelation> Relation);
  // Takes the relation out of its slot without freeing it.
  std::unique_ptr<TQvlRelation> TakeRelation(TQvlRltnIdx RltnIdx);
  void AddDefaultAccessor(TQvlRltnIdx RltnIdx, const String& Tag, bool MoveFirst);
  int16_t OpenTableSteps(const String& StoragePath, const String& Key, uint16_t Rights, bool WithRelTables,
                         bool Force, bool Internal);
  void CloseNewRelations(const TQvlRltnIdxSet& Before);
  uint16_t AdjustRights(uint16_t Rights, bool Internal) const;
  String ResolveTablePath(const String& StoragePath) const;
  int16_t OpenSystemTable(const String& StoragePath);
  // No ".." component, and a directory part (if any) that is the database
  // folder, the container's root or the services' private folder.
  bool IsWithinDatabase(const String& StoragePath) const;
  // The user's name of a table path: the file name without extension.
  static String TableBaseName(const String& StoragePath);

  // Where the catalog hands over to the link model (QvlCatalogLinks.cpp),
  // the referential rules (QvlCatalogIntegrity.cpp) and the managed catalog
  // tables (QvlCatalogSysTables.cpp).
  void CheckFiles(int32_t Mode);
  void DeleteStaticLinks(TQvlRltnIdx RltnIdx);
  void DropUnusedStaticLinks();
  void ClearStaticLinks();
  void InstallIntegrityHooks(TQvlRelation& Relation);
  // Enters the table into a managed database's catalog tables unless a row
  // stands for it already: its columns' rows, then its own row, each written
  // through outside a transaction. Recorded: under a record of its own
  // (rcRows); a caller that keeps the record of its change passes False.
  // False when a row could not be written.
  bool EnterCatalogRows(TQvlRltnIdx RltnIdx, bool Recorded = true);
  // Deletes a table's rows from the managed catalog tables: its row first,
  // then its columns' rows, each written through; the caller keeps the
  // record of the change.
  void DeleteCatalogRows(const String& TableName);

  // The records of the changes of a managed database's catalog rows
  // (QvlCatalogSysTables.cpp). A definition change writes its record beside
  // the data file of the table it changes before it changes anything, and
  // deletes it once its files and its rows (written through) agree. A
  // record a dead change left tells the next opener or listing which rows
  // go with which files:
  enum class TRowsChange : uint8_t {
    // A table made or dropped: its row in sys_UserTables decides. With it
    // (written after its columns' rows when made, deleted before them when
    // dropped) the table stays as it is; without it the table goes, its
    // columns' rows and its files with it.
    rcTable = 1,
    // A table entered into the catalog or forgotten, its files staying: its
    // row decides; without it its columns' rows go.
    rcRows = 2,
    // A table renamed: its files decide once what dead moves left is
    // finished. The new name's data file without the old one's: the rows
    // of the old name take the new one.
    rcRename = 3,
  };
  // The record of a change of the table of data file Path.
  static String RowsRecordName(const String& Path);
  // Whether the folder entry Name is such a record.
  static bool IsRowsRecordName(const String& Name);
  // Whether a change of the table of data file Path keeps a record: the
  // catalog is managed and writable, no transaction runs, and the table is
  // one of the database's own (the "sys_" tables and those of the
  // session's private folder are not; a name beginning with "~" is a
  // table's name like any other).
  bool KeepsRowsRecord(const String& Path) const;
  // Writes the record of a change (Name: the table's name in the rows;
  // NewName: a rename's new one) before anything changes: on the disk under
  // secure flush, handed to the operating system otherwise. It replaces a
  // record a dead change of the table left: the new change decides. 0 or
  // -code.
  int16_t BeginRowsChange(TRowsChange Kind, const String& Path, const String& Name,
                          const String& NewName = String());
  // The change is done and its rows are written through: the record goes.
  // With Keep the change ended half way (a file stayed, a row could not be
  // written): its record stays for the next listing to finish.
  void EndRowsChange(const String& Path, bool Keep = false);
  // Makes the rows agree with the files as the record beside data file
  // Path says, then deletes the record; under the table's restructure
  // session, unless Held (the caller holds it). A live change's record (its
  // session held elsewhere) is left to it. False when the rows or files
  // could not be changed (the record stays for the next try).
  bool FinishRowsChange(TmkFileSystem& Fs, const String& Path, bool Held);
  // FinishRowsChange for every record in the folder of the data file system.
  void FinishRowsChanges(TmkFileSystem& Fs);
  // Writes catalog table Idx (1 or 2) through: 0 or -code.
  int16_t WriteRowsThrough(TQvlRltnIdx Idx);
  // Whether sys_UserTables has a row of that table name (case ignored).
  bool HasTableRow(const String& Name);
  // The records (expanded names) of the changes this catalog runs: left
  // alone by its own listings, also where no lock file marks them.
  std::set<String> FLiveRowsRecords;
  // Deletes the files of the table of data file Path, the data file last
  // (QvlCatalogDdl.cpp); false when one stays.
  bool DeleteTableFilesOf(TmkFileSystem& Fs, const String& Path);

  // System tables (QvlCatalogSysTables.cpp).
  // The generated table of a "sys_" name; -37 for any other name.
  int16_t OpenNamedSystemTable(const String& Name);
  int16_t OpenGeneratedSystemTable(int32_t Kind);
  // The slot of the open generated table of SysName; 0 when none.
  TQvlRltnIdx FindGeneratedSystemTable(const String& SysName) const;
  // Closes the open generated tables (in a managed database all but the
  // two catalog tables), before the catalog tables change.
  void CloseGeneratedSystemTables();
  bool FClosingSystemTables = false;
  // Referential integrity (QvlCatalogIntegrity.cpp): the handlers the
  // integrity hooks call, and the parent tables a foreign key needs.
  int16_t CheckReferentialIntegrity(TQvlRelation& Relation, const TQvlForeignKeyDef& Rule,
                                    const uint8_t* NewRecBuffer);
  int16_t ExecuteUpdateIntegrityRules(TQvlRelation& Relation, const uint8_t* NewRecBuffer,
                                      const uint8_t* OrigRecBuffer, bool Before);
  int16_t ExecuteDeleteIntegrityRules(TQvlRelation& Relation, const uint8_t* OrigRecBuffer, bool Before);
  // The open relation of that name, else the table opened beside Table.
  int16_t OpenParentTable(TQvlBaseTable& Table, const String& TableName, bool Force);
  // Whether every child row a cascade would change can be edited now;
  // deletions are checked down to the grandchildren. 0 or the refusal.
  int16_t CheckCascadeRule(TQvlRelation& Child, const TQvlForeignKeyDef& Rule, TQvlRelation& Parent,
                           const uint8_t* Record, bool Deleting, int32_t Depth);
  int16_t CheckCascadeDeletes(TQvlRelation& Relation, const uint8_t* Record, int32_t Depth);
  // Runs one rule of child Relation against parent record Record: the
  // no-action test, or the cascade (NewRecBuffer null: delete).
  int16_t RunIntegrityRule(TQvlRelation& Child, const TQvlForeignKeyDef& Rule, TQvlRelation& Parent,
                           const uint8_t* Record, const uint8_t* NewRecBuffer, bool Cascade);
  // Table definition changes (QvlCatalogDdl.cpp).
  // Renames the rows of a managed database's catalog tables.
  void RenameCatalogRows(const String& OldName, const String& NewName);
  // Renames the link table From, not open, to To (its files and index
  // files) without opening the tables its columns name; Files, when given,
  // gets its files under the new name. 0 or -code.
  int16_t RenameLinkTable(const String& From, const String& To, std::vector<String>* Files);
  // A restructure builds the new table under a name of its own, sets the
  // old files aside under another, gives the new ones the table's name and
  // deletes the aside ones: the data file first in each move but the last,
  // where it goes last. Before anything moves, a sealed record beside the
  // table (RestructureRecordName, a TQvlChangeRecord) names the change and
  // both names; a table built aside and put in place whole has one too.
  // The names are chosen free of any file and of any change in the folder
  // (FreeAsideNames), and held under their change sessions for the whole
  // change.
  static String RestructureRecordName(const String& Dir, const String& Table);
  // Two names free in Dir for a new table of Table (the first) and for the
  // old one's files aside; none when the folder cannot be read.
  static std::vector<String> FreeAsideNames(TmkFileSystem& Fs, const String& Dir, const String& Table);
  // Finishes or undoes, by its records alone, every dead change in the
  // folder of Path that touches the files of the table of Path (with Any
  // every one in that folder), unless a live change holds its change
  // session; a change of this catalog still under way is never one. 0, or
  // for a change of the table of Path itself the refusal of its record
  // (damaged, or not the table's: nothing of it changed) or a failure to
  // move or delete a file.
  int16_t FinishLeftChanges(TmkFileSystem& Fs, const String& Path, bool Any = false);
  // Whether a change in the folder of Path that touches the table of Path
  // is still unfinished (a live one, or one refused); its record's name in
  // Record.
  bool HasLeftChange(TmkFileSystem& Fs, const String& Path, String& Record);
  // The table files of the data file system's folder: the data files.
  static std::vector<String> TableFilesIn(TmkFileSystem& Fs);
  // Finishes what dead changes left in the data file system's folder.
  void FinishLeftRestructures(TmkFileSystem& Fs);
  // The change session of the owner of the table of data file Path (a link
  // table's owner: the name before "!"), in a lock file of its own beside
  // it; null without lock files. Raises EQvlEngine.
  std::unique_ptr<TQvlLockFile> RestructureSession(const String& Path);
  // Holds the change sessions of the tables of Paths until the hold ends,
  // joined in a fixed order; one this catalog holds already is counted
  // again. A session joined here must be the only live one there: else
  // another change of that name is under way and the result is -103
  // (recorded) and nothing is held.
  class TChangeSessions {
   public:
    TChangeSessions() = default;
    TChangeSessions(const TChangeSessions&) = delete;
    TChangeSessions& operator=(const TChangeSessions&) = delete;
    ~TChangeSessions() { Release(); }
    void Release();

   private:
    friend class TQvlCatalog;
    TQvlCatalog* FCatalog = nullptr;
    std::vector<String> FKeys;
  };
  int16_t HoldChangeSessions(const std::vector<String>& Paths, TChangeSessions& Hold);
  // The change session's key of the table of Path: its owner's expanded
  // path, one for every case.
  String ChangeSessionKey(const String& Path) const;
  // Keeps the record of a restructure or an aside build (of Tables[0],
  // built or set aside under the other names) apart while its change runs;
  // at the end the record goes when the change left nothing of its own.
  class TLiveRecord {
   public:
    TLiveRecord(TQvlCatalog& Catalog, TmkFileSystem& Fs, const String& Record, std::vector<String> Tables);
    ~TLiveRecord();
    TLiveRecord(const TLiveRecord&) = delete;
    TLiveRecord& operator=(const TLiveRecord&) = delete;

   private:
    TQvlCatalog& FCatalog;
    TmkFileSystem& FFs;
    String FRecord;
    std::vector<String> FTables;
  };
  struct THeldSession {
    std::unique_ptr<TQvlLockFile> Session;
    int32_t Count = 0;
  };
  std::map<String, THeldSession> FHeldSessions;
  // The records of this catalog's restructures and aside builds under way
  // (by RecordKey).
  std::set<String> FLiveRecords;
  // The tables those changes build or set aside (by RecordKey of their
  // path without extension): opened, they are written back without an
  // undo log, as a dead change puts them in place or deletes them whole.
  std::set<String> FAsideTables;
  static String RecordKey(TmkFileSystem& Fs, const String& Path);
  // Runs Fn alone in the change sessions of the tables Owners of folder
  // Dir (each taken exclusively, in a fixed order): Fn's result, or 1 when
  // a live change holds one of them (Fn not run).
  int16_t UnderChangeSessions(const String& Dir, const std::vector<String>& Owners, const std::function<int16_t()>& Fn);
  // A new table of the database (level 6, without Relation columns, no
  // file of its name there) is built under a free name and then takes its
  // name, its data file last: a kill leaves either no table or a whole
  // one. The path to build it at; empty when it is built in place.
  String AsideBuildPath(const String& StoragePath, int16_t Level, const TQvlColumnDefs& ColumnDefs);
  // Whether the database lists a table of that name (a managed one: its catalog).
  bool IsCatalogTable(const String& Name);
  // Puts the folder entries of a definition change through: onto the disk
  // under secure flush, to the operating system otherwise.
  void SettleFolder(TmkFileSystem& Fs, const String& FileName) const;
  // FinishLeftChanges for the table of StoragePath; a change of it that
  // stays unfinished refuses the caller's change (-103). With ClearOrphans
  // the files of its name go too when it has no data file. 0 or -code.
  int16_t FinishLeftChange(const String& StoragePath, bool ClearOrphans);
  // Gives the new table built at Aside the name Name; 0 or -code.
  int16_t PutNewTableInPlace(const String& Aside, const String& Name);
  // Puts the old table back after a failed restructure.
  int16_t RestoreAlteredTable(TQvlRltnIdx RltnIdx, const String& FileName, uint16_t Rights, const String& Key,
                              int16_t Error);
  // Transactions and catalog-wide locks: a table whose undo failed, still
  // write-locked by this session, with the relation it was when it failed.
  struct TPendingUndo {
    TQvlRltnIdx RltnIdx;
    TQvlBaseTable* Table;
  };
  std::vector<TPendingUndo> FPendingUndos;
  // EndTransaction's work once no statement or cursor holds a lock.
  int16_t FinishTransaction(bool Commit);
  // Undoes the transaction still running when the catalog closes (its
  // session closed or deleted inside it, its connection dropped), whatever
  // locks its statements still count, and tries the pending undos again:
  // run while every table still holds its locks, so that no other session
  // gets a table before the changes are gone. 0 or the first failure.
  int16_t UndoBeforeClosing();
  // Tries each pending undo again; a table that undoes gives its write lock
  // back. 0 or the first failure.
  int16_t RetryPendingUndos();
  bool IsPendingUndo(TQvlRltnIdx RltnIdx) const;
  // Flushes every table with a log and writes the commit record of their
  // logs; 0 or the failure.
  int16_t DecideCommit(const std::vector<TQvlRltnIdx>& Tables);
  // The logs the running commit's record names, and their file system.
  std::vector<String> FCommitLogs;
  TmkFileSystem* FCommitFileSystem = nullptr;
  // A record that a failed commit may have left deciding the pending
  // undos' logs: none of them is undone before it is known gone.
  std::vector<String> FUnsettledLogs;
  TmkFileSystem* FUnsettledFileSystem = nullptr;
  // Removes the unsettled record; 0 or the failure (nothing may be undone).
  int16_t SettleFailedCommit();
  std::function<void()> FOnCommitStep;
  // The lock walks: Begin is WaitRead or WaitWrite, End its end.
  int16_t AcquireLocks(const TQvlRltnIdxVector& Relations, bool Write);
  int16_t ReleaseLocks(const TQvlRltnIdxVector& Relations, bool Write);
  int16_t WaitFiles(const TQvlRltnIdxSet& Set, bool Write);
  int16_t EndFiles(const TQvlRltnIdxSet& Set, bool Write);

  // Frees a table CreateTable placed and deletes the files it made.
  void DiscardNewTable(TQvlRltnIdx RltnIdx);
  // The pool of emptied result tables (QvlCatalogTables.cpp). The layout
  // key of result columns; empty when such a table is not reused (columns
  // with calculations or of kinds that keep more than their type).
  static std::string ResultTableShape(const TQvlColumnDefs& ColumnDefs);
  // Empties the closing result table of RltnIdx and moves it from its slot
  // into the pool; false (nothing changed but its indexes and records) when
  // it is not one or cannot be reused.
  bool RecycleResultTable(TQvlRltnIdx RltnIdx);
  // Closes a table out of the slots and deletes its files.
  void DropResultTable(std::unique_ptr<TQvlBaseTable> Table);
  void DropResultTablePool();
  std::vector<std::unique_ptr<TQvlBaseTable>> FResultTablePool;
  // Alias relations kept between statements (QvlCatalogOpen.cpp): a closing
  // temporary alias over a table leaves its slot and waits here, out of its
  // base's listeners; OpenVirtualRelation over the same base takes it back
  // while the base's structure is unchanged. Dropped when their base leaves
  // its slot and when the catalog closes.
  // Moves the closing alias of RltnIdx out of its slot onto the shelf;
  // false (nothing changed) when it is not one that is kept.
  bool KeepAlias(TQvlRltnIdx RltnIdx);
  // Places a kept alias over Base that still matches it at RltnIdx with
  // its accessor (a new one when none was kept); false when there is none.
  // Kept ones over Base that no longer match it are dropped.
  bool LendKeptAlias(TQvlRelation& Base, const String& Name, TQvlRltnIdx RltnIdx);
  // Drops the kept aliases over Base (every one for null).
  void DropKeptAliases(const TQvlRelation* Base);
  // Enters the new table of data file Path into a managed database's
  // catalog tables (opened with Key, and closed again); 0 or -code.
  int16_t EnterNewTable(const String& Path, const String& Key);
  // CreateTable inside a transaction too: for the session's private
  // temporary tables, which no transaction covers. Aside: a table built
  // to be put in place whole (so is a restructure's, with BaseRelation).
  int16_t CreateTableFiles(const String& StoragePath, const String& Collation, TQvlEncryptionMethod EncryptionMethod,
                           const String& Key, int16_t Level, int32_t Capacity, const TQvlColumnDefs& ColumnDefs,
                           const TQvlNamedDefs* KeyDefs, const TQvlNamedDefs* CheckDefs,
                           const TQvlNamedDefs* ForeignKeyDefs, const TQvlNamedDefs* IndexDefs,
                           TRelFieldsMode RelFieldsMode, TQvlBaseTable* BaseRelation, bool Aside = false);
  // CreateTable's steps after the columns are added (QvlCatalogTables.cpp).
  int16_t BuildNewTable(TQvlBaseTable& Table, const String& TableName, TQvlEncryptionMethod EncryptionMethod,
                        const String& Key, int32_t Capacity, const TQvlNamedDefs* KeyDefs,
                        const TQvlNamedDefs* CheckDefs, const TQvlNamedDefs* ForeignKeyDefs,
                        const TQvlNamedDefs* IndexDefs, bool HasRelationColumns, TQvlRltnIdx& Placed);

  String FLocation;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FSharedReadOnly = false;
  String FKey;
  int32_t FCacheSize = kQvlDefaultCacheSize;
  TQvlManagementLevel FManagementLevel = TQvlManagementLevel::tmlUnmanaged;
  bool FDeepFlush = false;
  TQvlServices* FServices;
  // Slot RltnIdx - 1 owns the relation of that index.
  std::vector<std::unique_ptr<TQvlRelation>> FRelations;
  // The occupied slots' indexes in ascending order, kept with FRelations.
  std::vector<TQvlRltnIdx> FPlacedRltnIdxs;
  // A kept alias with the catalog's accessor on it (null when that one was
  // not plain); the accessor goes first. Declared after the slots: freed
  // before their bases.
  struct TKeptAlias {
    TKeptAlias(std::unique_ptr<TQvlVirtualRelation> KeptAlias, std::unique_ptr<TQvlAccessor> KeptAccessor) noexcept;
    TKeptAlias(TKeptAlias&& Other) noexcept;
    // Frees its own accessor before its own alias, which the accessor is on.
    TKeptAlias& operator=(TKeptAlias&& Other) noexcept;
    ~TKeptAlias();
    std::unique_ptr<TQvlVirtualRelation> Alias;
    std::unique_ptr<TQvlAccessor> Accessor;
  };
  std::vector<TKeptAlias> FKeptAliases;
  std::unique_ptr<TQvlAccessorSet> FAccessorSet;
  struct TAdlModelDeleter {
    void operator()(TQvlAdlModel* Model) const;
  };
  mutable std::unique_ptr<TQvlAdlModel, TAdlModelDeleter> FAdlModel;
  // The slot lock; exists exactly while the catalog is open. Held by the
  // unlock thread for a whole pass.
  std::unique_ptr<std::recursive_mutex> FRelationListSync;
  std::unique_ptr<TQvlUnlockThread> FUnlockThread;
  TQvlRltnIdxSet FLegalFiles;
  bool FWasOpened = false;
};

}  // namespace engine
