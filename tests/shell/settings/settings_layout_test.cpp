// The settings view and the stream settings grid laid out at a given width,
// measured through the draw recorder: columns and gaps of the grid, the
// rows of the account panel, where its buttons go, and the monospaced id.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "overlay/fonts.h"
#include "render/draw_recorder.h"
#include "shell/gui.h"
#include "shell/shell.h"
#include "shell/shell_ui.h"
#include "shell/views.h"
#include "support/temp_home.h"

namespace varnel::shell {
namespace {

using render::DrawKind;
using render::Drawn;

// The views are drawn by ImGui without a real window, and the tests read back the rectangles,
// texts and styles that the recorder noted. A test calls passes() with a drawing function, which
// runs pass() three times; each pass clears the recorder first, so text() and recorder_.all() see
// the last frame only. Positions can be compared with plain numbers because the window sits at (0,
// 0) without padding. The widths tried lie on both sides of the points where a layout changes.
constexpr float kPanelMargin = 18;
// Listed in the order the grid draws them, row by row: the grid test derives each setting's row
// and column from its index here.
const std::vector<std::string> kSettings{"Résolution", "Rendu",   "Images/s", "Codec",
                                         "Couleurs",   "Profondeur", "Débit max", "Débit insuffisant"};

// One GUI context; each pass draws `content` in a window whose content is
// exactly `width` points wide.
class SettingsLayout : public ::testing::Test {
 protected:
  // scope_ is built from ctx_ and declared after it, so it is also destroyed first. ImGui needs
  // the display size and a time step above zero before the first NewFrame().
  SettingsLayout() : ctx_(new_ctx()), scope_(*ctx_) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1400, 2000);
    io.DeltaTime = 1.0f / 60;
  }

