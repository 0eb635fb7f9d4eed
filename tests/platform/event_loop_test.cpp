// The main thread's event loop: turns, control flow, Wake from other threads,
// the system's quit request and the events passed on as they came.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/wake.h"
#include "platform/display_link.h"
#include "shell_rig.h"

namespace varnel::platform::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using EventLoopTest = ShellTest;

// Queues an SDL event as if the system had sent it.
void system_sends(SDL_Event event) { ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError(); }

// Builds a key event the way SDL reports one. `mod` is the modifier state once the key has taken
// effect, so the caller works it out: letting go of Ctrl with Shift still down passes KMOD_LSHIFT.
SDL_Event key(uint32_t type, SDL_Keycode code, uint16_t mod, WindowId window) {
  SDL_Event event{};
  event.type = type;
  event.key.windowID = window;
  event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  event.key.keysym.sym = code;
  // SDL numbers its scancodes by USB HID usage, which is why the tests below can expect usages
  // such as 0x10 for M and 0xE0 for left Ctrl.
  event.key.keysym.scancode = SDL_GetScancodeFromKey(code);
  event.key.keysym.mod = mod;
  return event;
}

SDL_Event window_notice(WindowId window, SDL_WindowEventID what) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.windowID = window;
  event.window.event = what;
  return event;
}

// Nothing is queued and the control flow is to wait, so a first turn that slept would have no
// event to end it.
TEST_F(EventLoopTest, TheFirstTurnBeginsWithResumedAndDoesNotSleep) {
  Watchdog watchdog;
  ASSERT_EQ(loop->control_flow(), ControlFlow::wait());

  EXPECT_TRUE(loop->run_turn(app));

  EXPECT_THAT(app.take(), ElementsAre("Resumed"));
  EXPECT_EQ(app.turns_ended, 1);
}

// A wake sent before the first turn has to be kept, not dropped, and still has to come behind
// Resumed.
TEST_F(EventLoopTest, AWakeSentBeforeTheLoopRunsComesAfterResumed) {
  ASSERT_TRUE(loop->proxy().wake());

  loop->run_turn(app);

  EXPECT_THAT(app.take(), ElementsAre("Resumed", "Wake"));
}

TEST_F(EventLoopTest, AWakeFromAnotherThreadEndsAWaitingTurn) {
  start();
  // The thread takes its own copy of the proxy. The 20 ms let the main thread fall asleep first;
  // should the wake win the race all the same, it is kept and the turn still ends with it.
  std::thread producer([proxy = loop->proxy()] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(proxy.wake());
  });

  const auto said = turn_waiting();
  producer.join();

  EXPECT_THAT(said, ElementsAre("Wake"));
  // start() accounts for the first turn, so two means that the wait took exactly one more. The
  // turn counts further down are to be read the same way.
  EXPECT_EQ(app.turns_ended, 2);
}

// Four threads send 250 wakes each, and the 1000 of them merge into a single Wake. The second poll
// shows that no leftover wake stays queued behind it.
TEST_F(EventLoopTest, WakesSentBeforeOneTurnArriveAsOne) {
  start();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([proxy = loop->proxy()] {
      for (int i = 0; i < 250; ++i) {
        EXPECT_TRUE(proxy.wake());
      }
    });
  }
  // All producers are joined before the turn, otherwise a late wake could land after the first
  // poll and show up in the second.
  for (auto& producer : producers) producer.join();

  EXPECT_THAT(turn_polling(), ElementsAre("Wake"));
  EXPECT_THAT(turn_polling(), IsEmpty());
}

