// Path establishment of a brokered session: both sides exchange address
// candidates through the signalling server, the client learns its public
// address from the relay's STUN service and binds itself at the relay, and
// paced, authenticated connectivity checks go to the host's candidates
// while the host's own checks are answered. The outcome is a direct path
// ("p2p") or, when none answers in time and the relay accepted the
// binding, the relay.
//
// `Establish` is the decision as a turn function on a clock its caller
// drives: each turn takes the time, the signalling events waiting and at
// most one received datagram, and says what to send. `establish` runs it
// on the session socket and the signalling channel.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "core/socket_addr.h"
#include "server/signal.h"
#include "session/net/socket.h"
#include "session/paths.h"
#include "session/rendezvous/offer.h"
#include "transport/ice.h"

namespace varnel::connect {

struct EstablishTimings {
  uint64_t gather_every_us = 250'000;   // STUN request and relay binding repeated
  uint64_t gather_for_us = 3'000'000;   // gathering stops; "ice.end" goes out at the latest
  uint64_t settle_us = 300'000;         // a path on a lower candidate is taken this late
  uint64_t relay_after_us = 1'500'000;  // the bound relay is taken once this has passed
  uint64_t give_up_us = 8'000'000;
};

// What a turn asks to be sent. Destinations are plain; the socket's owner
// writes IPv4 ones IPv4-mapped on a dual-stack socket.
struct Outbox {
  struct Datagram {
    core::Bytes bytes;
    core::SocketAddr to;
  };
  struct Envelope {
    std::string type;
    nlohmann::json data;
  };
  std::vector<Datagram> datagrams;
  std::vector<Envelope> envelopes;
  std::vector<std::string> warnings;  // lines for standard error

  void clear() {
    datagrams.clear();
    envelopes.clear();
    warnings.clear();
  }
};

// Sends what a turn asked for on the session socket and the signalling
// channel, prints its warnings, and empties the outbox.
void flush(const net::BoundSocket& socket, server::Signal& signal, Outbox& out);

struct Chosen {
  std::string label;  // "p2p" or "relay"
  core::SocketAddr addr;
  friend bool operator==(const Chosen&, const Chosen&) = default;
};

struct Received {
  core::ByteView bytes;
  core::SocketAddr from;  // as the socket gave it; an IPv4-mapped source is read as IPv4
};

class Establish {
 public:
  // The preparation and the announcement at `now`: `host_addrs` are the
  // socket's addresses to announce (with its port), `own` every address
  // it is known by (the candidates announced here and the address a STUN
  // answer names are added to it: none of them is ever a path), `hello`
  // the data of the server's "hello.ok" (its "observed_ip" may add a
  // server-reflexive candidate). Fails only with "aléa système".
  [[nodiscard]] static core::Result<Establish> start(const rendezvous::Offer& offer,
                                                     std::span<const core::SocketAddr> host_addrs,
                                                     uint16_t local_port, transport::ice::OwnAddresses own,
                                                     const nlohmann::json& hello, uint64_t now, Outbox& out,
                                                     EstablishTimings timings = {});

  // Where a turn reads the time and takes the signalling events waiting,
  // one at a time: the process clock and the channel in `establish`.
  using ReadClock = std::function<uint64_t()>;
  using TakeEvent = std::function<std::optional<server::Event>()>;

  // One turn: the path once chosen, nothing to go on, or the failure. The
  // clock is read again between events, so that however many a server
  // sends, the give-up comes on time.
  [[nodiscard]] core::Result<std::optional<Chosen>> turn(const ReadClock& clock, const TakeEvent& take,
                                                         std::optional<Received> datagram, Outbox& out);
  // The same with these events, at `now` throughout.
  [[nodiscard]] core::Result<std::optional<Chosen>> turn(uint64_t now, std::span<const server::Event> events,
                                                         std::optional<Received> datagram, Outbox& out);

  const transport::ice::Checker& checker() const { return checker_; }

 private:
  Establish(const rendezvous::Offer& offer, transport::ice::OwnAddresses own, EstablishTimings timings,
            uint64_t now);
  void announce(const transport::ice::Candidate& candidate, Outbox& out);
  [[nodiscard]] core::Status on_event(const server::Event& event);
  void on_datagram(const Received& datagram, Outbox& out);
  [[nodiscard]] bool past_give_up(uint64_t now) const;
  [[nodiscard]] std::unexpected<core::Error> no_path() const;

  rendezvous::Offer offer_;
  EstablishTimings timings_;
  std::string session_text_;
  uint64_t t0_;
  uint64_t t1_;
  std::array<uint8_t, 12> stun_id_{};
  std::vector<core::SocketAddr> local_;
  transport::ice::Checker checker_;
  bool stun_done_ = false;
  bool relay_replied_ = false;
  bool relay_bound_ = false;
  bool relay_announced_ = false;
  bool end_sent_ = false;
  std::optional<uint64_t> last_gather_;
  std::optional<uint64_t> best_since_;
};

// The socket's own addresses as host candidates: its bound address, or for
// a wildcard the source addresses the system would use (IPv4 towards the
// relay or a documentation address, IPv6 towards a global address, kept
// only when global).
[[nodiscard]] std::vector<core::SocketAddr> host_addrs(const net::BoundSocket& socket,
                                                      const std::optional<core::SocketAddr>& relay);

// Every address the socket is reached at on this machine: its bound
// address, or for a wildcard the loopback and interface addresses of its
// families at its port.
[[nodiscard]] transport::ice::OwnAddresses own_addrs(const net::BoundSocket& socket);

// Runs establishment on the session socket (its 5 ms receive time-out
// paces the loop) and the open signalling channel.
[[nodiscard]] core::Result<Chosen> establish(const net::BoundSocket& socket, server::Signal& signal,
                                             const rendezvous::Offer& offer, const nlohmann::json& hello,
                                             EstablishTimings timings = {});

}  // namespace varnel::connect
