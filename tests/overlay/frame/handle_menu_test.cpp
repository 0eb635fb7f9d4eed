// The handle bar, the menu window and its page list, as the draw recorder
// sees them: sizes and places, what a click does, what the frame covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>

#include <fmt/format.h>

#include "overlay/texts.h"
#include "overlay_rig.h"

namespace varnel::overlay::test {
namespace {

using render::DrawKind;

// The identifiers count from d0, so displays(3, "d2") has its last screen current. The current one
// is named by identifier, not by position.
proto::control::DisplayList displays(int count, const std::string& current) {
  proto::control::DisplayList list;
  for (int i = 0; i < count; ++i) list.add_displays()->set_id("d" + std::to_string(i));
  list.set_current(current);
  return list;
}

TEST(HandleBar, HasFiveButtonsOrSixWithASecondHostScreen) {
  struct Case {
    int displays;
    float height;
    size_t buttons;
  };
  // Each button takes 44 points of height, as much as the bar is wide: 5 × 44 = 220 and 6 × 44 =
  // 264. One host screen adds no button, since there is no other to go to.
  for (const Case c : {Case{0, 220, 5}, Case{1, 220, 5}, Case{2, 264, 6}, Case{3, 264, 6}}) {
    Prefs prefs;
    prefs.key_row = KeyRow::Never;  // its keys are buttons too
    OverlayRig rig(prefs);
    // For zero the figures are left unset instead of being given an empty list.
    if (c.displays > 0) rig.figures.displays = displays(c.displays, "d0");
    rig.pass();
    const auto bar = rig.recorder().find(DrawKind::Window, "##poignee");
    ASSERT_TRUE(bar) << c.displays;
    EXPECT_FLOAT_EQ(bar->rect.height(), c.height) << c.displays;
    EXPECT_FLOAT_EQ(bar->rect.width(), 44) << c.displays;
    EXPECT_FLOAT_EQ(bar->rect.cy(), 768 / 2) << "vertically centred";
    EXPECT_EQ(rig.recorder().all(DrawKind::Button).size(), c.buttons) << c.displays;
    EXPECT_EQ(rig.recorder().find(DrawKind::Button, texts::kNextScreenHover).has_value(), c.displays >= 2);
  }
}

TEST(HandleBar, HiddenItLeavesANinePointStripCoveredAndItsGripShows) {
  for (Side side : {Side::Left, Side::Right}) {
    Prefs prefs;
    prefs.side = side;
    prefs.key_row = KeyRow::Never;
    OverlayRig rig(prefs);
    rig.pass();
    ASSERT_EQ(rig.overlay().handle_shown, 0);
    // With the key row off and the menu closed, the strip is the only area covered.
    ASSERT_EQ(rig.overlay().occupied.size(), 1u);
    const auto strip = rig.overlay().occupied.front();
    EXPECT_FLOAT_EQ(strip.width(), 9) << "5 points on screen, grown by 2 on each side";
    // The bar's 220 points, grown by 2 above and below.
    EXPECT_FLOAT_EQ(strip.height(), 224);
    // On the left the strip covers x from -2 to 7: the 5 points on screen, 0 to 5, grown by 2. On
    // the right it mirrors this, from 1017 to 1026.
    if (side == Side::Left) {
      EXPECT_FLOAT_EQ(strip.x0, -2);
    } else {
      EXPECT_FLOAT_EQ(strip.x1, 1024 + 2);
    }
    const auto grip = rig.recorder().find(DrawKind::Line, "prise");
    ASSERT_TRUE(grip);
    EXPECT_EQ(grip->colour, (render::Rgba{52, 118, 217, 217})) << "the blue at 0.85";
    EXPECT_FLOAT_EQ(grip->rect.height(), 48 + 2);
  }
}

TEST(HandleBar, SlidesInOverAFewPassesWhileThePointerIsNearAndAsksForThem) {
  OverlayRig rig;
  rig.pass();
  rig.overlay().pointer_present = true;
  rig.overlay().pointer_pos = {30, 768 / 2};
  const auto first = rig.pass(std::pair{30.0f, 384.0f}, false, 40ms);
  // 40 ms out of 160 ms is a quarter of the way.
  EXPECT_NEAR(rig.overlay().handle_shown, 0.25, 1e-4) << "linear over 0.16 s";
  ASSERT_TRUE(first.repaint_at);
  EXPECT_EQ(*first.repaint_at, rig.clock.now()) << "the slide asks for the next pass at once";
  // With the first pass this makes 200 ms, more than the slide needs, so the value has to stop at
  // exactly 1 and not run past it.
  for (int i = 0; i < 4; ++i) rig.pass(std::pair{30.0f, 384.0f}, false, 40ms);
  EXPECT_EQ(rig.overlay().handle_shown, 1);
  // Once the bar is out, the overlay must stop asking, or it would redraw for as long as the
  // pointer stays near.
  EXPECT_FALSE(rig.pass(std::pair{30.0f, 384.0f}).repaint_at) << "nothing moves any more";
  const auto bar = rig.recorder().find(DrawKind::Window, "##poignee");
  EXPECT_FLOAT_EQ(bar->rect.x0, 0);
}

TEST(HandleBar, AHoldKeepsItOutAndAsksForAPassWhenItEnds) {
  OverlayRig rig;
  rig.overlay().handle_hold_until = rig.clock.now() + 3s;
  const auto out = rig.pass();
  ASSERT_TRUE(out.repaint_at);
  // An upper limit only, since the bar sliding out may want a pass sooner than the end of the
  // hold.
  EXPECT_LE(*out.repaint_at, rig.clock.now() + 3s);
  // Three more seconds take the clock at least to the end of the hold, which was set before the
  // first pass.
  rig.pass({}, false, 3s);
  EXPECT_FALSE(rig.overlay().handle_hold_until) << "an expired hold is cleared";
}

TEST(HandleBar, AButtonActsOnlyWhenTheBarWasOutAtThePress) {
  OverlayRig rig;
  // Half out: the press is not armed.
  rig.overlay().pointer_present = true;
  rig.overlay().pointer_pos = {10, 384};
  // 80 ms of the 160 ms slide leaves the bar about half out, under the 0.9 that arms its buttons.
  rig.pass(std::pair{10.0f, 384.0f}, false, 80ms);
  ASSERT_LT(rig.overlay().handle_shown, 0.9f);
  const auto menu = rig.recorder().find(DrawKind::Button, texts::kMenuHover);
  ASSERT_TRUE(menu);
  // Set by hand from the same threshold; here it comes out false.
  rig.overlay().bar_armed = rig.overlay().handle_shown > 0.9f;
  // A half-hidden bar has its middle at about the screen's edge, so the x is kept at 1 or more for
  // the press to land on the screen.
  const std::pair at{std::max(menu->rect.cx(), 1.0f), menu->rect.cy()};
  // One millisecond moves the slide by less than a hundredth, so the bar is still short of the
  // threshold at both the press and the release.
  rig.pass(at, true, 1ms);
  rig.pass(at, false, 1ms);
  EXPECT_FALSE(rig.overlay().menu_open) << "a press on a sliding bar does nothing";

  rig.bring_bar_out();
  ASSERT_TRUE(rig.click_button(texts::kMenuHover));
  EXPECT_TRUE(rig.overlay().menu_open);
}

TEST(HandleBar, ButtonsDoWhatTheirTableSays) {
  OverlayRig rig;
  // The current screen is the last of the three, so that the next one has to wrap round to index
  // 0.
  rig.figures.displays = displays(3, "d2");
  rig.bring_bar_out();
  ASSERT_TRUE(rig.click_button(texts::kKeyboardHover));
  EXPECT_TRUE(rig.overlay().device_keyboard);
  ASSERT_TRUE(rig.click_button(texts::kPadHover));
  EXPECT_EQ(rig.overlay().dock, Dock::Pad);
  ASSERT_TRUE(rig.click_button(texts::kPadHover));
  EXPECT_EQ(rig.overlay().dock, Dock::Nothing) << "a second press takes the pad away";
  ASSERT_TRUE(rig.click_button(texts::kMacrosHover));
  EXPECT_TRUE(rig.overlay().macro_bar_shown);
  ASSERT_TRUE(rig.click_button(texts::kNextScreenHover));
  ASSERT_TRUE(rig.click_button(texts::kDisconnectHover));
  // Six clicks give four actions: taking the pad away and showing the macro bar change only the
  // overlay's own state. The assertion also guards the indexing below.
  ASSERT_EQ(rig.actions.size(), 4u);
  EXPECT_EQ(rig.actions[0].get_if<Action::DeviceKeyboard>()->shown, true);
  const auto* pad = rig.actions[1].get_if<Action::Input>();
  ASSERT_TRUE(pad) << "the virtual controller is announced once";
  ASSERT_EQ(pad->events.size(), 1u);
  EXPECT_EQ(pad->events[0].get_if<input::InputEvent::Pad>()->slot, kOnScreenPadSlot);
  EXPECT_EQ(rig.actions[2].get_if<Action::SelectDisplay>()->index, 0u) << "after the last comes the first";
  EXPECT_TRUE(rig.actions[3].is<Action::Disconnect>());
}

TEST(MenuWindow, IsNarrowBelow608PointsAndItsPageAreaStaysBetween160And560) {
  struct Case {
    float width, height;
    bool narrow;
    float page_height;
    float page_width = 470;  // a window too narrow for the whole menu takes it from the page
  };
  // No key row and no HUD, whose corner the menu keeps free: the whole
  // height is the menu's to take.
  Prefs prefs;
  prefs.key_row = KeyRow::Never;
  prefs.hud.mode = HudMode::Off;
  // The page area is the window's height minus 90, held between 160 and 560: 250 gives exactly
  // 160, 400 gives 310, and 700 and 1000 are capped. At 608 wide the page keeps 608 - 54 - 8 - 163
  // = 383 of its 470 points.
  for (const Case c : {Case{607, 700, true, 560}, Case{608, 700, false, 560, 608 - 54 - 8 - 163}, Case{1024, 250, false, 160},
                       Case{1024, 1000, false, 560}, Case{1024, 400, false, 310}}) {
    OverlayRig rig(prefs, c.width, c.height);
    rig.overlay().menu_open = true;
    rig.pass();  // the toolkit measures a window in its first pass
    rig.pass();
    const auto window = rig.recorder().find(DrawKind::Window, "##menu");
    ASSERT_TRUE(window) << c.width;
    // Narrow: the page list fills the window; wide: the list beside the page.
    EXPECT_EQ(rig.recorder().find(DrawKind::Text, texts::kMenuTitle).has_value(), c.narrow) << c.width;
    const auto flux = rig.recorder().find(DrawKind::Selectable, "Flux");
    ASSERT_TRUE(flux) << c.width;
    EXPECT_FLOAT_EQ(flux->rect.height(), 30);
    if (c.narrow) {
      EXPECT_FLOAT_EQ(flux->rect.width(), c.width - 32);
      EXPECT_FLOAT_EQ(window->rect.cx(), c.width / 2);
      // The checks below are about the wide layout, with the list beside the page.
      continue;
    }
    EXPECT_FLOAT_EQ(flux->rect.width(), 130);
    EXPECT_FLOAT_EQ(window->rect.x0, 54) << "54 points in from the handle's edge";
    // The point of tolerance allows for rounding when the window is centred.
    EXPECT_NEAR(window->rect.cy(), c.height / 2, 1);
    EXPECT_TRUE(flux->active) << "the first page is current";
    const auto title = rig.recorder().find(DrawKind::Text, "Flux");
    ASSERT_TRUE(title);
    const auto page = rig.recorder().find(DrawKind::Window, "##page");
    ASSERT_TRUE(page);
    EXPECT_FLOAT_EQ(page->rect.height(), c.page_height) << c.height;
    EXPECT_FLOAT_EQ(page->rect.width(), c.page_width) << c.width;
    EXPECT_LE(window->rect.x1, c.width) << "the whole menu shows";
    EXPECT_LT(window->rect.height(), c.page_height + 90) << c.height;
    // The menu's area is the last one in the list, grown by 2 points on each side like the
    // handle's strip.
    const auto covered = rig.overlay().occupied.back();
    EXPECT_EQ(covered, window->rect.grown(2));
  }
}

TEST(MenuWindow, StaysInsideWhatTheKeyRowAndTheKeyBarLeaveIt) {
  struct Case {
    float width, height;
    bool key_bar;  // else the key row
    bool part_page_area;  // the page area's height is the room's minus 90 within 160..560
  };
  const Case cases[] = {{800, 600, false, true}, {800, 600, true, true},     {560, 480, false, true},
                        {560, 480, true, true},  {1920, 1080, false, true}, {608, 500, true, true},
                        {1024, 240, false, false}};
  // The HUD, whose corner the menu also keeps free, aside.
  Prefs prefs;
  prefs.hud.mode = HudMode::Off;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} × {}, {}", c.width, c.height, c.key_bar ? "key bar" : "key row"));
    OverlayRig rig(prefs, c.width, c.height);
    // With the device keyboard up the key bar is shown instead of the key row, so each case looks
    // for one window or the other.
    rig.overlay().device_keyboard = c.key_bar;
    rig.overlay().menu_open = true;
    // At 560 points the menu is narrow and would show its list; this makes it show the page, whose
    // height is what the test measures. Wide menus show both.
    rig.overlay().narrow_list = false;
    rig.overlay().page = 10;
    for (int i = 0; i < 3; ++i) rig.pass();
    const auto keys = rig.recorder().find(DrawKind::Window, c.key_bar ? "##barre-touches" : "##rangee-touches");
    const auto menu = rig.recorder().find(DrawKind::Window, "##menu");
    const auto page = rig.recorder().find(DrawKind::Window, "##page");
    const auto close = rig.recorder().find(DrawKind::Button, texts::kClose);
    ASSERT_TRUE(keys && menu && page && close);
    EXPECT_GE(menu->rect.y0, 0);
    EXPECT_GE(menu->rect.x0, 0);
    EXPECT_LE(menu->rect.x1, c.width);
    EXPECT_LE(menu->rect.y1, keys->rect.y0) << "not under the keys";
    EXPECT_GE(close->rect.x0, menu->rect.x0);
    EXPECT_LE(close->rect.x1, menu->rect.x1) << "its × shows";
    // The menu may use the height down to 2 points above the keys. Keys starting at y 502, say,
    // would leave a room of 500 and a page area of 410.
    const float room = keys->rect.y0 - 2;
    if (c.part_page_area) {
      EXPECT_FLOAT_EQ(page->rect.height(), std::clamp(room - 90, 160.0f, 560.0f));
    } else {
      // At a height of 240 the room is under 238, so less than 148 would be left after the 90.
      // Holding on to the minimum of 160 would push the menu under the keys.
      EXPECT_LT(page->rect.height(), 160) << "too short a window: the page area gives way";
    }
  }
}

