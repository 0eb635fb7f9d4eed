/*
 * Draws the details modal of one host and carries out what the user chose in it. Each call of
 * host_details_modal is one frame: it fills a ModalInput from the shell, opens the popup, lets
 * host_modal lay out the header and the scrolling body, and gathers clicks in ModalAnswers. The
 * shell is asked to store, wake, power off or connect after the popup has ended. Edited settings
 * travel as copies inside the input and are stored when they differ from the profile. Heights
 * measured in one frame sit in the popup window's state storage and size the next frame.
 */
#include "shell/host_modal.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "shell/texts.h"
#include "shell/facts_grid.h"
#include "shell/gui.h"
#include "shell/host_cards.h"
#include "shell/views.h"
#include "shell/wake_view.h"

namespace varnel::shell {

namespace ui = shell_ui;
namespace pal = shell_ui::palette;

namespace {

using Kind = ActionButton::Kind;

// IsPopupOpen, OpenPopup, FindWindowByName and BeginPopupModal must all get this same id, or the
// stored height is not found and the popup is not recognised as open.
constexpr const char* kModalId = "##details-du-host";
// host_modal writes the measured height under this key and host_details_modal reads it before the
// window begins. Both hash it at the root of the window's id stack, so a PushID around host_modal
// would part the two.
constexpr const char* kHeightKey = "##hauteur-du-modal";
constexpr float kLabelSize = 15;
constexpr float kButtonGap = 8;
constexpr auto kWakeRepaint = std::chrono::milliseconds(200);
constexpr ui::Rgba kModalStroke{14, 64, 89, 89};
constexpr ui::Rgba kBackdrop{0, 0, 0, 170};
constexpr ui::Rgba kModalShadow{0, 0, 0, 160};

ImVec2 v(float x, float y) { return ImVec2(x, y); }

// The natural width of a button of that style, icon and text.
float natural_width(const ActionButton& b) {
  // Stands in for buttons whose plan sets no width. A Primary button with 80 points of text and an
  // icon comes to 80 + 26 + 36 = 142.
  const bool quiet = b.style == ui::ButtonStyle::Quiet;
  const float content = ui::text_size(quiet ? 14 : 15, b.text).x + (b.icon != ui::kNoIcon ? 26 : 0);
  return std::max(content + (quiet ? 8 : 36), std::min(content, quiet ? 28.0f : 42.0f));
}

// A width set in the plan wins over the natural one, and the gap counts between buttons only: 150
// and 200 give 358, a single button gives its own width.
float plan_width(const std::vector<ActionButton>& plan) {
  float w = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    w += plan[i].width > 0 ? plan[i].width : natural_width(plan[i]);
    if (i > 0) w += kButtonGap;
  }
  return w;
}

// Runs `content` with the window's right edge pulled in to `right`, so that
// the available width ends there.
template <class F>
void within(float right, F&& content) {
  // GetContentRegionAvail reads ContentRegionRect, or WorkRect inside tables and columns, so both
  // edges move together. The pointer is kept for the restore, so `content` must end every child
  // window it begins.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float saved_work = window->WorkRect.Max.x;
  const float saved_content = window->ContentRegionRect.Max.x;
  window->WorkRect.Max.x = right;
  window->ContentRegionRect.Max.x = right;
  content();
  // Putting the saved edges back, rather than recomputing them, is what lets these calls nest, as
  // host_modal, margins and the header do.
  window->WorkRect.Max.x = saved_work;
  window->ContentRegionRect.Max.x = saved_content;
}

// A frame with inner margins, no fill and no stroke, over `width`.
template <class F>
void margins(float width, float x, float y, F&& content) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(v(start.x + x, start.y + y));
  // The right margin mirrors the left one: with a width of 600 and x = 20, the content runs from
  // 20 to 580.
  within(start.x + width - x, [&] {
    ImGui::BeginGroup();
    content();
    ImGui::EndGroup();
  });
  // EndGroup made the whole group the last item, so this is the bottom of everything `content`
  // drew, plus the lower margin.
  const float bottom = ImGui::GetItemRectMax().y + y;
  ImGui::SetCursorScreenPos(v(start.x, bottom));
  // An item, not just a cursor move, claims the full width for the layout. It has no height, so
  // nothing is added below the margin.
  ImGui::Dummy(v(width, 0));
}

