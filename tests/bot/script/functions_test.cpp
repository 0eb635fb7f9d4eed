// The bot's script functions: the pad, gestures, waiting, instructions,
// frames, templates, image analysis and saving, with their argument rules.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "bot/bot_fixture.h"
#include "bot/llm.h"
#include "bot/script.h"
#include "support/heap.h"
#include "support/scoped_env.h"

namespace varnel::bot::test {
namespace {

namespace fs = std::filesystem;

// A name maps either to a bit of the pad's button mask or to a trigger, in which case the bit is
// 0. Two names may share a bit: "select" and "back" both give 0x0020.
TEST(ScriptButtons, NamesAreUpperCasedThenLookedUp) {
  using T = script::Button::Trigger;
  struct Case {
    const char* name;
    uint16_t bit;
    T trigger;
  };
  for (const Case& c : std::vector<Case>{{"a", 0x1000, T::None},      {"A", 0x1000, T::None},
                                         {"gauche", 0x0004, T::None}, {"Haut", 0x0001, T::None},
                                         {"bas", 0x0002, T::None},    {"droite", 0x0008, T::None},
                                         {"start", 0x0010, T::None},  {"select", 0x0020, T::None},
                                         {"back", 0x0020, T::None},   {"l", 0x0100, T::None},
                                         {"RB", 0x0200, T::None},     {"y", 0x8000, T::None},
                                         {"lt", 0, T::Left},          {"Rt", 0, T::Right}}) {
    const auto b = script::button(c.name);
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->bit, c.bit) << c.name;
    EXPECT_EQ(b->trigger, c.trigger) << c.name;
  }
  // The error carries the name after upper-casing, so "z" is reported as Z. The accented é comes
  // back unchanged, which shows that the upper-casing leaves non-ASCII letters alone.
  EXPECT_EQ(script::button("z").error().outermost(), "bouton inconnu : Z");
  EXPECT_EQ(script::button("é").error().outermost(), "bouton inconnu : é");
}

TEST(ScriptConversions, SticksCoordinatesAndChannelsAreClamped) {
  EXPECT_EQ(script::stick_axis(2.0), 32767);
  EXPECT_EQ(script::stick_axis(-3.0), -32767);
  // Half of 32767 is 16383.5, and the fraction is dropped towards zero on both sides, so 0.5 and
  // -0.5 give 16383 and -16383. The range is symmetric: the lowest value is -32767, not -32768.
  EXPECT_EQ(script::stick_axis(0.5), 16383);
  EXPECT_EQ(script::stick_axis(-0.5), -16383);
  // NaN compares false with every bound, so a plain clamp may let it through, and converting it to
  // an integer is undefined in C++. It has to become a centred stick.
  EXPECT_EQ(script::stick_axis(std::nan("")), 0);
  EXPECT_EQ(script::to_u32(-1), 0u);
  // 2^40 saturates to the largest 32-bit value; a bare cast would wrap it to 0.
  EXPECT_EQ(script::to_u32(int64_t(1) << 40), UINT32_MAX);
  EXPECT_EQ(script::to_channel(300), 255);
  EXPECT_EQ(script::to_channel(-1), 0);
}

TEST(ScriptImageNames, EscapingNamesAreRefused) {
  // Two dots inside a longer name, as in "x..y", are accepted; what is refused below is ".." as a
  // whole path component.
  for (const char* good : {"a", "sub/a", "a.png", "x..y"}) EXPECT_TRUE(script::check_image_name(good)) << good;
  // The name with a NUL is built with its length, 3, because a string made from the bare literal
  // would end at "a" and pass as a good name.
  for (std::string bad : {std::string(), std::string("/etc/a"), std::string("../a"), std::string("sub/../../a"),
                          std::string("a\0b", 3)}) {
    const auto checked = script::check_image_name(bad);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().outermost().starts_with("nom d'image refusé : "));
  }
}