// The HUD shows over the picture at connection, on the page that sets its
// look, or always: the open menu leaves its corner free, and keeps its
// place when the HUD fades out.
TEST(MenuWindow, LeavesTheHudsCornerFreeAndStaysPutAsItFades) {
  struct Case {
    HudCorner corner;
    KeyRow key_row;  // the key row takes the bottom: a bottom corner moves up
  };
  for (const Case& c : {Case{HudCorner::BottomLeft, KeyRow::Always}, Case{HudCorner::BottomLeft, KeyRow::Never},
                        Case{HudCorner::TopRight, KeyRow::Never}}) {
    SCOPED_TRACE(fmt::format("coin {} rangée {}", int(c.corner), int(c.key_row)));
    Prefs prefs;
    prefs.hud.corner = c.corner;
    prefs.key_row = c.key_row;
    prefs.hud.items = 0xFF;
    // A small, narrow window, where the menu and the HUD compete for the same height.
    OverlayRig rig(prefs, 560, 480);
    rig.figures.codec = "H.265";
    rig.overlay().menu_open = true;
    rig.overlay().page = 10;
    rig.pass();
    rig.pass();
    const auto menu = rig.recorder().find(DrawKind::Window, "##menu");
    ASSERT_TRUE(menu);
    // Starts inside out, so that the first fill found sets all four edges. If there is none it
    // stays inside out, which the assertion on x0 and x1 catches.
    render::RectPt hud{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (const auto& d : rig.recorder().all(DrawKind::Fill))
      if (d.text == "hud")
        hud = {std::min(hud.x0, d.rect.x0), std::min(hud.y0, d.rect.y0), std::max(hud.x1, d.rect.x1),
               std::max(hud.y1, d.rect.y1)};
    ASSERT_LT(hud.x0, hud.x1) << "the HUD shows at connection";
    // Only the vertical extents are compared: the menu has to be wholly above or wholly below the
    // HUD.
    EXPECT_TRUE(menu->rect.y0 >= hud.y1 || menu->rect.y1 <= hud.y0)
        << "menu " << menu->rect.y0 << "–" << menu->rect.y1 << ", HUD " << hud.y0 << "–" << hud.y1;
    // Past the HUD's seconds at connection, faded out: the menu stays.
    rig.pass(std::nullopt, false, 7s);
    // The long step before this one goes past the time the HUD stays; this second pass gives the
    // fade time to finish.
    rig.pass(std::nullopt, false, 1s);
    bool drawn = false;
    for (const auto& d : rig.recorder().all(DrawKind::Fill)) drawn = drawn || d.text == "hud";
    EXPECT_FALSE(drawn) << "faded out";
    // Compared exactly: the menu must not move into the corner just because the HUD is no longer
    // drawn there.
    EXPECT_EQ(rig.recorder().find(DrawKind::Window, "##menu")->rect, menu->rect);
  }
}

TEST(HandleBar, ItsHoverTextGivesWayToTheMenuItOpens) {
  OverlayRig rig;
  rig.bring_bar_out();
  ASSERT_TRUE(rig.click_button(texts::kMenuHover));
  ASSERT_TRUE(rig.overlay().menu_open);
  // The pointer stays where it clicked, still over the button, which is when the hover text would
  // normally show.
  rig.pass(rig.overlay().pointer_pos);
  // The layer has to be checked as well as the text, because the bar's button is recorded under
  // the same words.
  for (const auto& d : rig.recorder().drawn())
    EXPECT_FALSE(d.layer == render::DrawLayer::Tooltip && d.text == texts::kMenuHover) << "over the page list";
}

TEST(MenuWindow, OnTheRightSideItHangs54PointsInFromTheRightEdge) {
  Prefs prefs;
  prefs.side = Side::Right;
  OverlayRig rig(prefs);
  rig.overlay().menu_open = true;
  rig.pass();
  rig.pass();
  EXPECT_FLOAT_EQ(rig.recorder().find(DrawKind::Window, "##menu")->rect.x1, 1024 - 54);
}

TEST(MenuWindow, PagesAreChosenFromTheListAndTheCurrentOneSurvivesClosing) {
  OverlayRig rig;
  rig.overlay().menu_open = true;
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "Écrans"));
  EXPECT_EQ(rig.overlay().page, 8);
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Écrans"));
  ASSERT_TRUE(rig.click_button(texts::kClose));
  EXPECT_FALSE(rig.overlay().menu_open);
  // Closing leaves the page number alone, so setting the flag again is enough to come back to the
  // same page.
  rig.overlay().menu_open = true;
  rig.pass();
  EXPECT_TRUE(rig.recorder().find(DrawKind::Selectable, "Écrans")->active) << "reopening shows the same page";
  ASSERT_TRUE(rig.click_button(texts::kDisconnect));
  // The actions were never cleared, so this also shows that choosing a page and closing the menu
  // ask nothing of the host.
  ASSERT_EQ(rig.actions.size(), 1u);
  EXPECT_TRUE(rig.actions[0].is<Action::Disconnect>());
}

