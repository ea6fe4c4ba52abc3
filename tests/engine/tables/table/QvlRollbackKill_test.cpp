// A process killed at each write of a rollback, in a directory database and
// in a single-file database: both when it rolls back a log that a dead
// process left (at its open) and when it rolls back its own transaction.
// The next open finishes the rollback, and the records, their memos and
// every index are exactly as they were before the transaction.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "engine/storage/fs/mkCompoundFile.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/TableFixture.h"
#include "tests/support/ChildProcess.h"

namespace engine::table_test {
namespace {
namespace rollback_kill {

using platform::rtl::IntToStr;
using platform::rtl::StringToAnsi;

constexpr int32_t kRecords = 20;
// Every write is a kill point; under the address sanitizer, whose processes
// start and end slowly, every third.
#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t kKillStep = 3;
#else
constexpr int32_t kKillStep = 1;
#endif


TQvlBlobDataList Memo(const char* Text) { return {{3, Text, String()}}; }

// Keeps name and memo chain of record RecNo, gives it another Menge and
// name, and writes Memo when given.
bool Update(TQvlBaseTable& Table, int32_t RecNo, const String& Name, int32_t Menge, const char* Text) {
  std::vector<uint8_t> before(static_cast<size_t>(Table.RecordSize()));
  if (Table.ReadRecord(RecNo, before.data()) != 0) return false;
  std::vector<uint8_t> after = before;
  Table.SetAnsiString(after.data(), 1, StringToAnsi(Name), false);
  Table.SetInt32(after.data(), 2, Menge, false);
  return Table.ReplaceRecord(after.data(), before.data(), Text ? Memo(Text) : TQvlBlobDataList(), RecNo) == 0;
}

bool Delete(TQvlBaseTable& Table, int32_t RecNo) {
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  return Table.ReadRecord(RecNo, record.data()) == 0 && Table.DeleteRecord(record.data(), RecNo) == 0;
}

// A transaction of every kind of change: updates with and without memos,
// appends, the delete of the last record and deletes into whose place the
// last record moves, with the pages written to the files twice on the way.
int RunChanges(TQvlBaseTable& Table) {
  // The last record, with its memo, moves into the place of record 6.
  if (!Delete(Table, 6)) return 19;
  const int32_t first = Table.RecordCount();
  if (!Update(Table, 3, u"U3", 503, "upd 3")) return 20;
  if (Table.AppendRecord(OrderRecord(Table, u"N1", 901).data(), Memo("new 1")) != first + 1) return 21;
  if (!Delete(Table, 5)) return 22;
  if (!Update(Table, 7, u"R7", 999, nullptr)) return 23;
  if (!Delete(Table, Table.RecordCount())) return 24;
  if (Table.AppendRecord(OrderRecord(Table, u"N2", 902).data(), Memo("new 2")) < 0) return 25;
  if (Table.Flush(false) != 0) return 26;
  if (!Update(Table, 1, u"U1", 501, "upd 1")) return 27;
  if (!Delete(Table, 2)) return 28;
  if (!Update(Table, 3, u"V3", 603, "again 3")) return 29;
  if (Table.AppendRecord(OrderRecord(Table, u"N3", 903).data(), Memo("new 3")) < 0) return 30;
  if (!Update(Table, 4, u"U4", 504, "upd 4 is a longer memo text than before, long enough for a second block "
                                    "of the memo file, so that the chain grows while the transaction runs")) {
    return 31;
  }
  if (Table.Flush(false) != 0) return 32;
  return 0;
}

// The child that leaves a transaction behind: the changes, never committed,
// and an end without closing, as a dead process ends.
int LeaveTransaction(const String& Dir, bool SingleFile) {
  TKillSession session(Dir, SingleFile, 2, 202);
  auto table = session.Open();
  if (!table) return 10;
  session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  if (const int rc = RunChanges(*table); rc != 0) return rc;
  std::_Exit(0);
}

// How the rollback under test runs.
enum class TRollbackWay {
  // The next open rolls back what a dead process left.
  rwRecovery,
  // The transaction's own process rolls back.
  rwOwn,
};

// The child that rolls back, killed at its KillAt-th write from the start
// of the rollback; without a kill point it writes its write count to
// CountFile.
int RunRollback(const String& Dir, bool SingleFile, TRollbackWay Way, int32_t KillAt, const String& CountFile) {
  TKillSession session(Dir, SingleFile, 3, 303);
  int32_t start = 0;
  if (Way == TRollbackWay::rwRecovery) {
    start = session.Writes();
    if (KillAt > 0) session.KillAfter(KillAt);
    auto table = session.Open();
    if (!table) return 10;
  } else {
    auto table = session.Open();
    if (!table) return 10;
    session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
    if (const int rc = RunChanges(*table); rc != 0) return rc;
    start = session.Writes();
    if (KillAt > 0) session.KillAfter(KillAt);
    if (table->UndoModifications() != 0) return 11;
  }
  if (KillAt > 0) ::raise(SIGKILL);
  std::ofstream(StringToUtf8(CountFile)) << session.Writes() - start;
  std::_Exit(0);
}

class RollbackKillTest : public ::testing::TestWithParam<std::tuple<bool, TRollbackWay>> {
 protected:
  bool SingleFile() const { return std::get<0>(GetParam()); }
  TRollbackWay Way() const { return std::get<1>(GetParam()); }

