// The macro page's editor driven by clicks: moving and removing steps,
// switching kinds, the input editor's choices, saving, cancelling and
// trying, the name field and the device keyboard, and lists that arrive
// from the synchronisation while the editor is open.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "macros/model.h"
#include "macros/on_disk.h"
#include "overlay/macro_names.h"
#include "overlay/macros/macro_rig.h"
#include "support/eventually.h"

namespace varnel::overlay::test {
namespace {

using macros::EditState;
using macros::Input;
using macros::Step;
using render::DrawKind;

const Input kA{Input::Key{0x1E, false}};
Step wait(uint32_t ms) { return Step{Step::Wait{ms}}; }

TEST(MacroEditor, EditsDoWhatTheirTableSays) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::optional<size_t> expanded;
    std::vector<std::pair<std::string, int>> clicks;  // selectables, by text and rank
    std::vector<Step> want_steps;
    std::optional<size_t> want_expanded;
  };
  const Input left_up{Input::Stick{false, 0, 100}};
  const std::vector<Case> cases = {
      {"moving the unfolded step up",
       {wait(100), wait(200), wait(300)},
       2,
       {{"monter", 2}},
       {wait(100), wait(300), wait(200)},
       1},
      {"moving the step above the unfolded one down",
       {wait(100), wait(200), wait(300)},
       1,
       {{"descendre", 0}},
       {wait(200), wait(100), wait(300)},
       0},
      {"removing a step above the unfolded one",
       {wait(100), wait(200), wait(300)},
       2,
       {{"retirer", 0}},
       {wait(200), wait(300)},
       1},
      {"removing the unfolded step", {wait(100), wait(200)}, 1, {{"retirer", 1}}, {wait(100)}, std::nullopt},
      {"folding the unfolded step", {wait(100)}, 0, {{"Pause 100\u00A0ms", -1}}, {wait(100)}, std::nullopt},
      {"a wait made a press", {wait(100)}, 0, {{"Appui", -1}}, {Step{Step::Key{macros::kSpace, 0, 0}}}, 0},
      {"a held key with Ctrl made a press, then a hold",
       {Step{Step::Key{kA, 1, 300}}},
       0,
       {{"Enfoncer", -1}, {"Maintien", -1}},
       {Step{Step::Key{kA, 0, 1000}}},
       0},
      {"a wait outside the slider's range stays as it is", {wait(0), wait(700000)}, 0, {}, {wait(0), wait(700000)}, 0},
      {"a key made a wait", {Step{Step::Key{kA, 0, 0}}}, 0, {{"Pause", -1}}, {wait(500)}, 0},
      {"Manette then Clavier gives Space",
       {Step{Step::Key{kA, 0, 0}}},
       0,
       {{"Manette", -1}, {"Clavier", -1}},
       {Step{Step::Key{macros::kSpace, 0, 0}}},
       0},
      {"Souris gives the left button",
       {Step{Step::Down{kA}}},
       0,
       {{"Souris", -1}},
       {Step{Step::Down{Input{Input::Mouse{1}}}}},
       0},
      {"the stick grid sets x and y",
       {Step{Step::Down{left_up}}},
       0,
       {{"direction20", -1}},
       {Step{Step::Down{Input{Input::Stick{false, 100, -100}}}}},
       0},
      {"the modifier buttons flip their bits",
       {Step{Step::Key{kA, 0, 0}}},
       0,
       {{"Ctrl", -1}, {"Win", -1}, {"Ctrl", -1}},
       {Step{Step::Key{kA, macros::mods::kWin, 0}}},
       0},
  };
  for (const Case& c : cases) {
    MacroRig rig;
    rig.overlay().macros().editor = EditState{EditState::New{}, c.expanded, "m", c.steps};
    rig.open_page();
    for (const auto& [text, rank] : c.clicks) ASSERT_TRUE(rig.click_selectable(text, rank)) << c.what << ": " << text;
    ASSERT_TRUE(rig.overlay().macros().editor) << c.what;
    EXPECT_EQ(rig.overlay().macros().editor->steps, c.want_steps) << c.what;
    EXPECT_EQ(rig.overlay().macros().editor->expanded, c.want_expanded) << c.what;
  }
}

