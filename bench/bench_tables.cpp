// Record writing of a base table against SQLite: 100,000 appends of rows
// with three indexes (a unique name, a quantity, a code), then 10,000 rows
// from the middle deleted one by one through the unique name. Both run one
// transaction on files in the same folder that neither syncs: our table
// under read-committed isolation (its undo log written) with the write lock
// held throughout, SQLite with synchronous=OFF, BEGIN ... COMMIT and
// prepared statements. Both have a 64 MB page cache. A second pair runs the
// same with what survives a power loss: our table with secure flush (the
// deep-flush right), SQLite with synchronous=FULL. The headline ratio is
// the first pair's, printed last.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;
using TClock = std::chrono::steady_clock;

constexpr int32_t kRows = 100000;
constexpr int32_t kDeletes = 10000;
constexpr int32_t kFirstDeleted = (kRows - kDeletes) / 2 + 1;

double Since(TClock::time_point From) { return std::chrono::duration<double>(TClock::now() - From).count(); }

std::string NameOf(int32_t Row) { return "N" + std::to_string(Row * 7919 % 1000003); }
int32_t CodeOf(int32_t Row) { return Row * 31 % 977; }

struct TTimes {
  double Append = 0;
  double Delete = 0;
  bool Ok = false;
};

std::vector<uint8_t> Row(engine::TQvlBaseTable& Table, int32_t N) {
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  Table.InitRecord(record.data(), false);
  Table.SetAnsiString(record.data(), 1, NameOf(N), false);
  Table.SetInt32(record.data(), 2, N % 1000, false);
  Table.SetInt32(record.data(), 3, CodeOf(N), false);
  return record;
}

// Commits as the catalog ends a transaction: outside it, the write lock
// that the transaction kept is given back, so that the next transaction
// takes it anew and starts its own undo log.
void EndTransaction(engine::TQvlServices& Services, engine::TQvlBaseTable& Table) {
  Services.SetIsolationLevel(engine::TQvlIsolationLevel::tilNone);
  Table.CommitModifications();
  Table.EndWrite();
  Table.Flush(false);
}

// Secure: with the deep-flush right, as a database opened with secure flush
// gives its tables.
TTimes RunOurs(const String& Dir, bool Secure) {
  TTimes times;
  engine::TQvlServices services(1);
  auto data = std::make_unique<engine::TmkOSFileSystem>();
  data->SetBaseDirectory(Dir);
  services.SetDataFileSystem(std::move(data));
  auto locks = std::make_unique<engine::TmkOSFileSystem>();
  locks->SetBaseDirectory(Dir);
  services.SetLockFileSystem(std::move(locks));
  services.SetStationId(1);
  engine::GetPageManager().RegisterClient(1, 65536);
  {
    engine::TQvlBaseTable creator(services);
    creator.SetFileName(u"Rows.qvlt");
    creator.SetLevel(6);
    creator.SetCapacity(kRows);
    creator.AddColumn(u"Name", engine::kQvlTypeString, 20, 0, String(), String());
    creator.AddColumn(u"Menge", engine::kQvlTypeLongInt, 0, 0, String(), String());
    creator.AddColumn(u"Code", engine::kQvlTypeLongInt, 0, 0, String(), String());
    if (creator.NewFile(services.DataFileSystem(), nullptr, nullptr, nullptr) < 0) return times;
    creator.Close();
  }
  {
    engine::TQvlBaseTable table(services);
    table.SetFileName(u"Rows.qvlt");
    table.SetRights(engine::kQvlRightsAccess | (Secure ? engine::kQvlRightDeepFlush : 0));
    if (table.Open(false) < 0 || table.Setup(false) < 0) return times;
    const auto byName = static_cast<engine::TQvlIndexNo>(
        table.CreateUserIndex(u"ByName", u"Name", true, kRows, engine::TQvlProgressFunc()));
    if (byName < 0 || table.CreateUserIndex(u"ByMenge", u"Menge", false, kRows, engine::TQvlProgressFunc()) < 0 ||
        table.CreateUserIndex(u"ByCode", u"Code", false, kRows, engine::TQvlProgressFunc()) < 0) {
      return times;
    }
    const engine::TQvlBlobDataList none;
    auto start = TClock::now();
    services.SetIsolationLevel(engine::TQvlIsolationLevel::tilReadCommited);
    if (table.BeginWrite(true) < 0) return times;
    for (int32_t n = 1; n <= kRows; ++n) {
      if (table.AppendRecord(Row(table, n).data(), none) != n) return times;
    }
    EndTransaction(services, table);
    times.Append = Since(start);

    start = TClock::now();
    // A transaction of its own, with its own undo log, as SQLite's BEGIN.
    services.SetIsolationLevel(engine::TQvlIsolationLevel::tilReadCommited);
    if (table.BeginWrite(true) < 0) return times;
    std::vector<uint8_t> record(static_cast<size_t>(table.RecordSize()));
    for (int32_t n = kFirstDeleted; n < kFirstDeleted + kDeletes; ++n) {
      const int32_t recNo = table.LocateRecord(Row(table, n).data(), byName);
      if (recNo <= 0 || table.ReadRecord(recNo, record.data()) != 0) return times;
      if (table.DeleteRecord(record.data(), recNo) != 0) return times;
    }
    EndTransaction(services, table);
    times.Delete = Since(start);
    times.Ok = table.RecordCount() == kRows - kDeletes;
    table.Close();
  }
  engine::GetPageManager().UnregisterClient(1, 65536);
  return times;
}

