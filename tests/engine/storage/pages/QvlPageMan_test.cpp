// Tests of the page manager: storage sharing and refusals, handle reuse, the
// reserve step and trimming, free-page recycling, file-system registry and
// per-tile encryption, on the OS file system in a private temporary folder.
#include "engine/storage/pages/QvlPageMan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/crypto/mkCrypt.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/fs/mkMemoryFileSystem.h"
#include "engine/storage/session/mkLog.h"
#include "tests/support/TempFolder.h"
#include "platform/os/File.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Format.h"

namespace engine {
namespace {

using platform::rtl::Format;

constexpr int32_t kTile = 8192;

// The OS file system with switchable read and write failures, a count of
// the writes it did and a hook that runs before each write. Gathered writes
// are recorded (position and number of buffers) and go one buffer at a time
// through FileWrite, so failures, counts and the hook see every page.
class TTestFileSystem : public TmkOSFileSystem {
 public:
  struct TGathered {
    int64_t Pos;
    size_t Buffers;
    bool operator==(const TGathered&) const = default;
  };
  bool FileWriteGathered(int32_t handle, int64_t pos, std::span<const TmkWriteBuffer> buffers) override {
    Gathered.push_back({pos, buffers.size()});
    return TmkFileSystem::FileWriteGathered(handle, pos, buffers);
  }
  std::vector<TGathered> Gathered;
  int32_t FileRead(int32_t handle, int64_t pos, void* data, int32_t count) override {
    if (FailReads) return -1;
    ++Reads;
    const int32_t read = TmkOSFileSystem::FileRead(handle, pos, data, count);
    ReadBytes += std::max(read, 0);
    return read;
  }
  int32_t FileReadScattered(int32_t handle, int64_t pos, std::span<const TmkReadBuffer> buffers) override {
    if (FailReads) return -1;
    ++Reads;
    const int32_t read = TmkOSFileSystem::FileReadScattered(handle, pos, buffers);
    ReadBytes += std::max(read, 0);
    return read;
  }
  int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override {
    if (FailWrites) return -1;
    ++Writes;
    if (BeforeWrite) BeforeWrite();
    return TmkOSFileSystem::FileWrite(handle, pos, data, count);
  }
  bool FailReads = false;
  bool FailWrites = false;
  int Writes = 0;
  // Transfers (a scattered read is one) and the bytes they read.
  int Reads = 0;
  int64_t ReadBytes = 0;
  std::function<void()> BeforeWrite;
};

class PageManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FFs.SetBaseDirectory(FDir);
  }

  // A file of `tiles` tiles; byte i of tile t is (t + i) mod 251. sparse:
  // only the size is set and every byte is 0.
  void MakeFile(const String& name, int32_t tiles, bool sparse = false) {
    auto file = platform::os::TFileHandle::Open(
        FDir + name, platform::os::TFileAccess::faReadWrite, platform::os::TShareMode::smShared,
        platform::os::TCreateDisposition::cdCreateAlways);
    ASSERT_TRUE(file.Valid());
    if (sparse) {
      ASSERT_TRUE(file.SetSize(int64_t{tiles} * kTile));
      return;
    }
    std::vector<uint8_t> tile(kTile);
    for (int32_t t = 0; t < tiles; ++t) {
      for (int32_t i = 0; i < kTile; ++i) tile[i] = static_cast<uint8_t>((t + i) % 251);
      ASSERT_EQ(file.WriteAt(tile.data(), kTile, int64_t{t} * kTile), kTile);
    }
  }

