// Remote round trips: 100,000 version requests of a remote session to the
// test server (both in this process, the server with a thread per
// connection) against the same number of 4-byte round trips through a bare
// SEQPACKET echo server. Prints both and, last, the ratio ours / echo
// (goal: at most 1.5).
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/client/remote/QvlRemSess.h"
#include "platform/os/SeqPacketSocket.h"
#include "platform/os/TempDir.h"
#include "tests/support/pipeserver/QvlTestPipeServer.h"

namespace {

// One timed run makes this many request and answer pairs, strictly one after the other, so the
// elapsed time divided by it is the mean latency of a pair.
constexpr int kRoundTrips = 100000;
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point Start) {
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

// Seconds for kRoundTrips version requests through a remote session.
double OurRoundTrips(const std::string& PipeFolder) {
  engine::TQvlRemoteSession session(u"bench@.",
                                    engine::TQvlPipeSettings{platform::rtl::Utf8ToString(PipeFolder), {}});
  // Connecting stays outside the timed span. The -1 given on failure can't be a duration, so main
  // tests for a negative result.
  if (session.Initialize(1) <= 0) {
    std::fprintf(stderr, "cannot connect to the test server\n");
    return -1;
  }
  const auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i)
    if (session.QvlGetVersion() != engine::kQvlInterfaceVersion) {
      std::fprintf(stderr, "wrong answer\n");
      return -1;
    }
  return Seconds(start);
}

// A server that sends every message back.
class TEchoServer {
 public:
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns; the connection waits in the backlog until Accept takes it.
  explicit TEchoServer(const std::string& Path) {
    FListener.Listen(Path, 4);
    FThread = std::thread([this] {
      int err = 0;
      FAccepted = FListener.Accept(err);  // closed only after the join
      const platform::os::TSeqPacketSocket& connection = FAccepted;
      // Published for the destructor, which runs on another thread; -1 means nothing has been
      // accepted yet.
      FConnection = connection.Handle();
      char buffer[256];
      for (;;) {
        const int64_t n = connection.Receive(buffer, sizeof(buffer));
        if (n <= 0 || connection.Send(buffer, static_cast<size_t>(n)) < 0) return;
      }
    });
  }
  // The thread may be blocked in Accept or in Receive, so both sockets are shut down to wake it
  // before the join, which would otherwise wait forever.
  ~TEchoServer() {
    ::shutdown(FListener.Handle(), SHUT_RDWR);
    if (FConnection >= 0) ::shutdown(FConnection, SHUT_RDWR);
    FThread.join();
  }

 private:
  platform::os::TSeqPacketSocket FListener;
  platform::os::TSeqPacketSocket FAccepted;
  std::atomic<int> FConnection{-1};
  std::thread FThread;
};

double EchoRoundTrips(const std::string& Path) {
  platform::os::TSeqPacketSocket socket;
  if (socket.Connect(Path) != 0) return -1;
  const char request[4] = {1, 0, 2, 0};
  char reply[16];
  const auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    socket.Send(request, sizeof(request));
    // SEQPACKET keeps message boundaries, so one Receive takes one whole echo; the buffer is
    // larger than 4 bytes so that a longer message would show in the count.
    if (socket.Receive(reply, sizeof(reply)) != 4) return -1;
  }
  return Seconds(start);
}

}  // namespace

int main() {
  const std::string dir = platform::rtl::StringToUtf8(platform::os::CreateUniqueTempDir(u"bench-remote"));
  const std::string pipes = dir + "pipes";
  const std::string root = dir + "root";
  ::mkdir(pipes.c_str(), 0700);
  ::mkdir(root.c_str(), 0700);
  qvltest::TQvlTestServerOptions options;
  options.PipeFolder = pipes;
  options.DatabaseRoot = root;
  qvltest::TQvlTestPipeServer server(options);
  if (!server.Start()) return 1;

  double ours = 1e9;
  double echo = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    // A Unix socket's file can outlast its listener, so each round gets its own path: echo0,
    // echo1, echo2.
    const std::string echoPath = dir + "echo" + std::to_string(round);
    {
      // The inner block ends the echo thread before our own round is timed.
      TEchoServer echoServer(echoPath);
      const double e = EchoRoundTrips(echoPath);
      if (e < 0) return 1;
      echo = std::min(echo, e);
    }
    const double o = OurRoundTrips(pipes);
    if (o < 0) return 1;
    // The fastest round counts, which drops rounds slowed by other load.
    ours = std::min(ours, o);
  }
  server.Stop();
  platform::os::DeleteTree(platform::rtl::Utf8ToString(dir));
  // Total seconds become microseconds per trip: 0.5 s over 100,000 trips prints 5.00.
  std::printf("remote session, version request:  %8.2f us per round trip\n", ours * 1e6 / kRoundTrips);
  std::printf("bare SEQPACKET echo:              %8.2f us per round trip\n", echo * 1e6 / kRoundTrips);
  std::printf("ratio: %.2f\n", ours / echo);
  return 0;
}
