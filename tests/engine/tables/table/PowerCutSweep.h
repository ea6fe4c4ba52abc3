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
#include "tests/engine/tables/table/KillSweepSupport.h"
#include "tests/support/PowerCut.h"

namespace engine::table_test {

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
  if (!LongForm()) return {{TPowerCutKeep::pkNone, 0}, {TPowerCutKeep::pkTorn, seed}};
  return {{TPowerCutKeep::pkNone, 0},        {TPowerCutKeep::pkAll, 0},
          {TPowerCutKeep::pkSome, seed},     {TPowerCutKeep::pkSome, seed + 1},
          {TPowerCutKeep::pkTorn, seed + 2}, {TPowerCutKeep::pkTorn, seed + 3}};
}

// The check's findings over Tables of S's catalog (see KillSweepSupport.h).
inline void CheckFindings(catalog_test::TLocal& S, const std::vector<TQvlBaseTable*>& Tables, const std::string& When,
                          std::vector<std::string>& Problems) {
  CheckFindings(S.Catalog(), Tables, When, Problems);
}

}  // namespace engine::table_test
