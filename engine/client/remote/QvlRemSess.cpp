// Remote session: connection, request framing, handle translation and
// progress replies over the server's pipe.
#include "engine/client/remote/QvlRemSess.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace engine {

// The answer drives three things: Exchange builds the request in two passes and demands a checked
// peer, and Call wipes the buffers afterwards. A new request that uses WriteSecret has to be
// listed here, or it gets none of them.
bool QvlIsSecretRequest(int16_t Code) {
  switch (Code) {
    case kQvlReqSessCreateDatabase:
    case kQvlReqSessOpenDb:
    case kQvlReqSessOpenTable:
    case kQvlReqSessRenameTable:
    case kQvlReqSessDeleteTable:
    case kQvlReqSessDeleteDatabase:
    case kQvlReqSessCreateTable:
    case kQvlReqRltnRestructure:
    case kQvlReqSessCopyStructure:
      return true;
    default:
      return false;
  }
}

namespace {

// For other requests a progress reply counts as a protocol error, so a request whose server side
// reports progress must be named here.
bool IsProgressRequest(int16_t Code) {
  return Code == kQvlReqRltnCreateFullTextIndex2 || Code == kQvlReqRltnRefreshFullTextIndex;
}

StringView TextOf(const char16_t* Value) { return Value ? StringView(Value) : StringView(); }

// The text before the first "@" (all of it when there is none).
StringView BeforeAt(StringView Location) { return Location.substr(0, Location.find(u'@')); }

}  // namespace

TQvlRemoteSession::TQvlRemoteSession(StringView Location, TQvlPipeSettings Settings)
    : FLocation(Location),
      FSettings(std::move(Settings)),
      FStream(std::make_unique<TmkMemoryStream>()),
      FReply(std::make_unique<uint8_t[]>(kStreamCapacity)) {
  // Reserves the same capacity as the reply buffer. The formatter works on this one stream, so
  // requests and replies share it, and a reply overwrites the request that led to it.
  FStream->SetCapacity(kStreamCapacity);
  FFormatter = std::make_unique<TQvlFormatter>(*FStream);
}

TQvlRemoteSession::~TQvlRemoteSession() {
  // The pipe is closed first. The buffers are then wiped while they still exist, before the
  // members free them.
  FConn.reset();
  WipeStream();
}

String TQvlRemoteSession::DatabasePath() const { return String(BeforeAt(FLocation)); }

// With the location "shop.db@alpha" the server is "alpha" and DatabasePath gives "shop.db".
// Without an "@" the server name is empty and the whole text is the path.
String TQvlRemoteSession::ServerName() const {
  const size_t at = FLocation.find(u'@');
  return at == String::npos ? String() : FLocation.substr(at + 1);
}

void TQvlRemoteSession::SetServerTimeout(int32_t Milliseconds) {
  // The value is kept even without a connection, and Initialize applies it to the pipe it creates.
  // Negative values become 0.
  FServerTimeout = std::max(Milliseconds, 0);
  if (FConn) FConn->SetReadTimeOut(FServerTimeout);
}

// ---------------------------------------------------------------------------
// Connection

int16_t TQvlRemoteSession::Initialize(int16_t SessionHdl) {
  SetConnectionId(-1);
  // The local handle is what callers see, while the server knows the session by its own number.
  // Both are needed to translate relation handles.
  FLocalSessHdl = SessionHdl;
  // Cleared first, so a failed attempt does not leave the handle of an earlier session behind.
  FRemoteSessHdl = 0;
  try {
    FConn = std::make_unique<TQvlClientNamedPipe>(ServerName(), kQvlServerPipeName, FSettings);
    FConn->SetReadTimeOut(FServerTimeout);
    FConn->Connect();
  } catch (const std::exception&) {
    // Any failure to create or connect the pipe drops it and is reported with the same code,
    // whatever the exception was.
    FConn.reset();
    return kQvlResultTimeout;
  }
  // A named copy, because the view taken inside the lambda must point at a text that lives until
  // the request has been written.
  const String path = DatabasePath();
  const int16_t answer = Call<int16_t>(
      kQvlReqCreateSession,
      [&] {
        FFormatter->WriteZTWideString(StringView(path));
        FFormatter->WriteInt16(kQvlInterfaceVersion);
        FFormatter->WriteInt16(kQvlInterfaceVersion);
      },
      [&] { return FFormatter->ReadInt16(); });
  // A positive answer is the server's session handle. Zero or below is a refusal: the pipe is
  // disconnected and the code goes back to the caller.
  if (answer > 0) {
    FRemoteSessHdl = answer;
    return answer;
  }
  if (FConn) FConn->Disconnect();
  return answer;
}

