// The script host: what a recipe can reach of Lua, how it ends (normally, on
// an error, and when stopped however it tries to go on), and the guard and
// sleep every blocking function passes through.
#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "bot/bot_fixture.h"
#include "bot/script.h"
#include "support/heap.h"

namespace varnel::bot::test {
namespace {

// Adds nothing to BotFixture: it gives the tests a suite name of their own and is the base from
// which Modules, further down, derives.
class ScriptHost : public BotFixture {};

// A recipe without a statement still goes through the normal end, so its log holds the closing
// line and nothing else.
TEST_F(ScriptHost, AnEmptyRecipeEndsAtOnce) {
  start("");
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), std::vector<std::string>{"recette terminée"});
}

TEST_F(ScriptHost, ASyntaxErrorRunsNothing) {
  start("log('avant')\nlocal x = = 1\n");
  ASSERT_TRUE(finished());
  const auto lines = lines_after_start();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared: "recette" is the name the chunk is loaded under and 2 the line of
  // the mistake. What follows is Lua's own wording, printed if the check fails.
  EXPECT_TRUE(lines[0].starts_with("erreur : recette:2:")) << lines[0];
}

TEST_F(ScriptHost, PrintGoesToTheBotLog) {
  // As in Lua, the arguments are turned into text one by one and joined with tabs, so nil shows as
  // "nil" and does not end the list.
  start("print('un', 2, nil)");
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"un\t2\tnil", "recette terminée"}));
}

// Each recipe tries another way of surviving a stop: catching the error, handling it endlessly, or
// moving the loop into a coroutine, a `__close` or a `__gc`. The bot is destroyed while the loop
// runs, and the script must still come to its end.
TEST_F(ScriptHost, NoRecipeOutlivesAStop) {
  const std::vector<std::pair<const char*, const char*>> recipes = {
      {"endless loop", "while true do end"},
      {"pcall loop", "while true do pcall(function() while true do end end) end"},
      {"pcall of the stop error", "while true do local ok, e = pcall(wait, 10) end"},
      {"xpcall loop", "while true do xpcall(function() while true do end end, function(e) return e end) end"},
      {"endless message handler", "while true do xpcall(function() error('x') end, function() while true do end end) end"},
      {"coroutine.resume", "while true do coroutine.resume(coroutine.create(function() while true do end end)) end"},
      {"coroutine.wrap", "while true do pcall(coroutine.wrap(function() while true do end end)) end"},
      {"yield inside pcall", "local co = coroutine.wrap(function() while true do pcall(coroutine.yield) end end)\n"
                             "while true do co() end"},
      {"coroutine.close", "while true do local co = coroutine.create(function() local x <close> = "
                          "setmetatable({}, {__close = function() while true do end end}) coroutine.yield() end)\n"
                          "coroutine.resume(co) coroutine.close(co) end"},
      {"looping __close", "while true do local x <close> = setmetatable({}, {__close = function() while true do end "
                          "end}) while true do end end"},
      {"looping finaliser", "while true do setmetatable({}, {__gc = function() while true do end end}) end"},
      {"error in a loop", "while true do pcall(error, 'encore') end"},
  };
  for (const auto& [what, body] : recipes) {
    SCOPED_TRACE(what);
    start(std::string("log('prêt')\n") + body);
    // The stop has to meet a recipe that is already running, so the test waits for its first line
    // before it goes on.
    ASSERT_TRUE(said("prêt"));
    // The handle is taken before the reset because the test reads `done` and the log once the bot
    // object itself is gone.
    auto shared = bot_->shared_handle();
    bot_.reset();
    EXPECT_TRUE(eventually([&] { return shared->done.load(); }));
    const auto lines = shared->log_lines();
    // None of the loops logs anything, so a last line other than "prêt" could only come from the
    // stop. A stopped recipe reports neither an error nor a normal end.
    EXPECT_EQ(lines.back(), "prêt");
  }
}

