#include "overlay/prefs.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/identity.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/text.h"
#include "overlay/texts.h"

namespace varnel::overlay {
namespace {

using Json = nlohmann::json;

constexpr uint8_t kInsetPtDefault = 12;
constexpr uint8_t kInsetPtMax = 40;
constexpr uint8_t kVolumeMax = 100;

// The file's fields by position, for the array form.
constexpr std::array<std::string_view, 13> kKeys = {
    "side",   "layout",   "pad_kind", "hud",     "no_auto_keyboard", "square_corners", "inset",
    "inset_pt", "key_row", "scaling", "volume", "ps_as_xbox",       "no_partial"};
constexpr std::array<std::string_view, 8> kHudKeys = {"mode",   "items",  "transparency", "color",
                                                      "size",   "layout", "corner",       "style"};

// The names of an enumeration's variants, in index order.
template <class E, size_t N>
struct Names {
  std::array<std::string_view, N> names;
};

constexpr Names<Side, 2> kSides = {{{"Left", "Right"}}};
constexpr Names<Layout, 3> kLayouts = {{{"UsQwerty", "FrAzerty", "Client"}}};
constexpr Names<PadKind, 3> kPadKinds = {{{"Xbox", "PlayStation", "Switch"}}};
constexpr Names<KeyRow, 3> kKeyRows = {{{"Always", "Physical", "Never"}}};
constexpr Names<Upscale, 3> kUpscales = {{{"Off", "Soft", "Sharp"}}};
constexpr Names<Inset, 3> kInsets = {{{"Auto", "None", "Manual"}}};
constexpr Names<HudMode, 3> kHudModes = {{{"Off", "OnConnect", "Always"}}};
constexpr Names<HudColor, 6> kHudColors = {{{"Blue", "White", "Green", "Orange", "Pink", "Violet"}}};
constexpr Names<HudStyle, 2> kHudStyles = {{{"Bubbles", "Bar"}}};
constexpr Names<HudCorner, 4> kHudCorners = {{{"BottomLeft", "TopLeft", "TopRight", "BottomRight"}}};
constexpr Names<HudLayout, 2> kHudLayouts = {{{"Row", "Column"}}};

// Thrown inside the reader only, to leave it at the first refused value.
struct Refused {};

// A variant: its name as a string, or an object holding only the name with
// null as its value.
template <class E, size_t N>
E variant(const Json& value, const Names<E, N>& names) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    throw Refused{};
  }
  for (size_t i = 0; i < N; ++i)
    if (names.names[i] == name) return E(i);
  throw Refused{};
}

bool boolean(const Json& value) {
  if (!value.is_boolean()) throw Refused{};
  return value.get<bool>();
}

// An integer of 0..max; a fraction, a negative or a larger number is refused.
uint64_t integer(const Json& value, uint64_t max) {
  if (!value.is_number_unsigned()) throw Refused{};
  const uint64_t v = value.get<uint64_t>();
  if (v > max) throw Refused{};
  return v;
}

