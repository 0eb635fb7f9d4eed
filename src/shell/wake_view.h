// What a person sees of waking a host: the panel of what the host told
// about its wake-on-LAN readiness, and the bar of a wake in progress. Their
// texts, chips and fraction are worked out apart from the drawing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/records.h"
#include "shell/shell_ui.h"
#include "shell/wake.h"

namespace varnel::shell {

using shell_ui::ChipText;

// The host's active network cards, joined with ", ", or the text of none.
[[nodiscard]] std::string nics_text(const std::vector<std::string>& nics);
// An enabled magic packet is good news.
[[nodiscard]] ChipText magic_packet_chip(std::optional<bool> wol);
// An active fast start-up is the warning: a wake after a shutdown may fail.
[[nodiscard]] ChipText fast_startup_chip(std::optional<bool> fast_startup);

// How full the bar is at `seconds` into the stage: the sent stage creeps
// from 5 % towards 65 % and never reaches it on its own.
[[nodiscard]] float wake_fraction(const wake::WakeStep& step, float seconds);
// The bar's label: the stage's text, then the whole seconds (halves to
// even) and "s".
[[nodiscard]] std::string wake_label(const wake::WakeStep& step, float seconds);

// The content of the panel "Réveil à distance" for the host's announcement,
// none when it never told.
void wake_panel(const std::optional<server::WakeStatus>& wake);
// One progress bar `width` points wide.
void wake_bar(const wake::WakeStep& step, float seconds, float width);

}  // namespace varnel::shell
