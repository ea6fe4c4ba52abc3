// Tests of the heap data file: records by number at every level, the storage
// size that follows the count, encrypted records, the old headers of levels 1
// to 4 (hand-built fixtures and round trips), record-count repair, duplicate
// column names, refused encryptions and failed creations.
#include "engine/storage/files/QvlHeapDataFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/types/QvlEnumType.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Format.h"
#include "tests/engine/storage/schema/LanguageDoubles.h"

namespace engine {
namespace {
namespace heap_file {

using platform::rtl::Format;

// Fixtures under tests/fixtures/datafile: "# size N", then rows of a decimal
// offset, a colon and hex bytes; other bytes are zero.
std::vector<uint8_t> LoadFixture(const std::string& name) {
  std::ifstream in(std::string(QVL_FIXTURES_DIR) + "/datafile/" + name);
  // A missing fixture is reported by name but does not stop the load, which then returns an empty
  // image.
  EXPECT_TRUE(in.good()) << name;
  std::vector<uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    // Sets the length and the zero fill that the rows write into. The line also starts with a hash
    // sign, so the next check skips it as a row.
    if (line.rfind("# size ", 0) == 0) bytes.assign(std::stoul(line.substr(7)), 0);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string offset;
    row >> offset;
    // Drops the trailing colon before the conversion, so "995:" gives 995. The bytes of the row
    // then follow from that position, and one beyond the stated size throws.
    size_t pos = std::stoul(offset.substr(0, offset.size() - 1));
    std::string hex;
    while (row >> hex) bytes.at(pos++) = static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
  }
  return bytes;
}

using TTestCalculation = test::TTextCalculation;
using TTestCondition = test::TTextCondition;

// Sets the nullable flag of the type and the nullable option of the column together, so that the
// two cannot disagree.
std::unique_ptr<TQvlColumnDef> Plain(const String& Name, int16_t Type, bool Nullable,
                                     int16_t Level) {
  return TQvlColumnDef::CreateColumnDef(Name, TQvlDataType::GetDataType(Type, Nullable, Level),
                                        Nullable ? kQvlColNullable : 0);
}

// The columns every level can hold: Int16, an integer (LongInt from level 3;
// levels 1 and 2 store type codes in four bits), Float scale 2 and an
// enumeration.
void AddCommonColumns(TQvlColumnDefs& Columns, int16_t Level) {
  Columns.Add(Plain(u"Nummer", kQvlTypeInt16, false, Level));
  // The type depends on the level, so the record size does too: Int16 takes two bytes and LongInt
  // four. The tests therefore ask the file for its record size instead of fixing one.
  Columns.Add(Plain(u"Menge", Level <= 2 ? kQvlTypeInt16 : kQvlTypeLongInt, false, Level));
  Columns.Add(TQvlColumnDef::CreateColumnDef(
      u"Preis", TQvlDataType::GetFloatType(kQvlTypeFloat, false, 2, Level), 0));
  Columns.Add(TQvlColumnDef::CreateColumnDef(
      u"Status", TQvlDataType::GetEnumType(true, false, u"offen,zu", u',', 0, Level),
      kQvlColNullable));
}

// Gives each test its own directory, page manager and services. Tests create a file through Heap
// and NewFile, flush and drop it, then read it back through OpenFile or as raw bytes through
// FileBytes. Heaps hold pointers to the members here, so they must be gone before TearDown.
class HeapDataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = platform::os::CreateUniqueTempDir(u"heapfile");
    FFs.SetBaseDirectory(FDir);
    FPm.RegisterClient(1, 16 * 1024);
    // The engine gets calculations and conditions through these two factories. The doubles are
    // built from the expression kind and the source text, which is what the tests compare later.
    FServices.OnCreateCalculation = [](TQvlExpressionSyntax Kind, const String& Source) {
      return std::unique_ptr<TQvlCalculation>(std::make_unique<TTestCalculation>(Kind, Source));
    };
    FServices.OnCreateCondition = [](TQvlExpressionSyntax Kind, const String& Source) {
      return std::unique_ptr<TQvlCondition>(std::make_unique<TTestCondition>(Kind, Source));
    };
  }
  void TearDown() override {
    // Client and size match the registration in SetUp. The directory goes last, when the heaps of
    // the test body are already destroyed.
    FPm.UnregisterClient(1, 16 * 1024);
    platform::os::DeleteTree(FDir);
  }

