// Definition changes against a power cut under secure flush and against a
// process kill without it, in every kind of database (a folder and a single
// file, each unmanaged and managed: a managed one's catalog tables name its
// tables), on a table whose records carry memos and blobs of several
// blocks, and on one without records (its memo and blob files as made).
// Each kind of change (index, full-text index, table made, dropped,
// restructured by copy and renamed) runs once in a process whose data
// files are recorded; at each sync of the record (a spread of them by
// default, every one for the changes of a managed catalog's rows), and
// once the change has answered, the files a power loss leaves are built
// (what was synced, with none or a torn part of the rest; six choices with
// QVL_LONG_TESTS). A fresh process must find the old or the new definition
// whole with every record, memo and blob (only the new one once the change
// answered), a managed catalog that names exactly the tables there are, a
// clean table check, and a next change must succeed: the same change again
// from the old state, a new index otherwise. The same right after a record
// change outside a transaction that is not written back yet (a new
// full-text index by default, cut at every sync; every change with
// QVL_LONG_TESTS). Without secure flush the same holds for a kill at each
// write of the change (a spread of them by default, every one with
// QVL_LONG_TESTS; the changes of a managed catalog's rows by default, every
// change in the long form), and a change killed right after it answers
// must be there.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/engine/tables/table/KillSweepSupport.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/PowerCutSweep.h"
#include "tests/support/PowerCut.h"