void TQvlRemoteSession::Uninitialize() {
  // With the pipe gone, a later request ends in Exchange with kQvlResultTimeout before anything is
  // sent.
  FConn.reset();
  FRemoteSessHdl = 0;
}

// ---------------------------------------------------------------------------
// Handle translation

int16_t TQvlRemoteSession::RltnHdlToServer(int16_t RemoteSessHdl, int32_t RltnHdl) {
  // The signed remainder keeps the relation index of a valid handle.
  return static_cast<int16_t>((int32_t{RemoteSessHdl} - 1) * 256 + RltnHdl % 256);
}

// Puts the server's relation index under the local session. With local session 2, the server's 517
// has index 517 & 255 = 5 and becomes 1 * 256 + 5 = 261. For server session 3, RltnHdlToServer
// turns 261 back into 517.
int16_t TQvlRemoteSession::RltnHdlFromServer(int16_t LocalSessHdl, int16_t Value) {
  // Zero and negative values are results, not handles, and pass through untouched.
  if (Value <= 0) return Value;
  return static_cast<int16_t>((int32_t{LocalSessHdl} - 1) * 256 + (Value & 255));
}

// Drops the session part and keeps the low 16 bits of a positive handle: 196613, made for local
// session 3, is 3 * 65536 + 5 and goes out as 5.
int32_t TQvlRemoteSession::TableHdlToServer(int32_t Hdl) { return Hdl % 65536; }

int32_t TQvlRemoteSession::TableHdlFromServer(int16_t LocalSessHdl, int32_t Value) {
  // As with relation handles, a value of zero or below is a result and must not be mixed with the
  // session number.
  if (Value <= 0) return Value;
  // The largest case, session 32767 with low part 65535, gives 2147483647 and still fits an
  // int32_t.
  return static_cast<int32_t>(int64_t{LocalSessHdl} * 65536 + (Value & 65535));
}

// ---------------------------------------------------------------------------
// Exchange

void TQvlRemoteSession::WipeStream() noexcept {
  // The whole capacity is cleared, not just the current size, since a shorter later message may
  // leave older bytes behind its end. explicit_bzero is used because the compiler may not drop it
  // as a dead store.
  if (FStream && FStream->Memory()) explicit_bzero(FStream->Memory(), static_cast<size_t>(FStream->Capacity()));
  if (FReply) explicit_bzero(FReply.get(), kStreamCapacity);
}

int16_t TQvlRemoteSession::TransportFailed() {
  // After a failed send or receive it is unknown how much of a message passed, so the pipe is not
  // kept for the next request.
  if (FConn) FConn->Disconnect();
  return kQvlResultTimeout;
}

// For keys and passwords in place of WriteZTWideString. It behaves differently in the two passes
// of Exchange but must produce the same number of bytes in both.
void TQvlRemoteSession::WriteSecret(const char16_t* Value) {
  const StringView text = TextOf(Value);
  if (!FSizingPass) {
    FFormatter->WriteZTWideString(text);
    return;
  }
  static constexpr std::array<uint8_t, 256> kZeros{};
  // Two bytes a unit, with the terminator counted. A key of 200 units takes 402 bytes, written as
  // blocks of 256 and 146 zeros.
  size_t left = (text.size() + 1) * 2;
  while (left > 0) {
    const size_t n = std::min(left, kZeros.size());
    FFormatter->WriteData(kZeros.data(), static_cast<int32_t>(n));
    left -= n;
  }
}

