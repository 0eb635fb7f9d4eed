// The on-screen pad, the key bar and the key row over a real stream: fingers
// and clicks handed to the stream as window events reach the test host as
// controller states and keys; the pad's colours show in the window's pixels;
// the host's text focus raises and lowers the device keyboard.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "input/pad_presentation.h"
#include "overlay/key_bar.h"
#include "overlay/pad.h"
#include "overlay/page_texts.h"
#include "overlay/prefs.h"
#include "overlay/texts.h"
#include "peer/reliable_host.h"
#include "platform/linux/gl_device.h"
#include "render/draw_recorder.h"
#include "stream/gamepad/fake_controllers.h"
#include "stream/keyboard.h"
#include "session/net_thread/session_fixture.h"
#include "stream/stream/stream_fixture.h"
#include "store/identity.h"

namespace varnel::client {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;
using render::DrawKind;

// Drives a real stream with the on-screen controls and compares what the test host's inbox
// received. Positions come from two sources: the pad's from its geometry function, the other
// controls' from what the recorder saw drawn. Assertions mostly wait with turn_until for the
// effect of what was sent, then call settle() where extra events would be a failure too.
class OnScreenTest : public stream_test::StreamFixture {
 protected:
  OnScreenTest() : StreamFixture("varnel-on-screen") {}

  // The stream goes first, then the inbox, then the base fixture's own teardown. The
  // PlayStation-as-Xbox choice is held outside the fixture, so without the reset a test that turns
  // it on would change how the next one sees its controller.
  void TearDown() override {
    release_stream();
    inbox_.reset();
    input::set_ps_as_xbox(false);
    StreamFixture::TearDown();
  }

  // A fatal failure in here returns only from this helper, which is why each test checks
  // HasFatalFailure() right after calling it. Options and host facts have to be passed in, since
  // they are used when the stream starts.
  void start(shell::StreamOpts opts = session_test::quick_opts(), peer::FullHostConfig config = {}) {
    start_with({.host = std::move(config), .opts = std::move(opts), .pads = true, .overlay = true, .keep_frames = true});
  }

  overlay::Overlay& overlay() { return *stream_->overlay(); }
  double scale() const { return stream_->window()->scale_factor(); }
  // Laid out afresh from the window's present size in points, so a button looked up before a
  // resize no longer matches the pad afterwards. It works whether or not the pad is docked.
  overlay::pad::Geometry pad() const {
    const auto size = stream_->window()->point_size();
    return overlay::pad::geometry({0, 0, float(size.width), float(size.height)});
  }
  // Finds a button by its exact bit mask, kHide included. An unknown mask fails the test without
  // ending it, and the empty button returned only lets the caller run on.
  overlay::pad::Button pad_button(uint32_t bits) const {
    for (const auto& b : pad().buttons)
      if (b.bits == bits) return b;
    ADD_FAILURE() << bits;
    return {};
  }
  // Takes points and sends window pixels: at a scale of 2, point (10, 20) goes out as pixel (20,
  // 40). Geometry and recorder rectangles are in points, so they can be passed as they are.
  void move_to(float x_pt, float y_pt) { send(platform::CursorMoved{x_pt * scale(), y_pt * scale()}); }
  void button(bool pressed) { send(platform::MouseInput{platform::MouseButton::Left, pressed}); }
  // The id tells fingers apart: a finger's Ended must carry the id its Started had, and two ids
  // can be down at once.
  void touch(uint64_t id, platform::TouchPhase phase, float x_pt, float y_pt) {
    send(platform::Touch{id, phase, x_pt * scale(), y_pt * scale()});
  }
  // Nothing here waits for the click to take effect; the caller does that with turn_until.
  void click(const render::RectPt& r) {
    move_to(r.cx(), r.cy());
    button(true);
    button(false);
  }

