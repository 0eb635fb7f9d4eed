// The overlay over a real stream: window events handed to the stream reach
// the overlay's GUI or the test host by the covered rectangles and the
// handle zone; the menu's fill and the handle's grip show in the window's
// pixels; each action the overlay hands back has its effect.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "input/test_support.h"
#include "stream/keyboard.h"
#include "overlay/prefs.h"
#include "overlay/texts.h"
#include "peer/reliable_host.h"
#include "platform/linux/gl_device.h"
#include "render/draw_recorder.h"
#include "stream/gamepad/fake_controllers.h"
#include "session/net_thread/session_fixture.h"
#include "stream/stream/stream_fixture.h"
#include "store/host_profile.h"
#include "store/identity.h"

namespace varnel::client {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;
using render::DrawKind;
using session_test::StdoutCapture;

// Tests push window events in with send() and read the outcome in three places: the overlay's own
// fields, the input messages in the host's inbox, and the drawing, taken from the recorder's
// rectangles or the presented frame's pixels.
class OverlayStreamTest : public stream_test::StreamFixture {
 protected:
  OverlayStreamTest() : StreamFixture("varnel-overlay-stream") {}

  // The accessors below dereference stream_, so this has to succeed first. Tests that need
  // controllers or stored preferences set them up before calling it.
  void start() { start_with({.pads = true, .overlay = true, .keep_frames = true}); }

  overlay::Overlay& overlay() { return *stream_->overlay(); }
  double scale() const { return stream_->window()->scale_factor(); }
  float height_pt() const { return float(stream_->window()->point_size().height); }
  // Window events carry pixels.
  void move_to(float x_pt, float y_pt) { send(platform::CursorMoved{x_pt * scale(), y_pt * scale()}); }
  void button(bool pressed) { send(platform::MouseInput{platform::MouseButton::Left, pressed}); }
  // Both phases go out back to back with the same id and no turn between, so a tap has to work
  // without a drawing pass seeing the finger down.
  void tap(uint64_t id, float x_pt, float y_pt) {
    send(platform::Touch{id, platform::TouchPhase::Started, x_pt * scale(), y_pt * scale()});
    send(platform::Touch{id, platform::TouchPhase::Ended, x_pt * scale(), y_pt * scale()});
  }

  // Gives the whole history as one flat list. Tests take a count before an action and compare it
  // after, or compare the full list, so repeated calls must start from the first message again.
  std::vector<InputEvent> received() const {
    auto messages = inbox_->messages();
    // Messages may not lie in the inbox in sending order, so they are put back in sequence before
    // their events are joined; within a message the order is kept.
    std::ranges::sort(messages, {}, &peer::InputMessage::seq);
    std::vector<InputEvent> events;
    for (const auto& m : messages) events.insert(events.end(), m.events.begin(), m.events.end());
    // ReleaseAll is left out so that tests can compare with an exact list, or expect an empty one,
    // whether or not the stream sent it.
    std::erase_if(events, [](const InputEvent& e) { return e.is<InputEvent::ReleaseAll>(); });
    return events;
  }
  // True for a press or a release, so it also catches a lone release that slipped through.
  bool host_got_a_button() const {
    return std::ranges::any_of(received(), [](const InputEvent& e) { return e.is<InputEvent::MouseButton>(); });
  }

  // Moves the pointer near the left edge at mid height and waits for handle_shown to reach 1, the
  // bar fully out. A failed assertion here leaves this helper but not the calling test.
  void bring_bar_out() {
    move_to(20, height_pt() / 2);
    ASSERT_TRUE(turn_until([&] { return overlay().handle_shown == 1; })) << overlay().handle_shown;
    settle();
  }

  // Where the last pass drew the control.
  render::RectPt where(DrawKind kind, const std::string& text) {
    // Without the clear, a rectangle from an earlier pass would match at once, and the caller
    // would aim at a place the control may have left.
    recorder_.clear();
    // Asks for a new pass even if nothing else has changed; the recorder is empty now and needs
    // one to fill it.
    overlay().redraw = true;
    (void)turn_until([&] { return recorder_.find(kind, text).has_value(); });
    // The wait's result is dropped because this lookup decides. On failure the test is marked
    // failed and the caller gets a default rectangle, so callers go on with meaningless
    // coordinates.
    const auto found = recorder_.find(kind, text);
    EXPECT_TRUE(found) << text;
    return found ? found->rect : render::RectPt{};
  }

