// Powering a host off from its details, in a real window signed in to the
// test account server: the first press only asks for the confirmation, the
// second sends the request; closing in between sends nothing.
#include <algorithm>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/window_driver.h"
#include "platform/event_loop.h"
#include "render/draw_recorder.h"
#include "shell/wake/against_server.h"
#include "support/software_gl.h"

namespace varnel::shell_test {
namespace {

using peer::HostReply;
using render::DrawKind;

class DetailsPowerOff : public ShellAgainstServer, protected shell_test::WindowDriver {
 protected:
  void SetUp() override {
    ShellAgainstServer::SetUp();
    if (HasFatalFailure()) return;
    test_support::use_software_gl();
    auto loop = platform::create_event_loop();
    ASSERT_TRUE(loop) << loop.error().one_line();
    window_loop_ = std::move(*loop);
    platform::WindowAttributes attributes;
    attributes.size = {900, 700};
    auto window = window_loop_->create_window(attributes);
    ASSERT_TRUE(window) << window.error().one_line();
    ASSERT_TRUE(shell_->attach(std::move(*window)));
    shell_->view = shell::ShellView::Hosts;
    server::HostSummary bureau = host(true);
    bureau.can_power = true;
    shell_->open_detail(bureau);
    settle();
  }

  void TearDown() override {
    ShellAgainstServer::TearDown();
    shell_.reset();
    window_loop_.reset();
  }


  std::unique_ptr<platform::EventLoop> window_loop_;
  const shell::Shell& driven() const override { return *shell_; }
  platform::EventLoop& driven_loop() override { return *window_loop_; }
};

TEST_F(DetailsPowerOff, TheSecondPressAsksTheServerAndTheAnswerShowsAsANotice) {
  requests_->answer("host.power", {HostReply::power_ok()});
  press("Éteindre");
  EXPECT_TRUE(recorder_.find(DrawKind::Button, "Confirmer l'arrêt"));
  EXPECT_FALSE(shell_->status);
  press("Confirmer l'arrêt");
  EXPECT_EQ(shell_->status, "Arrêt de Bureau…");
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "Arrêt de Bureau…"));
  // A running job leaves the actions inactive.
  ASSERT_TRUE(recorder_.find(DrawKind::Button, "Se connecter"));
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Se connecter")->enabled);
  apply_next();
  settle();
  EXPECT_EQ(shell_->notice, "Arrêt de Bureau demandé.");
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "Arrêt de Bureau demandé."));
  EXPECT_FALSE(shell_->power_armed);
  EXPECT_TRUE(recorder_.find(DrawKind::Button, "Éteindre"));
  EXPECT_THAT(requests_->received("host.power"),
              ::testing::ElementsAre(nlohmann::json{{"action", "shutdown"}, {"host_id", kHostId}}));
}

TEST_F(DetailsPowerOff, ClosingBetweenThePressesSendsNothing) {
  requests_->answer("host.power", {HostReply::power_ok()});
  press("Éteindre");
  press("Fermer");
  EXPECT_EQ(shell_->view, shell::ShellView::Hosts);
  EXPECT_FALSE(shell_->power_armed);
  server::HostSummary bureau = host(true);
  bureau.can_power = true;
  shell_->open_detail(bureau);
  settle();
  press("Éteindre");
  EXPECT_TRUE(shell_->power_armed);
  EXPECT_FALSE(shell_->status) << "the press after reopening only armed";
  EXPECT_TRUE(requests_->received("host.power").empty());
}

// A press and its release that reach the shell together, as a touchpad's
// tap gives them: the button acts, and the shell paints what it did without
// waiting for more input.
struct QuickClickCase {
  const char* button;
  bool online;
  // What the details show once the press has acted, in place of the button.
  DrawKind shown;
  const char* shown_text;
};

void PrintTo(const QuickClickCase& c, std::ostream* out) { *out << c.button; }

TEST_F(DetailsPowerOff, AQuickClickActsAndShowsWithoutFurtherInput) {
  requests_->answer("host.wake", {HostReply::progress(kHostId, "sent"), HostReply::progress(kHostId, "connected"),
                                  HostReply::progress(kHostId, "ready")});
  const std::vector<QuickClickCase> cases = {
      {"Éteindre", true, DrawKind::Button, "Confirmer l'arrêt"},
      {"Réveiller", false, DrawKind::Progress, "Paquet de réveil envoyé"},
  };
  for (const QuickClickCase& c : cases) {
    server::HostSummary bureau = host(c.online);
    bureau.can_power = true;
    if (!c.online) bureau.wake = server::WakeStatus{.available = true};
    shell_->open_detail(bureau);
    settle();
    const auto button = recorder_.find(DrawKind::Button, c.button);
    ASSERT_TRUE(button) << ::testing::PrintToString(c);
    quick_click_at(button->rect.cx(), button->rect.cy());
    EXPECT_FALSE(recorder_.find(DrawKind::Button, c.button)) << ::testing::PrintToString(c);
    EXPECT_TRUE(std::ranges::any_of(recorder_.all(c.shown),
                                    [&](const render::Drawn& d) { return d.text.starts_with(c.shown_text); }))
        << ::testing::PrintToString(c);
  }
  EXPECT_TRUE(shell_->power_armed);
  EXPECT_TRUE(test_support::eventually([&] { return !requests_->received("host.wake").empty(); }, kPatience));
}

}  // namespace
}  // namespace varnel::shell_test
