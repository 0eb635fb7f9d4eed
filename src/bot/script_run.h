// What the bot functions of one recipe's run share: the run itself (its
// memory against the limit, its pictures, its model), the boundary between
// Lua and a bot function, the reading of arguments, and the counting of
// memory a function builds outside Lua. Each family of functions registers
// itself from its own file: script_pad.cpp, script_model.cpp,
// script_images.cpp, and script_engine.cpp for the engine's own functions,
// narrowed.
//
// Lua is Debian's C++ build: its errors are C++ exceptions that unwind our
// frames and run their destructors, so a bot function may hold locks and
// strings while it raises. The other way round, no C++ exception may cross
// into Lua: every bot function catches at its boundary (`bounded`) and
// raises a Lua error instead; nothing catches all exceptions around a Lua
// call, which would swallow Lua's own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include <lua.hpp>

#include "bot/bot.h"
#include "bot/frame.h"
#include "bot/llm.h"
#include "core/error.h"

namespace varnel::bot::script {

// What a recipe's state holds, against its limit: Lua's allocations and the
// pictures its Images and template cache hold; touched only by the thread
// that runs the state. The recipe states of the process reserve what they
// hold from one total, in grants (see script_run.cpp).
struct Memory {
  size_t limit = kMemoryLimit;
  size_t used = 0;
  size_t granted = 0;  // this state's part of the total granted, at least `used`
  bool refused = false;  // some allocation was refused
  // While the recipe runs, the bot's stop flag: once it is set no
  // allocation grows, so whatever the recipe is doing fails at its next
  // one, and a C function that allocates as it goes ends with it.
  const std::atomic<bool>* stop = nullptr;
  // How long a growth that only the other states' memory stands in the
  // way of waits for them to give it back; none after one wait in vain.
  std::chrono::steady_clock::duration patience{};
  // The last two growths refused for the other states' memory, since the
  // last one granted.
  std::array<size_t, 2> refused_for_others{};

  // Set once the state is closing: its grants stay until everything is
  // freed and given back to the system (see ~Memory).
  bool closing = false;
  size_t most_granted = 0;

  Memory() = default;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  ~Memory();

  // Whether `more` bytes fit, reserving what they need. A refusal that
  // only the other states' memory makes comes at once the first time, so
  // that the caller collects its own garbage first; when the same growth is
  // asked again it waits, while the recipe runs, for the others to give
  // theirs back.
  [[nodiscard]] bool room_for(size_t more);

  // Reserves the first grant, for the state's creation, which has no
  // second try of its own: waits as a growth asked twice does, so that a
  // recipe started right after a stop that filled the limit gets going
  // once the stopped one has given its memory back.
  [[nodiscard]] bool reserve_first();

  // Gives back the grants past the one above what is used.
  void trim();
};

// Lua's allocator with a ceiling, its user data a Memory: an allocation
// that would take the state past its limit fails, which Lua raises as a
// memory error. Shrinking and freeing always succeed.
void* limited_alloc(void* ud, void* ptr, size_t osize, size_t nsize);

// A picture the recipe holds, counted once against its limit for as long
// as an Image or the template cache holds it. The run, not the Image, owns
// the reference, so that it goes with the run even when Lua cannot run a
// finaliser at the state's close.
struct Held {
  frame::FrameRef frame;
  uint32_t holders = 0;
};

// What one run's functions share.
struct Run {
  // First, so that it goes last: its grants go back once the pictures
  // below are gone too.
  Memory memory;
  std::shared_ptr<Shared> shared;
  core::TimeSource::Instant start;
  std::mutex instruction_mutex;
  uint64_t instruction_seen = 0;
  std::mutex frame_mutex;
  uint64_t frame_seen = 0;
  std::mutex template_mutex;
  // By file: the names "x", "./x" and ".//x" are one picture.
  std::map<std::string, frame::FrameRef> templates;
  std::unordered_map<const frame::Frame*, Held> pictures;
  std::mutex llm_mutex;
  llm::Llm llm;
  std::filesystem::path dir;
  std::filesystem::path captures;
  Limits limits;
};

inline Run& run_of(lua_State* L) { return **static_cast<Run**>(lua_getextraspace(L)); }

// ---- Raising

[[noreturn]] void raise(lua_State* L, std::string_view text);
void check(lua_State* L, const core::Status& status);

// The boundary between Lua and a bot function.
template <int (*F)(lua_State*)>
int bounded(lua_State* L) {
  std::string failure;
  try {
    return F(L);
  } catch (const std::bad_alloc&) {
    failure = "mémoire insuffisante";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  lua_pushstring(L, failure.c_str());
  failure = {};
  return lua_error(L);
}

// ---- Arguments

// A function's name and the arguments it takes, for the error that names
// them.
struct Form {
  const char* name;
  const char* expected;
};

[[noreturn]] void bad_arguments(lua_State* L, const Form& form);
std::string_view text_arg(lua_State* L, int i, const Form& form);
int64_t int_arg(lua_State* L, int i, const Form& form);
double number_arg(lua_State* L, int i, const Form& form);
void want_count(lua_State* L, int count, const Form& form);
// An Image's picture (script_images.cpp).
const frame::Frame& image_arg(lua_State* L, int i, const Form& form);

// ---- Memory outside Lua

// Room for `bytes` more under the limit, after a full collection when they
// do not fit at once (garbage Images give their pictures back); false when
// they still do not.
bool fits(lua_State* L, size_t bytes);
// The same, raising Lua's memory error when they do not fit (or the stop).
void make_room(lua_State* L, size_t bytes);

// Memory that a function builds outside Lua, counted against the recipe's
// limit while the function holds it.
class Counted {
 public:
  explicit Counted(lua_State* L) : L_(L) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted();
  // Counts `more` bytes, or says that they do not fit.
  [[nodiscard]] bool add(size_t more);
  // The same, raising Lua's memory error when they do not fit.
  void add_or_raise(size_t more);

 private:
  lua_State* L_;
  size_t bytes_ = 0;
};

// ---- Files

// Whether `path` is `folder` or lies below it, both already canonical: a
// whole-component prefix test.
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// ---- Registering

struct Entry {
  const char* name;
  lua_CFunction function;
};

// Sets each entry as a global.
void register_functions(lua_State* L, std::initializer_list<Entry> entries);

// The engine's own functions, narrowed (print, load, the protected calls,
// setmetatable, coroutine.wrap, the package table); the globals a recipe
// may not have removed.
void install_engine(lua_State* L);
// The pad, gestures, time, the log and instructions.
void register_pad_functions(lua_State* L);
// The model's questions and JSON.
void register_model_functions(lua_State* L);
// Pictures: frame and template, the Image type, the functions on images.
void register_image_functions(lua_State* L);

}  // namespace varnel::bot::script
