// What the SQL benchmarks share beside our database: the clock, and the
// peer's database file opened with the settings that match our durability
// (synchronous=OFF, rollback journal, 64 MB page cache).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace bench {

using TClock = std::chrono::steady_clock;

inline double Since(TClock::time_point From) {
  return std::chrono::duration<double>(TClock::now() - From).count();
}

// A side's best timed run and the count that run gave (-1: none yet).
struct TBestRun {
  double Seconds = -1;
  int64_t Count = -1;
  void Take(double RunSeconds, int64_t RunCount) {
    if (Seconds < 0 || RunSeconds < Seconds) Seconds = RunSeconds;
    Count = RunCount;
  }
};

inline bool Exec(sqlite3* Db, const char* Sql) {
  return sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

using TPeerDatabase = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

// Null when the file cannot be opened or a setting is refused.
inline TPeerDatabase OpenPeerDatabase(const std::string& Path) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open(Path.c_str(), &db);
  TPeerDatabase peer(db, &sqlite3_close);
  if (opened != SQLITE_OK || !Exec(db, "PRAGMA synchronous=OFF") ||
      !Exec(db, "PRAGMA journal_mode=DELETE") || !Exec(db, "PRAGMA cache_size=-65536"))
    peer.reset();
  return peer;
}

}  // namespace bench
