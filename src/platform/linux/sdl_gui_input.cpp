// The GUI input adapter over the loop's window events and Dear ImGui's input
// state.
//
// ImGui of this version reads the state of a frame (positions, held
// buttons, held keys) rather than a list of events, so a button pressed and
// released between two passes would be missed, or seen where the pointer
// went after it: pointer states are queued from a press on, and each pass
// takes one (a press, the moves after it, its release). A key press is
// latched until the next pass has seen it. Its key map is indexed by SDL scancode, which is
// the keys' USB HID usage that KeyboardInput carries.
//
// SDL makes no mouse events from touches for the GUI any more (the loop
// drops them), so the first finger down acts as the left button.
#include <imgui.h>

#include <SDL.h>

#include <algorithm>
#include <cfloat>
#include <array>
#include <deque>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "platform/gui_context.h"
#include "platform/gui_input.h"
#include "platform/linux/sdl_event_loop.h"

namespace varnel::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kButtons = 5;

int button_index(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return 0;
    case MouseButton::Right: return 1;
    case MouseButton::Middle: return 2;
    case MouseButton::Back: return 3;
    case MouseButton::Forward: return 4;
    case MouseButton::Other: return -1;
  }
  return -1;
}

bool is_return(uint16_t usage) {
  return usage == SDL_SCANCODE_RETURN || usage == SDL_SCANCODE_KP_ENTER || usage == SDL_SCANCODE_RETURN2;
}

SDL_SystemCursor system_cursor(ImGuiMouseCursor cursor) {
  switch (cursor) {
    case ImGuiMouseCursor_TextInput: return SDL_SYSTEM_CURSOR_IBEAM;
    case ImGuiMouseCursor_ResizeAll: return SDL_SYSTEM_CURSOR_SIZEALL;
    case ImGuiMouseCursor_ResizeNS: return SDL_SYSTEM_CURSOR_SIZENS;
    case ImGuiMouseCursor_ResizeEW: return SDL_SYSTEM_CURSOR_SIZEWE;
    case ImGuiMouseCursor_ResizeNESW: return SDL_SYSTEM_CURSOR_SIZENESW;
    case ImGuiMouseCursor_ResizeNWSE: return SDL_SYSTEM_CURSOR_SIZENWSE;
    case ImGuiMouseCursor_Hand: return SDL_SYSTEM_CURSOR_HAND;
    case ImGuiMouseCursor_NotAllowed: return SDL_SYSTEM_CURSOR_NO;
    default: return SDL_SYSTEM_CURSOR_ARROW;
  }
}

