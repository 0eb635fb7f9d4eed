// Lua is Debian's C++ build: its errors are C++ exceptions that unwind our
// frames and run their destructors, so a bot function may hold locks and
// strings while it raises. The other way round, no C++ exception may cross
// into Lua: every bot function catches at its boundary and raises a Lua
// error instead; nothing catches all exceptions around a Lua call, which
// would swallow Lua's own.
#include "bot/script.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <lua.hpp>
#include <malloc.h>

#include "bot/llm.h"
#include "bot/regular_file.h"
#include "bot/script_library.h"
#include "bot/texts.h"
#include "core/log.h"
#include "core/text.h"

namespace varnel::bot::script {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using frame::Frame;
using frame::FrameRef;

// Instructions between two looks at the stop flag. A look costs a few
// percent of a plain loop's time at this period; what runs between two is
// at most this many instructions, of which a few may be slow (comparing two
// long strings, a library call over a long text).
constexpr int kHookPeriod = 100;
constexpr auto kSleepSlice = 20ms;
constexpr auto kPauseSlice = 50ms;
constexpr auto kFrameSlice = 100ms;
constexpr int64_t kInstructionPoll = 100;
constexpr uint8_t kContentThreshold = 16;
constexpr uint32_t kDefaultCell = 8;
constexpr const char* kImageType = "Image";
constexpr const char* kChunkName = "=recette";
// Lua's own text for a memory error.
constexpr std::string_view kLuaMemoryError = "not enough memory";

std::atomic<uint64_t> g_live_images{0};
std::atomic<uint64_t> g_peak_images{0};

// What the recipe states of the process hold in all, as they reserved it in
// grants of kGrant bytes: a state reserves before it grows past its grants,
// gives back what it no longer uses, and gives back the rest once it is
// closed. A recipe started while a stopped one is still being freed counts
// what that one holds, so the two together stay within one limit.
std::atomic<size_t> g_granted{0};
constexpr size_t kGrant = size_t(1) << 20;
// How often a state that waits for another's memory looks again.
constexpr auto kMemoryPoll = 10ms;
// A state that held less leaves too little in the C library's arenas to be
// worth giving back to the system at its end (which costs a walk of every
// arena under its lock).
constexpr size_t kGiveBackAbove = size_t(64) << 20;

// What a recipe's state holds, against its limit: Lua's allocations and the
// pictures its Images and template cache hold; touched only by the thread
// that runs the state.
struct Memory {
  size_t limit = kMemoryLimit;
  size_t used = 0;
  size_t granted = 0;  // this state's part of g_granted, at least `used`
  bool refused = false;  // some allocation was refused
  // While the recipe runs, the bot's stop flag: once it is set no
  // allocation grows, so whatever the recipe is doing fails at its next
  // one, and a C function that allocates as it goes ends with it.
  const std::atomic<bool>* stop = nullptr;
  // How long a growth that only the other states' memory stands in the
  // way of waits for them to give it back; none after one wait in vain.
  std::chrono::steady_clock::duration patience{};
  // The last two growths refused for the other states' memory, since the
  // last one granted.
  std::array<size_t, 2> refused_for_others{};

  // Set once the state is closing: its grants stay until everything is
  // freed and given back to the system (see ~Memory).
  bool closing = false;
  size_t most_granted = 0;

  Memory() = default;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  // What Lua freed stays with the C library, in the arena of the thread
  // that freed it, where no other thread's allocations find it: a recipe
  // started right after a stop grows in an arena of its own while the
  // stopped one's still holds everything. So a state that held much gives
  // it back to the system before the next recipe may take its grants.
  ~Memory() {
    if (most_granted >= kGiveBackAbove) malloc_trim(0);
    g_granted.fetch_sub(granted);
  }

  // Whether `more` bytes fit, reserving what they need. A refusal that
  // only the other states' memory makes comes at once the first time, so
  // that the caller collects its own garbage first; when the same growth is
  // asked again it waits, while the recipe runs, for the others to give
  // theirs back.
  [[nodiscard]] bool room_for(size_t more) {
    if (used > limit || more > limit - used) return false;
    const size_t wanted = used + more;
    if (wanted <= granted) return true;
    const size_t grant = (wanted - granted + kGrant - 1) / kGrant * kGrant;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    size_t total = g_granted.load();
    while (true) {
      if (total - granted <= limit - wanted) {
        if (!g_granted.compare_exchange_weak(total, total + grant)) continue;
        granted += grant;
        most_granted = std::max(most_granted, granted);
        refused_for_others = {};
        return true;
      }
      if (std::ranges::find(refused_for_others, more) == refused_for_others.end()) {
        refused_for_others = {more, refused_for_others[0]};
        return false;
      }
      if (!stop || stop->load() || patience <= patience.zero()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + patience;
      if (now >= *deadline) {
        patience = patience.zero();
        return false;
      }
      std::this_thread::sleep_for(kMemoryPoll);
      total = g_granted.load();
    }
  }

  // Reserves the first grant, for the state's creation, which has no
  // second try of its own: waits as a growth asked twice does, so that a
  // recipe started right after a stop that filled the limit gets going
  // once the stopped one has given its memory back.
  [[nodiscard]] bool reserve_first() { return room_for(kGrant) || room_for(kGrant); }

  // Gives back the grants past the one above what is used.
  void trim() {
    if (closing || granted <= used + 2 * kGrant) return;
    const size_t keep = (used + kGrant - 1) / kGrant * kGrant + kGrant;
    g_granted.fetch_sub(granted - keep);
    granted = keep;
  }
};

// A picture the recipe holds, counted once against its limit for as long
// as an Image or the template cache holds it. The run, not the Image, owns
// the reference, so that it goes with the run even when Lua cannot run a
// finaliser at the state's close.
struct Held {
  FrameRef frame;
  uint32_t holders = 0;
};

// What one run's functions share.
struct Run {
  // First, so that it goes last: its grants go back once the pictures
  // below are gone too.
  Memory memory;
  std::shared_ptr<Shared> shared;
  core::TimeSource::Instant start;
  std::mutex instruction_mutex;
  uint64_t instruction_seen = 0;
  std::mutex frame_mutex;
  uint64_t frame_seen = 0;
  std::mutex template_mutex;
  // By file: the names "x", "./x" and ".//x" are one picture.
  std::map<std::string, FrameRef> templates;
  std::unordered_map<const Frame*, Held> pictures;
  std::mutex llm_mutex;
  llm::Llm llm;
  fs::path dir;
  fs::path captures;
  Limits limits;
};

Run& run_of(lua_State* L) { return **static_cast<Run**>(lua_getextraspace(L)); }

// Lua's allocator with a ceiling: an allocation that would take the state
// past its limit fails, which Lua raises as a memory error. Shrinking and
// freeing always succeed.
void* limited_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto& memory = *static_cast<Memory*>(ud);
  const size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    memory.used -= old;
    memory.trim();
    return nullptr;
  }
  if (nsize > old && ((memory.stop && memory.stop->load(std::memory_order_relaxed)) || !memory.room_for(nsize - old))) {
    memory.refused = true;
    return nullptr;
  }
  void* moved = std::realloc(ptr, nsize);
  if (moved) {
    memory.used = memory.used - old + nsize;
    if (nsize < old) memory.trim();
  }
  return moved;
}

// ---- Raising

[[noreturn]] void raise(lua_State* L, std::string_view text) {
  lua_pushlstring(L, text.data(), text.size());
  lua_error(L);
  std::abort();  // lua_error does not return
}

void check(lua_State* L, const core::Status& status) {
  if (!status) raise(L, status.error().outermost());
}

