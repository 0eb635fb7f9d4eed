// The session's UDP socket. One socket carries the whole session; it is a
// dual-stack IPv6 socket where the system allows it, so that the same socket
// reaches an IPv4 host (through IPv4-mapped addresses), an IPv6 host and a
// relay of either family. Its buffers are large because a key frame arrives
// as a burst of hundreds of datagrams that the network thread reads one per
// turn.
//
// Sends never block: a full send buffer drops the datagram (the reliable
// channel resends input, video has its own recovery) rather than stalling
// the thread that sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/socket_addr.h"

namespace varnel::net {

// Where a host listens when its address names no port.
inline constexpr uint16_t kDefaultPort = 47800;
// Receive and send buffer sizes asked of the system.
inline constexpr int kBufferBytes = 16 * 1024 * 1024;
// Set to any value: the session socket is IPv4 only.
inline constexpr const char* kNoIpv6Env = "VARNEL_NO_IPV6";

// What became of one datagram handed to the system.
enum class SendOutcome : uint8_t {
  Sent,
  Full,    // the send buffer was full: dropped rather than waiting
  Failed,  // any other refusal (unreachable network, ...)
};

class UdpSocket {
 public:
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // The address the socket is bound to, with the port the system chose.
  [[nodiscard]] core::Result<core::SocketAddr> local_addr() const;
  // Whether it is an IPv6 socket.
  [[nodiscard]] bool is_v6() const;

  // One datagram, without waiting. Safe from several threads at once.
  [[nodiscard]] SendOutcome send_to(core::ByteView bytes, const core::SocketAddr& to) const;

  struct Received {
    size_t size = 0;
    core::SocketAddr from;  // as the system gives it (IPv4-mapped on a dual-stack socket)
  };
  // One datagram into `buffer`, waiting at most the receive time-out; none
  // when it passed (or a signal interrupted the wait). A longer datagram is
  // cut to the buffer.
  [[nodiscard]] core::Result<std::optional<Received>> recv_from(std::span<uint8_t> buffer) const;

  // How long a receive waits (SO_RCVTIMEO); zero waits for ever.
  [[nodiscard]] core::Status set_recv_timeout(std::chrono::microseconds timeout) const;
  // The IPv4 type-of-service byte of outgoing datagrams.
  [[nodiscard]] core::Status set_tos(uint8_t tos) const;

  int fd() const { return fd_; }

  // A second handle on the same socket (a brokered session's signalling
  // thread sends its relay bindings from it).
  [[nodiscard]] core::Result<UdpSocket> duplicate() const;

 private:
  friend core::Result<UdpSocket> open(const core::SocketAddr& bind, bool dual_stack);
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A UDP socket bound to `bind`: IPv6 for an IPv6 address, else IPv4; with
// `dual_stack` IPv6-only is turned off; both buffers at kBufferBytes. Any
// failing step closes the socket and gives the system error.
[[nodiscard]] core::Result<UdpSocket> open(const core::SocketAddr& bind, bool dual_stack);

struct BoundSocket {
  UdpSocket socket;
  // An IPv6 socket that also reaches IPv4 peers.
  bool ipv6 = false;
};

// Where a datagram meant for `to` is sent on a socket: on a dual-stack IPv6
// socket an IPv4 peer is reached through its IPv4-mapped address; anything
// else goes as it is.
[[nodiscard]] core::SocketAddr destination(const core::SocketAddr& to, bool dual_stack);

// The addresses of the machine's interfaces (port 0, IPv6 link-local ones
// with their scope); empty when the system cannot list them.
[[nodiscard]] std::vector<core::SocketAddr> interface_ips();

// The session socket. Only for the IPv4 wildcard (0.0.0.0, any port), and
// unless VARNEL_NO_IPV6 is set, a dual-stack [::] of the same port is tried
// first; its failure is logged and the IPv4 socket made instead.
[[nodiscard]] core::Result<BoundSocket> socket(const core::SocketAddr& bind);

}  // namespace varnel::net