TEST(ScriptCaptures, RecipesOfTheApplicationSaveInTheHomeFolder) {
  test_support::TempHome home("varnel-captures");
  const fs::path app = home.path() / "bots";
  fs::create_directories(app / "sub");
  fs::create_directories(home.path() / "ailleurs");
  const fs::path user = home.path() / "maison";
  EXPECT_EQ(script::captures_dir_for(app / "sub", app, user), user / "Documents/varnel-bot/captures");
  EXPECT_EQ(script::captures_dir_for(app, app, user), user / "Documents/varnel-bot/captures");
  // The recipe's folder is compared once its ".." is resolved, so another spelling of a folder
  // inside the application still counts as inside.
  EXPECT_EQ(script::captures_dir_for(app / "sub/../sub", app, user), user / "Documents/varnel-bot/captures");
  EXPECT_EQ(script::captures_dir_for(home.path() / "ailleurs", app, user), home.path() / "ailleurs/captures");
  // With no home folder known, or no application folder on the next line, the captures go beside
  // the recipe.
  EXPECT_EQ(script::captures_dir_for(app / "sub", app, std::nullopt), app / "sub/captures");
  EXPECT_EQ(script::captures_dir_for(app / "sub", std::nullopt, user), app / "sub/captures");
  // "bots-2" is not inside "bots".
  fs::create_directories(home.path() / "bots-2");
  EXPECT_EQ(script::captures_dir_for(home.path() / "bots-2", app, user), home.path() / "bots-2/captures");
}

// Fixture for tests that run a whole Lua recipe and judge it by its log lines, the pad it leaves
// and the files it writes. Tests about durations drive the fixture's clock by hand through
// start(), while run() suits recipes that end without any outside event.
class Functions : public BotFixture {
 protected:
  // Runs a recipe to its end on the real clock; its lines after the start.
  std::vector<std::string> run(const std::string& source) {
    start(source, false);
    // This is an EXPECT because the fatal ASSERT macros return without a value, which does not
    // compile in a function returning a vector.
    EXPECT_TRUE(finished());
    auto lines = lines_after_start();
    // The closing line is dropped just when it comes last, so a recipe that failed keeps its error
    // line and the comparison in the test shows it.
    if (!lines.empty() && lines.back() == "recette terminée") lines.pop_back();
    return lines;
  }
  // A picture the recipe reads as a template: column x, row y has colour
  // (x, y, 7).
  void write_template(const std::string& name, uint32_t w, uint32_t h) {
    std::vector<uint8_t> data;
    // Rows are the outer loop because the pixels are laid out row after row. The cast to a byte
    // wraps, so in a picture wider than 256 the red value repeats: column 256 has red 0 again.
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) data.insert(data.end(), {uint8_t(x), uint8_t(y), 7});
    // A failure here leaves this helper but not the test that called it, which goes on without its
    // template.
    ASSERT_TRUE(frame::Frame::from_rgb(std::move(data), w, h)->save_png(dir() / (name + ".png")));
  }
};

TEST_F(Functions, PressingHoldsTheButtonForItsTimeThenLetsGo) {
  start("press('a', 100) log('fini')");
  // The recipe runs on its own thread, so the test waits for the press to show before it moves the
  // clock.
  ASSERT_TRUE(eventually([&] { return bot_->shared().pad().buttons == 0x1000; }));
  EXPECT_EQ(bot_->take_pad(), (input::PadState{.buttons = 0x1000}));
  // The two steps add up to the 100 ms of the press, so the hold is also tried with its wait cut
  // in two.
  advance_when_waiting(60ms);
  advance_when_waiting(40ms);
  ASSERT_TRUE(said("fini"));
  EXPECT_EQ(bot_->take_pad(), input::PadState{});
}

TEST_F(Functions, PressingATriggerSetsItFullyThenBackToZero) {
  start("press('lT', 200)");
  ASSERT_TRUE(eventually([&] { return bot_->shared().pad().left_trigger == 255; }));
  advance_when_waiting(200ms);
  ASSERT_TRUE(finished());
  EXPECT_EQ(bot_->shared().pad(), input::PadState{});
}