// The actions have three forms: beside the close button when the modal is wide, in a full-width
// row below when it is compact, and none at all while a wake runs, when the bar takes their place.
void header(ModalInput& in, ModalAnswers& answers) {
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float row_w = ImGui::GetContentRegionAvail().x;
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::Dummy(v(38, 54));
  ui::varnel(list, pal::kAccent, in.host.online, v(row.x + 19, row.y + 27), 30, 50, in.pulse);
  ImGui::SameLine();
  // The name and its owner on one line each, up to the row's buttons.
  float right = row.x + row_w - 38;
  // Reserves the room before the name is drawn. The plan must be asked for with the same arguments
  // as further down, or the name would run under the buttons or be cut too early.
  if (!in.compact && !in.wake) right -= 4 + plan_width(action_plan(in.host, in.enabled, in.armed, false, 0));
  // Never below 1, even when the buttons take the whole row.
  const float name_w = std::max(right - ImGui::GetStyle().ItemSpacing.x - ImGui::GetCursorScreenPos().x, 1.0f);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 4));
  ui::label_cut(in.host.name, 21, pal::kText, name_w, true);
  ui::label_cut(fmt::format(fmt::runtime(texts::kOwnerLine), in.host.owner,
                            in.host.online ? texts::kOnlineWord : texts::kOfflineWord),
                kLabelSize, pal::kMuted, name_w);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  // Read here because the next widget becomes ImGui's last item.
  const float left_bottom = ImGui::GetItemRectMax().y;
  // From the row's right end leftwards: "Fermer", 4 points, the actions.
  float x = row.x + row_w - 38;
  ImGui::SetCursorScreenPos(v(x, row.y));
  if (ui::icon_button(ui::kCross, texts::kClose, 38).clicked) answers.close = true;
  if (!in.compact && !in.wake) {
    const std::vector<ActionButton> plan = action_plan(in.host, in.enabled, in.armed, false, 0);
    // Steps left from the close button by the 4 points and the full plan, so the last button ends
    // 4 points short of it.
    x -= 4 + plan_width(plan);
    ImGui::SetCursorScreenPos(v(x, row.y));
    const ActionFlags flags = modal_actions(in.host, in.enabled, in.armed, false, 0);
    answers.connect |= flags.connect;
    answers.wake |= flags.wake;
    answers.power_off |= flags.power_off;
  }
  // The next part starts below the tallest of three: the name block, the 54-point figure, and the
  // last item drawn, which is the close button or the group of actions.
  ImGui::SetCursorScreenPos(v(row.x, std::max({left_bottom, row.y + 54, ImGui::GetItemRectMax().y})));
  ImGui::Dummy(v(0, 0));
  if (in.wake) {
    ui::gap(10);
    wake_bar(in.wake->stage, in.wake->seconds, ImGui::GetContentRegionAvail().x);
  } else if (in.compact) {
    ui::gap(10);
    const ActionFlags flags = modal_actions(in.host, in.enabled, in.armed, true, ImGui::GetContentRegionAvail().x);
    answers.connect |= flags.connect;
    answers.wake |= flags.wake;
    answers.power_off |= flags.power_off;
  }
}

void body(ModalInput& in) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 14));
  auto wake_card = [&] { ui::panel(std::string_view(texts::kWakePanel), [&] { wake_panel(in.host.wake); }); };
  // host_settings edits `in.own` and `in.choices` in place; host_details_modal later compares them
  // with the profile to see whether anything changed.
  auto settings_card = [&] { ui::panel(std::nullopt, [&] { host_settings(in.prefs, in.own, in.choices); }); };
  if (modal_two_columns(in.width)) {
    const float avail = ImGui::GetContentRegionAvail().x;
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    // With 720 points available and a spacing of 10, each column gets 355.
    const float column = (avail - gap) / 2;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // Only the left column needs its edge pulled in; the right one already ends where the
    // available width ends.
    within(start.x + column, [&] {
      ImGui::BeginGroup();
      host_facts(in.profile);
      wake_card();
      ImGui::EndGroup();
    });
    const float left_bottom = ImGui::GetItemRectMax().y;
    ImGui::SetCursorScreenPos(v(start.x + column + gap, start.y));
    ImGui::BeginGroup();
    settings_card();
    ImGui::EndGroup();
    // The taller column decides where the layout goes on, whichever side it is on.
    const float bottom = std::max(left_bottom, ImGui::GetItemRectMax().y);
    ImGui::SetCursorScreenPos(v(start.x, bottom));
    ImGui::Dummy(v(avail, 0));
  } else {
    host_facts(in.profile);
    wake_card();
    settings_card();
  }
  ImGui::PopStyleVar();
}

