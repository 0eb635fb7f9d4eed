// The shell's frame and login screen in a real window (SDL offscreen, Mesa
// software GL), driven by window events and a clock the test moves: the
// layout rules, the pixels of the two screens, the account menu, the
// toasts and the login form typed into.
#include <SDL.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/screen.h"
#include "core/time_source.h"
#include "overlay/fonts.h"
#include "platform/linux/desktop_sheet.h"
#include "platform/linux/gl_device.h"
#include "render/draw_recorder.h"
#include "shell/window_driver.h"
#include "shell/shell.h"
#include "shell/shell_ui.h"
#include "shell/texts.h"
#include "shell/views.h"
#include "peer/test_host.h"
#include "server/account_fixture.h"
#include "transport/handshake.h"
#include "store/identity/identity_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace varnel::shell {
namespace {

using namespace std::chrono_literals;
using render::DrawKind;
using render::Drawn;
using render::Rgba;

// ---- rules

TEST(FrameRules, TheLayoutIsWideFrom520Points) {
  // The limit itself is wide; compact starts just under it.
  EXPECT_FALSE(compact_layout(520));
  EXPECT_TRUE(compact_layout(519.9f));
  EXPECT_FALSE(compact_layout(1200));
}

TEST(FrameRules, TheContentMarginFollowsTheLayoutAndTheWidth) {
  // A compact layout has its one margin of 12 at any width tested here; the wide one changes at
  // 500 points.
  EXPECT_EQ(content_margin(true, 300), 12);
  EXPECT_EQ(content_margin(false, 499), 14);
  EXPECT_EQ(content_margin(false, 500), 26);
}

TEST(FrameRules, TheInitialIsTheFullUpperCaseOfTheFirstCharacter) {
  auto of = [](std::string name) {
    return account_initial(server::Account{.server = "https://s", .username = std::move(name)});
  };
  // One character may become two letters in upper case, so the initial is text and not a single
  // char.
  EXPECT_EQ(of("ßtrasse"), "SS");
  EXPECT_EQ(of("élodie"), "É");
  EXPECT_EQ(of("alice"), "A");
  EXPECT_EQ(of(""), "?");
  EXPECT_EQ(account_initial(std::nullopt), "?");
}

TEST(FrameRules, TheShownAddressLosesEveryLeadingScheme) {
  // The prefix is taken off until none is left. Only https goes: http stays visible, so the user
  // can see that the address is not encrypted.
  EXPECT_EQ(without_scheme("https://https://srv.example"), "srv.example");
  EXPECT_EQ(without_scheme("http://srv"), "http://srv");
  EXPECT_EQ(without_scheme("srv"), "srv");
}

TEST(FrameRules, TheLoginScrollAreaLeavesRoomForASoftKeyboardOnlyWhenOneIsUp) {
  EXPECT_FLOAT_EQ(login_scroll_height(576, 0, 600, false), 576);
  // An open keyboard takes 0.42 of the 600-point window, that is 252 points. In the rows below,
  // 276 − 126 gives 150, and 176 − 84 would give 92 and is raised to 120. In the last row the
  // second argument, 34, is set against the keyboard's share: 240 − (126 − 34) = 148.
  EXPECT_FLOAT_EQ(login_scroll_height(576, 0, 600, true), 576 - 252);
  EXPECT_FLOAT_EQ(login_scroll_height(276, 0, 300, true), 150);
  EXPECT_FLOAT_EQ(login_scroll_height(176, 0, 200, true), 120);
  EXPECT_FLOAT_EQ(login_scroll_height(240, 34, 300, true), 148);
}

// ---- in a window

constexpr uint16_t kReturn = 0x28;

// Signed ints, so that subtracting a brighter channel from a darker one gives a negative number
// for abs rather than wrapping round.
struct Pixel {
  int r, g, b;
};

// The common ground of the window tests. SetUp only makes the event loop; a test or a derived
// fixture calls open() before it touches shell_, since the startup values differ from test to
// test. The shell, its clock and the window then stay until the fixture is destroyed.
class ShellWindow : public ::testing::Test, protected shell_test::WindowDriver {
 protected:
  void SetUp() override { shell_test::open_loop(loop_); }

  // Builds shell and window in the order the shell needs them, then paints once so that the
  // recorder already has a frame. Its ASSERTs leave only this function, not the calling test.
  void open(Startup startup = {}, std::optional<Insets> insets = std::nullopt, uint32_t width = 800,
            uint32_t height = 600) {
    shell_.emplace(platform::EventLoopProxy{}, std::move(startup));
    // A list already read: the hosts view's first fetch would otherwise go
    // to the sample account's server, which does not exist.
    if (shell_->account) {
      shell_->hosts = {{.id = core::Uuid(), .name = "bureau", .owner = "alice", .online = true}};
    }
    // Put in place before the window is attached, so that deadlines set from the first frame on
    // are measured on the clock the test moves.
    clock_ = std::make_shared<core::ManualTime>();
    shell_->clock = clock_;
    shell_->test_insets = insets;
    platform::WindowAttributes attributes;
    attributes.title = "Varnel";
    attributes.size = {double(width), double(height)};
    auto window = loop_->create_window(attributes);
    ASSERT_TRUE(window) << window.error().one_line();
    ASSERT_TRUE(shell_->attach(std::move(*window)));
    // Reading pixels needs the GL device itself; with another kind of device the cast gives null
    // and the next line ends the setup.
    gl_ = dynamic_cast<platform::gl::GlDevice*>(&shell_->presenter->device());
    ASSERT_NE(gl_, nullptr);
    // Switched on before the first paint, as pixel() reads the frame that is kept here.
    gl_->keep_frames(true);
    paint();
  }

  // The doubled scheme is on purpose: tests that look for "comptes.example" also prove that both
  // prefixes are dropped from the display.
  static server::Account alice() {
    return {.server = "https://https://comptes.example", .username = "alice", .device_id = core::Uuid(),
            .server_sign_pk = "cle"};
  }



  void type(std::string text) {
    // Text comes as an event without a key code, as an input method delivers it. Tests of
    // shortcuts or editing keys use key() instead.
    send(platform::KeyboardInput{std::nullopt, true, false, std::move(text)});
    settle();
  }

  // Takes a place in points and turns it into a pixel by the window's scale. Rows follow each
  // other without padding, four bytes to a pixel in the order blue, green, red, alpha. At scale 1
  // and width 800, the point (2, 2) starts at byte (2 × 800 + 2) × 4 = 6408. The point must lie
  // inside the frame, as no bounds are checked.
  Pixel pixel(float x_pt, float y_pt) const {
    const auto& frame = gl_->last_frame();
    const auto x = uint32_t(x_pt * scale());
    const auto y = uint32_t(y_pt * scale());
    const size_t at = (size_t(y) * frame.width + x) * 4;
    return {frame.bgra[at + 2], frame.bgra[at + 1], frame.bgra[at]};
  }
  // On failure the frame is written out as a PNG for a person to look at.
  void expect_pixel(float x, float y, Pixel want, int tolerance, const char* what) {
    // The tolerance applies to each channel on its own, which leaves room for small differences in
    // blending and rounding.
    const Pixel got = pixel(x, y);
    const bool near = std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
                      std::abs(got.b - want.b) <= tolerance;
    EXPECT_TRUE(near) << what << " at (" << x << ", " << y << "): got (" << got.r << ", " << got.g << ", " << got.b
                      << "), want (" << want.r << ", " << want.g << ", " << want.b << ")";
    if (!near) write_png(what);
  }
  // Saves the kept frame as a bitmap in the temporary directory. `what` becomes part of the file
  // name, so it must be usable there, and a later failure with the same name replaces the file.
  void write_png(const char* what) const {
    const auto& frame = gl_->last_frame();
    // The surface borrows the frame's memory instead of copying it. SDL's signature wants a
    // mutable pointer, hence the cast; freeing the surface leaves the pixels to their owner.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint8_t*>(frame.bgra.data()), int(frame.width), int(frame.height), 32, int(frame.width) * 4,
        SDL_PIXELFORMAT_BGRA32);
    if (surface == nullptr) return;
    const std::string path =
        (std::filesystem::temp_directory_path() / fmt::format("varnel-shell-{}.bmp", what)).string();
    SDL_SaveBMP(surface, path.c_str());
    SDL_FreeSurface(surface);
    // Called once a pixel has already failed, so this adds no new verdict; it puts the path in the
    // test's output.
    ADD_FAILURE() << "frame written to " << path;
  }

