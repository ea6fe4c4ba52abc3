// The relation: the abstract table-like object that cursors, accessors, the
// catalog and the SQL layer read and write through a relation number. The
// base keeps what physical tables, aliases and query results share: column
// definitions, the record buffer, index bookkeeping and the listeners that
// hear about record and index changes.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/storage/base/QvlBookmarkList.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/QvlSorter.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "engine/tables/relation/QvlFulltextResult.h"
#include "engine/storage/types/QvlData.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/String.h"

namespace engine {

class TmkFileSystem;
class TQvlEncryption;

// The files that belong to a table.
enum class TQvlTableFileKind : uint8_t {
  tfkData, tfkMemo, tfkBlob, tfkFullText, tfkLock, tfkRecordMove, tfkUndoLog
};
class TQvlRelation;

// A sort order: an index number, 100 the relation's native order, 101 the
// bookmark order, -1 none.
using TQvlSortNo = int16_t;
inline constexpr TQvlSortNo kNativeSortNo = 100;
inline constexpr TQvlIndexNo kMaxIndexNo = 50;

// How an accessor reaches records: by record number, a bookmark list, an
// index, or not at all.
enum class TQvlAccessType : uint8_t { tatRecordNo, tatBookmarks, tatIndex, tatNone };

// Key bytes a bulk index build sorts at a time.
inline constexpr int64_t kQvlIndexBuildBatchBytes = 41943040;

// State of a bulk index build: the sorter holding the current batch, the
// index and the entries delivered so far.
struct TBulkInsertInfo {
  std::unique_ptr<TQvlSorter> Sorter;
  int16_t IndexNo = 0;
  int32_t RecNo = 0;
  // The last record number read (0 before the first batch).
  int32_t LastRecordNo = 0;
};

// Foreign-key check of a new record (used by physical tables).
using TCheckReferentialIntegrityEvent =
    std::function<int16_t(TQvlRelation& Relation, const TQvlForeignKeyDef& Rule, const uint8_t* NewRecBuffer)>;
// Catalog hook run before (Before true) and after an insert, update or delete.
using TExecuteReferentialIntegrityRulesEvent = std::function<int16_t(
    TQvlRelation& Relation, const uint8_t* NewRecBuffer, const uint8_t* OrigRecBuffer, bool Before)>;

// What a relation tells the objects that read it (accessors, aliases).
// Listeners are not owned and not reference-counted: a listener removes
// itself from the relation before it dies.
class IRelationListener {
 public:
  virtual ~IRelationListener() = default;
  virtual void GetListenerTag(String& Tag) = 0;
  // Record DeletedRecordNo is gone; when MovedRecordNo is not 0, the record
  // numbered MovedRecordNo now has number DeletedRecordNo.
  virtual void ListenerRecordDeleted(int32_t DeletedRecordNo, int32_t MovedRecordNo) = 0;
  virtual void ListenerRecordChanged(int32_t RecordNo) = 0;
  // Records were appended or the relation was refreshed.
  virtual void ListenerRelationChanged() = 0;
  virtual void ListenerRelationEmptied() = 0;
  // A listener reading through IndexNo sets CanRemove to false.
  virtual void ListenerCanRemoveIndex(TQvlIndexNo IndexNo, bool& CanRemove) = 0;
  virtual void ListenerIndexRemoved(TQvlIndexNo IndexNo) = 0;
  virtual bool ListenerIsEditingRecord(int32_t RecordNo) = 0;
};

class TQvlRelation {
 public:
  // Services are not owned and must outlive the relation.
  explicit TQvlRelation(TQvlServices& Services);
  TQvlRelation(const TQvlRelation&) = delete;
  TQvlRelation& operator=(const TQvlRelation&) = delete;
  // Frees the schema and the record buffer, never the listeners.
  virtual ~TQvlRelation();