namespace engine::table_test {
namespace {
namespace definition_durability {

using catalog_test::AddLongInt;
using catalog_test::AddRecordId;
using catalog_test::AddWide;
using catalog_test::TFolder;
using catalog_test::TLocal;
using platform::rtl::IntToStr;
using platform::rtl::StringToUtf8;
using test_support::TPowerCutOp;

constexpr int kChildSeconds = 30;
#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t kEnds = 1;
constexpr int32_t kMiddle = 1;
constexpr bool WholeByDefault = false;
#else
constexpr int32_t kEnds = 2;
constexpr int32_t kMiddle = 4;
// Cases whose sweep runs at every point in a default run too.
constexpr bool WholeByDefault = true;
#endif

// The tables a state may hold; Items is the one the changes work on.
const char16_t* const kTables[] = {u"Words", u"Items", u"Renamed", u"Fresh"};

// The kinds of database.
enum class TDbKind { dkFolder, dkSingleFile, dkManagedFolder, dkManagedSingleFile };
const TDbKind kDbKinds[] = {TDbKind::dkFolder, TDbKind::dkSingleFile, TDbKind::dkManagedFolder,
                            TDbKind::dkManagedSingleFile};

// Whether the database of the test's processes is managed (set before the
// children fork): a table made there is entered into its catalog, as
// CREATE TABLE does.
bool GManaged = false;

void AddMemo(TQvlColumnDefs& Defs, const String& Name) {
  Defs.Add(TQvlColumnDef::CreateColumnDef(Name, TQvlDataType::GetDataType(kQvlTypeMemo, false, 6), 0));
}
void AddBlob(TQvlColumnDefs& Defs, const String& Name) {
  Defs.Add(TQvlColumnDef::CreateColumnDef(Name, TQvlDataType::GetDataType(kQvlTypeBlob, false, 6), 0));
}

int16_t CreateTable(TLocal& S, const String& Name, const TQvlColumnDefs& Columns) {
  const int16_t rc = S.Catalog().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 100, Columns,
                                             nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
  if (rc != 0 || !GManaged) return rc;
  const int16_t idx = S.Catalog().AddTable(Name, String(), kQvlRightsAccess, false);
  return idx > 0 ? int16_t{0} : idx < 0 ? idx : int16_t{-1};
}

// Items restructured to level Level with the columns Kept of Name, Menge,
// Notiz, Bild plus, with Extra, a LongInt Extra; each kept column takes its
// old values.
int16_t Restructure(TLocal& S, const std::vector<String>& Kept, bool Extra, int16_t Level = 6) {
  TQvlBaseTable* items = OpenTable(S, u"Items");
  if (items == nullptr) return -1;
  TQvlColumnDefs columns;
  TQvlTransferVector transfer;
  transfer.Size = 0;
  for (const String& name : Kept) {
    const int16_t from = items->FindColumn(name, false);
    columns.Add(items->GetColumnDef(from).Clone());
    transfer.FieldNos[transfer.Size] = from;
    transfer.FieldNos[TQvlTransferVector::kPairs + transfer.Size] = static_cast<int16_t>(columns.Count());
    ++transfer.Size;
  }
  if (Extra) AddLongInt(columns, u"Extra");
  return S.Catalog().AlterTable(S.Catalog().FindRltnIdx(u"Items"), String(), TQvlEncryptionMethod::temNone, String(),
                                Level, 100, columns, nullptr, nullptr, nullptr, transfer, nullptr);
}

// One kind of definition change on the open database: 0 or the failure.
struct TChange {
  const char* Name;
  std::function<int16_t(TLocal&)> Run;
};

int16_t OnItems(TLocal& S, const std::function<int16_t(TQvlBaseTable&)>& Fn) {
  TQvlBaseTable* items = OpenTable(S, u"Items");
  return items != nullptr ? Fn(*items) : int16_t{-1};
}

const TChange kChanges[] = {
    {"CreateIndex",
     [](TLocal& S) {
       return OnItems(S, [](TQvlBaseTable& T) {
         const int16_t rc = T.CreateUserIndex(u"ByMenge", u"Menge", false, 0, TQvlProgressFunc());
         return rc < 0 ? rc : int16_t{0};
       });
     }},
    {"DropIndex",
     [](TLocal& S) {
       return OnItems(S, [](TQvlBaseTable& T) {
         return T.DeleteIndex(static_cast<TQvlIndexNo>(T.DecodeAccessName(u"ByName")));
       });
     }},
    {"CreateFullText",
     [](TLocal& S) {
       if (OpenTable(S, u"Words") == nullptr) return int16_t{-1};
       return OnItems(S, [](TQvlBaseTable& T) {
         return T.CreateFullTextIndex(u"Notes", u"Notiz", u"Words", String(), TQvlProgressFunc2(), nullptr);
       });
     }},
    {"DropFullText",
     [](TLocal& S) {
       if (OpenTable(S, u"Words") == nullptr) return int16_t{-1};
       return OnItems(S, [](TQvlBaseTable& T) { return T.DeleteFulltextIndex(T.GetFullTextIndexNo(u"Text")); });
     }},
    {"CreateTable",
     [](TLocal& S) {
       TQvlColumnDefs columns;
       AddRecordId(columns, u"Id");
       AddWide(columns, u"Title", 20);
       AddMemo(columns, u"Body");
       return CreateTable(S, u"Fresh", columns);
     }},
    {"DropTable",
     [](TLocal& S) {
       if (OpenTable(S, u"Words") == nullptr) return int16_t{-1};
       return S.Catalog().DeleteTable(u"Items", String(), TRelFieldsMode::rfmAll, {});
     }},
    {"AddColumn", [](TLocal& S) { return Restructure(S, {u"Name", u"Menge", u"Notiz", u"Bild"}, true); }},
    {"DropColumn", [](TLocal& S) { return Restructure(S, {u"Name", u"Notiz", u"Bild"}, false); }},
    {"ChangeLevel", [](TLocal& S) { return Restructure(S, {u"Name", u"Menge", u"Notiz", u"Bild"}, false, 4); }},
    {"RenameTable", [](TLocal& S) { return S.Catalog().RenameTable(u"Items", u"Renamed", String()); }},
};

struct TCase {
  const TChange* Change;
  TDbKind Kind;
  bool Filled;  // Items holds records, else its memo and blob files are as made
  // A record of Items changed outside a transaction just before, its pages
  // not yet written back.
  bool AfterUpdate;
  bool SingleFile() const { return Kind == TDbKind::dkSingleFile || Kind == TDbKind::dkManagedSingleFile; }
  bool Managed() const { return Kind == TDbKind::dkManagedFolder || Kind == TDbKind::dkManagedSingleFile; }
  std::string Name() const {
    static const char* const kKinds[] = {"Folder", "SingleFile", "ManagedFolder", "ManagedSingleFile"};
    return std::string(Change->Name) + kKinds[static_cast<int>(Kind)] + (Filled ? "" : "Empty") +
           (AfterUpdate ? "AfterAnUpdate" : "");
  }
};

// Every kind of change in every kind of database, with and without records.
std::vector<TCase> Cases() {
  std::vector<TCase> cases;
  for (const TChange& change : kChanges) {
    for (const TDbKind kind : kDbKinds) {
      cases.push_back({&change, kind, true, false});
      cases.push_back({&change, kind, false, false});
    }
  }
  return cases;
}

bool Named(const TChange& Change, std::initializer_list<std::string_view> Names) {
  return std::find(Names.begin(), Names.end(), Change.Name) != Names.end();
}

// After a record change: by default the change that makes a file and fills
// it (a full-text index), in every kind of database; every change in the
// long form.
std::vector<TCase> AfterUpdateCases() {
  std::vector<TCase> cases;
  for (const TChange& change : kChanges) {
    if (!LongSweep() && !Named(change, {"CreateFullText"})) continue;
    for (const TDbKind kind : kDbKinds) cases.push_back({&change, kind, true, true});
  }
  return cases;
}

// Killed at writes: by default the changes of a table that a managed
// catalog names (made, dropped, renamed), in every kind of database; every
// change in the long form.
std::vector<TCase> KillCases() {
  std::vector<TCase> cases;
  for (const TChange& change : kChanges) {
    if (!LongSweep() && !Named(change, {"CreateTable", "DropTable", "RenameTable"})) continue;
    for (const TDbKind kind : kDbKinds) cases.push_back({&change, kind, true, false});
  }
  return cases;
}

// The record change of AfterUpdate: record r1 of Items gets a new memo of
// many words of its own, so that a full-text index made next spans pages
// that no write-back rewrites.
AnsiString UpdatedMemo() {
  std::string text;
  for (int32_t n = 0; n < 600; ++n) {
    text += 'q';
    for (int32_t k = n, digits = 0; digits < 3; ++digits, k /= 26) text += static_cast<char>('a' + k % 26);
    text += ' ';
  }
  return text;
}
const AnsiString kUpdatedMemo = UpdatedMemo();
int16_t UpdateFirstRecord(TLocal& S) {
  const int16_t idx = S.Catalog().TryOpenTable(u"Items", String(), kQvlRightsAccess, true, false);
  if (idx <= 0) return idx < 0 ? idx : int16_t{-1};
  TQvlAccessor& acc = *S.Catalog().GetAccessor(idx);
  for (int16_t rc = acc.First(); rc == 0; rc = acc.Next()) {
    String name;
    acc.GetAsString(1, name);
    if (name != u"r1") continue;
    if (const int16_t edit = acc.Edit(); edit != 0) return edit;
    if (const int16_t memo = acc.SetMemo(3, kUpdatedMemo); memo < 0) return memo;
    return acc.Post();
  }
  return -19;
}

// Record N (1..4) of Items: from no memo and the longest blob to the
// longest memo and no blob.
int32_t MemoLength(int32_t N) { return kMaxMemo * (N - 1) / 3; }
int32_t BlobLength(int32_t N) { return kMaxBlob * (4 - N) / 3; }

// The database: the dictionary Words, and Items (Name, Menge, memo Notiz,
// blob Bild) with the index ByName, the full-text index Text over Name and
// Notiz and, when Filled, four records. 0 or the failing step.
int CreateDatabase(const String& Db, bool SingleFile, bool Filled) {
  TQvlEngineScope engine;
  TLocal s;
  if (catalog_test::CreateAndOpenDatabase(s, Db, SingleFile, GManaged) != 0) return 1;
  TQvlColumnDefs words;
  AddWide(words, u"Word", 40);
  AddRecordId(words, u"Id");
  TQvlColumnDefs items;
  AddWide(items, u"Name", 20);
  AddLongInt(items, u"Menge");
  AddMemo(items, u"Notiz");
  AddBlob(items, u"Bild");
  if (CreateTable(s, u"Words", words) != 0 || CreateTable(s, u"Items", items) != 0) return 2;
  TQvlBaseTable* dictionary = OpenTable(s, u"Words");
  TQvlBaseTable* table = OpenTable(s, u"Items");
  if (dictionary == nullptr || table == nullptr) return 3;
  if (dictionary->CreateUserIndex(u"ByWord", u"Word", false, 0, TQvlProgressFunc()) < 0) return 4;
  if (table->CreateUserIndex(u"ByName", u"Name", true, 0, TQvlProgressFunc()) < 0) return 5;
  if (table->CreateFullTextIndex(u"Text", u"Name,Notiz", u"Words", String(), TQvlProgressFunc2(), nullptr) != 0)
    return 6;
  TQvlAccessor& acc = *s.Catalog().GetAccessor(s.Catalog().FindRltnIdx(u"Items"));
  for (int32_t n = 1; Filled && n <= 4; ++n) {
    if (acc.Append() != 0) return 7;
    acc.SetAsStringW(1, u"r" + IntToStr(n), false);
    acc.WriteInt32(2, n * 10, false);
    const auto seed = static_cast<uint32_t>(n);
    if (acc.SetMemo(3, MemoOf(MemoLength(n), seed)) < 0 || acc.SetBlob(4, BlobOf(BlobLength(n), seed)) < 0) return 8;
    if (acc.Post() != 0) return 9;
  }
  s.Session->CloseDb();
  return 0;
}

// A line for each table that opens: its level and columns, its user and
// full-text indexes and its rows' names with their memos' and blobs'
// digests, in the order of kTables.
std::string DescribeTable(TQvlBaseTable& Table) {
  std::string text = StringToUtf8(Table.GetName()) + " level " + std::to_string(Table.Level()) + ":";
  for (int32_t c = 1; c <= Table.ColumnCount(); ++c) text += " " + StringToUtf8(Table.GetFieldName(c));
  std::vector<std::string> indexes;
  for (int32_t n = Table.FirstIndexNo(); n <= Table.LastIndexNo(); ++n) {
    const TQvlIndexFile* file = Table.GetIndexFile(static_cast<TQvlIndexNo>(n));
    if (file != nullptr && file->Kind() == TQvlIndexKind::tikUser) indexes.push_back(StringToUtf8(file->Name()));
  }
  for (int32_t n = 1; n <= Table.GetFullTextIndexCount(); ++n) {
    if (const TQvlFulltextIndex* index = Table.GetFullTextIndex(static_cast<int16_t>(n)))
      indexes.push_back("fulltext " + StringToUtf8(index->Name()));
  }
  std::sort(indexes.begin(), indexes.end());
  for (const std::string& index : indexes) text += " [" + index + "]";
  const int16_t name = Table.FindColumn(u"Name", false);
  const int16_t memo = Table.FindColumn(u"Notiz", false);
  const int16_t blob = Table.FindColumn(u"Bild", false);
  std::vector<std::string> rows;
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  for (int32_t r = 1; name > 0 && r <= Table.RecordCount(); ++r) {
    String value;
    if (Table.ReadRecord(r, record.data()) != 0 || Table.GetAsStringW(record.data(), name, value) < 0) continue;
    std::string row = StringToUtf8(value);
    TQvlRelation& relation = Table;
    AnsiString data;
    if (memo > 0) {
      const bool read = relation.ReadMemoString(record.data(), memo, data, -1, false) >= 0;
      row += read ? " memo " + Digest(data) : " memo unreadable";
    }
    if (blob > 0) {
      const bool read = relation.ReadBlobData(record.data(), blob, data) >= 0;
      row += read ? " blob " + Digest(data) : " blob unreadable";
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  text += " rows";
  for (const std::string& row : rows) text += " " + row;
  return text;
}

// Opens every table of kTables there is after the table listing (a data
// file that does not open is a problem) into Seen, with the check's
// findings. A managed catalog must name exactly the tables whose data
// files are there.
std::vector<TQvlBaseTable*> LookAt(TLocal& S, TSeen& Seen, const std::string& When) {
  std::vector<TQvlBaseTable*> open;
  // The listing finishes or undoes what a dead change left, as any opener.
  platform::rtl::TStringList listed;
  S.Catalog().GetTableNames(listed);
  TmkFileSystem* fs = S.Services().DataFileSystem();
  for (const char16_t* name : kTables) {
    // A level below 6 keeps the data in a ".dat" file.
    const bool there = fs->FileExists(String(name) + u".qvlt") || fs->FileExists(String(name) + u".dat");
    if (GManaged && there != (listed.IndexOf(name) >= 0)) {
      Seen.Problems.push_back(When + StringToUtf8(name) + (there ? " has its files, but the catalog does not name it"
                                                                 : " is named by the catalog, but has no data file"));
    }
    if (!there) continue;
    TQvlBaseTable* table = OpenTable(S, name);
    if (table == nullptr) {
      Seen.Problems.push_back(When + StringToUtf8(name) + " does not open: " + S.LastError());
      continue;
    }
    open.push_back(table);
    if (When.empty()) Seen.Image.push_back(DescribeTable(*table));
  }
  CheckFindings(S, open, When, Seen.Problems);
  return open;
}

// A fresh process: what it finds and, with Next, whether a next change
// works (Next again when the state is Old, else a new index on the last
// table found), and the check after it. Written to SeenFile; 0 or an exit
// code.
int LookFresh(const String& Db, const TChange* Next, const std::vector<std::string>& Old, const String& SeenFile) {
  TQvlEngineScope engine;
  TLocal s;
  TSeen seen;
  if (!OpenToLook(s, Db, seen, SeenFile)) return 0;
  std::vector<TQvlBaseTable*> open = LookAt(s, seen, "");
  if (Next != nullptr) {
    int16_t rc = 0;
    if (seen.Image == Old) {
      rc = Next->Run(s);
    } else if (!open.empty()) {
      rc = open.back()->CreateUserIndex(u"Later", open.back()->GetFieldName(1), false, 0, TQvlProgressFunc());
    }
    if (rc < 0) seen.Problems.push_back("the next change fails: " + s.LastError());
    TSeen after;
    LookAt(s, after, "after the next change: ");
    seen.Problems.insert(seen.Problems.end(), after.Problems.begin(), after.Problems.end());
  }
  Save(seen, SeenFile);
  return 0;
}

// Runs the change in a process whose data files are recorded from its
// start (a copy of them to Snapshot, the record to OpsFile), after the
// record change of AfterUpdate when the case asks for it.
int RunRecorded(const TCase& Case, const String& Db, const String& Root, const String& Snapshot,
                const String& OpsFile) {
  TQvlEngineScope engine;
  TLocal s;
  test_support::TPowerCutRecorder* recorder = OpenRecordedDb(s, Db, Case.SingleFile(), Root);
  if (recorder == nullptr) return 10;
  recorder->Start(StringToUtf8(Snapshot));
  if (Case.AfterUpdate && UpdateFirstRecord(s) != 0) return 12;
  if (Case.Change->Run(s) != 0) return 11;
  recorder->Stop(StringToUtf8(OpsFile));
  return 0;
}

// Runs the change without secure flush (after the record change of
// AfterUpdate when the case asks for it); with Kill the process dies the
// moment it answers. With Counter, the change's writes are counted from
// its start (and the process killed at the one the counter names); its
// count goes to CountFile once the change answered.
int RunPlain(const TCase& Case, const String& Db, bool Kill, TWriteCounter* Counter = nullptr,
             const String& CountFile = String()) {
  TQvlEngineScope engine;
  TLocal s;
  if (Counter != nullptr) CountFolderWrites(Db, Case.SingleFile(), *Counter);
  if (s.Open(Db) != 0) return 10;
  if (Counter != nullptr) CountContainerWrites(s.Services(), *Counter);
  if (Case.AfterUpdate && UpdateFirstRecord(s) != 0) return 12;
  if (Counter != nullptr) Counter->Start();
  if (Case.Change->Run(s) != 0) return 11;
  if (Counter != nullptr) {
    Counter->Stop();
    std::ofstream(StringToUtf8(CountFile)) << Counter->Writes();
  }
  if (Kill) ::raise(SIGKILL);
  return 0;
}

class DefinitionDurabilityBase : public ::testing::TestWithParam<TCase> {
 protected:
  String Db() const { return Folder.Dir + u"db/" + (GetParam().SingleFile() ? u"shop.qvld" : u"shop"); }
  String Spare(const String& Name) const { return Folder.Dir + u"spare/" + Name; }
  std::filesystem::path Files() const { return StringToUtf8(Folder.Dir + u"db"); }
  std::filesystem::path Saved() const { return StringToUtf8(Folder.Dir + u"spare/db"); }
  void Restore() {
    std::filesystem::remove_all(Files());
    std::filesystem::copy(Saved(), Files(), std::filesystem::copy_options::recursive);
  }
  // A fresh process's view of the files as they are.
  TSeen Look(const TChange* Next = nullptr) {
    const String seenFile = Spare(u"seen.txt");
    std::filesystem::remove(StringToUtf8(seenFile));
    const int code = RunChildWithin(kChildSeconds, [&] { return LookFresh(Db(), Next, Old, seenFile); });
    TSeen seen = Load(seenFile);
    if (code != 0) seen.Problems.push_back("the fresh process ends with " + std::to_string(code));
    return seen;
  }
  // The images a change may leave: the old state and, after AfterUpdate's
  // record change, the state with that change alone (from Restore()).
  std::vector<std::vector<std::string>> Before() {
    std::vector<std::vector<std::string>> states{Old};
    if (!GetParam().AfterUpdate) return states;
    const String db = Db();
    EXPECT_EQ(RunChildWithin(kChildSeconds,
                             [&] {
                               TQvlEngineScope engine;
                               TLocal s;
                               return s.Open(db) == 0 && UpdateFirstRecord(s) == 0 ? 0 : 1;
                             }),
              0);
    states.push_back(Look().Image);
    Restore();
    return states;
  }
  // Where Image is none of States and not Changed: the images, for the failure.
  static std::string Neither(const std::vector<std::string>& Image, const std::vector<std::vector<std::string>>& States,
                             const std::vector<std::string>& Changed) {
    std::string text = ": neither definition" + Lines(Image);
    for (const auto& state : States) text += "\n  old:" + Lines(state);
    return text + "\n  new:" + Lines(Changed);
  }

  // Creates the database, keeps it aside and reads the old state.
  void SetUp() override {
    GManaged = GetParam().Managed();
    std::filesystem::create_directories(Files());
    std::filesystem::create_directories(StringToUtf8(Folder.Dir + u"spare"));
    const String db = Db();
    const TCase& c = GetParam();
    ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return CreateDatabase(db, c.SingleFile(), c.Filled); }), 0);
    std::filesystem::copy(Files(), Saved(), std::filesystem::copy_options::recursive);
    const TSeen old = Look();
    ASSERT_EQ(old.Problems, std::vector<std::string>{});
    Old = old.Image;
  }
  void TearDown() override { GManaged = false; }