  std::unique_ptr<TQvlHeapDataFile> Heap(const String& Name) {
    auto storage = std::make_unique<TQvlClientStorage>(FPm, &FFs, 1, nullptr);
    storage->SetName(Name);
    return std::make_unique<TQvlHeapDataFile>(&FServices, std::move(storage));
  }
  // Takes the method to create with. For opening, tests pass emNone and the password, and the open
  // sets the method it finds in the header; this is how they learn what the file says about
  // itself.
  static std::unique_ptr<TmkCryptor> Cryptor(TmkEncryptionMethod Method, const String& Key) {
    auto cryptor = std::make_unique<TmkCryptor>();
    cryptor->SetEncryptionMethod(Method);
    cryptor->SetKey(Key);
    return cryptor;
  }
  // Reads what is on disk, past the page manager. Changes that were not flushed may be missing
  // here, so tests call Flush first.
  std::vector<uint8_t> FileBytes(const String& Name) {
    std::ifstream in(platform::rtl::StringToUtf8(FDir + Name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void WriteFile(const String& Name, const std::vector<uint8_t>& Bytes) {
    std::ofstream out(platform::rtl::StringToUtf8(FDir + Name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  }

  // What Open read.
  struct TOpened {
    std::unique_ptr<TQvlHeapDataFile> File;
    TQvlColumnDefs Columns;
    TQvlNamedDefs Checks, Keys, ForeignKeys;
    int32_t Capacity = 0;
    String Collation;
  };
  // Throws EQvlEngine when the engine refuses the file. The result lives on the heap because Open
  // fills its members through pointers; the file inside stays open until the result is dropped.
  std::unique_ptr<TOpened> OpenFile(const String& Name, TmkCryptor* Cryptor,
                                    bool ReadOnly = false) {
    auto opened = std::make_unique<TOpened>();
    opened->File = Heap(Name);
    opened->File->Open(ReadOnly, false, Cryptor, opened->Capacity, opened->Collation, nullptr,
                       &opened->Columns, &opened->Checks, &opened->Keys, &opened->ForeignKeys);
    return opened;
  }
  // Returns 0 when the file opens, otherwise the engine's code. The opened file is dropped at
  // once, so the caller can replace it on disk afterwards.
  int16_t OpenCode(const String& Name, TmkCryptor* Cryptor) {
    try {
      OpenFile(Name, Cryptor);
    } catch (const EQvlEngine& e) {
      return e.Code();
    }
    return 0;
  }

  String FDir;
  TmkOSFileSystem FFs;
  TQvlPageManager FPm;
  TQvlServices FServices{1};
};

// Fills a record with a byte pattern that can be rebuilt from the seed: seed 3 starts at 93 and
// counts up, wrapping at 256. Seeds that differ by a multiple of 256 give the same record, for
// example 1 and 257.
std::vector<uint8_t> Record(uint16_t Size, int Seed) {
  std::vector<uint8_t> r(Size);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(Seed * 31 + i);
  return r;
}

// ---------------------------------------------------------------- records

class HeapLevelTest : public HeapDataFileTest, public ::testing::WithParamInterface<int16_t> {};

TEST_P(HeapLevelTest, RecordsReadAndWriteByNumber) {
  const int16_t level = GetParam();
  TQvlColumnDefs columns;
  AddCommonColumns(columns, level);
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  // Levels from 6 on use the .qvlt extension, older ones .dat.
  const String name = level >= 6 ? u"R.qvlt" : u"R.dat";
  uint16_t recordSize = 0;
  {
    auto file = Heap(name);
    ASSERT_EQ(file->NewFile(level, cryptor.get(), 1000, u"", nullptr, &columns, nullptr, nullptr,
                            nullptr),
              0);
    // Kept outside the block, because the reopened file is checked against it.
    recordSize = file->RecordSize();
    ASSERT_EQ(recordSize, columns.RecordSize());
    // An empty file has no first or last record, and both calls answer with -19 instead of a
    // number.
    EXPECT_EQ(file->GetFirstRecordNo(), -19);
    EXPECT_EQ(file->GetLastRecordNo(), -19);
    // InsertRecord returns the number of the new record. Numbers start at 1 and follow the order
    // of insertion.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(file->InsertRecord(Record(recordSize, i).data()), i);
    // Record 3 gets another seed, so its first byte changes from 93 to 255. The loop after
    // reopening expects seed 33 for this record alone, which shows that a write touches no
    // neighbour.
    ASSERT_EQ(file->WriteRecord(3, Record(recordSize, 33).data()), 0);
    // Record numbers begin at 1, so 0 is refused with -3, and so is 7, which would leave a gap
    // after record 5. Number 6, directly after the last, is not tried.
    EXPECT_EQ(file->WriteRecord(0, Record(recordSize, 1).data()), -3);
    EXPECT_EQ(file->WriteRecord(7, Record(recordSize, 1).data()), -3);
    ASSERT_EQ(file->Flush(), 0);
  }
  // The first heap is closed by now, so everything from here on comes from the header and the
  // records on disk.
  auto opened = OpenFile(name, cryptor.get());
  TQvlHeapDataFile& file = *opened->File;
  EXPECT_EQ(file.Version(), level);
  EXPECT_EQ(file.RecordCount(), 5);
  EXPECT_EQ(file.GetFirstRecordNo(), 1);
  EXPECT_EQ(file.GetLastRecordNo(), 5);
  EXPECT_EQ(file.GetNextRecordNo(4), 5);
  // Walking off either end gives -19, which is not positive and so ends a loop that runs while the
  // number is above 0.
  EXPECT_EQ(file.GetNextRecordNo(5), -19);
  EXPECT_EQ(file.GetPrevRecordNo(2), 1);
  EXPECT_EQ(file.GetPrevRecordNo(1), -19);
  std::vector<uint8_t> buffer(recordSize);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(file.ReadRecord(i, buffer.data()), 0);
    EXPECT_EQ(buffer, Record(recordSize, i == 3 ? 33 : i)) << i;
  }
  // Both reads fail, and the comparison with the file bytes below relies on the buffer still
  // holding record 5 from the loop.
  EXPECT_EQ(file.ReadRecord(6, buffer.data()), -19);
  EXPECT_EQ(file.ReadRecord(0, buffer.data()), -19);
  // The records lie back to back after the header.
  const std::vector<uint8_t> bytes = FileBytes(name);
  // The size is checked first, because the comparison that follows reads five records past the
  // header without a bound of its own.
  ASSERT_GE(bytes.size(), static_cast<size_t>(file.FileOffset() + 5 * recordSize));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(),
                         bytes.begin() + file.FileOffset() + 4 * recordSize));
  // StorageSize counts the header and the records in use, not the size to which the storage is
  // rounded up.
  EXPECT_EQ(file.StorageSize(), file.FileOffset() + 5 * recordSize);
}

// A file's identity is drawn when it is made: the file opened again and a
// copy of it have it, another file made alike has another. A level without
// a schema block has none.
TEST_P(HeapLevelTest, AFileKeepsTheIdentityItWasMadeWith) {
  const int16_t level = GetParam();
  TQvlColumnDefs columns;
  AddCommonColumns(columns, level);
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  const String ext = level >= 6 ? u".qvlt" : u".dat";
  // The identities are taken from the heaps that made the files, to be compared with what is read
  // back later.
  uint64_t made[2] = {};
  for (int n = 0; n < 2; ++n) {
    auto file = Heap(String(n == 0 ? u"A" : u"B") + ext);
    ASSERT_EQ(file->NewFile(level, cryptor.get(), 1000, u"", nullptr, &columns, nullptr, nullptr, nullptr), 0);
    made[n] = file->Identity();
    ASSERT_EQ(file->Flush(), 0);
  }
  // Copies the bytes outside the engine, so the copy can only have the identity that is stored in
  // them.
  WriteFile(u"Copy" + ext, FileBytes(u"A" + ext));
  const uint64_t opened = OpenFile(u"A" + ext, cryptor.get())->File->Identity();
  const uint64_t copied = OpenFile(u"Copy" + ext, cryptor.get())->File->Identity();
  // Levels 1 to 4 report 0 both when made and when opened, so the comparisons between files below
  // would say nothing there.
  if (level < 5) {
    EXPECT_EQ(made[0], 0u);
    EXPECT_EQ(opened, 0u);
    return;
  }
  EXPECT_NE(made[0], 0u);
  // Both files were made from the same columns, level and settings, so the difference comes from
  // the identity alone.
  EXPECT_NE(made[0], made[1]);
  EXPECT_EQ(opened, made[0]);
  EXPECT_EQ(copied, made[0]);
}

// Runs each test of the suite once per level, so both tests above must hold for old and new
// headers alike.
INSTANTIATE_TEST_SUITE_P(Levels, HeapLevelTest, ::testing::Values(1, 2, 3, 4, 5, 6));

// Level 6, 100-byte records: record 3 lies at header size + 200, and the
// header size is a multiple of 8192. Dropping records shrinks the storage.
TEST_F(HeapDataFileTest, DeletingShrinksTheStorage) {
  TQvlColumnDefs columns;
  // Fifty Int16 columns of two bytes each make the 100-byte record on which the offsets below
  // depend.
  for (int i = 0; i < 50; ++i) columns.Add(Plain(Format(u"C%d", {i}), kQvlTypeInt16, false, 6));
  ASSERT_EQ(columns.RecordSize(), 100);
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  auto file = Heap(u"D.qvlt");
  ASSERT_EQ(file->NewFile(6, cryptor.get(), 1000, u"", nullptr, &columns, nullptr, nullptr,
                          nullptr),
            0);
  EXPECT_EQ(file->FileOffset() % 8192, 0);
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(file->InsertRecord(Record(100, i).data()), i);
  ASSERT_EQ(file->Flush(), 0);
  const std::vector<uint8_t> bytes = FileBytes(u"D.qvlt");
  const std::vector<uint8_t> third = Record(100, 3);
  // Record n starts at (n - 1) * 100 behind the header, which puts record 3 at 200.
  EXPECT_TRUE(std::equal(third.begin(), third.end(), bytes.begin() + file->FileOffset() + 200));
  const size_t fullSize = bytes.size();

  // The argument is a number of records taken from the end, not a record number: after 95 calls
  // record 5 is still there with its old content.
  for (int i = 0; i < 95; ++i) ASSERT_EQ(file->DeleteRecord(1), 0);
  EXPECT_EQ(file->RecordCount(), 5);
  // The storage keeps whole tiles of 8192 bytes.
  EXPECT_EQ(file->Storage()->GetSize(), (file->FileOffset() + 500 + 8191) / 8192 * 8192);
  ASSERT_EQ(file->Flush(), 0);
  // The storage size above is the engine's view; after the flush the file on disk must have shrunk
  // to the same length.
  const size_t shrunk = FileBytes(u"D.qvlt").size();
  EXPECT_LT(shrunk, fullSize);
  EXPECT_EQ(shrunk, static_cast<size_t>((file->FileOffset() + 500 + 8191) / 8192 * 8192));
  std::vector<uint8_t> buffer(100);
  ASSERT_EQ(file->ReadRecord(5, buffer.data()), 0);
  EXPECT_EQ(buffer, Record(100, 5));
  EXPECT_EQ(file->ReadRecord(6, buffer.data()), -19);
  // Clearing removes the remaining five records, and the file answers like a new one.
  ASSERT_EQ(file->Clear(), 0);
  EXPECT_EQ(file->GetFirstRecordNo(), -19);
}

// Records read at random over many pages (each page then stays held for
// reading) give what was last written to them: after writes, after the last
// records were dropped and rewritten, and after the whole file was cleared.
TEST_F(HeapDataFileTest, RecordsReadAtRandomGiveTheirLastWrite) {
  TQvlColumnDefs columns;
  for (int i = 0; i < 50; ++i) columns.Add(Plain(Format(u"C%d", {i}), kQvlTypeInt16, false, 6));
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  auto file = Heap(u"A.qvlt");
  ASSERT_EQ(file->NewFile(6, cryptor.get(), 1000, u"", nullptr, &columns, nullptr, nullptr, nullptr), 0);
  // 2000 records of 100 bytes take 200000 bytes, a little more than 24 tiles of 8192, so random
  // reads keep changing pages.
  constexpr int kCount = 2000;
  // Holds the seed last written for each record number, as the expected state of the file. Entry 0
  // is unused because record numbers start at 1.
  std::vector<int> seeds(kCount + 1);
  for (int i = 1; i <= kCount; ++i) {
    seeds[static_cast<size_t>(i)] = i;
    ASSERT_EQ(file->InsertRecord(Record(100, i).data()), i);
  }
  uint32_t random = 4711;
  // A small linear congruential generator with a fixed start, so each run visits the same records.
  // The low eight bits are shifted out because they repeat after short periods, and the + 1 moves
  // the result to 1 up to Count.
  const auto next = [&random](int Count) {
    random = random * 1103515245u + 12345u;
    return static_cast<int>((random >> 8) % static_cast<uint32_t>(Count)) + 1;
  };
  std::vector<uint8_t> buffer(100);
  // A failed ASSERT leaves only this lambda, not the test, so the steps after it still run.
  const auto readAll = [&](int Count, int Reads) {
    for (int n = 0; n < Reads; ++n) {
      const int recNo = next(Count);
      ASSERT_EQ(file->ReadRecord(recNo, buffer.data()), 0);
      ASSERT_EQ(buffer, Record(100, seeds[static_cast<size_t>(recNo)])) << recNo;
    }
  };
  readAll(kCount, 3000);
  // Reading directly after the write shows that a page already held for reading does not give the
  // old bytes.
  for (int n = 0; n < 500; ++n) {
    const int recNo = next(kCount);
    seeds[static_cast<size_t>(recNo)] = kCount + n;
    ASSERT_EQ(file->WriteRecord(recNo, Record(100, kCount + n).data()), 0);
    ASSERT_EQ(file->ReadRecord(recNo, buffer.data()), 0);
    ASSERT_EQ(buffer, Record(100, kCount + n));
  }
  readAll(kCount, 3000);
  // Drops records 1301 to 2000 and leaves 1300.
  for (int i = 0; i < 700; ++i) ASSERT_EQ(file->DeleteRecord(1), 0);
  // Writes 1301 to 1700 again with new seeds, which places them where dropped records lay. Record
  // 1301 now has seed 7301, so bytes left over from before would be noticed.
  for (int i = kCount - 699; i <= kCount - 300; ++i) {
    seeds[static_cast<size_t>(i)] = 3 * kCount + i;
    ASSERT_EQ(file->InsertRecord(Record(100, 3 * kCount + i).data()), i);
  }
  readAll(kCount - 300, 3000);
  // Record 1701 existed before the deletion and was not written again, so it must be gone even if
  // its old bytes are still in a page.
  EXPECT_EQ(file->ReadRecord(kCount - 299, buffer.data()), -19);
  // After clearing, numbering starts at 1 again and the first pages are reused. The new seeds
  // begin at 10001, so a page kept from before the clear would give a mismatch.
  ASSERT_EQ(file->Clear(), 0);
  for (int i = 1; i <= 50; ++i) {
    seeds[static_cast<size_t>(i)] = 5 * kCount + i;
    ASSERT_EQ(file->InsertRecord(Record(100, 5 * kCount + i).data()), i);
  }
  readAll(50, 500);
}

// Walking records in runs hands every record of the range once, in order,
// with the bytes ReadRecord gives: records across a page boundary (100-byte
// records in 8192-byte pages) as well, a stop after the first run, bad
// ranges refused; encrypted records are not walked this way.
TEST_F(HeapDataFileTest, RecordRunsHandTheRecordsReadByNumber) {
  TQvlColumnDefs columns;
  for (int i = 0; i < 50; ++i) columns.Add(Plain(Format(u"C%d", {i}), kQvlTypeInt16, false, 6));
  ASSERT_EQ(columns.RecordSize(), 100);
  for (const auto method : {TmkEncryptionMethod::emNone, TmkEncryptionMethod::emBlowfish}) {
    SCOPED_TRACE(static_cast<int>(method));
    const bool plain = method == TmkEncryptionMethod::emNone;
    auto cryptor = Cryptor(method, plain ? u"" : u"ein geheimer Satz");
    // The plain file is still in the directory when the encrypted one is created, so the two need
    // different names.
    auto file = Heap(plain ? u"S.qvlt" : u"SE.qvlt");
    ASSERT_EQ(file->NewFile(6, cryptor.get(), 1000, u"", nullptr, &columns, nullptr, nullptr, nullptr), 0);
    for (int i = 1; i <= 400; ++i) ASSERT_EQ(file->InsertRecord(Record(100, i).data()), i);
    int32_t next = 0;
    int runs = 0;
    bool failed = false;
    // Gets a pointer to Count records that lie Stride bytes apart, the first one numbered
    // FirstRecNo. It compares each with the expected pattern, moves next behind the run and
    // returns true to go on. Once failed is set it stays set, so one check after the walk is
    // enough.
    const auto collect = [&](const uint8_t* Records, int Count, int Stride, int32_t FirstRecNo) {
      ++runs;
      // The comparison with next catches a gap, a repeat or a wrong order between two runs.
      failed = failed || Stride != 100 || Count < 1 || FirstRecNo != next;
      for (int i = 0; i < Count && !failed; ++i) {
        failed = !std::equal(Records + i * Stride, Records + i * Stride + 100, Record(100, FirstRecNo + i).begin());
      }
      next = FirstRecNo + Count;
      return true;
    };
    if (!plain) {
      // The answer 1 is neither success nor a negative error: the walk is not available, and the
      // callback was not called.
      EXPECT_EQ(file->ScanRecords(1, 400, collect), 1);
      EXPECT_EQ(runs, 0);
      continue;
    }
    // A whole file, a range that starts and ends inside a page, and a single record at the very
    // end.
    for (const auto& [first, last] : {std::pair{1, 400}, std::pair{7, 250}, std::pair{400, 400}}) {
      next = first;
      runs = 0;
      ASSERT_EQ(file->ScanRecords(first, last, collect), 0);
      EXPECT_FALSE(failed) << first;
      // Together with the check for gaps this shows that the range was covered up to its last
      // record.
      EXPECT_EQ(next, last + 1);
      // 40 KB in 8 KB pages, some records across a boundary.
      if (last - first > 200) {
        // Records 7 to 250 cover bytes 600 to 24999 behind the header and so touch four pages.
        // Record 82, at bytes 8100 to 8199, is the first to cross a boundary. At least five runs
        // means that there are more runs than pages touched.
        EXPECT_GE(runs, 5) << first;
      }
    }
    runs = 0;
    // collect checks the first record number against next, so next must go back to 1 before a new
    // walk.
    next = 1;
    // Returning false ends the walk after the first run. This counts as success, so the result is
    // still 0.
    EXPECT_EQ(file->ScanRecords(1, 400, [&](const uint8_t* Records, int Count, int Stride, int32_t FirstRecNo) {
      collect(Records, Count, Stride, FirstRecNo);
      return false;
    }), 0);
    EXPECT_EQ(runs, 1);
    // A range whose end lies before its start is empty: it succeeds without calling back.
    EXPECT_EQ(file->ScanRecords(5, 4, collect), 0);
    EXPECT_EQ(runs, 1);
    // Record 0 does not exist and 401 is one past the last. Both ranges are refused before any run
    // is handed out, so the count of runs stays at 1.
    EXPECT_LT(file->ScanRecords(0, 3, collect), 0);
    EXPECT_LT(file->ScanRecords(1, 401, collect), 0);
    EXPECT_EQ(runs, 1);
  }
}

// A record larger than a page lies across two or three of them: a walk
// hands each whole, with the bytes ReadRecord gives.
TEST_F(HeapDataFileTest, RecordRunsHandRecordsLargerThanAPage) {
  TQvlColumnDefs columns;
  for (int i = 0; i < 1000; ++i) columns.Add(Plain(Format(u"C%d", {i}), kQvlTypeInt64, false, 6));
  const auto size = static_cast<uint16_t>(columns.RecordSize());
  // The limit is 7992 bytes, and 1000 columns of eight bytes make 8000.
  ASSERT_GT(size, 2 * 4096 - 200);
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  auto file = Heap(u"L.qvlt");
  ASSERT_EQ(file->NewFile(6, cryptor.get(), 1000, u"", nullptr, &columns, nullptr, nullptr, nullptr), 0);
  for (int i = 1; i <= 12; ++i) ASSERT_EQ(file->InsertRecord(Record(size, i).data()), i);
  // Starting at record 3 as well begins the walk away from the start of the record area.
  for (const int32_t first : {1, 3}) {
    int32_t next = first;
    bool failed = false;
    ASSERT_EQ(file->ScanRecords(first, 12, [&](const uint8_t* Records, int Count, int Stride, int32_t FirstRecNo) {
      // A run must hold a single record here, yet Stride still has to be the full record size.
      failed = failed || Stride != size || Count != 1 || FirstRecNo != next ||
               !std::equal(Records, Records + size, Record(size, FirstRecNo).begin());
      ++next;
      return true;
    }), 0);
    EXPECT_FALSE(failed) << first;
    // Record 12 is the last, so next ends at 13 for both starting points.
    EXPECT_EQ(next, 13) << first;
  }
}

TEST_F(HeapDataFileTest, EncryptedRecordsReadBackAndNeverLieInPlain) {
  // Each method creates, reads and deletes the same file, so one pass must clean up before the
  // next begins.
  for (const auto method : {TmkEncryptionMethod::emFast, TmkEncryptionMethod::emBlowfish,
                            TmkEncryptionMethod::emRijndael}) {
    SCOPED_TRACE(static_cast<int>(method));
    TQvlColumnDefs columns;
    for (int i = 0; i < 10; ++i) columns.Add(Plain(Format(u"C%d", {i}), kQvlTypeInt64, false, 6));
    auto cryptor = Cryptor(method, u"ein geheimer Satz");
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 200; ++i) {
      std::string text = "PLAINRECORD-" + std::to_string(100000 + i);
      // Ten Int64 columns make an 80-byte record, so the text is filled up to exactly that length.
      text.resize(80, '#');
      records.emplace_back(text.begin(), text.end());
    }
    {
      auto file = Heap(u"E.qvlt");
      ASSERT_EQ(file->NewFile(6, cryptor.get(), 1000, u"", nullptr, &columns, nullptr, nullptr,
                              nullptr),
                0);
      for (const auto& r : records) {
        const std::vector<uint8_t> copy = r;
        ASSERT_GT(file->InsertRecord(copy.data()), 0);
        EXPECT_EQ(copy, r);  // the caller's buffer is never encrypted in place
      }
      ASSERT_EQ(file->Flush(), 0);
    }
    // The raw bytes are read after the flush, so the search covers the records as they lie on
    // disk.
    const std::vector<uint8_t> bytes = FileBytes(u"E.qvlt");
    const std::string marker = "PLAINRECORD";
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()), bytes.end());
    // The text of the first record is 18 characters long, so this part from position 20 is 60
    // equal fill characters. Finding none of it shows that the fill is encrypted as well as the
    // readable start.
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), records[0].begin() + 20, records[0].end()),
              bytes.end());
    // Only the password is given. That the records read back correctly shows that the method was
    // taken from the header.
    auto again = Cryptor(TmkEncryptionMethod::emNone, u"ein geheimer Satz");
    auto opened = OpenFile(u"E.qvlt", again.get());
    std::vector<uint8_t> buffer(80);
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(opened->File->ReadRecord(i + 1, buffer.data()), 0);
      EXPECT_EQ(buffer, records[i]);
    }
    // Closes the file before it is deleted, because the next method creates it again under this
    // name.
    opened.reset();
    ASSERT_TRUE(FFs.DeleteFile(u"E.qvlt"));
  }
}

