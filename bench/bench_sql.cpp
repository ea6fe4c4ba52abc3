// The SQL workload against SQLite in one process: the same statement texts,
// prepared once and run with parameters bound per run, over the same
// generated rows (a random permutation of 1..N, b random in 0..999, c the
// number a in English words). Bulk loads run in one transaction on both
// (ours: the table layer's transaction, with the write locks held once);
// SQLite runs with synchronous=OFF and the rollback journal; both have a
// 64 MB page cache. Every kind starts on a freshly opened database on both
// sides (no temporary index or cached result of another kind), and its
// first run counts in its time. Every value read is folded into a checksum
// (in the order read where the statement orders its rows, as a multiset
// otherwise) that must agree between the engines. Each kind prints both
// times, the ratio (ours / SQLite), the first run apart, and both engines'
// row counts. Then both peak resident sizes over the generated rows (freed
// heap memory is given back to the system before each engine and each
// kind, so that neither engine's figure is raised or lowered by memory the
// other one or an earlier kind left); the last line is the geometric mean
// of the ratios.
// Arguments: N (default 100,000; 1000000 for the large run), then
// optionally the numbers of the kinds to run (2 to 13; the load always runs).
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "engine/tables/access/QvlAccessor.h"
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

// ---------------------------------------------------------------- checksums

// A checksum of every value read. Each row's values are hashed in order;
// the rows of a statement that orders them are folded in the order read,
// any other statement's rows are summed, so that only their multiset counts.
// Numbers hash alike whatever their type (an integral real as its integer).
class TChecksum {
 public:
  void BeginRow() { FRow = kOffset; }
  void Null() { Byte('n'); }
  void Int(int64_t Value) {
    Byte('i');
    Bytes(&Value, sizeof Value);
  }
  void Real(double Value) {
    if (std::isfinite(Value) && Value == std::trunc(Value) && std::fabs(Value) < 9e15) {
      Int(static_cast<int64_t>(Value));
      return;
    }
    const int64_t scaled = std::isfinite(Value) ? std::llround(Value * 1e6) : 0;
    Byte('r');
    Bytes(&scaled, sizeof scaled);
  }
  void Text(const char* Data, size_t Size) {
    Byte('t');
    Bytes(&Size, sizeof Size);
    Bytes(Data, Size);
  }
  void EndRow(bool Ordered) {
    // The row hash is spread before it is summed, so that rows differing in
    // one value do not cancel.
    uint64_t h = FRow;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    FValue = Ordered ? (FValue ^ h) * kPrime : FValue + h;
  }
  uint64_t Value() const { return FValue; }

 private:
  static constexpr uint64_t kOffset = 0xcbf29ce484222325ULL;
  static constexpr uint64_t kPrime = 0x100000001b3ULL;
  void Byte(uint8_t Value) { FRow = (FRow ^ Value) * kPrime; }
  void Bytes(const void* Data, size_t Size) {
    const auto* bytes = static_cast<const uint8_t*>(Data);
    for (size_t i = 0; i < Size; ++i) Byte(bytes[i]);
  }
  uint64_t FRow = kOffset;
  uint64_t FValue = 0;
};

// A statement orders its rows when its text says so; the workload's texts
// order by unique values only, so the order read is the one order.
bool Orders(const std::string& Sql) { return Sql.find("ORDER BY") != std::string::npos; }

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
// (every row read, every value folded into Sum) or the rows a write
// changed; below 0 a failure.
class IEngine {
 public:
  virtual ~IEngine() = default;
  virtual const char* Name() const = 0;
  virtual bool Exec(const std::string& Sql) = 0;
  // A prepared statement with ParamCount parameters :P1 .. :Pn; its number
  // or -1.
  virtual int Prepare(const std::string& Sql, int ParamCount) = 0;
  virtual int64_t Run(int Stmt, const std::vector<TParam>& Params, TChecksum& Sum) = 0;
  // Prepares, runs, reads to the end and frees Sql.
  virtual int64_t RunOnce(const std::string& Sql, TChecksum& Sum) = 0;
  virtual bool BeginBulk(const std::vector<std::string>& Tables) = 0;
  virtual bool EndBulk() = 0;
  // Frees every prepared statement and opens the database afresh, so that
  // nothing a kind built or cached serves the next one.
  virtual bool Reopen() = 0;
  virtual std::string LastError() = 0;
};

