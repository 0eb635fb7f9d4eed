// table.sort in a recipe's library against Lua's own, on the same random
// numbers (1 M and 10 M) in the same kind of state: the time per number
// sorted, on the CPU clock, and the ratio of the two. Filling the table is
// not counted.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <atomic>
#include <random>
#include <vector>

#include "bot/script_library.h"
#include "ratio_report.h"

namespace {

std::vector<double> numbers(size_t n) {
  std::vector<double> out(n);
  std::mt19937_64 random(2024);
  std::uniform_real_distribution<double> uniform;
  for (double& x : out) x = uniform(random);
  return out;
}

void sort_numbers(benchmark::State& state, bool recipe) {
  const std::vector<double> data = numbers(size_t(state.range(0)));
  const std::atomic<bool> stop{false};
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (recipe) varnel::bot::script::install_library(L, stop);
  for (auto _ : state) {
    state.PauseTiming();
    lua_getglobal(L, "table");
    lua_getfield(L, -1, "sort");
    lua_createtable(L, int(data.size()), 0);
    for (size_t i = 0; i < data.size(); ++i) {
      lua_pushnumber(L, data[i]);
      lua_rawseti(L, -2, lua_Integer(i) + 1);
    }
    state.ResumeTiming();
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) state.SkipWithError(lua_tostring(L, -1));
    state.PauseTiming();
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    state.ResumeTiming();
  }
  lua_close(L);
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_RecipeSort(benchmark::State& state) { sort_numbers(state, true); }
void BM_LuaSort(benchmark::State& state) { sort_numbers(state, false); }

// One sort of 10 M numbers takes seconds: one iteration a repetition, the
// median of three.
BENCHMARK(BM_RecipeSort)->Arg(1'000'000)->Arg(10'000'000)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaSort)->Arg(1'000'000)->Arg(10'000'000)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return varnel::bench::run_with_ratio(argc, argv, "BM_RecipeSort", "BM_LuaSort"); }
