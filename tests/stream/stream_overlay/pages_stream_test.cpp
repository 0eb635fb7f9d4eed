// The menu's pages over a real stream and the test host: clicks given as
// window events at the rectangles the draw recorder saw, and what reaches
// the host, the stored files and the window's pixels.
#include <algorithm>
#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "input/test_support.h"
#include "session/rules/loss_sim.h"
#include "overlay/page_texts.h"
#include "peer/reliable_host.h"
#include "platform/linux/gl_device.h"
#include "render/draw_recorder.h"
#include "render/pace.h"
#include "session/net_thread/session_fixture.h"
#include "stream/stream/stream_fixture.h"
#include "store/host_profile.h"
#include "store/probe_cache.h"

namespace varnel::client {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;
using render::DrawKind;
using session_test::StdoutCapture;
namespace pc = proto::control;

class PagesStreamTest : public stream_test::StreamFixture {
 protected:
  PagesStreamTest() : StreamFixture("varnel-pages-stream") {}

  // `before` runs once the host is up, before the stream starts; `set_up`
  // sees the stream's set-up.
  void start(peer::FullHostConfig config = {}, shell::StreamOpts opts = session_test::quick_opts(),
             const std::function<void()>& before = {}, const std::function<void(StreamSetup&)>& set_up = {}) {
    start_with(
        {.host = std::move(config), .opts = std::move(opts), .before = before, .set_up = set_up, .overlay = true});
  }

  overlay::Overlay& overlay() { return *stream_->overlay(); }
  double scale() const { return stream_->window()->scale_factor(); }

  // Opens the menu on `page` and lets it come in.
  void open(uint8_t page) {
    overlay().menu_open = true;
    overlay().page = page;
    overlay().redraw = true;
    const auto until = std::chrono::steady_clock::now() + 400ms;
    (void)turn_until([&] { return std::chrono::steady_clock::now() >= until; });
  }

  // Where the next passes draw the control, none when they do not.
  std::optional<render::RectPt> where(DrawKind kind, const std::string& text, std::chrono::milliseconds wait = 5s) {
    recorder_.clear();
    overlay().redraw = true;
    (void)turn_until([&] { return recorder_.find(kind, text).has_value(); }, wait);
    const auto found = recorder_.find(kind, text);
    return found ? std::optional(found->rect) : std::nullopt;
  }
  bool shows(const std::string& text) { return where(DrawKind::Text, text).has_value(); }

  // A click of the mouse at the control's centre.
  bool click(DrawKind kind, const std::string& text) {
    const auto r = where(kind, text);
    if (!r) return false;
    send(platform::CursorMoved{r->cx() * scale(), r->cy() * scale()});
    send(platform::MouseInput{platform::MouseButton::Left, true});
    send(platform::MouseInput{platform::MouseButton::Left, false});
    settle();
    return true;
  }
  bool click_button(const std::string& text) { return click(DrawKind::Button, text); }

  // Control messages the host read and no plug-in took, gathered.
  std::vector<pc::ControlMessage>& others() {
    while (auto m = host_->router().others().try_recv()) others_.push_back(*m);
    return others_;
  }
  std::vector<pc::ConfigRequest> config_requests() {
    std::vector<pc::ConfigRequest> out;
    for (const auto& m : others())
      if (m.has_config_request()) out.push_back(m.config_request());
    return out;
  }

  std::vector<InputEvent> received() const {
    auto messages = inbox_->messages();
    std::ranges::sort(messages, {}, &peer::InputMessage::seq);
    std::vector<InputEvent> events;
    for (const auto& m : messages) events.insert(events.end(), m.events.begin(), m.events.end());
    std::erase_if(events, [](const InputEvent& e) { return e.is<InputEvent::ReleaseAll>(); });
    return events;
  }

