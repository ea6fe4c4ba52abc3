// Child processes for tests across processes. A child calls no test macros;
// it reports by its exit code.
#pragma once

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>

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

// A child forked at once whose body works in steps with the parent: the
// body's Tell() wakes the parent's AwaitChild(), its Wait() returns when the
// parent calls Next() (false: the parent is gone). For a child that holds
// something open while the parent tries its luck, then lets go.
class TSteppedChild {
 public:
  class TSteps {
   public:
    bool Tell() {
      const char byte = 's';
      return write(FOut, &byte, 1) == 1;
    }
    bool Wait() {
      char byte = 0;
      return read(FIn, &byte, 1) == 1;
    }

   private:
    friend class TSteppedChild;
    int FIn = -1;
    int FOut = -1;
  };

  explicit TSteppedChild(const std::function<int(TSteps&)>& body) {
    int down[2];
    int up[2];
    if (pipe(down) != 0) return;
    if (pipe(up) != 0) {
      close(down[0]);
      close(down[1]);
      return;
    }
    FPid = fork();
    if (FPid == 0) {
      close(down[1]);
      close(up[0]);
      TSteps steps;
      steps.FIn = down[0];
      steps.FOut = up[1];
      int code = 90;
      try {
        code = body(steps);
      } catch (...) {
        code = 91;
      }
      _exit(code);
    }
    close(down[0]);
    close(up[1]);
    FDown = down[1];
    FUp = up[0];
  }
  TSteppedChild(const TSteppedChild&) = delete;
  TSteppedChild& operator=(const TSteppedChild&) = delete;
  ~TSteppedChild() { Finish(); }

  // Lets the child's next Wait() return.
  bool Next() {
    const char byte = 'g';
    return FPid > 0 && write(FDown, &byte, 1) == 1;
  }
  // Waits for the child's next Tell(); false when it ended instead.
  bool AwaitChild() {
    char byte = 0;
    return FPid > 0 && read(FUp, &byte, 1) == 1;
  }
  // Waits for the child's end (a waiting child ends on end of file): its
  // exit code, 92 when it died.
  int Finish() {
    if (FDown >= 0) close(FDown);
    if (FUp >= 0) close(FUp);
    FDown = FUp = -1;
    if (FPid <= 0) return 94;
    if (!FReaped) {
      FReaped = true;
      FStatus = -1;
      int status = 0;
      if (waitpid(FPid, &status, 0) == FPid && WIFEXITED(status)) FStatus = WEXITSTATUS(status);
    }
    return FStatus < 0 ? 92 : FStatus;
  }

 private:
  pid_t FPid = -1;
  int FDown = -1;
  int FUp = -1;
  bool FReaped = false;
  int FStatus = -1;
};

// A T in memory that the children forked after it share with the parent
// (counters and flags they tell each other by). Data is null when the
// memory could not be had.
template <class T>
class TSharedMemory {
 public:
  TSharedMemory() {
    void* memory = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) Data = new (memory) T{};
  }
  ~TSharedMemory() {
    if (Data != nullptr) munmap(Data, sizeof(T));
  }
  TSharedMemory(const TSharedMemory&) = delete;
  TSharedMemory& operator=(const TSharedMemory&) = delete;

  T* Data = nullptr;
};

// Waits until a file exists at Path (another process or thread makes it when
// it has reached a step): false when none appeared within TimeOutMs.
inline bool AwaitFile(const std::string& Path, int TimeOutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOutMs);
  while (!std::filesystem::exists(Path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}
