// Transactions over the catalog's tables and the catalog-wide lock walks:
// begin twice, commit and rollback over two tables, the first-error rule
// with a damaged undo log, and transfers between accounts across processes.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SweepScale.h"

namespace engine::catalog_test {
namespace {

using platform::rtl::FormatArgs;

constexpr int32_t kAccountsPerTable = 50;
constexpr int32_t kStartBalance = 1000;
constexpr int16_t kName = 1;
constexpr int16_t kMenge = 2;

std::string Message(int16_t Code, FormatArgs Args) { return StringToUtf8(FormatEngineMessage(Code, Args)); }

int32_t ValueAt(TQvlAccessor& Acc, int32_t RecNo) {
  int32_t value = -1;
  if (Acc.GotoRecord(RecNo) != 0 || !Acc.ReadInt32(kMenge, value)) return -1;
  return value;
}

int16_t SetValueAt(TQvlAccessor& Acc, int32_t RecNo, int32_t Value) {
  if (const int16_t rc = Acc.GotoRecord(RecNo); rc != 0) return rc;
  if (const int16_t rc = Acc.Edit(); rc != 0) return rc;
  Acc.WriteInt32(kMenge, Value, false);
  return Acc.Post();
}

// Creates the database with the tables Konto1 and Konto2 of Count records.
int16_t CreateAccounts(TLocal& S, const String& Db, int32_t Count,
                       TQvlDatabaseType Type = TQvlDatabaseType::dbtDbDirectory) {
  if (const int16_t rc = S.Session->CreateDatabase(Type, Db,
                                                   TQvlManagementLevel::tmlUnmanaged, TQvlEncryptionMethod::temNone,
                                                   String());
      rc != 0) {
    return rc;
  }
  if (const int16_t rc = S.Open(Db); rc != 0) return rc;
  for (const char16_t* name : {u"Konto1", u"Konto2"}) {
    if (const int16_t rc = CreateOrders(S.Catalog(), name); rc != 0) return rc;
    const int16_t idx = S.Catalog().TryOpenTable(name, String(), kQvlRightsAccess, true, false);
    if (idx <= 0) return idx;
    TQvlAccessor& acc = *S.Catalog().GetAccessor(idx);
    for (int32_t n = 1; n <= Count; ++n) {
      if (const int16_t rc = acc.Append(); rc != 0) return rc;
      acc.SetAsStringW(kName, platform::rtl::IntToStr(n), false);
      acc.WriteInt32(kMenge, kStartBalance, false);
      if (const int16_t rc = acc.Post(); rc != 0) return rc;
    }
  }
  return 0;
}

// An open database with Konto1 (index 1) and Konto2 (index 2) of 50 records.
class TransactionTest : public CatalogTest {
 protected:
  void SetUp() override {
    Db = Folder.Dir + u"bank";
    ASSERT_EQ(CreateAccounts(S, Db, kAccountsPerTable), 0) << S.LastError();
    ASSERT_EQ(Cat().TryOpenTable(u"Konto1", String(), kQvlRightsAccess, true, false), 1);
    ASSERT_EQ(Cat().TryOpenTable(u"Konto2", String(), kQvlRightsAccess, true, false), 2);
  }
  TQvlCatalog& Cat() { return S.Catalog(); }
  TQvlBaseTable* Table(int16_t Idx) { return dynamic_cast<TQvlBaseTable*>(Cat().GetRelation(Idx)); }
  TQvlAccessor& Acc(int16_t Idx) { return *Cat().GetAccessor(Idx); }
  String LogName(const String& Table) const { return u"bank/" + Table + u".qvlr"; }
  TQvlIsolationLevel Level() { return S.Services().GetIsolationLevel(); }
  // Changes record 1 of both tables inside a new transaction.
  void ChangeBoth() {
    ASSERT_EQ(Cat().BeginTransaction(), 0);
    ASSERT_EQ(SetValueAt(Acc(1), 1, 1), 0) << S.LastError();
    ASSERT_EQ(SetValueAt(Acc(2), 1, 2), 0) << S.LastError();
    ASSERT_EQ(Table(1)->CountWriteLocks(), 1) << "a transaction keeps its write lock";
    ASSERT_EQ(Table(2)->CountWriteLocks(), 1);
  }

