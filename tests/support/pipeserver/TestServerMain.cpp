// The test database server program:
//   qvl_test_server --pipe-folder F --server NAME --root R [--log FILE]
//     [--version N] [--fault KIND [--fault-count N]] [--delay-ms N]
//     [--hold-table-close FILE]
// KIND: wrong-echo, wrong-kind, long-reply, cut-reply, delay, close.
// --hold-table-close: a table that closes after giving its lock back to the
// other sessions waits there until FILE exists (at most a minute).
// Prints "ready" once it listens; ends on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "engine/tables/table/QvlBaseTable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/pipeserver/QvlTestPipeServer.h"

namespace {

bool ParseFault(const std::string& Text, qvltest::TServerFault& Fault) {
  using qvltest::TServerFault;
  static const std::map<std::string, TServerFault> kFaults = {
      {"wrong-echo", TServerFault::WrongEcho}, {"wrong-kind", TServerFault::WrongKind},
      {"long-reply", TServerFault::LongReply}, {"cut-reply", TServerFault::CutReply},
      {"delay", TServerFault::Delay},          {"close", TServerFault::CloseNoAnswer}};
  const auto found = kFaults.find(Text);
  if (found == kFaults.end()) return false;
  Fault = found->second;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qvltest::TQvlTestServerOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--pipe-folder") {
      options.PipeFolder = value;
    } else if (key == "--server") {
      options.ServerName = platform::rtl::Utf8ToString(value);
    } else if (key == "--root") {
      options.DatabaseRoot = value;
    } else if (key == "--log") {
      options.LogPath = value;
    } else if (key == "--version") {
      options.Version = static_cast<int16_t>(std::atoi(value.c_str()));
    } else if (key == "--fault") {
      if (!ParseFault(value, options.Fault)) {
        std::fprintf(stderr, "unknown fault %s\n", value.c_str());
        return 2;
      }
    } else if (key == "--fault-count") {
      options.FaultCount = std::atoi(value.c_str());
    } else if (key == "--delay-ms") {
      options.DelayMs = std::atoi(value.c_str());
    } else if (key == "--hold-table-close") {
      engine::TQvlBaseTable::SetCloseReleaseHook([value] { AwaitFile(value, 60000); });
    } else {
      std::fprintf(stderr, "unknown switch %s\n", key.c_str());
      return 2;
    }
  }
  if (options.PipeFolder.empty() || options.DatabaseRoot.empty()) {
    std::fprintf(stderr, "--pipe-folder and --root are needed\n");
    return 2;
  }
  // The connection threads must not take the stop signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  qvltest::TQvlTestPipeServer server(options);
  if (!server.Start()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  server.Stop();
  return 0;
}
