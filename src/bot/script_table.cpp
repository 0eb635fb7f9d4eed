// The table functions that go over many elements: concat, insert, remove,
// move and sort, with a look at the stop as they go.
#include "bot/script_library.h"

#include <chrono>
#include <climits>
#include <cstdint>

#include "bot/script_steps.h"

namespace varnel::bot::script::library {
namespace {

constexpr int kTableRead = 1;
constexpr int kTableWrite = 2;
constexpr int kTableLength = 4;

bool has_field(lua_State* L, const char* key, int n) {
  lua_pushstring(L, key);
  return lua_rawget(L, -n) != LUA_TNIL;
}

// A table, or a value whose metatable gives what `what` asks for.
void check_table(lua_State* L, int arg, int what) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  int n = 1;
  if (lua_getmetatable(L, arg) && (!(what & kTableRead) || has_field(L, "__index", ++n)) &&
      (!(what & kTableWrite) || has_field(L, "__newindex", ++n)) &&
      (!(what & kTableLength) || has_field(L, "__len", ++n))) {
    lua_pop(L, n);
  } else {
    luaL_checktype(L, arg, LUA_TTABLE);
  }
}

lua_Integer length_of(lua_State* L, int arg, int what) {
  check_table(L, arg, what | kTableLength);
  return luaL_len(L, arg);
}

void add_field(lua_State* L, Buffer& b, lua_Integer i) {
  lua_geti(L, 1, i);
  if (!lua_isstring(L, -1))
    luaL_error(L, "invalid value (%s) at index %I in table for 'concat'", luaL_typename(L, -1), static_cast<LUAI_UACINT>(i));
  b.add_top();
}

// table.sort as Lua sorts: a quicksort that takes the median of the first,
// middle and last places as its pivot, goes down into the smaller part and
// loops on the larger, and draws the pivot at random for a large part once
// a partition came out lopsided. It makes Lua's comparisons in Lua's order,
// so that a recipe sees Lua's order of equal elements, Lua's calls of its
// order function and Lua's errors: an order function that is not one runs
// an index past its part, which raises "invalid order function for sorting"
// before any place outside the part is touched; a type error names its
// operands as Lua's does. A look at the stop flag comes before every
// comparison: one of two long texts may take a while.
class Sorter {
 public:
  using Index = unsigned;

  explicit Sorter(Steps& steps) : L_(steps.state()), steps_(steps) {}

  // Places lo..up of the table at stack index 1, by the order function at
  // index 2 or by `<` when that is nil; pivots are drawn from `seed` when
  // it is not 0.
  void sort(Index lo, Index up, unsigned seed) {
    while (lo < up) {
      // The first and last places in order.
      lua_geti(L_, 1, lo);
      lua_geti(L_, 1, up);
      if (less(-1, -2))
        set2(lo, up);
      else
        lua_pop(L_, 2);
      if (up - lo == 1) return;
      Index p = up - lo < kRandomFrom || seed == 0 ? lo + (up - lo) / 2 : random_pivot(lo, up, seed);
      // The median of the three to `p`.
      lua_geti(L_, 1, p);
      lua_geti(L_, 1, lo);
      if (less(-2, -1)) {
        set2(p, lo);
      } else {
        lua_pop(L_, 1);
        lua_geti(L_, 1, up);
        if (less(-1, -2))
          set2(p, up);
        else
          lua_pop(L_, 2);
      }
      if (up - lo == 2) return;
      // The pivot waits at up - 1, a copy of it on the stack.
      lua_geti(L_, 1, p);
      lua_pushvalue(L_, -1);
      lua_geti(L_, 1, up - 1);
      set2(p, up - 1);
      p = partition(lo, up);
      Index smaller = 0;
      if (p - lo < up - p) {
        sort(lo, p - 1, seed);
        smaller = p - lo;
        lo = p + 1;
      } else {
        sort(p + 1, up, seed);
        smaller = up - p;
        up = p - 1;
      }
      // An order (or a recipe) that keeps making lopsided parts would take
      // quadratic time: its pivots are drawn at random from now on.
      if ((up - lo) / kLopsided > smaller) seed = random_seed();
    }
  }

 private:
  // Parts at least this long may take a random pivot.
  static constexpr Index kRandomFrom = 100;
  // A larger part this many times the smaller one is lopsided.
  static constexpr Index kLopsided = 128;

  static unsigned random_seed() {
    const auto ticks = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    return unsigned(ticks) + unsigned(ticks >> 32);
  }

  // A place in the middle half of lo..up.
  static Index random_pivot(Index lo, Index up, unsigned seed) {
    const Index quarter = (up - lo) / 4;
    return seed % (quarter * 2) + lo + quarter;
  }

  // Whether the value at `a` sorts before the one at `b` (negative stack
  // indices).
  bool less(int a, int b) {
    steps_.look();
    if (lua_isnil(L_, 2)) return lua_compare(L_, a, b, LUA_OPLT) != 0;
    lua_pushvalue(L_, 2);
    lua_pushvalue(L_, a - 1);
    lua_pushvalue(L_, b - 2);
    lua_call(L_, 2, 1);
    const bool result = lua_toboolean(L_, -1) != 0;
    lua_pop(L_, 1);
    return result;
  }