  render::DrawRecorder recorder_;
  std::vector<pc::ControlMessage> others_;
};

TEST_F(PagesStreamTest, FluxAtTheSimpleLevelSendsTheSizeAndStoresIt) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  open(0);
  const size_t before = config_requests().size();
  // The drop-down list shows the choice put back from the stored ones.
  ASSERT_TRUE(where(DrawKind::Text, "Résolution"));
  std::string shown;
  for (const auto& d : recorder_.all(DrawKind::Button))
    if (d.text.starts_with("Cet écran") || d.text == "Auto (selon le débit)" || d.text == "Native du host")
      shown = d.text;
  ASSERT_FALSE(shown.empty());
  ASSERT_TRUE(click_button(shown));
  ASSERT_TRUE(click(DrawKind::Selectable, "1920x1080"));
  ASSERT_TRUE(turn_until([&] { return config_requests().size() > before; }));
  const auto request = config_requests().back();
  EXPECT_EQ(request.width(), 1920u);
  EXPECT_EQ(request.height(), 1080u);
  EXPECT_TRUE(request.has_adaptive());
  EXPECT_FALSE(request.adaptive());
  EXPECT_FALSE(request.has_fps() || request.has_codec() || request.has_max_bitrate_kbps());
  EXPECT_EQ(host_profile::Prefs::load().choices.resolution, "1920x1080");

  ASSERT_TRUE(click_button("1920x1080"));
  ASSERT_TRUE(click(DrawKind::Selectable, "Native du host"));
  ASSERT_TRUE(turn_until([&] { return config_requests().back().width() == 0; }));
  EXPECT_EQ(config_requests().back().height(), 0u);
  EXPECT_FALSE(config_requests().back().adaptive());

