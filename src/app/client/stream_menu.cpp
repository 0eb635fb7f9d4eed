/*
 * Turns the text of menu.json into values the stream can use directly. Each field starts from its
 * default and is replaced only by a value of the right type, so one bad entry does not spoil the
 * others.
 */
#include "app/client/stream_menu.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace varnel::client {
namespace {

constexpr uint32_t kHudSizeDefault = 12;
constexpr uint32_t kHudSizeMax = 40;

}  // namespace

MenuValues menu_values(std::string_view text) {
  MenuValues out;
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return out;
  auto flag = [&](const char* key) {
    auto it = json.find(key);
    return it != json.end() && it->is_boolean() && it->get<bool>();
  };
  // Negative numbers, fractions and strings are ignored. The limit applies before narrowing: 300
  // becomes 100, where a bare cast to 8 bits would give 44.
  if (auto it = json.find("volume"); it != json.end() && it->is_number_unsigned())
    out.volume = uint8_t(std::min<uint64_t>(it->get<uint64_t>(), 100));
  out.partial_frames = !flag("no_partial");
  out.ps_as_xbox = flag("ps_as_xbox");
  if (auto hud = json.find("hud"); hud != json.end() && hud->is_object()) {
    if (auto size = hud->find("size"); size != hud->end() && size->is_number_unsigned()) {
      const uint64_t given = size->get<uint64_t>();
      // 0 stands for the default: 0 gives 12, 64 gives 40.
      out.hud_size = given == 0 ? kHudSizeDefault : uint32_t(std::min<uint64_t>(given, kHudSizeMax));
    }
  }
  auto inset = json.find("inset");
  // The older-style flag square_corners counts only when inset is absent or null.
  if (inset == json.end() || inset->is_null()) {
    out.inset = flag("square_corners") ? Inset::None : Inset::Auto;
  } else if (inset->is_string()) {
    const auto name = inset->get<std::string>();
    out.inset = name == "None" ? Inset::None : name == "Auto" ? Inset::Auto : Inset::Given;
  } else {
    out.inset = Inset::Given;
  }
  if (auto scaling = json.find("scaling"); scaling != json.end() && scaling->is_string()) {
    const auto name = scaling->get<std::string>();
    // Any other name leaves scaling off.
    if (name == "Soft") out.scaling = render::gpu::Scaling::Soft;
    if (name == "Sharp") out.scaling = render::gpu::Scaling::Sharp;
  }
  return out;
}

MenuValues load_menu_values(const std::filesystem::path& dir) {
  std::ifstream in(dir / "menu.json", std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return menu_values(text.str());
}

}  // namespace varnel::client
