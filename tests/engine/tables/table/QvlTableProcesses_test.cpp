// Base tables across processes: another process's write reaches this one
// through the lock file (refresh and record moves), and a process killed
// while flushing leaves files that the next opener uses or refuses cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/TableFixture.h"
#include "tests/support/ChildProcess.h"

namespace engine::table_test {
namespace {

// The child's side: opens the table as session 2 (no test macros here).
std::unique_ptr<TQvlBaseTable> ChildOpen(TSession& Session, uint16_t Rights = kQvlRightsAccess) {
  auto table = Session.Table(u"Orders.qvlt", Rights);
  if (table->Open(false) != 0 || table->Setup(false) != 0) return nullptr;
  return table;
}

// Another process writes and records moves of records 5 and 7 (or a
// damaged move) while this one is idle.
int WriteMoves(const String& Dir, bool Damaged) {
  TSession session(Dir, 2, 202);
  auto table = ChildOpen(session);
  if (!table) return 10;
  if (table->BeginWrite(true) != 0) return 11;
  if (Damaged) {
    table->LockFile()->AddRecordMove(0, 3);
  } else {
    table->LockFile()->AddRecordMove(5, 2);
    table->LockFile()->AddRecordMove(7, 3);
  }
  table->EndWrite();
  ReleaseIdle(*table);
  return table->Close() == 0 ? 0 : 12;
}

TEST(TableProcessesTest, ARefreshDeliversAnotherProcessesRecordMoves) {
  TTableFolder folder;
  TForkedChild child([&] { return WriteMoves(folder.Dir, false); });
  TSession session(folder.Dir, 1, 101);
  CreateOrders(session, u"Orders.qvlt");
  auto table = session.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  ReleaseIdle(*table);
  TRecordingListener listener;
  table->AddAccessor(&listener);
  ASSERT_EQ(child.Run(), 0);
  EXPECT_TRUE(listener.Deletes.empty()) << "nothing arrives before the next lock";
  ASSERT_EQ(table->BeginRead(true), 0);
  EXPECT_EQ(listener.Deletes, (std::vector<std::pair<int32_t, int32_t>>{{2, 5}, {3, 7}}));
  EXPECT_EQ(listener.Changed, 1);
  table->EndRead();
  // Seen once.
  ReleaseIdle(*table);
  ASSERT_EQ(table->BeginRead(true), 0);
  EXPECT_EQ(listener.Deletes.size(), 2u);
  EXPECT_EQ(table->CheckUpdate(), 0);
  table->EndRead();
  table->RemoveAccessor(&listener);
}

TEST(TableProcessesTest, ADamagedRecordMoveFailsTheLockCleanly) {
  TTableFolder folder;
  TForkedChild child([&] { return WriteMoves(folder.Dir, true); });
  TSession session(folder.Dir, 1, 101);
  CreateOrders(session, u"Orders.qvlt");
  auto table = session.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  ReleaseIdle(*table);
  ASSERT_EQ(child.Run(), 0);
  EXPECT_EQ(table->BeginRead(true), -52);
  EXPECT_EQ(table->CountReadLocks(), 0);
  EXPECT_EQ(table->UnlockAction(), TQvlTableLockType::tltNone) << "the lock went back";
}

TEST(TableProcessesTest, CheckUpdateSeesAnotherProcessesWrite) {
  TTableFolder folder;
  TForkedChild child([&] { return WriteMoves(folder.Dir, false); });
  TSession session(folder.Dir, 1, 101);
  CreateOrders(session, u"Orders.qvlt");
  auto table = session.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  ReleaseIdle(*table);
  TRecordingListener listener;
  table->AddAccessor(&listener);
  EXPECT_EQ(table->CheckUpdate(), 0);
  ASSERT_EQ(child.Run(), 0);
  EXPECT_EQ(table->CheckUpdate(), 1);
  EXPECT_EQ(listener.Deletes.size(), 2u);
  EXPECT_EQ(table->CheckUpdate(), 0);
  table->RemoveAccessor(&listener);
}

// A child's side: opens the table under Name and adds 1 to record 1's Menge
// Times times, each under the write lock, reading and writing with a pause
// between them so that two writers that are not serialised lose updates.
int CountUp(const String& Dir, const String& Name, int32_t Times) {
  TSession session(Dir, 2, 202);
  auto table = session.Table(Name);
  if (table->Open(false) != 0 || table->Setup(false) != 0) return 10;
  std::vector<uint8_t> before(static_cast<size_t>(table->RecordSize()));
  for (int32_t n = 0; n < Times; ++n) {
    if (table->BeginWrite(true) != 0) return 11;
    int32_t value = 0;
    if (table->ReadRecord(1, before.data()) != 0 || !table->GetInt32(before.data(), 2, value)) return 12;
    platform::os::Sleep(1);
    std::vector<uint8_t> after = before;
    table->SetInt32(after.data(), 2, value + 1, false);
    if (table->ReplaceRecord(after.data(), before.data(), TQvlBlobDataList(), 1) != 0) return 13;
    table->EndWrite();
  }
  return table->Close() == 0 ? 0 : 14;
}

// Table names are found whatever their case, so two processes that open one
// table as "Schule" and "SCHULE" share its lock file: their writes are
// serialised and none is lost.
TEST(TableProcessesTest, OneTableOpenedUnderNamesOfAnotherCaseSharesItsLockFile) {
  TTableFolder folder;
  constexpr int32_t kTimes = 150;
  TForkedChild a([&] { return CountUp(folder.Dir, u"Schule.qvlt", kTimes); });
  TForkedChild b([&] { return CountUp(folder.Dir, u"SCHULE.QVLT", kTimes); });
  {
    TSession session(folder.Dir, 1, 101);
    CreateOrders(session, u"Schule.qvlt");
    auto table = session.Open(u"Schule.qvlt");
    ASSERT_TRUE(table);
    AppendOrder(*table, u"Zähler", 0);
    ASSERT_EQ(table->Close(), 0);
  }
  int codeA = -1;
  std::thread runA([&] { codeA = a.Run(); });
  const int codeB = b.Run();
  runA.join();
  ASSERT_EQ(codeA, 0);
  ASSERT_EQ(codeB, 0);
  TSession session(folder.Dir, 1, 101);
  auto table = session.Open(u"schule.qvlt");
  ASSERT_TRUE(table);
  std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
  ASSERT_EQ(table->ReadRecord(1, record.data()), 0);
  int32_t value = 0;
  ASSERT_TRUE(table->GetInt32(record.data(), 2, value));
  EXPECT_EQ(value, 2 * kTimes) << "no write of one process was lost to the other";
}

TEST(TableProcessesTest, ADeadSessionsTransactionIsRolledBackWhenItsDeathIsNoticed) {
  TTableFolder folder;
  TForkedChild child([&] {
    TSession session(folder.Dir, 2, 202);
    session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
    auto table = ChildOpen(session);
    if (!table || table->BeginWrite(true) != 0 || table->RedoLog() == nullptr) return 10;
    ::raise(SIGKILL);  // dies inside its transaction
    return 11;
  });
  TSession session(folder.Dir, 1, 101);
  CreateOrders(session, u"Orders.qvlt");
  auto table = session.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  ReleaseIdle(*table);
  ASSERT_EQ(child.Run(), 92);
  ASSERT_TRUE(folder.Exists(u"Orders.qvlr")) << "the dead transaction's log";
  // Exclusive use looks at every session; the dead one's log is undone.
  EXPECT_EQ(table->BeginExclusive(), 0) << StringToUtf8(session.Services.LastErrorMsg());
  EXPECT_FALSE(folder.Exists(u"Orders.qvlr"));
  EXPECT_EQ(table->NetUsers(), 1);
  table->EndExclusive();
  EXPECT_EQ(table->BeginWrite(false), 0) << "the dead writer's lock is gone";
  table->EndWrite();
}

// A writer died in its transaction and left its log while another session
// (open before and after) counts changes in the lock file. A session that
// had the table open closes and reopens it (as a rename does): its first
// read lock finds the table changed and the log there before its data file
// is open. The log is undone once the table's files are open, and the
// reopened table holds the other session's record and nothing of the dead
// one's.
TEST(TableProcessesTest, AReopenAfterADeadWriterUndoesItsLogOnceTheFilesAreOpen) {
  TTableFolder folder;
  // Made before the other processes start, by one of its own.
  ASSERT_EQ(RunInChild([&] {
              TSession creator(folder.Dir, 4, 404);
              CreateOrders(creator, u"Orders.qvlt");
              return ::testing::Test::HasFailure() ? 1 : 0;
            }),
            0);
  TPausedChild reopening([&](const std::function<void()>& Ready) {
    TSession session(folder.Dir, 3, 303);
    auto table = ChildOpen(session);
    if (!table) return 20;
    ReleaseIdle(*table);
    Ready();
    if (table->Close() != 0) return 21;
    if (table->Open(false) != 0 || table->Setup(false) != 0) return 22;
    if (table->BeginRead(true) != 0) return 23;
    const int32_t count = table->RecordCount();
    table->EndRead();
    if (count != 1) return 24;
    return std::filesystem::exists(StringToUtf8(folder.Dir + u"Orders.qvlr")) ? 25 : 0;
  });
  TForkedChild dying([&] {
    TSession session(folder.Dir, 2, 202);
    session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
    auto table = ChildOpen(session);
    if (!table || table->BeginWrite(true) != 0 || table->RedoLog() == nullptr) return 10;
    std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
    table->InitRecord(record.data(), false);
    table->SetInt32(record.data(), 2, 99, false);
    if (table->AppendRecord(record.data(), {}) <= 0 || table->Flush(false) != 0) return 11;
    ::raise(SIGKILL);  // dies inside its transaction, its page written
    return 12;
  });
  ASSERT_TRUE(reopening.AwaitReady(20));
  TSession session(folder.Dir, 1, 101);
  auto table = session.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  AppendOrder(*table, u"Anna", 3);
  ReleaseIdle(*table);
  ASSERT_EQ(dying.Run(), 92);
  ASSERT_TRUE(folder.Exists(u"Orders.qvlr")) << "the dead transaction's log";
  EXPECT_EQ(reopening.GoOn(20), 0);
}

// A child deletes records 1 and 2 of five under one write lock (each
// delete moves the last record into the hole), in a transaction or not,
// writes the pages and dies before its write lock goes.
int DeleteTwoAndDie(const String& Dir, TQvlIsolationLevel Isolation) {
  TSession session(Dir, 2, 202);
  session.Services.SetIsolationLevel(Isolation);
  auto table = ChildOpen(session);
  if (!table || table->BeginWrite(true) != 0) return 10;
  std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
  for (const int32_t recNo : {1, 2}) {
    if (table->ReadRecord(recNo, record.data()) != 0 || table->DeleteRecord(record.data(), recNo) != 0) return 11;
  }
  if (table->Flush(false) < 0 || table->RecordCount() != 3) return 12;
  ::raise(SIGKILL);
  return 13;
}

// The moves of a writer that died reach the others exactly when its changes
// stay: a transaction's are undone with it and never heard of, changes made
// outside one are in the files and their moves in the journal. The journal
// holds whole entries only, and the moves of the next write lock reach the
// others complete once it goes.
TEST(TableProcessesTest, MovesOfADeadWriterReachTheOthersWhenItsChangesStay) {
  using TMoves = std::vector<std::pair<int32_t, int32_t>>;
  struct TCase {
    const char* Name;
    TQvlIsolationLevel Isolation;
    TMoves Heard;
    std::vector<int32_t> Menge;
  };
  for (const TCase& c : {TCase{"transaction", TQvlIsolationLevel::tilReadCommited, {}, {1, 2, 3, 4, 5}},
                         TCase{"no transaction", TQvlIsolationLevel::tilNone, {{1, 5}, {2, 4}}, {5, 4, 3}}}) {
    SCOPED_TRACE(c.Name);
    TTableFolder folder;
    TForkedChild child([&] { return DeleteTwoAndDie(folder.Dir, c.Isolation); });
    TSession session(folder.Dir, 1, 101);
    CreateOrders(session, u"Orders.qvlt");
    auto table = session.Open(u"Orders.qvlt");
    ASSERT_TRUE(table);
    for (int32_t n = 1; n <= 5; ++n) AppendOrder(*table, u"Order", n);
    ReleaseIdle(*table);
    TRecordingListener listener;
    table->AddAccessor(&listener);
    ASSERT_EQ(child.Run(), 92);
    ASSERT_EQ(table->BeginExclusive(), 0) << StringToUtf8(session.Services.LastErrorMsg());
    EXPECT_FALSE(folder.Exists(u"Orders.qvlr"));
    EXPECT_EQ(listener.Deletes, c.Heard);
    std::vector<int32_t> menge;
    std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
    for (int32_t n = 1; n <= table->RecordCount(); ++n) {
      int32_t value = 0;
      ASSERT_EQ(table->ReadRecord(n, record.data()), 0);
      EXPECT_TRUE(table->GetInt32(record.data(), 2, value));
      menge.push_back(value);
    }
    EXPECT_EQ(menge, c.Menge);
    table->EndExclusive();
    EXPECT_EQ(std::filesystem::file_size(StringToUtf8(folder.Dir + u"Orders.qvlv")) % 8, 0u);

    TSession other(folder.Dir, 3, 303);
    auto reader = other.Open(u"Orders.qvlt");
    ASSERT_TRUE(reader);
    ReleaseIdle(*reader);
    TRecordingListener heard;
    reader->AddAccessor(&heard);
    ASSERT_EQ(table->BeginWrite(true), 0);
    for (const int32_t recNo : {1, 2}) {
      ASSERT_EQ(table->ReadRecord(recNo, record.data()), 0);
      ASSERT_EQ(table->DeleteRecord(record.data(), recNo), 0);
    }
    table->EndWrite();
    ReleaseIdle(*table);
    ASSERT_EQ(reader->BeginRead(true), 0);
    const int32_t count = static_cast<int32_t>(c.Menge.size());
    EXPECT_EQ(heard.Deletes, (TMoves{{1, count}, {2, count - 1}}));
    reader->EndRead();
    reader->RemoveAccessor(&heard);
    table->RemoveAccessor(&listener);
  }
}

// Waits up to ten seconds for the file Name; true when it is there.
bool AwaitFile(const String& Name) {
  for (int32_t n = 0; n < 2000; ++n) {
    if (std::filesystem::exists(StringToUtf8(Name))) return true;
    platform::os::Sleep(5);
  }
  return false;
}

// A child's side: in the single-file database of Dir, once the file Go is
// there, replaces record 1 (Menge 500, memo "committed") in a transaction,
// says so in the file Ready, keeps the transaction running a while and
// commits it.
int CommitLater(const String& Dir, const String& Go, const String& Ready) {
  TKillSession session(Dir, true, 2, 202);
  auto table = session.Open();
  if (!table) return 10;
  if (!AwaitFile(Go)) return 16;
  session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  std::vector<uint8_t> before(static_cast<size_t>(table->RecordSize()));
  if (table->ReadRecord(1, before.data()) != 0) return 11;
  const auto after = OrderRecord(*table, u"R1", 500);
  if (table->ReplaceRecord(after.data(), before.data(), {{3, "committed", String()}}, 1) != 0) return 12;
  if (table->Flush(false) != 0 || !session.LogExists()) return 13;
  {
    // The container's idle flush: the log reaches the database file.
    TmkCompoundFileImpl* const container = session.Compound->Impl();
    std::lock_guard<TmkCriticalSection> guard(container->CriticalSection());
    container->ReleaseStep();
  }
  std::ofstream(StringToUtf8(Ready)) << 1;
  platform::os::Sleep(400);
  session.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
  if (table->CommitModifications() != 0) return 14;
  while (table->CountWriteLocks() > 0) table->EndWrite();
  return table->Close() == 0 ? 0 : 15;
}

// In a single-file database the undo log has no owner lock: a table whose
// open looks for a dead session's log while another process's transaction
// runs must leave that transaction's log alone, and the commit stands.
TEST(TableProcessesTest, AnOpenDuringAnotherProcessesTransactionLeavesItsLogAlone) {
  TTableFolder folder;
  const String go = folder.Dir + u"go";
  const String ready = folder.Dir + u"ready";
  TForkedChild child([&] { return CommitLater(folder.Dir, go, ready); });
  {
    // Without indexes, so that nothing of the open waits for a table lock.
    TKillSession session(folder.Dir, true, 1, 101);
    auto table = std::make_unique<TQvlBaseTable>(session.Services);
    table->SetFileName(u"Orders.qvlt");
    table->SetLevel(6);
    table->SetCapacity(1000);
    AddColumnOk(*table, u"Name", kQvlTypeString, 20);
    AddColumnOk(*table, u"Menge", kQvlTypeLongInt);
    AddColumnOk(*table, u"Notiz", kQvlTypeMemo);
    ASSERT_EQ(table->NewFile(session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
    for (int32_t r = 1; r <= 3; ++r)
      ASSERT_EQ(table->AppendRecord(OrderRecord(*table, u"R" + platform::rtl::IntToStr(r), r).data(), {}), r);
    ASSERT_EQ(table->Close(), 0);
  }
  int code = -1;
  std::thread run([&] { code = child.Run(); });
  bool started = false;
  {
    TKillSession session(folder.Dir, true, 1, 101);
    auto table = std::make_unique<TQvlBaseTable>(session.Services);
    table->SetFileName(u"Orders.qvlt");
    table->SetRights(kQvlRightsAccess);
    // The open reads the files; its setup then looks for a dead session's
    // log, which the other process's running transaction has by then.
    EXPECT_EQ(table->Open(false), 0) << StringToUtf8(session.Services.LastErrorMsg());
    std::ofstream(StringToUtf8(go)) << 1;
    started = AwaitFile(ready);
    if (started) {
      EXPECT_EQ(table->Setup(false), 0) << StringToUtf8(session.Services.LastErrorMsg());
    }
    EXPECT_EQ(table->Close(), 0);
  }
  run.join();
  ASSERT_TRUE(started);
  ASSERT_EQ(code, 0);
  TKillSession session(folder.Dir, true, 1, 101);
  auto table = session.Open();
  ASSERT_TRUE(table);
  EXPECT_FALSE(session.LogExists());
  std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
  ASSERT_EQ(table->ReadRecord(1, record.data()), 0);
  int32_t menge = 0;
  ASSERT_TRUE(table->GetInt32(record.data(), 2, menge));
  EXPECT_EQ(menge, 500) << "the commit stands";
  AnsiString memo;
  EXPECT_GE(table->TQvlRelation::ReadMemoString(record.data(), 3, memo, -1, false), 0);
  EXPECT_EQ(memo, "committed");
}

// A child appends records with memo texts and is killed at its KillAt-th
// file write while flushing them.
class KillDuringFlushTest : public ::testing::TestWithParam<int32_t> {};

int AppendAndFlush(const String& Dir, int32_t KillAt) {
  TSession session(Dir, 2, 202);
  auto table = ChildOpen(session);
  if (!table) return 10;
  if (table->BeginWrite(true) != 0) return 11;
  std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
  for (int32_t i = 0; i < 300; ++i) {
    table->SetAnsiString(record.data(), 1, "Kunde " + std::to_string(i), false);
    table->SetInt32(record.data(), 2, i, false);
    const int32_t block = table->Memo()->WriteString(0, std::string(300, static_cast<char>('a' + i % 26)));
    if (block < 0) return 12;
    table->SetBlockIdx(record.data(), 3, block);
    if (table->DataFile()->InsertRecord(record.data()) <= 0) return 13;
  }
  session.Data->Writes = 0;
  session.Data->KillAtWrite = KillAt;
  table->Flush(false);
  return 0;
}

TEST_P(KillDuringFlushTest, TheNextOpenerUsesOrRefusesTheFilesCleanly) {
  TTableFolder folder;
  const int32_t killAt = GetParam();
  TForkedChild child([&] { return AppendAndFlush(folder.Dir, killAt); });
  TSession session(folder.Dir, 1, 101);
  CreateOrders(session, u"Orders.qvlt", true);
  {
    auto table = session.Open(u"Orders.qvlt");
    ASSERT_TRUE(table);
    AppendOrder(*table, u"Anna", 1);
    AppendOrder(*table, u"Bert", 2);
  }
  const int code = child.Run();
  EXPECT_EQ(code, 92) << "the child was killed while flushing";

  auto table = session.Table(u"Orders.qvlt");
  const int16_t opened = table->Open(false);
  if (opened < 0) {
    // Refused with the engine's damage codes only.
    EXPECT_TRUE(opened == -134 || opened == -2 || opened == -38 || opened == -31) << opened;
    return;
  }
  ASSERT_EQ(table->Setup(false), 0);
  ASSERT_GE(table->RecordCount(), 2);
  std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
  for (int32_t n = 1; n <= table->RecordCount(); ++n) {
    ASSERT_GE(table->DataFile()->ReadRecord(n, record.data()), 0) << n;
    int32_t block = 0;
    table->GetBlockIdx(record.data(), 3, block);
    AnsiString memo;
    if (block > 0) table->Memo()->ReadString(block, memo);  // any result but a crash
  }
  EXPECT_EQ(table->BeginWrite(true), 0) << "the dead session's locks are gone";
  table->EndWrite();
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KillDuringFlushTest, ::testing::Values(1, 2, 3, 5, 8, 13, 21));

}  // namespace
}  // namespace engine::table_test
