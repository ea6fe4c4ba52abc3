// What the next opener does with a definition change that died, where it
// meets names it did not write. A rename killed at its writes comes back
// whole, or was whole already, whatever is done with its target name next
// (the target made, the same rename again, another table renamed to it);
// a rename to the table's own name moves nothing; a change of case alone
// comes back whole at every kill; a rename under way holds its target name
// against another process; a record that is damaged or not the table's is
// refused and nothing is deleted. Tables whose names begin with "~" are
// the user's: never taken for a change's leftovers, written back under an
// undo log. Every case runs in a folder and in a single-file database.
//
// By default a sample of kill points and names runs; QVL_LONG_TESTS runs
// every kill point of every name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/files/QvlChangeRecord.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/engine/tables/table/DatabaseFiles.h"
#include "tests/engine/tables/table/KillSweepSupport.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/PowerCutSweep.h"

namespace engine::table_test {
namespace {
namespace left_changes {

using catalog_test::AddLongInt;
using catalog_test::AddWide;
using catalog_test::TFolder;
using catalog_test::TLocal;
using platform::rtl::IntToStr;
using platform::rtl::StringToUtf8;

constexpr int kChildSeconds = 30;
constexpr int16_t kMissing = -37;
// Kill points between the first and the last write a default run takes
// (fewer where the sanitizers slow every process down).
#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t kMiddlePoints = 1;
#else
constexpr int32_t kMiddlePoints = 3;
#endif

// The catalog takes a dotted name with its extension.
String PathOf(const String& Name) { return Name.find(u'.') != String::npos ? Name + u".qvlt" : Name; }

// Table Name (Name WideString(20) under the unique index ByName, Menge, a
// memo Notiz and a blob Bild) with Rows rows; 0 or the failure.
int16_t MakeTable(TLocal& S, const String& Name, int32_t Rows) {
  TQvlColumnDefs columns;
  AddWide(columns, u"Name", 20);
  AddLongInt(columns, u"Menge");
  columns.Add(TQvlColumnDef::CreateColumnDef(u"Notiz", TQvlDataType::GetDataType(kQvlTypeMemo, false, 6), 0));
  columns.Add(TQvlColumnDef::CreateColumnDef(u"Bild", TQvlDataType::GetDataType(kQvlTypeBlob, false, 6), 0));
  TQvlNamedDefs indexes;
  indexes.Add(std::make_unique<TQvlSortDef>(u"ByName", u"Name", true, false));
  if (const int16_t rc = S.Catalog().CreateTable(PathOf(Name), String(), TQvlEncryptionMethod::temNone, String(), 6,
                                                 100, columns, nullptr, nullptr, nullptr, &indexes,
                                                 TRelFieldsMode::rfmAll, nullptr);
      rc != 0) {
    return rc;
  }
  const int16_t idx = S.Catalog().TryOpenTable(PathOf(Name), String(), kQvlRightsAccess, true, false);
  if (idx <= 0) return idx < 0 ? idx : int16_t{-1};
  TQvlAccessor& acc = *S.Catalog().GetAccessor(idx);
  for (int32_t r = 1; r <= Rows; ++r) {
    if (const int16_t rc = acc.Append(); rc != 0) return rc;
    acc.SetAsStringW(1, u"r" + IntToStr(r), false);
    acc.WriteInt32(2, r * 10, false);
    if (const int16_t rc = acc.SetMemo(3, MemoOf(r * 6000, static_cast<uint32_t>(r))); rc < 0) return rc;
    if (const int16_t rc = acc.SetBlob(4, BlobOf(r * 5000, static_cast<uint32_t>(r))); rc < 0) return rc;
    if (const int16_t rc = acc.Post(); rc != 0) return rc;
  }
  return 0;
}

// Row r of a table changed: a new Menge, memo and blob.
int16_t ChangeRow(TLocal& S, const String& Name, int32_t Row) {
  const int16_t idx = S.Catalog().TryOpenTable(PathOf(Name), String(), kQvlRightsAccess, true, false);
  if (idx <= 0) return idx < 0 ? idx : int16_t{-1};
  TQvlAccessor& acc = *S.Catalog().GetAccessor(idx);
  for (int16_t rc = acc.First(); rc == 0; rc = acc.Next()) {
    String name;
    acc.GetAsString(1, name);
    if (name != u"r" + IntToStr(Row)) continue;
    if (const int16_t edit = acc.Edit(); edit != 0) return edit;
    acc.WriteInt32(2, 777, false);
    if (const int16_t memo = acc.SetMemo(3, MemoOf(21000, 99)); memo < 0) return memo;
    if (const int16_t blob = acc.SetBlob(4, BlobOf(17000, 99)); blob < 0) return blob;
    return acc.Post();
  }
  return -19;
}

// A table as a line without its name: its columns, its rows in the order
// of its index ByName with their memos' and blobs' digests; "missing" when
// it is not there, "refused: " and the message when it does not open.
std::string Describe(TLocal& S, const String& Name, std::vector<TQvlBaseTable*>& Opened) {
  const int16_t idx = S.Catalog().TryOpenTable(PathOf(Name), String(), kQvlRightsAccess, true, false);
  if (idx == kMissing) return "missing";
  if (idx <= 0) return "refused (" + std::to_string(idx) + "): " + S.LastError();
  auto* table = dynamic_cast<TQvlBaseTable*>(S.Catalog().GetRelation(idx));
  if (table == nullptr) return "no table";
  Opened.push_back(table);
  std::string text = "columns";
  for (int32_t c = 1; c <= table->ColumnCount(); ++c) text += " " + StringToUtf8(table->GetFieldName(c));
  const int16_t byName = table->DecodeAccessName(u"ByName");
  if (byName < 0) return text + "; no index ByName";
  TQvlAccessor& acc = *S.Catalog().GetAccessor(idx);
  acc.SetAccess(byName, false);
  text += "; rows";
  for (int16_t rc = acc.First(); rc == 0; rc = acc.Next()) {
    String name, menge;
    AnsiString memo, blob;
    acc.GetAsString(1, name);
    acc.GetAsString(2, menge);
    const bool read = acc.GetMemo(3, memo, -1) >= 0 && acc.GetBlob(4, blob, -1) >= 0;
    text += " " + StringToUtf8(name) + "=" + StringToUtf8(menge) +
            (read ? " " + Digest(memo) + " " + Digest(blob) : std::string(" unreadable"));
  }
  return text;
}

// Names a dead change leaves beside its table while it is not finished.
bool IsChangeLeftover(const String& Name) {
  return Name.ends_with(u"~") || Name.ends_with(u"~to") || Name.ends_with(u"~alter");
}

// A fresh process: the tables listed, each of Names described (in order,
// as "name: description"), the check's findings over those that opened
// and the files a change left behind as problems. To SeenFile; 0 or an
// exit code.
int LookFresh(const String& Db, const std::vector<String>& Names, const String& SeenFile) {
  TQvlEngineScope engine;
  TLocal s;
  TSeen seen;
  if (!OpenToLook(s, Db, seen, SeenFile)) return 0;
  platform::rtl::TStringList listed;
  s.Catalog().GetTableNames(listed);
  std::set<std::string> tables;
  for (size_t i = 0; i < listed.Count(); ++i) tables.insert(StringToUtf8(listed[i]));
  std::string list = "tables:";
  for (const std::string& table : tables) list += " " + table;
  seen.Image.push_back(list);
  std::vector<TQvlBaseTable*> opened;
  for (const String& name : Names) seen.Image.push_back(StringToUtf8(name) + ": " + Describe(s, name, opened));
  CheckFindings(s, opened, "", seen.Problems);
  TmkFileSystem& fs = *s.Services().DataFileSystem();
  TmkFindFileRec rec;
  for (bool found = fs.FindFirstFile(u"*", 0, rec); found; found = fs.FindNextFile(rec)) {
    if (IsChangeLeftover(rec.Name)) seen.Problems.push_back("left behind: " + StringToUtf8(rec.Name));
  }
  fs.FindFileClose(rec);
  Save(seen, SeenFile);
  return 0;
}

// What a child reported of its change: the result, the writes it made and
// the message of a failure.
struct TRan {
  int Exit = 0;
  int16_t Result = 0;
  int32_t Writes = 0;
  std::string Message;
};

// Runs Change on database Db in a process, with secure flush when Deep,
// killed at its KillAt-th write (0: never); what it did goes to
// ResultFile. 0 or an exit code.
int RunChange(const String& Db, bool SingleFile, bool Deep, int32_t KillAt, const String& ResultFile,
              const std::function<int16_t(TLocal&)>& Change) {
  TWriteCounter counter(KillAt);
  TQvlEngineScope engine;
  TLocal s;
  CountFolderWrites(Db, SingleFile, counter);
  s.Catalog().SetDeepFlush(Deep);
  if (s.Open(Db) != 0) return 10;
  CountContainerWrites(s.Services(), counter);
  counter.Start();
  const int16_t result = Change(s);
  counter.Stop();
  std::ofstream(StringToUtf8(ResultFile)) << result << " " << counter.Writes() << " " << s.LastError();
  return 0;
}

using TFiles = std::map<String, Bytes>;

class LeftChangesTest : public ::testing::TestWithParam<bool> {
 protected:
  bool SingleFile() const { return GetParam(); }
  String Db() const { return Folder.Dir + (SingleFile() ? u"db/shop.qvld" : u"db/shop"); }
  String Spare(const String& Name) const { return Folder.Dir + u"spare/" + Name; }
  std::filesystem::path Files() const { return StringToUtf8(Folder.Dir + u"db"); }
  std::filesystem::path Kept(const String& Name) const { return StringToUtf8(Spare(Name)); }
  void Copy(const std::filesystem::path& From, const std::filesystem::path& To) {
    std::filesystem::remove_all(To);
    std::filesystem::copy(From, To, std::filesystem::copy_options::recursive);
  }

