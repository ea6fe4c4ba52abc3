// Opening a single-file database while another process writes it without
// pause: each open waits its turn at the container and is served, locally
// and through the server. A process that holds the container and never lets
// go makes the open answer that the database is in use, never that it was
// not found.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "tests/engine/client/handles/HandleTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace engine {
namespace {

using handles_test::ExecSql;
using handles_test::LastErrorCode;
using handles_test::LastErrorText;
using handles_test::QueryRows;
using Clock = std::chrono::steady_clock;

enum class TOpenerSide { Local, Remote };
enum class TOtherProcess { BusyWriter, HolderThatNeverLetsGo };
using TOpenBesideCase = std::tuple<TOpenerSide, TOtherProcess>;

// Opens while the writer writes; more with QVL_LONG_TESTS=1.
int32_t OpensBesideWriter() { return std::getenv("QVL_LONG_TESTS") != nullptr ? 60 : 6; }
// An open beside the busy writer is served within this.
constexpr int64_t kOpenBesideBoundMs = 5000;
// Inserts the writer has made before the opens begin.
constexpr int32_t kInsertsBeforeOpens = 5;

// What the writer and the test tell each other.
struct TInserterState {
  std::atomic<bool> Stop;
  std::atomic<int32_t> Inserted;
};

// The writer: commits one transaction after the other, each inserting a
// row, until told to stop; tells the parent once it has committed
// kInsertsBeforeOpens. 0, or the step that failed.
int InsertInChild(TSteppedChild::TSteps& Steps, const String& Db, TInserterState& State) {
  if (!Steps.Wait()) return 10;
  const int16_t s = QvlCreateSession(nullptr);
  // Secure flush: each commit syncs the container, inside its lock.
  if (s <= 0 || QvlSessOpenDb(s, Db.c_str(), nullptr, nullptr, 40960, 4) != 0) return 11;
  bool told = false;
  int result = 0;
  for (int32_t k = 1000; !State.Stop.load(); ++k) {
    const String sql = u"INSERT INTO w VALUES (" + platform::rtl::IntToStr(k) + u", 'row')";
    if (QvlSessBeginTransaction(s) != 0 || ExecSql(s, sql.c_str()) != 1 || QvlSessEndTransaction(s) != 0) {
      result = 12;
      break;
    }
    if (++State.Inserted >= kInsertsBeforeOpens && !told) {
      told = true;
      if (!Steps.Tell()) {
        result = 13;
        break;
      }
    }
  }
  QvlSessDelete(s);
  return result;
}

// The holder: takes the container's write lock and keeps it until let go.
int HoldContainerInChild(TSteppedChild::TSteps& Steps, const String& Db) {
  if (!Steps.Wait()) return 10;
  TmkCompoundFileIntf container;
  container.SetFileName(Db);
  container.Open();
  if (!container.BeginWrite()) return 11;
  if (!Steps.Tell() || !Steps.Wait()) return 12;
  container.EndWrite();
  container.Close();
  return 0;
}

class QvlEngOpenBesideWriterTest : public ::testing::TestWithParam<TOpenBesideCase>,
                                   protected handles_test::TFolderDatabase {
 protected:
  bool Remote() const { return std::get<0>(GetParam()) == TOpenerSide::Remote; }
  TOtherProcess Other() const { return std::get<1>(GetParam()); }

  void StartServer() {
    Server = handles_test::StartTestServer(Folder.Dir);
    ASSERT_NE(Server, nullptr);
  }

  void CreateDatabase() {
    ASSERT_TRUE(handles_test::MakeDatabase(Container, true,
                                           {u"CREATE TABLE w (k INTEGER NOT NULL, s VARCHAR(20), PRIMARY KEY (k))",
                                            u"INSERT INTO w VALUES (1, 'first')"}));
  }

  // One open by a new session, as the case opens: its answer, the last
  // error's code and text, and how long it took.
  struct TOpen {
    int16_t Result = 0;
    int16_t Code = 0;
    std::string Text;
    int64_t Ms = 0;
  };
  TOpen OpenOnce() {
    TOpen open;
    const int16_t hdl = QvlCreateSession(Remote() ? u"db@." : nullptr);
    EXPECT_GT(hdl, 0);
    const Clock::time_point start = Clock::now();
    open.Result = QvlSessOpenDb(hdl, Remote() ? u"db@." : Container.c_str(), nullptr, nullptr, 40960, 0);
    // The open is whole once its table can be read.
    if (open.Result == 0 && QueryRows(hdl, u"SELECT k FROM w WHERE k = 1") != 1) open.Result = 1;
    open.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (open.Result != 0) {
      open.Code = LastErrorCode(hdl);
      open.Text = LastErrorText(hdl);
    }
    QvlSessDelete(hdl);
    return open;
  }

  // The single-file database.
  const String Container = Db + u".qvld";
};

TEST_P(QvlEngOpenBesideWriterTest, WaitsItsTurnAndNamesARealRefusal) {
  TSharedMemory<TInserterState> shared;
  ASSERT_NE(shared.Data, nullptr);
  TInserterState& state = *shared.Data;
  // Forked before anything here opens a database (and starts its threads).
  TSteppedChild other([this, &state](TSteppedChild::TSteps& Steps) {
    return Other() == TOtherProcess::BusyWriter ? InsertInChild(Steps, Container, state)
                                                : HoldContainerInChild(Steps, Container);
  });
  if (Remote()) StartServer();
  if (HasFatalFailure()) return;
  CreateDatabase();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(other.Next());
  ASSERT_TRUE(other.AwaitChild()) << "the other process writes or holds";

  if (Other() == TOtherProcess::HolderThatNeverLetsGo) {
    const TOpen open = OpenOnce();
    EXPECT_EQ(open.Result, -53);
    EXPECT_EQ(open.Code, -130);
    EXPECT_EQ(open.Text, "The file is in use by another user");
    ASSERT_TRUE(other.Next());
    EXPECT_EQ(other.Finish(), 0);
    EXPECT_EQ(OpenOnce().Result, 0) << "the database opens once it is let go";
    return;
  }
  int64_t longest = 0;
  for (int32_t i = 0; i < OpensBesideWriter(); ++i) {
    SCOPED_TRACE(i);
    const TOpen open = OpenOnce();
    EXPECT_EQ(open.Result, 0) << open.Code << " " << open.Text << " after " << open.Ms << " ms";
    EXPECT_LE(open.Ms, kOpenBesideBoundMs);
    longest = std::max(longest, open.Ms);
  }
  const int32_t before = state.Inserted.load();
  state.Stop.store(true);
  EXPECT_EQ(other.Finish(), 0) << "the writer was never refused";
  EXPECT_GT(state.Inserted.load(), before - 1);
  std::printf("%d opens beside %d inserts, longest %lld ms\n", OpensBesideWriter(), state.Inserted.load(),
              static_cast<long long>(longest));
  // Every insert is in the table.
  const int16_t hdl = QvlCreateSession(nullptr);
  ASSERT_EQ(QvlSessOpenDb(hdl, Container.c_str(), nullptr, nullptr, 40960, 0), 0);
  EXPECT_EQ(QueryRows(hdl, u"SELECT k FROM w"), state.Inserted.load() + 1);
  QvlSessDelete(hdl);
}

std::string OpenBesideCaseName(const ::testing::TestParamInfo<TOpenBesideCase>& Info) {
  return std::string(std::get<0>(Info.param) == TOpenerSide::Local ? "Local" : "Remote") + "_" +
         (std::get<1>(Info.param) == TOtherProcess::BusyWriter ? "BusyWriter" : "HolderThatNeverLetsGo");
}

INSTANTIATE_TEST_SUITE_P(Openers, QvlEngOpenBesideWriterTest,
                         ::testing::Combine(::testing::Values(TOpenerSide::Local, TOpenerSide::Remote),
                                            ::testing::Values(TOtherProcess::BusyWriter,
                                                              TOtherProcess::HolderThatNeverLetsGo)),
                         OpenBesideCaseName);

}  // namespace
}  // namespace engine
