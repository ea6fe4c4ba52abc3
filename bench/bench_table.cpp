// Key searches of the table component against SQLite's prepared point
// SELECTs over the same rows and index: 100,000 rows (an integer key, a
// 20-character name, a quantity) with a unique index on the key; 20,000
// searches for keys in one shuffled order, each reading the name of the row
// found. Ours is TQvlTable.FindKey on the key index, SQLite steps "SELECT
// name FROM t WHERE k = ?" (the statement prepared once, autocommit, with
// synchronous=OFF and a 64 MB cache). Locate on the same key is printed
// too. Each measurement runs [rounds] times (default 3), the sides
// alternating, and its fastest round counts (processor time).
// Prints every figure and, last, "ratio: X" = our FindKey / SQLite's point
// SELECT (goal: at most 2.0).
// Arguments: [rows] [searches] [rounds].
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlEngStartup.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::components::TQvlDataType;
using engine::components::TQvlDatabase;
using engine::components::TQvlTable;
using platform::rtl::String;
using platform::rtl::Variant;

double CpuNow() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Key n of row n: spread over a range wider than the row count.
int32_t KeyOf(int32_t N) { return N * 7; }
std::string NameOf(int32_t N) { return "Name" + std::to_string(N); }
int32_t QtyOf(int32_t N) { return N % 977; }

struct TFigure {
  double Cpu = 1e30;
  uint64_t Check = 0;
  int32_t Found = 0;
};

template <typename TBody>
void Measure(TFigure& Best, TBody&& Body) {
  const double cpu = CpuNow();
  Body();
  Best.Cpu = std::min(Best.Cpu, CpuNow() - cpu);
}

uint64_t Hash(const std::string& Text) {
  uint64_t h = 1469598103934665603ULL;
  for (const char c : Text) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ULL;
  return h;
}

// Our side: a directory database through the table component.
class TOurs {
 public:
  explicit TOurs(const String& Dir) {
    FDatabase.SetDatabaseName(u"BenchTable");
    FDatabase.SetLocation(Dir + u"ours");
    FDatabase.CreateDatabase();
    FDatabase.Open();
  }
  ~TOurs() { FTable.reset(); }
  TOurs(const TOurs&) = delete;
  TOurs& operator=(const TOurs&) = delete;

  void Setup(int32_t Rows) {
    {
      TQvlTable table;
      table.SetDatabaseName(u"BenchTable");
      table.SetTableName(u"Rows");
      table.SetCapacity(Rows);
      table.FieldDefsQvl().Add(u"K", TQvlDataType::dtInteger, 0, true);
      table.FieldDefsQvl().Add(u"Name", TQvlDataType::dtString, 20, false);
      table.FieldDefsQvl().Add(u"Qty", TQvlDataType::dtInteger, 0, false);
      table.IndexDefs().Add(u"ByK", u"K", platform::data::ixUnique);
      table.CreateTable();
    }
    FTable = std::make_unique<TQvlTable>();
    FTable->SetDatabaseName(u"BenchTable");
    FTable->SetTableName(u"Rows");
    FTable->Open();
    FDatabase.StartTransaction();
    for (int32_t n = 1; n <= Rows; ++n) {
      FTable->AppendRecord({Variant(KeyOf(n)), Variant(platform::rtl::Utf8ToString(NameOf(n))), Variant(QtyOf(n))});
    }
    FDatabase.Commit();
    FTable->SetIndexName(u"ByK");
    FName = &FTable->FieldByName(u"Name");
    FKey = &FTable->FieldByName(u"K");
  }

  void FindKeys(const std::vector<int32_t>& Keys, TFigure& Best) {
    uint64_t check = 0;
    int32_t found = 0;
    Measure(Best, [&] {
      for (const int32_t key : Keys) {
        if (!FTable->FindKey({Variant(key)})) continue;
        ++found;
        check += Hash(platform::rtl::StringToUtf8(FName->AsString()));
      }
    });
    Best.Check = check;
    Best.Found = found;
  }

  void Locates(const std::vector<int32_t>& Keys, TFigure& Best) {
    uint64_t check = 0;
    int32_t found = 0;
    Measure(Best, [&] {
      for (const int32_t key : Keys) {
        if (!FTable->Locate(u"K", Variant(key), 0)) continue;
        ++found;
        check += Hash(platform::rtl::StringToUtf8(FName->AsString()));
      }
    });
    Best.Check = check;
    Best.Found = found;
  }

 private:
  TQvlDatabase FDatabase;
  std::unique_ptr<TQvlTable> FTable;
  platform::data::TField* FName = nullptr;
  platform::data::TField* FKey = nullptr;
};

