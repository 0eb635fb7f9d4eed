// The display, keyboard, mouse, shortcuts, screens, host and debug pages
// alone: what they show and what their controls ask.
#include <gtest/gtest.h>

#include <filesystem>

#include "overlay/page_texts.h"
#include "page_rig.h"
#include "support/temp_home.h"

namespace varnel::overlay::test {
namespace {

using input::InputEvent;
using render::DrawKind;
namespace pc = proto::control;

// Drives single menu pages through a PageRig and checks them from three sides: the draws its
// recorder holds, the actions its clicks queue, and the prefs kept in memory and on disk. A
// typical test sets `rig.figures` to what the stream or host reports, runs a pass so the page
// draws it, clicks or drags a control found by its text, then empties the queue with `take()`.
// Tests that read `load_prefs()` or look for menu.json create a TempHome before the rig, so saving
// and loading meet in the same directory. Figures are inputs that a click does not change, so a
// page must show what they say even after asking for something else.
constexpr uint8_t kDisplayPage = 1, kKeyboardPage = 2, kMousePage = 3, kShortcutsPage = 5, kScreensPage = 8,
                  kHostPage = 9, kDebugPage = 10;

// The tests use the absence of this file as proof that no click has saved anything yet, which
// works only while the TempHome is fresh.
std::filesystem::path menu_json(const test_support::TempHome& home) {
  return home.path() / "Library" / "Application Support" / "Varnel" / "menu.json";
}

// Searches Text draws alone: a label that belongs to a button or a selectable row has another
// DrawKind and is not found here.
bool shows(PageRig& rig, const std::string& text) {
  return rig.recorder().find(DrawKind::Text, text).has_value();
}

// ---- Affichage

TEST(DisplayPage, MarginsShowWhatTheirChoiceNeedsAndEachChangeIsSaved) {
  // Declared before the rig, so it is in place when the rig is built and is destroyed after it.
  test_support::TempHome home("varnel-display-page");
  PageRig rig(kDisplayPage);
  // The space before the unit is a no-break space (U+00A0), here and in the other labels with
  // units; a plain space in the expected text would not match.
  EXPECT_TRUE(shows(rig, "Marge actuelle : 0\u00A0pt")) << "no rounded corners here";
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "manuelle"));
  EXPECT_EQ(rig.overlay().prefs.inset, Inset::Manual);
  // The slider carries the same text as the choice just clicked, and only the DrawKind tells them
  // apart: Selectable for the choice, Button for the slider.
  const auto slider = rig.recorder().find(DrawKind::Button, "manuelle");
  ASSERT_TRUE(slider) << "the slider shows";
  // Reads the file back, since the check on the overlay's own prefs would pass without a save.
  EXPECT_EQ(load_prefs().inset, Inset::Manual);
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "aucune"));
  // Leaving the manual choice must remove the slider, and with no margin the line giving its size
  // goes too.
  EXPECT_FALSE(rig.recorder().find(DrawKind::Button, "manuelle"));
  EXPECT_FALSE(shows(rig, "Marge actuelle : 0\u00A0pt"));
  EXPECT_EQ(load_prefs().inset, Inset::None);
}

TEST(DisplayPage, AClickOnTheSelectedValueWritesNothing) {
  test_support::TempHome home("varnel-display-same");
  PageRig rig(kDisplayPage);
  // These are the values selected under default Prefs. When a default changes, this list must
  // follow, or the click becomes a real change and writes the file.
  for (const char* selected : {"auto", "à gauche", "à la connexion", "bulles", "en ligne", "↙"})
    ASSERT_TRUE(rig.click(DrawKind::Selectable, selected)) << selected;
  ASSERT_TRUE(rig.click_button("Bleu"));
  EXPECT_FALSE(std::filesystem::exists(menu_json(home)));
  // The counterpart of the check above: a click on an unselected value of the same page does save,
  // so the missing file was not due to clicks going astray.
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "à droite"));
  EXPECT_EQ(load_prefs().side, Side::Right);
}

