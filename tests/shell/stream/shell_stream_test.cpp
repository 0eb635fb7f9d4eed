// The shell in a real window (SDL's offscreen video, software OpenGL)
// against the test host over loopback: the first window and its painting,
// the test script's direct connection handing the window to a stream, the
// stream's end giving it back, the window going out of sight and coming
// back, and the system's request to quit.
#include "shell/shell.h"

#include <unistd.h>


#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "store/identity.h"
#include "session/net/resolve.h"
#include "store/probe_cache.h"
#include "session/net_thread/session_fixture.h"
#include "peer/full_host.h"
#include "peer/reliable_host.h"
#include "platform/linux/gl_device.h"
#include "support/eventually.h"
#include "support/output_capture.h"
#include "support/scoped_env.h"
#include "support/software_gl.h"
#include "support/temp_home.h"
#include "transport/handshake.h"

namespace varnel::shell {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::StderrCapture;
using test_support::StdoutCapture;

// Hands the loop's first turn to the shell, but for a wake, which it keeps.
class FirstTurn final : public platform::AppHandler {
 public:
  explicit FirstTurn(Shell& shell) : shell_(shell) {}
  // A wake is noted and goes no further; every other event reaches the shell unchanged.
  // start_shell() sends a fresh wake afterwards, so the shell still gets one, a turn later.
  void event(platform::EventLoop& loop, const platform::Event& event) override {
    if (std::holds_alternative<platform::Wake>(event)) {
      woken = true;
      return;
    }
    shell_.event(loop, event);
  }
  void about_to_wait(platform::EventLoop& loop) override { shell_.about_to_wait(loop); }

  // Several wakes in the turn set the same flag, and start_shell() then sends a single one for
  // them.
  bool woken = false;

 private:
  Shell& shell_;
};

// Fixture that drives the shell's loop by hand, through start_shell() and turn_until(). A test
// that needs a host calls start_host() first, because address(), key() and bureau() read from it.
// An ASSERT inside a helper returns from that helper alone, which is why the tests check
// HasFatalFailure() after each call.
class ShellStreamTest : public ::testing::Test {
 protected:
  // Runs before the suite's first SetUp(), so software OpenGL is chosen before any event loop or
  // window exists. The derived suites inherit it and run it again for themselves.
  static void SetUpTestSuite() { test_support::use_software_gl(); }

  void SetUp() override {
    ASSERT_TRUE(home_.made());
    auto loop = platform::create_event_loop();
    ASSERT_TRUE(loop) << loop.error().one_line();
    loop_ = std::move(*loop);
  }

  void TearDown() override {
    // A weak pointer watches the session without keeping it alive. With no shell or no stream it
    // is empty and counts as expired at once, so the wait below takes no time.
    std::weak_ptr<client::Net> net = shell_ && shell_->stream ? shell_->stream->net() : nullptr;
    // The shell goes before the wait, and its stream with it: what remains to wait for is the
    // network thread's own hold on the session.
    shell_.reset();
    // The network thread lets its session go soon after its stream.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!net.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // An EXPECT rather than an ASSERT, so that the host is still stopped and the loop released
    // when this fails.
    EXPECT_TRUE(net.expired()) << "the network thread outlived its stream";
    if (host_) host_->stop();
    // The loop goes last, since the shell was built on its proxy.
    loop_.reset();
  }

  // A test host on loopback, whose bandwidth was measured a moment ago so
  // that the stream starts without a test.
  void start_host() {
    peer::FullHostConfig config;
    config.cursor = false;
    auto host = peer::FullHost::start(std::move(config));
    ASSERT_TRUE(host) << host.error().one_line();
    host_ = std::move(*host);
    // This has to follow the host's start, because the cache entry is filed under the host's
    // public key and address, which are known only then. The present time makes the measurement a
    // fresh one.
    ASSERT_TRUE(identity::update_probe_cache(
        identity::probe_cache_key(host_->host().public_key(), host_->host().addr()), 50'000,
        identity::unix_now_secs()));
  }