// One graphics card: framed, the one that streams in the accent.
void gpu_card(const host_profile::Gpu& gpu) {
  constexpr float kMargin = 12;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float outer = ImGui::GetContentRegionAvail().x;
  // The frame's height is known only once the content is laid out, yet the frame must lie beneath
  // it. Content goes to channel 1, the frame to channel 0 afterwards, and Merge puts channel 0
  // first.
  ImDrawListSplitter layers;
  layers.Split(list, 2);
  layers.SetCurrentChannel(list, 1);
  ImGui::SetCursorScreenPos(v(start.x + kMargin, start.y + kMargin));
  within(start.x + outer - kMargin, [&] {
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 8));
    ui::label(gpu.name, kLabelSize, pal::kText, true, ImGui::GetContentRegionAvail().x);
    if (gpu.streaming) (void)ui::chip(texts::kStreamGpu, ui::ChipKind::Accent);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(5, 5));
    ImGui::BeginGroup();
    ui::label(texts::kEncodingRow, 12, pal::kMuted);
    for (const ChipText& c : encoder_chips(gpu)) {
      ImGui::SameLine();
      (void)ui::chip(c.text, c.kind);
    }
    ImGui::EndGroup();
    // Takes off both spacings at once: the 8 between the card's rows and the 5 between its chips.
    ImGui::PopStyleVar(2);
    ImGui::EndGroup();
  });
  const float bottom = ImGui::GetItemRectMax().y + kMargin;
  layers.SetCurrentChannel(list, 0);
  const ui::Rect r{start.x, start.y, start.x + outer, bottom};
  if (gpu.streaming) {
    ui::fill(list, r, ui::times(pal::kAccent, 15.0f / 255), 14, "carte-du-flux");
    ui::stroke(list, r, ui::times(pal::kAccent, 128.0f / 255), 14);
  } else {
    ui::stroke(list, r, pal::kBorder, 14);
  }
  layers.Merge(list);
  // Back to the corner, so that one item covers the whole card, margins included, and the next
  // widget follows below it.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(v(outer, bottom - start.y));
}

bool popup_above() {
  // The modal is the one popup of the shell: any other open one is a
  // drop-down of its content.
  const ImGuiContext& g = *GImGui;
  return g.OpenPopupStack.Size > 1;
}

}  // namespace

// ---- rules

float modal_width(float content_width, Insets insets) {
  // Leaves 16 points on each side inside the insets, up to 1100: without insets, 1280 gives 1100
  // and 400 gives 368.
  return std::min(content_width - float(insets.left) - float(insets.right) - 32, 1100.0f);
}

float modal_height_bound(float content_height, Insets insets) {
  return content_height - float(insets.top) - float(insets.bottom) - 40;
}

// From 560 up to 760 the modal is neither compact nor in two columns: the actions sit in the
// header row over a single column.
bool modal_compact(float width) { return width < 560; }
bool modal_two_columns(float width) { return width >= 760; }
// Keeps 100 points for the header: a bound of 760 gives 660. A bound of 250 gives the floor of
// 200, which host_modal cuts further if the real header leaves less.
float modal_scroll_height(float height_bound) { return std::max(height_bound - 100, 200.0f); }

std::string memory_text(uint64_t ram_mb) {
  // 1023 is still shown in megabytes; 1024 is passed on as 1.0 gigabytes and 1536 as 1.5.
  if (ram_mb < 1024) return fmt::format(fmt::runtime(texts::kMegabytes), ram_mb);
  return fmt::format(fmt::runtime(texts::kGigabytes), double(ram_mb) / 1024.0);
}

std::string measured_rate_text(const host_profile::ProbeRecord& probe, uint64_t now) {
  // The rate is divided by 1000, not 1024: 45000 kbps is passed on as 45.
  return fmt::format(fmt::runtime(texts::kMeasuredRate), double(probe.usable_kbps) / 1000.0, probe.path,
                     host_profile::describe_age(probe.at, now));
}