// Secure: synchronous=FULL.
TTimes RunSqlite(const std::string& Path, bool Secure) {
  TTimes times;
  sqlite3* db = nullptr;
  if (sqlite3_open(Path.c_str(), &db) != SQLITE_OK) return times;
  sqlite3_exec(db, Secure ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE;"
               "PRAGMA cache_size=-65536;"
               "CREATE TABLE rows(name TEXT, menge INTEGER, code INTEGER);"
               "CREATE UNIQUE INDEX by_name ON rows(name); CREATE INDEX by_menge ON rows(menge);"
               "CREATE INDEX by_code ON rows(code);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows VALUES(?,?,?)", -1, &insert, nullptr);
  auto start = TClock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int32_t n = 1; n <= kRows; ++n) {
    const std::string name = NameOf(n);
    sqlite3_bind_text(insert, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 2, n % 1000);
    sqlite3_bind_int(insert, 3, CodeOf(n));
    if (sqlite3_step(insert) != SQLITE_DONE) return times;
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  times.Append = Since(start);
  sqlite3_finalize(insert);

  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM rows WHERE name=?", -1, &del, nullptr);
  start = TClock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int32_t n = kFirstDeleted; n < kFirstDeleted + kDeletes; ++n) {
    const std::string name = NameOf(n);
    sqlite3_bind_text(del, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(del) != SQLITE_DONE || sqlite3_changes(db) != 1) return times;
    sqlite3_reset(del);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  times.Delete = Since(start);
  sqlite3_finalize(del);
  times.Ok = true;
  sqlite3_close(db);
  return times;
}

}  // namespace

// One pair of runs, each in a folder of its own.
bool RunPair(bool Secure, TTimes& Ours, TTimes& Peer) {
  const String dir = platform::os::CreateUniqueTempDir(u"bench-tables");
  Ours = RunOurs(dir, Secure);
  Peer = RunSqlite(platform::rtl::StringToUtf8(dir) + "rows.db", Secure);
  platform::os::DeleteTree(dir);
  if (Ours.Ok && Peer.Ok) return true;
  std::printf("a run failed (ours %d, SQLite %d)\n", Ours.Ok, Peer.Ok);
  return false;
}

void PrintPair(const TTimes& Ours, const TTimes& Peer) {
  std::printf("ours:   %d appends (3 indexes) %.3f s, %d deletes from the middle %.3f s\n", kRows, Ours.Append,
              kDeletes, Ours.Delete);
  std::printf("SQLite: %d appends (3 indexes) %.3f s, %d deletes from the middle %.3f s\n", kRows, Peer.Append,
              kDeletes, Peer.Delete);
}

double Ratio(const TTimes& Ours, const TTimes& Peer) {
  return (Ours.Append + Ours.Delete) / (Peer.Append + Peer.Delete);
}

// The argument "plain" runs the like-for-like pair alone (for profiling).
int main(int argc, char** argv) {
  const bool plain = argc > 1 && std::string(argv[1]) == "plain";
  TTimes ours, peer, secureOurs, securePeer;
  if ((!plain && !RunPair(true, secureOurs, securePeer)) || !RunPair(false, ours, peer)) return 1;
  if (!plain) {
    std::printf("Secure flush: ours with secure flush against SQLite with synchronous=FULL, one transaction per\n"
                "phase, prepared statements; 64 MB page cache on both\n");
    PrintPair(secureOurs, securePeer);
    std::printf("secure flush ratio: %.2f\n", Ratio(secureOurs, securePeer));
  }
  std::printf("Like for like: SQLite with synchronous=OFF (ours does not sync), one transaction per phase,\n"
              "prepared statements; 64 MB page cache on both\n");
  PrintPair(ours, peer);
  std::printf("ratio: %.2f\n", Ratio(ours, peer));
  return 0;
}
