// The GUI input adapter over the loop's window events and Dear ImGui's input
// state.
//
// ImGui of this version reads the state of a frame (positions, held
// buttons, held keys) rather than a list of events, so a button pressed and
// released between two passes would be missed, or seen where the pointer
// went after it: pointer states are queued from a press on, and each pass
// takes one (a press, the moves after it, its release). A key press is
// latched until the next pass has seen it. Keys and buttons keep their
// order across passes: what was typed before a press reaches the GUI in a
// pass before the press's, and what is typed after one in a pass after it,
// so that a field a click focuses is active when its first key comes (the
// toolkit drops characters in the pass that activates a field, and in the
// pass of a click that leaves it). Its key map is indexed by SDL scancode,
// which is the keys' USB HID usage that KeyboardInput carries.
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

// Ctrl, Shift, Alt and the system key, left and right: they type nothing
// and change what the keys after them do.
bool is_modifier(uint16_t usage) { return usage >= SDL_SCANCODE_LCTRL && usage <= SDL_SCANCODE_RGUI; }

bool is_return(uint16_t usage) {
  return usage == SDL_SCANCODE_RETURN || usage == SDL_SCANCODE_KP_ENTER || usage == SDL_SCANCODE_RETURN2;
}

// The look ImGui asks for; its own None means it draws the pointer itself.
PointerLook look_of(ImGuiMouseCursor cursor) {
  switch (cursor) {
    case ImGuiMouseCursor_None: return {.visible = false};
    case ImGuiMouseCursor_TextInput: return {.shape = SystemCursor::TextInput};
    case ImGuiMouseCursor_ResizeAll: return {.shape = SystemCursor::Move};
    case ImGuiMouseCursor_ResizeNS: return {.shape = SystemCursor::ResizeNS};
    case ImGuiMouseCursor_ResizeEW: return {.shape = SystemCursor::ResizeEW};
    case ImGuiMouseCursor_ResizeNESW: return {.shape = SystemCursor::ResizeNESW};
    case ImGuiMouseCursor_ResizeNWSE: return {.shape = SystemCursor::ResizeNWSE};
    case ImGuiMouseCursor_Hand: return {.shape = SystemCursor::Hand};
    case ImGuiMouseCursor_NotAllowed: return {.shape = SystemCursor::NotAllowed};
    default: return {};
  }
}

class SdlGuiInput final : public GuiInput {
 public:
  SdlGuiInput(const Window& window, ImGuiContext* context, double scale, uint32_t max_texture_side,
              std::shared_ptr<const core::Clock> clock, bool drives_text_input, bool drives_cursor)
      : window_(window),
        drives_text_input_(drives_text_input),
        drives_cursor_(drives_cursor),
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

