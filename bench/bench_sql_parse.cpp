// Preparing against SQLite: the statement texts of the SQL benchmark
// workload, 140,000 preparations in all, each parsed and prepared by a
// statement object of ours and freed again, and prepared and finalized by
// SQLite; both over a database that holds the workload's tables (which a
// prepare needs). Our parse alone is timed too, for information. Prints each
// statement's times and, last, the ratio of the preparation totals.
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchDatabase.h"
#include "engine/sql/exec/QvlSqlLanguageServices.h"
#include "engine/sql/exec/QvlStatement.h"
#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using TClock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is changed, so differences are true
// durations in seconds.
double Since(TClock::time_point From) {
  return std::chrono::duration<double>(TClock::now() - From).count();
}

// Both sides get these very texts. PrepareOurs derives the parameter names by counting ":P", so
// each text must number its parameters from P1 without gaps or repeats and must not contain ":P"
// anywhere else.
const std::vector<std::string> kWorkload = {
    "INSERT INTO t1 (a, b, c) VALUES (:P1, :P2, :P3)",
    "SELECT COUNT(*), AVG(b) FROM t1 WHERE b >= :P1 AND b < :P2",
    "SELECT COUNT(*), AVG(b) FROM t2 WHERE b >= :P1 AND b < :P2",
    "SELECT c FROM t2 WHERE a = :P1",
    "SELECT COUNT(*) FROM t1 WHERE c LIKE :P1",
    "SELECT a, b, c FROM t1 ORDER BY c",
    "SELECT b, COUNT(*), SUM(a) FROM t1 GROUP BY b",
    "SELECT DISTINCT b FROM t2",
    "SELECT t1.a, t2.c FROM t1 INNER JOIN t2 ON t1.a = t2.a WHERE t1.b < :P1",
    "SELECT t1.a, t2.c FROM t1 LEFT OUTER JOIN t2 ON t1.a = t2.a WHERE t1.b < :P1",
    "SELECT COUNT(*) FROM t1 WHERE b IN (SELECT b FROM t2 WHERE a < :P1)",
    "UPDATE t2 SET b = b * 2 WHERE a >= :P1 AND a < :P2",
    "DELETE FROM t2 WHERE a >= :P1 AND a < :P2",
    "INSERT INTO t2 (a, b, c) SELECT a, b, c FROM t1 WHERE a >= :P1 AND a < :P2",
};

// Run in this order on both sides, since the index needs its table. No rows are loaded, because
// the workload is only prepared and never executed.
const std::vector<std::string> kSchema = {
    "CREATE TABLE t1 (a INTEGER NOT NULL, b INTEGER, c VARCHAR(100), PRIMARY KEY (a))",
    "CREATE TABLE t2 (a INTEGER NOT NULL, b INTEGER, c VARCHAR(100), PRIMARY KEY (a))",
    "CREATE INDEX t2b ON t2 (b)",
};

// Used for the set-up only. A negative result from any step means failure and skips the steps
// after it, while Unprepare is called either way.
bool ExecOurs(engine::TQvlCatalog& Catalog, const std::string& Sql) {
  engine::TQvlStatement statement(&Catalog);
  const bool ok = statement.SetText(platform::rtl::Utf8ToString(Sql)) >= 0 && statement.Prepare() >= 0 &&
                  statement.Execute() >= 0;
  statement.Unprepare();
  return ok;
}

// Parses, declares the parameters :P1 .. :Pn and prepares Text Runs times,
// each statement freed again.
double PrepareOurs(engine::TQvlCatalog& Catalog, const std::string& Text, int Runs) {
  int parameters = 0;
  // A text with :P1 and :P2 counts 2, which yields the names P1 and P2 without the colon. This and
  // the text conversion are done before the clock starts.
  for (size_t at = Text.find(":P"); at != std::string::npos; at = Text.find(":P", at + 1)) ++parameters;
  const platform::rtl::String text = platform::rtl::Utf8ToString(Text);
  std::vector<platform::rtl::String> names;
  for (int i = 1; i <= parameters; ++i) names.push_back(u"P" + platform::rtl::IntToStr(i));
  const auto start = TClock::now();
  for (int i = 0; i < Runs; ++i) {
    // A new statement object is built and destroyed in each round, so its whole life is part of
    // the measured time.
    engine::TQvlStatement statement(&Catalog);
    bool ok = statement.SetText(text) >= 0;
    // Parameters are declared after the text is set and before Prepare. SQLite needs no such step,
    // as it finds the parameters in the text by itself.
    for (const auto& name : names) ok = ok && statement.AddParameter(name, 0, 0) >= 0;
    // A failed preparation would make the timing meaningless, so the program stops instead of
    // reporting a figure.
    if (!ok || statement.Prepare() < 0) {
      std::fprintf(stderr, "ours: cannot prepare %s\n", Text.c_str());
      std::abort();
    }
    statement.Unprepare();
  }
  return Since(start);
}