  std::vector<uint8_t> FileBytes(const String& name) {
    std::ifstream in(platform::rtl::StringToUtf8(FDir + name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  TQvlStorageHdl Open(const String& name, TmkCryptor* cryptor = nullptr, bool exclusive = false,
                      bool readOnly = false) {
    std::lock_guard lock(FPm.CriticalSection());
    return FPm.OpenStorage(&FFs, name, cryptor, exclusive, readOnly);
  }

  // Loads and immediately releases tiles [first, first + count) of a storage.
  void LoadTiles(TQvlStorageHdl hdl, int32_t first, int32_t count, int32_t tilesPerPage = 1) {
    for (int32_t t = first; t < first + count; t += tilesPerPage)
      FPm.ReadStorageTile(1, hdl, t, tilesPerPage);
  }

  // Removed after the page manager, which writes its files when freed.
  test_support::TTempFolder FFolder{u"pages"};
  const String FDir = FFolder.Dir;
  TTestFileSystem FFs;
  TQvlPageManager FPm;
};

template <class E, class F>
std::string MessageOf(F&& action) {
  try {
    action();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

// Random inserts and erases against a map: lookups stay exact across
// growth and the backward shifts of erasure.
TEST(PageIndexTest, AgreesWithAMapUnderInsertAndErase) {
  std::vector<std::unique_ptr<TQvlStoragePage>> pages;
  std::map<int32_t, TQvlStoragePage*> expected;
  TQvlPageIndex index(0);
  std::mt19937 rng(11);
  for (int step = 0; step < 20000; ++step) {
    // Few distinct tiles, so that probe runs overlap and wrap.
    const int32_t tile = static_cast<int32_t>(rng() % 3000);
    if (rng() % 3 != 0) {
      pages.push_back(std::make_unique<TQvlStoragePage>(nullptr, 0));
      TQvlStoragePage* page = pages.back().get();
      index.Insert(tile, 8192, page);
      expected[tile] = page;
    } else if (expected.count(tile)) {
      index.Erase(tile, expected[tile]);
      expected.erase(tile);
    }
    if (step % 1000 == 0) {
      for (int32_t t = 0; t < 3000; ++t) {
        const auto it = expected.find(t);
        int32_t size = 0;
        ASSERT_EQ(index.Find(t, &size), it == expected.end() ? nullptr : it->second) << t;
        if (it != expected.end()) {
          ASSERT_EQ(size, 8192);
        }
      }
    }
  }
  EXPECT_EQ(index.Count(), expected.size());
}

TEST_F(PageManagerTest, TwoClientStoragesShareOneStorageAndItsPages) {
  MakeFile(u"t.dat", 4);
  const TQvlStorageHdl a = Open(u"t.dat");
  const TQvlStorageHdl b = Open(u"T.DAT");
  EXPECT_EQ(a, b);
  EXPECT_EQ(FPm.StorageOf(a)->RefCounter(), 2);
  TQvlStoragePage* page = FPm.ReadStorageTile(1, a, 2, 1);
  EXPECT_EQ(FPm.ReadStorageTile(2, b, 2, 1), page);
  EXPECT_EQ(page->Memory()[0], 2);
  EXPECT_EQ(page->Memory()[5], 7);

  std::lock_guard lock(FPm.CriticalSection());
  FPm.CloseStorage(a);
  EXPECT_EQ(FPm.StorageOf(b)->CachedPageCount(), 1u);
  FPm.CloseStorage(b);
  EXPECT_THROW(FPm.StorageOf(b), EQvlPageManager);
  EXPECT_EQ(FPm.FreePageCount(1), 1);
}

TEST_F(PageManagerTest, ExclusiveOpensAreRefusedWithTheFileName) {
  struct Case {
    bool firstExclusive, secondExclusive;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    MakeFile(u"x.dat", 1);
    const TQvlStorageHdl hdl = Open(u"x.dat", nullptr, c.firstExclusive);
    EXPECT_EQ(MessageOf<EQvlPMStorageAccessDenied>([&] { Open(u"x.dat", nullptr, c.secondExclusive); }),
              "Cannot open storage \"x.dat\": May not be opened twice if one is exclusive");
    std::lock_guard lock(FPm.CriticalSection());
    FPm.CloseStorage(hdl);
  }
}

TEST_F(PageManagerTest, EncryptedAndPlainOpensOfOneFileAreRefused) {
  MakeFile(u"e.dat", 1);
  TmkCryptor secret, other;
  secret.SetEncryptionMethod(TmkEncryptionMethod::emBlowfish);
  secret.SetKey(u"secret");
  other.SetEncryptionMethod(TmkEncryptionMethod::emBlowfish);
  other.SetKey(u"secreT");

  const TQvlStorageHdl plain = Open(u"e.dat");
  EXPECT_EQ(MessageOf<EQvlPMStorageAccessDenied>([&] { Open(u"e.dat", &secret); }), "Wrong encryption");
  {
    std::lock_guard lock(FPm.CriticalSection());
    FPm.CloseStorage(plain);
  }
  const TQvlStorageHdl encrypted = Open(u"e.dat", &secret);
  EXPECT_EQ(MessageOf<EQvlPMStorageAccessDenied>([&] { Open(u"e.dat"); }), "Wrong encryption");
  EXPECT_EQ(MessageOf<EQvlPMStorageAccessDenied>([&] { Open(u"e.dat", &other); }), "Wrong encryption");
  TmkCryptor same;
  same.SetEncryptionMethod(TmkEncryptionMethod::emBlowfish);
  same.SetKey(u"secret");
  EXPECT_EQ(Open(u"e.dat", &same), encrypted);
}

TEST_F(PageManagerTest, MissingAndUnopenableFilesGiveTheirTexts) {
  EXPECT_EQ(MessageOf<EQvlPMStorageNotFound>([&] { Open(u"none.dat"); }),
            "Storage \"none.dat\" not found");

  // Another file system object holds the file exclusively: no sharing, the OS refuses.
  MakeFile(u"busy.dat", 1);
  TmkOSFileSystem other;
  other.SetBaseDirectory(FDir);
  const int32_t held = other.OpenFile(u"busy.dat", kQvlModeExclusiveReadWrite);
  ASSERT_GE(held, 0);
  const std::string expected = platform::rtl::StringToUtf8(
      u"Cannot open storage \"busy.dat\": " + TmkFileSystem::GetErrorMessage(32));
  EXPECT_EQ(MessageOf<EQvlPMStorageAccessDenied>([&] { Open(u"busy.dat"); }), expected);
  other.CloseFile(held);
  EXPECT_EQ(FPm.StorageSlotCount(), 0);
}

TEST_F(PageManagerTest, HashTableIsSizedByTheFileAtOpen) {
  MakeFile(u"small.dat", 100, true);
  MakeFile(u"large.dat", 2000, true);
  EXPECT_EQ(FPm.StorageOf(Open(u"small.dat"))->HashBucketCount(), 64);
  EXPECT_EQ(FPm.StorageOf(Open(u"large.dat"))->HashBucketCount(), 200);
  EXPECT_EQ(FPm.StorageOf(Open(u"large.dat"))->TileCount(), 2000);
}

// After storage 2 of 3 is closed, a created storage takes the empty slot;
// an opened one is appended.
TEST_F(PageManagerTest, HandleReuseFollowsCreateAndOpenRules) {
  for (const bool create : {true, false}) {
    TQvlPageManager pm;
    for (const auto* name : {u"a.dat", u"b.dat", u"c.dat", u"d.dat"}) MakeFile(name, 1);
    std::lock_guard lock(pm.CriticalSection());
    EXPECT_EQ(pm.OpenStorage(&FFs, u"a.dat", nullptr, false, false), 1);
    EXPECT_EQ(pm.OpenStorage(&FFs, u"b.dat", nullptr, false, false), 2);
    EXPECT_EQ(pm.OpenStorage(&FFs, u"c.dat", nullptr, false, false), 3);
    pm.CloseStorage(2);
    const TQvlStorageHdl next = create ? pm.CreateStorage(&FFs, u"new.dat", nullptr)
                                       : pm.OpenStorage(&FFs, u"d.dat", nullptr, false, false);
    EXPECT_EQ(next, create ? 2 : 4);
  }
}

TEST_F(PageManagerTest, CreateFailureNamesTheStorageAndTheCode) {
  std::lock_guard lock(FPm.CriticalSection());
  const std::string text =
      MessageOf<EQvlPageManager>([&] { FPm.CreateStorage(&FFs, u"no/such/dir/x.dat", nullptr); });
  EXPECT_EQ(text.rfind("Cannot create storage no/such/dir/x.dat: Error ", 0), 0u) << text;
}

// Free pages fill the limit of 40960 KB: 3120 pages of 8 KB and 1000 of
// 16 KB. The next load halves the fullest class once, which brings the cache
// below 70% of the limit, and takes its page from the free list.
TEST_F(PageManagerTest, TrimmingHalvesTheFullestClassUntilBelowSeventyPercent) {
  FPm.RegisterClient(1, 40960);
  MakeFile(u"small.dat", 3120, true);
  MakeFile(u"big.dat", 2000, true);
  MakeFile(u"next.dat", 1, true);
  const TQvlStorageHdl small = Open(u"small.dat");
  const TQvlStorageHdl big = Open(u"big.dat");
  LoadTiles(small, 0, 3120);
  LoadTiles(big, 0, 2000, 2);
  EXPECT_EQ(FPm.CacheSize(), int64_t{40960} * 1024);
  {
    std::lock_guard lock(FPm.CriticalSection());
    FPm.CloseStorage(small);
    FPm.CloseStorage(big);
  }
  EXPECT_EQ(FPm.FreePageCount(1), 3120);
  EXPECT_EQ(FPm.FreePageCount(2), 1000);

  FPm.ReadStorageTile(1, Open(u"next.dat"), 0, 1);
  EXPECT_EQ(FPm.FreePageCount(1), 1560 - 1);
  EXPECT_EQ(FPm.FreePageCount(2), 1000);
  EXPECT_EQ(FPm.CacheSize(), int64_t{40960 - 1560 * 8} * 1024);
  EXPECT_LT(FPm.CacheSize() * 10, FPm.CacheLimit() * 7);
}

// A scan beside a probe: 64 KB of cache (8 tiles), tile 0 of the index
// found again between every two tiles of a long scan. When the cache fills,
// the scan's tiles, read once, give way and the probed tile stays; the
// cache stays within its limit.
TEST_F(PageManagerTest, AScanGivesWayToAPageFoundAgainAndAgain) {
  FPm.RegisterClient(1, 64);
  MakeFile(u"index.dat", 1);
  MakeFile(u"table.dat", 100);
  const TQvlStorageHdl index = Open(u"index.dat");
  const TQvlStorageHdl table = Open(u"table.dat");
  TQvlStoragePage* const probed = FPm.ReadStorageTile(1, index, 0, 1);
  for (int32_t t = 0; t < 100; ++t) {
    FPm.ReadStorageTile(1, table, t, 1);
    ASSERT_EQ(FPm.StorageOf(index)->FindPage(0), probed) << "after tile " << t;
    ASSERT_LE(FPm.CacheSize(), FPm.CacheLimit());
    EXPECT_EQ(FPm.ReadStorageTile(1, index, 0, 1), probed);
  }
  // Pages no longer used lose their place in time: a second scan with no
  // probe beside it pushes the once-hot tile out too.
  LoadTiles(table, 0, 100);
  EXPECT_EQ(FPm.StorageOf(index)->FindPage(0), nullptr);
}

// Passes over a file larger than the cache: 100 tiles through 512 KB (64
// tiles). Each pass after the first finds the part of the file the cache
// kept instead of reading every tile again, and the cache stays within its
// limit.
TEST_F(PageManagerTest, RepeatedPassesOverALargerFileFindTheKeptPart) {
  FPm.RegisterClient(1, 512);
  MakeFile(u"table.dat", 100);
  const TQvlStorageHdl table = Open(u"table.dat");
  for (int pass = 0; pass < 3; ++pass) {
    const int64_t bytesBefore = FFs.ReadBytes;
    for (int32_t t = 0; t < 100; ++t) {
      EXPECT_EQ(FPm.ReadStorageTile(1, table, t, 1)->Memory()[5], (t + 5) % 251);
      ASSERT_LE(FPm.CacheSize(), FPm.CacheLimit());
    }
    const int64_t tilesRead = (FFs.ReadBytes - bytesBefore) / kTile;
    if (pass == 0)
      EXPECT_GE(tilesRead, 100);
    else
      EXPECT_LE(tilesRead, 60) << "pass " << pass;
  }
}

// A pass in file order reads the pages after the one asked for with it, in
// few transfers, each page with its own bytes; the file's last tile ends
// the reading ahead, and a page asked for out of order is read alone.
TEST_F(PageManagerTest, APassInFileOrderReadsAheadInFewTransfers) {
  FPm.RegisterClient(1, 65536);
  MakeFile(u"table.dat", 200);
  const TQvlStorageHdl table = Open(u"table.dat");
  for (int32_t t = 0; t < 200; ++t) {
    const TQvlStoragePage* page = FPm.ReadStorageTile(1, table, t, 1);
    ASSERT_EQ(page->TileNo(), t);
    for (const int32_t i : {0, 77, kTile - 1}) ASSERT_EQ(page->Memory()[i], (t + i) % 251) << t;
  }
  EXPECT_LT(FFs.Reads, 30);
  EXPECT_EQ(FFs.ReadBytes, int64_t{200} * kTile);
  EXPECT_EQ(FPm.StorageOf(table)->CachedPageCount(), 200u);
  EXPECT_EQ(FPm.CacheSize(), int64_t{200} * kTile);

  MakeFile(u"other.dat", 40);
  const TQvlStorageHdl other = Open(u"other.dat");
  const int readsBefore = FFs.Reads;
  for (const int32_t t : {30, 10, 20, 5}) FPm.ReadStorageTile(1, other, t, 1);
  EXPECT_EQ(FFs.Reads - readsBefore, 4);
  EXPECT_EQ(FPm.StorageOf(other)->CachedPageCount(), 4u);
}

TEST_F(PageManagerTest, UnregisterClientLowersTheLimitAndTrims) {
  FPm.RegisterClient(1, 1024);
  FPm.RegisterClient(2, 64);
  MakeFile(u"t.dat", 100, true);
  const TQvlStorageHdl hdl = Open(u"t.dat");
  LoadTiles(hdl, 0, 100);
  {
    std::lock_guard lock(FPm.CriticalSection());
    FPm.CloseStorage(hdl);
  }
  FPm.UnregisterClient(1, 1024);
  EXPECT_EQ(FPm.CacheLimit(), 64 * 1024);
  EXPECT_LT(FPm.CacheSize() * 10, FPm.CacheLimit() * 7);
  FPm.UnregisterClient(2, 1000);
  EXPECT_EQ(FPm.CacheLimit(), 0);
}

TEST_F(PageManagerTest, WithoutClientsEveryLoadFreesWhatItCanAndLogs) {
  TmkLog log;
  log.SetFilePath(FDir + u"pm.txt");
  log.SetSeverityThreshold(4);
  FPm.SetLog(&log);
  MakeFile(u"t.dat", 4);
  TQvlClientStorage storage(FPm, &FFs, 1, nullptr);
  storage.SetName(u"t.dat");
  storage.Open(false, false);
  auto held = storage.ReadPage(0);      // attached: kept
  storage.ReadPage(2).reset();          // clean and unattached: freed by the next load
  auto loaded = storage.ReadPage(1);
  const TQvlStorage& st = *FPm.StorageOf(storage.StorageHdl());
  EXPECT_EQ(st.CachedPageCount(), 2u);
  EXPECT_EQ(FPm.FreePageCount(1), 0);
  EXPECT_EQ(FPm.CacheSize(), 2 * kTile);
  EXPECT_EQ(loaded->ReadInt8(3), 4);
  TQvlClientStorage created(FPm, &FFs, 1, nullptr);
  created.SetName(u"new.dat");
  created.NewStorage();  // no empty slot: appended, and the count is logged
  FPm.SetLog(nullptr);
  log.SetSeverityThreshold(0);

  const auto bytes = FileBytes(u"pm0001.txt");
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("Cache size is over limit (0) but cannot be reduced"), std::string::npos) << text;
  EXPECT_NE(text.find("War"), std::string::npos);
  EXPECT_NE(text.find("Storage \"t.dat\" opened."), std::string::npos);
  EXPECT_NE(text.find("There are 2 open storages"), std::string::npos);
}

TEST_F(PageManagerTest, ReusedPageBuffersAreZeroFilled) {
  FPm.RegisterClient(1, 1024);
  MakeFile(u"old.dat", 1);
  const TQvlStorageHdl old = Open(u"old.dat");
  EXPECT_NE(FPm.ReadStorageTile(1, old, 0, 1)->Memory()[1], 0);
  std::lock_guard lock(FPm.CriticalSection());
  FPm.CloseStorage(old);
  ASSERT_EQ(FPm.FreePageCount(1), 1);
  const TQvlStorageHdl fresh = FPm.CreateStorage(&FFs, u"new.dat", nullptr);
  TQvlStoragePage* page = FPm.NewStorageTile(1, fresh, 0, 1);
  EXPECT_EQ(FPm.FreePageCount(1), 0);
  EXPECT_EQ(std::vector<uint8_t>(page->Memory(), page->Memory() + kTile), std::vector<uint8_t>(kTile, 0));
  EXPECT_EQ(FPm.StorageOf(fresh)->TileCount(), 1);
}

// Buffers of a new block come zero and say so, which spares a new tile its
// clearing; a buffer given back is taken first and is not said to be zero;
// a block whose buffers are all back goes back to the system, and the next
// block is zero again.
TEST(PageBufferPoolTest, OnlyBuffersNeverHandedOutAreSaidToBeZero) {
  const std::vector<uint8_t> zeros(kQvlSizeClassBytes, 0);
  TQvlPageBufferPool pool;
  bool zeroed = false;
  uint8_t* const first = pool.Take(&zeroed);
  EXPECT_TRUE(zeroed);
  EXPECT_EQ(std::vector<uint8_t>(first, first + kQvlSizeClassBytes), zeros);
  std::memset(first, 0xAB, kQvlSizeClassBytes);
  uint8_t* const second = pool.Take(&zeroed);
  EXPECT_TRUE(zeroed);
  EXPECT_EQ(std::vector<uint8_t>(second, second + kQvlSizeClassBytes), zeros);
  pool.Give(first);
  EXPECT_EQ(pool.Take(&zeroed), first);
  EXPECT_FALSE(zeroed);
  pool.Give(first);
  pool.Give(second);
  uint8_t* const again = pool.Take(&zeroed);
  EXPECT_TRUE(zeroed);
  EXPECT_EQ(std::vector<uint8_t>(again, again + kQvlSizeClassBytes), zeros);
  pool.Give(again);
}

TEST_F(PageManagerTest, FailedLoadKeepsNoPageAndGivesTheText) {
  TmkLog log;
  log.SetFilePath(FDir + u"err.txt");
  log.SetSeverityThreshold(3);
  FPm.SetLog(&log);
  FPm.RegisterClient(1, 1024);
  MakeFile(u"t.dat", 2);
  const TQvlStorageHdl hdl = Open(u"t.dat");
  FFs.FailReads = true;
  EXPECT_EQ(MessageOf<EQvlPageManager>([&] { FPm.ReadStorageTile(1, hdl, 1, 1); }),
            "Loading tile: Cannot read tile from storage");
  EXPECT_EQ(FPm.StorageOf(hdl)->CachedPageCount(), 0u);
  EXPECT_EQ(FPm.FreePageCount(1), 0);
  EXPECT_EQ(FPm.CacheSize(), 0);
  FPm.SetLog(nullptr);
  log.SetSeverityThreshold(0);
  const auto bytes = FileBytes(u"err0001.txt");
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("Loading tile\r\n"), std::string::npos);
}

// A cached page that must grow to more tiles keeps its old size when the
// missing tiles cannot be read: the next read gets the file's bytes, not zeros.
TEST_F(PageManagerTest, FailedEnlargeLeavesTheCachedPageAsItWas) {
  FPm.RegisterClient(1, 1024);
  MakeFile(u"t.dat", 3);
  const TQvlStorageHdl hdl = Open(u"t.dat");
  TQvlStoragePage* const page = FPm.ReadStorageTile(1, hdl, 1, 1);
  const int64_t cacheSize = FPm.CacheSize();
  FFs.FailReads = true;
  EXPECT_EQ(MessageOf<EQvlPageManager>([&] { FPm.ReadStorageTile(1, hdl, 1, 2); }),
            "Loading tile: Cannot read tile from storage");
  EXPECT_EQ(page->MemorySize(), kTile);
  EXPECT_EQ(FPm.CacheSize(), cacheSize);
  EXPECT_EQ(FPm.StorageOf(hdl)->CachedPageCount(), 1u);
  FFs.FailReads = false;
  TQvlStoragePage* const again = FPm.ReadStorageTile(1, hdl, 1, 2);
  ASSERT_EQ(again->MemorySize(), 2 * kTile);
  // Byte i of tile t is (t + i) mod 251.
  for (const int32_t i : {0, 1, 250, kTile - 1, kTile, kTile + 1, 2 * kTile - 1})
    EXPECT_EQ(again->Memory()[i], static_cast<uint8_t>((1 + i / kTile + i % kTile) % 251)) << i;
}

TEST_F(PageManagerTest, FileSystemRegistryCountsReferences) {
  auto owned = std::make_unique<TmkOSFileSystem>();
  TmkFileSystem* fs = owned.get();
  EXPECT_TRUE(FPm.AddFileSystem(u"Data", std::move(owned)));
  EXPECT_FALSE(FPm.AddFileSystem(u"DATA", std::make_unique<TmkOSFileSystem>()));
  EXPECT_EQ(FPm.GetFileSystem(u"data"), fs);
  EXPECT_EQ(FPm.GetFileSystem(u"Data"), fs);
  EXPECT_EQ(FPm.GetFileSystem(u"other"), nullptr);
  FPm.ReleaseFileSystem(fs);
  EXPECT_EQ(FPm.GetFileSystem(u"Data"), fs);
  FPm.ReleaseFileSystem(fs);
  FPm.ReleaseFileSystem(fs);
  EXPECT_EQ(FPm.GetFileSystem(u"Data"), nullptr);

  TmkOSFileSystem stranger;
  stranger.SetBaseDirectory(u"/some/dir");
  EXPECT_EQ(MessageOf<EQvlPageManager>([&] { FPm.ReleaseFileSystem(&stranger); }),
            "Releasing file system: File system \"/some/dir\" not fond");
}

TEST_F(PageManagerTest, UpdateStorageDirKeepsTheStoragesOwnMode) {
  MakeFile(u"t.dat", 1);
  const TQvlStorageHdl hdl = Open(u"t.dat", nullptr, true, true);
  std::lock_guard lock(FPm.CriticalSection());
  FPm.UpdateStorageDir(hdl);
  // Still exclusive: a second file system cannot open the file.
  TmkOSFileSystem other;
  other.SetBaseDirectory(FDir);
  EXPECT_LT(other.OpenFile(u"t.dat", kQvlModeSharedRead), 0);
  EXPECT_EQ(FPm.ReadStorageTile(1, hdl, 0, 1)->Memory()[1], 1);
}

TEST_F(PageManagerTest, GlobalPageManagerIsMadeOnceAndFreedAtShutDown) {
  TQvlPageManager& first = GetPageManager();
  EXPECT_EQ(&GetPageManager(), &first);
  FinalizePageManager();
  FinalizePageManager();  // a second shut-down does nothing
  EXPECT_EQ(GetPageManager().CacheLimit(), 0);
  FinalizePageManager();
}

// ---------------------------------------------------------------------------
// Client storages and page sites

class ClientStorageTest : public PageManagerTest {
 protected:
  void SetUp() override {
    PageManagerTest::SetUp();
    FPm.RegisterClient(1, 4096);
  }

  std::unique_ptr<TQvlClientStorage> MakeStorage(const String& name, int32_t pageSize,
                                                 bool create, int32_t clientHdl = 1,
                                                 TmkCryptor* cryptor = nullptr) {
    auto storage = std::make_unique<TQvlClientStorage>(FPm, &FFs, clientHdl, cryptor);
    storage->SetName(name);
    if (pageSize) storage->SetPageSize(pageSize);
    if (create)
      storage->NewStorage();
    else
      storage->Open(false, false);
    return storage;
  }
};

TEST_F(ClientStorageTest, SmallPagesShareOneCachedTile) {
  auto storage = MakeStorage(u"t.dat", 4096, true);
  auto page0 = storage->NewPage(0);
  auto page1 = storage->NewPage(1);
  EXPECT_EQ(page0->StorageTile(), page1->StorageTile());
  EXPECT_EQ(page1->TileOffset(), 4096);
  page0->WriteInt32(0, 0x11223344);
  page1->WriteWPAnsiString(10, "hello");
  page1->WriteWPWideString(100, u"Grüße");
  EXPECT_EQ(page1->ReadWPAnsiString(10), "hello");
  EXPECT_EQ(page1->ReadWPWideString(100), u"Grüße");
  EXPECT_EQ(page0->ReadInt32(0), 0x11223344);
  storage->Flush();
  page0.reset();
  page1.reset();
  storage.reset();

  const auto bytes = FileBytes(u"t.dat");
  ASSERT_EQ(bytes.size(), size_t{kTile});
  EXPECT_EQ(bytes[0], 0x44);
  EXPECT_EQ(bytes[4096 + 10], 5);
  EXPECT_EQ(bytes[4096 + 12], 'h');

  auto reopened = MakeStorage(u"t.dat", 4096, false);
  EXPECT_EQ(reopened->GetPageCount(), 2);
  EXPECT_EQ(reopened->ReadPage(1)->ReadWPAnsiString(10), "hello");
  EXPECT_EQ(reopened->ReadPage(1)->ReadWPWideString(100), u"Grüße");
}

TEST_F(ClientStorageTest, LargePagesSpanWholeTiles) {
  MakeFile(u"t.dat", 8);
  auto storage = MakeStorage(u"t.dat", 16384, false);
  EXPECT_EQ(storage->GetPageCount(), 4);
  auto page3 = storage->ReadPage(3);
  EXPECT_EQ(page3->StorageTile()->TileNo(), 6);
  EXPECT_EQ(page3->StorageTile()->MemorySize(), 16384);
  EXPECT_EQ(page3->TileOffset(), 0);
  EXPECT_EQ(static_cast<uint8_t>(page3->ReadInt8(0)), 6);
  EXPECT_EQ(static_cast<uint8_t>(page3->ReadInt8(kTile)), 7);
  page3->WriteInt16(kTile + 100, 0x0102);
  storage->Flush();
  EXPECT_EQ(FileBytes(u"t.dat")[7 * kTile + 100], 0x02);
  EXPECT_EQ(FileBytes(u"t.dat")[7 * kTile + 101], 0x01);
}

TEST_F(ClientStorageTest, LoadPageOutsideTheFileIsRefused) {
  MakeFile(u"t.dat", 2);
  auto storage = MakeStorage(u"t.dat", 0, false);
  auto site = storage->CreatePageSite();
  for (const int32_t pageNo : {2, -1}) {
    EXPECT_EQ(MessageOf<EQvlPageManager>([&] { site->LoadPage(pageNo); }),
              platform::rtl::StringToUtf8(Format(
                  u"Loading page %d of storage \"t.dat\": Page no is invalid", {pageNo})));
    EXPECT_EQ(site->PageNo(), -1);
  }
}

TEST_F(ClientStorageTest, NewPagePastTheEndGrowsTheFileAtFlush) {
  MakeFile(u"t.dat", 1);
  auto storage = MakeStorage(u"t.dat", 0, false);
  auto site = storage->NewPage(4);
  EXPECT_EQ(storage->GetPageCount(), 5);
  EXPECT_EQ(site->ReadInt32(0), 0);
  site->WriteInt32(8188, -7);
  storage->Flush();
  EXPECT_EQ(FileBytes(u"t.dat").size(), size_t{5 * kTile});
  EXPECT_EQ(site->StorageTile()->ClientHdl(), 0);
}

TEST_F(ClientStorageTest, PageModifiedByTwoSessionsIsWrittenOnce) {
  MakeFile(u"t.dat", 2);
  auto first = MakeStorage(u"t.dat", 0, false, 1);
  auto second = MakeStorage(u"t.dat", 0, false, 2);
  auto a = first->ReadPage(1);
  auto b = second->ReadPage(1);
  a->WriteInt32(0, 1);
  EXPECT_EQ(a->StorageTile()->ClientHdl(), 1);
  b->WriteInt32(4, 2);
  EXPECT_EQ(b->StorageTile()->ClientHdl(), 1);  // already modified: stays
  FFs.Writes = 0;
  second->Flush();
  EXPECT_EQ(FFs.Writes, 1);
  EXPECT_EQ(a->StorageTile()->ClientHdl(), 0);
  first->Flush();
  EXPECT_EQ(FFs.Writes, 1);
  EXPECT_EQ(FileBytes(u"t.dat")[kTile + 4], 2);
}

// What a storage must write ahead of its pages: counts the calls and the
// storage's writes seen at each call; may refuse.
class TRecordingWriteAhead : public IQvlWriteAhead {
 public:
  explicit TRecordingWriteAhead(const int32_t& writes) : FWrites(writes) {}
  bool WriteAhead(const TQvlPendingWrite& Write) override {
    WritesSeen.push_back(FWrites);
    Ranges = Write.Ranges;
    NewSize = Write.NewSize;
    return !Refuse;
  }
  std::vector<int32_t> WritesSeen;
  // What the last call was told the flush would write.
  std::vector<std::pair<int64_t, int64_t>> Ranges;
  int64_t NewSize = 0;
  bool Refuse = false;

 private:
  const int32_t& FWrites;
};

// Registered through one client storage, the write-ahead runs before any
// flush of the shared file writes a page, whoever flushes; a refusal keeps
// every page out of the file, and a freed one is forgotten.
TEST_F(ClientStorageTest, WriteAheadsRunBeforeEveryFlushOfTheSharedFile) {
  MakeFile(u"t.dat", 2);
  auto first = MakeStorage(u"t.dat", 0, false, 1);
  auto second = MakeStorage(u"t.dat", 0, false, 2);
  auto log = std::make_shared<TRecordingWriteAhead>(FFs.Writes);
  first->AddWriteAhead(log);
  first->AddWriteAhead(log);  // once is enough
  auto page = first->ReadPage(1);
  page->WriteInt32(0, 7);
  FFs.Writes = 0;
  second->Flush();
  EXPECT_EQ(log->WritesSeen, (std::vector<int32_t>{0}));
  EXPECT_EQ(log->Ranges, (std::vector<std::pair<int64_t, int64_t>>{{kTile, 2 * kTile}}));
  EXPECT_EQ(log->NewSize, -1);
  EXPECT_EQ(FFs.Writes, 1);

  page->WriteInt32(0, 8);
  log->Refuse = true;
  EXPECT_EQ(MessageOf<EQvlPageManager>([&] { second->Flush(); }), "Saving tile: Cannot write the undo log");
  EXPECT_EQ(FFs.Writes, 1);
  EXPECT_EQ(FileBytes(u"t.dat")[kTile], 7);
  EXPECT_TRUE(page->StorageTile()->IsModified());

  log->Refuse = false;
  first->SetPageSize(kTile);
  first->SetPageCount(1);
  first->Flush();
  // The size a flush gives the file is told ahead too (the page past it
  // is not written).
  EXPECT_EQ(log->NewSize, kTile);
  EXPECT_EQ(log->Ranges, (std::vector<std::pair<int64_t, int64_t>>{}));
  first->SetPageCount(2);
  page = first->ReadPage(1);
  page->WriteInt32(0, 8);

  log.reset();
  first->Flush();
  EXPECT_EQ(FileBytes(u"t.dat")[kTile], 8);
}

// Changed pages must leave a full cache: those of a file in this process's
// memory (a private temporary table's) are written to it and read back from
// it, encrypted ones too, and the cache keeps its limit. A file of another
// file system, and a private one whose changes a write-ahead guards, keep
// their changed pages until they are flushed.
TEST_F(ClientStorageTest, ChangedPagesOfAPrivateFileLeaveTheCacheThroughTheFile) {
  FPm.UnregisterClient(1, 4096 - 64);
  ASSERT_EQ(FPm.CacheLimit(), 64 * 1024);
  TmkMemoryFileSystem memory;
  TmkCryptor cryptor;
  cryptor.SetEncryptionMethod(TmkEncryptionMethod::emBlowfish);
  cryptor.SetKey(u"pass phrase");
  constexpr int32_t kPages = 40;
  const auto fill = [&](TQvlClientStorage& Storage) {
    for (int32_t p = 0; p < kPages; ++p) Storage.NewPage(p)->WriteInt32(100, p * 7 + 1);
  };
  const auto modified = [&](const TQvlClientStorage& Storage) {
    return FPm.StorageOf(Storage.StorageHdl())->ModifiedPages().size();
  };
  for (TmkCryptor* crypt : {static_cast<TmkCryptor*>(nullptr), &cryptor}) {
    SCOPED_TRACE(crypt ? "encrypted" : "plain");
    TQvlClientStorage storage(FPm, &memory, 1, crypt);
    storage.SetName(crypt ? u"/private/e.dat" : u"/private/t.dat");
    storage.NewStorage();
    fill(storage);
    EXPECT_LE(FPm.CacheSize(), FPm.CacheLimit() + kTile);
    EXPECT_LE(modified(storage), size_t{8});
    for (int32_t p = 0; p < kPages; ++p) ASSERT_EQ(storage.ReadPage(p)->ReadInt32(100), p * 7 + 1) << p;
    EXPECT_LE(FPm.CacheSize(), FPm.CacheLimit() + kTile);
  }

  auto disk = MakeStorage(u"d.dat", 0, true);
  FFs.Writes = 0;
  fill(*disk);
  EXPECT_EQ(FFs.Writes, 0);
  EXPECT_EQ(modified(*disk), size_t{kPages});
  disk->Flush();
  EXPECT_EQ(FileBytes(u"d.dat").size(), size_t{kPages} * kTile);

  TQvlClientStorage guarded(FPm, &memory, 1, nullptr);
  guarded.SetName(u"/private/g.dat");
  guarded.NewStorage();
  auto log = std::make_shared<TRecordingWriteAhead>(FFs.Writes);
  guarded.AddWriteAhead(log);
  fill(guarded);
  EXPECT_EQ(modified(guarded), size_t{kPages});
  EXPECT_TRUE(log->WritesSeen.empty());
}

// Changed pages that cannot leave keep the cache over its limit: loads
// beside them still give way to each other, but do not each walk every
// cached page to find that out.
TEST_F(ClientStorageTest, LoadsBesidePagesThatCannotLeaveDoNotEachWalkTheCache) {
  FPm.UnregisterClient(1, 4096 - 256);
  constexpr int32_t kStuck = 200;
  auto changed = MakeStorage(u"c.dat", 0, true);
  for (int32_t p = 0; p < kStuck; ++p) changed->NewPage(p)->WriteInt32(0, p);
  MakeFile(u"t.dat", 400);
  auto table = MakeStorage(u"t.dat", 0, false);
  const uint64_t loads = FPm.LoadCount();
  const uint64_t walked = FPm.PagesWalked();
  for (int32_t p = 0; p < 400; ++p) ASSERT_EQ(static_cast<uint8_t>(table->ReadPage(p)->ReadInt8(1)), (p + 1) % 251);
  const uint64_t tableLoads = FPm.LoadCount() - loads;
  ASSERT_GE(tableLoads, 400u);
  EXPECT_LE(FPm.PagesWalked() - walked, tableLoads * kStuck / 4);
  // What can leave did: the table's pages, all but a quarter of the limit.
  EXPECT_LE(FPm.CacheSize(), int64_t{kStuck} * kTile + FPm.CacheLimit() / 4 + kTile);
  EXPECT_EQ(FPm.StorageOf(changed->StorageHdl())->ModifiedPages().size(), size_t{kStuck});
}

TEST_F(ClientStorageTest, UndoMakesAttachedPagesStaleAndReloadsThem) {
  MakeFile(u"t.dat", 3);
  auto storage = MakeStorage(u"t.dat", 0, false);
  auto held = storage->ReadPage(1);
  auto other = storage->ReadPage(2);
  held->WriteInt32(0, 99);
  other->WriteInt32(0, 98);
  other->UnloadPage();
  storage->Undo();
  EXPECT_TRUE(held->StorageTile()->IsStale());
  EXPECT_EQ(held->ReadInt8(0), 1);  // the file's byte
  EXPECT_FALSE(held->StorageTile()->IsStale());
  EXPECT_EQ(storage->ReadPage(2)->ReadInt8(0), 2);
  FFs.Writes = 0;
  storage->Flush();
  EXPECT_EQ(FFs.Writes, 0);
}

// A read in place is answered only for the page a site holds, within the
// page, and while that page is current; everything else goes through a load.
TEST_F(ClientStorageTest, HeldBytesOnlyForTheCurrentHeldPage) {
  MakeFile(u"t.dat", 3);
  auto storage = MakeStorage(u"t.dat", 0, false);
  auto site = storage->ReadPage(1);
  const int32_t pageSize = storage->GetPageSize();
  struct TCase {
    int32_t PageNo;
    int32_t Offset;
    int32_t Size;
    bool Held;
  };
  const TCase cases[] = {
      {1, 0, 8, true},          {1, pageSize - 8, 8, true}, {1, pageSize - 8, 9, false},
      {1, -1, 4, false},        {1, 4, -1, false},          {2, 0, 8, false},
      {0, 0, 8, false},         {1, pageSize, 0, true},
  };
  for (const TCase& c : cases) {
    const uint8_t* bytes = site->HeldBytes(c.PageNo, c.Offset, c.Size);
    EXPECT_EQ(bytes != nullptr, c.Held) << c.PageNo << " " << c.Offset << " " << c.Size;
    if (bytes && c.Size > 0) {
      EXPECT_EQ(bytes, site->GetAddress(c.Offset));
    }
  }
  EXPECT_EQ(*site->HeldBytes(1, 0, 1), 1);  // the file's byte
  site->WriteInt32(0, 99);
  storage->Undo();
  ASSERT_TRUE(site->StorageTile()->IsStale());
  EXPECT_EQ(site->HeldBytes(1, 0, 1), nullptr);
  EXPECT_EQ(site->ReadInt8(0), 1);
  ASSERT_NE(site->HeldBytes(1, 0, 1), nullptr);
  EXPECT_EQ(*site->HeldBytes(1, 0, 1), 1);
  site->UnloadPage();
  EXPECT_EQ(site->HeldBytes(1, 0, 1), nullptr);
  // A page cut off the end of the file is no longer answered in place.
  site->LoadPage(2);
  ASSERT_NE(site->HeldBytes(2, 0, 1), nullptr);
  storage->SetPageCount(2);
  EXPECT_EQ(site->HeldBytes(2, 0, 1), nullptr);
}

TEST_F(ClientStorageTest, InvalidateReloadsWhatAnotherProcessWrote) {
  MakeFile(u"t.dat", 1);
  auto storage = MakeStorage(u"t.dat", 0, false);
  auto site = storage->ReadPage(0);
  EXPECT_EQ(site->ReadInt8(0), 0);
  const uint8_t changed = 0x5A;
  TmkOSFileSystem other;
  other.SetBaseDirectory(FDir);
  const int32_t hdl = other.OpenFile(u"t.dat", kQvlModeSharedReadWrite);
  ASSERT_EQ(other.FileWrite(hdl, 0, &changed, 1), 1);
  other.CloseFile(hdl);
  EXPECT_EQ(site->ReadInt8(0), 0);  // cached
  storage->Invalidate();
  EXPECT_EQ(site->ReadInt8(0), 0x5A);
}

// A flush sets the file's size only when this process changed it: the size
// read at open must not cut off what another process appended since.
TEST_F(ClientStorageTest, FlushKeepsTheGrowthOfAnotherProcess) {
  MakeFile(u"t.dat", 2);
  auto storage = MakeStorage(u"t.dat", 0, false);
  storage->ReadPage(1)->WriteInt32(0, 7);
  TmkOSFileSystem other;
  other.SetBaseDirectory(FDir);
  const int32_t hdl = other.OpenFile(u"t.dat", kQvlModeSharedReadWrite);
  const std::vector<uint8_t> tile(kTile, 0x33);
  ASSERT_EQ(other.FileWrite(hdl, 2 * kTile, tile.data(), kTile), kTile);
  other.CloseFile(hdl);
  storage->Flush();  // a page within the old size only
  storage->Flush();  // nothing at all
  EXPECT_EQ(FileBytes(u"t.dat").size(), size_t{3 * kTile});
  EXPECT_EQ(FileBytes(u"t.dat")[2 * kTile], 0x33);
  EXPECT_EQ(FileBytes(u"t.dat")[kTile], 7);
}

TEST_F(ClientStorageTest, SetPageCountDropsPagesPastTheEnd) {
  MakeFile(u"t.dat", 6);
  auto storage = MakeStorage(u"t.dat", 0, false);
  auto attached = storage->ReadPage(5);
  storage->ReadPage(4).reset();
  storage->ReadPage(1).reset();
  const TQvlStorage& st = *FPm.StorageOf(storage->StorageHdl());
  storage->SetPageCount(3);
  EXPECT_EQ(storage->GetPageCount(), 3);
  EXPECT_TRUE(attached->StorageTile()->IsStale());
  EXPECT_EQ(st.CachedPageCount(), 2u);  // page 1 and the stale page 5
  storage->Flush();
  EXPECT_EQ(FileBytes(u"t.dat").size(), size_t{3 * kTile});
}

TEST_F(ClientStorageTest, MovePageCopiesIntoAModifiedNewPage) {
  MakeFile(u"t.dat", 8);
  auto storage = MakeStorage(u"t.dat", 0, false);
  auto site = storage->ReadPage(2);
  site->MovePage(5);
  EXPECT_EQ(site->PageNo(), 5);
  EXPECT_EQ(site->ReadInt8(0), 2);
  EXPECT_EQ(site->StorageTile()->ClientHdl(), 1);
  EXPECT_EQ(storage->ReadPage(2)->StorageTile()->ClientHdl(), 0);
  storage->Flush();
  const auto bytes = FileBytes(u"t.dat");
  EXPECT_TRUE(std::equal(bytes.begin() + 2 * kTile, bytes.begin() + 3 * kTile, bytes.begin() + 5 * kTile));
}

TEST_F(ClientStorageTest, CopiesWithinAndBetweenPages) {
  auto storage = MakeStorage(u"t.dat", 4096, true);
  auto a = storage->NewPage(0);
  auto b = storage->NewPage(1);
  const uint8_t source[] = {1, 2, 3, 4, 5, 6};
  a->CopyFrom(source, 1, 10, 5);
  a->Copy(10, 12, 5);  // overlapping
  uint8_t out[7] = {};
  a->CopyTo(10, out, 0, 7);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 7), (std::vector<uint8_t>{2, 3, 2, 3, 4, 5, 6}));
  b->CopyFrom(*a, 10, 0, 7);
  EXPECT_EQ(b->ReadInt8(6), 6);
  EXPECT_EQ(b->GetAddress(0), a->GetMemory() + 4096);
}

TEST_F(ClientStorageTest, OffsetsAndLengthsOutsideThePageRaise134) {
  auto storage = MakeStorage(u"t.dat", 4096, true);
  auto site = storage->NewPage(0);
  site->WriteInt16(4090, -1);  // a damaged length: 65535 bytes follow
  struct Case {
    const char* what;
    std::function<void()> access;
  };
  const std::vector<Case> cases = {
      {"ansi length", [&] { site->ReadWPAnsiString(4090); }},
      {"wide length", [&] { site->ReadWPWideString(4090); }},
      {"int past end", [&] { site->ReadInt32(4094); }},
      {"negative offset", [&] { site->ReadInt8(-1); }},
      {"write past end", [&] { site->WriteInt16(4095, 1); }},
      {"copy past end", [&] { site->Copy(0, 4000, 200); }},
      {"string at the largest offset", [&] { site->WriteWPAnsiString(INT32_MAX, "x"); }},
      {"wide string at the largest offset", [&] { site->WriteWPWideString(INT32_MAX, u"x"); }},
      {"string past end", [&] { site->WriteWPAnsiString(4090, "too long"); }},
  };
  for (const auto& c : cases) {
    try {
      c.access();
      ADD_FAILURE() << c.what;
    } catch (const EQvlEngine& e) {
      EXPECT_EQ(e.Code(), 134) << c.what;
    }
  }
  EXPECT_EQ(site->ReadInt16(4090), -1);  // a refused write leaves the page as it was
  auto empty = storage->CreatePageSite();
  EXPECT_THROW(empty->ReadInt8(0), EQvlPageManager);
}

// A flush writes the pages in the order of the file, whatever order they
// were modified in; pages that lie next to each other go out in one
// gathered write (encrypted: one scratch buffer a run), and the file reads
// back the same.
TEST_F(ClientStorageTest, FlushGathersNeighbouringPagesIntoOneWrite) {
  TmkCryptor cryptor;
  cryptor.SetEncryptionMethod(TmkEncryptionMethod::emBlowfish);
  cryptor.SetKey(u"pass phrase");
  for (TmkCryptor* const used : {static_cast<TmkCryptor*>(nullptr), &cryptor}) {
    const String name = used ? u"e.dat" : u"p.dat";
    MakeFile(name, 3);
    auto storage = MakeStorage(name, 0, false, 1, used);
    // Written as 0 1 2 3 4 5 | 7 8 (tile 6 stays a hole).
    for (const int32_t pageNo : {0, 1, 2, 7, 8, 5, 4, 3}) {
      auto site = pageNo < 3 ? storage->ReadPage(pageNo) : storage->NewPage(pageNo);
      site->WriteInt32(16, 1000 + pageNo);
    }
    FFs.Gathered.clear();
    storage->Flush();
    using G = TTestFileSystem::TGathered;
    const auto pieces = [used](size_t pages) { return used ? size_t{1} : pages; };
    EXPECT_EQ(FFs.Gathered, (std::vector<G>{{0, pieces(6)}, {7 * kTile, pieces(2)}}))
        << (used ? "encrypted" : "plain");
    storage.reset();
    if (!used) {
      const auto bytes = FileBytes(name);
      ASSERT_EQ(bytes.size(), size_t{9 * kTile});
      EXPECT_EQ(bytes[1 * kTile + 20], static_cast<uint8_t>((1 + 20) % 251));  // the rest of a tile stays
      EXPECT_EQ(bytes[6 * kTile + 16], 0);
    }
    // A hole reads as zeros only in a plain file (an encrypted one deciphers it).
    auto reopened = MakeStorage(name, 0, false, 1, used);
    ASSERT_EQ(reopened->GetPageCount(), 9);
    for (int32_t pageNo = 0; pageNo < 9; ++pageNo) {
      if (pageNo != 6) {
        EXPECT_EQ(reopened->ReadPage(pageNo)->ReadInt32(16), 1000 + pageNo) << pageNo;
      }
    }
    if (!used) {
      EXPECT_EQ(reopened->ReadPage(6)->ReadInt32(16), 0);
    }
  }
}

TEST_F(ClientStorageTest, EncryptedStorageKeepsPlainPagesAndEncryptedTiles) {
  TmkCryptor cryptor;
  cryptor.SetEncryptionMethod(TmkEncryptionMethod::emBlowfish);
  cryptor.SetKey(u"pass phrase");
  auto storage = MakeStorage(u"e.dat", 0, true, 1, &cryptor);
  auto site = storage->NewPage(1);  // tile 0 stays unwritten
  site->WriteInt32(0, 0x01020304);
  // The cache stays plain, also while the tile is being written.
  int32_t duringWrite = 0;
  FFs.BeforeWrite = [&] { duringWrite = site->ReadInt32(0); };
  storage->Flush();
  FFs.BeforeWrite = nullptr;
  EXPECT_EQ(duringWrite, 0x01020304);
  EXPECT_EQ(site->ReadInt32(0), 0x01020304);

  auto bytes = FileBytes(u"e.dat");
  ASSERT_EQ(bytes.size(), size_t{2 * kTile});
  std::vector<uint8_t> plain(kTile);
  plain[0] = 4, plain[1] = 3, plain[2] = 2, plain[3] = 1;
  TQvlBlowfishEncryption check(u"pass phrase");
  check.EncryptBlock(plain.data(), kTile);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), bytes.begin() + kTile));

  // Stale after invalidation: reloaded and decrypted on the next touch.
  storage->Invalidate();
  EXPECT_TRUE(site->StorageTile()->IsStale());
  EXPECT_EQ(site->ReadInt32(0), 0x01020304);

  // A tile past the end of the file reads as zeros, not as deciphered zeros.
  storage->SetPageCount(3);
  EXPECT_EQ(storage->ReadPage(2)->ReadInt32(0), 0);
}

