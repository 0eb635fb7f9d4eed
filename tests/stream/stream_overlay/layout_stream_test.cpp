// The overlay of a real stream, with a bot running, the pad docked from
// the handle bar and the key bar raised from it, in a window resized to
// each of the four sizes a person uses: the layout check holds over what
// the stream drew (nothing over the pad's sticks and buttons), and a click
// on the pad's left-stick button, where the console stood, reaches the host
// as that button.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "overlay/texts.h"
#include "peer/reliable_host.h"
#include "render/draw_recorder.h"
#include "stream/stream/stream_fixture.h"
#include "support/layout_check.h"

namespace varnel::client {
namespace {

using input::InputEvent;
using render::DrawKind;

struct WindowSize {
  double width;
  double height;
};
constexpr WindowSize kSizes[] = {{560, 480}, {800, 600}, {1280, 800}, {1920, 1080}};

class StreamLayoutTest : public stream_test::StreamFixture {
 protected:
  StreamLayoutTest() : StreamFixture("varnel-stream-layout") {}

  void start() { start_with({.bot = "while true do wait(20) end"}); }

  overlay::Overlay& overlay() { return *stream_->overlay(); }
  double scale() const { return stream_->window()->scale_factor(); }
  void move_to(double x_pt, double y_pt) { send(platform::CursorMoved{x_pt * scale(), y_pt * scale()}); }

  void resize(WindowSize size) {
    stream_->window()->request_size({size.width, size.height});
    send(platform::Resized{stream_->window()->pixel_size()});
    ASSERT_TRUE(turn_until([&] { return drawn_at(size); })) << size.width << " × " << size.height;
  }

  // A pass drawn at that size since the recorder was cleared.
  bool drawn_at(WindowSize size) {
    recorder_.clear();
    overlay().redraw = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (!loop_->run_turn(*dispatch_)) return false;
      if (!recorder_.drawn().empty()) break;
    }
    const auto point = stream_->window()->point_size();
    return point.width == size.width && point.height == size.height && !recorder_.drawn().empty();
  }

  // The last pass's drawing, after a few more to let what moved settle.
  std::vector<render::Drawn> settled() {
    for (int i = 0; i < 3; ++i) {
      recorder_.clear();
      overlay().redraw = true;
      (void)turn_until([&] { return !recorder_.drawn().empty(); });
    }
    return recorder_.drawn();
  }

  // A click on a handle bar button, the bar brought out first as the
  // pointer near its edge brings it.
  void click_handle(const char* hover_text) {
    const auto size = stream_->window()->point_size();
    move_to(10, size.height / 2 + 100);
    ASSERT_TRUE(turn_until([&] { return overlay().handle_shown >= 1; }));
    const auto button = settled_find(DrawKind::Button, hover_text);
    ASSERT_TRUE(button) << hover_text;
    move_to(button->rect.cx(), button->rect.cy());
    ASSERT_TRUE(turn_until([&] { return overlay().handle_shown >= 1; }));
    send(platform::MouseInput{platform::MouseButton::Left, true});
    (void)settled();
    send(platform::MouseInput{platform::MouseButton::Left, false});
    (void)settled();
    // Away from the bar, over the picture's middle.
    move_to(size.width / 2, size.height / 3);
    ASSERT_TRUE(turn_until([&] { return overlay().handle_shown <= 0; }));
  }

  std::optional<render::Drawn> settled_find(DrawKind kind, const std::string& text) {
    const auto drawn = settled();
    for (auto it = drawn.rbegin(); it != drawn.rend(); ++it)
      if (it->kind == kind && it->text == text) return *it;
    return std::nullopt;
  }

  std::vector<input::PadState> pads() const {
    std::vector<input::PadState> out;
    for (const auto& m : inbox_->messages())
      for (const auto& e : m.events)
        if (const auto* pad = e.get_if<InputEvent::Pad>()) out.push_back(pad->state);
    return out;
  }

  render::DrawRecorder recorder_;
};

TEST_F(StreamLayoutTest, NothingCoversTheDockedPadBesideTheConsoleAndTheKeyBar) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return overlay().bot_bounds.has_value(); })) << "the console shows";
  ASSERT_NO_FATAL_FAILURE(click_handle(overlay::texts::kPadHover));
  ASSERT_EQ(overlay().dock, overlay::Dock::Pad);
  ASSERT_NO_FATAL_FAILURE(click_handle(overlay::texts::kKeyboardHover));
  ASSERT_TRUE(overlay().device_keyboard);
  for (const WindowSize size : kSizes) {
    SCOPED_TRACE(fmt::format("{} × {}", size.width, size.height));
    ASSERT_NO_FATAL_FAILURE(resize(size));
    const auto drawn = settled();
    ASSERT_TRUE(std::ranges::any_of(drawn, [](const render::Drawn& d) { return d.text == "##bot"; }))
        << "the console shows";
    ASSERT_TRUE(std::ranges::any_of(drawn, [](const render::Drawn& d) { return d.text == "##barre-touches"; }))
        << "the key bar shows";
    const auto faults = test_support::layout_faults(drawn, {0, 0, float(size.width), float(size.height)});
    EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));

    // The left stick's button, by its hit area: the host gets it.
    const auto l3 = std::ranges::find_if(drawn, [](const render::Drawn& d) {
      return d.kind == DrawKind::Hit && d.text == "L3";
    });
    ASSERT_NE(l3, drawn.end());
    const size_t before = pads().size();
    move_to(l3->rect.cx(), l3->rect.cy());
    send(platform::MouseInput{platform::MouseButton::Left, true});
    EXPECT_TRUE(turn_until([&] {
      const auto sent = pads();
      return sent.size() > before && (sent.back().buttons & 0x40) != 0;
    })) << "L3 held";
    send(platform::MouseInput{platform::MouseButton::Left, false});
    EXPECT_TRUE(turn_until([&] {
      const auto sent = pads();
      return !sent.empty() && (sent.back().buttons & 0x40) == 0;
    })) << "L3 let go";
    EXPECT_FALSE(overlay().bot_field_focused) << "the console took nothing of it";
  }
}

}  // namespace
}  // namespace varnel::client