// The pending wake has to be taken down before the handler hears of it. Were it cleared
// afterwards, the wake sent from inside the handler would merge with the one being handled and be
// lost, and the second turn would sleep.
TEST_F(EventLoopTest, AWakeSentWhileTheHandlerRunsBringsAnotherTurn) {
  start();
  // A producer that finishes its work just as the main thread looks at it.
  int handled = 0;
  app.on_event = [&, proxy = loop->proxy()](EventLoop&, const Event& event) {
    // Waking again on the first Wake alone keeps the exchange finite: one wake from the test, one
    // from the handler, two handled in all.
    if (std::holds_alternative<Wake>(event) && ++handled == 1) {
      EXPECT_TRUE(proxy.wake());
    }
  };
  ASSERT_TRUE(loop->proxy().wake());

  EXPECT_THAT(turn_waiting(), ElementsAre("Wake"));
  EXPECT_THAT(turn_waiting(), ElementsAre("Wake"));
  EXPECT_EQ(handled, 2);
}

TEST_F(EventLoopTest, TheProxyServesAsTheApplicationsWakeCallback) {
  start();
  const client::LoopProxy app_proxy(loop->proxy());
  std::thread producer([app_proxy] { app_proxy.wake(); });
  producer.join();

  EXPECT_THAT(turn_waiting(), ElementsAre("Wake"));
}

TEST_F(EventLoopTest, ADefaultProxyWakesNobody) {
  EventLoopProxy nobody;
  EXPECT_FALSE(nobody.wake());
  start();
  EXPECT_THAT(turn_polling(), IsEmpty());
}

// wake() may run at the very moment the loop is destroyed, so what a proxy refers to must outlast
// the loop. The thread ignores the answers because they turn from true to false at a point it
// cannot know.
TEST_F(EventLoopTest, AProxyThatOutlivesItsLoopFailsQuietly) {
  EventLoopProxy proxy = loop->proxy();
  std::atomic<bool> stop{false};
  // A thread still waking while the loop goes away.
  std::thread producer([&stop, proxy] {
    while (!stop.load()) (void)proxy.wake();
  });
  std::this_thread::sleep_for(5ms);
  loop.reset();
  stop.store(true);
  producer.join();

  EXPECT_FALSE(proxy.wake());

  // Nor does it reach the next loop of the process.
  auto next = create_event_loop();
  ASSERT_TRUE(next.has_value()) << next.error().one_line();
  loop = std::move(*next);
  start();
  EXPECT_FALSE(proxy.wake());
  // A short wait instead of a poll gives a stray wake 30 ms to show itself, and still ends by
  // itself when none comes, as it should.
  loop->set_control_flow(ControlFlow::wait_until(std::chrono::steady_clock::now() + 30ms));
  loop->run_turn(app);
  EXPECT_THAT(app.take(), IsEmpty());
}

// How far ahead of the start of the turn the deadline lies; a negative value is a deadline already
// passed.
struct Deadline {
  std::chrono::milliseconds ahead;
};

class WaitUntil : public EventLoopTest, public ::testing::WithParamInterface<Deadline> {};

// Checks the early side alone, since a busy machine may return late by any amount. The small
// values catch rounding: with 7 ms asked and 6.9 left when the wait begins, a sleep cut down to 6
// ms would come back too soon.
TEST_P(WaitUntil, ReturnsOnceTheDeadlineHasPassedAndNotBefore) {
  start();
  Watchdog watchdog;
  const Instant deadline = std::chrono::steady_clock::now() + GetParam().ahead;
  loop->set_control_flow(ControlFlow::wait_until(deadline));

  loop->run_turn(app);

  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_THAT(app.take(), IsEmpty());
  EXPECT_EQ(app.turns_ended, 2);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, WaitUntil,
                         ::testing::Values(Deadline{-5ms}, Deadline{0ms}, Deadline{1ms}, Deadline{7ms},
                                           Deadline{40ms}),
                         [](const auto& info) {
                           // GoogleTest takes letters, digits and underscores in a parameter's
                           // name, so the minus sign must go: -5 gives "passed_5ms_ago" and 0
                           // gives "in_0ms".
                           const auto ms = info.param.ahead.count();
                           return ms < 0 ? fmt::format("passed_{}ms_ago", -ms) : fmt::format("in_{}ms", ms);
                         });

