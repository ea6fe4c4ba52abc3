// Damaged compound containers: a seeded sweep pokes random and extreme values
// into a small container (header, allocation table, directory entries) or cuts
// it short, then opens it and walks everything. Every outcome must be success
// or the container's own error, never a crash, a hang or a sanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "tests/support/DamageSweep.h"

using namespace engine;
using platform::rtl::EInOutError;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

namespace {

using qvl_test::Describe;
using qvl_test::LE;
using qvl_test::TDamage;
using qvl_test::TPoke;

std::vector<uint8_t> LE32(int32_t v) {
  std::vector<uint8_t> b(4);
  PutLE32(b.data(), 0, v);
  return b;
}

std::vector<uint8_t> LE64(int64_t v) {
  std::vector<uint8_t> b(8);
  PutLE64(b.data(), 0, v);
  return b;
}

// Limits of one walk, so that a loop in the container shows up as a failure.
constexpr int kMaxEntries = 200;
constexpr int kMaxDepth = 6;
constexpr int64_t kMaxBytesPerFile = 256 * 1024;
constexpr int kMaxErrors = 25;
constexpr int64_t kMaxContainerSize = 4 << 20;

// What a walk saw: the container errors met (the first one's text kept) and
// anything that is not an accepted outcome.
struct TWalkResult {
  int Errors = 0;
  std::string FirstError;
  std::vector<std::string> Faults;
};

class TWalker {
 public:
  TWalker(TmkCompoundFileIntf& fs, TWalkResult& result) : FFs(fs), FResult(result) {}

  // Runs op; container errors are counted, anything else is a fault.
  template <class F>
  bool Guard(const char* what, F&& op) {
    try {
      op();
      return true;
    } catch (const EmkCompoundFileError& e) {
      Note(StringToUtf8(e.Message()));
    } catch (const EInOutError& e) {
      const std::string text = StringToUtf8(e.Message());
      // The EInOutErrors a damaged directory may give: on deleting, and for
      // a path made from a stored name that holds the delimiter.
      if ((text.rfind("File ", 0) == 0 && text.find(" not found.") != std::string::npos) ||
          text.find("\" is an invalid directory name") != std::string::npos)
        Note(text);
      else
        Fault(what, "EInOutError: " + text);
    } catch (const platform::rtl::Exception& e) {
      Fault(what, "Exception: " + StringToUtf8(e.Message()));
    } catch (const std::exception& e) {
      Fault(what, std::string("std::exception: ") + e.what());
    }
    return false;
  }

  bool Stopped() const { return FResult.Errors >= kMaxErrors || !FResult.Faults.empty(); }

  void WalkDir(const String& dir, int depth) {
    if (depth > kMaxDepth || Stopped()) return;
    std::vector<std::pair<String, bool>> names;
    Guard("find", [&] {
      TmkFindFileRec rec;
      for (bool found = FFs.FindFirstFile(dir + u"\\*", faAnyFile, rec); found; found = FFs.FindNextFile(rec)) {
        if (++FEntries > kMaxEntries) break;
        names.emplace_back(rec.Name, (rec.Attr & faDirectory) != 0);
      }
      FFs.FindFileClose(rec);
    });
    for (const auto& [name, isDir] : names) {
      if (Stopped()) return;
      const String path = dir + u"\\" + name;
      if (isDir)
        WalkDir(path, depth + 1);
      else
        WalkFile(path);
    }
  }

  // Reads the file fully (bounded), then writes, appends and resizes a little.
  void WalkFile(const String& path) {
    int32_t h = -1;
    if (!Guard("open", [&] { h = FFs.OpenFile(path, fmOpenReadWrite); }) || h < 0) return;
    int64_t size = -1;
    Guard("size", [&] { size = FFs.GetFileSize(h); });
    if (size >= 0) {
      const int64_t wanted = std::min(size, kMaxBytesPerFile);
      std::vector<uint8_t> buf(5000);
      int64_t pos = 0;
      Guard("read", [&] {
        while (pos < wanted) {
          const int32_t got = FFs.FileRead(h, pos, buf.data(), static_cast<int32_t>(buf.size()));
          if (got <= 0) break;
          pos += got;
        }
      });
      const uint8_t note[] = {'d', 'a', 'm', 'a', 'g', 'e'};
      Guard("write", [&] { FFs.FileWrite(h, 0, note, sizeof note); });
      Guard("append", [&] { FFs.FileWrite(h, size, note, sizeof note); });
      const int64_t small = std::min<int64_t>(size, 3 * kmkTileSize) / 2;
      Guard("shrink", [&] { FFs.SetFileSize(h, small); });
      Guard("grow", [&] { FFs.SetFileSize(h, small + kmkTileSize + 10); });
      Guard("eof", [&] { FFs.EndOfFile(h, small); });
    }
    Guard("close file", [&] { FFs.CloseFile(h); });
  }

