// The stream overlay laid out as a person sees it, at four window sizes:
// every page of the menu, the HUD at connection with the bandwidth-test
// bubble, the docked pad with whatever else shows beside it, the key bar
// and the key row, the macro bar playing and recording, the bot console
// beside the open menu and under the handle bar's hover texts, the menu
// beside a HUD of any size, and figures whose numbers end a line. Each
// scene must keep its items and texts inside the window (or their scroll
// area) and their boxes, no item over another, no element over where
// another takes a press, nothing drawn over a text that someone is reading
// or over the HUD, no control shown as a sliver, no number cut between two
// lines, every character in the fonts, and the pad's captions big enough
// to read. The Bot page says where the console stands, and the pages
// write their decimals with a comma.
#include <gtest/gtest.h>

#include <cctype>

#include <fmt/format.h>

#include "overlay/probe_view.h"
#include "overlay/texts.h"
#include "overlay_rig.h"
#include "platform/gui_context.h"
#include "support/glyph_check.h"
#include "support/layout_check.h"

namespace varnel::overlay::test {
namespace {

using render::DrawKind;
using render::DrawLayer;
using render::Drawn;
using render::RectPt;
namespace pc = proto::control;

struct WindowSize {
  float width;
  float height;
};
constexpr WindowSize kSizes[] = {{560, 480}, {800, 600}, {1280, 800}, {1920, 1080}};

// What the overlay reads of a stream in full swing, with long texts where
// the stream may give them.
Figures busy_stream(const WindowSize& size, const ProbeView* probe) {
  Figures f;
  f.width_pt = size.width;
  f.height_pt = size.height;
  f.probe = probe;
  f.codec = "H.265";
  f.chroma444 = true;
  f.chroma444_available = true;
  f.device_decodes_444 = true;
  f.decodes_av1 = true;
  f.decodes_10bit = true;
  f.video_width = 2560;
  f.video_height = 1440;
  f.stream_fps = 60;
  f.placed_size = std::pair{3840u, 2160u};
  f.screen = ScreenFigures{1600, 1000, 60};
  f.screen_size = std::pair{1600u, 1000u};
  f.host_name = "Atelier du premier étage";
  f.host_summary = "Réglages propres à ce host : 2560x1440, 60\u00A0img/s, H.265 4:4:4, 80\u00A0Mbit/s au plus";
  f.encoder = "NVENC H.265 4:4:4 10 bits, échantillonnage complet, préréglage P4 basse latence";
  f.decoder = DecoderFigures{"VAAPI HEVC Main 4:4:4 10 (Intel Iris Xe, pilote iHD)", true};
  f.reduction = Reduction{Reduction::Source::Measured, 12500, true, true, true};
  StatsFigures stats;
  stats.latency_ms = 23.4;
  stats.decode_ms = 2.04;
  stats.fps = 59.9;
  stats.mbps = 78.3;
  stats.rtt_ms = 12.6;
  stats.lost = 3;
  for (size_t i = 0; i < kCounters; ++i) {
    stats.last[i] = 1000 + i;
    stats.totals[i] = 123456789 + i;
  }
  f.stats = stats;
  f.display_summary =
      "rafraîchissement 60\u00A0Hz · 0 image sautée · attente moyenne 4,2\u00A0ms · 2 images en file au plus · écart 0,3\u00A0ms";
  pc::DisplayList displays;
  auto* first = displays.add_displays();
  first->set_id("\\\\.\\DISPLAY1");
  first->set_width(2560);
  first->set_height(1440);
  first->set_refresh_hz(144);
  first->set_primary(true);
  auto* second = displays.add_displays();
  second->set_id("virtuel-1");
  second->set_width(1920);
  second->set_height(1080);
  second->set_is_virtual(true);
  second->set_removable(true);
  displays.set_current("\\\\.\\DISPLAY1");
  displays.set_can_add(true);
  f.displays = displays;
  pc::HostInfo hardware;
  hardware.set_cpu("AMD Ryzen 9 7950X3D 16-Core Processor");
  hardware.set_cpu_threads(32);
  hardware.set_ram_mb(65536);
  hardware.set_os("Windows 11 Professionnel 23H2 (build 22631.3296)");
  for (const char* name : {"NVIDIA GeForce RTX 4090", "AMD Radeon(TM) Graphics"}) {
    auto* gpu = hardware.add_gpus();
    gpu->set_name(name);
    gpu->set_vram_mb(24564);
    gpu->add_encoders("H.264");
    gpu->add_encoders("H.265");
    gpu->add_encoders("AV1");
    gpu->set_hevc444(true);
    gpu->set_streaming(std::string(name).starts_with("NVIDIA"));
  }
  f.host_hardware = hardware;
  pc::BotModels models;
  models.add_names("qwen2.5-vl-7b-instruct");
  models.add_names("llava-v1.6-mistral-7b");
  models.set_selected("qwen2.5-vl-7b-instruct");
  f.bot_models = models;
  f.recipes = {"arroser-les-cultures", "recolte"};
  return f;
}

macros::MacroList some_macros() {
  using macros::Input;
  using macros::Step;
  const Input a{Input::Key{0x1E, false}};
  macros::Macro combo{"Combo du boss de la deuxième zone", {}};
  combo.steps = {Step{Step::Key{a, macros::mods::kCtrl, 0}}, Step{Step::Wait{500}}, Step{Step::Down{a}},
                 Step{Step::Wait{208}}, Step{Step::Up{a}}};
  macros::Macro turn{"Tour de la table", {Step{Step::Down{Input{Input::Pad{0x1000}}}}, Step{Step::Wait{1000}}}};
  return {combo, turn};
}

// The figures only lend the log: it lives as long as the test program.
const std::vector<std::string> kRunningLog = {
    "départ : la carte est chargée, le joueur regarde vers le nord",
    "> arrose les cultures au sud de la maison puis reviens près du puits",
    "modèle : trois rangées de cultures repérées, la plus proche à gauche de l'écran"};

BotFigures running_bot() {
  BotFigures bot;
  bot.state = BotState::Running;
  bot.name = "arroser-les-cultures";
  bot.log = kRunningLog;
  return bot;
}

// Nothing is drawn over a text that is read: no other text, and no item
// that is not the one the text labels. The pad under the open menu is left
// out (the menu is what a person deals with then); the menu, the bubble or
// a key area over the HUD is not. Hover texts and open lists cover by
// design.
std::vector<std::string> covered_texts(const std::vector<Drawn>& drawn) {
  using namespace test_support::layout_detail;
  std::vector<std::string> faults;
  auto read = [](const Drawn& d) {
    return d.kind == DrawKind::Text && d.layer != DrawLayer::Tooltip && d.layer != DrawLayer::Popup;
  };
  for (size_t t = 0; t < drawn.size(); ++t) {
    if (!read(drawn[t])) continue;
    const RectPt text = shown(drawn[t]);
    for (size_t o = 0; o < drawn.size(); ++o) {
      const Drawn& other = drawn[o];
      if (o == t || !(render::interactive(other.kind) || read(other))) continue;
      if (other.layer == DrawLayer::Tooltip || other.layer == DrawLayer::Popup) continue;
      if (drawn[t].element == kPadElement && other.element == kMenuElement) continue;
      if (read(other) && o < t) continue;  // each pair of texts once
      const RectPt over = shown(other);
      if (!real(overlap(text, over))) continue;
      // A label on its own button, or a check box's words.
      if (render::interactive(other.kind) && inside(text, over)) continue;
      faults.push_back(fmt::format("{} covers {}", describe(other), describe(drawn[t])));
    }
  }
  return faults;
}

// The HUD is read where it stands: no other element's area, item or text
// lies over its panels (hover texts and open lists aside).
std::vector<std::string> covered_hud(const std::vector<Drawn>& drawn) {
  using namespace test_support::layout_detail;
  std::vector<std::string> faults;
  for (const Drawn& panel : drawn) {
    if (panel.element != kHudElement || panel.kind != DrawKind::Fill) continue;
    for (const Drawn& other : drawn) {
      if (other.element == kHudElement || other.layer == DrawLayer::Tooltip || other.layer == DrawLayer::Popup)
        continue;
      if (!(other.takes_input || render::interactive(other.kind) || other.kind == DrawKind::Text)) continue;
      if (!real(overlap(panel.rect, shown(other)))) continue;
      faults.push_back(fmt::format("{} covers the HUD's {}", describe(other), describe(panel)));
    }
  }
  return faults;
}

// The pad's captions stand at a size a person reads from arm's length.
constexpr float kSmallestCaption = 12;
std::vector<std::string> small_captions(const std::vector<Drawn>& drawn) {
  std::vector<std::string> faults;
  for (const Drawn& d : drawn)
    if (d.element == kPadElement && d.kind == DrawKind::Text && d.rect.height() < kSmallestCaption - 0.5f)
      faults.push_back(fmt::format("the pad's caption \"{}\" stands {:.1f} points high", d.text, d.rect.height()));
  return faults;
}

class LayoutCheck : public ::testing::TestWithParam<WindowSize> {
 protected:
  LayoutCheck() : rig_(Prefs{}, GetParam().width, GetParam().height) {
    rig_.figures = busy_stream(GetParam(), &probe_);
    rig_.overlay().macros().list = some_macros();
  }

