// Writers beside busy writers get their turns. Three processes commit
// transactions on one table in a loop, none ever idle, each transaction
// holding the write lock for 20 ms of work; each writer must commit again
// and again, not wait behind the others until its lock wait gives up.
// Both database kinds.
//
// The measure is each writer's longest wait between two of its commits
// (its first counted from before its open), in commits of the others and in
// time. With turns given a writer waits while the others have their turns,
// some 0.1 s of commits each; a writer left waiting waits while a busy one
// commits hundreds of times, up to its lock wait's end (about 16 s). The
// bounds: at most 100 commits of the others, and at most 10 s. The writers
// run until each has committed kCommits times, or until kDeadline passed.
//
// A session of another kind that arrives while busy writers pass the write
// lock around gets its turn too: opening the table (which takes a read
// lock), asking for read locks on tables it has open, or for write locks.
// The writers commit in every shape a session writes in: write locks asked
// for explicitly on one or on two tables, or edits through an accessor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace engine::catalog_test {
namespace {
namespace turns {

constexpr int32_t kWriters = 3;
constexpr int32_t kCommits = 20;
constexpr std::chrono::seconds kDeadline{60};
constexpr std::chrono::milliseconds kWork{20};
constexpr int32_t kLongestWaitBoundCommits = 100;
constexpr int64_t kLongestWaitBoundMs = 10000;
constexpr int16_t kMenge = 2;

// What the writers share with the test: each one's commits and longest
// wait, in time and in the others' commits.
struct TTurns {
  std::atomic<int32_t> Commits[kWriters];
  std::atomic<int32_t> AllCommits;
  std::atomic<int64_t> LongestWaitMs[kWriters];
  std::atomic<int32_t> LongestWaitCommits[kWriters];
  std::atomic<int32_t> Refused[kWriters];
};

using TSharedTurns = TSharedMemory<TTurns>;

bool AllCommitted(const TTurns& Turns) {
  for (int32_t w = 0; w < kWriters; ++w) {
    if (Turns.Commits[w].load() < kCommits) return false;
  }
  return true;
}

void NoteWait(TTurns& Turns, int32_t W, int64_t Ms, int32_t OthersCommits) {
  Turns.LongestWaitMs[W].store(std::max(Turns.LongestWaitMs[W].load(), Ms));
  Turns.LongestWaitCommits[W].store(std::max(Turns.LongestWaitCommits[W].load(), OthersCommits));
}

// Writer W: raises Menge of its own record (W + 1) in one transaction after
// another; 0 or a positive exit code.
int Write(const String& Db, int32_t W, TTurns& Turns) {
  using Clock = std::chrono::steady_clock;
  // A writer kept out of its open waits too.
  const Clock::time_point start = Clock::now();
  TQvlEngineScope engine;
  TLocal s;
  if (const int rc = OpenDbAndTable(s, Db, u"Orders"); rc != 0) return rc;
  TQvlCatalog& cat = s.Catalog();
  TQvlAccessor& acc = *cat.GetAccessor(1);
  Clock::time_point last = start;
  int32_t othersAtLast = 0;
  const auto others = [&Turns, W] { return Turns.AllCommits.load() - Turns.Commits[W].load(); };
  while (!AllCommitted(Turns) && Clock::now() - start < kDeadline) {
    if (cat.BeginTransaction() != 0) return 12;
    int32_t menge = 0;
    int16_t rc = acc.GotoRecord(W + 1);
    if (rc == 0) rc = acc.Edit();
    if (rc == 0) {
      acc.ReadInt32(kMenge, menge);
      acc.WriteInt32(kMenge, menge + 1, false);
      rc = acc.Post();
      // The transaction's work, with the write lock held.
      std::this_thread::sleep_for(kWork);
    }
    if (rc != 0) {
      // A refused lock: a wait that gave up, or the edit lock refused at
      // once while another writer held the table. Undo and go on.
      acc.Cancel();
      ++Turns.Refused[W];
      if (cat.EndTransaction(false) != 0) return 13;
      continue;
    }
    if (cat.EndTransaction(true) != 0) return 14;
    const Clock::time_point now = Clock::now();
    NoteWait(Turns, W, std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count(),
             others() - othersAtLast);
    last = now;
    ++Turns.Commits[W];
    ++Turns.AllCommits;
    othersAtLast = others();
  }
  // A writer that did not commit enough waited until the end.
  if (Turns.Commits[W].load() < kCommits) {
    NoteWait(Turns, W, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count(),
             others() - othersAtLast);
  }
  return 0;
}

class WriterTurnsTest : public ::testing::TestWithParam<bool> {};

TEST_P(WriterTurnsTest, EachOfThreeBusyWritersCommitsWithinABoundedWait) {
  TFolder folder;
  const String db = folder.Dir + (GetParam() ? u"turns.qvld" : u"turns");
  TSharedTurns shared;
  ASSERT_NE(shared.Data, nullptr);
  TTurns& turns = *shared.Data;
  // Children fork before this process opens anything.
  std::vector<std::unique_ptr<TForkedChild>> writers;
  for (int32_t w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<TForkedChild>([db, w, &turns] { return Write(db, w, turns); }));
  }
  {
    TQvlEngineScope engine;
    TLocal s;
    ASSERT_EQ(CreateOrdersDatabase(s, db, GetParam(), kWriters), 0) << s.LastError();
  }
  std::vector<int> codes(kWriters, -1);
  {
    std::vector<std::thread> runners;
    for (size_t w = 0; w < writers.size(); ++w) runners.emplace_back([&, w] { codes[w] = writers[w]->Run(); });
    for (std::thread& runner : runners) runner.join();
  }
  EXPECT_EQ(codes, std::vector<int>(kWriters, 0));
  for (int32_t w = 0; w < kWriters; ++w) {
    std::printf("writer %d: %d commits, longest wait %lld ms while the others committed %d times, %d locks "
                "refused\n",
                w, turns.Commits[w].load(), static_cast<long long>(turns.LongestWaitMs[w].load()),
                turns.LongestWaitCommits[w].load(), turns.Refused[w].load());
  }
  for (int32_t w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    EXPECT_GE(turns.Commits[w].load(), kCommits);
    EXPECT_LE(turns.LongestWaitCommits[w].load(), kLongestWaitBoundCommits);
    EXPECT_LE(turns.LongestWaitMs[w].load(), kLongestWaitBoundMs);
  }
  // Every commit counted is in the table.
  TQvlEngineScope engine;
  TLocal s;
  ASSERT_EQ(OpenDbAndTable(s, db, u"Orders"), 0) << s.LastError();
  TQvlAccessor& acc = *s.Catalog().GetAccessor(1);
  for (int32_t w = 0; w < kWriters; ++w) {
    int32_t menge = -1;
    ASSERT_EQ(acc.GotoRecord(w + 1), 0);
    ASSERT_TRUE(acc.ReadInt32(kMenge, menge));
    EXPECT_EQ(menge, turns.Commits[w].load());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriterTurnsTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

// ---------------------------------------------------------------- late arrivals

// How the busy writers write.
enum class TShape { OneTable, TwoTables, Accessor };
// What the late session asks for.
enum class TArrival { Open, ReadLocks, WriteLocks };

const char* ShapeName(TShape Shape) {
  switch (Shape) {
    case TShape::OneTable: return "write locks on one table";
    case TShape::TwoTables: return "write locks on two tables";
    default: return "accessor edits";
  }
}

const char* ArrivalName(TArrival Arrival) {
  switch (Arrival) {
    case TArrival::Open: return "opening the table";
    case TArrival::ReadLocks: return "read locks";
    default: return "write locks";
  }
}

constexpr int32_t kMaxWriters = 4;
// The late session's wait is abandoned after this long: a session kept out
// by busy writers waits until its wait gives up (16 s); one that gets its
// turn is in after a few of their turns (some 0.1 s each).
constexpr int64_t kServedWithinMs = 5000;
// The writers' work under the lock, and how long they may go on at most.
constexpr std::chrono::milliseconds kArrivalWork{2};
constexpr std::chrono::seconds kArrivalDeadline{60};

// What the processes share: the writers' commits and refusals, and the late
// session's progress.
struct TArrivals {
  std::atomic<int32_t> Commits[kMaxWriters];
  std::atomic<int32_t> Refused[kMaxWriters];
  std::atomic<int32_t> AllCommits;
  std::atomic<int32_t> LateReady;   // its tables are open, where it needs them so
  std::atomic<int32_t> LateDone;    // 1 served, 2 refused
  std::atomic<int64_t> LateMs;      // from its first step to being served
  std::atomic<int32_t> CommitsWhileLateWaited;
  std::atomic<int32_t> Stop;
};

TQvlRltnIdxVector TablesOf(TShape Shape) {
  TQvlRltnIdxVector tables;
  tables[0] = 1;
  if (Shape == TShape::TwoTables) tables[1] = 2;
  return tables;
}

int16_t OpenTables(TLocal& S, TShape Shape) {
  for (const char16_t* name : {u"Orders", u"Orders2"}) {
    if (S.Catalog().TryOpenTable(name, String(), kQvlRightsAccess, true, false) < 1) return -1;
    if (Shape != TShape::TwoTables) break;
  }
  return 0;
}

// Raises Menge of record RecNo through the accessor; 0 or the failing step's result.
int16_t Raise(TQvlAccessor& Acc, int32_t RecNo) {
  int16_t rc = Acc.GotoRecord(RecNo);
  if (rc == 0) rc = Acc.Edit();
  if (rc != 0) return rc;
  int32_t menge = 0;
  Acc.ReadInt32(kMenge, menge);
  Acc.WriteInt32(kMenge, menge + 1, false);
  rc = Acc.Post();
  if (rc != 0) Acc.Cancel();
  return rc;
}

// One transaction that raises record RecNo in the shape's tables, its write
// locks asked for first unless the accessor asks; 0 or the failing step's
// result (the transaction then undone).
int16_t RaiseInTransaction(TQvlCatalog& Cat, TShape Shape, int32_t RecNo) {
  if (const int16_t rc = Cat.BeginTransaction(); rc != 0) return rc;
  const TQvlRltnIdxVector tables = TablesOf(Shape);
  int16_t rc = Shape == TShape::Accessor ? int16_t{0} : Cat.AcquireWriteLocks(tables);
  const bool locked = rc == 0 && Shape != TShape::Accessor;
  for (int32_t t = 0; rc == 0 && tables[static_cast<size_t>(t)] > 0; ++t) {
    rc = Raise(*Cat.GetAccessor(tables[static_cast<size_t>(t)]), RecNo);
    // The transaction's work, with the write locks held.
    if (rc == 0) std::this_thread::sleep_for(kArrivalWork);
  }
  if (locked) Cat.ReleaseWriteLocks(tables);
  if (rc != 0) {
    Cat.EndTransaction(false);
    return rc;
  }
  return Cat.EndTransaction(true);
}

// Writer W: raises its record (W + 1) in one transaction after another
// until told to stop; 0 or a positive exit code.
int BusyWriter(const String& Db, TShape Shape, int32_t W, TArrivals& A) {
  TQvlEngineScope engine;
  TLocal s;
  if (s.Open(Db) != 0 || OpenTables(s, Shape) != 0) return 10;
  const auto end = std::chrono::steady_clock::now() + kArrivalDeadline;
  while (A.Stop.load() == 0 && std::chrono::steady_clock::now() < end) {
    if (RaiseInTransaction(s.Catalog(), Shape, W + 1) != 0) {
      ++A.Refused[W];
      continue;
    }
    ++A.Commits[W];
    ++A.AllCommits;
  }
  return 0;
}

// The late session: record LateRec is its own. Its tables are open first
// unless it arrives by opening them; it starts once the writers have
// committed a few times, and its waits are abandoned after kServedWithinMs.
int LateSession(const String& Db, TShape Shape, TArrival Arrival, int32_t LateRec, int32_t StartAfter,
                TArrivals& A) {
  using Clock = std::chrono::steady_clock;
  TQvlEngineScope engine;
  TLocal s;
  if (Arrival != TArrival::Open && (s.Open(Db) != 0 || OpenTables(s, Shape) != 0)) return 20;
  A.LateReady = 1;
  while (A.AllCommits.load() < StartAfter) {
    if (A.Stop.load() != 0) return 21;
    std::this_thread::yield();
  }
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(kServedWithinMs);
    while (!done.load() && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done.load()) s.Services().AbandonWaits();
  });
  const int32_t commitsBefore = A.AllCommits.load();
  const Clock::time_point start = Clock::now();
  TQvlCatalog& cat = s.Catalog();
  const TQvlRltnIdxVector tables = TablesOf(Shape == TShape::TwoTables ? Shape : TShape::OneTable);
  bool served = false;
  switch (Arrival) {
    case TArrival::Open:
      served = s.Open(Db) == 0 && OpenTables(s, Shape) == 0;
      break;
    case TArrival::ReadLocks:
      served = cat.AcquireReadLocks(tables) == 0;
      break;
    case TArrival::WriteLocks:
      served = cat.BeginTransaction() == 0 && cat.AcquireWriteLocks(tables) == 0;
      break;
  }
  A.LateMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  A.CommitsWhileLateWaited = A.AllCommits.load() - commitsBefore;
  done = true;
  watchdog.join();
  if (served && Arrival == TArrival::ReadLocks) cat.ReleaseReadLocks(tables);
  if (served && Arrival == TArrival::WriteLocks) {
    for (int32_t t = 0; served && tables[static_cast<size_t>(t)] > 0; ++t)
      served = Raise(*cat.GetAccessor(tables[static_cast<size_t>(t)]), LateRec) == 0;
    cat.ReleaseWriteLocks(tables);
    served = cat.EndTransaction(served) == 0 && served;
  }
  A.LateDone = served ? 1 : 2;
  return 0;
}

struct TArrivalCase {
  bool SingleFile;
  TShape Shape;
  TArrival Arrival;
  int32_t Writers;
};

// CI runs each arrival once in each database kind with three writers, their
// shape going round; QVL_LONG_TESTS every crossing, with two to four writers.
std::vector<TArrivalCase> ArrivalCases() {
  const bool all = std::getenv("QVL_LONG_TESTS") != nullptr;
  const TShape shapes[] = {TShape::OneTable, TShape::TwoTables, TShape::Accessor};
  const TArrival arrivals[] = {TArrival::Open, TArrival::ReadLocks, TArrival::WriteLocks};
  std::vector<TArrivalCase> cases;
  int32_t round = 0;
  for (const bool single : {false, true}) {
    for (const TArrival arrival : arrivals) {
      for (const TShape shape : shapes) {
        if (all) {
          for (const int32_t writers : {2, 3, 4}) cases.push_back({single, shape, arrival, writers});
        } else if (shape == shapes[round % 3]) {
          cases.push_back({single, shape, arrival, 3});
        }
      }
      ++round;
    }
  }
  return cases;
}

// N busy writers and one late session of each kind: the late one is served
// well within its wait while the writers go on committing, no writer is
// refused, and every commit is in the tables.
TEST(WriterTurnsArrivalTest, ASessionArrivingBesideBusyWritersIsServed) {
  for (const TArrivalCase& c : ArrivalCases()) {
    SCOPED_TRACE(::testing::Message() << (c.SingleFile ? "single file" : "folder") << ", " << c.Writers
                                      << " writers with " << ShapeName(c.Shape) << ", late: "
                                      << ArrivalName(c.Arrival));
    TFolder folder;
    const String db = folder.Dir + (c.SingleFile ? u"arrivals.qvld" : u"arrivals");
    TSharedMemory<TArrivals> shared;
    ASSERT_NE(shared.Data, nullptr);
    TArrivals& a = *shared.Data;
    const int32_t lateRec = c.Writers + 1;
    // Children fork before this process opens anything.
    std::vector<std::unique_ptr<TForkedChild>> children;
    for (int32_t w = 0; w < c.Writers; ++w) {
      children.push_back(
          std::make_unique<TForkedChild>([db, c, w, &a] { return BusyWriter(db, c.Shape, w, a); }));
    }
    children.push_back(std::make_unique<TForkedChild>(
        [db, c, lateRec, &a] { return LateSession(db, c.Shape, c.Arrival, lateRec, 3 * c.Writers, a); }));
    {
      TQvlEngineScope engine;
      TLocal s;
      ASSERT_EQ(CreateOrdersDatabase(s, db, c.SingleFile, lateRec), 0) << s.LastError();
      ASSERT_EQ(CreateOrders(s.Catalog(), u"Orders2"), 0) << s.LastError();
      ASSERT_EQ(s.Catalog().TryOpenTable(u"Orders2", String(), kQvlRightsAccess, true, false), 2);
      TQvlAccessor& acc = *s.Catalog().GetAccessor(2);
      for (int32_t n = 1; n <= lateRec; ++n) {
        ASSERT_EQ(acc.Append(), 0);
        acc.WriteInt32(kMenge, 0, false);
        ASSERT_EQ(acc.Post(), 0) << s.LastError();
      }
    }
    std::vector<int> codes(children.size(), -1);
    std::vector<std::thread> runners;
    // The late session opens its tables before the writers start.
    runners.emplace_back([&] { codes.back() = children.back()->Run(); });
    const auto ready = [&a] { return a.LateReady.load() != 0 || a.LateDone.load() != 0; };
    while (!ready()) std::this_thread::yield();
    for (int32_t w = 0; w < c.Writers; ++w) runners.emplace_back([&, w] { codes[w] = children[w]->Run(); });
    // The writers go on after the late session was served.
    const auto deadline = std::chrono::steady_clock::now() + kArrivalDeadline;
    const auto until = [&](const auto& Done) {
      while (!Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return Done();
    };
    EXPECT_TRUE(until([&a] { return a.LateDone.load() != 0; }));
    const int32_t commitsServed = a.AllCommits.load();
    EXPECT_TRUE(until([&] { return a.AllCommits.load() >= commitsServed + 2 * c.Writers; }))
        << "the writers stopped";
    a.Stop = 1;
    for (std::thread& runner : runners) runner.join();
    EXPECT_EQ(codes, std::vector<int>(children.size(), 0));
    EXPECT_EQ(a.LateDone.load(), 1) << "after " << a.LateMs.load() << " ms and " << a.CommitsWhileLateWaited.load()
                                    << " commits of the writers";
    std::printf("%s, %d writers with %s, late %s: served after %lld ms and %d commits\n",
                c.SingleFile ? "single file" : "folder", c.Writers, ShapeName(c.Shape), ArrivalName(c.Arrival),
                static_cast<long long>(a.LateMs.load()), a.CommitsWhileLateWaited.load());
    for (int32_t w = 0; w < c.Writers; ++w) EXPECT_EQ(a.Refused[w].load(), 0) << "writer " << w;
    // Every commit counted is in the tables.
    TQvlEngineScope engine;
    TLocal s;
    ASSERT_EQ(s.Open(db), 0) << s.LastError();
    ASSERT_EQ(OpenTables(s, c.Shape), 0) << s.LastError();
    const int32_t tables = c.Shape == TShape::TwoTables ? 2 : 1;
    for (int32_t t = 1; t <= tables; ++t) {
      TQvlAccessor& acc = *s.Catalog().GetAccessor(static_cast<int16_t>(t));
      for (int32_t rec = 1; rec <= lateRec; ++rec) {
        int32_t menge = -1;
        ASSERT_EQ(acc.GotoRecord(rec), 0);
        ASSERT_TRUE(acc.ReadInt32(kMenge, menge));
        const int32_t expected = rec == lateRec ? int32_t{c.Arrival == TArrival::WriteLocks && a.LateDone.load() == 1}
                                                : a.Commits[rec - 1].load();
        EXPECT_EQ(menge, expected) << "table " << t << ", record " << rec;
      }
    }
  }
}

}  // namespace turns
}  // namespace
}  // namespace engine::catalog_test
