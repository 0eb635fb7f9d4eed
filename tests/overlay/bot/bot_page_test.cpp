// The Bot page and the bot console as the draw recorder sees them: what each
// bot state shows and asks for, the host's model rows, the console's size,
// fold and pause buttons, and how an instruction is sent.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "overlay/bot_texts.h"
#include "overlay/frame/overlay_rig.h"

namespace varnel::overlay::test {
namespace {

using render::DrawKind;

// Written straight into the overlay's page field by open_page(). It has to match the overlay's own
// page numbering, or the BotPage tests would look for their texts on another page.
constexpr uint8_t kBotPage = 7;

// The stream's copy of the log, which the figures only lend.
const std::vector<std::string> kLog = {"bonjour", "> arrose"};

// The log is lent, not owned, so the lender has to outlive the rig that draws it. kLog has static
// storage and does.
BotFigures bot(BotState state, bool paused = false) {
  return BotFigures{.state = state, .name = "ferme", .paused = paused, .log = kLog};
}

// Only sets state. Nothing is drawn until the next pass, so callers run passes before they look at
// the recorder.
void open_page(OverlayRig& rig) {
  rig.overlay().menu_open = true;
  rig.overlay().page = kBotPage;
}

// The action as a short text, to compare.
std::string said(const Action& a) {
  // get_if gives null unless the action holds that kind, so the first match returns. The kinds
  // whose payload matters to a test come first and put it in the text, as in "start ferme".
  if (const auto* start = std::get_if<Action::BotStart>(&a.kind)) return "start " + start->recipe;
  if (const auto* model = std::get_if<Action::BotModel>(&a.kind)) return "model " + model->name;
  if (const auto* text = std::get_if<Action::BotInstruction>(&a.kind)) return "instruction " + text->text;
  if (const auto* keyboard = std::get_if<Action::DeviceKeyboard>(&a.kind))
    return keyboard->shown ? "keyboard up" : "keyboard down";
  if (std::holds_alternative<Action::BotStop>(a.kind)) return "stop";
  if (std::holds_alternative<Action::BotPause>(a.kind)) return "pause";
  // A kind not named above still yields an entry, so an unexpected action makes a list comparison
  // fail instead of going unseen.
  return "other";
}

// Keeps the order and the duplicates, so comparing with a one-element list also proves that the
// action was asked for exactly once.
std::vector<std::string> said(const Actions& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(said(a));
  return out;
}

// Answers from what the recorder holds at the moment of the call. After a change of state, a pass
// has to run first or the answer is about the old picture.
bool shows(OverlayRig& rig, DrawKind kind, const std::string& text) {
  return rig.recorder().find(kind, text).has_value();
}

TEST(BotPage, EachBotStateShowsItsTextsButtonsAndActions) {
  struct Case {
    const char* what;
    BotFigures bot;
    std::vector<std::string> recipes;
    std::vector<std::string> texts;
    // Empty when the state offers nothing to press; the loop then stops after the checks on what
    // is drawn.
    std::string button;  // pressed
    std::string action;
  };
  // The page does not tell a paused bot from a running one: both rows expect kBotRunning, and only
  // the console says kBotPaused. A finished bot still has its stop button, since it remains until
  // it is stopped.
  const std::vector<Case> cases = {
      {"no bot", BotFigures{.state = BotState::None}, {"ferme"}, {"ferme"}, "Lancer", "start ferme"},
      {"no bot, no recipe", BotFigures{.state = BotState::None}, {}, {texts::kBotNoRecipe}, "", ""},
      {"running", bot(BotState::Running), {"ferme"}, {"ferme", texts::kBotRunning}, "Arrêter", "stop"},
      {"paused", bot(BotState::Running, true), {"ferme"}, {"ferme", texts::kBotRunning}, "Arrêter", "stop"},
      {"finished", bot(BotState::Finished), {"ferme"}, {"ferme", texts::kBotFinished}, "Arrêter", "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OverlayRig rig;
    rig.figures.bot = c.bot;
    rig.figures.recipes = c.recipes;
    open_page(rig);
    // Two passes, because the toolkit only measures a new window in its first one.
    rig.pass();
    rig.pass();
    for (const auto& text : c.texts) EXPECT_TRUE(shows(rig, DrawKind::Text, text)) << text;
    // Starting needs both no bot and at least one recipe. In the second case the state is None but
    // the recipe list is empty, so the button has to be absent.
    EXPECT_EQ(shows(rig, DrawKind::Button, "Lancer"), c.bot.state == BotState::None && !c.recipes.empty());
    EXPECT_EQ(shows(rig, DrawKind::Button, "Arrêter"), c.bot.state != BotState::None);
    if (c.button.empty()) continue;
    // Drops whatever the earlier passes asked for, so that the comparison below sees the click's
    // action alone.
    rig.actions.clear();
    ASSERT_TRUE(rig.click_button(c.button));
    EXPECT_EQ(said(rig.actions), std::vector<std::string>{c.action});
  }
}

TEST(BotPage, TheModelRowSaysWhatTheHostOffers) {
  OverlayRig rig;
  open_page(rig);
  rig.pass();
  rig.pass();
  EXPECT_TRUE(shows(rig, DrawKind::Text, texts::kBotModelsAsked));

  // An unset bot_models means that no answer has come yet, while a set but empty one means that
  // the host has no model to offer. The two show different texts, so they must not be merged.
  rig.figures.bot_models.emplace();
  rig.pass();
  EXPECT_TRUE(shows(rig, DrawKind::Text, texts::kBotNoModel));

  rig.figures.bot_models->add_names("a");
  rig.figures.bot_models->add_names("b");
  // The selection is given by name, and the row carrying that name is the one drawn active.
  rig.figures.bot_models->set_selected("a");
  rig.pass();
  const auto a = rig.recorder().find(DrawKind::Selectable, "a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->active) << "the selected one";
  rig.actions.clear();
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "a"));
  EXPECT_TRUE(rig.actions.empty()) << "the selected model again asks nothing";
  // The actions are not cleared between the two clicks, so the single "model b" below also covers
  // the click on the row already selected.
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "b"));
  EXPECT_EQ(said(rig.actions), std::vector<std::string>{"model b"});
}

