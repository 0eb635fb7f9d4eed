// The stream overlay: the GUI drawn over the host's picture in the stream
// window, once per drawn frame. Its state is one plain record the frame
// changes in place; each frame reads the stream's figures, draws the handle
// bar, the menu and the other elements, publishes the rectangles it covers
// (`occupied`) and returns the actions the stream carries out after it.
//
// The GUI toolkit has one current context per process, shared with the
// shell's GUI and the renderers: the overlay has a context of its own and
// makes it current only for the length of a pass. Main thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "input/event.h"
#include "macros/macros.h"
#include "overlay/action.h"
#include "overlay/figures.h"
#include "overlay/pad.h"
#include "overlay/prefs.h"
#include "render/draw_recorder.h"
#include "render/overlay_frame.h"
#include "store/host_profile.h"

struct ImGuiContext;

namespace varnel::overlay {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Rect = render::RectPt;

// The stream page's resolution choice.
enum class ResolutionKind : uint8_t { Auto, Native, Client, Fixed };
struct Resolution {
  ResolutionKind kind = ResolutionKind::Auto;
  uint32_t width = 0;  // for Fixed
  uint32_t height = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// The stream page's selection, put back from the session's choices.
struct StreamSelection {
  Resolution resolution;
  uint32_t fps = 0;
  int32_t codec = 0;
  uint32_t max_mbps = 0;
  uint32_t scale = 0;  // render scale in percent; 0 and 100 full size
  bool want_444 = true;
  bool chroma_chosen = false;
  bool ten_bit = false;
  bool fps_first = false;
  bool advanced = false;
  bool per_host = false;
  friend bool operator==(const StreamSelection&, const StreamSelection&) = default;
};

// What sits at the bottom of the screen; asking for the keyboard raises the
// device's own keyboard instead.
enum class Dock : uint8_t { Keyboard = 0, Pad = 1, Nothing = 2 };

// The one-shot modifiers of the on-screen keys.
enum Mod : uint8_t { kShift, kCtrl, kAlt, kAltGr, kWin, kMods };
// The host's key of a one-shot modifier, pressed or let go.
[[nodiscard]] input::InputEvent mod_key(Mod mod, bool pressed);

// The page table, in page index order.
inline constexpr std::array<const char*, 11> kPageNames = {"Flux",   "Affichage", "Clavier", "Souris",
                                                          "Manette", "Raccourcis", "Macros", "Bot",
                                                          "Écrans", "Host",       "Debug"};

inline constexpr uint8_t kGamepadPage = 4;
inline constexpr uint8_t kMacrosPage = 6;
inline constexpr uint8_t kBotPage = 7;

// The overlay's elements by the names their drawing is recorded under.
inline constexpr const char* kHandleElement = "poignée";
inline constexpr const char* kKeysElement = "touches";
inline constexpr const char* kPadElement = "manette";
inline constexpr const char* kMacroBarElement = "barre des macros";
inline constexpr const char* kConsoleElement = "console du bot";
inline constexpr const char* kHudElement = "mesures";
inline constexpr const char* kBubbleElement = "test de débit";
inline constexpr const char* kMenuElement = "menu";

struct KeyBarLayout;

// Below this content width the menu shows the list or one page, not both.
inline constexpr float kNarrowMenu = 608.0f;
// The band kept free under the picture for the key row.
inline constexpr float kKeyRowBand = 44.0f;

// Where the menu window stands in a pass and how its columns share it.
struct MenuGeometry {
  bool narrow = false;
  Rect window;
  float list_width = 0;   // the wide menu's list column
  float page_width = 0;   // the page column, or the narrow menu's inside
  float page_height = 0;  // the page's scroll area
};

// The handle zone: near the handle's edge and the window's vertical centre.
inline constexpr float kHandleZoneWidth = 72.0f;
inline constexpr float kHandleZoneHalfHeight = 136.0f;
[[nodiscard]] bool in_handle_zone(float x, float y, float width_pt, float height_pt, Side side);

// One pass's result.
struct RunOutput {
  render::gpu::OverlayFrame frame;
  Actions actions;
  // When the GUI wants to be drawn again without input; none: not before
  // something changes.
  std::optional<Instant> repaint_at;
};

class Overlay {
 public:
  // `macros` carries the synchronisation's lists; `pixels_per_point` is
  // the window's scale factor.
  [[nodiscard]] static core::Result<Overlay> create(Prefs prefs, float pixels_per_point,
                                                    core::Receiver<macros::FileList> macros);
  Overlay(Overlay&& other) noexcept = default;
  Overlay& operator=(Overlay&& other) noexcept = default;
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;
  ~Overlay() = default;