  // ---- Virtual operations (results: 0 or more success, -N message N) ----
  virtual void ClearSchema();
  // Directory of the files of an index kind; empty here.
  virtual String GetFileDirectory(TQvlIndexKind Kind);
  virtual TQvlEncryption* GetEncryption();
  virtual bool GetActive() const = 0;
  virtual bool GetReadOnly() = 0;
  virtual bool GetExclusive() = 0;
  virtual String GetFullName() = 0;
  virtual String GetName() = 0;
  virtual int16_t GetLevel() = 0;
  virtual int32_t GetRecordSize() = 0;
  virtual int32_t GetRecordCount() = 0;
  // A count that moves whenever the relation's stored records may have
  // changed; 0 when the relation keeps none.
  virtual uint64_t DataChangeCount() const { return 0; }
  // Whether another session (of this process or another) had the relation
  // open when this session last looked at its lock, so that it may change
  // the stored records once this session's locks are given back.
  virtual bool SharedWithOthers() { return false; }
  virtual int32_t GetConstraintCount() = 0;
  virtual TQvlCheckDef* GetConstraint(int32_t Index) = 0;
  virtual int32_t GetIntegrityRuleCount() = 0;
  virtual TQvlForeignKeyDef* GetIntegrityRule(int32_t Index) = 0;
  virtual void NotifyIndexRemoved(TQvlIndexNo IndexNo);
  // Builds the schema and allocates the record buffer.
  virtual int16_t DoOpen(bool Force) = 0;
  virtual void ColumnDefsChanged();
  // A non-zero result stops Close.
  virtual int16_t DoClose();
  virtual int16_t InitIndex(const String& IndexName, const TQvlSortDef& IndexDef) = 0;
  virtual int16_t GetFirstIndexNo();
  virtual int16_t GetLastIndexNo();
  virtual int16_t GetIndexCount();
  // Null for an unused number; the relation owns the index file.
  virtual TQvlIndexFile* GetIndexFile(TQvlIndexNo IndexNo) = 0;
  virtual int16_t BeginRead(bool Wait) = 0;
  // True while the calling session holds the relation's read or write lock:
  // the lock cannot go back before the session's own matching end, so a read
  // may go ahead without a nested begin and end of its own.
  virtual bool ReadLockHeld() { return false; }
  // True while a read lock's begin would take no lock and find no change of
  // another session: the relation keeps the lock it took (or needs none).
  virtual bool ReadLockKept() { return false; }
  virtual int16_t BeginUpgrade(bool Wait) = 0;
  virtual int16_t BeginWrite(bool Wait) = 0;
  virtual int16_t BeginExclusive() = 0;
  // -22 or -23 when the name is taken.
  virtual int16_t NewIndex(const String& IndexName, const TQvlSortDef& IndexDef, int32_t Capacity,
                           const TQvlProgressFunc& ProgFun) = 0;
  virtual void RemoveInd(TQvlIndexNo IndexNo) = 0;
  virtual String CalcIndexFileName(const String& IndexName);
  virtual void IndexAdded();
  // Not owned; the services' lock file system here.
  virtual TmkFileSystem* GetIndexFileSystem(TQvlIndexKind Kind);
  // Deletes FileName, an index file of the relation that is no longer in
  // its slot. Base: the file is deleted.
  virtual void DropIndexFile(TmkFileSystem& FileSystem, const String& FileName);
  virtual int32_t GetBlobLength(int16_t FieldNo, int32_t BlockIdx) = 0;
  virtual int32_t GetMemoLength(int16_t FieldNo, int32_t BlockIdx) = 0;
  virtual int16_t ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                                 AnsiString& MemoStr) = 0;
  virtual int16_t GetBlobType(int16_t FieldNo, int32_t BlockIdx) = 0;
  virtual int16_t ReadBlobData(int16_t FieldNo, int32_t BlockIdx, AnsiString& BlobData) = 0;
  virtual int16_t ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, String& BlobData) = 0;
  virtual const TQvlSortDef& GetNativeSortDef() = 0;
  // StdName equals the standard form of TableName (case and accents ignored).
  bool IsSameTableName(const String& TableName) { return IsSameTableName(TableName, CalcStdTableName(TableName)); }
  // The same with TableName's standard form already worked out (StdName), for
  // a caller that compares one name with many relations.
  virtual bool IsSameTableName(const String& TableName, StringView StdName);
  virtual int16_t Check(TQvlRelation* ReportRelation, const TQvlProgressFunc& ProgFun) = 0;
  virtual bool CanRealDelete() = 0;
  virtual int16_t OpenForTranslate();
  // Prepares every check constraint.
  virtual int16_t Setup(bool Force);
  virtual int16_t Close();
  virtual int16_t CloseForTranslate();
  virtual int32_t ClearDat() = 0;
  virtual int16_t Flush(bool NewFileSize) = 0;
  virtual void Undo() = 0;
  virtual String GetBlobBaseDir(int16_t FieldNo) = 0;
  virtual int16_t GetBaseField(int16_t AFieldNo, String& TableName, String& ColumnName) = 0;
  virtual int32_t GetCapacity() = 0;
  // First column (1-based) named S; 0 when none.
  virtual int16_t FindColumn(StringView S, bool CaseSensitive);
  virtual String CalcRelTableFileName(const String& RelFieldName);
  virtual String GetPhysicalColumnName(int16_t AFieldNo);
  // Opens the index on demand; work entry WorkInfoIndex of its index file.
  virtual uint8_t* GetIndexWorkInfo(TQvlSortNo AccessId, int32_t WorkInfoIndex);
  virtual void MoveIndex(TQvlIndexNo IndexNoFrom, TQvlIndexNo IndexNoTo) = 0;
  // Index-entry navigation under the read lock; Value is an index entry
  // (record number, key) of the index's entry size. 0 delivered, 1 none,
  // -95 when the index cannot be opened, or the lock's refusal.
  virtual int16_t FindFirstIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value);
  // Without locks: 0 not found; 3 the entry with the same key and a record
  // number, 1 the next greater one; -6 for an AccessId of 100 or above.
  virtual int16_t FindSortInfo(TQvlSortNo AccessId, const uint8_t* SearchInfo, uint8_t* FoundInfo);
  virtual int16_t FindNextIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value);
  // FindNextIndexInfo, and on 0 Beyond tells whether the entry delivered
  // lies after Upper (the upper test of TestFilterRange), compared within
  // the same tree operation so that the key layout is checked once for both.
  virtual int16_t FindNextIndexInfoUpTo(TQvlIndexNo IndexNo, uint8_t* Value, const uint8_t* Upper, bool& Beyond);
  // The entries a forward pass from the first entry not less than Lower up
  // to the last one not after Upper would step through (either bound may be
  // null: from the first, to the last entry), under the read lock taken once
  // and with the key layout pinned, handed to Visit in runs of entries that
  // lie one after the other in a page. The first entry is tested against
  // both bounds as a pass's first step tests it. 0 when walked (also when
  // Visit stopped it), 1 when the index is not walked this way (step through
  // it instead), below 0 an error (recorded).
  virtual int16_t ScanIndexRange(TQvlIndexNo IndexNo, const uint8_t* Lower, const uint8_t* Upper,
                                 const TQvlKeyRunVisitor& Visit);
  // Without locks, on an open index: Value becomes the first entry at or
  // after it; 0 found, 1 none, below -1 an error. The key layout is checked
  // once for the whole descent.
  virtual int16_t SearchIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value);
  // Without locks, on an open index: the inline Int32 order its keys take
  // (false when they do not all take one). It stays the index's order while
  // the index definition and its columns do.
  virtual bool GetInt32KeyOrder(TQvlIndexNo IndexNo, TQvlInt32KeyOrder& Order);
  // SearchIndexInfo with the tree comparing by Order, which GetInt32KeyOrder
  // gave for the index: no key layout is looked up.
  virtual int16_t SearchIndexInfoByOrder(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order, uint8_t* Value);
  // FindNextIndexInfoUpTo with the tree comparing by Order, which
  // GetInt32KeyOrder gave for the index, and Upper tested by it.
  virtual int16_t FindNextIndexInfoByOrder(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order, uint8_t* Value,
                                           const uint8_t* Upper, bool& Beyond);
  virtual int16_t FindLastIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value);
  virtual int16_t FindPrevIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value);
  // -187: not supported here.
  virtual int16_t GetNativeSortInfo(int32_t RecordNo, uint8_t* SortInfo);
  virtual int32_t GetFirstRecordNo() = 0;
  virtual int32_t GetNextRecordNo(int32_t RecNo) = 0;
  virtual int32_t GetPrevRecordNo(int32_t RecNo) = 0;
  virtual int32_t GetLastRecordNo() = 0;
  virtual int16_t SetAutoNum(const uint8_t* RecBuffer) = 0;
  virtual int16_t AdjustRecordId(const uint8_t* RecBuffer) = 0;
  virtual void CancelAutoNum(int32_t RecordId) = 0;
  virtual int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) = 0;
  // The records First..Last in record order under the read lock taken
  // once, handed to Visit in runs read in place (the bytes ReadRecord
  // copies) until Visit returns false. 0 when walked, 1 when the records
  // are not walked this way (read them one by one), below 0 an error.
  virtual int16_t ScanRecords(int32_t /*First*/, int32_t /*Last*/, const TQvlRecordRunVisitor& /*Visit*/) { return 1; }
  virtual int16_t InitRecord(uint8_t* RecBuffer, bool Preset) = 0;
  // The new record number or a negative result.
  virtual int32_t AppendRecord(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs) = 0;
  // Changes nothing here.
  virtual int16_t ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer,
                                const TQvlBlobDataList& Blobs, int32_t RecNo);
  virtual int16_t DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) = 0;
  // Evaluates the calculated columns of Purposes into the record.
  virtual int16_t BerechneFormeln(uint8_t* ARecordPtr, const TQvlCalculationPurposes& Purposes) = 0;
  virtual int32_t ReadNextRecordId() = 0;
  virtual int16_t WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& MemoStr) = 0;
  virtual int16_t WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& BlobData) = 0;
  virtual int16_t WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const String& BlobData) = 0;
  // Display text of the record with this record id.
  virtual int16_t DoGetLinkString(int32_t RecordId, String& Str) = 0;
  // 100 when special orders are allowed and the native order covers
  // IndexDef; else -1.
  virtual TQvlSortNo FindIndex(const TQvlSortDef& IndexDef, TQvlIndexFindOptions Options, bool& Reverse);
  virtual int16_t FindFtIndexNo(const TQvlColumnNoList& ColumnNos) = 0;
  virtual String GetRealIndexName(const String& IndexName) = 0;
  virtual int16_t GetFullTextIndexNo(const String& IndexName) = 0;
  virtual int16_t SearchFullText(const TQvlColumnNoList& Columns, const String& SearchExpression,
                                 TQvlFulltextResult& FulltextResult, int16_t Mode,
                                 const TQvlProgressFunc& ProgressFun) = 0;
  virtual int16_t NetUsers() = 0;
  virtual int16_t CountReadLocks() = 0;
  virtual int16_t CountWriteLocks() = 0;
  virtual int16_t CheckUpdate() = 0;
  virtual int16_t EndRead() = 0;
  virtual int16_t EndUpgrade() = 0;
  virtual int16_t EndWrite() = 0;
  virtual int16_t EndExclusive() = 0;
  virtual int16_t CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) = 0;
  virtual int16_t SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) = 0;
  virtual int16_t EndEdit(int32_t RecordNo) = 0;
  virtual void UpdateTable(int64_t TableChangeCount, int32_t RecordCount, int16_t IndexCount) = 0;

  // ---- Properties ----
  bool Active() const { return GetActive(); }
  bool ReadOnly() { return GetReadOnly(); }
  bool Exclusive() { return GetExclusive(); }
  String Name() { return GetName(); }
  String FullName() { return GetFullName(); }
  int16_t Level() { return GetLevel(); }
  int32_t RecordSize() { return GetRecordSize(); }
  int32_t RecordCount() { return GetRecordCount(); }
  int16_t IndexCount() { return GetIndexCount(); }
  int16_t FirstIndexNo() { return GetFirstIndexNo(); }
  int16_t LastIndexNo() { return GetLastIndexNo(); }
  uint16_t Rights() const { return FRights; }
  const String& StdName() const { return FStdName; }
  TQvlServices& Services() const { return *FServices; }
  int16_t RecordIdFieldNo() const { return FRecordIdFieldNo; }
  bool HasAuto() const { return FRecordIdFieldNo > 0; }
  bool HasRecordId() const { return FRecordIdFieldNo > 0; }
  bool HasMemo() const { return FHasMemo; }
  bool HasBlob() const { return FHasBlob; }
  TQvlIndexNo InrIndexNo() const { return FInrIndexNo; }
  TQvlIndexNo IdIndexNo() const { return FIdIndexNo; }
  TQvlIndexNo PrimIndexNo() const { return FPrimIndexNo; }
  const TQvlRltnIdxSet& BaseRelations() const { return FBaseRelations; }
  TQvlRltnIdx RltnIdx() const { return FRltnIdx; }
  // The record buffer of RecordSize bytes while open; null otherwise.
  uint8_t* RecBuffer() const { return FRecBuffer.get(); }
  // Index expression of the record-id column; empty without one.
  String IdIndexExpression() const;
  // The record-id column exists and is flagged unique.
  bool IdUnique() const;

  TCheckReferentialIntegrityEvent OnCheckReferentialIntegrity;
  TExecuteReferentialIntegrityRulesEvent OnExecuteInsertIntegrityRules;
  TExecuteReferentialIntegrityRulesEvent OnExecuteUpdateIntegrityRules;
  TExecuteReferentialIntegrityRulesEvent OnExecuteDeleteIntegrityRules;

  // ---- Non-virtual operations ----
  int16_t Open(bool Force);
  void SetRltnIdx(TQvlRltnIdx Value) { FRltnIdx = Value; }
  void SetRights(uint16_t Value) { FRights = Value; }
  int16_t GetRltnHdl() const;
  int16_t ActivateEditLocks(bool Value);
  bool UseEditLocks() const { return FUseEditLocks; }
  // False counts a disabling; the true that ends the last one sends one
  // ListenerRelationChanged so listeners catch up.
  void EnableNotifications(bool Enabled);

  void AddAccessor(IRelationListener* Accessor);
  // Absent listeners are ignored.
  void RemoveAccessor(IRelationListener* Accessor);
  int32_t GetCountAccessors() const { return static_cast<int32_t>(FClientAccessors.size()); }
  IRelationListener* GetAccessor(int32_t Index) const;

  int16_t CheckRead() { return BeginRead(false); }
  int16_t CheckUpgrade() { return BeginUpgrade(false); }
  int16_t CheckWrite() { return BeginWrite(false); }
  int16_t CheckExclusive() { return BeginExclusive(); }
  int16_t WaitRead() { return BeginRead(true); }
  int16_t WaitUpgrade() { return BeginUpgrade(true); }
  int16_t WaitWrite() { return BeginWrite(true); }

  // Opens the index on demand; true when its index file exists and is open.
  bool CheckIndexOpen(TQvlIndexNo IndexNo, bool CheckSize);
  // The same, raising EQvlEngine 9999 instead of answering false.
  void CheckIndexOpen(TQvlIndexNo IndexNo);
  // 0 when index IndexNo may be removed; -34 without the right, -116 when a
  // listener reads through it.
  int16_t CheckIndexRemovable(TQvlIndexNo IndexNo);
  // Deletes temporary indexes nobody uses and lost automatic ones; true when
  // any was deleted.
  bool DeleteObsoleteIndexes();
  // Lowest unused index number; 255 when all are taken.
  uint8_t GetFreeIndexNo();
  // True when the index was marked lost by the index file or the relation.
  bool IsIndexLost(TQvlIndexNo IndexNo);

  void ColumnDefChanged() { FColumnDefs->ColumnDefChanged(); }
  int32_t GetColumnCount() const { return FColumnDefs->Count(); }
  int32_t ColumnCount() const { return GetColumnCount(); }
  TQvlColumnDefs& ColumnDefs() const { return *FColumnDefs; }
  // 1-based; EListError outside the columns.
  TQvlColumnDef& GetColumnDef(int32_t ColumnNo) const;
  int16_t GetDataType(int32_t FieldNo) const;
  String GetFieldName(int32_t FieldNo) const;
  int32_t GetFieldPos(int32_t FieldNo) const;
  int32_t GetFieldSize(int32_t FieldNo) const;
  bool GetHasNullByte(int32_t FieldNo) const;
  bool GetCalculated(int32_t FieldNo) const;
  bool IsOptionSet(int32_t FieldNo, uint16_t Option) const;
  // Linked table of a Link or Relation column; empty for other columns.
  String GetLinkedTableName(int32_t FieldNo) const;
  bool HasCalculationPurpose(const TQvlCalculationPurposes& Purposes) const;

  void NotifyClients(int32_t DeletedRecordNo, int32_t MovedRecordNo);
  void NotifyRecordChanged(int32_t RecordNo);
  void NotifyRelationChanged();
  void NotifyRelationEmptied();

  // The caller raises the returned error.
  static EQvlEngine CreateEngineError(int16_t Code, platform::rtl::FormatArgs Args);
  static EQvlEngine CreateInternalError();
  // Records message Code and returns -9999 (the recorded error stands).
  int16_t ReportError(int16_t Code, platform::rtl::FormatArgs Args);

  // ---- Naming rules ----
  // The name of the record-id column that, first in a level-6 table, keys
  // the table's records by id in a B+ tree data file.
  static constexpr char16_t kIdKeyColumnName[] = u"_XXX";
  // True for that column: a RecordId column named kIdKeyColumnName as column
  // ColumnNo 1 at Level 6 or above. Its name is the one column name outside
  // the identifier rule.
  static bool IsIdKeyColumn(const String& Name, int16_t ColumnType, int32_t ColumnNo, int16_t Level);
  // The file name part of TableName without a ".dat" or ".qvlt" extension.
  static String CalcStdTableName(const String& TableName);
  // The same as a view into TableName, for look-ups that need no copy.
  static StringView StdTableNameView(StringView TableName);
  static String CalcRelTableFileName(const String& TableStdName, const String& RelationColumnName,
                                     int16_t Level);
  TQvlIndexKind GetIndexKind(const String& IndexName);
  // TableFileName (the table's file name without extension) with the
  // extension of Kind at Level; link tables of levels 1-5 have lock,
  // record-move and undo files of their own extensions.
  static String CalcTableFileName(TQvlTableFileKind Kind, const String& TableFileName, int16_t Level,
                                  bool IsLinkTable = false);
  // tmp001.. from level 4, <table>.$01.. below.
  String CalcTempIndexName(int32_t n);
  // Name of system index n (1..9 link columns, -1 record id, -2 record-id
  // expression, -3 primary key at level 4 and above).
  String GetSysIndexName(int16_t n);
  // Raises EConvertError for a name without a number in place.
  int32_t GetTempIndexNoFromName(const String& IndexName);
  // -36 (message 36) when the relation has no such index.
  int16_t GetIndexNo(const String& IndexName);

  // ---- Field text (Buffer: a record buffer; field numbers 1-based) ----
  // 1 with the text, 0 with S empty for a NULL field; a memo gives its
  // text, or a negative code (recorded) when its storage cannot be read.
  int16_t GetAsStringW(const uint8_t* Buffer, int16_t ColumnNo, String& S);
  int16_t GetAsStringA(const uint8_t* Buffer, int16_t FieldNo, AnsiString& S);
  // 0, or -55 (message 55) when the text does not convert; the field is
  // then unchanged. Undefined writes NULL.
  int16_t SetAsStringW(uint8_t* Buffer, int16_t FieldNo, const String& S, bool Undefined);
  int16_t SetAsStringA(uint8_t* Buffer, int16_t FieldNo, const AnsiString& S, bool Undefined);
  // Name of item Value (1-based) of an Enum column; empty outside the items.
  String GetEnumString(int16_t FieldNo, int32_t Value);
  // Value of the item named Str; 0 when none.
  int32_t GetEnumValue(int16_t FieldNo, const String& Str);

  // ---- Typed field access: getters answer whether the field is assigned ----
  bool GetAnsiString(const uint8_t* Buffer, int16_t FieldNo, AnsiString& Value);
  void SetAnsiString(uint8_t* Buffer, int16_t FieldNo, const AnsiString& Value, bool Undefined);
  bool GetWideString(const uint8_t* Buffer, int16_t FieldNo, String& Value);
  void SetWideString(uint8_t* Buffer, int16_t FieldNo, const String& Value, bool Undefined);
  bool GetBoolean(const uint8_t* Buffer, int16_t FieldNo, bool& Value);
  void SetBoolean(uint8_t* Buffer, int16_t FieldNo, bool Value, bool Undefined);
  bool GetUInt8(const uint8_t* Buffer, int16_t FieldNo, uint8_t& Value);
  void SetUInt8(uint8_t* Buffer, int16_t FieldNo, uint8_t Value, bool Undefined);
  bool GetInt16(const uint8_t* Buffer, int16_t FieldNo, int16_t& Value);
  void SetInt16(uint8_t* Buffer, int16_t FieldNo, int16_t Value, bool Undefined);
  bool GetInt32(const uint8_t* Buffer, int16_t FieldNo, int32_t& Value);
  void SetInt32(uint8_t* Buffer, int16_t FieldNo, int32_t Value, bool Undefined);
  bool GetInt64(const uint8_t* Buffer, int16_t FieldNo, int64_t& Value);
  void SetInt64(uint8_t* Buffer, int16_t FieldNo, int64_t Value, bool Undefined);
  bool GetDouble(const uint8_t* Buffer, int16_t FieldNo, double& Value);
  void SetDouble(uint8_t* Buffer, int16_t FieldNo, double Value, bool Undefined);
  bool GetTicks(const uint8_t* Buffer, int16_t FieldNo, int64_t& Value);
  void SetTicks(uint8_t* Buffer, int16_t FieldNo, int64_t Value, bool Undefined);
  bool GetTimeStamp(const uint8_t* Buffer, int16_t FieldNo, TQvlTimeStamp& Value);
  void SetTimeStamp(uint8_t* Buffer, int16_t FieldNo, const TQvlTimeStamp& Value, bool Undefined);
  bool GetLink(const uint8_t* Buffer, int16_t FieldNo, int32_t& Value);
  void SetLink(uint8_t* Buffer, int16_t FieldNo, int32_t Value, bool Undefined);
  bool GetGuid(const uint8_t* Buffer, int16_t FieldNo, TGUID& Value);
  void SetGuid(uint8_t* Buffer, int16_t FieldNo, const TGUID& Value, bool Undefined);

  // The field's first four bytes (memo or blob block number); result 4.
  int32_t GetBlockIdx(const uint8_t* Buffer, int16_t FieldNo, int32_t& BlockIdx);
  int32_t SetBlockIdx(uint8_t* Buffer, int16_t FieldNo, int32_t BlockIdx);
  // -1 without a record-id column (RecordId then -2147483648); else 4.
  int32_t GetRecordId(const uint8_t* Buffer, int32_t& RecordId);
  // -1 without a record-id column; ids below 1 are written as NULL; 0.
  int32_t SetRecordId(uint8_t* Buffer, int32_t RecordId);

  // Memo and blob contents of a record, through the block number.
  int32_t GetMemoLength(const uint8_t* ARecordPtr, int16_t FieldNo);
  int32_t GetBlobLength(const uint8_t* ARecordPtr, int16_t FieldNo);
  int16_t GetBlobType(const uint8_t* ARecordPtr, int16_t FieldNo);
  int16_t ReadBlobData(const uint8_t* ARecordPtr, int16_t FieldNo, AnsiString& BlobData);
  int16_t ReadBlobDataWide(const uint8_t* ARecordPtr, int16_t FieldNo, String& BlobData);
  int16_t ReadMemoString(const uint8_t* ARecordPtr, int16_t FieldNo, AnsiString& MemoStr, int32_t MaxLen,
                         bool SupressCrLf);

  // The field in a fixed form into Buffer (BufferLength bytes): GenericType
  // 0 binary, 1 Int32, 2 Double, 3 zero-terminated 8-bit text, 4 8-bit text
  // with a length byte, 5 zero-terminated UTF-16, 6 the Int64's bytes.
  // Indicator 0 for NULL, 1 for a value. 0, or -14 (nothing recorded) when
  // the column does not offer the form or Buffer is too short for it.
  int16_t GetRecordField(const uint8_t* ARecordPtr, int32_t FieldNo, int16_t GenericType, void* Buffer,
                         int32_t BufferLength, int32_t& Indicator);

  // ---- Engine values ----
  // The field as a value of DataType; 0.
  int16_t GetValue(const uint8_t* Buffer, int16_t FieldNo, TQvlDataValue& Value, const TQvlDataType& DataType);
  // The column's value taken from entry IndexInfo of index IndexNo, as a
  // value of the column's type; false when the index cannot be opened, the
  // column is not a level of it, or (level 3 and below) has a null byte.
  bool GetValueFromIndex(TQvlIndexNo IndexNo, const TQvlLongIndexInfo& IndexInfo, int16_t FieldNo,
                         TQvlDataValue& Value);
  // Writes Value; -81 (recorded) when it is outside the column's range.
  int16_t SetValue(uint8_t* Buffer, int16_t FieldNo, const TQvlDataValue& Value, const TQvlDataType& DataType);
  // SetValue with the NULL, Link, Relation and Enum rules and conversion
  // into the column's type: -47, -50, -44, -81 or the Link look-up's error.
  int16_t PutValue(uint8_t* Buffer, int16_t FieldNo, const TQvlDataValue& DataValue, const TQvlDataType& DataType);
  // Display text of record RecordId of the table a Link or Relation column
  // refers to: 0, -162, -88 or -64.
  int16_t GetLinkInfo(int16_t FieldNo, int32_t RecordId, String& LinkInfo);

  void GetFieldSpec(int32_t FieldNo, TQvlFieldSpec& FieldSpec);
  // Also clears option bit value 2 of ColumnDef.
  static void ConvertColumnDefToFieldSpec(int16_t FieldNo, TQvlColumnDef& ColumnDef, int16_t TableLevel,
                                          TQvlFieldSpec& FieldSpec);
  // Copies nothing; 0.
  int16_t CopyField(const uint8_t* FromRecordPtr, const TQvlColumnDef& FromColumnDef, int16_t FromTableLevel,
                    uint8_t* ToRecordPtr, int16_t ToFieldNo);

  // ---- Index definitions and entries (QvlRelationIndexes.cpp) ----
  // Limits by table level.
  int32_t GetMaxIndLevelCount();
  int32_t GetMaxIndSize();
  int32_t GetMaxIndexExpressionLength();
  // Every column type but memo, blob, relation and wide memo.
  static bool CanIndexColumnType(int16_t ColumnType);

  // Parses "(expression)" or a comma list of columns into a new definition:
  // 0, or -98/-61/-Code with the error recorded and no definition.
  int16_t CalcIndexDefinition(const String& IndexSpecification, bool Unique, std::unique_ptr<TQvlSortDef>& IndexDef);
  // Fills the levels of IndexDef from its source text: 0 or the last error.
  int16_t CalcIndexDefinition(TQvlSortDef& IndexDef);
  // Whether a stored definition fits the columns (errors recorded).
  bool CheckIndexDefinition(const TQvlSortDef& IndexDefinition);
  // Forces the prepared calculation's result type to an indexable type;
  // false when the type cannot be indexed.
  bool FitIndexCalculationType(TQvlCalculation& Calculation);
  // System index -2 (record-id expression), -1 (record id) or 1..9 (link
  // columns); null for other numbers or when the relation has no such column.
  std::unique_ptr<TQvlSortDef> CreateSysIndexDef(int16_t IndexType);
  String CalcIndexSpecification(const TQvlSortDef& IndexDef, bool Readable, bool FieldNumbers, int16_t WithSize,
                                bool Reverse);
  // Empty when the index cannot be opened.
  String GetIndexSpecification(TQvlIndexNo IndexNo, bool Readable, bool FieldNumbers, int16_t WithSize, bool Reverse);
  // 0 -> -1, -3 primary, -2 record-id expression, -1 record id; n -> the
  // largest system index number plus n.
  TQvlIndexNo GetSysIndexNo(int32_t IndexType);

  // New indexes through NewIndex.
  int16_t CreateIndex(const String& IndexName, const String& Specification, bool Unique, int32_t Capacity,
                      const TQvlProgressFunc& ProgFun);
  int16_t CreateIndex(const TQvlSortDef& IndexDef, int32_t Capacity, const TQvlProgressFunc& ProgFun);
  // Under the first free temporary name (1..99).
  int16_t CreateTempIndex(std::unique_ptr<TQvlSortDef> IndexDef);
  // Writes the index file of IndexNo anew from all records (Repair: clears
  // the open index instead of creating the file), flushes and closes it.
  // -9999 when the reason was recorded already.
  int16_t ErzeugeIndexFile(TQvlIndexNo IndexNo, int32_t Capacity, bool Repair, const TQvlProgressFunc& ProgFun);
  // Index IndexNo lists only the records RecordNos from now on: its entries
  // are replaced by theirs (a restricted view of the table in the index's
  // order). 0, or the negative result of the first failure (recorded).
  int16_t RestrictIndex(TQvlIndexNo IndexNo, const std::vector<int32_t>& RecordNos);
  // The compare callback index files of this relation hand to their trees.
  TVglFun IndexCompareFunction();

  // The entry of a record into IndexInfo (the definition's Size bytes):
  // the key length in bytes.
  int16_t CalcIndexInfo(const uint8_t* RecBuffer, const TQvlSortDef& IndexDef, int32_t RecordNo, uint8_t* IndexInfo);
  // Where level LevelNo's part starts in IndexDef's entries when that part
  // is the column's field image as it stands and every part before it has
  // a fixed size (as CalcIndexInfo lays them out); -1 otherwise.
  int32_t VerbatimKeyPartAt(const TQvlSortDef& IndexDef, int32_t LevelNo);
  static int16_t CalcRecordIdIndexInfo(int32_t RecordId, int32_t RecordNo, uint8_t* IndexInfo);
  // Three-way comparison (-1, 0, 1) of two field or key-part values.
  int16_t CompareFields(const uint8_t* Value1, const uint8_t* Value2, int16_t DataType, int16_t DataSize1,
                        int16_t DataSize2, int16_t FieldSize, bool HasNullByte, uint32_t LocaleId,
                        TStrCmpOptions Options);
  // Whether entry X sorts before entry Y; equal keys clear Unique and sort
  // by record number.
  bool IndexLess(const uint8_t* X, const uint8_t* Y, uint8_t Options, bool& Unique, const TQvlSortDef& IndexDef);
  // Sorts Offsets, each the start of an entry of IndexDef in Entries, into
  // the order IndexLess without options gives. Room for a whole entry lies
  // behind the last entry.
  void SortEntries(const uint8_t* Entries, std::vector<size_t>& Offsets, const TQvlSortDef& IndexDef);
  // A sort definition's levels read from records of this relation as byte
  // strings whose plain byte order (memcmp) is the order IndexLess gives
  // their entries: levels of Int32 parts, and of 8-bit texts in the
  // built-in collation whose characters are each weighed on their own.
  struct TByteKeyLevel {
    int32_t Position = 0;
    int32_t Size = 0;
    int16_t ColumnSize = 0;
    bool HasNullByte = false;
    bool VarText = false;
    bool Descending = false;
    // 1 or 2 as the key layout's Int32 parts; 0 for a text.
    uint8_t Int32Part = 0;
    // The plain weight of each 8-bit code under the text's options.
    std::array<uint8_t, 256> Weights{};
  };
  struct TByteKeyLayout {
    int16_t Level = 0;
    std::vector<TByteKeyLevel> Levels;
    // The most bytes a record's key takes.
    int32_t MaxSize = 0;
  };
  // False when a level is of another kind (Layout then unusable).
  bool ByteKeyLayout(const TQvlSortDef& Def, TByteKeyLayout& Layout);
  // Writes Record's key at Dest (room for Layout.MaxSize bytes) and
  // answers its length: each level in turn, a NULL as 0 alone, a value as 1
  // and its Int32 big-endian with the sign bit flipped or its characters'
  // weights and a closing 0, a descending level's bytes inverted. -1 when a
  // character of a text weighs 0 (the text has no such key).
  static int32_t WriteByteKey(const TByteKeyLayout& Layout, const uint8_t* Record, uint8_t* Dest);
  // Number of leading levels whose key parts are equal.
  int32_t FindSortKeyDiff(const uint8_t* Value1, const uint8_t* Value2, const TQvlSortDef& SortDef);
  bool IsSameIndexKey(const uint8_t* Value1, const uint8_t* Value2, const TQvlSortDef& IndexDef);
  // The same key and Value2 points at a record.
  bool IsSameIndexInfo(const uint8_t* Value1, const uint8_t* Value2, const TQvlSortDef& IndexDef);
  bool RecordFieldsEqual(const uint8_t* RecordPtr1, const uint8_t* RecordPtr2);
  // Every level's column is NULL in the record (true without levels).
  bool IsSortInfoNull(const uint8_t* RecordPtr, const TQvlSortDef& SortDef);
  // File-layer compare callbacks: the signed Int32 at the offsets, and the
  // length-prefixed wide word (case-insensitive) followed by its Int32.
  static int16_t DataFileOnCompareKeys(const void* Key1, int16_t Offset1, const void* Key2, int16_t Offset2,
                                       const void* CompareInfo);
  static int16_t CompareFTKeys(const void* Key1, int16_t Offset1, const void* Key2, int16_t Offset2,
                               const void* CompareInfo);

  // The entry of a key text (levels split at Separator) with RecordNo into
  // IndexInfo; missing levels get their type's minimum, or maximum for
  // RecordNo 2147483647 (ascending) or 1 (descending). 0, or -28 when the
  // index cannot be opened. A text that does not convert raises.
  int16_t StringToIndex(TQvlIndexNo IndexNo, const String& Str, int32_t RecordNo, char16_t Separator,
                        uint8_t* IndexInfo);
  // The key of RecBuffer as text ("a, b"); empty when the index cannot open.
  void IndString(const uint8_t* RecBuffer, TQvlIndexNo IndexNo, String& Str);
  // Writes the key parts of IndexInfo into the columns of Buffer.
  int16_t WriteIndexInfo(TQvlIndexNo IndexNo, const uint8_t* IndexInfo, uint8_t* Buffer);
  // Levels after the first LevelCount become their minimum or maximum.
  void CompleteIndexInfo(uint8_t* IndexInfo, TQvlIndexNo IndexNo, int16_t LevelCount, bool Upper);
  // tatIndex: a lower (First) or upper bound from IndStr; otherwise the
  // record number IndStr (46 when it is not a number).
  int16_t CalcRangeInfo(TQvlAccessType AccessType, TQvlIndexNo IndexNo, const String& IndStr, uint8_t* IndexInfo,
                        char16_t Separator, bool First);
  // 1 when TestIndexInfo lies outside the given bounds (null: none), else 0.
  int16_t TestFilterRange(TQvlIndexNo IndexNo, const uint8_t* RangeLowerIndexInfo,
                          const uint8_t* RangeUpperIndexInfo, const uint8_t* TestIndexInfo, uint8_t Options);

  // Record number of the record RecBuffer stands for in IndexNo; 0 none.
  int32_t LocateRecord(const uint8_t* RecBuffer, TQvlIndexNo IndexNo);
  // Record number of the record with RecordId; 0 when none.
  int32_t FindRecordId(int32_t RecordId);
  // The record-id expression key equal to (MatchKind 2) or following
  // (MatchKind 1) IdInfo, read into the record buffer: its record id; 0
  // when none; negative on failure.
  int32_t FindIdInfo(const String& IdInfo, int16_t& MatchKind);
  // Record id of record RecordNo (read into the record buffer); -64 without
  // a record-id column.
  int32_t ReadRecordId(int32_t RecordNo);
  // 1-based number of the first level of IndexNo on FieldNo with the
  // column's size, Pos its key offset; -1 when none (Pos -1 for a
  // calculated index).
  int16_t FindIndexField(int16_t FieldNo, TQvlIndexNo IndexNo, int32_t& Pos);
  // The index serving SortOrder: -6 when none (nothing recorded).
  int16_t FindIndex(const String& SortOrder, TQvlIndexFindOptions Options, bool Check, bool& Reverse);
  // -1 for every failure.
  TQvlSortNo FindIndex(const String& SortOrder, TQvlIndexFindOptions Options, bool& Reverse);
  TQvlSortNo FindIndex(const String& SortOrder, TQvlIndexFindOptions Options);
  TQvlSortNo FindIndex(const TQvlSortDef& IndexDef, TQvlIndexFindOptions Options);

  // Orders the bookmarks by IndexExpression.
  int16_t SortBookmarks(const String& IndexExpression, TQvlBookmarkList& Bookmarks);
  // Inserts RecNo at its place by index IndexNo.
  void InsertRecordIntoBookmarks(int32_t RecNo, TQvlBookmarkList& Bookmarks, TQvlIndexNo IndexNo);

  // Sets a Link column from a record-id text, appending the linked record
  // when no key is equal to or follows Text: the id written, 0 (empty text)
  // or a negative result (the field is then NULL).
  int32_t SetLinkFieldText(uint8_t* Buffer, int16_t ColumnNo, const String& Text);
  // Adds link-table records for the items of Text ("A / B"), creating the
  // related records that do not exist: 0, or the first failure.
  int16_t SetRelationFieldText(int16_t ColumnNo, const String& Text);

  // Set by the catalog's link model and the SQL layer.
  bool IsRelFile = false;
  bool HasLinkField = false;
  bool Temporary = false;
  TQvlRltnIdxSet DirectLinkSet;

 protected:
  // Number of the system index a name stands for; -9999 for none.
  int32_t GetSysIndexNoFromName(const String& IndexName);

  int16_t OpenIndexFile(TQvlIndexNo IndexNo);
  // Prepares a calculated definition's expression and fits its result type.
  void PrepareIndexCalculation(TQvlIndexFile& File);
  // Undoes and closes the index, removes it and deletes its file.
  void DeleteIndexFile(TQvlIndexNo IndexNo);
  void MarkIndexLost(TQvlIndexNo IndexNo, bool Lost);
  // 0 when no listener reads through index IndexNo (each is asked), else
  // -116 (recorded); the part of CheckIndexRemovable that asks no rights.
  int16_t CheckIndexUnused(TQvlIndexNo IndexNo);
  void AllocRecBuffer(int32_t Size);
  void FreeRecBuffer() { FRecBuffer.reset(); }
  void SetStdName(String Value) { FStdName = std::move(Value); }
  // The next entry of a bulk build; sorts a new batch of records when the
  // sorter is empty. False when no record is left.
  bool SupplyIndexEntries(TBulkInsertInfo& Info, uint8_t* Entry, int32_t& EntrySize);
  // Key bytes per sorted batch of a bulk build (kQvlIndexBuildBatchBytes
  // unless a test sets a smaller batch).
  void SetIndexBuildBatchBytes(int64_t Value) { FIndexBuildBatchBytes = Value > 0 ? Value : 1; }

  TQvlServices* FServices;
  std::unique_ptr<TQvlColumnDefs> FColumnDefs;
  uint16_t FRights = 0;
  bool FUseEditLocks = true;
  int16_t FRecordIdFieldNo = 0;
  bool FHasMemo = false;
  bool FHasBlob = false;
  TQvlCalculationPurposes FCalculationPurposes;
  TQvlIndexNo FInrIndexNo = 0;
  TQvlIndexNo FIdIndexNo = 0;
  TQvlIndexNo FPrimIndexNo = 0;
  int16_t FLastIndexNo = -1;
  TQvlRltnIdxSet FBaseRelations;
  bool FUpdating = false;
  TQvlRltnIdx FRltnIdx = 0;

  // Pins the key layout of File's definition while it lives: the compares
  // of the tree operations meanwhile skip the layout check, and the tree
  // compares the keys inline where every level is an Int32 part. Both are
  // taken back when the pin ends, also when the operation throws.
  class TKeyLayoutPin {
   public:
    TKeyLayoutPin(TQvlRelation& Relation, TQvlIndexFile& File);
    ~TKeyLayoutPin();
    TKeyLayoutPin(const TKeyLayoutPin&) = delete;
    TKeyLayoutPin& operator=(const TKeyLayoutPin&) = delete;

   private:
    TQvlRelation& FRelation;
    // The file whose tree was lent an order; its tree is asked for again at
    // the end, since an operation may replace it.
    TQvlIndexFile* FFile = nullptr;
  };

 private:
  template <class F>
  void Dispatch(F&& Call);
  // GetAsStringW of a memo or wide-memo column (Type): the memo's text;
  // a negative code (recorded) when it cannot be read.
  int16_t GetMemoText(const uint8_t* Buffer, int16_t ColumnNo, int16_t Type, String& S);
  // What comparing one level of two entries needs, taken from the level and
  // its column once per definition.
  struct TKeyLevel {
    TQvlSortDefItem Item;
    const TQvlColumnDef* Column = nullptr;
    const TQvlDataType* ColumnDataType = nullptr;
    uint32_t ColumnOptions = 0;
    int16_t ColumnSize = 0;
    bool HasNullByte = false;
    // A string level whose parts keep their real length.
    bool VarText = false;
    uint32_t LocaleId = 0;
    uint8_t StrOptions = 0;
    // An Int32 part compared in place: 1 without a null byte (4 bytes),
    // 2 with a leading null byte (5 bytes); 0 for the general comparison.
    uint8_t Int32Part = 0;
    // An 8-bit text part of the built-in collation (its null byte, when it
    // has one, first): its length prefix's width, 0 for the general path.
    uint8_t TextLengthWidth = 0;
  };
  // The levels of a definition compared lately (one per index in use);
  // rebuilt when the definition, the level or a level's column is not the
  // one it was made from.
  struct TKeyLayout {
    const TQvlSortDef* Def = nullptr;
    int16_t Level = 0;
    bool VarSize = false;
    int32_t Size = 0;
    std::vector<TKeyLevel> Levels;
    // When every level is an Int32 part that the key holds whole: the same
    // order for the tree to apply inline (Count 0: none).
    TQvlInt32KeyOrder Int32Order;
    // When the one level is an 8-bit text of the built-in collation: the
    // same order for the tree to apply inline (null: none).
    TQvlTextKeyOrder TextOrder;
    bool HasTextOrder = false;
  };
  const TKeyLayout& KeyLayout(const TQvlSortDef& Def) { return LayoutOf(Def); }
  TKeyLayout& LayoutOf(const TQvlSortDef& Def) {
    // Within one tree operation the definition cannot change.
    if (FPinnedLayout != nullptr && FPinnedLayout->Def == &Def) return *FPinnedLayout;
    return FindLayout(Def);
  }
  TKeyLayout& FindLayout(const TQvlSortDef& Def);
  static void SetInt32Order(TKeyLayout& Layout);
  static void SetTextOrder(TKeyLayout& Layout);
  [[gnu::always_inline]] static inline bool CompareTextParts(const uint8_t* X, const uint8_t* Y, int32_t RoomX, int32_t RoomY, const TKeyLevel& Level,
                               TStrCmpOptions Options, int& Result, int32_t& SizeX, int32_t& SizeY);
  // Checks Def's layout once for the tree operation that follows; its
  // compares then skip the check until UnpinKeyLayout.
  void PinKeyLayout(const TQvlSortDef* Def);
  void UnpinKeyLayout() { FPinnedLayout = nullptr; }
  // One tree operation of File with its key layout pinned; unpinned again
  // also when the operation throws.
  // With an Upper bound, Beyond receives (on 0) whether the entry delivered
  // lies after it, compared under the same pin.
  using TIndexFileOp = int16_t (TQvlIndexFile::*)(void*);
  // Op() with File's key layout pinned and the tree comparing by its Int32
  // order inline where the layout has one.
  template <class F>
  int16_t WithPinnedOrder(TQvlIndexFile& File, F&& Op);
  int16_t WithPinnedLayout(TQvlIndexFile& File, TIndexFileOp Op, uint8_t* Value, const uint8_t* Upper = nullptr,
                           bool* Beyond = nullptr);
  // The same under the read lock, once the index is known to be open.
  int16_t NavigateIndex(TQvlIndexNo IndexNo, TIndexFileOp Op, uint8_t* Value, const uint8_t* Upper = nullptr,
                        bool* Beyond = nullptr);
  // Compares two entries level by level; Directed applies the descending
  // flags and Options. Equal receives the number of leading equal levels.
  int CompareEntryKeys(const uint8_t* X, const uint8_t* Y, const TQvlSortDef& Def, bool Directed, uint8_t Options,
                       int32_t& Equal);
  static int CompareLayoutKeys(const TKeyLayout& Layout, const uint8_t* X, const uint8_t* Y, bool Directed,
                               uint8_t Options, int32_t& Equal);
  // An entry's first level in a form that sorts without the general
  // comparison (defined with EntryImage).
  struct TEntryImage;
  // The image of Entry's first level; Weights: the plain weight of each
  // 8-bit code under the level's collation options, every code from
  // PlainFrom to PlainTo weighing above 0. False when the level has no image.
  static bool EntryImage(const TKeyLayout& Layout, const uint8_t* Weights, uint8_t PlainFrom, uint8_t PlainTo,
                         const uint8_t* Entry, TEntryImage& Image);
  // The index's name, or "Index#n" without an index file.
  String GetIndexName(TQvlIndexNo IndexNo);
  bool IsObsoleteIndex(TQvlIndexNo IndexNo);

  int32_t FNotificationDisableCount = 0;
  // Not owned; registration order.
  std::vector<IRelationListener*> FClientAccessors;
  String FStdName;
  std::unique_ptr<uint8_t[]> FRecBuffer;
  // Indexes this relation marked lost (the index file keeps its own mark).
  std::bitset<kMaxIndexNo + 1> FLostIndexes;
  int64_t FIndexBuildBatchBytes = kQvlIndexBuildBatchBytes;
  // Scratch of the entry computations (a field image and an entry).
  std::vector<uint8_t> FFieldScratch;
  std::vector<uint8_t> FEntryScratch;
  // A table's indexes take turns in one statement (the checks and inserts of
  // a row): each keeps its layout while no more than this many alternate.
  static constexpr size_t kKeyLayoutSlots = 4;
  std::array<TKeyLayout, kKeyLayoutSlots> FKeyLayouts;
  size_t FNextLayoutSlot = 0;
  TKeyLayout* FPinnedLayout = nullptr;
};

// Writes Value (of DataType) into the field at Position: 0, or -81 when the
// number is outside the column's range (the field is then untouched).
int16_t WriteFieldValue(uint8_t* Buffer, uint8_t ColumnType, int32_t Position, const TQvlDataType& DataType,
                        const TQvlDataValue& Value, int16_t Level, bool HasNullByte, int16_t Size);
// Engine error 81 for Value (of DataType) that WriteFieldValue refused for a
// field of ColumnType named TypeName: the value, the name and the limits.
EQvlEngine FieldRangeError(int16_t ColumnType, const String& TypeName, const TQvlDataType& DataType,
                           const TQvlDataValue& Value);
// Whether a key column of OtherColumnType may be matched with one of
// ColumnType.
bool IsLinkTypeCompatible(int16_t ColumnType, int16_t OtherColumnType);

}  // namespace engine
