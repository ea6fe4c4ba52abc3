// The remote session's requests for server administration, sessions,
// databases, relations, indexes, full-text indexes and table definitions:
// each writes its arguments, and reads its result and outputs after a
// successful exchange.
#include <algorithm>

#include "engine/client/remote/QvlRemRecords.h"
#include "engine/client/remote/QvlRemSess.h"

namespace engine {

namespace {

// Administration texts.
constexpr char16_t kCommunicationError[] = u"Communication error";
// GetLogLevel and GetThreadCount raise this when the result is negative but is neither the timeout
// nor the communication code, so the exchange worked and the server itself reported failure.
constexpr char16_t kQuorvelError[] = u"Quorvel error";
constexpr char16_t kHomeDirectoryInvalid[] = u"Cannot define home directory - value is invalid.";
// The log level and thread count setters each have two texts: the Failed one for an exchange that
// broke down, the Invalid one for any other negative result, which is put down to the value.
constexpr char16_t kLogLevelFailed[] = u"Cannot define log level.";
constexpr char16_t kLogLevelInvalid[] = u"Cannot define log level - value is invalid.";
constexpr char16_t kThreadCountFailed[] = u"Cannot define thread count - communication problem.";
constexpr char16_t kThreadCountInvalid[] = u"Cannot define thread count - value is invalid.";
constexpr char16_t kDatabaseNamesInvalid[] = u"Cannot define database names - value is invalid.";

// N is deduced from the array, so a plain pointer will not compile here and the limit cannot drift
// from the field's declared size. A field of 41 units passes 40 as the limit, which keeps its last
// unit free for the terminator.
template <size_t N>
void CopyOut(StringView Text, char16_t (&Field)[N]) {
  QvlCopyText(Text, Field, static_cast<int32_t>(N - 1));
}

// Only the administration properties report failure by throwing; the Qvl-prefixed requests hand
// the negative result back to the caller. Being noreturn, it lets a getter fall through to its
// return statement only when the result was good.
[[noreturn]] void Raise(const char16_t* Text) { throw platform::rtl::Exception(String(Text)); }

}  // namespace

// ---------------------------------------------------------------------------
// Server administration

int16_t TQvlRemoteSession::QvlGetErrorMsg(int16_t QvlError, char16_t* ErrorMsg, int16_t MaxLen) {
  // The pattern for every request with outputs: the first lambda writes the arguments and the
  // second takes the reply apart. Both sides work by position, so the order and width of each
  // write and read are part of the protocol and cannot be changed on this side alone. When the
  // exchange fails the second lambda does not run, and the caller's buffer stays as it was.
  return Call<int16_t>(
      kQvlReqGetErrorMsg,
      [&] {
        FFormatter->WriteInt16(QvlError);
        FFormatter->WriteInt16(MaxLen);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        // A negative MaxLen is sent as given but read as 0, so the read limit never goes below
        // zero. The explicit int32_t is needed because std::max cannot deduce one type from an
        // int16_t and the int literal 0.
        QvlCopyText(FFormatter->ReadLPWideString(std::max<int32_t>(MaxLen, 0)), ErrorMsg, MaxLen);
        return result;
      });
}

// The directory travels out of the lambda through a captured local, because the value of Call is
// only a status.
String TQvlRemoteSession::GetHomeDirectory() {
  String directory;
  const int16_t rc = Call<int16_t>(
      kQvlReqGetHomeDirectory, [] {},
      [&]() -> int16_t {
        // Read without a length limit, as the text goes into a String that grows to fit and not
        // into a caller's fixed buffer.
        directory = FFormatter->ReadWideString();
        return 0;
      });
  // The reader returns 0 whatever it read, so a negative value here can come only from the
  // exchange. That is why one test and one text are enough.
  if (rc < 0) Raise(kCommunicationError);
  return directory;
}

void TQvlRemoteSession::SetHomeDirectory(StringView Directory) {
  const int16_t rc = CallInt16(kQvlReqSetHomeDirectory, [&] { FFormatter->WriteLPWideString(Directory); });
  // The two exchange codes are tested before the general negative test. With the order reversed, a
  // negative exchange code would be reported as an invalid directory, although the server never
  // judged the value.
  if (rc == kQvlResultTimeout || rc == kQvlResultCommError) Raise(kCommunicationError);
  if (rc < 0) Raise(kHomeDirectoryInvalid);
}

// One number serves as both level and status: 0 and above is the level, below 0 is a failure. A
// negative level therefore cannot be told to the caller.
int16_t TQvlRemoteSession::GetLogLevel() {
  const int16_t rc = CallInt16(kQvlReqGetLogLevel, [] {});
  if (rc == kQvlResultTimeout || rc == kQvlResultCommError) Raise(kCommunicationError);
  if (rc < 0) Raise(kQuorvelError);
  return rc;
}

void TQvlRemoteSession::SetLogLevel(int16_t Level) {
  const int16_t rc = CallInt16(kQvlReqSetLogLevel, [&] { FFormatter->WriteInt16(Level); });
  // A lost exchange gets the log level's own text here, where the getter raises the general
  // communication text. Callers that compare messages see the difference.
  if (rc == kQvlResultTimeout || rc == kQvlResultCommError) Raise(kLogLevelFailed);
  if (rc < 0) Raise(kLogLevelInvalid);
}

// Works like GetLogLevel: the count is the result itself, so a return without an exception is
// always 0 or more.
int16_t TQvlRemoteSession::GetThreadCount() {
  const int16_t rc = CallInt16(kQvlReqGetThreadCount, [] {});
  if (rc == kQvlResultTimeout || rc == kQvlResultCommError) Raise(kCommunicationError);
  if (rc < 0) Raise(kQuorvelError);
  return rc;
}

void TQvlRemoteSession::SetThreadCount(int16_t Count) {
  const int16_t rc = CallInt16(kQvlReqSetThreadCount, [&] { FFormatter->WriteInt16(Count); });
  // This text names a communication problem, so it must stay tied to the two exchange codes; the
  // remaining negative results fall to the next line.
  if (rc == kQvlResultTimeout || rc == kQvlResultCommError) Raise(kThreadCountFailed);
  if (rc < 0) Raise(kThreadCountInvalid);
}

// The names arrive as one string and are handed on unsplit. As in GetHomeDirectory, the reader's
// constant 0 means that a negative status can only be a failed exchange.
String TQvlRemoteSession::GetDatabaseNames() {
  String names;
  const int16_t rc = Call<int16_t>(
      kQvlReqGetDatabaseNames, [] {},
      [&]() -> int16_t {
        names = FFormatter->ReadWideString();
        return 0;
      });
  if (rc < 0) Raise(kCommunicationError);
  return names;
}

void TQvlRemoteSession::SetDatabaseNames(StringView Names) {
  const int16_t rc = CallInt16(kQvlReqSetDatabaseNames, [&] { FFormatter->WriteLPWideString(Names); });
  // Same order as in SetHomeDirectory: exchange codes first, so that the invalid-names text is
  // left for a refusal by the server.
  if (rc == kQvlResultTimeout || rc == kQvlResultCommError) Raise(kCommunicationError);
  if (rc < 0) Raise(kDatabaseNamesInvalid);
}

// ---------------------------------------------------------------------------
// Sessions and databases

int16_t TQvlRemoteSession::QvlSessCloseDb() {
  // Session requests name the session by FRemoteSessHdl, the handle sent to the server.
  // FLocalSessHdl is not written to the wire in these methods; it is used when a handle in a reply
  // is turned into a local one.
  return CallInt16(kQvlReqSessCloseDb, [&] { FFormatter->WriteInt16(FRemoteSessHdl); });
}

int16_t TQvlRemoteSession::QvlSessIsSingleFile() {
  return CallInt16(kQvlReqSessIsSingleFile, [&] { FFormatter->WriteInt16(FRemoteSessHdl); });
}

// The return value can exceed MaxLen, which is how a caller learns that the list was cut: with a
// list of 300 units and a MaxLen of 100 it gets 300 back and can ask again with a larger buffer.
int32_t TQvlRemoteSession::QvlSessGetTableNames(char16_t* TableNames, int32_t MaxLen) {
  return Call<int32_t>(
      kQvlReqSessGetTableNames,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteInt32(MaxLen);
      },
      [&] {
        // The result is the whole list's length; the names come cut.
        const int32_t length = FFormatter->ReadInt32();
        // The buffer is written only for a length of 0 or more and a positive MaxLen. A caller can
        // pass MaxLen 0 to learn the length alone, and TableNames is then not touched.
        if (length >= 0 && MaxLen > 0) QvlCopyText(FFormatter->ReadLPWideString(MaxLen), TableNames, MaxLen);
        return length;
      });
}

