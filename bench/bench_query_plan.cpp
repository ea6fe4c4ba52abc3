// Query results against SQLite: 1,000,000 rows sorted on an unindexed
// column and read in that order (a result set with a sort order over a plan
// of one table, against SELECT k, v FROM s ORDER BY v), and a 100,000 x
// 100,000 equi-join through an index of the inner table (a plan with a
// linked join, against SELECT count(*) FROM a JOIN b ON b.ax = a.id with an
// index on b.ax). Both sides load the same rows before timing (SQLite: a
// file in the same folder, synchronous=OFF, one transaction); each side's
// best of three runs counts, and the row counts must agree. Arguments set
// the row counts (default 1,000,000 and 100,000).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/BenchDatabase.h"
#include "engine/sql/exec/QvlSqlLanguageServices.h"
#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/sql/plan/QvlResultSet.h"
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
using TClock = std::chrono::steady_clock;

constexpr int kRuns = 3;

double Since(TClock::time_point From) { return std::chrono::duration<double>(TClock::now() - From).count(); }

// The product passes 32 bits at a million rows, hence LL. 7919 and 1000003 share no factor, so up
// to 1,000,003 rows get distinct values in scattered order: row 1 gives 7919, row 126 gives 997794
// and row 127 wraps round to 5710.
int64_t SortValueOf(int32_t Row) { return Row * 7919LL % 1000003; }
// Every outer row has one partner, except every tenth, which has none.
int64_t PartnerOf(int32_t Row) { return Row % 10 == 0 ? -Row : Row; }

// -1 marks a part that did not finish. Main relies on it, so each early return can hand back
// whatever has been filled in so far.
struct TTimes {
  double Sort = -1;
  int64_t SortRows = -1;
  double Join = -1;
  int64_t JoinRows = -1;
};

// Inside the body the name Best means the parameter, the lowest time so far, which is updated in
// place. A negative value counts as no time yet.
void Best(double& Best, double Seconds) {
  if (Best < 0 || Seconds < Best) Best = Seconds;
}

// ---------------------------------------------------------------- ours

class TOurs {
 public:
  explicit TOurs(const String& Dir) : FDatabase(Dir) {}

  engine::TQvlCatalog& Catalog() { return FDatabase.Catalog(); }
  bool Ok() const { return FDatabase.Ok(); }

  // A table of two LongInt columns filled with Rows rows; its index.
  engine::TQvlRltnIdx Create(const String& Name, const String& First, const String& Second, int32_t Rows,
                             int64_t (*FirstOf)(int32_t), int64_t (*SecondOf)(int32_t)) {
    using namespace engine;
    TQvlColumnDefs columns;
    const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6);
    columns.Add(TQvlColumnDef::CreateColumnDef(First, integer, 0));
    columns.Add(TQvlColumnDef::CreateColumnDef(Second, integer, 0));
    // Every failure in this method is reported as index 0, which the callers test for.
    if (Catalog().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, Rows, columns, nullptr,
                              nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr) != 0)
      return 0;
    // Kept as a signed number first, so that zero or a negative code is caught before the cast to
    // an index.
    const int16_t idx = Catalog().TryOpenTable(Name, String(), kQvlRightsAccess, true, false);
    if (idx <= 0) return 0;
    TQvlAccessor& accessor = *Catalog().GetAccessor(static_cast<TQvlRltnIdx>(idx));
    TQvlRelation& relation = *accessor.Relation();
    // One write section covers the whole load, from before the first Append until after the last
    // Post.
    relation.WaitWrite();
    for (int32_t row = 1; row <= Rows; ++row) {
      if (accessor.Append() != 0) return 0;
      // The fields are numbered from 1 in the order the columns were added. The narrowing keeps
      // the value, as the generators used here stay within 32 bits for any 32-bit count of rows.
      accessor.WriteInt32(1, static_cast<int32_t>(FirstOf(row)), false);
      accessor.WriteInt32(2, static_cast<int32_t>(SecondOf(row)), false);
      if (accessor.Post() < 0) return 0;
    }
    relation.EndWrite();
    return static_cast<TQvlRltnIdx>(idx);
  }

 private:
  bench::TBenchDatabase FDatabase;
};

