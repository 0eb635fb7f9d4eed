// What the stream takes of the overlay's preferences ("menu.json"), whether
// or not an overlay could be built: the process-wide values other threads
// read (volume, partial frames, controller presentation) and the upscaling.
#pragma once

#include "overlay/prefs.h"
#include "render/fsr.h"

namespace varnel::client {

// Sets the stream volume, the partial-frame decoding and the PlayStation
// presentation from the preferences.
void apply_menu_values(const overlay::Prefs& prefs);

// The presenter's upscaling for the overlay's choice.
[[nodiscard]] render::gpu::Scaling scaling_of(overlay::Upscale upscale);

}  // namespace varnel::client
