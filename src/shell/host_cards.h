// The server section of the hosts view and its host cards: the full card of
// the grid, the compact card of the list, and the hardware chips both show.
// A card only raises an action; the section carries it out after every card
// is drawn.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/records.h"
#include "shell/shell.h"
#include "shell/shell_ui.h"
#include "shell/wake.h"
#include "store/host_profile.h"

namespace varnel::shell {

enum class CardAction : uint8_t { None, Connect, Details, Wake };

// The wake in progress of the card's host: its stage and the seconds since
// it began.
struct CardWake {
  wake::WakeStep step;
  float seconds = 0;
};

// The full card over `cell` (a grid cell); `profile` may be null.
void host_card(shell_ui::Rect cell, const server::HostSummary& host, const host_profile::HostProfile* profile,
               float pulse, bool busy, const std::optional<CardWake>& wake, CardAction& action);
// The compact card's height over `width` points, known before it is laid out.
[[nodiscard]] float compact_card_height(const server::HostSummary& host, const host_profile::HostProfile* profile,
                                        const std::optional<CardWake>& wake, float width);
// The compact card over the available width.
void host_card_compact(const server::HostSummary& host, const host_profile::HostProfile* profile, float pulse,
                       bool busy, const std::optional<CardWake>& wake, CardAction& action);
// The hardware chips of a host, in a row that wraps at `right` (screen x).
void hw_chips(const host_profile::HostProfile* profile, float right);
// The chip that tells how the host side runs; nothing for an empty text.
void run_chip(std::string_view run_as);

// The server's host list: heading, first refresh, empty state, grid or
// list of cards, and the cards' actions carried out after drawing.
void server_hosts_view(Shell& shell);

}  // namespace varnel::shell
