// The host's cursor becomes the window's cursor, scaled like the picture.
#include "stream/host_cursor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "core/log.h"
#include "support/output_capture.h"

namespace varnel::client {
namespace {

using input::cursor::CursorMessage;
using input::cursor::CursorShape;
using platform::CursorImage;
using render::gpu::Placed;
using render::gpu::Rect;

// What the window layer was told, in order. It refuses images as the real
// one does, and everything while `refuse` is set.
class RecordingCursor final : public platform::Cursor {
 public:
  // Each kind of call is its own type with an equality, so that a test can compare a whole list of
  // calls, order included.
  struct Visible {
    bool visible;
    friend bool operator==(const Visible&, const Visible&) = default;
  };
  struct Default {
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct System {
    platform::SystemCursor shape;
    friend bool operator==(const System&, const System&) = default;
  };
  using Call = std::variant<CursorImage, Visible, Default, System>;

  core::Status set_image(const CursorImage& image) override {
    // Recorded before any check, so refused images count as well. The tests on retries rely on
    // this.
    calls.push_back(image);
    if (refuse) return core::fail("refusée pour l'essai");
    if (image.width > platform::kMaxCursorSide || image.height > platform::kMaxCursorSide)
      return core::fail("curseur trop grand");
    // Four bytes per pixel, no more and no fewer: an 8x8 image needs 256.
    if (image.rgba.size() != size_t(image.width) * image.height * 4) return core::fail("pixels incomplets");
    // The hotspot must lie strictly inside, so an image with a side of 0 is refused here even when
    // its hotspot is 0.
    if (image.hot_x >= image.width || image.hot_y >= image.height) return core::fail("point actif hors de l'image");
    return {};
  }
  void set_default() override { calls.push_back(Default{}); }
  void set_system(platform::SystemCursor shape) override { calls.push_back(System{shape}); }
  void set_visible(bool visible) override { calls.push_back(Visible{visible}); }

  std::vector<CursorImage> images() const {
    std::vector<CursorImage> out;
    for (const auto& c : calls)
      if (const auto* image = std::get_if<CursorImage>(&c)) out.push_back(*image);
    return out;
  }
  // Hands over the calls and leaves the list empty, so the next check sees only what came after
  // this one.
  std::vector<Call> take() { return std::exchange(calls, {}); }

