// The thread behind each test peer: it owns a bound socket, hands every
// datagram to the peer's handler and gives the peer a regular tick for its
// timers, or an earlier one when the peer names a deadline of its own.
// Started by start(), stopped by stop() or its destructor.
#pragma once

#include <atomic>
#include <chrono>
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
  // When the peer next wants a tick, if sooner than the regular one; asked
  // on the loop's thread before each wait.
  using NextDue = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

  // How often the loop looks at its stop flag and ticks when idle.
  static constexpr std::chrono::milliseconds kTick{5};

  explicit ReceiveLoop(UdpSocket socket) : socket_(std::move(socket)) {}

  // Runs the loop on a thread named `thread_name` until stopped; the
  // handlers run there, one at a time. Started apart from construction so
  // that the owner can keep the loop (and send through its socket) before
  // the first datagram arrives. Call once.
  void start(std::string thread_name, OnDatagram on_datagram, OnTick on_tick = {}, NextDue next_due = {});
  ReceiveLoop(const ReceiveLoop&) = delete;
  ReceiveLoop& operator=(const ReceiveLoop&) = delete;
  ~ReceiveLoop() { stop(); }

  // Waits for the thread to end; calling it again does nothing. Must not be
  // called from a handler.
  void stop();

  const UdpSocket& socket() const { return socket_; }
  const core::SocketAddr& local_addr() const { return socket_.local_addr(); }

 private:
  void run(std::string thread_name);
  // How long the next receive may wait.
  std::chrono::milliseconds wait() const;

  UdpSocket socket_;
  OnDatagram on_datagram_;
  OnTick on_tick_;
  NextDue next_due_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace varnel::peer
