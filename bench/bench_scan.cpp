// Scans through the record accessor against SQLite stepping the same rows:
// 1M rows (a 20-character name, a quantity in shuffled order, a code), read
// in record-number order and along an index on the quantity; each row's
// quantity and code are read. SQLite steps "SELECT menge, code" in rowid
// order and "... ORDER BY menge" through its index on menge (the code comes
// from the table row, as ours comes from the record). Both hold one read
// lock (one read transaction) per scan over files in the same folder, with
// the same 256 MB cache; SQLite loads with synchronous=OFF as we do not
// fsync. Each scan runs [rounds] times (default 3) and its fastest round
// counts; the two sides' rounds alternate. Prints every figure (wall and processor time) and, last,
// "ratio: X" = our index-path scan CPU time / SQLite's indexed scan CPU time
// (goal: at most 1.0); processor time keeps other work on the machine out.
// Arguments: [rows] [rounds] [ours|sqlite] (one side alone, for profiling).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchRows.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;
using TClock = std::chrono::steady_clock;

constexpr int32_t kCacheKB = 256 * 1024;
constexpr int32_t kSessionHdl = 1;

double Since(TClock::time_point From) { return std::chrono::duration<double>(TClock::now() - From).count(); }

// Processor time of the process: other work on the machine does not count.
double CpuNow() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

using bench::CodeOf;
using bench::MengeOf;
using bench::NameOf;

struct TScan {
  double Seconds = 1e30;
  double Cpu = 1e30;
  uint64_t Check = 0;
  int32_t Rows = 0;
};

struct TTimes {
  TScan Records;
  TScan Index;
  bool Ok = false;
};

// Walks the accessor's path under one read lock, reading quantity and code.
bool ScanOurs(engine::TQvlBaseTable& Table, engine::TQvlAccessor& Acc, TScan& Best) {
  const auto start = TClock::now();
  const double cpu = CpuNow();
  if (Table.BeginRead(true) < 0) return false;
  uint64_t check = 0;
  int32_t rows = 0;
  int32_t menge = 0;
  int32_t code = 0;
  for (int16_t rc = Acc.First(); rc == 0; rc = Acc.Next()) {
    Acc.ReadInt32(2, menge);
    Acc.ReadInt32(3, code);
    check = check * 31 + static_cast<uint32_t>(menge) + static_cast<uint32_t>(code);
    ++rows;
  }
  Table.EndRead();
  const double seconds = Since(start);
  Best.Cpu = std::min(Best.Cpu, CpuNow() - cpu);
  Best.Seconds = std::min(Best.Seconds, seconds);
  Best.Check = check;
  Best.Rows = rows;
  return true;
}

TTimes RunOurs(const String& Dir, int32_t Rows, int Rounds, const std::function<bool()>& PeerRound) {
  TTimes times;
  engine::TQvlServices services(kSessionHdl);
  auto data = std::make_unique<engine::TmkOSFileSystem>();
  data->SetBaseDirectory(Dir);
  services.SetDataFileSystem(std::move(data));
  auto locks = std::make_unique<engine::TmkOSFileSystem>();
  locks->SetBaseDirectory(Dir);
  services.SetLockFileSystem(std::move(locks));
  services.SetStationId(1);
  engine::GetPageManager().RegisterClient(kSessionHdl, kCacheKB);
  {
    engine::TQvlBaseTable creator(services);
    creator.SetFileName(u"Rows.qvlt");
    creator.SetLevel(6);
    creator.SetCapacity(Rows);
    creator.AddColumn(u"Name", engine::kQvlTypeString, 20, 0, String(), String());
    creator.AddColumn(u"Menge", engine::kQvlTypeLongInt, 0, 0, String(), String());
    creator.AddColumn(u"Code", engine::kQvlTypeLongInt, 0, 0, String(), String());
    if (creator.NewFile(services.DataFileSystem(), nullptr, nullptr, nullptr) < 0) return times;
    creator.Close();
  }
  {
    engine::TQvlBaseTable table(services);
    table.SetFileName(u"Rows.qvlt");
    table.SetRights(engine::kQvlRightsAccess);
    if (table.Open(false) < 0 || table.Setup(false) < 0) return times;
    if (table.BeginWrite(true) < 0) return times;
    std::vector<uint8_t> record(static_cast<size_t>(table.RecordSize()));
    for (int32_t n = 1; n <= Rows; ++n) {
      table.InitRecord(record.data(), false);
      table.SetAnsiString(record.data(), 1, NameOf(n), false);
      table.SetInt32(record.data(), 2, MengeOf(n), false);
      table.SetInt32(record.data(), 3, CodeOf(n), false);
      if (table.DataFile()->InsertRecord(record.data()) != n) return times;
    }
    table.EndWrite();
    table.Flush(false);
    const auto byMenge = static_cast<engine::TQvlIndexNo>(
        table.CreateUserIndex(u"ByMenge", u"Menge", false, Rows, engine::TQvlProgressFunc()));
    if (byMenge < 0) return times;
    {
      engine::TQvlAccessor acc(&table, u"scan");
      for (int round = 0; round < Rounds; ++round) {
        acc.SetAccess(engine::kNativeSortNo, false);
        if (!ScanOurs(table, acc, times.Records)) return times;
        acc.SetAccess(byMenge, false);
        if (!ScanOurs(table, acc, times.Index)) return times;
        // The rounds alternate with the peer's, so that both meet the same load.
        if (PeerRound && !PeerRound()) return times;
      }
    }
    times.Ok = times.Records.Rows == Rows && times.Index.Rows == Rows;
    table.Close();
  }
  engine::GetPageManager().UnregisterClient(kSessionHdl, kCacheKB);
  return times;
}

