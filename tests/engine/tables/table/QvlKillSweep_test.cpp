// The kill sweep: a process killed at a write of a transaction's commit, of
// its rollback, of the flushes inside it, or of the recovery of a dead
// one's log (the recovering process killed in turn). The database holds a
// heap table and an id-keyed table, each with a memo, a blob, two indexes
// and a full-text index over a shared dictionary, in a folder and in a
// single file; the transaction inserts, updates (memos and blobs changing
// length) and deletes (the last record moving into the hole) in one or both
// tables. After each kill a fresh process must see the whole state before
// the transaction or, for a commit, the whole state after it (every
// record's bytes, memo and blob, every index's order, full-text hits, the
// dictionary), a table check without findings and no undo log left, and a
// transaction of its own must succeed and leave the check clean and no
// commit record behind; a process that had the tables open before the kill
// must read a whole state and write the same way.
//
// By default a sample of the kill points runs (the first and last few and
// every k-th); QVL_LONG_TESTS sweeps every point and prints a table of the
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/tables/relation/QvlFulltextResult.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/engine/tables/table/KillSweepSupport.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/PowerCutSweep.h"
#include "tests/engine/tables/table/TableFixture.h"
#include "tests/support/PowerCut.h"

namespace engine::table_test {
namespace {
namespace kill_sweep {

using catalog_test::AddWide;
using catalog_test::TFolder;
using catalog_test::TLocal;
using platform::rtl::IntToStr;

// ---------------------------------------------------------------- the database

constexpr int32_t kRecords = 8;
// Seconds a child may take before it counts as hung.
constexpr int kChildSeconds = 20;
const char* const kVocabulary[] = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heron"};
// Words whose full-text hits are part of the image.
const char16_t* const kSearched[] = {u"amber", u"delta", u"heron", u"R3", u"N1"};

// The user tables: a heap table and one keyed by its record id (a B+ tree
// data file), whose columns come one further on.
struct TTableKind {
  const char16_t* Name;
  bool Keyed;
};
const TTableKind kStock{u"Stock", false};
const TTableKind kParts{u"Parts", true};

int16_t Shift(const TTableKind& Kind) { return Kind.Keyed ? 1 : 0; }

// A memo of two to four 256-byte blocks and a blob of one to three
// 4096-byte blocks, both of vocabulary words chosen by the record's key
// and its version, so that versions differ in content and length.
AnsiString MemoOf(int32_t Key, int32_t Version) {
  const std::string a = kVocabulary[(Key + Version) % 8];
  const std::string b = kVocabulary[(Key * 3 + Version * 5) % 8];
  std::string text;
  while (text.size() < static_cast<size_t>(300 + ((Key + Version) % 3) * 250)) text += a + " " + b + " ";
  return text;
}
AnsiString BlobOf(int32_t Key, int32_t Version) {
  std::string data;
  const std::string piece = "blob " + std::to_string(Key) + "." + std::to_string(Version) + "|";
  while (data.size() < static_cast<size_t>(3000 + ((Key + 2 * Version) % 3) * 3500)) data += piece;
  return data;
}

// Creates a level-6 table Name with Name String(20), Menge LongInt, Notiz
// memo and Bild blob (a record id _XXX before them when keyed), or the
// dictionary Words (Word String(40), an Id record id); closed again.
int16_t NewTable(TQvlServices& Services, const String& Name, bool Keyed, bool Dictionary) {
  TKeyedTable table(Services);
  table.SetFileName(Name + u".qvlt");
  table.SetLevel(6);
  table.SetCapacity(1000);
  if (Keyed) table.AddIdColumn();
  const std::vector<std::tuple<String, int16_t, int32_t>> columns =
      Dictionary ? std::vector<std::tuple<String, int16_t, int32_t>>{{u"Word", kQvlTypeString, 40},
                                                                     {u"Id", kQvlTypeRecordId, 1}}
                 : std::vector<std::tuple<String, int16_t, int32_t>>{{u"Name", kQvlTypeString, 20},
                                                                     {u"Menge", kQvlTypeLongInt, 0},
                                                                     {u"Notiz", kQvlTypeMemo, 0},
                                                                     {u"Bild", kQvlTypeBlob, 0}};
  for (const auto& [column, type, size] : columns) {
    if (const int16_t rc = table.AddColumn(column, type, size, 0, String(), String()); rc != 0) return rc;
  }
  if (const int16_t rc = table.NewFile(Services.DataFileSystem(), nullptr, nullptr, nullptr); rc != 0) return rc;
  return table.Close();
}

// The open tables of one process.
struct TShop {
  TQvlBaseTable* Words = nullptr;
  TQvlBaseTable* Stock = nullptr;
  TQvlBaseTable* Parts = nullptr;
  TQvlBaseTable* Of(const TTableKind& Kind) const { return Kind.Keyed ? Parts : Stock; }
};

String DbPath(const String& Dir, bool SingleFile) { return Dir + (SingleFile ? u"shop.qvld" : u"shop"); }

// Opens the three tables of the open database; 0 or a positive exit code
// (the error is the session's last).
int OpenTables(TLocal& S, TShop& Shop) {
  TQvlBaseTable** const slots[] = {&Shop.Words, &Shop.Stock, &Shop.Parts};
  const char16_t* const names[] = {u"Words", u"Stock", u"Parts"};
  for (size_t n = 0; n < 3; ++n) {
    const int16_t idx = S.Catalog().TryOpenTable(names[n], String(), kQvlRightsAccess, true, false);
    if (idx <= 0) return 11 + static_cast<int>(n);
    *slots[n] = dynamic_cast<TQvlBaseTable*>(S.Catalog().GetRelation(idx));
    if (*slots[n] == nullptr) return 14;
  }
  return 0;
}

// Opens the database and its three tables.
int OpenShop(TLocal& S, const String& Db, TShop& Shop) { return S.Open(Db) != 0 ? 10 : OpenTables(S, Shop); }

// ---------------------------------------------------------------- record operations

std::vector<uint8_t> NewRecord(TQvlBaseTable& Table, const TTableKind& Kind, const String& Name, int32_t Key,
                               int32_t Version) {
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  Table.InitRecord(record.data(), Kind.Keyed);
  Table.SetAnsiString(record.data(), static_cast<int16_t>(1 + Shift(Kind)), platform::rtl::StringToAnsi(Name), false);
  Table.SetInt32(record.data(), static_cast<int16_t>(2 + Shift(Kind)), Key * 10 + Version, false);
  return record;
}

TQvlBlobDataList ValuesOf(const TTableKind& Kind, int32_t Key, int32_t Version) {
  return {{3 + Shift(Kind), MemoOf(Key, Version), String()}, {4 + Shift(Kind), BlobOf(Key, Version), String()}};
}

// Appends a record with the values of Key and Version: its number (its id
// when keyed), or a negative result.
int32_t Append(TQvlBaseTable& Table, const TTableKind& Kind, const String& Name, int32_t Key, int32_t Version) {
  return Table.AppendRecord(NewRecord(Table, Kind, Name, Key, Version).data(), ValuesOf(Kind, Key, Version));
}

// The number (id) of the N-th record in the table's order; -1 when none.
int32_t NthRecord(TQvlBaseTable& Table, int32_t N) {
  int32_t recNo = Table.GetFirstRecordNo();
  for (int32_t n = 1; n < N && recNo > 0; ++n) recNo = Table.GetNextRecordNo(recNo);
  return recNo > 0 ? recNo : -1;
}

// Gives the N-th record the values of Key and Version (memo and blob of
// other lengths); 0 or a negative result.
int16_t Replace(TQvlBaseTable& Table, const TTableKind& Kind, int32_t N, int32_t Key, int32_t Version) {
  const int32_t recNo = NthRecord(Table, N);
  std::vector<uint8_t> before(static_cast<size_t>(Table.RecordSize()));
  if (recNo < 0 || Table.ReadRecord(recNo, before.data()) != 0) return -19;
  std::vector<uint8_t> after = before;
  Table.SetInt32(after.data(), static_cast<int16_t>(2 + Shift(Kind)), Key * 10 + Version, false);
  return Table.ReplaceRecord(after.data(), before.data(), ValuesOf(Kind, Key, Version), recNo);
}

// Deletes record RecNo (in a heap table the last record moves into its place).
int16_t Delete(TQvlBaseTable& Table, int32_t RecNo) {
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  if (RecNo < 0 || Table.ReadRecord(RecNo, record.data()) != 0) return -19;
  return Table.DeleteRecord(record.data(), RecNo);
}

// The database with the dictionary Words (index ByWord) and the tables
// Stock and Parts, each with indexes ByName (unique) and ByMenge, the
// full-text index Text over Name and Notiz, and kRecords records R1..R8.
int CreateShop(const String& Db, bool SingleFile) {
  TQvlEngineScope engine;
  TLocal s;
  const TQvlDatabaseType kind = SingleFile ? TQvlDatabaseType::dbtSingleFile : TQvlDatabaseType::dbtDbDirectory;
  if (s.Session->CreateDatabase(kind, Db, TQvlManagementLevel::tmlUnmanaged, TQvlEncryptionMethod::temNone,
                                String()) != 0) {
    return 1;
  }
  if (s.Open(Db) != 0) return 2;
  if (NewTable(s.Services(), u"Words", false, true) != 0 || NewTable(s.Services(), u"Stock", false, false) != 0 ||
      NewTable(s.Services(), u"Parts", true, false) != 0) {
    return 3;
  }
  s.Session->CloseDb();
  TShop shop;
  if (OpenShop(s, Db, shop) != 0) return 4;
  if (shop.Words->CreateUserIndex(u"ByWord", u"Word", false, 0, TQvlProgressFunc()) < 0) return 5;
  for (const TTableKind& kind : {kStock, kParts}) {
    TQvlBaseTable& table = *shop.Of(kind);
    if (table.CreateUserIndex(u"ByName", u"Name", true, 0, TQvlProgressFunc()) < 0) return 6;
    if (table.CreateUserIndex(u"ByMenge", u"Menge", false, 0, TQvlProgressFunc()) < 0) return 7;
    if (table.CreateFullTextIndex(u"Text", u"Name,Notiz", u"Words", String(), TQvlProgressFunc2(), nullptr) != 0)
      return 8;
    for (int32_t r = 1; r <= kRecords; ++r) {
      if (Append(table, kind, u"R" + IntToStr(r), r, 0) <= 0) return 9;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- the transaction

// How the transaction ends, and which of its writes are kill points.
enum class TEnd {
  // The changes, a flush midway; killed in the commit.
  teCommit,
  // The changes, nothing flushed; killed in the rollback.
  teRollback,
  // The changes with a flush midway and one at the end; killed at any write
  // of them (the transaction never ends).
  teFlush,
  // As teFlush, the process dies after the last flush; the next opener,
  // which undoes the log, is killed at any write of its recovery.
  teRecovery,
};
// The tables the transaction changes.
enum class TChanged { tcStock, tcParts, tcBoth };

struct TSweepCase {
  TEnd End;
  TChanged Changed;
  bool SingleFile;
  std::string Name() const {
    static const char* const ends[] = {"Commit", "Rollback", "Flush", "Recovery"};
    static const char* const changed[] = {"Heap", "Keyed", "TwoTables"};
    return std::string(ends[static_cast<int>(End)]) + changed[static_cast<int>(Changed)] +
           (SingleFile ? "SingleFile" : "Folder");
  }
  std::vector<TTableKind> Tables() const {
    if (Changed == TChanged::tcStock) return {kStock};
    if (Changed == TChanged::tcParts) return {kParts};
    return {kStock, kParts};
  }
};

void PrintTo(const TSweepCase& Case, std::ostream* Out) { *Out << Case.Name(); }

int16_t FlushAll(const TShop& Shop) {
  for (TQvlBaseTable* table : {Shop.Words, Shop.Stock, Shop.Parts}) {
    if (const int16_t rc = table->Flush(false); rc < 0) return rc;
  }
  return 0;
}

// The transaction's changes: in each changed table an update (memo longer,
// blob shorter), an append, the delete of record 3 (in the heap table the
// appended record moves there); then, after an optional flush, another
// update, the delete of the last record, a second append and an update of
// record 1. 0 or a positive exit code.
int RunChanges(const TSweepCase& Case, const TShop& Shop, bool FlushMidway) {
  for (const TTableKind& kind : Case.Tables()) {
    TQvlBaseTable& table = *Shop.Of(kind);
    if (Replace(table, kind, 2, 2, 1) != 0) return 20;
    if (Append(table, kind, u"N1", 101, 1) <= 0) return 21;
    if (Delete(table, NthRecord(table, 3)) != 0) return 22;
  }
  if (FlushMidway && FlushAll(Shop) != 0) return 23;
  for (const TTableKind& kind : Case.Tables()) {
    TQvlBaseTable& table = *Shop.Of(kind);
    if (Replace(table, kind, 5, 5, 2) != 0) return 24;
    if (Delete(table, table.GetLastRecordNo()) != 0) return 25;
    if (Append(table, kind, u"N2", 102, 2) <= 0) return 26;
    if (Replace(table, kind, 1, 1, 3) != 0) return 27;
  }
  return 0;
}

void WriteCount(const String& CountFile, int32_t Writes) { std::ofstream(StringToUtf8(CountFile)) << Writes; }

// The victim: the transaction, ended as the case says. Killed at its
// KillAt-th counted write, or (HeaderOf) at the first write of the header
// of that data file; without a kill point it writes its count of writes to
// CountFile. A transaction that does not end dies with the process (its
// log stays). 0 or a positive exit code.
int RunVictim(const TSweepCase& Case, const String& Db, int32_t KillAt, const String& CountFile,
              const char16_t* HeaderOf = nullptr) {
  TWriteCounter counter(Case.End == TEnd::teRecovery ? 0 : KillAt);
  if (HeaderOf != nullptr) {
    const String file = HeaderOf;
    counter.KillWhen = [file](const String& Name, int64_t Pos) { return Pos == 0 && Name.ends_with(file); };
  }
  TQvlEngineScope engine;
  TLocal s;
  CountFolderWrites(Db, Case.SingleFile, counter);
  TShop shop;
  if (const int rc = OpenShop(s, Db, shop); rc != 0) return rc;
  CountContainerWrites(s.Services(), counter);
  if (Case.End == TEnd::teFlush) counter.Start();
  if (s.Catalog().BeginTransaction() != 0) return 15;
  if (const int rc = RunChanges(Case, shop, Case.End != TEnd::teRollback); rc != 0) return rc;
  if (Case.End == TEnd::teFlush || Case.End == TEnd::teRecovery) {
    if (FlushAll(shop) != 0) return 28;
    if (KillAt == 0 && HeaderOf == nullptr) WriteCount(CountFile, counter.Writes());
    std::_Exit(0);
  }
  counter.Start();
  if (s.Catalog().EndTransaction(Case.End == TEnd::teCommit) != 0) return 29;
  counter.Stop();
  if (KillAt == 0 && HeaderOf == nullptr) WriteCount(CountFile, counter.Writes());
  return 0;
}

// The process that opens the database after the victim died and undoes
// its log, killed at its KillAt-th write from the open of the tables on.
int RunRecovery(const String& Db, bool SingleFile, int32_t KillAt, const String& CountFile) {
  TWriteCounter counter(KillAt);
  TQvlEngineScope engine;
  TLocal s;
  CountFolderWrites(Db, SingleFile, counter);
  if (s.Open(Db) != 0) return 10;
  CountContainerWrites(s.Services(), counter);
  counter.Start();
  TShop shop;
  if (const int rc = OpenTables(s, shop); rc != 0) return rc;
  counter.Stop();
  if (KillAt == 0) WriteCount(CountFile, counter.Writes());
  return 0;
}

// ---------------------------------------------------------------- what a process sees

// One line per record (name, Menge, memo, blob, the record's bytes with
// its chains' numbers left out), per index (the records in its order) and
// per searched word (the records found).
void ImageOf(TQvlBaseTable& Table, const TTableKind* Kind, std::vector<std::string>& Lines) {
  const std::string name = StringToUtf8(Table.GetName());
  if (Table.BeginRead(true) != 0) {
    Lines.push_back(name + ": no read lock: " + StringToUtf8(Table.Services().LastErrorMsg()));
    return;
  }
  Lines.push_back(name + " count " + std::to_string(Table.RecordCount()));
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  int32_t seen = 0;
  for (int32_t r = Table.GetFirstRecordNo(); r > 0 && ++seen <= 1000; r = Table.GetNextRecordNo(r)) {
    std::string line = name + " " + std::to_string(r) + ":";
    if (Table.ReadRecord(r, record.data()) != 0) {
      Lines.push_back(line + " unreadable");
      continue;
    }
    AnsiString text;
    Table.GetAnsiString(record.data(), static_cast<int16_t>(Kind ? 1 + Shift(*Kind) : 1), text);
    line += " " + text;
    if (Kind) {
      int32_t menge = 0;
      Table.GetInt32(record.data(), static_cast<int16_t>(2 + Shift(*Kind)), menge);
      const auto notiz = static_cast<int16_t>(3 + Shift(*Kind));
      const auto bild = static_cast<int16_t>(4 + Shift(*Kind));
      AnsiString memo, blob;
      int32_t block = 0;
      Table.GetBlockIdx(record.data(), notiz, block);
      const int16_t memoRead = block == 0 ? 0 : Table.ReadMemoString(notiz, block, -1, false, memo);
      Table.GetBlockIdx(record.data(), bild, block);
      const int16_t blobRead = block == 0 ? 0 : Table.ReadBlobData(bild, block, blob);
      Table.SetBlockIdx(record.data(), notiz, 0);
      Table.SetBlockIdx(record.data(), bild, 0);
      line += " menge " + std::to_string(menge) + " memo " + (memoRead < 0 ? "unreadable" : Digest(memo)) +
              " blob " + (blobRead < 0 ? "unreadable" : Digest(blob));
    }
    Lines.push_back(line + " bytes " + Digest(record.data(), record.size()));
  }
  for (int32_t n = Table.FirstIndexNo(); n <= Table.LastIndexNo(); ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    if (Table.GetIndexFile(indexNo) == nullptr) continue;
    std::string line = name + " index " + StringToUtf8(Table.GetIndexFile(indexNo)->Name()) + ":";
    auto entry = std::make_unique<TQvlLongIndexInfo>();
    int32_t walked = 0;
    for (int16_t rc = Table.FindFirstIndexInfo(indexNo, entry->Item.data()); rc == 0 && ++walked <= 1000;
         rc = Table.FindNextIndexInfo(indexNo, entry->Item.data())) {
      line += " " + std::to_string(entry->DateiVerweis());
    }
    Lines.push_back(line);
  }
  if (Kind) {
    for (const char16_t* word : kSearched) {
      TQvlFulltextResult result(0);
      std::string line = name + " search " + StringToUtf8(word) + ":";
      if (Table.SearchFullText({}, word, result, 1, TQvlProgressFunc()) != 0) {
        line += " fails: " + StringToUtf8(Table.Services().LastErrorMsg());
      } else {
        for (int32_t r = 1; r <= result.MaxRecordCount(); ++r)
          if (result.IsIncluded(r)) line += " " + std::to_string(r);
      }
      Lines.push_back(line);
    }
  }
  Table.EndRead();
}

// The check's findings over the three tables, each once with how often.
void CheckFindings(TLocal& S, const TShop& Shop, const std::string& When, std::vector<std::string>& Problems) {
  table_test::CheckFindings(S, {Shop.Words, Shop.Stock, Shop.Parts}, When, Problems);
}

// Undo logs left in the database (named after their tables in both kinds);
// with Records, commit records too (a list without its mark decides
// nothing: the next writer of its table removes it).
void LeftFiles(TLocal& S, bool Records, const std::string& When,
               std::vector<std::string>& Problems) {
  TmkFileSystem* fs = S.Services().DataFileSystem();
  for (const char16_t* table : {u"Words", u"Stock", u"Parts"}) {
    for (const char16_t* ext : {u".qvlr", u".qvlc", u".qvlk"}) {
      if (!Records && ext != std::u16string_view(u".qvlr")) continue;
      const String name = String(table) + ext;
      if (fs->FileExists(name)) Problems.push_back(When + "left behind: " + StringToUtf8(name));
    }
  }
}

// A transaction that appends a record to both tables and deletes it
// again, committed: a write that leaves the state as it was (the record's
// words are in the dictionary already). 0 or the failure.
int16_t WriteAndTakeBack(TLocal& S, const TShop& Shop) {
  if (const int16_t rc = S.Catalog().BeginTransaction(); rc != 0) return rc;
  for (const TTableKind& kind : {kStock, kParts}) {
    const int32_t added = Append(*Shop.Of(kind), kind, u"amber birch", 7, 0);
    const int16_t rc = added <= 0 ? static_cast<int16_t>(std::min(added, -1)) : Delete(*Shop.Of(kind), added);
    if (rc != 0) {
      S.Catalog().EndTransaction(false);
      return rc;
    }
  }
  return S.Catalog().EndTransaction(true);
}

// Looks at the open database: its image; when Fresh, the check and
// leftover files; with Write, then a transaction of its own and the check
// and leftover files again. (A process that was open beside a dead one
// may find its log still there: a container's log is undone by the next
// writer; that one's write must leave it clean.)
void Look(TLocal& S, const TShop& Shop, bool Fresh, bool Write, TSeen& Seen) {
  ImageOf(*Shop.Words, nullptr, Seen.Image);
  ImageOf(*Shop.Stock, &kStock, Seen.Image);
  ImageOf(*Shop.Parts, &kParts, Seen.Image);
  if (Fresh) {
    CheckFindings(S, Shop, "", Seen.Problems);
    LeftFiles(S, false, "", Seen.Problems);
  }
  if (!Write) return;
  if (const int16_t rc = WriteAndTakeBack(S, Shop); rc != 0) {
    Seen.Problems.push_back("the next transaction fails: " + std::to_string(rc) + " " + S.LastError());
    return;
  }
  CheckFindings(S, Shop, "after the next transaction: ", Seen.Problems);
  LeftFiles(S, true, "after the next transaction: ", Seen.Problems);
}

// A fresh process that opens the database and looks at it; what it saw
// goes to SeenFile. 0, or a positive exit code when the open failed.
int LookFresh(const String& Db, bool Write, const String& SeenFile) {
  TQvlEngineScope engine;
  TLocal s;
  TSeen seen;
  TShop shop;
  const int rc = OpenShop(s, Db, shop);
  if (rc != 0) {
    seen.Problems.push_back("the open fails: " + s.LastError());
  } else {
    Look(s, shop, true, Write, seen);
  }
  Save(seen, SeenFile);
  return rc;
}

// The process beside the victim: it opens the database and reads the
// tables (their pages come into its cache) before Ready, then, once let
// go, looks at it and writes.
int LookBeside(const String& Db, const String& SeenFile, const std::function<void()>& Ready) {
  TQvlEngineScope engine;
  TLocal s;
  TSeen seen;
  TShop shop;
  if (const int rc = OpenShop(s, Db, shop); rc != 0) {
    seen.Problems.push_back("the open beside fails: " + s.LastError());
    Save(seen, SeenFile);
    return rc;
  }
  TSeen cached;
  ImageOf(*shop.Stock, &kStock, cached.Image);
  ImageOf(*shop.Parts, &kParts, cached.Image);
  Ready();
  Look(s, shop, false, true, seen);
  Save(seen, SeenFile);
  return 0;
}

// ---------------------------------------------------------------- the sweep

// Sorted images a state may have.
using TImages = std::vector<std::vector<std::string>>;

// Kill points of a sweep of Writes writes: all with QVL_LONG_TESTS, else
// the first and last few and every k-th between. The address sanitizer's
// processes are many times slower: its build runs every fifth case (an
// even spread over ends, tables and database kinds) at two points.
#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t kEnds = 0;
constexpr int32_t kMiddle = 1;
constexpr size_t kCaseShare = 5;
#else
constexpr int32_t kEnds = 1;
constexpr int32_t kMiddle = 3;
constexpr size_t kCaseShare = 1;
#endif

bool LongForm() { return LongSweep(); }
bool InCaseShare(size_t Index) { return LongForm() || Index % kCaseShare == 0; }

std::vector<int32_t> KillPoints(int32_t Writes) { return SamplePoints(Writes, kEnds, kMiddle); }

// The lines in which A differs from B, for a failure message: how many,
// and the first of each side (all of them with QVL_SWEEP_VERBOSE set).
std::string Difference(const std::vector<std::string>& A, const std::vector<std::string>& B) {
  std::vector<std::string> onlyA, onlyB;
  std::set_difference(A.begin(), A.end(), B.begin(), B.end(), std::back_inserter(onlyA));
  std::set_difference(B.begin(), B.end(), A.begin(), A.end(), std::back_inserter(onlyB));
  const size_t shown = std::getenv("QVL_SWEEP_VERBOSE") != nullptr ? std::max(onlyA.size(), onlyB.size()) : 1;
  std::string text = std::to_string(std::max(onlyA.size(), onlyB.size())) + " lines differ:";
  for (size_t i = 0; i < shown; ++i) {
    text += " \"" + (i < onlyA.size() ? onlyA[i] : std::string()) + "\" for \"" +
            (i < onlyB.size() ? onlyB[i] : std::string()) + "\";";
  }
  return text;
}

std::string Describe(int Code) {
  switch (Code) {
    case kChildKilled: return "killed";
    case kChildHung: return "hung (killed after " + std::to_string(kChildSeconds) + " s)";
    case kChildCrashed: return "crashed";
    default: return "exit code " + std::to_string(Code);
  }
}

// One failure of the sweep.
struct TFailure {
  std::string Case;
  int32_t At;
  std::string What;
};

// A database in a folder of its own (db), its files as created kept aside
// (spare/db), and runs of a victim beside a process that was open before.
class KillSweepBase : public ::testing::Test {
 protected:
  String Db(const TSweepCase& Case) const { return DbPath(Folder.Dir + u"db/", Case.SingleFile); }
  String SpareFile(const String& Name) const { return Folder.Dir + u"spare/" + Name; }
  std::filesystem::path Files() const { return StringToUtf8(Folder.Dir + u"db"); }
  std::filesystem::path Saved() const { return StringToUtf8(Folder.Dir + u"spare/db"); }
  void Restore() {
    std::filesystem::remove_all(Files());
    std::filesystem::copy(Saved(), Files(), std::filesystem::copy_options::recursive);
  }

  // Creates the database of Case, keeps its files aside and reads the
  // state before the transaction, as a fresh process sees it (sorted).
  void Prepare(const TSweepCase& Case) {
    std::filesystem::create_directories(Files());
    std::filesystem::create_directories(StringToUtf8(Folder.Dir + u"spare"));
    const String db = Db(Case);
    ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return CreateShop(db, Case.SingleFile); }), 0);
    std::filesystem::copy(Files(), Saved(), std::filesystem::copy_options::recursive);
    const String oldFile = SpareFile(u"old.txt");
    ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return LookFresh(db, false, oldFile); }), 0);
    TSeen old = Load(oldFile);
    ASSERT_EQ(old.Problems, std::vector<std::string>{});
    Old = old.Image;
    std::sort(Old.begin(), Old.end());
  }

