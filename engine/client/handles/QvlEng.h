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

// A new local session: its handle, -53 when none can be registered (a
// location with "@" too, until remote sessions are offered here), or the
// negative answer of its initialisation (the session is then freed).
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
}  // namespace engine
