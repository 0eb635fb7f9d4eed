// The bot's runtime: its log, the frame intake's pace, the pad hand-over
// with pause, the gesture list, recipe lookup and listing, and the
// instruction reader on a pipe.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bot/bot_fixture.h"
#include "bot/script.h"
#include "support/endless_files.h"
#include "support/heap.h"
#include "support/output_capture.h"

namespace varnel::bot::test {
namespace {

namespace fs = std::filesystem;

TEST(SharedLog, KeepsTheLastSixtyLinesAndCountsThemAll) {
  test_support::OutputCapture<STDOUT_FILENO> out;
  int wakes = 0;
  Shared shared([&] { ++wakes; }, core::steady_time());
  for (int i = 1; i <= 61; ++i) shared.say("ligne " + std::to_string(i));
  EXPECT_EQ(shared.log_total(), 61u);
  const auto lines = shared.log_lines();
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_EQ(lines.front(), "ligne 2");
  EXPECT_EQ(lines.back(), "ligne 61");
  EXPECT_EQ(wakes, 61);
  EXPECT_NE(out.text().find("bot : ligne 61\n"), std::string::npos);
}

TEST(SharedLog, CutsALongLineBeforeACharacterThatWouldNotFitWhole) {
  test_support::OutputCapture<STDOUT_FILENO> out;
  Shared shared({}, core::steady_time());
  // "é" is two bytes: the last one that would fit straddles the bound.
  const std::string long_line = std::string(kLogLineBytes - 1, 'x') + "éé";
  shared.say(long_line);
  shared.say(std::string(kLogLineBytes, 'y'));
  const auto lines = shared.log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kLogLineBytes - 1, 'x') + "…");
  EXPECT_EQ(lines[1], std::string(kLogLineBytes, 'y')) << "a line at the bound is kept whole";
  EXPECT_NE(out.text().find("bot : " + lines[0] + "\n"), std::string::npos) << "the console line is cut too";
}

TEST(SharedInstruction, IsStoredTrimmedAndCounted) {
  Shared shared({}, core::steady_time());
  shared.set_instruction("  arrose les cultures \t");
  shared.set_instruction(" récolte ");
  EXPECT_EQ(shared.instruction(), (std::pair<std::string, uint64_t>{"récolte", 2}));
}

class Runtime : public BotFixture {};

TEST_F(Runtime, SaysItsStartAndTheRecipesEnd) {
  start("");
  ASSERT_TRUE(finished());
  EXPECT_EQ(bot_->name(), "recette");
  EXPECT_EQ(bot_->log_lines(), (std::vector<std::string>{"« recette » démarré (Ctrl+Alt+Maj+B : pause ou reprise)",
                                                         "recette terminée"}));
}

TEST_F(Runtime, AnUnreadableRecipeIsNamedInTheError) {
  auto started = Bot::start(dir() / "absente.lua", {}, nullptr, time_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().outermost().starts_with("recette " + (dir() / "absente.lua").string() + " : "))
      << started.error().one_line();
}

TEST_F(Runtime, TakesAPictureAtOnceThenAtMostEvery33Milliseconds) {
  start("while true do frame() end");
  EXPECT_TRUE(bot_->wants_frame());
  push_picture(64, 36, 1, 2, 3);
  EXPECT_FALSE(bot_->wants_frame());
  time_->advance(20ms);
  EXPECT_FALSE(bot_->wants_frame());
  time_->advance(13ms);
  EXPECT_TRUE(bot_->wants_frame());
}

TEST_F(Runtime, APictureTooShortForItsRowsIsSkipped) {
  start("local img = frame() log(img.width .. 'x' .. img.height .. ' n°' .. tostring(img.width))");
  const std::vector<uint8_t> short_buffer(100);
  bot_->push_frame(short_buffer, 64, 16, 4);
  EXPECT_TRUE(bot_->wants_frame());
  push_picture(1920, 1080, 9, 9, 9);
  EXPECT_TRUE(said("960x540 n°960"));
}

