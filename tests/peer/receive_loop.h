// The thread behind each test peer: it owns a bound socket, hands every
// datagram to the peer's handler and gives the peer a tick for its timers
// when the peer names a deadline of its own. With nothing due it sleeps
// until a datagram comes, the peer is nudged or the loop stops: a peer at
// rest costs nothing.
// Started by start(), stopped by stop() or its destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "core/bytes.h"
#include "core/socket_addr.h"
#include "peer/udp_socket.h"

namespace varnel::peer {

class ReceiveLoop {
 public:
  // The datagram may be changed in place (sealed datagrams open there).
  using OnDatagram = std::function<void(std::span<uint8_t> datagram, const core::SocketAddr& from)>;
  using OnTick = std::function<void()>;
  // When the peer next wants a tick, none when nothing is due; asked on the
  // loop's thread before each wait.
  using NextDue = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

  // How often a peer with a tick but no deadlines of its own is ticked.
  static constexpr std::chrono::milliseconds kTick{5};

  explicit ReceiveLoop(UdpSocket socket);

  // Runs the loop on a thread named `thread_name` until stopped; the
  // handlers run there, one at a time, and the tick after each wake-up.
  // Started apart from construction so that the owner can keep the loop
  // (and send through its socket) before the first datagram arrives. Call
  // once.
  void start(std::string thread_name, OnDatagram on_datagram, OnTick on_tick = {}, NextDue next_due = {});
  ReceiveLoop(const ReceiveLoop&) = delete;
  ReceiveLoop& operator=(const ReceiveLoop&) = delete;
  ~ReceiveLoop();

  // Waits for the thread to end; calling it again does nothing. Must not be
  // called from a handler.
  void stop();

  // Wakes the loop, which asks the peer again what is due: for a deadline
  // that another thread brought forward.
  void nudge();

  // How many times the loop's thread woke up so far (a datagram, a tick, a
  // nudge): what the peer costs.
  uint64_t wake_ups() const { return wake_ups_.load(); }

  const UdpSocket& socket() const { return socket_; }
  const core::SocketAddr& local_addr() const { return socket_.local_addr(); }

 private:
  void run(std::string thread_name);
  // How long the next wait may last; none: until something comes.
  std::optional<std::chrono::milliseconds> wait() const;

  UdpSocket socket_;
  int wake_fd_ = -1;
  OnDatagram on_datagram_;
  OnTick on_tick_;
  NextDue next_due_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> wake_ups_{0};
  std::thread thread_;
};

}  // namespace varnel::peer
