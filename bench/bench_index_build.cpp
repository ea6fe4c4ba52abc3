// Index builds against SQLite: 1M rows of a 20-character text and an Int32,
// stored in a table on each side (filled untimed), indexed on each column by
// our base table's index creation (the relation's bulk build: sorted
// batches into the index file's tree, written out) and by SQLite's CREATE
// INDEX in the same program (synchronous=OFF, journal_mode=OFF, both indexes
// in one transaction, the same 256 MB cache). Both read the rows from their
// table file and compare texts without regard to case: ours by the built-in
// collation, SQLite by NOCASE. Prints every figure and, last, "ratio: X" =
// our build CPU time / SQLite's (goal: at most 1.0).
// Before the ratio it prints the lock-file calls of 10,000 short read and
// write lock pairs of one session on a table (goal: under 50).
// Each side runs [rounds] times (default 3) and its fastest round counts, as
// the machine may be busy with other work.
// Arguments: [rows] [rounds] [ours|sqlite] (one side alone, for profiling).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/TableLockCalls.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/relation/QvlSession.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/File.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using platform::rtl::String;

constexpr int kTextLength = 20;
constexpr int kCacheKB = 256 * 1024;

struct TSpan {
  double Wall = 0;
  double Cpu = 0;
  TSpan& operator+=(const TSpan& Other) {
    Wall += Other.Wall;
    Cpu += Other.Cpu;
    return *this;
  }
};

double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TSpan Seconds(const std::function<void()>& Run) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = CpuNow();
  Run();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), CpuNow() - cpu};
}

struct TRows {
  std::vector<std::string> Texts;
  std::vector<int32_t> Numbers;
};

TRows MakeRows(size_t Count) {
  std::mt19937 random(1213);
  TRows rows;
  rows.Texts.resize(Count);
  rows.Numbers.resize(Count);
  for (size_t i = 0; i < Count; ++i) {
    std::string& text = rows.Texts[i];
    text.resize(kTextLength);
    for (char& c : text) c = static_cast<char>('A' + random() % 26);
    rows.Numbers[i] = static_cast<int32_t>(random());
  }
  return rows;
}

struct TBuild {
  TSpan Text;
  TSpan Number;
  TSpan Commit;  // SQLite only
  TSpan Total() const {
    TSpan t = Text;
    t += Number;
    t += Commit;
    return t;
  }
};

// The rows stored in a level-6 base table (Name String(20), Num Int32) in a
// fresh folder below Dir, untimed; then both indexes built and timed.
TBuild RunOurs(const TRows& Rows, const String& Dir, int Round) {
  engine::StartRelationUnits();
  TBuild build;
  const String folder = Dir + u"/ours" + platform::rtl::IntToStr(Round);
  platform::os::CreateDir(folder);
  {
    engine::TQvlServices services(1);
    auto data = std::make_unique<engine::TmkOSFileSystem>();
    data->SetBaseDirectory(folder);
    services.SetDataFileSystem(std::move(data));
    auto locks = std::make_unique<engine::TmkOSFileSystem>();
    locks->SetBaseDirectory(folder);
    services.SetLockFileSystem(std::move(locks));
    services.SetStationId(1);
    engine::GetPageManager().RegisterClient(1, kCacheKB);
    const auto count = static_cast<int32_t>(Rows.Texts.size());
    {
      engine::TQvlBaseTable creator(services);
      creator.SetFileName(u"Rows.qvlt");
      creator.SetLevel(6);
      creator.SetCapacity(count);
      creator.AddColumn(u"Name", engine::kQvlTypeString, kTextLength, 0, String(), String());
      creator.AddColumn(u"Num", engine::kQvlTypeLongInt, 0, 0, String(), String());
      if (creator.NewFile(services.DataFileSystem(), nullptr, nullptr, nullptr) < 0) std::exit(1);
      creator.Close();
    }
    {
      engine::TQvlBaseTable table(services);
      table.SetFileName(u"Rows.qvlt");
      table.SetRights(engine::kQvlRightsAccess);
      if (table.Open(false) < 0 || table.Setup(false) < 0 || table.BeginWrite(true) < 0) std::exit(1);
      const engine::TQvlBlobDataList none;
      std::vector<uint8_t> record(static_cast<size_t>(table.RecordSize()));
      for (size_t i = 0; i < Rows.Texts.size(); ++i) {
        table.InitRecord(record.data(), false);
        table.SetAnsiString(record.data(), 1, Rows.Texts[i], false);
        table.SetInt32(record.data(), 2, Rows.Numbers[i], false);
        if (table.AppendRecord(record.data(), none) <= 0) std::exit(1);
      }
      table.EndWrite();
      table.Flush(false);
      int16_t byName = 0;
      int16_t byNum = 0;
      build.Text = Seconds([&] {
        byName = table.CreateUserIndex(u"ByName", u"Name", false, count, engine::TQvlProgressFunc());
      });
      build.Number = Seconds([&] {
        byNum = table.CreateUserIndex(u"ByNum", u"Num", false, count, engine::TQvlProgressFunc());
      });
      for (const int16_t no : {byName, byNum}) {
        const auto indexNo = static_cast<engine::TQvlIndexNo>(no);
        if (no < 0 || !table.CheckIndexOpen(indexNo, true) || table.GetIndexFile(indexNo)->ItemCount() != count) std::fprintf(stderr, "index %d failed or is incomplete\n", no);
      }
      table.Close();
    }
    engine::GetPageManager().UnregisterClient(1, kCacheKB);
  }
  platform::os::DeleteTree(folder);
  engine::StopRelationUnits();
  return build;
}

