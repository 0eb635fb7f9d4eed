// The host-details modal in a real window (SDL offscreen, Mesa software GL)
// driven by window events: the test script's sample host, what closes the
// modal and disarms the power-off, the arming itself, and the host's own
// settings stored in the profiles file.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/time_source.h"
#include "platform/linux/gl_device.h"
#include "render/draw_recorder.h"
#include "shell/gui.h"
#include "shell/window_driver.h"
#include "shell/shell.h"
#include "store/host_profile.h"
#include "store/identity/identity_fixture.h"
#include "support/scoped_env.h"

namespace varnel::shell {
namespace {

using render::DrawKind;
using render::Drawn;

constexpr uint16_t kEscape = 0x29;
constexpr const char* kTourId = "6f1c2a9e-0b7d-4c35-9a51-2e8f40d7b613";

// Each call gives the same id, so a test can compare against tour().id or open the host again as
// the same one.
server::HostSummary tour(bool can_power = true) {
  return {.id = *core::Uuid::parse(kTourId), .name = "Tour", .owner = "alice", .online = true,
          .can_power = can_power};
}

// Runs a real shell in a window. Tests open() it once, then send events or change the shell's
// fields and settle() before reading the recorder, since it holds what was drawn and not the
// present state.
class ModalWindow : public ::testing::Test, protected shell_test::WindowDriver {
 protected:
  void SetUp() override { shell_test::open_loop(loop_); }

  void open(Startup startup = {}) {
    shell_.emplace(platform::EventLoopProxy{}, std::move(startup));
    // Put in place before the window is attached and the first passes run, so that time in the
    // shell moves only when a test moves it and exact times can be compared.
    shell_->clock = std::make_shared<core::ManualTime>();
    platform::WindowAttributes attributes;
    attributes.title = "Varnel";
    attributes.size = {800, 600};
    auto window = loop_->create_window(attributes);
    ASSERT_TRUE(window) << window.error().one_line();
    ASSERT_TRUE(shell_->attach(std::move(*window)));
    // The presenter hands out its device by a general type; reading pixels needs the GL one. The
    // pointer is borrowed from the shell and is good only while shell_ lives.
    gl_ = dynamic_cast<platform::gl::GlDevice*>(&shell_->presenter->device());
    ASSERT_NE(gl_, nullptr);
    // Asked for before settle(), so that the frames drawn there are kept and last_frame() has
    // something to return.
    gl_->keep_frames(true);
    settle();
  }


  // The modal, and a drop-down over it when one is open.
  int open_popups() const {
    // GImGui is the toolkit's current context, so the shell's own must be made current before its
    // popup stack is read.
    GuiScope scope(*shell_->ctx);
    return GImGui->OpenPopupStack.Size;
  }
  bool shows(DrawKind kind, std::string_view text) const { return recorder_.find(kind, text).has_value(); }

  void details_of(server::HostSummary host) {
    shell_->open_detail(std::move(host));
    settle();
  }

