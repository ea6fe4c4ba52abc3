// A prepared search condition over every row of a base table against SQLite:
// b * 2 + a > :P1 AND c LIKE 'ab%' evaluated through the table's record
// accessor for each row, against SELECT count(*) with the same WHERE on the
// same rows in SQLite (a file in the same folder, synchronous=OFF, a
// prepared statement); both have a 64 MB page cache. Both count the rows; a
// mismatch is a fault. The rows are loaded before timing; the two sides take
// turns scan by scan, so that both meet the same load of the machine, and
// each side's best of three scans counts.
// An argument sets the row count (default 1,000,000).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/BenchDatabase.h"
#include "bench/BenchPeer.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlSession.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "engine/storage/types/QvlStringType.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;
using bench::Exec;
using bench::Since;
using bench::TClock;

constexpr int64_t kThreshold = 1000;
constexpr int kRuns = 3;

int64_t AOf(int32_t Row) { return Row * 7919LL % 1000; }
int64_t BOf(int32_t Row) { return Row * 31LL % 977; }
// Lower-case texts, a third of them starting with "ab".
std::string COf(int32_t Row) {
  static const char* const kPrefixes[] = {"ab", "ba", "xab"};
  return kPrefixes[Row % 3] + std::to_string(Row * 13 % 100003);
}

class TParameters : public engine::TQvlSyntaxNodeVisitor {
 public:
  explicit TParameters(engine::TQvlSqlVariableList& Variables) : FVariables(Variables) {}
  bool PerformOperation(engine::TQvlSyntaxNode& Node) override {
    if (auto* factor = dynamic_cast<engine::TQvlSimpleFactor*>(&Node))
      factor->SetVariables(&FVariables);
    return true;
  }

 private:
  engine::TQvlSqlVariableList& FVariables;
};

// Our side: the table and the prepared condition, kept for the timed runs.
class TOurs {
 public:
  // The same 64 MB page cache as the peer's.
  explicit TOurs(const String& Dir) : FDatabase(Dir, 65536) {}
  ~TOurs() {
    if (FReading) FAccessor->Relation()->EndRead();
  }
  TOurs(const TOurs&) = delete;
  TOurs& operator=(const TOurs&) = delete;

  bool Load(int32_t Rows, double& LoadSeconds) {
    using namespace engine;
    if (!FDatabase.Ok()) return false;
    TQvlCatalog& catalog = FDatabase.Catalog();
    TQvlColumnDefs columns;
    columns.Add(TQvlColumnDef::CreateColumnDef(
        u"a", TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6), 0));
    columns.Add(TQvlColumnDef::CreateColumnDef(
        u"b", TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6), 0));
    const TQvlDataType* text = TQvlDataType::GetStringType(kQvlTypeString, false, 20, String(), 6);
    columns.Add(TQvlColumnDef::CreateColumnDef(u"c", text, 0));
    FAccessor = FDatabase.CreateTable(u"T", columns, Rows);
    if (FAccessor == nullptr) return false;
    TQvlAccessor& accessor = *FAccessor;

    const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeInt64, false, 6);
    const auto load = TClock::now();
    for (int32_t row = 1; row <= Rows; ++row) {
      TQvlDataValue a, b, c;
      integer->SetInteger(a, AOf(row));
      integer->SetInteger(b, BOf(row));
      text->SetAnsiString(c, COf(row));
      if (accessor.Append() != 0 || accessor.SetValue(1, a, *integer) != 0 ||
          accessor.SetValue(2, b, *integer) != 0 || accessor.SetValue(3, c, *text) != 0 ||
          accessor.Post() != 0)
        return false;
    }
    LoadSeconds = Since(load);

    FContext = std::make_unique<TQplContext>(nullptr, FDatabase.Accessors());
    // The statement's parameter, untyped until the comparison types it.
    FVariables.AddVariable(std::make_unique<TQvlSqlVariable>(u"P1", nullptr));
    TSqlParser parser;
    parser.SetStatementText(u"b * 2 + a > :P1 AND c LIKE 'ab%'");
    FCondition = parser.ParseCondition(&catalog);
    FCondition->Optimize();
    TParameters bind(FVariables);
    FCondition->TraverseDepthFirst(bind);
    FCondition->Prepare(FContext.get(), {}, TQvlOuterReferenceCallback());
    TQvlSqlVariable* p1 = FVariables.FindVariable(u"P1");
    TQvlDataValue threshold;
    p1->DataType()->SetInteger(threshold, kThreshold);
    p1->SetValue(threshold, p1->DataType());

    // A query reads under the read lock of its tables for the whole run.
    FReading = accessor.Relation()->WaitRead() >= 0;
    return FReading;
  }

  void Run(double& Seconds, int64_t& Count) {
    const auto start = TClock::now();
    Count = 0;
    for (int16_t r = FAccessor->First(); r == 0; r = FAccessor->Next())
      if (FCondition->Evaluate()) ++Count;
    Seconds = Since(start);
  }

  // The same walk through the accessor without the condition; -1 when it
  // did not reach every row.
  double Walk(int32_t Rows) {
    const auto start = TClock::now();
    int64_t walked = 0;
    for (int16_t r = FAccessor->First(); r == 0; r = FAccessor->Next()) ++walked;
    const double seconds = Since(start);
    return walked == Rows ? seconds : -1;
  }

 private:
  engine::TQvlEngineScope FEngineScope;
  bench::TBenchDatabase FDatabase;
  engine::TQvlAccessor* FAccessor = nullptr;
  std::unique_ptr<engine::TQplContext> FContext;
  engine::TQvlSqlVariableList FVariables;
  std::unique_ptr<engine::TQvlSearchCondition> FCondition;
  bool FReading = false;
};

