// The macro bar and the macro page's list in the overlay's frame: what the
// bar shows, what its buttons send (releases before presses, one input
// action per frame), recording, the panel's place and bounds, repaint
// wishes, and names that look like formats or identifiers.
#include <gtest/gtest.h>

#include "macros/model.h"
#include "overlay/macros/macro_rig.h"

namespace varnel::overlay::test {
namespace {

using input::InputEvent;
using input::PadState;
using macros::Input;
using macros::Step;
using render::DrawKind;

const Input kA{Input::Key{0x1E, false}};
const Input kB{Input::Key{0x30, false}};
const Input kPadA{Input::Pad{0x1000}};
constexpr uint8_t kSlot = macros::kPlaceholderSlot;

// Holds its inputs, then waits a second.
macros::Macro holding(std::string name, std::vector<Input> inputs, uint32_t wait_ms = 1000) {
  macros::Macro m{std::move(name), {}};
  for (const Input& input : inputs) m.steps.push_back(Step{Step::Down{input}});
  m.steps.push_back(Step{Step::Wait{wait_ms}});
  return m;
}

std::vector<InputEvent> inputs_of(const Actions& actions) {
  std::vector<InputEvent> out;
  for (const auto& a : actions)
    if (const auto* in = a.get_if<Action::Input>()) out.insert(out.end(), in->events.begin(), in->events.end());
  return out;
}

TEST(MacroBar, WithAnEmptyListOffersToCreateAndRecordAndSitsAtTheTopCentre) {
  MacroRig rig;
  rig.overlay().macro_bar_shown = true;
  rig.pass();
  rig.pass();
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Aucune macro"));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Button, "Créer…"));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Selectable, "enregistrer"));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Selectable, "fermer"));
  EXPECT_FALSE(rig.recorder().find(DrawKind::Button, "macro-choix"));
  const auto panel = rig.recorder().find(DrawKind::Window, "##barre-macros");
  ASSERT_TRUE(panel);
  EXPECT_FLOAT_EQ(panel->rect.y0, 8);
  EXPECT_NEAR(panel->rect.cx(), 512, 0.5);
  EXPECT_EQ(panel->colour, (render::Rgba{8, 12, 16, 210}));
  EXPECT_EQ(rig.overlay().macro_bar_bounds, panel->rect.grown(24));
  EXPECT_TRUE(std::ranges::count(rig.overlay().occupied, panel->rect.grown(2)));
  const auto record = rig.recorder().find(DrawKind::Selectable, "enregistrer");
  EXPECT_FLOAT_EQ(record->rect.width(), 40);
  EXPECT_FLOAT_EQ(record->rect.height(), 34);
  EXPECT_EQ(record->colour, (render::Rgba{229, 72, 77, 255}));

  ASSERT_TRUE(rig.click_button_text("Créer…"));
  EXPECT_TRUE(rig.overlay().menu_open);
  EXPECT_EQ(rig.overlay().page, kMacrosPage);
  EXPECT_FALSE(rig.overlay().narrow_list);

  rig.overlay().macro_bar_shown = false;
  rig.pass();
  EXPECT_FALSE(rig.overlay().macro_bar_bounds);
}

TEST(MacroBar, PlayPausePlayPressesReleasesAndPressesAgain) {
  MacroRig rig;
  rig.overlay().macros().list = {holding("Tir", {kA, kPadA})};
  rig.overlay().macro_bar_shown = true;
  rig.pass();
  rig.pass();
  const auto stop = [&] { return *rig.recorder().find(DrawKind::Selectable, "arreter"); };
  const auto loop = [&] { return *rig.recorder().find(DrawKind::Selectable, "boucle"); };
  EXPECT_NE(stop().colour, loop().colour) << "stop is disabled while stopped";
  // A disabled button still has its hover text.
  rig.pass(std::pair{stop().rect.cx(), stop().rect.cy()});
  rig.pass(std::pair{stop().rect.cx(), stop().rect.cy()}, false, std::chrono::milliseconds(1000));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Arrêter"));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Arrêtée"));

