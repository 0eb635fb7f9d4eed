// Names of inputs, steps and durations, as the macro editor shows them.
#include "overlay/macro_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/text.h"
#include "macros/player.h"
#include "overlay/macro_texts.h"
#include "overlay/overlay.h"
#include "overlay/pad_labels.h"

namespace varnel::overlay {
namespace macros {
namespace {

// Turns macro inputs, steps and durations into French text, and rebuilds a step as another kind.
// step_sentence leads the text path: it gets the input's name from input_name, adds modifiers and
// times, and formats durations with duration_text. input_name goes from the host's own key names
// to function keys, the table below, the plain key label and at last the raw code. The functions
// in the macros namespace depend on their arguments and constant tables alone, while the two
// Overlay methods also read mac_host and the pad preference.
constexpr std::array<KeyName, 33> kKeyNames = {{
    {0x01, false, "Échap"},         {0x0F, false, "Tab"},       {0x1C, false, "Entrée"},
    {0x39, false, "Espace"},        {0x0E, false, "⌫ Retour arrière"},
    {0x2A, false, "Maj"},           {0x36, false, "Maj droite"}, {0x1D, false, "Ctrl"},
    {0x1D, true, "Ctrl droit"},     {0x38, false, "Alt"},       {0x38, true, "Alt Gr"},
    {0x5B, true, "Win"},            {0x3A, false, "Verr. maj"}, {0x48, true, "↑"},
    {0x50, true, "↓"},              {0x4B, true, "←"},          {0x4D, true, "→"},
    {0x52, true, "Inser"},          {0x53, true, "Suppr"},      {0x47, true, "Début"},
    {0x4F, true, "Fin"},            {0x49, true, "Pg ↑"},       {0x51, true, "Pg ↓"},
    {0x37, true, "Impr. écran"},    {0x5D, true, "Menu"},       {0x1C, true, "Entrée (pavé)"},
    {0x4E, false, "+ (pavé)"},      {0x4A, false, "- (pavé)"},  {0x37, false, "× (pavé)"},
    {0x35, true, "/ (pavé)"},       {0x52, false, "0 (pavé)"},  {0x4F, false, "1 (pavé)"},
    {0x50, false, "2 (pavé)"},
}};

constexpr std::array<uint32_t, 4> kFaceButtons = {4096, 8192, 16384, 32768};
constexpr std::array<uint32_t, 4> kTriggerButtons = {256, 512, kLeftTrigger, kRightTrigger};
constexpr std::array<uint32_t, 4> kDpadButtons = {1, 2, 4, 8};
constexpr std::array<uint32_t, 3> kSystemButtons = {16, 32, 1024};
constexpr std::array<uint32_t, 2> kStickClicks = {64, 128};

// Each group holds a span over one of the arrays above, not a copy, so those arrays need static
// lifetime.
const std::array<PadGroup, 5> kPadGroups = {{
    {macro_texts::kButtons, kFaceButtons},
    {macro_texts::kTriggers, kTriggerButtons},
    {macro_texts::kDpad, kDpadButtons},
    {macro_texts::kSystem, kSystemButtons},
    {macro_texts::kStickClicks, kStickClicks},
}};

// The empty first entry lets buttons 1 to 5 serve directly as indexes; input_name checks that
// range before it reads.
constexpr std::array<const char*, 6> kMouseNames = {"", "Clic gauche", "Clic droit", "Clic milieu", "Bouton X1",
                                                    "Bouton X2"};

}  // namespace

std::string duration_text(uint32_t ms) {
  if (ms < 1000) return fmt::format(macro_texts::kMs, ms);
  if (ms < 60000) {
    // Two decimals, then trimmed: 1500 ms goes from "1,50" to "1,5", and 10000 ms from "10,00" to
    // "10". The comma stops the loop, so zeros of the whole part survive.
    std::string text = core::french_decimal(ms / 1000.0, 2);
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with(',')) text.pop_back();
    return fmt::format(macro_texts::kSeconds, text);
  }
  // Integer division drops the leftover milliseconds: 65999 gives 1 minute and 5 seconds.
  return fmt::format(macro_texts::kMinutes, ms / 60000, (ms / 1000) % 60);
}

std::span<const KeyName> key_names() { return kKeyNames; }

std::span<const PadGroup> pad_groups() { return kPadGroups; }

const char* stick_direction(int x, int y) {
  if (x > 0) return y > 0 ? "haut-droite" : y < 0 ? "bas-droite" : "droite";
  if (x < 0) return y > 0 ? "haut-gauche" : y < 0 ? "bas-gauche" : "gauche";
  return y > 0 ? "haut" : y < 0 ? "bas" : "centre";
}

// Tries 1, 2, 3 and so on, so with numbers 1 and 3 taken it returns number 2. The loop ends
// because the list is finite and each n gives a different name; a format without the number could
// loop forever.
std::string new_macro_name(const MacroList& list) {
  for (size_t n = 1;; ++n) {
    std::string name = fmt::format(macro_texts::kNewName, n);
    if (std::ranges::none_of(list, [&](const Macro& m) { return m.name == name; })) return name;
  }
}

std::string macro_summary(const Macro& macro) {
  const size_t n = macro.steps.size();
  // The plural "s" starts at two, so 0 and 1 both stay singular.
  return fmt::format(macro_texts::kSummary, n, n >= 2 ? "s" : "", duration_text(timeline(macro.steps).length_ms));
}

// Press and Hold share the Step::Key alternative and differ only in hold_ms, so a key step whose
// time is 0 counts as a press.
StepKind kind_of(const Step& step) {
  if (const auto* k = std::get_if<Step::Key>(&step.kind)) return k->hold_ms > 0 ? StepKind::Hold : StepKind::Press;
  if (std::holds_alternative<Step::Down>(step.kind)) return StepKind::Down;
  if (std::holds_alternative<Step::Up>(step.kind)) return StepKind::Up;
  return StepKind::Wait;
}

// The pointer leads into the step itself and is good only until the step changes kind or goes
// away.
const Input* input_of(const Step& step) {
  if (const auto* k = std::get_if<Step::Key>(&step.kind)) return &k->input;
  if (const auto* d = std::get_if<Step::Down>(&step.kind)) return &d->input;
  if (const auto* u = std::get_if<Step::Up>(&step.kind)) return &u->input;
  return nullptr;
}

// Searches from the end and skips waits: after a press of A and then a wait, the answer is still
// A.
Input last_input(const std::vector<Step>& steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it)
    if (const Input* input = input_of(*it)) return *input;
  return kSpace;
}