  String Db;
  TLocal S;
};

TEST_F(TransactionTest, ASecondBeginGives183AndEndWithoutOneDoesNothing) {
  EXPECT_EQ(Cat().EndTransaction(true), 0);
  EXPECT_EQ(Level(), TQvlIsolationLevel::tilNone);
  ASSERT_EQ(Cat().BeginTransaction(), 0);
  EXPECT_EQ(Level(), TQvlIsolationLevel::tilReadCommited);
  EXPECT_EQ(Cat().BeginTransaction(), -183);
  EXPECT_EQ(S.LastError(), Message(183, FormatArgs{}));
  EXPECT_EQ(Level(), TQvlIsolationLevel::tilReadCommited) << "the running transaction goes on";
  EXPECT_EQ(Cat().EndTransaction(true), 0);
  EXPECT_EQ(Level(), TQvlIsolationLevel::tilNone);
}

TEST_F(TransactionTest, RollbackUndoesEveryTableAndCommitKeepsEveryTable) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    ChangeBoth();
    EXPECT_TRUE(Folder.Exists(LogName(u"Konto1")));
    EXPECT_TRUE(Folder.Exists(LogName(u"Konto2")));
    ASSERT_EQ(Cat().EndTransaction(commit), 0) << S.LastError();
    EXPECT_EQ(Level(), TQvlIsolationLevel::tilNone);
    EXPECT_EQ(ValueAt(Acc(1), 1), commit ? 1 : kStartBalance);
    EXPECT_EQ(ValueAt(Acc(2), 1), commit ? 2 : kStartBalance);
    EXPECT_EQ(Table(1)->CountWriteLocks(), 0);
    EXPECT_EQ(Table(2)->CountWriteLocks(), 0);
    EXPECT_FALSE(Folder.Exists(LogName(u"Konto1")));
    EXPECT_FALSE(Folder.Exists(LogName(u"Konto2")));
  }
}

TEST_F(TransactionTest, EndingWhileATableIsReadLockedGives170AndGoesOn) {
  ChangeBoth();
  ASSERT_EQ(Table(2)->BeginRead(true), 0);
  EXPECT_EQ(Cat().EndTransaction(false), -170);
  EXPECT_EQ(S.LastError(), Message(170, {String(u"Konto2")}));
  EXPECT_EQ(Level(), TQvlIsolationLevel::tilReadCommited);
  Table(2)->EndRead();
  ASSERT_EQ(Cat().EndTransaction(false), 0);
  EXPECT_EQ(ValueAt(Acc(1), 1), kStartBalance);
}

TEST_F(TransactionTest, AFailedLockGivesBackTheLocksTakenBeforeIt) {
  ASSERT_EQ(CreateOrders(Cat(), u"Third"), 0);
  ASSERT_EQ(Cat().TryOpenTable(u"Third", String(), kQvlRightsAccess, true, false), 3);
  // A read lock of the session itself refuses the write lock at once.
  ASSERT_EQ(Table(3)->BeginRead(true), 0);
  TQvlRltnIdxVector vector;
  vector[0] = 1;
  vector[1] = 0;
  vector[2] = 2;
  vector[3] = 3;
  EXPECT_EQ(Cat().AcquireWriteLocks(vector), -104);
  EXPECT_EQ(Table(1)->CountWriteLocks(), 0);
  EXPECT_EQ(Table(2)->CountWriteLocks(), 0);
  Table(3)->EndRead();

  // The walk stops at the first negative entry.
  vector[1] = -1;
  ASSERT_EQ(Cat().AcquireWriteLocks(vector), 0);
  EXPECT_EQ(Table(1)->CountWriteLocks(), 1);
  EXPECT_EQ(Table(2)->CountWriteLocks(), 0);
  EXPECT_EQ(Cat().ReleaseWriteLocks(vector), 0);
  EXPECT_EQ(Table(1)->CountWriteLocks(), 0);
  EXPECT_EQ(Cat().AcquireReadLocks(TQvlRltnIdxVector()), 0) << "an empty vector locks nothing";

  TQvlRltnIdxSet set;
  set.set(1);
  set.set(3);
  ASSERT_EQ(Cat().WaitReadFiles(set), 0);
  EXPECT_EQ(Table(1)->CountReadLocks(), 1);
  EXPECT_EQ(Table(3)->CountReadLocks(), 1);
  EXPECT_EQ(Cat().WaitWriteFiles(set), -104) << "both are read-locked";
  EXPECT_EQ(Table(1)->CountWriteLocks(), 0);
  EXPECT_EQ(Cat().EndReadFiles(set), 0);
  EXPECT_EQ(Table(3)->CountReadLocks(), 0);
  EXPECT_TRUE(Cat().TestFiles(set));
  set.set(9);
  EXPECT_FALSE(Cat().TestFiles(set));
}

