// A SQL filter narrowed to an index range against SQLite: the condition
// b >= 20000 AND b < 30000 on an indexed column of a base table, its best
// index and key range chosen by the condition's index choice, the rows
// counted through the table's record accessor (which still tests the
// filter), against SELECT count(*) with the same WHERE over the same rows
// in SQLite with an index on b (a file in the same folder,
// synchronous=OFF, 64 MB cache, a prepared statement). Both count the rows;
// a mismatch is a fault. Rows and indexes are built before timing; each
// side's best of three runs counts. An argument sets the row count
// (default 1,000,000).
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

struct TResult {
  double Seconds = -1;
  int64_t Count = -1;
  // Our side only: the same range walked without testing the filter.
  double WalkSeconds = -1;
};

TResult RunOurs(const String& Dir, int32_t Rows, double& LoadSeconds) {
  using namespace engine;
  TResult result;
  TQvlEngineScope engineScope;
  bench::TBenchDatabase database(Dir);
  {
    if (!database.Ok()) return result;
    const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeInt64, false, 6);
    TQvlColumnDefs columns;
    columns.Add(TQvlColumnDef::CreateColumnDef(u"a", integer, 0));
    columns.Add(TQvlColumnDef::CreateColumnDef(u"b", integer, 0));
    TQvlAccessor* table = database.CreateTable(u"T", columns, Rows);
    if (table == nullptr) return result;
    TQvlAccessor& accessor = *table;
    TQvlRelation* relation = accessor.Relation();
    const TQvlRltnIdx rltnIdx = accessor.RltnIdx();

    const auto load = TClock::now();
    for (int32_t row = 1; row <= Rows; ++row) {
      TQvlDataValue a, b;
      integer->SetInteger(a, AOf(row));
      integer->SetInteger(b, BOf(row));
      if (accessor.Append() != 0 || accessor.SetValue(1, a, *integer) != 0 ||
          accessor.SetValue(2, b, *integer) != 0 || accessor.Post() != 0)
        return result;
    }
    if (relation->CreateIndex(u"ByB", u"b", false, Rows, {}) < 0) return result;
    LoadSeconds = Since(load);

    TQplContext context(nullptr, database.Accessors());
    const String text = u"b >= " + platform::rtl::IntToStr(kLow) + u" AND b < " +
                        platform::rtl::IntToStr(kHigh);
    auto filter = std::make_unique<TQvlSqlCondition>(text, nullptr, &context);
    filter->Prepare(RltnIdxSetOf(rltnIdx), rltnIdx, {});
    accessor.SetFilter(std::move(filter));

    // A query reads under the read lock of its tables for the whole run.
    if (relation->WaitRead() < 0) return result;
    for (int run = 0; run < kRuns; ++run) {
      const auto start = TClock::now();
      TQvlLongIndexInfo lower;
      TQvlLongIndexInfo upper;
      const TQvlIndexNo indexNo =
          accessor.Filter()->FindBestIndexAndBounds(rltnIdx, &lower, &upper);
      if (indexNo < 0) break;
      accessor.SetAccess(static_cast<TQvlSortNo>(indexNo), false);
      accessor.SetRange(indexNo, lower.Item.data(), upper.Item.data());
      int64_t count = 0;
      for (int16_t r = accessor.First(); r == 0; r = accessor.Next()) ++count;
      const double seconds = Since(start);
      if (result.Seconds < 0 || seconds < result.Seconds) result.Seconds = seconds;
      result.Count = count;
    }
    // The range alone: how much of the time is the filter's.
    auto kept = accessor.ExchangeFilter(nullptr);
    for (int run = 0; run < kRuns; ++run) {
      const auto start = TClock::now();
      int64_t walked = 0;
      for (int16_t r = accessor.First(); r == 0; r = accessor.Next()) ++walked;
      const double seconds = Since(start);
      if (walked > 0 && (result.WalkSeconds < 0 || seconds < result.WalkSeconds))
        result.WalkSeconds = seconds;
    }
    relation->EndRead();
  }
  return result;
}

TResult RunSqlite(const String& Dir, int32_t Rows, double& LoadSeconds) {
  TResult result;
  const bench::TPeerDatabase peer = bench::OpenPeerDatabase(platform::rtl::StringToUtf8(Dir) + "peer.db");
  sqlite3* db = peer.get();
  if (db == nullptr || !Exec(db, "CREATE TABLE t (a INTEGER NOT NULL, b INTEGER NOT NULL)"))
    return result;
  const auto load = TClock::now();
  sqlite3_stmt* insert = nullptr;
  if (!Exec(db, "BEGIN") ||
      sqlite3_prepare_v2(db, "INSERT INTO t (a, b) VALUES (?1, ?2)", -1, &insert, nullptr) !=
          SQLITE_OK)
    return result;
  for (int32_t row = 1; row <= Rows; ++row) {
    sqlite3_bind_int64(insert, 1, AOf(row));
    sqlite3_bind_int64(insert, 2, BOf(row));
    if (sqlite3_step(insert) != SQLITE_DONE) return result;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (!Exec(db, "COMMIT") || !Exec(db, "CREATE INDEX t_b ON t (b)")) return result;
  LoadSeconds = Since(load);

  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE b >= ?1 AND b < ?2", -1, &count,
                         nullptr) != SQLITE_OK)
    return result;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = TClock::now();
    sqlite3_bind_int64(count, 1, kLow);
    sqlite3_bind_int64(count, 2, kHigh);
    if (sqlite3_step(count) != SQLITE_ROW) break;
    const int64_t n = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    const double seconds = Since(start);
    if (result.Seconds < 0 || seconds < result.Seconds) result.Seconds = seconds;
    result.Count = n;
  }
  sqlite3_finalize(count);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  String dir = platform::os::CreateUniqueTempDir(u"bench_sql_index_range");
  if (dir.empty() || dir.back() != u'/') dir += u'/';
  double ourLoad = 0, peerLoad = 0;
  const TResult ours = RunOurs(dir, rows, ourLoad);
  const TResult peer = RunSqlite(dir, rows, peerLoad);
  platform::os::DeleteTree(dir);
  std::printf("rows: %d (loaded and indexed in %.2f s ours, %.2f s SQLite)\n", rows, ourLoad,
              peerLoad);
  std::printf("ours:   %.4f s, %lld rows (index choice, range and filtered scan; the range walked "
              "alone: %.4f s)\n",
              ours.Seconds, static_cast<long long>(ours.Count), ours.WalkSeconds);
  std::printf("SQLite: %.4f s, %lld rows\n", peer.Seconds, static_cast<long long>(peer.Count));
  if (ours.Seconds <= 0 || peer.Seconds <= 0 || ours.Count != peer.Count) {
    std::printf("FAILED: the runs did not complete or their counts differ\n");
    return 1;
  }
  std::printf("ratio: %.2f\n", ours.Seconds / peer.Seconds);
  return 0;
}
