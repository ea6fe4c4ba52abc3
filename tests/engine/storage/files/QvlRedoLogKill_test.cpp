// Rollbacks that are killed: a child process rolls a transaction's undo log
// back on a small table saved after every operation and dies (SIGKILL)
// before or after one of them; the next rollback must finish the job with
// each action undone once and the table as it was before the transaction.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/files/QvlRedoLog.h"
#include "platform/os/TempDir.h"
#include "tests/engine/storage/files/QvlRedoLogTable.h"
#include "tests/support/ChildProcess.h"

namespace engine::redotest {
namespace {

namespace os = platform::os;
namespace fs = std::filesystem;
using platform::rtl::StringToUtf8;

// The rollback's operations, newest action first: update of record 4,
// delete of the last record 6, delete of record 4 (record 7 had moved into
// it: two operations), insert of record 7, update of record 2.
const std::vector<std::string> kCleanJournal = {"replace 4", "append 106", "replace 4",
                                                "append 107", "delete 7",   "replace 2"};

class QvlRedoLogKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = os::CreateUniqueTempDir(u"qvlredolog-kill");
    FTableName = FDir + u"orders";  // the undo log's base name
    FLogPath = StringToUtf8(FDir + u"orders.qvlr");
    FTablePath = StringToUtf8(FDir) + "table.bin";
    TFakeTable table;
    for (int32_t i = 1; i <= 6; ++i) table.Insert(100 + i, i, "memo " + std::to_string(i), i % 2 ? u"w" : u"");
    FBefore = table.Rows();
    TmkOSFileSystem fs;
    TQvlRedoLog log(fs, FTableName, 6, false, kRecordSize);
    ASSERT_EQ(log.NewFile(), 0);
    table.Log = &log;
    const std::string memo = "changed";
    const std::u16string wide = u"changed";
    table.Update(2, 20, &memo, &wide);
    table.Insert(107, 7, "seven", u"sieben");
    table.Delete(4);
    table.Delete(6);
    table.Update(4, 70, nullptr, nullptr);
    table.Log = nullptr;
    log.Close();
    table.Save(FTablePath);
    fs::copy_file(FLogPath, FLogPath + ".orig");
    fs::copy_file(FTablePath, FTablePath + ".orig");
  }
  void TearDown() override { os::DeleteTree(FDir); }

  void Restore() {
    fs::copy_file(FLogPath + ".orig", FLogPath, fs::copy_options::overwrite_existing);
    fs::copy_file(FTablePath + ".orig", FTablePath, fs::copy_options::overwrite_existing);
  }

  // Rolls back in a child that dies before (or after) operation killAt.
  int RollbackKilled(int killAt, bool afterOp) {
    const String tableName = FTableName;
    const std::string tablePath = FTablePath;
    TForkedChild child([=] {
      TFakeTable table;
      table.Load(tablePath);
      table.BeforeOp = [&](int op) {
        if (!afterOp && op == killAt) raise(SIGKILL);
      };
      table.AfterOp = [&](int op) {
        table.Save(tablePath);
        if (afterOp && op == killAt) raise(SIGKILL);
      };
      TmkOSFileSystem fs;
      TQvlRedoLog log(fs, tableName, 6, false, kRecordSize);
      if (log.Open() != 0) return 1;
      log.Rollback(table);
      return 2;
    });
    return child.Run();
  }

  // The second rollback, in this process; the table ends as it was.
  std::vector<std::string> Resume() {
    TFakeTable table;
    table.Load(FTablePath);
    TmkOSFileSystem fs;
    TQvlRedoLog log(fs, FTableName, 6, false, kRecordSize);
    EXPECT_FALSE(log.IsOwnerAlive());
    EXPECT_EQ(log.Open(), 0);
    EXPECT_GE(log.Rollback(table), 0);
    EXPECT_EQ(table.Rows(), FBefore);
    EXPECT_FALSE(fs::exists(FLogPath));
    return table.Journal;
  }

  String FDir, FTableName;
  std::string FLogPath, FTablePath;
  std::vector<TRow> FBefore;
};

TEST_F(QvlRedoLogKillTest, UninterruptedRollback) {
  EXPECT_EQ(Resume(), kCleanJournal);
}

// Killed before any operation, also between the two of the delete that
// had moved a record (the moved record was saved beside the log): every
// action is undone exactly once.
TEST_F(QvlRedoLogKillTest, KilledBeforeAnOperationUndoesEachOnce) {
  for (int killAt = 1; killAt <= static_cast<int>(kCleanJournal.size()); ++killAt) {
    SCOPED_TRACE(killAt);
    Restore();
    ASSERT_EQ(RollbackKilled(killAt, false), 92);
    EXPECT_EQ(Resume(), kCleanJournal);
  }
}

// Killed after an action's last operation, before the log was cut: the
// action is met again and must not change the table a second time. An
// insert is skipped; an update writes the same image; a delete of the last
// record, marked before its append, rewrites what it appended; a delete
// that had moved a record goes on from the table's state.
TEST_F(QvlRedoLogKillTest, KilledBeforeTheLogWasCutChangesNothingTwice) {
  struct TCase {
    int KillAfter;
    std::vector<std::string> Journal;
  };
  const TCase cases[] = {
      {1, {"replace 4", "replace 4", "append 106", "replace 4", "append 107", "delete 7", "replace 2"}},
      {2, {"replace 4", "append 106", "replace 6", "replace 4", "append 107", "delete 7", "replace 2"}},
      {3, kCleanJournal},
      {4, kCleanJournal},
      {5, kCleanJournal},
      {6, {"replace 4", "append 106", "replace 4", "append 107", "delete 7", "replace 2", "replace 2"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.KillAfter);
    Restore();
    ASSERT_EQ(RollbackKilled(c.KillAfter, true), 92);
    EXPECT_EQ(Resume(), c.Journal);
  }
}

}  // namespace
}  // namespace engine::redotest