// ---------------------------------------------------------------- old fixtures

TEST_F(HeapDataFileTest, Level2FixtureOpens) {
  WriteFile(u"Alt2.dat", LoadFixture("level2.hex"));
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"geheim");
  auto opened = OpenFile(u"Alt2.dat", cryptor.get());
  TQvlHeapDataFile& file = *opened->File;
  EXPECT_EQ(file.Version(), 2);
  // The cryptor was handed in with emNone, so the open has changed it to what the header asks for.
  EXPECT_EQ(cryptor->EncryptionMethod(), TmkEncryptionMethod::emProtection);
  EXPECT_EQ(file.RecordCount(), 2);
  EXPECT_EQ(file.RecordSize(), 17);
  EXPECT_EQ(file.FileOffset(), 995);
  // This level stores no capacity, and the open reports 10000000 instead.
  EXPECT_EQ(opened->Capacity, 10000000);
  EXPECT_EQ(opened->Collation, u"");
  EXPECT_EQ(file.IndexNames(), std::vector<String>{u"Nummer"});
  struct TWant {
    const char16_t* Name;
    int16_t Type;
    int16_t Size;
    uint32_t Options;
  };
  // The expected sizes add up to the record size: 2 + 8 + 1 + 4 + 2 = 17.
  const TWant want[] = {{u"Nummer", kQvlTypeInt16, 2, 0},
                        {u"Preis", kQvlTypeFloat, 8, 0},
                        {u"Status", kQvlTypeEnum, 1, kQvlColNullable},
                        {u"Kunde", kQvlTypeLink, 4, kQvlColNullable},
                        {u"Column6", kQvlTypeInt16, 2, 0}};
  ASSERT_EQ(opened->Columns.Count(), 5);
  for (int i = 0; i < 5; ++i) {
    const TQvlColumnDef& c = *opened->Columns.GetColumnDef(i);
    EXPECT_EQ(c.Name, want[i].Name) << i;
    EXPECT_EQ(c.ColumnType(), want[i].Type) << i;
    EXPECT_EQ(c.Size, want[i].Size) << i;
    EXPECT_EQ(c.Options, want[i].Options) << i;
  }
  // The cast to a reference throws if the column was built as another class, so these lines check
  // the class as well as the value.
  EXPECT_EQ(dynamic_cast<TQvlNumberColumnDef&>(*opened->Columns.GetColumnDef(1)).Scale(), 2);
  EXPECT_EQ(dynamic_cast<TQvlEnumColumnDef&>(*opened->Columns.GetColumnDef(2)).CalcEnumValueList(u','),
            u"offen,bezahlt,storniert");
  EXPECT_EQ(dynamic_cast<TQvlAdlColumnDef&>(*opened->Columns.GetColumnDef(3)).LinkedTable,
            u"Kunden");
  const std::vector<uint8_t> fixture = LoadFixture("level2.hex");
  std::vector<uint8_t> buffer(17);
  // The records are compared with the fixture bytes: the first starts at 995, directly behind the
  // header, the second at 1012.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(file.ReadRecord(i, buffer.data()), 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), fixture.begin() + 995 + 17 * (i - 1)));
  }
}

