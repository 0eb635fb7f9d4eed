// The shell reaching a host of the account through the server: the
// connection set-up on a job, the window handed to the stream, and the
// connection ended with the stream, also when the server no longer takes a
// token the device still holds; against the test account server, the
// relay and the full test host over loopback, in a real window (SDL's
// offscreen video, software OpenGL).
#include "shell/shell.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "platform/event_loop.h"
#include "platform/linux/gl_device.h"
#include "peer/video_source.h"
#include "render/draw_recorder.h"
#include "peer/account_server.h"
#include "peer/account_signal.h"
#include "server/account_fixture.h"
#include "shell/gui.h"
#include "shell/shell_ui.h"
#include "session/connect/brokered_fixture.h"
#include "store/host_profile.h"
#include "store/identity.h"
#include "store/probe_cache.h"
#include "support/output_capture.h"
#include "support/software_gl.h"
#include "transport/handshake.h"

namespace varnel::shell {
namespace {

using namespace std::chrono_literals;
using connect::testing::kHostId;
using connect::testing::kPatience;
using connect::testing::kSessionId;
using test_support::eventually;

// Starts a real event loop and window on top of the brokered host, and lets the tests turn the
// loop by hand. The shell changes inside turn_until or a direct call, so a test can read its
// fields between the two.
class ShellBrokered : public connect::testing::Brokered {
 protected:
  // Runs once before the first window of the suite, since the choice of OpenGL has to stand before
  // a context is created.
  static void SetUpTestSuite() { test_support::use_software_gl(); }

  void SetUp() override {
    Brokered::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only; without this check the
    // lines below would use a host that may not exist.
    if (HasFatalFailure()) return;
    auto loop = platform::create_event_loop();
    ASSERT_TRUE(loop) << loop.error().one_line();
    loop_ = std::move(*loop);
    // Measured a moment ago: the stream starts without a bandwidth test.
    ASSERT_TRUE(identity::update_probe_cache(
        identity::probe_cache_key(host_->host().public_key(), host_->host().addr()), 50'000,
        identity::unix_now_secs()));
    // The default script offers the connection. A test that wants another answer calls add_host
    // again with the same id.
    broker_->add_host(kHostId, offering());
    // startup() is virtual and is called here, not in a constructor, so a derived fixture's
    // version runs, with the account server already up.
    shell_ = std::make_unique<Shell>(loop_->proxy(), startup());
    // The first turn creates the window, so a single one must be enough.
    ASSERT_TRUE(loop_->run_turn(*shell_));
    ASSERT_TRUE(shell_->window) << "no window after the first turn";
  }

  // The shell as the program starts it; a test may start it signed in.
  virtual Startup startup() { return Startup{}; }

  // Ends things from the inside out: the stream, the shell, the network thread, the loop, and last
  // the servers of the base fixture. It also copes with a SetUp that stopped before the shell was
  // made.
  void TearDown() override {
    // A weak pointer, so that the test does not itself keep the network object alive; it has
    // expired once the last owner, the thread included, has let go.
    std::weak_ptr<client::Net> net = shell_ && shell_->stream ? shell_->stream->net() : nullptr;
    if (shell_) shell_->end_stream();
    shell_.reset();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!net.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(net.expired()) << "the network thread outlived its stream";
    loop_.reset();
    Brokered::TearDown();
  }

  // Looks at the condition before each turn and once more at the end, so something the last turn
  // brought about still counts. The time is checked between turns and does not cut a long turn
  // short.
  bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (!loop_->run_turn(*shell_)) break;
    }
    return done();
  }

  // Asks for two presented frames, so the picture has moved on at least once and did not stop at
  // the first.
  bool streaming() const { return shell_->stream && shell_->stream->frames().figures().presented >= 2; }
  // The name under which the profiles keep a host once its public key is known.
  std::string key() const { return transport::handshake::encode_key(host_->host().public_key()); }

  std::unique_ptr<platform::EventLoop> loop_;
  std::unique_ptr<Shell> shell_;
};

