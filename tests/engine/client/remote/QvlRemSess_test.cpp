// The remote session against the test server program and against a scripted
// peer in this process: connecting and its refusals, transport failures, the
// framing of requests and replies, handle translation, progress replies and
// the wiping of passwords and keys.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/remote/QvlRemSess.h"
#include "platform/os/SeqPacketSocket.h"
#include "platform/os/TempDir.h"
#include "platform/os/UserEnvironment.h"
#include "tests/engine/client/remote/ScriptedPeer.h"
#include "tests/support/pipeserver/TestServerProcess.h"

using namespace engine;
using namespace remotetest;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

namespace {

// Runs remote sessions against a real server process and against a peer scripted in this process,
// and judges them by result codes, the server's log and raw bytes. The fixture makes a temporary
// folder for pipes, root and log; a test that needs the process calls StartServer, then Initialize
// on a session, and stops the server before its final look at the log. Scripted tests hand
// TScriptedPeer a function that maps a request to its replies, then compare peer.Requests() with
// messages built field by field. Both kinds of server are found through the FPipes folder.
class RemoteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = StringToUtf8(platform::os::CreateUniqueTempDir(u"remote"));
    // The names are appended without a slash, so the path has to end in one; otherwise the folders
    // would lie beside the temporary folder, and TearDown would not delete them.
    FPipes = FDir + "pipes";
    FRoot = FDir + "root";
    FLog = FDir + "server.log";
    ::mkdir(FPipes.c_str(), 0700);
    ::mkdir(FRoot.c_str(), 0700);
  }
  void TearDown() override {
    FServer.reset();
    platform::os::DeleteTree(Utf8ToString(FDir));
  }

  void StartServer(const std::vector<std::string>& Extra = {}) {
    std::vector<std::string> args = {"--pipe-folder", FPipes, "--server", ".", "--root", FRoot,
                                     "--log", FLog};
    args.insert(args.end(), Extra.begin(), Extra.end());
    // The new process is started before the assignment destroys an old one. Tests that start
    // several servers therefore reset FServer in between, since the servers share one pipe folder
    // and one log.
    FServer = std::make_unique<TTestServerProcess>(QVL_TEST_SERVER, args);
    ASSERT_TRUE(FServer->Ready());
  }
  // Uid names the user the server must belong to; without one, a server run by the same user as
  // the test is accepted.
  TQvlPipeSettings Settings(std::optional<uid_t> Uid = std::nullopt) const {
    return TQvlPipeSettings{Utf8ToString(FPipes), Uid};
  }
  std::string ServerFolder() const { return FPipes + "/" + StringToUtf8(platform::os::HostName()); }
  // Log lines that begin with Prefix.
  int LogCount(const std::string& Prefix) const {
    const auto lines = ReadLogLines(FLog);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(Prefix, 0) == 0;
    }));
  }
  // Waits (at most 10 s) until Count log lines begin with Prefix: the server
  // may take a connection after the client already gave up on it.
  void WaitForLog(const std::string& Prefix, int Count) const {
    // Running out of time is not reported here; the caller's later check of the log has to fail
    // instead.
    for (int i = 0; i < 1000 && LogCount(Prefix) < Count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool LogHas(const std::string& Line) const {
    const auto lines = ReadLogLines(FLog);
    return std::find(lines.begin(), lines.end(), Line) != lines.end();
  }

  std::string FDir, FPipes, FRoot, FLog;
  std::unique_ptr<TTestServerProcess> FServer;
};

}  // namespace

// ---------------------------------------------------------------------------
// Handle translation and location

