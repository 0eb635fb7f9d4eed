// The shell's widgets, measured through the draw recorder: sizes, colours,
// what a disabled button leaves out, and which icon and ring are drawn.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "render/draw_recorder.h"
#include "shell/gui.h"
#include "shell/shell_ui.h"

namespace varnel::shell::shell_ui {
namespace {

using render::DrawKind;
using render::Drawn;

// Colours are compared as text, so a failed check prints the four channels.
std::string rgba(Rgba c) { return fmt::format("({}, {}, {}, {})", c.r, c.g, c.b, c.a); }

// One GUI context of 800 x 600 points; each pass draws `content` in one
// window over the whole screen, with the pointer where the test put it.
class Widgets : public ::testing::Test {
 protected:
  // The context is built before the scope, and GetIO() in the body needs a current context. The
  // order comes from the members' declarations, not from this list, so ctx_ must stay declared
  // ahead of scope_.
  Widgets() : ctx_(new_ctx()), scope_(*ctx_) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 60;
  }

  void pass(const std::function<void()>& content) {
    // The recorder holds one pass at a time. Whatever a test wants from an earlier pass must be
    // taken before the next one.
    recorder_.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("essai", nullptr, ImGuiWindowFlags_NoDecoration);
    content();
    ImGui::End();
    ImGui::Render();
  }

  // Pointer down then up on a point, with the passes the toolkit needs.
  bool press(float x, float y, const std::function<Response()>& widget) {
    ImGuiIO& io = ImGui::GetIO();
    bool clicked = false;
    // Three passes: pointer over the widget, button down, button up. The toolkit needs the hover
    // before the press, and a click may be reported in any pass, so the answers are gathered with
    // |=. The recorder is left with the last pass, the pointer still on the widget.
    io.MousePos = ImVec2(x, y);
    pass([&] { clicked |= widget().clicked; });
    io.MouseDown[0] = true;
    pass([&] { clicked |= widget().clicked; });
    io.MouseDown[0] = false;
    pass([&] { clicked |= widget().clicked; });
    return clicked;
  }

  std::shared_ptr<GuiContext> ctx_;
  GuiScope scope_;
  render::DrawRecorder recorder_;
};

TEST_F(Widgets, AnIconOnlyQuietButtonIs34By28) {
  // The last argument is the width, and 0 lets the button size itself; the one before it says
  // whether the button is enabled.
  pass([] { (void)button(ButtonStyle::Quiet, kCross, "", false, true, 0); });
  const auto buttons = recorder_.all(DrawKind::Button);
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_FLOAT_EQ(buttons[0].rect.width(), 34);
  EXPECT_FLOAT_EQ(buttons[0].rect.height(), 28);
}

TEST_F(Widgets, ButtonsTakeTheirTextWidthOrTheGivenOne) {
  pass([] {
    (void)button(ButtonStyle::Primary, kNoIcon, "Se connecter", true, true, 300);
    (void)button(ButtonStyle::Secondary, kSsoRing, "Connexion SSO", false, true, 0);
  });
  const auto primary = recorder_.find(DrawKind::Button, "Se connecter");
  const auto secondary = recorder_.find(DrawKind::Button, "Connexion SSO");
  const auto words = recorder_.find(DrawKind::Text, "Connexion SSO");
  ASSERT_TRUE(primary && secondary && words);
  EXPECT_FLOAT_EQ(primary->rect.width(), 300);
  EXPECT_FLOAT_EQ(primary->rect.height(), 42);
  // With no width given, the button follows its words: a text 100 points wide would make it 100 +
  // 26 + 36 = 162. The text is measured from the same pass, so the check does not depend on the
  // font.
  EXPECT_NEAR(secondary->rect.width(), words->rect.width() + 26 + 36, 0.01);
  EXPECT_EQ(rgba(secondary->colour), rgba(palette::kText));
}

TEST_F(Widgets, ADisabledPrimaryHasNoHaloNorLineAndIgnoresAPress) {
  pass([] { (void)button(ButtonStyle::Primary, kNoIcon, "Se connecter", false, false, 0); });
  const auto b = recorder_.find(DrawKind::Button, "Se connecter");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->enabled);
  EXPECT_FALSE(recorder_.find(DrawKind::Fill, "halo"));
  EXPECT_FALSE(recorder_.find(DrawKind::Line, "reflet"));
  EXPECT_EQ(rgba(recorder_.find(DrawKind::Text, "Se connecter")->colour), rgba(palette::kDisabledText));