TEST_F(ClientStorageTest, FlushWriteErrorKeepsThePageModified) {
  MakeFile(u"t.dat", 2);
  auto storage = MakeStorage(u"t.dat", 0, false);
  auto site = storage->ReadPage(0);
  site->WriteInt8(0, 1);
  FFs.FailWrites = true;
  EXPECT_EQ(MessageOf<EQvlPageManager>([&] { storage->Flush(); }),
            "Saving tile: Cannot write tile to storage");
  EXPECT_EQ(site->StorageTile()->ClientHdl(), 1);
  FFs.FailWrites = false;
  storage->Flush();
  EXPECT_EQ(site->StorageTile()->ClientHdl(), 0);
}

// A session that still works in larger pages than the storage now has must
// not take a smaller modified page for written: its flush refuses, and the
// session that made the page writes it.
TEST_F(ClientStorageTest, FlushRefusesAPageSmallerThanItsPageSize) {
  MakeFile(u"t.dat", 4);
  auto large = MakeStorage(u"t.dat", 16384, false, 1);
  auto small = MakeStorage(u"t.dat", 0, false, 2);
  small->SetPageSize(kTile);
  auto site = small->ReadPage(1);
  site->WriteInt8(0, 77);
  FFs.Writes = 0;
  EXPECT_EQ(MessageOf<EQvlPageManager>([&] { large->Flush(); }),
            "Saving tile: Page is smaller than the page size");
  EXPECT_EQ(FFs.Writes, 0);
  EXPECT_EQ(site->StorageTile()->ClientHdl(), 2);
  small->Flush();
  EXPECT_EQ(FFs.Writes, 1);
  EXPECT_EQ(site->StorageTile()->ClientHdl(), 0);
  EXPECT_EQ(FileBytes(u"t.dat")[kTile], 77);
}

