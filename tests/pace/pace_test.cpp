// Display pacing with a display link ticked by hand: the statistics of each
// tick, the due flag and the waker, the guard, re-made links and the main
// screen's orientation.
#include "render/pace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <SDL.h>
#include <fmt/format.h>

#include "support/log_capture.h"

namespace varnel::pace {
namespace {

using ::testing::ElementsAre;

// A link that ticks when the test says so.
class ManualLink final : public platform::DisplayLink {
 public:
  // Registers itself in live(), because the pacing code owns the links it makes and the tests need
  // another way to reach them.
  ManualLink(platform::FrameRateRange range, std::function<void()> on_tick, bool alt)
      : range(range), alt(alt), on_tick_(std::move(on_tick)) {
    live().push_back(this);
  }
  // Leaves the list on destruction, so live() holds no dangling pointer once a link has been
  // replaced.
  ~ManualLink() override { std::erase(live(), this); }

  void set_paused(bool p) override { paused_ = p; }
  bool paused() const override { return paused_; }
  double timestamp() const override { return 0; }
  // Derived from the preferred rate, so a link made for 120 Hz reports 1/120 s.
  double duration() const override { return 1.0 / range.preferred; }
  void invalidate() override { invalid_ = true; }
  std::string_view name() const override { return "lien manuel"; }

  // One refresh: the target's tick runs unless the link is paused.
  void refresh() {
    if (!paused_ && !invalid_ && on_tick_) on_tick_();
  }

  // Links alive now, oldest first.
  static std::vector<ManualLink*>& live() {
    // Returned by reference, so the constructor and destructor edit the same list.
    static std::vector<ManualLink*> links;
    return links;
  }

  platform::FrameRateRange range;
  bool alt;

 private:
  std::function<void()> on_tick_;
  bool paused_ = false;
  bool invalid_ = false;
};

// The pacing state and its link belong to the process and outlast a test. Tests therefore compare
// links_made() with an earlier reading, not with a fixed count.
class Pacing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed for each test, since PlatformLink puts the real maker in its place.
    set_link_maker([](const platform::FrameRateRange& range, std::function<void()> on_tick, bool alt) {
      return std::make_unique<ManualLink>(range, std::move(on_tick), alt);
    });
    // Clears the mode and the due flag that an earlier test may have left set.
    set_paced(false);
    (void)take_due();
  }

  // Starts pacing with a waker that counts its calls.
  Guard start_counting(uint32_t hz = 60) {
    // The waker captures the fixture, so the returned guard must be released before the fixture is
    // destroyed. The tests keep it in a local variable.
    return start(hz, [this] { wakes_.fetch_add(1); });
  }

  // The main thread's link (made by the first start of the process).
  ManualLink& link() {
    EXPECT_FALSE(ManualLink::live().empty());
    // The newest link is last, so after a remake this is the one that drives pacing.
    return *ManualLink::live().back();
  }

  void presented(uint32_t pictures) {
    // Stands in for real presents: the next tick records this count and starts again from zero.
    with_state([&](State& s) { s.since_tick += pictures; });
  }

  // Atomic because one test ticks from a second thread.
  std::atomic<int> wakes_{0};
};

// The minimum is half the rate, capped at 60: 60 gives 30, 120 gives 60, and 240 gives 60 instead
// of 120.
TEST(FrameRateRange, AsksForHalfTheRateUpTo60AsTheMinimum) {
  EXPECT_EQ(frame_rate_range(120), (platform::FrameRateRange{60, 120, 120}));
  EXPECT_EQ(frame_rate_range(60), (platform::FrameRateRange{30, 60, 60}));
  EXPECT_EQ(frame_rate_range(240), (platform::FrameRateRange{60, 240, 240}));
}

TEST_F(Pacing, StartedLineNamesTheLinkItMade) {
  test_support::LogCapture log("pace");
  Link made = make_link(120, true);
  // The number in the line is the process-wide count, which depends on the tests run before, so it
  // is read back after the link is made.
  EXPECT_EQ(log.text(), fmt::format("info rythme d'affichage : lien manuel démarré hz=120 alt=true n={}\n", links_made()));
}

