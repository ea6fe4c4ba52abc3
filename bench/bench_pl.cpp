// The procedural language's interpreter against Lua 5.4 and plain C++, in
// one process. First a 10,000,000-iteration integer loop (a compiled
// procedure; the same loop as a Lua chunk; the same loop in C++), then
// 1,000,000 evaluations of a calculated column "a * 2 + b" over the rows of
// a base table (both sides step the same record accessor: our calculation
// reads the row's fields itself, a compiled Lua function is called from C
// with the two fields read through the accessor). Each side's best of three
// runs counts; results that differ are a fault. Prints the loop's ratio,
// then the calculated column's as the last "ratio:" line.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchDatabase.h"
#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QplDbEnvironment.h"
#include "engine/sql/pl/QplInterpreter.h"
#include "engine/sql/pl/QplLibrary.h"
#include "engine/sql/pl/QvlQplCalculation.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlSession.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;
using TClock = std::chrono::steady_clock;

// All three loops must end on this value for main to go on. The procedure's source and the Lua
// chunk spell 10000000 out in their own text, so a change here needs the same change in both.
constexpr int64_t kIterations = 10000000;
constexpr int64_t kEvaluations = 1000000;
constexpr int32_t kRows = 1000;
constexpr int kRuns = 3;

double Since(TClock::time_point From) {
  return std::chrono::duration<double>(TClock::now() - From).count();
}

// The LL suffix makes the product 64 bits wide before the remainder is taken. 7919 shares no
// factor with 1000, so rows 1 to 1000 take each value from 0 to 999 once. Row 1 gives 919 here and
// 31 in BOf.
int64_t AOf(int32_t Row) { return Row * 7919LL % 1000; }
int64_t BOf(int32_t Row) { return Row * 31LL % 977; }

template <class F>
double Best(F&& Run) {
  // A negative value means that no run has finished yet, so the first run's time is taken whatever
  // it is. Keeping the minimum drops runs slowed by other work on the machine.
  double best = -1;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = TClock::now();
    Run();
    const double seconds = Since(start);
    if (best < 0 || seconds < best) best = seconds;
  }
  return best;
}

// --- The integer loop ------------------------------------------------------

double OursLoop(int64_t& Result) {
  using namespace engine;
  // The helpers are built and the source is compiled before Best starts its clock, so only
  // execution is timed.
  TQplLibrary library;
  TQplDbEnvironment environment(&library, nullptr);
  TQplCompiler compiler(&environment);
  TQPlProgram program;
  TQplUnitList units;
  // r belongs to the module and not to main, so it can be read after the procedure has ended. It
  // is set once, after the loop, which leaves i as the only variable the loop touches.
  units.Add({u"bench.qpl", u"", u"", u"vardef r: integer;\r\nprocedure main\r\nvardef i: integer;\r\n"
                                      u"i := 0;\r\nwhile i < 10000000\r\ni := i + 1;\r\nend;\r\n"
                                      u"r := i;\r\nendproc;"});
  compiler.Compile(units, u"", &environment, program);
  TQplContext context(&library, nullptr);
  TQplInterpreter interpreter;
  return Best([&] {
    // Each run starts main afresh, and main sets i to 0 itself, so no count carries over from the
    // run before.
    interpreter.StartProcedure(u"main", &context, &program, u"bench");
    interpreter.Run(tdmRun);
    // The program was compiled from one unit, and r is the only variable declared at its module
    // level, hence index 0 for both.
    TQplVariable* r = program.GetModule(0)->GetVariable(0);
    Result = r->DataType()->GetInteger(*r->GetDataValuePtr());
  });
}

double LuaLoop(int64_t& Result) {
  lua_State* state = luaL_newstate();
  luaL_openlibs(state);
  const char* chunk = "local i = 0 while i < 10000000 do i = i + 1 end return i";
  // Compiled once, outside the timing; the function stays on the stack, where each run finds it at
  // the top.
  if (luaL_loadstring(state, chunk) != LUA_OK) std::abort();
  const double seconds = Best([&] {
    // lua_pcall removes the function it calls, so a copy is called and the original stays for the
    // next run. Popping the result brings the stack back to that one function.
    lua_pushvalue(state, -1);
    if (lua_pcall(state, 0, 1, 0) != LUA_OK) std::abort();
    Result = lua_tointeger(state, -1);
    lua_pop(state, 1);
  });
  lua_close(state);
  return seconds;
}

double CppLoop(int64_t& Result) {
  return Best([&] {
    // volatile forces a real load and store in every pass; without it the compiler could replace
    // the whole loop by its final value.
    volatile int64_t i = 0;
    while (i < kIterations) i = i + 1;
    Result = i;
  });
}

// --- Calculated column -------------------------------------------------------
// Both sides step the same accessor over the same rows: ours evaluates the
// calculation, which reads the row's fields itself; Lua gets the two fields
// read through the accessor and calls its compiled function.

struct TCalcResults {
  // An early return leaves the times at -1. Main needs that mark, because after a failed setup
  // both sums are 0 and would agree.
  double Ours = -1;
  double Lua = -1;
  int64_t OursSum = 0;
  int64_t LuaSum = 0;
};

// Calls Row once per evaluation, stepping the accessor round its rows.
template <class F>
void ForEachEvaluation(engine::TQvlAccessor& Accessor, F&& Row) {
  // The count runs on across passes: 1000 rows make 1000 passes for 1,000,000 evaluations, and the
  // inner test can also stop in mid-pass. The table must hold at least one row, since an empty
  // pass leaves done unchanged.
  int64_t done = 0;
  while (done < kEvaluations)
    for (int16_t r = Accessor.First(); r == 0 && done < kEvaluations; r = Accessor.Next(), ++done) Row();
}

