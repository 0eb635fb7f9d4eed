// The "net" thread of a streaming session: it owns the receiving side of
// the session's socket, runs the key exchange, opens every sealed datagram,
// feeds the transport state machines, turns what arrives into NetEvents for
// the main thread, and sends the client's periodic and reactive traffic.
// It is never joined: it ends by returning.
#pragma once

#include <cstdint>
#include <memory>

#include "session/net.h"
#include "session/net_event.h"
#include "session/wake.h"
#include "core/bytes.h"
#include "core/socket_addr.h"

namespace varnel::client {

// The thread's state and steps (net_thread_state.h).
struct NetThreadState;

// The thread body: turns until the session ends.
void net_loop(std::shared_ptr<Net> net, NetEventSender events, LoopProxy proxy);

// The thread's state and its steps, kept apart from the loop so that tests
// and the benchmark can drive it turn by turn.
class NetThread {
 public:
  // Begins the first key exchange and sets up the thread's state. Null when
  // the exchange could not begin (the end of the session is then reported).
  [[nodiscard]] static std::unique_ptr<NetThread> start(std::shared_ptr<Net> net, NetEventSender events,
                                                        LoopProxy proxy);
  ~NetThread();
  NetThread(const NetThread&) = delete;
  NetThread& operator=(const NetThread&) = delete;

  // One turn of the loop, receive included; false once the thread must end.
  [[nodiscard]] bool turn();
  // What a turn does with one received datagram; false once the thread must end.
  [[nodiscard]] bool on_datagram(core::ByteView datagram, const core::SocketAddr& from, uint64_t now_us);
  // A whole turn at `now_us` on a clock of the caller's, with `datagram`
  // from `from` as what the receive got (the socket is not read); false once
  // the thread must end.
  [[nodiscard]] bool turn_at(uint64_t now_us, core::ByteView datagram, const core::SocketAddr& from);
  // Whether session keys are in force.
  [[nodiscard]] bool established() const;

 private:
  explicit NetThread(std::unique_ptr<NetThreadState> state);
  std::unique_ptr<NetThreadState> state_;
};

}  // namespace varnel::client