  std::string address() const { return host_->host().addr().to_string(); }
  std::string key() const { return transport::handshake::encode_key(host_->host().public_key()); }
  // Built anew at each call from the same host, so a test can compare what the shell remembers
  // with another call's result.
  direct_hosts::DirectHost bureau() const { return {"bureau", address(), key()}; }

  // The shell as start-up builds it, given its first window by the first
  // turn. A test script's direct connection starts at that first attach,
  // and a busy machine may run the job to its end before the turn looks at
  // its events, so that the stream would take the window within the turn:
  // the wake a job sends during the first turn comes in the next one, as
  // when the job ends after the turn looked.
  void start_shell(Startup startup = {}) {
    shell_ = std::make_unique<Shell>(loop_->proxy(), std::move(startup));
    // Filters one turn only; from then on turn_until() hands events directly to the shell.
    FirstTurn first(*shell_);
    ASSERT_TRUE(loop_->run_turn(first));
    // Without this second wake the one kept back would be lost, and a job that ended during the
    // first turn could go unnoticed until some other event came.
    if (first.woken) {
      ASSERT_TRUE(loop_->proxy().wake());
    }
    ASSERT_TRUE(shell_->window) << "no window after the first turn";
  }

  // Takes turns until `done` holds, and says whether it does. The condition is tested before each
  // turn, so one that already holds takes none. The time is looked at between turns only, so a
  // turn in progress is never cut short.
  bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (!loop_->run_turn(*shell_)) break;
    }
    // Asked once more, since the last turn may have met the condition just as the time ran out or
    // the loop ended.
    return done();
  }

  // Zero without a stream, so that conditions can ask at any moment, even after the stream has
  // ended.
  uint32_t presented() const { return shell_->stream ? shell_->stream->frames().figures().presented : 0; }

  // Two pictures rather than one: the stream goes on presenting after its first.
  bool streaming() const { return shell_->stream && presented() >= 2; }

  // Declared first, hence destroyed last, after the loop, the host and the shell.
  test_support::TempHome home_{"varnel-shell-stream"};
  std::unique_ptr<platform::EventLoop> loop_;
  std::unique_ptr<peer::FullHost> host_;
  std::unique_ptr<Shell> shell_;
};

TEST_F(ShellStreamTest, TheFirstTurnAttachesAWindowTitledVarnelAndPaintsIt) {
  start_shell();
  // A failed ASSERT in start_shell() does not end this test by itself; going on would reach
  // through a window that may not be there.
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(shell_->window->title(), "Varnel");
  // The id is kept apart from the window, and stays with the shell while a stream holds the
  // window; the stream tests compare against it.
  EXPECT_EQ(shell_->window_id, shell_->window->id());
  ASSERT_TRUE(shell_->presenter);
  EXPECT_TRUE(shell_->gui_input);
  EXPECT_FALSE(shell_->repaint) << "the first turn's forced repaint was not painted";
  EXPECT_GE(shell_->presenter->device().textures_created(), 1u) << "the font atlas never reached the presenter";
  EXPECT_EQ(shell_->insets, Insets{});
  EXPECT_EQ(shell_->exit_status(), 0);
}

TEST_F(ShellStreamTest, AResizedWindowReconfiguresTheSurfaceAndAsksForAFrame) {
  start_shell();
  ASSERT_FALSE(HasFatalFailure());
  shell_->window->request_size({400, 300});
  // The expected size is read back from the window rather than taken as 400 by 300, since the size
  // in pixels need not be the size asked for.
  const platform::PixelSize size = shell_->window->pixel_size();
  // Cleared first, so that finding it set below can only come from the resize.
  shell_->repaint = false;
  shell_->window_event(*loop_, {*shell_->window_id, platform::Resized{size}});
  EXPECT_EQ(shell_->presenter->surface_config().width, size.width);
  EXPECT_EQ(shell_->presenter->surface_config().height, size.height);
  EXPECT_TRUE(shell_->repaint);
}

