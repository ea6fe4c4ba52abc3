// Layout cost of the report print-out: 1 MB of words laid out on pages by a
// recording target with integer metrics (n characters of size s are
// n * s * 6 / 10 wide, s * 12 / 10 high), for three column widths. Prints
// the time, the lines and pages made, and the measuring calls per line;
// these should stay near 2 log2(characters per line), where measuring every
// prefix would take one call per character. No peer lays out this
// print-out, so there is no ratio.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/sql/pl/QplPrintout.h"

namespace {

using engine::String;
using engine::TQplPrintout;

// Words of 1 to 12 letters, a blank or now and then a hyphen between.
String Text(size_t Bytes) {
  String text;
  text.reserve(Bytes / 2 + 16);
  uint32_t seed = 12345;
  while (text.size() * 2 < Bytes) {
    seed = seed * 1103515245u + 12345u;
    const int letters = 1 + static_cast<int>((seed >> 16) % 12);
    for (int i = 0; i < letters; ++i) text += static_cast<char16_t>(u'a' + (seed >> (i % 16)) % 26);
    text += (seed >> 8) % 16 == 0 ? u'-' : u' ';
  }
  return text;
}

struct TRecorder {
  int64_t Pieces = 0;
  int64_t Pages = 1;
  int64_t Characters = 0;
  std::vector<String> Last;  // the last page's texts, as a target keeps them
};

}  // namespace

int main() {
  const String text = Text(1 << 20);
  std::printf("1 MB of text: %zu characters\n\n", text.size());
  std::printf("width (chars)  ms per layout  lines    pages  chars/line  measures/line  ns per char\n");
  for (const int columns : {40, 80, 160}) {
    double best = 1e30;
    TRecorder result;
    int64_t measures = 0;
    for (int run = 0; run < 3; ++run) {
      TRecorder recorder;
      TQplPrintout printout;
      printout.SetPrintingCallbacks(
          [&](int32_t, int32_t, const String& Str) {
            ++recorder.Pieces;
            recorder.Characters += static_cast<int64_t>(Str.size());
            recorder.Last.push_back(Str);
          },
          [](const String&, int32_t, int32_t Count, int32_t& W, int32_t& H) {
            W = Count * 10 * 6 / 10;
            H = 10 * 12 / 10;
          },
          [&] {
            ++recorder.Pages;
            recorder.Last.clear();
          },
          [&](int32_t& W, int32_t& H) {
            W = columns * 6;
            H = 60 * 12;
          },
          nullptr);
      const auto t0 = std::chrono::steady_clock::now();
      printout.StartDocument();
      printout.StartBand();
      printout.AddTextComponent(text, engine::tjuLeft, 0, 0, 0);
      while (!printout.EndBand()) {
        printout.NewPage();
        printout.StartBand();
      }
      const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
      if (d.count() < best) best = d.count();
      measures = printout.MeasureCount();
      result = std::move(recorder);
    }
    std::printf("%13d  %13.2f  %7lld  %5lld  %10.1f  %13.2f  %11.2f\n", columns, best * 1e3,
                static_cast<long long>(result.Pieces), static_cast<long long>(result.Pages),
                static_cast<double>(result.Characters) / static_cast<double>(result.Pieces),
                static_cast<double>(measures) / static_cast<double>(result.Pieces),
                best / static_cast<double>(text.size()) * 1e9);
  }
  return 0;
}
