// The script host: the services every blocking function passes through,
// the checks of the arguments the bot functions share, and the run of one
// recipe, whose functions are in the files script_run.h names.
#include "bot/script.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <lua.hpp>

#include "bot/script_library.h"
#include "bot/script_run.h"
#include "bot/script_steps.h"
#include "bot/texts.h"
#include "core/text.h"

namespace varnel::bot::script {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Instructions between two looks at the stop flag. A look costs a few
// percent of a plain loop's time at this period; what runs between two is
// at most this many instructions, of which a few may be slow (comparing two
// long strings, a library call over a long text).
constexpr int kHookPeriod = 100;
constexpr auto kSleepSlice = 20ms;
constexpr auto kPauseSlice = 50ms;
constexpr const char* kChunkName = "=recette";

void stop_hook(lua_State* L, lua_Debug*) {
  if (!run_of(L).shared->stop.load()) return;
  // From now on every instruction of this thread looks again.
  lua_sethook(L, stop_hook, LUA_MASKCOUNT, 1);
  raise(L, texts::kStopped);
}

// Opens the libraries and registers everything; runs protected.
int set_up(lua_State* L) {
  luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
  luaL_requiref(L, LUA_LOADLIBNAME, luaopen_package, 1);
  luaL_requiref(L, LUA_COLIBNAME, luaopen_coroutine, 1);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
  luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
  lua_settop(L, 0);
  install_library(L, run_of(L).shared->stop);
  install_engine(L);
  register_pad_functions(L);
  register_model_functions(L);
  register_image_functions(L);
  return 0;
}

std::string error_text(lua_State* L) {
  if (const char* text = lua_tostring(L, -1)) return text;
  return fmt::format("(objet d'erreur de type {})", luaL_typename(L, -1));
}

// The engine's text for a failed call; a memory error that the limit caused
// is said in French, with the limit.
core::Error run_error(lua_State* L, int status, const Memory& memory) {
  std::string text = error_text(L);
  if (status == LUA_ERRMEM || (memory.refused && text.ends_with(kNotEnoughMemory)))
    return core::Error(fmt::format(fmt::runtime(texts::kOutOfMemory), memory.limit >> 20));
  return core::Error(std::move(text));
}

struct State {
  lua_State* L = nullptr;
  ~State() {
    if (L) lua_close(L);
  }
};

std::optional<fs::path> home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* value = std::getenv(name)) return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

core::Status guard(Shared& shared) {
  if (shared.paused.load()) {
    input::PadState held;
    shared.change_pad([&](input::PadState& pad) {
      held = pad;
      pad = {};
    });
    while (shared.paused.load() && !shared.stop.load()) (void)shared.sleep_until(shared.clock().now() + kPauseSlice);
    if (!shared.stop.load()) shared.change_pad([&](input::PadState& pad) { pad = held; });
  }
  if (shared.stop.load()) return core::fail(texts::kStopped);
  return {};
}

core::Status sleep(Shared& shared, int64_t ms) {
  const auto deadline = shared.clock().now() + std::chrono::milliseconds(std::max<int64_t>(ms, 0));
  if (auto ok = guard(shared); !ok) return ok;
  while (true) {
    const auto now = shared.clock().now();
    if (now >= deadline) return {};
    (void)shared.sleep_until(std::min(deadline, now + kSleepSlice));
    if (auto ok = guard(shared); !ok) return ok;
  }
}

core::Result<Button> button(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  using T = Button::Trigger;
  static const std::map<std::string, Button, std::less<>> table = {
      {"UP", {0x0001}},      {"HAUT", {0x0001}},  {"DOWN", {0x0002}},   {"BAS", {0x0002}},  {"LEFT", {0x0004}},
      {"GAUCHE", {0x0004}},  {"RIGHT", {0x0008}}, {"DROITE", {0x0008}}, {"START", {0x0010}}, {"BACK", {0x0020}},
      {"SELECT", {0x0020}},  {"LB", {0x0100}},    {"L", {0x0100}},      {"RB", {0x0200}},   {"R", {0x0200}},
      {"A", {0x1000}},       {"B", {0x2000}},     {"X", {0x4000}},      {"Y", {0x8000}},    {"LT", {0, T::Left}},
      {"RT", {0, T::Right}},
  };
  auto found = table.find(upper);
  if (found == table.end()) return core::fail(fmt::runtime(texts::kUnknownButton), upper);
  return found->second;
}

int16_t stick_axis(double value) {
  if (std::isnan(value)) return 0;
  const double scaled = std::trunc(std::clamp(value, -1.0, 1.0) * 32767.0);
  return int16_t(std::clamp(scaled, -32768.0, 32767.0));
}

uint32_t to_u32(int64_t value) {
  if (value < 0) return 0;
  return uint32_t(std::min<int64_t>(value, UINT32_MAX));
}

uint8_t to_channel(int64_t value) { return uint8_t(std::clamp<int64_t>(value, 0, 255)); }