class SdlGuiInput final : public GuiInput {
 public:
  SdlGuiInput(const Window& window, ImGuiContext* context, double scale, uint32_t max_texture_side,
              std::shared_ptr<const core::Clock> clock, bool drives_text_input)
      : window_(window),
        drives_text_input_(drives_text_input),
        context_(context),
        scale_(scale > 0 ? scale : 1.0),
        clock_(clock ? std::move(clock) : std::shared_ptr<const core::Clock>(core::steady_time())) {
    GuiContextScope scope(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.BackendPlatformName = "varnel-sdl";
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    if (max_texture_side > 0 && max_texture_side < 4096) io.Fonts->TexDesiredWidth = int(max_texture_side);
    const std::array<std::pair<ImGuiKey, SDL_Scancode>, 22> keys{{
        {ImGuiKey_Tab, SDL_SCANCODE_TAB},
        {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
        {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT},
        {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
        {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},
        {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
        {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN},
        {ImGuiKey_Home, SDL_SCANCODE_HOME},
        {ImGuiKey_End, SDL_SCANCODE_END},
        {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
        {ImGuiKey_Delete, SDL_SCANCODE_DELETE},
        {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
        {ImGuiKey_Space, SDL_SCANCODE_SPACE},
        {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
        {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},
        {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
        {ImGuiKey_A, SDL_SCANCODE_A},
        {ImGuiKey_C, SDL_SCANCODE_C},
        {ImGuiKey_V, SDL_SCANCODE_V},
        {ImGuiKey_X, SDL_SCANCODE_X},
        {ImGuiKey_Y, SDL_SCANCODE_Y},
        {ImGuiKey_Z, SDL_SCANCODE_Z},
    }};
    for (const auto& [key, scancode] : keys) io.KeyMap[key] = int(scancode);
    last_ = clock_->now();
  }

  ~SdlGuiInput() override {
    for (SDL_Cursor* cursor : cursors_) {
      if (cursor != nullptr) SDL_FreeCursor(cursor);
    }
  }

  SdlGuiInput(const SdlGuiInput&) = delete;
  SdlGuiInput& operator=(const SdlGuiInput&) = delete;

  GuiAnswer window_event(const WindowEventKind& event) override {
    return std::visit([this](const auto& e) { return on(e); }, event);
  }

  // Callers that make up SDL events of their own still reach the GUI: the
  // event is read as the loop would have translated it. The loop itself
  // hands on raw only the mouse's own movement, which CursorMoved has said.
  GuiAnswer raw_event(const RawEvent& raw) override {
    const SDL_Event event = sdl::sdl_event(raw);
    if (event.type == SDL_MOUSEMOTION || sdl::input_window(event) != window_.id()) return {};
    const auto kind = sdl::input_event(event, scale_, window_.pixel_size());
    if (!kind) return {};
    GuiAnswer answer;
    if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
      answer = window_event(ModifiersChanged{sdl::modifiers_of(event.key.keysym.mod)});
    }
    const GuiAnswer said = window_event(*kind);
    return {.repaint = answer.repaint || said.repaint, .return_key = said.return_key};
  }

  // A finger at a position in the window's pixels: a press of the primary
  // button there, or its release.
  void touch(bool down, double x_px, double y_px) {
    pointer_ = points(x_px, y_px);
    held_[0] = down;
    queue(true);
  }

  bool pending() const override { return !queued_.empty(); }

  void take_input() override {
    GuiContextScope scope(context_);
    ImGuiIO& io = ImGui::GetIO();
    const auto now = clock_->now();
    const double step = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    io.DeltaTime = float(std::clamp(step, 1e-4, 1.0));
    const PixelSize pixels = window_.pixel_size();
    io.DisplaySize = ImVec2(float(std::max<uint32_t>(pixels.width, 1) / scale_),
                            float(std::max<uint32_t>(pixels.height, 1) / scale_));
    io.DisplayFramebufferScale = ImVec2(float(scale_), float(scale_));
    PointerState state{pointer_, held_, false};
    if (!queued_.empty()) {
      state = queued_.front();
      queued_.pop_front();
    }
    io.MousePos = state.at;
    for (int i = 0; i < kButtons; ++i) io.MouseDown[i] = state.held[size_t(i)];
    io.MouseWheel += wheel_y_;
    io.MouseWheelH += wheel_x_;
    wheel_x_ = wheel_y_ = 0;
    for (size_t i = 0; i < keys_down_.size(); ++i) {
      io.KeysDown[i] = keys_down_[i] || keys_pressed_[i];
      keys_pressed_[i] = false;
    }
    io.KeyShift = mods_.shift;
    io.KeyCtrl = mods_.ctrl;
    io.KeyAlt = mods_.alt;
    io.KeySuper = mods_.super;
    if (!text_.empty()) {
      io.AddInputCharactersUTF8(text_.c_str());
      text_.clear();
    }
    if (focus_ != told_focus_) {
      io.AddFocusEvent(focus_);
      told_focus_ = focus_;
    }
  }

  void apply_output() override {
    GuiContextScope scope(context_);
    const ImGuiIO& io = ImGui::GetIO();
    if (drives_text_input_) {
      if (io.WantTextInput && SDL_IsTextInputActive() == SDL_FALSE) SDL_StartTextInput();
      if (!io.WantTextInput && SDL_IsTextInputActive() == SDL_TRUE) SDL_StopTextInput();
    }
    if ((io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) != 0) return;
    const ImGuiMouseCursor wanted = ImGui::GetMouseCursor();
    if (wanted == cursor_) return;
    cursor_ = wanted;
    if (wanted == ImGuiMouseCursor_None) {
      SDL_ShowCursor(SDL_DISABLE);
      return;
    }
    const auto shape = size_t(system_cursor(wanted));
    if (shape < cursors_.size()) {
      if (cursors_[shape] == nullptr) cursors_[shape] = SDL_CreateSystemCursor(SDL_SystemCursor(shape));
      if (cursors_[shape] != nullptr) SDL_SetCursor(cursors_[shape]);
    }
    SDL_ShowCursor(SDL_ENABLE);
  }

  double scale_factor() const override { return scale_; }

 private:
  GuiAnswer on(const Focused& e) {
    focus_ = e.focused;
    if (!e.focused) {
      held_.fill(false);
      queued_.clear();
      keys_down_.fill(false);
      finger_.reset();
    }
    return {.repaint = true};
  }
  GuiAnswer on(const Resized&) { return {.repaint = true}; }
  GuiAnswer on(const RedrawRequested&) { return {.repaint = true}; }
  GuiAnswer on(const ScaleFactorChanged&) { return {.repaint = true}; }
  GuiAnswer on(const ModifiersChanged& e) {
    mods_ = e.state;
    return {.repaint = true};
  }
  GuiAnswer on(const KeyboardInput& e) {
    if (!e.usage) {
      text_.append(e.text);
      return {.repaint = !e.text.empty()};
    }
    const size_t usage = *e.usage;
    if (usage < keys_down_.size()) {
      keys_down_[usage] = e.pressed;
      if (e.pressed) keys_pressed_[usage] = true;
    }
    return {.repaint = true, .return_key = e.pressed && is_return(*e.usage)};
  }
  GuiAnswer on(const CursorMoved& e) {
    pointer_ = points(e.x, e.y);
    if (!queued_.empty()) queue(false);
    return {.repaint = true};
  }
  GuiAnswer on(const CursorLeft&) {
    pointer_ = ImVec2(-FLT_MAX, -FLT_MAX);
    return {.repaint = true};
  }
  GuiAnswer on(const MouseInput& e) {
    const int index = button_index(e.button);
    if (index < 0) return {};
    held_[size_t(index)] = e.pressed;
    queue(true);
    return {.repaint = true};
  }
  GuiAnswer on(const MouseWheel& e) {
    // The loop counts notches; ImGui of this version takes the horizontal
    // wheel as growing to the right.
    if (e.unit != MouseWheel::Unit::Line) return {};
    wheel_x_ -= float(e.x);
    wheel_y_ += float(e.y);
    return {.repaint = true};
  }
  GuiAnswer on(const Touch& e) {
    if (e.phase == TouchPhase::Started) {
      if (finger_) return {};
      finger_ = e.id;
      touch(true, e.x, e.y);
      return {.repaint = true};
    }
    if (finger_ != e.id) return {};
    if (e.phase == TouchPhase::Moved) {
      pointer_ = points(e.x, e.y);
      if (!queued_.empty()) queue(false);
    } else {
      finger_.reset();
      touch(false, e.x, e.y);
    }
    return {.repaint = true};
  }
  template <typename Other>
  GuiAnswer on(const Other&) {
    return {};
  }

  ImVec2 points(double x_px, double y_px) const { return ImVec2(float(x_px / scale_), float(y_px / scale_)); }

  // The pointer now, for a pass of its own; moves in a row share one.
  void queue(bool buttons_changed) {
    if (!buttons_changed && !queued_.empty() && !queued_.back().buttons_changed) {
      queued_.back().at = pointer_;
      return;
    }
    queued_.push_back({pointer_, held_, buttons_changed});
  }

  struct PointerState {
    ImVec2 at;
    std::array<bool, kButtons> held{};
    bool buttons_changed = false;
  };

  const Window& window_;
  bool drives_text_input_;
  ImGuiContext* context_;
  double scale_;
  std::shared_ptr<const core::Clock> clock_;
  SteadyClock::time_point last_;
  ImVec2 pointer_{-FLT_MAX, -FLT_MAX};
  std::array<bool, kButtons> held_{};
  std::deque<PointerState> queued_;
  std::array<bool, 512> keys_down_{};
  std::array<bool, 512> keys_pressed_{};
  Modifiers mods_;
  float wheel_x_ = 0;
  float wheel_y_ = 0;
  std::string text_;
  // The finger that acts as the left button, while it is down.
  std::optional<uint64_t> finger_;
  bool focus_ = true;
  bool told_focus_ = true;
  ImGuiMouseCursor cursor_ = ImGuiMouseCursor_Arrow;
  std::array<SDL_Cursor*, SDL_NUM_SYSTEM_CURSORS> cursors_{};
};

}  // namespace

std::unique_ptr<GuiInput> gui_input(const Window& window, ImGuiContext* context, double scale_factor,
                                    uint32_t max_texture_side, std::shared_ptr<const core::Clock> clock,
                                    bool drives_text_input) {
  return std::make_unique<SdlGuiInput>(window, context, scale_factor, max_texture_side, std::move(clock),
                                       drives_text_input);
}

std::optional<MouseDelta> raw_mouse_motion(const RawEvent& raw) {
  const SDL_Event event = sdl::sdl_event(raw);
  if (event.type != SDL_MOUSEMOTION) return std::nullopt;
  return MouseDelta{double(event.motion.xrel), double(event.motion.yrel)};
}

core::Status grab_pointer(Window& window) {
  auto* native = static_cast<SDL_Window*>(window.gpu_handle().native);
  if (native == nullptr) return core::fail("SDL_SetRelativeMouseMode : {}", "fenêtre fermée");
  SDL_SetWindowGrab(native, SDL_TRUE);
  if (SDL_SetRelativeMouseMode(SDL_TRUE) != 0) {
    auto failure = core::fail("SDL_SetRelativeMouseMode : {}", SDL_GetError());
    SDL_SetWindowGrab(native, SDL_FALSE);
    return failure;
  }
  return {};
}

void release_pointer(Window& window) {
  SDL_SetRelativeMouseMode(SDL_FALSE);
  if (auto* native = static_cast<SDL_Window*>(window.gpu_handle().native)) SDL_SetWindowGrab(native, SDL_FALSE);
  SDL_ShowCursor(SDL_ENABLE);
}

}  // namespace varnel::platform
