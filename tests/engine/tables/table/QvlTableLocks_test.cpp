// Table locks of one process: nested counters over one lock-file lock, the
// lazy release after the idle time, refused upgrades of readers, the
// isolation rules, edit locks, flush failures reported by the next write
// lock, and tables used without a lock file.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/engine/tables/table/TableFixture.h"
#include "tests/support/ChildProcess.h"

namespace engine::table_test {
namespace {

using L = TQvlTableLockType;

// Sets up two sessions, A and B, over one folder, so that a test can play two users of the same
// table within one process. A creates the table Orders before each test, and a test then opens it
// through A, B or both. Most checks compare three things: the return code of a lock call, the
// table's own lock counters, and UnlockAction, which tells the lock still kept once the counters
// are back at zero.
class TableLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::rtl::RandSeed(7);
    CreateOrders(A, u"Orders.qvlt");
  }

  // The folder stands before the sessions because their initialisers read Folder.Dir. Members are
  // destroyed in reverse order, so both sessions are gone before the folder is.
  TTableFolder Folder;
  TSession A{Folder.Dir, 1, 101};
  TSession B{Folder.Dir, 2, 102};
};

TEST_F(TableLocksTest, NestedReadsTouchTheLockFileOnceAndReleaseAfterTheIdleTime) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  // The open may leave a lock kept lazily. It has to go first, or the first BeginRead below could
  // be granted from memory and the call count would not rise.
  ReleaseIdle(*table);
  ASSERT_EQ(table->UnlockAction(), L::tltNone);

  const int64_t before = A.Locks->Calls;
  ASSERT_EQ(table->BeginRead(true), 0);
  const int64_t afterFirst = A.Locks->Calls;
  EXPECT_GT(afterFirst, before);
  ASSERT_EQ(table->BeginRead(true), 0);
  EXPECT_EQ(table->EndRead(), 0);
  EXPECT_EQ(table->EndRead(), 0);
  // Taken before the last read begins, so now - idleFrom is never shorter than the time since the
  // last EndRead. Being below the limit therefore proves that the lock is still within its idle
  // time.
  const uint32_t idleFrom = platform::os::GetTickCount();
  ASSERT_EQ(table->BeginRead(true), 0);
  EXPECT_EQ(table->EndRead(), 0);
  EXPECT_EQ(A.Locks->Calls, afterFirst) << "nested and repeated reads stay in memory";
  EXPECT_EQ(table->CountReadLocks(), 0);
  EXPECT_EQ(table->UnlockAction(), L::tltRead);

  // Within the idle time the unlock thread keeps the lock.
  const uint32_t now = platform::os::GetTickCount();
  // On a slow machine the idle time may already be over here, and the check is then left out
  // instead of failing. The unsigned subtraction also stays right when the tick count wraps round
  // to zero.
  if (now - idleFrom < kQvlLazyReleaseMs) {
    table->CheckUnlock(now);
    EXPECT_EQ(table->UnlockAction(), L::tltRead);
    EXPECT_EQ(A.Locks->Calls, afterFirst);
  }
  // The time is passed in, so the test need not sleep: the last EndRead lies at or before now, and
  // adding the whole limit makes the lock old enough whatever the speed of the machine.
  table->CheckUnlock(now + kQvlLazyReleaseMs);
  EXPECT_EQ(table->UnlockAction(), L::tltNone);
  EXPECT_GT(A.Locks->Calls, afterFirst);
}

