// Memo and blob chains under transactions across processes, in directory
// and single-file databases: commits and rollbacks of one record's memo and
// blob by one process after another keep the free list apart from every
// chain, and writes outside a transaction afterwards leave the record's
// values alone; a writer killed at any write into a single-file database's
// container leaves chains the next process accepts; three processes that
// commit and roll back over shared records, one of them killed and started
// again, leave every record's last committed memo and blob and a table
// check without findings; an open that waited to undo a log flushes nothing
// older than what others wrote meanwhile; and the kill sweep holds for an
// id-keyed table too.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "engine/storage/files/QvlBPlusDataFile.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace engine::catalog_test {
namespace {
namespace chains {

using platform::rtl::IntToStr;

constexpr int16_t kMenge = 2;
constexpr int16_t kNotiz = 3;
constexpr int16_t kBild = 4;
// An id-keyed Stock (its data file a B+ tree) has its record id first, and
// every other column one further on.
constexpr int16_t kKeyedShift = 1;

// The memo of a record's version: three to five 256-byte blocks, so that
// versions differ in length and chains of several blocks meet on the free
// list.
AnsiString MemoOf(const std::string& Token) {
  std::string text;
  while (text.size() < 600 + (Token.size() % 3) * 200) text += "memo " + Token + "; ";
  return text;
}

// The blob of a record's version: two or three 4096-byte blocks.
AnsiString BlobOf(const std::string& Token) {
  std::string data;
  while (data.size() < 5000 + (Token.size() % 2) * 4000) data += "blob " + Token + "|";
  return data;
}

String DbPath(const TFolder& Folder, bool SingleFile) {
  return Folder.Dir + (SingleFile ? u"shop.qvld" : u"shop");
}

// An id-keyed Stock: a record id named _XXX before the columns makes its
// data file a B+ tree. The catalog accepts no such column name, so a table
// object makes the file.
class TKeyedStock : public TQvlBaseTable {
 public:
  using TQvlBaseTable::TQvlBaseTable;
  int16_t NewKeyedFile(TmkFileSystem* FileSystem) {
    SetFileName(u"Stock.qvlt");
    SetLevel(6);
    SetCapacity(100);
    FColumnDefs->Add(std::make_unique<TQvlRecordIdColumnDef>(
        u"_XXX", TQvlDataType::GetDataType(kQvlTypeRecordId, false, int16_t{6}), 0, String()));
    ColumnDefsChanged();
    for (const auto& [name, type, size] : {std::tuple<String, int16_t, int32_t>{u"Name", kQvlTypeWideString, 20},
                                           {u"Menge", kQvlTypeLongInt, 0},
                                           {u"Notiz", kQvlTypeMemo, 0},
                                           {u"Bild", kQvlTypeBlob, 0}}) {
      if (const int16_t rc = AddColumn(name, type, size, 0, String(), String()); rc != 0) return rc;
    }
    if (const int16_t rc = NewFile(FileSystem, nullptr, nullptr, nullptr); rc != 0) return rc;
    if (dynamic_cast<TQvlBPlusDataFile*>(DataFile()) == nullptr) return -1;
    return Close();
  }
};

int16_t CreateHeapStock(TQvlCatalog& Catalog, const String& Name = u"Stock") {
  TQvlColumnDefs columns;
  AddWide(columns, u"Name", 20);
  AddLongInt(columns, u"Menge");
  columns.Add(TQvlColumnDef::CreateColumnDef(u"Notiz", TQvlDataType::GetDataType(kQvlTypeMemo, false, 6), 0));
  columns.Add(TQvlColumnDef::CreateColumnDef(u"Bild", TQvlDataType::GetDataType(kQvlTypeBlob, false, 6), 0));
  return Catalog.CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns, nullptr,
                             nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
}

int16_t CreateKeyedStock(TQvlServices& Services) {
  TKeyedStock table(Services);
  return table.NewKeyedFile(Services.DataFileSystem());
}

// The database with the table Stock (Name, Menge, Notiz memo, Bild blob) of
// Records records, record n holding version "<n>.0"; Keyed puts a record id
// before them.
int16_t CreateStock(TLocal& S, const String& Db, bool SingleFile, int32_t Records, bool Keyed = false) {
  if (const int16_t rc = CreateAndOpenDatabase(S, Db, SingleFile); rc != 0) return rc;
  if (const int16_t rc = Keyed ? CreateKeyedStock(S.Services()) : CreateHeapStock(S.Catalog()); rc != 0) return rc;
  const int16_t idx = S.Catalog().TryOpenTable(u"Stock", String(), kQvlRightsAccess, true, false);
  if (idx <= 0) return idx;
  TQvlAccessor& acc = *S.Catalog().GetAccessor(idx);
  const int16_t shift = Keyed ? kKeyedShift : 0;
  for (int32_t n = 1; n <= Records; ++n) {
    const std::string token = std::to_string(n) + ".0";
    if (const int16_t rc = acc.Append(); rc != 0) return rc;
    acc.SetAsStringW(1 + shift, IntToStr(n), false);
    acc.WriteInt32(kMenge + shift, 0, false);
    if (const int16_t rc = acc.SetMemo(kNotiz + shift, MemoOf(token)); rc != 0) return rc;
    if (const int16_t rc = acc.SetBlob(kBild + shift, BlobOf(token)); rc != 0) return rc;
    if (const int16_t rc = acc.Post(); rc != 0) return rc;
  }
  return 0;
}

// Opens the database and Stock (index 1); 0 or a positive exit code.
int OpenStock(TLocal& S, const String& Db) { return OpenDbAndTable(S, Db, u"Stock"); }

// Gives record RecNo the memo and blob of Token and Menge (the columns
// Shift further on); 0 or the code.
int16_t Replace(TQvlAccessor& Acc, int32_t RecNo, const std::string& Token, int32_t Menge, int16_t Shift = 0) {
  if (const int16_t rc = Acc.GotoRecord(RecNo); rc != 0) return rc;
  if (const int16_t rc = Acc.Edit(); rc != 0) return rc;
  Acc.WriteInt32(kMenge + Shift, Menge, false);
  if (const int16_t rc = Acc.SetMemo(kNotiz + Shift, MemoOf(Token)); rc != 0) return rc;
  if (const int16_t rc = Acc.SetBlob(kBild + Shift, BlobOf(Token)); rc != 0) return rc;
  return Acc.Post();
}

// A process that replaces record 1's memo and blob with Token inside a
// transaction, commits or rolls back, and closes.
int ReplaceInTransaction(const String& Db, const std::string& Token, bool Commit) {
  TQvlEngineScope engine;
  TLocal s;
  if (const int rc = OpenStock(s, Db); rc != 0) return rc;
  if (s.Catalog().BeginTransaction() != 0) return 12;
  if (Replace(*s.Catalog().GetAccessor(1), 1, Token, 1) != 0) return 13;
  if (s.Catalog().EndTransaction(Commit) != 0) return 14;
  return 0;
}

// A process that appends Count records outside any transaction.
int AppendRecords(const String& Db, int32_t Count) {
  TQvlEngineScope engine;
  TLocal s;
  if (const int rc = OpenStock(s, Db); rc != 0) return rc;
  TQvlAccessor& acc = *s.Catalog().GetAccessor(1);
  for (int32_t n = 0; n < Count; ++n) {
    const std::string token = "new" + std::to_string(n);
    if (acc.Append() != 0) return 12;
    acc.SetAsStringW(1, u"neu", false);
    if (acc.SetMemo(kNotiz, MemoOf(token)) != 0 || acc.SetBlob(kBild, BlobOf(token)) != 0) return 13;
    if (acc.Post() != 0) return 14;
  }
  return 0;
}

// The descriptions of the rows that the check of Stock (or the table of
// relation Idx) writes.
std::vector<std::string> CheckRows(TLocal& S, TQvlRltnIdx Idx = 1) {
  TQvlColumnDefs columns;
  CheckReportColumns(columns);
  const int16_t report = S.Catalog().CreateAndOpenTempTable(u"Report", columns);
  EXPECT_GT(report, 0) << S.LastError();
  if (report <= 0) return {"no report"};
  auto* stock = dynamic_cast<TQvlBaseTable*>(S.Catalog().GetRelation(Idx));
  EXPECT_EQ(stock->Check(S.Catalog().GetRelation(report), TQvlProgressFunc()), 0);
  std::vector<std::string> rows;
  TQvlAccessor& acc = *S.Catalog().GetAccessor(report);
  for (int32_t r = 1; r <= S.Catalog().GetRelation(report)->GetRecordCount(); ++r) {
    String object, text;
    EXPECT_EQ(acc.GotoRecord(r), 0);
    acc.GetAsString(3, object);
    acc.GetAsString(5, text);
    rows.push_back(StringToUtf8(object + u": " + text));
  }
  S.Catalog().TryCloseRelation(report, false, true);
  return rows;
}

// Record RecNo's memo and blob, as the tokens they were written with would
// give them.
void ExpectValues(TLocal& S, int32_t RecNo, const std::string& Token) {
  TQvlAccessor& acc = *S.Catalog().GetAccessor(1);
  ASSERT_EQ(acc.GotoRecord(RecNo), 0);
  AnsiString memo, blob;
  EXPECT_EQ(acc.GetMemo(kNotiz, memo, -1), 0) << S.LastError();
  EXPECT_EQ(acc.GetBlob(kBild, blob, -1), 0) << S.LastError();
  EXPECT_TRUE(memo == MemoOf(Token)) << "record " << RecNo << " memo is not version " << Token;
  EXPECT_TRUE(blob == BlobOf(Token)) << "record " << RecNo << " blob is not version " << Token;
}

class ChainTransactionTest : public ::testing::TestWithParam<bool> {
 protected:
  bool SingleFile() const { return GetParam(); }
  String Db() const { return DbPath(Folder, SingleFile()); }

