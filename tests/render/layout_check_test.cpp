// The layout check on small hand-made records: each rule on a case where it
// must fire and on its neighbour where it must not, and the recorder's
// scopes that give elements their layer, scroll area and overlay element.
#include "support/layout_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/draw_recorder.h"

namespace varnel::render {
namespace {

using test_support::layout_faults;

// Rectangles are given as left, top, right, bottom, not as width and height: a button at {700, 10,
// 810, 52} ends 10 points past the right edge of this window.
constexpr RectPt kWindow{0, 0, 800, 600};
// For a backdrop that covers every possible overlap. The case with the backdrop {0, 0, 150, 600}
// is its counterpart: the two buttons there overlap from x = 180 to 218, which it does not reach,
// so the fault still stands.
constexpr RectPt kFullScreen = kWindow;
// Shares the window's right and bottom edges but starts 64 points in and 50 down, so an item can
// be scrolled above the area's top edge while it is still inside the window.
constexpr RectPt kContent{64, 50, 800, 600};

// The helpers below take a Drawn by value and hand it back changed, so they nest in any case as
// said(in_area(text(...), kContent)). What a helper does not name keeps the default of Drawn.
Drawn button(std::string text, RectPt rect, DrawLayer layer = DrawLayer::Middle) {
  return {.kind = DrawKind::Button, .text = std::move(text), .rect = rect, .layer = layer};
}
// Sets no layer. The cases that need a text on another layer, such as the hover texts, spell out
// the whole Drawn instead.
Drawn text(std::string words, RectPt rect) { return {.kind = DrawKind::Text, .text = std::move(words), .rect = rect}; }
// Leaves scroll_reach at its default. With that, a button at y = 900 is accepted although it lies
// below both kContent and the window; reached() is the helper for cases that depend on how the
// area scrolls.
Drawn in_area(Drawn d, RectPt area) {
  d.scroll_area = area;
  return d;
}
// The box limits the width a text may take: 150 points of text (10 to 160) in a box 42 wide (40 to
// 82) is a fault. With cut set, the same 150 points in a box 100 wide are accepted.
Drawn boxed(Drawn d, RectPt box, bool cut = false) {
  d.box = box;
  d.cut = cut;
  return d;
}
// Marks the window as taking input. The bandwidth bubble cases write their window out by hand and
// leave takes_input at its default, so they do not go through this helper.
Drawn area(std::string name, RectPt rect, DrawLayer layer) {
  return {.kind = DrawKind::Window, .text = std::move(name), .rect = rect, .layer = layer, .takes_input = true};
}
// Names the overlay element that owns the item, and ownership decides some faults: the hover text
// "Macros" over the title "Bot" is a fault when the two belong to different elements, and none
// when both belong to "barre".
Drawn of(Drawn d, std::string element) {
  d.element = std::move(element);
  return d;
}
// Turns a window into a backdrop between what was drawn before it and what comes after. A popup's
// button over the view's button is a fault without one, and accepted with one that covers the
// overlap.
Drawn modal(Drawn d) {
  d.modal = true;
  return d;
}
// A message has to be in sight where other items may be scrolled away. "Connexion…" spans 40 to 57
// in an area that starts at 50, so only 7 of its 17 points show, and that already counts as out of
// sight.
Drawn said(Drawn d) {
  d.message = true;
  return d;
}
// Every hit area gets the same element and the Background layer, so two of them may overlap each
// other while another element over one is a fault. They may also pass the window's bottom edge:
// the two arrow areas end at 642 and 680 in a window 600 high, and no fault is expected.
Drawn hit(std::string name, RectPt rect) {
  return {.kind = DrawKind::Hit, .text = std::move(name), .rect = rect, .layer = DrawLayer::Background,
          .element = "manette"};
}
// The frame is the control the text should be centred in, apart from the box of boxed(). "Flux" at
// {50, 9, 80, 26} has its middle at (65, 17.5) against (65, 18) for its frame, and half a point is
// accepted. "simple" is exact across but sits 4 points high (9.5 against 13.5), which is a fault.
Drawn label(std::string words, RectPt rect, RectPt frame) {
  Drawn d = text(std::move(words), rect);
  d.frame = frame;
  return d;
}
// The caller splits the words by hand, and the check compares both forms. The character at a
// break, a space or a line end, belongs to neither line: "un\ndeux" goes with {"un", "deux"}.
Drawn wrapped(std::string words, std::vector<std::string> lines) {
  // Each line counts 17 points, so two lines end at 10 + 34 = 44, the bottom edge quoted in the
  // fault expected for "123456789". The size has to be read here, before the next statement moves
  // the lines away.
  Drawn d = text(std::move(words), {10, 10, 200, 10 + 17 * float(lines.size())});
  d.lines = std::move(lines);
  return d;
}
// Sets the area together with the way it can be scrolled. A button at 450 to 480 below an area
// that ends at 440 is a fault with WheelOnly and accepted with Bar.
Drawn reached(Drawn d, RectPt area, ScrollReach reach) {
  d.scroll_area = area;
  d.scroll_reach = reach;
  return d;
}

struct Case {
  const char* what;
  // The order stands for the order of recording and matters: where two buttons of one layer
  // overlap, the fault names the later one as lying over the earlier.
  std::vector<Drawn> drawn;
  // Empty: the layout holds; otherwise words of the one fault expected.
  std::string fault;
};

// GoogleTest finds this through the namespace of Case, so it must stay beside the struct. Without
// it a failing case would be shown as raw bytes instead of its sentence.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class LayoutCheck : public ::testing::TestWithParam<Case> {};

// Runs once per Case. Exactly one fault is asked for, so a new case must not break a second rule
// by accident, for example by placing its items outside the window.
TEST_P(LayoutCheck, FindsExactlyTheFaultOfTheCase) {
  const Case& c = GetParam();
  const std::vector<std::string> faults = layout_faults(c.drawn, kWindow);
  // This branch has to return, since a case that holds would otherwise go on to the demand for one
  // fault. The streamed front() is evaluated only when the expectation fails, and then the list
  // has an entry.
  if (c.fault.empty()) {
    EXPECT_TRUE(faults.empty()) << faults.front();
    return;
  }
  // The assertion can fail with no fault or with several, hence the choice of text: back() must
  // not be called on an empty list. Stopping here also guarantees that front() exists below.
  ASSERT_EQ(faults.size(), 1u) << (faults.empty() ? "no fault" : faults.back());
  // A substring is enough, so a case may quote the whole message with its coordinates or just the
  // words that identify the rule.
  EXPECT_NE(faults.front().find(c.fault), std::string::npos) << faults.front();
}

// No name generator is given, so the cases are numbered by position and a case inserted in the
// middle renumbers those after it; look for the `what` sentence instead. Several neighbours mark a
// limit: a button ending at 800.4 is accepted as rounding, and one at 810 is not. In an area
// ending at 400, a last button starting at 395 shows 5 points and is a fault, while one starting
// at 388 shows 12 and passes.
INSTANTIATE_TEST_SUITE_P(
    Rules, LayoutCheck,
    ::testing::Values(
        Case{"a button inside the window", {button("Connecter", {10, 10, 120, 52})}, ""},
        Case{"a button past the right edge",
             {button("Connecter", {700, 10, 810, 52})},
             "button \"Connecter\" (700.0, 10.0)–(810.0, 52.0) lies outside the window"},
        Case{"a text past the bottom", {text("Déconnecté.", {10, 590, 90, 607})}, "text \"Déconnecté.\""},
        Case{"half a point past the edge is rounding", {button("Connecter", {700, 10, 800.4f, 52})}, ""},
        Case{"a fill past the edge is no item", {{.kind = DrawKind::Fill, .rect = {-20, -20, 900, 900}}}, ""},
        Case{"an item scrolled out of its area below the window",
             {in_area(button("Retirer", {100, 900, 180, 928}), kContent)},
             ""},
        Case{"an item past its scroll area sideways",
             {in_area(text("Sans serveur : les hosts ajoutés", {90, 80, 830, 97}), kContent)},
             "lies outside its scroll area (64.0, 50.0)–(800.0, 600.0) sideways"},
        Case{"a scroll area past the window",
             {in_area(button("Retirer", {100, 100, 180, 128}), {0, 0, 800, 640})},
             "scroll area (0.0, 0.0)–(800.0, 640.0) lies outside the window"},
        Case{"a text wider than its button",
             {boxed(text("Ajouter avec cette clé", {10, 10, 160, 27}), {40, 0, 82, 42})},
             "text \"Ajouter avec cette clé\" (10.0, 10.0)–(160.0, 27.0) is wider than its box"},
        Case{"a text meant to be cut", {boxed(text("comptes.example", {10, 10, 160, 27}), {0, 0, 100, 42}, true)}, ""},
        Case{"a text inside its box", {boxed(text("Annuler", {10, 10, 60, 27}), {0, 0, 100, 42})}, ""},
        Case{"two buttons over each other",
             {button("Rechercher", {0, 0, 120, 42}), button("Annuler", {110, 0, 180, 28})},
             "button \"Annuler\" (110.0, 0.0)–(180.0, 28.0) lies over button \"Rechercher\""},
        Case{"two buttons side by side, touching",
             {button("Rechercher", {0, 0, 120, 42}), button("Annuler", {120, 7, 180, 35})},
             ""},
        Case{"a field under a drop-down's entry",
             {{.kind = DrawKind::Field, .text = "Nom", .rect = {0, 0, 300, 40}},
              {.kind = DrawKind::Selectable, .text = "1920x1080", .rect = {0, 20, 300, 40}}},
             "selectable \"1920x1080\""},
        Case{"a modal's button over the view behind its backdrop",
             {button("Connecter", {100, 100, 220, 142}), modal(area("fond-du-modal", kFullScreen, DrawLayer::Popup)),
              button("Se connecter", {90, 90, 240, 132}, DrawLayer::Popup)},
             ""},
        Case{"a popup's button over the view without a backdrop",
             {button("Connecter", {100, 100, 220, 142}), button("Se connecter", {90, 90, 240, 132}, DrawLayer::Popup)},
             "button \"Se connecter\""},
        Case{"a floating area recorded after its own button covers the view once, not its button twice",
             {button("Connecter", {100, 100, 220, 142}),
              of(button("", {200, 120, 234, 148}, DrawLayer::Foreground), "toasts"),
              of(area("toasts", {150, 110, 250, 160}, DrawLayer::Foreground), "toasts")},
             "window \"toasts\" of toasts (150.0, 110.0)–(250.0, 160.0) covers button \"Connecter\""},
        Case{"a toast beside the card's button",
             {button("Connecter", {100, 100, 220, 142}),
              of(button("", {300, 120, 334, 148}, DrawLayer::Foreground), "toasts"),
              of(area("toasts", {250, 110, 350, 160}, DrawLayer::Foreground), "toasts")},
             ""},
        Case{"a toast over its own text",
             {of(area("toasts", {250, 110, 350, 160}, DrawLayer::Foreground), "toasts"),
              of(text("Host ajouté.", {260, 120, 340, 137}), "toasts")},
             ""},
        Case{"a hover text over another element's title",
             {of(text("Bot", {100, 100, 130, 117}), "console du bot"),
              of(Drawn{.kind = DrawKind::Text, .text = "Macros", .rect = {90, 95, 150, 115}, .layer = DrawLayer::Tooltip},
                 "barre")},
             "text \"Macros\" of barre (90.0, 95.0)–(150.0, 115.0) covers text \"Bot\" of console du bot"},
        Case{"a hover text over its own element",
             {of(text("Bot", {100, 100, 130, 117}), "barre"),
              of(Drawn{.kind = DrawKind::Text, .text = "Macros", .rect = {90, 95, 150, 115}, .layer = DrawLayer::Tooltip},
                 "barre")},
             ""},
        Case{"a toast over a view under the open menu",
             {button("Connecter", {100, 100, 220, 142}),
              modal(area("##menu", {0, 0, 400, 600}, DrawLayer::Popup)),
              area("toasts", {150, 110, 250, 160}, DrawLayer::Popup)},
             ""},
        Case{"a message below the window",
             {said(in_area(text("Mot de passe refusé.", {70, 610, 260, 627}), kContent))},
             "text \"Mot de passe refusé.\" (70.0, 610.0)–(260.0, 627.0) tells what an action did out of sight"},
        Case{"a message half scrolled out of its area",
             {said(in_area(text("Connexion…", {70, 40, 200, 57}), kContent))},
             "tells what an action did out of sight"},
        Case{"a message in sight", {said(in_area(text("Connexion…", {70, 500, 200, 517}), kContent))}, ""},
        Case{"the last control of a scroll area as a sliver",
             {in_area(button("Flux", {16, 100, 200, 130}), {16, 40, 200, 400}),
              in_area(button("Se déconnecter", {16, 395, 200, 425}), {16, 40, 200, 400})},
             "button \"Se déconnecter\" (16.0, 395.0)–(200.0, 425.0), the last control of its scroll area, shows as a "
             "sliver 5.0 points high"},
        Case{"the last control of a scroll area showing enough of itself",
             {in_area(button("Flux", {16, 100, 200, 130}), {16, 40, 200, 400}),
              in_area(button("Se déconnecter", {16, 388, 200, 418}), {16, 40, 200, 400})},
             ""},
        Case{"an area under both buttons separates nothing",
             {area("menu", {0, 0, 400, 400}, DrawLayer::Middle), button("Connecter", {100, 100, 220, 142}),
              button("Retirer", {200, 100, 280, 128})},
             "button \"Retirer\""},
        Case{"a backdrop that misses the overlap",
             {button("Connecter", {100, 100, 220, 142}), modal(area("fond", {0, 0, 150, 600}, DrawLayer::Popup)),
              button("Fermer", {180, 100, 218, 138}, DrawLayer::Popup)},
             "button \"Fermer\""},
        Case{"an item scrolled under the top bar is clipped by its area",
             {in_area(button("Connecter", {100, 20, 220, 62}), kContent), button("Compte", {90, 3, 134, 47})},
             ""},
        Case{"an item below the view of an area that shows no scroll bar",
             {reached(button("Se déconnecter", {16, 450, 200, 480}), {16, 40, 544, 440}, ScrollReach::WheelOnly)},
             "button \"Se déconnecter\" (16.0, 450.0)–(200.0, 480.0) lies beyond the view of its scroll area"},
        Case{"the same below the view of an area with a scroll bar",
             {reached(button("Se déconnecter", {16, 450, 200, 480}), {16, 40, 544, 440}, ScrollReach::Bar)},
             ""},
        Case{"a label in the middle of its control", {label("Flux", {50, 9, 80, 26}, {0, 0, 130, 36})}, ""},
        Case{"a label in its control's top-left corner",
             {label("Flux", {4, 0, 34, 17}, {0, 0, 130, 36})},
             "text \"Flux\" (4.0, 0.0)–(34.0, 17.0) stands off the middle of its control"},
        Case{"a label across the middle but high",
             {label("simple", {20, 3, 57, 16}, {16, 3, 61, 24})},
             "stands off the middle"},
        Case{"a label that fills its control to the edges",
             {label("Envoyer", {1, 4, 61, 21}, {0, 0, 62, 25})},
             "text \"Envoyer\" (1.0, 4.0)–(61.0, 21.0) touches the side of its control"},
        Case{"a text wrapped between its words",
             {wrapped("Paquets perdus en route", {"Paquets perdus", "en route"})},
             ""},
        Case{"a count wrapped inside itself",
             {wrapped("123456789", {"1234", "56789"})},
             "text \"123456789\" (10.0, 10.0)–(200.0, 44.0) breaks a word after \"1234\""},
        Case{"a text wrapped before its closing quote",
             {wrapped("Varnel → Partager → « Rendre disponible »", {"Varnel → Partager → « Rendre disponible", "»"})},
             "opens a line with \"»\""},
        Case{"a text with its own line ends", {wrapped("un\ndeux", {"un", "deux"})}, ""},
        Case{"a figure wrapped away from its unit",
             {wrapped("latence 23 ms · décodage 6,4 ms", {"latence 23 ms · décodage 6,4", "ms"})},
             "parts a figure from its unit: \"latence 23 ms · décodage 6,4\" / \"ms\""},
        Case{"a rate wrapped away from its unit",
             {wrapped("Débit mesuré : 28 Mbit/s (il y a 2 min)", {"Débit mesuré : 28", "Mbit/s (il y a 2 min)"})},
             "parts a figure from its unit"},
        Case{"a figure and its unit joined by a no-break space",
             {wrapped("latence 23\u00A0ms · décodage 6,4\u00A0ms", {"latence 23\u00A0ms ·", "décodage 6,4\u00A0ms"})},
             ""},
        Case{"a count ending a line before a word that starts like a unit",
             {wrapped("paquets perdus 3 sur 40", {"paquets perdus 3", "sur 40"})},
             ""},
        Case{"the bandwidth bubble over the open menu's title row",
             {of(modal(area("##menu", {16, 14, 544, 470}, DrawLayer::Middle)), "menu"),
              of(text("Flux", {110, 24, 140, 41}), "menu"),
              of(Drawn{.kind = DrawKind::Window, .text = "##debit", .rect = {190, 12, 370, 40},
                       .layer = DrawLayer::Foreground},
                 "test de débit")},
             "window \"##debit\" of test de débit (190.0, 12.0)–(370.0, 40.0) lies over the open window \"##menu\""},
        Case{"the bandwidth bubble above the open menu",
             {of(modal(area("##menu", {16, 44, 544, 470}, DrawLayer::Middle)), "menu"),
              of(text("Flux", {110, 54, 140, 71}), "menu"),
              of(Drawn{.kind = DrawKind::Window, .text = "##debit", .rect = {190, 12, 370, 40},
                       .layer = DrawLayer::Foreground},
                 "test de débit")},
             ""},
        Case{"a hover text over the open menu",
             {of(modal(area("##menu", {16, 14, 544, 470}, DrawLayer::Middle)), "menu"),
              of(Drawn{.kind = DrawKind::Text, .text = "Macros", .rect = {20, 200, 80, 217}, .layer = DrawLayer::Tooltip},
                 "barre")},
             ""},
        Case{"the console's window over the pad's stick",
             {hit("stick-gauche", {76, 411, 224, 559}),
              of(area("##bot", {12, 380, 432, 588}, DrawLayer::Foreground), "console du bot")},
             "window \"##bot\" of console du bot (12.0, 380.0)–(432.0, 588.0) lies over hit area \"stick-gauche\" of "
             "manette"},
        Case{"a key of the key bar over the pad's button",
             {hit("L3", {122, 510, 178, 550}),
              of(button("Alt", {120, 540, 170, 574}, DrawLayer::Foreground), "touches")},
             "button \"Alt\" of touches"},
        Case{"the pad under the open menu, which it yields to",
             {hit("stick-gauche", {76, 411, 224, 559}), of(modal(area("##menu", {54, 20, 700, 580}, DrawLayer::Middle)), "menu"),
              of(button("Flux", {70, 420, 200, 450}), "menu")},
             ""},
        Case{"the pad's own hit areas over each other",
             {hit("▲", {305, 592, 355, 642}), hit("◀", {267, 630, 317, 680})},
             ""},
        Case{"a console beside the pad",
             {hit("stick-gauche", {76, 411, 224, 559}),
              of(area("##bot", {12, 200, 432, 399}, DrawLayer::Foreground), "console du bot")},
             ""}));

TEST(DrawRecorderScopes, GiveTheirLayerAndScrollAreaToWhatIsRecordedInside) {
  // record() is given no recorder and still reaches this one, so it must be alive before the first
  // call and before the scopes open. Declared first, it also outlives them.
  DrawRecorder recorder;
  record(DrawKind::Button, "vue", {}, {}, DrawLayer::Middle);
  {
    // The scope lasts as long as the variable, up to the closing brace. It needs a name: an
    // unnamed temporary would end with its own statement and cover nothing.
    const ScrollArea content({64, 50, 800, 600});
    record(DrawKind::Button, "dans la vue", {}, {}, DrawLayer::Middle);
    // Opened after a first record in the same block, which must keep Middle: a floor applies to
    // what is recorded from here on, not to what is already there.
    const LayerFloor modal(DrawLayer::Popup);
    record(DrawKind::Button, "dans le modal", {}, {}, DrawLayer::Middle);
    record(DrawKind::Text, "bulle", {}, {}, DrawLayer::Tooltip);
    {
      // Two floors are open now, and the higher one has to win. If the innermost simply replaced
      // the outer, the next button would land on Foreground instead of Popup.
      const LayerFloor lower(DrawLayer::Foreground);
      record(DrawKind::Button, "plancher plus bas", {}, {}, DrawLayer::Middle);
    }
  }
  // Both floors and the scroll area are closed by now, so this record shows that each scope puts
  // back what it found.
  record(DrawKind::Button, "après", {}, {}, DrawLayer::Middle);

  const auto& d = recorder.drawn();
  // An assertion rather than an expectation, because the lines below index up to d[5].
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0].layer, DrawLayer::Middle);
  EXPECT_FALSE(d[0].scroll_area);
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(d[1].scroll_area, (RectPt{64, 50, 800, 600}));
  EXPECT_EQ(d[1].layer, DrawLayer::Middle);
  EXPECT_EQ(d[2].layer, DrawLayer::Popup) << "the modal's floor lifts what a widget records on the view's layer";
  EXPECT_EQ(d[3].layer, DrawLayer::Tooltip) << "a floor never lowers";
  EXPECT_EQ(d[4].layer, DrawLayer::Popup) << "a lower floor inside a higher one";
  EXPECT_EQ(d[5].layer, DrawLayer::Middle);
  EXPECT_FALSE(d[5].scroll_area);
}