  // Members are destroyed in reverse order: the shell with its window goes before the clock and
  // the event loop, and the temporary home goes last.
  identity::testing::TempHome home_;
  std::unique_ptr<platform::EventLoop> loop_;
  std::shared_ptr<core::ManualTime> clock_;
  std::optional<Shell> shell_;
  // Borrowed from the shell's presenter. It stays null when a test attaches its own window without
  // open(), and pixel() cannot be used there.
  platform::gl::GlDevice* gl_ = nullptr;
  const Shell& driven() const override { return *shell_; }
  platform::EventLoop& driven_loop() override { return *loop_; }
};

TEST_F(ShellWindow, TheLoginViewIsBlackWithItsHorizonAndItsCard) {
  // The demo value shows the login view even with direct hosts stored.
  ASSERT_TRUE(direct_hosts::save({{.name = "bureau", .address = "10.0.0.2", .key = "clé"}}));
  // Set before from_env() reads it. Without it the stored direct host would open the host list, as
  // the frame tests with a direct host show.
  test_support::ScopedEnv demo("VARNEL_APP_TEST_DEMO", std::string("login"));
  open(Startup::from_env());
  ASSERT_EQ(shell_->view, ShellView::Login);
  const auto card = recorder_.find(DrawKind::Panel, "carte");
  ASSERT_TRUE(card);
  expect_pixel(2, 2, {0, 0, 0}, 2, "coin");
  // At the left edge, under the vignette's outer stroke (black at 60/255)
  // only.
  expect_pixel(3, 0.58f * 600, {12, 18, 26}, 3, "horizon");
  // Four points above the line the page must already be black, which proves a thin horizon and not
  // a broad band.
  expect_pixel(3, 0.58f * 600 - 4, {0, 0, 0}, 2, "au-dessus-de-l-horizon");
  // The card's fill (7, 11, 19, 225) lets an eighth of its glow through.
  expect_pixel(card->rect.x0 + 12, card->rect.cy(), {7, 14, 23}, 3, "carte");
  // The top bar is recorded under this name on the other views, so its absence here means it was
  // not drawn at all.
  EXPECT_FALSE(recorder_.find(DrawKind::Fill, "barre")) << "the login view has no top bar";
}

// What the login view's backdrop drew in the last frame: every element
// recorded before the card's scroll area, with its place and colour.
std::vector<std::string> backdrop(const std::vector<Drawn>& drawn) {
  // Turns each element into one line of text, so that two frames compare as vectors. Places are
  // rounded to two decimals, and movement smaller than that does not count. The scroll area marks
  // the end, because the card after it is not backdrop.
  std::vector<std::string> out;
  for (const Drawn& d : drawn) {
    if (d.kind == DrawKind::Window && d.text == "défilement") break;
    out.push_back(fmt::format("{} {} ({:.2f}, {:.2f})–({:.2f}, {:.2f}) {},{},{},{}", int(d.kind), d.text, d.rect.x0,
                              d.rect.y0, d.rect.x1, d.rect.y1, d.colour.r, d.colour.g, d.colour.b, d.colour.a));
  }
  return out;
}

TEST_F(ShellWindow, TheLoginViewShowsNoToastsAndAsksForAFrameEvery50MsInWhichItsBackdropMoves) {
  open();
  shell_->error = "une erreur";
  paint();
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "une erreur")) << "the card shows the error";
  // Toasts are panels too, so the card has to be the only panel name found.
  for (const Drawn& d : recorder_.all(DrawKind::Panel)) EXPECT_EQ(d.text, "carte") << "a toast was drawn";

  // A second of the loop's turns, each at the instant the view asked for.
  constexpr int kFrames = 20;
  std::vector<std::string> before = backdrop(recorder_.drawn());
  ASSERT_FALSE(before.empty()) << "no backdrop drawn";
  int moved = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    ASSERT_TRUE(shell_->repaint_at) << "the login view stops asking for frames, frame " << frame;
    // The deadline is read before the clock moves: it must lie exactly one step ahead, neither
    // already past nor later.
    ASSERT_EQ(*shell_->repaint_at, clock_->now() + 50ms) << "frame " << frame;
    clock_->advance(50ms);
    // The recorder is emptied so that what follows belongs to this turn alone; a turn that drew
    // nothing would otherwise pass with the old frame.
    recorder_.clear();
    shell_->about_to_wait(*loop_);
    EXPECT_EQ(loop_->control_flow(), platform::ControlFlow::wait_until(clock_->now() + 50ms)) << "frame " << frame;
    std::vector<std::string> after = backdrop(recorder_.drawn());
    // The same number of elements is required first, so that a difference below means movement and
    // not something appearing or vanishing.
    ASSERT_EQ(after.size(), before.size()) << "frame " << frame << " drew another backdrop";
    if (after != before) ++moved;
    // Each frame is compared with its neighbour, not with the first one, so a single jump at the
    // start cannot count twenty times.
    before = std::move(after);
  }
  // The arches' glow changes by less than a colour step in some 50 ms:
  // most frames, not every one, show it move.
  EXPECT_GE(moved, kFrames / 2) << "the backdrop stands still";
}

// Every view but the login card waits for something to change.
TEST_F(ShellWindow, TheHostListAHostsDetailsAndTheSettingsAskForNoFrameWhileNothingChanges) {
  Startup startup;
  startup.account = alice();
  open(std::move(startup));
  auto asks_for_nothing = [&](const char* view) {
    // Passes still due from the change of view are let through first; only then does silence mean
    // that the view is at rest.
    passes_asked_for();
    EXPECT_FALSE(shell_->repaint_at) << view << " asks for a frame";
    shell_->about_to_wait(*loop_);
    // The deadline and the loop's mode are checked separately, since a cleared deadline does not
    // help if the loop still wakes by itself.
    EXPECT_EQ(loop_->control_flow(), platform::ControlFlow::wait()) << view;
  };
  ASSERT_EQ(shell_->view, ShellView::Hosts);
  asks_for_nothing("the host list");
  shell_->open_detail({.id = core::Uuid(), .name = "bureau", .owner = "alice", .online = true, .can_power = true});
  ASSERT_EQ(shell_->view, ShellView::HostDetails);
  asks_for_nothing("a host's details");
  // The detail is dropped by hand because the test changes the view directly, without going
  // through a button.
  shell_->detail.reset();
  shell_->view = ShellView::Settings;
  asks_for_nothing("the settings");
}

TEST_F(ShellWindow, AWaitAsksForTheSpinnersNextStepAndAFocusedFieldForItsCaretsNextBlink) {
  // The host list with the add-host form: a view with no frame rate of its
  // own.
  open();
  shell_->view = ShellView::Hosts;
  // The card is opened for its text field, needed further down for the caret.
  shell_->add_direct = AddDirect{};
  shell_->status = "Connexion…";
  settle();
  ASSERT_TRUE(recorder_.find(DrawKind::Progress, ""));
  ASSERT_TRUE(shell_->repaint_at) << "the spinner stands still";
  // With a view that does not animate, this deadline can only come from the spinner.
  EXPECT_EQ(*shell_->repaint_at, clock_->now() + 50ms);

  shell_->status.reset();
  click(DrawKind::Field, texts::kHostAddressLabel);
  ASSERT_TRUE(recorder_.find(DrawKind::Field, texts::kHostAddressLabel)->focused);
  // Each blink asks for the next one, as long as the field is edited.
  for (int blink = 0; blink < 3; ++blink) {
    ASSERT_TRUE(shell_->repaint_at) << "the caret stops blinking, blink " << blink;
    // The caret's deadline is bounded, not fixed. More than 16 ms means it does not repaint at
    // frame rate, and at most 1200 ms means that the blink is still seen.
    const auto wait = *shell_->repaint_at - clock_->now();
    EXPECT_GT(wait, 16ms) << blink;
    EXPECT_LE(wait, 1200ms) << blink;
    clock_->advance(wait);
    // The clock has been moved by exactly the wait asked for, so this turn is the blink itself and
    // must set the next deadline.
    shell_->about_to_wait(*loop_);
  }
  key(0x29);  // Escape leaves the field
  EXPECT_FALSE(recorder_.find(DrawKind::Field, texts::kHostAddressLabel)->focused);
  EXPECT_FALSE(shell_->repaint_at) << "a caret that is gone still blinks";
}

// Hands the loop's events to the shell, as the program's loop does.
class ShellHandler final : public platform::AppHandler {
 public:
  // Holds only a reference, so the shell has to outlive the handler; in the test below both last
  // until its end.
  explicit ShellHandler(Shell& shell) : shell_(shell) {}
  void event(platform::EventLoop& loop, const platform::Event& event) override { shell_.event(loop, event); }
  void about_to_wait(platform::EventLoop& loop) override { shell_.about_to_wait(loop); }

 private:
  Shell& shell_;
};

// Builds the event as SDL would queue it, so that minimising can be tested without a window
// manager to carry it out.
SDL_Event window_notice(platform::WindowId window, SDL_WindowEventID what) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.windowID = window;
  e.window.event = uint8_t(what);
  return e;
}

