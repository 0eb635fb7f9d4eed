// What actually reaches the window through OpenGL: channel order, the clear
// colour around the picture, the rows of a lifted picture, and the two
// upscaling passes against their C++ reference and their own invariants.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <random>
#include <string>

#include "render/fsr_reference.h"
#include "platform/gui_context.h"
#include "render/gl_rig.h"
#include "support/large_list.h"
#include "support/log_capture.h"

namespace varnel::render::gpu {
namespace {

using testing::GlRig;
using testing::Image;
using testing::Rgb;
namespace ref = testing::fsr_reference;

// A sharpness so high that RCAS's lobe is 0: the window then shows the
// intermediate picture exactly as EASU left it.
constexpr float kNoSharpening = 1.0e4f;
// One step of an 8-bit channel. Tolerances multiply it by slightly more than 1, because the
// difference of two n/255 floats can land just above one step.
constexpr float kLsb = 1.0f / 255.0f;

Rgb bytes_rgb(int r, int g, int b) { return {r / 255.0f, g / 255.0f, b / 255.0f}; }

Image flat(int w, int h, Rgb colour) {
  Image out(w, h);
  for (Rgb& p : out.pixels) p = colour;
  return out;
}

// Seeded noise with a diagonal edge, a bright column and distinct borders,
// so that edges, flat parts and the picture's rim all take part.
Image pattern(int w, int h, uint32_t seed) {
  // The same seed repeats the picture within a build, but the standard leaves the distribution's
  // algorithm and the order of the three draws below open. Tests should therefore compute their
  // expectations from the picture rather than hard-code pixels.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  Image out(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb p = bytes_rgb(byte(random), byte(random), byte(random));
      // The later rules override the earlier ones: the red top row covers the bright column, and
      // the blue right column takes the top right corner. The diagonal uses integer division, so
      // at 16 × 8 row 2 changes from x = 7 on.
      if (x > y * w / h + 2) p = {p.r * 0.25f, p.g * 0.25f + 0.7f, p.b * 0.25f};
      if (x == w / 3) p = bytes_rgb(250, 250, 250);
      if (y == 0) p = bytes_rgb(255, 0, 0);
      if (x == w - 1) p = bytes_rgb(0, 0, 255);
      // Snaps to whole 8-bit values, since the scaling by 0.25 above leaves values in between.
      // Without this, upload would round the picture and comparisons with a tolerance of 0 could
      // fail.
      out.at(x, y) = {std::round(p.r * 255) / 255, std::round(p.g * 255) / 255, std::round(p.b * 255) / 255};
    }
  }
  return out;
}

Image mirrored(const Image& in, bool horizontally) {
  Image out(in.width, in.height);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      out.at(x, y) = horizontally ? in.at(in.width - 1 - x, y) : in.at(x, in.height - 1 - y);
    }
  }
  return out;
}

// The largest per-channel difference, with where it is.
struct Difference {
  float value = 0;
  int x = 0;
  int y = 0;
};

// Both pictures must have the same size, as the loops follow a's. Equal pictures give value 0 at
// (0, 0); among equal maxima the first in row order is kept.
Difference largest_difference(const Image& a, const Image& b) {
  Difference d;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const Rgb& p = a.at(x, y);
      const Rgb& q = b.at(x, y);
      const float m = std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
      if (m > d.value) d = {m, x, y};
    }
  }
  return d;
}

std::string describe(const Difference& d) {
  // Rounded to whole steps, so a failure smaller than half a step prints as 0/255.
  return std::to_string(std::lround(d.value * 255)) + "/255 at (" + std::to_string(d.x) + ", " +
         std::to_string(d.y) + ")";
}

bool within(const Rgb& v, const Rgb& lo, const Rgb& hi, float slack) {
  return v.r >= lo.r - slack && v.r <= hi.r + slack && v.g >= lo.g - slack && v.g <= hi.g + slack &&
         v.b >= lo.b - slack && v.b <= hi.b + slack;
}

class GlPresenter : public ::testing::Test {
 protected:
  // Opens a window of that size; failing to get a GL context fails the test.
  void open(int width, int height) {
    auto problem = rig_.open(width, height);
    ASSERT_FALSE(problem.has_value()) << "no OpenGL for the pixel tests: " << *problem;
  }

  // The frame's pixels over the rectangle where a video of w × h is placed.
  Image placed_part(const platform::gl::CapturedFrame& frame, int w, int h) {
    // Cutting out the placed rectangle keeps the clear colour around the video out of the
    // comparisons.
    return GlRig::crop(frame, rig_.presenter->placed(uint32_t(w), uint32_t(h)).rect);
  }

