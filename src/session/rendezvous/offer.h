// The host's offer of a server-brokered session, as read from a
// "session.offer" message, and the "session.request" that asks for one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/socket_addr.h"
#include "core/uuid.h"
#include "session/opts.h"
#include "transport/ice.h"

namespace varnel::rendezvous {

struct Offer {
  std::string name;       // the host's display name; "?" when absent
  core::Bytes ticket;     // presented in the handshake; empty when absent
  core::Bytes relay_token;  // empty when absent
  std::optional<core::SocketAddr> relay;  // absent when missing or unusable
  core::Uuid session_id;
  uint64_t conn_id = 0;
  core::Key32 dh_pk{};                  // the host's static public key
  transport::ice::CheckKey check_key{};  // MAC key of connectivity checks
  bool host_role = false;               // "role" is "host"

  [[nodiscard]] Offer clone() const { return *this; }
  // The relay with a token: what binding needs.
  [[nodiscard]] bool relay_usable() const { return relay.has_value() && !relay_token.empty(); }
};

// A connection id as the server writes it: hexadecimal digits of either
// case, an optional leading "+", the whole text, at most 64 bits (leading
// zeros allowed).
[[nodiscard]] core::Result<uint64_t> parse_conn_id(std::string_view text);

// A relay address text (a name or a literal address, a colon, the port):
// the first IPv4 address found wins, else the first address. "résolution
// de {}" with the resolver's error, or "adresse introuvable : {}".
[[nodiscard]] core::Result<core::SocketAddr> resolve_relay(std::string_view text);

struct ReadOffer {
  Offer offer;
  // Why the relay address was set aside, when it was; not fatal.
  std::optional<core::Error> relay_problem;
};

// Reads the offer's data in its fixed order; the first fault gives
// "session.offer invalide" with the fault as its cause.
[[nodiscard]] core::Result<ReadOffer> read_offer(const nlohmann::json& data);

// The "max_bitrate_kbps" of a request: max_mbps × 1000, saturating at the
// largest 32-bit value; null without the option.
[[nodiscard]] nlohmann::json max_bitrate_kbps(const std::optional<uint32_t>& max_mbps);

// The data of "session.request".
[[nodiscard]] nlohmann::json request_data(const core::Uuid& host_id, const shell::StreamOpts& opts);

}  // namespace varnel::rendezvous
