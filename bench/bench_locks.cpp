// Table locks through the lock file against SQLite's database lock:
// uncontended lock/unlock round trips per second in one process, and the
// hand-over latency of the write lock between two processes (from the
// holder's release to the waiter's grant), with the same hold times for
// both: our write lock against BEGIN IMMEDIATE/COMMIT on one database file,
// for short, middle and long holds. Both waiters poll alike: SQLite's busy
// handler naps exactly 100 us, doubling to 500 us, as our waiter naps
// between its peeks at the lock file (SQLite's own busy timeout would back
// off to far longer sleeps). The peers play in alternating blocks, so that
// other load on the machine falls on both. Prints, last,
// ratio: our mean hand-over / SQLite's in the least favourable hold range,
// each mean without the slowest 1 % of that peer's hand-overs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/files/QvlLocks.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "platform/rtl/String.h"

namespace {

using engine::TmkOSFileSystem;
using engine::TQvlLockFile;
using TLock = engine::TQvlTableLockType;
using platform::rtl::Utf8ToString;

std::string& BenchDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/qvl-bench-locks-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // one clock for all processes
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// ---------------------------------------------------------------- lockers

// One process's view of an exclusive lock.
class TLocker {
 public:
  virtual ~TLocker() = default;
  virtual bool Acquire() = 0;  // waits
  virtual void Release() = 0;
};

class TOurLocker : public TLocker {
 public:
  explicit TOurLocker(int64_t id) : FFile(FFs) {
    FFile.SetSessionId(id);
    FFile.LogIn(Utf8ToString(BenchDir() + "/orders"), 6, false);
  }
  bool Acquire() override { return FFile.LockTable(TLock::tltNone, TLock::tltWrite, false); }
  void Release() override { FFile.UnlockTable(TLock::tltWrite, TLock::tltNone); }

 private:
  TmkOSFileSystem FFs;
  TQvlLockFile FFile;
};

// Naps exactly 100 us, doubling to 500 us, as our waiter does; gives up
// after about a minute.
int PollLikeOurs(void* /*unused*/, int Count) {
  if (Count >= 120000) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(std::min(100 << std::min(Count, 3), 500)));
  return 1;
}