TEST(BotConsole, IsDrawnOnlyWithABotAndIsAsWideAsTheScreenAllows) {
  struct Case {
    float width;
    float console;
  };
  // The width has a floor and a cap. On a 200 point screen the console keeps 240 and runs past the
  // right edge; at 600 and at 1000 it stops at 420.
  for (const Case c : {Case{200, 240}, Case{600, 420}, Case{1000, 420}}) {
    OverlayRig rig({}, c.width, 768);
    // Without the key row, the console's bottom edge is measured from the screen's own: 768 - 12 =
    // 756. With the row it would stand higher, as the next test checks.
    rig.overlay().prefs.key_row = KeyRow::Never;
    rig.pass();
    EXPECT_FALSE(shows(rig, DrawKind::Window, "##bot"));
    // The bounds are an optional that is empty whenever the console is not drawn, so code reading
    // them has to test for that first.
    EXPECT_FALSE(rig.overlay().bot_bounds);
    rig.figures.bot = bot(BotState::Running);
    rig.pass();
    rig.pass();
    const auto window = rig.recorder().find(DrawKind::Window, "##bot");
    ASSERT_TRUE(window) << c.width;
    EXPECT_FLOAT_EQ(window->rect.width(), c.console) << c.width;
    EXPECT_FLOAT_EQ(window->rect.x0, 12);
    EXPECT_FLOAT_EQ(window->rect.y1, 768 - 12);
    ASSERT_TRUE(rig.overlay().bot_bounds);
    // The bounds reach 16 points past the window's left edge and are not clipped to the screen: 12
    // - 16 gives -4.
    EXPECT_FLOAT_EQ(rig.overlay().bot_bounds->x0, 12 - 16);
  }
}

