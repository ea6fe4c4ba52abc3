// Runs the test database server program for one test: started with its
// pipe folder, server name, database root, log file and fault switches;
// waits until it listens; stopped (SIGTERM) or killed (SIGKILL) at will.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class TTestServerProcess {
 public:
  // Program: the server program's path; Args: its switches.
  TTestServerProcess(const std::string& Program, const std::vector<std::string>& Args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(Program.c_str()));
    for (const auto& arg : Args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    FPid = fork();
    if (FPid == 0) {
      dup2(out[1], STDOUT_FILENO);
      execv(Program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    FReady = WaitForReady(out[0]);
    close(out[0]);
  }
  TTestServerProcess(const TTestServerProcess&) = delete;
  TTestServerProcess& operator=(const TTestServerProcess&) = delete;
  ~TTestServerProcess() { Stop(); }

  // True once the server listens.
  bool Ready() const { return FReady; }
  // Ends the server with Signal and waits for it.
  void Stop(int Signal = SIGTERM) {
    if (FPid <= 0) return;
    kill(FPid, Signal);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
  }
  void Kill() { Stop(SIGKILL); }

  // True while the server runs (a server that ended is reaped).
  bool Alive() {
    if (FPid <= 0) return false;
    if (waitpid(FPid, nullptr, WNOHANG) == 0) return true;
    FPid = -1;
    return false;
  }

  // Sends Signal and waits at most TimeOutMs for the server to end: true
  // when it did; otherwise it is killed.
  bool StopWithin(int Signal, int TimeOutMs) {
    if (FPid <= 0) return true;
    kill(FPid, Signal);
    for (int waited = 0; waited < TimeOutMs; waited += 10) {
      if (!Alive()) return true;
      usleep(10000);
    }
    Kill();
    return false;
  }

 private:
  static bool WaitForReady(int Handle) {
    std::string text;
    for (;;) {
      pollfd entry{Handle, POLLIN, 0};
      // Generous: a sanitizer build on a loaded machine starts slowly.
      if (poll(&entry, 1, 60000) <= 0) return false;
      char chunk[64];
      const ssize_t n = read(Handle, chunk, sizeof(chunk));
      if (n <= 0) return false;
      text.append(chunk, static_cast<size_t>(n));
      if (text.find("ready\n") != std::string::npos) return true;
    }
  }

  pid_t FPid = -1;
  bool FReady = false;
};

// The lines of a log file.
inline std::vector<std::string> ReadLogLines(const std::string& Path) {
  std::vector<std::string> lines;
  std::ifstream file(Path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}
