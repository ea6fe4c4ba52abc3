// Import throughput: 100,000 rows of three text fields appended through the
// handle interface's import from an external table kept in memory, against
// SQLite appending the same rows with one prepared INSERT in one
// transaction. Both write files in the same folder that neither syncs
// (SQLite with synchronous=OFF) and both have a 64 MB page cache. Each side
// runs kPasses passes into a fresh database; the medians are compared.
// Prints every pass, both medians and `ratio: X` last (ours / SQLite; goal
// at most 1.0).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/client/external/ExternalTable.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngExport.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "platform/os/File.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;
using TClock = std::chrono::steady_clock;

// main generates the rows once, as UTF-8 for SQLite and as wide strings for our side, and then
// gives every pass a new folder in which RunOurs and RunSqlite load them. Both functions set up
// database, table and statement or cursor first and time only the loading. They report through
// TResult, where a negative time or a row count other than kRows makes main stop and return 1.
// TMemoryTable is the source our import pulls from, positioned by a row index that First and Next
// move.
constexpr int32_t kRows = 100000;
constexpr int32_t kColumns = 3;
// One pass takes a tenth of a second or so: enough of them for a stable
// median on a machine doing other work.
constexpr int32_t kPasses = 9;

double Since(TClock::time_point From) { return std::chrono::duration<double>(TClock::now() - From).count(); }

// Row 1000 gives "Kunde 1000", "Hauptstrasse 3" (1000 % 997) and "Bemerkung 37000". The product in
// the last case reaches at most 3,700,000, so it cannot overflow int32_t.
std::string Field(int32_t Row, int32_t Column) {
  switch (Column) {
    case 0:
      return "Kunde " + std::to_string(Row);
    case 1:
      return "Hauptstrasse " + std::to_string(Row % 997);
    default:
      return "Bemerkung " + std::to_string(Row * 37 % 100000);
  }
}

// The rows as an external table that lives in memory.
class TMemoryTable final : public engine::TFileTable {
 public:
  // Only a reference is kept, so the rows have to outlive this object. The columns are named C1 to
  // C3, like the fields of the target table in RunOurs.
  explicit TMemoryTable(const std::vector<std::vector<String>>& Rows) : FRows(Rows) {
    for (int32_t c = 0; c < kColumns; ++c) AddColumn(u"C" + platform::rtl::IntToStr(c + 1), 18, 40);
  }
  int64_t GetSize() override { return static_cast<int64_t>(FRows.size()); }
  int64_t GetPosition() override { return FRow; }
  // There is no bounds check: a field may be read only while Eof is false. With 100,000 rows the
  // last valid position is 99,999.
  String GetFieldString(int32_t Index) override { return FRows[static_cast<size_t>(FRow)][static_cast<size_t>(Index)]; }
  // Copies into the reader's buffer, as a source that holds its rows would.
  void ReadFieldString(int32_t Index, String& Into) override {
    // assign can reuse the memory the reader's string already has, which saves an allocation per
    // field that returning a new string may cost.
    Into.assign(FRows[static_cast<size_t>(FRow)][static_cast<size_t>(Index)]);
  }
  void Open() override { FRow = 0; }
  void Close() override {}
  void First() override { FRow = 0; }
  void Next() override { ++FRow; }
  void Post() override {}
  void Flush() override {}
  bool Eof() override { return FRow >= static_cast<int64_t>(FRows.size()); }

 private:
  const std::vector<std::vector<String>>& FRows;
  int64_t FRow = 0;
};

struct TResult {
  // Stays at -1 unless the timed part was reached, which is how main recognises a setup that
  // failed.
  double Seconds = -1;
  int32_t Rows = 0;
};

TResult RunOurs(const String& Dir, const std::vector<std::vector<String>>& Rows) {
  using namespace engine;
  TResult result;
  // Declared ahead of the engine work, so the scope also ends on the early returns below, and each
  // pass starts with a new one.
  const TQvlEngineLibraryScope library;
  const int16_t session = QvlCreateSession(nullptr);
  const String db = Dir + u"ours";
  if (session < 1 || QvlSessCreateDatabase(session, 0, db.c_str(), 0, 1, nullptr) != 0 ||
      QvlSessOpenDb(session, db.c_str(), nullptr, nullptr, 65536, 0) != 0)
    return result;
  std::vector<TQvlFieldSpec> fields(kColumns);
  for (int32_t c = 0; c < kColumns; ++c) {
    SetFieldSpecText(fields[static_cast<size_t>(c)], offsetof(TQvlFieldSpec, Name), 41,
                     u"C" + platform::rtl::IntToStr(c + 1));
    fields[static_cast<size_t>(c)].FldType = kQvlTypeWideString;
    fields[static_cast<size_t>(c)].Param = 40;
  }
  TQvlTableInfo info{};
  // copy writes no terminating zero; what follows the text comes from the value-initialised
  // struct.
  std::u16string(u"Rows").copy(info.FileName, 256);
  std::u16string(u"Quorvel").copy(info.Language, 41);
  info.Level = 6;
  info.Capacity = 200000;
  if (QvlSessCreateTable(session, &info, nullptr, kColumns, fields.data(), 0, nullptr, 0, nullptr, 0, nullptr) != 0)
    return result;
  const int16_t rltnHdl = QvlSessOpenTable(session, u"Rows", nullptr, 15, 0, 0);
  if (rltnHdl < 1) return result;
  TQvlLocalSession& local = *GetLocalSessionByHdl(session);
  const TQvlRltnIdx idx = TRelationList::GetRltnIdx(rltnHdl);
  // The factory receives the handle number chosen for the cursor. The cursor is built with a
  // reference to the session, so the session must still exist while the cursor is in use.
  const int32_t tableHdl =
      CreateTableCursor([&](int32_t Hdl) { return std::make_unique<TQvlCursor>(Hdl, local, idx, u"Rows"); });
  if (tableHdl < 1) return result;
  TMemoryTable source(Rows);
  const std::vector<int16_t> map = {1, 2, 3};
  int32_t problems = 0;
  // Table, cursor and source exist by now, so the span covers ImportRows and nothing of the setup.
  const auto start = TClock::now();
  const int32_t moved = ImportRows(*GetCursorOfTableHdl(tableHdl), source, TQvlBatchMode::tbmAppend, &problems,
                                   nullptr, false, String(), map);
  result.Seconds = Since(start);
  result.Rows = moved;
  // After the clock has stopped, so closing the session is not part of the time.
  QvlSessDelete(session);
  return result;
}

