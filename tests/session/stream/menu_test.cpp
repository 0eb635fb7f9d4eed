// The overlay preferences the stream takes from menu.json, corrected.
#include "session/stream_menu.h"

#include <gtest/gtest.h>

#include <random>

namespace varnel::client {
namespace {

using render::gpu::Scaling;

// The whole MenuValues is compared, so a case also checks that the settings it does not mention
// keep their defaults.
struct MenuCase {
  const char* text;
  MenuValues want;
};

MenuValues with(auto change) {
  MenuValues v;
  change(v);
  return v;
}

TEST(MenuValues, AreCorrectedBeforeUse) {
  // Values that are too large are clamped: volume 250 becomes 100 and size 90 becomes 40. Size 0
  // goes back to the default instead of the lower limit. The square_corners key counts only while
  // inset is absent or null, so an explicit "Auto" wins over it.
  const MenuCase cases[] = {
      {R"({"volume": 250})", with([](MenuValues& v) { v.volume = 100; })},
      {R"({"volume": null})", {}},
      {R"({"volume": 35})", with([](MenuValues& v) { v.volume = 35; })},
      {R"({"hud": {"size": 0}})", {}},
      {R"({"hud": {"size": 90}})", with([](MenuValues& v) { v.hud_size = 40; })},
      {R"({"hud": {"size": 20}})", with([](MenuValues& v) { v.hud_size = 20; })},
      {R"({"square_corners": true})", with([](MenuValues& v) { v.inset = Inset::None; })},
      {R"({"square_corners": true, "inset": null})", with([](MenuValues& v) { v.inset = Inset::None; })},
      {R"({"square_corners": true, "inset": "Auto"})", {}},
      {R"({"no_partial": true, "ps_as_xbox": true})", with([](MenuValues& v) {
         v.partial_frames = false;
         v.ps_as_xbox = true;
       })},
      {R"({"scaling": "Sharp"})", with([](MenuValues& v) { v.scaling = Scaling::Sharp; })},
      {R"({"scaling": "Soft"})", with([](MenuValues& v) { v.scaling = Scaling::Soft; })},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_values(c.text), c.want) << c.text;
}

TEST(MenuValues, FallBackToTheDefaultsWhenTheFileIsUnusable) {
  // The last text holds a valid object followed by a stray word. It is refused as a whole, so the
  // volume of 20 is not kept.
  for (const char* text : {"", "{", "[1, 2", "\"texte\"", "{\"volume\": 20} reste"})
    EXPECT_EQ(menu_values(text), MenuValues{}) << text;
  EXPECT_EQ(load_menu_values("/nonexistent/varnel"), MenuValues{});
}

TEST(MenuValues, NeverFailOnRandomOrMutatedText) {
  // The fixed seed makes a failing text come back on the next run.
  std::mt19937 random(20261214);
  const std::string seed = R"({"volume": 80, "hud": {"size": 3}, "inset": "Auto", "scaling": "Soft"})";
  for (int i = 0; i < 2000; ++i) {
    std::string text = seed;
    // A replacement may leave the JSON readable with other numbers in it, so the checks below are
    // on ranges, not exact values.
    for (int flips = 0; flips < 4; ++flips) text[random() % text.size()] = char(random() % 128);
    const auto v = menu_values(text);
    EXPECT_LE(v.volume, 100);
    EXPECT_GE(v.hud_size, 1u);
    EXPECT_LE(v.hud_size, 40u);
  }
}

}  // namespace
}  // namespace varnel::client
