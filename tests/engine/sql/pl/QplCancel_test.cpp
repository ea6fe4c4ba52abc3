// A running program's loops end when its session is cancelled from another
// thread: each loop form, fast integer loops too and loops inside a try
// block, ends with engine error 114 as the last error.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QplDbEnvironment.h"
#include "engine/sql/pl/QplInterpreter.h"
#include "engine/sql/pl/QplSystemLibrary.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/session/QvlServices.h"
#include "tests/engine/sql/pl/QplTestSupport.h"
#include "tests/support/DamageSweep.h"

namespace engine {
namespace pl_cancel_test {

// Compiles each endless program of the table below and runs it on the test's own thread while a
// second thread raises a cancel flag. The flag is shared: the service object holds its address,
// and the interpreter gets that object as its cancel source. The canceller waits until the
// procedure has been started, so the flag can go up just before Run's first statement or at any
// time during the loop.
struct TEndlessLoop {
  const char* Name;
  std::u16string_view Source;
};

// Each runs for ever unless cancelled.
const TEndlessLoop kLoops[] = {
    {"FastIntegerWhile", u"procedure main\nvardef i: integer;\nwhile i >= 0\ni := i + 1;\ni := i - 1;\nend;\nendproc;"},
    {"WhileOfAComparison", u"procedure main\nvardef i: integer;\nwhile i < 3\ni := i * 1;\nend;\nendproc;"},
    {"Repeat", u"procedure main\nvardef i: integer;\nrepeat i := i * 1; until i > 3;\nendproc;"},
    {"WhileInsideTry",
     u"procedure main\nvardef i: integer;\ntry\nwhile i < 3\ni := i * 1;\nend;\nexcept\ni := 0;\nend;\nendproc;"},
};

class QplCancel : public ::testing::TestWithParam<TEndlessLoop> {
 protected:
  QplCancel() {
    RegisterSystemLibrary(Library);
    Environment.SetLanguages({tlnGerman, tlnEnglish});
    Services.SetCancelFlag(&Cancel);
    Interpreter.SetCancelSource(&Services);
  }

  TQplLibrary Library;
  TQplDbEnvironment Environment{&Library, nullptr};
  TQplCompiler Compiler{&Environment};
  TQPlProgram Program;
  TQplContext Context{&Library, nullptr};
  TQplInterpreter Interpreter;
  TQvlServices Services{1};
  std::atomic<bool> Cancel{false};
};

TEST_P(QplCancel, AnotherThreadEndsTheLoop) {
  TQplUnitList units;
  units.Add({u"main.qpl", u"", u"", pl_test::Lines(GetParam().Source)});
  Compiler.Compile(units, u"", &Environment, Program);
  qvl_test::TWatchdog watchdog;
  std::atomic<bool> started{false};
  std::thread canceller([&] {
    while (!started.load()) std::this_thread::yield();
    Cancel.store(true);
  });
  Interpreter.StartProcedure(u"main", &Context, &Program, u"main");
  // Set after StartProcedure has returned, so that the cancel cannot hit the start itself and
  // leave no loop to end.
  started.store(true);
  Interpreter.Run(tdmRun);
  // The lambda refers to locals of this test, and destroying a std::thread that was not joined
  // ends the process.
  canceller.join();
  // Run returns without throwing here. For WhileInsideTry this also shows that the except part did
  // not swallow the cancel.
  EXPECT_EQ(Interpreter.LastErrorCode(), kMsgOperationCanceled);
}

INSTANTIATE_TEST_SUITE_P(Loops, QplCancel, ::testing::ValuesIn(kLoops),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace pl_cancel_test
}  // namespace engine
