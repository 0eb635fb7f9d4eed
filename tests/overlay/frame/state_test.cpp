// The overlay's small state operations: putting the stream page back,
// docking, the one-shot modifiers after typed text, the video inset and key
// combinations; and the host's cursor drawn under the overlay's controls.
#include <gtest/gtest.h>

#include "overlay/keys.h"
#include "overlay_rig.h"
#include "support/large_list.h"

namespace varnel::overlay::test {
namespace {

using input::InputEvent;
using render::DrawKind;

// A stored string ends in one of four kinds: a known word, two numbers around an "x", or, for
// whatever cannot be read, Native. The empty string is treated as "client", not as unreadable.
TEST(Restore, ReadsTheStoredResolutionAsTheStreamPageShowsIt) {
  struct Case {
    const char* stored;
    // Matters for "client" and the empty string: without a known screen both fall back to Native,
    // while a stored pair such as 2560x1440 still gives Fixed.
    bool screen_known;
    Resolution want;
  };
  // The odd rows pin the number parsing: one leading plus is accepted, two are not, and zero
  // counts as a number. 4294967296 is 2^32, one more than 32 unsigned bits hold; if it wrapped to
  // 0 the row would give a Fixed size instead of Native.
  const Case cases[] = {
      {"auto", true, {ResolutionKind::Auto}},
      {"native", true, {ResolutionKind::Native}},
      {"client", true, {ResolutionKind::Client}},
      {"", true, {ResolutionKind::Client}},
      {"client", false, {ResolutionKind::Native}},
      {"", false, {ResolutionKind::Native}},
      {"2560x1440", false, {ResolutionKind::Fixed, 2560, 1440}},
      {"+2560x+1440", true, {ResolutionKind::Fixed, 2560, 1440}},
      {"0x720", true, {ResolutionKind::Fixed, 0, 720}},
      {"x1440", true, {ResolutionKind::Native}},
      {"2560x", true, {ResolutionKind::Native}},
      {"auto ", true, {ResolutionKind::Native}},
      {"Client", true, {ResolutionKind::Native}},
      {"4294967296x1", true, {ResolutionKind::Native}},
      {"-1x1", true, {ResolutionKind::Native}},
      {"++1x1", true, {ResolutionKind::Native}},
  };
  OverlayRig rig;
  for (const auto& c : cases) {
    host_profile::Choices choices;
    choices.resolution = c.stored;
    // The rig is shared by all rows, so the flag left by the row before must be cleared, or the
    // check after restore would pass without this restore asking for a redraw.
    rig.overlay().redraw = false;
    rig.overlay().restore(choices, c.screen_known, false, false);
    EXPECT_EQ(rig.overlay().sel.resolution, c.want) << "\"" << c.stored << "\" known " << c.screen_known;
    EXPECT_TRUE(rig.overlay().redraw);
  }
}

TEST(Restore, CopiesEveryOtherSelectionField) {
  struct Case {
    const char* what;
    host_profile::Choices choices;
    StreamSelection want;
  };
  // Builds the expected selection from the defaults plus the named changes. The resolution starts
  // as Client because these rows store none and run with the screen known.
  auto with = [](auto change) {
    StreamSelection s;
    s.resolution = {ResolutionKind::Client};
    change(s);
    return s;
  };
  // A field that a row's lambda leaves alone is expected at its StreamSelection default, so a
  // restore that touches too much fails just as one that copies too little.
  const Case cases[] = {
      {"nothing stored", {}, with([](StreamSelection&) {})},
      {"numbers as stored, scale 0 stays 0",
       {.fps = 120, .codec = 2, .max_mbps = 80, .scale = 0, .ten_bit = true},
       with([](StreamSelection& s) {
         s.fps = 120;
         s.codec = 2;
         s.max_mbps = 80;
         s.ten_bit = true;
       })},
      {"4:2:0 chosen", {.chroma = "420"}, with([](StreamSelection& s) {
         s.want_444 = false;
         s.chroma_chosen = true;
       })},
      {"4:4:4 chosen", {.chroma = "444"}, with([](StreamSelection& s) { s.chroma_chosen = true; })},
      {"frame rate first", {.priority = "fps"}, with([](StreamSelection& s) { s.fps_first = true; })},
      {"resolution first", {.priority = "resolution"}, with([](StreamSelection&) {})},
      {"scale 50", {.scale = 50}, with([](StreamSelection& s) { s.scale = 50; })},
  };
  // One rig for all rows on purpose of the comparison: restore must also put back what is not
  // stored. After the row with 120 fps and codec 2, the 4:2:0 row expects both at their defaults
  // again.
  OverlayRig rig;
  for (const auto& c : cases) {
    rig.overlay().restore(c.choices, true, false, false);
    EXPECT_EQ(rig.overlay().sel, c.want) << c.what;
  }
  // The last two arguments were false in the table; here both are true and must arrive in advanced
  // and per_host, even with nothing stored.
  rig.overlay().restore({}, true, true, true);
  EXPECT_TRUE(rig.overlay().sel.advanced);
  EXPECT_TRUE(rig.overlay().sel.per_host);
}

TEST(SetDock, AnnouncesThePadOnceAndRaisesTheKeyboardWithoutDockingIt) {
  struct Step {
    Dock dock;
    Dock after;
    size_t actions;
  };
  OverlayRig rig;
  rig.overlay().menu_open = true;
  // Set before docking, so that the announcement must carry the buttons a macro already holds; an
  // empty pad state would let them go on the host side of the event.
  rig.overlay().macros().pad.buttons = 0x1000;
  // The list is never cleared between the calls, so the sizes below are running totals: 1 after
  // the pad, still 1 after docking it again, 2 after the keyboard, 2 after undocking.
  Actions actions;
  rig.overlay().set_dock(Dock::Pad, actions);
  EXPECT_EQ(rig.overlay().dock, Dock::Pad);
  EXPECT_FALSE(rig.overlay().menu_open);
  ASSERT_EQ(actions.size(), 1u);
  const auto* input = actions[0].get_if<Action::Input>();
  ASSERT_TRUE(input);
  ASSERT_EQ(input->events.size(), 1u);
  EXPECT_EQ(input->events[0], (InputEvent{InputEvent::Pad{kOnScreenPadSlot, {.buttons = 0x1000}}}))
      << "the macro's pad state";
  rig.overlay().set_dock(Dock::Pad, actions);
  EXPECT_EQ(actions.size(), 1u) << "a second docking sends nothing";
  // Asking for the keyboard takes another path than the pad: it adds a DeviceKeyboard action and
  // sets device_keyboard, and the docked pad stays where it is.
  rig.overlay().set_dock(Dock::Keyboard, actions);
  EXPECT_EQ(rig.overlay().dock, Dock::Pad) << "the keyboard is not docked";
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1].get_if<Action::DeviceKeyboard>()->shown, true);
  EXPECT_TRUE(rig.overlay().device_keyboard);
  // No pass has run to lay out the pad, so its bounds are put in by hand; undocking must drop
  // them, as a rectangle without a pad behind it would be stale.
  rig.overlay().pad_bounds = Rect{0, 0, 10, 10};
  rig.overlay().set_dock(Dock::Nothing, actions);
  EXPECT_EQ(rig.overlay().dock, Dock::Nothing);
  EXPECT_FALSE(rig.overlay().pad_bounds);
  EXPECT_EQ(actions.size(), 2u);
}

