// Long lists and long texts from outside in the shell's window: an account
// of 3,000 hosts and server messages of a megabyte, on the roads they reach
// the views by (a saved account at start, the sign-in, the host list read),
// against the test account server, in a real window (SDL offscreen, Mesa
// software GL), read through the draw recorder and the toolkit's own count
// of what a pass drew.
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "peer/account_server.h"
#include "render/draw_recorder.h"
#include "server/account_fixture.h"
#include "server/requests.h"
#include "shell/gui.h"
#include "shell/shell.h"
#include "shell/shell_ui.h"
#include "shell/texts.h"
#include "shell/window_driver.h"
#include "store/host_profile.h"

namespace varnel::shell {
namespace {

using namespace std::chrono_literals;
using render::DrawKind;
using render::Drawn;

constexpr size_t kHosts = 3000;
constexpr size_t kMegabyte = 1024 * 1024;
// What the toolkit's 16-bit indices reach in one window's list.
constexpr int kSixteenBitVertices = 65536;

class LongLists : public server::testing::AgainstServer, protected shell_test::WindowDriver {
 protected:
  void SetUp() override {
    AgainstServer::SetUp();
    if (HasFatalFailure()) return;
    shell_test::open_loop(loop_);
  }

  // A host-list read still on its way holds the network library's state for
  // its thread: take its result before the program's leak check at exit.
  void TearDown() override {
    for (int left = 2; left > 0 && shell_ && shell_->status == texts::kReadingHosts; --left) apply_next();
  }

  void open(Startup startup, uint32_t width, uint32_t height) {
    shell_.emplace(platform::EventLoopProxy{}, std::move(startup));
    platform::WindowAttributes attributes;
    attributes.title = "Varnel";
    attributes.size = {double(width), double(height)};
    auto window = loop_->create_window(attributes);
    ASSERT_TRUE(window) << window.error().one_line();
    ASSERT_TRUE(shell_->attach(std::move(*window)));
    settle();
  }

  void apply_next() {
    auto done = shell_->jobs_rx.recv_timeout(30s);
    ASSERT_TRUE(done) << "no job result came";
    shell_->on_done_main(*loop_, std::move(*done));
  }

  // 3,000 hosts, the first in the list's order with a name and an owner of
  // a megabyte each.
  void serve_many_hosts() {
    nlohmann::json hosts = peer::many_hosts(kHosts);
    hosts[1]["name"] = "A" + peer::long_text(kMegabyte - 1);
    hosts[1]["owner"] = peer::long_text(kMegabyte);
    server_->set_hosts(std::move(hosts));
  }

  std::vector<Drawn> cards() const {
    std::vector<Drawn> out;
    for (const Drawn& d : recorder_.all(DrawKind::Fill)) {
      if (d.text == "carte-host") out.push_back(d);
    }
    return out;
  }
  Drawn content_area() const {
    const auto area = recorder_.find(DrawKind::Window, "contenu");
    return area ? *area : Drawn{};
  }
  // What the last pass drew, as the toolkit counts it.
  int vertices() const {
    GuiScope scope(*shell_->ctx);
    return ImGui::GetDrawData()->TotalVtxCount;
  }
  void to_the_end() {
    const Drawn area = content_area();
    send(platform::CursorMoved{area.rect.cx() * scale(), area.rect.cy() * scale()});
    send(platform::MouseWheel{.unit = platform::MouseWheel::Unit::Line, .y = -1e6});
    settle();
    settle();
  }

  const Shell& driven() const override { return *shell_; }
  platform::EventLoop& driven_loop() override { return *loop_; }

