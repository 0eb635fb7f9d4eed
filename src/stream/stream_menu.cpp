/*
 * Copies the overlay's preferences into process-wide settings and maps its upscaling choice onto
 * the renderer's.
 */
#include "stream/stream_menu.h"

#include "audio/volume.h"
#include "input/pad_presentation.h"
#include "session/rules/loss_sim.h"

namespace varnel::client {

void apply_menu_values(const overlay::Prefs& prefs) {
  audio::set_stream_volume(prefs.volume);
  // Relaxed is enough for a lone flag: no other data is published with it.
  net_rules::loss_sim_settings().decode_partial.store(prefs.decode_partial, std::memory_order_relaxed);
  input::set_ps_as_xbox(prefs.ps_as_xbox);
}

render::gpu::Scaling scaling_of(overlay::Upscale upscale) {
  switch (upscale) {
    case overlay::Upscale::Off:
      return render::gpu::Scaling::Off;
    case overlay::Upscale::Soft:
      return render::gpu::Scaling::Soft;
    case overlay::Upscale::Sharp:
      return render::gpu::Scaling::Sharp;
  }
  // Reached only by a value outside the enumerators.
  return render::gpu::Scaling::Off;
}

}  // namespace varnel::client
