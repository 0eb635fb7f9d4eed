// Where the key bar and the key row go.
#include "overlay/key_areas.h"

#include <gtest/gtest.h>

namespace varnel::overlay {
namespace {

// The width of 1024 gives a size between the limits; the narrow and the wide one land on 22 and
// 72.
TEST(KeyRow, KeysFollowTheViewportWidthWithinTheirBounds) {
  for (auto [width, want] : {std::pair{1024.0f, 69.33f}, {320.0f, 22.0f}, {2000.0f, 72.0f}})
    EXPECT_NEAR(key_row_key_size(width), want, 0.01) << width;
}

TEST(KeyRow, SitsUnderTheVideoButNeverLowerThan42PointsAboveTheBottom) {
  const Rect viewport{0, 0, 800, 600};
  struct Case {
    const char* what;
    std::optional<Rect> video;
    float y;
  };
  // The row goes 2 points under the video, held between 0 and 600 - 42 = 558. A video ending at
  // 400 gives 402, one ending at 580 would give 582 and is held at 558, and one ending at -300
  // gives 0.
  const Case cases[] = {
      {"no video", std::nullopt, 558},
      {"video ending 20 points above the bottom", Rect{0, 0, 800, 580}, 558},
      {"video ending high", Rect{0, 100, 800, 400}, 402},
      {"video above the screen", Rect{0, -500, 800, -300}, 0},
  };
  for (const auto& c : cases) {
    const auto place = key_row_place(viewport, c.video);
    EXPECT_FLOAT_EQ(place.y, c.y) << c.what;
    EXPECT_FLOAT_EQ(place.x, 400) << c.what;
  }
}

TEST(KeyBar, StandsSixPointsAboveAKnownKeyboardOrAboveTheBottomWithoutOne) {
  const Rect content{0, 20, 390, 844};
  const auto over = key_bar_place(content, true, 500);
  EXPECT_FLOAT_EQ(over.y, 494);
  EXPECT_FLOAT_EQ(over.max_width, 366);
  // The height runs from 4 points above the bar's top down to the content's bottom, 398 here, so
  // it takes in the keyboard.
  EXPECT_FLOAT_EQ(key_bar_height(content, Rect{20, 450, 370, 494}, true), 844 - 450 + 4);
  // No keyboard on the screen: where the key row stands, not over the top.
  const auto desktop = key_bar_place(content, false, 0);
  EXPECT_FLOAT_EQ(desktop.y, 838);
  EXPECT_FLOAT_EQ(key_bar_height(content, Rect{20, 798, 370, 838}, false), 0);
}

}  // namespace
}  // namespace varnel::overlay
