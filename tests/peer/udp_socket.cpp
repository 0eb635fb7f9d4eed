/*
 * Wraps one UDP descriptor from creation to close. The address recorded at bind time decides which
 * form a destination takes on sending, and sources are normalized on receipt, so an IPv4 peer
 * looks the same to callers on either socket family. Failed system calls come back as errors with
 * errno's text, while a wait that brings no datagram is an empty result, not an error.
 */
#include "peer/udp_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnel::peer {

namespace {

core::Error system_error(const char* what) { return core::Error(fmt::format("{} : {}", what, std::strerror(errno))); }

}  // namespace

core::Result<UdpSocket> UdpSocket::bind(const core::SocketAddr& addr) {
  int fd = ::socket(addr.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("socket"));
  // Owns fd from here on, so each early return below closes it. The error is built before that
  // close runs, so errno is still the failed call's.
  UdpSocket sock(fd, addr);
  sockaddr_storage ss;
  socklen_t len = addr.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return std::unexpected(system_error("bind").context(addr.to_string()));
  }
  // With port 0 the port is known only once bind has succeeded, so the address is read back from
  // the system.
  socklen_t got = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) != 0) return std::unexpected(system_error("getsockname"));
  auto local = core::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), got);
  if (!local) return core::fail("getsockname : adresse illisible");
  sock.local_ = *local;
  return sock;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    local_ = other.local_;
    // Leaves the source without a descriptor, so its destructor does not close the one just taken
    // over.
    other.fd_ = -1;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

core::Status UdpSocket::send_to(core::ByteView bytes, const core::SocketAddr& to) const {
  // An IPv6 socket reaches an IPv4 peer only through its mapped form.
  core::SocketAddr dest = local_.is_v6() ? to.mapped_v6() : to;
  sockaddr_storage ss;
  socklen_t len = dest.to_sockaddr(ss);
  ssize_t sent;
  do {
    sent = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(system_error("sendto").context(to.to_string()));
  return {};
}

core::Result<std::optional<UdpSocket::Received>> UdpSocket::recv_into(std::span<uint8_t> buffer,
                                                                     std::chrono::milliseconds timeout) const {
  pollfd pfd{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(system_error("poll"));
  if (ready == 0) return std::nullopt;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  ssize_t got;
  do {
    // Poll can report a datagram that the kernel then discards; without MSG_DONTWAIT this call
    // could block past the timeout.
    got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // Readable but nothing there (or an ICMP error queued by an earlier
    // send to a closed port): no datagram this time.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return std::nullopt;
    return std::unexpected(system_error("recvfrom"));
  }
  auto from = core::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  // The datagram is already consumed here: the caller sees none, as on a timeout.
  if (!from) return std::nullopt;
  return Received{static_cast<size_t>(got), from->normalized()};
}

core::Result<std::optional<Datagram>> UdpSocket::recv(std::chrono::milliseconds timeout) const {
  core::Bytes buffer(kMaxDatagram);
  auto got = recv_into(buffer, timeout);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::nullopt;
  // Cut to the received length; an empty datagram gives empty bytes, which differs from none.
  buffer.resize((*got)->size);
  return Datagram{std::move(buffer), (*got)->from};
}

}  // namespace varnel::peer