// Builds, sends and awaits the first reply. It returns 0 for a final reply, 1 for a progress reply
// and otherwise an error code. On 0 or 1 the stream stands just behind the reply's two header
// numbers.
int16_t TQvlRemoteSession::Exchange(int16_t Code, const TWriteArgs& WriteArgs, bool ProgressAllowed) {
  const bool secret = QvlIsSecretRequest(Code);
  // Set before sending, because ReceiveReply compares the echoed number in the reply with it.
  FLastRequestNo = Code;
  ++FCountRequests;
  try {
    // A request with a secret is first laid out with zeros in its place, so
    // that the stream has grown to its final size before the secret is in
    // it: a grown stream frees its old block unwiped.
    for (int pass = secret ? 0 : 1; pass < 2; ++pass) {
      // WriteArgs runs twice for a secret request, so it must write the same layout each time and
      // have no other effects.
      FSizingPass = pass == 0;
      FStream->Seek(0, platform::rtl::TSeekOrigin::soBeginning);
      // Each pass starts from an empty stream, so the second one replaces the first instead of
      // adding to it.
      FStream->SetSize(0);
      FFormatter->WriteInt16(kQvlMsgRequest);
      FFormatter->WriteInt16(Code);
      WriteArgs();
    }
    FSizingPass = false;
  } catch (const std::exception&) {
    // Reset on failure as well, or the next WriteSecret outside a sizing pass would send zeros.
    FSizingPass = false;
    return kQvlResultTimeout;  // the request could not be built; nothing was sent
  }
  // The peer check applies to secret requests only and comes before any byte is sent, so a key
  // does not reach a server that has not passed it.
  if (!FConn || !FConn->IsConnected() || (secret && !FConn->PeerChecked())) return kQvlResultTimeout;
  try {
    // A previous exchange ended with a reply that did not fit the protocol. Whatever is still
    // waiting is discarded first, or it could be taken for the answer to this request. If
    // discarding throws, the flag stays set.
    if (FOutOfStep) {
      FConn->DiscardPending();
      FOutOfStep = false;
    }
    FConn->SendBuffer(FStream->Memory(), static_cast<int32_t>(FStream->GetSize()));
  } catch (const EQvlPipeTooLong&) {
    // Nothing went out (a request too long for the transport, a long value
    // in it): the request fails, the session goes on.
    return kQvlResultTimeout;
  } catch (const std::exception&) {
    return TransportFailed();
  }
  return ReceiveReply(ProgressAllowed);
}

// Holds one error at a time: a new one replaces the last.
void TQvlRemoteSession::HoldClientError(int16_t Code, const String& Text) { FClientError = TClientError{Code, Text}; }

// Takes one message from the pipe and sorts it. Call uses it again for each further message of a
// request that reports progress.
int16_t TQvlRemoteSession::ReceiveReply(bool ProgressAllowed) {
  int32_t received = 0;
  try {
    received = FConn->ReceiveBuffer(FReply.get(), kStreamCapacity);
  } catch (const std::exception&) {
    return TransportFailed();
  }
  if (received == 0) return TransportFailed();  // the server closed the pipe
  // The reported length can exceed the buffer. Such a reply cannot be used, but the connection is
  // kept and resynchronised at the next request.
  if (received > kStreamCapacity) {
    FOutOfStep = true;  // the whole reply is gone; a stray one may follow
    return kQvlResultCommError;
  }
  // The reply is copied into the shared stream and rewound, so FFormatter reads it from its first
  // byte. Emptying the stream first keeps the tail of a longer request out of reach.
  FStream->Seek(0, platform::rtl::TSeekOrigin::soBeginning);
  FStream->SetSize(0);
  FStream->WriteBuffer(FReply.get(), received);
  FStream->Seek(0, platform::rtl::TSeekOrigin::soBeginning);
  int16_t kind = 0;
  int16_t echo = 0;
  try {
    kind = FFormatter->ReadInt16();
    echo = FFormatter->ReadInt16();
  } catch (const EQvlFormatter&) {
    // Too short even for the two header numbers, so it cannot be matched to a request.
    FOutOfStep = true;
    return kQvlResultCommError;
  }
  // Both the kind and the echoed request number must match. A late answer to an earlier request
  // fails here and is not handed to the wrong caller.
  if (echo == FLastRequestNo && kind == kQvlMsgFinalReply) {
    // fetch_add returns the value before the addition, so the 1 is added again to get this reply's
    // own stamp.
    FLastReplyStamp = FReplyStamp.fetch_add(1, std::memory_order_relaxed) + 1;
    int16_t result = 0;
    // Peeks at the first Int16 behind the 4 header bytes without moving the stream, so ReadReply
    // still finds it. A reply with no such value counts as 0.
    if (received >= 6) std::memcpy(&result, FReply.get() + 4, sizeof result);
    FLastReplyResult = result;
    return 0;
  }
  if (echo == FLastRequestNo && kind == kQvlMsgProgressReply && ProgressAllowed) return 1;
  // Wrong request number, unknown kind, or progress where none is allowed: the next Exchange must
  // clear the pipe first.
  FOutOfStep = true;
  return kQvlResultCommError;
}