TResult RunSqlite(const std::string& Path, const std::vector<std::vector<std::string>>& Rows) {
  TResult result;
  sqlite3* db = nullptr;
  if (sqlite3_open(Path.c_str(), &db) != SQLITE_OK) return result;
  sqlite3_exec(db,
               "PRAGMA page_size=4096; PRAGMA synchronous=OFF; PRAGMA journal_mode=DELETE; "
               "PRAGMA cache_size=-65536; CREATE TABLE rows(c1 TEXT, c2 TEXT, c3 TEXT);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows VALUES(?,?,?)", -1, &insert, nullptr);
  const auto start = TClock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  int32_t rows = 0;
  for (const auto& row : Rows) {
    for (int32_t c = 0; c < kColumns; ++c) {
      const std::string& text = row[static_cast<size_t>(c)];
      // SQLite parameters are numbered from 1, hence c + 1. SQLITE_STATIC avoids a copy and is
      // valid because the strings in Rows stay unchanged for the whole run.
      sqlite3_bind_text(insert, c + 1, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    // A failed step leaves rows below kRows, which main then reports as a failed pass.
    if (sqlite3_step(insert) != SQLITE_DONE) break;
    sqlite3_reset(insert);
    ++rows;
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  result.Seconds = Since(start);
  result.Rows = rows;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return result;
}

}  // namespace

int main() {
  // Both encodings are prepared up front so that converting between them falls into neither side's
  // time.
  std::vector<std::vector<String>> wide;
  std::vector<std::vector<std::string>> utf8;
  wide.reserve(kRows);
  utf8.reserve(kRows);
  for (int32_t r = 1; r <= kRows; ++r) {
    std::vector<std::string> row;
    std::vector<String> wideRow;
    for (int32_t c = 0; c < kColumns; ++c) {
      row.push_back(Field(r, c));
      wideRow.push_back(platform::rtl::Utf8ToString(row.back()));
    }
    utf8.push_back(std::move(row));
    wide.push_back(std::move(wideRow));
  }
  String dir = platform::os::CreateUniqueTempDir(u"bench-import");
  // The pass folders are appended directly to dir, so it needs a trailing separator.
  if (dir.empty() || dir.back() != u'/') dir += u'/';
  std::vector<double> oursTimes;
  std::vector<double> peerTimes;
  bool failed = false;
  for (int32_t pass = 1; pass <= kPasses && !failed; ++pass) {
    // Ends in a slash because RunOurs appends "ours" and the SQLite path appends "peer.db" without
    // adding one.
    const String passDir = dir + u"p" + platform::rtl::IntToStr(pass) + u"/";
    platform::os::CreateDir(passDir);
    const TResult ours = RunOurs(passDir, wide);
    const TResult peer = RunSqlite(platform::rtl::StringToUtf8(passDir) + "peer.db", utf8);
    // Deleted before the results are checked, so a failed pass leaves no folder behind either.
    platform::os::DeleteTree(passDir);
    if (ours.Seconds < 0 || peer.Seconds < 0 || ours.Rows != kRows || peer.Rows != kRows) {
      std::printf("pass %d failed (ours %d rows, SQLite %d rows)\n", pass, ours.Rows, peer.Rows);
      failed = true;
      break;
    }
    std::printf("pass %d: ours %.3f s, SQLite %.3f s\n", pass, ours.Seconds, peer.Seconds);
    oursTimes.push_back(ours.Seconds);
    peerTimes.push_back(peer.Seconds);
  }
  platform::os::DeleteTree(dir);
  // Returning here keeps median away from an empty list, which it could not index.
  if (failed) return 1;
  // Takes its list by value, so sorting leaves the caller's order alone. With nine passes the
  // index is 9 / 2 = 4, the fifth smallest time; one pass slowed by other work does not shift it
  // far.
  const auto median = [](std::vector<double> Times) {
    std::sort(Times.begin(), Times.end());
    return Times[Times.size() / 2];
  };
  const double ours = median(oursTimes);
  const double peer = median(peerTimes);
  std::printf("Like for like: SQLite with synchronous=OFF, one transaction, one prepared INSERT; ours does not\n"
              "sync; 64 MB page cache on both; each pass into a fresh database; medians of %d passes\n",
              kPasses);
  std::printf("ours:   %d rows of %d text fields imported %.3f s\n", kRows, kColumns, ours);
  std::printf("SQLite: %d rows of %d text fields inserted %.3f s\n", kRows, kColumns, peer);
  // Below 1 means our import was faster: 0.08 s against 0.10 s prints 0.80.
  std::printf("ratio: %.2f\n", ours / peer);
  return 0;
}