  // One run from the files as created: the process beside opens, Victim
  // runs, for a recovery the next opener runs (killed at RecoveryKillAt),
  // then the process beside goes on and a fresh one looks, in the order
  // BesideFirst says. The problems found, given the images the state may
  // take (States; none: any); Fresh is what the fresh process saw.
  std::vector<std::string> RunOnce(const TSweepCase& Case, const std::function<int()>& Victim, int32_t RecoveryKillAt,
                                   bool BesideFirst, const TImages& States, TSeen& Fresh) {
    std::vector<std::string> problems;
    const String db = Db(Case);
    const String besideFile = SpareFile(u"beside.txt");
    const String freshFile = SpareFile(u"fresh.txt");
    Restore();
    std::filesystem::remove(StringToUtf8(besideFile));
    std::filesystem::remove(StringToUtf8(freshFile));
    TPausedChild beside(
        [&](const std::function<void()>& Ready) { return LookBeside(db, besideFile, Ready); });
    if (!beside.AwaitReady(kChildSeconds)) problems.push_back("the process beside did not open");
    VictimCode = RunChildWithin(kChildSeconds, Victim);
    if (VictimCode != 0 && VictimCode != kChildKilled) problems.push_back("the victim " + Describe(VictimCode));
    if (Case.End == TEnd::teRecovery) {
      const int recovered = RunChildWithin(
          kChildSeconds, [&] { return RunRecovery(db, Case.SingleFile, RecoveryKillAt, SpareFile(u"count.txt")); });
      if (recovered != 0 && recovered != kChildKilled) problems.push_back("the recovering open " + Describe(recovered));
    }
    TSeen besideSeen;
    const auto lookBeside = [&] {
      const int code = beside.GoOn(kChildSeconds);
      besideSeen = Load(besideFile);
      if (code != 0) problems.push_back("the process beside " + Describe(code));
      for (const std::string& p : besideSeen.Problems) problems.push_back("beside: " + p);
    };
    const auto lookFresh = [&] {
      const int code = RunChildWithin(kChildSeconds, [&] { return LookFresh(db, true, freshFile); });
      Fresh = Load(freshFile);
      if (code != 0) problems.push_back("the next opener " + Describe(code));
      for (const std::string& p : Fresh.Problems) problems.push_back("next opener: " + p);
    };
    if (BesideFirst) {
      lookBeside();
      lookFresh();
    } else {
      lookFresh();
      lookBeside();
    }
    const std::pair<const char*, const TSeen*> lookers[] = {{"next opener", &Fresh}, {"beside", &besideSeen}};
    for (const auto& [who, seen] : lookers) {
      if (seen->Image.empty() || States.empty()) continue;
      std::vector<std::string> image = seen->Image;
      std::sort(image.begin(), image.end());
      if (std::find(States.begin(), States.end(), image) != States.end()) continue;
      std::string text = std::string(who) + " sees neither state: against the old " + Difference(image, States[0]);
      if (States.size() > 1) text += "; against the new " + Difference(image, States[1]);
      problems.push_back(text);
    }
    if (!Fresh.Image.empty() && !besideSeen.Image.empty() && Fresh.Image != besideSeen.Image)
      problems.push_back("the next opener and the process beside see different states");
    return problems;
  }

