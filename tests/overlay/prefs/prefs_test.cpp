// The overlay's preferences file: the object and array forms, the strict
// reading that discards the whole file on any fault, and the corrections.
#include "overlay/prefs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "support/temp_home.h"

namespace varnel::overlay {
namespace {

// Feeds JSON text to read_prefs, or a file to load_prefs, and compares the resulting Prefs with an
// expected value. The helper here builds that value by changing a default Prefs, so a table row
// states just what should differ from the defaults. One table holds texts that are accepted or
// corrected, another holds texts whose fault must give plain defaults. A seeded loop of damaged
// texts then checks the ranges that have to hold whatever the input.
Prefs with(auto change) {
  Prefs p;
  change(p);
  return p;
}

// A `want` of {} means the text must read as plain defaults. The loop has one EXPECT for the whole
// table, so `what` is printed to tell which row failed.
struct PrefsCase {
  const char* what;
  const char* text;
  Prefs want;
};

// Out-of-range numbers are treated by field. Volume 250 ends at 100, an inset_pt of 0 becomes the
// default 12 and 41 is cut to 40, while HUD sizes 0 and 90 stay as read.
TEST(OverlayPrefs, ReadEveryFieldAndCorrectTheOnesThatNeedIt) {
  const PrefsCase cases[] = {
      {"empty object", "{}", {}},
      {"white space around", " \n\t{} \n", {}},
      {"volume above 100", R"({"volume": 250})", {}},
      {"volume null", R"({"volume": null})", {}},
      {"volume kept", R"({"volume": 35})", with([](Prefs& p) { p.volume = 35; })},
      {"margin 0", R"({"inset_pt": 0})", {}},
      {"margin 41", R"({"inset_pt": 41})", with([](Prefs& p) { p.inset_pt = 40; })},
      {"margin 40", R"({"inset_pt": 40})", with([](Prefs& p) { p.inset_pt = 40; })},
      {"margin 7", R"({"inset_pt": 7})", with([](Prefs& p) { p.inset_pt = 7; })},
      // The HUD bounds its size where it draws; the file's value is kept.
      {"HUD size 0", R"({"hud": {"size": 0}})", with([](Prefs& p) { p.hud.size = 0; })},
      {"HUD size 90", R"({"hud": {"size": 90}})", with([](Prefs& p) { p.hud.size = 90; })},
      {"square corners alone", R"({"square_corners": true})", with([](Prefs& p) { p.inset = Inset::None; })},
      {"square corners, inset null", R"({"square_corners": true, "inset": null})",
       with([](Prefs& p) { p.inset = Inset::None; })},
      {"inset wins over square corners", R"({"square_corners": true, "inset": "Auto"})", {}},
      {"manual inset wins", R"({"square_corners": true, "inset": "Manual"})",
       with([](Prefs& p) { p.inset = Inset::Manual; })},
      {"negative flags turned positive", R"({"no_auto_keyboard": true, "no_partial": true, "ps_as_xbox": true})",
       with([](Prefs& p) {
         // The first two keys are stored inverted, so true in the file gives false here, but
         // ps_as_xbox keeps its sense. Having both kinds in one row catches an inversion applied
         // to the wrong key.
         p.auto_keyboard = false;
         p.decode_partial = false;
         p.ps_as_xbox = true;
       })},
      {"enums by name", R"({"side": "Right", "layout": "FrAzerty", "pad_kind": "Switch", "key_row": "Never",
          "scaling": "Sharp"})",
       with([](Prefs& p) {
         // These five values all differ from the defaults, so a key that was silently skipped
         // would fail the row.
         p.side = Side::Right;
         p.layout = Layout::FrAzerty;
         p.pad_kind = PadKind::Switch;
         p.key_row = KeyRow::Never;
         p.scaling = Upscale::Sharp;
       })},
      {"enum as a one-key object", R"({"side": {"Right": null}})", with([](Prefs& p) { p.side = Side::Right; })},
      {"HUD with only its corner", R"({"hud": {"corner": "TopRight"}})",
       with([](Prefs& p) { p.hud.corner = HudCorner::TopRight; })},
      {"HUD as an array", R"({"hud": ["Always", 255, 0, "Violet", 20, "Column", "BottomRight", "Bar"]})",
       with([](Prefs& p) {
         // The array form goes by position: mode, items, transparency, color, size, layout,
         // corner, style. Reordering the fields would change the meaning of existing arrays.
         p.hud = {HudMode::Always, 255, 0, HudColor::Violet, 20, HudLayout::Column, HudCorner::BottomRight,
                  HudStyle::Bar};
       })},
      {"HUD items up to 32 bits", R"({"hud": {"items": 4294967295}})",
       with([](Prefs& p) { p.hud.items = 0xFFFF'FFFF; })},
      {"unknown keys skipped", R"({"future": {"a": [1, 2]}, "volume": 10})", with([](Prefs& p) { p.volume = 10; })},
      {"array of four", R"(["Right", "Client", "PlayStation", {"mode": "Off"}])", with([](Prefs& p) {
         // A short array fills the leading fields and leaves the rest at their defaults. The
         // fourth element is the HUD, which may itself be a partial object.
         p.side = Side::Right;
         p.layout = Layout::Client;
         p.pad_kind = PadKind::PlayStation;
         p.hud.mode = HudMode::Off;
       })},
      {"array of thirteen",
       R"(["Left", "UsQwerty", "Xbox", [], false, true, null, 0, "Physical", "Soft", 90, false, true])",
       with([](Prefs& p) {
         // The sixth element, true, is square_corners and the seventh, null, is inset, which
         // together give Inset::None. The eighth, 0, is inset_pt and falls back to 12, so it needs
         // no line here. The last, true, is no_partial and turns decode_partial off.
         p.inset = Inset::None;
         p.key_row = KeyRow::Physical;
         p.scaling = Upscale::Soft;
         p.volume = 90;
         p.decode_partial = false;
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(read_prefs(c.text), c.want) << c.what << ": " << c.text;
}

// Several texts sit just past an accepted limit: volume 250 is corrected but 256 is a fault, HUD
// items 4294967295 is kept but 4294967296 is not, and an array may have thirteen elements but not
// fourteen.
TEST(OverlayPrefs, AnyFaultAnywhereDiscardsTheWholeFile) {
  // Each text also sets the volume to 20, which must not survive.
  const char* texts[] = {
      R"({"volume": 20, "side": "left"})",                    // wrong case
      R"({"volume": 20, "side": "Up"})",                      // no such variant
      R"({"volume": 20, "side": {"Right": 1}})",              // variant object with a value
      R"({"volume": 20, "side": {"Right": null, "Left": null}})",
      R"({"volume": 256})",                                   // out of range
      R"({"volume": -1})",
      R"({"volume": 20.5})",
      R"({"volume": "20"})",
      R"({"volume": 20, "inset_pt": 256})",
      R"({"volume": 20, "no_partial": 1})",                   // not a boolean
      R"({"volume": 20, "hud": {"items": 4294967296}})",
      R"({"volume": 20, "hud": {"size": 12, "size": 13}})",   // duplicate inside the HUD
      R"({"volume": 20, "volume": 20})",                      // duplicate at the top
      R"({"volume": 20, "hud": [1, 2, 3, 4, 5, 6, 7, 8, 9]})",
      R"({"volume": 20, "hud": "Row"})",
      R"(["Left", "UsQwerty", "Xbox", {}, false, false, null, 0, "Always", "Off", 20, false, false, 1])",
      R"({"volume": 20} x)",                                  // trailing text
      R"({"volume": 20})" "\xff",
      "[\"L\xc3\",\"UsQwerty\"]",                             // not UTF-8
      "20",
      "",
  };
  for (const char* text : texts) EXPECT_EQ(read_prefs(text), Prefs{}) << text;
}

TEST(OverlayPrefs, ComeFromTheDataDirectoryOrTheirDefaults) {
  test_support::TempHome home("varnel-prefs");
  ASSERT_TRUE(home.made());
  const auto dir = home.path();
  EXPECT_EQ(load_prefs(dir), Prefs{}) << "no file";
  // Comparing with Prefs{} would follow a changed default, so this pins the number itself.
  EXPECT_EQ(load_prefs(dir).inset_pt, 12);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before load_prefs opens it.
  std::ofstream(dir / "menu.json") << R"({"scaling": "Soft", "volume": 70})";
  EXPECT_EQ(load_prefs(dir), with([](Prefs& p) {
              p.scaling = Upscale::Soft;
              p.volume = 70;
            }));
  // A missing directory gives the same result as a missing file: defaults, with no error to
  // handle.
  EXPECT_EQ(load_prefs("/nonexistent/varnel"), Prefs{});
}

TEST(OverlayPrefs, NeverFailOnRandomOrMutatedText) {
  // The fixed seed gives the same sequence on every run, so a failing text can be produced again.
  std::mt19937 random(20261214);
  const std::string seed =
      R"({"side":"Left","layout":"UsQwerty","pad_kind":"Xbox","hud":{"mode":"OnConnect","items":31,)"
      R"("transparency":45,"color":"Blue","size":12,"layout":"Row","corner":"BottomLeft","style":"Bubbles"},)"
      R"("no_auto_keyboard":false,"square_corners":false,"inset":"Auto","inset_pt":12,"key_row":"Always",)"
      R"("scaling":"Off","volume":100,"ps_as_xbox":false,"no_partial":false})";
  // The seed text must be accepted before it is damaged, or the mutations would only exercise
  // early rejection.
  EXPECT_EQ(read_prefs(seed), Prefs{}) << "the file every default writes";
  for (int i = 0; i < 3000; ++i) {
    std::string text = seed;
    // One text in three is pure noise of 0 to 63 bytes, so the empty text can occur too.
    if (i % 3 == 0) {
      text.resize(random() % 64);
      for (char& c : text) c = char(random() % 256);
    } else {
      // Overwrites 1 to 5 bytes: i = 4 gives five, i = 5 gives one. A position may be drawn twice.
      for (int flips = 0; flips < 1 + i % 5; ++flips) text[random() % text.size()] = char(random() % 256);
    }
    const Prefs p = read_prefs(text);
    // A changed digit can leave a valid file with another value, so the result is held to its
    // ranges and not to the defaults.
    EXPECT_LE(p.volume, 100);
    EXPECT_GE(p.inset_pt, 1);
    EXPECT_LE(p.inset_pt, 40);
  }
}

}  // namespace
}  // namespace varnel::overlay
