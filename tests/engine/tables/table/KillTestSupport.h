// What the kill tests of the base table share: a session of a directory or
// a single-file database whose data file system kills the process at a
// chosen write, and an image of a table (records with their memo texts,
// every index's order) to compare before and after; a write counter that
// kills a process at its n-th write of a folder's file system or of a
// container file, and child processes that are waited for within a time.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "tests/engine/tables/table/TableFixture.h"

namespace engine::table_test {

using platform::rtl::StringToAnsi;

// The container of a single-file database with a write count after which
// the process kills itself.
class TKillCompound : public TmkCompoundFileIntf {
 public:
  int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override {
    ++Writes;
    if (KillAtWrite > 0 && Writes >= KillAtWrite) ::raise(SIGKILL);
    return TmkCompoundFileIntf::FileWrite(handle, pos, data, count);
  }
  int32_t KillAtWrite = 0;
  int32_t Writes = 0;
};

// A session of a directory or a single-file database in Dir (the container
// Container) whose data file system counts its writes.
class TKillSession {
 public:
  TKillSession(const String& Dir, bool SingleFile, int16_t Hdl, int32_t Station,
               const String& Container = u"Shop.qvldb")
      : Services(Hdl), FHdl(Hdl) {
    auto locks = std::make_unique<TProbeFileSystem>();
    locks->SetBaseDirectory(Dir);
    Services.SetLockFileSystem(std::move(locks));
    if (SingleFile) {
      auto data = std::make_unique<TKillCompound>();
      data->SetFileName(Dir + Container);
      data->SetSharedAccess(true);
      if (!std::filesystem::exists(StringToUtf8(Dir + Container))) data->NewFile();
      data->Open();
      Compound = data.get();
      Services.SetDataFileSystem(std::move(data));
      Services.SetDatabaseType(TQvlDatabaseType::dbtSingleFile);
    } else {
      auto data = std::make_unique<TProbeFileSystem>();
      data->SetBaseDirectory(Dir);
      Plain = data.get();
      Services.SetDataFileSystem(std::move(data));
    }
    Services.SetStationId(Station);
    GetPageManager().RegisterClient(Hdl, 2048);
  }
  ~TKillSession() { GetPageManager().UnregisterClient(FHdl, 2048); }
  TKillSession(const TKillSession&) = delete;
  TKillSession& operator=(const TKillSession&) = delete;

  // Kills the process at its Write-th write since the session began.
  void KillAtWrite(int32_t Write) {
    if (Plain) Plain->KillAtWrite = Write;
    if (Compound) Compound->KillAtWrite = Write;
  }
  // Kills the process at the Count-th write from now on.
  void KillAfter(int32_t Count) {
    if (Plain) Plain->KillAtWrite = Plain->Writes + Count;
    if (Compound) Compound->KillAtWrite = Compound->Writes + Count;
  }
  int32_t Writes() const { return Plain ? Plain->Writes : Compound->Writes; }
  std::unique_ptr<TQvlBaseTable> Open(const String& FileName = u"Orders.qvlt") {
    auto table = std::make_unique<TQvlBaseTable>(Services);
    table->SetFileName(FileName);
    table->SetRights(kQvlRightsAccess);
    table->SetKey(Key);
    if (table->Open(false) != 0 || table->Setup(false) != 0) return nullptr;
    return table;
  }
  // The log is named after the table in both kinds of database.
  bool LogExists() { return Services.DataFileSystem()->FileExists(u"Orders.qvlr"); }

  TQvlServices Services;
  TProbeFileSystem* Plain = nullptr;
  TKillCompound* Compound = nullptr;
  // The key Open gives an encrypted table.
  String Key;

