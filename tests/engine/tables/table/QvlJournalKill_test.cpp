// A process killed at any write of a transaction over a heap or an id-keyed
// table with memos, blobs and two indexes, in a directory and in a
// single-file database: of its flushes (the process then dies inside the
// transaction), of its commit, of its rollback (nothing flushed before), or
// of the recovery of what a killed one left (then run again). The next open
// finds the table wholly as before (or, after a commit, wholly as after),
// the log gone, a table check without findings, and a transaction that can
// write. The blobs the transaction replaces begin with bytes that read as
// an entry's length, as binary content may.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <tuple>

#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/TableFixture.h"
#include "tests/support/ChildProcess.h"

namespace engine::table_test {
namespace {
namespace journal_kill {

using platform::rtl::IntToStr;
using platform::rtl::StringToAnsi;

constexpr int32_t kRecords = 12;
// The writes killed at: the first kFirst (the log's start, its first runs
// and the first pages), the last kLast and every kStep-th between; under
// the address sanitizer, whose processes start and end slowly, fewer.
// Every write with QVL_LONG_TESTS set.
#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t kFirst = 6;
constexpr int32_t kStep = 12;
#else
constexpr int32_t kFirst = 8;
constexpr int32_t kStep = 6;
#endif
constexpr int32_t kLast = 3;

std::vector<int32_t> KillPoints(int32_t Writes) {
  const bool every = std::getenv("QVL_LONG_TESTS") != nullptr;
  std::vector<int32_t> points;
  for (int32_t at = 1; at <= Writes; ++at) {
    if (every || at <= kFirst || at % kStep == 0 || at > Writes - kLast) points.push_back(at);
  }
  return points;
}

enum class TPhase { phFlush, phCommit, phRollback, phRecovery };

struct TCase {
  bool SingleFile;
  bool Keyed;
  TPhase Phase;
};

// An id-keyed table has the record id _XXX first (its data file is then a
// B+ tree) and every other column one further on.
class TOrders : public TQvlBaseTable {
 public:
  using TQvlBaseTable::TQvlBaseTable;
  int16_t Create(TmkFileSystem* FileSystem, bool Keyed) {
    SetFileName(u"Orders.qvlt");
    SetLevel(6);
    SetCapacity(100);
    if (Keyed) {
      auto id = std::make_unique<TQvlRecordIdColumnDef>(
          u"_XXX", TQvlDataType::GetDataType(kQvlTypeRecordId, false, int16_t{6}), 0, String());
      id->StartValue = 1;
      FColumnDefs->Add(std::move(id));
      ColumnDefsChanged();
    }
    for (const auto& [name, type, size] : {std::tuple<String, int16_t, int32_t>{u"Name", kQvlTypeString, 20},
                                           {u"Menge", kQvlTypeLongInt, 0},
                                           {u"Notiz", kQvlTypeMemo, 0},
                                           {u"Bild", kQvlTypeBlob, 0}}) {
      if (const int16_t rc = AddColumn(name, type, size, 0, String(), String()); rc != 0) return rc;
    }
    return NewFile(FileSystem, nullptr, nullptr, nullptr);
  }
};

int16_t Shift(bool Keyed) { return Keyed ? 1 : 0; }

// A memo of a few 256-byte blocks and a blob of two 4096-byte blocks; the
// blob's first four bytes are the number 5.
TQvlBlobDataList Values(const std::string& Token, int16_t Shift) {
  std::string memo, blob("\x05\0\0\0", 4);
  while (memo.size() < 500) memo += "memo " + Token + "; ";
  while (blob.size() < 5000) blob += "blob " + Token + "|";
  return {{3 + Shift, memo, String()}, {4 + Shift, blob, String()}};
}

// A record of an id-keyed table gets Menge as its id.
std::vector<uint8_t> NewRecord(TQvlBaseTable& Table, const std::string& Name, int32_t Menge, int16_t Shift) {
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  Table.InitRecord(record.data(), false);
  if (Shift > 0) Table.SetInt32(record.data(), 1, Menge, false);
  Table.SetAnsiString(record.data(), 1 + Shift, Name, false);
  Table.SetInt32(record.data(), 2 + Shift, Menge, false);
  return record;
}

bool Replace(TQvlBaseTable& Table, int32_t RecNo, const std::string& Token, int16_t Shift) {
  std::vector<uint8_t> before(static_cast<size_t>(Table.RecordSize()));
  if (Table.ReadRecord(RecNo, before.data()) != 0) return false;
  std::vector<uint8_t> after = before;
  Table.SetInt32(after.data(), 2 + Shift, 100 + RecNo, false);
  return Table.ReplaceRecord(after.data(), before.data(), Values(Token, Shift), RecNo) == 0;
}

// Orders with kRecords records, two indexes, and an empty report table.
void CreateTables(const String& Dir, const TCase& Case) {
  TKillSession session(Dir, Case.SingleFile, 1, 101);
  ASSERT_NO_FATAL_FAILURE(CreateCheckReport(session.Services, u"Report.qvlt"));
  TOrders table(session.Services);
  ASSERT_EQ(table.Create(session.Services.DataFileSystem(), Case.Keyed), 0);
  const int16_t shift = Shift(Case.Keyed);
  ASSERT_GE(table.CreateUserIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc()), 0);
  ASSERT_GE(table.CreateUserIndex(u"ByMenge", u"Menge", false, 0, TQvlProgressFunc()), 0);
  for (int32_t r = 1; r <= kRecords; ++r) {
    const std::vector<uint8_t> record = NewRecord(table, "R" + std::to_string(r), r, shift);
    ASSERT_GT(table.AppendRecord(record.data(), Values(std::to_string(r), shift)), 0);
  }
  ASSERT_EQ(table.Close(), 0);
}

// The transaction's changes: new values for records 1 and 2, record 4
// twice, a new record, record 3 deleted; with Flush, the pages reach the
// files after each step.
int RunChanges(TQvlBaseTable& Table, bool Keyed, bool Flush) {
  const int16_t shift = Shift(Keyed);
  const auto flushed = [&] { return !Flush || Table.Flush(false) == 0; };
  if (!Replace(Table, 1, "t1", shift) || !Replace(Table, 2, "t2", shift) || !flushed()) return 20;
  if (!Replace(Table, 4, "t4", shift) || !Replace(Table, 4, "t4 again", shift) || !flushed()) return 21;
  const std::vector<uint8_t> added = NewRecord(Table, "N", 99, shift);
  if (Table.AppendRecord(added.data(), Values("added", shift)) <= 0 || !flushed()) return 22;
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  if (Table.ReadRecord(3, record.data()) != 0 || Table.DeleteRecord(record.data(), 3) != 0 || !flushed()) return 23;
  return 0;
}

// The victim's exit code when it was to die and did not.
constexpr int kLived = 40;

// The child: its part of the case, dying at write KillAt of it; without a
// kill point it writes its write count to CountFile.
int RunVictim(const String& Dir, const TCase& Case, int32_t KillAt, const String& CountFile) {
  TKillSession session(Dir, Case.SingleFile, 2, 202);
  int32_t start = session.Writes();
  if (Case.Phase == TPhase::phRecovery && KillAt > 0) session.KillAfter(KillAt);
  auto table = session.Open();
  if (!table) return 10;
  if (Case.Phase != TPhase::phRecovery) {
    session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
    const bool flushing = Case.Phase == TPhase::phFlush;
    if (flushing) {
      start = session.Writes();
      if (KillAt > 0) session.KillAfter(KillAt);
    }
    if (const int rc = RunChanges(*table, Case.Keyed, flushing); rc != 0) return rc;
    if (!flushing) {
      start = session.Writes();
      if (KillAt > 0) session.KillAfter(KillAt);
      session.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
      if (Case.Phase == TPhase::phCommit) {
        if (table->Flush(false) != 0 || table->CommitModifications() != 0) return 11;
      } else if (table->UndoModifications() != 0 || table->Flush(false) != 0) {
        return 12;
      }
    }
  }
  if (KillAt > 0) std::_Exit(kLived);
  std::ofstream(StringToUtf8(CountFile)) << session.Writes() - start;
  // A transaction left running dies with its process.
  std::_Exit(0);
}

// The child that leaves a flushed transaction behind for the recovery.
int LeaveTransaction(const String& Dir, const TCase& Case) {
  TKillSession session(Dir, Case.SingleFile, 2, 202);
  auto table = session.Open();
  if (!table) return 10;
  session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  if (const int rc = RunChanges(*table, Case.Keyed, true); rc != 0) return rc;
  std::_Exit(0);
}

class JournalKillTest : public ::testing::TestWithParam<TCase> {
 protected:
  const TCase& Case() const { return GetParam(); }
  std::filesystem::path Dir() const { return StringToUtf8(Folder.Dir); }
  std::filesystem::path Saved() const { return StringToUtf8(Spare + u"/files"); }
  void Snapshot() {
    std::filesystem::remove_all(Saved());
    std::filesystem::copy(Dir(), Saved(), std::filesystem::copy_options::recursive);
  }
  void Restore() {
    std::filesystem::remove_all(Dir());
    std::filesystem::copy(Saved(), Dir(), std::filesystem::copy_options::recursive);
  }
  // Every record (in native order) with its memo and blob text.
  std::vector<std::string> ImageOf(TQvlBaseTable& Table) {
    const int16_t shift = Shift(Case().Keyed);
    std::vector<std::string> image;
    std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
    for (int32_t r = Table.GetFirstRecordNo(); r > 0; r = Table.GetNextRecordNo(r)) {
      EXPECT_EQ(Table.ReadRecord(r, record.data()), 0);
      AnsiString memo, blob;
      int32_t block = 0;
      Table.GetBlockIdx(record.data(), 3 + shift, block);
      EXPECT_EQ(Table.ReadMemoString(3 + shift, block, -1, false, memo), 0);
      Table.SetBlockIdx(record.data(), 3 + shift, 0);
      Table.GetBlockIdx(record.data(), 4 + shift, block);
      EXPECT_EQ(Table.ReadBlobData(4 + shift, block, blob), 0);
      Table.SetBlockIdx(record.data(), 4 + shift, 0);
      image.push_back(std::to_string(r) + "|" + std::string(record.begin(), record.end()) + "|" + memo + "|" + blob);
    }
    return image;
  }
  // Opens the table: its image after a check without findings, with the
  // log gone and a transaction that writes (and is rolled back).
  std::vector<std::string> Inspect() {
    TKillSession session(Folder.Dir, Case().SingleFile, 1, 101);
    auto table = session.Open();
    EXPECT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
    if (!table) return {};
    std::vector<std::string> image = ImageOf(*table);
    auto report = std::make_unique<TQvlBaseTable>(session.Services);
    report->SetFileName(u"Report.qvlt");
    report->SetRights(kQvlRightsAccess);
    EXPECT_EQ(report->Open(false), 0);
    EXPECT_EQ(report->Setup(false), 0);
    EXPECT_EQ(table->Check(report.get(), TQvlProgressFunc()), 0);
    std::map<std::string, int> found;
    std::vector<uint8_t> row(static_cast<size_t>(report->RecordSize()));
    for (int32_t r = 1; r <= report->GetRecordCount(); ++r) {
      EXPECT_EQ(report->ReadRecord(r, row.data()), 0);
      String object, text;
      report->GetAsStringW(row.data(), 3, object);
      report->GetAsStringW(row.data(), 5, text);
      ++found[StringToUtf8(object + u": " + text)];
    }
    EXPECT_EQ(found, (std::map<std::string, int>{}));
    EXPECT_FALSE(session.LogExists());
    session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
    EXPECT_TRUE(Replace(*table, 1, "next", Shift(Case().Keyed))) << StringToUtf8(session.Services.LastErrorMsg());
    session.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
    EXPECT_EQ(table->UndoModifications(), 0);
    while (table->CountWriteLocks() > 0) table->EndWrite();
    EXPECT_EQ(report->Close(), 0);
    EXPECT_EQ(table->Close(), 0);
    return image;
  }