  // The button is drawn again as the sole content of the same window, so it lands where the first
  // pass put it and the centre of that rectangle is a valid place to press.
  const bool clicked = press(b->rect.cx(), b->rect.cy(), [] {
    return button(ButtonStyle::Primary, kNoIcon, "Se connecter", false, false, 0);
  });
  EXPECT_FALSE(clicked);
  // The pointer is still over the button in this last pass, so a disabled button must ignore
  // hovering as well as the click.
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Se connecter")->highlighted);
}

TEST_F(Widgets, AnEnabledPrimaryHasItsHaloAndAnswersAPress) {
  pass([] { (void)button(ButtonStyle::Primary, kNoIcon, "Se connecter", false, true, 0); });
  const auto b = recorder_.find(DrawKind::Button, "Se connecter");
  ASSERT_TRUE(b);
  const auto halo = recorder_.find(DrawKind::Fill, "halo");
  ASSERT_TRUE(halo);
  EXPECT_EQ(halo->rect, b->rect.grown(3));
  EXPECT_TRUE(recorder_.find(DrawKind::Line, "reflet"));
  EXPECT_TRUE(press(b->rect.cx(), b->rect.cy(),
                    [] { return button(ButtonStyle::Primary, kNoIcon, "Se connecter", false, true, 0); }));
}

TEST_F(Widgets, IconNumbersBeyondTheSetDrawTheBolt) {
  // 0, 10 and 200 all fall back to style 0 and the bolt, recorded as the fill "éclair". The gear
  // afterwards keeps its own number and leaves that fill out, which shows the fallback is not
  // drawn for a known icon.
  for (uint8_t icon : {uint8_t(0), uint8_t(10), uint8_t(200)}) {
    pass([icon] { paint_icon(ImGui::GetWindowDrawList(), icon, palette::kText, ImVec2(50, 50), 20); });
    const auto icons = recorder_.all(DrawKind::Icon);
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].style, 0) << "icon " << int(icon);
    EXPECT_TRUE(recorder_.find(DrawKind::Fill, "éclair")) << "icon " << int(icon);
  }
  pass([] { paint_icon(ImGui::GetWindowDrawList(), kGear, palette::kText, ImVec2(50, 50), 20); });
  EXPECT_EQ(recorder_.all(DrawKind::Icon).at(0).style, kGear);
  EXPECT_FALSE(recorder_.find(DrawKind::Fill, "éclair"));
}

TEST_F(Widgets, AnOkChipReadsACheckMarkThenItsText) {
  pass([] {
    (void)chip("4:4:4", ChipKind::Ok);
    (void)chip("H.265", ChipKind::Neutral);
    (void)chip("trop", ChipKind(9));
  });
  const auto ok = recorder_.find(DrawKind::Chip, "✓ 4:4:4");
  ASSERT_TRUE(ok);
  EXPECT_EQ(rgba(ok->colour), rgba(palette::kSuccess));
  const auto words = recorder_.find(DrawKind::Text, "✓ 4:4:4");
  ASSERT_TRUE(words);
  // The chip is measured around the whole label, check mark included: 18 wider and 8 taller than
  // its text. A label of 40 by 14 would give a chip of 58 by 22.
  EXPECT_NEAR(ok->rect.width(), words->rect.width() + 18, 0.01);
  EXPECT_NEAR(ok->rect.height(), words->rect.height() + 8, 0.01);
  EXPECT_EQ(rgba(recorder_.find(DrawKind::Chip, "H.265")->colour), rgba(palette::kMuted));
  EXPECT_EQ(recorder_.find(DrawKind::Chip, "trop")->style, uint8_t(ChipKind::Accent));
}

TEST_F(Widgets, AnEmptySubtitleDrawsOneLine) {
  pass([] { view_head("Hosts", "", {}); });
  EXPECT_EQ(recorder_.all(DrawKind::Text).size(), 1u);
  pass([] { view_head("Hosts", "3 en ligne", {}); });
  EXPECT_EQ(recorder_.all(DrawKind::Text).size(), 2u);
}

