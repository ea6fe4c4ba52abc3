// Compound container throughput: one virtual file written and read back in
// 8 KB pieces at 10 MB and 200 MB, against the same work on the OS file
// system. Prints the time per MB at both sizes, their ratio (growth must stay
// linear) and the container's throughput relative to the OS file system.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "platform/rtl/String.h"

namespace {

using engine::TmkCompoundFileIntf;
using engine::TmkFileSystem;
using engine::TmkOSFileSystem;
using platform::rtl::String;
using platform::rtl::Utf8ToString;

constexpr int32_t kPieceBytes = 8192;
constexpr int64_t kMB = 1024 * 1024;

std::string& BenchDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/qvl-bench-compound-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

// Best seconds per MB of each configuration, for the summary.
std::map<std::string, double>& SecondsPerMB() {
  static std::map<std::string, double> figures;
  return figures;
}

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Writes and reads back megabytes MB through fs in 8 KB pieces; false on a short transfer.
bool WriteAndRead(TmkFileSystem& fs, const String& name, int64_t megabytes) {
  std::vector<char> piece(kPieceBytes);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 31);
  const int64_t pieces = megabytes * kMB / kPieceBytes;
  const int32_t h = fs.CreateFile(name);
  if (h < 0) return false;
  bool ok = true;
  for (int64_t i = 0; i < pieces && ok; ++i)
    ok = fs.FileWrite(h, i * kPieceBytes, piece.data(), kPieceBytes) == kPieceBytes;
  std::vector<char> back(kPieceBytes);
  for (int64_t i = 0; i < pieces && ok; ++i)
    ok = fs.FileRead(h, i * kPieceBytes, back.data(), kPieceBytes) == kPieceBytes;
  fs.CloseFile(h);
  return ok;
}

void Record(benchmark::State& state, const std::string& name, int64_t megabytes, double seconds) {
  const double perMB = seconds / static_cast<double>(megabytes * state.iterations());
  state.SetBytesProcessed(megabytes * kMB * state.iterations());
  auto [it, fresh] = SecondsPerMB().emplace(name, perMB);
  if (!fresh && perMB < it->second) it->second = perMB;
}

void BM_Compound(benchmark::State& state) {
  const int64_t megabytes = state.range(0);
  const String path = Utf8ToString(BenchDir() + "/bench.qvld");
  double seconds = 0;
  for (auto _ : state) {
    TmkCompoundFileIntf fs;
    fs.SetFileName(path);
    fs.NewFile();
    const double start = Now();
    fs.Open();
    if (!WriteAndRead(fs, u"\\data.bin", megabytes)) state.SkipWithError("short transfer");
    fs.Close();  // includes the final flush
    seconds += Now() - start;
    std::filesystem::remove(BenchDir() + "/bench.qvld");
  }
  Record(state, "compound " + std::to_string(megabytes), megabytes, seconds);
}

void BM_OSFileSystem(benchmark::State& state) {
  const int64_t megabytes = state.range(0);
  TmkOSFileSystem fs;
  fs.SetBaseDirectory(Utf8ToString(BenchDir()));
  double seconds = 0;
  for (auto _ : state) {
    const double start = Now();
    if (!WriteAndRead(fs, u"data.bin", megabytes)) state.SkipWithError("short transfer");
    seconds += Now() - start;
    std::filesystem::remove(BenchDir() + "/data.bin");
  }
  Record(state, "os " + std::to_string(megabytes), megabytes, seconds);
}

BENCHMARK(BM_Compound)->Arg(10)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OSFileSystem)->Arg(10)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& f = SecondsPerMB();
  if (f.count("compound 10") && f.count("compound 200") && f.count("os 200")) {
    std::printf("compound: %.3f ms/MB at 10 MB, %.3f ms/MB at 200 MB; growth ratio %.2f (goal <= 1.2)\n",
                f["compound 10"] * 1e3, f["compound 200"] * 1e3, f["compound 200"] / f["compound 10"]);
    std::printf("os file system: %.3f ms/MB at 200 MB; compound throughput / os = %.2f (goal >= 0.7)\n",
                f["os 200"] * 1e3, f["os 200"] / f["compound 200"]);
    // Time per MB at 200 MB, ours / the OS file system's.
    std::printf("ratio: %.2f\n", f["compound 200"] / f["os 200"]);
  }
  std::filesystem::remove_all(BenchDir());
  return 0;
}