TEST_F(Runtime, APadChangeMadeWhilePausedIsNeverHandedOver) {
  start("while true do frame() end");
  Shared& shared = bot_->shared();
  EXPECT_TRUE(bot_->toggle_pause());
  shared.change_pad([](input::PadState& pad) { pad.buttons = 0x1000; });
  EXPECT_FALSE(bot_->take_pad());
  EXPECT_FALSE(bot_->toggle_pause());
  EXPECT_FALSE(bot_->take_pad());
  shared.change_pad([](input::PadState& pad) { pad.buttons = 0x3000; });
  EXPECT_EQ(bot_->take_pad(), (input::PadState{.buttons = 0x3000}));
  EXPECT_FALSE(bot_->take_pad());
  EXPECT_TRUE(said("en pause"));
  EXPECT_TRUE(said("reprise"));
}

TEST_F(Runtime, ARecipeEndingOnAHeldButtonHandsOverOneReleasedPad) {
  start("hold('A')");
  ASSERT_TRUE(finished());
  EXPECT_EQ(bot_->take_pad(), input::PadState{});
  EXPECT_FALSE(bot_->take_pad());
  EXPECT_FALSE(bot_->wants_frame());
}

TEST_F(Runtime, GestureListsAreSaidOnlyWhenTheyChange) {
  start("while true do frame() end");
  const Gesture jump{"saut", {{0, 0x1000}, {40, 0}}, 80};
  const Gesture run{"course", {{0, 0, 32767}}, 200};
  bot_->set_gestures({});
  bot_->set_gestures({jump, run});
  bot_->set_gestures({jump, run});
  Gesture changed = run;
  changed.track[0].left_y = 1;
  bot_->set_gestures({jump, changed});
  bot_->set_gestures({});
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{
                                     "gestes montrés : saut, course",
                                     "gestes montrés : saut, course",
                                     "aucun geste montré (Macros : enregistre une macro à la manette)",
                                 }));
}

TEST_F(Runtime, DroppingTheBotStopsItsRecipe) {
  start("while true do frame() end");
  auto shared = bot_->shared_handle();
  bot_.reset();
  EXPECT_TRUE(shared->stop.load());
  EXPECT_TRUE(eventually([&] { return shared->done.load(); }));
  EXPECT_EQ(shared->log_lines().size(), 1u) << "a recipe that ends in time is not said to be abandoned";
}

// Library calls that no hook interrupts: the drop never waits for them. The
// recipe holds a button, so that its thread, once its work ends, lets the
// pad go through the stream's wake callback, which the test's gate holds
// from before the work begins: the thread cannot have ended when the drop
// returns, unless the drop waited for it, which would never return. The
// drop comes once the work has run a tenth of a second of CPU time, or has
// already ended.
TEST_F(Runtime, DroppingTheBotReturnsAtOnceWhateverLibraryCallTheRecipeIsIn) {
  struct Case {
    const char* what;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"two strings of 2 GiB", "local a = string.rep('x', 2^31 - 1) local b = string.rep('x', 2^31 - 1)"},
      {"a pattern that backtracks for ever", "string.find(string.rep('a', 40), string.rep('a*', 40) .. 'b')"},
      {"an endless loop in C", "string.rep('', 2^62)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(std::string("hold('A') log('prêt') wait_instruction()\n") + c.body, false);
    ASSERT_TRUE(said("prêt"));
    gate_->shut();
    Shared& shared = bot_->shared();
    const auto waiting = shared.recipe_cpu();
    ASSERT_TRUE(waiting);
    shared.set_instruction("vas-y");
    ASSERT_TRUE(eventually([&] {
      const auto now = shared.recipe_cpu();
      return gate_->holding() || !now || now->used - waiting->used >= 100ms;
    }));
    auto handle = bot_->shared_handle();
    auto dropped = std::async(std::launch::async, [&] { bot_.reset(); });
    EXPECT_TRUE(eventually([&] { return dropped.wait_for(0s) == std::future_status::ready; }))
        << "the drop waits for the recipe's thread";
    EXPECT_TRUE(handle->stop.load());
    EXPECT_FALSE(handle->done.load()) << "the recipe's thread ended before the gate let it";
    gate_->open();
    dropped.get();
    EXPECT_TRUE(eventually([&] { return handle->done.load(); }));
  }
}

using test_support::HeapPeak;

// The bound the memory tests hold rests on seeing a block that came and went
// between two looks: one made and freed on another thread at once counts.
TEST(HeapPeakWatch, SeesABlockMadeAndFreedOnAnotherThread) {
  HeapPeak heap;
#if defined(__SANITIZE_ADDRESS__)
  ASSERT_TRUE(heap.counts_every_allocation()) << "the sanitizer refused the hooks that count";
#endif
  std::thread([] {
    std::vector<char> block(size_t(32) << 20);
    // Seen by the compiler as used, so the block is really made.
    asm volatile("" : : "r"(block.data()) : "memory");
  }).join();
  EXPECT_GE(heap.growth(), size_t(32) << 20);
}

