// The test database server: sessions on paths under its root, the version
// request, and switchable faults.
#include "tests/support/pipeserver/QvlTestPipeServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <string.h>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/catalog/QvlLocSess.h"

namespace qvltest {

using engine::TmkMemoryStream;
using engine::TQvlFormatter;

namespace {

constexpr int16_t kResultCouldNotCreateSession = -53;

// Ends the waits of a session's requests, now and later. The caller holds
// the server's lock, under which the session stays registered.
void AbandonWaitsOf(int16_t SessHdl) {
  if (engine::TQvlLocalSession* session = engine::GetLocalSessionByHdl(SessHdl); session && session->Services())
    session->Services()->AbandonWaits();
}

// A relative path that stays below the root: no "/" first, no ".." part.
bool IsPathUnderRoot(const String& Path) {
  if (Path.empty() || Path[0] == u'/' || Path[0] == u'\\') return false;
  size_t start = 0;
  while (start <= Path.size()) {
    size_t end = Path.find_first_of(u"/\\", start);
    if (end == String::npos) end = Path.size();
    if (Path.compare(start, end - start, u"..") == 0) return false;
    start = end + 1;
  }
  return Path.find(u'\0') == String::npos;
}

}  // namespace

TQvlTestPipeServer::TQvlTestPipeServer(TQvlTestServerOptions Options) : FOptions(std::move(Options)) {
  FFaultsLeft = FOptions.Fault == TServerFault::None ? 0 : FOptions.FaultCount;
  SetHandler(engine::kQvlReqCreateSession,
             [this](TQvlServerConnection& c, TQvlFormatter& in, TQvlFormatter& out) {
               CreateSession(c, in, out);
             });
  SetHandler(engine::kQvlReqGetVersion,
             [this](TQvlServerConnection&, TQvlFormatter&, TQvlFormatter& out) {
               out.WriteInt16(FOptions.Version);
             });
  SetHandler(engine::kQvlReqSessDelete,
             [this](TQvlServerConnection& c, TQvlFormatter& in, TQvlFormatter& out) {
               const int16_t hdl = in.ReadInt16();
               if (hdl != c.SessHdl || hdl <= 0) {
                 out.WriteInt16(-105);
                 return;
               }
               EndSession(c);
               out.WriteInt16(0);
               Log("session " + std::to_string(hdl) + " deleted");
             });
  AddAdministrationRequests();
  AddHandleRequests();
}

std::string TQvlTestPipeServer::PathUnderRoot(const String& Path) const {
  if (!IsPathUnderRoot(Path)) return std::string();
  return FOptions.DatabaseRoot + "/" + platform::rtl::StringToUtf8(Path);
}

void TQvlTestPipeServer::CreateSession(TQvlServerConnection& Connection, TQvlFormatter& In,
                                       TQvlFormatter& Out) {
  const String path = In.GetPWideChar();
  const int16_t v1 = In.ReadInt16();
  const int16_t v2 = In.ReadInt16();
  if (v1 != FOptions.Version || v2 != FOptions.Version) {
    Log("refused version " + std::to_string(v1) + " " + std::to_string(v2));
    Out.WriteInt16(engine::kQvlResultVersionMismatch);
    return;
  }
  if (!IsPathUnderRoot(path) || Connection.SessHdl != 0) {
    Log("refused path");
    Out.WriteInt16(kResultCouldNotCreateSession);
    return;
  }
  const std::string relative = platform::rtl::StringToUtf8(path);
  const int16_t hdl = engine::QvlCreateSession(u"");
  if (hdl < 1) {
    Out.WriteInt16(kResultCouldNotCreateSession);
    return;
  }
  // The database opens later (request 1001) at this path.
  Connection.DatabasePath = PathUnderRoot(path);
  Connection.SessHdl = hdl;
  {
    std::lock_guard guard(FLock);
    FSessions.push_back(hdl);
    // A session made while the server stops waits for nothing.
    if (FStopping) AbandonWaitsOf(hdl);
  }
  Log("session " + std::to_string(hdl) + " path " + relative + " versions " + std::to_string(v1) +
      " " + std::to_string(v2));
  Log("session " + std::to_string(hdl) + " location " + Connection.DatabasePath);
  Out.WriteInt16(hdl);
}

bool TQvlTestPipeServer::Start() {
  FSocketPath = engine::QvlPipePath(platform::rtl::Utf8ToString(FOptions.PipeFolder),
                                    FOptions.ServerName, engine::kQvlServerPipeName);
  if (FSocketPath.empty()) {
    std::fprintf(stderr, "invalid server name\n");
    return false;
  }
  if (!FOptions.LogPath.empty()) {
    FLogHandle = ::open(FOptions.LogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (FLogHandle < 0) {
      std::perror("log");
      return false;
    }
  }
  const std::string folder = FSocketPath.substr(0, FSocketPath.rfind('/'));
  if ((::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) || ::chmod(folder.c_str(), 0700) != 0) {
    std::perror("server folder");
    return false;
  }
  FEngine = std::make_unique<engine::TQvlEngineLibraryScope>();
  FHomeDirectory = platform::rtl::Utf8ToString(FOptions.DatabaseRoot);
  ::unlink(FSocketPath.c_str());
  if (const int err = FListener.Listen(FSocketPath, 16); err != 0) {
    std::fprintf(stderr, "listen: %s\n", std::strerror(err));
    return false;
  }
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

void TQvlTestPipeServer::Stop() {
  if (FStopping.exchange(true)) return;
  if (FListener.IsOpen()) ::shutdown(FListener.Handle(), SHUT_RDWR);
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(FLock);
    // Requests that wait for other sessions' locks end with their failure;
    // every connection then finds its end and closes its session.
    for (const int16_t session : FSessions) AbandonWaitsOf(session);
    for (const int fd : FConnections) ::shutdown(fd, SHUT_RDWR);
    threads.swap(FThreads);
  }
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
  FListener.Close();
  if (!FSocketPath.empty()) ::unlink(FSocketPath.c_str());
  FEngine.reset();
  if (FLogHandle >= 0) ::close(FLogHandle);
  FLogHandle = -1;
}

void TQvlTestPipeServer::AcceptLoop() {
  while (!FStopping) {
    int err = 0;
    platform::os::TSeqPacketSocket connection = FListener.Accept(err);
    if (!connection.IsOpen()) {
      if (FStopping || (err != ECONNABORTED && err != EMFILE && err != ENFILE)) return;
      continue;
    }
    std::lock_guard guard(FLock);
    if (FStopping) return;
    const int fd = connection.Handle();
    FConnections.push_back(fd);
    FThreads.emplace_back([this, c = std::move(connection)]() mutable {
      Serve(c.Handle());
      {
        std::lock_guard inner(FLock);
        std::erase(FConnections, c.Handle());
      }
      c.Close();
    });
  }
}

void TQvlTestPipeServer::Log(const std::string& Line) {
  if (FLogHandle < 0) return;
  const std::string text = Line + "\n";
  std::lock_guard guard(FLock);
  [[maybe_unused]] const ssize_t n = ::write(FLogHandle, text.data(), text.size());
}

TServerFault TQvlTestPipeServer::TakeFault(int16_t Code) {
  if (Code == engine::kQvlReqCreateSession) return TServerFault::None;
  int32_t left = FFaultsLeft.load();
  while (left > 0)
    if (FFaultsLeft.compare_exchange_weak(left, left - 1)) return FOptions.Fault;
  return TServerFault::None;
}

void TQvlTestPipeServer::Serve(int Handle) {
  Log("connect");
  TQvlServerConnection connection;
  int16_t answering = 0;
  connection.Progress = [&](int32_t Achieved, int32_t Total) {
    TmkMemoryStream message;
    TQvlFormatter progress(message);
    progress.WriteInt16(engine::kQvlMsgProgressReply);
    progress.WriteInt16(answering);
    progress.WriteInt32(Achieved);
    progress.WriteInt32(Total);
    [[maybe_unused]] const ssize_t sent =
        ::send(Handle, message.Memory(), static_cast<size_t>(message.GetSize()), MSG_NOSIGNAL);
  };
  constexpr size_t kReceiveLimit = 1 << 20;
  auto buffer = std::make_unique<uint8_t[]>(kReceiveLimit);
  TmkMemoryStream in;
  TmkMemoryStream out;
  // Room for the largest request, so the stream never moves a request
  // (and a key in it) to a new block.
  in.SetCapacity(static_cast<int32_t>(kReceiveLimit));
  out.SetCapacity(kLongReplySize);
  TQvlFormatter reader(in);
  TQvlFormatter writer(out);
  for (;;) {
    const ssize_t received = ::recv(Handle, buffer.get(), kReceiveLimit, MSG_TRUNC);
    if (received <= 0) break;
    // A request beyond the limit lost its tail: it is answered as a bad
    // request, and the connection goes on.
    const bool tooLong = static_cast<size_t>(received) > kReceiveLimit;
    const auto n = static_cast<ssize_t>(std::min(static_cast<size_t>(received), kReceiveLimit));
    in.Seek(0, platform::rtl::TSeekOrigin::soBeginning);
    in.SetSize(0);
    in.WriteBuffer(buffer.get(), static_cast<int32_t>(n));
    in.Seek(0, platform::rtl::TSeekOrigin::soBeginning);
    int16_t code = 0;
    try {
      if (reader.ReadInt16() != engine::kQvlMsgRequest) break;
      code = reader.ReadInt16();
    } catch (const std::exception&) {
      break;
    }
    // Only the code and the size: requests may carry passwords and keys.
    if (FLogHandle >= 0) Log("request " + std::to_string(code) + " " + std::to_string(n));
    answering = code;
    const TServerFault fault = TakeFault(code);
    if (fault == TServerFault::CloseNoAnswer) break;
    if (fault == TServerFault::Delay)
      std::this_thread::sleep_for(std::chrono::milliseconds(FOptions.DelayMs));
    out.Seek(0, platform::rtl::TSeekOrigin::soBeginning);
    out.SetSize(0);
    writer.WriteInt16(fault == TServerFault::WrongKind ? 3 : engine::kQvlMsgFinalReply);
    writer.WriteInt16(fault == TServerFault::WrongEcho ? static_cast<int16_t>(code + 1) : code);
    // As the handle interface does for its callers: a negative answer
    // leaves a last error of its own in the session, also one this server
    // gives by itself.
    const engine::TQvlLastErrorMark mark = engine::MarkLastError();
    try {
      const auto handler = FHandlers.find(code);
      if (tooLong) throw EBadRequest("request beyond the receive limit");
      if (handler == FHandlers.end())
        writer.WriteInt16(engine::kQvlResultNotSupported);
      else
        handler->second(connection, reader, writer);
    } catch (const std::exception&) {
      // A field beyond the request's end or a size beyond its data: the
      // reply so far goes, the answer is the bad request's.
      Log("bad request " + std::to_string(code));
      out.SetSize(4);
      out.Seek(4, platform::rtl::TSeekOrigin::soBeginning);
      writer.WriteInt32(kQvlResultBadRequest);
    }
    if (out.GetSize() >= 6) {
      int16_t answer = 0;
      std::memcpy(&answer, static_cast<const uint8_t*>(out.Memory()) + 4, sizeof answer);
      if (answer < 0) engine::LeaveResultMessage(connection.SessHdl, mark, answer);
    }
    // Passwords and keys do not outlive the exchange.
    explicit_bzero(buffer.get(), static_cast<size_t>(n));
    explicit_bzero(in.Memory(), static_cast<size_t>(in.GetSize()));
    if (fault == TServerFault::LongReply) out.SetSize(kLongReplySize);
    int64_t size = out.GetSize();
    if (fault == TServerFault::CutReply) size -= 1;
    if (::send(Handle, out.Memory(), static_cast<size_t>(size), MSG_NOSIGNAL) < 0) break;
  }
  explicit_bzero(buffer.get(), kReceiveLimit);
  if (in.Memory() != nullptr) explicit_bzero(in.Memory(), static_cast<size_t>(in.Capacity()));
  EndSession(connection);
  Log("disconnect");
}

void TQvlTestPipeServer::EndSession(TQvlServerConnection& Connection) {
  const int16_t hdl = Connection.SessHdl;
  if (hdl <= 0) return;
  {
    std::lock_guard guard(FLock);
    std::erase(FSessions, hdl);
  }
  Connection.SessHdl = 0;
  // A transaction the client left open is rolled back, not left to the
  // next opener's recovery.
  if (engine::QvlSessInTransaction(hdl) == 1) {
    const int16_t rc = engine::QvlSessCancelTransaction(hdl);
    Log("session " + std::to_string(hdl) + " rolled back " + std::to_string(rc));
  }
  engine::QvlSessDelete(hdl);
}

}  // namespace qvltest
