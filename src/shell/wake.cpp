/*
 * Turns the JSON data of a wake request into wake-on-LAN packets and sends them over UDP.
 * send_magic drives the path: magic_plan reads the data into a MagicPlan, then follow_plan walks
 * its rounds, MACs and targets, handing each packet built by magic_packet to a callback that does
 * the sending. Entries that do not parse are left out instead of stopping the run, so the outcome
 * is a count of accepted sends.
 */
#include "shell/wake.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "session/net/socket.h"
#include "shell/texts.h"
#include "core/log.h"

namespace varnel::shell::wake {

namespace {

std::optional<uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Separators of any kind are dropped: only the twelve digits count.
std::optional<Mac> read_mac(std::string_view text) {
  std::vector<uint8_t> digits;
  for (char c : text) {
    if (auto d = hex_digit(c)) digits.push_back(*d);
  }
  if (digits.size() != 12) return std::nullopt;
  Mac mac{};
  // Two digits make a byte, high half first: 'a' and 'b' give 10 << 4 | 11 = 171, or 0xAB.
  for (size_t i = 0; i < mac.size(); ++i) mac[i] = static_cast<uint8_t>(digits[2 * i] << 4 | digits[2 * i + 1]);
  return mac;
}

// The longest dotted IPv4 address has 15 characters.
constexpr size_t kLongestIpv4 = 15;

std::optional<Ipv4> read_ipv4(std::string_view text) {
  // The system reads a C string: a NUL would end the entry early.
  if (text.size() > kLongestIpv4 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  Ipv4 ip{};
  if (inet_pton(AF_INET, copy.c_str(), ip.data()) != 1) return std::nullopt;
  return ip;
}

// The pointer reaches into `data` and lasts no longer than it. Null stands both for a missing
// member and for data that is no object.
const nlohmann::json* member(const nlohmann::json& data, const char* name) {
  if (!data.is_object()) return nullptr;
  auto found = data.find(name);
  return found == data.end() ? nullptr : &*found;
}

}  // namespace

bool in_progress(const WakeStep& stage) {
  return std::holds_alternative<Sent>(stage) || std::holds_alternative<Connected>(stage);
}

MagicPlan magic_plan(const nlohmann::json& data) {
  MagicPlan plan;
  if (const auto* macs = member(data, "macs"); macs != nullptr && macs->is_array()) {
    for (const auto& entry : *macs) {
      // The limit counts accepted entries, so an unreadable one takes no place. The type test
      // comes before get_ref, which throws on a value that is no string.
      if (plan.macs.size() == kMostMacs) break;
      if (!entry.is_string()) continue;
      if (auto mac = read_mac(entry.get_ref<const std::string&>())) plan.macs.push_back(*mac);
    }
  }
  if (const auto* targets = member(data, "broadcasts"); targets != nullptr && targets->is_array()) {
    for (const auto& entry : *targets) {
      if (plan.targets.size() == kMostTargets) break;
      if (!entry.is_string()) continue;
      if (auto ip = read_ipv4(entry.get_ref<const std::string&>())) plan.targets.push_back(*ip);
    }
  }
  // Added after the limit has been applied, so a plan has from one to nine targets.
  plan.targets.push_back(Ipv4{255, 255, 255, 255});
  if (const auto* port = member(data, "port"); port != nullptr) {
    // The range is tested on the wide type before the cast, which would otherwise turn 65545 into
    // 9. The second branch serves integers that the library holds as signed.
    if (port->is_number_unsigned() && port->get<uint64_t>() <= 65535) {
      plan.port = static_cast<uint16_t>(port->get<uint64_t>());
    } else if (port->is_number_integer() && port->get<int64_t>() >= 0 && port->get<int64_t>() <= 65535) {
      plan.port = static_cast<uint16_t>(port->get<int64_t>());
    }
  }
  return plan;
}

MagicPacket magic_packet(const Mac& mac) {
  MagicPacket packet{};
  std::fill_n(packet.begin(), 6, uint8_t{0xFF});
  // Copy i starts at byte 6 + 6 * i: the first at 6, the last at 96, ending at byte 101.
  for (size_t i = 0; i < 16; ++i) std::ranges::copy(mac, packet.begin() + 6 + static_cast<ptrdiff_t>(6 * i));
  return packet;
}

// Blocks the calling thread during the pauses. Two MACs, three targets and three rounds make 18
// sends and two pauses.
int follow_plan(const MagicPlan& plan, std::chrono::milliseconds pause, const SendPacket& send) {
  int sent = 0;
  for (int round = 0; round < plan.rounds; ++round) {
    for (const Mac& mac : plan.macs) {
      const MagicPacket packet = magic_packet(mac);
      for (const Ipv4& target : plan.targets) {
        if (send(packet, target, plan.port)) ++sent;
      }
    }
    if (round + 1 < plan.rounds) std::this_thread::sleep_for(pause);
  }
  return sent;
}

int send_magic(const nlohmann::json& data, std::chrono::milliseconds pause) {
  const MagicPlan plan = magic_plan(data);
  auto socket = net::open(core::SocketAddr::v4(0, 0, 0, 0, 0), false);
  if (!socket) return 0;
  const int on = 1;
  // Without broadcast the sends to broadcast addresses fail and are counted
  // as such; the others still go.
  (void)setsockopt(socket->fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  const int sent = follow_plan(plan, pause, [&](const MagicPacket& packet, const Ipv4& target, uint16_t port) {
    return socket->send_to(packet, core::SocketAddr(target, port)) == net::SendOutcome::Sent;
  });
  core::logger("shell")->info("{} macs={} sent={}", texts::kMagicSent, plan.macs.size(), sent);
  return sent;
}

}  // namespace varnel::shell::wake