  const std::vector<InputEvent> presses{InputEvent::Key{0x1E, true, false},
                                        InputEvent::Pad{kSlot, PadState{.buttons = 0x1000}}};
  const std::vector<InputEvent> releases{InputEvent::Key{0x1E, false, false}, InputEvent::Pad{kSlot, PadState{}}};
  ASSERT_TRUE(rig.click_selectable("lecture"));
  EXPECT_EQ(rig.input_events(), presses);
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Lecture"));
  EXPECT_EQ(stop().colour, loop().colour) << "stop is enabled while playing";
  EXPECT_TRUE(rig.overlay().macro_playing);

  rig.actions.clear();
  ASSERT_TRUE(rig.click_selectable("lecture"));
  EXPECT_EQ(rig.input_events(), releases);
  EXPECT_EQ(rig.input_actions(), 1u);
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "En pause"));
  EXPECT_EQ(stop().colour, loop().colour) << "stop is enabled while paused";

  rig.actions.clear();
  ASSERT_TRUE(rig.click_selectable("lecture"));
  EXPECT_EQ(rig.input_events(), presses);

  rig.actions.clear();
  ASSERT_TRUE(rig.click_selectable("arreter"));
  EXPECT_EQ(rig.input_events(), releases);
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Arrêtée"));
  ASSERT_TRUE(rig.overlay().macros().player) << "the player stays after Stop";
}

TEST(MacroBar, TheProgressBarFillsWithThePlayedShareAndRepaintsEvery100Ms) {
  MacroRig rig;
  rig.overlay().macros().list = {holding("Tir", {kA})};
  rig.overlay().macro_bar_shown = true;
  ASSERT_TRUE(rig.click_selectable("lecture"));
  const auto out = rig.pass(std::nullopt, false, std::chrono::milliseconds(300));
  const auto& player = *rig.overlay().macros().player;
  const float progress = float(player.played_ms(rig.clock.now())) / float(player.length_ms());
  ASSERT_GT(progress, 0.3f);
  const auto back = rig.recorder().find(DrawKind::Fill, "progression");
  const auto done = rig.recorder().find(DrawKind::Fill, "progression-faite");
  ASSERT_TRUE(back && done);
  EXPECT_FLOAT_EQ(back->rect.width(), 90);
  EXPECT_FLOAT_EQ(back->rect.height(), 3);
  EXPECT_NEAR(done->rect.width(), progress * 90, 1);
  EXPECT_EQ(done->colour, (render::Rgba{61, 139, 255, 255}));
  EXPECT_EQ(out.repaint_at, rig.clock.now() + std::chrono::milliseconds(100));
}

TEST(MacroBar, ALoopingMacroShowsItsTurn) {
  MacroRig rig;
  rig.overlay().macros().list = {holding("Tir", {kA}, 100)};
  rig.overlay().macro_bar_shown = true;
  ASSERT_TRUE(rig.click_selectable("boucle"));
  EXPECT_TRUE(rig.overlay().macros().loop);
  EXPECT_TRUE(rig.recorder().find(DrawKind::Selectable, "boucle")->active);
  EXPECT_EQ(rig.recorder().find(DrawKind::Selectable, "boucle")->colour, (render::Rgba{255, 255, 255, 255}))
      << "a selected icon is white";
  ASSERT_TRUE(rig.click_selectable("lecture"));
  rig.pass(std::nullopt, false, std::chrono::milliseconds(150));
  (void)rig.overlay().play_macros(rig.clock.now());
  rig.pass();
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Lecture, tour 2"));
}

TEST(MacroBar, ChoosingAnotherMacroReleasesWhatThePlayingOneHolds) {
  MacroRig rig;
  rig.overlay().macros().list = {holding("Un", {kA}), holding("Deux", {kB})};
  rig.overlay().macro_bar_shown = true;
  ASSERT_TRUE(rig.click_selectable("lecture"));
  rig.actions.clear();
  ASSERT_TRUE(rig.click_button_text("macro-choix"));
  EXPECT_FLOAT_EQ(rig.recorder().find(DrawKind::Button, "macro-choix")->rect.width(), 150);
  ASSERT_TRUE(rig.click_selectable("Deux"));
  EXPECT_EQ(rig.input_events(), (std::vector<InputEvent>{InputEvent::Key{0x1E, false, false}}));
  EXPECT_EQ(rig.input_actions(), 1u);
  EXPECT_EQ(rig.overlay().macros().selected, 1u);
  EXPECT_FALSE(rig.overlay().macros().player);
}