TEST_F(HeapDataFileTest, Level2PasswordTags) {
  std::vector<uint8_t> image = LoadFixture("level2.hex");
  WriteFile(u"Alt2.dat", image);
  // Old levels compare the protection password in upper case.
  auto upper = Cryptor(TmkEncryptionMethod::emNone, u"GeHeIm");
  EXPECT_EQ(OpenCode(u"Alt2.dat", upper.get()), 0);
  auto wrong = Cryptor(TmkEncryptionMethod::emNone, u"anders");
  // Code 38 is the engine's answer to a wrong password, here and in the level 4 and classic tests.
  EXPECT_EQ(OpenCode(u"Alt2.dat", wrong.get()), 38);
  // The fast-encryption tag is taken without a password comparison.
  const uint8_t fastTag[] = {0x07, 0xA0, 0x89, 0x8E, 0xC5, 0x91, 0x9A, 0xA0};
  // Overwrites the eight bytes from offset 921 in the image, and the changed image then replaces
  // the file.
  std::copy(std::begin(fastTag), std::end(fastTag), image.begin() + 921);
  WriteFile(u"Alt2.dat", image);
  auto any = Cryptor(TmkEncryptionMethod::emNone, u"irgendwas");
  EXPECT_EQ(OpenCode(u"Alt2.dat", any.get()), 0);
  // An unrelated password was accepted, so the method reported by the cryptor is what shows that
  // the tag was recognised.
  EXPECT_EQ(any->EncryptionMethod(), TmkEncryptionMethod::emFast);
}

