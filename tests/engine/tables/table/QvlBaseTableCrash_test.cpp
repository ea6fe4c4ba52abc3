// A process killed inside a transaction of updates, at random writes, in a
// directory database and in a single-file database (also at writes into its
// container file): the next open rolls the left undo log back, and the
// records and every index are exactly as they were before the transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "engine/storage/fs/mkCompoundFile.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/TableFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SweepScale.h"

namespace engine::table_test {
namespace {

using platform::rtl::IntToStr;
using platform::rtl::StringToAnsi;

constexpr int32_t kRecords = 50;
constexpr int32_t kUpdates = 1000;
constexpr int32_t kKills = 20;
constexpr int32_t kContainerUpdates = 200;
constexpr int32_t kContainerKills = 20;


// Where a child counts the writes that its kill point refers to.
enum class TKillCount {
  // Writes the table makes to its file system.
  kcFileSystem,
  // Writes that reach the container file of a single-file database (its
  // cached tiles, allocation table, directories and header), with the
  // container's idle flush run after every flush of the table's pages, as
  // its lock thread may run it at any moment.
  kcContainer,
};

// The child: a transaction of updates that is never committed; with a kill
// point it dies at that write, else it writes its write count to CountFile
// and ends at once.
int RunTransaction(const String& Dir, bool SingleFile, int32_t KillAt, const String& CountFile, TKillCount Count,
                   int32_t Updates) {
  TKillSession session(Dir, SingleFile, 2, 202);
  auto table = session.Open();
  if (!table) return 10;
  session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  std::atomic<int32_t> containerWrites{0};
  TmkCompoundFileImpl* const container = session.Compound ? session.Compound->Impl() : nullptr;
  if (Count == TKillCount::kcContainer) {
    if (!container) return 14;
    // The lock thread writes too: it counts and may die as well.
    container->SetWriteHook([&containerWrites, KillAt] {
      if (++containerWrites >= KillAt && KillAt > 0) ::raise(SIGKILL);
    });
  } else {
    session.KillAtWrite(KillAt);
  }
  const auto writes = [&] { return Count == TKillCount::kcContainer ? containerWrites.load() : session.Writes(); };
  const int32_t start = writes();
  std::vector<uint8_t> before(static_cast<size_t>(table->RecordSize()));
  for (int32_t k = 1; k <= Updates; ++k) {
    const int32_t recNo = k % kRecords + 1;
    if (table->ReadRecord(recNo, before.data()) != 0) return 11;
    const auto after = OrderRecord(*table, u"U" + IntToStr(k), 5000 + k);
    TQvlBlobDataList blobs;
    if (k % 7 == 0) blobs.push_back({3, StringToAnsi(u"memo " + IntToStr(k)), String()});
    if (table->ReplaceRecord(after.data(), before.data(), blobs, recNo) != 0) return 12;
    // Pages reach the files now and then, as an evicting cache would write them.
    if (k % 10 == 0 && table->Flush(false) != 0) return 13;
    if (k % 10 == 0 && Count == TKillCount::kcContainer) {
      std::lock_guard<TmkCriticalSection> guard(container->CriticalSection());
      container->ReleaseStep();
    }
  }
  if (KillAt > 0) ::raise(SIGKILL);
  std::ofstream(StringToUtf8(CountFile)) << writes() - start;
  // Ends without a commit and without closing, as a dead process would.
  std::_Exit(0);
}

// Creates the table in Folder, runs a transaction of Updates once to count
// its writes, then kills it Kills times at random writes (counted as Count
// says): every next open finds the table exactly as it was.
void KillTransactions(const TTableFolder& Folder, bool SingleFile, TKillCount Count, int32_t Updates,
                      int32_t Kills) {
  const TTableImage original = CreateOrders(Folder.Dir, kRecords, 0, SingleFile);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // How many writes a whole transaction makes.
  const String countFile = Folder.Dir + u"count.txt";
  {
    TForkedChild child([&] { return RunTransaction(Folder.Dir, SingleFile, 0, countFile, Count, Updates); });
    ASSERT_EQ(child.Run(), 0) << "ends before it commits";
  }
  int32_t writes = 0;
  std::ifstream(StringToUtf8(countFile)) >> writes;
  // Every flush writes the log's held entries, then the pages; the
  // container gets them in tiles.
  ASSERT_GT(writes, Count == TKillCount::kcFileSystem ? Updates / 10 : Updates / 20);
  for (int32_t kill = 0; kill <= Kills; ++kill) {
    if (kill > 0) {
      const int32_t at = 1 + platform::rtl::Random(writes);
      TForkedChild child([&] { return RunTransaction(Folder.Dir, SingleFile, at, String(), Count, Updates); });
      ASSERT_EQ(child.Run(), 92) << "killed at write " << at;
    }
    TKillSession session(Folder.Dir, SingleFile, 1, 101);
    auto table = session.Open();
    ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
    EXPECT_TRUE(ImageOf(*table) == original) << "after kill " << kill;
    AnsiString memo;
    std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
    ASSERT_EQ(table->ReadRecord(7, record.data()), 0);
    EXPECT_GE(table->TQvlRelation::ReadMemoString(record.data(), 3, memo, -1, false), 0);
    EXPECT_EQ(memo, "first 7");
    ASSERT_EQ(table->Close(), 0);
  }
}

// The child: updates in one transaction, every other one with a memo, so
// that the log holds runs of several actions with memo entries between
// flushes. With Foreign the pages reach the file through a second open of
// the table that shares its cached pages and holds no log of its own.
int RunHeldTransaction(const String& Dir, int32_t KillAt, const String& CountFile, bool Foreign) {
  TKillSession session(Dir, false, 2, 202);
  auto table = session.Open();
  if (!table) return 10;
  auto other = Foreign ? session.Open() : nullptr;
  if (Foreign && !other) return 15;
  session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  session.KillAtWrite(KillAt);
  const int32_t start = session.Writes();
  std::vector<uint8_t> before(static_cast<size_t>(table->RecordSize()));
  for (int32_t k = 1; k <= 24; ++k) {
    const int32_t recNo = (k * 7) % kRecords + 1;
    if (table->ReadRecord(recNo, before.data()) != 0) return 11;
    TQvlBlobDataList memo;
    if (k % 2 == 0) memo.push_back({3, StringToAnsi(u"held " + IntToStr(k)), String()});
    if (table->ReplaceRecord(OrderRecord(*table, u"U" + IntToStr(k), 7000 + k).data(), before.data(), memo, recNo) != 0)
      return 12;
    if (k % 4 == 0 && (Foreign ? other : table)->Flush(false) != 0) return 13;
  }
  if (KillAt > 0) ::raise(SIGKILL);
  std::ofstream(StringToUtf8(CountFile)) << session.Writes() - start;
  std::_Exit(0);
}

// Kills the transaction at every one of its writes: each next open
// finds the table exactly as it was.
void KillAtEveryWrite(bool Foreign) {
  TTableFolder folder;
  const TTableImage original = CreateOrders(folder.Dir, kRecords);
  const String countFile = folder.Dir + u"count.txt";
  {
    TForkedChild child([&] { return RunHeldTransaction(folder.Dir, 0, countFile, Foreign); });
    ASSERT_EQ(child.Run(), 0);
  }
  int32_t writes = 0;
  std::ifstream(StringToUtf8(countFile)) >> writes;
  ASSERT_GT(writes, 12);
  for (const int32_t at : qvl_test::SweepPoints(writes)) {
    TForkedChild child([&] { return RunHeldTransaction(folder.Dir, at, String(), Foreign); });
    ASSERT_EQ(child.Run(), 92) << "killed at write " << at;
    TKillSession session(folder.Dir, false, 1, 101);
    auto table = session.Open();
    ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
    ASSERT_TRUE(ImageOf(*table) == original) << "killed at write " << at << " of " << writes;
    ASSERT_EQ(table->Close(), 0);
  }
}

TEST(BaseTableWriteAheadTest, AKillAtEveryWriteLeavesEveryHeldActionToUndo) { KillAtEveryWrite(false); }

// The pages are shared: a flush of them by another open of the table writes
// the transaction's held log entries first.
TEST(BaseTableWriteAheadTest, PagesFlushedByAnotherOpenOfTheTableFollowTheLog) { KillAtEveryWrite(true); }

class BaseTableCrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(BaseTableCrashTest, AKilledTransactionIsRolledBackCompletelyAtTheNextOpen) {
  const bool singleFile = GetParam();
  platform::rtl::RandSeed(singleFile ? 77 : 55);
  TTableFolder folder;
  KillTransactions(folder, singleFile, TKillCount::kcFileSystem, kUpdates, kKills);
}

INSTANTIATE_TEST_SUITE_P(Databases, BaseTableCrashTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

// Every write that reaches the container file is a kill point, the idle
// flush included: whatever part of the cached changes is in the file, the
// undo log there covers every change of the table there.
TEST(BaseTableContainerCrashTest, AKillAtAnyContainerWriteLeavesTheWholeTransactionToUndo) {
  platform::rtl::RandSeed(91);
  TTableFolder folder;
  KillTransactions(folder, true, TKillCount::kcContainer, kContainerUpdates, kContainerKills);
}

// A single-file database cut short (its last tiles gone) reads no record
// from where the tiles were: a record read answers the record as it was
// stored or an error, never zeros in its place.
TEST(BaseTableTruncatedContainerTest, RecordsBeyondTheEndOfTheContainerAreAnErrorNotZeros) {
  TTableFolder folder;
  const TTableImage original = CreateOrders(folder.Dir, 400, 0, true);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::filesystem::path container = StringToUtf8(folder.Dir + u"Shop.qvldb");
  const auto whole = static_cast<int64_t>(std::filesystem::file_size(container));
  const std::filesystem::path copy = StringToUtf8(folder.Dir + u"whole.qvldb");
  std::filesystem::copy_file(container, copy);
  int32_t refused = 0;
  for (int64_t cut = 8192; cut < whole - 3 * 8192; cut += 8192) {
    SCOPED_TRACE(cut);
    std::filesystem::copy_file(copy, container, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(container, static_cast<uintmax_t>(whole - cut));
    TKillSession session(folder.Dir, true, 1, 101);
    auto table = session.Open();
    if (!table) {
      ++refused;
      continue;
    }
    std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
    for (int32_t r = 1; r <= table->RecordCount() && r <= 400; ++r) {
      if (table->ReadRecord(r, record.data()) < 0) {
        ++refused;
        break;
      }
      const std::vector<uint8_t>& stored = original.Records[static_cast<size_t>(r - 1)];
      // The image holds the memo's block as 0.
      table->SetBlockIdx(record.data(), 3, 0);
      ASSERT_TRUE(std::equal(record.begin(), record.end(), stored.begin())) << "record " << r;
    }
    table->Close();
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace engine::table_test

