// Lua is Debian's C++ build: an error raised in a library function (the
// stop, a memory refusal, a bad pattern) is a C++ exception that unwinds
// its frames and runs their destructors, so a Buffer gives its memory back
// whatever ends the call.
#include "bot/script_library.h"

#include <cstring>

#include "bot/script_steps.h"

namespace varnel::bot::script {
namespace {

// A pure function of Lua's that builds its result in Lua's own buffer
// (string.dump): tried protected first and, when that fails, called again
// from this frame after a full collection, so that a refusal made by
// garbage goes and any other error keeps its wording. Upvalues: the stop
// flag, the function.
constexpr int kCopiedArguments = 64;

int f_pure(lua_State* L) {
  check_stop(L, stop_of(L));
  const lua_CFunction original = lua_tocfunction(L, lua_upvalueindex(2));
  const int n = lua_gettop(L);
  if (n <= kCopiedArguments) {
    luaL_checkstack(L, n + 1, nullptr);
    lua_pushcfunction(L, original);
    for (int i = 1; i <= n; ++i) lua_pushvalue(L, i);
    const int status = lua_pcall(L, n, LUA_MULTRET, 0);
    if (status == LUA_OK) return lua_gettop(L) - n;
    const char* error = lua_tostring(L, -1);
    const bool refused = status == LUA_ERRMEM || (error && std::strcmp(error, kNotEnoughMemory) == 0);
    lua_settop(L, n);
    if (refused) lua_gc(L, LUA_GCCOLLECT, 0);
  }
  return original(L);
}

// A function of Lua's whose work is bounded by the stack or by one copy,
// with a look at the stop flag first, so that a loop of calls ends with
// the stop. Upvalues: the stop flag, the function.
int f_looked(lua_State* L) {
  check_stop(L, stop_of(L));
  return lua_tocfunction(L, lua_upvalueindex(2))(L);
}

struct Replacement {
  const char* table;
  const char* name;
  lua_CFunction function;
};

constexpr Replacement kReplacements[] = {
    {LUA_STRLIBNAME, "find", library::f_find},
    {LUA_STRLIBNAME, "match", library::f_match},
    {LUA_STRLIBNAME, "gmatch", library::f_gmatch},
    {LUA_STRLIBNAME, "gsub", library::f_gsub},
    {LUA_STRLIBNAME, "rep", library::f_rep},
    {LUA_STRLIBNAME, "format", library::f_format},
    {LUA_STRLIBNAME, "lower", library::f_lower},
    {LUA_STRLIBNAME, "upper", library::f_upper},
    {LUA_STRLIBNAME, "reverse", library::f_reverse},
    {LUA_STRLIBNAME, "char", library::f_char},
    {LUA_UTF8LIBNAME, "char", library::f_utf8_char},
    {LUA_UTF8LIBNAME, "len", library::f_utf8_len},
    {LUA_UTF8LIBNAME, "codepoint", library::f_utf8_codepoint},
    {LUA_UTF8LIBNAME, "offset", library::f_utf8_offset},
    {LUA_TABLIBNAME, "concat", library::f_concat},
    {LUA_TABLIBNAME, "insert", library::f_insert},
    {LUA_TABLIBNAME, "remove", library::f_remove},
    {LUA_TABLIBNAME, "move", library::f_move},
    {LUA_TABLIBNAME, "sort", library::f_sort},
    {LUA_STRLIBNAME, "pack", library::f_pack},
    {LUA_STRLIBNAME, "packsize", library::f_packsize},
    {LUA_STRLIBNAME, "unpack", library::f_unpack},
};

struct Wrapped {
  const char* table;
  const char* name;
};

constexpr Wrapped kPure[] = {{LUA_STRLIBNAME, "dump"}};

constexpr Wrapped kLooked[] = {{LUA_STRLIBNAME, "byte"}, {LUA_STRLIBNAME, "sub"}, {LUA_TABLIBNAME, "unpack"}};

constexpr Wrapped kNumberReader[] = {{LUA_GNAME, "tonumber"}};

// Puts each Lua function `what` names in a closure of `wrapper` with the
// stop flag and that function as upvalues.
template <size_t N>
void wrap_all(lua_State* L, void* flag, const Wrapped (&what)[N], lua_CFunction wrapper) {
  for (const auto& w : what) {
    lua_getglobal(L, w.table);
    lua_pushlightuserdata(L, flag);
    lua_getfield(L, -2, w.name);
    lua_pushcclosure(L, wrapper, 2);
    lua_setfield(L, -2, w.name);
    lua_pop(L, 1);
  }
}

}  // namespace

void install_library(lua_State* L, const std::atomic<bool>& stop) {
  void* flag = const_cast<std::atomic<bool>*>(&stop);
  for (const auto& r : kReplacements) {
    lua_getglobal(L, r.table);
    lua_pushlightuserdata(L, flag);
    lua_pushcclosure(L, r.function, 1);
    lua_setfield(L, -2, r.name);
    lua_pop(L, 1);
  }
  wrap_all(L, flag, kPure, f_pure);
  wrap_all(L, flag, kLooked, f_looked);
  wrap_all(L, flag, kNumberReader, library::f_tonumber);
  // The two steps of utf8.codes are made once, as Lua's are the same
  // functions from one call to the next.
  lua_getglobal(L, LUA_UTF8LIBNAME);
  lua_pushlightuserdata(L, flag);
  lua_pushlightuserdata(L, flag);
  lua_pushcclosure(L, library::f_utf8_next_strict, 1);
  lua_pushlightuserdata(L, flag);
  lua_pushcclosure(L, library::f_utf8_next_lax, 1);
  lua_pushcclosure(L, library::f_utf8_codes, 3);
  lua_setfield(L, -2, "codes");
  lua_pop(L, 1);
}

}  // namespace varnel::bot::script
