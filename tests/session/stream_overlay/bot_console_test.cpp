// The bot console inside a stream: its fill as the window shows it, and keys
// typed in its instruction field, which go to the field and never to the host.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "overlay/bot_texts.h"
#include "peer/reliable_host.h"
#include "platform/linux/gl_device.h"
#include "session/stream.h"
#include "session/stream/stream_fixture.h"

namespace varnel::client {
namespace {

using input::InputEvent;
using render::DrawKind;

class BotConsoleStreamTest : public stream_test::StreamFixture {
 protected:
  BotConsoleStreamTest() : StreamFixture("varnel-bot-console") {}

  // The order matters. The stream goes first, while the inbox and the host it talks to still
  // exist. The inbox is attached to that host, so it goes before the base class cleans up.
  void TearDown() override {
    release_stream();
    inbox_.reset();
    StreamFixture::TearDown();
  }

  // A failed ASSERT leaves only the function it stands in. That is why HasFatalFailure is checked
  // after each helper here, and again in each test after start().
  void start() {
    start_host();
    ASSERT_FALSE(HasFatalFailure());
    // Attached before the stream starts, so the inbox is already listening when the first input
    // could arrive.
    inbox_ = peer::ReliableHost::attach(host_->host());
    const auto recipe = home_->path() / "recette.lua";
    // The script loops forever, so the recipe does not finish by itself during a test. The
    // temporary stream closes the file at the end of this statement, before the session is given
    // its path.
    std::ofstream(recipe) << "while true do wait(20) end";
    auto opts = session_test::quick_opts();
    opts.bot = recipe;
    StreamSetup setup;
    setup.limits = session_test::patient_limits();
    start_stream(opts, std::move(setup));
    ASSERT_FALSE(HasFatalFailure());
    // Waits for a configured stream and a first picture, so that the tests act on a running
    // session.
    ASSERT_TRUE(turn_until([&] { return stream_->frames().config() && presented() >= 1; }));
    auto* gl = dynamic_cast<platform::gl::GlDevice*>(&stream_->presenter()->device());
    ASSERT_NE(gl, nullptr);
    // Must be on before the picture is read back through last_frame().
    gl->keep_frames(true);
    send(platform::Focused{true});
  }

  overlay::Overlay& overlay() { return *stream_->overlay(); }
  double scale() const { return stream_->window()->scale_factor(); }
  void send(platform::WindowEventKind event) {
    stream_->window_event(*loop_, {stream_->window()->id(), std::move(event)});
  }

  // Finds where something is drawn now. Clearing the recorder drops positions from earlier
  // layouts, and the redraw flag asks for a fresh pass. If nothing turns up, the test is marked as
  // failed and an empty rectangle is returned.
  render::RectPt where(DrawKind kind, const std::string& text) {
    recorder_.clear();
    overlay().redraw = true;
    (void)turn_until([&] { return recorder_.find(kind, text).has_value(); });
    const auto found = recorder_.find(kind, text);
    EXPECT_TRUE(found) << text;
    return found ? found->rect : render::RectPt{};
  }

  // Keeps key and text events only. The tests also click and move the pointer, and those events
  // must not count as typing.
  std::vector<InputEvent> keys() const {
    std::vector<InputEvent> out;
    for (const auto& m : inbox_->messages())
      for (const auto& e : m.events)
        if (e.is<InputEvent::Key>() || e.is<InputEvent::Text>()) out.push_back(e);
    return out;
  }

  render::DrawRecorder recorder_;
  std::unique_ptr<peer::ReliableHost> inbox_;
};

TEST_F(BotConsoleStreamTest, ItsFillShowsInPlaceOverThePicture) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto window = where(DrawKind::Window, "##bot");
  // Three more pictures are awaited so that the frame read back is one presented after the console
  // was located.
  const auto shown = presented() + 3;
  (void)turn_until([&] { return presented() >= shown; });
  const auto& frame = dynamic_cast<platform::gl::GlDevice&>(stream_->presenter()->device()).last_frame();
  // In the left margin, halfway down: the fill (8, 12, 17 at 215 of 255)
  // over the picture leaves at most 8 + 40 of each channel.
  const auto x = uint32_t((window.x0 + 5) * scale());
  // The recorder gives points while the frame is indexed in pixels, hence the scale. The bounds
  // are checked before the pixel is read.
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
  // Recorded positions are in points and cursor events in pixels, so each coordinate is multiplied
  // by the scale.
  send(platform::CursorMoved{field.cx() * scale(), field.cy() * scale()});
  send(platform::MouseInput{platform::MouseButton::Left, true});
  send(platform::MouseInput{platform::MouseButton::Left, false});
  ASSERT_TRUE(turn_until([&] { return overlay().bot_field_focused; }));
  send(platform::KeyboardInput{.usage = 0x04, .pressed = true});
  send(platform::KeyboardInput{.pressed = true, .text = "a"});
  send(platform::KeyboardInput{.usage = 0x04, .pressed = false});
  // Waiting for the text proves that the field took the key, so the empty inbox below is not just
  // a key still waiting to be handled.
  ASSERT_TRUE(turn_until([&] { return overlay().bot_instruction == "a"; })) << overlay().bot_instruction;
  // A press on the picture takes the focus away; keys go to the host again.
  send(platform::CursorMoved{600 * scale(), 200 * scale()});
  send(platform::MouseInput{platform::MouseButton::Left, true});
  send(platform::MouseInput{platform::MouseButton::Left, false});
  ASSERT_TRUE(turn_until([&] { return !overlay().bot_field_focused; }));
  // Checked after the turns spent on losing the focus, which gave a key sent by mistake time to
  // arrive.
  EXPECT_TRUE(keys().empty()) << ::testing::PrintToString(keys());
  // The counter-check: with the field unfocused a key must arrive. Without it, an inbox that never
  // received anything would pass the check above.
  send(platform::KeyboardInput{.usage = 0x05, .pressed = true});
  send(platform::KeyboardInput{.usage = 0x05, .pressed = false});
  EXPECT_TRUE(turn_until([&] { return !keys().empty(); }));
}

TEST_F(BotConsoleStreamTest, APressThatClosesTheMenuAlsoTakesTheFocusFromTheField) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Wide enough for the console to stay beside the open menu.
  stream_->window()->request_size({1600, 900});
  // The resize is only a request, so the test turns the loop until the window reports the new
  // width.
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
  // No turn runs between the press and this check, so the press itself must close the menu. The
  // focus and keyboard flags may take further turns to clear, so they are waited for.
  EXPECT_FALSE(overlay().menu_open);
  EXPECT_TRUE(turn_until([&] { return !overlay().bot_field_focused && !overlay().bot_keyboard; }));
}

}  // namespace
}  // namespace varnel::client