TEST_F(ShellStreamTest, ClosingTheWindowLeavesTheLoop) {
  start_shell();
  ASSERT_FALSE(HasFatalFailure());
  // Given straight to the shell without a turn of the loop, so the request to leave must be made
  // within this call.
  shell_->window_event(*loop_, {*shell_->window_id, platform::CloseRequested{}});
  EXPECT_TRUE(loop_->exiting());
  EXPECT_EQ(shell_->exit_status(), 0);
}

TEST_F(ShellStreamTest, AReturnKeyPressIsNotedForTheNextFrame) {
  start_shell();
  ASSERT_FALSE(HasFatalFailure());
  constexpr uint16_t kReturnUsage = 0x28;
  shell_->repaint = false;
  // Sent through event() rather than window_event(), so the shell's sorting of events by kind is
  // exercised as well.
  shell_->event(*loop_, platform::WindowEvent{*shell_->window_id,
                                              platform::KeyboardInput{.usage = kReturnUsage, .pressed = true}});
  EXPECT_TRUE(shell_->enter);
  EXPECT_TRUE(shell_->repaint);
  // Painted directly, without a turn: the key must serve one frame and no more, or a single press
  // would act again on the next.
  shell_->paint();
  EXPECT_FALSE(shell_->enter) << "the painted frame did not take the key";
}

TEST_F(ShellStreamTest, TheDemoValueLoginShowsTheLoginViewWithoutSampleData) {
  Startup startup;
  // A direct host is configured here on purpose: the login view must come up all the same, and
  // this host must not appear among the shell's hosts.
  startup.direct_hosts = {{"bureau", "10.0.0.2", "clé"}};
  startup.test.demo = "login";
  start_shell(std::move(startup));
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(shell_->view, ShellView::Login);
  EXPECT_TRUE(shell_->hosts.empty());
  EXPECT_TRUE(shell_->profiles.empty());
}

TEST_F(ShellStreamTest, TheDemoValueFillsSampleHostsAndTheDetailFlagOpensASampleHost) {
  Startup startup;
  // Any sample data comes from this value, which differs from the "login" of the test above.
  startup.test.demo = "oui";
  startup.test.detail = true;
  start_shell(std::move(startup));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(shell_->hosts.size(), 3u);
  EXPECT_EQ(shell_->hosts[0].name, "P16S");
  EXPECT_EQ(shell_->hosts[0].id.to_string(), "00000000-0000-0000-0000-000000000001");
  EXPECT_TRUE(shell_->hosts[1].online);
  EXPECT_EQ(shell_->hosts[2].name, "Mac mini");
  EXPECT_FALSE(shell_->hosts[2].online);
  EXPECT_EQ(shell_->hosts[2].owner, "famille");
  ASSERT_TRUE(shell_->profiles.contains("demo"));
  const host_profile::HostProfile& demo = shell_->profiles.at("demo");
  // The same id as the first sample host's, which ties the profile to that host although it is
  // filed under "demo".
  EXPECT_EQ(demo.device_id, "00000000-0000-0000-0000-000000000001");
  ASSERT_TRUE(demo.hardware);
  EXPECT_EQ(demo.hardware->cpu_threads, 16u);
  EXPECT_EQ(demo.hardware->gpus.size(), 2u);
  ASSERT_TRUE(demo.probe);
  EXPECT_EQ(demo.probe->usable_kbps, 8500u);
  // The details were opened after the sample data: they are the sample host's.
  ASSERT_TRUE(shell_->detail);
  // Neither this name nor the nil id belongs to the three hosts of the list, so the details are
  // those of a host made for them alone.
  EXPECT_EQ(shell_->detail->first.name, "Host d'essai");
  EXPECT_TRUE(shell_->detail->first.id.is_nil());
  EXPECT_EQ(shell_->view, ShellView::HostDetails);
}

