// The Linux display link: a timer thread driven here by a clock the test
// moves, posting ticks that run when the main thread's loop hands them back.
#include "platform/linux/display_link_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/main_thread.h"
#include "support/eventually.h"

namespace varnel::platform::sdl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A clock that stands still until the test moves it, and notes every
// deadline the timer waits for.
class StillClock final : public TickClock {
 public:
  explicit StillClock(Nanos start) : now_(start.count()) {}

  Nanos now() const override { return Nanos(now_.load()); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Nanos deadline) override {
    {
      std::lock_guard guard(mutex_);
      if (deadlines_.empty() || deadlines_.back() != deadline) deadlines_.push_back(deadline);
    }
    wake.wait_for(lock, 200us);
  }

  void advance(Nanos by) { now_.fetch_add(by.count()); }

  std::vector<Nanos> deadlines() const {
    std::lock_guard guard(mutex_);
    return deadlines_;
  }

 private:
  std::atomic<int64_t> now_;
  mutable std::mutex mutex_;
  std::vector<Nanos> deadlines_;
};

// Waits in real time until `done` holds, looking every millisecond; the
// limit only bounds a hang.
template <class F>
bool eventually(F done) {
  return test_support::eventually(done, 20s, 1ms);
}

constexpr Nanos kStart = 1s;
constexpr Nanos kPeriod = 10ms;  // 100 Hz

class TimerFixture : public ::testing::Test {
 protected:
  std::unique_ptr<TimerLink> make_link() {
    return std::make_unique<TimerLink>(FrameRateRange{50, 100, 100}, [this] { ticks_.fetch_add(1); }, clock_,
                                       [this](uint64_t) {
                                         posts_.fetch_add(1);
                                         return true;
                                       });
  }

  // Waits until the timer sleeps towards `deadline` (since the start).
  void expect_waiting_for(Nanos deadline) {
    EXPECT_TRUE(eventually([&] {
      auto d = clock_->deadlines();
      return !d.empty() && d.back() == kStart + deadline;
    })) << "last deadline " << (clock_->deadlines().empty() ? -1 : (clock_->deadlines().back() - kStart).count());
  }

  std::shared_ptr<StillClock> clock_ = std::make_shared<StillClock>(kStart);
  std::atomic<int> posts_{0};
  std::atomic<int> ticks_{0};
};

TEST_F(TimerFixture, SchedulesOnAbsoluteDeadlines) {
  auto link = make_link();
  EXPECT_EQ(link->period(), kPeriod);
  expect_waiting_for(10ms);

  // Late by 3 ms: the next deadline stays on the grid.
  clock_->advance(13ms);
  ASSERT_TRUE(eventually([&] { return posts_ == 1; }));
  expect_waiting_for(20ms);
  link->deliver();

  clock_->advance(7ms);
  ASSERT_TRUE(eventually([&] { return posts_ == 2; }));
  expect_waiting_for(30ms);
  link->deliver();

  // Asleep for three periods and a half: one tick, not a burst, and the
  // missed deadlines are skipped.
  clock_->advance(35ms);
  ASSERT_TRUE(eventually([&] { return posts_ == 3; }));
  expect_waiting_for(60ms);
  link->deliver();
  EXPECT_EQ(ticks_.load(), 3);
  EXPECT_EQ(posts_.load(), 3);
}

TEST_F(TimerFixture, KeepsAtMostOneTickPending) {
  auto link = make_link();
  for (int i = 1; i <= 5; ++i) {
    expect_waiting_for(kPeriod * i);
    clock_->advance(kPeriod);
  }
  expect_waiting_for(60ms);
  EXPECT_EQ(posts_.load(), 1);
  EXPECT_TRUE(link->tick_pending());

  link->deliver();
  EXPECT_FALSE(link->tick_pending());
  EXPECT_EQ(ticks_.load(), 1);
  clock_->advance(kPeriod);
  ASSERT_TRUE(eventually([&] { return posts_ == 2; }));
}