// A record read under a held read or write lock takes no nested lock of its
// own; without one, or under an upgrade lock alone, it locks as before.
TEST_F(TableLocksTest, ARecordReadSkipsTheNestedLockOnlyUnderAHeldReadOrWriteLock) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  // Gives the table its record 1, which the reads below ask for.
  AppendOrder(*table, u"Nuts", 3);
  ReleaseIdle(*table);
  ASSERT_EQ(table->UnlockAction(), L::tltNone);
  std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));

  EXPECT_FALSE(table->ReadLockHeld());
  const int64_t calls = A.Locks->Calls;
  ASSERT_EQ(table->ReadRecord(1, record.data()), 0);
  EXPECT_GT(A.Locks->Calls, calls) << "an unlocked read takes the lock";
  // The read's own lock is ended at once, so the counter is zero, but like other read locks it
  // stays in the lock file until the idle time is over.
  EXPECT_EQ(table->UnlockAction(), L::tltRead);
  EXPECT_EQ(table->CountReadLocks(), 0);

  // Pointers to the begin and end methods let one loop body test the three kinds of lock; Held is
  // the answer expected from ReadLockHeld while the lock is held.
  struct TCase {
    const char* Name;
    int16_t (TQvlBaseTable::*Begin)(bool);
    int16_t (TQvlBaseTable::*End)();
    bool Held;
  };
  for (const TCase& c : {TCase{"read", &TQvlBaseTable::BeginRead, &TQvlBaseTable::EndRead, true},
                         TCase{"write", &TQvlBaseTable::BeginWrite, &TQvlBaseTable::EndWrite, true},
                         TCase{"upgrade", &TQvlBaseTable::BeginUpgrade, &TQvlBaseTable::EndUpgrade, false}}) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(((*table).*c.Begin)(true), 0);
    EXPECT_EQ(table->ReadLockHeld(), c.Held);
    // Compared before and after the read, so that a nested lock taken on the way, as under the
    // upgrade lock, must also have been given back by the time ReadRecord returns.
    const int32_t reads = table->CountReadLocks();
    ASSERT_EQ(table->ReadRecord(1, record.data()), 0);
    EXPECT_EQ(table->CountReadLocks(), reads);
    ((*table).*c.End)();
    EXPECT_FALSE(table->ReadLockHeld());
  }
}

// Two readers that both waited to upgrade would wait for each other for ever, so the refusal comes
// at once even though the caller passes true. It is decided from the table's own counters, and it
// leaves them as they were, at one read lock, so a single EndRead still balances the test.
TEST_F(TableLocksTest, AReaderAskingForAnUpgradeOrWriteIsRefusedAtOnce) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->BeginRead(true), 0);
  const int64_t calls = A.Locks->Calls;
  EXPECT_EQ(table->BeginUpgrade(true), -104);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Table is locked by another session");
  EXPECT_EQ(table->BeginWrite(true), -104);
  EXPECT_EQ(A.Locks->Calls, calls) << "refused without asking the lock file";
  EXPECT_EQ(table->CountReadLocks(), 1);
  EXPECT_EQ(table->CountUpgradeLocks(), 0);
  EXPECT_EQ(table->CountWriteLocks(), 0);
  EXPECT_EQ(table->UnlockAction(), L::tltRead);
  table->EndRead();
}

// Readers and an upgrade lock go together, while a write lock must be alone. The test takes the
// upgrade lock beside a reader, fails to get the write lock, and gets it once the reader's lock
// has left the lock file.
TEST_F(TableLocksTest, OtherSessionsReadersDoNotBlockAnUpgrade) {
  auto reader = B.Open(u"Orders.qvlt");
  auto writer = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(reader && writer);
  ReleaseIdle(*writer);
  ASSERT_EQ(reader->BeginRead(false), 0);
  EXPECT_EQ(writer->BeginUpgrade(true), 0);
  EXPECT_EQ(writer->UnlockAction(), L::tltUpgrade);
  // The write lock needs the reader gone.
  EXPECT_EQ(writer->BeginWrite(false), -104);
  // The failed step up must not cost the writer what it already had: the write counter stays at
  // zero and the upgrade lock stays in place, so the later BeginWrite can start from it.
  EXPECT_EQ(writer->CountWriteLocks(), 0);
  EXPECT_EQ(writer->UnlockAction(), L::tltUpgrade);
  reader->EndRead();
  // EndRead alone is not enough: it brings the reader's counter to zero, but the lock stays in the
  // lock file for the idle time and would still block the writer.
  ReleaseIdle(*reader);
  EXPECT_EQ(writer->BeginWrite(false), 0);
  writer->EndWrite();
  writer->EndUpgrade();
}

