// A process killed at any write of a transaction that replaces the records
// of a table (its undo log written in chunks, its pages flushed on the way),
// in a directory and in a single-file database: the next open finds the
// table exactly as before the transaction, the log gone, and a new
// transaction can write.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/TableFixture.h"
#include "tests/support/ChildProcess.h"

namespace engine::table_test {
namespace {
namespace journal_kill {

using platform::rtl::IntToStr;
using platform::rtl::StringToAnsi;

constexpr int32_t kRecords = 200;
constexpr int32_t kFlushEvery = 50;
// The writes killed at: the first kEnds (the log's first chunks and their
// marks) and every kStep-th after them; every one with QVL_LONG_TESTS set.
#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t kStep = 12;
#else
constexpr int32_t kStep = 4;
#endif
constexpr int32_t kEnds = 16;

std::vector<int32_t> KillPoints(int32_t Writes) {
  const bool every = std::getenv("QVL_LONG_TESTS") != nullptr;
  std::vector<int32_t> points;
  for (int32_t at = 1; at <= Writes; ++at) {
    if (every || at <= kEnds || at % kStep == 0) points.push_back(at);
  }
  return points;
}

// Gives record RecNo a new name, amount and memo.
bool Replace(TQvlBaseTable& Table, int32_t RecNo) {
  std::vector<uint8_t> before(static_cast<size_t>(Table.RecordSize()));
  if (Table.ReadRecord(RecNo, before.data()) != 0) return false;
  std::vector<uint8_t> after = before;
  Table.SetAnsiString(after.data(), 1, StringToAnsi(u"X" + IntToStr(RecNo)), false);
  Table.SetInt32(after.data(), 2, 1000 + RecNo, false);
  const std::string memo = "second " + std::to_string(RecNo) + std::string(static_cast<size_t>(RecNo % 7) * 40, '+');
  return Table.ReplaceRecord(after.data(), before.data(), {{3, memo, String()}}, RecNo) == 0;
}

// The child: a transaction that replaces every record, its pages written
// every kFlushEvery records, and a death before its end. Killed at write
// KillAt (counted from its first change); without one it writes its write
// count to CountFile.
int ReplaceAll(const String& Dir, bool SingleFile, int32_t KillAt, const String& CountFile) {
  TKillSession session(Dir, SingleFile, 2, 202);
  auto table = session.Open();
  if (!table) return 10;
  session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  const int32_t start = session.Writes();
  if (KillAt > 0) session.KillAfter(KillAt);
  for (int32_t r = 1; r <= kRecords; ++r) {
    if (!Replace(*table, r)) return 11;
    if (r % kFlushEvery == 0 && table->Flush(false) != 0) return 12;
  }
  if (KillAt > 0) ::raise(SIGKILL);
  std::ofstream(StringToUtf8(CountFile)) << session.Writes() - start;
  std::_Exit(0);
}

class JournalKillTest : public ::testing::TestWithParam<bool> {
 protected:
  bool SingleFile() const { return GetParam(); }

  // The next opener: the table as it was, no log, and a transaction that
  // writes and commits.
  void ExpectOriginalAndWritable(int32_t KillAt) {
    SCOPED_TRACE("killed at write " + std::to_string(KillAt));
    TKillSession session(Folder.Dir, SingleFile(), 1, 101);
    auto table = session.Open();
    ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
    EXPECT_TRUE(ImageOf(*table) == Original);
    EXPECT_FALSE(session.LogExists());
    session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
    EXPECT_EQ(table->BeginWrite(true), 0) << StringToUtf8(session.Services.LastErrorMsg());
    table->EndWrite();
    EXPECT_TRUE(Replace(*table, 1)) << StringToUtf8(session.Services.LastErrorMsg());
    session.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
    EXPECT_EQ(table->UndoModifications(), 0);
    while (table->CountWriteLocks() > 0) table->EndWrite();
    EXPECT_TRUE(ImageOf(*table) == Original);
    ASSERT_EQ(table->Close(), 0);
  }

  TTableFolder Folder;
  TTableImage Original;
};

TEST_P(JournalKillTest, AKillAtAnyWriteOfATransactionLeavesTheTableAsItWasAndWritable) {
  platform::rtl::RandSeed(17);
  Original = CreateOrders(Folder.Dir, kRecords, 0, SingleFile());
  ASSERT_FALSE(HasFailure());
  const String countFile = Folder.Dir + u"count.txt";
  {
    TForkedChild child([&] { return ReplaceAll(Folder.Dir, SingleFile(), 0, countFile); });
    ASSERT_EQ(child.Run(), 0);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectOriginalAndWritable(0));
  int32_t writes = 0;
  std::ifstream(StringToUtf8(countFile)) >> writes;
  ASSERT_GT(writes, 8);
  for (const int32_t at : KillPoints(writes)) {
    TForkedChild child([&] { return ReplaceAll(Folder.Dir, SingleFile(), at, String()); });
    ASSERT_EQ(child.Run(), 92) << "killed at write " << at;
    ASSERT_NO_FATAL_FAILURE(ExpectOriginalAndWritable(at));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, JournalKillTest, ::testing::Bool(),
                         [](const auto& Info) { return std::string(Info.param ? "SingleFile" : "Directory"); });

}  // namespace journal_kill
}  // namespace
}  // namespace engine::table_test