 private:
  int16_t FHdl;
};

// Every record's bytes with its memo text, and every index's record order.
struct TTableImage {
  std::vector<std::vector<uint8_t>> Records;
  std::vector<std::vector<int32_t>> Indexes;
  bool operator==(const TTableImage&) const = default;
};

inline TTableImage ImageOf(TQvlBaseTable& Table) {
  TTableImage image;
  for (int32_t r = 1; r <= Table.RecordCount(); ++r) {
    std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
    Table.ReadRecord(r, record.data());
    AnsiString memo;
    Table.TQvlRelation::ReadMemoString(record.data(), 3, memo, -1, false);
    // The memo's chain may move: its text counts, not its block.
    Table.SetBlockIdx(record.data(), 3, 0);
    record.insert(record.end(), memo.begin(), memo.end());
    image.Records.push_back(record);
  }
  for (int32_t n = Table.FirstIndexNo(); n <= Table.LastIndexNo(); ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    if (Table.GetIndexFile(indexNo) == nullptr) continue;
    std::vector<int32_t> order;
    auto entry = std::make_unique<TQvlLongIndexInfo>();
    for (int16_t rc = Table.FindFirstIndexInfo(indexNo, entry->Item.data()); rc == 0;
         rc = Table.FindNextIndexInfo(indexNo, entry->Item.data())) {
      order.push_back(entry->DateiVerweis());
    }
    image.Indexes.push_back(order);
  }
  return image;
}

inline std::vector<uint8_t> OrderRecord(TQvlBaseTable& Table, const String& Name, int32_t Menge) {
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  Table.InitRecord(record.data(), false);
  Table.SetAnsiString(record.data(), 1, StringToAnsi(Name), false);
  Table.SetInt32(record.data(), 2, Menge, false);
  return record;
}

// Creates the kill tests' table "Orders.qvlt" (or FileName; Name, Menge, a
// memo Notiz; indexes ByName, unique, and ByMenge) in the directory or
// single-file database (Container in Dir) with Records records, each with
// the memo "first <n>" unless MemoLessEvery divides its number, and returns
// its image.
inline TTableImage CreateOrders(const String& Dir, int32_t Records, int32_t MemoLessEvery = 0,
                                bool SingleFile = false, const String& Container = u"Shop.qvldb",
                                const String& FileName = u"Orders.qvlt") {
  TKillSession session(Dir, SingleFile, 1, 101, Container);
  auto table = std::make_unique<TQvlBaseTable>(session.Services);
  table->SetFileName(FileName);
  table->SetLevel(6);
  table->SetCapacity(1000);
  AddColumnOk(*table, u"Name", kQvlTypeString, 20);
  AddColumnOk(*table, u"Menge", kQvlTypeLongInt);
  AddColumnOk(*table, u"Notiz", kQvlTypeMemo);
  EXPECT_EQ(table->NewFile(session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0)
      << platform::rtl::StringToUtf8(session.Services.LastErrorMsg());
  EXPECT_GE(table->CreateUserIndex(u"ByName", u"Name", true, 0, TQvlProgressFunc()), 0);
  EXPECT_GE(table->CreateUserIndex(u"ByMenge", u"Menge", false, 0, TQvlProgressFunc()), 0);
  for (int32_t r = 1; r <= Records; ++r) {
    TQvlBlobDataList blobs;
    if (MemoLessEvery == 0 || r % MemoLessEvery != 0)
      blobs.push_back({3, StringToAnsi(u"first " + platform::rtl::IntToStr(r)), String()});
    EXPECT_EQ(table->AppendRecord(OrderRecord(*table, u"R" + platform::rtl::IntToStr(r), r).data(), blobs), r);
  }
  TTableImage image = ImageOf(*table);
  EXPECT_EQ(table->Close(), 0);
  return image;
}

// Counts the writes of a process from Start() on and kills the process
// (SIGKILL) at the KillAt-th (0: never), or at the first for which KillWhen
// (file name, position; -1 for a change of size, a delete or a rename)
// holds. Writes of other threads (a container's lock thread) count too.
class TWriteCounter {
 public:
  explicit TWriteCounter(int32_t KillAt) : FKillAt(KillAt) {}
  void Start() { FCounting.store(true); }
  void Stop() { FCounting.store(false); }
  void Count(const String& File = String(), int64_t Pos = -1) {
    if (!FCounting.load()) return;
    if (++FWrites == FKillAt || (KillWhen && KillWhen(File, Pos))) ::raise(SIGKILL);
  }
  int32_t Writes() const { return FWrites.load(); }

  std::function<bool(const String& File, int64_t Pos)> KillWhen;

 private:
  const int32_t FKillAt;
  std::atomic<bool> FCounting{false};
  std::atomic<int32_t> FWrites{0};
};

// A file system (the OS file system of a folder database unless TBase says
// otherwise: a container's) on which every change of a file counts as one
// write: bytes written (a gathered write once, as the one system call it
// is), a size set, a file deleted or renamed.
template <class TBase = TmkOSFileSystem>
class TCountingFileSystemOf : public TBase {
 public:
  explicit TCountingFileSystemOf(TWriteCounter& Counter) : FCounter(Counter) {}
  int32_t CreateFile(const String& filePath) override { return Named(TBase::CreateFile(filePath), filePath); }
  int32_t CreateNewFile(const String& filePath) override { return Named(TBase::CreateNewFile(filePath), filePath); }
  int32_t OpenFile(const String& filePath, int32_t mode) override {
    return Named(TBase::OpenFile(filePath, mode), filePath);
  }
  int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override {
    FCounter.Count(NameOf(handle), pos);
    return TBase::FileWrite(handle, pos, data, count);
  }
  bool FileWriteGathered(int32_t handle, int64_t pos, std::span<const TmkWriteBuffer> buffers) override {
    FCounter.Count(NameOf(handle), pos);
    return TBase::FileWriteGathered(handle, pos, buffers);
  }
  void SetFileSize(int32_t handle, int64_t size) override {
    FCounter.Count(NameOf(handle));
    TBase::SetFileSize(handle, size);
  }
  bool DeleteFile(const String& fileName) override {
    FCounter.Count(fileName);
    return TBase::DeleteFile(fileName);
  }
  bool RenameFile(const String& oldName, const String& newName) override {
    FCounter.Count(oldName);
    return TBase::RenameFile(oldName, newName);
  }

 private:
  int32_t Named(int32_t Handle, const String& Name) {
    if (Handle >= 0) {
      std::lock_guard<std::mutex> guard(FNamesLock);
      FNames[Handle] = Name;
    }
    return Handle;
  }
  String NameOf(int32_t Handle) {
    std::lock_guard<std::mutex> guard(FNamesLock);
    const auto found = FNames.find(Handle);
    return found == FNames.end() ? String() : found->second;
  }

  TWriteCounter& FCounter;
  std::mutex FNamesLock;
  std::map<int32_t, String> FNames;
};
using TCountingFileSystem = TCountingFileSystemOf<>;

// Exit codes of a child waited for within a time: killed by SIGKILL (its
// kill point or the time-out), hung (killed by the time-out), died of any
// other signal (an abort, a crash).
inline constexpr int kChildKilled = 300;
inline constexpr int kChildHung = 301;
inline constexpr int kChildCrashed = 302;

// What a child's exit code says, for a failure's text.
inline std::string DescribeChild(int Code) {
  switch (Code) {
    case kChildKilled: return "killed";
    case kChildHung: return "hung";
    case kChildCrashed: return "crashed";
    default: return "exit code " + std::to_string(Code);
  }
}

// Waits for child Pid at most Seconds: its exit code, or one of the codes above.
inline int AwaitChild(pid_t Pid, int Seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  int status = 0;
  while (waitpid(Pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &status, 0);
      return kChildHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? kChildKilled : kChildCrashed;
}

// Runs Body in a child forked now and waits for it at most Seconds. The
// child calls no test macros; it reports by its exit code (90: it threw).
// Only for a parent that runs no other thread and has nothing open.
inline int RunChildWithin(int Seconds, const std::function<int()>& Body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 90;
    try {
      code = Body();
    } catch (...) {
    }
    std::_Exit(code);
  }
  return pid < 0 ? kChildCrashed : AwaitChild(pid, Seconds);
}

// A child forked at once that does the first part of its work (opening a
// database, say), calls Ready and waits there until GoOn lets it finish:
// a process that was there before another one began and goes on after it.
class TPausedChild {
 public:
  explicit TPausedChild(const std::function<int(const std::function<void()>& Ready)>& Body) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      close(pair[0]);
      const int own = pair[1];
      const auto pause = [own] {
        char byte = 'r';
        if (send(own, &byte, 1, MSG_NOSIGNAL) != 1) std::_Exit(93);
        if (recv(own, &byte, 1, 0) != 1) std::_Exit(93);  // the parent gave up
      };
      int code = 90;
      try {
        code = Body(pause);
      } catch (...) {
      }
      std::_Exit(code);
    }
    close(pair[1]);
    FSocket = pair[0];
  }
  TPausedChild(const TPausedChild&) = delete;
  TPausedChild& operator=(const TPausedChild&) = delete;
  ~TPausedChild() {
    if (FSocket >= 0) close(FSocket);
    if (FPid > 0 && !FReaped) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }

  // True once the child called Ready within Seconds; false when it ended
  // before (GoOn then gives its exit code) or took longer.
  bool AwaitReady(int Seconds) {
    if (FSocket < 0) return false;
    pollfd fd{FSocket, POLLIN, 0};
    char byte = 0;
    return poll(&fd, 1, Seconds * 1000) == 1 && recv(FSocket, &byte, 1, 0) == 1;
  }
  // Lets the child finish and waits for it at most Seconds: its exit code
  // or one of the codes of AwaitChild.
  int GoOn(int Seconds) {
    if (FPid <= 0) return kChildCrashed;
    const char byte = 'g';
    // A child that ended already has no reader: no signal for that.
    [[maybe_unused]] const auto sent = send(FSocket, &byte, 1, MSG_NOSIGNAL);
    FReaped = true;
    return AwaitChild(FPid, Seconds);
  }

 private:
  pid_t FPid = -1;
  int FSocket = -1;
  bool FReaped = false;
};

}  // namespace engine::table_test