// The login view, which animates, hidden by the window system or
// minimised: the loop draws nothing and sleeps until the window shows again.
TEST_F(ShellWindow, AHiddenOrMinimisedWindowPaintsNothingAndAsksForNoFrameUntilItShows) {
  // Each way out of sight is a pair of plain functions, so the same sequence of turns runs for
  // both.
  struct Case {
    const char* name;
    void (*hide)(platform::Window&);
    void (*show)(platform::Window&);
  };
  // Hiding goes through the window's own call. Minimising puts SDL's notice in the queue, and the
  // shell learns of it only when the next turn reads that queue.
  const Case cases[] = {
      {"hidden", [](platform::Window& w) { w.set_visible(false); }, [](platform::Window& w) { w.set_visible(true); }},
      {"minimised",
       [](platform::Window& w) {
         SDL_Event e = window_notice(w.id(), SDL_WINDOWEVENT_MINIMIZED);
         SDL_PushEvent(&e);
       },
       [](platform::Window& w) {
         SDL_Event e = window_notice(w.id(), SDL_WINDOWEVENT_RESTORED);
         SDL_PushEvent(&e);
       }},
  };
  open();
  ShellHandler handler(*shell_);
  // One turn of the program's loop, without waiting for anything.
  auto turn = [&] {
    // Clearing first lets a turn be judged by its own drawing. Polling keeps run_turn from
    // sleeping when the shell had asked for a wait in the turn before.
    recorder_.clear();
    loop_->set_control_flow(platform::ControlFlow::poll());
    ASSERT_TRUE(loop_->run_turn(handler));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    turn();
    // Proves that the view was animating beforehand; the silence that follows would otherwise
    // prove nothing.
    ASSERT_TRUE(shell_->repaint_at) << "the login view asks for no frame";
    c.hide(*shell_->window);
    turn();
    // The flag is raised by the event read in this turn, and the turns that follow depend on it.
    ASSERT_TRUE(shell_->occluded);
    for (int frame = 0; frame < 5; ++frame) {
      // Each step reaches the next animation deadline, so a shell that still kept one would draw
      // here.
      clock_->advance(50ms);
      // A job's result asks for a frame too.
      if (frame == 2) shell_->repaint = true;
      turn();
      EXPECT_TRUE(recorder_.drawn().empty()) << "a frame was drawn while out of sight, turn " << frame;
      EXPECT_FALSE(shell_->repaint_at) << "turn " << frame;
      EXPECT_EQ(loop_->control_flow(), platform::ControlFlow::wait()) << "turn " << frame;
    }
    c.show(*shell_->window);
    turn();
    ASSERT_FALSE(shell_->occluded);
    // The first turn after the return must already paint, without input, and then take up the 50
    // ms rhythm again.
    EXPECT_TRUE(recorder_.find(DrawKind::Panel, "carte")) << "no frame when the window shows again";
    ASSERT_TRUE(shell_->repaint_at);
    EXPECT_EQ(*shell_->repaint_at, clock_->now() + 50ms);
  }
}

TEST_F(ShellWindow, AClickShowsItsEffectInTheFrameDrawnForIt) {
  Startup startup;
  startup.account = alice();
  open(std::move(startup));
  shell_->open_detail({.id = core::Uuid(), .name = "bureau", .owner = "alice", .online = true, .can_power = true});
  settle();
  const auto power = recorder_.find(DrawKind::Button, "Éteindre");
  ASSERT_TRUE(power);
  // The pointer is moved and the hover settled beforehand, so that only the click is left for the
  // single frame under test.
  send(platform::CursorMoved{power->rect.cx() * scale(), power->rect.cy() * scale()});
  settle();
  // The press and its release, then the one frame the loop paints for them.
  send(platform::MouseInput{platform::MouseButton::Left, true});
  send(platform::MouseInput{platform::MouseButton::Left, false});
  // One paint and no settle(), which could let further passes run and hide an effect that comes a
  // frame late.
  paint();
  EXPECT_TRUE(recorder_.find(DrawKind::Button, "Confirmer l'arrêt")) << "the click shows only in a later frame";
  // Old and new button must not both be recorded: the frame may take several passes, but only the
  // last one counts as drawn.
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Éteindre")) << "the frame shows more than its last pass";
  EXPECT_FALSE(asks_for_a_pass()) << "a frame is asked for at once after the click";
}

TEST_F(ShellWindow, TheWideFramePaintsPageBarRailAndTheActiveHostsButton) {
  Startup startup;
  // A stored direct host is what makes the shell start on the host list without an account.
  startup.direct_hosts = {{.name = "bureau", .address = "10.0.0.2", .key = "clé"}};
  open(std::move(startup));
  ASSERT_EQ(shell_->view, ShellView::Hosts);
  // Below the direct host's card.
  expect_pixel(400, 560, {0x04, 0x07, 0x0C}, 2, "page");
  expect_pixel(700, 10, {0x07, 0x0F, 0x19}, 2, "barre");
  expect_pixel(32, 400, {0x05, 0x0A, 0x12}, 2, "rail");
  // The marker is sampled at y = 50 + 34 = 84, one point from the window's left edge.
  expect_pixel(1, 50 + 34, {0x27, 0xB6, 0xFF}, 3, "indicateur");
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "sans serveur"));
}

TEST_F(ShellWindow, ALeftInsetMovesTheRailsButtonsNotItsFill) {
  Startup startup;
  startup.direct_hosts = {{.name = "bureau", .address = "10.0.0.2", .key = "clé"}};
  open(std::move(startup), Insets{.left = 40});
  const auto hosts = recorder_.find(DrawKind::Button, "Se connecter à un host");
  const auto rail = recorder_.find(DrawKind::Fill, "rail");
  const auto bar = recorder_.find(DrawKind::Fill, "barre");
  ASSERT_TRUE(hosts && rail && bar);
  // The button's centre moves from 32 to 72 points, while the fill still starts at 0 and widens
  // from 64 to 104. The strip under the inset therefore has the rail's colour.
  EXPECT_FLOAT_EQ(hosts->rect.cx(), 40 + 32);
  EXPECT_FLOAT_EQ(rail->rect.x0, 0);
  EXPECT_FLOAT_EQ(rail->rect.x1, 40 + 64);
  EXPECT_FLOAT_EQ(bar->rect.x0, 0);
  expect_pixel(20, 400, {0x05, 0x0A, 0x12}, 2, "rail-sous-la-marge");
}

TEST_F(ShellWindow, ANarrowWindowGetsTheCompactBar) {
  Startup startup;
  startup.account = alice();
  // The inset counts against the width: 600 − 81 = 519, one point below the wide layout's limit,
  // although the window itself is wider.
  open(std::move(startup), Insets{.left = 81}, 600);  // 519 points usable
  EXPECT_FALSE(recorder_.find(DrawKind::Fill, "rail"));
  EXPECT_TRUE(recorder_.find(DrawKind::Button, "Actualiser"));
  const auto bar = recorder_.find(DrawKind::Fill, "barre");
  ASSERT_TRUE(bar);
  EXPECT_FLOAT_EQ(bar->rect.y1, 52);
  shell_->view = ShellView::Settings;
  paint();
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Actualiser")) << "no refresh in the settings";
  // Going back to the list also proves that the compact bar's button works without the rail.
  click(DrawKind::Button, "Se connecter à un host");
  EXPECT_EQ(shell_->view, ShellView::Hosts);
}

TEST_F(ShellWindow, AClickOutsideTheMenuClosesItOnlyAfterAFifthOfASecond) {
  Startup startup;
  startup.account = alice();
  open(std::move(startup));
  click(DrawKind::Button, "Compte");
  ASSERT_TRUE(shell_->menu_open);
  ASSERT_TRUE(recorder_.find(DrawKind::Window, "menu"));
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "comptes.example")) << "both schemes go from the shown address";

  // At 0.1 s the click must leave the menu alone, so that the click which opened it cannot close
  // it too. The second click comes at 0.1 + 0.2 = 0.3 s, past the limit.
  clock_->advance(100ms);
  click_at(600, 400);
  EXPECT_TRUE(shell_->menu_open) << "closed 0.1 s after opening";
  clock_->advance(200ms);
  click_at(600, 400);
  EXPECT_FALSE(shell_->menu_open) << "still open 0.3 s after opening";
}

TEST_F(ShellWindow, WithoutAnAccountTheAccountButtonLeadsToTheSettings) {
  Startup startup;
  startup.direct_hosts = {{.name = "bureau", .address = "10.0.0.2", .key = "clé"}};
  open(std::move(startup));
  // With nobody signed in the menu would have nothing to offer, so the same button has another
  // effect.
  click(DrawKind::Button, "Compte");
  EXPECT_FALSE(shell_->menu_open);
  EXPECT_EQ(shell_->view, ShellView::Settings);
  EXPECT_FALSE(recorder_.find(DrawKind::Window, "menu"));
}

