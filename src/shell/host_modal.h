// The host-details modal: one host of the server list laid over the hosts
// view, with what this device knows of it, its wake readiness, the stream
// settings that apply to it and the actions that fit its state. The content
// only draws and raises answers; the router step carries them out after it
// (storing the host's own settings, waking, arming then powering off,
// connecting) and closes the modal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/records.h"
#include "shell/shell.h"
#include "shell/shell_ui.h"
#include "shell/wake.h"
#include "shell/wake_view.h"
#include "store/host_profile.h"

namespace varnel::shell {

// The modal's width for a content rectangle `content_width` points wide.
[[nodiscard]] float modal_width(float content_width, Insets insets);
// The bound of the content's height for a content rectangle that high.
[[nodiscard]] float modal_height_bound(float content_height, Insets insets);
// Under 560 points the actions leave the header for a row of their own.
[[nodiscard]] bool modal_compact(float width);
// From 760 points the body has two columns.
[[nodiscard]] bool modal_two_columns(float width);
// The most the body's scroll area is high.
[[nodiscard]] float modal_scroll_height(float height_bound);

// "{} Mo" under 1024 MB, else whole gigabytes, halves to even.
[[nodiscard]] std::string memory_text(uint64_t ram_mb);
// "{} Mbit/s ({}, {})": the usable rate in whole Mbit/s (halves to even),
// the path, and how long ago the test ran (`now`: seconds since 1970).
[[nodiscard]] std::string measured_rate_text(const host_profile::ProbeRecord& probe, uint64_t now);

// The codec chips of a graphics card: each codec Ok when its encoders list
// holds exactly that text, else Dim; then 4:4:4.
[[nodiscard]] std::vector<ChipText> encoder_chips(const host_profile::Gpu& gpu);

// One button of the actions, in the row's order.
struct ActionButton {
  enum class Kind : uint8_t { Connect, Wake, PowerOff };
  Kind kind = Kind::Connect;
  std::string_view text;
  shell_ui::ButtonStyle style = shell_ui::ButtonStyle::Primary;
  uint8_t icon = shell_ui::kNoIcon;
  bool enabled = false;
  // With the row's fill only; 0: the button's natural width.
  float width = 0;
  friend bool operator==(const ActionButton&, const ActionButton&) = default;
};

// The buttons that fit the host's state. With `fill` (the compact row, left
// to right) the main button comes first and takes `width` less the power
// button and 8 points; without it (the header, right to left) the power
// button comes first, left of the main one.
[[nodiscard]] std::vector<ActionButton> action_plan(const server::HostSummary& host, bool enabled, bool armed,
                                                    bool fill, float width);

struct ActionFlags {
  bool connect = false;
  bool wake = false;
  bool power_off = false;
};
// Draws the plan's buttons 8 points apart from the cursor, left to right.
[[nodiscard]] ActionFlags modal_actions(const server::HostSummary& host, bool enabled, bool armed, bool fill,
                                        float width);

// A wake of the modal's host in progress.
struct WakeProgress {
  wake::WakeStep stage;
  float seconds = 0;
};

// What the content is given each frame, with the two fields it edits.
struct ModalInput {
  float width = 0;
  float height_bound = 0;
  server::HostSummary host;
  float pulse = 0;
  bool compact = false;
  std::optional<WakeProgress> wake;
  bool enabled = true;
  bool armed = false;
  host_profile::HostProfile profile;
  host_profile::Prefs prefs;
  // Edited in place.
  host_profile::Choices choices;
  bool own = false;
};

struct ModalAnswers {
  bool close = false;
  bool connect = false;
  bool wake = false;
  bool power_off = false;
};

void host_modal(ModalInput& input, ModalAnswers& answers);
// The facts panels: hardware, graphics cards, last session.
void host_facts(const host_profile::HostProfile& profile);
// The host's own settings; ticking the box starts from the device's
// choices in force.
void host_settings(const host_profile::Prefs& prefs, bool& own, host_profile::Choices& choices);

// Stores a host's own settings in the entry its id picks (or a new one
// under "device:" and the id), under the profiles' lock; the stored profile.
host_profile::HostProfile store_host_settings(const core::Uuid& host, const host_profile::Choices& choices, bool own);

// The router's step for the host-details view: the modal over the hosts
// view and its answers carried out; without a selected host, back to the
// hosts view.
bool host_details_modal(Shell& shell);

}  // namespace varnel::shell
