// Memory stream throughput: 100 MB written in 1 KB pieces into a
// TmkMemoryStream against appending the same bytes to a std::vector<char>.
// Prints both times and their ratio (goal: the stream at most 2x the vector).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/base/mkUtils.h"

namespace {

constexpr int64_t kTotalBytes = 100LL * 1024 * 1024;
constexpr int32_t kPieceBytes = 1024;

std::vector<char> Piece() {
  std::vector<char> piece(kPieceBytes);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 31);
  return piece;
}

void BM_MemoryStreamWrite(benchmark::State& state) {
  const std::vector<char> piece = Piece();
  for (auto _ : state) {
    engine::TmkMemoryStream stream;
    for (int64_t done = 0; done < kTotalBytes; done += kPieceBytes)
      stream.Write(piece.data(), kPieceBytes);
    benchmark::DoNotOptimize(stream.Memory());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
}
BENCHMARK(BM_MemoryStreamWrite)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_VectorAppend(benchmark::State& state) {
  const std::vector<char> piece = Piece();
  for (auto _ : state) {
    std::vector<char> bytes;
    for (int64_t done = 0; done < kTotalBytes; done += kPieceBytes)
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
}
BENCHMARK(BM_VectorAppend)->Unit(benchmark::kMillisecond)->Iterations(5);

// Console output as usual, and the mean real time of each run kept by name.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.iterations > 0)
        Times[run.benchmark_name()] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto stream = reporter.Times.find("BM_MemoryStreamWrite/iterations:5");
  const auto vector = reporter.Times.find("BM_VectorAppend/iterations:5");
  if (stream != reporter.Times.end() && vector != reporter.Times.end() && vector->second > 0) {
    std::printf("memory stream %.1f ms, vector %.1f ms, ratio %.2fx (goal <= 2x)\n",
                stream->second * 1e3, vector->second * 1e3, stream->second / vector->second);
  }
  return 0;
}
