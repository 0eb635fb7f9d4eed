// The stream's input against the test host over loopback, in a real window
// on SDL's offscreen video: window events handed to the stream come out at
// the host's end of the reliable channel as the host's input events, the
// stream shortcuts ask the host for frame rates and end the stream, a game
// controller's state reaches the host and is repeated while unchanged, and
// the host's cursor reaches the window's cursor at the picture's scale.
#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "stream/keyboard.h"
#include "stream/stream.h"
#include "stream/gamepad/fake_controllers.h"
#include "session/net_thread/session_fixture.h"
#include "stream/stream/recording_cursor.h"
#include "stream/stream/stream_fixture.h"
#include "input/test_support.h"
#include "peer/host_facts.h"
#include "peer/reliable_host.h"
#include "platform/cursor.h"
#include "support/software_gl.h"
#include "support/temp_home.h"

namespace varnel::client {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;
using session_test::StdoutCapture;

// USB HID usages of the keys the tests press.
constexpr uint16_t kUsageA = 0x04;
constexpr uint16_t kUsageP = 0x13;
constexpr uint16_t kUsageQ = 0x14;
constexpr uint16_t kUsageM = 0x10;
constexpr uint16_t kUsageBackspace = 0x2A;

using stream_test::CursorCalls;
using stream_test::RecordingCursor;

std::vector<InputEvent> without_release_alls(std::vector<InputEvent> events) {
  std::erase_if(events, [](const InputEvent& e) { return e.is<InputEvent::ReleaseAll>(); });
  return events;
}

class StreamInputTest : public stream_test::StreamFixture {
 protected:
  StreamInputTest() : StreamFixture("varnel-stream-input") {}

  // The host with its reliable channel recorded, and a stream handed the
  // shell's 640x360 window, with the controllers of `pads_` and a recording
  // cursor; returns once the host configured the stream and a picture was
  // shown, so that the picture's place is known.
  void start() { start_with({.pads = true, .cursor = cursor_, .focused = false}); }

  void hold_ctrl_alt_shift() { send(platform::ModifiersChanged{{.shift = true, .ctrl = true, .alt = true}}); }

  void key(uint16_t usage, bool pressed) { send(platform::KeyboardInput{.usage = usage, .pressed = pressed}); }

  // Every input event the host took, in message order.
  std::vector<InputEvent> received() const {
    auto messages = inbox_->messages();
    std::ranges::sort(messages, {}, &peer::InputMessage::seq);
    std::vector<InputEvent> events;
    for (const auto& m : messages) {
      EXPECT_TRUE(m.readable) << "message " << m.seq << " did not decode";
      events.insert(events.end(), m.events.begin(), m.events.end());
    }
    return events;
  }

  // Turns the loop until the host took at least `count` events other than
  // release-alls; returns those.
  std::vector<InputEvent> host_events(size_t count) {
    (void)turn_until([&] { return without_release_alls(received()).size() >= count; });
    // A few turns more, for anything that should not be there to show.
    const auto until = std::chrono::steady_clock::now() + 100ms;
    (void)turn_until([&] { return std::chrono::steady_clock::now() >= until; });
    return without_release_alls(received());
  }

  // The configuration requests asking for a frame rate, waiting for `count`.
  std::vector<proto::control::ConfigRequest> frame_rate_requests(size_t count) {
    (void)turn_until([&] {
      while (auto message = host_->router().others().try_recv())
        if (message->has_config_request() && message->config_request().has_fps())
          requests_.push_back(message->config_request());
      return requests_.size() >= count;
    });
    return requests_;
  }

  // The picture's place in the window for the stream's configured size.
  render::gpu::Placed placed() {
    const auto& config = *stream_->frames().config();
    return stream_->presenter()->placed(config.width(), config.height());
  }

