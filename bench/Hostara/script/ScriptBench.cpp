// The page-script engine running loops, string building and procedure
// calls, beside Lua 5.4 running the same programs, so one run gives the
// ratio between the two.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "Hostara/script/Engine.h"

#ifdef VL_BENCH_WITH_LUA
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}
#endif

namespace {

// One task written in both languages; name becomes the label of the benchmark row.
struct Program {
  const char* name;
  const char* pascal;
  const char* lua;
};

// Each program leaves its result in a global `Result0` / `result0`.
const Program kPrograms[] = {
    {"Loop",
     "var Result0: Int64; i: Integer;\n"
     "begin Result0 := 0; for i := 1 to 200000 do if i mod 3 = 0 then Result0 := Result0 + i * 2 else Result0 := Result0 - 1; end.",
     "result0 = 0 for i = 1, 200000 do if i % 3 == 0 then result0 = result0 + i * 2 else result0 = result0 - 1 end end"},
    {"Strings",
     "var Result0: Int64; s: String; i: Integer;\n"
     "begin s := ''; for i := 1 to 20000 do s := s + IntToStr(i mod 10); Result0 := Length(s); end.",
     // Lua strings are immutable; a buffer table is how Lua programs build text.
     "local t = {} for i = 1, 20000 do t[#t + 1] = tostring(i % 10) end result0 = #table.concat(t)"},
    {"Calls",
     "var Result0: Int64;\n"
     "function Fib(n: Integer): Integer; begin if n < 2 then Result := n else Result := Fib(n - 1) + Fib(n - 2); end;\n"
     "begin Result0 := Fib(20); end.",
     "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end result0 = fib(20)"},
};

void BM_PascalScript(benchmark::State& state) {
  const Program& p = kPrograms[state.range(0)];
  state.SetLabel(p.name);
  pascalscript::Engine engine;
  // Compiled once outside the loop, so only execution is timed.
  if (!engine.Compile(p.pascal)) throw std::runtime_error(engine.CompilerMessages().front());
  for (auto _ : state) {
    // Each program resets its globals at the start, so repeated runs do the same work.
    if (!engine.Execute()) throw std::runtime_error(engine.LastError().message);
  }
  // Read once, after the last run. The Loop program ends at 13333133332, beyond 32 bits, so its
  // Result0 has to be Int64.
  benchmark::DoNotOptimize(engine.GetVariable("Result0").AsInt());
}
// 0 to 2 are indexes into kPrograms, both ends included; a fourth program needs 3 here and in the
// other two registrations.
BENCHMARK(BM_PascalScript)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_PascalScriptCompile(benchmark::State& state) {
  const Program& p = kPrograms[state.range(0)];
  state.SetLabel(p.name);
  pascalscript::Engine engine;
  // The same engine compiles the source afresh each time and nothing is executed.
  for (auto _ : state) benchmark::DoNotOptimize(engine.Compile(p.pascal));
}
BENCHMARK(BM_PascalScriptCompile)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

#ifdef VL_BENCH_WITH_LUA
void BM_Lua54(benchmark::State& state) {
  const Program& p = kPrograms[state.range(0)];
  state.SetLabel(p.name);
  lua_State* L = luaL_newstate();
  // The Strings program needs tostring and table.concat from these libraries.
  luaL_openlibs(L);
  // Only compiles; the chunk stays on top of the stack as a function.
  if (luaL_loadstring(L, p.lua) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
  for (auto _ : state) {
    // lua_pcall removes the function it calls, so a copy is pushed and the compiled chunk remains
    // for the next pass.
    lua_pushvalue(L, -1);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
  }
  lua_getglobal(L, "result0");
  benchmark::DoNotOptimize(lua_tointeger(L, -1));
  lua_close(L);
}
BENCHMARK(BM_Lua54)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
