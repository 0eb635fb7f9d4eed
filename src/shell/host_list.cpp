// The server section of the hosts view.
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "shell/gui.h"
#include "shell/host_cards.h"
#include "shell/host_rules.h"
#include "shell/texts.h"

namespace varnel::shell {

namespace ui = shell_ui;
namespace pal = shell_ui::palette;

namespace {

constexpr std::chrono::milliseconds kWakeRepaint{200};

ImVec2 v(float x, float y) { return ImVec2(x, y); }

// The empty state: a bordered frame without fill around the muted text.
void empty_state() {
  constexpr float kMargin = 30;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float outer = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(v(start.x + kMargin, start.y + kMargin));
  ui::label(texts::kNoServerHost, 14, pal::kMuted, false, std::max(outer - 2 * kMargin, 1.0f));
  const float bottom = ImGui::GetItemRectMax().y + kMargin;
  ui::stroke(list, {start.x, start.y, start.x + outer, bottom}, pal::kBorder, 14, 1, "aucun-host");
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(v(outer, bottom - start.y));
}

// What the cards of one frame asked for.
struct Actions {
  std::optional<server::HostSummary> connect;
  std::optional<server::HostSummary> details;
  std::optional<server::HostSummary> wake;

  void take(CardAction action, const server::HostSummary& host) {
    switch (action) {
      case CardAction::Connect: connect = host; break;
      case CardAction::Details: details = host; break;
      case CardAction::Wake: wake = host; break;
      case CardAction::None: break;
    }
  }
};

std::optional<host_profile::HostProfile> profile_of(const Shell& shell, const server::HostSummary& host) {
  return host_profile::by_device(shell.profiles, host.id.to_string());
}

const host_profile::HostProfile* ptr(const std::optional<host_profile::HostProfile>& profile) {
  return profile ? &*profile : nullptr;
}

// The wake of this host, when the shell follows one: its stage and the
// seconds since it began (none before its start).
std::optional<CardWake> wake_of(const Shell& shell, const server::HostSummary& host) {
  if (!shell.waking || shell.waking->host != host.id) return std::nullopt;
  const auto elapsed = std::chrono::duration<float>(shell.clock->now() - shell.waking->started).count();
  return CardWake{shell.waking->stage, std::max(elapsed, 0.0f)};
}

}  // namespace

void server_hosts_view(Shell& shell) {
  // The first fetch when the view first shows; an open session, a job or
  // an error keeps it from repeating.
  if (shell.hosts.empty() && !shell.status && !shell.error && !shell.session) shell.refresh_hosts();
  const bool busy = shell.status.has_value();
  const bool grid = ImGui::GetMainViewport()->WorkSize.x >= kGridFrom;

  if (grid) {
    bool refresh = false;
    ui::view_head(texts::kServerTitle, texts::kServerSubtitle, [&] {
      refresh = ui::button(ui::ButtonStyle::Secondary, ui::kRefresh, texts::kRefresh, false, !busy).clicked;
    });
    ui::gap(8);
    if (refresh) shell.refresh_hosts();
  } else {
    const auto online = std::ranges::count_if(shell.hosts, &server::HostSummary::online);
    ui::label(texts::kHostsLabel, 20, pal::kText, true);
    ImGui::SameLine();
    ui::label(fmt::format(texts::kOnlineCount, online, shell.hosts.size()), 13, pal::kMuted);
    ui::gap(6);
  }

  if (!shell.status && shell.hosts.empty()) {
    empty_state();
    return;
  }
  const float pulse = ui::pulse(shell.gui_time());
  // The wake's bar moves without input.
  if (shell.waking) {
    if (auto* gui = static_cast<GuiContext*>(ImGui::GetIO().UserData)) gui->request_repaint_after(kWakeRepaint);
  }
  const uint64_t now = host_profile::unix_now();
  // A copy: the actions below may replace the list.
  const std::vector<server::HostSummary> hosts = shell.hosts;
  Actions actions;

  if (grid) {
    const float width = ImGui::GetContentRegionAvail().x;
    const HostGrid columns = host_grid(width);
    for (size_t first = 0; first < hosts.size(); first += size_t(columns.count)) {
      // A further 4 points after a row's own spacing: rows lie as far apart
      // as the columns.
      if (first > 0) ui::gap(ImGui::GetStyle().ItemSpacing.y + 4);
      const size_t count = std::min(size_t(columns.count), hosts.size() - first);
      std::vector<std::optional<host_profile::HostProfile>> profiles;
      for (size_t i = 0; i < count; ++i) profiles.push_back(profile_of(shell, hosts[first + i]));
      const float height = row_height(profiles, now);
      const ImVec2 origin = ImGui::GetCursorScreenPos();
      for (size_t i = 0; i < count; ++i) {
        const float x = origin.x + float(i) * (columns.card_width + kGridGap);
        CardAction action = CardAction::None;
        host_card({x, origin.y, x + columns.card_width, origin.y + height}, hosts[first + i], ptr(profiles[i]), pulse,
                  busy, wake_of(shell, hosts[first + i]), action);
        actions.take(action, hosts[first + i]);
      }
      ImGui::SetCursorScreenPos(origin);
      ImGui::Dummy(v(width, height));
    }
  } else {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 10));
    for (const server::HostSummary& host : hosts) {
      const std::optional<host_profile::HostProfile> profile = profile_of(shell, host);
      CardAction action = CardAction::None;
      host_card_compact(host, ptr(profile), pulse, busy, wake_of(shell, host), action);
      actions.take(action, host);
    }
    ImGui::PopStyleVar();
  }

  if (actions.connect) shell.connect(*actions.connect);
  if (actions.details) shell.open_detail(*actions.details);
  if (actions.wake) shell.wake(*actions.wake);
}

}  // namespace varnel::shell
