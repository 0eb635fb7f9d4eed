// Where the video goes: aspect fit inside the insets, the lift above the
// keyboard, the rows left visible, and when upscaling runs.
#include "render/placement.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace varnel::render::gpu {

void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(left " << r.left << ", top " << r.top << ", right " << r.right << ", bottom " << r.bottom << ")";
}
void PrintTo(const Placed& p, std::ostream* os) {
  PrintTo(p.rect, os);
  *os << " lifted " << p.lift;
}

namespace {

// The iPad's landscape window of the examples.
PlacementInputs window(uint32_t width, uint32_t height) {
  PlacementInputs in;
  in.surface_width = width;
  in.surface_height = height;
  return in;
}

PlacementInputs with_keyboard(PlacementInputs in, Lift lift, int32_t keyboard, float focus_y = 0) {
  in.lift = lift;
  in.keyboard_height = keyboard;
  in.focus_y = focus_y;
  return in;
}

struct PlaceCase {
  std::string name;
  PlacementInputs in;
  uint32_t video_width;
  uint32_t video_height;
  Placed expected;
};

class Placement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Placement, PutsTheVideoWhereExpected) {
  const PlaceCase& c = GetParam();
  EXPECT_EQ(place(c.in, c.video_width, c.video_height), c.expected);
}

PlacementInputs with_insets(PlacementInputs in, uint32_t inset, uint32_t reserve) {
  in.inset = inset;
  in.bottom_reserve = reserve;
  return in;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Placement,
    ::testing::Values(
        // scale min(2388/1280, 1668/720) = 1.865625: 2388 × 1343, centred vertically.
        PlaceCase{"fits_the_width", window(2388, 1668), 1280, 720, {{0, 162, 2388, 1505}, 0}},
        // The keyboard covers 800 rows: the bottom edge meets its top.
        PlaceCase{"bottom_lift", with_keyboard(window(2388, 1668), Lift::Bottom, 800), 1280, 720,
                  {{0, 162, 2388, 1505}, 637}},
        // Row 400 is already 24 rows or more above the keyboard.
        PlaceCase{"focus_high_enough", with_keyboard(window(2388, 1668), Lift::Focus, 800, 400.0f), 1280, 720,
                  {{0, 162, 2388, 1505}, 0}},
        PlaceCase{"focus_row_lifted", with_keyboard(window(2388, 1668), Lift::Focus, 800, 1200.0f), 1280, 720,
                  {{0, 162, 2388, 1505}, 356}},
        // A focus row below the picture counts as its bottom row; the lift
        // never goes past showing the bottom edge.
        PlaceCase{"focus_below_the_picture", with_keyboard(window(2388, 1668), Lift::Focus, 800, 1660.0f), 1280, 720,
                  {{0, 162, 2388, 1505}, 637}},
        PlaceCase{"no_lift_without_asking", with_keyboard(window(2388, 1668), Lift::None, 800), 1280, 720,
                  {{0, 162, 2388, 1505}, 0}},
        PlaceCase{"keyboard_below_the_picture", with_keyboard(window(2388, 1668), Lift::Bottom, 100), 1280, 720,
                  {{0, 162, 2388, 1505}, 0}},
        // A tall picture fits the height and is centred horizontally.
        PlaceCase{"fits_the_height", window(2388, 1668), 720, 1280, {{725, 0, 1663, 1668}, 0}},
        // Insets on every side, a reserve at the bottom: the picture sits
        // above the reserve when centring would cover it.
        PlaceCase{"insets_and_reserve", with_insets(window(1000, 600), 20, 100), 1600, 900,
                  {{91, 20, 909, 480}, 0}},
        // A video of 0 × 0 counts as 1 × 1.
        PlaceCase{"empty_video", window(300, 200), 0, 0, {{50, 0, 250, 200}, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(VisiblePart, UnliftedPictureIsDrawnWhole) {
  const Placed where = place(window(2388, 1668), 1280, 720);
  const Visible v = visible_part(where, 1668);
  EXPECT_EQ(v.crop, (Crop{0, 0, 1, 1}));
  EXPECT_EQ(v.viewport.x, 0);
  EXPECT_EQ(v.viewport.y, 162);
  EXPECT_EQ(v.viewport.width, 2388);
  EXPECT_EQ(v.viewport.height, 1343);
}

TEST(VisiblePart, LiftedPictureLosesItsTopRows) {
  const Placed where = place(with_keyboard(window(2388, 1668), Lift::Bottom, 800), 1280, 720);
  ASSERT_EQ(where.lift, 637);
  const Visible v = visible_part(where, 1668);
  // 637 − 162 = 475 rows of the 1343 placed ones go above the window; the
  // other 868 fill it from row 0 down to the keyboard's top edge.
  EXPECT_FLOAT_EQ(v.crop.off_x, 0.0f);
  EXPECT_FLOAT_EQ(v.crop.off_y, 475.0f / 1343.0f);
  EXPECT_FLOAT_EQ(v.crop.scale_x, 1.0f);
  EXPECT_FLOAT_EQ(v.crop.scale_y, 868.0f / 1343.0f);
  EXPECT_EQ(v.viewport.y, 0);
  EXPECT_EQ(v.viewport.height, 868);
  EXPECT_EQ(v.viewport.width, 2388);
}

TEST(VisiblePart, LiftWithinTheTopMarginKeepsEveryRow) {
  const Placed where = place(with_keyboard(window(2388, 1668), Lift::Focus, 800, 1200.0f), 1280, 720);
  ASSERT_EQ(where.lift, 356);
  const Visible v = visible_part(where, 1668);
  EXPECT_FLOAT_EQ(v.crop.off_y, 194.0f / 1343.0f);  // 356 − 162 rows above the window
  EXPECT_FLOAT_EQ(v.crop.scale_y, 1149.0f / 1343.0f);
  EXPECT_EQ(v.viewport.y, 0);
  EXPECT_EQ(v.viewport.height, 1149);
}

struct UpscaleCase {
  std::string name;
  bool fsr_on;
  PlacementInputs in;
  uint32_t video_width;
  uint32_t video_height;
  bool expected;
};

class Upscaling : public ::testing::TestWithParam<UpscaleCase> {};

TEST_P(Upscaling, RunsOnlyForAnEnlargedUnliftedPicture) {
  const UpscaleCase& c = GetParam();
  EXPECT_EQ(upscales(c.fsr_on, place(c.in, c.video_width, c.video_height), c.video_width, c.video_height),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, Upscaling,
    ::testing::Values(UpscaleCase{"enlarged", true, window(2388, 1668), 1280, 720, true},
                      UpscaleCase{"not_wanted", false, window(2388, 1668), 1280, 720, false},
                      UpscaleCase{"own_size", true, window(1280, 720), 1280, 720, false},
                      UpscaleCase{"own_width_taller_window", true, window(1280, 900), 1280, 720, false},
                      UpscaleCase{"shrunk", true, window(1280, 720), 1920, 1080, false},
                      UpscaleCase{"lifted", true, with_keyboard(window(2388, 1668), Lift::Bottom, 800), 1280, 720,
                                  false},
                      UpscaleCase{"lift_asked_but_zero", true, with_keyboard(window(2388, 1668), Lift::Bottom, 100),
                                  1280, 720, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace varnel::render::gpu