TEST_F(ShellBrokered, ConnectStreamsTheHostAndTheStreamsEndEndsTheConnection) {
  // What the host list kept for this host before its key was known.
  (void)host_profile::update_all([](host_profile::Profiles& profiles) {
    // Before the key is known a profile is filed under "device:" and the host's id. The value of
    // 30 is a mark to look for after the connection.
    profiles[std::string("device:") + kHostId].choices.fps = 30;
  });
  shell_->connect(host_summary());
  // connect() returns with the set-up still running; the status line and the connecting field are
  // already set at that point.
  EXPECT_EQ(shell_->status, "Connexion à host de test…");
  EXPECT_EQ(shell_->connecting, host_summary());
  ASSERT_TRUE(turn_until([&] { return streaming(); })) << "error line: " << shell_->error.value_or("-");
  EXPECT_TRUE(shell_->connection);
  // The stream has taken over the window. The shell holds none until end_stream gives it back.
  EXPECT_FALSE(shell_->window);

  shell_->end_stream();
  EXPECT_FALSE(shell_->stream);
  EXPECT_FALSE(shell_->connection);
  ASSERT_TRUE(shell_->window) << "the window was not given back";
  // The end goes two ways, to the host over the connection and to the server as session.end. Both
  // arrive on other threads, hence the waits.
  ASSERT_TRUE(eventually([&] { return host_->stats().closes_received == 1; }, kPatience));
  ASSERT_TRUE(eventually([&] { return !broker_->received("session.end").empty(); }, kPatience));
  EXPECT_EQ(broker_->received("session.end")[0],
            (nlohmann::json{{"session_id", kSessionId}, {"reason", "user"}}));
  // The profile was moved, not copied: the old name is gone, and the entry under the public key
  // has kept the 30 and learnt the host's id.
  EXPECT_FALSE(shell_->profiles.contains(std::string("device:") + kHostId));
  ASSERT_TRUE(shell_->profiles.contains(key()));
  EXPECT_EQ(shell_->profiles.at(key()).choices.fps, 30u);
  EXPECT_EQ(shell_->profiles.at(key()).device_id, kHostId);
}

TEST_F(ShellBrokered, AHiddenWindowEndsTheStreamAndShowingItConnectsTheServerHostAgain) {
  test_support::StdoutCapture out;
  shell_->connect(host_summary());
  ASSERT_TRUE(turn_until([&] { return streaming(); })) << "error line: " << shell_->error.value_or("-");
  // Uses the shell's window_id, which still names the window while the stream holds it.
  shell_->window_event(*loop_, {*shell_->window_id, platform::Occluded{true}});
  EXPECT_FALSE(shell_->stream);
  EXPECT_FALSE(shell_->connection);
  // Remembers which host to go back to. A direct host would be kept in resume_direct, which stays
  // empty here.
  EXPECT_EQ(shell_->resume_host, host_summary());
  EXPECT_FALSE(shell_->resume_direct);
  shell_->window_event(*loop_, {*shell_->window_id, platform::Occluded{false}});
  // Emptied as soon as the new connection starts, so the same host is not taken up twice.
  EXPECT_FALSE(shell_->resume_host);
  EXPECT_NE(out.text().find("retour au premier plan : reprise de la session vers host de test\n"), std::string::npos)
      << out.text();
  EXPECT_EQ(shell_->status, "Connexion à host de test…");
  ASSERT_TRUE(turn_until([&] { return streaming() && shell_->connection; }))
      << "error line: " << shell_->error.value_or("-");
}

TEST_F(ShellBrokered, AStreamStartedWhileThePowerOffIsArmedDisarmsIt) {
  // "Éteindre" pressed once in the details, then "Se connecter": the
  // details that reopen after the stream must ask again.
  shell_->power_armed = true;
  // Armed for this very host, so the flag cannot be ignored as belonging to another one.
  shell_->power_host = host_summary().id;
  shell_->connect(host_summary());
  ASSERT_TRUE(turn_until([&] { return streaming(); })) << "error line: " << shell_->error.value_or("-");
  // Checked while streaming and again after the end: the start disarms it, and giving the window
  // back must not restore it.
  EXPECT_FALSE(shell_->power_armed);
  shell_->end_stream();
  EXPECT_FALSE(shell_->power_armed);
}