TEST_F(EventLoopTest, AWakeEndsAWaitBeforeItsDeadline) {
  start();
  std::thread producer([proxy = loop->proxy()] {
    std::this_thread::sleep_for(10ms);
    (void)proxy.wake();
  });
  // Far enough away that a turn returning with "Wake" cannot have been ended by the deadline.
  loop->set_control_flow(ControlFlow::wait_until(std::chrono::steady_clock::now() + 60s));

  loop->run_turn(app);
  producer.join();

  EXPECT_THAT(app.take(), ElementsAre("Wake"));
}

TEST_F(EventLoopTest, TheControlFlowStaysUntilTheHandlerChangesIt) {
  start();
  loop->set_control_flow(ControlFlow::poll());
  for (int i = 0; i < 3; ++i) loop->run_turn(app);
  EXPECT_EQ(loop->control_flow(), ControlFlow::poll());
  EXPECT_EQ(app.turns_ended, 4);
}

// The motion is queued behind the wake, so exit() is called while an event still waits. That event
// is not handed on, the turn is not counted as ended, and a later run_turn() answers false without
// a word to the application.
TEST_F(EventLoopTest, ExitHandsOnNothingAfterTheEventBeingHandled) {
  start();
  app.on_event = [](EventLoop& loop, const Event& event) {
    if (std::holds_alternative<Wake>(event)) loop.exit();
  };
  ASSERT_TRUE(loop->proxy().wake());
  SDL_Event later{};
  later.type = SDL_MOUSEMOTION;
  system_sends(later);

  loop->run(app);

  EXPECT_THAT(app.take(), ElementsAre("Wake"));
  EXPECT_EQ(app.turns_ended, 1);  // the first turn only
  EXPECT_TRUE(loop->exiting());
  EXPECT_FALSE(loop->run_turn(app));
  EXPECT_THAT(app.take(), IsEmpty());
}

class Signals : public EventLoopTest, public ::testing::WithParamInterface<int> {
 protected:
  // At its default action whatever the test run was started with (a run
  // under `nohup` ignores SIGHUP).
  void SetUp() override {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    // Must come before the base SetUp, which makes the loop: the loop looks at a signal's action
    // when it is created, and an ignored SIGHUP would be left ignored.
    ASSERT_EQ(sigaction(GetParam(), &standard, &found_), 0);
    EventLoopTest::SetUp();
  }
  void TearDown() override {
    // The loop goes first because it puts back the action it found. In the other order it would
    // overwrite the one restored here from `found_`.
    EventLoopTest::TearDown();
    sigaction(GetParam(), &found_, nullptr);
  }

  // A turn that sleeps until an event comes, while another thread sends
  // the process the signal; what it said.
  std::vector<std::string> turn_waiting_for_the_signal() {
    std::thread sender([sig = GetParam()] {
      std::this_thread::sleep_for(20ms);
      // kill() addresses the whole process, so the signal need not land on the sleeping main
      // thread, whereas raise() in the test below sends it to the calling thread.
      kill(getpid(), sig);
    });
    auto said = turn_waiting();
    sender.join();
    return said;
  }

 private:
  struct sigaction found_ {};
};

// raise() returns once the handler has run, so the request is already noted before the turn
// begins. It must be kept until then, and it is told as an event: whether to exit stays the
// application's decision.
TEST_P(Signals, TheSystemsEndRequestArrivesAsQuitAndEndsNothingByItself) {
  start();

  ASSERT_EQ(std::raise(GetParam()), 0);
  const auto said = turn_waiting();

  EXPECT_THAT(said, ElementsAre("Quit"));
  EXPECT_FALSE(loop->exiting());
}

TEST_P(Signals, AnEndRequestSentToTheProcessEndsAWait) {
  start();
  EXPECT_THAT(turn_waiting_for_the_signal(), ElementsAre("Quit"));
}

// SIGINT and SIGTERM are taken even when the program started with them
// ignored.
class IgnoredSignals : public Signals {};