  // The level and its line.
  StdoutCapture out;
  ASSERT_TRUE(click(DrawKind::Selectable, "avancé"));
  ASSERT_TRUE(turn_until([&] { return host_profile::Prefs::load().advanced; }));
  ASSERT_TRUE(click_button(overlay::texts::stream::kPerHost));
  ASSERT_TRUE(turn_until([&] {
    const auto all = host_profile::all();
    return !all.empty() && all.begin()->second.own.value_or(false);
  }));
  EXPECT_NE(out.text().find("menu : réglages avancés, de l'appareil"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("menu : réglages avancés, propres à ce host"), std::string::npos) << out.text();
}

TEST_F(PagesStreamTest, FluxShowsTheHostsReduction) {
  peer::FullHostConfig config;
  pc::StreamLimit limit;
  limit.set_by(2);
  limit.set_kbps(12'500);
  limit.set_size(true);
  limit.set_fps(true);
  config.limit = limit;
  start(std::move(config));
  ASSERT_FALSE(HasFatalFailure());
  open(0);
  EXPECT_TRUE(shows("Réduit (taille, fréquence) : plafond du host 12,5\u00A0Mbit/s"));
}

TEST_F(PagesStreamTest, RelancerFromARememberedResultRunsANewTest) {
  peer::FullHostConfig config;
  config.probe.bottleneck.rate_kbps = 30'000;
  start(std::move(config), shell::StreamOpts{}, [&] {
    const auto key = identity::probe_cache_key(host_->host().public_key(), host_->host().addr());
    ASSERT_TRUE(identity::update_probe_cache(key, 48'000, identity::unix_now_secs() - 30));
  });
  ASSERT_FALSE(HasFatalFailure());
  open(0);
  ASSERT_TRUE(shows("Débit : 48\u00A0Mbit/s (mesuré à l'instant, test sauté)"));
  const size_t steps = host_->probe().steps_sent().size();
  std::optional<StdoutCapture> out(std::in_place);
  ASSERT_TRUE(click_button("Relancer"));
  ASSERT_TRUE(turn_until([&] { return host_->probe().steps_sent().size() > steps; })) << "a new probe request";
  ASSERT_TRUE(turn_until([&] {
    recorder_.clear();
    overlay().redraw = true;
    (void)loop_->run_turn(*dispatch_);
    for (const auto& d : recorder_.all(DrawKind::Text))
      if (d.text.starts_with("Test de débit…")) return true;
    return false;
  })) << "the running text";
  ASSERT_TRUE(turn_until([&] {
    recorder_.clear();
    overlay().redraw = true;
    (void)loop_->run_turn(*dispatch_);
    for (const auto& d : recorder_.all(DrawKind::Text))
      if (d.text.starts_with("Débit mesuré : ")) return true;
    return false;
  })) << "then the new result";
  EXPECT_NE(out->text().find("menu : test de débit relancé"), std::string::npos);
  out.reset();
  // The host's line beside it tells the same measurement.
  const auto stored = host_profile::load(transport::handshake::encode_key(host_->host().public_key()));
  ASSERT_TRUE(stored.probe) << "the new measurement is not in the host's profile";
  EXPECT_EQ(stream_->overlay_figures().host_summary, host_profile::summary(stored));
}

// The real clocks, with the wall clock put ahead as the test says.
class WallClockAhead final : public core::Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now() + std::chrono::seconds(ahead_s.load());
  }
  std::atomic<int64_t> ahead_s{0};
};

TEST_F(PagesStreamTest, FluxTellsTheAgeOfTheHostsLastTestAsTimeGoesBy) {
  auto clock = std::make_shared<WallClockAhead>();
  start(
      {}, session_test::quick_opts(),
      [&] {
        (void)host_profile::update(transport::handshake::encode_key(host_->host().public_key()),
                                   [](host_profile::HostProfile& p) {
                                     p.probe = host_profile::ProbeRecord{
                                         .usable_kbps = 28'000, .at = host_profile::unix_now(), .path = "direct"};
                                   });
      },
      [&](StreamSetup& setup) { setup.clock = clock; });
  ASSERT_FALSE(HasFatalFailure());
  open(0);
  EXPECT_TRUE(shows("test de débit : 28\u00A0Mbit/s (direct, à l'instant)"));
  clock->ahead_s = 13 * 60;
  EXPECT_TRUE(shows("test de débit : 28\u00A0Mbit/s (direct, il y a 13\u00A0min)")) << "the age stood still";
}

// One measurement remembered from an earlier stream, six minutes and ten
// seconds old: the host's line and the bandwidth test's line give it the
// same age, as the wall clock moves on.
TEST_F(PagesStreamTest, FluxGivesOneMeasurementOneAge) {
  auto clock = std::make_shared<WallClockAhead>();
  start(
      {}, shell::StreamOpts{},
      [&] {
        const uint64_t at = host_profile::unix_now() - 370;
        const auto key = identity::probe_cache_key(host_->host().public_key(), host_->host().addr());
        ASSERT_TRUE(identity::update_probe_cache(key, 48'000, at));
        (void)host_profile::update(transport::handshake::encode_key(host_->host().public_key()),
                                   [&](host_profile::HostProfile& p) {
                                     p.probe = host_profile::ProbeRecord{.usable_kbps = 48'000, .at = at,
                                                                         .path = "direct"};
                                   });
      },
      [&](StreamSetup& setup) { setup.clock = clock; });
  ASSERT_FALSE(HasFatalFailure());
  open(0);
  // The age in a text: what follows its marker, up to the comma or the
  // parenthesis that closes it.
  auto age_after = [&](std::string_view marker) -> std::optional<std::string> {
    for (const auto& d : recorder_.all(DrawKind::Text)) {
      const auto at = d.text.find(marker);
      if (at == std::string::npos) continue;
      const size_t from = at + marker.size();
      return d.text.substr(from, d.text.find_first_of(",)", from) - from);
    }
    return std::nullopt;
  };
  for (const int64_t ahead : {0, 20, 50}) {
    SCOPED_TRACE(fmt::format("{} s later", ahead));
    clock->ahead_s = ahead;
    std::optional<std::string> host_line;
    std::optional<std::string> test_line;
    ASSERT_TRUE(turn_until([&] {
      recorder_.clear();
      overlay().redraw = true;
      (void)loop_->run_turn(*dispatch_);
      host_line = age_after("test de débit : 48\u00A0Mbit/s (direct, ");
      test_line = age_after("Débit : 48\u00A0Mbit/s (mesuré ");
      return host_line && test_line;
    })) << "the two lines do not both show";
    EXPECT_EQ(*test_line, *host_line);
    EXPECT_TRUE(host_line->starts_with("il y a ")) << *host_line;
  }
}

// Without an audio output the volume is not offered: the row says that
// this device plays no sound, and why when hovered.
TEST_F(PagesStreamTest, FluxOffersNoVolumeWhenTheSoundCannotPlay) {
  start({}, session_test::quick_opts(), {}, [](StreamSetup& setup) {
    setup.playback.open_output = [](const platform::AudioOutputConfig&, platform::AudioRenderCallback,
                                    platform::AudioErrorCallback) -> core::Result<std::unique_ptr<platform::AudioOutput>> {
      return std::unexpected(core::Error("Couldn't open audio device").context("sortie audio impossible à ouvrir"));
    };
    setup.playback.output_name = [] { return std::string("SDL (alsa)"); };
  });
  ASSERT_FALSE(HasFatalFailure());
  open(0);
  const auto row = where(DrawKind::Text, overlay::texts::stream::kNoSound);
  ASSERT_TRUE(row) << "the volume row does not say there is no sound";
  EXPECT_FALSE(where(DrawKind::Button, overlay::texts::stream::kMute, 500ms)) << "a mute button without sound";
  EXPECT_FALSE(where(DrawKind::Button, overlay::texts::stream::kVolume, 500ms)) << "a volume slider without sound";
  // The row is the page's last: at small sizes it stands partly past the
  // page's foot, so the pointer rests on its top.
  send(platform::CursorMoved{row->cx() * scale(), (row->y0 + 3) * scale()});
  EXPECT_TRUE(shows("SDL (alsa) : sortie audio impossible à ouvrir"));
}

TEST_F(PagesStreamTest, ScreensAddAndRemoveVirtualDisplaysAtTheHost) {
  peer::FullHostConfig config;
  auto& list = config.facts.displays;
  list.clear_displays();
  auto* first = list.add_displays();
  first->set_id("ecran-1");
  first->set_width(2560);
  first->set_height(1440);
  first->set_refresh_hz(144);
  first->set_primary(true);
  auto* second = list.add_displays();
  second->set_id("ecran-2");
  second->set_width(1920);
  second->set_height(1080);
  second->set_is_virtual(true);
  second->set_removable(true);
  list.set_current("ecran-1");
  list.set_can_add(1);
  start(std::move(config));
  ASSERT_FALSE(HasFatalFailure());
  // The key row along the bottom of this small window would lie over the
  // page's lower controls.
  overlay().prefs.key_row = overlay::KeyRow::Never;
  StdoutCapture out;
  open(8);
  ASSERT_TRUE(where(DrawKind::Selectable, "1 · 2560x1440 @ 144\u00A0Hz · principal"));
  const auto removable = where(DrawKind::Selectable, "2 · 1920x1080 · virtuel");
  ASSERT_TRUE(removable);
  // Only the removable display has a "Retirer", on its row; the recorder
  // may hold more than one pass of the page.
  const auto removes = recorder_.all(DrawKind::Button);
  EXPECT_TRUE(std::ranges::any_of(removes, [](const auto& d) { return d.text == "Retirer"; }));
  for (const auto& d : removes)
    if (d.text == "Retirer") {
      EXPECT_FLOAT_EQ(d.rect.y0, removable->y0);
    }

  // The current display's radio asks nothing.
  ASSERT_TRUE(click(DrawKind::Selectable, "1 · 2560x1440 @ 144\u00A0Hz · principal"));
  EXPECT_TRUE(std::ranges::none_of(others(), [](const auto& m) { return m.has_config_request() && m.config_request().has_display(); }));

  // The chooser shows its first mode, this screen's or 1920x1080.
  std::string chooser;
  for (const auto& d : recorder_.all(DrawKind::Button))
    if (d.text.starts_with("Comme cet écran") || d.text == "1920x1080 @ 60\u00A0Hz") chooser = d.text;
  ASSERT_FALSE(chooser.empty());
  ASSERT_TRUE(click_button(chooser));
  ASSERT_TRUE(click(DrawKind::Selectable, "1920x1080 @ 60\u00A0Hz"));
  ASSERT_TRUE(click_button("Ajouter"));
  ASSERT_TRUE(turn_until([&] { return host_->displays().displays_size() == 3; }));
  ASSERT_TRUE(where(DrawKind::Selectable, "3 · 1920x1080 @ 60\u00A0Hz · virtuel")) << "the host's new list";
  EXPECT_NE(out.text().find("menu : écran virtuel 1920x1080@60 demandé au host"), std::string::npos);

  // Its own "Retirer", the last one.
  const auto buttons = recorder_.all(DrawKind::Button);
  std::optional<render::RectPt> last_remove;
  for (const auto& d : buttons)
    if (d.text == "Retirer") last_remove = d.rect;
  ASSERT_TRUE(last_remove);
  send(platform::CursorMoved{last_remove->cx() * scale(), last_remove->cy() * scale()});
  send(platform::MouseInput{platform::MouseButton::Left, true});
  send(platform::MouseInput{platform::MouseButton::Left, false});
  ASSERT_TRUE(turn_until([&] { return host_->displays().displays_size() == 2; }));
  EXPECT_NE(out.text().find("menu : retrait de l'écran virtuel-1 demandé au host"), std::string::npos);

  // No room: greyed, and nothing is asked.
  host_->set_can_add(false);
  ASSERT_TRUE(turn_until([&] {
    const auto& l = stream_->frames().display_list();
    return l && l->can_add() == 0;
  }));
  const uint64_t asked = host_->stats().display_requests;
  ASSERT_TRUE(click_button("Ajouter"));
  settle();
  EXPECT_EQ(host_->stats().display_requests, asked);
}

TEST_F(PagesStreamTest, ShortcutsReachTheHost) {
  using K = InputEvent::Key;
  peer::FullHostConfig config;
  config.facts.info.set_os("macOS 14");
  start(std::move(config));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return overlay().mac_host; }));
  open(5);
  ASSERT_TRUE(click_button("Cmd+Q"));
  const std::vector<InputEvent> want = {K{0x5B, true, true}, InputEvent::Text{'q'}, K{0x5B, false, true}};
  ASSERT_TRUE(turn_until([&] { return received().size() >= 3; })) << ::testing::PrintToString(received());
  EXPECT_EQ(received(), want);
}

TEST_F(PagesStreamTest, WindowsShortcutsAndTheSecurityScreen) {
  using K = InputEvent::Key;
  start();
  ASSERT_FALSE(HasFatalFailure());
  open(5);
  ASSERT_TRUE(click_button("Win"));
  ASSERT_TRUE(turn_until([&] { return received().size() >= 2; }));
  ASSERT_TRUE(click_button("Ctrl+Alt+Suppr"));
  ASSERT_TRUE(turn_until([&] { return received().size() >= 3; })) << ::testing::PrintToString(received());
  const std::vector<InputEvent> want = {K{0x5B, true, true}, K{0x5B, false, true}, InputEvent::CtrlAltDel{}};
  EXPECT_EQ(received(), want);
}

TEST_F(PagesStreamTest, HostPageOfAnOlderHostAndTheDecoderOnDebug) {
  peer::FullHostConfig config;
  config.host_info = false;
  start(std::move(config));
  ASSERT_FALSE(HasFatalFailure());
  open(9);
  EXPECT_TRUE(shows("Host : bureau"));
  EXPECT_TRUE(shows("Matériel inconnu (host d'une version antérieure)"));
  EXPECT_FALSE(where(DrawKind::Text, "Technos du flux en cours", 300ms));

  ASSERT_TRUE(turn_until([&] { return stream_->frames().decoder_label().has_value(); }));
  const auto label = *stream_->frames().decoder_label();
  open(10);
  ASSERT_TRUE(turn_until([&] { return stream_->overlay_figures().stats.has_value(); }));
  EXPECT_TRUE(shows(label.name + (label.hardware ? "" : " (logiciel)"))) << label.name;
}

TEST_F(PagesStreamTest, ThePacingBoxSetsThePacingAndKeepsItForThisDevice) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  open(0);
  const bool paced = pace::paced();
  const auto screen = pace::main_display();
  const std::string label = screen ? fmt::format(fmt::runtime(overlay::texts::stream::kPacedAt), screen->fps)
                                   : std::string(overlay::texts::stream::kPaced);
  ASSERT_TRUE(click_button(label));
  ASSERT_TRUE(turn_until([&] { return pace::paced() != paced; }));
  EXPECT_EQ(host_profile::Prefs::load().paced, !paced) << "kept for the next streams";
  pace::set_paced(paced);  // process-wide: put back for the next tests
}

TEST_F(PagesStreamTest, DebugCountersAndTheSimulatedLoss) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  open(10);
  ASSERT_TRUE(turn_until([&] { return stream_->overlay_figures().stats.has_value(); }));
  auto& sim = net_rules::loss_sim_settings();
  // The sliders driven to known values: 10 % and bursts of 5.
  for (auto [name, value, lo, hi] : {std::tuple{"Perte simulée", 10, 0, 50}, std::tuple{"Rafales", 5, 1, 30}}) {
    const auto r = where(DrawKind::Button, name);
    ASSERT_TRUE(r);
    const float start = r->x0 + 7;
    const float travel = r->width() - 14;
    const float x = start + travel * float(value - lo) / float(hi - lo);
    send(platform::CursorMoved{x * scale(), r->cy() * scale()});
    send(platform::MouseInput{platform::MouseButton::Left, true});
    send(platform::MouseInput{platform::MouseButton::Left, false});
    settle();
  }
  EXPECT_NEAR(sim.loss_pct.load(), 10, 1);
  EXPECT_NEAR(sim.burst_len.load(), 5, 1);
  ASSERT_TRUE(turn_until([&] {
    const auto stats = stream_->overlay_figures().stats;
    return stats && stats->totals[2] > 0;
  })) << "dropped by the simulation";
  sim.loss_pct = 0;
  sim.burst_len = 1;
  // The shown columns are the last report's.
  const auto stats = *stream_->overlay_figures().stats;
  overlay().redraw = true;
  recorder_.clear();
  ASSERT_TRUE(turn_until([&] { return recorder_.find(DrawKind::Text, "Paquets reçus").has_value(); }));
  const auto shown = *stream_->overlay_figures().stats;
  if (shown.totals == stats.totals) {
    EXPECT_TRUE(recorder_.find(DrawKind::Text, std::to_string(stats.totals[0])));
    EXPECT_TRUE(recorder_.find(DrawKind::Text, std::to_string(stats.last[0])));
  }
}

