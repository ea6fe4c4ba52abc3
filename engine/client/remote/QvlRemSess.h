// The remote session: an engine session that stands for a database on a
// database server. Each request method sends one request over the server's
// pipe and reads one reply in the calling thread; handles are translated
// between the client's numbering and the server's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/client/handles/QvlTypes.h"
#include "engine/client/remote/QvlNPipeComm.h"
#include "engine/client/remote/QvlRemRecords.h"
#include "engine/storage/base/mkUtils.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "engine/tables/relation/QvlSession.h"
#include "platform/rtl/String.h"

namespace engine {

// Transport results of a request.
inline constexpr int16_t kQvlResultNotSupported = -107;
inline constexpr int16_t kQvlResultTimeout = -106;
inline constexpr int16_t kQvlResultCommError = -108;
inline constexpr int16_t kQvlResultVersionMismatch = -202;
// The interface version both ends must share, and the server's pipe name.
inline constexpr int16_t kQvlInterfaceVersion = 8200;
inline constexpr char16_t kQvlServerPipeName[] = u"QuorvelServer6";

// The request codes of the wire protocol, one per server call; the numbers
// are the protocol and never change.
enum TQvlRequestCode : int16_t {
  kQvlReqCreateSession = 1,
  kQvlReqGetVersion = 2,
  kQvlReqGetErrorMsg = 3,
  kQvlReqGetHomeDirectory = 4,
  kQvlReqSetHomeDirectory = 5,
  kQvlReqGetLogLevel = 6,
  kQvlReqSetLogLevel = 7,
  kQvlReqGetThreadCount = 8,
  kQvlReqSetThreadCount = 9,
  kQvlReqGetDatabaseNames = 10,
  kQvlReqSetDatabaseNames = 11,
  kQvlReqSessCreateDatabase = 1000,
  kQvlReqSessOpenDb = 1001,
  kQvlReqSessCloseDb = 1002,
  kQvlReqSessDelete = 1003,
  kQvlReqSessIsSingleFile = 1004,
  kQvlReqSessGetTableNames = 1006,
  kQvlReqSessGetLastError = 1009,
  kQvlReqSessGetLastErrorPos = 1010,
  kQvlReqSessOpenTable = 1011,
  kQvlReqSessRenameTable = 1012,
  kQvlReqSessSetSystemSettings = 1013,
  kQvlReqSessBeginTransaction = 1015,
  kQvlReqSessCancelTransaction = 1016,
  kQvlReqSessEndTransaction = 1017,
  kQvlReqSessAddTable = 1018,
  kQvlReqSessCloseUnneededTables = 1020,
  kQvlReqSessDeleteTable = 1021,
  kQvlReqSessExistsTable = 1022,
  kQvlReqSessCheckTable = 1023,
  kQvlReqSessCompressDatabase = 1024,
  kQvlReqSessDeleteDatabase = 1025,
  kQvlReqSessGetDbInfo = 1026,
  kQvlReqSessRemoveTable = 1028,
  kQvlReqSessCopyStructure = 1029,
  kQvlReqSessCreateTable = 1031,
  kQvlReqSessSetNetParams = 1039,
  kQvlReqSessFindRltnHdl = 1040,
  kQvlReqSessSetSettings = 1041,
  kQvlReqSessCreateStatement = 1042,
  kQvlReqSessGetDefaultNetParams = 1055,
  kQvlReqSessBackupDatabase = 1057,
  kQvlReqRltnGetName = 2000,
  kQvlReqRltnGetParentRltn = 2001,
  kQvlReqRltnRestructure = 2004,
  kQvlReqRltnGetCheckCount = 2005,
  kQvlReqRltnGetCheckSpec = 2006,
  kQvlReqRltnGetFullTextIndexCount = 2007,
  kQvlReqRltnGetFulltextIndexSpec = 2008,
  kQvlReqRltnGetIndexNames = 2009,
  kQvlReqRltnFullTextIndexGetIndexNames = 2010,
  kQvlReqRltnGetIndexDesc = 2011,
  kQvlReqRltnCreateIndex = 2012,
  kQvlReqRltnDeleteIndex = 2013,
  kQvlReqRltnGetTableInfo = 2015,
  kQvlReqRltnDeleteFulltextIndex = 2016,
  kQvlReqRltnGetIntegrityRuleCount = 2017,
  kQvlReqRltnGetIntegrityRuleSpec = 2018,
  kQvlReqRltnGetMasterLink = 2019,
  kQvlReqRltnRefreshIndex = 2020,
  kQvlReqRltnIsAdlRltn = 2021,
  kQvlReqRltnCreateFullTextIndex = 2022,
  kQvlReqRltnCreateFullTextIndex2 = 2023,
  kQvlReqRltnRefreshFullTextIndex = 2024,
  kQvlReqRltnRecordCount = 2025,
  kQvlReqRltnFullTextIndexGetRelationNames = 2026,
  kQvlReqRltnGetInfo = 2027,
  kQvlReqRltnClose = 2028,
  kQvlReqRltnGetRelationTableName = 2030,
  kQvlReqRltnActivateEditLocks = 2033,
  kQvlReqTableCreate = 3000,
  kQvlReqTableDelete = 3001,
  kQvlReqTableAppend = 3002,
  kQvlReqTableAppendConfirm = 3003,
  kQvlReqTableAppendCancel = 3004,
  kQvlReqTableDeleteRecord = 3005,
  kQvlReqTableEdit = 3006,
  kQvlReqTableEditConfirm = 3007,
  kQvlReqTableEditCancel = 3008,
  kQvlReqTableFindLinkedRecordId = 3009,
  kQvlReqTableGetAccess = 3010,
  kQvlReqTableGetAccessIndex = 3011,
  kQvlReqTableGetNumFields = 3014,
  kQvlReqTableGetRowCount = 3015,
  kQvlReqTableFirst = 3019,
  kQvlReqTableLast = 3020,
  kQvlReqTableMoveBy = 3021,
  kQvlReqTableGetRecNo = 3022,
  kQvlReqTableMark = 3023,
  kQvlReqTableSetRecNo = 3024,
  kQvlReqTableGetFieldSpec = 3025,
  kQvlReqTableAppendWithIDInfo = 3027,
  kQvlReqTableAppendLinked = 3028,
  kQvlReqTableRecalc = 3030,
  kQvlReqTableClearRange = 3031,
  kQvlReqTableClone = 3032,
  kQvlReqTableCompareBookmarks = 3033,
  kQvlReqTableSetRange = 3035,
  kQvlReqTableSetWordFilter = 3037,
  kQvlReqTableGetMarks = 3038,
  kQvlReqTableGetMaxStrLen = 3039,
  kQvlReqTableLock = 3040,
  kQvlReqTableGotoAutoNo = 3041,
  kQvlReqTableGotoMark = 3042,
  kQvlReqTableExportToQvl = 3043,
  kQvlReqTableGetFieldName = 3045,
  kQvlReqTableGetBaseField = 3046,
  kQvlReqTableDeleteMarkedRecs = 3049,
  kQvlReqTableSetAccess = 3050,
  kQvlReqTableGetRltnHdl = 3052,
  kQvlReqTableGetIdInfo = 3053,
  kQvlReqTableGetAutoNo = 3054,
  kQvlReqTableCheckReplacement = 3055,
  kQvlReqTableReplace = 3056,
  kQvlReqTableGetNumMarks = 3057,
  kQvlReqTableLocateRec1 = 3058,
  kQvlReqTableLocateRec2 = 3059,
  kQvlReqTableGetUsage = 3060,
  kQvlReqTableToggleMark = 3061,
  kQvlReqTableUnlock = 3062,
  kQvlReqTableUnmark = 3063,
  kQvlReqTableGetRltnName = 3064,
  kQvlReqTableIsMarked = 3065,
  kQvlReqTableGetFieldNo = 3066,
  kQvlReqTableCreateRelTable = 3067,
  kQvlReqTableTokenize = 3069,
  kQvlReqTableChangeRelEntry = 3070,
  kQvlReqTableMarkDoubles = 3071,
  kQvlReqTableMarkFullText = 3072,
  kQvlReqTableLink = 3073,
  kQvlReqTableSetNextRecordId = 3074,
  kQvlReqTableAppendDuplicate = 3075,
  kQvlReqTableGetRecordSize = 3085,
  kQvlReqTableGetRecord = 3086,
  kQvlReqTableSetRecord = 3088,
  kQvlReqTableEmpty = 3089,
  kQvlReqTableGetEnumValue = 3090,
  kQvlReqTableCanModify = 3093,
  kQvlReqTableGetDataType = 3094,
  kQvlReqTableSetAutoNo = 3096,
  kQvlReqTableIsSequenced = 3098,
  kQvlReqTableActivateFilter = 3100,
  kQvlReqTableSetIndex = 3108,
  kQvlReqTableSetSQLFilter = 3109,
  kQvlReqTableGetSequenceNo = 3110,
  kQvlReqTableSetSequenceNo = 3111,
  kQvlReqTableSortMarkedRecs = 3112,
  kQvlReqTableGetRltnVersion = 3115,
  kQvlReqTableGetLinkInfo1 = 3116,
  kQvlReqTableRefresh = 3117,
  kQvlReqTableLocateRec3 = 3118,
  kQvlReqTableSetSortOrder = 3119,
  kQvlReqTableGetFieldSpecs = 3120,
  kQvlReqTableInitGetBlob = 3500,
  kQvlReqTableGetBlobChunk = 3501,
  kQvlReqTableDoneGetBlob = 3502,
  kQvlReqTableInitSetBlob = 3503,
  kQvlReqTableSetBlobChunk = 3504,
  kQvlReqTableDoneSetBlob = 3505,
  kQvlReqStmtGetErrorPos = 4000,
  kQvlReqStmtIsPrepared = 4001,
  kQvlReqStmtSetCompat = 4002,
  kQvlReqStmtUnprepare = 4003,
  kQvlReqStmtSetSqlText = 4004,
  kQvlReqStmtAddParam = 4005,
  kQvlReqStmtSetParam = 4006,
  kQvlReqStmtPrepare = 4007,
  kQvlReqStmtExecute = 4008,
  kQvlReqStmtCreateResultTableHdl = 4009,
  kQvlReqStmtDelete = 4010,
  kQvlReqStmtClearParams = 4011,
};
// Message kinds: the request marker, a final reply, a progress reply.
inline constexpr int16_t kQvlMsgRequest = 1;
inline constexpr int16_t kQvlMsgFinalReply = 2;
inline constexpr int16_t kQvlMsgProgressReply = 4;

// True for the requests that carry a password or key: they go only to a
// checked server and are wiped from the buffer after the exchange.
bool QvlIsSecretRequest(int16_t Code);

class TQvlRemoteSession : public TQvlSession {
 public:
  static constexpr int32_t kStreamCapacity = 65536;

