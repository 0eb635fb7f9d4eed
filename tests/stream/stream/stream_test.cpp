// A whole stream against the test host over loopback, in a real window on
// SDL's offscreen video: set-up from a direct target, the shell's window
// handed over and attached at the first resume, the network, decode and
// presentation path, the session's end and the extra display windows.
#include "stream/stream.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "session/choices.h"
#include "store/host_profile.h"
#include "store/identity.h"
#include "session/rules/loss_sim.h"
#include "audio/volume.h"
#include "session/net_thread/session_fixture.h"
#include "stream/stream/stream_fixture.h"
#include "peer/video_source.h"
#include "platform/linux/gl_device.h"
#include "support/log_capture.h"
#include "support/own_x_server.h"
#include "support/software_gl.h"
#include "support/temp_home.h"

namespace varnel::client {
namespace {

using namespace std::chrono_literals;
using session_test::StdoutCapture;

// The channels are ints rather than bytes, so near() can subtract two of them and take the
// absolute value without wrapping round below zero.
struct Rgb {
  int r, g, b;
};

// Adds to the fixture what these tests read back: the pixels of the last frame and the
// configuration requests the host received. Both depend on start() having run, as it creates the
// host, the stream and the loop's dispatcher.
class StreamTest : public stream_test::StreamFixture {
 protected:
  StreamTest() : StreamFixture("varnel-stream") {}

  // Starts the host and the stream; `before_resume` sees the stream before
  // its first resume, and without `hand_over` the stream opens its own window.
  void start(peer::FullHostConfig config = {}, shell::StreamOpts opts = session_test::quick_opts(),
             const std::function<void(Stream&)>& before_resume = {}, bool hand_over = true) {
    // A failing ASSERT inside start_with returns from that function alone, so tests check
    // HasFatalFailure() after start(). With until_picture and focused off, start() comes back
    // after the first loop turn, and a test waits itself for the picture or list it needs. Frames
    // are kept only from after that turn, which is why tests that read pixels early also wait for
    // last_frame().bgra to be filled.
    start_with({.host = std::move(config),
                .opts = std::move(opts),
                .before_resume = before_resume,
                .hand_over = hand_over,
                .inbox = false,
                .patient = false,
                .until_picture = false,
                .keep_frames = true,
                .focused = false});
  }

  // The configuration requests the host received since the last call,
  // waiting up to `timeout` for at least `at_least` of them.
  std::vector<proto::control::ConfigRequest> config_requests(size_t at_least,
                                                             std::chrono::milliseconds timeout = 20s) {
    // The wait has to run the loop, because the stream does its work in the loop's turns. When the
    // time runs out the list comes back shorter than asked, without a failure, so callers assert
    // its size.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (requests_.size() < at_least && std::chrono::steady_clock::now() < until) {
      (void)loop_->run_turn(*dispatch_);
      // Takes everything waiting in one go, so a call can return more than at_least. Messages of
      // other kinds are consumed here and dropped, and a later read of the same queue will not
      // find them.
      while (auto message = host_->router().others().try_recv())
        if (message->has_config_request()) requests_.push_back(message->config_request());
    }
    // Leaves the member empty, so the next call counts from zero and a request is returned once.
    return std::exchange(requests_, {});
  }

  // Casting to a reference throws std::bad_cast if the device is not the GL one, where a pointer
  // would be null. It needs an attached window: the presenter is null before the first resume and
  // after end().
  const platform::gl::CapturedFrame& last_frame() {
    return dynamic_cast<platform::gl::GlDevice&>(stream_->presenter()->device()).last_frame();
  }

  // Four points of the placed picture away from its moving square (which
  // runs along the bottom quarter).
  std::vector<Rgb> four_points() {
    // The configuration is dereferenced unchecked, so the host must have configured the stream
    // before this is called. Callers make sure of it by waiting for a shown picture.
    const auto& frame = last_frame();
    const auto& config = *stream_->frames().config();
    // The fractions below are taken of the picture's own rectangle, not of the window, so margins
    // and bands around the picture do not shift the points.
    const auto rect = stream_->presenter()->placed(config.width(), config.height()).rect;
    std::vector<Rgb> out;
    for (auto [fx, fy] : {std::pair{0.2, 0.2}, {0.8, 0.2}, {0.2, 0.55}, {0.8, 0.55}}) {
      // For a rectangle 640 wide starting at 0, the fractions 0.2 and 0.8 give the columns 128 and
      // 512.
      const auto x = uint32_t(rect.left + fx * rect.width());
      const auto y = uint32_t(rect.top + fy * rect.height());
      // A point outside the frame fails the test and is skipped before its pixel is read. The
      // result then holds fewer than four colours, so callers loop over it instead of indexing.
      if (x >= frame.width || y >= frame.height) {
        ADD_FAILURE() << "point " << x << "," << y << " outside the " << frame.width << "x" << frame.height << " frame";
        continue;
      }
      const uint8_t* px = frame.at(x, y);
      // The frame's bytes run blue, green, red, alpha, hence the reversed indices.
      out.push_back({px[2], px[1], px[0]});
    }
    return out;
  }

