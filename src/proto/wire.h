// Datagram framing shared by every exchange with a host or a relay: the kind
// byte, the 12-byte common header, socket addresses, relay binding and the
// host key probe. Pure encoding and decoding: no state, no sockets.
//
// Integers are little-endian; ports inside address fields are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/bytes.h"
#include "core/error.h"
#include "core/socket_addr.h"

namespace varnel::proto::wire {

// What byte 0 of a datagram says. STUN (bytes 0x00 to 0x03) carries no
// common header; every other kind byte is 0x3F plus the enumerator.
enum class Kind : uint8_t {
  Stun = 0,
  Handshake = 1,       // 0x40, client to host
  HandshakeReply = 2,  // 0x41, host to client
  Sealed = 3,          // 0x42, both ways
  RelayBind = 4,       // 0x43
  RelayBindAck = 5,    // 0x44
  Check = 6,           // 0x45
  CheckResp = 7,       // 0x46
  KeyRequest = 8,      // 0x47
  KeyReply = 9,        // 0x48
  Reserved49 = 10,     // 0x49: accepted by the header encoder, never built nor read
};

// None for a byte that is neither STUN nor one of the ten kinds.
std::optional<Kind> kind_from_byte(uint8_t byte);
// None for Stun, which has no kind byte of its own.
std::optional<uint8_t> kind_byte(Kind kind);

// Byte 0 of an opened sealed payload.
enum class Channel : uint8_t {
  Video = 1,
  Audio = 2,
  Reliable = 3,  // input events
  Control = 4,   // one ControlMessage, no length prefix
  Cursor = 5,
  Feedback = 6,  // receiver feedback and NACKs
  Probe = 7,     // bandwidth probe
};

std::optional<Channel> channel_from_byte(uint8_t byte);

// Why a datagram did not decode. Dropped by the caller, never shown to the user.
class WireError {
 public:
  // Fewer than `need` bytes (counted as each decoder states) where `have` came.
  struct Short {
    uint64_t need;
    uint64_t have;
    friend bool operator==(const Short&, const Short&) = default;
  };
  // A field holds a value the format does not allow.
  struct Invalid {
    std::string field;
    uint64_t value;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };

  WireError(Short s) : detail_(s) {}
  WireError(Invalid i) : detail_(std::move(i)) {}
  static WireError short_of(uint64_t need, uint64_t have) { return Short{need, have}; }
  static WireError invalid(std::string field, uint64_t value) { return Invalid{std::move(field), value}; }

  const Short* as_short() const { return std::get_if<Short>(&detail_); }
  const Invalid* as_invalid() const { return std::get_if<Invalid>(&detail_); }

  // "short: need 13 bytes, have 12" or "invalid kind: 74 (0x4a)".
  std::string to_string() const;

  friend bool operator==(const WireError&, const WireError&) = default;

 private:
  std::variant<Short, Invalid> detail_;
};

// Also what test frameworks use to print a failing comparison.
std::ostream& operator<<(std::ostream& os, const WireError& error);

template <class T>
using WireResult = std::expected<T, WireError>;

// The 12 bytes every non-STUN datagram starts with: kind byte, flags, two
// zero bytes, connection id.
struct CommonHeader {
  static constexpr size_t kSize = 12;

  uint64_t conn_id = 0;
  uint8_t flags = 0;  // 0 except for Sealed, where it carries the key phase
  Kind kind = Kind::Handshake;

  // Fails only for Stun, which has no such header: asking for one is a bug
  // in the caller, reported as an error value rather than a crash.
  [[nodiscard]] core::Result<std::array<uint8_t, kSize>> encode() const;

  // Short{12, n} below 12 bytes; Invalid{"kind"} when byte 0 is STUN or no kind.
  [[nodiscard]] static WireResult<CommonHeader> decode(core::ByteView datagram);

  friend bool operator==(const CommonHeader&, const CommonHeader&) = default;
};

// Address field: family (1 = IPv4, 2 = IPv6), big-endian port, then 4 or 16
// octets in network order. IPv6 flow label and scope id are not carried.
inline constexpr uint8_t kFamilyV4 = 1;
inline constexpr uint8_t kFamilyV6 = 2;

// Appends 7 (IPv4) or 19 (IPv6) bytes.
void encode_addr(const core::SocketAddr& addr, core::Bytes& out);
// Reads an address field at the start of `bytes` (trailing bytes ignored):
// Short{3} without family and port, Short{7} or Short{19} without the octets,
// Invalid{"addr.family"} for another family. Counts are from the family byte.
[[nodiscard]] WireResult<core::SocketAddr> decode_addr(core::ByteView bytes);

// Binds this socket to a session on a relay (0x43). Sent at set-up and then
// as a keep-alive.
struct RelayBind {
  core::Bytes token;  // the relay token of the session offer
  uint64_t conn_id = 0;
  uint8_t side = 0;   // 1 when this endpoint is the offer's "host" side

  // 15 + token length bytes. The length field holds the low 16 bits of the
  // token's length; relay tokens are far shorter than 64 KiB.
  [[nodiscard]] core::Bytes encode() const;
};

// The relay's answer (0x44). The caller keeps it only when conn_id is its own.
struct RelayBindAck {
  core::SocketAddr addr;  // decoded, of no use to the client
  uint64_t conn_id = 0;
  uint8_t status = 0;     // 0 = bound, anything else = refused

  // Checks in this order, n the datagram length: n < 12 Short{12, n}; byte 0
  // not a non-STUN kind Invalid{"kind"}; n = 12 Short{13, 12}; kind not
  // RelayBindAck Invalid{"kind"}; then the address after the status byte as
  // decode_addr reports it. Bytes after the address are ignored.
  [[nodiscard]] static WireResult<RelayBindAck> decode(core::ByteView datagram);

  friend bool operator==(const RelayBindAck&, const RelayBindAck&) = default;
};

// Asks a host for its static public key and name (0x47): the kind byte, the
// nonce at bytes 4 to 11, zeros elsewhere.
struct KeyRequest {
  static constexpr size_t kSize = 128;

  uint64_t nonce = 0;  // from the secure random source; the reply echoes it

  // A request with a nonce from the secure random source; fails when the
  // source does.
  [[nodiscard]] static core::Result<KeyRequest> random();

  [[nodiscard]] std::array<uint8_t, kSize> encode() const;
};

// The host's answer (0x48): nonce echo, X25519 public key and a name of at
// most 64 bytes.
struct KeyReply {
  static constexpr size_t kMinSize = 45;
  static constexpr size_t kMaxNameLen = 64;

  std::string name;  // UTF-8, invalid sequences replaced by U+FFFD
  uint64_t nonce = 0;
  std::array<uint8_t, 32> key{};

  // Checks in this order, n the datagram length: n < 12 Short{12, n}; byte 0
  // not KeyReply Invalid{"kind"}; n < 45 Short{45, n}; name length above 64
  // Invalid{"name_len"}; n < 45 + length Short{45 + length, n}. Bytes after
  // the name are ignored.
  [[nodiscard]] static WireResult<KeyReply> decode(core::ByteView datagram);

  friend bool operator==(const KeyReply&, const KeyReply&) = default;
};

}  // namespace varnel::proto::wire