TEST(DisplayPage, HudOptionsWriteTheirFields) {
  test_support::TempHome home("varnel-display-hud");
  PageRig rig(kDisplayPage);
  // The five items shown by default. A click toggles its item, so the mask reaches 0 only if no
  // other item was on at the start.
  for (const char* item : {"Résolution", "Images/s", "Débit", "Latence", "RTT"}) ASSERT_TRUE(rig.click_button(item));
  EXPECT_EQ(rig.overlay().prefs.hud.items, 0u);
  ASSERT_TRUE(rig.click_button("Pertes"));
  // With the other items cleared, the mask holds this item's bit alone: 128 is 1 << 7.
  EXPECT_EQ(rig.overlay().prefs.hud.items, 128u);
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "barre"));
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "en colonne"));
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "↗"));
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "toujours"));
  ASSERT_TRUE(rig.click_button("Violet"));
  // A reference to the live prefs, not a copy; line by line it checks each field, then the whole
  // struct is compared with what was saved.
  const HudPrefs& hud = rig.overlay().prefs.hud;
  EXPECT_EQ(hud.style, HudStyle::Bar);
  EXPECT_EQ(hud.layout, HudLayout::Column);
  EXPECT_EQ(hud.corner, HudCorner::TopRight);
  EXPECT_EQ(hud.mode, HudMode::Always);
  EXPECT_EQ(hud.color, HudColor::Violet);
  EXPECT_EQ(load_prefs().hud, hud);
  // The violet swatch, second in line, wears the ring.
  const auto swatches = [&] {
    // Keeps the buttons named after a colour, in the order they were recorded, so an index here is
    // a position in the row of swatches.
    std::vector<render::Drawn> out;
    for (const auto& d : rig.recorder().all(DrawKind::Button))
      for (const char* name : texts::display::kColourNames)
        if (d.text == name) out.push_back(d);
    return out;
  }();
  // Also guards the indexing of `swatches[1]` below.
  ASSERT_EQ(swatches.size(), 6u);
  EXPECT_EQ(swatches[1].text, "Violet");
  EXPECT_TRUE(swatches[1].active);
  // The last circle recorded is taken for the ring. A circle drawn later on the page would be
  // compared in its place.
  const auto ring = rig.recorder().all(DrawKind::Circle);
  ASSERT_FALSE(ring.empty());
  // The ring is tied to its swatch by the horizontal centre alone, which is enough to tell
  // swatches in a row apart.
  EXPECT_FLOAT_EQ(ring.back().rect.cx(), swatches[1].rect.cx());
}

TEST(DisplayPage, SlidersStayInTheirRanges) {
  test_support::TempHome home("varnel-display-sliders");
  Prefs prefs;
  // Far from the upper end, so that reaching 28 has to come from the drag.
  prefs.hud.size = 4;
  PageRig rig(kDisplayPage, prefs);
  const auto size = rig.recorder().find(DrawKind::Button, "Taille");
  ASSERT_TRUE(size);
  // The release is 300 points past the right edge of the slider, where a value that followed the
  // pointer without a limit would go beyond 28.
  rig.drag({size->rect.cx(), size->rect.cy()}, {size->rect.x1 + 300, size->rect.cy()}, [] {});
  EXPECT_EQ(rig.overlay().prefs.hud.size, 28);
  const auto transparency = rig.recorder().find(DrawKind::Button, "Transparence");
  rig.drag({transparency->rect.cx(), transparency->rect.cy()}, {transparency->rect.x1 + 300, transparency->rect.cy()},
           [] {});
  // The same overshoot stops at 90, not at 100.
  EXPECT_EQ(rig.overlay().prefs.hud.transparency, 90);
}

// ---- Clavier, Souris

TEST(KeyboardPage, HidingTheKeyboardClosesTheMenu) {
  PageRig rig(kKeyboardPage);
  // Set by hand, so that the page offers to hide the keyboard.
  rig.overlay().device_keyboard = true;
  ASSERT_TRUE(rig.click_button("Cacher le clavier"));
  const auto actions = rig.take();
  ASSERT_EQ(actions.size(), 1u);
  // One click has three effects: a single action asking for the keyboard to go, the menu closed,
  // and the overlay's own flag cleared without waiting for an answer.
  EXPECT_FALSE(actions[0].get_if<Action::DeviceKeyboard>()->shown);
  EXPECT_FALSE(rig.overlay().menu_open);
  EXPECT_FALSE(rig.overlay().device_keyboard);
}

