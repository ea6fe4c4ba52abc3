// DeleteDatabase killed at one of its writes (a spread of them by default,
// every one with QVL_LONG_TESTS), in every kind of database: a folder and a
// single file, each unmanaged and managed. The database holds a dictionary,
// a table with records (memos and blobs of several blocks), an index, a
// full-text index over the dictionary and a Relation column (its link
// table), a table whose foreign key names that one, and a level 4 table
// with its own memo, blob and index files. Until the next DeleteDatabase, a
// fresh process finds each table that is left whole (every record, memo
// and blob, a clean check, its full-text index searchable, its foreign key's
// parent there) and no file of a table that is gone; a managed catalog
// names exactly the tables whose data files are there. The next
// DeleteDatabase answers 0 and leaves none of the database's files, and
// every file of the user's beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/tables/relation/QvlFulltextResult.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/engine/tables/table/KillSweepSupport.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/PowerCutSweep.h"

namespace engine::table_test {
namespace {
namespace delete_database_kill {

using catalog_test::AddLongInt;
using catalog_test::AddRecordId;
using catalog_test::AddRelation;
using catalog_test::AddWide;
using catalog_test::TFolder;
using catalog_test::TLocal;
using platform::rtl::IntToStr;
using platform::rtl::StringToUtf8;

constexpr int kChildSeconds = 30;
#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t kEnds = 1;
constexpr int32_t kMiddle = 2;
#else
constexpr int32_t kEnds = 2;
constexpr int32_t kMiddle = 8;
#endif

enum class TDbKind { dkFolder, dkSingleFile, dkManagedFolder, dkManagedSingleFile };

bool IsSingleFile(TDbKind Kind) { return Kind == TDbKind::dkSingleFile || Kind == TDbKind::dkManagedSingleFile; }
bool IsManaged(TDbKind Kind) { return Kind == TDbKind::dkManagedFolder || Kind == TDbKind::dkManagedSingleFile; }

// The tables of the database, the link table of Orders's Relation column among them.
const char16_t* const kTables[] = {u"Woerter", u"Orders", u"Orders!rel_Kw", u"Posten", u"Alt"};
// The tables a managed catalog names.
bool IsCatalogTable(const String& Name) { return Name != u"Orders!rel_Kw"; }

// Files of the user's in the database's folder, or beside the container.
const char* const kUserFiles[] = {"notes.txt", "fremd.qvlt", "Orders.txt"};

int16_t Created(TLocal& S, const String& Name, int16_t Level, const TQvlColumnDefs& Columns, bool Managed,
                const TQvlNamedDefs* Keys = nullptr, const TQvlNamedDefs* ForeignKeys = nullptr) {
  const int16_t rc = S.Catalog().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), Level, 100,
                                             Columns, Keys, nullptr, ForeignKeys, nullptr, TRelFieldsMode::rfmAll,
                                             nullptr);
  if (rc != 0 || !Managed) return rc;
  // A managed catalog names the table, as CREATE TABLE has it.
  const int16_t idx = S.Catalog().AddTable(Name, String(), kQvlRightsAccess, false);
  return idx > 0 ? int16_t{0} : idx < 0 ? idx : int16_t{-1};
}

TQvlAccessor* AccessorOf(TLocal& S, const String& Name) {
  const int16_t idx = S.Catalog().TryOpenTable(Name, String(), kQvlRightsAccess, true, false);
  return idx > 0 ? S.Catalog().GetAccessor(idx) : nullptr;
}

// The database of the sweep; 0 or the failing step.
int CreateDatabase(const String& Db, TDbKind Kind) {
  TQvlEngineScope engine;
  TLocal s;
  const bool managed = IsManaged(Kind);
  if (catalog_test::CreateAndOpenDatabase(s, Db, IsSingleFile(Kind), managed) != 0) return 1;
  TQvlColumnDefs words;
  AddWide(words, u"Word", 40);
  AddRecordId(words, u"Id");
  if (Created(s, u"Woerter", 6, words, managed) != 0) return 2;
  TQvlColumnDefs orders;
  AddWide(orders, u"Name", 20);
  AddLongInt(orders, u"Nr");
  orders.Add(TQvlColumnDef::CreateColumnDef(u"Notiz", TQvlDataType::GetDataType(kQvlTypeMemo, false, 6), 0));
  orders.Add(TQvlColumnDef::CreateColumnDef(u"Bild", TQvlDataType::GetDataType(kQvlTypeBlob, false, 6), 0));
  AddRecordId(orders, u"Id");
  AddRelation(orders, u"Kw", u"Woerter");
  TQvlNamedDefs keys;
  keys.Add(std::make_unique<TQvlCandidateKeyDef>(String(), u"Nr", true));
  // The parent of a foreign key is open when its child is made.
  if (Created(s, u"Orders", 6, orders, managed, &keys) != 0 || OpenTable(s, u"Orders") == nullptr) return 3;
  TQvlColumnDefs posten;
  AddLongInt(posten, u"Name");
  posten.Add(TQvlColumnDef::CreateColumnDef(u"Auftrag", TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6),
                                            kQvlColNullable));
  TQvlNamedDefs toOrders;
  toOrders.Add(std::make_unique<TQvlForeignKeyDef>(u"FK_Auftrag", u"Auftrag", u"Orders", u"Nr",
                                                   TQvlReferentialAction::traNone, TQvlReferentialAction::traNone));
  if (Created(s, u"Posten", 6, posten, managed, nullptr, &toOrders) != 0) return 4;
  TQvlColumnDefs alt;
  alt.Add(TQvlColumnDef::CreateColumnDef(u"Name", TQvlDataType::GetStringType(kQvlTypeString, false, 20, String(), 4), 0));
  alt.Add(TQvlColumnDef::CreateColumnDef(u"Notiz", TQvlDataType::GetDataType(kQvlTypeMemo, false, 4), 0));
  alt.Add(TQvlColumnDef::CreateColumnDef(u"Bild", TQvlDataType::GetDataType(kQvlTypeBlob, false, 4), 0));
  if (Created(s, u"Alt", 4, alt, managed) != 0) return 5;