// With false, BeginUpgrade does not go after a new lock: it is refused with -104 although no other
// session is there. It succeeds once a lock that covers it is still held, here the write lock kept
// after EndWrite.
TEST_F(TableLocksTest, UpgradeWithoutWaitingNeedsTheLockAlreadyHeld) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  ReleaseIdle(*table);
  EXPECT_EQ(table->BeginUpgrade(false), -104);
  ASSERT_EQ(table->BeginWrite(true), 0);
  table->EndWrite();
  ASSERT_EQ(table->UnlockAction(), L::tltWrite) << "kept lazily";
  EXPECT_EQ(table->BeginUpgrade(false), 0);
  table->EndUpgrade();
}

// One row of the isolation test: a single begin and end at the given level, and the counters
// expected afterwards. A counter that is not zero means that the last end kept the lock for the
// running transaction.
struct TIsolationCase {
  // Becomes the end of the test's name, so it must be unique among the rows and hold only
  // characters that the test framework allows in names.
  const char* Name;
  TQvlIsolationLevel Level;
  bool Write;          // a write lock, else a read lock
  int32_t ReadsLeft;   // after the last end operation
  int32_t WritesLeft;
};

// Takes the parameter through WithParamInterface because TableLocksTest already brings the test
// base class; TestWithParam would bring in a second one.
class IsolationTest : public TableLocksTest, public ::testing::WithParamInterface<TIsolationCase> {};

TEST_P(IsolationTest, TheLastEndKeepsWhatTheTransactionNeeds) {
  const TIsolationCase& c = GetParam();
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  // Set after the open, so the open's own locks are not kept by the transaction rules and the
  // counters start from zero.
  A.Services.SetIsolationLevel(c.Level);
  if (c.Write) {
    ASSERT_EQ(table->BeginWrite(true), 0) << StringToUtf8(A.Services.LastErrorMsg());
    table->EndWrite();
  } else {
    ASSERT_EQ(table->BeginRead(true), 0);
    table->EndRead();
  }
  EXPECT_EQ(table->CountReadLocks(), c.ReadsLeft);
  EXPECT_EQ(table->CountWriteLocks(), c.WritesLeft);
  table->CommitModifications();
  // Closing ends even locks that the transaction keeps.
  EXPECT_EQ(table->Close(), 0);
  A.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
  EXPECT_FALSE(Folder.Exists(u"Orders.qvll")) << "the last session out removes the lock file";
}