TEST(KeyboardPage, KeyRowSavedUnlessAlreadySelected) {
  test_support::TempHome home("varnel-keyboard-page");
  PageRig rig(kKeyboardPage);
  // The default choice, so this click must leave the disk untouched; the next one picks another
  // value and must save it.
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "toujours"));
  EXPECT_FALSE(std::filesystem::exists(menu_json(home)));
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "avec un clavier physique"));
  EXPECT_EQ(load_prefs().key_row, KeyRow::Physical);
}

TEST(KeyboardPage, MacWordingAndReleaseAllOnlyWithALatch) {
  PageRig rig(kKeyboardPage);
  // No host hardware is reported yet, and the page then falls back on the names Alt and Win.
  EXPECT_TRUE(rig.recorder().find(DrawKind::Button, "Garder Maj, Ctrl, Alt et Win enfoncées"));
  EXPECT_FALSE(rig.recorder().find(DrawKind::Button, "Tout relâcher"));
  // The system name reported by the host is what turns Alt into Option and Win into Cmd.
  rig.figures.host_hardware.emplace().set_os("macOS 14");
  // Two latched modifiers out of four: the release must cover these two and leave the others out.
  rig.overlay().one_shot_mods[kCtrl] = true;
  rig.overlay().one_shot_mods[kWin] = true;
  rig.pass();
  EXPECT_TRUE(rig.recorder().find(DrawKind::Button, "Garder Maj, Ctrl, Option et Cmd enfoncées"));
  ASSERT_TRUE(rig.click_button("Tout relâcher"));
  const auto actions = rig.take();
  ASSERT_EQ(actions.size(), 1u);
  // Key releases only, Ctrl then Win, with the same codes and last flag as in the shortcuts test
  // below. An additional release for a modifier that was not latched would fail the comparison.
  const std::vector<InputEvent> want = {InputEvent::Key{0x1D, false, false}, InputEvent::Key{0x5B, false, true}};
  EXPECT_EQ(actions[0].get_if<Action::Input>()->events, want);
  // Releasing clears the latches, so the button has no more reason to show.
  EXPECT_FALSE(rig.recorder().find(DrawKind::Button, "Tout relâcher"));
}

// The page tells where the key bar's keys stand, as the bar shows them.
TEST(KeyboardPage, SaysWhereTheKeyBarStands) {
  PageRig rig(kKeyboardPage);
  rig.overlay().device_keyboard = true;
  rig.pass();
  rig.pass();
  const auto bar = rig.recorder().find(DrawKind::Window, "##barre-touches");
  ASSERT_TRUE(bar) << "no key bar with the keyboard open";
  std::string help;
  // The sentence is found by its beginning because its end depends on where the bar stands.
  for (const auto& d : rig.recorder().all(DrawKind::Text))
    if (d.text.starts_with("Clavier ouvert")) help = d.text;
  ASSERT_FALSE(help.empty());
  // Takes the side from the bar's recorded centre instead of assuming one, so the test holds
  // wherever the bar is placed, as long as the text agrees with it.
  const bool low = bar->rect.cy() > rig.figures.height_pt / 2;
  EXPECT_NE(help.find(low ? "en bas de l'écran" : "en haut de l'écran"), std::string::npos)
      << "the bar stands " << (low ? "low" : "high") << ": " << help;
}

TEST(MousePage, TheBoxShowsTheStreamsStateAndAClickSendsItsNegation) {
  // Both states are needed: with one alone, a box that is always drawn the same way, or an action
  // that always sends the same value, could pass.
  for (bool state : {false, true}) {
    PageRig rig(kMousePage);
    rig.figures.relative_mouse = state;
    rig.pass();
    EXPECT_EQ(rig.recorder().find(DrawKind::Button, texts::keyboard::kRelative)->active, state);
    ASSERT_TRUE(rig.click_button(texts::keyboard::kRelative));
    const auto actions = rig.take();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].get_if<Action::RelativeMouse>()->on, !state);
    // The figure is left as it was, as if the stream had not followed the request. From false, the
    // click asks for true and the box must still be unticked.
    rig.pass();
    EXPECT_EQ(rig.recorder().find(DrawKind::Button, texts::keyboard::kRelative)->active, state) << "no copy kept";
  }
}

// ---- Raccourcis