  TQvlBaseTable* dictionary = OpenTable(s, u"Woerter");
  TQvlBaseTable* table = OpenTable(s, u"Orders");
  TQvlBaseTable* old = OpenTable(s, u"Alt");
  if (dictionary == nullptr || table == nullptr || old == nullptr) return 6;
  if (dictionary->CreateUserIndex(u"ByWord", u"Word", false, 0, TQvlProgressFunc()) < 0) return 7;
  if (table->CreateUserIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc()) < 0) return 8;
  if (old->CreateUserIndex(u"ByAlt", u"Name", false, 0, TQvlProgressFunc()) < 0) return 9;
  for (int32_t n = 1; n <= 4; ++n) {
    const auto seed = static_cast<uint32_t>(n);
    for (const char16_t* name : {u"Orders", u"Alt"}) {
      TQvlAccessor* acc = AccessorOf(s, name);
      if (acc == nullptr || acc->Append() != 0) return 10;
      const bool orderRow = name == String(u"Orders");
      acc->SetAsStringW(1, u"r" + IntToStr(n), false);
      if (orderRow) acc->WriteInt32(2, n, false);
      const int16_t memo = orderRow ? 3 : 2;
      if (acc->SetMemo(memo, MemoOf(kMaxMemo * n / 4, seed)) < 0 || acc->SetBlob(memo + 1, BlobOf(kMaxBlob * (5 - n) / 4, seed)) < 0)
        return 11;
      if (acc->Post() != 0) return 12;
    }
    TQvlAccessor* acc = AccessorOf(s, u"Posten");
    if (acc == nullptr || acc->Append() != 0) return 13;
    acc->WriteInt32(1, n * 10, false);
    acc->WriteInt32(2, n, false);
    if (acc->Post() != 0) return 14;
  }
  if (table->CreateFullTextIndex(u"Text", u"Name,Notiz", u"Woerter", String(), TQvlProgressFunc2(), nullptr) != 0)
    return 15;
  s.Session->CloseDb();
  return 0;
}

