// Small pieces of a server-brokered set-up: reading Base64 fields of
// signalling messages, the "ice.candidate" data, candidate priorities and
// the local address the system would use towards a destination.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "core/socket_addr.h"
#include "core/uuid.h"
#include "transport/ice.h"

namespace varnel::rendezvous {

// The bytes of a JSON text in standard Base64 (canonical padding). Not a
// text: "{label} absent"; not valid Base64: "{label} : base64 invalide".
[[nodiscard]] core::Result<core::Bytes> b64(const nlohmann::json& value, std::string_view label);

// Exactly 32 bytes, else "{label} : 32 octets attendus".
[[nodiscard]] core::Result<std::array<uint8_t, 32>> key32(std::string_view label, core::ByteView bytes);

// "host", "prflx", "srflx", "relay"; and back (none for any other text).
[[nodiscard]] std::string_view kind_name(transport::ice::CandidateKind kind);
[[nodiscard]] std::optional<transport::ice::CandidateKind> kind_from_name(std::string_view name);

// type preference × 2^24 + local preference × 2^8 + 255, the local
// preference 65535 for IPv6 and 65000 for IPv4.
[[nodiscard]] uint32_t priority(transport::ice::CandidateKind kind, const core::SocketAddr& addr);

// The data of an "ice.candidate" message.
[[nodiscard]] nlohmann::json candidate_msg(const core::Uuid& session_id, const transport::ice::Candidate& candidate);

// The local IP (port 0) of a UDP socket bound to `bind` ("0.0.0.0:0",
// "[::]:0") and connected to `destination` without sending anything; none
// on any failure, an error destination included.
[[nodiscard]] std::optional<core::SocketAddr> route_source(std::string_view bind,
                                                          const core::Result<core::SocketAddr>& destination);

// A public IPv4 address: none of the private, loopback, link-local, shared,
// documentation, multicast, wildcard and broadcast ranges.
[[nodiscard]] bool is_public_v4(const core::SocketAddr& addr);

}  // namespace varnel::rendezvous