TEST_F(Functions, AStopDuringAPressLetsGoAndFailsTheRecipe) {
  start("press('A', 5000)");
  ASSERT_TRUE(eventually([&] { return bot_->shared().pad().buttons == 0x1000; }));
  // The handle is taken before the bot is destroyed, as the pad, the log and the done flag are
  // read from the shared state afterwards.
  auto shared = bot_->shared_handle();
  bot_.reset();
  ASSERT_TRUE(eventually([&] { return shared->done.load(); }));
  EXPECT_EQ(shared->pad(), input::PadState{});
  // The single line is the start line: a recipe stopped this way logs neither an error nor its
  // end.
  EXPECT_EQ(shared->log_lines().size(), 1u);
}

TEST_F(Functions, UnknownButtonsAndWrongArgumentsAreFrenchErrorsNamingTheFunction) {
  // Each call goes through pcall, so one recipe can collect all the messages. The number 1 is
  // refused as a button although Lua readily turns numbers into strings, and 1.5 is refused as a
  // whole number of milliseconds. In the message for blobs, the square brackets mark the optional
  // cell size.
  EXPECT_EQ(run("local ok, e = pcall(press, 'z', 10) log(e)\n"
                "ok, e = pcall(press, 'A') log(e)\n"
                "ok, e = pcall(press, 1, 2) log(e)\n"
                "ok, e = pcall(wait, 1.5) log(e)\n"
                "ok, e = pcall(rgb, {}, 1, 2) log(e)\n"
                "ok, e = pcall(blobs, 1) log(e)\n"
                "ok, e = pcall(stick, 'x', 0) log(e)"),
            (std::vector<std::string>{"bouton inconnu : Z", "press : arguments invalides (bouton, ms)",
                                      "press : arguments invalides (bouton, ms)", "wait : arguments invalides (ms)",
                                      "rgb : arguments invalides (image, x, y)",
                                      "blobs : arguments invalides (image, r, g, b, tolérance[, cellule])",
                                      "stick : arguments invalides (x, y)"}));
  // A refused call must fail before it touches the pad, so nothing stays held after these errors.
  EXPECT_EQ(bot_->shared().pad(), input::PadState{});
}

TEST_F(Functions, HoldingTwiceChangesNothingTheSecondTime) {
  // The endless frame() loop keeps the recipe alive and brings it to a known resting point, where
  // the count of wakes no longer moves.
  start("hold('A') log('un') hold('A') log('deux') while true do frame() end");
  ASSERT_TRUE(said("un"));
  ASSERT_TRUE(said("deux"));
  // Once the recipe waits for a picture, it has woken the stream for
  // everything before: the start line, the press, "un", "deux" (nothing for
  // the second hold).
  ASSERT_TRUE(eventually([&] { return time_->waiting() > 0; }));
  EXPECT_EQ(wakes_->load(), 4);
}

TEST_F(Functions, ReleasingWhilePausedReturnsAtOnce) {
  start("hold('B') while not has_new_instruction() do end release('B') log('relâché')");
  ASSERT_TRUE(eventually([&] { return bot_->shared().pad().buttons == 0x2000; }));
  // The pause is set before the instruction that ends the recipe's loop, so release() is sure to
  // run while paused. In the other order it could run first and the test would prove nothing.
  bot_->shared().paused = true;
  bot_->shared().set_instruction("vas-y");
  EXPECT_TRUE(said("relâché"));
  EXPECT_EQ(bot_->shared().pad(), input::PadState{});
}

TEST_F(Functions, SticksMoveTheLeftStickWithTheirConversion) {
  // RT is held throughout to show that stick() leaves the rest of the pad alone: each expected
  // state keeps the trigger at 255. The wait after each log freezes the pad until the test has
  // read it. In Lua 0/0 is NaN, which centres that axis without affecting the other.
  start("hold('RT') stick(2.0, -3.0) log('a') wait_instruction()\n"
        "stick(0.5, 0) log('b') wait_instruction()\n"
        "stick(0/0, 1) log('c') wait_instruction()",
        false);
  std::vector<input::PadState> seen;
  for (const char* step : {"a", "b", "c"}) {
    ASSERT_TRUE(said(step));
    seen.push_back(bot_->shared().pad());
    // The instruction releases the recipe to its next stick() call, so it must come after the pad
    // has been copied.
    bot_->shared().set_instruction(step);
  }
  EXPECT_EQ(seen, (std::vector<input::PadState>{{.left_x = 32767, .left_y = -32767, .right_trigger = 255},
                                                {.left_x = 16383, .left_y = 0, .right_trigger = 255},
                                                {.left_x = 0, .left_y = 32767, .right_trigger = 255}}));
}