  // The GUI context the pass runs in (the stream's GUI input feeds it).
  ImGuiContext* context() const { return gui_.get(); }

  // One GUI pass over the GUI input already given to the context: the frame
  // of `ui`, its actions and its repaint wish. `now` drives the animations
  // and holds; `wall_now` is the time shown to the user.
  [[nodiscard]] RunOutput run(const Figures& figures, Instant now, WallTime wall_now);

  // Writes the preferences to menu.json (a failure is logged).
  void save_prefs() const { overlay::save_prefs(prefs); }

  // The video's distance from the screen edges, in points.
  [[nodiscard]] double video_inset() const;

  // Docks the pad, takes it away, or raises the device keyboard.
  void set_dock(Dock value, Actions& actions);
  // Puts the stream page's selection back from the session's choices.
  void restore(const host_profile::Choices& choices, bool screen_known, bool advanced, bool per_host);
  // After text typed on the device keyboard: the release of the one-shot
  // modifiers, unless they are kept.
  [[nodiscard]] std::vector<input::InputEvent> after_text();
  // Key-ups of every held one-shot modifier, which are then cleared.
  [[nodiscard]] std::vector<input::InputEvent> release_mods();

  StreamSelection selection() const { return sel; }

  // The newest list the synchronisation sent, taken into the overlay unless
  // a macro is being recorded or edited; true when the list was replaced.
  bool take_macro_lists();
  const macros::MacroList& macro_list() const { return macros_.list; }
  bool recording_or_editing() const { return macros_.editor || macros_.recorder; }

  // ---- Macros (overlay/macros.cpp)
  macros::Macros& macros() { return macros_; }
  const macros::Macros& macros() const { return macros_; }
  // The playing macro's events due by `now`, pad states merged with the
  // on-screen pad (slot 4 still to be placed); asks for a repaint when
  // events came or play started or stopped.
  [[nodiscard]] std::vector<input::InputEvent> play_macros(Instant now);
  // When the playing macro's next step is due.
  [[nodiscard]] std::optional<Instant> macro_due() const;
  // Stops the player, releasing what it holds (the player stays).
  [[nodiscard]] std::vector<input::InputEvent> macro_stop();
  // Hands a batch of outgoing events to the recorder, if one runs.
  void macro_record(const std::vector<input::InputEvent>& batch, Instant now);
  // The on-screen pad's state, merged into a macro's pad states; released
  // until the on-screen pad exists.
  [[nodiscard]] input::PadState on_screen_pad() const { return pad_sent; }

  // What stands along the bottom of the screen in a pass: the key bar
  // (with the device keyboard), else the key row (when wanted and nothing
  // is docked).
  [[nodiscard]] bool key_bar_shown() const;
  [[nodiscard]] bool key_row_shown() const;
  // The band, in points, that the key row or a desktop key bar takes along
  // the bottom: the stream keeps the picture above it. The key bar's is
  // its height in the last pass.
  [[nodiscard]] float bottom_band() const;

  // Whether the point (in points) lies in a rectangle of the last pass.
  [[nodiscard]] bool in_occupied(float x, float y) const;
  uint64_t passes() const { return passes_; }

  // ---- The state record, changed in place by the frame and the stream.

  // GUI integration.
  std::vector<Rect> occupied;
  std::map<uint64_t, std::pair<float, float>> touches;
  bool pointer_present = false;
  std::pair<float, float> pointer_pos{0, 0};
  bool bar_armed = false;
  bool pointer_captured = false;
  bool redraw = true;

  // Menu and handle.
  bool menu_open = false;
  uint8_t page = 0;
  bool narrow_list = true;
  float handle_shown = 0;
  std::optional<Instant> handle_hold_until;