TEST_F(ShellStreamTest, TheTestScriptsDirectHostGetsTheWindowAndTheHostsCloseGivesItBack) {
  start_host();
  ASSERT_FALSE(HasFatalFailure());
  Startup startup;
  startup.test.direct = TestDirect{address(), key()};
  // Both captures begin before the shell starts, because the script's connection starts within the
  // first turn and may print at once.
  StdoutCapture out;
  StderrCapture err;
  start_shell(std::move(startup));
  ASSERT_FALSE(HasFatalFailure());
  // Still the connecting line, even if the job has already ended: start_shell() kept its wake out
  // of the first turn, so nothing has replaced the status yet.
  EXPECT_EQ(shell_->status, fmt::format("Essai : connexion directe à {}…", address()));

  ASSERT_TRUE(turn_until([&] { return streaming(); })) << "error line: " << shell_->error.value_or("-");
  // The window moves to the stream instead of being shared: the shell's window, presenter and
  // input are empty as long as the stream has them, and only the id stays behind.
  EXPECT_FALSE(shell_->window) << "the shell kept the window it handed over";
  EXPECT_FALSE(shell_->presenter);
  EXPECT_FALSE(shell_->gui_input);
  EXPECT_FALSE(shell_->status);
  ASSERT_NE(shell_->stream->window(), nullptr);
  EXPECT_EQ(shell_->stream->window()->id(), shell_->window_id);
  // The title may change some turns after the first pictures, so it is waited for rather than
  // checked once.
  ASSERT_TRUE(turn_until([&] { return shell_->stream->window()->title().starts_with("Varnel — "); }))
      << shell_->stream->window()->title();

  // The close carries a reason number and an empty text, so the words checked below are the
  // client's own for that reason.
  host_->send_close(9, "");
  ASSERT_TRUE(turn_until([&] { return !shell_->stream; }));
  EXPECT_NE(err.text().find("erreur : session reprise par un autre appareil\n"), std::string::npos) << err.text();
  // The same cause has two wordings: standard error puts "erreur : " before it, the window's error
  // line "Session terminée : ".
  EXPECT_EQ(shell_->error, "Session terminée : session reprise par un autre appareil");
  ASSERT_TRUE(shell_->window) << "the window was not given back";
  EXPECT_TRUE(shell_->presenter);
  EXPECT_TRUE(shell_->gui_input);
  EXPECT_EQ(shell_->window->id(), shell_->window_id);
  // Profiles are filed under the host's encoded key. A last use above zero shows that this session
  // was recorded and then read back by the shell.
  ASSERT_TRUE(shell_->profiles.contains(key())) << "the profiles were not reloaded";
  EXPECT_GT(shell_->profiles.at(key()).last_used, 0u);
  EXPECT_NE(out.text().find("Varnel client : connexion chiffrée à "), std::string::npos) << out.text();
}

class StreamEndTest : public ShellStreamTest, public ::testing::WithParamInterface<bool> {};