pc::DisplayList displays(int count, int current) {
  // Builds ids d0, d1 and so on, with `current` as a zero-based index: displays(3, 2) gives d0,
  // d1, d2 with d2 current. Sizes stay unset, which is why the rows of such displays read 0x0.
  pc::DisplayList list;
  for (int i = 0; i < count; ++i) list.add_displays()->set_id("d" + std::to_string(i));
  list.set_current("d" + std::to_string(current));
  return list;
}

TEST(ShortcutsPage, EachRowSendsItsCombination) {
  using K = InputEvent::Key;
  // One row of the page: the host it is shown for, the text of its button, and the exact events of
  // one click.
  struct Case {
    bool mac;
    const char* button;
    std::vector<InputEvent> events;
  };
  // Modifiers go down in the order of the label and come up in reverse, so Ctrl+Maj+Échap ends
  // with Échap, Maj, Ctrl released. A missing release would leave a key held on the host. On a Mac
  // host the letter travels as text between the presses and releases of its modifiers, and
  // Ctrl+Alt+Suppr is one event of its own.
  const Case cases[] = {
      {false, "Win", {K{0x5B, true, true}, K{0x5B, false, true}}},
      {false, "Ctrl+Maj+Échap",
       {K{0x1D, true, false}, K{0x2A, true, false}, K{0x01, true, false}, K{0x01, false, false},
        K{0x2A, false, false}, K{0x1D, false, false}}},
      {false, "Ctrl+Alt+Suppr", {InputEvent::CtrlAltDel{}}},
      {true, "Cmd+Q", {K{0x5B, true, true}, InputEvent::Text{'q'}, K{0x5B, false, true}}},
      {true, "Ctrl+Cmd+Q",
       {K{0x1D, true, false}, K{0x5B, true, true}, InputEvent::Text{'q'}, K{0x5B, false, true},
        K{0x1D, false, false}}},
  };
  for (const Case& c : cases) {
    PageRig rig(kShortcutsPage);
    // Without reported hardware the page shows the rows for a host that is not a Mac.
    if (c.mac) rig.figures.host_hardware.emplace().set_os("macOS 14");
    ASSERT_TRUE(rig.click_button(c.button)) << c.button;
    ASSERT_TRUE(rig.click_button(c.button)) << c.button;
    const auto actions = rig.take();
    ASSERT_EQ(actions.size(), 2u) << "twice, twice sent";
    // The second action is the one compared, so anything the first click left behind would show up
    // in it.
    EXPECT_EQ(actions[1].get_if<Action::Input>()->events, c.events) << c.button;
  }
}

TEST(ShortcutsPage, TheNextDisplayRowNeedsTwoDisplays) {
  PageRig rig(kShortcutsPage);
  EXPECT_FALSE(rig.recorder().find(DrawKind::Button, "Ctrl+Alt+Maj+E")) << "no list";
  rig.figures.displays = displays(1, 0);
  rig.pass();
  EXPECT_FALSE(rig.recorder().find(DrawKind::Button, "Ctrl+Alt+Maj+E")) << "one display";
  // The last of three displays is current, so the next one wraps around: index 2 leads to 0, not
  // to 3.
  rig.figures.displays = displays(3, 2);
  ASSERT_TRUE(rig.click_button("Ctrl+Alt+Maj+E"));
  const auto actions = rig.take();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].get_if<Action::SelectDisplay>()->index, 0u);
}

// ---- Écrans

TEST(ScreensPage, ModesFollowThisScreen) {
  for (bool screen : {false, true}) {
    PageRig rig(kScreensPage);
    rig.figures.displays = displays(1, 0);
    // Room for one more display; without it the add button is greyed, as a later test checks.
    rig.figures.displays->set_can_add(1);
    if (screen) rig.figures.screen = ScreenFigures{2732, 2048, 120};
    // The mode box shows its current choice, so this is both the text to click and the expected
    // default: this screen's own mode when it is known, 1920x1080 at 60 Hz otherwise.
    const char* first = screen ? "Comme cet écran (2732x2048 @ 120\u00A0Hz)" : "1920x1080 @ 60\u00A0Hz";
    ASSERT_TRUE(rig.click_button("Ajouter"));
    ASSERT_TRUE(rig.click_button(first));
    rig.pass();
    size_t entries = 0;
    // Counts the popup layer only, because the page's display rows are selectables as well.
    for (const auto& d : rig.recorder().all(DrawKind::Selectable)) entries += d.layer == render::DrawLayer::Popup;
    EXPECT_EQ(entries, 4u);
    ASSERT_TRUE(rig.click(DrawKind::Selectable, "1280x720 @ 60\u00A0Hz"));
    ASSERT_TRUE(rig.click_button("Ajouter"));
    const auto actions = rig.take();
    ASSERT_EQ(actions.size(), 2u);
    // The first add was clicked before the choice and the second after it, so the two actions
    // carry the default mode and then the picked one, written as width x height @ rate.
    EXPECT_EQ(actions[0].get_if<Action::AddDisplay>()->mode, screen ? "2732x2048@120" : "1920x1080@60");
    EXPECT_EQ(actions[1].get_if<Action::AddDisplay>()->mode, "1280x720@60");
  }
}

