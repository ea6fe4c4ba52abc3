// Scans through the handle interface against SQLite stepping the same rows:
// 1M rows (a 20-character name, a quantity, a code) read in record order;
// ours moves a table handle with QvlTableFirst / QvlTableMoveBy and copies
// each record with QvlTableGetRecord, SQLite steps "SELECT name, menge,
// code" and reads the three columns. Both hold one read lock (one read
// transaction) per scan over files in the same folder. Then 10M calls of
// QvlTableGetRecNo against 10M calls of sqlite3_column_int on one row: the
// cost of one call through the interface. Each measurement runs [rounds]
// times (default 3), the sides alternating, and its fastest round counts.
// Prints every figure (processor time) and, last, "ratio: X" = our scan /
// SQLite's scan (goal: at most 1.0).
// Arguments: [rows] [rounds] [ours|sqlite] (one side alone, for profiling).
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchRows.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/types/QvlData.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;

// main loads the same generated rows into both databases once, then lets TOurs and the SQLite
// functions fill their TFigure records round by round through Measure. A round overwrites Check
// and Rows but lowers Cpu only when it was faster. TOurs::Setup has to succeed before Scan or
// Calls, because they use the table handle, record size and field offsets it stores. The scan
// checksums are compared before the ratio is printed, so the ratio stands for two scans that read
// the same values in the same order.
constexpr int32_t kCalls = 10000000;

// Processor time of the process: other work on the machine does not count.
double CpuNow() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

using bench::CodeOf;
using bench::MengeOf;
using bench::NameOf;

// Cpu starts at 1e30 so that the first measurement replaces it in std::min. Cpu belongs to the
// fastest round, Check and Rows to the latest one.
struct TFigure {
  double Cpu = 1e30;
  uint64_t Check = 0;
  int32_t Rows = 0;
};

struct TTimes {
  TFigure Scan;
  TFigure Calls;
  // Set once after the last round; until then it stays false, so a side that never got going
  // counts as failed.
  bool Ok = false;
};

// The body is a template parameter and not a std::function, so the compiler can inline it into the
// timed span. Rounds of 0.31, 0.29 and 0.30 s leave 0.29 in Best. Callers store Check and Rows
// after the call, outside the timing.
template <typename TBody>
void Measure(TFigure& Best, TBody&& Body) {
  const double cpu = CpuNow();
  Body();
  Best.Cpu = std::min(Best.Cpu, CpuNow() - cpu);
}

// Our side: a directory database through the handle interface.
class TOurs {
 public:
  // The name is appended without a separator, so Dir has to end in one for the database to lie
  // inside that folder.
  explicit TOurs(const String& Dir) : FDb(Dir + u"ours") {}
  // The table handle goes before the session it belongs to. Handles that are zero or negative are
  // skipped, which lets a Setup that stopped halfway be cleaned up here too.
  ~TOurs() {
    if (FHdl > 0) engine::QvlTableDelete(FHdl);
    if (FSess > 0) engine::QvlSessDelete(FSess);
  }
  // A copy would hold the same handles and release them a second time.
  TOurs(const TOurs&) = delete;
  TOurs& operator=(const TOurs&) = delete;