// The boundary between Lua and a bot function.
template <int (*F)(lua_State*)>
int bounded(lua_State* L) {
  std::string failure;
  try {
    return F(L);
  } catch (const std::bad_alloc&) {
    failure = "mémoire insuffisante";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  lua_pushstring(L, failure.c_str());
  failure = {};
  return lua_error(L);
}

// ---- Arguments

struct Form {
  const char* name;
  const char* expected;
};

[[noreturn]] void bad_arguments(lua_State* L, const Form& form) {
  raise(L, fmt::format(fmt::runtime(texts::kBadArguments), form.name, form.expected));
}

std::string_view text_arg(lua_State* L, int i, const Form& form) {
  if (lua_type(L, i) != LUA_TSTRING) bad_arguments(L, form);
  size_t size = 0;
  const char* data = lua_tolstring(L, i, &size);
  return {data, size};
}

int64_t int_arg(lua_State* L, int i, const Form& form) {
  if (lua_type(L, i) != LUA_TNUMBER) bad_arguments(L, form);
  int is_integer = 0;
  const lua_Integer value = lua_tointegerx(L, i, &is_integer);
  if (!is_integer) bad_arguments(L, form);
  return value;
}

double number_arg(lua_State* L, int i, const Form& form) {
  if (lua_type(L, i) != LUA_TNUMBER) bad_arguments(L, form);
  return lua_tonumber(L, i);
}

// An Image: a picture the run holds (none once finalised).
struct Img {
  const Frame* frame = nullptr;
};

const Frame& image_arg(lua_State* L, int i, const Form& form) {
  auto* img = static_cast<Img*>(luaL_testudata(L, i, kImageType));
  if (!img || !img->frame) bad_arguments(L, form);
  return *img->frame;
}

void want_count(lua_State* L, int count, const Form& form) {
  if (lua_gettop(L) != count) bad_arguments(L, form);
}

// ---- Pictures against the limit

// Room for `bytes` more under the limit, after a full collection when they
// do not fit at once (garbage Images give their pictures back); Lua's memory
// error when they still do not.
bool fits(lua_State* L, size_t bytes) {
  Run& run = run_of(L);
  if (run.memory.room_for(bytes)) return true;
  lua_gc(L, LUA_GCCOLLECT, 0);
  if (run.memory.room_for(bytes)) return true;
  run.memory.refused = true;
  return false;
}

void make_room(lua_State* L, size_t bytes) {
  check_stop(L, run_of(L).shared->stop);
  if (!fits(L, bytes)) raise(L, kLuaMemoryError);
}

// Memory that a function builds outside Lua, counted against the recipe's
// limit while the function holds it.
class Counted {
 public:
  explicit Counted(lua_State* L) : L_(L) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    Memory& memory = run_of(L_).memory;
    memory.used -= bytes_;
    memory.trim();
  }
  // Counts `more` bytes, or says that they do not fit.
  [[nodiscard]] bool add(size_t more) {
    if (!fits(L_, more)) return false;
    run_of(L_).memory.used += more;
    bytes_ += more;
    return true;
  }
  // The same, raising Lua's memory error when they do not fit.
  void add_or_raise(size_t more) {
    check_stop(L_, run_of(L_).shared->stop);
    if (!add(more)) raise(L_, kLuaMemoryError);
  }

 private:
  lua_State* L_;
  size_t bytes_ = 0;
};

// One more holder of `frame`; the first one counts its pixels.
void hold(lua_State* L, const FrameRef& frame) {
  Run& run = run_of(L);
  if (auto found = run.pictures.find(frame.get()); found != run.pictures.end()) {
    ++found->second.holders;
    return;
  }
  const size_t bytes = frame->data().size();
  make_room(L, bytes);
  // The collection may have run a finaliser that took the same picture.
  auto [entry, added] = run.pictures.try_emplace(frame.get(), Held{frame, 0});
  if (added) run.memory.used += bytes;
  ++entry->second.holders;
}

void release(Run& run, const Frame* frame) {
  auto found = run.pictures.find(frame);
  if (found == run.pictures.end() || --found->second.holders > 0) return;
  run.memory.used -= frame->data().size();
  run.pictures.erase(found);
  run.memory.trim();
}

// The reference the run holds for an Image's picture.
FrameRef held_ref(lua_State* L, const Frame& frame) { return run_of(L).pictures.at(&frame).frame; }

// ---- Results

void push_image(lua_State* L, FrameRef frame) {
  const int kib = int(std::min<size_t>(frame->data().size() / 1024, INT32_MAX));
  auto* img = new (lua_newuserdatauv(L, sizeof(Img), 0)) Img{};
  luaL_setmetatable(L, kImageType);
  hold(L, frame);
  img->frame = frame.get();
  const uint64_t alive = ++g_live_images;
  uint64_t peak = g_peak_images.load();
  while (alive > peak && !g_peak_images.compare_exchange_weak(peak, alive)) {
  }
  // Lua counts only the handle; the pixels are ours to tell it about.
  lua_gc(L, LUA_GCSTEP, kib);
}

void push_new_image(lua_State* L, Frame frame) { push_image(L, std::make_shared<const Frame>(std::move(frame))); }

void push_rgb(lua_State* L, frame::Rgb rgb) {
  lua_createtable(L, 3, 0);
  lua_pushinteger(L, rgb.r);
  lua_rawseti(L, -2, 1);
  lua_pushinteger(L, rgb.g);
  lua_rawseti(L, -2, 2);
  lua_pushinteger(L, rgb.b);
  lua_rawseti(L, -2, 3);
}

void set_int(lua_State* L, const char* key, lua_Integer value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}

// ---- The pad

void press_button(Shared& shared, const Button& b) {
  shared.change_pad([&](input::PadState& pad) {
    switch (b.trigger) {
      case Button::Trigger::Left: pad.left_trigger = 255; break;
      case Button::Trigger::Right: pad.right_trigger = 255; break;
      case Button::Trigger::None: pad.buttons |= b.bit; break;
    }
  });
}

void release_button(Shared& shared, const Button& b) {
  shared.change_pad([&](input::PadState& pad) {
    switch (b.trigger) {
      case Button::Trigger::Left: pad.left_trigger = 0; break;
      case Button::Trigger::Right: pad.right_trigger = 0; break;
      case Button::Trigger::None: pad.buttons &= uint16_t(~b.bit); break;
    }
  });
}

Button button_arg(lua_State* L, int i, const Form& form) {
  auto found = button(text_arg(L, i, form));
  if (!found) raise(L, found.error().outermost());
  return *found;
}

// ---- Bot functions, in the order they are registered

int f_press(lua_State* L) {
  const Form form{"press", "bouton, ms"};
  want_count(L, 2, form);
  const Button b = button_arg(L, 1, form);
  const int64_t ms = int_arg(L, 2, form);
  Shared& shared = *run_of(L).shared;
  check(L, guard(shared));
  press_button(shared, b);
  const auto slept = sleep(shared, ms);
  release_button(shared, b);
  check(L, slept);
  return 0;
}

int f_hold(lua_State* L) {
  const Form form{"hold", "bouton"};
  want_count(L, 1, form);
  const Button b = button_arg(L, 1, form);
  Shared& shared = *run_of(L).shared;
  check(L, guard(shared));
  press_button(shared, b);
  return 0;
}

int f_release(lua_State* L) {
  const Form form{"release", "bouton"};
  want_count(L, 1, form);
  release_button(*run_of(L).shared, button_arg(L, 1, form));
  return 0;
}

int f_release_all(lua_State* L) {
  want_count(L, 0, {"release_all", "aucun"});
  run_of(L).shared->change_pad([](input::PadState& pad) { pad = {}; });
  return 0;
}

int f_stick(lua_State* L) {
  const Form form{"stick", "x, y"};
  want_count(L, 2, form);
  const int16_t x = stick_axis(number_arg(L, 1, form));
  const int16_t y = stick_axis(number_arg(L, 2, form));
  Shared& shared = *run_of(L).shared;
  check(L, guard(shared));
  shared.change_pad([&](input::PadState& pad) {
    pad.left_x = x;
    pad.left_y = y;
  });
  return 0;
}

int f_gestures(lua_State* L) {
  want_count(L, 0, {"gestures", "aucun"});
  const auto list = run_of(L).shared->gestures();
  lua_createtable(L, int(list.size()), 0);
  for (size_t i = 0; i < list.size(); ++i) {
    lua_pushlstring(L, list[i].name.data(), list[i].name.size());
    lua_rawseti(L, -2, lua_Integer(i + 1));
  }
  return 1;
}

std::string gesture_key(std::string_view name) {
  std::string key(core::trim_unicode(name));
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return key;
}