// The rows show what outlives the last end. At tilReadCommited a write lock stays (0 reads, 1
// write) but a read lock goes (0, 0); at tilRepeatableRead the read lock stays as well (1, 0). At
// tilDirtyRead an ended write lock leaves a read lock behind (1, 0), and at tilNone nothing stays.
INSTANTIATE_TEST_SUITE_P(
    Levels, IsolationTest,
    ::testing::Values(TIsolationCase{"NoneRead", TQvlIsolationLevel::tilNone, false, 0, 0},
                      TIsolationCase{"NoneWrite", TQvlIsolationLevel::tilNone, true, 0, 0},
                      TIsolationCase{"DirtyReadWrite", TQvlIsolationLevel::tilDirtyRead, true, 1, 0},
                      TIsolationCase{"ReadCommitedWrite", TQvlIsolationLevel::tilReadCommited, true, 0, 1},
                      TIsolationCase{"RepeatableReadWrite", TQvlIsolationLevel::tilRepeatableRead, true, 0, 1},
                      TIsolationCase{"RepeatableReadRead", TQvlIsolationLevel::tilRepeatableRead, false, 1, 0},
                      TIsolationCase{"ReadCommitedRead", TQvlIsolationLevel::tilReadCommited, false, 0, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TableLocksTest, WithALockFileOneSessionEditsOneRecordPerTable) {
  auto table = A.Open(u"Orders.qvlt");
  auto other = B.Open(u"Orders.qvlt");
  ASSERT_TRUE(table && other);
  // CheckEdit takes the edit lock when it returns 0, so it is a claim and not just a question. A
  // session holds one record per table, and claiming that record again raises the count, so two
  // calls need two EndEdit calls.
  EXPECT_EQ(table->CheckEdit(1, nullptr), 0);
  EXPECT_EQ(table->CheckEdit(2, nullptr), -105);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Record is being edited by another user");
  EXPECT_EQ(table->CheckEdit(1, nullptr), 0) << "the same record nests";
  EXPECT_EQ(table->CountEditLocks(), 2);
  EXPECT_EQ(other->CheckEdit(1, nullptr), -105) << "another session's record";
  // The limit of one record is per session: B may edit record 3 while A holds record 1.
  EXPECT_EQ(other->CheckEdit(3, nullptr), 0);
  table->EndEdit(1);
  table->EndEdit(1);
  EXPECT_EQ(table->CountEditLocks(), 0);
  other->EndEdit(3);
  EXPECT_EQ(other->CheckEdit(1, nullptr), 0) << "given back";
  other->EndEdit(1);
}

TEST_F(TableLocksTest, AnEditLockFollowsItsRecordWhenTheRecordMoves) {
  auto table = A.Open(u"Orders.qvlt");
  auto other = B.Open(u"Orders.qvlt");
  ASSERT_TRUE(table && other);
  ASSERT_EQ(table->CheckEdit(9, nullptr), 0);
  // Called by the session that moved the record, not by the one that edits it: the lock of A is
  // found by its record number and renumbered from 9 to 4. Without this, A would go on guarding
  // number 9 while its record, now number 4, was open to others.
  EXPECT_EQ(other->SwitchEdit(9, 4), 0);  // a delete moved record 9 to 4
  EXPECT_EQ(other->CheckEdit(4, nullptr), -105);
  EXPECT_EQ(other->CheckEdit(9, nullptr), 0);
  other->EndEdit(9);
  TQvlTableUsage usage;
  ASSERT_EQ(table->GetUsage(usage), 0);
  EXPECT_EQ(usage.UserCount, 2);
  // A opened the table first and has the first entry; its edit lock now carries the new number,
  // which is also the one that EndEdit must be given.
  EXPECT_EQ(usage.UserInfo[0].EditRecNo, 4);
  table->EndEdit(4);
}

// Exclusive rights mean no lock file, so the conflict can be found only by asking the listeners
// within this process. The listener passed to CheckEdit is left out of the question, or an editor
// would be refused by its own edit.
TEST_F(TableLocksTest, ListenersOfThisProcessRefuseTheirEditedRecord) {
  auto table = A.Open(u"Orders.qvlt", kQvlRightsAccess | kQvlRightExclusiveDb);
  ASSERT_TRUE(table);
  TRecordingListener editing, asking;
  editing.Editing = 4;
  table->AddAccessor(&editing);
  table->AddAccessor(&asking);
  EXPECT_EQ(table->CheckEdit(4, &asking), -105);
  EXPECT_EQ(table->CheckEdit(4, &editing), 0) << "the editor itself is excluded";
  table->EndEdit(4);
  // The table was given pointers to these local listeners, which are destroyed before the table
  // is, so they must be taken off first.
  table->RemoveAccessor(&editing);
  table->RemoveAccessor(&asking);
}

// With no lock file there is nobody to agree with. Even BeginUpgrade(false) with nothing held
// succeeds, and so do edits of two records at once, both of which are refused when a lock file is
// in use.
TEST_F(TableLocksTest, WithoutALockFileEveryLockSucceedsAtOnce) {
  auto table = A.Open(u"Orders.qvlt", kQvlRightsAccess | kQvlRightExclusiveDb);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->LockFile(), nullptr);
  EXPECT_FALSE(Folder.Exists(u"Orders.qvll"));
  EXPECT_EQ(table->BeginUpgrade(false), 0);
  EXPECT_EQ(table->BeginWrite(false), 0);
  EXPECT_EQ(table->BeginExclusive(), 0);
  EXPECT_EQ(table->CheckEdit(1, nullptr), 0);
  EXPECT_EQ(table->CheckEdit(2, nullptr), 0);
  EXPECT_EQ(table->NetUsers(), 0);
  TQvlTableUsage usage;
  // GetUsage still reports this session as one user, although NetUsers, two lines up, counts none.
  EXPECT_EQ(table->GetUsage(usage), 0);
  EXPECT_EQ(usage.UserCount, 1);
  EXPECT_EQ(usage.ItemCount, 0);
  table->EndEdit(2);
  table->EndEdit(1);
  table->EndExclusive();
  table->EndWrite();
  table->EndUpgrade();
  // The count runs from the start of the session, so the open is covered too, not just the locks
  // above.
  EXPECT_EQ(A.Locks->Calls, 0);
}

TEST_F(TableLocksTest, ExclusiveUseIsRefusedWhileAnotherSessionIsLoggedIn) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  {
    // Lives in a block of its own, so that B's table is destroyed, and its login ends, before
    // exclusive use is asked for again.
    auto other = B.Open(u"Orders.qvlt");
    ASSERT_TRUE(other);
    // The count includes the asking session itself, so exclusive use needs it to be 1.
    EXPECT_EQ(table->NetUsers(), 2);
    EXPECT_EQ(table->BeginExclusive(), -103);
    EXPECT_EQ(A.Services.LastErrorMsg(), u"Table \"Orders\" is still in use by this or another application");
    EXPECT_EQ(table->CountExclusiveLocks(), 0);
  }
  EXPECT_EQ(table->BeginExclusive(), 0);
  EXPECT_EQ(table->BeginExclusive(), 0);
  EXPECT_EQ(table->CountExclusiveLocks(), 2);
  table->EndExclusive();
  table->EndExclusive();
  EXPECT_EQ(table->CountExclusiveLocks(), 0);
}