  std::shared_ptr<CursorCalls> cursor_ = std::make_shared<CursorCalls>();
  std::vector<proto::control::ConfigRequest> requests_;
};

struct KeyCase {
  const char* name;
  uint16_t usage;
  uint16_t scan;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class StreamKeys : public StreamInputTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(StreamKeys, APressAndReleaseReachTheHostOnceAsThePcScanCode) {
  ScopedHwKeyboard keyboard(true);
  start();
  ASSERT_FALSE(HasFatalFailure());
  send(platform::Focused{true});
  key(GetParam().usage, true);
  key(GetParam().usage, false);
  const std::vector<InputEvent> want = {InputEvent::Key{.scan = GetParam().scan, .pressed = true},
                                        InputEvent::Key{.scan = GetParam().scan, .pressed = false}};
  EXPECT_EQ(host_events(want.size()), want);
}

INSTANTIATE_TEST_SUITE_P(HardwareKeyboard, StreamKeys,
                         ::testing::Values(KeyCase{"A", kUsageA, 0x1E}, KeyCase{"Backspace", kUsageBackspace, 0x0E}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamInputTest, AHeldKeyIsRepeatedByTheTurnsUntilItsRelease) {
  ScopedHwKeyboard keyboard(true);
  start();
  ASSERT_FALSE(HasFatalFailure());
  send(platform::Focused{true});
  key(kUsageA, true);
  const InputEvent down = InputEvent::Key{.scan = 0x1E, .pressed = true};
  const InputEvent up = InputEvent::Key{.scan = 0x1E, .pressed = false};
  ASSERT_TRUE(turn_until([&] { return std::ranges::count(received(), down) >= 3; }))
      << ::testing::PrintToString(received());
  key(kUsageA, false);
  ASSERT_TRUE(turn_until([&] { return std::ranges::count(received(), up) == 1; }));
  const auto events = host_events(0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), up) << "a repeat came after the release";
  EXPECT_TRUE(std::ranges::all_of(events, [&](const InputEvent& e) { return e == down || e == up; }))
      << ::testing::PrintToString(events);
}

TEST_F(StreamInputTest, ClicksAtThePicturesCornersAndAWheelNotchReachTheHost) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto at = placed();
  const double top = at.rect.top - at.lift;
  const double bottom = at.rect.bottom - 1 - at.lift;
  ASSERT_GT(at.rect.width(), 1);
  for (auto [x, y] : {std::pair{double(at.rect.left), top}, std::pair{double(at.rect.right - 1), bottom}}) {
    send(platform::CursorMoved{x, y});
    send(platform::MouseInput{platform::MouseButton::Left, true});
    send(platform::MouseInput{platform::MouseButton::Left, false});
  }
  send(platform::MouseWheel{platform::MouseWheel::Unit::Line, 0, 1});
  const std::vector<InputEvent> want = {
      InputEvent::MouseMove{0, 0, 0},          InputEvent::MouseButton{1, true},
      InputEvent::MouseButton{1, false},       InputEvent::MouseMove{0, 65535, 65535},
      InputEvent::MouseButton{1, true},        InputEvent::MouseButton{1, false},
      InputEvent::Wheel{.horizontal = 0, .vertical = 120},
  };
  EXPECT_EQ(host_events(want.size()), want) << "picture at " << at.rect.left << "," << at.rect.top << " to "
                                            << at.rect.right << "," << at.rect.bottom << " lifted " << at.lift;
}

TEST_F(StreamInputTest, CtrlAltShiftPCyclesTheFrameRateAndQEndsTheStream) {
  StdoutCapture out;
  start();
  ASSERT_FALSE(HasFatalFailure());
  hold_ctrl_alt_shift();
  for (int i = 0; i < 3; ++i) {
    key(kUsageP, true);
    key(kUsageP, false);
  }
  const auto requests = frame_rate_requests(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].fps(), 60u);
  EXPECT_EQ(requests[1].fps(), 30u);
  EXPECT_EQ(requests[2].fps(), 60u);
  const std::string text = out.text();
  const auto first = text.find("fréquence demandée : 60 img/s\n");
  const auto second = text.find("fréquence demandée : 30 img/s\n");
  const auto third = text.find("fréquence demandée : auto\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_TRUE(first < second && second < third) << text;
  EXPECT_TRUE(host_events(0).empty()) << "a shortcut's key reached the host";

  EXPECT_FALSE(stream_->ended());
  key(kUsageQ, true);
  EXPECT_TRUE(stream_->ended());
  EXPECT_FALSE(loop_->exiting()) << "under the shell the stream's end leaves the loop running";
}

TEST_F(StreamInputTest, AControllerHeldFullLeftReachesTheHostAndIsRepeatedWhileUnchanged) {
  const auto pad = pads_.plug();
  pads_.reading(pad).left_stick = {-1.0f, 0.0f};
  start();
  ASSERT_FALSE(HasFatalFailure());
  send(platform::Focused{true});
  const InputEvent full_left = InputEvent::Pad{.slot = 0, .state = {.left_x = -32767}};
  auto pad_states = [&] {
    auto events = received();
    std::erase_if(events, [](const InputEvent& e) { return !e.is<InputEvent::Pad>(); });
    return events;
  };
  // The first state, then three repeats of it with nothing moved.
  ASSERT_TRUE(turn_until([&] { return pad_states().size() >= 4; })) << ::testing::PrintToString(received());
  for (const auto& state : pad_states()) EXPECT_EQ(state, full_left);
}

TEST_F(StreamInputTest, TheHostsCursorReachesTheWindowScaledLikeThePicture) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  peer::CursorImage shape;
  shape.shape_id = 7;
  shape.hotspot_x = 10;
  shape.hotspot_y = 20;
  shape.rgba.assign(size_t(shape.width) * shape.height * 4, 200);
  auto parts = peer::cursor_shape_payloads(shape);
  ASSERT_TRUE(parts) << parts.error().one_line();
  for (const auto& part : *parts) ASSERT_TRUE(host_->host().send_payload(part));

