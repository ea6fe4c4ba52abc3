// Collation speed: the built-in collation (UTF-16 and 8-bit) and an ICU German
// locale against SQLite's NOCASE compare (sqlite3_stricmp) on the same random
// German names, 1M compares each; prints each time relative to SQLite's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/base/mkStrUtils.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;

// The number of index pairs in the corpus, and so the compares in one pass of a benchmark or one
// timed round.
constexpr size_t kCompares = 1'000'000;
// A pool that stays in the cache, so that the compare code is measured
// rather than the memory system.
constexpr size_t kNames = 2'000;
constexpr int32_t kGerman = 0x0407;

// The three name lists run in parallel: one index gives the same name in each encoding. The pairs
// hold two such indexes, so all compare functions work on the same names in the same order.
struct Corpus {
  std::vector<String> wide;
  std::vector<std::string> utf8;
  std::vector<std::string> ansi;  // Windows-1252
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
};

// Built on the first call and shared afterwards. Callers fetch it before their timing starts, so
// that building it is not measured.
const Corpus& GetCorpus() {
  static const Corpus corpus = [] {
    static const char* const kLast[] = {
        "Müller",  "Schmidt", "Schneider", "Fischer", "Weber",   "Meyer",   "Wagner",
        "Becker",  "Schulz",  "Hoffmann",  "Schäfer", "Koch",    "Bauer",   "Richter",
        "Klein",   "Wolf",    "Schröder",  "Neumann", "Schwarz", "Zimmermann", "Braun",
        "Krüger",  "Hofmann", "Hartmann",  "Lange",   "Schmitt", "Werner",  "Schmitz",
        "Krause",  "Meier",   "Lehmann",   "Köhler",  "Weiß",    "Jäger",   "Böhm",
        "Strauß",  "Groß",    "Fuß",       "Jürgens", "Öztürk",  "Dürr",    "Heß"};
    static const char* const kFirst[] = {
        "Jürgen", "Jörg",   "Günter", "Björn", "Sören",  "Käthe",  "Hans",  "Peter",
        "Anna",   "Sabine", "Ursula", "Michael", "Thomas", "Andreas", "Maria", "Claudia",
        "Stefan", "Frank",  "Renée",  "José",  "Zoë",    "Marta",  "Lukas", "Lea"};
    // The fixed seed gives the same names in each run, which keeps runs comparable.
    std::mt19937 rng(20261213);
    Corpus c;
    for (size_t i = 0; i < kNames; ++i) {
      std::string name = kLast[rng() % std::size(kLast)];
      // About one name in three gets a second surname and about half get an initial, as in
      // "Müller-Koch, Anna K.". Such names share long beginnings, so some compares must go deep
      // before they find a difference.
      if (rng() % 3 == 0) name += std::string("-") + kLast[rng() % std::size(kLast)];
      name += ", ";
      name += kFirst[rng() % std::size(kFirst)];
      if (rng() % 2 == 0) name += " " + std::string(1, static_cast<char>('A' + rng() % 26)) + ".";
      const String wide = platform::rtl::Utf8ToString(name);
      // The three lists must grow together, or the pair indexes would pick different names per
      // encoding.
      c.wide.push_back(wide);
      c.utf8.push_back(name);
      c.ansi.push_back(platform::rtl::StringToAnsi(wide, 1252));
    }
    // Both indexes are drawn independently, so a pair may compare a name with itself.
    for (size_t i = 0; i < kCompares; ++i)
      c.pairs.emplace_back(static_cast<uint32_t>(rng() % kNames),
                           static_cast<uint32_t>(rng() % kNames));
    return c;
  }();
  return corpus;
}

int BuiltInWide(const Corpus& c, size_t i) {
  const auto [a, b] = c.pairs[i];
  return engine::CompareTextBuiltIn(c.wide[a], c.wide[b]);
}