  // Location: the database path, "@" and the server name. Settings say
  // where pipes live and which server user is trusted.
  explicit TQvlRemoteSession(StringView Location, TQvlPipeSettings Settings = DefaultPipeSettings());
  ~TQvlRemoteSession() override;

  // True while connected to a server session.
  bool GetIsOpen() override { return FRemoteSessHdl > 0; }
  // Connects and asks the server for a session on the database path: the
  // server's session handle, the server's negative answer (-202 for another
  // interface version) or -106 when the server cannot be reached.
  int16_t Initialize(int16_t SessionHdl) override;
  // Disconnects; the remote session handle becomes 0.
  void Uninitialize() override;

  const String& Location() const { return FLocation; }
  // Text before the first "@", and after it.
  String DatabasePath() const;
  String ServerName() const;
  int16_t RemoteSessHdl() const { return FRemoteSessHdl; }
  int16_t LocalSessHdl() const { return FLocalSessHdl; }
  int16_t LastRequestNo() const { return FLastRequestNo; }
  int32_t CountRequests() const { return FCountRequests; }
  // The read time-out of every reply, in milliseconds.
  void SetServerTimeout(int32_t Milliseconds);
  // The one message buffer, as it is between requests.
  const TmkMemoryStream& Stream() const { return *FStream; }
  // When the last final reply came, on one clock of all remote sessions: a
  // stamp above ReplyStamp() taken before a call tells that the reply
  // answered the call. And the first Int16 of its contents: its result (an
  // Int32 result's low half, which a negative code keeps).
  uint64_t LastReplyStamp() const { return FLastReplyStamp; }
  int16_t LastReplyResult() const { return FLastReplyResult; }
  // The stamp of the latest final reply of any remote session.
  static uint64_t ReplyStamp() { return FReplyStamp.load(std::memory_order_relaxed); }
  // The last error of a call that failed in this client (a transport
  // failure, arguments refused before anything was sent, a request not
  // offered), which the server cannot know: engine message Code with Text.
  // While held, the last-error requests answer it instead of asking the
  // server; a later failure answered by the server drops it.
  void HoldClientError(int16_t Code, const String& Text);
  void DropClientError() { FClientError.reset(); }