  // Compares channel by channel: with the default tolerance a wanted 100 accepts 60 to 140. The
  // margin absorbs the small shifts that video coding and colour conversion bring, so an exact
  // match cannot be asked for.
  static bool near(Rgb seen, peer::GenerationColour want, int tolerance = 40) {
    return std::abs(seen.r - want.r) <= tolerance && std::abs(seen.g - want.g) <= tolerance &&
           std::abs(seen.b - want.b) <= tolerance;
  }

  // Filled and emptied inside config_requests, so it is empty between two calls.
  std::vector<proto::control::ConfigRequest> requests_;
};

// The console is captured before start(), because the connection line checked at the end may be
// printed as early as the first turn.
TEST_F(StreamTest, AHandedOverWindowShowsTheHostsPictureUnderTheStreamsTitle) {
  StdoutCapture out;
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Counting pictures alone is not enough: the read-back is switched on after the first turn, so
  // the frame's bytes are awaited too.
  ASSERT_TRUE(turn_until([&] { return presented() >= 3 && !last_frame().bgra.empty(); }))
      << "presented " << presented() << "; ended " << stream_->ended();
  const auto colour = peer::generation_colour(uint8_t(host_->generation()));
  for (const Rgb& p : four_points())
    EXPECT_TRUE(near(p, colour)) << "seen " << p.r << "," << p.g << "," << p.b << " want " << int(colour.r) << ","
                                 << int(colour.g) << "," << int(colour.b);
  const auto& config = *stream_->frames().config();
  // The size and rate come from the configuration the host sent, not from what the options asked
  // for, so the test holds whatever the two sides agreed on.
  EXPECT_EQ(stream_->window()->title(),
            fmt::format("Varnel — {}x{} {} img/s — écran 1/2", config.width(), config.height(), config.fps()));
  EXPECT_FALSE(stream_->ended());
  EXPECT_NE(out.text().find("Varnel client : connexion chiffrée à bureau via "), std::string::npos) << out.text();
}

// A signed 64-bit count of nanoseconds ends at about 9,223,372,036.85 seconds. So 9,223,372,037 is
// the first whole second that no longer fits, and UINT64_MAX would turn negative if it were simply
// cast. All three must give Instant::max(), while 0 and 30 are added exactly.
TEST(TrialDeadline, SaturatesAtTheClocksEndInsteadOfWrappingIntoThePast) {
  const auto now = pace::Instant::clock::now();
  EXPECT_EQ(quit_deadline_after(now, 0), now);
  EXPECT_EQ(quit_deadline_after(now, 30), now + 30s);
  for (const uint64_t seconds : {uint64_t{10'000'000'000}, uint64_t{9'223'372'037}, UINT64_MAX}) {
    EXPECT_EQ(quit_deadline_after(now, seconds), pace::Instant::max()) << seconds;
  }
}

TEST_F(StreamTest, AnEndlessTrialDoesNotEndTheStream) {
  auto opts = session_test::quick_opts();
  opts.quit_after = 10'000'000'000;  // about 317 years
  StdoutCapture out;
  start({}, opts);
  ASSERT_FALSE(HasFatalFailure());
  // Also stops when the stream ends, so a deadline wrapped into the past shows up at once in the
  // next check instead of after the whole time-out.
  ASSERT_TRUE(turn_until([&] { return presented() >= 3 || stream_->ended(); }));
  EXPECT_FALSE(stream_->ended());
  // The deadline must exist and lie far off: a stream that merely ignored the option would pass
  // the check above but not this one.
  ASSERT_TRUE(stream_->quit_deadline());
  EXPECT_GT(*stream_->quit_deadline(), pace::Instant::clock::now() + std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(out.text().find("fin de l'essai"), std::string::npos) << out.text();
}

TEST_F(StreamTest, ReportsItsFiguresOnTheConsoleOnceASecond) {
  StdoutCapture out;
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return session_test::occurrences(out.text(), "client : ") >= 2; })) << out.text();
  EXPECT_NE(out.text().find("audio : "), std::string::npos) << out.text();
}