// Errors come from two places. One recorded on the client is answered from FClientError without
// any request, which also works when the connection is what failed; otherwise the server is asked
// for its last error.
int16_t TQvlRemoteSession::QvlSessGetLastError(int16_t* ErrCode, char16_t* ErrMsg, int16_t MaxLen) {
  if (FClientError) {
    // The client's code is given out with its sign turned, so a stored Code of -5 reaches the
    // caller as 5. The server's code further down is passed on unchanged.
    if (ErrCode != nullptr) *ErrCode = static_cast<int16_t>(-FClientError->Code);
    QvlCopyText(FClientError->Text, ErrMsg, MaxLen);
    return 0;
  }
  return Call<int16_t>(
      kQvlReqSessGetLastError,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteInt16(MaxLen);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        const int16_t code = FFormatter->ReadInt16();
        // Code and text are both taken from the reply before any pointer is tested, so a null
        // ErrCode cannot shift what the following read sees.
        const String text = FFormatter->ReadLPWideString(std::max<int32_t>(MaxLen, 0));
        if (ErrCode != nullptr) *ErrCode = code;
        // Copied whatever the result is, unlike most text outputs below, which are filled only for
        // a result of 0 or more.
        QvlCopyText(text, ErrMsg, MaxLen);
        return result;
      });
}

int16_t TQvlRemoteSession::QvlSessGetLastErrorPos(char16_t* ErrMsg, int16_t MaxLen) {
  // An error of this client has no source line.
  if (FClientError) {
    // The empty view clears the caller's buffer, so a position text from an earlier call is not
    // mistaken for this error's.
    QvlCopyText(std::u16string_view(), ErrMsg, MaxLen);
    return 0;
  }
  return Call<int16_t>(
      kQvlReqSessGetLastErrorPos,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteInt16(MaxLen);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        QvlCopyText(FFormatter->ReadLPWideString(std::max<int32_t>(MaxLen, 0)), ErrMsg, MaxLen);
        return result;
      });
}

// Both sizes go out as given, with no range check on this side; the server's result tells whether
// they were accepted.
int16_t TQvlRemoteSession::QvlSessSetSystemSettings(int32_t IndPageSize, int32_t BlobBlockSize) {
  return CallInt16(kQvlReqSessSetSystemSettings, [&] {
    FFormatter->WriteInt16(FRemoteSessHdl);
    FFormatter->WriteInt32(IndPageSize);
    FFormatter->WriteInt32(BlobBlockSize);
  });
}

// Begin, cancel and end each send only the session handle. None of them records here that a
// transaction is open, so a call out of order is still sent and its outcome is the server's
// result.
int16_t TQvlRemoteSession::QvlSessBeginTransaction() {
  return CallInt16(kQvlReqSessBeginTransaction, [&] { FFormatter->WriteInt16(FRemoteSessHdl); });
}

