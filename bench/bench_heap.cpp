// Heap data file against SQLite: one million appends of 100-byte records and
// a full scan, in the same process on the same disk. Both hand every byte to
// the operating system and neither syncs it (SQLite: synchronous=OFF with its
// rollback journal, one transaction; ours: one Flush at the end, no deep
// flush), so both survive a killed process and neither a power loss. Both
// caches are 256 MB. Prints each figure, the ratio (ours / SQLite) last.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/files/QvlHeapDataFile.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Format.h"

namespace {

using engine::TmkCryptor;
using engine::TQvlClientStorage;
using engine::TQvlColumnDefs;
using engine::TQvlHeapDataFile;
using engine::TQvlPageManager;
using engine::TQvlServices;
using platform::rtl::String;

// Each round runs OursOnce and then SqliteOnce, and both create their file, append the same
// generated records under the numbers 1 to kRecords, scan them back and delete the file. The two
// TTimes in main live across the rounds and keep the smallest append and scan time separately, so
// these may come from different rounds. Both scans add one byte per record to Check, and main
// refuses to print figures when the sums differ.
constexpr int32_t kRecords = 1000000;
constexpr int32_t kRecordSize = 100;
// The same size as SQLite's cache_size=-262144, where a negative value counts KiB instead of
// pages.
constexpr int32_t kCacheKB = 256 * 1024;
constexpr int kRounds = 3;

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point from) {
  return std::chrono::duration<double>(TClock::now() - from).count();
}

// Byte k is (n * 7 + k) modulo 256: record 100 starts with 700 - 512 = 188, then 189. The largest
// product is 7,000,000, well within int32_t.
void Fill(std::vector<uint8_t>& record, int32_t n) {
  for (int32_t k = 0; k < kRecordSize; ++k) record[k] = static_cast<uint8_t>(n * 7 + k);
}

struct TTimes {
  double Append = 1e30;
  double Scan = 1e30;
  uint64_t Check = 0;
};

// Fifty Int16 columns: a 100-byte record at level 6.
void OursOnce(const String& dir, TTimes& best) {
  engine::TmkOSFileSystem fs;
  fs.SetBaseDirectory(dir);
  TQvlPageManager pm;
  // Paired with UnregisterClient at the end, which has to name the same client and the same size.
  pm.RegisterClient(1, kCacheKB);
  TQvlServices services(1);
  TQvlColumnDefs columns;
  // InsertRecord and ReadRecord get a bare pointer, so the columns have to add up to the size of
  // the buffer: 50 * 2 = 100 bytes.
  for (int i = 0; i < kRecordSize / 2; ++i)
    columns.Add(platform::rtl::Format(u"C%d", {i}),
                engine::TQvlDataType::GetDataType(engine::kQvlTypeInt16, false, 6), 0);
  TmkCryptor cryptor;
  std::vector<uint8_t> record(kRecordSize);
  {
    // The storage is handed over to the file object. The inner block destroys that object before
    // the client is unregistered and the file deleted.
    auto storage = std::make_unique<TQvlClientStorage>(pm, &fs, 1, nullptr);
    storage->SetName(u"Bench.qvlt");
    TQvlHeapDataFile file(&services, std::move(storage));
    // Creating the file counts as append time; SqliteOnce likewise starts its clock before opening
    // the database and creating the table.
    const auto start = TClock::now();
    if (file.NewFile(6, &cryptor, 1, u"", nullptr, &columns, nullptr, nullptr, nullptr) != 0)
      std::abort();
    for (int32_t n = 1; n <= kRecords; ++n) {
      Fill(record, n);
      if (file.InsertRecord(record.data()) != n) std::abort();
    }
    if (file.Flush() != 0) std::abort();
    best.Append = std::min(best.Append, Seconds(start));

    const auto scan = TClock::now();
    uint64_t check = 0;
    // Record numbers start at 1, so a result of zero or less ends the scan.
    for (int32_t n = file.GetFirstRecordNo(); n > 0; n = file.GetNextRecordNo(n)) {
      if (file.ReadRecord(n, record.data()) != 0) std::abort();
      // The byte position moves with the record number. Record 205 adds byte 5, which is 1435 + 5
      // = 1440 modulo 256 = 160.
      check += record[n % kRecordSize];
    }
    best.Scan = std::min(best.Scan, Seconds(scan));
    best.Check = check;
  }
  pm.UnregisterClient(1, kCacheKB);
  fs.DeleteFile(u"Bench.qvlt");
}

void SqliteOnce(const std::string& path, TTimes& best) {
  std::remove(path.c_str());
  // A rollback journal left by a broken run could be played back into the new database of the same
  // name.
  std::remove((path + "-journal").c_str());
  sqlite3* db = nullptr;
  std::vector<uint8_t> record(kRecordSize);
  const auto start = TClock::now();
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA page_size=4096; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;"
               "CREATE TABLE t(id INTEGER PRIMARY KEY, payload BLOB); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(id, payload) VALUES(?, ?)", -1, &insert, nullptr);
  for (int32_t n = 1; n <= kRecords; ++n) {
    Fill(record, n);
    sqlite3_bind_int64(insert, 1, n);
    // SQLITE_STATIC means SQLite makes no copy, so record must not change until the step is done;
    // Fill overwrites it only after the reset.
    sqlite3_bind_blob(insert, 2, record.data(), kRecordSize, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    // Without the reset the next bind calls would be refused as misuse.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  best.Append = std::min(best.Append, Seconds(start));

  const auto scan = TClock::now();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, payload FROM t", -1, &select, nullptr);
  uint64_t check = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    const auto n = static_cast<int32_t>(sqlite3_column_int64(select, 0));
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(select, 1));
    // Copied out because ReadRecord also delivers the record into the caller's buffer; both scans
    // then do the same work per row.
    std::copy(blob, blob + kRecordSize, record.begin());
    check += record[n % kRecordSize];
  }
  sqlite3_finalize(select);
  best.Scan = std::min(best.Scan, Seconds(scan));
  best.Check = check;
  sqlite3_close(db);
  std::remove(path.c_str());
}

}  // namespace

int main() {
  const String dir = platform::os::CreateUniqueTempDir(u"benchheap");
  const std::string sqlitePath = platform::rtl::StringToUtf8(dir) + "/bench.sqlite";
  TTimes ours, sqlite;
  for (int round = 0; round < kRounds; ++round) {
    OursOnce(dir, ours);
    SqliteOnce(sqlitePath, sqlite);
  }
  platform::os::DeleteTree(dir);
  if (ours.Check != sqlite.Check) {
    std::printf("checksums differ: %llu / %llu\n", static_cast<unsigned long long>(ours.Check),
                static_cast<unsigned long long>(sqlite.Check));
    return 1;
  }
  std::printf("records: %d of %d bytes, best of %d rounds\n", kRecords, kRecordSize, kRounds);
  std::printf("heap file append+flush: %.3f s\n", ours.Append);
  std::printf("heap file scan:         %.3f s\n", ours.Scan);
  std::printf("sqlite insert+commit:   %.3f s\n", sqlite.Append);
  std::printf("sqlite scan:            %.3f s\n", sqlite.Scan);
  // Append and scan are added before dividing, so the longer phase weighs more: (0.2 + 0.1) / (0.4
  // + 0.2) gives 0.500.
  std::printf("ratio: %.3f\n", (ours.Append + ours.Scan) / (sqlite.Append + sqlite.Scan));
  return 0;
}
