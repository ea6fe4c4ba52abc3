// The data set base against SQLite on the same rows: a scan of [rows]
// records (default 100,000) reading three fields by name (ours: Next and
// FieldByName(...).AsString on a data set; SQLite: step and column text of
// "SELECT name, menge, code"), and [appends] records (default 20,000)
// appended one by one (ours: Append, three field values, Post; SQLite: a
// prepared INSERT in autocommit with synchronous=OFF). Each measurement runs
// [rounds] times (default 3), the sides alternating, and its fastest round
// counts. Prints every figure (processor time) and, last, "ratio: X" = the
// geometric mean of our time / SQLite's time over both measurements (goal:
// at most 2.0).
// Arguments: [rows] [appends] [rounds].
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "bench/BenchPeer.h"
#include "bench/BenchRows.h"
#include "engine/client/components/QvlDataSet.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;
using engine::components::kAllAccessRights;
using engine::components::TQvlDatabase;
using engine::components::TQvlDataSet;
using engine::components::TQvlFlushMode;

// Processor time of the whole process, in seconds. Time spent waiting for the disk or for other
// processes is left out. The start point has no meaning, so only the difference of two calls is
// used.
double CpuNow() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A data set on one table of the database "Bench".
class TBenchDataSet : public TQvlDataSet {
 public:
  // Must be set before Open, because OpenTableHandle reads it; OpenDataSet keeps that order.
  String TableName;

 protected:
  void OpenTableHandle() override {
    TQvlDatabase& database = Database();
    // A result of zero or less counts as failure and ends the program, since no measurement makes
    // sense without the table.
    const int16_t relation = database.OpenTableHandle(
        TableName, u"", false, database.TableRights(false, kAllAccessRights, TQvlFlushMode::tfmDefault));
    if (relation <= 0) {
      std::printf("cannot open %s\n", platform::rtl::StringToUtf8(TableName).c_str());
      std::exit(1);
    }
    // Opening takes two steps: the database gives a relation handle, and a table handle is then
    // made from it under the database name. That name must match the one set in main and
    // OpenDataSet.
    FHandle = engine::QvlTableCreate(relation, u"Bench");
  }
};

// Starts from a zeroed record, so whatever isn't set here stays 0. Param is 20 for the wide string
// column and 0 for the integers.
engine::TQvlFieldSpec Column(const char16_t* Name, int16_t Type, int32_t Param) {
  engine::TQvlFieldSpec spec{};
  engine::SetFieldSpecText(spec, offsetof(engine::TQvlFieldSpec, Name), 41, Name);
  spec.FldType = Type;
  spec.Param = Param;
  spec.Options = 0x20;
  return spec;
}

// Makes an empty table with the three columns that the scan and the append loop look up by name. A
// result other than 0 ends the program.
void CreateTable(int16_t Session, const char16_t* Name) {
  engine::TQvlTableInfo info{};
  String(Name).copy(info.FileName, 256);
  String(u"Quorvel").copy(info.Language, 41);
  info.Level = 6;
  info.Capacity = 200000;
  const engine::TQvlFieldSpec fields[] = {Column(u"Name", engine::kQvlTypeWideString, 20),
                                          Column(u"Menge", engine::kQvlTypeLongInt, 0),
                                          Column(u"Code", engine::kQvlTypeLongInt, 0)};
  // The 3 is the number of entries in fields and has to change with them; the zero and null pairs
  // after it pass nothing.
  if (engine::QvlSessCreateTable(Session, &info, nullptr, 3, fields, 0, nullptr, 0, nullptr, 0, nullptr) != 0) {
    std::printf("cannot create table\n");
    std::exit(1);
  }
}

// The caller owns the data set and decides when it goes; main resets it outside the timed
// stretches.
std::unique_ptr<TBenchDataSet> OpenDataSet(const char16_t* Table) {
  auto dataSet = std::make_unique<TBenchDataSet>();
  dataSet->SetDatabaseName(u"Bench");
  dataSet->TableName = Table;
  dataSet->Open();
  return dataSet;
}