int f_gesture(lua_State* L) {
  const Form form{"gesture", "nom"};
  want_count(L, 1, form);
  const std::string_view asked = text_arg(L, 1, form);
  Shared& shared = *run_of(L).shared;
  const std::string key = gesture_key(asked);
  std::optional<Gesture> found;
  for (auto& gesture : shared.gestures()) {
    if (gesture_key(gesture.name) == key) {
      found = std::move(gesture);
      break;
    }
  }
  if (!found) {
    shared.say(fmt::format(fmt::runtime(texts::kUnknownGesture), asked));
    lua_pushboolean(L, 0);
    return 1;
  }
  check(L, guard(shared));
  shared.say(fmt::format(fmt::runtime(texts::kGesturePlayed), found->name, found->length_ms));
  core::Status replay;
  uint32_t last = 0;
  for (const auto& sample : found->track) {
    replay = sleep(shared, sample.time_ms >= last ? int64_t(sample.time_ms - last) : 0);
    if (!replay) break;
    shared.change_pad([&](input::PadState& pad) {
      pad = {sample.buttons, sample.left_x, sample.left_y, sample.right_x, sample.right_y, sample.left_trigger,
             sample.right_trigger};
    });
    last = std::max(last, sample.time_ms);
  }
  if (replay) replay = sleep(shared, found->length_ms >= last ? int64_t(found->length_ms - last) : 0);
  shared.change_pad([](input::PadState& pad) { pad = {}; });
  check(L, replay);
  lua_pushboolean(L, 1);
  return 1;
}

int f_wait(lua_State* L) {
  const Form form{"wait", "ms"};
  want_count(L, 1, form);
  check(L, sleep(*run_of(L).shared, int_arg(L, 1, form)));
  return 0;
}