TEST_F(TransactionTest, AFailedUndoKeepsItsLockAndLogTheOthersEndAndARetryFinishes) {
  ChangeBoth();
  // The logs hold their actions in memory until a page needs them: write them out.
  ASSERT_EQ(Table(1)->RedoLog()->WritePending(), 0);
  ASSERT_EQ(Table(2)->RedoLog()->WritePending(), 0);
  // Damage Konto1's log behind its header: its undo fails.
  const std::string log = Folder.Read(LogName(u"Konto1"));
  ASSERT_GT(log.size(), 8u);
  Folder.Write(LogName(u"Konto1"), log.substr(0, 8) + std::string(log.size() - 8, '\xff'));

  const int16_t rc = Cat().EndTransaction(false);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(Level(), TQvlIsolationLevel::tilNone);
  EXPECT_EQ(Cat().PendingUndoCount(), 1);
  EXPECT_EQ(Table(1)->CountWriteLocks(), 1) << "kept until its undo succeeds";
  EXPECT_TRUE(Folder.Exists(LogName(u"Konto1")));
  EXPECT_EQ(Table(2)->CountWriteLocks(), 0) << "the table after the failure is still undone and released";
  EXPECT_EQ(ValueAt(Acc(2), 1), kStartBalance);
  EXPECT_FALSE(Folder.Exists(LogName(u"Konto2")));
  EXPECT_EQ(Cat().BeginTransaction(), rc) << "no new transaction over a table still to undo";
  EXPECT_EQ(Level(), TQvlIsolationLevel::tilNone);

  Folder.Write(LogName(u"Konto1"), log);
  EXPECT_EQ(Cat().EndTransaction(false), 0) << S.LastError();
  EXPECT_EQ(Cat().PendingUndoCount(), 0);
  EXPECT_EQ(ValueAt(Acc(1), 1), kStartBalance);
  EXPECT_EQ(Table(1)->CountWriteLocks(), 0);
  EXPECT_FALSE(Folder.Exists(LogName(u"Konto1")));
}

// ---------------------------------------------------------------- processes

// Seconds the transfer workers run: a few, or 20 with QVL_LONG_TESTS set.
int TransferSeconds() { return std::getenv("QVL_LONG_TESTS") != nullptr ? 20 : 3; }

// Account a (0..99): table a / 50 + 1, record a % 50 + 1. Record 50 + w + 1
// of Konto1 counts worker w's committed transfers (outside the sum).
struct TWorker {
  String Db;
  String Folder;
  int32_t Id;
  int32_t KillAfter;  // dies by SIGKILL inside transfer number KillAfter; 0 never
  int32_t RunMs = 0;        // how long it transfers; 0: TransferSeconds()
  int32_t KillAtWrite = 0;  // dies by SIGKILL at that write into a single-file database's container; 0 never