// Appends rows From to From + Count - 1, so 1 and 20000 give n = 1..20000, the numbers the SQLite
// loop also uses. The three fields are looked up once and kept across all Append and Post calls,
// while the scan looks them up again for each record.
void AppendRows(TQvlDataSet& DataSet, int32_t From, int32_t Count) {
  auto& name = DataSet.FieldByName(u"Name");
  auto& menge = DataSet.FieldByName(u"Menge");
  auto& code = DataSet.FieldByName(u"Code");
  for (int32_t n = From; n < From + Count; ++n) {
    DataSet.Append();
    // The conversion from UTF-8 falls within our measured time; the SQLite side binds the UTF-8
    // text directly.
    name.SetAsString(platform::rtl::Utf8ToString(bench::NameOf(n)));
    menge.SetAsInteger(bench::MengeOf(n));
    code.SetAsInteger(bench::CodeOf(n));
    DataSet.Post();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int32_t appends = argc > 2 ? std::atoi(argv[2]) : 20000;
  // At least one round must run, or the best times below would keep their start value of 1e30. An
  // argument of 0 therefore gives 1.
  const int32_t rounds = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 3;
  // Declared first so that it is destroyed last, after the database in the inner block.
  engine::TQvlEngineLibraryScope library;
  const String dir = platform::os::CreateUniqueTempDir(u"bench_dataset");
  const std::string folder = platform::rtl::StringToUtf8(dir);
  double scanOurs = 1e30, scanPeer = 1e30, appendOurs = 1e30, appendPeer = 1e30;
  // Sums of text lengths that keep the reads from being dropped and let a reader compare both
  // sides. Ours counts String units and SQLite's counts UTF-8 bytes, so the two agree for ASCII
  // texts.
  uint64_t checkOurs = 0, checkPeer = 0;
  {
    // The block ends the database's life before DeleteTree removes its folder.
    TQvlDatabase database;
    database.SetDatabaseName(u"Bench");
    database.SetLocation(dir + u"/db");
    database.CreateDatabase();
    database.Open();
    CreateTable(database.Handle(), u"Scan");
    {
      auto loader = OpenDataSet(u"Scan");
      AppendRows(*loader, 1, rows);
    }
    sqlite3* peer = bench::LoadPeerRows(folder + "/peer_scan.db", rows);
    if (peer == nullptr) return 1;
    auto scan = OpenDataSet(u"Scan");
    for (int32_t round = 0; round < rounds; ++round) {
      double start = CpuNow();
      uint64_t check = 0;
      for (scan->First(); !scan->Eof(); scan->Next()) {
        // AsString turns the two integers into text as well, matching sqlite3_column_text on the
        // other side.
        check += scan->FieldByName(u"Name").AsString().size();
        check += scan->FieldByName(u"Menge").AsString().size();
        check += scan->FieldByName(u"Code").AsString().size();
      }
      scanOurs = std::min(scanOurs, CpuNow() - start);
      // Overwritten, not added up, so the printed value is that of one scan, whatever the number
      // of rounds.
      checkOurs = check;

      start = CpuNow();
      check = 0;
      // Preparing and finalizing the statement count towards SQLite's time in each round.
      sqlite3_stmt* select = nullptr;
      sqlite3_prepare_v2(peer, "SELECT name, menge, code FROM rows", -1, &select, nullptr);
      while (sqlite3_step(select) == SQLITE_ROW) {
        for (int c = 0; c < 3; ++c) {
          // Called for the conversion to text; sqlite3_column_bytes then gives the length of that
          // text.
          sqlite3_column_text(select, c);
          check += static_cast<uint64_t>(sqlite3_column_bytes(select, c));
        }
      }
      sqlite3_finalize(select);
      scanPeer = std::min(scanPeer, CpuNow() - start);
      checkPeer = check;
    }
    sqlite3_close(peer);
    scan.reset();

    for (int32_t round = 0; round < rounds; ++round) {
      // A new table for each round (App0, App1, ...), so that each one starts empty. The SQLite
      // side gets a new database file for the same reason.
      const String table = u"App" + platform::rtl::IntToStr(round);
      CreateTable(database.Handle(), table.c_str());
      auto target = OpenDataSet(table.c_str());
      double start = CpuNow();
      AppendRows(*target, 1, appends);
      appendOurs = std::min(appendOurs, CpuNow() - start);
      // Released after the clock was read, so closing the table isn't part of our time.
      target.reset();

      bench::TPeerDatabase db = bench::OpenPeerDatabase(folder + "/peer_append" + std::to_string(round) + ".db");
      if (!db || !bench::Exec(db.get(), "CREATE TABLE rows(name TEXT, menge INTEGER, code INTEGER)")) return 1;
      start = CpuNow();
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(db.get(), "INSERT INTO rows VALUES(?,?,?)", -1, &insert, nullptr);
      for (int32_t n = 1; n <= appends; ++n) {
        const std::string name = bench::NameOf(n);
        // SQLITE_TRANSIENT makes SQLite copy the text. Bindings survive sqlite3_reset, but name is
        // gone at the end of each pass.
        sqlite3_bind_text(insert, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, bench::MengeOf(n));
        sqlite3_bind_int(insert, 3, bench::CodeOf(n));
        // No BEGIN was issued, so each step commits its own row, the counterpart of one Post.
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      appendPeer = std::min(appendPeer, CpuNow() - start);
    }
  }
  platform::os::DeleteTree(dir);
  std::printf("scan %d rows, 3 fields by name: ours %.3f s, SQLite %.3f s (check %llu / %llu)\n", rows, scanOurs,
              scanPeer, static_cast<unsigned long long>(checkOurs), static_cast<unsigned long long>(checkPeer));
  std::printf("append %d rows one by one: ours %.3f s, SQLite %.3f s\n", appends, appendOurs, appendPeer);
  // The geometric mean gives both measurements equal weight however long they take: a scan ratio
  // of 2.0 and an append ratio of 0.5 give sqrt(1.0) = 1.00.
  const double ratio = std::sqrt((scanOurs / scanPeer) * (appendOurs / appendPeer));
  std::printf("ratio: %.2f\n", ratio);
  return 0;
}
