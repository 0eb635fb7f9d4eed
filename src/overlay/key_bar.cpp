// The key bar and the key row inside the areas the frame places, what their
// buttons send, and the layout labels.
#include "overlay/key_bar.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <map>

#include "overlay/fonts.h"
#include "overlay/key_areas.h"
#include "overlay/overlay.h"
#include "overlay/paint.h"

namespace varnel::overlay {
namespace {

using paint::v;
using render::DrawLayer;

// The order matters: kRowKeys picks from this table by index, and key_bar_layout counts on its 22
// keys being 12 function keys and 10 others.
constexpr std::array<BarKey, 22> kBarKeys = {{
    {"Échap", 0x01, false, false}, {"Tab", 0x0F, false, false},  {"F1", 0x3B, false, true},
    {"F2", 0x3C, false, true},     {"F3", 0x3D, false, true},    {"F4", 0x3E, false, true},
    {"F5", 0x3F, false, true},     {"F6", 0x40, false, true},    {"F7", 0x41, false, true},
    {"F8", 0x42, false, true},     {"F9", 0x43, false, true},    {"F10", 0x44, false, true},
    {"F11", 0x57, false, true},    {"F12", 0x58, false, true},   {"←", 0x4B, true, false},
    {"↑", 0x48, true, false},      {"↓", 0x50, true, false},     {"→", 0x4D, true, false},
    {"Début", 0x47, true, false},  {"Fin", 0x4F, true, false},   {"Suppr", 0x53, true, false},
    {"Impr", 0x37, true, false},
}};

// Escape, then the function keys.
constexpr std::array<size_t, 13> kRowKeys = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

constexpr std::array<uint8_t, 4> kBarMods = {kCtrl, kAlt, kShift, kWin};

const render::Rgba kLatched{61, 139, 255, 255};
// A key's label keeps this much room from its button's edges on both
// sides; a label too long for a narrow key is drawn smaller instead.
constexpr float kLabelPadding = 4;

constexpr ImGuiWindowFlags kAreaFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                        ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;

// The area's frame, begun at the anchor; its rectangle once ended.
void begin_area(const char* name, ImVec2 anchor, ImVec2 pivot, float margin, float rounding, float gap) {
  // The pivot is the point of the window that sits on the anchor: (0.5, 1) holds the bar by its
  // bottom centre, (0.5, 0) the row by its top centre.
  ImGui::SetNextWindowPos(anchor, ImGuiCond_Always, pivot);
  // These five style variables and the colour stay pushed until end_area pops them, so adding or
  // removing one here means changing the count there.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(margin, margin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(gap, gap));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, v(kLabelPadding, kLabelPadding));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, paint::im(paint::unmul(8, 11, 16, 200)));
  ImGui::Begin(name, nullptr, kAreaFlags);
}

// Position and size are read before End, while the area is still the current window.
Rect end_area(const char* name) {
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(5);
  const Rect r{pos.x, pos.y, pos.x + size.x, pos.y + size.y};
  paint::area(name, r, paint::unmul(8, 11, 16, 200), DrawLayer::Foreground);
  return r;
}

// A key button whose label fits inside its padding.
bool key_button(const char* label, ImVec2 size) {
  // The floor of 1 keeps the scale above zero on a button no wider than its padding; a 26-point
  // key leaves 18.
  const float room = std::max(size.x - 2 * kLabelPadding, 1.0f);
  // Glyphs snap to pixels: measured again at the scale found.
  float scale = 1;
  // A label 36 wide in a room of 18 gets the scale 18 / 36 × 0.99 = 0.495 and is measured again.
  // An empty label has width 0 and leaves the loop before the division.
  for (int i = 0; i < 3; ++i) {
    ImGui::SetWindowFontScale(scale);
    const float width = ImGui::CalcTextSize(label).x;
    if (width <= room || width <= 0) break;
    scale *= room / width * 0.99f;
  }
  const bool clicked = paint::button(label, size, DrawLayer::Foreground);
  // The scale belongs to the window and would shrink the next button's text too.
  ImGui::SetWindowFontScale(1);
  return clicked;
}

std::string nth_char(std::string_view letters, size_t i) {
  // The letters are ASCII.
  return i < letters.size() ? std::string(1, letters[i]) : std::string();
}

}  // namespace

std::span<const BarKey> key_bar_keys() { return kBarKeys; }

// Copied from the bar's table at the first call and kept for the whole run, so the returned span
// stays valid.
std::span<const BarKey> key_row_keys() {
  static const std::array<BarKey, 13> row = [] {
    std::array<BarKey, 13> out{};
    for (size_t i = 0; i < kRowKeys.size(); ++i) out[i] = kBarKeys[kRowKeys[i]];
    return out;
  }();
  return row;
}

KeyBarLayout key_bar_layout(float content_width) {
  const float w = content_width - 36;
  // The four modifiers take 4 × 1.25 = 5 key widths, hence n + 5. The n keys, the modifiers and
  // the empty item keys_of_bar puts between them make n + 5 items with n + 4 gaps.
  auto width_for = [&](float n) { return (w - kKeyBarGap * (n + 4)) / (n + 5); };
  KeyBarLayout layout;
  // One row needs 27 × 34 + 26 × 5 = 1048 points after the 36 taken off, so a content width of
  // 1084.
  layout.two_rows = width_for(22) < kKeyBarButtonHeight;
  const size_t n = layout.two_rows ? 10 : 22;
  layout.first_row_keys = n;
  layout.u = std::clamp(width_for(float(n)), 26.0f, 48.0f);
  layout.first_row_width = kKeyBarGap * float(n + 4) + float(n + 5) * layout.u;
  // Twelve keys and eleven gaps fill the first row's width. At a content width of 844, u is capped
  // at 48, the first row is 70 + 15 × 48 = 790 wide and a function key (790 - 55) / 12 = 61.25.
  if (layout.two_rows) layout.function_key_width = (layout.first_row_width - kKeyBarGap * 11) / 12;
  return layout;
}

std::span<const uint8_t> key_bar_mods() { return kBarMods; }

const char* mod_label(uint8_t mod, bool mac_host) {
  switch (mod) {
    case kShift: return "Maj";
    case kCtrl: return "Ctrl";
    case kAlt: return mac_host ? "Option" : "Alt";
    case kWin: return mac_host ? "Cmd" : "Win";
    default: return "";
  }
}

// Letters are found by position in a run of scan codes; where the run is longer than the layout's
// letters, the lookup goes on to the symbol table.
std::string fixed_label(Layout layout, uint16_t scan) {
  if (layout == Layout::Client) return {};
  const bool fr = layout == Layout::FrAzerty;
  if (scan >= 0x10 && scan <= 0x19) return nth_char(fr ? "AZERTYUIOP" : "QWERTYUIOP", scan - 0x10);
  if (scan >= 0x1E && scan <= 0x27) {
    // QWERTY has nine letters here, so 0x27 finds none and gets ";" from the table; on AZERTY it
    // is "M".
    const std::string letter = nth_char(fr ? "QSDFGHJKLM" : "ASDFGHJKL", scan - 0x1E);
    if (!letter.empty()) return letter;
  }
  if (scan >= 0x2C && scan <= 0x32) {
    // The other way round: AZERTY has six letters, so 0x32 becomes ",", while QWERTY gives "M".
    const std::string letter = nth_char(fr ? "WXCVBN" : "ZXCVBNM", scan - 0x2C);
    if (!letter.empty()) return letter;
  }
  static const std::map<uint16_t, const char*> us = {
      {0x29, "`"}, {0x02, "1"}, {0x03, "2"}, {0x04, "3"}, {0x05, "4"}, {0x06, "5"}, {0x07, "6"},
      {0x08, "7"}, {0x09, "8"}, {0x0A, "9"}, {0x0B, "0"}, {0x0C, "-"}, {0x0D, "="}, {0x1A, "["},
      {0x1B, "]"}, {0x27, ";"}, {0x28, "'"}, {0x2B, "\\"}, {0x33, ","}, {0x34, "."}, {0x35, "/"},
  };
  static const std::map<uint16_t, const char*> azerty = {
      {0x29, "²"}, {0x02, "&"}, {0x03, "é"}, {0x04, "\""}, {0x05, "'"}, {0x06, "("}, {0x07, "-"},
      {0x08, "è"}, {0x09, "_"}, {0x0A, "ç"}, {0x0B, "à"}, {0x0C, ")"}, {0x0D, "="}, {0x1A, "^"},
      {0x1B, "$"}, {0x28, "ù"}, {0x2B, "*"}, {0x56, "<"}, {0x32, ","}, {0x33, ";"}, {0x34, ":"},
      {0x35, "!"},
  };
  const auto& table = fr ? azerty : us;
  const auto found = table.find(scan);
  return found == table.end() ? std::string() : std::string(found->second);
}

std::vector<input::InputEvent> Overlay::tap(uint16_t scan, bool extended) {
  std::vector<input::InputEvent> out = {input::InputEvent::Key{scan, true, extended},
                                        input::InputEvent::Key{scan, false, extended}};
  // The modifiers are let go after the key's down and up, so the host still sees them held during
  // the tap.
  if (!keep_mods) {
    auto released = release_mods();
    out.insert(out.end(), released.begin(), released.end());
  }
  redraw = true;
  return out;
}

// A built-in layout has one label per key, so shift and altgr count for the Client layout alone.
std::string Overlay::plain_label(uint16_t scan, bool shift, bool altgr) {
  if (prefs.layout != Layout::Client) return fixed_label(prefs.layout, scan);
  return labels[{scan, shift, altgr}];
}

void Overlay::key_bar(Actions& actions) {
  const Rect content{0, 0, width_, height_};
  const KeyBarPlace place = key_bar_place(content, keyboard_frame_known, keyboard_top);
  const KeyBarLayout layout = key_bar_layout(content.width());
  begin_area("##barre-touches", v(place.x, place.y), v(0.5f, 1.0f), 6, 12, kKeyBarGap);
  keys_of_bar(actions, layout);
  // The drawn rectangle is known once the area has ended, so the space it takes is reported after
  // the keys are drawn.
  const Rect area = end_area("##barre-touches");
  occupied.push_back(area.grown(2));
  keep_clear(ScreenEdge::Bottom, place.y - area.height());
  // Qualified because inside the class the plain name means the member being assigned.
  key_bar_height = overlay::key_bar_height(content, area, keyboard_frame_known);
  key_bar_band_ = content.y1 - area.y0;
}

void Overlay::keys_of_bar(Actions& actions, const KeyBarLayout& layout) {
  TextSize size(14);
  const float h = kKeyBarButtonHeight;
  for (uint8_t mod : kBarMods) {
    ImGui::PushID(mod);
    // Kept from before the click, so a pushed colour is also popped when the click changes the
    // state.
    const bool latched = one_shot_mods[mod];
    if (latched) ImGui::PushStyleColor(ImGuiCol_Button, paint::im(kLatched));
    const bool clicked = key_button(mod_label(mod, mac_host), v(1.25f * layout.u, h));
    if (latched) ImGui::PopStyleColor();
    ImGui::PopID();
    ImGui::SameLine();
    if (!clicked) continue;
    // Latching presses it on the host at once; unlatching lets it go.
    one_shot_mods[mod] = !latched;
    actions.push_back(Action::Input{{mod_key(Mod(mod), one_shot_mods[mod])}});
    redraw = true;
  }
  ImGui::Dummy(v(0, h));
  for (const BarKey& key : kBarKeys) {
    if (layout.two_rows && key.function) continue;
    ImGui::SameLine();
    if (key_button(key.label, v(layout.u, h)))
      actions.push_back(Action::Input{tap(key.scan, key.extended)});
  }
  if (layout.two_rows) {
    bool first = true;
    for (const BarKey& key : kBarKeys) {
      if (!key.function) continue;
      // The first function key goes without SameLine and so starts the second row.
      if (!first) ImGui::SameLine();
      first = false;
      if (key_button(key.label, v(layout.function_key_width, h)))
        actions.push_back(Action::Input{tap(key.scan, key.extended)});
    }
  }
}

void Overlay::key_row(Actions& actions) {
  const Rect viewport{0, 0, width_, height_};
  const float k = key_row_key_size(viewport.width());
  const KeyRowPlace place = key_row_place(viewport, video_rect);
  constexpr float kGap = 4;
  begin_area("##rangee-touches", v(place.x, place.y), v(0.5f, 0), 4, 10, kGap);
  {
    TextSize size(13);
    bool first = true;
    for (const BarKey& key : key_row_keys()) {
      // Escape stands apart, 4 more points away.
      if (!first) ImGui::SameLine(0, key.scan == 0x3B ? 2 * kGap : kGap);
      first = false;
      // Escape's 1.5 and the twelve function keys add up to the 13.5 that key_row_key_size divides
      // by.
      const float w = key.function ? k : 1.5f * k;
      if (key_button(key.label, v(w, 32)))
        actions.push_back(Action::Input{tap(key.scan, false)});
    }
  }
  const Rect area = end_area("##rangee-touches");
  occupied.push_back(area.grown(2));
  // The row is anchored by its top, so place.y is already the edge to keep clear; the bar has to
  // subtract its height.
  keep_clear(ScreenEdge::Bottom, place.y);
}

}  // namespace varnel::overlay
