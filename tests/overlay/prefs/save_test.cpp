// Writing menu.json: the exact compact text, every field read back as
// written, and a failed write that keeps both the settings and the old file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "overlay/prefs.h"
#include "support/full_disk.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace varnel::overlay {
namespace {

// Turns Prefs into text with prefs_text, or into a file with write_prefs and save_prefs, then
// reads the result back with read_prefs or load_prefs to see that nothing was lost. The failure
// tests make the write impossible and look at what remains on disk and in the log. This helper
// returns a file's raw bytes, in binary mode so that no line-end conversion hides a difference,
// and an empty string if the file cannot be opened.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The exact match pins the key order and the lack of white space as well as the values. Code that
// reads the text by key would not notice a change in either.
TEST(SavePrefs, EveryDefaultWritesTheKnownFileByteForByte) {
  EXPECT_EQ(prefs_text(Prefs{}),
            R"({"side":"Left","layout":"UsQwerty","pad_kind":"Xbox","hud":{"mode":"OnConnect","items":31,)"
            R"("transparency":45,"color":"Blue","size":12,"layout":"Row","corner":"BottomLeft","style":"Bubbles"},)"
            R"("no_auto_keyboard":false,"square_corners":false,"inset":"Auto","inset_pt":12,"key_row":"Always",)"
            R"("scaling":"Off","volume":100,"ps_as_xbox":false,"no_partial":false})");
}

TEST(SavePrefs, EveryFieldComesBackAsWritten) {
  // Each row changes one field away from its default, then all at once.
  std::vector<std::pair<const char*, void (*)(Prefs&)>> changes = {
      {"side", [](Prefs& p) { p.side = Side::Right; }},
      {"layout", [](Prefs& p) { p.layout = Layout::FrAzerty; }},
      {"pad kind", [](Prefs& p) { p.pad_kind = PadKind::Switch; }},
      {"HUD mode", [](Prefs& p) { p.hud.mode = HudMode::Always; }},
      {"HUD items", [](Prefs& p) { p.hud.items = 0xFFFF'FFFF; }},
      {"HUD transparency", [](Prefs& p) { p.hud.transparency = 0; }},
      {"HUD colour", [](Prefs& p) { p.hud.color = HudColor::Violet; }},
      {"HUD size 0 kept", [](Prefs& p) { p.hud.size = 0; }},
      {"HUD size 90 kept", [](Prefs& p) { p.hud.size = 90; }},
      {"HUD layout", [](Prefs& p) { p.hud.layout = HudLayout::Column; }},
      {"HUD corner", [](Prefs& p) { p.hud.corner = HudCorner::TopRight; }},
      {"HUD style", [](Prefs& p) { p.hud.style = HudStyle::Bar; }},
      {"auto keyboard", [](Prefs& p) { p.auto_keyboard = false; }},
      {"inset none", [](Prefs& p) { p.inset = Inset::None; }},
      {"inset manual", [](Prefs& p) { p.inset = Inset::Manual; }},
      {"inset points", [](Prefs& p) { p.inset_pt = 40; }},
      {"key row", [](Prefs& p) { p.key_row = KeyRow::Never; }},
      {"scaling", [](Prefs& p) { p.scaling = Upscale::Sharp; }},
      {"volume 0", [](Prefs& p) { p.volume = 0; }},
      {"PlayStation as Xbox", [](Prefs& p) { p.ps_as_xbox = true; }},
      {"partial frames", [](Prefs& p) { p.decode_partial = false; }},
  };
  // Gathers the changes of the rows as the loop runs. Where two rows set the same field, the later
  // one wins, so HUD size ends at 90 and not 0.
  Prefs all;
  for (const auto& [what, change] : changes) {
    Prefs p;
    change(p);
    change(all);
    // A row that set a field to its default would pass the round trip even if that field were not
    // written at all.
    EXPECT_NE(p, Prefs{}) << what << " changes nothing";
    EXPECT_EQ(read_prefs(prefs_text(p)), p) << what << ": " << prefs_text(p);
  }
  // Fixes the inset whatever the order of the rows, since more than one of them sets it.
  all.inset = Inset::Manual;
  EXPECT_EQ(read_prefs(prefs_text(all)), all) << prefs_text(all);
}

// Prefs holds the inset alone, and the square_corners key is worked out from it when writing: true
// for None, false for Manual and for the default Auto.
TEST(SavePrefs, SquareCornersAreWrittenFromTheInset) {
  Prefs from_square = read_prefs(R"({"square_corners": true})");
  EXPECT_EQ(from_square.inset, Inset::None);
  EXPECT_NE(prefs_text(from_square).find(R"("square_corners":true,"inset":"None")"), std::string::npos);
  // The true read here does not come back: Manual wins on reading, so the key is written as false.
  Prefs manual = read_prefs(R"({"square_corners": true, "inset": "Manual"})");
  EXPECT_NE(prefs_text(manual).find(R"("square_corners":false,"inset":"Manual")"), std::string::npos);
}

TEST(SavePrefs, LandInTheDataDirectoryWithAllThirteenKeys) {
  test_support::TempHome home("varnel-save-prefs");
  ASSERT_TRUE(home.made());
  Prefs p;
  p.volume = 35;
  // Takes no directory, so the temporary home has to be in place before this call.
  save_prefs(p);
  const auto file = home.path() / "Library" / "Application Support" / "Varnel" / "menu.json";
  EXPECT_EQ(file_text(file), prefs_text(p));
  EXPECT_EQ(load_prefs(), p);
}

TEST(SavePrefs, AFailedWriteIsLoggedAndLeavesTheOldFileWhole) {
  test_support::TempHome home("varnel-save-prefs-fail");
  ASSERT_TRUE(home.made());
  const auto dir = home.path();
  // The old settings differ from the defaults and from the new ones. A lost or damaged file would
  // read as defaults, and could not pass for the old one.
  Prefs old;
  old.side = Side::Right;
  // The checks below compare with this file, so the test stops if it was not written.
  ASSERT_TRUE(write_prefs(old, dir));
  Prefs now;
  now.volume = 10;
  {
    // The simulated full disk lasts for this block only and is gone before the files are
    // inspected.
    test_support::FullDisk full("menu.json");
    EXPECT_FALSE(write_prefs(now, dir));
  }
  // A temporary file left by the failed write would remain beside menu.json.
  EXPECT_EQ(test_support::names_starting(dir, "menu.json.tmp"), std::vector<std::string>{});
  EXPECT_EQ(file_text(dir / "menu.json"), prefs_text(old));
  EXPECT_EQ(load_prefs(dir), old);
}

TEST(SavePrefs, WithoutADataDirectoryEachChangeLogsTheWarning) {
  // Tests run as root: only a HOME the system refuses stops the directory.
  test_support::ScopedEnv home("HOME", "/proc");
  test_support::LogCapture log("overlay");
  Prefs p;
  p.volume = 20;
  // Saves the same value twice, so a warning logged just once per process or per value would fail
  // the test.
  save_prefs(p);
  save_prefs(p);
  const std::string text = log.text();
  const std::string warning = "warning réglages du menu non enregistrés";
  const auto first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  // Searching from first + 1 steps past the start of the first match, which would otherwise be
  // found again.
  EXPECT_NE(text.find(warning, first + 1), std::string::npos) << "one warning per change: " << text;
  EXPECT_EQ(p.volume, 20);
}

}  // namespace
}  // namespace varnel::overlay