class TSqliteLocker : public TLocker {
 public:
  TSqliteLocker() {
    sqlite3_open_v2((BenchDir() + "/peer.db").c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_busy_handler(FDb, &PollLikeOurs, nullptr);
  }
  ~TSqliteLocker() override { sqlite3_close(FDb); }
  bool Acquire() override { return sqlite3_exec(FDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
  void Release() override { sqlite3_exec(FDb, "COMMIT", nullptr, nullptr, nullptr); }

 private:
  sqlite3* FDb = nullptr;
};

void PrepareSqlite() {
  std::filesystem::remove(BenchDir() + "/peer.db");
  sqlite3* db = nullptr;
  sqlite3_open((BenchDir() + "/peer.db").c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t(x INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// ---------------------------------------------------------------- uncontended

void BM_OurLockUnlock(benchmark::State& state) {
  TOurLocker locker(1);
  for (auto _ : state) {
    if (!locker.Acquire()) state.SkipWithError("refused");
    locker.Release();
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}

void BM_SqliteBeginImmediateCommit(benchmark::State& state) {
  PrepareSqlite();
  TSqliteLocker locker;
  for (auto _ : state) {
    if (!locker.Acquire()) state.SkipWithError("refused");
    locker.Release();
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OurLockUnlock)->MinTime(1.0);
BENCHMARK(BM_SqliteBeginImmediateCommit)->MinTime(1.0);

// ---------------------------------------------------------------- hand-over

// Each peer plays kBlocks blocks of kRoundsPerBlock rounds per hold range;
// the blocks of the two peers alternate (which goes first alternates too),
// so that load from elsewhere on the machine falls on both alike.
constexpr int kBlocks = 8;
constexpr int kRoundsPerBlock = 100;

struct THandOver {
  std::atomic<int32_t> Round;     // the round whose holder holds the lock
  std::atomic<int32_t> Started;   // processes ready
  std::atomic<int64_t> ReleaseNs;
  std::atomic<int32_t> Failed;
  int64_t HoldUs[kRoundsPerBlock];
  int64_t LatencyNs[kRoundsPerBlock];
};

// Two processes pass the lock back and forth: the holder of round r holds it
// for HoldUs[r], notes the time and releases; the waiter, blocked in Acquire
// since the round began, notes its grant and holds the next round.
void PlayRounds(THandOver& shared, int self, const std::function<std::unique_ptr<TLocker>()>& make) {
  std::unique_ptr<TLocker> locker = make();
  if (self == 0 && !locker->Acquire()) shared.Failed = 1;
  ++shared.Started;
  while (shared.Started.load() < 2) std::this_thread::yield();
  for (int r = 0; r < kRoundsPerBlock && shared.Failed.load() == 0; ++r) {
    if (r % 2 == self) {
      std::this_thread::sleep_for(std::chrono::microseconds(shared.HoldUs[r]));
      shared.ReleaseNs = NowNs();
      locker->Release();
      while (shared.Round.load() == r && shared.Failed.load() == 0) std::this_thread::yield();
    } else {
      if (!locker->Acquire()) {
        shared.Failed = 1;
        return;
      }
      shared.LatencyNs[r] = NowNs() - shared.ReleaseNs.load();
      shared.Round = r + 1;
    }
  }
  if ((kRoundsPerBlock - 1) % 2 != self) locker->Release();
}

// One block: appends its hand-overs (ms) to latencies; false when a lock
// was refused.
bool HandOverBlock(int64_t holdMinUs, int64_t holdMaxUs, uint32_t seed,
                   const std::function<std::unique_ptr<TLocker>()>& make, std::vector<double>& latencies) {
  void* memory = mmap(nullptr, sizeof(THandOver), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  auto* shared = new (memory) THandOver{};
  std::mt19937 rng(seed);  // the same hold times for both peers
  for (int64_t& hold : shared->HoldUs) hold = std::uniform_int_distribution<int64_t>(holdMinUs, holdMaxUs)(rng);
  std::vector<pid_t> children;
  for (int self = 0; self < 2; ++self) {
    const pid_t pid = fork();
    if (pid == 0) {
      PlayRounds(*shared, self, make);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  const bool ok = shared->Failed.load() == 0;
  // Round 0 has no hand-over.
  for (int r = 1; ok && r < kRoundsPerBlock; ++r) latencies.push_back(static_cast<double>(shared->LatencyNs[r]) / 1e6);
  munmap(memory, sizeof(THandOver));
  return ok;
}

// A stall of the machine (tens of ms) that falls into one round would
// outweigh hundreds of hand-overs in a mean: the headline leaves out the
// slowest 1 % of each peer's hand-overs.
constexpr double kSlowestShare = 0.01;

struct TLatency {
  std::vector<double> Ms;
  bool Failed = false;

  // The mean without the slowest share of the hand-overs.
  double Mean(double leaveOut = 0.0) {
    std::sort(Ms.begin(), Ms.end());
    const size_t n = Ms.size() - static_cast<size_t>(static_cast<double>(Ms.size()) * leaveOut);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += Ms[i];
    return n == 0 ? 0.0 : sum / static_cast<double>(n);
  }
  // The value below which the share q of the hand-overs lies.
  double Quantile(double q) {
    if (Ms.empty()) return 0.0;
    std::sort(Ms.begin(), Ms.end());
    return Ms[std::min(Ms.size() - 1, static_cast<size_t>(static_cast<double>(Ms.size()) * q))];
  }
  void Print(const char* name, int64_t holdMinUs, int64_t holdMaxUs) {
    std::printf(
        "hand-over %-8s hold %5.1f-%5.1f ms: mean %.3f ms (without the slowest 1 %%: %.3f ms), median %.3f ms, "
        "p90 %.3f ms, max %.3f ms (%zu)%s\n",
        name, static_cast<double>(holdMinUs) / 1000, static_cast<double>(holdMaxUs) / 1000, Mean(),
        Mean(kSlowestShare), Quantile(0.5), Quantile(0.9), Quantile(1.0), Ms.size(), Failed ? " (FAILED)" : "");
  }
};

// "0.2-1.0 ms: 0.93" and so on.
std::string RangeText(const std::string& before, int64_t holdMinUs, int64_t holdMaxUs, double ratio) {
  char text[96];
  std::snprintf(text, sizeof text, "%s%.1f-%.1f ms: %.2f", before.empty() ? "" : ", ",
                static_cast<double>(holdMinUs) / 1000, static_cast<double>(holdMaxUs) / 1000, ratio);
  return before + text;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  struct THolds {
    int64_t MinUs, MaxUs;
  };
  const THolds holds[] = {{200, 1000}, {1000, 5000}, {5000, 20000}};
  const auto makeOurs = [] { return std::make_unique<TOurLocker>(getpid()); };
  const auto makeSqlite = [] { return std::make_unique<TSqliteLocker>(); };
  double ours = 0, peer = 0, worst = 0;
  bool failed = false;
  std::string perRange, plainPerRange;
  for (const THolds& h : holds) {
    TLatency our, sqlite;
    for (int block = 0; block < kBlocks; ++block) {
      const uint32_t seed = 12345 + static_cast<uint32_t>(block);
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn + block) % 2 == 0) {
          std::filesystem::remove(BenchDir() + "/orders.qvll");
          our.Failed |= !HandOverBlock(h.MinUs, h.MaxUs, seed, makeOurs, our.Ms);
        } else {
          PrepareSqlite();
          sqlite.Failed |= !HandOverBlock(h.MinUs, h.MaxUs, seed, makeSqlite, sqlite.Ms);
        }
      }
    }
    our.Print("ours", h.MinUs, h.MaxUs);
    sqlite.Print("sqlite", h.MinUs, h.MaxUs);
    failed = failed || our.Failed || sqlite.Failed;
    const double ourMean = our.Mean(kSlowestShare), peerMean = sqlite.Mean(kSlowestShare);
    ours += ourMean / 3;
    peer += peerMean / 3;
    const double ratio = peerMean > 0 ? ourMean / peerMean : 0.0;
    worst = std::max(worst, ratio);
    perRange = RangeText(perRange, h.MinUs, h.MaxUs, ratio);
    plainPerRange = RangeText(plainPerRange, h.MinUs, h.MaxUs, sqlite.Mean() > 0 ? our.Mean() / sqlite.Mean() : 0.0);
  }
  std::filesystem::remove_all(BenchDir());
  std::printf(
      "Like for like: the same hold times, in alternating blocks of %d rounds; both waiters nap exactly 100 us, "
      "doubling to 500 us, between their looks at the lock (ours starts at 100 us again after each attempt under "
      "the lock file's mutex, every 2 to 6 ms); means without the slowest 1 %% of each side's hand-overs\n",
      kRoundsPerBlock);
  std::printf("write-lock hand-over, mean over the hold ranges: ours %.3f ms, sqlite %.3f ms\n", ours, peer);
  std::printf("hand-over ours / sqlite by hold range: %s\n", perRange.c_str());
  std::printf("the same with every hand-over counted: %s\n", plainPerRange.c_str());
  if (failed) {
    std::printf("a lock was refused: no ratio\n");
    return 1;
  }
  // Headline: the least favourable hold range.
  std::printf("ratio: %.2f\n", worst);
  return 0;
}
