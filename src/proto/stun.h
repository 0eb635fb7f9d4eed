// The STUN Binding exchange (RFC 5389) that tells the client its public
// address as a server saw it. Only what that needs: the bare request and the
// mapped address of a success response. No integrity or fingerprint checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/socket_addr.h"

namespace varnel::proto::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

// Drawn by the caller from the secure random source and kept to match the answer.
using TransactionId = std::array<uint8_t, 12>;

// Binding request without attributes: type 0x0001, length 0, cookie, id.
[[nodiscard]] std::array<uint8_t, kHeaderSize> binding_request(const TransactionId& id);

// The mapped address of a Binding success response to the request with this
// transaction id. XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS whatever their
// order; an attribute running past the message makes the whole answer none.
[[nodiscard]] std::optional<core::SocketAddr> parse_binding_response(core::ByteView datagram, const TransactionId& id);

// One MAPPED-ADDRESS value, or with a transaction id one XOR-MAPPED-ADDRESS
// value. A decoded IPv6 address has flow label and scope id 0.
[[nodiscard]] std::optional<core::SocketAddr> decode_addr(core::ByteView value,
                                                          const std::optional<TransactionId>& xor_id = std::nullopt);

}  // namespace varnel::proto::stun
