// Tests of the page manager: storage sharing and refusals, handle reuse, the
// reserve step and trimming, free-page recycling, file-system registry and
// per-tile encryption, on the OS file system in a private temporary folder.
#include "engine/storage/pages/QvlPageMan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/crypto/mkCrypt.h"
#include "engine/storage/session/mkLog.h"
#include "platform/os/File.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Format.h"

namespace engine {
namespace {

using platform::rtl::Format;

constexpr int32_t kTile = 8192;

// The OS file system with switchable read and write failures and a count of
// the writes it did.
class TTestFileSystem : public TmkOSFileSystem {
 public:
  int32_t FileRead(int32_t handle, int64_t pos, void* data, int32_t count) override {
    if (FailReads) return -1;
    return TmkOSFileSystem::FileRead(handle, pos, data, count);
  }
  int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override {
    if (FailWrites) return -1;
    ++Writes;
    return TmkOSFileSystem::FileWrite(handle, pos, data, count);
  }
  bool FailReads = false;
  bool FailWrites = false;
  int Writes = 0;
};

class PageManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = platform::os::CreateUniqueTempDir(u"pages");
    FFs.SetBaseDirectory(FDir);
  }
  void TearDown() override { platform::os::DeleteTree(FDir); }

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

  String FDir;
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
  FPm.SetLog(nullptr);
  log.SetSeverityThreshold(0);

  const auto bytes = FileBytes(u"pm0001.txt");
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("Cache size is over limit (0) but cannot be reduced"), std::string::npos) << text;
  EXPECT_NE(text.find("War"), std::string::npos);
  EXPECT_NE(text.find("Storage \"t.dat\" opened."), std::string::npos);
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

TEST_F(PageManagerTest, FailedLoadKeepsNoPageAndGivesTheText) {
  FPm.RegisterClient(1, 1024);
  MakeFile(u"t.dat", 2);
  const TQvlStorageHdl hdl = Open(u"t.dat");
  FFs.FailReads = true;
  EXPECT_EQ(MessageOf<EQvlPageManager>([&] { FPm.ReadStorageTile(1, hdl, 1, 1); }),
            "Loading tile: Cannot read tile from storage");
  EXPECT_EQ(FPm.StorageOf(hdl)->CachedPageCount(), 0u);
  EXPECT_EQ(FPm.FreePageCount(1), 0);
  EXPECT_EQ(FPm.CacheSize(), 0);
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

}  // namespace
}  // namespace engine
