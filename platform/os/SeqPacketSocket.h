// Local message sockets (AF_UNIX, SOCK_SEQPACKET): the stand-in for named
// pipes. Every send is one message and every receive takes one whole message,
// so message boundaries survive; errors come back as errno values.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::os {

// One socket descriptor, closed on destruction; move-only.
class TSeqPacketSocket {
 public:
  // The longest socket path the system accepts (bytes, without the zero).
  static constexpr size_t kMaxPathLength = 107;

  TSeqPacketSocket() = default;
  explicit TSeqPacketSocket(int Handle) : FHandle(Handle) {}
  TSeqPacketSocket(TSeqPacketSocket&& Other) noexcept : FHandle(Other.FHandle) { Other.FHandle = -1; }
  TSeqPacketSocket& operator=(TSeqPacketSocket&& Other) noexcept;
  TSeqPacketSocket(const TSeqPacketSocket&) = delete;
  TSeqPacketSocket& operator=(const TSeqPacketSocket&) = delete;
  ~TSeqPacketSocket() { Close(); }

  int Handle() const { return FHandle; }
  bool IsOpen() const { return FHandle >= 0; }
  void Close() noexcept;

  // Connects to the socket at Path (UTF-8); 0 or the errno.
  int Connect(const std::string& Path);
  // Binds a new socket to Path and listens; 0 or the errno.
  int Listen(const std::string& Path, int Backlog);
  // The next connection (blocking); a closed socket and errno on failure.
  TSeqPacketSocket Accept(int& Error) const;
  // The peer's user id (SO_PEERCRED); false when it cannot be read.
  bool PeerUid(uid_t& Uid) const;

  // Sends Size bytes as one message, never raising SIGPIPE: the count sent,
  // or -errno.
  int64_t Send(const void* Data, size_t Size) const;
  // Waits at most TimeOutMs (0: not at all) until a message or the end of the
  // connection can be read: 1 ready, 0 timed out, -errno. Interrupted waits
  // go on with the time left.
  int WaitReadable(int32_t TimeOutMs) const;
  // Takes one whole message and stores at most Size bytes of it; the rest of
  // a longer message is discarded. Answers the message's full length (which
  // may exceed Size), 0 at the end of the connection, or -errno (-EAGAIN
  // when DontWait finds nothing).
  int64_t Receive(void* Data, size_t Size, bool DontWait = false) const;

 private:
  int FHandle = -1;
};

}  // namespace platform::os