  // The database with Tables (name and rows), kept as "start".
  void Create(const std::vector<std::pair<String, int32_t>>& Tables) {
    std::filesystem::create_directories(Files());
    std::filesystem::create_directories(StringToUtf8(Folder.Dir + u"spare"));
    const String db = Db();
    const bool single = SingleFile();
    const int code = RunChildWithin(kChildSeconds, [&] {
      TQvlEngineScope engine;
      TLocal s;
      if (catalog_test::CreateAndOpenDatabase(s, db, single) != 0) return 1;
      for (const auto& [name, rows] : Tables)
        if (MakeTable(s, name, rows) != 0) return 2;
      return 0;
    });
    ASSERT_EQ(code, 0);
    Copy(Files(), Kept(u"start"));
  }

  TRan Run(bool Deep, int32_t KillAt, const std::function<int16_t(TLocal&)>& Change) {
    const String resultFile = Spare(u"result.txt");
    std::filesystem::remove(StringToUtf8(resultFile));
    const String db = Db();
    const bool single = SingleFile();
    TRan ran;
    ran.Exit = RunChildWithin(kChildSeconds, [&] { return RunChange(db, single, Deep, KillAt, resultFile, Change); });
    std::ifstream in(StringToUtf8(resultFile));
    in >> ran.Result >> ran.Writes;
    std::getline(in, ran.Message);
    return ran;
  }

