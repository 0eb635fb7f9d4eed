// The two small steps the network thread takes to begin and to end: begin
// a key exchange (at the start and after each silence), and report the end
// of the session to the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "session/net.h"
#include "session/net_event.h"
#include "session/wake.h"
#include "transport/crypto.h"
#include "transport/handshake.h"

namespace varnel::client {

// The application version every hello carries.
inline constexpr const char* kAppVersion = "0.1.262";

// The state of the session's key exchange on the network thread.
struct Phase {
  // An exchange under way: its first datagram is sent and resent.
  struct Handshaking {
    bool hint_shown = false;
    uint64_t last_send_us = 0;  // 0: never sent, so the next turn sends it
    uint64_t started_us = 0;
    std::unique_ptr<transport::handshake::ClientHandshake> handshake;
  };
  // Keys in force: sealed datagrams open with this.
  struct Established {
    transport::crypto::Opener opener;
  };
  // The exchange could not begin; the end of the session was reported.
  struct Ended {};

  std::variant<Handshaking, Established, Ended> state;
};

// Sends NetEvent::Closed with `reason` (dropped when the main thread's
// receiver is gone), then one Wake.
void close_session(const NetEventSender& events, const LoopProxy& proxy, std::string reason);

// Begins a key exchange with the Net's fixed connection id, or a fresh
// random one, and its ticket. On failure reports "handshake impossible :
// {}" as close_session does and gives the ended state.
[[nodiscard]] Phase begin_handshake(const Net& net, const NetEventSender& events, const LoopProxy& proxy);

}  // namespace varnel::client