// Lua calls a finaliser with hooks off, and calls the `__gc` its metatable
// holds when the table is collected: one swapped in after `setmetatable`
// must be stopped all the same, during the run and while the state closes.
TEST_F(ScriptHost, AFinaliserSwappedInAfterSetmetatableIsStillStopped) {
  // Lua marks a table for finalisation only if its metatable has a `__gc` at the time of
  // `setmetatable`, hence the harmless first function. The global `keep` holds the table until the
  // looping function has taken its place.
  const std::string swap = "local mt = { __gc = function() end }\n"
                           "keep = setmetatable({}, mt)\n"
                           "mt.__gc = function() log('dans le finaliseur') while true do end end\n";
  // The first recipe drops `keep` and then makes garbage until a collection finds the table. The
  // second simply ends with `keep` still set, so that only the closing of the state can run the
  // finaliser.
  const std::vector<std::pair<const char*, std::string>> recipes = {
      {"collected during the run", swap + "keep = nil\nwhile true do local garbage = {} end"},
      {"run by the state's close", swap},
  };
  for (const auto& [what, source] : recipes) {
    SCOPED_TRACE(what);
    start(source);
    // This line comes from the swapped-in function, so the stop that follows is known to fall
    // inside the finaliser's loop.
    ASSERT_TRUE(said("dans le finaliseur"));
    auto shared = bot_->shared_handle();
    bot_.reset();
    EXPECT_TRUE(eventually([&] { return shared->done.load(); }));
  }
}

// The replaced `__gc` runs with the very table it belongs to (`o == t`), and "premier" is never
// logged. The assert requires `getmetatable` and `mt.__gc` to give back what the recipe put there.
// An error raised in a finaliser leaves no line, and a metatable without `__gc` is accepted as
// usual.
TEST_F(ScriptHost, FinalisersRunTheGcTheirMetatableHoldsAtCollection) {
  start("local first = function() log('premier') end\n"
        "local mt = { __gc = first }\n"
        "local t = setmetatable({}, mt)\n"
        "assert(getmetatable(t) == mt and mt.__gc == first)\n"
        "mt.__gc = function(o) log(o == t and 'remplacé' or 'autre') end\n"
        "setmetatable({}, { __gc = function() error('ignorée') end })\n"
        "setmetatable({}, {}).x = 1\n"
        "log('fin')");
  ASSERT_TRUE(finished());
  // Finalisers run at the close, before the runtime says the end.
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"fin", "remplacé", "recette terminée"}));
}

TEST_F(ScriptHost, OnlyTheSafeLibrariesAreThere) {
  write("module.lua", "return { salut = 'bonjour' }");
  // Of Lua's four module searchers two remain, and with `loadlib` gone and `cpath` empty no C
  // module can be found, which the 'socket.core' call confirms. `load` keeps its environment
  // argument (x = 5 gives 5) and accepts the mode 'bt' for text, but a chunk from `string.dump`
  // gives nil and an error that mentions "binary".
  start("assert(io == nil and os == nil and debug == nil)\n"
        "assert(dofile == nil and loadfile == nil and collectgarbage == nil)\n"
        "assert(package.loadlib == nil and package.cpath == '' and #package.searchers == 2)\n"
        "assert(string and table and math and utf8 and coroutine)\n"
        "local f, e = load(string.dump(function() end))\n"
        "assert(f == nil and e:find('binary'), e)\n"
        "assert(load('return 1 + 1')() == 2)\n"
        "assert(load('return x', 'c', 'bt', { x = 5 })() == 5)\n"
        "package.path = '" + dir().string() + "/?.lua'\n"
        "log(require('module').salut)\n"
        "local ok = pcall(require, 'socket.core')\n"
        "assert(not ok)\n");
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"bonjour", "recette terminée"}));
}

TEST_F(ScriptHost, ABinaryModuleIsNotLoaded) {
  // An escape byte followed by "Lua" is the signature of a precompiled chunk. The refusal must be
  // an ordinary error that `pcall` catches, after which the recipe goes on to its normal end.
  write("binaire.lua", "\x1bLua garbage");
  start("package.path = '" + dir().string() + "/?.lua'\nlocal ok, e = pcall(require, 'binaire')\nlog(tostring(ok))");
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"false", "recette terminée"}));
}

// `require` and `package.searchpath` reach only the recipe's folder,
// whatever the recipe does to `package`.
class Modules : public ScriptHost {
 protected:
  void SetUp() override {
    // Two names in a row are not valid Lua. If the file were ever loaded, the syntax error would
    // quote the word SECRET, so even a failed load would show in the log.
    std::ofstream(outside_.path() / "secret.lua") << "SECRET SECRET";
    write("sub/module.lua", "return { salut = 'bonjour' }");
  }
  std::string outside() const { return outside_.path().string(); }
  // A folder separate from the recipe's. Being a member, it exists before SetUp writes into it.
  test_support::TempHome outside_{"varnel-dehors"};
};

TEST_F(Modules, ResolveInsideTheRecipeFolderOnTheDefaultPath) {
  // The dot in a module name becomes a directory separator, so 'sub.module' is looked for as
  // ./sub/module.lua. `searchpath` returns the name as the template built it, relative, and not an
  // absolute path.
  start("log(require('sub.module').salut)\n"
        "log(package.searchpath('sub.module', './?.lua'))");
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"bonjour", "./sub/module.lua", "recette terminée"}));
}