  void Create() {
    TQvlEngineScope engine;
    TLocal s;
    ASSERT_EQ(CreateStock(s, Db(), SingleFile(), 1), 0) << s.LastError();
  }
  // Opens the database and expects a clean check and record 1 at Token.
  void ExpectClean(const std::string& Step, const std::string& Token) {
    SCOPED_TRACE(Step);
    TQvlEngineScope engine;
    TLocal s;
    ASSERT_EQ(OpenStock(s, Db()), 0) << s.LastError();
    EXPECT_EQ(CheckRows(s), std::vector<std::string>{});
    ExpectValues(s, 1, Token);
  }

  TFolder Folder;
};

TEST_P(ChainTransactionTest, CommitsOfOneProcessAfterAnotherKeepTheFreeListOffTheChains) {
  // Children are forked before this process opens anything.
  std::vector<std::unique_ptr<TForkedChild>> commits;
  for (int v = 1; v <= 3; ++v) {
    commits.push_back(std::make_unique<TForkedChild>(
        [this, v] { return ReplaceInTransaction(Db(), "1." + std::to_string(v), true); }));
  }
  TForkedChild appender([this] { return AppendRecords(Db(), 4); });
  ASSERT_NO_FATAL_FAILURE(Create());
  for (int v = 1; v <= 3; ++v) {
    ASSERT_EQ(commits[static_cast<size_t>(v - 1)]->Run(), 0) << "commit " << v;
    ASSERT_NO_FATAL_FAILURE(ExpectClean("after commit " + std::to_string(v), "1." + std::to_string(v)));
  }
  ASSERT_EQ(appender.Run(), 0);
  ExpectClean("after the appends", "1.3");
}

TEST_P(ChainTransactionTest, RollbacksOfOneProcessAfterAnotherKeepTheFreeListOffTheChains) {
  TForkedChild first([this] { return ReplaceInTransaction(Db(), "1.1", false); });
  TForkedChild second([this] { return ReplaceInTransaction(Db(), "1.2", false); });
  TForkedChild appender([this] { return AppendRecords(Db(), 2); });
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_EQ(first.Run(), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectClean("after rollback 1", "1.0"));
  ASSERT_EQ(second.Run(), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectClean("after rollback 2", "1.0"));
  ASSERT_EQ(appender.Run(), 0);
  ExpectClean("after the appends", "1.0");
}

// A process that gives records 1 and 2 the values of Token in one
// transaction, commits or rolls it back and closes, dying by SIGKILL at
// container write KillAt (0: never). The writes it made when it lived
// (at most 199), else an exit code from 200 on.
int ReplaceTwoAndDie(const String& Db, const std::string& Token, bool Commit, int32_t KillAt, int16_t Shift = 0) {
  int32_t writes = 0;
  {
    TQvlEngineScope engine;
    TLocal s;
    if (OpenStock(s, Db) != 0) return 200;
    auto* container = dynamic_cast<TmkCompoundFileIntf*>(s.Services().DataFileSystem());
    if (container == nullptr) return 201;
    container->Impl()->SetWriteHook([&writes, KillAt] {
      if (++writes == KillAt) raise(SIGKILL);
    });
    TQvlCatalog& cat = s.Catalog();
    if (cat.BeginTransaction() != 0) return 202;
    for (int32_t r = 1; r <= 2; ++r) {
      if (Replace(*cat.GetAccessor(1), r, Token + "." + std::to_string(r), 1, Shift) != 0) return 203;
    }
    if (cat.EndTransaction(Commit) != 0) return 204;
  }
  return std::min(writes, 199);
}

// After a writer died: the next process recovers, writes in a transaction
// (new chains past the end, the free list's end moved) and outside one
// (free blocks reused), and every record holds one whole version.
int ReplaceAfterKill(const String& Db, const std::string& Token, int16_t Shift = 0) {
  TQvlEngineScope engine;
  TLocal s;
  if (OpenStock(s, Db) != 0) return 10;
  TQvlCatalog& cat = s.Catalog();
  TQvlAccessor& acc = *cat.GetAccessor(1);
  for (int32_t r = 1; r <= 2; ++r) {
    int32_t menge = -1;
    AnsiString memo, blob;
    if (acc.GotoRecord(r) != 0 || !acc.ReadInt32(kMenge + Shift, menge)) return 11;
    if (acc.GetMemo(kNotiz + Shift, memo, -1) != 0 || acc.GetBlob(kBild + Shift, blob, -1) != 0) return 12;
    const bool old = memo == MemoOf(std::to_string(r) + ".0") && blob == BlobOf(std::to_string(r) + ".0");
    const bool replaced = memo == MemoOf("k." + std::to_string(r)) && blob == BlobOf("k." + std::to_string(r));
    if (!(menge == 0 ? old : replaced)) return 13;
  }
  if (cat.BeginTransaction() != 0) return 14;
  if (Replace(acc, 1, Token, 2, Shift) != 0) {
    std::fprintf(stderr, "%s\n", s.LastError().c_str());
    return 15;
  }
  if (cat.EndTransaction(true) != 0) return 16;
  if (Replace(acc, 2, Token, 2, Shift) != 0) {
    std::fprintf(stderr, "%s\n", s.LastError().c_str());
    return 17;
  }
  if (!CheckRows(s).empty()) return 18;
  return 0;
}

// A writer killed at any write into a single-file database's container
// while it replaces memos and blobs in a transaction (commit or rollback)
// leaves chains and free lists the next process accepts and the table
// check finds clean.
TEST_P(ChainTransactionTest, AWriterKilledAtAnyContainerWriteLeavesChainsTheNextProcessAccepts) {
  if (!SingleFile()) GTEST_SKIP() << "the container's writes are counted";
  // The long form kills at every write, the short one at a spread of them.
  const bool everyWrite = std::getenv("QVL_LONG_TESTS") != nullptr;
  // Three records; record 3 got new values in a transaction, whose commit
  // freed its old chains: the victim's new chains go past a free list.
  auto create = [this] {
    std::filesystem::remove(Folder.Path(u"shop.qvld"));
    return RunInChild([this] {
      TQvlEngineScope engine;
      TLocal s;
      if (CreateStock(s, Db(), true, 3) != 0) return 1;
      if (s.Catalog().BeginTransaction() != 0 || Replace(*s.Catalog().GetAccessor(1), 3, "3.1", 0) != 0) {
        std::fprintf(stderr, "%s\n", s.LastError().c_str());
        return 2;
      }
      return s.Catalog().EndTransaction(true) == 0 ? 0 : 3;
    });
  };
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    ASSERT_EQ(create(), 0);
    const int32_t writes = RunInChild([this, commit] { return ReplaceTwoAndDie(Db(), "k", commit, 0); });
    ASSERT_GT(writes, 5);
    ASSERT_LT(writes, 199);
    const int32_t step = everyWrite ? 1 : std::max(1, writes / 6);
    for (int32_t killAt = 1; killAt <= writes; killAt += step) {
      SCOPED_TRACE(killAt);
      ASSERT_EQ(create(), 0);
      // A run may need fewer writes (the lock thread's share varies) and live.
      const int died = RunInChild([this, commit, killAt] { return ReplaceTwoAndDie(Db(), "k", commit, killAt); });
      ASSERT_LT(died, 200);
      ASSERT_EQ(RunInChild([this] { return ReplaceAfterKill(Db(), "after"); }), 0);
    }
  }
}

// ---------------------------------------------------------------- space

// How the rounds of the space test end: outside any transaction, each in a
// committed transaction, or committed and rolled back in turn.
enum class TRounds { Plain, Committed, Alternating };

// Rounds of new memos and blobs for every record of a fresh database; the
// memo and blob files' sizes afterwards, or {-1, -1} on a failure.
std::pair<int64_t, int64_t> SpaceAfterRounds(TLocal& S, const String& Db, bool SingleFile, TRounds Rounds,
                                             int32_t Records, int32_t Count) {
  if (CreateStock(S, Db, SingleFile, Records) != 0) return {-1, -1};
  TQvlCatalog& cat = S.Catalog();
  for (int32_t round = 1; round <= Count; ++round) {
    const bool commit = Rounds != TRounds::Alternating || round % 2 == 1;
    if (Rounds != TRounds::Plain && cat.BeginTransaction() != 0) return {-1, -1};
    for (int32_t r = 1; r <= Records; ++r) {
      // The versions' lengths vary, so chains of different lengths meet.
      const std::string token = std::to_string(r) + "." + std::to_string(round) + std::string(round % 3, 'x');
      if (Replace(*cat.GetAccessor(1), r, token, round) != 0) return {-1, -1};
    }
    if (Rounds != TRounds::Plain && cat.EndTransaction(commit) != 0) return {-1, -1};
  }
  auto* stock = dynamic_cast<TQvlBaseTable*>(cat.GetRelation(1));
  return {stock->Memo()->FileSize(), stock->Blob()->FileSize()};
}

// The memo and blob files of a table updated in transactions, round after
// round, stay within a small factor of the same updates' files outside
// transactions: the chains a transaction set aside are free for the later
// ones once it ended, committed or rolled back. A transaction keeps the
// old chains beside the new ones until it ends, and a rollback the undo's
// chains beside both, so the bound is three times the size without
// transactions (before the chains were reused, each round added a whole
// version: ten rounds gave about ten times).
TEST_P(ChainTransactionTest, RoundsOfTransactionsReuseTheChainsTheEarlierOnesSetAside) {
  constexpr int32_t kRecords = 20;
  constexpr int32_t kRounds = 10;
  constexpr double kFactor = 3.0;
  TQvlEngineScope engine;
  std::pair<int64_t, int64_t> plain;
  {
    TLocal s;
    plain = SpaceAfterRounds(s, Folder.Dir + (SingleFile() ? u"plain.qvld" : u"plain"), SingleFile(), TRounds::Plain,
                             kRecords, kRounds);
    ASSERT_GT(plain.first, 0) << s.LastError();
  }
  for (const TRounds rounds : {TRounds::Committed, TRounds::Alternating}) {
    const bool alternating = rounds == TRounds::Alternating;
    SCOPED_TRACE(alternating ? "committed and rolled back in turn" : "committed");
    TLocal s;
    const String db = Folder.Dir + (alternating ? u"turns" : u"commits") + (SingleFile() ? u".qvld" : u"");
    const std::pair<int64_t, int64_t> sizes = SpaceAfterRounds(s, db, SingleFile(), rounds, kRecords, kRounds);
    ASSERT_GT(sizes.first, 0) << s.LastError();
    std::printf("%s, %s: memo %lld bytes (without transactions %lld), blob %lld bytes (without %lld)\n",
                SingleFile() ? "single file" : "folder", alternating ? "alternating" : "committed",
                static_cast<long long>(sizes.first), static_cast<long long>(plain.first),
                static_cast<long long>(sizes.second), static_cast<long long>(plain.second));
    EXPECT_LE(static_cast<double>(sizes.first), kFactor * static_cast<double>(plain.first)) << "memo file";
    EXPECT_LE(static_cast<double>(sizes.second), kFactor * static_cast<double>(plain.second)) << "blob file";
    EXPECT_EQ(CheckRows(s), std::vector<std::string>{});
    // The last round was committed: every record holds its version.
    for (int32_t r = 1; r <= kRecords; ++r) {
      const int32_t last = alternating ? kRounds - 1 : kRounds;
      ExpectValues(s, r, std::to_string(r) + "." + std::to_string(last) + std::string(last % 3, 'x'));
    }
  }
}

// ---------------------------------------------------------------- three processes

constexpr int32_t kSharedRecords = 4;

// One line per record of a commit a worker is about to make: the
// transaction's number, the record, its new Menge (each commit counts a
// record's Menge up by one) and the values' token.
struct TIntent {
  int32_t Seq = 0;
  int32_t RecNo = 0;
  int32_t Menge = 0;
  std::string Token;
};

std::vector<TIntent> ReadIntents(const TFolder& Folder, int32_t Id) {
  std::ifstream in(Folder.Path(u"worker" + IntToStr(Id)));
  std::vector<TIntent> intents;
  TIntent intent;
  while (in >> intent.Seq >> intent.RecNo >> intent.Menge >> intent.Token) intents.push_back(intent);
  return intents;
}

// A worker process: for Millis milliseconds, transactions that give one or
// two of the shared records new memos and blobs, three of four committed,
// the others rolled back. With KillAfter it dies by SIGKILL after that many
// milliseconds, wherever it is. A heavily loaded machine may leave it few
// turns at the write lock: it goes on until it has committed MinCommits
// times (for at most a minute).
struct TChainWorker {
  String Db;
  String Folder;
  int32_t Id;
  int32_t Millis;
  int32_t KillAfter;
  int32_t MinCommits = 0;