  // Changes to the directories: a new file and folder, a rename and a delete.
  void ChangeDirs() {
    Guard("create", [&] {
      const int32_t h = FFs.CreateFile(u"\\new");
      if (h >= 0) {
        const std::vector<uint8_t> data(kmkTileSize + 100, 'n');
        FFs.FileWrite(h, 0, data.data(), static_cast<int32_t>(data.size()));
        FFs.CloseFile(h);
      }
    });
    Guard("mkdir", [&] { FFs.CreateDir(u"\\d\\newdir"); });
    Guard("rename", [&] { FFs.RenameFile(u"\\b", u"\\bb"); });
    Guard("delete", [&] { FFs.DeleteFile(u"\\a"); });
    Guard("rmdir", [&] { FFs.RemoveDir(u"\\d\\sub\\inner"); });
    Guard("free count", [&] { FFs.FreePagesCount(); });
  }

 private:
  void Note(const std::string& text) {
    if (FResult.Errors++ == 0) FResult.FirstError = text;
  }
  void Fault(const char* what, const std::string& text) { FResult.Faults.push_back(std::string(what) + ": " + text); }

  TmkCompoundFileIntf& FFs;
  TWalkResult& FResult;
  int FEntries = 0;
};

class CompoundDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvl-damage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    FDir = tmpl;
    FPath = FDir + "/db.qvld";
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  String Path() const { return Utf8ToString(FPath); }

  std::unique_ptr<TmkCompoundFileIntf> Make() const {
    auto fs = std::make_unique<TmkCompoundFileIntf>();
    fs->SetFileName(Path());
    fs->SetSharedAccess(false);
    return fs;
  }