// The events are given straight to the stream, with no loop turn between them. A turn would call
// about_to_wait, which empties the input queue before the test could look into it.
TEST_F(StreamTest, LosingTheFocusTellsTheHostToReleaseEverything) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto id = stream_->window()->id();
  stream_->window_event(*loop_, {id, platform::Focused{true}});
  EXPECT_TRUE(stream_->focused());
  EXPECT_TRUE(stream_->input_queue().empty());
  stream_->window_event(*loop_, {id, platform::Focused{false}});
  EXPECT_FALSE(stream_->focused());
  // Gaining the focus queued nothing, so the single entry comes from losing it. It stays in the
  // queue until about_to_wait flushes the turn's input.
  ASSERT_EQ(stream_->input_queue().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<input::InputEvent::ReleaseAll>(stream_->input_queue().front().kind));
  stream_->about_to_wait(*loop_);
  EXPECT_TRUE(stream_->input_queue().empty()) << "the turn's input was not flushed";
}

// start_stream marks the stream as embedded. In that state closing its window ends the stream but
// must leave the loop running, since the shell still needs it.
TEST_F(StreamTest, ClosingTheMainWindowEndsTheStreamUnderTheShell) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  stream_->window_event(*loop_, {stream_->window()->id(), platform::CloseRequested{}});
  EXPECT_TRUE(stream_->ended());
  EXPECT_FALSE(loop_->exiting());
}

// A delta frame builds on earlier pictures, so it cannot be decoded first. The checks show both
// halves: the client asked for a key frame, and the decoder met no error because the delta frames
// were held back from it.
TEST_F(StreamTest, AStreamStartingOnADeltaFrameShowsNothingBeforeTheKeyFrameItAskedFor) {
  peer::FullHostConfig config;
  config.start_on_delta = true;
  start(std::move(config));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return presented() >= 1 && !last_frame().bgra.empty(); }));
  EXPECT_GE(host_->stats().keyframe_requests, 1u);
  EXPECT_EQ(stream_->net()->counters.decode_errors.load(), 0u) << "a delta frame reached the decoder";
  const auto colour = peer::generation_colour(uint8_t(host_->generation()));
  for (const Rgb& p : four_points()) EXPECT_TRUE(near(p, colour));
}

TEST_F(StreamTest, AfterAGenerationChangeTheWindowShowsOnlyTheNewColour) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return presented() >= 3; }));
  host_->change_generation();
  // Read after change_generation(), so this is the new colour. The stream itself starts at
  // generation 1, and the wait for 2 ends once it has taken the change in.
  const auto b = peer::generation_colour(uint8_t(host_->generation()));
  ASSERT_TRUE(turn_until([&] { return stream_->frames().generation() == 2; }));
  // Every picture drawn after the switch is of the new generation.
  for (int shown = 0; shown < 5; ++shown) {
    // Waiting for the count to pass its present value makes each round look at a picture drawn
    // after the previous one, so a late frame of the old colour would be caught in any of the five
    // rounds.
    const uint32_t before = presented();
    ASSERT_TRUE(turn_until([&] { return presented() > before; }));
    for (const Rgb& p : four_points())
      EXPECT_TRUE(near(p, b)) << "picture " << shown << " seen " << p.r << "," << p.g << "," << p.b;
  }
}

TEST_F(StreamTest, AHostClosingTheSessionEndsTheStreamWithItsTextAndGivesTheWindowBack) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return presented() >= 1; }));
  testing::internal::CaptureStderr();
  host_->send_close(9, "");
  // Kept in a variable rather than asserted on the spot: a failing ASSERT would leave the test
  // with stderr still captured, and googletest allows one such capture at a time.
  const bool ended = turn_until([&] { return stream_->ended(); });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(stream_->end_reason());
  EXPECT_EQ(stream_->end_reason()->one_line(), "session reprise par un autre appareil");
  EXPECT_NE(err.find("erreur : session reprise par un autre appareil\n"), std::string::npos) << err;
  // end() hands the window to the caller and drops the presenter. From here on last_frame() and
  // four_points() must not be called, as both go through the presenter.
  auto window = stream_->end("fin");
  EXPECT_NE(window, nullptr);
  EXPECT_EQ(stream_->presenter(), nullptr);
  // The set-up wrote the host's profile, and it stays written.
  const auto profile = host_profile::load(transport::handshake::encode_key(host_->host().public_key()));
  // The name is the one start_stream put into the target.
  EXPECT_EQ(profile.name, "bureau");
  EXPECT_GT(profile.last_used, 0u);
}