  int Run() const {
    if (KillAfter > 0) {
      std::thread([ms = KillAfter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        raise(SIGKILL);
      }).detach();
    }
    TQvlEngineScope engine;
    TLocal s;
    if (const int rc = OpenStock(s, Db); rc != 0) {
      std::fprintf(stderr, "worker %d: %s\n", Id, s.LastError().c_str());
      return rc;
    }
    TQvlCatalog& cat = s.Catalog();
    TQvlAccessor& acc = *cat.GetAccessor(1);
    std::ofstream journal(StringToUtf8(Folder + u"worker" + IntToStr(Id)), std::ios::app);
    std::mt19937 random(static_cast<uint32_t>(std::random_device()()));
    TQvlRltnIdxVector stock;
    stock[0] = 1;
    stock[1] = -1;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(Millis);
    const auto last = start + std::chrono::minutes(1);
    int32_t commits = 0;
    const auto goesOn = [&] {
      const auto now = std::chrono::steady_clock::now();
      return now < end || (commits < MinCommits && now < last);
    };
    for (int32_t seq = 1; goesOn(); ++seq) {
      if (cat.BeginTransaction() != 0) return 20;
      const bool commit = random() % 4 != 0;
      // The write lock before the first read: the Menge read is the last committed one.
      // A refused lock is a bounded wait that ran out (other workers may hold it
      // for many waits in a row under load): the worker tries again while its
      // time lasts.
      if (const int16_t rc = cat.AcquireWriteLocks(stock); rc != 0) {
        if (cat.EndTransaction(false) != 0) return 21;
        continue;
      }
      std::vector<TIntent> intents;
      const int32_t first = static_cast<int32_t>(random() % kSharedRecords) + 1;
      const int32_t count = static_cast<int32_t>(random() % 2) + 1;
      for (int32_t k = 0; k < count; ++k) {
        const int32_t recNo = (first + k - 1) % kSharedRecords + 1;
        int32_t menge = -1;
        if (acc.GotoRecord(recNo) != 0 || !acc.ReadInt32(kMenge, menge)) return 22;
        const std::string token = "w" + std::to_string(Id) + "." + std::to_string(seq) + "." + std::to_string(recNo);
        if (Replace(acc, recNo, token, menge + 1) != 0) {
          std::fprintf(stderr, "worker %d: %s\n", Id, s.LastError().c_str());
          return 23;
        }
        intents.push_back({seq, recNo, menge + 1, token});
      }
      cat.ReleaseWriteLocks(stock);
      if (commit) {
        ++commits;
        for (const TIntent& intent : intents) {
          journal << intent.Seq << ' ' << intent.RecNo << ' ' << intent.Menge << ' ' << intent.Token << '\n';
        }
        journal.flush();
      }
      if (cat.EndTransaction(commit) != 0) return 24;
    }
    return 0;
  }
};

// Three processes commit and roll back over shared records; one is killed
// and started again. Afterwards the table check finds nothing, and every
// record holds the memo and blob of its last commit. Both database kinds
// (true: single file).
class ChainProcessesTest : public ::testing::TestWithParam<bool> {};

TEST_P(ChainProcessesTest, CommitsAndRollbacksOfThreeProcessesOneKilledLeaveTheLastCommittedValues) {
  // A few seconds by default; QVL_LONG_TESTS lets them work longer.
  const int32_t millis = std::getenv("QVL_LONG_TESTS") == nullptr ? 2500 : 10000;
  TFolder folder;
  const bool singleFile = GetParam();
  const String db = DbPath(folder, singleFile);
  const int32_t killAfter = millis / 5 + static_cast<int32_t>(std::random_device()() % static_cast<uint32_t>(millis * 7 / 25));
  std::vector<std::unique_ptr<TForkedChild>> children;
  // Two workers that commit 11 times each give more than 20 values.
  const std::vector<TChainWorker> workers = {{db, folder.Dir, 0, millis, 0, 11},
                                             {db, folder.Dir, 1, millis, 0, 11},
                                             {db, folder.Dir, 2, millis, killAfter},
                                             {db, folder.Dir, 3, millis - killAfter, 0}};
  for (const TChainWorker& worker : workers) {
    children.push_back(std::make_unique<TForkedChild>([worker] { return worker.Run(); }));
  }
  {
    TQvlEngineScope engine;
    TLocal s;
    ASSERT_EQ(CreateStock(s, db, singleFile, kSharedRecords), 0) << s.LastError();
  }
  std::vector<int> codes(4, -1);
  {
    std::vector<std::thread> runners;
    for (size_t w = 0; w < 2; ++w) runners.emplace_back([&, w] { codes[w] = children[w]->Run(); });
    // The killed worker's place is taken by a new process.
    runners.emplace_back([&] {
      codes[2] = children[2]->Run();
      codes[3] = children[3]->Run();
    });
    for (std::thread& runner : runners) runner.join();
  }
  ASSERT_EQ(codes, (std::vector<int>{0, 0, 92, 0}));

  // The killed worker's last intent may or may not have been committed.
  std::map<int32_t, int32_t> surely;
  std::map<std::pair<int32_t, int32_t>, std::string> tokens;
  for (int32_t w = 0; w < 4; ++w) {
    const std::vector<TIntent> intents = ReadIntents(folder, w);
    for (const TIntent& intent : intents) {
      tokens[{intent.RecNo, intent.Menge}] = intent.Token;
      const bool last = w == 2 && intent.Seq == intents.back().Seq;
      if (!last) surely[intent.RecNo] = std::max(surely[intent.RecNo], intent.Menge);
    }
  }
  EXPECT_GT(tokens.size(), 20u) << "the workers committed little";
  TQvlEngineScope engine;
  TLocal s;
  ASSERT_EQ(OpenStock(s, db), 0) << s.LastError();
  EXPECT_EQ(CheckRows(s), std::vector<std::string>{});
  TQvlAccessor& acc = *s.Catalog().GetAccessor(1);
  for (int32_t r = 1; r <= kSharedRecords; ++r) {
    SCOPED_TRACE(r);
    int32_t menge = -1;
    ASSERT_EQ(acc.GotoRecord(r), 0);
    ASSERT_TRUE(acc.ReadInt32(kMenge, menge));
    EXPECT_GE(menge, surely[r]) << "a commit was lost";
    if (menge == 0) {
      ExpectValues(s, r, std::to_string(r) + ".0");
      continue;
    }
    const auto token = tokens.find({r, menge});
    ASSERT_NE(token, tokens.end()) << "Menge " << menge << " was never committed";
    ExpectValues(s, r, token->second);
  }
  if (!singleFile) {
    EXPECT_FALSE(folder.Exists(u"shop/Stock.qvlr"));
  }
}

// ---------------------------------------------------------------- an open that waits to recover

// A process that opens Stock, changes record 1 in a transaction with its
// pages in the container, and dies: its undo log stays.
int DieInATransaction(const String& Db) {
  TQvlEngineScope engine;
  TLocal s;
  if (OpenStock(s, Db) != 0) return 10;
  if (s.Catalog().BeginTransaction() != 0) return 11;
  if (Replace(*s.Catalog().GetAccessor(1), 1, "dead", 7) != 0) return 12;
  auto* table = dynamic_cast<TQvlBaseTable*>(s.Catalog().GetRelation(1));
  if (table == nullptr || table->Flush(false) != 0) return 13;
  raise(SIGKILL);
  return 14;
}

// Waits (at most 30 s) for the file Name in Folder; false when it never came.
bool AwaitFile(const TFolder& Folder, const String& Name) {
  for (int i = 0; i < 6000 && !Folder.Exists(Name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return Folder.Exists(Name);
}

// An open finds a dead transaction's log and waits for the write lock to
// undo it, in both database kinds (true: single file): an owner lock that
// is gone does not let it write the table's files beside a live writer.
// Meanwhile another process undoes it and appends records whose
// memos and blobs grow both files. The waiting open, once it has the lock
// and finds the log gone, gives the lock back with its files flushed: the
// sizes it read before the wait must not cut the files back.
class ChainRecoveryTest : public ::testing::TestWithParam<bool> {};

TEST_P(ChainRecoveryTest, AnOpenThatWaitedForTheLogKeepsWhatOthersAddedMeanwhile) {
  TFolder folder;
  const bool singleFile = GetParam();
  const String db = DbPath(folder, singleFile);
  TForkedChild dying([&] { return DieInATransaction(db); });
  TForkedChild waiting([&] {
    TQvlBaseTable::SetRecoveryLockHook([&] {
      folder.Write(u"waiting", "");
      if (!AwaitFile(folder, u"go")) _exit(20);
    });
    TQvlEngineScope engine;
    TLocal s;
    return OpenStock(s, db);
  });
  TForkedChild appending([&] { return AppendRecords(db, 8); });
  ASSERT_EQ(RunInChild([&] {
              TQvlEngineScope engine;
              TLocal s;
              return CreateStock(s, db, singleFile, 2) == 0 ? 0 : 1;
            }),
            0);
  ASSERT_EQ(dying.Run(), 92);
  int opened = -1;
  std::thread opener([&] { opened = waiting.Run(); });
  const bool arrived = AwaitFile(folder, u"waiting");
  EXPECT_TRUE(arrived) << "the open waits for the log";
  if (arrived) {
    EXPECT_EQ(appending.Run(), 0);
  }
  folder.Write(u"go", "");
  opener.join();
  EXPECT_EQ(opened, 0);
  ASSERT_EQ(RunInChild([&] {
              TQvlEngineScope engine;
              TLocal s;
              if (OpenStock(s, db) != 0) return 1;
              if (!CheckRows(s).empty()) return 2;
              if (s.Catalog().GetRelation(1)->GetRecordCount() != 10) return 3;
              TQvlAccessor& acc = *s.Catalog().GetAccessor(1);
              for (int32_t r = 1; r <= 10; ++r) {
                AnsiString memo, blob;
                if (acc.GotoRecord(r) != 0) return 4;
                if (acc.GetMemo(kNotiz, memo, -1) != 0 || acc.GetBlob(kBild, blob, -1) != 0) return 5;
                const std::string token = r <= 2 ? std::to_string(r) + ".0" : "new" + std::to_string(r - 3);
                if (memo != MemoOf(token) || blob != BlobOf(token)) return 6;
              }
              return 0;
            }),
            0);
}

// Gives relation Table the full-text index Text over Fields, its words kept
// in a new dictionary table Words (indexed by ByWord); 0 or the code.
int16_t CreateFullTextWithWords(TQvlCatalog& Cat, TQvlRltnIdx Table, const String& Fields) {
  TQvlColumnDefs words;
  AddWide(words, u"Word", 40);
  AddRecordId(words, u"Id");
  if (const int16_t rc = Cat.CreateTable(u"Words", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, words,
                                         nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmNone, nullptr);
      rc != 0) {
    return rc;
  }
  const int16_t wordsIdx = Cat.TryOpenTable(u"Words", String(), kQvlRightsAccess, true, false);
  if (wordsIdx <= 0) return -2;
  auto* dictionary = dynamic_cast<TQvlBaseTable*>(Cat.GetRelation(wordsIdx));
  if (dictionary->CreateUserIndex(u"ByWord", u"Word", false, 0, TQvlProgressFunc()) < 0) return -3;
  auto* table = dynamic_cast<TQvlBaseTable*>(Cat.GetRelation(Table));
  return table->CreateFullTextIndex(u"Text", Fields, u"Words", String(), TQvlProgressFunc2(), nullptr);
}

// Takes the write lock of relation Idx in a transaction and commits it,
// writing nothing.
void LockInATransaction(TLocal& S, TQvlRltnIdx Idx) {
  TQvlCatalog& cat = S.Catalog();
  TQvlRltnIdxVector relations;
  relations[0] = Idx;
  relations[1] = -1;
  ASSERT_EQ(cat.BeginTransaction(), 0) << S.LastError();
  ASSERT_EQ(cat.AcquireWriteLocks(relations), 0) << S.LastError();
  cat.ReleaseWriteLocks(relations);
  ASSERT_EQ(cat.EndTransaction(true), 0) << S.LastError();
}

// A session that read the table's headers, then takes the write lock after
// another process freed chains and deleted a record, writes nothing of its
// own: the memo and blob headers and the record count it cached before must
// not go back over the others' (both database kinds; true: single file).
class StaleHeaderTest : public ::testing::TestWithParam<bool> {};

TEST_P(StaleHeaderTest, AWriteLockAfterOthersChangedTheTableKeepsTheirHeaders) {
  TFolder folder;
  const bool singleFile = GetParam();
  const String db = DbPath(folder, singleFile);
  TForkedChild clearing([&] {
    TQvlEngineScope engine;
    TLocal s;
    if (OpenStock(s, db) != 0) return 10;
    TQvlAccessor& acc = *s.Catalog().GetAccessor(1);
    if (acc.GotoRecord(1) != 0 || acc.Edit() != 0) return 11;
    if (acc.SetMemo(kNotiz, AnsiString()) != 0 || acc.SetBlob(kBild, AnsiString()) != 0) return 12;
    if (acc.Post() != 0) return 13;
    if (acc.GotoRecord(3) != 0 || acc.DeleteRecord() != 0) return 14;
    return s.Catalog().GetRelation(1)->GetRecordCount() == 2 ? 0 : 15;
  });
  ASSERT_EQ(RunInChild([&] {
              TQvlEngineScope engine;
              TLocal s;
              return CreateStock(s, db, singleFile, 3) == 0 ? 0 : 1;
            }),
            0);
  {
    TQvlEngineScope engine;
    TLocal s;
    ASSERT_EQ(OpenStock(s, db), 0) << s.LastError();
    ASSERT_EQ(clearing.Run(), 0);
    ASSERT_NO_FATAL_FAILURE(LockInATransaction(s, 1));
  }
  TQvlEngineScope engine;
  TLocal s;
  ASSERT_EQ(OpenStock(s, db), 0) << s.LastError();
  EXPECT_EQ(CheckRows(s), std::vector<std::string>{});
  EXPECT_EQ(s.Catalog().GetRelation(1)->GetRecordCount(), 2);
  ExpectValues(s, 2, "2.0");
}

// Opens Lager (Name with the index ByName, Menge) beside Stock; its relation
// index, or 0.
int16_t OpenLager(TLocal& S) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int16_t idx = S.Catalog().TryOpenTable(u"Lager", String(), kQvlRightsAccess, true, false);
    if (idx > 0) return idx;
  }
  return 0;
}

// Appends Count records named <Prefix><n> to Lager; 0 or the code.
int AppendToLager(TLocal& S, int16_t Idx, const std::string& Prefix, int32_t Count) {
  TQvlAccessor& acc = *S.Catalog().GetAccessor(Idx);
  for (int32_t n = 0; n < Count; ++n) {
    if (acc.Append() != 0) return 1;
    acc.SetAsStringW(1, platform::rtl::Utf8ToString(Prefix + std::to_string(n)), false);
    acc.WriteInt32(2, n, false);
    if (acc.Post() != 0) return 2;
  }
  return 0;
}

// The same for an index that another process grew: the page count the
// session cached must not cut the index file back.
TEST_P(StaleHeaderTest, AWriteLockAfterOthersGrewAnIndexKeepsIt) {
  TFolder folder;
  const bool singleFile = GetParam();
  const String db = DbPath(folder, singleFile);
  TForkedChild growing([&] {
    TQvlEngineScope engine;
    TLocal s;
    if (s.Open(db) != 0) return 10;
    const int16_t idx = OpenLager(s);
    if (idx <= 0) return 11;
    return AppendToLager(s, idx, "grown", 400) == 0 ? 0 : 12;
  });
  ASSERT_EQ(RunInChild([&] {
              TQvlEngineScope engine;
              TLocal s;
              if (CreateStock(s, db, singleFile, 1) != 0) return 1;
              TQvlColumnDefs columns;
              AddWide(columns, u"Name", 20);
              AddLongInt(columns, u"Menge");
              TQvlNamedDefs indexes;
              indexes.Add(std::make_unique<TQvlSortDef>(u"ByName", u"Name", false, false));
              if (s.Catalog().CreateTable(u"Lager", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns,
                                          nullptr, nullptr, nullptr, &indexes, TRelFieldsMode::rfmAll, nullptr) != 0) {
                return 2;
              }
              const int16_t idx = OpenLager(s);
              if (idx <= 0) return 3;
              if (CreateFullTextWithWords(s.Catalog(), idx, u"Name") != 0) return 4;
              return AppendToLager(s, idx, "first", 3) == 0 ? 0 : 5;
            }),
            0);
  {
    TQvlEngineScope engine;
    TLocal s;
    ASSERT_EQ(s.Open(db), 0) << s.LastError();
    const int16_t idx = OpenLager(s);
    ASSERT_GT(idx, 0) << s.LastError();
    auto* table = dynamic_cast<TQvlBaseTable*>(s.Catalog().GetRelation(idx));
    ASSERT_TRUE(table->CheckFullTextIndexOpen(1)) << s.LastError();
    ASSERT_EQ(growing.Run(), 0);
    ASSERT_NO_FATAL_FAILURE(LockInATransaction(s, idx));
  }
  TQvlEngineScope engine;
  TLocal s;
  ASSERT_EQ(s.Open(db), 0) << s.LastError();
  const int16_t idx = OpenLager(s);
  ASSERT_GT(idx, 0) << s.LastError();
  EXPECT_EQ(CheckRows(s, idx), std::vector<std::string>{});
  EXPECT_EQ(s.Catalog().GetRelation(idx)->GetRecordCount(), 403);
}

// ---------------------------------------------------------------- id-keyed tables

// Every record of an id-keyed Stock gives through the accessor the memo,
// the blob and the number it was written with, in the session that wrote
// them and in the next one, before any transaction.
TEST(KeyedChainTest, TheAccessorReadsEveryRecordsMemoAndBlob) {
  for (const bool singleFile : {false, true}) {
    SCOPED_TRACE(singleFile ? "single file" : "directory");
    TFolder folder;
    const String db = DbPath(folder, singleFile);
    TQvlEngineScope engine;
    const auto expectRecords = [](TLocal& S) {
      TQvlAccessor& acc = *S.Catalog().GetAccessor(1);
      for (int32_t r = 1; r <= 3; ++r) {
        SCOPED_TRACE(r);
        ASSERT_EQ(acc.GotoRecord(r), 0) << S.LastError();
        String name;
        acc.GetAsString(1 + kKeyedShift, name);
        const std::string token = StringToUtf8(name) + ".0";
        AnsiString memo, blob;
        EXPECT_EQ(acc.GetMemo(kNotiz + kKeyedShift, memo, -1), 0) << S.LastError();
        EXPECT_EQ(acc.GetBlob(kBild + kKeyedShift, blob, -1), 0) << S.LastError();
        EXPECT_TRUE(memo == MemoOf(token)) << "memo of " << token;
        EXPECT_TRUE(blob == BlobOf(token)) << "blob of " << token;
      }
    };
    {
      TLocal s;
      ASSERT_EQ(CreateStock(s, db, singleFile, 3, true), 0) << s.LastError();
      expectRecords(s);
    }
    TLocal s;
    ASSERT_EQ(OpenStock(s, db), 0) << s.LastError();
    expectRecords(s);
  }
}

// Ids of an id-keyed Stock have gaps once a record is deleted: going to a
// deleted id is refused and leaves the accessor where it was, so no read
// shows another record's values under that id.
TEST(KeyedChainTest, GoingToADeletedIdIsRefused) {
  TFolder folder;
  const String db = DbPath(folder, false);
  TQvlEngineScope engine;
  TLocal s;
  ASSERT_EQ(CreateStock(s, db, false, 3, true), 0) << s.LastError();
  TQvlAccessor& acc = *s.Catalog().GetAccessor(1);
  ASSERT_EQ(acc.GotoRecord(2), 0) << s.LastError();
  ASSERT_EQ(acc.DeleteRecord(), 0) << s.LastError();
  ASSERT_EQ(acc.GotoRecord(1), 0) << s.LastError();
  EXPECT_EQ(acc.GotoRecord(2), kQvlNoRecord);
  String name;
  acc.GetAsString(1 + kKeyedShift, name);
  EXPECT_EQ(StringToUtf8(name), "1");
  ASSERT_EQ(acc.GotoRecord(3), 0) << s.LastError();
  acc.GetAsString(1 + kKeyedShift, name);
  EXPECT_EQ(StringToUtf8(name), "3");
}

// The container-write sweep over an id-keyed Stock, whose data file is a
// B+ tree: a writer killed at any write while it replaces the memos and
// blobs of records 1 and 2 in a transaction (commit or rollback) leaves
// the records under their ids with one whole version each, chains the next
// process writes beside, and a clean table check.
TEST(KeyedChainKillTest, AWriterKilledAtAnyContainerWriteLeavesTheRecordsUnderTheirIds) {
  TFolder folder;
  const String db = DbPath(folder, true);
  // Three records; record 3 got new values in a committed transaction,
  // whose commit freed its old chains.
  // A new database beside no files of the last one (its lock file names the
  // killed session).
  const auto create = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path(u""))) std::filesystem::remove(entry);
    return RunInChild([&] {
      TQvlEngineScope engine;
      TLocal s;
      if (CreateStock(s, db, true, 3, true) != 0) return 1;
      TQvlCatalog& cat = s.Catalog();
      if (cat.BeginTransaction() != 0 || Replace(*cat.GetAccessor(1), 3, "3.1", 0, kKeyedShift) != 0) {
        std::fprintf(stderr, "%s\n", s.LastError().c_str());
        return 2;
      }
      return cat.EndTransaction(true) == 0 ? 0 : 3;
    });
  };
  // Every tenth write from a random first one by default (a few seconds),
  // every write with QVL_LONG_TESTS.
  const int32_t step = std::getenv("QVL_LONG_TESTS") == nullptr ? 10 : 1;
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    ASSERT_EQ(create(), 0);
    const int32_t writes = RunInChild([&] { return ReplaceTwoAndDie(db, "k", commit, 0, kKeyedShift); });
    ASSERT_GT(writes, 5);
    ASSERT_LT(writes, 199);
    const int32_t first = 1 + static_cast<int32_t>(std::random_device()() % static_cast<uint32_t>(step));
    for (int32_t killAt = first; killAt <= writes; killAt += step) {
      SCOPED_TRACE(killAt);
      ASSERT_EQ(create(), 0);
      const int died = RunInChild([&] { return ReplaceTwoAndDie(db, "k", commit, killAt, kKeyedShift); });
      ASSERT_LT(died, 200);
      ASSERT_EQ(RunInChild([&] { return ReplaceAfterKill(db, "after", kKeyedShift); }), 0);
    }
  }
}

