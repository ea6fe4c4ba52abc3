// Damaged heap data files: a seeded sweep flips bits, pokes extreme values
// into the header fields and cuts the file short, for new (level 6, plain and
// encrypted) and old (levels 2 to 4) headers, then opens the file, reads every
// record and appends one. Every outcome must be success or an engine error,
// never a crash, a hang, a huge allocation or a sanitizer report.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/files/QvlHeapDataFile.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Format.h"
#include "tests/support/DamageSweep.h"

namespace engine {
namespace {
namespace heap_damage {

using qvl_test::Describe;
using qvl_test::LE;
using qvl_test::TDamage;
using qvl_test::TPoke;

using platform::rtl::Format;
using platform::rtl::StringToUtf8;

// Turns a text fixture into a byte image. The size line sets the length and zero-fills it, so it
// has to come before the first row. A row such as "995: 01 02" sets bytes 995 and 996, and a row
// that runs past the size throws out of bytes.at.
std::vector<uint8_t> LoadFixture(const std::string& name) {
  std::ifstream in(std::string(QVL_FIXTURES_DIR) + "/datafile/" + name);
  std::vector<uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# size ", 0) == 0) bytes.assign(std::stoul(line.substr(7)), 0);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string offset;
    row >> offset;
    size_t pos = std::stoul(offset.substr(0, offset.size() - 1));
    std::string hex;
    while (row >> hex) bytes.at(pos++) = static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
  }
  return bytes;
}

// A good image, its key and the header offsets worth poking (with widths).
struct TImage {
  std::string Label;
  std::vector<uint8_t> Bytes;
  // For the old images this stays emNone, because opening an old header sets the method on the
  // cryptor itself.
  TmkEncryptionMethod Method;
  String Key;
  // Pairs of byte offset and width in bytes.
  std::vector<std::pair<int64_t, int>> Fields;
};

class HeapDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = platform::os::CreateUniqueTempDir(u"heapdamage");
    FFs.SetBaseDirectory(FDir);
    FPm.RegisterClient(1, 16 * 1024);
  }
  void TearDown() override {
    FPm.UnregisterClient(1, 16 * 1024);
    platform::os::DeleteTree(FDir);
  }

