// The content region's router for the hosts views, and the direct section
// with its add-host card. The drawing only raises answers; they are carried
// out after it, by the Shell's operations.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "shell/host_cards.h"
#include "shell/shell_ui.h"
#include "shell/texts.h"
#include "shell/views.h"
#include "store/identity.h"
#include "transport/handshake.h"
#include "core/text.h"

namespace varnel::shell {

namespace ui = shell_ui;
namespace pal = shell_ui::palette;

namespace {

ImVec2 v(float x, float y) { return ImVec2(x, y); }

// Text that is not valid UTF-8 counts as not blank, so it leaves the buttons that depend on this
// enabled.
bool blank(std::string_view text) { return core::is_valid_utf8(text) && core::trim_unicode(text).empty(); }

// A frame over the full width around what `content` lays out.
void card(std::optional<ui::Rgba> fill, float margin_x, float margin_y, const std::function<void()>& content) {
  const ui::Rect r = ui::framed(fill, margin_x, margin_y, content);
  // The content may leave the cursor anywhere, so it is put on the frame's lower edge; the empty
  // item then makes the layout count the frame's full extent.
  ImGui::SetCursorScreenPos(v(r.x0, r.y1));
  ImGui::Dummy(v(r.width(), 0));
}

std::string fingerprint_of(std::string_view key) {
  // A key that does not decode gives an empty fingerprint, and the card is still drawn with its
  // address.
  auto decoded = transport::handshake::decode_key(key);
  return decoded ? identity::fingerprint(*decoded) : std::string();
}

// A direct host's card: the name over its address, then its buttons, each
// at its place, so that every card is as high and a long list lays out
// only the cards in view.
constexpr float kDirectMarginX = 16;
constexpr float kDirectMarginY = 12;
constexpr float kDirectName = 15;
constexpr float kDirectAddress = 12;
constexpr float kDirectButtons = 42;
// 24 + 15 + 2 + 12 + 4 + 42 = 99 points. direct_view hands this height to rows_in_view, so it must
// stay equal to what direct_card really takes.
constexpr float kDirectCard = 2 * kDirectMarginY + kDirectName + 2 + kDirectAddress + 4 + kDirectButtons;

// Clicks only fill to_connect or to_remove, which the caller acts on once the list is drawn. The
// buttons have the same labels on every card, so the caller must push an ID of its own around each
// call.
void direct_card(const direct_hosts::DirectHost& host, bool busy, std::optional<direct_hosts::DirectHost>& to_connect,
                 std::optional<std::string>& to_remove) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float outer = ImGui::GetContentRegionAvail().x;
  const ui::Rect r{start.x, start.y, start.x + outer, start.y + kDirectCard};
  ui::card_frame(list, r, pal::kCard);
  const ImVec2 row(start.x + kDirectMarginX, start.y + kDirectMarginY);
  ui::paint_icon(list, ui::kMonitor, pal::kAccent, v(row.x + 11, row.y + 18), 22);
  const float text_x = row.x + 30;
  const float right = r.x1 - kDirectMarginX;
  // The name is cut to its width but the address line is not; the clip keeps a long address with
  // its fingerprint inside the card's right margin.
  ImGui::PushClipRect(v(row.x, r.y0), v(right, r.y1), true);
  ImGui::SetCursorScreenPos(v(text_x, row.y));
  ui::label_cut(host.name, kDirectName, pal::kText, std::max(right - text_x, 1.0f), true);
  ImGui::SetCursorScreenPos(v(text_x, row.y + kDirectName + 2));
  ui::mono_label(fmt::format(texts::kAccountLine, host.address, fingerprint_of(host.key)), kDirectAddress,
                 pal::kMuted);
  ImGui::PopClipRect();
  ImGui::SetCursorScreenPos(v(row.x, row.y + kDirectName + 2 + kDirectAddress + 4));
  if (ui::button(ui::ButtonStyle::Primary, ui::kBolt, texts::kConnect, false, !busy).clicked) to_connect = host;
  ImGui::SameLine();
  if (ui::button(ui::ButtonStyle::Quiet, ui::kNoIcon, texts::kRemove, false, !busy).clicked) to_remove = host.address;
  // Back to the corner for one item of the card's full size, so the layout advances by exactly
  // kDirectCard wherever the pieces above were placed.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(v(outer, kDirectCard));
}

}  // namespace