  int Run() const {
    TQvlEngineScope engine;
    TLocal s;
    if (s.Open(Db) != 0) return 10;
    TQvlCatalog& cat = s.Catalog();
    // An open waits for the lock of a process that was just killed: try again.
    for (int attempt = 0; cat.TryOpenTable(u"Konto1", String(), kQvlRightsAccess, true, false) != 1; ++attempt) {
      if (attempt == 5) return 11;
    }
    for (int attempt = 0; cat.TryOpenTable(u"Konto2", String(), kQvlRightsAccess, true, false) != 2; ++attempt) {
      if (attempt == 5) return 12;
    }
    // Writes count while a transfer changes the accounts (its commit, which
    // ends one table's log after the other, is not a kill point).
    std::atomic<int32_t> writes{0};
    std::atomic<bool> counting{false};
    if (KillAtWrite > 0) {
      auto* container = dynamic_cast<TmkCompoundFileIntf*>(s.Services().DataFileSystem());
      if (container == nullptr) return 13;
      // The lock thread writes too: it may die as well.
      container->Impl()->SetWriteHook([&writes, &counting, this] {
        if (counting && ++writes == KillAtWrite) raise(SIGKILL);
      });
    }
    std::mt19937 random(static_cast<uint32_t>(std::random_device()()));
    TQvlRltnIdxVector both;
    both[0] = 1;
    both[1] = 2;
    const auto end = std::chrono::steady_clock::now() +
                     (RunMs > 0 ? std::chrono::milliseconds(RunMs) : std::chrono::seconds(TransferSeconds()));
    int32_t committed = 0;
    int32_t busy = 0;
    for (int32_t n = 1; std::chrono::steady_clock::now() < end || (KillAfter > 0 && n <= KillAfter); ++n) {
      const int32_t from = static_cast<int32_t>(random() % 100);
      const int32_t to = (from + 1 + static_cast<int32_t>(random() % 99)) % 100;
      const int32_t amount = static_cast<int32_t>(random() % 50);
      if (cat.BeginTransaction() != 0) return 20;
      const bool commit = random() % 4 != 0;
      counting = true;
      const int16_t rc = Transfer(cat, both, from, to, amount, commit, n == KillAfter, committed);
      counting = false;
      if (rc > 0) return rc;
      if (rc < 0) {
        // Another process held a lock past the timeout: undo and try again.
        std::fprintf(stderr, "worker %d: %d %s\n", Id, rc, s.LastError().c_str());
        if (!Ended(cat, cat.EndTransaction(false), committed) || ++busy > 100) return 21;
        --n;
        continue;
      }
      busy = 0;
      if (const int16_t ended = cat.EndTransaction(commit); ended != 0) {
        std::fprintf(stderr, "worker %d: end: %s\n", Id, s.LastError().c_str());
        // A refused transfer: the writer goes on.
        if (Ended(cat, ended, committed)) continue;
        return 25;
      }
      if (commit) ++committed;
    }
    WriteCount(committed);
    return 0;
  }
  // 0 done, a negative code to try again, a positive exit code.
  int16_t Transfer(TQvlCatalog& Cat, const TQvlRltnIdxVector& Both, int32_t From, int32_t To, int32_t Amount,
                   bool Commit, bool Die, int32_t Committed) const {
    if (const int16_t rc = Cat.AcquireWriteLocks(Both); rc != 0) return rc;
    struct TRelease {
      TQvlCatalog& Cat;
      const TQvlRltnIdxVector& Both;
      ~TRelease() { Cat.ReleaseWriteLocks(Both); }
    } release{Cat, Both};
    TQvlAccessor& a = *Cat.GetAccessor(static_cast<TQvlRltnIdx>(From / 50 + 1));
    TQvlAccessor& b = *Cat.GetAccessor(static_cast<TQvlRltnIdx>(To / 50 + 1));
    TQvlAccessor& counter = *Cat.GetAccessor(1);
    const int32_t fromValue = ValueAt(a, From % 50 + 1);
    if (fromValue < 0) return -1;
    if (const int16_t rc = SetValueAt(a, From % 50 + 1, fromValue - Amount); rc != 0) return rc < 0 ? rc : -1;
    if (Die) {
      WriteCount(Committed);
      raise(SIGKILL);
    }
    const int32_t toValue = ValueAt(b, To % 50 + 1);
    if (toValue < 0) return -1;
    if (const int16_t rc = SetValueAt(b, To % 50 + 1, toValue + Amount); rc != 0) return rc < 0 ? rc : -1;
    const int32_t counted = ValueAt(counter, kAccountsPerTable + Id + 1);
    if (counted < 0) return -1;
    const int16_t rc = SetValueAt(counter, kAccountsPerTable + Id + 1, counted + (Commit ? 1 : 0));
    return rc == 0 ? 0 : (rc < 0 ? rc : -1);
  }
  // Whether a transaction's end left it undone: at once (Result 0), or
  // after a time-out on a busy container, once what the failure left
  // pending is finished. This worker's counter, which only its own
  // transfers change, each in the same transaction as its balances, must
  // then read Committed again.
  bool Ended(TQvlCatalog& Cat, int16_t Result, int32_t Committed) const {
    if (Result == 0) return true;
    if (Result != -kMsgTimeout) return false;
    for (int attempt = 0; Cat.PendingUndoCount() > 0; ++attempt) {
      if (attempt == 100) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Cat.EndTransaction(false);
    }
    // The read waits for other writers' locks up to its time-out.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int32_t counted = ValueAt(*Cat.GetAccessor(1), kAccountsPerTable + Id + 1);
      if (counted >= 0) return counted == Committed;
    }
    return false;
  }
  void WriteCount(int32_t Count) const {
    std::ofstream out(StringToUtf8(Folder + u"worker" + platform::rtl::IntToStr(Id)), std::ios::binary);
    out << Count;
  }
};