int f_now(lua_State* L) {
  want_count(L, 0, {"now", "aucun"});
  Run& run = run_of(L);
  const auto elapsed = run.shared->clock().now() - run.start;
  lua_pushinteger(L, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return 1;
}

int f_log(lua_State* L) {
  const Form form{"log", "texte"};
  want_count(L, 1, form);
  run_of(L).shared->say(text_arg(L, 1, form));
  return 0;
}

int f_instruction(lua_State* L) {
  want_count(L, 0, {"instruction", "aucun"});
  Run& run = run_of(L);
  auto [text, count] = run.shared->instruction();
  {
    std::lock_guard lock(run.instruction_mutex);
    run.instruction_seen = count;
  }
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int f_has_new_instruction(lua_State* L) {
  want_count(L, 0, {"has_new_instruction", "aucun"});
  Run& run = run_of(L);
  const uint64_t count = run.shared->instruction().second;
  std::lock_guard lock(run.instruction_mutex);
  lua_pushboolean(L, run.instruction_seen < count);
  return 1;
}

int f_wait_instruction(lua_State* L) {
  want_count(L, 0, {"wait_instruction", "aucun"});
  Run& run = run_of(L);
  while (true) {
    auto [text, count] = run.shared->instruction();
    {
      std::lock_guard lock(run.instruction_mutex);
      if (run.instruction_seen < count) {
        run.instruction_seen = count;
        lua_pushlstring(L, text.data(), text.size());
        return 1;
      }
    }
    check(L, sleep(*run.shared, kInstructionPoll));
  }
}

int f_set_model(lua_State* L) {
  const Form form{"set_model", "nom"};
  want_count(L, 1, form);
  const std::string_view name = text_arg(L, 1, form);
  Run& run = run_of(L);
  std::lock_guard lock(run.llm_mutex);
  run.llm.model = std::string(name);
  return 0;
}

// The JSON value at the first "{" or "[" of `text`, pushed (nil when there
// is none). The reader keeps a copy of the text or number it is reading,
// which may be as long as the text: counted meanwhile.
bool json_value(lua_State* L, std::string_view text) {
  Counted reader(L);
  reader.add_or_raise(text.size());
  return push_json(L, text, run_of(L).shared->stop);
}

// The model's questions.
int ask_with(lua_State* L, std::string_view system, std::string_view prompt, const Frame* image) {
  Run& run = run_of(L);
  Counted built(L);
  const llm::Reserve reserve = [&](size_t bytes) -> core::Status {
    if (!built.add(bytes)) return core::fail(kLuaMemoryError);
    return {};
  };
  auto answer = llm::ask(*run.shared, run.llm_mutex, run.llm, system, prompt, image, reserve);
  if (!answer) raise(L, answer.error().outermost());
  lua_pushlstring(L, answer->data(), answer->size());
  return 1;
}

int f_ask(lua_State* L) {
  const Form form{"ask", "question | question, image | système, question, image"};
  switch (lua_gettop(L)) {
    case 1: return ask_with(L, {}, text_arg(L, 1, form), nullptr);
    case 2: return ask_with(L, {}, text_arg(L, 1, form), &image_arg(L, 2, form));
    case 3: return ask_with(L, text_arg(L, 1, form), text_arg(L, 2, form), &image_arg(L, 3, form));
    default: bad_arguments(L, form);
  }
}

int f_ask_json(lua_State* L) {
  const Form form{"ask_json", "question, image | système, question, image"};
  const int n = lua_gettop(L);
  if (n != 2 && n != 3) bad_arguments(L, form);
  const std::string_view system = n == 3 ? text_arg(L, 1, form) : std::string_view();
  const std::string_view prompt = text_arg(L, n - 1, form);
  const Frame& image = image_arg(L, n, form);
  ask_with(L, system, prompt, &image);
  size_t size = 0;
  const char* data = lua_tolstring(L, -1, &size);
  const std::string_view answer(data, size);
  if (!json_value(L, answer) && n == 3) {
    std::string line = core::with_error_field(texts::kNoJsonInAnswer, answer);
    line.replace(std::string_view(texts::kNoJsonInAnswer).size(), std::string_view(" error=").size(), " text=");
    core::logger("bot")->info(line);
  }
  return 1;
}

int f_parse_json(lua_State* L) {
  const Form form{"parse_json", "texte"};
  want_count(L, 1, form);
  json_value(L, text_arg(L, 1, form));
  return 1;
}

int f_frame(lua_State* L) {
  want_count(L, 0, {"frame", "aucun"});
  Run& run = run_of(L);
  Shared& shared = *run.shared;
  check(L, guard(shared));
  uint64_t seen = 0;
  {
    std::lock_guard lock(run.frame_mutex);
    seen = run.frame_seen;
  }
  FrameRef next = shared.next_frame(seen, shared.clock().now() + run.limits.frame_wait, kFrameSlice);
  if (!next) {
    if (shared.stop.load()) raise(L, texts::kStopped);
    raise(L, fmt::format(fmt::runtime(texts::kNoFrame), run.limits.frame_wait.count()));
  }
  {
    std::lock_guard lock(run.frame_mutex);
    run.frame_seen = next->number();
  }
  push_image(L, std::move(next));
  return 1;
}

int f_template(lua_State* L) {
  const Form form{"template", "nom"};
  want_count(L, 1, form);
  const std::string name(text_arg(L, 1, form));
  check(L, check_image_name(name));
  Run& run = run_of(L);
  const fs::path file = (run.dir / (name + ".png")).lexically_normal();
  const std::string key = file.string();
  FrameRef found;
  {
    std::lock_guard lock(run.template_mutex);
    if (auto cached = run.templates.find(key); cached != run.templates.end()) found = cached->second;
  }
  if (!found) {
    auto loaded = Frame::load_png(file, &run.shared->stop);
    if (!loaded) raise(L, loaded.error().outermost());
    found = std::make_shared<const Frame>(std::move(*loaded));
    // The cache is a holder of its own, for the rest of the run. The lock
    // is not held meanwhile: making room may run a finaliser that asks for
    // a template too.
    hold(L, found);
    std::lock_guard lock(run.template_mutex);
    auto [entry, added] = run.templates.try_emplace(key, found);
    if (!added) {
      release(run, found.get());
      found = entry->second;
    }
  }
  push_image(L, std::move(found));
  return 1;
}

// Image properties.
int image_index(lua_State* L) {
  auto* img = static_cast<Img*>(luaL_checkudata(L, 1, kImageType));
  if (!img->frame || lua_type(L, 2) != LUA_TSTRING) {
    lua_pushnil(L);
    return 1;
  }
  const std::string_view key = lua_tostring(L, 2);
  if (key == "width") {
    lua_pushinteger(L, img->frame->width());
  } else if (key == "height") {
    lua_pushinteger(L, img->frame->height());
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int image_newindex(lua_State* L) {
  const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "?";
  raise(L, fmt::format(fmt::runtime(texts::kReadOnly), key));
}

int image_gc(lua_State* L) {
  auto* img = static_cast<Img*>(luaL_checkudata(L, 1, kImageType));
  if (img->frame) {
    release(run_of(L), std::exchange(img->frame, nullptr));
    --g_live_images;
  }
  return 0;
}

int image_tostring(lua_State* L) {
  auto* img = static_cast<Img*>(luaL_checkudata(L, 1, kImageType));
  const std::string text =
      img->frame ? fmt::format("Image {}x{}", img->frame->width(), img->frame->height()) : std::string("Image");
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int f_rgb(lua_State* L) {
  const Form form{"rgb", "image, x, y"};
  want_count(L, 3, form);
  const Frame& img = image_arg(L, 1, form);
  push_rgb(L, img.at(to_u32(int_arg(L, 2, form)), to_u32(int_arg(L, 3, form))));
  return 1;
}

int f_mean(lua_State* L) {
  const Form form{"mean", "image, x, y, w, h"};
  want_count(L, 5, form);
  const Frame& img = image_arg(L, 1, form);
  const auto& stop = run_of(L).shared->stop;
  const auto mean = img.mean(to_u32(int_arg(L, 2, form)), to_u32(int_arg(L, 3, form)), to_u32(int_arg(L, 4, form)),
                             to_u32(int_arg(L, 5, form)), &stop);
  check_stop(L, stop);
  push_rgb(L, mean);
  return 1;
}

// A crop of `img`: the picture itself when the rectangle holds all of it,
// else a new one, made once there is room for it.
void push_cropped(lua_State* L, const Frame& img, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const uint32_t x0 = std::min(x, img.width());
  const uint32_t y0 = std::min(y, img.height());
  const uint32_t cw = std::min(w, img.width() - x0);
  const uint32_t ch = std::min(h, img.height() - y0);
  if (cw == img.width() && ch == img.height()) {
    push_image(L, held_ref(L, img));
    return;
  }
  make_room(L, size_t(cw) * ch * 3);
  const auto& stop = run_of(L).shared->stop;
  Frame cropped = img.crop(x0, y0, cw, ch, &stop);
  check_stop(L, stop);
  push_new_image(L, std::move(cropped));
}

int f_content(lua_State* L) {
  const Form form{"content", "image"};
  want_count(L, 1, form);
  const Frame& img = image_arg(L, 1, form);
  const auto& stop = run_of(L).shared->stop;
  const auto box = img.content_box(kContentThreshold, &stop);
  check_stop(L, stop);
  push_cropped(L, img, box.x, box.y, box.w, box.h);
  return 1;
}

int f_scaled(lua_State* L) {
  const Form form{"scaled", "image, largeur"};
  want_count(L, 2, form);
  const Frame& img = image_arg(L, 1, form);
  const uint32_t width = to_u32(int_arg(L, 2, form));
  // Pictures are never enlarged: one scaled to its own size or more is
  // itself.
  if (width == 0 || width >= img.width()) {
    push_image(L, held_ref(L, img));
    return 1;
  }
  const uint64_t height = std::max<uint64_t>(1, uint64_t(img.height()) * width / img.width());
  make_room(L, size_t(width) * height * 3);
  const auto& stop = run_of(L).shared->stop;
  Frame scaled = img.scaled(width, &stop);
  check_stop(L, stop);
  push_new_image(L, std::move(scaled));
  return 1;
}

int f_crop(lua_State* L) {
  const Form form{"crop", "image, x, y, w, h"};
  want_count(L, 5, form);
  const Frame& img = image_arg(L, 1, form);
  push_cropped(L, img, to_u32(int_arg(L, 2, form)), to_u32(int_arg(L, 3, form)), to_u32(int_arg(L, 4, form)),
               to_u32(int_arg(L, 5, form)));
  return 1;
}

int f_blobs(lua_State* L) {
  const Form form{"blobs", "image, r, g, b, tolérance[, cellule]"};
  const int n = lua_gettop(L);
  if (n != 5 && n != 6) bad_arguments(L, form);
  const Frame& img = image_arg(L, 1, form);
  const frame::Rgb colour{to_channel(int_arg(L, 2, form)), to_channel(int_arg(L, 3, form)),
                          to_channel(int_arg(L, 4, form))};
  const uint8_t tolerance = to_channel(int_arg(L, 5, form));
  const uint32_t cell = n == 6 ? to_u32(int_arg(L, 6, form)) : kDefaultCell;
  const auto& stop = run_of(L).shared->stop;
  const auto found = img.blobs(colour, tolerance, cell, &stop);
  check_stop(L, stop);
  lua_createtable(L, int(found.size()), 0);
  for (size_t i = 0; i < found.size(); ++i) {
    const auto& b = found[i];
    lua_createtable(L, 0, 7);
    set_int(L, "x", b.x);
    set_int(L, "y", b.y);
    set_int(L, "w", b.w);
    set_int(L, "h", b.h);
    set_int(L, "cx", b.x + b.w / 2);
    set_int(L, "cy", b.y + b.h / 2);
    set_int(L, "cells", b.cells);
    lua_rawseti(L, -2, lua_Integer(i + 1));
  }
  return 1;
}

int f_find(lua_State* L) {
  const Form form{"find", "image, modèle"};
  want_count(L, 2, form);
  const Frame& img = image_arg(L, 1, form);
  const Frame& tpl = image_arg(L, 2, form);
  const auto& stop = run_of(L).shared->stop;
  const auto match = img.find(tpl, &stop);
  check_stop(L, stop);
  if (!match) {
    lua_pushnil(L);
    return 1;
  }
  lua_createtable(L, 0, 5);
  set_int(L, "x", match->x);
  set_int(L, "y", match->y);
  set_int(L, "cx", match->x + tpl.width() / 2);
  set_int(L, "cy", match->y + tpl.height() / 2);
  lua_pushnumber(L, match->score);
  lua_setfield(L, -2, "score");
  return 1;
}

int f_save(lua_State* L) {
  const Form form{"save", "image, nom"};
  want_count(L, 2, form);
  const Frame& img = image_arg(L, 1, form);
  const std::string name(text_arg(L, 2, form));
  check(L, check_image_name(name));
  Run& run = run_of(L);
  const fs::path path = run.captures / (name + ".png");
  if (auto saved = img.save_png(path, &run.shared->stop); !saved) raise(L, saved.error().outermost());
  run.shared->say(fmt::format(fmt::runtime(texts::kImageSaved), path.string()));
  return 0;
}

// ---- The engine's own functions, narrowed

int f_print(lua_State* L) {
  const int n = lua_gettop(L);
  Buffer buffer(L, run_of(L).shared->stop);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) buffer.add('\t');
    luaL_tolstring(L, i, nullptr);
    buffer.add_top();
  }
  buffer.push();
  size_t size = 0;
  const char* text = lua_tolstring(L, -1, &size);
  run_of(L).shared->say(std::string_view(text, size));
  return 0;
}

// Where `load` reads a chunk from: the text given, or the pieces the
// function given returns, kept in the slot `kPieceSlot` while read.
struct ChunkReader {
  const std::atomic<bool>* stop;
  bool from_function = false;
  const char* piece = nullptr;
  size_t left = 0;
};

constexpr int kPieceSlot = 5;

// Hands the parser a long piece a slice at a time, with a look at the stop
// before each: reading a long chunk takes a while, and Lua's parser never
// calls the hook. Its errors, raised inside the parser, come back from
// lua_load.
const char* read_chunk(lua_State* L, void* data, size_t* size) {
  auto& reader = *static_cast<ChunkReader*>(data);
  check_stop(L, *reader.stop);
  if (reader.left == 0 && reader.from_function) {
    luaL_checkstack(L, 2, "too many nested functions");
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      *size = 0;
      return nullptr;
    }
    if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
    lua_replace(L, kPieceSlot);
    reader.piece = lua_tolstring(L, kPieceSlot, &reader.left);
  }
  // An empty piece ends the chunk, as Lua's reader of a function does.
  *size = std::min(reader.left, kScanPerLook);
  const char* slice = reader.piece;
  reader.piece += *size;
  reader.left -= *size;
  return *size > 0 ? slice : nullptr;
}

// Lua names a text chunk by the text itself, which it measures, copies and
// compares whole at every load, while all that ever shows of a name is its
// short form, as the place in a message ("[string \"x = 1...\"]:1:"). A
// long text is named by that form, made here as Lua makes it, so that every
// message reads the same. Only the text before its first NUL names it.
constexpr size_t kLongChunkName = 256;

std::string chunk_name(lua_State* L, const char* text, size_t length) {
  if (length < kLongChunkName) return text;
  size_t name_length = length;
  for (size_t from = 0; from < length; from += kScanPerLook) {
    check_stop(L, run_of(L).shared->stop);
    const size_t slice = std::min(kScanPerLook, length - from);
    if (const void* nul = std::memchr(text + from, '\0', slice)) {
      name_length = size_t(static_cast<const char*>(nul) - text);
      break;
    }
  }
  const std::string_view name(text, name_length);
  constexpr std::string_view kMore = "...";
  constexpr size_t kRoom = LUA_IDSIZE - 1;  // and the NUL
  if (name.starts_with('=')) {
    return std::string(name.substr(0, kRoom + 1));
  }
  if (name.starts_with('@')) {
    if (name.size() <= kRoom + 1) return "=" + std::string(name.substr(1));
    return "=" + std::string(kMore) + std::string(name.substr(name.size() - (kRoom - kMore.size())));
  }
  constexpr std::string_view kBefore = "[string \"";
  constexpr std::string_view kAfter = "\"]";
  const size_t room = kRoom - kBefore.size() - kMore.size() - kAfter.size();
  const size_t line = name.substr(0, room + 1).find('\n');
  std::string shown = "=" + std::string(kBefore);
  if (name.size() < room && line == std::string_view::npos) {
    shown += name;
  } else {
    shown += name.substr(0, std::min(line, room));
    shown += kMore;
  }
  return shown += kAfter;
}

// `load` as Lua's, of text only whatever mode the script asks for.
int f_load(lua_State* L) {
  ChunkReader reader{&run_of(L).shared->stop};
  size_t length = 0;
  const char* text = lua_tolstring(L, 1, &length);
  // An environment passed as nil differs from none.
  const int env = lua_isnone(L, 4) ? 0 : 4;
  std::string name;
  if (text) {
    name = lua_isnoneornil(L, 2) ? chunk_name(L, text, length) : luaL_checkstring(L, 2);
    reader.piece = text;
    reader.left = length;
  } else {
    name = luaL_optstring(L, 2, "=(load)");
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, kPieceSlot);
    reader.from_function = true;
  }
  const int status = lua_load(L, read_chunk, &reader, name.c_str(), "t");
  check_stop(L, *reader.stop);
  if (status != LUA_OK) {
    luaL_pushfail(L);
    lua_insert(L, -2);
    return 2;
  }
  if (env != 0) {
    lua_pushvalue(L, env);
    if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);
  }
  return 1;
}