std::vector<ChipText> encoder_chips(const host_profile::Gpu& gpu) {
  auto kind = [](bool ok) { return ok ? ui::ChipKind::Ok : ui::ChipKind::Dim; };
  // Byte for byte: "h264" is not "H.264".
  auto has = [&](std::string_view codec) {
    return std::find(gpu.encoders.begin(), gpu.encoders.end(), codec) != gpu.encoders.end();
  };
  // The four chips come in this order whatever the host supports, dimmed where it does not. The
  // shown text doubles as the codec name searched for, so rewording one would dim its chip. Chroma
  // has its own flag and is not looked up in the list.
  return {{texts::kH264, kind(has(texts::kH264))},
          {texts::kH265, kind(has(texts::kH265))},
          {texts::kAv1, kind(has(texts::kAv1))},
          {texts::kChroma444, kind(gpu.hevc444)}};
}

// An offline host that can be woken gets Wake; any other gets Connect, disabled while the host is
// offline. Power off joins only for an online host that allows it. In a filled row the main button
// comes first; otherwise it comes last, nearest the close button.
std::vector<ActionButton> action_plan(const server::HostSummary& host, bool enabled, bool armed, bool fill,
                                      float width) {
  const bool wakeable = !host.online && host.wake && host.wake->available;
  ActionButton main{.kind = wakeable ? Kind::Wake : Kind::Connect,
                    .text = wakeable ? texts::kWakeHost : texts::kConnectHost,
                    .style = ui::ButtonStyle::Primary,
                    .icon = ui::kBolt,
                    .enabled = enabled && (host.online || wakeable)};
  if (!(host.online && host.can_power)) {
    if (fill) main.width = width;
    return {main};
  }
  // Used by the filled row only: the button widens when armed for its confirming text, at the main
  // button's expense.
  const float power_w = armed ? 150 : 110;
  ActionButton power{.kind = Kind::PowerOff,
                     .text = armed ? texts::kConfirmPowerOff : texts::kPowerOff,
                     .style = armed ? ui::ButtonStyle::Primary : ui::ButtonStyle::Secondary,
                     .icon = ui::kNoIcon,
                     .enabled = enabled};
  if (!fill) return {power, main};
  // The two widths and the gap add up to `width`: for 400 the main button gets 400 - 110 - 8 =
  // 282, and 242 once power off is armed.
  main.width = width - power_w - kButtonGap;
  power.width = power_w;
  return {main, power};
}

// ---- drawing

ActionFlags modal_actions(const server::HostSummary& host, bool enabled, bool armed, bool fill, float width) {
  ActionFlags flags;
  const std::vector<ActionButton> plan = action_plan(host, enabled, armed, fill, width);
  // Grouped so that the header can read the bottom of the whole row as the last item.
  ImGui::BeginGroup();
  for (size_t i = 0; i < plan.size(); ++i) {
    const ActionButton& b = plan[i];
    if (i > 0) ImGui::SameLine(0, kButtonGap);
    // A width of 0 leaves the button at its natural size; a positive one is passed on as fixed.
    const ui::Response r = ui::button(b.style, b.icon, b.text, b.width > 0, b.enabled, b.width);
    if (b.kind == Kind::PowerOff && r.hovered) {
      ImGui::BeginTooltip();
      ui::label(texts::kPowerOffHover, 13, pal::kText);
      ImGui::EndTooltip();
    }
    // A disabled button raises no flag, even if a click is reported for it.
    if (!r.clicked || !b.enabled) continue;
    switch (b.kind) {
      case Kind::Connect: flags.connect = true; break;
      case Kind::Wake: flags.wake = true; break;
      case Kind::PowerOff: flags.power_off = true; break;
    }
  }
  ImGui::EndGroup();
  return flags;
}