// An old header without a record-id column keeps no counter: asking for an
// id must not touch the header's last bytes.
TEST_F(HeapDataFileTest, OldHeaderWithoutRecordIdKeepsNoCounter) {
  const std::vector<uint8_t> image = LoadFixture("level2.hex");
  WriteFile(u"Alt2.dat", image);
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"geheim");
  {
    auto opened = OpenFile(u"Alt2.dat", cryptor.get());
    // Obtaining an id throws, while writing the counter directly reports -3; callers have to
    // handle both forms.
    EXPECT_THROW(opened->File->ObtainNewRecordId(), EQvlEngine);
    EXPECT_EQ(opened->File->WriteNextRecordId(5), -3);
    ASSERT_EQ(opened->File->Flush(), 0);
  }
  // Compares the whole file, length included, so even a flush that only rounded the file up to a
  // tile would be noticed.
  EXPECT_EQ(FileBytes(u"Alt2.dat"), image);
}

TEST_F(HeapDataFileTest, Level3FixtureOpens) {
  WriteFile(u"Alt3.dat", LoadFixture("level3.hex"));
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  auto opened = OpenFile(u"Alt3.dat", cryptor.get());
  TQvlHeapDataFile& file = *opened->File;
  EXPECT_EQ(file.Version(), 3);
  EXPECT_EQ(cryptor->EncryptionMethod(), TmkEncryptionMethod::emNone);
  // The collation is read from the header from level 3 on; the level 2 fixture gives an empty one.
  EXPECT_EQ(opened->Collation, u"DEU");
  EXPECT_EQ(file.RecordCount(), 1);
  EXPECT_EQ(file.RecordSize(), 28);
  EXPECT_EQ(file.FileOffset(), 1356);
  struct TWant {
    const char16_t* Name;
    int16_t Type;
    int16_t Size;
    uint32_t Options;
  };
  // The sizes add up to the record size of 28: 4 + 4 + 8 + 8 + 2 + 2.
  const TWant want[] = {{u"ID", kQvlTypeRecordId, 4, 0},
                        {u"Menge", kQvlTypeLongInt, 4, 0},
                        {u"Gesamt", kQvlTypeFloat, 8, kQvlColComputed},
                        {u"Rabatt", kQvlTypeFloat, 8, kQvlColRangeConstraint},
                        {u"Name", kQvlTypeInt16, 2, 0},
                        {u"name_2", kQvlTypeInt16, 2, 0}};
  ASSERT_EQ(opened->Columns.Count(), 6);
  for (int i = 0; i < 6; ++i) {
    const TQvlColumnDef& c = *opened->Columns.GetColumnDef(i);
    EXPECT_EQ(c.Name, want[i].Name) << i;
    EXPECT_EQ(c.ColumnType(), want[i].Type) << i;
    EXPECT_EQ(c.Size, want[i].Size) << i;
    EXPECT_EQ(c.Options, want[i].Options) << i;
  }
  EXPECT_EQ(opened->Columns.GetColumnDef(2)->CalculationSource(), u"Menge * 2");
  EXPECT_EQ(dynamic_cast<TQvlNumberColumnDef&>(*opened->Columns.GetColumnDef(3)).Scale(), 1);
  ASSERT_EQ(file.BerList().size(), 1u);
  // Column numbers in this list start at 1, so 4 means Rabatt, the column at index 3 that carries
  // the range option.
  EXPECT_EQ(file.BerList()[0].B_Nr, 4);
  EXPECT_EQ(file.BerList()[0].B_von, 0.0);
  EXPECT_EQ(file.BerList()[0].B_bis, 50.0);
  const auto& id = dynamic_cast<TQvlRecordIdColumnDef&>(*opened->Columns.GetColumnDef(0));
  EXPECT_EQ(id.IndexSpec, u"${ID}");
  EXPECT_EQ(file.NextRecordId(), 42);
  // Hands out the stored number and advances the counter. The value read back is 43, so the next
  // caller cannot get 42 again.
  EXPECT_EQ(file.ObtainNewRecordId(), 42);
  EXPECT_EQ(file.ReadNextRecordId(), 43);
  const std::vector<uint8_t> fixture = LoadFixture("level3.hex");
  std::vector<uint8_t> buffer(28);
  ASSERT_EQ(file.ReadRecord(1, buffer.data()), 0);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), fixture.begin() + 1356));
}