  // Flattens the messages into one list of events. They are sorted by sequence number first, so
  // that the order compared is the order of sending and not that of arrival. ReleaseAll is
  // dropped, so the expected lists need not mention it.
  std::vector<InputEvent> received() const {
    auto messages = inbox_->messages();
    std::ranges::sort(messages, {}, &peer::InputMessage::seq);
    std::vector<InputEvent> events;
    for (const auto& m : messages) events.insert(events.end(), m.events.begin(), m.events.end());
    std::erase_if(events, [](const InputEvent& e) { return e.is<InputEvent::ReleaseAll>(); });
    return events;
  }
  // The pad events of a slot as the host saw them change: the stream repeats
  // a pad's state while it lasts, so repeats of the same event fold.
  std::vector<InputEvent> pad_changes(uint8_t slot) const {
    // Only neighbours fold: idle, idle, A, A, idle becomes idle, A, idle. The second idle stays
    // because A stands between, so a press and its release can still be counted.
    std::vector<InputEvent> out;
    for (const auto& e : received()) {
      const auto* p = e.get_if<InputEvent::Pad>();
      const auto* gone = e.get_if<InputEvent::PadRemoved>();
      if (!(p && p->slot == slot) && !(gone && gone->slot == slot)) continue;
      if (out.empty() || !(out.back() == e)) out.push_back(e);
    }
    return out;
  }
  std::vector<InputEvent> keys() const {
    std::vector<InputEvent> out;
    for (const auto& e : received())
      if (e.is<InputEvent::Key>()) out.push_back(e);
    return out;
  }
  // Where the last pass drew the control.
  // Twice: an area that just appeared is measured in its first pass.
  render::RectPt where(DrawKind kind, const std::string& text) {
    for (int round = 0; round < 2; ++round) {
      // Cleared before each round, so that a match comes from a pass drawn after this call and not
      // from a rectangle left over from an earlier layout.
      recorder_.clear();
      overlay().redraw = true;
      (void)turn_until([&] { return recorder_.find(kind, text).has_value(); });
    }
    const auto found = recorder_.find(kind, text);
    // EXPECT and not ASSERT, because a gtest fatal assertion cannot be used in a function that
    // returns a value. After a failure the caller gets a default rectangle.
    EXPECT_TRUE(found) << text;
    return found ? found->rect : render::RectPt{};
  }
  // set_dock changes the overlay and lists what the stream has to do about it; handing each action
  // to on_menu is what lets the host hear of the pad. Waiting for pad_bounds makes sure the pad
  // has its place before a test touches it.
  void dock_pad() {
    overlay::Actions actions;
    overlay().set_dock(overlay::Dock::Pad, actions);
    for (auto& a : actions) stream_->on_menu(*loop_, a);
    ASSERT_TRUE(turn_until([&] { return overlay().pad_bounds.has_value(); }));
  }
  void open_keyboard_page() {
    overlay().menu_open = true;
    overlay().page = kKeyboardPage;
    overlay().narrow_list = false;
    overlay().redraw = true;
  }
  // The HUD's panel once faded in; none when no pass draws it.
  std::optional<render::RectPt> hud_panel() {
    recorder_.clear();
    overlay().redraw = true;
    (void)turn_until([&] {
      // Waits for the panel's fill at alpha 235, so a panel still fading in does not end the wait.
      // If that alpha never comes, the loop below still returns a panel drawn at another alpha.
      for (const auto& d : recorder_.all(DrawKind::Fill))
        if (d.text == "hud" && d.colour.a == 235) return true;
      return false;
    });
    for (const auto& d : recorder_.all(DrawKind::Fill))
      if (d.text == "hud") return std::optional(d.rect);
    return std::optional<render::RectPt>{};
  }
  void open_gamepad_page() {
    overlay().menu_open = true;
    overlay().page = overlay::kGamepadPage;
    overlay().narrow_list = false;
    overlay().redraw = true;
  }

  // Written as a number here, unlike the gamepad page's constant, so it has to stay equal to the
  // value overlay().page takes for the keyboard page.
  static constexpr uint8_t kKeyboardPage = 2;

