// The docked pad in the overlay's frame: drawn under everything else, its
// states handed out as actions when they change, hidden by its own button,
// released after the pass when it goes away held; its captions and the
// gamepad page.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "input/pad_presentation.h"
#include "overlay/fonts.h"
#include "overlay/frame/overlay_rig.h"
#include "overlay/pad.h"
#include "overlay/pad_labels.h"
#include "overlay/texts.h"
#include "support/temp_home.h"

namespace varnel::overlay::test {
namespace {

using input::InputEvent;
using render::DrawKind;
using render::DrawLayer;

// At this size the pad's scale is 1, so the offsets from the edges in these tests are the layout's
// own numbers.
constexpr float W = 1280, H = 720;

// Flattens the input actions into one list and skips the other kinds. An empty result therefore
// does not prove that no action was sent; tests that need that check the actions themselves.
std::vector<InputEvent> inputs(const Actions& actions) {
  std::vector<InputEvent> out;
  for (const auto& a : actions)
    if (const auto* in = a.get_if<Action::Input>()) out.insert(out.end(), in->events.begin(), in->events.end());
  return out;
}

// The sticks and triggers keep their defaults, so comparing with this also checks that nothing but
// the buttons moved.
InputEvent pad_state(uint16_t buttons) { return InputEvent::Pad{kOnScreenPadSlot, {.buttons = buttons}}; }

// A 1280 × 720 overlay with the pad docked and drawn once.
struct PadRig {
  PadRig() : rig(Prefs{}, W, H) {
    Actions plugged;
    // Docking reports the new controller into the list passed here, not into the rig's actions.
    // The tests thus start with an empty action list and need not skip this first state.
    rig.overlay().set_dock(Dock::Pad, plugged);
    EXPECT_EQ(inputs(plugged), std::vector<InputEvent>{pad_state(0)}) << "the controller appears";
    // The shapes and pad_bounds come from a pass, so one runs before any test looks at them.
    rig.pass();
  }
  // A finger stays down over the following passes until it is lifted. Calling this again with the
  // same id moves that finger instead of adding one.
  void finger(uint64_t id, float x, float y) { rig.overlay().touches[id] = {x, y}; }
  void lift(uint64_t id) { rig.overlay().touches.erase(id); }
  OverlayRig rig;
};

// Gives each test its own docked pad. Tests that loop over cases build a PadRig per case instead.
struct DockedPad : ::testing::Test, PadRig {};

// At scale 1 the centre of A is 130 from the right edge and 151 from the bottom, here (1150, 569).
TEST_F(DockedPad, IsDrawnOnTheBackgroundAndCoversItsShapes) {
  const auto a = rig.recorder().find(DrawKind::Fill, "A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->layer, DrawLayer::Background);
  EXPECT_EQ(a->colour, (render::Rgba{7, 9, 12, 110}));
  EXPECT_FLOAT_EQ(a->rect.cx(), W - 130);
  EXPECT_FLOAT_EQ(a->rect.cy(), H - 151);
  const auto stick = rig.recorder().find(DrawKind::Fill, "stick-gauche");
  ASSERT_TRUE(stick);
  EXPECT_EQ(stick->colour, (render::Rgba{6, 7, 10, 90}));
  ASSERT_TRUE(rig.overlay().pad_bounds);
  // The overlay keeps a strip free on the left for its handle, so the expected geometry needs the
  // same clearance. A hangs from the right edge and does not move with it.
  EXPECT_EQ(*rig.overlay().pad_bounds, pad::bounds(pad::geometry({0, 0, W, H}, {.left = pad::kHandleStrip})));
  EXPECT_TRUE(rig.overlay().in_occupied(W - 130, H - 151));
  // The centre (640, 360) lies inside pad_bounds, whose top is at 267 for this window. The hit
  // test must therefore go by the elements and not by their common rectangle, or the pad would
  // block the picture.
  EXPECT_FALSE(rig.overlay().in_occupied(W / 2, H / 2)) << "the picture between the pad's elements is free";
  EXPECT_TRUE(rig.actions.empty()) << "an idle pad sends nothing";
}

TEST(PadCaptions, FollowTheWindowsScaleAndStandOutWhileHeld) {
  // One character at 17 points, more at 13, both times the pad's scale but
  // never under 12, where they would no longer read; light on the dark
  // button, dark on the lit one.
  struct Case {
    float w, h, s;
  };
  // The smallest window shows the floor at work: 13 × 0.75 is 9.75 and becomes 12, while 17 × 0.75
  // is 12.75 and stays. At 1.5 the sizes are 25.5 and 19.5.
  for (const Case c : {Case{1280, 720, 1}, Case{800, 600, 0.75f}, Case{1920, 1080, 1.5f}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    OverlayRig rig(Prefs{}, c.w, c.h);
    Actions plugged;
    rig.overlay().set_dock(Dock::Pad, plugged);
    // Computed without the left clearance, which makes no difference to A: it is placed from the
    // right edge, so the finger below still lands on it.
    const pad::Geometry g = pad::geometry({0, 0, c.w, c.h});
    ASSERT_FLOAT_EQ(g.s, c.s);
    const pad::Button& a = g.buttons[14];
    rig.overlay().touches[1] = {a.cx, a.cy};  // A held
    rig.pass();
    struct Caption {
      std::string_view text;
      float size;
      render::Rgba colour;
    };
    // A is the held button and has the dark caption; the other three are at rest and check that
    // the light one is kept.
    for (const Caption& want : {Caption{"A", 17, {9, 13, 18, 230}}, Caption{"B", 17, {215, 215, 215, 215}},
                                Caption{"LT", 13, {215, 215, 215, 215}}, Caption{"L3", 13, {215, 215, 215, 215}}}) {
      const auto caption = rig.recorder().find(DrawKind::Text, want.text);
      ASSERT_TRUE(caption) << want.text;
      EXPECT_FLOAT_EQ(caption->rect.height(), std::max(want.size * c.s, 12.0f)) << want.text;
      EXPECT_EQ(caption->colour, want.colour) << want.text;
      EXPECT_EQ(caption->layer, DrawLayer::Background) << want.text;
    }
  }
}

// The second pass with the finger unmoved must add nothing. The rig's actions pile up over the
// passes, so the last check sees the press and the release together.
TEST_F(DockedPad, SendsEachChangeOnceOnThePlaceholderSlot) {
  finger(1, W - 130, H - 151);
  rig.pass();
  rig.pass();
  EXPECT_EQ(inputs(rig.actions), std::vector<InputEvent>{pad_state(0x1000)});
  EXPECT_EQ(rig.recorder().find(DrawKind::Fill, "A")->colour, (render::Rgba{170, 170, 170, 170}));
  lift(1);
  rig.pass();
  EXPECT_EQ(inputs(rig.actions), (std::vector<InputEvent>{pad_state(0x1000), pad_state(0)}));
}

// B is at (W − 76, H − 205). pointer_captured tells whether the press belongs to the overlay: the
// first press has it off and sends nothing, though the pointer is right on the button. The pass
// with the button up ends that press, so the next one counts as new.
TEST_F(DockedPad, TheMouseHeldOnBPressesItUnlessThePressBeganOnThePicture) {
  auto& o = rig.overlay();
  o.pointer_present = true;
  o.pointer_pos = {W - 76, H - 205};
  o.pointer_held = true;
  o.pointer_captured = false;
  rig.pass();
  EXPECT_TRUE(rig.actions.empty());
  o.pointer_held = false;
  rig.pass();
  o.pointer_held = true;
  o.pointer_captured = true;
  rig.pass();
  EXPECT_EQ(inputs(rig.actions), std::vector<InputEvent>{pad_state(0x2000)});
}

// The open menu stands over the pad's left half: a press or a finger on
// one of its controls there is the menu's, while the pad's controls the
// menu leaves free still take theirs.
TEST(DockedPadUnderTheMenu, TakesNoPressThatLandsOnTheMenu) {
  struct Case {
    const char* what;
    bool finger;
    uint32_t bits;  // the button pressed where the menu stands, or beside it
    uint16_t sent;
  };
  for (const Case& c : {Case{"the mouse on the cross under the menu", false, 0x1, 0},
                        Case{"a finger on the cross under the menu", true, 0x1, 0},
                        Case{"the mouse on A beside the menu", false, 0x1000, 0x1000},
                        Case{"a finger on A beside the menu", true, 0x1000, 0x1000}}) {
    SCOPED_TRACE(c.what);
    // A new rig for each case, so that no finger, press or menu state is left from the one before.
    PadRig fresh;
    auto& o = fresh.rig.overlay();
    o.menu_open = true;
    fresh.rig.pass();
    fresh.rig.pass();
    // The clearance is asked from the overlay once the menu is open, so the button is looked up
    // where the pad is really laid out.
    const pad::Geometry g = pad::geometry({0, 0, W, H}, o.pad_clear());
    const pad::Button button = *std::ranges::find_if(g.buttons, [&](const pad::Button& b) { return b.bits == c.bits; });
    const auto menu = fresh.rig.recorder().find(DrawKind::Window, "##menu");
    ASSERT_TRUE(menu);
    // Checks the premise first: the button must lie under the menu exactly when nothing is
    // expected. If the layout moves, this fails instead of letting a case pass for the wrong
    // reason.
    ASSERT_EQ(menu->rect.contains(button.cx, button.cy), c.sent == 0) << "the case's place";
    // Drops whatever opening the menu sent, so that only the press is compared.
    fresh.rig.actions.clear();
    if (c.finger) {
      fresh.finger(1, button.cx, button.cy);
    } else {
      // As the stream gives it: a press over what the overlay covers.
      o.pointer_present = true;
      o.pointer_pos = {button.cx, button.cy};
      o.pointer_held = true;
      o.pointer_captured = true;
    }
    fresh.rig.pass();
    fresh.rig.pass();
    // Both branches spell out the vector type because a bare braced list cannot be an operand of
    // the conditional operator.
    const std::vector<InputEvent> want = c.sent ? std::vector<InputEvent>{pad_state(c.sent)} : std::vector<InputEvent>{};
    EXPECT_EQ(inputs(fresh.rig.actions), want);
  }
}

// The macro's 0x4000 and the finger's 0x1000 go out as 0x5000, with the macro's stick value.
// pad_sent must stay at 0x1000: if it took the merged state, the macro's button would look held on
// the pad itself.
TEST_F(DockedPad, AMacrosPadStateIsMergedIntoWhatIsSent) {
  rig.overlay().macros().pad = {.buttons = 0x4000, .right_x = 1000};
  finger(1, W - 130, H - 151);
  rig.pass();
  const std::vector<InputEvent> want = {InputEvent::Pad{kOnScreenPadSlot, {.buttons = 0x5000, .right_x = 1000}}};
  EXPECT_EQ(inputs(rig.actions), want);
  EXPECT_EQ(rig.overlay().pad_sent.buttons, 0x1000) << "the pad keeps its own state";
}

// Finger 2 lands on the hide button at (W / 2, H − 130). Hiding and releasing are two steps: the
// pass undocks the pad without sending, then release_pad hands out a neutral state if the last one
// sent held something. Without that second step the host would keep A pressed after the pad is
// gone.
TEST_F(DockedPad, TheHideButtonHidesItAndAReleaseFollowsOnlyWhenSomethingIsHeld) {
  struct Case {
    bool hold_a;
    std::vector<InputEvent> released;
  };
  for (const Case& c : {Case{false, {}}, Case{true, {pad_state(0)}}}) {
    PadRig fresh;
    auto& o = fresh.rig.overlay();
    if (c.hold_a) fresh.finger(1, W - 130, H - 151);
    fresh.rig.pass();
    fresh.rig.actions.clear();
    fresh.finger(2, W / 2, H - 130);
    fresh.rig.pass();
    EXPECT_EQ(o.dock, Dock::Nothing) << c.hold_a;
    EXPECT_FALSE(o.pad_bounds);
    EXPECT_TRUE(fresh.rig.actions.empty()) << "the hiding pass sends nothing itself";
    EXPECT_FALSE(fresh.rig.recorder().find(DrawKind::Fill, "A")) << "nor draws";
    Actions after;
    if (auto release = o.release_pad()) after.push_back(*release);
    EXPECT_EQ(inputs(after), c.released) << c.hold_a;
    // The first call uses up the release, so asking again must give nothing.
    EXPECT_FALSE(o.release_pad()) << "once";
    // Hiding does not unplug: the controller stays connected for the host.
    EXPECT_TRUE(o.pad_plugged);
    EXPECT_TRUE(o.pad_claims.empty() || !c.hold_a);
  }
}

// A caption needs a mask of exactly one known bit. No bit (0), two bits (3), a gap in the range (1
// << 11) and bits past the triggers (1 << 18, 1 << 31) all give "×".
TEST(PadLabels, NameEachButtonByKind) {
  struct Case {
    PadKind kind;
    uint32_t mask;
    std::string_view want;
  };
  for (const Case& c : {Case{PadKind::Switch, 1u << 12, "B"}, Case{PadKind::PlayStation, 1u << 10, "PS"},
                        Case{PadKind::Xbox, 1u << 11, "×"}, Case{PadKind::Xbox, 0, "×"}, Case{PadKind::Xbox, 3, "×"},
                        Case{PadKind::PlayStation, 1u << 4, "☰"}, Case{PadKind::Xbox, 1u << 18, "×"},
                        Case{PadKind::Switch, 1u << 18, "×"}, Case{PadKind::Switch, 1u << 5, "−"},
                        Case{PadKind::Xbox, 1u << 5, "⧉"}, Case{PadKind::PlayStation, 1u << 12, "✕"},
                        Case{PadKind::Switch, 1u << 17, "ZR"}, Case{PadKind::Xbox, 1u << 31, "×"}})
    EXPECT_EQ(label(c.kind, c.mask), c.want) << int(c.kind) << " " << c.mask;
}

TEST(PadLabels, EveryCaptionDrawsItsOwnGlyph) {
  OverlayRig rig;
  platform::GuiContextScope scope(rig.overlay().context());
  // The two base sizes of the captions: 13 for several characters and 17 for a single one.
  for (float size : {13.0f, 17.0f}) {
    ImFont* f = font(Family::Proportional, size);
    ASSERT_NE(f, nullptr);
    for (PadKind kind : {PadKind::Xbox, PadKind::PlayStation, PadKind::Switch}) {
      // Bits 0 to 15 are the buttons and 16 and 17 the triggers. Bit 11 has no button, so it
      // checks the glyph of the "×" fallback.
      for (int bit = 0; bit < 18; ++bit) {
        const std::string_view text = label(kind, 1u << bit);
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
          unsigned int c = 0;
          // Captions such as "✕" take several bytes, so the pointer advances by the length the
          // decoder returns.
          p += ImTextCharFromUtf8(&c, p, end);
          // The lookup without fallback gives null for a missing glyph. The ordinary one would
          // return a substitute and hide the gap.
          EXPECT_NE(f->FindGlyphNoFallback(ImWchar(c)), nullptr) << "U+" << std::hex << c << " of " << text;
        }
      }
    }
  }
}

// ---- The gamepad page

struct GamepadPage : ::testing::Test {
  // Only sets the page up; the first pass or click draws it.
  GamepadPage() : rig(Prefs{}, W, H) {
    rig.overlay().menu_open = true;
    rig.overlay().page = kGamepadPage;
    rig.overlay().narrow_list = false;
  }
  // Hiding the pad closes the menu, so the tests open it again before the next click. The page is
  // left as it was and comes back as the gamepad page.
  void reopen() {
    rig.overlay().menu_open = true;
    rig.pass();
  }
  // Declared before the rig, so it is built first and destroyed last: the rig lives entirely
  // within the test's own folder.
  test_support::TempHome home{"varnel-gamepad-page"};
  OverlayRig rig;
};

// Showing plugs the controller in and docks the pad, hiding only undocks it, and unplugging
// removes the controller. The steps build on each other, so their order matters.
TEST_F(GamepadPage, ShowsHidesAndUnplugsThePad) {
  ASSERT_TRUE(rig.click_button(texts::kPadShow));
  EXPECT_EQ(rig.overlay().dock, Dock::Pad);
  EXPECT_EQ(inputs(rig.actions), std::vector<InputEvent>{pad_state(0)});
  reopen();
  ASSERT_TRUE(rig.click_button(texts::kPadHide));
  EXPECT_EQ(rig.overlay().dock, Dock::Nothing);
  EXPECT_FALSE(rig.overlay().menu_open);
  EXPECT_TRUE(rig.overlay().pad_plugged) << "hidden, still plugged";
  reopen();
  rig.actions.clear();
  ASSERT_TRUE(rig.click_button(texts::kPadUnplug)) << "offered while plugged";
  EXPECT_EQ(inputs(rig.actions), std::vector<InputEvent>{InputEvent::PadRemoved{kOnScreenPadSlot}});
  EXPECT_FALSE(rig.overlay().pad_plugged);
  EXPECT_EQ(rig.overlay().dock, Dock::Nothing);
  rig.pass();
  EXPECT_FALSE(rig.recorder().find(DrawKind::Button, texts::kPadUnplug)) << "nothing left to unplug";
  rig.actions.clear();
  ASSERT_TRUE(rig.click_button(texts::kPadShow));
  EXPECT_EQ(inputs(rig.actions), std::vector<InputEvent>{pad_state(0)}) << "plugged again";
}

// The latch is set by hand to A's bit, so the test depends on the box alone and not on taps.
TEST_F(GamepadPage, TheHoldBoxClearsTheLatchedButtonsWhenTurnedOff) {
  rig.overlay().pad_latched = 0x1000;
  ASSERT_TRUE(rig.click(DrawKind::Button, texts::kPadHold));
  EXPECT_TRUE(rig.overlay().pad_hold_mode);
  EXPECT_EQ(rig.overlay().pad_latched, 0x1000u) << "turning it on changes nothing at once";
  ASSERT_TRUE(rig.click(DrawKind::Button, texts::kPadHold));
  EXPECT_FALSE(rig.overlay().pad_hold_mode);
  EXPECT_EQ(rig.overlay().pad_latched, 0u);
}

TEST_F(GamepadPage, CaptionKindAndPlayStationPresentationAreChosenOnTheirRows) {
  // This setting lives outside the overlay and is shared by the whole process. It is put into a
  // known state here and back at the end.
  input::set_ps_as_xbox(false);
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "Switch"));
  EXPECT_EQ(rig.overlay().prefs.pad_kind, PadKind::Switch);
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "Xbox"));  // the last one drawn: the PlayStation row's
  EXPECT_TRUE(rig.overlay().prefs.ps_as_xbox);
  EXPECT_TRUE(input::ps_as_xbox());
  // Two rows offer "Xbox". If the click had landed on the caption row, the kind would no longer be
  // Switch.
  EXPECT_EQ(rig.overlay().prefs.pad_kind, PadKind::Switch);
  // Loads the preferences anew, which shows that the clicks saved them and did not just change the
  // overlay's copy.
  const Prefs saved = load_prefs();
  EXPECT_EQ(saved.pad_kind, PadKind::Switch);
  EXPECT_TRUE(saved.ps_as_xbox);
  input::set_ps_as_xbox(false);
}

}  // namespace
}  // namespace varnel::overlay::test