// Times the parser alone, with a new parser for each round and no catalog handed in.
double ParseOurs(const platform::rtl::String& Text, int Runs) {
  size_t nodes = 0;
  const auto start = TClock::now();
  for (int i = 0; i < Runs; ++i) {
    engine::TSqlParser parser;
    parser.SetStatementText(Text);
    const auto command = parser.ParseFirstStatement(nullptr);
    // Adds 1 for each round that produced a command. This uses the result of the parse and feeds
    // the check after the loop.
    nodes += command != nullptr;
  }
  const double seconds = Since(start);
  // The check stands after the time is taken. A single round without a command aborts the program.
  if (nodes != static_cast<size_t>(Runs)) std::abort();
  return seconds;
}

// The counterpart of PrepareOurs: each round prepares the text from scratch and finalizes it, so
// no statement is reused.
double RunSqlite(sqlite3* Db, const std::string& Text, int Runs) {
  const auto start = TClock::now();
  for (int i = 0; i < Runs; ++i) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(Db, Text.c_str(), static_cast<int>(Text.size()), &statement,
                           nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "SQLite: %s\n", sqlite3_errmsg(Db));
      std::abort();
    }
    sqlite3_finalize(statement);
  }
  return Since(start);
}

}  // namespace

int main(int argc, char** argv) {
  // This is the total over all statements, not the count for each one.
  const long total = argc > 1 ? std::atol(argv[1]) : 140000;
  // An optional second argument runs one statement alone (1-based), for profiling.
  const long only = argc > 2 ? std::atol(argv[2]) : 0;
  // The division drops any remainder: 140000 / 14 gives 10000 rounds each, while 100 / 14 gives 7
  // and so 98 preparations. Choosing a single statement does not raise its number of rounds.
  const int runs = static_cast<int>(total / static_cast<long>(kWorkload.size()));
  platform::rtl::String dir = platform::os::CreateUniqueTempDir(u"bench_sql_parse");
  if (dir.empty() || dir.back() != u'/') dir += u'/';
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(":memory:", &db) == SQLITE_OK;
  // Once a statement fails, ok stays false and the rest of the schema is skipped.
  for (const std::string& sql : kSchema) ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) {
    std::fprintf(stderr, "SQLite set-up failed\n");
    return 1;
  }
  std::printf("%ld preparations: %d of each of %zu statements. Like for like: each text prepared and freed\n"
              "again on both, over a database holding the tables (ours a folder database, SQLite in memory);\n"
              "our parse alone is shown for information\n",
              total, runs, kWorkload.size());
  double ours = 0;
  double peer = 0;
  {
    // The two scopes come before the database, so on leaving the block the database is destroyed
    // first. The block ends before the folder is deleted.
    engine::TQvlEngineScope engineScope;
    engine::TQvlSqlScope sqlScope;
    bench::TBenchDatabase database(dir);
    // Ok is tested before Catalog is used, and ok carries on from the SQLite set-up, which has
    // succeeded by this point.
    for (const std::string& sql : kSchema) ok = ok && database.Ok() && ExecOurs(database.Catalog(), sql);
    if (!ok) {
      std::fprintf(stderr, "ours: set-up failed\n");
      return 1;
    }
    // Counts from 1 to match the command line argument. With only at 0, no statement is skipped.
    for (size_t kind = 1; kind <= kWorkload.size(); ++kind) {
      if (only != 0 && static_cast<size_t>(only) != kind) continue;
      const std::string& text = kWorkload[kind - 1];
      // The parse time is printed but not added to the totals, so it has no part in the final
      // ratio.
      const double parse = ParseOurs(platform::rtl::Utf8ToString(text), runs);
      const double o = PrepareOurs(database.Catalog(), text, runs);
      const double s = RunSqlite(db, text, runs);
      ours += o;
      peer += s;
      std::printf("%-78s parse %7.3f s, ours %7.3f s  SQLite %7.3f s  ratio %.2f\n", text.c_str(), parse, o, s,
                  o / s);
    }
  }
  sqlite3_close(db);
  platform::os::DeleteTree(dir);
  std::printf("total: ours %.3f s, SQLite %.3f s\n", ours, peer);
  // The ratio of the sums, so costly statements count for more: 2 s and 1 s against 1 s and 1 s
  // gives 1.50.
  std::printf("ratio: %.2f\n", ours / peer);
  return 0;
}
