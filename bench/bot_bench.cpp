// The bot's costs: reducing a decoded picture at 1080p and 4K, finding a
// 64×64 template in a 960×540 frame, and a recipe's plain Lua loop run by
// the script host (with its stop hook) against the same loop in a bare Lua
// state without any hook; and the search for a JSON value in a model's
// answer of one opener and a closer every 16 bytes, up to 16 MiB (a million
// closers), which must grow linearly with the answer.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bot/bot.h"
#include "bot/frame.h"
#include "bot/llm.h"
#include "bot/script.h"

namespace {

using namespace varnel;

std::vector<uint8_t> picture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  std::mt19937 random(7);
  for (auto& b : bgra) b = uint8_t(random());
  return bgra;
}

void BM_FromBgra(benchmark::State& state) {
  const auto w = uint32_t(state.range(0));
  const auto h = uint32_t(state.range(1));
  const auto bgra = picture(w, h);
  for (auto _ : state) {
    auto frame = bot::frame::Frame::from_bgra(bgra, uint64_t(w) * 4, w, h, 1);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_FromBgra)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

void BM_Find64In960x540(benchmark::State& state) {
  const auto bgra = picture(960, 540);
  const auto image = *bot::frame::Frame::from_bgra(bgra, 960 * 4, 960, 540, 1);
  const auto tpl = image.crop(600, 300, 64, 64);
  for (auto _ : state) {
    auto found = image.find(tpl);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Find64In960x540)->Unit(benchmark::kMillisecond);

const char* kLoop = "local x = 0 for i = 1, 1000000 do x = x + i % 7 end";

void BM_RecipeLoopWithStopHook(benchmark::State& state) {
  auto shared = std::make_shared<bot::Shared>(bot::Wake{}, core::steady_time());
  for (auto _ : state) {
    auto done = bot::script::run(kLoop, ".", shared, nullptr);
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_RecipeLoopWithStopHook)->Unit(benchmark::kMillisecond);

void BM_RecipeLoopBareLua(benchmark::State& state) {
  for (auto _ : state) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    (void)luaL_dostring(L, kLoop);
    lua_close(L);
  }
}
BENCHMARK(BM_RecipeLoopBareLua)->Unit(benchmark::kMillisecond);

// An opener whose text never closes: every closer after it is a span a
// naive search would try.
void BM_ExtractJsonOneOpenerManyClosers(benchmark::State& state) {
  const auto size = size_t(state.range(0));
  std::string text = "{\"k\": \"";
  while (text.size() + 16 <= size) text += "xxxxxxxxxxxxxxx}";
  for (auto _ : state) {
    auto found = bot::llm::extract_json(text);
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(int64_t(size));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_ExtractJsonOneOpenerManyClosers)
    ->RangeMultiplier(4)
    ->Range(1 << 20, 16 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