TEST_F(TableLocksTest, AFlushFailureFailsTheNextWriteLockOnce) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  AppendOrder(*table, u"Anna", 3);
  ASSERT_EQ(table->BeginWrite(true), 0);
  std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
  // Inserted straight into the data file under the write lock, which leaves a page still to be
  // written. EndWrite keeps the lock lazily, so the write does not happen until the lock is given
  // back.
  ASSERT_GT(table->DataFile()->InsertRecord(record.data()), 0);
  table->EndWrite();
  A.Data->FailWrites = true;
  ReleaseIdle(*table);  // gives the write lock back, which flushes
  // The lock goes back even though the flush failed, so other sessions are not shut out. This
  // release has no caller to hand the error to, so the table keeps it for the next BeginWrite.
  EXPECT_EQ(table->UnlockAction(), L::tltNone);
  A.Data->FailWrites = false;
  // A later flush that works does not hide the failure.
  EXPECT_EQ(table->Flush(false), 0);
  EXPECT_EQ(table->BeginWrite(true), -3);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Error while writing to file \"Orders.qvlt\"");
  EXPECT_EQ(table->CountWriteLocks(), 0);
  // The failure was handed over by the refused call before and is now used up; otherwise one bad
  // write would block the table for good.
  EXPECT_EQ(table->BeginWrite(true), 0);
  table->EndWrite();
}

