// The overlay's words for the bandwidth-test view the network thread
// keeps (probe/view.h).
#pragma once

#include <chrono>
#include <string>

#include "probe/view.h"

namespace varnel::overlay {

using probe::ProbeView;

// The line the bubble and the stream page show, ages counted up to
// `wall_now`.
[[nodiscard]] std::string probe_text(const ProbeView& view, std::chrono::system_clock::time_point wall_now);

}  // namespace varnel::overlay