// Whether `path` is `folder` or lies below it, both already canonical: a
// whole-component prefix test.
bool lies_inside(const fs::path& folder, const fs::path& path) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// A recipe reaches files only inside its own folder: a path template's
// candidate is taken relative to that folder and counts only when, links
// and ".." resolved, it is a regular file there. Whatever else the recipe
// names is answered as absent, whether it exists or not.
std::optional<fs::path> recipe_file(const fs::path& dir, const std::string& candidate) {
  if (candidate.empty() || candidate.find('\0') != std::string::npos) return std::nullopt;
  std::error_code a, b;
  const fs::path folder = fs::canonical(dir.empty() ? fs::path(".") : dir, a);
  const fs::path file = fs::canonical(folder / candidate, b);
  if (a || b || !lies_inside(folder, file) || file == folder) return std::nullopt;
  std::error_code c;
  if (!fs::is_regular_file(file, c)) return std::nullopt;
  return file;
}

// A longer path names no file the system opens.
constexpr size_t kLongestPath = PATH_MAX;

// Adds a text that may be as long as the recipe's memory, a slice at a time
// (each slice looks at the stop).
void add_slices(Buffer& b, std::string_view text) {
  for (size_t from = 0; from < text.size(); from += kScanPerLook) b.add(text.substr(from, kScanPerLook));
}

// package.searchpath(name, path [, sep [, rep]]), answering only for files
// inside the recipe folder. Leaves the file found, or nil and the places
// tried, as Lua's does. Each candidate and the list of places tried are
// built in the recipe's memory, with a look at the stop as they grow: a
// long name in many templates makes gigabytes of them.
int search_path(lua_State* L, const char* name, const char* path, const char* sep, const char* rep) {
  const std::atomic<bool>& stop = run_of(L).shared->stop;
  check_stop(L, stop);
  const std::string_view wanted = *sep ? luaL_gsub(L, name, sep, rep) : name;
  const fs::path& dir = run_of(L).dir;
  Buffer tried(L, stop);
  std::string_view templates = path;
  while (!templates.empty()) {
    check_stop(L, stop);
    const size_t end = std::min(templates.find(*LUA_PATH_SEP), templates.size());
    std::string_view pattern = templates.substr(0, end);
    templates.remove_prefix(std::min(end + 1, templates.size()));
    if (pattern.empty()) continue;
    Buffer candidate(L, stop);
    while (true) {
      const size_t mark = pattern.find(*LUA_PATH_MARK);
      add_slices(candidate, pattern.substr(0, mark));
      if (mark == std::string_view::npos) break;
      add_slices(candidate, wanted);
      pattern.remove_prefix(mark + 1);
    }
    if (candidate.size() <= kLongestPath && recipe_file(dir, std::string(candidate.view()))) {
      candidate.push();
      return 1;
    }
    if (tried.size() > 0) tried.add("\n\t");
    tried.add("no file '");
    add_slices(tried, candidate.view());
    tried.add('\'');
  }
  lua_pushnil(L);
  tried.push();
  return 2;
}

int f_searchpath(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* path = luaL_checkstring(L, 2);
  const char* sep = luaL_optstring(L, 3, ".");
  const char* rep = luaL_optstring(L, 4, LUA_DIRSEP);
  return search_path(L, name, path, sep, rep);
}

// A module's file for the parser, as Lua's loader of files reads one: a
// UTF-8 byte order mark is dropped, and a first line that starts with "#"
// becomes an empty line; a slice at a time, with a look at the stop before
// each read.
struct ModuleReader {
  int fd;
  const std::atomic<bool>* stop;
  int error = 0;  // errno of a failed read
  bool begun = false;
  bool newline_first = false;
  size_t at = 0;
  size_t filled = 0;
  std::vector<char> slice = std::vector<char>(kScanPerLook);