// A module is read as Lua's loader of files reads one: a byte order mark
// is dropped, a first line that starts with "#" counts as an empty line, and
// a binary chunk is refused, wherever the slices of a long file fall.
TEST_F(Modules, ReadAsLuasLoaderReadsAFile) {
  // 3 MiB (3 << 20 = 3145728 bytes) on a single line, so that the first line alone spans several
  // slices.
  const std::string long_line(3 << 20, 'x');
  const std::vector<std::pair<std::string, std::string>> files = {
      {"marque", "\xEF\xBB\xBFreturn 'marque'"},
      {"diese", "#!/usr/bin/env lua\nreturn 'diese'"},
      {"ligne", "\xEF\xBB\xBF# commentaire\n\nerror('ligne 3', 1)"},
      {"longue", "#" + long_line + "\nreturn 'longue'"},
      {"loin", "--" + long_line + "\nreturn 'loin'"},
      {"seul", "#sans fin de ligne"},
      {"binaire", "#!x\n\x1bLua"},
  };
  for (const auto& [name, text] : files) write(name + ".lua", text);
  // The pattern is greedy and `.` also matches newlines, so everything up to the last slash goes,
  // folder included. For "binaire" this leaves the message from the file's name onwards, well
  // within the 80 characters kept.
  start("for _, name in ipairs({'marque', 'diese', 'ligne', 'longue', 'loin', 'seul', 'binaire'}) do\n"
        "  local ok, v = pcall(require, name)\n"
        "  log(name .. ' ' .. tostring(ok) .. ' ' .. tostring(v):gsub('^.*/', ''):sub(1, 80))\n"
        "end");
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(),
            (std::vector<std::string>{"marque true marque", "diese true diese", "ligne false ligne.lua:3: ligne 3",
                                      "longue true longue", "loin true loin", "seul true true",
                                      "binaire false binaire.lua':\n\tattempt to load a binary chunk (mode is 't')",
                                      "recette terminée"}));
}

TEST_F(Modules, NothingOutsideTheRecipeFolderIsFoundReadOrQuoted) {
  // The link's own name lies inside the recipe's folder and only its target is outside, so
  // checking the name alone would not be enough.
  std::filesystem::create_symlink(outside_.path() / "secret.lua", dir() / "lien.lua");
  // The recipes leave the folder by an absolute template, by a relative one, through the link, and
  // by replacing `package.searchpath` in the hope that `require` uses it. The last calls
  // `searchpath` itself, for a file that exists and one that does not. `tostring` shows only the
  // first result, which is nil when nothing is found.
  const std::vector<std::pair<const char*, std::string>> recipes = {
      {"a path outside", "package.path = '" + outside() + "/?.lua'\nlog(select(2, pcall(require, 'secret')))"},
      {"a way up", "log(select(2, pcall(require, '..secret')))\n"
                   "package.path = '../" + outside_.path().filename().string() + "/?.lua'\n"
                   "log(select(2, pcall(require, 'secret')))"},
      {"a link out of the folder", "log(select(2, pcall(require, 'lien')))"},
      {"a searchpath of the recipe's own",
       "package.searchpath = function() return '" + outside() + "/secret.lua' end\n"
       "log(select(2, pcall(require, 'secret')))"},
      {"searchpath asked directly",
       "log(tostring(package.searchpath('secret', '" + outside() + "/?.lua')))\n"
       "log(tostring(package.searchpath('absent', '" + outside() + "/?.lua')))"},
  };
  for (const auto& [what, source] : recipes) {
    SCOPED_TRACE(what);
    start(source);
    ASSERT_TRUE(finished());
    const auto lines = lines_after_start();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "recette terminée");
    for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    // A "not found" message may quote the template the recipe gave, so the path is allowed inside
    // a line. A line that starts with it would be `searchpath` returning the file as found.
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with(outside() + "/secret.lua")) << line;
  }
}

TEST_F(ScriptHost, ImagesHideTheirMetatableAndTheirSizeIsReadOnly) {
  // The metatable reads as a string, so a recipe cannot get at the real one and change it. Reading
  // an unknown field gives nil, while writing `width` raises an error whose text carries no
  // "recette:" position.
  start("local img = frame()\n"
        "log(type(getmetatable(img)))\n"
        "log(img.width .. 'x' .. img.height)\n"
        "local ok, e = pcall(function() img.width = 3 end)\n"
        "log(e)\n"
        "log(tostring(img.nothing))");
  // Pushed after the start: the recipe's `frame()` has to hand over this 40 by 30 picture for the
  // expected "40x30".
  push_picture(40, 30, 1, 2, 3);
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"string", "40x30",
                                                           "Image : propriété en lecture seule : width",
                                                           "nil", "recette terminée"}));
}