  // Whether a run with a kill point was killed there or, because a
  // background thread's writes come by the clock, took fewer writes than
  // that and so is whole: the checks after it hold either way.
  static bool KilledOrWhole(const TRan& Ran, int32_t At) {
    return Ran.Exit == kChildKilled || (Ran.Exit == 0 && Ran.Writes < At);
  }

  TSeen Look(const std::vector<String>& Names) {
    const String seenFile = Spare(u"seen.txt");
    std::filesystem::remove(StringToUtf8(seenFile));
    const String db = Db();
    const int code = RunChildWithin(kChildSeconds, [&] { return LookFresh(db, Names, seenFile); });
    TSeen seen = Load(seenFile);
    if (code != 0) seen.Problems.push_back("the look ends with " + std::to_string(code));
    return seen;
  }

  // The database's files, by name, with their bytes (lock files aside).
  TFiles DbFiles() {
    TDatabaseFiles files(SingleFile() ? Folder.Dir + u"db/" : Folder.Dir + u"db/shop/",
                         SingleFile() ? String(u"shop.qvld") : String());
    TFiles found;
    for (const String& name : files.Names()) {
      if (!name.ends_with(u".qvll") && !name.ends_with(u".qvlv")) found[name] = files.Read(name);
    }
    return found;
  }
  TDatabaseFiles Open() {
    return TDatabaseFiles(SingleFile() ? Folder.Dir + u"db/" : Folder.Dir + u"db/shop/",
                          SingleFile() ? String(u"shop.qvld") : String());
  }

  // The description of each table of Names after Setup as a look finds it.
  std::map<String, std::string> Described(const std::vector<String>& Names) {
    const TSeen seen = Look(Names);
    EXPECT_EQ(seen.Problems, std::vector<std::string>{});
    std::map<String, std::string> described;
    for (size_t i = 0; i < Names.size() && i + 1 < seen.Image.size(); ++i) {
      const std::string line = seen.Image[i + 1];
      described[Names[i]] = line.substr(line.find(": ") + 2);
    }
    return described;
  }