  // Handle translation between this client's numbering and the server's.
  static int16_t RltnHdlToServer(int16_t RemoteSessHdl, int32_t RltnHdl);
  static int16_t RltnHdlFromServer(int16_t LocalSessHdl, int16_t Value);
  static int32_t TableHdlToServer(int32_t Hdl);
  static int32_t TableHdlFromServer(int16_t LocalSessHdl, int32_t Value);

  // Requests.
  int16_t QvlGetVersion();
  int16_t QvlSessDelete();
  int16_t QvlSessCreateDatabase(int16_t DbType, const char16_t* DbName, int16_t ManagementLevel,
                                int16_t SecurityLevel, const char16_t* Key);
  int16_t QvlSessOpenDb(const char16_t* UserName, const char16_t* Password, uint16_t Attributes);
  int16_t QvlSessOpenTable(const char16_t* TableName, const char16_t* Key, uint16_t Rights,
                           int16_t WithRelTables, int16_t Force);
  int16_t QvlSessRenameTable(const char16_t* OldTableName, const char16_t* NewTableName,
                             const char16_t* Key);
  int16_t QvlSessDeleteTable(const char16_t* APathName, const char16_t* AKey);
  // DbName: the text before an "@" is sent.
  int16_t QvlSessDeleteDatabase(const char16_t* DbName, const char16_t* Key);
  // Progress replies call ProgressFunc (when given) with Param until the
  // final reply brings the result.
  int16_t QvlRltnCreateFullTextIndex2(int32_t RltnHdl, const char16_t* Name, const char16_t* Fields,
                                      const char16_t* Dictionary, const char16_t* Separators,
                                      TQvlProgressFunc2 ProgressFunc, void* ProgressParam);
  int16_t QvlRltnRefreshFullTextIndex(int32_t RltnHdl, const char16_t* IndexName,
                                      TQvlProgressFunc2 ProgressFunc, void* ProgressParam);
  // Server administration: a transport failure or a negative answer raises
  // platform::rtl::Exception with the operation's text.
  int16_t QvlGetErrorMsg(int16_t QvlError, char16_t* ErrorMsg, int16_t MaxLen);
  String GetHomeDirectory();
  void SetHomeDirectory(StringView Directory);
  int16_t GetLogLevel();
  void SetLogLevel(int16_t Level);
  int16_t GetThreadCount();
  void SetThreadCount(int16_t Count);
  String GetDatabaseNames();
  void SetDatabaseNames(StringView Names);