  // The top value goes to place i, the one below it to place j.
  void set2(Index i, Index j) {
    lua_seti(L_, 1, i);
    lua_seti(L_, 1, j);
  }

  // Parts lo..up around the pivot P on top of the stack, which is also at
  // up - 1: on return P is at its sorted place, which is returned, with
  // nothing after it but P or larger and nothing before it but P or
  // smaller; the stack is as before P.
  Index partition(Index lo, Index up) {
    Index i = lo;
    Index j = up - 1;
    while (true) {
      // Up while a[i] < P; a[up - 1] is P, so an order stops there.
      while (lua_geti(L_, 1, ++i), less(-1, -2)) {
        if (i == up - 1) luaL_error(L_, "invalid order function for sorting");
        lua_pop(L_, 1);
      }
      // Down while P < a[j]; a[i] is not below P, so an order stops there.
      while (lua_geti(L_, 1, --j), less(-3, -1)) {
        if (j < i) luaL_error(L_, "invalid order function for sorting");
        lua_pop(L_, 1);
      }
      if (j < i) {
        lua_pop(L_, 1);
        set2(up - 1, i);
        return i;
      }
      set2(i, j);
    }
  }

  lua_State* L_;
  Steps& steps_;
};

}  // namespace

int f_concat(lua_State* L) {
  lua_Integer last = length_of(L, 1, kTableRead);
  size_t lsep = 0;
  const char* sep = luaL_optlstring(L, 2, "", &lsep);
  lua_Integer i = luaL_optinteger(L, 3, 1);
  last = luaL_optinteger(L, 4, last);
  Steps steps(L, stop_of(L));
  Buffer b(L, steps.stop());
  for (; i < last; ++i) {
    steps.tick();
    add_field(L, b, i);
    b.add(std::string_view(sep, lsep));
  }
  if (i == last) add_field(L, b, i);
  b.push();
  return 1;
}

int f_insert(lua_State* L) {
  lua_Integer e = length_of(L, 1, kTableRead | kTableWrite);
  e = lua_Integer(lua_Unsigned(e) + 1u);  // the first empty place
  lua_Integer position = e;
  switch (lua_gettop(L)) {
    case 2:
      break;
    case 3: {
      position = luaL_checkinteger(L, 2);
      luaL_argcheck(L, lua_Unsigned(position) - 1u < lua_Unsigned(e), 2, "position out of bounds");
      Steps steps(L, stop_of(L));
      for (lua_Integer i = e; i > position; --i) {
        steps.tick();
        lua_geti(L, 1, i - 1);
        lua_seti(L, 1, i);
      }
      break;
    }
    default:
      return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_seti(L, 1, position);
  return 0;
}

int f_remove(lua_State* L) {
  const lua_Integer size = length_of(L, 1, kTableRead | kTableWrite);
  lua_Integer position = luaL_optinteger(L, 2, size);
  if (position != size)
    luaL_argcheck(L, lua_Unsigned(position) - 1u <= lua_Unsigned(size), 1, "position out of bounds");
  lua_geti(L, 1, position);
  Steps steps(L, stop_of(L));
  for (; position < size; ++position) {
    steps.tick();
    lua_geti(L, 1, position + 1);
    lua_seti(L, 1, position);
  }
  lua_pushnil(L);
  lua_seti(L, 1, position);
  return 1;
}

int f_move(lua_State* L) {
  const lua_Integer f = luaL_checkinteger(L, 2);
  const lua_Integer e = luaL_checkinteger(L, 3);
  const lua_Integer t = luaL_checkinteger(L, 4);
  const int target = !lua_isnoneornil(L, 5) ? 5 : 1;
  check_table(L, 1, kTableRead);
  check_table(L, target, kTableWrite);
  if (e >= f) {
    luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
    const lua_Integer n = e - f + 1;
    luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
    Steps steps(L, stop_of(L));
    if (t > e || t <= f || (target != 1 && !lua_compare(L, 1, target, LUA_OPEQ))) {
      for (lua_Integer i = 0; i < n; ++i) {
        steps.tick();
        lua_geti(L, 1, f + i);
        lua_seti(L, target, t + i);
      }
    } else {
      for (lua_Integer i = n - 1; i >= 0; --i) {
        steps.tick();
        lua_geti(L, 1, f + i);
        lua_seti(L, target, t + i);
      }
    }
  }
  lua_pushvalue(L, target);
  return 1;
}

int f_sort(lua_State* L) {
  const lua_Integer n = length_of(L, 1, kTableRead | kTableWrite);
  if (n > 1) {
    luaL_argcheck(L, n < INT_MAX, 1, "array too big");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    Steps steps(L, stop_of(L));
    Sorter(steps).sort(1, unsigned(n), 0);
  }
  return 0;
}

}  // namespace varnel::bot::script::library
