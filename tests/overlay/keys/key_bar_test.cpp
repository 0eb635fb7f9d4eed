// The key bar's layout for a content width, the key row's keys, what the
// modifier and key buttons send, and the layout labels.
#include <gtest/gtest.h>

#include "overlay/frame/overlay_rig.h"
#include "overlay/key_bar.h"

namespace varnel::overlay::test {
namespace {

using input::InputEvent;
using render::DrawKind;

// At 1200 one row fits: (1164 − 130) / 27 is about 38.3, above 34. At 1000 the same sum gives
// about 30.9, so the function keys move to a second row.
TEST(KeyBarLayout, OneRowWhenKeysCanBe34PointsWideElseTwoSharingTheFirstRowsWidth) {
  struct Case {
    float width;
    bool two_rows;
    size_t buttons;
    float u;
    float first_row;
    // Zero with one row, as there is no second row to fill. With two, twelve keys and eleven gaps
    // of 5 share the first row's width: (790 − 55) / 12 = 61.25.
    float function_key;
  };
  // With two rows the first is 70 + 15 × u: 790 for 48 and 460 for 26. At 300 the row is therefore
  // wider than the content itself, because the keys stop shrinking at 26.
  for (const Case& c : {Case{1200, false, 26, (1164.0f - 130) / 27, 130 + 27 * ((1164.0f - 130) / 27), 0},
                        Case{1000, true, 26, 48, 790, 61.25f}, Case{300, true, 26, 26, 70 + 15 * 26, (460.0f - 55) / 12}}) {
    const KeyBarLayout layout = key_bar_layout(c.width);
    EXPECT_EQ(layout.two_rows, c.two_rows) << c.width;
    EXPECT_EQ(layout.buttons(), c.buttons) << c.width;
    EXPECT_NEAR(layout.u, c.u, 1e-3) << c.width;
    EXPECT_NEAR(layout.first_row_width, c.first_row, 1e-3) << c.width;
    EXPECT_NEAR(layout.function_key_width, c.function_key, 1e-3) << c.width;
  }
}

TEST(KeyBar, IsDrawnWithTheDeviceKeyboardAtTheLayoutsWidths) {
  OverlayRig rig(Prefs{}, 1000, 700);
  rig.overlay().device_keyboard = true;
  // The first pass measures the new window and the second draws it in place; the recorder keeps
  // the second alone, so the rectangles below are the settled ones.
  rig.pass();
  rig.pass();
  const auto ctrl = rig.recorder().find(DrawKind::Button, "Ctrl");
  const auto esc = rig.recorder().find(DrawKind::Button, "Échap");
  const auto f1 = rig.recorder().find(DrawKind::Button, "F1");
  const auto f12 = rig.recorder().find(DrawKind::Button, "F12");
  const auto impr = rig.recorder().find(DrawKind::Button, "Impr");
  ASSERT_TRUE(ctrl && esc && f1 && f12 && impr);
  EXPECT_FLOAT_EQ(ctrl->rect.width(), 60);
  EXPECT_FLOAT_EQ(esc->rect.width(), 48);
  EXPECT_FLOAT_EQ(esc->rect.height(), 34);
  // Each modifier is 60 wide with a gap of 5, so four take 4 × 65 = 260 and the extra 5 puts Échap
  // 265 points from the left edge of Ctrl.
  EXPECT_NEAR(esc->rect.x0 - ctrl->rect.x0, 4 * 65 + 5, 1e-3) << "four modifiers, then 5 more points";
  EXPECT_NEAR(impr->rect.x1 - ctrl->rect.x0, 790, 1e-3);
  EXPECT_NEAR(f1->rect.width(), 61.25, 1e-3);
  EXPECT_NEAR(f12->rect.x1 - f1->rect.x0, 790, 1e-3) << "the second row as wide as the first";
  EXPECT_NEAR(f1->rect.y0 - esc->rect.y1, 5, 1e-3);
  const auto area = rig.recorder().find(DrawKind::Window, "##barre-touches");
  ASSERT_TRUE(area);
  EXPECT_FLOAT_EQ(area->rect.y1, 700 - 6) << "no keyboard frame is known: over the bottom, where the row stood";
  EXPECT_FLOAT_EQ(area->rect.cx(), 500);
  // The drawn key must also count as occupied by the overlay, at its centre; what is drawn and
  // what in_occupied answers have to agree.
  EXPECT_TRUE(rig.overlay().in_occupied(esc->rect.cx(), esc->rect.cy()));
  EXPECT_FALSE(rig.recorder().find(DrawKind::Window, "##rangee-touches")) << "the bar replaces the row";
}

TEST(KeyBar, EveryLabelKeepsFourPointsFromItsKeysEdges) {
  // From the narrowest bar with two rows to one row of wide keys; the
  // longest labels are the ones that would touch.
  for (const float width : {320.0f, 560.0f, 800.0f, 1200.0f}) {
    SCOPED_TRACE(width);
    OverlayRig rig(Prefs{}, width, 600);
    rig.overlay().device_keyboard = true;
    rig.pass();
    rig.pass();
    for (const char* label : {"Échap", "Suppr", "Impr", "Ctrl", "F12"}) {
      const auto key = rig.recorder().find(DrawKind::Button, label);
      const auto text = rig.recorder().find(DrawKind::Text, label);
      ASSERT_TRUE(key && text) << label;
      // The label and its key are recorded apart under the same string, so their edges can be
      // compared directly. The 0.01 absorbs float rounding in the layout.
      EXPECT_GE(text->rect.x0 - key->rect.x0, 4 - 0.01f) << label;
      EXPECT_GE(key->rect.x1 - text->rect.x1, 4 - 0.01f) << label;
    }
  }
}

// The latch is a real key press: Ctrl goes down at its own click and stays down between the
// clicks, and its release is sent after the up of the next key.
TEST(KeyBar, LatchingCtrlPressesItAndTheNextKeyReleasesIt) {
  OverlayRig rig(Prefs{}, 1000, 700);
  rig.overlay().device_keyboard = true;
  ASSERT_TRUE(rig.click_button("Ctrl"));
  EXPECT_TRUE(rig.overlay().one_shot_mods[kCtrl]);
  // The click ends with a pass after the button is let go, so this colour is that of the latched
  // key and not of a key under a press.
  EXPECT_EQ(rig.recorder().find(DrawKind::Button, "Ctrl")->colour, (render::Rgba{61, 139, 255, 255}));
  ASSERT_TRUE(rig.click_button("↑"));
  // The rig gathers actions over all passes. Joining their events checks the order across both
  // clicks but loses the grouping, which the count of actions further down covers.
  std::vector<InputEvent> got;
  for (const auto& a : rig.actions) {
    const auto* in = a.get_if<Action::Input>();
    ASSERT_TRUE(in);
    got.insert(got.end(), in->events.begin(), in->events.end());
  }
  // The arrow carries the extended flag in both its down and its up, while Ctrl has it in neither.
  const std::vector<InputEvent> want = {InputEvent::Key{0x1D, true, false}, InputEvent::Key{0x48, true, true},
                                        InputEvent::Key{0x48, false, true}, InputEvent::Key{0x1D, false, false}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(rig.actions.size(), 2u) << "one action per click";
  EXPECT_FALSE(rig.overlay().one_shot_mods[kCtrl]);
}

TEST(KeyRow, HoldsEscapeAndTheTwelveFunctionKeysAtTheKeySize) {
  OverlayRig rig(Prefs{}, 1024, 768);
  rig.figures.video_rect = Rect{0, 0, 1024, 700};
  rig.pass();
  rig.pass();
  const auto esc = rig.recorder().find(DrawKind::Button, "Échap");
  const auto f1 = rig.recorder().find(DrawKind::Button, "F1");
  const auto f12 = rig.recorder().find(DrawKind::Button, "F12");
  ASSERT_TRUE(esc && f1 && f12);
  // Échap is 1.5 keys wide, so the row holds 13.5 key widths: (1024 − 88) / 13.5 is about 69.3,
  // which makes Échap 104 points.
  const float k = (1024.0f - 88) / 13.5f;
  EXPECT_NEAR(esc->rect.width(), 1.5f * k, 1e-3);
  EXPECT_NEAR(f1->rect.width(), k, 1e-3);
  EXPECT_FLOAT_EQ(f1->rect.height(), 32);
  EXPECT_NEAR(f1->rect.x0 - esc->rect.x1, 8, 1e-3) << "4 points apart and 4 more after Échap";
  // The widths add up to 13.5 keys, or 936. Eleven gaps of 4 and the 8 after Échap make 988, which
  // leaves 36 of the 1024 points; 52 + 36 is the 88 taken off above.
  EXPECT_NEAR(f12->rect.x1 - esc->rect.x0, 2.5f * k + 12 * k - k + 11 * 4 + 8, 1e-2);
  const auto area = rig.recorder().find(DrawKind::Window, "##rangee-touches");
  ASSERT_TRUE(area);
  // The video rectangle given to the rig ends at 700, and the row starts 2 points below it.
  EXPECT_FLOAT_EQ(area->rect.y0, 702) << "right under the video";
  EXPECT_NEAR(area->rect.cx(), 512, 1) << "centred, to the pixel the toolkit rounds to";
  EXPECT_EQ(key_row_keys().size(), 13u);
}

TEST(KeyRow, ShowsOnlyWithNothingDockedAndAsItsSettingSays) {
  struct Case {
    KeyRow setting;
    bool hardware;
    bool pad;
    bool shown;
  };
  // Physical follows the hardware keyboard, Never wins even when there is one, and a docked pad
  // hides the row even under Always.
  for (const Case& c : {Case{KeyRow::Always, false, false, true}, Case{KeyRow::Physical, false, false, false},
                        Case{KeyRow::Physical, true, false, true}, Case{KeyRow::Never, true, false, false},
                        Case{KeyRow::Always, false, true, false}}) {
    Prefs prefs;
    prefs.key_row = c.setting;
    OverlayRig rig(prefs);
    // Unlike the row's setting, which goes in through the preferences, the keyboard and the dock
    // are live state and are set on the built overlay.
    rig.overlay().hardware_keyboard = c.hardware;
    if (c.pad) rig.overlay().dock = Dock::Pad;
    // The row's window is measured unseen in the pass it first appears in.
    rig.pass();
    rig.pass();
    // F5 stands for the whole row. The key bar has function keys too, so device_keyboard is left
    // alone here; with the bar out, finding the key would say nothing about the row.
    EXPECT_EQ(rig.recorder().find(DrawKind::Button, "F5").has_value(), c.shown)
        << int(c.setting) << " " << c.hardware << " " << c.pad;
  }
}

TEST(ReleaseMods, LetsGoInModifierOrderAndNothingWhenNoneIsLatched) {
  OverlayRig rig;
  EXPECT_TRUE(rig.overlay().release_mods().empty());
  // Latched as Win, Alt, Shift, the reverse of the expected releases, so the result cannot come
  // from the order of latching.
  rig.overlay().one_shot_mods[kWin] = true;
  rig.overlay().one_shot_mods[kAlt] = true;
  rig.overlay().one_shot_mods[kShift] = true;
  const std::vector<InputEvent> want = {InputEvent::Key{0x2A, false, false}, InputEvent::Key{0x38, false, false},
                                        InputEvent::Key{0x5B, false, true}};
  EXPECT_EQ(rig.overlay().release_mods(), want);
  // With keep_mods set, tap gives just the down and the up of the key, and Ctrl stays latched.
  // Without it a release of Ctrl would follow, as after the arrow key in the latching test.
  rig.overlay().keep_mods = true;
  rig.overlay().one_shot_mods[kCtrl] = true;
  EXPECT_EQ(rig.overlay().tap(0x3F, false),
            (std::vector<InputEvent>{InputEvent::Key{0x3F, true, false}, InputEvent::Key{0x3F, false, false}}));
  EXPECT_TRUE(rig.overlay().one_shot_mods[kCtrl]);
}

// The bar's latch and the release after a key read one table of modifier
// keys: each latched modifier is let go as the key it pressed.
TEST(ModKeys, TheBarPressesAndTheReleaseLetsGoTheSameKey) {
  struct Case {
    const char* label;
    Mod mod;
    InputEvent::Key key;
  };
  // The four modifiers the bar shows. AltGr is not clicked here, so its key is checked through
  // mod_key after the loop.
  for (const Case& c : {Case{"Maj", kShift, {0x2A, true, false}}, Case{"Ctrl", kCtrl, {0x1D, true, false}},
                        Case{"Alt", kAlt, {0x38, true, false}}, Case{"Win", kWin, {0x5B, true, true}}}) {
    // A new rig for each label: a modifier still latched or an action still listed from the row
    // before would upset the count and the releases.
    OverlayRig rig(Prefs{}, 1000, 700);
    rig.overlay().device_keyboard = true;
    ASSERT_TRUE(rig.click_button(c.label)) << c.label;
    // A click runs several passes, yet the latch may send its press once and not again in each
    // pass.
    ASSERT_EQ(rig.actions.size(), 1u) << c.label;
    const auto* in = rig.actions[0].get_if<Action::Input>();
    ASSERT_TRUE(in) << c.label;
    EXPECT_EQ(in->events, std::vector<InputEvent>{c.key}) << c.label;
    // Only the pressed flag is turned, so scan code and extended must come back unchanged. A Win
    // released without its extended flag would be another key to the host, and the pressed one
    // would stay down.
    InputEvent::Key released = c.key;
    released.pressed = false;
    EXPECT_EQ(rig.overlay().release_mods(), std::vector<InputEvent>{released}) << c.label;
    EXPECT_EQ(mod_key(c.mod, true), InputEvent{c.key}) << c.label;
  }
  EXPECT_EQ(mod_key(kAltGr, true), (InputEvent{InputEvent::Key{0x38, true, true}})) << "AltGr: the right Alt";
}

TEST(Labels, FixedLabelsOfTheBuiltInLayouts) {
  struct Case {
    uint16_t scan;
    const char* us;
    const char* fr;
  };
  // Labels go by scan code, that is by the place of the key: 0x10 reads Q on the US layout and A
  // on the French one. An empty string means no fixed label, as for 0x01 in both layouts and 0x56
  // in the US one.
  for (const Case& c : {Case{0x10, "Q", "A"}, Case{0x27, ";", "M"}, Case{0x56, "", "<"}, Case{0x01, "", ""},
                        Case{0x1E, "A", "Q"}, Case{0x2C, "Z", "W"}, Case{0x32, "M", ","}, Case{0x29, "`", "²"},
                        Case{0x03, "2", "é"}, Case{0x0B, "0", "à"}, Case{0x28, "'", "ù"}, Case{0x35, "/", "!"},
                        Case{0x2B, "\\", "*"}, Case{0x19, "P", "P"}}) {
    EXPECT_EQ(fixed_label(Layout::UsQwerty, c.scan), c.us) << std::hex << c.scan;
    EXPECT_EQ(fixed_label(Layout::FrAzerty, c.scan), c.fr) << std::hex << c.scan;
  }
}

// Under Layout::Client a lookup that finds no label still leaves an entry under its scan code and
// two flags, so the map also shows which labels were asked for.
TEST(Labels, TheClientLayoutsAreEmptyAndALookupAddsItsEntry) {
  Prefs prefs;
  prefs.layout = Layout::Client;
  OverlayRig rig(prefs);
  EXPECT_EQ(rig.overlay().plain_label(0x10, true, false), "");
  ASSERT_EQ(rig.overlay().labels.size(), 1u);
  EXPECT_EQ(rig.overlay().labels.begin()->first, std::make_tuple(uint16_t(0x10), true, false));
  // The layout is changed on the live overlay, and the next lookup must follow it at once.
  rig.overlay().prefs.layout = Layout::FrAzerty;
  EXPECT_EQ(rig.overlay().plain_label(0x10), "A");
  // Still the one entry from the first lookup: a built-in layout answers from its fixed labels and
  // adds nothing to the map.
  EXPECT_EQ(rig.overlay().labels.size(), 1u);
}

}  // namespace
}  // namespace varnel::overlay::test
