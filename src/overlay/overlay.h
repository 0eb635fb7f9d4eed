// The stream overlay: the GUI drawn over the host's picture in the stream
// window. For now it keeps its preferences and the facts the stream reads
// of it (repaint wishes, the menu's state, the stream page's resolution
// choice, the macro list) and runs an empty GUI pass each drawn frame; the
// menu, HUD and on-screen controls come later without changing this shape.
//
// The GUI toolkit has one current context per process, shared with the
// shell's GUI and the renderers: the overlay has a context of its own and
// makes it current only for the length of a pass. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "store/host_profile.h"
#include "overlay/prefs.h"
#include "core/channel.h"
#include "core/error.h"
#include "input/event.h"
#include "macros/macros.h"
#include "render/overlay_frame.h"

struct ImGuiContext;

namespace varnel::overlay {

using Instant = std::chrono::steady_clock::time_point;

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
  uint32_t scale_pct = 100;  // render scale; 1 to 99 lower the asked size
  uint32_t fps = 0;
  bool chroma444 = false;
  bool fps_first = false;
  bool advanced = false;
  bool per_host = false;
  friend bool operator==(const StreamSelection&, const StreamSelection&) = default;
};

// The screen one pass draws on.
struct PassInput {
  double width_pt = 0;
  double height_pt = 0;
  float pixels_per_point = 1.0f;
  Instant now{};
};

class Overlay {
 public:
  // `macros` carries the synchronisation's lists; `pixels_per_point` is
  // the window's scale factor.
  [[nodiscard]] static core::Result<Overlay> create(Prefs prefs, float pixels_per_point,
                                                    core::Receiver<macros::MacroList> macros);
  Overlay(Overlay&& other) noexcept = default;
  Overlay& operator=(Overlay&& other) noexcept = default;
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;
  ~Overlay() = default;

  const Prefs& prefs() const { return prefs_; }

  // One GUI pass; its frame, with the textures not yet handed over.
  [[nodiscard]] render::gpu::OverlayFrame run(const PassInput& input);

  // The video's distance from the screen edges, in points.
  [[nodiscard]] double video_inset() const;

  // Puts the stream page's selection back from the session's choices.
  void restore(const host_profile::Choices& choices, bool screen_known, bool advanced, bool per_host);
  const StreamSelection& selection() const { return selection_; }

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
  [[nodiscard]] input::PadState on_screen_pad() const { return {}; }

  void request_repaint() { repaint_ = true; }
  bool repaint_requested() const { return repaint_; }
  // Clears the request, for the pass that answers it.
  bool take_repaint() { return std::exchange(repaint_, false); }
  std::optional<Instant> repaint_deadline() const { return repaint_deadline_; }

  bool menu_open() const { return menu_open_; }
  void set_menu_open(bool open) { menu_open_ = open; }
  // The pointer's last position over the main window, in points, while
  // it is known (it left the window: not known).
  const std::optional<std::pair<double, double>>& pointer() const { return pointer_; }
  void set_pointer(std::optional<std::pair<double, double>> at) { pointer_ = at; }
  // A press that the overlay took and whose release it owes itself.
  bool pointer_captured() const { return pointer_captured_; }
  void set_pointer_captured(bool captured) { pointer_captured_ = captured; }
  // Touches the overlay took, by id, with their last position in points.
  std::map<uint64_t, std::pair<double, double>>& touches() { return touches_; }
  // Whether the point (in points) lies on a control drawn in the last frame.
  [[nodiscard]] bool in_hit_list(double x, double y) const;
  // The overlay asks for the device's soft keyboard.
  bool device_keyboard() const { return false; }
  // The keyboard-frame generation and hardware keyboard presence of the
  // last pass.
  uint64_t keyboard_generation_seen() const { return keyboard_generation_seen_; }
  bool hw_keyboard_seen() const { return hw_keyboard_seen_; }
  void saw_keyboards(uint64_t generation, bool hw_keyboard) {
    keyboard_generation_seen_ = generation;
    hw_keyboard_seen_ = hw_keyboard;
  }
  uint64_t passes() const { return passes_; }

 private:
  Overlay() = default;

  struct DestroyGui {
    void operator()(ImGuiContext* context) const;
  };
  std::unique_ptr<ImGuiContext, DestroyGui> gui_;
  Prefs prefs_;
  StreamSelection selection_;
  macros::Macros macros_;
  // Textures not yet handed to a frame (the font atlas at first).
  render::gpu::TextureChanges textures_;
  std::optional<Instant> last_pass_;
  std::optional<Instant> repaint_deadline_;
  uint64_t keyboard_generation_seen_ = 0;
  uint64_t passes_ = 0;
  bool hw_keyboard_seen_ = false;
  bool repaint_ = false;
  bool menu_open_ = false;
  std::optional<std::pair<double, double>> pointer_;
  bool pointer_captured_ = false;
  std::map<uint64_t, std::pair<double, double>> touches_;
};

}  // namespace varnel::overlay