  // Members are destroyed in reverse order: the shell first, then the loop its window came from,
  // and the temporary home last. Keep this order when adding members.
  identity::testing::TempHome home_;
  std::unique_ptr<platform::EventLoop> loop_;
  std::optional<Shell> shell_;
  platform::gl::GlDevice* gl_ = nullptr;
  const Shell& driven() const override { return *shell_; }
  platform::EventLoop& driven_loop() override { return *loop_; }
};

TEST_F(ModalWindow, TheTestScriptsDetailShowsTheSampleHostOverADimmedHostsView) {
  // Must be set before from_env() reads the environment, and stays set until the end of the test.
  test_support::ScopedEnv detail("VARNEL_APP_TEST_DETAIL", std::string("1"));
  open(Startup::from_env());
  ASSERT_EQ(shell_->view, ShellView::HostDetails);
  EXPECT_TRUE(shows(DrawKind::Text, "Host d'essai"));
  EXPECT_TRUE(shows(DrawKind::Text, "essai · en ligne"));
  EXPECT_TRUE(shows(DrawKind::Text, "Inconnu : il s'affiche après une première session avec ce host."));
  EXPECT_TRUE(shows(DrawKind::Text,
                    "Pas encore annoncé : le host l'indique à sa prochaine mise en ligne (version récente de Varnel)."));
  EXPECT_TRUE(shows(DrawKind::Text, "jamais depuis cet appareil"));
  const auto frame = recorder_.find(DrawKind::Fill, "details");
  ASSERT_TRUE(frame);
  // The same bounds as in the rules: 800 - 32 = 768 wide, and at most 600 - 40 = 560 high.
  EXPECT_FLOAT_EQ(frame->rect.width(), 800 - 32);
  EXPECT_LE(frame->rect.height(), 600 - 40);
  EXPECT_NEAR(frame->rect.cx(), 400, 0.5);
  // The top bar under the backdrop: #070F19 with 170/255 of black over it.
  const auto& last = gl_->last_frame();
  // Recorded positions are in points and the frame is in pixels, hence the scale. At x 790 the
  // sample lies right of the modal, which ends at 784.
  const uint8_t* px = last.at(uint32_t(790 * scale()), uint32_t(4 * scale()));
  // The backdrop leaves 85/255, a third, of each channel: 7, 15 and 25 become about 2, 5 and 8.
  // Red is at index 2 and blue at index 0. The tolerance of 2 covers rounding in the blend.
  EXPECT_NEAR(px[2], 2, 2);
  EXPECT_NEAR(px[1], 5, 2);
  EXPECT_NEAR(px[0], 8, 2);
}

TEST_F(ModalWindow, WithoutASelectedHostTheHostsViewShowsAlone) {
  Startup startup;
  startup.direct_hosts = {{.name = "bureau", .address = "10.0.0.2", .key = "clé"}};
  open(std::move(startup));
  // Forces the details view with no host selected. Drawing must fall back to the hosts view, and
  // the view field itself must change, not just the picture.
  shell_->view = ShellView::HostDetails;
  settle();
  EXPECT_EQ(shell_->view, ShellView::Hosts);
  EXPECT_FALSE(shows(DrawKind::Fill, "details"));
  EXPECT_TRUE(shows(DrawKind::Text, "bureau"));
}

TEST_F(ModalWindow, TheFirstPowerPressOnlyArmsAndEveryWayOfClosingDisarms) {
  open();
  struct Way {
    const char* what;
    std::function<void()> close;
  };
  // The backdrop press at x 6 lies outside the modal, whose left edge is at (800 - 768) / 2 = 16.
  const std::vector<Way> ways = {
      {"Fermer", [&] { click(DrawKind::Button, "Fermer"); }},
      {"backdrop", [&] { click_at(6, 300); }},
      {"Escape", [&] { key(kEscape); }},
  };
  // All the ways run on one shell, so anything a way of closing leaves armed would also show up in
  // the next turn.
  for (const Way& way : ways) {
    details_of(tour());
    ASSERT_TRUE(shows(DrawKind::Button, "Éteindre")) << way.what;
    click(DrawKind::Button, "Éteindre");
    EXPECT_TRUE(shell_->power_armed) << way.what;
    // The armed state goes with a host id, so that a confirmation applies to the host it was asked
    // for.
    EXPECT_EQ(shell_->power_host, tour().id) << way.what;
    EXPECT_FALSE(shell_->status) << way.what << ": the first press started something";
    EXPECT_TRUE(shows(DrawKind::Button, "Confirmer l'arrêt")) << way.what;
    EXPECT_FALSE(shows(DrawKind::Button, "Éteindre")) << way.what;

    way.close();
    EXPECT_EQ(shell_->view, ShellView::Hosts) << way.what;
    EXPECT_FALSE(shell_->detail) << way.what;
    EXPECT_FALSE(shell_->power_armed) << way.what;
    EXPECT_FALSE(shows(DrawKind::Fill, "details")) << way.what;

    // Opening the same host again must offer the first press anew. Otherwise a single press could
    // turn the host off.
    details_of(tour());
    EXPECT_TRUE(shows(DrawKind::Button, "Éteindre")) << way.what << ": reopened still armed";
    click(DrawKind::Button, "Fermer");
  }
}

TEST_F(ModalWindow, APressInsideTheModalOrEscapeInAnOpenDropDownKeepsItOpen) {
  Startup startup;
  // The host's own settings box exists only in advanced mode.
  startup.prefs.advanced = true;
  open(std::move(startup));
  details_of(tour(false));
  const auto frame = recorder_.find(DrawKind::Fill, "details");
  ASSERT_TRUE(frame);
  // A point near the bottom edge, 6 above it, is still inside the modal and must not count as a
  // press on the backdrop.
  click_at(frame->rect.x0 + 30, frame->rect.y1 - 6);
  EXPECT_EQ(shell_->view, ShellView::HostDetails);
  click(DrawKind::Button, "Réglages propres à ce host");
  ASSERT_TRUE(shows(DrawKind::Text, "Images/s"));
  // Opens the resolution drop-down, then Escape.
  const auto resolution = recorder_.find(DrawKind::Text, "Résolution");
  // The control sits under its label, so the press goes 14 below the label's bottom edge.
  click_at(resolution->rect.x0 + 20, resolution->rect.y1 + 14);
  // The modal is itself a popup, so it counts as 1 and an open drop-down makes 2.
  ASSERT_EQ(open_popups(), 2) << "the drop-down did not open";
  key(kEscape);
  EXPECT_EQ(shell_->view, ShellView::HostDetails);
  EXPECT_TRUE(shell_->detail);
  // With the drop-down closed, Escape closes the modal.
  click_at(resolution->rect.x0 + 20, resolution->rect.y1 + 14);
  // Makes sure that the press on the same spot left no drop-down open. With a count of 2, the next
  // Escape would go to the drop-down and the modal would stay.
  ASSERT_EQ(open_popups(), 1);
  key(kEscape);
  EXPECT_EQ(shell_->view, ShellView::Hosts);
}

TEST_F(ModalWindow, TickingOwnSettingsStoresThemUnderTheHostsIdWithTheDevicesChoices) {
  Startup startup;
  startup.prefs = {.advanced = true, .choices = {.resolution = "1920x1080", .fps = 120, .max_mbps = 50}};
  // Copied here because startup is moved into the shell on the next line.
  const host_profile::Prefs prefs = startup.prefs;
  open(std::move(startup));
  details_of(tour());
  ASSERT_TRUE(shows(DrawKind::Button, "Réglages propres à ce host"));
  // Opening the details alone must store nothing; only ticking the box creates a profile.
  EXPECT_TRUE(host_profile::all().empty());
  click(DrawKind::Button, "Réglages propres à ce host");

  const host_profile::Profiles stored = host_profile::all();
  // A host with no profile yet gets one under "device:" followed by its id.
  const std::string key = std::string("device:") + kTourId;
  ASSERT_TRUE(stored.contains(key));
  EXPECT_EQ(stored.at(key).device_id, kTourId);
  EXPECT_EQ(stored.at(key).own, true);
  EXPECT_EQ(stored.at(key).choices, prefs.effective());
  // Three copies have to agree after a change: the stored profiles, the one held by the open modal
  // and the shell's own list.
  EXPECT_EQ(shell_->detail->second, stored.at(key));
  EXPECT_EQ(shell_->profiles, stored);

  // Unticking keeps the choices.
  click(DrawKind::Button, "Réglages propres à ce host");
  EXPECT_EQ(host_profile::all().at(key).own, false);
  EXPECT_EQ(host_profile::all().at(key).choices, prefs.effective());
}

TEST_F(ModalWindow, AWakeOfTheHostShowsItsBarRepaintedEvery200MsUntilTheHostIsOnline) {
  open();
  server::HostSummary asleep = tour(false);
  asleep.online = false;
  asleep.wake = server::WakeStatus{.available = true};
  const auto now = shell_->clock->now();
  // 29.5 seconds elapsed is shown as 30. The bar belongs to the host whose id the wake carries.
  shell_->waking = Waking{.stage = wake::Sent{}, .started = now - std::chrono::milliseconds(29'500), .host = asleep.id};
  details_of(asleep);
  EXPECT_TRUE(shows(DrawKind::Progress, "Paquet de réveil envoyé, démarrage du host… 30\u00A0s"));
  EXPECT_FALSE(shows(DrawKind::Button, "Réveiller"));
  ASSERT_TRUE(shell_->repaint_at);
  // The exact comparison works because the manual clock hasn't moved since now was read.
  EXPECT_EQ(*shell_->repaint_at, now + std::chrono::milliseconds(200));

  // Another host's wake leaves this one's button.
  shell_->waking->host = *core::Uuid::parse("00000000-0000-0000-0000-000000000002");
  settle();
  EXPECT_TRUE(shows(DrawKind::Button, "Réveiller"));
  EXPECT_FALSE(recorder_.find(DrawKind::Progress, "Paquet de réveil envoyé, démarrage du host… 30\u00A0s"));

  // Online, the host offers to connect even while the wake is still held.
  shell_->waking->host = asleep.id;
  shell_->waking->stage = wake::Ready{};
  asleep.online = true;
  // The modal holds its own copy of the host, so the changed summary must be written back before
  // it can be drawn.
  shell_->detail->first = asleep;
  settle();
  EXPECT_TRUE(shows(DrawKind::Button, "Se connecter"));
  EXPECT_TRUE(recorder_.all(DrawKind::Progress).empty());
}

TEST_F(ModalWindow, OwnSettingsGoToTheProfileTheHostsIdPicks) {
  (void)host_profile::update_all([](host_profile::Profiles& profiles) {
    // Two profiles carry the same device id. The one used later, at 200 against 100, is expected
    // to receive the settings.
    profiles["Y2xlZGVsYXRvdXI="] = {.name = "Tour", .device_id = kTourId, .last_used = 200};
    profiles["ancienne"] = {.name = "Tour", .device_id = kTourId, .last_used = 100};
  });
  Startup startup;
  startup.prefs.advanced = true;
  // The shell starts with the same profiles as the store, so it can find the existing entry.
  startup.profiles = host_profile::all();
  open(std::move(startup));
  details_of(tour());
  click(DrawKind::Button, "Réglages propres à ce host");
  const host_profile::Profiles stored = host_profile::all();
  // Still two: with a profile already known for the id, no extra "device:" entry may appear.
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.at("Y2xlZGVsYXRvdXI=").own, true);
  EXPECT_EQ(stored.at("Y2xlZGVsYXRvdXI=").name, "Tour") << "the rest of the profile is kept";
  EXPECT_FALSE(stored.at("ancienne").own);
}

}  // namespace
}  // namespace varnel::shell