  // A run without a kill: the state after it (sorted) for a commit.
  void RunWithoutKill(const TSweepCase& Case) {
    TSeen fresh;
    const String db = Db(Case);
    const bool commit = Case.End == TEnd::teCommit;
    EXPECT_EQ(RunOnce(Case, [&] { return RunVictim(Case, db, 0, SpareFile(u"count.txt")); }, 0, true,
                      commit ? TImages{} : TImages{Old}, fresh),
              std::vector<std::string>{})
        << "without a kill";
    Allowed = {Old};
    if (!commit) return;
    std::vector<std::string> after = fresh.Image;
    std::sort(after.begin(), after.end());
    ASSERT_NE(after, Old) << "the commit changed nothing";
    Allowed.push_back(after);
  }

  TFolder Folder;
  std::vector<std::string> Old;
  // The states a run may leave: the old one, and the new one after a commit.
  TImages Allowed;
  int VictimCode = 0;
};

class KillSweepTest : public KillSweepBase, public ::testing::WithParamInterface<TSweepCase> {};

// Every case of the ends given: each table changed alone and both, in a
// folder and in a single file.
std::vector<TSweepCase> CasesOf(std::initializer_list<TEnd> Ends) {
  std::vector<TSweepCase> cases;
  for (const TEnd end : Ends) {
    for (const TChanged changed : {TChanged::tcStock, TChanged::tcParts, TChanged::tcBoth}) {
      for (const bool single : {false, true}) cases.push_back({end, changed, single});
    }
  }
  return cases;
}

