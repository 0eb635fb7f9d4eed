/*
 * Reduces the overlay's preferences to the few values the stream acts on. The text and directory
 * variants only obtain a Prefs and pass it to the first overload, so the mapping lives in one
 * place and a new value needs adding there alone.
 */
#include "session/stream_menu.h"

#include "overlay/prefs.h"

namespace varnel::client {

MenuValues menu_values(const overlay::Prefs& prefs) {
  MenuValues out;
  out.volume = prefs.volume;
  out.partial_frames = prefs.decode_partial;
  out.ps_as_xbox = prefs.ps_as_xbox;
  out.hud_size = prefs.hud.size;
  // Manual maps to Given. Neither switch has a default branch: an enumerator without a case would
  // leave the MenuValues initial value, Auto here and Off for the scaling.
  switch (prefs.inset) {
    case overlay::Inset::None:
      out.inset = Inset::None;
      break;
    case overlay::Inset::Auto:
      out.inset = Inset::Auto;
      break;
    case overlay::Inset::Manual:
      out.inset = Inset::Given;
      break;
  }
  switch (prefs.scaling) {
    case overlay::Upscale::Off:
      out.scaling = render::gpu::Scaling::Off;
      break;
    case overlay::Upscale::Soft:
      out.scaling = render::gpu::Scaling::Soft;
      break;
    case overlay::Upscale::Sharp:
      out.scaling = render::gpu::Scaling::Sharp;
      break;
  }
  return out;
}

MenuValues menu_values(std::string_view text) { return menu_values(overlay::read_prefs(text)); }

MenuValues load_menu_values(const std::filesystem::path& dir) { return menu_values(overlay::load_prefs(dir)); }

}  // namespace varnel::client
