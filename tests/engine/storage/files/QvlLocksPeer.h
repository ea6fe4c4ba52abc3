// Test sessions of the lock file that run elsewhere: on a thread of this
// process or in a forked child process, driven by the same commands over
// pipes, so that every test runs alike for two sessions of one process and
// for two processes. Also a file system that counts and can kill.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/files/QvlLocks.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/String.h"
#include "tests/support/ChildProcess.h"

namespace engine::locktest {

using TLock = TQvlTableLockType;

// The OS file system, counting grants of the lock file's mutex and writes;
// with KillAtWrite set the process kills itself at that write, before it;
// with RefuseMutexAfter >= 0 the mutex is refused once it was granted that often.
class TCountingFileSystem : public TmkOSFileSystem {
 public:
  // Gathered writes go through FileWrite one buffer at a time, so every
  // page write is seen here.
  bool FileWriteGathered(int32_t handle, int64_t pos, std::span<const TmkWriteBuffer> buffers) override {
    return TmkFileSystem::FileWriteGathered(handle, pos, buffers);
  }
  int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override {
    if (++Writes == KillAtWrite) ::kill(::getpid(), SIGKILL);
    return TmkOSFileSystem::FileWrite(handle, pos, data, count);
  }
  int32_t LockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) override {
    const bool mutex = startPos == kQvlLockMutexStart && endPos == kQvlLockMutexLength;
    if (mutex && RefuseMutexAfter >= 0 && MutexGrants >= RefuseMutexAfter) return 0;
    const int32_t result = TmkOSFileSystem::LockFile(handle, startPos, endPos, writeLock);
    if (result == 1 && mutex) ++MutexGrants;
    return result;
  }

  int32_t Writes = 0;
  int32_t KillAtWrite = 0;
  int32_t MutexGrants = 0;
  int32_t RefuseMutexAfter = -1;
};

enum class TPeerKind { Thread, Process };

inline const char* KindName(TPeerKind kind) { return kind == TPeerKind::Thread ? "Thread" : "Process"; }

enum TPeerOp : int32_t {
  opLogIn,           // A level, B link table
  opLogOut,
  opLockTable,       // A from, B to, C immediate
  opUnlockTable,     // A from, B to
  opUnlockIfRequired,
  opLockExclusive,
  opUnlockExclusive,
  opLockRecord,      // A record
  opUnlockRecord,
  opSwitchRecord,    // A from, B to
  opLockedRecord,
  opCheckUpdate,
  opCatchUp,         // SessionChangeCount := TableChangeCount
  opTableChangeCount,
  opReadLockWaiters,
  opWriteIndexCount,  // A count
  opUsage,           // A: field 0..7 of the usage report
  opAddMove,         // A from, B to
  opReadMove,        // value: from * 2^32 + to, or -1
  opHijacks,
  opPid,
  opQuit,
};

struct TPeerCommand {
  int32_t Op = 0;
  int32_t A = 0;
  int32_t B = 0;
  int32_t C = 0;
};

struct TPeerReply {
  int64_t Value = 0;
  int32_t Error = 0;  // EQvlEngine code; 999 another exception; 998 no answer
};

struct TPeerSetup {
  std::string BaseFileName;  // UTF-8
  int64_t SessionId = 1;
  TQvlLockTuning Tuning{};
};