int BuiltInAnsi(const Corpus& c, size_t i) {
  const auto [a, b] = c.pairs[i];
  return engine::CompareShortTextBuiltIn(c.ansi[a], c.ansi[b]);
}

int IcuGerman(const Corpus& c, size_t i) {
  const auto [a, b] = c.pairs[i];
  const String& x = c.wide[a];
  const String& y = c.wide[b];
  // Lengths are passed in UTF-16 units, the second one after the options and the locale.
  return engine::LocaleCompareBufW(x.data(), y.data(), static_cast<int>(x.size()),
                                   engine::TStrCmpOptions{}, kGerman, static_cast<int>(y.size()));
}

int SqliteNoCase(const Corpus& c, size_t i) {
  const auto [a, b] = c.pairs[i];
  // sqlite3_stricmp folds only ASCII letters, so "ü" and "Ü" differ here. It reads up to the
  // terminating zero, which c_str() supplies.
  return sqlite3_stricmp(c.utf8[a].c_str(), c.utf8[b].c_str());
}

using CompareFn = int (*)(const Corpus&, size_t);

// All four compares are called through the same kind of pointer, so the call overhead is alike.
// Summing the results and handing the sum to DoNotOptimize keeps the compiler from dropping the
// loop.
void RunCompares(benchmark::State& state, CompareFn fn) {
  const Corpus& c = GetCorpus();
  for (auto _ : state) {
    int sum = 0;
    for (size_t i = 0; i < kCompares; ++i) sum += fn(c, i);
    benchmark::DoNotOptimize(sum);
  }
  // Lets the library report compares per second rather than passes per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCompares));
}

void BM_BuiltInWide(benchmark::State& s) { RunCompares(s, BuiltInWide); }
void BM_BuiltInAnsi(benchmark::State& s) { RunCompares(s, BuiltInAnsi); }
void BM_IcuGerman(benchmark::State& s) { RunCompares(s, IcuGerman); }
void BM_SqliteNoCase(benchmark::State& s) { RunCompares(s, SqliteNoCase); }

BENCHMARK(BM_BuiltInWide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuiltInAnsi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcuGerman)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteNoCase)->Unit(benchmark::kMillisecond);

// 1M compares, in seconds.
double Seconds(CompareFn fn) {
  // Fetched before the clock starts, since the first call builds the corpus.
  const Corpus& c = GetCorpus();
  const auto t0 = std::chrono::steady_clock::now();
  int sum = 0;
  for (size_t i = 0; i < kCompares; ++i) sum += fn(c, i);
  benchmark::DoNotOptimize(sum);
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return d.count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A mistyped option ends the program here, before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Rounds interleave the four compares so that load from other processes
  // hits them alike; each keeps its best round.
  constexpr int kRounds = 15;
  // Starting values far above a real round, so the first round replaces them.
  double sqlite = 1e9, wide = 1e9, ansi = 1e9, icu = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    sqlite = std::min(sqlite, Seconds(SqliteNoCase));
    wide = std::min(wide, Seconds(BuiltInWide));
    ansi = std::min(ansi, Seconds(BuiltInAnsi));
    icu = std::min(icu, Seconds(IcuGerman));
  }
  std::printf("\n1M compares of random German names (best of %d rounds):\n", kRounds);
  std::printf("  SQLite NOCASE (sqlite3_stricmp)   %8.1f ms\n", sqlite * 1e3);
  // The ratio divides the best rounds of both sides. With one million compares, the milliseconds
  // shown equal nanoseconds per compare: 12.0 ms means 12 ns each.
  std::printf("  built-in collation, UTF-16        %8.1f ms  ratio %.2f (goal <= 1.5)\n",
              wide * 1e3, wide / sqlite);
  std::printf("  built-in collation, 8-bit         %8.1f ms  ratio %.2f\n", ansi * 1e3,
              ansi / sqlite);
  std::printf("  ICU German, case/accent-insens.   %8.1f ms  ratio %.2f\n", icu * 1e3,
              icu / sqlite);
  return 0;
}
