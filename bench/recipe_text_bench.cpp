// A recipe's text functions over a long text (16 MiB) against Lua's own, in
// the same kind of state: what looking at the stop as they go costs. The
// time per byte of the text, and the ratio of the two, for: utf8.len, lower,
// a find with a bracket class of 3 and of 256 bytes that never matches, a
// plain find that never matches, and (through the whole script host, whose
// `load` is its own) ten loads of a chunk of that size.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "bot/bot.h"
#include "bot/script.h"
#include "bot/script_library.h"
#include "ratio_report.h"

namespace {

using namespace varnel;

constexpr size_t kTextBytes = size_t(16) << 20;

// What each argument runs over the global `s`, 16 MiB of "é".
const char* const kWork[] = {
    "return utf8.len(s)",
    "return #s:lower()",
    "return s:find('[xyz]')",
    "return s:find('[' .. string.rep('abcdefgh', 32) .. ']')",
    "return s:find('x', 1, true)",
};

void text_work(benchmark::State& state, bool recipe) {
  const std::atomic<bool> stop{false};
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (recipe) bot::script::install_library(L, stop);
  std::string text;
  text.reserve(kTextBytes);
  while (text.size() < kTextBytes) text += "é";
  lua_pushlstring(L, text.data(), text.size());
  lua_setglobal(L, "s");
  if (luaL_loadstring(L, kWork[state.range(0)]) != LUA_OK) state.SkipWithError(lua_tostring(L, -1));
  for (auto _ : state) {
    lua_pushvalue(L, 1);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) state.SkipWithError(lua_tostring(L, -1));
    lua_settop(L, 1);
  }
  lua_close(L);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kTextBytes));
}

void BM_RecipeText(benchmark::State& state) { text_work(state, true); }
void BM_LuaText(benchmark::State& state) { text_work(state, false); }
BENCHMARK(BM_RecipeText)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaText)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

const char* const kLoads =
    "local chunk = '--' .. string.rep('x', 16 << 20)\n"
    "for i = 1, 10 do assert(load(chunk)) end";

void BM_RecipeLoad(benchmark::State& state) {
  auto shared = std::make_shared<bot::Shared>(bot::Wake{}, core::steady_time());
  for (auto _ : state) {
    auto done = bot::script::run(kLoads, ".", shared, nullptr);
    if (!done) state.SkipWithError(done.error().one_line().c_str());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10 * int64_t(kTextBytes));
}

void BM_LuaLoad(benchmark::State& state) {
  for (auto _ : state) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    if (luaL_dostring(L, kLoads) != LUA_OK) state.SkipWithError(lua_tostring(L, -1));
    lua_close(L);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10 * int64_t(kTextBytes));
}
BENCHMARK(BM_RecipeLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaLoad)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return varnel::bench::run_with_ratio(argc, argv, "BM_RecipeText", "BM_LuaText"); }
