// The session's bandwidth test as the network thread keeps it: running
// (the receiver of the probe packets and the request bookkeeping) or done
// (with the usable rate, none when nothing could be measured).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "probe/receiver.h"

namespace varnel::client {

struct Probe {
  // Constants of a test.
  static constexpr uint32_t kPacketSize = 1'164;
  static constexpr uint32_t kStepMs = 300;
  static constexpr uint32_t kDirection = 0;

  struct Running {
    probe::Receiver receiver;
    uint16_t probe_id = 0;  // low 16 bits of the start time in µs
    uint64_t started_us = 0;
    uint64_t last_request_us = 0;
    uint32_t requests = 1;
    bool packet_seen = false;  // any channel-7 payload of 16 bytes or more
  };
  struct Done {
    std::optional<uint32_t> usable_kbps;
  };

  std::variant<Running, Done> state;

  bool running() const { return std::holds_alternative<Running>(state); }
};

}  // namespace varnel::client
