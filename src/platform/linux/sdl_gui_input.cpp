// The GUI input adapter over SDL's events and Dear ImGui's input state.
//
// ImGui of this version reads the state of a frame (positions, held
// buttons, held keys) rather than a list of events, so a button pressed and
// released between two passes would be missed: a press is latched until the
// next pass has seen it.
#include <imgui.h>

#include <SDL.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <array>
#include <chrono>

#include "platform/gui_context.h"
#include "platform/gui_input.h"
#include "platform/linux/sdl_event_loop.h"

namespace varnel::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kButtons = 5;

int button_index(uint8_t sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    case SDL_BUTTON_X1: return 3;
    case SDL_BUTTON_X2: return 4;
    default: return -1;
  }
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
  SdlGuiInput(const Window& window, ImGuiContext* context, double scale, uint32_t max_texture_side)
      : window_(window), context_(context), scale_(scale > 0 ? scale : 1.0) {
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
    last_ = Clock::now();
  }

  ~SdlGuiInput() override {
    for (SDL_Cursor* cursor : cursors_) {
      if (cursor != nullptr) SDL_FreeCursor(cursor);
    }
  }

  SdlGuiInput(const SdlGuiInput&) = delete;
  SdlGuiInput& operator=(const SdlGuiInput&) = delete;

  GuiAnswer window_event(const WindowEventKind& event) override {
    if (const auto* focused = std::get_if<Focused>(&event)) {
      focus_ = focused->focused;
      if (!focused->focused) {
        held_.fill(false);
        keys_down_.fill(false);
      }
      return {.repaint = true};
    }
    if (std::holds_alternative<Resized>(event) || std::holds_alternative<RedrawRequested>(event) ||
        std::holds_alternative<ModifiersChanged>(event))
      return {.repaint = true};
    return {};
  }

  GuiAnswer raw_event(const RawEvent& raw) override {
    const SDL_Event event = sdl::sdl_event(raw);
    const WindowId mine = window_.id();
    switch (event.type) {
      case SDL_MOUSEMOTION:
        if (event.motion.windowID != mine) return {};
        pointer_ = ImVec2(float(event.motion.x), float(event.motion.y));
        return {.repaint = true};
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        if (event.button.windowID != mine) return {};
        const int index = button_index(event.button.button);
        if (index < 0) return {};
        const bool down = event.type == SDL_MOUSEBUTTONDOWN;
        held_[size_t(index)] = down;
        if (down) pressed_[size_t(index)] = true;
        pointer_ = ImVec2(float(event.button.x), float(event.button.y));
        return {.repaint = true};
      }
      case SDL_MOUSEWHEEL:
        if (event.wheel.windowID != mine) return {};
        wheel_x_ += event.wheel.preciseX;
        wheel_y_ += event.wheel.preciseY;
        return {.repaint = true};
      case SDL_WINDOWEVENT:
        if (event.window.windowID == mine && event.window.event == SDL_WINDOWEVENT_LEAVE) {
          pointer_ = ImVec2(-FLT_MAX, -FLT_MAX);
          return {.repaint = true};
        }
        return {};
      case SDL_TEXTINPUT:
        if (event.text.windowID != mine) return {};
        text_.append(event.text.text);
        return {.repaint = true};
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        if (event.key.windowID != mine) return {};
        const auto scancode = size_t(event.key.keysym.scancode);
        const bool down = event.type == SDL_KEYDOWN;
        if (scancode < keys_down_.size()) {
          keys_down_[scancode] = down;
          if (down) keys_pressed_[scancode] = true;
        }
        mods_ = event.key.keysym.mod;
        const SDL_Keycode sym = event.key.keysym.sym;
        const bool return_key = sym == SDLK_RETURN || sym == SDLK_KP_ENTER || sym == SDLK_RETURN2;
        return {.repaint = true, .return_key = down && return_key};
      }
      default: return {};
    }
  }

  void touch(bool down, double x_px, double y_px) override {
    pointer_ = ImVec2(float(x_px / scale_), float(y_px / scale_));
    held_[0] = down;
    if (down) pressed_[0] = true;
  }

  void take_input() override {
    GuiContextScope scope(context_);
    ImGuiIO& io = ImGui::GetIO();
    const auto now = Clock::now();
    const double step = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    io.DeltaTime = float(std::clamp(step, 1e-4, 1.0));
    const PixelSize pixels = window_.pixel_size();
    io.DisplaySize = ImVec2(float(std::max<uint32_t>(pixels.width, 1) / scale_),
                            float(std::max<uint32_t>(pixels.height, 1) / scale_));
    io.DisplayFramebufferScale = ImVec2(float(scale_), float(scale_));
    io.MousePos = pointer_;
    for (int i = 0; i < kButtons; ++i) {
      io.MouseDown[i] = held_[size_t(i)] || pressed_[size_t(i)];
      pressed_[size_t(i)] = false;
    }
    io.MouseWheel += wheel_y_;
    io.MouseWheelH += wheel_x_;
    wheel_x_ = wheel_y_ = 0;
    for (size_t i = 0; i < keys_down_.size(); ++i) {
      io.KeysDown[i] = keys_down_[i] || keys_pressed_[i];
      keys_pressed_[i] = false;
    }
    io.KeyShift = (mods_ & KMOD_SHIFT) != 0;
    io.KeyCtrl = (mods_ & KMOD_CTRL) != 0;
    io.KeyAlt = (mods_ & KMOD_ALT) != 0;
    io.KeySuper = (mods_ & KMOD_GUI) != 0;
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
    if (io.WantTextInput != typing_) {
      typing_ = io.WantTextInput;
      if (typing_) {
        SDL_StartTextInput();
      } else {
        SDL_StopTextInput();
      }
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
  const Window& window_;
  ImGuiContext* context_;
  double scale_;
  Clock::time_point last_;
  ImVec2 pointer_{-FLT_MAX, -FLT_MAX};
  std::array<bool, kButtons> held_{};
  std::array<bool, kButtons> pressed_{};
  std::array<bool, 512> keys_down_{};
  std::array<bool, 512> keys_pressed_{};
  uint16_t mods_ = 0;
  float wheel_x_ = 0;
  float wheel_y_ = 0;
  std::string text_;
  bool focus_ = true;
  bool told_focus_ = true;
  bool typing_ = false;
  ImGuiMouseCursor cursor_ = ImGuiMouseCursor_Arrow;
  std::array<SDL_Cursor*, SDL_NUM_SYSTEM_CURSORS> cursors_{};
};

}  // namespace

std::unique_ptr<GuiInput> gui_input(const Window& window, ImGuiContext* context, double scale_factor,
                                    uint32_t max_texture_side) {
  return std::make_unique<SdlGuiInput>(window, context, scale_factor, max_texture_side);
}

std::optional<MouseDelta> raw_mouse_motion(const RawEvent& raw) {
  const SDL_Event event = sdl::sdl_event(raw);
  if (event.type != SDL_MOUSEMOTION) return std::nullopt;
  return MouseDelta{double(event.motion.xrel), double(event.motion.yrel)};
}

void release_pointer(Window& window) {
  SDL_SetRelativeMouseMode(SDL_FALSE);
  if (auto* native = static_cast<SDL_Window*>(window.gpu_handle().native)) SDL_SetWindowGrab(native, SDL_FALSE);
  SDL_ShowCursor(SDL_ENABLE);
}

}  // namespace varnel::platform