TEST_F(ShellWindow, TheMenusSignOutEntrySignsOut) {
  Startup startup;
  startup.account = alice();
  // The account is stored as well as passed in, so that signing out finds on disk what it would
  // find in real use.
  ASSERT_TRUE(alice().save());
  open(std::move(startup));
  click(DrawKind::Button, "Compte");
  click(DrawKind::Button, "Se déconnecter");
  EXPECT_FALSE(shell_->account);
  EXPECT_EQ(shell_->view, ShellView::Login);
  EXPECT_EQ(shell_->notice, "Déconnecté.");
}

TEST_F(ShellWindow, ToastsStackProgressThenErrorThenNotice) {
  Startup startup;
  startup.account = alice();
  open(std::move(startup));
  shell_->status = "Lecture des hosts…";
  shell_->error = "une erreur";
  shell_->notice = "Déconnecté.";
  // Painted twice because the toasts' area shows only from its second pass; the places read below
  // come from that second frame.
  paint();
  ASSERT_TRUE(shell_->repaint_at) << "the progress toast's spinner stands still";
  EXPECT_EQ(*shell_->repaint_at, clock_->now() + 50ms);
  paint();
  const auto progress = recorder_.find(DrawKind::Panel, "Lecture des hosts…");
  const auto error = recorder_.find(DrawKind::Panel, "une erreur");
  const auto notice = recorder_.find(DrawKind::Panel, "Déconnecté.");
  ASSERT_TRUE(progress && error && notice);
  // Only order and gaps are compared. The stack hangs from the bottom, its last toast ending 18
  // points above the window's edge, at 582.
  EXPECT_LT(progress->rect.y1, error->rect.y0);
  EXPECT_LT(error->rect.y1, notice->rect.y0);
  EXPECT_NEAR(notice->rect.y1, 600 - 18, 1.0);
  // Close buttons only on the error and the notice.
  int closes = 0;
  // A close button has no text, so it is recognised by its empty label and quiet style. The
  // progress line has none, as the job behind it clears it.
  for (const Drawn& d : recorder_.all(DrawKind::Button)) {
    if (d.text.empty() && d.style == uint8_t(shell_ui::ButtonStyle::Quiet)) {
      ++closes;
      EXPECT_GT(d.rect.y0, progress->rect.y1) << "the progress toast has a close button";
    }
  }
  EXPECT_EQ(closes, 2);
}

TEST_F(ShellWindow, AToastsCloseButtonClearsItsLine) {
  Startup startup;
  startup.account = alice();
  open(std::move(startup));
  shell_->error = "une erreur";
  paint();
  paint();
  std::optional<Drawn> close;
  // Only the error is showing, so there is a single match; with several, the last one drawn would
  // be kept.
  for (const Drawn& d : recorder_.all(DrawKind::Button)) {
    if (d.text.empty() && d.style == uint8_t(shell_ui::ButtonStyle::Quiet)) close = d;
  }
  ASSERT_TRUE(close);
  click_at(close->rect.cx(), close->rect.cy());
  EXPECT_FALSE(shell_->error);
}

TEST_F(ShellWindow, ANoticeLeavesFourSecondsAfterItWasFirstDrawnWithoutInput) {
  Startup startup;
  startup.account = alice();
  open(std::move(startup));
  shell_->notice = "Connecté en tant que alice.";
  paint();
  paint();  // the toasts' area shows from its second pass
  ASSERT_TRUE(shell_->repaint_at) << "nothing wakes the loop for the notice";
  // The deadline is the notice's 4 s plus one step of 50 ms, so that the wake comes surely after
  // the end and not on it.
  EXPECT_EQ(*shell_->repaint_at, clock_->now() + 4050ms);
  // Checked at 3 s and again at 3 + 1.1 = 4.1 s, just past the 4.05 s deadline. No event is sent:
  // the loop's own wake has to remove the notice.
  clock_->advance(3s);
  shell_->about_to_wait(*loop_);
  EXPECT_TRUE(shell_->notice) << "gone before its time";
  clock_->advance(1100ms);
  shell_->about_to_wait(*loop_);
  EXPECT_FALSE(shell_->notice) << "the loop's wake did not remove it";
}

// ---- the single sign-on the environment starts

class ShellWindowWithServer : public ShellWindow {
 protected:
  void SetUp() override {
    // The base runs first, since the server fixture builds on its loop. The proxy variables then
    // keep requests to the local server off a proxy set on the machine.
    ShellWindow::SetUp();
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    auto started = peer::AccountServer::start();
    ASSERT_TRUE(started) << started.error().one_line();
    server_ = std::move(*started);
  }
  identity::testing::MemoryKeyStore store_;
  // Declared after the store it refers to, so it is destroyed first and no longer points to the
  // store when that goes.
  identity::KeyStoreOverride use_store_{store_};
  std::unique_ptr<peer::AccountServer> server_;
};

TEST_F(ShellWindowWithServer, TheTestVariableSignsInAtTheFirstAttach) {
  Startup startup;
  startup.sso_server = server_->base_url();
  // The variable's single sign-on runs through the headless driver.
  open(std::move(startup));
  // Already false after open(): the sign-in was started by attaching the window and must not start
  // a second time.
  EXPECT_FALSE(shell_->login_pending);
  EXPECT_EQ(shell_->status, "Connexion dans la page web…");
  // Waits in real time, since the job runs apart from the manual clock. The limit turns a hang
  // into a failed test.
  auto done = shell_->jobs_rx.recv_timeout(30s);
  ASSERT_TRUE(done) << "the sign-in never ended";
  // The job only reports; the account, the notice and the view change when its result is applied
  // here.
  shell_->on_done_main(*loop_, std::move(*done));
  EXPECT_EQ(shell_->notice, "Connecté en tant que alice.") << shell_->error;
  EXPECT_EQ(shell_->view, ShellView::Hosts);
  EXPECT_FALSE(server_->requests("GET", "/api/v1/agent/me").empty());
  paint();
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "alice · " + std::string(without_scheme(server_->base_url()))))
      << "the wide top bar names the account";
}

// A real window that counts the times it was brought to the front.
class RaiseCounter final : public platform::Window {
 public:
  // Takes over the real window and passes the other calls on, so the shell works as usual while
  // the test reads the count from its own variable.
  RaiseCounter(std::unique_ptr<platform::Window> window, int& raises) : window_(std::move(window)), raises_(raises) {}
  void focus() override {
    ++raises_;
    window_->focus();
  }
  platform::WindowId id() const override { return window_->id(); }
  platform::PixelSize pixel_size() const override { return window_->pixel_size(); }
  platform::PointSize point_size() const override { return window_->point_size(); }
  double scale_factor() const override { return window_->scale_factor(); }
  void request_size(platform::PointSize size) override { window_->request_size(size); }
  void set_title(std::string_view title) override { window_->set_title(title); }
  std::string title() const override { return window_->title(); }
  void set_visible(bool visible) override { window_->set_visible(visible); }
  bool visible() const override { return window_->visible(); }
  bool has_focus() const override { return window_->has_focus(); }
  core::Status set_fullscreen(bool on) override { return window_->set_fullscreen(on); }
  bool fullscreen() const override { return window_->fullscreen(); }
  void set_text_input(bool on) override { window_->set_text_input(on); }
  bool text_input() const override { return window_->text_input(); }
  platform::gpu::WindowHandle gpu_handle() const override { return window_->gpu_handle(); }
  core::Status make_current() override { return window_->make_current(); }
  void swap() override { window_->swap(); }

 private:
  std::unique_ptr<platform::Window> window_;
  int& raises_;
};

// A real window as a window manager frames it: 10 pixels a side and a
// title bar of 30.
class FramedWindow final : public platform::Window {
 public:
  explicit FramedWindow(std::unique_ptr<platform::Window> window) : window_(std::move(window)) {}
  // The only size that differs from the real window: two sides of 10 add 20 to the width, and 30
  // for the title plus 10 below add 40 to the height.
  platform::PixelSize outer_size() const override {
    const auto inner = window_->pixel_size();
    return {inner.width + 20, inner.height + 40};
  }
  platform::WindowId id() const override { return window_->id(); }
  platform::PixelSize pixel_size() const override { return window_->pixel_size(); }
  platform::PointSize point_size() const override { return window_->point_size(); }
  double scale_factor() const override { return window_->scale_factor(); }
  void request_size(platform::PointSize size) override { window_->request_size(size); }
  void set_title(std::string_view title) override { window_->set_title(title); }
  std::string title() const override { return window_->title(); }
  void set_visible(bool visible) override { window_->set_visible(visible); }
  bool visible() const override { return window_->visible(); }
  bool has_focus() const override { return window_->has_focus(); }
  void focus() override { window_->focus(); }
  core::Status set_fullscreen(bool on) override { return window_->set_fullscreen(on); }
  bool fullscreen() const override { return window_->fullscreen(); }
  void set_text_input(bool on) override { window_->set_text_input(on); }
  bool text_input() const override { return window_->text_input(); }
  platform::gpu::WindowHandle gpu_handle() const override { return window_->gpu_handle(); }
  core::Status make_current() override { return window_->make_current(); }
  void swap() override { window_->swap(); }