  // More of the file in `slice` from `at`; false at its end or on an error.
  bool fill() {
    at = 0;
    filled = 0;
    while (true) {
      const ssize_t got = ::read(fd, slice.data(), slice.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error = errno;
      if (got <= 0) return false;
      filled = size_t(got);
      return true;
    }
  }
  // The next byte, or -1 at the end.
  int next() {
    if (at == filled && !fill()) return -1;
    return static_cast<unsigned char>(slice[at++]);
  }
  void begin(lua_State* L) {
    begun = true;
    fill();
    if (filled >= 3 && std::memcmp(slice.data(), "\xEF\xBB\xBF", 3) == 0) at = 3;
    if (at == filled || slice[at] != '#') return;
    int c = 0;
    do {
      if (at == filled) check_stop(L, *stop);
      c = next();
    } while (c != -1 && c != '\n');
    // A binary chunk after the comment keeps its first byte first, so that
    // it is refused as one.
    const int first = next();
    if (first != -1) --at;
    newline_first = first != LUA_SIGNATURE[0];
  }
};

// Lua calls it inside its parser, which takes the stop it raises as the
// load's error.
const char* read_module(lua_State* L, void* data, size_t* size) {
  auto& reader = *static_cast<ModuleReader*>(data);
  check_stop(L, *reader.stop);
  *size = 0;
  if (!reader.begun) {
    reader.begin(L);
    if (reader.newline_first) {
      reader.newline_first = false;
      *size = 1;
      return "\n";
    }
  }
  if (reader.at == reader.filled && !reader.fill()) return nullptr;
  *size = reader.filled - reader.at;
  const char* piece = reader.slice.data() + reader.at;
  reader.at = reader.filled;
  return piece;
}

// Loads the module file `file` as text, named as Lua's loader names it;
// Lua's texts for a file it cannot open or read, ours for one that is no
// regular file (a pipe would block the open for ever).
int load_module(lua_State* L, const fs::path& file) {
  const std::string name = "@" + file.string();
  auto opened = open_regular(file);
  if (!opened) {
    if (opened.error() == kNotRegular) {
      const std::string text = not_regular_text(file);
      lua_pushlstring(L, text.data(), text.size());
    } else {
      lua_pushfstring(L, "cannot open %s: %s", file.c_str(), std::strerror(opened.error()));
    }
    return LUA_ERRFILE;
  }
  ModuleReader reader{opened->get(), &run_of(L).shared->stop};
  const int status = lua_load(L, read_module, &reader, name.c_str(), "t");
  check_stop(L, *reader.stop);
  if (reader.error != 0) {
    lua_pop(L, 1);
    lua_pushfstring(L, "cannot read %s: %s", file.c_str(), std::strerror(reader.error));
    return LUA_ERRFILE;
  }
  return status;
}

// `require`'s searcher of Lua files: the path of the package table it was
// made with (not whatever the recipe calls package.searchpath now), in the
// recipe folder only, loaded as text only.
int text_searcher(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  if (lua_getfield(L, lua_upvalueindex(1), "path") != LUA_TSTRING) luaL_error(L, "'package.path' must be a string");
  const char* path = lua_tostring(L, -1);
  if (search_path(L, name, path, ".", LUA_DIRSEP) == 2) return 1;  // the places tried
  const std::string candidate = lua_tostring(L, -1);
  const auto file = recipe_file(run_of(L).dir, candidate);
  if (!file || load_module(L, *file) != LUA_OK)
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, candidate.c_str(),
                      file ? lua_tostring(L, -1) : "?");
  lua_pushlstring(L, candidate.data(), candidate.size());
  return 2;
}

void raise_if_stopped(lua_State* L) {
  if (run_of(L).shared->stop.load()) raise(L, texts::kStopped);
}

// A protected call (pcall, xpcall, coroutine.resume, close) that cannot
// swallow the stop: once the bot stops, its return raises again.
int after_protected(lua_State* L, int, lua_KContext) {
  raise_if_stopped(L);
  return lua_gettop(L);
}

int f_protected(lua_State* L) {
  const int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_callk(L, n, LUA_MULTRET, 0, after_protected);
  return after_protected(L, LUA_OK, 0);
}

void wrap_protected(lua_State* L, int table, const char* name) {
  lua_getfield(L, table, name);
  lua_pushcclosure(L, f_protected, 1);
  lua_setfield(L, table, name);
}

// The function coroutine.wrap gives, as Lua's, and the stop looked at after
// each resume. Ours rather than Lua's called from here: Lua's puts its
// caller's place before the text of an error it passes on, which must be
// the recipe's line, not this frame's. Upvalue: the coroutine.
int resume_wrapped(lua_State* L) {
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  const int n = lua_gettop(L);
  if (!lua_checkstack(co, n)) {
    lua_pushliteral(L, "too many arguments to resume");
  } else {
    lua_xmove(L, co, n);
    int results = 0;
    const int status = lua_resume(co, L, n, &results);
    if (status != LUA_OK && status != LUA_YIELD) {
      lua_xmove(co, L, 1);
    } else if (!lua_checkstack(L, results + 1)) {
      lua_pop(co, results);
      lua_pushliteral(L, "too many results to resume");
    } else {
      lua_xmove(co, L, results);
      raise_if_stopped(L);
      return results;
    }
  }
  int status = lua_status(co);
  if (status != LUA_OK && status != LUA_YIELD) {
    // Dead by an error: its to-be-closed variables are closed now.
    status = lua_resetthread(co);
    lua_xmove(co, L, 1);
  }
  raise_if_stopped(L);
  if (status != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

int f_wrap(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);
  lua_pushcclosure(L, resume_wrapped, 1);
  return 1;
}

// A message handler runs again for an error raised inside it, and Lua runs
// it then with hooks off: once the bot stops, the handler is skipped and the
// error goes on as it is.
int guarded_handler(lua_State* L) {
  if (run_of(L).shared->stop.load()) {
    lua_settop(L, 1);
    return 1;
  }
  const int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, LUA_MULTRET);
  return lua_gettop(L);
}

int f_xpcall(lua_State* L) {
  if (lua_gettop(L) >= 2) {
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, guarded_handler, 1);
    lua_replace(L, 2);
  }
  return f_protected(L);
}

// The registry's weak-keyed table from a script's table to its sentinel, and
// the sentinels' type.
constexpr const char* kSentinels = "varnel.sentinelles";
constexpr const char* kSentinelType = "varnel.sentinelle";

// Lua runs finalisers with hooks off, so an endless one could never be
// stopped; and it runs whatever `__gc` holds when the table is collected,
// not what was there at `setmetatable`. So Lua never finalises a script's
// table itself: each one given a metatable with a `__gc` gets a sentinel of
// ours, kept in a weak-keyed registry table under the script's table, whose
// own finaliser runs the table's `__gc` of that moment in a coroutine, where
// the hook reaches it. Its errors and yields are dropped, as Lua drops a
// finaliser's errors.
int call_finaliser(lua_State* L) {
  lua_call(L, 1, 0);
  return 0;
}

int sentinel_gc(lua_State* L) {
  if (run_of(L).shared->stop.load()) return 0;
  lua_getiuservalue(L, 1, 1);
  const int object = lua_gettop(L);
  // Used up: a `setmetatable` after a resurrection sets another one.
  lua_getfield(L, LUA_REGISTRYINDEX, kSentinels);
  lua_pushvalue(L, object);
  lua_pushnil(L);
  lua_rawset(L, -3);
  if (!lua_getmetatable(L, object)) return 0;
  lua_pushliteral(L, "__gc");
  if (lua_rawget(L, -2) == LUA_TNIL) return 0;
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(co, call_finaliser);
  lua_pushvalue(L, -2);
  lua_pushvalue(L, object);
  lua_xmove(L, co, 2);
  int results = 0;
  (void)lua_resume(co, L, 2, &results);
  return 0;
}