Step with_kind(const Step& step, StepKind kind) {
  const Input* had = input_of(step);
  const Input input = had ? *had : kSpace;
  const auto* key = std::get_if<Step::Key>(&step.kind);
  // Down and Up steps have no modifiers, so Ctrl+C turned into Down and back into Press comes out
  // as C alone.
  const uint8_t mods = key ? key->mods : 0;
  Step out = step;
  switch (kind) {
    case StepKind::Press: out = Step{Step::Key{input, mods, 0}}; break;
    case StepKind::Hold: out = Step{Step::Key{input, mods, kNewHoldMs}}; break;
    case StepKind::Down: out = Step{Step::Down{input}}; break;
    case StepKind::Up: out = Step{Step::Up{input}}; break;
    case StepKind::Wait: out = Step{Step::Wait{kNewWaitMs}}; break;
  }
  // A press made a hold is still a key step: members another client keeps
  // on it stay.
  if (out.kind.index() == step.kind.index()) out.unread = step.unread;
  return out;
}

}  // namespace macros

std::string Overlay::input_name(const macros::Input& input) {
  using macros::Input;
  if (const auto* key = std::get_if<Input::Key>(&input.kind)) {
    // The Mac names must be tested before the table, which has the same two codes as "Alt" and
    // "Win".
    if (mac_host && key->sc == 0x38 && !key->ext) return macro_texts::kOption;
    if (mac_host && key->sc == 0x5B && key->ext) return macro_texts::kCmd;
    // 0x3B is 59 and gives 1; 0x44 is 68 and gives 10.
    if (!key->ext && key->sc >= 0x3B && key->sc <= 0x44) return fmt::format(macro_texts::kFunctionKey, key->sc - 58);
    // The codes for 11 and 12 don't follow on from 10, hence another offset: 87 - 76 = 11 and 88 -
    // 76 = 12.
    if (!key->ext && (key->sc == 0x57 || key->sc == 0x58)) return fmt::format(macro_texts::kFunctionKey, key->sc - 76);
    // Both code and flag must match, since 0x1C is "Entrée" without the flag and "Entrée (pavé)"
    // with it.
    for (const macros::KeyName& k : macros::key_names())
      if (k.sc == key->sc && k.ext == key->ext) return k.name;
    // plain_label receives only the scan code, so an extended key would get the name of the plain
    // key sharing its code.
    if (!key->ext) {
      std::string label = plain_label(key->sc);
      if (!label.empty()) return label;
    }
    return fmt::format(macro_texts::kUnknownKey, key->sc, key->ext ? macro_texts::kExtendedSuffix : "");
  }
  if (const auto* mouse = std::get_if<Input::Mouse>(&input.kind)) {
    if (mouse->button >= 1 && mouse->button <= 5) return macros::kMouseNames[mouse->button];
    return fmt::format(macro_texts::kMouseButton, mouse->button);
  }
  if (const auto* pad = std::get_if<Input::Pad>(&input.kind))
    return fmt::format(macro_texts::kPadButton, label(prefs.pad_kind, pad->mask));
  const auto& stick = std::get<Input::Stick>(input.kind);
  // The strength shown is the larger of the two axis magnitudes: x = -60 and y = 80 give
  // "haut-gauche" and 80.
  return fmt::format(macro_texts::kStick, stick.right ? macro_texts::kStickRight : macro_texts::kStickLeft,
                     macros::stick_direction(stick.x, stick.y),
                     std::max(std::abs(int(stick.x)), std::abs(int(stick.y))));
}