 private:
  std::unique_ptr<platform::Window> window_;
};

TEST_F(ShellWindow, TheAttachLogGivesTheWindowsInnerAndOuterSizes) {
  // Bypasses open(), which creates the window itself; here the window has to be wrapped before the
  // shell receives it.
  shell_.emplace(platform::EventLoopProxy{}, Startup{});
  auto window = loop_->create_window({.title = "Varnel", .size = {640, 360}});
  ASSERT_TRUE(window) << window.error().one_line();
  // Off screen nothing frames a window.
  EXPECT_EQ((*window)->outer_size(), (*window)->pixel_size());
  // Must exist before attach(), which writes the line.
  test_support::LogCapture log("shell");
  ASSERT_TRUE(shell_->attach(std::make_unique<FramedWindow>(std::move(*window))));
  // From 640 × 360 inside, the frame gives 660 × 400 outside. Two different sizes are needed to
  // notice if the log printed one of them twice.
  EXPECT_NE(log.text().find("info fenêtre interieur=640x360 exterieur=660x400 echelle=1\n"), std::string::npos)
      << log.text();
}

TEST_F(ShellWindowWithServer, TheEndOfASingleSignOnBringsTheWindowToTheFront) {
  shell_.emplace(platform::EventLoopProxy{}, Startup{});
  auto window = loop_->create_window({.title = "Varnel"});
  ASSERT_TRUE(window) << window.error().one_line();
  int raises = 0;
  ASSERT_TRUE(shell_->attach(std::make_unique<RaiseCounter>(std::move(*window), raises)));
  shell_->server_field = server_->base_url();
  shell_->sso = true;
  shell_->login();
  auto done = shell_->jobs_rx.recv_timeout(30s);
  ASSERT_TRUE(done) << "the sign-in never ended";
  // The job has ended but its result is not applied yet: raising the window belongs to the main
  // thread's step, and happens once.
  EXPECT_EQ(raises, 0) << "raised before the sheet came back";
  shell_->on_done_main(*loop_, std::move(*done));
  EXPECT_EQ(shell_->notice, "Connecté en tant que alice.") << shell_->error;
  EXPECT_EQ(raises, 1);
}

// A web server that is no account server at the address (a plain file
// server answers a sign-in with its HTML error page): the card says so in
// one short French line, and stays whole and usable in the window.
TEST_F(ShellWindowWithServer, AServerOfAnotherKindIsSaidInOneShortLineAndTheCardStaysUsable) {
  open();
  // The large count keeps the fault in force for each request the sign-in makes, however many it
  // tries.
  server_->fail("*", "*", {.mode = peer::FailureMode::WebServerPage, .status = 501, .times = 1000});
  shell_->server_field = server_->base_url();
  shell_->user_field = "alice";
  shell_->password_field = "motdepasse";
  paint();
  // Goes through the real button, so the shell checks the form before the job starts.
  press("Se connecter");
  auto done = shell_->jobs_rx.recv_timeout(30s);
  ASSERT_TRUE(done) << "the sign-in never ended";
  shell_->on_done_main(*loop_, std::move(*done));
  settle();
  EXPECT_EQ(shell_->error, "connexion : erreur 501 (non implémenté) : la réponse ne vient pas d'un serveur Varnel");

  // Searched by the complete text, so an error that was cut short for display would not be found.
  const auto error = recorder_.find(DrawKind::Text, *shell_->error);
  ASSERT_TRUE(error) << "the error is not on the card";
  // The field's label has the error's size, on one line.
  const auto line = recorder_.find(DrawKind::Text, "Identifiant");
  ASSERT_TRUE(line);
  // The label gives the height of one line in the same size. Twice that, plus a point for
  // rounding, is the most the message may take.
  EXPECT_LE(error->rect.height(), 2 * line->rect.height() + 1) << "more than two lines";
  const auto area = recorder_.find(DrawKind::Window, "défilement");
  const auto card = recorder_.find(DrawKind::Panel, "carte");
  ASSERT_TRUE(area && card);
  // A long message must not push the card past its scroll area, where the lower buttons would be
  // out of reach.
  EXPECT_LE(card->rect.y1, area->rect.y1) << "the card runs out of the window";
  const auto leave = recorder_.find(DrawKind::Button, "Continuer sans serveur");
  ASSERT_TRUE(leave);
  EXPECT_LE(leave->rect.y1, area->rect.y1) << "the way out left the window";
  // Clicking the button after measuring it proves that it is reached where it was drawn.
  press("Continuer sans serveur");
  EXPECT_EQ(shell_->view, ShellView::Hosts) << "the click landed elsewhere";
  EXPECT_FALSE(shell_->error);
}

// ---- a single sign-on waiting in the desktop's browser

constexpr uint16_t kEscape = 0x29;

// Holds a sign-in at the point where the browser has the page and no answer comes. The test then
// decides how the wait ends: through the launcher, the cancel button or Escape.
class BrowserWait : public ShellWindowWithServer {
 protected:
  void SetUp() override {
    ShellWindowWithServer::SetUp();
    open();
    // The browser opens, and then nothing comes back from it; its launcher
    // ends when the test says.
    sheet_ = platform::desktop::sheet(
        [this](const std::string&, platform::desktop::LauncherEnded ended) {
          // The launcher's callback is stored under a lock, because the sign-in job and the test
          // may reach it from different threads.
          std::lock_guard lock(launcher_mutex_);
          launcher_ = std::move(ended);
        },
        home_.root() / "lien" / "sso.sock");
    // The shell gets a plain pointer and the fixture stays the owner. It is set after open() and
    // before the button is pressed, so the sign-in uses this sheet.
    shell_->sheet = sheet_.get();
    shell_->server_field = server_->base_url();
    paint();
  }
  // Ends the sheet while the mutex and the stored callback still exist; both are declared after it
  // and would otherwise be destroyed first.
  void TearDown() override { sheet_.reset(); }

  // Presses the button and waits until the cancel is on the card. It appears only once the job has
  // handed the page over, hence a new paint at each try.
  void wait_in_the_browser() {
    press("Connexion SSO");
    ASSERT_EQ(shell_->status, "Connexion dans la page web…");
    ASSERT_TRUE(test_support::eventually([&] {
      paint();
      return recorder_.find(DrawKind::Button, "Annuler").has_value();
    })) << "no cancel while the browser's page waits";
  }
  // The sign-in's end, applied.
  void finish() {
    // Shorter than no limit at all: a cancel that does not reach the job shows up as a failure
    // here instead of blocking the run.
    auto done = shell_->jobs_rx.recv_timeout(30s);
    ASSERT_TRUE(done) << "the sign-in went on waiting";
    shell_->on_done_main(*loop_, std::move(*done));
    paint();
  }
  // Whatever ended the wait, the card must be as before: no progress line, both ways to sign in
  // active again, and nothing left to cancel.
  void expect_the_card_given_back() {
    EXPECT_FALSE(shell_->status);
    EXPECT_TRUE(recorder_.find(DrawKind::Button, "Connexion SSO")->enabled);
    EXPECT_TRUE(recorder_.find(DrawKind::Button, "Se connecter")->enabled);
    EXPECT_FALSE(recorder_.find(DrawKind::Button, "Annuler")) << "the cancel outlived the wait";
  }

  std::unique_ptr<platform::WebAuth> sheet_;
  std::mutex launcher_mutex_;
  platform::desktop::LauncherEnded launcher_;
};

// Seconds after the page was handed over, as a desktop's launcher does
// whose browser refuses to run.
TEST_F(BrowserWait, ALauncherThatFailsLateEndsTheWaitWithItsError) {
  // An ASSERT inside a helper only leaves that helper. This wrapper stops the test as well, which
  // would otherwise go on without a waiting sign-in.
  ASSERT_NO_FATAL_FAILURE(wait_in_the_browser());
  platform::desktop::LauncherEnded launcher;
  {
    // The callback is taken out under the lock and called after it is released, so that whatever
    // it sets off does not run with the mutex held.
    std::lock_guard lock(launcher_mutex_);
    launcher = std::move(launcher_);
  }
  ASSERT_TRUE(launcher) << "no launcher was started";
  launcher(core::fail("xdg-open a échoué (statut 4)"));
  ASSERT_NO_FATAL_FAILURE(finish());
  // The launcher's own reason has to reach the card, behind the words that say which step failed.
  EXPECT_EQ(shell_->error, "la feuille de connexion n'a pas pu s'ouvrir : xdg-open a échoué (statut 4)");
  expect_the_card_given_back();
}

