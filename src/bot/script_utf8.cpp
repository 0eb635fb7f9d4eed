// The utf8 table's functions, with a look at the stop as they go through a
// long text.
#include "bot/script_library.h"

#include <climits>
#include <cstdint>

#include "bot/script_steps.h"

namespace varnel::bot::script::library {
namespace {

constexpr uint32_t kMaxUnicode = 0x10FFFFu;
constexpr uint32_t kMaxUtf = 0x7FFFFFFFu;
constexpr const char* kInvalidUtf8 = "invalid UTF-8 code";

bool is_continuation(const char* p) { return (uchar(*p) & 0xC0) == 0x80; }

// A position as the utf8 functions read it: negative counts back from the
// end, and one before the start gives 0.
lua_Integer utf8_position(lua_Integer position, size_t length) {
  if (position >= 0) return position;
  if (0u - size_t(position) > length) return 0;
  return lua_Integer(length) + position + 1;
}

// Past the character at `s`, its code in `code`; nullptr when the bytes
// there are none. Strict refuses surrogates and codes past Unicode's.
const char* utf8_decode(const char* s, uint32_t* code, bool strict) {
  static constexpr uint32_t kLeast[] = {~uint32_t(0), 0x80, 0x800, 0x10000u, 0x200000u, 0x4000000u};
  unsigned c = uchar(s[0]);
  uint32_t result = 0;
  if (c < 0x80) {
    result = c;
  } else {
    int count = 0;
    for (; c & 0x40; c <<= 1) {
      const unsigned next = uchar(s[++count]);
      if ((next & 0xC0) != 0x80) return nullptr;
      result = (result << 6) | (next & 0x3F);
    }
    result |= uint32_t(c & 0x7F) << (count * 5);
    if (count > 5 || result > kMaxUtf || result < kLeast[count]) return nullptr;
    s += count;
  }
  if (strict && (result > kMaxUnicode || (0xD800u <= result && result <= 0xDFFFu))) return nullptr;
  if (code) *code = result;
  return s + 1;
}

// One step of utf8.codes: from the byte after the character before, past
// any continuation bytes. Upvalues: the stop flag.
int utf8_next(lua_State* L, bool strict) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  auto n = lua_Unsigned(lua_tointeger(L, 2));
  if (n < len) {
    Steps steps(L, stop_of(L));
    while (is_continuation(s + n)) {
      steps.tick();
      ++n;
    }
  }
  if (n >= len) return 0;
  uint32_t code = 0;
  const char* next = utf8_decode(s + n, &code, strict);
  if (!next) return luaL_error(L, kInvalidUtf8);
  lua_pushinteger(L, lua_Integer(n + 1));
  lua_pushinteger(L, code);
  return 2;
}

}  // namespace

int f_utf8_len(lua_State* L) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  lua_Integer posi = utf8_position(luaL_optinteger(L, 2, 1), len);
  lua_Integer posj = utf8_position(luaL_optinteger(L, 3, -1), len);
  const bool lax = lua_toboolean(L, 4);
  luaL_argcheck(L, 1 <= posi && --posi <= lua_Integer(len), 2, "initial position out of bounds");
  luaL_argcheck(L, --posj < lua_Integer(len), 3, "final position out of bounds");
  Steps steps(L, stop_of(L));
  lua_Integer n = 0;
  while (posi <= posj) {
    const char* next = utf8_decode(s + posi, nullptr, !lax);
    if (!next) {
      luaL_pushfail(L);
      lua_pushinteger(L, posi + 1);
      return 2;
    }
    steps.tick(size_t(next - (s + posi)));
    posi = next - s;
    ++n;
  }
  lua_pushinteger(L, n);
  return 1;
}

int f_utf8_codepoint(lua_State* L) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  const lua_Integer posi = utf8_position(luaL_optinteger(L, 2, 1), len);
  const lua_Integer pose = utf8_position(luaL_optinteger(L, 3, posi), len);
  const bool lax = lua_toboolean(L, 4);
  luaL_argcheck(L, posi >= 1, 2, "out of bounds");
  luaL_argcheck(L, pose <= lua_Integer(len), 3, "out of bounds");
  if (posi > pose) return 0;
  if (pose - posi >= INT_MAX) return luaL_error(L, "string slice too long");
  luaL_checkstack(L, int(pose - posi) + 1, "string slice too long");
  Steps steps(L, stop_of(L));
  int n = 0;
  const char* const end = s + pose;
  for (s += posi - 1; s < end;) {
    uint32_t code = 0;
    const char* next = utf8_decode(s, &code, !lax);
    if (!next) return luaL_error(L, kInvalidUtf8);
    steps.tick(size_t(next - s));
    s = next;
    lua_pushinteger(L, code);
    ++n;
  }
  return n;
}

int f_utf8_offset(lua_State* L) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  lua_Integer n = luaL_checkinteger(L, 2);
  lua_Integer posi = n >= 0 ? 1 : lua_Integer(len + 1);
  posi = utf8_position(luaL_optinteger(L, 3, posi), len);
  luaL_argcheck(L, 1 <= posi && --posi <= lua_Integer(len), 3, "position out of bounds");
  Steps steps(L, stop_of(L));
  if (n == 0) {
    // The start of the character at posi.
    while (posi > 0 && is_continuation(s + posi)) {
      steps.tick();
      --posi;
    }
  } else if (is_continuation(s + posi)) {
    return luaL_error(L, "initial position is a continuation byte");
  } else if (n < 0) {
    while (n < 0 && posi > 0) {
      do {
        steps.tick();
        --posi;
      } while (posi > 0 && is_continuation(s + posi));
      ++n;
    }
  } else {
    --n;  // the first character is where it starts
    while (n > 0 && posi < lua_Integer(len)) {
      do {
        steps.tick();
        ++posi;
      } while (is_continuation(s + posi));  // the final NUL is none
      --n;
    }
  }
  if (n == 0)
    lua_pushinteger(L, posi + 1);
  else
    luaL_pushfail(L);
  return 1;
}

int f_utf8_next_strict(lua_State* L) { return utf8_next(L, true); }
int f_utf8_next_lax(lua_State* L) { return utf8_next(L, false); }

// Upvalues: the stop flag, the strict step, the lax step.
int f_utf8_codes(lua_State* L) {
  const bool lax = lua_toboolean(L, 2);
  luaL_checkstring(L, 1);
  lua_pushvalue(L, lua_upvalueindex(lax ? 3 : 2));
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 0);
  return 3;
}

int f_utf8_char(lua_State* L) {
  const int n = lua_gettop(L);
  const auto push_one = [&](int arg) {
    const auto code = lua_Unsigned(luaL_checkinteger(L, arg));
    luaL_argcheck(L, code <= kMaxUtf, arg, "value out of range");
    lua_pushfstring(L, "%U", long(code));
  };
  if (n == 1) {
    push_one(1);
    return 1;
  }
  Steps steps(L, stop_of(L));
  Buffer b(L, steps.stop());
  for (int i = 1; i <= n; ++i) {
    steps.tick();
    push_one(i);
    b.add_top();
  }
  b.push();
  return 1;
}

}  // namespace varnel::bot::script::library
