// The session sorter on 1M 16-byte items (random 64-bit key, many ties, and a
// payload) against std::stable_sort of the same items with the same
// comparison (inlined on both sides: the sorter takes it as a template
// argument). Both sides receive the items one by one without knowing their
// number (push_back into a vector for std::stable_sort), sort them and read
// them back out. Prints the
// ratio (goal: sorter <= 1.5 x std::stable_sort).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "engine/storage/base/QvlSorter.h"

namespace {

constexpr size_t kItems = 1'000'000;

struct Item {
  uint64_t Key;
  uint64_t Payload;
};
static_assert(sizeof(Item) == 16);

const std::vector<Item>& Input() {
  static const std::vector<Item> items = [] {
    std::mt19937_64 rng(20261213);
    std::vector<Item> v(kItems);
    for (size_t i = 0; i < kItems; ++i) v[i] = {rng() % (kItems / 4), i};  // many ties
    return v;
  }();
  return items;
}

bool KeyLessRaw(const void* x, const void* y) {
  uint64_t a, b;
  std::memcpy(&a, x, 8);
  std::memcpy(&b, y, 8);
  return a < b;
}

uint64_t RunSorter(engine::TQvlSorter& sorter) {
  const std::vector<Item>& in = Input();
  sorter.InitSort();
  for (const Item& item : in) sorter.ToSort(&item, sizeof item);
  sorter.SortStart([](const void* x, const void* y, int32_t, void*) { return KeyLessRaw(x, y); },
                   0);
  uint64_t check = 0;
  Item item{};
  while (sorter.FromSort(&item) > 0) check = check * 31 + item.Payload;
  sorter.ExitSort();
  return check;
}

// Reserve: whether the vector may be sized in advance (the sorter never
// knows the number of items in advance). Callback: compare through the
// sorter's callback type instead of an inlined comparison.
uint64_t RunStableSort(bool Reserve = false, bool Callback = false) {
  const std::vector<Item>& in = Input();
  std::vector<Item> v;
  if (Reserve) v.reserve(in.size());
  for (const Item& item : in) v.push_back(item);
  if (Callback) {
    const engine::TQvlSortLess less = [](const void* x, const void* y, int32_t, void*) {
      return KeyLessRaw(x, y);
    };
    std::stable_sort(v.begin(), v.end(),
                     [&](const Item& a, const Item& b) { return less(&a, &b, 0, nullptr); });
  } else {
    std::stable_sort(v.begin(), v.end(),
                     [](const Item& a, const Item& b) { return KeyLessRaw(&a, &b); });
  }
  uint64_t check = 0;
  Item item{};
  for (const Item& e : v) {
    std::memcpy(&item, &e, sizeof item);
    check = check * 31 + item.Payload;
  }
  return check;
}

void BM_QvlSorter(benchmark::State& state) {
  engine::TQvlStack stack;
  engine::TQvlSorter sorter(stack);
  for (auto _ : state) benchmark::DoNotOptimize(RunSorter(sorter));
}

void BM_StdStableSort(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RunStableSort());
}

BENCHMARK(BM_QvlSorter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdStableSort)->Unit(benchmark::kMillisecond);

template <class F>
double BestSeconds(int rounds, F f) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  constexpr int kRounds = 5;
  engine::TQvlStack stack;
  engine::TQvlSorter sorter(stack);
  if (RunSorter(sorter) != RunStableSort()) {
    std::printf("sorter and std::stable_sort disagree\n");
    return 1;
  }
  const double qvl = BestSeconds(kRounds, [&] { return RunSorter(sorter); });
  const double stl = BestSeconds(kRounds, [] { return RunStableSort(); });
  const double reserved = BestSeconds(kRounds, [] { return RunStableSort(true); });
  const double callback = BestSeconds(kRounds, [] { return RunStableSort(true, true); });
  std::printf("\n1M 16-byte items, copy in, sort, read out (best of %d rounds):\n", kRounds);
  std::printf("  std::stable_sort, items pushed one by one   %8.1f ms\n", stl * 1e3);
  std::printf("  std::stable_sort, vector sized in advance   %8.1f ms\n", reserved * 1e3);
  std::printf("  std::stable_sort, sized, sorter's callback  %8.1f ms\n", callback * 1e3);
  std::printf("  TQvlSorter                                  %8.1f ms\n", qvl * 1e3);
  std::printf("  ratio to std::stable_sort (pushed)   %.2f (goal <= 1.5)\n", qvl / stl);
  std::printf("  ratio to std::stable_sort (sized)    %.2f\n", qvl / reserved);
  std::printf("  ratio to std::stable_sort (sized, same callback)  %.2f\n", qvl / callback);
  return 0;
}
