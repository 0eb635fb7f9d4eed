/*
 * Wraps a UDP descriptor in a move-only owner and builds the session's socket from it. A caller
 * binds through socket(), which tries a dual-stack IPv6 socket for the IPv4 wildcard and otherwise
 * opens the address as given. The resulting ipv6 flag is what destination() needs to pick the
 * address form a later send must use. System failures come back as values built from errno, except
 * that sends reduce them to a SendOutcome.
 */
#include "session/net/socket.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/error.h"
#include "core/log.h"
#include "session/net/texts.h"

namespace varnel::net {
namespace {

// Call it directly after the failing system call, since a later call may overwrite errno. In a
// return statement it runs before local destructors, so their close() cannot disturb the value.
std::unexpected<core::Error> last_error() { return std::unexpected(core::os_error(errno)); }

}  // namespace

// Both descriptors share one open socket, so options such as the receive time-out apply to both.
// Each is closed separately, and the socket lives until the last one goes.
core::Result<UdpSocket> UdpSocket::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(core::os_error(errno));
  return UdpSocket(fd);
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Without this test a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<core::SocketAddr> UdpSocket::local_addr() const {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return last_error();
  auto addr = core::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len);
  if (!addr) return core::fail("getsockname : adresse illisible");
  return *addr;
}

// A failed address lookup also gives false.
bool UdpSocket::is_v6() const {
  auto local = local_addr();
  return local && local->is_v6();
}

SendOutcome UdpSocket::send_to(core::ByteView bytes, const core::SocketAddr& to) const {
  sockaddr_storage storage{};
  socklen_t len = to.to_sockaddr(storage);
  for (;;) {
    // The descriptor itself stays in blocking mode so that receives can wait, hence non-blocking
    // is asked for per send.
    ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&storage), len);
    if (sent >= 0) return SendOutcome::Sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendOutcome::Full;
    return SendOutcome::Failed;
  }
}

core::Result<std::optional<UdpSocket::Received>> UdpSocket::recv_from(std::span<uint8_t> buffer) const {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&storage), &len);
  if (got < 0) {
    // ECONNREFUSED: an ICMP error from an earlier send, not a datagram.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) return std::nullopt;
    return last_error();
  }
  auto from = core::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len);
  // A datagram whose sender cannot be read as an address is consumed and reported as none.
  if (!from) return std::nullopt;
  size_t size = static_cast<size_t>(got);
  return Received{.size = size < buffer.size() ? size : buffer.size(), .from = *from};
}

core::Status UdpSocket::set_recv_timeout(std::chrono::microseconds timeout) const {
  timeval tv{};
  // The split keeps tv_usec below one second, as the system requires: 1,500,000 becomes 1 s and
  // 500,000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return last_error();
  return {};
}

core::Status UdpSocket::set_tos(uint8_t tos) const {
  int value = tos;
  if (::setsockopt(fd_, IPPROTO_IP, IP_TOS, &value, sizeof(value)) != 0) return last_error();
  return {};
}

core::Result<UdpSocket> open(const core::SocketAddr& bind, bool dual_stack) {
  int fd = ::socket(bind.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return last_error();
  UdpSocket socket(fd);  // closes the descriptor on every failure below
  // Needs an IPv6 `bind`, and must precede the bind call, after which the option can no longer
  // change.
  if (dual_stack) {
    int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) return last_error();
  }
  int size = kBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) return last_error();
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) return last_error();
  sockaddr_storage storage{};
  socklen_t len = bind.to_sockaddr(storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) return last_error();
  return socket;
}

std::vector<core::SocketAddr> interface_ips() {
  std::vector<core::SocketAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // The list carries no address length, so the family decides it.
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (auto addr = core::SocketAddr::from_sockaddr(it->ifa_addr, len)) {
      addr->set_port(0);
      out.push_back(*addr);
    }
  }
  ::freeifaddrs(list);
  return out;
}

core::Result<BoundSocket> socket(const core::SocketAddr& bind) {
  // Being set is enough, even to an empty value. A specific IPv4 address skips the IPv6 attempt.
  if (bind.is_v4() && bind.is_unspecified() && std::getenv(kNoIpv6Env) == nullptr) {
    core::SocketAddr any6(core::SocketAddr::V6{}, bind.port());
    auto v6 = open(any6, true);
    if (v6) return BoundSocket{.socket = std::move(*v6), .ipv6 = true};
    core::log_with_error(*core::logger("net"), core::LogLevel::info, texts::kNoIpv6, v6.error());
  }
  auto plain = open(bind, false);
  if (!plain) return std::unexpected(std::move(plain.error()));
  return BoundSocket{.socket = std::move(*plain), .ipv6 = false};
}

core::SocketAddr destination(const core::SocketAddr& to, bool dual_stack) {
  return dual_stack && to.is_v4() ? to.mapped_v6() : to;
}

}  // namespace varnel::net