TEST_P(IgnoredSignals, AnEndRequestReachesALoopStartedWithItIgnoredWhichIsIgnoredAgainAfterTheLoop) {
  // As a script's background job starts: the signal ignored.
  loop.reset();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(sigaction(GetParam(), &ignore, &before), 0);
  auto made = create_event_loop();
  ASSERT_TRUE(made.has_value()) << made.error().one_line();
  loop = std::move(*made);
  start();
  const auto said = turn_waiting_for_the_signal();
  loop.reset();
  struct sigaction after {};
  // One call reads what the loop left behind and puts back the action from before the test, so
  // nothing stays ignored even if an expectation below fails.
  sigaction(GetParam(), &before, &after);

  EXPECT_THAT(said, ElementsAre("Quit"));
  EXPECT_EQ(after.sa_handler, SIG_IGN) << "the program's own choice was not put back";
}

std::string signal_name(const ::testing::TestParamInfo<int>& info) {
  switch (info.param) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal" + std::to_string(info.param);
  }
}

INSTANTIATE_TEST_SUITE_P(EndRequests, Signals, ::testing::Values(SIGINT, SIGTERM, SIGHUP), signal_name);
// SIGHUP is absent on purpose: ignored at the start, it stays ignored, as the next test shows.
INSTANTIATE_TEST_SUITE_P(EndRequests, IgnoredSignals, ::testing::Values(SIGINT, SIGTERM), signal_name);

// As `nohup` starts a program: SIGHUP ignored, so that the program outlives
// the terminal it was started from. The loop leaves it so (the system then
// drops it before anyone could hear it) and takes SIGINT and SIGTERM all the
// same.
TEST_F(EventLoopTest, SighupIgnoredAtStartStaysIgnoredWhileTheLoopLives) {
  loop.reset();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
  auto made = create_event_loop();
  ASSERT_TRUE(made.has_value()) << made.error().one_line();
  loop = std::move(*made);
  struct sigaction during {};
  // With no new action given, sigaction() merely reports the current one, here while the loop is
  // alive.
  sigaction(SIGHUP, nullptr, &during);
  start();
  ASSERT_EQ(std::raise(SIGTERM), 0);
  const auto said = turn_waiting();
  loop.reset();
  struct sigaction after {};
  sigaction(SIGHUP, &before, &after);

  EXPECT_EQ(during.sa_handler, SIG_IGN) << "the loop took SIGHUP over";
  EXPECT_THAT(said, ElementsAre("Quit")) << "SIGTERM is still heard";
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

// One loop at a time per process. Destroying the first frees the place at once, so a new one can
// be made without a pause.
TEST_F(EventLoopTest, ASecondLoopIsRefusedWhileTheFirstLives) {
  auto second = create_event_loop();
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().one_line(), ::testing::HasSubstr("existe déjà"));

  loop.reset();
  auto again = create_event_loop();
  EXPECT_TRUE(again.has_value());
}