TEST_F(StreamTest, OneWindowPerDisplayOpensTheOtherDisplaysAndTurningItOffClosesThem) {
  peer::FullHostConfig config;
  // A reference into config, so the list has to be complete before config is moved into start().
  auto& displays = config.facts.displays;
  displays.clear_displays();
  for (const char* id : {"A", "B", "C"}) {
    auto* d = displays.add_displays();
    d->set_id(id);
    d->set_width(1920);
    d->set_height(1080);
    d->set_refresh_hz(60);
  }
  displays.set_current("A");
  auto opts = session_test::quick_opts();
  // With A current, the two other displays get a window each, in the order of the host's list.
  opts.all_displays = true;
  start(std::move(config), opts);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return stream_->extra_displays().size() == 2; }))
      << stream_->extra_displays().size();
  EXPECT_EQ(stream_->extra_displays(), (std::vector<std::string>{"B", "C"}));
  // A result of 0 means the title starts with this text, where a mere search would accept it
  // anywhere. The rest depends on the configuration.
  EXPECT_EQ(stream_->window()->title().find("Varnel — "), 0u);

  // The local list is empty as soon as the call returns, so it is checked without a turn. The host
  // learns of it over the network, and that check has to wait.
  stream_->toggle_all_displays();
  EXPECT_FALSE(stream_->all_displays());
  EXPECT_TRUE(stream_->extra_displays().empty());
  // The host hears the empty list and keeps only the main stream.
  ASSERT_TRUE(turn_until([&] { return host_->stats().streams == std::vector<uint8_t>{0}; }))
      << host_->stats().streams.size();
}

// A host with the displays A, B and C, showing `current`.
peer::FullHostConfig three_displays(const char* current) {
  peer::FullHostConfig config;
  auto& displays = config.facts.displays;
  displays.clear_displays();
  const std::pair<const char*, uint32_t> sizes[] = {{"A", 1920}, {"B", 2560}, {"C", 1280}};
  for (auto [id, width] : sizes) {
    auto* d = displays.add_displays();
    d->set_id(id);
    d->set_width(width);
    // Gives 16:9 sizes without a remainder: 1920x1080, 2560x1440 and 1280x720. The differing sizes
    // let a test tell from the console line which display was chosen.
    d->set_height(width * 9 / 16);
    d->set_refresh_hz(60);
  }
  displays.set_current(current);
  return config;
}

TEST_F(StreamTest, SelectingADisplayAsksTheHostOnlyForAnotherOneInTheList) {
  StdoutCapture out;
  start(three_displays("C"));
  ASSERT_FALSE(HasFatalFailure());
  // Until the list has come, a selection is answered with the message that there is one screen
  // only, and nothing is requested.
  ASSERT_TRUE(turn_until([&] { return stream_->frames().display_list().has_value(); }));
  (void)config_requests(0, 0ms);

  // The argument counts from 0, and without one the next display is taken. C is at index 2, the
  // last, so the choice wraps to A at index 0.
  stream_->select_display(std::nullopt);  // after the last comes the first
  stream_->select_display(2);             // the one shown: nothing
  // Index 4 is reported as n° 5, because the console numbers the displays from 1.
  stream_->select_display(4);             // beyond the list
  stream_->select_display(1);
  // The two selections that must ask for nothing come before the last valid one. A request wrongly
  // sent for them would therefore stand ahead of B and break the checks on order and display.
  const auto requests = config_requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].display(), "A");
  EXPECT_EQ(requests[1].display(), "B");
  for (const auto& r : requests) {
    // Presence is checked rather than value: a field that is set would ask the host to change that
    // setting as well.
    EXPECT_FALSE(r.has_width() || r.has_fps() || r.has_client()) << "only the display is asked";
  }
  const std::string text = out.text();
  const auto first = text.find("écran demandé : n° 1 (1920x1080)\n");
  const auto beyond = text.find("le host n'a pas d'écran n° 5\n");
  const auto second = text.find("écran demandé : n° 2 (2560x1440)\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(beyond, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  // npos is the largest possible position, so this comparison means something only together with
  // the three checks above it.
  EXPECT_TRUE(first < beyond && beyond < second) << text;
  EXPECT_EQ(session_test::occurrences(text, "écran demandé"), 2u) << text;
}

