// The engine's own functions, narrowed: print to the bot's log, load of
// text only, require and package.searchpath inside the recipe's folder, the
// protected calls that cannot swallow the stop, coroutine.wrap, and
// setmetatable whose finalisers the stop reaches.
#include "bot/script_run.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bot/regular_file.h"
#include "bot/script_steps.h"
#include "bot/texts.h"

namespace varnel::bot::script {
namespace {

namespace fs = std::filesystem;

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
  const ReadFile* file;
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
    const auto got = file->read_some(slice.data(), slice.size());
    if (!got) error = got.error();
    if (!got || *got == 0) return false;
    filled = *got;
    return true;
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
  ModuleReader reader{&*opened, &run_of(L).shared->stop};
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

}  // namespace

bool lies_inside(const fs::path& folder, const fs::path& path) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

void install_engine(lua_State* L) {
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
}

}  // namespace varnel::bot::script