TEST(BotConsole, StandsAboveTheKeyRow) {
  OverlayRig rig;
  rig.overlay().prefs.key_row = KeyRow::Always;
  rig.figures.bot = bot(BotState::Running);
  rig.pass();
  rig.pass();
  const auto row = rig.recorder().find(DrawKind::Window, "##rangee-touches");
  const auto console = rig.recorder().find(DrawKind::Window, "##bot");
  ASSERT_TRUE(row);
  ASSERT_TRUE(console);
  // The gap to the row is the same 12 points that the console keeps from the screen's bottom when
  // there is no row.
  EXPECT_FLOAT_EQ(console->rect.y1, row->rect.y0 - 12);
}

TEST(BotConsole, ShowsTheStateThePauseButtonWhileRunningAndFoldsItsLog) {
  struct Case {
    BotFigures bot;
    const char* state;
    const char* pause;  // none when no pause button
  };
  const std::vector<Case> cases = {
      {bot(BotState::Running), texts::kBotRunning, texts::kBotPause},
      {bot(BotState::Running, true), texts::kBotPaused, texts::kBotResume},
      {bot(BotState::Finished), texts::kBotFinished, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    OverlayRig rig;
    rig.figures.bot = c.bot;
    rig.pass();
    rig.pass();
    EXPECT_TRUE(shows(rig, DrawKind::Text, "Bot · ferme"));
    EXPECT_TRUE(shows(rig, DrawKind::Text, c.state));
    EXPECT_TRUE(shows(rig, DrawKind::Text, "> arrose"));
    // Either label counts here, so this only settles whether there is a button at all. The click
    // below, made by the exact label, settles which of the two it is.
    EXPECT_EQ(shows(rig, DrawKind::Button, texts::kBotPause) || shows(rig, DrawKind::Button, texts::kBotResume),
              c.pause != nullptr);
    if (c.pause) {
      rig.actions.clear();
      ASSERT_TRUE(rig.click_button(c.pause));
      // Pausing and resuming ask for the same kind of action; the label is what differs.
      EXPECT_EQ(said(rig.actions), std::vector<std::string>{"pause"});
    }
    // Folding is the overlay's own state and hides the log rows only. The button then changes its
    // label to unfold, and the instruction row must stay usable.
    ASSERT_TRUE(rig.click_button(texts::kBotFold));
    EXPECT_TRUE(rig.overlay().bot_log_folded);
    EXPECT_FALSE(shows(rig, DrawKind::Text, "bonjour"));
    EXPECT_TRUE(shows(rig, DrawKind::Button, texts::kBotUnfold));
    EXPECT_TRUE(shows(rig, DrawKind::Button, texts::kBotSend)) << "the instruction row stays";
  }
}

TEST(BotConsole, TheLogDrawsOnlyItsNewestRowsInView) {
  std::vector<std::string> log;
  // Fifty-nine one-line entries, each far wider than the console. With the three lines of the
  // error entry pushed last, the log has 62 lines, of which a dozen at most may be drawn.
  for (int i = 1; i < 60; ++i) log.push_back("ligne " + std::to_string(i) + " " + std::string(1000, 'x'));
  log.push_back("erreur : module introuvable\n\tpremier endroit\n\tdernier endroit");
  OverlayRig rig;
  rig.figures.bot = bot(BotState::Running);
  // The log is lent here too. It is declared before the rig, so it is destroyed after it.
  rig.figures.bot.log = log;
  for (int i = 0; i < 3; ++i) rig.pass();
  std::vector<std::string> rows;
  // The state, the title and the other labels are recorded as texts as well; these prefixes pick
  // out the log's rows, in the order in which they were drawn.
  for (const auto& text : rig.recorder().all(DrawKind::Text))
    if (text.text.starts_with("ligne ") || text.text.starts_with("erreur") || text.text.starts_with("\t"))
      rows.push_back(text.text);
  // The log area is at most 150 points high.
  EXPECT_LE(rows.size(), 12u) << ::testing::PrintToString(rows);
  // Has to stop the test here, as back() on an empty vector is undefined.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), "\tdernier endroit");
  EXPECT_NE(std::ranges::find(rows, "\tpremier endroit"), rows.end()) << "each line of an entry is a row";
  // The space after the 1 matters: without it "ligne 10" to "ligne 19" would match too.
  EXPECT_EQ(std::ranges::find_if(rows, [](const std::string& r) { return r.starts_with("ligne 1 "); }), rows.end());
}

TEST(BotConsole, SendingTakesTheTextAndDropsABlankOne) {
  OverlayRig rig;
  rig.figures.bot = bot(BotState::Running);
  rig.overlay().bot_instruction = "   ";
  ASSERT_TRUE(rig.click_button(texts::kBotSend));
  EXPECT_EQ(rig.overlay().bot_instruction, "");
  // The click may ask for other things, such as the keyboard, so only instructions are ruled out
  // instead of requiring an empty list.
  for (const auto& text : said(rig.actions)) EXPECT_FALSE(text.starts_with("instruction")) << text;
  // A fresh rig, so that neither the actions nor the focus left by the blank text can affect the
  // second half.
  OverlayRig second;
  second.figures.bot = bot(BotState::Running);
  OverlayRig& rig2 = second;
  rig2.overlay().bot_instruction = "  arrose  ";
  ASSERT_TRUE(rig2.click_button(texts::kBotSend));
  EXPECT_EQ(rig2.overlay().bot_instruction, "");
  const auto texts = said(rig2.actions);
  // The text goes out untrimmed: the two leading spaces follow the one that said() adds, which
  // makes three. Blankness decides whether to send, not what is sent.
  EXPECT_NE(std::ranges::find(texts, "instruction   arrose  "), texts.end()) << ::testing::PrintToString(texts);
  // The focus comes back in the passes after the send, not in the send itself. bot_refocus holds
  // the wish until it is met, and has to be down again afterwards or the field would keep taking
  // the focus.
  rig2.pass();
  rig2.pass();
  EXPECT_TRUE(rig2.overlay().bot_field_focused) << "the field takes the focus back";
  EXPECT_TRUE(rig2.overlay().bot_keyboard);
  EXPECT_FALSE(rig2.overlay().bot_refocus) << "given";
}

TEST(BotConsole, StoppingTheBotWithTheFieldFocusedLowersTheKeyboard) {
  OverlayRig rig;
  rig.figures.bot = bot(BotState::Running);
  rig.overlay().bot_instruction = "x";
  // Sending is used here as the way to get the field focused and its keyboard up, which the
  // assertion below confirms before the bot goes away.
  ASSERT_TRUE(rig.click_button(texts::kBotSend));
  rig.pass();
  ASSERT_TRUE(rig.overlay().bot_keyboard);
  // Default figures carry no bot, so the console and its field vanish without ever being left by a
  // press. The keyboard still has to be lowered, and just once.
  rig.figures.bot = {};
  rig.actions.clear();
  rig.pass();
  EXPECT_FALSE(rig.overlay().bot_keyboard);
  EXPECT_FALSE(rig.overlay().device_keyboard);
  EXPECT_EQ(said(rig.actions), std::vector<std::string>{"keyboard down"});
}

// A running bot's console with its field clicked, over a device keyboard
// whose frame is known or (a desktop) with none on the screen.
bool focus_field(OverlayRig& rig, bool keyboard_on_screen) {
  rig.overlay().keyboard_frame_known = keyboard_on_screen;
  // A keyboard 300 points high on the 768 point screen, so its top is at 468. It is set in both
  // cases, which leaves keyboard_frame_known as the only difference between them.
  rig.overlay().keyboard_top = 768 - 300;
  rig.figures.bot = bot(BotState::Running);
  // False if the field was not found or the click did not focus it. Callers assert on it, since
  // their later checks mean nothing without the focus.
  return rig.click(DrawKind::Field, texts::kBotHint) && rig.overlay().bot_field_focused;
}

TEST(BotConsole, EnvoyerPressedWhileTheFieldHoldsTheFocusSends) {
  // The press takes the toolkit's focus from the field before the release
  // sends: nothing that the field's keyboard moved may move meanwhile.
  for (const bool keyboard_on_screen : {false, true}) {
    SCOPED_TRACE(keyboard_on_screen ? "keyboard on the screen" : "no keyboard on the screen");
    OverlayRig rig;
    ASSERT_TRUE(focus_field(rig, keyboard_on_screen));
    {
      // ImGui::GetIO() works on the current context, so the overlay's own has to be made current
      // while the characters are queued. They reach the field in the next frame, hence the pass
      // that follows.
      platform::GuiContextScope scope(rig.overlay().context());
      ImGui::GetIO().AddInputCharactersUTF8("arrose");
    }
    rig.pass();
    ASSERT_EQ(rig.overlay().bot_instruction, "arrose");
    rig.actions.clear();
    ASSERT_TRUE(rig.click_button(texts::kBotSend));
    EXPECT_EQ(said(rig.actions), std::vector<std::string>{"instruction arrose"});
    EXPECT_TRUE(rig.overlay().bot_field_focused) << "ready for the next one";
  }
}

TEST(BotConsole, TypingInItRaisesTheKeyBarOnlyOverAKeyboardOnTheScreen) {
  for (const bool keyboard_on_screen : {false, true}) {
    SCOPED_TRACE(keyboard_on_screen ? "keyboard on the screen" : "no keyboard on the screen");
    OverlayRig rig;
    ASSERT_TRUE(focus_field(rig, keyboard_on_screen));
    rig.pass();
    EXPECT_TRUE(rig.overlay().device_keyboard) << "text input is allowed";
    // The key bar and the key row stand in for each other: the bar needs a keyboard whose frame is
    // known, and otherwise the row is kept. Text input is allowed in both cases.
    EXPECT_EQ(shows(rig, DrawKind::Window, "##barre-touches"), keyboard_on_screen);
    EXPECT_EQ(shows(rig, DrawKind::Window, "##rangee-touches"), !keyboard_on_screen)
        << "without a keyboard on the screen the key row stays where it was";
  }
}

TEST(BotConsole, ItsFocusedFieldAsksForAPassAtEachBlinkOfTheCaretAndNoneOnceLeft) {
  OverlayRig rig;
  ASSERT_TRUE(focus_field(rig, false));
  RunOutput out = rig.pass();
  for (int blink = 0; blink < 3; ++blink) {
    ASSERT_TRUE(out.repaint_at) << "the caret stops blinking, blink " << blink;
    // Rounded up to whole milliseconds, because rounding down would run the next pass just before
    // the wished time, with the caret not yet due to change.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*out.repaint_at - rig.clock.now());
    // A wait of zero would mean redrawing without pause for as long as the field has the focus.
    // The upper limit is one full blink cycle of the toolkit's caret, 1.2 seconds.
    EXPECT_GT(wait, 0ms) << blink;
    EXPECT_LE(wait, 1200ms) << blink;
    // Moves the clock by just the wait that was asked for, so each turn depends on the wish of the
    // one before and a single missing wish breaks the chain.
    out = rig.pass(std::nullopt, false, wait);
  }
  // A press on the picture takes the focus away.
  rig.pass(std::pair{600.0f, 300.0f}, true);
  // The point is well clear of the console, which spans x from 12 to 432 on this screen.
  rig.pass(std::pair{600.0f, 300.0f}, false);
  out = rig.pass();
  ASSERT_FALSE(rig.overlay().bot_field_focused);
  EXPECT_FALSE(out.repaint_at) << "a caret that is gone still blinks";
}

TEST(BotConsole, ALongInstructionStaysWhole) {
  OverlayRig rig;
  rig.figures.bot = bot(BotState::Running);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "é";  // 800 bytes
  rig.overlay().bot_instruction = text;
  rig.pass();
  rig.pass();
  // The field is drawn with this text, and drawing must not write a shortened copy back. The
  // two-byte letters would also show a cut made by bytes.
  EXPECT_EQ(rig.overlay().bot_instruction, text);
}

TEST(BotConsole, NeverLiesUnderTheOpenMenu) {
  struct Case {
    float width, height;
    bool shown;  // beside or under the menu; else hidden while it is open
  };
  for (const Case c : {Case{800, 600, false}, Case{560, 480, false}, Case{1280, 800, true}, Case{1920, 1080, true}}) {
    SCOPED_TRACE(c.width);
    OverlayRig rig({}, c.width, c.height);
    rig.figures.bot = bot(BotState::Running);
    // Focuses the field while the menu is still closed, so that opening the menu has a focus and a
    // keyboard to take away.
    ASSERT_TRUE(rig.click(DrawKind::Field, texts::kBotHint));
    ASSERT_TRUE(rig.overlay().bot_keyboard);
    rig.overlay().menu_open = true;
    rig.actions.clear();
    for (int i = 0; i < 3; ++i) rig.pass();
    const auto menu = rig.recorder().find(DrawKind::Window, "##menu");
    const auto console = rig.recorder().find(DrawKind::Window, "##bot");
    ASSERT_TRUE(menu);
    EXPECT_EQ(console.has_value(), c.shown);
    EXPECT_EQ(rig.overlay().bot_bounds.has_value(), c.shown);
    if (c.shown) {
      const auto& a = console->rect;
      const auto& b = menu->rect;
      // Two rectangles are apart if they are separated along at least one axis; edges that merely
      // touch count as apart.
      EXPECT_TRUE(a.x1 <= b.x0 || b.x1 <= a.x0 || a.y1 <= b.y0 || b.y1 <= a.y0) << "beside or under it";
      EXPECT_LE(console->rect.x1, c.width);
    } else {
      // A hidden console may not keep the focus, or typing would go on into a field that nobody
      // sees.
      EXPECT_FALSE(rig.overlay().bot_field_focused);
      EXPECT_EQ(said(rig.actions), std::vector<std::string>{"keyboard down"}) << "its keyboard goes down with it";
    }
    rig.overlay().menu_open = false;
    rig.pass();
    rig.pass();
    EXPECT_TRUE(shows(rig, DrawKind::Window, "##bot")) << "back once the menu closes";
  }
}

TEST(BotPage, ListsOnlyThePadOnlyMacrosAsGestures) {
  using macros::Input;
  using macros::Step;
  OverlayRig rig;
  open_page(rig);
  rig.pass();
  rig.pass();
  EXPECT_TRUE(shows(rig, DrawKind::Text, texts::kBotNone));
  // The first macro presses a pad button and the third moves a stick, so both are gestures; the
  // wait between the stick's steps does not rule it out. The second presses a keyboard key and is
  // left out.
  rig.overlay().macros().list = {
      {"saut", {Step{Step::Key{.input = Input{Input::Pad{0x1000}}, .mods = 0, .hold_ms = 100}}}},
      {"menu", {Step{Step::Key{.input = Input{Input::Key{0x01, false}}, .mods = 0, .hold_ms = 100}}}},
      {"tour de la table", {Step{Step::Down{Input{Input::Stick{false, 100, 0}}}}, Step{Step::Wait{500}},
                            Step{Step::Up{Input{Input::Stick{false, 100, 0}}}}}},
  };
  // The names keep the order of the macro list, and the page then joins them with a comma and a
  // space.
  EXPECT_EQ(rig.overlay().gesture_names(), (std::vector<std::string>{"saut", "tour de la table"}));
  rig.pass();
  EXPECT_TRUE(shows(rig, DrawKind::Text, "saut, tour de la table"));
}

}  // namespace
}  // namespace varnel::overlay::test
