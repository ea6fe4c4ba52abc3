// Page manager benchmarks: cached tile lookups at 10 MB and 2 GB storages
// beside a bare random read over buffers of those sizes (what the machine
// itself allows between the two sizes), and random 4 KB page reads from a
// 1 GB file with a 64 MB cache side by side with SQLite reading random rows
// of a 1 GB table with a 64 MB page cache.
// Prints the ratios at the end; every file it makes is deleted.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "platform/os/File.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::TmkOSFileSystem;
using engine::TQvlClientStorage;
using engine::TQvlPageManager;
using engine::TQvlStorageHdl;
using platform::rtl::String;

constexpr int64_t kMB = 1024 * 1024;
constexpr int32_t kTile = 8192;
constexpr int64_t kReadFileBytes = 1024 * kMB;
constexpr int32_t kCacheKB = 64 * 1024;
constexpr int32_t kPageSize = 4096;
constexpr int32_t kRowPayload = 3500;  // about one row per 4 KB SQLite page
constexpr size_t kSamples = 1 << 16;

struct TCachedStorage;

// Memory of the kind the page manager keeps its tiles in: mapped anew and
// asked for huge pages, so that the bare reads below pay for the caches
// they miss and not for walks of a small-page table the tiles never have.
// Every page is written (to 0), so that the reads find memory of their own.
class TBareBuffer {
 public:
  explicit TBareBuffer(size_t Bytes) : FBytes(Bytes) {
    void* mapped = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    (void)madvise(mapped, Bytes, MADV_HUGEPAGE);
    FWords = static_cast<uint64_t*>(mapped);
    std::memset(FWords, 0, Bytes);
  }
  TBareBuffer(const TBareBuffer&) = delete;
  TBareBuffer& operator=(const TBareBuffer&) = delete;
  ~TBareBuffer() { munmap(FWords, FBytes); }
  const uint64_t* Words() const { return FWords; }

 private:
  size_t FBytes;
  uint64_t* FWords = nullptr;
};

// Everything the benchmarks share, made once by main and removed at the end.
struct TBenchState {
  String Dir;
  TmkOSFileSystem Fs;
  std::string SqlitePath;
  int64_t SqliteRows = 0;
  // Fully cached storages by size in MB, built on first use.
  std::map<int64_t, std::unique_ptr<TCachedStorage>> CachedStorages;
  // Buffers of those sizes with every page written, built on first use.
  std::map<int64_t, std::unique_ptr<TBareBuffer>> BareBuffers;
};
TBenchState* gState = nullptr;

std::vector<int32_t> RandomNumbers(int32_t bound, size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> dist(0, bound - 1);
  std::vector<int32_t> out(count);
  for (auto& v : out) v = dist(rng);
  return out;
}

// A storage whose tiles are all cached: it grows from empty to `bytes`
// through new tiles, as a table file does while it is written.
struct TCachedStorage {
  explicit TCachedStorage(const String& name, int64_t bytes) {
    Pm.RegisterClient(1, static_cast<int32_t>(bytes / 1024 + kCacheKB));
    std::lock_guard lock(Pm.CriticalSection());
    Hdl = Pm.CreateStorage(&gState->Fs, name, nullptr);
    Tiles = static_cast<int32_t>(bytes / kTile);
    for (int32_t t = 0; t < Tiles; ++t) Pm.NewStorageTile(1, Hdl, t, 1);
  }
  ~TCachedStorage() {
    std::lock_guard lock(Pm.CriticalSection());
    Pm.CloseStorage(Hdl);
  }
  TQvlPageManager Pm;
  TQvlStorageHdl Hdl = 0;
  int32_t Tiles = 0;
};

// Built once per size: the benchmark function runs several times.
TCachedStorage& CachedStorage(int64_t megabytes) {
  auto& slot = gState->CachedStorages[megabytes];
  if (!slot)
    slot = std::make_unique<TCachedStorage>(
        u"lookup" + platform::rtl::IntToStr(megabytes) + u".dat", megabytes * kMB);
  return *slot;
}