TEST(MacroEditor, TheAddButtonsTakeTheLastInputAndUnfoldTheNewStep) {
  MacroRig rig;
  rig.open_page();
  ASSERT_TRUE(rig.click_button_text("+ Nouvelle macro"));
  ASSERT_TRUE(rig.overlay().macros().editor);
  EXPECT_EQ(rig.overlay().macros().editor->name, "Macro 1");
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Ajoutez une première étape."));
  ASSERT_TRUE(rig.click_button_text("+ Maintien"));
  ASSERT_TRUE(rig.click_button_text("+ Pause"));
  rig.overlay().macros().editor->steps.push_back(Step{Step::Up{kA}});
  ASSERT_TRUE(rig.click_button_text("+ Appui"));
  const auto& edit = *rig.overlay().macros().editor;
  EXPECT_EQ(edit.steps, (std::vector<Step>{Step{Step::Key{macros::kSpace, 0, 1000}}, wait(500), Step{Step::Up{kA}},
                                           Step{Step::Key{kA, 0, 0}}}));
  EXPECT_EQ(edit.expanded, 3u);
  EXPECT_TRUE(rig.recorder().find(
      DrawKind::Text, "Durée d'un tour : 1,59\u00A0s (appui bref : 50\u00A0ms, puis 20\u00A0ms avant l'étape suivante)."));
}

TEST(MacroEditor, SavingTrimsABlankNameToMacroAndReplacesOrAppends) {
  struct Case {
    const char* what;
    EditState::Existing target;
    std::string name;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{"blank", {0}, "   ", {"Macro"}}, Case{"trimmed", {0}, "  Tir ", {"Tir"}},
                        Case{"gone from the list", {5}, "Neuve", {"Vieille", "Neuve"}}}) {
    MacroRig rig;
    rig.overlay().macros().list = {{"Vieille", {wait(10)}}};
    rig.overlay().macros().editor = EditState{c.target, std::nullopt, c.name, {}};
    rig.open_page();
    ASSERT_TRUE(rig.click_button_text("Enregistrer")) << c.what;
    EXPECT_FALSE(rig.overlay().macros().editor) << c.what;
    std::vector<std::string> names;
    for (const auto& m : macros::read_saved().macros) names.push_back(m.name);
    EXPECT_EQ(names, c.want) << c.what;
    EXPECT_EQ(rig.overlay().macro_list().back().steps.empty(), true) << c.what << ": a macro without steps is stored";
    EXPECT_TRUE(macros::read_saved().sync.dirty);
  }
}

TEST(MacroEditor, CancelSavesNothingAndTryingSavesThenStarts) {
  MacroRig rig;
  rig.overlay().macros().list = {{"Vieille", {wait(10)}}};
  rig.overlay().macros().editor = EditState{EditState::Existing{0}, std::nullopt, "Autre", {wait(20)}};
  rig.open_page();
  ASSERT_TRUE(rig.click_button_text("Annuler"));
  EXPECT_FALSE(rig.overlay().macros().editor);
  EXPECT_EQ(rig.overlay().macro_list(), (macros::MacroList{{"Vieille", {wait(10)}}}));
  EXPECT_TRUE(macros::read_saved().macros.empty()) << "nothing written";

  rig.overlay().macros().editor = EditState{EditState::New{}, std::nullopt, "Essai", {}};
  rig.pass();
  rig.pass();
  ASSERT_TRUE(rig.recorder().find(DrawKind::Button, "Essayer"));
  ASSERT_TRUE(rig.click_button_text("Essayer"));
  EXPECT_TRUE(rig.overlay().macros().editor) << "Essayer is disabled without steps";
  rig.overlay().macros().editor->steps = {Step{Step::Key{kA, 0, 0}}};
  ASSERT_TRUE(rig.click_button_text("Essayer"));
  EXPECT_FALSE(rig.overlay().macros().editor);
  ASSERT_EQ(macros::read_saved().macros.size(), 2u);
  EXPECT_EQ(macros::read_saved().macros[1].name, "Essai");
  ASSERT_TRUE(rig.overlay().macros().player);
  EXPECT_EQ(rig.overlay().macros().player->name(), "Essai");
  EXPECT_EQ(rig.overlay().macros().selected, 1u);
  EXPECT_TRUE(rig.overlay().macro_bar_shown);
  EXPECT_FALSE(rig.overlay().menu_open);
  EXPECT_EQ(rig.input_events().front(), (input::InputEvent::Key{0x1E, true, false})) << "the first press goes out";
}