TEST_F(HeapDataFileTest, Level4FixtureOpens) {
  WriteFile(u"Alt4.dat", LoadFixture("level4.hex"));
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"Geheim");
  auto opened = OpenFile(u"Alt4.dat", cryptor.get());
  TQvlHeapDataFile& file = *opened->File;
  EXPECT_EQ(file.Version(), 4);
  EXPECT_EQ(cryptor->EncryptionMethod(), TmkEncryptionMethod::emProtection);
  EXPECT_EQ(opened->Capacity, 5000);
  EXPECT_EQ(file.RecordCount(), 0);
  // The record is made up of 2 bytes for Code, 9 for Wert and 1 for Farbe.
  EXPECT_EQ(file.RecordSize(), 12);
  EXPECT_EQ(file.FileOffset(), 2556);
  EXPECT_EQ(file.IndexNames(), (std::vector<String>{u"Idx1", u"PK"}));
  ASSERT_EQ(opened->Columns.Count(), 3);
  const TQvlColumnDef& code = *opened->Columns.GetColumnDef(0);
  EXPECT_EQ(code.Name, u"Code");
  EXPECT_EQ(code.Size, 2);
  EXPECT_EQ(code.Options, kQvlColHeaderFlag);
  const auto& wert = dynamic_cast<TQvlNumberColumnDef&>(*opened->Columns.GetColumnDef(1));
  EXPECT_EQ(wert.Name, u"Wert");
  // A Float takes eight bytes, and the null byte announced by the options adds the ninth.
  EXPECT_EQ(wert.Size, 9);
  EXPECT_EQ(wert.Scale(), 3);
  EXPECT_EQ(wert.Options, kQvlColHeaderFlag | kQvlColNullable | kQvlColHasNullByte);
  EXPECT_EQ(wert.CalculationSource(), u"Code / 4");
  const auto& farbe = dynamic_cast<TQvlEnumColumnDef&>(*opened->Columns.GetColumnDef(2));
  EXPECT_EQ(farbe.CalcEnumValueList(u','), u"rot,blau");
  EXPECT_EQ(farbe.Options, kQvlColHeaderFlag | kQvlColNullable);
  ASSERT_EQ(opened->Keys.Count(), 1);
  // The key list holds definitions of a general type, so the cast also checks that a candidate key
  // was built.
  auto& key = dynamic_cast<TQvlCandidateKeyDef&>(*opened->Keys.GetItem(0));
  EXPECT_EQ(key.Name(), u"PK");
  EXPECT_TRUE(key.IsPrimaryKey());
  EXPECT_EQ(key.ColumnNamesStr(), u"Code");
  ASSERT_EQ(opened->Checks.Count(), 1);
  EXPECT_EQ(dynamic_cast<TQvlCheckDef&>(*opened->Checks.GetItem(0)).Condition()->Source(),
            u"Code > 0");
  ASSERT_EQ(opened->ForeignKeys.Count(), 1);
  auto& fk = dynamic_cast<TQvlForeignKeyDef&>(*opened->ForeignKeys.GetItem(0));
  EXPECT_EQ(fk.Name(), u"FK");
  EXPECT_EQ(fk.ParentTableName(), u"Codes");
  EXPECT_EQ(fk.ColumnNamesStr(), u"Code");
  EXPECT_EQ(fk.ParentColumnNamesStr(), u"Nr");
  // The two actions differ on purpose: if update and delete were swapped while reading, both
  // checks would fail.
  EXPECT_EQ(fk.UpdateAction(), TQvlReferentialAction::traSetNull);
  EXPECT_EQ(fk.DeleteAction(), TQvlReferentialAction::traCascade);
  // Closes the file, since it is opened again below and then overwritten.
  opened.reset();
  // Level 4 compares the password exactly; the verification string must match.
  auto wrong = Cryptor(TmkEncryptionMethod::emNone, u"GEHEIM");
  EXPECT_EQ(OpenCode(u"Alt4.dat", wrong.get()), 38);
  std::vector<uint8_t> image = LoadFixture("level4.hex");
  // The characters are two bytes wide, so character 7 starts at 2331 + 14 = 2345. It should match
  // the record size of 12; with 13 there, the open fails with the code of a wrong password
  // although the password is right.
  image[2331 + 2 * 7] = 13;  // verification character 7 no longer the record size
  WriteFile(u"Alt4.dat", image);
  auto right = Cryptor(TmkEncryptionMethod::emNone, u"Geheim");
  EXPECT_EQ(OpenCode(u"Alt4.dat", right.get()), 38);
}

