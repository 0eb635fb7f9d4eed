// An IPv4 or IPv6 socket address, independent of the system's structures, with
// conversions to and from them for the socket code.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace varnel::core {

class SocketAddr {
 public:
  using V4 = std::array<uint8_t, 4>;
  using V6 = std::array<uint8_t, 16>;

  SocketAddr() : SocketAddr(V4{0, 0, 0, 0}, 0) {}
  SocketAddr(V4 ip, uint16_t port) : v6_(false), port_(port) { std::copy(ip.begin(), ip.end(), octets_.begin()); }
  SocketAddr(V6 ip, uint16_t port, uint32_t flowinfo = 0, uint32_t scope_id = 0)
      : v6_(true), port_(port), flowinfo_(flowinfo), scope_id_(scope_id), octets_(ip) {}

  static SocketAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) { return SocketAddr(V4{a, b, c, d}, port); }
  static SocketAddr v6_loopback(uint16_t port) {
    V6 ip{};
    ip[15] = 1;
    return SocketAddr(ip, port);
  }

  // "192.0.2.1:9" or "[::1]:9" (an IPv6 scope may follow as "%3" inside the brackets).
  static std::optional<SocketAddr> parse(std::string_view text);
  std::string to_string() const;
  std::string ip_string() const;

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  V4 ip4() const { return V4{octets_[0], octets_[1], octets_[2], octets_[3]}; }
  const V6& ip6() const { return octets_; }
  uint16_t port() const { return port_; }
  uint32_t flowinfo() const { return flowinfo_; }
  uint32_t scope_id() const { return scope_id_; }
  void set_port(uint16_t port) { port_ = port; }

  bool is_loopback() const;
  bool is_unspecified() const;
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;

  // A received IPv4-mapped IPv6 source becomes the plain IPv4 address.
  SocketAddr normalized() const;
  // For sending on a dual-stack IPv6 socket: IPv4 becomes ::ffff:a.b.c.d.
  SocketAddr mapped_v6() const;

  // Fills the system structure; returns its length.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

  friend bool operator==(const SocketAddr& a, const SocketAddr& b) {
    if (a.v6_ != b.v6_ || a.port_ != b.port_) return false;
    if (!a.v6_) return a.ip4() == b.ip4();
    return a.octets_ == b.octets_ && a.flowinfo_ == b.flowinfo_ && a.scope_id_ == b.scope_id_;
  }

 private:
  bool v6_;
  uint16_t port_;
  uint32_t flowinfo_ = 0;
  uint32_t scope_id_ = 0;
  V6 octets_{};
};

}  // namespace varnel::core
