// A database server for tests and benchmarks of the remote session: listens
// on "<pipe folder>/<server>/QuorvelServer6" in a 0700 folder, one thread per
// connection, answers requests from a table of handlers by request code and
// can be told to misbehave (wrong echo or kind, over-long or cut replies,
// delays, closing without an answer). Its sessions are local engine sessions
// in the process's session list, one per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/remote/QvlNPipeComm.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/client/components/QvlEngStartup.h"
#include "platform/os/SeqPacketSocket.h"

namespace qvltest {

using platform::rtl::String;

// A request that claims more than it carries (a size, count or offset
// beyond the data it came with), ends before its last field or is longer
// than the server receives (1 MB): answered with kQvlResultBadRequest, and
// the connection goes on.
class EBadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Sent as Int32, so that a client that reads a 16-bit result reads the same.
inline constexpr int16_t kQvlResultBadRequest = engine::kQvlResultCommError;

// Raises EBadRequest unless 0 <= Size <= Available.
inline void CheckSize(int64_t Size, int64_t Available) {
  if (Size < 0 || Size > Available) throw EBadRequest("size beyond the data");
}
// An Int32 size from the request that may be negative (a NULL, none) but
// not above Available bytes, the data it describes as it came.
inline int32_t ReadSizeAtMost(engine::TQvlFormatter& In, int64_t Available) {
  const int32_t size = In.ReadInt32();
  if (size > Available) throw EBadRequest("size beyond the data");
  return size;
}

// Misbehaviours, each applied to the next FaultCount requests other than
// request 1.
enum class TServerFault {
  None,
  WrongEcho,     // the echo is the request code + 1
  WrongKind,     // kind 3 instead of 2
  LongReply,     // the reply padded to 70,000 bytes
  CutReply,      // the reply without its last byte
  Delay,         // the reply sent after DelayMs
  CloseNoAnswer  // the connection closed instead of a reply
};

struct TQvlTestServerOptions {
  std::string PipeFolder;
  String ServerName = u".";
  std::string DatabaseRoot;
  std::string LogPath;  // empty: no log
  int16_t Version = 8200;  // the interface version the server accepts
  TServerFault Fault = TServerFault::None;
  int32_t FaultCount = 1;
  int32_t DelayMs = 0;
};

// One open connection as a handler sees it.
struct TQvlServerConnection {
  int16_t SessHdl = 0;  // the server's session of this connection, 0: none
  std::string DatabasePath;  // the database folder request 1 named, under the root
  // Sends a progress reply (kind 4) for the request being answered.
  std::function<void(int32_t Achieved, int32_t Total)> Progress;
  // Blobs in transfer by table handle: read whole at 3500 and served in
  // chunks; written in chunks (Bytes: those that came, of the Size
  // announced) and stored at 3505.
  std::map<int32_t, std::vector<uint8_t>> BlobsRead;
  struct TBlobWrite {
    int16_t FieldNo = 0;
    int32_t Size = 0;
    std::vector<uint8_t> Bytes;
  };
  std::map<int32_t, TBlobWrite> BlobsWritten;
};

class TQvlTestPipeServer {
 public:
  static constexpr int32_t kLongReplySize = 70000;
  // Writes a final reply's contents (after kind and echo) from the request's
  // arguments (after marker and code).
  using THandler = std::function<void(TQvlServerConnection& Connection, engine::TQvlFormatter& In,
                                      engine::TQvlFormatter& Out)>;

  explicit TQvlTestPipeServer(TQvlTestServerOptions Options);
  TQvlTestPipeServer(const TQvlTestPipeServer&) = delete;
  TQvlTestPipeServer& operator=(const TQvlTestPipeServer&) = delete;
  ~TQvlTestPipeServer() { Stop(); }

  // Creates the folder and the socket and starts accepting; false with a
  // message on stderr when it cannot.
  bool Start();
  // Stops at once: closes the socket and every connection, ends the waits of
  // requests under way (they are answered with their failure), and joins
  // the connections' threads, each of which rolls back its session's open
  // transaction and deletes the session.
  void Stop();
  const std::string& SocketPath() const { return FSocketPath; }

  // Adds or replaces the handler of a request code.
  void SetHandler(int16_t Code, THandler Handler) { FHandlers[Code] = std::move(Handler); }
  const TQvlTestServerOptions& Options() const { return FOptions; }
  // The root joined with a relative path that stays below it; empty for
  // any other path.
  std::string PathUnderRoot(const String& Path) const;

 private:
  void AcceptLoop();
  void Serve(int Handle);
  void Log(const std::string& Line);
  // The fault for this request (consumes one of FaultCount).
  TServerFault TakeFault(int16_t Code);
  void CreateSession(TQvlServerConnection& Connection, engine::TQvlFormatter& In,
                     engine::TQvlFormatter& Out);
  // Deletes a connection's session, rolling back its open transaction; it
  // leaves the live sessions first, so that a stop never reaches it after.
  void EndSession(TQvlServerConnection& Connection);
  // Requests 4 to 11, answered from the administration state.
  void AddAdministrationRequests();
  // Every request the handle interface sends, answered by the handle
  // function of the same name on this server's handles.
  void AddHandleRequests();
  // The table, blob and statement requests of the same kind.
  void AddTableRequests();

  TQvlTestServerOptions FOptions;
  std::string FSocketPath;
  std::map<int16_t, THandler> FHandlers;  // fixed once Start ran
  platform::os::TSeqPacketSocket FListener;
  std::thread FAcceptThread;
  std::atomic<bool> FStopping{false};
  std::atomic<int32_t> FFaultsLeft{0};
  std::mutex FLock;  // guards FConnections, FThreads, FSessions and the log
  std::vector<int> FConnections;
  std::vector<std::thread> FThreads;
  // The sessions of the connections: a stop abandons their waits.
  std::vector<int16_t> FSessions;
  int FLogHandle = -1;
  std::unique_ptr<engine::TQvlEngineLibraryScope> FEngine;  // from Start to Stop
  // Administration state the requests 4 to 11 read and set.
  std::mutex FAdminLock;
  String FHomeDirectory;
  int16_t FLogLevel = 0;
  int16_t FThreadCount = 4;
  String FDatabaseNames;
};

}  // namespace qvltest