  TQvlEngineScope Engine;
  TFolder Folder;
};

std::string KindName(const ::testing::TestParamInfo<bool>& Info) { return Info.param ? "SingleFile" : "Folder"; }

// "name: description" of Name in a look's image.
std::string StateOf(const TSeen& Seen, const String& Name) {
  const std::string head = StringToUtf8(Name) + ": ";
  for (const std::string& line : Seen.Image)
    if (line.starts_with(head)) return line.substr(head.size());
  return "not looked at";
}

// The kill points of a change of Writes writes: every one in the long
// form, else the first, the last and a few between.
std::vector<int32_t> KillPoints(int32_t Writes) { return SamplePoints(Writes, 1, kMiddlePoints); }

// ---------------------------------------------------------------- a dead rename and its target's name

// Table T renamed to Gadgets, killed at a write; then a process uses the
// name Gadgets. No table is lost: T's rows are under T or, when the rename
// was whole, under Gadgets; Other's under Other or Gadgets.
TEST_P(LeftChangesTest, ADeadRenameComesBackWholeWhateverIsDoneWithItsTargetName) {
  struct TNext {
    const char* What;
    std::function<int16_t(TLocal&, const String&)> Run;
  };
  const TNext nexts[] = {
      {"the target made", [](TLocal& S, const String&) { return MakeTable(S, u"Gadgets", 0); }},
      {"the same rename again",
       [](TLocal& S, const String& Table) { return S.Catalog().RenameTable(PathOf(Table), u"Gadgets", String()); }},
      {"another table renamed to the target",
       [](TLocal& S, const String&) { return S.Catalog().RenameTable(u"Other", u"Gadgets", String()); }},
      {"the table opened",
       [](TLocal& S, const String& Table) { return OpenTable(S, PathOf(Table)) != nullptr ? int16_t{0} : int16_t{-1}; }},
  };
  // By default one name a kind: a plain one in a folder, one beginning
  // with "~" in a single file.
  const std::vector<String> names = LongSweep()      ? std::vector<String>{u"Items", u"~Items", u"~~Items", u"Items.x"}
                                    : SingleFile() ? std::vector<String>{u"~Items"}
                                                   : std::vector<String>{u"Items"};
  for (const String& table : names) {
    SCOPED_TRACE(StringToUtf8(table));
    std::filesystem::remove_all(Files());
    ASSERT_NO_FATAL_FAILURE(Create({{table, 3}, {u"Other", 2}}));
    std::map<String, std::string> start = Described({table, u"Other"});
    const std::string items = start[table], other = start[u"Other"];
    ASSERT_NE(items.find("r3="), std::string::npos) << items;
    {
      // An empty Gadgets as made.
      ASSERT_EQ(Run(false, 0, [](TLocal& S) { return MakeTable(S, u"Gadgets", 0); }).Result, 0);
      start = Described({u"Gadgets"});
      Copy(Kept(u"start"), Files());
    }
    const std::string empty = start[u"Gadgets"];
    const auto rename = [&table](TLocal& S) { return S.Catalog().RenameTable(PathOf(table), u"Gadgets", String()); };
    const TRan whole = Run(false, 0, rename);
    ASSERT_EQ(whole.Result, 0) << whole.Message;
    ASSERT_GT(whole.Writes, 2);
    for (const int32_t at : KillPoints(whole.Writes)) {
      Copy(Kept(u"start"), Files());
      const TRan killed = Run(false, at, rename);
      ASSERT_TRUE(KilledOrWhole(killed, at)) << "killed at write " << at << ": " << killed.Exit;
      Copy(Files(), Kept(u"killed"));
      for (const TNext& next : nexts) {
        SCOPED_TRACE("killed at write " + std::to_string(at) + ", then " + next.What);
        Copy(Kept(u"killed"), Files());
        const TRan ran = Run(false, 0, [&](TLocal& S) { return next.Run(S, table); });
        EXPECT_EQ(ran.Exit, 0);
        const TSeen seen = Look({table, u"Gadgets", u"Other"});
        EXPECT_EQ(seen.Problems, std::vector<std::string>{});
        const std::string t = StateOf(seen, table), g = StateOf(seen, u"Gadgets"), o = StateOf(seen, u"Other");
        const bool renamed = t == "missing" && g == items;
        const std::string what = next.What;
        if (what == "the target made") {
          EXPECT_TRUE((t == items && g == empty && ran.Result == 0) || (renamed && ran.Result < 0)) << t << " / " << g;
        } else if (what == "the same rename again") {
          EXPECT_TRUE(renamed) << t << " / " << g;
        } else if (what == "another table renamed to the target") {
          EXPECT_TRUE((t == items && g == other && o == "missing") || (renamed && o == other)) << t << " / " << g << " / " << o;
        } else {
          EXPECT_TRUE((t == items && g == "missing") || renamed) << t << " / " << g;
        }
        if (what != "another table renamed to the target") {
          EXPECT_EQ(o, other);
        }
      }
    }
  }
}

// ---------------------------------------------------------------- a rename to the table's own name

// A rename to the table's own name moves nothing; what an earlier version
// left when such a rename died (the data file hidden, a record naming the
// table itself) comes back whole with its index.
TEST_P(LeftChangesTest, ARenameToItsOwnNameMovesNothing) {
  ASSERT_NO_FATAL_FAILURE(Create({{u"Items", 3}, {u"~Items", 2}}));
  const std::map<String, std::string> start = Described({u"Items", u"~Items"});
  ASSERT_NE(start.at(u"~Items").find("rows r1="), std::string::npos) << start.at(u"~Items");
  for (const char16_t* name : {u"Items", u"~Items"}) {
    SCOPED_TRACE(StringToUtf8(name));
    Copy(Kept(u"start"), Files());
    const TFiles before = DbFiles();
    const TRan ran = Run(false, 0, [name](TLocal& S) { return S.Catalog().RenameTable(name, name, String()); });
    EXPECT_EQ(ran.Result, 0) << ran.Message;
    EXPECT_EQ(ran.Writes, 0);
    EXPECT_TRUE(DbFiles() == before) << "a file changed";
    const TSeen seen = Look({name});
    EXPECT_EQ(seen.Problems, std::vector<std::string>{});
    EXPECT_EQ(StateOf(seen, name), start.at(name));
  }
  Copy(Kept(u"start"), Files());
  {
    TDatabaseFiles files = Open();
    ASSERT_TRUE(files.Rename(u"Items.qvlt", u"Items.qvlt~"));
    files.Write(u"Items.qvlt~to", Bytes{'I', 't', 'e', 'm', 's'});
  }
  const TSeen seen = Look({u"Items", u"~Items"});
  EXPECT_EQ(seen.Problems, std::vector<std::string>{});
  EXPECT_EQ(StateOf(seen, u"Items"), start.at(u"Items"));
  EXPECT_EQ(StateOf(seen, u"~Items"), start.at(u"~Items"));
}

// ---------------------------------------------------------------- a change of case alone

// A rename that changes only the case of the name, killed at each of its
// writes, with and without secure flush: the table is there whole under
// one of the names, and writable.
TEST_P(LeftChangesTest, ARenameOfCaseAloneComesBackWholeAtEveryKill) {
  ASSERT_NO_FATAL_FAILURE(Create({{u"t1", 3}, {u"Other", 2}}));
  const std::map<String, std::string> start = Described({u"t1", u"Other"});
  const auto rename = [](TLocal& S) { return S.Catalog().RenameTable(u"t1", u"T1", String()); };
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "secure flush" : "no secure flush");
    Copy(Kept(u"start"), Files());
    const TRan whole = Run(deep, 0, rename);
    ASSERT_EQ(whole.Result, 0) << whole.Message;
    EXPECT_EQ(Look({u"T1"}).Image.front(), "tables: Other T1");
    for (const int32_t at : KillPoints(whole.Writes)) {
      SCOPED_TRACE("killed at write " + std::to_string(at));
      Copy(Kept(u"start"), Files());
      const TRan killed = Run(deep, at, rename);
      ASSERT_TRUE(KilledOrWhole(killed, at)) << killed.Exit;
      const TRan changed = Run(false, 0, [](TLocal& S) { return ChangeRow(S, u"t1", 2); });
      EXPECT_EQ(changed.Result, 0) << changed.Message;
      const TSeen seen = Look({u"t1", u"Other"});
      EXPECT_EQ(seen.Problems, std::vector<std::string>{});
      EXPECT_TRUE(seen.Image.front() == "tables: Other T1" || seen.Image.front() == "tables: Other t1")
          << seen.Image.front();
      EXPECT_NE(StateOf(seen, u"t1").find("r2=777"), std::string::npos) << StateOf(seen, u"t1");
      EXPECT_EQ(StateOf(seen, u"Other"), start.at(u"Other"));
    }
  }
}

// ---------------------------------------------------------------- a rename under way

// Pauses the process at its Pause-th file rename, before it is made.
class TPausingRenames {
 public:
  explicit TPausingRenames(int32_t Pause) : FPause(Pause) {}
  void Renaming() {
    if (++FRenames == FPause && Ready) Ready();
  }
  std::function<void()> Ready;