TEST_F(Functions, GesturesAreFoundWhateverTheirCaseAndBlanksAndReplayed) {
  start("wait_instruction()\n"
        "log(table.concat(gestures(), ','))\n"
        "log(tostring(gesture('  SAUT ')))\n"
        "log(tostring(gesture('Rien')))",
        false);
  // The gestures are set while the recipe sits in wait_instruction(), so its later gestures() call
  // finds them. The second one has no steps and is still listed.
  bot_->set_gestures({{"Saut", {{0, 0x1000}, {20, 0x1000, 100}, {10, 0x2000}}, 40}, {"course", {}, 5}});
  bot_->shared().set_instruction("go");
  ASSERT_TRUE(finished());
  // Setting the gestures logs a line of its own, the first here. A gesture that is found is logged
  // under its stored spelling, "Saut", not the one the recipe typed. An unknown one is logged and
  // returns false instead of raising an error.
  EXPECT_EQ(lines_after_start(),
            (std::vector<std::string>{"gestes montrés : Saut, course", "Saut,course", "geste « Saut » (40 ms)", "true",
                                      "geste inconnu : Rien", "false", "recette terminée"}));
  // The last step of the gesture presses 0x2000, so an empty pad shows that the replay lets go at
  // its end.
  EXPECT_EQ(bot_->shared().pad(), input::PadState{});
}

TEST_F(Functions, HasNewInstructionStaysTrueUntilTheInstructionIsRead) {
  start("while not has_new_instruction() do end\n"
        "log(tostring(has_new_instruction()))\n"
        "log(instruction())\n"
        "log(tostring(has_new_instruction()))");
  // The blanks around the text are trimmed before the recipe gets it. Asking has_new_instruction()
  // does not consume the instruction; reading it with instruction() does.
  bot_->shared().set_instruction("  arrose ");
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"true", "arrose", "false", "recette terminée"}));
}

TEST_F(Functions, WaitInstructionWaitsForOne) {
  start("log(wait_instruction())");
  advance_when_waiting(100ms);
  advance_when_waiting(100ms);
  EXPECT_FALSE(has_line("récolte"));
  bot_->shared().set_instruction("récolte");
  EXPECT_TRUE(advance_until([&] { return has_line("récolte"); }, 100ms));
}

TEST_F(Functions, FrameNeverGivesTheSamePictureTwice) {
  start("local a = frame() log('a') local b = frame() log(a.width .. ' ' .. b.width)");
  push_picture(40, 30, 1, 1, 1);
  // The second picture is pushed once the first frame() has returned. Pushed earlier, it could
  // replace the first before the recipe saw it, and the widths 40 and 50 would not both appear.
  ASSERT_TRUE(said("a"));
  push_picture(50, 30, 1, 1, 1);
  EXPECT_TRUE(said("40 50"));
}

TEST_F(Functions, FrameFailsAfterThreeSecondsWithoutAPicture) {
  start("local ok, e = pcall(frame) log(e)");
  // The wait's deadline is fixed once the recipe is in it.
  ASSERT_TRUE(eventually([&] { return time_->waiting() > 0; }));
  // Thirty steps of 100 ms make the 3 s of the limit.
  for (int i = 0; i < 30; ++i) {
    // The count is read before the clock moves. Read afterwards, it might already include the
    // recipe's new wait, and the test would then look for one more that never comes. On the last
    // step the recipe may end instead of waiting again, hence the check on done().
    const uint64_t begun = time_->waits_begun();
    time_->advance(100ms);
    ASSERT_TRUE(eventually([&] { return time_->waits_begun() > begun || bot_->done(); }));
  }
  EXPECT_TRUE(said("pas d'image du flux depuis 3 s"));
}