// A container error while the unlock thread gives a write lock back leaves the table's critical section free: the session's next
// write lock is granted instead of waiting for ever. Run in a child that an
// alarm ends should it hang.
TEST_F(TableLocksTest, AContainerErrorWhileGivingLocksBackLeavesTheTableUsable) {
  // The returned codes 10 to 14 tell which step failed.
  const int code = RunInChild([this] {
    // The alarm signal ends the process by default, so a lock that never comes turns into a failed
    // test after ten seconds instead of a test run that hangs.
    alarm(10);
    auto table = A.Open(u"Orders.qvlt");
    if (!table) return 10;
    AppendOrder(*table, u"Anna", 3);
    if (table->BeginWrite(true) != 0) return 11;
    std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
    if (table->DataFile()->InsertRecord(record.data()) <= 0) return 12;
    table->EndWrite();
    A.Locks->ThrowNextLock = true;
    // A plain bool is enough, as it is read only after join, which puts the thread's write before
    // the read.
    bool raised = false;
    // The unlock thread runs CheckUnlock; its error ends there.
    std::thread([&] {
      try {
        ReleaseIdle(*table);
      } catch (const EmkCompoundFileError&) {
        raised = true;
      }
    }).join();
    // Without the error the rest would prove nothing, so its absence is a failure too.
    if (!raised) return 13;
    if (table->BeginWrite(true) != 0) return 14;
    table->EndWrite();
    return 0;
  });
  EXPECT_EQ(code, 0) << "-1: the write lock waited for ever";
}

TEST_F(TableLocksTest, AFailedFlushReturnsMinusThree) {
  auto table = A.Open(u"Orders.qvlt", kQvlRightsAccess | kQvlRightExclusiveDb);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->BeginWrite(true), 0);
  std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
  ASSERT_GT(table->DataFile()->InsertRecord(record.data()), 0);
  A.Data->FailWrites = true;
  EXPECT_EQ(table->Flush(false), -3);
  A.Data->FailWrites = false;
  table->EndWrite();
  ReleaseIdle(*table);
  // Flush has already returned the error to its caller, yet the next write lock reports it once
  // more, and after that the table is usable again. Both ways of reporting work without a lock
  // file too.
  EXPECT_EQ(table->BeginWrite(false), -3);
  EXPECT_EQ(table->BeginWrite(false), 0);
  table->EndWrite();
}

TEST_F(TableLocksTest, ARefusedWriteLockStartsNoUndoLog) {
  auto holder = B.Open(u"Orders.qvlt");
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(holder && table);
  ReleaseIdle(*table);
  B.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  A.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  ASSERT_EQ(holder->BeginWrite(true), 0);
  // At this level a granted write lock comes with an undo log, which the refused session below
  // must not have.
  ASSERT_NE(holder->RedoLog(), nullptr);
  EXPECT_EQ(table->BeginWrite(false), -104);
  // The log is named after the table, so both sessions would use the same file. It may be started
  // only once the lock is granted, or the refused session would interfere with the log of the
  // running transaction.
  EXPECT_EQ(table->RedoLog(), nullptr);
  holder->EndWrite();
  holder->CommitModifications();
  // EndWrite and the commit may leave the write lock in the lock file. Closing gives it back at
  // once, so that BeginWrite(false), which does not wait, can be granted.
  holder->Close();
  EXPECT_EQ(table->BeginWrite(false), 0);
  EXPECT_NE(table->RedoLog(), nullptr) << "a granted write lock finds its log";
  table->EndWrite();
  table->CommitModifications();
  A.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
  B.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
}

TEST_F(TableLocksTest, AWriteLockWhoseUndoLogCannotBeMadeIsRefused) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  // A folder where the log would go.
  std::filesystem::create_directory(StringToUtf8(Folder.Dir + u"Orders.qvlr"));
  A.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  // Without a log the changes could not be rolled back, so the lock itself is refused and its
  // counter stays at zero, instead of letting the transaction write unprotected.
  EXPECT_LT(table->BeginWrite(true), 0);
  EXPECT_EQ(table->CountWriteLocks(), 0);
  EXPECT_EQ(table->RedoLog(), nullptr);
  A.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
  EXPECT_EQ(table->BeginWrite(true), 0) << "outside a transaction no log is needed";
  table->EndWrite();
}