// A recipe that waits for an instruction, then presses A: the press wakes
// the stream, whose callback the test's gate may hold.
constexpr const char* kHeldAtItsPress = "log('prêt') while not has_new_instruction() do end hold('A')";

// Once the recipe is past Lua, in a call that the stop cannot end (here the
// stream's wake callback, held by the test), nothing can end it.
TEST_F(Runtime, ARecipeStillRunningAfterTheStopGraceIsAbandonedWithALine) {
  limits_.stop_grace = 7s;
  start(kHeldAtItsPress);
  ASSERT_TRUE(said("prêt"));
  gate_->shut();
  bot_->shared().set_instruction("appuie");
  ASSERT_TRUE(eventually([&] { return gate_->holding(); }));
  auto shared = bot_->shared_handle();
  bot_.reset();
  advance_when_waiting(7s);
  EXPECT_TRUE(said(*shared, "recette « recette » abandonnée : toujours en cours 7 s après l'arrêt"));
  EXPECT_FALSE(shared->done.load());
  // The call returns: the recipe sees the stop and ends.
  gate_->open();
  EXPECT_TRUE(eventually([&] { return shared->done.load(); }));
}

// A pipe nobody writes to, where a recipe names a file, is refused at once
// and named; the recipe's memory goes with it, so the next recipe gets all
// of its own.
TEST_F(Runtime, AFileThatIsAPipeIsRefusedAtOnceAndTheNextRecipeGetsItsMemory) {
  ASSERT_EQ(::mkfifo((dir() / "tube.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir() / "module.lua").c_str(), 0600), 0);
  start("local kept = string.rep('k', 400 << 20)\n"
        "log(select(2, pcall(template, 'tube')))\n"
        "log(tostring(pcall(require, 'module')))\n"
        "template('tube')",
        false);
  ASSERT_TRUE(finished());
  const std::string refused = (dir() / "tube.png").lexically_normal().string() + " : ce n'est pas un fichier ordinaire";
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{refused, "false", "erreur : " + refused}));

  start("local mine = string.rep('m', 300 << 20) log('fait')", false);
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"fait", "recette terminée"}));
}

TEST_F(Runtime, ARecipeThatIsAPipeIsRefusedAtOnce) {
  const fs::path pipe = dir() / "tube.lua";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto started = Bot::start(pipe, [] {}, nullptr, time_, limits_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().outermost(), "recette " + pipe.string() + " : ce n'est pas un fichier ordinaire");
}

// A recipe's own file that never ends, or not within the bound: the start
// reads none of it (the recipe's thread, held here at its first line, has
// not begun to read when the start returns), and the recipe's thread stops
// reading a page past the bound, with the error.
TEST_F(Runtime, ARecipeFileThatNeverEndsIsReadOnTheRecipesThreadAndRefusedPastTheBound) {
  ASSERT_TRUE(test_support::bytes_read()) << "no count of the bytes read here";
  const fs::path proc = dir() / "pagemap.lua";
  ASSERT_TRUE(test_support::link_to_proc(proc));
  const fs::path sparse = dir() / "creux.lua";
  ASSERT_TRUE(test_support::make_sparse(sparse, off_t(3) << 30));
  std::optional<test_support::GrowingFile> growing;
  struct Case {
    const char* what;
    fs::path path;
    bool grows = false;
  };
  const std::vector<Case> cases = {
      {"a link to a file of /proc, whose size reads 0", proc},
      {"a sparse file of 3 GiB", sparse},
      {"a file another thread keeps appending to", dir() / "grandit.lua", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Past the bound before the reading begins, and still growing while it
    // goes on: whatever the reader's pace, the bound is what ends it.
    if (c.grows) growing.emplace(c.path, 4 * kMaxRecipeBytes);
    gate_->shut();
    const size_t before = *test_support::bytes_read();
    start_file(c.path, false);
    ASSERT_TRUE(eventually([&] { return gate_->holding(); }));
    // What the process reads for its own start (the TLS library's settings
    // at the first one), far short of the bound.
    const size_t started = *test_support::bytes_read();
    EXPECT_LT(started - before, size_t(1) << 20) << "the start read the recipe";
    if (c.grows) {
      ASSERT_TRUE(eventually([&] { return growing->size() > kMaxRecipeBytes; }));
    }
    gate_->open();
    ASSERT_TRUE(finished());
    EXPECT_EQ(lines_after_start(),
              std::vector<std::string>{"erreur : recette " + c.path.string() + " : fichier de plus de 16 Mio"});
    // A page past the bound, and the few bytes the count itself reads.
    EXPECT_LE(*test_support::bytes_read() - started, kMaxRecipeBytes + 4096 + 4096);
  }
}

// A recipe at the bound runs.
TEST_F(Runtime, ARecipeOfSixteenMebibytesRuns) {
  const std::string line = "log('fait')\n";
  start(line + std::string(kMaxRecipeBytes - line.size(), ' '), false);
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"fait", "recette terminée"}));
}