  void CreateOrders() {
    Original = table_test::CreateOrders(Folder.Dir, kRecords, 0, SingleFile());
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(Original.Indexes.size(), 2u);
  }
  // Leaves the transaction behind when the rollback under test is the
  // recovery of a dead process's log.
  void Prepare() {
    if (Way() != TRollbackWay::rwRecovery) return;
    TForkedChild child([&] { return LeaveTransaction(Folder.Dir, SingleFile()); });
    ASSERT_EQ(child.Run(), 0) << "ends before it commits";
  }
  // Opens the table and expects it exactly as it was, its log gone.
  void ExpectOriginal(int32_t KillAt) {
    TKillSession session(Folder.Dir, SingleFile(), 1, 101);
    auto table = session.Open();
    ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
    EXPECT_TRUE(ImageOf(*table) == Original) << "killed at write " << KillAt;
    EXPECT_FALSE(session.LogExists()) << "killed at write " << KillAt;
    ASSERT_EQ(table->Close(), 0);
  }

  TTableFolder Folder;
  TTableImage Original;
};

TEST_P(RollbackKillTest, AKillAtAnyWriteOfTheRollbackLeavesTheRestToTheNextOpen) {
  platform::rtl::RandSeed(17);
  ASSERT_NO_FATAL_FAILURE(CreateOrders());
  const String countFile = Folder.Dir + u"count.txt";
  ASSERT_NO_FATAL_FAILURE(Prepare());
  {
    TForkedChild child([&] { return RunRollback(Folder.Dir, SingleFile(), Way(), 0, countFile); });
    ASSERT_EQ(child.Run(), 0);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectOriginal(0));
  int32_t writes = 0;
  std::ifstream(StringToUtf8(countFile)) >> writes;
  // The rollback writes the table's pages (or puts their images back).
  ASSERT_GT(writes, 3);
  for (int32_t at = 1; at <= writes; at += kKillStep) {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    TForkedChild child([&] { return RunRollback(Folder.Dir, SingleFile(), Way(), at, String()); });
    ASSERT_EQ(child.Run(), 92) << "killed at write " << at;
    ASSERT_NO_FATAL_FAILURE(ExpectOriginal(at));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rollbacks, RollbackKillTest,
    ::testing::Combine(::testing::Bool(), ::testing::Values(TRollbackWay::rwRecovery, TRollbackWay::rwOwn)),
    [](const auto& Info) {
      return std::string(std::get<0>(Info.param) ? "SingleFile" : "Directory") +
             (std::get<1>(Info.param) == TRollbackWay::rwRecovery ? "Recovery" : "OwnRollback");
    });

}  // namespace rollback_kill
}  // namespace
}  // namespace engine::table_test