  // Upscales `video` into the window and gives what EASU alone made, then
  // what RCAS made of it with `sharpness`.
  std::pair<Image, Image> upscale(const Image& video, float sharpness) {
    rig_.presenter->fsr_on = true;
    rig_.presenter->sharpness = kNoSharpening;
    // The crop is a picture of its own, so mid survives the second frame. That frame is a redraw
    // without a new video, so the two results differ by the sharpness alone.
    Image mid = placed_part(rig_.show(video), video.width, video.height);
    rig_.presenter->sharpness = sharpness;
    Image out = placed_part(rig_.redraw(), video.width, video.height);
    return {mid, out};
  }

  // GoogleTest builds a new fixture for each test, so presenter settings changed in one test do
  // not reach another.
  GlRig rig_;
};

TEST_F(GlPresenter, CreationSaysPicturesAreCopiedAndNamesTheMissingWayRound) {
  // Must exist before open, because the warning is logged while the presenter is being created.
  test_support::LogCapture log("render");
  open(16, 8);
  EXPECT_NE(log.text().find("warning import dma-buf EGL indisponible : copie des images par le CPU r=-1\n"),
            std::string::npos)
      << log.text();
}

TEST_F(GlPresenter, PureColoursKeepTheirChannelOrder) {
  open(16, 8);
  // The expected bytes are listed in the captured frame's order: blue, green, red. The mixed case
  // has three different values, so any swap of channels shows.
  struct Case {
    const char* name;
    Rgb colour;
    uint8_t b, g, r;
  };
  for (const Case& c : {Case{"red", bytes_rgb(255, 0, 0), 0, 0, 255}, Case{"green", bytes_rgb(0, 255, 0), 0, 255, 0},
                        Case{"blue", bytes_rgb(0, 0, 255), 255, 0, 0},
                        Case{"mixed", bytes_rgb(200, 100, 30), 30, 100, 200}}) {
    SCOPED_TRACE(c.name);
    // Picture and window have the same size, so nothing is scaled and the bytes can be compared
    // exactly.
    const auto& frame = rig_.show(flat(16, 8, c.colour));
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 16; ++x) {
        const uint8_t* p = frame.at(x, y);
        ASSERT_EQ(p[0], c.b) << "at " << x << "," << y;
        ASSERT_EQ(p[1], c.g) << "at " << x << "," << y;
        ASSERT_EQ(p[2], c.r) << "at " << x << "," << y;
      }
    }
  }
}

TEST_F(GlPresenter, RowsAreReadAtTheirStride) {
  open(24, 12);
  const Image picture = pattern(24, 12, 3);
  // Padding must be skipped, not shown. The 3 makes the row length no multiple of four, which
  // catches code that assumes aligned rows.
  for (size_t pad : {size_t{0}, size_t{64}, size_t{3}}) {
    SCOPED_TRACE("rows padded by " + std::to_string(pad) + " bytes");
    const auto& frame = rig_.show(picture, {}, pad);
    const Difference d = largest_difference(GlRig::crop(frame, Rect{0, 0, 24, 12}), picture);
    EXPECT_EQ(d.value, 0.0f) << describe(d);
  }
}

TEST_F(GlPresenter, ClearColourSurroundsThePlacedPicture) {
  open(100, 50);
  const Rgb picture = bytes_rgb(250, 200, 150);
  const auto& frame = rig_.show(flat(40, 30, picture));
  const Rect r = rig_.presenter->placed(40, 30).rect;
  // The height limits the scale: 50 / 30 = 1.667 makes the picture 66.7 wide, leaving 16.7 on each
  // side. The edges land on 16 and 83, and the right one is exclusive.
  ASSERT_EQ(r, (Rect{16, 0, 83, 50}));
  // (0.016, 0.027, 0.047) in 8 bits.
  for (uint32_t y = 0; y < 50; ++y) {
    for (uint32_t x = 0; x < 100; ++x) {
      const uint8_t* p = frame.at(x, y);
      // Columns decide alone, as the picture fills the full height of the window.
      const bool inside = int(x) >= r.left && int(x) < r.right;
      // The clear colour in bytes: 0.047 × 255 = 11.99, 0.027 × 255 = 6.9 and 0.016 × 255 = 4.1,
      // hence 12, 7 and 4. The tolerance of 1 allows for rounding either way.
      const int b = inside ? 150 : 12;
      const int g = inside ? 200 : 7;
      const int red = inside ? 250 : 4;
      ASSERT_NEAR(p[0], b, 1) << "at " << x << "," << y;
      ASSERT_NEAR(p[1], g, 1) << "at " << x << "," << y;
      ASSERT_NEAR(p[2], red, 1) << "at " << x << "," << y;
    }
  }
}