TEST_F(ScriptHost, DeepNestingAndEndlessRecursionEndInAnError) {
  // 10000 nested parentheses go past the depth Lua's parser accepts, so the first fails while
  // compiling. `1 + f()` is no tail call, so in the second each call keeps its frame until the
  // stack overflows. The explicit std::string gives both list elements one type, which the loop
  // needs.
  for (const std::string& source :
       {"return " + std::string(10000, '(') + "1" + std::string(10000, ')'),
        std::string("local function f() return 1 + f() end\nf()")}) {
    start(source);
    ASSERT_TRUE(finished());
    const auto lines = lines_after_start();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("erreur : ")) << lines[0];
  }
}

TEST_F(ScriptHost, MemoryPastTheLimitEndsTheRecipeWithAnErrorNamingIt) {
  // Set before `start`, so that it applies to the recipes below. The strings would need 256 MiB
  // against these 64. The coroutines are suspended 5000 calls deep and kept in `all`, so none of
  // their stacks can be collected.
  limits_.memory_bytes = size_t(64) << 20;
  const std::vector<std::pair<const char*, const char*>> recipes = {
      {"a table of 1 MB strings", "local t = {} for i = 1, 256 do t[i] = string.rep('x', 2^20) .. i end"},
      {"a coroutine bomb", "local function deep(n) if n == 0 then coroutine.yield() end return 1 + deep(n - 1) end\n"
                           "local all = {}\n"
                           "for i = 1, 512 do all[i] = coroutine.create(deep) coroutine.resume(all[i], 5000) end"},
  };
  for (const auto& [what, source] : recipes) {
    SCOPED_TRACE(what);
    const size_t before = test_support::heap_in_use();
    // Starts at `before` and only grows, so the unsigned subtraction at the end cannot wrap
    // around.
    size_t peak = before;
    start(source, false);
    // The condition doubles as a sampler: each millisecond it records the heap's size before it
    // asks whether the recipe is done.
    ASSERT_TRUE(eventually(
        [&] {
          peak = std::max(peak, test_support::heap_in_use());
          return bot_->done();
        },
        60s, 1ms));
    EXPECT_EQ(lines_after_start(), std::vector<std::string>{"erreur : mémoire de la recette épuisée (limite de 64 Mio)"});
    // 16 MiB are allowed on top for what the process uses beside the recipe, so the growth must
    // stay under 64 + 16 = 80 MiB.
    EXPECT_LT(peak - before, limits_.memory_bytes + (size_t(16) << 20));
  }
}

// Rounds of 44 texts of 128 KiB (5.5 MiB) under a limit of 8 MiB, each
// round dropped before the next: what the library functions build their
// results in must find the garbage of the rounds before collected, as `..`
// does. (Past half the limit in use, Lua's collector waits for more
// allocations than the limit allows before it starts a cycle of its own.)
TEST_F(ScriptHost, GarbageNeverCountsAgainstTheLimit) {
  // Two rounds together need 11 MiB, more than this limit, so the second already fails unless the
  // first has been collected.
  limits_.memory_bytes = size_t(8) << 20;
  // Every builder gives about 128 KiB: 2^17 bytes from `rep`, 2^16 + 2^16 - 1 with the separator,
  // 128 pieces of 1024 from `concat`, and twice 2^16 from `gsub`, which doubles each match.
  const std::vector<std::pair<const char*, const char*>> builders = {
      {"..", "half .. half"},
      {"string.rep", "string.rep('x', 2^17)"},
      {"string.rep with a separator", "string.rep('x', 2^16, 'y')"},
      {"table.concat", "table.concat(kib)"},
      {"string.format", "string.format('%s%s', half, half)"},
      {"string.gsub", "(half:gsub('x+', '%0%0'))"},
      {"string.upper", "whole:upper()"},
      {"string.reverse", "whole:reverse()"},
      {"string.pack", "string.pack('s', whole)"},
  };
  for (const auto& [what, builder] : builders) {
    SCOPED_TRACE(what);
    // `t` is local to the round, so its texts become garbage when the next one begins. Appending
    // `i` makes the texts differ and builds each of them a second time.
    start(std::string("local half = string.rep('x', 2^16)\n"
                      "local whole = half .. half\n"
                      "local kib = {} for i = 1, 128 do kib[i] = half:sub(1, 1024) end\n"
                      "for round = 1, 3 do\n"
                      "  local t = {}\n"
                      "  for i = 1, 44 do t[i] = (") +
              builder +
              ") .. i end\n"
              "end\n"
              "log('fait')",
          false);
    ASSERT_TRUE(finished());
    EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"fait", "recette terminée"}));
  }
}