// The same ending runs with and without an account. With one, the host list must be read again;
// without one, there is no server to ask, so neither a status nor an error may appear.
TEST_P(StreamEndTest, ReadsTheHostListOnlyWithAnAccount) {
  const bool with_account = GetParam();
  start_host();
  ASSERT_FALSE(HasFatalFailure());
  Startup startup;
  if (with_account) {
    // A server that refuses at once: only the start of the read matters.
    startup.account = server::Account{.server = "http://127.0.0.1:1", .username = "alice",
                                      .device_id = core::Uuid(), .server_sign_pk = "cle"};
    // Saved before the shell starts, so that the stored account and the one in Startup agree from
    // the first turn.
    ASSERT_TRUE(startup.account->save());
  }
  startup.test.direct = TestDirect{address(), key()};
  start_shell(std::move(startup));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return streaming(); })) << "error line: " << shell_->error.value_or("-");
  host_->send_close(9, "");
  ASSERT_TRUE(turn_until([&] { return !shell_->stream; }));
  if (with_account) {
    // The list is read again: the status line says so until the answer,
    // which this server gives at once, so that a busy machine may have let
    // the turn that ended the stream take it already.
    EXPECT_TRUE(shell_->status == "Lecture des hosts…" || shell_->hosts_error) << shell_->status.value_or("-");
    EXPECT_TRUE(turn_until([&] { return shell_->hosts_error.has_value(); })) << "the list was not read";
  } else {
    // The optional is read only when the check fails, which is exactly when it holds a value.
    EXPECT_FALSE(shell_->status) << *shell_->status;
    EXPECT_FALSE(shell_->hosts_error) << *shell_->hosts_error;
  }
  EXPECT_EQ(bool(shell_->session), with_account);
}

INSTANTIATE_TEST_SUITE_P(Accounts, StreamEndTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "with_an_account" : "without_an_account"; });

TEST_F(ShellStreamTest, GoingOutOfSightEndsADirectStreamThatComingBackTakesUpAgain) {
  start_host();
  ASSERT_FALSE(HasFatalFailure());
  start_shell();
  ASSERT_FALSE(HasFatalFailure());
  StdoutCapture out;
  // Connected by the test after the first turn, not by the script, so the status is the ordinary
  // one for a named host.
  shell_->connect_direct(bureau());
  EXPECT_EQ(shell_->status, "Connexion à bureau…");
  EXPECT_EQ(shell_->last_direct, bureau());
  ASSERT_TRUE(turn_until([&] { return streaming(); })) << "error line: " << shell_->error.value_or("-");

  // The stream has to end within this call: the checks that follow take no turn of the loop.
  shell_->window_event(*loop_, {*shell_->window_id, platform::Occluded{true}});
  EXPECT_FALSE(shell_->stream);
  EXPECT_TRUE(shell_->occluded);
  EXPECT_EQ(shell_->resume_direct, bureau());
  // Streams to direct hosts and to hosts of the list are remembered separately, and only the
  // direct one may be set here.
  EXPECT_FALSE(shell_->resume_host);
  EXPECT_NE(out.text().find("application en arrière-plan : session fermée, reprise au retour\n"), std::string::npos)
      << out.text();
  ASSERT_TRUE(shell_->window);

  // An update waiting meanwhile stays waiting: the stream taken up comes first.
  const UpdateState available{UpdateState::Available{.version = "0.2.0", .package = "paquet"}};
  // Put in place while the window is out of sight, so that coming back has both a stream to take
  // up and an update to install.
  shell_->update = available;
  shell_->window_event(*loop_, {*shell_->window_id, platform::Occluded{false}});
  EXPECT_FALSE(shell_->occluded);
  // The remembered host is used up by the return; left set, it could start another connection at a
  // later one.
  EXPECT_FALSE(shell_->resume_direct);
  EXPECT_NE(out.text().find("retour au premier plan : reprise de la session vers bureau\n"), std::string::npos)
      << out.text();
  EXPECT_EQ(shell_->status, "Connexion à bureau…");
  EXPECT_EQ(shell_->update, available) << "installed while a stream was being taken up";
  ASSERT_TRUE(turn_until([&] { return streaming(); })) << "error line: " << shell_->error.value_or("-");
}

TEST_F(ShellStreamTest, AQuitWhileStreamingEndsTheStreamAndLeavesTheLoop) {
  start_host();
  ASSERT_FALSE(HasFatalFailure());
  start_shell();
  ASSERT_FALSE(HasFatalFailure());
  shell_->connect_direct(bureau());
  ASSERT_TRUE(turn_until([&] { return streaming(); })) << "error line: " << shell_->error.value_or("-");

  // A quit belongs to no window, so it goes through event(). Stream and loop must both be done
  // with when it returns.
  shell_->event(*loop_, platform::Quit{});
  EXPECT_FALSE(shell_->stream);
  EXPECT_TRUE(loop_->exiting());
  EXPECT_FALSE(shell_->error) << *shell_->error;
  EXPECT_EQ(shell_->exit_status(), 0);
  // The host reads the close on its own side, possibly after event() has returned, so its count is
  // waited for.
  EXPECT_TRUE(test_support::eventually([&] { return host_->stats().closes_received >= 1; }))
      << "the host was not told the session closed";
}