  // The cast is to a reference, so it throws std::bad_cast if the presenter runs on another kind
  // of device.
  const platform::gl::CapturedFrame& last_frame() {
    return dynamic_cast<platform::gl::GlDevice&>(stream_->presenter()->device()).last_frame();
  }
  // The window's pixel under a point, as red, green, blue.
  std::array<int, 3> pixel(float x_pt, float y_pt) {
    const auto& frame = last_frame();
    // Points become pixels by the window's scale, cut down to whole numbers: 100.5 points at scale
    // 2 is pixel 201.
    const auto x = uint32_t(x_pt * scale());
    const auto y = uint32_t(y_pt * scale());
    EXPECT_LT(x, frame.width);
    EXPECT_LT(y, frame.height);
    // The EXPECT lines above report but do not stop, so this return is what keeps frame.at within
    // the picture. The caller then gets black.
    if (x >= frame.width || y >= frame.height) return {};
    const uint8_t* px = frame.at(x, y);
    // The frame stores blue first, so the bytes are swapped to give red, green, blue.
    return {px[2], px[1], px[0]};
  }

  // Keeps what has been drawn until where() clears it; the menu tests also look in it directly.
  render::DrawRecorder recorder_;
};

TEST_F(OverlayStreamTest, ATapInTheHandleZoneHoldsTheBarOutForThreeSecondsAndTheHostGetsNothing) {
  start();
  // A fatal assertion inside start() returns from start() alone, so the test has to stop itself
  // here before it touches the stream.
  ASSERT_FALSE(HasFatalFailure());
  // The two clock readings enclose the tap. Its deadline is the moment of the tap plus three
  // seconds, so it must lie between before + 3s and after + 3s, with no tolerance to guess.
  const auto before = std::chrono::steady_clock::now();
  tap(7, 10, height_pt() / 2 + 100);
  const auto after = std::chrono::steady_clock::now();
  // Checked with no turn in between: the hold is set while the touch is being handled, not by a
  // later pass.
  ASSERT_TRUE(overlay().handle_hold_until);
  EXPECT_GE(*overlay().handle_hold_until, before + 3s);
  EXPECT_LE(*overlay().handle_hold_until, after + 3s);
  EXPECT_FALSE(overlay().bar_armed) << "the bar was hidden when the finger came down";
  ASSERT_TRUE(turn_until([&] { return overlay().handle_shown == 1; }));
  // There is nothing to wait for when the host should get nothing, so the stream is left to settle
  // first; an event still on its way would otherwise be missed.
  settle();
  EXPECT_TRUE(received().empty()) << ::testing::PrintToString(received());
}

TEST_F(OverlayStreamTest, TheMenuButtonOpensTheMenuAndATapOutsideClosesItWithoutTheHost) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  bring_bar_out();
  const auto menu = where(DrawKind::Button, overlay::texts::kMenuHover);
  move_to(menu.cx(), menu.cy());
  button(true);
  button(false);
  ASSERT_TRUE(turn_until([&] { return overlay().menu_open; }));
  // The menu may already be in the recorder from the pass that opened it; if not, where() forces
  // another. The width test fails on the empty rectangle where() returns when it finds nothing.
  EXPECT_TRUE(recorder_.find(DrawKind::Window, "##menu") || where(DrawKind::Window, "##menu").width() > 0);
  // A corner the menu leaves free (in this small window it covers most).
  const float w = float(stream_->window()->point_size().width);
  std::optional<std::pair<float, float>> outside;
  // Candidates lie 2 points inside the top and bottom edges. The left ones stand at x = 30,
  // further in than the 20 points that bring the bar out. The last free corner wins.
  for (auto [x, y] : {std::pair{w - 2, 2.0f}, {w - 2, height_pt() - 2}, {30.0f, 2.0f}, {30.0f, height_pt() - 2}})
    if (!overlay().in_occupied(x, y)) outside = std::pair{x, y};
  ASSERT_TRUE(outside) << "the menu covers the whole window";
  settle();
  // Earlier pointer moves may have reached the host legitimately, so the tap is judged by the
  // count not growing rather than by an empty list.
  const size_t before = received().size();
  tap(9, outside->first, outside->second);
  // Closing happens while the tap is handled; no turn is needed.
  EXPECT_FALSE(overlay().menu_open);
  settle();
  EXPECT_EQ(received().size(), before) << "the tap went to the overlay: " << ::testing::PrintToString(received());
  EXPECT_FALSE(host_got_a_button()) << ::testing::PrintToString(received());
}

