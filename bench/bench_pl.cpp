// The procedural language's interpreter against Lua 5.4 and plain C++, in
// one process. First a 10,000,000-iteration integer loop (a compiled
// procedure; the same loop as a Lua chunk; the same loop in C++), then
// 1,000,000 evaluations of a calculated column "a * 2 + b" over the rows of
// a base table (our calculation through the record accessor; a compiled Lua
// function called from C with the same row values). Each side's best of
// three runs counts; results that differ are a fault. Prints the ratios,
// the loop's ours / Lua last.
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

constexpr int64_t kIterations = 10000000;
constexpr int64_t kEvaluations = 1000000;
constexpr int32_t kRows = 1000;
constexpr int kRuns = 3;

double Since(TClock::time_point From) {
  return std::chrono::duration<double>(TClock::now() - From).count();
}

int64_t AOf(int32_t Row) { return Row * 7919LL % 1000; }
int64_t BOf(int32_t Row) { return Row * 31LL % 977; }

template <class F>
double Best(F&& Run) {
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
  TQplLibrary library;
  TQplDbEnvironment environment(&library, nullptr);
  TQplCompiler compiler(&environment);
  TQPlProgram program;
  TQplUnitList units;
  units.Add({u"bench.qpl", u"", u"", u"vardef r: integer;\r\nprocedure main\r\nvardef i: integer;\r\n"
                                      u"i := 0;\r\nwhile i < 10000000\r\ni := i + 1;\r\nend;\r\n"
                                      u"r := i;\r\nendproc;"});
  compiler.Compile(units, u"", &environment, program);
  TQplContext context(&library, nullptr);
  TQplInterpreter interpreter;
  return Best([&] {
    interpreter.StartProcedure(u"main", &context, &program, u"bench");
    interpreter.Run(tdmRun);
    TQplVariable* r = program.GetModule(0)->GetVariable(0);
    Result = r->DataType()->GetInteger(*r->GetDataValuePtr());
  });
}

double LuaLoop(int64_t& Result) {
  lua_State* state = luaL_newstate();
  luaL_openlibs(state);
  const char* chunk = "local i = 0 while i < 10000000 do i = i + 1 end return i";
  if (luaL_loadstring(state, chunk) != LUA_OK) std::abort();
  const double seconds = Best([&] {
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
    volatile int64_t i = 0;
    while (i < kIterations) i = i + 1;
    Result = i;
  });
}

// --- Calculated column -------------------------------------------------------

double OursCalculation(const String& Dir, int64_t& Sum) {
  using namespace engine;
  double seconds = -1;
  TQvlEngineScope engineScope;
  bench::TBenchDatabase database(Dir);
  {
    if (!database.Ok()) return seconds;
    TQvlCatalog& catalog = database.Catalog();
    const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6);
    TQvlColumnDefs columns;
    columns.Add(TQvlColumnDef::CreateColumnDef(u"a", integer, 0));
    columns.Add(TQvlColumnDef::CreateColumnDef(u"b", integer, 0));
    if (catalog.CreateTable(u"T", String(), TQvlEncryptionMethod::temNone, String(), 6, kRows, columns,
                            nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr) != 0)
      return seconds;
    const TQvlRltnIdx rltnIdx = catalog.TryOpenTable(u"T", String(), kQvlRightsAccess, true, false);
    if (rltnIdx <= 0) return seconds;
    TQvlAccessorSet accessors(&catalog, false);
    accessors.AddAccessor(std::make_unique<TQvlAccessor>(catalog.GetRelation(rltnIdx), u"Bench"));
    TQvlAccessor& accessor = *accessors.GetAccessor(rltnIdx);
    for (int32_t row = 1; row <= kRows; ++row) {
      TQvlDataValue a, b;
      integer->SetInteger(a, AOf(row));
      integer->SetInteger(b, BOf(row));
      if (accessor.Append() != 0 || accessor.SetValue(1, a, *integer) != 0 ||
          accessor.SetValue(2, b, *integer) != 0 || accessor.Post() != 0)
        return seconds;
    }
    TQplLibrary library;
    TQplContext context(&library, &accessors);
    TQplDbEnvironment environment(&library, &catalog);
    TQplCompiler compiler(&environment);
    TQplInterpreter interpreter;
    TQvlQplCalculation calculation(u"a * 2 + b", &environment, &context, &compiler, &interpreter);
    calculation.Prepare(rltnIdx, TQvlPrepareOptions{});
    const TQvlDataType* type = calculation.ResultType();
    TQvlRelation* relation = catalog.GetRelation(rltnIdx);
    if (relation->WaitRead() < 0) return seconds;
    seconds = Best([&] {
      int64_t sum = 0;
      int64_t done = 0;
      while (done < kEvaluations) {
        for (int16_t r = accessor.First(); r == 0 && done < kEvaluations; r = accessor.Next(), ++done) {
          TQvlDataValue result;
          calculation.Calculate(result);
          sum += type->GetInteger(result);
          type->DoneValue(result);
        }
      }
      Sum = sum;
    });
    relation->EndRead();
  }
  return seconds;
}

double LuaCalculation(int64_t& Sum) {
  lua_State* state = luaL_newstate();
  luaL_openlibs(state);
  if (luaL_loadstring(state, "local a, b = ... return a * 2 + b") != LUA_OK) std::abort();
  std::vector<std::pair<int64_t, int64_t>> rows;
  for (int32_t row = 1; row <= kRows; ++row) rows.emplace_back(AOf(row), BOf(row));
  const double seconds = Best([&] {
    int64_t sum = 0;
    int64_t done = 0;
    while (done < kEvaluations) {
      for (size_t i = 0; i < rows.size() && done < kEvaluations; ++i, ++done) {
        lua_pushvalue(state, -1);
        lua_pushinteger(state, rows[i].first);
        lua_pushinteger(state, rows[i].second);
        if (lua_pcall(state, 2, 1, 0) != LUA_OK) std::abort();
        sum += lua_tointeger(state, -1);
        lua_pop(state, 1);
      }
    }
    Sum = sum;
  });
  lua_close(state);
  return seconds;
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
  int64_t oursSum = 0, luaSum = 0;
  const double oursCalc = OursCalculation(dir, oursSum);
  platform::os::DeleteTree(dir);
  const double luaCalc = LuaCalculation(luaSum);
  if (oursCalc < 0 || oursSum != luaSum) {
    std::printf("calculation results differ: %lld %lld\n", static_cast<long long>(oursSum),
                static_cast<long long>(luaSum));
    return 1;
  }
  std::printf("calculated column, %lld evaluations: ours %.3f s, Lua %.3f s; calculation ratio: %.2f\n",
              static_cast<long long>(kEvaluations), oursCalc, luaCalc, oursCalc / luaCalc);
  std::printf("ratio: %.2f\n", oursLoop / luaLoop);
  return 0;
}