TEST_F(ShellStreamTest, CtrlAltShiftQEndsTheStreamWithCloseReasonOneAndTheShellTakesTheWindowBack) {
  start_host();
  ASSERT_FALSE(HasFatalFailure());
  // The reasons of the Close messages the host reads.
  auto closes = std::make_shared<std::pair<std::mutex, std::vector<uint32_t>>>();
  // The handler owns a share of the list, since it stays with the host until TearDown(), after
  // this test's locals are gone. The lock is there because the host may call it while the test
  // reads.
  host_->router().on(proto::control::ControlMessage::kClose,
                     [closes](peer::TestHost&, const proto::control::ControlMessage& m) {
                       std::lock_guard lock(closes->first);
                       closes->second.push_back(m.close().reason());
                     });
  start_shell();
  ASSERT_FALSE(HasFatalFailure());
  shell_->connect_direct(bureau());
  ASSERT_TRUE(turn_until([&] { return streaming(); })) << "error line: " << shell_->error.value_or("-");

  const platform::WindowId id = *shell_->window_id;
  // The modifiers arrive as an event of their own, before the key. Checking the stream in between
  // shows that it takes the whole shortcut to end it.
  shell_->window_event(*loop_, {id, platform::ModifiersChanged{{.shift = true, .ctrl = true, .alt = true}}});
  ASSERT_TRUE(shell_->stream) << "the modifiers alone ended the stream";
  constexpr uint16_t kUsageQ = 0x14;
  shell_->window_event(*loop_, {id, platform::KeyboardInput{.usage = kUsageQ, .pressed = true}});
  EXPECT_FALSE(shell_->stream);
  EXPECT_FALSE(loop_->exiting());
  EXPECT_FALSE(shell_->error) << *shell_->error;
  ASSERT_TRUE(shell_->window) << "the window was not given back";
  EXPECT_TRUE(shell_->presenter);
  EXPECT_TRUE(shell_->gui_input);
  EXPECT_EQ(shell_->window->id(), id);
  // The lock is taken anew at each look, so the handler can add its entry between two of them.
  EXPECT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(closes->first);
    return !closes->second.empty();
  })) << "the host was not told the session closed";
  std::lock_guard lock(closes->first);
  // Compared as a whole list, so a second close would fail the test just as a wrong reason would.
  EXPECT_EQ(closes->second, std::vector<uint32_t>{1});
}

