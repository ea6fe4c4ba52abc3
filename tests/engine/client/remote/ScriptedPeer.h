// Helpers of the remote transport tests: messages built with the formatter
// and a scripted server in this process that answers each request with the
// replies its script gives.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/remote/QvlNPipeComm.h"
#include "platform/os/SeqPacketSocket.h"

namespace remotetest {

using engine::TmkMemoryStream;
using engine::TQvlFormatter;

using TBytes = std::vector<uint8_t>;

// The message that Write puts into a fresh stream.
inline TBytes Message(const std::function<void(TQvlFormatter&)>& Write) {
  TmkMemoryStream stream;
  TQvlFormatter f(stream);
  Write(f);
  return TBytes(stream.Memory(), stream.Memory() + stream.GetSize());
}

inline TBytes Reply(int16_t Kind, int16_t Echo, const std::function<void(TQvlFormatter&)>& Contents) {
  return Message([&](TQvlFormatter& f) {
    f.WriteInt16(Kind);
    f.WriteInt16(Echo);
    Contents(f);
  });
}

inline int16_t CodeOf(const TBytes& Request) {
  int16_t code = 0;
  if (Request.size() >= 4) std::memcpy(&code, Request.data() + 2, 2);
  return code;
}

// Bytes as lower-case hex digits, two a byte.
inline std::string HexOf(const TBytes& Bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : Bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

inline bool Contains(const uint8_t* Data, size_t Size, const TBytes& Needle) {
  return std::search(Data, Data + Size, Needle.begin(), Needle.end()) != Data + Size;
}

// Listens on "<pipe folder>/peer/QuorvelServer6", takes one connection,
// answers each request with the replies of its script and keeps every
// request it received.
class TScriptedPeer {
 public:
  using TScript = std::function<std::vector<TBytes>(const TBytes& Request)>;

  TScriptedPeer(const std::string& PipeFolder, TScript Script) : FScript(std::move(Script)) {
    const std::string folder = PipeFolder + "/peer";
    ::mkdir(folder.c_str(), 0700);
    FListener.Listen(folder + "/QuorvelServer6", 4);
    FThread = std::thread([this] { Run(); });
  }
  ~TScriptedPeer() {
    ::shutdown(FListener.Handle(), SHUT_RDWR);
    if (FConnection >= 0) ::shutdown(FConnection, SHUT_RDWR);
    FThread.join();
  }
  std::vector<TBytes> Requests() {
    std::lock_guard guard(FLock);
    return FRequests;
  }

 private:
  void Run() {
    int err = 0;
    // Kept open until the destructor joined this thread, so that the
    // destructor never shuts down a descriptor number reused meanwhile.
    FAccepted = FListener.Accept(err);
    const platform::os::TSeqPacketSocket& connection = FAccepted;
    if (!connection.IsOpen()) return;
    FConnection = connection.Handle();
    TBytes buffer(1 << 17);
    for (;;) {
      const int64_t n = connection.Receive(buffer.data(), buffer.size());
      if (n <= 0) return;
      const TBytes request(buffer.begin(), buffer.begin() + n);
      {
        std::lock_guard guard(FLock);
        FRequests.push_back(request);
      }
      for (const auto& reply : FScript(request)) connection.Send(reply.data(), reply.size());
    }
  }

  TScript FScript;
  platform::os::TSeqPacketSocket FListener;
  platform::os::TSeqPacketSocket FAccepted;
  std::atomic<int> FConnection{-1};
  std::thread FThread;
  std::mutex FLock;
  std::vector<TBytes> FRequests;
};

}  // namespace remotetest