  TTableFolder Folder;
  String Spare = platform::os::CreateUniqueTempDir(u"journalkill");
  ~JournalKillTest() override { platform::os::DeleteTree(Spare); }
};

TEST_P(JournalKillTest, AKillAtAnyWriteLeavesTheTableWholeCleanAndWritable) {
  platform::rtl::RandSeed(17);
  ASSERT_NO_FATAL_FAILURE(CreateTables(Folder.Dir, Case()));
  const std::vector<std::string> before = Inspect();
  ASSERT_FALSE(HasFailure());
  Snapshot();
  const String countFile = Spare + u"/count.txt";
  TCase commit = Case();
  commit.Phase = TPhase::phCommit;
  {
    TForkedChild child([&] { return RunVictim(Folder.Dir, commit, 0, countFile); });
    ASSERT_EQ(child.Run(), 0);
  }
  const std::vector<std::string> after = Inspect();
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(after, before);
  Restore();
  if (Case().Phase == TPhase::phRecovery) {
    TForkedChild child([&] { return LeaveTransaction(Folder.Dir, Case()); });
    ASSERT_EQ(child.Run(), 0);
    Snapshot();
  }
  {
    TForkedChild child([&] { return RunVictim(Folder.Dir, Case(), 0, countFile); });
    ASSERT_EQ(child.Run(), 0);
  }
  int32_t writes = 0;
  std::ifstream(StringToUtf8(countFile)) >> writes;
  ASSERT_GT(writes, 3);
  const bool committable = Case().Phase == TPhase::phCommit;
  for (const int32_t at : KillPoints(writes)) {
    SCOPED_TRACE("killed at write " + std::to_string(at) + " of " + std::to_string(writes));
    Restore();
    TForkedChild child([&] { return RunVictim(Folder.Dir, Case(), at, String()); });
    const int died = child.Run();
    ASSERT_TRUE(died == 92 || died == kLived) << died;
    const std::vector<std::string> image = Inspect();
    EXPECT_TRUE(image == before || (committable && image == after));
    if (HasFailure()) break;
  }
}

std::vector<TCase> AllCases() {
  std::vector<TCase> cases;
  for (const bool single : {false, true}) {
    for (const bool keyed : {false, true}) {
      for (const TPhase phase : {TPhase::phFlush, TPhase::phCommit, TPhase::phRollback, TPhase::phRecovery})
        cases.push_back({single, keyed, phase});
    }
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<TCase>& Info) {
  static const char* const kPhases[] = {"Flush", "Commit", "Rollback", "Recovery"};
  return std::string(Info.param.SingleFile ? "SingleFile" : "Directory") + (Info.param.Keyed ? "Keyed" : "Heap") +
         kPhases[static_cast<int>(Info.param.Phase)];
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalKillTest, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace journal_kill
}  // namespace
}  // namespace engine::table_test
