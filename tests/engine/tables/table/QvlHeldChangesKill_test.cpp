// A process killed at every write of a transaction that appends, deletes
// (the last record, and a middle one, into whose place the last record
// moves) and updates records with memos, its pages flushed now and then:
// the next open undoes the whole transaction, and every record, memo and
// index order is as before, with the undo log gone.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <ostream>

#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/TableFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SweepScale.h"

namespace engine::table_test {
namespace {
namespace held_changes_kill {

using platform::rtl::IntToStr;
using platform::rtl::StringToAnsi;

constexpr int32_t kRecords = 30;
constexpr int32_t kSteps = 24;

// What a transaction does besides updating one record per step; a period
// of 0 leaves that change out.
struct TScenario {
  const char* Name;
  // Appends a record (with a memo every other time) every AppendEvery steps.
  int32_t AppendEvery;
  // Deletes the last record every DeleteLastEvery steps.
  int32_t DeleteLastEvery;
  // Deletes a middle record (the last one moves there) every DeleteMiddleEvery steps.
  int32_t DeleteMiddleEvery;
  // The pages reach the files through a second open of the table.
  bool Foreign;
};

const TScenario kScenarios[] = {
    {"Appends", 3, 0, 0, false},
    {"AppendsAndDeletesOfTheLast", 3, 5, 0, false},
    {"AppendsAndMovingDeletes", 3, 0, 5, false},
    {"EveryChange", 3, 5, 7, false},
    {"EveryChangeFlushedByAnotherOpen", 3, 5, 7, true},
};

void PrintTo(const TScenario& Scenario, std::ostream* Out) { *Out << Scenario.Name; }

bool Every(int32_t Step, int32_t Period) { return Period > 0 && Step % Period == 0; }

int Delete(TQvlBaseTable& Table, int32_t RecNo) {
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  if (Table.ReadRecord(RecNo, record.data()) != 0) return -1;
  return Table.DeleteRecord(record.data(), RecNo);
}

// The child: the scenario's transaction, never committed; with a kill point
// it dies at that write, else it writes its write count to CountFile.
int RunTransaction(const String& Dir, const TScenario& Scenario, int32_t KillAt, const String& CountFile) {
  TKillSession session(Dir, false, 2, 202);
  auto table = session.Open();
  if (!table) return 10;
  auto other = Scenario.Foreign ? session.Open() : nullptr;
  if (Scenario.Foreign && !other) return 15;
  session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  session.KillAtWrite(KillAt);
  const int32_t start = session.Writes();
  std::vector<uint8_t> before(static_cast<size_t>(table->RecordSize()));
  for (int32_t k = 1; k <= kSteps; ++k) {
    const int32_t recNo = (k * 7) % table->RecordCount() + 1;
    if (table->ReadRecord(recNo, before.data()) != 0) return 11;
    TQvlBlobDataList memo;
    if (k % 2 == 0) memo.push_back({3, StringToAnsi(u"held " + IntToStr(k)), String()});
    if (table->ReplaceRecord(OrderRecord(*table, u"U" + IntToStr(k), 7000 + k).data(), before.data(), memo, recNo) != 0)
      return 12;
    if (Every(k, Scenario.AppendEvery) &&
        table->AppendRecord(OrderRecord(*table, u"A" + IntToStr(k), 8000 + k).data(), memo) <= 0)
      return 13;
    if (Every(k, Scenario.DeleteLastEvery) && Delete(*table, table->RecordCount()) != 0) return 14;
    if (Every(k, Scenario.DeleteMiddleEvery) && Delete(*table, 1 + k % 5) != 0) return 16;
    if (k % 4 == 0 && (Scenario.Foreign ? other : table)->Flush(false) != 0) return 17;
  }
  if (KillAt > 0) ::raise(SIGKILL);
  std::ofstream(StringToUtf8(CountFile)) << session.Writes() - start;
  // Ends without a commit and without closing, as a dead process would.
  std::_Exit(0);
}

class HeldChangesKillTest : public ::testing::TestWithParam<TScenario> {};

TEST_P(HeldChangesKillTest, AKillAtEveryWriteLeavesTheWholeTransactionToUndo) {
  const TScenario& scenario = GetParam();
  TTableFolder folder;
  const TTableImage original = CreateOrders(folder.Dir, kRecords, 4);
  ASSERT_EQ(original.Records.size(), static_cast<size_t>(kRecords));
  const String countFile = folder.Dir + u"count.txt";
  {
    TForkedChild child([&] { return RunTransaction(folder.Dir, scenario, 0, countFile); });
    ASSERT_EQ(child.Run(), 0) << "ends before it commits";
  }
  int32_t writes = 0;
  std::ifstream(StringToUtf8(countFile)) >> writes;
  ASSERT_GT(writes, kSteps / 4);
  // The first child's log is undone by the first killed child's open.
  for (const int32_t at : qvl_test::SweepPoints(writes)) {
    TForkedChild child([&] { return RunTransaction(folder.Dir, scenario, at, String()); });
    ASSERT_EQ(child.Run(), 92) << "killed at write " << at;
    TKillSession session(folder.Dir, false, 1, 101);
    auto table = session.Open();
    ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
    const TTableImage image = ImageOf(*table);
    ASSERT_EQ(image.Records.size(), original.Records.size()) << "killed at write " << at << " of " << writes;
    ASSERT_TRUE(image == original) << "killed at write " << at << " of " << writes;
    EXPECT_FALSE(session.LogExists()) << "killed at write " << at;
    ASSERT_EQ(table->Close(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Transactions, HeldChangesKillTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace held_changes_kill
}  // namespace
}  // namespace engine::table_test