TEST_F(OverlayStreamTest, AClickOnThePictureWithTheMenuClosedReachesTheHost) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  move_to(320, 180);
  button(true);
  button(false);
  ASSERT_TRUE(turn_until([&] {
    // One event for the press and one for the release; a smaller count means one of them was held
    // back.
    return std::ranges::count_if(received(), [](const InputEvent& e) { return e.is<InputEvent::MouseButton>(); }) ==
           2;
  })) << ::testing::PrintToString(received());
  EXPECT_FALSE(overlay().menu_open);
}

TEST_F(OverlayStreamTest, APressAndReleaseBetweenTwoPassesStillOpenTheMenu) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  bring_bar_out();
  const auto menu = where(DrawKind::Button, overlay::texts::kMenuHover);
  // No turn between the move, the press and the release.
  move_to(menu.cx(), menu.cy());
  // An overlay that looked at the button's state just once per pass would find it up again and
  // miss the click, so both changes have to be kept until the next pass.
  button(true);
  button(false);
  ASSERT_TRUE(turn_until([&] { return overlay().menu_open; }));
  settle();
  EXPECT_FALSE(host_got_a_button());
}

// With the menu open, the pointer goes over the menu or the picture beside
// it, and may press there.
struct MenuOpenCase {
  const char* name;
  bool over_menu;
  bool press;
  // Whether the move that begins the case must show up at the host.
  bool host_pointer_follows;
  bool menu_stays_open;
};
// GoogleTest calls this to show the parameter; without it the struct would be printed as raw
// bytes.
void PrintTo(const MenuOpenCase& c, std::ostream* out) { *out << c.name; }

class OverlayMenuOpenTest : public OverlayStreamTest, public ::testing::WithParamInterface<MenuOpenCase> {};

// Moves the pointer, optionally presses, then compares the host's events and the menu's state with
// the case. No case may let a button press through.
TEST_P(OverlayMenuOpenTest, ThePointerReachesTheHostOnlyOutsideTheMenuAndAPressThereOnlyClosesIt) {
  const MenuOpenCase& c = GetParam();
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Opened by its field rather than through the bar, so no earlier click can disturb the counts.
  overlay().menu_open = true;
  const auto menu = where(DrawKind::Window, "##menu");
  // The routing of events goes by the occupied rectangles, so the test waits until these cover the
  // menu's middle before choosing a free corner or sending anything.
  ASSERT_TRUE(turn_until([&] { return overlay().in_occupied(menu.cx(), menu.cy()); }));
  std::optional<std::pair<float, float>> beside;
  const float w = float(stream_->window()->point_size().width);
  for (auto [x, y] : {std::pair{w - 2, 2.0f}, {w - 2, height_pt() - 2}, {30.0f, 2.0f}, {30.0f, height_pt() - 2}})
    if (!overlay().in_occupied(x, y)) beside = std::pair{x, y};
  ASSERT_TRUE(beside) << "the menu covers the whole window";
  auto host_moves = [&] {
    return std::ranges::count_if(received(), [](const InputEvent& e) { return e.is<InputEvent::MouseMove>(); });
  };
  settle();
  // Taken after settling, so moves that are still under way do not count as the case's own.
  const auto moves_before = host_moves();

  if (c.over_menu) {
    move_to(menu.cx(), menu.cy());
  } else {
    move_to(beside->first, beside->second);
  }
  // Settling between press and release lets passes run while the button is held, unlike the click
  // tests above.
  if (c.press) button(true);
  settle();
  if (c.press) button(false);
  settle();

  // An expected move can be waited for; an unexpected one can only be looked for after the
  // settling above, by an unchanged count.
  if (c.host_pointer_follows) {
    EXPECT_TRUE(turn_until([&] { return host_moves() > moves_before; })) << ::testing::PrintToString(received());
  } else {
    EXPECT_EQ(host_moves(), moves_before) << ::testing::PrintToString(received());
  }
  EXPECT_EQ(overlay().menu_open, c.menu_stays_open);
  EXPECT_FALSE(std::ranges::any_of(received(), [](const InputEvent& e) {
    // Only presses are refused here; a release without its press would pass this check.
    const auto* b = e.get_if<InputEvent::MouseButton>();
    return b && b->down;
  })) << "a press reached the host: " << ::testing::PrintToString(received());
}

