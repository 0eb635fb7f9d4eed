// The overlay's macro calls on their own: stopping releases what the player
// holds, and the playing macro's pad states are kept as its own before the
// on-screen pad is merged in.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/overlay.h"

namespace varnel::overlay {
namespace {

using input::InputEvent;
using input::PadState;

const Instant kT0 = Instant(std::chrono::hours(1));
Instant at(int64_t ms) { return kT0 + std::chrono::milliseconds(ms); }

Overlay build() {
  auto [tx, rx] = core::channel<macros::FileList>();
  auto overlay = Overlay::create(Prefs{}, 1.0f, std::move(rx));
  EXPECT_TRUE(overlay) << overlay.error().one_line();
  return std::move(*overlay);
}

const macros::Input kA{macros::Input::Key{0x1E, false}};
const macros::Input kPadB{macros::Input::Pad{0x2000}};
const macros::Input kRight{macros::Input::Stick{false, 100, 0}};

TEST(OverlayMacros, StopWithoutAPlayerGivesNothing) {
  Overlay overlay = build();
  EXPECT_TRUE(overlay.macro_stop().empty());
}

TEST(OverlayMacros, StopReleasesWhatIsHeldAndKeepsTheStoppedPlayer) {
  Overlay overlay = build();
  auto& m = overlay.macros();
  m.player.emplace("m",
                   macros::timeline({macros::Step{macros::Step::Down{kA}}, macros::Step{macros::Step::Down{kPadB}},
                                     macros::Step{macros::Step::Down{kRight}}, macros::Step{macros::Step::Wait{500}}}),
                   false);
  const std::vector<InputEvent> started = m.player->play(at(0));
  ASSERT_EQ(started.size(), 2u);
  auto merged = started;
  m.merge_pad_events(merged, overlay.on_screen_pad());
  EXPECT_EQ(m.pad, (PadState{.buttons = 0x2000, .left_x = 32767}));
  const std::vector<InputEvent> want{InputEvent::Key{0x1E, false, false},
                                     InputEvent::Pad{macros::kPlaceholderSlot, PadState{}}};
  EXPECT_EQ(overlay.macro_stop(), want);
  EXPECT_EQ(m.pad, PadState{});
  ASSERT_TRUE(m.player);
  EXPECT_EQ(m.player->state(), macros::Player::State::kStopped);
  EXPECT_TRUE(m.player->held().empty());
  EXPECT_FALSE(overlay.macro_due());
}

TEST(OverlayMacros, PlayingAsksForARepaintWhenEventsComeAndWhenPlayStops) {
  Overlay overlay = build();
  auto& m = overlay.macros();
  m.player.emplace("m", macros::timeline({macros::Step{macros::Step::Wait{10}}}), false);
  (void)m.player->play(at(0));
  overlay.redraw = false;
  EXPECT_TRUE(overlay.play_macros(at(5)).empty());
  EXPECT_FALSE(overlay.redraw);
  EXPECT_EQ(overlay.macro_due(), at(10));
  EXPECT_TRUE(overlay.play_macros(at(10)).empty());
  EXPECT_TRUE(overlay.redraw) << "play stopped";
}

TEST(OverlayMacros, RecordsOnlyWhileARecorderRuns) {
  Overlay overlay = build();
  overlay.macro_record({InputEvent::Key{0x1E, true, false}}, at(0));
  overlay.macros().recorder.emplace(at(0));
  overlay.macro_record({InputEvent::Key{0x1E, true, false}}, at(7));
  ASSERT_EQ(overlay.macros().recorder->events().size(), 1u);
  EXPECT_EQ(overlay.macros().recorder->events()[0].time_ms, 7u);
  EXPECT_TRUE(overlay.recording_or_editing());
}

}  // namespace
}  // namespace varnel::overlay