  const int32_t shown = placed().rect.width();
  struct Case {
    const char* name;
    uint32_t host_width;  // the host display's width the state refers to
    platform::CursorImage want;
  };
  // At half the host's width, then at an eighth, which the smallest scale
  // (a quarter) holds up.
  const Case cases[] = {
      {"half", uint32_t(2 * shown), {.width = 16, .height = 16, .hot_x = 5, .hot_y = 10}},
      {"an eighth", uint32_t(8 * shown), {.width = 8, .height = 8, .hot_x = 3, .hot_y = 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.host_width, 65535u);
    const size_t before = cursor_->images.size();
    ASSERT_TRUE(host_->host().send_payload(
        peer::cursor_state_payload(7, 100, 100, uint16_t(c.host_width), uint16_t(c.host_width / 2), true)));
    ASSERT_TRUE(turn_until([&] { return cursor_->images.size() > before; })) << "no cursor image";
    const platform::CursorImage& image = cursor_->images.back();
    EXPECT_EQ(image.width, c.want.width);
    EXPECT_EQ(image.height, c.want.height);
    EXPECT_EQ(image.hot_x, c.want.hot_x);
    EXPECT_EQ(image.hot_y, c.want.hot_y);
    EXPECT_EQ(image.rgba.size(), size_t(image.width) * image.height * 4);
  }
  // Shown, it stays shown over the turns that follow: nothing hides it and
  // the same image is not set again.
  const size_t images = cursor_->images.size();
  for (int i = 0; i < 10; ++i) (void)loop_->run_turn(*dispatch_);
  EXPECT_EQ(cursor_->count("hidden"), 0u) << "the cursor was hidden";
  EXPECT_EQ(cursor_->images.size(), images);
  EXPECT_FALSE(stream_->grabbed());
}

TEST_F(StreamInputTest, AKeyReleasedWhileAShortcutIsHeldStopsRepeating) {
  ScopedHwKeyboard keyboard(true);
  start();
  ASSERT_FALSE(HasFatalFailure());
  send(platform::Focused{true});
  const InputEvent down = InputEvent::Key{.scan = 0x1E, .pressed = true};
  key(kUsageA, true);
  ASSERT_TRUE(turn_until([&] { return std::ranges::count(received(), down) >= 2; }));
  // The release goes to the shortcut, which tells the host to let go of
  // everything; nothing may press A again after that.
  hold_ctrl_alt_shift();
  key(kUsageA, false);
  send(platform::ModifiersChanged{});
  auto release_all_taken = [&] { return std::ranges::count(received(), InputEvent{InputEvent::ReleaseAll{}}) > 0; };
  (void)turn_until(release_all_taken);
  // Long enough for the key's repeat to come back, were it still running.
  const auto until = std::chrono::steady_clock::now() + 300ms;
  (void)turn_until([&] { return std::chrono::steady_clock::now() >= until; });
  const auto events = received();
  const auto release_all = std::ranges::find(events.rbegin(), events.rend(), InputEvent{InputEvent::ReleaseAll{}});
  ASSERT_NE(release_all, events.rend()) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.rbegin(), release_all, down), 0) << ::testing::PrintToString(events);
}

TEST_F(StreamInputTest, OpeningTheMenuWithItsShortcutSendsEveryPadAgainAfterTheRelease) {
  const auto pad = pads_.plug();
  pads_.reading(pad).buttons.a = true;
  start();
  ASSERT_FALSE(HasFatalFailure());
  send(platform::Focused{true});
  auto is_pad = [](const InputEvent& e) { return e.is<InputEvent::Pad>(); };
  ASSERT_TRUE(turn_until([&] { return std::ranges::any_of(received(), is_pad); }));
  ASSERT_NE(stream_->overlay(), nullptr);
  hold_ctrl_alt_shift();
  key(kUsageM, true);
  ASSERT_TRUE(stream_->overlay()->menu_open);
  // After the host's last release of everything, the held button comes back.
  ASSERT_TRUE(turn_until([&] {
    const auto events = received();
    const auto release_all = std::ranges::find(events.rbegin(), events.rend(), InputEvent{InputEvent::ReleaseAll{}});
    return release_all != events.rend() && std::any_of(events.rbegin(), release_all, is_pad);
  })) << ::testing::PrintToString(received());
}

TEST_F(StreamInputTest, KeysLeftInTheQueueBeforeTheStreamNeverReachItsHost) {
  ScopedHwKeyboard keyboard(true);
  push_hw_key(kUsageA, true);
  start();
  ASSERT_FALSE(HasFatalFailure());
  send(platform::Focused{true});
  key(kUsageP, true);
  key(kUsageP, false);
  const auto events = host_events(2);
  const std::vector<InputEvent> want = {InputEvent::Key{.scan = 0x19, .pressed = true},
                                        InputEvent::Key{.scan = 0x19, .pressed = false}};
  EXPECT_EQ(events, want);
}

}  // namespace
}  // namespace varnel::client
