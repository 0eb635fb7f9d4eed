// The model's questions and JSON: set_model, ask, ask_json and parse_json,
// and the reading of a JSON value into a script value, built in the
// recipe's memory as it is read.
#include "bot/script_run.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bot/script.h"
#include "bot/script_steps.h"
#include "bot/texts.h"
#include "core/log.h"
#include "core/text.h"

namespace varnel::bot::script {
namespace {

using frame::Frame;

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
    if (!built.add(bytes)) return core::fail(kNotEnoughMemory);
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
    count_value();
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
    count_value();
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

  // One value more, with a look at the stop every kWorkPerLook of them: a
  // value may take two bytes of the text, whose own looks come a MiB apart,
  // and placing half a million values where their array has room already
  // allocates nothing that the stop would refuse.
  void count_value() {
    if (++values_ % kWorkPerLook == 0) check_stop(L_, stop_);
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
  size_t values_ = 0;
};

}  // namespace

void register_model_functions(lua_State* L) {
  register_functions(L, {
                            {"set_model", bounded<f_set_model>},
                            {"ask", bounded<f_ask>},
                            {"ask_json", bounded<f_ask_json>},
                            {"parse_json", bounded<f_parse_json>},
                        });
}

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

}  // namespace varnel::bot::script
