// A session that ends inside its transaction (its database closed, the
// session deleted, a remote client closing or dropping its connection)
// has the transaction undone before another session gets the table: a
// session waiting to update a row the transaction changed never sees an
// uncommitted row, and its answered update stays. The waiter belongs to the
// ending session's process (for a remote session: the server's) or to
// another process. Both database kinds. The ending session's tables, once
// they have given their locks back, close only when the waiter's update has
// answered (a file says so): whatever the waiter could see then, it saw.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/client/handles/HandleTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace engine {
namespace {

using handles_test::ExecSql;
using handles_test::LastErrorText;
using handles_test::QueryRows;

enum class TEndingKind { Folder, SingleFile };
enum class TEnding { CloseDb, DeleteSession, RemoteCloseDb, RemoteDrop };
enum class TWaiterSide { SameProcess, OtherProcess };
using TEndingCase = std::tuple<TEndingKind, TEnding, TWaiterSide>;

constexpr int32_t kEndingRows = 20;
constexpr int32_t kEndingHeldRows = 19;  // rows 1..19; row 5 among them
constexpr int64_t kWaiterShowsWithinMs = 60000;

// What the waiting session got: its update's answer and the uncommitted
// rows it saw afterwards.
struct TRowFiveView {
  int32_t Updated = -1000;
  int32_t HeldSeen = -1000;
};

// The waiter's work: the update finds row 5 only as it was committed (it
// answers 0 on the uncommitted row); once it has answered, the file Done
// says so. Then the waiter looks for uncommitted rows.
TRowFiveView UpdateRowFiveAsWaiter(int16_t SessHdl, const std::string& Done) {
  TRowFiveView view;
  view.Updated = ExecSql(SessHdl, u"UPDATE t1 SET s1 = 'b' WHERE k = 5 AND s1 = 'old'");
  std::ofstream(Done).put('d');
  view.HeldSeen = QueryRows(SessHdl, u"SELECT k FROM t1 WHERE s1 = 'held'");
  return view;
}

// A waiter's view as a child's exit code, and back.
int RowFiveExitCode(const TRowFiveView& View) {
  if (View.Updated != 1) return 20;
  return View.HeldSeen == 0 ? 0 : 21;
}

int16_t OpenEndingTestSession(const String& Location) {
  const bool remote = Location.find(u'@') != String::npos;
  const int16_t hdl = QvlCreateSession(remote ? Location.c_str() : nullptr);
  if (hdl <= 0) return hdl;
  if (QvlSessOpenDb(hdl, Location.c_str(), nullptr, nullptr, 40960, 0) != 0) {
    QvlSessDelete(hdl);
    return -1;
  }
  return hdl;
}

// The ending session's transaction: every row but the last set to 'held'.
bool HoldRowsInTransaction(int16_t SessHdl) {
  return QvlSessBeginTransaction(SessHdl) == 0 &&
         ExecSql(SessHdl, u"UPDATE t1 SET s1 = 'held' WHERE k <= 19") == kEndingHeldRows;
}

class QvlEngCloseInTransactionTest : public ::testing::TestWithParam<TEndingCase>,
                                     protected handles_test::TFolderDatabase {
 protected:
  TEndingKind Kind() const { return std::get<0>(GetParam()); }
  TEnding End() const { return std::get<1>(GetParam()); }
  TWaiterSide Waiter() const { return std::get<2>(GetParam()); }
  bool EndsRemote() const { return End() == TEnding::RemoteCloseDb || End() == TEnding::RemoteDrop; }
  // The waiter of the ending session's process is, for a remote session,
  // another client of the same server.
  bool WaiterRemote() const { return EndsRemote() && Waiter() == TWaiterSide::SameProcess; }
  bool WaiterInChild() const { return !EndsRemote() && Waiter() == TWaiterSide::OtherProcess; }

  String Local() const { return Kind() == TEndingKind::SingleFile ? Db + u".qvld" : Db; }
  // Made by the waiter once its update has answered.
  std::string Done() const { return platform::rtl::StringToUtf8(Folder.Dir) + "waiter-done"; }
  static String Remote() { return u"db@."; }

  void StartServer() {
    Server = handles_test::StartTestServer(Folder.Dir, {"--hold-table-close", Done()});
    ASSERT_NE(Server, nullptr);
  }

  void CreateDatabase() {
    std::vector<String> statements{
        u"CREATE TABLE t1 (k INTEGER NOT NULL, i1 INTEGER, s1 VARCHAR(20), PRIMARY KEY (k))"};
    for (int32_t k = 1; k <= kEndingRows; ++k)
      statements.push_back(u"INSERT INTO t1 VALUES (" + platform::rtl::IntToStr(k) + u", 0, 'old')");
    ASSERT_TRUE(handles_test::MakeDatabase(Local(), Kind() == TEndingKind::SingleFile, statements));
  }

  // Sessions waiting for a lock on t1, as its lock file counts them (-1
  // while there is none).
  int32_t LockWaiters() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder.Path(String()))) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 7 || name.compare(name.size() - 7, 7, "t1.qvll") != 0) continue;
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      uint8_t header[30] = {};
      const bool read = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
      ::close(fd);
      if (read) return static_cast<int16_t>(header[22] | (header[23] << 8));
    }
    return -1;
  }

  // Waits until a session waits for t1: false when none did in time.
  bool AwaitWaiter() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaiterShowsWithinMs);
    while (LockWaiters() < 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

};