TEST(RemoteSessionHandles, TranslateBetweenTheClientsAndTheServersNumbering) {
  // A relation handle holds the session number less one in its upper part: (7 - 1) * 256 + 1 =
  // 1537 and (3 - 1) * 256 + 1 = 513. A table handle holds the session number itself: 2 * 65536 +
  // 5 = 131077.
  EXPECT_EQ(TQvlRemoteSession::RltnHdlToServer(7, 513), 1537);
  EXPECT_EQ(TQvlRemoteSession::RltnHdlFromServer(3, 1537), 513);
  EXPECT_EQ(TQvlRemoteSession::TableHdlFromServer(2, 5), 131077);
  EXPECT_EQ(TQvlRemoteSession::TableHdlToServer(131077), 5);
  // Results at or below 0 come back unchanged; the signed remainder keeps
  // the sign of a negative handle.
  EXPECT_EQ(TQvlRemoteSession::RltnHdlFromServer(3, -17), -17);
  EXPECT_EQ(TQvlRemoteSession::RltnHdlFromServer(3, 0), 0);
  EXPECT_EQ(TQvlRemoteSession::TableHdlFromServer(2, -101), -101);
  EXPECT_EQ(TQvlRemoteSession::TableHdlToServer(-5), -5);
  EXPECT_EQ(TQvlRemoteSession::RltnHdlToServer(1, -3), -3);
}

TEST(RemoteSessionHandles, LocationSplitsAtTheFirstAt) {
  TQvlRemoteSession session(u"data/db@host@x");
  EXPECT_EQ(session.DatabasePath(), u"data/db");
  EXPECT_EQ(session.ServerName(), u"host@x");
  TQvlRemoteSession plain(u"db");
  EXPECT_EQ(plain.DatabasePath(), u"db");
  EXPECT_EQ(plain.ServerName(), u"");
  EXPECT_FALSE(plain.GetIsOpen());
  EXPECT_EQ(plain.NotYetImplemented(), -107);
}

TEST(RemoteSessionHandles, ServerNamesThatLeaveTheirFolderAreInvalid) {
  // Refused are an empty name, a slash, a backslash, two dots in a row even inside a name, and
  // control characters. A single dot is valid and stands for this machine, as the path below
  // shows.
  for (const char16_t* name : {u"", u"a/b", u"a\\b", u"..", u"a..b", u"x\x01", u"x\x7F"})
    EXPECT_FALSE(IsValidPipeServerName(name)) << StringToUtf8(name);
  for (const char16_t* name : {u"host", u"db-server.example", u"."})
    EXPECT_TRUE(IsValidPipeServerName(name)) << StringToUtf8(name);
  EXPECT_EQ(QvlPipePath(u"/p", u".", u"QuorvelServer6"),
            "/p/" + StringToUtf8(platform::os::HostName()) + "/QuorvelServer6");
  EXPECT_EQ(QvlPipePath(u"/p", u"../etc", u"QuorvelServer6"), "");
}

// ---------------------------------------------------------------------------
// Connecting to the test server

TEST_F(RemoteSessionTest, ConnectsAndTheServerSeesThePathAndTheVersionTwice) {
  StartServer();
  TQvlRemoteSession session(u"db@.", Settings());
  const int16_t hdl = session.Initialize(3);
  EXPECT_EQ(hdl, 1);
  EXPECT_TRUE(session.GetIsOpen());
  EXPECT_EQ(session.RemoteSessHdl(), 1);
  EXPECT_EQ(session.ConnectionId(), -1);
  EXPECT_EQ(session.QvlGetVersion(), 8200);
  // Initialize and QvlGetVersion sent one request each; the getters between them send none.
  EXPECT_EQ(session.CountRequests(), 2);
  EXPECT_EQ(session.LastRequestNo(), 2);
  EXPECT_EQ(session.QvlSessDelete(), 0);
  EXPECT_FALSE(session.GetIsOpen());
  FServer->Stop();
  EXPECT_TRUE(LogHas("session 1 path db versions 8200 8200"));
  EXPECT_TRUE(LogHas("session 1 location " + FRoot + "/db"));
  // Marker, code and the two versions take two bytes each, and "db" with its closing zero takes
  // six: 2 + 2 + 6 + 2 + 2 = 14.
  EXPECT_TRUE(LogHas("request 1 14"));  // marker, code, "db" and zero, 8200 twice
  EXPECT_TRUE(LogHas("session 1 deleted"));
}

TEST_F(RemoteSessionTest, AnotherVersionIsRefusedAndLeavesNoSession) {
  StartServer({"--version", "8100"});
  TQvlRemoteSession session(u"db@.", Settings());
  EXPECT_EQ(session.Initialize(1), -202);
  EXPECT_FALSE(session.GetIsOpen());
  EXPECT_EQ(session.RemoteSessHdl(), 0);
  EXPECT_EQ(session.QvlGetVersion(), -106);  // disconnected: nothing more is sent
  FServer->Stop();
  EXPECT_TRUE(LogHas("refused version 8200 8200"));
  EXPECT_EQ(LogCount("session"), 0);
  // The single request is the connect; the QvlGetVersion call after the refusal did not reach the
  // server.
  EXPECT_EQ(LogCount("request"), 1);
}