 private:
  int32_t FPause;
  int32_t FRenames = 0;
};

// A folder's or a container's file system whose renames Renames counts.
template <class TFileSystem>
class TPausing : public TFileSystem {
 public:
  explicit TPausing(TPausingRenames& Renames) : FRenames(Renames) {}
  bool RenameFile(const String& oldName, const String& newName) override {
    FRenames.Renaming();
    return TFileSystem::RenameFile(oldName, newName);
  }

 private:
  TPausingRenames& FRenames;
};

// Items renamed to Gadgets by one process, paused once its data file is
// hidden and its first other file moved: another process can neither make
// Gadgets nor rename a table to it; once the first goes on, Items is
// Gadgets whole.
TEST_P(LeftChangesTest, ARenameUnderWayHoldsItsTargetNameAgainstAnotherProcess) {
  ASSERT_NO_FATAL_FAILURE(Create({{u"Items", 3}, {u"Other", 2}}));
  const std::map<String, std::string> start = Described({u"Items", u"Other"});
  const String db = Db();
  const bool single = SingleFile();
  TPausedChild renamer([&](const std::function<void()>& Ready) {
    TPausingRenames renames(4);
    renames.Ready = Ready;
    TQvlEngineScope engine;
    TLocal s;
    if (single) {
      auto container = std::make_unique<TPausing<TmkCompoundFileIntf>>(renames);
      container->SetFileName(db);
      container->SetSharedAccess(true);
      container->Open();
      GetPageManager().AddFileSystem(db, std::move(container));
    } else {
      auto folder = std::make_unique<TPausing<TmkOSFileSystem>>(renames);
      folder->SetBaseDirectory(db);
      GetPageManager().AddFileSystem(db, std::move(folder));
    }
    if (s.Open(db) != 0) return 10;
    return s.Catalog().RenameTable(u"Items", u"Gadgets", String()) == 0 ? 0 : 11;
  });
  ASSERT_TRUE(renamer.AwaitReady(kChildSeconds)) << "the rename pauses";
  const TRan made = Run(false, 0, [](TLocal& S) { return MakeTable(S, u"Gadgets", 0); });
  EXPECT_EQ(made.Result, -103) << made.Message;
  const TRan renamed = Run(false, 0, [](TLocal& S) { return S.Catalog().RenameTable(u"Other", u"Gadgets", String()); });
  EXPECT_EQ(renamed.Result, -103) << renamed.Message;
  EXPECT_EQ(renamer.GoOn(kChildSeconds), 0);
  const TSeen seen = Look({u"Items", u"Gadgets", u"Other"});
  EXPECT_EQ(seen.Problems, std::vector<std::string>{});
  EXPECT_EQ(StateOf(seen, u"Items"), "missing");
  EXPECT_EQ(StateOf(seen, u"Gadgets"), start.at(u"Items"));
  EXPECT_EQ(StateOf(seen, u"Other"), start.at(u"Other"));
}

// ---------------------------------------------------------------- damaged and foreign records

Bytes Text(const std::string& Text) { return Bytes(Text.begin(), Text.end()); }

Bytes Sealed(const TQvlChangeRecord& Record) { return ChangeRecordBytes(Record); }

// With Items' data file hidden as a dead rename leaves it, the record
// beside it: one that is damaged, cut short, crafted or written for
// another table refuses Items with a message naming it, and no file of
// the database changes; one that can only mean Items moved to a name
// nothing has brings Items back whole.
TEST_P(LeftChangesTest, ARecordThatIsDamagedOrNotTheTablesIsRefusedWithNothingDeleted) {
  ASSERT_NO_FATAL_FAILURE(Create({{u"Items", 3}, {u"Other", 2}}));
  const std::map<String, std::string> start = Described({u"Items", u"Other"});
  const TQvlChangeRecord rename{TQvlChangeKind::ckRename, u"Items.qvlt", {u"Gadgets.qvlt"},
                                {{u"Items.qvlm", u"Gadgets.qvlm"}, {u"Items!ByName.qvli", u"Gadgets!ByName.qvli"}}};
  Bytes flipped = Sealed(rename);
  flipped[24] ^= 0x04;
  TQvlChangeRecord foreign = rename;
  foreign.Table = u"Other.qvlt";
  TQvlChangeRecord takesOther = rename;
  takesOther.Moves.emplace_back(u"Other.qvlm", u"Gadgets.qvlb");
  const TQvlChangeRecord dropsOther{TQvlChangeKind::ckDrop, u"Items.qvlt", {u"Items.qvlm", u"Other.qvlm"}, {}};
  struct TCase {
    const char* What;
    Bytes Record;
    bool Refused;
  };
  const TCase cases[] = {
      {"an earlier record naming another table", Text("Other"), true},
      {"one naming it in another case", Text("OTHER"), true},
      {"one naming it by a path", Text("./Other"), true},
      {"one naming a table of a sibling folder", Text("../db2/Other"), true},
      {"an empty one", Bytes(), true},
      {"one of 1,025 bytes", Bytes(1025, 'x'), true},
      {"a sealed one with a bit flipped", flipped, true},
      {"a sealed one of another table", Sealed(foreign), true},
      {"a sealed one moving another table's file", Sealed(takesOther), true},
      {"a sealed drop of another table's file", Sealed(dropsOther), true},
      {"an earlier record naming nothing there", Text("Gadgets"), false},
      {"a sealed one before any file moved", Sealed(rename), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Copy(Kept(u"start"), Files());
    {
      TDatabaseFiles files = Open();
      ASSERT_TRUE(files.Rename(u"Items.qvlt", u"Items.qvlt~"));
      files.Write(u"Items.qvlt~to", c.Record);
    }
    const TFiles before = DbFiles();
    const TSeen seen = Look({u"Items", u"Other"});
    EXPECT_EQ(StateOf(seen, u"Other"), start.at(u"Other"));
    if (c.Refused) {
      const std::string items = StateOf(seen, u"Items");
      EXPECT_TRUE(items.starts_with("refused (-52)") && items.find("Items.qvlt~to") != std::string::npos) << items;
      const TFiles after = DbFiles();
      for (const auto& [name, bytes] : before) {
        const auto now = after.find(name);
        EXPECT_TRUE(now != after.end() && now->second == bytes) << StringToUtf8(name) << " changed or went";
      }
    } else {
      EXPECT_EQ(seen.Problems, std::vector<std::string>{});
      EXPECT_EQ(StateOf(seen, u"Items"), start.at(u"Items"));
    }
  }
}

// A restructure's or an aside build's record beside a table (or beside a
// name no table has) that names another table as the name it builds under
// or puts the old files aside to: refused, and that table's files stay.
// Only the names a restructure of the table takes ("~T", "~~T", with a
// number after them) are ever its own.
TEST_P(LeftChangesTest, ARestructureRecordNamingAnotherTableIsRefusedWithNothingDeleted) {
  ASSERT_NO_FATAL_FAILURE(Create({{u"Items", 3}, {u"Other", 2}}));
  const std::map<String, std::string> start = Described({u"Items", u"Other"});
  using K = TQvlChangeKind;
  struct TCase {
    const char* What;
    const char16_t* File;
    TQvlChangeRecord Record;
  };
  const TCase cases[] = {
      {"a build of Items under Other", u"Items.qvlt~alter", {K::ckBuildAside, u"Items", {u"Other"}, {}}},
      {"a build of a missing table under Other", u"Gone.qvlt~alter", {K::ckBuildAside, u"Gone", {u"Other"}, {}}},
      {"a restructure of Items putting Other aside", u"Items.qvlt~alter",
       {K::ckRestructure, u"Items", {u"~Items", u"Other", u".qvlt"}, {}}},
      {"a restructure of Items building under Other", u"Items.qvlt~alter",
       {K::ckRestructure, u"Items", {u"Other", u"~~Items", u".qvlt"}, {}}},
      {"a restructure of a missing table putting Other aside", u"Gone.qvlt~alter",
       {K::ckRestructure, u"Gone", {u"~Gone", u"Other", u".qvlt"}, {}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Copy(Kept(u"start"), Files());
    Open().Write(c.File, Sealed(c.Record));
    const TFiles before = DbFiles();
    const TSeen seen = Look({u"Other", u"Items"});
    EXPECT_EQ(StateOf(seen, u"Other"), start.at(u"Other"));
    const std::string items = StateOf(seen, u"Items");
    EXPECT_TRUE(items == start.at(u"Items") || items.starts_with("refused (-52)")) << items;
    const TFiles after = DbFiles();
    for (const auto& [name, bytes] : before) {
      if (!name.starts_with(u"Other")) continue;
      const auto now = after.find(name);
      EXPECT_TRUE(now != after.end() && now->second == bytes) << StringToUtf8(name) << " changed or went";
    }
  }
}

// ---------------------------------------------------------------- tables whose names begin with "~"

// A user's tables "~Items" and "~~Gadgets" stay what they are: opening the
// missing Items or Gadgets, listing the tables, making, restructuring,
// dropping and renaming tables of the names they begin like.
TEST_P(LeftChangesTest, TablesWhoseNamesBeginWithATildeAreTheUsers) {
  ASSERT_NO_FATAL_FAILURE(Create({{u"~Items", 3}, {u"~~Gadgets", 2}, {u"~Gadgets", 1}}));
  const std::vector<String> tildes = {u"~Items", u"~~Gadgets", u"~Gadgets"};
  const std::map<String, std::string> start = Described(tildes);
  // Each is a table of its own rows as made, not swept away by the opener.
  for (const String& name : tildes)
    ASSERT_NE(start.at(name).find("rows r1="), std::string::npos) << StringToUtf8(name) << ": " << start.at(name);
  struct TStep {
    const char* What;
    std::function<int16_t(TLocal&)> Run;
    int16_t Result;
  };
  const TStep steps[] = {
      {"Items opened", [](TLocal& S) { return OpenTable(S, u"Items") ? int16_t{0} : int16_t{kMissing}; }, kMissing},
      {"Gadgets opened", [](TLocal& S) { return OpenTable(S, u"Gadgets") ? int16_t{0} : int16_t{kMissing}; }, kMissing},
      {"Items made", [](TLocal& S) { return MakeTable(S, u"Items", 2); }, 0},
      {"Items restructured",
       [](TLocal& S) {
         TQvlBaseTable* items = OpenTable(S, u"Items");
         if (items == nullptr) return int16_t{-1};
         TQvlColumnDefs columns;
         TQvlTransferVector transfer{};
         for (int32_t c = 1; c <= items->ColumnCount(); ++c) {
           columns.Add(items->GetColumnDef(c).Clone());
           transfer.FieldNos[transfer.Size] = static_cast<int16_t>(c);
           transfer.FieldNos[TQvlTransferVector::kPairs + transfer.Size] = static_cast<int16_t>(c);
           ++transfer.Size;
         }
         AddLongInt(columns, u"Extra");
         return S.Catalog().AlterTable(S.Catalog().FindRltnIdx(u"Items"), String(), TQvlEncryptionMethod::temNone,
                                       String(), 6, 100, columns, nullptr, nullptr, nullptr, transfer, nullptr);
       },
       0},
      {"Items renamed to Gadgets", [](TLocal& S) { return S.Catalog().RenameTable(u"Items", u"Gadgets", String()); }, 0},
      {"Gadgets dropped",
       [](TLocal& S) { return S.Catalog().DeleteTable(u"Gadgets", String(), TRelFieldsMode::rfmAll, {}); }, 0},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    const TRan ran = Run(false, 0, step.Run);
    EXPECT_EQ(ran.Result, step.Result) << ran.Message;
    const TSeen seen = Look(tildes);
    EXPECT_EQ(seen.Problems, std::vector<std::string>{});
    for (const String& name : tildes) EXPECT_EQ(StateOf(seen, name), start.at(name)) << StringToUtf8(name);
  }
  // And the user's "~Items" is a table like any: renamed and back, made
  // again after a drop.
  const TRan renamed = Run(false, 0, [](TLocal& S) { return S.Catalog().RenameTable(u"~Items", u"~~Items", String()); });
  EXPECT_EQ(renamed.Result, 0) << renamed.Message;
  const TRan back = Run(false, 0, [](TLocal& S) { return S.Catalog().RenameTable(u"~~Items", u"~Items", String()); });
  EXPECT_EQ(back.Result, 0) << back.Message;
  EXPECT_EQ(Described({u"~Items"})[u"~Items"], start.at(u"~Items"));
}

// A table named "~Items" written back outside a transaction, killed at its
// writes: the write-back goes under an undo log, and the table is found as
// before or as after, whole.
TEST_P(LeftChangesTest, ATableWhoseNameBeginsWithATildeIsWrittenBackUnderAnUndoLog) {
  ASSERT_NO_FATAL_FAILURE(Create({{u"~Items", 3}}));
  const auto change = [](TLocal& S) {
    const int16_t rc = ChangeRow(S, u"~Items", 2);
    TQvlBaseTable* table = OpenTable(S, u"~Items");
    return rc != 0 ? rc : table == nullptr ? int16_t{-1} : table->Flush(false);
  };
  const std::string before = Described({u"~Items"})[u"~Items"];
  const TRan whole = Run(false, 0, change);
  ASSERT_EQ(whole.Result, 0) << whole.Message;
  const std::string after = Described({u"~Items"})[u"~Items"];
  ASSERT_NE(after, before);
  bool logged = false;
  for (const int32_t at : KillPoints(whole.Writes - 1)) {
    SCOPED_TRACE("killed at write " + std::to_string(at));
    Copy(Kept(u"start"), Files());
    const TRan killed = Run(false, at, change);
    ASSERT_TRUE(KilledOrWhole(killed, at)) << killed.Exit;
    logged = logged || DbFiles().count(u"~Items.qvlr") != 0;
    const TSeen seen = Look({u"~Items"});
    EXPECT_EQ(seen.Problems, std::vector<std::string>{});
    EXPECT_TRUE(StateOf(seen, u"~Items") == before || StateOf(seen, u"~Items") == after) << StateOf(seen, u"~Items");
  }
  EXPECT_TRUE(logged) << "the write-back leaves its undo log when killed half way";
}

// ---------------------------------------------------------------- tables named like another's own files

// The user's table "Items!Extra" (a name like that of a link table or an
// index file of Items) beside changes of Items killed at every write:
// making, renaming and dropping Items, and the next opener finishing or
// undoing them. "Items!Extra" keeps its rows whatever is done with Items.
TEST_P(LeftChangesTest, ATableNamedLikeAnotherTablesFileOutlivesItsDeadChanges) {
  ASSERT_NO_FATAL_FAILURE(Create({{u"Items!Extra", 2}, {u"Other", 1}}));
  const std::map<String, std::string> start = Described({u"Items!Extra", u"Other"});
  struct TStep {
    const char* What;
    std::function<int16_t(TLocal&)> Setup;
    std::function<int16_t(TLocal&)> Change;
  };
  const auto none = [](TLocal&) { return int16_t{0}; };
  const auto make = [](TLocal& S) { return MakeTable(S, u"Items", 2); };
  const TStep steps[] = {
      {"make Items", none, make},
      {"rename Items", make, [](TLocal& S) { return S.Catalog().RenameTable(u"Items", u"Gadgets", String()); }},
      {"drop Items", make, [](TLocal& S) {
         return S.Catalog().DeleteTable(u"Items", String(), TRelFieldsMode::rfmAll, {});
       }},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    Copy(Kept(u"start"), Files());
    ASSERT_EQ(Run(false, 0, step.Setup).Result, 0);
    Copy(Files(), Kept(u"step"));
    const TRan whole = Run(false, 0, step.Change);
    ASSERT_EQ(whole.Result, 0) << whole.Message;
    EXPECT_EQ(StateOf(Look({u"Items!Extra"}), u"Items!Extra"), start.at(u"Items!Extra"));
    for (const int32_t at : KillPoints(whole.Writes)) {
      SCOPED_TRACE("killed at write " + std::to_string(at));
      Copy(Kept(u"step"), Files());
      const TRan killed = Run(false, at, step.Change);
      ASSERT_TRUE(KilledOrWhole(killed, at)) << killed.Exit;
      const TSeen seen = Look({u"Items", u"Gadgets", u"Items!Extra", u"Other"});
      EXPECT_EQ(StateOf(seen, u"Items!Extra"), start.at(u"Items!Extra"));
      EXPECT_EQ(StateOf(seen, u"Other"), start.at(u"Other"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LeftChangesTest, ::testing::Bool(), KindName);

}  // namespace left_changes
}  // namespace
}  // namespace engine::table_test