class BrowserSignIn : public BrowserWait, public ::testing::WithParamInterface<bool> {};

TEST_P(BrowserSignIn, TheCardsCancelEndsTheWaitAndGivesTheCardBack) {
  ASSERT_NO_FATAL_FAILURE(wait_in_the_browser());

  // The parameter: Escape rather than the button.
  if (GetParam()) {
    key(kEscape);
  } else {
    press("Annuler");
  }

  ASSERT_NO_FATAL_FAILURE(finish());
  // A cancelled sign-in ends through the same path as a failed one, so its outcome appears as an
  // error line.
  EXPECT_EQ(shell_->error, "connexion annulée");
  expect_the_card_given_back();
}

INSTANTIATE_TEST_SUITE_P(Ways, BrowserSignIn, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "escape" : "the_cancel_button"); });

// ---- the login form

class LoginForm : public ShellWindow {
 protected:
  // Opens with neither account nor direct hosts, which brings up the login view with all three
  // fields.
  void SetUp() override {
    ShellWindow::SetUp();
    open();
  }
  void focus(std::string_view field_label) { click(DrawKind::Field, field_label); }
};

TEST_F(LoginForm, ReturnInThePasswordFieldSignsIn) {
  focus("Adresse du serveur");
  type("127.0.0.1:1");
  focus("Identifiant");
  type("alice");
  focus("Mot de passe");
  type("motdepasse");
  key(kReturn);
  EXPECT_EQ(shell_->server_field, "https://127.0.0.1:1");
  // The status is set at once, before the job can answer, so the test does not wait for a result.
  EXPECT_EQ(shell_->status, "Connexion…");
  EXPECT_FALSE(shell_->sso);
}

TEST_F(LoginForm, KeysTypedRightAfterTheClickOnAFieldGoIntoIt) {
  // Pointers to the shell's members pair each label with the string it edits, so one loop covers
  // the three fields.
  const std::vector<std::pair<const char*, std::string Shell::*>> fields = {
      {"Adresse du serveur", &Shell::server_field},
      {"Identifiant", &Shell::user_field},
      {"Mot de passe", &Shell::password_field},
  };
  for (const auto& [label, typed_into] : fields) {
    const auto field = recorder_.find(DrawKind::Field, label);
    ASSERT_TRUE(field) << label;
    // The pointer rests on the field first; the click that follows then needs no pass of its own
    // to know what it hits.
    send(platform::CursorMoved{field->rect.cx() * scale(), field->rect.cy() * scale()});
    settle();
    // The click and the keys after it, all before one pass, as a busy
    // machine hands them over: each key's press, its text, its release.
    send(platform::MouseInput{platform::MouseButton::Left, true});
    send(platform::MouseInput{platform::MouseButton::Left, false});
    for (const char c : std::string("alice")) {
      // Key codes run in alphabetical order from 'a': for 'l' that is 0x04 + 11 = 0x0F.
      const auto usage = uint16_t(0x04 + (c - 'a'));
      // The key itself carries no text, and the letter follows as a separate event. Were both to
      // insert, each letter would appear twice.
      send(platform::KeyboardInput{usage, true, false, ""});
      send(platform::KeyboardInput{std::nullopt, true, false, std::string(1, c)});
      send(platform::KeyboardInput{usage, false, false, ""});
    }
    passes_asked_for();
    EXPECT_EQ((*shell_).*typed_into, "alice") << label;
  }
}

// Keys as the window system queues them, all before the loop's next turn:
// each press with its text and the modifiers held, then its release.
struct QueuedKey {
  // A null `text` is for keys that insert nothing, such as arrows. With `released` false the key
  // stays down for the rest of the batch, as Shift does.
  SDL_Scancode key;
  uint16_t mods = KMOD_NONE;
  const char* text = nullptr;
  bool released = true;
};

// The keys are queued in this order, and `typed` is what the field must hold afterwards. `what`
// becomes the test's name, so it may contain only letters, digits and underscores.
struct QueuedCase {
  const char* what;
  std::vector<QueuedKey> keys;
  const char* typed;
};

class QueuedKeys : public LoginForm, public ::testing::WithParamInterface<QueuedCase> {
 protected:
  void queue(const QueuedKey& key) {
    SDL_Event press{};
    press.type = SDL_KEYDOWN;
    // Events are addressed to the shell's window, as the ones from the window system are.
    press.key.windowID = *shell_->window_id;
    press.key.state = SDL_PRESSED;
    press.key.keysym.scancode = key.key;
    press.key.keysym.mod = key.mods;
    ASSERT_EQ(SDL_PushEvent(&press), 1);
    if (key.text != nullptr) {
      SDL_Event typed{};
      typed.type = SDL_TEXTINPUT;
      typed.text.windowID = *shell_->window_id;
      // SDL's event has a fixed text buffer; snprintf cuts a longer text to fit and always ends it
      // with a zero.
      std::snprintf(typed.text.text, sizeof typed.text.text, "%s", key.text);
      ASSERT_EQ(SDL_PushEvent(&typed), 1);
    }
    if (!key.released) return;
    // Copied from the press, so key, window and modifiers match and only type and state change.
    SDL_Event release = press;
    release.type = SDL_KEYUP;
    release.key.state = SDL_RELEASED;
    ASSERT_EQ(SDL_PushEvent(&release), 1);
  }
  // The loop's turns for what is queued, and those the shell asks for at
  // once after them.
  void turns_asked_for() {
    // Runs at least one turn, then more as long as the shell asks for a pass. The limit stops a
    // shell that never comes to rest; the test then judges the field as it stands.
    constexpr int kMostTurns = 8;
    for (int turn = 0; turn < kMostTurns; ++turn) {
      loop_->set_control_flow(platform::ControlFlow::poll());
      ASSERT_TRUE(loop_->run_turn(*shell_));
      if (!asks_for_a_pass()) return;
    }
  }
};

TEST_P(QueuedKeys, ActInTheFieldAsTypedOnceTheTurnsTheyBringAreOver) {
  focus("Identifiant");
  // The whole batch is in the queue before the first turn, which is the point of the test: keys
  // must keep their order and none may be merged with another.
  for (const QueuedKey& key : GetParam().keys) queue(key);
  turns_asked_for();
  EXPECT_EQ(shell_->user_field, GetParam().typed);
}