  void pass(float width, const std::function<void()>& content) {
    recorder_.clear();
    ImGui::NewFrame();
    // Begin() reads the padding, so it is pushed before and popped right after, and the content is
    // drawn with the normal style. Without padding, title bar or scrollbar the content is as wide
    // as the window, which the assertion below confirms.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, 2000));
    ImGui::Begin("essai", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PopStyleVar();
    ASSERT_FLOAT_EQ(ImGui::GetContentRegionAvail().x, width);
    content();
    ImGui::End();
    ImGui::Render();
  }
  // Column widths that fit their content settle in the pass after the first.
  void passes(float width, const std::function<void()>& content) {
    for (int i = 0; i < 3; ++i) pass(width, content);
  }

  Drawn text(std::string_view words) const {
    const auto found = recorder_.find(DrawKind::Text, words);
    // Text that is missing fails the test but does not stop it: the caller gets an empty Drawn,
    // whose rectangle then fails the position checks as well.
    EXPECT_TRUE(found) << "nothing drawn reads \"" << words << "\"";
    return found.value_or(Drawn{});
  }

  test_support::TempHome home_{"varnel-settings"};
  std::shared_ptr<GuiContext> ctx_;
  GuiScope scope_;
  render::DrawRecorder recorder_;
};

struct GridCase {
  float width;
  int columns;
};

TEST_F(SettingsLayout, TheGridTakesTwoColumnsFrom380PointsWithGapsOf14And12) {
  for (const GridCase c : {GridCase{379, 1}, GridCase{380, 2}, GridCase{600, 2}}) {
    SCOPED_TRACE(c.width);
    host_profile::Choices choices;
    ImGuiID id = 0;
    passes(c.width, [&] {
      // ImGui hashes an id together with the window and the ids pushed before it, so the expected
      // id has to be computed inside the pass, under the same push that the grid uses.
      ImGui::PushID("reglages-flux");
      id = ImGui::GetID("appareil");
      ImGui::PopID();
      stream_grid("appareil", choices, true);
    });
    EXPECT_NE(ImGui::TableFindByID(id), nullptr) << "no table named by (\"reglages-flux\", \"appareil\")";

    // A drop-down is recorded as a Button, one for each setting, in drawing order. The size is
    // asserted because boxes[i] is paired with kSettings[i] below.
    const std::vector<Drawn> boxes = recorder_.all(DrawKind::Button);
    ASSERT_EQ(boxes.size(), kSettings.size());
    // Two columns share what the 14-point gap leaves: at 380 points each is (380 - 14) / 2 = 183
    // wide and the second starts at 197; at 600 they are 293 wide and the second starts at 307.
    const float column = c.columns == 2 ? (c.width - 14) / 2 : c.width;
    for (size_t i = 0; i < kSettings.size(); ++i) {
      SCOPED_TRACE(kSettings[i]);
      const Drawn label = text(kSettings[i]);
      // With two columns, index 5 ("Profondeur") falls in row 5 / 2 = 2 and column 5 % 2 = 1. With
      // one column, col stays 0 and the row is the index.
      const size_t row = i / size_t(c.columns);
      const size_t col = i % size_t(c.columns);
      EXPECT_FLOAT_EQ(boxes[i].rect.width(), column);
      EXPECT_NEAR(label.rect.x0, float(col) * (column + 14), 0.5f);
      EXPECT_NEAR(boxes[i].rect.x0, label.rect.x0, 0.01f);
      EXPECT_NEAR(boxes[i].rect.y0, label.rect.y1 + 4, 0.5f) << "the drop-down sits 4 points under its label";
      if (col > 0) {
        EXPECT_FLOAT_EQ(label.rect.y0, text(kSettings[i - 1]).rect.y0) << "not beside its pair";
      }
      if (row > 0) {
        // One row up in the same column is one column count back in the list; row > 0 keeps the
        // index from going below zero. The gap runs from that drop-down's bottom to this label's
        // top.
        const Drawn above = boxes[i - size_t(c.columns)];
        EXPECT_NEAR(label.rect.y0 - above.rect.y1, 12, 0.5f) << "the gap between two rows";
      }
    }
    EXPECT_NEAR(text(kSettings[0]).rect.y0, 0, 0.5f) << "room left above the grid";
  }
}

TEST_F(SettingsLayout, TwoGridsOnOneScreenAreTwoTables) {
  host_profile::Choices device;
  host_profile::Choices own;
  ImGuiID device_id = 0, host_id = 0;
  passes(600, [&] {
    ImGui::PushID("reglages-flux");
    device_id = ImGui::GetID("appareil");
    host_id = ImGui::GetID("host");
    ImGui::PopID();
    // Both grids share one window, and in ImGui equal ids would make them one table. Their names
    // alone keep them apart, so a screen with two grids must pass different ones.
    stream_grid("appareil", device, false);
    stream_grid("host", own, false);
  });
  EXPECT_NE(ImGui::TableFindByID(device_id), nullptr);
  EXPECT_NE(ImGui::TableFindByID(host_id), nullptr);
  EXPECT_EQ(recorder_.all(DrawKind::Button).size(), 2u) << "simple mode shows the resolution alone";
}

// The device id starts with "0189b3c2", the short form that the account rows test looks for.
server::Account account() {
  return {.server = "https://comptes.example", .username = "alice",
          .device_id = *core::Uuid::parse("0189b3c2-7d4e-7a1b-9c3d-0123456789ab"), .server_sign_pk = "cle"};
}

// The account panel's buttons, in the order drawn.
std::vector<Drawn> account_buttons(const render::DrawRecorder& recorder) {
  std::vector<Drawn> out;
  for (const Drawn& d : recorder.all(DrawKind::Button)) {
    // Picked by text, because drop-downs are recorded as buttons too.
    if (d.text == "Changer de serveur ou de compte" || d.text == "Se déconnecter" || d.text == "Configurer un serveur")
      out.push_back(d);
  }
  return out;
}

TEST_F(SettingsLayout, TheAccountButtonsStackUnder520PointsAndSitSideBySideFrom520) {
  Shell shell({}, Startup{});
  shell.account = account();
  for (const float inside : {519.0f, 520.0f}) {
    SCOPED_TRACE(inside);
    // The panel takes its margin on both sides, so the window is 36 points wider than the inside
    // being tested: 519 needs 555 and 520 needs 556.
    passes(inside + 2 * kPanelMargin, [&] { (void)settings_view(shell); });
    const std::vector<Drawn> buttons = account_buttons(recorder_);
    ASSERT_EQ(buttons.size(), 2u);
    const Drawn& change = buttons[0];
    const Drawn& sign_out = buttons[1];
    EXPECT_EQ(change.text, "Changer de serveur ou de compte");
    EXPECT_EQ(sign_out.text, "Se déconnecter");
    EXPECT_FLOAT_EQ(change.rect.x0, kPanelMargin);
    if (inside < 520) {
      EXPECT_FLOAT_EQ(change.rect.width(), inside);
      EXPECT_FLOAT_EQ(sign_out.rect.width(), inside);
      EXPECT_FLOAT_EQ(sign_out.rect.x0, kPanelMargin);
      EXPECT_GT(sign_out.rect.y0, change.rect.y1) << "not stacked";
    } else {
      // Side by side, each button keeps its own width, so together they stay narrower than the
      // row.
      EXPECT_LT(change.rect.width() + sign_out.rect.width(), inside) << "full-width buttons side by side";
      EXPECT_FLOAT_EQ(sign_out.rect.y0, change.rect.y0) << "not in one row";
      EXPECT_GT(sign_out.rect.x0, change.rect.x1);
    }
  }
}

TEST_F(SettingsLayout, TheAccountRowsAreTwoColumnsWithTheDeviceIdInTheMonospacedFamily) {
  Shell shell({}, Startup{});
  shell.account = account();
  passes(700, [&] { (void)settings_view(shell); });
  const Drawn user = text("Utilisateur");
  const Drawn server = text("Serveur");
  const Drawn device = text("Appareil");
  const Drawn alice = text("alice");
  const Drawn address = text("https://comptes.example");
  const Drawn id = text("0189b3c2");
  // Values in a column of their own, 16 points right of the widest label.
  const float labels_end = std::max({user.rect.x1, server.rect.x1, device.rect.x1});
  for (const Drawn* value : {&alice, &address, &id}) EXPECT_NEAR(value->rect.x0, labels_end + 16, 0.5f);
  // Equal tops show that each value stands in the row of its own label and not merely in the right
  // column.
  EXPECT_FLOAT_EQ(alice.rect.y0, user.rect.y0);
  EXPECT_FLOAT_EQ(address.rect.y0, server.rect.y0);
  EXPECT_FLOAT_EQ(id.rect.y0, device.rect.y0);
  // Rows at least 24 points high, 8 apart.
  EXPECT_NEAR(server.rect.y0 - user.rect.y0, 32, 0.5f);
  // The row height and the gap add up to 24 + 8 = 32 between the tops of two rows, so this also
  // shows that no row has grown past its minimum.
  EXPECT_NEAR(device.rect.y0 - server.rect.y0, 32, 0.5f);

  EXPECT_EQ(id.style, uint8_t(overlay::Family::Mono));
  EXPECT_EQ(id.colour, shell_ui::palette::kMuted);
  EXPECT_EQ(alice.style, 0) << "only the id is monospaced";
  // Every character of a monospaced text has one advance.
  const ImFont* mono = overlay::font(overlay::Family::Mono, 13);
  ASSERT_NE(mono, nullptr);
  // Any eight characters give the same width in this font, so zeros serve as the measure. A longer
  // id, or one drawn in a proportional font, would normally miss it.
  EXPECT_FLOAT_EQ(id.rect.width(), mono->CalcTextSizeA(13, FLT_MAX, 0, "00000000").x);
}

struct PanelCase {
  const char* name;
  bool signed_in;
  const char* title;
  std::vector<std::string> buttons;
};

TEST_F(SettingsLayout, TheAccountPanelIsNamedAndFurnishedByTheAccount) {
  for (const PanelCase& c :
       {PanelCase{"signed_in", true, "Compte", {"Changer de serveur ou de compte", "Se déconnecter"}},
        PanelCase{"serverless", false, "Serveur", {"Configurer un serveur"}}}) {
    SCOPED_TRACE(c.name);
    // A new shell for each case, so the account of the first does not carry over into the
    // serverless one.
    Shell shell({}, Startup{});
    if (c.signed_in) shell.account = account();
    passes(700, [&] { (void)settings_view(shell); });
    const std::vector<Drawn> panels = recorder_.all(DrawKind::Panel);
    ASSERT_EQ(panels.size(), 3u);
    EXPECT_EQ(panels[0].text, c.title);
    EXPECT_EQ(panels[1].text, "Flux");
    EXPECT_EQ(panels[2].text, "Application");
    std::vector<std::string> inside;
    for (const Drawn& d : recorder_.all(DrawKind::Button)) {
      // Height alone decides: a button belongs to the first panel when it lies wholly between its
      // top and bottom, which leaves out the drop-downs of the stream panel.
      if (d.rect.y0 >= panels[0].rect.y0 && d.rect.y1 <= panels[0].rect.y1) inside.push_back(d.text);
    }
    EXPECT_EQ(inside, c.buttons);
    EXPECT_EQ(bool(recorder_.find(DrawKind::Text, "Utilisateur")), c.signed_in);
    // The version's row, 24 points high, ends the last panel: no grid
    // padding is left under it.
    EXPECT_NEAR(panels[2].rect.y1, text("Version").rect.y0 + 24 + kPanelMargin, 0.5f);
  }
}

}  // namespace
}  // namespace varnel::shell