  // Session requests; outputs go into the caller's buffers as the handle
  // interface's local forms fill them.
  int16_t QvlSessCloseDb();
  int16_t QvlSessIsSingleFile();
  // The length of the whole list; at most MaxLen units of it (and a zero)
  // into TableNames when MaxLen > 0.
  int32_t QvlSessGetTableNames(char16_t* TableNames, int32_t MaxLen);
  int16_t QvlSessGetLastError(int16_t* ErrCode, char16_t* ErrMsg, int16_t MaxLen);
  int16_t QvlSessGetLastErrorPos(char16_t* ErrMsg, int16_t MaxLen);
  int16_t QvlSessSetSystemSettings(int32_t IndPageSize, int32_t BlobBlockSize);
  int16_t QvlSessBeginTransaction();
  int16_t QvlSessCancelTransaction();
  int16_t QvlSessEndTransaction();
  int16_t QvlSessAddTable(const char16_t* TablePath);
  int16_t QvlSessCloseUnneededTables();
  int16_t QvlSessExistsTable(const char16_t* TableName);
  int32_t QvlSessCheckTable(int16_t RltnHdl);
  int16_t QvlSessCompressDatabase();
  int16_t QvlSessGetDbInfo(TQvlDatabaseInfo* DbInfo);
  int16_t QvlSessRemoveTable(const char16_t* TableName);
  int16_t QvlSessCreateTable(const TQvlTableInfo& TableInfo, const char16_t* Password, int16_t AFieldCount,
                             const TQvlFieldSpec* AFieldSpecs, int16_t AKeyCount, const TQvlKeySpec* AKeySpecs,
                             int16_t ACheckCount, const TQvlCheckSpec* ACheckSpecs, int16_t AIntegrityRuleCount,
                             const TQvlIntegrityRuleSpec* AIntegrityRuleSpecs);
  int16_t QvlSessSetNetParams(const TQvlNetParams& NetParams);
  int16_t QvlSessFindRltnHdl(const char16_t* Name);
  int16_t QvlSessSetSettings(bool CaseSensitive, bool CaretSwitch, bool AutoCreateIndexes, int32_t LockingTimeout);
  int16_t QvlSessGetDefaultNetParams(TQvlNetParams* NetParams);
  int16_t QvlSessBackupDatabase(int16_t DbType, const char16_t* BackupPath);

  // Session requests the handle interface never sends.
  int16_t QvlSessGetRltnHdl(int16_t Index);
  int16_t QvlSessSetPrimaryRltn(int16_t RltnHdl);
  int16_t QvlSessCheckStaticLink(const char16_t* Source);
  // The links' length; at most min(length, MaxLen) units of them (and a
  // zero) into Links.
  int16_t QvlSessGetStaticLinks(char16_t* Links, int16_t MaxLen);
  // TableHdls: Count table handles of this session, sent translated; at
  // most BufferSize token bytes come back into Tokens.
  int16_t QvlSessTokenizeSelection(int32_t Count, const int32_t* TableHdls, int16_t ContextClassId,
                                   const char16_t* Source, char* Tokens, int32_t BufferSize);
  // The handle block goes as the caller holds it: Int32 count, then the
  // handles' bytes length-prefixed, untranslated.
  int16_t QvlSessTokenize(int16_t ContextClassId, int32_t Count, const int32_t* TableHdls, const char16_t* Source,
                          char* Tokens, int32_t Size);
  int16_t QvlCheckIndexDescription(int16_t RltnHdl, const char16_t* Source);
  // When the answer is not negative: Name (at most 44 units and a zero),
  // key size, order, height, capacity and page size.
  int16_t QvlIndexGetInfo(int16_t RltnHdl, const char16_t* IndexName, char16_t* Name, uint16_t* KeySize,
                          uint16_t* Order, uint16_t* Height, int64_t* Cap, int32_t* PageSize);
  int16_t QvlEnableBreak(bool Switch);
  int16_t QvlSetProjectDir(std::string_view ProjectDir);

