// The string, table and utf8 functions of a recipe's Lua state that loop
// over their input or build a result, in versions of our own, and Lua's
// others that take a text or a table behind a look at the stop. Lua's own
// run in C without a hook, so a pattern that backtracks or a loop over 2^62
// places never saw the bot's stop; and they build their results in buffers
// that Lua allocates without collecting first, so garbage not yet collected
// counted against the recipe's limit. Ours look at the stop flag as they go
// and allocate through the state's allocator with a full collection before
// a refusal stands; their results, argument checks and error texts are
// Lua's.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include <lua.hpp>

namespace varnel::bot::script {

// Work over a long text or chunk looks at the stop flag at least once in
// this many bytes.
inline constexpr size_t kScanPerLook = size_t(1) << 20;

// Puts them in the `string`, `table` and `utf8` tables of `L`, in place of
// Lua's; `stop` outlives the state.
void install_library(lua_State* L, const std::atomic<bool>& stop);

// Raises "bot arrêté" once `stop` is set.
void check_stop(lua_State* L, const std::atomic<bool>& stop);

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

}  // namespace varnel::bot::script
