// The on-screen pad's logic as tables of finger tracks over a 1280 × 720
// content area: what each frame presses, which stick a finger drives, and
// the state the host would get.
#include <gtest/gtest.h>

#include "macros/player.h"
#include "overlay/pad.h"

namespace varnel::overlay::pad {
namespace {

const Rect kContent{0, 0, 1280, 720};
// Positions are written as offsets from the edge an element hangs from: (R − 130, Bo − 151) is A
// at (1150, 569).
constexpr float L = 0, R = 1280, Bo = 720, Cx = 640;

// The id ties the frames together: the same id in the next frame is the same finger moved, another
// id is a new touch.
Point finger(uint64_t id, float x, float y) { return {PointId::finger(id), x, y}; }

// Frames in order; each frame lists the points down in it.
struct Played {
  std::vector<Pass> passes;
  Track track;
};
// Feeds each frame the track the one before left behind. The track holds what a finger took when
// it came down; without it a sliding finger would look like a new touch in each frame. Each call
// starts from an empty track, so cases do not affect each other.
Played play(const std::vector<std::vector<Point>>& frames, bool hold_mode = false, const Rect& content = kContent) {
  Played out;
  for (const auto& points : frames) {
    out.passes.push_back(run(content, points, out.track, hold_mode));
    out.track = out.passes.back().track;
  }
  return out;
}
// What the points press in each frame, before any latch.
std::vector<uint32_t> pressed(const Played& r) {
  std::vector<uint32_t> out;
  for (const auto& p : r.passes) out.push_back(p.pressed);
  return out;
}
// What counts as pressed in each frame, the buttons latched in hold mode included.
std::vector<uint32_t> effective(const Played& r) {
  std::vector<uint32_t> out;
  for (const auto& p : r.passes) out.push_back(p.effective);
  return out;
}

TEST(PadGeometry, ScalesWithTheContentWithinThreeQuartersAndOneAndAHalf) {
  struct Case {
    float w, h, s;
  };
  // 667 × 375 is about 0.52 of 1280 × 720 and stops at the floor of 0.75. 2732 × 2048 is more than
  // twice as large and stops at 1.5, which 1920 × 1080 reaches exactly.
  for (const Case c : {Case{1280, 720, 1}, Case{2732, 2048, 1.5f}, Case{667, 375, 0.75f}, Case{1920, 1080, 1.5f}}) {
    const Rect content{0, 0, c.w, c.h};
    EXPECT_FLOAT_EQ(scale_for(content), c.s) << c.w << "x" << c.h;
    const Geometry g = geometry(content);
    EXPECT_FLOAT_EQ(g.sticks[0].r, 62 * c.s);
    const Button& a = g.buttons[14];
    // Other tests take A by its index 14, so its place in the list is checked here.
    ASSERT_EQ(a.bits, 0x1000u);
    EXPECT_FLOAT_EQ(a.cx, c.w - 130 * c.s);
    EXPECT_FLOAT_EQ(a.cy, c.h - 151 * c.s);
  }
}

TEST(PadGeometry, BoundsAreTheElementsUnionGrownByForty) {
  const Geometry g = geometry(kContent);
  const Rect b = bounds(g);
  // Leftmost: the triggers' rectangles (80 − 46 − 6); topmost: the triggers
  // (390 + 17 + 6 up); bottom: the left stick's square (195 − 74.4).
  EXPECT_FLOAT_EQ(b.x0, 28 - 40);
  EXPECT_FLOAT_EQ(b.x1, 1280 - 28 + 40);
  EXPECT_FLOAT_EQ(b.y0, 720 - 413 - 40);
  // The pill's lower edge is 62 − 14 − 6 = 42 above the bottom, while the left stick's square ends
  // at 195 − 74.4 = 120.6. The pill therefore sets y1, at 718.
  EXPECT_NEAR(b.y1, 720 - 62 + 14 + 6 + 40, 1e-3) << "the right stick click's pill, lowest of all";
  EXPECT_EQ(shapes(g).size(), 20u);
}

// What a finger may press is settled where it comes down. One that starts on a stick or between
// the buttons presses nothing by sliding over others, and one that starts on A presses A again
// when it returns, but not B on the way. The cross is one element, so a finger can roll across its
// directions.
TEST(PadLogic, FingerTracksPressWhatTheySay) {
  struct Case {
    const char* what;
    std::vector<std::vector<Point>> frames;
    std::vector<uint32_t> pressed;
  };
  // Masks add up: 0x9 is up (0x1) with right (0x8), 0x3000 is A with B, and 0x10400 is the left
  // trigger (0x10000) with the guide (0x400). The last field of the mouse's point marks a press
  // that began on the picture.
  const std::vector<Case> cases = {
      {"a finger on the left stick slides across the cross",
       {{finger(1, L + 150, Bo - 195)}, {finger(1, L + 292, Bo - 125)}, {finger(1, L + 330, Bo - 125)},
        {finger(1, L + 330, Bo - 163)}},
       {0, 0, 0, 0}},
      {"cross up rolls to cross right",
       {{finger(1, L + 330, Bo - 163)}, {finger(1, L + 350, Bo - 144)}, {finger(1, L + 368, Bo - 125)}},
       {0x1, 0x9, 0x8}},
      {"a finger between buttons slides onto A",
       {{finger(1, R - 300, Bo - 420)}, {finger(1, R - 200, Bo - 200)}, {finger(1, R - 130, Bo - 151)}},
       {0, 0, 0}},
      {"A and B with two fingers, A lifted",
       {{finger(1, R - 130, Bo - 151), finger(2, R - 76, Bo - 205)}, {finger(2, R - 76, Bo - 205)}, {}},
       {0x3000, 0x2000, 0}},
      {"a finger on A never presses B",
       {{finger(1, R - 130, Bo - 151)}, {finger(1, R - 76, Bo - 205)}, {finger(1, R - 130, Bo - 151)}},
       {0x1000, 0, 0x1000}},
      {"a finger that leaves A's hit area lets it go",
       {{finger(1, R - 130, Bo - 151)}, {finger(1, R - 130 + 34, Bo - 151)}},
       {0x1000, 0}},
      {"triggers and the guide",
       {{finger(1, L + 80, Bo - 390), finger(2, Cx, Bo - 76)}},
       {0x10400}},
      {"a mouse press that began on the picture",
       {{Point{PointId::mouse(), R - 130, Bo - 151, true}}},
       {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(pressed(play(c.frames)), c.pressed) << c.what;
}

// The second frame is 180 right of the centre and 70 below it, far beyond the radius of 62. The
// pull is cut to length 1, so x is 180 / 193 of 32767, about 30500. The finger is then over the
// cross, yet no button may appear.
TEST(PadLogic, TheStickFingerKeepsItsStickAndGivesItsValue) {
  const Played r = play({{finger(1, L + 150, Bo - 195)}, {finger(1, L + 330, Bo - 125)}});
  EXPECT_EQ(r.track.stick_owner[0], PointId::finger(1));
  EXPECT_FALSE(r.track.stick_owner[1]);
  EXPECT_EQ(r.passes[0].state, input::PadState{}) << "at the centre";
  EXPECT_EQ(r.passes[1].state.buttons, 0);
  EXPECT_GT(r.passes[1].state.left_x, 30000) << "pulled to the right, length 1";
}

TEST(PadLogic, AStickAtItsEdgeGivesFullScaleWithUpPositive) {
  struct Case {
    float dx, dy;
    int16_t x, y;
  };
  // With a radius of 62, a pull of 31 is half: 16383.5, cut to 16383. Screen y grows downwards, so
  // −62 gives +32767. Full scale is 32767 both ways, and −32768 is not used.
  for (const Case c : {Case{200, 0, 32767, 0}, Case{-62, 0, -32767, 0}, Case{0, -62, 0, 32767}, Case{0, 90, 0, -32767},
                       Case{31, 0, 16383, 0}}) {
    // The first frame puts the finger on the centre so that it takes the stick; the second may
    // then leave the stick's area.
    const Played r = play({{finger(1, R - 330, Bo - 150)}, {finger(1, R - 330 + c.dx, Bo - 150 + c.dy)}});
    EXPECT_EQ(r.passes.back().state.right_x, c.x) << c.dx << "," << c.dy;
    EXPECT_EQ(r.passes.back().state.right_y, c.y) << c.dx << "," << c.dy;
    EXPECT_EQ(r.passes.back().state.left_x, 0);
  }
}

// Finger 2 comes down on the left stick too, but finger 1 already owns it. It neither takes the
// stick over nor falls through to a button.
TEST(PadLogic, TwoFingersTakeOneStickEach) {
  const Played r = play({{finger(1, L + 150, Bo - 195), finger(2, L + 160, Bo - 195), finger(3, R - 330, Bo - 150)}});
  EXPECT_EQ(r.track.stick_owner[0], PointId::finger(1));
  EXPECT_EQ(r.track.stick_owner[1], PointId::finger(3));
  EXPECT_EQ(r.passes[0].pressed, 0u) << "the second finger on the taken stick presses nothing";
}

// The toggle happens as the finger comes down: A is on from the first frame, stays on when lifted,
// and goes off as the second tap begins. That tap has another id, as the latch belongs to the
// button and not to the finger.
TEST(PadLogic, InHoldModeEachTapOfAToggles) {
  const Point a = finger(1, R - 130, Bo - 151);
  const Played r = play({{a}, {}, {finger(2, a.x, a.y)}, {}}, true);
  EXPECT_EQ(effective(r), (std::vector<uint32_t>{0x1000, 0x1000, 0, 0}));
  EXPECT_EQ(r.passes[0].state.buttons, 0x1000);
  EXPECT_EQ(r.passes[2].state.buttons, 0);
}

// On the frame that hides, the state is neutral although A is still down. The track keeps both:
// 0x41000 is the hide button's 0x40000 with A's 0x1000.
TEST(PadLogic, TheHideButtonHidesWithoutAState) {
  const Played r = play({{finger(1, R - 130, Bo - 151)}, {finger(1, R - 130, Bo - 151), finger(2, Cx, Bo - 130)}});
  EXPECT_FALSE(r.passes[0].hide);
  EXPECT_EQ(r.passes[0].state.buttons, 0x1000);
  EXPECT_TRUE(r.passes[1].hide);
  EXPECT_EQ(r.passes[1].state, input::PadState{});
  EXPECT_EQ(r.track.pressed, 0x41000u);
}

// A trigger has no halfway value here: a finger on it gives 255, and lifting it gives 0.
TEST(PadLogic, TriggersAreFullyPressedOrReleased) {
  const Played r = play({{finger(1, L + 80, Bo - 390), finger(2, R - 80, Bo - 390)}, {finger(2, R - 80, Bo - 390)}});
  EXPECT_EQ(r.passes[0].state.left_trigger, 255);
  EXPECT_EQ(r.passes[0].state.right_trigger, 255);
  EXPECT_EQ(r.passes[0].state.buttons, 0) << "triggers are not buttons to the host";
  EXPECT_EQ(r.passes[1].state.left_trigger, 0);
}

// The second frame pulls the left stick fully right and the right stick fully down, with A held.
// Buttons from both sides are joined (0x2000 with 0x1000), but a stick is taken whole from one
// side: mixing the macro's x with the pad's y would give a direction neither asked for.
TEST(PadMerge, AMacroHoldingTheRightStickWinsOverThePadsButNotItsLeft) {
  input::PadState macro{.buttons = 0x2000, .right_x = -32767, .left_trigger = 100};
  const Played r = play({{finger(1, L + 150, Bo - 195), finger(2, R - 330, Bo - 150)},
                      {finger(1, L + 212, Bo - 195), finger(2, R - 330, Bo - 88), finger(3, R - 130, Bo - 151)}});
  const input::PadState pad = r.passes.back().state;
  // These two make sure the pad really moves both sticks, or the checks on the merge would prove
  // nothing.
  ASSERT_EQ(pad.left_x, 32767);
  ASSERT_EQ(pad.right_y, -32767);
  const input::PadState merged = macros::merge_pads(macro, pad);
  EXPECT_EQ(merged.buttons, 0x3000);
  EXPECT_EQ(merged.right_x, -32767);
  EXPECT_EQ(merged.right_y, 0) << "the macro's whole stick";
  EXPECT_EQ(merged.left_x, 32767);
  EXPECT_EQ(merged.left_trigger, 100);
  // With its x back at 0 the macro's right stick is centred and no longer counts as held.
  macro.right_x = 0;
  EXPECT_EQ(macros::merge_pads(macro, pad).right_y, -32767) << "a centred macro stick leaves the pad's";
}

}  // namespace
}  // namespace varnel::overlay::pad
