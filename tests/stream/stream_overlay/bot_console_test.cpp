// The bot console inside a stream: its fill as the window shows it, keys
// typed in its instruction field, which go to the field and never to the
// host, quick shortcuts in it, and the window's cursor over the field and
// back over the picture.
#include <SDL.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "overlay/bot_texts.h"
#include "peer/host_facts.h"
#include "peer/reliable_host.h"
#include "platform/linux/gl_device.h"
#include "stream/stream.h"
#include "stream/stream/recording_cursor.h"
#include "stream/stream/stream_fixture.h"

namespace varnel::client {
namespace {

using input::InputEvent;
using render::DrawKind;

class BotConsoleStreamTest : public stream_test::StreamFixture {
 protected:
  BotConsoleStreamTest() : StreamFixture("varnel-bot-console") {}

  void start() {
    start_with({.bot = "while true do wait(20) end", .cursor = cursor_, .keep_frames = true});
  }

  overlay::Overlay& overlay() { return *stream_->overlay(); }
  double scale() const { return stream_->window()->scale_factor(); }

  render::RectPt where(DrawKind kind, const std::string& text) {
    recorder_.clear();
    overlay().redraw = true;
    (void)turn_until([&] { return recorder_.find(kind, text).has_value(); });
    const auto found = recorder_.find(kind, text);
    EXPECT_TRUE(found) << text;
    return found ? found->rect : render::RectPt{};
  }

  std::vector<InputEvent> keys() const {
    std::vector<InputEvent> out;
    for (const auto& m : inbox_->messages())
      for (const auto& e : m.events)
        if (e.is<InputEvent::Key>() || e.is<InputEvent::Text>()) out.push_back(e);
    return out;
  }

  // A few turns of the loop, for anything that should not happen to show:
  // counted, so that a busy machine runs as many as a quiet one.
  void settle() {
    for (int turn = 0; turn < 10 && loop_->run_turn(*dispatch_); ++turn) {
    }
  }

  // A click with the pointer resting there, and keys typed right after it
  // (lower-case letters and spaces), all before one turn, as a busy machine
  // hands them over: each key's press, its text, its release.
  void click_and_type(float x_pt, float y_pt, const std::string& text) {
    move_to(x_pt, y_pt);
    settle();
    send(platform::MouseInput{platform::MouseButton::Left, true});
    send(platform::MouseInput{platform::MouseButton::Left, false});
    for (const char c : text) {
      const auto usage = uint16_t(c == ' ' ? 0x2C : 0x04 + (c - 'a'));
      send(platform::KeyboardInput{.usage = usage, .pressed = true});
      send(platform::KeyboardInput{.pressed = true, .text = std::string(1, c)});
      send(platform::KeyboardInput{.usage = usage, .pressed = false});
    }
  }

  // Window pixels of point (x, y).
  void move_to(float x_pt, float y_pt) { send(platform::CursorMoved{x_pt * scale(), y_pt * scale()}); }
  void click_at(float x_pt, float y_pt) {
    move_to(x_pt, y_pt);
    send(platform::MouseInput{platform::MouseButton::Left, true});
    send(platform::MouseInput{platform::MouseButton::Left, false});
  }
  void focus_field() {
    const auto field = where(DrawKind::Field, overlay::texts::kBotHint);
    click_at(field.cx(), field.cy());
    ASSERT_TRUE(turn_until([&] { return overlay().bot_field_focused; }));
  }