// ---------------------------------------------------------------- every write of two tables

// A transaction over an id-keyed or heap Stock with a full-text index on
// its memo (whose dictionary is a third table) and a heap Stock2, killed
// at writes of its commit, its rollback (nothing flushed before), its
// flushes, or of the recovery of what a killed one left: the next process
// finds both tables wholly as before or wholly as after, a clean check of
// each, and can write.
enum class TSweepPhase { spCommit, spRollback, spFlush, spRecovery };

struct TSweep {
  bool SingleFile;
  bool Keyed;
  TSweepPhase Phase;
};

// Counts the writes into the database's files from the moment Counting is
// set, and dies at write KillAt (0: never).
struct TWriteCounter {
  int32_t KillAt = 0;
  int32_t Writes = 0;
  bool Counting = false;
  void Count() {
    if (Counting && ++Writes == KillAt) raise(SIGKILL);
  }
};

// The files of a folder database, each write counted.
class TCountedFolder : public TmkOSFileSystem {
 public:
  explicit TCountedFolder(TWriteCounter& Counter) : FCounter(Counter) {}
  bool FileWriteGathered(int32_t Handle, int64_t Pos, std::span<const TmkWriteBuffer> Buffers) override {
    return TmkFileSystem::FileWriteGathered(Handle, Pos, Buffers);
  }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    FCounter.Count();
    return TmkOSFileSystem::FileWrite(Handle, Pos, Data, Count);
  }

 private:
  TWriteCounter& FCounter;
};