void attach_sentinel(lua_State* L, int object) {
  lua_getfield(L, LUA_REGISTRYINDEX, kSentinels);
  lua_pushvalue(L, object);
  if (lua_rawget(L, -2) == LUA_TNIL) {
    lua_pop(L, 1);
    lua_pushvalue(L, object);
    lua_newuserdatauv(L, 0, 1);
    lua_pushvalue(L, object);
    lua_setiuservalue(L, -2, 1);
    luaL_setmetatable(L, kSentinelType);
    lua_rawset(L, -3);
  } else {
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

// Lua's setmetatable, but a `__gc` goes through a sentinel.
int f_setmetatable(lua_State* L) {
  const int kind = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, kind == LUA_TNIL || kind == LUA_TTABLE, 2, "nil or table");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  lua_pushliteral(L, "__gc");
  const bool finalised = kind == LUA_TTABLE && lua_rawget(L, 2) != LUA_TNIL;
  if (finalised) {
    attach_sentinel(L, 1);
    // Hidden while the metatable is set, so that Lua does not mark the
    // table for its own finalisation; nothing here allocates.
    lua_pushliteral(L, "__gc");
    lua_pushnil(L);
    lua_rawset(L, 2);
    lua_pushvalue(L, 2);
    lua_setmetatable(L, 1);
    lua_pushliteral(L, "__gc");
    lua_pushvalue(L, 3);
    lua_rawset(L, 2);
  } else {
    lua_pushvalue(L, 2);
    lua_setmetatable(L, 1);
  }
  lua_settop(L, 1);
  return 1;
}

void stop_hook(lua_State* L, lua_Debug*) {
  if (!run_of(L).shared->stop.load()) return;
  // From now on every instruction of this thread looks again.
  lua_sethook(L, stop_hook, LUA_MASKCOUNT, 1);
  raise(L, texts::kStopped);
}

struct Entry {
  const char* name;
  lua_CFunction function;
};

void register_functions(lua_State* L, std::initializer_list<Entry> entries) {
  for (const auto& entry : entries) {
    lua_pushcfunction(L, entry.function);
    lua_setglobal(L, entry.name);
  }
}

// Opens the libraries and registers everything; runs protected.
int set_up(lua_State* L) {
  luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
  luaL_requiref(L, LUA_LOADLIBNAME, luaopen_package, 1);
  luaL_requiref(L, LUA_COLIBNAME, luaopen_coroutine, 1);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
  luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
  lua_settop(L, 0);
  install_library(L, run_of(L).shared->stop);

  lua_pushglobaltable(L);
  const int globals = lua_gettop(L);
  for (const char* gone : {"dofile", "loadfile", "collectgarbage"}) {
    lua_pushnil(L);
    lua_setfield(L, globals, gone);
  }
  lua_pushcfunction(L, bounded<f_print>);
  lua_setfield(L, globals, "print");
  lua_pushcfunction(L, f_load);
  lua_setfield(L, globals, "load");
  wrap_protected(L, globals, "pcall");
  lua_getfield(L, globals, "xpcall");
  lua_pushcclosure(L, f_xpcall, 1);
  lua_setfield(L, globals, "xpcall");
  lua_pushcfunction(L, f_setmetatable);
  lua_setfield(L, globals, "setmetatable");
  luaL_newmetatable(L, kSentinelType);
  lua_pushcfunction(L, sentinel_gc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  lua_createtable(L, 0, 0);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_setfield(L, LUA_REGISTRYINDEX, kSentinels);

  lua_getfield(L, globals, "coroutine");
  const int coroutine = lua_gettop(L);
  wrap_protected(L, coroutine, "resume");
  wrap_protected(L, coroutine, "close");
  lua_pushcfunction(L, f_wrap);
  lua_setfield(L, coroutine, "wrap");

  lua_getfield(L, globals, "package");
  const int package = lua_gettop(L);
  lua_pushnil(L);
  lua_setfield(L, package, "loadlib");
  lua_pushliteral(L, "");
  lua_setfield(L, package, "cpath");
  lua_pushcfunction(L, f_searchpath);
  lua_setfield(L, package, "searchpath");
  lua_getfield(L, package, "searchers");
  lua_rawgeti(L, -1, 1);  // the preload searcher
  lua_createtable(L, 2, 0);
  lua_insert(L, -2);
  lua_rawseti(L, -2, 1);
  lua_pushvalue(L, package);
  lua_pushcclosure(L, text_searcher, 1);
  lua_rawseti(L, -2, 2);
  lua_setfield(L, package, "searchers");
  lua_settop(L, 0);

  register_functions(L, {
                            {"press", bounded<f_press>},
                            {"hold", bounded<f_hold>},
                            {"release", bounded<f_release>},
                            {"release_all", bounded<f_release_all>},
                            {"stick", bounded<f_stick>},
                            {"gestures", bounded<f_gestures>},
                            {"gesture", bounded<f_gesture>},
                            {"wait", bounded<f_wait>},
                            {"now", bounded<f_now>},
                            {"log", bounded<f_log>},
                            {"instruction", bounded<f_instruction>},
                            {"has_new_instruction", bounded<f_has_new_instruction>},
                            {"wait_instruction", bounded<f_wait_instruction>},
                        });
  register_functions(L, {
                            {"set_model", bounded<f_set_model>},
                            {"ask", bounded<f_ask>},
                            {"ask_json", bounded<f_ask_json>},
                            {"parse_json", bounded<f_parse_json>},
                            {"frame", bounded<f_frame>},
                            {"template", bounded<f_template>},
                        });
  luaL_newmetatable(L, kImageType);
  lua_pushcfunction(L, bounded<image_index>);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, bounded<image_newindex>);
  lua_setfield(L, -2, "__newindex");
  lua_pushcfunction(L, image_gc);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, bounded<image_tostring>);
  lua_setfield(L, -2, "__tostring");
  // Without it a script could reach __gc and free a frame twice.
  lua_pushstring(L, kImageType);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
  register_functions(L, {
                            {"rgb", bounded<f_rgb>},
                            {"mean", bounded<f_mean>},
                            {"content", bounded<f_content>},
                            {"scaled", bounded<f_scaled>},
                            {"crop", bounded<f_crop>},
                            {"blobs", bounded<f_blobs>},
                            {"find", bounded<f_find>},
                            {"save", bounded<f_save>},
                        });
  return 0;
}

std::string error_text(lua_State* L) {
  if (const char* text = lua_tostring(L, -1)) return text;
  return fmt::format("(objet d'erreur de type {})", luaL_typename(L, -1));
}

// The engine's text for a failed call; a memory error that the limit caused
// is said in French, with the limit.
core::Error run_error(lua_State* L, int status, const Memory& memory) {
  std::string text = error_text(L);
  if (status == LUA_ERRMEM || (memory.refused && text.ends_with(kLuaMemoryError)))
    return core::Error(fmt::format(fmt::runtime(texts::kOutOfMemory), memory.limit >> 20));
  return core::Error(std::move(text));
}

struct State {
  lua_State* L = nullptr;
  ~State() {
    if (L) lua_close(L);
  }
};

std::optional<fs::path> home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* value = std::getenv(name)) return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

core::Status guard(Shared& shared) {
  if (shared.paused.load()) {
    input::PadState held;
    shared.change_pad([&](input::PadState& pad) {
      held = pad;
      pad = {};
    });
    while (shared.paused.load() && !shared.stop.load()) (void)shared.sleep_until(shared.clock().now() + kPauseSlice);
    if (!shared.stop.load()) shared.change_pad([&](input::PadState& pad) { pad = held; });
  }
  if (shared.stop.load()) return core::fail(texts::kStopped);
  return {};
}

core::Status sleep(Shared& shared, int64_t ms) {
  const auto deadline = shared.clock().now() + std::chrono::milliseconds(std::max<int64_t>(ms, 0));
  if (auto ok = guard(shared); !ok) return ok;
  while (true) {
    const auto now = shared.clock().now();
    if (now >= deadline) return {};
    (void)shared.sleep_until(std::min(deadline, now + kSleepSlice));
    if (auto ok = guard(shared); !ok) return ok;
  }
}

core::Result<Button> button(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  using T = Button::Trigger;
  static const std::map<std::string, Button, std::less<>> table = {
      {"UP", {0x0001}},      {"HAUT", {0x0001}},  {"DOWN", {0x0002}},   {"BAS", {0x0002}},  {"LEFT", {0x0004}},
      {"GAUCHE", {0x0004}},  {"RIGHT", {0x0008}}, {"DROITE", {0x0008}}, {"START", {0x0010}}, {"BACK", {0x0020}},
      {"SELECT", {0x0020}},  {"LB", {0x0100}},    {"L", {0x0100}},      {"RB", {0x0200}},   {"R", {0x0200}},
      {"A", {0x1000}},       {"B", {0x2000}},     {"X", {0x4000}},      {"Y", {0x8000}},    {"LT", {0, T::Left}},
      {"RT", {0, T::Right}},
  };
  auto found = table.find(upper);
  if (found == table.end()) return core::fail(fmt::runtime(texts::kUnknownButton), upper);
  return found->second;
}

int16_t stick_axis(double value) {
  if (std::isnan(value)) return 0;
  const double scaled = std::trunc(std::clamp(value, -1.0, 1.0) * 32767.0);
  return int16_t(std::clamp(scaled, -32768.0, 32767.0));
}

uint32_t to_u32(int64_t value) {
  if (value < 0) return 0;
  return uint32_t(std::min<int64_t>(value, UINT32_MAX));
}

uint8_t to_channel(int64_t value) { return uint8_t(std::clamp<int64_t>(value, 0, 255)); }

