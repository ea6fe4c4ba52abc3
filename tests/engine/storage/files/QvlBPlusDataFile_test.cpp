// The B+ tree table data file: navigation by record id, reads that land on
// the next greater id, moved records, a model test against std::map across
// reopening, the byte layout of a small file, large records in larger tree
// pages, and a seeded damage sweep that must give engine errors only.
#include "engine/storage/files/QvlBPlusDataFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Format.h"
#include "tests/support/DamageSweep.h"

namespace engine {
namespace {

using qvl_test::Describe;
using qvl_test::LE;
using qvl_test::TDamage;
using qvl_test::TPoke;
const auto& Apply = qvl_test::ApplyDamage;

using platform::rtl::StringToUtf8;
using TBytes = std::vector<uint8_t>;

// Record id and a four-byte integer: 8-byte records.
std::unique_ptr<TQvlColumnDefs> SmallColumns() {
  // The record id and the integer take four bytes each, which gives the 8-byte records that the
  // byte-layout test counts on. Another column or type here would no longer match small.hex.
  auto columns = std::make_unique<TQvlColumnDefs>();
  columns->Add(std::make_unique<TQvlRecordIdColumnDef>(
      u"_ID", TQvlDataType::GetDataType(kQvlTypeRecordId, false, 6), 0));
  columns->Add(TQvlColumnDef::CreateColumnDef(
      u"Wert", TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6), 0));
  return columns;
}

// Record id and a string of MaxLen characters.
std::unique_ptr<TQvlColumnDefs> StringColumns(int32_t MaxLen) {
  auto columns = std::make_unique<TQvlColumnDefs>();
  columns->Add(std::make_unique<TQvlRecordIdColumnDef>(
      u"_ID", TQvlDataType::GetDataType(kQvlTypeRecordId, false, 6), 0));
  columns->Add(TQvlColumnDef::CreateStringColumnDef(
      u"Text", TQvlDataType::GetStringType(kQvlTypeString, false, MaxLen, u"", 6), 0, u""));
  return columns;
}

// A record of Size bytes: id first, then bytes derived from Seed.
TBytes MakeRecord(size_t Size, int32_t Id, uint32_t Seed) {
  // Size must be at least 4, because the id is copied in without a check. The filler is cut to one
  // byte: Seed 5 at k = 4 gives 155 + 28 = 183. Seeds that differ by a multiple of 256 therefore
  // give the same filler.
  TBytes r(Size);
  std::memcpy(r.data(), &Id, 4);
  for (size_t k = 4; k < Size; ++k) r[k] = static_cast<uint8_t>(Seed * 31 + k * 7);
  return r;
}

// Fixture rows: decimal offset, colon, hex bytes; bytes not listed are zero.
TBytes LoadFixture(const std::string& Name) {
  std::ifstream in(std::string(QVL_FIXTURES_DIR) + "/btreefile/" + Name);
  TBytes bytes;
  std::string line;
  while (std::getline(in, line)) {
    // The "# size " line must come before the data rows: it sets the length and zeroes the image,
    // and bytes.at() throws for a row written outside it. The line also starts with '#', so the
    // next check skips it as data.
    if (line.rfind("# size ", 0) == 0) bytes.assign(std::stoul(line.substr(7)), 0);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string offset;
    row >> offset;
    // Drops the trailing colon, so "16384:" becomes 16384. The hex bytes that follow on the row go
    // to consecutive offsets from there.
    size_t pos = std::stoul(offset.substr(0, offset.size() - 1));
    std::string hex;
    while (row >> hex) bytes.at(pos++) = static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
  }
  return bytes;
}

// Keeps a reopened file together with everything its Open call fills in. Reopen hands it out by
// unique_ptr, so the addresses given to Open stay the same for as long as the test holds it.
struct TOpened {
  std::unique_ptr<TQvlBPlusDataFile> File;
  TQvlColumnDefs Columns;
  TQvlNamedDefs Types, Checks, Keys, ForeignKeys;
  int32_t Capacity = 0;
  String Collation;
};

// Gives each test its own directory, file system and page manager. Create and Reopen both go
// through File, so a file is written and read back through the same page manager and the same
// client number.
class BPlusDataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory per test lets several tests use the same file name, such as Ohne.qvlt or
    // Gross.qvlt, without meeting each other's files.
    FDir = platform::os::CreateUniqueTempDir(u"bplusfile");
    FFs.SetBaseDirectory(FDir);
    FPm.RegisterClient(1, 16 * 1024);
  }
  void TearDown() override {
    // Takes back the registration made in SetUp with the same two numbers. Tests hold their files
    // in local variables, which are gone before TearDown runs, so the directory is deleted after
    // the files are closed.
    FPm.UnregisterClient(1, 16 * 1024);
    platform::os::DeleteTree(FDir);
  }

  // Builds the object and names its storage, but neither creates nor opens anything. The caller
  // must follow with NewFile or Open.
  std::unique_ptr<TQvlBPlusDataFile> File(const String& Name) {
    auto storage = std::make_unique<TQvlClientStorage>(FPm, &FFs, 1, nullptr);
    storage->SetName(Name);
    return std::make_unique<TQvlBPlusDataFile>(&FServices, std::move(storage));
  }
  std::unique_ptr<TQvlBPlusDataFile> Create(const String& Name, const TQvlColumnDefs& Columns,
                                            TmkCryptor* Cryptor = nullptr) {
    auto file = File(Name);
    // EXPECT is needed here because ASSERT can't be used in a function that returns a value. A
    // failed NewFile is recorded and the caller still gets the file object.
    EXPECT_EQ(file->NewFile(6, Cryptor ? Cryptor : &FPlain, 100, u"", nullptr, &Columns, nullptr,
                            nullptr, nullptr),
              0);
    return file;
  }
  std::unique_ptr<TOpened> Reopen(const String& Name, TmkCryptor* Cryptor = nullptr) {
    auto opened = std::make_unique<TOpened>();
    opened->File = File(Name);
    // Open reports trouble by throwing EQvlEngine, which passes through Reopen to the test. The
    // half-built TOpened is released on the way, so the same name can be written and tried again.
    opened->File->Open(false, false, Cryptor ? Cryptor : &FPlain, opened->Capacity,
                       opened->Collation, &opened->Types, &opened->Columns, &opened->Checks,
                       &opened->Keys, &opened->ForeignKeys);
    return opened;
  }
  TBytes FileBytes(const String& Name) {
    // Reads the disk and not the page manager, so callers flush or close the file first. The name
    // is appended directly to FDir, which must therefore end in a separator.
    std::ifstream in(StringToUtf8(FDir + Name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void WriteFile(const String& Name, const TBytes& Bytes) {
    // Truncating matters when a shorter image replaces a longer one under the same name, as in the
    // damage sweep: no old tail may remain behind the new bytes.
    std::ofstream out(StringToUtf8(FDir + Name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  }
  // The ids in order, walking forward.
  static std::vector<int32_t> Ids(TQvlBPlusDataFile& F) {
    std::vector<int32_t> ids;
    // The result -19 means there is no such record and ends the walk. The limit in the loop keeps
    // a tree whose links run in a circle from hanging the test.
    for (int32_t n = F.GetFirstRecordNo(); n != -19; n = F.GetNextRecordNo(n)) {
      ids.push_back(n);
      if (ids.size() > 1000000) break;
    }
    return ids;
  }

  String FDir;
  TmkOSFileSystem FFs;
  TQvlPageManager FPm;
  TQvlServices FServices{1};
  TmkCryptor FPlain;
};

TEST_F(BPlusDataFileTest, NewFileIsEmpty) {
  // The column definitions are a temporary that is gone after this statement, while the file lives
  // on. The file must not need them afterwards.
  auto file = Create(u"Leer.qvlt", *SmallColumns());
  EXPECT_TRUE(file->IsOpen());
  EXPECT_TRUE(file->CanDelete());
  EXPECT_EQ(file->RecordCount(), 0);
  EXPECT_EQ(file->GetFirstRecordNo(), -19);
  EXPECT_EQ(file->GetLastRecordNo(), -19);
  EXPECT_EQ(file->GetNextRecordNo(1), -19);
  TBytes buffer(file->RecordSize());
  EXPECT_EQ(file->ReadRecord(1, buffer.data()), -19);
  EXPECT_EQ(file->DeleteRecord(1), -19);
  // The fixed header takes 11 bytes (magic 4, level 2, next record id 4, encryption code 1) and
  // the tree header 22, so the index names start at 33. The next record id follows magic and
  // level, at 6.
  EXPECT_EQ(file->GetIndexNamesOffset(), 33);
  EXPECT_EQ(file->GetNextRecordIdOffset(), 6);
  EXPECT_EQ(file->GetRecordCountOffset(), 0);
  // Header region: magic .. schema block end at 16384, four pages of 4096.
  EXPECT_EQ(file->FirstTreePage(), 4);
  // The size is just the four header pages, 4 * 4096. An empty tree has no leaf yet; the first
  // insert adds one.
  EXPECT_EQ(file->StorageSize(), 16384);
  EXPECT_EQ(file->Flush(), 0);
  file.reset();
  EXPECT_EQ(FileBytes(u"Leer.qvlt").size(), 16384u);
  auto opened = Reopen(u"Leer.qvlt");
  EXPECT_EQ(opened->File->RecordCount(), 0);
  EXPECT_EQ(opened->File->GetFirstRecordNo(), -19);
  EXPECT_EQ(opened->Columns.Count(), 2);
}

TEST_F(BPlusDataFileTest, AFileMadeWithoutCapacityStillOpens) {
  auto file = File(u"Ohne.qvlt");
  ASSERT_EQ(file->NewFile(6, &FPlain, 0, u"", nullptr, SmallColumns().get(), nullptr, nullptr,
                          nullptr),
            0);
  EXPECT_EQ(file->Flush(), 0);
  file.reset();
  auto opened = Reopen(u"Ohne.qvlt");
  EXPECT_TRUE(opened->File->IsOpen());
  // The capacity of 0 given to NewFile comes back as 1.
  EXPECT_EQ(opened->Capacity, 1);
}

TEST_F(BPlusDataFileTest, NavigationAndReadsLandOnTheNextGreaterId) {
  auto file = Create(u"Nav.qvlt", *SmallColumns());
  const size_t size = file->RecordSize();
  // Inserted out of order on purpose, so the walks below show that the tree sorts. InsertRecord
  // takes the id from the record's first four bytes and returns it.
  for (const int32_t id : {5, 1, 2}) EXPECT_EQ(file->InsertRecord(MakeRecord(size, id, id).data()), id);
  EXPECT_EQ(file->RecordCount(), 3);
  EXPECT_EQ(file->GetFirstRecordNo(), 1);
  EXPECT_EQ(file->GetLastRecordNo(), 5);
  EXPECT_EQ(file->GetNextRecordNo(2), 5);
  EXPECT_EQ(file->GetNextRecordNo(5), -19);
  EXPECT_EQ(file->GetPrevRecordNo(5), 2);
  EXPECT_EQ(file->GetPrevRecordNo(1), -19);
  // An id that is not there has no neighbours.
  EXPECT_EQ(file->GetNextRecordNo(3), -19);
  TBytes buffer(size);
  EXPECT_EQ(file->ReadRecord(3, buffer.data()), 0);
  EXPECT_EQ(buffer, MakeRecord(size, 5, 5));
  EXPECT_EQ(file->ReadRecord(2, buffer.data()), 0);
  EXPECT_EQ(buffer, MakeRecord(size, 2, 2));
  // Nothing at or above 6: not found, the buffer is not a record.
  EXPECT_EQ(file->ReadRecord(6, buffer.data()), -19);
  // The read of one record: an id not stored is not found, buffer untouched.
  EXPECT_EQ(file->ReadStoredRecord(3, buffer.data()), -19);
  // The buffer still holds record 2 from the last successful read. Two failing reads have come in
  // between, for ids 6 and 3.
  EXPECT_EQ(buffer, MakeRecord(size, 2, 2));
  EXPECT_EQ(file->ReadStoredRecord(5, buffer.data()), 0);
  EXPECT_EQ(buffer, MakeRecord(size, 5, 5));
}

TEST_F(BPlusDataFileTest, TwoRecordsNeverShareAnId) {
  auto file = Create(u"Doppelt.qvlt", *SmallColumns());
  const size_t size = file->RecordSize();
  for (const int32_t id : {1, 2, 5}) file->InsertRecord(MakeRecord(size, id, id).data());
  // The seed 99 gives the refused record other contents than the stored one. The reads at the end
  // would show it if a refused insert or move had overwritten anything.
  EXPECT_EQ(file->InsertRecord(MakeRecord(size, 2, 99).data()), -30);
  EXPECT_EQ(FServices.LastErrorMsg(), u"Records must be unique with respect to \"Doppelt.qvlt\"");
  // The move must be refused before record 1 is taken out of its old place; otherwise the failed
  // call would lose it. The count and the id list below check this.
  EXPECT_EQ(file->WriteRecord(1, MakeRecord(size, 5, 99).data()), -30) << "a move onto a stored id";
  EXPECT_EQ(file->RecordCount(), 3);
  EXPECT_EQ(Ids(*file), (std::vector<int32_t>{1, 2, 5}));
  TBytes buffer(size);
  for (const int32_t id : {1, 2, 5}) {
    ASSERT_EQ(file->ReadStoredRecord(id, buffer.data()), 0);
    EXPECT_EQ(buffer, MakeRecord(size, id, id));
  }
}

TEST_F(BPlusDataFileTest, WriteRecordMovesARecordWhoseIdChanged) {
  auto file = Create(u"Move.qvlt", *SmallColumns());
  const size_t size = file->RecordSize();
  for (const int32_t id : {1, 2, 5}) file->InsertRecord(MakeRecord(size, id, id).data());
  // The first argument names the stored record and the buffer carries the new id. Record 2 leaves
  // its place and comes back as 9 behind 5, with the count still 3.
  EXPECT_EQ(file->WriteRecord(2, MakeRecord(size, 9, 77).data()), 0);
  EXPECT_EQ(Ids(*file), (std::vector<int32_t>{1, 5, 9}));
  TBytes buffer(size);
  EXPECT_EQ(file->ReadRecord(9, buffer.data()), 0);
  EXPECT_EQ(buffer, MakeRecord(size, 9, 77));
  // Same id: rewritten in place.
  EXPECT_EQ(file->WriteRecord(5, MakeRecord(size, 5, 55).data()), 0);
  EXPECT_EQ(file->ReadRecord(5, buffer.data()), 0);
  EXPECT_EQ(buffer, MakeRecord(size, 5, 55));
  EXPECT_EQ(file->RecordCount(), 3);
}

TEST_F(BPlusDataFileTest, NewFileRefusals) {
  TQvlColumnDefs noId;
  noId.Add(TQvlColumnDef::CreateColumnDef(
      u"Wert", TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6), 0));
  auto file = File(u"Ohne.qvlt");
  // This refusal returns the general -9999 and leaves code 117 and the message in the services
  // object. The refusal of too large a record further down returns -117 directly.
  EXPECT_EQ(file->NewFile(6, &FPlain, 100, u"", nullptr, &noId, nullptr, nullptr, nullptr), -9999);
  EXPECT_EQ(FServices.LastErrorCode(), 117);
  EXPECT_EQ(FServices.LastErrorMsg(),
            u"\"Ohne.qvlt\" uses a feature that is not supported by tables of this level: First "
            u"column must be a record id");
  EXPECT_FALSE(FFs.FileExists(u"Ohne.qvlt"));

  const auto big = StringColumns(9000);
  // Makes sure the columns really exceed the limit. If the limit were raised, the test would stop
  // here instead of failing on the refusal with no clear reason.
  ASSERT_GT(big->RecordSize(), kQvlBPlusMaxRecordSize);
  auto large = File(u"Gross.qvlt");
  EXPECT_EQ(large->NewFile(6, &FPlain, 100, u"", nullptr, big.get(), nullptr, nullptr, nullptr), -117);
  EXPECT_FALSE(FFs.FileExists(u"Gross.qvlt"));

  auto twice = Create(u"Da.qvlt", *SmallColumns());
  EXPECT_EQ(File(u"Da.qvlt")->NewFile(6, &FPlain, 100, u"", nullptr, &noId, nullptr, nullptr,
                                      nullptr),
            -9999);
}

TEST_F(BPlusDataFileTest, TreePageSizeFollowsTheRecordSize) {
  struct TCase {
    int32_t RecordSize;
    int32_t PageSize;
  };
  // Each pair of cases sits on both sides of a limit, and the limits fit a rule of four records
  // plus 64 bytes per page: 4 * 1008 + 64 = 4096, while 1009 needs 4100 and moves up to 8192. From
  // 8177 on no page size is large enough and the result is 0.
  const TCase cases[] = {{8, 4096},     {1008, 4096},  {1009, 8192},  {2032, 8192},
                         {2033, 16384}, {4080, 16384}, {4081, 32768}, {8176, 32768},
                         {8177, 0},     {16384, 0}};
  for (const TCase& c : cases)
    EXPECT_EQ(TQvlBPlusDataFile::TreePageSizeFor(c.RecordSize), c.PageSize) << c.RecordSize;
}

TEST_F(BPlusDataFileTest, LargeRecordsLiveInLargerPages) {
  const auto columns = StringColumns(6000);
  const int32_t size = columns->RecordSize();
  // The two checks keep the record size in the range that calls for pages of 32768 bytes, from
  // 4081 to the largest size allowed.
  ASSERT_GT(size, 4080);
  ASSERT_LE(size, kQvlBPlusMaxRecordSize);
  {
    auto file = Create(u"Gross.qvlt", *columns);
    EXPECT_EQ(file->Tree().GetPageSize(), 32768);
    // Schema block ends at 16384: half of the first page.
    EXPECT_EQ(file->FirstTreePage(), 1);
    for (int32_t id = 1; id <= 60; ++id)
      file->InsertRecord(MakeRecord(static_cast<size_t>(size), id * 3, static_cast<uint32_t>(id)).data());
    // The ids run 3, 6, 9 up to 180. Deleting 6, 12 and so on up to 180 leaves 30 records, the odd
    // multiples of 3.
    for (int32_t id = 2; id <= 60; id += 2) EXPECT_EQ(file->DeleteRecord(id * 3), 0);
    EXPECT_EQ(file->Flush(), 0);
  }
  auto opened = Reopen(u"Gross.qvlt");
  TQvlBPlusDataFile& file = *opened->File;
  EXPECT_EQ(file.Tree().GetPageSize(), 32768);
  EXPECT_EQ(file.RecordCount(), 30);
  TBytes buffer(static_cast<size_t>(size));
  for (int32_t id = 1; id <= 60; id += 2) {
    // A result of 0 alone proves little, since ReadRecord moves on to the next greater id. If 9
    // were lost, the read would succeed with record 15, and the comparison on the next line is
    // what catches it.
    ASSERT_EQ(file.ReadRecord(id * 3, buffer.data()), 0);
    EXPECT_EQ(buffer, MakeRecord(static_cast<size_t>(size), id * 3, static_cast<uint32_t>(id)));
  }
  EXPECT_EQ(FileBytes(u"Gross.qvlt").size() % 32768, 0u);
}

TEST_F(BPlusDataFileTest, ClearKeepsTheDefinition) {
  {
    auto file = Create(u"Clear.qvlt", *SmallColumns());
    for (int32_t id = 1; id <= 2000; ++id)
      file->InsertRecord(MakeRecord(file->RecordSize(), id, 1).data());
    // The assignment changes the list in memory; WriteIndexNames puts it into the header, which
    // Clear must then leave alone.
    file->IndexNames() = {u"Erster"};
    EXPECT_EQ(file->WriteIndexNames(), 0);
    // Puts the full tree on disk before it is cleared. The 2000 records take 16000 bytes on top of
    // the 16384 of the header region, more than the 24576 expected at the end, so the file must
    // really have shrunk.
    EXPECT_EQ(file->Flush(), 0);
    EXPECT_EQ(file->Clear(), 0);
    EXPECT_EQ(file->RecordCount(), 0);
    EXPECT_EQ(file->GetFirstRecordNo(), -19);
    file->InsertRecord(MakeRecord(file->RecordSize(), 7, 7).data());
    EXPECT_EQ(file->Flush(), 0);
  }
  // Four header pages and one leaf, in file tiles of 8192.
  EXPECT_EQ(FileBytes(u"Clear.qvlt").size(), 24576u);
  auto opened = Reopen(u"Clear.qvlt");
  EXPECT_EQ(Ids(*opened->File), std::vector<int32_t>{7});
  EXPECT_EQ(opened->File->IndexNames(), std::vector<String>{u"Erster"});
}

TEST_F(BPlusDataFileTest, RecordIdCounterAndEncryptedSchema) {
  TQvlColumnDefs columns;
  columns.Add(std::make_unique<TQvlRecordIdColumnDef>(
      u"_ID", TQvlDataType::GetDataType(kQvlTypeRecordId, false, 6), 0, u""));
  // The start value is set before Create, because the new file takes its counter from the column
  // definition: the first id handed out is 40, and 42 is next after two calls.
  dynamic_cast<TQvlRecordIdColumnDef&>(*columns.GetColumnDef(0)).StartValue = 40;
  TmkCryptor cryptor;
  cryptor.SetEncryptionMethod(TmkEncryptionMethod::emRijndael);
  cryptor.SetKey(u"Satz");
  {
    auto file = Create(u"Zaehler.qvlt", columns, &cryptor);
    EXPECT_EQ(file->ObtainNewRecordId(), 40);
    EXPECT_EQ(file->ObtainNewRecordId(), 41);
    EXPECT_EQ(file->Flush(), 0);
  }
  // Offset 6 is the low byte of the next record id. It can be read as plain 42 although the file
  // was made with a cipher, so the counter lies outside the encrypted part.
  EXPECT_EQ(FileBytes(u"Zaehler.qvlt")[6], 42);
  TmkCryptor again;
  // Only the key is set. Open takes the method from the file's encryption code and sets it on the
  // cryptor, which the check on EncryptionMethod confirms.
  again.SetKey(u"Satz");
  auto opened = Reopen(u"Zaehler.qvlt", &again);
  EXPECT_EQ(opened->File->NextRecordId(), 42);
  EXPECT_EQ(again.EncryptionMethod(), TmkEncryptionMethod::emRijndael);
  TmkCryptor wrong;
  wrong.SetKey(u"Falsch");
  try {
    Reopen(u"Zaehler.qvlt", &wrong);
    ADD_FAILURE() << "opened with the wrong key";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 38);
  }
}

TEST_F(BPlusDataFileTest, RandomWorkMatchesAModelAcrossReopening) {
  const char* casesText = std::getenv("QVL_MODEL_OPS");
  // The variable sets the amount of work. The height check at the end needs a tree that has grown,
  // so a small number, or text that atoi reads as 0, is not enough for it.
  const int ops = casesText ? std::atoi(casesText) : 100000;
  // The seed is fixed, and the values are reduced with % instead of a library distribution, so the
  // same operations come up on each platform.
  std::mt19937 rng(1165);
  std::map<int32_t, TBytes> model;
  // Records of some 200 bytes: few per page, so the tree grows three levels.
  auto file = Create(u"Modell.qvlt", *StringColumns(200));
  const size_t size = file->RecordSize();
  std::unique_ptr<TOpened> reopened;
  // This pointer follows the file that is open at the moment. The lambda below captures it by
  // reference and so checks the reopened file without being told.
  TQvlBPlusDataFile* f = file.get();
  // An ASSERT in here leaves the lambda and not the test, so the operations go on after a failed
  // check.
  const auto verify = [&](const std::string& when) {
    ASSERT_EQ(f->RecordCount(), static_cast<int32_t>(model.size())) << when;
    std::vector<int32_t> want;
    for (const auto& [id, rec] : model) want.push_back(id);
    ASSERT_EQ(Ids(*f), want) << when;
    std::vector<int32_t> back;
    // Walks backwards as well, because a wrong link to the previous leaf would not show in the
    // forward walk.
    for (int32_t n = f->GetLastRecordNo(); n != -19; n = f->GetPrevRecordNo(n)) back.push_back(n);
    ASSERT_EQ(back, std::vector<int32_t>(want.rbegin(), want.rend())) << when;
    TBytes buffer(size);
    for (const auto& [id, rec] : model) {
      ASSERT_EQ(f->ReadRecord(id, buffer.data()), 0) << when;
      ASSERT_EQ(buffer, rec) << when << " id " << id;
    }
  };
  for (int op = 0; op < ops; ++op) {
    const int32_t id = static_cast<int32_t>(rng() % 20000) + 1;
    // Of the ten values, 0 to 4 insert, 5 to 7 rewrite, and 8 and 9 delete. Only 7 tries to change
    // the id. Inserts outnumber deletes, so the tree grows.
    const uint32_t kind = rng() % 10;
    const auto it = model.find(id);
    if (kind < 5) {  // insert a new id
      if (it != model.end()) continue;
      TBytes rec = MakeRecord(size, id, rng());
      ASSERT_EQ(f->InsertRecord(rec.data()), id);
      model[id] = std::move(rec);
    } else if (kind < 8) {  // rewrite, sometimes under a new id
      if (it == model.end()) continue;
      int32_t to = id;
      if (kind == 7) {
        to = static_cast<int32_t>(rng() % 20000) + 1;
        // A move onto a stored id would be refused with -30, so the record is rewritten under its
        // own id instead.
        if (model.count(to)) to = id;
      }
      TBytes rec = MakeRecord(size, to, rng());
      ASSERT_EQ(f->WriteRecord(id, rec.data()), 0);
      // The old entry must go first. When the id stays the same, erasing after the assignment
      // would remove the record just stored.
      model.erase(id);
      model[to] = std::move(rec);
    } else {  // delete
      // Deletes are also tried for ids that are not stored. These must give -19 and change
      // nothing, and the model says which result is due.
      ASSERT_EQ(f->DeleteRecord(id), it == model.end() ? -19 : 0);
      if (it != model.end()) model.erase(it);
    }
    if ((op + 1) % 25000 == 0) {
      ASSERT_EQ(f->Flush(), 0);
      // Both holders are emptied before the file is opened again: the first time it belongs to
      // file, later to reopened. Until f is set anew it points to a destroyed object and must not
      // be used.
      file.reset();
      reopened.reset();
      reopened = Reopen(u"Modell.qvlt");
      f = reopened->File.get();
      verify("after reopening at " + std::to_string(op + 1));
    }
  }
  verify("at the end");
  EXPECT_GE(f->Tree().GetHeight(), 3);
  int32_t count = 0, wrong = 0;
  // Lets the tree count its own records and faults, apart from the header's record count that
  // verify compares.
  f->Tree().Check(count, wrong);
  EXPECT_EQ(count, static_cast<int32_t>(model.size()));
  EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------- the byte layout

TEST_F(BPlusDataFileTest, SmallFileMatchesTheFixture) {
  {
    auto file = Create(u"Klein.qvlt", *SmallColumns());
    file->IndexNames() = {u"Wert"};
    EXPECT_EQ(file->WriteIndexNames(), 0);
    for (const int32_t id : {5, 1, 2}) {
      TBytes rec(file->RecordSize());
      std::memcpy(rec.data(), &id, 4);
      // The values are 100, 200 and 500, so record 5 shows the byte order: 500 is 0x1F4, stored as
      // F4 01 00 00.
      const int32_t value = id * 100;
      std::memcpy(rec.data() + 4, &value, 4);
      file->InsertRecord(rec.data());
    }
    // The first id handed out is 0, which leaves 1 in the header's counter. Inserting records 1, 2
    // and 5 has not moved it.
    EXPECT_EQ(file->ObtainNewRecordId(), 0);
    EXPECT_EQ(file->Flush(), 0);
  }
  const TBytes made = FileBytes(u"Klein.qvlt");
  const TBytes fixture = LoadFixture("small.hex");
  ASSERT_EQ(made.size(), fixture.size());
  // The schema signature is drawn afresh for every file; all else is fixed.
  const size_t signatureFrom = 4535 + 4 + 2, signatureTo = signatureFrom + 80;
  for (size_t i = 0; i < made.size(); ++i) {
    if (i >= signatureFrom && i < signatureTo) continue;
    // The conversion to int makes a mismatch print as numbers instead of characters.
    ASSERT_EQ(int{made[i]}, int{fixture[i]}) << "offset " << i;
  }
  // Worked out from the layout by hand.
  const TBytes header = {0xE2, 0x5B, 0x31, 0x01,  // magic 20012002
                         6,    0,                 // level
                         1,    0,    0,    0,     // next record id (0 handed out)
                         1};                      // encryption code 1: none
  EXPECT_EQ(TBytes(fixture.begin(), fixture.begin() + 11), header);
  const TBytes tree = {5, 0, 0, 0,      // pages: four of the header region and one leaf
                       1, 0,            // height
                       4, 0, 0, 0,      // root: the leaf at page 4
                       0, 0, 0, 0,      // no free pages
                       0, 0x10, 0, 0,   // page size 4096
                       3, 0, 0, 0};     // three records
  EXPECT_EQ(TBytes(fixture.begin() + 11, fixture.begin() + 33), tree);
  EXPECT_EQ(TBytes(fixture.begin() + 33, fixture.begin() + 45),
            (TBytes{1, 0, 4, 0, 'W', 0, 'e', 0, 'r', 0, 't', 0}));
  const size_t leaf = 4 * 4096;
  EXPECT_EQ(TBytes(fixture.begin() + leaf, fixture.begin() + leaf + 8 + 24),
            (TBytes{0, 0, 0, 0, 0, 0, 0, 0,          // no neighbour leaves
                    1, 0, 0, 0, 100, 0, 0, 0,        // record 1
                    2, 0, 0, 0, 200, 0, 0, 0,        // record 2
                    5, 0, 0, 0, 0xF4, 1, 0, 0}));    // record 5
  // Slots below the count at the leaf's end: ends of items 2, 1, 0, count 3.
  const size_t leafEnd = leaf + 4096;
  // The slots grow downwards from the count in the last two bytes. Item 0 ends at 8 link bytes
  // plus 8 record bytes = 16, item 1 at 24 and item 2 at 32.
  EXPECT_EQ(TBytes(fixture.begin() + leafEnd - 8, fixture.begin() + leafEnd),
            (TBytes{32, 0, 24, 0, 16, 0, 3, 0}));
  // Schema block length: the block ends on the header region's last byte.
  EXPECT_EQ(TBytes(fixture.begin() + 4535, fixture.begin() + 4539), LE(16384 - 4539, 4));

  // The fixture opens and reads back.
  WriteFile(u"Fixture.qvlt", fixture);
  auto opened = Reopen(u"Fixture.qvlt");
  EXPECT_EQ(Ids(*opened->File), (std::vector<int32_t>{1, 2, 5}));
  EXPECT_EQ(opened->File->IndexNames(), std::vector<String>{u"Wert"});
  EXPECT_EQ(opened->File->NextRecordId(), 1);
  opened.reset();

  // Records renumbered in place leave leaves out of order: a walk by id
  // still ends, with growing ids or the damaged-tree error.
  for (const auto& [at, id] : std::vector<std::pair<size_t, uint8_t>>{
           {16400, 9}, {16408, 0}, {16392, 7}}) {
    // The records start at 16384 + 8 = 16392, eight bytes apart. The three changes turn the ids 1,
    // 2, 5 into 1, 9, 5, then 1, 2, 0, then 7, 2, 5.
    TBytes damaged = fixture;
    damaged[at] = id;
    WriteFile(u"Verdreht.qvlt", damaged);
    auto twisted = Reopen(u"Verdreht.qvlt");
    try {
      int32_t previous = INT32_MIN, steps = 0;
      for (int32_t n = twisted->File->GetFirstRecordNo(); n != -19;
           n = twisted->File->GetNextRecordNo(n)) {
        ASSERT_GT(n, previous) << at;
        // Three records allow at most three steps. Together with ids that must grow, this rules
        // out a walk that turns back or goes round.
        ASSERT_LT(++steps, 4) << at;
        previous = n;
      }
    } catch (const EQvlEngine& e) {
      // Either ending passes: the walk may stop with -19, or throw, but then the code must be 95.
      EXPECT_EQ(e.Code(), 95) << at;
    }
  }
}

TEST_F(BPlusDataFileTest, DamagedHeaderFieldsGiveTheHeaderError) {
  struct TCase {
    const char* What;
    int64_t Offset;
    int64_t Value;
    int Width;
  };
  // The fixture's header region is pages 0 to 3, so 3 pages in all, a root at 2 or a free list at
  // 1 cannot be right. The magic is off by one, and 256 is below the 4096 that 8-byte records call
  // for.
  const TCase cases[] = {
      {"magic", 0, 20012003, 4},
      {"level 7", 4, 7, 2},
      {"level 0", 4, 0, 2},
      {"encryption code", 10, 9, 1},
      {"tree pages inside the header region", 11, 3, 4},
      {"root inside the header region", 17, 2, 4},
      {"free list inside the header region", 21, 1, 4},
      {"tree page size", 25, 1234, 4},
      {"tree page size too small for the records", 25, 256, 4},
      {"index-name count", 33, 51, 2},
      {"schema block length", 4535, -1, 4},
  };
  const TBytes fixture = LoadFixture("small.hex");
  for (const TCase& c : cases) {
    TBytes bytes = fixture;
    const TBytes value = LE(c.Value, c.Width);
    // Overwrites just the one field, in its own width, so that the error can be put down to it. A
    // width that is too large would also change the field behind it.
    std::copy(value.begin(), value.end(), bytes.begin() + c.Offset);
    WriteFile(u"Kaputt.qvlt", bytes);
    try {
      Reopen(u"Kaputt.qvlt");
      ADD_FAILURE() << c.What << ": opened";
    } catch (const EQvlEngine& e) {
      EXPECT_EQ(e.Code(), 134) << c.What;
    }
  }
}

// ---------------------------------------------------------------- damage

struct TImage {
  std::string Label;
  TBytes Bytes;
  TmkEncryptionMethod Method;
  String Key;
  // Offset and width in bytes of the fields worth damaging. Image fills the list and RandomDamage
  // draws from it.
  std::vector<std::pair<int64_t, int>> Fields;
};

// Image builds a good file and keeps its bytes, RandomDamage chooses changes to them, and Exercise
// writes the result to disk and works through it. The two counters add up over all Exercise calls
// of a test.
class BPlusDamageTest : public BPlusDataFileTest {
 protected:
  // 400 records of 8 bytes: a tree of two levels over several leaves.
  TImage Image(TmkEncryptionMethod Method, const String& Key, const std::string& Label) {
    TmkCryptor cryptor;
    cryptor.SetEncryptionMethod(Method);
    cryptor.SetKey(Key);
    {
      auto file = Create(u"Gut.qvlt", *SmallColumns(), &cryptor);
      file->IndexNames() = {u"Erster", u"Zweiter"};
      EXPECT_EQ(file->WriteIndexNames(), 0);
      for (int32_t id = 1; id <= 400; ++id)
        file->InsertRecord(MakeRecord(file->RecordSize(), id * 2, static_cast<uint32_t>(id)).data());
      EXPECT_EQ(file->Flush(), 0);
    }
    TImage image{Label, FileBytes(u"Gut.qvlt"), Method, Key, {}};
    // Frees the name, so that the next image can be created under it.
    FFs.DeleteFile(u"Gut.qvlt");
    // The offsets follow the layout that the fixture test spells out, such as 11 for the page
    // count, 17 for the root and 4535 for the schema block length. They must move along with it.
    image.Fields = {{0, 4},  {4, 2},  {6, 4},  {10, 1}, {11, 4},   {15, 2},   {17, 4},
                    {21, 4}, {25, 4}, {29, 4}, {33, 2}, {35, 2},   {4535, 4}, {4539, 2}};
    // Every tree page: links or child 0, the count and the last slots.
    for (int64_t page = 4; page * 4096 < static_cast<int64_t>(image.Bytes.size()); ++page) {
      const int64_t at = page * 4096;
      image.Fields.push_back({at, 4});
      image.Fields.push_back({at + 4, 4});
      image.Fields.push_back({at + 4094, 2});
      image.Fields.push_back({at + 4092, 2});
      image.Fields.push_back({at + 4090, 2});
      image.Fields.push_back({at + 8, 4});
    }
    return image;
  }

  // Returns an empty text when the file was worked through or refused with an engine error, and a
  // description of the fault otherwise. Most calls ignore their result codes, since a damaged file
  // may give any of them.
  std::string Exercise(const TImage& Image, const TBytes& Bytes) {
    WriteFile(u"Schlecht.qvlt", Bytes);
    TmkCryptor cryptor;
    // No method is set, as the file names its own. Damage to the encryption code is therefore
    // acted on as Open reads it.
    cryptor.SetKey(Image.Key);
    try {
      auto opened = Reopen(u"Schlecht.qvlt", &cryptor);
      TQvlBPlusDataFile& file = *opened->File;
      if (file.RecordSize() == 0 || opened->Columns.RecordSize() != file.RecordSize())
        return "opened with a record size that does not match its columns";
      TBytes record(file.RecordSize());
      int32_t seen = 0;
      const int32_t count = file.RecordCount();
      for (int32_t n = file.GetFirstRecordNo(); n != -19; n = file.GetNextRecordNo(n)) {
        (void)file.ReadRecord(n, record.data());
        // The good file has 400 records, so a walk of more than 100000 steps is taken as endless
        // and reported. The backward walk below stops at its limit without a fault.
        if (++seen > 100000) return "record walk does not end";
      }
      (void)count;
      for (int32_t n = file.GetLastRecordNo(), k = 0; n != -19 && k < 100000;
           n = file.GetPrevRecordNo(n), ++k) {
      }
      const int32_t last = file.GetLastRecordNo();
      // The new id is one above the last, 801 for the undamaged file. If the last id is not
      // positive, or is INT32_MAX and adding one would overflow, it falls back to 1.
      TBytes added = MakeRecord(file.RecordSize(), last > 0 && last < INT32_MAX ? last + 1 : 1, 9);
      file.InsertRecord(added.data());
      (void)file.DeleteRecord(file.GetFirstRecordNo());
      (void)file.WriteRecord(3, added.data());
      (void)file.ReadIndexNames();
      (void)file.WriteIndexNames();
      (void)file.ObtainNewRecordId();
      (void)file.Flush();
      // Reached when no step has thrown. A file that opens but throws an engine error later counts
      // as refused.
      ++FOpened;
    } catch (const EQvlEngine&) {
      ++FRefused;
    } catch (const platform::rtl::Exception& e) {
      return "Exception: " + StringToUtf8(e.Message());
    } catch (const std::exception& e) {
      return std::string("std::exception: ") + e.what();
    }
    return std::string();
  }

  int FOpened = 0;
  int FRefused = 0;
};

TDamage RandomDamage(std::mt19937& Rng, const TImage& Image) {
  static const int64_t kExtremes[] = {0,      1,      -1,        2,         3,         4,
                                      0x7F,   0x80,   0xFF,      0x7FFF,    0x8000,    0xFFFF,
                                      4095,   4096,   8192,      16384,     32768,     INT32_MAX,
                                      INT32_MIN, 1000, 0x10000000, -4539};
  TDamage damage;
  // One to four changes per case. Of the four kinds drawn below, one flips a bit, two hit a field
  // and one cuts the file, so half of the changes go to fields.
  const int pokes = 1 + static_cast<int>(Rng() % 4);
  const int64_t size = static_cast<int64_t>(Image.Bytes.size());
  for (int p = 0; p < pokes; ++p) {
    switch (Rng() % 4) {
      case 0: {  // a bit flip anywhere
        const int64_t at = static_cast<int64_t>(Rng() % static_cast<uint64_t>(size));
        damage.push_back({at, {static_cast<uint8_t>(Image.Bytes[at] ^ (1u << (Rng() % 8)))}});
        break;
      }
      case 1:
      case 2: {  // an extreme value in a header or page field
        const auto& [at, width] = Image.Fields[Rng() % Image.Fields.size()];
        if (at + width > size) break;
        damage.push_back({at, LE(kExtremes[Rng() % std::size(kExtremes)], width)});
        break;
      }
      default:  // the file cut short
        // An empty byte list stands for a cut at the offset. The offset is below the size, so at
        // least one byte goes, and 0 leaves an empty file.
        damage.push_back({static_cast<int64_t>(Rng() % static_cast<uint64_t>(size)), {}});
        break;
    }
  }
  return damage;
}

TEST_F(BPlusDamageTest, DamagedFilesGiveOnlyEngineErrors) {
  const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(1165, 300);
  const uint32_t seed = settings.Seed;
  const int cases = settings.Cases;
  std::vector<TImage> images;
  images.push_back(Image(TmkEncryptionMethod::emNone, u"", "plain"));
  images.push_back(Image(TmkEncryptionMethod::emRijndael, u"Satz", "encrypted"));
  // The undamaged images must pass first, or a fault in the sweep could not be blamed on the
  // damage.
  for (const TImage& image : images) ASSERT_EQ(Exercise(image, image.Bytes), "") << image.Label;

  // One generator serves all cases, so what a case gets depends on the draws before it. Repeating
  // case c means starting from case 0 with the same seed.
  std::mt19937 rng(seed);
  int faults = 0;
  // Stops after five faults, which keeps the output readable when one cause breaks many cases.
  for (int c = 0; c < cases && faults < 5; ++c) {
    const TImage& image = images[static_cast<size_t>(c) % images.size()];
    const TDamage damage = RandomDamage(rng, image);
    const std::string fault = Exercise(image, qvl_test::ApplyDamage(image.Bytes, damage));
    if (!fault.empty()) {
      ++faults;
      ADD_FAILURE() << image.Label << " case " << c << " (seed " << seed << "): " << fault
                    << "\n  damage: " << Describe(damage);
    }
  }
  // The two undamaged runs are counted in FOpened, so the sweep must add at least one damaged file
  // that was worked through to the end. The next check asks for at least one that was refused.
  EXPECT_GT(FOpened, static_cast<int>(images.size()));
  EXPECT_GT(FRefused, 0);
  std::printf("damage sweep: seed %u, %d cases, %d worked through, %d refused\n", seed, cases,
              FOpened, FRefused);
}

}  // namespace
}  // namespace engine