TEST(AfterText, ReleasesTheOneShotModifiersUnlessTheyAreKept) {
  struct Case {
    const char* what;
    std::array<bool, kMods> held;
    bool keep;
    std::vector<InputEvent> want;
  };
  // The held array runs Shift, Ctrl, Alt, AltGr, Win, and the releases follow that order. Alt and
  // AltGr share scan code 0x38, so the last flag of the event, extended, is what tells them apart.
  const Case cases[] = {
      {"none held", {}, false, {}},
      {"kept", {true, true, false, false, false}, true, {}},
      {"Shift and Ctrl",
       {true, true, false, false, false},
       false,
       {InputEvent::Key{0x2A, false, false}, InputEvent::Key{0x1D, false, false}}},
      {"AltGr and Win are extended",
       {false, false, true, true, true},
       false,
       {InputEvent::Key{0x38, false, false}, InputEvent::Key{0x38, false, true}, InputEvent::Key{0x5B, false, true}}},
  };
  for (const auto& c : cases) {
    OverlayRig rig;
    rig.overlay().one_shot_mods = c.held;
    rig.overlay().keep_mods = c.keep;
    // Cleared so that the later check sees what after_text itself asks for: a redraw when
    // modifiers were released, none when nothing was held or when they are kept.
    rig.overlay().redraw = false;
    EXPECT_EQ(rig.overlay().after_text(), c.want) << c.what;
    EXPECT_EQ(rig.overlay().redraw, !c.want.empty()) << c.what;
    if (!c.want.empty()) {
      EXPECT_EQ(rig.overlay().one_shot_mods, (std::array<bool, kMods>{})) << c.what;
    }
  }
}

