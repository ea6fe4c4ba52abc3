// What the power-cut sweeps of the tables share: a database opened with
// secure flush whose data files are reached through a recorder of their
// changes (a folder's file system, or a single-file database's container
// file beneath the container), the cuts of a record (before each sync and
// once it is done), the sample of them a default run takes, the choices of
// what a cut keeps of the unsynced rest, and the table check's findings.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/support/PowerCut.h"
#include "tests/support/SweepScale.h"

namespace engine::table_test {

// Every point or cut with QVL_LONG_TESTS set, else a sample.
inline bool LongSweep() { return qvl_test::LongTests(); }

// Points 1..Count: all in the long form, else the first and last Ends and
// Middle points spread between (a share of them in a sanitizer build).
inline std::vector<int32_t> SamplePoints(int32_t Count, int32_t Ends, int32_t Middle) {
  std::vector<int32_t> points;
  const int32_t step = std::max<int32_t>(1, Count / (qvl_test::SweepCount(Middle) + 1));
  for (int32_t at = 1; at <= Count; ++at) {
    if (LongSweep() || at <= Ends || at > Count - Ends || at % step == 0) points.push_back(at);
  }
  return points;
}

// Opens the database Db with secure flush, its data files reached through
// a recorder of the files below Root: the recorder (owned by the page
// manager for a folder, shared with the container otherwise), or null
// when the open failed.
inline test_support::TPowerCutRecorder* OpenRecordedDb(catalog_test::TLocal& S, const String& Db, bool SingleFile,
                                                       const String& Root) {
  test_support::TPowerCutRecorder* recorder = nullptr;
  if (SingleFile) {
    auto host = std::make_shared<test_support::TPowerCutRecorder>(platform::rtl::StringToUtf8(Root));
    recorder = host.get();
    auto container = std::make_unique<TmkCompoundFileIntf>();
    container->SetFileName(Db);
    container->SetHostFileSystem(std::move(host));
    container->Open();
    GetPageManager().AddFileSystem(Db, std::move(container));
  } else {
    auto files = std::make_unique<test_support::TPowerCutRecorder>(platform::rtl::StringToUtf8(Root));
    files->SetBaseDirectory(Db);
    recorder = files.get();
    GetPageManager().AddFileSystem(Db, std::move(files));
  }
  S.Catalog().SetDeepFlush(true);
  return S.Open(Db) == 0 ? recorder : nullptr;
}

// The cuts of a record: before each sync, and once it is all done.
inline std::vector<size_t> CutPoints(const std::vector<test_support::TPowerCutOp>& Ops) {
  std::vector<size_t> cuts;
  for (size_t i = 0; i < Ops.size(); ++i)
    if (Ops[i].IsSync()) cuts.push_back(i);
  cuts.push_back(Ops.size());
  return cuts;
}

// The cuts that run: every one in the long form, else a sample.
inline std::vector<size_t> SampledCuts(const std::vector<size_t>& Cuts, int32_t Ends, int32_t Middle) {
  std::vector<size_t> chosen;
  for (const int32_t at : SamplePoints(static_cast<int32_t>(Cuts.size()), Ends, Middle))
    chosen.push_back(Cuts[static_cast<size_t>(at - 1)]);
  return chosen;
}

// What a cut keeps of the unsynced rest: nothing and a torn part by
// default, six choices in the long form.
inline std::vector<test_support::TPowerCutChoice> CutChoices(size_t Cut) {
  using test_support::TPowerCutKeep;
  const auto seed = static_cast<uint32_t>(Cut * 7919 + 17);
  if (!LongSweep()) return {{TPowerCutKeep::pkNone, 0}, {TPowerCutKeep::pkTorn, seed}};
  return {{TPowerCutKeep::pkNone, 0},        {TPowerCutKeep::pkAll, 0},
          {TPowerCutKeep::pkSome, seed},     {TPowerCutKeep::pkSome, seed + 1},
          {TPowerCutKeep::pkTorn, seed + 2}, {TPowerCutKeep::pkTorn, seed + 3}};
}

// What a process of a sweep saw, for its parent: the state it found (an
// image of its tables), and every problem it met.
struct TSeen {
  std::vector<std::string> Image;
  std::vector<std::string> Problems;
};

inline void Save(const TSeen& Seen, const String& File) {
  std::ofstream out(platform::rtl::StringToUtf8(File));
  for (const std::string& line : Seen.Image) out << line << '\n';
  out << "##\n";
  for (const std::string& line : Seen.Problems) out << line << '\n';
}

// Opens Db for a process that looks at it. When the open fails, that is
// Seen's problem, saved to SeenFile, and the answer is false.
inline bool OpenToLook(catalog_test::TLocal& S, const String& Db, TSeen& Seen, const String& SeenFile) {
  if (S.Open(Db) == 0) return true;
  Seen.Problems.push_back("the database does not open: " + S.LastError());
  Save(Seen, SeenFile);
  return false;
}

inline TSeen Load(const String& File) {
  TSeen seen;
  std::ifstream in(platform::rtl::StringToUtf8(File));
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

// The check's findings over Tables, each once with how often, after When.
inline void CheckFindings(catalog_test::TLocal& S, const std::vector<TQvlBaseTable*>& Tables, const std::string& When,
                          std::vector<std::string>& Problems) {
  using platform::rtl::StringToUtf8;
  TQvlColumnDefs columns;
  catalog_test::CheckReportColumns(columns);
  const int16_t report = S.Catalog().CreateAndOpenTempTable(u"Report", columns);
  if (report <= 0) {
    Problems.push_back(When + "no check report: " + S.LastError());
    return;
  }
  TQvlRelation& rows = *S.Catalog().GetRelation(report);
  for (TQvlBaseTable* table : Tables) {
    if (const int16_t rc = table->Check(&rows, TQvlProgressFunc()); rc != 0)
      Problems.push_back(When + "check of " + StringToUtf8(table->GetName()) + " fails: " + S.LastError());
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
  S.Catalog().TryCloseRelation(report, false, true);
}

}  // namespace engine::table_test