// ---- SQLite

class TSqlite : public IEngine {
 public:
  explicit TSqlite(std::string Path) : FPath(std::move(Path)) { FOk = Open(); }
  ~TSqlite() override { Close(); }
  bool Ok() const { return FOk; }
  const char* Name() const override { return "SQLite"; }
  bool Exec(const std::string& Sql) override {
    return sqlite3_exec(FDb, Sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  int Prepare(const std::string& Sql, int /*ParamCount*/) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(FDb, Sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
    FStmts.push_back({stmt, Orders(Sql)});
    return static_cast<int>(FStmts.size()) - 1;
  }
  int64_t Run(int Stmt, const std::vector<TParam>& Params, TChecksum& Sum) override {
    const TStmt& stmt = FStmts[static_cast<size_t>(Stmt)];
    for (size_t i = 0; i < Params.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      if (Params[i].IsText) {
        sqlite3_bind_text(stmt.Handle, n, Params[i].Text.data(), static_cast<int>(Params[i].Text.size()),
                          SQLITE_STATIC);
      } else {
        sqlite3_bind_int64(stmt.Handle, n, Params[i].Int);
      }
    }
    const int64_t rows = Step(stmt.Handle, stmt.Ordered, Sum);
    sqlite3_reset(stmt.Handle);
    return rows;
  }
  int64_t RunOnce(const std::string& Sql, TChecksum& Sum) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(FDb, Sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
    const int64_t rows = Step(stmt, Orders(Sql), Sum);
    sqlite3_finalize(stmt);
    return rows;
  }
  bool BeginBulk(const std::vector<std::string>&) override { return Exec("BEGIN"); }
  bool EndBulk() override { return Exec("COMMIT"); }
  bool Reopen() override {
    Close();
    return Open();
  }
  std::string LastError() override { return sqlite3_errmsg(FDb); }

 private:
  struct TStmt {
    sqlite3_stmt* Handle;
    bool Ordered;
  };
  bool Open() {
    if (sqlite3_open(FPath.c_str(), &FDb) != SQLITE_OK) return false;
    return Exec("PRAGMA synchronous=OFF") && Exec("PRAGMA journal_mode=DELETE") && Exec("PRAGMA cache_size=-65536");
  }
  void Close() {
    for (const TStmt& stmt : FStmts) sqlite3_finalize(stmt.Handle);
    FStmts.clear();
    sqlite3_close(FDb);
    FDb = nullptr;
  }
  // Every column of every row is read, as a client would.
  int64_t Step(sqlite3_stmt* Stmt, bool Ordered, TChecksum& Sum) {
    int64_t rows = 0;
    int rc = SQLITE_OK;
    const int columns = sqlite3_column_count(Stmt);
    while ((rc = sqlite3_step(Stmt)) == SQLITE_ROW) {
      Sum.BeginRow();
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(Stmt, c)) {
          case SQLITE_NULL:
            Sum.Null();
            break;
          case SQLITE_INTEGER:
            Sum.Int(sqlite3_column_int64(Stmt, c));
            break;
          case SQLITE_FLOAT:
            Sum.Real(sqlite3_column_double(Stmt, c));
            break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(Stmt, c));
            Sum.Text(text, static_cast<size_t>(sqlite3_column_bytes(Stmt, c)));
          }
        }
      }
      Sum.EndRow(Ordered);
      ++rows;
    }
    if (rc != SQLITE_DONE) return -1;
    return columns > 0 ? rows : sqlite3_changes(FDb);
  }

  std::string FPath;
  sqlite3* FDb = nullptr;
  bool FOk = false;
  std::vector<TStmt> FStmts;
};

// ---- ours

// Our page cache for the workload, the same 64 MB as the peer's.
constexpr int32_t kCacheSizeKB = 65536;