TEST_P(QvlEngCloseInTransactionTest, UndoesTheTransactionBeforeTheWaiterGetsTheTable) {
  // Children fork before anything here opens a database (and starts threads).
  std::unique_ptr<TSteppedChild> ending;
  if (End() == TEnding::RemoteDrop) {
    ending = std::make_unique<TSteppedChild>([this](TSteppedChild::TSteps& Steps) {
      if (!Steps.Wait()) return 10;
      // The server started after the fork.
      ::setenv("QVL_PIPE_FOLDER", (platform::rtl::StringToUtf8(Folder.Dir) + "pipes").c_str(), 1);
      const int16_t a = OpenEndingTestSession(Remote());
      if (a <= 0 || !HoldRowsInTransaction(a)) return 11;
      if (!Steps.Tell()) return 12;
      Steps.Wait();
      // Gone without a word: the server sees the connection drop.
      _exit(0);
    });
  }
  std::unique_ptr<TSteppedChild> waiterChild;
  if (WaiterInChild()) {
    waiterChild = std::make_unique<TSteppedChild>([this](TSteppedChild::TSteps& Steps) {
      if (!Steps.Wait()) return 10;
      const int16_t b = OpenEndingTestSession(Local());
      if (b <= 0) return 11;
      if (!Steps.Tell() || !Steps.Wait()) return 12;
      const int code = RowFiveExitCode(UpdateRowFiveAsWaiter(b, Done()));
      QvlSessDelete(b);
      return code;
    });
  }
  if (EndsRemote()) StartServer();
  if (HasFatalFailure()) return;
  CreateDatabase();
  if (HasFatalFailure()) return;

  // The ending session holds its rows.
  int16_t a = 0;
  if (ending) {
    ASSERT_TRUE(ending->Next());
    ASSERT_TRUE(ending->AwaitChild()) << "the remote client holds its rows";
  } else {
    a = OpenEndingTestSession(EndsRemote() ? Remote() : Local());
    ASSERT_GT(a, 0);
    ASSERT_TRUE(HoldRowsInTransaction(a)) << LastErrorText(a);
  }

  // The waiter asks for row 5 and waits.
  TRowFiveView view;
  std::thread waiterThread;
  int16_t b = 0;
  if (waiterChild) {
    ASSERT_TRUE(waiterChild->Next());
    ASSERT_TRUE(waiterChild->AwaitChild()) << "the waiter opened";
    ASSERT_TRUE(waiterChild->Next());
  } else {
    b = OpenEndingTestSession(WaiterRemote() ? Remote() : Local());
    ASSERT_GT(b, 0);
    waiterThread = std::thread([&view, b, done = Done()] { view = UpdateRowFiveAsWaiter(b, done); });
  }
  const bool waited = AwaitWaiter();
  EXPECT_TRUE(waited) << "the waiter waits for the table";

  // The ending session ends inside its transaction; its tables close once
  // the waiter is done (a remote session's: the server's tables).
  if (!EndsRemote()) {
    TQvlBaseTable::SetCloseReleaseHook([done = Done()] { AwaitFile(done, 60000); });
  }
  switch (End()) {
    case TEnding::CloseDb:
    case TEnding::RemoteCloseDb:
      EXPECT_EQ(QvlSessCloseDb(a), 0);
      break;
    case TEnding::DeleteSession:
      EXPECT_EQ(QvlSessDelete(a), 0);
      a = 0;
      break;
    case TEnding::RemoteDrop:
      EXPECT_TRUE(ending->Next());
      EXPECT_EQ(ending->Finish(), 0);
      break;
  }

  TQvlBaseTable::SetCloseReleaseHook(nullptr);
  if (waiterChild) {
    EXPECT_EQ(waiterChild->Finish(), 0)
        << "20: the update did not answer 1 (it saw row 5 uncommitted); 21: it saw uncommitted rows";
  } else {
    waiterThread.join();
    EXPECT_EQ(view.Updated, 1) << "the update saw row 5 uncommitted";
    EXPECT_EQ(view.HeldSeen, 0) << "the waiter saw uncommitted rows";
    QvlSessDelete(b);
  }
  if (a > 0) QvlSessDelete(a);

  // What stays: the waiter's update, and no row of the undone transaction.
  const int16_t check = OpenEndingTestSession(Local());
  ASSERT_GT(check, 0);
  EXPECT_EQ(QueryRows(check, u"SELECT k FROM t1 WHERE s1 = 'held'"), 0);
  EXPECT_EQ(QueryRows(check, u"SELECT k FROM t1 WHERE k = 5 AND s1 = 'b'"), 1) << "the answered update was lost";
  EXPECT_EQ(QueryRows(check, u"SELECT k FROM t1 WHERE s1 = 'old'"), kEndingRows - 1);
  QvlSessDelete(check);
  // A remote session says goodbye while its server still runs.
  Server.reset();
}

std::string EndingCaseName(const ::testing::TestParamInfo<TEndingCase>& Info) {
  static const char* const kEnds[] = {"CloseDb", "DeleteSession", "RemoteCloseDb", "RemoteDrop"};
  return std::string(std::get<0>(Info.param) == TEndingKind::Folder ? "Folder" : "SingleFile") + "_" +
         kEnds[static_cast<int>(std::get<1>(Info.param))] + "_" +
         (std::get<2>(Info.param) == TWaiterSide::SameProcess ? "WaiterOfTheSameProcess" : "WaiterOfAnotherProcess");
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, QvlEngCloseInTransactionTest,
                         ::testing::Combine(::testing::Values(TEndingKind::Folder, TEndingKind::SingleFile),
                                            ::testing::Values(TEnding::CloseDb, TEnding::DeleteSession,
                                                              TEnding::RemoteCloseDb, TEnding::RemoteDrop),
                                            ::testing::Values(TWaiterSide::SameProcess, TWaiterSide::OtherProcess)),
                         EndingCaseName);

}  // namespace
}  // namespace engine
