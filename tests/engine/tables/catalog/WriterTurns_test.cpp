// Writers beside busy writers get their turns. Three processes commit
// transactions on one table in a loop, none ever idle, each transaction
// holding the write lock for 20 ms of work; each writer must commit again
// and again, not wait behind the others until its lock wait gives up.
// Both database kinds.
//
// The measure is each writer's longest wait between two of its commits
// (its first counted from the start), in commits of the others and in
// time. With turns given a writer waits while the others have their turns,
// some 0.1 s of commits each; a writer left waiting waits while a busy one
// commits hundreds of times, up to its lock wait's end (about 16 s). The
// bounds: at most 100 commits of the others, and at most 10 s. The writers
// run until each has committed kCommits times, or until kDeadline passed.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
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

// Shared memory for TTurns, kept across fork.
class TSharedTurns {
 public:
  TSharedTurns() {
    void* memory = mmap(nullptr, sizeof(TTurns), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) Turns = new (memory) TTurns{};
  }
  ~TSharedTurns() {
    if (Turns != nullptr) munmap(Turns, sizeof(TTurns));
  }
  TSharedTurns(const TSharedTurns&) = delete;
  TSharedTurns& operator=(const TSharedTurns&) = delete;

  TTurns* Turns = nullptr;
};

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
  TQvlEngineScope engine;
  TLocal s;
  if (const int rc = OpenDbAndTable(s, Db, u"Orders"); rc != 0) return rc;
  TQvlCatalog& cat = s.Catalog();
  TQvlAccessor& acc = *cat.GetAccessor(1);
  const Clock::time_point start = Clock::now();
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
  ASSERT_NE(shared.Turns, nullptr);
  TTurns& turns = *shared.Turns;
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

}  // namespace turns
}  // namespace
}  // namespace engine::catalog_test