TEST(MenuWindow, TheNarrowMenuGoesFromTheListToAPageAndBack) {
  // 500 points is below the limit of 608, so the menu starts on its list and shows a page in its
  // place.
  OverlayRig rig({}, 500, 800);
  rig.overlay().menu_open = true;
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "Bot"));
  EXPECT_FALSE(rig.overlay().narrow_list);
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Bot"));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Button, texts::kBackToList));
  EXPECT_FALSE(rig.recorder().find(DrawKind::Selectable, "Flux")) << "the list is gone";
  EXPECT_FALSE(rig.recorder().find(DrawKind::Window, "##poignee")) << "no bar over the narrow menu";
  ASSERT_TRUE(rig.click_button(texts::kBackToList));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Selectable, "Flux"));
  ASSERT_TRUE(rig.click_button(texts::kClose));
  EXPECT_FALSE(rig.overlay().menu_open);
}

TEST(MenuWindow, EscapeClosesIt) {
  OverlayRig rig;
  rig.overlay().menu_open = true;
  rig.pass();
  // The key is handed over with the next pass, which both closes the menu and must no longer draw
  // it.
  rig.escape = true;
  rig.pass();
  EXPECT_FALSE(rig.overlay().menu_open);
  EXPECT_FALSE(rig.recorder().find(DrawKind::Window, "##menu"));
}