constexpr int32_t kSweepRecords = 8;
// The relation numbers that OpenCounted gives the tables: Stock2 first, as
// Stock's recovery may open its full-text dictionary.
constexpr TQvlRltnIdx kStock2 = 1;
constexpr TQvlRltnIdx kStock = 2;

// Opens the database with Counter watching its writes, then Stock and
// Stock2; 0 or an exit code.
int OpenCounted(TLocal& S, const String& Db, bool SingleFile, TWriteCounter& Counter) {
  if (!SingleFile) {
    auto files = std::make_unique<TCountedFolder>(Counter);
    files->SetBaseDirectory(Db);
    GetPageManager().AddFileSystem(Db, std::move(files));
  }
  if (S.Open(Db) != 0) return 10;
  if (SingleFile) {
    auto* container = dynamic_cast<TmkCompoundFileIntf*>(S.Services().DataFileSystem());
    if (container == nullptr) return 11;
    container->Impl()->SetWriteHook([&Counter] { Counter.Count(); });
  } else if (dynamic_cast<TCountedFolder*>(S.Services().DataFileSystem()) == nullptr) {
    return 12;
  }
  for (const TQvlRltnIdx idx : {kStock2, kStock}) {
    const String name = idx == kStock ? u"Stock" : u"Stock2";
    for (int attempt = 0; S.Catalog().TryOpenTable(name, String(), kQvlRightsAccess, true, false) != idx; ++attempt) {
      if (attempt == 5) {
        std::fprintf(stderr, "%s\n", S.LastError().c_str());
        return 13;
      }
    }
  }
  return 0;
}