// A file in the log's place that no rollback can read: the table's files may
// hold what it would undo, so the table is not opened, and the file stays.
TEST_F(TableLocksTest, ALeftoverUndoLogThatCannotBeRolledBackIsNeverEmptied) {
  std::ofstream(StringToUtf8(Folder.Dir + u"Orders.qvlr"), std::ios::binary) << "not an undo log at all";
  // The stream above is a temporary that closes at the end of its statement, so the text is on
  // disk before the size is taken.
  const auto logSize = std::filesystem::file_size(StringToUtf8(Folder.Dir + u"Orders.qvlr"));
  // Opened in two steps, because Open still succeeds and it is Setup that meets the log and
  // refuses.
  auto table = A.Table(u"Orders.qvlt");
  ASSERT_EQ(table->Open(false), 0);
  EXPECT_EQ(table->Setup(false), -52);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Unknown error: The undo log \"Orders.qvlr\" of table \"Orders\" is damaged "
                                       u"and is not applied; the table cannot be used while it is there");
  EXPECT_EQ(table->Close(), 0);
  ASSERT_TRUE(Folder.Exists(u"Orders.qvlr")) << "kept for a later rollback";
  EXPECT_EQ(std::filesystem::file_size(StringToUtf8(Folder.Dir + u"Orders.qvlr")), logSize);
}

// A dead session's log whose rollback fails is not "locked by another
// session": the write lock gives the rollback's own error.
TEST_F(TableLocksTest, ADeadSessionsLogThatFailsToRollBackGivesItsOwnError) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  {
    // The log is made after the table was opened, so the open cannot meet it and the write lock
    // below has to.
    TQvlRedoLog log(*A.Services.DataFileSystem(), u"Orders", 6, false, table->GetRecordSize());
    ASSERT_EQ(log.NewFile(), 0);
    // An update of a record the table never had: no rollback can undo it.
    const std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()));
    // The table is empty, so this names record 5 of a table with none.
    ASSERT_EQ(log.LogUpdate(table->GetRecordCount() + 5, record.data(), {}), 0);
    ASSERT_EQ(log.WritePending(), 0);
    log.Close();
  }
  A.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  // The transaction needs a log of its own and finds the old one in its place. The code is that of
  // the failed rollback, -134, and not the -104 of a lock held by someone else.
  EXPECT_EQ(table->BeginWrite(true), -134);
  EXPECT_EQ(A.Services.LastErrorCode(), 134);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Table is of an unknown version (level > 6) or table file header is corrupt");
  EXPECT_EQ(table->CountWriteLocks(), 0);
  EXPECT_EQ(table->RedoLog(), nullptr);
  A.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
  EXPECT_TRUE(Folder.Exists(u"Orders.qvlr")) << "kept for a later rollback";
}

// A session that died inside a transaction left its log, and another
// session removed its slot (the change counted) before recovering it: a
// session open beside that then takes any lock on the table undoes the log
// first, and never reads or writes over the dead transaction's pages.
TEST_F(TableLocksTest, ALockOnATableOthersChangedUndoesALogADeadSessionLeft) {
  struct TCase {
    const char16_t* Table;
    int16_t (TQvlBaseTable::*Begin)(bool);
    int16_t (TQvlBaseTable::*End)();
  };
  for (const TCase& c : {TCase{u"Read", &TQvlBaseTable::BeginRead, &TQvlBaseTable::EndRead},
                         TCase{u"Upgrade", &TQvlBaseTable::BeginUpgrade, &TQvlBaseTable::EndUpgrade},
                         TCase{u"Write", &TQvlBaseTable::BeginWrite, &TQvlBaseTable::EndWrite}}) {
    const String name = c.Table;
    SCOPED_TRACE(StringToUtf8(name));
    // Each kind of lock gets a table of its own, named after it, so no round sees the changes or
    // the log of the one before.
    CreateOrders(A, name + u".qvlt");
    auto table = A.Open(name + u".qvlt");
    auto dead = B.Open(name + u".qvlt");
    ASSERT_TRUE(table && dead);
    AppendOrder(*table, u"Nuts", 3);
    ReleaseIdle(*table);
    // The dead transaction's append, in the files and counted as a change.
    AppendOrder(*dead, u"Bolts", 4);
    ReleaseIdle(*dead);
    {
      TQvlRedoLog log(*B.Services.DataFileSystem(), name, 6, false, dead->GetRecordSize());
      ASSERT_EQ(log.NewFile(), 0);
      // Names the record that the dead session appended: Nuts is record 1 and Bolts record 2.
      // Undoing the insert takes the count from 2 back to 1, which is what is checked after the
      // lock.
      ASSERT_EQ(log.LogInsert(2), 0);
      ASSERT_EQ(log.WritePending(), 0);
      log.Close();
    }
    // Ends the second session's use of the table before the lock is taken, so that the log left
    // behind belongs to nobody who is still there.
    dead.reset();
    ASSERT_EQ(((*table).*c.Begin)(true), 0) << StringToUtf8(A.Services.LastErrorMsg());
    EXPECT_EQ(table->RecordCount(), 1);
    EXPECT_FALSE(Folder.Exists(name + u".qvlr"));
    ((*table).*c.End)();
  }
}

