// The host's side of the session key exchange, for the test host: it reads a
// client's 0x40 datagram with the host's static key, decodes the client's
// hello and key, asks for a verdict, and writes the 0x41 answer. An accepted
// hello also gives the host's half of packet protection: the host seals with
// the second key of the Noise split and opens with the first, with the same
// Sealer and Opener as the client (the sealed format is the same both ways).
//
// A client that lost the answer resends its very same 0x40; it gets the very
// same 0x41 back from a small cache, and no second session.
//
// Pure computation, like the client side: the test host's UDP server sends
// the answer, keeps the session and scripts what is done to the bytes
// (corruption, another connection id, silence, dropped hellos). Not
// thread-safe: one server thread uses it.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/bytes.h"
#include "core/crypto.h"
#include "transport/crypto.h"
#include "transport/handshake.h"

namespace varnel::peer {

inline constexpr const char* kHostAppVersion = "test-host 0.1";

// What the host answers to a hello: the HandshakeResp it sends.
struct Verdict {
  uint32_t status = transport::handshake::kStatusAccepted;
  uint32_t protocol_version = transport::handshake::kProtocolVersion;
  std::string app_version = kHostAppVersion;
  // The host's clock in the answer; none takes the `now_us` of the call.
  std::optional<uint64_t> host_time_us;

  ~Verdict();

  static Verdict accept() { return {}; }
  // Status 1: the host speaks `host_version` only.
  static Verdict unsupported_version(uint32_t host_version) {
    return {.status = transport::handshake::kStatusVersionUnsupported, .protocol_version = host_version};
  }
  // Any status other than 0 and 1 is a refusal.
  static Verdict refuse(uint32_t status) { return {.status = status}; }
};

// A hello as the host read it, for a verdict that depends on it.
struct HelloSeen {
  uint64_t conn_id = 0;
  core::Key32 client_key{};  // the client's static public key
  transport::handshake::HandshakeHello hello;
};

// The host's half of an accepted session.
struct HostSession {
  uint64_t conn_id = 0;
  core::Key32 client_key{};
  transport::handshake::HandshakeHello hello;
  transport::crypto::Sealer sealer;  // host to client: the split's second key
  transport::crypto::Opener opener;  // client to host: the split's first key
};

struct Answer {
  core::Bytes datagram;  // the 0x41 to send back
  // The hello was byte-identical to an earlier one: `datagram` is the
  // earlier answer again, and there is no new session.
  bool resent = false;
  // Present for a first answer with status 0.
  std::optional<HostSession> session;
};

// Why a datagram got no answer; the server drops it (and may count it).
struct Dropped {
  enum class Reason {
    NotHello,  // too short, not kind 0x40
    Noise,     // message 1 does not read under the host's key
    BadHello,  // the payload is not a HandshakeHello
    Internal,  // a cipher could not be set up
  };
  Reason reason;
  std::string detail;
};

class NoiseResponder {
 public:
  using Decide = std::function<Verdict(const HelloSeen&)>;

  // How many answers are kept for resent hellos.
  static constexpr size_t kCacheSize = 16;

  // `rotation` is given to the sealer of every session it starts, so the
  // host can roll its send key after a few packets; a session can also roll
  // on command with `session.sealer.rotate(now)`.
  explicit NoiseResponder(transport::handshake::StaticKeypair host_keys,
                          transport::crypto::RotationPolicy rotation = {});
  NoiseResponder(const NoiseResponder&) = delete;
  NoiseResponder& operator=(const NoiseResponder&) = delete;
  ~NoiseResponder();

  // Answers the datagram with a fixed verdict, or with the one `decide`
  // gives for the hello (not consulted for a resent hello).
  [[nodiscard]] std::expected<Answer, Dropped> respond(core::ByteView datagram, const Verdict& verdict,
                                                       uint64_t now_us);
  [[nodiscard]] std::expected<Answer, Dropped> respond(core::ByteView datagram, const Decide& decide,
                                                       uint64_t now_us);

  const core::Key32& public_key() const { return keys_.public_key; }
  void set_rotation(transport::crypto::RotationPolicy rotation) { rotation_ = rotation; }
  // Forgets earlier answers: a resent hello is then answered anew.
  void forget_answers() { answers_.clear(); }

 private:
  transport::handshake::StaticKeypair keys_;
  transport::crypto::RotationPolicy rotation_;
  std::deque<std::pair<core::Bytes, core::Bytes>> answers_;  // hello bytes, answer bytes
};

}  // namespace varnel::peer