TEST_F(GlPresenter, LiftedPictureShowsExactlyItsVisibleRows) {
  open(64, 96);
  // Each row of the picture has its own green.
  Image picture(64, 48);
  for (int y = 0; y < 48; ++y) {
    // Red tells the column and green the row. The largest values, 63 × 3 = 189 and 47 × 5 = 235,
    // still fit a byte, so no two rows share a green.
    for (int x = 0; x < 64; ++x) picture.at(x, y) = bytes_rgb(x * 3, y * 5, 100);
  }
  rig_.presenter->lift = Lift::Bottom;
  // Leaves 96 - 80 = 16 window rows free. Lifting the picture's bottom edge from row 72 to row 16
  // takes the shift of 56 checked below.
  rig_.presenter->keyboard_height = 80;
  const auto& frame = rig_.show(picture);
  // Placed from row 24 to 72 and lifted by 56: picture rows 32 to 47 fill
  // window rows 0 to 15, the rest shows the clear colour.
  ASSERT_EQ(rig_.presenter->shift(), 56);
  for (uint32_t y = 0; y < 96; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      const uint8_t* p = frame.at(x, y);
      if (y < 16) {
        // Window row 0 must show picture row 32 (green 160) and row 15 picture row 47 (green 235);
        // a shift wrong by one row changes green by 5.
        ASSERT_EQ(p[1], (y + 32) * 5) << "window row " << y;
        ASSERT_EQ(p[2], x * 3) << "window column " << x;
      } else {
        ASSERT_NEAR(p[1], 7, 1) << "window row " << y;
      }
    }
  }
}

struct Upscale {
  const char* name;
  int video_width;
  int video_height;
  int window_width;
  int window_height;
};

// Joins the fixture's window and upscale helper with a size parameter, so each TEST_P below runs
// once for every entry of the Sizes list.
class GlUpscaling : public GlPresenter, public ::testing::WithParamInterface<Upscale> {};

TEST_P(GlUpscaling, EasuMatchesTheReference) {
  const Upscale& c = GetParam();
  open(c.window_width, c.window_height);
  const Image video = pattern(c.video_width, c.video_height, 7);
  auto [mid, out] = upscale(video, kNoSharpening);
  // Confirms that the video fills the window's width, so the scale really is the one its size
  // entry stands for.
  ASSERT_EQ(mid.width, c.window_width);
  // The captured picture went through 8 bits, so the reference is rounded the same way before
  // comparing.
  const Image expected = ref::quantized(ref::easu(video, mid.width, mid.height));
  const Difference d = largest_difference(mid, expected);
  EXPECT_LE(d.value, kLsb * 1.01f) << describe(d);
}

TEST_P(GlUpscaling, RcasMatchesTheReference) {
  const Upscale& c = GetParam();
  open(c.window_width, c.window_height);
  const Image video = pattern(c.video_width, c.video_height, 11);
  for (float sharpness : {0.0f, 0.25f, 1.0f}) {
    SCOPED_TRACE(sharpness);
    auto [mid, out] = upscale(video, sharpness);
    // Starts from the captured EASU picture, not the reference's, so that a rounding difference of
    // the first pass is not counted against the second. exp2 turns sharpness 0, 0.25 and 1 into
    // factors 1, 0.84 and 0.5: a higher setting sharpens less.
    const Image expected = ref::quantized(ref::rcas(mid, std::exp2(-sharpness)));
    const Difference d = largest_difference(out, expected);
    EXPECT_LE(d.value, kLsb * 1.01f) << describe(d);
    // Guards the comparison itself: a pattern that neither side sharpens would match without
    // proving anything.
    EXPECT_GE(largest_difference(out, mid).value, 8 * kLsb) << "the pattern was not sharpened at all";
  }
}

TEST_P(GlUpscaling, FlatPictureStaysFlat) {
  const Upscale& c = GetParam();
  open(c.window_width, c.window_height);
  const Rgb colour = bytes_rgb(60, 120, 200);
  // Sharpness 0 is the strongest setting. Even so, on a flat picture the weights sum to the
  // divisor, (4 × lobe + 1) × c / (4 × lobe + 1) = c, so exact equality is expected.
  auto [mid, out] = upscale(flat(c.video_width, c.video_height, colour), 0.0f);
  const Image expected = flat(mid.width, mid.height, colour);
  EXPECT_EQ(largest_difference(mid, expected).value, 0.0f) << describe(largest_difference(mid, expected));
  EXPECT_EQ(largest_difference(out, expected).value, 0.0f) << describe(largest_difference(out, expected));
}