int16_t TQvlRemoteSession::QvlSessCancelTransaction() {
  return CallInt16(kQvlReqSessCancelTransaction, [&] { FFormatter->WriteInt16(FRemoteSessHdl); });
}

int16_t TQvlRemoteSession::QvlSessEndTransaction() {
  return CallInt16(kQvlReqSessEndTransaction, [&] { FFormatter->WriteInt16(FRemoteSessHdl); });
}

// The server answers with its own relation handle, and RltnHdlFromServer turns it into one that is
// valid in the local session. Callers must use that translated handle, because the relation
// requests pass it through ToServer on the way back.
int16_t TQvlRemoteSession::QvlSessAddTable(const char16_t* TablePath) {
  return Call<int16_t>(
      kQvlReqSessAddTable,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteZTWideString(QvlTextOf(TablePath));
      },
      [&] { return RltnHdlFromServer(FLocalSessHdl, FFormatter->ReadInt16()); });
}

int16_t TQvlRemoteSession::QvlSessCloseUnneededTables() {
  return CallInt16(kQvlReqSessCloseUnneededTables, [&] { FFormatter->WriteInt16(FRemoteSessHdl); });
}

int16_t TQvlRemoteSession::QvlSessExistsTable(const char16_t* TableName) {
  return CallInt16(kQvlReqSessExistsTable, [&] {
    FFormatter->WriteInt16(FRemoteSessHdl);
    FFormatter->WriteZTWideString(QvlTextOf(TableName));
  });
}

// The result is a 32-bit table handle, not a status of 16 bits, so it has its own translation,
// TableHdlFromServer, and cannot go through CallInt16.
int32_t TQvlRemoteSession::QvlSessCheckTable(int16_t RltnHdl) {
  return Call<int32_t>(
      kQvlReqSessCheckTable,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        // 0 asks for every relation and stays 0.
        FFormatter->WriteInt16(RltnHdl == 0 ? int16_t{0} : ToServer(RltnHdl));
      },
      [&] { return TableHdlFromServer(FLocalSessHdl, FFormatter->ReadInt32()); });
}

int16_t TQvlRemoteSession::QvlSessCompressDatabase() {
  return CallInt16(kQvlReqSessCompressDatabase, [&] { FFormatter->WriteInt16(FRemoteSessHdl); });
}

int16_t TQvlRemoteSession::QvlSessGetDbInfo(TQvlDatabaseInfo* DbInfo) {
  return Call<int16_t>(
      kQvlReqSessGetDbInfo, [&] { FFormatter->WriteInt16(FRemoteSessHdl); },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        // The buffer starts as the caller's own record in wire form, or a zeroed record for null.
        // Any byte that the read leaves alone then decodes to what the caller already had.
        TQvlWireDatabaseInfo bytes = EncodeDatabaseInfo(DbInfo != nullptr ? *DbInfo : TQvlDatabaseInfo{});
        FFormatter->ReadLPData(bytes.data(), kQvlWireDatabaseInfoSize);
        // The block has been read by now whatever the result; only the hand-over depends on it, so
        // a negative result leaves the caller's record unchanged.
        if (DbInfo != nullptr && result >= 0) DecodeDatabaseInfo(bytes, *DbInfo);
        return result;
      });
}

int16_t TQvlRemoteSession::QvlSessRemoveTable(const char16_t* TableName) {
  return CallInt16(kQvlReqSessRemoveTable, [&] {
    FFormatter->WriteInt16(FRemoteSessHdl);
    FFormatter->WriteZTWideString(QvlTextOf(TableName));
  });
}

// Creates the table from one message: the table settings, the password, then four lists in a fixed
// order, each passed as a count and an array. A count must not exceed the number of elements
// behind its pointer, since the count is all the list writers are told about the length.
int16_t TQvlRemoteSession::QvlSessCreateTable(const TQvlTableInfo& TableInfo, const char16_t* Password,
                                              int16_t AFieldCount, const TQvlFieldSpec* AFieldSpecs, int16_t AKeyCount,
                                              const TQvlKeySpec* AKeySpecs, int16_t ACheckCount,
                                              const TQvlCheckSpec* ACheckSpecs, int16_t AIntegrityRuleCount,
                                              const TQvlIntegrityRuleSpec* AIntegrityRuleSpecs) {
  return CallInt16(kQvlReqSessCreateTable, [&] {
    FFormatter->WriteInt16(FRemoteSessHdl);
    // Creation has its own wire form of the table settings; QvlRltnRestructure writes the same
    // structure with WriteTableInfo. The two calls are not interchangeable.
    WriteTableInfoCreateForm(*FFormatter, TableInfo);
    // The password goes through WriteSecret and not through a plain string write, as does the new
    // key in QvlRltnRestructure. Its place between the table settings and the field list is part
    // of the message layout.
    WriteSecret(Password);
    WriteFieldSpecs(*FFormatter, AFieldCount, AFieldSpecs);
    WriteKeySpecs(*FFormatter, AKeyCount, AKeySpecs);
    WriteCheckSpecs(*FFormatter, ACheckCount, ACheckSpecs);
    WriteIntegrityRuleSpecs(*FFormatter, AIntegrityRuleCount, AIntegrityRuleSpecs);
  });
}

namespace {

// Gives the text of a fixed array up to its first zero. The search stops at the array's end, so an
// array without a zero yields all N units instead of running on. An array of 8 units holding
// u"abc" gives a length of 3. The view points into the array and must not outlive it.
template <size_t N>
StringView FieldText(const char16_t (&Field)[N]) {
  return StringView(Field, static_cast<size_t>(std::find(Field, Field + N, u'\0') - Field));
}

}  // namespace

