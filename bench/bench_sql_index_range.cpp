// A SQL filter narrowed to an index range against SQLite: the condition
// b >= 20000 AND b < 30000 on an indexed column of a base table, its best
// index and key range chosen by the condition's index choice, the rows
// counted through the table's record accessor (which still tests the
// filter), against SELECT count(*) with the same WHERE over the same rows
// in SQLite with an index on b (a file in the same folder,
// synchronous=OFF, a prepared statement); both have a 64 MB page cache.
// Both count the rows; a mismatch is a fault. Rows and indexes are built
// before timing; the two sides take turns run by run, so that both meet the
// same load of the machine, and each side's best of three runs counts. An
// argument sets the row count (default 1,000,000).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/BenchDatabase.h"
#include "bench/BenchPeer.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/plan/QplDatabase.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlSession.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;
using bench::Exec;
using bench::Since;
using bench::TClock;

constexpr int64_t kLow = 20000;
constexpr int64_t kHigh = 30000;
constexpr int kRuns = 3;

int64_t AOf(int32_t Row) { return Row * 7919LL % 1000; }
int64_t BOf(int32_t Row) { return Row * 31LL % 100003; }

// Our side: the table, its index and the filter, kept for the timed runs.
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
    const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeInt64, false, 6);
    TQvlColumnDefs columns;
    columns.Add(TQvlColumnDef::CreateColumnDef(u"a", integer, 0));
    columns.Add(TQvlColumnDef::CreateColumnDef(u"b", integer, 0));
    FAccessor = FDatabase.CreateTable(u"T", columns, Rows);
    if (FAccessor == nullptr) return false;
    TQvlAccessor& accessor = *FAccessor;
    TQvlRelation* relation = accessor.Relation();
    FRltnIdx = accessor.RltnIdx();

    const auto load = TClock::now();
    for (int32_t row = 1; row <= Rows; ++row) {
      TQvlDataValue a, b;
      integer->SetInteger(a, AOf(row));
      integer->SetInteger(b, BOf(row));
      if (accessor.Append() != 0 || accessor.SetValue(1, a, *integer) != 0 ||
          accessor.SetValue(2, b, *integer) != 0 || accessor.Post() != 0)
        return false;
    }
    if (relation->CreateIndex(u"ByB", u"b", false, Rows, {}) < 0) return false;
    LoadSeconds = Since(load);

    FContext = std::make_unique<TQplContext>(nullptr, FDatabase.Accessors());
    const String text = u"b >= " + platform::rtl::IntToStr(kLow) + u" AND b < " +
                        platform::rtl::IntToStr(kHigh);
    auto filter = std::make_unique<TQvlSqlCondition>(text, nullptr, FContext.get());
    filter->Prepare(RltnIdxSetOf(FRltnIdx), FRltnIdx, {});
    accessor.SetFilter(std::move(filter));
    // A query reads under the read lock of its tables for the whole run.
    FReading = relation->WaitRead() >= 0;
    return FReading;
  }

  // The index choice, range and filtered scan; false when it failed.
  bool Run(double& Seconds, int64_t& Count) {
    using namespace engine;
    TQvlAccessor& accessor = *FAccessor;
    const auto start = TClock::now();
    TQvlLongIndexInfo lower;
    TQvlLongIndexInfo upper;
    const TQvlIndexNo indexNo = accessor.Filter()->FindBestIndexAndBounds(FRltnIdx, &lower, &upper);
    if (indexNo < 0) return false;
    accessor.SetAccess(static_cast<TQvlSortNo>(indexNo), false);
    accessor.SetRange(indexNo, lower.Item.data(), upper.Item.data());
    Count = 0;
    for (int16_t r = accessor.First(); r == 0; r = accessor.Next()) ++Count;
    Seconds = Since(start);
    return true;
  }

  // The range alone, without testing the filter: how much of the time is
  // the filter's. The filter stays off afterwards.
  double Walk() {
    FilterOff();
    const auto start = TClock::now();
    int64_t walked = 0;
    for (int16_t r = FAccessor->First(); r == 0; r = FAccessor->Next()) ++walked;
    const double seconds = Since(start);
    return walked > 0 ? seconds : -1;
  }

 private:
  void FilterOff() {
    if (!FFilterOff) FKept = FAccessor->ExchangeFilter(nullptr);
    FFilterOff = true;
  }

  engine::TQvlEngineScope FEngineScope;
  bench::TBenchDatabase FDatabase;
  std::unique_ptr<engine::TQplContext> FContext;
  engine::TQvlAccessor* FAccessor = nullptr;
  engine::TQvlRltnIdx FRltnIdx = 0;
  bool FReading = false;
  bool FFilterOff = false;
  std::unique_ptr<engine::TQvlCondition> FKept;
};

