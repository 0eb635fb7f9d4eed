// The wake tests run in a network namespace of their own, with only the
// loopback interface up: a magic packet sent to 255.255.255.255 (or to any
// address but 127.0.0.1) cannot leave it, and those sends simply fail. The
// namespace is entered while the program still has a single thread (a
// thread keeps the namespace it started in), before main.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnel::shell_test {

struct OwnNetwork {
  bool entered = false;
  // Why not, for the tests that skip.
  std::string why;
};

inline OwnNetwork enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return {false, std::string("no network namespace of its own (needs root or CAP_SYS_ADMIN): ") +
                       std::strerror(errno)};
  }
  // A new namespace's loopback is down: 127.0.0.1 needs it up.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {false, std::string("socket: ") + std::strerror(errno)};
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  const int failure = errno;
  ::close(fd);
  if (!up) return {false, std::string("loopback not brought up: ") + std::strerror(failure)};
  return {true, ""};
}

inline const OwnNetwork kOwnNetwork = enter_own_network();

}  // namespace varnel::shell_test
