#include "overlay/overlay.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "overlay/fonts.h"
#include "overlay/keys.h"
#include "overlay/paint.h"
#include "platform/gui_context.h"

namespace varnel::overlay {
namespace {

// The font atlas's texture id; draw commands carry it.
constexpr uint64_t kFontTexture = 1;
// Screens of this desktop have square corners.
constexpr double kScreenCornerRadius = 0.0;
// The Escape key's USB HID usage, which the GUI input gives as key index.
constexpr int kEscapeUsage = 41;
// A repaint wish further ahead becomes one this far ahead, asked again then.
constexpr auto kLongestRepaintWait = std::chrono::seconds(4);

ImVec4 rgba(int r, int g, int b, int a = 255) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }

void style_overlay() {
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowBorderSize = 1.0f;
  style.Colors[ImGuiCol_Border] = rgba(40, 52, 72);
  style.WindowRounding = 12.0f;
  style.Colors[ImGuiCol_WindowBg] = rgba(13, 17, 24, 240);
  style.Colors[ImGuiCol_TextSelectedBg] = rgba(61, 139, 255);
  style.Colors[ImGuiCol_Header] = rgba(61, 139, 255);
  style.ItemSpacing = ImVec2(8.0f, 6.0f);
  style.FramePadding = ImVec2(8.0f, 4.0f);
}

// A run of decimal digits with an optional leading "+", fitting 32 bits.
std::optional<uint32_t> side_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
  if (read.ec != std::errc{} || read.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// "{w}x{h}" as a size; anything else is none.
std::optional<Resolution> fixed_size(std::string_view text) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto w = side_of(text.substr(0, x));
  const auto h = side_of(text.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return Resolution{ResolutionKind::Fixed, *w, *h};
}

input::InputEvent key(uint16_t scan, bool pressed, bool extended) {
  return input::InputEvent::Key{scan, pressed, extended};
}

}  // namespace

input::InputEvent mod_key(Mod mod, bool pressed) {
  // Scan code and E0 flag of each one-shot modifier.
  static constexpr std::array<std::pair<uint16_t, bool>, kMods> kModKeys = {
      {{0x2A, false}, {0x1D, false}, {0x38, false}, {0x38, true}, {0x5B, true}}};
  return key(kModKeys[mod].first, pressed, kModKeys[mod].second);
}

bool in_handle_zone(float x, float y, float width_pt, float height_pt, Side side) {
  const bool near_edge = side == Side::Left ? x < kHandleZoneWidth : x > width_pt - kHandleZoneWidth;
  return near_edge && std::fabs(y - height_pt / 2) < kHandleZoneHalfHeight;
}

core::Result<Overlay> Overlay::create(Prefs prefs, float pixels_per_point, core::Receiver<macros::FileList> macros) {
  Overlay overlay;
  overlay.prefs = prefs;
  overlay.macros_.results.emplace(std::move(macros));
  ImGuiContext* previous = ImGui::GetCurrentContext();
  overlay.gui_.reset(ImGui::CreateContext());
  if (!overlay.gui_) return core::fail("contexte d'interface impossible");
  ImGui::SetCurrentContext(overlay.gui_.get());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  platform::draws_large_lists(io);
  io.DisplayFramebufferScale = ImVec2(pixels_per_point, pixels_per_point);
  io.KeyMap[ImGuiKey_Escape] = kEscapeUsage;
  style_overlay();
  fonts(pixels_per_point);
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(kFontTexture)));
  ImGui::SetCurrentContext(previous);
  if (!pixels || width <= 0 || height <= 0) return core::fail("police de l'interface impossible");
  platform::gpu::OverlayImage atlas;
  atlas.width = uint32_t(width);
  atlas.height = uint32_t(height);
  atlas.rgba.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
  overlay.textures_.set.emplace_back(kFontTexture, std::move(atlas));
  return overlay;
}

void Overlay::DestroyGui::operator()(ImGuiContext* context) const {
  // Destroying a context that is not current leaves the current one as it was.
  ImGui::DestroyContext(context);
}

void Overlay::repaint_at(Instant at) {
  if (!wish_ || at < *wish_) wish_ = at;
}