  // Stops at the first step that fails and returns false; handles obtained by then stay in the
  // fields for the destructor.
  bool Setup(int32_t Rows) {
    using namespace engine;
    FSess = QvlCreateSession(nullptr);
    if (FSess <= 0 || QvlSessCreateDatabase(FSess, 0, FDb.c_str(), 0, 1, nullptr) != 0) return false;
    if (QvlSessOpenDb(FSess, FDb.c_str(), nullptr, nullptr, 256 * 1024, 0) != 0) return false;
    TQvlColumnDefs columns;
    columns.Add(TQvlColumnDef::CreateColumnDef(
        u"Name", TQvlDataType::GetStringType(kQvlTypeString, false, 20, String(), 6), 0));
    columns.Add(TQvlColumnDef::CreateColumnDef(u"Menge", TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6), 0));
    columns.Add(TQvlColumnDef::CreateColumnDef(u"Code", TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6), 0));
    TQvlCatalog& catalog = *GetLocalSessionByHdl(FSess)->Catalog();
    if (catalog.CreateTable(u"Rows", String(), TQvlEncryptionMethod::temNone, String(), 6, Rows, columns, nullptr,
                            nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr) != 0)
      return false;
    const int16_t rltn = QvlSessOpenTable(FSess, u"Rows", nullptr, 15, 0, 0);
    if (rltn <= 0) return false;
    // Loaded straight into the data file: the scan is what is measured.
    auto* table = dynamic_cast<TQvlBaseTable*>(GlobalRelationList().GetRelation(rltn));
    // The cast gives null if the relation is not a base table, so that test has to come before
    // BeginWrite.
    if (table == nullptr || table->BeginWrite(true) < 0) return false;
    std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
    // Counting starts at 1 because InsertRecord must return exactly n: row n has to become record
    // n, or Setup fails.
    for (int32_t n = 1; n <= Rows; ++n) {
      // One buffer serves all rows, so it is initialised again before the three fields of the next
      // row are written.
      table->InitRecord(record.data(), false);
      table->SetAnsiString(record.data(), 1, NameOf(n), false);
      table->SetInt32(record.data(), 2, MengeOf(n), false);
      table->SetInt32(record.data(), 3, CodeOf(n), false);
      if (table->DataFile()->InsertRecord(record.data()) != n) return false;
    }
    table->EndWrite();
    table->Flush(false);
    // The offsets of fields 2 and 3 are looked up once here, so the scan can read both integers
    // straight from the copied record.
    FMengeAt = table->GetFieldPos(2);
    FCodeAt = table->GetFieldPos(3);
    FHdl = QvlTableCreate(rltn, u"Scan");
    FSize = QvlTableGetRecordSize(FHdl);
    return FHdl > 0 && FSize > 0;
  }

  // The record buffer is allocated before the clock starts. A failed lock or record read makes the
  // result false, yet the figures reached so far are still stored.
  bool Scan(TFigure& Best) {
    using namespace engine;
    std::vector<uint8_t> record(static_cast<size_t>(FSize));
    uint64_t check = 0;
    int32_t rows = 0;
    bool ok = true;
    Measure(Best, [&] {
      // This return leaves the lambda, not Scan, and skips the unlock because no lock was
      // obtained.
      if (QvlTableLock(FHdl, 1, 1) != 0) {
        ok = false;
        return;
      }
      int32_t recNo = 0;
      // Codes 1 and 0 both keep the loop going and any other code ends it without touching ok. The
      // row count that main checks is what reveals a scan that ended early.
      for (int32_t rc = QvlTableFirst(FHdl); rc == 1 || rc == 0; rc = QvlTableMoveBy(FHdl, 1)) {
        if (QvlTableGetRecord(FHdl, record.data(), FSize, &recNo) != 0) {
          ok = false;
          // A break, not a return, so that the unlock below still runs.
          break;
        }
        const int32_t menge = engine::TmkMemory::ReadInt32(record.data(), static_cast<size_t>(FMengeAt));
        const int32_t code = engine::TmkMemory::ReadInt32(record.data(), static_cast<size_t>(FCodeAt));
        // Multiplying by 31 first makes the sum depend on row order: row sums 5 then 7 give 5 * 31
        // + 7 = 162, while 7 then 5 give 222. The casts make negative values wrap in a defined
        // way, and overflow of the 64-bit sum wraps alike on both sides.
        check = check * 31 + static_cast<uint32_t>(menge) + static_cast<uint32_t>(code);
        ++rows;
      }
      QvlTableUnlock(FHdl, 1);
    });
    Best.Check = check;
    Best.Rows = rows;
    return ok;
  }

  void Calls(TFigure& Best) {
    uint64_t sum = 0;
    // Positioned before the timing starts, so the loop measures the calls on one record and no
    // cursor movement.
    engine::QvlTableFirst(FHdl);
    Measure(Best, [&] {
      for (int32_t i = 0; i < kCalls; ++i) sum += static_cast<uint32_t>(engine::QvlTableGetRecNo(FHdl));
    });
    // Storing the sum keeps the results of the calls in use. main does not compare it with
    // SQLite's.
    Best.Check = sum;
    Best.Rows = kCalls;
  }

 private:
  String FDb;
  int16_t FSess = 0;
  int32_t FHdl = 0;
  int32_t FSize = 0;
  int32_t FMengeAt = 0;
  int32_t FCodeAt = 0;
};

void Exec(sqlite3* Db, const char* Sql) { bench::ExecOrExit(Db, Sql); }

sqlite3* SetupSqlite(const std::string& Path, int32_t Rows) { return bench::LoadPeerRows(Path, Rows); }

