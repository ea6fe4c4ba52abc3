// What the kill sweeps over whole databases share: the long form switch,
// short digests of values, write counting of a process's data file system
// (a folder's or a container's) and the table check's findings.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/engine/tables/table/KillTestSupport.h"

namespace engine::table_test {

// QVL_LONG_TESTS set: every kill point, every case, more seeds.
inline bool LongForm() { return std::getenv("QVL_LONG_TESTS") != nullptr; }

// Points 1..Count: all in the long form, else the first and last Ends and
// Middle points spread between.
inline std::vector<int32_t> SamplePoints(int32_t Count, int32_t Ends, int32_t Middle) {
  std::vector<int32_t> points;
  const int32_t step = std::max<int32_t>(1, Count / (Middle + 1));
  for (int32_t at = 1; at <= Count; ++at) {
    if (LongForm() || at <= Ends || at > Count - Ends || at % step == 0) points.push_back(at);
  }
  return points;
}

// A short digest of bytes: their count and a hash.
inline std::string Digest(const void* Data, size_t Size) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < Size; ++i) hash = (hash ^ static_cast<const uint8_t*>(Data)[i]) * 1099511628211ull;
  char text[32];
  std::snprintf(text, sizeof text, "%zu/%08x", Size, static_cast<unsigned>(hash ^ (hash >> 32)));
  return text;
}
inline std::string Digest(const AnsiString& Text) { return Digest(Text.data(), Text.size()); }

// Counts the writes of the process's data file system: a folder's file
// system is put in place before the database opens, a container's writes
// are counted once it is open.
inline void CountFolderWrites(const String& Db, bool SingleFile, TWriteCounter& Counter) {
  if (SingleFile) return;
  auto fs = std::make_unique<TCountingFileSystem>(Counter);
  fs->SetBaseDirectory(Db);
  GetPageManager().AddFileSystem(Db, std::move(fs));
}
inline void CountContainerWrites(TQvlServices& Services, TWriteCounter& Counter) {
  if (auto* container = dynamic_cast<TmkCompoundFileIntf*>(Services.DataFileSystem()))
    container->Impl()->SetWriteHook([&Counter] { Counter.Count(); });
}

// The check's findings over Tables, each once with how often, prefixed by When.
inline void CheckFindings(TQvlCatalog& Catalog, const std::vector<TQvlBaseTable*>& Tables, const std::string& When,
                          std::vector<std::string>& Problems) {
  TQvlColumnDefs columns;
  catalog_test::CheckReportColumns(columns);
  const int16_t report = Catalog.CreateAndOpenTempTable(u"Report", columns);
  if (report <= 0) {
    Problems.push_back(When + "no check report: " + StringToUtf8(Catalog.Services().LastErrorMsg()));
    return;
  }
  TQvlRelation& rows = *Catalog.GetRelation(report);
  for (TQvlBaseTable* table : Tables) {
    if (const int16_t rc = table->Check(&rows, TQvlProgressFunc()); rc != 0)
      Problems.push_back(When + "check of " + StringToUtf8(table->GetName()) + " fails: " +
                         StringToUtf8(Catalog.Services().LastErrorMsg()));
  }
  std::map<std::string, int> found;
  std::vector<uint8_t> row(static_cast<size_t>(rows.GetRecordSize()));
  for (int32_t r = 1; r <= rows.GetRecordCount(); ++r) {
    if (rows.ReadRecord(r, row.data()) != 0) continue;
    String table, object, text;
    rows.GetAsStringW(row.data(), 1, table);
    rows.GetAsStringW(row.data(), 3, object);
    rows.GetAsStringW(row.data(), 5, text);
    ++found[StringToUtf8(table + u" " + object + u": " + text)];
  }
  for (const auto& [text, times] : found) Problems.push_back(When + text + " (" + std::to_string(times) + ")");
  Catalog.TryCloseRelation(report, false, true);
}

// What one process saw: the image, and every problem it met; handed from
// a child to its parent through a file.
struct TSeen {
  std::vector<std::string> Image;
  std::vector<std::string> Problems;
};

inline void Save(const TSeen& Seen, const String& File) {
  std::ofstream out(StringToUtf8(File));
  for (const std::string& line : Seen.Image) out << line << '\n';
  out << "##\n";
  for (const std::string& line : Seen.Problems) out << line << '\n';
}

inline TSeen Load(const String& File) {
  TSeen seen;
  std::ifstream in(StringToUtf8(File));
  std::string line;
  bool problems = false;
  while (std::getline(in, line)) {
    if (line == "##") {
      problems = true;
      continue;
    }
    (problems ? seen.Problems : seen.Image).push_back(line);
  }
  return seen;
}

}  // namespace engine::table_test