  std::vector<Call> calls;
  bool refuse = false;
};

CursorShape solid(uint32_t id, uint16_t w, uint16_t h, uint16_t hx, uint16_t hy) {
  CursorShape shape{.id = id, .width = w, .height = h, .hotspot_x = hx, .hotspot_y = hy};
  shape.rgba.resize(size_t(w) * h * 4);
  // Each pixel is 40, 80, 120 with alpha 255. One flat colour survives resampling unchanged, so
  // tests can look at size and hotspot alone.
  for (size_t i = 0; i < shape.rgba.size(); ++i) shape.rgba[i] = uint8_t(i % 4 == 3 ? 255 : 40 * (i % 4 + 1));
  return shape;
}

// The host's width defaults to 1920, so a picture shown at 1920 has a scale of exactly 1. The
// scale is the picture's width over this width.
CursorMessage state(uint32_t id, bool visible, uint16_t host_width = 1920) {
  return CursorMessage{CursorMessage::State{.shape_id = id, .x = 5, .y = 5, .width = host_width, .height = 1080,
                                            .visible = visible}};
}
CursorMessage shape_message(CursorShape shape) { return CursorMessage{std::move(shape)}; }

// A picture `width` pixels wide.
Placed shown_at(int32_t width) { return Placed{Rect{0, 0, width, width / 2}, 0}; }

std::vector<CursorMessage> messages(std::initializer_list<CursorMessage> list) { return list; }

TEST(ScaledCursor, ResamplesBilinearly) {
  struct Case {
    std::string name;
    CursorShape shape;
    double scale;
    CursorImage want;
  };
  // Takes the bytes as they are, without checking them against w and h, which lets a case hold too
  // few pixels.
  auto shape = [](uint16_t w, uint16_t h, std::vector<uint8_t> rgba, uint16_t hx = 0, uint16_t hy = 0) {
    CursorShape s{.id = 1, .width = w, .height = h, .hotspot_x = hx, .hotspot_y = hy};
    s.rgba.assign(rgba.begin(), rgba.end());
    return s;
  };
  // Channels are averaged separately, colour not weighted by alpha. Halved, red is (0 + 100 + 200
  // + 255) / 4 = 138.75, so 139, and alpha 127.5 gives 128. Doubled, the columns sample the source
  // at 0, 0.25, 0.75 and 1, so red runs 0, 50, 150, 200. At 1.1 a width of 2 gives 2.2, which
  // rounds back to 2 and leaves the pixels alone.
  const Case cases[] = {
      {"four pixels halved are their mean",
       shape(2, 2, {0, 10, 20, 255, 100, 10, 20, 255, 200, 10, 20, 0, 255, 10, 21, 0}, 1, 1),
       0.5,
       {1, 1, 0, 0, {139, 10, 20, 128}}},
      {"two pixels doubled blend in between",
       shape(2, 1, {0, 0, 0, 0, 200, 100, 40, 255}),
       2,
       {4, 2, 0, 0, {0, 0, 0, 0, 50, 25, 10, 64, 150, 75, 30, 191, 200, 100, 40, 255,  //
                     0, 0, 0, 0, 50, 25, 10, 64, 150, 75, 30, 191, 200, 100, 40, 255}}},
      {"one pixel grows into a block",
       shape(1, 1, {1, 2, 3, 4}),
       2,
       {2, 2, 0, 0, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}}},
      {"the same size keeps the pixels and scales the hotspot",
       shape(2, 1, {9, 8, 7, 6, 5, 4, 3, 2}, 1, 0),
       1.1,
       {2, 1, 1, 0, {9, 8, 7, 6, 5, 4, 3, 2}}},
      {"pixels that do not match the size pass unchanged",
       shape(2, 2, {1, 2, 3, 4}, 5, 5),
       0.5,
       {2, 2, 5, 5, {1, 2, 3, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(scaled_cursor(c.shape, c.scale), c.want) << c.name;
}

TEST(ScaledCursor, KeepsSidesWithinOneTo256AndTheHotspotInside) {
  struct Case {
    uint16_t w, h, hx, hy;
    double scale;
    uint32_t want_w, want_h, want_hx, want_hy;
  };
  // The hotspot follows the requested scale and not the capped size: 100 × 4 is cut to 256, yet 20
  // becomes 80, while 90 becomes 360 and is held at 255. Sides do not drop below 1, so 3 × 0.25
  // gives 1 and the hotspot has only 0 left. Halves round up: 63 × 1.5 = 94.5 gives 95.
  const Case cases[] = {
      {32, 32, 10, 6, 0.5, 16, 16, 5, 3},
      {100, 100, 90, 20, 4, 256, 256, 255, 80},
      {3, 2, 2, 1, 0.25, 1, 1, 0, 0},
      {64, 16, 63, 15, 1.5, 96, 24, 95, 23},
  };
  for (const auto& c : cases) {
    const auto image = scaled_cursor(solid(1, c.w, c.h, c.hx, c.hy), c.scale);
    EXPECT_EQ(image.width, c.want_w) << c.w << "x" << c.h << " × " << c.scale;
    EXPECT_EQ(image.height, c.want_h);
    EXPECT_EQ(image.hot_x, c.want_hx);
    EXPECT_EQ(image.hot_y, c.want_hy);
    EXPECT_EQ(image.rgba.size(), size_t(c.want_w) * c.want_h * 4);
  }
}

TEST(HostCursor, ShowsTheShapeAtTheSizeOfThePicture) {
  HostCursor host;
  RecordingCursor cursor;
  // The host's screen is 1920 wide; the picture is shown 960 wide.
  host.apply(messages({shape_message(solid(7, 32, 32, 10, 6)), state(7, true)}), shown_at(960), false, &cursor);
  const auto images = cursor.images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, 16u);
  EXPECT_EQ(images[0].height, 16u);
  EXPECT_EQ(images[0].hot_x, 5u);
  EXPECT_EQ(images[0].hot_y, 3u);
  // Applying a shape must give the same pixels as scaling it directly by 960 / 1920 = 0.5.
  EXPECT_EQ(images[0].rgba, scaled_cursor(solid(7, 32, 32, 10, 6), 0.5).rgba);
}

TEST(HostCursor, ClampsTheScaleBetweenAQuarterAndFour) {
  struct Case {
    Placed placed;
    uint32_t want_side;
  };
  const Case cases[] = {
      {shown_at(19200), 256},  // ten times the host's width: 4 × 100, capped at 256
      {shown_at(96), 25},      // a twentieth: a quarter
      {shown_at(1920), 100},
  };
  for (const auto& c : cases) {
    // A new host and window for each case, so that no scale applied earlier hides a call.
    HostCursor host;
    RecordingCursor cursor;
    host.apply(messages({shape_message(solid(3, 100, 100, 90, 20)), state(3, true)}), c.placed, false, &cursor);
    ASSERT_EQ(cursor.images().size(), 1u);
    EXPECT_EQ(cursor.images()[0].width, c.want_side) << c.placed.rect.right;
  }
  // Without a placed picture the shape keeps its own size.
  HostCursor host;
  RecordingCursor cursor;
  // With no picture there is nothing to compare the host's width with, and the scale falls back to
  // 1.
  host.apply(messages({shape_message(solid(3, 100, 100, 90, 20)), state(3, true)}), std::nullopt, false, &cursor);
  ASSERT_EQ(cursor.images().size(), 1u);
  EXPECT_EQ(cursor.images()[0].width, 100u);
  // At ten times, the hotspot is scaled by 4 and kept inside.
  HostCursor big;
  RecordingCursor big_cursor;
  big.apply(messages({shape_message(solid(3, 100, 100, 90, 20)), state(3, true)}), shown_at(19200), false,
            &big_cursor);
  EXPECT_EQ(big_cursor.images()[0].hot_x, 255u);
  EXPECT_EQ(big_cursor.images()[0].hot_y, 80u);
}

TEST(HostCursor, RebuildsOnlyWhenTheShapeOrTheScaleInThousandthsChanges) {
  HostCursor host;
  RecordingCursor cursor;
  // A host screen 3000 wide: 1500 and 1501 pixels both round to 0.500.
  host.apply(messages({shape_message(solid(1, 32, 32, 0, 0)), shape_message(solid(2, 32, 32, 0, 0)),
                       state(1, true, 3000)}),
             shown_at(1500), false, &cursor);
  // 1501 / 3000 is 0.5003, still 500 thousandths, so dragging a window's edge does not rebuild the
  // cursor at each pixel.
  host.apply({}, shown_at(1501), false, &cursor);
  EXPECT_EQ(cursor.images().size(), 1u);
  // 1502 / 3000 is 0.5007, which rounds to 501 thousandths and forces a rebuild, even though 32 ×
  // 0.501 still rounds to 16 pixels.
  host.apply({}, shown_at(1502), false, &cursor);  // 0.501
  EXPECT_EQ(cursor.images().size(), 2u);
  // Both shapes have the same pixels. The id alone makes this a change.
  host.apply(messages({state(2, true, 3000)}), shown_at(1502), false, &cursor);
  EXPECT_EQ(cursor.images().size(), 3u);
  // The host may reuse an id for a new image: the one in use is shown anew.
  host.apply(messages({shape_message(solid(2, 8, 8, 0, 0))}), shown_at(1502), false, &cursor);
  ASSERT_EQ(cursor.images().size(), 4u);
  // The new image is 8 wide, and 8 × 0.501 rounds to 4. The old one would have given 16.
  EXPECT_EQ(cursor.images()[3].width, 4u);
  // Another id's image changes nothing on the window.
  host.apply(messages({shape_message(solid(1, 8, 8, 0, 0))}), shown_at(1502), false, &cursor);
  // The new image for id 1 is only filed, since the last state points at id 2.
  EXPECT_EQ(cursor.images().size(), 4u);
}

TEST(HostCursor, TheSixtyFifthShapeEmptiesTheCache) {
  HostCursor host;
  std::vector<CursorMessage> first;
  for (uint32_t id = 0; id < 64; ++id) first.push_back(shape_message(solid(id, 2, 2, 0, 0)));
  // Without a window the messages are still filed, which is enough to test the cache on its own.
  host.apply(first, std::nullopt, false, nullptr);
  EXPECT_EQ(host.shapes().size(), 64u);
  // A shape replaced under a known id keeps the others.
  host.apply(messages({shape_message(solid(5, 4, 4, 0, 0))}), std::nullopt, false, nullptr);
  // Replacing id 5 needs no new slot, so a full cache is not emptied by it.
  EXPECT_EQ(host.shapes().size(), 64u);
  EXPECT_EQ(host.shapes().at(5).width, 4);
  host.apply(messages({shape_message(solid(64, 2, 2, 0, 0))}), std::nullopt, false, nullptr);
  // Ids 0 to 63 fill the cache. One more new id clears all of it rather than the oldest entry, and
  // only the newcomer remains.
  ASSERT_EQ(host.shapes().size(), 1u);
  EXPECT_TRUE(host.shapes().contains(64));
}

TEST(HostCursor, AStateForAnUnknownShapeChangesVisibilityOnly) {
  HostCursor host;
  RecordingCursor cursor;
  host.apply(messages({state(9, false)}), shown_at(1920), false, &cursor);
  // The visibility can be applied at once, but there is no image yet to go with it.
  EXPECT_EQ(cursor.take(), (std::vector<RecordingCursor::Call>{RecordingCursor::Visible{false}}));
  host.apply(messages({state(9, true)}), shown_at(1920), false, &cursor);
  EXPECT_EQ(cursor.take(), (std::vector<RecordingCursor::Call>{RecordingCursor::Visible{true}}));
  host.apply(messages({shape_message(solid(9, 4, 4, 1, 1))}), shown_at(1920), false, &cursor);
  // The last state is kept, so the late shape is shown without a new state. Visibility was already
  // applied and is not sent again.
  EXPECT_EQ(cursor.take(), (std::vector<RecordingCursor::Call>{scaled_cursor(solid(9, 4, 4, 1, 1), 1)}));
}

TEST(HostCursor, NothingBeforeTheHostsFirstStateOrWithoutAWindow) {
  HostCursor host;
  RecordingCursor cursor;
  host.apply(messages({shape_message(solid(1, 4, 4, 0, 0))}), shown_at(1920), false, &cursor);
  // A shape alone says nothing about whether or where the host shows it, so the window is left
  // alone until a state names it.
  EXPECT_TRUE(cursor.calls.empty());
  EXPECT_FALSE(host.host_visible());
  host.apply(messages({state(1, true)}), shown_at(1920), false, nullptr);
  EXPECT_TRUE(host.host_visible());
  // No message comes with this call. The image is set because the turn without a window kept the
  // state but did not count it as applied.
  host.apply({}, shown_at(1920), false, &cursor);
  EXPECT_EQ(cursor.images().size(), 1u);
}

TEST(HostCursor, WhileGrabbedFilesMessagesButAppliesNothing) {
  HostCursor host;
  RecordingCursor cursor;
  // The third argument is the grab: while it is true the window's cursor belongs to someone else
  // and must not be touched.
  host.apply(messages({shape_message(solid(4, 8, 8, 0, 0)), state(4, false)}), shown_at(1920), true, &cursor);
  EXPECT_TRUE(cursor.calls.empty());
  EXPECT_EQ(host.shapes().size(), 1u);
  ASSERT_TRUE(host.state());
  EXPECT_EQ(host.state()->shape_id, 4u);
  host.apply({}, shown_at(1920), false, &cursor);
  // Once the grab ends, a turn without messages catches up from what was filed. Visibility goes
  // first, then the image.
  EXPECT_EQ(cursor.take(), (std::vector<RecordingCursor::Call>{RecordingCursor::Visible{false},
                                                               scaled_cursor(solid(4, 8, 8, 0, 0), 1)}));
}

TEST(HostCursor, AVisibleCursorStaysVisibleOverSeveralTurns) {
  HostCursor host;
  RecordingCursor cursor;
  host.apply(messages({shape_message(solid(2, 16, 16, 3, 3)), state(2, true)}), shown_at(1920), false, &cursor);
  for (int turn = 0; turn < 5; ++turn) host.apply({}, shown_at(1920), false, &cursor);
  // One call in six turns. There is no Visible{true} either, because the window's cursor is taken
  // to be visible at the start.
  EXPECT_EQ(cursor.calls, (std::vector<RecordingCursor::Call>{scaled_cursor(solid(2, 16, 16, 3, 3), 1)}));
  EXPECT_TRUE(host.host_visible());
}

TEST(HostCursor, AfterSomeoneElseSetTheCursorTheHostsIsSetAgain) {
  HostCursor host;
  RecordingCursor cursor;
  host.apply(messages({shape_message(solid(2, 16, 16, 3, 3)), state(2, false)}), shown_at(1920), false, &cursor);
  // Two calls: the cursor hidden, then the image set.
  EXPECT_EQ(cursor.take().size(), 2u);
  // The grab's release shows the system cursor; the host still hides its own.
  host.forget_applied();
  host.apply({}, shown_at(1920), false, &cursor);
  EXPECT_EQ(cursor.take(), (std::vector<RecordingCursor::Call>{RecordingCursor::Visible{false},
                                                               scaled_cursor(solid(2, 16, 16, 3, 3), 1)}));
}

// The pointer goes from the picture onto an overlay control and back.
struct OverlayCase {
  // Also the name of the generated test, so it must be unique and hold only letters and digits, as
  // GoogleTest requires.
  std::string name;
  std::vector<CursorMessage> host;  // before anything, none for a host not heard from yet
  platform::PointerLook look;       // what the overlay's GUI wants there
  // The exact calls, in order, when the pointer moves onto the overlay. `back` is the same for its
  // return to the picture.
  std::vector<RecordingCursor::Call> onto;
  std::vector<RecordingCursor::Call> back;
};
// GoogleTest finds this by argument lookup, so it must stay in the namespace of OverlayCase. A
// failure then prints the case's name.
void PrintTo(const OverlayCase& c, std::ostream* out) { *out << c.name; }

class HostCursorAndOverlay : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(HostCursorAndOverlay, TheOverlaysLookShowsOverItAndTheHostsComesBackOverThePicture) {
  const OverlayCase& c = GetParam();
  HostCursor host;
  RecordingCursor cursor;
  host.apply(c.host, shown_at(1920), false, &cursor);
  (void)cursor.take();

  // Passing a look means that the pointer is over the overlay. Leaving it out, as the calls below
  // do, means that it is over the picture.
  host.apply({}, shown_at(1920), false, &cursor, c.look);
  EXPECT_EQ(cursor.take(), c.onto);
  host.apply({}, shown_at(1920), false, &cursor, c.look);
  // The look is applied once and remembered. Setting it again each turn would be a call to the
  // window system for nothing.
  EXPECT_EQ(cursor.take(), (std::vector<RecordingCursor::Call>{})) << "set again while it stayed";
  host.apply({}, shown_at(1920), false, &cursor);
  EXPECT_EQ(cursor.take(), c.back);
  // Nothing more over the turns that follow.
  host.apply({}, shown_at(1920), false, &cursor);
  EXPECT_EQ(cursor.take(), (std::vector<RecordingCursor::Call>{}));
}

// What the host's shape 2 looks like at a scale of 1, the scale that a 1920 wide picture gives for
// the default host width.
const CursorImage kHostImage = scaled_cursor(solid(2, 16, 16, 3, 3), 1);
constexpr platform::PointerLook kIBeam{.shape = platform::SystemCursor::TextInput};
// The default look is a visible pointer of the default shape, which the window gets through
// set_default.
constexpr platform::PointerLook kArrow{};
constexpr platform::PointerLook kNoPointer{.visible = false};

// Onto the overlay the shape is set before the pointer is shown, so the host's old image does not
// flash up. On the way back a hidden host cursor is hidden first. Hiding the pointer leaves the
// window's image in place, so only visibility has to return. With no host shape to go back to, the
// window gets the default arrow.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostCursorAndOverlay,
    ::testing::Values(
        OverlayCase{"ATextFieldsIBeamOverTheHostsShape",
                    {shape_message(solid(2, 16, 16, 3, 3)), state(2, true)},
                    kIBeam,
                    {RecordingCursor::System{platform::SystemCursor::TextInput}},
                    {kHostImage}},
        OverlayCase{"TheArrowOverAHiddenHostCursor",
                    {shape_message(solid(2, 16, 16, 3, 3)), state(2, false)},
                    kArrow,
                    {RecordingCursor::Default{}, RecordingCursor::Visible{true}},
                    {RecordingCursor::Visible{false}, kHostImage}},
        OverlayCase{"AnIBeamOverAHiddenHostCursor",
                    {shape_message(solid(2, 16, 16, 3, 3)), state(2, false)},
                    kIBeam,
                    {RecordingCursor::System{platform::SystemCursor::TextInput}, RecordingCursor::Visible{true}},
                    {RecordingCursor::Visible{false}, kHostImage}},
        OverlayCase{"NoPointerWhereTheGuiDrawsItsOwn",
                    {shape_message(solid(2, 16, 16, 3, 3)), state(2, true)},
                    kNoPointer,
                    {RecordingCursor::Visible{false}},
                    {RecordingCursor::Visible{true}}},
        OverlayCase{"AnIBeamBeforeTheHostsFirstStateGivesWayToTheArrow",
                    {},
                    kIBeam,
                    {RecordingCursor::System{platform::SystemCursor::TextInput}},
                    {RecordingCursor::Default{}}},
        OverlayCase{"AnIBeamWhileTheHostsShapeIsUnknownGivesWayToTheArrow",
                    {state(8, true)},
                    kIBeam,
                    {RecordingCursor::System{platform::SystemCursor::TextInput}},
                    {RecordingCursor::Default{}}}),
    [](const auto& info) { return info.param.name; });

TEST(HostCursor, ARefusedImageIsLoggedAndTriedAgain) {
  auto log = core::logger("client");
  // The logger is shared by the whole process, so its level is kept here and put back below.
  const auto level = log->level();
  log->set_level(core::LogLevel::debug);
  HostCursor host;
  RecordingCursor cursor;
  cursor.refuse = true;
  {
    test_support::OutputCapture<STDERR_FILENO> err;
    host.apply(messages({shape_message(solid(2, 16, 16, 3, 3)), state(2, true)}), shown_at(1920), false, &cursor);
    // Flushed while the capture is still in place, since the checks read the text right after.
    log->flush();
    EXPECT_NE(err.text().find("forme de curseur refusée"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("refusée pour l'essai"), std::string::npos);
  }
  log->set_level(level);
  cursor.refuse = false;
  // The refused image was not remembered as applied, so this turn tries again without a new
  // message. It is accepted, and the second turn adds nothing.
  host.apply({}, shown_at(1920), false, &cursor);
  host.apply({}, shown_at(1920), false, &cursor);
  EXPECT_EQ(cursor.images().size(), 2u);  // one refused, one kept
}

TEST(HostCursor, AShapeWhosePixelsDoNotMatchItsSizeIsRefusedByTheWindowLayer) {
  HostCursor host;
  RecordingCursor cursor;
  CursorShape torn = solid(6, 8, 8, 1, 1);
  // An 8x8 shape needs 256 bytes and this one has 10. scaled_cursor passes such pixels on
  // unchanged, so the window layer is what turns them down.
  torn.rgba.resize(10);
  host.apply(messages({shape_message(torn), state(6, true)}), shown_at(960), false, &cursor);
  host.apply({}, shown_at(960), false, &cursor);
  // One attempt for each of the two turns: a refused shape is offered again as long as the host's
  // state names it.
  EXPECT_EQ(cursor.images().size(), 2u);  // never remembered as applied
}

}  // namespace
}  // namespace varnel::client
