// Throughput of the OS file system against raw pwrite/pread on the same
// machine: 256 MB written and read back in 8 KB pieces, in a private temp
// folder that is deleted afterwards. Prints both figures and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/fs/mkFileSystem.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

namespace os = platform::os;
using platform::rtl::String;

constexpr int64_t kTotalBytes = 256LL * 1024 * 1024;
constexpr int32_t kPieceBytes = 8192;
// 268435456 / 8192 gives 32768 pieces with no remainder, so the loops need no shorter last piece.
// A new piece size must divide the total too, or the byte count in Record would be too high.
constexpr int64_t kPieces = kTotalBytes / kPieceBytes;

// Empty until main fills it. The raw benchmarks append the file name directly, so the value has to
// end with a path separator.
String& BenchDir() {
  static String dir;
  return dir;
}

std::vector<char>& Piece() {
  static std::vector<char> piece = [] {
    std::vector<char> data(kPieceBytes);
    // The cast keeps the low byte: index 9 gives 279, stored as 23. As 31 is odd, the pattern
    // repeats only every 256 bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    return data;
  }();
  return piece;
}

// Bytes per second of each benchmark, for the ratios printed at the end.
std::map<std::string, double>& Rates() {
  static std::map<std::string, double> rates;
  return rates;
}

// The rate comes from the caller's own summed seconds, covering all iterations: 4 passes make 1024
// MB, so 2 s would give 512 MB/s. With no time measured no entry is made, which PrintRatio later
// sees as 0.
void Record(benchmark::State& state, const std::string& name, double seconds) {
  const double bytes = static_cast<double>(kTotalBytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (seconds > 0) Rates()[name] = bytes / seconds;
}

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_RawWrite(benchmark::State& state) {
  const std::string path = platform::rtl::StringToUtf8(BenchDir()) + "raw.bin";
  // Truncated once, before the loop: the first pass extends the file and later passes overwrite
  // the same bytes in place.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  double seconds = 0;
  for (auto _ : state) {
    const double start = Now();
    for (int64_t i = 0; i < kPieces; ++i)
      if (::pwrite(fd, Piece().data(), kPieceBytes, i * kPieceBytes) != kPieceBytes) state.SkipWithError("pwrite");
    seconds += Now() - start;
  }
  ::close(fd);
  Record(state, "raw write", seconds);
}

void BM_RawRead(benchmark::State& state) {
  const std::string path = platform::rtl::StringToUtf8(BenchDir()) + "raw.bin";
  // Reads the file that BM_RawWrite left in the folder, so that benchmark has to run first.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(kPieceBytes);
  double seconds = 0;
  for (auto _ : state) {
    const double start = Now();
    for (int64_t i = 0; i < kPieces; ++i)
      if (::pread(fd, buffer.data(), kPieceBytes, i * kPieceBytes) != kPieceBytes) state.SkipWithError("pread");
    benchmark::DoNotOptimize(buffer.data());
    seconds += Now() - start;
  }
  ::close(fd);
  Record(state, "raw read", seconds);
}

void BM_FileSystemWrite(benchmark::State& state) {
  engine::TmkOSFileSystem fs;
  fs.SetBaseDirectory(BenchDir());
  // Like the raw file, created once outside the timed part, so that both sides measure the
  // transfers and not the opening.
  const int32_t h = fs.CreateFile(u"fs.bin");
  double seconds = 0;
  for (auto _ : state) {
    const double start = Now();
    for (int64_t i = 0; i < kPieces; ++i)
      if (fs.FileWrite(h, i * kPieceBytes, Piece().data(), kPieceBytes) != kPieceBytes)
        state.SkipWithError("FileWrite");
    seconds += Now() - start;
  }
  fs.CloseFile(h);
  Record(state, "file system write", seconds);
}

void BM_FileSystemRead(benchmark::State& state) {
  engine::TmkOSFileSystem fs;
  fs.SetBaseDirectory(BenchDir());
  // Opens what BM_FileSystemWrite left behind; the name is relative to the base directory set
  // above.
  const int32_t h = fs.OpenFile(u"fs.bin", engine::fmOpenRead | engine::fmShareDenyNone);
  std::vector<char> buffer(kPieceBytes);
  double seconds = 0;
  for (auto _ : state) {
    const double start = Now();
    for (int64_t i = 0; i < kPieces; ++i)
      if (fs.FileRead(h, i * kPieceBytes, buffer.data(), kPieceBytes) != kPieceBytes)
        state.SkipWithError("FileRead");
    benchmark::DoNotOptimize(buffer.data());
    seconds += Now() - start;
  }
  fs.CloseFile(h);
  Record(state, "file system read", seconds);
}

// Benchmarks run in the order registered here, and each read needs the file of its write, so the
// writes stay in front.
BENCHMARK(BM_RawWrite)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSystemWrite)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRead)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSystemRead)->Iterations(4)->Unit(benchmark::kMillisecond);

void PrintRatio(const char* what, const std::string& raw, const std::string& fs) {
  // Looking up a missing name inserts 0, so a raw benchmark that did not run ends in the return
  // below instead of a division by zero.
  const double rawRate = Rates()[raw];
  const double fsRate = Rates()[fs];
  if (rawRate <= 0) return;
  std::printf("%-6s raw pwrite/pread %8.1f MB/s, OS file system %8.1f MB/s, ratio %.3f (goal >= 0.9)\n",
              what, rawRate / 1048576.0, fsRate / 1048576.0, fsRate / rawRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Has to precede the run, since each benchmark takes its paths from this folder.
  BenchDir() = os::CreateUniqueTempDir(u"bench-fs");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratios below need only the rates kept in memory, so the files can go first.
  os::DeleteTree(BenchDir());
  PrintRatio("write", "raw write", "file system write");
  PrintRatio("read", "raw read", "file system read");
  return 0;
}