// The database: Stock (keyed or not) and Stock2 of kSweepRecords records,
// and Stock's full-text index on Notiz over the dictionary Words.
int16_t CreateSweepTables(TLocal& S, const String& Db, const TSweep& Sweep) {
  if (const int16_t rc = CreateStock(S, Db, Sweep.SingleFile, kSweepRecords, Sweep.Keyed); rc != 0) return rc;
  TQvlCatalog& cat = S.Catalog();
  if (const int16_t rc = CreateHeapStock(cat, u"Stock2"); rc != 0) return rc;
  const int16_t stock2 = cat.TryOpenTable(u"Stock2", String(), kQvlRightsAccess, true, false);
  if (stock2 <= 0) return -1;
  TQvlAccessor& acc = *cat.GetAccessor(stock2);
  for (int32_t n = 1; n <= kSweepRecords; ++n) {
    if (const int16_t rc = acc.Append(); rc != 0) return rc;
    acc.SetAsStringW(1, IntToStr(n), false);
    acc.WriteInt32(kMenge, 0, false);
    if (const int16_t rc = acc.SetMemo(kNotiz, MemoOf("s" + std::to_string(n))); rc != 0) return rc;
    if (const int16_t rc = acc.SetBlob(kBild, BlobOf("s" + std::to_string(n))); rc != 0) return rc;
    if (const int16_t rc = acc.Post(); rc != 0) return rc;
  }
  // CreateStock opened Stock first.
  return CreateFullTextWithWords(cat, 1, u"Notiz");
}

