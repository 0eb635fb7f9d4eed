// The server section's rules, apart from the drawing: which row of the card
// table a host takes, the chips its hardware gives, how a GPU name is
// shortened, and the grid's arithmetic (columns, card width, row height).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/records.h"
#include "shell/shell_ui.h"
#include "store/host_profile.h"

namespace varnel::shell {

// A host as its card tells it; the order of the table decides.
enum class CardState : uint8_t {
  Online,    // "Connexion rapide"
  Waking,    // the wake's progress bar
  Wakeable,  // "Réveiller"
  Offline,   // a disabled "Hors ligne"
};

// `woken`: the shell's wake in progress names this host.
[[nodiscard]] CardState card_state(const server::HostSummary& host, bool woken);

using shell_ui::ChipText;

// A GPU's name for its chip: the words "GPU", "Laptop" and "Generation"
// (case-sensitive) dropped, the others joined by single spaces.
[[nodiscard]] std::string short_gpu(std::string_view name);
// How the host side runs, as a chip: none for an empty text, "service" for
// any text beginning with it, else the whole text.
[[nodiscard]] std::optional<ChipText> run_chip_text(std::string_view run_as);
// The hardware chips of a host, in order; `profile` may be null.
[[nodiscard]] std::vector<ChipText> hw_chip_texts(const host_profile::HostProfile* profile);

// The grid layout takes content rectangles at least this wide.
inline constexpr float kGridFrom = 520;
inline constexpr float kGridGap = 14;

struct HostGrid {
  int count = 1;
  float card_width = 0;
  friend bool operator==(const HostGrid&, const HostGrid&) = default;
};
// The columns of a grid over `width` points.
[[nodiscard]] HostGrid host_grid(float width);
// Whether a host's card needs the taller grid row: its profile (may be
// null) holds hardware facts or a summary to show.
[[nodiscard]] bool tall_card(const host_profile::HostProfile* profile, uint64_t now);
// A grid row's height: taller when one of its hosts has a tall card.
[[nodiscard]] float row_height(bool tall);
[[nodiscard]] float row_height(std::span<const std::optional<host_profile::HostProfile>> profiles, uint64_t now);

}  // namespace varnel::shell