TEST_F(ShellStreamTest, ATapOfTheTestScriptReachesTheHostAsAClickOnTheStream) {
  start_host();
  ASSERT_FALSE(HasFatalFailure());
  // Attached before the shell starts, so that no input message can come before there is an inbox
  // for it.
  auto inbox = peer::ReliableHost::attach(host_->host());
  Startup startup;
  startup.test.direct = TestDirect{address(), key()};
  start_shell(std::move(startup));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return streaming(); })) << "error line: " << shell_->error.value_or("-");
  // The script's tap, due from now on, once the stream shows pictures
  // however long a busy machine took to get there (a tap at a fixed time
  // after the first attach could come before them).
  ASSERT_TRUE(shell_->test.start) << "the first attach started no tap clock";
  // Taps are timed from the first attach. If that was 3 s ago, this one is set at 3 s and so is
  // due at the next look.
  shell_->test.taps = {TestTap{std::chrono::steady_clock::now() - *shell_->test.start, 100, 100}};

  using Button = input::InputEvent::MouseButton;
  // Collects the button events again from all messages received so far, so calling it repeatedly
  // counts nothing twice.
  auto buttons = [&] {
    std::vector<Button> out;
    for (const auto& message : inbox->messages())
      for (const auto& event : message.events)
        if (const auto* b = std::get_if<Button>(&event.kind)) out.push_back(*b);
    return out;
  };
  // Two events make a click, the press and the release; waiting for one alone could end before the
  // release arrived.
  ASSERT_TRUE(turn_until([&] { return buttons().size() >= 2; })) << "the tap never reached the host";
  EXPECT_EQ(buttons(), (std::vector<Button>{{.button = 1, .down = true}, {.button = 1, .down = false}}));
  bool moved = false;
  for (const auto& message : inbox->messages()) {
    for (const auto& event : message.events)
      moved = moved || std::holds_alternative<input::InputEvent::MouseMove>(event.kind);
  }
  // This asks only that a move came at some point, not that it came before the press.
  EXPECT_TRUE(moved) << "the click came without a pointer move to the tap";
}

// ---- failures before any stream

namespace fs = std::filesystem;

constexpr const char* kBadKey = "--host-key invalide (clé base64 de 32 octets attendue)";
// Expected by two cases: a device.key that is not a valid file, and a valid one whose key store
// item is gone.
constexpr const char* kDeviceKeyLocked = "déchiffrement de device.key : déchiffrement (clé du trousseau changée ?)";

// A well-formed key of 32 equal bytes. It passes the key check, so the failure comes from what the
// case is about: the name, the port or the data directory.
std::string good_key() {
  core::Key32 key;
  key.fill(0x42);
  return transport::handshake::encode_key(key);
}

struct FailureCase {
  const char* name;
  // The test variable's value.
  std::string direct;
  // What the error line begins with, given the test's HOME: the whole line,
  // unless `exact` is false (the system's words follow).
  std::function<std::string(const fs::path& home)> error;
  bool exact = true;
  // Done in the test's HOME before start-up.
  std::function<void(const fs::path& home)> prepare = nullptr;
  // HOME for the run instead of the test's own folder.
  const char* home = nullptr;
};

// Found by GoogleTest when it prints a parameter; a failure then shows the case's name instead of
// the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Wraps a fixed line for the cases whose error does not depend on HOME. The text is moved into the
// function, which outlives this call.
std::function<std::string(const fs::path&)> says(std::string text) {
  return [text = std::move(text)](const fs::path&) { return text; };
}

fs::path data_dir_in(const fs::path& home) { return home / "Library" / "Application Support" / "Varnel"; }

class PreStreamFailure : public ShellStreamTest, public ::testing::WithParamInterface<FailureCase> {};

// The test variable's direct host fails before a stream can start: the
// error line shows why, and standard error has the same words as their own
// line, printed once, while the window stays with the shell.
TEST_P(PreStreamFailure, ShowsTheErrorAndPrintsItOnStandardError) {
  const FailureCase& c = GetParam();
  // Puts the key store inside the test's folder, away from the user's own, and where the lost-item
  // case can delete it.
  ScopedEnv key_store("XDG_DATA_HOME", (home_.path() / "xdg").string());
  // This and the next two keep test variables of the surrounding environment from reaching
  // Startup::from_env() and changing the run.
  ScopedEnv taps("VARNEL_APP_TEST_TAPS", nullptr);
  ScopedEnv detail("VARNEL_APP_TEST_DETAIL", nullptr);
  ScopedEnv demo("VARNEL_APP_TEST_DEMO", nullptr);
  ScopedEnv direct("VARNEL_APP_TEST_DIRECT", c.direct);
  std::optional<ScopedEnv> home;
  // Set before `prepare` and start-up, so both see it. `prepare` and `error` are still given the
  // test's own folder, not this one.
  if (c.home) home.emplace("HOME", c.home);
  if (c.prepare) c.prepare(home_.path());
  // A `prepare` step may fail an ASSERT, which returns from its lambda only.
  ASSERT_FALSE(HasFatalFailure());
  const std::string expected = c.error(home_.path());

  StderrCapture err;
  start_shell(Startup::from_env());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return shell_->error.has_value(); })) << "no error line; status: "
                                                                      << shell_->status.value_or("-");
  if (c.exact) {
    EXPECT_EQ(shell_->error, expected);
  } else {
    EXPECT_TRUE(shell_->error->starts_with(expected)) << *shell_->error;
  }
  const std::string printed = err.text();
  const std::string line = *shell_->error + "\n";
  EXPECT_NE(printed.find(line), std::string::npos) << printed;
  // First and last occurrence are the same when there is exactly one. They would also agree if
  // there were none, which the check above rules out.
  EXPECT_EQ(printed.find(line), printed.rfind(line)) << "printed more than once:\n" << printed;
  EXPECT_FALSE(shell_->stream);
  EXPECT_FALSE(shell_->status);
  EXPECT_TRUE(shell_->window) << "the window went with a stream that never started";
}

