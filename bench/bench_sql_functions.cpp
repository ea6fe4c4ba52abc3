// Three SQL functions over every row of a base table against SQLite:
// UPPER(c), SUBSTRING(c FROM 2 FOR 5) and SUM(b). Ours: the prepared
// expression calculated through the table's record accessor for each row
// (SUM fed row by row as an aggregate); SQLite: SELECT upper(c),
// SELECT substr(c, 2, 5) stepped row by row and SELECT sum(b), on the same
// rows in a file in the same folder (synchronous=OFF, 64 MB cache). Both
// sides add up the lengths of the texts they produce (and give the sum);
// a mismatch is a fault. Each side's best of three runs counts. An argument
// sets the row count (default 1,000,000).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/BenchDatabase.h"
#include "bench/BenchPeer.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlExpression.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/types/QvlStringType.h"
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

// Each function is timed this many times on each side, and Keep retains the shortest of them.
constexpr int kRuns = 3;
constexpr int kFunctions = 3;
// Entry f here and entry f of kPeer must stay the same function, since main compares them by
// index. SUM has to remain at index 2, because RunSqlite treats f == 2 as the aggregate.
const char16_t* const kOurs[kFunctions] = {u"UPPER(c)", u"SUBSTRING(c FROM 2 FOR 5)", u"SUM(b)"};
const char* const kPeer[kFunctions] = {"SELECT upper(c) FROM t", "SELECT substr(c, 2, 5) FROM t",
                                       "SELECT sum(b) FROM t"};

// The 31LL factor makes the product 64-bit, so it cannot overflow for an int32_t row. Row 32 gives
// 992 % 977 = 15, and the values repeat after 977 rows. Both sides load from this function, which
// is why their sums can be compared.
int64_t BOf(int32_t Row) { return Row * 31LL % 977; }
// Mixed-case texts of 6 to 12 characters.
std::string COf(int32_t Row) {
  // Row 1 gives "bA" + "qrs" + "13" = "bAqrs13", whose characters 2 to 6 are "Aqrs1". The texts
  // are plain ASCII, so byte lengths and character lengths agree between the two sides.
  static const char* const kPrefixes[] = {"Ab", "bA", "xaB"};
  return kPrefixes[Row % 3] + std::string("qrs") + std::to_string(Row * 13 % 1000003);
}

// Per function: the best time and the checked figure (total text length,
// or the sum).
struct TResult {
  // -1 marks a function that was not measured. A side that returns early leaves it in place, and
  // main takes a time of zero or less as a failure, so two untouched figures of -1 do not pass as
  // a match.
  double Seconds[kFunctions] = {-1, -1, -1};
  int64_t Figure[kFunctions] = {-1, -1, -1};
};

void Keep(TResult& Result, int Function, double Seconds, int64_t Figure) {
  if (Result.Seconds[Function] < 0 || Seconds < Result.Seconds[Function])
    Result.Seconds[Function] = Seconds;
  // The figure is overwritten by each run, so the one main compares comes from the last run and
  // not necessarily from the fastest.
  Result.Figure[Function] = Figure;
}

// Loads the table, then prepares each expression once and evaluates it over a full scan in each of
// the runs. On a failure it returns what has been measured so far.
TResult RunOurs(const String& Dir, int32_t Rows) {
  using namespace engine;
  TResult result;
  // Declared before the database, so it is destroyed after it.
  TQvlEngineScope engineScope;
  bench::TBenchDatabase database(Dir);
  {
    if (!database.Ok()) return result;
    TQvlCatalog& catalog = database.Catalog();
    TQvlColumnDefs columns;
    columns.Add(TQvlColumnDef::CreateColumnDef(
        u"b", TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6), 0));
    const TQvlDataType* text = TQvlDataType::GetStringType(kQvlTypeString, false, 20, String(), 6);
    columns.Add(TQvlColumnDef::CreateColumnDef(u"c", text, 0));
    TQvlAccessor* table = database.CreateTable(u"T", columns, Rows);
    if (table == nullptr) return result;
    TQvlAccessor& accessor = *table;

    // The value for b is built as kQvlTypeInt64 although the column is kQvlTypeLongInt. SetValue
    // is therefore given the type of the value along with the value itself.
    const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeInt64, false, 6);
    for (int32_t row = 1; row <= Rows; ++row) {
      TQvlDataValue b, c;
      integer->SetInteger(b, BOf(row));
      text->SetAnsiString(c, COf(row));
      // Columns are numbered from 1 in the order they were added. The chain stops at the first
      // call that does not return 0, so a row is posted only when both of its values were set.
      if (accessor.Append() != 0 || accessor.SetValue(1, b, *integer) != 0 ||
          accessor.SetValue(2, c, *text) != 0 || accessor.Post() != 0)
        return result;
    }

    TQplContext context(nullptr, database.Accessors());
    // A query reads under the read lock of its tables for the whole run.
    TQvlRelation* relation = accessor.Relation();
    // From here to EndRead nothing returns early, so the lock taken once is released once.
    if (relation->WaitRead() < 0) return result;
    for (int f = 0; f < kFunctions; ++f) {
      TSqlParser parser;
      parser.SetStatementText(kOurs[f]);
      parser.InitParsing(&catalog);
      auto expression = parser.ParseExpression();
      parser.ParseEnd();
      // Prepare must come before the type is asked for and before any row is calculated. Parsing
      // and preparing happen once per function, outside the timed part.
      expression->Prepare(&context, {}, TQvlOuterReferenceCallback());
      const TQvlDataType* type = expression->DataType();
      // Null when the result is not a string type. It is used only in the row-by-row branch below,
      // where the text lengths are added.
      const auto* textType = dynamic_cast<const TQvlStringType*>(type);
      for (int run = 0; run < kRuns; ++run) {
        TQvlDataValue value;
        int64_t figure = 0;
        const auto start = TClock::now();
        if (expression->IsAggregated()) {
          // The same expression object serves all runs, so the sum has to start afresh each time.
          expression->ResetAggregations();
          for (int16_t r = accessor.First(); r == 0; r = accessor.Next())
            expression->CalcAggregations();
          expression->Calculate(value);
          figure = type->GetInteger(value);
        } else {
          // Next goes on while it returns 0. Any other result ends the scan, and a scan cut short
          // shows up as a differing figure.
          for (int16_t r = accessor.First(); r == 0; r = accessor.Next()) {
            expression->Calculate(value);
            figure += textType->GetLength(value);
          }
        }
        // The time is read here, before the value is released, so the release is not counted.
        Keep(result, f, Since(start), figure);
        type->DoneValue(value);
      }
    }
    relation->EndRead();
  }
  return result;
}

