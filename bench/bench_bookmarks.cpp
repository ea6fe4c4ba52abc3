// Bookmark list deletions: 1M record numbers in random order, then 100k of
// them deleted by record number in random order (each a Find plus a hole).
// Also 10k of 100k, so that the per-deletion cost shows whether the work
// stays near-linear as the list grows ten times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "engine/storage/base/QvlBookmarkList.h"

namespace {

struct Workload {
  std::vector<int32_t> Entries;
  std::vector<int32_t> Deletions;
};

Workload MakeWorkload(int32_t entries, int32_t deletions) {
  std::mt19937 rng(static_cast<uint32_t>(entries));
  Workload w;
  w.Entries.resize(static_cast<size_t>(entries));
  std::iota(w.Entries.begin(), w.Entries.end(), 1);
  std::shuffle(w.Entries.begin(), w.Entries.end(), rng);
  w.Deletions = w.Entries;
  std::shuffle(w.Deletions.begin(), w.Deletions.end(), rng);
  w.Deletions.resize(static_cast<size_t>(deletions));
  return w;
}

// Seconds for the deletions alone (the list is filled beforehand).
double TimeDeletions(const Workload& w, int32_t& countAfter) {
  engine::TQvlBookmarkList list;
  for (const int32_t r : w.Entries) list.Append(r);
  const auto t0 = std::chrono::steady_clock::now();
  for (const int32_t r : w.Deletions) list.Delete(r);
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  countAfter = list.Count();
  return d.count();
}

void BM_Delete100kOf1M(benchmark::State& state) {
  static const Workload w = MakeWorkload(1'000'000, 100'000);
  for (auto _ : state) {
    state.PauseTiming();
    engine::TQvlBookmarkList list;
    for (const int32_t r : w.Entries) list.Append(r);
    state.ResumeTiming();
    for (const int32_t r : w.Deletions) list.Delete(r);
    benchmark::DoNotOptimize(list.Count());
  }
}

BENCHMARK(BM_Delete100kOf1M)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const Workload small = MakeWorkload(100'000, 10'000);
  const Workload large = MakeWorkload(1'000'000, 100'000);
  double bestSmall = 1e30, bestLarge = 1e30;
  int32_t countSmall = 0, countLarge = 0;
  for (int round = 0; round < 3; ++round) {
    bestSmall = std::min(bestSmall, TimeDeletions(small, countSmall));
    bestLarge = std::min(bestLarge, TimeDeletions(large, countLarge));
  }
  if (countSmall != 90'000 || countLarge != 900'000) {
    std::printf("wrong counts after deletion: %d %d\n", countSmall, countLarge);
    return 1;
  }
  const double perSmall = bestSmall / 10'000 * 1e9;
  const double perLarge = bestLarge / 100'000 * 1e9;
  std::printf("\nDeleting bookmarks by record number in random order (best of 3):\n");
  std::printf("  10k of 100k    %8.1f ms  %7.0f ns per deletion\n", bestSmall * 1e3, perSmall);
  std::printf("  100k of 1M     %8.1f ms  %7.0f ns per deletion\n", bestLarge * 1e3, perLarge);
  std::printf("  per-deletion cost, 10x longer list: %.2fx (linear total work: 1x; a scan "
              "per deletion, quadratic work: about 10x)\n", perLarge / perSmall);
  return 0;
}