int16_t TQvlRemoteSession::QvlSessSetNetParams(const TQvlNetParams& NetParams) {
  return CallInt16(kQvlReqSessSetNetParams, [&] {
    FFormatter->WriteInt16(FRemoteSessHdl);
    FFormatter->WriteZTWideString(FieldText(NetParams.NetDirs));
    FFormatter->WriteZTWideString(FieldText(NetParams.PrivateDir));
    // Sent as the signed integer with the same 32 bits; QvlSessGetDefaultNetParams casts back.
    // Station 4,294,967,295 crosses as -1 and returns as 4,294,967,295.
    FFormatter->WriteInt32(static_cast<int32_t>(NetParams.StationNo));
    FFormatter->WriteZTWideString(FieldText(NetParams.StationName));
    FFormatter->WriteZTWideString(FieldText(NetParams.ReadOnlyDirs));
    FFormatter->WriteInt32(NetParams.ServerTimeout);
  });
}

// Looks the relation up on the server by name. As with QvlSessAddTable, the answer is a handle
// already translated for the local session.
int16_t TQvlRemoteSession::QvlSessFindRltnHdl(const char16_t* Name) {
  return Call<int16_t>(
      kQvlReqSessFindRltnHdl,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteZTWideString(QvlTextOf(Name));
      },
      [&] { return RltnHdlFromServer(FLocalSessHdl, FFormatter->ReadInt16()); });
}

// The three switches travel as 16-bit 0 or 1 and the timeout as 32 bits. Other requests send their
// flags as a word or a byte, so the width has to be kept per request.
int16_t TQvlRemoteSession::QvlSessSetSettings(bool CaseSensitive, bool CaretSwitch, bool AutoCreateIndexes,
                                              int32_t LockingTimeout) {
  return CallInt16(kQvlReqSessSetSettings, [&] {
    FFormatter->WriteInt16(FRemoteSessHdl);
    FFormatter->WriteInt16(CaseSensitive ? 1 : 0);
    FFormatter->WriteInt16(CaretSwitch ? 1 : 0);
    FFormatter->WriteInt16(AutoCreateIndexes ? 1 : 0);
    FFormatter->WriteInt32(LockingTimeout);
  });
}

int16_t TQvlRemoteSession::QvlSessGetDefaultNetParams(TQvlNetParams* NetParams) {
  return Call<int16_t>(
      kQvlReqSessGetDefaultNetParams, [&] { FFormatter->WriteInt16(FRemoteSessHdl); },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        // The reply is gathered in a local record and copied over in one go at the end. The caller
        // sees either a complete set of parameters or, for a negative result, an untouched record.
        TQvlNetParams params{};
        // The fields come in the order in which QvlSessSetNetParams sends them, station number and
        // timeout included. A change to one method's order has to be weighed against the other.
        CopyOut(FFormatter->ReadZTWideString(255), params.NetDirs);
        CopyOut(FFormatter->ReadZTWideString(255), params.PrivateDir);
        params.StationNo = static_cast<uint32_t>(FFormatter->ReadInt32());
        CopyOut(FFormatter->ReadZTWideString(40), params.StationName);
        CopyOut(FFormatter->ReadZTWideString(255), params.ReadOnlyDirs);
        params.ServerTimeout = FFormatter->ReadInt32();
        if (NetParams != nullptr && result >= 0) *NetParams = params;
        return result;
      });
}

// The backup path is passed on as text only; this side neither opens nor checks it.
int16_t TQvlRemoteSession::QvlSessBackupDatabase(int16_t DbType, const char16_t* BackupPath) {
  return CallInt16(kQvlReqSessBackupDatabase, [&] {
    FFormatter->WriteInt16(FRemoteSessHdl);
    FFormatter->WriteInt16(DbType);
    FFormatter->WriteZTWideString(QvlTextOf(BackupPath));
  });
}

// ---------------------------------------------------------------------------
// Relations

int16_t TQvlRemoteSession::QvlRltnGetName(int16_t RltnHdl, char16_t* Name, int16_t TextLen, bool FullName) {
  return Call<int16_t>(
      kQvlReqRltnGetName,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        FFormatter->WriteInt16(TextLen);
        // This flag goes out as a word, where most switches here use WriteInt16.
        FFormatter->WriteWord(FullName ? 1 : 0);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        // The name is read before the result is looked at, so the reply is taken in the same way
        // for success and failure; only the copy to the caller depends on the result.
        const String name = FFormatter->ReadLPWideString(std::max<int32_t>(TextLen, 0));
        if (result >= 0) QvlCopyText(name, Name, TextLen);
        return result;
      });
}

// The result does two jobs: below 0 it is a failure, otherwise it is the parent relation's handle
// on the server. The two field lists are given out alongside it.
int16_t TQvlRemoteSession::QvlRltnGetParentRltn(int16_t RltnHdl, char16_t* ParentFields, char16_t* ChildFields,
                                                int16_t ParentMaxLen, int16_t ChildMaxLen) {
  return Call<int16_t>(
      kQvlReqRltnGetParentRltn,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        FFormatter->WriteInt16(ParentMaxLen);
        FFormatter->WriteInt16(ChildMaxLen);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        const String parent = FFormatter->ReadZTWideString(std::max<int32_t>(ParentMaxLen, 0));
        const String child = FFormatter->ReadZTWideString(std::max<int32_t>(ChildMaxLen, 0));
        // The test uses the server's number as it came. The translation waits for the return line,
        // so the check does not depend on what the local handle looks like.
        if (result >= 0) {
          QvlCopyText(parent, ParentFields, ParentMaxLen);
          QvlCopyText(child, ChildFields, ChildMaxLen);
        }
        return RltnHdlFromServer(FLocalSessHdl, result);
      });
}

