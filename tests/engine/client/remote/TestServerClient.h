// Helpers of the tests that talk to the test server program directly: the
// server in a fresh folder, raw connections that send any bytes as a
// request and wait for the final reply, and the health request.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/client/remote/QvlNPipeComm.h"
#include "engine/client/remote/QvlRemSess.h"
#include "platform/os/SeqPacketSocket.h"
#include "platform/os/TempDir.h"
#include "tests/engine/client/remote/ScriptedPeer.h"
#include "tests/support/pipeserver/TestServerProcess.h"

namespace remotetest {

// One connection to the server that sends raw requests.
class TRawConnection {
 public:
  explicit TRawConnection(const std::string& SocketPath) { FOpen = FSocket.Connect(SocketPath) == 0; }

  bool IsOpen() const { return FOpen; }

  // Sends Request and waits at most TimeOutMs for the final reply (progress
  // replies are passed over): its bytes after kind and echo, or nothing when
  // the connection ended or no reply came in time (the connection is then
  // closed: a late reply must not answer the next request).
  std::optional<TBytes> Call(const TBytes& Request, int32_t TimeOutMs = 60000) {
    if (!FOpen) return std::nullopt;
    if (FSocket.Send(Request.data(), Request.size()) < 0) return Lost();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOutMs);
    TBytes buffer(1 << 17);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || FSocket.WaitReadable(static_cast<int32_t>(left.count())) <= 0) return Lost();
      const int64_t n = FSocket.Receive(buffer.data(), buffer.size());
      if (n < 4 || static_cast<size_t>(n) > buffer.size()) return Lost();
      int16_t kind = 0;
      std::memcpy(&kind, buffer.data(), 2);
      if (kind == engine::kQvlMsgProgressReply) continue;
      return TBytes(buffer.begin() + 4, buffer.begin() + n);
    }
  }

  // The first Int16 of a reply, or 1 for no reply.
  static int16_t Result16(const std::optional<TBytes>& Reply) {
    if (!Reply || Reply->size() < 2) return 1;
    int16_t value = 0;
    std::memcpy(&value, Reply->data(), 2);
    return value;
  }
  static int32_t Result32(const std::optional<TBytes>& Reply) {
    if (!Reply || Reply->size() < 4) return 1;
    int32_t value = 0;
    std::memcpy(&value, Reply->data(), 4);
    return value;
  }

  // The server's version through request 2: the health request.
  bool Healthy(int32_t TimeOutMs = 60000) {
    const auto reply = Call(Message([](TQvlFormatter& f) {
                              f.WriteInt16(engine::kQvlMsgRequest);
                              f.WriteInt16(engine::kQvlReqGetVersion);
                            }),
                            TimeOutMs);
    return Result16(reply) == engine::kQvlInterfaceVersion;
  }

 private:
  std::optional<TBytes> Lost() {
    FSocket.Close();
    FOpen = false;
    return std::nullopt;
  }

  platform::os::TSeqPacketSocket FSocket;
  bool FOpen = false;
};

// A request: marker, Code and the fields Write lays out.
inline TBytes Request(int16_t Code, const std::function<void(TQvlFormatter&)>& Write = {}) {
  return Message([&](TQvlFormatter& f) {
    f.WriteInt16(engine::kQvlMsgRequest);
    f.WriteInt16(Code);
    if (Write) Write(f);
  });
}

// The test server program in a folder of its own, with its log.
class TTestServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = platform::rtl::StringToUtf8(platform::os::CreateUniqueTempDir(u"server"));
    Pipes = Dir + "pipes";
    Root = Dir + "root";
    Log = Dir + "server.log";
    ::mkdir(Pipes.c_str(), 0700);
    ::mkdir(Root.c_str(), 0700);
  }
  void TearDown() override {
    Server.reset();
    platform::os::DeleteTree(platform::rtl::Utf8ToString(Dir));
  }

  void StartServer() {
    Server = std::make_unique<TTestServerProcess>(
        QVL_TEST_SERVER, std::vector<std::string>{"--pipe-folder", Pipes, "--server", ".", "--root", Root, "--log", Log});
    ASSERT_TRUE(Server->Ready());
    SocketPath = engine::QvlPipePath(platform::rtl::Utf8ToString(Pipes), u".", engine::kQvlServerPipeName);
  }

  std::string Dir, Pipes, Root, Log, SocketPath;
  std::unique_ptr<TTestServerProcess> Server;
};

}  // namespace remotetest
