// The shell's views outside a stream: the frame (top bar, navigation rail,
// content region), the account button and menu, the toasts and the login
// screen. Each draws into the current GUI pass and changes only the Shell
// or calls its operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "render/draw_recorder.h"
#include "shell/shell.h"

namespace varnel::shell {

enum class ToastKind : uint8_t { Progress = 0, Error = 1, Notice = 2 };

// The account's initial: the first character of the user name in upper
// case by the full Unicode mapping (up to three characters), or "?" with
// no account or an empty name.
[[nodiscard]] std::string account_initial(const std::optional<server::Account>& account);
// The address shown: every leading "https://" removed.
[[nodiscard]] std::string_view without_scheme(std::string_view server);
// Whether a usable width in points gets the compact layout.
[[nodiscard]] bool compact_layout(float usable_width);
// The content region's horizontal margin.
[[nodiscard]] float content_margin(bool compact, float content_width);

// Everything the user sees outside a stream, for one pass.
void self_ui(Shell& shell);
// The compact top bar's right-hand group; reports the account button.
void top_bar_compact(Shell& shell, render::RectPt& account_button);
void account_menu(float width, std::string_view server, std::string_view user, Shell& shell);
// The toast stack, drawn after everything else: in an area of its own over
// the frame, or, `in_modal`, as the last part of the open modal, where the
// toolkit lets the pointer reach it. Its rectangle while it shows.
std::optional<render::RectPt> toasts(Shell& shell, bool in_modal = false);

// The height of the login screen's scroll area: the inner height, or with a
// soft keyboard up what it leaves, never under 120 points.
[[nodiscard]] float login_scroll_height(float inner_height, float bottom_inset, float screen_height,
                                        bool keyboard_up);

// The login screen over the panel's rectangle.
void login_ui(render::RectPt area, float t, Insets insets, Shell& shell);
void login_card(Shell& shell, bool busy);
// A labelled single-line field; true when its text changed.
struct FieldAnswer {
  bool changed = false;
  bool focused = false;
  bool lost_focus = false;
};
// `take_focus` gives the field the keyboard focus.
FieldAnswer field(std::string_view label, std::string& text, std::string_view hint, bool password, bool paste,
                  bool take_focus = false);
// Takes the keyboard focus from the focused field.
void close_keyboard();

// What the settings view's account panel asked for in this frame.
struct SettingsAnswer {
  bool change_server = false;
  bool sign_out = false;
};
// The settings view's three panels; the stream panel edits `shell.prefs`.
[[nodiscard]] SettingsAnswer settings_view(Shell& shell);
// The device-wide stream preferences: the mode, the grid, the pacing box.
void stream_prefs_panel(host_profile::Prefs& prefs);
// The grid of stream settings editing `choices`, normalised first; `salt`
// keeps the ids of two grids apart.
void stream_grid(std::string_view salt, host_profile::Choices& choices, bool advanced);

// The content region's view, with the answers of its views carried out;
// 64 points of room at the end in the compact layout.
void content_router(Shell& shell, bool compact);
// The direct section: heading, add-host card, list or empty state.
void direct_view(Shell& shell);
// The add-host card's content; the action it raised in this frame.
[[nodiscard]] std::optional<DirectAction> add_direct_card(AddDirect& form, bool busy);

}  // namespace varnel::shell