TEST_F(PagesStreamTest, KeyboardPageHidesTheDeviceKeyboardAndClosesTheMenu) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  stream_->on_menu(*loop_, overlay::Action::DeviceKeyboard{true});
  overlay().device_keyboard = true;
  // A keyboard frame as a device reports one, so the key bar stands at the
  // bottom over it: at the top, where it goes without one, it would cover
  // this small window's menu.
  overlay().keyboard_frame_known = true;
  overlay().keyboard_top = float(stream_->window()->point_size().height);
  open(2);
  ASSERT_TRUE(click_button("Cacher le clavier"));
  ASSERT_TRUE(turn_until([&] { return !overlay().menu_open; }));
  EXPECT_FALSE(stream_->window()->text_input());
}

TEST_F(PagesStreamTest, TheHudsBackgroundLiesOverThePictureAtItsCorner) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  auto* gl = dynamic_cast<platform::gl::GlDevice*>(&stream_->presenter()->device());
  ASSERT_NE(gl, nullptr);
  gl->keep_frames(true);
  auto& hud = overlay().prefs.hud;
  hud.mode = overlay::HudMode::Always;
  hud.transparency = 0;
  hud.style = overlay::HudStyle::Bar;
  hud.layout = overlay::HudLayout::Column;
  hud.corner = overlay::HudCorner::TopRight;
  const auto panel = [&] {
    recorder_.clear();
    overlay().redraw = true;
    (void)turn_until([&] {
      for (const auto& d : recorder_.all(DrawKind::Fill))
        if (d.text == "hud" && d.colour.a == 235) return true;
      return false;
    });
    for (const auto& d : recorder_.all(DrawKind::Fill))
      if (d.text == "hud") return std::optional(d.rect);
    return std::optional<render::RectPt>{};
  }();
  ASSERT_TRUE(panel);
  const float width = float(stream_->window()->point_size().width);
  EXPECT_FLOAT_EQ(panel->x1, width - 12);
  EXPECT_FLOAT_EQ(panel->y0, 12);
  const auto shown = presented() + 2;
  ASSERT_TRUE(turn_until([&] { return presented() >= shown; }));
  const auto& frame = gl->last_frame();
  const auto x = uint32_t((panel->x0 + 5) * scale());
  const auto y = uint32_t(panel->cy() * scale());
  ASSERT_LT(x, frame.width);
  ASSERT_LT(y, frame.height);
  const uint8_t* px = frame.at(x, y);
  // The panel's (8, 12, 20) at 235 over the picture, whatever is under it.
  const std::array<int, 3> rgb = {px[2], px[1], px[0]};
  const std::array<int, 3> fill = {8, 12, 20};
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_GE(rgb[c], fill[c] * 235 / 255 - 1) << c;
    EXPECT_LE(rgb[c], fill[c] * 235 / 255 + 21) << c;
  }
}