// What the runtime's own functions build from a recipe's text counts against
// the recipe's memory: past the limit each is refused with the memory error,
// and the process never holds much more than the limit for it (twice the
// limit at most, for the moment a growing text is copied to its new place).
TEST_F(Runtime, WhatTheRuntimesFunctionsBuildCountsAgainstTheRecipesMemory) {
  limits_.memory_bytes = size_t(64) << 20;
  struct Case {
    const char* what;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"package.searchpath of a long name in many places", "package.searchpath(('n'):rep(1 << 20), ('?;'):rep(400))"},
      {"require of a long name in many places", "package.path = ('?;'):rep(400) require(('n'):rep(1 << 20))"},
      {"ask with the memory nearly full", "local kept = ('k'):rep(56 << 20) ask(('q'):rep(4 << 20))"},
      {"parse_json of a 20 MiB array", "parse_json('[' .. ('1,'):rep(10 << 20) .. '1]')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeapPeak heap;
    start(c.body, false);
    ASSERT_TRUE(finished());
    EXPECT_EQ(lines_after_start(), std::vector<std::string>{"erreur : mémoire de la recette épuisée (limite de 64 Mio)"});
    EXPECT_LT(heap.growth(), 2 * limits_.memory_bytes + (size_t(64) << 20));
  }
}

// Starts a recipe that runs `setup`, says "prêt", then runs `work`; stops it
// once its thread has spent `busy` of CPU time past that line, and says how
// much CPU time the work took before the stop and after it, up to the end of
// the recipe's work (the freeing of its state left out); none when the
// thread did not end within a minute. The reading at the stop is made after
// it, so that whatever the thread ran while the test's thread waited for a
// core before the stop counts on neither side.
class StoppedRecipe : public Runtime {
 protected:
  struct Work {
    std::chrono::nanoseconds before{};
    std::chrono::nanoseconds after{};
  };

  std::optional<Work> work_around_stop(const std::string& setup, const std::string& work,
                                       std::chrono::milliseconds busy) {
    start(setup + "\nlog('prêt')\n" + work, false);
    EXPECT_TRUE(said("prêt"));
    const auto ready = bot_->shared().recipe_cpu();
    std::optional<Shared::RecipeCpu> at_busy;
    EXPECT_TRUE(eventually(
        [&] {
          at_busy = bot_->shared().recipe_cpu();
          return !ready || !at_busy || at_busy->ended || at_busy->used - ready->used >= busy;
        },
        60s, 1ms));
    test_support::give_back_freed_memory();
    auto shared = bot_->shared_handle();
    bot_.reset();
    const auto at_stop = shared->recipe_cpu();
    std::optional<Shared::RecipeCpu> last;
    const bool ended = eventually(
        [&] {
          last = shared->recipe_cpu();
          return last && last->ended;
        },
        60s, 10ms);
    if (!ended || !ready || !at_busy || !at_stop || !last->at_work_end) return std::nullopt;
    return Work{at_busy->used - ready->used,
                std::max(*last->at_work_end - at_stop->used, std::chrono::nanoseconds::zero())};
  }
  bool ends_after_stop(const std::string& body) { return work_around_stop("", body, 0ms).has_value(); }
};