RunOutput Overlay::run(const Figures& figures, Instant now, WallTime wall_now) {
  wall_now_ = wall_now;
  platform::GuiContextScope scope(gui_.get());
  ImGuiIO& io = ImGui::GetIO();
  const float ppp =
      std::isfinite(figures.pixels_per_point) && figures.pixels_per_point > 0 ? figures.pixels_per_point : 1.0f;
  width_ = std::isfinite(figures.width_pt) ? std::max(figures.width_pt, 0.0f) : 0.0f;
  height_ = std::isfinite(figures.height_pt) ? std::max(figures.height_pt, 0.0f) : 0.0f;
  io.DisplaySize = ImVec2(width_, height_);
  io.DisplayFramebufferScale = ImVec2(ppp, ppp);
  // The toolkit refuses a zero step; the first pass counts as one 60th.
  double dt = 1.0 / 60.0;
  if (last_pass_) dt = std::clamp(std::chrono::duration<double>(now - *last_pass_).count(), 0.0, 1.0);
  io.DeltaTime = float(std::max(dt, 1e-4));
  dt_ = float(dt);
  last_pass_ = now;
  now_ = now;
  wish_.reset();
  // The stream draws this pass for it; a change made during the pass asks again.
  redraw = false;

  RunOutput out;
  ImGui::NewFrame();
  ui(figures, out.actions);
  ImGui::Render();
  ++passes_;
  if (auto blink = platform::caret_blink_wait()) repaint_at(now + *blink);

  // Open choice lists and hover texts catch touches too.
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (!window->WasActive || window->Hidden) continue;
    if ((window->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) == 0) continue;
    occupied.push_back(Rect{window->Pos.x, window->Pos.y, window->Pos.x + window->Size.x,
                            window->Pos.y + window->Size.y}
                           .grown(2));
  }
  if (redraw) repaint_at(now);
  if (wish_ && *wish_ - now > kLongestRepaintWait) wish_ = now + kLongestRepaintWait;
  out.repaint_at = wish_;
  out.frame = render::gpu::OverlayFrame::copy_of(*ImGui::GetDrawData(), std::exchange(textures_, {}), ppp);
  return out;
}

void Overlay::keep_clear(ScreenEdge edge, float reach) {
  if (edge == ScreenEdge::Top) {
    room_.y0 = std::max(room_.y0, reach + 2);
  } else {
    room_.y1 = std::min(room_.y1, reach - 2);
  }
  room_.y1 = std::max(room_.y1, room_.y0);
}

void Overlay::ui(const Figures& figures, Actions& actions) {
  // 1. The screen, the video, a fresh list of covered rectangles.
  video_rect = figures.video_rect;
  room_ = Rect{0, 0, width_, height_};
  // The menu is drawn after the host cursor: the cursor hides under what
  // the last pass covered as well.
  last_occupied_ = std::exchange(occupied, {});
  over_pad_.clear();
  for (const Rect& r : last_occupied_)
    if (std::ranges::find(pad_shapes_, r) == pad_shapes_.end()) over_pad_.push_back(r);

  // 2. The handle's visibility.
  float target = 0;
  if (handle_hold_until && *handle_hold_until > now_) {
    target = 1;
    repaint_at(*handle_hold_until);
  } else {
    handle_hold_until.reset();
    if ((pointer_present && in_handle_zone(pointer_pos.first, pointer_pos.second, width_, height_, prefs.side)) ||
        menu_open)
      target = 1;
  }
  constexpr float kHandleSlide = 0.16f;
  if (handle_shown != target) {
    const float step = dt_ / kHandleSlide;
    handle_shown = target > handle_shown ? std::min(target, handle_shown + step) : std::max(target, handle_shown - step);
    if (handle_shown != target) repaint_at(now_);
  }

  // 3. The host's system.
  mac_host = figures.host_hardware && figures.host_hardware->os().starts_with("macOS");

  // 4. The display after the shown one.
  next_display_.reset();
  if (figures.displays && figures.displays->displays_size() >= 2) {
    const auto& list = *figures.displays;
    size_t next = 1;
    for (int i = 0; i < list.displays_size(); ++i) {
      if (list.displays(i).id() == list.current()) {
        next = size_t(i + 1) % size_t(list.displays_size());
        break;
      }
    }
    next_display_ = next;
  }

  // 5. The handle bar.
  {
    const render::Element element(kHandleElement);
    handle_bar(figures, actions);
  }

  // 6. The key bar over the device keyboard, or the key row under the picture.
  {
    const render::Element element(kKeysElement);
    if (key_bar_shown()) {
      key_bar(actions);
    } else if (key_row_shown()) {
      key_row(actions);
    }
  }

  // 7. The on-screen pad, above the key bar and beside the handle bar.
  pad_shapes_.clear();
  if (dock == Dock::Pad) {
    const render::Element element(kPadElement);
    pad_frame(actions);
  } else {
    pad_bounds.reset();
  }

  // 8. The macro bar.
  if (macro_bar_shown) {
    const render::Element element(kMacroBarElement);
    macro_bar(actions);
  } else {
    macro_bar_bounds.reset();
  }
  macro_playing = macros_.player && macros_.player->playing();

  // 9. The bot console.
  {
    const render::Element element(kConsoleElement);
    bot_console(figures, actions);
  }

  // 10. The HUD and the bandwidth-test bubble.
  {
    const render::Element element(kHudElement);
    hud(figures);
  }
  {
    const render::Element element(kBubbleElement);
    probe_bubble(figures);
  }

  // 11. The host cursor.
  host_cursor(figures);

  // 12. The menu.
  if (!menu_open) {
    menu_shown_ = 0;
    if (page_keyboard) {
      page_keyboard = false;
      device_keyboard = keyboard_auto_opened = keyboard_seen = false;
      actions.push_back(Action::DeviceKeyboard{false});
      redraw = true;
    }
  } else if (ImGui::IsKeyPressed(kEscapeUsage, false)) {
    menu_open = false;
    redraw = true;
  } else {
    // The HUD may show while the menu is open, to be read (in its first
    // seconds, on the page that sets its look, or always): the menu leaves
    // its corner's band free, faded out or not, rather than change its
    // height under the pointer as the HUD comes and goes.
    if (hud_place_) {
      if (hud_place_->cy() < height_ / 2) {
        keep_clear(ScreenEdge::Top, hud_place_->y1);
      } else {
        keep_clear(ScreenEdge::Bottom, hud_place_->y0);
      }
    }
    const render::Element element(kMenuElement);
    menu_window(figures, actions);
  }

  // The foreground areas over the menu, whatever was focused last, then
  // every open popup over them; tooltips are the toolkit's top layer.
  if (ImGuiWindow* bar = ImGui::FindWindowByName("##poignee"); bar && bar->Active)
    ImGui::BringWindowToDisplayFront(bar);
  for (const char* area : {"##barre-touches", "##rangee-touches", "##barre-macros"})
    if (ImGuiWindow* keys = ImGui::FindWindowByName(area); keys && keys->Active)
      ImGui::BringWindowToDisplayFront(keys);
  for (ImGuiWindow* window : std::vector<ImGuiWindow*>(ImGui::GetCurrentContext()->Windows.begin(),
                                                       ImGui::GetCurrentContext()->Windows.end()))
    if (window->Active && (window->Flags & ImGuiWindowFlags_Popup) != 0 &&
        (window->Flags & ImGuiWindowFlags_Tooltip) == 0)
      ImGui::BringWindowToDisplayFront(window);
}

