// The server section of the hosts view.
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/uuid.h"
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

// A bordered frame without fill, as wide as the view, around what `body`
// lays out.
template <class Body>
void framed(std::string_view name, Body body) {
  constexpr float kMargin = 30;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float outer = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(v(start.x + kMargin, start.y + kMargin));
  ImGui::BeginGroup();
  body(std::max(outer - 2 * kMargin, 1.0f));
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + kMargin;
  ui::stroke(list, {start.x, start.y, start.x + outer, bottom}, pal::kBorder, 14, 1, name);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(v(outer, bottom - start.y));
}

// The empty state: the muted text in the frame.
void empty_state() {
  framed("aucun-host", [](float wrap) { ui::label(texts::kNoServerHost, 14, pal::kMuted, false, wrap); });
}

// An empty list that could not be read: the failure in the same frame,
// until a read succeeds ("Actualiser" or the top bar's refresh).
void unread_list(const std::string& failure) {
  framed("liste-illisible", [&](float wrap) {
    ui::label(texts::kHostsUnread, 14, pal::kDanger, true, wrap);
    ui::label(failure, 14, pal::kMuted, false, wrap);
  });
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

// The profile each host shows, as host_profile::by_device finds it, for
// all the hosts of a frame at once: a long list looks its hosts up without
// walking the profiles for each one.
class ProfileIndex {
 public:
  explicit ProfileIndex(const host_profile::Profiles& profiles) {
    for (const auto& [key, profile] : profiles) {
      if (!profile.device_id) continue;
      // Only a device id written as host ids are written matches one.
      const std::optional<core::Uuid> id = core::Uuid::parse(*profile.device_id);
      if (!id || id->to_string() != *profile.device_id) continue;
      const host_profile::HostProfile*& slot = by_id_[*id];
      // On equal last_used the later key wins.
      if (slot == nullptr || profile.last_used >= slot->last_used) slot = &profile;
    }
  }
  const host_profile::HostProfile* of(const server::HostSummary& host) const {
    const auto it = by_id_.find(host.id);
    return it == by_id_.end() ? nullptr : it->second;
  }

 private:
  std::map<core::Uuid, const host_profile::HostProfile*> by_id_;
};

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
  // an error (in a toast or in place of the list) keeps it from repeating.
  if (shell.hosts.empty() && !shell.status && !shell.error && !shell.hosts_error && !shell.session) {
    shell.refresh_hosts();
  }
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
    if (shell.hosts_error) {
      unread_list(*shell.hosts_error);
    } else {
      empty_state();
    }
    return;
  }
  const float pulse = ui::pulse(shell.gui_time());
  // The wake's bar moves without input.
  if (shell.waking) {
    ask_repaint(kWakeRepaint);
  }
  const uint64_t now = host_profile::unix_now();
  // The actions below may replace the list: they come after every card.
  const std::vector<server::HostSummary>& hosts = shell.hosts;
  const ProfileIndex profiles(shell.profiles);
  Actions actions;

  if (grid) {
    const float width = ImGui::GetContentRegionAvail().x;
    const HostGrid columns = host_grid(width);
    const size_t per_row = size_t(columns.count);
    std::vector<float> heights((hosts.size() + per_row - 1) / per_row);
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (tall_card(profiles.of(hosts[i]), now)) heights[i / per_row] = row_height(true);
    }
    for (float& height : heights) height = std::max(height, row_height(false));
    // A further 4 points after a row's own spacing: rows lie as far apart
    // as the columns.
    ui::rows_in_view(heights.size(), width, ImGui::GetStyle().ItemSpacing.y + 4,
                     [&](size_t row) { return heights[row]; },
                     [&](size_t row) {
                       const ImVec2 origin = ImGui::GetCursorScreenPos();
                       const size_t first = row * per_row;
                       for (size_t i = first; i < std::min(first + per_row, hosts.size()); ++i) {
                         const float x = origin.x + float(i - first) * (columns.card_width + kGridGap);
                         CardAction action = CardAction::None;
                         host_card({x, origin.y, x + columns.card_width, origin.y + heights[row]}, hosts[i],
                                   profiles.of(hosts[i]), pulse, busy, wake_of(shell, hosts[i]), action);
                         actions.take(action, hosts[i]);
                       }
                     });
  } else {
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 10));
    // Every row's height is reckoned for each pass, but a card's height
    // depends only on its profile and on whether a wake's bar shows: the
    // hosts this device knows nothing of, most of a long list, share one
    // reckoning.
    std::map<std::pair<const host_profile::HostProfile*, bool>, float> reckoned;
    const auto height_of = [&](size_t i) {
      const host_profile::HostProfile* profile = profiles.of(hosts[i]);
      const std::optional<CardWake> wake = wake_of(shell, hosts[i]);
      const bool waking = card_state(hosts[i], wake.has_value()) == CardState::Waking;
      const auto [at, fresh] = reckoned.try_emplace({profile, waking}, 0.0f);
      if (fresh) at->second = compact_card_height(hosts[i], profile, wake, width);
      return at->second;
    };
    ui::rows_in_view(
        hosts.size(), width, 10, height_of,
        [&](size_t i) {
          CardAction action = CardAction::None;
          host_card_compact(hosts[i], profiles.of(hosts[i]), pulse, busy, wake_of(shell, hosts[i]), action);
          actions.take(action, hosts[i]);
        });
    ImGui::PopStyleVar();
  }

  if (actions.connect) shell.connect(*actions.connect);
  if (actions.details) shell.open_detail(*actions.details);
  if (actions.wake) shell.wake(*actions.wake);
}

}  // namespace varnel::shell