  // Dock, keyboards and pad.
  Dock dock = Dock::Nothing;
  bool device_keyboard = false;
  bool keyboard_auto_opened = false;
  bool keyboard_seen = false;
  bool hardware_keyboard = false;
  bool keyboard_frame_known = false;
  float keyboard_top = 0;
  float key_bar_height = 0;
  std::array<bool, kMods> one_shot_mods{};
  bool keep_mods = false;
  bool pad_plugged = false;
  input::PadState pad_sent;
  uint32_t pad_pressed = 0;
  uint32_t pad_latched = 0;
  bool pad_hold_mode = false;
  std::vector<std::pair<PointId, uint32_t>> pad_claims;
  std::array<std::optional<PointId>, 2> stick_owner;
  std::optional<Rect> pad_bounds;
  // A mouse or trackpad button is held (the stream sets it with each event).
  bool pointer_held = false;
  // The Client layout's key labels by (scan code, Shift, AltGr); nothing
  // fills them, and a lookup adds an empty one.
  std::map<std::tuple<uint16_t, bool, bool>, std::string> labels;

  // Session figures kept from the last frame, and the stream page.
  std::optional<Rect> video_rect;
  bool mac_host = false;
  StreamSelection sel;
  std::optional<Instant> hud_until;
  bool hud_started = false;
  struct CursorTexture {
    uint32_t serial = 0;
    std::optional<uint64_t> texture;
  } cursor_texture;

  // Preferences (menu.json).
  Prefs prefs;

  // Macros and bot: the macro bar's and the bot console's state.
  bool macro_bar_shown = false;
  bool macro_playing = false;
  std::optional<Rect> macro_bar_bounds;
  input::PadState macro_pad;
  std::string bot_instruction;
  bool bot_log_folded = false;
  std::optional<Rect> bot_bounds;
  bool bot_field_focused = false;
  bool bot_release_focus = false;
  bool bot_keyboard = false;
  // The instruction field takes the focus back at the next frame.
  bool bot_refocus = false;
  // A menu page raised the device keyboard; closing the menu lowers it.
  bool page_keyboard = false;

  // ---- Parts of one frame (overlay/*.cpp), public for their tests.
  void ui(const Figures& figures, Actions& actions);
  void handle_bar(const Figures& figures, Actions& actions);
  // The handle bar's rectangle once it is all the way out.
  [[nodiscard]] Rect handle_bar_out() const;
  // Where the hover text of the bar's button in `slot` shows.
  [[nodiscard]] ImVec2 hover_place(const Rect& bar, const Rect& slot, const char* text) const;
  void menu_window(const Figures& figures, Actions& actions);
  // Where the menu stands in this pass: inside what the key areas and the
  // macro bar drawn before it leave of the window.
  [[nodiscard]] MenuGeometry menu_geometry() const;
  // Takes a band drawn along the top or the bottom of the screen out of
  // the room left for the menu: from that edge to `reach`. The bands'
  // anchors say where they stand even in the pass that first measures them.
  enum class ScreenEdge : uint8_t { Top, Bottom };
  void keep_clear(ScreenEdge edge, float reach);
  void page_list(float width, Actions& actions);
  void page_title(float width, bool narrow);
  void narrow_menu(float width);
  void page_body(const Figures& figures, Actions& actions);
  void host_cursor(const Figures& figures);
  // The Bot page and the bot console (overlay/bot.cpp).
  void bot_page(const Figures& figures, Actions& actions);
  void bot_console(const Figures& figures, Actions& actions);
  // Where the console stands in this pass: its anchored corner, beside the
  // handle bar and the open menu rather than under them (`beside_menu`
  // false: where it stands once the menu closes), and above the docked
  // pad's controls; none while the menu leaves it no room. `at_left`: it
  // starts at the screen's left, or right of the handle bar there.
  struct ConsolePlace {
    Rect rect;
    bool at_left = false;
  };
  [[nodiscard]] std::optional<ConsolePlace> bot_console_place(const Figures& figures, bool beside_menu = true) const;
  // Where the Bot page says the console stands: where it does in this
  // pass, or where it will once the menu closes.
  [[nodiscard]] std::string console_whereabouts(const Figures& figures) const;
  // The macros the bot may replay: those with a gamepad track.
  [[nodiscard]] std::vector<std::string> gesture_names() const;
  // The on-screen pad, the gamepad page, the key bar and the key row
  // (overlay/pad_frame.cpp, gamepad_page.cpp, key_bar.cpp).
  void pad_frame(Actions& actions);
  // What of the window's sides the pad keeps clear of: the handle bar's
  // strip.
  [[nodiscard]] pad::Clear pad_clear() const;
  void gamepad_page(Actions& actions);
  void key_bar(Actions& actions);
  void key_row(Actions& actions);
  void keys_of_bar(Actions& actions, const KeyBarLayout& layout);
  // After the pass: the pad that is plugged, not docked and still holds
  // something is released on the host.
  [[nodiscard]] std::optional<Action> release_pad();
  // The key pressed and released, then the one-shot modifiers' release
  // unless they are kept.
  [[nodiscard]] std::vector<input::InputEvent> tap(uint16_t scan, bool extended);
  // A key's label on the keyboard layout of the preferences; the Client
  // layout's come from `labels`.
  [[nodiscard]] std::string plain_label(uint16_t scan, bool shift = false, bool altgr = false);
  // Asks for a pass at `at` (the earliest wish of a pass wins).
  void repaint_at(Instant at);