TEST_F(Functions, FrameWaitsAsLongAsTheBotsLimitSays) {
  // The limit is changed before start(), which creates the recipe that has to obey it.
  limits_.frame_wait = 60s;
  const auto begin = time_->now();
  start("local ok, e = pcall(frame) log(e) log(tostring(frame().width))");
  // Past the system's 3 s, a patient limit still waits.
  ASSERT_TRUE(advance_until([&] { return time_->now() >= begin + 4s; }, 100ms));
  // Once the recipe waits again it has seen the clock's last step.
  const uint64_t begun = time_->waits_begun();
  ASSERT_TRUE(eventually([&] { return time_->waits_begun() > begun || bot_->done(); }));
  EXPECT_EQ(bot_->log_count(), 1u) << "only the start line: the first wait goes on";
  // Steps of a second cover the rest of the minute quickly; the second log line is the error from
  // the timeout.
  ASSERT_TRUE(advance_until([&] { return bot_->done() || bot_->log_count() >= 2; }, 1s));
  EXPECT_GE(time_->now() - begin, 60s);
  EXPECT_TRUE(said("pas d'image du flux depuis 60 s"));
  // A timeout caught by pcall does not end the recipe: its second frame() call starts a new wait
  // and takes this picture.
  push_picture(64, 36, 1, 2, 3);
  EXPECT_TRUE(said("64"));
}

TEST_F(Functions, TemplatesAreReadOnceAndMissingOnesFailEachTime) {
  write_template("bouton", 12, 10);
  start("local a = template('bouton')\n"
        "log(a.width .. 'x' .. a.height)\n"
        "wait_instruction()\n"
        "local b = template('bouton')\n"
        "log(tostring(rawequal(a, b)) .. ' ' .. b.width)\n"
        "for i = 1, 2 do local ok, e = pcall(template, 'absent') log(tostring(ok) .. ' ' .. e) end\n"
        "local ok, e = pcall(template, '../bouton') log(e)\n"
        "ok, e = pcall(template, '/tmp/x') log(e)",
        false);
  ASSERT_TRUE(said("12x10"));
  // The file is removed while the recipe waits, so its second template() call can succeed just
  // from the picture already read. That call still makes a new Lua object, which is why rawequal
  // gives false while the width is still 12.
  fs::remove(dir() / "bouton.png");
  bot_->shared().set_instruction("encore");
  ASSERT_TRUE(finished());
  // The file is named, in French.
  const std::string missing = "false " + (dir() / "absent.png").lexically_normal().string() + " : fichier introuvable";
  EXPECT_EQ(lines_after_start(),
            (std::vector<std::string>{"12x10", "false 12", missing, missing, "nom d'image refusé : ../bouton",
                                      "nom d'image refusé : /tmp/x", "recette terminée"}));
}

TEST_F(Functions, ImageAnalysisFollowsTheFrameOperations) {
  write_template("motif", 64, 48);
  // Each pixel holds its own position, so the results can be checked by hand. Reading at (-5,
  // 100000) clamps to (0, 47). The mean of reds 0 and 1 is 0.5, given as 0. Scaling 64x48 to width
  // 16 gives height 12. The match at (20, 8) is 12 wide and high, so its centre is (26, 14). A
  // needle larger than the image gives nil. A crop starting outside reads as 0,0,0, not as the
  // nearest pixel, which would be 63,47,7.
  EXPECT_EQ(run("local img = template('motif')\n"
                "local function show(t) local s = {} for i, v in ipairs(t) do s[i] = v end return table.concat(s, ',') end\n"
                "log(show(rgb(img, -5, 100000)))\n"
                "log(show(mean(img, 0, 0, 2, 1)))\n"
                "local c = crop(img, 10, 5, 8, 4) log(c.width .. 'x' .. c.height .. ' ' .. show(rgb(c, 0, 0)))\n"
                "local s = scaled(img, 16) log(s.width .. 'x' .. s.height)\n"
                "local k = content(img) log(k.width .. 'x' .. k.height)\n"
                "local m = find(img, crop(img, 20, 8, 12, 12))\n"
                "log(m.x .. ' ' .. m.y .. ' ' .. m.cx .. ' ' .. m.cy .. ' ' .. m.score)\n"
                "log(tostring(find(crop(img, 0, 0, 4, 4), img)))\n"
                "log(show(rgb(crop(img, 99, 99, 1, 1), 0, 0)))"),
            (std::vector<std::string>{"0,47,7", "0,0,7", "8x4 10,5,7", "16x12", "64x48", "20 8 26 14 1.0", "nil",
                                      "0,0,0"}));
}

