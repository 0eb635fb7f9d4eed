// The captions of gamepad buttons for each caption kind. They only rename
// buttons: the host always gets the same bit, so the bottom face button is
// "A" on Xbox, "✕" on PlayStation and "B" on Switch.
#pragma once

#include <cstdint>
#include <string_view>

#include "overlay/prefs.h"

namespace varnel::overlay {

// The caption of the one button in `mask`; "×" for no button, several, or a
// bit past the triggers.
[[nodiscard]] std::string_view label(PadKind kind, uint32_t mask);

}  // namespace varnel::overlay