// The transaction's changes in both tables: new values for records 1 and
// 2, record 4 twice, a new record, record 3 deleted; with Flush, the pages
// reach the files after each step. 0 or an exit code.
int SweepChanges(TLocal& S, bool Keyed, bool Flush) {
  TQvlCatalog& cat = S.Catalog();
  for (const TQvlRltnIdx idx : {kStock, kStock2}) {
    const int16_t shift = idx == kStock && Keyed ? kKeyedShift : 0;
    TQvlAccessor& acc = *cat.GetAccessor(idx);
    auto* table = dynamic_cast<TQvlBaseTable*>(cat.GetRelation(idx));
    const auto flushed = [&] { return !Flush || table->Flush(false) == 0; };
    if (Replace(acc, 1, "t1", 1, shift) != 0 || Replace(acc, 2, "t2", 2, shift) != 0 || !flushed()) return 30;
    if (Replace(acc, 4, "t4", 4, shift) != 0 || Replace(acc, 4, "t4 again", 44, shift) != 0 || !flushed()) return 31;
    if (acc.Append() != 0) return 32;
    acc.SetAsStringW(1 + shift, u"neu", false);
    acc.WriteInt32(kMenge + shift, 9, false);
    if (acc.SetMemo(kNotiz + shift, MemoOf("added")) != 0 || acc.SetBlob(kBild + shift, BlobOf("added")) != 0) return 33;
    if (acc.Post() != 0 || !flushed()) return 34;
    if (acc.GotoRecord(3) != 0 || acc.DeleteRecord() != 0 || !flushed()) return 35;
  }
  return 0;
}

// The victim's exit code when it was to die and did not.
constexpr int kLived = 22;

// The victim: its part of the phase, dying at write KillAt of it. When it
// lives it writes its write count to CountFile; 0 or an exit code.
int SweepVictim(const String& Db, const TSweep& Sweep, int32_t KillAt, const String& CountFile) {
  TQvlEngineScope engine;
  TLocal s;
  TWriteCounter counter;
  counter.KillAt = KillAt;
  counter.Counting = Sweep.Phase == TSweepPhase::spRecovery;
  if (const int rc = OpenCounted(s, Db, Sweep.SingleFile, counter); rc != 0) return rc;
  if (Sweep.Phase != TSweepPhase::spRecovery) {
    TQvlCatalog& cat = s.Catalog();
    if (cat.BeginTransaction() != 0) return 20;
    counter.Counting = Sweep.Phase == TSweepPhase::spFlush;
    if (const int rc = SweepChanges(s, Sweep.Keyed, Sweep.Phase == TSweepPhase::spFlush); rc != 0) {
      std::fprintf(stderr, "%s\n", s.LastError().c_str());
      return rc;
    }
    counter.Counting = true;
    if (Sweep.Phase == TSweepPhase::spCommit || Sweep.Phase == TSweepPhase::spRollback) {
      if (cat.EndTransaction(Sweep.Phase == TSweepPhase::spCommit) != 0) return 21;
    }
  }
  if (KillAt > 0) return kLived;
  std::ofstream(StringToUtf8(CountFile)) << counter.Writes;
  // A flushed transaction is left as a killed process leaves it.
  if (Sweep.Phase == TSweepPhase::spFlush) _exit(0);
  return 0;
}