TEST_F(Functions, BlobsClampTheirColourAndCell) {
  std::vector<uint8_t> data;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      // The one blob covers columns 8 to 15 and rows 8 to 23: 8 wide, 16 high, in colour (255, 0,
      // 128).
      const bool in = x >= 8 && x < 16 && y >= 8 && y < 24;
      data.insert(data.end(), {uint8_t(in ? 255 : 0), 0, uint8_t(in ? 128 : 0)});
    }
  ASSERT_TRUE(frame::Frame::from_rgb(data, 32, 32)->save_png(dir() / "taches.png"));
  // The colour (300, -1) clamps to (255, 0), which matches the blob. Its centre is 8 + 8/2 = 12
  // and 8 + 16/2 = 16. Without a cell size it counts 2 cells, so 128 pixels in cells of 8x8. With
  // -4 it counts 32, so 4 pixels each: the size was raised to 2.
  EXPECT_EQ(run("local img = template('taches')\n"
                "for _, b in ipairs(blobs(img, 300, -1, 128, 20)) do\n"
                "  log(b.x .. ' ' .. b.y .. ' ' .. b.w .. ' ' .. b.h .. ' ' .. b.cx .. ' ' .. b.cy .. ' ' .. b.cells)\n"
                "end\n"
                "log(#blobs(img, 300, -1, 128, 20, -4) .. ' ' .. blobs(img, 255, 0, 128, 0, -4)[1].cells)"),
            (std::vector<std::string>{"8 8 8 16 12 16 2", "1 32"}));
}

TEST_F(Functions, SaveWritesBesideTheRecipeAndAppendsTheExtension) {
  write_template("motif", 8, 8);
  // The extension is added even to a name that has it, so 'a.png' becomes a.png.png. The folder
  // 'sous' does not exist beforehand and is created by the save.
  EXPECT_EQ(run("local img = template('motif')\n"
                "save(img, 'a.png')\n"
                "save(img, 'sous/b')\n"
                "local ok, e = pcall(save, img, '../x') log(e)"),
            (std::vector<std::string>{"image enregistrée dans " + (dir() / "captures/a.png.png").string(),
                                      "image enregistrée dans " + (dir() / "captures/sous/b.png").string(),
                                      "nom d'image refusé : ../x"}));
  EXPECT_TRUE(fs::is_regular_file(dir() / "captures/a.png.png"));
  EXPECT_TRUE(fs::is_regular_file(dir() / "captures/sous/b.png"));
  // This is where '../x' would land from the captures folder if the name were let through.
  EXPECT_FALSE(fs::exists(dir() / "x.png"));
}

TEST_F(Functions, NowCountsMillisecondsFromTheStart) {
  // The clock moves just when the test advances it, so the times are exact: 0 at the start, then
  // 1500.
  start("log(tostring(now())) wait(1500) log(tostring(now()))");
  advance_when_waiting(1500ms);
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"0", "1500", "recette terminée"}));
}

TEST_F(Functions, ImagesMadeInALoopAreFreedAsTheyGo) {
  write_template("grand", 150, 150);
  script::reset_peak_live_images();
  // Images already alive are subtracted at the end, so the bound covers what this recipe adds.
  const uint64_t before = script::live_images();
  EXPECT_EQ(run("local t = template('grand')\n"
                "for i = 1, 2000 do local c = scaled(t, 0) end\n"
                "log('fait')"),
            std::vector<std::string>{"fait"});
  // The loop makes 2000 images, so a peak under 40 means they are freed during the loop, not when
  // the recipe ends.
  EXPECT_LT(script::peak_live_images() - before, 40u);
}