// The keys are base64: 42 letters and "==" are 44 characters, or 11 groups of 4 giving 33 bytes,
// less 2 for the padding, hence 31, one short of a key. Port 70000 lies beyond 65535, the highest
// there is.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreStreamFailure,
    ::testing::Values(
        FailureCase{"no_key", "127.0.0.1:47999", says(kBadKey)},
        FailureCase{"key_not_base64", "127.0.0.1:47999 pas-une-clé!", says(kBadKey)},
        FailureCase{"key_of_31_bytes", "127.0.0.1:47999 " + std::string(42, 'A') + "==", says(kBadKey)},
        FailureCase{"name_that_does_not_resolve", "hôte-inconnu.invalid " + good_key(),
                    [](const fs::path&) { return net::resolve("hôte-inconnu.invalid").error().one_line(); }},
        FailureCase{"port_0", "127.0.0.1:0 " + good_key(), says("adresse introuvable : 127.0.0.1:0")},
        FailureCase{"port_70000", "127.0.0.1:70000 " + good_key(), says("adresse introuvable : 127.0.0.1:70000")},
        FailureCase{"data_directory_is_a_file", "127.0.0.1:47999 " + good_key(),
                    [](const fs::path& home) { return "création de " + data_dir_in(home).string() + " : "; },
                    false,
                    [](const fs::path& home) {
                      // Only the parent is created, leaving the directory's own name free for the
                      // file that takes its place.
                      fs::create_directories(data_dir_in(home).parent_path());
                      std::ofstream(data_dir_in(home)) << "pas un dossier";
                    }},
        // Nothing can be made under /proc, not even by root.
        FailureCase{"data_directory_cannot_be_written", "127.0.0.1:47999 " + good_key(),
                    says("création de /proc/Library/Application Support/Varnel : "), false, nullptr, "/proc"},
        FailureCase{"device_key_corrupt", "127.0.0.1:47999 " + good_key(), says(kDeviceKeyLocked), true,
                    [](const fs::path& home) {
                      fs::create_directories(data_dir_in(home));
                      // The unnamed stream closes at the end of the statement, so the 64 bytes are
                      // on disk before start-up reads them.
                      std::ofstream(data_dir_in(home) / "device.key", std::ios::binary) << std::string(64, 'x');
                    }},
        FailureCase{"key_store_item_lost", "127.0.0.1:47999 " + good_key(), says(kDeviceKeyLocked), true,
                    [](const fs::path& home) {
                      // Makes the device key and its key store item first, so that there is
                      // something to lose.
                      ASSERT_TRUE(identity::device_keypair());
                      // Removes the key store's folder but leaves device.key in place, which can
                      // then no longer be decrypted.
                      fs::remove_all(home / "xdg" / "varnel-keystore");
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::shell
