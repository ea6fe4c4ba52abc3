// An encrypted table's texts never reach the disk in the clear, its undo
// log included. A table encrypted with its own password (a number, an
// 8-bit and a wide string, a memo, a wide memo and a blob, a primary key
// and an index on the 8-bit string) carries a marker in every text. Every
// way a change reaches a log (updates of the strings, of the long columns,
// deletes, inserts, a write-back outside a transaction) meets every end of
// it (commit, rollback, a kill at the first write of a table file, a kill
// after the pages were written inside the transaction), in a folder, a
// single file and a managed single file with a database key. After each,
// no byte of the database's files (a container's free tiles included)
// holds the marker, in 8-bit or UTF-16 form; an opener without the key or
// with a wrong one changes none of the table's files; the opener with the
// key finds the old or the new state (the one the end decides), no log
// left, and still no marker. Definition changes of the table (an index, a
// restructure, a rename, a drop) leave no marker either. Under the address
// sanitizer a sample of the cases runs, all with QVL_LONG_TESTS set.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/Path.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/engine/tables/table/KillSweepSupport.h"
#include "tests/engine/tables/table/KillTestSupport.h"

namespace engine::table_test {
namespace {
namespace encrypted_log {

using catalog_test::TFolder;
using catalog_test::TLocal;
using platform::rtl::IntToStr;

constexpr int kChildSeconds = 30;
constexpr char16_t kTable[] = u"s1";
constexpr char16_t kTableKey[] = u"Geheim-7x";
constexpr char16_t kDatabaseKey[] = u"Datenbank-3k";
// In every text of the table; never in any file.
constexpr char kMarker[] = "Qx7Zebu";
constexpr int32_t kRows = 6;
constexpr int16_t kK = 1, kV = 2, kW = 3, kM = 4, kN = 5, kB = 6;

// ---------------------------------------------------------------- the model

struct TRow {
  std::string V;
  std::u16string W;
  std::string M;
  std::u16string N;
  std::string B;
};
using TModel = std::map<int32_t, TRow>;

std::u16string Wide(const std::string& Text) { return std::u16string(Text.begin(), Text.end()); }

// Row K's texts of generation Gen: a memo of a few blocks (of a few bytes
// for row 3, shorter than a cipher block), a wide memo, a blob of bytes.
TRow RowOf(int32_t K, int Gen) {
  const std::string tag = std::string(kMarker) + "-" + std::to_string(Gen) + "-" + std::to_string(K);
  TRow row;
  row.V = tag + " v";
  row.W = Wide(tag + " w");
  if (K == 3) {
    row.M = std::string(kMarker) + std::to_string(Gen);
  } else {
    while (row.M.size() < 3000) row.M += tag + " memo; ";
  }
  while (row.N.size() < 1200) row.N += Wide(tag + " wide; ");
  for (int i = 0; row.B.size() < 2500; ++i) row.B += tag + std::string(1, static_cast<char>(i)) + '\xFE';
  return row;
}

TModel StartModel() {
  TModel model;
  for (int32_t k = 1; k <= kRows; ++k) model[k] = RowOf(k, 0);
  return model;
}

// A change of one row: the new row (none for a delete), and which of its
// columns an update writes.
struct TOp {
  enum class TKind { okInsert, okUpdate, okDelete } Kind;
  int32_t K;
  bool Strings = true;
  bool Long = true;
};

enum class TWay { twUpdateStrings, twUpdateLong, twDelete, twInsert, twWriteBack };
enum class TEnd { teCommit, teRollback, teKillAtFirstPageWrite, teKillBeforeCommit };

std::vector<TOp> OpsOf(TWay Way) {
  using K = TOp::TKind;
  switch (Way) {
    case TWay::twUpdateStrings:
      return {{K::okUpdate, 1, true, false}, {K::okUpdate, 2, true, false}, {K::okUpdate, 3, true, false}};
    case TWay::twUpdateLong:
      return {{K::okUpdate, 1, false, true}, {K::okUpdate, 3, false, true}, {K::okUpdate, 5, false, true}};
    case TWay::twDelete: return {{K::okDelete, 2}, {K::okDelete, 4}};
    case TWay::twInsert: return {{K::okInsert, 7}, {K::okInsert, 8}};
    case TWay::twWriteBack: return {{K::okUpdate, 1, true, true}, {K::okDelete, 3}};
  }
  return {};
}

// The row an op writes: generation 1 of its columns.
TRow Changed(const TRow& Old, const TOp& Op) {
  const TRow fresh = RowOf(Op.K, 1);
  TRow row = Old;
  if (Op.Strings) {
    row.V = fresh.V;
    row.W = fresh.W;
  }
  if (Op.Long) {
    row.M = fresh.M;
    row.N = fresh.N;
    row.B = fresh.B;
  }
  return row;
}

TModel Apply(TModel Model, const std::vector<TOp>& Ops) {
  for (const TOp& op : Ops) {
    switch (op.Kind) {
      case TOp::TKind::okInsert: Model[op.K] = RowOf(op.K, 1); break;
      case TOp::TKind::okUpdate: Model[op.K] = Changed(Model.at(op.K), op); break;
      case TOp::TKind::okDelete: Model.erase(op.K); break;
    }
  }
  return Model;
}

// The model as the lines a reader of the table reports.
std::vector<std::string> RowLines(const TModel& Model) {
  std::vector<std::string> lines;
  for (const auto& [k, row] : Model) {
    lines.push_back(std::to_string(k) + " " + row.V + " " + Digest(row.W.data(), row.W.size() * 2) + " " +
                    Digest(AnsiString(row.M)) + " " + Digest(row.N.data(), row.N.size() * 2) + " " +
                    Digest(AnsiString(row.B)));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---------------------------------------------------------------- the database

enum class TDbKind { dkFolder, dkSingleFile, dkManaged };

bool IsSingle(TDbKind Kind) { return Kind != TDbKind::dkFolder; }
String DbPath(const String& Dir, TDbKind Kind) { return Dir + (IsSingle(Kind) ? u"shop.qvld" : u"shop"); }

// A file of the table other than its undo log: data, memo, blob, index.
bool IsTableFile(const String& Path) {
  const String name = platform::os::ExtractFileName(Path);
  const String ext = platform::os::ExtractFileExt(name);
  return (name.starts_with(u"s1.") || name.starts_with(u"s1!")) &&
         (ext == u".qvlt" || ext == u".qvlm" || ext == u".qvlb" || ext == u".qvli");
}

// Opens the database (a managed one with its key) and the table with Key.
int OpenDb(TLocal& S, const String& Db, TDbKind Kind) {
  if (Kind == TDbKind::dkManaged) S.Catalog().SetKey(kDatabaseKey);
  return S.Open(Db) == 0 ? 0 : 10;
}
TQvlRltnIdx OpenS1(TLocal& S, const String& Key) {
  const int16_t idx = S.Catalog().TryOpenTable(kTable, Key, kQvlRightsAccess, true, false);
  return idx > 0 ? static_cast<TQvlRltnIdx>(idx) : TQvlRltnIdx{0};
}

int16_t WriteRow(TQvlAccessor& Acc, int32_t K, const TRow& Row, bool Strings, bool Long) {
  Acc.WriteInt32(kK, K, false);
  if (Strings) {
    Acc.SetAsStringA(kV, Row.V, false);
    Acc.SetAsStringW(kW, String(Row.W), false);
  }
  if (Long) {
    if (const int16_t rc = Acc.SetMemo(kM, Row.M); rc < 0) return rc;
    if (const int16_t rc = Acc.SetWideMemo(kN, String(Row.N)); rc < 0) return rc;
    if (const int16_t rc = Acc.SetBlob(kB, Row.B); rc < 0) return rc;
  }
  return Acc.Post();
}

int16_t FindRow(TQvlAccessor& Acc, int32_t K) {
  for (int16_t rc = Acc.First(); rc == 0; rc = Acc.Next()) {
    int32_t k = 0;
    if (Acc.ReadInt32(kK, k) && k == K) return 0;
  }
  return -19;
}

int16_t RunOp(TQvlAccessor& Acc, const TOp& Op) {
  switch (Op.Kind) {
    case TOp::TKind::okInsert:
      if (const int16_t rc = Acc.Append(); rc != 0) return rc;
      return WriteRow(Acc, Op.K, RowOf(Op.K, 1), true, true);
    case TOp::TKind::okUpdate: {
      if (const int16_t rc = FindRow(Acc, Op.K); rc != 0) return rc;
      if (const int16_t rc = Acc.Edit(); rc != 0) return rc;
      return WriteRow(Acc, Op.K, RowOf(Op.K, 1), Op.Strings, Op.Long);
    }
    case TOp::TKind::okDelete:
      if (const int16_t rc = FindRow(Acc, Op.K); rc != 0) return rc;
      return Acc.DeleteRecord();
  }
  return -1;
}

// Creates the database with the table and its start rows; 0 or a positive
// exit code.
int CreateDatabase(const String& Db, TDbKind Kind) {
  TQvlEngineScope engine;
  TLocal s;
  const bool managed = Kind == TDbKind::dkManaged;
  if (s.Session->CreateDatabase(IsSingle(Kind) ? TQvlDatabaseType::dbtSingleFile : TQvlDatabaseType::dbtDbDirectory, Db,
                                managed ? TQvlManagementLevel::tmlManaged : TQvlManagementLevel::tmlUnmanaged,
                                managed ? TQvlEncryptionMethod::temRijndael : TQvlEncryptionMethod::temNone,
                                managed ? String(kDatabaseKey) : String()) != 0 ||
      OpenDb(s, Db, Kind) != 0) {
    return 1;
  }
  TQvlColumnDefs columns;
  const auto add = [&](const String& Name, const TQvlDataType* Type) {
    columns.Add(TQvlColumnDef::CreateColumnDef(Name, Type, 0));
  };
  add(u"k", TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6));
  add(u"v", TQvlDataType::GetStringType(kQvlTypeString, false, 60, String(), 6));
  add(u"w", TQvlDataType::GetStringType(kQvlTypeWideString, false, 60, String(), 6));
  add(u"m", TQvlDataType::GetDataType(kQvlTypeMemo, false, 6));
  add(u"n", TQvlDataType::GetDataType(kQvlTypeWideMemo, false, 6));
  add(u"b", TQvlDataType::GetDataType(kQvlTypeBlob, false, 6));
  TQvlNamedDefs keys;
  keys.Add(std::make_unique<TQvlCandidateKeyDef>(String(), u"k", true));
  TQvlNamedDefs indexes;
  indexes.Add(std::make_unique<TQvlSortDef>(u"ByV", u"v", false, false));
  if (s.Catalog().CreateTable(kTable, String(), TQvlEncryptionMethod::temRijndael, kTableKey, 6, 1000, columns, &keys,
                              nullptr, nullptr, &indexes, TRelFieldsMode::rfmAll, nullptr) != 0) {
    return 2;
  }
  if (managed && s.Catalog().AddTable(kTable, kTableKey, kQvlRightsAccess, false) <= 0) return 3;
  const TQvlRltnIdx idx = OpenS1(s, kTableKey);
  if (idx == 0) return 4;
  TQvlAccessor& acc = *s.Catalog().GetAccessor(idx);
  for (const auto& [k, row] : StartModel()) {
    if (acc.Append() != 0 || WriteRow(acc, k, row, true, true) != 0) return 5;
  }
  return 0;
}

// Counts the writes of the process's data file system from the start, the
// container's at its interface (where a file's writes have names).
void CountWrites(const String& Db, TDbKind Kind, TWriteCounter& Counter) {
  if (!IsSingle(Kind)) {
    CountFolderWrites(Db, false, Counter);
    return;
  }
  auto container = std::make_unique<TCountingFileSystemOf<TmkCompoundFileIntf>>(Counter);
  container->SetFileName(Db);
  container->SetSharedAccess(true);
  container->Open();
  GetPageManager().AddFileSystem(Db, std::move(container));
}

// The process under test: Way, ended by End; killed at the first write of
// a table file when End says so.
int RunVictim(const String& Db, TDbKind Kind, TWay Way, TEnd End) {
  TWriteCounter counter(0);
  counter.KillWhen = [](const String& File, int64_t) { return IsTableFile(File); };
  TQvlEngineScope engine;
  TLocal s;
  CountWrites(Db, Kind, counter);
  if (const int rc = OpenDb(s, Db, Kind); rc != 0) return rc;
  const TQvlRltnIdx idx = OpenS1(s, kTableKey);
  if (idx == 0) return 11;
  TQvlAccessor& acc = *s.Catalog().GetAccessor(idx);
  auto* table = dynamic_cast<TQvlBaseTable*>(s.Catalog().GetRelation(idx));
  if (table == nullptr) return 12;
  if (End == TEnd::teKillAtFirstPageWrite) counter.Start();
  const bool inTransaction = Way != TWay::twWriteBack;
  if (inTransaction && s.Catalog().BeginTransaction() != 0) return 13;
  for (const TOp& op : OpsOf(Way))
    if (RunOp(acc, op) != 0) return 14;
  if (End == TEnd::teKillBeforeCommit) {
    // The pages go to the files under the transaction's log.
    if (table->Flush(false) < 0) return 15;
    raise(SIGKILL);
  }
  if (!inTransaction) return table->Flush(false) < 0 ? 16 : 0;
  return s.Catalog().EndTransaction(End != TEnd::teRollback) == 0 ? 0 : 17;
}

// The table's files and its undo log, by name (a container's read through it).
std::map<String, AnsiString> TableFiles(TmkFileSystem& Fs) {
  std::map<String, AnsiString> files;
  TmkFindFileRec found;
  for (bool more = Fs.FindFirstFile(u"*", 0, found); more; more = Fs.FindNextFile(found)) {
    if (!IsTableFile(found.Name) && platform::os::ExtractFileName(found.Name) != u"s1.qvlr") continue;
    const int32_t handle = Fs.OpenFile(found.Name, fmOpenRead | fmShareDenyNone);
    AnsiString bytes;
    if (handle >= 0) {
      bytes.resize(static_cast<size_t>(Fs.GetFileSize(handle)));
      if (!bytes.empty()) Fs.FileRead(handle, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
      Fs.CloseFile(handle);
    }
    files[found.Name] = bytes;
  }
  Fs.FindFileClose(found);
  return files;
}

// The opener after the victim: without the key and with a wrong one it
// changes none of the table's files; with the key it reports the rows to
// SeenFile. 0 or a positive exit code.
int RunOpener(const String& Db, TDbKind Kind, const String& SeenFile) {
  TQvlEngineScope engine;
  TLocal s;
  if (const int rc = OpenDb(s, Db, Kind); rc != 0) return rc;
  TmkFileSystem& fs = *s.Services().DataFileSystem();
  const std::map<String, AnsiString> before = TableFiles(fs);
  if (OpenS1(s, String()) != 0 || OpenS1(s, u"Geheim-7y") != 0) return 20;
  if (TableFiles(fs) != before) return 21;
  const TQvlRltnIdx idx = OpenS1(s, kTableKey);
  if (idx == 0) return 22;
  TQvlAccessor& acc = *s.Catalog().GetAccessor(idx);
  std::ofstream seen(StringToUtf8(SeenFile));
  int16_t rc = acc.First();
  for (; rc == 0; rc = acc.Next()) {
    int32_t k = 0;
    TRow row;
    AnsiString v, m, b;
    String w, n;
    acc.ReadInt32(kK, k);
    acc.GetAsString(kV, v);
    acc.GetAsString(kW, w);
    if (acc.GetMemo(kM, m, -1) < 0 || acc.GetWideMemo(kN, n, -1) < 0 || acc.GetBlob(kB, b, -1) < 0) return 23;
    row.V = v;
    row.W = w;
    row.M = m;
    row.N = n;
    row.B = b;
    seen << RowLines({{k, row}}).front() << "\n";
  }
  if (rc != kQvlNoRecord) return 24;
  if (fs.FileExists(u"s1.qvlr")) return 25;
  return 0;
}

// Where a file under Dir holds the marker in 8-bit or UTF-16 form.
std::vector<std::string> MarkersUnder(const std::filesystem::path& Dir) {
  const std::string ascii = kMarker;
  std::string utf16;
  for (const char c : ascii) utf16 += std::string{c, '\0'};
  const std::string& wide = utf16;
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (const std::string* text : {&ascii, &wide}) {
      size_t count = 0, first = bytes.find(*text);
      for (size_t at = first; at != std::string::npos; at = bytes.find(*text, at + 1)) ++count;
      if (count > 0) {
        found.push_back(entry.path().filename().string() + " holds the text " + std::to_string(count) + " times" +
                        (text == &wide ? " in UTF-16" : "") + ", first at " + std::to_string(first));
      }
    }
  }
  return found;
}

// ---------------------------------------------------------------- definition changes

enum class TChange { tcIndex, tcAlter, tcRename, tcDrop };

// Restructures the table with a column x added, every column carried over.
int16_t AddColumn(TLocal& S, TQvlRltnIdx Idx) {
  TQvlRelation& table = *S.Catalog().GetRelation(Idx);
  TQvlColumnDefs columns;
  TQvlTransferVector transfer{};
  for (int32_t c = 1; c <= table.ColumnCount(); ++c) {
    columns.Add(table.GetColumnDef(c).Clone());
    transfer.FieldNos[transfer.Size] = static_cast<int16_t>(c);
    transfer.FieldNos[TQvlTransferVector::kPairs + transfer.Size] = static_cast<int16_t>(c);
    ++transfer.Size;
  }
  columns.Add(TQvlColumnDef::CreateColumnDef(u"x", TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6), 0));
  return S.Catalog().AlterTable(Idx, String(), TQvlEncryptionMethod::temRijndael, kTableKey, 6, 1000, columns, nullptr,
                                nullptr, nullptr, transfer, nullptr);
}

// A definition change of the table in a process of its own; 0 or a
// positive exit code.
int RunChange(const String& Db, TDbKind Kind, TChange Change) {
  TQvlEngineScope engine;
  TLocal s;
  if (const int rc = OpenDb(s, Db, Kind); rc != 0) return rc;
  const TQvlRltnIdx idx = OpenS1(s, kTableKey);
  if (idx == 0) return 30;
  auto* table = dynamic_cast<TQvlBaseTable*>(s.Catalog().GetRelation(idx));
  switch (Change) {
    case TChange::tcIndex: return table->CreateUserIndex(u"ByW", u"w", false, 0, TQvlProgressFunc()) < 0 ? 31 : 0;
    case TChange::tcAlter: return AddColumn(s, idx) == 0 ? 0 : 32;
    case TChange::tcRename: {
      s.Catalog().TryCloseRelation(idx, true, true);
      if (s.Catalog().RenameTable(kTable, u"s2", kTableKey) != 0) return 33;
      return s.Catalog().RenameTable(u"s2", kTable, kTableKey) == 0 ? 0 : 34;
    }
    case TChange::tcDrop: return s.Catalog().DeleteTable(idx, TRelFieldsMode::rfmAll, {}, true) == 0 ? 0 : 35;
  }
  return 36;
}

// ---------------------------------------------------------------- the cases

struct TCase {
  TWay Way;
  TEnd End;
};

std::string NameOf(const TCase& Case) {
  static const char* const kWays[] = {"update of the strings", "update of the long columns", "delete", "insert",
                                      "write-back"};
  static const char* const kEnds[] = {"commit", "rollback", "kill at the first page write", "kill before the commit"};
  return std::string(kWays[static_cast<int>(Case.Way)]) + ", " + kEnds[static_cast<int>(Case.End)];
}

std::vector<TCase> Cases() {
  std::vector<TCase> cases;
  for (const TWay way : {TWay::twUpdateStrings, TWay::twUpdateLong, TWay::twDelete, TWay::twInsert}) {
    for (const TEnd end : {TEnd::teCommit, TEnd::teRollback, TEnd::teKillAtFirstPageWrite, TEnd::teKillBeforeCommit})
      cases.push_back({way, end});
  }
  cases.push_back({TWay::twWriteBack, TEnd::teCommit});
  cases.push_back({TWay::twWriteBack, TEnd::teKillAtFirstPageWrite});
  return cases;
}

// Under the address sanitizer each kind runs every third case, the three
// kinds each a different third; every case in every kind with
// QVL_LONG_TESTS set and in the other builds.
bool RunsCase(size_t N, TDbKind Kind) {
#if defined(__SANITIZE_ADDRESS__)
  return LongSweep() || (N + static_cast<size_t>(Kind)) % 3 == 0;
#else
  (void)N;
  (void)Kind;
  return true;
#endif
}

class EncryptedLogTest : public ::testing::TestWithParam<TDbKind> {
 protected:
  std::filesystem::path Files() const { return StringToUtf8(Folder.Dir + u"db"); }
  std::filesystem::path Start() const { return StringToUtf8(Folder.Dir + u"start"); }
  String Db() const { return DbPath(Folder.Dir + u"db/", GetParam()); }
  void Copy(const std::filesystem::path& From, const std::filesystem::path& To) {
    std::filesystem::remove_all(To);
    std::filesystem::copy(From, To, std::filesystem::copy_options::recursive);
  }

