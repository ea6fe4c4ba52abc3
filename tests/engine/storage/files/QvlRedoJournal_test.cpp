// The page images of an undo log: the bytes of a log that keeps them (its
// sealed start with salt and end, file entries that name files by kind,
// page entries, runs of actions), the images a flush saves ahead of its
// writes (once per place, none past the old size, the part a cut loses),
// putting them back into the table's own files, what lies past the end (a
// run being written) cut off by Open, and the checks that refuse a damaged
// log before anything is written, in the current version and in the one
// earlier versions wrote (which names its files by path).
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/storage/files/QvlRedoLog.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "platform/os/TempDir.h"

namespace engine::journaltest {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::rtl::StringToUtf8;

constexpr int32_t kTile = kmkOSPageSize;
constexpr int32_t kClient = 7;
constexpr int64_t kStartSize = 33;
constexpr uint8_t kData = static_cast<uint8_t>(TQvlLogFileKind::lfkData);

void Put(Bytes& Out, int64_t Value, int Width = 4) {
  for (int i = 0; i < Width; ++i) Out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(Value) >> (8 * i)));
}

Bytes operator+(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// An entry of version 1: kind, number, payload, back-length.
Bytes Entry(uint8_t Kind, int32_t Number, const Bytes& Payload) {
  Bytes out{Kind};
  Put(out, Number);
  out = out + Payload;
  Put(out, static_cast<int64_t>(5 + Payload.size()));
  return out;
}

// An entry of version 2 at Pos of a log with Salt: its check is the CRC-32
// of salt, position, kind, number and payload.
Bytes Sealed(uint8_t Kind, int32_t Number, const Bytes& Payload, int64_t Pos, uint32_t Salt) {
  Bytes body{Kind};
  Put(body, Number);
  body = body + Payload;
  Bytes seed;
  Put(seed, Salt);
  Put(seed, Pos, 8);
  seed = seed + body;
  Bytes out = body;
  Put(out, static_cast<int64_t>(crc32(0, seed.data(), static_cast<uInt>(seed.size()))));
  Put(out, static_cast<int64_t>(body.size() + 4));
  return out;
}

Bytes Header() {
  Bytes out;
  Put(out, static_cast<int64_t>(kQvlRedoLogMagic));
  Put(out, 0);
  return out;
}

// Payloads: a file entry of version 2 (size, name length, kind, name), of
// version 1 (size, length, path), a page entry (offset, count, bytes).
Bytes FilePayload(int64_t Size, uint8_t Kind, const std::u16string& Index = u"") {
  Bytes out;
  Put(out, Size, 8);
  Put(out, static_cast<int64_t>(Index.size()));
  out.push_back(Kind);
  for (const char16_t c : Index) Put(out, c, 2);
  return out;
}
Bytes FormerFilePayload(int64_t Size, const std::u16string& Path) {
  Bytes out;
  Put(out, Size, 8);
  Put(out, static_cast<int64_t>(Path.size()));
  for (const char16_t c : Path) Put(out, c, 2);
  return out;
}
Bytes PagePayload(int64_t Offset, const Bytes& Data) {
  Bytes out;
  Put(out, Offset, 8);
  Put(out, static_cast<int64_t>(Data.size()));
  return out + Data;
}

// A sealed log with Salt: its start (header, journal entry and, from
// version 3, the table entry naming Table and Identity), then entries, each
// sealed at its place.
struct TSealedLog {
  explicit TSealedLog(uint32_t Salt, int32_t Version = 3, const std::u16string& Table = u"", uint64_t Identity = 0)
      : Salt(Salt), Version(Version) {
    if (Version < 3) return;
    Bytes payload;
    Put(payload, static_cast<int64_t>(Identity), 8);
    Put(payload, static_cast<int64_t>(Table.size()));
    for (const char16_t c : Table) Put(payload, c, 2);
    TableEntry = Sealed(9, 0, payload, kStartSize, Salt);
  }
  TSealedLog& Add(uint8_t Kind, int32_t Number, const Bytes& Payload) {
    Entries = Entries + Sealed(Kind, Number, Payload, StartSize() + static_cast<int64_t>(Entries.size()), Salt);
    return *this;
  }
  int64_t StartSize() const { return kStartSize + static_cast<int64_t>(TableEntry.size()); }
  // The whole log, its end recorded as End (the end of the entries when -1).
  Bytes Whole(int64_t End = -1) const {
    Bytes payload;
    Put(payload, Salt);
    Put(payload, End < 0 ? StartSize() + static_cast<int64_t>(Entries.size()) : End, 8);
    return Header() + Sealed(5, Version, payload, 8, Salt) + TableEntry + Entries;
  }
  uint32_t Salt;
  int32_t Version;
  Bytes TableEntry;
  Bytes Entries;
};

// The table of these tests: t.dat is its data file.
class TOneFile : public IQvlLogFiles {
 public:
  String FileNameOf(const TQvlLogFile& File) override {
    return File.Kind == TQvlLogFileKind::lfkData ? String(u"t.dat") : String();
  }
  TQvlClientStorage* StorageOf(const TQvlLogFile& File) override {
    return File.Kind == TQvlLogFileKind::lfkData ? Storage : nullptr;
  }
  bool FileOfName(const String& FileName, TQvlLogFile& File) override {
    const String name = platform::rtl::Utf8ToString(std::filesystem::path(StringToUtf8(FileName)).filename().string());
    if (name != u"t.dat") return false;
    File = {TQvlLogFileKind::lfkData, String()};
    return true;
  }
  TQvlClientStorage* Storage = nullptr;
};

class RedoJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Root = platform::os::CreateUniqueTempDir(u"journal");
    Dir = Root + u"/db";
    std::filesystem::create_directory(StringToUtf8(Dir));
    Fs.SetBaseDirectory(Dir);
    GetPageManager().RegisterClient(kClient, 4096);
    // Beside the database: no log may reach it.
    std::ofstream(StringToUtf8(Root + u"/vic"), std::ios::binary) << std::string(70000, 'v');
  }
  void TearDown() override {
    Storage.reset();
    GetPageManager().UnregisterClient(kClient, 4096);
    EXPECT_EQ(std::filesystem::file_size(StringToUtf8(Root + u"/vic")), 70000u);
    platform::os::DeleteTree(Root);
  }
  std::filesystem::path Path(const String& Name) const { return StringToUtf8(Dir + u"/" + Name); }
  Bytes FileBytes(const String& Name) const {
    std::ifstream in(Path(Name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void WriteBytes(const String& Name, const Bytes& Data) const {
    std::ofstream(Path(Name), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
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
    Files.Storage = Storage.get();
  }
  void Fill(int32_t PageNo, uint8_t Value) {
    auto page = PageNo < Storage->GetPageCount() ? Storage->ReadPage(PageNo) : Storage->NewPage(PageNo);
    page->Modify();
    std::memset(page->GetAddress(0), Value, kTile);
  }
  uint32_t SaltOf(const String& Name) const {
    const Bytes log = FileBytes(Name);
    return log.size() < 17 ? 0 : TmkMemory::LoadLE<uint32_t>(log.data(), 13);
  }
  // t.dat of two tiles, then changed and grown to three as a transaction
  // would leave it; the tiles as they were.
  Bytes ChangeData() {
    MakeData(2);
    const Bytes original = FileBytes(u"t.dat");
    Bytes changed(3 * kTile, 0x55);
    WriteBytes(u"t.dat", changed);
    return original;
  }

  String Root, Dir;
  TmkOSFileSystem Fs;
  std::unique_ptr<TQvlClientStorage> Storage;
  TOneFile Files;
};

TEST_F(RedoJournalTest, ALogThatKeepsPageImagesBeginsWithItsSealedJournalEntry) {
  TQvlRedoLog log(Fs, u"Orders", 6, false, 16);
  log.SetTie({u"Orders", 0x1122334455667788});
  ASSERT_EQ(log.NewFile(true), 0);
  EXPECT_TRUE(log.Journaled());
  EXPECT_EQ(log.Version(), 3);
  const uint32_t salt = SaltOf(u"Orders.qvlr");
  const TSealedLog expected(salt, 3, u"Orders", 0x1122334455667788);
  EXPECT_EQ(log.Position(), expected.StartSize());
  EXPECT_EQ(FileBytes(u"Orders.qvlr"), expected.Whole());
  log.Close();
  // Opened again it keeps page images; one without the entry does not.
  ASSERT_EQ(log.Open(), 0);
  EXPECT_EQ(log.Version(), 3);
  ASSERT_EQ(log.NewFile(true), 0);
  EXPECT_NE(SaltOf(u"Orders.qvlr"), salt) << "each log has a salt of its own";
  ASSERT_EQ(log.NewFile(), 0);
  EXPECT_FALSE(log.Journaled());
  EXPECT_EQ(FileBytes(u"Orders.qvlr"), Header());
}

// The first flush saves the old bytes of the page it overwrites and the
// file's size, once, naming the file by its kind; pages past that size and
// places saved before get no image; actions go into the file in a run
// whose length leads it; the end takes in each run once it is whole.
TEST_F(RedoJournalTest, AFlushSavesEachOldPageOnceAheadOfItsWrite) {
  MakeData(2);
  TQvlRedoLog log(Fs, u"Orders", 6, false, 16);
  ASSERT_EQ(log.NewFile(true), 0);
  log.Guard(*Storage, {TQvlLogFileKind::lfkData, String()});
  Fill(1, 0xAA);
  Storage->Flush();
  Fill(1, 0xBB);
  Fill(2, 0xCC);
  Storage->SetPageCount(3);
  Storage->Flush();
  ASSERT_EQ(log.LogInsert(3), 0);
  ASSERT_EQ(log.WritePending(), 0);
  TSealedLog expected(SaltOf(u"Orders.qvlr"));
  Bytes runLength;
  Put(runLength, 13);
  expected.Add(6, 1, FilePayload(2 * kTile, kData))
      .Add(7, 1, PagePayload(kTile, Bytes(kTile, 2)))
      .Add(8, 0, runLength)
      .Add(0, 3, {});
  EXPECT_EQ(FileBytes(u"Orders.qvlr"), expected.Whole());
  EXPECT_EQ(log.Position(), static_cast<int64_t>(expected.Whole().size()));
}

// A cut saves what the file loses first; putting the images back gives the
// file as the log found it, also when run twice.
TEST_F(RedoJournalTest, RestoringPutsEveryOldPageBackAndTheOldSize) {
  MakeData(3);
  const Bytes original = FileBytes(u"t.dat");
  TQvlRedoLog log(Fs, u"Orders", 6, false, 16);
  ASSERT_EQ(log.NewFile(true), 0);
  log.Guard(*Storage, {TQvlLogFileKind::lfkData, String()});
  Fill(0, 0x11);
  Storage->SetPageCount(1);
  Storage->Flush();
  EXPECT_EQ(FileBytes(u"t.dat").size(), static_cast<size_t>(kTile));
  Storage->SetPageCount(4);
  Fill(3, 0x44);
  Storage->Flush();
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(log.RestorePages(Files), 0);
    EXPECT_TRUE(FileBytes(u"t.dat") == original) << "run " << run;
  }
  ASSERT_EQ(log.Erase(), 0);
  EXPECT_FALSE(std::filesystem::exists(Path(u"Orders.qvlr")));
}

// What lies past the recorded end was being written when its writer died:
// Open cuts it off, and none of its images go back.
TEST_F(RedoJournalTest, OpenCutsWhatLiesPastTheEnd) {
  MakeData(2);
  {
    TQvlRedoLog log(Fs, u"Orders", 6, false, 16);
    ASSERT_EQ(log.NewFile(true), 0);
    log.Guard(*Storage, {TQvlLogFileKind::lfkData, String()});
    Fill(0, 0x55);
    Storage->Flush();
  }
  const Bytes whole = FileBytes(u"Orders.qvlr");
  const Bytes run = Sealed(7, 1, PagePayload(kTile, Bytes(kTile, 9)), static_cast<int64_t>(whole.size()),
                           SaltOf(u"Orders.qvlr"));
  WriteBytes(u"Orders.qvlr", whole + run);
  TQvlRedoLog log(Fs, u"Orders", 6, false, 16);
  ASSERT_EQ(log.Open(), 0);
  EXPECT_EQ(log.Version(), 3);
  EXPECT_EQ(FileBytes(u"Orders.qvlr"), whole);
  ASSERT_EQ(log.RestorePages(Files), 0);
  Bytes original(kTile, 1);
  original.insert(original.end(), kTile, 2);
  EXPECT_TRUE(FileBytes(u"t.dat") == original);
}

// A log made but never written holds nothing; one of version 1 whose start
// was cut short neither (its writer died making it); one of version 2 with
// its start cut, or shorter than its end, or with any byte changed, is
// damaged.
TEST_F(RedoJournalTest, OpenTellsAnUnwrittenLogFromADamagedOne) {
  struct TCase {
    const char* Name;
    Bytes Log;
    int16_t Result;
  };
  Bytes former = Header() + Entry(5, 1, {});
  TSealedLog sealed(0x1234567);
  sealed.Add(6, 1, FilePayload(kTile, kData)).Add(7, 1, PagePayload(0, Bytes(100, 7)));
  const Bytes whole = sealed.Whole();
  const auto fileEnd = static_cast<std::ptrdiff_t>(sealed.StartSize()) +
                       static_cast<std::ptrdiff_t>(Sealed(6, 1, FilePayload(kTile, kData), kStartSize, 0).size());
  Bytes flipped = whole;
  flipped[whole.size() - 20] ^= 0x10;
  Bytes longer = whole;
  longer[17] += 1;  // the end, not matching its check
  const TCase cases[] = {
      {"empty", {}, 0},
      {"former start cut", Bytes(former.begin(), former.begin() + 12), 0},
      {"start cut", Bytes(whole.begin(), whole.begin() + 20), kQvlRedoLogDamaged},
      {"cut at an entry's end", Bytes(whole.begin(), whole.begin() + fileEnd), kQvlRedoLogDamaged},
      {"cut inside an entry", Bytes(whole.begin(), whole.end() - 1), kQvlRedoLogDamaged},
      {"a byte changed", flipped, kQvlRedoLogDamaged},
      {"the end changed", longer, kQvlRedoLogDamaged},
      {"whole", whole, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteBytes(u"Orders.qvlr", c.Log);
    TQvlRedoLog log(Fs, u"Orders", 6, false, 16);
    EXPECT_EQ(log.Open(), c.Result);
    if (c.Result == 0) {
      EXPECT_FALSE(log.ReadPriorAction());
    } else {
      EXPECT_EQ(FileBytes(u"Orders.qvlr"), c.Log) << "left as it was";
    }
  }
}

// A log of version 3 names its table: only an object tied to that table
// (its name in any case, its data file's identity) opens it; for any other
// the log is damaged, nothing is written and the log stays as it was. A
// log of version 2 names none and is opened whatever the tie.
TEST_F(RedoJournalTest, ALogIsOpenedOnlyByItsOwnTable) {
  struct TCase {
    const char* Name;
    int32_t Version;
    std::u16string Table;
    uint64_t Identity;
    int16_t Result;
  };
  const std::u16string longName(300, u'x');
  const TCase cases[] = {
      {"its table", 3, u"Orders", 77, 0},
      {"its table in another case", 3, u"ORDERS", 77, 0},
      {"another table", 3, u"Other", 77, kQvlRedoLogDamaged},
      {"a name it begins with", 3, u"Order", 77, kQvlRedoLogDamaged},
      {"another data file", 3, u"Orders", 78, kQvlRedoLogDamaged},
      {"no table", 3, u"", 0, kQvlRedoLogDamaged},
      {"version 2", 2, u"", 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes original = ChangeData();
    const Bytes changed = FileBytes(u"t.dat");
    TSealedLog sealed(0xABCD, c.Version, c.Table, c.Identity);
    sealed.Add(6, 1, FilePayload(2 * kTile, kData)).Add(7, 1, PagePayload(0, Bytes(original.begin(), original.end())));
    WriteBytes(u"Orders.qvlr", sealed.Whole());
    TQvlRedoLog redo(Fs, u"Orders", 6, false, 16);
    redo.SetTie({u"Orders", 77});
    EXPECT_EQ(redo.Open(), c.Result);
    EXPECT_EQ(redo.FoundOtherTable(), c.Result != 0);
    if (c.Result == 0) {
      EXPECT_EQ(redo.Version(), c.Version);
      ASSERT_EQ(redo.RestorePages(Files), 0);
      EXPECT_TRUE(FileBytes(u"t.dat") == original);
    } else {
      EXPECT_EQ(FileBytes(u"Orders.qvlr"), sealed.Whole()) << "left as it was";
      EXPECT_TRUE(FileBytes(u"t.dat") == changed) << "nothing is written";
    }
    redo.Close();
    Storage.reset();
  }
  // A name longer than the entry holds counts by the part it holds.
  TQvlRedoLog written(Fs, u"Orders", 6, false, 16);
  written.SetTie({longName, 5});
  ASSERT_EQ(written.NewFile(true), 0);
  written.Close();
  TQvlRedoLog read(Fs, u"Orders", 6, false, 16);
  read.SetTie({longName, 5});
  EXPECT_EQ(read.Open(), 0);
  read.SetTie({longName.substr(0, 254), 5});
  EXPECT_EQ(read.Open(), kQvlRedoLogDamaged);
}

// A log of version 1 names its files by path: the file goes back into the
// table's own file of that name, wherever the path pointed.
TEST_F(RedoJournalTest, ALogOfVersion1GoesBackIntoTheTablesOwnFiles) {
  const Bytes original = ChangeData();
  const Bytes log = Header() + Entry(5, 1, {}) + Entry(6, 1, FormerFilePayload(2 * kTile, u"/elsewhere/db/t.dat")) +
                    Entry(7, 1, PagePayload(0, Bytes(original.begin(), original.end())));
  WriteBytes(u"Orders.qvlr", log);
  TQvlRedoLog redo(Fs, u"Orders", 6, false, 16);
  ASSERT_EQ(redo.Open(), 0);
  EXPECT_EQ(redo.Version(), 1);
  ASSERT_EQ(redo.RestorePages(Files), 0);
  EXPECT_TRUE(FileBytes(u"t.dat") == original);
}

// Open and the look for a former log's owner take the same starts for a log
// of version 1: the header with its second word 0, then the journal entry.
// Such a log never holds a rollback's mark, so a start with one (or with any
// other word) is damaged: Open leaves it as it is, and it is no table's
// former log.
TEST_F(RedoJournalTest, OpenAndTheFormerLogLookAgreeOnAVersion1Start) {
  struct TCase {
    const char* Name;
    int32_t Word;
    bool Former;
  };
  const TCase cases[] = {{"as written", 0, true}, {"a rollback's mark", -30, false}, {"a positive word", 30, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes original = ChangeData();
    Bytes log = Header() + Entry(5, 1, {}) + Entry(6, 1, FormerFilePayload(2 * kTile, u"t.dat")) +
                Entry(7, 1, PagePayload(0, original));
    TmkMemory::WriteInt32(log.data(), 4, c.Word);
    WriteBytes(u"Orders.qvlr", log);
    TQvlRedoLog look(Fs, u"Orders", 6, false, 16);
    bool judged = false;
    EXPECT_EQ(look.IsFormerLogOf(Files, judged), c.Former);
    EXPECT_TRUE(judged);
    TQvlRedoLog redo(Fs, u"Orders", 6, false, 16);
    if (c.Former) {
      ASSERT_EQ(redo.Open(), 0);
      EXPECT_EQ(redo.Version(), 1);
    } else {
      EXPECT_EQ(redo.Open(), kQvlRedoLogDamaged);
      EXPECT_EQ(FileBytes(u"Orders.qvlr"), log) << "left as it was";
    }
    redo.Close();
    Storage.reset();
  }
}

// Logs of version 1 whose fields were changed: each is refused before a
// byte is written, and nothing outside the table's files changes.
TEST_F(RedoJournalTest, ALogOfVersion1ThatFailsAnyCheckIsRefusedBeforeItWrites) {
  struct TCase {
    const char* Name;
    Bytes Images;
  };
  const Bytes page = Bytes(kTile, 1);
  const auto file = [](int64_t Size, const std::u16string& Path, int32_t Number = 1) {
    return Entry(6, Number, FormerFilePayload(Size, Path));
  };
  const TCase cases[] = {
      {"a path beside the database", file(2 * kTile, u"../vic") + Entry(7, 1, PagePayload(0, page))},
      {"an absolute path", file(2 * kTile, Root + u"/vic") + Entry(7, 1, PagePayload(0, page))},
      {"another file of the folder", file(2 * kTile, u"t.qvlb") + Entry(7, 1, PagePayload(0, page))},
      {"an old size of 0", file(0, u"t.dat") + Entry(7, 1, PagePayload(0, page))},
      {"an image past the old size", file(kTile, u"t.dat") + Entry(7, 1, PagePayload(kTile, page))},
      {"an old size of 2^36", file(int64_t{1} << 36, u"t.dat") + Entry(7, 1, PagePayload(0, page))},
      {"an image far out", file(int64_t{1} << 40, u"t.dat") + Entry(7, 1, PagePayload((int64_t{1} << 40) - 8192, page))},
      {"a page of no file", file(2 * kTile, u"t.dat") + Entry(7, 2, PagePayload(0, page))},
      {"one file twice", file(2 * kTile, u"t.dat") + file(kTile, u"t.dat", 2) + Entry(7, 1, PagePayload(0, page))},
      {"a file number 0", file(2 * kTile, u"t.dat", 0) + Entry(7, 0, PagePayload(0, page))},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ChangeData();
    const Bytes changed = FileBytes(u"t.dat");
    WriteBytes(u"Orders.qvlr", Header() + Entry(5, 1, {}) + c.Images);
    TQvlRedoLog redo(Fs, u"Orders", 6, false, 16);
    const int16_t opened = redo.Open();
    if (opened == 0) {
      EXPECT_EQ(redo.RestorePages(Files), kQvlRedoLogDamaged);
    }
    EXPECT_TRUE(FileBytes(u"t.dat") == changed) << "nothing is written";
    EXPECT_FALSE(std::filesystem::exists(Path(u"t.qvlb")));
    Storage.reset();
  }
}

// Sealed logs name files by kind: a kind the table has not, or an index
// name that is a path, is refused; a file the table no longer has (an
// index dropped since) is left out.
TEST_F(RedoJournalTest, AFileNamedByAKindTheTableHasNotIsRefusedOrLeftOut) {
  struct TCase {
    const char* Name;
    uint8_t Kind;
    std::u16string Index;
    int16_t Result;
  };
  const TCase cases[] = {
      {"kind 0", 0, u"", kQvlRedoLogDamaged},
      {"kind 6", 6, u"", kQvlRedoLogDamaged},
      {"data with a name", kData, u"x", kQvlRedoLogDamaged},
      {"an index named by a path", 4, u"../vic", kQvlRedoLogDamaged},
      {"an index without a name", 4, u"", kQvlRedoLogDamaged},
      {"an index the table has not", 4, u"ByName", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ChangeData();
    const Bytes changed = FileBytes(u"t.dat");
    TSealedLog log(99);
    log.Add(6, 1, FilePayload(2 * kTile, c.Kind, c.Index)).Add(7, 1, PagePayload(0, Bytes(kTile, 1)));
    WriteBytes(u"Orders.qvlr", log.Whole());
    TQvlRedoLog redo(Fs, u"Orders", 6, false, 16);
    ASSERT_EQ(redo.Open(), 0);
    EXPECT_EQ(redo.RestorePages(Files), c.Result);
    EXPECT_TRUE(FileBytes(u"t.dat") == changed) << "nothing is written";
    Storage.reset();
  }
}

}  // namespace
}  // namespace engine::journaltest