TEST_F(ScriptHost, TwoStringsOf2GiBMeetTheSystemsLimitAtOnce) {
  // The first string alone needs almost four times the 512 MiB named in the message, so the recipe
  // ends there and the second is never begun. `limits_` is left as the fixture sets it.
  start("local a = string.rep('x', 2^31 - 1) local b = string.rep('x', 2^31 - 1)", false);
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), std::vector<std::string>{"erreur : mémoire de la recette épuisée (limite de 512 Mio)"});
}

// ---- guard and sleep, on a shared state of their own

class Guard : public testing::Test {
 protected:
  // The clock moves only when a test advances it. It and `wakes_` are declared before `shared_`,
  // which receives the clock and a callback that counts into `wakes_`, because members are built
  // in this order and destroyed in reverse.
  std::shared_ptr<core::ManualTime> time_ = std::make_shared<core::ManualTime>();
  std::atomic<int> wakes_{0};
  Shared shared_{[this] { ++wakes_; }, time_};
};

// Nobody advances the clock here, so a real wait would hang the test. The last call shows that the
// stop is looked at even when there is no time to sleep.
TEST_F(Guard, ASleepOfNothingReturnsAtOnceAfterItsCheck) {
  EXPECT_TRUE(script::sleep(shared_, 0));
  EXPECT_TRUE(script::sleep(shared_, -5));
  shared_.stop = true;
  EXPECT_EQ(script::sleep(shared_, -5).error().outermost(), "bot arrêté");
}

TEST_F(Guard, APauseDuringASleepLetsThePadGoAndPutsItBackAtTheResume) {
  shared_.change_pad([](input::PadState& pad) { pad.buttons = 0x1000; });
  (void)shared_.take_pad_change();
  // Stays empty until the sleeper's call returns, which lets the test tell "still asleep" from
  // "ended with an error".
  std::optional<core::Status> result;
  std::thread sleeper([&] { result = script::sleep(shared_, 1000); });
  // The clock may only move once the sleeper waits on it, or the step could pass before the wait
  // has begun.
  ASSERT_TRUE(eventually([&] { return time_->waiting() > 0; }));
  shared_.paused = true;
  time_->advance(20ms);
  ASSERT_TRUE(eventually([&] { return shared_.pad() == input::PadState{}; }));
  // The release must also be handed out as a change, since whoever sends the pad's state takes it
  // from there.
  EXPECT_EQ(shared_.take_pad_change(), input::PadState{});
  // Three seconds paused: the sleep's deadline passes meanwhile.
  for (int i = 0; i < 60; ++i) {
    // Each step waits until the sleeper has begun another wait, so the 60 steps of 50 ms are seen
    // one by one and do not merge into a single jump.
    const uint64_t begun = time_->waits_begun();
    time_->advance(50ms);
    ASSERT_TRUE(eventually([&] { return time_->waits_begun() > begun; }));
  }
  // 20 + 3000 ms have gone by for a sleep of 1000, and it still has not returned: a pause holds it
  // past its deadline.
  EXPECT_FALSE(result);
  shared_.paused = false;
  // One step is enough, because the deadline is long past and the sleep ends as soon as it sees
  // the resume.
  time_->advance(50ms);
  sleeper.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // The button held before the pause is back, and it is also offered as a new change, since the
  // release was already taken as one.
  EXPECT_EQ(shared_.pad().buttons, 0x1000);
  EXPECT_EQ(shared_.take_pad_change(), (input::PadState{.buttons = 0x1000}));
}

// `guard` blocks for as long as the pause lasts. A stop ends that wait with the error, and the
// trigger pressed before is not put back as it would be at a resume.
TEST_F(Guard, AStopDuringAPauseLeavesThePadReleased) {
  shared_.change_pad([](input::PadState& pad) { pad.left_trigger = 255; });
  shared_.paused = true;
  std::optional<core::Status> result;
  std::thread guarded([&] { result = script::guard(shared_); });
  ASSERT_TRUE(eventually([&] { return time_->waiting() > 0; }));
  // The clock is not advanced in this test, so it is the stop request that has to wake the waiting
  // thread; otherwise the join would never return.
  shared_.request_stop();
  guarded.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().outermost(), "bot arrêté");
  EXPECT_EQ(shared_.pad(), input::PadState{});
}

}  // namespace
}  // namespace varnel::bot::test