// Has the generators' signature so that it can be passed for columns that simply hold the row
// number.
int64_t Identity(int32_t Row) { return Row; }

TTimes RunOurs(const String& Dir, int32_t SortRows, int32_t JoinRows) {
  using namespace engine;
  TTimes times;
  // Both scopes are declared before the database object, so they are destroyed after it.
  TQvlEngineScope engineScope;
  TQvlSqlScope sqlScope;
  TOurs ours(Dir);
  if (!ours.Ok()) return times;
  TQvlCatalog& catalog = ours.Catalog();

  // Sorting: the result's rows in v order, every row read.
  const TQvlRltnIdx s = ours.Create(u"S", u"k", u"v", SortRows, Identity, SortValueOf);
  if (s == 0) return times;
  for (int run = 0; run < kRuns; ++run) {
    // Each run builds a new result set, so no sorted order is left over from the run before. All
    // of this building, up to Open, happens before the clock starts.
    auto result = std::make_unique<TQvlResultSet>(catalog, u"SimpleResultSet");
    auto accessors = std::make_unique<TQvlAccessorSet>(&catalog, false);
    accessors->AddAccessor(std::make_unique<TQvlAccessor>(catalog.GetRelation(s), u"Bench"));
    auto columns = std::make_unique<TQvlColumnDefs>();
    TQvlColumnOrigins origins(2);
    for (int16_t fieldNo = 1; fieldNo <= 2; ++fieldNo) {
      const TQvlColumnDef& base = catalog.GetRelation(s)->GetColumnDef(fieldNo);
      auto def = TQvlColumnDef::CreateColumnDef(base.Name, base.DataType, 0);
      // These two fields tie the result's column to the table and field it comes from; name and
      // type are taken from the base column.
      def->BaseRltnIdx = s;
      def->BaseFieldNo = fieldNo;
      columns->Add(std::move(def));
    }
    result->SetSchema(std::move(columns), std::move(origins));
    auto plan = std::make_unique<TQvlQueryExecutionPlan>(catalog);
    // The plan gets a plain pointer while the set is still held here. Moving the unique_ptr into
    // the result set next does not move the set itself, so the pointer stays good. Swapping the
    // two lines would pass null.
    plan->InitFromRelation(accessors.get(), s);
    result->SetAccessors(std::move(accessors));
    result->SetQueryExecutionPlan(std::move(plan));
    result->Open(false);
    const auto start = TClock::now();
    // Setting the order and recalculating are inside the timing, so the sort is paid for as well
    // as the reading.
    if (result->SetSortOrder(u"v") != 0 || result->Recalc() != 0) return times;
    int64_t rows = 0;
    int64_t checksum = 0;
    // One buffer, sized for a whole record, serves all the rows, so the loop allocates nothing
    // itself.
    std::vector<uint8_t> record(static_cast<size_t>(result->GetRecordSize()));
    for (int32_t recNo = result->GetFirstRecordNo(); recNo > 0; recNo = result->GetNextRecordNo(recNo)) {
      result->ReadRecord(recNo, record.data());
      int32_t v = 0;
      result->GetInt32(record.data(), 2, v);
      // Summing v makes each row's value really used. The sum shows nothing about the order of the
      // rows.
      checksum += v;
      ++rows;
    }
    Best(times.Sort, Since(start));
    // The loaded values of v are not negative, so a sum below zero means bad reads and turns the
    // row count into -1.
    times.SortRows = checksum >= 0 ? rows : -1;
  }

  // The join: A (id, x) with B (bid, ax) through an index on B.ax.
  const TQvlRltnIdx a = ours.Create(u"A", u"id", u"x", JoinRows, Identity, Identity);
  // With 100,000 rows, the 10,000 whose number is a multiple of ten carry a negative ax that
  // matches no id, so the join should find 90,000 pairs.
  const TQvlRltnIdx b = ours.Create(u"B", u"bid", u"ax", JoinRows, Identity, PartnerOf);
  if (a == 0 || b == 0) return times;
  if (catalog.GetRelation(b)->CreateIndex(u"ByAx", u"ax", false, JoinRows, {}) < 0) return times;
  TQvlAccessorSet accessors(&catalog, false);
  accessors.AddAccessor(std::make_unique<TQvlAccessor>(catalog.GetRelation(a), u"Bench"));
  accessors.AddAccessor(std::make_unique<TQvlAccessor>(catalog.GetRelation(b), u"Bench"));
  // The two definitions describe the two sides of the join key. They differ only in the second
  // value, 1 for A and 2 for B, as id is A's first column and ax is B's second.
  TQvlSortDef outer(u"");
  outer.LevelCount = 1;
  outer.Items[0] = TQvlSortDefItem{static_cast<uint8_t>(kQvlTypeLongInt), 1, 5, false};
  TQvlSortDef inner(u"");
  inner.LevelCount = 1;
  inner.Items[0] = TQvlSortDefItem{static_cast<uint8_t>(kQvlTypeLongInt), 2, 5, false};
  TQvlQueryExecutionPlan plan(catalog);
  // Both relations are added before the operator that joins them, and the build is closed before
  // the plan is used. The accessor set is declared earlier, so it outlives the plan.
  plan.BeginBuild(&accessors);
  plan.AddRelation(a);
  plan.AddRelation(b);
  plan.AddOperator(TQvlJoinType::tjtInnerJoin, a, b, outer, inner);
  plan.EndBuild();
  // The same set is passed to the wait and to the matching end, so both tables are held for
  // reading over all the runs and the wait is not timed.
  TQvlRltnIdxSet both;
  IncludeRltnIdx(both, a);
  IncludeRltnIdx(both, b);
  if (catalog.WaitReadFiles(both) < 0) return times;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = TClock::now();
    int64_t rows = 0;
    // The run before has read the plan to its end, so it must be reset before FindNext can deliver
    // the pairs again.
    plan.Reset();
    while (plan.FindNext()) ++rows;
    Best(times.Join, Since(start));
    times.JoinRows = rows;
  }
  catalog.EndReadFiles(both);
  return times;
}