  // Relation requests.
  int16_t QvlRltnGetName(int16_t RltnHdl, char16_t* Name, int16_t TextLen, bool FullName);
  // A positive answer (the parent relation) comes back in this client's
  // numbering.
  int16_t QvlRltnGetParentRltn(int16_t RltnHdl, char16_t* ParentFields, char16_t* ChildFields,
                               int16_t ParentMaxLen, int16_t ChildMaxLen);
  int16_t QvlRltnRestructure(int16_t RltnHdl, const TQvlTableInfo& TableInfo, const char16_t* NewKey,
                             int16_t AFieldCount, const TQvlFieldSpec* AFieldSpecs, int16_t AKeyCount,
                             const TQvlKeySpec* AKeySpecs, int16_t ACheckCount, const TQvlCheckSpec* ACheckSpecs,
                             int16_t AIntegrityRuleCount, const TQvlIntegrityRuleSpec* AIntegrityRuleSpecs);
  int16_t QvlRltnGetCheckCount(int16_t RltnHdl);
  int16_t QvlRltnGetCheckSpec(int16_t RltnHdl, int16_t Index, TQvlCheckSpec* CheckSpec);
  int16_t QvlRltnGetFullTextIndexCount(int16_t RltnHdl);
  int16_t QvlRltnGetFulltextIndexSpec(int16_t RltnHdl, int16_t IndexNo, TQvlFullTextIndexSpec* Spec);
  int16_t QvlRltnGetIndexNames(int16_t RltnHdl, char16_t* Names, int16_t MaxLen);
  int16_t QvlRltnFullTextIndexGetIndexNames(int16_t RltnHdl, char16_t* Names, int16_t MaxLen);
  int16_t QvlRltnGetIndexDesc(int16_t RltnHdl, const char16_t* Name, char16_t* Desc, int16_t MaxLen, bool Readable,
                              bool IncludeLen);
  int16_t QvlRltnCreateIndex(int16_t RltnHdl, const char16_t* Name, const char16_t* Desc, bool MustBeUnique);
  int16_t QvlRltnDeleteIndex(int16_t RltnHdl, const char16_t* Name);
  int16_t QvlRltnGetTableInfo(int16_t RltnHdl, TQvlTableInfo* TableInfo);
  int16_t QvlRltnDeleteFulltextIndex(int16_t RltnHdl, const char16_t* IndexName);
  int16_t QvlRltnGetIntegrityRuleCount(int16_t RltnHdl);
  int16_t QvlRltnGetIntegrityRuleSpec(int16_t RltnHdl, int16_t Index, TQvlIntegrityRuleSpec* Spec);
  int16_t QvlRltnGetMasterLink(int16_t RltnHdl, int16_t MasterRltnHdl, char16_t* ParentIndexDesc,
                               char16_t* ChildIndexDesc, int16_t ParentMaxLen, int16_t ChildMaxLen);
  int16_t QvlRltnRefreshIndex(int16_t RltnHdl, const char16_t* IndexName);
  int16_t QvlRltnIsAdlRltn(int16_t RltnHdl);
  // The server's definition (with its counters) replaces the caller's.
  int16_t QvlRltnCreateFullTextIndex(int16_t RltnHdl, TQvlFullTextDefinition* FullTextDefinition);
  int32_t QvlRltnRecordCount(int16_t RltnHdl);
  // IndexHdl, a relation of this session, is sent in the server's numbering.
  int16_t QvlRltnFullTextIndexGetRelationNames(int16_t RltnHdl, int16_t IndexHdl, char16_t* Names,
                                               int16_t MaxLen);
  int16_t QvlRltnClose(int16_t RltnHdl);
  int16_t QvlRltnGetRelationTableName(int16_t RltnHdl, const char16_t* FieldName, char16_t* TableName,
                                      int16_t MaxLen);
  int16_t QvlRltnActivateEditLocks(int16_t RltnHdl, bool Value);