// However the recipe is busy when it is stopped, its thread ends: it does
// not go on using a core for the rest of the program.
TEST_F(StoppedRecipe, EndsWhateverItIsDoing) {
  const std::vector<std::pair<const char*, const char*>> bodies = {
      {"a pattern that backtracks", "string.find(string.rep('a', 20000), string.rep('a*', 20) .. 'b')"},
      {"a loop of large repetitions", "while true do local s = string.rep('x', 2^25) end"},
      {"repetitions of nothing", "while true do string.rep('', 2^62) end"},
      {"a move over 2^62 places", "table.move({}, 1, 2^62, 2)"},
      {"a sort of long equal texts", "local s = string.rep('s', 2^24) local t = {} for i = 1, 2^16 do t[i] = s end\n"
                                     "table.sort(t)"},
      {"a concatenation of 2^62 empty texts", "local mt = getmetatable('') mt.__index, mt.__len = string.sub, rawlen\n"
                                                "table.concat('x', '', 1, 2^62)"},
  };
  for (const auto& [what, body] : bodies) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(ends_after_stop(body)) << "the recipe's thread is still running";
  }
}

// Ten starts and stops of a recipe that holds 16 MiB and is stuck in a
// pattern: its memory comes back each time.
TEST_F(StoppedRecipe, GivesItsMemoryBack) {
  const size_t before = test_support::heap_in_use();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ends_after_stop("local kept = string.rep('k', 2^24)\n"
                                "string.find(string.rep('a', 20000), string.rep('a*', 20) .. 'b')"));
  }
  const size_t after = test_support::heap_in_use();
  EXPECT_LT(after, before + (size_t(50) << 20));
}

