// Parsing against SQLite: the statement texts of the SQL benchmark workload,
// 1,000,000 parses in all, each turned into a statement tree and freed again
// by our parser, and prepared and finalized by SQLite (over an in-memory
// database that holds the workload's tables, which its prepare needs).
// Prints each statement's time on both and, last, the ratio of the totals.
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "platform/rtl/String.h"

namespace {

using TClock = std::chrono::steady_clock;

double Since(TClock::time_point From) {
  return std::chrono::duration<double>(TClock::now() - From).count();
}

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

const char* const kSchema =
    "CREATE TABLE t1 (a INTEGER NOT NULL, b INTEGER, c VARCHAR(100), PRIMARY KEY (a));"
    "CREATE TABLE t2 (a INTEGER NOT NULL, b INTEGER, c VARCHAR(100), PRIMARY KEY (a));"
    "CREATE INDEX t2b ON t2 (b);";

double RunOurs(const platform::rtl::String& Text, int Runs) {
  size_t nodes = 0;
  const auto start = TClock::now();
  for (int i = 0; i < Runs; ++i) {
    engine::TSqlParser parser;
    parser.SetStatementText(Text);
    const auto command = parser.ParseFirstStatement(nullptr);
    nodes += command != nullptr;
  }
  const double seconds = Since(start);
  if (nodes != static_cast<size_t>(Runs)) std::abort();
  return seconds;
}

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
  const long total = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int runs = static_cast<int>(total / static_cast<long>(kWorkload.size()));
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "SQLite set-up failed\n");
    return 1;
  }
  std::printf("%ld parses: %d of each of %zu statements\n", total, runs, kWorkload.size());
  double ours = 0;
  double peer = 0;
  for (const std::string& text : kWorkload) {
    const double o = RunOurs(platform::rtl::Utf8ToString(text), runs);
    const double s = RunSqlite(db, text, runs);
    ours += o;
    peer += s;
    std::printf("%-78s ours %7.3f s  SQLite %7.3f s  ratio %.2f\n", text.c_str(), o, s, o / s);
  }
  sqlite3_close(db);
  std::printf("total: ours %.3f s, SQLite %.3f s\n", ours, peer);
  std::printf("ratio: %.2f\n", ours / peer);
  return 0;
}