  static void Put(TmkCompoundFileIntf& fs, const String& name, size_t size) {
    const int32_t h = fs.CreateFile(name);
    ASSERT_GE(h, 0) << StringToUtf8(name);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + i / kmkTileSize);
    ASSERT_EQ(fs.FileWrite(h, 0, data.data(), static_cast<int32_t>(size)), static_cast<int32_t>(size));
    fs.CloseFile(h);
  }

  // Files of one and several tiles, nested folders and a deleted file whose
  // two tiles sit on the free list. Returns the image and notes where the
  // directory tiles are.
  void BuildGood() {
    auto fs = Make();
    fs->NewFile();
    fs->Open();
    Put(*fs, u"\\a", 2 * kmkTileSize + 500);
    Put(*fs, u"\\gone", 2 * kmkTileSize);
    Put(*fs, u"\\b", 100);
    ASSERT_TRUE(fs->CreateDir(u"\\d"));
    Put(*fs, u"\\d\\c", kmkTileSize + 1);
    Put(*fs, u"\\d\\e", 0);
    ASSERT_TRUE(fs->CreateDir(u"\\d\\sub"));
    Put(*fs, u"\\d\\sub\\f", 3 * kmkTileSize);
    ASSERT_TRUE(fs->CreateDir(u"\\d\\sub\\inner"));
    ASSERT_TRUE(fs->DeleteFile(u"\\gone"));
    ASSERT_EQ(fs->FreePagesCount(), 2);
    FDirTiles = {kmkRootDirTile, fs->GetFirstPageNo(u"\\d"), fs->GetFirstPageNo(u"\\d\\sub")};
    FTileCount = fs->PageCount();
    fs->Close();
    std::ifstream in(FPath, std::ios::binary);
    FGood.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(static_cast<int64_t>(FGood.size()), int64_t{FTileCount} * kmkTileSize);
  }

  void WriteDamaged(const TDamage& damage) const {
    std::vector<uint8_t> image = FGood;
    for (const TPoke& p : damage) {
      if (p.Bytes.empty()) {
        image.resize(static_cast<size_t>(std::min<int64_t>(p.Offset, static_cast<int64_t>(image.size()))));
        continue;
      }
      for (size_t i = 0; i < p.Bytes.size(); ++i) {
        const auto at = static_cast<size_t>(p.Offset) + i;
        if (at < image.size()) image[at] = p.Bytes[i];
      }
    }
    std::ofstream(FPath, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }

  // Opens the container; a refusal of its header is an accepted outcome.
  bool OpenDamaged(TmkCompoundFileIntf& fs, TWalkResult& result) const {
    try {
      fs.Open();
      return true;
    } catch (const EInOutError& e) {
      const std::string text = StringToUtf8(e.Message());
      const bool refused = text == "File " + FPath + " is not a valid Marvosk Compound file." ||
                           text.rfind("Do not support Marvosk Compound file version ", 0) == 0;
      if (refused) {
        if (result.Errors++ == 0) result.FirstError = text;
      } else {
        result.Faults.push_back("open: EInOutError: " + text);
      }
    } catch (const std::exception& e) {
      result.Faults.push_back(std::string("open: ") + e.what());
    }
    return false;
  }

  // Opens the damaged copy and walks it, then opens and walks what that
  // session left behind. A marked copy looks left by a dead writer: the
  // opening writer repairs it first.
  TWalkResult Walk(const TDamage& damage, bool marked = false) const {
    TDamage all = damage;
    if (marked) all.push_back({kmkOfsWriteMark, LE32(kmkWriteMarkSet)});
    WriteDamaged(all);
    TWalkResult result;
    auto fs = Make();
    TWalker walker(*fs, result);
    if (!OpenDamaged(*fs, result)) return result;
    walker.WalkDir(u"", 0);
    if (!walker.Stopped()) walker.ChangeDirs();
    if (!walker.Stopped()) walker.WalkDir(u"", 0);
    walker.Guard("close", [&] { fs->Close(); });
    if (result.Faults.empty()) {
      auto again = Make();
      TWalkResult second;
      TWalker next(*again, second);
      if (OpenDamaged(*again, second)) {
        next.WalkDir(u"", 0);
        next.Guard("close", [&] { again->Close(); });
      }
      result.Errors += second.Errors;
      for (const std::string& f : second.Faults) result.Faults.push_back("second session: " + f);
    }
    // A damaged tile count or tile number must not stretch the file.
    const auto grown = static_cast<int64_t>(std::filesystem::file_size(FPath));
    if (grown > kMaxContainerSize) result.Faults.push_back("container grew to " + std::to_string(grown) + " bytes");
    return result;
  }

  // Field offsets worth aiming at: header fields, allocation-table entries
  // and the fields of every directory entry slot in the directory tiles.
  std::vector<std::pair<int64_t, int>> Targets() const {
    std::vector<std::pair<int64_t, int>> t;  // offset, width
    for (int32_t ofs = kmkOfsVersion; ofs <= kmkOfsChangeCounter; ofs += 4) t.push_back({ofs, 4});
    for (int32_t n = 0; n < FTileCount + 2; ++n) t.push_back({AllocEntryOffset(n), 4});
    for (int32_t tile : FDirTiles)
      for (int32_t e = 0; e < 6; ++e) {
        const int64_t base = int64_t{tile} * kmkTileSize + int64_t{e} * kmkDirEntrySize;
        t.push_back({base, 1});  // first name byte
        t.push_back({base + kmkOfsEntryFlags, 1});
        t.push_back({base + kmkOfsEntrySize, 8});
        t.push_back({base + kmkOfsEntryFirstTile, 4});
      }
    return t;
  }

  TDamage RandomDamage(std::mt19937& rng) const {
    const auto targets = Targets();
    const auto pick = [&](int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng); };
    const int32_t count = FTileCount;
    const int32_t values32[] = {0, -1, 1, 2, INT32_MIN, INT32_MAX, count - 1, count, count + 1, 0x7FFFFFF};
    const int64_t values64[] = {0,  -1, INT64_MAX, INT64_MIN, int64_t{count} * kmkTileSize,
                                int64_t{count} * kmkTileSize + 1, kmkDirEntrySize * 3, int64_t{1} << 40, 109,
                                kmkTileSize};
    TDamage damage;
    const int64_t pokes = 1 + pick(6);
    for (int64_t i = 0; i < pokes; ++i) {
      const int64_t kind = pick(10);
      if (kind == 0) {  // cut short
        damage.push_back({pick(static_cast<int64_t>(FGood.size())), {}});
      } else if (kind <= 3) {  // one bit anywhere, or in a field
        const auto& [field, width] = targets[static_cast<size_t>(pick(static_cast<int64_t>(targets.size())))];
        const int64_t at = kind == 1 ? pick(static_cast<int64_t>(FGood.size())) : field + pick(width);
        damage.push_back({at, {static_cast<uint8_t>(FGood[static_cast<size_t>(at)] ^ (1u << pick(8)))}});
      } else {  // an extreme or random value in a field
        const auto& [at, width] = targets[static_cast<size_t>(pick(static_cast<int64_t>(targets.size())))];
        const int64_t choice = pick(4);  // 0 random, 1 a tile or size in range, else extreme
        const bool random = choice == 0;
        if (width == 8) {
          const int64_t inRange = pick(int64_t{count} * kmkTileSize + 2);
          damage.push_back({at, LE64(random ? static_cast<int64_t>(rng()) << pick(40)
                                            : choice == 1 ? inRange : values64[pick(10)])});
        } else if (width == 4) {
          const auto inRange = static_cast<int32_t>(pick(count + 2));
          damage.push_back(
              {at, LE32(random ? static_cast<int32_t>(rng()) : choice == 1 ? inRange : values32[pick(10)])});
        } else {
          damage.push_back({at, {static_cast<uint8_t>(random ? rng() : (pick(2) ? 0 : 0xFF))}});
        }
      }
    }
    return damage;
  }

  std::string FDir;
  std::string FPath;
  std::vector<uint8_t> FGood;
  std::vector<int32_t> FDirTiles;
  int32_t FTileCount = 0;
};


}  // namespace

