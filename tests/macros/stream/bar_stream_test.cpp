// The macro bar over a real stream against the test host, on a clock the
// test drives: clicks on the bar play, pause and play a macro at the host
// and never reach it themselves, a recording counts what the stream sends,
// and the window's pixels show the panel and the record dot.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "macros/macros.h"
#include "peer/reliable_host.h"
#include "core/time_source.h"
#include "platform/linux/gl_device.h"
#include "render/draw_recorder.h"
#include "stream/gamepad/fake_controllers.h"
#include "stream/keyboard.h"
#include "session/net_thread/session_fixture.h"
#include "stream/stream.h"
#include "stream/stream/stream_fixture.h"
#include "macros/stream/driven_stream.h"

namespace varnel::client {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;
using render::DrawKind;
namespace macros = overlay::macros;

constexpr uint16_t kUsageA = 0x04;
constexpr uint16_t kButtonA = 0x1000;

// Drives the bar as a user would. `where` finds a drawn item in `recorder_`, `click` sends pointer
// events to its centre, and the tests then look at what the host received, at the overlay's macros
// or at the window's pixels.
class BarStream : public stream_test::DrivenStream {
 protected:
  BarStream() : DrivenStream("varnel-macro-bar") {}

  // The stream, with the file's list its start asked for already adopted:
  // arriving after a test set the overlay's list, it would replace it.
  void start() {
    // In order: the HUD stays on, frames are kept because `pixel` reads the last one, and the
    // window has the focus.
    start_driven(false, true, true);
    // A fatal failure inside a helper returns from that helper alone, so the callers check again
    // after calling this one.
    ASSERT_FALSE(HasFatalFailure());
    macros::flush_saves();
    (void)overlay().macros().adopt();
  }

  overlay::Overlay& overlay() { return *stream_->overlay(); }
  double scale() const { return stream_->window()->scale_factor(); }

  // One overlay pass (and the turn around it).
  void pass() {
    // The count is read before the redraw is asked for, so the wait ends on a pass made after this
    // point and not on an earlier one.
    const uint64_t before = overlay().passes();
    overlay().redraw = true;
    ASSERT_TRUE(turn_until([&] { return overlay().passes() > before; }));
  }
  // Runs two fresh passes first, so that the place found reflects what the test has just changed.
  // An item that is not found fails the test without stopping it, and the caller goes on with a
  // default rectangle.
  render::RectPt where(DrawKind kind, const std::string& text) {
    pass();
    pass();
    const auto found = recorder_.find(kind, text);
    EXPECT_TRUE(found) << text;
    return found ? found->rect : render::RectPt{};
  }
  // A click as the window gives it, each change in a pass of its own.
  void click(DrawKind kind, const std::string& text) {
    const auto r = where(kind, text);
    // Draw positions are in points and the window's events in pixels: at a scale of 2, a centre at
    // 100 points is sent as 200.
    send(platform::CursorMoved{r.cx() * scale(), r.cy() * scale()});
    pass();
    send(platform::MouseInput{platform::MouseButton::Left, true});
    pass();
    send(platform::MouseInput{platform::MouseButton::Left, false});
    pass();
  }

  // Leaves out mouse events, so that the counts the tests wait for depend on played input alone.
  // `received` has already dropped release-alls and adjacent repeats.
  std::vector<InputEvent> keys_and_pads() const {
    auto events = received();
    std::erase_if(events, [](const InputEvent& e) { return !e.is<InputEvent::Key>() && !e.is<InputEvent::Pad>(); });
    return events;
  }

  // Takes points and returns red, green, blue; the frame stores blue first, hence the reversed
  // indices. A place outside the frame fails the test and gives zeros instead of reading past the
  // buffer.
  std::array<int, 3> pixel(float x_pt, float y_pt) {
    const auto& frame = dynamic_cast<platform::gl::GlDevice&>(stream_->presenter()->device()).last_frame();
    const auto x = uint32_t(x_pt * scale());
    const auto y = uint32_t(y_pt * scale());
    EXPECT_LT(x, frame.width);
    EXPECT_LT(y, frame.height);
    if (x >= frame.width || y >= frame.height) return {};
    const uint8_t* px = frame.at(x, y);
    return {px[2], px[1], px[0]};
  }

  // Holds the overlay's draws, and is not the macro recorder found in `macros().recorder`.
  render::DrawRecorder recorder_;
};

TEST_F(BarStream, PlayPauseAndPlayAgainReachTheHostAndTheClicksDoNot) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const macros::Input key_a{macros::Input::Key{0x1E, false}};
  const macros::Input pad_a{macros::Input::Pad{kButtonA}};
  // The long wait keeps the macro playing after its two presses: the test leaves the clock at 0,
  // so the 60000 ms never run out.
  overlay().macros().list = {{"Tir",
                              {macros::Step{macros::Step::Down{key_a}}, macros::Step{macros::Step::Down{pad_a}},
                               macros::Step{macros::Step::Wait{60000}}}}};
  overlay().macro_bar_shown = true;
  const uint8_t slot = stream_->on_screen_slot();
  const InputEvent key_down = InputEvent::Key{0x1E, true, false};
  const InputEvent key_up = InputEvent::Key{0x1E, false, false};
  const InputEvent pad_down = InputEvent::Pad{slot, {.buttons = kButtonA}};
  const InputEvent pad_up = InputEvent::Pad{slot, {}};