TEST_F(RemoteSessionTest, PathsOutsideTheServersRootAreRefused) {
  StartServer();
  // These are an absolute path, a step up at the start, a step out after going into a folder, and
  // an empty path. The answer -53 rather than -106 shows that the server was reached and the path
  // itself refused.
  for (const char16_t* location : {u"/etc/db@.", u"../db@.", u"a/../../db@.", u"@."}) {
    TQvlRemoteSession session(location, Settings());
    EXPECT_EQ(session.Initialize(1), -53) << StringToUtf8(location);
    EXPECT_FALSE(session.GetIsOpen());
  }
  FServer->Stop();
  EXPECT_EQ(LogCount("session"), 0);
}

TEST_F(RemoteSessionTest, RefusedServersAreNeverSentAnything) {
  // No server at all.
  {
    TQvlRemoteSession session(u"db@.", Settings());
    EXPECT_EQ(session.Initialize(1), -106);
    EXPECT_EQ(session.QvlGetVersion(), -106);
  }
  StartServer();
  // Names that would leave the pipe folder.
  for (const char16_t* location : {u"db@../x", u"db@a/b", u"db@a\\b", u"db@x\x01", u"db@", u"db"}) {
    TQvlRemoteSession session(location, Settings());
    EXPECT_EQ(session.Initialize(1), -106) << StringToUtf8(location);
  }
  // A server of another user.
  {
    // Expecting another user id makes the test's own server look foreign, so no second account is
    // needed. The owner is checked after connecting, hence one connect in the log but no request.
    TQvlRemoteSession session(u"db@.", Settings(::getuid() + 4711));
    EXPECT_EQ(session.Initialize(1), -106);
    WaitForLog("disconnect", 1);
  }
  // A server folder that others may write.
  ASSERT_EQ(::chmod(ServerFolder().c_str(), 0777), 0);
  {
    TQvlRemoteSession session(u"db@.", Settings());
    EXPECT_EQ(session.Initialize(1), -106);
  }
  ASSERT_EQ(::chmod(ServerFolder().c_str(), 0700), 0);
  // A pipe folder that others may write.
  ASSERT_EQ(::chmod(FPipes.c_str(), 0773), 0);
  {
    // Mode 0773 lets others write to the pipe folder, while the server folder is back at 0700.
    // This failure is therefore due to the pipe folder alone.
    TQvlRemoteSession session(u"db@.", Settings());
    EXPECT_EQ(session.Initialize(1), -106);
  }
  ASSERT_EQ(::chmod(FPipes.c_str(), 0700), 0);
  FServer->Stop();
  EXPECT_EQ(LogCount("connect"), 1);  // only the server of the wrong user was reached
  EXPECT_EQ(LogCount("request"), 0);
}

// ---------------------------------------------------------------------------
// Replies that do not fit

TEST_F(RemoteSessionTest, BadRepliesGiveACommunicationErrorAndTheNextRequestWorks) {
  for (const char* fault : {"wrong-echo", "wrong-kind", "long-reply", "cut-reply"}) {
    StartServer({"--fault", fault});
    TQvlRemoteSession session(u"db@.", Settings());
    ASSERT_EQ(session.Initialize(1), 1) << fault;
    // The fault spoils one reply. After -108 the connection stays in use, unlike after the -106 of
    // the next tests, where later requests fail as well.
    EXPECT_EQ(session.QvlGetVersion(), -108) << fault;
    EXPECT_EQ(session.QvlGetVersion(), 8200) << fault;
    EXPECT_EQ(session.QvlGetVersion(), 8200) << fault;
    EXPECT_TRUE(session.GetIsOpen());
    FServer.reset();
  }
}

