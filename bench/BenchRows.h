// The rows of the scan benchmarks (name, menge, code) and their copy in the
// peer: a new database file with a 256 MB cache and synchronous=OFF, the
// rows inserted in one transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline int32_t MengeOf(int32_t N) { return static_cast<int32_t>(int64_t{N} * 7919 % 1000003); }
inline int32_t CodeOf(int32_t N) { return N % 977; }
inline std::string NameOf(int32_t N) { return "Name" + std::to_string(N); }

// Runs Sql; a failure ends the benchmark with SQLite's message.
inline void ExecOrExit(sqlite3* Db, const char* Sql) {
  if (sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::printf("SQLite: %s\n", sqlite3_errmsg(Db));
    std::exit(1);
  }
}

// The rows 1..Rows in table "rows" of a new database at Path; null on failure.
inline sqlite3* LoadPeerRows(const std::string& Path, int32_t Rows) {
  std::remove(Path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(Path.c_str(), &db) != SQLITE_OK) return nullptr;
  ExecOrExit(db,
             "PRAGMA page_size=4096; PRAGMA cache_size=-262144; PRAGMA synchronous=OFF;"
             "CREATE TABLE rows(name TEXT, menge INTEGER, code INTEGER); BEGIN;");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows VALUES(?,?,?)", -1, &insert, nullptr);
  for (int32_t n = 1; n <= Rows; ++n) {
    const std::string name = NameOf(n);
    sqlite3_bind_text(insert, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 2, MengeOf(n));
    sqlite3_bind_int(insert, 3, CodeOf(n));
    if (sqlite3_step(insert) != SQLITE_DONE) {
      sqlite3_finalize(insert);
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ExecOrExit(db, "COMMIT");
  return db;
}

}  // namespace bench
