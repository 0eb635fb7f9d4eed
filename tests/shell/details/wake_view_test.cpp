// The wake panel's rows and chips, and the wake bar's fraction and label:
// worked out as values, then drawn once through the recorder.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/wake_view.h"
#include "gui_pass.h"

namespace varnel::shell {
namespace {

using render::DrawKind;
using shell_ui::ChipKind;

// One row of the bar's table: a stage and the seconds since the wake began go in, the filled share
// and the caption come out. The caption also names the row when its fraction is off.
struct BarCase {
  wake::WakeStep step;
  float seconds;
  float fraction;
  std::string label;
};

TEST(WakeBar, FollowsTheStagesWithTheWholeSecondsHalvesToEven) {
  // The Sent figures fit 0.05 + 0.6 × (1 − e^(−t/30)): at 10 s that is 0.05 + 0.6 × 0.2835 =
  // 0.2201. The half-second rows pin the rounding, since 29.5 and 30.5 both read 30, while 0.5
  // reads 0 and 1.5 reads 2. The later stages have a fixed share whatever the time.
  const std::vector<BarCase> cases = {
      {wake::Sent{}, 0, 0.05f, "Paquet de réveil envoyé, démarrage du host… 0\u00A0s"},
      {wake::Sent{}, 10, 0.2201f, "Paquet de réveil envoyé, démarrage du host… 10\u00A0s"},
      {wake::Sent{}, 29.5f, 0.4256f, "Paquet de réveil envoyé, démarrage du host… 30\u00A0s"},
      {wake::Sent{}, 30.5f, 0.4329f, "Paquet de réveil envoyé, démarrage du host… 30\u00A0s"},
      {wake::Sent{}, 60, 0.5688f, "Paquet de réveil envoyé, démarrage du host… 60\u00A0s"},
      {wake::Sent{}, 120, 0.6390f, "Paquet de réveil envoyé, démarrage du host… 120\u00A0s"},
      {wake::Sent{}, 0.5f, 0.0599f, "Paquet de réveil envoyé, démarrage du host… 0\u00A0s"},
      {wake::Sent{}, 1.5f, 0.0793f, "Paquet de réveil envoyé, démarrage du host… 2\u00A0s"},
      {wake::Connected{}, 45, 0.85f, "Host joint, démarrage de Varnel… 45\u00A0s"},
      {wake::Ready{}, 62.4f, 1.0f, "Host prêt. 62\u00A0s"},
      {wake::Failed{"Pas de nouvelles du host."}, 130, 0.0f, "Pas de nouvelles du host. 130\u00A0s"},
  };
  for (const BarCase& c : cases) {
    // The table holds four decimals, so the tolerance has to cover their rounding as well as float
    // arithmetic.
    EXPECT_NEAR(wake_fraction(c.step, c.seconds), c.fraction, 0.0005) << c.label;
    EXPECT_EQ(wake_label(c.step, c.seconds), c.label);
  }
}

TEST(WakeBar, TheSentStageStaysUnder65PercentForTheWholeWait) {
  // A step of 0.25 is exact in binary, so the loop adds up no error and does reach 180, where the
  // curve stands near 0.6485, close under the limit.
  for (float t = 0; t <= 180; t += 0.25f) {
    const float f = wake_fraction(wake::Sent{}, t);
    ASSERT_GE(f, 0.05f) << t;
    ASSERT_LT(f, 0.65f) << t;
    // Each sample is compared with the one before, so the bar may stand still but not go back. The
    // first turn asks for −0.25 s, which must not give more than 0 s does.
    ASSERT_LE(wake_fraction(wake::Sent{}, t - 0.25f), f) << t;
  }
}

TEST(WakePanel, ChipsRunInOppositeSenses) {
  struct ChipCase {
    // Three states: no value means the host did not say, which must read as unknown and not as
    // off.
    std::optional<bool> value;
    ChipText magic;
    ChipText fast;
  };
  const std::vector<ChipCase> cases = {
      {true, {"activé", ChipKind::Ok}, {"actif : réveil après arrêt incertain", ChipKind::Dim}},
      {false, {"désactivé", ChipKind::Dim}, {"désactivé", ChipKind::Ok}},
      {std::nullopt, {"inconnu", ChipKind::Neutral}, {"inconnu", ChipKind::Neutral}},
  };
  for (const ChipCase& c : cases) {
    EXPECT_EQ(magic_packet_chip(c.value), c.magic);
    EXPECT_EQ(fast_startup_chip(c.value), c.fast);
  }
}

TEST(WakePanel, NamesTheCardsInListOrderOrNone) {
  // An empty list still gives words, so the row is not left blank.
  EXPECT_EQ(nics_text({}), "aucune carte active");
  EXPECT_EQ(nics_text({"Ethernet"}), "Ethernet");
  EXPECT_EQ(nics_text({"Ethernet 2", "Wi-Fi"}), "Ethernet 2, Wi-Fi");
}

TEST(WakePanel, AHostThatNeverToldGetsOneSentenceAndNoRows) {
  GuiPass gui;
  // No status at all differs from a status with an empty card list, which does get its rows in the
  // next test.
  gui.pass([] { wake_panel(std::nullopt); });
  EXPECT_TRUE(gui.recorder.find(
      DrawKind::Text, "Pas encore annoncé : le host l'indique à sa prochaine mise en ligne (version récente de Varnel)."));
  EXPECT_TRUE(gui.recorder.all(DrawKind::Chip).empty());
  EXPECT_FALSE(gui.recorder.find(DrawKind::Text, "Cartes"));
}

TEST(WakePanel, AnAnnouncementShowsItsRowsWithTheirChips) {
  GuiPass gui;
  // The values are opposite so that the two chips read differently. With fast startup off as well,
  // both would say "désactivé" and the searches by text below could not tell them apart.
  const server::WakeStatus status{.available = true, .wol = false, .fast_startup = true, .nics = {}};
  gui.pass([&] { wake_panel(status); });
  const auto cards = gui.recorder.find(DrawKind::Text, "Cartes");
  const auto none = gui.recorder.find(DrawKind::Text, "aucune carte active");
  ASSERT_TRUE(cards && none);
  // Equal tops put label and value on one row; the value starts at least 16 points after the label
  // ends.
  EXPECT_EQ(cards->rect.y0, none->rect.y0);
  EXPECT_GE(none->rect.x0, cards->rect.x1 + 16);
  const auto magic = gui.recorder.find(DrawKind::Chip, "désactivé");
  const auto fast = gui.recorder.find(DrawKind::Chip, "actif : réveil après arrêt incertain");
  ASSERT_TRUE(magic && fast);
  EXPECT_EQ(magic->style, uint8_t(ChipKind::Dim));
  EXPECT_EQ(fast->style, uint8_t(ChipKind::Dim));
  // Rows at least 24 points high, 8 apart; the note comes last.
  EXPECT_GE(magic->rect.y0, cards->rect.y0 + 24 + 8);
  EXPECT_GE(fast->rect.y0, magic->rect.y0 + 24 + 8);
  const auto note = gui.recorder.find(DrawKind::Text,
                                      "Le réveil part d'un appareil connecté sur le réseau du host, ou du serveur. Le "
                                      "BIOS doit aussi autoriser le réveil par le réseau.");
  ASSERT_TRUE(note);
  EXPECT_GE(note->rect.y0, fast->rect.y1);
}

TEST(WakeBar, TakesTheWidthGivenAndFillsItsFraction) {
  GuiPass gui;
  // Connected has the fixed share 0.85, so a width of 300 must give a fill of 300 × 0.85 = 255;
  // 3.2 s is captioned as 3.
  gui.pass([] { wake_bar(wake::Connected{}, 3.2f, 300); });
  const auto bar = gui.recorder.find(DrawKind::Progress, "Host joint, démarrage de Varnel… 3\u00A0s");
  const auto fill = gui.recorder.find(DrawKind::Fill, "avancement");
  const auto words = gui.recorder.find(DrawKind::Text, "Host joint, démarrage de Varnel… 3\u00A0s");
  ASSERT_TRUE(bar && fill && words);
  EXPECT_FLOAT_EQ(bar->rect.width(), 300);
  EXPECT_NEAR(fill->rect.width(), 255, 0.01);
  // The label is the only text: no percentage.
  EXPECT_EQ(gui.recorder.all(DrawKind::Text).size(), 1u);
  EXPECT_NEAR(words->rect.height(), shell_ui::text_size(12, words->text).y, 0.01);
  EXPECT_NEAR(words->rect.cx(), bar->rect.cx(), 0.5);
}

}  // namespace
}  // namespace varnel::shell