  // Sets the slot and the buttons only. The rest of the state keeps its defaults, so comparing
  // with it also requires sticks and triggers at rest.
  static InputEvent state(uint8_t slot, uint16_t buttons) { return InputEvent::Pad{slot, {.buttons = buttons}}; }

  render::DrawRecorder recorder_;
};

// ---- The pad

TEST_F(OnScreenTest, TheGamepadOptionDocksThePadAtAttachAndPlugsItOnce) {
  auto opts = session_test::quick_opts();
  opts.on_screen = shell::OnScreen::Gamepad;
  start(opts);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(overlay().dock, overlay::Dock::Pad);
  EXPECT_TRUE(overlay().pad_plugged);
  // The pad is announced by an idle state with no button pressed. After settling, the list must
  // still hold that one entry: no button and no removal came after it.
  ASSERT_TRUE(turn_until([&] { return !pad_changes(0).empty(); }));
  settle();
  EXPECT_EQ(pad_changes(0), std::vector<InputEvent>{state(0, 0)});
  EXPECT_EQ(stream_->presenter()->bottom_reserve, 0u) << "no key row band under a docked pad";
}

TEST_F(OnScreenTest, AFingerOnAAndAClickOnBReachTheHostAsTheirButtons) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  dock_pad();
  ASSERT_FALSE(HasFatalFailure());
  const auto a = pad_button(0x1000);
  touch(1, platform::TouchPhase::Started, a.cx, a.cy);
  // The count starts at one, the idle state sent on docking, so the press is the second change.
  // Each step waits for the host before the next is sent, which keeps a press and its release from
  // being merged.
  ASSERT_TRUE(turn_until([&] { return pad_changes(0).size() >= 2; })) << ::testing::PrintToString(received());
  touch(1, platform::TouchPhase::Ended, a.cx, a.cy);
  ASSERT_TRUE(turn_until([&] { return pad_changes(0).size() >= 3; }));
  const auto b = pad_button(0x2000);
  move_to(b.cx, b.cy);
  button(true);
  ASSERT_TRUE(turn_until([&] { return pad_changes(0).size() >= 4; })) << ::testing::PrintToString(received());
  button(false);
  ASSERT_TRUE(turn_until([&] { return pad_changes(0).size() >= 5; }));
  settle();
  EXPECT_EQ(pad_changes(0), (std::vector<InputEvent>{state(0, 0), state(0, 0x1000), state(0, 0), state(0, 0x2000),
                                                     state(0, 0)}));
  EXPECT_FALSE(std::ranges::any_of(received(), [](const InputEvent& e) { return e.is<InputEvent::MouseButton>(); }))
      << "the pad's click is not the host's";
}

TEST_F(OnScreenTest, HidingWhileAIsHeldReleasesItAndDockingAgainPlugsNothingNew) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  dock_pad();
  ASSERT_FALSE(HasFatalFailure());
  // The hide control is part of the pad's geometry, found by its own mask like a button, and it
  // acts on the finger's press: the dock is empty before the finger lifts.
  const auto hide = pad_button(overlay::pad::kHide);
  // Hidden with nothing held: nothing but the announcement.
  touch(1, platform::TouchPhase::Started, hide.cx, hide.cy);
  ASSERT_TRUE(turn_until([&] { return overlay().dock == overlay::Dock::Nothing; }));
  touch(1, platform::TouchPhase::Ended, hide.cx, hide.cy);
  dock_pad();
  ASSERT_FALSE(HasFatalFailure());
  // Hidden by a second finger while the first holds A.
  const auto a = pad_button(0x1000);
  touch(2, platform::TouchPhase::Started, a.cx, a.cy);
  // Two changes are enough only because hiding and docking again added none: the first is still
  // the original announcement, the second is A going down.
  ASSERT_TRUE(turn_until([&] { return pad_changes(0).size() >= 2; }));
  touch(3, platform::TouchPhase::Started, hide.cx, hide.cy);
  // The third change is A's release, and it comes while finger 2 is still down, so it is the
  // hiding that lets the button go.
  ASSERT_TRUE(turn_until([&] { return pad_changes(0).size() >= 3; }));
  EXPECT_EQ(overlay().dock, overlay::Dock::Nothing);
  // Both fingers lift after the pad is gone. The exact list below shows that these late releases
  // send nothing more.
  touch(2, platform::TouchPhase::Ended, a.cx, a.cy);
  touch(3, platform::TouchPhase::Ended, hide.cx, hide.cy);
  settle();
  EXPECT_EQ(pad_changes(0), (std::vector<InputEvent>{state(0, 0), state(0, 0x1000), state(0, 0)}));
  // Hiding is not unplugging: the host keeps its controller, which is why docking again announced
  // nothing.
  EXPECT_TRUE(overlay().pad_plugged);
}