  // Queued in SDL as the window system would queue them, all before the
  // next turn takes any.
  void system_types(SDL_Scancode key, uint16_t mods, const char* text = nullptr) {
    SDL_Event press{};
    press.type = SDL_KEYDOWN;
    press.key.windowID = stream_->window()->id();
    press.key.keysym.scancode = key;
    press.key.keysym.mod = mods;
    ASSERT_EQ(SDL_PushEvent(&press), 1);
    if (text != nullptr) {
      SDL_Event typed{};
      typed.type = SDL_TEXTINPUT;
      typed.text.windowID = stream_->window()->id();
      std::snprintf(typed.text.text, sizeof typed.text.text, "%s", text);
      ASSERT_EQ(SDL_PushEvent(&typed), 1);
    }
    SDL_Event release = press;
    release.type = SDL_KEYUP;
    ASSERT_EQ(SDL_PushEvent(&release), 1);
  }
  void system_changes_mods(SDL_Scancode key, bool pressed, uint16_t mods_after) {
    SDL_Event event{};
    event.type = pressed ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.windowID = stream_->window()->id();
    event.key.keysym.scancode = key;
    event.key.keysym.mod = mods_after;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
  }

  render::DrawRecorder recorder_;
  std::shared_ptr<stream_test::CursorCalls> cursor_ = std::make_shared<stream_test::CursorCalls>();
};

TEST_F(BotConsoleStreamTest, ItsFillShowsInPlaceOverThePicture) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto window = where(DrawKind::Window, "##bot");
  const auto shown = presented() + 3;
  (void)turn_until([&] { return presented() >= shown; });
  const auto& frame = dynamic_cast<platform::gl::GlDevice&>(stream_->presenter()->device()).last_frame();
  // In the left margin, halfway down: the fill (8, 12, 17 at 215 of 255)
  // over the picture leaves at most 8 + 40 of each channel.
  const auto x = uint32_t((window.x0 + 5) * scale());
  const auto y = uint32_t(window.cy() * scale());
  ASSERT_LT(x, frame.width);
  ASSERT_LT(y, frame.height);
  const uint8_t* px = frame.at(x, y);
  for (int c : {px[0], px[1], px[2]}) EXPECT_LE(c, 50) << int(px[2]) << "," << int(px[1]) << "," << int(px[0]);
}

TEST_F(BotConsoleStreamTest, KeysTypedInTheFocusedFieldNeverReachTheHost) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto field = where(DrawKind::Field, overlay::texts::kBotHint);
  send(platform::CursorMoved{field.cx() * scale(), field.cy() * scale()});
  send(platform::MouseInput{platform::MouseButton::Left, true});
  send(platform::MouseInput{platform::MouseButton::Left, false});
  ASSERT_TRUE(turn_until([&] { return overlay().bot_field_focused; }));
  send(platform::KeyboardInput{.usage = 0x04, .pressed = true});
  send(platform::KeyboardInput{.pressed = true, .text = "a"});
  send(platform::KeyboardInput{.usage = 0x04, .pressed = false});
  ASSERT_TRUE(turn_until([&] { return overlay().bot_instruction == "a"; })) << overlay().bot_instruction;
  // A press on the picture takes the focus away; keys go to the host again.
  send(platform::CursorMoved{600 * scale(), 200 * scale()});
  send(platform::MouseInput{platform::MouseButton::Left, true});
  send(platform::MouseInput{platform::MouseButton::Left, false});
  ASSERT_TRUE(turn_until([&] { return !overlay().bot_field_focused; }));
  EXPECT_TRUE(keys().empty()) << ::testing::PrintToString(keys());
  send(platform::KeyboardInput{.usage = 0x05, .pressed = true});
  send(platform::KeyboardInput{.usage = 0x05, .pressed = false});
  EXPECT_TRUE(turn_until([&] { return !keys().empty(); }));
}

TEST_F(BotConsoleStreamTest, KeysTypedRightAfterTheClickThatFocusesTheFieldGoIntoItAndNeverToTheHost) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto field = where(DrawKind::Field, overlay::texts::kBotHint);
  click_and_type(field.cx(), field.cy(), "va au nord");
  EXPECT_TRUE(turn_until([&] { return overlay().bot_instruction == "va au nord"; })) << overlay().bot_instruction;
  EXPECT_TRUE(overlay().bot_field_focused);
  settle();
  EXPECT_TRUE(keys().empty()) << ::testing::PrintToString(keys());
}

