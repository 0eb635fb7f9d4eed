// The shell in a window against the test host: a direct host added and
// streamed from through the window alone, as a person does it, from the
// login view to the host's picture; and an update found during a stream,
// which waits for the stream's end.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/fonts.h"
#include "peer/full_host.h"
#include "peer/video_source.h"
#include "platform/linux/gl_device.h"
#include "render/draw_recorder.h"
#include "shell/window_driver.h"
#include "shell/shell.h"
#include "store/direct_hosts.h"
#include "store/identity.h"
#include "store/probe_cache.h"
#include "support/software_gl.h"
#include "support/temp_home.h"
#include "transport/handshake.h"

namespace varnel::shell {
namespace {

using namespace std::chrono_literals;
using render::DrawKind;

// WindowDriver supplies the clicking, sending, settling and painting; it reaches the shell and the
// loop through the two overrides at the end of the class, so both must exist before any of those
// calls.
class ShellWithTestHost : public ::testing::Test, protected shell_test::WindowDriver {
 protected:
  // Runs once, before a test opens a window, because the choice of GL has to be made before a
  // context is created.
  static void SetUpTestSuite() { test_support::use_software_gl(); }

  // Each step needs the one before: the cache entry is written under the temporary home and keyed
  // by the running host's public key and address, the shell takes the loop's proxy, and the first
  // turn creates the window.
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    auto loop = platform::create_event_loop();
    ASSERT_TRUE(loop) << loop.error().one_line();
    loop_ = std::move(*loop);
    peer::FullHostConfig config;
    config.cursor = false;
    auto host = peer::FullHost::start(std::move(config));
    ASSERT_TRUE(host) << host.error().one_line();
    host_ = std::move(*host);
    // A bandwidth measured a moment ago: the stream starts without a test.
    ASSERT_TRUE(identity::update_probe_cache(
        identity::probe_cache_key(host_->host().public_key(), host_->host().addr()), 50'000,
        identity::unix_now_secs()));
    shell_ = std::make_unique<Shell>(loop_->proxy(), Startup{});
    ASSERT_TRUE(loop_->run_turn(*shell_));
    ASSERT_TRUE(shell_->window) << "no window after the first turn";
    settle();
  }

  // Takes a weak reference to the stream's network object before the shell is destroyed, then
  // waits up to 20 s for it to expire. With no stream the reference is empty and counts as expired
  // at once. The host is stopped only afterwards, and the loop goes last. The null checks cover a
  // SetUp that stopped early.
  void TearDown() override {
    std::weak_ptr<client::Net> net = shell_ && shell_->stream ? shell_->stream->net() : nullptr;
    shell_.reset();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!net.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(net.expired()) << "the network thread outlived its stream";
    if (host_) host_->stop();
    loop_.reset();
  }

  // Tests the condition before each turn, so one that already holds costs no turn. It is tested
  // once more after a timeout or after the loop has ended, since the last turn may have fulfilled
  // it. The time limit is looked at only between turns.
  bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (!loop_->run_turn(*shell_)) break;
    }
    return done();
  }


  // Sends the whole text as a single key event, so a field must have been clicked beforehand to
  // receive it.
  void type(std::string text) {
    send(platform::KeyboardInput{std::nullopt, true, false, std::move(text)});
    settle();
  }

  // Gives 0 when there is no stream, so a wait on this count runs into its timeout instead of
  // dereferencing null if the connection fails.
  uint32_t presented() const { return shell_->stream ? shell_->stream->frames().figures().presented : 0; }

  // Plain ints rather than bytes, so that a failure message prints numbers and not characters.
  struct Rgb {
    int r, g, b;
  };
  // Four points of the placed picture, clear of its corners, of the menu's
  // handle at the top and of the square moving along its bottom quarter.
  std::vector<Rgb> picture_points() {
    // A cast to a reference throws if the device is not the GL one; last_frame() is reached
    // through that type.
    auto& device = dynamic_cast<platform::gl::GlDevice&>(shell_->stream->presenter()->device());
    const auto& frame = device.last_frame();
    const auto& config = *shell_->stream->frames().config();
    const auto rect = shell_->stream->presenter()->placed(config.width(), config.height()).rect;
    std::vector<Rgb> out;
    // Fractions of the placed picture, not of the window: with a left edge at 100 and a width of
    // 1000, 0.3 falls on x = 400. Bars around the picture therefore do not shift the points.
    for (auto [fx, fy] : {std::pair{0.3, 0.4}, {0.7, 0.4}, {0.3, 0.6}, {0.7, 0.6}}) {
      const auto x = uint32_t(rect.left + fx * rect.width());
      const auto y = uint32_t(rect.top + fy * rect.height());
      // A point outside the frame is reported and skipped, which avoids reading past the pixel
      // buffer.
      if (x >= frame.width || y >= frame.height) {
        ADD_FAILURE() << "point " << x << "," << y << " outside the " << frame.width << "x" << frame.height << " frame";
        continue;
      }
      // Pixels are stored blue first, so the channels are swapped into red, green, blue order.
      const uint8_t* px = frame.at(x, y);
      out.push_back({px[2], px[1], px[0]});
    }
    return out;
  }

  test_support::TempHome home_{"varnel-direct-gui"};
  std::unique_ptr<platform::EventLoop> loop_;
  std::unique_ptr<peer::FullHost> host_;
  std::unique_ptr<Shell> shell_;
  const Shell& driven() const override { return *shell_; }
  platform::EventLoop& driven_loop() override { return *loop_; }
};

