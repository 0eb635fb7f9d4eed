// The input editor of a macro step: the kind of input, the input itself
// from a choice list, a stick's direction and tilt, and a key's modifiers.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdlib>

#include <fmt/format.h>

#include "overlay/key_bar.h"
#include "overlay/macro_names.h"
#include "overlay/macro_texts.h"
#include "overlay/macro_widgets.h"
#include "overlay/overlay.h"

namespace varnel::overlay {
namespace {

using macros::Input;
using paint::v;
using render::DrawLayer;

constexpr float kChoiceWidth = 170;
// A longer list scrolls inside this height.
constexpr float kChoiceListHeight = 320;
constexpr float kGridCell = 30;
constexpr float kGridGap = 2;

// The printable keys the key choice offers first, in this order.
constexpr std::array<uint16_t, 48> kPrintable = {
    0x29, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x10, 0x11, 0x12,
    0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24,
    0x25, 0x26, 0x27, 0x28, 0x2B, 0x56, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35};
// Listed one by one because F11 and F12 (0x57, 0x58) do not follow F10 (0x44).
constexpr std::array<uint16_t, 12> kFunctionKeys = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40,
                                                    0x41, 0x42, 0x43, 0x44, 0x57, 0x58};

enum class Kind : uint8_t { Keyboard, Mouse, Pad };

// Anything that is neither a key nor a mouse button counts as Pad, so a stick shares the pad's
// kind and its choice list.
Kind kind_of(const Input& input) {
  if (std::holds_alternative<Input::Key>(input.kind)) return Kind::Keyboard;
  if (std::holds_alternative<Input::Mouse>(input.kind)) return Kind::Mouse;
  return Kind::Pad;
}

// Doubles each percent sign for text that ends up in a printf-style format: " %" becomes " %%",
// which prints as one sign again.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// -1, 0 or 1 without a branch: for -40 the comparisons give 0 - 1 = -1.
int sign(int value) { return (value > 0) - (value < 0); }

// An entry of the choice list: picking it replaces the input.
bool entry(const std::string& label, const Input& candidate, Input& input, int id) {
  // The rows share the label "##entree", so the pushed id is what tells one from another; it must
  // differ within the list.
  ImGui::PushID(id);
  const bool picked =
      text_selectable("##entree", label, candidate.kind == input.kind, v(0, 0), DrawLayer::Popup);
  ImGui::PopID();
  // The input it already is keeps what another client added to it.
  if (picked && candidate.kind != input.kind) input = candidate;
  return picked;
}

}  // namespace