// Where Case stands among All.
size_t IndexOf(const std::vector<TSweepCase>& All, const TSweepCase& Case) {
  return static_cast<size_t>(
      std::find_if(All.begin(), All.end(), [&](const TSweepCase& Other) { return Other.Name() == Case.Name(); }) -
      All.begin());
}

std::vector<TSweepCase> AllCases() {
  return CasesOf({TEnd::teCommit, TEnd::teRollback, TEnd::teFlush, TEnd::teRecovery});
}

TEST_P(KillSweepTest, EveryKillLeavesTheOldOrTheNewStateCleanAndWritable) {
  const TSweepCase& c = GetParam();
  if (!InCaseShare(IndexOf(AllCases(), c))) GTEST_SKIP() << "a share of the cases runs in this build";
  ASSERT_NO_FATAL_FAILURE(Prepare(c));
  ASSERT_NO_FATAL_FAILURE(RunWithoutKill(c));
  int32_t writes = 0;
  std::ifstream(StringToUtf8(SpareFile(u"count.txt"))) >> writes;
  ASSERT_GT(writes, 2);
  const String db = Db(c);
  const bool recovery = c.End == TEnd::teRecovery;
  std::vector<TFailure> failures;
  const std::vector<int32_t> points = KillPoints(writes);
  for (size_t n = 0; n < points.size(); ++n) {
    const int32_t at = points[n];
    // Every other point the process beside goes on first: it meets the
    // dead session in the lock file; else a fresh open meets it.
    const bool besideFirst = n % 2 == 0;
    TSeen fresh;
    const auto victim = [&] { return RunVictim(c, db, recovery ? 0 : at, String()); };
    for (const std::string& problem : RunOnce(c, victim, recovery ? at : 0, besideFirst, Allowed, fresh)) {
      failures.push_back({c.Name(), at, problem});
      ADD_FAILURE() << "killed at write " << at << " of " << writes << (besideFirst ? " (beside first)" : "")
                    << ": " << problem;
    }
  }
  if (LongForm()) {
    std::cout << c.Name() << ": " << points.size() << " kill points of " << writes << " writes, "
              << failures.size() << " failures\n";
    for (const TFailure& f : failures) std::cout << "  " << f.Case << " | " << f.At << " | " << f.What << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Sweep, KillSweepTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<TSweepCase>& Info) { return Info.param.Name(); });

