// Macros in a stream against the test host over loopback, in a real window
// on SDL's offscreen video, on a clock the test drives: a played macro's
// events reach the host at their steps' instants, and what the stream
// sends is recorded into macros.json.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/prefs.h"
#include "store/identity.h"

#include "stream/keyboard.h"
#include "core/time_source.h"
#include "stream/stream.h"
#include "stream/gamepad/fake_controllers.h"
#include "session/net_thread/session_fixture.h"
#include "stream/stream/stream_fixture.h"
#include "macros/stream/driven_stream.h"
#include "macros/macros.h"
#include "macros/player.h"
#include "input/test_support.h"
#include "peer/reliable_host.h"

namespace varnel::client {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;
using input::PadState;
namespace macros = overlay::macros;

constexpr uint16_t kUsageA = 0x04;
constexpr uint16_t kButtonA = 0x1000;

class StreamMacros : public stream_test::DrivenStream {
 protected:
  StreamMacros() : DrivenStream("varnel-stream-macros") {}

  void start() { start_driven(true); }

  void turn_at(int64_t ms) {
    clock_ms_ = ms;
    ASSERT_TRUE(loop_->run_turn(*dispatch_));
  }
};

TEST_F(StreamMacros, APlayedMacroReachesTheHostAtItsStepsInstants) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  macros::Macros& state = stream_->overlay()->macros();
  const macros::Input pad_a{macros::Input::Pad{kButtonA}};
  const std::vector<macros::Step> steps{
      macros::Step{macros::Step::Key{macros::Input{macros::Input::Key{0x1E, false}}, 0, 0}},
      macros::Step{macros::Step::Wait{100}},
      macros::Step{macros::Step::Down{pad_a}},
      macros::Step{macros::Step::Wait{200}},
      macros::Step{macros::Step::Up{pad_a}},
  };
  // What each turn flushed, with its instant, as the recorder sees it.
  state.recorder.emplace(at(0));
  state.player.emplace("essai", macros::timeline(steps), false);
  for (auto& e : state.player->play(at(0))) stream_->append_input(e);

  struct Step {
    int64_t at_ms;
    int64_t wake_ms;  // the next step, or the pad's keep-alive
  };
  for (const Step& s : {Step{0, 50}, Step{49, 50}, Step{50, 170}, Step{169, 170}, Step{170, 270}, Step{369, 370},
                        Step{370, 470}}) {
    turn_at(s.at_ms);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(stream_->next_wake(), at(s.wake_ms)) << "after the turn at " << s.at_ms;
  }
  const uint8_t slot = stream_->on_screen_slot();
  EXPECT_EQ(slot, 0) << "no controller is plugged";
  const std::vector<InputEvent> want{
      InputEvent::Key{.scan = 0x1E, .pressed = true},
      InputEvent::Key{.scan = 0x1E, .pressed = false},
      InputEvent::Pad{.slot = slot, .state = {.buttons = kButtonA}},
      InputEvent::Pad{.slot = slot, .state = {}},
  };
  ASSERT_TRUE(turn_until([&] { return received().size() >= want.size(); })) << ::testing::PrintToString(received());
  EXPECT_EQ(received(), want);
  const std::vector<macros::TimedEvent> flushed{
      {macros::Input{macros::Input::Key{0x1E, false}}, 0, true},
      {macros::Input{macros::Input::Key{0x1E, false}}, 50, false},
      {pad_a, 170, true},
      {pad_a, 370, false},
  };
  EXPECT_EQ(state.recorder->events(), flushed) << "an event went out before its step";
  EXPECT_EQ(state.player->state(), macros::Player::State::kStopped);
}

TEST_F(StreamMacros, KeysAndAControllerRecordedAndKeptLandInTheFile) {
  ScopedHwKeyboard keyboard(true);
  const auto pad = pads_.plug();
  start();
  ASSERT_FALSE(HasFatalFailure());
  send(platform::Focused{true});
  macros::Macros& state = stream_->overlay()->macros();
  auto [wake_tx, wake_rx] = core::channel<macros::Wake>();
  state.wake = wake_tx;
  state.recorder.emplace(at(0));

  turn_at(0);
  send(platform::KeyboardInput{.usage = kUsageA, .pressed = true});
  turn_at(10);
  send(platform::KeyboardInput{.usage = kUsageA, .pressed = false});
  turn_at(40);
  pads_.reading(pad).buttons.a = true;
  turn_at(300);
  pads_.reading(pad).buttons.a = false;
  turn_at(700);
  ASSERT_TRUE(turn_until([&] {
    return std::ranges::count(received(), InputEvent(InputEvent::Pad{.slot = 0, .state = {}})) >= 1 &&
           std::ranges::count(received(), InputEvent(InputEvent::Pad{.slot = 0, .state = {.buttons = kButtonA}})) >= 1;
  })) << ::testing::PrintToString(received());

  ASSERT_TRUE(state.keep_recording(at(800)));
  const macros::Saved saved = macros::read_saved();
  ASSERT_EQ(saved.macros.size(), 1u);
  EXPECT_EQ(saved.macros[0].name, "Enregistrement 1");
  const macros::Input pad_a{macros::Input::Pad{kButtonA}};
  EXPECT_EQ(saved.macros[0].steps,
            (std::vector<macros::Step>{
                macros::Step{macros::Step::Key{macros::Input{macros::Input::Key{0x1E, false}}, 0, 0}},
                macros::Step{macros::Step::Wait{300 - 10 - 70}},
                macros::Step{macros::Step::Key{pad_a, 0, 400}},
            }));
  EXPECT_TRUE(saved.sync.dirty);
  EXPECT_TRUE(wake_rx.try_recv()) << "the synchronisation was not woken";
}

}  // namespace
}  // namespace varnel::client