TEST_F(StreamTest, WithoutTheHostsDisplayListThereIsOnlyOneScreen) {
  StdoutCapture out;
  // Before the first resume no network thread runs, so no list has come.
  start({}, session_test::quick_opts(), [](Stream& stream) {
    // Both forms, the next display and a given index, must print the same line, which is why two
    // occurrences are expected.
    stream.select_display(std::nullopt);
    stream.select_display(1);
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(session_test::occurrences(out.text(), "le host ne propose qu'un écran\n"), 2u) << out.text();
}

TEST_F(StreamTest, TheFullScreenShortcutSwitchesTheMainWindowBackAndForth) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(stream_->window()->fullscreen());
  // No turn runs between the switch and the check, so the window must report its new state as soon
  // as the call returns.
  stream_->toggle_fullscreen();
  EXPECT_TRUE(stream_->window()->fullscreen());
  stream_->toggle_fullscreen();
  EXPECT_FALSE(stream_->window()->fullscreen());
}

// A stream on an X server of the test's own without a window manager,
// where nobody carries a switch to full screen out.
class BareXStreamTest : public test_support::OnOwnXServer<StreamTest> {
 protected:
  void send(platform::WindowEventKind event) {
    stream_->window_event(*loop_, {stream_->window()->id(), std::move(event)});
  }
  // Watches the clock alone and asks nothing of the stream, so it can also be called after end()
  // has taken the window. The turns give the X server's events time to arrive.
  void settle() {
    const auto until = std::chrono::steady_clock::now() + 300ms;
    (void)turn_until([&] { return std::chrono::steady_clock::now() >= until; });
  }
};

TEST_F(BareXStreamTest, TheFullScreenShortcutLeavesEverythingAtTheWindowsRealSizeAndSoDoesLeavingTheStream) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return presented() >= 1; }));
  // The size of the shell's window, noted before any switch. Everything later is held against it.
  const platform::PixelSize size = stream_->window()->pixel_size();
  ASSERT_EQ(size, (platform::PixelSize{640, 360}));
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "into full screen" : "out of it");
    // The shortcut is typed as the window would deliver it: modifiers first, then the key down and
    // up. The modifiers are cleared afterwards so the second round starts from the same state as
    // the first.
    send(platform::ModifiersChanged{{.shift = true, .ctrl = true, .alt = true}});
    send(platform::KeyboardInput{.usage = 0x09, .pressed = true});
    send(platform::KeyboardInput{.usage = 0x09, .pressed = false});
    send(platform::ModifiersChanged{});
    // The window records the wish for full screen even though nobody carries it out. The stream
    // must therefore size its surface and overlay from the real pixels and not from this flag.
    ASSERT_EQ(stream_->window()->fullscreen(), full);
    settle();
    EXPECT_EQ(stream_->window()->pixel_size(), size);
    EXPECT_EQ(stream_->presenter()->surface_config().width, size.width);
    EXPECT_EQ(stream_->presenter()->surface_config().height, size.height);
    const auto figures = stream_->overlay_figures();
    EXPECT_EQ(figures.width_pt, 640.0f);
    EXPECT_EQ(figures.height_pt, 360.0f);
  }
  // Full screen again, and the shell takes the window back out of it.
  stream_->toggle_fullscreen();
  settle();
  // The stream ends while full screen is still asked for, so the window is handed over in that
  // state and the caller has to undo it.
  auto window = stream_->end("fin");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->set_fullscreen(false).has_value());
  settle();
  EXPECT_EQ(window->pixel_size(), size);
  EXPECT_EQ(window->point_size(), (platform::PointSize{640, 360}));
}

TEST_F(BareXStreamTest, TheRevealGivesTheStreamWindowTheFocusAnotherWindowTook) {
  auto opts = session_test::quick_opts();
  opts.ui = true;
  // Declared outside the callback so the second window outlives it. It is destroyed when the test
  // body ends, before TearDown destroys the loop that made it.
  std::unique_ptr<platform::Window> other;
  start({}, opts, [&](Stream&) {
    platform::WindowAttributes attributes;
    attributes.title = "autre";
    attributes.size = {200, 100};
    auto made = loop_->create_window(attributes);
    // A failure here leaves only the callback, and start_stream goes on. The HasFatalFailure()
    // check after start() is what stops the test.
    ASSERT_TRUE(made) << made.error().one_line();
    other = std::move(*made);
  });
  ASSERT_FALSE(HasFatalFailure());
  // The other window must hold the focus before the reveal, or the test would not show that the
  // reveal takes it back. The ui option keeps the stream's window unrevealed until then.
  ASSERT_TRUE(turn_until([&] { return other->has_focus(); }));
  ASSERT_FALSE(stream_->revealed());

  ASSERT_TRUE(turn_until([&] { return stream_->revealed(); }));
  // Two separate facts: the window system gave the focus, and the stream has handled the event
  // that tells it so.
  EXPECT_TRUE(turn_until([&] { return stream_->window()->has_focus() && stream_->focused(); }));
  EXPECT_FALSE(other->has_focus());
}