// A commit killed at one of its writes leaves the next opener to complete
// or undo it. From the files the dead commit left, that opener runs once to
// its end, and once killed at each of its writes, after which a fresh
// process must reach the same end (the old state or the new one, as the
// commit's kill left it decided), with a clean check (the free lists of
// memo and blob files included) and a working next transaction. By default
// the commit is killed at the write that decides it (found by halving:
// every later kill leaves it decided too), the next one and a spread of
// the later ones, the opener at a spread of its writes, in a share of the
// cases; QVL_LONG_TESTS runs every pair in every case.
class CompletionSweepTest : public KillSweepBase, public ::testing::WithParamInterface<TSweepCase> {
 protected:
  std::filesystem::path Left() const { return StringToUtf8(Folder.Dir + u"spare/left"); }
  // The files the commit killed at At leaves (kept aside), and whether it
  // was killed.
  bool KillCommit(const TSweepCase& Case, int32_t At) {
    Restore();
    const int code = RunChildWithin(kChildSeconds, [&] { return RunVictim(Case, Db(Case), At, String()); });
    EXPECT_TRUE(code == 0 || code == kChildKilled) << "the commit " << Describe(code);
    std::filesystem::remove_all(Left());
    std::filesystem::copy(Files(), Left(), std::filesystem::copy_options::recursive);
    return code == kChildKilled;
  }
  // From the files the commit left: the opener killed at OpenerAt (0: not
  // killed; its writes go to count.txt), then a fresh process that looks
  // and writes. What it saw.
  TSeen OpenAfter(const TSweepCase& Case, int32_t OpenerAt) {
    std::filesystem::remove_all(Files());
    std::filesystem::copy(Left(), Files(), std::filesystem::copy_options::recursive);
    const String db = Db(Case);
    const int opened = RunChildWithin(
        kChildSeconds, [&] { return RunRecovery(db, Case.SingleFile, OpenerAt, SpareFile(u"count.txt")); });
    TSeen seen;
    if (opened != 0 && opened != kChildKilled) seen.Problems.push_back("the opener " + Describe(opened));
    const String seenFile = SpareFile(u"fresh.txt");
    std::filesystem::remove(StringToUtf8(seenFile));
    const int code = RunChildWithin(kChildSeconds, [&] { return LookFresh(db, true, seenFile); });
    TSeen fresh = Load(seenFile);
    if (code != 0) seen.Problems.push_back("the next opener " + Describe(code));
    seen.Problems.insert(seen.Problems.end(), fresh.Problems.begin(), fresh.Problems.end());
    seen.Image = fresh.Image;
    std::sort(seen.Image.begin(), seen.Image.end());
    return seen;
  }
};