inline bool ReadFully(int fd, void* buffer, size_t size) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool WriteFully(int fd, const void* buffer, size_t size) {
  const auto* in = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::write(fd, in, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline int64_t UsageField(const TQvlTableUsage& usage, int32_t field) {
  const int32_t fields[] = {usage.ItemCount, usage.UserCount,   usage.ReadCount,      usage.UpgradeCount,
                            usage.WriteCount, usage.WaitCount, usage.WaitWriteCount, usage.UpdateCount};
  return field >= 0 && field < 8 ? fields[field] : -1;
}

// One command on a session; exceptions become error codes.
inline TPeerReply Execute(TQvlLockFile& lockFile, const TPeerSetup& setup, int& hijacks,
                          const TPeerCommand& cmd) {
  TPeerReply reply;
  const auto lock = [](int32_t value) { return static_cast<TLock>(value); };
  try {
    switch (cmd.Op) {
      case opLogIn:
        lockFile.LogIn(platform::rtl::Utf8ToString(setup.BaseFileName), static_cast<int16_t>(cmd.A), cmd.B != 0);
        reply.Value = lockFile.SessionDataPos();
        break;
      case opLogOut: lockFile.LogOut(); break;
      case opLockTable: reply.Value = lockFile.LockTable(lock(cmd.A), lock(cmd.B), cmd.C != 0); break;
      case opUnlockTable: lockFile.UnlockTable(lock(cmd.A), lock(cmd.B)); break;
      case opUnlockIfRequired: reply.Value = lockFile.UnlockTableIfRequired(lock(cmd.A), lock(cmd.B)); break;
      case opLockExclusive: reply.Value = lockFile.LockExclusive(); break;
      case opUnlockExclusive: lockFile.UnlockExclusive(); break;
      case opLockRecord: reply.Value = lockFile.LockRecord(cmd.A); break;
      case opUnlockRecord: lockFile.UnlockRecord(cmd.A); break;
      case opSwitchRecord: lockFile.SwitchRecordLock(cmd.A, cmd.B); break;
      case opLockedRecord: reply.Value = lockFile.GetLockedRecord(); break;
      case opCheckUpdate: reply.Value = lockFile.CheckUpdate(); break;
      case opCatchUp: lockFile.SetSessionChangeCount(lockFile.TableChangeCount()); break;
      case opTableChangeCount: reply.Value = lockFile.TableChangeCount(); break;
      case opReadLockWaiters: reply.Value = lockFile.ReadLockWaiters(); break;
      case opWriteIndexCount: lockFile.WriteIndexCount(static_cast<int16_t>(cmd.A)); break;
      case opUsage: {
        auto usage = std::make_unique<TQvlTableUsage>();
        lockFile.GetLockInfo(*usage);
        reply.Value = UsageField(*usage, cmd.A);
        break;
      }
      case opAddMove: lockFile.AddRecordMove(cmd.A, cmd.B); break;
      case opReadMove: {
        int32_t from = 0, to = 0;
        reply.Value = lockFile.ReadRecordMove(from, to) ? int64_t{from} * 4294967296LL + to : -1;
        break;
      }
      case opHijacks: reply.Value = hijacks; break;
      case opPid: reply.Value = ::getpid(); break;
      default: reply.Error = 999; break;
    }
  } catch (const EQvlEngine& e) {
    reply.Error = e.Code();
  } catch (...) {
    reply.Error = 999;
  }
  return reply;
}

// Runs commands until opQuit or the end of the command pipe.
inline int ServePeer(int commandFd, int replyFd, const TPeerSetup& setup) {
  TmkOSFileSystem fileSystem;
  TQvlLockFile lockFile(fileSystem, setup.Tuning);
  lockFile.SetSessionId(setup.SessionId);
  lockFile.SetSessionName(u"peer " + platform::rtl::Utf8ToString(std::to_string(setup.SessionId)));
  int hijacks = 0;
  lockFile.OnHijack = [&hijacks] { ++hijacks; };
  TPeerCommand cmd;
  while (ReadFully(commandFd, &cmd, sizeof cmd) && cmd.Op != opQuit) {
    const TPeerReply reply = Execute(lockFile, setup, hijacks, cmd);
    if (!WriteFully(replyFd, &reply, sizeof reply)) break;
  }
  return 0;
}

// A session on a thread or in a child process. Construct every peer of a
// test before the test opens any file: a child must not inherit a handle.
class TPeer {
 public:
  TPeer(TPeerKind kind, TPeerSetup setup) : FKind(kind), FSetup(std::move(setup)) {
    ::signal(SIGPIPE, SIG_IGN);  // a dead child's pipe must not end the test
    int command[2] = {-1, -1};
    int reply[2] = {-1, -1};
    if (::pipe(command) != 0 || ::pipe(reply) != 0) return;
    FCommandFd = command[1];
    FReplyFd = reply[0];
    FServerCommandFd = command[0];
    FServerReplyFd = reply[1];
    if (kind == TPeerKind::Process) {
      const int in = command[0], out = reply[1];
      const TPeerSetup copy = FSetup;
      FChild = std::make_unique<TForkedChild>([in, out, copy] {
        platform::rtl::RandSeed(static_cast<uint32_t>(::getpid()));
        return ServePeer(in, out, copy);
      });
    }
  }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;
  ~TPeer() {
    if (FStarted && !FKilled) Send(opQuit);
    if (FThread.joinable()) FThread.join();
    FChild.reset();
    for (int fd : {FCommandFd, FReplyFd, FServerCommandFd, FServerReplyFd})
      if (fd >= 0) ::close(fd);
  }

  // Lets the session run (after every peer of the test was constructed).
  void Start() {
    FStarted = true;
    if (FKind == TPeerKind::Process) {
      FThread = std::thread([this] { FExitCode = FChild->Run(); });
      FPid = Value(opPid);
    } else {
      FThread = std::thread([this] { FExitCode = ServePeer(FServerCommandFd, FServerReplyFd, FSetup); });
    }
  }

  void Send(int32_t op, int32_t a = 0, int32_t b = 0, int32_t c = 0) {
    const TPeerCommand cmd{op, a, b, c};
    WriteFully(FCommandFd, &cmd, sizeof cmd);
  }
  // The answer to the last command sent; Error 998 when none comes in time.
  TPeerReply Receive(int timeoutMs = 60000) {
    TPeerReply reply;
    pollfd p{FReplyFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1 || !ReadFully(FReplyFd, &reply, sizeof reply)) reply.Error = 998;
    return reply;
  }
  // True when an answer is waiting (a blocked command has finished).
  bool HasReply(int timeoutMs = 0) {
    pollfd p{FReplyFd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
  }
  TPeerReply Call(int32_t op, int32_t a = 0, int32_t b = 0, int32_t c = 0) {
    Send(op, a, b, c);
    return Receive();
  }
  // The value of a command that must succeed (-1000 - code on an error).
  int64_t Value(int32_t op, int32_t a = 0, int32_t b = 0, int32_t c = 0) {
    const TPeerReply reply = Call(op, a, b, c);
    return reply.Error == 0 ? reply.Value : -1000 - reply.Error;
  }
  int32_t Error(int32_t op, int32_t a = 0, int32_t b = 0, int32_t c = 0) { return Call(op, a, b, c).Error; }

  bool LogIn() { return Error(opLogIn, 6, 0) == 0; }
  int64_t LockTable(TLock from, TLock to, bool immediate = true) {
    return Value(opLockTable, static_cast<int32_t>(from), static_cast<int32_t>(to), immediate);
  }
  int64_t Usage(int32_t field) { return Value(opUsage, field); }

  // Kills a child process; its locks go with it.
  void Kill() {
    if (FKind != TPeerKind::Process) return;
    if (FPid > 0) ::kill(static_cast<pid_t>(FPid), SIGKILL);
    FKilled = true;
    if (FThread.joinable()) FThread.join();
  }
  int ExitCode() const { return FExitCode; }
  TPeerKind Kind() const { return FKind; }

 private:
  TPeerKind FKind;
  TPeerSetup FSetup;
  std::unique_ptr<TForkedChild> FChild;
  std::thread FThread;
  int FCommandFd = -1;
  int FReplyFd = -1;
  int FServerCommandFd = -1;
  int FServerReplyFd = -1;
  bool FStarted = false;
  bool FKilled = false;
  int FExitCode = -1;
  int64_t FPid = -1;
};

}  // namespace engine::locktest
