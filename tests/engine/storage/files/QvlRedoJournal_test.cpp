// The page images of an undo log: the bytes of a log that keeps them (its
// start, file and page entries, runs of actions), the images a flush saves
// ahead of its writes (once per place, none past the old size, the part a
// cut loses), putting them back, and a torn last run that Open drops.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/storage/files/QvlLocks.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "platform/os/TempDir.h"

namespace engine::journaltest {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::rtl::StringToUtf8;

constexpr int32_t kTile = kmkOSPageSize;
constexpr int32_t kClient = 7;

void Put32(Bytes& Out, int64_t Value, int Width = 4) {
  for (int i = 0; i < Width; ++i) Out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(Value) >> (8 * i)));
}

// One entry as the log lays it out.
Bytes Entry(uint8_t Kind, int32_t Number, const Bytes& Payload) {
  Bytes out{Kind};
  Put32(out, Number);
  out.insert(out.end(), Payload.begin(), Payload.end());
  Put32(out, static_cast<int64_t>(5 + Payload.size()));
  return out;
}

class RedoJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = platform::os::CreateUniqueTempDir(u"journal");
    Fs.SetBaseDirectory(Dir);
    GetPageManager().RegisterClient(kClient, 4096);
  }
  void TearDown() override {
    Storage.reset();
    GetPageManager().UnregisterClient(kClient, 4096);
    platform::os::DeleteTree(Dir);
  }
  std::filesystem::path Path(const String& Name) const { return StringToUtf8(Dir + u"/" + Name); }
  Bytes FileBytes(const String& Name) const {
    std::ifstream in(Path(Name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void WriteBytes(const String& Name, const Bytes& Data) const {
    std::ofstream(Path(Name), std::ios::binary).write(reinterpret_cast<const char*>(Data.data()),
                                                      static_cast<std::streamsize>(Data.size()));
  }
  // t.dat of Tiles tiles, tile n filled with n + 1, open as a storage of
  // tile-sized pages.
  void MakeData(int32_t Tiles) {
    Bytes data;
    for (int32_t t = 0; t < Tiles; ++t) data.insert(data.end(), kTile, static_cast<uint8_t>(t + 1));
    WriteBytes(u"t.dat", data);
    Storage = std::make_unique<TQvlClientStorage>(GetPageManager(), &Fs, kClient, nullptr);
    Storage->SetName(u"t.dat");
    Storage->SetPageSize(kTile);
    Storage->Open(false, false);
  }
  void Fill(int32_t PageNo, uint8_t Value) {
    auto page = PageNo < Storage->GetPageCount() ? Storage->ReadPage(PageNo) : Storage->NewPage(PageNo);
    page->Modify();
    std::memset(page->GetAddress(0), Value, kTile);
  }
  static Bytes Start() {
    Bytes out;
    Put32(out, static_cast<int64_t>(kQvlRedoLogMagic));
    Put32(out, 0);
    const Bytes journal = Entry(5, 1, {});
    out.insert(out.end(), journal.begin(), journal.end());
    return out;
  }
  static Bytes FileEntry(int32_t Number, int64_t Size, const std::u16string& Name) {
    Bytes payload;
    Put32(payload, Size, 8);
    Put32(payload, static_cast<int64_t>(Name.size()));
    for (const char16_t c : Name) Put32(payload, c, 2);
    return Entry(6, Number, payload);
  }
  static Bytes PageEntry(int32_t Number, int64_t Offset, const Bytes& Data) {
    Bytes payload;
    Put32(payload, Offset, 8);
    Put32(payload, static_cast<int64_t>(Data.size()));
    payload.insert(payload.end(), Data.begin(), Data.end());
    return Entry(7, Number, payload);
  }

  String Dir;
  TmkOSFileSystem Fs;
  std::unique_ptr<TQvlClientStorage> Storage;
};

TEST_F(RedoJournalTest, ALogThatKeepsPageImagesBeginsWithItsJournalEntry) {
  TQvlRedoLog log(Fs, u"Orders", 6, false, 16);
  ASSERT_EQ(log.NewFile(true), 0);
  EXPECT_TRUE(log.Journaled());
  EXPECT_EQ(log.Position(), 17);
  EXPECT_EQ(FileBytes(u"Orders.qvlr"), Start());
  log.Close();
  // Opened again it keeps page images; one without the entry does not.
  ASSERT_EQ(log.Open(), 0);
  EXPECT_TRUE(log.Journaled());
  ASSERT_EQ(log.NewFile(), 0);
  EXPECT_FALSE(log.Journaled());
  EXPECT_EQ(FileBytes(u"Orders.qvlr").size(), 8u);
}

// The first flush saves the old bytes of the page it overwrites and the
// file's size, once; pages past that size and places saved before get no
// image; actions go into the file in a run whose length leads it.
TEST_F(RedoJournalTest, AFlushSavesEachOldPageOnceAheadOfItsWrite) {
  MakeData(2);
  TQvlRedoLog log(Fs, u"Orders", 6, false, 16);
  ASSERT_EQ(log.NewFile(true), 0);
  log.Guard(*Storage);
  Fill(1, 0xAA);
  Storage->Flush();
  Fill(1, 0xBB);
  Fill(2, 0xCC);
  Storage->SetPageCount(3);
  Storage->Flush();
  ASSERT_EQ(log.LogInsert(3), 0);
  ASSERT_EQ(log.WritePending(), 0);
  Bytes expected = Start();
  for (const Bytes& part : {FileEntry(1, 2 * kTile, u"t.dat"), PageEntry(1, kTile, Bytes(kTile, 2))})
    expected.insert(expected.end(), part.begin(), part.end());
  Bytes runLength;
  Put32(runLength, 9);
  for (const Bytes& part : {Entry(8, 0, runLength), Entry(0, 3, {})}) expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(FileBytes(u"Orders.qvlr"), expected);
  EXPECT_EQ(log.Position(), static_cast<int64_t>(expected.size()));
}

// A cut saves what the file loses first; putting the images back gives the
// file as the log found it, also when run twice.
TEST_F(RedoJournalTest, RestoringPutsEveryOldPageBackAndTheOldSize) {
  MakeData(3);
  const Bytes original = FileBytes(u"t.dat");
  TQvlRedoLog log(Fs, u"Orders", 6, false, 16);
  ASSERT_EQ(log.NewFile(true), 0);
  log.Guard(*Storage);
  Fill(0, 0x11);
  Storage->SetPageCount(1);
  Storage->Flush();
  EXPECT_EQ(FileBytes(u"t.dat").size(), static_cast<size_t>(kTile));
  Storage->SetPageCount(4);
  Fill(3, 0x44);
  Storage->Flush();
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(log.RestorePages(nullptr), 0);
    EXPECT_TRUE(FileBytes(u"t.dat") == original) << "run " << run;
  }
  ASSERT_EQ(log.Erase(), 0);
  EXPECT_FALSE(std::filesystem::exists(Path(u"Orders.qvlr")));
}

// A run the writer did not finish (its first byte still the mark) is cut
// off by Open, and none of its images go back: the pages it would have
// covered were never written.
TEST_F(RedoJournalTest, OpenCutsARunThatWasNotFinished) {
  MakeData(2);
  {
    TQvlRedoLog log(Fs, u"Orders", 6, false, 16);
    ASSERT_EQ(log.NewFile(true), 0);
    log.Guard(*Storage);
    Fill(0, 0x55);
    Storage->Flush();
  }
  const Bytes whole = FileBytes(u"Orders.qvlr");
  Bytes torn = whole;
  const Bytes run = PageEntry(1, kTile, Bytes(kTile, 9));
  torn.insert(torn.end(), run.begin(), run.end());
  torn[whole.size()] = 0xFF;
  WriteBytes(u"Orders.qvlr", torn);
  TQvlRedoLog log(Fs, u"Orders", 6, false, 16);
  ASSERT_EQ(log.Open(), 0);
  EXPECT_TRUE(log.Journaled());
  EXPECT_EQ(FileBytes(u"Orders.qvlr"), whole);
  ASSERT_EQ(log.RestorePages(nullptr), 0);
  Bytes original(kTile, 1);
  original.insert(original.end(), kTile, 2);
  EXPECT_TRUE(FileBytes(u"t.dat") == original);
}

// A log whose start was cut short holds nothing to undo.
TEST_F(RedoJournalTest, ALogCutShortInItsStartOpensEmpty) {
  const Bytes start = Start();
  WriteBytes(u"Orders.qvlr", Bytes(start.begin(), start.begin() + 12));
  TQvlRedoLog log(Fs, u"Orders", 6, false, 16);
  ASSERT_EQ(log.Open(), 0);
  EXPECT_TRUE(log.Journaled());
  EXPECT_EQ(log.Position(), 17);
  EXPECT_FALSE(log.ReadPriorAction());
  EXPECT_EQ(log.LastError(), 0);
}

}  // namespace
}  // namespace engine::journaltest
