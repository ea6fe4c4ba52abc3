// Batch-move throughput: 100,000 rows of a table exported to a UTF-8 text
// file and that file imported into an empty table, both by TQvlBatchMove,
// against SQLite: a SELECT whose rows a plain C++ writer puts into the same
// kind of file, and a plain C++ reader that inserts the file's rows with one
// prepared INSERT in one transaction (synchronous=OFF). Prints both times and
// `ratio: X` last (ours / SQLite; goal at most 1.5).
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchPeer.h"
#include "engine/client/components/QvlBatchMove.h"
#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/handles/QvlEng.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;
using namespace engine::components;

// Both sides must export and import exactly this many rows. main treats any other count as a
// failed run and prints no ratio.
constexpr int32_t kRows = 100000;
// The column-name line of the source file and of the peer's export. Its order is that of the
// tables' columns and of the fields written below.
constexpr const char* kColumns = "Id,Name,Ort,Menge";

std::string Name(int32_t Row) { return "Kunde " + std::to_string(Row); }
// The literal is split after \x9f because a hex escape takes every hex digit that follows, and the
// "e" would become part of it. The comma inside the text means that the field survives only when
// it is quoted. Towns repeat: rows 1 and 998 give the same one.
std::string Town(int32_t Row) { return "Hauptstra\xc3\x9f" "e " + std::to_string(Row % 997) + ", K\xc3\xb6ln"; }
// The product stays far inside 32 bits: the last row gives 3,700,000. Row 2703 gives 100011 and so
// 11.
int32_t Amount(int32_t Row) { return Row * 37 % 100000; }

// A text field between double quotes, inner quotes doubled.
void PutQuoted(std::string& Line, const std::string& Text) {
  Line += '"';
  for (const char c : Text) {
    // The text a"b becomes "a""b", which SplitLine turns back into a"b.
    if (c == '"') Line += '"';
    Line += c;
  }
  Line += '"';
}

// The source rows as a UTF-8 text file with a column-name line.
bool WriteSourceFile(const std::string& Path) {
  // Binary mode keeps "\r\n" as written; a text stream on Windows would expand the "\n" once more.
  std::ofstream out(Path, std::ios::binary);
  out << kColumns << "\r\n";
  std::string line;
  for (int32_t r = 1; r <= kRows; ++r) {
    line.clear();
    line += std::to_string(r) + ",";
    PutQuoted(line, Name(r));
    line += ",";
    PutQuoted(line, Town(r));
    line += "," + std::to_string(Amount(r)) + "\r\n";
    out << line;
  }
  // A stream stays in its failed state after a write error, so one test here covers the earlier
  // lines too.
  return static_cast<bool>(out);
}

// Seconds spans export and import together, and ExportSeconds is its first part. Seconds is set
// last, so a negative value tells main that the run stopped early.
struct TResult {
  double Seconds = -1;
  double ExportSeconds = -1;
  int32_t Exported = 0;
  int32_t Imported = 0;
};

// Filling, export and import share these settings, so a file written by one move can be read by
// another. The caller owns Move and reads MovedCount from it after Execute.
void MoveFile(TQvlTable& Table, const String& File, TBatchMoveDirection Direction, TQvlBatchMove& Move) {
  Move.SetQvlDataSet(&Table);
  Move.SetFileName(File);
  Move.SetFileType(TQvlTableFormat::tffSDF);
  Move.SetCharSet(engine::tcsUtf8);
  Move.SetQuote('"');
  Move.SetSeparator(',');
  Move.SetColumnNames(true);
  Move.SetDirection(Direction);
  Move.Execute();
}