TEST(MacroBar, StartingAMacroReleasesTheOtherFirstInOneAction) {
  MacroRig rig;
  rig.overlay().macros().list = {holding("Un", {kA}), holding("Deux", {kB})};
  Actions first;
  rig.overlay().start_macro(0, first);
  EXPECT_EQ(inputs_of(first), (std::vector<InputEvent>{InputEvent::Key{0x1E, true, false}}));
  EXPECT_TRUE(rig.overlay().macro_bar_shown);
  Actions second;
  rig.overlay().start_macro(1, second);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(inputs_of(second),
            (std::vector<InputEvent>{InputEvent::Key{0x1E, false, false}, InputEvent::Key{0x30, true, false}}));
  EXPECT_EQ(rig.overlay().macros().selected, 1u);
  Actions none;
  rig.overlay().start_macro(7, none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(rig.overlay().macros().player->name(), "Deux");
}

TEST(MacroBar, RecordingShowsItsTimeAndCountThenKeepsOrDiscards) {
  MacroRig rig;
  rig.overlay().macros().list = {holding("Un", {kA})};
  rig.overlay().macro_bar_shown = true;
  ASSERT_TRUE(rig.click_selectable("enregistrer"));
  ASSERT_TRUE(rig.overlay().macros().recorder);
  const auto start = rig.overlay().macros().recorder->start();
  rig.overlay().macro_record({InputEvent::Key{0x1E, true, false}}, start + std::chrono::milliseconds(100));
  rig.overlay().macro_record({InputEvent::Key{0x1E, false, false}}, start + std::chrono::milliseconds(200));
  rig.overlay().macro_record({InputEvent::Pad{0, PadState{.buttons = 0x1000}}}, start + std::chrono::milliseconds(300));
  rig.overlay().macro_record({InputEvent::Pad{0, PadState{}}}, start + std::chrono::milliseconds(700));
  rig.clock.advance(start + std::chrono::milliseconds(2000) - rig.clock.now() - std::chrono::milliseconds(16));
  const auto out = rig.pass();
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Enregistrement"));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "0:02, 4 actions"));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Circle, "point-enregistrement"));
  EXPECT_FALSE(rig.recorder().find(DrawKind::Selectable, "fermer")) << "only the recording controls";
  EXPECT_EQ(out.repaint_at, rig.clock.now() + std::chrono::milliseconds(250));

  // Hiding the bar from the handle bar leaves the recorder running.
  rig.overlay().macro_bar_shown = false;
  rig.pass();
  ASSERT_TRUE(rig.overlay().macros().recorder);
  rig.overlay().macro_bar_shown = true;

  ASSERT_TRUE(rig.click_selectable("garder"));
  EXPECT_FALSE(rig.overlay().macros().recorder);
  ASSERT_EQ(rig.overlay().macro_list().size(), 2u);
  EXPECT_EQ(rig.overlay().macro_list()[1].name, "Enregistrement 1");
  EXPECT_EQ(rig.overlay().macros().selected, 1u);
  const auto saved = macros::read_saved();
  EXPECT_EQ(saved.macros, rig.overlay().macro_list());
  EXPECT_TRUE(saved.sync.dirty);

  ASSERT_TRUE(rig.click_selectable("enregistrer"));
  rig.overlay().macro_record({InputEvent::Key{0x1E, true, false}}, rig.clock.now());
  ASSERT_TRUE(rig.click_selectable("abandonner"));
  EXPECT_FALSE(rig.overlay().macros().recorder);
  EXPECT_EQ(rig.overlay().macro_list().size(), 2u);

  ASSERT_TRUE(rig.click_selectable("fermer"));
  EXPECT_FALSE(rig.overlay().macro_bar_shown);
  EXPECT_EQ(rig.overlay().macro_list().size(), 2u);
}

TEST(MacroBar, RecordingStopsThePlayingMacroAndCloseStopsItAndHidesTheBar) {
  MacroRig rig;
  rig.overlay().macros().list = {holding("Un", {kA})};
  rig.overlay().macro_bar_shown = true;
  ASSERT_TRUE(rig.click_selectable("lecture"));
  rig.actions.clear();
  ASSERT_TRUE(rig.click_selectable("enregistrer"));
  EXPECT_EQ(rig.input_events(), (std::vector<InputEvent>{InputEvent::Key{0x1E, false, false}}));
  EXPECT_FALSE(rig.overlay().macros().player);
  ASSERT_TRUE(rig.click_selectable("abandonner"));
  ASSERT_TRUE(rig.click_selectable("lecture"));
  rig.actions.clear();
  ASSERT_TRUE(rig.click_selectable("fermer"));
  EXPECT_EQ(rig.input_events(), (std::vector<InputEvent>{InputEvent::Key{0x1E, false, false}}));
  EXPECT_FALSE(rig.overlay().macros().player);
  EXPECT_FALSE(rig.overlay().macro_bar_shown);
}

TEST(MacroPage, ListsMacrosAndLaunchesCopiesAndDeletesThem) {
  MacroRig rig;
  rig.overlay().macros().list = {holding("Tir", {kA}), {"Vide", {}}, {"Tir (copie)", {}}};
  rig.open_page();
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Tir"));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "2 étapes, 1\u00A0s"));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "0 étape, 0\u00A0ms"));

  ASSERT_TRUE(rig.click_button_text("Lancer", 1));
  EXPECT_FALSE(rig.overlay().macros().player) << "Lancer is disabled without steps";

  ASSERT_TRUE(rig.click_button_text("Copier", 0));
  std::vector<std::string> names;
  for (const auto& m : rig.overlay().macro_list()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Tir", "Tir (copie)", "Vide", "Tir (copie)"}));
  EXPECT_EQ(macros::read_saved().macros, rig.overlay().macro_list());

  ASSERT_TRUE(rig.click_button_text("Lancer", 0));
  EXPECT_FALSE(rig.overlay().menu_open);
  EXPECT_TRUE(rig.overlay().macro_bar_shown);
  EXPECT_EQ(rig.input_events(), (std::vector<InputEvent>{InputEvent::Key{0x1E, true, false}}));

  rig.actions.clear();
  rig.open_page();
  ASSERT_TRUE(rig.click_button_text("Supprimer", 0));
  EXPECT_EQ(rig.input_events(), (std::vector<InputEvent>{InputEvent::Key{0x1E, false, false}}))
      << "deleting the playing macro releases what it holds";
  EXPECT_EQ(rig.input_actions(), 1u);
  EXPECT_FALSE(rig.overlay().macros().player);
  EXPECT_EQ(rig.overlay().macro_list().size(), 3u);
  EXPECT_EQ(macros::read_saved().macros, rig.overlay().macro_list());
}

// Macros the file does not hold are said on the page and in the bar, with
// what comes of it: a write the writer tries again, or a list only the
// user can make fit.
TEST(MacroPage, MacrosTheFileDoesNotHoldAreSaidWithWhatComesOfIt) {
  struct Case {
    macros::SaveFailure failure;
    std::string shown;
  };
  const std::string full = "macros non enregistrées : écriture de macros.json : plus de place sur le disque";
  const std::string too_large = "macros non enregistrées : macros.json dépasserait 16777216 octets";
  for (const Case& c : {Case{{full, true}, full + ". Les macros restent ici et l'écriture sera retentée."},
                        Case{{too_large, false}, too_large + ". Les macros restent ici, mais ne seront enregistrées "
                                                             "qu'une fois la liste allégée : supprimez des macros ou "
                                                             "des étapes."},
                        Case{{too_large, false, false},
                             too_large + ". Les macros restent ici jusqu'à la fermeture, où elles seront perdues si la "
                                         "liste n'est pas allégée d'ici là : supprimez des macros ou des étapes."}}) {
    SCOPED_TRACE(c.shown);
    MacroRig rig;
    rig.overlay().macros().list = {holding("Tir", {kA})};
    rig.overlay().macros().save_failure = c.failure;
    rig.open_page();
    EXPECT_TRUE(rig.recorder().find(DrawKind::Text, c.shown));
    rig.overlay().menu_open = false;
    rig.overlay().macro_bar_shown = true;
    rig.pass();
    rig.pass();
    EXPECT_TRUE(rig.recorder().find(DrawKind::Text, c.shown));
  }
}

TEST(MacroPage, TheLoopCheckboxIsTheBarsToggle) {
  MacroRig rig;
  rig.open_page();
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Aucune macro pour l'instant."));
  ASSERT_TRUE(rig.click_button_text("Lire en boucle"));
  EXPECT_TRUE(rig.overlay().macros().loop);
}

TEST(MacroNames, NamesLikeFormatsOrIdentifiersShowAsTypedAndDoNotCollide) {
  MacroRig rig;
  const std::string odd = "100%s ##x";
  rig.overlay().macros().list = {holding(odd, {kA}), holding(odd, {kB}), holding("%n%n%n", {kA})};
  rig.overlay().macro_bar_shown = true;
  rig.open_page();
  EXPECT_EQ(std::ranges::count_if(rig.recorder().all(DrawKind::Text), [&](const auto& d) { return d.text == odd; }),
            2);
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "%n%n%n"));
  rig.overlay().menu_open = false;
  ASSERT_TRUE(rig.click_button_text("macro-choix"));
  EXPECT_EQ(
      std::ranges::count_if(rig.recorder().all(DrawKind::Selectable), [&](const auto& d) { return d.text == odd; }), 2);
  ASSERT_TRUE(rig.click_selectable(odd, 1));
  EXPECT_EQ(rig.overlay().macros().selected, 1u) << "the second of two equal names";

  rig.overlay().macros().editor =
      macros::EditState{macros::EditState::Existing{0}, 0, odd, rig.overlay().macro_list()[0].steps};
  rig.open_page();
  ASSERT_TRUE(rig.click_button_text("Enregistrer"));
  EXPECT_EQ(rig.overlay().macro_list()[0].name, odd);
}

}  // namespace
}  // namespace varnel::overlay::test

