// The engine as a flat set of functions on small integer handles: what every
// family of functions shares (handle kinds and their classification, result
// codes with their texts, the interface's constants).
#pragma once

#include <cstdint>

#include "engine/client/handles/QvlTypes.h"

namespace engine {

// The interface version (8.2.0) and the current table level.
inline constexpr int16_t kQvlEngVersion = 8200;
inline constexpr int16_t kQvlCurrentTableLevel = 6;

// Handle classes: -1 invalid, 1 an object of a local session, 2 of a remote
// session (the call is forwarded unchanged).
inline constexpr int16_t kQvlHdlInvalid = -1;
inline constexpr int16_t kQvlHdlLocal = 1;
inline constexpr int16_t kQvlHdlRemote = 2;

// Invalid-handle results of the families.
inline constexpr int16_t kQvlInvalidRltnHdl = -17;
inline constexpr int16_t kQvlInvalidTableHdl = -101;
inline constexpr int16_t kQvlInvalidStmtHdl = -104;
inline constexpr int16_t kQvlInvalidSessionHdl = -105;
// A local engine failure and any other failure of a call.
inline constexpr int16_t kQvlEngineFailure = -100;
inline constexpr int16_t kQvlUnexpectedFailure = -102;

// -1 for no session under the handle, 1 for a local, 2 for a remote one.
int16_t ClassifySessionHdl(int16_t SessHdl);
// -1 unless the handle's session exists and is open; 2 for a remote
// session's relation (taken as valid); 1 when the relation is registered.
int16_t ClassifyRltnHdl(int16_t RltnHdl);
// Below 65,536: 1 when the cursor slot of the handle is in use, else -1.
// From 65,536: 2 when a remote session is registered under handle div
// 65,536, else -1 (there is no object to reach).
int16_t ClassifyTableHdl(int32_t TableHdl);
// From 1 to 65,535: 1 when the statement list holds a statement at position
// handle - 1, else -1. From 65,536: 2 when a remote session is registered
// under handle div 65,536, else -1. 0 and below: -1.
int16_t ClassifyStmtHdl(int32_t StmtHdl);

// The text of a result code ("Unknown error" for codes without one) into
// ErrorMsg, cut at MaxLen characters and terminated (MaxLen + 1 units); a
// nil buffer or a negative MaxLen gets nothing. Always 0.
int16_t QvlGetErrorMsg(int32_t QvlError, char16_t* ErrorMsg, int16_t MaxLen);
int16_t QvlGetVersion();
int16_t QvlGetCurrentTableLevel();

// ---- Sessions and databases ----
// Open flags of QvlSessOpenDb.
inline constexpr uint16_t kQvlOpenReadOnly = 1;
inline constexpr uint16_t kQvlOpenExclusive = 2;
inline constexpr uint16_t kQvlOpenDeepFlush = 4;
inline constexpr uint16_t kQvlOpenSharedReadOnly = 8;

// A new session, remote for a location with "@" (database@server), else local:
// its handle, -53 when none can be registered, or the negative answer of
// its initialisation (the session is then freed).
int16_t QvlCreateSession(const char16_t* Location);
// Closes the session's table handles, deletes its statements and frees it.
int16_t QvlSessDelete(int16_t SessHdl);
// 0, -58 when there is no database at Location, else -53.
int16_t QvlSessOpenDb(int16_t SessHdl, const char16_t* Location, const char16_t* UserName,
                      const char16_t* Password, int32_t CacheSize, uint16_t Attributes);
// Deletes the session's statements, closes its table handles and its
// database: 0.
int16_t QvlSessCloseDb(int16_t SessHdl);
// DbType 0 a directory, 1 a single file; SecurityLevel the encryption
// method. 0, or -54 with the failure as last error.
int16_t QvlSessCreateDatabase(int16_t SessHdl, int16_t DbType, const char16_t* DbName, int16_t ManagementLevel,
                              int16_t SecurityLevel, const char16_t* Key);
// A catalog failure gives -63.
int16_t QvlSessBeginTransaction(int16_t SessHdl);
int16_t QvlSessEndTransaction(int16_t SessHdl);
int16_t QvlSessCancelTransaction(int16_t SessHdl);
// 1 while a transaction of the session's database runs, else 0; -107 for
// a remote session.
int16_t QvlSessInTransaction(int16_t SessHdl);
// ErrCode: the negated last engine message code; the text into ErrMsg.
int16_t QvlSessGetLastError(int16_t SessHdl, int16_t* ErrCode, char16_t* ErrMsg, int16_t MaxLen);
// The last error's source line into ErrMsg; the result is its position.
int16_t QvlSessGetLastErrorPos(int16_t SessHdl, char16_t* ErrMsg, int16_t MaxLen);
// A failure of the deletion gives -51.
int16_t QvlSessDeleteDatabase(int16_t SessHdl, const char16_t* DbName, const char16_t* Key);
// DbType 0 a directory, 1 a single file. 0, or -100 with the failure as
// last error.
int16_t QvlSessBackupDatabase(int16_t SessHdl, int16_t DbType, const char16_t* BackupPath);
int16_t QvlSessCompressDatabase(int16_t SessHdl);
// Table openings: the relation handle; -2 out of memory, -12 wrong
// password, -1 any other failure, -102 for an exception (last error 123).
int16_t QvlSessAddTable(int16_t SessHdl, const char16_t* TablePath);
// The exclusive right (256) on a shared database whose files cannot be
// opened exclusively: -100 with last error 117.
int16_t QvlSessOpenTable(int16_t SessHdl, const char16_t* TableName, const char16_t* Key, uint16_t Rights,
                         int16_t WithRelTables, int16_t Force);
int16_t QvlSessCloseUnneededTables(int16_t SessHdl);
// 0; -12 for a wrong password, -51 for any other failure.
int16_t QvlSessDeleteTable(int16_t SessHdl, const char16_t* APathName, const char16_t* AKey);
// 1 or 0.
int16_t QvlSessExistsTable(int16_t SessHdl, const char16_t* TableName);
// A failure gives -100.
int16_t QvlSessRemoveTable(int16_t SessHdl, const char16_t* TableName);
int16_t QvlSessRenameTable(int16_t SessHdl, const char16_t* OldTableName, const char16_t* NewTableName,
                           const char16_t* Key);
// The relation handle of an open table, else the catalog's index answer.
int16_t QvlSessFindRltnHdl(int16_t SessHdl, const char16_t* Name);
// The length of the comma-separated table names; with MaxLen > 0 the text
// with ";" between the names goes into TableNames.
int32_t QvlSessGetTableNames(int16_t SessHdl, char16_t* TableNames, int32_t MaxLen);
// 1 for a single-file database, 0 for a directory.
int16_t QvlSessIsSingleFile(int16_t SessHdl);
// Local sessions only.
int16_t QvlSessGetIsolationLevel(int16_t SessHdl);
int16_t QvlSessSetSettings(int16_t SessHdl, bool CaseSensitive, bool CaretSwitch, bool AutoCreateIndexes,
                           int32_t LockingTimeout);
int16_t QvlSessSetSystemSettings(int16_t SessHdl, int32_t IndPageSize, int32_t BlobBlockSize);
int16_t QvlSessSetLogLevel(int16_t SessHdl, int16_t Level);
// Checks the relation (all relations for 0): a table handle on the
// result relation "CheckDatabase_Result", or -100 when there is none.
int32_t QvlSessCheckTable(int16_t SessHdl, int16_t RltnHdl, TQvlEngProgressFunc ProgFun);
int16_t QvlSessGetDbInfo(int16_t SessHdl, TQvlDatabaseInfo* DbInfo);
// 1 when another process changed a relation of the database since it was
// last looked at, else 0.
int16_t QvlSessRegisterModifications(int16_t SessHdl);
// Station, directories and the private folder (made owner-only; a failure
// to make it is ignored).
int16_t QvlSessSetNetParams(int16_t SessHdl, const TQvlNetParams* NetParams);
int16_t QvlSessGetDefaultNetParams(int16_t SessHdl, TQvlNetParams* NetParams);
// The function the engine asks for a table's password; nil for none.
int16_t QvlSessSetPasswordCallback(int16_t SessHdl, TQvlEngPasswordFunc Callback);

// ---- Relations ----
// The relation's name (with its path when FullName), cut to TextLen.
int16_t QvlRltnGetName(int16_t RltnHdl, char16_t* Name, int16_t TextLen, bool FullName);
// The record count (0 for a negative one); an invalid handle gives -101.
int32_t QvlRltnRecordCount(int16_t RltnHdl);
// A relation still in use gives -51.
int16_t QvlRltnClose(int16_t RltnHdl);
// The names of the relation's indexes joined by ",".
int16_t QvlRltnGetIndexNames(int16_t RltnHdl, char16_t* Names, int16_t MaxLen);
// The stored name of an index; -16 when it has none, -100 for a failure.
int16_t QvlRltnGetRealIndexName(int16_t RltnHdl, const char16_t* IndexName, char16_t* RealIndexName,
                                int16_t MaxLen);
int16_t QvlRltnGetCheckCount(int16_t RltnHdl);
int16_t QvlRltnGetIntegrityRuleCount(int16_t RltnHdl);
// Index from 0; -16 outside the constraints. ConstraintType is left as the
// caller set it.
int16_t QvlRltnGetCheckSpec(int16_t RltnHdl, int16_t Index, TQvlCheckSpec* CheckSpec);
// Index from 1; -10 outside the foreign keys. Insert and update action both
// receive the key's update action.
int16_t QvlRltnGetIntegrityRuleSpec(int16_t RltnHdl, int16_t Index, TQvlIntegrityRuleSpec* Spec);

// Base tables only (else -17): file name, level, collation, encryption
// method and capacity.
int16_t QvlRltnGetTableInfo(int16_t RltnHdl, TQvlTableInfo* TableInfo);
// The index's definition text into Desc; 2 for the primary index, 1 for
// a unique one, else 0; -16 for an unknown index, -32 when its file cannot
// be opened.
int16_t QvlRltnGetIndexDesc(int16_t RltnHdl, const char16_t* Name, char16_t* Desc, int16_t MaxLen, bool Readable,
                            bool IncludeLen);
// Base tables only (else -17); a failure gives -18 with the reason as last
// error.
int16_t QvlRltnCreateIndex(int16_t RltnHdl, const char16_t* Name, const char16_t* Desc, bool MustBeUnique,
                           int32_t Capacity, TQvlEngProgressFunc ProgFun);
// Base tables only (else -17); -16 for an unknown index, -48 when it cannot
// be deleted.
int16_t QvlRltnDeleteIndex(int16_t RltnHdl, const char16_t* Name);
// Rebuilds the named index, or without a name all indexes of the table and
// of the link tables of its relation columns; -16 for an unknown index, -100
// for a failure (the others are still rebuilt).
int16_t QvlRltnRefreshIndex(int16_t RltnHdl, const char16_t* IndexName, TQvlEngProgressFunc ProgFun);
int16_t QvlRltnRecalcAutoInc(int16_t RltnHdl);
// Switches the relation's record edit locks; -105 for an invalid handle.
int16_t QvlRltnActivateEditLocks(int16_t RltnHdl, bool Value);
// The file name of the link table of the relation column FieldName.
int16_t QvlRltnGetRelationTableName(int16_t RltnHdl, const char16_t* FieldName, char16_t* TableName,
                                    int16_t MaxLen);

// The relation's parent in the link model: its relation handle (0 for
// none) with the parent and child index descriptions, or the relation
// column's name for a link table; -103 when a text does not fit.
int16_t QvlRltnGetParentRltn(int16_t RltnHdl, char16_t* ParentFields, char16_t* ChildFields, int16_t ParentMaxLen,
                             int16_t ChildMaxLen);
// The parent link with MasterRltnHdl as the primary relation: 2 when the
// parent is the master, 1 for another parent, else the parent answer; the
// primary relation is restored. -105 for an invalid handle.
int16_t QvlRltnGetMasterLink(int16_t RltnHdl, int16_t MasterRltnHdl, char16_t* ParentIndexDesc,
                             char16_t* ChildIndexDesc, int16_t ParentMaxLen, int16_t ChildMaxLen);

// ---- Full-text indexes of base tables (else -17) ----
int16_t QvlRltnGetFullTextIndexCount(int16_t RltnHdl);
// IndexNo from 1; -16 outside the indexes, -32 when the index cannot be
// opened (Name is filled in before).
int16_t QvlRltnGetFulltextIndexSpec(int16_t RltnHdl, int16_t IndexNo, TQvlFullTextIndexSpec* Spec);
// The table's answer: 0, -18 when it was not made, -32 when it cannot be
// opened afterwards.
int16_t QvlRltnCreateFullTextIndex2(int16_t RltnHdl, const char16_t* Name, const char16_t* Fields,
                                    const char16_t* Dictionary, const char16_t* Separators,
                                    TQvlEngProgressFunc2 ProgressFunc, void* ProgressParam);
// -16 for an unknown index.
int16_t QvlRltnRefreshFullTextIndex(int16_t RltnHdl, const char16_t* IndexName, TQvlEngProgressFunc2 ProgressFunc,
                                    void* ProgressParam);
// -16 for an unknown index, -48 when it cannot be deleted; -105 for an
// invalid handle.
int16_t QvlRltnDeleteFulltextIndex(int16_t RltnHdl, const char16_t* IndexName);
// The related relations of the relation columns, each name without its
// extension followed by a zero, and one more zero at the end; at most
// MaxLen units, the last of them zero.
int16_t QvlRltnFullTextIndexGetIndexNames(int16_t RltnHdl, char16_t* Names, int16_t MaxLen);
// The relation columns whose related relation is IndexHdl's, each name
// followed by a zero; at most MaxLen units and a terminating zero.
int16_t QvlRltnFullTextIndexGetRelationNames(int16_t RltnHdl, int16_t IndexHdl, char16_t* Names, int16_t MaxLen);
// The keyword-table full-text index of the relation column named in the
// definition, whose related relation is the definition's index table
// (-17 when that is not open; -10 with last error 50 for another column);
// the definition's counters are filled in, and open handles on the index
// table move to their first row. 0 or the build's negative answer.
int16_t QvlRltnCreateFullTextIndex(int16_t RltnHdl, TQvlFullTextDefinition* FullTextDefinition,
                                   TQvlEngProgressFunc Progress);

// ---- Table creation ----
// The column and key records (packed layouts of their own units).
struct TQvlFieldSpec;
struct TQvlKeySpec;
// Creates the table TableInfo->FileName from the column, key, check and
// foreign-key descriptions (Password is its key when it is encrypted), then
// opens and closes it once. 0; -14 when it cannot be created (a column type
// that is not accepted: last error 49 naming the column); -105 for an
// invalid session or a closed database.
int16_t QvlSessCreateTable(int16_t SessHdl, const TQvlTableInfo* TableInfo, const char16_t* Password,
                           int16_t AFieldCount, const TQvlFieldSpec* AFieldSpecs, int16_t AKeyCount,
                           const TQvlKeySpec* AKeySpecs, int16_t ACheckCount, const TQvlCheckSpec* ACheckSpecs,
                           int16_t AIntegrityRuleCount, const TQvlIntegrityRuleSpec* AIntegrityRuleSpecs);
// Changes the open table's structure; a field description with a positive
// No carries that old column over. Check texts swap brackets and braces
// when the table crosses level 5. -21 when it cannot be changed (keys,
// checks or foreign keys below level 4: last error 117), -17 for an
// invalid handle.
int16_t QvlRltnRestructure(int16_t RltnHdl, const TQvlTableInfo* TableInfo, const char16_t* NewKey,
                           int16_t AFieldCount, const TQvlFieldSpec* AFieldSpecs, int16_t AKeyCount,
                           const TQvlKeySpec* AKeySpecs, int16_t ACheckCount, const TQvlCheckSpec* ACheckSpecs,
                           int16_t AIntegrityRuleCount, const TQvlIntegrityRuleSpec* AIntegrityRuleSpecs,
                           TQvlEngProgressFunc ProgFun);
// ---- Table handles (cursors) ----
// Table handles of a remote session pass each call to its server.
struct TQvlTableUsage;
// A new table handle on the relation, named Name in messages: the lowest
// free one from 1 to 65,535; -2 when all are in use; -17 for an invalid
// relation handle.
int32_t QvlTableCreate(int16_t RltnHdl, const char16_t* Name);
// Closes and frees the cursor; a temporary relation under it lets the
// catalog close its unneeded relations. 0.
int16_t QvlTableDelete(int32_t TableHdl);
// Local handles only (any other gives -101); nil removes the callback.
int16_t QvlTableSetOnChange(int32_t TableHdl, TQvlEngTableCallback Callback);
int16_t QvlTableRefresh(int32_t TableHdl, bool CheckNet);

// Positioning: the cursor's answers (1 on a record, -11 for none, ...).
int32_t QvlTableFirst(int32_t TableHdl);
int32_t QvlTableLast(int32_t TableHdl);
int32_t QvlTableMoveBy(int32_t TableHdl, int32_t Delta);
int32_t QvlTableGetRecNo(int32_t TableHdl);
int32_t QvlTableSetRecNo(int32_t TableHdl, int32_t RecNo);
int32_t QvlTableGetRowCount(int32_t TableHdl);
int32_t QvlTableGetSequenceNo(int32_t TableHdl);
int32_t QvlTableSetSequenceNo(int32_t TableHdl, int32_t SequenceNo);
int16_t QvlTableIsSequenced(int32_t TableHdl);
int32_t QvlTableGotoMark(int32_t TableHdl, int32_t Delta, bool Restart);
// 0 when Bookmark1 comes first in the current order, 1 when equal, 2 when
// it comes after; -16 for an unknown index (IndexName empty: the current
// one) or an access kind without an order. The position is kept.
int16_t QvlTableCompareBookmarks(int32_t TableHdl, const char16_t* IndexName, int32_t Bookmark1, int32_t Bookmark2);

// Records and schema. A buffer smaller than the record gives -103.
int16_t QvlTableGetRecord(int32_t TableHdl, void* Buffer, int32_t RecBufSize, int32_t* CurRecno);
int16_t QvlTableSetRecord(int32_t TableHdl, const void* Buffer, int32_t RecBufSize);
int32_t QvlTableGetRecordSize(int32_t TableHdl);
int16_t QvlTableGetNumFields(int32_t TableHdl);
int16_t QvlTableGetFieldSpec(int32_t TableHdl, int16_t FieldNo, TQvlFieldSpec* FieldSpec);
// One spec per field into FieldSpecs (room for MaxCount); -103 when the
// fields do not fit.
int16_t QvlTableGetFieldSpecs(int32_t TableHdl, TQvlFieldSpec* FieldSpecs, int16_t MaxCount);
int16_t QvlTableGetDataType(int32_t TableHdl, int16_t FieldNo);
int16_t QvlTableGetEnumValue(int32_t TableHdl, int16_t FieldNo, const char16_t* EnumStr);
// 0 for a qualified name ("a.b") or an unknown one.
int16_t QvlTableGetFieldNo(int32_t TableHdl, const char16_t* Name);
int16_t QvlTableGetRltnHdl(int32_t TableHdl);
int16_t QvlTableGetRltnName(int32_t TableHdl, char16_t* RltnName, int16_t MaxLen, bool FullName);
int16_t QvlTableGetRltnVersion(int32_t TableHdl);
int16_t QvlTableGetUsage(int32_t TableHdl, TQvlTableUsage* TableUsage);
// "Nummer", "Markierung" or the current index's name, cut to TextLen.
int16_t QvlTableGetAccess(int32_t TableHdl, char16_t* AccessName, int16_t TextLen);
int16_t QvlTableCanModify(int32_t TableHdl);

// Editing: the cursor's answers.
int16_t QvlTableAppend(int32_t TableHdl);
int16_t QvlTableAppendDuplicate(int32_t TableHdl);
int16_t QvlTableAppendLinked(int32_t TableHdl, int32_t PrimaryHdl);
int16_t QvlTableAppendConfirm(int32_t TableHdl);
int16_t QvlTableAppendCancel(int32_t TableHdl);
int16_t QvlTableEdit(int32_t TableHdl);
int16_t QvlTableEditConfirm(int32_t TableHdl);
int16_t QvlTableEditCancel(int32_t TableHdl);
int16_t QvlTableDeleteRecord(int32_t TableHdl);
// -30 for a cursor that may not change records; a failure -100 with the
// relation's name as last error.
int16_t QvlTableEmpty(int32_t TableHdl);
int16_t QvlTableSetAutoNo(int32_t TableHdl, int32_t RecordId);
int32_t QvlTableGetAutoNo(int32_t TableHdl);
int16_t QvlTableSetNextRecordId(int32_t TableHdl, int16_t FieldNo, int32_t RecordId);
// On a link-table cursor: OldAutoNo below 1 appends (PrimAutoNo,
// NewAutoNo); else the link to OldAutoNo is replaced, or deleted when
// NewAutoNo is below 1; -11 when there is no such link.
int16_t QvlTableChangeRelEntry(int32_t TableHdl, int32_t PrimAutoNo, int32_t OldAutoNo, int32_t NewAutoNo);
// A new table handle on the links of the record (RecordBuf, nil: the
// current record) in the relation column AFieldName; -22, -10, or the
// opening's answer.
int32_t QvlTableCreateRelTable(int32_t TableHdl, const void* RecordBuf, const char16_t* AFieldName);

// Long values.
int32_t QvlTableInitGetBlob(int32_t TableHdl, int16_t FieldNo, int32_t MaxSize, uint16_t* BlobType);
int16_t QvlTablePerformGetBlob(int32_t TableHdl, void* BlobBuffer, int32_t Size);
int16_t QvlTableSetBlob(int32_t TableHdl, int16_t FieldNo, const void* Blob, int32_t Size);

// Indexes, ranges, filters and searching.
int16_t QvlTableSetIndex(int32_t TableHdl, const char16_t* IndexName, bool Reverse);
int16_t QvlTableSetSortOrder(int32_t TableHdl, const char16_t* SortOrder);
// Two key records of BufferSize bytes each (-103 when smaller than the
// record).
int16_t QvlTableSetRange(int32_t TableHdl, const void* RangeLower, const void* RangeUpper, int32_t BufferSize,
                         int16_t FieldCountStart, int16_t FieldCountEnd);
int16_t QvlTableClearRange(int32_t TableHdl);
// -44 with the reason as last error for a condition that does not compile.
int16_t QvlTableSetSQLFilter(int32_t TableHdl, const char16_t* SQLFilter, int16_t Mode, bool Background);
int16_t QvlTableActivateFilter(int32_t TableHdl, bool Active);
int16_t QvlTableSetWordFilter(int32_t TableHdl, const char16_t* FulltextIndexName, const char16_t* Words,
                              int16_t Mode);
int32_t QvlTableMarkFullText(int32_t TableHdl, const TQvlFullTextSearch* FullTextSearch, bool AndMarks,
                             TQvlEngProgressFunc ProgressFunc);
// The record whose key for the index matches RecordBuffer's on the first
// IndexItemCount levels: its number or a negative code; ExactMatch in and
// out. -16 for an unknown index.
int32_t QvlTableLocateRec2(int32_t TableHdl, const char16_t* IndexName, const void* RecordBuffer,
                           int16_t IndexItemCount, bool* ExactMatch);
int16_t QvlTableLocateRec3(int32_t TableHdl, const char16_t* SearchCondition, int16_t Mode);
int32_t QvlTableFindLinkedRecordId(int32_t TableHdl, int16_t FieldNo, const char16_t* IdInfo, int16_t* MatchKind);
int16_t QvlTableGetLinkInfo1(int32_t TableHdl, int16_t FieldNo, int32_t RecordId, char16_t* LinkInfo,
                             int16_t MaxLen);
// -50 when the cursor cannot be linked.
int16_t QvlTableLink(int32_t TableHdl, int32_t MasterTableHdl, int32_t RecNo, const char16_t* AStaticLink,
                     const char16_t* ASortBy);
int16_t QvlTableCheckReplacement(int32_t TableHdl, const char16_t* Replacement);
// The number of records visited; -60 for a failure.
int32_t QvlTableReplace(int32_t TableHdl, const char16_t* Selection, const char16_t* Replacement,
                        TQvlEngProgressFunc Prog, bool DoTrans);

// Marks and locks.
int16_t QvlTableAddMark(int32_t TableHdl, int32_t RecNo);
int16_t QvlTableRemoveMark(int32_t TableHdl, int32_t RecNo);
int16_t QvlTableIsMarked(int32_t TableHdl, int32_t RecNo);
int16_t QvlTableUnmark(int32_t TableHdl);
int16_t QvlTableDeleteMarkedRecs(int32_t TableHdl, TQvlEngProgressFunc Prog, bool DoTrans);
// LockType 1 a read lock, else a write lock; TimeOut 0 tries once. -47
// when the lock is not granted.
int16_t QvlTableLock(int32_t TableHdl, int16_t LockType, int32_t TimeOut);
int16_t QvlTableUnlock(int32_t TableHdl, int16_t LockType);

// ---- Statements ----
// Statement handles of a remote session pass each call to its server.
// A new statement in the session: the lowest free handle; -105 for an
// invalid session, -2 when all handles are in use.
int32_t QvlSessCreateStatement(int16_t SessHdl);
// 0, or -59 for a syntax error (then QvlStmtGetErrorPos).
int16_t QvlStmtSetSqlText(int32_t StmtHdl, const char16_t* SqlText);
int16_t QvlStmtAddParam(int32_t StmtHdl, const char16_t* ParamName, int16_t ParamType, int32_t ParamSpec);
int16_t QvlStmtClearParams(int32_t StmtHdl);
// ParamSize bytes of binary data, -1 for NULL, else a text.
int16_t QvlStmtSetParam(int32_t StmtHdl, const char16_t* ParamName, const char16_t* ParamValue, int32_t ParamSize);
// CursorType 0 static, 1 key set, 2 live result (others keep the type
// asked before); -64 when the statement cannot be prepared.
int16_t QvlStmtPrepare(int32_t StmtHdl, int16_t CursorType);
// The affected rows or the statement's negative answer.
int32_t QvlStmtExecute(int32_t StmtHdl);
// A table handle on the result ("ResultTable"), 0 without a result.
int32_t QvlStmtCreateResultTableHdl(int32_t StmtHdl);
int16_t QvlStmtGetErrorPos(int32_t StmtHdl, int32_t* Row, int32_t* Col);
int16_t QvlStmtUnprepare(int32_t StmtHdl);
int16_t QvlStmtDelete(int32_t StmtHdl);


// ---- Export and import through external tables ----
// The number of rows moved, -101 for an invalid handle, -107 for a remote
// one. An export that fails answers -204, an import -205, with the detail
// as the session's last error; a table that may not be modified gives -30
// (last error 34). A progress answer of 1 (export) or above 0 (import)
// stops the transfer: the export answers the rows so far, the import -205,
// both with last error 114. Condition (nil or empty for none) selects rows.
inline constexpr int32_t kQvlExportFailed = -204;
inline constexpr int32_t kQvlImportFailed = -205;
inline constexpr int16_t kQvlNotOnRemote = -107;

// Into a new engine table PathName of the session's catalog with the level
// and column definitions of the table's relation.
int32_t QvlTableExportToQvl(int32_t TableHdl, const char16_t* PathName, TColumnList TargetColumns,
                            const char16_t* Condition, TQvlEngProgressFunc ProgFun);
// Delimited text; a column for each field whose map entry is positive.
int32_t QvlTableExportToText(int32_t TableHdl, const char16_t* FileName, char Quote, char Separator,
                             bool ColumnNames, TQvlCharSet CharSet, TColumnList TargetColumns,
                             const char16_t* Condition, TQvlEngProgressFunc ProgFun);
// A dBase file with the structure of the table's relation.
int32_t QvlTableExportToDBase(int32_t TableHdl, const char16_t* FileName, TQvlCharSet CharSet,
                              TColumnList TargetColumns, const char16_t* Condition, TQvlEngProgressFunc ProgFun);
// An XML data packet; a GUID column is declared as text of width 38.
int32_t QvlTableExportToXml(int32_t TableHdl, const char16_t* FileName, TColumnList TargetColumns,
                            const char16_t* Condition, TQvlEngProgressFunc ProgFun);
// From an engine table of the session's catalog. Reserved1, Reserved2 and
// Reserved3 are not used. KeepIds keeps the source's record ids and
// recalculates the counter afterwards. ProblemCount (may be nil) counts the
// rows that could not be converted or written.
int32_t QvlTableImportFromQvl(int32_t TableHdl, const char16_t* FileName, int32_t Reserved1, int32_t Reserved2,
                              TQvlBatchMode Mode, TColumnList ColumnMap, const char16_t* Condition,
                              bool Reserved3, bool KeepIds, TQvlEngProgressFunc ProgFun, int32_t* ProblemCount);
int32_t QvlTableImportFromText(int32_t TableHdl, const char16_t* FileName, TQvlBatchMode Mode, char Quote,
                               char Separator, bool ColumnNames, TQvlCharSet CharSet, TColumnList ColumnMap,
                               const char16_t* Condition, bool Reserved, bool KeepIds, TQvlEngProgressFunc ProgFun,
                               int32_t* ProblemCount);
int32_t QvlTableImportFromDBase(int32_t TableHdl, const char16_t* FileName, TQvlBatchMode Mode,
                                TQvlCharSet CharSet, TColumnList ColumnMap, const char16_t* Condition,
                                bool Reserved, bool KeepIds, TQvlEngProgressFunc ProgFun, int32_t* ProblemCount);

// ---- The procedural language ----
// Token buffers hold an Int32 length n and the n bytes of the compiled
// expression. With TableHdls empty every relation of the catalog is
// available and there is no primary one; a handle that is not a local table
// handle gives -101. A remote session's server compiles a condition
// (request 1030, with the session's own table handles only); remote
// sessions answer -107 for an expression and -105 for evaluation and
// procedures, which are local only.
// The result's column type; -103 when Size < n + 4, -7 for a compile error
// (last error set), -105 for an invalid session or a closed database.
int16_t QvlSessTokenize(int16_t SessHdl, uint16_t ContextClassId, TQvlTableHdlList TableHdls, void* Tokens,
                        const char16_t* Source, int32_t Size);
// A condition: 0; an empty Source leaves one zero byte; -100 for a compile
// error, -103 when n + 4 exceeds BufferSize.
int16_t QvlSessTokenizeSelection(int16_t SessHdl, TQvlTableHdlList TableHdls, uint16_t ContextClassId,
                                 void* Tokens, const char16_t* Source, int32_t BufferSize);
// Evaluates a token buffer into Result as a value of column type
// ResultType: that column type; -7 with last error for a failure, -103 when
// the value does not fit ResultSize bytes, -105 for an invalid session or a
// closed database.
int16_t QvlEvaluateExpression(int16_t SessHdl, uint16_t ContextClassId, TQvlTableHdlList TableHdls,
                              int16_t ResultType, const void* Tokens, void* Result, int32_t ResultSize);
// Runs ProcedureName on the context object ObjectId: 0 finished, 1 and 2
// stopped in the debugger (states 2 and 3), -203 any other state; -101 for
// an empty TableHdls, -105 as above. DebugMode 1 and 2 pass, others are 0.
// Empty AccessibleUnits: every module of the session's program, in order.
int16_t QvlExecuteProcedure(int16_t SessHdl, int32_t ObjectId, TQvlTableHdlList TableHdls,
                            const char16_t* AccessibleUnits, const char16_t* ProcedureName, int16_t DebugMode);
// Kept for callers of the jobs interface: they do nothing and answer 0.
int16_t QvlJobLoadProgram(int16_t SessHdl, const char16_t* ProgramName);
int16_t QvlJobUseUnit(int16_t SessHdl, const char16_t* UnitName);
int16_t QvlJobSelectContext(int16_t SessHdl, uint16_t ContextClassId);
int16_t QvlJobEvaluateSelection(int16_t SessHdl, int32_t Value, TQvlTableHdlList TableHdls, void* Buffer);
}  // namespace engine
