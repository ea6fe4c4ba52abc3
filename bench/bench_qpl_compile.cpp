// Compile time of the procedural-language compiler: a condition nested 1 to
// 40 parentheses deep (every group turns out an expression only at its
// end) and modules of 1,000 to 100,000 lines. Prints microseconds
// per compile for each depth and milliseconds and ns per line for each
// size; both should grow linearly. No peer compiles this language, so there
// is no ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplLibrary.h"

namespace {

using engine::AnsiString;
using engine::String;

template <class F>
double BestSeconds(int Runs, F&& Body) {
  double best = 1e30;
  for (int i = 0; i < Runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Body();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

// "((((1 + 2) * 3 ... > 0": each "(" could open a condition until its
// group closes without a comparison.
String NestedCondition(int Depth) {
  String s(static_cast<size_t>(Depth), u'(');
  s += u"1";
  for (int i = 0; i < Depth; ++i) s += u" + 2) * 3";
  s += u" > 0 and (1 < 2)";
  return s;
}

String Module(int Lines) {
  String s = u"vardef total: integer;\r\nprocedure p(n: integer): integer\r\nvardef i, k: integer;\r\n";
  int written = 3;
  while (written + 8 < Lines) {
    s += u"if (i + 1) * 2 > n and (k < 3 or i = 4) then\r\n  k := k + i * 2;\r\nelse\r\n"
         u"  total := total + 1;\r\nend;\r\nwhile i < n\r\n  i := i + 1;\r\nend;\r\n";
    written += 8;
  }
  s += u"endproc;\r\n";
  return s;
}

}  // namespace

int main() {
  engine::TQplLibrary library;
  engine::TQplDbEnvironment environment(&library, nullptr);
  engine::TQplCompiler compiler(&environment);

  std::printf("nesting depth  us per compile\n");
  for (int depth = 1; depth <= 40; depth += (depth < 10 ? 1 : 5)) {
    const String source = NestedCondition(depth);
    const int repeat = 200;
    const double seconds = BestSeconds(5, [&] {
      for (int i = 0; i < repeat; ++i)
        compiler.CompileBooleanExpression(0, source, &environment, 0, {});
    });
    std::printf("%13d  %14.2f\n", depth, seconds / repeat * 1e6);
  }

  std::printf("\nlines    ms per compile  ns per line\n");
  for (const int lines : {1000, 10000, 30000, 100000}) {
    engine::TQplUnitList units;
    units.Add({u"bench.qpl", u"", u"", Module(lines)});
    const double seconds = BestSeconds(3, [&] {
      engine::TQPlProgram program;
      compiler.Compile(units, u"", &environment, program);
    });
    std::printf("%6d  %14.2f  %11.1f\n", lines, seconds * 1e3, seconds / lines * 1e9);
  }
  return 0;
}