// ---------------------------------------------------------------- what a process finds

// Each table's image: its columns, rows (with the digests of their memos
// and blobs) and, for Orders, the records a full-text search finds.
std::string ImageOf(TLocal& S, TQvlBaseTable& Table) {
  std::string text = StringToUtf8(Table.GetName()) + ":";
  for (int32_t c = 1; c <= Table.ColumnCount(); ++c) text += " " + StringToUtf8(Table.GetFieldName(c));
  std::vector<std::string> rows;
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  TQvlRelation& relation = Table;
  for (int32_t r = 1; r <= Table.RecordCount(); ++r) {
    if (Table.ReadRecord(r, record.data()) != 0) {
      rows.push_back("unreadable");
      continue;
    }
    std::string row;
    for (int32_t c = 1; c <= Table.ColumnCount(); ++c) {
      const int16_t type = Table.GetDataType(c);
      AnsiString data;
      if (type == kQvlTypeMemo) {
        row += relation.ReadMemoString(record.data(), c, data, -1, false) >= 0 ? " memo " + Digest(data) : " memo unreadable";
      } else if (type == kQvlTypeBlob) {
        row += relation.ReadBlobData(record.data(), c, data) >= 0 ? " blob " + Digest(data) : " blob unreadable";
      } else if (type != kQvlTypeRelation) {
        String value;
        Table.GetAsStringW(record.data(), c, value);
        row += " " + StringToUtf8(value);
      }
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  for (const std::string& row : rows) text += " |" + row;
  if (Table.GetFullTextIndexCount() > 0) {
    TQvlFulltextResult result(0);
    if (Table.SearchFullText({}, u"amber", result, 1, TQvlProgressFunc()) != 0) {
      text += " | full-text search fails: " + S.LastError();
    } else {
      text += " | full-text finds";
      for (int32_t r = 1; r <= result.MaxRecordCount(); ++r)
        if (result.IsIncluded(r)) text += " " + std::to_string(r);
    }
  }
  return text;
}

// The files of table Name in the data file system: "<Name>.<ext>" or
// "<Name>!..." (its indexes, full-text indexes and link tables) with a
// table file's extension, or hidden by a change ("...~" and its records).
std::vector<std::string> FilesOf(TmkFileSystem& Fs, const String& Name) {
  static const std::set<std::string> kExts = {".qvlt", ".qvlm", ".qvlb", ".qvli", ".qvlf", ".dat",
                                              ".mmo",  ".blb",  ".ind",  ".ift",  ".rel"};
  std::vector<std::string> files;
  TmkFindFileRec rec;
  for (bool found = Fs.FindFirstFile(u"*.*", 0, rec); found; found = Fs.FindNextFile(rec)) {
    const std::string file = StringToUtf8(rec.Name);
    const std::string name = StringToUtf8(Name);
    if (file.size() <= name.size() || file.compare(0, name.size(), name) != 0) continue;
    const char next = file[name.size()];
    const std::string rest = file.substr(name.size());
    const size_t dot = rest.rfind('.');
    const bool tableFile = file.find('~') != std::string::npos ||
                           (dot != std::string::npos && kExts.count(rest.substr(dot)) > 0);
    if ((next == '!' || (next == '.' && rest.find('.', 1) == std::string::npos)) && tableFile) files.push_back(file);
  }
  Fs.FindFileClose(rec);
  return files;
}

// A fresh process: the images of the tables that are there, and the
// problems, to SeenFile.
int LookFresh(const String& Db, bool Managed, const String& SeenFile) {
  TQvlEngineScope engine;
  TLocal s;
  TSeen seen;
  if (!OpenToLook(s, Db, seen, SeenFile)) return 0;
  platform::rtl::TStringList listed;
  s.Catalog().GetTableNames(listed);
  TmkFileSystem& fs = *s.Services().DataFileSystem();
  std::vector<TQvlBaseTable*> open;
  for (const char16_t* name : kTables) {
    const bool there = fs.FileExists(String(name) + u".qvlt") || fs.FileExists(String(name) + u".dat");
    if (Managed && IsCatalogTable(name) && there != (listed.IndexOf(name) >= 0)) {
      seen.Problems.push_back(StringToUtf8(name) + (there ? " has its data file, but the catalog does not name it"
                                                          : " is named by the catalog, but has no data file"));
    }
    if (!there) {
      for (const std::string& file : FilesOf(fs, name)) {
        // Unmanaged, the link table is a table of its own.
        if (!Managed && file.starts_with("Orders!rel_Kw") && fs.FileExists(u"Orders!rel_Kw.qvlt")) continue;
        seen.Problems.push_back(StringToUtf8(name) + " is gone, but its file " + file + " is left");
      }
      continue;
    }
    TQvlBaseTable* table = OpenTable(s, name);
    if (table == nullptr) {
      seen.Problems.push_back(StringToUtf8(name) + " does not open: " + s.LastError());
      continue;
    }
    open.push_back(table);
    seen.Image.push_back(ImageOf(s, *table));
  }
  CheckFindings(s, open, "", seen.Problems);
  Save(seen, SeenFile);
  return 0;
}

// DeleteDatabase, its writes counted (and the process killed at the
// counter's); 0, or 20 when it fails. Without a kill, the count goes to
// CountFile.
int RunDeletion(const String& Db, bool SingleFile, int32_t KillAt, const String& CountFile) {
  TWriteCounter counter(KillAt);
  TQvlEngineScope engine;
  CountFolderWrites(Db, SingleFile, counter);
  if (SingleFile)
    TmkCompoundFileIntf::SetOpenHook([&counter](TmkCompoundFileImpl& Impl) { Impl.SetWriteHook([&counter] { counter.Count(); }); });
  TLocal s;
  counter.Start();
  const int16_t rc = s.Session->DeleteDatabase(Db, String());
  counter.Stop();
  TmkCompoundFileIntf::SetOpenHook(nullptr);
  if (KillAt == 0) std::ofstream(StringToUtf8(CountFile)) << counter.Writes();
  return rc == 0 ? 0 : 20;
}

std::set<std::string> FilesIn(const std::filesystem::path& Dir) {
  std::set<std::string> names;
  if (!std::filesystem::exists(Dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(Dir)) names.insert(entry.path().filename().string());
  return names;
}

class DeleteDatabaseKillTest : public ::testing::TestWithParam<TDbKind> {
 protected:
  bool SingleFile() const { return IsSingleFile(GetParam()); }
  // The database lies in db/: a folder db/shop/, or db/shop.qvld; the
  // user's files lie in the database's folder, or beside the container.
  String Db() const { return Folder.Dir + (SingleFile() ? u"db/shop.qvld" : u"db/shop"); }
  std::filesystem::path UserDir() const { return StringToUtf8(Folder.Dir + (SingleFile() ? u"db" : u"db/shop")); }
  std::filesystem::path Files() const { return StringToUtf8(Folder.Dir + u"db"); }
  std::filesystem::path Saved() const { return StringToUtf8(Folder.Dir + u"spare/db"); }
  String Spare(const String& Name) const { return Folder.Dir + u"spare/" + Name; }
  void Restore() {
    std::filesystem::remove_all(Files());
    std::filesystem::copy(Saved(), Files(), std::filesystem::copy_options::recursive);
  }
  TSeen Look() {
    const String seenFile = Spare(u"seen.txt");
    std::filesystem::remove(StringToUtf8(seenFile));
    const String db = Db();
    const bool managed = IsManaged(GetParam());
    const int code = RunChildWithin(kChildSeconds, [&] { return LookFresh(db, managed, seenFile); });
    TSeen seen = Load(seenFile);
    if (code != 0) seen.Problems.push_back("the fresh process ends with " + std::to_string(code));
    return seen;
  }

  void SetUp() override {
    std::filesystem::create_directories(Files());
    std::filesystem::create_directories(StringToUtf8(Folder.Dir + u"spare"));
    const String db = Db();
    const TDbKind kind = GetParam();
    ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return CreateDatabase(db, kind); }), 0);
    for (const char* name : kUserFiles) std::ofstream(UserDir() / name) << "mine: " << name;
    std::filesystem::copy(Files(), Saved(), std::filesystem::copy_options::recursive);
    const TSeen start = Look();
    ASSERT_EQ(start.Problems, std::vector<std::string>{});
    ASSERT_EQ(start.Image.size(), std::size(kTables)) << Lines(start.Image);
    Start = start.Image;
  }

  TQvlEngineScope Engine;
  TFolder Folder;
  std::vector<std::string> Start;
};

