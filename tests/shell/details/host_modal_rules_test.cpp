// The host-details modal's rules as values: its bounds and layouts, the
// memory and measured-rate texts, the codec chips and the action buttons.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/host_modal.h"

namespace varnel::shell {
namespace {

using shell_ui::ButtonStyle;
using shell_ui::ChipKind;
using Kind = ActionButton::Kind;

// The width is the screen less its side insets less 32, with a ceiling: 800 - 32 = 768, 800 - 60 -
// 32 = 708, while 1400 - 32 = 1368 is held to 1100.
TEST(ModalRules, TheWidthLeavesTheInsetsAnd32PointsUpTo1100) {
  EXPECT_FLOAT_EQ(modal_width(800, {}), 768);
  EXPECT_FLOAT_EQ(modal_width(800, Insets{.left = 40, .right = 20}), 708);
  EXPECT_FLOAT_EQ(modal_width(1400, {}), 1100);
  // The two insets leave 600 - 54 = 546, and a further 40 comes off for the margin, hence 506.
  EXPECT_FLOAT_EQ(modal_height_bound(600, Insets{.top = 20, .bottom = 34}), 506);
  EXPECT_FLOAT_EQ(modal_scroll_height(506), 406);
  // Taking the same 100 off as in the case above would leave 150, so the expected 200 pins a
  // minimum height for the scrolled part.
  EXPECT_FLOAT_EQ(modal_scroll_height(250), 200);
}

TEST(ModalRules, CompactUnder560AndTwoColumnsFrom760) {
  struct Case {
    float width;
    bool compact;
    bool two_columns;
  };
  // 559.9 must still count as compact, so the width may not be rounded before the comparison. From
  // 560 up to 759 neither flag is set: the actions are in the header but the body keeps one
  // column.
  for (const Case c : {Case{559, true, false}, Case{559.9f, true, false}, Case{560, false, false},
                       Case{759, false, false}, Case{760, false, true}, Case{1100, false, true}}) {
    EXPECT_EQ(modal_compact(c.width), c.compact) << c.width;
    EXPECT_EQ(modal_two_columns(c.width), c.two_columns) << c.width;
  }
}

TEST(ModalRules, MemoryInMegabytesUnder1024ThenWholeGigabytesHalvesToEven) {
  struct Case {
    uint64_t mb;
    const char* text;
  };
  // Exact halves tell the rounding apart: 1536 is 1.5 and gives 2, 2560 is 2.5 and gives 2, 3584
  // is 3.5 and gives 4. Rounding halves up would turn 2560 into 3. The number and its unit are
  // joined by a no-break space, which the comparison includes.
  for (const Case c : {Case{0, "0\u00A0Mo"}, Case{1023, "1023\u00A0Mo"}, Case{1024, "1\u00A0Go"}, Case{1536, "2\u00A0Go"},
                       Case{2560, "2\u00A0Go"}, Case{3584, "4\u00A0Go"}, Case{16384, "16\u00A0Go"}, Case{32768, "32\u00A0Go"}}) {
    EXPECT_EQ(memory_text(c.mb), c.text) << c.mb;
  }
}

TEST(ModalRules, TheMeasuredRateIsInWholeMegabitsHalvesToEven) {
  // A fixed time passed both as the probe's time and as the present gives an age of zero, so the
  // expected texts don't depend on when the test runs.
  constexpr uint64_t kNow = 1'800'000'000;
  struct Case {
    uint32_t kbps;
    const char* text;
  };
  // 12,500 and 13,500 are both exact halves and go to the even neighbours 12 and 14. A rate under
  // half a megabit, such as 499, is shown as 0 and not left out.
  for (const Case c : {Case{12'345, "12\u00A0Mbit/s (direct, à l'instant)"}, Case{12'500, "12\u00A0Mbit/s (direct, à l'instant)"},
                       Case{13'500, "14\u00A0Mbit/s (direct, à l'instant)"}, Case{499, "0\u00A0Mbit/s (direct, à l'instant)"}}) {
    EXPECT_EQ(measured_rate_text({.usable_kbps = c.kbps, .at = kNow, .path = "direct"}, kNow), c.text) << c.kbps;
  }
  // 8,500 is a half again and goes down to 8. The age is built with describe_age itself, so this
  // case checks the path and the joining of the parts, not the wording of ages.
  EXPECT_EQ(measured_rate_text({.usable_kbps = 8'500, .at = kNow - 600, .path = "relais"}, kNow),
            "8\u00A0Mbit/s (relais, " + host_profile::describe_age(kNow - 600, kNow) + ")");
}

TEST(ModalRules, CodecChipsCompareTheEncodersByteForByte) {
  struct Case {
    std::vector<std::string> encoders;
    bool hevc444;
    std::vector<ChipKind> kinds;
  };
  // A different case or a missing dot is enough to leave a chip dim. The last row shows that the
  // 4:4:4 chip follows hevc444 alone: it is lit although no encoder matches.
  const std::vector<Case> cases = {
      {{"H.264", "H.265", "AV1"}, true, {ChipKind::Ok, ChipKind::Ok, ChipKind::Ok, ChipKind::Ok}},
      {{}, false, {ChipKind::Dim, ChipKind::Dim, ChipKind::Dim, ChipKind::Dim}},
      {{"h264", "H.265"}, false, {ChipKind::Dim, ChipKind::Ok, ChipKind::Dim, ChipKind::Dim}},
      {{"av1"}, true, {ChipKind::Dim, ChipKind::Dim, ChipKind::Dim, ChipKind::Ok}},
  };
  for (const Case& c : cases) {
    const std::vector<ChipText> chips = encoder_chips({.encoders = c.encoders, .hevc444 = c.hevc444});
    // This must stop the test on a wrong count, because the lines below index four chips.
    ASSERT_EQ(chips.size(), 4u);
    EXPECT_EQ(chips[0].text, "H.264");
    EXPECT_EQ(chips[1].text, "H.265");
    EXPECT_EQ(chips[2].text, "AV1");
    EXPECT_EQ(chips[3].text, "4:4:4");
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(chips[i].kind, c.kinds[i]) << chips[i].text;
  }
}

server::HostSummary host(bool online, bool can_power, std::optional<server::WakeStatus> wake = std::nullopt) {
  return {.name = "P16S", .owner = "alice", .online = online, .wake = std::move(wake), .can_power = can_power};
}

// Keeps only the order of the buttons, so a test can check which buttons are planned before it
// indexes them.
std::vector<Kind> kinds(const std::vector<ActionButton>& plan) {
  std::vector<Kind> out;
  for (const ActionButton& b : plan) out.push_back(b.kind);
  return out;
}

TEST(ModalActions, TheMainButtonFollowsTheHostsState) {
  const server::WakeStatus ready{.available = true};
  // With wol set but available false, the main button must not offer to wake the host: available
  // decides.
  const server::WakeStatus not_ready{.available = false, .wol = true};
  struct Case {
    const char* what;
    server::HostSummary host;
    const char* text;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"online", host(true, false), "Se connecter", true},
      {"online with wake data", host(true, false, ready), "Se connecter", true},
      {"offline, wake available", host(false, false, ready), "Réveiller", true},
      {"offline, wake not available", host(false, false, not_ready), "Se connecter", false},
      {"offline, no wake data", host(false, true), "Se connecter", false},
  };
  for (const Case& c : cases) {
    for (bool fill : {false, true}) {
      const std::vector<ActionButton> plan = action_plan(c.host, true, false, fill, 400);
      // One button is expected even for the last case, which has can_power set: an offline host
      // gets no power button.
      ASSERT_EQ(plan.size(), 1u) << c.what;
      EXPECT_EQ(plan[0].text, c.text) << c.what;
      EXPECT_EQ(plan[0].style, ButtonStyle::Primary) << c.what;
      EXPECT_EQ(plan[0].icon, shell_ui::kBolt) << c.what;
      EXPECT_EQ(plan[0].enabled, c.enabled) << c.what;
      // With fill the single button takes the whole 400; without it, width 0 stands for the
      // button's natural width.
      EXPECT_FLOAT_EQ(plan[0].width, fill ? 400 : 0) << c.what;
    }
  }
  // A running job leaves every button inactive.
  EXPECT_FALSE(action_plan(host(false, false, ready), false, false, true, 400)[0].enabled);
}

TEST(ModalActions, ThePowerButtonArmsThenConfirmsAndNarrowsTheMainButton) {
  const std::vector<ActionButton> row = action_plan(host(true, true), true, false, true, 500);
  ASSERT_EQ(kinds(row), (std::vector<Kind>{Kind::Connect, Kind::PowerOff}));
  // The power button's 110 and a gap of 8 come off the row: 500 - 118 = 382.
  EXPECT_FLOAT_EQ(row[0].width, 500 - 118);
  EXPECT_EQ(row[1], (ActionButton{Kind::PowerOff, "Éteindre", ButtonStyle::Secondary, shell_ui::kNoIcon, true, 110}));

  const std::vector<ActionButton> armed = action_plan(host(true, true), true, true, true, 500);
  // The longer confirmation label needs 150, so the main button gives up 158 and keeps 342.
  EXPECT_FLOAT_EQ(armed[0].width, 500 - 158);
  EXPECT_EQ(armed[1],
            (ActionButton{Kind::PowerOff, "Confirmer l'arrêt", ButtonStyle::Primary, shell_ui::kNoIcon, true, 150}));

  // In the header, right to left: the power button sits left of the main
  // one, both at their natural width.
  const std::vector<ActionButton> header = action_plan(host(true, true), true, true, false, 0);
  // The order is the reverse of the filled row's, so index 0 is now the power button in the checks
  // that follow.
  ASSERT_EQ(kinds(header), (std::vector<Kind>{Kind::PowerOff, Kind::Connect}));
  EXPECT_FLOAT_EQ(header[0].width, 0);
  EXPECT_FLOAT_EQ(header[1].width, 0);
  EXPECT_FALSE(action_plan(host(true, true), false, true, false, 0)[0].enabled);
}

}  // namespace
}  // namespace varnel::shell