// Two equal keys in one batch have to count twice: "abc" loses two letters and leaves "a". Two
// arrows bring the caret from the end of "ab" to its start, so the "c" gives "cab". The held Shift
// must not swallow the "B" that comes with it.
INSTANTIATE_TEST_SUITE_P(
    OneBatch, QueuedKeys,
    ::testing::Values(
        QueuedCase{"two_backspaces",
                   {{SDL_SCANCODE_A, KMOD_NONE, "a"},
                    {SDL_SCANCODE_B, KMOD_NONE, "b"},
                    {SDL_SCANCODE_C, KMOD_NONE, "c"},
                    {SDL_SCANCODE_BACKSPACE},
                    {SDL_SCANCODE_BACKSPACE}},
                   "a"},
        QueuedCase{"two_arrows_then_a_letter",
                   {{SDL_SCANCODE_A, KMOD_NONE, "a"},
                    {SDL_SCANCODE_B, KMOD_NONE, "b"},
                    {SDL_SCANCODE_LEFT},
                    {SDL_SCANCODE_LEFT},
                    {SDL_SCANCODE_C, KMOD_NONE, "c"}},
                   "cab"},
        QueuedCase{"a_letter_then_shift_held_with_the_next",
                   {{SDL_SCANCODE_A, KMOD_NONE, "a"},
                    {SDL_SCANCODE_LSHIFT, KMOD_LSHIFT, nullptr, false},
                    {SDL_SCANCODE_B, KMOD_LSHIFT, "B"}},
                   "aB"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(LoginForm, ReturnInTheUserFieldOnlyDropsTheFocus) {
  focus("Identifiant");
  type("alice");
  // Return signs in only from the password field; here neither a status nor an error may appear,
  // as the form is not even checked.
  key(kReturn);
  EXPECT_EQ(shell_->user_field, "alice");
  EXPECT_FALSE(shell_->status);
  EXPECT_FALSE(shell_->error) << shell_->error;
  EXPECT_FALSE(recorder_.find(DrawKind::Field, "Identifiant")->focused);
}

TEST_F(LoginForm, WhileBusyReturnAndTheButtonsDoNothing) {
  // A status line is what makes the form busy, so no real job is needed.
  shell_->status = "Connexion…";
  shell_->server_field = "srv";
  shell_->user_field = "alice";
  paint();
  focus("Mot de passe");
  type("motdepasse");
  key(kReturn);
  click(DrawKind::Button, "Se connecter");
  EXPECT_EQ(shell_->server_field, "srv") << "the form was checked";
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Se connecter")->enabled);
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Connexion SSO")->enabled);
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Continuer sans serveur")->enabled);
}

TEST_F(LoginForm, PasteTrimsTheClipboardTextAndAnEmptyClipboardChangesNothing) {
  ASSERT_TRUE(platform::set_clipboard_text("  https://srv  \n"));
  shell_->server_field = "tapé";
  // Keeps the address as an editable field with its own paste button, so that two buttons of the
  // same name are drawn.
  shell_->editing_server = true;
  paint();
  click(DrawKind::Button, "Coller");  // the last one drawn: the password's
  EXPECT_EQ(shell_->password_field, "https://srv");
  // An empty clipboard must not erase what was pasted before.
  ASSERT_TRUE(platform::set_clipboard_text(""));
  click(DrawKind::Button, "Coller");
  EXPECT_EQ(shell_->password_field, "https://srv");
  // The server field's own button.
  ASSERT_TRUE(platform::set_clipboard_text("  https://srv  \n"));
  std::optional<Drawn> first;
  // The first button of that name belongs to the address, which stands above the password; click()
  // would have taken the last.
  for (const Drawn& d : recorder_.all(DrawKind::Button)) {
    if (d.text == "Coller") {
      first = d;
      break;
    }
  }
  ASSERT_TRUE(first);
  click_at(first->rect.cx(), first->rect.cy());
  EXPECT_EQ(shell_->server_field, "https://srv");
}

TEST_F(LoginForm, ModifierOpensTheAddressFieldWithTheFocus) {
  // With an account and its address in the form, the card shows the address as text, and the field
  // appears only on request.
  shell_->account = alice();
  shell_->server_field = alice().server;
  paint();
  EXPECT_FALSE(recorder_.find(DrawKind::Field, "Adresse du serveur"));
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "comptes.example"));
  EXPECT_TRUE(recorder_.find(DrawKind::Button, "Revenir à l'application"));
  click(DrawKind::Button, "modifier");
  // The field asks for the focus in its first pass; the toolkit gives it
  // in the one after next.
  ASSERT_TRUE(shell_->repaint_at);
  paint();
  const auto field = recorder_.find(DrawKind::Field, "Adresse du serveur");
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->focused);
}

TEST_F(LoginForm, TheLeaveButtonGoesToTheHostsWithTheDirectHostsReloaded) {
  shell_->error = "une erreur";
  // Written after the shell was opened, so the shell's own list does not have it yet. Finding one
  // host after the click proves that the file was read again.
  ASSERT_TRUE(direct_hosts::save({{.name = "bureau", .address = "10.0.0.2", .key = "clé"}}));
  paint();
  click(DrawKind::Button, "Continuer sans serveur");
  EXPECT_EQ(shell_->view, ShellView::Hosts);
  EXPECT_EQ(shell_->direct_hosts.size(), 1u);
  EXPECT_FALSE(shell_->error);
}

TEST_F(LoginForm, AnAddressOfSpacesShowsTheFieldEvenWithAnAccount) {
  shell_->account = alice();
  // Spaces count as no address: there is nothing to show as text, so the field stays even though
  // an account exists.
  shell_->server_field = "   ";
  paint();
  EXPECT_TRUE(recorder_.find(DrawKind::Field, "Adresse du serveur"));
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "modifier"));
}

TEST_F(ShellWindow, OnALowWindowTheSoftKeyboardLeavesTheScrollAreaAtLeast120Points) {
  open({}, std::nullopt, 800, 300);
  shell_->soft_keyboard = true;
  paint();
  // The keyboard is assumed to be up only while a field has the focus, so the click matters as
  // much as the flag. The extra paint lays the area out with the focus already given.
  click(DrawKind::Field, "Adresse du serveur");
  paint();
  ASSERT_TRUE(recorder_.find(DrawKind::Field, "Adresse du serveur")->focused);
  const auto area = recorder_.find(DrawKind::Window, "défilement");
  ASSERT_TRUE(area);
  // 300 - 24 - 0.42 x 300.
  EXPECT_NEAR(area->rect.height(), 150, 0.01);
  EXPECT_GE(area->rect.height(), 120);
}

TEST_F(LoginForm, WithASoftKeyboardTheScrollAreaKeepsAtLeast120Points) {
  shell_->soft_keyboard = true;
  focus("Identifiant");
  paint();
  const auto area = recorder_.find(DrawKind::Window, "défilement");
  ASSERT_TRUE(area);
  // 600 - 24 - 0.42 x 600 = 324 points here; never under 120.
  EXPECT_NEAR(area->rect.height(), 600 - 24 - 0.42 * 600, 0.5);
}

// ---- the direct section and its add-host card, against the test host

class AddHostCard : public ShellWindow {
 protected:
  // Starts a host that really answers probes, then goes straight to the list, where the add button
  // is. The host lives as long as the fixture, so a running probe keeps its partner.
  void SetUp() override {
    ShellWindow::SetUp();
    auto host = peer::TestHost::start();
    ASSERT_TRUE(host) << host.error().one_line();
    host_ = std::move(*host);
    open();
    shell_->view = ShellView::Hosts;
    settle();
  }
  // The one job under way reports back.
  void finish_job() {
    // Takes one result and applies it on the main side, then settles the frame so that the
    // recorder shows its effect.
    auto done = shell_->jobs_rx.recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(done) << "the job never reported";
    shell_->on_done_main(*loop_, std::move(*done));
    settle();
  }
  std::unique_ptr<peer::TestHost> host_;
};

constexpr const char* kNoDirectHost =
    "Aucun host direct. Sur l'ordinateur à partager, ouvrez Varnel (Partager), puis ajoutez-le ici par son adresse IP.";

TEST_F(AddHostCard, ProbesTheHostShowsItsFingerprintAddsItAndRemovesIt) {
  // The list must be empty at first, so that the same sentence at the end can only come from the
  // removal.
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "Se connecter à un host"));
  EXPECT_TRUE(recorder_.find(DrawKind::Text, kNoDirectHost));
  click(DrawKind::Button, "Ajouter un host");
  ASSERT_TRUE(shell_->add_direct);
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Ajouter un host")) << "hidden while the card is open";
  const std::string address = host_->addr().to_string();
  click(DrawKind::Field, "Adresse du host");
  type(address);
  click(DrawKind::Button, "Rechercher");
  EXPECT_EQ(shell_->status, "Recherche de " + address + "…");
  ASSERT_NO_FATAL_FAILURE(finish_job());

  // The expected fingerprint is worked out from the host's own key: the first eight characters of
  // its encoded form, not a value read from the card.
  const std::string key = transport::handshake::encode_key(host_->public_key());
  const std::string fingerprint = key.substr(0, 8);
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "host de test a répondu. Empreinte de sa clé :"));
  const auto shown = recorder_.find(DrawKind::Text, fingerprint);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->style, uint8_t(overlay::Family::Mono)) << "the fingerprint is read character by character";
  // The name was left blank, so the answer filled it in; the stored entry below carries it.
  EXPECT_EQ(shell_->add_direct->name, "host de test");
  click(DrawKind::Button, "Identique : ajouter");

  const std::vector<direct_hosts::DirectHost> stored{{"host de test", address, key}};
  // Read back from disk, with the complete key and not only the eight characters shown.
  EXPECT_EQ(direct_hosts::load(), stored);
  EXPECT_EQ(shell_->notice, "host de test ajouté.");
  EXPECT_FALSE(shell_->add_direct);
  EXPECT_TRUE(recorder_.find(DrawKind::Button, "Connecter"));
  const auto line = recorder_.find(DrawKind::Text, address + " · " + fingerprint);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->style, uint8_t(overlay::Family::Mono));

  click(DrawKind::Button, "Retirer");
  EXPECT_TRUE(direct_hosts::load().empty());
  EXPECT_TRUE(recorder_.find(DrawKind::Text, kNoDirectHost));
}

TEST_F(AddHostCard, EditingTheAddressAfterAnAnswerAsksAgain) {
  click(DrawKind::Button, "Ajouter un host");
  click(DrawKind::Field, "Adresse du host");
  type(host_->addr().to_string());
  click(DrawKind::Button, "Rechercher");
  ASSERT_NO_FATAL_FAILURE(finish_job());
  ASSERT_TRUE(shell_->add_direct->probed);
  click(DrawKind::Field, "Adresse du host");
  // One more character makes it another address, and the key found for the old one must not be
  // stored with it. The card therefore goes back to the search.
  type("0");
  EXPECT_FALSE(shell_->add_direct->probed);
  EXPECT_TRUE(recorder_.find(DrawKind::Button, "Rechercher"));
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Identique : ajouter"));
}