// Returns with Seconds still negative when creating the database or filling the source table
// fails. Exceptions pass through to main.
TResult RunOurs(const String& Dir, const String& SourceFile) {
  TResult result;
  // Declared before the database and the tables, so that it is destroyed after them.
  const engine::TQvlEngineLibraryScope library;
  const String db = Dir + u"ours";
  const int16_t session = engine::QvlCreateSession(nullptr);
  if (engine::QvlSessCreateDatabase(session, 0, db.c_str(), 0, 1, nullptr) != 0) return result;
  // This session serves only to create the database; the components below open it by its location.
  engine::QvlSessDelete(session);
  TQvlDatabase database;
  database.SetDatabaseName(u"bench");
  database.SetLocation(db);
  // 64 MB, the same page cache that OpenPeerDatabase gives to SQLite.
  database.SetCacheSizeKB(65536);
  database.Open();
  for (const char16_t* table : {u"Src", u"Dst"})
    database.Execute(String(u"CREATE TABLE ") + table +
                     u" (Id INTEGER, Name VARWCHAR(40), Ort VARWCHAR(40), Menge INTEGER)");
  TQvlTable source;
  source.SetDatabaseName(u"bench");
  source.SetTableName(u"Src");
  source.Open();
  TQvlTable target;
  target.SetDatabaseName(u"bench");
  target.SetTableName(u"Dst");
  target.Open();
  {
    // Filling the source table happens before the clock starts and is not part of the result.
    TQvlBatchMove fill;
    MoveFile(source, SourceFile, TBatchMoveDirection::bmdImport, fill);
    if (fill.MovedCount() != kRows) return result;
  }
  const String file = Dir + u"ours.txt";
  const auto start = bench::TClock::now();
  TQvlBatchMove exporting;
  MoveFile(source, file, TBatchMoveDirection::bmdExport, exporting);
  result.ExportSeconds = bench::Since(start);
  TQvlBatchMove importing;
  // Reads the file that was just exported, not the source file. The clock keeps running from the
  // export, so Seconds is the sum of both moves.
  MoveFile(target, file, TBatchMoveDirection::bmdImport, importing);
  result.Seconds = bench::Since(start);
  result.Exported = exporting.MovedCount();
  result.Imported = importing.MovedCount();
  return result;
}

