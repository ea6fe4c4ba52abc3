// The physical table: a data file with its schema block, index files, memo
// and blob files, the lock file shared with other sessions and the undo log,
// all bound to one table name. It implements the relation interface for the
// catalog, cursors and statements, and serialises their use of the table
// with nested per-session lock counters over the one lock it holds in the
// lock file, given back lazily by the catalog's unlock thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/base/mkUtils.h"
#include "engine/storage/crypto/mkCrypt.h"
#include "engine/storage/files/QvlBlobFile.h"
#include "engine/storage/files/QvlDataFile.h"
#include "engine/storage/files/QvlLocks.h"
#include "engine/storage/files/QvlRedoLog.h"
#include "engine/tables/fulltext/QvlFTIndex.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {

// Rights word of a base table (set by the catalog before opening).
inline constexpr uint16_t kQvlRightRead = 0x0001;
inline constexpr uint16_t kQvlRightWrite = 0x0002;
inline constexpr uint16_t kQvlRightCreateIndex = 0x0008;
inline constexpr uint16_t kQvlRightsAccess = 0x000F;
inline constexpr uint16_t kQvlRightExclusiveDb = 0x0100;
inline constexpr uint16_t kQvlRightDeepFlush = 0x0200;
inline constexpr uint16_t kQvlRightSharedReadOnlyDb = 0x0400;
// Rights of a table that NewFile has just created.
inline constexpr uint16_t kQvlNewFileRights = 0x010F;

// Index slots 0..51.
inline constexpr int32_t kQvlIndexSlots = 52;
// The collation an empty collation name stands for.
inline constexpr char16_t kQvlDefaultCollationName[] = u"Quorvel";
inline constexpr char16_t kQvlNativeSortName[] = u"Table_Default";
// First Int32 of page 0 of a B+ tree data file.
inline constexpr int32_t kQvlBPlusFileMagic = 20012002;
inline constexpr int32_t kQvlMaxTableColumns = 1000;
inline constexpr int32_t kQvlMaxTableRecordSize = 32768;

// A lock-file lock is given back once the table was idle this long (ms).
inline constexpr uint32_t kQvlLazyReleaseMs = 10;
// One end operation in this many gives the lock back at once (and naps).
inline constexpr int32_t kQvlEarlyReleaseOdds = 3000;
// Directories are written through on every this many flushes.
inline constexpr int32_t kQvlFullFlushInterval = 1000;
// Attempts of the unlock thread on a busy table, one wait unit apart.
inline constexpr int32_t kQvlUnlockAttempts = 3;

enum class TQvlRecordChangeType : uint8_t { mtEdit, mtDelete, mtAppend };
using TQvlRecordChangeEvent = std::function<void(TQvlRecordChangeType ChangeType, int32_t RecNo)>;
class TQvlBaseTable;
// Finds or opens the parent table of a foreign key: its relation index, or
// a negative result (recorded).
using TQvlOpenParentTableEvent = std::function<int16_t(TQvlBaseTable& Table, const String& TableName, bool Force)>;

// A change that makes, renames or deletes a table's files cannot be taken
// back with a transaction, whose undo logs hold record changes only: while
// a transaction runs it is refused, and the transaction goes on. 0 outside
// a transaction; else kMsgNotSupported ("... <Change> inside a
// transaction") is recorded and its negative code returned.
int16_t RefuseInTransaction(TQvlServices& Services, const String& Change);
// The change text of table Name's definition or files.
String TableChangeText(const String& Name);

class TQvlRedoLog;

class TQvlBaseTable : public TQvlRelation {
 public:
  // Services are not owned and must outlive the table.
  explicit TQvlBaseTable(TQvlServices& Services);
  // Closes the table when it is open.
  ~TQvlBaseTable() override;

  // ---- Properties ----
  bool GetActive() const override;
  // None of rights bits 0..3.
  bool GetReadOnly() override;
  bool GetExclusive() override;
  // The file name without directory.
  String GetFullName() override;
  // The file name without directory and extension.
  String GetName() override;
  String GetFileDirectory(TQvlIndexKind Kind) override;
  int16_t GetLevel() override { return FLevel; }
  int32_t GetCapacity() override { return FCapacity; }
  const TQvlSortDef& GetNativeSortDef() override;
  int32_t GetRecordCount() override;
  uint64_t DataChangeCount() const override;
  // Other sessions in the lock file as last read (a lock taken reads it).
  bool SharedWithOthers() override;
  int32_t GetRecordSize() override;
  int32_t GetConstraintCount() override { return FChecks.Count(); }
  TQvlCheckDef* GetConstraint(int32_t Index) override;
  int32_t GetIntegrityRuleCount() override { return FForeignKeyDefs.Count(); }
  TQvlForeignKeyDef* GetIntegrityRule(int32_t Index) override;
  int32_t GetCandidateKeyCount() const { return FKeyDefs.Count(); }
  TQvlCandidateKeyDef* GetCandidateKeyDef(int32_t Index) const;
  TQvlEncryption* GetEncryption() override;
  TQvlEncryptionMethod GetEncryptionMethod() const;
  // temClassic below level 5 becomes the cryptor's classic method 1.
  void SetEncryptionMethod(TQvlEncryptionMethod Value);
  const String& GetKey() const { return FCryptor->Key(); }
  void SetKey(const String& Value) { FCryptor->SetKey(Value); }
  // "Quorvel" when none is stored.
  String GetCollationName() const;
  // "Quorvel" stores the empty name.
  void SetCollationName(const String& Value);
  void SetCapacity(int32_t Value) { FCapacity = Value; }
  void SetLevel(int16_t Value) { FLevel = Value; }
  const String& FileName() const { return FFileName; }
  // Also recomputes the standard name.
  void SetFileName(const String& Value);
  // The data file's file system; not owned.
  TmkFileSystem* GetIndexFileSystem(TQvlIndexKind Kind) override;
  TmkFileSystem* GetFileSystem() const;
  int64_t GetStorageSize() const;
  int64_t GetMemoStorageSize() const;
  int64_t GetBlobStorageSize() const;
  bool IsMemoDamaged() const { return FMemo && FMemo->Damaged(); }
  bool IsBlobDamaged() const { return FBlob && FBlob->Damaged(); }
  // The physical directory of the table's files, with a trailing "/".
  String GetBlobBaseDir(int16_t FieldNo) override;
  bool CanRealDelete() override { return false; }
  int16_t CalcSysIndexDef() { return 0; }
  int16_t WriteVersion() { return 0; }
  uint16_t RightsWord() const { return FRights; }

