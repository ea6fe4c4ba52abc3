// Delimited text throughput: 200,000 rows of six quoted UTF-8 columns written
// and read back through TPlainTextTable, against plain C++ doing the same
// quoting (an std::ofstream writer and a character-scanning std::ifstream
// reader on std::string fields). Prints both times and `ratio: X` last
// (ours / plain, write plus read; goal at most 1.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/client/external/PlainTextTable.h"
#include "platform/os/TempDir.h"

namespace {

using platform::rtl::String;

constexpr int kRows = 200000;
constexpr int kColumns = 6;
constexpr char kSeparator = ';';
constexpr char kQuote = '"';

// Wide and Utf8 hold the same rows in the same order. Keeping both forms ready means that neither
// writer pays for converting its input.
struct TData {
  std::vector<std::vector<String>> Wide;        // what the table is given
  std::vector<std::vector<std::string>> Utf8;   // the same texts for the plain side
  String Dir;
  std::string DirUtf8;
};

// Built on the first call and kept until the program ends. The write benchmarks call it before
// their timing loop so that generating the rows isn't measured.
TData& Data() {
  static TData data = [] {
    TData d;
    d.Dir = platform::os::CreateUniqueTempDir(u"bench-external");
    d.DirUtf8 = platform::rtl::StringToUtf8(d.Dir);
    d.Wide.reserve(kRows);
    d.Utf8.reserve(kRows);
    for (int r = 0; r < kRows; ++r) {
      const std::string n = std::to_string(r);
      // The texts exercise the quoting: one holds the separator, one holds quotes, several hold
      // non-ASCII letters. Row 1000 gets street number 1000 % 997 = 3 and the amount "37000,0"
      // (1000 * 37 = 37000, 1000 % 100 = 0).
      std::vector<std::string> row{
          "Kunde " + n,
          "Müller-Lüdenscheidt " + n,
          "Hauptstraße " + std::to_string(r % 997) + "; 2. Stock",
          "Er sagte \"Grüße\" und ging",
          std::to_string(r * 37 % 100000) + "," + std::to_string(r % 100),
          "Bemerkung zu Zeile " + n + " mit etwas mehr Text, damit es nach Daten aussieht",
      };
      std::vector<String> wide;
      // Has to run before row is moved into Utf8 below, which leaves it without its texts.
      for (const std::string& s : row) wide.push_back(platform::rtl::Utf8ToString(s));
      d.Wide.push_back(std::move(wide));
      d.Utf8.push_back(std::move(row));
    }
    return d;
  }();
  return data;
}

String OurFile() { return Data().Dir + u"ours.txt"; }
std::string PlainFile() { return Data().DirUtf8 + "plain.txt"; }

// The file name, write mode, character set, separator, quote and columns are all set before Open.
// Every column is named "C", which does no harm here because the fields are addressed by index.
void WriteOurs() {
  engine::TPlainTextTable t;
  t.SetTableName(OurFile());
  t.SetWriting(true);
  t.SetCharSet(engine::tcsUtf8);
  t.SetSeparator(kSeparator);
  t.SetQuote(kQuote);
  for (int c = 0; c < kColumns; ++c) t.AddColumn(u"C", 18, 100);
  t.Open();
  for (const auto& row : Data().Wide) {
    t.Append();
    for (int c = 0; c < kColumns; ++c) t.SetFieldString(c, row[static_cast<size_t>(c)]);
    t.Post();
  }
  t.Close();
}

// Character set, separator and quote must be the ones WriteOurs used. The sum of the lengths makes
// every field's text count towards the result.
size_t ReadOurs() {
  engine::TPlainTextTable t;
  t.SetTableName(OurFile());
  t.SetCharSet(engine::tcsUtf8);
  t.SetSeparator(kSeparator);
  t.SetQuote(kQuote);
  t.Open();
  size_t chars = 0;
  for (t.First(); !t.Eof(); t.Next())
    for (int c = 0; c < kColumns; ++c) chars += t.GetFieldString(c).size();
  t.Close();
  return chars;
}

// Quotes each field and doubles the quotes inside it: Er sagte "Grüße" becomes "Er sagte
// ""Grüße""". The stream closes on return, so its last flush is within the measured time.
void WritePlain() {
  // Binary mode keeps the "\r\n" below as written, and trunc lets each iteration start from an
  // empty file.
  std::ofstream out(PlainFile(), std::ios::binary | std::ios::trunc);
  std::string line;
  for (const auto& row : Data().Utf8) {
    line.clear();
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += kSeparator;
      line += kQuote;
      for (const char ch : row[c]) {
        if (ch == kQuote) line += kQuote;
        line += ch;
      }
      line += kQuote;
    }
    line += "\r\n";
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
}

// The outer loop takes one record per pass, the inner one a field. The result counts UTF-8 bytes,
// so it is larger than that of ReadOurs for the same rows: "ü" is two bytes here.
size_t ReadPlain() {
  std::ifstream in(PlainFile(), std::ios::binary);
  std::istreambuf_iterator<char> it(in);
  const std::istreambuf_iterator<char> end;
  std::vector<std::string> fields;
  std::string field;
  size_t chars = 0;
  while (it != end) {
    fields.clear();
    for (;;) {
      field.clear();
      if (it != end && *it == kQuote) {
        ++it;
        while (it != end) {
          const char ch = *it++;
          if (ch != kQuote) {
            field += ch;
          } else if (it != end && *it == kQuote) {
            // Two quotes in a row stand for one in the text, and both are consumed. A quote
            // followed by anything else closes the field.
            field += kQuote;
            ++it;
          } else {
            break;
          }
        }
        while (it != end && *it != kSeparator && *it != '\r' && *it != '\n') ++it;
      } else {
        while (it != end && *it != kSeparator && *it != '\r' && *it != '\n') field += *it++;
      }
      // A copy, so that field keeps its buffer for the next text.
      fields.push_back(field);
      // A separator promises another field, even an empty one: "a;" at a line's end gives two
      // fields. Otherwise the whole run of CR and LF is skipped, which also passes over blank
      // lines.
      if (it != end && *it == kSeparator) {
        ++it;
        continue;
      }
      while (it != end && (*it == '\r' || *it == '\n')) ++it;
      break;
    }
    for (const std::string& f : fields) chars += f.size();
  }
  return chars;
}

void BM_OursWrite(benchmark::State& state) {
  Data();
  for (auto _ : state) WriteOurs();
}
// The fixed count puts "/iterations:3" in the benchmark's name, which TRatioReporter::Time relies
// on.
BENCHMARK(BM_OursWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainWrite(benchmark::State& state) {
  Data();
  for (auto _ : state) WritePlain();
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writes the file first, outside the timing, so that reading also works when the write benchmark
// was filtered out.
void BM_OursRead(benchmark::State& state) {
  WriteOurs();
  for (auto _ : state) benchmark::DoNotOptimize(ReadOurs());
}
BENCHMARK(BM_OursRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writes its own input before timing, as BM_OursRead does.
void BM_PlainRead(benchmark::State& state) {
  WritePlain();
  for (auto _ : state) benchmark::DoNotOptimize(ReadPlain());
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(3);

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
  // Returns mean seconds per iteration, or 0 if the benchmark didn't run. The suffix must follow
  // the Iterations(3) of the registrations.
  double Time(const std::string& name) const {
    const auto it = Times.find(name + "/iterations:3");
    return it == Times.end() ? 0 : it->second;
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The read benchmarks need the files, so the folder goes only after all runs.
  platform::os::DeleteTree(Data().Dir);
  const double oursWrite = reporter.Time("BM_OursWrite");
  const double plainWrite = reporter.Time("BM_PlainWrite");
  const double oursRead = reporter.Time("BM_OursRead");
  const double plainRead = reporter.Time("BM_PlainRead");
  // A plain time of 0 means that benchmark didn't run; leaving here avoids dividing by it.
  if (plainWrite <= 0 || plainRead <= 0) return 0;
  std::printf("write: ours %.1f ms, plain %.1f ms (%.2f)\n", oursWrite * 1e3, plainWrite * 1e3,
              oursWrite / plainWrite);
  std::printf("read:  ours %.1f ms, plain %.1f ms (%.2f)\n", oursRead * 1e3, plainRead * 1e3,
              oursRead / plainRead);
  // Built from sums, so the slower phase weighs more: ours 300 + 200 ms against plain 200 + 200 ms
  // gives 1.25.
  std::printf("ratio: %.2f\n", (oursWrite + oursRead) / (plainWrite + plainRead));
  return 0;
}