// A stale page that cannot be read back raises the reload text and stays
// stale, so the next access tries again.
TEST_F(ClientStorageTest, FailedReloadOfAStalePageGivesTheTextAndRetries) {
  MakeFile(u"t.dat", 2);
  auto storage = MakeStorage(u"t.dat", 0, false);
  auto site = storage->ReadPage(1);
  storage->Invalidate();
  FFs.FailReads = true;
  EXPECT_EQ(MessageOf<EQvlPageManager>([&] { site->ReadInt8(0); }),
            "Reloading tile: Cannot read tile from storage");
  EXPECT_TRUE(site->StorageTile()->IsStale());
  FFs.FailReads = false;
  EXPECT_EQ(site->ReadInt8(0), 1);
}

TEST_F(ClientStorageTest, PageSizeRulesAndSharing) {
  MakeFile(u"t.dat", 4);
  auto first = MakeStorage(u"t.dat", 4096, false);
  // A later user takes the page size the storage already has.
  auto second = MakeStorage(u"t.dat", 16384, false, 2);
  EXPECT_EQ(second->GetPageSize(), 4096);
  EXPECT_EQ(second->GetPageCount(), 8);
  auto site = first->ReadPage(3);
  first->SetPageSize(16384);  // another page layout: attached pages go stale
  EXPECT_TRUE(site->StorageTile()->IsStale());
  for (const int32_t bad : {0, -4096, 3000, 12288})
    EXPECT_THROW(first->SetPageSize(bad), EQvlPageManager) << bad;
  EXPECT_THROW(TQvlClientStorage(FPm, &FFs, 0, nullptr), EQvlPageManager);
}