TEST(VideoInset, FollowsTheCornerRadiusOrThePreference) {
  // The figures fit a third of the radius held between 2 and 25: 39 gives 13, 80 would give 26.7
  // and stops at 25, 1 would give 0.33 and is raised to 2. Zero and negative radii skip the lower
  // bound and give 0.
  for (auto [radius, want] : {std::pair{39.0, 13.0}, {0.0, 0.0}, {80.0, 25.0}, {1.0, 2.0}, {-3.0, 0.0}})
    EXPECT_EQ(auto_inset(radius), want) << radius;
  struct Case {
    Inset inset;
    uint8_t points;
    double want;
  };
  // The stored 30 points count for Manual alone; Auto and None give 0 here despite them.
  for (const Case c : {Case{Inset::Auto, 30, 0}, Case{Inset::None, 30, 0}, Case{Inset::Manual, 30, 30}}) {
    Prefs prefs;
    // The preferences must be complete before the rig is built, because its constructor hands them
    // to Overlay::create.
    prefs.inset = c.inset;
    prefs.inset_pt = c.points;
    OverlayRig rig(prefs);
    EXPECT_EQ(rig.overlay().video_inset(), c.want) << "square corners here";
  }
}

TEST(KeyCombinations, GoDownInOrderAndUpInReverse) {
  const ComboKey ctrl{0x1D, false}, alt{0x38, false}, del{0x53, true};
  const std::vector<ComboKey> keys = {ctrl, alt, del};
  // Each event is scan code, pressed, extended. Del goes down while Ctrl and Alt are held and
  // comes up before them, so the host sees the whole combination at once.
  const std::vector<InputEvent> want = {
      InputEvent::Key{0x1D, true, false},  InputEvent::Key{0x38, true, false},  InputEvent::Key{0x53, true, true},
      InputEvent::Key{0x53, false, true}, InputEvent::Key{0x38, false, false}, InputEvent::Key{0x1D, false, false}};
  EXPECT_EQ(combo(keys), want);
  const std::vector<ComboKey> altgr = {{0x38, true}};
  // The character goes as a Text event between the press and the release of the modifier; it has
  // no down and up of its own.
  const std::vector<InputEvent> euro = {InputEvent::Key{0x38, true, true}, InputEvent::Text{0x20AC},
                                        InputEvent::Key{0x38, false, true}};
  EXPECT_EQ(text_combo(altgr, 0x20AC), euro);
}

CursorFigures arrow(uint32_t serial, float x, float y) {
  CursorFigures c;
  c.width = 4;
  c.height = 6;
  // Four bytes a pixel, 4 × 6 × 4 = 96 in all. The length has to match the size exactly, since a
  // shorter buffer keeps the cursor from being drawn.
  c.rgba.assign(4 * 6 * 4, 255);
  c.hot_x = 1;
  c.hot_y = 2;
  c.serial = serial;
  c.x = x;
  c.y = y;
  c.scale = 2;
  return c;
}