TEST(TransactionProcessesTest, TransfersKeepTheTotalAndAKilledWorkerLosesNothingOfTheOthers) {
  TFolder folder;
  const String db = folder.Dir + u"bank";
  std::vector<std::unique_ptr<TForkedChild>> children;
  for (int32_t w = 0; w < 4; ++w) {
    // Worker 3 dies inside its tenth transfer.
    const TWorker worker{db, folder.Dir, w, w == 3 ? 10 : 0};
    children.push_back(std::make_unique<TForkedChild>([worker] { return worker.Run(); }));
  }
  {
    TQvlEngineScope engine;
    TLocal s;
    ASSERT_EQ(CreateAccounts(s, db, kAccountsPerTable + 4), 0) << s.LastError();
    TQvlAccessor& counters = *s.Catalog().GetAccessor(1);
    for (int32_t w = 0; w < 4; ++w) ASSERT_EQ(SetValueAt(counters, kAccountsPerTable + w + 1, 0), 0);
  }
  std::vector<int> codes(4, -1);
  {
    std::vector<std::thread> runners;
    for (size_t w = 0; w < 4; ++w) runners.emplace_back([&, w] { codes[w] = children[w]->Run(); });
    for (std::thread& runner : runners) runner.join();
  }
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 0, 92}));

  TQvlEngineScope engine;
  TLocal s;
  ASSERT_EQ(s.Open(db), 0);
  ASSERT_EQ(s.Catalog().TryOpenTable(u"Konto1", String(), kQvlRightsAccess, true, false), 1);
  ASSERT_EQ(s.Catalog().TryOpenTable(u"Konto2", String(), kQvlRightsAccess, true, false), 2);
  int64_t total = 0;
  for (TQvlRltnIdx idx : {1, 2}) {
    for (int32_t n = 1; n <= kAccountsPerTable; ++n) total += ValueAt(*s.Catalog().GetAccessor(idx), n);
  }
  EXPECT_EQ(total, int64_t{2} * kAccountsPerTable * kStartBalance) << "the killed transfer was rolled back";
  for (int32_t w = 0; w < 4; ++w) {
    SCOPED_TRACE(w);
    const std::string written = folder.Read(u"worker" + platform::rtl::IntToStr(w));
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(ValueAt(*s.Catalog().GetAccessor(1), kAccountsPerTable + w + 1), std::stoi(written))
        << "every committed transfer is kept";
  }
  EXPECT_FALSE(folder.Exists(u"bank/Konto1.qvlr"));
  EXPECT_FALSE(folder.Exists(u"bank/Konto2.qvlr"));
}

// ---------------------------------------------------------------- commit kills

// How a transfer's process dies while its commit ends the two tables' logs.
struct TCommitKill {
  const char* Name;
  TQvlDatabaseType Type;
  bool AtEveryWrite;  // at each container write of the commit in turn; else after the first table's log
};

// A process moves 7 from Konto1's record 1 to Konto2's record 1 and dies in
// its commit; the next opener finds both tables committed or both rolled
// back, never one of each.
class CommitKillTest : public ::testing::TestWithParam<TCommitKill> {
 protected:
  static constexpr int32_t kAmount = 7;
  // Exit codes of the checking process.
  static constexpr int kKept = 0;
  static constexpr int kUndone = 1;

