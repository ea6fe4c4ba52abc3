// A prepared search condition over every row of a base table against SQLite:
// b * 2 + a > :P1 AND c LIKE 'ab%' evaluated through the table's record
// accessor for each row, against SELECT count(*) with the same WHERE on the
// same rows in SQLite (a file in the same folder, synchronous=OFF, 64 MB
// cache, a prepared statement). Both count the rows; a mismatch is a fault.
// The rows are loaded before timing; each side's best of three scans counts.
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

struct TResult {
  double Seconds = -1;
  int64_t Count = -1;
  // Our side only: the same walk through the accessor without the condition.
  double WalkSeconds = -1;
};

TResult RunOurs(const String& Dir, int32_t Rows, double& LoadSeconds) {
  using namespace engine;
  TResult result;
  TQvlEngineScope engineScope;
  bench::TBenchDatabase database(Dir);
  {
    if (!database.Ok()) return result;
    TQvlCatalog& catalog = database.Catalog();
    TQvlColumnDefs columns;
    columns.Add(TQvlColumnDef::CreateColumnDef(
        u"a", TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6), 0));
    columns.Add(TQvlColumnDef::CreateColumnDef(
        u"b", TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6), 0));
    const TQvlDataType* text = TQvlDataType::GetStringType(kQvlTypeString, false, 20, String(), 6);
    columns.Add(TQvlColumnDef::CreateColumnDef(u"c", text, 0));
    TQvlAccessor* table = database.CreateTable(u"T", columns, Rows);
    if (table == nullptr) return result;
    TQvlAccessor& accessor = *table;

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
        return result;
    }
    LoadSeconds = Since(load);

    TQplContext context(nullptr, database.Accessors());
    // The statement's parameter, untyped until the comparison types it.
    TQvlSqlVariableList variables;
    variables.AddVariable(std::make_unique<TQvlSqlVariable>(u"P1", nullptr));
    TSqlParser parser;
    parser.SetStatementText(u"b * 2 + a > :P1 AND c LIKE 'ab%'");
    auto condition = parser.ParseCondition(&catalog);
    condition->Optimize();
    TParameters bind(variables);
    condition->TraverseDepthFirst(bind);
    condition->Prepare(&context, {}, TQvlOuterReferenceCallback());
    TQvlSqlVariable* p1 = variables.FindVariable(u"P1");
    TQvlDataValue threshold;
    p1->DataType()->SetInteger(threshold, kThreshold);
    p1->SetValue(threshold, p1->DataType());

    // A query reads under the read lock of its tables for the whole run.
    TQvlRelation* relation = accessor.Relation();
    if (relation->WaitRead() < 0) return result;
    for (int run = 0; run < kRuns; ++run) {
      const auto start = TClock::now();
      int64_t walked = 0;
      for (int16_t r = accessor.First(); r == 0; r = accessor.Next()) ++walked;
      const double seconds = Since(start);
      if (walked == Rows && (result.WalkSeconds < 0 || seconds < result.WalkSeconds))
        result.WalkSeconds = seconds;
    }
    for (int run = 0; run < kRuns; ++run) {
      const auto start = TClock::now();
      int64_t count = 0;
      for (int16_t r = accessor.First(); r == 0; r = accessor.Next())
        if (condition->Evaluate()) ++count;
      const double seconds = Since(start);
      if (result.Seconds < 0 || seconds < result.Seconds) result.Seconds = seconds;
      result.Count = count;
    }
    relation->EndRead();
  }
  return result;
}

TResult RunSqlite(const String& Dir, int32_t Rows, double& LoadSeconds) {
  TResult result;
  const bench::TPeerDatabase peer = bench::OpenPeerDatabase(platform::rtl::StringToUtf8(Dir) + "peer.db");
  sqlite3* db = peer.get();
  if (db == nullptr ||
      !Exec(db, "CREATE TABLE t (a INTEGER NOT NULL, b INTEGER NOT NULL, c VARCHAR(20) NOT NULL)"))
    return result;
  const auto load = TClock::now();
  sqlite3_stmt* insert = nullptr;
  if (!Exec(db, "BEGIN") ||
      sqlite3_prepare_v2(db, "INSERT INTO t (a, b, c) VALUES (?1, ?2, ?3)", -1, &insert, nullptr) !=
          SQLITE_OK)
    return result;
  for (int32_t row = 1; row <= Rows; ++row) {
    const std::string c = COf(row);
    sqlite3_bind_int64(insert, 1, AOf(row));
    sqlite3_bind_int64(insert, 2, BOf(row));
    sqlite3_bind_text(insert, 3, c.c_str(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) return result;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (!Exec(db, "COMMIT")) return result;
  LoadSeconds = Since(load);

  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE b * 2 + a > ?1 AND c LIKE 'ab%'", -1,
                         &count, nullptr) != SQLITE_OK)
    return result;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = TClock::now();
    sqlite3_bind_int64(count, 1, kThreshold);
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
  String dir = platform::os::CreateUniqueTempDir(u"bench_sql_condition");
  if (dir.empty() || dir.back() != u'/') dir += u'/';
  double ourLoad = 0, peerLoad = 0;
  const TResult ours = RunOurs(dir, rows, ourLoad);
  const TResult peer = RunSqlite(dir, rows, peerLoad);
  platform::os::DeleteTree(dir);
  std::printf("rows: %d (loaded in %.2f s ours, %.2f s SQLite)\n", rows, ourLoad, peerLoad);
  std::printf("ours:   %.4f s, %lld rows (the walk through the accessor alone: %.4f s)\n",
              ours.Seconds, static_cast<long long>(ours.Count), ours.WalkSeconds);
  std::printf("SQLite: %.4f s, %lld rows\n", peer.Seconds, static_cast<long long>(peer.Count));
  if (ours.Seconds <= 0 || peer.Seconds <= 0 || ours.Count != peer.Count) {
    std::printf("FAILED: the runs did not complete or their counts differ\n");
    return 1;
  }
  std::printf("ratio: %.2f\n", ours.Seconds / peer.Seconds);
  return 0;
}
