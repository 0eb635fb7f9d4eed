// What a brokered session's signalling thread shares with the running
// stream: the server's demand for the relay and the statistics slot.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "session/paths.h"

namespace varnel::connect {

struct Link {
  client::ForceRelay force_relay = std::make_shared<std::atomic<bool>>(false);
  client::StatsSlot stats = std::make_shared<client::Guarded<std::optional<nlohmann::json>>>();
};

}  // namespace varnel::connect