  void SetUp() override {
    Db = Folder.Dir + u"bank";
    if (GetParam().Type == TQvlDatabaseType::dbtSingleFile) Db += u".qvld";
    ASSERT_EQ(RunInChild([this] {
                TQvlEngineScope engine;
                TLocal s;
                const String created = GetParam().Type == TQvlDatabaseType::dbtSingleFile
                                           ? Folder.Dir + u"bank" : Db;
                return CreateAccounts(s, created, 2, GetParam().Type) == 0 ? 0 : 1;
              }),
              0);
  }
  // Opens both tables in a new session of this process; 0 or an exit code.
  static int OpenBoth(TLocal& S, const String& Db) {
    if (S.Open(Db) != 0) return 10;
    if (S.Catalog().TryOpenTable(u"Konto1", String(), kQvlRightsAccess, true, false) != 1) return 11;
    if (S.Catalog().TryOpenTable(u"Konto2", String(), kQvlRightsAccess, true, false) != 2) return 12;
    return 0;
  }
  // The transfer, dying at container write KillAt of its commit (0: after
  // the first table's log went). 0 when it lived, else an exit code.
  int Transfer(int32_t KillAt) const {
    TQvlEngineScope engine;
    TLocal s;
    if (const int rc = OpenBoth(s, Db); rc != 0) return rc;
    TQvlCatalog& cat = s.Catalog();
    int32_t writes = 0;
    bool counting = false;
    if (KillAt > 0) {
      auto* container = dynamic_cast<TmkCompoundFileIntf*>(s.Services().DataFileSystem());
      if (container == nullptr) return 13;
      container->Impl()->SetWriteHook([&] {
        if (counting && ++writes == KillAt) raise(SIGKILL);
      });
    } else {
      cat.SetCommitStepHook([] { raise(SIGKILL); });
    }
    if (const int rc = MoveAmount(cat); rc != 0) return rc;
    counting = true;
    return cat.EndTransaction(true) == 0 ? 0 : 25;
  }
  // The account the amount goes to: Konto2's record 1, or Konto1's record
  // 2 when the transfer stays in one table.
  static TQvlAccessor& ToAccount(TQvlCatalog& Cat, bool OneTable) { return *Cat.GetAccessor(OneTable ? 1 : 2); }
  static int32_t ToRecord(bool OneTable) { return OneTable ? 2 : 1; }
  // Begins a transaction that moves kAmount from Konto1's record 1 to the
  // other account; 0 or an exit code.
  static int MoveAmount(TQvlCatalog& Cat, bool OneTable = false) {
    if (Cat.BeginTransaction() != 0) return 20;
    const int32_t from = ValueAt(*Cat.GetAccessor(1), 1);
    const int32_t to = ValueAt(ToAccount(Cat, OneTable), ToRecord(OneTable));
    if (SetValueAt(*Cat.GetAccessor(1), 1, from - kAmount) != 0) return 21;
    if (SetValueAt(ToAccount(Cat, OneTable), ToRecord(OneTable), to + kAmount) != 0) return 22;
    return 0;
  }
  // The transfer, whose commit finds the container refused (held by another
  // process too long) to Count lock requests of this thread from request
  // From of the commit on. A failed commit must say it timed out and leave
  // the transfer undone: once the container answers again, the session
  // finishes what the failure left pending and reads the old balance.
  // 0 when the commit worked, 25 when it failed so, else an error code.
  int RefusedTransfer(int32_t From, int32_t Count, bool OneTable = false) const {
    TQvlEngineScope engine;
    TLocal s;
    if (const int rc = OpenBoth(s, Db); rc != 0) return rc;
    TQvlCatalog& cat = s.Catalog();
    auto* container = dynamic_cast<TmkCompoundFileIntf*>(s.Services().DataFileSystem());
    if (container == nullptr) return 13;
    int32_t requests = 0;
    bool counting = false;
    const std::thread::id self = std::this_thread::get_id();
    container->Impl()->SetLockRefusalHook([&](bool) {
      if (std::this_thread::get_id() != self || !counting) return false;
      ++requests;
      return requests >= From && requests < From + Count;
    });
    const int32_t before = ValueAt(*cat.GetAccessor(1), 1);
    if (const int rc = MoveAmount(cat, OneTable); rc != 0) return rc;
    counting = true;
    const int16_t ended = cat.EndTransaction(true);
    counting = false;
    if (requests < From) return ended == 0 ? kPastTheEnd : 26;
    if (ended == 0) return 0;
    if (ended != -kMsgTimeout) return 27;
    // A failed write is reported once more by the table's next lock.
    for (int attempt = 0; cat.PendingUndoCount() > 0; ++attempt) {
      if (attempt == 3) return 28;
      cat.EndTransaction(false);
    }
    return ValueAt(*cat.GetAccessor(1), 1) == before ? 25 : 29;
  }
  static constexpr int kPastTheEnd = 90;
  // A process that opens and changes Konto1 alone in a transaction and
  // dies before its end.
  int DieInKonto1Alone() const {
    TQvlEngineScope engine;
    TLocal s;
    if (s.Open(Db) != 0) return 10;
    if (s.Catalog().TryOpenTable(u"Konto1", String(), kQvlRightsAccess, true, false) != 1) return 11;
    if (s.Catalog().BeginTransaction() != 0) return 20;
    if (SetValueAt(*s.Catalog().GetAccessor(1), 1, 1) != 0) return 21;
    // The change reaches the table's file, its log ahead of it.
    auto* table = dynamic_cast<TQvlBaseTable*>(s.Catalog().GetRelation(1));
    if (table == nullptr || table->Flush(false) != 0) return 22;
    raise(SIGKILL);
    return 0;
  }
  // Opens the tables (which recovers them): kKept when Konto1's record 1
  // is Before - kAmount, kUndone when it is Before, else an error code;
  // the total must hold either way.
  int Check(int32_t Before) const {
    TQvlEngineScope engine;
    TLocal s;
    if (const int rc = OpenBoth(s, Db); rc != 0) return rc;
    const int32_t from = ValueAt(*s.Catalog().GetAccessor(1), 1);
    // Every account a transfer of these tests touches.
    const int32_t others = ValueAt(*s.Catalog().GetAccessor(1), 2) + ValueAt(*s.Catalog().GetAccessor(2), 1);
    if (from + others != 3 * kStartBalance) return 30;
    if (from == Before - kAmount) return kKept;
    return from == Before ? kUndone : 31;
  }
  // The files beside the tables' own in a folder database (logs, records).
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    if (GetParam().Type == TQvlDatabaseType::dbtSingleFile) return names;
    for (const auto& entry : std::filesystem::directory_iterator(Folder.Path(u"bank"))) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".qvlr" || ext == ".qvlc" || ext == ".qvlk") names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TFolder Folder;
  String Db;
};