TEST_F(TimerFixture, PausedLinkPostsNothingAndResumesFromNow) {
  auto link = make_link();
  expect_waiting_for(10ms);
  link->set_paused(true);
  EXPECT_TRUE(link->paused());
  clock_->advance(50ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(posts_.load(), 0);

  link->set_paused(false);
  expect_waiting_for(60ms);  // a new grid from the moment it resumed
  clock_->advance(10ms);
  ASSERT_TRUE(eventually([&] { return posts_ == 1; }));
}

TEST_F(TimerFixture, InvalidatedLinkRunsNoTick) {
  auto link = make_link();
  expect_waiting_for(10ms);
  clock_->advance(10ms);
  ASSERT_TRUE(eventually([&] { return posts_ == 1; }));
  link->invalidate();
  link->deliver();
  EXPECT_EQ(ticks_.load(), 0);
  clock_->advance(100ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(posts_.load(), 1);
}

// The link with SDL's event queue: ticks wait in the main loop's queue and
// run on the thread that pumps it.
class SdlTicks : public TimerFixture {
 protected:
  void SetUp() override { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError(); }
  void TearDown() override { SDL_QuitSubSystem(SDL_INIT_EVENTS); }

  std::unique_ptr<TimerLink> make_sdl_link() {
    return std::make_unique<TimerLink>(
        FrameRateRange{50, 100, 100},
        [this] {
          ticks_.fetch_add(1);
          if (!on_main_thread()) off_main_.fetch_add(1);
        },
        clock_, &post_sdl_tick);
  }

  int queued_ticks() {
    SDL_PumpEvents();
    return SDL_PeepEvents(nullptr, 8, SDL_PEEKEVENT, display_link_event_type(), display_link_event_type());
  }

  // The main loop's turn: runs every queued event.
  int run_loop() {
    int handled = 0;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      if (handle_display_link_event(event)) ++handled;
    }
    return handled;
  }

  std::atomic<int> off_main_{0};
};

TEST_F(SdlTicks, EveryTickRunsOnTheMainThreadAndOnlyOneWaits) {
  ASSERT_TRUE(on_main_thread());
  auto link = make_sdl_link();
  for (int i = 1; i <= 5; ++i) {
    expect_waiting_for(kPeriod * i);
    clock_->advance(kPeriod);
  }
  expect_waiting_for(60ms);
  EXPECT_EQ(queued_ticks(), 1);
  EXPECT_EQ(ticks_.load(), 0);  // nothing runs on the timer's thread

  EXPECT_EQ(run_loop(), 1);
  EXPECT_EQ(ticks_.load(), 1);
  for (int i = 0; i < 3; ++i) {
    clock_->advance(kPeriod);
    ASSERT_TRUE(eventually([&] { return queued_ticks() == 1; }));
    EXPECT_EQ(run_loop(), 1);
  }
  EXPECT_EQ(ticks_.load(), 4);
  EXPECT_EQ(off_main_.load(), 0);
}

TEST_F(SdlTicks, TickOfALinkGoneMeanwhileIsDropped) {
  auto link = make_sdl_link();
  expect_waiting_for(kPeriod);
  clock_->advance(kPeriod);
  ASSERT_TRUE(eventually([&] { return queued_ticks() == 1; }));
  link.reset();
  EXPECT_EQ(run_loop(), 1);
  EXPECT_EQ(ticks_.load(), 0);
}

// The real link on the real clock: it ticks, and on its absolute grid it
// never runs ahead of the deadlines passed, however late a busy machine
// lets it post. Its rate itself is a figure of the render benchmark.
TEST(DisplayLinkSmoke, ASixtyHertzLinkTicksAndNeverAheadOfItsGrid) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
  constexpr int kTicks = 30;
  int ticks = 0;
  const auto made = std::chrono::steady_clock::now();
  auto link = make_display_link({30, 60, 60}, [&] { ++ticks; }, false);
  const auto period = std::chrono::nanoseconds(std::llround(link->duration() * 1e9));
  // The time-out only bounds a hang.
  const auto give_up = made + 60s;
  SDL_Event event;
  while (ticks < kTicks && std::chrono::steady_clock::now() < give_up) {
    if (SDL_WaitEventTimeout(&event, 5)) handle_display_link_event(event);
  }
  const auto elapsed = std::chrono::steady_clock::now() - made;
  link.reset();
  SDL_QuitSubSystem(SDL_INIT_EVENTS);
  EXPECT_EQ(period, std::chrono::nanoseconds(std::llround(1e9 / 60)));
  ASSERT_EQ(ticks, kTicks) << "the link stopped ticking";
  // The link's first deadline is one period after it was made.
  EXPECT_LE(ticks, elapsed / period) << std::chrono::duration<double>(elapsed).count() << " s";
}

}  // namespace
}  // namespace varnel::platform::sdl