void host_facts(const host_profile::HostProfile& profile) {
  // Taken once, so that the ages of the last connection and of the measurement refer to the same
  // moment.
  const uint64_t now = host_profile::unix_now();
  ui::panel(std::string_view(texts::kHardwarePanel), [&] {
    if (!profile.hardware) {
      ui::label(texts::kHardwareUnknown, kLabelSize, pal::kMuted, false, ImGui::GetContentRegionAvail().x);
      return;
    }
    const host_profile::Hardware& hw = *profile.hardware;
    // The closures hold `hw` by reference, so the rows must be drawn within this panel, as the
    // facts_grid call at its end does. System and run-as rows are added only when their text is
    // not empty.
    std::vector<FactRow> rows = {
        {texts::kCpuRow,
         [&] { ui::label(fmt::format(fmt::runtime(texts::kCpuValue), hw.cpu, hw.cpu_threads), kLabelSize, pal::kText); }},
        {texts::kMemoryRow, [&] { ui::label(memory_text(hw.ram_mb), kLabelSize, pal::kText); }},
    };
    if (!hw.os.empty()) rows.push_back({texts::kSystemRow, [&] { ui::label(hw.os, kLabelSize, pal::kText); }});
    if (!hw.run_as.empty()) {
      rows.push_back({texts::kRunAsRow, [&] {
                        run_chip(hw.run_as);
                        ImGui::SameLine();
                        ui::label(hw.run_as, 12, pal::kMuted);
                      }});
    }
    facts_grid(rows);
  });
  if (profile.hardware && !profile.hardware->gpus.empty()) {
    ui::panel(std::string_view(texts::kGpuPanel), [&] {
      const auto& gpus = profile.hardware->gpus;
      for (size_t i = 0; i < gpus.size(); ++i) {
        // Two identical cards in one host would otherwise share their ImGui ids.
        ImGui::PushID(int(i));
        gpu_card(gpus[i]);
        ImGui::PopID();
      }
    });
  }
  ui::panel(std::string_view(texts::kLastSessionPanel), [&] {
    std::vector<FactRow> rows = {
        {texts::kConnectionRow, [&] {
           // A `last_used` of 0 stands for a host never used from here, not for an age counted
           // from 1970.
           ui::label(profile.last_used != 0 ? host_profile::describe_age(profile.last_used, now) : texts::kNeverHere,
                     kLabelSize, pal::kText);
         }},
    };
    if (profile.probe) {
      rows.push_back(
          {texts::kMeasuredRow, [&] { ui::label(measured_rate_text(*profile.probe, now), kLabelSize, pal::kText); }});
    }
    facts_grid(rows);
  });
}

void host_settings(const host_profile::Prefs& prefs, bool& own, host_profile::Choices& choices) {
  const float width = ImGui::GetContentRegionAvail().x;
  ui::label(texts::kHostStream, 15, pal::kText, true);
  ui::gap(4);
  if (prefs.advanced) {
    // Kept to notice the moment the box is ticked: the choices are filled from the device then,
    // not on later frames, which would undo the user's edits.
    const bool was = own;
    ImGui::Checkbox(texts::kOwnSettings, &own);
    render::record(render::DrawKind::Button, texts::kOwnSettings,
                   {ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y, ImGui::GetItemRectMax().x,
                    ImGui::GetItemRectMax().y},
                   pal::kText, render::DrawLayer::Middle, own);
    // The host starts from the device's choices in force.
    if (own && !was) choices = prefs.effective();
  }
  // With advanced settings off, an `own` stored earlier keeps its value, but the grid stays hidden
  // and the device's text is shown.
  if (prefs.advanced && own) {
    ui::gap(6);
    stream_grid("host", choices, true);
    ui::gap(4);
    ui::label(texts::kOwnSaved, 12, pal::kMuted, false, width);
  } else {
    ui::label(texts::kDeviceSettings, 12, pal::kMuted, false, width);
  }
}