  // A few passes of the scene as set up, the pointer where given, then
  // every fault of the last.
  void check(const std::string& scene, std::optional<std::pair<float, float>> pointer = std::nullopt) {
    for (int i = 0; i < 3; ++i) rig_.pass(pointer, false, 100ms);
    const RectPt bounds{0, 0, GetParam().width, GetParam().height};
    const auto& drawn = rig_.recorder().drawn();
    auto faults = test_support::layout_faults(drawn, bounds);
    for (auto& fault : covered_texts(drawn)) faults.push_back(std::move(fault));
    for (auto& fault : covered_hud(drawn)) faults.push_back(std::move(fault));
    for (auto& fault : small_captions(drawn)) faults.push_back(std::move(fault));
    {
      const platform::GuiContextScope scope(overlay().context());
      for (auto& fault : test_support::missing_glyphs(drawn)) faults.push_back(std::move(fault));
    }
    EXPECT_TRUE(faults.empty()) << scene << " at " << GetParam().width << " × " << GetParam().height << ":\n"
                                << fmt::format("{}", fmt::join(faults, "\n"));
  }

  Overlay& overlay() { return rig_.overlay(); }

  OverlayRig rig_;
  ProbeView probe_;
};

TEST_P(LayoutCheck, EveryPageOfTheMenu) {
  overlay().menu_open = true;
  overlay().narrow_list = false;
  overlay().sel.advanced = true;  // every row of the stream page
  for (uint8_t page = 0; page < kPageNames.size(); ++page) {
    overlay().page = page;
    check(kPageNames[page]);
  }
  overlay().narrow_list = true;
  check("la liste des pages");
  // The macro editor, a step unfolded; a running bot on its page.
  overlay().page = kMacrosPage;
  overlay().macros().editor =
      macros::EditState{macros::EditState::Existing{0}, 0, "Combo du boss", some_macros()[0].steps};
  overlay().narrow_list = false;
  check("l'éditeur de macro");
  // Steps past the ninth, whose numbers take two digits: every row's
  // controls stand in the same columns. The first one presses a key whose
  // name has a symbol, and is unfolded.
  auto steps = some_macros()[0].steps;
  steps.front() = macros::Step{macros::Step::Key{macros::Input{macros::Input::Key{0x0E, false}}, 0, 0}};
  while (steps.size() < 12) steps.push_back(macros::Step{macros::Step::Wait{250}});
  overlay().macros().editor = macros::EditState{macros::EditState::Existing{0}, 0, "Combo", steps};
  check("l'éditeur de macro, douze étapes");
  for (const char* control : {"etape", "monter", "descendre", "retirer"}) {
    std::vector<float> lefts;
    for (const Drawn& d : rig_.recorder().all(DrawKind::Selectable))
      if (d.text == control || (std::string_view(control) == "etape" && d.rect.width() > 200)) lefts.push_back(d.rect.x0);
    ASSERT_EQ(lefts.size(), steps.size()) << control;
    EXPECT_LT(*std::ranges::max_element(lefts) - *std::ranges::min_element(lefts), 0.5f)
        << control << " at " << GetParam().width << " × " << GetParam().height << ": "
        << fmt::format("{}", fmt::join(lefts, ", "));
  }
  overlay().page = kBotPage;
  rig_.figures.bot = running_bot();
  check("la page Bot, un bot en cours");
}

TEST_P(LayoutCheck, TheHudAtConnectionWithTheBandwidthBubble) {
  probe_.state = ProbeView::Result{28400, rig_.clock.wall_now()};
  for (HudCorner corner : {HudCorner::BottomLeft, HudCorner::TopLeft, HudCorner::TopRight, HudCorner::BottomRight})
    for (HudLayout layout : {HudLayout::Row, HudLayout::Column})
      for (HudStyle style : {HudStyle::Bubbles, HudStyle::Bar})
        for (uint8_t size : {8, 12, 28}) {
          HudPrefs& hud = overlay().prefs.hud;
          hud.corner = corner;
          hud.layout = layout;
          hud.style = style;
          hud.size = size;
          hud.items = 0xFF;
          // A fresh connection: the HUD's first seconds.
          overlay().hud_started = false;
          check(fmt::format("le HUD coin {} disposition {} style {} taille {}", int(corner), int(layout),
                            int(style), size));
        }
}

TEST_P(LayoutCheck, TheDockedPadTheKeyBarAndTheKeyRow) {
  check("la rangée de touches");
  overlay().device_keyboard = true;
  check("la barre de touches");
  overlay().menu_open = true;
  overlay().page = 10;
  check("la barre de touches, le menu ouvert");
  overlay().menu_open = false;
  overlay().device_keyboard = false;
  Actions ignored;
  overlay().set_dock(Dock::Pad, ignored);
  check("la manette à l'écran");
}

// Whatever shows beside the docked pad leaves its sticks and buttons free:
// the bot console, folded or not, the key bar, the handle bar slid out, the
// macro bar; the open menu stands over it.
TEST_P(LayoutCheck, NothingLiesOverTheDockedPad) {
  Actions ignored;
  overlay().set_dock(Dock::Pad, ignored);
  rig_.figures.bot = running_bot();
  check("la manette et la console du bot");
  overlay().bot_log_folded = true;
  check("la manette et la console repliée");
  overlay().bot_log_folded = false;
  overlay().device_keyboard = true;
  check("la manette, la console et la barre de touches");
  overlay().handle_hold_until = rig_.clock.now() + 60s;
  check("la manette, la console, la barre de touches et la poignée sortie");
  overlay().device_keyboard = false;
  overlay().start_macro(0, ignored);
  check("la manette, la console, la poignée sortie et une macro en lecture");
  overlay().menu_open = true;
  overlay().narrow_list = false;
  for (uint8_t page : {uint8_t(1), kBotPage}) {
    overlay().page = page;
    check(fmt::format("la manette et le reste, le menu ouvert sur {}", kPageNames[page]));
  }
}

TEST_P(LayoutCheck, TheMacroBarPlayingAndRecording) {
  Actions ignored;
  overlay().start_macro(0, ignored);
  check("la barre des macros en lecture");
  overlay().macros().player.reset();
  overlay().macros().recorder.emplace(rig_.clock.now());
  check("la barre des macros en enregistrement");
}

TEST_P(LayoutCheck, TheBotConsoleWithTheMenuOpen) {
  rig_.figures.bot = running_bot();
  check("la console du bot");
  overlay().menu_open = true;
  overlay().narrow_list = false;
  for (uint8_t page : {uint8_t(0), kBotPage, uint8_t(10)}) {
    overlay().page = page;
    check(fmt::format("la console du bot, le menu ouvert sur {}", kPageNames[page]));
  }
}

// A fresh bandwidth measurement shows its bubble at the top of the window
// while the menu is open, on its list or on a page: the menu, what the
// person deals with, stays whole in sight under it.
TEST_P(LayoutCheck, TheBandwidthBubbleLeavesTheOpenMenuInSight) {
  probe_.state = ProbeView::Result{28400, rig_.clock.wall_now()};
  overlay().menu_open = true;
  for (const bool list : {true, false}) {
    overlay().narrow_list = list;
    for (uint8_t page : {uint8_t(0), uint8_t(10)}) {
      overlay().page = page;
      check(fmt::format("la bulle du test de débit, le menu ouvert sur {}{}", kPageNames[page],
                        list ? " (la liste)" : ""));
      EXPECT_TRUE(rig_.recorder().find(DrawKind::Window, "##debit")) << "no bubble";
    }
  }
}

// Figures whose numbers stand where the lines of the Debug page, the Flux
// page or the HUD end at one size or another: a number stays whole, and a
// figure keeps its unit on its line.
TEST_P(LayoutCheck, NumbersStayWholeWhereTheirLinesEnd) {
  struct Figures {
    double fps, mbps, rtt, latency, decode;
  };
  overlay().menu_open = true;
  overlay().narrow_list = false;
  overlay().prefs.hud.items = 0xFF;
  overlay().prefs.hud.mode = HudMode::Always;
  for (const Figures& f : {Figures{59.9, 78.3, 4.5, 13.7, 7.1}, Figures{59.9, 78.3, 12.6, 23.4, 7.1},
                           Figures{144, 312.5, 1.25, 8.75, 12.4}, Figures{30, 4.5, 145.3, 250.6, 0.8},
                           Figures{59.9, 78.3, 12.6, 23.4, 6.4}, Figures{60, 48.2, 3.1, 17.0, 6.4}}) {
    StatsFigures& stats = *rig_.figures.stats;
    stats.fps = f.fps;
    stats.mbps = f.mbps;
    stats.rtt_ms = f.rtt;
    stats.latency_ms = f.latency;
    stats.decode_ms = f.decode;
    for (uint8_t page : {uint8_t(10), uint8_t(0)}) {
      overlay().page = page;
      check(fmt::format("{} avec décodage {} ms", kPageNames[page], f.decode));
    }
  }
}

// The hover text of each of the handle bar's buttons leaves the bot
// console's title and log readable, the pad docked or not.
TEST_P(LayoutCheck, TheHandleBarsHoverTextsLeaveTheConsoleReadable) {
  rig_.figures.bot = running_bot();
  for (const bool pad : {false, true}) {
    if (pad) {
      Actions ignored;
      overlay().set_dock(Dock::Pad, ignored);
    }
    rig_.bring_bar_out();
    for (const char* hover : {texts::kMenuHover, texts::kKeyboardHover, texts::kPadHover, texts::kMacrosHover,
                              texts::kDisconnectHover}) {
      rig_.pass(overlay().pointer_pos);
      const auto button = rig_.recorder().find(DrawKind::Button, hover);
      ASSERT_TRUE(button) << hover;
      const std::pair<float, float> at{button->rect.cx(), button->rect.cy()};
      overlay().pointer_pos = at;
      check(fmt::format("« {} » survolé, la manette {}", hover, pad ? "en place" : "absente"), at);
      EXPECT_TRUE(rig_.recorder().find(DrawKind::Text, hover)) << "no hover text for " << hover;
    }
  }
}

// Beside a HUD of any size, which the open menu leaves its band, the
// menu's list shows its last control, "Se déconnecter", whole or not at
// all: a menu a few points short of the whole list shows no line of it.
TEST_P(LayoutCheck, TheMenusListEndsOnAWholeControlBesideAHudOfAnySize) {
  overlay().menu_open = true;
  overlay().page = 2;
  HudPrefs& hud = overlay().prefs.hud;
  hud.mode = HudMode::Always;
  hud.items = 0b111;  // the resolution, the frame rate and the bit rate
  for (const HudLayout layout : {HudLayout::Row, HudLayout::Column}) {
    for (const bool list_only : {false, true}) {
      overlay().narrow_list = list_only;
      hud.layout = layout;
      for (uint8_t size = 8; size <= 28; ++size) {
        hud.size = size;
        check(fmt::format("un HUD {} de taille {}{}", layout == HudLayout::Row ? "en ligne" : "en colonne", size,
                          list_only ? ", la liste seule" : ""));
        if (HasFailure()) return;
      }
    }
  }
}

// The words of the Bot page's first lines that say where the console
// stands, and whether they are true of the console as drawn: its middle
// in the third of the window they name, and beside the edge they name.
std::string console_words(const std::vector<Drawn>& drawn) {
  constexpr std::string_view kOpen = "(fenêtre ";
  for (const Drawn& d : drawn) {
    const auto open = d.text.find(kOpen);
    if (d.kind != DrawKind::Text || open == std::string::npos) continue;
    const size_t from = open + kOpen.size();
    return d.text.substr(from, d.text.find(')', from) - from);
  }
  return {};
}

bool true_of(const std::string& words, const RectPt& console, const WindowSize& window) {
  const float third_x = window.width / 3;
  const float third_y = window.height / 3;
  const bool top = console.cy() < third_y;
  const bool bottom = console.cy() > 2 * third_y;
  const float left_gap = console.x0;
  const float right_gap = window.width - console.x1;
  const bool left = left_gap < std::min(window.width / 5, right_gap);
  const bool right = right_gap < std::min(window.width / 5, left_gap);
  const bool middle = console.cx() >= third_x && console.cx() <= 2 * third_x;
  const std::string vertical = words.starts_with("en haut") ? "en haut" : words.starts_with("en bas") ? "en bas" : "";
  if (vertical == "en haut" && !top) return false;
  if (vertical == "en bas" && !bottom) return false;
  if (vertical.empty() && (top || bottom)) return false;
  if (words.ends_with("à gauche")) return left;
  if (words.ends_with("à droite")) return right;
  return words.find("au milieu") != std::string::npos && middle;
}

TEST_P(LayoutCheck, TheBotPageSaysWhereTheConsoleStands) {
  rig_.figures.bot = running_bot();
  struct Scene {
    const char* name;
    Dock dock;
    bool keyboard;
  };
  for (const Scene& scene : {Scene{"rien en bas", Dock::Nothing, false}, Scene{"la manette", Dock::Pad, false},
                             Scene{"la manette et le clavier", Dock::Pad, true}}) {
    SCOPED_TRACE(scene.name);
    Actions ignored;
    overlay().set_dock(scene.dock, ignored);
    overlay().device_keyboard = scene.keyboard;
    overlay().menu_open = true;
    overlay().narrow_list = false;
    overlay().page = kBotPage;
    check(scene.name);
    const std::string words = console_words(rig_.recorder().drawn());
    ASSERT_FALSE(words.empty()) << "the page does not say where the console stands";
    // Where it stands beside the open menu, or once the menu is closed.
    auto console = rig_.recorder().find(DrawKind::Window, "##bot");
    if (!console) {
      overlay().menu_open = false;
      check(scene.name);
      console = rig_.recorder().find(DrawKind::Window, "##bot");
    }
    ASSERT_TRUE(console) << "no console";
    EXPECT_TRUE(true_of(words, console->rect, GetParam()))
        << "\"" << words << "\" of a console at " << test_support::layout_detail::rect_text(console->rect);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, LayoutCheck, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<WindowSize>& size) {
                           return fmt::format("{}x{}", int(size.param.width), int(size.param.height));
                         });

// What the pages and the HUD write of a figure with decimals: a comma,
// as French writes it. The host's own words (its system's version, the
// encoder's name) are not figures.
TEST(FrenchFigures, ThePagesAndTheHudWriteDecimalCommas) {
  constexpr WindowSize kSize{1280, 800};
  ProbeView probe;
  OverlayRig rig(Prefs{}, kSize.width, kSize.height);
  rig.figures = busy_stream(kSize, &probe);
  rig.overlay().macros().list = some_macros();
  rig.overlay().prefs.hud.items = 0xFF;
  rig.overlay().prefs.hud.mode = HudMode::Always;
  rig.overlay().menu_open = true;
  rig.overlay().narrow_list = false;
  auto decimal_point = [](const std::string& text) {
    for (size_t i = 1; i + 1 < text.size(); ++i)
      if (text[i] == '.' && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
          std::isdigit(static_cast<unsigned char>(text[i + 1])))
        return true;
    return false;
  };
  for (uint8_t page : {uint8_t(0), kMacrosPage, uint8_t(10)}) {
    rig.overlay().page = page;
    if (page == kMacrosPage) {
      rig.overlay().macros().editor =
          macros::EditState{macros::EditState::Existing{0}, 0, "Combo du boss", some_macros()[0].steps};
    }
    for (int i = 0; i < 3; ++i) rig.pass(std::nullopt, false, 100ms);
    for (const Drawn& d : rig.recorder().all(DrawKind::Text))
      EXPECT_FALSE(decimal_point(d.text)) << kPageNames[page] << ": \"" << d.text << "\"";
  }
}

}  // namespace
}  // namespace varnel::overlay::test