// The link this platform really makes: the line names the timer that ticks.
TEST(PlatformLink, StartedLineNamesTheTimerThatTicksHere) {
  // The real link needs SDL's event subsystem, which is shut down only after the block below has
  // destroyed the link.
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
  set_link_maker(&platform::make_display_link);
  {
    test_support::LogCapture log("pace");
    Link made = make_link(60, false);
    made.link->invalidate();
    EXPECT_EQ(log.text(), fmt::format("info rythme d'affichage : minuteur du fil display-link démarré hz=60 "
                                      "alt=false n={}\n",
                                      links_made()));
  }
  SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

// An interval needs two ticks, so two refreshes leave one entry.
TEST_F(Pacing, FirstTickAfterStartRecordsNoInterval) {
  Guard guard = start_counting();
  link().refresh();
  EXPECT_TRUE(with_state([](State& s) { return s.vsync_ms.empty(); }));
  link().refresh();
  const Period p = take_period();
  EXPECT_EQ(p.ticks, 2u);
  ASSERT_EQ(p.vsync_ms.size(), 1u);
  // The refreshes follow each other at once, so no minimum above zero can be expected.
  EXPECT_GE(p.vsync_ms[0], 0.0f);
}

TEST_F(Pacing, TicksCountThePicturesPresentedSinceThePreviousOne) {
  Guard guard = start_counting();
  link().refresh();  // 0 since start
  presented(3);
  link().refresh();  // 2 or more
  presented(1);
  link().refresh();  // 1
  link().refresh();  // 0
  const Period p = take_period();
  EXPECT_EQ(p.ticks, 4u);
  // The slots count ticks with 0, 1, and 2 or more pictures. The four ticks saw 0, 3, 1 and 0,
  // which gives 2, 1, 1.
  EXPECT_THAT(p.per_tick, ElementsAre(2u, 1u, 1u));
  EXPECT_EQ(with_state([](State& s) { return s.since_tick; }), 0u);
}

TEST_F(Pacing, UnpacedTicksKeepStatisticsButNeverWake) {
  Guard guard = start_counting();
  link().refresh();
  link().refresh();
  EXPECT_FALSE(take_due());
  EXPECT_EQ(wakes_.load(), 0);
  EXPECT_EQ(take_period().ticks, 2u);
}

TEST_F(Pacing, PacedTicksRaiseTheDueFlagAndWake) {
  set_paced(true);
  Guard guard = start_counting();
  // Stamps taken before and after the tick bracket its own stamp without relying on an exact time.
  const uint64_t before = stamp_now();
  link().refresh();
  EXPECT_GE(last_tick_stamp(), before);
  EXPECT_LE(last_tick_stamp(), stamp_now());
  EXPECT_EQ(wakes_.load(), 1);
  EXPECT_TRUE(take_due());
  EXPECT_FALSE(take_due());  // taken
  // The flag is not a counter: two ticks before a take wake twice, from 1 to 3, but raise a single
  // flag.
  link().refresh();
  link().refresh();
  EXPECT_EQ(wakes_.load(), 3);
  EXPECT_TRUE(take_due());
}

TEST_F(Pacing, ReleasingTheGuardStopsPacingUntilTheNextStart) {
  set_paced(true);
  // Read before the first start, which makes a link only if the process has none yet. Hence the
  // bound of one more at the end.
  const uint32_t links_before = links_made();
  {
    Guard guard = start_counting();
    link().refresh();
    EXPECT_FALSE(link().paused());
  }
  // Released: no waker, due flag cleared, link paused (and kept).
  EXPECT_FALSE(take_due());
  EXPECT_TRUE(link().paused());
  // The paused link swallows this refresh, so the count stays at 1.
  link().refresh();
  EXPECT_EQ(wakes_.load(), 1);
  EXPECT_FALSE(with_state([](State& s) { return bool(s.waker); }));

  Guard again = start_counting();
  EXPECT_FALSE(link().paused());
  link().refresh();
  EXPECT_EQ(wakes_.load(), 2);
  EXPECT_LE(links_made(), links_before + 1);  // at most the process's first link
}

TEST_F(Pacing, ReleasingClearsAFlagRaisedBeforehand) {
  set_paced(true);
  Guard guard = start_counting();
  link().refresh();
  guard.release();
  EXPECT_FALSE(take_due());
  guard.release();  // once only
  Guard moved = start_counting();
  // Moving hands over the duty to release. Assigning an empty guard to the holder then releases at
  // once, while both variables are still in scope.
  Guard holder = std::move(moved);
  holder = Guard();  // the moved-to guard releases
  EXPECT_TRUE(link().paused());
}

TEST_F(Pacing, StartResetsTheStatisticsAndKeepsTheRate) {
  {
    Guard guard = start_counting(120);
    link().refresh();
    link().refresh();
    replaced();
    // Gives these fields values that a fresh state would not have, so the reset by the second
    // start is visible.
    with_state([](State& s) {
      s.decoded = 5;
      s.decode_ms.push_back(16.0f);
      s.last_present = Instant{};
    });
  }
  Guard guard = start_counting(90);
  with_state([](State& s) {
    EXPECT_EQ(s.hz, 90u);
    EXPECT_EQ(s.ticks, 0u);
    EXPECT_EQ(s.replaced, 0u);
    EXPECT_EQ(s.decoded, 0u);
    EXPECT_TRUE(s.vsync_ms.empty());
    EXPECT_TRUE(s.decode_ms.empty());
    // Without a previous tick, the first one after a start cannot record the idle gap as an
    // interval.
    EXPECT_FALSE(s.last_tick.has_value());
    EXPECT_FALSE(s.last_present.has_value());
  });
}

TEST_F(Pacing, TakingAPeriodEmptiesListsAndCountersOnly) {
  Guard guard = start_counting(75);
  link().refresh();
  link().refresh();
  replaced();
  replaced();
  // Presented after the last tick, so it belongs to the next one and must survive the take.
  presented(1);
  with_state([](State& s) {
    s.forced = 4;
    s.present_ms.push_back(8.0f);
  });
  const Period p = take_period();
  EXPECT_EQ(p.replaced, 2u);
  EXPECT_EQ(p.forced, 4u);
  EXPECT_THAT(p.present_ms, ElementsAre(8.0f));
  with_state([](State& s) {
    EXPECT_EQ(s.ticks, 0u);
    EXPECT_EQ(s.replaced, 0u);
    EXPECT_TRUE(s.vsync_ms.empty());
    EXPECT_TRUE(s.present_ms.empty());
    EXPECT_EQ(s.hz, 75u);
    EXPECT_EQ(s.since_tick, 1u);
    // Keeping the last tick lets the next interval span the boundary between two periods.
    EXPECT_TRUE(s.last_tick.has_value());
    EXPECT_TRUE(bool(s.waker));
  });
}

TEST_F(Pacing, StartOffTheMainThreadLeavesEverythingAlone) {
  // Pacing is already running, so the other thread's start has a rate, a waker and a link it could
  // disturb.
  Guard main_guard = start_counting(60);
  const uint32_t links_before = links_made();
  set_paced(true);
  std::atomic<int> other_wakes{0};
  std::thread([&] {
    // The guard from this refused start is destroyed on the other thread, and that must not pause
    // the main thread's link.
    Guard guard = start(144, [&] { other_wakes.fetch_add(1); });
    with_state([](State& s) { EXPECT_EQ(s.hz, 60u); });
    PaceTarget{}.tick();  // still the main thread's waker
  }).join();
  EXPECT_EQ(links_made(), links_before);
  EXPECT_EQ(wakes_.load(), 1);
  EXPECT_EQ(other_wakes.load(), 0);
  EXPECT_FALSE(link().paused());
}

TEST_F(Pacing, RemakingTheLinkNeedsAWakerAndAlternatesItsKind) {
  {
    // A start and release ensure that a link exists but no waker does, so the refusal below comes
    // from the missing waker.
    Guard guard = start_counting();
  }
  const uint32_t before = links_made();
  EXPECT_FALSE(remake_link(120));
  EXPECT_EQ(links_made(), before);

  Guard guard = start_counting();
  EXPECT_TRUE(remake_link(120));
  EXPECT_EQ(links_made(), before + 1);
  EXPECT_EQ(ManualLink::live().size(), 1u);  // the old link is gone
  // The kind follows the parity of the count before the remake: 3 links made gives alt true, 4
  // gives false.
  EXPECT_EQ(link().alt, (before & 1) != 0);
  EXPECT_EQ(link().range, (platform::FrameRateRange{60, 120, 120}));
  EXPECT_TRUE(remake_link(120));
  EXPECT_EQ(link().alt, ((before + 1) & 1) != 0);

  // The new link drives pacing.
  set_paced(true);
  link().refresh();
  EXPECT_EQ(wakes_.load(), 1);
  auto facts = link_facts();
  ASSERT_TRUE(facts.has_value());
  EXPECT_FALSE(facts->paused);
  EXPECT_DOUBLE_EQ(facts->duration, 1.0 / 120);
}

// The first two numbers give the current orientation and the next two the native size. At 1194 by
// 834 the width is the longer side, so 1668 by 2388 is turned to 2388 by 1668.
TEST(MainDisplay, TurnsTheNativeSizeToTheCurrentOrientation) {
  platform::ScreenReading landscape{1194, 834, 1668, 2388, 120};
  EXPECT_EQ(display_from(landscape), (Display{2388, 1668, 120}));
  platform::ScreenReading portrait{834, 1194, 1668, 2388, 120};
  EXPECT_EQ(display_from(portrait), (Display{1668, 2388, 120}));
  // Fractions are rounded to the nearest whole, 1920.4 to 1920 and 1079.6 to 1080, and a negative
  // rate becomes 0.
  platform::ScreenReading odd{1920, 1080, 1920.4, 1079.6, -5};
  EXPECT_EQ(display_from(odd), (Display{1920, 1080, 0}));
}

}  // namespace
}  // namespace varnel::pace