// Sends the complete new definition with the same four lists as QvlSessCreateTable, but addresses
// an open relation by handle, so no session handle is written.
int16_t TQvlRemoteSession::QvlRltnRestructure(int16_t RltnHdl, const TQvlTableInfo& TableInfo, const char16_t* NewKey,
                                              int16_t AFieldCount, const TQvlFieldSpec* AFieldSpecs, int16_t AKeyCount,
                                              const TQvlKeySpec* AKeySpecs, int16_t ACheckCount,
                                              const TQvlCheckSpec* ACheckSpecs, int16_t AIntegrityRuleCount,
                                              const TQvlIntegrityRuleSpec* AIntegrityRuleSpecs) {
  return CallInt16(kQvlReqRltnRestructure, [&] {
    FFormatter->WriteInt16(ToServer(RltnHdl));
    WriteTableInfo(*FFormatter, TableInfo);
    WriteSecret(NewKey);
    WriteFieldSpecs(*FFormatter, AFieldCount, AFieldSpecs);
    WriteKeySpecs(*FFormatter, AKeyCount, AKeySpecs);
    WriteCheckSpecs(*FFormatter, ACheckCount, ACheckSpecs);
    WriteIntegrityRuleSpecs(*FFormatter, AIntegrityRuleCount, AIntegrityRuleSpecs);
  });
}

int16_t TQvlRemoteSession::QvlRltnGetCheckCount(int16_t RltnHdl) {
  return CallInt16(kQvlReqRltnGetCheckCount, [&] { FFormatter->WriteInt16(ToServer(RltnHdl)); });
}

int16_t TQvlRemoteSession::QvlRltnGetCheckSpec(int16_t RltnHdl, int16_t Index, TQvlCheckSpec* CheckSpec) {
  return Call<int16_t>(
      kQvlReqRltnGetCheckSpec,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        FFormatter->WriteInt16(Index);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        // Prefilled from the caller's record in the same way as in QvlSessGetDbInfo, so bytes not
        // overwritten by the reply keep the caller's values.
        TQvlWireCheckSpec bytes = EncodeCheckSpec(CheckSpec != nullptr ? *CheckSpec : TQvlCheckSpec{});
        FFormatter->ReadLPData(bytes.data(), kQvlWireCheckSpecSize);
        // With a negative result the record stays untouched, although its bytes have been taken
        // from the reply.
        if (CheckSpec != nullptr && result >= 0) {
          // The caller's constraint type stays as the local form leaves it.
          const int16_t type = CheckSpec->ConstraintType;
          DecodeCheckSpec(bytes, *CheckSpec);
          // DecodeCheckSpec fills the whole record, so the saved type has to be put back after it;
          // restoring it earlier would let the decoded value win.
          CheckSpec->ConstraintType = type;
        }
        return result;
      });
}

int16_t TQvlRemoteSession::QvlRltnGetFullTextIndexCount(int16_t RltnHdl) {
  return CallInt16(kQvlReqRltnGetFullTextIndexCount, [&] { FFormatter->WriteInt16(ToServer(RltnHdl)); });
}

// Reads all four texts into locals first, then fills the record only for a result of 0 or more.
// CopyOut cuts each text to its field, so the record's array sizes, and not the read limits,
// decide what finally fits.
int16_t TQvlRemoteSession::QvlRltnGetFulltextIndexSpec(int16_t RltnHdl, int16_t IndexNo, TQvlFullTextIndexSpec* Spec) {
  return Call<int16_t>(
      kQvlReqRltnGetFulltextIndexSpec,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        FFormatter->WriteInt16(IndexNo);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        const String name = FFormatter->ReadZTWideString(40);
        const String fields = FFormatter->ReadZTWideString(1023);
        const String separators = FFormatter->ReadZTWideString(1023);
        const String dictionary = FFormatter->ReadZTWideString(40);
        if (Spec != nullptr && result >= 0) {
          CopyOut(name, Spec->Name);
          CopyOut(fields, Spec->Fields);
          CopyOut(separators, Spec->Separators);
          CopyOut(dictionary, Spec->Dictionary);
        }
        return result;
      });
}

// The caller's limit is sent along and applied again to both the read and the copy, so the buffer
// is protected even if the reply is longer than asked for.
int16_t TQvlRemoteSession::QvlRltnGetIndexNames(int16_t RltnHdl, char16_t* Names, int16_t MaxLen) {
  return Call<int16_t>(
      kQvlReqRltnGetIndexNames,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        FFormatter->WriteInt16(MaxLen);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        const String names = FFormatter->ReadLPWideString(std::max<int32_t>(MaxLen, 0));
        if (result >= 0) QvlCopyText(names, Names, MaxLen);
        return result;
      });
}

int16_t TQvlRemoteSession::QvlRltnFullTextIndexGetIndexNames(int16_t RltnHdl, char16_t* Names, int16_t MaxLen) {
  return Call<int16_t>(
      kQvlReqRltnFullTextIndexGetIndexNames,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        FFormatter->WriteInt16(MaxLen);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        // Names each ended by a zero: the units as they come, at most MaxLen.
        const String list = FFormatter->ReadLPWideString(std::max<int32_t>(MaxLen, 0));
        // A raw copy is used because the zeros inside the list separate the names and must
        // survive. No zero is added after the last unit copied, so Names needs room for MaxLen
        // units.
        if (result >= 0 && Names != nullptr && MaxLen > 0) std::copy(list.begin(), list.end(), Names);
        return result;
      });
}

// Name selects the index and goes to the server; Desc is the output. Readable and IncludeLen only
// travel as 16-bit flags, and the form of the description is the server's work.
int16_t TQvlRemoteSession::QvlRltnGetIndexDesc(int16_t RltnHdl, const char16_t* Name, char16_t* Desc, int16_t MaxLen,
                                               bool Readable, bool IncludeLen) {
  return Call<int16_t>(
      kQvlReqRltnGetIndexDesc,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        FFormatter->WriteZTWideString(QvlTextOf(Name));
        FFormatter->WriteInt16(MaxLen);
        FFormatter->WriteInt16(Readable ? 1 : 0);
        FFormatter->WriteInt16(IncludeLen ? 1 : 0);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        const String desc = FFormatter->ReadLPWideString(std::max<int32_t>(MaxLen, 0));
        if (result >= 0) QvlCopyText(desc, Desc, MaxLen);
        return result;
      });
}

