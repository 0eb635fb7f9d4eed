// The stream's values turned into the overlay's figures: the overlay never
// sees the session's own types, only these plain records.
#pragma once

#include <optional>
#include <string>

#include "stream/stats.h"
#include "overlay/figures.h"
#include "proto/control.h"
#include "store/host_profile.h"

namespace varnel::client {

// The last report's figures; packets lost in transit are the HUD's losses.
[[nodiscard]] overlay::StatsFigures stats_figures(const HudFigures& hud);

// The codec's name as the overlay shows it: "H.265" for 2, "AV1" for 3, any
// other "H.264", as the decoder reads them.
[[nodiscard]] std::string codec_text(proto::control::Codec codec);

// The configuration's reduction, present when it carries a limit. The wire
// says who capped (1 the client, 2 the host, anything else measured); the
// page counts 0 host, 1 chosen, 2 measured.
[[nodiscard]] std::optional<overlay::Reduction> reduction_of(const proto::control::StreamConfig& config);

// The stored hardware description back in the host's message form.
[[nodiscard]] proto::control::HostInfo host_info_of(const host_profile::Hardware& hardware);

}  // namespace varnel::client
