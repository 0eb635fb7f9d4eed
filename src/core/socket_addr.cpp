/*
 * Reads, prints, classifies and converts socket addresses. An IPv4 address sits in the first four
 * bytes of the array that an IPv6 address fills, so v6_ decides how the bytes are read. The
 * address bytes stay in network order throughout, while port and flow information are held in host
 * order and swapped only in to_sockaddr and from_sockaddr. normalized and mapped_v6 convert
 * between plain IPv4 and its IPv4-mapped IPv6 form.
 */
#include "core/socket_addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "core/port.h"

namespace varnel::core {

std::optional<uint16_t> parse_port(std::string_view text) {
  // Only one sign is dropped: "+443" reads as 443, while "++443" fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned value = 0;
  // The result needs no check: one to five digits are present, and 99999 fits in an unsigned.
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // In "[::1]:9" the bracket closes at index 4, the colon must be at 5 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    uint32_t scope = 0;
    // The zone is cut off first because inet_pton takes no "%" suffix.
    if (size_t pct = host.find('%'); pct != std::string::npos) {
      std::string zone = host.substr(pct + 1);
      host.resize(pct);
      unsigned value = 0;
      auto [ptr, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), value);
      // Only a zone that is a number to its last character is taken as an index: "3" gives scope
      // 3, while "eth0" is looked up among the system's interfaces and refused if unknown.
      if (ec == std::errc() && ptr == zone.data() + zone.size()) {
        scope = value;
      } else {
        scope = if_nametoindex(zone.c_str());
        if (scope == 0) return std::nullopt;
      }
    }
    V6 ip{};
    if (inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) return std::nullopt;
    return SocketAddr(ip, *port, 0, scope);
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  // A second colon means IPv6 without brackets, where "::1:9" could be an address alone or an
  // address and a port.
  if (host.find(':') != std::string::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  V4 ip{};
  if (inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
  return SocketAddr(ip, *port);
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!v6_) {
    inet_ntop(AF_INET, octets_.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, octets_.data(), buf, sizeof buf);
  std::string out = buf;
  // The scope is written as a number, which parse reads back without an interface lookup.
  if (scope_id_ != 0) out += "%" + std::to_string(scope_id_);
  return out;
}

std::string SocketAddr::to_string() const {
  if (!v6_) return ip_string() + ":" + std::to_string(port_);
  return "[" + ip_string() + "]:" + std::to_string(port_);
}

bool SocketAddr::is_loopback() const {
  if (!v6_) return octets_[0] == 127;
  if (is_v4_mapped()) return octets_[12] == 127;
  V6 one{};
  one[15] = 1;
  return octets_ == one;
}

bool SocketAddr::is_unspecified() const {
  if (!v6_) return ip4() == V4{0, 0, 0, 0};
  return octets_ == V6{};
}

bool SocketAddr::is_v4_mapped() const {
  if (!v6_) return false;
  for (int i = 0; i < 10; ++i)
    if (octets_[i] != 0) return false;
  return octets_[10] == 0xff && octets_[11] == 0xff;
}

// A mapped address loses its flow information and scope, which IPv4 does not have; other addresses
// come back unchanged.
SocketAddr SocketAddr::normalized() const {
  if (!is_v4_mapped()) return *this;
  return SocketAddr(V4{octets_[12], octets_[13], octets_[14], octets_[15]}, port_);
}

SocketAddr SocketAddr::mapped_v6() const {
  if (v6_) return *this;
  V6 ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  std::copy(octets_.begin(), octets_.begin() + 4, ip.begin() + 12);
  return SocketAddr(ip, port_);
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears the padding and the fields not set below, so no stale bytes reach the system.
  std::memset(&out, 0, sizeof out);
  if (!v6_) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port_);
    std::memcpy(&sin->sin_addr, octets_.data(), 4);
    // The length is that of the family's own structure, not of the larger storage.
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port_);
  sin6->sin6_flowinfo = htonl(flowinfo_);
  sin6->sin6_scope_id = scope_id_;
  std::memcpy(&sin6->sin6_addr, octets_.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  // The length is checked before the copy, so a truncated structure is never read past its end.
  // Copying into a local also avoids relying on the alignment of `sa`.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    V4 ip;
    std::memcpy(ip.data(), &sin.sin_addr, 4);
    return SocketAddr(ip, ntohs(sin.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    V6 ip;
    std::memcpy(ip.data(), &sin6.sin6_addr, 16);
    return SocketAddr(ip, ntohs(sin6.sin6_port), ntohl(sin6.sin6_flowinfo), sin6.sin6_scope_id);
  }
  // Reached for another family, or for a length too short for the family named.
  return std::nullopt;
}

}  // namespace varnel::core