// SQLite's side: the same rows, the count statement prepared.
class TPeer {
 public:
  explicit TPeer(const String& Dir)
      : FPeer(bench::OpenPeerDatabase(platform::rtl::StringToUtf8(Dir) + "peer.db")) {}
  ~TPeer() { sqlite3_finalize(FCount); }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  bool Load(int32_t Rows, double& LoadSeconds) {
    sqlite3* db = FPeer.get();
    if (db == nullptr ||
        !Exec(db, "CREATE TABLE t (a INTEGER NOT NULL, b INTEGER NOT NULL, c VARCHAR(20) NOT NULL)"))
      return false;
    const auto load = TClock::now();
    sqlite3_stmt* insert = nullptr;
    if (!Exec(db, "BEGIN") ||
        sqlite3_prepare_v2(db, "INSERT INTO t (a, b, c) VALUES (?1, ?2, ?3)", -1, &insert, nullptr) !=
            SQLITE_OK)
      return false;
    bool inserted = true;
    for (int32_t row = 1; row <= Rows && inserted; ++row) {
      const std::string c = COf(row);
      sqlite3_bind_int64(insert, 1, AOf(row));
      sqlite3_bind_int64(insert, 2, BOf(row));
      sqlite3_bind_text(insert, 3, c.c_str(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
      inserted = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (!inserted || !Exec(db, "COMMIT")) return false;
    LoadSeconds = Since(load);
    return sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE b * 2 + a > ?1 AND c LIKE 'ab%'", -1, &FCount,
                              nullptr) == SQLITE_OK;
  }

  bool Run(double& Seconds, int64_t& Count) {
    const auto start = TClock::now();
    sqlite3_bind_int64(FCount, 1, kThreshold);
    if (sqlite3_step(FCount) != SQLITE_ROW) return false;
    Count = sqlite3_column_int64(FCount, 0);
    sqlite3_reset(FCount);
    Seconds = Since(start);
    return true;
  }

 private:
  bench::TPeerDatabase FPeer;
  sqlite3_stmt* FCount = nullptr;
};


}  // namespace

int main(int argc, char** argv) {
  const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  String dir = platform::os::CreateUniqueTempDir(u"bench_sql_condition");
  if (dir.empty() || dir.back() != u'/') dir += u'/';
  double ourLoad = 0, peerLoad = 0;
  bench::TBestRun ours, peer;
  double walk = -1;
  {
    TOurs ourSide(dir);
    TPeer peerSide(dir);
    if (ourSide.Load(rows, ourLoad) && peerSide.Load(rows, peerLoad)) {
      for (int run = 0; run < kRuns; ++run) {
        const double seconds = ourSide.Walk(rows);
        if (seconds > 0 && (walk < 0 || seconds < walk)) walk = seconds;
      }
      // The sides take turns, so that both meet the same load of the machine.
      for (int run = 0; run < kRuns; ++run) {
        double seconds = 0;
        int64_t count = 0;
        ourSide.Run(seconds, count);
        ours.Take(seconds, count);
        std::printf("run %d: ours %.4f s", run + 1, seconds);
        if (peerSide.Run(seconds, count)) peer.Take(seconds, count);
        std::printf(", SQLite %.4f s\n", seconds);
      }
    }
  }
  platform::os::DeleteTree(dir);
  std::printf("rows: %d (loaded in %.2f s ours, %.2f s SQLite; 64 MB page cache each; the runs "
              "alternate, best of %d each)\n",
              rows, ourLoad, peerLoad, kRuns);
  std::printf("ours:   %.4f s, %lld rows (the walk through the accessor alone: %.4f s)\n",
              ours.Seconds, static_cast<long long>(ours.Count), walk);
  std::printf("SQLite: %.4f s, %lld rows\n", peer.Seconds, static_cast<long long>(peer.Count));
  if (ours.Seconds <= 0 || peer.Seconds <= 0 || ours.Count != peer.Count) {
    std::printf("FAILED: the runs did not complete or their counts differ\n");
    return 1;
  }
  std::printf("ratio: %.2f\n", ours.Seconds / peer.Seconds);
  return 0;
}
