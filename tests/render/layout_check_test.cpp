// The layout check on small hand-made records: each rule on a case where it
// must fire and on its neighbour where it must not, and the recorder's
// scopes that give elements their layer and scroll area.
#include "support/layout_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/draw_recorder.h"

namespace varnel::render {
namespace {

using test_support::layout_faults;

constexpr RectPt kWindow{0, 0, 800, 600};
constexpr RectPt kFullScreen = kWindow;
constexpr RectPt kContent{64, 50, 800, 600};

Drawn button(std::string text, RectPt rect, DrawLayer layer = DrawLayer::Middle) {
  return {.kind = DrawKind::Button, .text = std::move(text), .rect = rect, .layer = layer};
}
Drawn text(std::string words, RectPt rect) { return {.kind = DrawKind::Text, .text = std::move(words), .rect = rect}; }
Drawn in_area(Drawn d, RectPt area) {
  d.scroll_area = area;
  return d;
}
Drawn boxed(Drawn d, RectPt box, bool cut = false) {
  d.box = box;
  d.cut = cut;
  return d;
}
Drawn area(std::string name, RectPt rect, DrawLayer layer) {
  return {.kind = DrawKind::Window, .text = std::move(name), .rect = rect, .layer = layer, .takes_input = true};
}

struct Case {
  const char* what;
  std::vector<Drawn> drawn;
  // Empty: the layout holds; otherwise words of the one fault expected.
  std::string fault;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class LayoutCheck : public ::testing::TestWithParam<Case> {};

TEST_P(LayoutCheck, FindsExactlyTheFaultOfTheCase) {
  const Case& c = GetParam();
  const std::vector<std::string> faults = layout_faults(c.drawn, kWindow);
  if (c.fault.empty()) {
    EXPECT_TRUE(faults.empty()) << faults.front();
    return;
  }
  ASSERT_EQ(faults.size(), 1u) << (faults.empty() ? "no fault" : faults.back());
  EXPECT_NE(faults.front().find(c.fault), std::string::npos) << faults.front();
}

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
             {button("Connecter", {100, 100, 220, 142}), area("fond-du-modal", kFullScreen, DrawLayer::Popup),
              button("Se connecter", {90, 90, 240, 132}, DrawLayer::Popup)},
             ""},
        Case{"a popup's button over the view without a backdrop",
             {button("Connecter", {100, 100, 220, 142}), button("Se connecter", {90, 90, 240, 132}, DrawLayer::Popup)},
             "button \"Se connecter\""},
        Case{"a floating area recorded after its own button",
             {button("Connecter", {100, 100, 220, 142}),
              button("", {200, 120, 234, 148}, DrawLayer::Foreground),
              area("toasts", {150, 110, 250, 160}, DrawLayer::Foreground)},
             ""},
        Case{"an area under both buttons separates nothing",
             {area("menu", {0, 0, 400, 400}, DrawLayer::Middle), button("Connecter", {100, 100, 220, 142}),
              button("Retirer", {200, 100, 280, 128})},
             "button \"Retirer\""},
        Case{"a backdrop that misses the overlap",
             {button("Connecter", {100, 100, 220, 142}), area("fond", {0, 0, 150, 600}, DrawLayer::Popup),
              button("Fermer", {180, 100, 218, 138}, DrawLayer::Popup)},
             "button \"Fermer\""},
        Case{"an item scrolled under the top bar is clipped by its area",
             {in_area(button("Connecter", {100, 20, 220, 62}), kContent), button("Compte", {90, 3, 134, 47})},
             ""}));

TEST(DrawRecorderScopes, GiveTheirLayerAndScrollAreaToWhatIsRecordedInside) {
  DrawRecorder recorder;
  record(DrawKind::Button, "vue", {}, {}, DrawLayer::Middle);
  {
    const ScrollArea content({64, 50, 800, 600});
    record(DrawKind::Button, "dans la vue", {}, {}, DrawLayer::Middle);
    const LayerFloor modal(DrawLayer::Popup);
    record(DrawKind::Button, "dans le modal", {}, {}, DrawLayer::Middle);
    record(DrawKind::Text, "bulle", {}, {}, DrawLayer::Tooltip);
    {
      const LayerFloor lower(DrawLayer::Foreground);
      record(DrawKind::Button, "plancher plus bas", {}, {}, DrawLayer::Middle);
    }
  }
  record(DrawKind::Button, "après", {}, {}, DrawLayer::Middle);

  const auto& d = recorder.drawn();
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0].layer, DrawLayer::Middle);
  EXPECT_FALSE(d[0].scroll_area);
  EXPECT_EQ(d[1].scroll_area, (RectPt{64, 50, 800, 600}));
  EXPECT_EQ(d[1].layer, DrawLayer::Middle);
  EXPECT_EQ(d[2].layer, DrawLayer::Popup) << "the modal's floor lifts what a widget records on the view's layer";
  EXPECT_EQ(d[3].layer, DrawLayer::Tooltip) << "a floor never lowers";
  EXPECT_EQ(d[4].layer, DrawLayer::Popup) << "a lower floor inside a higher one";
  EXPECT_EQ(d[5].layer, DrawLayer::Middle);
  EXPECT_FALSE(d[5].scroll_area);
}

TEST(DrawRecorderScopes, CostNothingWithoutARecorder) {
  const LayerFloor floor(DrawLayer::Popup);
  const ScrollArea area({0, 0, 10, 10});
  DrawRecorder later;
  record(DrawKind::Button, "après", {}, {}, DrawLayer::Middle);
  EXPECT_EQ(later.drawn().front().layer, DrawLayer::Middle) << "a scope opened before the recorder reached it";
}

}  // namespace
}  // namespace varnel::render