// A list opens unseen for one pass while it measures itself, elsewhere than
// where it then shows: a test clicking what that pass recorded would miss.
TEST(ScreensPage, AModeListIsRecordedOnlyWhereItShows) {
  PageRig rig(kScreensPage);
  rig.figures.displays = displays(1, 0);
  rig.figures.displays->set_can_add(1);
  rig.pass();
  rig.pass();
  const auto box = rig.recorder().find(DrawKind::Button, "1920x1080 @ 60\u00A0Hz");
  ASSERT_TRUE(box);
  const std::pair at{box->rect.cx(), box->rect.cy()};
  // Hovers first with the button up, so that the next pass is a press on a box already under the
  // pointer.
  rig.pass(at);
  std::vector<std::vector<render::RectPt>> passes;
  // One pass with the button down, then three with it up: enough to see the list open, measure
  // itself and settle.
  for (bool down : {true, false, false, false}) {
    rig.pass(at, down);
    EXPECT_TRUE(rig.recorder().find(DrawKind::Button, "1920x1080 @ 60\u00A0Hz")) << "the box, under its list";
    // An entry is added even when the list records nothing, so the index is the pass number.
    auto& entries = passes.emplace_back();
    for (const auto& d : rig.recorder().all(DrawKind::Selectable))
      if (d.layer == render::DrawLayer::Popup) entries.push_back(d.rect);
  }
  // Without this, a list that never opened would leave only empty passes and the loop below would
  // check nothing.
  ASSERT_EQ(passes.back().size(), 4u) << "the list shows";
  // An empty pass is accepted, as the list may be measuring itself. A pass that did record entries
  // must have them exactly where the last pass has them.
  for (size_t i = 0; i + 1 < passes.size(); ++i)
    if (!passes[i].empty()) {
      EXPECT_EQ(passes[i], passes.back()) << "pass " << i;
    }
}

TEST(ScreensPage, WithoutRoomAddIsGreyedAndTheCurrentRadioSendsNothing) {
  PageRig rig(kScreensPage);
  EXPECT_TRUE(shows(rig, "Liste des écrans du host pas encore reçue."));
  // Two displays, but `can_add` stays unset, so there is no room for another.
  rig.figures.displays = displays(2, 0);
  // The click succeeds because the greyed button is still drawn and found; that it asks for
  // nothing is checked after the next click, on the current display.
  ASSERT_TRUE(rig.click_button("Ajouter"));
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "1 · 0x0"));
  EXPECT_TRUE(rig.take().empty());
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "2 · 0x0"));
  const auto actions = rig.take();
  ASSERT_EQ(actions.size(), 1u);
  // Rows are numbered from 1 and actions from 0, so row 2 is index 1.
  EXPECT_EQ(actions[0].get_if<Action::SelectDisplay>()->index, 1u);
}

// ---- Host