  // The problems of one case run from the start files.
  std::vector<std::string> Run(const TCase& Case) {
    Copy(Start(), Files());
    std::vector<std::string> problems;
    const String db = Db();
    const TDbKind kind = GetParam();
    const bool killed = Case.End == TEnd::teKillAtFirstPageWrite || Case.End == TEnd::teKillBeforeCommit;
    const int victim = RunChildWithin(kChildSeconds, [&] { return RunVictim(db, kind, Case.Way, Case.End); });
    if (victim != (killed ? kChildKilled : 0)) problems.push_back("the victim " + DescribeChild(victim));
    for (const std::string& found : MarkersUnder(Files())) problems.push_back("after the victim: " + found);
    const String seenFile = Folder.Dir + u"seen.txt";
    std::filesystem::remove(StringToUtf8(seenFile));
    const int opener = RunChildWithin(kChildSeconds, [&] { return RunOpener(db, kind, seenFile); });
    if (opener != 0) problems.push_back("the opener " + DescribeChild(opener));
    for (const std::string& found : MarkersUnder(Files())) problems.push_back("after the opener: " + found);
    std::vector<std::string> seen;
    std::ifstream in(StringToUtf8(seenFile));
    for (std::string line; std::getline(in, line);) seen.push_back(line);
    std::sort(seen.begin(), seen.end());
    const std::vector<std::string> before = RowLines(StartModel());
    const std::vector<std::string> after = RowLines(Apply(StartModel(), OpsOf(Case.Way)));
    const bool isBefore = seen == before, isAfter = seen == after;
    const bool committed = Case.End == TEnd::teCommit;
    if (killed ? !isBefore && !isAfter : committed ? !isAfter : !isBefore)
      problems.push_back("the opener sees " + std::to_string(seen.size()) + " rows, not the state expected");
    return problems;
  }