void Exec(sqlite3* Db, const char* Sql) {
  char* error = nullptr;
  if (sqlite3_exec(Db, Sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "SQLite: %s: %s\n", Sql, error ? error : "?");
    sqlite3_free(error);
    std::exit(1);
  }
}

TBuild RunSqlite(const TRows& Rows, const String& Dir) {
  const std::string path = platform::rtl::StringToUtf8(Dir) + "/rows.db";
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::exit(1);
  Exec(db, "PRAGMA page_size=4096; PRAGMA cache_size=-262144; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  Exec(db, "CREATE TABLE rows(name TEXT, num INTEGER)");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows VALUES(?, ?)", -1, &insert, nullptr);
  for (size_t i = 0; i < Rows.Texts.size(); ++i) {
    sqlite3_bind_text(insert, 1, Rows.Texts[i].data(), kTextLength, SQLITE_STATIC);
    sqlite3_bind_int(insert, 2, Rows.Numbers[i]);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  TBuild build;
  Exec(db, "BEGIN");
  build.Text = Seconds([&] { Exec(db, "CREATE INDEX by_name ON rows(name COLLATE NOCASE)"); });
  build.Number = Seconds([&] { Exec(db, "CREATE INDEX by_num ON rows(num)"); });
  build.Commit = Seconds([&] { Exec(db, "COMMIT"); });
  sqlite3_close(db);
  return build;
}

void Print(const char* Name, const TBuild& B, size_t Rows) {
  const TSpan t = B.Total();
  std::printf("  %-7s text %6.3f s cpu (%6.3f wall)   int %6.3f s cpu (%6.3f wall)   total %6.3f s cpu (%6.3f wall, %8.0f rows/s)\n",
              Name, B.Text.Cpu, B.Text.Wall, B.Number.Cpu, B.Number.Wall, t.Cpu, t.Wall,
              2.0 * static_cast<double>(Rows) / t.Cpu);
}

// The round with the least CPU time.
TBuild Best(int Rounds, const char* Name, const std::function<TBuild()>& Run) {
  TBuild best;
  for (int i = 0; i < Rounds; ++i) {
    const TBuild next = Run();
    std::printf("    %s round %d: %6.3f s cpu (%6.3f wall)\n", Name, i + 1, next.Total().Cpu, next.Total().Wall);
    if (i == 0 || next.Total().Cpu < best.Total().Cpu) best = next;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 1'000'000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  const TRows data = MakeRows(rows);
  const String dir = platform::os::CreateUniqueTempDir(u"bench_index_build");
  std::printf("Index builds over %zu rows (text of %d characters, Int32), one index per column; best of %d rounds.\n",
              rows, kTextLength, rounds);
  std::printf("Like for like: both read the rows from their table file (filled untimed) and compare texts\n"
              "without regard to case; the same 256 MB cache; neither syncs.\n");
  std::printf("Ours: base table index creation, level 6 (text keys compared by the built-in collation).\n");
  std::printf("SQLite %s: CREATE INDEX, synchronous=OFF, journal_mode=OFF, both in one transaction (NOCASE).\n",
              sqlite3_libversion());
  TBuild ours;
  TBuild peer;
  if (only != "sqlite") {
    int round = 0;
    ours = Best(rounds, "ours", [&] { return RunOurs(data, dir, ++round); });
    Print("ours", ours, rows);
  }
  if (only != "ours") {
    peer = Best(rounds, "sqlite", [&] { return RunSqlite(data, dir); });
    Print("sqlite", peer, rows);
  }
  platform::os::DeleteTree(dir);
  if (only.empty()) {
    const int64_t lockCalls = MeanTableLockCalls();
    if (lockCalls < 0) return 1;
    std::printf("lock-file calls per 10k short lock pairs: %lld (goal: under 50)\n",
                static_cast<long long>(lockCalls));
    std::printf("ratio: %.3f\n", ours.Total().Cpu / peer.Total().Cpu);
  }
  return 0;
}
