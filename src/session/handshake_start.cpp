/*
 * Starts the client side of a key exchange and reports a session that cannot go on. The exchange
 * is built from the keys, ticket and connection id held by the Net and handed back inside a Phase;
 * nothing is sent to the host here. A failure goes through close_session first, so the closing
 * event is reported before the caller gets the ended state.
 */
#include "session/handshake_start.h"

#include <fmt/format.h>

#include "session/texts.h"
#include "core/clock.h"
#include "core/random.h"

namespace varnel::client {

void close_session(const NetEventSender& events, const LoopProxy& proxy, std::string reason) {
  (void)events.send(NetEvent{NetEvent::Closed{std::move(reason)}});
  // Woken after the send: a loop woken earlier could find no event and go back to sleep.
  proxy.wake();
}

Phase begin_handshake(const Net& net, const NetEventSender& events, const LoopProxy& proxy) {
  auto fail = [&](const std::string& error) {
    close_session(events, proxy, fmt::format(texts::kHandshakeImpossible, error));
    return Phase{Phase::Ended{}};
  };

  uint64_t conn_id = 0;
  if (net.conn_id()) {
    conn_id = *net.conn_id();
  } else {
    auto drawn = core::random_u64();
    if (!drawn) return fail(fmt::format(texts::kRandomFailed, drawn.error().one_line()));
    conn_id = *drawn;
  }
  core::Bytes ticket = net.ticket();
  uint64_t now = core::now_us();
  auto started = transport::handshake::ClientHandshake::start_as(net.device_keys().private_key, net.host_key(),
                                                                 conn_id, kAppVersion, ticket, now, 0);
  if (!started) return fail(started.error().to_string());
  return Phase{Phase::Handshaking{.hint_shown = false,
                                  .last_send_us = 0,
                                  .started_us = core::now_us(),
                                  .handshake = std::make_unique<transport::handshake::ClientHandshake>(
                                      std::move(*started))}};
}

}  // namespace varnel::client
