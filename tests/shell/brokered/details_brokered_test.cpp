// "Se connecter" in a server host's details, through the server's brokering
// to the full test host over loopback, in a real window: the stream shows
// the host's picture, Ctrl+Alt+Shift+Q gives the window back with the list
// fetched again and the details reopened with what the host told of itself,
// and a power-off armed before the stream asks again afterwards.
#include "shell/window_driver.h"
#include "shell/shell.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/event_loop.h"
#include "platform/linux/gl_device.h"
#include "render/draw_recorder.h"
#include "session/connect/brokered_fixture.h"
#include "peer/video_source.h"
#include "store/identity.h"
#include "store/probe_cache.h"
#include "support/software_gl.h"

namespace varnel::shell {
namespace {

using namespace std::chrono_literals;
using connect::testing::kHostId;
using connect::testing::kPatience;
using render::DrawKind;

constexpr uint16_t kUsageQ = 0x14;

class DetailsBrokered : public connect::testing::Brokered, protected shell_test::WindowDriver {
 protected:
  static void SetUpTestSuite() { test_support::use_software_gl(); }

  void SetUp() override {
    Brokered::SetUp();
    if (HasFatalFailure()) return;
    auto loop = platform::create_event_loop();
    ASSERT_TRUE(loop) << loop.error().one_line();
    loop_ = std::move(*loop);
    // Measured a moment ago: the stream starts without a bandwidth test.
    ASSERT_TRUE(identity::update_probe_cache(
        identity::probe_cache_key(host_->host().public_key(), host_->host().addr()), 50'000,
        identity::unix_now_secs()));
    broker_->add_host(kHostId, offering());
    auto account = sign_in();
    ASSERT_TRUE(account) << account.error().one_line();
    Startup startup;
    startup.account = *account;
    shell_ = std::make_unique<Shell>(loop_->proxy(), std::move(startup));
    ASSERT_TRUE(loop_->run_turn(*shell_));
    ASSERT_TRUE(shell_->window) << "no window after the first turn";
    // The first host list of the signed-in shell.
    ASSERT_TRUE(turn_until([&] { return !shell_->status; })) << "the host list never came";
  }

  void TearDown() override {
    std::weak_ptr<client::Net> net = shell_ && shell_->stream ? shell_->stream->net() : nullptr;
    if (shell_) shell_->end_stream();
    if (shell_) (void)turn_until([&] { return !shell_->status; });
    shell_.reset();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!net.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(net.expired()) << "the network thread outlived its stream";
    loop_.reset();
    Brokered::TearDown();
  }

  bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (!loop_->run_turn(*shell_)) break;
    }
    return done();
  }


  server::HostSummary powered_host() const {
    server::HostSummary host = host_summary();
    host.can_power = true;
    return host;
  }

  platform::gl::GlDevice& stream_gl() { return dynamic_cast<platform::gl::GlDevice&>(shell_->stream->presenter()->device()); }

  std::unique_ptr<platform::EventLoop> loop_;
  std::unique_ptr<Shell> shell_;
  const Shell& driven() const override { return *shell_; }
  platform::EventLoop& driven_loop() override { return *loop_; }
};

TEST_F(DetailsBrokered, ConnectInTheDetailsStreamsAndTheQuitKeysReopenThemUnarmed) {
  shell_->open_detail(powered_host());
  settle();
  press("Éteindre");
  ASSERT_TRUE(recorder_.find(DrawKind::Button, "Confirmer l'arrêt"));
  press("Se connecter");
  EXPECT_EQ(shell_->status, "Connexion à host de test…");

  ASSERT_TRUE(turn_until([&] { return shell_->stream != nullptr; })) << "error line: " << shell_->error.value_or("-");
  stream_gl().keep_frames(true);
  ASSERT_TRUE(turn_until([&] {
    return shell_->stream && shell_->stream->frames().figures().presented >= 3 && !stream_gl().last_frame().bgra.empty();
  })) << "error line: " << shell_->error.value_or("-");
  EXPECT_FALSE(shell_->power_armed);
  // The picture's middle, read back, in the host's colour.
  const auto& frame = stream_gl().last_frame();
  const auto& config = *shell_->stream->frames().config();
  const auto placed = shell_->stream->presenter()->placed(config.width(), config.height()).rect;
  const uint8_t* px = frame.at(uint32_t(placed.left + 0.2 * placed.width()), uint32_t(placed.top + 0.2 * placed.height()));
  const auto colour = peer::generation_colour(uint8_t(host_->generation()));
  EXPECT_NEAR(px[2], colour.r, 40);
  EXPECT_NEAR(px[1], colour.g, 40);
  EXPECT_NEAR(px[0], colour.b, 40);

  const platform::WindowId id = *shell_->window_id;
  shell_->window_event(*loop_, {id, platform::ModifiersChanged{{.shift = true, .ctrl = true, .alt = true}}});
  shell_->window_event(*loop_, {id, platform::KeyboardInput{.usage = kUsageQ, .pressed = true}});
  ASSERT_FALSE(shell_->stream);
  ASSERT_TRUE(shell_->window) << "the window was not given back";
  shell_->window_event(*loop_, {id, platform::ModifiersChanged{}});
  EXPECT_EQ(shell_->view, ShellView::HostDetails);
  ASSERT_TRUE(shell_->detail);
  EXPECT_EQ(shell_->detail->first.id, host_summary().id);
  EXPECT_EQ(shell_->status, "Lecture des hosts…") << "the list is fetched again";
  settle();
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "host de test"));
  // What the host said of itself during the stream, as a host says it: its
  // codecs as ticked chips and the service it runs as.
  for (const char* codec : {"✓ H.264", "✓ H.265", "✓ AV1"}) {
    EXPECT_TRUE(recorder_.find(DrawKind::Chip, codec)) << codec;
  }
  EXPECT_TRUE(recorder_.find(DrawKind::Chip, "service"));
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "service (SYSTEM)"));
  EXPECT_TRUE(recorder_.find(DrawKind::Button, "Éteindre"));
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Confirmer l'arrêt"));
  ASSERT_TRUE(turn_until([&] { return !shell_->status; }));
}

}  // namespace
}  // namespace varnel::shell