// The members of an object or the elements of an array, by field name; a
// field not given is absent. Unknown keys are skipped.
template <size_t N>
std::array<const Json*, N> fields(const Json& value, const std::array<std::string_view, N>& keys) {
  std::array<const Json*, N> out{};
  if (value.is_object()) {
    for (size_t i = 0; i < N; ++i) {
      auto it = value.find(std::string(keys[i]));
      if (it != value.end()) out[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() > N) throw Refused{};
    for (size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
  } else {
    throw Refused{};
  }
  return out;
}

HudPrefs hud(const Json& value) {
  HudPrefs out;
  const auto f = fields(value, kHudKeys);
  if (f[0]) out.mode = variant(*f[0], kHudModes);
  if (f[1]) out.items = uint32_t(integer(*f[1], 0xFFFF'FFFF));
  if (f[2]) out.transparency = uint8_t(integer(*f[2], 255));
  if (f[3]) out.color = variant(*f[3], kHudColors);
  if (f[4]) out.size = uint8_t(integer(*f[4], 255));
  if (f[5]) out.layout = variant(*f[5], kHudLayouts);
  if (f[6]) out.corner = variant(*f[6], kHudCorners);
  if (f[7]) out.style = variant(*f[7], kHudStyles);
  return out;
}

// The file's values before the corrections.
struct Raw {
  Prefs prefs;
  bool square_corners = false;
  std::optional<Inset> inset;
  uint8_t inset_pt = 0;
  std::optional<uint8_t> volume;
};

Raw raw(const Json& value) {
  Raw out;
  Prefs& p = out.prefs;
  const auto f = fields(value, kKeys);
  if (f[0]) p.side = variant(*f[0], kSides);
  if (f[1]) p.layout = variant(*f[1], kLayouts);
  if (f[2]) p.pad_kind = variant(*f[2], kPadKinds);
  if (f[3]) p.hud = hud(*f[3]);
  if (f[4]) p.auto_keyboard = !boolean(*f[4]);
  if (f[5]) out.square_corners = boolean(*f[5]);
  if (f[6] && !f[6]->is_null()) out.inset = variant(*f[6], kInsets);
  if (f[7]) out.inset_pt = uint8_t(integer(*f[7], 255));
  if (f[8]) p.key_row = variant(*f[8], kKeyRows);
  if (f[9]) p.scaling = variant(*f[9], kUpscales);
  if (f[10] && !f[10]->is_null()) out.volume = uint8_t(integer(*f[10], 255));
  if (f[11]) p.ps_as_xbox = boolean(*f[11]);
  if (f[12]) p.decode_partial = !boolean(*f[12]);
  return out;
}

Prefs corrected(Raw raw) {
  Prefs p = raw.prefs;
  p.volume = std::min(raw.volume.value_or(kVolumeMax), kVolumeMax);
  p.inset = raw.inset.value_or(raw.square_corners ? Inset::None : Inset::Auto);
  p.inset_pt = raw.inset_pt == 0 ? kInsetPtDefault : std::min(raw.inset_pt, kInsetPtMax);
  return p;
}

// The JSON value of the text, or none when it does not parse or an object
// gives a key twice.
std::optional<Json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

template <class E, size_t N>
std::string_view name_of(E value, const Names<E, N>& names) {
  const auto i = size_t(value);
  return i < N ? names.names[i] : names.names[0];
}

}  // namespace

Prefs read_prefs(std::string_view text) {
  if (!core::is_valid_utf8(text)) return corrected({});
  auto value = parse_strict(text);
  if (!value) return corrected({});
  try {
    return corrected(raw(*value));
  } catch (const Refused&) {
    return corrected({});
  } catch (const Json::exception&) {
    return corrected({});
  }
}

Prefs load_prefs(const std::filesystem::path& dir) {
  // Read as every other file of the data directory: one past their size is
  // none of ours.
  auto bytes = core::read_file(dir / "menu.json");
  if (!bytes || !*bytes) return corrected({});
  return read_prefs(std::string((*bytes)->begin(), (*bytes)->end()));
}

Prefs load_prefs() {
  auto dir = identity::data_dir();
  if (!dir) return corrected({});
  return load_prefs(*dir);
}

std::string prefs_text(const Prefs& p) {
  // Every name is a plain identifier, so nothing needs escaping.
  auto str = [](std::string_view name) { return "\"" + std::string(name) + "\""; };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const HudPrefs& h = p.hud;
  std::string hud = "{\"mode\":" + str(name_of(h.mode, kHudModes)) + ",\"items\":" + std::to_string(h.items) +
                    ",\"transparency\":" + std::to_string(h.transparency) +
                    ",\"color\":" + str(name_of(h.color, kHudColors)) + ",\"size\":" + std::to_string(h.size) +
                    ",\"layout\":" + str(name_of(h.layout, kHudLayouts)) +
                    ",\"corner\":" + str(name_of(h.corner, kHudCorners)) +
                    ",\"style\":" + str(name_of(h.style, kHudStyles)) + "}";
  return "{\"side\":" + str(name_of(p.side, kSides)) + ",\"layout\":" + str(name_of(p.layout, kLayouts)) +
         ",\"pad_kind\":" + str(name_of(p.pad_kind, kPadKinds)) + ",\"hud\":" + hud +
         ",\"no_auto_keyboard\":" + flag(!p.auto_keyboard) + ",\"square_corners\":" + flag(p.inset == Inset::None) +
         ",\"inset\":" + str(name_of(p.inset, kInsets)) + ",\"inset_pt\":" + std::to_string(p.inset_pt) +
         ",\"key_row\":" + str(name_of(p.key_row, kKeyRows)) + ",\"scaling\":" + str(name_of(p.scaling, kUpscales)) +
         ",\"volume\":" + std::to_string(p.volume) + ",\"ps_as_xbox\":" + flag(p.ps_as_xbox) +
         ",\"no_partial\":" + flag(!p.decode_partial) + "}";
}

core::Status write_prefs(const Prefs& prefs, const std::filesystem::path& dir) {
  // Through a temporary file: a write cut short (a full disk) must not leave
  // a truncated file, which would read as every default.
  return core::write_atomic(dir / "menu.json", prefs_text(prefs));
}

void save_prefs(const Prefs& prefs) {
  auto dir = identity::data_dir();
  core::Status written = dir ? write_prefs(prefs, *dir) : core::Status(std::unexpected(std::move(dir.error())));
  if (!written) core::log_warn(core::logger("overlay"), texts::kPrefsNotSaved, written.error());
}

}  // namespace varnel::overlay
