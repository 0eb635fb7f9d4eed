// A bound UDP socket for the test peers and for the client side of the
// protocol tests: one owned descriptor, sends to an address, and receives
// with a timeout so that no test can hang on a datagram that never comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "core/socket_addr.h"

namespace varnel::peer {

// Large enough for any datagram of the protocol.
inline constexpr size_t kMaxDatagram = 65536;

struct Datagram {
  core::Bytes bytes;
  core::SocketAddr from;
};

class UdpSocket {
 public:
  // An IPv4 or IPv6 socket bound to `addr`; port 0 picks a free port.
  [[nodiscard]] static core::Result<UdpSocket> bind(const core::SocketAddr& addr);

  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_), local_(other.local_) { other.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // The bound address, with the port the system chose.
  const core::SocketAddr& local_addr() const { return local_; }
  // The descriptor, for a wait on it beside others.
  int fd() const { return fd_; }

  // Sending is safe from several threads at once.
  [[nodiscard]] core::Status send_to(core::ByteView bytes, const core::SocketAddr& to) const;

  // One datagram into `buffer`, waiting at most `timeout`: its length and
  // source (an IPv4-mapped source comes back as plain IPv4), or none on
  // timeout. A datagram longer than the buffer is cut to it.
  struct Received {
    size_t size = 0;
    core::SocketAddr from;
  };
  [[nodiscard]] core::Result<std::optional<Received>> recv_into(std::span<uint8_t> buffer,
                                                               std::chrono::milliseconds timeout) const;

  // The same into a fresh buffer; convenient in tests.
  [[nodiscard]] core::Result<std::optional<Datagram>> recv(std::chrono::milliseconds timeout) const;

 private:
  UdpSocket(int fd, core::SocketAddr local) : fd_(fd), local_(local) {}
  int fd_ = -1;
  core::SocketAddr local_;
};

}  // namespace varnel::peer
