// Every view of the shell in a real window (SDL offscreen, Mesa software
// GL) at the four window sizes a person uses, through the draw recorder:
// the layout check holds on each (no item or text outside the window or its
// scroll area, no text past its box, no two items over each other, no toast
// over what the view gives to read or press, what an action says in sight),
// also after signing in and after adding a host, every character drawn has
// its glyph in the fonts, and the gaps the views give in points measure
// that many points.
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
#include "platform/web_auth.h"
#include "render/draw_recorder.h"
#include "shell/gui.h"
#include "shell/shell.h"
#include "shell/texts.h"
#include "shell/window_driver.h"
#include "store/direct_hosts.h"
#include "store/identity/identity_fixture.h"
#include "support/glyph_check.h"
#include "support/layout_check.h"
#include "support/scoped_env.h"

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
  void SetUp() override { shell_test::open_loop(loop_); }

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
  // Characters drawn that the shell's fonts have no glyph for.
  std::vector<std::string> missing_glyphs() const {
    const GuiScope scope(*shell_->ctx);
    return test_support::missing_glyphs(recorder_.drawn());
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

// ---- every view at every size

// One view as a person reaches it, set on a shell that shows nothing yet.
struct Scene {
  const char* name;
  std::function<void(Shell&)> set;
};

const std::string kLongError =
    "connexion : serveur injoignable : la connexion au serveur a été refusée (vérifiez son adresse et son port)";

class EveryView : public ShellLayout {
 protected:
  // The demo's sample hosts and profile, as the test variable gives them
  // at the window's attach.
  void open_at(WindowSize size) {
    test_support::ScopedEnv variable("VARNEL_APP_TEST_DEMO", std::string("1"));
    ASSERT_NO_FATAL_FAILURE(open(Startup::from_env(), size));
    demo_hosts_ = shell_->hosts;
    demo_profiles_ = shell_->profiles;
  }
  // Nothing signed in, listed, open or said.
  void blank() {
    Shell& shell = *shell_;
    shell.account.reset();
    shell.hosts.clear();
    shell.direct_hosts.clear();
    shell.profiles = demo_profiles_;
    shell.detail.reset();
    shell.add_direct.reset();
    shell.menu_open = false;
    shell.server_field.clear();
    shell.user_field.clear();
    shell.editing_server = false;
    shell.status.reset();
    shell.error.reset();
    shell.notice.reset();
    shell.view = ShellView::Hosts;
  }
  void signed_in(std::string server = "https://comptes.exemple.fr") {
    shell_->account = alice(std::move(server));
    shell_->hosts = some_hosts(5);
  }
  void serverless() { shell_->direct_hosts = two_direct_hosts(); }
  void demo() {
    shell_->account = alice("https://demo.invalid");
    shell_->hosts = demo_hosts_;
  }
  void login(bool with_account) {
    if (with_account) {
      signed_in();
      shell_->server_field = shell_->account->server;
      shell_->user_field = "alice";
    }
    shell_->view = ShellView::Login;
  }

  const std::vector<Scene> scenes_{
      {"login without an account", [&](Shell&) { login(false); }},
      {"login without an account, with an error",
       [&](Shell& shell) {
         login(false);
         shell.error = kLongError;
       }},
      {"login with an account", [&](Shell&) { login(true); }},
      {"login with an account, the address open and an error",
       [&](Shell& shell) {
         login(true);
         shell.editing_server = true;
         shell.notice = "Déconnecté.";
         shell.error = kLongError;
       }},
      {"hosts without a server or a direct host", [](Shell&) {}},
      {"hosts without a server, two direct hosts", [&](Shell&) { serverless(); }},
      {"hosts of a server", [&](Shell&) { signed_in(); }},
      {"hosts of the demo", [&](Shell&) { demo(); }},
      {"add-host form with the key typed by hand",
       [&](Shell& shell) {
         serverless();
         shell.add_direct = AddDirect{.address = "192.168.1.20", .manual = true};
       }},
      {"add-host form with the host's answer",
       [&](Shell& shell) {
         serverless();
         shell.add_direct = AddDirect{.address = "192.168.1.20", .probed = AddDirect::Probed{{}, "PC du salon"}};
       }},
      {"settings without an account",
       [&](Shell& shell) {
         serverless();
         shell.view = ShellView::Settings;
       }},
      {"settings with an account",
       [&](Shell& shell) {
         signed_in();
         shell.view = ShellView::Settings;
       }},
      {"account menu with a long address",
       [&](Shell& shell) {
         signed_in(kLongServer);
         shell.menu_open = true;
       }},
      // The modal last: the toolkit keeps it open until it closes.
      {"details of a demo host",
       [&](Shell& shell) {
         demo();
         shell.open_detail(shell.hosts.front());
       }},
      {"toasts over the details",
       [&](Shell& shell) {
         demo();
         shell.open_detail(shell.hosts.front());
         shell.status = "Connexion à P16S…";
         shell.error = kLongError;
         shell.notice = "PC du salon ajouté.";
       }},
  };
  std::vector<server::HostSummary> demo_hosts_;
  host_profile::Profiles demo_profiles_;
};

TEST_F(EveryView, HoldsItsLayoutAtEveryWindowSize) {
  for (const WindowSize size : kSizes) {
    ASSERT_NO_FATAL_FAILURE(open_at(size));
    for (const Scene& scene : scenes_) {
      SCOPED_TRACE(fmt::format("{} at {} × {}", scene.name, size.width, size.height));
      blank();
      scene.set(*shell_);
      // The pass after a change, and the one an area measured in it needs.
      settle();
      const std::vector<std::string> found = faults();
      EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
      const std::vector<std::string> unknown = missing_glyphs();
      EXPECT_TRUE(unknown.empty()) << fmt::format("{}", fmt::join(unknown, "\n"));
    }
  }
}

// Direct hosts added one after another, as the add-host card's "Ajouter
// avec cette clé" adds them: the notice that says so leaves the new card's
// buttons, and every other, clear, wherever the list has reached.
TEST_F(EveryView, HostsAddedOneByOneKeepTheirButtonsClearOfTheNotice) {
  for (const WindowSize size : kSizes) {
    ASSERT_TRUE(direct_hosts::save({})) << "the list of direct hosts was not emptied";
    ASSERT_NO_FATAL_FAILURE(open(Startup{}, size));
    shell_->view = ShellView::Hosts;
    for (int added = 1; added <= 14; ++added) {
      SCOPED_TRACE(fmt::format("host {} at {} × {}", added, size.width, size.height));
      shell_->add_direct = AddDirect{};
      settle();
      shell_->apply_direct({DirectAction::Add{{.name = fmt::format("PC {}", added),
                                               .address = fmt::format("10.0.0.{}", added),
                                               .key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}});
      settle();
      ASSERT_TRUE(shell_->notice) << shell_->error.value_or("nothing said");
      const std::vector<std::string> found = faults();
      EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
      if (!found.empty()) break;
    }
  }
}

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

// ---- the login card as it grows

class LoginCard : public ShellLayout {
 protected:
  // Whether the card's scroll area shows a scroll bar.
  bool scroll_bar() const {
    GuiScope scope(*shell_->ctx);
    for (ImGuiWindow* window : GImGui->Windows) {
      if (std::string_view(window->Name).find("##defilement") != std::string_view::npos) return window->ScrollbarY;
    }
    ADD_FAILURE() << "no scroll area";
    return false;
  }
};

TEST_F(LoginCard, NeitherMovesNorGrowsAScrollBarWhenTheAddressOpensAndAnErrorShows) {
  // The size the card first grew a bar at.
  for (const WindowSize size : {WindowSize{800, 600}}) {
    Startup startup;
    startup.account = alice();
    ASSERT_NO_FATAL_FAILURE(open(std::move(startup), size));
    shell_->hosts = some_hosts(1);
    shell_->view = ShellView::Login;
    shell_->server_field = shell_->account->server;
    settle();
    const Drawn before = item(DrawKind::Panel, "carte");
    press(texts::kEditServer);
    ASSERT_TRUE(recorder_.find(DrawKind::Field, texts::kServerLabel)) << "the address did not open";
    shell_->error = "connexion : serveur injoignable : la connexion au serveur a été refusée";
    settle();
    const Drawn after = item(DrawKind::Panel, "carte");
    EXPECT_GT(after.rect.height(), before.rect.height());
    EXPECT_FLOAT_EQ(after.rect.x0, before.rect.x0) << "the card moved sideways";
    EXPECT_FLOAT_EQ(after.rect.y0, before.rect.y0) << "the card moved up or down";
    EXPECT_FLOAT_EQ(after.rect.width(), before.rect.width());
    EXPECT_FALSE(scroll_bar());
    // The inner rectangle ends 12 points above the window's bottom.
    EXPECT_LE(item(DrawKind::Button, texts::kBackToApp).rect.y1, float(size.height) - 12)
        << "the way back to the application left the window";
    EXPECT_TRUE(faults().empty()) << fmt::format("{}", fmt::join(faults(), "\n"));
  }
}

// What "Se connecter" brings (the error of a form left unfilled, or the
// progress and then the error of a server that does not answer) stands in
// sight, also on a window shorter than the card, from the frame painted
// for it on: a server's answer comes with no input, and no later pass
// brings it into sight.
TEST_F(LoginCard, WhatSigningInSaysStandsInSightAtEveryWindowSize) {
  struct Case {
    const char* name;
    const char* password;
  };
  for (const WindowSize size : kSizes) {
    for (const Case& c : {Case{"sans mot de passe", ""}, Case{"un serveur qui ne répond pas", "motdepasse"}}) {
      SCOPED_TRACE(fmt::format("{} at {} × {}", c.name, size.width, size.height));
      ASSERT_NO_FATAL_FAILURE(open(Startup{}, size));
      shell_->view = ShellView::Login;
      shell_->server_field = "http://127.0.0.1:1";
      shell_->user_field = "alice";
      shell_->password_field = c.password;
      settle();
      press(texts::kSignIn);
      settle();
      ASSERT_TRUE(shell_->status || shell_->error) << "the sign-in said nothing";
      std::vector<std::string> found = faults();
      EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
      if (shell_->error) continue;
      // As the loop hands the shell what a job did, then paints.
      auto done = shell_->jobs_rx.recv_timeout(std::chrono::seconds(30));
      ASSERT_TRUE(done) << "the sign-in never ended";
      shell_->on_done_main(*loop_, std::move(*done));
      paint();
      ASSERT_TRUE(shell_->error) << "the server's refusal never showed";
      found = faults();
      EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
    }
  }
}

// An answer that comes with no input (a job's end, as the loop hands it
// over) and lies past the window's bottom: the one frame painted for it
// already shows it, however long it is, and whatever was said before.
TEST_F(LoginCard, AnAnswerThatComesWithNoInputStandsInSightInTheFramePaintedForIt) {
  const std::string long_error =
      "connexion : le serveur a répondu 500 : " + fmt::format("{}", fmt::join(std::vector<std::string>(20, "indisponible"), " "));
  for (const WindowSize size : kSizes) {
    for (const bool status_before : {false, true}) {
      SCOPED_TRACE(fmt::format("{} × {}{}", size.width, size.height, status_before ? ", after a status" : ""));
      ASSERT_NO_FATAL_FAILURE(open(Startup{}, size));
      shell_->view = ShellView::Login;
      if (status_before) shell_->status = "Connexion…";
      settle();
      shell_->status.reset();
      shell_->error = long_error;
      paint();
      ASSERT_TRUE(recorder_.find(DrawKind::Text, long_error)) << "the error is not drawn";
      const std::vector<std::string> found = faults();
      EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
    }
  }
}

// A single sign-on's sheet that waits for the browser.
class WaitingSheet final : public platform::WebAuth {
 public:
  void web_auth_open(std::string, std::string, platform::WebAuthReply) override {}
  void cancel() override {}
  bool waiting() const override { return true; }
};

// What a server of another kind gets said, on two lines of the card.
constexpr const char* kForeignServer =
    "connexion : erreur 501 (non implémenté) : la réponse ne vient pas d'un serveur Varnel";

TEST_F(LoginCard, KeepsItsPlaceAndStaysInTheWindowWhileASingleSignOnWaitsOrAnErrorShows) {
  ASSERT_NO_FATAL_FAILURE(open(Startup{}, {800, 600}));
  WaitingSheet sheet;
  shell_->sheet = &sheet;
  shell_->view = ShellView::Login;
  settle();
  const Drawn before = item(DrawKind::Panel, "carte");
  const std::vector<Scene> scenes{
      {"a single sign-on waiting in the browser", [](Shell& shell) { shell.status = texts::kSigningInWeb; }},
      {"an error of two lines", [](Shell& shell) { shell.error = kLongError; }},
      {"a server of another kind", [](Shell& shell) { shell.error = kForeignServer; }},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    shell_->status.reset();
    shell_->error.reset();
    scene.set(*shell_);
    settle();
    const Drawn card = item(DrawKind::Panel, "carte");
    const Drawn area = item(DrawKind::Window, "défilement");
    EXPECT_GT(card.rect.height(), before.rect.height());
    EXPECT_FLOAT_EQ(card.rect.y0, before.rect.y0) << "the card moved";
    EXPECT_LE(card.rect.y1, area.rect.y1) << "the card runs out of the window";
    for (const Drawn& d : recorder_.drawn()) {
      if (render::interactive(d.kind)) {
        EXPECT_LE(d.rect.y1, area.rect.y1) << d.text << " out of the window";
      }
    }
    if (shell_->status) {
      EXPECT_TRUE(recorder_.find(DrawKind::Button, texts::kCancel)) << "no way out of the wait";
    }
    EXPECT_TRUE(faults().empty()) << fmt::format("{}", fmt::join(faults(), "\n"));
  }
}

// A field clicked where it stands takes the focus there: the card does
// not scroll it away from the pointer, even when it is taller than the
// window.
TEST_F(LoginCard, AClickedFieldStaysUnderThePointer) {
  for (const WindowSize size : {WindowSize{800, 600}, WindowSize{560, 480}}) {
    SCOPED_TRACE(fmt::format("{} × {}", size.width, size.height));
    ASSERT_NO_FATAL_FAILURE(open(Startup{}, size));
    shell_->view = ShellView::Login;
    shell_->error = kLongError;
    settle();
    for (const char* name : {texts::kUserLabel, texts::kPasswordLabel, texts::kServerLabel}) {
      SCOPED_TRACE(name);
      const Drawn before = item(DrawKind::Field, name);
      const Drawn card = item(DrawKind::Panel, "carte");
      click(DrawKind::Field, name);
      const Drawn after = item(DrawKind::Field, name);
      EXPECT_TRUE(after.focused);
      EXPECT_FLOAT_EQ(after.rect.y0, before.rect.y0) << "the field moved away from the click";
      EXPECT_FLOAT_EQ(item(DrawKind::Panel, "carte").rect.y0, card.rect.y0);
    }
  }
}

// ---- the views' parts

class ViewParts : public ShellLayout {
 protected:
  void show(Startup startup, WindowSize size = {800, 600}) {
    ASSERT_NO_FATAL_FAILURE(open(std::move(startup), size));
    shell_->view = ShellView::Hosts;
  }
  void show_serverless() {
    Startup startup;
    startup.direct_hosts = two_direct_hosts();
    ASSERT_NO_FATAL_FAILURE(show(std::move(startup)));
  }
};

TEST_F(ViewParts, QuietButtonsBesidePrimaryOnesAreCentredOnThem) {
  ASSERT_NO_FATAL_FAILURE(show_serverless());
  struct Pair {
    const char* primary;
    const char* quiet;
    std::function<void(Shell&)> set;
  };
  const std::vector<Pair> pairs{
      {"Connecter", "Retirer", [](Shell&) {}},
      {"Rechercher", "Annuler", [](Shell& shell) { shell.add_direct = AddDirect{.address = "10.0.0.9"}; }},
      {"Identique : ajouter", "Annuler",
       [](Shell& shell) { shell.add_direct = AddDirect{.probed = AddDirect::Probed{{}, "PC du salon"}}; }},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.primary);
    shell_->add_direct.reset();
    pair.set(*shell_);
    settle();
    const Drawn primary = item(DrawKind::Button, pair.primary);
    const Drawn quiet = item(DrawKind::Button, pair.quiet);
    EXPECT_FLOAT_EQ(quiet.rect.cy(), primary.rect.cy());
    EXPECT_GT(quiet.rect.x0, primary.rect.x1) << "not beside it";
    EXPECT_LT(quiet.rect.height(), primary.rect.height());
  }
  // What follows the row starts under the taller button.
  shell_->add_direct = AddDirect{.address = "10.0.0.9"};
  settle();
  EXPECT_NEAR(item(DrawKind::Button, "Saisir la clé à la main").rect.y0 - item(DrawKind::Button, "Rechercher").rect.y1,
              8, 1);
}

TEST_F(ViewParts, AddingWithATypedKeyTakesTheCardsWholeWidth) {
  ASSERT_NO_FATAL_FAILURE(show_serverless());
  shell_->add_direct = AddDirect{.address = "10.0.0.9", .manual = true};
  settle();
  const Drawn key = item(DrawKind::Field, "Clé du host");
  const Drawn add = item(DrawKind::Button, "Ajouter avec cette clé");
  EXPECT_FLOAT_EQ(add.rect.x0, key.rect.x0);
  EXPECT_FLOAT_EQ(add.rect.width(), key.rect.width());
  EXPECT_FLOAT_EQ(add.rect.height(), 42);
}

TEST_F(ViewParts, TextInputsAndDropDownsAreTheThemesInteractiveHeight) {
  ASSERT_NO_FATAL_FAILURE(show_serverless());
  shell_->add_direct = AddDirect{.manual = true};
  settle();
  for (const char* field : {"Adresse du host", "Clé du host", "Nom"}) {
    EXPECT_FLOAT_EQ(item(DrawKind::Field, field).rect.height(), 40) << field;
  }
  shell_->view = ShellView::Login;
  settle();
  for (const char* field : {"Adresse du serveur", "Identifiant", "Mot de passe"}) {
    EXPECT_FLOAT_EQ(item(DrawKind::Field, field).rect.height(), 40) << field;
  }
  shell_->view = ShellView::Settings;
  settle();
  const auto label = text("Résolution");
  const std::vector<Drawn> buttons = recorder_.all(DrawKind::Button);
  const auto box = std::ranges::find_if(buttons, [&](const Drawn& d) {
    return std::abs(d.rect.x0 - label.rect.x0) < 0.5f && d.rect.y0 > label.rect.y1;
  });
  ASSERT_NE(box, buttons.end());
  EXPECT_FLOAT_EQ(box->rect.height(), 40) << "the resolution's drop-down";
}

TEST_F(ViewParts, ALongAddressIsCutInTheAccountMenuWhichKeepsItsWidth) {
  Startup startup;
  startup.account = alice(kLongServer);
  ASSERT_NO_FATAL_FAILURE(show(std::move(startup), {1280, 800}));
  shell_->hosts = some_hosts(1);
  shell_->menu_open = true;
  settle();
  const Drawn menu = item(DrawKind::Window, "menu");
  EXPECT_FLOAT_EQ(menu.rect.width(), 270);
  std::optional<Drawn> address;
  for (const Drawn& d : recorder_.all(DrawKind::Text)) {
    if (d.text.starts_with("serveur-de-comptes")) address = d;
  }
  ASSERT_TRUE(address) << "no address in the header";
  EXPECT_TRUE(address->text.ends_with("…")) << address->text;
  EXPECT_TRUE(address->cut);
  EXPECT_LE(address->rect.x1, menu.rect.x1 - 6);
}

TEST_F(ViewParts, TheSettingsAccountRowsAreRightInTheirFirstFrame) {
  Startup startup;
  startup.account = alice();
  ASSERT_NO_FATAL_FAILURE(show(std::move(startup)));
  shell_->hosts = some_hosts(1);
  settle();
  shell_->view = ShellView::Settings;
  paint();  // no pointer moves, nothing asks for another frame
  const float labels_end =
      std::max({text("Utilisateur").rect.x1, text("Serveur").rect.x1, text("Appareil").rect.x1});
  for (const char* value : {"alice", "https://comptes.exemple.fr", "00000000"}) {
    EXPECT_NEAR(text(value).rect.x0, labels_end + 16, 0.5f) << value;
  }
}

TEST_F(ViewParts, TheServerlessHeadingWrapsItsSubtitleInsideTheView) {
  ASSERT_NO_FATAL_FAILURE(show(Startup{}));
  settle();
  const Drawn subtitle = text(texts::kServerlessSubtitle);
  const Drawn content = item(DrawKind::Window, "contenu");
  EXPECT_LE(subtitle.rect.x1, content.rect.x1 - 26) << "the subtitle runs past the view's margin";
  EXPECT_GE(subtitle.rect.height(), 2 * 15) << "on one line";
}

// The toasts over the host details: above the modal's backdrop, and an
// error closed while the details stay open.
TEST_F(ViewParts, ToastsOverTheDetailsAreDrawnOverItsBackdropAndClose) {
  test_support::ScopedEnv variable("VARNEL_APP_TEST_DEMO", std::string("1"));
  ASSERT_NO_FATAL_FAILURE(show(Startup::from_env()));
  auto* gl = dynamic_cast<platform::gl::GlDevice*>(&shell_->presenter->device());
  ASSERT_NE(gl, nullptr);
  gl->keep_frames(true);
  shell_->open_detail(shell_->hosts.front());
  shell_->error = "une erreur";
  settle();
  const Drawn toast = item(DrawKind::Panel, "une erreur");
  EXPECT_GE(toast.layer, render::DrawLayer::Popup) << "the toast lies under the modal";
  // Left of the toast's dot, its fill (#0F1828), not the backdrop's black.
  const auto& frame = gl->last_frame();
  const size_t at = (size_t(toast.rect.cy()) * frame.width + size_t(toast.rect.x0 + 6)) * 4;
  EXPECT_NEAR(frame.bgra[at + 2], 0x0F, 3);
  EXPECT_NEAR(frame.bgra[at + 1], 0x18, 3);
  EXPECT_NEAR(frame.bgra[at], 0x28, 3);

  std::optional<Drawn> close;
  for (const Drawn& d : recorder_.all(DrawKind::Button)) {
    if (d.text.empty() && toast.rect.contains(d.rect.cx(), d.rect.cy())) close = d;
  }
  ASSERT_TRUE(close) << "no close button on the toast";
  click_at(close->rect.cx(), close->rect.cy());
  EXPECT_FALSE(shell_->error) << "the close button did not answer";
  EXPECT_EQ(shell_->view, ShellView::HostDetails) << "the click closed the details";
  EXPECT_TRUE(shell_->detail);
}

}  // namespace
}  // namespace varnel::shell