// Runs a whole request: Exchange sends it, the loop consumes progress replies, and ReadReply takes
// the result from the final one. Transport errors come back through the same return value as the
// server's own results.
template <class R>
R TQvlRemoteSession::Call(int16_t Code, const TWriteArgs& WriteArgs, const TReadReply<R>& ReadReply,
                          TQvlProgressFunc2 ProgressFunc, void* ProgressParam) {
  // The wipe sits in a destructor so that it happens on each way out, including an exception from
  // ProgressFunc or ReadReply. It runs after ReadReply has produced the return value.
  struct TWipe {
    TQvlRemoteSession* Session;
    bool Active;
    ~TWipe() {
      if (Active) Session->WipeStream();
    }
  } wipe{this, QvlIsSecretRequest(Code)};
  const bool progress = IsProgressRequest(Code);
  int16_t transport = Exchange(Code, WriteArgs, progress);
  while (transport == 1) {
    // Without a callback the two numbers stay unread, which does no harm because ReceiveReply
    // refills the stream.
    if (ProgressFunc) {
      int32_t achieved = 0;
      int32_t total = 0;
      try {
        achieved = FFormatter->ReadInt32();
        total = FFormatter->ReadInt32();
      } catch (const EQvlFormatter&) {
        // The operation still runs on the server and more replies may come, so the next request
        // has to discard them.
        FOutOfStep = true;
        return kQvlResultCommError;
      }
      // A remote operation cannot be cancelled: the answer is not used.
      ProgressFunc(achieved, total, ProgressParam);
    }
    // Nothing is sent again: the server goes on by itself until its final reply.
    transport = ReceiveReply(true);
  }
  if (transport < 0) return transport;
  try {
    return ReadReply();
  } catch (const EQvlFormatter&) {
    // The message was already taken whole from the pipe, so a reply too short for its result does
    // not put the session out of step.
    return kQvlResultCommError;
  }
}

// The template's body is in this source file, so other files can link only the result types
// instantiated here. A further type needs its own line.
template int16_t TQvlRemoteSession::Call<int16_t>(int16_t, const TWriteArgs&, const TReadReply<int16_t>&,
                                                   TQvlProgressFunc2, void*);
template int32_t TQvlRemoteSession::Call<int32_t>(int16_t, const TWriteArgs&, const TReadReply<int32_t>&,
                                                   TQvlProgressFunc2, void*);

// Shorthand for requests whose reply is a single Int16 and which report no progress.
int16_t TQvlRemoteSession::CallInt16(int16_t Code, const TWriteArgs& WriteArgs) {
  return Call<int16_t>(Code, WriteArgs, [&] { return FFormatter->ReadInt16(); });
}

// ---------------------------------------------------------------------------
// Requests

int16_t TQvlRemoteSession::QvlGetVersion() {
  return Call<int16_t>(kQvlReqGetVersion, [] {}, [&] { return FFormatter->ReadInt16(); });
}

int16_t TQvlRemoteSession::QvlSessDelete() {
  const int16_t result = Call<int16_t>(
      kQvlReqSessDelete, [&] { FFormatter->WriteInt16(FRemoteSessHdl); },
      [&] { return FFormatter->ReadInt16(); });
  // The local side is closed whatever the server answered, so the session cannot be used again
  // even when the result is an error.
  Uninitialize();
  return result;
}

int16_t TQvlRemoteSession::QvlSessCreateDatabase(int16_t DbType, const char16_t* DbName,
                                                 int16_t ManagementLevel, int16_t SecurityLevel,
                                                 const char16_t* Key) {
  return Call<int16_t>(
      kQvlReqSessCreateDatabase,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteInt16(DbType);
        FFormatter->WriteZTWideString(DbName);
        FFormatter->WriteInt16(ManagementLevel);
        FFormatter->WriteInt16(SecurityLevel);
        WriteSecret(Key);
      },
      [&] { return FFormatter->ReadInt16(); });
}

int16_t TQvlRemoteSession::QvlSessOpenDb(const char16_t* UserName, const char16_t* Password,
                                         uint16_t Attributes) {
  // Sends the path part of the location. The server name behind "@" serves only to choose the
  // pipe.
  const String path = DatabasePath();
  return Call<int16_t>(
      kQvlReqSessOpenDb,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteZTWideString(StringView(path));
        FFormatter->WriteZTWideString(UserName);
        WriteSecret(Password);
        FFormatter->WriteWord(Attributes);
      },
      [&] { return FFormatter->ReadInt16(); });
}