// A press beside the menu still lets its move reach the host; the press itself is spent on closing
// the menu. The case names serve as test names, so they must hold letters and digits without
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Pointer, OverlayMenuOpenTest,
    ::testing::Values(MenuOpenCase{"AMoveBesideTheMenu", false, false, true, true},
                      MenuOpenCase{"AMoveOverTheMenu", true, false, false, true},
                      MenuOpenCase{"APressBesideTheMenu", false, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OverlayStreamTest, TheWindowShowsTheMenusFillOverThePictureAndTheBlueGrip) {
  // The key row along the bottom and the HUD shown at connection would lie
  // over the menu's sampled fill in this small window.
  overlay::Prefs prefs;
  // These are written to the data directory before start(), so that the stream begins with them.
  prefs.hud.mode = overlay::HudMode::Off;
  prefs.key_row = overlay::KeyRow::Never;
  const auto dir = identity::data_dir();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(overlay::write_prefs(prefs, *dir));
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The hidden bar's grip, 2.5 points in from the 5 points left on screen.
  overlay().redraw = true;
  // Pixels can be read once a frame has been captured; an empty one would put each point out of
  // bounds.
  ASSERT_TRUE(turn_until([&] { return !last_frame().bgra.empty() && presented() >= 3; }));
  const auto grip = where(DrawKind::Line, "prise");
  (void)turn_until([&] { return presented() >= 5; });
  const auto blue = pixel(grip.cx(), grip.cy());
  EXPECT_GT(blue[2], 180) << blue[0] << "," << blue[1] << "," << blue[2];
  // The distance from red rules out a pale grip: white, 255 in each channel, passes the first
  // check but fails here, since 255 is not above 335.
  EXPECT_GT(blue[2], blue[0] + 80) << blue[0] << "," << blue[1] << "," << blue[2];

  // The modifiers must be known before the key arrives, as the shortcut is the combination. The
  // menu is open as soon as the key press has been handled.
  send(platform::ModifiersChanged{{.shift = true, .ctrl = true, .alt = true}});
  send(platform::KeyboardInput{.usage = 0x10, .pressed = true});
  ASSERT_TRUE(overlay().menu_open);
  // Key and modifiers are let go again, so nothing stays held for the rest of the test.
  send(platform::KeyboardInput{.usage = 0x10, .pressed = false});
  send(platform::ModifiersChanged{});
  const auto window = where(DrawKind::Window, "##menu");
  // Once the menu has faded in and a picture came after.
  ASSERT_TRUE(turn_until([&] {
    // Looked up again on each turn, since the colour changes from pass to pass during the fade;
    // alpha 240 marks its end.
    const auto menu = recorder_.find(DrawKind::Window, "##menu");
    return menu && menu->colour.a == 240;
  }));
  // The recorder knows of the finished menu before the window need show it, so two more pictures
  // are awaited before pixels are read.
  const auto shown = presented() + 2;
  (void)turn_until([&] { return presented() >= shown; });
  // In the empty page, away from any text.
  const auto fill = pixel(window.x0 + 350, window.y1 - 30);
  // At alpha 240 of 255, ordinary blending lets through about 15 levels of even a white picture,
  // so a dark fill stays under 40 whatever lies beneath.
  for (int c : fill) EXPECT_LT(c, 40) << fill[0] << "," << fill[1] << "," << fill[2];
  EXPECT_GE(fill[2], fill[0]) << "the menu's dark blue";
}

TEST_F(OverlayStreamTest, TypedTextIsFollowedByTheReleaseOfTheOneShotModifiers) {
  ScopedHwKeyboard keyboard(false);  // the device's own keyboard types text
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Sets Shift as if it had been tapped on the overlay for the next input.
  overlay().one_shot_mods[overlay::kShift] = true;
  send(platform::KeyboardInput{.pressed = true, .text = "é"});
  // The text travels as its code point, 0xE9 for é, and the Shift release must follow it. The
  // whole list is compared, so an extra event or the reverse order fails.
  const std::vector<InputEvent> want = {InputEvent::Text{0xE9}, InputEvent::Key{0x2A, false, false}};
  ASSERT_TRUE(turn_until([&] { return received().size() >= 2; })) << ::testing::PrintToString(received());
  EXPECT_EQ(received(), want);
  EXPECT_FALSE(overlay().one_shot_mods[overlay::kShift]);
}

// ---- Actions

class OverlayActionTest : public OverlayStreamTest {};

TEST_F(OverlayActionTest, OnScreenPadEventsTakeTheFirstSlotNoControllerHoldsAndKeepIt) {
  pads_.plug();
  pads_.plug();
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Waiting for index 1 means both controllers are seated in slots 0 and 1, which makes 2 the
  // first free one.
  ASSERT_TRUE(turn_until([&] { return stream_->gamepads() && stream_->gamepads()->slots()[1]; }));
  // The overlay writes a placeholder slot; on_menu has to put the real one in both events before
  // they go to the host.
  overlay::Action pad = overlay::Action::Input{{InputEvent::Pad{overlay::kOnScreenPadSlot, {.buttons = 0x1000}},
                                                InputEvent::PadRemoved{overlay::kOnScreenPadSlot}}};
  stream_->on_menu(*loop_, pad);
  EXPECT_EQ(stream_->on_screen_pad_slot(), 2);
  ASSERT_TRUE(turn_until([&] {
    return std::ranges::count(received(), InputEvent{InputEvent::PadRemoved{2}}) == 1;
  })) << ::testing::PrintToString(received());
  // The removal comes after the pad event in the same action, so once it has arrived this one can
  // be counted without waiting.
  EXPECT_EQ(std::ranges::count(received(), InputEvent{InputEvent::Pad{2, {.buttons = 0x1000}}}), 1);
  // A controller plugged in later takes another slot.
  pads_.plug();
  // The new controller skips slot 2 and lands in 3, although the on-screen pad has already been
  // removed: the reservation outlives the pad.
  ASSERT_TRUE(turn_until([&] { return stream_->gamepads()->slots()[3].has_value(); }));
  EXPECT_FALSE(stream_->gamepads()->slots()[2]);
  EXPECT_EQ(stream_->on_screen_pad_slot(), 2);
}

TEST_F(OverlayActionTest, WithFourControllersTheOnScreenPadUsesSlotFour) {
  for (int i = 0; i < 4; ++i) pads_.plug();
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return stream_->gamepads() && stream_->gamepads()->slots()[3]; }));
  // Slots 0 to 3 are taken, leaving 4. A removal alone is enough to make the stream choose the
  // slot.
  stream_->on_menu(*loop_, overlay::Action::Input{{InputEvent::PadRemoved{overlay::kOnScreenPadSlot}}});
  EXPECT_EQ(stream_->on_screen_pad_slot(), 4);
}

