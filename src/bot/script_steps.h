// What every function of ours in a recipe's Lua state shares to stay
// stoppable and within the recipe's memory: the look at the stop flag, the
// count of work between two looks, and the buffer that builds a result in
// memory the state's allocator counts. Lua's own functions run in C without
// a hook, so a loop over a long text never saw the bot's stop; and they
// build their results in buffers that Lua allocates without collecting
// first, so garbage not yet collected counted against the recipe's limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include <lua.hpp>

namespace varnel::bot::script {

// Work over a long text or chunk looks at the stop flag at least once in
// this many bytes.
inline constexpr size_t kScanPerLook = size_t(1) << 20;

// Work done between two looks at the stop flag, in bytes examined: a step
// that examines no text of its own (one call of the matcher, one element of
// a table) counts as one.
inline constexpr size_t kWorkPerLook = 4096;

// Lua's own text for a refused allocation.
inline constexpr const char* kNotEnoughMemory = "not enough memory";

// Lua's escape character in patterns and formats.
inline constexpr char kEscape = '%';

inline unsigned char uchar(char c) { return static_cast<unsigned char>(c); }

// Raises "bot arrêté" once `stop` is set.
void check_stop(lua_State* L, const std::atomic<bool>& stop);

// The stop flag of a library function, its first upvalue.
[[nodiscard]] const std::atomic<bool>& stop_of(lua_State* L);

// A start position as Lua reads it: negative counts back from the end,
// clipped to [1, inf).
[[nodiscard]] size_t start_position(lua_Integer position, size_t length);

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

// A result under construction, in memory the state's allocator counts
// against the recipe's limit. A growth the allocator refuses is asked
// again after a full collection, as Lua does for its own objects; past
// that it raises Lua's memory error (or the stop, once the bot stops). Its
// memory goes with it, also when an error unwinds the call.
class Buffer {
 public:
  Buffer(lua_State* L, const std::atomic<bool>& stop);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void add(std::string_view bytes);
  void add(char c);
  // The value on top of the stack as text (a string or a number), popped.
  void add_top();
  // Room for `n` more bytes, to be filled and then counted with `grow`.
  [[nodiscard]] char* room(size_t n);
  void grow(size_t n) { size_ += n; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  // Pushes the text built so far as a Lua string.
  void push();

 private:
  void reserve(size_t wanted);

  lua_State* L_;
  const std::atomic<bool>& stop_;
  lua_Alloc alloc_ = nullptr;
  void* alloc_data_ = nullptr;
  char* data_;
  size_t size_ = 0;
  size_t capacity_;
  char inline_[512];
};

// Adds a text that may be as long as the recipe's memory, a slice at a
// time (each slice looks at the stop).
void add_slices(Buffer& b, std::string_view text);

}  // namespace varnel::bot::script