TEST(MacroEditor, TheNameFieldRaisesTheDeviceKeyboardAndCancelLowersIt) {
  MacroRig rig;
  rig.overlay().macros().editor = EditState{EditState::New{}, std::nullopt, "", {}};
  rig.open_page();
  ASSERT_TRUE(rig.click_button_text("macro-nom"));
  ASSERT_FALSE(rig.actions.empty());
  const auto* raised = rig.actions.back().get_if<Action::DeviceKeyboard>();
  ASSERT_TRUE(raised);
  EXPECT_TRUE(raised->shown);
  EXPECT_TRUE(rig.overlay().device_keyboard);

  rig.type(std::u32string(60, U'é'));
  EXPECT_EQ(rig.overlay().macros().editor->name.size(), 120u) << "sixty characters, two bytes each";
  rig.type(U"é");
  EXPECT_EQ(rig.overlay().macros().editor->name.size(), 120u) << "the 61st is refused";

  rig.actions.clear();
  ASSERT_TRUE(rig.click_button_text("Annuler"));
  const bool lowered = std::ranges::any_of(rig.actions, [](const Action& a) {
    const auto* k = a.get_if<Action::DeviceKeyboard>();
    return k && !k->shown;
  });
  EXPECT_TRUE(lowered);
  EXPECT_FALSE(rig.overlay().device_keyboard);
  EXPECT_FALSE(rig.overlay().macros().editor);
}

TEST(MacroEditor, ManyCharactersAtOnceStopAtTheCap) {
  MacroRig rig;
  rig.overlay().macros().editor = EditState{EditState::New{}, std::nullopt, "", {}};
  rig.open_page();
  ASSERT_TRUE(rig.click_button_text("macro-nom"));
  rig.type(std::u32string(65, U'a'));
  EXPECT_EQ(rig.overlay().macros().editor->name, std::string(60, 'a'));
}

TEST(MacroEditor, ALongerNameFromTheFileStaysWholeUntilEdited) {
  MacroRig rig;
  const std::string long_name(70, 'x');
  rig.overlay().macros().editor = EditState{EditState::New{}, std::nullopt, long_name, {}};
  rig.open_page();
  ASSERT_TRUE(rig.click_button_text("macro-nom"));
  rig.type(U"y");
  EXPECT_EQ(rig.overlay().macros().editor->name, long_name);
}

TEST(MacroSync, AListArrivingWhileTheEditorIsOpenWaitsAndASaveKeepsBoth) {
  MacroRig rig;
  macros::write_saved(macros::Saved{{{"Locale", {wait(10)}}}, {}, {}});
  ASSERT_TRUE(macros::on_disk::start_and_adopt(rig.overlay().macros()));
  rig.overlay().macros().editor = EditState{EditState::Existing{0}, std::nullopt, "Locale modifiée", {wait(20)}};
  rig.open_page();
  // As a pass stores another device's list and sends it.
  macros::write_saved(macros::Saved{{{"Distante", {wait(30)}}}, {}, {}});
  rig.send_macros({{"Distante", {wait(30)}}});
  EXPECT_FALSE(rig.overlay().take_macro_lists());
  EXPECT_EQ(rig.overlay().macro_list().size(), 1u) << "not adopted while editing";
  ASSERT_TRUE(rig.click_button_text("Enregistrer"));
  const macros::MacroList both{{"Locale modifiée", {wait(20)}}, {"Distante", {wait(30)}}};
  EXPECT_EQ(macros::read_saved().macros, both);
  // The writer gives the list it wrote back to the overlay.
  EXPECT_TRUE(test_support::eventually([&] {
    (void)rig.overlay().take_macro_lists();
    return rig.overlay().macro_list() == both;
  })) << ::testing::PrintToString(rig.overlay().macro_list());
}

TEST(MacroSync, AListArrivingWhileTheEditorIsOpenIsAdoptedOnTheFirstTurnAfterItCloses) {
  MacroRig rig;
  rig.overlay().macros().list = {{"Locale", {wait(10)}}};
  rig.overlay().macros().editor = EditState{EditState::New{}, std::nullopt, "Neuve", {}};
  rig.open_page();
  rig.send_macros({{"Distante", {wait(30)}}});
  EXPECT_FALSE(rig.overlay().take_macro_lists());
  ASSERT_TRUE(rig.click_button_text("Annuler"));
  EXPECT_TRUE(rig.overlay().take_macro_lists());
  EXPECT_EQ(rig.overlay().macro_list(), (macros::MacroList{{"Distante", {wait(30)}}}));
}

}  // namespace
}  // namespace varnel::overlay::test