TCalcResults Calculations(const String& Dir) {
  using namespace engine;
  TCalcResults results;
  // Declared ahead of the database so that it is destroyed after it.
  TQvlEngineScope engineScope;
  bench::TBenchDatabase database(Dir);
  if (!database.Ok()) return results;
  TQvlCatalog& catalog = database.Catalog();
  const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6);
  TQvlColumnDefs columns;
  columns.Add(TQvlColumnDef::CreateColumnDef(u"a", integer, 0));
  columns.Add(TQvlColumnDef::CreateColumnDef(u"b", integer, 0));
  if (catalog.CreateTable(u"T", String(), TQvlEncryptionMethod::temNone, String(), 6, kRows, columns,
                          nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr) != 0)
    return results;
  const TQvlRltnIdx rltnIdx = catalog.TryOpenTable(u"T", String(), kQvlRightsAccess, true, false);
  if (rltnIdx <= 0) return results;
  TQvlAccessorSet accessors(&catalog, false);
  accessors.AddAccessor(std::make_unique<TQvlAccessor>(catalog.GetRelation(rltnIdx), u"Bench"));
  TQvlAccessor& accessor = *accessors.GetAccessor(rltnIdx);
  for (int32_t row = 1; row <= kRows; ++row) {
    TQvlDataValue a, b;
    integer->SetInteger(a, AOf(row));
    integer->SetInteger(b, BOf(row));
    if (accessor.Append() != 0 || accessor.SetValue(1, a, *integer) != 0 ||
        accessor.SetValue(2, b, *integer) != 0 || accessor.Post() != 0)
      return results;
  }
  TQplLibrary library;
  // The context gets the same accessor set that ForEachEvaluation steps, which is how the
  // calculation meets the current row without being handed any values.
  TQplContext context(&library, &accessors);
  TQplDbEnvironment environment(&library, &catalog);
  TQplCompiler compiler(&environment);
  TQplInterpreter interpreter;
  TQvlQplCalculation calculation(u"a * 2 + b", &environment, &context, &compiler, &interpreter);
  calculation.Prepare(rltnIdx, TQvlPrepareOptions{});
  const TQvlDataType* type = calculation.ResultType();
  TQvlRelation* relation = catalog.GetRelation(rltnIdx);
  // One read section spans the runs of both sides and is ended after the Lua part, so neither
  // timing includes entering it.
  if (relation->WaitRead() < 0) return results;
  results.Ours = Best([&] {
    int64_t sum = 0;
    ForEachEvaluation(accessor, [&] {
      TQvlDataValue result;
      calculation.Calculate(result);
      sum += type->GetInteger(result);
      type->DoneValue(result);
    });
    // Assigned, not added, so the total is that of a single run and can be compared with LuaSum
    // whatever kRuns is.
    results.OursSum = sum;
  });

  lua_State* state = luaL_newstate();
  luaL_openlibs(state);
  // The two fields arrive as the chunk's variable arguments. Row 1 has a = 919 and b = 31, so both
  // sides should give 1869 for it.
  if (luaL_loadstring(state, "local a, b = ... return a * 2 + b") != LUA_OK) std::abort();
  results.Lua = Best([&] {
    int64_t sum = 0;
    ForEachEvaluation(accessor, [&] {
      TQvlDataValue a, b;
      if (accessor.GetValue(1, a, *integer) < 0 || accessor.GetValue(2, b, *integer) < 0) std::abort();
      // The function goes first, then its arguments in order. The call consumes all three and
      // leaves one result, so the pop uncovers the compiled function again.
      lua_pushvalue(state, -1);
      lua_pushinteger(state, integer->GetInteger(a));
      lua_pushinteger(state, integer->GetInteger(b));
      if (lua_pcall(state, 2, 1, 0) != LUA_OK) std::abort();
      sum += lua_tointeger(state, -1);
      lua_pop(state, 1);
    });
    results.LuaSum = sum;
  });
  lua_close(state);
  relation->EndRead();
  return results;
}

}  // namespace

int main() {
  int64_t ours = 0, lua = 0, cpp = 0;
  const double oursLoop = OursLoop(ours);
  const double luaLoop = LuaLoop(lua);
  const double cppLoop = CppLoop(cpp);
  if (ours != kIterations || lua != kIterations || cpp != kIterations) {
    std::printf("loop results differ: %lld %lld %lld\n", static_cast<long long>(ours),
                static_cast<long long>(lua), static_cast<long long>(cpp));
    return 1;
  }
  std::printf("loop of %lld: ours %.3f s, Lua %.3f s, C++ %.4f s; ours / C++ %.1f\n",
              static_cast<long long>(kIterations), oursLoop, luaLoop, cppLoop, oursLoop / cppLoop);

  const String dir = platform::os::CreateUniqueTempDir(u"bench_pl");
  const TCalcResults calc = Calculations(dir);
  // The database is local to Calculations and so is already destroyed when its folder is deleted.
  platform::os::DeleteTree(dir);
  if (calc.Ours < 0 || calc.Lua < 0 || calc.OursSum != calc.LuaSum) {
    std::printf("calculation results differ: %lld %lld\n", static_cast<long long>(calc.OursSum),
                static_cast<long long>(calc.LuaSum));
    return 1;
  }
  std::printf("calculated column, %lld evaluations, both stepping one accessor over a %d-row table: "
              "ours %.3f s, Lua %.3f s\n",
              static_cast<long long>(kEvaluations), kRows, calc.Ours, calc.Lua);
  std::printf("loop, then calculated column, ours / Lua:\n");
  // Below 1 means ours is faster; 0.30 s against 0.20 s prints 1.50.
  std::printf("ratio: %.2f\n", oursLoop / luaLoop);
  std::printf("ratio: %.2f\n", calc.Ours / calc.Lua);
  return 0;
}