std::vector<TSweepCase> CompletionCases() { return CasesOf({TEnd::teCommit}); }

TEST_P(CompletionSweepTest, TheNextOpenerKilledAtAnyWriteAndRunAgainReachesTheSameEnd) {
  const TSweepCase& c = GetParam();
  const size_t index = IndexOf(CompletionCases(), c);
  // The short form runs both tables in a folder and, but under the address
  // sanitizer, the heap table in a single file.
  if (!LongForm() && index != 4 && !(kCaseShare == 1 && index == 1))
    GTEST_SKIP() << "a share of the cases runs in this build";
  ASSERT_NO_FATAL_FAILURE(Prepare(c));
  ASSERT_NO_FATAL_FAILURE(RunWithoutKill(c));
  int32_t writes = 0;
  std::ifstream(StringToUtf8(SpareFile(u"count.txt"))) >> writes;
  ASSERT_GT(writes, 2);
  std::vector<TFailure> failures;
  size_t runs = 0;
  const auto report = [&](int32_t At, int32_t OpenerAt, const std::vector<std::string>& Problems) {
    for (const std::string& problem : Problems) {
      failures.push_back({c.Name(), At, "opener killed at " + std::to_string(OpenerAt) + ": " + problem});
      ADD_FAILURE() << "commit killed at write " << At << " of " << writes << ", its next opener at write "
                    << OpenerAt << ": " << problem;
    }
  };
  // The commit killed at At, and the end its opener reaches when not
  // killed (with its problems reported); its writes go to OpenerWrites.
  const auto endAfter = [&](int32_t At, int32_t& OpenerWrites) {
    KillCommit(c, At);
    TSeen seen = OpenAfter(c, 0);
    ++runs;
    OpenerWrites = 0;
    std::ifstream(StringToUtf8(SpareFile(u"count.txt"))) >> OpenerWrites;
    if (std::find(Allowed.begin(), Allowed.end(), seen.Image) == Allowed.end())
      seen.Problems.push_back("sees neither state: against the old " + Difference(seen.Image, Old));
    report(At, 0, seen.Problems);
    return seen.Image;
  };
  std::vector<int32_t> points;
  if (LongForm()) {
    for (int32_t at = 1; at <= writes; ++at) points.push_back(at);
  } else {
    int32_t low = 1, high = writes;
    while (low < high) {
      const int32_t middle = (low + high) / 2;
      int32_t unused = 0;
      if (endAfter(middle, unused) == Allowed.back()) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    // The decision, the write after it, and a spread of the writes that
    // follow (the logs and the commit record going; under the address
    // sanitizer the last one alone).
    const int32_t step = kCaseShare == 1 ? std::max<int32_t>(1, (writes - low) / 5) : std::max(1, writes - low);
    for (int32_t at = low; at <= writes; at += at == low ? 1 : step) points.push_back(at);
    if (points.back() != writes) points.push_back(writes);
  }
  for (const int32_t at : points) {
    int32_t openerWrites = 0;
    const std::vector<std::string> end = endAfter(at, openerWrites);
    if (end.empty()) continue;
    for (const int32_t openerAt : KillPoints(openerWrites)) {
      TSeen seen = OpenAfter(c, openerAt);
      ++runs;
      if (!seen.Image.empty() && seen.Image != end)
        seen.Problems.push_back("reaches another end: " + Difference(seen.Image, end));
      report(at, openerAt, seen.Problems);
    }
  }
  if (LongForm()) {
    std::cout << c.Name() << ": " << runs << " runs over " << writes << " commit writes, " << failures.size()
              << " failures\n";
    for (const TFailure& f : failures) std::cout << "  " << f.Case << " | " << f.At << " | " << f.What << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Sweep, CompletionSweepTest, ::testing::ValuesIn(CompletionCases()),
                         [](const ::testing::TestParamInfo<TSweepCase>& Info) { return Info.param.Name(); });

// ---------------------------------------------------------------- power cuts

// A power cut under secure flush: the process that commits, rolls back or
// recovers the transaction (the recovery after a victim died as teRecovery
// leaves it) has its data files below db/ recorded (a folder database's
// file system, a single-file database's container file beneath the
// container), from a copy of them taken as it starts. At each sync of the
// record, and once the call has answered, the files a power loss leaves
// there are built: what was synced, plus none, all, or a drawn part of the
// rest (writes whole or torn at a sector boundary). A fresh process must
// find the old state (the new one too for a commit, and only the new one
// once the commit has answered; once a cut that keeps only what was synced
// is new, every later one must be), a clean check and no log left, and its
// own transaction must work.
//
// By default the first and last cut and a spread between run, each with
// what was synced alone and with a torn part of the rest; QVL_LONG_TESTS
// runs every cut with six choices.

using test_support::TPowerCutChoice;
using test_support::TPowerCutKeep;
using test_support::TPowerCutOp;
using test_support::TPowerCutRecorder;
using test_support::TPowerCutState;

// Opens the database with secure flush, its data files reached through a
// recorder of the files below Root; with Tables its three tables too. The
// recorder (owned by the page manager for a folder, shared with the
// container otherwise), or null when the open failed.
TPowerCutRecorder* OpenRecorded(TLocal& S, const String& Db, bool SingleFile, const String& Root, TShop& Shop,
                                bool Tables) {
  TPowerCutRecorder* recorder = OpenRecordedDb(S, Db, SingleFile, Root);
  if (recorder == nullptr || (Tables && OpenTables(S, Shop) != 0)) return nullptr;
  return recorder;
}

// The process whose record the cuts are built from: the transaction of a
// commit or rollback case (recorded from its begin to its end), or the open
// that recovers what a victim of teRecovery left (recorded from the open of
// its tables on). The copy of the files goes to Snapshot, the record to
// OpsFile. 0 or an exit code.
int RunRecorded(const TSweepCase& Case, const String& Db, const String& Root, const String& Snapshot,
                const String& OpsFile) {
  TQvlEngineScope engine;
  TLocal s;
  TShop shop;
  const bool recovery = Case.End == TEnd::teRecovery;
  TPowerCutRecorder* recorder = OpenRecorded(s, Db, Case.SingleFile, Root, shop, !recovery);
  if (recorder == nullptr) return 10;
  recorder->Start(StringToUtf8(Snapshot));
  if (recovery) {
    if (const int rc = OpenTables(s, shop); rc != 0) return rc;
  } else {
    if (s.Catalog().BeginTransaction() != 0) return 15;
    if (const int rc = RunChanges(Case, shop, Case.End == TEnd::teCommit); rc != 0) return rc;
    if (s.Catalog().EndTransaction(Case.End == TEnd::teCommit) != 0) return 29;
  }
  recorder->Stop(StringToUtf8(OpsFile));
  return 0;
}

class PowerCutSweepTest : public KillSweepBase, public ::testing::WithParamInterface<TSweepCase> {};

std::vector<TSweepCase> PowerCutCases() { return CasesOf({TEnd::teCommit, TEnd::teRollback, TEnd::teRecovery}); }

TEST_P(PowerCutSweepTest, EveryCutAtASyncPointLeavesAWholeStateCleanAndWritable) {
  const TSweepCase& c = GetParam();
  if (!InCaseShare(IndexOf(PowerCutCases(), c))) GTEST_SKIP() << "a share of the cases runs in this build";
  ASSERT_NO_FATAL_FAILURE(Prepare(c));
  // The new state a commit leaves.
  TSweepCase commit = c;
  commit.End = TEnd::teCommit;
  ASSERT_NO_FATAL_FAILURE(RunWithoutKill(commit));
  const TImages states = c.End == TEnd::teCommit ? Allowed : TImages{Old};
  const String db = Db(c);
  Restore();
  if (c.End == TEnd::teRecovery) {
    ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return RunVictim(c, db, 0, String()); }), 0);
  }
  const String root = Folder.Dir + u"db/";
  const String snapshot = SpareFile(u"cut-snapshot");
  const String opsFile = SpareFile(u"cut-ops");
  ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return RunRecorded(c, db, root, snapshot, opsFile); }), 0);
  const std::vector<TPowerCutOp> ops = test_support::LoadPowerCutOps(StringToUtf8(opsFile));
  const std::vector<size_t> cuts = CutPoints(ops);
  ASSERT_GT(cuts.size(), 2u) << "secure flush syncs";
  const String seenFile = SpareFile(u"cut-seen.txt");
  std::vector<TFailure> failures;
  // The first cut whose synced files alone give the new state.
  size_t decided = ops.size() + 1;
  for (const size_t cut : SampledCuts(cuts, kEnds, kMiddle)) {
    for (const TPowerCutChoice& choice : CutChoices(cut)) {
      TPowerCutState::Build(StringToUtf8(snapshot), ops, cut, choice, Files());
      std::filesystem::remove(StringToUtf8(seenFile));
      const int code = RunChildWithin(kChildSeconds, [&] { return LookFresh(db, true, seenFile); });
      TSeen seen = Load(seenFile);
      std::vector<std::string> problems;
      if (code != 0) problems.push_back("the next opener " + Describe(code));
      for (const std::string& p : seen.Problems) problems.push_back(p);
      std::vector<std::string> image = seen.Image;
      std::sort(image.begin(), image.end());
      TImages expected = states;
      // Once answered, or once decided on the disk, a commit stays.
      if (c.End == TEnd::teCommit && (cut == ops.size() || cut > decided)) expected = {states.back()};
      if (!image.empty() && std::find(expected.begin(), expected.end(), image) == expected.end()) {
        std::string text = "sees neither state: against the old " + Difference(image, Old);
        if (states.size() > 1) text += "; against the new " + Difference(image, states.back());
        problems.push_back(text);
      }
      if (c.End == TEnd::teCommit && choice.Keep == TPowerCutKeep::pkNone && image == states.back())
        decided = std::min(decided, cut);
      for (const std::string& problem : problems) {
        failures.push_back({c.Name(), static_cast<int32_t>(cut), choice.Name() + ": " + problem});
        ADD_FAILURE() << "cut before change " << cut << " of " << ops.size() << " (" << choice.Name()
                      << "): " << problem;
      }
    }
  }
  if (LongForm()) {
    std::cout << c.Name() << ": " << cuts.size() << " cuts of " << ops.size() << " changes, " << failures.size()
              << " failures\n";
    for (const TFailure& f : failures) std::cout << "  " << f.Case << " | " << f.At << " | " << f.What << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Sweep, PowerCutSweepTest, ::testing::ValuesIn(PowerCutCases()),
                         [](const ::testing::TestParamInfo<TSweepCase>& Info) { return Info.param.Name(); });