// The overlay's pad events and the macros' go to one slot, whichever asks
// first and whatever the controllers do after: each used to keep a slot of
// its own, the macros' neither kept when it was 4 nor kept free of a
// controller plugged in later.
struct SlotCase {
  const char* name;
  int plugged;        // controllers before the stream
  bool macros_first;  // the macros ask for the slot before the overlay's pad
  bool plug_after;    // one more controller plugged in between
  bool unplug_after;  // the first controller unplugged in between
  // The slot both sides must end up with.
  uint8_t slot;
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class SharedPadSlot : public OverlayStreamTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SharedPadSlot, TheOverlaysPadAndTheMacrosShareOneSlotKeptForTheStream) {
  const SlotCase& c = GetParam();
  std::vector<platform::ControllerId> ids;
  for (int i = 0; i < c.plugged; ++i) ids.push_back(pads_.plug());
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The last controller's slot being filled shows that they are all seated. The index needs at
  // least one controller in the case.
  ASSERT_TRUE(turn_until([&] { return stream_->gamepads() && stream_->gamepads()->slots()[c.plugged - 1]; }));
  const overlay::Action pad = overlay::Action::Input{{InputEvent::Pad{overlay::kOnScreenPadSlot, {}}}};
  // on_screen_slot() is the macros' way of asking, on_menu the overlay's. The case decides which
  // comes first; the other follows after the controllers have changed.
  if (c.macros_first)
    EXPECT_EQ(stream_->on_screen_slot(), c.slot);
  else
    stream_->on_menu(*loop_, pad);
  if (c.plug_after) {
    pads_.plug();
    // The cases that plug one more start with two: slots 0 and 1 are held and 2 is reserved, so
    // the newcomer must appear in 3.
    ASSERT_TRUE(turn_until([&] { return stream_->gamepads()->slots()[3].has_value(); }));
    EXPECT_FALSE(stream_->gamepads()->slots()[c.slot]) << "the controller took the pad's slot";
  }
  if (c.unplug_after) {
    pads_.unplug(ids.front());
    // With slot 0 empty, a fresh search would give 0 instead of 4, so the later request shows
    // whether the first choice was kept.
    ASSERT_TRUE(turn_until([&] { return !stream_->gamepads()->slots()[0].has_value(); }));
  }
  if (c.macros_first)
    stream_->on_menu(*loop_, pad);
  else
    EXPECT_EQ(stream_->on_screen_slot(), c.slot);
  EXPECT_EQ(stream_->on_screen_pad_slot(), c.slot);
}