TEST_F(ClientStorageTest, SiblingsShareTheStorageWithoutCryptor) {
  MakeFile(u"t.dat", 1);
  TmkCryptor cryptor;
  TQvlClientStorage original(FPm, &FFs, 3, &cryptor);
  auto sibling = TQvlClientStorage::CreateSibling(original);
  EXPECT_EQ(sibling->ClientHdl(), 3);
  EXPECT_EQ(sibling->Cryptor(), nullptr);
  EXPECT_FALSE(sibling->IsOpen());
  sibling->SetName(u"t.dat");
  sibling->Open(true, false);
  EXPECT_TRUE(sibling->GetReadOnly());
  EXPECT_FALSE(sibling->GetExclusive());
  uint8_t byte = 0;
  EXPECT_EQ(sibling->ReadDirect(3, &byte, 1), 1);
  EXPECT_EQ(byte, 3);
  sibling->Close();
  EXPECT_FALSE(sibling->IsOpen());
}

// An undo leaves a clean new page past the end cached; making that page new
// again must not put a second valid page for the tile into the cache.
TEST_F(ClientStorageTest, NewPageAfterUndoReusesTheCachedTile) {
  auto storage = MakeStorage(u"t.dat", 0, true);
  storage->NewPage(2).reset();
  storage->Undo();
  EXPECT_EQ(storage->GetPageCount(), 0);
  auto writer = storage->NewPage(2);
  writer->WriteInt32(0, 42);
  EXPECT_EQ(storage->ReadPage(2)->ReadInt32(0), 42);
  EXPECT_EQ(FPm.StorageOf(storage->StorageHdl())->CachedPageCount(), 1u);
}

