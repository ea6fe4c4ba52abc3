// A process killed at each write of the end of a transaction that replaces,
// appends and deletes records with memos and blobs, in a directory and in a
// single-file database, at its commit and at its own rollback: the next
// open finds the transaction whole or undone, and the table check finds no
// block lost, neither an old chain the commit freed nor a chain the
// rollback gave up.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/TableFixture.h"
#include "tests/support/ChildProcess.h"

namespace engine::table_test {
namespace {
namespace commit_kill {

using platform::rtl::IntToStr;
using platform::rtl::StringToAnsi;

constexpr int16_t kNotiz = 3;
constexpr int16_t kBild = 4;
constexpr int32_t kRecords = 6;
// The writes killed at: the first and the last ones (where the log and the
// set-aside chains go) each, the others every kKillStep-th; under the
// address sanitizer, whose processes start and end slowly, fewer.
#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t kKillStep = 6;
constexpr int32_t kKillEnds = 6;
#else
constexpr int32_t kKillStep = 3;
constexpr int32_t kKillEnds = 12;
#endif

std::vector<int32_t> KillPoints(int32_t Writes) {
  std::vector<int32_t> points;
  for (int32_t at = 1; at <= Writes; ++at) {
    if (at <= kKillEnds || at > Writes - kKillEnds || at % kKillStep == 0) points.push_back(at);
  }
  return points;
}

// Values of several blocks each: 256-byte memo blocks, 4096-byte blob blocks.
TQvlBlobDataList Values(const std::string& Token) {
  std::string memo, blob;
  while (memo.size() < 700) memo += "memo " + Token + "; ";
  while (blob.size() < 6000) blob += "blob " + Token + "|";
  return {{kNotiz, memo, String()}, {kBild, blob, String()}};
}

// Every record's bytes (chain numbers left out) with its memo and blob.
std::vector<std::string> ImageOf(TQvlBaseTable& Table) {
  std::vector<std::string> image;
  for (int32_t r = 1; r <= Table.RecordCount(); ++r) {
    std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
    EXPECT_EQ(Table.ReadRecord(r, record.data()), 0);
    AnsiString memo, blob;
    int32_t block = 0;
    Table.GetBlockIdx(record.data(), kNotiz, block);
    EXPECT_EQ(Table.ReadMemoString(kNotiz, block, -1, false, memo), 0);
    Table.GetBlockIdx(record.data(), kBild, block);
    EXPECT_EQ(Table.ReadBlobData(kBild, block, blob), 0);
    Table.SetBlockIdx(record.data(), kNotiz, 0);
    Table.SetBlockIdx(record.data(), kBild, 0);
    image.push_back(std::string(record.begin(), record.end()) + "|" + memo + "|" + blob);
  }
  return image;
}

// The table Orders.qvlt (Name, Menge, Notiz memo, Bild blob) of kRecords
// records and an empty report table beside it.
void CreateTables(const String& Dir, bool SingleFile) {
  TKillSession session(Dir, SingleFile, 1, 101);
  ASSERT_NO_FATAL_FAILURE(CreateCheckReport(session.Services, u"Report.qvlt"));
  auto table = std::make_unique<TQvlBaseTable>(session.Services);
  table->SetFileName(u"Orders.qvlt");
  table->SetLevel(6);
  table->SetCapacity(1000);
  AddColumnOk(*table, u"Name", kQvlTypeString, 20);
  AddColumnOk(*table, u"Menge", kQvlTypeLongInt);
  AddColumnOk(*table, u"Notiz", kQvlTypeMemo);
  AddColumnOk(*table, u"Bild", kQvlTypeBlob);
  ASSERT_EQ(table->NewFile(session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
  for (int32_t r = 1; r <= kRecords; ++r) {
    ASSERT_EQ(table->AppendRecord(OrderRecord(*table, u"R" + IntToStr(r), r).data(), Values(std::to_string(r))), r);
  }
  ASSERT_EQ(table->Close(), 0);
}

bool Replace(TQvlBaseTable& Table, int32_t RecNo, const std::string& Token) {
  std::vector<uint8_t> before(static_cast<size_t>(Table.RecordSize()));
  if (Table.ReadRecord(RecNo, before.data()) != 0) return false;
  std::vector<uint8_t> after = before;
  Table.SetInt32(after.data(), 2, 100 + RecNo, false);
  return Table.ReplaceRecord(after.data(), before.data(), Values(Token), RecNo) == 0;
}

// The transaction: new values for three records (one of them twice), an
// append and a delete, with the pages written to the files on the way.
int RunChanges(TQvlBaseTable& Table) {
  if (!Replace(Table, 1, "new 1") || !Replace(Table, 2, "new 2")) return 20;
  if (Table.Flush(false) != 0) return 21;
  if (!Replace(Table, 1, "newer 1") || !Replace(Table, 4, "new 4")) return 22;
  if (Table.AppendRecord(OrderRecord(Table, u"N", 99).data(), Values("appended")) <= 0) return 23;
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  if (Table.ReadRecord(3, record.data()) != 0 || Table.DeleteRecord(record.data(), 3) != 0) return 24;
  return 0;
}

// How the transaction ends.
enum class TEnd { teCommit, teRollback };

// Ends the transaction as the catalog does: the changes reach the files,
// the log goes (or is undone), the write lock is given back.
int EndTransaction(TKillSession& Session, TQvlBaseTable& Table, TEnd End) {
  Session.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
  if (End == TEnd::teCommit) {
    if (Table.Flush(false) != 0) return 30;
    if (Table.CommitModifications() != 0) return 31;
  } else {
    if (Table.UndoModifications() != 0) return 32;
    if (Table.Flush(false) != 0) return 33;
  }
  while (Table.CountWriteLocks() > 0) Table.EndWrite();
  return Table.Close() == 0 ? 0 : 34;
}

// The child: the transaction, then its end killed at its KillAt-th write;
// without a kill point it writes the end's write count to CountFile.
int RunTransaction(const String& Dir, bool SingleFile, TEnd End, int32_t KillAt, const String& CountFile) {
  TKillSession session(Dir, SingleFile, 2, 202);
  auto table = session.Open();
  if (!table) return 10;
  session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  if (const int rc = RunChanges(*table); rc != 0) return rc;
  const int32_t start = session.Writes();
  if (KillAt > 0) session.KillAfter(KillAt);
  if (const int rc = EndTransaction(session, *table, End); rc != 0) return rc;
  if (KillAt > 0) ::raise(SIGKILL);
  std::ofstream(StringToUtf8(CountFile)) << session.Writes() - start;
  return 0;
}

class CommitKillTest : public ::testing::TestWithParam<std::tuple<bool, TEnd>> {
 protected:
  bool SingleFile() const { return std::get<0>(GetParam()); }
  TEnd End() const { return std::get<1>(GetParam()); }
  std::filesystem::path Dir() const { return StringToUtf8(Folder.Dir); }

  // The files as created, put back before each run.
  std::filesystem::path Saved() const { return StringToUtf8(Spare + u"/files"); }
  void Snapshot() { std::filesystem::copy(Dir(), Saved(), std::filesystem::copy_options::recursive); }
  void Restore() {
    std::filesystem::remove_all(Dir());
    std::filesystem::copy(Saved(), Dir(), std::filesystem::copy_options::recursive);
  }
  // Opens the table (undoing what a killed process left) and reads its
  // image and the check's findings.
  void Inspect(std::vector<std::string>& Image, std::vector<std::string>& Findings) {
    TKillSession session(Folder.Dir, SingleFile(), 1, 101);
    auto table = session.Open();
    ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
    Image = ImageOf(*table);
    auto report = std::make_unique<TQvlBaseTable>(session.Services);
    report->SetFileName(u"Report.qvlt");
    report->SetRights(kQvlRightsAccess);
    ASSERT_EQ(report->Open(false), 0);
    ASSERT_EQ(report->Setup(false), 0);
    EXPECT_EQ(table->Check(report.get(), TQvlProgressFunc()), 0);
    // Each finding once, with how often it was made.
    std::map<std::string, int> found;
    std::vector<uint8_t> row(static_cast<size_t>(report->RecordSize()));
    for (int32_t r = 1; r <= report->GetRecordCount(); ++r) {
      ASSERT_EQ(report->ReadRecord(r, row.data()), 0);
      String object, text;
      report->GetAsStringW(row.data(), 3, object);
      report->GetAsStringW(row.data(), 5, text);
      ++found[StringToUtf8(object + u": " + text)];
    }
    for (const auto& [text, times] : found) Findings.push_back(text + " (" + std::to_string(times) + ")");
    EXPECT_FALSE(session.LogExists());
    ASSERT_EQ(report->Close(), 0);
    ASSERT_EQ(table->Close(), 0);
  }

  TTableFolder Folder;
  String Spare = platform::os::CreateUniqueTempDir(u"commitkill");
  ~CommitKillTest() override { platform::os::DeleteTree(Spare); }
};

TEST_P(CommitKillTest, AKilledEndLeavesAWholeTransactionAndNoLostBlock) {
  platform::rtl::RandSeed(17);
  ASSERT_NO_FATAL_FAILURE(CreateTables(Folder.Dir, SingleFile()));
  Snapshot();
  std::vector<std::string> before, after, findings;
  ASSERT_NO_FATAL_FAILURE(Inspect(before, findings));
  ASSERT_EQ(findings, std::vector<std::string>{});
  const String countFile = Spare + u"/count.txt";
  {
    TForkedChild child([&] { return RunTransaction(Folder.Dir, SingleFile(), End(), 0, countFile); });
    ASSERT_EQ(child.Run(), 0);
  }
  ASSERT_NO_FATAL_FAILURE(Inspect(after, findings));
  ASSERT_EQ(findings, std::vector<std::string>{});
  ASSERT_EQ(after == before, End() == TEnd::teRollback);
  int32_t writes = 0;
  std::ifstream(StringToUtf8(countFile)) >> writes;
  ASSERT_GT(writes, 3);
  for (const int32_t at : KillPoints(writes)) {
    Restore();
    TForkedChild child([&] { return RunTransaction(Folder.Dir, SingleFile(), End(), at, String()); });
    ASSERT_EQ(child.Run(), 92) << "killed at write " << at;
    std::vector<std::string> image;
    findings.clear();
    ASSERT_NO_FATAL_FAILURE(Inspect(image, findings));
    EXPECT_TRUE(image == before || image == after) << "killed at write " << at << " of " << writes;
    EXPECT_EQ(findings, std::vector<std::string>{}) << "killed at write " << at << " of " << writes;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CommitKillTest, ::testing::Combine(::testing::Bool(), ::testing::Values(TEnd::teCommit, TEnd::teRollback)),
    [](const auto& Info) {
      return std::string(std::get<0>(Info.param) ? "SingleFile" : "Directory") +
             (std::get<1>(Info.param) == TEnd::teCommit ? "Commit" : "Rollback");
    });

}  // namespace commit_kill
}  // namespace
}  // namespace engine::table_test
