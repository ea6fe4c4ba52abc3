// Child processes for tests across processes. A child calls no test macros;
// it reports by its exit code.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// Runs fn in a child forked now and returns its exit code (-1: it died).
// Only for a parent that runs no other thread (see TForkedChild).
inline int RunInChild(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process forked at once that runs body (no test macros there) only
// when Run() lets it go. Tests fork their children before they open anything:
// forking while another thread (a container's lock thread) holds a lock
// could leave the child blocked on that lock forever.
class TForkedChild {
 public:
  explicit TForkedChild(const std::function<int()>& body) {
    int go[2];
    if (pipe(go) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      close(go[1]);
      char byte = 0;
      if (read(go[0], &byte, 1) != 1) _exit(93);  // the parent gave up
      int code = 90;
      try {
        code = body();
      } catch (...) {
        code = 91;
      }
      _exit(code);
    }
    close(go[0]);
    FGo = go[1];
  }
  TForkedChild(const TForkedChild&) = delete;
  TForkedChild& operator=(const TForkedChild&) = delete;
  ~TForkedChild() {
    if (FGo >= 0) close(FGo);  // an unstarted child ends on end of file
    if (FPid > 0 && !FReaped) waitpid(FPid, nullptr, 0);
  }

  // Lets the child run its body and returns its exit code (92: it died).
  int Run() {
    if (FPid <= 0) return 94;
    const char byte = 'g';
    if (write(FGo, &byte, 1) != 1) return 95;
    int status = 0;
    waitpid(FPid, &status, 0);
    FReaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 92;
  }

 private:
  pid_t FPid = -1;
  int FGo = -1;
  bool FReaped = false;
};
