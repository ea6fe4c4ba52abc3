// Local message sockets over AF_UNIX SOCK_SEQPACKET.
#include "platform/os/SeqPacketSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform::os {

namespace {

// Fills Address with Path; false (ENAMETOOLONG) when it does not fit.
bool MakeAddress(const std::string& Path, sockaddr_un& Address) {
  // The zeroed buffer supplies the terminator: a path of 107 bytes leaves the last of the 108
  // bytes of sun_path at zero.
  std::memset(&Address, 0, sizeof(Address));
  Address.sun_family = AF_UNIX;
  // An empty path or a leading zero byte would not name a file on Linux, and a zero further on
  // would cut the name short.
  if (Path.empty() || Path.size() > TSeqPacketSocket::kMaxPathLength ||
      Path.find('\0') != std::string::npos)
    return false;
  std::memcpy(Address.sun_path, Path.data(), Path.size());
  return true;
}

// SOCK_CLOEXEC is set at creation, leaving no moment in which a program started by another thread
// could inherit the descriptor.
int NewSocket() { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0); }

}  // namespace

TSeqPacketSocket& TSeqPacketSocket::operator=(TSeqPacketSocket&& Other) noexcept {
  if (this != &Other) {
    Close();
    FHandle = Other.FHandle;
    // Gives up ownership, so the descriptor is closed only once.
    Other.FHandle = -1;
  }
  return *this;
}

void TSeqPacketSocket::Close() noexcept {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

// Drops any earlier socket first, even if connecting then fails. FHandle is set only on success.
int TSeqPacketSocket::Connect(const std::string& Path) {
  Close();
  sockaddr_un address;
  if (!MakeAddress(Path, address)) return ENAMETOOLONG;
  const int fd = NewSocket();
  if (fd < 0) return errno;
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return err;
  }
  FHandle = fd;
  return 0;
}

// A file already at Path makes bind fail with EADDRINUSE, and Close does not remove the file, so
// the caller has to unlink it.
int TSeqPacketSocket::Listen(const std::string& Path, int Backlog) {
  Close();
  sockaddr_un address;
  if (!MakeAddress(Path, address)) return ENAMETOOLONG;
  const int fd = NewSocket();
  if (fd < 0) return errno;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, Backlog) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  FHandle = fd;
  return 0;
}

TSeqPacketSocket TSeqPacketSocket::Accept(int& Error) const {
  Error = 0;
  int fd = -1;
  do {
    fd = ::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Error = errno;
  return TSeqPacketSocket(fd);
}

// Uid is left unchanged on failure.
bool TSeqPacketSocket::PeerUid(uid_t& Uid) const {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(FHandle, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof(credentials))
    return false;
  Uid = credentials.uid;
  return true;
}

int64_t TSeqPacketSocket::Send(const void* Data, size_t Size) const {
  ssize_t n = 0;
  do {
    // With MSG_NOSIGNAL a vanished peer shows up as -EPIPE.
    n = ::send(FHandle, Data, Size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -int64_t{errno} : int64_t{n};
}

int TSeqPacketSocket::WaitReadable(int32_t TimeOutMs) const {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline keeps repeated interruptions from stretching the wait. Negative times count
  // as 0.
  const auto deadline = Clock::now() + std::chrono::milliseconds(TimeOutMs < 0 ? 0 : TimeOutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{FHandle, POLLIN, 0};
    // Clamped because poll takes a negative time as waiting forever.
    const int rc = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    // A hang-up or socket error also counts as ready; the next Receive reports it.
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

int64_t TSeqPacketSocket::Receive(void* Data, size_t Size, bool DontWait) const {
  // MSG_TRUNC makes recv answer the real length: a message of 100 bytes read with Size 64 stores
  // 64 and returns 100, so callers must compare the result with Size.
  const int flags = MSG_TRUNC | (DontWait ? MSG_DONTWAIT : 0);
  ssize_t n = 0;
  do {
    n = ::recv(FHandle, Data, Size, flags);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -int64_t{errno} : int64_t{n};
}

}  // namespace platform::os