TEST_F(BotConsoleStreamTest, KeysTypedRightAfterAClickFromOneFieldToAnotherGoIntoTheSecond) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Wide enough for the console to stay beside the open menu.
  stream_->window()->request_size({1600, 900});
  ASSERT_TRUE(turn_until([&] { return stream_->window()->point_size().width == 1600; }));
  overlay().menu_open = true;
  overlay().page = overlay::kMacrosPage;
  overlay().narrow_list = false;
  (void)where(DrawKind::Window, "##menu");
  ASSERT_TRUE(overlay().bot_bounds) << "the console stands beside the menu";
  const auto add = where(DrawKind::Button, "+ Nouvelle macro");
  click_at(add.cx(), add.cy());
  ASSERT_TRUE(turn_until([&] { return overlay().macros().editor.has_value(); }));
  const auto console = where(DrawKind::Field, overlay::texts::kBotHint);
  const auto name = where(DrawKind::Button, "macro-nom");
  auto macro_name = [&] { return overlay().macros().editor ? overlay().macros().editor->name : "(no editor)"; };

  click_and_type(console.cx(), console.cy(), "x");
  ASSERT_TRUE(turn_until([&] { return overlay().bot_instruction == "x"; })) << overlay().bot_instruction;
  // Right of the proposed name, where the caret goes to its end.
  click_and_type(name.x1 - 10, name.cy(), " tir");
  EXPECT_TRUE(turn_until([&] { return macro_name() == "Macro 1 tir"; })) << macro_name();
  click_and_type(console.cx(), console.cy(), "va");
  EXPECT_TRUE(turn_until([&] { return overlay().bot_instruction == "xva"; })) << overlay().bot_instruction;
  settle();
  EXPECT_EQ(macro_name(), "Macro 1 tir");
  EXPECT_TRUE(keys().empty()) << ::testing::PrintToString(keys());
}

TEST_F(BotConsoleStreamTest, OneEscapeClosesTheMenuEveryTimeAndNothingOfItReachesTheHost) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  constexpr uint16_t kEscape = 0x29;
  constexpr uint16_t kM = 0x10;
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE(time);
    send(platform::ModifiersChanged{{.shift = true, .ctrl = true, .alt = true}});
    send(platform::KeyboardInput{.usage = kM, .pressed = true});
    send(platform::KeyboardInput{.usage = kM, .pressed = false});
    send(platform::ModifiersChanged{});
    ASSERT_TRUE(turn_until([&] { return overlay().menu_open; }));
    settle();
    send(platform::KeyboardInput{.usage = kEscape, .pressed = true});
    EXPECT_TRUE(turn_until([&] { return !overlay().menu_open; })) << "Escape held down";
    settle();
    send(platform::KeyboardInput{.usage = kEscape, .pressed = false});
    settle();
    EXPECT_FALSE(overlay().menu_open);
  }
  EXPECT_TRUE(keys().empty()) << ::testing::PrintToString(keys());
}

TEST_F(BotConsoleStreamTest, AQuickCtrlASelectsTheWholeInstructionInsteadOfTypingAnA) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  focus_field();
  ASSERT_FALSE(HasFatalFailure());
  for (auto [key, text] : {std::pair{SDL_SCANCODE_A, "a"}, {SDL_SCANCODE_B, "b"}, {SDL_SCANCODE_C, "c"}})
    system_types(key, KMOD_NONE, text);
  ASSERT_TRUE(turn_until([&] { return overlay().bot_instruction == "abc"; })) << overlay().bot_instruction;
  // Ctrl down, A down and up with its text, Ctrl up: all queued before the
  // loop takes any, as synthetic input sends them.
  system_changes_mods(SDL_SCANCODE_LCTRL, true, KMOD_LCTRL);
  system_types(SDL_SCANCODE_A, KMOD_LCTRL, "a");
  system_changes_mods(SDL_SCANCODE_LCTRL, false, KMOD_NONE);
  system_types(SDL_SCANCODE_X, KMOD_NONE, "x");
  EXPECT_TRUE(turn_until([&] { return overlay().bot_instruction == "x"; })) << overlay().bot_instruction;
  EXPECT_TRUE(keys().empty()) << ::testing::PrintToString(keys());
}

