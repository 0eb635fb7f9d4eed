// The host-details content drawn through the recorder: where the actions
// go at each width, the one or two columns of the body, the facts shown or
// left out, the wake bar in place of the actions, and the host's own
// settings box.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "render/draw_recorder.h"
#include "shell/host_modal.h"
#include "gui_pass.h"

namespace varnel::shell {
namespace {

using render::DrawKind;
using render::Drawn;

// Online with power control by default, which gives both action buttons. Tests about the main
// button alone pass false for can_power.
server::HostSummary p16s(bool online = true, bool can_power = true) {
  return {.name = "P16S", .owner = "alice", .online = online, .can_power = can_power};
}

// A host with everything known. The second encoder is spelled "h265" on purpose, since codec names
// are compared byte for byte, and the second card has no encoder at all. Both times are taken now,
// so the ages read "à l'instant".
host_profile::HostProfile known() {
  host_profile::HostProfile p;
  p.hardware = host_profile::Hardware{
      .cpu = "Intel Core Ultra 7 255H",
      .cpu_threads = 16,
      .ram_mb = 32768,
      .os = "Windows 11 Pro 26H2",
      .gpus = {{.name = "NVIDIA RTX PRO 500", .encoders = {"H.264", "h265"}, .streaming = true},
               {.name = "Intel(R) Arc(TM) Pro", .encoders = {}}},
      .run_as = "service (SYSTEM)"};
  p.probe = host_profile::ProbeRecord{.usable_kbps = 12'500, .at = host_profile::unix_now(), .path = "direct"};
  p.last_used = host_profile::unix_now();
  return p;
}

// Holds the input between passes, because host_modal writes the user's choices back into it.
// draw() starts from a new input, while frame() draws again with the current one, so clicks that
// use frame() act on the state the previous pass left.
class HostModal : public ::testing::Test {
 protected:
  // Width, height bound and compactness are set here over whatever the caller gave, so compact
  // can't disagree with the width. The input is stored before the pass because frame() reads the
  // member.
  void draw(float width, ModalInput input) {
    input.width = width;
    input.height_bound = 800;
    input.compact = modal_compact(width);
    input_ = std::move(input);
    gui_.pass([&] { frame(); });
  }
  void frame() {
    // Cleared for each pass, so an answer left from an earlier press can't be taken for a new one.
    answers_ = {};
    host_modal(input_, answers_);
  }
  // A missing item fails the test but still returns an empty Drawn, so the test goes on and
  // reports its other checks without reading an empty optional.
  Drawn find(DrawKind kind, std::string_view text) {
    auto found = gui_.recorder.find(kind, text);
    EXPECT_TRUE(found) << "nothing drawn reads \"" << text << "\"";
    return found.value_or(Drawn{});
  }
  bool drawn(DrawKind kind, std::string_view text) { return gui_.recorder.find(kind, text).has_value(); }

  // One context serves the whole test, so the toolkit's state carries over from one draw to the
  // next. The screen is wider than the 1100 the modal can reach.
  GuiPass gui_{1200, 1000};
  ModalInput input_;
  ModalAnswers answers_;
};

TEST_F(HostModal, At559TheActionsTakeARowOfTheirOwnAt560TheyJoinTheHeader) {
  draw(559, {.host = p16s(true, false)});
  Drawn close = find(DrawKind::Button, "Fermer");
  Drawn connect = find(DrawKind::Button, "Se connecter");
  // In the compact layout the actions start at least 10 below the close button's bottom edge, on a
  // row of their own.
  EXPECT_GE(connect.rect.y0, close.rect.y1 + 10);
  // The row spans the modal less 20 on each side: 559 - 40 = 519.
  EXPECT_FLOAT_EQ(connect.rect.width(), 559 - 40);

  draw(560, {.host = p16s(true, false)});
  close = find(DrawKind::Button, "Fermer");
  connect = find(DrawKind::Button, "Se connecter");
  // One point wider, the main button shares the close button's top edge and ends 4 to its left.
  EXPECT_FLOAT_EQ(connect.rect.y0, close.rect.y0);
  EXPECT_FLOAT_EQ(connect.rect.x1, close.rect.x0 - 4);
  // The separator runs edge to edge, so its right end serves as the modal's own edge when checking
  // the close button's inset of 20.
  const Drawn separator = find(DrawKind::Fill, "separateur");
  EXPECT_FLOAT_EQ(separator.rect.width(), 560);
  EXPECT_FLOAT_EQ(close.rect.x1, separator.rect.x1 - 20);
}

TEST_F(HostModal, TheCompactRowNarrowsTheMainButtonForThePowerButton) {
  // A modal of 500 has a row of 460. Unarmed, that splits into 342, a gap of 8 and 110; armed,
  // into 302, 8 and 150.
  draw(500, {.host = p16s(), .armed = false});
  EXPECT_FLOAT_EQ(find(DrawKind::Button, "Se connecter").rect.width(), 460 - 118);
  EXPECT_FLOAT_EQ(find(DrawKind::Button, "Éteindre").rect.width(), 110);
  draw(500, {.host = p16s(), .armed = true});
  const Drawn main = find(DrawKind::Button, "Se connecter");
  const Drawn confirm = find(DrawKind::Button, "Confirmer l'arrêt");
  EXPECT_FLOAT_EQ(main.rect.width(), 460 - 158);
  EXPECT_FLOAT_EQ(confirm.rect.width(), 150);
  // The recorder keeps the style as a plain byte, hence the cast of the enum.
  EXPECT_EQ(confirm.style, uint8_t(shell_ui::ButtonStyle::Primary));
  EXPECT_FLOAT_EQ(confirm.rect.x0, main.rect.x1 + 8);

  // In the header the power button sits left of the main one.
  draw(900, {.host = p16s(), .armed = false});
  EXPECT_LT(find(DrawKind::Button, "Éteindre").rect.x1, find(DrawKind::Button, "Se connecter").rect.x0);
}

TEST_F(HostModal, At759OneColumnAt760FactsAndWakeLeftSettingsRight) {
  draw(759, {.host = p16s(), .profile = known()});
  Drawn facts = find(DrawKind::Panel, "Matériel");
  Drawn wake = find(DrawKind::Panel, "Réveil à distance");
  Drawn settings = find(DrawKind::Panel, "");
  EXPECT_FLOAT_EQ(settings.rect.x0, facts.rect.x0);
  // In one column the settings follow the wake panel, and all panels share the same left edge and
  // the width of 719.
  EXPECT_GT(settings.rect.y0, wake.rect.y1);
  EXPECT_FLOAT_EQ(facts.rect.width(), 759 - 40);

  draw(760, {.host = p16s(), .profile = known()});
  facts = find(DrawKind::Panel, "Matériel");
  wake = find(DrawKind::Panel, "Réveil à distance");
  settings = find(DrawKind::Panel, "");
  EXPECT_FLOAT_EQ(wake.rect.x0, facts.rect.x0);
  EXPECT_GT(wake.rect.y0, facts.rect.y1);
  // In two columns the settings start level with the facts and to their right, while the wake
  // panel stays under the facts.
  EXPECT_FLOAT_EQ(settings.rect.y0, facts.rect.y0);
  // Equal columns, with half a point allowed for rounding.
  EXPECT_NEAR(settings.rect.width(), facts.rect.width(), 0.5);
  EXPECT_GT(settings.rect.x0, facts.rect.x1);
}

TEST_F(HostModal, AnUnknownHostShowsWhatIsMissingAndNoError) {
  // No profile and no wake data are given. The processor, last use and wake facts then say why
  // they are empty, whereas the graphics cards and the measured rate are left out altogether.
  draw(900, {.host = {.name = "Host d'essai", .owner = "essai", .online = true}});
  EXPECT_TRUE(drawn(DrawKind::Text, "Host d'essai"));
  EXPECT_TRUE(drawn(DrawKind::Text, "essai · en ligne"));
  EXPECT_TRUE(drawn(DrawKind::Text, "Inconnu : il s'affiche après une première session avec ce host."));
  EXPECT_TRUE(drawn(DrawKind::Text, "jamais depuis cet appareil"));
  EXPECT_TRUE(drawn(DrawKind::Text,
                    "Pas encore annoncé : le host l'indique à sa prochaine mise en ligne (version récente de Varnel)."));
  EXPECT_FALSE(drawn(DrawKind::Panel, "Cartes graphiques"));
  EXPECT_FALSE(drawn(DrawKind::Text, "Débit mesuré"));
  EXPECT_FALSE(drawn(DrawKind::Button, "Éteindre"));
}

TEST_F(HostModal, AKnownHostShowsItsHardwareCardsAndLastSession) {
  // Ten chips are expected: one for how the host runs, one for the streaming card, and four codec
  // chips for each of the two cards, including the card that lists no encoder.
  draw(1100, {.host = p16s(), .profile = known()});
  EXPECT_TRUE(drawn(DrawKind::Text, "Intel Core Ultra 7 255H · 16 threads"));
  EXPECT_TRUE(drawn(DrawKind::Text, "32\u00A0Go"));
  EXPECT_TRUE(drawn(DrawKind::Text, "Windows 11 Pro 26H2"));
  // run_as appears twice, as a short chip and as the full text on the next line.
  EXPECT_TRUE(drawn(DrawKind::Chip, "service"));
  EXPECT_TRUE(drawn(DrawKind::Text, "service (SYSTEM)"));
  EXPECT_TRUE(drawn(DrawKind::Panel, "Cartes graphiques"));
  EXPECT_TRUE(drawn(DrawKind::Chip, "carte du flux"));
  // One streaming card in the accent; the lower-case codec stays dim.
  EXPECT_EQ(gui_.recorder.all(DrawKind::Chip).size(), 1u + 1u + 8u + 0u) << "run, stream, two rows of codecs";
  EXPECT_TRUE(drawn(DrawKind::Fill, "carte-du-flux"));
  EXPECT_TRUE(drawn(DrawKind::Chip, "✓ H.264"));
  EXPECT_TRUE(drawn(DrawKind::Text, "12\u00A0Mbit/s (direct, à l'instant)"));
  EXPECT_TRUE(drawn(DrawKind::Text, "à l'instant"));
  EXPECT_TRUE(drawn(DrawKind::Text, "alice · en ligne"));
}

TEST_F(HostModal, AWakeInProgressTakesThePlaceOfTheActions) {
  const server::HostSummary asleep{.name = "Tour", .owner = "alice", .online = false,
                                   .wake = server::WakeStatus{.available = true}};
  // 500 puts the actions in their own row and 900 puts them in the header, so both layouts are
  // checked for giving way to the bar.
  for (float width : {500.0f, 900.0f}) {
    draw(width, {.host = asleep});
    EXPECT_TRUE(drawn(DrawKind::Button, "Réveiller")) << width;
    draw(width, {.host = asleep, .wake = WakeProgress{wake::Connected{}, 12}});
    EXPECT_FALSE(drawn(DrawKind::Button, "Réveiller")) << width;
    EXPECT_FALSE(drawn(DrawKind::Button, "Se connecter")) << width;
    const Drawn bar = find(DrawKind::Progress, "Host joint, démarrage de Varnel… 12\u00A0s");
    // The bar takes the whole inner width in both layouts, 460 and 860, even where the buttons
    // would have shared the header.
    EXPECT_FLOAT_EQ(bar.rect.width(), width - 40) << width;
  }
}

TEST_F(HostModal, ButtonsRaiseTheirAnswersOnlyWhenEnabled) {
  draw(900, {.host = p16s()});
  Drawn power = find(DrawKind::Button, "Éteindre");
  gui_.click(power.rect.cx(), power.rect.cy(), [&] { frame(); });
  // The answer came in the pass that saw the release; the last pass's is
  // cleared, so press again and keep every pass's answers.
  ModalAnswers seen;
  // A click is three passes and each one clears the answers, so they are gathered with |= inside
  // the content function. Reading answers_ after the click would show the last pass alone.
  gui_.click(power.rect.cx(), power.rect.cy(), [&] {
    frame();
    seen.power_off |= answers_.power_off;
    seen.connect |= answers_.connect;
  });
  EXPECT_TRUE(seen.power_off);
  EXPECT_FALSE(seen.connect);

  // Changed directly on the stored input: the next click draws with it, and the button's position
  // from before still holds.
  input_.enabled = false;
  seen = {};
  gui_.click(power.rect.cx(), power.rect.cy(), [&] {
    frame();
    seen.power_off |= answers_.power_off;
  });
  EXPECT_FALSE(seen.power_off);

  const Drawn close = find(DrawKind::Button, "Fermer");
  gui_.click(close.rect.cx(), close.rect.cy(), [&] {
    frame();
    seen.close |= answers_.close;
  });
  EXPECT_TRUE(seen.close) << "closing stays possible while a job runs";
}

TEST_F(HostModal, TickingOwnSettingsStartsFromTheDevicesChoicesInForce) {
  // The device's choices differ from the host's "native" below, so the comparison after the tick
  // can tell whether they were copied.
  host_profile::Prefs prefs{.advanced = true,
                            .choices = {.resolution = "1920x1080", .fps = 120, .codec = 2, .max_mbps = 50}};
  draw(900, {.host = p16s(), .prefs = prefs, .choices = {.resolution = "native"}, .own = false});
  EXPECT_TRUE(drawn(DrawKind::Text, "Réglages de cet appareil (Compte et réglages → Flux), les mêmes pour tous les hosts."));
  EXPECT_FALSE(drawn(DrawKind::Text, "Images/s"));
  const Drawn box = find(DrawKind::Button, "Réglages propres à ce host");
  // Aims 10 inside the left edge, on the box's own end of the line, not at the middle of its
  // label.
  gui_.click(box.rect.x0 + 10, box.rect.cy(), [&] { frame(); });
  EXPECT_TRUE(input_.own);
  EXPECT_EQ(input_.choices, prefs.effective());
  // The recorder holds only the click's last pass, so the settings must already be unfolded by
  // then.
  EXPECT_TRUE(drawn(DrawKind::Text, "Images/s"));
  EXPECT_TRUE(drawn(DrawKind::Text, "Enregistré pour ce host ; aussi modifiable dans le menu du flux."));

  // Unticking keeps the host's choices; only `own` changes.
  gui_.click(box.rect.x0 + 10, box.rect.cy(), [&] { frame(); });
  EXPECT_FALSE(input_.own);
  EXPECT_EQ(input_.choices, prefs.effective());
}

// own is set but advanced is not: simple mode wins, and the text says that the device's settings
// apply.
TEST_F(HostModal, SimpleModeHasNoBoxEvenForAHostWithItsOwnSettings) {
  draw(900, {.host = p16s(), .prefs = {.advanced = false}, .own = true});
  EXPECT_FALSE(drawn(DrawKind::Button, "Réglages propres à ce host"));
  EXPECT_FALSE(drawn(DrawKind::Text, "Résolution"));
  EXPECT_TRUE(drawn(DrawKind::Text, "Réglages de cet appareil (Compte et réglages → Flux), les mêmes pour tous les hosts."));
}

}  // namespace
}  // namespace varnel::shell