  // Records the change and cuts it before a spread of its syncs (Whole: every
  // one, by default with what was synced alone between the spread) and once
  // it answered; a fresh process must find the state before the change (or,
  // after the record change, before it too) or after it, and with
  // NextChange a next change must work.
  void CutEverywhere(bool Whole, bool NextChange = true) {
    const TCase& c = GetParam();
    const String db = Db(), root = Folder.Dir + u"db/";
    const String snapshot = Spare(u"cut-snapshot"), opsFile = Spare(u"cut-ops");
    const std::vector<std::vector<std::string>> before = Before();
    ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return RunRecorded(c, db, root, snapshot, opsFile); }), 0);
    const TSeen fresh = Look();
    ASSERT_EQ(fresh.Problems, std::vector<std::string>{});
    const std::vector<std::string> changed = fresh.Image;
    ASSERT_NE(changed, Old) << "the change changes the definition";
    const std::vector<TPowerCutOp> ops = test_support::LoadPowerCutOps(StringToUtf8(opsFile));
    const std::vector<size_t> cuts = CutPoints(ops);
    ASSERT_GT(cuts.size(), 1u) << "secure flush syncs";
    const std::vector<size_t> sampled = SampledCuts(cuts, kEnds, kMiddle);
    for (const size_t cut : Whole ? cuts : sampled) {
      std::vector<test_support::TPowerCutChoice> choices = CutChoices(cut);
      // Between the sampled cuts a whole sweep keeps what was synced alone,
      // but in the long form.
      if (!LongSweep() && std::find(sampled.begin(), sampled.end(), cut) == sampled.end()) choices.resize(1);
      for (const test_support::TPowerCutChoice& choice : choices) {
        test_support::TPowerCutState::Build(StringToUtf8(snapshot), ops, cut, choice, Files());
        const TSeen seen = Look(NextChange ? c.Change : nullptr);
        const std::string where =
            "cut before change " + std::to_string(cut) + " of " + std::to_string(ops.size()) + " (" + choice.Name() + ")";
        EXPECT_EQ(seen.Problems, std::vector<std::string>{}) << where;
        if (cut == ops.size()) {
          EXPECT_EQ(seen.Image, changed) << where << ": the change answered";
        } else {
          EXPECT_TRUE(std::find(before.begin(), before.end(), seen.Image) != before.end() || seen.Image == changed)
              << where << Neither(seen.Image, before, changed);
        }
      }
    }
  }

  TFolder Folder;
  std::vector<std::string> Old;
};