// Lookups of cached tiles spread uniformly over the whole storage.
void BM_CachedLookup(benchmark::State& state) {
  TCachedStorage& storage = CachedStorage(state.range(0));
  const auto tiles = RandomNumbers(storage.Tiles, kSamples, 1);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(storage.Pm.ReadStorageTile(1, storage.Hdl, tiles[i], 1));
    i = (i + 1) & (kSamples - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedLookup)->Arg(10)->Arg(2048)->Unit(benchmark::kNanosecond);

// The same with a hot set of 1024 tiles scattered over the storage: the cost
// of the lookup structure itself, without the memory latency of touching
// every entry of a 2 GB cache.
void BM_CachedLookupHotSet(benchmark::State& state) {
  TCachedStorage& storage = CachedStorage(state.range(0));
  const auto hot = RandomNumbers(storage.Tiles, 1024, 2);
  const auto picks = RandomNumbers(1024, kSamples, 3);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(storage.Pm.ReadStorageTile(1, storage.Hdl, hot[picks[i]], 1));
    i = (i + 1) & (kSamples - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedLookupHotSet)->Arg(10)->Arg(2048)->Unit(benchmark::kNanosecond);

// What the machine allows between a 10 MB and a 2 GB spread: one read at a
// random tile of a buffer of the storage's size, each read waiting for the
// one before as the lookups do (each takes and gives back the page manager's
// lock). At 2 GB nearly every read misses the caches; at 10 MB it hits them.
void BM_BareRandomRead(benchmark::State& state) {
  const int64_t bytes = state.range(0) * kMB;
  const auto tiles = static_cast<int32_t>(bytes / kTile);
  // Every byte written, so that the reads find memory of their own (and 0);
  // built once, as the benchmark function runs several times.
  auto& slot = gState->BareBuffers[state.range(0)];
  if (!slot) slot = std::make_unique<TBareBuffer>(static_cast<size_t>(bytes));
  const uint64_t* const buffer = slot->Words();
  const auto picks = RandomNumbers(tiles, kSamples, 1);
  constexpr size_t kWordsPerTile = kTile / 8;
  uint64_t carry = 0;
  size_t i = 0;
  for (auto _ : state) {
    // carry is always 0; the read cannot start before the last one ended.
    carry = buffer[static_cast<size_t>(picks[i]) * kWordsPerTile + carry];
    i = (i + 1) & (kSamples - 1);
  }
  benchmark::DoNotOptimize(carry);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRandomRead)->Arg(10)->Arg(2048)->Unit(benchmark::kNanosecond);

void BM_RandomPageRead_Qvl(benchmark::State& state) {
  TQvlPageManager pm;
  pm.RegisterClient(1, kCacheKB);
  TQvlClientStorage storage(pm, &gState->Fs, 1, nullptr);
  storage.SetName(u"pages.dat");
  storage.SetPageSize(kPageSize);
  storage.Open(true, false);
  const auto pages = RandomNumbers(storage.GetPageCount(), kSamples, 4);
  auto site = storage.CreatePageSite();
  size_t i = 0;
  for (auto _ : state) {
    site->LoadPage(pages[i]);
    benchmark::DoNotOptimize(site->ReadInt32(100));
    i = (i + 1) & (kSamples - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomPageRead_Qvl)->Unit(benchmark::kNanosecond);

void BM_RandomRowRead_SQLite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(gState->SqlitePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_exec(db, "PRAGMA cache_size=-65536", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT payload FROM t WHERE id=?", -1, &stmt, nullptr);
  const auto rows = RandomNumbers(static_cast<int32_t>(gState->SqliteRows), kSamples, 5);
  size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(stmt, 1, rows[i] + 1);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 0));
      benchmark::DoNotOptimize(blob[100]);
    }
    sqlite3_reset(stmt);
    i = (i + 1) & (kSamples - 1);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomRowRead_SQLite)->Unit(benchmark::kNanosecond);

// --- set-up ------------------------------------------------------------------

void MakePageFile(const String& path) {
  auto file = platform::os::TFileHandle::Open(path, platform::os::TFileAccess::faWrite,
                                              platform::os::TShareMode::smShared,
                                              platform::os::TCreateDisposition::cdCreateAlways);
  std::vector<uint8_t> chunk(kMB);
  std::mt19937 rng(6);
  for (int64_t pos = 0; pos < kReadFileBytes; pos += kMB) {
    for (auto& b : chunk) b = static_cast<uint8_t>(rng());
    file.WriteAt(chunk.data(), kMB, pos);
  }
}

void MakeSqliteTable(TBenchState& s) {
  sqlite3* db = nullptr;
  sqlite3_open(s.SqlitePath.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA page_size=4096; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
               "CREATE TABLE t(id INTEGER PRIMARY KEY, payload BLOB); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(id, payload) VALUES(?, ?)", -1, &insert, nullptr);
  std::vector<uint8_t> payload(kRowPayload);
  std::mt19937 rng(7);
  s.SqliteRows = kReadFileBytes / (kRowPayload + 100);
  for (int64_t id = 1; id <= s.SqliteRows; ++id) {
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_blob(insert, 2, payload.data(), kRowPayload, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Keeps the per-iteration CPU times of every run by name (CPU time, so that
// other work on the machine does not skew the ratios).
class TCollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports)
      if (!run.error_occurred) Times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(reports);
  }
  std::map<std::string, double> Times;  // nanoseconds per iteration
};

void PrintRatios(const std::map<std::string, double>& t) {
  auto get = [&](const char* name) {
    const auto it = t.find(name);
    return it == t.end() ? 0.0 : it->second;
  };
  const double lookup10 = get("BM_CachedLookup/10");
  const double lookup2g = get("BM_CachedLookup/2048");
  const double bare10 = get("BM_BareRandomRead/10");
  const double bare2g = get("BM_BareRandomRead/2048");
  const double hot10 = get("BM_CachedLookupHotSet/10");
  const double hot2g = get("BM_CachedLookupHotSet/2048");
  const double qvl = get("BM_RandomPageRead_Qvl");
  const double sqlite = get("BM_RandomRowRead_SQLite");
  std::printf("\nCached page lookups per second (10 MB storage): %.0f\n", lookup10 > 0 ? 1e9 / lookup10 : 0);
  std::printf("Cached page lookups per second (2 GB storage):  %.0f\n", lookup2g > 0 ? 1e9 / lookup2g : 0);
  if (lookup10 > 0 && lookup2g > 0)
    std::printf("Lookup time 2 GB / 10 MB, uniform over the cache: %.2fx (goal: at most 1.5x)\n",
                lookup2g / lookup10);
  // How far apart the two sizes lie on this machine for any read at all: a
  // bare random read over a buffer of each size. The 10 MB one stays in the
  // processor's caches, the 2 GB one misses them on nearly every tile; where
  // that ratio alone is above 1.5x, the lookup's goal is beyond the machine,
  // and the lookup's ratio is shown against the bare one.
  if (lookup10 > 0 && lookup2g > 0 && bare10 > 0 && bare2g > 0) {
    const double bare = bare2g / bare10;
    std::printf("Bare random read 2 GB / 10 MB: %.1f / %.1f ns = %.2fx (what the machine itself allows)\n", bare2g,
                bare10, bare);
    std::printf("Lookup ratio / bare read ratio: %.2f (goal 1.5x for the lookup%s)\n", lookup2g / lookup10 / bare,
                bare > 1.5 ? ": beyond this machine, whose bare read alone exceeds it" : "");
  }
  if (hot10 > 0 && hot2g > 0)
    std::printf("Lookup time 2 GB / 10 MB, hot set of 1024 tiles:  %.2fx\n", hot2g / hot10);
  if (qvl > 0 && sqlite > 0)
    std::printf("Random 4 KB reads, 1 GB, 64 MB cache: page manager %.0f/s, SQLite rows %.0f/s, "
                "page manager / SQLite = %.2f\n",
                1e9 / qvl, 1e9 / sqlite, sqlite / qvl);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TBenchState state;
  state.Dir = platform::os::CreateUniqueTempDir(u"bench_pages");
  state.Fs.SetBaseDirectory(state.Dir);
  state.SqlitePath = platform::rtl::StringToUtf8(state.Dir) + "rows.sqlite";
  gState = &state;
  std::printf("Preparing a 1 GB page file and a 1 GB SQLite table in %s ...\n",
              platform::rtl::StringToUtf8(state.Dir).c_str());
  MakePageFile(state.Dir + u"pages.dat");
  MakeSqliteTable(state);

  TCollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter.Times);

  state.CachedStorages.clear();
  state.BareBuffers.clear();
  gState = nullptr;
  platform::os::DeleteTree(state.Dir);
  benchmark::Shutdown();
  return 0;
}
