// The device's mouse and touch screen reach the host as its absolute
// pointer, its buttons and its wheel.
#include "stream/pointer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace varnel::client {
namespace {

using Event = input::InputEvent;
using platform::MouseButton;
using platform::MouseWheel;
using platform::TouchPhase;
using render::gpu::Placed;
using render::gpu::Rect;
using std::chrono::milliseconds;

// The tests pass times as offsets from this fixed instant, so no result depends on the real clock.
const pace::Instant t0 = pace::Instant{} + std::chrono::hours(1);

// Builds the expected move. The display number comes first in the event but last here, where it
// defaults to 0, the value a single-display test expects.
Event mv(uint16_t x, uint16_t y, uint8_t stream = 0) { return Event::MouseMove{stream, x, y}; }
// `b` is the host's button number, 1 for left and 2 for right, and not a value of `MouseButton`.
Event down(uint8_t b) { return Event::MouseButton{b, true}; }
Event up(uint8_t b) { return Event::MouseButton{b, false}; }

// A picture placed so that a window pixel maps to the same host value:
// width − 1 = 65535.
const Placed kIdentity{Rect{0, 0, 65536, 65536}, 0};

// The expected values follow (x − left) / (width − 1) × 65535, cut down to a whole number. For x =
// 579.5 that is 479.5 / 959 = 0.5, so 32767.5 becomes 32767. Positions outside the picture give
// the nearest edge.
TEST(HostPosition, MapsThePlacedPictureOntoTheWholeHostRange) {
  // A 960 × 540 picture at (100, 50), drawn 30 pixels higher than placed.
  const Placed lifted{Rect{100, 50, 1060, 590}, 30};
  struct Case {
    // A position in window pixels, before the picture's offset and lift are taken away.
    double x, y;
    Placed placed;
    uint16_t want_x, want_y;
  };
  // Right and bottom edges are exclusive: the rectangle ends at 1060, so pixel 1059 is the last
  // one inside and must give 65535.
  const Case cases[] = {
      {100, 50, {lifted.rect, 0}, 0, 0},
      {1059, 589, {lifted.rect, 0}, 65535, 65535},
      {579.5, 319.5, {lifted.rect, 0}, 32767, 32767},
      {0, 0, {lifted.rect, 0}, 0, 0},
      {5000, -40, {lifted.rect, 0}, 65535, 0},
      {-1, 9000, {lifted.rect, 0}, 0, 65535},
      // The lift moves the picture's top from 50 to 20.
      {100, 20, lifted, 0, 0},
      {1059, 559, lifted, 65535, 65535},
      // A one-pixel picture does not divide by zero.
      {7, 7, {Rect{7, 7, 8, 8}, 0}, 0, 0},
      {8, 8, {Rect{7, 7, 8, 8}, 0}, 65535, 65535},
  };
  for (const auto& c : cases) {
    // No display number is passed here, so the expected event carries 0.
    EXPECT_EQ(host_position(c.placed, c.x, c.y), (Event::MouseMove{0, c.want_x, c.want_y})) << c.x << ", " << c.y;
  }
  // An extra display's window names its display.
  EXPECT_EQ(host_position(lifted, 1059, 559, 3), (Event::MouseMove{3, 65535, 65535}));
}

// A host click is complete in itself: it queues a move, a press and a release. The press must
// follow the move, or the host would click at its old position.
TEST(PointerInput, ClicksAtThePicturesCornersReachTheHostAtItsCorners) {
  const Placed placed{Rect{100, 50, 1060, 590}, 0};
  PointerInput pointer;
  std::vector<Event> queue;
  pointer.host_click(t0, 1, 100, 50, placed, queue);
  pointer.host_click(t0, 1, 1059, 589, placed, queue);
  // This point lies outside the picture on both axes, so the click lands on the bottom right
  // corner.
  pointer.host_click(t0, 2, 2000, 2000, placed, queue);
  // New events are appended, so the queue still holds the three clicks in call order.
  EXPECT_EQ(queue, (std::vector<Event>{mv(0, 0), down(1), up(1), mv(65535, 65535), down(1), up(1),
                                       mv(65535, 65535), down(2), up(2)}));
  EXPECT_EQ(pointer.held_buttons(), 0);
}

// The local pointer is kept in window pixels with the time of the move, so it needs no picture. A
// host position does need one, hence the empty queue.
TEST(PointerInput, WithoutAPlacedPictureRecordsThePointerButQueuesNothing) {
  PointerInput pointer;
  std::vector<Event> queue;
  pointer.cursor_moved(t0, 12.5, 30, PointerView{}, queue);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(pointer.local_pointer(), (LocalPointer{12.5, 30, t0}));
  // Reading the repaint request also clears it, so one move asks for one repaint and the second
  // call gives false.
  EXPECT_TRUE(pointer.take_repaint());
  EXPECT_FALSE(pointer.take_repaint());
}

// A grabbed move is dropped whole: it is neither queued nor recorded as the local pointer. The
// same move counts again as soon as the view is no longer grabbed.
TEST(PointerInput, IgnoresPointerMovesWhileGrabbed) {
  PointerInput pointer;
  std::vector<Event> queue;
  pointer.cursor_moved(t0, 10, 10, PointerView{.placed = kIdentity, .grabbed = true}, queue);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(pointer.local_pointer());
  pointer.cursor_moved(t0, 10, 10, PointerView{.placed = kIdentity}, queue);
  EXPECT_EQ(queue, std::vector<Event>{mv(10, 10)});
}

// A line step is worth 120 and a pixel step 1, and the horizontal sign is turned round in both
// units. A tilt of −1 line thus gives 120, and 2.5 pixels give −2.5, rounded to −3.
TEST(PointerInput, TurnsWheelNotchesAndPixelsIntoHostAmounts) {
  struct Case {
    MouseWheel wheel;
    int16_t horizontal, vertical;
  };
  // The last two rows pass the 16-bit range: 1000 lines are 120000, held at 32767, and −40000
  // pixels are held at −32768, where a plain conversion would lose the direction.
  const Case cases[] = {
      {{MouseWheel::Unit::Line, 0, 1}, 0, 120},        // one notch up
      {{MouseWheel::Unit::Line, 0, -1}, 0, -120},      // one notch down
      {{MouseWheel::Unit::Line, -1, 0}, 120, 0},       // a tilt to the right
      {{MouseWheel::Unit::Line, 1, 0}, -120, 0},       // a tilt to the left
      {{MouseWheel::Unit::Line, 0, 0.5}, 0, 60},
      {{MouseWheel::Unit::Pixel, 2.5, -3.5}, -3, -4},  // halves away from zero
      {{MouseWheel::Unit::Pixel, -0.4, 0.4}, 0, 0},
      {{MouseWheel::Unit::Line, -1000, 1000}, 32767, 32767},
      {{MouseWheel::Unit::Pixel, 40000, -40000}, -32768, -32768},
  };
  for (const auto& c : cases) {
    PointerInput pointer;
    std::vector<Event> queue;
    pointer.wheel(c.wheel, queue);
    // One event is expected even when both amounts round to 0, as in the row with −0.4 and 0.4.
    EXPECT_EQ(queue, (std::vector<Event>{Event::Wheel{c.horizontal, c.vertical}}))
        << int(c.wheel.unit) << " " << c.wheel.x << ", " << c.wheel.y;
  }
}

// The mask uses the button's number as its bit index, so bit 0 stays unused. Left sets 2, right 4,
// and the five together give 62.
TEST(PointerInput, NumbersButtonsAndKeepsTheHeldMask) {
  struct Case {
    MouseButton button;
    uint8_t number;
  };
  const Case cases[] = {{MouseButton::Left, 1},
                        {MouseButton::Right, 2},
                        {MouseButton::Middle, 3},
                        {MouseButton::Back, 4},
                        {MouseButton::Forward, 5}};
  PointerInput pointer;
  std::vector<Event> queue;
  uint8_t mask = 0;
  for (const auto& c : cases) {
    pointer.mouse_input({c.button, true}, queue);
    mask |= uint8_t(1u << c.number);
    EXPECT_EQ(pointer.held_buttons(), mask);
    EXPECT_TRUE(pointer.holds(c.button));
    EXPECT_EQ(queue.back(), down(c.number));
  }
  // Releasing in the order of pressing, and not in reverse, shows that a release clears its own
  // bit and not the latest one.
  for (const auto& c : cases) {
    pointer.mouse_input({c.button, false}, queue);
    EXPECT_FALSE(pointer.holds(c.button));
    EXPECT_EQ(queue.back(), up(c.number));
  }
  EXPECT_EQ(pointer.held_buttons(), 0);
  // A button without a host number leaves both the queue and the mask alone, so it can't be left
  // held.
  const size_t before = queue.size();
  pointer.mouse_input({MouseButton::Other, true}, queue);
  EXPECT_EQ(queue.size(), before);
  EXPECT_FALSE(pointer.holds(MouseButton::Other));
}

// The press queues no move and shares the mask with the real mouse, so an ordinary left release
// ends it.
TEST(PointerInput, HostButtonHoldsTheLeftButtonUntilItsRelease) {
  PointerInput pointer;
  std::vector<Event> queue;
  pointer.host_button(queue);
  EXPECT_EQ(queue, std::vector<Event>{down(1)});
  EXPECT_TRUE(pointer.holds(MouseButton::Left));
  pointer.mouse_input({MouseButton::Left, false}, queue);
  EXPECT_EQ(pointer.held_buttons(), 0);
}

TEST(TapKey, PressesAndReleasesTab) {
  std::vector<Event> queue;
  // Press and release carry the same key code; without the second event the host would see the key
  // held down.
  tap_key(queue);
  EXPECT_EQ(queue, (std::vector<Event>{Event::Key{0x0F, true, false}, Event::Key{0x0F, false, false}}));
}

// ---- Touch gestures -------------------------------------------------------

struct Step {
  int ms;  // since the gesture's start
  TouchPhase phase;
  // Tells fingers apart. The tables give a later tap a new id, so matching it to an earlier click
  // rests on time and distance.
  uint64_t id;
  // Window pixels, not points: at scale 2 a limit of 10 points is 20 of these.
  double x, y;
};

struct Gesture {
  std::string name;
  // Pixels per point, used to turn the gesture limits into pixels.
  double scale;
  std::vector<Step> steps;
  std::vector<Event> want;
};

// Feeds the steps in order under one unchanging view and gathers what they queue. The caller owns
// `pointer`, so it can still ask about held buttons and the current touch afterwards.
std::vector<Event> play(const Gesture& g, PointerInput& pointer) {
  std::vector<Event> queue;
  const PointerView view{.placed = kIdentity, .scale = g.scale};
  for (const auto& s : g.steps) pointer.touch(t0 + milliseconds(s.ms), {s.id, s.phase, s.x, s.y}, view, queue);
  return queue;
}

const auto S = TouchPhase::Started;
const auto M = TouchPhase::Moved;
const auto E = TouchPhase::Ended;
const auto C = TouchPhase::Cancelled;

// A touch moves the host's pointer at once but presses nothing, as it may yet become a tap, a drag
// or a right click. A tap's lift repeats the move to the start and then clicks, which is why the
// wanted lists show the same move twice.
TEST(PointerInput, TouchGesturesReachTheHostAsClicksAndDrags) {
  // The gap between taps runs from lift to start: 450 − 50 = 400 ms joins them, 510 − 50 = 460 ms
  // does not. At scale 2 a travel of 20 pixels is still a tap, while 20.5 drags. In the two-finger
  // case the last tap at 110 is near and soon enough to land on the click at 100, and stays at 110
  // since that click was forgotten.
  const Gesture gestures[] = {
      {"a tap clicks where it started",
       1,
       {{0, S, 1, 100, 100}, {80, M, 1, 104, 100}, {100, E, 1, 104, 100}},
       {mv(100, 100), mv(100, 100), down(1), up(1)}},
      // 20 points at scale 2 are 40 pixels, below 64.
      {"a second tap 0.4 s later and 20 points away lands on the first",
       2,
       {{0, S, 1, 100, 100}, {50, E, 1, 100, 100}, {450, S, 2, 140, 100}, {500, E, 2, 140, 100}},
       {mv(100, 100), mv(100, 100), down(1), up(1), mv(100, 100), mv(100, 100), down(1), up(1)}},
      {"a second tap 0.46 s later lands where it is",
       2,
       {{0, S, 1, 100, 100}, {50, E, 1, 100, 100}, {510, S, 2, 140, 100}, {560, E, 2, 140, 100}},
       {mv(100, 100), mv(100, 100), down(1), up(1), mv(140, 100), mv(140, 100), down(1), up(1)}},
      {"a second tap 32 points away lands where it is",
       2,
       {{0, S, 1, 100, 100}, {50, E, 1, 100, 100}, {100, S, 2, 164, 100}, {150, E, 2, 164, 100}},
       {mv(100, 100), mv(100, 100), down(1), up(1), mv(164, 100), mv(164, 100), down(1), up(1)}},
      {"a move of exactly 10 points stays a tap",
       2,
       {{0, S, 1, 100, 100}, {50, M, 1, 120, 100}, {100, E, 1, 120, 100}},
       {mv(100, 100), mv(100, 100), down(1), up(1)}},
      {"a move beyond 10 points drags, pressed at the start",
       2,
       {{0, S, 1, 100, 100}, {50, M, 1, 120.5, 100}, {80, M, 1, 150, 130}, {100, E, 1, 160, 140}},
       {mv(100, 100), down(1), mv(120, 100), mv(150, 130), mv(160, 140), up(1)}},
      {"a drag forgets the last click",
       1,
       {{0, S, 1, 100, 100},
        {50, E, 1, 100, 100},
        {100, S, 2, 105, 100},
        {150, M, 2, 200, 100},
        {200, E, 2, 200, 100},
        {250, S, 3, 203, 100},
        {300, E, 3, 203, 100}},
       {mv(100, 100), mv(100, 100), down(1), up(1), mv(100, 100), down(1), mv(200, 100), mv(200, 100), up(1),
        mv(203, 100), mv(203, 100), down(1), up(1)}},
      {"a second finger turns the tap into a right click at the first start",
       1,
       {{0, S, 1, 100, 100},
        {40, S, 2, 300, 300},
        {60, M, 2, 400, 400},
        {70, M, 1, 180, 100},
        {80, E, 2, 400, 400},
        {100, E, 1, 180, 100}},
       {mv(100, 100), mv(100, 100), down(2), up(2)}},
      {"a two-finger tap forgets the last click",
       1,
       {{0, S, 1, 100, 100},
        {50, E, 1, 100, 100},
        {100, S, 2, 102, 100},
        {110, S, 3, 300, 300},
        {150, E, 2, 102, 100},
        {160, E, 3, 300, 300},
        {200, S, 4, 110, 100},
        {250, E, 4, 110, 100}},
       {mv(100, 100), mv(100, 100), down(1), up(1), mv(100, 100), mv(100, 100), down(2), up(2), mv(110, 100),
        mv(110, 100), down(1), up(1)}},
      {"a cancelled tap clicks nothing",
       1,
       {{0, S, 1, 100, 100}, {100, C, 1, 100, 100}},
       {mv(100, 100)}},
      {"a cancelled drag lets the button go",
       1,
       {{0, S, 1, 100, 100}, {50, M, 1, 150, 100}, {100, C, 1, 160, 100}},
       {mv(100, 100), down(1), mv(150, 100), mv(160, 100), up(1)}},
  };
  for (const auto& g : gestures) {
    // A fresh object for each gesture, since a remembered click would pull the next gesture's
    // first tap onto it.
    PointerInput pointer;
    EXPECT_EQ(play(g, pointer), g.want) << g.name;
    // However a gesture ends, even by cancelling, it must leave no button down, or the host would
    // go on dragging.
    EXPECT_EQ(pointer.held_buttons(), 0) << g.name;
    EXPECT_FALSE(pointer.touch_current()) << g.name;
  }
}

// A grab stops new touches but not the one already under way. Its lift still has to arrive, or the
// touch would stay current after the finger has gone.
TEST(PointerInput, WhileGrabbedOnlyTheCurrentTouchCounts) {
  PointerInput pointer;
  std::vector<Event> queue;
  const PointerView free{.placed = kIdentity};
  const PointerView grabbed{.placed = kIdentity, .grabbed = true};
  pointer.touch(t0, {1, S, 10, 10}, grabbed, queue);
  EXPECT_FALSE(pointer.touch_current());
  pointer.touch(t0, {1, S, 10, 10}, free, queue);
  pointer.touch(t0 + milliseconds(10), {2, S, 50, 50}, grabbed, queue);  // no second finger
  pointer.touch(t0 + milliseconds(20), {1, E, 10, 10}, grabbed, queue);
  // Button 1 and not 2: the second finger was ignored, so the touch stayed a plain tap.
  EXPECT_EQ(queue, (std::vector<Event>{mv(10, 10), mv(10, 10), down(1), up(1)}));
}

// The press fires from calls to `long_press`, not from touch events. While one is pending the call
// returns the instant it falls due; with nothing to wait for it returns no value.
TEST(PointerInput, AFingerHeldStillForHalfASecondIsOneRightClick) {
  PointerInput pointer;
  std::vector<Event> queue;
  const PointerView view{.placed = kIdentity, .scale = 2};
  EXPECT_EQ(pointer.long_press(t0, view, queue), std::nullopt);
  pointer.touch(t0, {1, S, 100, 100}, view, queue);
  // The finger is about 11.2 pixels from its start, below the 20 pixels that 10 points make at
  // scale 2.
  pointer.touch(t0 + milliseconds(200), {1, M, 110, 105}, view, queue);  // within 10 points
  EXPECT_EQ(pointer.long_press(t0 + milliseconds(499), view, queue), t0 + milliseconds(500));
  EXPECT_EQ(queue, std::vector<Event>{mv(100, 100)});

  // The limit is inclusive, and the right click lands on the start at (100, 100), not where the
  // finger has drifted to.
  EXPECT_EQ(pointer.long_press(t0 + milliseconds(500), view, queue), std::nullopt);
  EXPECT_EQ(queue, (std::vector<Event>{mv(100, 100), mv(100, 100), down(2), up(2)}));
  EXPECT_EQ(pointer.long_press(t0 + milliseconds(700), view, queue), std::nullopt);
  // After the right click the touch is used up: a move far beyond the drag limit presses nothing,
  // though the touch stays tracked until its lift.
  pointer.touch(t0 + milliseconds(800), {1, M, 300, 300}, view, queue);
  pointer.touch(t0 + milliseconds(900), {1, E, 300, 300}, view, queue);
  EXPECT_EQ(queue.size(), 4u);  // lifting clicks nothing more
  EXPECT_EQ(pointer.held_buttons(), 0);
  EXPECT_FALSE(pointer.touch_current());
}

// Both calls come at 600 ms, past the half second, so the missing click is due to the kind of
// gesture and not to the time.
TEST(PointerInput, NoLongPressForDragsOrTwoFingers) {
  const PointerView view{.placed = kIdentity};
  {
    PointerInput pointer;
    std::vector<Event> queue;
    pointer.touch(t0, {1, S, 100, 100}, view, queue);
    pointer.touch(t0 + milliseconds(100), {1, M, 200, 100}, view, queue);
    EXPECT_EQ(pointer.long_press(t0 + milliseconds(600), view, queue), std::nullopt);
    EXPECT_EQ(queue, (std::vector<Event>{mv(100, 100), down(1), mv(200, 100)}));
  }
  {
    PointerInput pointer;
    std::vector<Event> queue;
    pointer.touch(t0, {1, S, 100, 100}, view, queue);
    pointer.touch(t0 + milliseconds(100), {2, S, 200, 100}, view, queue);
    EXPECT_EQ(pointer.long_press(t0 + milliseconds(600), view, queue), std::nullopt);
    // A two-finger tap makes its right click on lifting, so up to now the first finger's move is
    // the one event.
    EXPECT_EQ(queue, std::vector<Event>{mv(100, 100)});
  }
}

// The height is the touch's y plus the view's shift, 300 + 40 = 340, and is recorded even when
// there is no picture to map the touch onto.
TEST(PointerInput, RecordsTheTouchHeightWithThePicturesShift) {
  PointerInput pointer;
  std::vector<Event> queue;
  EXPECT_FALSE(pointer.touch_height());
  pointer.touch(t0, {1, S, 10, 300}, PointerView{.shift = 40}, queue);
  EXPECT_EQ(pointer.touch_height(), 340.0f);
  EXPECT_TRUE(queue.empty());  // no picture placed yet
  pointer.touch(t0, {1, E, 10, 300}, PointerView{}, queue);
  // A later touch replaces the height; with no shift in its view, 120 stays 120.
  pointer.touch(t0 + std::chrono::seconds(1), {2, S, 10, 120}, PointerView{}, queue);
  EXPECT_EQ(pointer.touch_height(), 120.0f);
}

// Converting NaN to an integer is undefined in C++, and limiting it to a range with comparisons
// need not catch it, so both conversions must handle it on their own.
TEST(HostPosition, APositionOrAWheelThatIsNoNumberGivesZeroInsteadOfAnUndefinedValue) {
  const render::gpu::Placed placed{.rect = {.left = 10, .top = 20, .right = 110, .bottom = 120}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto at = host_position(placed, nan, nan);
  EXPECT_EQ(at.x, 0);
  EXPECT_EQ(at.y, 0);
  const auto wheel = host_wheel({platform::MouseWheel::Unit::Pixel, nan, nan});
  EXPECT_EQ(wheel.horizontal, 0);
  EXPECT_EQ(wheel.vertical, 0);
}

}  // namespace
}  // namespace varnel::client