// A stored count above the records present is lowered; a read-only open
// changes nothing on disk.
TEST_F(HeapDataFileTest, RecordCountIsRepaired) {
  std::vector<uint8_t> image = LoadFixture("level2.hex");
  // The count is stored low byte first: E8 03 is 0x03E8, which is 1000.
  image[6] = 0xE8;  // 1000 records claimed, 2 present
  image[7] = 0x03;
  WriteFile(u"Alt2.dat", image);
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"geheim");
  {
    // Opens read-only. The count is lowered in memory, but the file must stay as it is.
    auto opened = OpenFile(u"Alt2.dat", cryptor.get(), true);
    // The file ends on a tile boundary: what the page holds past the records
    // is read as records, but never more than the file holds.
    EXPECT_LE(opened->File->RecordCount(), (8192 - 995) / 17);
    EXPECT_LT(opened->File->RecordCount(), 1000);
    // Nothing was changed that a flush could write.
    EXPECT_EQ(opened->File->Flush(), 0);
    EXPECT_TRUE(opened->File->Storage()->GetReadOnly());
  }
  // The flush above reported success, yet the wrong count of 1000 is still on disk, as a read-only
  // open requires.
  EXPECT_EQ(FileBytes(u"Alt2.dat"), image);
  {
    // The same file opened for writing: now the lowered count goes to the header with the flush.
    auto opened = OpenFile(u"Alt2.dat", cryptor.get());
    const int32_t repaired = opened->File->RecordCount();
    ASSERT_EQ(opened->File->Flush(), 0);
    const std::vector<uint8_t> after = FileBytes(u"Alt2.dat");
    // Puts the two low bytes together again, which is enough for a count below 65536.
    EXPECT_EQ(after[6] | (after[7] << 8), repaired);
  }
}

// ---------------------------------------------------------------- old round trips

class HeapOldLevelTest : public HeapDataFileTest, public ::testing::WithParamInterface<int16_t> {};

TEST_P(HeapOldLevelTest, OldHeaderRoundTrips) {
  const int16_t level = GetParam();
  TQvlColumnDefs columns;
  AddCommonColumns(columns, level);
  // Kunde becomes column index 4 and ID index 5; the checks after reopening use these positions.
  columns.Add(std::make_unique<TQvlAdlColumnDef>(
      u"Kunde", TQvlDataType::GetDataType(kQvlTypeLink, true, level), kQvlColNullable, u"Kunden"));
  columns.Add(std::make_unique<TQvlRecordIdColumnDef>(
      u"ID", TQvlDataType::GetDataType(kQvlTypeRecordId, false, level), 0, u"Nummer, -ID"));
  // The option says that the column is computed, and the calculation holds the text. Both are set,
  // as the header describes a computed column by the two together.
  columns.GetColumnDef(2)->Options |= kQvlColComputed;
  columns.GetColumnDef(2)->SetCalculation(
      std::make_unique<TTestCalculation>(TQvlExpressionSyntax::tesQuorvelPL, u"Menge * 3"));
  // The option belongs to the range entry added below, where column index 1 has the number 2.
  columns.GetColumnDef(1)->Options |= kQvlColRangeConstraint;
  TQvlNamedDefs keys, checks, foreignKeys;
  // Keys, checks and foreign keys are passed at each level, but only level 4 gives them back. The
  // lower levels must still accept the call.
  keys.Add(std::make_unique<TQvlCandidateKeyDef>(u"PK", u"Nummer", true));
  checks.Add(std::make_unique<TQvlCheckDef>(
      u"Klein", std::make_unique<TTestCondition>(TQvlExpressionSyntax::tesQuorvelPL, u"Menge < 9")));
  foreignKeys.Add(TQvlForeignKeyDef::CreateStr(u"FK", u"Nummer", u"Eltern", u"Nr",
                                               TQvlReferentialAction::traNone,
                                               TQvlReferentialAction::traCascade));
  auto cryptor = Cryptor(TmkEncryptionMethod::emProtection, u"Kennwort");
  {
    auto file = Heap(u"Alt.dat");
    // Index names and range entries are set before NewFile, because NewFile writes the header that
    // contains them.
    file->IndexNames().push_back(u"ErsterIndex");
    file->BerList().push_back({2, -5.0, 5.0});
    ASSERT_EQ(file->NewFile(level, cryptor.get(), 4321, u"DEU", nullptr, &columns, &checks, &keys,
                            &foreignKeys),
              0);
    ASSERT_GT(file->InsertRecord(Record(file->RecordSize(), 1).data()), 0);
    ASSERT_EQ(file->Flush(), 0);
  }
  // Only the password is passed, so the protection method has to come back from the header.
  auto again = Cryptor(TmkEncryptionMethod::emNone, u"Kennwort");
  auto opened = OpenFile(u"Alt.dat", again.get());
  TQvlHeapDataFile& file = *opened->File;
  EXPECT_EQ(again->EncryptionMethod(), TmkEncryptionMethod::emProtection);
  EXPECT_EQ(file.Version(), level);
  EXPECT_EQ(file.RecordCount(), 1);
  EXPECT_EQ(file.IndexNames(), std::vector<String>{u"ErsterIndex"});
  // Only level 4 stores the capacity of 4321; the older levels report the fixed 10000000.
  EXPECT_EQ(opened->Capacity, level == 4 ? 4321 : 10000000);
  EXPECT_EQ(opened->Collation, level >= 3 ? u"DEU" : u"");
  ASSERT_EQ(opened->Columns.Count(), columns.Count());
  // Compares the columns with the ones they were made from. Equal positions show that the record
  // layout is the same, which the record comparison at the end depends on.
  for (int32_t i = 0; i < columns.Count(); ++i) {
    const TQvlColumnDef& want = *columns.GetColumnDef(i);
    const TQvlColumnDef& got = *opened->Columns.GetColumnDef(i);
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.ColumnType(), want.ColumnType());
    EXPECT_EQ(got.Size, want.Size);
    EXPECT_EQ(got.Position, want.Position);
  }
  EXPECT_EQ(opened->Columns.GetColumnDef(2)->CalculationSource(), u"Menge * 3");
  EXPECT_EQ(dynamic_cast<TQvlAdlColumnDef&>(*opened->Columns.GetColumnDef(4)).LinkedTable,
            u"Kunden");
  // The specification was passed as "Nummer, -ID" and comes back with each column name in the ${}
  // form; the minus sign stays in front of its name.
  EXPECT_EQ(dynamic_cast<TQvlRecordIdColumnDef&>(*opened->Columns.GetColumnDef(5)).IndexSpec,
            u"${Nummer}, -${ID}");
  // No id has been drawn from the new file yet, so the counter is at its start value of 1.
  EXPECT_EQ(file.NextRecordId(), 1);
  ASSERT_EQ(file.BerList().size(), 1u);
  EXPECT_EQ(file.BerList()[0].B_Nr, 2);
  EXPECT_EQ(file.BerList()[0].B_von, -5.0);
  EXPECT_EQ(file.BerList()[0].B_bis, 5.0);
  EXPECT_EQ(opened->Keys.Count(), level == 4 ? 1 : 0);
  EXPECT_EQ(opened->Checks.Count(), level == 4 ? 1 : 0);
  EXPECT_EQ(opened->ForeignKeys.Count(), level == 4 ? 1 : 0);
  std::vector<uint8_t> buffer(file.RecordSize());
  ASSERT_EQ(file.ReadRecord(1, buffer.data()), 0);
  EXPECT_EQ(buffer, Record(file.RecordSize(), 1));
}

INSTANTIATE_TEST_SUITE_P(OldLevels, HeapOldLevelTest, ::testing::Values(1, 2, 3, 4));