TEST_P(GlUpscaling, UpscaledValuesStayWithinTheirFourCentreTexels) {
  const Upscale& c = GetParam();
  open(c.window_width, c.window_height);
  const Image video = pattern(c.video_width, c.video_height, 13);
  auto [mid, out] = upscale(video, 0.0f);
  const float sx = float(video.width) / float(mid.width);
  const float sy = float(video.height) / float(mid.height);
  for (int y = 0; y < mid.height; ++y) {
    for (int x = 0; x < mid.width; ++x) {
      // The same mapping as in the reference, so f, g, j and k are the texels whose range the
      // upscaler clamps to. Near the border it gives -1 or the last index, and clamped then
      // repeats the edge texel.
      const int px = int(std::floor((x + 0.5f) * sx - 0.5f));
      const int py = int(std::floor((y + 0.5f) * sy - 0.5f));
      const Rgb& f = video.clamped(px, py);
      const Rgb& g = video.clamped(px + 1, py);
      const Rgb& j = video.clamped(px, py + 1);
      const Rgb& k = video.clamped(px + 1, py + 1);
      const Rgb lo = ref::min3(ref::min3(f, g), ref::min3(j, k));
      const Rgb hi = ref::max3(ref::max3(f, g), ref::max3(j, k));
      // Storing a value in 8 bits moves it by at most half a step; the extra 0.01 covers float
      // rounding.
      ASSERT_TRUE(within(mid.at(x, y), lo, hi, kLsb * 0.51f)) << "at " << x << "," << y;
    }
  }
}

// RCAS limits its lobe so that no channel leaves 0..1: where a channel of
// the cross already reaches 0 or 1 it does not sharpen at all. (A sharpening
// filter does overshoot its cross elsewhere: that is its purpose.)
TEST_P(GlUpscaling, SharpeningStopsWhereAChannelReachesItsLimit) {
  const Upscale& c = GetParam();
  open(c.window_width, c.window_height);
  for (bool black : {true, false}) {
    SCOPED_TRACE(black ? "blue at 0 everywhere" : "green at 255 everywhere");
    Image video = pattern(c.video_width, c.video_height, 17);
    // A single channel at its limit is enough to stop all three. Blue at 0 makes its lower limit
    // 0, green at 1 makes its upper limit 0, and the lobe takes the value nearest zero across
    // channels.
    for (Rgb& p : video.pixels) (black ? p.b : p.g) = black ? 0.0f : 1.0f;
    auto [mid, out] = upscale(video, 0.0f);
    const Difference d = largest_difference(out, mid);
    EXPECT_EQ(d.value, 0.0f) << describe(d);
  }
}

TEST_P(GlUpscaling, MirroredInputGivesMirroredOutput) {
  const Upscale& c = GetParam();
  open(c.window_width, c.window_height);
  const Image video = pattern(c.video_width, c.video_height, 19);
  const Image out = upscale(video, 0.25f).second;
  for (bool horizontally : {true, false}) {
    SCOPED_TRACE(horizontally ? "left-right" : "top-bottom");
    const Image out_of_mirror = upscale(mirrored(video, horizontally), 0.25f).second;
    // Mirroring before upscaling must equal mirroring after it. One step of difference is allowed,
    // since the taps are then summed in another order and round differently.
    const Difference d = largest_difference(out_of_mirror, mirrored(out, horizontally));
    EXPECT_LE(d.value, kLsb * 1.01f) << describe(d);
  }
}