TEST_F(RemoteSessionTest, AReplyAfterTheTimeOutIsAFailureAndIsNeverTakenLater) {
  StartServer({"--fault", "delay", "--delay-ms", "1000"});
  TQvlRemoteSession session(u"db@.", Settings());
  ASSERT_EQ(session.Initialize(1), 1);
  // The limit is set after connecting, so it applies to the reply held back for 1000 ms and not to
  // Initialize.
  session.SetServerTimeout(200);
  EXPECT_EQ(session.QvlGetVersion(), -106);
  // No reconnection: the late reply cannot answer a later request.
  EXPECT_EQ(session.QvlGetVersion(), -106);
  EXPECT_EQ(session.QvlGenericInt32(3015, 65537), -106);
}

TEST_F(RemoteSessionTest, AServerThatClosesOrDiesIsATimeOutWithoutSigpipe) {
  struct TCase {
    const char* Name;
    std::function<void(RemoteSessionTest&, TQvlRemoteSession&)> Act;
  };
  const std::vector<std::string> closeArgs = {"--fault", "close"};
  {
    StartServer(closeArgs);
    TQvlRemoteSession session(u"db@.", Settings());
    ASSERT_EQ(session.Initialize(1), 1);
    EXPECT_EQ(session.QvlGetVersion(), -106);
    EXPECT_EQ(session.QvlGetVersion(), -106);
    FServer.reset();
  }
  {
    // Killed while idle: the next request is sent to a closed pipe.
    StartServer();
    TQvlRemoteSession session(u"db@.", Settings());
    ASSERT_EQ(session.Initialize(1), 1);
    FServer->Kill();
    // Writing to a closed socket raises SIGPIPE by default, which would end the test process;
    // getting -106 back shows that the signal does not get that far.
    EXPECT_EQ(session.QvlGetVersion(), -106);
    EXPECT_EQ(session.QvlGetVersion(), -106);
    FServer.reset();
  }
  {
    // Killed while the reply is awaited.
    StartServer({"--fault", "delay", "--delay-ms", "5000"});
    TQvlRemoteSession session(u"db@.", Settings());
    ASSERT_EQ(session.Initialize(1), 1);
    // QvlGetVersion blocks this thread, so the kill has to come from another one. It comes after
    // 100 ms, well within the 5000 ms for which the reply is held back.
    std::thread killer([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      FServer->Kill();
    });
    EXPECT_EQ(session.QvlGetVersion(), -106);
    killer.join();
  }
}

// ---------------------------------------------------------------------------
// A scripted peer: bytes on the wire

TEST_F(RemoteSessionTest, HandlesAreTranslatedOnTheWire) {
  TScriptedPeer peer(FPipes, [](const TBytes& request) -> std::vector<TBytes> {
    const int16_t code = CodeOf(request);
    // The peer answers the connect with session handle 7, which differs from the client's 3, so
    // that a mix-up of the two numberings shows in the bytes.
    if (code == 1) return {Reply(2, 1, [](TQvlFormatter& f) { f.WriteInt16(7); })};
    if (code == 3015) return {Reply(2, code, [](TQvlFormatter& f) { f.WriteInt32(42); })};
    return {Reply(2, code, [](TQvlFormatter& f) { f.WriteInt16(1537); })};
  });
  TQvlRemoteSession session(u"db@peer", Settings());
  ASSERT_EQ(session.Initialize(3), 7);
  // 3 * 65536 + 5 goes out as 5, and the server's relation 1537 comes back as 513 from the next
  // call. The null text given there is sent as an empty one.
  EXPECT_EQ(session.QvlGenericInt32(3015, 3 * 65536 + 5), 42);
  EXPECT_EQ(session.QvlSessOpenTable(u"kunden", nullptr, 15, 0, 1), 513);
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], Message([](TQvlFormatter& f) {
              f.WriteInt16(1);
              f.WriteInt16(1);
              f.WriteZTWideString(u"db");
              f.WriteInt16(8200);
              f.WriteInt16(8200);
            }));
  EXPECT_EQ(requests[1], Message([](TQvlFormatter& f) {
              f.WriteInt16(1);
              f.WriteInt16(3015);
              f.WriteInt32(5);
            }));
  EXPECT_EQ(requests[2], Message([](TQvlFormatter& f) {
              f.WriteInt16(1);
              f.WriteInt16(1011);
              f.WriteInt16(7);
              f.WriteZTWideString(u"kunden");
              f.WriteZTWideString(u"");
              f.WriteWord(15);
              f.WriteInt16(0);
              f.WriteInt16(1);
            }));
}