// A site still attached to a new page that an undo made stale writes to it
// again: the page is new once more and must stay in the file after every
// later flush, on both file systems.
TEST_F(ClientStorageTest, PageWrittenAgainAfterUndoSurvivesLaterFlushes) {
  const String container = FDir + u"db.qvld";
  TmkCompoundFileIntf compound;
  compound.SetFileName(container);
  compound.NewFile();
  compound.Open();
  for (TmkFileSystem* fs : std::initializer_list<TmkFileSystem*>{&FFs, &compound}) {
    SCOPED_TRACE(fs == &FFs ? "OS file system" : "compound container");
    {
      TQvlClientStorage storage(FPm, fs, 1, nullptr);
      storage.SetName(u"t.dat");
      storage.NewStorage();
      storage.NewPage(0)->WriteInt32(0, 1);
      storage.Flush();
      auto site = storage.NewPage(1);
      site->WriteInt32(0, 5);
      storage.Undo();
      ASSERT_TRUE(site->StorageTile()->IsStale());
      site->WriteInt32(0, 7);
      EXPECT_EQ(storage.GetPageCount(), 2);
      storage.Flush();
      storage.ReadPage(0)->WriteInt32(4, 2);
      storage.Flush();
      EXPECT_EQ(storage.GetPageCount(), 2);
    }
    TQvlClientStorage reopened(FPm, fs, 1, nullptr);
    reopened.SetName(u"t.dat");
    reopened.Open(false, false);
    ASSERT_EQ(reopened.GetPageCount(), 2);
    EXPECT_EQ(reopened.ReadPage(1)->ReadInt32(0), 7);
    EXPECT_EQ(reopened.ReadPage(0)->ReadInt32(4), 2);
  }
  compound.Close();
}

