// Waking a sleeping host through the account server. The server may ask
// this device, when it shares the host's network, to send wake-on-LAN
// packets itself; it then reports the host's progress until it is ready.
// The shell follows one wake at a time (`Waking`), fed by the reports of a
// thread of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/uuid.h"

namespace varnel::shell {

using Instant = std::chrono::steady_clock::time_point;

namespace wake {

// Where a wake stands: one of the four stages below.
//
// The request is on its way (also the stage at the start).
struct Sent {
  friend bool operator==(const Sent&, const Sent&) = default;
};
// The server reports the host's agent connected again.
struct Connected {
  friend bool operator==(const Connected&, const Connected&) = default;
};
// The server reports the host ready.
struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
// The wake ended without success, with the error line's text.
struct Failed {
  std::string text;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using WakeStep = std::variant<Sent, Connected, Ready, Failed>;

// Sent or connected: a new wake waits for this one to end.
[[nodiscard]] bool in_progress(const WakeStep& stage);

// The packet's destination port when the server names none that fits.
inline constexpr uint16_t kDefaultPort = 9;
// At most this many MAC addresses, and as many targets of the server's.
inline constexpr size_t kMostMacs = 8;
inline constexpr size_t kMostTargets = 8;
inline constexpr int kRounds = 3;
inline constexpr std::chrono::milliseconds kPause{300};

using Mac = std::array<uint8_t, 6>;
using Ipv4 = std::array<uint8_t, 4>;

// What one "wake.send" asks for: every round sends the packet of each MAC
// to each target, on the port.
struct MagicPlan {
  std::vector<Mac> macs;
  // The server's own targets first, the limited broadcast address last.
  std::vector<Ipv4> targets;
  uint16_t port = kDefaultPort;
  int rounds = kRounds;
  friend bool operator==(const MagicPlan&, const MagicPlan&) = default;
};

// The plan of a "wake.send" message's data; whatever does not fit is
// skipped or replaced by its default, never refused.
[[nodiscard]] MagicPlan magic_plan(const nlohmann::json& data);

// 102 bytes: six 0xFF, then the MAC sixteen times.
using MagicPacket = std::array<uint8_t, 102>;
[[nodiscard]] MagicPacket magic_packet(const Mac& mac);

// Carries out a plan: `send` gives each packet to the system (true when it
// took it), with `pause` between rounds; returns how many sends it took.
using SendPacket = std::function<bool(const MagicPacket& packet, const Ipv4& target, uint16_t port)>;
int follow_plan(const MagicPlan& plan, std::chrono::milliseconds pause, const SendPacket& send);

// Sends what the data asks for from a broadcast-enabled UDP socket, with
// `pause` between rounds, and logs the count; returns how many sends the
// system accepted. A send that fails only lowers that count.
int send_magic(const nlohmann::json& data, std::chrono::milliseconds pause = kPause);

}  // namespace wake

// The wake the shell follows.
struct Waking {
  wake::WakeStep stage;
  Instant started;
  core::Uuid host;
};

}  // namespace varnel::shell