TEST_F(StreamTest, AWindowOfItsOwnStaysHiddenAndWindowedUntilTheFirstPicturesRevealIt) {
  StdoutCapture out;
  auto opts = session_test::quick_opts();
  opts.ui = true;
  // Full screen is asked for before the first resume, and the final false makes the stream open
  // its own window. The wish is held back until the reveal, as the two rounds of checks show.
  start({}, opts, [](Stream& stream) { stream.set_start_fullscreen(true); }, false);
  ASSERT_FALSE(HasFatalFailure());
  auto* window = stream_->window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->visible());
  EXPECT_FALSE(window->fullscreen());
  EXPECT_FALSE(stream_->revealed());
  // Pictures shown, then the reveal delay after the stream's start.
  ASSERT_TRUE(turn_until([&] { return stream_->revealed(); }));
  EXPECT_TRUE(window->visible());
  EXPECT_TRUE(window->fullscreen());
  EXPECT_NE(out.text().find("@ui {\"ev\":\"ready\",\"frames\":true}\n"), std::string::npos) << out.text();
}

// The ui flag is the input of a case and shown_at_once the expected result; name becomes the
// suffix of the test's name.
struct RevealCase {
  const char* name;
  bool ui;
  bool shown_at_once;
};
// googletest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const RevealCase& c, std::ostream* out) { *out << c.name; }

class StreamRevealTest : public StreamTest, public ::testing::WithParamInterface<RevealCase> {};

TEST_P(StreamRevealTest, AWindowOfItsOwnShowsAtOnceUnlessAParentReadsTheUiLines) {
  auto opts = session_test::quick_opts();
  opts.ui = GetParam().ui;
  start({}, opts, {}, false);
  ASSERT_FALSE(HasFatalFailure());
  // No further turn is run, so this is the state the first resume left, before any reveal by
  // pictures.
  EXPECT_EQ(stream_->revealed(), GetParam().shown_at_once);
  EXPECT_EQ(stream_->window()->visible(), GetParam().shown_at_once);
}

INSTANTIATE_TEST_SUITE_P(Ui, StreamRevealTest,
                         ::testing::Values(RevealCase{"WithUiLines", true, false},
                                           RevealCase{"OnItsOwn", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, GuiInputWaitingForItsPassWakesTheLoopNoSoonerThanFourMilliseconds) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(stream_->overlay(), nullptr);
  // With the menu open the keys go to the overlay: typed under three sets of
  // modifiers, they wait for three passes.
  stream_->overlay()->menu_open = true;
  auto send = [&](platform::WindowEventKind event) {
    stream_->window_event(*loop_, {stream_->window()->id(), std::move(event)});
  };
  // Shift differs from one round to the next. Were two neighbouring rounds alike, their keys could
  // share a pass and fewer would be left waiting.
  for (bool shift : {true, false, true}) {
    send(platform::ModifiersChanged{{.shift = shift}});
    send(platform::KeyboardInput{.usage = 0x04, .pressed = true});
    send(platform::KeyboardInput{.usage = 0x04, .pressed = false});
  }
  // Taken before the call, so the bound of 4 ms holds however long the call itself takes.
  const auto before = std::chrono::steady_clock::now();
  stream_->about_to_wait(*loop_);
  ASSERT_TRUE(stream_->gui_input()->pending()) << "nothing waits for a pass";
  ASSERT_TRUE(stream_->next_wake());
  EXPECT_GE(*stream_->next_wake(), before + 4ms);
}

TEST_F(StreamTest, OverlaySettingsArePutBackOnceTheHostHasConfiguredTheStream) {
  auto opts = session_test::quick_opts();
  // The text form of the option must come back in the overlay as a fixed resolution with the same
  // two numbers.
  opts.resolution = "1280x720";
  start({}, opts);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(stream_->overlay(), nullptr) << "attaching built no overlay";
  ASSERT_TRUE(turn_until([&] { return stream_->overlay_restored(); }));
  EXPECT_TRUE(stream_->frames().config().has_value());
  const overlay::Resolution want{overlay::ResolutionKind::Fixed, 1280, 720};
  EXPECT_EQ(stream_->overlay()->selection().resolution, want);
}

TEST_F(StreamTest, TrialsStartOnceTheStreamIsConfiguredAndStepFourEndsThem) {
  StdoutCapture out;
  auto opts = session_test::quick_opts();
  opts.bench = true;
  start({}, opts);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return stream_->trial_step().has_value(); }));
  // Steps count from 0 while the console counts from 1: step 0 prints 1/4 and step 3 prints 4/4.
  // Step 4 lies past the last trial and ends them.
  EXPECT_EQ(stream_->trial_step(), 0u);
  EXPECT_TRUE(pace::paced());
  auto requests = config_requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].fps(), 240u);

  // Jumps straight from step 0 to step 3, so no request of the steps between may turn up in the
  // next list.
  stream_->bench_step(3);
  EXPECT_FALSE(pace::paced());
  requests = config_requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].fps(), 60u);

  stream_->bench_step(4);
  EXPECT_FALSE(stream_->trial_step().has_value());
  EXPECT_TRUE(pace::paced()) << "pacing goes back to the stored preference (none: on)";
  requests = config_requests(1);
  ASSERT_EQ(requests.size(), 1u);
  const auto screen = pace::main_display();
  std::optional<Size> client;
  // Mirrors the size the client reports of its screen. Without a known main display it stays
  // empty, and the expected request is then built without one.
  if (screen) client = Size{screen->width, screen->height};
  // Comparing the serialized bytes covers every field at once, including those that must be
  // absent.
  EXPECT_EQ(requests[0].SerializeAsString(), full_request(stream_->net()->choices(), client).SerializeAsString())
      << "the session's own choices again";
  const std::string text = out.text();
  EXPECT_NE(text.find("essai 1/4 : fréquence max, calé sur l'écran\n"), std::string::npos) << text;
  EXPECT_NE(text.find("essai 4/4 : 60 img/s, à l'arrivée\n"), std::string::npos) << text;
  EXPECT_NE(text.find("essais terminés\n"), std::string::npos) << text;
}