TEST_F(HeapDataFileTest, ClassicPasswordOfOldLevels) {
  TQvlColumnDefs columns;
  AddCommonColumns(columns, 2);
  auto cryptor = Cryptor(TmkEncryptionMethod::emClassic1, u"abc;12345");
  {
    auto file = Heap(u"K.dat");
    ASSERT_EQ(file->NewFile(2, cryptor.get(), 1, u"", nullptr, &columns, nullptr, nullptr, nullptr),
              0);
    ASSERT_GT(file->InsertRecord(Record(file->RecordSize(), 4).data()), 0);
    ASSERT_EQ(file->Flush(), 0);
  }
  // The password was set in small letters and opens in capitals, so letter case does not count
  // here.
  auto right = Cryptor(TmkEncryptionMethod::emNone, u"ABC;12345");
  auto opened = OpenFile(u"K.dat", right.get());
  EXPECT_EQ(right->EncryptionMethod(), TmkEncryptionMethod::emClassic1);
  std::vector<uint8_t> buffer(opened->File->RecordSize());
  ASSERT_EQ(opened->File->ReadRecord(1, buffer.data()), 0);
  // The record must also match, because accepting the password alone would not show that the data
  // is decrypted with the right key.
  EXPECT_EQ(buffer, Record(opened->File->RecordSize(), 4));
  opened.reset();
  // A single different letter is enough for a refusal.
  auto wrong = Cryptor(TmkEncryptionMethod::emNone, u"abd;12345");
  EXPECT_EQ(OpenCode(u"K.dat", wrong.get()), 38);
}

// ---------------------------------------------------------------- refusals

TEST_F(HeapDataFileTest, EncryptionNotAllowedForTheLevelIsRefused) {
  TQvlColumnDefs columns;
  AddCommonColumns(columns, 3);
  struct TCase {
    int16_t Level;
    TmkEncryptionMethod Method;
    const char16_t* Key;
    const char16_t* Message;
  };
  // Levels 3, 4 and 6 each get a method that they do not support: strong encryption on the old
  // level, classic encryption on the two later ones.
  for (const TCase& c :
       {TCase{3, TmkEncryptionMethod::emBlowfish, u"Satz",
              u"\"X.dat\" uses a feature that is not supported by tables of this level: Strong "
              u"encryption"},
        TCase{4, TmkEncryptionMethod::emClassic1, u"a;1",
              u"\"X.dat\" uses a feature that is not supported by tables of this level: Classic "
              u"encryption"},
        TCase{6, TmkEncryptionMethod::emClassic5, u"a;b",
              u"\"X.dat\" uses a feature that is not supported by tables of this level: Classic "
              u"encryption"}}) {
    auto cryptor = Cryptor(c.Method, c.Key);
    auto file = Heap(u"X.dat");
    EXPECT_EQ(file->NewFile(c.Level, cryptor.get(), 1, u"", nullptr, &columns, nullptr, nullptr,
                            nullptr),
              -117);
    EXPECT_EQ(FServices.LastErrorMsg(), c.Message);
    // A refused creation must not leave an empty or half-written file under that name.
    EXPECT_FALSE(FFs.FileExists(u"X.dat"));
  }
  // Blowfish is allowed at level 6, so here it is the empty key that is refused, with a code of
  // its own.
  auto noKey = Cryptor(TmkEncryptionMethod::emBlowfish, u"");
  auto file = Heap(u"X.dat");
  EXPECT_EQ(file->NewFile(6, noKey.get(), 1, u"", nullptr, &columns, nullptr, nullptr, nullptr),
            -186);
  EXPECT_FALSE(FFs.FileExists(u"X.dat"));
}

// A failure while the header is written leaves no file behind.
TEST_F(HeapDataFileTest, FailedCreationRemovesTheFile) {
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  {
    // Sixteen enumeration items do not fit an old header.
    TQvlColumnDefs columns;
    String names = u"a";
    // Builds a, a1 up to a15, which makes sixteen names.
    for (int i = 1; i < 16; ++i) names += Format(u",a%d", {i});
    const TQvlEnumType* many = TQvlDataType::GetEnumType(true, false, names, u',', 0, 3);
    // The enumeration type itself is valid; the failure has to come from writing the header.
    ASSERT_NE(many, nullptr);
    columns.Add(TQvlColumnDef::CreateColumnDef(u"Viele", many, kQvlColNullable));
    auto file = Heap(u"F.dat");
    EXPECT_EQ(file->NewFile(3, cryptor.get(), 1, u"", nullptr, &columns, nullptr, nullptr, nullptr),
              -117);
    // After the failure the heap must also have let go of its storage, not only have removed the
    // file.
    EXPECT_FALSE(file->IsOpen());
    EXPECT_FALSE(FFs.FileExists(u"F.dat"));
  }
  {
    // More index names than a level 1 header has room for.
    TQvlColumnDefs columns;
    AddCommonColumns(columns, 1);
    auto file = Heap(u"F.dat");
    // The list is filled before NewFile, so the shortage of room shows up while the header is
    // being written.
    file->IndexNames() = {u"Eins", u"Zwei"};
    EXPECT_EQ(file->NewFile(1, cryptor.get(), 1, u"", nullptr, &columns, nullptr, nullptr, nullptr),
              -67);
    EXPECT_FALSE(FFs.FileExists(u"F.dat"));
  }
  {
    // A name longer than a wide index-name entry.
    TQvlColumnDefs columns;
    AddCommonColumns(columns, 6);
    auto file = Heap(u"F.qvlt");
    // One name of 45 characters fails with -58, a different code from the -67 for too many names.
    file->IndexNames() = {String(45, u'n')};
    EXPECT_EQ(file->NewFile(6, cryptor.get(), 1, u"", nullptr, &columns, nullptr, nullptr, nullptr),
              -58);
    EXPECT_FALSE(FFs.FileExists(u"F.qvlt"));
  }
}

TEST_F(HeapDataFileTest, IndexNamesOfOldLevelsKeepTheirRoom) {
  TQvlColumnDefs columns;
  AddCommonColumns(columns, 2);
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  auto file = Heap(u"I.dat");
  ASSERT_EQ(file->NewFile(2, cryptor.get(), 1, u"", nullptr, &columns, nullptr, nullptr, nullptr), 0);
  // Adds Index0 to Index14, the fifteen names for which this header has room.
  for (int i = 0; i < 15; ++i) file->IndexNames().push_back(Format(u"Index%d", {i}));
  ASSERT_EQ(file->WriteIndexNames(), 0);
  file->IndexNames().push_back(u"Zuviel");
  // The sixteenth name is refused as a whole: the list is not shortened to make it fit.
  EXPECT_EQ(file->WriteIndexNames(), -67);
  // Reading replaces the list in memory with the stored one. It is back to fifteen names, so the
  // refused write left the header unchanged.
  ASSERT_EQ(file->ReadIndexNames(), 0);
  EXPECT_EQ(file->IndexNames().size(), 15u);
  // Index names are numbered from 1 here: deleting number 1 removes Index0, and Index1 moves to
  // the front.
  file->DeleteIndexName(1);
  EXPECT_EQ(file->IndexNames().front(), u"Index1");
}

}  // namespace heap_file
}  // namespace
}  // namespace engine
