// The remote session: an engine session that stands for a database on a
// database server. Each request method sends one request over the server's
// pipe and reads one reply in the calling thread; handles are translated
// between the client's numbering and the server's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/client/remote/QvlNPipeComm.h"
#include "engine/storage/base/mkUtils.h"
#include "engine/storage/index/QvlIndexFile.h"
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

// Request codes used by the session itself.
inline constexpr int16_t kQvlReqCreateSession = 1;
inline constexpr int16_t kQvlReqGetVersion = 2;
inline constexpr int16_t kQvlReqSessCreateDatabase = 1000;
inline constexpr int16_t kQvlReqSessOpenDb = 1001;
inline constexpr int16_t kQvlReqSessDelete = 1003;
inline constexpr int16_t kQvlReqSessOpenTable = 1011;
inline constexpr int16_t kQvlReqSessRenameTable = 1012;
inline constexpr int16_t kQvlReqSessDeleteTable = 1021;
inline constexpr int16_t kQvlReqSessDeleteDatabase = 1025;
inline constexpr int16_t kQvlReqSessCreateTable = 1031;
inline constexpr int16_t kQvlReqRltnRestructure = 2004;
inline constexpr int16_t kQvlReqRltnCreateFullTextIndex2 = 2023;
inline constexpr int16_t kQvlReqRltnRefreshFullTextIndex = 2024;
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
  bool FSizingPass = false;      // secrets are written as zeros
  bool FOutOfStep = false;       // a reply did not match: discard stale ones first
};

}  // namespace engine