TEST_F(AddHostCard, TheManualKeyButtonWaitsForAddressAndKeyAndCancelWorksWhileBusy) {
  click(DrawKind::Button, "Ajouter un host");
  click(DrawKind::Button, "Saisir la clé à la main");
  ASSERT_TRUE(shell_->add_direct->manual);
  // The button is checked after each step: empty form, address alone, a key of spaces, then a key
  // with one visible character. The key's form is not judged here; that happens when the entry is
  // added.
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Ajouter avec cette clé")->enabled);
  click(DrawKind::Field, "Adresse du host");
  type("10.0.0.1");
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Ajouter avec cette clé")->enabled);
  click(DrawKind::Field, "Clé du host");
  type("  ");
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Ajouter avec cette clé")->enabled);
  type("x");
  EXPECT_TRUE(recorder_.find(DrawKind::Button, "Ajouter avec cette clé")->enabled);
  // Stands in for a search under way, and turns the button off although both fields are filled in.
  // Cancel is the one that must still work.
  shell_->status = "Recherche de 10.0.0.1…";
  settle();
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Ajouter avec cette clé")->enabled);
  click(DrawKind::Button, "Annuler");
  EXPECT_FALSE(shell_->add_direct);
}

// ---- the settings view

class SettingsView : public ShellWindow {
 protected:
  void SetUp() override {
    ShellWindow::SetUp();
  }
  // Opens on the usual view and then switches to the settings, so each test starts after their
  // first display. The height can be raised for entries further down.
  void show(std::optional<server::Account> account, uint32_t height = 600) {
    Startup startup;
    startup.account = std::move(account);
    open(std::move(startup), std::nullopt, 800, height);
    shell_->view = ShellView::Settings;
    settle();
  }
  std::filesystem::path stream_file() const { return *identity::data_dir() / "stream.json"; }
  // The drop-down under a setting's label.
  std::optional<Drawn> drop_down(std::string_view setting) const {
    // A drop-down shows its value and not its setting, so it is found by position: same left edge
    // as the label and 4 points below it, within half a point. Nothing is returned if the label or
    // the box is missing.
    const auto label = recorder_.find(DrawKind::Text, setting);
    if (!label) return std::nullopt;
    for (const Drawn& d : recorder_.all(DrawKind::Button)) {
      if (std::abs(d.rect.x0 - label->rect.x0) < 0.5f && std::abs(d.rect.y0 - (label->rect.y1 + 4)) < 0.5f) return d;
    }
    return std::nullopt;
  }
  std::vector<Drawn> open_list() const {
    std::vector<Drawn> out;
    for (const Drawn& d : recorder_.all(DrawKind::Selectable)) {
      // Entries of an open list lie in the popup layer, which sets them apart from selectable
      // items on the page itself.
      if (d.layer == render::DrawLayer::Popup) out.push_back(d);
    }
    return out;
  }
};

TEST_F(SettingsView, TheFirstDisplayStoresTheResolutionOnceAndAQuietFrameWritesNothing) {
  show(std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(stream_file()));
  EXPECT_EQ(host_profile::Prefs::load().choices.resolution, "client");
  // With the file gone, even a write of identical values would be noticed, because it would bring
  // the file back.
  std::filesystem::remove(stream_file());
  settle();
  EXPECT_FALSE(std::filesystem::exists(stream_file())) << "a frame without change wrote the preferences";
}

TEST_F(SettingsView, WithoutAnAccountThePanelOffersOnlyToSetUpAServer) {
  show(std::nullopt);
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "Serveur"));
  EXPECT_TRUE(recorder_.find(DrawKind::Button, "Configurer un serveur"));
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Se déconnecter"));
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "0.1.262"));
}

TEST_F(SettingsView, TheResolutionDropDownOffersSevenEntriesAndStoresTheOneChosen) {
  show(std::nullopt);
  const auto box = drop_down("Résolution");
  ASSERT_TRUE(box);
  // The setting is absent in simple mode, which also shows that drop_down() does not pick up a
  // neighbouring box.
  EXPECT_FALSE(drop_down("Rendu")) << "simple mode shows the resolution alone";
  click_at(box->rect.cx(), box->rect.cy());
  const std::vector<Drawn> entries = open_list();
  ASSERT_EQ(entries.size(), 7u);
  // The choice stored at first display is "client", listed first under the name of this screen's
  // resolution.
  EXPECT_TRUE(entries[0].active) << "this screen's entry is not the one selected";
  EXPECT_EQ(entries[1].text, "Native du host");
  EXPECT_EQ(entries[6].text, "1280x720");
  click(DrawKind::Selectable, "1920x1080");
  EXPECT_EQ(shell_->prefs.choices.resolution, "1920x1080");
  // The choice counts as stored only if a fresh load finds it, not just because the shell's own
  // copy changed.
  EXPECT_EQ(host_profile::Prefs::load().choices.resolution, "1920x1080");
  EXPECT_TRUE(open_list().empty()) << "the list stayed open";
  EXPECT_EQ(drop_down("Résolution")->text, "1920x1080");
}

TEST_F(SettingsView, StoredValuesOutsideTheListsShowAsTheyAreAndTheOlderPriorityIsStoredBackEmpty) {
  host_profile::Prefs stored;
  stored.advanced = true;
  // None of these can be picked as such: the resolution and the rate are outside the lists, and
  // "resolution" is the older way to write the default priority.
  stored.choices = {.resolution = "2048x1536", .fps = 75, .max_mbps = 40, .priority = "resolution"};
  stored.save();
  Startup startup;
  startup.prefs = stored;
  open(std::move(startup), std::nullopt, 800, 900);
  shell_->view = ShellView::Settings;
  settle();
  const std::vector<std::pair<const char*, const char*>> shown{
      {"Résolution", "2048x1536"}, {"Images/s", ""}, {"Débit max", "40\u00A0Mbit/s"},
      {"Débit insuffisant", "Garder la résolution"}};
  // An unknown resolution is shown as stored, whereas a rate of 75 has no caption and leaves its
  // box empty; the value itself must survive both.
  for (const auto& [setting, text] : shown) {
    const auto box = drop_down(setting);
    ASSERT_TRUE(box) << setting;
    EXPECT_EQ(box->text, text) << setting;
  }
  host_profile::Prefs after = stored;
  after.choices.priority = "";
  // The complete preferences are compared, so a display that quietly corrected the rate or the
  // resolution would fail here.
  EXPECT_EQ(host_profile::Prefs::load(), after) << "only the older priority is written back";
}

TEST_F(SettingsView, ThePacingBoxShowsAnAbsentValueTickedAndStoresEveryClick) {
  show(std::nullopt, 800);  // the box stands below 600 points
  // The rate of the screen the window is on, as the platform reads it.
  const auto screen = platform::read_main_screen();
  ASSERT_TRUE(screen) << "the window's screen cannot be read";
  // The box's caption contains the screen's refresh rate, so the test builds it from the same
  // reading instead of fixing a number.
  const std::string pacing = fmt::format(fmt::runtime(shell::texts::kPacingAt), screen->max_fps);
  const char* kPacing = pacing.c_str();
  // No stored value is not the same as "off": the box is ticked by default, and only a click
  // stores something.
  ASSERT_FALSE(shell_->prefs.paced);
  ASSERT_TRUE(recorder_.find(DrawKind::Button, kPacing));
  EXPECT_TRUE(recorder_.find(DrawKind::Button, kPacing)->active) << "an absent value is not shown ticked";
  // The first click has to give false because the box already looked ticked; two more clicks prove
  // that both directions are written.
  for (const bool ticked : {false, true, false}) {
    click(DrawKind::Button, kPacing);
    EXPECT_EQ(shell_->prefs.paced, ticked);
    EXPECT_EQ(host_profile::Prefs::load().paced, ticked) << "not stored at once";
    EXPECT_EQ(recorder_.find(DrawKind::Button, kPacing)->active, ticked);
  }
}

TEST_F(SettingsView, TheDeviceRowShowsTheDigitsBeforeTheFirstHyphenAndChangingServerShowsTheLogin) {
  server::Account account = alice();
  // A fixed identifier, since only its first group of digits is looked for on the page.
  account.device_id = *core::Uuid::parse("0189b3c2-7d4e-7a1b-9c3d-0123456789ab");
  show(account);
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "0189b3c2"));
  // Set before the button is pressed, so the test also covers that an old error does not follow
  // the user to the login card.
  shell_->error = "une erreur";
  click(DrawKind::Button, "Changer de serveur ou de compte");
  EXPECT_EQ(shell_->view, ShellView::Login);
  EXPECT_FALSE(shell_->error);
}

}  // namespace
}  // namespace varnel::shell