// Mirrors RunOurs: the same rows from BOf and COf, one prepared statement per function, and early
// return with the unmeasured entries left at -1.
TResult RunSqlite(const String& Dir, int32_t Rows) {
  TResult result;
  const bench::TPeerDatabase peer = bench::OpenPeerDatabase(platform::rtl::StringToUtf8(Dir) + "peer.db");
  sqlite3* db = peer.get();
  if (db == nullptr || !Exec(db, "CREATE TABLE t (b INTEGER NOT NULL, c VARCHAR(20) NOT NULL)"))
    return result;
  sqlite3_stmt* insert = nullptr;
  // One transaction spans all the inserts, which spares SQLite a commit for each row.
  if (!Exec(db, "BEGIN") ||
      sqlite3_prepare_v2(db, "INSERT INTO t (b, c) VALUES (?1, ?2)", -1, &insert, nullptr) !=
          SQLITE_OK)
    return result;
  for (int32_t row = 1; row <= Rows; ++row) {
    const std::string c = COf(row);
    sqlite3_bind_int64(insert, 1, BOf(row));
    // SQLITE_TRANSIENT makes SQLite take its own copy, as c is gone at the end of this iteration.
    sqlite3_bind_text(insert, 2, c.c_str(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) return result;
    // A stepped statement must be reset before it can be bound and stepped for the next row.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (!Exec(db, "COMMIT")) return result;

  for (int f = 0; f < kFunctions; ++f) {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, kPeer[f], -1, &select, nullptr) != SQLITE_OK) return result;
    const bool aggregate = f == 2;
    for (int run = 0; run < kRuns; ++run) {
      int64_t figure = 0;
      const auto start = TClock::now();
      // The sum arrives as a single row, the two text queries deliver one row per table row.
      while (sqlite3_step(select) == SQLITE_ROW) {
        if (aggregate) {
          figure = sqlite3_column_int64(select, 0);
        } else {
          // Fetching the text first puts the value into UTF-8 form, so the byte count that follows
          // belongs to that text.
          sqlite3_column_text(select, 0);
          figure += sqlite3_column_bytes(select, 0);
        }
      }
      // Rewinds the statement for the next run without preparing it again. It falls within the
      // measured time.
      sqlite3_reset(select);
      Keep(result, f, Since(start), figure);
    }
    sqlite3_finalize(select);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  String dir = platform::os::CreateUniqueTempDir(u"bench_sql_functions");
  // RunSqlite appends "peer.db" directly to this path, so it has to end in a slash.
  if (dir.empty() || dir.back() != u'/') dir += u'/';
  const TResult ours = RunOurs(dir, rows);
  const TResult peer = RunSqlite(dir, rows);
  // Both databases were local to the two calls above and are gone by now, so the folder can be
  // removed.
  platform::os::DeleteTree(dir);
  std::printf("rows: %d\n", rows);
  double oursTotal = 0, peerTotal = 0;
  bool failed = false;
  for (int f = 0; f < kFunctions; ++f) {
    std::printf("%-28s ours %.4f s, SQLite %.4f s (%s), figure %lld / %lld, ratio %.2f\n",
                platform::rtl::StringToUtf8(kOurs[f]).c_str(), ours.Seconds[f], peer.Seconds[f],
                kPeer[f], static_cast<long long>(ours.Figure[f]),
                static_cast<long long>(peer.Figure[f]),
                peer.Seconds[f] > 0 ? ours.Seconds[f] / peer.Seconds[f] : 0.0);
    // A function fails if either side has no time or the figures differ. One failure suppresses
    // the overall ratio and makes the exit code 1.
    failed = failed || ours.Seconds[f] <= 0 || peer.Seconds[f] <= 0 ||
             ours.Figure[f] != peer.Figure[f];
    oursTotal += ours.Seconds[f];
    peerTotal += peer.Seconds[f];
  }
  if (failed) {
    std::printf("FAILED: the runs did not complete or their figures differ\n");
    return 1;
  }
  // This divides the summed times and does not average the three ratios, so slower functions weigh
  // more. Below 1 means ours was faster.
  std::printf("ratio: %.2f\n", oursTotal / peerTotal);
  return 0;
}