// Sessions on their own threads read one file through a cache far smaller
// than the file, so pages are recycled under their feet all the time.
TEST_F(ClientStorageTest, ConcurrentSessionsReadThroughASmallCache) {
  FPm.UnregisterClient(1, 4096);
  FPm.RegisterClient(1, 128);
  MakeFile(u"t.dat", 64);
  std::vector<std::unique_ptr<TQvlClientStorage>> storages;
  for (int32_t s = 1; s <= 4; ++s) storages.push_back(MakeStorage(u"t.dat", 4096, false, s));
  std::vector<int> errors(storages.size(), 0);
  std::vector<std::thread> threads;
  for (size_t s = 0; s < storages.size(); ++s) {
    threads.emplace_back([&, s] {
      std::mt19937 rng(static_cast<uint32_t>(s));
      auto site = storages[s]->CreatePageSite();
      auto other = storages[s]->CreatePageSite();
      for (int i = 0; i < 3000; ++i) {
        const auto page = static_cast<int32_t>(rng() % 128);
        site->LoadPage(page);
        other->LoadPage(static_cast<int32_t>(rng() % 128));
        const int32_t tile = page / 2;
        const int32_t offset = (page % 2) * 4096 + 7;
        if (static_cast<uint8_t>(site->ReadInt8(7)) != (tile + offset) % 251) ++errors[s];
        if (i % 500 == 0 && s == 0) storages[s]->Invalidate();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, std::vector<int>(storages.size(), 0));
}

TEST_F(ClientStorageTest, ClosingLetsSitesGoAndOrphanSitesRaise) {
  MakeFile(u"t.dat", 2);
  auto keeper = MakeStorage(u"t.dat", 0, false, 2);
  auto storage = MakeStorage(u"t.dat", 0, false);
  auto site = storage->ReadPage(1);
  TQvlStoragePage* page = site->StorageTile();
  EXPECT_EQ(page->Locks(), 1);
  storage->Close();  // the storage stays open for keeper; the page is no longer held
  EXPECT_EQ(page->Locks(), 0);
  EXPECT_EQ(site->PageNo(), -1);
  storage.reset();
  EXPECT_THROW(site->LoadPage(0), EQvlPageManager);
  EXPECT_THROW(site->ReadInt8(0), EQvlPageManager);
  site.reset();  // no access to the freed client storage
  EXPECT_EQ(keeper->ReadPage(1)->StorageTile(), page);
}

// The same storage code on a single-file database: pages written through a
// client storage come back after the container is closed and reopened.
TEST_F(ClientStorageTest, PagesLiveInsideACompoundContainer) {
  const String container = FDir + u"db.qvld";
  for (const bool write : {true, false}) {
    TmkCompoundFileIntf fs;
    fs.SetFileName(container);
    if (write) fs.NewFile();
    fs.Open();
    {
      TQvlClientStorage storage(FPm, &fs, 1, nullptr);
      storage.SetName(u"t.dat");
      storage.SetPageSize(4096);
      if (write) {
        storage.NewStorage();
        for (int32_t page = 0; page < 5; ++page) storage.NewPage(page)->WriteInt32(8, page * 11);
        storage.Flush();
      } else {
        storage.Open(false, false);
        ASSERT_EQ(storage.GetPageCount(), 6);  // whole tiles
        for (int32_t page = 0; page < 5; ++page)
          EXPECT_EQ(storage.ReadPage(page)->ReadInt32(8), page * 11) << page;
      }
    }
    fs.Close();
  }
}

}  // namespace
}  // namespace engine
