// The two ways a server-brokered session may reach its host, the direct
// path found by the connectivity checks and the relay bound for the
// session, with what the network thread needs to move between them and the
// slots it shares with the session's signalling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/socket_addr.h"
#include "session/guarded.h"
#include "transport/ice.h"

namespace varnel::client {

// Path labels, as the server knows them.
inline constexpr const char* kPathDirect = "p2p";
inline constexpr const char* kPathRelay = "relay";

// One path change for the signalling thread to report as "session.path".
struct PathNote {
  std::string label;  // kPathDirect or kPathRelay
  core::SocketAddr addr;
};

using ForceRelay = std::shared_ptr<std::atomic<bool>>;
// The stream's latest statistics object, taken by the signalling thread.
using StatsSlot = std::shared_ptr<Guarded<std::optional<nlohmann::json>>>;

struct Paths {
  core::Sender<PathNote> notes;
  std::optional<core::SocketAddr> direct;  // the host, when set-up chose a direct path
  std::optional<core::SocketAddr> relay;   // the relay, when the offer has it and a token
  ForceRelay force_relay;
  StatsSlot stats;
  uint64_t conn_id = 0;
  transport::ice::CheckKey check_key{};
};

}  // namespace varnel::client