double Overlay::video_inset() const {
  switch (prefs.inset) {
    case Inset::Auto:
      return auto_inset(kScreenCornerRadius);
    case Inset::None:
      return 0.0;
    case Inset::Manual:
      return prefs.inset_pt;
  }
  return 0.0;
}

void Overlay::set_dock(Dock value, Actions& actions) {
  if (value == Dock::Keyboard) {
    device_keyboard = true;
    keyboard_auto_opened = false;
    keyboard_seen = false;
    actions.push_back(Action::DeviceKeyboard{true});
  } else {
    if (value == Dock::Pad && !pad_plugged) {
      pad_plugged = true;
      pad_sent = {};
      actions.push_back(Action::Input{{input::InputEvent::Pad{kOnScreenPadSlot, macros_.pad}}});
    }
    dock = value;
    pad_bounds.reset();
  }
  menu_open = false;
  redraw = true;
}

void Overlay::restore(const host_profile::Choices& choices, bool screen_known, bool advanced, bool per_host) {
  StreamSelection s;
  const std::string& r = choices.resolution;
  if (r == "auto") {
    s.resolution = {ResolutionKind::Auto};
  } else if (r.empty() || r == "client") {
    // An empty choice is this screen; it can be had only once the screen is known.
    s.resolution = {screen_known ? ResolutionKind::Client : ResolutionKind::Native};
  } else {
    s.resolution = fixed_size(r).value_or(Resolution{ResolutionKind::Native});
  }
  s.fps = choices.fps;
  s.codec = choices.codec;
  s.max_mbps = choices.max_mbps;
  s.scale = choices.scale;
  s.want_444 = choices.chroma != "420";
  s.chroma_chosen = !choices.chroma.empty();
  s.ten_bit = choices.ten_bit;
  s.fps_first = choices.priority == "fps";
  s.advanced = advanced;
  s.per_host = per_host;
  sel = s;
  redraw = true;
}

std::vector<input::InputEvent> Overlay::release_mods() {
  std::vector<input::InputEvent> out;
  for (size_t i = 0; i < kMods; ++i) {
    if (!one_shot_mods[i]) continue;
    out.push_back(mod_key(Mod(i), false));
    one_shot_mods[i] = false;
  }
  return out;
}

std::vector<input::InputEvent> Overlay::after_text() {
  const bool held = std::ranges::any_of(one_shot_mods, [](bool m) { return m; });
  if (keep_mods || !held) return {};
  redraw = true;
  return release_mods();
}

bool Overlay::take_macro_lists() {
  // A list that arrives while a macro is recorded or edited waits for the end.
  if (!macros_.adopt()) return false;
  redraw = true;
  return true;
}

bool Overlay::key_bar_shown() const {
  // Without a keyboard on the screen, one of the overlay's own text fields
  // is typed into from the physical keyboard: the host's keys have no use
  // there, and the bands under the picture stay as they were.
  const bool only_for_a_field = (bot_keyboard || page_keyboard) && !keyboard_frame_known;
  return device_keyboard && !only_for_a_field;
}

bool Overlay::key_row_shown() const {
  const bool wanted = prefs.key_row == KeyRow::Always || (prefs.key_row == KeyRow::Physical && hardware_keyboard);
  return !key_bar_shown() && dock == Dock::Nothing && wanted;
}

float Overlay::bottom_band() const {
  if (key_row_shown()) return kKeyRowBand;
  return key_bar_shown() && !keyboard_frame_known ? key_bar_band_ : 0.0f;
}

bool Overlay::in_occupied(float x, float y) const {
  return std::ranges::any_of(occupied, [&](const Rect& r) { return r.contains(x, y); });
}

}  // namespace varnel::overlay
