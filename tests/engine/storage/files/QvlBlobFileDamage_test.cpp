// Damaged blob and memo files: a seeded sweep pokes random and extreme values
// into headers, next fields and size fields (or cuts the file short), then
// reads every value, builds the block list, writes, and reads again after a
// reopen. Every result must be success or an engine error code, never an
// exception, a crash, a hang, a sanitizer report or a stretched file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/crypto/mkCrypt.h"
#include "engine/storage/files/QvlBlobFile.h"
#include "platform/os/TempDir.h"
#include "tests/support/DamageSweep.h"

// The largest single allocation since the last reset: a damaged length must
// never turn into a huge allocation, even one that would succeed. Counted by
// replacing the global allocation functions, which this whole test program
// then shares; sanitizer builds keep their own (and check sizes themselves).
std::atomic<size_t> GLargestAllocation{0};

#if !defined(__SANITIZE_ADDRESS__)

void* CountedNew(std::size_t size) {
  size_t seen = GLargestAllocation.load(std::memory_order_relaxed);
  while (size > seen && !GLargestAllocation.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// Every unaligned form is replaced, so that each allocation and its release
// pair up (the aligned forms keep the library's own pair).
void* operator new(std::size_t size) { return CountedNew(size); }
void* operator new[](std::size_t size) { return CountedNew(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedNew(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace engine {
namespace {

using qvl_test::Describe;
using qvl_test::LE;
using qvl_test::TDamage;
using qvl_test::TPoke;

std::vector<uint8_t> LE32(int32_t v) {
  std::vector<uint8_t> b(4);
  TmkMemory::WriteInt32(b.data(), 0, v);
  return b;
}

// A damaged file must not grow past this by a handful of small writes, and
// no walk allocates more than this at once.
constexpr int64_t kMaxFileSize = 1 << 20;
constexpr size_t kMaxAllocation = 4 << 20;

// The kinds of file the sweep damages.
struct TKind {
  const char* Name;
  bool Memo;
  int16_t Version;
  int32_t BlockSize;
  bool Encrypted;
};
constexpr TKind kKinds[] = {
    {"memo", true, 6, 256, false},          {"memo level 4", true, 4, 256, false},
    {"blob", false, 6, 256, false},         {"blob level 4", false, 4, 512, false},
    {"encrypted blob", false, 6, 256, true},
};

// What a walk saw: the engine errors met and anything else.
struct TWalkResult {
  int Errors = 0;
  std::vector<std::string> Faults;
};

class BlobDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = platform::os::CreateUniqueTempDir(u"blobdamage");
    FFs.SetBaseDirectory(FDir);
    FPm.RegisterClient(1, 4096);
    FCryptor.SetEncryptionMethod(TmkEncryptionMethod::emBlowfish);
    FCryptor.SetKey(u"Sweep");
    FEncryption = FCryptor.CreateEncryption();
  }
  void TearDown() override { platform::os::DeleteTree(FDir); }

  std::string Path() const { return platform::rtl::StringToUtf8(FDir + u"f.dat"); }

  std::unique_ptr<TQvlBlockedBinaryFile> Make(const TKind& kind) {
    auto storage = std::make_unique<TQvlClientStorage>(FPm, &FFs, 1, nullptr);
    storage->SetName(u"f.dat");
    std::unique_ptr<TQvlBlockedBinaryFile> file;
    if (kind.Memo)
      file = std::make_unique<TQvlMemoFile>(std::move(storage));
    else
      file = std::make_unique<TQvlBlobFile>(std::move(storage));
    file->SetVersion(kind.Version);
    file->SetBlockSize(kind.BlockSize);
    if (kind.Encrypted) file->SetEncryption(FEncryption.get());
    return file;
  }

  static AnsiString Value(size_t length, char seed) {
    AnsiString s(length, seed);
    for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    if (length > 40) s[30] = '\r', s[31] = '\n';
    return s;
  }

  // Values of one to several blocks, two of them overwritten and one
  // freed, so the image has chains and a free list.
  void BuildGood(const TKind& kind) {
    auto file = Make(kind);
    ASSERT_EQ(file->NewFile(), 0);
    ASSERT_EQ(file->Open(false, false), 0);
    FValues.clear();
    const size_t lengths[] = {5, 300, 1000, 40, 700, 2500, 90};
    for (size_t i = 0; i < std::size(lengths); ++i) {
      const int32_t first = file->WriteString(0, Value(lengths[i], static_cast<char>(i)));
      ASSERT_GT(first, 0);
      FValues.push_back(first);
    }
    FValues[1] = file->WriteString(FValues[1], Value(800, 'x'));
    FValues[4] = file->WriteString(FValues[4], Value(60, 'y'));
    ASSERT_EQ(file->WriteString(FValues[2], ""), 0);
    FValues.erase(FValues.begin() + 2);
    FLastBlock = file->LastBlock();
    file->Flush();
    file.reset();
    std::ifstream in(Path(), std::ios::binary);
    FGood.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(FGood.size(), 0u);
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
    std::ofstream(Path(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }

  TDamage RandomDamage(const TKind& kind, std::mt19937& rng) const {
    const auto pick = [&](int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng); };
    const int32_t last = FLastBlock;
    const int32_t values[] = {0,        -1,       1,        2,      INT32_MIN,  INT32_MAX, last - 1,
                              last,     last + 1, last + 2, 0x0FFFFFFF, 0x10000000, 0x70000001, 26};
    // Header fields, and the next and size fields of every block in use.
    std::vector<int64_t> fields = {0, 4, 8};
    for (int32_t n = 1; n <= last; ++n) {
      fields.push_back(int64_t{n} * kind.BlockSize);
      fields.push_back(int64_t{n} * kind.BlockSize + 4);
    }
    TDamage damage;
    const int64_t pokes = 1 + pick(4);
    for (int64_t i = 0; i < pokes; ++i) {
      const int64_t what = pick(10);
      const auto size = static_cast<int64_t>(FGood.size());
      if (what == 0) {
        damage.push_back({pick(size), {}});
      } else if (what <= 2) {  // one bit anywhere in the blocks in use
        const int64_t at = pick(std::min<int64_t>(size, int64_t{last + 1} * kind.BlockSize));
        damage.push_back({at, {static_cast<uint8_t>(FGood[static_cast<size_t>(at)] ^ (1u << pick(8)))}});
      } else if (what == 3) {  // a terminator or end-of-file mark inside text
        const int64_t at = pick(std::min<int64_t>(size, int64_t{last + 1} * kind.BlockSize));
        damage.push_back({at, {static_cast<uint8_t>(pick(2) ? 0 : 26)}});
      } else {
        const int64_t field = fields[static_cast<size_t>(pick(static_cast<int64_t>(fields.size())))];
        const int64_t choice = pick(3);
        const int32_t v = choice == 0   ? static_cast<int32_t>(rng())
                          : choice == 1 ? static_cast<int32_t>(pick(last + 3)) - 1
                                        : values[pick(static_cast<int64_t>(std::size(values)))];
        damage.push_back({field, LE32(v)});
      }
    }
    return damage;
  }

  // Notes an int result: success, an engine error code, or a fault.
  void Expect(TWalkResult& result, const char* what, int32_t code) const {
    if (code >= 0) return;
    static const std::set<int32_t> kAccepted = {kQvlBlockReadError, kQvlBlockWriteError,
                                                kQvlMemoFileDamaged, kQvlBlobFileDamaged,
                                                kQvlBlockFileTooLarge};
    if (kAccepted.contains(code))
      ++result.Errors;
    else
      result.Faults.push_back(std::string(what) + " gave " + std::to_string(code));
  }

  template <class F>
  void Guard(TWalkResult& result, const char* what, F&& op) const {
    try {
      op();
    } catch (const std::exception& e) {
      result.Faults.push_back(std::string(what) + ": exception: " + e.what());
    }
  }

  // Reads every value the good file had and a few other block numbers.
  void ReadAll(TQvlBlockedBinaryFile& file, TWalkResult& result) const {
    std::vector<int32_t> indexes = FValues;
    for (const int32_t n : {-1, 0, 1, 2, FLastBlock, FLastBlock + 1, FLastBlock + 5}) indexes.push_back(n);
    for (const int32_t n : indexes) {
      AnsiString s;
      Expect(result, "read", file.ReadString(n, s));
      if (auto* memo = dynamic_cast<TQvlMemoFile*>(&file)) {
        Expect(result, "read memo", memo->ReadMemo(n, s, 100, true));
        Expect(result, "memo length", memo->CalcMemoLength(n));
      } else if (auto* blob = dynamic_cast<TQvlBlobFile*>(&file)) {
        Expect(result, "blob length", blob->CalcBlobLength(n));
        (void)blob->ReadBlobType(n);
      }
    }
    TBlobBlockList list;
    int32_t count = 0, freeHead = 0;
    Expect(result, "block list", file.CreateBlockList(list, count, freeHead));
    if (static_cast<int64_t>(list.size()) * 64 > kMaxFileSize)
      result.Faults.push_back("block list of " + std::to_string(list.size()) + " entries");
    Expect(result, "check", file.Check());
  }

  void WriteSome(TQvlBlockedBinaryFile& file, TWalkResult& result) const {
    Expect(result, "write new", file.WriteString(0, Value(600, 'n')));
    for (size_t i = 0; i < FValues.size(); i += 2)
      Expect(result, "overwrite", file.WriteString(FValues[i], Value(150 * i + 10, 'o')));
    Expect(result, "free", file.WriteString(FValues.back(), ""));
    Expect(result, "write after", file.WriteString(0, Value(20, 'z')));
  }

  TWalkResult Walk(const TKind& kind, const TDamage& damage) {
    WriteDamaged(damage);
    TWalkResult result;
    GLargestAllocation = 0;
    Guard(result, "first session", [&] {
      auto file = Make(kind);
      const int16_t opened = file->Open(false, false);
      Expect(result, "open", opened);
      if (opened < 0) return;
      ReadAll(*file, result);
      WriteSome(*file, result);
      ReadAll(*file, result);
      file->Flush();
    });
    if (result.Faults.empty())
      Guard(result, "second session", [&] {
        auto file = Make(kind);
        const int16_t opened = file->Open(false, false);
        Expect(result, "reopen", opened);
        if (opened >= 0) ReadAll(*file, result);
      });
    if (GLargestAllocation > kMaxAllocation)
      result.Faults.push_back("allocated " + std::to_string(GLargestAllocation.load()) + " bytes at once");
    std::error_code ec;
    const auto size = std::filesystem::file_size(Path(), ec);
    if (!ec && static_cast<int64_t>(size) > kMaxFileSize)
      result.Faults.push_back("file grew to " + std::to_string(size) + " bytes");
    return result;
  }

  String FDir;
  TmkOSFileSystem FFs;
  TQvlPageManager FPm;
  TmkCryptor FCryptor;
  std::unique_ptr<TQvlEncryption> FEncryption;
  std::vector<uint8_t> FGood;
  std::vector<int32_t> FValues;
  int32_t FLastBlock = 0;
};


TEST_F(BlobDamageTest, UndamagedFilesWalkWithoutError) {
  for (const TKind& kind : kKinds) {
    BuildGood(kind);
    TWalkResult r;
    auto file = Make(kind);
    ASSERT_EQ(file->Open(false, false), 0) << kind.Name;
    for (const int32_t n : FValues) {
      AnsiString s;
      EXPECT_EQ(file->ReadString(n, s), 0) << kind.Name;
    }
    WriteSome(*file, r);
    EXPECT_EQ(r.Errors, 0) << kind.Name;
    EXPECT_FALSE(file->Damaged()) << kind.Name;
  }
}

TEST_F(BlobDamageTest, SeededSweepGivesOnlyEngineErrors) {
  qvl_test::TWatchdog watchdog;
  const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(20261213u, 120);
  std::mt19937 rng = settings.Rng();
  const bool verbose = settings.Verbose;
  const int caseCount = settings.Cases;
  uint64_t step = 0;
  for (const TKind& kind : kKinds) {
    BuildGood(kind);
    int failed = 0;
    int withErrors = 0;
    for (int i = 0; i < caseCount && failed < 5; ++i) {
      watchdog.Step(++step);
      const TDamage damage = RandomDamage(kind, rng);
      if (verbose) std::fprintf(stderr, "%s case %d: %s\n", kind.Name, i, Describe(damage).c_str());
      const TWalkResult r = Walk(kind, damage);
      if (r.Errors > 0) ++withErrors;
      if (!r.Faults.empty()) {
        ++failed;
        ADD_FAILURE() << kind.Name << " case " << i << " " << Describe(damage) << "\n  " << r.Faults.front();
      }
    }
    // The sweep is only worth something when many cases reach the checks.
    EXPECT_GT(withErrors, caseCount / 3) << kind.Name;
  }
}

}  // namespace
}  // namespace engine
