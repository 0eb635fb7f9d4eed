// string.pack, string.packsize, string.unpack, and tonumber in a base: a
// format or a numeral read a step at a time, the packed text built in the
// recipe's memory.
#include "bot/script_library.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bot/script_steps.h"

namespace varnel::bot::script::library {
namespace {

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

bool is_space(char c) { return c != '\0' && std::strchr(kSpaces, c) != nullptr; }

}  // namespace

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
        add_slices(b, {s, length});
        add_zeros(b, L, size_t(size) - length);
        break;
      }
      case Option::String: {
        size_t length = 0;
        const char* s = luaL_checklstring(L, arg, &length);
        luaL_argcheck(L, size >= int(sizeof(size_t)) || length < (size_t(1) << (size * 8)), arg,
                      "string length does not fit in given size");
        add_int(b, lua_Unsigned(length), f.little, size, false);
        add_slices(b, {s, length});
        total += length;
        break;
      }
      case Option::Zstr: {
        size_t length = 0;
        const char* s = luaL_checklstring(L, arg, &length);
        luaL_argcheck(L, zero_at(steps, s, length) == length, arg, "string contains zeros");
        add_slices(b, {s, length});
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

}  // namespace varnel::bot::script::library