class TOurs : public IEngine {
 public:
  explicit TOurs(const String& Dir) : FDatabase(Dir, kCacheSizeKB) {}
  ~TOurs() override { FreeStatements(); }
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
    FStatements.push_back({std::move(statement), Orders(Sql)});
    return static_cast<int>(FStatements.size()) - 1;
  }
  int64_t Run(int Stmt, const std::vector<TParam>& Params, TChecksum& Sum) override {
    using namespace engine;
    TStmt& stmt = FStatements[static_cast<size_t>(Stmt)];
    TQvlStatement& statement = *stmt.Statement;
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
    return Execute(statement, stmt.Ordered, Sum);
  }
  int64_t RunOnce(const std::string& Sql, TChecksum& Sum) override {
    engine::TQvlStatement statement(&Catalog());
    if (statement.SetText(platform::rtl::Utf8ToString(Sql)) < 0 || statement.Prepare() < 0) return -1;
    const int64_t rows = Execute(statement, Orders(Sql), Sum);
    statement.Unprepare();
    return rows;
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
  bool Reopen() override {
    FreeStatements();
    return FDatabase.Reopen();
  }
  std::string LastError() override {
    return platform::rtl::StringToUtf8(FDatabase.Session().Services()->LastErrorMsg());
  }

 private:
  struct TStmt {
    std::unique_ptr<engine::TQvlStatement> Statement;
    bool Ordered;
  };
  void FreeStatements() {
    for (auto& stmt : FStatements) stmt.Statement->Unprepare();
    FStatements.clear();
  }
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
  int64_t Execute(engine::TQvlStatement& Statement, bool Ordered, TChecksum& Sum) {
    const int32_t result = Statement.Execute();
    if (result < 0) return -1;
    const engine::TQvlRltnIdx resultIdx = Statement.ResultRltnIdx();
    if (resultIdx <= 0) return result;
    return ReadAll(*Catalog().GetRelation(resultIdx), Statement.ResultIndexNo(), Ordered, Sum);
  }
  // Every column of every row, as a client reads them: in the order of the
  // result's live index where it has one (the handle interface's result
  // table reads so), numbers as numbers, texts in their stored encoding (the
  // peer hands out its UTF-8 text without converting it either).
  int64_t ReadAll(engine::TQvlRelation& Result, uint8_t IndexNo, bool Ordered, TChecksum& Sum) {
    using namespace engine;
    const auto indexNo = static_cast<TQvlIndexNo>(IndexNo);
    if (IndexNo != 255 && Result.GetIndexFile(indexNo) != nullptr) {
      TQvlAccessor accessor(&Result, u"Bench");
      accessor.SetAccess(TQvlAccessType::tatIndex, indexNo, false);
      int64_t rows = 0;
      for (int16_t step = accessor.First(); step >= 0; step = accessor.Next()) {
        ReadRow(Result, accessor.RecordPtr(), Ordered, Sum);
        ++rows;
      }
      return rows;
    }
    std::vector<uint8_t> record(static_cast<size_t>(std::max(Result.GetRecordSize(), 1)));
    int64_t rows = 0;
    for (int32_t recNo = Result.GetFirstRecordNo(); recNo > 0; recNo = Result.GetNextRecordNo(recNo)) {
      if (Result.ReadRecord(recNo, record.data()) < 0) return -1;
      ReadRow(Result, record.data(), Ordered, Sum);
      ++rows;
    }
    return rows;
  }
  void ReadRow(engine::TQvlRelation& Result, const uint8_t* Record, bool Ordered, TChecksum& Sum) {
    const int32_t columns = Result.ColumnCount();
    Sum.BeginRow();
    for (int16_t fieldNo = 1; fieldNo <= columns; ++fieldNo) ReadField(Result, Record, fieldNo, Sum);
    Sum.EndRow(Ordered);
  }
  void ReadField(engine::TQvlRelation& Result, const uint8_t* Record, int16_t FieldNo, TChecksum& Sum) {
    using namespace engine;
    switch (Result.GetColumnDef(FieldNo).ColumnType()) {
      case kQvlTypeInt16: {
        int16_t v = 0;
        return Result.GetInt16(Record, FieldNo, v) ? Sum.Int(v) : Sum.Null();
      }
      case kQvlTypeLongInt: {
        int32_t v = 0;
        return Result.GetInt32(Record, FieldNo, v) ? Sum.Int(v) : Sum.Null();
      }
      case kQvlTypeInt64: {
        int64_t v = 0;
        return Result.GetInt64(Record, FieldNo, v) ? Sum.Int(v) : Sum.Null();
      }
      case kQvlTypeFloat: {
        double v = 0;
        return Result.GetDouble(Record, FieldNo, v) ? Sum.Real(v) : Sum.Null();
      }
      case kQvlTypeString:
        if (!Result.GetAnsiString(Record, FieldNo, FNarrow)) return Sum.Null();
        return Sum.Text(FNarrow.data(), FNarrow.size());
      default: {
        if (Result.GetAsStringW(Record, FieldNo, FWide) == 0) return Sum.Null();
        const std::string text = platform::rtl::StringToUtf8(FWide);
        return Sum.Text(text.data(), text.size());
      }
    }
  }

  bench::TBenchDatabase FDatabase;
  std::vector<TStmt> FStatements;
  std::vector<engine::TQvlRltnIdx> FBulkTables;
  std::vector<String> FNames;
  std::string FNarrow;
  String FWide;
  const engine::TQvlDataType* FInt = engine::TQvlDataType::GetDataType(engine::kQvlTypeInt64, true, 6);
  const engine::TQvlStringType* FText = engine::TQvlDataType::GetStringType(engine::kQvlTypeString, true, 255, engine::String(), 6);
};