TEST(MenuWindow, FadesInAndAsksForPassesUntilItIsOpen) {
  OverlayRig rig;
  rig.overlay().menu_open = true;
  // Stops partway through the fade, so the window's opacity has to lie strictly between nothing
  // and its final 240.
  const auto first = rig.pass({}, false, 50ms);
  const auto opening = rig.recorder().find(DrawKind::Window, "##menu");
  ASSERT_TRUE(first.repaint_at);
  EXPECT_LT(opening->colour.a, 240);
  EXPECT_GT(opening->colour.a, 0);
  // Half a second more, enough for the fade to end. The window settles at 240 and not 255, so it
  // stays slightly see-through.
  for (int i = 0; i < 10; ++i) rig.pass({}, false, 50ms);
  EXPECT_EQ(rig.recorder().find(DrawKind::Window, "##menu")->colour.a, 240);
}

TEST(MenuWindow, ClosingItLowersAKeyboardAPageRaised) {
  OverlayRig rig;
  rig.overlay().menu_open = true;
  // Set by hand, as a page with a text field would leave things. This flag marks the keyboard as
  // the page's, so closing the menu has to lower it.
  rig.overlay().page_keyboard = true;
  rig.overlay().device_keyboard = true;
  rig.pass();
  rig.overlay().menu_open = false;
  // The closing is noticed in the pass after the flag changes. The single action below also shows
  // that the pass with the menu open asked for nothing.
  rig.pass();
  EXPECT_FALSE(rig.overlay().device_keyboard);
  ASSERT_EQ(rig.actions.size(), 1u);
  EXPECT_EQ(rig.actions[0].get_if<Action::DeviceKeyboard>()->shown, false);
}

TEST(Frame, ARepaintWishBeyondFourSecondsIsAskedFourSecondsAhead) {
  OverlayRig rig;
  // A sliding bar wants its next pass at once, which would hide the wish under test.
  rig.overlay().handle_shown = 1;  // nothing slides
  rig.overlay().handle_hold_until = rig.clock.now() + 10s + 16ms;
  const auto out = rig.pass();
  ASSERT_TRUE(out.repaint_at);
  // The end of the hold is about ten seconds away, but the wish is cut to four seconds from the
  // pass's own time.
  EXPECT_EQ(*out.repaint_at, rig.clock.now() + 4s);
}

}  // namespace
}  // namespace varnel::overlay::test