TEST(HostPage, HardwareAndTechnologies) {
  PageRig rig(kHostPage);
  rig.figures.host_name = "atelier";
  rig.pass();
  EXPECT_TRUE(shows(rig, "Host : atelier"));
  EXPECT_TRUE(shows(rig, "Matériel inconnu (host d'une version antérieure)"));
  EXPECT_FALSE(shows(rig, "Technos du flux en cours"));

  struct Ram {
    uint64_t mb;
    const char* text;
  };
  // Below 1024 the amount stays in Mo. From there it is divided by 1024 and rounded: 32768 gives
  // 32, and 1536 gives 1.5, shown as 2.
  for (const Ram r : {Ram{1023, "1023\u00A0Mo de RAM"}, Ram{32768, "32\u00A0Go de RAM"}, Ram{1536, "2\u00A0Go de RAM"}}) {
    // Replaces the hardware of the previous turn, so GPUs and encoders do not pile up from one
    // case to the next.
    auto& hw = rig.figures.host_hardware.emplace();
    hw.set_cpu("Ryzen 9");
    hw.set_cpu_threads(24);
    hw.set_ram_mb(r.mb);
    auto* gpu = hw.add_gpus();
    gpu->set_name("RTX");
    gpu->add_encoders("H.265");
    gpu->add_encoders("AV1");
    // In lower case on purpose for the check below: the name does not match H.264, whose line
    // keeps its dash while the other two are ticked.
    gpu->add_encoders("h.264");
    rig.pass();
    EXPECT_TRUE(shows(rig, r.text)) << r.text;
    EXPECT_TRUE(shows(rig, "Ryzen 9 · 24 threads"));
    EXPECT_FALSE(shows(rig, "Système")) << "no system named";
    EXPECT_TRUE(shows(rig, "— H.264"));
    EXPECT_TRUE(shows(rig, "✔ H.265"));
    EXPECT_TRUE(shows(rig, "✔ AV1"));
    EXPECT_TRUE(shows(rig, "— Décodage matériel")) << "no decoder yet";
    EXPECT_FALSE(shows(rig, "Décodeur de ce PC : "));
  }
  rig.figures.decoder = DecoderFigures{"h264_vaapi", true};
  rig.figures.encoder = "NVENC H.265";
  // Only the host's side is set. The device's own decoding of 4:4:4 is left off, and the page must
  // name this PC as the reason.
  rig.figures.chroma444_available = true;
  rig.pass();
  EXPECT_TRUE(shows(rig, "✔ Décodage matériel"));
  EXPECT_TRUE(shows(rig, "✔ Encodage matériel"));
  EXPECT_TRUE(shows(rig, "Décodeur de ce PC : h264_vaapi"));
  EXPECT_TRUE(shows(rig, "Encodeur : NVENC H.265"));
  EXPECT_TRUE(shows(rig, "4:4:4 : le GPU de ce PC ne le décode pas"));
}

TEST(HostPage, TextsOfAMegabyteShowTheirStartCutAndDrawAsAFewLines) {
  // What a host may report: words and line breaks, a megabyte of them.
  std::string long_text;
  while (long_text.size() < (1u << 20)) long_text += "réponse très longue du host\n";
  PageRig rig(kHostPage);
  rig.figures.host_name = long_text;
  auto& hw = rig.figures.host_hardware.emplace();
  hw.set_cpu(long_text);
  hw.set_os(long_text);
  hw.add_gpus()->set_name(long_text);
  rig.pass();
  const RunOutput out = rig.pass();
  size_t vertices = 0;
  // Sums the draw lists of the whole frame, so text laid out but hidden elsewhere would count too.
  for (const auto& list : out.frame.lists) vertices += size_t(list->VtxBuffer.Size);
  EXPECT_LT(vertices, 65536u);
  int cut = 0;
  for (const auto& text : rig.recorder().all(render::DrawKind::Text)) {
    if (text.text.find("réponse très longue") == std::string::npos) continue;
    EXPECT_TRUE(text.text.ends_with("…")) << text.text.size() << " bytes shown";
    // The limit is in bytes, not characters: in UTF-8 an accented letter takes two and the
    // ellipsis three.
    EXPECT_LE(text.text.size(), 3 * 400u);
    ++cut;
  }
  // Four fields were given the long text and each must appear once; a missing one would otherwise
  // escape the checks in the loop.
  EXPECT_EQ(cut, 4) << "the name, the processor, the system and the GPU";
}

// ---- Debug