TEST_P(CommitKillTest, LeavesBothTablesCommittedOrBothUndone) {
  int32_t balance = kStartBalance;
  if (!GetParam().AtEveryWrite) {
    ASSERT_EQ(RunInChild([this] { return Transfer(0); }), -1) << "killed after the first table's log";
    EXPECT_EQ(RunInChild([this, balance] { return Check(balance); }), kKept) << "the commit was decided";
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    return;
  }
  int32_t kills = 0;
  for (int32_t killAt = 1; killAt < 500; killAt += qvl_test::SweepStride()) {
    SCOPED_TRACE(killAt);
    const int transferred = RunInChild([this, killAt] { return Transfer(killAt); });
    if (transferred == 0) break;  // the commit needs fewer writes
    ASSERT_EQ(transferred, -1);
    ++kills;
    const int checked = RunInChild([this, balance] { return Check(balance); });
    ASSERT_TRUE(checked == kKept || checked == kUndone) << checked;
    if (checked == kKept) balance -= kAmount;
  }
  EXPECT_GT(kills * qvl_test::SweepStride(), 3);
}

// A commit whose container is refused for a while at any of its steps (and
// whose process then ends) leaves both accounts committed or both undone:
// committed exactly when the commit reported success, undone when it
// reported a time-out. Over two tables (a commit record decides) and
// within one table (the log's erase decides).
using CommitRefusalTest = CommitKillTest;

TEST_P(CommitRefusalTest, LeavesBothTablesCommittedOrBothUndone) {
  int32_t balance = kStartBalance;
  for (const bool oneTable : {false, true}) {
    SCOPED_TRACE(oneTable ? "one table" : "two tables");
    int32_t failed = 0;
    // Refusals of a few requests and of every request from one on; single
    // ones too with QVL_LONG_TESTS set.
    std::vector<int32_t> counts{3, 1000};
    if (std::getenv("QVL_LONG_TESTS") != nullptr) counts.insert(counts.begin(), 1);
    for (const int32_t count : counts) {
      for (int32_t from = 1; from < 500; from += qvl_test::SweepStride()) {
        SCOPED_TRACE(testing::Message() << "refused from " << from << " for " << count);
        const int transferred =
            RunInChild([this, from, count, oneTable] { return RefusedTransfer(from, count, oneTable); });
        ASSERT_TRUE(transferred == 0 || transferred == 25 || transferred == kPastTheEnd) << transferred;
        if (transferred == 25) ++failed;
        const int checked = RunInChild([this, balance] { return Check(balance); });
        ASSERT_EQ(checked, transferred == 25 ? kUndone : kKept) << "what the commit reported";
        if (checked == kKept) balance -= kAmount;
        if (transferred == kPastTheEnd) break;
      }
    }
    EXPECT_GT(failed * qvl_test::SweepStride(), 3);
  }
}

// A table created over one that a busy container hid from the look-up is
// refused with a time-out; the table keeps its records.
TEST_P(CommitRefusalTest, ACreationOverATableTheContainerHidFailsAndKeepsIt) {
  EXPECT_EQ(RunInChild([this] {
              TQvlEngineScope engine;
              TLocal s;
              if (s.Open(Db) != 0) return 10;
              auto* container = dynamic_cast<TmkCompoundFileIntf*>(s.Services().DataFileSystem());
              if (container == nullptr) return 13;
              // Look-ups (read locks) are refused, changes granted.
              container->Impl()->SetLockRefusalHook([](bool Write) { return !Write; });
              const int16_t created = CreateOrders(s.Catalog(), u"Konto1");
              container->Impl()->SetLockRefusalHook(nullptr);
              return created < 0 ? 0 : 40;
            }),
            0);
  EXPECT_EQ(RunInChild([this] { return Check(kStartBalance); }), kUndone) << "Konto1 keeps its records";
}

// A record left by a commit killed halfway speaks only for the logs it was
// written for: a later transaction over one of its tables that dies is
// rolled back, not committed.
using CommitRecordTest = CommitKillTest;