TEST_F(OnScreenTest, TheGamepadPageUnplugsThePadAndShowsItAgain) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  dock_pad();
  ASSERT_FALSE(HasFatalFailure());
  open_gamepad_page();
  // Unlike the pad's own hide control, this button removes the controller at the host, so showing
  // the pad again has to announce it anew: idle, removed, idle.
  click(where(DrawKind::Button, overlay::texts::kPadUnplug));
  ASSERT_TRUE(turn_until([&] { return pad_changes(0).size() >= 2; })) << ::testing::PrintToString(received());
  EXPECT_EQ(overlay().dock, overlay::Dock::Nothing);
  click(where(DrawKind::Button, overlay::texts::kPadShow));
  ASSERT_TRUE(turn_until([&] { return pad_changes(0).size() >= 3; })) << ::testing::PrintToString(received());
  settle();
  EXPECT_EQ(pad_changes(0), (std::vector<InputEvent>{state(0, 0), InputEvent::PadRemoved{0}, state(0, 0)}));
  EXPECT_EQ(overlay().dock, overlay::Dock::Pad);
}

TEST_F(OnScreenTest, APlayStationControllerShownAsXboxIsPluggedAgainAndTheChoiceSaved) {
  // Plugged before the stream starts, so the controller is already there at attach; its first
  // state is awaited before the choice is changed.
  pads_.plug(true);
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return !pad_changes(0).empty(); }));
  open_gamepad_page();
  const auto xbox = where(DrawKind::Selectable, "Xbox");  // the last drawn: the PlayStation row's
  click(xbox);
  ASSERT_TRUE(turn_until([&] {
    const auto c = pad_changes(0);
    // Looks for the removal first and for a pad state only after it. The state sent before the
    // change would otherwise satisfy the test without any new plugging.
    const auto gone = std::ranges::find(c, InputEvent{InputEvent::PadRemoved{0}});
    return gone != c.end() && std::any_of(gone, c.end(), [](const InputEvent& e) { return e.is<InputEvent::Pad>(); });
  })) << ::testing::PrintToString(received());
  EXPECT_TRUE(input::ps_as_xbox());
  const auto dir = identity::data_dir();
  ASSERT_TRUE(dir);
  std::ifstream file(*dir / "menu.json");
  std::stringstream text;
  text << file.rdbuf();
  // Searches the file's raw text, so the key and its value must be written without a space between
  // them.
  EXPECT_NE(text.str().find("\"ps_as_xbox\":true"), std::string::npos) << text.str();
}