TEST_F(PagesStreamTest, EachReportRepaintsTheHudWhileItShows) {
  // No pictures once started: only the reports ask for passes.
  auto hold = std::make_shared<std::atomic<bool>>(false);
  peer::FullHostConfig config;
  config.hold_frames = [hold] { return hold->load(); };
  StdoutCapture out;
  start(std::move(config));
  ASSERT_FALSE(HasFatalFailure());
  hold->store(true);
  // The passes over the next `count` reports, however long a busy machine
  // takes to make them: each prints its console line as it is made.
  auto passes_over_reports = [&](size_t count) {
    const size_t from = session_test::occurrences(out.text(), "client : ");
    const uint64_t before = overlay().passes();
    EXPECT_TRUE(turn_until([&] { return session_test::occurrences(out.text(), "client : ") >= from + count; }))
        << "no report";
    return overlay().passes() - before;
  };
  overlay().prefs.hud.mode = overlay::HudMode::Off;
  overlay().redraw = true;
  (void)passes_over_reports(1);
  // Pictures sent before the hold may still reach the window for a while
  // on a busy machine, each with its pass: the check holds once two reports
  // went by with at most one pass, which a HUD that repaints at each report
  // never gives.
  bool quiet = false;
  for (int tries = 0; tries < 10 && !quiet; ++tries) quiet = passes_over_reports(2) <= 1;
  EXPECT_TRUE(quiet) << "nothing asks for a pass";
  overlay().prefs.hud.mode = overlay::HudMode::Always;
  overlay().redraw = true;
  (void)passes_over_reports(1);
  EXPECT_GE(passes_over_reports(3), 3u) << "a pass at each report";
}

}  // namespace
}  // namespace varnel::client
