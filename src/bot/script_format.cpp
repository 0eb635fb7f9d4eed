// string.format, its result built in the recipe's memory. The format is a
// Lua string: a NUL byte follows it, which the directive reader reads as
// Lua's own does.
#include "bot/script_library.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bot/script_steps.h"

namespace varnel::bot::script::library {
namespace {

// `form` holds the escape, at most 21 characters of directive, the two letters of "ll" and the
// NUL: 25 bytes at the most, within these 32.
constexpr size_t kMaxFormat = 32;
constexpr size_t kMaxItem = 120;
constexpr size_t kMaxItemF = 110 + 308;  // '%99.99f' of the largest double
constexpr const char* kFlagsF = "-+#0 ";
constexpr const char* kFlagsX = "-#0";
constexpr const char* kFlagsI = "-+0 ";
constexpr const char* kFlagsU = "-0";
constexpr const char* kFlagsC = "-";

// Skips two digits at most and leaves a third in place, where the letter test in check_directive
// refuses it: "%123d" stops at the 3.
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
  // A '0' still here is a flag this conversion does not take, as a width cannot start with one.
  // Staying on it makes the letter test below fail: "%05s" is refused that way.
  if (*directive != '0') {
    directive = two_digits(directive);
    if (*directive == '.' && precision) directive = two_digits(directive + 1);
  }
  // Lua's own message for it, word for word: recipes may match on it.
  if (!std::isalpha(uchar(*directive))) luaL_error(L, "invalid conversion specification: '%s'", form);
}

// Puts `modifier` before the conversion letter at the end of `form`.
void add_length_modifier(char* form, const char* modifier) {
  // The caller's buffer needs room for the modifier's length on top of the text. With "%5d" and
  // "ll", the 'd' moves from index 2 to 4 and the NUL goes to 5, giving "%5lld".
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
    // A newline is written as a backslash and a real line break, which Lua reads back as a
    // newline.
    if (c == '"' || c == '\\' || c == '\n') {
      b.add('\\');
      b.add(c);
    } else if (std::iscntrl(uchar(c))) {
      char code[10];
      // A short escape would swallow a digit after it: byte 1 followed by '2' must be written
      // "\0012", as "\12" reads back as the single byte 12.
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
        // Infinities and NaN have no numeral in Lua. 1e9999 overflows to infinity when read, and
        // (0/0) is computed to a NaN; other floats go out in hexadecimal, which loses no bits.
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
        // In decimal the smallest integer would read back as a float, since its digits without the
        // minus sign do not fit an integer. Hexadecimal numerals wrap around to it.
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

}  // namespace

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
    // After a lone escape at the end of the format this reads the closing NUL, which no case below
    // accepts, so the call ends in an error before `format` is used again.
    if (*++format == kEscape) {
      b.add(*format++);
      continue;
    }
    if (++arg > top) return luaL_argerror(L, arg, "no value");
    // The directive: flags, width and precision, then the conversion.
    char form[kMaxFormat];
    // The 1 is for the conversion letter: "5.2f" gives 4, so `form` becomes "%5.2f" with its
    // letter at form[4]. The order of flags and digits is left to check_directive.
    const size_t directive_length = std::strspn(format, "-+#0 123456789.") + 1;
    if (directive_length >= kMaxFormat - 10) return luaL_error(L, "invalid format (too long)");
    form[0] = kEscape;
    std::memcpy(form + 1, format, directive_length);
    form[directive_length + 1] = '\0';
    format += directive_length;
    char out[kMaxItemF];
    // Stays 0 where a case adds to `b` itself, so that the add after the switch then adds nothing.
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
        // Comes after check_directive, whose message quotes `form` as the recipe wrote it. From
        // here on form[directive_length] is an 'l', no longer the conversion.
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
        // Only 'f' writes out every digit before the point, up to 309 of them; the other forms fit
        // in kMaxItem.
        n = std::snprintf(out, form[directive_length] == 'f' ? kMaxItemF : kMaxItem, form, double(x));
        break;
      }
      case 'p': {
        const void* pointer = lua_topointer(L, arg);
        check_directive(L, form, kFlagsC, false);
        // Values without an address, such as numbers and booleans, give null. Turning the letter
        // into 's' keeps the width: "%10p" pads "(null)" to ten places.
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
          // snprintf would end the text at its first NUL, so one with zeros inside is refused here
          // instead of cut short.
          luaL_argcheck(L, l == std::strlen(s), arg, "string contains zeros");
          check_directive(L, form, kFlagsC, true);
          // A width is at most 99, so it cannot pad a text of 100 bytes or more. What goes on to
          // snprintf is shorter than that or cut by a precision of at most 99, and fits in
          // kMaxItem.
          if (std::strchr(form, '.') == nullptr && l >= 100) {
            b.add_top();  // too long for a width to matter
          } else {
            n = std::snprintf(out, kMaxItem, form, s);
            // Popped only once snprintf is done, as `s` points into the string on the stack.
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

}  // namespace varnel::bot::script::library
