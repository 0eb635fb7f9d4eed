// The thread "session" of a brokered connection: the session's voice on the
// signalling channel while the stream runs. It reports path changes and
// statistics, keeps the relay binding alive and renews the relay token, and
// follows the server's "session.end", "relay.token" and
// "session.force_relay". When the stream ends it says "session.end" with
// the reason "user" and leaves.
//
// `SessionWatch` holds its decisions on a clock the caller drives;
// `session_thread` runs it on the signalling channel and its own handle of
// the session socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/socket_addr.h"
#include "server/signal.h"
#include "session/connect/establish.h"
#include "session/connect/link.h"
#include "session/end_slot.h"
#include "session/net/socket.h"
#include "session/paths.h"
#include "session/rendezvous/offer.h"

namespace varnel::connect {

struct SessionTimings {
  uint64_t keepalive_us = 20'000'000;   // relay binding repeated
  uint64_t stats_us = 2'000'000;        // statistics slot emptied
  uint64_t renewal_us = 240'000'000;    // "relay.token" asked for
  std::chrono::milliseconds wait_step{200};  // longest wait for a signalling event
  std::chrono::milliseconds goodbye{300};    // after "session.end", for the channel to send it
};

// One message on the stop channel.
struct Stop {};

class SessionWatch {
 public:
  // `local` is the session socket's own address ("" in reports when none).
  SessionWatch(rendezvous::Offer offer, std::optional<core::SocketAddr> local, std::shared_ptr<client::EndSlot> end,
               Link link, uint64_t now, SessionTimings timings = {});

  // "session.path" for a path note; later statistics carry its label.
  void on_note(const client::PathNote& note, Outbox& out);
  // The keep-alive and the statistics at `now`.
  void keep_alive_and_stats(uint64_t now, Outbox& out);
  // The token renewal at `now`.
  void renewal(uint64_t now, Outbox& out);
  // One signalling event.
  void on_event(const server::Event& event, Outbox& out);
  // The goodbye: "session.end" with the reason "user".
  void goodbye(Outbox& out) const;

  const core::Bytes& relay_token() const { return offer_.relay_token; }

 private:
  void bind(Outbox& out) const;

  rendezvous::Offer offer_;
  std::string session_text_;
  std::string local_text_;
  std::shared_ptr<client::EndSlot> end_;
  Link link_;
  SessionTimings timings_;
  std::optional<std::string> last_label_;
  uint64_t keepalive_at_;
  uint64_t stats_at_;
  uint64_t renewal_at_;
};

struct SessionThreadInit {
  server::Signal signal;
  net::BoundSocket socket;  // the thread's own handle
  rendezvous::Offer offer;
  core::Receiver<Stop> stop;
  core::Receiver<client::PathNote> notes;
  std::shared_ptr<client::EndSlot> end;
  Link link;
  SessionTimings timings;
};

// The thread's body; returns after the stop message and the goodbye.
void session_thread(SessionThreadInit init);

}  // namespace varnel::connect