  // Session and relation requests of the table family.
  // Key: the key of the copied table; it travels like a password.
  int16_t QvlSessCopyStructure(const char16_t* OldName, const char16_t* NewName, const char16_t* Key);
  int16_t QvlRltnGetInfo(int16_t RltnHdl, TQvlRltnInfo* Info);

  // Table requests. Table handles go in the server's numbering and handles
  // in results come back in this client's.
  int32_t QvlTableCreate(int16_t RltnHdl, const char16_t* Name);
  int16_t QvlTableDelete(int32_t TableHdl);
  int32_t QvlTableFindLinkedRecordId(int32_t TableHdl, int16_t FieldNo, const char16_t* IdInfo, int16_t* MatchKind);
  // No length is sent; the text is cut to TextLen here.
  int16_t QvlTableGetAccess(int32_t TableHdl, char16_t* AccessName, int16_t TextLen);
  int16_t QvlTableGetAccessIndex(int32_t TableHdl);
  int16_t QvlTableGetNumFields(int32_t TableHdl);
  int32_t QvlTableMoveBy(int32_t TableHdl, int32_t Delta);
  int32_t QvlTableMark(int32_t TableHdl, const char16_t* Expression, int16_t Mode);
  int32_t QvlTableSetRecNo(int32_t TableHdl, int32_t RecNo);
  int16_t QvlTableGetFieldSpec(int32_t TableHdl, int16_t Index, TQvlFieldSpec* FieldSpec);
  int16_t QvlTableAppendWithIDInfo(int32_t TableHdl, const char16_t* IdInfo);
  int16_t QvlTableAppendLinked(int32_t LinkedHdl, int32_t PrimaryHdl);
  int16_t QvlTableRecalc(int32_t TableHdl);
  int16_t QvlTableClearRange(int32_t TableHdl);
  int32_t QvlTableClone(int32_t TableHdl);
  int16_t QvlTableCompareBookmarks(int32_t TableHdl, const char16_t* IndexName, int32_t Bookmark1, int32_t Bookmark2);
  // Both key records go whole, BufferSize bytes each. Here and in the
  // record, locate and blob requests a nil buffer is refused (-103) unsent.
  int16_t QvlTableSetRange(int32_t TableHdl, const void* RangeLower, const void* RangeUpper, int32_t BufferSize,
                           int16_t FieldCountStart, int16_t FieldCountEnd);
  int16_t QvlTableSetWordFilter(int32_t TableHdl, const char16_t* FulltextIndexName, const char16_t* Words,
                                int16_t Mode);
  // The marks' count; at most MaxCount record numbers into RecNos.
  int32_t QvlTableGetMarks(int32_t TableHdl, int32_t* RecNos, int32_t MaxCount);
  int16_t QvlTableGetMaxStrLen(int32_t TableHdl, uint16_t Field);
  // TimeOut travels as Int16 (kept to its range).
  int16_t QvlTableLock(int32_t TableHdl, int16_t LockType, int32_t TimeOut);
  int32_t QvlTableGotoAutoNo(int32_t TableHdl, int32_t AutoNo);
  int32_t QvlTableGotoMark(int32_t TableHdl, int32_t Delta, bool Restart);
  int32_t QvlTableExportToQvl(int32_t TableHdl, const char16_t* PathName, TColumnList TargetColumns,
                              const char16_t* Condition);
  int16_t QvlTableGetFieldName(int32_t TableHdl, int16_t FieldNo, char16_t* Name, int16_t MaxLen);
  int16_t QvlTableGetBaseField(int32_t TableHdl, int16_t FieldNo, char16_t* TableName, int16_t TableNameMaxLen,
                               char16_t* ColumnName, int16_t ColumnNameMaxLen);
  int16_t QvlTableDeleteMarkedRecs(int32_t TableHdl, bool DoTrans);
  int16_t QvlTableSetAccess(int32_t TableHdl, const char16_t* Name, int16_t SwitchMarks);
  int16_t QvlTableGetRltnHdl(int32_t TableHdl);
  int16_t QvlTableGetIdInfo(int32_t TableHdl, char16_t* IdInfo, int16_t AMaxLen);
  int32_t QvlTableGetAutoNo(int32_t TableHdl);
  int16_t QvlTableCheckReplacement(int32_t TableHdl, const char16_t* Replacement);
  int32_t QvlTableReplace(int32_t TableHdl, const char16_t* Selection, const char16_t* Replacement, bool DoTrans);
  int32_t QvlTableGetNumMarks(int32_t TableHdl);
  int32_t QvlTableLocateRec1(int32_t TableHdl, const char16_t* IndexName, const char16_t* IndexStr,
                             int16_t IndexItemCount, bool* ExactMatch);
  // Asks the record size first (3085) and sends that many bytes of the
  // record; a negative size is the answer.
  int32_t QvlTableLocateRec2(int32_t TableHdl, const char16_t* IndexName, const void* RecordBuffer,
                             int16_t IndexItemCount, bool* ExactMatch);
  // The usage record's bytes, at most what the record holds.
  int16_t QvlTableGetUsage(int32_t TableHdl, TQvlTableUsage* TableUsage);
  int16_t QvlTableToggleMark(int32_t TableHdl);
  int16_t QvlTableUnlock(int32_t TableHdl, int16_t LockType);
  int16_t QvlTableUnmark(int32_t TableHdl);
  int16_t QvlTableGetRltnName(int32_t TableHdl, char16_t* RltnName, int16_t MaxLen, bool FullName);
  int16_t QvlTableIsMarked(int32_t TableHdl, int32_t RecNo);
  int16_t QvlTableGetFieldNo(int32_t TableHdl, const char16_t* Name);
  // Asks the record size first (3085); a nil record goes as an empty block
  // (the server then uses its current record).
  int32_t QvlTableCreateRelTable(int32_t TableHdl, const void* RecordBuf, const char16_t* AFieldName);
  int16_t QvlTableTokenize(int32_t TableHdl, std::string_view Tokens, const char16_t* Source, int32_t Size);
  int16_t QvlTableChangeRelEntry(int32_t TableHdl, int32_t PrimAutoNo, int32_t OldAutoNo, int32_t NewAutoNo);
  int32_t QvlTableMarkDoubles(int32_t TableHdl);
  int32_t QvlTableMarkFullText(int32_t TableHdl, const TQvlFullTextSearch& FullTextSearch, bool AndMarks);
  // A positive answer is a table handle and comes back translated.
  int32_t QvlTableLink(int32_t TableHdl, int32_t MasterTableHdl, int32_t RecNo, const char16_t* AStaticLink,
                       const char16_t* ASortBy);
  int16_t QvlTableSetNextRecordId(int32_t TableHdl, int16_t FieldNo, int32_t RecordId);
  int16_t QvlTableAppendDuplicate(int32_t TableHdl);
  // At most RecBufSize bytes of the record into Buffer.
  int16_t QvlTableGetRecord(int32_t TableHdl, void* Buffer, int32_t RecBufSize, int32_t* CurRecno);
  int16_t QvlTableSetRecord(int32_t TableHdl, const void* Buffer, int32_t RecBufSize);
  int16_t QvlTableEmpty(int32_t TableHdl);
  int16_t QvlTableGetEnumValue(int32_t TableHdl, int16_t FieldNo, const char16_t* EnumStr);
  int16_t QvlTableGetDataType(int32_t TableHdl, int16_t FieldNo);
  int16_t QvlTableSetAutoNo(int32_t TableHdl, int32_t AutoNo);
  int16_t QvlTableActivateFilter(int32_t TableHdl, bool Active);
  int16_t QvlTableSetIndex(int32_t TableHdl, const char16_t* IndexName, bool Reverse);
  int16_t QvlTableSetSQLFilter(int32_t TableHdl, const char16_t* SQLFilter, int16_t Mode, bool Background);
  int32_t QvlTableSetSequenceNo(int32_t TableHdl, int32_t SequenceNo);
  int16_t QvlTableSortMarkedRecs(int32_t TableHdl, const char16_t* IndexDesc);
  int16_t QvlTableGetRltnVersion(int32_t TableHdl);
  int16_t QvlTableGetLinkInfo1(int32_t TableHdl, int16_t FieldNo, int32_t RecordId, char16_t* LinkInfo,
                               int16_t MaxLen);
  int16_t QvlTableRefresh(int32_t TableHdl, bool CheckNet);
  int16_t QvlTableLocateRec3(int32_t TableHdl, const char16_t* SearchCondition, int16_t Mode);
  int16_t QvlTableSetSortOrder(int32_t TableHdl, const char16_t* SortOrder);
  // As the local function: 0 with the specs of all fields filled, -103 when
  // FieldSpecs holds fewer than the field count (nothing written).
  int16_t QvlTableGetFieldSpecs(int32_t TableHdl, TQvlFieldSpec* FieldSpecs, int16_t MaxCount);