// Here Desc is an input, unlike in QvlRltnGetIndexDesc, where the parameter of that name receives
// the text.
int16_t TQvlRemoteSession::QvlRltnCreateIndex(int16_t RltnHdl, const char16_t* Name, const char16_t* Desc,
                                              bool MustBeUnique) {
  return CallInt16(kQvlReqRltnCreateIndex, [&] {
    FFormatter->WriteInt16(ToServer(RltnHdl));
    FFormatter->WriteZTWideString(QvlTextOf(Name));
    FFormatter->WriteZTWideString(QvlTextOf(Desc));
    FFormatter->WriteInt16(MustBeUnique ? 1 : 0);
  });
}

int16_t TQvlRemoteSession::QvlRltnDeleteIndex(int16_t RltnHdl, const char16_t* Name) {
  return CallInt16(kQvlReqRltnDeleteIndex, [&] {
    FFormatter->WriteInt16(ToServer(RltnHdl));
    FFormatter->WriteZTWideString(QvlTextOf(Name));
  });
}

int16_t TQvlRemoteSession::QvlRltnGetTableInfo(int16_t RltnHdl, TQvlTableInfo* TableInfo) {
  return Call<int16_t>(
      kQvlReqRltnGetTableInfo, [&] { FFormatter->WriteInt16(ToServer(RltnHdl)); },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        // On a negative result the reader stops before the record, so ReadTableInfo runs only for
        // a successful answer. QvlRltnGetCheckSpec differs: it reads its block in either case.
        if (result < 0) return result;
        // Read into a local even when TableInfo is null, so the record is consumed from the reply
        // whether or not the caller wants it.
        const TQvlTableInfo info = ReadTableInfo(*FFormatter);
        if (TableInfo != nullptr) *TableInfo = info;
        return result;
      });
}

int16_t TQvlRemoteSession::QvlRltnDeleteFulltextIndex(int16_t RltnHdl, const char16_t* IndexName) {
  return CallInt16(kQvlReqRltnDeleteFulltextIndex, [&] {
    FFormatter->WriteInt16(ToServer(RltnHdl));
    FFormatter->WriteZTWideString(QvlTextOf(IndexName));
  });
}

int16_t TQvlRemoteSession::QvlRltnGetIntegrityRuleCount(int16_t RltnHdl) {
  return CallInt16(kQvlReqRltnGetIntegrityRuleCount, [&] { FFormatter->WriteInt16(ToServer(RltnHdl)); });
}

int16_t TQvlRemoteSession::QvlRltnGetIntegrityRuleSpec(int16_t RltnHdl, int16_t Index, TQvlIntegrityRuleSpec* Spec) {
  return Call<int16_t>(
      kQvlReqRltnGetIntegrityRuleSpec,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        FFormatter->WriteInt16(Index);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        if (result < 0) return result;
        // The rule is built in a zeroed local and assigned as a whole, so the caller's old
        // contents never mix with the new rule.
        TQvlIntegrityRuleSpec spec{};
        ReadIntegrityRuleSpec(*FFormatter, spec);
        if (Spec != nullptr) *Spec = spec;
        return result;
      });
}

int16_t TQvlRemoteSession::QvlRltnGetMasterLink(int16_t RltnHdl, int16_t MasterRltnHdl, char16_t* ParentIndexDesc,
                                                char16_t* ChildIndexDesc, int16_t ParentMaxLen, int16_t ChildMaxLen) {
  return Call<int16_t>(
      kQvlReqRltnGetMasterLink,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        // The master handle is a local one too and needs the same translation; sent untranslated,
        // it would be a number that the server may know as something else, or not at all.
        FFormatter->WriteInt16(ToServer(MasterRltnHdl));
        FFormatter->WriteInt16(ParentMaxLen);
        FFormatter->WriteInt16(ChildMaxLen);
      },
      [&] {
        // One result covers both descriptions: they are copied together or, when it is negative,
        // not at all. Each has its own limit, so one may be cut while the other is complete.
        const int16_t result = FFormatter->ReadInt16();
        const String parent = FFormatter->ReadLPWideString(std::max<int32_t>(ParentMaxLen, 0));
        const String child = FFormatter->ReadLPWideString(std::max<int32_t>(ChildMaxLen, 0));
        if (result >= 0) {
          QvlCopyText(parent, ParentIndexDesc, ParentMaxLen);
          QvlCopyText(child, ChildIndexDesc, ChildMaxLen);
        }
        return result;
      });
}

int16_t TQvlRemoteSession::QvlRltnRefreshIndex(int16_t RltnHdl, const char16_t* IndexName) {
  return CallInt16(kQvlReqRltnRefreshIndex, [&] {
    FFormatter->WriteInt16(ToServer(RltnHdl));
    FFormatter->WriteZTWideString(QvlTextOf(IndexName));
  });
}

int16_t TQvlRemoteSession::QvlRltnIsAdlRltn(int16_t RltnHdl) {
  return CallInt16(kQvlReqRltnIsAdlRltn, [&] { FFormatter->WriteInt16(ToServer(RltnHdl)); });
}

