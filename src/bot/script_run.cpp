#include "bot/script_run.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <malloc.h>

#include "bot/script_steps.h"
#include "bot/texts.h"

namespace varnel::bot::script {
namespace {

using namespace std::chrono_literals;

// What the recipe states of the process hold in all, as they reserved it in
// grants of kGrant bytes: a state reserves before it grows past its grants,
// gives back what it no longer uses, and gives back the rest once it is
// closed. A recipe started while a stopped one is still being freed counts
// what that one holds, so the two together stay within one limit.
std::atomic<size_t> g_granted{0};
constexpr size_t kGrant = size_t(1) << 20;
// How often a state that waits for another's memory looks again.
constexpr auto kMemoryPoll = 10ms;
// The states that wait now for others to give memory back.
std::atomic<size_t> g_memory_waiters{0};
// A state that held less leaves too little in the C library's arenas to be
// worth giving back to the system at its end (which costs a walk of every
// arena under its lock).
constexpr size_t kGiveBackAbove = size_t(64) << 20;

}  // namespace

// What Lua freed stays with the C library, in the arena of the thread that
// freed it, where no other thread's allocations find it: a recipe started
// right after a stop grows in an arena of its own while the stopped one's
// still holds everything. So a state that held much gives it back to the
// system before the next recipe may take its grants.
Memory::~Memory() {
  if (most_granted >= kGiveBackAbove) malloc_trim(0);
  g_granted.fetch_sub(granted);
}

bool Memory::room_for(size_t more) {
  if (used > limit || more > limit - used) return false;
  const size_t wanted = used + more;
  if (wanted <= granted) return true;
  const size_t grant = (wanted - granted + kGrant - 1) / kGrant * kGrant;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Counted among the waiters while it waits.
  struct Waiting {
    Waiting() { ++g_memory_waiters; }
    ~Waiting() { --g_memory_waiters; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
  };
  std::optional<Waiting> waiting;
  size_t total = g_granted.load();
  while (true) {
    if (total - granted <= limit - wanted) {
      if (!g_granted.compare_exchange_weak(total, total + grant)) continue;
      granted += grant;
      most_granted = std::max(most_granted, granted);
      refused_for_others = {};
      return true;
    }
    if (std::ranges::find(refused_for_others, more) == refused_for_others.end()) {
      refused_for_others = {more, refused_for_others[0]};
      return false;
    }
    if (!stop || stop->load() || patience <= patience.zero()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!deadline) {
      deadline = now + patience;
      waiting.emplace();
    }
    if (now >= *deadline) {
      patience = patience.zero();
      return false;
    }
    std::this_thread::sleep_for(kMemoryPoll);
    total = g_granted.load();
  }
}

bool Memory::reserve_first() { return room_for(kGrant) || room_for(kGrant); }

void Memory::trim() {
  if (closing || granted <= used + 2 * kGrant) return;
  const size_t keep = (used + kGrant - 1) / kGrant * kGrant + kGrant;
  g_granted.fetch_sub(granted - keep);
  granted = keep;
}

void* limited_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto& memory = *static_cast<Memory*>(ud);
  const size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    memory.used -= old;
    memory.trim();
    return nullptr;
  }
  if (nsize > old && ((memory.stop && memory.stop->load(std::memory_order_relaxed)) || !memory.room_for(nsize - old))) {
    memory.refused = true;
    return nullptr;
  }
  void* moved = std::realloc(ptr, nsize);
  if (moved) {
    memory.used = memory.used - old + nsize;
    if (nsize < old) memory.trim();
  }
  return moved;
}

[[noreturn]] void raise(lua_State* L, std::string_view text) {
  lua_pushlstring(L, text.data(), text.size());
  lua_error(L);
  std::abort();  // lua_error does not return
}

void check(lua_State* L, const core::Status& status) {
  if (!status) raise(L, status.error().outermost());
}

[[noreturn]] void bad_arguments(lua_State* L, const Form& form) {
  raise(L, fmt::format(fmt::runtime(texts::kBadArguments), form.name, form.expected));
}

std::string_view text_arg(lua_State* L, int i, const Form& form) {
  if (lua_type(L, i) != LUA_TSTRING) bad_arguments(L, form);
  size_t size = 0;
  const char* data = lua_tolstring(L, i, &size);
  return {data, size};
}

int64_t int_arg(lua_State* L, int i, const Form& form) {
  if (lua_type(L, i) != LUA_TNUMBER) bad_arguments(L, form);
  int is_integer = 0;
  const lua_Integer value = lua_tointegerx(L, i, &is_integer);
  if (!is_integer) bad_arguments(L, form);
  return value;
}

double number_arg(lua_State* L, int i, const Form& form) {
  if (lua_type(L, i) != LUA_TNUMBER) bad_arguments(L, form);
  return lua_tonumber(L, i);
}

void want_count(lua_State* L, int count, const Form& form) {
  if (lua_gettop(L) != count) bad_arguments(L, form);
}

bool fits(lua_State* L, size_t bytes) {
  Run& run = run_of(L);
  if (run.memory.room_for(bytes)) return true;
  lua_gc(L, LUA_GCCOLLECT, 0);
  if (run.memory.room_for(bytes)) return true;
  run.memory.refused = true;
  return false;
}

void make_room(lua_State* L, size_t bytes) {
  check_stop(L, run_of(L).shared->stop);
  if (!fits(L, bytes)) raise(L, kNotEnoughMemory);
}

Counted::~Counted() {
  Memory& memory = run_of(L_).memory;
  memory.used -= bytes_;
  memory.trim();
}

bool Counted::add(size_t more) {
  if (!fits(L_, more)) return false;
  run_of(L_).memory.used += more;
  bytes_ += more;
  return true;
}

void Counted::add_or_raise(size_t more) {
  check_stop(L_, run_of(L_).shared->stop);
  if (!add(more)) raise(L_, kNotEnoughMemory);
}

size_t memory_waiters() { return g_memory_waiters.load(); }

void register_functions(lua_State* L, std::initializer_list<Entry> entries) {
  for (const auto& entry : entries) {
    lua_pushcfunction(L, entry.function);
    lua_setglobal(L, entry.name);
  }
}

}  // namespace varnel::bot::script