void host_modal(ModalInput& in, ModalAnswers& answers) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 0));
  const ImVec2 top = ImGui::GetCursorScreenPos();
  within(top.x + in.width, [&] {
    margins(in.width, 20, 16, [&] { header(in, answers); });
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ui::fill(ImGui::GetWindowDrawList(), {top.x, at.y, top.x + in.width, at.y + 1}, pal::kBorder, 0, "separateur");
    ImGui::Dummy(v(in.width, 1));
    // The scroll area shrinks to the body, measured in the last frame.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID("##hauteur-du-corps");
    // Never past the modal's height bound, whatever the header took.
    const float most =
        std::max(std::min(modal_scroll_height(in.height_bound), in.height_bound - (at.y + 1 - top.y)), 1.0f);
    // Nothing is stored on the first frame, so the area starts at its upper limit and takes the
    // body's height on the next.
    const float last = storage->GetFloat(key, most);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(20, 20));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 14));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    const ImVec2 body_at = ImGui::GetCursorScreenPos();
    // A body of 300 under a limit of 660 shows at 300; one of 900 shows at 660 and scrolls.
    const float body_shown = std::min(last, most);
    // Without a border, a child window ignores WindowPadding unless this flag is set; the 20
    // points around the body depend on it.
    ImGui::BeginChild("##corps", v(in.width, body_shown), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleColor();
    // The padding matters only while the child begins. Popping it here keeps it from drop-downs
    // and tooltips opened by the body; the item spacing is pushed again below.
    ImGui::PopStyleVar(2);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 14));
    ImGui::BeginGroup();
    {
      const render::ScrollArea scrolled({body_at.x, body_at.y, body_at.x + in.width, body_at.y + body_shown});
      body(in);
    }
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    // The group's height plus the 20 points of padding above and below. It must be read before
    // EndChild, which makes the child window the last item.
    const float body_h = ImGui::GetItemRectSize().y + 40;
    ImGui::EndChild();
    // Stores the full height, not the part shown, so the area can grow again when the limit rises.
    // `storage` was taken before the child began and so belongs to the modal window.
    storage->SetFloat(key, body_h);
    // What the modal's frame takes next time: the header, the separator
    // and the scroll area as this frame measured them.
    storage->SetFloat(ImGui::GetID(kHeightKey), at.y + 1 - top.y + std::min(body_h, most));
  });
  ImGui::PopStyleVar();
}

host_profile::HostProfile store_host_settings(const core::Uuid& host, const host_profile::Choices& choices,
                                              bool own) {
  const std::string id = host.to_string();
  std::string key;
  const host_profile::Profiles stored = host_profile::update_all([&](host_profile::Profiles& profiles) {
    // A profile already tied to this device keeps its key; otherwise a new entry is made under
    // "device:" and the id.
    key = host_profile::key_by_device(profiles, id).value_or("device:" + id);
    host_profile::HostProfile& entry = profiles[key];
    // The id is written exactly as to_string gives it, the form the host list requires before it
    // matches a profile to a host.
    entry.device_id = id;
    entry.choices = choices;
    entry.own = own;
  });
  // `key` was filled inside the callback, so this lookup finds the entry just written and throws
  // if the returned profiles lack it.
  return stored.at(key);
}