TEST_F(CompoundDamageTest, TheUndamagedContainerWalksWithoutError) {
  BuildGood();
  const TWalkResult r = Walk({});
  EXPECT_EQ(r.Errors, 0) << r.FirstError;
  EXPECT_TRUE(r.Faults.empty());
}

TEST_F(CompoundDamageTest, SeededSweepGivesOnlyContainerErrors) {
  BuildGood();
  qvl_test::TWatchdog watchdog;
  const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(20261213u, 500);
  std::mt19937 rng = settings.Rng();
  const bool verbose = settings.Verbose;
  const int caseCount = settings.Cases;
  int failed = 0;
  int withErrors = 0;
  for (int i = 0; i < caseCount && failed < 5; ++i) {
    watchdog.Step(static_cast<uint64_t>(i) + 1);
    const TDamage damage = RandomDamage(rng);
    if (verbose) std::fprintf(stderr, "case %d: %s\n", i, Describe(damage).c_str());
    const TWalkResult r = Walk(damage);
    if (r.Errors > 0) ++withErrors;
    if (verbose) std::fprintf(stderr, "  -> %d errors, first: %s\n", r.Errors, r.FirstError.c_str());
    if (!r.Faults.empty()) {
      ++failed;
      ADD_FAILURE() << "case " << i << " " << Describe(damage) << "\n  " << r.Faults.front();
    }
  }
  // The sweep is only worth something when many cases reach the checks.
  EXPECT_GT(withErrors, caseCount / 3);
}

// The same damage in containers a writer left marked: the repair that runs
// on opening meets it first, and must end in a container error or a
// container that walks, never in anything else.
TEST_F(CompoundDamageTest, SeededSweepOfMarkedContainersGivesOnlyContainerErrors) {
  BuildGood();
  {
    const TWalkResult r = Walk({}, true);
    EXPECT_EQ(r.Errors, 0) << r.FirstError;
    EXPECT_TRUE(r.Faults.empty());
  }
  qvl_test::TWatchdog watchdog;
  const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(20261214u, 300);
  std::mt19937 rng = settings.Rng();
  const int caseCount = settings.Cases;
  int failed = 0;
  for (int i = 0; i < caseCount && failed < 5; ++i) {
    watchdog.Step(static_cast<uint64_t>(i) + 1);
    const TDamage damage = RandomDamage(rng);
    const TWalkResult r = Walk(damage, true);
    if (!r.Faults.empty()) {
      ++failed;
      ADD_FAILURE() << "case " << i << " " << Describe(damage) << "\n  " << r.Faults.front();
    }
  }
}

// Cases the sweep found, kept as fixed damage with the error they now give.
TEST_F(CompoundDamageTest, FoundCasesGiveTheContainerError) {
  BuildGood();
  const int64_t rootEntry0 = int64_t{kmkRootDirTile} * kmkTileSize;  // "\\a"
  // Which check meets a damage first may depend on whether the container's
  // lock was given back between two steps (the lock thread's tick): a case
  // lists every container error it may give first.
  struct Case {
    const char* what;
    TDamage damage;
    std::vector<std::string> firstErrors;
  };
  const Case cases[] = {
      {"entry size INT64_MAX (tile count of the size overflowed)",
       {{rootEntry0 + kmkOfsEntrySize, LE64(INT64_MAX)}},
       {"Fatal compound file error: Directory entry 0 is damaged."}},
      {"tile count far beyond the file (appending stretched the file to a terabyte)",
       {{kmkOfsTileCount, LE32(0x07FFFFFF)}},
       {"Fatal compound file error: Tile 134217726 lies beyond the end of the container file (15 tiles)."}},
      {"a chain cross-linked into other tiles (a tile trimmed off the end was written back past it)",
       {{AllocEntryOffset(12), LE32(14)}, {int64_t{10} * kmkTileSize + kmkDirEntrySize, {0}}},
       {"Fatal compound file error: Tile 14 lies beyond the end of the container file (14 tiles).",
        "Fatal compound file error: Tile chain starting at tile 12 is shorter than its file."}},
  };
  for (const Case& c : cases) {
    const TWalkResult r = Walk(c.damage);
    EXPECT_NE(std::find(c.firstErrors.begin(), c.firstErrors.end(), r.FirstError), c.firstErrors.end())
        << c.what << ": " << r.FirstError;
    EXPECT_TRUE(r.Faults.empty()) << c.what << ": " << (r.Faults.empty() ? "" : r.Faults.front());
  }
}
