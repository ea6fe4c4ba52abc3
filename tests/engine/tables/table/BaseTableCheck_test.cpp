// The base table's self-check: report rows for memo chains, indexes and the
// progress callback, exact texts and statuses for each kind of damaged
// chain, and a seeded damage sweep over the memo, blob and index files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "engine/storage/index/QvlIndexFile.h"
#include "tests/engine/tables/table/TableFixture.h"
#include "tests/support/DamageSweep.h"

namespace engine::table_test {
namespace {

using platform::rtl::StringToAnsi;

// Builds a three-record table with a memo, a blob and an index, breaks one of its files and
// compares what the check reports. Damage is done either through the open table's own file objects
// between BeginWrite and EndWrite, or on the raw bytes while the table is closed. Check and
// CheckBlockedBinaryFile write their findings as records into a second table, Report, which Rows
// reads back as TRow values. Rows accumulate in Report, so a test that needs an empty one starts
// from a fresh SetUp.
constexpr int16_t kMemoCheck = 7;
constexpr int16_t kBlobCheck = 11;
// Block n of the memo file starts at byte n * 256, and its first four bytes link to the next block
// of the chain. Block 0 is the header, with the head of the free list at offset 0 and the block
// count at offset 4.
constexpr int32_t kMemoBlock = 256;

// The members follow columns 1 to 5 of the report table. Comparing vectors of rows therefore
// checks the order of the findings as well as their content.
struct TRow {
  String Table;
  int ObjectType = 0;
  String Object;
  int Severity = 0;
  String Text;
  bool operator==(const TRow&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to show rows in failure
// messages, which would otherwise be a dump of bytes.
void PrintTo(const TRow& Row, std::ostream* Out) {
  *Out << "{" << StringToUtf8(Row.Table) << ", " << Row.ObjectType << ", " << StringToUtf8(Row.Object) << ", "
       << Row.Severity << ", \"" << StringToUtf8(Row.Text) << "\"}";
}

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they rely on the bytes.
std::vector<uint8_t> ReadBytes(const String& Path) {
  std::ifstream in(StringToUtf8(Path), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const String& Path, const std::vector<uint8_t>& Bytes) {
  // Truncating makes the file exactly as long as Bytes, also when it was longer before.
  std::ofstream out(StringToUtf8(Path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// Writes a little-endian Int32 into a closed file.
void PokeInt32(const String& Path, int64_t Offset, int32_t Value) {
  std::vector<uint8_t> bytes = ReadBytes(Path);
  // The copy below overwrites bytes in place and never grows the vector, so all four must lie
  // inside the file.
  ASSERT_LE(static_cast<size_t>(Offset) + 4, bytes.size());
  const std::vector<uint8_t> le = qvl_test::LE(Value, 4);
  std::copy(le.begin(), le.end(), bytes.begin() + Offset);
  WriteBytes(Path, bytes);
}

class BaseTableCheckTest : public ::testing::Test {
 public:
  // Also called by hand for each case of the damaged-chain test, so it must be able to build
  // everything again in an empty folder.
  void SetUp() override {
    platform::rtl::RandSeed(17);
    CreateCheckReport(A, u"Report.qvlt");
    {
      auto stock = A.Table(u"Stock.qvlt");
      stock->SetLevel(6);
      stock->SetCapacity(100);
      AddColumnOk(*stock, u"Name", kQvlTypeString, 20);
      AddColumnOk(*stock, u"Menge", kQvlTypeLongInt);
      AddColumnOk(*stock, u"Notiz", kQvlTypeMemo);
      AddColumnOk(*stock, u"Bild", kQvlTypeBlob);
      ASSERT_EQ(stock->NewFile(A.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
      stock->Close();
    }
    Report = A.Open(u"Report.qvlt");
    Table = A.Open(u"Stock.qvlt");
    ASSERT_TRUE(Report && Table);
    // Record 2's memo spans blocks 2 to 4 (252 text bytes a block), its
    // blob two 4096-byte blocks.
    Append(u"Anna", 1, "alpha", "");
    Append(u"Bert", 2, AnsiString(600, 'b'), AnsiString(5000, 'x'));
    // Anna's memo took block 1 and Bert's 2 to 4, so this one gets block 5 and the next new chain
    // starts at 6. The tests below count on these numbers.
    Append(u"Cleo", 3, "gamma", "tiny");
    // Made after the appends, so the index is built from three existing records.
    ASSERT_GE(Table->CreateUserIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc()), 0);
  }

  void Append(const String& Name, int32_t Menge, const AnsiString& Memo, const AnsiString& Blob) {
    std::vector<uint8_t> record(static_cast<size_t>(Table->RecordSize()));
    ASSERT_EQ(Table->InitRecord(record.data(), false), 0);
    Table->SetAnsiString(record.data(), 1, StringToAnsi(Name), false);
    Table->SetInt32(record.data(), 2, Menge, false);
    TQvlBlobDataList blobs;
    // An empty text gets no entry at all, so the record is appended without a memo or blob in that
    // field.
    if (!Memo.empty()) blobs.push_back({3, Memo, String()});
    if (!Blob.empty()) blobs.push_back({4, Blob, String()});
    ASSERT_GT(Table->AppendRecord(record.data(), blobs), 0) << StringToUtf8(A.Services.LastErrorMsg());
  }

  // Sets the memo block number of record RecNo straight in the data file.
  void SetMemoBlock(int32_t RecNo, int32_t Block) {
    std::vector<uint8_t> record(static_cast<size_t>(Table->RecordSize()));
    ASSERT_EQ(Table->BeginWrite(true), 0);
    // Reading and writing through DataFile changes just the number stored in the record. The memo
    // file keeps its chains as they were, which is what creates the mismatch to be found.
    ASSERT_EQ(Table->DataFile()->ReadRecord(RecNo, record.data()), 0);
    Table->SetBlockIdx(record.data(), 3, Block);
    ASSERT_EQ(Table->DataFile()->WriteRecord(RecNo, record.data()), 0);
    Table->EndWrite();
    ASSERT_EQ(Table->Flush(false), 0);
  }

  // Closes the table, lets Change edit its files and opens it again.
  template <class F>
  void WhileClosed(F&& Change) {
    // The table must be gone before Change runs, since Change rewrites or removes whole files
    // under it. Report stays open throughout.
    Table.reset();
    Change();
    Table = A.Open(u"Stock.qvlt");
    ASSERT_TRUE(Table);
  }

  std::vector<TRow> Rows() {
    std::vector<TRow> rows;
    std::vector<uint8_t> record(static_cast<size_t>(Report->RecordSize()));
    for (int32_t r = 1; r <= Report->GetRecordCount(); ++r) {
      EXPECT_EQ(Report->ReadRecord(r, record.data()), 0);
      TRow row;
      uint8_t value = 0;
      Report->GetAsStringW(record.data(), 1, row.Table);
      Report->GetUInt8(record.data(), 2, value);
      row.ObjectType = value;
      Report->GetAsStringW(record.data(), 3, row.Object);
      Report->GetUInt8(record.data(), 4, value);
      row.Severity = value;
      Report->GetAsStringW(record.data(), 5, row.Text);
      rows.push_back(row);
    }
    return rows;
  }

  String Memo() const { return Folder.Dir + u"/Stock.qvlm"; }
  // Object type 4 stands for the memo file in these rows, while index rows carry 3.
  TRow MemoRow(int Severity, const String& Text) const { return {Table->StdName(), 4, u"Memo", Severity, Text}; }

  // Members are destroyed in reverse order: the tables first, then the session they were opened
  // through, and the folder last.
  TTableFolder Folder;
  TSession A{Folder.Dir, 1, 101};
  std::unique_ptr<TQvlBaseTable> Report;
  std::unique_ptr<TQvlBaseTable> Table;
};

TEST_F(BaseTableCheckTest, AHealthyTableYieldsNoRows) {
  EXPECT_EQ(Table->Check(Report.get(), TQvlProgressFunc()), 0);
  EXPECT_EQ(Rows(), std::vector<TRow>{});
  // Status 2 without rows is the result for a healthy file. A wrong block count in the header
  // gives 2 as well, so only the rows tell the two apart.
  EXPECT_EQ(Table->CheckBlockedBinaryFile(Report.get(), kMemoCheck, *Table->Memo()), 2);
  EXPECT_EQ(Table->CheckBlockedBinaryFile(Report.get(), kBlobCheck, *Table->Blob()), 2);
  EXPECT_EQ(Table->CountReadLocks(), 0);
  EXPECT_EQ(Rows(), std::vector<TRow>{});
}

TEST_F(BaseTableCheckTest, WithoutAReportRelationNothingIsWritten) {
  SetMemoBlock(2, 1);
  // Check answers 0 although the table is damaged: findings go to the report, not into its result.
  // CheckBlockedBinaryFile does tell them in its status, here 7 because records 1 and 2 both start
  // at block 1.
  EXPECT_EQ(Table->Check(nullptr, TQvlProgressFunc()), 0);
  EXPECT_EQ(Table->CheckBlockedBinaryFile(nullptr, kMemoCheck, *Table->Memo()), 7);
  EXPECT_EQ(Report->GetRecordCount(), 0);
}

TEST_F(BaseTableCheckTest, AnIndexMissingOneKeyIsShortAndIncomplete) {
  const TQvlIndexNo slot = static_cast<TQvlIndexNo>(Table->DecodeAccessName(u"ByName"));
  ASSERT_GE(slot, 0);
  ASSERT_TRUE(Table->CheckIndexOpen(slot, false));
  TQvlIndexFile& index = *Table->GetIndexFile(slot);
  std::vector<uint8_t> entry(static_cast<size_t>(index.IndSize()));
  ASSERT_GT(entry.size(), 4u);
  ASSERT_EQ(Table->BeginWrite(true), 0);
  ASSERT_EQ(Table->FindFirstIndexInfo(slot, entry.data()), 0);
  // Removes the entry from the index file alone. Its record stays, which leaves two entries for
  // three records and gives both rows expected below.
  ASSERT_EQ(index.Loesche_Index(entry.data()), 0);
  Table->EndWrite();
  ASSERT_EQ(Table->Flush(false), 0);

  EXPECT_EQ(Table->Check(Report.get(), TQvlProgressFunc()), 0);
  const String t = Table->StdName();
  EXPECT_EQ(Rows(), (std::vector<TRow>{{t, 3, u"ByName", 2, u"Index has wrong number of items"},
                                       {t, 3, u"ByName", 1, u"Index does not include all table records"}}));
}

TEST_F(BaseTableCheckTest, AnIndexWhoseFileIsGoneCannotBeFound) {
  WhileClosed([&] { ASSERT_TRUE(std::filesystem::remove(StringToUtf8(Folder.Dir + u"/Stock!ByName.qvli"))); });
  std::vector<std::pair<int32_t, int32_t>> calls;
  const TQvlProgressFunc count = [&](int32_t Done, int32_t Total) -> int16_t {
    calls.push_back({Done, Total});
    return 0;
  };
  EXPECT_EQ(Table->Check(Report.get(), count), 0);
  EXPECT_EQ(Rows(), (std::vector<TRow>{{Table->StdName(), 3, u"ByName", 1, u"Index cannot be found"}}));
  // The three objects are the index, the memo file and the blob file, so the count still reaches 3
  // of 3 with the index file missing.
  EXPECT_EQ(calls.back(), (std::pair<int32_t, int32_t>{3, 3})) << "the index still counts as an object";
}

TEST_F(BaseTableCheckTest, TwoRecordsOnOneMemoChainReportTheSecond) {
  // Block 2 is the head of record 2's chain. Records are walked in order, so record 3 is the one
  // that meets a block already in use.
  SetMemoBlock(3, 2);
  EXPECT_EQ(Table->CheckBlockedBinaryFile(Report.get(), kMemoCheck, *Table->Memo()), 7);
  // Record 3's own chain (block 5) is now used by nobody, but the worse
  // finding keeps the leak test from running.
  EXPECT_EQ(Rows(), (std::vector<TRow>{MemoRow(2, u"Record 3, field Notiz - Block is used twice.")}));
}

TEST_F(BaseTableCheckTest, EachDamagedChainHasItsTextAndStatus) {
  struct TCase {
    const char* Name;
    std::function<void(BaseTableCheckTest&)> Damage;
    int16_t Status;
    std::vector<TRow> Rows;
  };
  // Taken before the loop destroys this table; each rebuilt table has the same name, so the
  // expected rows stay right.
  const String t = Table->StdName();
  // Pokes are at block * 256. Writing 5 at 3 * 256 = 768, for example, turns record 2's chain from
  // 2, 3, 4 into 2, 3, 5, and record 3 then finds its own block 5 taken. Likewise a free list head
  // of 3 points into the middle of record 2's chain.
  const std::vector<TCase> cases = {
      {"pointer past the file", [](BaseTableCheckTest& T) { T.SetMemoBlock(1, 99); }, 5,
       {{t, 4, u"Memo", 2, u"Record 1, field Notiz - Points to non-existing block."}}},
      {"negative pointer", [](BaseTableCheckTest& T) { T.SetMemoBlock(1, -4); }, 5,
       {{t, 4, u"Memo", 2, u"Record 1, field Notiz - Points to non-existing block."}}},
      {"link out of range",
       [](BaseTableCheckTest& T) { T.WhileClosed([&] { PokeInt32(T.Memo(), 2 * kMemoBlock, 1000); }); }, 5,
       {{t, 4, u"Memo", 2, u"Record 2, field Notiz - Invalid block in chain."}}},
      {"free list into a chain",
       [](BaseTableCheckTest& T) { T.WhileClosed([&] { PokeInt32(T.Memo(), 0, 3); }); }, 6,
       {{t, 4, u"Memo", 2, u"Record 2, field Notiz - Chain contains unused block."}}},
      {"chain into another chain",
       [](BaseTableCheckTest& T) { T.WhileClosed([&] { PokeInt32(T.Memo(), 3 * kMemoBlock, 5); }); }, 7,
       {{t, 4, u"Memo", 2, u"Record 3, field Notiz - Block is used twice."}}},
      {"leaked chain",
       [](BaseTableCheckTest& T) {
         ASSERT_EQ(T.Table->BeginWrite(true), 0);
         // Starts a new chain that no record is given the number of, so block 6 is neither in use
         // nor free.
         EXPECT_EQ(T.Table->Memo()->WriteString(0, "loose"), 6);
         T.Table->EndWrite();
         ASSERT_EQ(T.Table->Flush(false), 0);
       },
       3, {{t, 4, u"Memo", 1, u"Unused block not in freelist"}}},
      {"free list in a circle",
       [](BaseTableCheckTest& T) {
         ASSERT_EQ(T.Table->BeginWrite(true), 0);
         const int32_t block = T.Table->Memo()->WriteString(0, "loose");
         // Freeing the chain makes block 6 the only member of the free list. Linking it to itself
         // at 6 * 256 = 1536 then closes the circle.
         EXPECT_EQ(T.Table->Memo()->FreeBlockChain(block), 0);
         T.Table->EndWrite();
         ASSERT_EQ(T.Table->Flush(false), 0);
         T.WhileClosed([&] { PokeInt32(T.Memo(), 6 * kMemoBlock, 6); });
       },
       4, {{t, 4, u"Memo", 1, u"Freelist contains cycles"}}},
      {"header past the file's end",
       [](BaseTableCheckTest& T) { T.WhileClosed([&] { PokeInt32(T.Memo(), 4, 100000); }); }, 2,
       {{t, 4, u"Memo", 1, u"Wrong block count"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both tables must be closed before the folder under them is deleted. SetUp then builds new
    // files, so no case sees the damage or the rows of the one before.
    Report.reset();
    Table.reset();
    std::filesystem::remove_all(StringToUtf8(Folder.Dir));
    std::filesystem::create_directories(StringToUtf8(Folder.Dir));
    SetUp();
    c.Damage(*this);
    EXPECT_EQ(Table->CheckBlockedBinaryFile(Report.get(), kMemoCheck, *Table->Memo()), c.Status);
    EXPECT_EQ(Rows(), c.Rows);
    EXPECT_EQ(Table->CountReadLocks(), 0);
  }
}

TEST_F(BaseTableCheckTest, ABlobCheckOfATableWithoutBlobsDoesNothing) {
  auto plain = A.Table(u"Plain.qvlt");
  plain->SetLevel(6);
  plain->SetCapacity(10);
  AddColumnOk(*plain, u"Notiz", kQvlTypeMemo);
  ASSERT_EQ(plain->NewFile(A.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
  // The table has no blob file to pass, so its memo file is given with the blob check. With no
  // blob column to follow, the answer is the healthy status and no row.
  EXPECT_EQ(plain->CheckBlockedBinaryFile(Report.get(), kBlobCheck, *plain->Memo()), 2);
  EXPECT_EQ(Report->GetRecordCount(), 0);
}

TEST_F(BaseTableCheckTest, ProgressCountsEveryObjectAndOneStopsTheCheck) {
  std::vector<std::pair<int32_t, int32_t>> calls;
  const TQvlProgressFunc count = [&](int32_t Done, int32_t Total) -> int16_t {
    calls.push_back({Done, Total});
    return 0;
  };
  EXPECT_EQ(Table->Check(Report.get(), count), 0);
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{1, 3}, {2, 3}, {3, 3}}));

  // A damaged index would give rows, but the stop comes first.
  SetMemoBlock(1, 99);
  calls.clear();
  const TQvlProgressFunc stop = [&](int32_t Done, int32_t Total) -> int16_t {
    calls.push_back({Done, Total});
    // Any result other than 0 would do for a stop in the callback's terms used here; 0, as in the
    // counting callback above, lets the check go on.
    return 1;
  };
  EXPECT_EQ(Table->Check(Report.get(), stop), 0);
  EXPECT_EQ(calls.size(), 1u);
  // The memo finding is there although the very first call stops the check, so memo chains are
  // examined before that call. The stop itself is reported as a row of severity 0.
  EXPECT_EQ(Rows(), (std::vector<TRow>{MemoRow(2, u"Record 1, field Notiz - Points to non-existing block."),
                                       MemoRow(0, u"user terminated table analysis")}));
  EXPECT_EQ(Table->CountReadLocks(), 0);
}

// ---------------------------------------------------------------------------
// Damage

TEST_F(BaseTableCheckTest, SeededDamageSweepNeverCrashesOrHangs) {
  // Closed so that the files can be read whole here and overwritten for each case.
  Table.reset();
  const std::vector<String> files = {u"Stock.qvlm", u"Stock.qvlb", u"Stock!ByName.qvli"};
  std::vector<std::vector<uint8_t>> good;
  for (const String& f : files) good.push_back(ReadBytes(Folder.Dir + u"/" + f));
  // pick needs a range of at least one value, so an empty or missing file has to end the test
  // here.
  for (const auto& bytes : good) ASSERT_GT(bytes.size(), 0u);

  qvl_test::TWatchdog watchdog;
  const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(20261213u, 240);
  std::mt19937 rng = settings.Rng();
  const auto pick = [&](int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng); };
  int checked = 0;
  for (int i = 0; i < settings.Cases; ++i) {
    watchdog.Step(static_cast<uint64_t>(i) + 1);
    const size_t which = static_cast<size_t>(pick(3));
    const auto size = static_cast<int64_t>(good[which].size());
    const int32_t blockSize = which == 0 ? kMemoBlock : which == 1 ? 4096 : 8192;
    // A file shorter than one block still counts as one, which keeps pick(blocks) within its valid
    // range.
    const int64_t blocks = std::max<int64_t>(1, size / blockSize);
    qvl_test::TDamage damage;
    // One to three damages per case. Kind 0 is an entry without bytes, kind 1 a single random
    // byte, and kinds 2 and 3 put a 32-bit boundary value at offset 0 or 4 of a block.
    for (int64_t k = 1 + pick(3); k > 0; --k) {
      const int64_t kind = pick(4);
      if (kind == 0) {
        damage.push_back({pick(size), {}});
      } else if (kind == 1) {
        damage.push_back({pick(size), {static_cast<uint8_t>(pick(256))}});
      } else {
        // A link or size field at a block's start.
        const int32_t values[] = {0, -1, 1, 2, 3, static_cast<int32_t>(blocks), INT32_MAX, INT32_MIN};
        damage.push_back({pick(blocks) * blockSize + (kind == 2 ? 0 : 4), qvl_test::LE(values[pick(8)], 4)});
      }
    }
    if (settings.Verbose) std::fprintf(stderr, "case %d: %zu %s\n", i, which, qvl_test::Describe(damage).c_str());
    WriteBytes(Folder.Dir + u"/" + files[which], qvl_test::ApplyDamage(good[which], damage));
    auto table = A.Table(u"Stock.qvlt");
    // A damaged file may be refused on opening, which is a fair outcome; only tables that open and
    // set up go on to the check.
    if (table->Open(false) == 0 && table->Setup(false) == 0) {
      ++checked;
      try {
        EXPECT_GE(table->Check(Report.get(), TQvlProgressFunc()), 0)
            << "case " << i << " " << qvl_test::Describe(damage);
        EXPECT_GT(table->CheckBlockedBinaryFile(nullptr, kMemoCheck, *table->Memo()), -1000);
        EXPECT_EQ(table->CountReadLocks(), 0);
      } catch (const std::exception& e) {
        // Catching the exception here lets the sweep go on and names the case and its damage, so
        // it can be repeated.
        ADD_FAILURE() << "case " << i << " " << qvl_test::Describe(damage) << ": " << e.what();
      }
    }
    table.reset();
    // Puts the good bytes back once the table is closed, so damage never adds up from case to
    // case.
    WriteBytes(Folder.Dir + u"/" + files[which], good[which]);
  }
  // Guards against an empty sweep: more than half of the cases must get as far as the check, and
  // together they must leave at least one row.
  EXPECT_GT(checked, settings.Cases / 2);
  EXPECT_GT(Report->GetRecordCount(), 0);
}

}  // namespace
}  // namespace engine::table_test