TEST_F(OnScreenTest, TheWindowShowsAHeldButtonAndAnIdleStickBlendedOverThePicture) {
  // The HUD shown at connection would lie over the picture sampled below.
  overlay::Prefs prefs;
  prefs.hud.mode = overlay::HudMode::Off;
  const auto dir = identity::data_dir();
  ASSERT_TRUE(dir);
  // Written before start(), so that the stream finds the HUD already off when it loads its
  // preferences.
  ASSERT_TRUE(overlay::write_prefs(prefs, *dir));
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The cast is to a reference, so a device of another kind throws std::bad_cast here and no pixel
  // is read.
  auto& gl = dynamic_cast<platform::gl::GlDevice&>(stream_->presenter()->device());
  auto pixel = [&](float x_pt, float y_pt) {
    const auto& frame = gl.last_frame();
    const uint8_t* px = frame.at(uint32_t(x_pt * scale()), uint32_t(y_pt * scale()));
    // The channels are turned round from the frame's byte order, so that index 0 to 2 matches the
    // order of idle[] below.
    return std::array<int, 3>{px[2], px[1], px[0]};
  };
  dock_pad();
  ASSERT_FALSE(HasFatalFailure());
  // Y and the left stick sit above the bottom quarter, where the test
  // picture's white square runs; elsewhere the picture is one colour.
  const auto y = pad_button(0x8000);
  const auto stick = pad().sticks[0];
  touch(1, platform::TouchPhase::Started, y.cx, y.cy);
  // Two waits: first for the overlay to have sent Y as held, then for three more presented frames,
  // so that the frame sampled was drawn after the press.
  ASSERT_TRUE(turn_until([&] { return overlay().pad_sent.buttons == 0x8000; }));
  const auto shown = presented() + 3;
  (void)turn_until([&] { return presented() >= shown; });
  const auto video = stream_->overlay_figures().video_rect;
  ASSERT_TRUE(video);
  // Points inside the shapes, away from the captions, the knob and the outlines.
  const auto held = pixel(y.cx + 0.6f * y.half_w, y.cy);
  const auto disc = pixel(stick.cx, stick.cy - 0.8f * stick.r);
  const auto picture = pixel(video->cx(), video->y0 + 20);
  // What the idle disc itself adds to each channel, already multiplied by its alpha of 90. The
  // picture gives the rest: over a channel of 120, 6 + 120 * 165 / 255 = 83.
  const int idle[] = {6, 7, 10};
  for (int c = 0; c < 3; ++c) {
    // A white fill at alpha 170 adds 170 and lets 85 / 255 of the picture through: over a channel
    // of 120 that is 170 + 40 = 210. The margin of 12 allows for rounding and for small
    // differences in the decoded picture.
    EXPECT_NEAR(held[c], 170 + picture[c] * (255 - 170) / 255, 12) << c << " over " << picture[c];
    EXPECT_NEAR(disc[c], idle[c] + picture[c] * (255 - 90) / 255, 12) << c << " over " << picture[c];
  }
  touch(1, platform::TouchPhase::Ended, y.cx, y.cy);
}

// ---- The key bar and the key row

TEST_F(OnScreenTest, ALatchedCtrlIsReleasedAfterTheNextKeyUnlessModifiersAreKept) {
  // Set before the stream starts and kept alive to the end of the test, so the keyboard of the
  // machine running it does not decide the outcome.
  ScopedHwKeyboard keyboard(false);
  start();
  ASSERT_FALSE(HasFatalFailure());
  overlay().device_keyboard = true;
  click(where(DrawKind::Button, "Ctrl"));
  ASSERT_TRUE(turn_until([&] { return overlay().one_shot_mods[overlay::kCtrl]; }));
  click(where(DrawKind::Button, "F4"));
  // Four events: Ctrl down, F4 down, F4 up, Ctrl up. Ctrl goes down before F4 and comes up after
  // it, so the host sees the combination.
  ASSERT_TRUE(turn_until([&] { return keys().size() >= 4; })) << ::testing::PrintToString(received());
  const std::vector<InputEvent> once = {InputEvent::Key{0x1D, true, false}, InputEvent::Key{0x3E, true, false},
                                        InputEvent::Key{0x3E, false, false}, InputEvent::Key{0x1D, false, false}};
  EXPECT_EQ(keys(), once);
  EXPECT_FALSE(overlay().one_shot_mods[overlay::kCtrl]);

  overlay().keep_mods = true;
  click(where(DrawKind::Button, "Ctrl"));
  click(where(DrawKind::Button, "F4"));
  // Only three more this time, seven in all, because Ctrl is not let go. Settling before the
  // comparison gives a stray eighth event time to show.
  ASSERT_TRUE(turn_until([&] { return keys().size() >= 7; })) << ::testing::PrintToString(received());
  settle();
  auto kept = once;
  kept.insert(kept.end(), {InputEvent::Key{0x1D, true, false}, InputEvent::Key{0x3E, true, false},
                           InputEvent::Key{0x3E, false, false}});
  EXPECT_EQ(keys(), kept);
  EXPECT_TRUE(overlay().one_shot_mods[overlay::kCtrl]) << "still down on the host";
  // Unlatched by hand: let go at once.
  click(where(DrawKind::Button, "Ctrl"));
  ASSERT_TRUE(turn_until([&] { return keys().size() >= 8; }));
  EXPECT_EQ(keys().back(), (InputEvent{InputEvent::Key{0x1D, false, false}}));
}