class DefinitionDurabilityTest : public DefinitionDurabilityBase {};

// The changes of a managed catalog's rows are cut at every sync by default
// (outside ASan); the others at a spread of them, at every one in the long
// form.
TEST_P(DefinitionDurabilityTest, EveryCutAtASyncPointLeavesTheOldOrTheNewDefinitionWhole) {
  CutEverywhere(WholeByDefault && GetParam().Managed() &&
                Named(*GetParam().Change, {"CreateTable", "DropTable", "RenameTable"}));
}

TEST_P(DefinitionDurabilityTest, AChangeThatAnsweredSurvivesAKillWithoutSecureFlush) {
  const TCase& c = GetParam();
  const String db = Db();
  ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return RunPlain(c, db, false); }), 0);
  const TSeen closed = Look();
  ASSERT_EQ(closed.Problems, std::vector<std::string>{});
  Restore();
  ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return RunPlain(c, db, true); }), kChildKilled);
  const TSeen seen = Look();
  EXPECT_EQ(seen.Problems, std::vector<std::string>{});
  EXPECT_EQ(seen.Image, closed.Image) << "the change is there as a closed session leaves it";
}

class DefinitionAfterUpdateTest : public DefinitionDurabilityBase {};

// Right after a record change outside a transaction whose pages are not
// written back yet: cut at every sync by default (outside ASan) in a
// folder, at a spread of them in a single file, where a container's syncs
// are many, and at every one in the long form. The next change is tried
// after the cuts of the other suites.
TEST_P(DefinitionAfterUpdateTest, EveryCutAtASyncPointLeavesTheOldOrTheNewDefinitionWhole) {
  CutEverywhere(LongSweep() || (WholeByDefault && !GetParam().SingleFile()), false);
}