std::string Overlay::step_sentence(const macros::Step& step) {
  using macros::Step;
  if (const auto* key = std::get_if<Step::Key>(&step.kind)) {
    std::string prefix;
    // Modifiers are written only before keys and mouse buttons; a pad or stick step may carry
    // them, but its sentence leaves them out.
    const bool keyish = std::holds_alternative<macros::Input::Key>(key->input.kind) ||
                        std::holds_alternative<macros::Input::Mouse>(key->input.kind);
    if (keyish) {
      // The array fixes the order of the prefixes, with Ctrl first, whatever the bit values are.
      const std::array<std::pair<uint8_t, const char*>, 4> names = {{
          {macros::mods::kCtrl, macro_texts::kCtrl},
          {macros::mods::kShift, macro_texts::kShift},
          {macros::mods::kAlt, mac_host ? macro_texts::kOption : macro_texts::kAlt},
          {macros::mods::kWin, mac_host ? macro_texts::kCmd : macro_texts::kWin},
      }};
      for (const auto& [bit, name] : names)
        if (key->mods & bit) prefix += fmt::format(macro_texts::kModPrefix, name);
    }
    const std::string target = prefix + input_name(key->input);
    if (key->hold_ms == 0) return fmt::format(macro_texts::kPress, target);
    return fmt::format(macro_texts::kHold, target, macros::duration_text(key->hold_ms));
  }
  if (const auto* wait = std::get_if<Step::Wait>(&step.kind))
    return fmt::format(macro_texts::kWait, macros::duration_text(wait->ms));
  if (const auto* down = std::get_if<Step::Down>(&step.kind))
    return fmt::format(macro_texts::kDown, input_name(down->input));
  // Up is the one kind left here; std::get would throw if Step gained another alternative without
  // a branch above.
  return fmt::format(macro_texts::kUp, input_name(std::get<Step::Up>(step.kind).input));
}

}  // namespace varnel::overlay