int16_t TQvlRemoteSession::QvlRltnCreateFullTextIndex(int16_t RltnHdl, TQvlFullTextDefinition* FullTextDefinition) {
  // The definition is both input and output, so it is copied before the exchange. Request and
  // reply buffer are then built from the same values, and a null pointer is served by a zeroed
  // definition.
  const TQvlFullTextDefinition sent = FullTextDefinition != nullptr ? *FullTextDefinition : TQvlFullTextDefinition{};
  return Call<int16_t>(
      kQvlReqRltnCreateFullTextIndex,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        WriteFullTextDefinitionFields(*FFormatter, sent);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        TQvlWireFullTextDefinition bytes = EncodeFullTextDefinition(sent);
        FFormatter->ReadLPData(bytes.data(), kQvlWireFullTextDefinitionSize);
        // Written back even for a negative result, unlike the check and database records; a caller
        // that needs its original definition after a failure has to keep a copy.
        if (FullTextDefinition != nullptr) DecodeFullTextDefinition(bytes, *FullTextDefinition);
        return result;
      });
}

// Uses a 32-bit result, since a count such as 100,000 does not fit the 32,767 that an int16_t can
// hold. Negative values are passed on as they come.
int32_t TQvlRemoteSession::QvlRltnRecordCount(int16_t RltnHdl) {
  return Call<int32_t>(
      kQvlReqRltnRecordCount, [&] { FFormatter->WriteInt16(ToServer(RltnHdl)); }, [&] { return FFormatter->ReadInt32(); });
}

// IndexHdl goes through ToServer just like the relation's handle, so it has to be a local handle
// and not an index number such as QvlRltnGetFulltextIndexSpec takes.
int16_t TQvlRemoteSession::QvlRltnFullTextIndexGetRelationNames(int16_t RltnHdl, int16_t IndexHdl, char16_t* Names,
                                                                int16_t MaxLen) {
  return Call<int16_t>(
      kQvlReqRltnFullTextIndexGetRelationNames,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        FFormatter->WriteInt16(ToServer(IndexHdl));
        FFormatter->WriteInt16(MaxLen);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        const String names = FFormatter->ReadZTWideString(std::max<int32_t>(MaxLen, 0));
        if (result >= 0) QvlCopyText(names, Names, MaxLen);
        return result;
      });
}

int16_t TQvlRemoteSession::QvlRltnClose(int16_t RltnHdl) {
  return CallInt16(kQvlReqRltnClose, [&] { FFormatter->WriteInt16(ToServer(RltnHdl)); });
}

// FieldName picks the field on the server and TableName receives the answer, cut to MaxLen; it
// keeps its old contents when the result is negative.
int16_t TQvlRemoteSession::QvlRltnGetRelationTableName(int16_t RltnHdl, const char16_t* FieldName, char16_t* TableName,
                                                       int16_t MaxLen) {
  return Call<int16_t>(
      kQvlReqRltnGetRelationTableName,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        FFormatter->WriteZTWideString(QvlTextOf(FieldName));
        FFormatter->WriteInt16(MaxLen);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        const String name = FFormatter->ReadLPWideString(std::max<int32_t>(MaxLen, 0));
        if (result >= 0) QvlCopyText(name, TableName, MaxLen);
        return result;
      });
}

int16_t TQvlRemoteSession::QvlRltnActivateEditLocks(int16_t RltnHdl, bool Value) {
  return CallInt16(kQvlReqRltnActivateEditLocks, [&] {
    FFormatter->WriteInt16(ToServer(RltnHdl));
    // The switch is a single byte here. Writing it as a word or an int16_t would change the length
    // of the message.
    FFormatter->WriteByte(Value ? 1 : 0);
  });
}

}  // namespace engine

namespace engine {

namespace {

// Request numbers for the methods below. They tell the server which request is meant, so they are
// fixed by the protocol and must not be renumbered or reused.
enum : int16_t {
  kQvlReqSessGetRltnHdl = 1007,
  kQvlReqSessSetPrimaryRltn = 1008,
  kQvlReqSessCheckStaticLink = 1019,
  kQvlReqSessGetStaticLinks = 1027,
  kQvlReqSessTokenizeSelection = 1030,
  kQvlReqCheckIndexDescription = 1032,
  kQvlReqIndexGetInfo = 1033,
  kQvlReqSessTokenize = 1050,
  kQvlReqEnableBreak = 1054,
  kQvlReqSetProjectDir = 1056,
};

// Turns a null pointer into an empty view, because building a view from a null pointer would read
// through it to find the length. Null and empty text therefore look the same to the server.
StringView SourceOf(const char16_t* Value) { return Value ? StringView(Value) : StringView(); }

}  // namespace

// ---------------------------------------------------------------------------
// Requests the handle interface never sends

int16_t TQvlRemoteSession::QvlSessGetRltnHdl(int16_t Index) {
  return Call<int16_t>(
      kQvlReqSessGetRltnHdl,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteInt16(Index);
      },
      [&] { return RltnHdlFromServer(FLocalSessHdl, FFormatter->ReadInt16()); });
}

int16_t TQvlRemoteSession::QvlSessSetPrimaryRltn(int16_t RltnHdl) {
  return CallInt16(kQvlReqSessSetPrimaryRltn, [&] {
    FFormatter->WriteInt16(FRemoteSessHdl);
    // The session is sent by its remote handle and the relation through ToServer, so both numbers
    // are in the server's terms.
    FFormatter->WriteInt16(ToServer(RltnHdl));
  });
}

int16_t TQvlRemoteSession::QvlSessCheckStaticLink(const char16_t* Source) {
  return CallInt16(kQvlReqSessCheckStaticLink, [&] {
    FFormatter->WriteInt16(FRemoteSessHdl);
    FFormatter->WriteLPWideString(SourceOf(Source));
  });
}