// SQLite's side: the same rows and index, the count statement prepared.
class TPeer {
 public:
  explicit TPeer(const String& Dir)
      : FPeer(bench::OpenPeerDatabase(platform::rtl::StringToUtf8(Dir) + "peer.db")) {}
  ~TPeer() { sqlite3_finalize(FCount); }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  bool Load(int32_t Rows, double& LoadSeconds) {
    sqlite3* db = FPeer.get();
    if (db == nullptr || !Exec(db, "CREATE TABLE t (a INTEGER NOT NULL, b INTEGER NOT NULL)")) return false;
    const auto load = TClock::now();
    sqlite3_stmt* insert = nullptr;
    if (!Exec(db, "BEGIN") ||
        sqlite3_prepare_v2(db, "INSERT INTO t (a, b) VALUES (?1, ?2)", -1, &insert, nullptr) != SQLITE_OK)
      return false;
    bool inserted = true;
    for (int32_t row = 1; row <= Rows && inserted; ++row) {
      sqlite3_bind_int64(insert, 1, AOf(row));
      sqlite3_bind_int64(insert, 2, BOf(row));
      inserted = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (!inserted || !Exec(db, "COMMIT") || !Exec(db, "CREATE INDEX t_b ON t (b)")) return false;
    LoadSeconds = Since(load);
    return sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE b >= ?1 AND b < ?2", -1, &FCount, nullptr) ==
           SQLITE_OK;
  }

  bool Run(double& Seconds, int64_t& Count) {
    const auto start = TClock::now();
    sqlite3_bind_int64(FCount, 1, kLow);
    sqlite3_bind_int64(FCount, 2, kHigh);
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
  String dir = platform::os::CreateUniqueTempDir(u"bench_sql_index_range");
  if (dir.empty() || dir.back() != u'/') dir += u'/';
  double ourLoad = 0, peerLoad = 0;
  bench::TBestRun ours, peer;
  double walk = -1;
  {
    TOurs ourSide(dir);
    TPeer peerSide(dir);
    if (ourSide.Load(rows, ourLoad) && peerSide.Load(rows, peerLoad)) {
      // The sides take turns, so that both meet the same load of the machine.
      for (int run = 0; run < kRuns; ++run) {
        double seconds = 0;
        int64_t count = 0;
        if (ourSide.Run(seconds, count)) ours.Take(seconds, count);
        std::printf("run %d: ours %.4f s", run + 1, seconds);
        if (peerSide.Run(seconds, count)) peer.Take(seconds, count);
        std::printf(", SQLite %.4f s\n", seconds);
      }
      for (int run = 0; run < kRuns; ++run) {
        const double seconds = ourSide.Walk();
        if (seconds > 0 && (walk < 0 || seconds < walk)) walk = seconds;
      }
    }
  }
  platform::os::DeleteTree(dir);
  std::printf("rows: %d (loaded and indexed in %.2f s ours, %.2f s SQLite; 64 MB page cache each; "
              "the runs alternate, best of %d each)\n",
              rows, ourLoad, peerLoad, kRuns);
  std::printf("ours:   %.4f s, %lld rows (index choice, range and filtered scan; the range walked "
              "alone: %.4f s)\n",
              ours.Seconds, static_cast<long long>(ours.Count), walk);
  std::printf("SQLite: %.4f s, %lld rows\n", peer.Seconds, static_cast<long long>(peer.Count));
  if (ours.Seconds <= 0 || peer.Seconds <= 0 || ours.Count != peer.Count) {
    std::printf("FAILED: the runs did not complete or their counts differ\n");
    return 1;
  }
  std::printf("ratio: %.2f\n", ours.Seconds / peer.Seconds);
  return 0;
}