namespace varnel::overlay::test {
namespace {

TEST(MacroBar, APlayerOfAnotherNameShowsStoppedAndPlayReleasesItAndStartsTheSelected) {
  MacroRig rig;
  rig.overlay().macros().list = {holding("Ancienne", {kA})};
  Actions ignored;
  rig.overlay().start_macro(0, ignored);
  rig.overlay().macros().list[0] = holding("Renommée", {kB});
  rig.pass();
  rig.pass();
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Arrêtée"));
  ASSERT_TRUE(rig.click_selectable("lecture"));
  EXPECT_EQ(rig.input_events(),
            (std::vector<InputEvent>{InputEvent::Key{0x1E, false, false}, InputEvent::Key{0x30, true, false}}));
  EXPECT_EQ(rig.input_actions(), 1u);
  EXPECT_EQ(rig.overlay().macros().player->name(), "Renommée");
}

TEST(MacroBar, ASelectedIndexPastTheEndShowsTheLastMacro) {
  MacroRig rig;
  rig.overlay().macros().list = {holding("Un", {kA}), holding("Deux", {kB})};
  rig.overlay().macros().selected = 5;
  rig.overlay().macro_bar_shown = true;
  rig.pass();
  EXPECT_EQ(rig.overlay().macros().selected, 1u);
}

TEST(MacroBar, TheRecordingStatusStandsLevelWithItsWord) {
  MacroRig rig;
  rig.overlay().macro_bar_shown = true;
  rig.overlay().macros().recorder.emplace(rig.clock.now());
  rig.pass();
  rig.pass();
  const auto word = rig.recorder().find(DrawKind::Text, "Enregistrement");
  const auto status = rig.recorder().find(DrawKind::Text, "0:00, 0 action");
  ASSERT_TRUE(word && status);
  EXPECT_FLOAT_EQ(status->rect.y0, word->rect.y0);
  EXPECT_GT(status->rect.x0, word->rect.x1) << "after it on the line";
}

}  // namespace
}  // namespace varnel::overlay::test