// Draws the editor for one frame and changes `input` in place. A click in one step can replace the
// input before the next step is drawn, so later steps look at the input again instead of relying
// on `kind`. With `modifiers` null the last row is left out.
void Overlay::input_editor(macros::Input& input, uint8_t* modifiers) {
  // 1. The kind.
  const Kind kind = kind_of(input);
  const std::array<std::pair<Kind, const char*>, 3> kinds = {
      {{Kind::Keyboard, macro_texts::kKeyboard}, {Kind::Mouse, macro_texts::kMouse}, {Kind::Pad, macro_texts::kPad}}};
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    const auto [k, label] = kinds[i];
    if (paint::selectable(label, kind == k, v(ImGui::CalcTextSize(label).x, 0), DrawLayer::Middle) && k != kind) {
      // Reached for a different kind alone: clicking the current one must not throw the chosen
      // input away. A new kind takes nothing over from the old one and starts from a fixed input.
      switch (k) {
        case Kind::Keyboard: input = Input{Input::Key{0x39, false}}; break;
        case Kind::Mouse: input = Input{Input::Mouse{1}}; break;
        case Kind::Pad: input = Input{Input::Pad{4096}}; break;
      }
      redraw = true;
    }
  }

  // 2. The choice.
  const Kind now_kind = kind_of(input);
  paint::label(now_kind == Kind::Keyboard ? macro_texts::kKey : macro_texts::kButton, DrawLayer::Middle);
  ImGui::SameLine();
  std::string shown;
  if (const auto* stick = std::get_if<Input::Stick>(&input.kind)) {
    shown = stick->right ? macro_texts::kStickRightName : macro_texts::kStickLeftName;
  } else {
    shown = input_name(input);
  }
  ImGui::SetNextItemWidth(kChoiceWidth);
  ImGui::SetNextWindowSizeConstraints(v(0, 0), v(FLT_MAX, kChoiceListHeight));
  // Recorded before BeginCombo, while the cursor still stands where the combo will be drawn.
  render::record(render::DrawKind::Button, "macro-touche", paint::next_frame_rect(kChoiceWidth), {},
                 DrawLayer::Middle);
  const bool open = ImGui::BeginCombo("##macro-touche", shown.c_str());
  if (open) {
    int id = 0;
    bool picked = false;
    switch (now_kind) {
      case Kind::Keyboard: {
        auto printable = [&](uint16_t sc) {
          if (sc == 0x56 && prefs.layout == Layout::UsQwerty) return;
          const std::string label = plain_label(sc);
          // A key without a label gets no row and uses up no id.
          if (!label.empty()) picked |= entry(label, Input{Input::Key{sc, false}}, input, id++);
        };
        for (uint16_t sc : kPrintable) printable(sc);
        for (uint16_t sc : kFunctionKeys) {
          const Input key{Input::Key{sc, false}};
          // `|=` calls entry for each row even after a pick; with `||` the rows after the picked
          // one would be missing for a frame.
          picked |= entry(input_name(key), key, input, id++);
        }
        for (const macros::KeyName& k : macros::key_names()) {
          const Input key{Input::Key{k.sc, k.ext}};
          picked |= entry(input_name(key), key, input, id++);
        }
        break;
      }
      case Kind::Mouse:
        for (uint8_t b = 1; b <= 5; ++b) {
          const Input button{Input::Mouse{b}};
          picked |= entry(input_name(button), button, input, id++);
        }
        break;
      case Kind::Pad: {
        bool first = true;
        for (const macros::PadGroup& group : macros::pad_groups()) {
          if (!first) ImGui::Separator();
          first = false;
          paint::label(group.header, DrawLayer::Popup);
          for (uint32_t mask : group.masks) {
            const Input pad{Input::Pad{mask}};
            picked |= entry(input_name(pad), pad, input, id++);
          }
        }
        ImGui::Separator();
        paint::label(macro_texts::kSticks, DrawLayer::Popup);
        // Read after the pad buttons, since picking one of them above replaces the input and
        // leaves no stick to point at.
        const auto* stick = std::get_if<Input::Stick>(&input.kind);
        for (bool right : {false, true}) {
          ImGui::PushID(id++);
          const bool current = stick && stick->right == right;
          if (text_selectable("##stick", right ? macro_texts::kStickRightName : macro_texts::kStickLeftName, current,
                              v(0, 0), DrawLayer::Popup)) {
            // Changing sides keeps the direction and tilt; coming from a button, the stick starts
            // at (0, 100), fully up.
            input = stick ? Input{Input::Stick{right, stick->x, stick->y}} : Input{Input::Stick{right, 0, 100}};
            picked = true;
          }
          ImGui::PopID();
        }
        break;
      }
    }
    if (picked) redraw = true;
    ImGui::EndCombo();
  }

  // 3. A stick's direction and tilt.
  if (auto* stick = std::get_if<Input::Stick>(&input.kind)) {
    paint::label(macro_texts::kDirection, DrawLayer::Middle);
    int sx = sign(stick->x);
    int sy = sign(stick->y);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(kGridGap, kGridGap));
    for (int row = 0; row < 3; ++row) {
      // Rows are drawn from the top and up is positive: row 0 gives 1, row 2 gives -1.
      const int dy = 1 - row;
      for (int col = 0; col < 3; ++col) {
        const int dx = col - 1;
        if (col > 0) ImGui::SameLine();
        if (dx == 0 && dy == 0) {
          // An empty cell keeps the middle of the grid open; without it the right arrow would
          // slide into the centre.
          ImGui::Dummy(v(kGridCell, kGridCell));
          continue;
        }
        // The offsets are shifted to 0..2 so that the ids hold digits alone: top left is
        // "##direction02".
        const std::string id = fmt::format("##direction{}{}", dx + 1, dy + 1);
        if (icon_button(id.c_str(), Icon{Icon::Kind::Direction, float(dx), float(dy)}, sx == dx && sy == dy, true,
                        kGridCell, kGridCell, DrawLayer::Middle)) {
          sx = dx;
          sy = dy;
          redraw = true;
        }
      }
    }
    ImGui::PopStyleVar();
    paint::label(macro_texts::kTilt, DrawLayer::Middle);
    ImGui::SameLine();
    // One amount serves both axes, so the larger one is taken: (-60, 60) gives 60.
    int amount = std::max(std::abs(int(stick->x)), std::abs(int(stick->y)));
    // The suffix's "%" doubled: the toolkit reads the text as a format.
    const std::string format = "%d" + escaped(macro_texts::kPercentSuffix);
    static constexpr int kLeast = 10;
    static constexpr int kMost = 100;
    if (ImGui::SliderScalar("##inclinaison", ImGuiDataType_S32, &amount, &kLeast, &kMost, format.c_str()))
      redraw = true;
    // The slider also accepts a typed number beyond its limits. Once clamped, the products below
    // lie within ±100 and fit int8_t; the lower limit of 0 lets a centred stick stay centred.
    amount = std::clamp(amount, 0, kMost);
    // Written back each frame, so a new direction takes the old tilt: 60 towards the top right
    // gives (60, 60), and straight up gives (0, 60).
    stick->x = int8_t(amount * sx);
    stick->y = int8_t(amount * sy);
  }

  // 4. A key's modifiers.
  if (modifiers && kind_of(input) != Kind::Pad) {
    // Mouse buttons can carry modifiers too; pad buttons and sticks go without.
    paint::label(macro_texts::kWith, DrawLayer::Middle);
    const std::array<std::pair<uint8_t, const char*>, 4> mods = {{
        {macros::mods::kCtrl, macro_texts::kCtrl},
        {macros::mods::kShift, macro_texts::kShift},
        {macros::mods::kAlt, mac_host ? macro_texts::kOption : macro_texts::kAlt},
        {macros::mods::kWin, mac_host ? macro_texts::kCmd : macro_texts::kWin},
    }};
    for (const auto& [bit, label] : mods) {
      ImGui::SameLine();
      if (paint::selectable(label, (*modifiers & bit) != 0, v(ImGui::CalcTextSize(label).x, 0), DrawLayer::Middle)) {
        *modifiers ^= bit;
        redraw = true;
      }
    }
  }
}

}  // namespace varnel::overlay