// Splits one line of the text file: quoted fields with doubled quotes.
void SplitLine(const std::string& Line, std::vector<std::string>& Fields) {
  Fields.clear();
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < Line.size(); ++i) {
    const char c = Line[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes, two quotes in a row stand for one and the second is skipped. A single
        // quote ends the quoted part, so "a ""b"", c" yields the one field a "b", c.
        if (i + 1 < Line.size() && Line[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      Fields.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is emptied before the next field.
      field.clear();
    } else if (c != '\r') {
      field += c;
    }
  }
  // No comma follows the last field. An empty line therefore still gives one empty field.
  Fields.push_back(std::move(field));
}

TResult RunSqlite(const std::string& Dir) {
  TResult result;
  bench::TPeerDatabase db = bench::OpenPeerDatabase(Dir + "peer.db");
  if (!db) return result;
  sqlite3* peer = db.get();
  for (const char* table : {"src", "dst"})
    bench::Exec(peer, (std::string("CREATE TABLE ") + table +
                       " (id INTEGER, name TEXT, ort TEXT, menge INTEGER)").c_str());
  sqlite3_stmt* fill = nullptr;
  sqlite3_prepare_v2(peer, "INSERT INTO src VALUES(?,?,?,?)", -1, &fill, nullptr);
  // One transaction for all rows; without it SQLite would commit after each INSERT.
  bench::Exec(peer, "BEGIN");
  for (int32_t r = 1; r <= kRows; ++r) {
    const std::string name = Name(r);
    const std::string town = Town(r);
    sqlite3_bind_int(fill, 1, r);
    // SQLITE_TRANSIENT makes SQLite copy the text, as name and town end with each pass of the
    // loop.
    sqlite3_bind_text(fill, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(fill, 3, town.c_str(), static_cast<int>(town.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(fill, 4, Amount(r));
    sqlite3_step(fill);
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(fill);
  }
  bench::Exec(peer, "COMMIT");
  sqlite3_finalize(fill);

  const std::string file = Dir + "peer.txt";
  const auto start = bench::TClock::now();
  {
    // The end of this block closes the stream and so flushes it, both before the export time is
    // taken and before the reader opens the file.
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(peer, "SELECT id, name, ort, menge FROM src", -1, &select, nullptr);
    std::ofstream out(file, std::ios::binary);
    out << kColumns << "\r\n";
    std::string line;
    while (sqlite3_step(select) == SQLITE_ROW) {
      line.clear();
      line += std::to_string(sqlite3_column_int(select, 0)) + ",";
      // The column's text is valid only until the next step; PutQuoted copies it at once.
      PutQuoted(line, reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
      line += ",";
      PutQuoted(line, reinterpret_cast<const char*>(sqlite3_column_text(select, 2)));
      line += "," + std::to_string(sqlite3_column_int(select, 3)) + "\r\n";
      out << line;
      ++result.Exported;
    }
    sqlite3_finalize(select);
  }
  result.ExportSeconds = bench::Since(start);
  {
    std::ifstream in(file, std::ios::binary);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(peer, "INSERT INTO dst VALUES(?,?,?,?)", -1, &insert, nullptr);
    bench::Exec(peer, "BEGIN");
    std::string line;
    std::vector<std::string> fields;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      SplitLine(line, fields);
      // A malformed line ends the import, and the short row count makes main report a failure.
      if (fields.size() != 4) break;
      sqlite3_bind_int(insert, 1, std::stoi(fields[0]));
      // SQLITE_STATIC saves a copy: fields stays unchanged until the step below has used the text.
      sqlite3_bind_text(insert, 2, fields[1].c_str(), static_cast<int>(fields[1].size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, fields[2].c_str(), static_cast<int>(fields[2].size()), SQLITE_STATIC);
      sqlite3_bind_int(insert, 4, std::stoi(fields[3]));
      if (sqlite3_step(insert) != SQLITE_DONE) break;
      sqlite3_reset(insert);
      ++result.Imported;
    }
    bench::Exec(peer, "COMMIT");
    sqlite3_finalize(insert);
  }
  result.Seconds = bench::Since(start);
  return result;
}

}  // namespace

int main() {
  String dir = platform::os::CreateUniqueTempDir(u"bench-batchmove");
  // The paths are built by plain concatenation, so the folder must end with a slash.
  if (dir.empty() || dir.back() != u'/') dir += u'/';
  const std::string dir8 = platform::rtl::StringToUtf8(dir);
  TResult ours;
  TResult peer;
  if (WriteSourceFile(dir8 + "source.txt")) {
    try {
      ours = RunOurs(dir, dir + u"source.txt");
    } catch (const std::exception& e) {
      // ours keeps its negative time, so the check below fails after the peer's run and the
      // clean-up.
      std::printf("our run failed: %s\n", e.what());
    }
    peer = RunSqlite(dir8);
  }
  // Comes before the check so that the folder also goes after a failed run.
  platform::os::DeleteTree(dir);
  if (ours.Seconds < 0 || peer.Seconds < 0 || ours.Exported != kRows || ours.Imported != kRows ||
      peer.Exported != kRows || peer.Imported != kRows) {
    std::printf("a run failed (ours %d/%d rows, SQLite %d/%d rows)\n", ours.Exported, ours.Imported, peer.Exported,
                peer.Imported);
    return 1;
  }
  std::printf("SQLite runs with synchronous=OFF; its rows are written and read by plain C++ code\n");
  std::printf("ours:   %d rows exported to UTF-8 text and imported %.3f s (export %.3f s)\n", kRows, ours.Seconds,
              ours.ExportSeconds);
  std::printf("SQLite: %d rows selected into UTF-8 text and inserted %.3f s (export %.3f s)\n", kRows, peer.Seconds,
              peer.ExportSeconds);
  // Above 1 our side is slower: 0.9 s against 0.6 s prints 1.50.
  std::printf("ratio: %.2f\n", ours.Seconds / peer.Seconds);
  return 0;
}
