// Lua is Debian's C++ build: an error raised here (the stop, a memory
// refusal) is a C++ exception that unwinds the caller's frames and runs
// their destructors, so a Buffer gives its memory back whatever ends the
// call.
#include "bot/script_steps.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "bot/texts.h"

namespace varnel::bot::script {
namespace {

// What a buffer may grow to before its size could overflow.
constexpr size_t kMaxBuffer = SIZE_MAX / 4;

}  // namespace

void check_stop(lua_State* L, const std::atomic<bool>& stop) {
  if (!stop.load(std::memory_order_relaxed)) return;
  lua_pushstring(L, texts::kStopped);
  lua_error(L);
}

const std::atomic<bool>& stop_of(lua_State* L) {
  return *static_cast<const std::atomic<bool>*>(lua_touserdata(L, lua_upvalueindex(1)));
}

size_t start_position(lua_Integer position, size_t length) {
  if (position > 0) return size_t(position);
  if (position == 0) return 1;
  if (position < -lua_Integer(length)) return 1;
  return length + size_t(position) + 1;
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

void add_slices(Buffer& b, std::string_view text) {
  for (size_t from = 0; from < text.size(); from += kScanPerLook) b.add(text.substr(from, kScanPerLook));
}

}  // namespace varnel::bot::script
