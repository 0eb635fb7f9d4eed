// The client's end of a sealed session with the test host, for the tests of
// protocol layers above the handshake: a socket, the key exchange done once,
// then sealed payloads out and opened payloads in, each with its packet
// counter and arrival time.
//
// The arrival time is the one the kernel noted when the datagram reached
// the socket, not when the test got round to reading it, and the socket
// holds a few megabytes: a test thread that a busy machine leaves waiting
// neither loses datagrams nor sees delays that the path did not add. Tests
// that judge a path from arrival times (the bandwidth probe) depend on that.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "core/socket_addr.h"
#include "peer/test_host.h"
#include "transport/handshake.h"

namespace varnel::peer {

class SessionClient {
 public:
  // An opened payload from the host.
  struct Received {
    core::Bytes payload;  // channel byte first
    uint64_t counter = 0;
    uint64_t arrival_us = 0;  // process clock
  };

  // Binds a loopback socket of `host`'s address family and runs the key
  // exchange.
  [[nodiscard]] static core::Result<SessionClient> connect(TestHost& host, uint64_t conn_id = 0x5EED00C0FFEE0002);

  SessionClient(SessionClient&& other) noexcept;
  SessionClient& operator=(SessionClient&&) = delete;
  SessionClient(const SessionClient&) = delete;
  ~SessionClient();

  // Seals `payload` (channel byte first) and sends it to the host.
  [[nodiscard]] core::Status send(core::ByteView payload);

  // The next payload from the host that opens, waiting at most `timeout`;
  // none on timeout. Datagrams that do not open are skipped.
  [[nodiscard]] core::Result<std::optional<Received>> receive(std::chrono::milliseconds timeout);

 private:
  struct Datagram {
    size_t size = 0;
    uint64_t arrival_us = 0;
  };
  SessionClient(int fd, core::SocketAddr host) : fd_(fd), host_(host) {}
  [[nodiscard]] core::Status send_raw(core::ByteView bytes);
  [[nodiscard]] core::Result<std::optional<Datagram>> receive_raw(std::chrono::milliseconds timeout);

  int fd_ = -1;
  core::SocketAddr host_;
  std::optional<transport::handshake::Established> session_;
  core::Bytes buffer_ = core::Bytes(65536);
  core::Bytes sealed_;
};

}  // namespace varnel::peer