class DefinitionKillTest : public DefinitionDurabilityBase {};

// The change killed at a write without secure flush (a spread of its writes
// by default, every one in the long form): a fresh process finds the old
// or the new definition whole, and the next change works.
TEST_P(DefinitionKillTest, EveryKillAtAWriteLeavesTheOldOrTheNewDefinitionWhole) {
  const TCase& c = GetParam();
  const String db = Db(), countFile = Spare(u"count.txt");
  TWriteCounter unkilled(0);
  ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return RunPlain(c, db, false, &unkilled, countFile); }), 0);
  int32_t writes = 0;
  std::ifstream(StringToUtf8(countFile)) >> writes;
  ASSERT_GT(writes, 0);
  const TSeen closed = Look();
  ASSERT_EQ(closed.Problems, std::vector<std::string>{});
  for (const int32_t at : SamplePoints(writes, kEnds, kMiddle)) {
    Restore();
    TWriteCounter counter(at);
    const int victim = RunChildWithin(kChildSeconds, [&] { return RunPlain(c, db, false, &counter, countFile); });
    const std::string where = "killed at write " + std::to_string(at) + " of " + std::to_string(writes);
    // A write-back on the unlock thread may move the count by one or two.
    EXPECT_TRUE(victim == kChildKilled || victim == 0) << where << ": the victim ends with " << victim;
    const TSeen seen = Look(c.Change);
    EXPECT_EQ(seen.Problems, std::vector<std::string>{}) << where;
    EXPECT_TRUE(seen.Image == Old || seen.Image == closed.Image) << where << Neither(seen.Image, {Old}, closed.Image);
  }
}

std::string CaseName(const ::testing::TestParamInfo<TCase>& Info) { return Info.param.Name(); }

INSTANTIATE_TEST_SUITE_P(Changes, DefinitionDurabilityTest, ::testing::ValuesIn(Cases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Changes, DefinitionAfterUpdateTest, ::testing::ValuesIn(AfterUpdateCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Changes, DefinitionKillTest, ::testing::ValuesIn(KillCases()), CaseName);

}  // namespace definition_durability
}  // namespace
}  // namespace engine::table_test