// Draws one of two states: without a probe's answer, the search and the optional entry of a key by
// hand; with one, the fingerprint to compare before adding. At most one action comes back per
// frame, and the form itself is edited in place. The style variable pushed first is popped at the
// single exit, so an early return would unbalance the style stack.
std::optional<DirectAction> add_direct_card(AddDirect& form, bool busy) {
  std::optional<DirectAction> action;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 8));
  // An answer belongs to the address it was asked for.
  if (field(texts::kHostAddressLabel, form.address, texts::kHostAddressHint, false, true).changed) form.probed.reset();
  if (form.probed) {
    ui::label_cut(fmt::format(texts::kHostAnswered, form.probed->name), 13, pal::kText,
                  ImGui::GetContentRegionAvail().x);
    ui::mono_label(identity::fingerprint(form.probed->key), 26, pal::kAccentLight);
    ui::label(texts::kCompareFingerprint, 13, pal::kMuted, false, ImGui::GetContentRegionAvail().x);
    (void)field(texts::kHostNameLabel, form.name, texts::kHostNameHint, false, false);
    if (ui::button(ui::ButtonStyle::Primary, ui::kNoIcon, texts::kSameAdd, false, !busy).clicked) {
      action = DirectAction{DirectAction::Add{probed_entry(form)}};
    }
    ImGui::SameLine();
    if (ui::button(ui::ButtonStyle::Quiet, ui::kNoIcon, texts::kCancel).clicked) action = DirectAction{DirectAction::Cancel{}};
  } else {
    ui::label(texts::kProbeNote, 13, pal::kMuted, false, ImGui::GetContentRegionAvail().x);
    if (ui::button(ui::ButtonStyle::Primary, ui::kNoIcon, texts::kSearch, false, !busy && !blank(form.address))
            .clicked) {
      // The address goes through probed_entry, as it does when the host is added, so the address
      // probed and the one stored are derived alike.
      action = DirectAction{DirectAction::Probe{probed_entry(form).address}};
    }
    ImGui::SameLine();
    if (ui::button(ui::ButtonStyle::Quiet, ui::kNoIcon, texts::kCancel).clicked) action = DirectAction{DirectAction::Cancel{}};
    // Pressing the button swaps it for the key fields on the next frame; nothing in this card
    // switches back.
    if (!form.manual) {
      if (ui::button(ui::ButtonStyle::Quiet, ui::kNoIcon, texts::kTypeKey).clicked) form.manual = true;
    } else {
      (void)field(texts::kHostKeyLabel, form.key, texts::kHostKeyHint, false, true);
      (void)field(texts::kHostNameLabel, form.name, texts::kHostNameHint, false, false);
      // The name may stay blank; only the address and the key are required.
      const bool ready = !busy && !blank(form.address) && !blank(form.key);
      if (ui::button(ui::ButtonStyle::Secondary, ui::kNoIcon, texts::kAddWithKey, true, ready).clicked) {
        action = DirectAction{DirectAction::Add{manual_entry(form)}};
      }
    }
  }
  ImGui::PopStyleVar();
  return action;
}

void direct_view(Shell& shell) {
  const bool busy = shell.status.has_value();
  const float start_x = ImGui::GetCursorPosX();
  ui::label(texts::kDirectHosts, 17, pal::kText, true);
  if (!shell.add_direct) {
    const float w = ui::text_size(15, texts::kAddHost).x + 36;
    ImGui::SameLine();
    // start_x cancels out, leaving the region's right edge less the button's width: with the
    // cursor at 120, 380 available and w 130, the button starts at 370. The max keeps it from
    // going left of the heading in a narrow region.
    ImGui::SetCursorPosX(std::max(start_x, start_x + ImGui::GetContentRegionAvail().x + ImGui::GetCursorPosX() -
                                               start_x - w));
    if (ui::button(ui::ButtonStyle::Secondary, ui::kNoIcon, texts::kAddHost, false, !busy).clicked) {
      shell.error.reset();
      // The panel below tests add_direct again, so the new form shows in this same frame.
      shell.add_direct = AddDirect{};
    }
  }
  ui::gap(6);
  if (shell.add_direct) {
    std::optional<DirectAction> action;
    ui::panel(texts::kAddHost, [&] { action = add_direct_card(*shell.add_direct, busy); });
    // Carried out after the panel has returned, since the card holds a reference into
    // shell.add_direct while it draws.
    if (action) shell.apply_direct(std::move(*action));
    ui::gap(10);
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 10));
  std::optional<direct_hosts::DirectHost> to_connect;
  std::optional<std::string> to_remove;
  // With the form open the notice is left out, and the other branch simply draws zero rows.
  if (shell.direct_hosts.empty() && !shell.add_direct) {
    card(std::nullopt, 20, 20,
         [] { ui::label(texts::kNoDirectHost, 14, pal::kMuted, false, ImGui::GetContentRegionAvail().x); });
  } else {
    // The gap of 10 matches the item spacing pushed above; the two must agree for rows to land
    // where rows_in_view reckons them.
    ui::rows_in_view(shell.direct_hosts.size(), ImGui::GetContentRegionAvail().x, 10, kDirectCard, [&](size_t i) {
      ImGui::PushID(int(i));
      direct_card(shell.direct_hosts[i], busy, to_connect, to_remove);
      ImGui::PopID();
    });
  }
  ImGui::PopStyleVar();
  // Both wait until the loop is over, because it reads shell.direct_hosts by reference and an
  // operation may change that list.
  if (to_connect) shell.connect_direct(*to_connect);
  if (to_remove) shell.remove_direct(*to_remove);
}

void content_router(Shell& shell, bool compact) {
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
  if (shell.view == ShellView::Settings) {
    ui::view_head(texts::kSettingsTitle, texts::kSettingsSubtitle, {});
    ui::gap(8);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 14));
    // settings_view edits shell.prefs directly, so a copy from before the drawing is what shows
    // whether a save is due; idle frames write nothing.
    const host_profile::Prefs before = shell.prefs;
    const SettingsAnswer answer = settings_view(shell);
    ImGui::PopStyleVar();
    // Only the main thread writes the preferences, and only when they moved.
    if (!(shell.prefs == before)) shell.prefs.save();
    if (answer.change_server) {
      shell.error.reset();
      shell.editing_server = false;
      shell.focus_server = false;
      shell.view = ShellView::Login;
    }
    if (answer.sign_out) shell.sign_out();
  }
  // The view is read afresh, so a change made by the settings' answers counts within this frame.
  // HostDetails draws the hosts view as well, since the modal lies over it.
  if (shell.view == ShellView::Hosts || shell.view == ShellView::HostDetails) {
    if (shell.account) {
      server_hosts_view(shell);
      ui::gap(18);
    } else {
      ui::view_head(texts::kServerlessTitle, texts::kServerlessSubtitle, {});
      ui::gap(8);
    }
    direct_view(shell);
  }
  if (compact) ui::gap(64);
}

}  // namespace varnel::shell