// The case names contain spaces and commas, which test names may not, so the names are built from
// the order and the index: Macros0, Pad1, Macros2, Pad3.
INSTANTIATE_TEST_SUITE_P(
    Orders, SharedPadSlot,
    ::testing::Values(SlotCase{"macros first, a controller plugged after", 2, true, true, false, 2},
                      SlotCase{"pad first, a controller plugged after", 2, false, true, false, 2},
                      SlotCase{"macros first on slot 4, a controller gone after", 4, true, false, true, 4},
                      SlotCase{"pad first on slot 4, a controller gone after", 4, false, false, true, 4}),
    [](const auto& info) { return std::string(info.param.macros_first ? "Macros" : "Pad") + std::to_string(info.index); });

TEST_F(OverlayActionTest, ConfigAndSettingsLevelStoreTheChoicesWhereTheLevelSays) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  StdoutCapture out;
  const auto& net = *stream_->net();
  // Reads the stored profiles afresh at each call, so the checks see what was saved. It expects
  // one host, and returns an empty profile when there is none so that the test can go on.
  auto profile = [] {
    const auto all = host_profile::all();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? host_profile::HostProfile{} : all.begin()->second;
  };
  // From the simple level, advanced and per host: advanced turns on, the
  // profile's mark stays as it was.
  stream_->on_menu(*loop_, overlay::Action::SettingsLevel{true, true});
  EXPECT_TRUE(host_profile::Prefs::load().advanced);
  EXPECT_FALSE(profile().own.value_or(false));
  EXPECT_FALSE(overlay().sel.per_host);
  // Device choices in force, then asked again: the profile starts from them.
  auto prefs = host_profile::Prefs::load();
  // Loaded, changed and saved whole, so that the advanced mark stored just before is kept.
  prefs.choices.fps = 90;
  prefs.save();
  stream_->on_menu(*loop_, overlay::Action::SettingsLevel{true, true});
  EXPECT_TRUE(profile().own.value_or(false));
  EXPECT_EQ(profile().choices.fps, 90u);
  EXPECT_TRUE(overlay().sel.per_host);
  // The running session takes over the profile's choices as well as the store.
  EXPECT_EQ(net.choices().fps, 90u);

  // Advanced per host: the profile takes the choices and its mark.
  overlay().sel.fps = 144;
  // The chroma counts as a choice once chroma_chosen is set; with want_444 false it is stored as
  // "420".
  overlay().sel.chroma_chosen = true;
  overlay().sel.want_444 = false;
  stream_->on_menu(*loop_, overlay::Action::Config{});
  EXPECT_EQ(profile().choices.fps, 144u);
  EXPECT_EQ(profile().choices.chroma, "420");
  // Per host, the device's own choice must not be overwritten: it stays at 90 while the profile
  // and the session go to 144.
  EXPECT_EQ(host_profile::Prefs::load().choices.fps, 90u) << "the device's stay";
  EXPECT_EQ(net.choices().fps, 144u);

  // Advanced for the device: stream.json takes every choice.
  overlay().sel.per_host = false;
  overlay().sel.fps = 30;
  stream_->on_menu(*loop_, overlay::Action::Config{});
  EXPECT_EQ(host_profile::Prefs::load().choices.fps, 30u);
  // Left over in the selection from the per-host step, and now stored for the device along with
  // the new rate.
  EXPECT_EQ(host_profile::Prefs::load().choices.chroma, "420");
  EXPECT_NE(out.text().find("menu : réglages avancés, propres à ce host"), std::string::npos) << out.text();
}

