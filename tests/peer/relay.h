// The test rendezvous server's UDP side: a STUN Binding responder that tells
// each sender its address as seen here, and a relay that pairs the two sides
// of a session by connection id (RelayBind) and forwards every other
// datagram from one bound side to the other.
#pragma once

#include <cstdint>
#include <chrono>
#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"
#include "core/socket_addr.h"
#include "peer/receive_loop.h"

namespace varnel::peer {

struct RelayConfig {
  core::SocketAddr bind = core::SocketAddr::v4(127, 0, 0, 1, 0);
  // When set, a bind with another token is refused with `refusal_status`
  // and nothing is bound.
  std::optional<core::Bytes> token;
  uint8_t refusal_status = 1;
};

// The 0x0101 success response to a STUN Binding request from `from`, with
// its XOR-MAPPED-ADDRESS; none when `request` is not a Binding request.
[[nodiscard]] std::optional<core::Bytes> stun_binding_response(core::ByteView request, const core::SocketAddr& from);

// A RelayBind as the relay reads it.
struct RelayBindRequest {
  uint64_t conn_id = 0;
  uint8_t side = 0;
  core::Bytes token;
};
[[nodiscard]] std::optional<RelayBindRequest> parse_relay_bind(core::ByteView datagram);

// The relay's answer: header (kind 0x44, `conn_id`), status, observed address.
[[nodiscard]] core::Bytes relay_bind_ack(uint64_t conn_id, uint8_t status, const core::SocketAddr& observed);

// One bind as the relay received it.
struct RelayBindRecord {
  uint64_t conn_id = 0;
  uint8_t side = 0;
  core::Bytes token;
  core::SocketAddr from;
  uint8_t status = 0;  // what the relay answered
  std::chrono::steady_clock::time_point at;
};

class RelayServer {
 public:
  struct Stats {
    uint64_t stun_answered = 0;
    uint64_t binds = 0;
    uint64_t refused = 0;
    uint64_t forwarded = 0;
    uint64_t dropped = 0;  // from an unbound address, to an absent side, or unreadable
  };

  [[nodiscard]] static core::Result<std::unique_ptr<RelayServer>> start(RelayConfig config = {});
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  ~RelayServer() { stop(); }

  // Idempotent.
  void stop();

  const core::SocketAddr& addr() const { return loop_->local_addr(); }
  Stats stats() const;

  // While running: the token binds must carry (none accepts any), the
  // status of a refusal, and the address STUN answers and bind
  // acknowledgements report instead of the sender's own (198.18.0.1 passes
  // for a public address).
  void set_token(std::optional<core::Bytes> token);
  void set_refusal_status(uint8_t status);
  void set_mapped(std::optional<core::SocketAddr> mapped);
  // Every bind received, in order.
  std::vector<RelayBindRecord> binds() const;

 private:
  explicit RelayServer(RelayConfig config) : config_(std::move(config)) {}
  void on_datagram(core::ByteView datagram, const core::SocketAddr& from);
  void on_bind(const RelayBindRequest& bind, const core::SocketAddr& from);
  void send(core::ByteView bytes, const core::SocketAddr& to);

  struct Sides {
    std::optional<core::SocketAddr> side[2];
  };

  RelayConfig config_;
  mutable std::mutex mutex_;
  std::map<uint64_t, Sides> sessions_;
  Stats stats_;
  std::optional<core::SocketAddr> mapped_;
  std::vector<RelayBindRecord> binds_;
  std::unique_ptr<ReceiveLoop> loop_;  // last: stopped before the state above goes
};

}  // namespace varnel::peer
