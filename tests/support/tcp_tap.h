// A TCP listener that answers nothing and counts what reaches it: the
// connections made and the bytes sent. It stands in for a machine other
// than this one (127.0.0.2 is not one of the addresses this device's
// clients take for themselves), to show that nothing of a request left.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::test_support {

// A TCP socket listening on `ipv4` at a port of the system's choosing, and
// that port.
inline std::pair<int, uint16_t> listening_socket(const char* ipv4, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, ipv4, &addr.sin_addr), 1);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return {fd, ntohs(addr.sin_port)};
}

class TcpTap {
 public:
  explicit TcpTap(const char* ipv4 = "127.0.0.2") {
    std::tie(listener_, port_) = listening_socket(ipv4, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpTap() {
    done_ = true;
    thread_.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  TcpTap(const TcpTap&) = delete;
  TcpTap& operator=(const TcpTap&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return accepted_.load(); }
  size_t bytes() const { return bytes_.load(); }

 private:
  // Accepts and reads until the test is done; never writes.
  void serve() {
    while (!done_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          connections_.push_back(fd);
          ++accepted_;
        }
      }
      for (size_t i = fds.size() - 1; i >= 1; --i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          bytes_ += size_t(n);
        } else {
          ::close(fds[i].fd);
          connections_.erase(connections_.begin() + std::ptrdiff_t(i - 1));
        }
      }
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  std::atomic<size_t> bytes_{0};
  std::vector<int> connections_;  // the serving thread's own
  std::thread thread_;
};

}  // namespace varnel::test_support