// Whatever long work on a long text, a long chunk or a large picture the
// recipe is in, it sees the stop within a few MiB of that work: the thread
// spends less CPU time on it once stopped than it had spent on it before
// the stop, a share of a second, where work that went on past the stop
// would run on for seconds. Each work here is one call that runs long, or a
// loop of calls that allocate nothing (a call that allocates fails at once
// after the stop). Both sides are the same thread's CPU time on the same
// work, so a busy machine stretches both alike; the freeing of what the
// work built is left out.
TEST_F(StoppedRecipe, SpendsLessOnAnyLongWorkAfterTheStopThanBeforeIt) {
  for (const auto& [name, side] : {std::pair{"noir", 3000u}, std::pair{"grand", 4600u}}) {
    const auto black = frame::Frame::from_rgb(std::vector<uint8_t>(size_t(side) * side * 3), side, side);
    ASSERT_TRUE(black && black->save_png(dir() / (std::string(name) + ".png")));
  }
  const std::string pictures = "local big = template('noir') local part = crop(big, 0, 0, 1500, 1500)";
  const std::string large = "local large = template('grand')";
  const std::string text = "local s = string.rep('é', 100 << 20)";
  struct Case {
    const char* what;
    std::string setup;
    const char* work;
    std::chrono::milliseconds busy = 200ms;
  };
  const std::vector<Case> cases = {
      {"a bracket class of 4 MiB", "local subject, pattern = ('b'):rep(100000), '[' .. ('a'):rep(4 << 20) .. ']x'",
       "string.find(subject, pattern)"},
      {"a thousand back-references to a growing capture",
       "local subject, pattern = ('a'):rep(64 << 20), '^(a-)' .. ('%1'):rep(1000) .. 'b'",
       "string.find(subject, pattern)"},
      {"utf8.len over 200 MiB", text, "while true do local n = utf8.len(s) end"},
      {"utf8.codes over 200 MiB of continuation bytes", "local s = string.rep('\\x80', 200 << 20)",
       "while true do for _ in utf8.codes(s) do end end"},
      {"lower over 200 MiB", text, "local t = s:lower()"},
      {"load of a 200 MiB chunk", "local chunk = '--' .. string.rep('x', 200 << 20)", "while true do load(chunk) end"},
      {"a search of a 1500 pixel square in a 3000 pixel one", pictures, "find(big, part)"},
      {"scaling a 4600 pixel square", large, "local smaller = scaled(large, 4599)"},
      {"blobs of a 4600 pixel square", large, "local found = blobs(large, 0, 0, 0, 10, 2)"},
      {"a literal run of 1 MiB tried from each place of 16 MiB",
       "local subject, pattern = ('a'):rep(16 << 20), '(' .. ('a'):rep(1 << 20) .. ')b'",
       "string.find(subject, pattern)"},
      {"a literal run of 4 MiB tried from each place of 32 MiB",
       "local subject, pattern = ('a'):rep(32 << 20), '(' .. ('a'):rep(4 << 20) .. ')b'",
       "string.find(subject, pattern)"},
      {"an optional character before a literal run",
       "local subject, pattern = ('a'):rep(16 << 20), 'x?' .. ('a'):rep(1 << 20) .. 'b'",
       "string.find(subject, pattern)"},
      // One call each, stopped early in it: each runs for one to three
      // seconds of CPU time under the sanitizers, so one that missed the stop
      // would go on for seconds. The stop's own cost stays well under the
      // time before it: unwinding the recipe's stack makes the sanitizer
      // clear that stack's shadow, page faults that a virtual machine's TLB
      // shoot-downs stretch to 10-20 ms.
      {"tonumber of 128 MiB in base 36", "local s = ('z'):rep(128 << 20)", "local n = tonumber(s, 36)", 50ms},
      {"string.pack of a padding byte after 96 MiB of format", "local form = (' '):rep(96 << 20) .. 'x'",
       "local p = string.pack(form)", 50ms},
      {"string.packsize of a 96 MiB format", "local form = ('x'):rep(96 << 20)", "local n = string.packsize(form)",
       50ms},
      {"string.unpack of a 96 MiB format", "local form = (' '):rep(96 << 20)", "local n = string.unpack(form, '')",
       50ms},
      {"package.searchpath over a million places", "local path = ('?;'):rep(1000000)",
       "package.searchpath('absent', path)"},
      {"parse_json of an 8 MiB array", "local text = '[' .. ('1,'):rep(4 << 20) .. '1]'",
       "local value = parse_json(text)"},
      {"ask with a 100 MiB question", "local question = ('q'):rep(100 << 20)",
       "while true do pcall(ask, question) end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto work = work_around_stop(c.setup, c.work, c.busy);
    ASSERT_TRUE(work) << "the recipe's thread is still running";
    EXPECT_LT(work->after, work->before) << "after the stop: " << work->after.count() / 1000 << " µs, before: "
                                         << work->before.count() / 1000 << " µs";
  }
}

// A stopped recipe that still holds its memory (here stuck in a call outside
// Lua: the stream's wake callback, held by the test) counts against the next
// recipe's limit until its state is freed. The next one waits for that
// memory, up to its stop grace, and then ends on the memory error; or it
// goes on once the stopped one has given it back.
TEST_F(StoppedRecipe, AndTheNextRecipeStayWithinOneLimitOfMemory) {
  limits_.memory_bytes = size_t(128) << 20;
  HeapPeak heap;
  start(std::string("local kept = string.rep('k', 96 << 20)\n") + kHeldAtItsPress, false);
  ASSERT_TRUE(said("prêt"));
  gate_->shut();
  bot_->shared().set_instruction("appuie");
  ASSERT_TRUE(eventually([&] { return gate_->holding(); }));
  auto stopped = bot_->shared_handle();
  bot_.reset();

  const std::string next = "local mine = string.rep('m', 64 << 20) log('fait')";
  limits_.stop_grace = 1s;
  start(next, false);
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), std::vector<std::string>{"erreur : mémoire de la recette épuisée (limite de 128 Mio)"});

  limits_.stop_grace = 60s;
  start(next, false);
  EXPECT_TRUE(eventually([&] { return script::memory_waiters() == 1 || has_line("fait"); }));
  EXPECT_FALSE(has_line("fait")) << "the stopped recipe's memory was not counted";
  // The call returns: the stopped recipe ends and its state is freed.
  gate_->open();
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"fait", "recette terminée"}));
  EXPECT_LT(heap.growth(), limits_.memory_bytes + (size_t(16) << 20));
}

// A recipe that filled its whole limit leaves the next one, started right
// after its stop, no room even to begin: the next one waits for the
// stopped one's memory (within its stop grace) instead of failing at once.
TEST_F(StoppedRecipe, LeavesTheNextRecipeItsWholeLimitOnceFreed) {
  limits_.memory_bytes = size_t(64) << 20;
  const std::string filler =
      "local head\n"
      "pcall(function() while true do head = {coroutine.create(print), head} end end)\n"
      "log('plein')\n"
      "while true do end\n";
  start(filler, false);
  ASSERT_TRUE(said("plein"));
  limits_.stop_grace = 60s;
  start(filler, false);
  EXPECT_TRUE(said("plein")) << testing::PrintToString(bot_->log_lines());
}

// ---- Recipes

class Recipes : public BotFixture {
 protected:
  void SetUp() override {
    for (const char* name : {"a.lua", "b/c.lua", "b/d/e.lua", "captures/f.lua", "notes.txt", "b/.lua", "x.lua"})
      write(std::string("bots/") + name, "");
  }
  fs::path bots() const { return dir() / "bots"; }
};