void Exec(sqlite3* Db, const char* Sql) { bench::ExecOrExit(Db, Sql); }

bool ScanSqlite(sqlite3* Db, const char* Sql, TScan& Best) {
  const auto start = TClock::now();
  const double cpu = CpuNow();
  Exec(Db, "BEGIN");
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(Db, Sql, -1, &select, nullptr) != SQLITE_OK) return false;
  uint64_t check = 0;
  int32_t rows = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    const int32_t menge = sqlite3_column_int(select, 0);
    const int32_t code = sqlite3_column_int(select, 1);
    check = check * 31 + static_cast<uint32_t>(menge) + static_cast<uint32_t>(code);
    ++rows;
  }
  sqlite3_finalize(select);
  Exec(Db, "COMMIT");
  const double seconds = Since(start);
  Best.Cpu = std::min(Best.Cpu, CpuNow() - cpu);
  Best.Seconds = std::min(Best.Seconds, seconds);
  Best.Check = check;
  Best.Rows = rows;
  return true;
}

// The plan SQLite chose for Sql, as its detail lines joined by "; ".
std::string PlanOf(sqlite3* Db, const std::string& Sql) {
  sqlite3_stmt* plan = nullptr;
  std::string text;
  if (sqlite3_prepare_v2(Db, ("EXPLAIN QUERY PLAN " + Sql).c_str(), -1, &plan, nullptr) != SQLITE_OK) return text;
  while (sqlite3_step(plan) == SQLITE_ROW) {
    if (!text.empty()) text += "; ";
    text += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
  }
  sqlite3_finalize(plan);
  return text;
}

constexpr const char* kRowidScan = "SELECT menge, code FROM rows";
constexpr const char* kIndexScan = "SELECT menge, code FROM rows ORDER BY menge";

// Loads the rows and the index into a new database at Path; null on failure.
sqlite3* SetupSqlite(const std::string& Path, int32_t Rows, std::string& Plan) {
  sqlite3* db = bench::LoadPeerRows(Path, Rows);
  if (db == nullptr) return nullptr;
  Exec(db, "CREATE INDEX by_menge ON rows(menge);");
  Plan = PlanOf(db, kIndexScan);
  return db;
}

bool SqliteRound(sqlite3* Db, TTimes& Times) {
  return ScanSqlite(Db, kRowidScan, Times.Records) && ScanSqlite(Db, kIndexScan, Times.Index);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  const String dir = platform::os::CreateUniqueTempDir(u"bench-scan");
  const std::string sqlitePath = platform::rtl::StringToUtf8(dir) + "rows.db";
  TTimes ours;
  TTimes peer;
  std::string plan;
  sqlite3* db = only == "ours" ? nullptr : SetupSqlite(sqlitePath, rows, plan);
  if (only == "sqlite") {
    for (int round = 0; round < rounds && db != nullptr; ++round) SqliteRound(db, peer);
  } else {
    std::function<bool()> peerRound;
    if (db != nullptr) peerRound = [&] { return SqliteRound(db, peer); };
    ours = RunOurs(dir, rows, rounds, peerRound);
  }
  if (db != nullptr) {
    peer.Ok = peer.Records.Rows == rows && peer.Index.Rows == rows;
    sqlite3_close(db);
  }
  platform::os::DeleteTree(dir);
  if (!only.empty()) {
    const TTimes& side = only == "ours" ? ours : peer;
    std::printf("%s: record order %.3f s (CPU %.3f s), index %.3f s (CPU %.3f s) (ok %d)\n", only.c_str(),
                side.Records.Seconds, side.Records.Cpu, side.Index.Seconds, side.Index.Cpu, side.Ok);
    return side.Ok ? 0 : 1;
  }
  if (!ours.Ok || !peer.Ok) {
    std::printf("a run failed (ours %d, SQLite %d)\n", ours.Ok, peer.Ok);
    return 1;
  }
  if (ours.Records.Check != peer.Records.Check || ours.Index.Check != peer.Index.Check) {
    std::printf("the scans read different rows\n");
    return 1;
  }
  std::printf("%d rows, best of %d alternating rounds; one read lock / read transaction per scan, 256 MB caches\n",
              rows, rounds);
  std::printf("SQLite plan of the indexed scan: %s\n", plan.c_str());
  std::printf("ours:   record order %.3f s (CPU %.3f s), index on Menge %.3f s (CPU %.3f s)\n", ours.Records.Seconds,
              ours.Records.Cpu, ours.Index.Seconds, ours.Index.Cpu);
  std::printf("SQLite: rowid order  %.3f s (CPU %.3f s), ORDER BY menge %.3f s (CPU %.3f s)\n", peer.Records.Seconds,
              peer.Records.Cpu, peer.Index.Seconds, peer.Index.Cpu);
  std::printf("record order, ours / SQLite (CPU): %.3f\n", ours.Records.Cpu / peer.Records.Cpu);
  std::printf("ratio: %.3f\n", ours.Index.Cpu / peer.Index.Cpu);
  return 0;
}