// The peer: the same rows and a unique index on the key.
class TPeer {
 public:
  explicit TPeer(const std::string& Path) : FPath(Path) {}
  ~TPeer() {
    if (FSelect != nullptr) sqlite3_finalize(FSelect);
    if (FDb != nullptr) sqlite3_close(FDb);
    std::remove(FPath.c_str());
  }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  bool Setup(int32_t Rows) {
    std::remove(FPath.c_str());
    if (sqlite3_open(FPath.c_str(), &FDb) != SQLITE_OK) return false;
    if (!Exec("PRAGMA synchronous=OFF") || !Exec("PRAGMA journal_mode=DELETE") || !Exec("PRAGMA cache_size=-65536") ||
        !Exec("CREATE TABLE t(k INTEGER NOT NULL, name VARCHAR(20), qty INTEGER)") ||
        !Exec("CREATE UNIQUE INDEX byk ON t(k)") || !Exec("BEGIN"))
      return false;
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(FDb, "INSERT INTO t VALUES(?,?,?)", -1, &insert, nullptr) != SQLITE_OK) return false;
    for (int32_t n = 1; n <= Rows; ++n) {
      const std::string name = NameOf(n);
      sqlite3_bind_int(insert, 1, KeyOf(n));
      sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 3, QtyOf(n));
      if (sqlite3_step(insert) != SQLITE_DONE) return false;
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    return Exec("COMMIT") &&
           sqlite3_prepare_v2(FDb, "SELECT name FROM t WHERE k = ?", -1, &FSelect, nullptr) == SQLITE_OK;
  }

  void Selects(const std::vector<int32_t>& Keys, TFigure& Best) {
    uint64_t check = 0;
    int32_t found = 0;
    Measure(Best, [&] {
      for (const int32_t key : Keys) {
        sqlite3_bind_int(FSelect, 1, key);
        if (sqlite3_step(FSelect) == SQLITE_ROW) {
          ++found;
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FSelect, 0));
          check += Hash(std::string(text, static_cast<size_t>(sqlite3_column_bytes(FSelect, 0))));
        }
        sqlite3_reset(FSelect);
      }
    });
    Best.Check = check;
    Best.Found = found;
  }

 private:
  bool Exec(const char* Sql) { return sqlite3_exec(FDb, Sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  std::string FPath;
  sqlite3* FDb = nullptr;
  sqlite3_stmt* FSelect = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int32_t searches = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int32_t rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (rows < 1 || searches < 1) {
    std::printf("usage: bench_table [rows] [searches] [rounds]\n");
    return 1;
  }
  // Keys of existing rows in a fixed shuffled order (one in ten misses).
  std::mt19937 random(12345);
  std::vector<int32_t> keys;
  keys.reserve(static_cast<size_t>(searches));
  std::uniform_int_distribution<int32_t> pick(1, rows);
  for (int32_t i = 0; i < searches; ++i) keys.push_back(KeyOf(pick(random)) + (i % 10 == 9 ? 1 : 0));

  engine::TQvlEngineLibraryScope library;
  const String dir = platform::os::CreateUniqueTempDir(u"benchtable");
  int result = 0;
  {
    TOurs ours(dir + u"/");
    TPeer peer(platform::rtl::StringToUtf8(dir) + "/peer.db");
    ours.Setup(rows);
    if (!peer.Setup(rows)) {
      std::printf("SQLite setup failed\n");
      return 1;
    }
    TFigure findKey;
    TFigure locate;
    TFigure select;
    for (int32_t round = 0; round < rounds; ++round) {
      ours.FindKeys(keys, findKey);
      peer.Selects(keys, select);
    }
    ours.Locates(keys, locate);
    if (findKey.Check != select.Check || findKey.Found != select.Found) {
      std::printf("mismatch: FindKey %d rows, SQLite %d rows\n", findKey.Found, select.Found);
      result = 1;
    }
    if (locate.Check != select.Check || locate.Found != select.Found) {
      std::printf("Locate found %d rows of %d\n", locate.Found, select.Found);
    }
    std::printf("rows: %d, searches: %d, found: %d\n", rows, searches, select.Found);
    std::printf("FindKey: %.3f s (%.2f us per search)\n", findKey.Cpu, findKey.Cpu * 1e6 / searches);
    std::printf("Locate: %.3f s (%.2f us per search)\n", locate.Cpu, locate.Cpu * 1e6 / searches);
    std::printf("SQLite point SELECT: %.3f s (%.2f us per search)\n", select.Cpu, select.Cpu * 1e6 / searches);
    std::printf("Locate / SQLite: %.2f\n", locate.Cpu / select.Cpu);
    std::printf("ratio: %.2f\n", findKey.Cpu / select.Cpu);
  }
  platform::os::DeleteTree(dir);
  return result;
}
