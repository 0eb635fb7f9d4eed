// The session key exchange: one round trip of "Noise_IK_25519_AESGCM_SHA256"
// in which the client (initiator) proves its device key to a host whose
// static key it already knows, and both agree on the two keys that start
// packet sealing (transport/crypto.h).
//
//   client -> host  0x40: common header, Noise message 1 carrying a HandshakeHello
//   host -> client  0x41: common header, Noise message 2 carrying a HandshakeResp
//
// Both sides hash in the prologue "varnel-v1" followed by the connection id
// (8 bytes little-endian), so a message cannot be moved to another session.
// This also fixes the device's key pair type and the text form of public
// keys used everywhere (fingerprints, host keys in files, options).
//
// Pure computation: the network thread sends, resends and receives.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/error.h"
#include "proto/handshake.pb.h"
#include "transport/crypto.h"
#include "transport/noise.h"

namespace varnel::transport::handshake {

using HandshakeHello = proto::handshake::HandshakeHello;
using HandshakeResp = proto::handshake::HandshakeResp;

// The protocol version this client speaks, sent in every hello.
inline constexpr uint32_t kProtocolVersion = 1;
// HandshakeResp.status values; any other status is a refusal.
inline constexpr uint32_t kStatusAccepted = 0;
inline constexpr uint32_t kStatusVersionUnsupported = 1;

inline constexpr std::string_view kPrologueLabel = "varnel-v1";
static_assert(kPrologueLabel.size() == 9);
inline constexpr size_t kPrologueSize = 17;
// Noise messages are written into and read from buffers of this size: a
// message 1 that does not fit, or a message 2 whose payload does not, fails.
inline constexpr size_t kMessageBufferSize = 1024;

// The label, then `conn_id` little-endian. Client and host must agree.
std::array<uint8_t, kPrologueSize> prologue(uint64_t conn_id);

// The device's X25519 key pair, kept for life.
struct StaticKeypair {
  core::Key32 private_key{};
  core::Key32 public_key{};

  // A new pair from the secure random source.
  [[nodiscard]] static core::Result<StaticKeypair> generate();
};

// Why a handshake failed. The display form is what the user may see.
class HandshakeError {
 public:
  // The Noise framework refused a message (its own text inside).
  struct Noise {
    std::string detail;
    friend bool operator==(const Noise&, const Noise&) = default;
  };
  // Not an answer of this session, or its payload does not decode.
  struct Malformed {
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  // The host does not support our protocol version; it speaks `peer`.
  struct Version {
    uint32_t peer = 0;
    friend bool operator==(const Version&, const Version&) = default;
  };
  // The host refused the connection.
  struct Refused {
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  HandshakeError(Noise n) : detail_(std::move(n)) {}
  HandshakeError(Malformed m) : detail_(m) {}
  HandshakeError(Version v) : detail_(v) {}
  HandshakeError(Refused r) : detail_(r) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(detail_);
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&detail_);
  }

  // "Noise : …", "message de handshake invalide",
  // "version de protocole incompatible (pair : 3)", "connexion refusée par le host".
  std::string to_string() const;
  // Noise("…"), Malformed, Version(3), Refused.
  std::string debug() const;

  friend bool operator==(const HandshakeError&, const HandshakeError&) = default;

 private:
  std::variant<Noise, Malformed, Version, Refused> detail_;
};

// The debug form, which test frameworks print.
std::ostream& operator<<(std::ostream& os, const HandshakeError& error);

template <class T>
using HandshakeResult = std::expected<T, HandshakeError>;

// A completed exchange: the two halves of packet protection, the host's
// static key as the handshake saw it, and the host's answer.
struct Established {
  crypto::Opener opener;
  crypto::Sealer sealer;
  core::Key32 peer_key{};
  HandshakeResp resp;
};

// The initiator between its message and the host's answer.
class ClientHandshake {
 public:
  // Builds the 0x40 datagram: Noise message 1 under the prologue of
  // `conn_id`, with the hello made of the other arguments as its payload.
  [[nodiscard]] static HandshakeResult<ClientHandshake> start_as(std::span<const uint8_t, 32> local_private,
                                                                 std::span<const uint8_t, 32> host_public,
                                                                 uint64_t conn_id, std::string_view app_version,
                                                                 core::ByteView ticket, uint64_t client_time_us,
                                                                 uint32_t reserved);

  ClientHandshake(ClientHandshake&&) noexcept = default;
  ClientHandshake& operator=(ClientHandshake&&) noexcept = default;

  // The complete 0x40 datagram; resending means sending these same bytes.
  const core::Bytes& datagram() const { return datagram_; }
  uint64_t conn_id() const { return conn_id_; }

  // Whether `datagram` is headed as an answer to this exchange: kind 0x41
  // and this connection id, read from the header alone (no Noise work). An
  // answer that is not cannot tell that this exchange failed.
  [[nodiscard]] bool answered_by(core::ByteView datagram) const;

  // Reads the host's answer. Checks, in order: the header (kind 0x41 and
  // our connection id, else Malformed, with no Noise work done); the Noise
  // message (Noise); the HandshakeResp, read strictly (Malformed); the
  // status (Version for 1, Refused for anything but 0). The sealer's key
  // time is `now_us`. The answer is read on a copy of the exchange's state,
  // so one that fails leaves the exchange able to read its true answer,
  // and to tell it apart from anything else (`reads`) once given up.
  [[nodiscard]] HandshakeResult<Established> finish(core::ByteView datagram, uint64_t now_us) const;
  // The same at the process clock's now.
  [[nodiscard]] HandshakeResult<Established> finish(core::ByteView datagram) const;

  // Whether `datagram` is an answer this exchange's keys open: headed for
  // it, with a Noise message that reads, whatever the host's verdict.
  // Another exchange under the same connection id cannot read it.
  [[nodiscard]] bool reads(core::ByteView datagram) const;

 private:
  struct ReadAnswer {
    noise::HandshakeState state;  // the copy that read the answer
    core::Bytes payload;
  };
  // The header and the Noise message, on a copy of the state.
  [[nodiscard]] HandshakeResult<ReadAnswer> read_answer(core::ByteView datagram) const;

  ClientHandshake(noise::HandshakeState state, core::Bytes datagram, uint64_t conn_id)
      : state_(std::move(state)), datagram_(std::move(datagram)), conn_id_(conn_id) {}

  noise::HandshakeState state_;
  core::Bytes datagram_;
  uint64_t conn_id_;
};

// Standard Base64 with padding: always 44 characters.
std::string encode_key(std::span<const uint8_t, 32> key);
// Leading and trailing Unicode white space is ignored; the rest must be the
// canonical Base64 of exactly 32 bytes. None otherwise: callers word their
// own message.
[[nodiscard]] std::optional<core::Key32> decode_key(std::string_view text);

}  // namespace varnel::transport::handshake

template <>
struct fmt::formatter<varnel::transport::handshake::HandshakeError> : fmt::formatter<std::string> {
  auto format(const varnel::transport::handshake::HandshakeError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