// Pictures a recipe holds count against its memory limit, each once
// however many Images and names share it; a garbage one gives its room back.
TEST_F(Functions, PicturesCountAgainstTheMemoryLimit) {
  limits_.memory_bytes = size_t(16) << 20;
  write_template("grand", 1024, 1024);  // 3 MiB of pixels
  const std::string held = "fait";
  const std::string refused = "erreur : mémoire de la recette épuisée (limite de 16 Mio)";
  struct Case {
    const char* what;
    const char* body;
    std::string last;
  };
  // The held cases share one picture: scaling to 0 or beyond the width, cropping past the edges,
  // or putting './' before the name adds no pixels. Leaving out one column forces a real copy of
  // nearly 3 MiB. With the original, four copies come to about 15 MiB and a fifth to about 18,
  // over the limit of 16. Forty dropped copies total about 120 MiB and still pass, because their
  // room is given back.
  const std::vector<Case> cases = {
      {"scaled to its width or more", "for i = 1, 20 do t[#t + 1] = scaled(img, 0) t[#t + 1] = scaled(img, 4096) end",
       held},
      {"cropped to all of it", "for i = 1, 20 do t[#t + 1] = crop(img, 0, 0, 5000, 5000) end", held},
      {"one file under many names", "for i = 1, 20 do t[#t + 1] = template(string.rep('./', i) .. 'grand') end", held},
      {"copies", "for i = 1, 20 do t[#t + 1] = crop(img, 1, 0, 1023, 1024) end", refused},
      {"copies dropped as they go", "for i = 1, 40 do local copy = crop(img, 1, 0, 1023, 1024) end", held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = test_support::heap_in_use();
    // The final wait keeps the table and its pictures alive while the test measures the heap.
    start(std::string("local img = template('grand') local t = {}\n") + c.body + "\nlog('fait') wait_instruction()",
          false);
    ASSERT_TRUE(eventually([&] { return has_line(c.last); }));
    // A refused recipe has already ended with its error, so it has nothing to measure and needs no
    // instruction to finish.
    if (c.last == held) {
      // Whatever the recipe holds now, the limit bounds it.
      EXPECT_LT(test_support::heap_in_use() - before, limits_.memory_bytes + (size_t(4) << 20));
      bot_->shared().set_instruction("fin");
    }
    ASSERT_TRUE(finished());
  }
}

}  // namespace
}  // namespace varnel::bot::test

namespace varnel::bot::test {
namespace {

TEST(ModelSettings, ComeFromTheEnvironmentAndTheTransportGiven) {
  struct Case {
    std::optional<std::string> model, base;
    bool transport;
    std::string want_model, want_base;
    bool relayed;
  };
  const auto relay = std::make_shared<const ModelCall>(
      [](const core::Bytes&, const std::atomic<bool>&) -> core::Result<ModelAnswer> { return ModelAnswer{200, {}}; });
  // The bytes \xff and \xfe are not valid UTF-8, and such values give the defaults, as unset
  // variables do.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, false, llm::kDefaultModel, llm::kDefaultBase, false},
           {"", "http://ailleurs:1/v1", false, "", "http://ailleurs:1/v1", false},
           {"petit", "http://ailleurs:1/v1", true, "petit", "", true},
           {"\xff", "\xfe", false, llm::kDefaultModel, llm::kDefaultBase, false},
       }) {
    // Both variables must be in place before from_environment() reads them, and they stay so to
    // the end of the iteration.
    test_support::ScopedEnv model("VARNEL_BOT_MODEL", c.model);
    test_support::ScopedEnv base("VARNEL_BOT_LLM", c.base);
    const auto settings = llm::from_environment(c.transport ? relay : nullptr);
    EXPECT_EQ(settings.model, c.want_model);
    EXPECT_EQ(settings.base, c.want_base);
    EXPECT_EQ(settings.relayed, c.relayed);
    // Without the stream's transport, the direct one to the base.
    ASSERT_NE(settings.transport, nullptr);
    // Pointers are compared, so a transport passed in must be handed back as the same object, not
    // wrapped in another.
    EXPECT_EQ(settings.transport == relay, c.transport);
  }
}

}  // namespace
}  // namespace varnel::bot::test