  // The heap takes over the storage but keeps working with the fixture's page manager, file system
  // and services. It must therefore be destroyed before TearDown unregisters the client.
  std::unique_ptr<TQvlHeapDataFile> Heap(const String& Name) {
    auto storage = std::make_unique<TQvlClientStorage>(FPm, &FFs, 1, nullptr);
    storage->SetName(Name);
    return std::make_unique<TQvlHeapDataFile>(&FServices, std::move(storage));
  }
  std::vector<uint8_t> FileBytes(const String& Name) {
    std::ifstream in(StringToUtf8(FDir + Name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Replaces the whole content, so a shortened image keeps no tail from the case before.
  void WriteFile(const String& Name, const std::vector<uint8_t>& Bytes) {
    std::ofstream out(StringToUtf8(FDir + Name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  }

  // A level 6 table of 30 records (integers, Float, String, Date).
  TImage NewImage(TmkEncryptionMethod Method, const String& Key, const std::string& Label) {
    TQvlColumnDefs columns;
    columns.Add(TQvlColumnDef::CreateColumnDef(
        u"A", TQvlDataType::GetDataType(kQvlTypeInt64, false, 6), 0));
    columns.Add(TQvlColumnDef::CreateColumnDef(
        u"B", TQvlDataType::GetDataType(kQvlTypeInt64, true, 6), kQvlColNullable));
    columns.Add(TQvlColumnDef::CreateColumnDef(
        u"C", TQvlDataType::GetFloatType(kQvlTypeFloat, false, 2, 6), 0));
    columns.Add(TQvlColumnDef::CreateStringColumnDef(
        u"D", TQvlDataType::GetStringType(kQvlTypeString, true, 12, u"", 6), kQvlColNullable, u""));
    columns.Add(TQvlColumnDef::CreateColumnDef(
        u"E", TQvlDataType::GetDataType(kQvlTypeDate, true, 6), kQvlColNullable));
    TmkCryptor cryptor;
    cryptor.SetEncryptionMethod(Method);
    cryptor.SetKey(Key);
    {
      // The inner block closes the file before its bytes are read back from disk.
      auto file = Heap(u"Good.qvlt");
      EXPECT_EQ(file->NewFile(6, &cryptor, 100, u"", nullptr, &columns, nullptr, nullptr, nullptr),
                0);
      file->IndexNames() = {u"Erster", u"Zweiter"};
      EXPECT_EQ(file->WriteIndexNames(), 0);
      std::vector<uint8_t> record(file->RecordSize());
      for (int i = 0; i < 30; ++i) {
        // Record i starts with byte i and counts up from there, so record 3 begins 3, 4, 5.
        for (size_t k = 0; k < record.size(); ++k) record[k] = static_cast<uint8_t>(i + k);
        EXPECT_GT(file->InsertRecord(record.data()), 0);
      }
      EXPECT_EQ(file->Flush(), 0);
    }
    TImage image{Label, FileBytes(u"Good.qvlt"), Method, Key, {}};
    // The next image is created under the same name, so the file has to go once its bytes are
    // taken.
    FFs.DeleteFile(u"Good.qvlt");
    // Header fields, the schema length, and the first fields of the body.
    image.Fields = {{0, 4},     {4, 2},     {6, 1},     {7, 4},     {15, 4},    {23, 2},
                    {25, 2},    {115, 2},   {4525, 4},  {4529, 2},  {4611, 2},  {4693, 2},
                    {4695, 4},  {4703, 2},  {4707, 2},  {4709, 2},  {4711, 2},  {4713, 1},  {4714, 2}};
    return image;
  }

  // One offset list serves all three old fixtures, although their headers differ in length.
  // RandomDamage skips an offset that lies past the end of a shorter image.
  TImage OldImage(const std::string& Fixture, const String& Key) {
    TImage image{Fixture, LoadFixture(Fixture), TmkEncryptionMethod::emNone, Key, {}};
    // Level, counts, sizes, the first index name, column records and
    // the lists that follow them.
    image.Fields = {{4, 2},    {6, 4},    {10, 4},   {12, 2},   {14, 2},   {16, 2},
                    {18, 4},   {22, 2},   {691, 1},  {693, 1},  {734, 1},  {735, 1},
                    {736, 1},  {738, 2},  {742, 1},  {743, 1},  {846, 2},  {848, 2},
                    {850, 1},  {921, 1},  {932, 1},  {1030, 1}, {1302, 2}, {1352, 4},
                    {2274, 2}, {2280, 2}, {2282, 1}, {2283, 4}, {2300, 2}, {2316, 2},
                    {2318, 1}, {2329, 2}, {2453, 2}, {2455, 2}, {2457, 2}, {2475, 2},
                    {2478, 2}, {2491, 2}, {2520, 2}, {2522, 2}};
    return image;
  }

  // Opens the damaged file and works it over. Returns a fault text, empty
  // when the outcome is accepted.
  std::string Exercise(const TImage& image, const std::vector<uint8_t>& bytes) {
    // Each case overwrites the same file. Only a broken rule or a foreign exception gives a text;
    // a refusal by the engine returns an empty string, just as a full pass does.
    WriteFile(u"Bad.dat", bytes);
    TmkCryptor cryptor;
    cryptor.SetEncryptionMethod(image.Method);
    cryptor.SetKey(image.Key);
    try {
      auto file = Heap(u"Bad.dat");
      TQvlColumnDefs columns;
      TQvlNamedDefs types, checks, keys, foreignKeys;
      int32_t capacity = 0;
      String collation;
      file->Open(false, false, &cryptor, capacity, collation, &types, &columns, &checks, &keys,
                 &foreignKeys);
      // The buffer below is sized from the file while the columns describe its layout, so the two
      // must agree and must not be zero.
      if (file->RecordSize() == 0 || columns.RecordSize() != file->RecordSize())
        return "opened with a record size that does not match its columns";
      // StorageSize is the header plus count times record size. If it exceeds the real storage, a
      // damaged record count was believed.
      if (file->StorageSize() > file->Storage()->GetSize())
        return "opened with more records than the file holds";
      std::vector<uint8_t> record(file->RecordSize());
      int32_t seen = 0;
      for (int32_t n = file->GetFirstRecordNo(); n > 0; n = file->GetNextRecordNo(n)) {
        const int16_t rc = file->ReadRecord(n, record.data());
        // Of the negative codes only -2 is accepted here, since the walk itself supplied the
        // record number.
        if (rc < 0 && rc != -2) return "record read gave " + std::to_string(rc);
        // Bounds the walk: a next-record chain that loops would otherwise hang the test instead of
        // failing it.
        if (++seen > file->RecordCount()) return "record walk does not end";
      }
      if (file->CanAppend()) {
        const int32_t added = file->InsertRecord(record.data());
        // A refused append is fine, but a number that was handed out must be readable at once.
        if (added > 0 && file->ReadRecord(added, record.data()) < 0) return "appended record lost";
      }
      (void)file->ReadIndexNames();
      (void)file->WriteIndexNames();
      // Without a record-id column the call throws an engine error, which would count an opened
      // file as refused.
      if (columns.FindFirst(kQvlTypeRecordId)) (void)file->ObtainNewRecordId();
      (void)file->Flush();
      // Reached only after every step, so an engine error from a late step counts as refused, not
      // as opened.
      ++FOpened;
    } catch (const EQvlEngine&) {
      // The engine's own error: accepted.
      ++FRefused;
    } catch (const platform::rtl::Exception& e) {
      // Any other exception means that damage got past the engine's own checks, so it is reported
      // as a fault.
      return "Exception: " + StringToUtf8(e.Message());
    } catch (const std::exception& e) {
      return std::string("std::exception: ") + e.what();
    }
    return std::string();
  }

  String FDir;
  TmkOSFileSystem FFs;
  TQvlPageManager FPm;
  TQvlServices FServices{1};
  int FOpened = 0;
  int FRefused = 0;
};

// Draws one to four changes from the generator. The image must not be empty, because its size is
// used as a divisor.
TDamage RandomDamage(std::mt19937& rng, const TImage& image) {
  static const int64_t kExtremes[] = {0,          1,          -1,         0x7F,       0x80,
                                      0xFF,       0x7FFF,     0x8000,     0xFFFF,     40,
                                      1000,       1001,       4525,       8192,       32767,
                                      INT32_MAX,  INT32_MIN,  0x7FFFFFF0, 0x10000000, -4529};
  TDamage damage;
  const int pokes = 1 + static_cast<int>(rng() % 4);
  const int64_t size = static_cast<int64_t>(image.Bytes.size());
  for (int p = 0; p < pokes; ++p) {
    switch (rng() % 4) {
      case 0: {  // a bit flip anywhere
        const int64_t at = static_cast<int64_t>(rng() % static_cast<uint64_t>(size));
        // The exclusive or with a single shifted bit changes exactly one bit, and it starts from
        // the good byte, not from an earlier poke.
        damage.push_back({at, {static_cast<uint8_t>(image.Bytes[at] ^ (1u << (rng() % 8)))}});
        break;
      }
      case 1:
      // Two of the four draws land here, so header fields are hit more often than chance would hit
      // them in a large file.
      case 2: {  // an extreme value in a header field
        const auto& [at, width] = image.Fields[rng() % image.Fields.size()];
        // Leaves the switch without adding anything, so the resulting damage can hold fewer
        // entries than pokes, or none.
        if (at + width > size) break;
        const int64_t v = kExtremes[rng() % std::size(kExtremes)];
        damage.push_back({at, LE(v, width)});
        break;
      }
      default:  // the file cut short
        // An entry without bytes marks a cut at that offset. The offset runs from 0 to size - 1,
        // so at least one byte is lost and 0 leaves an empty file.
        damage.push_back({static_cast<int64_t>(rng() % static_cast<uint64_t>(size)), {}});
        break;
    }
  }
  return damage;
}

TEST_F(HeapDamageTest, DamagedFilesGiveOnlyEngineErrors) {
  const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(1163, 300);
  const int cases = settings.Cases;
  const uint32_t seed = settings.Seed;
  std::vector<TImage> images;
  images.push_back(NewImage(TmkEncryptionMethod::emNone, u"", "level 6 plain"));
  images.push_back(NewImage(TmkEncryptionMethod::emRijndael, u"Satz", "level 6 encrypted"));
  images.push_back(OldImage("level2.hex", u"geheim"));
  images.push_back(OldImage("level3.hex", u""));
  images.push_back(OldImage("level4.hex", u"Geheim"));
  // Each good image opens.
  for (const TImage& image : images) ASSERT_EQ(Exercise(image, image.Bytes), "") << image.Label;

  std::mt19937 rng = settings.Rng();
  int faults = 0;
  // Stops after five faults to keep the log readable. The images take turns: case 7 uses image 2,
  // the level 2 fixture.
  for (int c = 0; c < cases && faults < 5; ++c) {
    const TImage& image = images[static_cast<size_t>(c) % images.size()];
    const TDamage damage = RandomDamage(rng, image);
    const std::string fault = Exercise(image, qvl_test::ApplyDamage(image.Bytes, damage));
    if (!fault.empty()) {
      ++faults;
      // The cases share one generator, so repeating a case needs the same seed and the cases
      // before it; the damage text describes it on its own.
      ADD_FAILURE() << image.Label << " case " << c << " (seed " << seed << "): " << fault
                    << "\n  damage: " << Describe(damage);
    }
  }
  // Both outcomes occur, so the sweep reaches past the first checks.
  EXPECT_GT(FOpened, images.size());
  EXPECT_GT(FRefused, 0);
  std::printf("damage sweep: seed %u, %d cases, %d worked through, %d refused\n", seed, cases,
              FOpened, FRefused);
}

}  // namespace heap_damage
}  // namespace
}  // namespace engine