namespace {

struct TProgressLog {
  std::vector<std::pair<int32_t, int32_t>> Calls;
};

// Param must point to a TProgressLog, as it is cast without a check.
int16_t RecordProgress(int32_t Achieved, int32_t Total, void* Param) {
  static_cast<TProgressLog*>(Param)->Calls.emplace_back(Achieved, Total);
  return 1;  // asks to cancel, which a remote operation cannot
}

}  // namespace

TEST_F(RemoteSessionTest, ProgressRepliesCallTheCallbackUntilTheFinalReply) {
  TScriptedPeer peer(FPipes, [](const TBytes& request) -> std::vector<TBytes> {
    const int16_t code = CodeOf(request);
    if (code == 1) return {Reply(2, 1, [](TQvlFormatter& f) { f.WriteInt16(7); })};
    // Replies of kind 4 report progress and one of kind 2 ends the exchange; its Int16 -16 becomes
    // the method's result.
    if (code == 2024 || code == 2023)
      return {Reply(4, code, [](TQvlFormatter& f) { f.WriteInt32(10); f.WriteInt32(100); }),
              Reply(4, code, [](TQvlFormatter& f) { f.WriteInt32(100); f.WriteInt32(100); }),
              Reply(2, code, [](TQvlFormatter& f) { f.WriteInt16(-16); })};
    return {Reply(2, code, [](TQvlFormatter& f) { f.WriteInt16(0); })};
  });
  TQvlRemoteSession session(u"db@peer", Settings());
  ASSERT_EQ(session.Initialize(3), 7);
  TProgressLog log;
  EXPECT_EQ(session.QvlRltnRefreshFullTextIndex(513, u"volltext", RecordProgress, &log), -16);
  EXPECT_EQ(log.Calls, (std::vector<std::pair<int32_t, int32_t>>{{10, 100}, {100, 100}}));
  // Without a callback the two progress replies still have to be read off, or the next request
  // would meet them instead of its own reply.
  EXPECT_EQ(session.QvlRltnCreateFullTextIndex2(513, u"v", u"f", u"", u"", nullptr, nullptr), -16);
  EXPECT_EQ(session.QvlGetVersion(), 0);
  const auto requests = peer.Requests();
  // The four are connect, refresh, create and version, so the 1 returned by the callback caused no
  // message to the server.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1], Message([](TQvlFormatter& f) {
              f.WriteInt16(1);
              f.WriteInt16(2024);
              f.WriteInt16(1537);
              f.WriteZTWideString(u"volltext");
            }));
}

TEST_F(RemoteSessionTest, AProgressReplyToAnotherRequestIsACommunicationError) {
  TScriptedPeer peer(FPipes, [](const TBytes& request) -> std::vector<TBytes> {
    const int16_t code = CodeOf(request);
    if (code == 1) return {Reply(2, 1, [](TQvlFormatter& f) { f.WriteInt16(7); })};
    // Apart from the connect, each request gets a progress reply, whereas QvlGetVersion expects a
    // final one at once.
    return {Reply(4, code, [](TQvlFormatter& f) { f.WriteInt32(1); f.WriteInt32(2); })};
  });
  TQvlRemoteSession session(u"db@peer", Settings());
  ASSERT_EQ(session.Initialize(1), 7);
  EXPECT_EQ(session.QvlGetVersion(), -108);
}