namespace varnel::overlay::test {
namespace {

// The key choice's entries in drawing order.
std::vector<std::string> key_choice(MacroRig& rig) {
  EXPECT_TRUE(rig.click_button_text("macro-touche"));
  std::vector<std::string> out;
  for (const auto& d : rig.recorder().drawn())
    if (d.layer == render::DrawLayer::Popup && (d.kind == DrawKind::Selectable || d.kind == DrawKind::Text))
      out.push_back(d.text);
  return out;
}

TEST(InputEditor, TheKeyChoiceListsPrintableKeysOfTheLayoutThenFunctionKeysThenTheTable) {
  struct Case {
    Layout layout;
    std::vector<std::string> first;
    size_t printable;
  };
  // US: no key 0x56; AZERTY has it; the Client layout's table is empty.
  for (const Case& c : {Case{Layout::UsQwerty, {"`", "1", "2"}, 47}, Case{Layout::FrAzerty, {"²", "&", "é"}, 48},
                        Case{Layout::Client, {"F1", "F2", "F3"}, 0}}) {
    MacroRig rig;
    rig.overlay().prefs.layout = c.layout;
    rig.overlay().macros().editor = EditState{EditState::New{}, 0, "m", {Step{Step::Key{kA, 0, 0}}}};
    rig.open_page();
    const auto entries = key_choice(rig);
    ASSERT_EQ(entries.size(), c.printable + 12 + 33) << int(c.layout);
    EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 3), c.first);
    EXPECT_EQ(entries[c.printable + 11], "F12");
    EXPECT_EQ(entries[c.printable + 12], "Échap");
    EXPECT_EQ(entries.back(), "2 (pavé)");
    EXPECT_EQ(std::ranges::count(entries, "<"), c.layout == Layout::FrAzerty ? 1 : 0);
  }
}

TEST(InputEditor, ThePadChoiceHasItsGroupsAndPicksASticksDirectionOrStraightUp) {
  MacroRig rig;
  const Input stick{Input::Stick{false, -50, 0}};
  rig.overlay().macros().editor = EditState{EditState::New{}, 0, "m", {Step{Step::Down{Input{Input::Pad{4096}}}}}};
  rig.open_page();
  const auto entries = key_choice(rig);
  EXPECT_EQ(entries, (std::vector<std::string>{"Boutons", "Manette A", "Manette B", "Manette X", "Manette Y",
                                               "Gâchettes", "Manette LB", "Manette RB", "Manette LT", "Manette RT",
                                               "Croix", "Manette ▲", "Manette ▼", "Manette ◀", "Manette ▶", "Système",
                                               "Manette ☰", "Manette ⧉", "Manette ⌂", "Clics des sticks",
                                               "Manette L3", "Manette R3", "Sticks", "Stick gauche", "Stick droit"}));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Selectable, "Manette A")->active) << "the current input";
  EXPECT_FLOAT_EQ(rig.recorder().find(DrawKind::Button, "macro-touche")->rect.width(), 170);
  // Open choice lists are covered rectangles, grown by 2: this one is cut at 320 points.
  EXPECT_TRUE(std::ranges::any_of(rig.overlay().occupied, [](const Rect& r) { return r.height() == 324; }));
  // The list is at most 320 points tall: the sticks are further down.
  const auto scroll_down = [&] {
    const auto top = rig.recorder().find(DrawKind::Text, "Boutons");
    ASSERT_TRUE(top);
    rig.wheel(top->rect.cx(), top->rect.cy() + 20, -20);
  };
  scroll_down();
  ASSERT_TRUE(rig.click_selectable("Stick droit"));
  EXPECT_EQ(rig.overlay().macros().editor->steps[0], (Step{Step::Down{Input{Input::Stick{true, 0, 100}}}}));

  rig.overlay().macros().editor->steps[0] = Step{Step::Down{stick}};
  (void)key_choice(rig);
  scroll_down();
  ASSERT_TRUE(rig.click_selectable("Stick droit"));
  EXPECT_EQ(rig.overlay().macros().editor->steps[0], (Step{Step::Down{Input{Input::Stick{true, -50, 0}}}}))
      << "a stick keeps its direction and tilt";
  EXPECT_TRUE(rig.recorder().find(DrawKind::Selectable, "direction01")->active) << "left is selected";
}

