/*
 * Plays the client against the test host: connect() sets up a loopback socket, exchanges one hello
 * for one answer, and returns an object holding the session. send() seals into sealed_ and passes
 * that to send_raw(); receive() lets receive_raw() fill buffer_ and opens the datagram there. Both
 * buffers are reused by later calls and nothing is locked, so calls on one object must not
 * overlap. session_ is filled last in connect(), and send() and receive() use it unchecked.
 */
#include "peer/session_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/clock.h"
#include "core/crypto.h"

namespace varnel::peer {

namespace {

// Long enough for a loaded machine; reached only when something is wrong.
constexpr std::chrono::seconds kPatience{20};
// Room for a second of 30 Mbit/s while the test thread waits for the CPU.
constexpr int kReceiveBuffer = 4 << 20;

// Reads errno, so call it straight after the failed call; in connect() the error is built before
// the client's destructor can run close().
core::Error system_error(const char* what) { return core::Error(fmt::format("{} : {}", what, std::strerror(errno))); }

core::Error handshake_error(const transport::handshake::HandshakeError& error) {
  return core::Error(error.to_string()).context("client de test");
}

int64_t ns_of(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The kernel stamps datagrams on the wall clock; the process clock is
// monotonic. Both are read now, and the stamp's age carried over.
uint64_t process_time_of(const timespec& stamp) {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  const uint64_t now = core::now_us();
  // A stamp 2,500,000 ns behind the wall clock gives an age of 2500 us, so a process time of
  // 10,000 becomes 7500. A wall clock set back since the stamp would make the age negative, hence
  // the floor of 0.
  const int64_t age_us = std::max<int64_t>(ns_of(wall) - ns_of(stamp), 0) / 1000;
  // The subtraction is unsigned and would wrap to a huge time if the age exceeded the process
  // clock.
  return now > static_cast<uint64_t>(age_us) ? now - static_cast<uint64_t>(age_us) : 0;
}

}  // namespace

core::Result<SessionClient> SessionClient::connect(TestHost& host, uint64_t conn_id) {
  const core::SocketAddr bind =
      host.addr().is_v4() ? core::SocketAddr::v4(127, 0, 0, 1, 0) : core::SocketAddr::v6_loopback(0);
  const int fd = ::socket(bind.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("socket"));
  // From here the object owns fd, so each early return below closes it through the destructor.
  SessionClient client(fd, host.addr());
  const int on = 1;
  // Set before bind(), so that no datagram can arrive unstamped. The buffer is 4,194,304 bytes,
  // against 3,750,000 for a second at 30 Mbit/s.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return std::unexpected(system_error("setsockopt"));
  }
  sockaddr_storage ss;
  const socklen_t len = bind.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return std::unexpected(system_error("bind"));

  auto device = transport::handshake::StaticKeypair::generate();
  if (!device) return std::unexpected(std::move(device.error()));
  auto hs = transport::handshake::ClientHandshake::start_as(device->private_key, host.public_key(), conn_id, "0.1.262",
                                                            {}, core::now_us(), 0);
  // Comes before the error check so that the key is wiped whether or not the handshake started.
  core::cleanse(device->private_key);
  if (!hs) return std::unexpected(handshake_error(hs.error()));
  // The hello goes out once, with no resend: a host script that drops the first hello makes
  // connect() fail.
  if (auto sent = client.send_raw(hs->datagram()); !sent) return std::unexpected(std::move(sent.error()));
  auto answer = client.receive_raw(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return core::fail("client de test : pas de réponse au handshake");
  auto established =
      std::move(*hs).finish(core::ByteView(client.buffer_.data(), (*answer)->size));
  if (!established) return std::unexpected(handshake_error(established.error()));
  client.session_.emplace(std::move(*established));
  return client;
}

SessionClient::SessionClient(SessionClient&& other) noexcept
    : fd_(other.fd_),
      host_(other.host_),
      session_(std::move(other.session_)),
      buffer_(std::move(other.buffer_)),
      sealed_(std::move(other.sealed_)) {
  // Without this, the moved-from object's destructor would close the socket that the new object
  // now uses.
  other.fd_ = -1;
}

SessionClient::~SessionClient() {
  if (fd_ >= 0) ::close(fd_);
}

core::Status SessionClient::send(core::ByteView payload) {
  if (auto sealed = session_->sealer.seal_into(payload, sealed_); !sealed) return sealed;
  return send_raw(sealed_);
}

core::Result<std::optional<SessionClient::Received>> SessionClient::receive(std::chrono::milliseconds timeout) {
  // Fixed once, so that skipped datagrams do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll() wait without limit, so an expired deadline becomes 0,
    // which still picks up a datagram already queued.
    auto got = receive_raw(std::max(left, std::chrono::milliseconds(0)));
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return std::nullopt;
    auto opened = session_->opener.open(std::span<uint8_t>(buffer_.data(), (*got)->size), (*got)->arrival_us);
    if (opened) {
      return Received{.payload = core::Bytes(opened->payload.begin(), opened->payload.end()),
                      .counter = opened->counter,
                      .arrival_us = (*got)->arrival_us};
    }
    // Reached when a datagram did not open. Without this test, a steady stream of such datagrams
    // would keep the loop running past its deadline.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

core::Status SessionClient::send_raw(core::ByteView bytes) {
  sockaddr_storage ss;
  const socklen_t len = host_.to_sockaddr(ss);
  ssize_t sent;
  do {
    sent = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(system_error("sendto"));
  return {};
}

core::Result<std::optional<SessionClient::Datagram>> SessionClient::receive_raw(std::chrono::milliseconds timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(system_error("poll"));
  if (ready == 0) return std::nullopt;

  iovec iov{buffer_.data(), buffer_.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    // Linux may report a socket readable and then discard the datagram for a bad checksum; a
    // blocking read would then outlast the timeout.
    got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return std::nullopt;
    return std::unexpected(system_error("recvmsg"));
  }
  uint64_t arrival = core::now_us();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      arrival = process_time_of(stamp);
    }
  }
  return Datagram{static_cast<size_t>(got), arrival};
}

}  // namespace varnel::peer