TEST_F(StreamTest, ARequestedRepaintIsDrawnOnTheNextTurnAndTheLoopNeverSleepsLong) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return presented() >= 1; }));
  auto* overlay = stream_->overlay();
  ASSERT_NE(overlay, nullptr);
  // The count is taken before the request, and about_to_wait is called directly, so a higher count
  // proves that this one call drew the pass.
  const uint64_t passes = overlay->passes();
  stream_->request_repaint();
  stream_->about_to_wait(*loop_);
  EXPECT_GT(overlay->passes(), passes);
  EXPECT_FALSE(overlay->redraw);
  // Read after the pass, so the time spent drawing does not eat into the 250 ms allowed for the
  // next sleep.
  const auto after = pace::Instant::clock::now();
  const auto flow = loop_->control_flow();
  ASSERT_EQ(flow.kind(), platform::ControlFlow::Kind::WaitUntil);
  EXPECT_LE(flow.deadline(), after + 250ms);
}

// The debug log tells each pass that opened or closed the menu, or changed
// what the overlay draws, with its figures.
TEST_F(StreamTest, APassThatOpensOrClosesTheMenuIsLoggedWithItsFigures) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return presented() >= 1; }));
  auto log = core::logger("client");
  const auto level = log->level();
  // At a higher level the debug line would not be written. The logger is shared by the process, so
  // its former level is put back below.
  log->set_level(core::LogLevel::debug);
  test_support::LogCapture captured("client");
  auto pass = [&](bool open) {
    stream_->overlay()->menu_open = open;
    stream_->request_repaint();
    stream_->about_to_wait(*loop_);
  };
  pass(true);
  const std::string opened = captured.text();
  pass(false);
  // The capture keeps growing, so cutting off the length of the first text leaves the lines of the
  // second pass alone.
  const std::string closed = captured.text().substr(opened.size());
  log->set_level(level);

  const std::regex line(
      "debug menu : passe open=(true|false) primitives=[1-9][0-9]* textures=[0-9]+ ppp=1 screen=640x360 "
      "pointer=-\n");
  // The match points into the searched strings, so opened and closed must be named variables that
  // outlive it.
  std::smatch got;
  ASSERT_TRUE(std::regex_search(opened, got, line)) << opened;
  EXPECT_EQ(got[1], "true");
  ASSERT_TRUE(std::regex_search(closed, got, line)) << closed;
  EXPECT_EQ(got[1], "false");
}