// Preparing and finalising the statement happen inside the timed body, as do BEGIN and COMMIT, so
// their cost is part of the scan.
bool ScanSqlite(sqlite3* Db, TFigure& Best) {
  uint64_t check = 0;
  int32_t rows = 0;
  bool ok = true;
  Measure(Best, [&] {
    Exec(Db, "BEGIN");
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(Db, "SELECT name, menge, code FROM rows", -1, &select, nullptr) != SQLITE_OK) {
      ok = false;
      return;
    }
    // The loop ends on an error just as it does at the last row, so here too the row count has to
    // show whether the scan was complete.
    while (sqlite3_step(select) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(select, 0);
      const int32_t menge = sqlite3_column_int(select, 1);
      const int32_t code = sqlite3_column_int(select, 2);
      // Has to stay the same formula as in TOurs::Scan, or main reports different rows.
      check = check * 31 + static_cast<uint32_t>(menge) + static_cast<uint32_t>(code);
      // Testing the pointer uses the fetched text; a NULL name would not be counted and would make
      // the row check in main fail.
      rows += name != nullptr ? 1 : 0;
    }
    sqlite3_finalize(select);
    Exec(Db, "COMMIT");
  });
  Best.Check = check;
  Best.Rows = rows;
  return ok;
}

bool CallsSqlite(sqlite3* Db, TFigure& Best) {
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(Db, "SELECT rowid FROM rows", -1, &select, nullptr) != SQLITE_OK) return false;
  // The statement stays on this row during the timing, because column values can be read only
  // until the next step, reset or finalize.
  if (sqlite3_step(select) != SQLITE_ROW) return false;
  uint64_t sum = 0;
  Measure(Best, [&] {
    for (int32_t i = 0; i < kCalls; ++i) sum += static_cast<uint32_t>(sqlite3_column_int(select, 0));
  });
  sqlite3_finalize(select);
  Best.Check = sum;
  Best.Rows = kCalls;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max raises that to 1, so "abc" means one row.
  const int32_t rows = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 1000000;
  const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  const String dir = platform::os::CreateUniqueTempDir(u"bench-handles");
  TTimes ours;
  TTimes peer;
  {
    // Declared before side and therefore destroyed after it: the handles are released while the
    // library scope still exists. The block also closes both databases before the folder is
    // deleted.
    engine::TQvlEngineLibraryScope library;
    TOurs side(dir);
    sqlite3* db = only == "ours" ? nullptr : SetupSqlite(platform::rtl::StringToUtf8(dir) + "rows.db", rows);
    // With "sqlite" the left operand is true and Setup is not run; the destructor of side then
    // finds zero handles and does nothing.
    const bool oursOk = only == "sqlite" || side.Setup(rows);
    bool ok = oursOk && (only == "ours" || db != nullptr);
    for (int round = 0; round < rounds && ok; ++round) {
      if (only != "sqlite") {
        ok = ok && side.Scan(ours.Scan);
        side.Calls(ours.Calls);
      }
      if (only != "ours") ok = ok && ScanSqlite(db, peer.Scan) && CallsSqlite(db, peer.Calls);
    }
    // ok is shared, so a failure on either side marks both as failed. The row count then has to
    // match for each side by itself; in a single-side run the idle side has 0 rows, but its result
    // is not looked at.
    ours.Ok = ok && ours.Scan.Rows == rows;
    peer.Ok = ok && peer.Scan.Rows == rows;
    if (db != nullptr) sqlite3_close(db);
  }
  platform::os::DeleteTree(dir);
  if (!only.empty()) {
    const TTimes& side = only == "ours" ? ours : peer;
    std::printf("%s: scan CPU %.3f s, %d calls CPU %.3f s (ok %d)\n", only.c_str(), side.Scan.Cpu, kCalls,
                side.Calls.Cpu, side.Ok);
    return side.Ok ? 0 : 1;
  }
  if (!ours.Ok || !peer.Ok) {
    std::printf("a run failed (ours %d, SQLite %d)\n", ours.Ok, peer.Ok);
    return 1;
  }
  if (ours.Scan.Check != peer.Scan.Check) {
    std::printf("the scans read different rows\n");
    return 1;
  }
  std::printf("%d rows, best of %d alternating rounds; one read lock / read transaction per scan\n", rows, rounds);
  std::printf("ours:   scan (First, MoveBy, GetRecord) CPU %.3f s; %d x QvlTableGetRecNo CPU %.3f s\n", ours.Scan.Cpu,
              kCalls, ours.Calls.Cpu);
  std::printf("SQLite: scan (step, column_text/int)   CPU %.3f s; %d x sqlite3_column_int CPU %.3f s\n",
              peer.Scan.Cpu, kCalls, peer.Calls.Cpu);
  std::printf("calls, ours / SQLite (CPU): %.3f\n", ours.Calls.Cpu / peer.Calls.Cpu);
  // Our time is the numerator: 0.050 s against 0.100 s prints 0.500.
  std::printf("ratio: %.3f\n", ours.Scan.Cpu / peer.Scan.Cpu);
  return 0;
}