// The request does not carry MaxLen, so the cut happens on this side only. The full length is
// returned, which lets a caller see that the links were shortened.
int16_t TQvlRemoteSession::QvlSessGetStaticLinks(char16_t* Links, int16_t MaxLen) {
  return Call<int16_t>(
      kQvlReqSessGetStaticLinks, [&] { FFormatter->WriteInt16(FRemoteSessHdl); },
      [&] {
        const int16_t length = FFormatter->ReadInt16();
        // Both numbers are raised to at least 0 and the smaller one is kept: length 50 with MaxLen
        // 20 keeps 20 and returns 50, while a negative length keeps 0.
        const int32_t keep = std::min<int32_t>(std::max<int16_t>(length, 0), std::max<int16_t>(MaxLen, 0));
        const String links = FFormatter->ReadLPWideString(keep);
        if (Links != nullptr && MaxLen >= 0) {
          std::copy(links.begin(), links.end(), Links);
          // The terminator comes after the text and is not counted in MaxLen, so Links needs
          // MaxLen + 1 units. With MaxLen 0 only this zero is written.
          Links[links.size()] = 0;
        }
        return length;
      });
}

int16_t TQvlRemoteSession::QvlSessTokenizeSelection(int32_t Count, const int32_t* TableHdls, int16_t ContextClassId,
                                                    const char16_t* Source, char* Tokens, int32_t BufferSize) {
  // A null array or a negative Count becomes 0, so the count that is written always agrees with
  // the number of handles that follow it.
  const int32_t count = TableHdls != nullptr ? std::max(Count, 0) : 0;
  return Call<int16_t>(
      kQvlReqSessTokenizeSelection,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteInt32(count);
        // Each handle is translated singly and written as its own 32-bit value. QvlSessTokenize
        // sends its handles as one untranslated block instead.
        for (int32_t i = 0; i < count; ++i) FFormatter->WriteInt32(TableHdlToServer(TableHdls[i]));
        FFormatter->WriteInt16(ContextClassId);
        FFormatter->WriteZTWideString(SourceOf(Source));
        FFormatter->WriteInt32(BufferSize);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        // Tokens must have room for BufferSize bytes. With a null pointer the block is not read;
        // it is the last item taken here, so no later read is affected.
        if (Tokens != nullptr) FFormatter->ReadLPData(Tokens, std::max(BufferSize, 0));
        return result;
      });
}

// Close to QvlSessTokenizeSelection but with another layout: the class id comes before the count,
// the handles form one length-prefixed block, and the source is length-prefixed too. The writers
// cannot be shared.
int16_t TQvlRemoteSession::QvlSessTokenize(int16_t ContextClassId, int32_t Count, const int32_t* TableHdls,
                                           const char16_t* Source, char* Tokens, int32_t Size) {
  const int32_t count = TableHdls != nullptr ? std::max(Count, 0) : 0;
  return Call<int16_t>(
      kQvlReqSessTokenize,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteInt16(ContextClassId);
        FFormatter->WriteInt32(count);
        // The block as the caller holds it; the server takes each handle mod
        // 65,536.
        FFormatter->WriteLPData(TableHdls, count * static_cast<int32_t>(sizeof(int32_t)));
        FFormatter->WriteLPWideString(SourceOf(Source));
        FFormatter->WriteInt32(Size);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        if (Tokens != nullptr) FFormatter->ReadLPData(Tokens, std::max(Size, 0));
        return result;
      });
}

int16_t TQvlRemoteSession::QvlCheckIndexDescription(int16_t RltnHdl, const char16_t* Source) {
  return CallInt16(kQvlReqCheckIndexDescription, [&] {
    FFormatter->WriteInt16(ToServer(RltnHdl));
    FFormatter->WriteZTWideString(SourceOf(Source));
  });
}

// Every output is optional. All values are first read into locals in reply order, and only then
// are the pointers tested, so leaving one out cannot shift the values after it.
int16_t TQvlRemoteSession::QvlIndexGetInfo(int16_t RltnHdl, const char16_t* IndexName, char16_t* Name,
                                           uint16_t* KeySize, uint16_t* Order, uint16_t* Height, int64_t* Cap,
                                           int32_t* PageSize) {
  return Call<int16_t>(
      kQvlReqIndexGetInfo,
      [&] {
        FFormatter->WriteInt16(ToServer(RltnHdl));
        FFormatter->WriteZTWideString(SourceOf(IndexName));
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        // Nothing more is read and no output is written on failure, so callers must check the
        // result before they use any of the values.
        if (result < 0) return result;
        const String name = FFormatter->ReadZTWideString(44);
        const uint16_t keySize = FFormatter->ReadWord();
        const uint16_t order = FFormatter->ReadWord();
        const uint16_t height = FFormatter->ReadWord();
        const int64_t cap = FFormatter->ReadInt64();
        const int32_t pageSize = FFormatter->ReadInt32();
        if (Name != nullptr) {
          // No buffer size is passed in for Name, so the caller must provide for the read limit of
          // 44 units and the zero, 45 in all.
          std::copy(name.begin(), name.end(), Name);
          Name[name.size()] = 0;
        }
        if (KeySize != nullptr) *KeySize = keySize;
        if (Order != nullptr) *Order = order;
        if (Height != nullptr) *Height = height;
        if (Cap != nullptr) *Cap = cap;
        if (PageSize != nullptr) *PageSize = pageSize;
        return result;
      });
}

int16_t TQvlRemoteSession::QvlEnableBreak(bool Switch) {
  return CallInt16(kQvlReqEnableBreak, [&] {
    FFormatter->WriteInt16(FRemoteSessHdl);
    FFormatter->WriteWord(Switch ? 1 : 0);
  });
}

// Takes narrow text and sends it as a length-prefixed ANSI string, while the other text arguments
// here are wide. The explicit length means that the view need not end in a zero.
int16_t TQvlRemoteSession::QvlSetProjectDir(std::string_view ProjectDir) {
  return CallInt16(kQvlReqSetProjectDir, [&] {
    FFormatter->WriteInt16(FRemoteSessHdl);
    FFormatter->WriteLPAnsiString(ProjectDir);
  });
}

}  // namespace engine