  // Blob transfer. Reading: chunks of at most 4,096 bytes, then 3502.
  int32_t QvlTableInitGetBlob(int32_t TableHdl, int16_t FieldNo, int32_t MaxSize, uint16_t* BlobType);
  int16_t QvlTablePerformGetBlob(int32_t TableHdl, void* BlobBuffer, int32_t Size);
  // Writing: 3503, chunks of at most 32,768 bytes, 3505; a size of 0 or
  // less sends only 3503.
  int16_t QvlTableSetBlob(int32_t TableHdl, int16_t FieldNo, const void* Blob, int32_t Size);
  int16_t QvlTableInitSetBlob(int32_t TableHdl, int16_t FieldNo, int32_t Size);
  int16_t QvlTableSetBlobChunk(int32_t TableHdl, int32_t Start, const void* Chunk, int32_t Size);
  int16_t QvlTableDoneSetBlob(int32_t TableHdl);

  // Statement requests.
  int32_t QvlSessCreateStatement();
  int16_t QvlStmtGetErrorPos(int32_t StmtHdl, int32_t* Row, int32_t* Col);
  int16_t QvlStmtIsPrepared(int32_t StmtHdl);
  int16_t QvlStmtSetCompat(int32_t StmtHdl, int16_t Compat);
  int16_t QvlStmtUnprepare(int32_t StmtHdl);
  int16_t QvlStmtSetSqlText(int32_t StmtHdl, const char16_t* SqlText);
  int16_t QvlStmtAddParam(int32_t StmtHdl, const char16_t* ParamName, int16_t ParamType, int32_t ParamSpec);
  // The value travels as zero-terminated text: a binary value (its text
  // starts with a zero unit) cannot cross and is refused with -107 unsent.
  int16_t QvlStmtSetParam(int32_t StmtHdl, const char16_t* ParamName, const char16_t* ParamValue, int32_t ParamSize);
  int16_t QvlStmtPrepare(int32_t StmtHdl, int16_t CursorType);
  int32_t QvlStmtExecute(int32_t StmtHdl);
  int32_t QvlStmtCreateResultTableHdl(int32_t StmtHdl);
  int16_t QvlStmtDelete(int32_t StmtHdl);
  int16_t QvlStmtClearParams(int32_t StmtHdl);