  // The data file while open; the record layer and tests write through it.
  TQvlDataFile* DataFile() const { return FDataFile.get(); }
  TQvlMemoFile* Memo() const { return FMemo.get(); }
  TQvlBlobFile* Blob() const { return FBlob.get(); }
  // Null without a lock file (exclusive or shared read-only database).
  TQvlLockFile* LockFile() const { return FLockFile.get(); }
  TQvlRedoLog* RedoLog() const { return FRedoLog.get(); }
  TmkCryptor& Cryptor() const { return *FCryptor; }
  // An undo log is being rolled back: record operations skip checks,
  // integrity rules, old-blob collection and logging.
  bool RollingBack() const { return FRollingBack; }

  // ---- Creating, opening, closing ----
  // Creates the table's files from its columns and the given definitions
  // (copied when they are not the table's own lists); the table is then open.
  int16_t NewFile(TmkFileSystem* FileSystem, const TQvlNamedDefs* CheckDefs, const TQvlNamedDefs* KeyDefs,
                  const TQvlNamedDefs* ForeignKeyDefs);
  int16_t DoOpen(bool Force) override;
  int16_t Setup(bool Force) override;
  int16_t DoClose() override;
  // Drops the unflushed changes of every file.
  void Undo() override;
  int16_t OpenForTranslate() override;
  int16_t CloseForTranslate() override;
  void ClearSchema() override;

  // ---- Definitions ----
  // Appends a column while the table is being defined. Options: bits 0 and
  // 2 when a calculation runs, bit 1 RangeOrFormula is no calculation, bit 5
  // nullable, bit 6 a link column that is not indexed.
  int16_t AddColumn(const String& Name, int16_t ColumnType, int32_t Size, uint32_t Options,
                    const String& Specification, const String& RangeOrFormula);
  // Takes the check over.
  void AddCheck(std::unique_ptr<TQvlCheckDef> Check);
  int16_t AddIndex(const TQvlSortDef& IndexDef);

  // ---- Index slots ----
  // Takes the first free slot for an index (not opened); the slot or -67.
  // Without a definition the index reads its own at open.
  int16_t InitIndex(const String& IndexName, const TQvlSortDef& IndexDef) override;
  int16_t InitIndexSlot(const String& IndexName, const TQvlSortDef* IndexDef);
  void InitSystemIndexes(TQvlNamedDefs& KeyDefs);
  int16_t NewIndex(const String& IndexName, const TQvlSortDef& IndexDef, int32_t Capacity,
                   const TQvlProgressFunc& ProgFun) override;
  int16_t CreateUserIndex(const String& IndexName, const String& IndexSpec, bool Unique, int32_t Capacity,
                          const TQvlProgressFunc& ProgFun);
  int16_t CreateFastRelIndex(TQvlIndexNo IndexNo, bool MaskNr);
  int16_t DeleteIndex(TQvlIndexNo IndexNo);
  void RemoveInd(TQvlIndexNo IndexNo) override;
  // Moves a slot's index to IndexNoTo, shifting the slots between by one.
  void MoveIndex(TQvlIndexNo IndexNoFrom, TQvlIndexNo IndexNoTo) override;
  // -3 when the file cannot be renamed.
  int16_t RenameIndex(TQvlIndexNo IndexNo, const String& NewName);
  int16_t RegenIndex(const TQvlProgressFunc& ProgFun);
  // Closes and frees every index; the files of the spare indexes go too.
  void EntladeIndex();
  void IndexAdded() override;
  void NotifyIndexRemoved(TQvlIndexNo IndexNo) override;
  // Writes the list of index files the data file names (unless it is
  // unchanged and not NewFile). Every file it names goes through first and
  // the list after it (WriteThrough), so no list on the disk names a file
  // that is not there whole.
  int16_t WriteIndNames(bool NewFile);
  // Puts every page the table's files hold in the cache through to the OS,
  // so that a definition change that answered survives a process kill;
  // with the deep-flush right onto the disk too, with the folder entries
  // of its files, so that it survives a power loss. Not inside a
  // transaction (its log and its end decide) nor for a table that keeps
  // its pages in memory. 0 or -3.
  int16_t WriteThrough();
  // Deletes FileName, a file of the table that its definition no longer
  // names: the definition goes through before the file goes, and under
  // deep flush the deletion is on the disk when this returns.
  void DropIndexFile(TmkFileSystem& FileSystem, const String& FileName) override;
  // A table made but not wanted: its data file keeps the name it was made
  // under (GetFileNames gives it), to be deleted with the other files.
  void CancelNewFile() { FMakingFileName.clear(); }

