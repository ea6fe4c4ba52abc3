// The client pipe on its own: whole messages each way, a reply longer than
// the buffer leaves nothing behind, the read time-out, and the texts of a
// message too long to send and of a closed pipe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/client/remote/QvlNPipeComm.h"
#include "platform/os/TempDir.h"
#include "tests/engine/client/remote/ScriptedPeer.h"

using namespace engine;
using namespace remotetest;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

namespace {

// Runs one client pipe at a time against a scripted peer, each test in its own temporary directory
// that is deleted afterwards. The peer listens under the directory the pipe is given and answers
// by Script, so a test sends a request word to choose the reply it needs. Connect has to come
// after the peer exists and before any transfer. Failures are compared as texts, which MessageOf
// takes from the exception.
class ClientPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = StringToUtf8(platform::os::CreateUniqueTempDir(u"pipe"));
    // Both the peer and the pipe get this directory; the pipe adds its two names to it, giving
    // FPipes + "/peer/QuorvelServer6", so the two meet at one path.
    FPipes = FDir + "pipes";
    ::mkdir(FPipes.c_str(), 0700);
  }
  void TearDown() override { platform::os::DeleteTree(Utf8ToString(FDir)); }
  std::unique_ptr<TQvlClientNamedPipe> NewPipe() {
    return std::make_unique<TQvlClientNamedPipe>(u"peer", u"QuorvelServer6",
                                                 TQvlPipeSettings{Utf8ToString(FPipes), {}});
  }

  std::string FDir, FPipes;
};

// Answers "long" with a reply of 100 bytes, "none" with nothing, everything
// else with the request itself.
std::vector<TBytes> Script(const TBytes& request) {
  // The value 7 in each byte lets a test check the last byte that fits its buffer.
  if (request == TBytes{'l', 'o', 'n', 'g'}) return {TBytes(100, 7)};
  if (request == TBytes{'n', 'o', 'n', 'e'}) return {};
  return {request};
}

// Only the platform's Exception becomes a text; any other type passes through and fails the test.
// An action that raises nothing gives "no error", which matches none of the expected texts.
std::string MessageOf(const std::function<void()>& Act) {
  try {
    Act();
  } catch (const platform::rtl::Exception& e) {
    return StringToUtf8(e.Message());
  }
  return "no error";
}

}  // namespace

TEST_F(ClientPipeTest, SendsAndReceivesWholeMessages) {
  TScriptedPeer peer(FPipes, Script);
  auto pipe = NewPipe();
  EXPECT_EQ(pipe->ReadTimeOut(), 30000);
  EXPECT_EQ(pipe->PipeName(), FPipes + "/peer/QuorvelServer6");
  pipe->Connect();
  EXPECT_TRUE(pipe->PeerChecked());
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  pipe->SendBuffer(hello, 5);
  uint8_t buffer[16] = {};
  ASSERT_EQ(pipe->ReceiveBuffer(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, buffer + 5), "hello");
}

TEST_F(ClientPipeTest, AReplyLongerThanTheBufferReportsItsLengthAndLeavesNoRest) {
  TScriptedPeer peer(FPipes, Script);
  auto pipe = NewPipe();
  pipe->Connect();
  pipe->SendBuffer("long", 4);
  uint8_t buffer[10] = {};
  // The result is the length of the whole reply, 100, though only 10 bytes fit. A caller must
  // therefore compare it with its buffer size before using it as a count of valid bytes.
  EXPECT_EQ(pipe->ReceiveBuffer(buffer, sizeof(buffer)), 100);
  EXPECT_EQ(buffer[9], 7);
  // If the 90 bytes that did not fit were still queued, this request would be answered by them
  // instead of its own 4 bytes.
  pipe->SendBuffer("next", 4);
  uint8_t next[16] = {};
  ASSERT_EQ(pipe->ReceiveBuffer(next, sizeof(next)), 4);
  EXPECT_EQ(std::string(next, next + 4), "next");
}

TEST_F(ClientPipeTest, NoReplyWithinTheTimeOutRaisesTheTimeOutText) {
  TScriptedPeer peer(FPipes, Script);
  auto pipe = NewPipe();
  // Replaces the default of 30000, so the silent peer does not hold up the test.
  pipe->SetReadTimeOut(50);
  pipe->Connect();
  pipe->SendBuffer("none", 4);
  uint8_t buffer[8];
  EXPECT_EQ(MessageOf([&] { pipe->ReceiveBuffer(buffer, sizeof(buffer)); }),
            "Timeout while waiting for response");
}

TEST_F(ClientPipeTest, AMessageTooLongForThePipeRaisesItsText) {
  TScriptedPeer peer(FPipes, Script);
  auto pipe = NewPipe();
  pipe->Connect();
  const std::vector<uint8_t> huge(4 << 20, 1);  // beyond any socket buffer
  EXPECT_EQ(MessageOf([&] { pipe->SendBuffer(huge.data(), static_cast<int32_t>(huge.size())); }),
            "Could not send the pipe message. Probably because it is too long.");
}

TEST_F(ClientPipeTest, AClosedPipeRaisesTheSystemsText) {
  auto pipe = NewPipe();
  // No peer exists yet, so there is no pipe of that name to open. The failed Connect leaves the
  // object without a handle, which the send below then reports.
  EXPECT_EQ(MessageOf([&] { pipe->Connect(); }), "The system cannot find the file specified.");
  EXPECT_EQ(MessageOf([&] { pipe->SendBuffer("x", 1); }), "The handle is invalid.");
  TScriptedPeer peer(FPipes, Script);
  // The same object connects after its earlier failure. This call is outside MessageOf, so an
  // error here fails the test, and the last text can come only from Disconnect.
  pipe->Connect();
  pipe->Disconnect();
  uint8_t buffer[4];
  EXPECT_EQ(MessageOf([&] { pipe->ReceiveBuffer(buffer, sizeof(buffer)); }), "The handle is invalid.");
}