TEST(DebugPage, CountersTheirLossRateAndTheSummary) {
  PageRig rig(kDebugPage);
  EXPECT_TRUE(shows(rig, "Pas encore de mesures"));
  StatsFigures stats;
  // Gives each counter its own number, so that finding a number on the page identifies its
  // counter.
  for (size_t i = 0; i < kCounters; ++i) {
    stats.last[i] = 1000 + i;
    stats.totals[i] = 50'000 + i;
  }
  // The first three counters feed the loss rate: 15 + 5 out of 980 + 15 + 5 is 20 out of 1000,
  // shown as 2,0 %.
  stats.last[0] = 980;
  stats.last[1] = 15;
  stats.last[2] = 5;
  // Totals of zero leave nothing to divide by, and the page must show 0 % instead.
  stats.totals[0] = stats.totals[1] = stats.totals[2] = 0;
  // Each value is chosen to show its rounding: 59.6 becomes 60, 24.56 becomes 24,6, 8.04 becomes
  // 8,0 and 2.26 becomes 2,3. The latency is left unset and shows as a dash.
  stats.fps = 59.6;
  stats.mbps = 24.56;
  stats.rtt_ms = 8.04;
  stats.decode_ms = 2.26;
  rig.figures.stats = stats;
  rig.figures.decoder = DecoderFigures{"h264", false};
  rig.figures.display_summary = "a · b · c · d";
  rig.pass();
  EXPECT_FALSE(shows(rig, "Pas encore de mesures"));
  EXPECT_TRUE(shows(rig, "2,0\u00A0%"));
  EXPECT_TRUE(shows(rig, "0\u00A0%")) << "no packet in total";
  EXPECT_TRUE(shows(rig, "h264 (logiciel)"));
  EXPECT_TRUE(shows(rig, "60\u00A0img/s · 24,6\u00A0Mbit/s · RTT 8,0\u00A0ms · latence — · décodage 2,3\u00A0ms"));
  EXPECT_TRUE(shows(rig, "normal"));
  // The summary is cut at its middle dots and each part is a text of its own.
  for (const char* part : {"a", "b", "c", "d"}) EXPECT_TRUE(shows(rig, part)) << part;
  // Starts at 3 because the first three counters were overwritten above.
  for (size_t i = 3; i < kCounters; ++i) {
    EXPECT_TRUE(shows(rig, std::to_string(1000 + i))) << i;
    EXPECT_TRUE(shows(rig, std::to_string(50'000 + i))) << i;
  }
}

TEST(DebugPage, SettingsAreAskedOfTheStreamAndShownAsItKeepsThem) {
  test_support::TempHome home("varnel-debug-page");
  PageRig rig(kDebugPage);
  // The settings as the stream holds them, both different from what the drag will ask for.
  rig.figures.loss_pct = 20;
  rig.figures.burst_len = 7;
  rig.pass();
  rig.pass();
  EXPECT_TRUE(rig.take().empty()) << "drawing alone asks for nothing";

  const auto loss = rig.recorder().find(DrawKind::Button, "Perte simulée");
  ASSERT_TRUE(loss);
  // From just inside the left edge to 100 points past the right one, so the request must stop at
  // the slider's maximum of 50.
  rig.drag({loss->rect.x0 + 3, loss->rect.cy()}, {loss->rect.x1 + 100, loss->rect.cy()}, [] {});
  auto actions = rig.take();
  // A drag may send several requests on its way; only the last one, where the pointer ended, is
  // checked.
  ASSERT_FALSE(actions.empty());
  const auto* sim = actions.back().get_if<Action::LossSim>();
  ASSERT_TRUE(sim);
  EXPECT_EQ(sim->loss_pct, 50);
  EXPECT_EQ(sim->burst_len, 7) << "the other slider as the stream keeps it";
  EXPECT_TRUE(sim->decode_partial);

  ASSERT_TRUE(rig.click_button("décoder les tranches reçues"));
  actions = rig.take();
  ASSERT_EQ(actions.size(), 1u);
  sim = actions[0].get_if<Action::LossSim>();
  ASSERT_TRUE(sim);
  EXPECT_FALSE(sim->decode_partial);
  // The drag asked for 50, but the figures still say 20, so the next request starts again from the
  // stream's value and not from the last one asked.
  EXPECT_EQ(sim->loss_pct, 20);
  // Unlike the two simulated figures, which come from the stream, this choice is kept in the
  // prefs.
  EXPECT_FALSE(load_prefs().decode_partial) << "saved";

  ASSERT_TRUE(rig.click_button("Demander"));
  ASSERT_TRUE(rig.click_button("Lancer les essais automatiques"));
  actions = rig.take();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_TRUE(actions[0].is<Action::Keyframe>());
  EXPECT_TRUE(actions[1].is<Action::Bench>());
}

}  // namespace
}  // namespace varnel::overlay::test