// Sets environment variables for one test and puts them back after it.
class ScopedEnv {
 public:
  void unset(const char* name) {
    save(name);
    unsetenv(name);
  }
  void set(const char* name, const char* value) {
    save(name);
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Notes the value before the change. It is copied into a string because the pointer from
  // getenv() may not survive the setenv() or unsetenv() that follows.
  void save(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  // Name and former value; nullopt stands for a variable that was not set, which is not the same
  // as one set to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EventLoopTest, WithoutADisplayTheLoopRunsOffScreen) {
  // SDL chooses its video driver when video starts, so the old loop must be gone and the variables
  // cleared before the next one is made.
  loop.reset();
  ScopedEnv env;
  for (const char* name : {"SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY"}) env.unset(name);

  auto made = create_event_loop();

  ASSERT_TRUE(made.has_value()) << made.error().one_line();
  EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "offscreen");
  loop = std::move(*made);
  EXPECT_TRUE(window(sized(32, 32)));
  // Drops any value given to the driver hint, so that this test does not settle the driver for the
  // loops made after it.
  SDL_ResetHint(SDL_HINT_VIDEODRIVER);
}

TEST_F(EventLoopTest, AVideoDriverThatCannotStartIsTheLoopsFailure) {
  loop.reset();
  {
    // The inner block ends the override before the second attempt, which therefore starts with the
    // usual driver. A failed creation must also give up the place of the process's one loop, or
    // that attempt would be refused.
    ScopedEnv env;
    env.set("SDL_VIDEODRIVER", "nulle-part");

    auto made = create_event_loop();

    ASSERT_FALSE(made.has_value());
    EXPECT_THAT(made.error().one_line(), ::testing::StartsWith("SDL_InitSubSystem : "));
  }
  // Nothing of the failed attempt stays in the way.
  auto next = create_event_loop();
  ASSERT_TRUE(next.has_value()) << next.error().one_line();
  loop = std::move(*next);
}

TEST_F(EventLoopTest, ALoopIsMadeOnTheMainThreadOnly) {
  // Without this the refusal could come from the first loop still living, and would prove nothing
  // about the thread.
  loop.reset();
  // The optional lets the other thread build the result in place; join() makes it visible here
  // before it is read.
  std::optional<core::Result<std::unique_ptr<EventLoop>>> elsewhere;
  std::thread([&] { elsewhere.emplace(create_event_loop()); }).join();

  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(elsewhere->has_value());
}

TEST_F(EventLoopTest, DisplayLinkTicksRunInsideTheLoopAndGoNoFurther) {
  start();
  int ticks = 0;
  auto link = make_display_link({.minimum = 200, .maximum = 200, .preferred = 200}, [&] { ++ticks; }, false);

  std::vector<std::string> said;
  // Counts ticks, not turns, since a turn may return with nothing said. The watchdog's line is
  // looked for each time round, so a link that does not tick fails the test instead of hanging it.
  while (ticks < 3) {
    for (auto& line : turn_waiting()) said.push_back(line);
    ASSERT_THAT(said, ::testing::Not(::testing::Contains(Watchdog::said())));
  }
  link->invalidate();

  EXPECT_THAT(said, IsEmpty());
}

TEST_F(EventLoopTest, EventsItDoesNotTranslateArePassedOnAsTheyCame) {
  start();
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.xrel = -7;
  motion.motion.yrel = 12;
  system_sends(motion);

  ASSERT_THAT(turn_polling(), ElementsAre(raw_said(SDL_MOUSEMOTION)));
}

TEST_F(EventLoopTest, ARawEventKeepsEveryField) {
  start();
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  // No window of this test has been opened, yet the event comes through: a raw motion is not
  // filtered by its window, unlike the key and window notices of a closed one further down.
  motion.motion.windowID = 9;
  motion.motion.xrel = -7;
  motion.motion.yrel = 12;
  system_sends(motion);
  loop->set_control_flow(ControlFlow::poll());
  loop->run_turn(app);

  ASSERT_EQ(app.events.size(), 1u);
  const SDL_Event got = sdl::sdl_event(std::get<RawEvent>(app.events[0]));
  EXPECT_EQ(got.motion.windowID, 9u);
  EXPECT_EQ(got.motion.xrel, -7);
  EXPECT_EQ(got.motion.yrel, 12);
}

TEST_F(EventLoopTest, TheSystemsBackgroundAndForegroundSuspendAndResume) {
  start();
  SDL_Event notice{};
  notice.type = SDL_APP_DIDENTERBACKGROUND;
  system_sends(notice);
  notice.type = SDL_APP_DIDENTERFOREGROUND;
  system_sends(notice);

  EXPECT_THAT(turn_polling(), ElementsAre("Suspended", "Resumed"));
}

// Each turn takes a part of the queue and then ends, even with input left. The two assertions fix
// both sides: at least one event per turn, or this would not finish, and fewer than all 2000.
TEST_F(EventLoopTest, AFloodOfInputLeavesRoomForTheTurnsOwnWork) {
  start();
  constexpr size_t kFlood = 2000;
  for (size_t i = 0; i < kFlood; ++i) {
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    system_sends(motion);
  }

  size_t handed_on = 0;
  int turns = 0;
  while (handed_on < kFlood) {
    const size_t in_turn = turn_polling().size();
    ASSERT_GT(in_turn, 0u);
    ASSERT_LT(in_turn, kFlood) << "one turn took the whole flood";
    handed_on += in_turn;
    ++turns;
  }
  EXPECT_EQ(handed_on, kFlood);
  EXPECT_EQ(app.turns_ended, 1 + turns);
}

// Six key events become ten. The loop compares each key's modifiers with the last it announced and
// speaks up when they differ, so M, pressed and released under an unchanged Ctrl+Shift, brings no
// ModifiersChanged.
TEST_F(EventLoopTest, AModifierChangeComesJustBeforeTheKeyThatMadeIt) {
  auto main = window(sized(64, 48));
  start();
  const WindowId id = main->id();

  system_sends(key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL, id));
  system_sends(key(SDL_KEYDOWN, SDLK_LSHIFT, KMOD_LCTRL | KMOD_LSHIFT, id));
  system_sends(key(SDL_KEYDOWN, SDLK_m, KMOD_LCTRL | KMOD_LSHIFT, id));
  system_sends(key(SDL_KEYUP, SDLK_m, KMOD_LCTRL | KMOD_LSHIFT, id));
  system_sends(key(SDL_KEYUP, SDLK_LCTRL, KMOD_LSHIFT, id));
  system_sends(key(SDL_KEYUP, SDLK_LSHIFT, KMOD_NONE, id));