core::Status check_image_name(std::string_view name) {
  const auto refused = [&] { return core::fail(fmt::runtime(texts::kBadName), core::utf8_lossy(name)); };
  if (name.empty() || name.find('\0') != std::string_view::npos) return refused();
  const fs::path path{std::string(name)};
  if (path.is_absolute() || path.has_root_path()) return refused();
  for (const auto& part : path)
    if (part == "..") return refused();
  return {};
}

fs::path captures_dir_for(const fs::path& recipe_folder, const std::optional<fs::path>& app_recipes,
                          const std::optional<fs::path>& home) {
  bool inside = false;
  if (app_recipes) {
    std::error_code a, b;
    const fs::path app = fs::canonical(*app_recipes, a);
    const fs::path mine = fs::canonical(recipe_folder.empty() ? fs::path(".") : recipe_folder, b);
    inside = !a && !b && lies_inside(app, mine);
  }
  if (inside && home) return *home / "Documents/varnel-bot/captures";
  return recipe_folder / "captures";
}

namespace {

// Thrown out of the JSON reader once the bot stops; caught around it.
struct ReadingStopped {};

// A text's bytes for the JSON reader, with a look at the stop every so
// often: the reader goes through a long text or a long string in it
// without calling anything of ours.
class LookingReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  LookingReader(const char* at, const std::atomic<bool>* stop) : at_(at), stop_(stop) {}
  reference operator*() const { return *at_; }
  LookingReader& operator++() {
    ++at_;
    if (--left_ == 0) {
      left_ = kScanPerLook;
      if (stop_->load(std::memory_order_relaxed)) throw ReadingStopped{};
    }
    return *this;
  }
  LookingReader operator++(int) {
    LookingReader before = *this;
    ++*this;
    return before;
  }
  bool operator==(const LookingReader& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const std::atomic<bool>* stop_;
  size_t left_ = kScanPerLook;
};

// Builds the script value in the state as the reader goes, with no tree of
// the JSON library's own: what a text becomes is Lua's memory, counted
// against the recipe's limit. Each value goes into its array or map as soon
// as it is complete; a null leaves a hole in an array and removes its key
// from a map (the last of two equal keys counts, as in the library's tree).
class LuaJson {
 public:
  using json = nlohmann::json;

  LuaJson(lua_State* L, const std::atomic<bool>& stop) : L_(L), stop_(stop) {}

  bool null() { return scalar([] {}, false); }
  bool boolean(bool v) {
    return scalar([&] { lua_pushboolean(L_, v); });
  }
  bool number_integer(json::number_integer_t v) {
    return scalar([&] { lua_pushinteger(L_, v); });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar([&] {
      if (v <= uint64_t(INT64_MAX)) {
        lua_pushinteger(L_, lua_Integer(v));
      } else {
        lua_pushnumber(L_, double(v));
      }
    });
  }
  bool number_float(json::number_float_t v, const std::string&) {
    return scalar([&] { lua_pushnumber(L_, v); });
  }
  bool string(std::string& v) {
    return scalar([&] { lua_pushlstring(L_, v.data(), v.size()); });
  }
  bool binary(json::binary_t&) { return false; }
  bool key(std::string& v) {
    lua_pushlstring(L_, v.data(), v.size());
    return true;
  }
  bool start_object(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(true); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Open {
    bool array;
    lua_Integer count = 0;
    bool holes = false;
  };

  template <class Push>
  bool scalar(Push push, bool present = true) {
    luaL_checkstack(L_, 2, "JSON");
    if (open_.empty()) {
      if (present) {
        push();
      } else {
        lua_pushnil(L_);
      }
      return true;
    }
    Open& into = open_.back();
    if (into.array) {
      ++into.count;
      if (!present) {
        into.holes = true;
        return true;
      }
      push();
      lua_rawseti(L_, -2, into.count);
      return true;
    }
    if (present) {
      push();
    } else {
      lua_pushnil(L_);
    }
    lua_rawset(L_, -3);
    return true;
  }

  bool open(bool array) {
    if (open_.size() >= llm::kMaxJsonDepth) return false;
    luaL_checkstack(L_, 3, "JSON");
    if (!open_.empty() && open_.back().array) ++open_.back().count;
    lua_createtable(L_, 0, 0);
    open_.push_back({array});
    return true;
  }

  bool close() {
    if (open_.back().holes) sized_with_holes(open_.back().count);
    open_.pop_back();
    if (open_.empty()) return true;
    if (open_.back().array) {
      lua_rawseti(L_, -2, open_.back().count);
    } else {
      lua_rawset(L_, -3);
    }
    return true;
  }

  // An array with holes becomes one made with room for all its places, as
  // a table made at its full size from the start, so that its length counts
  // up to its last element.
  void sized_with_holes(lua_Integer count) {
    luaL_checkstack(L_, 2, "JSON");
    lua_createtable(L_, int(std::min<lua_Integer>(count, INT32_MAX)), 0);
    for (lua_Integer i = 1; i <= count; ++i) {
      if (i % kScanPerLook == 0) check_stop(L_, stop_);
      lua_rawgeti(L_, -2, i);
      lua_rawseti(L_, -2, i);
    }
    lua_remove(L_, -2);
  }

  lua_State* L_;
  const std::atomic<bool>& stop_;
  std::vector<Open> open_;
};

}  // namespace

bool push_json(lua_State* L, std::string_view text, const std::atomic<bool>& stop) {
  check_stop(L, stop);
  size_t opener = std::string_view::npos;
  for (size_t from = 0; from < text.size() && opener == std::string_view::npos; from += kScanPerLook) {
    check_stop(L, stop);
    const size_t at = text.substr(from, kScanPerLook).find_first_of("{[");
    if (at != std::string_view::npos) opener = from + at;
  }
  const int top = lua_gettop(L);
  bool read = false;
  if (opener != std::string_view::npos) {
    LuaJson builder(L, stop);
    try {
      read = nlohmann::json::sax_parse(LookingReader(text.data() + opener, &stop),
                                       LookingReader(text.data() + text.size(), &stop), &builder,
                                       nlohmann::json::input_format_t::json, false);
    } catch (const ReadingStopped&) {
      lua_settop(L, top);
      check_stop(L, stop);
    }
  }
  if (!read) {
    lua_settop(L, top);
    lua_pushnil(L);
  }
  return read;
}

uint64_t live_images() { return g_live_images.load(); }
uint64_t peak_live_images() { return g_peak_images.load(); }
void reset_peak_live_images() { g_peak_images = g_live_images.load(); }

core::Status run(const std::string& source, const fs::path& dir, std::shared_ptr<Shared> shared,
                 ModelTransport transport, const Limits& limits) {
  // Declared before the state: finalisers and the hook still read it while
  // the state closes.
  Run run;
  run.shared = std::move(shared);
  run.start = run.shared->clock().now();
  run.dir = dir;
  run.llm = llm::from_environment(std::move(transport));
  run.captures = captures_dir_for(dir, recipe_dir(), home_folder());
  run.limits = limits;
  run.memory.limit = limits.memory_bytes;
  run.memory.stop = &run.shared->stop;
  run.memory.patience = limits.stop_grace;

  State state;
  if (run.memory.reserve_first()) state.L = lua_newstate(limited_alloc, &run.memory);
  if (!state.L) return core::fail("lua : mémoire insuffisante");
  lua_State* L = state.L;
  *static_cast<Run**>(lua_getextraspace(L)) = &run;
  // Stays through lua_close, so a looping finaliser is stopped too.
  lua_sethook(L, stop_hook, LUA_MASKCOUNT, kHookPeriod);

  lua_pushcfunction(L, set_up);
  int status = lua_pcall(L, 0, 0, 0);
  if (status == LUA_OK) status = luaL_loadbufferx(L, source.data(), source.size(), kChunkName, "t");
  if (status == LUA_OK) status = lua_pcall(L, 0, 0, 0);
  // What is left is the state's close, whose finalisers (ours; a recipe's
  // are skipped once it is stopped) may need room.
  run.memory.stop = nullptr;
  run.memory.closing = true;
  if (status != LUA_OK) return std::unexpected(run_error(L, status, run.memory));
  return {};
}

}  // namespace varnel::bot::script