core::Status check_image_name(std::string_view name) {
  const auto refused = [&] { return core::fail(fmt::runtime(texts::kBadName), core::utf8_lossy(name)); };
  if (name.empty() || name.find('\0') != std::string_view::npos) return refused();
  const fs::path path{std::string(name)};
  if (path.is_absolute() || path.has_root_path()) return refused();
  for (const auto& part : path)
    if (part == "..") return refused();
  return {};
}

fs::path captures_dir_for(const fs::path& recipe_folder, const std::optional<fs::path>& app_recipes,
                          const std::optional<fs::path>& home) {
  bool inside = false;
  if (app_recipes) {
    std::error_code a, b;
    const fs::path app = fs::canonical(*app_recipes, a);
    const fs::path mine = fs::canonical(recipe_folder.empty() ? fs::path(".") : recipe_folder, b);
    inside = !a && !b && lies_inside(app, mine);
  }
  if (inside && home) return *home / "Documents/varnel-bot/captures";
  return recipe_folder / "captures";
}

namespace {

// What a run loads: the recipe's text, or its file to read.
struct Source {
  const std::string* text = nullptr;
  const ReadFile* file = nullptr;
  const fs::path* path = nullptr;
};

// Past the bound, this much is read aside: whether the file goes on. A
// whole page, as some files of /proc take reads of whole entries only.
constexpr size_t kProbe = 4096;

// Reads the recipe's file into its memory and loads it; runs protected, its
// Source the argument, and leaves the chunk. The file's size says nothing
// (a file of /proc says 0, another program may be appending to it): what
// counts is what its reads give, up to the bound and a page past it.
int load_file(lua_State* L) {
  const Source& source = *static_cast<const Source*>(lua_touserdata(L, 1));
  const std::atomic<bool>& stop = run_of(L).shared->stop;
  const auto refused = [&](std::string_view why) {
    raise(L, fmt::format(fmt::runtime(texts::kRecipeUnreadable), source.path->string(), why));
  };
  Buffer text(L, stop);
  while (true) {
    check_stop(L, stop);
    const size_t left = kMaxRecipeBytes - text.size();
    char probe[kProbe];
    char* into = left > 0 ? text.room(std::min(kScanPerLook, left)) : probe;
    const auto got = source.file->read_some(into, left > 0 ? std::min(kScanPerLook, left) : sizeof probe);
    if (!got) refused(core::os_error(got.error()).outermost());
    if (*got == 0) break;
    if (left == 0) refused(fmt::format(fmt::runtime(texts::kRecipeTooLarge), kMaxRecipeBytes >> 20));
    text.grow(*got);
  }
  if (luaL_loadbufferx(L, text.view().data(), text.size(), kChunkName, "t") != LUA_OK) return lua_error(L);
  return 1;
}

core::Status run_source(const Source& source, const fs::path& dir, std::shared_ptr<Shared> shared,
                        ModelTransport transport, const Limits& limits) {
  // Declared before the state: finalisers and the hook still read it while
  // the state closes.
  Run run;
  run.shared = std::move(shared);
  run.start = run.shared->clock().now();
  run.dir = dir;
  run.llm = llm::from_environment(std::move(transport));
  run.captures = captures_dir_for(dir, recipe_dir(), home_folder());
  run.limits = limits;
  run.memory.limit = limits.memory_bytes;
  run.memory.stop = &run.shared->stop;
  run.memory.patience = limits.stop_grace;

  State state;
  if (run.memory.reserve_first()) state.L = lua_newstate(limited_alloc, &run.memory);
  if (!state.L) return core::fail("lua : mémoire insuffisante");
  lua_State* L = state.L;
  *static_cast<Run**>(lua_getextraspace(L)) = &run;
  // Stays through lua_close, so a looping finaliser is stopped too.
  lua_sethook(L, stop_hook, LUA_MASKCOUNT, kHookPeriod);

  lua_pushcfunction(L, set_up);
  int status = lua_pcall(L, 0, 0, 0);
  if (status == LUA_OK && source.text) {
    status = luaL_loadbufferx(L, source.text->data(), source.text->size(), kChunkName, "t");
  } else if (status == LUA_OK) {
    lua_pushcfunction(L, load_file);
    lua_pushlightuserdata(L, const_cast<Source*>(&source));
    status = lua_pcall(L, 1, 1, 0);
  }
  if (status == LUA_OK) status = lua_pcall(L, 0, 0, 0);
  run.shared->recipe_work_ended();
  // What is left is the state's close, whose finalisers (ours; a recipe's
  // are skipped once it is stopped) may need room.
  run.memory.stop = nullptr;
  run.memory.closing = true;
  if (status != LUA_OK) return std::unexpected(run_error(L, status, run.memory));
  return {};
}

}  // namespace

core::Status run(const std::string& source, const fs::path& dir, std::shared_ptr<Shared> shared,
                 ModelTransport transport, const Limits& limits) {
  return run_source({.text = &source}, dir, std::move(shared), std::move(transport), limits);
}

core::Status run_file(ReadFile file, const fs::path& path, const fs::path& dir, std::shared_ptr<Shared> shared,
                      ModelTransport transport, const Limits& limits) {
  return run_source({.file = &file, .path = &path}, dir, std::move(shared), std::move(transport), limits);
}

}  // namespace varnel::bot::script