TEST_F(ShellBrokered, ARefusedConnectionShowsItsError) {
  auto script = offering();
  script.answer = peer::BrokerScript::Answer::kError;
  script.message = "host occupé";
  // Takes the place of the offering script that SetUp stored for this host.
  broker_->add_host(kHostId, script);
  shell_->connect(host_summary());
  ASSERT_TRUE(turn_until([&] { return shell_->error.has_value(); }));
  EXPECT_EQ(*shell_->error, "demande refusée : host occupé");
  EXPECT_FALSE(shell_->status);
  EXPECT_FALSE(shell_->stream);
  // The window goes to the stream when a connection succeeds, so after a refusal the shell must
  // still have it.
  EXPECT_TRUE(shell_->window);
}

// ---- from the host list, signed in as the program starts

class ShellBrokeredList : public ShellBrokered {
 protected:
  Startup startup() override {
    // The list has to be on the server before the shell exists, because a shell that starts signed
    // in reads it without being asked.
    list_the_host();
    return Startup::from_env();
  }

  void list_the_host() {
    // The id is the one the broker knows, so a press on this card leads to the test host.
    server_->set_hosts(nlohmann::json::array({{{"id", kHostId},
                                               {"name", "host de test"},
                                               {"owner", "alice"},
                                               {"online", true},
                                               {"wake", nullptr},
                                               {"can_power", false}}}));
  }

  void TearDown() override {
    // The list read after the stream's end holds the network library's
    // state for its thread: let it end first.
    (void)turn_until([&] { return !shell_ || !shell_->status; });
    ShellBrokered::TearDown();
  }

  void click(const render::Drawn& item) {
    // Drawn rectangles are in logical units and cursor events in physical pixels: a centre at 100
    // is sent as 200 when the scale is 2.
    const double scale = shell_->window->scale_factor();
    const platform::WindowId id = *shell_->window_id;
    shell_->window_event(*loop_, {id, platform::CursorMoved{item.rect.cx() * scale, item.rect.cy() * scale}});
    // Each event gets a frame of its own. ImGui has to see the pointer over the button, then the
    // press, then the release, or it reports no click.
    shell_->paint();
    shell_->window_event(*loop_, {id, platform::MouseInput{platform::MouseButton::Left, true}});
    shell_->paint();
    shell_->window_event(*loop_, {id, platform::MouseInput{platform::MouseButton::Left, false}});
    shell_->paint();
  }

  size_t list_reads() const { return server_->requests("GET", "/api/v1/agent/hosts").size(); }
};