  auto pressed = [&](uint16_t usage) { return window_said(id, KeyboardInput{.usage = usage, .pressed = true}); };
  auto released = [&](uint16_t usage) { return window_said(id, KeyboardInput{.usage = usage, .pressed = false}); };
  EXPECT_THAT(turn_polling(),
              ElementsAre(window_said(id, ModifiersChanged{{.ctrl = true}}), pressed(0xE0),
                          window_said(id, ModifiersChanged{{.shift = true, .ctrl = true}}), pressed(0xE1),
                          pressed(0x10), released(0x10),
                          window_said(id, ModifiersChanged{{.shift = true}}), released(0xE0),
                          window_said(id, ModifiersChanged{}), released(0xE1)));
}

// The application hears of Alt without its side. Adding left Alt to right Alt, or letting go of
// one while the other is held, leaves Alt on, so three key events carry a single ModifiersChanged.
TEST_F(EventLoopTest, LeftAndRightModifierKeysCountAlike) {
  auto main = window(sized(64, 48));
  start();
  const WindowId id = main->id();

  system_sends(key(SDL_KEYDOWN, SDLK_RALT, KMOD_RALT, id));
  system_sends(key(SDL_KEYDOWN, SDLK_LALT, KMOD_RALT | KMOD_LALT, id));
  system_sends(key(SDL_KEYUP, SDLK_RALT, KMOD_LALT, id));

  EXPECT_THAT(turn_polling(), ElementsAre(window_said(id, ModifiersChanged{{.alt = true}}),
                                          window_said(id, KeyboardInput{.usage = 0xE6, .pressed = true}),
                                          window_said(id, KeyboardInput{.usage = 0xE2, .pressed = true}),
                                          window_said(id, KeyboardInput{.usage = 0xE6, .pressed = false})));
}

// One SDL window event and the lines the application should hear for it; an empty list means that
// it must hear nothing at all.
struct Notice {
  SDL_WindowEventID sdl;
  std::vector<std::string> said;  // with "@" for the window's id

  friend void PrintTo(const Notice& notice, std::ostream* out) { *out << "SDL window event " << int(notice.sdl); }
};

class WindowNotices : public EventLoopTest, public ::testing::WithParamInterface<Notice> {};