// What another client added to a macro, to its steps and to their inputs
// is the user's: the page's edits keep what they do not replace.
TEST(MacroEditor, EditsKeepWhatAnotherClientAddedToTheMacro) {
  MacroRig rig;
  rig.overlay().prefs.layout = Layout::Client;  // F1 heads the key choice
  const macros::Unread note = macros::Unread::parse(R"({"note": "d'un autre client", "n": [0.5]})");
  const Input f1{Input::Key{0x3B, false}, note};
  const Step annotated_wait{Step::Wait{10}, note};
  rig.overlay().macros().list = {macros::Macro{"Annotée", {Step{Step::Key{f1, 0, 0}, note}, annotated_wait}, note}};
  rig.open_page();
  ASSERT_TRUE(rig.click_button_text("Modifier"));
  ASSERT_TRUE(rig.click_selectable("Appuyer sur F1"));
  (void)key_choice(rig);
  ASSERT_TRUE(rig.recorder().find(DrawKind::Selectable, "F1"));
  EXPECT_TRUE(rig.recorder().find(DrawKind::Selectable, "F1")->active) << "the current input";
  ASSERT_TRUE(rig.click_selectable("F1"));
  ASSERT_TRUE(rig.click_selectable("Maintien"));
  ASSERT_TRUE(rig.click_button_text("+ Pause"));
  ASSERT_TRUE(rig.click_button_text("Enregistrer"));
  const macros::MacroList want{
      macros::Macro{"Annotée", {Step{Step::Key{f1, 0, 1000}, note}, annotated_wait, wait(500)}, note}};
  EXPECT_EQ(rig.overlay().macro_list(), want);
  EXPECT_EQ(macros::read_saved().macros, want);
}

TEST(MacroEditor, ClosingTheMenuWhileTheNameHasFocusLowersTheKeyboard) {
  MacroRig rig;
  rig.overlay().macros().editor = EditState{EditState::New{}, std::nullopt, "m", {}};
  rig.open_page();
  ASSERT_TRUE(rig.click_button_text("macro-nom"));
  EXPECT_TRUE(rig.overlay().page_keyboard);
  rig.actions.clear();
  rig.overlay().menu_open = false;
  rig.pass();
  ASSERT_EQ(rig.actions.size(), 1u);
  ASSERT_TRUE(rig.actions[0].get_if<Action::DeviceKeyboard>());
  EXPECT_FALSE(rig.actions[0].get_if<Action::DeviceKeyboard>()->shown);
  EXPECT_TRUE(rig.overlay().macros().editor) << "closing the menu keeps the editor";
  rig.open_page();
  EXPECT_TRUE(rig.actions.size() == 1u) << "nothing more on reopening";
}

// Texts of the page that belong on one line stay there, level with what
// they stand beside.
TEST(MacroPage, AMacrosSummaryKeepsItsUnitAndAStepsNumberSitsOnItsSentencesLine) {
  MacroRig rig;
  macros::Macro macro{"Tir", {Step{Step::Key{kA, 0, 0}}, wait(500), Step{Step::Down{kA}}, wait(208), Step{Step::Up{kA}}}};
  rig.overlay().macros().list = {macro};
  rig.overlay().menu_open = true;
  rig.overlay().page = kMacrosPage;
  for (int i = 0; i < 3; ++i) rig.pass();
  const auto name = rig.recorder().find(DrawKind::Text, "Tir");
  const auto summary = rig.recorder().find(DrawKind::Text, macros::macro_summary(macro));
  ASSERT_TRUE(name && summary);
  EXPECT_FLOAT_EQ(summary->rect.height(), name->rect.height()) << "one line: " << summary->text;

  rig.overlay().macros().editor = EditState{EditState::Existing{0}, std::nullopt, "Tir", macro.steps};
  for (int i = 0; i < 3; ++i) rig.pass();
  for (size_t i = 0; i < macro.steps.size(); ++i) {
    const auto number = rig.recorder().find(DrawKind::Text, fmt::format("{}.", i + 1));
    const auto sentence = rig.recorder().find(DrawKind::Selectable, rig.overlay().step_sentence(macro.steps[i]));
    ASSERT_TRUE(number && sentence) << i;
    EXPECT_NEAR(number->rect.cy(), sentence->rect.cy(), 0.5f) << i;
  }
}

}  // namespace
}  // namespace varnel::overlay::test