int16_t TQvlRemoteSession::QvlSessOpenTable(const char16_t* TableName, const char16_t* Key,
                                            uint16_t Rights, int16_t WithRelTables, int16_t Force) {
  // The server answers with a relation handle of its own session. It is translated before the
  // caller sees it, while codes of zero or below pass unchanged.
  return Call<int16_t>(
      kQvlReqSessOpenTable,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteZTWideString(TableName);
        WriteSecret(Key);
        FFormatter->WriteWord(Rights);
        FFormatter->WriteInt16(WithRelTables);
        FFormatter->WriteInt16(Force);
      },
      [&] { return RltnHdlFromServer(FLocalSessHdl, FFormatter->ReadInt16()); });
}

int16_t TQvlRemoteSession::QvlSessRenameTable(const char16_t* OldTableName,
                                              const char16_t* NewTableName, const char16_t* Key) {
  return Call<int16_t>(
      kQvlReqSessRenameTable,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteZTWideString(OldTableName);
        FFormatter->WriteZTWideString(NewTableName);
        // The names go out as ordinary text; only the key takes the WriteSecret route.
        WriteSecret(Key);
      },
      [&] { return FFormatter->ReadInt16(); });
}

int16_t TQvlRemoteSession::QvlSessDeleteTable(const char16_t* APathName, const char16_t* AKey) {
  return Call<int16_t>(
      kQvlReqSessDeleteTable,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        FFormatter->WriteZTWideString(APathName);
        WriteSecret(AKey);
      },
      [&] { return FFormatter->ReadInt16(); });
}

int16_t TQvlRemoteSession::QvlSessDeleteDatabase(const char16_t* DbName, const char16_t* Key) {
  return Call<int16_t>(
      kQvlReqSessDeleteDatabase,
      [&] {
        FFormatter->WriteInt16(FRemoteSessHdl);
        // The caller may give a location with a server part, which is cut off here. TextOf turns a
        // null name into an empty text.
        FFormatter->WriteZTWideString(BeforeAt(TextOf(DbName)));
        WriteSecret(Key);
      },
      [&] { return FFormatter->ReadInt16(); });
}

int16_t TQvlRemoteSession::QvlRltnCreateFullTextIndex2(int32_t RltnHdl, const char16_t* Name,
                                                       const char16_t* Fields,
                                                       const char16_t* Dictionary,
                                                       const char16_t* Separators,
                                                       TQvlProgressFunc2 ProgressFunc,
                                                       void* ProgressParam) {
  // One of the two requests that may bring progress replies. ProgressFunc runs on the calling
  // thread while this call waits, and its return value does not stop the work.
  return Call<int16_t>(
      kQvlReqRltnCreateFullTextIndex2,
      [&] {
        FFormatter->WriteInt16(RltnHdlToServer(FRemoteSessHdl, RltnHdl));
        FFormatter->WriteZTWideString(Name);
        FFormatter->WriteZTWideString(Fields);
        FFormatter->WriteZTWideString(Dictionary);
        FFormatter->WriteZTWideString(Separators);
      },
      [&] { return FFormatter->ReadInt16(); }, ProgressFunc, ProgressParam);
}

int16_t TQvlRemoteSession::QvlRltnRefreshFullTextIndex(int32_t RltnHdl, const char16_t* IndexName,
                                                       TQvlProgressFunc2 ProgressFunc,
                                                       void* ProgressParam) {
  // Like the create request, it blocks until the final reply, passing each progress pair to
  // ProgressFunc when there is one.
  return Call<int16_t>(
      kQvlReqRltnRefreshFullTextIndex,
      [&] {
        FFormatter->WriteInt16(RltnHdlToServer(FRemoteSessHdl, RltnHdl));
        FFormatter->WriteZTWideString(IndexName);
      },
      [&] { return FFormatter->ReadInt16(); }, ProgressFunc, ProgressParam);
}

// Serves requests that take just a table handle. The caller picks the code, and the reply must
// begin with an Int16 result.
int16_t TQvlRemoteSession::QvlGenericInt16(int16_t Request, int32_t TableHdl) {
  return Call<int16_t>(
      Request, [&] { FFormatter->WriteInt32(TableHdlToServer(TableHdl)); },
      [&] { return FFormatter->ReadInt16(); });
}

// The same exchange with a 32-bit result. Transport codes arrive widened to int32_t, so a caller
// tests for them in the same way.
int32_t TQvlRemoteSession::QvlGenericInt32(int16_t Request, int32_t TableHdl) {
  return Call<int32_t>(
      Request, [&] { FFormatter->WriteInt32(TableHdlToServer(TableHdl)); },
      [&] { return FFormatter->ReadInt32(); });
}

}  // namespace engine