TEST_P(WindowNotices, BecomeTheWindowsEvents) {
  auto main = window(sized(64, 48));
  start();
  const WindowId id = main->id();

  system_sends(window_notice(id, GetParam().sdl));

  std::vector<std::string> expected;
  for (const auto& line : GetParam().said) {
    std::string text = line;
    // The window's id is known only once it is open, long after the parameters were built. With id
    // 3, "window @: CloseRequested" becomes "window 3: CloseRequested"; a line without the mark,
    // such as "raw 0x200", stays as it is.
    if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, std::to_string(id));
    expected.push_back(text);
  }
  EXPECT_EQ(turn_polling(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sdl, WindowNotices,
    ::testing::Values(Notice{SDL_WINDOWEVENT_CLOSE, {"window @: CloseRequested"}},
                      Notice{SDL_WINDOWEVENT_FOCUS_GAINED, {"window @: Focused(true)"}},
                      Notice{SDL_WINDOWEVENT_FOCUS_LOST, {"window @: Focused(false)"}},
                      Notice{SDL_WINDOWEVENT_EXPOSED, {"window @: RedrawRequested"}},
                      Notice{SDL_WINDOWEVENT_MINIMIZED, {"window @: Occluded(true)"}},
                      Notice{SDL_WINDOWEVENT_HIDDEN, {"window @: Occluded(true)"}},
                      // Already in sight: nothing changed.
                      Notice{SDL_WINDOWEVENT_SHOWN, {}}, Notice{SDL_WINDOWEVENT_RESTORED, {}},
                      // Said by the SIZE_CHANGED that always goes with it.
                      Notice{SDL_WINDOWEVENT_RESIZED, {}},
                      Notice{SDL_WINDOWEVENT_LEAVE, {"window @: CursorLeft"}},
                      // Its pixels per point stay what they were.
                      Notice{SDL_WINDOWEVENT_DISPLAY_CHANGED, {}},
                      // Left for the input layer.
                      Notice{SDL_WINDOWEVENT_ENTER, {"raw 0x200"}}, Notice{SDL_WINDOWEVENT_MOVED, {"raw 0x200"}}),
    [](const auto& info) { return fmt::format("sdl_window_event_{}", int(info.param.sdl)); });

// Minimised and hidden both count as out of sight, and the application is told of changes alone.
// Four notices thus give two events: one when the window goes, one when it is back.
TEST_F(EventLoopTest, AMinimisedWindowComesBackWhenRestored) {
  auto main = window(sized(64, 48));
  start();
  const WindowId id = main->id();

  system_sends(window_notice(id, SDL_WINDOWEVENT_MINIMIZED));
  system_sends(window_notice(id, SDL_WINDOWEVENT_HIDDEN));
  system_sends(window_notice(id, SDL_WINDOWEVENT_RESTORED));
  system_sends(window_notice(id, SDL_WINDOWEVENT_SHOWN));

  EXPECT_THAT(turn_polling(),
              ElementsAre(window_said(id, Occluded{true}), window_said(id, Occluded{false})));
}

TEST_F(EventLoopTest, NoticesOfAWindowNobodyHoldsAreDropped) {
  WindowId gone = 0;
  {
    // The window is destroyed at the end of this block, before the first turn, so its id is out of
    // use when the notices arrive.
    auto main = window(sized(64, 48));
    gone = main->id();
  }
  start();

  for (auto what : {SDL_WINDOWEVENT_CLOSE, SDL_WINDOWEVENT_FOCUS_GAINED, SDL_WINDOWEVENT_HIDDEN,
                    SDL_WINDOWEVENT_SIZE_CHANGED}) {
    system_sends(window_notice(gone, what));
  }
  // A key for a closed window is dropped whole: neither the key nor the change of modifiers it
  // carries is told.
  system_sends(key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL, gone));

  EXPECT_THAT(turn_polling(), IsEmpty());
}

}  // namespace
}  // namespace varnel::platform::testing