TEST_F(ShellBrokeredList, QuickConnectOnTheCardStreamsTheHostAndTheQuitKeysBringBackTheListFetchedAgain) {
  ASSERT_TRUE(shell_->account);
  ASSERT_TRUE(turn_until([&] { return !shell_->hosts.empty() && !shell_->status; }))
      << "error line: " << shell_->error.value_or("-");
  // One read since the start, the base for the count of two after the stream.
  EXPECT_EQ(list_reads(), 1u);
  // Records what is painted while it exists, so it has to be made before the paint it is asked
  // about.
  render::DrawRecorder recorder;
  shell_->paint();
  const auto quick = recorder.find(render::DrawKind::Button, "Connexion rapide");
  ASSERT_TRUE(quick) << "no card for the test host";
  click(*quick);
  // Set by the click itself, with no turn of the loop in between.
  ASSERT_TRUE(shell_->connecting);
  EXPECT_EQ(shell_->connecting->name, "host de test");
  ASSERT_TRUE(turn_until([&] { return streaming(); })) << "error line: " << shell_->error.value_or("-");

  auto& gl = dynamic_cast<platform::gl::GlDevice&>(shell_->stream->presenter()->device());
  // Switched on here, so the loop below waits for two more frames than were presented so far and
  // for a kept picture that is not empty.
  gl.keep_frames(true);
  const uint64_t seen = shell_->stream->frames().figures().presented;
  ASSERT_TRUE(turn_until([&] {
    return shell_->stream && shell_->stream->frames().figures().presented >= seen + 2 && !gl.last_frame().bgra.empty();
  }));
  // The host's picture, away from its moving square.
  const auto& frame = gl.last_frame();
  const auto& config = *shell_->stream->frames().config();
  // The picture may not fill the window, so the sample is taken relative to where the presenter
  // placed it.
  const auto placed = shell_->stream->presenter()->placed(config.width(), config.height()).rect;
  const auto want = peer::generation_colour(uint8_t(host_->generation()));
  // A fifth of the way in from the left and the top: with the picture at 0 and 1000 pixels wide,
  // that is column 200.
  const uint8_t* px = frame.at(uint32_t(placed.left + 0.2 * placed.width()), uint32_t(placed.top + 0.2 * placed.height()));
  // The bytes are in the order blue, green, red, so red is at index 2. The margin of 40 allows for
  // what video coding and colour conversion change.
  EXPECT_NEAR(px[2], want.r, 40);
  EXPECT_NEAR(px[1], want.g, 40);
  EXPECT_NEAR(px[0], want.b, 40);

  const platform::WindowId id = shell_->stream->window()->id();
  // The modifiers are sent as an event of their own before the key, since the key event does not
  // carry them.
  shell_->window_event(*loop_, {id, platform::ModifiersChanged{{.shift = true, .ctrl = true, .alt = true}}});
  constexpr uint16_t kUsageQ = 0x14;
  shell_->window_event(*loop_, {id, platform::KeyboardInput{.usage = kUsageQ, .pressed = true}});
  // The quit keys end the stream within the event call, and the list read has begun by the time it
  // returns.
  ASSERT_FALSE(shell_->stream);
  ASSERT_TRUE(shell_->window) << "the window was not given back";
  EXPECT_EQ(shell_->view, ShellView::Hosts);
  EXPECT_EQ(shell_->status, "Lecture des hosts…");
  ASSERT_TRUE(turn_until([&] { return !shell_->status; })) << "the list was not read again";
  EXPECT_EQ(list_reads(), 2u);
  ASSERT_EQ(shell_->hosts.size(), 1u);
  EXPECT_EQ(shell_->hosts[0].name, "host de test");
  // Drops the items recorded earlier, so the card found below must come from the new paint.
  recorder.clear();
  shell_->paint();
  EXPECT_TRUE(recorder.find(render::DrawKind::Button, "Connexion rapide"));
}