TEST_F(OverlayActionTest, EachKindHasItsEffect) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  StdoutCapture out;
  // Empties the host's queue of other control messages. What is taken out is gone, so callers must
  // keep it.
  auto others = [&] {
    std::vector<proto::control::ControlMessage> got;
    while (auto m = host_->router().others().try_recv()) got.push_back(*m);
    return got;
  };
  std::vector<proto::control::ControlMessage> seen;
  // Adds each batch to seen and searches all of it, so a message drained while waiting for another
  // can still be found.
  auto host_saw = [&](auto pred) {
    return turn_until([&] {
      for (auto& m : others()) seen.push_back(m);
      return std::ranges::any_of(seen, pred);
    });
  };

  // Config at the simple level: the request, its line, the resolution and
  // scale into stream.json, the session's choices.
  overlay().sel.resolution = {overlay::ResolutionKind::Fixed, 1280, 720};
  overlay().sel.scale = 50;
  overlay().sel.fps = 120;
  // The request carries just the size; the rate of 120 checked below comes from the overlay's
  // selection, not from this message.
  proto::control::ConfigRequest request;
  request.set_width(1280);
  request.set_height(720);
  stream_->on_menu(*loop_, overlay::Action::Config{request});
  EXPECT_TRUE(host_saw([](const auto& m) { return m.has_config_request() && m.config_request().width() == 1280; }));
  const auto prefs = host_profile::Prefs::load();
  EXPECT_EQ(prefs.choices.resolution, "1280x720");
  EXPECT_EQ(prefs.choices.scale, 50u);
  EXPECT_EQ(prefs.choices.fps, 0u) << "the simple level stores only the size and scale";
  EXPECT_EQ(stream_->net()->choices().fps, 120u);

  // The test host answers display requests itself: a new virtual display,
  // then a request for one it does not have.
  const int displays = host_->displays().displays_size();
  stream_->on_menu(*loop_, overlay::Action::AddDisplay{"1920x1080@60"});
  EXPECT_TRUE(turn_until([&] { return host_->displays().displays_size() == displays + 1; }));
  // The new display is appended, so the old count is its index.
  EXPECT_EQ(host_->displays().displays(displays).width(), 1920u);
  stream_->on_menu(*loop_, overlay::Action::RemoveDisplay{"v2"});
  // The host has no v2, so its display list cannot show the request; the counter can: one for the
  // addition and one for this.
  EXPECT_TRUE(turn_until([&] { return host_->stats().display_requests == 2; }));

  stream_->on_menu(*loop_, overlay::Action::BotModel{"vision"});
  EXPECT_TRUE(turn_until([&] { return host_->stats().model_selections == std::vector<std::string>{"vision"}; }));

  // The stream may ask for keyframes by itself, so the test looks for growth from here and not for
  // an exact number.
  const uint64_t keyframes = host_->stats().keyframe_requests;
  stream_->on_menu(*loop_, overlay::Action::Keyframe{});
  EXPECT_TRUE(turn_until([&] { return host_->stats().keyframe_requests > keyframes; }));

  const bool full = stream_->window()->fullscreen();
  stream_->on_menu(*loop_, overlay::Action::Fullscreen{});
  EXPECT_NE(stream_->window()->fullscreen(), full);
  // Switched back, so the following actions run in the window's first mode.
  stream_->on_menu(*loop_, overlay::Action::Fullscreen{});

  stream_->on_menu(*loop_, overlay::Action::RelativeMouse{true});
  EXPECT_TRUE(stream_->relative_mouse());
  stream_->on_menu(*loop_, overlay::Action::RelativeMouse{false});

  stream_->on_menu(*loop_, overlay::Action::DeviceKeyboard{true});
  EXPECT_TRUE(stream_->window()->text_input());
  stream_->on_menu(*loop_, overlay::Action::DeviceKeyboard{false});
  EXPECT_FALSE(stream_->window()->text_input());

  const bool all = stream_->all_displays();
  stream_->on_menu(*loop_, overlay::Action::AllDisplays{});
  EXPECT_NE(stream_->all_displays(), all);
  // A second toggle restores the earlier state, as with fullscreen.
  stream_->on_menu(*loop_, overlay::Action::AllDisplays{});

  stream_->on_menu(*loop_, overlay::Action::Bench{});
  EXPECT_EQ(stream_->trial_step(), 0u);

  stream_->on_menu(*loop_, overlay::Action::Retest{});

  // The bot's own actions wait for the bot.
  for (overlay::Action a : {overlay::Action{overlay::Action::BotInstruction{"  "}},
                            overlay::Action{overlay::Action::BotPause{}}, overlay::Action{overlay::Action::BotStop{}},
                            overlay::Action{overlay::Action::BotStart{"recette"}}})
    stream_->on_menu(*loop_, a);
  // None of the actions so far may end the stream, including those for a bot that is not there.
  EXPECT_FALSE(stream_->ended());

  // Advanced and per host, from the simple level: advanced turns on, the
  // profile keeps its mark; asked again, the profile gets the device's choices.
  stream_->on_menu(*loop_, overlay::Action::SettingsLevel{true, true});
  EXPECT_TRUE(host_profile::Prefs::load().advanced);
  const auto key = stream_->overlay() ? std::string() : std::string();
  (void)key;
  stream_->on_menu(*loop_, overlay::Action::SettingsLevel{true, true});
  EXPECT_TRUE(overlay().sel.advanced);
  EXPECT_TRUE(overlay().sel.per_host);

  // Kept for last, since it ends the stream the other actions need.
  stream_->on_menu(*loop_, overlay::Action::Disconnect{});
  EXPECT_TRUE(stream_->ended()) << "under the shell the stream is marked to be left";

  const std::string text = out.text();
  // Each line is searched for anywhere in the captured output, so their order and any other lines
  // between them do not matter.
  for (const char* line : {"menu : réglage demandé ConfigRequest", "menu : écran virtuel 1920x1080@60 demandé au host",
                           "menu : retrait de l'écran v2 demandé au host", "menu : test de débit relancé",
                           "menu : réglages avancés, de l'appareil", "menu : réglages avancés, propres à ce host"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
}

}  // namespace
}  // namespace varnel::client