TEST_F(OnScreenTest, WinOnAMacHostReadsCmdAndShiftAndAltComeUpShiftFirst) {
  peer::FullHostConfig config;
  config.facts.info.set_os("macOS 14.5");
  start(session_test::quick_opts(), std::move(config));
  ASSERT_FALSE(HasFatalFailure());
  // The comma expression asks for a redraw on each turn where the host is not yet known to be a
  // Mac, since that is noticed while drawing; it then yields false to keep waiting.
  ASSERT_TRUE(turn_until([&] { return overlay().mac_host || (overlay().redraw = true, false); }));
  overlay().device_keyboard = true;
  EXPECT_TRUE(where(DrawKind::Button, "Option").width() > 0);
  click(where(DrawKind::Button, "Cmd"));
  ASSERT_TRUE(turn_until([&] { return keys().size() >= 1; }));
  EXPECT_EQ(keys().front(), (InputEvent{InputEvent::Key{0x5B, true, true}}));
  click(where(DrawKind::Button, "Cmd"));  // let go
  click(where(DrawKind::Button, "Maj"));
  click(where(DrawKind::Button, "Option"));
  // Cmd down, Cmd up, Maj down, Option down. The second click on Cmd takes it out, so only two
  // modifiers are left to release.
  ASSERT_TRUE(turn_until([&] { return keys().size() >= 4; }));
  stream_->on_menu(*loop_, overlay::Action::Input{overlay().release_mods()});
  ASSERT_TRUE(turn_until([&] { return keys().size() >= 6; }));
  // Kept in a variable because keys() builds a new vector on each call, and both iterators below
  // must come from the same one.
  const auto all = keys();
  const std::vector<InputEvent> tail(all.end() - 2, all.end());
  // Shift comes up first although it also went down first, so the release does not simply reverse
  // the order of pressing.
  EXPECT_EQ(tail, (std::vector<InputEvent>{InputEvent::Key{0x2A, false, false}, InputEvent::Key{0x38, false, false}}));
}

TEST_F(OnScreenTest, TheKeyRowSendsItsKeyAndKeepsItsBandUnderThePicture) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  click(where(DrawKind::Button, "F5"));
  ASSERT_TRUE(turn_until([&] { return keys().size() >= 2; }));
  EXPECT_EQ(keys(), (std::vector<InputEvent>{InputEvent::Key{0x3F, true, false}, InputEvent::Key{0x3F, false, false}}));
  EXPECT_GT(stream_->presenter()->bottom_reserve, 0u);
  dock_pad();
  ASSERT_FALSE(HasFatalFailure());
  overlay().redraw = true;
  ASSERT_TRUE(turn_until([&] { return stream_->presenter()->bottom_reserve == 0; }));
  recorder_.clear();
  overlay().redraw = true;
  // The handle bar serves as proof that a pass was drawn after the clear; without it, the missing
  // key row could just mean that nothing had been drawn yet.
  ASSERT_TRUE(turn_until([&] { return recorder_.find(DrawKind::Window, "##poignee").has_value(); }));
  EXPECT_FALSE(recorder_.find(DrawKind::Window, "##rangee-touches")) << "no key row under the pad";
  // The actions are dropped on purpose: only the overlay's layout matters here, not what the host
  // is told.
  overlay::Actions ignored;
  overlay().set_dock(overlay::Dock::Nothing, ignored);
  ASSERT_TRUE(turn_until([&] { return stream_->presenter()->bottom_reserve > 0; }));
  const uint32_t row_band = stream_->presenter()->bottom_reserve;
  // No keyboard on this desktop's screen: the key bar stands in the row's
  // place, and the picture keeps above it too.
  overlay().device_keyboard = true;
  overlay().redraw = true;
  ASSERT_TRUE(turn_until([&] { return stream_->presenter()->bottom_reserve > row_band; })) << "the key bar's band";
}