  std::unique_ptr<platform::EventLoop> loop_;
  std::optional<Shell> shell_;
};

// ---- 3,000 hosts

struct Size {
  const char* name;
  uint32_t width;
  uint32_t height;
  float between;  // from one row of cards to the next
};

class ThreeThousandHosts : public LongLists, public ::testing::WithParamInterface<Size> {};

// Every card drawn meets the view, and the rows drawn follow each other at
// the layout's spacing, whatever rows were only reckoned above them.
void expect_only_cards_in_view(const std::vector<Drawn>& cards, const Drawn& view, float between) {
  ASSERT_FALSE(cards.empty());
  EXPECT_LE(cards.size(), 60u) << "cards laid out out of view";
  std::vector<float> tops;
  std::vector<float> bottoms;
  for (const Drawn& card : cards) {
    EXPECT_TRUE(card.rect.y1 >= view.rect.y0 && card.rect.y0 <= view.rect.y1)
        << "a card at " << card.rect.y0 << ".." << card.rect.y1 << " out of the view " << view.rect.y0 << ".."
        << view.rect.y1;
    if (std::ranges::find(tops, card.rect.y0) == tops.end()) {
      tops.push_back(card.rect.y0);
      bottoms.push_back(card.rect.y1);
    }
  }
  for (size_t i = 1; i < tops.size(); ++i) {
    EXPECT_NEAR(tops[i] - bottoms[i - 1], between, 0.5) << "rows " << i - 1 << " and " << i;
  }
}

TEST_P(ThreeThousandHosts, ASavedAccountStartsOnItsListLayingOutOnlyTheCardsInViewDownToTheLast) {
  ASSERT_TRUE(sign_in());
  serve_many_hosts();
  // Some hosts known on this device: their cards take more room.
  (void)host_profile::update_all([](host_profile::Profiles& profiles) {
    for (int i : {3, 4, 10, 2998}) {
      host_profile::HostProfile& profile = profiles[fmt::format("device:{}", i)];
      profile.device_id = fmt::format("00000000-0000-4000-8000-{:012}", i);
      profile.hardware = host_profile::Hardware{.gpus = {{.name = "NVIDIA GeForce RTX 4070", .hevc444 = true}},
                                                .run_as = "service (SYSTEM)"};
      profile.probe = host_profile::ProbeRecord{.usable_kbps = 8500, .at = 1, .path = "direct"};
    }
  });

  open(Startup::from_env(), GetParam().width, GetParam().height);
  apply_next();
  settle();
  ASSERT_EQ(shell_->hosts.size(), kHosts) << shell_->error.value_or("-");

  expect_only_cards_in_view(cards(), content_area(), GetParam().between);
  EXPECT_LT(vertices(), kSixteenBitVertices);
  // The long name and its owner, each on one line cut to the card.
  const std::vector<Drawn> all_cards = cards();
  bool long_name = false;
  for (const Drawn& text : recorder_.all(DrawKind::Text)) {
    if (!text.text.starts_with("A réponse") && !text.text.starts_with("réponse")) continue;
    EXPECT_TRUE(text.text.ends_with("…")) << text.text.size() << " bytes shown";
    EXPECT_LE(text.rect.height(), 16.5f) << "more than one line";
    const bool in_a_card = std::ranges::any_of(all_cards, [&](const Drawn& card) {
      return card.rect.contains(text.rect.x0, text.rect.cy()) && text.rect.x1 <= card.rect.x1;
    });
    EXPECT_TRUE(in_a_card) << "a name past its card";
    long_name = true;
  }
  EXPECT_TRUE(long_name) << "the first host's name is not drawn";

  to_the_end();
  // The last host of the list's order: the offline ones come last.
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "poste 3000"));
  EXPECT_FALSE(recorder_.find(DrawKind::Text, "poste 0001"));
  expect_only_cards_in_view(cards(), content_area(), GetParam().between);
  EXPECT_LT(vertices(), kSixteenBitVertices);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreeThousandHosts,
                         ::testing::Values(Size{"grid_800x600", 800, 600, 14}, Size{"grid_1600x1000", 1600, 1000, 14},
                                           Size{"list_480x600", 480, 600, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LongLists, ASignInToAnAccountOfThreeThousandHostsShowsItsList) {
  serve_many_hosts();
  open(Startup{}, 800, 600);
  ASSERT_EQ(shell_->view, ShellView::Login);
  shell_->server_field = base();
  shell_->user_field = "alice";
  shell_->password_field = server::testing::kPassword;
  settle();
  press(texts::kSignIn);
  apply_next();
  apply_next();
  settle();
  ASSERT_EQ(shell_->view, ShellView::Hosts) << shell_->error.value_or("-");
  ASSERT_EQ(shell_->hosts.size(), kHosts) << shell_->error.value_or("-");
  expect_only_cards_in_view(cards(), content_area(), 14);
  EXPECT_LT(vertices(), kSixteenBitVertices);
}

// ---- a megabyte of message

class MegabyteMessage;

struct Road {
  const char* name;
  // Sets the server's failure up and opens the shell.
  std::function<void(MegabyteMessage&)> go;
};

class MegabyteMessage : public LongLists, public ::testing::WithParamInterface<Road> {
 public:
  using LongLists::apply_next;
  using LongLists::open;
  using LongLists::press;
  using LongLists::settle;
  using LongLists::server_;
  using LongLists::shell_;
};

TEST_P(MegabyteMessage, ShowsItsStartCutWithAnEllipsisInsideTheWindow) {
  GetParam().go(*this);
  settle();
  ASSERT_TRUE(shell_->error);
  ASSERT_GT(shell_->error->size(), kMegabyte) << "the whole message is kept";
  std::optional<Drawn> shown;
  for (const Drawn& text : recorder_.all(DrawKind::Text)) {
    if (text.text.find("réponse très longue du serveur") != std::string::npos) shown = text;
  }
  ASSERT_TRUE(shown) << "the message is not drawn: " << shell_->error->substr(0, 200);
  EXPECT_TRUE(shown->text.ends_with("…"));
  EXPECT_LE(shown->text.size(), 4 * shell_ui::kLongestText + 3);
  EXPECT_GT(shown->text.size(), shell_ui::kLongestText / 2) << "no more cut than needed";
  EXPECT_GE(shown->rect.y0, 0);
  EXPECT_LE(shown->rect.y1, 600) << "the message runs off the window";
  EXPECT_LT(vertices(), kSixteenBitVertices);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, MegabyteMessage,
    ::testing::Values(
        Road{"sign_in",
             [](MegabyteMessage& self) {
               self.server_->fail("POST", std::string(server::kLoginPath), peer::long_message(500, kMegabyte));
               self.open(Startup{}, 800, 600);
               self.shell_->server_field = self.server_->base_url();
               self.shell_->user_field = "alice";
               self.shell_->password_field = server::testing::kPassword;
               self.settle();
               self.press(texts::kSignIn);
               self.apply_next();
             }},
        Road{"host_list",
             [](MegabyteMessage& self) {
               ASSERT_TRUE(login(self.server_->base_url(), "alice", server::testing::kPassword,
                                 server::testing::kHttp));
               self.server_->fail("GET", std::string(server::kHostsPath), peer::long_message(500, kMegabyte, 10));
               self.open(Startup::from_env(), 800, 600);
               self.apply_next();
             }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::shell