  bool pending() const override { return !queued_.empty() || !typed_.empty() || typing_.typed(); }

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
    // Both sides are judged by what earlier passes took: a press waits for
    // the keys typed before it, keys wait for the pass after the press or
    // release they came after.
    const Typing* next_typing = !typed_.empty() ? &typed_.front() : typing_.typed() ? &typing_ : nullptr;
    const bool keys_wait = next_typing != nullptr && next_typing->after_click > passed_click_;
    const bool pointer_waits = !queued_.empty() && queued_.front().after_typing > passed_typing_;
    PointerState state{pointer_, held_};
    if (pointer_waits) {
      // Where the press will be, with the buttons as the last pass had them.
      state = PointerState{queued_.front().at, shown_held_};
    } else if (!queued_.empty()) {
      state = queued_.front();
      queued_.pop_front();
      if (state.buttons_changed) passed_click_ = state.order;
    }
    shown_held_ = state.held;
    io.MousePos = state.at;
    for (int i = 0; i < kButtons; ++i) io.MouseDown[i] = state.held[size_t(i)];
    io.MouseWheel += wheel_y_;
    io.MouseWheelH += wheel_x_;
    wheel_x_ = wheel_y_ = 0;
    if (keys_wait) {
      show_keys({});
    } else {
      if (typed_.empty() && pressed_again(typing_))
        typed_.push_back(std::exchange(typing_, Typing{.mods = typing_.mods}));
      if (!typed_.empty() && pressed_again(typed_.front())) {
        // The GUI tells a press from a hold by a pass that shows the key up:
        // a quick "a" then Ctrl+A would otherwise be one A held, never a
        // select-all. This pass shows it up; the next one the new press.
        show_keys({});
      } else {
        Typing typed;
        if (typed_.empty()) {
          typed = std::exchange(typing_, Typing{.mods = typing_.mods});
        } else {
          // What is typed now waits behind what was typed under other modifiers.
          typed = std::move(typed_.front());
          typed_.pop_front();
        }
        if (typed.order != 0) passed_typing_ = typed.order;
        show_keys(typed.pressed);
        io.KeyShift = typed.mods.shift;
        io.KeyCtrl = typed.mods.ctrl;
        io.KeyAlt = typed.mods.alt;
        io.KeySuper = typed.mods.super;
        if (!typed.text.empty()) io.AddInputCharactersUTF8(typed.text.c_str());
      }
    }
    std::ranges::copy(shown_down_, io.KeysDown);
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
    if (!drives_cursor_ || (io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) != 0) return;
    const PointerLook wanted = look_of(ImGui::GetMouseCursor());
    if (wanted == shown_) return;
    if (!cursor_) cursor_ = system_cursor();
    if (wanted.visible) cursor_->set_system(wanted.shape);
    cursor_->set_visible(wanted.visible);
    shown_ = wanted;
  }

  PointerLook wanted_look() const override {
    GuiContextScope scope(context_);
    return look_of(ImGui::GetMouseCursor());
  }

  double scale_factor() const override { return scale_; }

 private:
  GuiAnswer on(const Focused& e) {
    focus_ = e.focused;
    if (!e.focused) {
      held_.fill(false);
      queued_.clear();
      // Keys typed after the dropped presses wait for no pass of theirs.
      passed_click_ = last_click_;
      keys_down_.fill(false);
      finger_.reset();
    }
    return {.repaint = true};
  }
  GuiAnswer on(const Resized&) { return {.repaint = true}; }
  GuiAnswer on(const RedrawRequested&) { return {.repaint = true}; }
  GuiAnswer on(const ScaleFactorChanged&) { return {.repaint = true}; }
  GuiAnswer on(const ModifiersChanged& e) {
    // Keys typed under the modifiers held until now keep them for their
    // pass: a quick Ctrl+A lets go of Ctrl before the pass that sees the A.
    if (typing_.typed()) {
      typed_.push_back(std::move(typing_));
      typing_ = Typing{};
    }
    typing_.mods = e.state;
    return {.repaint = true};
  }
  GuiAnswer on(const KeyboardInput& e) {
    if (!e.usage) {
      if (!e.text.empty()) {
        start_typing();
        typing_.untyped_press = false;
      }
      typing_.text.append(e.text);
      return {.repaint = !e.text.empty()};
    }
    const size_t usage = *e.usage;
    if (usage < keys_down_.size()) {
      // A key the system repeats while it is held is no new press.
      if (e.pressed && !keys_down_[usage]) {
        // Pressed again before a pass saw its first press, or after a key
        // that typed nothing (an arrow, Backspace, Tab), whose effect the GUI
        // would apply after the text typed since (it reads a pass's text
        // before its keys): a pass for each, or two quick Backspaces would
        // act once and a letter typed after an arrow land before it.
        if (typing_.pressed[usage] || typing_.untyped_press) {
          typed_.push_back(std::move(typing_));
          typing_ = Typing{.mods = typed_.back().mods};
        }
        start_typing();
        typing_.pressed[usage] = true;
        typing_.untyped_press = !is_modifier(*e.usage);
      }
      keys_down_[usage] = e.pressed;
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

  // The pointer now, for a pass of its own; moves in a row share one. A
  // press or a release comes after what was typed before it.
  void queue(bool buttons_changed) {
    if (!buttons_changed && !queued_.empty() && !queued_.back().buttons_changed) {
      queued_.back().at = pointer_;
      return;
    }
    PointerState state{pointer_, held_, buttons_changed};
    if (buttons_changed) {
      if (typing_.typed()) {
        typed_.push_back(std::move(typing_));
        typing_ = Typing{.mods = typed_.back().mods};
      }
      state.order = last_click_ = ++order_;
      state.after_typing = last_typing_;
    }
    queued_.push_back(state);
  }

  // The first key or text of the typing under way: it comes after the
  // presses and releases queued until now.
  void start_typing() {
    if (typing_.typed()) return;
    typing_.order = last_typing_ = ++order_;
    typing_.after_click = last_click_;
  }

  struct PointerState {
    ImVec2 at;
    std::array<bool, kButtons> held{};
    bool buttons_changed = false;
    // A press or a release: its place among the input, and the typing it
    // must come after.
    uint64_t order = 0;
    uint64_t after_typing = 0;
  };

  // Keys pressed and text typed under one set of modifiers, for one pass:
  // a press is seen by the pass even when the key is up again by then.
  struct Typing {
    Modifiers mods;
    std::array<bool, 512> pressed{};
    std::string text;
    // Its place among the input, and the press or release it must come after.
    uint64_t order = 0;
    uint64_t after_click = 0;
    // Its last key press has typed no text (yet).
    bool untyped_press = false;
    bool typed() const { return !text.empty() || std::ranges::find(pressed, true) != pressed.end(); }
  };

  // The keys a pass shows down: those held, but not those whose press
  // waits for a later pass, and those `pressed` for this one.
  void show_keys(const std::array<bool, 512>& pressed) {
    std::array<bool, 512> waiting = typing_.pressed;
    for (const Typing& t : typed_)
      for (size_t i = 0; i < waiting.size(); ++i) waiting[i] = waiting[i] || t.pressed[i];
    for (size_t i = 0; i < keys_down_.size(); ++i) shown_down_[i] = (keys_down_[i] && !waiting[i]) || pressed[i];
  }

  // A key of `typing` is pressed anew while the last pass still shows it down.
  bool pressed_again(const Typing& typing) const {
    for (size_t i = 0; i < shown_down_.size(); ++i)
      if (typing.pressed[i] && shown_down_[i]) return true;
    return false;
  }

  const Window& window_;
  bool drives_text_input_;
  bool drives_cursor_;
  ImGuiContext* context_;
  double scale_;
  std::shared_ptr<const core::Clock> clock_;
  SteadyClock::time_point last_;
  ImVec2 pointer_{-FLT_MAX, -FLT_MAX};
  std::array<bool, kButtons> held_{};
  std::deque<PointerState> queued_;
  // The buttons the last pass showed.
  std::array<bool, kButtons> shown_held_{};
  // Places among the input: the last given, the last press or release and
  // the last typing queued, and those the passes so far have taken.
  uint64_t order_ = 0;
  uint64_t last_click_ = 0;
  uint64_t last_typing_ = 0;
  uint64_t passed_click_ = 0;
  uint64_t passed_typing_ = 0;
  std::array<bool, 512> keys_down_{};
  // The keys the last pass showed down.
  std::array<bool, 512> shown_down_{};
  // Typing under the modifiers held now, and before it typing under earlier
  // ones, each waiting for a pass of its own.
  Typing typing_;
  std::deque<Typing> typed_;
  float wheel_x_ = 0;
  float wheel_y_ = 0;
  // The finger that acts as the left button, while it is down.
  std::optional<uint64_t> finger_;
  bool focus_ = true;
  bool told_focus_ = true;
  // The window's pointer when the adapter drives it, made at its first
  // change, and the look it was last given (the system's arrow at first).
  std::unique_ptr<Cursor> cursor_;
  PointerLook shown_;
};

}  // namespace

std::unique_ptr<GuiInput> gui_input(const Window& window, ImGuiContext* context, double scale_factor,
                                    uint32_t max_texture_side, std::shared_ptr<const core::Clock> clock,
                                    bool drives_text_input, bool drives_cursor) {
  return std::make_unique<SdlGuiInput>(window, context, scale_factor, max_texture_side, std::move(clock),
                                       drives_text_input, drives_cursor);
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