TEST(DrawRecorderScopes, NameTheOverlayElementAndHowTheAreaScrolls) {
  DrawRecorder recorder;
  {
    const Element pad("manette");
    record(DrawKind::Hit, "A", {}, {}, DrawLayer::Background);
    // Opened while the pad's scope is still alive, so two names compete for the text recorded
    // below.
    const Element console("console du bot");
    // The reach is given explicitly here. The hit area above was recorded outside any ScrollArea,
    // which is why Unstated is expected for it.
    const ScrollArea log({0, 0, 100, 100}, ScrollReach::Bar);
    record(DrawKind::Text, "départ", {}, {}, DrawLayer::Foreground);
  }
  // With both Element scopes closed, the name falls back to the empty string, meaning no overlay
  // element owns the item.
  record(DrawKind::Button, "après", {}, {}, DrawLayer::Middle);
  const auto& d = recorder.drawn();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].element, "manette");
  EXPECT_EQ(d[0].scroll_reach, ScrollReach::Unstated);
  EXPECT_EQ(d[1].element, "console du bot") << "the innermost scope names it";
  EXPECT_EQ(d[1].scroll_reach, ScrollReach::Bar);
  EXPECT_EQ(d[2].element, "");
}

// Both scopes open while no recorder exists, and they must neither fail nor leave anything behind
// for a later one. Locals are destroyed in reverse order, so the recorder goes first and the
// scopes also close without one.
TEST(DrawRecorderScopes, CostNothingWithoutARecorder) {
  const LayerFloor floor(DrawLayer::Popup);
  const ScrollArea area({0, 0, 10, 10});
  DrawRecorder later;
  record(DrawKind::Button, "après", {}, {}, DrawLayer::Middle);
  // The Popup floor is still open at this point; had it counted, the button would have been lifted
  // from Middle to Popup.
  EXPECT_EQ(later.drawn().front().layer, DrawLayer::Middle) << "a scope opened before the recorder reached it";
}

}  // namespace
}  // namespace varnel::render