TEST(HostCursor, IsDrawnAtItsHotSpotAndUploadedOncePerShape) {
  OverlayRig rig;
  rig.figures.cursor = arrow(7, 500, 300);
  auto first = rig.pass();
  const auto drawn = rig.recorder().find(DrawKind::Image, "curseur-host");
  ASSERT_TRUE(drawn);
  // Traced: x starts at 500 − 1 × 2 = 498 and ends 4 × 2 = 8 further at 506; y starts at 300 − 2 ×
  // 2 = 296 and ends 6 × 2 = 12 further at 308.
  EXPECT_EQ(drawn->rect, (Rect{498, 296, 506, 308})) << "position − hotspot × scale, size × scale";
  // The font atlas and the cursor.
  ASSERT_EQ(first.frame.textures.set.size(), 2u);
  // The cursor is read as the second entry, after the atlas; the width of 4 confirms that the
  // right one was taken.
  const uint64_t texture = first.frame.textures.set[1].first;
  EXPECT_EQ(first.frame.textures.set[1].second.width, 4u);

  rig.figures.cursor->x = 600;
  auto same = rig.pass();
  EXPECT_TRUE(same.frame.textures.empty()) << "the same serial reuses the texture";

  // The pixels are the same as before and the serial alone differs, so it is the serial that
  // decides on a new upload. The new texture needs an id of its own, because the old one is freed
  // in the same frame.
  rig.figures.cursor = arrow(8, 600, 300);
  auto changed = rig.pass();
  ASSERT_EQ(changed.frame.textures.set.size(), 1u);
  EXPECT_NE(changed.frame.textures.set[0].first, texture);
  EXPECT_EQ(changed.frame.textures.free, std::vector<uint64_t>{texture}) << "the old shape is freed";
}

TEST(HostCursor, IsNotDrawnUnderTheOverlayOrFromAShortPicture) {
  OverlayRig rig;
  rig.overlay().menu_open = true;
  rig.pass();
  rig.pass();
  const auto menu = rig.recorder().find(DrawKind::Window, "##menu");
  ASSERT_TRUE(menu);
  // The centre of the recorded rectangle is used, so the test holds wherever the menu is laid out.
  rig.figures.cursor = arrow(1, menu->rect.cx(), menu->rect.cy());
  rig.pass();
  EXPECT_FALSE(rig.recorder().find(DrawKind::Image, "curseur-host")) << "under the menu";
  rig.figures.cursor = arrow(1, 2, 768 / 2);
  rig.pass();
  EXPECT_FALSE(rig.recorder().find(DrawKind::Image, "curseur-host")) << "under the handle bar";
  // The cursor has to be seen once away from the controls; otherwise the absences above could come
  // from a cursor that is never drawn.
  rig.overlay().menu_open = false;
  rig.figures.cursor = arrow(1, 900, 700);
  rig.pass();
  EXPECT_TRUE(rig.recorder().find(DrawKind::Image, "curseur-host")) << "it shows again";
  // This leaves 95 of 96 bytes under the unchanged serial 1, whose texture was drawn a pass
  // earlier: the length is checked even when no upload is due.
  rig.figures.cursor->rgba.pop_back();
  rig.pass();
  EXPECT_FALSE(rig.recorder().find(DrawKind::Image, "curseur-host")) << "a picture one byte short";
}

TEST(OverlayContext, OneWindowMayDrawPastWhatSixteenBitIndicesReach) {
  OverlayRig rig;
  // ImGui works on the current context, so the overlay's own must be current while the helper
  // draws; the test is about how that context is set up.
  platform::GuiContextScope scope(rig.overlay().context());
  const ImDrawData& data = test_support::draw_past_sixteen_bit_indices(1024, 768, IM_COL32(0, 255, 0, 255));
  // Sixteen bits count 65536 vertices. Going past that in one window takes wider indices or vertex
  // offsets, without which ImGui asserts or the indices wrap.
  EXPECT_GT(data.TotalVtxCount, test_support::kSixteenBitVertices);
}

}  // namespace
}  // namespace varnel::overlay::test