// ---------------------------------------------------------------- SQLite

bool Exec(sqlite3* Db, const char* Sql) { return sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool Load(sqlite3* Db, const char* Insert, int32_t Rows, int64_t (*FirstOf)(int32_t), int64_t (*SecondOf)(int32_t)) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(Db, Insert, -1, &stmt, nullptr) != SQLITE_OK) return false;
  bool ok = true;
  // One prepared statement serves all the rows. It has to be reset after each step before new
  // values can be bound, and the first failed step ends the loop but still reaches the finalize.
  for (int32_t row = 1; row <= Rows && ok; ++row) {
    sqlite3_bind_int64(stmt, 1, FirstOf(row));
    sqlite3_bind_int64(stmt, 2, SecondOf(row));
    ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  return ok;
}

TTimes RunSqlite(const String& Dir, int32_t SortRows, int32_t JoinRows) {
  TTimes times;
  sqlite3* db = nullptr;
  // Simply appended, so Dir must end in a slash; main sees to that.
  const std::string path = platform::rtl::StringToUtf8(Dir) + "peer.db";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return times;
  // The chain stops at the first failure, so its order matters: tables first, then the loads
  // between BEGIN and COMMIT so that rows are not committed one by one, and the index last, built
  // over the finished table.
  const bool loaded = Exec(db, "PRAGMA synchronous=OFF") && Exec(db, "PRAGMA cache_size=-65536") &&
                      Exec(db, "CREATE TABLE s (k INTEGER, v INTEGER)") &&
                      Exec(db, "CREATE TABLE a (id INTEGER, x INTEGER)") &&
                      Exec(db, "CREATE TABLE b (bid INTEGER, ax INTEGER)") && Exec(db, "BEGIN") &&
                      Load(db, "INSERT INTO s VALUES (?, ?)", SortRows, Identity, SortValueOf) &&
                      Load(db, "INSERT INTO a VALUES (?, ?)", JoinRows, Identity, Identity) &&
                      Load(db, "INSERT INTO b VALUES (?, ?)", JoinRows, Identity, PartnerOf) &&
                      Exec(db, "COMMIT") && Exec(db, "CREATE INDEX b_ax ON b(ax)");
  if (loaded) {
    for (int run = 0; run < kRuns; ++run) {
      sqlite3_stmt* stmt = nullptr;
      // The clock starts before the statement is prepared, so SQLite's planning counts in its
      // time, here and in the join.
      const auto start = TClock::now();
      sqlite3_prepare_v2(db, "SELECT k, v FROM s ORDER BY v", -1, &stmt, nullptr);
      int64_t rows = 0;
      int64_t checksum = 0;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        // Result columns count from 0, so 1 is v, whereas the parameters bound in Load count from
        // 1.
        checksum += sqlite3_column_int64(stmt, 1);
        ++rows;
      }
      sqlite3_finalize(stmt);
      Best(times.Sort, Since(start));
      times.SortRows = checksum >= 0 ? rows : -1;
    }
    for (int run = 0; run < kRuns; ++run) {
      sqlite3_stmt* stmt = nullptr;
      const auto start = TClock::now();
      sqlite3_prepare_v2(db, "SELECT count(*) FROM a JOIN b ON b.ax = a.id", -1, &stmt, nullptr);
      // The query yields a single row holding the count, so one step runs the whole join.
      if (sqlite3_step(stmt) == SQLITE_ROW) times.JoinRows = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
      Best(times.Join, Since(start));
    }
  }
  // Each statement has been finalized by now, which sqlite3_close needs in order to close the
  // connection.
  sqlite3_close(db);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t sortRows = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  const int32_t joinRows = argc > 2 ? std::atoi(argv[2]) : 100'000;
  String dir = platform::os::CreateUniqueTempDir(u"bench_query_plan");
  if (dir.empty() || dir.back() != u'/') dir += u'/';
  const TTimes ours = RunOurs(dir, sortRows, joinRows);
  const TTimes peer = RunSqlite(dir, sortRows, joinRows);
  platform::os::DeleteTree(dir);
  std::printf("SQLite runs with synchronous=OFF; rows loaded before timing; best of %d runs each\n", kRuns);
  std::printf("sort %d rows on an unindexed column and read them: ours %.3f s, SQLite %.3f s (rows %lld / %lld)\n",
              sortRows, ours.Sort, peer.Sort, static_cast<long long>(ours.SortRows),
              static_cast<long long>(peer.SortRows));
  std::printf("join %d x %d through an index: ours %.3f s, SQLite %.3f s (rows %lld / %lld)\n", joinRows, joinRows,
              ours.Join, peer.Join, static_cast<long long>(ours.JoinRows), static_cast<long long>(peer.JoinRows));
  // The times are tested as well as the counts, because two failed sides would both report -1 rows
  // and seem to agree.
  if (ours.Sort < 0 || peer.Sort < 0 || ours.Join < 0 || peer.Join < 0 || ours.SortRows != peer.SortRows ||
      ours.JoinRows != peer.JoinRows) {
    std::printf("the runs failed or disagree\n");
    return 1;
  }
  std::printf("sort ratio: %.2f\n", ours.Sort / peer.Sort);
  std::printf("join ratio: %.2f\n", ours.Join / peer.Join);
  // Dividing the summed times lets the longer part weigh more. Sorts of 1.0 and 0.5 s with joins
  // of 0.1 and 0.2 s give 1.1 / 0.7 = 1.57, not the mean of 2.00 and 0.50.
  std::printf("ratio: %.2f\n", (ours.Sort + ours.Join) / (peer.Sort + peer.Join));
  return 0;
}
