// The shell's views in a real window (SDL offscreen, Mesa software GL),
// through the draw recorder: the gaps the views give in points measure that
// many points.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/time_source.h"
#include "platform/event_loop.h"
#include "platform/linux/gl_device.h"
#include "render/draw_recorder.h"
#include "shell/gui.h"
#include "shell/shell.h"
#include "shell/texts.h"
#include "shell/window_driver.h"
#include "store/identity/identity_fixture.h"
#include "support/layout_check.h"
#include "support/scoped_env.h"
#include "support/software_gl.h"

namespace varnel::shell {
namespace {

using render::DrawKind;
using render::Drawn;

struct WindowSize {
  uint32_t width;
  uint32_t height;
};
constexpr WindowSize kSizes[] = {{560, 480}, {800, 600}, {1280, 800}, {1920, 1080}};

// An address long enough to be cut in the account menu's header.
constexpr const char* kLongServer = "https://serveur-de-comptes-de-la-maison.varnel.exemple.fr:8443";

server::Account alice(std::string server = "https://comptes.exemple.fr") {
  return {.server = std::move(server), .username = "alice", .device_id = core::Uuid(), .server_sign_pk = "cle"};
}

std::vector<server::HostSummary> some_hosts(int count) {
  std::vector<server::HostSummary> out;
  for (int i = 0; i < count; ++i) {
    core::Uuid::Octets id{};
    id[15] = uint8_t(i + 1);
    out.push_back({.id = core::Uuid(id), .name = fmt::format("Poste {}", i + 1), .owner = "alice",
                   .online = i % 2 == 0});
  }
  return out;
}

std::vector<direct_hosts::DirectHost> two_direct_hosts() {
  return {{.name = "PC du salon", .address = "192.168.1.20", .key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
          {.name = "bureau", .address = "10.0.0.2", .key = "clé illisible"}};
}

class ShellLayout : public ::testing::Test, protected shell_test::WindowDriver {
 protected:
  void SetUp() override {
    test_support::use_software_gl();
    auto loop = platform::create_event_loop();
    ASSERT_TRUE(loop) << loop.error().one_line();
    loop_ = std::move(*loop);
  }

  void open(Startup startup, WindowSize size) {
    shell_.reset();
    shell_.emplace(platform::EventLoopProxy{}, std::move(startup));
    shell_->clock = std::make_shared<core::ManualTime>();
    platform::WindowAttributes attributes;
    attributes.title = "Varnel";
    attributes.size = {double(size.width), double(size.height)};
    auto window = loop_->create_window(attributes);
    ASSERT_TRUE(window) << window.error().one_line();
    ASSERT_TRUE(shell_->attach(std::move(*window)));
    size_ = size;
  }

  std::vector<std::string> faults() const {
    return test_support::layout_faults(recorder_.drawn(), {0, 0, float(size_.width), float(size_.height)});
  }

  Drawn text(std::string_view words) const {
    const auto found = recorder_.find(DrawKind::Text, words);
    EXPECT_TRUE(found) << "nothing drawn reads \"" << words << "\"";
    return found.value_or(Drawn{});
  }
  Drawn item(DrawKind kind, std::string_view words) const {
    const auto found = recorder_.find(kind, words);
    EXPECT_TRUE(found) << "no item reads \"" << words << "\"";
    return found.value_or(Drawn{});
  }

  identity::testing::TempHome home_;
  std::unique_ptr<platform::EventLoop> loop_;
  std::optional<Shell> shell_;
  WindowSize size_{};
  const Shell& driven() const override { return *shell_; }
  platform::EventLoop& driven_loop() override { return *loop_; }
};

// ---- the gaps the views give in points

// A gap between two elements, top to bottom.
float gap_between(const Drawn& above, const Drawn& below) { return below.rect.y0 - above.rect.y1; }

class Gaps : public ShellLayout {
 protected:
  void show(Startup startup, WindowSize size = {1280, 800}) { ASSERT_NO_FATAL_FAILURE(open(std::move(startup), size)); }
  std::vector<Drawn> all(DrawKind kind, std::string_view words) const {
    std::vector<Drawn> out;
    for (const Drawn& d : recorder_.all(kind)) {
      if (d.text == words) out.push_back(d);
    }
    return out;
  }
};

TEST_F(Gaps, OfTheHostsViewMeasureWhatTheViewGives) {
  Startup startup;
  startup.account = alice();
  ASSERT_NO_FATAL_FAILURE(show(std::move(startup)));
  shell_->hosts = some_hosts(5);  // four columns at this width: two rows
  settle();
  const std::vector<Drawn> cards = all(DrawKind::Fill, "carte-host");
  ASSERT_EQ(cards.size(), 5u);
  EXPECT_NEAR(gap_between(text(texts::kServerSubtitle), cards.front()), 8, 1) << "under the heading";
  EXPECT_NEAR(gap_between(cards.front(), cards.back()), 14, 1) << "between two rows, as between two columns";
  const Drawn direct = text(texts::kDirectHosts);
  EXPECT_NEAR(gap_between(cards.back(), direct), 18, 1) << "between the server's hosts and the direct ones";
  // The empty state's frame lies 20 points around its text.
  const Drawn empty = text(texts::kNoDirectHost);
  EXPECT_NEAR(empty.rect.y0 - 20 - item(DrawKind::Button, texts::kAddHost).rect.y1, 6, 1) << "under the heading row";

  shell_->account.reset();
  settle();
  EXPECT_NEAR(gap_between(text(texts::kServerlessSubtitle), text(texts::kDirectHosts)), 8, 1)
      << "under the serverless heading";
}

TEST_F(Gaps, OfTheSettingsViewMeasureWhatTheViewGives) {
  Startup startup;
  startup.account = alice();
  ASSERT_NO_FATAL_FAILURE(show(std::move(startup)));
  shell_->hosts = some_hosts(1);
  shell_->view = ShellView::Settings;
  settle();
  const Drawn account = item(DrawKind::Panel, texts::kAccountPanel);
  const Drawn stream = item(DrawKind::Panel, texts::kStreamPanel);
  EXPECT_NEAR(gap_between(text(texts::kSettingsSubtitle), account), 8, 1) << "under the heading";
  EXPECT_NEAR(gap_between(account, stream), 14, 1) << "between two panels";
  // The title's text is the first of the panel's title row.
  const auto titles = all(DrawKind::Text, texts::kAccountPanel);
  ASSERT_FALSE(titles.empty());
  EXPECT_NEAR(gap_between(titles.back(), text(texts::kUserRow)), 2, 1) << "under a panel's title";
  // Rows at least 24 points high: the last row's band ends 24 under its top.
  const Drawn device = text("Appareil");
  EXPECT_NEAR(item(DrawKind::Button, "Se déconnecter").rect.y0 - (device.rect.y0 + 24), 6, 1)
      << "between the account's rows and its buttons";
  EXPECT_NEAR(gap_between(text(texts::kPrefsIntro), item(DrawKind::Selectable, texts::kSimple)), 6, 1)
      << "under the stream panel's words";
}

TEST_F(Gaps, OfTheHostDetailsMeasureWhatTheViewGives) {
  test_support::ScopedEnv variable("VARNEL_APP_TEST_DEMO", std::string("1"));
  ASSERT_NO_FATAL_FAILURE(show(Startup::from_env()));
  shell_->open_detail(shell_->hosts.front());
  settle();
  EXPECT_NEAR(gap_between(text(texts::kHostStream), text(texts::kDeviceSettings)), 4, 1)
      << "under the host's stream title";
  const auto titles = all(DrawKind::Text, texts::kHardwarePanel);
  ASSERT_FALSE(titles.empty());
  EXPECT_NEAR(gap_between(titles.back(), text(texts::kCpuRow)), 2, 1) << "under a panel's title";
}

TEST_F(Gaps, OfTheLoginCardMeasureWhatTheCardGives) {
  ASSERT_NO_FATAL_FAILURE(show(Startup{}, {800, 600}));
  settle();
  EXPECT_NEAR(gap_between(text("rnel"), text("Connexion")), 4, 1) << "under the word mark";
  // The address field's header begins with its paste button.
  const auto paste = all(DrawKind::Button, "Coller");
  ASSERT_EQ(paste.size(), 2u);
  EXPECT_NEAR(gap_between(text(texts::kLoginIntro), paste.front()), 4, 1) << "under the introduction";
  EXPECT_NEAR(gap_between(item(DrawKind::Field, "Mot de passe"), item(DrawKind::Button, "Se connecter")), 6, 1)
      << "above the sign-in button";
}

}  // namespace
}  // namespace varnel::shell