TEST_F(OnScreenTest, ToutRelacherShowsOnlyWithLatchedModifiersAndLetsThemGoAtTheHost) {
  namespace tx = overlay::texts::keyboard;
  ScopedHwKeyboard keyboard(false);
  start();
  ASSERT_FALSE(HasFatalFailure());
  open_keyboard_page();
  // The checkbox just above it drawn in the same pass.
  EXPECT_GT(where(DrawKind::Button, tx::kKeep).width(), 0);
  EXPECT_FALSE(recorder_.find(DrawKind::Button, tx::kReleaseAll)) << "nothing latched";
  overlay().menu_open = false;

  // The key bar over a device keyboard's frame, clear of the menu.
  overlay().device_keyboard = true;
  overlay().keyboard_frame_known = true;
  // Puts the top of the device keyboard at the window's bottom edge, so the frame counts as known
  // yet takes no room from the window.
  overlay().keyboard_top = float(stream_->window()->point_size().height);
  click(where(DrawKind::Button, "Ctrl"));
  ASSERT_TRUE(turn_until([&] { return overlay().one_shot_mods[overlay::kCtrl]; }));
  click(where(DrawKind::Button, "Maj"));
  // Each latch sends its key down at once, without waiting for another key, so there is already
  // something to release at the host.
  ASSERT_TRUE(turn_until([&] { return keys().size() >= 2; })) << ::testing::PrintToString(received());
  const std::vector<InputEvent> down = {InputEvent::Key{0x1D, true, false}, InputEvent::Key{0x2A, true, false}};
  EXPECT_EQ(keys(), down);

  // The latches stay with the keyboard down; the whole small window is the
  // menu's (no key row, no HUD whose corner it keeps free), which then
  // shows the page down to its last button.
  overlay().device_keyboard = false;
  overlay().prefs.key_row = overlay::KeyRow::Never;
  overlay().prefs.hud.mode = overlay::HudMode::Off;
  open_keyboard_page();
  click(where(DrawKind::Button, tx::kReleaseAll));
  ASSERT_TRUE(turn_until([&] { return keys().size() >= 4; })) << ::testing::PrintToString(received());
  settle();
  auto released = down;
  // Maj went down last and comes up first, before Ctrl.
  released.insert(released.end(), {InputEvent::Key{0x2A, false, false}, InputEvent::Key{0x1D, false, false}});
  EXPECT_EQ(keys(), released);
  EXPECT_TRUE(std::ranges::none_of(overlay().one_shot_mods, [](bool held) { return held; }));
  EXPECT_GT(where(DrawKind::Button, tx::kKeep).width(), 0);
  EXPECT_FALSE(recorder_.find(DrawKind::Button, tx::kReleaseAll)) << "gone with the latches";
}

// ---- The HUD beside the pad