TEST_P(DeleteDatabaseKillTest, EveryKillLeavesWholeTablesAndTheNextDeletionFinishesTheJob) {
  const String db = Db(), countFile = Spare(u"count.txt");
  const bool single = SingleFile();
  ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return RunDeletion(db, single, 0, countFile); }), 0);
  int32_t writes = 0;
  std::ifstream(StringToUtf8(countFile)) >> writes;
  ASSERT_GT(writes, 0);
  std::set<std::string> user(std::begin(kUserFiles), std::end(kUserFiles));
  ASSERT_EQ(FilesIn(UserDir()), user) << "without a kill";
  for (const int32_t at : SamplePoints(writes, kEnds, kMiddle)) {
    const std::string where = "killed at write " + std::to_string(at) + " of " + std::to_string(writes) + ": ";
    Restore();
    const int victim = RunChildWithin(kChildSeconds, [&] { return RunDeletion(db, single, at, countFile); });
    EXPECT_TRUE(victim == kChildKilled || victim == 0) << where << "the deletion ends with " << victim;
    // The last writes may reach a container already deleted: the job is done.
    if (single && !std::filesystem::exists(StringToUtf8(db))) {
      EXPECT_EQ(FilesIn(UserDir()), user) << where << "the container is gone";
      continue;
    }
    const TSeen seen = Look();
    EXPECT_EQ(seen.Problems, std::vector<std::string>{}) << where;
    for (const std::string& table : seen.Image) {
      EXPECT_TRUE(std::find(Start.begin(), Start.end(), table) != Start.end())
          << where << "a table is not as it was: " << table;
    }
    EXPECT_EQ(RunChildWithin(kChildSeconds, [&] { return RunDeletion(db, single, 0, countFile); }), 0)
        << where << "the next deletion";
    EXPECT_EQ(FilesIn(UserDir()), user) << where << "after the next deletion";
    if (single) {
      EXPECT_FALSE(std::filesystem::exists(StringToUtf8(db))) << where;
    }
  }
  if (LongSweep()) std::cout << writes << " writes swept\n";
}

std::string KindName(const ::testing::TestParamInfo<TDbKind>& Info) {
  static const char* const kNames[] = {"Folder", "SingleFile", "ManagedFolder", "ManagedSingleFile"};
  return kNames[static_cast<int>(Info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeleteDatabaseKillTest,
                         ::testing::Values(TDbKind::dkFolder, TDbKind::dkSingleFile, TDbKind::dkManagedFolder,
                                           TDbKind::dkManagedSingleFile),
                         KindName);

}  // namespace delete_database_kill
}  // namespace
}  // namespace engine::table_test