  // ---- The macro bar, the macro page and the input editor
  // (overlay/macro_bar.cpp, macro_page.cpp, input_editor.cpp, macro_names.cpp).
  void macro_bar(Actions& actions);
  void macros_page(Actions& actions);
  // Stops the running macro, starts the one at `index`, shows the bar and
  // closes the menu; nothing for an index outside the list.
  void start_macro(size_t index, Actions& actions);
  // Edits `input` in place; `modifiers` only for key steps.
  void input_editor(macros::Input& input, uint8_t* modifiers);
  // The unfolded step's kind row and fields.
  void step_editor(macros::Step& step);
  [[nodiscard]] std::string input_name(const macros::Input& input);
  // The sentence of a step in the editor's list ("Appuyer sur Ctrl+A").
  [[nodiscard]] std::string step_sentence(const macros::Step& step);
  // The macro editor's name field has the keyboard focus (when it takes
  // it, it raises the device keyboard and sets `page_keyboard`).
  bool macro_name_focused = false;

  // ---- The HUD and the bandwidth-test bubble (overlay/hud.cpp).
  void hud(const Figures& figures);
  void probe_bubble(const Figures& figures);
  // Whether the bottom of the screen is taken (the HUD's bottom corners
  // move up then).
  [[nodiscard]] bool bottom_taken() const;

  // ---- The menu's pages (overlay/page_*.cpp).
  void stream_page(const Figures& figures, Actions& actions);
  void display_page();
  void hud_options();
  void keyboard_page(Actions& actions);
  void mouse_page(const Figures& figures, Actions& actions);
  void shortcuts_page(Actions& actions);
  void displays_page(const Figures& figures, Actions& actions);
  void host_page(const Figures& figures);
  void debug_page(const Figures& figures, Actions& actions);
  // The screens page's chosen virtual-display mode, 0..3.
  uint8_t display_mode = 0;

 private:
  Overlay() = default;

  struct DestroyGui {
    void operator()(ImGuiContext* context) const;
  };
  std::unique_ptr<ImGuiContext, DestroyGui> gui_;
  macros::Macros macros_;
  // Textures not yet handed to a frame (the font atlas at first).
  render::gpu::TextureChanges textures_;
  std::optional<Instant> last_pass_;
  Instant now_{};
  float dt_ = 0;
  WallTime wall_now_{};
  float hud_shown_ = 0;  // the HUD's opacity, 0..1
  // Where this pass drew the HUD: the bandwidth-test bubble stays clear.
  std::optional<Rect> hud_rect_;
  // Where the HUD stands when it shows, faded out or not; none in the mode
  // that never shows it or without a figure to show.
  std::optional<Rect> hud_place_;
  float menu_shown_ = 0;  // the menu's opening, 0..1
  std::optional<Instant> wish_;
  float width_ = 0;  // the pass's screen, in points
  float height_ = 0;
  // The part of the screen the bands drawn so far in this pass (key row,
  // key bar, macro bar) leave free, for the menu.
  Rect room_;
  float key_bar_band_ = 0;
  std::optional<size_t> next_display_;
  std::vector<Rect> last_occupied_;
  // Where the docked pad takes fingers in this pass (its sticks' squares
  // and buttons' hit areas); empty without the pad.
  std::vector<Rect> pad_shapes_;
  // What other elements covered in the last pass: a finger or a press that
  // lands there belongs to them, not to the pad under them.
  std::vector<Rect> over_pad_;
  // The console's rectangle in this pass, and the height its log may take.
  std::optional<Rect> console_rect_;
  std::optional<ConsolePlace> console_place_;
  float console_log_room_ = 0;
  float console_log_shown_ = 0;
  // Texture ids of the host's cursor shapes ("curseur-host"), one per shape.
  uint64_t next_cursor_texture_ = 2;
  uint64_t passes_ = 0;
};

}  // namespace varnel::overlay
