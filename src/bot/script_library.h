// The string, table and utf8 functions of a recipe's Lua state that loop
// over their input or build a result, in versions of our own, and Lua's
// others that take a text or a table behind a look at the stop. Ours look
// at the stop flag as they go and allocate through the state's allocator
// with a full collection before a refusal stands (script_steps.h); their
// results, argument checks and error texts are Lua's. Each takes the stop
// flag as its first upvalue.
#pragma once

#include <atomic>

#include <lua.hpp>

namespace varnel::bot::script {

// Puts them in the `string`, `table` and `utf8` tables of `L`, in place of
// Lua's; `stop` outlives the state.
void install_library(lua_State* L, const std::atomic<bool>& stop);

namespace library {

// script_patterns.cpp: string.find, match, gmatch and gsub.
int f_find(lua_State* L);
int f_match(lua_State* L);
int f_gmatch(lua_State* L);
int f_gsub(lua_State* L);

// script_strings.cpp: the other string functions that build text.
int f_rep(lua_State* L);
int f_lower(lua_State* L);
int f_upper(lua_State* L);
int f_reverse(lua_State* L);
int f_char(lua_State* L);

// script_format.cpp: string.format.
int f_format(lua_State* L);

// script_pack.cpp: string.pack, packsize and unpack, and tonumber in a base
// (its second upvalue Lua's tonumber, for a call without a base).
int f_pack(lua_State* L);
int f_packsize(lua_State* L);
int f_unpack(lua_State* L);
int f_tonumber(lua_State* L);

// script_utf8.cpp: the utf8 table. utf8.codes takes the strict and the lax
// step as its second and third upvalues.
int f_utf8_char(lua_State* L);
int f_utf8_len(lua_State* L);
int f_utf8_codepoint(lua_State* L);
int f_utf8_offset(lua_State* L);
int f_utf8_next_strict(lua_State* L);
int f_utf8_next_lax(lua_State* L);
int f_utf8_codes(lua_State* L);

// script_table.cpp: the table functions that go over many elements.
int f_concat(lua_State* L);
int f_insert(lua_State* L);
int f_remove(lua_State* L);
int f_move(lua_State* L);
int f_sort(lua_State* L);

}  // namespace library
}  // namespace varnel::bot::script