  // Simple table requests: the code and the table handle; the reply's first
  // field.
  int16_t QvlGenericInt16(int16_t Request, int32_t TableHdl);
  int32_t QvlGenericInt32(int16_t Request, int32_t TableHdl);
  // Operations a remote session does not offer: -107, nothing sent.
  int16_t NotYetImplemented() { return kQvlResultNotSupported; }

 private:
  // Writes a request's arguments into the stream.
  using TWriteArgs = std::function<void()>;
  // Reads the final reply's result and output fields.
  template <class R>
  using TReadReply = std::function<R()>;

  // Writes a table or statement handle in the server's numbering.
  void WriteHdl(int32_t Hdl);
  // Reads a table or statement handle result into this client's numbering.
  int32_t ReadHdl();
  // The request's relation handle in the server's numbering.
  int16_t ToServer(int16_t RltnHdl) const { return RltnHdlToServer(FRemoteSessHdl, RltnHdl); }
  // A request whose whole reply is one Int16 result.
  int16_t CallInt16(int16_t Code, const TWriteArgs& WriteArgs);
  // Sends one request and reads its reply (progress replies only for the
  // two full-text requests): the reply's result, or -106 / -108.
  template <class R>
  R Call(int16_t Code, const TWriteArgs& WriteArgs, const TReadReply<R>& ReadReply,
         TQvlProgressFunc2 ProgressFunc = nullptr, void* ProgressParam = nullptr);
  // Steps 1 to 5 of one exchange: 0 final reply in the stream, 1 progress
  // reply, or a negative transport result.
  int16_t Exchange(int16_t Code, const TWriteArgs& WriteArgs, bool ProgressAllowed);
  // Receives the next reply into the stream and checks kind and echo.
  int16_t ReceiveReply(bool ProgressAllowed);
  // Writes a secret text: in the sizing pass as zeros of the same length.
  void WriteSecret(const char16_t* Value);
  // Ends the connection after a transport failure: no later reply can be
  // taken for the answer of another request.
  int16_t TransportFailed();
  void WipeStream() noexcept;

  String FLocation;
  TQvlPipeSettings FSettings;
  int16_t FLocalSessHdl = 0;
  int16_t FRemoteSessHdl = 0;
  std::unique_ptr<TQvlClientNamedPipe> FConn;
  std::unique_ptr<TmkMemoryStream> FStream;
  std::unique_ptr<TQvlFormatter> FFormatter;
  // Replies are received here, then copied into FStream.
  std::unique_ptr<uint8_t[]> FReply;
  int16_t FLastRequestNo = 0;
  int32_t FCountRequests = 0;
  int32_t FServerTimeout = TQvlClientNamedPipe::kDefaultReadTimeOut;
  uint64_t FLastReplyStamp = 0;
  static inline std::atomic<uint64_t> FReplyStamp{0};
  int16_t FLastReplyResult = 0;
  struct TClientError {
    int16_t Code;
    String Text;
  };
  std::optional<TClientError> FClientError;
  bool FSizingPass = false;      // secrets are written as zeros
  bool FOutOfStep = false;       // a reply did not match: discard stale ones first
};

}  // namespace engine
