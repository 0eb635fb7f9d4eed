// Lua is Debian's C++ build: an error raised here (the stop, a memory
// refusal, a bad pattern) is a C++ exception that unwinds these frames and
// runs their destructors, so a Buffer gives its memory back whatever ends
// the call. Subjects, patterns and format strings are Lua strings: a NUL
// byte follows each, which the pattern matcher and the format reader read
// as Lua's own do.
#include "bot/script_library.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "bot/texts.h"

namespace varnel::bot::script {
namespace {

// Work done between two looks at the stop flag, in bytes examined: a step
// that examines no text of its own (one call of the matcher, one element of
// a table) counts as one.
constexpr size_t kWorkPerLook = 4096;
// The longest text string.rep makes, as Lua's.
constexpr size_t kMaxRepeat = size_t(INT_MAX);
// What a buffer may grow to before its size could overflow.
constexpr size_t kMaxBuffer = SIZE_MAX / 4;
// Lua's own text for a refused allocation.
constexpr const char* kNotEnoughMemory = "not enough memory";

unsigned char uchar(char c) { return static_cast<unsigned char>(c); }

const std::atomic<bool>& stop_of(lua_State* L) {
  return *static_cast<const std::atomic<bool>*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Counts the work of one call and looks at the stop flag every so often.
class Steps {
 public:
  Steps(lua_State* L, const std::atomic<bool>& stop) : L_(L), stop_(stop) { check_stop(L, stop); }
  void tick(size_t work = 1) {
    if (work >= left_)
      look();
    else
      left_ -= work;
  }
  // At once, for a step that may be long on its own.
  void look() {
    left_ = kWorkPerLook;
    check_stop(L_, stop_);
  }
  lua_State* state() const { return L_; }
  const std::atomic<bool>& stop() const { return stop_; }

 private:
  lua_State* L_;
  const std::atomic<bool>& stop_;
  size_t left_ = kWorkPerLook;
};

// A start position as Lua reads it: negative counts back from the end,
// clipped to [1, inf).
size_t start_position(lua_Integer position, size_t length) {
  if (position > 0) return size_t(position);
  if (position == 0) return 1;
  if (position < -lua_Integer(length)) return 1;
  return length + size_t(position) + 1;
}

// ---- Patterns

constexpr int kMaxCaptures = 32;
constexpr int kMaxMatchDepth = 200;
constexpr ptrdiff_t kUnfinished = -1;
constexpr ptrdiff_t kPosition = -2;
constexpr char kEscape = '%';
constexpr const char* kSpecials = "^$*+?.([%-";

// Lua's patterns, with a look at the stop flag as the match goes: a pattern
// may backtrack for a time exponential in the subject's length.
class Matcher {
 public:
  Matcher(Steps& steps, const char* subject, size_t subject_length, const char* pattern_end)
      : L_(steps.state()),
        steps_(steps),
        src_init_(subject),
        src_end_(subject + subject_length),
        p_end_(pattern_end) {}

  // Where a match of the pattern `p` that starts at `s` ends, or nullptr.
  const char* match(const char* s, const char* p) {
    level_ = 0;
    depth_ = kMaxMatchDepth;
    return do_match(s, p);
  }

  // The length of capture `i` of the match s..e (the whole match when there
  // are no captures and i is 0), its start in `cap`; a position capture is
  // pushed and gives kPosition.
  ptrdiff_t capture(int i, const char* s, const char* e, const char** cap) {
    if (i >= level_) {
      if (i != 0) luaL_error(L_, "invalid capture index %%%d", i + 1);
      *cap = s;
      return e - s;
    }
    const ptrdiff_t length = captures_[i].len;
    *cap = captures_[i].init;
    if (length == kUnfinished) luaL_error(L_, "unfinished capture");
    if (length == kPosition) lua_pushinteger(L_, lua_Integer(captures_[i].init - src_init_) + 1);
    return length;
  }

  void push_capture(int i, const char* s, const char* e) {
    const char* cap = nullptr;
    const ptrdiff_t length = capture(i, s, e, &cap);
    if (length != kPosition) lua_pushlstring(L_, cap, size_t(length));
  }

  // Every capture, or the whole match s..e when there are none and `s` is
  // given; the number pushed.
  int push_captures(const char* s, const char* e) {
    const int count = (level_ == 0 && s) ? 1 : level_;
    luaL_checkstack(L_, count, "too many captures");
    for (int i = 0; i < count; ++i) push_capture(i, s, e);
    return count;
  }

 private:
  struct Capture {
    const char* init = nullptr;
    ptrdiff_t len = 0;
  };

  const char* do_match(const char* s, const char* p) {
    steps_.tick();
    if (depth_-- == 0) luaL_error(L_, "pattern too complex");
    s = match_from(s, p);
    ++depth_;
    return s;
  }

  // Every item of the pattern tried counts as a step: a long run of plain
  // characters is compared again from each place of the subject.
  const char* match_from(const char* s, const char* p) {
    while (p != p_end_) {
      steps_.tick();
      switch (*p) {
        case '(':
          return p[1] == ')' ? start_capture(s, p + 2, kPosition) : start_capture(s, p + 1, kUnfinished);
        case ')':
          return end_capture(s, p + 1);
        case '$':
          if (p + 1 == p_end_) return s == src_end_ ? s : nullptr;
          break;  // an ordinary character
        case kEscape:
          switch (p[1]) {
            case 'b':
              s = match_balance(s, p + 2);
              if (!s) return nullptr;
              p += 4;
              continue;
            case 'f': {
              p += 2;
              if (*p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
              const char* ep = class_end(p);
              const int previous = s == src_init_ ? 0 : uchar(s[-1]);
              if (in_set(previous, p, ep - 1) || !in_set(uchar(*s), p, ep - 1)) return nullptr;
              p = ep;
              continue;
            }
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
              s = match_capture(s, uchar(p[1]));
              if (!s) return nullptr;
              p += 2;
              continue;
            default:
              break;  // a class such as %a
          }
          break;
        default:
          break;
      }
      // One character class, then an optional repetition.
      const char* ep = class_end(p);
      if (!single_match(s, p, ep)) {
        if (*ep == '*' || *ep == '?' || *ep == '-') {
          p = ep + 1;  // none is enough
          continue;
        }
        return nullptr;
      }
      switch (*ep) {
        case '?':
          if (const char* res = do_match(s + 1, ep + 1)) return res;
          p = ep + 1;
          continue;
        case '+':
          return max_expand(s + 1, p, ep);
        case '*':
          return max_expand(s, p, ep);
        case '-':
          return min_expand(s, p, ep);
        default:
          ++s;
          p = ep;
          continue;
      }
    }
    return s;
  }

  // Past the single class at `p`. A set is read through each time, and may
  // be as long as the pattern: its bytes count as work.
  const char* class_end(const char* p) {
    switch (*p++) {
      case kEscape:
        if (p == p_end_) luaL_error(L_, "malformed pattern (ends with '%%')");
        return p + 1;
      case '[': {
        const char* const start = p;
        if (*p == '^') ++p;
        // Read a stretch at a time, with a look at the stop between two.
        const char* stretch = stretch_end(p, p_end_);
        do {
          if (p >= stretch) {
            if (p == p_end_) luaL_error(L_, "malformed pattern (missing ']')");
            steps_.look();
            stretch = stretch_end(p, p_end_);
          }
          if (*(p++) == kEscape && p < p_end_) ++p;  // an escape such as %]
        } while (*p != ']');
        steps_.tick(size_t(p - start));
        return p + 1;
      }
      default:
        return p;
    }
  }

  static bool in_class(int c, int cl) {
    int res = 0;
    switch (std::tolower(cl)) {
      case 'a': res = std::isalpha(c); break;
      case 'c': res = std::iscntrl(c); break;
      case 'd': res = std::isdigit(c); break;
      case 'g': res = std::isgraph(c); break;
      case 'l': res = std::islower(c); break;
      case 'p': res = std::ispunct(c); break;
      case 's': res = std::isspace(c); break;
      case 'u': res = std::isupper(c); break;
      case 'w': res = std::isalnum(c); break;
      case 'x': res = std::isxdigit(c); break;
      case 'z': res = c == 0; break;
      default: return cl == c;
    }
    return std::islower(cl) ? res != 0 : res == 0;
  }

  // [set] from `p` (its "[") to `ec` (its "]"), counted as work in full
  // and read a stretch at a time, with a look at the stop between two.
  bool in_set(int c, const char* p, const char* ec) {
    steps_.tick(size_t(ec - p));
    bool found = true;
    if (p[1] == '^') {
      found = false;
      ++p;
    }
    while (true) {
      const char* const stretch = stretch_end(p, ec);
      while (++p < stretch) {
        if (*p == kEscape) {
          ++p;
          if (in_class(c, uchar(*p))) return found;
        } else if (p[1] == '-' && p + 2 < ec) {
          p += 2;
          if (uchar(p[-2]) <= c && c <= uchar(*p)) return found;
        } else if (uchar(*p) == c) {
          return found;
        }
      }
      if (stretch == ec) return !found;
      steps_.look();
      --p;  // the next item is where the stretch stopped
    }
  }

  // Where a stretch of a long scan from `p` ends: a look's worth on, or `end`.
  static const char* stretch_end(const char* p, const char* end) {
    return size_t(end - p) > kScanPerLook ? p + kScanPerLook : end;
  }

  bool single_match(const char* s, const char* p, const char* ep) {
    if (s >= src_end_) return false;
    const int c = uchar(*s);
    switch (*p) {
      case '.': return true;
      case kEscape: return in_class(c, uchar(p[1]));
      case '[': return in_set(c, p, ep - 1);
      default: return uchar(*p) == c;
    }
  }

  const char* match_balance(const char* s, const char* p) {
    if (p >= p_end_ - 1) luaL_error(L_, "malformed pattern (missing arguments to '%%b')");
    if (*s != *p) return nullptr;
    const char open = *p;
    const char close = p[1];
    int depth = 1;
    while (++s < src_end_) {
      steps_.tick();
      if (*s == close) {
        if (--depth == 0) return s + 1;
      } else if (*s == open) {
        ++depth;
      }
    }
    return nullptr;
  }

  const char* max_expand(const char* s, const char* p, const char* ep) {
    ptrdiff_t i = 0;
    while (single_match(s + i, p, ep)) {
      ++i;
      steps_.tick();
    }
    for (; i >= 0; --i) {
      if (const char* res = do_match(s + i, ep + 1)) return res;
    }
    return nullptr;
  }

  const char* min_expand(const char* s, const char* p, const char* ep) {
    while (true) {
      if (const char* res = do_match(s, ep + 1)) return res;
      if (!single_match(s, p, ep)) return nullptr;
      ++s;
    }
  }

  const char* start_capture(const char* s, const char* p, ptrdiff_t what) {
    if (level_ >= kMaxCaptures) luaL_error(L_, "too many captures");
    captures_[level_] = {s, what};
    ++level_;
    const char* res = do_match(s, p);
    if (!res) --level_;
    return res;
  }

  const char* end_capture(const char* s, const char* p) {
    const int l = capture_to_close();
    captures_[l].len = s - captures_[l].init;
    const char* res = do_match(s, p);
    if (!res) captures_[l].len = kUnfinished;
    return res;
  }

  int capture_to_close() {
    for (int level = level_ - 1; level >= 0; --level)
      if (captures_[level].len == kUnfinished) return level;
    return luaL_error(L_, "invalid pattern capture");
  }

  const char* match_capture(const char* s, int digit) {
    const int l = digit - '1';
    if (l < 0 || l >= level_ || captures_[l].len == kUnfinished)
      luaL_error(L_, "invalid capture index %%%d", l + 1);
    const auto length = size_t(captures_[l].len);
    if (size_t(src_end_ - s) < length) return nullptr;
    // A capture may be as long as the subject: compared a slice at a time.
    for (size_t done = 0; done < length; done += kScanPerLook) {
      const size_t slice = std::min(kScanPerLook, length - done);
      steps_.tick(slice);
      if (std::memcmp(captures_[l].init + done, s + done, slice) != 0) return nullptr;
    }
    return s + length;
  }

  lua_State* L_;
  Steps& steps_;
  const char* src_init_;
  const char* src_end_;
  const char* p_end_;
  int level_ = 0;
  int depth_ = kMaxMatchDepth;
  std::array<Capture, kMaxCaptures> captures_{};
};

bool has_specials(Steps& steps, const char* p, size_t length) {
  const std::string_view pattern(p, length);
  for (size_t from = 0; from < length; from += kScanPerLook) {
    const std::string_view slice = pattern.substr(from, kScanPerLook);
    steps.tick(slice.size());
    if (slice.find_first_of(kSpecials) != std::string_view::npos) return true;
  }
  return false;
}

// The first place of `needle` in `haystack`, in time linear in both: the
// places are tried in windows, with a look at the stop flag before each.
const char* find_plain(Steps& steps, const char* haystack, size_t length, const char* needle,
                       size_t needle_length) {
  if (needle_length == 0) return haystack;
  const size_t starts = std::max(kScanPerLook, needle_length);
  for (size_t from = 0; from < length && needle_length <= length - from; from += starts) {
    const size_t window = std::min(length - from, starts + needle_length - 1);
    steps.tick(window);
    if (const void* at = ::memmem(haystack + from, window, needle, needle_length))
      return static_cast<const char*>(at);
  }
  return nullptr;
}

int find_or_match(lua_State* L, bool find) {
  size_t ls = 0;
  size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init > ls) {
    luaL_pushfail(L);
    return 1;
  }
  Steps steps(L, stop_of(L));
  if (find && (lua_toboolean(L, 4) || !has_specials(steps, p, lp))) {
    if (const char* at = find_plain(steps, s + init, ls - init, p, lp)) {
      lua_pushinteger(L, lua_Integer(at - s) + 1);
      lua_pushinteger(L, lua_Integer(at - s) + lua_Integer(lp));
      return 2;
    }
  } else {
    const bool anchor = *p == '^';
    if (anchor) {
      ++p;
      --lp;
    }
    Matcher matcher(steps, s, ls, p + lp);
    for (const char* from = s + init;; ++from) {
      if (const char* end = matcher.match(from, p)) {
        if (find) {
          lua_pushinteger(L, lua_Integer(from - s) + 1);
          lua_pushinteger(L, lua_Integer(end - s));
          return matcher.push_captures(nullptr, nullptr) + 2;
        }
        return matcher.push_captures(from, end);
      }
      if (anchor || from == s + ls) break;
    }
  }
  luaL_pushfail(L);
  return 1;
}

int f_find(lua_State* L) { return find_or_match(L, true); }
int f_match(lua_State* L) { return find_or_match(L, false); }

// Where the next gmatch step starts, and where the last match ended.
struct GmatchState {
  size_t from = 0;
  size_t last_end = SIZE_MAX;  // none yet
};

// Upvalues: the stop flag, the subject, the pattern, the state.
int gmatch_step(lua_State* L) {
  size_t ls = 0;
  size_t lp = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(2), &ls);
  const char* p = lua_tolstring(L, lua_upvalueindex(3), &lp);
  auto* state = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(4)));
  Steps steps(L, stop_of(L));
  Matcher matcher(steps, s, ls, p + lp);
  for (size_t from = state->from; from <= ls; ++from) {
    const char* end = matcher.match(s + from, p);
    if (end && size_t(end - s) != state->last_end) {
      state->from = state->last_end = size_t(end - s);
      return matcher.push_captures(s + from, end);
    }
  }
  return 0;
}