TEST_F(Recipes, AreListedAtTheTopAndOneFolderDownButNotInCaptures) {
  EXPECT_EQ(recipe_names(bots()), (std::vector<std::string>{"a", "b/", "b/c", "x"}));
  EXPECT_TRUE(recipe_names(std::nullopt).empty());
  EXPECT_TRUE(recipe_names(dir() / "absent").empty());
}

TEST_F(Recipes, AreFoundByPathByNameAndByNameWithTheScriptExtension) {
  write("agent", "");
  write("bots/agent.lua", "");
  write("bots/boss.lua", "");
  write("bots/boss.v2.lua", "");
  const fs::path here = fs::current_path();
  fs::current_path(dir());
  struct Case {
    fs::path name;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases = {
      {"agent", "agent"},
      {"b/c", bots() / "b/c.lua"},
      {"b/c.lua", bots() / "b/c.lua"},
      // The ending is added, never put in place of the name's own dot.
      {"boss.v2", bots() / "boss.v2.lua"},
      {"boss", bots() / "boss.lua"},
      {"x.txt", std::nullopt},
      {"notes.txt", bots() / "notes.txt"},
      {dir() / "bots/a.lua", dir() / "bots/a.lua"},
      {"inconnue", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_recipe(c.name, bots()), c.found) << c.name;
  EXPECT_EQ(find_recipe("b/c", std::nullopt), std::nullopt);
  fs::current_path(here);
}

TEST_F(Recipes, EveryListedNameStartsItsOwnFile) {
  for (const char* name : {"boss.lua", "boss.v2.lua", "b/boss.v2.lua", "b/boss.lua", "v.1.2.lua"})
    write(std::string("bots/") + name, "");
  // Files that bear a listed name without the ending are not listed.
  for (const char* name : {"x", "boss", "b/boss.v2", "v.1.2"}) write(std::string("bots/") + name, "");
  for (const auto& listed : recipe_names(bots())) {
    const auto found = find_recipe(listed, bots());
    ASSERT_TRUE(found) << listed;
    EXPECT_EQ(*found, bots() / (listed + ".lua")) << listed;
  }
}

TEST_F(Recipes, TheFolderIsBesideTheProgramOrInItsResources) {
  write("app/bin/bots/a.lua", "");
  EXPECT_EQ(recipe_dir_for(dir() / "app/bin/varnel"), dir() / "app/bin/bots");
  write("app/Resources/bots/a.lua", "");
  EXPECT_EQ(recipe_dir_for(dir() / "app/bin/varnel"), dir() / "app/bin/../Resources/bots");
  EXPECT_EQ(recipe_dir_for(dir() / "nowhere/varnel"), std::nullopt);
  EXPECT_EQ(recipe_dir_for("varnel"), std::nullopt);
}

// ---- Instructions from a terminal

class Instructions : public BotFixture {
 protected:
  // Feeds `text` through a pipe to the reader and waits for it to end.
  void feed(const std::string& text) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread reader([fd = fds[0], weak = std::weak_ptr<Shared>(bot_->shared_handle())] {
      read_instructions(fd, weak);
      ::close(fd);
    });
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    ::close(fds[1]);
    reader.join();
  }
};

TEST_F(Instructions, LinesBecomeInstructionsAndBlankOnesAreIgnored) {
  start("while true do frame() end");
  feed("   \narrose les cultures\r\n\t\n  récolte  \nsans fin de ligne");
  EXPECT_EQ(bot_->shared().instruction(), (std::pair<std::string, uint64_t>{"sans fin de ligne", 3}));
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"> arrose les cultures", "> récolte", "> sans fin de ligne"}));
}

TEST_F(Instructions, ALineThatIsNotUtf8EndsTheReader) {
  start("while true do frame() end");
  feed("un\n\xff\xfe\ndeux\n");
  EXPECT_EQ(bot_->shared().instruction(), (std::pair<std::string, uint64_t>{"un", 1}));
}

TEST_F(Instructions, TheReaderEndsOnceTheRecipeHasEnded) {
  start("");
  ASSERT_TRUE(finished());
  feed("trop tard\n");
  EXPECT_EQ(bot_->shared().instruction().second, 0u);
}

}  // namespace
}  // namespace varnel::bot::test