  click(DrawKind::Selectable, "lecture");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return keys_and_pads().size() >= 2; })) << ::testing::PrintToString(received());
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "Lecture"));

  // Pausing must let go of what the macro holds, which brings the count from 2 to 4. The next
  // click presses both again and makes it 6.
  click(DrawKind::Selectable, "lecture");
  ASSERT_TRUE(turn_until([&] { return keys_and_pads().size() >= 4; })) << ::testing::PrintToString(received());
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "En pause"));

  click(DrawKind::Selectable, "lecture");
  ASSERT_TRUE(turn_until([&] { return keys_and_pads().size() >= 6; })) << ::testing::PrintToString(received());
  // The waits above accept more events than they ask for; this comparison fails on an extra one or
  // a wrong order.
  EXPECT_EQ(keys_and_pads(), (std::vector<InputEvent>{key_down, pad_down, key_up, pad_up, key_down, pad_down}));
  EXPECT_FALSE(std::ranges::any_of(received(), [](const InputEvent& e) { return e.is<InputEvent::MouseButton>(); }))
      << "a click on the bar reached the host";
}

TEST_F(BarStream, ARecordingCountsKeysAndAControllerAndIsKept) {
  ScopedHwKeyboard keyboard(true);
  const auto pad = pads_.plug();
  start();
  ASSERT_FALSE(HasFatalFailure());
  overlay().macro_bar_shown = true;
  click(DrawKind::Selectable, "enregistrer");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(overlay().macros().recorder);
  // Each step waits for this count before the next input changes, so a press and its release
  // cannot merge into one reading.
  const auto recorded = [&] { return overlay().macros().recorder->events().size(); };
  send(platform::KeyboardInput{.usage = kUsageA, .pressed = true});
  clock_ms_ = 100;
  ASSERT_TRUE(turn_until([&] { return recorded() >= 1; }));
  send(platform::KeyboardInput{.usage = kUsageA, .pressed = false});
  clock_ms_ = 200;
  ASSERT_TRUE(turn_until([&] { return recorded() >= 2; }));
  pads_.reading(pad).buttons.a = true;
  clock_ms_ = 400;
  ASSERT_TRUE(turn_until([&] { return recorded() >= 3; }));
  pads_.reading(pad).buttons.a = false;
  clock_ms_ = 700;
  ASSERT_TRUE(turn_until([&] { return recorded() >= 4; }));
  ASSERT_EQ(overlay().macros().recorder->start(), at(0));
  // The recording began at 0, so 2000 ms reads as 0:02. The pass is needed to draw the text again,
  // and its 4 actions also show that the click on the bar was not recorded.
  clock_ms_ = 2000;
  pass();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "0:02, 4 actions"));

  click(DrawKind::Selectable, "garder");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(overlay().macros().recorder);
  const macros::Saved saved = macros::read_saved();
  ASSERT_EQ(saved.macros.size(), 1u);
  EXPECT_EQ(saved.macros[0].name, "Enregistrement 1");
  EXPECT_TRUE(saved.sync.dirty);
}

TEST_F(BarStream, TheWindowShowsThePanelBlendedAtTheTopCentreAndTheRecordDot) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  overlay().macro_bar_shown = true;
  overlay().macros().recorder.emplace(at(0));
  const auto panel = where(DrawKind::Window, "##barre-macros");
  const auto dot = where(DrawKind::Circle, "point-enregistrement");
  // Waits for three more presented pictures, so that the frame read below comes after the bar was
  // drawn.
  const auto shown = presented() + 3;
  (void)turn_until([&] { return presented() >= shown; });
  const auto width = float(stream_->window()->point_size().width);
  EXPECT_NEAR(panel.cx(), width / 2, 1);
  EXPECT_FLOAT_EQ(panel.y0, 8);
  // Inside the left margin, clear of the rounded corners; what lies beside
  // the panel stands for what lies under it.
  const auto inside = pixel(panel.x0 + 4, panel.cy());
  const auto beside = pixel(panel.x0 - 20, panel.cy());
  // The panel covers with 210 of 255, so 45 of 255 of the background shows through. With 100
  // beside the panel, red is expected at 8 + 100 * 45 / 255 = 25, give or take 6.
  const int fill[] = {8, 12, 16};
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(inside[c], fill[c] + beside[c] * (255 - 210) / 255, 6) << c << " over " << beside[c];
  // No background term here: the centre of the dot is expected to be opaque.
  const auto red = pixel(dot.cx(), dot.cy());
  EXPECT_NEAR(red[0], 229, 6);
  EXPECT_NEAR(red[1], 72, 6);
  EXPECT_NEAR(red[2], 77, 6);
}

}  // namespace
}  // namespace varnel::client