int f_gmatch(lua_State* L) {
  size_t ls = 0;
  luaL_checklstring(L, 1, &ls);
  luaL_checklstring(L, 2, nullptr);
  size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
  lua_settop(L, 2);
  auto* state = static_cast<GmatchState*>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
  if (init > ls) init = ls + 1;
  new (state) GmatchState{init, SIZE_MAX};
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_pushcclosure(L, gmatch_step, 4);
  return 1;
}

// A replacement text with its %0 to %9 and %%.
void add_replacement(lua_State* L, Matcher& matcher, Buffer& b, const char* s, const char* e) {
  size_t l = 0;
  const char* text = lua_tolstring(L, 3, &l);
  const char* p = nullptr;
  while ((p = static_cast<const char*>(std::memchr(text, kEscape, l))) != nullptr) {
    b.add(std::string_view(text, size_t(p - text)));
    ++p;
    if (*p == kEscape) {
      b.add(kEscape);
    } else if (*p == '0') {
      b.add(std::string_view(s, size_t(e - s)));
    } else if (std::isdigit(uchar(*p))) {
      const char* cap = nullptr;
      const ptrdiff_t length = matcher.capture(*p - '1', s, e, &cap);
      if (length == kPosition)
        b.add_top();
      else
        b.add(std::string_view(cap, size_t(length)));
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", kEscape);
    }
    l -= size_t(p + 1 - text);
    text = p + 1;
  }
  b.add(std::string_view(text, l));
}