// Scales of 2.5 and 3.7: no output pixel centre falls exactly on a source
// texel, so f32 rounding cannot move a pixel to another neighbourhood.
INSTANTIATE_TEST_SUITE_P(Sizes, GlUpscaling,
                         ::testing::Values(Upscale{"x2_5", 16, 8, 40, 20}, Upscale{"x3_7", 10, 10, 37, 37}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GlPresenter, OverlayDrawsOnTopWithTheTexturesItSets) {
  open(64, 32);
  // ImGui's current context is global, so the one in place is remembered and put back at the end.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* gui = ImGui::CreateContext();
  ImGui::SetCurrentContext(gui);
  ImGuiIO& io = ImGui::GetIO();
  // Keeps ImGui from reading or writing a settings file during the test.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(64, 32);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* atlas = nullptr;
  int atlas_width = 0;
  int atlas_height = 0;
  // Builds the font atlas, which has to happen before the first NewFrame. The pixels belong to the
  // atlas and go away with the context.
  io.Fonts->GetTexDataAsRGBA32(&atlas, &atlas_width, &atlas_height);
  constexpr uint64_t kFontTexture = 42;
  // ImGui stores this id in its draw commands. It must equal the id in the texture changes below,
  // or the square finds no texture.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(kFontTexture)));

  // Draws the same square each time and either supplies the font texture or frees it, so the
  // frames differ in their texture changes alone.
  auto frame_with_square = [&](bool with_font) {
    ImGui::NewFrame();
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(10, 10), ImVec2(20, 20), IM_COL32(0, 255, 0, 255));
    ImGui::Render();
    TextureChanges changes;
    if (with_font) {
      platform::gpu::OverlayImage image{uint32_t(atlas_width), uint32_t(atlas_height), {}};
      image.rgba.assign(atlas, atlas + size_t(atlas_width) * size_t(atlas_height) * 4);
      changes.set.push_back({kFontTexture, std::move(image)});
    } else {
      changes.free.push_back(kFontTexture);
    }
    // ImGui's draw data is valid only until the next NewFrame, and this lambda starts a new one on
    // each call.
    return OverlayFrame::copy_of(*ImGui::GetDrawData(), std::move(changes), 1.0f);
  };

  const Rgb video = bytes_rgb(200, 0, 0);
  // The square covers 10 to 20 on both axes: (15, 15) lies inside it, (25, 15) outside it on the
  // bare video.
  const auto& first = rig_.show(flat(64, 32, video), frame_with_square(true));
  EXPECT_EQ(first.at(15, 15)[1], 255);  // the square, drawn with the font's white texel
  EXPECT_EQ(first.at(15, 15)[2], 0);
  EXPECT_EQ(first.at(25, 15)[2], 200);  // the video beside it

  // Freed after that frame: the same square now draws without a texture.
  const auto& second = rig_.redraw(frame_with_square(false));
  EXPECT_EQ(second.at(15, 15)[1], 255);
  // This frame asks to free an id that is already gone, and the video must still appear as before.
  const auto& third = rig_.redraw(frame_with_square(false));
  EXPECT_EQ(third.at(15, 15)[1], 0);
  EXPECT_EQ(third.at(25, 15)[2], 200);

  // Destroying the current context leaves none current, so the previous one is restored after it.
  ImGui::DestroyContext(gui);
  ImGui::SetCurrentContext(previous);
}

TEST_F(GlPresenter, AnOverlayListPastSixteenBitIndicesDrawsItsLastShapeInPlace) {
  open(64, 32);
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* gui = ImGui::CreateContext();
  ImGui::SetCurrentContext(gui);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  // Has to come before any drawing, because ImGui consults io while it builds its lists.
  platform::draws_large_lists(io);
  unsigned char* atlas = nullptr;
  int atlas_width = 0;
  int atlas_height = 0;
  io.Fonts->GetTexDataAsRGBA32(&atlas, &atlas_width, &atlas_height);
  constexpr uint64_t kFontTexture = 42;
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(kFontTexture)));
  const ImDrawData& data = test_support::draw_past_sixteen_bit_indices(64, 32, IM_COL32(0, 255, 0, 255));
  // Without more vertices than 16-bit indices can reach, the checks below would pass and prove
  // nothing about large lists.
  ASSERT_GT(data.TotalVtxCount, test_support::kSixteenBitVertices);
  TextureChanges changes;
  platform::gpu::OverlayImage image{uint32_t(atlas_width), uint32_t(atlas_height), {}};
  image.rgba.assign(atlas, atlas + size_t(atlas_width) * size_t(atlas_height) * 4);
  // The square is filled through the font's white texel, so the atlas must arrive with this same
  // frame.
  changes.set.push_back({kFontTexture, std::move(image)});

  const Rgb video = bytes_rgb(200, 0, 0);
  const auto& shown = rig_.show(flat(64, 32, video), OverlayFrame::copy_of(data, std::move(changes), 1.0f));
  // The square, drawn from past the first 65,536 vertices of its list.
  EXPECT_EQ(shown.at(15, 15)[1], 255);
  // Red 0 shows that the square covers the video here. Indices resolved from the start of the list
  // would draw other vertices in its place.
  EXPECT_EQ(shown.at(15, 15)[2], 0);
  EXPECT_EQ(shown.at(25, 15)[2], 200);

  ImGui::DestroyContext(gui);
  ImGui::SetCurrentContext(previous);
}

}  // namespace
}  // namespace varnel::render::gpu