TEST_F(OnScreenTest, TheDockedPadMovesTheHudFromItsBottomCornerToTheTop) {
  overlay::Prefs prefs;
  prefs.hud.mode = overlay::HudMode::Always;
  // With no transparency and the HUD always on, its panel can be found in each state the test
  // compares. The preferences are saved before start() so that they hold from the first pass.
  prefs.hud.transparency = 0;
  prefs.hud.style = overlay::HudStyle::Bar;
  prefs.hud.layout = overlay::HudLayout::Column;
  prefs.hud.corner = overlay::HudCorner::BottomRight;
  prefs.key_row = overlay::KeyRow::Never;  // the bottom free without the pad
  const auto dir = identity::data_dir();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(overlay::write_prefs(prefs, *dir));
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto size = stream_->window()->point_size();
  const auto alone = hud_panel();
  ASSERT_TRUE(alone);
  // The panel keeps 12 points from the window's edges: in a window 1280 points wide its right side
  // is at 1268.
  EXPECT_FLOAT_EQ(alone->x1, float(size.width) - 12);
  EXPECT_FLOAT_EQ(alone->y1, float(size.height) - 12);

  dock_pad();
  ASSERT_FALSE(HasFatalFailure());
  const auto beside_pad = hud_panel();
  ASSERT_TRUE(beside_pad);
  EXPECT_FLOAT_EQ(beside_pad->y0, 12) << "up at the top corner";
  EXPECT_LT(beside_pad->y1, alone->y0);
  EXPECT_FLOAT_EQ(beside_pad->x1, alone->x1) << "on the same side";
  // The same height as before: the panel is moved and not squeezed into the room the pad leaves.
  EXPECT_FLOAT_EQ(beside_pad->height(), alone->height());

  overlay::Actions ignored;
  overlay().set_dock(overlay::Dock::Nothing, ignored);
  ASSERT_TRUE(turn_until([&] {
    // hud_panel() turns the loop itself, so each try of this condition draws a new pass and
    // measures the panel again.
    const auto back = hud_panel();
    return back && back->y1 == alone->y1;
  })) << "back down once the pad is gone";
}

// ---- The host's text focus

TEST_F(OnScreenTest, TheHostsTextFocusRaisesAndLowersTheDeviceKeyboardWithoutAHardwareOne) {
  ScopedHwKeyboard keyboard(false);
  start();
  ASSERT_FALSE(HasFatalFailure());
  host_->set_text_focus(true);
  ASSERT_TRUE(turn_until([&] { return overlay().device_keyboard; }));
  // Marks the keyboard as raised by the host's focus and not by the user.
  EXPECT_TRUE(overlay().keyboard_auto_opened);
  EXPECT_TRUE(stream_->window()->text_input());
  const auto bar = where(DrawKind::Window, "##barre-touches");
  // The bar stops 6 points above the bottom: at 794 in a window 800 points high, give or take one.
  EXPECT_NEAR(bar.y1, float(stream_->window()->point_size().height) - 6, 1)
      << "over the bottom edge, no keyboard frame being known";
  host_->set_text_focus(false);
  ASSERT_TRUE(turn_until([&] { return !overlay().device_keyboard; }));
  EXPECT_FALSE(stream_->window()->text_input());
}

TEST_F(OnScreenTest, TheHostsTextFocusChangesNothingWithAHardwareKeyboard) {
  ScopedHwKeyboard keyboard(true);
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Remembered and not assumed to be false, since the test is about the focus changing nothing,
  // whatever the window started with.
  const bool text_input = stream_->window()->text_input();
  // The wait that follows is meant to run out: it gives the keyboard half a second in which to
  // rise, and the checks after it require that it did not.
  host_->set_text_focus(true);
  (void)turn_until([&] { return overlay().device_keyboard; }, 500ms);
  EXPECT_FALSE(overlay().device_keyboard);
  EXPECT_EQ(stream_->window()->text_input(), text_input);
}

TEST_F(OnScreenTest, TheHostsTextFocusChangesNothingWithTheAutomaticKeyboardOff) {
  ScopedHwKeyboard keyboard(false);
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Without a hardware keyboard the focus would raise the device keyboard, so this preference is
  // what holds it back. It is changed on the running overlay, before the host reports any focus.
  overlay().prefs.auto_keyboard = false;
  const bool text_input = stream_->window()->text_input();
  host_->set_text_focus(true);
  (void)turn_until([&] { return overlay().device_keyboard; }, 500ms);
  EXPECT_FALSE(overlay().device_keyboard);
  EXPECT_EQ(stream_->window()->text_input(), text_input);
}

}  // namespace
}  // namespace varnel::client