TEST_P(CommitRecordTest, ALaterDeadTransactionIsUndoneDespiteAnOldRecord) {
  ASSERT_EQ(RunInChild([this] { return Transfer(0); }), -1);
  ASSERT_EQ(RunInChild([this] { return DieInKonto1Alone(); }), -1);
  EXPECT_EQ(RunInChild([this] { return Check(kStartBalance); }), kKept);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommitKillTest,
                         ::testing::Values(TCommitKill{"Folder", TQvlDatabaseType::dbtDbDirectory, false},
                                           TCommitKill{"SingleFile", TQvlDatabaseType::dbtSingleFile, false},
                                           TCommitKill{"SingleFileEveryWrite", TQvlDatabaseType::dbtSingleFile,
                                                       true}),
                         [](const ::testing::TestParamInfo<TCommitKill>& Info) { return Info.param.Name; });
INSTANTIATE_TEST_SUITE_P(Kinds, CommitRefusalTest,
                         ::testing::Values(TCommitKill{"SingleFile", TQvlDatabaseType::dbtSingleFile, true}),
                         [](const ::testing::TestParamInfo<TCommitKill>& Info) { return Info.param.Name; });
INSTANTIATE_TEST_SUITE_P(Kinds, CommitRecordTest,
                         ::testing::Values(TCommitKill{"Folder", TQvlDatabaseType::dbtDbDirectory, false},
                                           TCommitKill{"SingleFile", TQvlDatabaseType::dbtSingleFile, false}),
                         [](const ::testing::TestParamInfo<TCommitKill>& Info) { return Info.param.Name; });

// Sums every account of Konto1 and Konto2 in the database Db.
int64_t TotalOf(const String& Db) {
  TLocal s;
  if (s.Open(Db) != 0) return -1;
  if (s.Catalog().TryOpenTable(u"Konto1", String(), kQvlRightsAccess, true, false) != 1) return -2;
  if (s.Catalog().TryOpenTable(u"Konto2", String(), kQvlRightsAccess, true, false) != 2) return -3;
  int64_t total = 0;
  for (TQvlRltnIdx idx : {1, 2}) {
    for (int32_t n = 1; n <= kAccountsPerTable; ++n) total += ValueAt(*s.Catalog().GetAccessor(idx), n);
  }
  return total;
}

// In a single-file database a writer killed at any write into the container
// leaves its transfer to be rolled back by the next opener: the others go on
// without an abort or an error, and the total holds. A few rounds, or 30
// longer ones with QVL_LONG_TESTS set.
TEST(TransactionProcessesTest, WritersKilledInsideASingleFileDatabaseLoseNoHalfTransferAndStopNoOther) {
  const bool longRun = std::getenv("QVL_LONG_TESTS") != nullptr;
  TFolder folder;
  const String db = folder.Dir + u"bank";
  const int32_t rounds = longRun ? 30 : 5;
  const int32_t runMs = longRun ? 700 : 300;
  std::mt19937 random(4711);
  // Children are forked before this process opens anything.
  std::vector<std::vector<std::unique_ptr<TForkedChild>>> children(static_cast<size_t>(rounds));
  for (int32_t r = 0; r < rounds; ++r) {
    for (int32_t w = 0; w < 3; ++w) {
      // Worker 0 dies at a random container write of its own.
      const TWorker worker{db + u".qvld", folder.Dir, w, 0, runMs,
                           w == 0 ? 5 + static_cast<int32_t>(random() % 150) : 0};
      children[static_cast<size_t>(r)].push_back(std::make_unique<TForkedChild>([worker] { return worker.Run(); }));
    }
  }
  {
    TQvlEngineScope engine;
    TLocal s;
    ASSERT_EQ(CreateAccounts(s, db, kAccountsPerTable + 4, TQvlDatabaseType::dbtSingleFile), 0) << s.LastError();
  }
  for (int32_t r = 0; r < rounds; ++r) {
    SCOPED_TRACE(r);
    std::vector<int> codes(3, -1);
    {
      std::vector<std::thread> runners;
      for (size_t w = 0; w < 3; ++w)
        runners.emplace_back([&, w] { codes[w] = children[static_cast<size_t>(r)][w]->Run(); });
      for (std::thread& runner : runners) runner.join();
    }
    EXPECT_EQ(codes[1], 0) << "a healthy writer goes on";
    EXPECT_EQ(codes[2], 0) << "a healthy writer goes on";
    EXPECT_TRUE(codes[0] == 92 || codes[0] == 0) << codes[0];
  }
  TQvlEngineScope engine;
  EXPECT_EQ(TotalOf(db + u".qvld"), int64_t{2} * kAccountsPerTable * kStartBalance);
}

}  // namespace
}  // namespace engine::catalog_test