// Follows the path from the login view: continue without a server, probe the typed address, accept
// the fingerprint, connect, then compare the picture. Each click looks for what the previous step
// put on screen, so the steps cannot be reordered.
TEST_F(ShellWithTestHost, ADirectHostAddedThroughTheWindowFromTheLoginViewStreamsItsPicture) {
  ASSERT_EQ(shell_->view, ShellView::Login);
  click(DrawKind::Button, "Continuer sans serveur");
  ASSERT_EQ(shell_->view, ShellView::Hosts);

  click(DrawKind::Button, "Ajouter un host");
  click(DrawKind::Field, "Adresse du host");
  const std::string address = host_->host().addr().to_string();
  type(address);
  click(DrawKind::Button, "Rechercher");
  const std::string searching = "Recherche de " + address + "…";
  EXPECT_EQ(shell_->status, searching);
  // The recorder holds what was drawn, so a new paint is needed before the toast can be found in
  // it.
  paint();
  EXPECT_TRUE(recorder_.find(DrawKind::Panel, searching)) << "no progress toast";

  // The progress text is cleared when the probe ends, whether it succeeded or failed; the checks
  // that follow tell the two apart.
  ASSERT_TRUE(turn_until([&] { return !shell_->status; })) << "the probe never answered";
  settle();
  const std::string key = transport::handshake::encode_key(host_->host().public_key());
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "host de test a répondu. Empreinte de sa clé :")) << shell_->error;
  const auto fingerprint = recorder_.find(DrawKind::Text, key.substr(0, 8));
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->style, uint8_t(overlay::Family::Mono));
  ASSERT_TRUE(shell_->add_direct);
  EXPECT_EQ(shell_->add_direct->name, "host de test") << "the blank name field was not filled";

  click(DrawKind::Button, "Identique : ajouter");
  // Read back from the store, which shows that the host was saved and not merely listed in the
  // window.
  EXPECT_EQ(direct_hosts::load(), (std::vector<direct_hosts::DirectHost>{{"host de test", address, key}}));
  EXPECT_EQ(shell_->notice, "host de test ajouté.");
  paint();
  EXPECT_TRUE(recorder_.find(DrawKind::Panel, "host de test ajouté.")) << "no notice toast";

  click(DrawKind::Button, "Connecter");
  EXPECT_EQ(shell_->status, "Connexion à host de test…");
  ASSERT_TRUE(turn_until([&] { return presented() >= 1; })) << "error line: " << shell_->error.value_or("-");
  auto& device = dynamic_cast<platform::gl::GlDevice&>(shell_->stream->presenter()->device());
  device.keep_frames(true);
  // Keeping frames starts only now, so the wait asks for two more presented pictures and a filled
  // buffer before any pixel is read.
  const uint32_t before = presented();
  ASSERT_TRUE(turn_until([&] { return presented() >= before + 2 && !device.last_frame().bgra.empty(); }))
      << "presented " << presented();

  const auto colour = peer::generation_colour(uint8_t(host_->generation()));
  // The host paints a colour derived from the low 8 bits of its generation number. Up to 40 per
  // channel is allowed, as video coding and colour conversion do not return exact values.
  for (const Rgb& p : picture_points()) {
    EXPECT_TRUE(std::abs(p.r - colour.r) <= 40 && std::abs(p.g - colour.g) <= 40 && std::abs(p.b - colour.b) <= 40)
        << "seen " << p.r << "," << p.g << "," << p.b << " want " << int(colour.r) << "," << int(colour.g) << ","
        << int(colour.b);
  }
}

TEST_F(ShellWithTestHost, AnUpdateFoundDuringAStreamInstallsOnlyOnceTheStreamEnds) {
  const std::string key = transport::handshake::encode_key(host_->host().public_key());
  shell_->connect_direct({"host de test", host_->host().addr().to_string(), key});
  ASSERT_TRUE(turn_until([&] { return presented() >= 1; })) << "error line: " << shell_->error.value_or("-");

  // Hands the result over directly, as the finished check would. With a stream running it may only
  // be recorded as Available.
  shell_->on_done_main(*loop_, Done{Done::UpdateCheck{std::pair<std::string, std::string>("0.2.0", "paquet")}});
  EXPECT_EQ(shell_->update, (UpdateState{UpdateState::Available{.version = "0.2.0", .package = "paquet"}}))
      << "an installation started under a stream";

  host_->send_close(9, "");
  ASSERT_TRUE(turn_until([&] { return !shell_->stream; }));
  EXPECT_FALSE(std::holds_alternative<UpdateState::Available>(shell_->update.value))
      << "the stream's end did not start the installation";
  // Automatic updates are not supported on this system, so the attempt ends in Failed. Reaching
  // that state is itself the proof that the installation was started once the stream had ended.
  ASSERT_TRUE(turn_until([&] { return std::holds_alternative<UpdateState::Failed>(shell_->update.value); }));
  EXPECT_EQ(shell_->update, (UpdateState{UpdateState::Failed{
                                "installation : mises à jour automatiques non prises en charge sur ce système"}}));
}

}  // namespace
}  // namespace varnel::shell