// Adds what replaces the match s..e; false when the match stays as it was.
bool add_value(lua_State* L, Matcher& matcher, Buffer& b, const char* s, const char* e, int kind) {
  switch (kind) {
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      const int n = matcher.push_captures(s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      matcher.push_capture(0, s, e);
      lua_gettable(L, 3);
      break;
    default:
      add_replacement(L, matcher, b, s, e);
      return true;
  }
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    b.add(std::string_view(s, size_t(e - s)));
    return false;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  b.add_top();
  return true;
}

int f_gsub(lua_State* L) {
  size_t ls = 0;
  size_t lp = 0;
  const char* src = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* last_end = nullptr;
  const int kind = lua_type(L, 3);
  const lua_Integer max_count = luaL_optinteger(L, 4, lua_Integer(ls) + 1);
  const bool anchor = *p == '^';
  lua_Integer count = 0;
  bool changed = false;
  luaL_argexpected(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE, 3,
                   "string/function/table");
  const std::atomic<bool>& stop = stop_of(L);
  Buffer b(L, stop);
  if (anchor) {
    ++p;
    --lp;
  }
  Steps steps(L, stop);
  Matcher matcher(steps, src, ls, p + lp);
  const char* const end = src + ls;
  while (count < max_count) {
    const char* e = matcher.match(src, p);
    if (e && e != last_end) {
      ++count;
      changed = add_value(L, matcher, b, src, e, kind) || changed;
      src = last_end = e;
    } else if (src < end) {
      b.add(*src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  if (!changed) {
    lua_pushvalue(L, 1);
  } else {
    b.add(std::string_view(src, size_t(end - src)));
    b.push();
  }
  lua_pushinteger(L, count);
  return 2;
}

// ---- string.rep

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

// ---- Other string functions that build text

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

// ---- string.format

constexpr size_t kMaxFormat = 32;
constexpr size_t kMaxItem = 120;
constexpr size_t kMaxItemF = 110 + 308;  // '%99.99f' of the largest double
constexpr const char* kFlagsF = "-+#0 ";
constexpr const char* kFlagsX = "-#0";
constexpr const char* kFlagsI = "-+0 ";
constexpr const char* kFlagsU = "-0";
constexpr const char* kFlagsC = "-";

const char* two_digits(const char* s) {
  if (std::isdigit(uchar(*s))) {
    ++s;
    if (std::isdigit(uchar(*s))) ++s;
  }
  return s;
}

// Refuses a conversion directive with other flags, a width or precision of more
// than two digits, or a precision where none is taken.
void check_directive(lua_State* L, const char* form, const char* flags, bool precision) {
  const char* directive = form + 1;
  directive += std::strspn(directive, flags);
  if (*directive != '0') {
    directive = two_digits(directive);
    if (*directive == '.' && precision) directive = two_digits(directive + 1);
  }
  // Lua's own message for it, word for word: recipes may match on it.
  if (!std::isalpha(uchar(*directive))) luaL_error(L, "invalid conversion specification: '%s'", form);
}

// Puts `modifier` before the conversion letter at the end of `form`.
void add_length_modifier(char* form, const char* modifier) {
  const size_t l = std::strlen(form);
  const size_t lm = std::strlen(modifier);
  const char conversion = form[l - 1];
  std::memcpy(form + l - 1, modifier, lm);
  form[l + lm - 1] = conversion;
  form[l + lm] = '\0';
}

void add_quoted(Buffer& b, const char* s, size_t length) {
  b.add('"');
  for (size_t i = 0; i < length; ++i) {
    const char c = s[i];
    if (c == '"' || c == '\\' || c == '\n') {
      b.add('\\');
      b.add(c);
    } else if (std::iscntrl(uchar(c))) {
      char code[10];
      const bool digit_follows = i + 1 < length && std::isdigit(uchar(s[i + 1]));
      const int n = std::snprintf(code, sizeof code, digit_follows ? "\\%03d" : "\\%d", int(uchar(c)));
      b.add(std::string_view(code, size_t(n)));
    } else {
      b.add(c);
    }
  }
  b.add('"');
}

void add_literal(lua_State* L, Buffer& b, int arg) {
  switch (lua_type(L, arg)) {
    case LUA_TSTRING: {
      size_t length = 0;
      const char* s = lua_tolstring(L, arg, &length);
      add_quoted(b, s, length);
      return;
    }
    case LUA_TNUMBER: {
      char out[kMaxItem];
      int n = 0;
      if (!lua_isinteger(L, arg)) {
        const lua_Number x = lua_tonumber(L, arg);
        if (x == HUGE_VAL)
          n = std::snprintf(out, sizeof out, "1e9999");
        else if (x == -HUGE_VAL)
          n = std::snprintf(out, sizeof out, "-1e9999");
        else if (x != x)
          n = std::snprintf(out, sizeof out, "(0/0)");
        else
          n = std::snprintf(out, sizeof out, "%a", x);
      } else {
        const lua_Integer x = lua_tointeger(L, arg);
        n = x == LUA_MININTEGER ? std::snprintf(out, sizeof out, "0x%llx", static_cast<unsigned long long>(x))
                                : std::snprintf(out, sizeof out, "%lld", static_cast<long long>(x));
      }
      b.add(std::string_view(out, size_t(n)));
      return;
    }
    case LUA_TNIL:
    case LUA_TBOOLEAN:
      luaL_tolstring(L, arg, nullptr);
      b.add_top();
      return;
    default:
      luaL_argerror(L, arg, "value has no literal form");
  }
}

int f_format(lua_State* L) {
  const int top = lua_gettop(L);
  int arg = 1;
  size_t length = 0;
  const char* format = luaL_checklstring(L, arg, &length);
  const char* const end = format + length;
  Buffer b(L, stop_of(L));
  while (format < end) {
    if (*format != kEscape) {
      const auto* next = static_cast<const char*>(std::memchr(format, kEscape, size_t(end - format)));
      if (!next) next = end;
      b.add(std::string_view(format, size_t(next - format)));
      format = next;
      continue;
    }
    if (*++format == kEscape) {
      b.add(*format++);
      continue;
    }
    if (++arg > top) return luaL_argerror(L, arg, "no value");
    // The directive: flags, width and precision, then the conversion.
    char form[kMaxFormat];
    const size_t directive_length = std::strspn(format, "-+#0 123456789.") + 1;
    if (directive_length >= kMaxFormat - 10) return luaL_error(L, "invalid format (too long)");
    form[0] = kEscape;
    std::memcpy(form + 1, format, directive_length);
    form[directive_length + 1] = '\0';
    format += directive_length;
    char out[kMaxItemF];
    int n = 0;
    switch (form[directive_length]) {
      case 'c':
        check_directive(L, form, kFlagsC, false);
        n = std::snprintf(out, kMaxItem, form, int(luaL_checkinteger(L, arg)));
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        const char conversion = form[directive_length];
        const char* flags = conversion == 'd' || conversion == 'i' ? kFlagsI : conversion == 'u' ? kFlagsU : kFlagsX;
        const lua_Integer x = luaL_checkinteger(L, arg);
        check_directive(L, form, flags, true);
        add_length_modifier(form, "ll");
        n = std::snprintf(out, kMaxItem, form, static_cast<long long>(x));
        break;
      }
      case 'a':
      case 'A':
        check_directive(L, form, kFlagsF, true);
        n = std::snprintf(out, kMaxItem, form, double(luaL_checknumber(L, arg)));
        break;
      case 'f':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        const lua_Number x = luaL_checknumber(L, arg);
        check_directive(L, form, kFlagsF, true);
        n = std::snprintf(out, form[directive_length] == 'f' ? kMaxItemF : kMaxItem, form, double(x));
        break;
      }
      case 'p': {
        const void* pointer = lua_topointer(L, arg);
        check_directive(L, form, kFlagsC, false);
        if (pointer == nullptr) {
          form[directive_length] = 's';
          n = std::snprintf(out, kMaxItem, form, "(null)");
        } else {
          n = std::snprintf(out, kMaxItem, form, pointer);
        }
        break;
      }
      case 'q':
        if (form[2] != '\0') return luaL_error(L, "specifier '%%q' cannot have modifiers");
        add_literal(L, b, arg);
        break;
      case 's': {
        size_t l = 0;
        const char* s = luaL_tolstring(L, arg, &l);
        if (form[2] == '\0') {
          b.add_top();  // no modifiers: the whole text
        } else {
          luaL_argcheck(L, l == std::strlen(s), arg, "string contains zeros");
          check_directive(L, form, kFlagsC, true);
          if (std::strchr(form, '.') == nullptr && l >= 100) {
            b.add_top();  // too long for a width to matter
          } else {
            n = std::snprintf(out, kMaxItem, form, s);
            lua_pop(L, 1);
          }
        }
        break;
      }
      default:
        return luaL_error(L, "invalid conversion '%s' to 'format'", form);
    }
    b.add(std::string_view(out, size_t(std::max(n, 0))));
  }
  b.push();
  return 1;
}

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

// ---- string.pack, string.packsize, string.unpack and tonumber in a base

// The numbers these take, and the options of a format, as Lua reads them.
constexpr int kMaxIntSize = 16;
constexpr int kIntSize = int(sizeof(lua_Integer));
// The largest size a format may give (Lua's limit for its texts).
constexpr size_t kMaxFormatSize = size_t(INT_MAX);
constexpr const char* kSpaces = " \f\n\r\t\v";

enum class Option { Int, Uint, Float, Number, Double, Char, String, Zstr, Padding, Paddalign, Nop };

// The format read so far: its endianness and its largest alignment.
struct Format {
  lua_State* L;
  bool little = std::endian::native == std::endian::little;
  int max_align = 1;
};

// The native alignment Lua takes for "!" without a size.
struct AlignProbe {
  char c;
  union {
    lua_Number n;
    double u;
    void* s;
    lua_Integer i;
    long l;
  } u;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A numeral at `*form`, or `fallback` when there is none; it stops reading
// digits once one more could pass the largest size.
int read_size(const char** form, int fallback) {
  if (!is_digit(**form)) return fallback;
  int a = 0;
  do {
    a = a * 10 + (*((*form)++) - '0');
  } while (is_digit(**form) && a <= (int(kMaxFormatSize) - 9) / 10);
  return a;
}

int read_int_size(Format& f, const char** form, int fallback) {
  const int size = read_size(form, fallback);
  if (size > kMaxIntSize || size <= 0)
    return luaL_error(f.L, "integral size (%d) out of limits [1,%d]", size, kMaxIntSize);
  return size;
}

Option read_option(Format& f, const char** form, int* size) {
  const int c = *((*form)++);
  *size = 0;
  switch (c) {
    case 'b': *size = 1; return Option::Int;
    case 'B': *size = 1; return Option::Uint;
    case 'h': *size = int(sizeof(short)); return Option::Int;
    case 'H': *size = int(sizeof(short)); return Option::Uint;
    case 'l': *size = int(sizeof(long)); return Option::Int;
    case 'L': *size = int(sizeof(long)); return Option::Uint;
    case 'j': *size = kIntSize; return Option::Int;
    case 'J': *size = kIntSize; return Option::Uint;
    case 'T': *size = int(sizeof(size_t)); return Option::Uint;
    case 'f': *size = int(sizeof(float)); return Option::Float;
    case 'n': *size = int(sizeof(lua_Number)); return Option::Number;
    case 'd': *size = int(sizeof(double)); return Option::Double;
    case 'i': *size = read_int_size(f, form, int(sizeof(int))); return Option::Int;
    case 'I': *size = read_int_size(f, form, int(sizeof(int))); return Option::Uint;
    case 's': *size = read_int_size(f, form, int(sizeof(size_t))); return Option::String;
    case 'c':
      *size = read_size(form, -1);
      if (*size == -1) luaL_error(f.L, "missing size for format option 'c'");
      return Option::Char;
    case 'z': return Option::Zstr;
    case 'x': *size = 1; return Option::Padding;
    case 'X': return Option::Paddalign;
    case ' ': break;
    case '<': f.little = true; break;
    case '>': f.little = false; break;
    case '=': f.little = std::endian::native == std::endian::little; break;
    case '!': f.max_align = read_int_size(f, form, int(offsetof(AlignProbe, u))); break;
    default: luaL_error(f.L, "invalid format option '%c'", c);
  }
  return Option::Nop;
}

// The next option, its size and the padding that aligns it after `total`
// bytes.
Option read_item(Format& f, size_t total, const char** form, int* size, int* padding) {
  const Option option = read_option(f, form, size);
  int align = *size;
  if (option == Option::Paddalign) {
    if (**form == '\0' || read_option(f, form, &align) == Option::Char || align == 0)
      luaL_argerror(f.L, 1, "invalid next option for option 'X'");
  }
  if (align <= 1 || option == Option::Char) {
    *padding = 0;
  } else {
    align = std::min(align, f.max_align);
    if ((align & (align - 1)) != 0) luaL_argerror(f.L, 1, "format asks for alignment not power of 2");
    *padding = (align - int(total & size_t(align - 1))) & (align - 1);
  }
  return option;
}

struct Item {
  Option option;
  int size = 0;
  int padding = 0;
};

// The format's next item, aligned after `total` bytes; one step of work.
Item next_item(Format& f, Steps& steps, size_t total, const char** form) {
  steps.tick();
  Item item{};
  item.option = read_item(f, total, form, &item.size, &item.padding);
  return item;
}

// `n` bytes of zeros, a slice at a time.
void add_zeros(Buffer& b, lua_State* L, size_t n) {
  while (n > 0) {
    check_stop(L, stop_of(L));
    const size_t slice = std::min(n, kScanPerLook);
    std::memset(b.room(slice), 0, slice);
    b.grow(slice);
    n -= slice;
  }
}

// A long text, a slice at a time.
void add_long(Buffer& b, std::string_view text) {
  for (size_t from = 0; from < text.size(); from += kScanPerLook) b.add(text.substr(from, kScanPerLook));
}

// `size` bytes of `n`; past a Lua integer's own bytes, its sign.
void add_int(Buffer& b, lua_Unsigned n, bool little, int size, bool negative) {
  char* out = b.room(size_t(size));
  for (int i = 0; i < size; ++i) {
    const auto byte = i < kIntSize ? uint8_t(n >> (8 * i)) : uint8_t(negative ? 0xFF : 0);
    out[little ? i : size - 1 - i] = char(byte);
  }
  b.grow(size_t(size));
}

// Copies `size` bytes, reversed when the wanted order is not the machine's.
void copy_ordered(char* to, const char* from, int size, bool little) {
  if (little == (std::endian::native == std::endian::little)) {
    std::memcpy(to, from, size_t(size));
    return;
  }
  for (int i = 0; i < size; ++i) to[size - 1 - i] = from[i];
}

template <class T>
void add_float(Buffer& b, T value, bool little) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  copy_ordered(b.room(sizeof(T)), bytes, int(sizeof(T)), little);
  b.grow(sizeof(T));
}

// Where the first NUL byte of s..end lies (`end` itself, for a Lua
// string, at the latest), looked for a slice at a time.
size_t zero_at(Steps& steps, const char* s, size_t length) {
  for (size_t from = 0; from < length; from += kScanPerLook) {
    const size_t slice = std::min(kScanPerLook, length - from);
    steps.tick(slice);
    if (const void* at = std::memchr(s + from, 0, slice)) return size_t(static_cast<const char*>(at) - s);
  }
  return length;
}

int f_pack(lua_State* L) {
  const char* form = luaL_checkstring(L, 1);
  // Lua's marks the end of its arguments with a nil, which a missing one
  // then is.
  lua_pushnil(L);
  Steps steps(L, stop_of(L));
  Format f{L};
  Buffer b(L, stop_of(L));
  int arg = 1;
  size_t total = 0;
  while (*form != '\0') {
    auto [option, size, padding] = next_item(f, steps, total, &form);
    total += size_t(padding) + size_t(size);
    add_zeros(b, L, size_t(padding));
    ++arg;
    switch (option) {
      case Option::Int: {
        const lua_Integer n = luaL_checkinteger(L, arg);
        if (size < kIntSize) {
          const lua_Integer limit = lua_Integer(1) << (size * 8 - 1);
          luaL_argcheck(L, -limit <= n && n < limit, arg, "integer overflow");
        }
        add_int(b, lua_Unsigned(n), f.little, size, n < 0);
        break;
      }
      case Option::Uint: {
        const lua_Integer n = luaL_checkinteger(L, arg);
        if (size < kIntSize)
          luaL_argcheck(L, lua_Unsigned(n) < (lua_Unsigned(1) << (size * 8)), arg, "unsigned overflow");
        add_int(b, lua_Unsigned(n), f.little, size, false);
        break;
      }
      case Option::Float: add_float(b, float(luaL_checknumber(L, arg)), f.little); break;
      case Option::Number: add_float(b, lua_Number(luaL_checknumber(L, arg)), f.little); break;
      case Option::Double: add_float(b, double(luaL_checknumber(L, arg)), f.little); break;
      case Option::Char: {
        size_t length = 0;
        const char* s = luaL_checklstring(L, arg, &length);
        luaL_argcheck(L, length <= size_t(size), arg, "string longer than given size");
        add_long(b, {s, length});
        add_zeros(b, L, size_t(size) - length);
        break;
      }
      case Option::String: {
        size_t length = 0;
        const char* s = luaL_checklstring(L, arg, &length);
        luaL_argcheck(L, size >= int(sizeof(size_t)) || length < (size_t(1) << (size * 8)), arg,
                      "string length does not fit in given size");
        add_int(b, lua_Unsigned(length), f.little, size, false);
        add_long(b, {s, length});
        total += length;
        break;
      }
      case Option::Zstr: {
        size_t length = 0;
        const char* s = luaL_checklstring(L, arg, &length);
        luaL_argcheck(L, zero_at(steps, s, length) == length, arg, "string contains zeros");
        add_long(b, {s, length});
        b.add('\0');
        total += length + 1;
        break;
      }
      case Option::Padding:
        b.add('\0');
        --arg;
        break;
      case Option::Paddalign:
      case Option::Nop:
        --arg;
        break;
    }
  }
  b.push();
  return 1;
}

int f_packsize(lua_State* L) {
  const char* form = luaL_checkstring(L, 1);
  Steps steps(L, stop_of(L));
  Format f{L};
  size_t total = 0;
  while (*form != '\0') {
    auto [option, size, padding] = next_item(f, steps, total, &form);
    luaL_argcheck(L, option != Option::String && option != Option::Zstr, 1, "variable-length format");
    size += padding;
    luaL_argcheck(L, total <= kMaxFormatSize - size_t(size), 1, "format result too large");
    total += size_t(size);
  }
  lua_pushinteger(L, lua_Integer(total));
  return 1;
}

lua_Integer read_int(lua_State* L, const char* s, bool little, int size, bool is_signed) {
  lua_Unsigned n = 0;
  const int held = std::min(size, kIntSize);
  for (int i = held - 1; i >= 0; --i) n = (n << 8) | lua_Unsigned(uchar(s[little ? i : size - 1 - i]));
  if (size < kIntSize) {
    if (is_signed) {
      const lua_Unsigned sign = lua_Unsigned(1) << (size * 8 - 1);
      n = (n ^ sign) - sign;
    }
  } else if (size > kIntSize) {
    // The bytes past a Lua integer must only repeat its sign.
    const int fill = (!is_signed || lua_Integer(n) >= 0) ? 0 : 0xFF;
    for (int i = held; i < size; ++i)
      if (uchar(s[little ? i : size - 1 - i]) != fill)
        luaL_error(L, "%d-byte integer does not fit into Lua Integer", size);
  }
  return lua_Integer(n);
}

template <class T>
T read_float(const char* s, bool little) {
  char bytes[sizeof(T)];
  copy_ordered(bytes, s, int(sizeof(T)), little);
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

int f_unpack(lua_State* L) {
  const char* form = luaL_checkstring(L, 1);
  size_t ld = 0;
  const char* data = luaL_checklstring(L, 2, &ld);
  size_t pos = start_position(luaL_optinteger(L, 3, 1), ld) - 1;
  luaL_argcheck(L, pos <= ld, 3, "initial position out of string");
  Steps steps(L, stop_of(L));
  Format f{L};
  int n = 0;
  while (*form != '\0') {
    auto [option, size, padding] = next_item(f, steps, pos, &form);
    luaL_argcheck(L, size_t(padding) + size_t(size) <= ld - pos, 2, "data string too short");
    pos += size_t(padding);
    luaL_checkstack(L, 2, "too many results");
    ++n;
    switch (option) {
      case Option::Int:
      case Option::Uint:
        lua_pushinteger(L, read_int(L, data + pos, f.little, size, option == Option::Int));
        break;
      case Option::Float: lua_pushnumber(L, lua_Number(read_float<float>(data + pos, f.little))); break;
      case Option::Number: lua_pushnumber(L, read_float<lua_Number>(data + pos, f.little)); break;
      case Option::Double: lua_pushnumber(L, lua_Number(read_float<double>(data + pos, f.little))); break;
      case Option::Char:
        steps.tick(size_t(size));
        lua_pushlstring(L, data + pos, size_t(size));
        break;
      case Option::String: {
        const auto length = size_t(read_int(L, data + pos, f.little, size, false));
        luaL_argcheck(L, length <= ld - pos - size_t(size), 2, "data string too short");
        steps.tick(length);
        lua_pushlstring(L, data + pos + size, length);
        pos += length;
        break;
      }
      case Option::Zstr: {
        const size_t length = zero_at(steps, data + pos, ld - pos);
        luaL_argcheck(L, pos + length < ld, 2, "unfinished string for format 'z'");
        lua_pushlstring(L, data + pos, length);
        pos += length + 1;
        break;
      }
      case Option::Paddalign:
      case Option::Padding:
      case Option::Nop:
        --n;
        break;
    }
    pos += size_t(size);
  }
  lua_pushinteger(L, lua_Integer(pos) + 1);
  return n + 1;
}

// tonumber(text, base) reads the whole text as an integer numeral in that
// base, a look at the stop every so often; without a base, Lua's own reads
// the text (Lua's numeral reader, which the engine's own conversions use
// too). Upvalues: the stop flag, Lua's tonumber.
bool is_space(char c) { return c != '\0' && std::strchr(kSpaces, c) != nullptr; }

int f_tonumber(lua_State* L) {
  check_stop(L, stop_of(L));
  if (lua_isnoneornil(L, 2)) return lua_tocfunction(L, lua_upvalueindex(2))(L);
  const lua_Integer base = luaL_checkinteger(L, 2);
  luaL_checktype(L, 1, LUA_TSTRING);
  size_t length = 0;
  const char* s = lua_tolstring(L, 1, &length);
  luaL_argcheck(L, 2 <= base && base <= 36, 2, "base out of range");
  Steps steps(L, stop_of(L));
  const char* const end = s + length;
  const auto skip_spaces = [&] {
    while (is_space(*s)) {
      steps.tick();
      ++s;
    }
  };
  skip_spaces();
  bool negative = false;
  if (*s == '-') {
    ++s;
    negative = true;
  } else if (*s == '+') {
    ++s;
  }
  bool read = false;
  lua_Unsigned n = 0;
  if (std::isalnum(uchar(*s))) {
    read = true;
    do {
      steps.tick();
      const int digit = std::isdigit(uchar(*s)) ? *s - '0' : (std::toupper(uchar(*s)) - 'A') + 10;
      if (digit >= base) {
        read = false;
        break;
      }
      n = n * lua_Unsigned(base) + lua_Unsigned(digit);
      ++s;
    } while (std::isalnum(uchar(*s)));
  }
  if (read) skip_spaces();
  if (read && s == end) {
    lua_pushinteger(L, lua_Integer(negative ? 0u - n : n));
  } else {
    luaL_pushfail(L);
  }
  return 1;
}

// ---- utf8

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

// ---- Tables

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

struct Replacement {
  const char* table;
  const char* name;
  lua_CFunction function;
};

constexpr Replacement kReplacements[] = {
    {LUA_STRLIBNAME, "find", f_find},       {LUA_STRLIBNAME, "match", f_match},
    {LUA_STRLIBNAME, "gmatch", f_gmatch},   {LUA_STRLIBNAME, "gsub", f_gsub},
    {LUA_STRLIBNAME, "rep", f_rep},         {LUA_STRLIBNAME, "format", f_format},
    {LUA_STRLIBNAME, "lower", f_lower},     {LUA_STRLIBNAME, "upper", f_upper},
    {LUA_STRLIBNAME, "reverse", f_reverse}, {LUA_STRLIBNAME, "char", f_char},
    {LUA_UTF8LIBNAME, "char", f_utf8_char}, {LUA_UTF8LIBNAME, "len", f_utf8_len},
    {LUA_UTF8LIBNAME, "codepoint", f_utf8_codepoint}, {LUA_UTF8LIBNAME, "offset", f_utf8_offset},
    {LUA_TABLIBNAME, "concat", f_concat},
    {LUA_TABLIBNAME, "insert", f_insert},   {LUA_TABLIBNAME, "remove", f_remove},
    {LUA_TABLIBNAME, "move", f_move},       {LUA_TABLIBNAME, "sort", f_sort},
    {LUA_STRLIBNAME, "pack", f_pack},       {LUA_STRLIBNAME, "packsize", f_packsize},
    {LUA_STRLIBNAME, "unpack", f_unpack},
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

void check_stop(lua_State* L, const std::atomic<bool>& stop) {
  if (!stop.load(std::memory_order_relaxed)) return;
  lua_pushstring(L, texts::kStopped);
  lua_error(L);
}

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
  wrap_all(L, flag, kNumberReader, f_tonumber);
  // The two steps of utf8.codes are made once, as Lua's are the same
  // functions from one call to the next.
  lua_getglobal(L, LUA_UTF8LIBNAME);
  lua_pushlightuserdata(L, flag);
  lua_pushlightuserdata(L, flag);
  lua_pushcclosure(L, f_utf8_next_strict, 1);
  lua_pushlightuserdata(L, flag);
  lua_pushcclosure(L, f_utf8_next_lax, 1);
  lua_pushcclosure(L, f_utf8_codes, 3);
  lua_setfield(L, -2, "codes");
  lua_pop(L, 1);
}

// ---- Buffer

Buffer::Buffer(lua_State* L, const std::atomic<bool>& stop)
    : L_(L), stop_(stop), data_(inline_), capacity_(sizeof inline_) {
  alloc_ = lua_getallocf(L, &alloc_data_);
}

Buffer::~Buffer() {
  if (data_ != inline_) alloc_(alloc_data_, data_, capacity_, 0);
}

void Buffer::reserve(size_t wanted) {
  if (wanted <= capacity_ - size_) return;
  if (wanted > kMaxBuffer - size_) luaL_error(L_, "buffer too large");
  const size_t needed = size_ + wanted;
  const size_t capacity_before = capacity_;
  const auto resized = [&](size_t size) -> char* {
    void* old = data_ == inline_ ? nullptr : data_;
    auto* moved = static_cast<char*>(alloc_(alloc_data_, old, old ? capacity_ : 0, size));
    if (moved && !old) std::memcpy(moved, inline_, size_);
    if (moved) capacity_ = size;
    return moved;
  };
  // Double; near the recipe's limit, where that is refused, half as much
  // more, a quarter, and so on down to the piece alone: growing by each
  // piece would copy the whole text for every piece.
  const auto grow_fitting = [&]() -> char* {
    for (size_t step = capacity_;; step /= 2) {
      const size_t target = std::max(needed, capacity_ + std::min(step, kMaxBuffer - capacity_));
      if (char* moved = resized(target)) return moved;
      if (target == needed) return nullptr;
    }
  };
  char* moved = nullptr;
  for (int attempt = 0; attempt < 2 && !moved; ++attempt) {
    check_stop(L_, stop_);
    if (attempt == 1) lua_gc(L_, LUA_GCCOLLECT, 0);
    moved = grow_fitting();
  }
  if (!moved) {
    check_stop(L_, stop_);
    lua_pushstring(L_, kNotEnoughMemory);
    lua_error(L_);
  }
  const size_t grown = capacity_ - std::max(capacity_before, sizeof inline_);
  data_ = moved;
  // The collector paces itself by what Lua allocates: it hears of this
  // too, so that it keeps up rather than collect in full at a refusal.
  if (grown >= 1024) lua_gc(L_, LUA_GCSTEP, int(std::min<size_t>(grown / 1024, INT_MAX)));
}

char* Buffer::room(size_t n) {
  reserve(n);
  return data_ + size_;
}

void Buffer::add(std::string_view bytes) {
  if (bytes.empty()) return;
  // A piece may be long, and a room already made takes it without asking
  // the allocator (which refuses once the bot stops).
  check_stop(L_, stop_);
  reserve(bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Buffer::add(char c) {
  reserve(1);
  data_[size_++] = c;
}

void Buffer::add_top() {
  size_t l = 0;
  const char* s = lua_tolstring(L_, -1, &l);
  add(std::string_view(s, l));
  lua_pop(L_, 1);
}

void Buffer::push() { lua_pushlstring(L_, data_, size_); }

}  // namespace varnel::bot::script