// Returns whether the popup was open in this frame, which is still true in the frame that closes
// it. Without a chosen host it only switches back to the list.
bool host_details_modal(Shell& shell) {
  if (!shell.detail) {
    shell.view = ShellView::Hosts;
    return false;
  }
  const ImGuiViewport* view = ImGui::GetMainViewport();
  const Insets& insets = shell.insets;
  // A copy, because the actions at the end use it while the shell changes. `profile` stays a
  // reference into `shell.detail` and must not be read after the reset below.
  const server::HostSummary host = shell.detail->first;
  const host_profile::HostProfile& profile = shell.detail->second;
  // `armed` holds only for the host that power off was armed on, so another host's modal never
  // opens on the confirming button.
  ModalInput in{.width = modal_width(view->Size.x, insets),
                .height_bound = modal_height_bound(view->Size.y, insets),
                .host = host,
                .pulse = ui::pulse(shell.gui_time()),
                .enabled = !shell.status,
                .armed = shell.power_armed && shell.power_host == host.id,
                .profile = profile,
                .prefs = shell.prefs,
                .choices = profile.choices,
                .own = profile.own.value_or(false)};
  in.compact = modal_compact(in.width);
  // Once the host is reported online the bar goes and the actions return, even if the shell still
  // follows the wake.
  if (shell.waking && shell.waking->host == host.id && !host.online) {
    const auto since = std::chrono::duration<float>(shell.clock->now() - shell.waking->started).count();
    in.wake = WakeProgress{shell.waking->stage, std::max(since, 0.0f)};
    ask_repaint(kWakeRepaint);
  }

  ModalAnswers answers;
  bool backdrop = false;
  bool escape = false;
  // Reopens the popup if it was closed while a host is still chosen; closing for good means
  // resetting `shell.detail`.
  if (!ImGui::IsPopupOpen(kModalId)) ImGui::OpenPopup(kModalId);
  ImGui::SetNextWindowPos(v(view->Pos.x + view->Size.x / 2, view->Pos.y + view->Size.y / 2), ImGuiCond_Always,
                          v(0.5f, 0.5f));
  // The height the content measured in its last frame (the first one is
  // hidden while it measures), so that the frame is placed right at once.
  ImGuiWindow* last = ImGui::FindWindowByName(kModalId);
  const float measured = last != nullptr ? last->StateStorage.GetFloat(last->GetID(kHeightKey), 0) : 0;
  // A height of 0 asks ImGui to fit the content. The inner max keeps the upper bound from falling
  // below the lower one, which std::clamp does not allow.
  ImGui::SetNextWindowSize(v(in.width, std::clamp(measured, 0.0f, std::max(in.height_bound, 0.0f))));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 18);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(0, 0, 0, 0));
  // The toolkit fades its own dimming in; the backdrop is painted at once
  // under the frame instead.
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, ImVec4(0, 0, 0, 0));
  const bool open = ImGui::BeginPopupModal(kModalId, nullptr,
                                           ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                               ImGuiWindowFlags_NoSavedSettings);
  // Popped whether or not the popup opened, and before any content, so the widgets inside get the
  // usual style.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  std::optional<ui::Rect> over;
  if (open) {
    const render::LayerFloor modal_layer(render::DrawLayer::Popup);
    const ui::Rect screen{view->Pos.x, view->Pos.y, view->Pos.x + view->Size.x, view->Pos.y + view->Size.y};
    if (render::DrawRecorder* recorder = render::active_recorder()) {
      recorder->add({.kind = render::DrawKind::Window, .text = "fond-du-modal", .rect = screen, .colour = kBackdrop,
                     .layer = render::DrawLayer::Popup, .takes_input = true, .modal = true});
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Backdrop, shadow and frame are painted last but merged first, so they lie beneath content
    // already drawn.
    ImDrawListSplitter layers;
    layers.Split(list, 2);
    layers.SetCurrentChannel(list, 1);
    host_modal(in, answers);
    // After everything else, over the modal and its backdrop.
    over = toasts(shell, true);
    layers.SetCurrentChannel(list, 0);
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    const ui::Rect r{pos.x, pos.y, pos.x + size.x, pos.y + size.y};
    // The window's draw list is clipped to the window; the backdrop and the shadow reach outside
    // it.
    list->PushClipRectFullScreen();
    ui::fill(list, screen, kBackdrop, 0, "fond-du-modal");
    ui::shadow(list, r, 18, kModalShadow, v(0, 20), 60);
    list->PopClipRect();
    ui::fill(list, r, pal::kModal, 18, "details");
    ui::stroke(list, r, kModalStroke, 18);
    layers.Merge(list);
    // With a drop-down open, a click outside or Escape is meant for the drop-down and must not
    // close the modal too.
    if (!popup_above()) {
      // The place where the button went down. A press on the modal or on a toast does not count as
      // one on the backdrop.
      const ImVec2 mouse = ImGui::GetIO().MouseClickedPos[0];
      backdrop = ImGui::IsMouseClicked(0) && !r.contains(mouse.x, mouse.y) && !(over && over->contains(mouse.x, mouse.y));
      escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    }
    if (answers.close || backdrop || escape) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }

  // The answers, in their order: the host's own settings, wake, power off,
  // connect.
  if (in.choices != profile.choices || in.own != profile.own.value_or(false)) {
    // The stored entry replaces the one shown, so the next frame compares equal and does not write
    // again.
    shell.detail->second = store_host_settings(host.id, in.choices, in.own);
    // Reloaded before the actions below, so a connect in the same frame finds the new settings in
    // the shell's profiles.
    shell.profiles = host_profile::all();
  }
  if (answers.wake) shell.wake(host);
  if (answers.power_off) {
    // Power off takes two clicks: the first arms it for this host and the button then asks to
    // confirm, the second carries it out.
    if (shell.power_armed && shell.power_host == host.id) {
      shell.power_off(host);
    } else {
      shell.power_armed = true;
      shell.power_host = host.id;
    }
  }
  if (answers.connect) shell.connect(host);
  if (answers.close || backdrop || escape) {
    shell.detail.reset();
    // Closing disarms power off, so a reopened modal asks for both clicks again.
    shell.power_armed = false;
    shell.view = ShellView::Hosts;
  }
  return open;
}

}  // namespace varnel::shell