// ---------------------------------------------------------------- workload

// One measured kind on one engine: seconds (the first run included), the
// first run apart where a kind runs its statements twice (negative: none),
// rows, and the checksum of every value read.
struct TMeasure {
  double Seconds = -1;
  double FirstSeconds = -1;
  int64_t Rows = -1;
  uint64_t Checksum = 0;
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

// The one-shot kind's tables: 500 rows each, a permutation of 1..500 and b
// in 0..49; s2 and s3 have an index on b.
constexpr int32_t kSmallRows = 500;
const char* const kSmallSchema[] = {
    "CREATE TABLE s1 (a INTEGER NOT NULL, b INTEGER, c VARCHAR(100), PRIMARY KEY (a))",
    "CREATE TABLE s2 (a INTEGER NOT NULL, b INTEGER, c VARCHAR(100), PRIMARY KEY (a))",
    "CREATE TABLE s3 (a INTEGER NOT NULL, b INTEGER, c VARCHAR(100), PRIMARY KEY (a))",
    "CREATE INDEX s2b ON s2 (b)",
    "CREATE INDEX s3b ON s3 (b)",
};

// The one-shot kind's query texts, made from a fixed seed: joins of two and
// three tables, grouping with HAVING, DISTINCT, IN, NOT IN and EXISTS
// sub-queries, ORDER BY by unique values; no two alike.
std::vector<std::string> OneShotTexts(size_t Count) {
  std::mt19937 random(20261215);
  auto pick = [&](int32_t Low, int32_t High) { return std::uniform_int_distribution<int32_t>(Low, High)(random); };
  std::vector<std::string> texts;
  std::vector<std::string> seen;
  while (texts.size() < Count) {
    const std::string m = std::to_string(pick(0, 49));
    const std::string k = std::to_string(pick(0, kSmallRows));
    const std::string few = std::to_string(pick(1, 60));
    std::string sql;
    switch (pick(0, 10)) {
      case 0:
        sql = "SELECT x.a, y.c FROM s1 x INNER JOIN s2 y ON x.a = y.a WHERE x.b < " + m + " AND x.a > " + k;
        break;
      case 1:
        sql = "SELECT x.a, y.a FROM s1 x LEFT OUTER JOIN s3 y ON x.a = y.b WHERE x.b < " + m + " AND x.a <= " + k;
        break;
      case 2:
        sql = "SELECT x.a, y.b, z.c FROM s1 x INNER JOIN s2 y ON x.a = y.a INNER JOIN s3 z ON y.a = z.a WHERE z.b >= " +
              m + " AND x.a < " + k;
        break;
      case 3:
        sql = "SELECT x.b, COUNT(*) AS n, SUM(x.a) AS s FROM s1 x WHERE x.a > " + k +
              " GROUP BY x.b HAVING COUNT(*) > " + std::to_string(pick(0, 8));
        break;
      case 4:
        sql = "SELECT y.b, COUNT(*) AS n FROM s1 x INNER JOIN s2 y ON x.a = y.a WHERE x.b < " + m + " AND y.a > " + k +
              " GROUP BY y.b";
        break;
      case 5:
        sql = "SELECT DISTINCT x.b FROM s2 x WHERE x.a < " + k + " AND x.b > " + m;
        break;
      case 6:
        sql = "SELECT x.a FROM s1 x WHERE x.b IN (SELECT y.b FROM s3 y WHERE y.a < " + few + ") AND x.a > " + k;
        break;
      case 7:
        sql = "SELECT x.a, x.c FROM s1 x WHERE EXISTS (SELECT y.a FROM s2 y WHERE y.a = x.a AND y.b < " + m +
              ") AND x.a < " + k;
        break;
      case 8:
        sql = "SELECT COUNT(*) AS n FROM s2 x WHERE x.b NOT IN (SELECT y.b FROM s1 y WHERE y.a < " + few +
              ") AND x.a > " + k;
        break;
      case 9:
        sql = "SELECT x.a, x.b, x.c FROM s2 x WHERE x.b >= " + m + " AND x.b < " + std::to_string(pick(0, 60)) +
              " AND x.a > " + k + " ORDER BY x.b DESC, x.a";
        break;
      default:
        sql = "SELECT x.a, y.c FROM s1 x INNER JOIN s3 y ON x.a = y.a WHERE y.b < " + m + " AND x.a >= " + k +
              " ORDER BY y.c";
        break;
    }
    if (std::find(seen.begin(), seen.end(), sql) != seen.end()) continue;
    seen.push_back(sql);
    texts.push_back(std::move(sql));
  }
  return texts;
}

class TWorkload {
 public:
  // Only: the kinds to run (2 to 13); empty runs every kind.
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
        {"one-shot queries, 500-row tables", [&](TMeasure& M) { OneShot(M); }},
        {"inner and left join on t1.b, a range", [&](TMeasure& M) { JoinsOnB(M); }},
    };
    for (size_t i = 0; i < kinds.size(); ++i) {
      // Kinds are numbered from 2 (1 is the load).
      if (!FOnly.empty() && std::find(FOnly.begin(), FOnly.end(), static_cast<int>(i) + 2) == FOnly.end()) continue;
      TMeasure& measure = slot(kinds[i].first);
      // Each kind starts on a database opened afresh, and with the heap
      // memory freed before (the previous kind's parameter lists among it)
      // given back: left resident, it would count in this kind's peak when
      // this kind's memory comes from elsewhere.
      if (!FEngine.Reopen()) return Fail("reopening the database");
      malloc_trim(0);
      kinds[i].second(measure);
    }
    return true;
  }

 private:
  bool Fail(const std::string& Sql) {
    std::printf("%s failed: %s\n  %s\n", FEngine.Name(), Sql.c_str(), FEngine.LastError().c_str());
    return false;
  }

  // Runs Sql for each parameter set; rows summed, values into Sum.
  bool RunAll(const std::string& Sql, int ParamCount, const std::vector<std::vector<TParam>>& Runs, int64_t& Rows,
              TChecksum& Sum) {
    const int stmt = FEngine.Prepare(Sql, ParamCount);
    if (stmt < 0) return Fail(Sql);
    for (const auto& params : Runs) {
      const int64_t rows = FEngine.Run(stmt, params, Sum);
      if (rows < 0) return Fail(Sql);
      Rows += rows;
    }
    return true;
  }

  bool Timed(TMeasure& Measure, const std::string& Sql, int ParamCount, const std::vector<std::vector<TParam>>& Runs) {
    const auto start = TClock::now();
    int64_t rows = 0;
    TChecksum sum;
    if (!RunAll(Sql, ParamCount, Runs, rows, sum)) return false;
    Measure.Seconds = Since(start);
    Measure.Rows = rows;
    Measure.Checksum = sum.Value();
    return true;
  }

  // Inserts Rows into Table one statement run each; in one transaction when
  // Bulk.
  bool Load(const char* Table, const std::vector<TRow>& Rows, bool Bulk, int64_t& Count) {
    const std::string sql = std::string("INSERT INTO ") + Table + " (a, b, c) VALUES (:P1, :P2, :P3)";
    const int stmt = FEngine.Prepare(sql, 3);
    if (stmt < 0) return Fail(sql);
    if (Bulk && !FEngine.BeginBulk({Table})) return Fail("BEGIN");
    std::vector<TParam> params(3);
    TChecksum unused;
    for (const TRow& row : Rows) {
      params[0] = IntParam(row.A);
      params[1] = IntParam(row.B);
      params[2] = TextParam(row.C);
      const int64_t n = FEngine.Run(stmt, params, unused);
      if (n < 0) return Fail(sql);
      Count += n;
    }
    if (Bulk && !FEngine.EndBulk()) return Fail("COMMIT");
    return true;
  }

  bool Insert(TMeasure& Measure) {
    const auto start = TClock::now();
    int64_t rows = 0;
    if (!Load("t1", FRows.T1, true, rows) || !Load("t2", FRows.T2, true, rows)) return false;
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

  // Two runs of statements prepared once; both count, the first (with the
  // preparation) is also kept apart. The checksum is the second run's.
  bool Twice(TMeasure& Measure, const std::vector<std::string>& Sqls, int ParamCount, const std::vector<TParam>& Params) {
    std::vector<int> stmts;
    double total = 0;
    for (int run = 0; run < 2; ++run) {
      const auto start = TClock::now();
      int64_t rows = 0;
      TChecksum sum;
      for (size_t i = 0; i < Sqls.size(); ++i) {
        if (run == 0) {
          stmts.push_back(FEngine.Prepare(Sqls[i], ParamCount));
          if (stmts.back() < 0) return Fail(Sqls[i]);
        }
        const int64_t n = FEngine.Run(stmts[i], Params, sum);
        if (n < 0) return Fail(Sqls[i]);
        rows += n;
      }
      const double seconds = Since(start);
      total += seconds;
      if (run == 0) Measure.FirstSeconds = seconds;
      Measure.Rows = rows;
      Measure.Checksum = sum.Value();
    }
    Measure.Seconds = total;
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

  // A join on two other columns: the outer rows are a key range of t1
  // (spread over its records), the inner side a few t2 keys met often.
  bool JoinsOnB(TMeasure& Measure) {
    return Twice(Measure,
                 {"SELECT t1.a, t2.c FROM t1 INNER JOIN t2 ON t1.b = t2.a WHERE t1.a < :P1",
                  "SELECT t1.a, t2.c FROM t1 LEFT OUTER JOIN t2 ON t1.b = t2.a WHERE t1.a < :P1"},
                 1, {IntParam(FN / 10)});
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
    TChecksum sum;
    if (!RunAll("DELETE FROM t2 WHERE a >= :P1 AND a < :P2", 2, runs, rows, sum)) return false;
    if (!RunAll("INSERT INTO t2 (a, b, c) SELECT a, b, c FROM t1 WHERE a >= :P1 AND a < :P2", 2, runs, rows, sum))
      return false;
    Measure.Seconds = Since(start);
    Measure.Rows = rows;
    // The rows written: t2 read back whole, in key order.
    int64_t check = 0;
    if (!RunAll("SELECT a, b, c FROM t2 ORDER BY a", 0, {{}}, check, sum)) return false;
    Measure.Checksum = sum.Value();
    return true;
  }

  // The small tables are made and filled untimed; then every text is
  // prepared, run, read and freed once.
  bool OneShot(TMeasure& Measure) {
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int32_t> b(0, 49);
    for (const char* sql : kSmallSchema) {
      if (!FEngine.Exec(sql)) return Fail(sql);
    }
    for (const char* table : {"s1", "s2", "s3"}) {
      std::vector<TRow> rows;
      for (int32_t a = 1; a <= kSmallRows; ++a) rows.push_back({a, b(random), Words(a)});
      std::shuffle(rows.begin(), rows.end(), random);
      int64_t count = 0;
      if (!Load(table, rows, false, count)) return false;
    }
    const std::vector<std::string> texts = OneShotTexts(2000);
    const auto start = TClock::now();
    int64_t rows = 0;
    TChecksum sum;
    for (const std::string& sql : texts) {
      const int64_t n = FEngine.RunOnce(sql, sum);
      if (n < 0) return Fail(sql);
      rows += n;
    }
    Measure.Seconds = Since(start);
    Measure.Rows = rows;
    Measure.Checksum = sum.Value();
    return true;
  }

  IEngine& FEngine;
  const TRows& FRows;
  int32_t FN;
  std::vector<int> FOnly;
};

// ---------------------------------------------------------------- memory

// A line "Name: N kB" of /proc/self/status, in MB; -1 when missing.
double StatusMB(const char* Name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(Name);
  while (std::getline(status, line)) {
    if (line.compare(0, length, Name) == 0 && line.size() > length && line[length] == ':')
      return std::atof(line.c_str() + length + 1) / 1024.0;
  }
  return -1;
}

// The resident size now, with the peak set back to it, so that the peak
// read after an engine's run is that engine's. Freed heap memory goes back
// to the system first: left resident, the next engine's allocations would
// reuse it without raising the resident size, and its peak would read low.
double ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusMB("VmRSS");
}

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
  double oursPeak = -1;
  double peerPeak = -1;
  {
    const double base = ResetPeak();
    {
      engine::TQvlEngineScope engineScope;
      engine::TQvlSqlScope sqlScope;
      TOurs ours(dir);
      ok = ours.Ok() && TWorkload(ours, rows, n, only).Run(kinds, true);
    }
    oursPeak = StatusMB("VmHWM") - base;
  }
  if (ok) {
    const double base = ResetPeak();
    {
      TSqlite peer(platform::rtl::StringToUtf8(dir) + "peer.db");
      ok = peer.Ok() && TWorkload(peer, rows, n, only).Run(kinds, false);
    }
    peerPeak = StatusMB("VmHWM") - base;
  }
  platform::os::DeleteTree(dir);
  if (!ok) return 1;

  std::printf("N = %d. Like for like: the same statement texts on both, prepared once and run with bound\n"
              "parameters (one-shot: prepared, run and freed once each); SQLite with synchronous=OFF and\n"
              "journal_mode=DELETE while ours does not sync; 64 MB page cache on both; bulk loads in one\n"
              "transaction on both, every other kind in autocommit; each kind on a freshly opened database\n"
              "on both, its first run counted; every value read compared by checksum (in order where the\n"
              "statement orders its rows); freed heap memory given back before each engine and each kind.\n",
              n);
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
    const bool same = kind.Ours.Rows == kind.Peer.Rows && kind.Ours.Checksum == kind.Peer.Checksum;
    std::printf("%-36s %10.4f %10.4f %7.2f %12lld %12lld%s\n", kind.Name.c_str(), kind.Ours.Seconds,
                kind.Peer.Seconds, ratio, static_cast<long long>(kind.Ours.Rows),
                static_cast<long long>(kind.Peer.Rows), same ? "" : "  MISMATCH");
    if (kind.Ours.FirstSeconds >= 0) {
      std::printf("  %-34s %10.4f %10.4f %7.2f\n", "of which the first run", kind.Ours.FirstSeconds,
                  kind.Peer.FirstSeconds, kind.Ours.FirstSeconds / kind.Peer.FirstSeconds);
    }
    agree = agree && same;
  }
  std::printf("peak resident size over the generated rows: ours %.1f MB, SQLite %.1f MB\n", oursPeak, peerPeak);
  if (!agree) std::printf("the engines disagree on rows or values\n");
  if (measured < static_cast<int32_t>(kinds.size())) std::printf("the ratio covers %d of %d kinds\n", measured,
                                                                  static_cast<int32_t>(kinds.size()));
  std::printf("ratio: %.2f\n", measured > 0 ? std::exp(logSum / measured) : 0.0);
  return agree ? 0 : 1;
}