TEST_F(Widgets, AnUnlitRingIgnoresTheColourGiven) {
  // An opaque, a translucent and a fully transparent colour must all give the same fixed stroke.
  // Exactly one stroke also means that an unlit ring has no glow.
  for (Rgba colour : {palette::kAccent, Rgba{115, 62, 14, 115}, Rgba{0, 0, 0, 0}}) {
    pass([colour] { varnel(ImGui::GetWindowDrawList(), colour, false, ImVec2(100, 100), 15, 24, 1.0f); });
    const auto strokes = recorder_.all(DrawKind::Stroke);
    ASSERT_EQ(strokes.size(), 1u);
    EXPECT_EQ(rgba(strokes[0].colour), "(58, 67, 78, 115)");
  }
}

TEST_F(Widgets, ALitRingGlowsInItsColourScaledByThePulse) {
  pass([] { varnel(ImGui::GetWindowDrawList(), palette::kAccent, true, ImVec2(100, 100), 15, 24, 1.0f); });
  const auto ring = recorder_.find(DrawKind::Stroke, "anneau");
  ASSERT_TRUE(ring);
  EXPECT_EQ(rgba(ring->colour), rgba(palette::kAccent));
  // The first glow at full pulse: 0.16 x 6/7 of each channel.
  const auto halos = recorder_.all(DrawKind::Stroke);
  ASSERT_GE(halos.size(), 7u);
  // The glows are recorded as strokes ahead of the ring, so index 0 is a glow. The factor is about
  // 0.137: a channel at 255 comes to 35. The count above includes the ring itself.
  EXPECT_EQ(rgba(halos[0].colour), rgba(times(palette::kAccent, 0.16f * 6 / 7)));
}

TEST_F(Widgets, ColourTimesScalesEveryPremultipliedChannel) {
  // Halves round up: 39 x 0.5 = 19.5 gives 20 and 255 x 0.5 = 127.5 gives 128. Alpha is scaled
  // with the rest, as premultiplied colours need. Beyond the range the result stops at 255: 200 x
  // 2 = 400 does not wrap around.
  EXPECT_EQ(rgba(times(Rgba{39, 182, 255, 255}, 0.5f)), "(20, 91, 128, 128)");
  EXPECT_EQ(rgba(times(Rgba{200, 200, 200, 200}, 2.0f)), "(255, 255, 255, 255)");
}

TEST_F(Widgets, APushedAlphaDimsWhatTheWidgetsPaint) {
  // The frame is driven by hand instead of through pass(), since nothing is drawn: im() alone is
  // tested. The style must be popped before the second call and before the frame ends. Half of 255
  // rounds to 128.
  ImGui::NewFrame();
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.5f);
  const ImU32 dimmed = im(Rgba{255, 255, 255, 255});
  ImGui::PopStyleVar();
  const ImU32 full = im(Rgba{255, 255, 255, 255});
  ImGui::EndFrame();
  EXPECT_EQ(full >> IM_COL32_A_SHIFT, 255u);
  EXPECT_EQ(dimmed >> IM_COL32_A_SHIFT, 128u);
}

TEST_F(Widgets, TheSpinnerAsksForAFrameAtItsNextStep) {
  // Emptied first, so that the delay found afterwards was asked for by this pass.
  ctx_->repaint_after.reset();
  pass([] { spinner(16, palette::kAccent); });
  EXPECT_TRUE(recorder_.find(DrawKind::Progress, ""));
  ASSERT_TRUE(ctx_->repaint_after);
  EXPECT_EQ(*ctx_->repaint_after, std::chrono::milliseconds(50));
}

TEST_F(Widgets, AMenuRowSpansTheWidthAndAPanelHoldsItsContent) {
  pass([] {
    panel(std::string_view("Réglages"), [] { (void)menu_item(kPerson, "Compte et réglages"); });
  });
  const auto p = recorder_.find(DrawKind::Panel, "Réglages");
  const auto row = recorder_.find(DrawKind::Button, "Compte et réglages");
  ASSERT_TRUE(p && row);
  EXPECT_FLOAT_EQ(row->rect.height(), 42);
  // The row fills the panel but for 18 points at the left and right. Its bottom edge is also 18
  // above the panel's, which shows the panel's height follows its content. The top is not
  // compared, as the title comes first.
  EXPECT_NEAR(row->rect.x0, p->rect.x0 + 18, 0.01);
  EXPECT_NEAR(row->rect.x1, p->rect.x1 - 18, 0.01);
  EXPECT_NEAR(row->rect.y1, p->rect.y1 - 18, 0.01);
}

}  // namespace
}  // namespace varnel::shell::shell_ui