// A commit over both tables in a folder killed when it writes the header of
// a data file, after that file's pages: the process that was open beside
// goes on first (it meets the dead session in the lock file), reads the old
// or the new state and writes, within its time and without findings.
class BesideKilledCommitTest : public KillSweepBase, public ::testing::WithParamInterface<const char16_t*> {};

const char16_t* const kHeaders[] = {u"Stock.qvlt", u"Parts.qvlt", u"Words.qvlt"};

TEST_P(BesideKilledCommitTest, TheProcessOpenBesideReadsAWholeStateAndWrites) {
  if (!InCaseShare(static_cast<size_t>(std::find(std::begin(kHeaders), std::end(kHeaders), GetParam()) -
                                       std::begin(kHeaders)))) {
    GTEST_SKIP() << "a share of the cases runs in this build";
  }
  const TSweepCase c{TEnd::teCommit, TChanged::tcBoth, false};
  ASSERT_NO_FATAL_FAILURE(Prepare(c));
  ASSERT_NO_FATAL_FAILURE(RunWithoutKill(c));
  const String db = Db(c);
  // A rare early release within the transaction may flush the header before
  // the commit, which then has no header to write: the run goes again.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    TSeen fresh;
    const std::vector<std::string> problems =
        RunOnce(c, [&] { return RunVictim(c, db, 0, String(), GetParam()); }, 0, true, Allowed, fresh);
    EXPECT_EQ(problems, std::vector<std::string>{}) << "attempt " << attempt;
    if (VictimCode == kChildKilled) break;
  }
  EXPECT_EQ(VictimCode, kChildKilled) << "the commit writes the header";
}

INSTANTIATE_TEST_SUITE_P(Headers, BesideKilledCommitTest, ::testing::ValuesIn(kHeaders),
                         [](const ::testing::TestParamInfo<const char16_t*>& Info) {
                           const std::string name = StringToUtf8(Info.param);
                           return name.substr(0, name.find('.'));
                         });

}  // namespace kill_sweep
}  // namespace
}  // namespace engine::table_test