  TQvlIndexFile* GetIndexFile(TQvlIndexNo IndexNo) override;
  using TQvlRelation::FindIndex;
  // -1 when the native order serves IndexDef; a temporary index with
  // tifoCreate when no index does.
  TQvlSortNo FindIndex(const TQvlSortDef& IndexDef, TQvlIndexFindOptions Options, bool& Reverse) override;
  // The name of the index that serves a system index name.
  String GetRealIndexName(const String& IndexName) override;
  int16_t FindFirstIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) override;
  int16_t FindNextIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) override;
  int16_t FindLastIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) override;
  int16_t FindPrevIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) override;

  // RefuseInTransaction for a change of this table; a temporary table,
  // private to its session, is outside every transaction.
  int16_t RefuseChangeInTransaction();

  // ---- Table-wide operations ----
  // Renames the table's files to NewName and reopens it: 0, or the first
  // failure (the table is reopened under the name its data file has then).
  // -103, changing nothing, while another session has the table open.
  int16_t Rename(const String& NewName);
  // Removes every record; the former record count or a negative result.
  int32_t ClearDat() override;
  // Removes every index and every record, so that a private result table
  // serves another statement as if made anew: 0 or the failure. Plain
  // indexes are set aside with their files; a later NewIndex of the same
  // name and definition takes one back instead of making its file again.
  int16_t EmptyForReuse();
  // Set on a private result table that may be emptied and used again: its
  // columns' layout, names aside (see TQvlCatalog::OpenResultTable).
  std::string ReuseShape;
  std::vector<String> GetFileNames();
  // Deletes a table's files (FileNames[0] its data file, as GetFileNames
  // gives them); the names that could not be deleted. The data file leaves
  // the table's name by a rename first (with Durable on the disk before any
  // other file goes), so no table names a missing or emptied file, and goes
  // itself last, so that a dead drop's other files are finished by the next
  // opener; with Durable every deletion is on the disk when this returns.
  static std::vector<String> DeleteFiles(TmkFileSystem& FileSystem, const std::vector<String>& FileNames,
                                         bool Durable);
  // The name a table's data file takes while its files move (Rename) or go
  // (DeleteFiles), or while a new table is made: no table has it.
  static String HiddenName(const String& DataFile) { return DataFile + u"~"; }
  // Beside the data file while its table's files move, go or are made: the
  // change's sealed record (TQvlChangeRecord), by which alone the next
  // opener puts back or clears what a dead change left.
  static String MoveRecordName(const String& DataFile) { return DataFile + u"~to"; }
  // The record of the making of a table made under its hidden name; empty
  // for a table made in place.
  String NewFileRecord() const { return FMakingFileName.empty() ? String() : MoveRecordName(FFileName); }
  // Set by the catalog on a table it builds aside and puts in place whole:
  // made under its own name, and written back without an undo log (a dead
  // build goes whole).
  bool BuiltAside = false;
  // The files the table's sessions keep beside those: the lock and
  // record-move files and, unless they lie inside a container, the undo
  // log with the commit record's list and mark; full paths, whether or not
  // they exist.
  std::vector<String> GetSessionFileNames();
  using TQvlRelation::IsSameTableName;
  bool IsSameTableName(const String& TableName, StringView StdName) override;
  bool HasRelTable(const String& RelTableName);
  // "Markierung" -2, "Nummer" -1, else the number of the index of that name.
  int16_t DecodeAccessName(const String& Access);

  // ---- Locks (the caller's session thread; CheckUnlock: the unlock thread) ----
  int16_t BeginRead(bool Wait) override;
  // Only the session's thread changes the counters, so it reads them without
  // the mutex. A held upgrade lock alone does not count: under repeatable
  // read its nested read would stay counted after its end.
  bool ReadLockHeld() override { return FReadLocks > 0 || FWriteLocks > 0; }
  // The lock-file lock is still held (given back only lazily), or there is
  // no lock file: BeginRead would only count.
  bool ReadLockKept() override { return !FLockFile || FUnlockAction.load() != TQvlTableLockType::tltNone; }
  int16_t BeginUpgrade(bool Wait) override;
  int16_t BeginWrite(bool Wait) override;
  int16_t BeginExclusive() override;
  int16_t EndRead() override;
  int16_t EndUpgrade() override;
  int16_t EndWrite() override;
  int16_t EndExclusive() override;
  // Gives back a lock-file lock unused since 10 ms before Ticks.
  void CheckUnlock(uint32_t Ticks);
  // 1 when another session changed the table (it is then refreshed).
  int16_t CheckUpdate() override;
  void UpdateTable(int64_t TableChangeCount, int32_t RecordCount, int16_t IndexCount) override;
  int16_t CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) override;
  int16_t SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) override;
  int16_t EndEdit(int32_t RecordNo) override;
  int16_t CountReadLocks() override { return static_cast<int16_t>(FReadLocks); }
  int16_t CountWriteLocks() override { return static_cast<int16_t>(FWriteLocks); }
  int32_t CountUpgradeLocks() const { return FUpgradeLocks; }
  int32_t CountExclusiveLocks() const { return FExclusiveLocks; }
  int32_t CountEditLocks() const { return FEditLocks; }
  // The lock the session holds in the lock file now.
  TQvlTableLockType UnlockAction() const { return FUnlockAction.load(); }
  int16_t NetUsers() override;
  int16_t GetUsage(TQvlTableUsage& TableUsage);
  // Writes every file of the table through; -3 (remembered for the next
  // BeginWrite) when that fails.
  int16_t Flush(bool NewFileSize) override;
  // Flush, and with the deep flush every file of the table synced to the
  // disk; 0 or -3 (recorded).
  int16_t FlushToDisk();
  // Rolls back a log left by a session that died inside a transaction. 0, or
  // the rollback's negative result when it failed (the log then stays).
  // Only under this session's write lock in the lock file, which MayLock
  // lets it take (waiting) when a log is there.
  int16_t RecoverDeadSession(bool MayLock = true);
  // The table's files as its undo log names them: a file of that kind
  // (empty when the table has none such), its open storage (null when it
  // is not open), and which file a log of version 1 means by a path (only
  // the file's name counts).
  String UndoLogFileName(const TQvlLogFile& File);
  TQvlClientStorage* UndoLogStorage(const TQvlLogFile& File);
  bool UndoLogFileOf(const String& FileName, TQvlLogFile& File);
  // Tests: called in every process's tables when an open has found an undo
  // log and is about to take the write lock to look at it (null: none).
  static void SetRecoveryLockHook(std::function<void()> Hook);
  // Tests: called in every process's tables when a closing table has given
  // its lock in the lock file back to the other sessions, before its files
  // close (null: none).
  static void SetCloseReleaseHook(std::function<void()> Hook);
  // Ends a dead session's log whose commit was decided: takes back the
  // chains set aside for it, writes them and only then erases the log, so
  // that a kill in between leaves the decision to finish again.
  void CommitDeadLog(TQvlRedoLog& Log);
  // Throws the running transaction's log away, once the chains it set
  // aside are freed in the table's files. Decided: a commit record speaks
  // for the log. 0; 1 when the committed log could not be erased and stays
  // for the next writer; negative when it could not be erased and still
  // holds the undecided transaction (kept open for the caller to undo).
  int16_t CommitModifications(bool Decided = false);
  // Undoes the running transaction's changes from its log, then erases it.
  // A log that keeps page images is undone record by record and, should
  // that fail, by putting its images back.
  int16_t UndoModifications();
  // Before a transaction's commit is decided: the chains it set aside are
  // freed and every page of the table reaches its files (with the
  // deep-flush right, the disk). 0 or a negative result (nothing may be
  // decided then).
  int16_t PrepareCommit();
  // Undoes what a failed undo left in the log (its own or the one on disk,
  // when no other session owns it): 0 when nothing is left to undo.
  int16_t ResumeUndoModifications();
  // Writes what the undo of one logged action changed into the table's
  // files: indexes first, then records and chains (records first when
  // RecordsFirst); 0, or -3 when a file cannot be written.
  int16_t FlushUndoStep(bool RecordsFirst);
  // The content of every memo, blob and wide-memo column of a record whose
  // chain exists, for appending the record with chains of its own.
  int16_t ReadBlobContents(const uint8_t* RecBuffer, TQvlBlobDataList& Blobs);
  // Writes a record's bytes to the data file as they are (its keys and
  // chains are in place); used by a rollback to finish what a killed one
  // left. 0 or a negative result.
  int16_t RestoreRecordImage(int32_t RecNo, const uint8_t* RecBuffer);
  // The end of a rollback before its log goes: the chains it set aside are
  // freed (after a dead session's log, every block that no record's chain
  // uses is taken back), and the files are written. 0 or a negative result.
  int16_t FinishUndo();
  // Makes every block of the memo and blob files that no record's chain
  // uses their free list again: what a process killed inside a transaction
  // set aside or wrote and never freed. 0 or a negative result.
  int16_t ReclaimChainBlocks();

  // A change outside a transaction that must reach the table's files whole
  // or not at all (the words a full-text index build adds to its
  // dictionary): the write lock is taken and, outside a transaction, an
  // undo log with page images covers every page written until
  // EndLoggedChange, so that a kill or a power cut meanwhile leaves the
  // next opener the images to put back. 1 when a log was begun for the
  // change; 0 when it runs without one of its own (inside a transaction,
  // whose log covers it, on a temporary table, or with a log already
  // open); or a negative result (recorded; nothing held).
  int16_t BeginLoggedChange();
  // Ends what BeginLoggedChange (Logged: whether it gave 1) began. Keep:
  // every page goes to the files (with the deep-flush right, onto the disk)
  // before the log is erased; should that fail, the change is undone.
  // Otherwise the log's images go back. The write lock is given back,
  // unless the images could not go back: then lock and log stay, so that
  // nothing is written over what the next opener restores. 0 or a
  // negative result (recorded).
  int16_t EndLoggedChange(bool Logged, bool Keep);

  TQvlRecordChangeEvent FOnRecordChange;
  // Set by the catalog; unset, a parent is only looked up among the open
  // relations.
  TQvlOpenParentTableEvent OnOpenParentTable;

  // ---- Record reading (the data file's) ----
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t RecNo) override;
  int32_t GetPrevRecordNo(int32_t RecNo) override;
  int32_t GetLastRecordNo() override;
  // Under a read lock; record RecNo itself (-19 when it is not stored).
  int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) override;
  // Under a read lock taken once; the data file's walk.
  int16_t ScanRecords(int32_t First, int32_t Last, const TQvlRecordRunVisitor& Visit) override;
  // The table's standard name and the column's name.
  int16_t GetBaseField(int16_t AFieldNo, String& TableName, String& ColumnName) override;

  // ---- Answered by the record, full-text and check layers ----
  int32_t GetBlobLength(int16_t FieldNo, int32_t BlockIdx) override;
  int32_t GetMemoLength(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                         AnsiString& MemoStr) override;
  int16_t GetBlobType(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadBlobData(int16_t FieldNo, int32_t BlockIdx, AnsiString& BlobData) override;
  int16_t ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, String& BlobData) override;
  int16_t Check(TQvlRelation* ReportRelation, const TQvlProgressFunc& ProgFun) override;
  int16_t SetAutoNum(const uint8_t* RecBuffer) override;
  int16_t AdjustRecordId(const uint8_t* RecBuffer) override;
  void CancelAutoNum(int32_t RecordId) override;
  int16_t InitRecord(uint8_t* RecBuffer, bool Preset) override;
  int32_t AppendRecord(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs) override;
  int16_t ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer, const TQvlBlobDataList& Blobs,
                        int32_t RecNo) override;
  int16_t DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) override;
  int16_t BerechneFormeln(uint8_t* ARecordPtr, const TQvlCalculationPurposes& Purposes) override;
  int32_t ReadNextRecordId() override;
  // Under the write lock, the data file's next record id becomes Value
  // (written to the file). 0 or a negative result (recorded).
  int16_t SetNextRecordId(int32_t Value);
  // Sets the next record id to the highest id in the record-number index
  // + 1; left as it is without records or without that index. 0 or a
  // negative result.
  int16_t RecalcAutoInc();
  int16_t WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& MemoStr) override;
  int16_t WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& BlobData) override;
  int16_t WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const String& BlobData) override;
  int16_t DoGetLinkString(int32_t RecordId, String& Str) override;

  // ---- Full-text indexes (QvlBaseTableFullText.cpp); numbers from 1 ----
  int32_t GetFullTextIndexCount() const { return static_cast<int32_t>(FFullTextIndexes.size()); }
  // Null for a number outside the list.
  TQvlFulltextIndex* GetFullTextIndex(int16_t IndexNo) const;
  // 0 when none has that name.
  int16_t GetFullTextIndexNo(const String& IndexName) override;
  // Opens the index on demand; whether it is open.
  bool CheckFullTextIndexOpen(int16_t IndexNo);
  // The first index holding every column: its number, -1 none, -9999 when
  // one cannot be opened (recorded).
  int16_t FindFtIndexNo(const TQvlColumnNoList& ColumnNos) override;
  // The file of full-text index Name: "<table>!<Name>.qvlf" (".ift" below
  // level 6) beside the table.
  String CalcFullTextFileName(const String& Name);
  // A new index over Fields (column names joined by ","), filled from the
  // records: its number, or a negative code (recorded).
  int16_t NewFullTextIndex(const String& Name, const String& Fields, const String& Dictionary,
                           const String& Separators, const TQvlProgressFunc2& ProgFun, void* ProgressParam);
  // 0; -18 when it was not made, -32 when it then cannot be opened.
  int16_t CreateFullTextIndex(const String& Name, const String& Fields, const String& Dictionary,
                              const String& Separators, const TQvlProgressFunc2& ProgFun, void* ProgressParam);
  // Deletes the index and its file; the indexes behind it move down.
  int16_t DeleteFulltextIndex(int16_t IndexNo);
  // Whether a full-text index of this table keeps its words in Dictionary.
  bool FeedsDictionary(TQvlRelation& Dictionary) const;
  // Rebuilds one index from every record. Outside a transaction the words
  // it adds reach the dictionary's files whole, or not at all when it fails.
  int16_t RefreshFullTextIndex(int16_t IndexNo, const TQvlProgressFunc2& ProgFun, void* ProgressParam);
  int16_t RefreshAllFulltextIndexes();
  int16_t SearchFullText(const TQvlColumnNoList& Columns, const String& SearchExpression,
                         TQvlFulltextResult& FulltextResult, int16_t Mode,
                         const TQvlProgressFunc& ProgressFun) override;
  // Levels 1 to 3: the keyword tables of the Relation column RelationName;
  // Mode 6 intersects FulltextResult with the hits, Mode 1 takes them.
  int16_t SearchFullText3(const String& RelationName, const String& SearchExpression,
                          TQvlFulltextResult& FulltextResult, int16_t Mode);
  int16_t SearchFullText4(const TQvlColumnNoList& Columns, const String& SearchExpression,
                          TQvlFulltextResult& FulltextResult);

  // A session of its own in the lock file of this table's name (the table
  // need not be open, nor its files be there): what a restructure holds
  // while the files move, and what tells a finisher of a dead one's that
  // nobody alive moves them. Null when the database keeps no lock files;
  // raises EQvlEngine as TQvlLockFile::LogIn does.
  std::unique_ptr<TQvlLockFile> JoinLockFile();

  // Table check
  // Checks the memo file (DataType 7) or the blob file (11, which also
  // holds WideMemo values) against the records whose chains use it and
  // writes each finding as a row of Relation (none when it is null). The
  // status: 2 clean, 4 free-list cycle, 5 bad block number, 6 unused block
  // in a chain, 7 block used twice, 8 damaged file, 3 leaked blocks, or a
  // read failure's code; 2 with nothing done when no column uses the file.
  int16_t CheckBlockedBinaryFile(TQvlRelation* Relation, int16_t DataType,
                                 TQvlBlockedBinaryFile& BlockedBinaryFile);

 private:
  static std::function<void()>& CloseReleaseHook();
  // Deletes the file of an index that the table's list lacks (a
  // dead process's), called under the write lock: true when it is gone.
  bool ReclaimOrphanIndexFile(TmkFileSystem& Fs, const String& IndexName, const String& FileName);
  // ---- Spare indexes of a pooled result table ----
  // Sets slot IndexNo's index aside, emptied and open, its file kept (one
  // that is closed or calculated is deleted): 0 or the failure.
  int16_t SpareIndex(TQvlIndexNo IndexNo);
  // A spare index named IndexName put back in a free slot and filled from the
  // records (if any): its slot or a failure; nothing when no spare of that name has
  // IndexDef's layout (a spare of that name with another layout is dropped).
  std::optional<int16_t> ReviveSpareIndex(const String& IndexName, const TQvlSortDef& IndexDef,
                                          const TQvlProgressFunc& ProgFun);
  // Frees spare Index and deletes its file.
  void DropSpareIndex(size_t Index);

  // ---- Lock internals (QvlBaseTableLocks.cpp) ----
  // Holds the table's critical section for a scope, whatever ends it.
  class TLockingScope {
   public:
    explicit TLockingScope(TQvlBaseTable& Table) : FTable(Table), FOwns(true) { FTable.EnterLocking(); }
    // Takes the section only when it is free (Owns tells).
    TLockingScope(TQvlBaseTable& Table, std::try_to_lock_t) : FTable(Table), FOwns(Table.TryEnterLocking()) {}
    ~TLockingScope() {
      if (FOwns) FTable.LeaveLocking();
    }
    TLockingScope(const TLockingScope&) = delete;
    TLockingScope& operator=(const TLockingScope&) = delete;
    bool Owns() const { return FOwns; }

   private:
    TQvlBaseTable& FTable;
    const bool FOwns;
  };
  void EnterLocking();
  void LeaveLocking();
  bool TryEnterLocking();
  TQvlTableLockType NeededLock() const;
  void ReleaseToNeed();
  bool IsTableChanged();
  // Refreshes from the lock file's counts when Changed.
  void RefreshIfChanged(bool Changed);
  void OpenNewIndexes();
  // Inside a transaction OpenUndoLog, else 0 (nothing logged).
  int16_t StartUndoLog();
  // Begins the undo log with page images over the table's files under the
  // write lock just taken: 0 (also for a temporary table or with a log
  // already open), or the error of a log that cannot be made.
  int16_t OpenUndoLog();
  // Makes an undo log of the table into Log (after a dead session's is
  // undone) and guards the files with it: 0 or the error. WritingBack: for
  // the write-back in progress, whose pages are not written first and
  // which undoes no dead log.
  int16_t MakeUndoLog(std::unique_ptr<TQvlRedoLog>& Log, bool WritingBack);
  // Whether the write-back outside a transaction takes a log: a file of
  // the table holds pages to write, and no undo log guards them already.
  bool NeedsWriteBackLog();
  // CheckEdit and EndEdit of a record in one look at the lock file.
  int16_t CheckRecordFree(int32_t RecordNo);
  // Every open file of the table writes the undo log before its pages.
  void GuardFilesWithUndoLog();
  void GuardFilesWith(TQvlRedoLog& Log);
  // Drops the cached pages of every file of the table when other sessions
  // changed it, so that a dead session's log is undone on what the files
  // hold now.
  void ReloadBeforeRecovery();
  // Whether a leftover log may be taken for a dead session's: only while
  // this session holds the table's write lock (taken here when MayLock and
  // the log is there), since a live transaction keeps that lock from before
  // its log is made until after it is deleted. An owner lock alone proves
  // nothing: a log is made before its owner locks it and closed before its
  // name goes, and a recovery writes the table's files. A log whose owner
  // lock is held is a live one's and not waited for.
  bool MayRecoverLog(TmkFileSystem& FileSystem, TQvlRedoLog& Log, bool MayLock);
  // Takes the table's write lock in the lock file for a recovery (waiting;
  // a read lock held lazily goes first) and drops pages read before it.
  bool TakeWriteLockToRecover();
  // A session that takes a lock and finds the table changed by others may
  // find a log that a dead session left (its owner held the write lock, so
  // a granted lock means it is gone, or it is being recovered): the pages
  // it reads are that transaction's, so the log is undone first, under the
  // write lock. 0, or the failure, and then nothing may be read.
  int16_t RecoverLeftLog();
  void ReloadFiles(int32_t IndexCount);
  // Puts the page images of the undo log back into the table's files,
  // dropping what the cache holds of them, and erases the log. 0 or a
  // negative result (the log then stays).
  int16_t RestoreFromJournal();
  // Puts the files back from Log's page images and erases it: 0 or the
  // error (a damaged log is refused before anything is written).
  int16_t RestoreFromLog(TQvlRedoLog& Log);
  // Counts a granted lock and refreshes the table when the lock file showed
  // foreign changes; a failed refresh takes the lock back.
  int16_t Counted(int32_t& Counter, bool Changed);
  // Refreshes from the lock file's counts with Counter raised for the
  // while (a lock just granted, not yet counted); raises as UpdateTable.
  void RefreshCounted(int32_t& Counter);
  // Counted for a lock that found the table changed: a log left by a dead
  // session is undone first (RecoverLeftLog).
  int16_t CountedAfterRecovery(int32_t& Counter);
  int16_t LogIntoLockFile();
  void LogOutOfLockFile();
  // Lock and record-move files are named after the stored name, so that
  // sessions opening one table under names of another case share them.
  String CalcLockFileBaseName();
  // The table file's name without extension as its file system stores it,
  // whatever the case of the name it was opened under.
  String StoredName();
  // The undo log's base name: the table's directory and name. Inside a
  // container the log belongs to the container whatever its file is called.
  String CalcUndoLogBaseName();
  // What ties the table's undo log to it: its name and its data file's
  // identity. A log carried beside another table is refused, while a log
  // moved with its table (a folder copied, a container renamed) still applies.
  TQvlLogTie UndoLogTie();
  // The index or full-text index of that name, or null.
  TQvlIndexFile* IndexFileNamed(const String& Name) const;
  TQvlFulltextIndex* FullTextIndexNamed(const String& Name) const;
  // Records that the undo log FileName (or the commit record's list beside
  // it) is damaged, or was written for another table, and the log not
  // applied; the negative code.
  int16_t RefuseUndoLog(const String& FileName, bool CommitList = false, bool OtherTable = false);
  // Logs that earlier versions named otherwise: after the container's file
  // (a table at a container's root: "<container name>!<table>", whatever the
  // container was called then), or with the table's or the container's name
  // cut at its last dot (taken only when the log's files are this table's).
  // The base names found. Empty once a search found none since the table
  // was opened.
  std::vector<String> FormerUndoLogBaseNames();
  // The base name of the log a dead session left: the log of the current
  // naming or one of a former naming. Empty when there is none; -1 (the
  // error recorded) when more than one is there, for none of them can be
  // told to be the newest.
  int16_t LeftUndoLogBaseName(String& BaseName);
  // Level and link-table flag of the lock and record-move file names, by
  // the extension of the table's file.
  void LockFileKind(int16_t& Level, bool& IsRel) const;
  void ArmUnlock();
  void DisarmUnlock() { FUnlockActive.store(false); }
  bool UsesLockFile() const;
  // A temporary table in memory that no other session shares: its modified
  // pages stay in the cache, since writing them back makes nothing durable.
  bool KeepsPagesInCache() const;
  // Writes every modified page to the table's files, also those of a table
  // that keeps them in the cache: before its files are closed or renamed.
  int16_t WritePages();
  // Writes the record moves kept under the write lock to the move journal;
  // a failure is reported now and by the next BeginWrite, and the moves
  // stay kept for the lock's release.
  int16_t WriteRecordMoves();
  // The committed transaction's moves become the lock file's ordinary
  // moves, and other sessions' edit locks follow them.
  void KeepTransactionMoves();
  // Stamps the idle clock and may give the lock back early: by chance, or
  // when other sessions wait for it.
  void FinishEnd(bool CounterAtZero, bool EarlyRelease);
  // Whether the lock was held for a turn and the lock file counts waiters,
  // looked at once per wait unit at most (Now: the tick count).
  bool LockIsAwaited(uint32_t Now);
  // Forces what was written to the table's files onto the disk; raises
  // EQvlPageManager when one cannot be synced.
  void SyncFiles();
  // The storages of the table's open files: data, blob, memo, indexes and
  // full-text indexes.
  std::vector<TQvlClientStorage*> OpenStorages();
  // The deep-flush right: every write is flushed, and what decides a
  // transaction survives a power loss.
  bool DeepFlush() const { return (FRights & kQvlRightDeepFlush) != 0; }
  // With the deep-flush right: everything written to the table's files
  // onto the disk (before a transaction's decision, or a recovery's
  // erasing of the log that restored them). 0, or -3 when a file cannot
  // be synced.
  int16_t SyncPages();
  // Called under the write lock, when the table knows every index any
  // session made: a file FileName that none of them names was left by a
  // change that never finished (its list never named it), and goes.
  static void DropLeftoverFile(TmkFileSystem* FileSystem, const String& FileName);
  // A table made under deep flush gets its data file under a name of its
  // own; once the table is closed and every file of it (Files) is whole on
  // the disk, the data file takes the table's name and the folder goes to
  // the disk: a power loss leaves the table whole or not there at all.
  void PublishNewFile(const std::vector<String>& Files);

  template <class F>
  int16_t UnderReadLock(F&& Fn);

  // ---- Structure internals (QvlBaseTable.cpp) ----
  bool UsesHeapFile() const;
  String PhysicalDirectory() const;
  String MemoFileName() const;
  String BlobFileName() const;
  std::unique_ptr<TQvlClientStorage> NewStorage(TmkFileSystem* FileSystem, TmkCryptor* Cryptor) const;
  int16_t OpenDataFile(TmkFileSystem* FileSystem);
  // Raises 38 when record 1 shows values no correct key gives.
  void CheckKeyPlausibility();
  bool IsFieldPlausible(const uint8_t* Record, const TQvlColumnDef& Column) const;
  int16_t OpenCompanionFiles(bool Force);
  void CloseCompanionFiles();
  int16_t SetupForeignKeys(bool Force);
  // A data type for AddColumn, or a negative code (recorded).
  int16_t MakeColumnType(const String& Name, int16_t ColumnType, int32_t& Size, bool Nullable,
                         const String& Specification, const TQvlDataType*& DataType);
  bool IsIdentifierForLevel(const String& Name) const;
  void ForEachIndex(const std::function<void(TQvlIndexFile&)>& Fn);
  int16_t FindIndexByName(const String& IndexName);

  // ---- Record-writing internals (QvlBaseTableRecords.cpp) ----
  enum class TLogKind : uint8_t { lkInsert, lkUpdate, lkDelete };
  // The record number an append will give RecBuffer: the next heap
  // position, or the record id where the data file keys records by it.
  int32_t ExpectedRecNo(const uint8_t* RecBuffer);
  // 0 when record RecNo is stored (by its id where the data file keys
  // records by it, else a position 1..record count); else 19, recorded.
  int16_t CheckRecordStored(int32_t RecNo);
  // The write right, unless rolling back or the table is temporary (Always:
  // temporary tables too).
  int16_t CheckWriteRight(bool Always);
  // With OrigRecBuffer (a replace), an index whose entry stays the same is
  // not searched.
  int16_t CheckUniqueKeys(const uint8_t* RecBuffer, int32_t RecNo, const uint8_t* OrigRecBuffer = nullptr);
  int16_t CheckConstraints(const uint8_t* RecBuffer);
  int16_t CheckForeignKeys(const uint8_t* RecBuffer);
  int16_t RunIntegrityRules(const TExecuteReferentialIntegrityRulesEvent& Rules, const uint8_t* NewRecBuffer,
                            const uint8_t* OrigRecBuffer, bool Before);
  // Writes the listed contents into RecBuffer's chains; the first failure.
  int16_t WriteBlobs(uint8_t* RecBuffer, const TQvlBlobDataList& Blobs);
  // Frees every memo, blob and wide-memo chain of RecBuffer (indexes set to 0).
  int16_t FreeBlobs(uint8_t* RecBuffer);
  // FreeBlobs, but while an undo log is open the chains are only taken off
  // RecBuffer and freed when the transaction or its rollback ends: a record
  // that a kill leaves in the files may still name them.
  int16_t ReleaseBlobs(uint8_t* RecBuffer);
  // The chain of column FieldNo that a write of its value replaces; inside
  // a transaction 0 (a new chain), the old one kept as ReleaseBlobs keeps it.
  int32_t ChainToWrite(TQvlBlockedBinaryFile& File, uint8_t* ARecordPtr, int32_t FieldNo);
  // Frees the chains ReleaseBlobs kept (the transaction ends; its log may
  // still be there).
  void FreeReleasedBlobs();
  // Whether changes now go into the undo log.
  bool Logging() const;
  // Whether chains are neither freed nor reused now (an undo log is open).
  bool KeepsChains() const;
  // Whether a replace or delete collects the old memo and blob contents:
  // for the undo log, or for the full-text indexes (a rollback's too).
  bool NeedsOldBlobs(bool NoLog) const;
  // The current content of the columns that change (OnlyWritten: those New
  // lists) and are needed (ForFullTextOnly: only full-text columns).
  int16_t ReadOldBlobs(const uint8_t* Record, bool ForFullTextOnly, TQvlBlobDataList& Old,
                       const TQvlBlobDataList* New, bool OnlyWritten);
  bool IsBlobColumn(int32_t FieldNo) const;
  // The key of RecBuffer for RecNo in index IndexNo into Key (IndSize bytes).
  int16_t BuildKey(TQvlIndexNo IndexNo, const uint8_t* RecBuffer, int32_t RecNo, std::vector<uint8_t>& Key,
                   int32_t& KeySize);
  // An entry into or out of File's tree with the key layout pinned.
  int16_t AddEntry(TQvlIndexFile& File, const uint8_t* Entry, int32_t Size);
  int16_t RemoveEntry(TQvlIndexFile& File, const uint8_t* Entry);
  int16_t InsertKey(TQvlIndexNo IndexNo, const uint8_t* RecBuffer, int32_t RecNo);
  int16_t RemoveKey(TQvlIndexNo IndexNo, const uint8_t* RecBuffer, int32_t RecNo);
  // The key of RecBuffer in index IndexNo follows its record from record
  // From to record To: replaced in place where the entry keeps its place in
  // the tree, else removed and inserted again.
  int16_t MoveKey(TQvlIndexNo IndexNo, const uint8_t* RecBuffer, int32_t From, int32_t To);
  int16_t AddRecordToIndexes(const uint8_t* RecBuffer, int32_t RecNo);
  // Removes the keys of RecBuffer from indexes First..Last (failures ignored).
  void RemoveKeys(const uint8_t* RecBuffer, int32_t RecNo, int32_t First, int32_t Last);
  int16_t RemoveRecordFromIndexes(const uint8_t* RecBuffer, int32_t RecNo);
  // Moves every index from the old to the new key; on a failure the indexes
  // get their old keys back and the result is -4 (insert) or -5 (delete).
  int16_t ReplaceRecordToIndexes(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer, int32_t RecNo);
  int16_t LogAction(TLogKind Kind, int32_t RecNo, const TQvlBlobDataList& Blobs, const uint8_t* RecBuffer);
  // ---- Full-text upkeep (QvlBaseTableFullText.cpp); indexes that cannot
  // be opened are skipped ----
  bool HasFullTextIndexes() const;
  // One entry per column of an open full-text index: text columns' values
  // (type 18 in WideData, others as text in AnsiData); memo and blob columns
  // travel in the blob lists.
  TQvlBlobDataList GetFullTextValues(const uint8_t* RecBuffer);
  void InsertFullText(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs, int32_t RecNo);
  void RemoveFullText(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs, int32_t RecNo);
  void UpdateFullText(const uint8_t* OldRec, const uint8_t* NewRec, int32_t RecNo, const TQvlBlobDataList& NewBlobs,
                      const TQvlBlobDataList& OldBlobs);
  // Merges each open index's collected changes; a failure is recorded and
  // leaves the record operation as done.
  void ApplyFullTextScans();
  // Drops the collected changes after a failed write.
  void RestartFullTextScans();
  int16_t AddFullTextIndexObject(const String& Name);
  int16_t OpenFullTextIndex(int16_t IndexNo);
  int16_t OpenDictionaryAccessor(int16_t IndexNo);
  // The dictionary table Name of the session's catalog, opened (full
  // rights, with its link tables) when it is not open: 0, or the negative
  // code of the failure (recorded; 88 when no relation could be had).
  int16_t FindDictionaryTable(const String& Name, TQvlRelation*& Dictionary);
  int16_t SetFullTextColumns(int16_t IndexNo);
  void ForEachOpenFullTextIndex(const std::function<void(TQvlFulltextIndex&)>& Fn);
  // Moves the last record into the hole at RecNo; Moved and MovedBlobs get
  // the last record as it was and the content of its chains.
  int16_t DeleteMovingLast(const uint8_t* RecBuffer, int32_t RecNo, const TQvlBlobDataList& DeletedBlobs,
                           std::vector<uint8_t>& Moved, TQvlBlobDataList& MovedBlobs);
  int16_t RunCalculationPasses(uint8_t* ARecordPtr, const TQvlCalculationPurposes& Purposes);

  // Structure.
  String FFileName;
  int16_t FLevel = 0;
  int32_t FCapacity = 0;
  String FCollationName;
  std::unique_ptr<TmkCryptor> FCryptor;
  TQvlNamedDefs FKeyDefs;
  TQvlNamedDefs FChecks;
  TQvlNamedDefs FForeignKeyDefs;
  std::unique_ptr<TQvlSortDef> FNativeSortDef;
  std::unique_ptr<TQvlDataFile> FDataFile;
  // The full-text indexes, numbered from 1 by position; empty slots are
  // reused.
  std::vector<std::unique_ptr<TQvlFulltextIndex>> FFullTextIndexes;
  bool FRollingBack = false;
  std::unique_ptr<TQvlMemoFile> FMemo;
  std::unique_ptr<TQvlBlobFile> FBlob;
  std::array<std::unique_ptr<TQvlIndexFile>, kQvlIndexSlots> FIndexFiles;
  // Indexes set aside by EmptyForReuse, emptied and left open.
  std::vector<std::unique_ptr<TQvlIndexFile>> FSpareIndexes;
  // The file system of the table's files; not owned.
  TmkFileSystem* FFileSystem = nullptr;
  // The name the data file of a table made under deep flush has until the
  // table is first closed (PublishNewFile); empty otherwise.
  String FMakingFileName;

  // Locks. The counters are changed under FLockingMutex by the session's
  // thread; the unlock thread reads FUnlockActive, FUnlockTime and
  // FUnlockAction without it and changes FUnlockAction only under it.
  std::unique_ptr<TQvlLockFile> FLockFile;
  TmkCriticalSection FLockingMutex;
  int32_t FLockingMutexCounter = 0;
  int32_t FReadLocks = 0;
  int32_t FUpgradeLocks = 0;
  int32_t FWriteLocks = 0;
  int32_t FExclusiveLocks = 0;
  int32_t FEditLocks = 0;
  std::atomic<TQvlTableLockType> FUnlockAction{TQvlTableLockType::tltNone};
  std::atomic<bool> FUnlockActive{false};
  std::atomic<uint32_t> FUnlockTime{0};
  // Tick count of the last look for waiters (LockIsAwaited).
  uint32_t FWaiterLookTime = 0;
  int16_t FWriteError = 0;
  int32_t FFlushCounter = 0;
  std::unique_ptr<TQvlRedoLog> FRedoLog;
  // Records whose chains the transaction released (see ReleaseBlobs).
  std::vector<std::vector<uint8_t>> FReleasedBlobs;
  // A dead session's log is being rolled back: its set-aside chains are
  // known to nobody and are taken back at the end (see FinishUndo).
  bool FRecoveringDeadLog = false;
  // No log of a former naming was found since the table was opened (none
  // is made any more).
  bool FFormerLogsSettled = false;
  // The entry InsertKey and RemoveKey build (kept for its capacity).
  std::vector<uint8_t> FKeyScratch;
  // The new and the old entry ReplaceRecordToIndexes and MoveKey build
  // (kept for their capacity).
  std::vector<uint8_t> FNewEntryScratch;
  std::vector<uint8_t> FOldEntryScratch;
};

}  // namespace engine
