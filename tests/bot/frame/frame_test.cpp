// Frame analysis: reduction of decoded pictures, cropping, scaling, means,
// the content box, blobs and template matching, on small made-up frames.
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "bot/frame.h"

namespace varnel::bot::frame {
namespace {

using Paint = std::function<Rgb(uint32_t, uint32_t)>;

Frame make(uint32_t w, uint32_t h, const Paint& paint, uint64_t number = 0) {
  std::vector<uint8_t> data;
  data.reserve(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb c = paint(x, y);
      data.insert(data.end(), {c.r, c.g, c.b});
    }
  return *Frame::from_rgb(std::move(data), w, h, number);
}

// A colour that tells each pixel apart (for pictures up to 4096 wide).
Rgb coded(uint32_t x, uint32_t y) { return {uint8_t(x), uint8_t(y), uint8_t((x >> 8) | ((y >> 8) << 4))}; }

std::vector<uint8_t> bgra(uint32_t w, uint32_t h, uint64_t stride) {
  std::vector<uint8_t> out(stride * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb c = coded(x, y);
      uint8_t* p = &out[y * stride + x * 4];
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 0x7F;
    }
  return out;
}

TEST(FrameFromBgra, ReducesByTheWholeFactorTakingOneSourcePixelEach) {
  struct Case {
    uint32_t w, h, stride_pad, out_w, out_h, factor;
  };
  for (const Case& c : std::vector<Case>{{1920, 1080, 0, 960, 540, 2},
                                         {1000, 500, 64, 500, 250, 2},
                                         {960, 540, 0, 960, 540, 1},
                                         {3840, 8, 0, 960, 2, 4},
                                         {2560, 6, 12, 853, 2, 3},
                                         {3840, 3, 0, 960, 0, 4}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const uint64_t stride = uint64_t(c.w) * 4 + c.stride_pad;
    const auto pixels = bgra(c.w, c.h, stride);
    const auto f = Frame::from_bgra(pixels, stride, c.w, c.h, 7);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width(), c.out_w);
    EXPECT_EQ(f->height(), c.out_h);
    EXPECT_EQ(f->number(), 7u);
    EXPECT_EQ(f->data().size(), size_t(c.out_w) * c.out_h * 3);
    for (uint32_t y = 0; y < c.out_h; ++y)
      for (uint32_t x = 0; x < c.out_w; x += 37) ASSERT_EQ(f->at(x, y), coded(x * c.factor, y * c.factor));
  }
}

TEST(FrameFromBgra, ABufferShorterThanItsRowsOrRowsShorterThanThePixelsGiveNoFrame) {
  const auto pixels = bgra(16, 4, 64);
  EXPECT_FALSE(Frame::from_bgra(std::span(pixels).first(pixels.size() - 1), 64, 16, 4, 1));
  EXPECT_FALSE(Frame::from_bgra(pixels, 60, 16, 4, 1));
  // The last row needs its pixels only, not its padding.
  const auto padded = bgra(15, 4, 64);
  EXPECT_TRUE(Frame::from_bgra(std::span(padded).first(64 * 3 + 60), 64, 15, 4, 1));
}

TEST(FrameCrop, KeepsTheRectangleInsideTheFrame) {
  const Frame f = make(8, 8, coded, 3);
  struct Case {
    uint32_t x, y, w, h, out_w, out_h;
  };
  for (const Case& c : std::vector<Case>{{10, 10, 5, 5, 0, 0},
                                         {2, 20, 3, 3, 3, 0},
                                         {6, 6, 5, 5, 2, 2},
                                         {1, 2, 3, 4, 3, 4},
                                         {0, 0, UINT32_MAX, UINT32_MAX, 8, 8}}) {
    const Frame out = f.crop(c.x, c.y, c.w, c.h);
    EXPECT_EQ(out.width(), c.out_w);
    EXPECT_EQ(out.height(), c.out_h);
    EXPECT_EQ(out.number(), 3u);
    EXPECT_EQ(out.data().size(), size_t(c.out_w) * c.out_h * 3);
    if (out.empty()) continue;
    EXPECT_EQ(out.at(0, 0), coded(c.x, c.y));
    EXPECT_EQ(out.at(c.out_w - 1, c.out_h - 1), coded(c.x + c.out_w - 1, c.y + c.out_h - 1));
  }
}

TEST(FrameScaled, SamplesTheNearestPixelFromTheTopLeftAndNeverEnlarges) {
  struct Case {
    uint32_t w, h, to, out_w, out_h;
  };
  for (const Case& c : std::vector<Case>{
           {960, 540, 480, 480, 270}, {300, 200, 480, 300, 200}, {960, 1, 1, 1, 1}, {100, 3, 10, 10, 1},
           {50, 50, 0, 50, 50},       {40, 0, 10, 10, 0}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.to);
    const Frame f = make(c.w, c.h, coded);
    const Frame out = f.scaled(c.to);
    EXPECT_EQ(out.width(), c.out_w);
    EXPECT_EQ(out.height(), c.out_h);
    EXPECT_EQ(out.data().size(), size_t(c.out_w) * c.out_h * 3);
    for (uint32_t y = 0; y < c.out_h; ++y)
      for (uint32_t x = 0; x < c.out_w; ++x)
        ASSERT_EQ(out.at(x, y), coded(uint64_t(x) * c.w / c.out_w, uint64_t(y) * c.h / c.out_h));
  }
}

TEST(FrameMean, AveragesTheWindowRoundingDownAndGivesBlackOutside) {
  const Frame f = make(3, 2, [](uint32_t x, uint32_t y) { return Rgb{uint8_t(y == 0 ? (x == 2 ? 11 : 10) : 200), 4, 0}; });
  EXPECT_EQ(f.mean(0, 0, 3, 1), (Rgb{10, 4, 0}));
  EXPECT_EQ(f.mean(1, 0, UINT32_MAX, UINT32_MAX), (Rgb{105, 4, 0}));
  EXPECT_EQ(f.mean(5, 0, 2, 2), Rgb{});
  EXPECT_EQ(f.mean(0, 0, 0, 2), Rgb{});
  EXPECT_EQ(Frame().mean(0, 0, 9, 9), Rgb{});
}

TEST(FrameContentBox, BoundsWhatIsNotDarkOnEverySecondRowAndColumn) {
  const Frame framed = make(100, 80, [](uint32_t x, uint32_t y) {
    const bool inside = x >= 20 && x < 80 && y >= 20 && y < 60;
    return inside ? Rgb{200, 180, 20} : Rgb{16, 16, 16};
  });
  EXPECT_EQ(framed.content_box(16), (Box{20, 20, 60, 40}));
  const Frame black = make(30, 20, [](uint32_t, uint32_t) { return Rgb{}; });
  EXPECT_EQ(black.content_box(16), (Box{0, 0, 30, 20}));
  const Frame odd = make(30, 20, [](uint32_t x, uint32_t y) { return x == 5 && y == 7 ? Rgb{255, 255, 255} : Rgb{}; });
  EXPECT_EQ(odd.content_box(16), (Box{0, 0, 30, 20}));
  EXPECT_EQ(Frame().content_box(16), (Box{0, 0, 0, 0}));
}

Frame squares(std::vector<Box> red) {
  return make(64, 64, [red](uint32_t x, uint32_t y) {
    for (const Box& b : red)
      if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) return Rgb{250, 5, 0};
    return Rgb{};
  });
}

TEST(FrameBlobs, FindsRegionsOfOnCellsLargestFirst) {
  struct Case {
    const char* what;
    std::vector<Box> red;
    uint32_t cell;
    std::vector<Blob> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"aligned square", {{16, 16, 16, 16}}, 8, {{16, 16, 16, 16, 4}}},
           {"unaligned square covers whole cells", {{12, 12, 16, 16}}, 8, {{8, 8, 24, 24, 9}}},
           {"a quarter of a cell is on", {{0, 0, 4, 4}}, 8, {{0, 0, 8, 8, 1}}},
           {"less than a quarter is off", {{0, 0, 4, 3}}, 8, {}},
           {"corners touching are two", {{0, 0, 8, 8}, {8, 8, 16, 16}}, 8, {{8, 8, 16, 16, 4}, {0, 0, 8, 8, 1}}},
           {"ties keep scan order", {{40, 0, 8, 8}, {0, 40, 8, 8}}, 8, {{40, 0, 8, 8, 1}, {0, 40, 8, 8, 1}}},
           {"cell raised to 2", {{0, 0, 2, 2}}, 0, {{0, 0, 2, 2, 1}}},
           {"edge cells are smaller", {{56, 56, 8, 8}}, 24, {{48, 48, 16, 16, 1}}},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(squares(c.red).blobs({255, 0, 0}, 10, c.cell), c.expected);
  }
  EXPECT_TRUE(Frame().blobs({255, 0, 0}, 10, 8).empty());
}