// A log with no entries has nothing to undo, but it must still be removed at the open, or it would
// stay in the place of the next transaction's log.
TEST_F(TableLocksTest, AnEmptyLeftoverUndoLogIsRolledBackAtOpen) {
  {
    TQvlRedoLog log(*A.Services.DataFileSystem(), u"Orders", 6, false, 0);
    ASSERT_EQ(log.NewFile(), 0);
    log.Close();
  }
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  EXPECT_FALSE(Folder.Exists(u"Orders.qvlr"));
  EXPECT_EQ(table->RedoLog(), nullptr);
}

TEST_F(TableLocksTest, TheUnlockThreadGivesLocksBackWhileTheSessionWorks) {
  auto table = A.Open(u"Orders.qvlt");
  auto other = B.Open(u"Orders.qvlt");
  ASSERT_TRUE(table && other);
  AppendOrder(*table, u"Nuts", 3);
  ReleaseIdle(*table);
  std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
  std::atomic<bool> stop{false};
  // Plays the unlock thread with real tick counts, about once a millisecond, so its releases fall
  // at changing points between the begin and end calls of the loop below.
  std::thread unlocker([&] {
    while (!stop.load()) {
      table->CheckUnlock(platform::os::GetTickCount());
      platform::os::Sleep(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(table->BeginRead(true), 0);
    // Reads under the held lock take no nested one, and the lock stays
    // held meanwhile: the other session cannot write.
    ASSERT_EQ(table->ReadRecord(1, record.data()), 0);
    if (i % 50 == 0) {
      // Longer than the pause of the unlock thread, so CheckUnlock gets the chance to run while
      // the read lock is held. This happens in rounds 0, 50, 100 and 150.
      platform::os::Sleep(3);
      ASSERT_EQ(table->ReadRecord(1, record.data()), 0);
      EXPECT_LT(other->BeginWrite(false), 0) << "round " << i;
    }
    ASSERT_EQ(table->EndRead(), 0);
    if (i % 20 == 0) {
      // Comes after EndRead, since a session that still counts a read lock is refused an upgrade.
      ASSERT_EQ(table->BeginUpgrade(true), 0);
      ASSERT_EQ(table->BeginWrite(true), 0);
      table->EndWrite();
      table->EndUpgrade();
    }
  }
  stop.store(true);
  // The thread uses the table, so it must have ended before the last release is checked and before
  // the table is destroyed.
  unlocker.join();
  ReleaseIdle(*table);
  // Everything was given back: the other session may write.
  EXPECT_EQ(other->BeginWrite(false), 0);
  other->EndWrite();
}

TEST_F(TableLocksTest, AnOpenWithoutStationNumberIsRefused) {
  A.Services.SetStationId(0);
  auto table = A.Table(u"Orders.qvlt");
  // The open itself is refused before the table becomes active, so there is nothing to close
  // afterwards.
  EXPECT_EQ(table->Open(false), -107);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Invalid connection id");
  EXPECT_FALSE(table->Active());
}

}  // namespace
}  // namespace engine::table_test