// A process that leaves a transaction of flushed changes behind.
int LeaveSweepTransaction(const String& Db, const TSweep& Sweep) {
  TQvlEngineScope engine;
  TLocal s;
  TWriteCounter counter;
  if (const int rc = OpenCounted(s, Db, Sweep.SingleFile, counter); rc != 0) return rc;
  if (s.Catalog().BeginTransaction() != 0) return 20;
  if (const int rc = SweepChanges(s, Sweep.Keyed, true); rc != 0) return rc;
  raise(SIGKILL);
  return 23;
}

// Every record of a table in its native order: its bytes without the
// chain numbers, its memo and its blob.
std::vector<std::string> TableImage(TLocal& S, TQvlRltnIdx Idx, int16_t Shift) {
  std::vector<std::string> image;
  auto& table = dynamic_cast<TQvlBaseTable&>(*S.Catalog().GetRelation(Idx));
  std::vector<uint8_t> record(static_cast<size_t>(table.RecordSize()));
  for (int32_t r = table.GetFirstRecordNo(); r > 0; r = table.GetNextRecordNo(r)) {
    if (table.ReadRecord(r, record.data()) != 0) return {"unreadable"};
    AnsiString memo, blob;
    int32_t block = 0;
    table.GetBlockIdx(record.data(), kNotiz + Shift, block);
    EXPECT_EQ(table.ReadMemoString(kNotiz + Shift, block, -1, false, memo), 0) << "record " << r;
    table.SetBlockIdx(record.data(), kNotiz + Shift, 0);
    table.GetBlockIdx(record.data(), kBild + Shift, block);
    EXPECT_EQ(table.ReadBlobData(kBild + Shift, block, blob), 0) << "record " << r;
    table.SetBlockIdx(record.data(), kBild + Shift, 0);
    image.push_back(std::to_string(r) + "|" + std::string(record.begin(), record.end()) + "|" + memo + "|" + blob);
  }
  return image;
}

class JournalSweepTest : public ::testing::TestWithParam<TSweep> {
 protected:
  const TSweep& Sweep() const { return GetParam(); }
  String Db() const { return DbPath(Folder, Sweep().SingleFile); }
  int16_t Shift() const { return Sweep().Keyed ? kKeyedShift : 0; }
  std::filesystem::path Saved() const { return StringToUtf8(Spare.Dir + u"files"); }
  void Snapshot() {
    std::filesystem::remove_all(Saved());
    std::filesystem::copy(Folder.Path(u""), Saved(), std::filesystem::copy_options::recursive);
  }
  void Restore() {
    for (const auto& entry : std::filesystem::directory_iterator(Folder.Path(u""))) std::filesystem::remove_all(entry);
    std::filesystem::copy(Saved(), Folder.Path(u""), std::filesystem::copy_options::recursive);
  }
  // Both tables' images after a clean check of each; then a transaction
  // over both that must commit.
  std::vector<std::string> Inspect() {
    TQvlEngineScope engine;
    TLocal s;
    TWriteCounter counter;
    EXPECT_EQ(OpenCounted(s, Db(), Sweep().SingleFile, counter), 0) << s.LastError();
    if (::testing::Test::HasFailure()) return {};
    std::vector<std::string> image = TableImage(s, kStock, Shift());
    for (const std::string& row : TableImage(s, kStock2, 0)) image.push_back("2:" + row);
    EXPECT_EQ(CheckRows(s, kStock), std::vector<std::string>{});
    EXPECT_EQ(CheckRows(s, kStock2), std::vector<std::string>{});
    TQvlCatalog& cat = s.Catalog();
    EXPECT_EQ(cat.BeginTransaction(), 0);
    EXPECT_EQ(Replace(*cat.GetAccessor(kStock), 1, "next", 5, Shift()), 0) << s.LastError();
    EXPECT_EQ(Replace(*cat.GetAccessor(kStock2), 1, "next", 5), 0) << s.LastError();
    EXPECT_EQ(cat.EndTransaction(false), 0) << s.LastError();
    return image;
  }

  TFolder Folder;
  TFolder Spare;
};

TEST_P(JournalSweepTest, AKilledWriteLeavesBothTablesWholeCleanAndWritable) {
  ASSERT_EQ(RunInChild([this] {
              TQvlEngineScope engine;
              TLocal s;
              const int16_t rc = CreateSweepTables(s, Db(), Sweep());
              if (rc != 0) std::fprintf(stderr, "%d %s\n", rc, s.LastError().c_str());
              return rc == 0 ? 0 : 1;
            }),
            0);
  const std::vector<std::string> before = Inspect();
  ASSERT_FALSE(HasFailure());
  Snapshot();
  // The new state: the transaction committed.
  TSweep commit = Sweep();
  commit.Phase = TSweepPhase::spCommit;
  const String countFile = Spare.Dir + u"count";
  ASSERT_EQ(RunInChild([&] { return SweepVictim(Db(), commit, 0, countFile); }), 0);
  const std::vector<std::string> after = Inspect();
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(after, before);
  Restore();
  if (Sweep().Phase == TSweepPhase::spRecovery) {
    ASSERT_EQ(RunInChild([this] { return LeaveSweepTransaction(Db(), Sweep()); }), -1);
    Snapshot();
  }
  ASSERT_EQ(RunInChild([&] { return SweepVictim(Db(), Sweep(), 0, countFile); }), 0);
  int32_t writes = 0;
  std::ifstream(StringToUtf8(countFile)) >> writes;
  ASSERT_GT(writes, 3);
  // The first and last two writes and a spread of the others; every one
  // with QVL_LONG_TESTS set.
  const bool every = std::getenv("QVL_LONG_TESTS") != nullptr;
  const int32_t step = every ? 1 : std::max(1, writes / 5);
  for (int32_t at = 1; at <= writes; ++at) {
    if (!every && at > 2 && at < writes - 1 && at % step != 0) continue;
    SCOPED_TRACE("killed at write " + std::to_string(at) + " of " + std::to_string(writes));
    Restore();
    // A run may need fewer writes than the one counted and live.
    const int died = RunInChild([&] { return SweepVictim(Db(), Sweep(), at, String()); });
    ASSERT_TRUE(died == -1 || died == kLived) << died;
    const std::vector<std::string> image = Inspect();
    const bool committable = Sweep().Phase == TSweepPhase::spCommit;
    EXPECT_TRUE(image == before || (committable && image == after));
    if (died == kLived) {
      EXPECT_TRUE(image == (committable ? after : before));
    }
    if (HasFailure()) break;
  }
}

std::string SweepName(const ::testing::TestParamInfo<TSweep>& Info) {
  static const char* const kPhases[] = {"Commit", "Rollback", "Flush", "Recovery"};
  return std::string(Info.param.SingleFile ? "SingleFile" : "Directory") + (Info.param.Keyed ? "Keyed" : "Heap") +
         kPhases[static_cast<int>(Info.param.Phase)];
}

std::vector<TSweep> AllSweeps() {
  std::vector<TSweep> sweeps;
  for (const bool single : {false, true}) {
    for (const bool keyed : {false, true}) {
      for (const TSweepPhase phase :
           {TSweepPhase::spCommit, TSweepPhase::spRollback, TSweepPhase::spFlush, TSweepPhase::spRecovery}) {
        sweeps.push_back({single, keyed, phase});
      }
    }
  }
  return sweeps;
}

INSTANTIATE_TEST_SUITE_P(Kinds, JournalSweepTest, ::testing::ValuesIn(AllSweeps()), SweepName);

INSTANTIATE_TEST_SUITE_P(Kinds, ChainTransactionTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });
INSTANTIATE_TEST_SUITE_P(Kinds, ChainProcessesTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });
INSTANTIATE_TEST_SUITE_P(Kinds, ChainRecoveryTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });
INSTANTIATE_TEST_SUITE_P(Kinds, StaleHeaderTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

}  // namespace chains
}  // namespace
}  // namespace engine::catalog_test