TEST_F(StreamTest, TheMenuPreferencesReachTheStreamWhenItsWindowIsAttached) {
  auto dir = identity::data_dir();
  ASSERT_TRUE(dir) << dir.error().one_line();
  // Written before start(), since the preferences are read when the window is attached. The stream
  // is a temporary, so the file is flushed and closed at the end of this statement.
  std::ofstream(*dir / "menu.json") << R"({"volume": 250, "no_partial": true, "scaling": "Sharp", "hud": [],)"
                                         R"("key_row": "Never", "inset": "Manual", "inset_pt": 30})";
  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(audio::stream_volume(), 100) << "a volume above 100 is capped";
  // The preference is a negative one: no_partial set to true must switch decode_partial off.
  EXPECT_FALSE(net_rules::loss_sim_settings().decode_partial.load());
  net_rules::loss_sim_settings().decode_partial.store(true);  // process-wide: put back for the next tests
  ASSERT_NE(stream_->overlay(), nullptr);
  EXPECT_EQ(stream_->overlay()->prefs.scaling, overlay::Upscale::Sharp);
  ASSERT_TRUE(turn_until([&] { return presented() >= 1; }));
  EXPECT_TRUE(stream_->presenter()->fsr_on);
  EXPECT_FLOAT_EQ(stream_->presenter()->sharpness, render::gpu::scaling_values(render::gpu::Scaling::Sharp).sharpness);
  // The margin of the preferences, and no key row to make room for.
  const double scale = stream_->window()->scale_factor();
  // The preference is in points and the presenter works in pixels: 30 points make 30 pixels at
  // scale 1 and 45 at scale 1.5.
  EXPECT_EQ(stream_->presenter()->inset, uint32_t(std::round(30 * scale)));
  EXPECT_EQ(stream_->presenter()->bottom_reserve, 0u);
}

TEST_F(StreamTest, ByDefaultThePictureKeepsRoomForTheKeyRowAndNoMarginOnSquareCorners) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return presented() >= 1; }));
  const double scale = stream_->window()->scale_factor();
  const auto& surface = stream_->presenter()->surface_config();
  const uint32_t smaller = std::min(surface.width, surface.height);
  // Square screen corners: the automatic margin is none.
  (void)smaller;
  EXPECT_EQ(stream_->presenter()->inset, 0u);
  // The key row takes 44 points, but at most a third of the surface's height. At scale 1 a height
  // of 360 gives min(44, 120) = 44, while a height of 90 would give 30.
  EXPECT_EQ(stream_->presenter()->bottom_reserve, std::min(uint32_t(std::round(44 * scale)), surface.height / 3));
}

TEST_F(StreamTest, ASecondResumeKeepsTheWindowAndTheSession) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return presented() >= 1; }));
  // The addresses are kept to compare after the second resume: a window or presenter built anew
  // would replace them.
  auto* window = stream_->window();
  auto* presenter = stream_->presenter();
  stream_->resumed(*loop_);
  EXPECT_EQ(stream_->window(), window);
  EXPECT_EQ(stream_->presenter(), presenter) << "the window was attached again";
  EXPECT_FALSE(stream_->ended());
  EXPECT_TRUE(LOOP_RUNNING);
  const uint32_t before = presented();
  EXPECT_TRUE(turn_until([&] { return presented() > before; })) << "the session stopped";
}

TEST(StreamTitle, NamesTheScreenOnlyWhenTheHostHasSeveral) {
  proto::control::StreamConfig config;
  config.set_width(1920);
  config.set_height(1080);
  config.set_fps(60);
  proto::control::DisplayList one;
  one.add_displays()->set_id("a");
  one.set_current("a");
  proto::control::DisplayList two = one;
  two.add_displays()->set_id("b");
  two.set_current("b");
  proto::control::DisplayList elsewhere = two;
  // The current display is not in the list, so it has no number and the title must leave the
  // screen out, as it does for a single display.
  elsewhere.set_current("z");
  EXPECT_EQ(stream_title(config, std::nullopt), "Varnel — 1920x1080 60 img/s");
  EXPECT_EQ(stream_title(config, one), "Varnel — 1920x1080 60 img/s");
  EXPECT_EQ(stream_title(config, two), "Varnel — 1920x1080 60 img/s — écran 2/2");
  EXPECT_EQ(stream_title(config, elsewhere), "Varnel — 1920x1080 60 img/s");
}

TEST(WantedExtras, AreTheOtherOpenDisplaysInListOrderWhileTheFlagIsOn) {
  proto::control::DisplayList list;
  for (const char* id : {"a", "b", "c", "d"}) list.add_displays()->set_id(id);
  list.set_current("b");
  EXPECT_EQ(wanted_extras(list, true, {}), (std::vector<std::string>{"a", "c", "d"}));
  // The last argument names displays to leave out: with b current and c excluded, a and d remain.
  EXPECT_EQ(wanted_extras(list, true, {"c"}), (std::vector<std::string>{"a", "d"}));
  EXPECT_TRUE(wanted_extras(list, false, {}).empty());
  // A host that has sent no list gives no extras, even with the flag on.
  EXPECT_TRUE(wanted_extras(std::nullopt, true, {}).empty());
}

}  // namespace
}  // namespace varnel::client