TEST_F(BotConsoleStreamTest, OverTheFieldThePointerIsAnIBeamAndBackOnThePictureTheHostsCursorHiddenOrNot) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  peer::CursorImage shape;
  shape.shape_id = 7;
  shape.rgba.assign(size_t(shape.width) * shape.height * 4, 200);
  auto parts = peer::cursor_shape_payloads(shape);
  ASSERT_TRUE(parts) << parts.error().one_line();
  for (const auto& part : *parts) ASSERT_TRUE(host_->host().send_payload(part));
  const auto field = where(DrawKind::Field, overlay::texts::kBotHint);
  // A point of the picture that no control of the overlay covers.
  const auto& config = *stream_->frames().config();
  const auto placed = stream_->presenter()->placed(config.width(), config.height());
  const float picture_x = float(placed.rect.left + placed.rect.width() / 2) / float(scale());
  const float picture_y = float(placed.rect.top + placed.rect.height() / 3) / float(scale());
  ASSERT_FALSE(overlay().in_occupied(picture_x, picture_y));
  const std::string ibeam = stream_test::said_system(platform::SystemCursor::TextInput);
  auto host_look = [&] { return cursor_->look().starts_with("image "); };

  for (bool host_shows : {true, false}) {
    SCOPED_TRACE(host_shows ? "the host shows its cursor" : "the host hides its cursor");
    ASSERT_TRUE(host_->host().send_payload(peer::cursor_state_payload(7, 100, 100, 1920, 1080, host_shows)));
    move_to(picture_x, picture_y);
    ASSERT_TRUE(turn_until([&] { return host_look() && cursor_->shown() == host_shows; }))
        << ::testing::PrintToString(cursor_->said);

    move_to(field.cx(), field.cy());
    ASSERT_TRUE(turn_until([&] { return cursor_->look() == ibeam && cursor_->shown(); }))
        << ::testing::PrintToString(cursor_->said);

    move_to(picture_x, picture_y);
    ASSERT_TRUE(turn_until([&] { return host_look() && cursor_->shown() == host_shows; }))
        << ::testing::PrintToString(cursor_->said);
    // And so it stays over the turns that follow.
    const size_t calls = cursor_->said.size();
    settle();
    EXPECT_EQ(cursor_->said.size(), calls) << ::testing::PrintToString(cursor_->said);
  }
}

TEST_F(BotConsoleStreamTest, APressThatClosesTheMenuAlsoTakesTheFocusFromTheField) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Wide enough for the console to stay beside the open menu.
  stream_->window()->request_size({1600, 900});
  ASSERT_TRUE(turn_until([&] { return stream_->window()->point_size().width == 1600; }));
  overlay().menu_open = true;
  (void)where(DrawKind::Window, "##menu");
  ASSERT_TRUE(overlay().bot_bounds) << "the console stands beside the menu";
  // The field is given the focus with the menu open.
  const auto field = where(DrawKind::Field, overlay::texts::kBotHint);
  send(platform::CursorMoved{field.cx() * scale(), field.cy() * scale()});
  send(platform::MouseInput{platform::MouseButton::Left, true});
  send(platform::MouseInput{platform::MouseButton::Left, false});
  ASSERT_TRUE(turn_until([&] { return overlay().bot_field_focused; }));
  send(platform::CursorMoved{1500 * scale(), 200 * scale()});
  send(platform::MouseInput{platform::MouseButton::Left, true});
  send(platform::MouseInput{platform::MouseButton::Left, false});
  EXPECT_FALSE(overlay().menu_open);
  EXPECT_TRUE(turn_until([&] { return !overlay().bot_field_focused && !overlay().bot_keyboard; }));
}

}  // namespace
}  // namespace varnel::client