  TQvlEngineScope Engine;
  TFolder Folder;
};

TEST_P(EncryptedLogTest, NoTextOfTheTableReachesAFileInTheClear) {
  std::filesystem::create_directories(Files());
  const String db = Db();
  const TDbKind kind = GetParam();
  ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return CreateDatabase(db, kind); }), 0);
  ASSERT_EQ(MarkersUnder(Files()), std::vector<std::string>{}) << "as created";
  Copy(Files(), Start());
  const std::vector<TCase> cases = Cases();
  for (size_t n = 0; n < cases.size(); ++n) {
    if (!RunsCase(n, GetParam())) continue;
    const TCase& c = cases[n];
    SCOPED_TRACE(NameOf(c));
    for (const std::string& problem : Run(c)) ADD_FAILURE() << problem;
  }
}

// The files a definition change makes, moves and deletes (a new index
// built by sorting, a restructure's copy, a rename, a drop) hold none of
// the table's texts in the clear, nor do the tiles they leave free in a
// container.
TEST_P(EncryptedLogTest, DefinitionChangesLeaveNoTextInTheClear) {
  std::filesystem::create_directories(Files());
  const String db = Db();
  const TDbKind kind = GetParam();
  ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return CreateDatabase(db, kind); }), 0);
  ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return RunVictim(db, kind, TWay::twUpdateLong, TEnd::teCommit); }), 0);
  for (const TChange change : {TChange::tcIndex, TChange::tcAlter, TChange::tcRename, TChange::tcDrop}) {
    SCOPED_TRACE("change " + std::to_string(static_cast<int>(change)));
    EXPECT_EQ(RunChildWithin(kChildSeconds, [&] { return RunChange(db, kind, change); }), 0);
    EXPECT_EQ(MarkersUnder(Files()), std::vector<std::string>{});
  }
}

std::string KindName(const ::testing::TestParamInfo<TDbKind>& Info) {
  static const char* const kNames[] = {"Folder", "SingleFile", "ManagedWithKey"};
  return kNames[static_cast<int>(Info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, EncryptedLogTest,
                         ::testing::Values(TDbKind::dkFolder, TDbKind::dkSingleFile, TDbKind::dkManaged), KindName);

}  // namespace encrypted_log
}  // namespace
}  // namespace engine::table_test