Frame noise(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 random(seed);
  return make(w, h, [&](uint32_t, uint32_t) { return Rgb{uint8_t(random()), uint8_t(random()), uint8_t(random())}; });
}

TEST(FrameFind, FindsACutOutTemplateExactlyWithScoreOne) {
  const Frame image = noise(160, 90, 1);
  for (auto [x, y, w, h] : std::vector<std::array<uint32_t, 4>>{{40, 20, 16, 16}, {0, 0, 8, 8}, {144, 72, 16, 16},
                                                                {12, 30, 5, 9}}) {
    const auto found = image.find(image.crop(x, y, w, h));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->x, x);
    EXPECT_EQ(found->y, y);
    EXPECT_DOUBLE_EQ(found->score, 1.0);
  }
}

TEST(FrameFind, RefusesTemplatesThatCannotFitAndPrefersTheFirstOfEqualPlacements) {
  const Frame image = make(20, 10, [](uint32_t, uint32_t) { return Rgb{10, 10, 10}; });
  EXPECT_FALSE(image.find(make(21, 2, coded)));
  EXPECT_FALSE(image.find(make(2, 11, coded)));
  EXPECT_FALSE(image.find(Frame()));
  const auto flat = image.find(make(4, 4, [](uint32_t, uint32_t) { return Rgb{10, 10, 10}; }));
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->x, 0u);
  EXPECT_EQ(flat->y, 0u);
  const auto opposite = make(2, 2, [](uint32_t, uint32_t) { return Rgb{255, 255, 255}; })
                            .find(make(2, 2, [](uint32_t, uint32_t) { return Rgb{0, 0, 0}; }));
  ASSERT_TRUE(opposite);
  EXPECT_DOUBLE_EQ(opposite->score, 0.0);
}

TEST(FrameDiff, StopsAfterTheFirstRowThatPassesTheLimit) {
  const Frame image = make(4, 4, [](uint32_t, uint32_t) { return Rgb{}; });
  const Frame tpl = make(4, 4, [](uint32_t, uint32_t) { return Rgb{1, 0, 0}; });
  EXPECT_EQ(image.diff(tpl, 0, 0, 1, UINT64_MAX), 16u);
  EXPECT_EQ(image.diff(tpl, 0, 0, 1, 3), 4u);
  EXPECT_EQ(image.diff(tpl, 0, 0, 2, UINT64_MAX), 16u);
}

}  // namespace
}  // namespace varnel::bot::frame