TEST_F(RemoteSessionTest, PasswordsAndKeysKeepTheirFormAndAreWipedAfterTheExchange) {
  TScriptedPeer peer(FPipes, [](const TBytes& request) -> std::vector<TBytes> {
    const int16_t code = CodeOf(request);
    return {Reply(2, code, [code](TQvlFormatter& f) { f.WriteInt16(code == 1 ? 7 : 0); })};
  });
  TQvlRemoteSession session(u"kunden@peer", Settings());
  ASSERT_EQ(session.Initialize(1), 7);
  const String longKey(40000, u'k');  // grows the buffer beyond 64 KB
  const TBytes secret = Message([](TQvlFormatter& f) { f.WriteZTWideString(u"geheim"); });
  // The key takes 40000 * 2 = 80000 bytes. The pattern is 200 bytes of it, or 100 characters, so a
  // remainder of that length is found even when the rest has been overwritten.
  const TBytes longSecret = Message([&](TQvlFormatter& f) { f.WriteData(longKey.data(), 200); });
  EXPECT_EQ(session.QvlSessOpenDb(u"anna", u"geheim", 5), 0);
  const auto& stream = session.Stream();
  EXPECT_FALSE(Contains(stream.Memory(), static_cast<size_t>(stream.Capacity()), secret));
  EXPECT_EQ(session.QvlSessCreateDatabase(1, u"neu", 6, 2, longKey.c_str()), 0);
  // Memory and Capacity are asked anew for each search, as the long key makes the buffer grow and
  // it may then lie elsewhere.
  EXPECT_FALSE(Contains(stream.Memory(), static_cast<size_t>(stream.Capacity()), longSecret));
  EXPECT_EQ(session.QvlSessRenameTable(u"a", u"b", u"geheim"), 0);
  EXPECT_EQ(session.QvlSessDeleteTable(u"a", u"geheim"), 0);
  // The server part of the location is cut off before sending: alt@peer goes out as alt.
  EXPECT_EQ(session.QvlSessDeleteDatabase(u"alt@peer", u"geheim"), 0);
  EXPECT_FALSE(Contains(stream.Memory(), static_cast<size_t>(stream.Capacity()), secret));
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1], Message([](TQvlFormatter& f) {
              f.WriteInt16(1);
              f.WriteInt16(1001);
              f.WriteInt16(7);
              f.WriteZTWideString(u"kunden");
              f.WriteZTWideString(u"anna");
              f.WriteZTWideString(u"geheim");
              f.WriteWord(5);
            }));
  EXPECT_EQ(requests[2], Message([&](TQvlFormatter& f) {
              f.WriteInt16(1);
              f.WriteInt16(1000);
              f.WriteInt16(7);
              f.WriteInt16(1);
              f.WriteZTWideString(u"neu");
              f.WriteInt16(6);
              f.WriteInt16(2);
              f.WriteZTWideString(StringView(longKey));
            }));
  EXPECT_EQ(requests[5], Message([](TQvlFormatter& f) {
              f.WriteInt16(1);
              f.WriteInt16(1025);
              f.WriteInt16(7);
              f.WriteZTWideString(u"alt");
              f.WriteZTWideString(u"geheim");
            }));
  // A request without a secret stays in the buffer as it was sent.
  EXPECT_EQ(session.QvlGetVersion(), 0);
  // A request starts with 1, while 2 is the kind the peer gave its reply. The buffer thus still
  // holds the reply to QvlGetVersion and has not been wiped.
  EXPECT_EQ(stream.Memory()[0], 2);
}

TEST_F(RemoteSessionTest, ThePasswordOfAnOpeningIsInNoLogAndNoLastError) {
  StartServer();
  TQvlRemoteSession session(u"kunden@.", Settings());
  ASSERT_GT(session.Initialize(1), 0);
  EXPECT_EQ(session.QvlSessOpenDb(u"anna", u"Geheimnis17", 0), -58) << "no database there yet";
  char16_t text[256] = {};
  int16_t code = 0;
  ASSERT_EQ(session.QvlSessGetLastError(&code, text, 250), 0);
  EXPECT_EQ(std::u16string(text).find(u"Geheimnis17"), std::u16string::npos);
  const auto& stream = session.Stream();
  const TBytes secret = Message([](TQvlFormatter& f) { f.WriteZTWideString(u"Geheimnis17"); });
  EXPECT_FALSE(Contains(stream.Memory(), static_cast<size_t>(stream.Capacity()), secret));
  EXPECT_EQ(session.QvlSessDelete(), 0);
  FServer->Stop();
  std::ifstream log(FLog, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // Finding this line proves that the opening was logged, so the absence of the password below is
  // not due to an empty log.
  EXPECT_NE(bytes.find("request 1001"), std::string::npos);
  EXPECT_EQ(bytes.find("Geheimnis17"), std::string::npos);
  // The log is searched for the password both as 8-bit text and in its two-byte wire form, since a
  // dump of the raw request would hold the latter.
  EXPECT_FALSE(Contains(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), secret));
}