TEST_F(ShellBrokeredList, AnEndReasonOfAMegabyteShowsItsStartInTheToast) {
  ASSERT_TRUE(turn_until([&] { return !shell_->hosts.empty() && !shell_->status; }))
      << "error line: " << shell_->error.value_or("-");
  shell_->connect(host_summary());
  ASSERT_TRUE(turn_until([&] { return streaming(); })) << "error line: " << shell_->error.value_or("-");
  // As long as one message of the signalling channel may be.
  const std::string reason = peer::long_text(1024 * 1024 - 64 * 1024);
  // The reason is asked for at 1,048,576 less 65,536, that is 983,040, which leaves room for the
  // rest of the envelope. The server ends the session here, not the user.
  server_->signal().push_envelope("session.end", {{"session_id", kSessionId}, {"reason", reason}});
  ASSERT_TRUE(turn_until([&] { return !shell_->stream && shell_->window; })) << "the stream did not end";
  ASSERT_TRUE(shell_->error);
  // The shell shortens the reason when it draws it, not when it stores it.
  EXPECT_NE(shell_->error->find(reason), std::string::npos) << "the whole reason is kept";

  // Painted once before the recorder exists, because ImGui sizes a window that fits its content
  // from the frame before; the second paint has the settled layout.
  shell_->paint();
  render::DrawRecorder recorder;
  shell_->paint();
  std::optional<render::Drawn> shown;
  for (const render::Drawn& text : recorder.all(render::DrawKind::Text)) {
    if (text.text.starts_with("Session terminée : ")) shown = text;
  }
  ASSERT_TRUE(shown) << "the reason is not drawn";
  EXPECT_TRUE(shown->text.ends_with("…"));
  // A character takes up to four bytes in UTF-8 and the "…" takes three, so a limit of 100
  // characters would allow 403 bytes.
  EXPECT_LE(shown->text.size(), 4 * shell_ui::kLongestText + 3);
  const auto toast = recorder.find(render::DrawKind::Window, "toasts");
  ASSERT_TRUE(toast);
  EXPECT_GE(toast->rect.y0, 0) << "the toast runs off the window";
  EXPECT_TRUE(toast->rect.contains(shown->rect.cx(), shown->rect.cy()));
  // Makes the shell's ImGui context the current one, which GetDrawData reads from.
  GuiScope scope(*shell_->ctx);
  // ImGui's default indices have 16 bits and reach 65,536 vertices. A glyph takes four, so 20,000
  // drawn characters would already need 80,000.
  EXPECT_LT(ImGui::GetDrawData()->TotalVtxCount, 1 << 16);
}

// ---- signed in through the form, on a server whose tokens live shorter
// than the device reuses them

class ShellBrokeredSignIn : public ShellBrokeredList {
 protected:
  // The shell of a device that has not signed in yet.
  Startup startup() override {
    // The host is listed as in the base fixture, but the empty Startup leaves the shell on the
    // login form.
    list_the_host();
    return Startup{};
  }
};

TEST_F(ShellBrokeredSignIn, EveryPressStreamsThoughTheServerDroppedEveryTokenBeforeIt) {
  shell_->server_field = base();
  shell_->user_field = "alice";
  shell_->password_field = server::testing::kPassword;
  shell_->sso = false;
  shell_->login();
  // Waits for the whole chain of sign-in, change of view and list read, so that no job is under
  // way when the first press comes.
  ASSERT_TRUE(turn_until([&] { return shell_->view == ShellView::Hosts && !shell_->hosts.empty() && !shell_->status; }))
      << "error line: " << shell_->error.value_or("-");
  struct Press {
    const char* button;
    bool in_details;
  };
  // Each press as one a minute or more after the device last took a token.
  const Press presses[] = {{"Connexion rapide", false}, {"Se connecter", true}};
  for (const Press& press : presses) {
    SCOPED_TRACE(press.button);
    // Done before each press, so every connection starts with a token the device still holds and
    // the server refuses; the set-up has to fetch a new one by itself.
    server_->expire_access_tokens();
    if (press.in_details) {
      shell_->open_detail(host_summary());
    } else {
      // Closes the details and returns to the list, so that the card's button is the one drawn.
      shell_->detail.reset();
      shell_->view = ShellView::Hosts;
    }
    render::DrawRecorder recorder;
    shell_->paint();
    // The second paint lets a view that was just opened settle, so the click goes to the button's
    // final place.
    shell_->paint();
    const auto button = recorder.find(render::DrawKind::Button, press.button);
    ASSERT_TRUE(button);
    click(*button);
    // Stops on an error too, so a failed press is reported with its message at once and not after
    // the full wait.
    ASSERT_TRUE(turn_until([&] { return streaming() || shell_->error; }));
    ASSERT_TRUE(streaming()) << "error line: " << shell_->error.value_or("-");
    shell_->end_stream();
    ASSERT_TRUE(shell_->window) << "the window was not given back";
    // The end of the stream starts a new list read; waiting for it gives the next press an idle
    // shell.
    ASSERT_TRUE(turn_until([&] { return !shell_->status; })) << "the list was not read again";
  }
}

}  // namespace
}  // namespace varnel::shell
