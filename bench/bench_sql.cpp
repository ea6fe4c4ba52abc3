// The SQL workload against SQLite in one process: the same statement texts,
// prepared once and run with parameters bound per run, over the same
// generated rows (a random permutation of 1..N, b random in 0..999, c the
// number a in English words). Bulk loads run in one transaction on both
// (ours: the table layer's transaction, with the write locks held once);
// SQLite runs with synchronous=OFF, the rollback journal and a 64 MB cache.
// Each kind prints both times, the ratio (ours / SQLite) and both engines'
// row counts; the first run of a kind that may build a temporary index is
// printed apart. The last line is the geometric mean of the ratios.
// Arguments: N (default 100,000; 1000000 for the large run), then
// optionally the numbers of the kinds to run (2 to 11; the load always runs).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchDatabase.h"
#include "engine/sql/exec/QvlSqlLanguageServices.h"
#include "engine/sql/exec/QvlStatement.h"
#include "engine/storage/types/QvlData.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "engine/tables/relation/QvlRelation.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;
using TClock = std::chrono::steady_clock;

double Since(TClock::time_point From) { return std::chrono::duration<double>(TClock::now() - From).count(); }

// ---------------------------------------------------------------- rows

const char* const kOnes[] = {"",        "one",     "two",       "three",    "four",     "five",    "six",
                             "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
                             "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

void AppendWord(std::string& Text, const char* Word) {
  if (!Text.empty()) Text += ' ';
  Text += Word;
}

void AppendBelowThousand(std::string& Text, int32_t N) {
  if (N >= 100) {
    AppendWord(Text, kOnes[N / 100]);
    AppendWord(Text, "hundred");
    N %= 100;
  }
  if (N >= 20) {
    AppendWord(Text, kTens[N / 10]);
    N %= 10;
  }
  if (N > 0) AppendWord(Text, kOnes[N]);
}

// "one hundred twenty three"; 1 .. 999,999,999.
std::string Words(int32_t N) {
  std::string text;
  if (N >= 1'000'000) {
    AppendBelowThousand(text, N / 1'000'000);
    AppendWord(text, "million");
    N %= 1'000'000;
  }
  if (N >= 1000) {
    AppendBelowThousand(text, N / 1000);
    AppendWord(text, "thousand");
    N %= 1000;
  }
  AppendBelowThousand(text, N);
  return text;
}

struct TRow {
  int32_t A;
  int32_t B;
  std::string C;
};

struct TRows {
  std::vector<TRow> T1;  // a in random order
  std::vector<TRow> T2;  // a in order
};

TRows MakeRows(int32_t N) {
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int32_t> b(0, 999);
  TRows rows;
  std::vector<int32_t> order(static_cast<size_t>(N));
  for (int32_t i = 0; i < N; ++i) order[static_cast<size_t>(i)] = i + 1;
  std::shuffle(order.begin(), order.end(), random);
  rows.T1.reserve(order.size());
  rows.T2.reserve(order.size());
  for (const int32_t a : order) rows.T1.push_back({a, b(random), Words(a)});
  for (int32_t a = 1; a <= N; ++a) rows.T2.push_back({a, b(random), Words(a)});
  return rows;
}

// ---------------------------------------------------------------- engines

// A parameter value: an integer or a text.
struct TParam {
  bool IsText = false;
  int64_t Int = 0;
  std::string Text;
};
TParam IntParam(int64_t Value) { return TParam{false, Value, {}}; }
TParam TextParam(std::string Value) { return TParam{true, 0, std::move(Value)}; }

// What the workload needs of an engine. Run answers the rows a query gave
// (every row read) or the rows a write changed; below 0 a failure.
class IEngine {
 public:
  virtual ~IEngine() = default;
  virtual const char* Name() const = 0;
  virtual bool Exec(const std::string& Sql) = 0;
  // A prepared statement with ParamCount parameters :P1 .. :Pn; its number
  // or -1.
  virtual int Prepare(const std::string& Sql, int ParamCount) = 0;
  virtual int64_t Run(int Stmt, const std::vector<TParam>& Params) = 0;
  virtual bool BeginBulk(const std::vector<std::string>& Tables) = 0;
  virtual bool EndBulk() = 0;
  virtual std::string LastError() = 0;
};

// ---- SQLite

class TSqlite : public IEngine {
 public:
  explicit TSqlite(const std::string& Path) {
    if (sqlite3_open(Path.c_str(), &FDb) != SQLITE_OK) return;
    FOk = Exec("PRAGMA synchronous=OFF") && Exec("PRAGMA journal_mode=DELETE") && Exec("PRAGMA cache_size=-65536");
  }
  ~TSqlite() override {
    for (sqlite3_stmt* stmt : FStmts) sqlite3_finalize(stmt);
    sqlite3_close(FDb);
  }
  bool Ok() const { return FOk; }
  const char* Name() const override { return "SQLite"; }
  bool Exec(const std::string& Sql) override {
    return sqlite3_exec(FDb, Sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  int Prepare(const std::string& Sql, int /*ParamCount*/) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(FDb, Sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
    FStmts.push_back(stmt);
    return static_cast<int>(FStmts.size()) - 1;
  }
  int64_t Run(int Stmt, const std::vector<TParam>& Params) override {
    sqlite3_stmt* stmt = FStmts[static_cast<size_t>(Stmt)];
    for (size_t i = 0; i < Params.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      if (Params[i].IsText) {
        sqlite3_bind_text(stmt, n, Params[i].Text.data(), static_cast<int>(Params[i].Text.size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_int64(stmt, n, Params[i].Int);
      }
    }
    int64_t rows = 0;
    int rc = SQLITE_OK;
    const int columns = sqlite3_column_count(stmt);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // Every column of every row is read, as a client would.
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
          FSink += static_cast<int64_t>(sqlite3_column_bytes(stmt, c));
        } else {
          FSink += sqlite3_column_int64(stmt, c);
        }
      }
      ++rows;
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return -1;
    return columns > 0 ? rows : sqlite3_changes(FDb);
  }
  bool BeginBulk(const std::vector<std::string>&) override { return Exec("BEGIN"); }
  bool EndBulk() override { return Exec("COMMIT"); }
  std::string LastError() override { return sqlite3_errmsg(FDb); }

 private:
  sqlite3* FDb = nullptr;
  bool FOk = false;
  std::vector<sqlite3_stmt*> FStmts;
  int64_t FSink = 0;
};

// ---- ours

class TOurs : public IEngine {
 public:
  explicit TOurs(const String& Dir) : FDatabase(Dir) {}
  ~TOurs() override {
    for (auto& statement : FStatements) statement->Unprepare();
    FStatements.clear();
  }
  bool Ok() const { return FDatabase.Ok(); }
  const char* Name() const override { return "ours"; }
  engine::TQvlCatalog& Catalog() { return FDatabase.Catalog(); }

  bool Exec(const std::string& Sql) override {
    engine::TQvlStatement statement(&Catalog());
    if (statement.SetText(platform::rtl::Utf8ToString(Sql)) < 0) return false;
    if (statement.Prepare() < 0) return false;
    const bool ok = statement.Execute() >= 0;
    statement.Unprepare();
    return ok;
  }
  int Prepare(const std::string& Sql, int ParamCount) override {
    auto statement = std::make_unique<engine::TQvlStatement>(&Catalog());
    if (statement->SetText(platform::rtl::Utf8ToString(Sql)) < 0) return -1;
    for (int i = 1; i <= ParamCount; ++i) {
      if (statement->AddParameter(ParamName(i), 0, 0) < 0) return -1;
    }
    if (statement->Prepare() < 0) return -1;
    FStatements.push_back(std::move(statement));
    return static_cast<int>(FStatements.size()) - 1;
  }
  int64_t Run(int Stmt, const std::vector<TParam>& Params) override {
    using namespace engine;
    TQvlStatement& statement = *FStatements[static_cast<size_t>(Stmt)];
    for (size_t i = 0; i < Params.size(); ++i) {
      TQvlDataValue value;
      if (Params[i].IsText) {
        FText->SetAnsiString(value, Params[i].Text);
        if (statement.SetParamValue(BoundName(i), value, FText) != 0) return -1;
      } else {
        FInt->SetInteger(value, Params[i].Int);
        if (statement.SetParamValue(BoundName(i), value, FInt) != 0) return -1;
      }
    }
    const int32_t result = statement.Execute();
    if (result < 0) return -1;
    const TQvlRltnIdx resultIdx = statement.ResultRltnIdx();
    if (resultIdx <= 0) return result;
    return ReadAll(*Catalog().GetRelation(resultIdx), statement.ResultIndexNo());
  }
  bool BeginBulk(const std::vector<std::string>& Tables) override {
    FBulkTables.clear();
    for (const std::string& name : Tables) {
      const engine::TQvlRltnIdx idx = Catalog().FindRltnIdx(platform::rtl::Utf8ToString(name));
      if (idx <= 0) return false;
      FBulkTables.push_back(idx);
    }
    if (Catalog().BeginTransaction() < 0) return false;
    // The locks are taken once for the whole load.
    return Catalog().AcquireWriteLocks(ToVector(FBulkTables)) >= 0;
  }
  bool EndBulk() override {
    const bool released = Catalog().ReleaseWriteLocks(ToVector(FBulkTables)) >= 0;
    return Catalog().EndTransaction(true) >= 0 && released;
  }
  std::string LastError() override {
    return platform::rtl::StringToUtf8(FDatabase.Session().Services()->LastErrorMsg());
  }

 private:
  static String ParamName(int I) { return u"P" + platform::rtl::IntToStr(I); }
  // The name of parameter Index + 1, made once: the peer binds by position
  // and builds nothing per run.
  const String& BoundName(size_t Index) {
    while (FNames.size() <= Index) FNames.push_back(ParamName(static_cast<int>(FNames.size()) + 1));
    return FNames[Index];
  }
  static engine::TQvlRltnIdxVector ToVector(const std::vector<engine::TQvlRltnIdx>& List) {
    engine::TQvlRltnIdxVector vector;
    for (size_t i = 0; i < List.size() && i < vector.Items.size(); ++i) vector[i] = List[i];
    return vector;
  }
  // Every column of every row, as a client would read them: numbers as
  // numbers, texts as text in their stored encoding (the peer's reader does
  // the same).
  int64_t ReadAll(engine::TQvlRelation& Result, engine::TQvlIndexNo IndexNo) {
    using namespace engine;
    (void)IndexNo;
    std::vector<uint8_t> record(static_cast<size_t>(std::max(Result.GetRecordSize(), 1)));
    const int32_t columns = Result.ColumnCount();
    int64_t rows = 0;
    TText text;
    for (int32_t recNo = Result.GetFirstRecordNo(); recNo > 0; recNo = Result.GetNextRecordNo(recNo)) {
      if (Result.ReadRecord(recNo, record.data()) < 0) return -1;
      for (int16_t fieldNo = 1; fieldNo <= columns; ++fieldNo) FSink += ReadField(Result, record.data(), fieldNo, text);
      ++rows;
    }
    return rows;
  }
  // Text read in its stored encoding, as the peer hands out its UTF-8 text
  // without converting it.
  struct TText {
    std::string Narrow;
    String Wide;
  };
  static int64_t ReadField(engine::TQvlRelation& Result, const uint8_t* Record, int16_t FieldNo, TText& Text) {
    using namespace engine;
    switch (Result.GetColumnDef(FieldNo).ColumnType()) {
      case kQvlTypeInt16: {
        int16_t v = 0;
        return Result.GetInt16(Record, FieldNo, v) ? v : 0;
      }
      case kQvlTypeLongInt: {
        int32_t v = 0;
        return Result.GetInt32(Record, FieldNo, v) ? v : 0;
      }
      case kQvlTypeInt64: {
        int64_t v = 0;
        return Result.GetInt64(Record, FieldNo, v) ? v : 0;
      }
      case kQvlTypeFloat: {
        double v = 0;
        return Result.GetDouble(Record, FieldNo, v) ? static_cast<int64_t>(v) : 0;
      }
      case kQvlTypeString:
        if (!Result.GetAnsiString(Record, FieldNo, Text.Narrow)) Text.Narrow.clear();
        return static_cast<int64_t>(Text.Narrow.size());
      default:
        Result.GetAsStringW(Record, FieldNo, Text.Wide);
        return static_cast<int64_t>(Text.Wide.size());
    }
  }

  bench::TBenchDatabase FDatabase;
  std::vector<std::unique_ptr<engine::TQvlStatement>> FStatements;
  std::vector<engine::TQvlRltnIdx> FBulkTables;
  std::vector<String> FNames;
  const engine::TQvlDataType* FInt = engine::TQvlDataType::GetDataType(engine::kQvlTypeInt64, true, 6);
  const engine::TQvlStringType* FText = engine::TQvlDataType::GetStringType(engine::kQvlTypeString, true, 255, engine::String(), 6);
  int64_t FSink = 0;
};

// ---------------------------------------------------------------- workload

// One measured kind on one engine: seconds, rows, and the first run apart
// where a temporary index may be built (negative: none).
struct TMeasure {
  double Seconds = -1;
  double FirstSeconds = -1;
  int64_t Rows = -1;
};

struct TKind {
  std::string Name;
  TMeasure Ours;
  TMeasure Peer;
};

const char* const kSchema[] = {
    "CREATE TABLE t1 (a INTEGER NOT NULL, b INTEGER, c VARCHAR(100), PRIMARY KEY (a))",
    "CREATE TABLE t2 (a INTEGER NOT NULL, b INTEGER, c VARCHAR(100), PRIMARY KEY (a))",
    "CREATE INDEX t2b ON t2 (b)",
};

class TWorkload {
 public:
  // Only: the kinds to run (2 to 11); empty runs every kind.
  TWorkload(IEngine& Engine, const TRows& Rows, int32_t N, std::vector<int> Only)
      : FEngine(Engine), FRows(Rows), FN(N), FOnly(std::move(Only)) {}

  // Every kind in order; false when a statement failed (printed).
  bool Run(std::vector<TKind>& Kinds, bool Ours) {
    for (const char* sql : kSchema) {
      if (!FEngine.Exec(sql)) return Fail(sql);
    }
    size_t k = 0;
    auto slot = [&](const char* Name) -> TMeasure& {
      if (Kinds.size() <= k) Kinds.push_back(TKind{Name, {}, {}});
      TKind& kind = Kinds[k++];
      return Ours ? kind.Ours : kind.Peer;
    };
    // A kind that fails is printed and left without a time; the others run.
    if (!Insert(slot("insert t1, t2 (one transaction)"))) return false;
    const std::vector<std::pair<const char*, std::function<void(TMeasure&)>>> kinds = {
        {"count, avg on unindexed b", [&](TMeasure& M) { RangeCount(M, "t1", 100); }},
        {"count, avg on indexed b", [&](TMeasure& M) { RangeCount(M, "t2", 1000); }},
        {"point reads by a", [&](TMeasure& M) { PointReads(M); }},
        {"LIKE prefix and infix", [&](TMeasure& M) { Like(M); }},
        {"ORDER BY c, every row", [&](TMeasure& M) { OrderBy(M); }},
        {"GROUP BY b, DISTINCT b", [&](TMeasure& M) { Grouping(M); }},
        {"inner and left join", [&](TMeasure& M) { Joins(M); }},
        {"IN (sub-query)", [&](TMeasure& M) { InSubQuery(M); }},
        {"UPDATE 100 ranges", [&](TMeasure& M) { Update(M); }},
        {"DELETE, INSERT ... SELECT ranges", [&](TMeasure& M) { DeleteInsert(M); }},
    };
    for (size_t i = 0; i < kinds.size(); ++i) {
      // Kinds are numbered from 2 (1 is the load).
      if (!FOnly.empty() && std::find(FOnly.begin(), FOnly.end(), static_cast<int>(i) + 2) == FOnly.end()) continue;
      kinds[i].second(slot(kinds[i].first));
    }
    return true;
  }

 private:
  bool Fail(const std::string& Sql) {
    std::printf("%s failed: %s\n  %s\n", FEngine.Name(), Sql.c_str(), FEngine.LastError().c_str());
    return false;
  }

  // Runs Sql for each parameter set; rows summed.
  bool RunAll(const std::string& Sql, int ParamCount, const std::vector<std::vector<TParam>>& Runs, int64_t& Rows) {
    const int stmt = FEngine.Prepare(Sql, ParamCount);
    if (stmt < 0) return Fail(Sql);
    for (const auto& params : Runs) {
      const int64_t rows = FEngine.Run(stmt, params);
      if (rows < 0) return Fail(Sql);
      Rows += rows;
    }
    return true;
  }

  bool Timed(TMeasure& Measure, const std::string& Sql, int ParamCount, const std::vector<std::vector<TParam>>& Runs) {
    const auto start = TClock::now();
    int64_t rows = 0;
    if (!RunAll(Sql, ParamCount, Runs, rows)) return false;
    Measure.Seconds = Since(start);
    Measure.Rows = rows;
    return true;
  }

  bool Insert(TMeasure& Measure) {
    const auto start = TClock::now();
    int64_t rows = 0;
    for (const char* table : {"t1", "t2"}) {
      const std::string sql = std::string("INSERT INTO ") + table + " (a, b, c) VALUES (:P1, :P2, :P3)";
      const int stmt = FEngine.Prepare(sql, 3);
      if (stmt < 0) return Fail(sql);
      if (!FEngine.BeginBulk({table})) return Fail("BEGIN");
      const std::vector<TRow>& source = table[1] == '1' ? FRows.T1 : FRows.T2;
      std::vector<TParam> params(3);
      for (const TRow& row : source) {
        params[0] = IntParam(row.A);
        params[1] = IntParam(row.B);
        params[2] = TextParam(row.C);
        const int64_t n = FEngine.Run(stmt, params);
        if (n < 0) return Fail(sql);
        rows += n;
      }
      if (!FEngine.EndBulk()) return Fail("COMMIT");
    }
    Measure.Seconds = Since(start);
    Measure.Rows = rows;
    return true;
  }

  bool RangeCount(TMeasure& Measure, const char* Table, int Runs) {
    std::vector<std::vector<TParam>> runs;
    for (int i = 0; i < Runs; ++i) {
      const int64_t low = (i * 37) % 900;
      runs.push_back({IntParam(low), IntParam(low + 100)});
    }
    return Timed(Measure, std::string("SELECT COUNT(*) AS n, AVG(b) AS m FROM ") + Table + " WHERE b >= :P1 AND b < :P2", 2,
                 runs);
  }

  bool PointReads(TMeasure& Measure) {
    std::vector<std::vector<TParam>> runs;
    runs.reserve(static_cast<size_t>(FN));
    for (const TRow& row : FRows.T1) runs.push_back({IntParam(row.A)});
    return Timed(Measure, "SELECT c FROM t2 WHERE a = :P1", 1, runs);
  }

  bool Like(TMeasure& Measure) {
    return Timed(Measure, "SELECT COUNT(*) AS n FROM t1 WHERE c LIKE :P1", 1,
                 {{TextParam("one%")}, {TextParam("%five%")}});
  }

  // Two runs of statements prepared once: the first run, with the
  // preparation, apart; the second measured.
  bool Twice(TMeasure& Measure, const std::vector<std::string>& Sqls, int ParamCount, const std::vector<TParam>& Params) {
    TMeasure first;
    std::vector<int> stmts;
    for (int run = 0; run < 2; ++run) {
      const auto start = TClock::now();
      int64_t rows = 0;
      for (size_t i = 0; i < Sqls.size(); ++i) {
        if (run == 0) {
          stmts.push_back(FEngine.Prepare(Sqls[i], ParamCount));
          if (stmts.back() < 0) return Fail(Sqls[i]);
        }
        const int64_t n = FEngine.Run(stmts[i], Params);
        if (n < 0) return Fail(Sqls[i]);
        rows += n;
      }
      (run == 0 ? first : Measure).Seconds = Since(start);
      Measure.Rows = rows;
    }
    Measure.FirstSeconds = first.Seconds;
    return true;
  }

  bool OrderBy(TMeasure& Measure) { return Twice(Measure, {"SELECT a, b, c FROM t1 ORDER BY c"}, 0, {}); }

  bool Grouping(TMeasure& Measure) {
    return Twice(Measure, {"SELECT b, COUNT(*) AS n, SUM(a) AS s FROM t1 GROUP BY b", "SELECT DISTINCT b FROM t2"}, 0, {});
  }

  bool Joins(TMeasure& Measure) {
    return Twice(Measure,
                 {"SELECT t1.a, t2.c FROM t1 INNER JOIN t2 ON t1.a = t2.a WHERE t1.b < :P1",
                  "SELECT t1.a, t2.c FROM t1 LEFT OUTER JOIN t2 ON t1.a = t2.a WHERE t1.b < :P1"},
                 1, {IntParam(100)});
  }

  bool InSubQuery(TMeasure& Measure) {
    return Twice(Measure, {"SELECT COUNT(*) AS n FROM t1 WHERE b IN (SELECT b FROM t2 WHERE a < :P1)"}, 1,
                 {IntParam(FN / 100 + 1)});
  }

  // 100 ranges of N / 1000 rows, spread over the table.
  std::vector<std::vector<TParam>> Ranges(int Count) const {
    std::vector<std::vector<TParam>> runs;
    const int64_t width = std::max<int64_t>(FN / 1000, 1);
    const int64_t step = std::max<int64_t>(FN / Count, 1);
    for (int i = 0; i < Count; ++i) {
      const int64_t low = 1 + i * step;
      runs.push_back({IntParam(low), IntParam(low + width)});
    }
    return runs;
  }

  bool Update(TMeasure& Measure) {
    return Timed(Measure, "UPDATE t2 SET b = b * 2 WHERE a >= :P1 AND a < :P2", 2, Ranges(100));
  }

  bool DeleteInsert(TMeasure& Measure) {
    const auto runs = Ranges(100);
    const auto start = TClock::now();
    int64_t rows = 0;
    if (!RunAll("DELETE FROM t2 WHERE a >= :P1 AND a < :P2", 2, runs, rows)) return false;
    if (!RunAll("INSERT INTO t2 (a, b, c) SELECT a, b, c FROM t1 WHERE a >= :P1 AND a < :P2", 2, runs, rows))
      return false;
    Measure.Seconds = Since(start);
    Measure.Rows = rows;
    return true;
  }

  IEngine& FEngine;
  const TRows& FRows;
  int32_t FN;
  std::vector<int> FOnly;
};

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 100'000;
  if (n < 1000) {
    std::printf("N must be 1000 or more\n");
    return 2;
  }
  std::vector<int> only;
  for (int i = 2; i < argc; ++i) only.push_back(std::atoi(argv[i]));
  String dir = platform::os::CreateUniqueTempDir(u"bench_sql");
  if (dir.empty() || dir.back() != u'/') dir += u'/';
  const TRows rows = MakeRows(n);
  std::vector<TKind> kinds;
  bool ok = true;
  {
    engine::TQvlEngineScope engineScope;
    engine::TQvlSqlScope sqlScope;
    TOurs ours(dir);
    ok = ours.Ok() && TWorkload(ours, rows, n, only).Run(kinds, true);
  }
  if (ok) {
    TSqlite peer(platform::rtl::StringToUtf8(dir) + "peer.db");
    ok = peer.Ok() && TWorkload(peer, rows, n, only).Run(kinds, false);
  }
  platform::os::DeleteTree(dir);
  if (!ok) return 1;

  std::printf("N = %d; SQLite with synchronous=OFF, journal_mode=DELETE, 64 MB cache\n", n);
  std::printf("%-36s %10s %10s %7s %12s %12s\n", "kind", "ours s", "SQLite s", "ratio", "rows ours", "rows SQLite");
  double logSum = 0;
  int32_t measured = 0;
  bool agree = true;
  for (const TKind& kind : kinds) {
    if (kind.Ours.Seconds < 0 || kind.Peer.Seconds < 0) {
      std::printf("%-36s failed (%s)\n", kind.Name.c_str(), kind.Ours.Seconds < 0 ? "ours" : "SQLite");
      agree = false;
      continue;
    }
    const double ratio = kind.Ours.Seconds / kind.Peer.Seconds;
    logSum += std::log(ratio);
    ++measured;
    std::printf("%-36s %10.4f %10.4f %7.2f %12lld %12lld%s\n", kind.Name.c_str(), kind.Ours.Seconds,
                kind.Peer.Seconds, ratio, static_cast<long long>(kind.Ours.Rows),
                static_cast<long long>(kind.Peer.Rows), kind.Ours.Rows == kind.Peer.Rows ? "" : "  MISMATCH");
    if (kind.Ours.FirstSeconds >= 0) {
      std::printf("  %-34s %10.4f %10.4f %7.2f\n", "first run", kind.Ours.FirstSeconds, kind.Peer.FirstSeconds,
                  kind.Ours.FirstSeconds / kind.Peer.FirstSeconds);
    }
    agree = agree && kind.Ours.Rows == kind.Peer.Rows;
  }
  if (!agree) std::printf("row counts disagree\n");
  if (measured < static_cast<int32_t>(kinds.size())) std::printf("the ratio covers %d of %d kinds\n", measured,
                                                                  static_cast<int32_t>(kinds.size()));
  std::printf("ratio: %.2f\n", measured > 0 ? std::exp(logSum / measured) : 0.0);
  return agree ? 0 : 1;
}
