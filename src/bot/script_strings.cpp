// The string functions that build a text of their own other than format:
// string.rep, lower, upper, reverse and char, made in the recipe's memory
// with a look at the stop as they grow.
#include "bot/script_library.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>

#include "bot/script_steps.h"

namespace varnel::bot::script::library {
namespace {

// The longest text string.rep makes, as Lua's.
constexpr size_t kMaxRepeat = size_t(INT_MAX);

// Past this many pieces a long repetition is made of chunks.
constexpr int kRepeatPieces = 128;
// Shorter results are written directly.
constexpr size_t kRepeatDirect = 4096;

// Pushes `n` (at least 1) copies of the string at `s_index` with the one at
// `sep_index` (0 for none) between them. A long result is made with one
// concatenation of pieces that are either the strings themselves or one
// chunk of many copies made the same way, so that it needs little more
// memory than itself; Lua collects before it refuses that concatenation.
void push_repeated(lua_State* L, const std::atomic<bool>& stop, int s_index, int sep_index, lua_Integer n) {
  check_stop(L, stop);
  size_t l = 0;
  size_t lsep = 0;
  const char* s = lua_tolstring(L, s_index, &l);
  const char* sep = sep_index ? lua_tolstring(L, sep_index, &lsep) : "";
  const auto count = size_t(n);
  const size_t total = count * l + (count - 1) * lsep;
  if (total <= kRepeatDirect) {
    Buffer b(L, stop);
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) b.add(std::string_view(sep, lsep));
      b.add(std::string_view(s, l));
    }
    b.push();
    return;
  }
  if (count <= size_t(kRepeatPieces)) {
    const int pieces = lsep > 0 ? int(2 * count - 1) : int(count);
    luaL_checkstack(L, pieces, "string.rep");
    for (size_t i = 0; i < count; ++i) {
      if (i > 0 && lsep > 0) lua_pushvalue(L, sep_index);
      lua_pushvalue(L, s_index);
    }
    lua_concat(L, pieces);
    return;
  }
  // n copies are (copy, sep) m times then one copy, m = n - 1 = q k + r:
  // q chunks of (copy, sep) k times, then the last r + 1 copies.
  const lua_Integer m = n - 1;
  const lua_Integer k = (m + kRepeatPieces - 1) / kRepeatPieces;
  const lua_Integer q = m / k;
  const lua_Integer r = m % k;
  push_repeated(L, stop, s_index, sep_index, k);
  if (lsep > 0) {
    lua_pushvalue(L, sep_index);
    lua_concat(L, 2);
  }
  const int chunk = lua_gettop(L);
  push_repeated(L, stop, s_index, sep_index, r + 1);
  luaL_checkstack(L, int(q) + 1, "string.rep");
  for (lua_Integer i = 0; i < q; ++i) lua_pushvalue(L, chunk);
  lua_rotate(L, chunk + 1, -1);  // the last copies go last
  lua_concat(L, int(q) + 1);
  lua_replace(L, chunk);
}

// Pushes the text of `l` bytes whose byte i is `byte(i)`, made a slice at a
// time with a look at the stop flag before each. Each slice becomes a text
// of its own and a long result is their join: a call stopped half way has
// made only what it has done, never the room for all of it.
template <class Byte>
void push_mapped(lua_State* L, size_t l, Byte byte) {
  Buffer b(L, stop_of(L));
  char* out = b.room(std::min(l, kScanPerLook));
  int slices = 0;
  for (size_t from = 0; from < l; from += kScanPerLook) {
    check_stop(L, stop_of(L));
    const size_t to = std::min(l, from + kScanPerLook);
    for (size_t i = from; i < to; ++i) out[i - from] = byte(i);
    luaL_checkstack(L, 1, "string slices");
    lua_pushlstring(L, out, to - from);
    ++slices;
  }
  if (slices == 0) lua_pushliteral(L, "");
  if (slices > 1) lua_concat(L, slices);
}

}  // namespace

int f_rep(lua_State* L) {
  size_t l = 0;
  size_t lsep = 0;
  luaL_checklstring(L, 1, &l);
  const lua_Integer n = luaL_checkinteger(L, 2);
  luaL_optlstring(L, 3, "", &lsep);
  if (n <= 0) {
    lua_pushliteral(L, "");
  } else if (l + lsep < l || l + lsep > kMaxRepeat / size_t(n)) {
    return luaL_error(L, "resulting string too large");
  } else if (l + lsep == 0) {
    lua_pushliteral(L, "");
  } else {
    push_repeated(L, stop_of(L), 1, lua_isnoneornil(L, 3) ? 0 : 3, n);
  }
  return 1;
}

int f_lower(lua_State* L) {
  size_t l = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  push_mapped(L, l, [s](size_t i) { return char(std::tolower(uchar(s[i]))); });
  return 1;
}

int f_upper(lua_State* L) {
  size_t l = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  push_mapped(L, l, [s](size_t i) { return char(std::toupper(uchar(s[i]))); });
  return 1;
}

int f_reverse(lua_State* L) {
  size_t l = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  push_mapped(L, l, [s, l](size_t i) { return s[l - i - 1]; });
  return 1;
}

int f_char(lua_State* L) {
  const int n = lua_gettop(L);
  Buffer b(L, stop_of(L));
  char* out = b.room(size_t(n));
  for (int i = 1; i <= n; ++i) {
    const auto c = lua_Unsigned(luaL_checkinteger(L, i));
    luaL_argcheck(L, c <= lua_Unsigned(UCHAR_MAX), i, "value out of range");
    out[i - 1] = static_cast<char>(static_cast<unsigned char>(c));
  }
  b.grow(size_t(n));
  b.push();
  return 1;
}

}  // namespace varnel::bot::script::library
