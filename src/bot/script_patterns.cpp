// Lua's patterns in versions of our own: string.find, match, gmatch and
// gsub, with a look at the stop flag as a match goes (a pattern may
// backtrack for a time exponential in the subject's length). Subjects and
// patterns are Lua strings: a NUL byte follows each, which the matcher
// reads as Lua's own does.
#include "bot/script_library.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "bot/script_steps.h"

namespace varnel::bot::script::library {
namespace {

constexpr int kMaxCaptures = 32;
constexpr int kMaxMatchDepth = 200;
constexpr ptrdiff_t kUnfinished = -1;
constexpr ptrdiff_t kPosition = -2;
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

}  // namespace

int f_find(lua_State* L) { return find_or_match(L, true); }
int f_match(lua_State* L) { return find_or_match(L, false); }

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

}  // namespace varnel::bot::script::library
